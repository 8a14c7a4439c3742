// The model-type post strategies through the module object: extra models
// found under their derived names, what the extra engines receive, the
// synthesised channels and their level at every rate, the demo dumps, the
// gate of the visual voice detector and the two-stage calibration.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PostStrategies.h"
#include "ProcessAddress.h"
#include "accelnr_test_util.h"
#include "platform/log_writer.h"
#include "registered_buffer.h"

namespace {

using namespace accelnrtest;
using namespace qk::accelnr;

// What an engine of a mode does: sees its input, writes its output.
struct ModeScript {
  // Counted when the inputs are filled, so it equals the number of frames the engine ran, whether
  // or not a hook is set.
  int calls = 0;
  std::function<void(const float* in, int channels, int stride)> on_fill;
  // Runs after flag and kind have received their defaults, so a hook that leaves them alone
  // answers with offset 0 and a spectrum.
  std::function<void(float* mask, float* spec, const float* in, int* flag, int* kind)> on_read;
  std::vector<float> embedding;
};
// Engines own their strategies, so tests reach them through this table, keyed by mode. Adding an
// entry to a std::map does not move the others, which keeps references held during a callback
// valid.
std::map<int, ModeScript> g_modes;

// Holds nothing but its mode and looks up the script on each call. A test can therefore change a
// script while the engine is alive, and two engines of one mode share one script.
class FnStrategy : public neuro::Strategy {
 public:
  explicit FnStrategy(int mode) : mode_(mode) {}
  void fill_inputs(neuro::Engine*, const float* in, int channels, int stride) override {
    ModeScript& s = g_modes[mode_];
    ++s.calls;
    if (s.on_fill) s.on_fill(in, channels, stride);
  }
  void read_outputs(neuro::Engine*, float* mask, float* spec, const float* in, int* flag, int* kind) override {
    // The defaults are written before the hook runs: no frame offset, and kind 2, which marks the
    // output as a spectrum and not a mask.
    ModeScript& s = g_modes[mode_];
    *flag = 0;
    *kind = 2;
    if (s.on_read) s.on_read(mask, spec, in, flag, kind);
  }
  // Keeps the first four floats, enough to tell which embedding arrived, so the source must hold
  // at least four.
  void copy_embedding(const float* em) override { g_modes[mode_].embedding.assign(em, em + 4); }

 private:
  int mode_;
};

void script(int mode) {
  // Creates the entry if it is missing and leaves hooks already set in place. The registration
  // must come before the module is built, as the factory is asked when an engine is made.
  g_modes[mode];
  neuro::register_strategy(mode, [mode](neuro::Engine*) { return std::make_unique<FnStrategy>(mode); });
}

// spec_out channel c := scale(c) x the view's channel 0 (use_mask 2).
void view_copy(int mode, std::function<float(int)> scale, int channels) {
  // Replaces the read hook of the mode and leaves its fill hook alone. The scale function is
  // captured by value because the hook outlives this call.
  g_modes[mode].on_read = [scale, channels](float*, float* spec, const float* in, int*, int*) {
    for (int c = 0; c < channels; ++c)
      for (int i = 0; i < kViewLen; ++i) spec[c * kViewLen + i] = scale(c) * in[i];
  };
}

double rms(const float* x, size_t n) {
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) s += double(x[i]) * x[i];
  return std::sqrt(s / double(n));
}

long file_floats(const std::string& path) {
  struct stat st {};
  // Tells a missing file (-1) from one that exists but is still empty (0). The demo-folder tests
  // depend on that difference.
  return ::stat(path.c_str(), &st) == 0 ? long(st.st_size / 4) : -1;
}

class PostStrategiesTest : public AccelNrTest {
 protected:
  void SetUp() override {
    AccelNrTest::SetUp();
    // The table is global and outlives a test, so old hooks and call counts would leak into the
    // next one.
    g_modes.clear();
  }
  std::string model_named(const std::string& stem) { return write_bare_model(dir(), stem); }
  std::string dir() const { return root.path() + "/models"; }
  std::string demo() const { return platform::native_path("C:\\QorvakDemo"); }
  static std::string doc(const std::string& items, int type, const std::string& extra = "") {
    // The extra text is appended right after the type, so it has to bring its own leading comma.
    return section("\"model_lists\": [" + items + "], \"current_model_type\": " + std::to_string(type) + extra);
  }
};

