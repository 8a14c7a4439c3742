// The plug-in on a frame buffer of its own: the microphone delay, the
// format check, parameters read once at creation and their log lines.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "FrameBuffer.h"
#include "ModuleConfig.h"
#include "echo_signals.h"
#include "log_capture.h"
#include "test_root.h"
#include "captured_stdout.h"

namespace {

using echotest::kFrame;

// The plug-in's C entry points, looked up by name at run time. dlsym returns untyped addresses, so
// these signatures have to match the exported functions exactly; a mismatch would still compile.
struct Api {
  void* (*create)(ModuleConfig);
  void (*run)(void*, FrameBuffer**, uint32_t);
  void (*update)(void*, const char*);
  void (*release)(void*);
};

// Loads the plug-in on the first call and keeps the result in a static. The library is not closed
// again, so the pointers stay valid for the whole run. If dlopen fails the pointers are null,
// which SetUp turns into a test failure before a Harness calls through them.
const Api& api() {
  static const Api a = [] {
    Api x{};
    void* h = dlopen((qktest::bin_dir() + "/qorvak_unmixer.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return x;
    x.create = reinterpret_cast<void* (*)(ModuleConfig)>(dlsym(h, "qorvak_unmixer_module_create"));
    x.run = reinterpret_cast<void (*)(void*, FrameBuffer**, uint32_t)>(dlsym(h, "qorvak_unmixer_module_run"));
    x.update = reinterpret_cast<void (*)(void*, const char*)>(dlsym(h, "qorvak_unmixer_module_update_param"));
    x.release = reinterpret_cast<void (*)(void*)>(dlsym(h, "qorvak_unmixer_module_release"));
    return x;
  }();
  return a;
}

// The defaults describe a format the module accepts, so a test names just the field it wants to
// vary.
struct Scenario {
  int mics = 2;
  int refs = 2;
  int frame = kFrame;
  std::string param = "{}";
};

// One module instance with a frame buffer of its own, so two harnesses can run side by side
// without sharing filter history. A LogCapture has to be constructed before the Harness, because
// the lines the tests look for are written during creation.
class Harness {
 public:
  explicit Harness(const Scenario& s) : s_(s) {
    ModuleConfig in;
    in.samplerate = 48000;
    in.mic_num = s.mics;
    in.ref_num = s.refs;
    // 48 samples make one millisecond at 48 kHz: 480 gives 10, 240 gives 5 and 960 gives 20.
    in.module_frame_ms = s.frame / 48;
    in.module_frame_size = s.frame;
    in.module_name = "input";
    ModuleConfig cfg = in;
    cfg.module_name = "qorvak_unmixer";
    cfg.param = s.param;
    cfg.output = {"output"};
    cfg.dependencies.push_back({"input", "mic", 3, s.frame});
    cfg.dependencies.push_back({"input", "ref", 3, s.frame});
    fb_ = fb_create({in, cfg});
    qktest::CaptureStdout();
    module_ = api().create(cfg);
    qktest::GetCapturedStdout();
  }
  ~Harness() {
    qktest::CaptureStdout();
    api().release(module_);
    qktest::GetCapturedStdout();
    fb_release(fb_);
  }
  // Stores one planar frame per input, runs the module once and reads back what it wrote. index_
  // advances in the run call, so the load asks for index_ - 1, the frame just processed. The
  // vectors must hold channels times frame samples.
  std::vector<float> frame(std::vector<float> mic, std::vector<float> ref) {
    FbDataDesc m{"input", "mic", mic.data(), FB_FLOAT, s_.mics, s_.frame};
    FbDataDesc r{"input", "ref", ref.data(), FB_FLOAT, s_.refs, s_.frame};
    EXPECT_TRUE(fb_store_data(fb_, &m));
    EXPECT_TRUE(fb_store_data(fb_, &r));
    api().run(module_, &fb_, index_++);
    std::vector<float> out(size_t(s_.mics * s_.frame));
    FbDataDesc d{"qorvak_unmixer", "output", out.data(), FB_FLOAT, s_.mics, s_.frame};
    EXPECT_TRUE(fb_load_data(fb_, &d, index_ - 1, s_.frame));
    return out;
  }
  void update(const char* text) { api().update(module_, text); }
  bool created() const { return module_ != nullptr; }

 private:
  Scenario s_;
  FrameBuffer* fb_ = nullptr;
  void* module_ = nullptr;
  uint32_t index_ = 0;
};

// Frames of an echo recording: planar microphones and references.
struct Frames {
  std::vector<std::vector<float>> mic, ref;
};
// Cuts the recording into planar frames. The three lengths add up to the request, the last one
// taking the rounding: 30 splits into 15, 7 and 8. How many frames come back follows from the
// recording's length and the frame size; a partial frame at the end is dropped.
Frames recording(size_t frames, int mics = 2, int frame = kFrame) {
  const echotest::Recording r = echotest::make_recording(frames / 2, frames / 4, frames - frames / 2 - frames / 4, 240, 81);
  Frames f;
  const size_t n = size_t(frame);
  for (size_t i = 0; i * n + n <= r.far.size(); ++i) {
    std::vector<float> m, x;
    for (int c = 0; c < mics; ++c) m.insert(m.end(), r.mic[size_t(c)].begin() + long(i * n), r.mic[size_t(c)].begin() + long(i * n + n));
    // Both reference channels carry the same far signal.
    for (int c = 0; c < 2; ++c) x.insert(x.end(), r.far.begin() + long(i * n), r.far.begin() + long(i * n + n));
    f.mic.push_back(std::move(m));
    f.ref.push_back(std::move(x));
  }
  return f;
}

class UnmixerModule : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(api().create, nullptr) << dlerror(); }
  qktest::ScopedRoot root_;
};

// 30 ms is one frame: the microphones reach the engine one frame late and
// the first frame it sees is silence.
TEST_F(UnmixerModule, ThirtyMillisecondsDelayTheMicrophonesByOneFrame) {
  const Frames f = recording(80);
  Harness plain({}), delayed({.param = R"({"qorvak_unmixer":{"aec_addDelayms":30}})"});
  // This pair is a lead-in and is not compared: plain is fed the silence that delayed should see
  // inside, which leaves plain's microphones one frame behind from then on.
  plain.frame(std::vector<float>(2 * kFrame, 0.0f), f.ref[0]);
  delayed.frame(f.mic[0], f.ref[0]);
  for (size_t i = 1; i < f.mic.size(); ++i)
    ASSERT_EQ(delayed.frame(f.mic[i], f.ref[i]), plain.frame(f.mic[i - 1], f.ref[i])) << i;
}

TEST_F(UnmixerModule, NegativeDelayKeepsZeroAndSaysSo) {
  const Frames f = recording(30);
  LogCapture log;
  Harness plain({}), negative({.param = R"({"qorvak_unmixer":{"aec_addDelayms":-5}})"});
  EXPECT_TRUE(log.has("aec_addDelayms -5 out of range, 0 used")) << log.text();
  for (size_t i = 0; i < f.mic.size(); ++i) ASSERT_EQ(negative.frame(f.mic[i], f.ref[i]), plain.frame(f.mic[i], f.ref[i]));
}

TEST_F(UnmixerModule, RunTimeUpdatesChangeNothing) {
  const Frames f = recording(40);
  Harness a({}), b({});
  for (size_t i = 0; i < f.mic.size(); ++i) {
    // The first five frames show that both instances agree before the update, the rest that it had
    // no effect. The new delay alone would otherwise shift b's microphones and break the exact
    // comparison.
    if (i == 5) b.update(R"({"qorvak_unmixer":{"aec_addDelayms":30,"aec_hnlFbIdx_L":0.1,"dis":0.2}})");
    ASSERT_EQ(b.frame(f.mic[i], f.ref[i]), a.frame(f.mic[i], f.ref[i])) << i;
  }
}

// Unsupported formats log their ERROR line and pass the microphones through
// without reading or writing past the frame buffers.
TEST_F(UnmixerModule, UnsupportedFormatsPassThrough) {
  struct Case {
    const char* name;
    Scenario s;
    const char* line;
  };
  const Case cases[] = {
      {"one microphone", {.mics = 1}, "[qorvak_unmixer](support/real),ref=(2/2),mic=(2/1),sampleRate=(48000/48000)"},
      {"5 ms frames", {.frame = 240}, "[qorvak_unmixer] frame of 240 samples"},
      {"20 ms frames", {.frame = 960}, "[qorvak_unmixer] frame of 960 samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Harness h(c.s);
    ASSERT_TRUE(h.created());
    EXPECT_TRUE(log.has(c.line)) << log.text();
    const Frames f = recording(12, c.s.mics, c.s.frame);
    for (size_t i = 0; i < f.mic.size(); ++i) ASSERT_EQ(h.frame(f.mic[i], f.ref[i]), f.mic[i]);
  }
}

// Loud input: the separation's outputs have no fixed scale, and loud noise
// on both microphones (peaks at 0.97, the reference silent) came out above
// full scale; what the module hands on stays below it, so a 16-bit output
// never clips.
TEST_F(UnmixerModule, LoudInputStaysWithinFullScale) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.97f, 0.97f);
  Harness h({});
  const std::vector<float> silent(2 * kFrame, 0.0f);
  float out_peak = 0.0f;
  for (int i = 0; i < 200; ++i) {
    std::vector<float> mic(2 * kFrame);
    for (float& v : mic) v = noise(rng);
    for (float v : h.frame(mic, silent)) {
      // Checked per sample because std::max keeps its first argument when the second is NaN, so a
      // NaN would leave out_peak untouched and go unnoticed.
      ASSERT_TRUE(std::isfinite(v)) << i;
      out_peak = std::max(out_peak, std::fabs(v));
    }
  }
  EXPECT_LT(out_peak, 1.0f);
  EXPECT_GT(out_peak, 0.9f) << "loud output, not attenuated as a whole";
}

