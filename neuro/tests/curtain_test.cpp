// The multi-beam audio curtain (mode 29) and the fixed-distance voice pickup
// (mode 31) through the exports: the distance rule and its log lines, the
// five-frame history the network receives, where microphones are read and
// exactly how much of spec_out is written.
#include <cstring>

#include "neuro_test_util.h"
#include "port_nets.h"
#include "smart_audio_curtain/multi_beam_audio_curtain.h"

using namespace neurotest;

namespace {

// Marks output floats that were not written. frame() yields no negative values, so a copied input
// sample cannot be mistaken for it.
constexpr float kSentinel = -7.0f;

// `mics` spectra 322 floats apart, then a tail no microphone has.
std::vector<float> frame(int t, int mics) {
  // The 400 extra floats of 55 give a misplaced read something wrong to find. With two microphones
  // the buffer holds 1044 floats, so reading the second one at the claimed offset of 500 stays
  // inside it and fails on its values.
  std::vector<float> v(size_t(322 * mics + 400), 55.0f);
  // Each value encodes where it came from: frame 3, microphone 1, float 5 gives 31005. All are
  // whole numbers that a float holds exactly, so the tests can compare with EXPECT_EQ.
  for (int c = 0; c < mics; ++c)
    for (int k = 0; k < 322; ++k) v[size_t(c * 322 + k)] = float(t * 10000 + c * 1000 + k);
  return v;
}

using Out = ProcessOut;

// The stride the caller claims differs from where the microphones are.
Out run(Engine* e, const std::vector<float>& in, int channels) { return call_process(e, in, channels, 500, 1100); }

class CurtainTest : public NeuroTest {};

TEST_F(CurtainTest, DistanceRuleAndConfigCode) {
  struct Case {
    int distance;  // 0: no configuration, the engine's default of 50
    int type;
    bool out_of_range;
  };
  // The cases sit on both sides of each limit. Type 0 stands for 60 as well as for the rejected
  // distances, so the type alone cannot tell them apart and the log lines have to.
  const Case cases[] = {{0, 0, true}, {59, 0, true}, {60, 0, false}, {84, 4, false}, {85, 5, false}, {86, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    neuro::reset_log();
    // enable_log() returns the log's path. Emptying that file keeps the counts below to the two
    // frames of this case.
    qktest::write_file(enable_log(), "");
    std::string rec = record();
    auto e = make_engine(
        model(portnets::curtain_net(), c.distance ? "{\"mic_distance\": " + std::to_string(c.distance) + "}" : ""), 29);
    auto* s = dynamic_cast<neuro::MultiBeamAudioCurtain*>(e->current_algorithm_strategy.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->distance_type(), c.type);
    run(e.get(), frame(0, 2), 2);
    run(e.get(), frame(1, 2), 2);
    auto infers = irtest::read_recording(rec);
    ASSERT_EQ(infers.size(), 2u);
    // The config input is the same for every distance, including those that are rejected and those
    // with type 4 or 5.
    for (const auto& infer : infers) EXPECT_EQ(recorded(infer, "net/config_in:0"), std::vector<float>({0, 1, 0}));
    const std::string log = log_text();
    EXPECT_EQ(log.find("mic distance is greater than 85 or less than 60, algorithm cannot support!") != std::string::npos,
              c.out_of_range);
    EXPECT_EQ(log.find("distance type will be set to [ " + std::to_string(c.type) + " ]") != std::string::npos,
              !c.out_of_range);
    // Every port's name, every frame.
    EXPECT_EQ(count_of(log, "input node name net/in_feat_i:0"), 2u);
    EXPECT_EQ(count_of(log, "output node name net/beam3_est_spec:0"), 2u);
  }
}

TEST_F(CurtainTest, FiveFrameHistoryAndThreeBeams) {
  std::string rec = record();
  auto e = make_engine(model(portnets::curtain_net()), 29);
  ASSERT_TRUE(e->ready);
  const auto beam3 = portnets::pattern(322, 0.1f, 0.5f);
  // Five frames fill the history and two more push the oldest ones out, so both the zero start and
  // the shifting are seen.
  for (int t = 0; t < 7; ++t) {
    SCOPED_TRACE(t);
    Out o = run(e.get(), frame(t, 2), 2);
    EXPECT_EQ(o.flag, -2);
    EXPECT_EQ(o.kind, 2);
    auto in = frame(t, 2);
    // The first two beams must match microphones 0 and 1 of the current frame, 322 floats apart,
    // while the third is one fixed pattern for all frames.
    EXPECT_EQ(std::vector<float>(o.spec.begin(), o.spec.begin() + 322), std::vector<float>(in.begin(), in.begin() + 322));
    EXPECT_EQ(std::vector<float>(o.spec.begin() + 322, o.spec.begin() + 644),
              std::vector<float>(in.begin() + 322, in.begin() + 644));
    EXPECT_EQ(std::vector<float>(o.spec.begin() + 644, o.spec.begin() + 966), beam3);
    // Three beams of 322 floats end at 966; the rest of the buffer has to stay as it was.
    EXPECT_TRUE(std::all_of(o.spec.begin() + 966, o.spec.end(), [](float v) { return v == kSentinel; }));
    EXPECT_TRUE(std::all_of(o.mask.begin(), o.mask.end(), [](float v) { return v == kSentinel; }));
  }
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), 7u);
  for (int t = 0; t < 7; ++t) {
    auto feat = recorded(infers[size_t(t)], "net/in_feat_i:0");
    // Two microphones times five frames times 322 floats, with the microphone as the outer index.
    ASSERT_EQ(feat.size(), 3220u);
    for (int m = 0; m < 2; ++m)
      for (int f = 0; f < 5; ++f) {
        // At t = 2, slots 0 and 1 give -2 and -1 and must be zero, while slots 2 to 4 hold frames
        // 0 to 2. At t = 6 they hold frames 2 to 6.
        const int held = t - 4 + f;  // input frame in slot f, oldest first
        for (int k = 0; k < 322; k += 7)
          ASSERT_EQ(feat[size_t((m * 5 + f) * 322 + k)], held < 0 ? 0.0f : float(held * 10000 + m * 1000 + k))
              << t << " " << m << " " << f << " " << k;
      }
  }
}