TEST_F(PostStrategiesTest, PathRulesWorkOnTheFileNameOnly) {
  struct Case {
    const char* path;
    const char* after_m;   // "2" after the first "_M"
    const char* vpu;       // "2" four characters before the first ".vpu"
    const char* last_two;  // the last "2" removed
  } cases[] = {
      {"C:\\m\\QOR_VV_M1.xml", "C:\\m\\QOR_VV_M21.xml", "", ""},
      {"/a_M/b2/QOR_X.xml", "", "", ""},
      {"/a/QOR_SE_1T_V5.vpu", "", "/a/QOR_SE_12T_V5.vpu", ""},
      {"/a.vpu/ab.vpu", "", "", ""},
      {"/d/QOR_ST_M2_x2.xml", "/d/QOR_ST_M22_x2.xml", "", "/d/QOR_ST_M2_x.xml"},
      {"QOR_M_2.vpu", "QOR_M2_2.vpu", "QOR2_M_2.vpu", "QOR_M_.vpu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // An empty result means that the name gives no derived model. In the second case both _M and 2
    // occur, but only in folders, so they do not count.
    EXPECT_EQ(insert_after_first(c.path, "_M", "2"), c.after_m);
    // For QOR_SE_1T_V5.vpu the four characters before the extension are T_V5, and the 2 goes in
    // front of them, which gives 12T. The name ab.vpu has just two characters there, so nothing is
    // derived.
    EXPECT_EQ(insert_before_first(c.path, ".vpu", 4, "2"), c.vpu);
    EXPECT_EQ(remove_last_char(c.path, '2'), c.last_two);
  }
}

// Spectra of the 16 kHz view come back at the input's level at every rate;
// the 48 kHz model's full-rate spectrum is never rescaled.
TEST_F(PostStrategiesTest, SynthesisedChannelsKeepTheInputLevelAtEveryRate) {
  struct Case {
    int type, mics;
  } types[] = {{19, 2}, {29, 2}, {17, 1}, {27, 1}, {32, 2}, {36, 1}};
  for (int rate : {16000, 32000, 48000}) {
    for (const Case& c : types) {
      SCOPED_TRACE("type " + std::to_string(c.type) + " at " + std::to_string(rate));
      // Scripts and registrations of the previous type are dropped, so that a hook left behind
      // cannot answer for this one.
      g_modes.clear();
      neuro::clear_registered_strategies();
      script(c.type);
      if (c.type == 17) {  // 320 bins: the view's, then silence
        g_modes[17].on_read = [](float*, float* spec, const float* in, int*, int*) {
          std::copy(in, in + kViewLen, spec);
          std::fill(spec + kViewLen, spec + 640, 0.0f);
        };
      } else if (c.type == 36) {
        // This model works on the full-rate spectrum, whose length in floats follows the rate: 962
        // at 48 kHz (481 bins) and 322 at 16 kHz (161 bins).
        const int S = rate / 50 + 2;
        g_modes[36].on_read = [S](float*, float* spec, const float* in, int*, int*) {
          std::copy(in, in + S, spec);
        };
      } else {
        view_copy(c.type, [](int) { return 1.0f; }, 3);
      }
      // Replaces the hook set just above, since this type reads two more values behind the 322
      // floats of the spectrum. With 1 and 0 the frame counts as speech, so it is not stored for
      // the calibration.
      if (c.type == 32)  // no calibration: the VAD values say speech
        g_modes[32].on_read = [](float*, float* spec, const float* in, int*, int*) {
          std::copy(in, in + kViewLen, spec);
          spec[322] = 1.0f;
          spec[323] = 0.0f;
        };
      Harness h(module_config(rate, c.mics, 1, doc(item(model(), c.type), c.type)));
      ASSERT_NE(h.m.cur_item, nullptr);
      const int F = rate / 100;
      double in_rms = 0.0, out_rms = 0.0;
      for (int t = 0; t < 12; ++t) {
        const auto in = tone_frame(rate, c.mics, t, {1000.0});
        const auto& out = h.frame(in);
        // The first four frames are left out, because the delay of the overlap would pull the
        // output level down. The ratio is taken over the remaining eight, with the output averaged
        // over its channels.
        if (t >= 4) {
          in_rms += rms(in.data(), size_t(F));
          for (int ch = 0; ch < c.mics; ++ch) out_rms += rms(out.data() + size_t(ch * F), size_t(F)) / c.mics;
        }
      }
      EXPECT_NEAR(out_rms / in_rms, 1.0, 0.03);
    }
  }
}

TEST_F(PostStrategiesTest, CurtainSynthesisesThreeBeamsAndDumpsThemWhileTheDemoFolderExists) {
  for (bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "demo folder" : "no demo folder");
    g_modes.clear();
    neuro::clear_registered_strategies();
    script(29);
    view_copy(29, [](int c) { return float(c + 1); }, 3);
    if (folder) platform::make_dirs(demo());
    Harness h(module_config(16000, 2, 1, doc(item(model(), 29), 29)));
    // The block must have room for three beams although the module has just two channels; sized by
    // the channels, it would be overrun by the third beam.
    ASSERT_GE(h.m.out_block.size(), size_t(3 * 160));
    // Too late for the look at creation; the next is a second of audio away.
    if (!folder) platform::make_dirs(demo());
    for (int t = 0; t < 6; ++t) h.frame(tone_frame(16000, 2, t, {700.0}));
    // The dumps go through the log writer, so they must be flushed before their sizes are read.
    platform::logw::flush();
    const float* o = h.m.out_block.data();
    const double r0 = rms(o, 160);
    ASSERT_GT(r0, 0.01);
    // The engine scales its three spectra by 1, 2 and 3, so the level ratios show that each beam
    // was built from its own spectrum and put in its own place.
    EXPECT_NEAR(rms(o + 160, 160) / r0, 2.0, 1e-3);
    EXPECT_NEAR(rms(o + 320, 160) / r0, 3.0, 1e-3);
    for (const char* name : {"/Beam1.pcm", "/Beam2.pcm", "/Beam3.pcm"})
      EXPECT_EQ(file_floats(demo() + name), folder ? 6 * 160 : -1) << name;
    if (folder) {
      std::vector<float> last(160);
      FILE* f = std::fopen((demo() + "/Beam3.pcm").c_str(), "rb");
      ASSERT_NE(f, nullptr);
      // Skips five frames of 160 floats, 3200 bytes, to reach the sixth and last one. The output
      // block still holds that frame, so the two can be compared exactly.
      std::fseek(f, 5 * 160 * 4, SEEK_SET);
      ASSERT_EQ(std::fread(last.data(), 4, 160, f), 160u);
      std::fclose(f);
      EXPECT_EQ(last, std::vector<float>(o + 320, o + 480));
    }
    // The folder has to go before the next case, which must be created without it.
    std::filesystem::remove_all(demo());
  }
}

