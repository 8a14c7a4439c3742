// A frame through the engine allocates nothing once the engine is loaded
// (with the log off): the strategy's ports are bound at load.
#include <atomic>
#include <cstdlib>
#include <new>

#include "neuro_test_util.h"
#include "nr_fixtures.h"
#include "port_nets.h"
#include "se_fixtures.h"
#include "tcnn_nets.h"
#include "zone_bwe_nets.h"

#include "alloc_counter.h"

using qktest::g_allocations;
using qktest::g_counting;

namespace {

using namespace neurotest;

class EngineRealTime : public NeuroTest {};

// Checks the result as well as the count, since a call that returned early would allocate nothing
// either.
TEST_F(EngineRealTime, FramesAllocateNothing) {
  register_test_strategy(6);
  auto e = make_engine(accumulator_net().save(dir("m") + "/model"), 6);
  ASSERT_TRUE(e->ready);
  // The buffers are made before counting starts, so their own allocations stay out of the result.
  std::vector<float> in(322, 0.5f), spec(322), mask(161);
  int flag = 0, kind = 0;
  g_allocations = 0;
  g_counting = true;
  // Warm-up frames, then inferring ones.
  for (int i = 0; i < 6; ++i)
    qorvak_inference_engine_process(e.get(), 0, mask.data(), spec.data(), in.data(), 1, 322, &flag, &kind);
  // Counting stops before the checks, so that anything the test framework allocates is not charged
  // to the frames.
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_EQ(e->frame_count, 6u);
  // The expected value is 4.0, which can only appear if the frames went through to the output.
  EXPECT_FLOAT_EQ(spec[0], 2.0f * 4 * 0.5f);
}

// Runs the same measurement over several built-in modes, with random input sized by each mode's
// channel count.
TEST_F(EngineRealTime, StrategyFramesAllocateNothing) {
  std::mt19937 rng(1);
  for (int mode : {1, 2, 3, 6, 7, 9, 10, 11}) {
    SCOPED_TRACE(mode);
    // Each mode saves its model in a directory of its own and gets a fresh engine, so no state
    // carries over between modes.
    auto e = make_engine(strategy_model(mode, dir("m" + std::to_string(mode))), mode);
    ASSERT_TRUE(e->ready);
    int channels = mode_channels(mode);
    auto in = random_frame(rng, channels);
    std::vector<float> spec(322), mask(161);
    int flag = 0, kind = 0;
    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 4; ++i)
      qorvak_inference_engine_process(e.get(), 0, mask.data(), spec.data(), in.data(), channels, 322, &flag, &kind);
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    // Modes 1 and 2 are expected to report kind 1, the others kind 2. Since kind starts at 0, the
    // call must have set it.
    EXPECT_EQ(kind, mode == 1 || mode == 2 ? 1 : 2);
  }
}

// The modes here are run without a mask buffer: process gets a null pointer for it, and kind 2 is
// expected from each.
TEST_F(EngineRealTime, TcnnFramesAllocateNothing) {
  struct Case {
    int mode;
    irtest::IrWriter net;
  } cases[] = {{18, tcnntest::four_mic_3d_net()},  {20, tcnntest::four_mic_3d_60deg_net()},
               {23, tcnntest::single_mic_net()},   {12, tcnntest::single_dual_mic_net()},
               {30, tcnntest::dual_mic_20deg_net()},
               {24, zonetest::voice_zone_4mic_net()},
               {28, zonetest::voice_zone_3mic_net()},
               {36, zonetest::single_mic_48k_net()},
               {50, zonetest::spectrum_pass_net("spec", "est_spec")},
               {51, zonetest::spectrum_pass_net("mix_spec_i", "est_spec_t")},
               {17, zonetest::bwe_net()}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto e = make_engine(c.net.save(dir("m" + std::to_string(c.mode)) + "/model"), c.mode);
    ASSERT_TRUE(e->ready);
    // Mode 36 reads and writes 962 floats.
    std::vector<float> in(4 * 322, 0.5f), spec(962);
    int flag = 0, kind = 0;
    g_allocations = 0;
    g_counting = true;
    // Six frames, so that the count covers later frames with filled histories as well as the
    // first.
    for (int i = 0; i < 6; ++i)
      qorvak_inference_engine_process(e.get(), 0, nullptr, spec.data(), in.data(), 4, 322, &flag, &kind);
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_EQ(kind, 2);
  }
}

// Input and output sizes differ between these modes, so the fixtures supply them per mode.
TEST_F(EngineRealTime, SpeakerExtractionAndEmbeddingFramesAllocateNothing) {
  std::mt19937 rng(2);
  for (int mode : {5, 8, 15, 35, 39, 40, 42, 44, 45, 46, 49, 22, 41, 34, 38}) {
    SCOPED_TRACE(mode);
    auto e = make_engine(setest::se_model(mode, dir("se" + std::to_string(mode))), mode);
    ASSERT_TRUE(e->ready);
    auto in = random_values(rng, setest::se_in_floats(mode), -1.0f, 1.0f);
    std::vector<float> spec(setest::se_spec_floats(mode)), mask(161), emb(800, 0.25f);
    int flag = 0, kind = 0;
    // The embedding is set before the counter is reset: only the frames have to be free of
    // allocations, not this call.
    qorvak_set_spk_em(e.get(), emb.data());
    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 3; ++i)
      qorvak_inference_engine_process(e.get(), 0, mask.data(), spec.data(), in.data(), 2, 322, &flag, &kind);
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_EQ(kind, 2);
  }
}

}  // namespace

namespace {

using namespace neurotest;

// A separate fixture name for a second group of modes; the measurement is the same as above.
class StrategyRealTime : public NeuroTest {};

// The spatial, curtain, headphone and voice-activity strategies: nothing
// allocated per frame (the monitor strategy's tensor operations do).
TEST_F(StrategyRealTime, SpatialCurtainHeadphoneVadFramesAllocateNothing) {
  struct Case {
    int mode;
    irtest::IrWriter net;
  } cases[] = {{19, portnets::spatial_net(2)}, {16, portnets::spatial_net(4)}, {29, portnets::curtain_net()},
               {31, portnets::pickup_net()},   {25, portnets::pcmic_net()},     {32, portnets::two_stage_net()},
               {37, portnets::two_stage_net()}, {48, portnets::audio_vad_net()}, {27, portnets::vvad_audio_net()},
               {26, portnets::vvad_video_net()}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto e = make_engine(c.net.save(dir("s" + std::to_string(c.mode)) + "/model"), c.mode);
    ASSERT_TRUE(e->ready);
    // 1288 output floats are four channels of 322, which mode 16 fills completely: two ears, then
    // a copy of both. The input is one generous size shared by the whole list.
    std::vector<float> in(12288, 0.5f), spec(1288), mask(161);
    // Starting at 9 shows that the 2 expected below was written by the call.
    int flag = 9, kind = 9;
    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 4; ++i)
      qorvak_inference_engine_process(e.get(), 0, mask.data(), spec.data(), in.data(), 4, 322, &flag, &kind);
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_EQ(kind, 2);
  }
}

}  // namespace