TEST_F(CurtainTest, PickupPassesFourMicrophones) {
  std::string rec = record();
  auto e = make_engine(model(portnets::pickup_net()), 31);
  ASSERT_TRUE(e->ready);
  auto in = frame(3, 4);
  Out o = run(e.get(), in, 4);
  EXPECT_EQ(o.flag, -2);
  EXPECT_EQ(o.kind, 2);
  // The single beam written equals microphone 1, and nothing may follow it in the buffer.
  EXPECT_EQ(std::vector<float>(o.spec.begin(), o.spec.begin() + 322), std::vector<float>(in.begin() + 322, in.begin() + 644));
  EXPECT_TRUE(std::all_of(o.spec.begin() + 322, o.spec.end(), [](float v) { return v == kSentinel; }));
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), 1u);
  // The network gets all four microphones back to back, 4 * 322 = 1288 floats, without the tail of
  // 55s.
  EXPECT_EQ(recorded(infers[0], "mix_spec_i"), std::vector<float>(in.begin(), in.begin() + 1288));
}

TEST_F(CurtainTest, MissingOutputGivesNeutralFrames) {
  struct Case {
    int mode;
    const char* port;
  };
  // One output is missing at a time, so each port has to be checked on its own before the engine
  // counts as ready.
  const Case cases[] = {{29, "net/beam1_est_spec:0"}, {29, "net/beam2_est_spec:0"}, {29, "net/beam3_est_spec:0"},
                        {31, "est_spec_i"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    auto e = make_engine(model(c.mode == 29 ? portnets::curtain_net({c.port}) : portnets::pickup_net({c.port})), c.mode);
    EXPECT_FALSE(e->ready);
    Out o = run(e.get(), frame(0, 4), c.mode == 29 ? 2 : 4);
    EXPECT_EQ(o.flag, 0);
    EXPECT_EQ(o.kind, 1);
    // An engine that is not ready still answers each frame: a mask of ones over the 161 bins, flag
    // 0, kind 1 and an untouched spectrum.
    EXPECT_EQ(o.mask, std::vector<float>(161, 1.0f));
    EXPECT_TRUE(std::all_of(o.spec.begin(), o.spec.end(), [](float v) { return v == kSentinel; }));
  }
}

}  // namespace