TEST_F(PostStrategiesTest, BandwidthExtensionTakes320BinsAnd48kModelActsOnlyOnSpectra) {
  script(17);
  g_modes[17].on_read = [](float*, float* spec, const float*, int*, int*) {
    for (int i = 0; i < 640; ++i) spec[i] = 1.0f;
    // These floats lie beyond the 320 bins the strategy takes. The value 5 would show up in the
    // work spectrum if it read too far.
    for (int i = 640; i < 962; ++i) spec[i] = 5.0f;
  };
  Harness h(module_config(48000, 2, 1, doc(item(model(), 17), 17)));
  h.frame(tone_frame(48000, 2, 0, {1000.0}));
  const float* w = h.m.work_spec.data();
  EXPECT_FLOAT_EQ(w[639], 1.0f);
  // At 48 kHz the spectrum is longer than the model's output, so the bins above must be cleared,
  // or leftovers would be heard as high-frequency noise.
  for (int k = 321; k < 480; ++k) EXPECT_EQ(w[2 * k], 0.0f) << k;
  EXPECT_EQ(std::vector<float>(h.m.out_block.begin(), h.m.out_block.begin() + 480),
            std::vector<float>(h.m.out_block.begin() + 480, h.m.out_block.begin() + 960));

  script(36);
  for (int kind : {1, 3}) {
    g_modes[36].on_read = [kind](float*, float*, const float*, int*, int* k) { *k = kind; };
    Harness h36(module_config(48000, 1, 1, doc(item(model(), 36), 36)));
    // The block is filled with a known value and run is called directly. Since the engine answers
    // with kind 1 or 3 and not with a spectrum, the strategy must leave the samples as they are.
    std::fill(h36.m.out_block.begin(), h36.m.out_block.end(), 0.25f);
    h36.m.run();
    EXPECT_EQ(h36.m.out_block, std::vector<float>(480, 0.25f)) << kind;
  }
}