TEST_F(UnmixerModule, ParametersAreLoggedAndSummarised) {
  struct Case {
    const char* param;
    std::vector<std::string> lines;
  };
  // The summary lists its values in the order of the names before them. Three of the fifteen come
  // from the document, the others are defaults; band_edge appears in degrees, not in the radians
  // the engine keeps.
  const Case cases[] = {
      {R"({"qorvak_unmixer":{"dis":0.1,"vad_mode":2,"bf_chfrq":800}})",
       {"dis:0.100000", "vad_mode:2", "bf_chfrq:800",
        "VoiceSpearation::VoiceSpearation , aec_addDelayms, dis, ap->aec_nlpMode, ap->aec_alpha_dts, "
        "ap->aec_hnlFbIdx_L, ap->aec_hnlFbIdx_H, ap->bf_alpha, ap->bf_gamma, ap->bf_chgamma, ap->bf_chfrq, "
        "ap->vad_mode, ap->alpha_y12, ap->band_edge, ap->gamma_post, ap->cohth : 0 0.100000 0 0.900000 0.800000 "
        "0.850000 0.999000 0.800000 0.998000 800 2 0.500000 80.000000 0.998000 0.800000 "}},
      {"not json", {"[qorvak_unmixer] [not json] parse error ["}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    LogCapture log;
    Harness h({.param = c.param});
    for (const std::string& line : c.lines) EXPECT_TRUE(log.has(line)) << line << "\n" << log.text();
  }
}

}  // namespace