TEST_F(PostStrategiesTest, VisualGateRunsVideoEveryFourthFrameOnlyWithACameraImage) {
  struct Case {
    bool camera;
    const char* stem;  // without "_M" the name gives no video or audio-VAD model
    bool video;
  } cases[] = {{true, "QOR_VV_M1", true}, {false, "QOR_VV_M1", false}, {true, "QOR_VV_X1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stem) + (c.camera ? " camera" : " no camera"));
    g_modes.clear();
    neuro::clear_registered_strategies();
    // Mode 27 is the main network, 26 the video network and 48 the audio voice detector.
    for (int mode : {26, 27, 48}) script(mode);
    std::vector<float> main_decisions;
    // The main network gets the gate's decision as the float right behind the 322 of its view, so
    // this records what was decided for each frame.
    g_modes[27].on_fill = [&](const float* in, int, int) { main_decisions.push_back(in[322]); };
    // The video engine answers with the first float of the image, which lets the test steer the
    // decision by writing to the image.
    g_modes[26].on_read = [](float*, float* spec, const float* in, int*, int*) { spec[0] = in[0]; };
    const std::string path = model_named(c.stem);
    model_named("QOR_VV_M21");
    model_named("QOR_VV_M31");
    RegisteredBuffer image(49152 / 4, QK_ADDR_IMAGE);
    image.data()[0] = 0.0f;
    const std::string cam = c.camera ? ", \"cam_img_addr\": " + std::to_string(image.address()) : "";
    Harness h(module_config(16000, 1, 1,
                            doc("{\"model_path\": \"" + path + "\", \"model_type\": 27" + cam + "}", 27)));
    ASSERT_NE(h.m.cur_item->linked_item, nullptr);
    EXPECT_EQ(h.m.cur_item->linked_item->model_type, 26);
    for (int t = 0; t < 9; ++t) {
      // Written before frame 4, one of the frames on which the video network runs. Its 2.7 is
      // truncated to 2 and reaches the main network in the same frame, then holds until the next
      // video frame.
      if (t == 4) image.data()[0] = 2.7f;  // the next video frame decides 2
      h.frame(tone_frame(16000, 1, t, {500.0}));
    }
    EXPECT_EQ(g_modes[26].calls, c.video ? 3 : 0);  // frames 0, 4, 8
    // The audio detector runs on each of the 9 frames, with or without a camera. It drops out only
    // when the model name gives no derived name.
    EXPECT_EQ(g_modes[48].calls, std::string(c.stem) == "QOR_VV_M1" ? 9 : 0);
    const std::vector<float> want_video = {0, 0, 0, 0, 2, 2, 2, 2, 2};
    // Without a video network the decision stays at 1, so the main network is not told that nobody
    // speaks.
    EXPECT_EQ(main_decisions, c.video ? want_video : std::vector<float>(9, 1.0f));
  }
}

TEST_F(PostStrategiesTest, MissingExtraModelsGiveNeutralEnginesAndSilentDumps) {
  // The extra modes are scripted too, so an engine made for a missing model would be counted and
  // the zero checks below mean something.
  for (int mode : {26, 27, 48, 32, 33, 39, 40, 42, 44, 45, 46}) script(mode);
  struct Case {
    int type, mics;
    std::string path;
  } cases[] = {{27, 1, model_named("QOR_VV_X1")},  {27, 1, model_named("QOR_VV_M7")},
               {32, 2, model()},                    {39, 1, model()},
               {42, 2, model_named("QOR_SE_1T_V5.vpu")}, {42, 2, model()},
               {44, 2, model()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.path);
    view_copy(c.type, [](int) { return 1.0f; }, 1);
    if (c.type == 39)  // the count value asks for the anchor network
      g_modes[39].on_read = [](float*, float* out, const float*, int*, int*) { out[48322] = 1.0f; };
    Harness h(module_config(16000, c.mics, 1, doc(item(c.path, c.type), c.type)));
    for (int t = 0; t < 5; ++t) h.frame(tone_frame(16000, c.mics, t, {600.0}));
    // The table is not cleared between the cases, so the zeros hold for all cases up to this one.
    for (int extra : {26, 48, 33, 40, 45, 46}) EXPECT_EQ(g_modes[extra].calls, 0) << extra;
    for (float x : h.m.out_block) ASSERT_TRUE(std::isfinite(x));
  }
}

// The gate alone: a = audio says speech, video = the video decision.
TEST_F(PostStrategiesTest, GateOpensOnAnOnsetHoldsAndExtendsAtMostAHundredTimes) {
  struct Case {
    const char* name;
    int quiet;        // frames of a = 0 first
    int video_zeros;  // of every 20 frames, this many with video 0
    int open_at;      // -1: never opens
    int frames_open;
  } cases[] = {
      {"onset after a quiet stretch, video agrees", 100, 0, 100, 299},
      {"video says no on 15 of 20", 100, 15, 100, 199},
      {"no quiet stretch", 0, 0, -1, 0},
      {"quiet stretch too short", 85, 0, -1, 0},
  };
  // The three spectra differ in level, so out[0] == 1 shows that the detector's spectrum replaced
  // the quiet main one of 0.01.
  std::vector<float> main(322, 0.01f), vad(322, 1.0f), out(322);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The gate keeps its history from frame to frame, so each case needs a fresh object with no
    // quiet frames counted.
    VvadMix mix;
    int first = -1, open = 0;
    for (int t = 0; t < 800; ++t) {
      const float a = t < c.quiet ? 0.0f : 1.0f;
      // With 15 zeros, frames 0 to 14 of each block of 20 say no and 15 to 19 say yes. The open
      // time is then 199 frames; with full agreement the extensions add 100 more and make it 299.
      const int video = (t % 20) < c.video_zeros ? 0 : 1;
      mix.vvad_mix(main.data(), vad.data(), 161, a, video, out.data());
      const bool gated = out[0] == 1.0f;
      // The gate's own flag must agree with what it wrote, frame by frame.
      EXPECT_EQ(gated, mix.active) << t;
      if (gated && first < 0) first = t;
      open += gated;
    }
    EXPECT_EQ(first, c.open_at);
    EXPECT_EQ(open, c.frames_open);
    EXPECT_LE(open, 300);
  }
  // Open, but the main spectrum is loud enough: it stays the output.
  VvadMix mix;
  // A hundred quiet frames and one onset open the gate, the same course as in the first case. The
  // checks below need it open, to show that the level of the main spectrum alone keeps it as
  // output.
  for (int t = 0; t < 101; ++t) mix.vvad_mix(vad.data(), vad.data(), 161, t < 100 ? 0.0f : 1.0f, 1, out.data());
  std::vector<float> loud(322, 0.5f);
  mix.vvad_mix(loud.data(), vad.data(), 161, 1.0f, 1, out.data());
  EXPECT_TRUE(mix.active);
  EXPECT_EQ(out, loud);
}

TEST_F(PostStrategiesTest, TwoStageCalibrationStoresOnlyInterferenceFramesAndSwitchesOnThe502nd) {
  script(32);
  script(33);
  // The hook below holds this counter by reference and picks the kind of frame from it, so the
  // counter must go up only after the frame has been processed.
  int frame = 0;
  // Frames alternate: interference (stored), then own speech (not stored).
  g_modes[32].on_read = [&](float*, float* spec, const float* in, int*, int*) {
    std::copy(in, in + kViewLen, spec);
    const bool interference = frame % 2 == 0;
    // The first of the two values behind the spectrum decides: 0.05 beside 0.9 marks interference,
    // 0.5 beside 0.9 own speech.
    spec[322] = interference ? 0.05f : 0.5f;
    spec[323] = interference ? 0.9f : 0.9f;
  };
  std::vector<float> stage2_in;
  // The second stage gets two channels of 322 floats. They are copied because the buffer belongs
  // to the engine's caller.
  g_modes[33].on_fill = [&](const float* in, int, int) { stage2_in.assign(in, in + 644); };
  model_named("QOR_DM_ISOL_M_2S_test");
  Harness h(module_config(16000, 2, 1, doc(item(model_named("main32"), 32), 32)));
  auto* s = dynamic_cast<ReusePCMic2StageNSStrategy*>(h.m.post_strategies.at(32).get());
  ASSERT_NE(s, nullptr);
  auto feed = [&] {
    std::vector<float> in = tone_frame(16000, 2, frame, {400.0, 1800.0});
    // Samples 160 to 319 are the second microphone. Half the level there should lead the
    // calibration to a gain of 2.
    for (int i = 160; i < 320; ++i) in[size_t(i)] *= 0.5f;  // the internal microphone hears half
    h.frame(in);
    ++frame;
  };
  while (s->slot_count < 501) feed();
  // Frames with an even index are stored, so the 501st is index 1000, reached after 1001 frames.
  EXPECT_EQ(frame, 1001);
  EXPECT_EQ(s->stage, 0);
  EXPECT_EQ(h.m.cur_item->model_type, 32);
  feed();  // own speech: not counted
  EXPECT_EQ(s->stage, 0);
  feed();  // the 502nd stored frame switches
  EXPECT_EQ(s->stage, 1);
  // The store is emptied at the switch, so the count starts from zero again.
  EXPECT_EQ(s->slot_count, 0u);
  EXPECT_EQ(h.m.cur_item->model_type, 33);
  EXPECT_NEAR(s->mic_gain, 2.0f, 0.02f);
  EXPECT_TRUE(log.has("algorithm will switch to Stage-2 [ mode 33 ]"));
  // The switching frame is still handled by the first stage. The new engine runs from the next
  // frame on.
  EXPECT_EQ(g_modes[33].calls, 0);
  feed();
  ASSERT_EQ(g_modes[33].calls, 1);
  // The calibrated gain is applied to the second channel before the engine sees it, so both
  // channels now have the same level.
  EXPECT_NEAR(rms(stage2_in.data() + 322, 322) / rms(stage2_in.data(), 322), 1.0, 0.02);
  EXPECT_TRUE(log.has("add gain [ "));
}

TEST_F(PostStrategiesTest, AnchorNetworkRunsOnlyWhenTheCountTruncatesToOne) {
  struct Case {
    float count;
    bool spk_em;
    bool runs;
  } cases[] = {{0.9f, true, false}, {1.0f, true, true}, {1.5f, false, true}, {2.0f, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    g_modes.clear();
    neuro::clear_registered_strategies();
    script(39);
    script(40);
    std::vector<float> main_in;
    // The main network's input is the 322 floats of the view followed by 480 floats from the
    // anchor network.
    g_modes[39].on_fill = [&](const float* in, int, int) { main_in.assign(in, in + 802); };
    g_modes[39].on_read = [&](float*, float* out, const float* in, int*, int*) {
      std::copy(in, in + kViewLen, out);
      // The main output holds 322 floats of spectrum, then 48000 samples for the anchor network,
      // then the count at index 48322. The i % 7 pattern makes positions recognisable: sample 13
      // must read 6.
      for (int i = 0; i < 48000; ++i) out[322 + i] = float(i % 7);
      out[48322] = c.count;
    };
    std::vector<float> anchor_in;
    // The anchor input is 480 floats of speaker embedding followed by the 48000 samples from the
    // main network.
    g_modes[40].on_fill = [&](const float* in, int, int) { anchor_in.assign(in, in + 48480); };
    g_modes[40].on_read = [](float*, float* out, const float*, int*, int*) {
      for (int i = 0; i < 480; ++i) out[i] = 7.0f;
    };
    model_named("QOR_SE_SM_M2_V5_sub");
    RegisteredBuffer em(800);
    for (int i = 0; i < 800; ++i) em.data()[i] = 0.5f + float(i);
    const std::string spk = c.spk_em ? ", \"spk_em\": " + std::to_string(em.address()) : "";
    // An output gain the base post-processing would apply: not this type's.
    Harness h(module_config(16000, 1, 1,
                            section("\"model_lists\": [{\"model_path\": \"" + model_named("main39") +
                                        "\", \"model_type\": 39" + spk + "}], \"current_model_type\": 39",
                                    "\"post_gain\": 20")));
    // Proves that the 20 dB setting was read. The level check further down still expects a ratio
    // of 1, so the setting has no effect on this type.
    ASSERT_EQ(h.m.post_gain, 20);
    double in_rms = 0.0, out_rms = 0.0;
    for (int t = 0; t < 8; ++t) {
      const auto x = tone_frame(16000, 1, t, {900.0});
      const auto& y = h.frame(x);
      if (t >= 4) in_rms += rms(x.data(), 160), out_rms += rms(y.data(), 160);
    }
    EXPECT_NEAR(out_rms / in_rms, 1.0, 0.03);
    // The count is truncated, not rounded: 0.9 becomes 0 and 1.5 becomes 1. The anchor network
    // runs after the main one in the same frame, since it needs that count, which is why 8 frames
    // give 8 calls.
    EXPECT_EQ(g_modes[40].calls, c.runs ? 8 : 0);
    ASSERT_EQ(main_in.size(), 802u);
    // The anchor result reaches the main network one frame later. When the anchor has not run,
    // those 480 floats stay zero.
    EXPECT_EQ(main_in[322], c.runs ? 7.0f : 0.0f);
    EXPECT_EQ(main_in[801], c.runs ? 7.0f : 0.0f);
    EXPECT_EQ(std::vector<float>(main_in.begin(), main_in.begin() + 322),
              std::vector<float>(h.m.view16k.begin(), h.m.view16k.begin() + 322));
    if (c.runs) {
      // Without an embedding address the anchor network still runs, with zeros in the embedding's
      // place.
      EXPECT_EQ(anchor_in[0], c.spk_em ? 0.5f : 0.0f);
      EXPECT_EQ(anchor_in[479], c.spk_em ? 479.5f : 0.0f);
      EXPECT_EQ(anchor_in[480 + 13], 6.0f);
      EXPECT_EQ(anchor_in[48479], float(47999 % 7));
    }
  }
}

TEST_F(PostStrategiesTest, SingleTargetSecondStageReadsTheOldestViewFrame) {
  for (bool second : {true, false}) {
    SCOPED_TRACE(second ? "stage-2 model" : "no stage-2 model");
    // The folder is cleared so that the second-stage model written for the first case cannot be
    // found in the second.
    std::filesystem::remove_all(dir());
    g_modes.clear();
    neuro::clear_registered_strategies();
    script(42);
    script(45);
    std::vector<std::vector<float>> views, stage2_ins;
    g_modes[42].on_fill = [&](const float* in, int, int) { views.emplace_back(in, in + 644); };
    view_copy(42, [](int) { return 1.0f; }, 1);
    // The second-stage input is a two-channel view of 644 floats followed by the first stage's 322
    // floats.
    g_modes[45].on_fill = [&](const float* in, int, int) { stage2_ins.emplace_back(in, in + 966); };
    g_modes[45].on_read = [](float*, float* out, const float* in, int*, int*) {
      // Returns half of the first stage's spectrum, so an output at half the level proves that the
      // second stage's result is the one synthesised.
      for (int i = 0; i < 322; ++i) out[i] = 0.5f * in[644 + i];
    };
    const std::string path = model_named("QOR_SE_1T_V5.vpu");
    if (second) model_named("QOR_SE_12T_V5.vpu");
    Harness h(module_config(16000, 2, 1, doc(item(path, 42), 42)));
    EXPECT_EQ(h.m.cur_item->linked_item != nullptr, second);
    double out = 0.0, in = 0.0;
    for (int t = 0; t < 10; ++t) {
      const auto x = tone_frame(16000, 2, t, {1200.0});
      const auto& y = h.frame(x);
      if (t >= 4) out += rms(y.data(), 160), in += rms(x.data(), 160);
    }
    EXPECT_NEAR(out / in, second ? 0.5 : 1.0, 0.03);
    ASSERT_EQ(stage2_ins.size(), second ? 10u : 0u);
    // The view handed over is two frames old, so frame 5 of the second stage sees view 3. Frames 0
    // and 1 have no such predecessor and are skipped.
    for (size_t t = 2; t < stage2_ins.size(); ++t)
      EXPECT_EQ(std::vector<float>(stage2_ins[t].begin(), stage2_ins[t].begin() + 644), views[t - 2]) << t;
  }
}

TEST_F(PostStrategiesTest, ThreeTargetsSynthesiseFourChannelsAndWriteTheTargetFiles) {
  script(44);
  script(46);
  view_copy(44, [](int) { return 1.0f; }, 1);
  g_modes[46].on_read = [](float*, float* out, const float* in, int*, int*) {
    // Four spectra lie one after the other, built from the first stage's output with factors 1 to
    // 4, so a swapped channel would show up in the level ratios.
    for (int b = 0; b < 4; ++b)
      for (int i = 0; i < 322; ++i) out[b * 322 + i] = float(b + 1) * in[644 + i];
  };
  model_named("QOR_SE_3T_V5_M2_x");
  platform::make_dirs(demo());
  Harness h(module_config(16000, 2, 1, doc(item(model_named("main44"), 44), 44)));
  ASSERT_NE(h.m.cur_item->linked_item, nullptr);
  EXPECT_EQ(h.m.cur_item->linked_item->model_type, 46);
  // Four channels are built for a module with two, so the block must be sized by the strategy's
  // needs.
  ASSERT_GE(h.m.out_block.size(), size_t(4 * 160));
  for (int t = 0; t < 6; ++t) h.frame(tone_frame(16000, 2, t, {800.0}));
  platform::logw::flush();
  const float* o = h.m.out_block.data();
  const double r0 = rms(o, 160);
  ASSERT_GT(r0, 0.01);
  for (int b = 1; b < 4; ++b) EXPECT_NEAR(rms(o + b * 160, 160) / r0, double(b + 1), 1e-3) << b;
  for (const char* name : {"/Target1.pcm", "/Target2.pcm", "/Target3.pcm", "/Interference_speaker.pcm"})
    EXPECT_EQ(file_floats(demo() + name), 6 * 160) << name;
}

// A demo folder made after the strategy is seen at the next parameter
// update, or after a second of audio, whichever comes first; the files are
// opened then and get the frames from that one on.
TEST_F(PostStrategiesTest, DemoFolderMadeLaterIsSeenAtTheNextUpdateOrAfterASecond) {
  script(29);
  script(44);
  script(46);
  view_copy(29, [](int c) { return float(c + 1); }, 3);
  view_copy(44, [](int) { return 1.0f; }, 1);
  model_named("QOR_SE_3T_V5_M2_x");
  const std::string main = model_named("main");
  constexpr int kSecond = 100;  // frames of 160 samples at 16 kHz
  struct Case {
    int type;
    bool update;
    const char* file;
  } cases[] = {{29, false, "/Beam2.pcm"}, {29, true, "/Beam2.pcm"}, {44, false, "/Target3.pcm"},
               {44, true, "/Target3.pcm"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.update ? " update" : " a second"));
    const std::string d = doc(item(main, c.type), c.type);
    Harness h(module_config(16000, 2, 1, d));
    int t = 0;
    // Ten frames go by without the folder, so the look at creation has already failed when it is
    // made.
    for (; t < 10; ++t) h.frame(tone_frame(16000, 2, t, {700.0}));
    platform::make_dirs(demo());
    if (c.update) h.m.update_param(d.c_str());
    // An update makes the folder known at once, before frame 10. Otherwise the look comes on the
    // 100th frame, index 99.
    const int seen_at = c.update ? t : kSecond - 1;
    for (; t < seen_at; ++t) h.frame(tone_frame(16000, 2, t, {700.0}));
    platform::logw::flush();
    // Just before that point an update has already created the files, still empty, while without
    // one they do not exist yet.
    EXPECT_EQ(file_floats(demo() + c.file), c.update ? 0 : -1);
    for (; t < kSecond + 5; ++t) h.frame(tone_frame(16000, 2, t, {700.0}));
    platform::logw::flush();
    // With an update frames 10 to 104 are written, 95 * 160 = 15200 floats. Without it only frames
    // 99 to 104 are, 6 * 160 = 960.
    EXPECT_EQ(file_floats(demo() + c.file), (kSecond + 5 - seen_at) * 160);
    std::filesystem::remove_all(demo());
  }
}

TEST_F(PostStrategiesTest, FourMicFirstStageGetsTheEmbeddingAndFeedsTheMainInput) {
  script(42);
  script(49);
  g_modes[42].on_read = [](float*, float* out, const float*, int*, int*) {
    // The first stage answers with the first value of its embedding, so the main network's input
    // reveals which embedding is loaded. An answer of -1 would mean that none had arrived.
    for (int i = 0; i < 322; ++i) out[i] = g_modes[42].embedding.empty() ? -1.0f : g_modes[42].embedding[0];
  };
  std::vector<std::vector<float>> views, main_ins;
  g_modes[42].on_fill = [&](const float* in, int, int) { views.emplace_back(in, in + 1288); };
  // The main input is four channels of 322 floats, 1288 in all, followed by the first stage's 322.
  g_modes[49].on_fill = [&](const float* in, int, int) { main_ins.emplace_back(in, in + 1610); };
  const std::string path = model_named("QOR_ST_3D4M2");
  // The first-stage name is the main name without its last 2, the rule that the path test covers.
  model_named("QOR_ST_3D4M");
  RegisteredBuffer first(192), later(192);
  first.data()[0] = 3.0f;
  later.data()[0] = 9.0f;
  const auto item49 = [&](uint64_t em) {
    return "{\"model_path\": \"" + path + "\", \"model_type\": 49, \"spk_em\": " + std::to_string(em) + "}";
  };
  // Two items of the type: one strategy, one first-stage engine for both.
  Harness h(module_config(16000, 4, 1, doc(item49(first.address()) + ", " + item49(first.address()), 49)));
  ASSERT_EQ(h.m.gna_items.size(), 2u);
  ASSERT_NE(h.m.gna_items[0]->linked_item, nullptr);
  EXPECT_EQ(h.m.gna_items[0]->linked_item, h.m.gna_items[1]->linked_item);
  EXPECT_EQ(h.m.gna_items[0]->linked_item->model_type, 42);
  for (int t = 0; t < 4; ++t) h.frame(tone_frame(16000, 4, t, {1500.0}));
  ASSERT_EQ(main_ins.size(), 4u);
  EXPECT_EQ(main_ins[3][1288], 3.0f);
  EXPECT_EQ(main_ins[3][1609], 3.0f);
  // The main network reads a view two frames old, so frame 3 gets view 1, while the first stage's
  // part comes from the current frame.
  EXPECT_EQ(std::vector<float>(main_ins[3].begin(), main_ins[3].begin() + 1288), views[1]);
  // Only the embedding address changes. The running first-stage engine must take over the new
  // values at the update, so the very next frame already carries 9.
  h.m.update_param(section("\"model_lists\": [" + item49(later.address()) + "]").c_str());
  h.frame(tone_frame(16000, 4, 4, {1500.0}));
  EXPECT_EQ(main_ins.back()[1288], 9.0f);
}

}  // namespace
