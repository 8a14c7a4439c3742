// The litenr module object: refused formats, the mask and its exponent,
// the cut above 8 kHz, the "mask" output, parameter texts and updates, the
// reset, the suppressor's exports and log lines, the dump.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "litenr_harness.h"
#include "log_capture.h"
#include "platform/paths.h"
#include "qorvak_fft.h"
#include "test_root.h"
#include "captured_stdout.h"

namespace qk::litenrtest {
namespace {

namespace fs = std::filesystem;

struct Format {
  int rate, mics;
};
// The accepted rates, each at 10 ms with one and two microphones. 16000 Hz is the narrow case,
// where the mask reaches every bin; the two higher rates leave the last bin to be zeroed. 8000 Hz
// belongs to the refused formats below.
const Format kFormats[] = {{16000, 1}, {16000, 2}, {32000, 1}, {32000, 2}, {48000, 1}, {48000, 2}};

// std::to_string writes six decimals, so 0.5 becomes 0.500000, a valid JSON number. The exponents
// used here survive that exactly, which lets the tests compare mask_value() with equality.
std::string mask_param(double value) {
  return R"({"qorvak_litenr":{"model_lists":[{"model_mask":)" + std::to_string(value) + "}]}}";
}

// A host STFT of the test's own, fed the same input: the spectrum the
// module transforms.
class ReferenceStft {
 public:
  // Room for frame + 1 complex bins as interleaved real and imaginary parts: 322 floats for a
  // frame of 160.
  explicit ReferenceStft(int frame) : frame_(frame), spec_(size_t(2 * (frame + 1))) {
    s_ = qorvak_stft_create();
    // A transform of two frames with a hop of one, the same geometry as the module's, or the bins
    // would not line up.
    qorvak_stft_init(s_, 2 * frame, 1, frame);
  }
  ~ReferenceStft() { qorvak_stft_release(s_); }
  // The returned reference is overwritten by the next push, so callers copy it. The state
  // remembers earlier input: push every frame once and in the order the module gets them.
  const std::vector<float>& push(const float* x) {
    int n = 0;
    // The input is planar, so reading only the first frame_ samples takes channel 0, whatever the
    // channel count.
    qorvak_time_to_frequency(s_, x, frame_, spec_.data(), &n);
    return spec_;
  }

 private:
  int frame_;
  StftState* s_ = nullptr;
  std::vector<float> spec_;
};

// Channel 0's spectrum after the module is the input spectrum times
// (mask + 1e-7)^exponent over the bins the mask covers; the "mask" output
// holds the mask before the exponent; every channel carries the same.
TEST(LiteNrModule, TheMaskRaisedToModelMaskIsApplied) {
  // For a mask value of 0.25 these give gains of about 0.25, 0.0625, 1 and 0.5.
  const double exponents[] = {1.0, 2.0, 0.0, 0.5};
  for (const Format& fm : kFormats) {
    for (double ex : exponents) {
      SCOPED_TRACE(std::to_string(fm.rate) + " Hz, " + std::to_string(fm.mics) + " ch, exponent " + std::to_string(ex));
      qktest::ScopedRoot root;
      Scenario s{fm.mics, fm.rate, fm.rate / 100, mask_param(ex)};
      Harness h(s);
      ASSERT_TRUE(h.module().format_ok());
      ASSERT_EQ(h.module().mask_value(), float(ex));
      ReferenceStft ref(s.frame);
      for (int f = 0; f < 4; ++f) {
        const std::vector<float> x = signal_frame(s.mics, s.frame, s.rate, f);
        // Pushed once per frame, before the checks, so that both STFT histories hold the same
        // samples.
        const std::vector<float> X = ref.push(x.data());
        h.frame(x.data());
        const bool narrow = s.rate == 16000;
        // The suppressor leaves its result in two places: mask_out serves 16000 Hz, post_gain_out
        // the higher rates. Both stay valid until the next frame changes the state.
        const float* mask = narrow ? h.module().ns_state().mask_out : h.module().ns_state().post_gain_out;
        const float* Y = h.module().spectrum(0);
        // 161 bins at 16 kHz, 320 at 32 kHz and 480 at 48 kHz; in the last two cases bin
        // frame_size is outside the mask.
        const int masked = narrow ? s.frame + 1 : s.frame;
        for (int k = 0; k < masked; ++k) {
          // The small offset keeps the base above zero: a mask of 0 with exponent 0.5 still gives
          // a gain of about 0.0003.
          const float g = std::pow(mask[k] + 1e-7f, float(ex));
          // The tolerance grows with the bin: 1e-5 near zero, 1e-3 where the input part is 99.
          ASSERT_NEAR(Y[2 * k], X[2 * k] * g, 1e-5f * (1 + std::fabs(X[2 * k]))) << k;
          ASSERT_NEAR(Y[2 * k + 1], X[2 * k + 1] * g, 1e-5f * (1 + std::fabs(X[2 * k + 1]))) << k;
        }
        if (!narrow) {
          // Mode 1 of apply_mask clears this bin outright, hence the exact comparison.
          EXPECT_EQ(Y[2 * s.frame], 0.0f);
          EXPECT_EQ(Y[2 * s.frame + 1], 0.0f);
        }
        const std::vector<float> m = h.stored("mask"), out = h.stored("out");
        // The output has frame_size values per channel, one less than the number of bins, so at 16
        // kHz the mask's last bin is not part of it.
        ASSERT_EQ(m.size(), size_t(s.mics * s.frame));
        for (int c = 0; c < s.mics; ++c) {
          // Exact equality holds because the output is the mask before the exponent; a value taken
          // after it would differ for exponents other than 1.
          EXPECT_EQ(std::vector<float>(m.begin() + c * s.frame, m.begin() + (c + 1) * s.frame),
                    std::vector<float>(mask, mask + s.frame));
          // Channel 0's result is expected in every channel, so each slice is compared with the
          // first.
          EXPECT_EQ(std::vector<float>(out.begin() + c * s.frame, out.begin() + (c + 1) * s.frame),
                    std::vector<float>(out.begin(), out.begin() + s.frame));
        }
      }
    }
  }
}

// "model_mask" 0: every gain is 1 and the output is the input one frame
// late, scaled by the windows' ripple.
TEST(LiteNrModule, ModelMaskZeroIsTheTransformsAlone) {
  for (const Format& fm : kFormats) {
    SCOPED_TRACE(std::to_string(fm.rate) + " Hz, " + std::to_string(fm.mics) + " ch");
    qktest::ScopedRoot root;
    // Anything to the power 0 is 1, which takes the suppressor's decisions out of the result and
    // leaves only analysis, synthesis and windows to be measured.
    Scenario s{fm.mics, fm.rate, fm.rate / 100, mask_param(0)};
    Harness h(s);
    const std::vector<float> ripple = window_ripple(s.frame);
    std::vector<float> prev;
    for (int f = 0; f < 6; ++f) {
      const std::vector<float> x = signal_frame(s.mics, s.frame, s.rate, f);
      h.frame(x.data());
      const std::vector<float> out = h.stored("out");
      // The first output is the frame before the first input, which is the silence the histories
      // start with.
      if (f == 0) {
        for (int i = 0; i < s.frame; ++i) ASSERT_NEAR(out[size_t(i)], 0.0f, 1e-4f);
      } else {
        // Bin frame_size is dropped at 32 and 48 kHz: a tiny Nyquist part.
        for (int i = 0; i < s.frame; ++i)
          ASSERT_NEAR(out[size_t(i)], prev[size_t(i)] * ripple[size_t(i)], 5e-4f) << "frame " << f << " sample " << i;
      }
      // Kept for the next round, since each output frame is compared with the input one frame
      // earlier. Only the first s.frame samples, channel 0, are used.
      prev = x;
    }
  }
}

TEST(LiteNrModule, LowFrequencyModeCutsFrom8kHz) {
  for (int rate : {16000, 32000, 48000}) {
    SCOPED_TRACE(rate);
    qktest::ScopedRoot root;
    Scenario s{2, rate, rate / 100, R"({"qorvak_litenr":{"enable_low_frequency":true}})"};
    Harness h(s);
    EXPECT_TRUE(h.module().low_freq_mode());
    ReferenceStft ref(s.frame);
    for (int f = 0; f < 3; ++f) {
      const std::vector<float> x = signal_frame(2, s.frame, rate, f);
      const std::vector<float> X = ref.push(x.data());
      h.frame(x.data());
      const float* Y = h.module().spectrum(0);
      // Bins are 50 Hz apart at every rate, so 161 is 8050 Hz. At 16 kHz the last bin is 160 and
      // this loop has no rounds; there the count below is the whole check.
      for (int k = 161; k <= s.frame; ++k) {
        ASSERT_EQ(Y[2 * k], 0.0f) << k;
        ASSERT_EQ(Y[2 * k + 1], 0.0f) << k;
      }
      int kept = 0;
      // Guards against a cut that removes too much: of the 160 bins from 50 to 8000 Hz more than
      // 150 must survive. The zero-frequency bin is left out, and the margin allows for a few
      // parts that are exactly zero.
      for (int k = 1; k < 161 && k <= s.frame; ++k) kept += Y[2 * k] != 0.0f && X[2 * k] != 0.0f;
      EXPECT_GT(kept, 150);
    }
  }
}

struct RefusedCase {
  const char* name;
  int rate, frame;
};

// Formats the suppressor cannot serve: the ERROR line, the input as "out"
// and ones as "mask"; updates and resets change nothing of that.
TEST(LiteNrModule, RefusedFormatsPassTheInputThrough) {
  // Rate and frame size are refused as a pair. 320 samples would be right at 32 kHz but are 20 ms
  // at 16 kHz, and 8 kHz is refused although its 80 samples are 10 ms.
  const RefusedCase cases[] = {{"8 kHz", 8000, 80}, {"20 ms at 48 kHz", 48000, 960}, {"20 ms at 16 kHz", 16000, 320},
                               {"5 ms at 16 kHz", 16000, 80}};
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    qktest::ScopedRoot root;
    // Must exist before the harness, because the refusal is logged while the module is being
    // constructed.
    LogCapture log;
    Scenario s{2, c.rate, c.frame, mask_param(2)};
    // The suppressor prints to standard output, not to the log, so its line needs a capture of its
    // own around the construction.
    qktest::CaptureStdout();
    Harness h(s);
    const std::string printed = qktest::GetCapturedStdout();
    if (c.rate == 8000) {
      EXPECT_NE(printed.find("QORVAK_NS_FRONT: unsupport 8k samplerate\n"), std::string::npos) << printed;
    }
    EXPECT_FALSE(h.module().format_ok());
    EXPECT_TRUE(log.has("[qorvak_litenr] samplerate = " + std::to_string(c.rate) + ", frame = " +
                        std::to_string(c.frame) + " ,only support 16000, 32000, 48000 with 10 ms frames"))
        << log.text();
    qktest::CaptureStdout();  // the suppressor's lines at the resets
    for (int f = 0; f < 3; ++f) {
      const std::vector<float> x = signal_frame(2, c.frame, c.rate, f);
      h.frame(x.data());
      const std::vector<float> out = h.stored("out"), mask = h.stored("mask");
      // Run after the first frame, so frame 0 shows the state after creation and frames 1 and 2
      // the state after an update and a reset.
      h.module().parse_json(R"({"qorvak_litenr":{"enable_low_frequency":true}})");
      h.module().reset();
      // Compared with this frame's own input: the pass-through skips the STFT and so has no delay
      // of one frame.
      if (out != x || mask != std::vector<float>(x.size(), 1.0f)) {
        // FAIL returns from the test, so the capture is ended first; otherwise the message and
        // later tests would print into it.
        qktest::GetCapturedStdout();
        FAIL() << "frame " << f << " is not passed through";
      }
    }
    qktest::GetCapturedStdout();
  }
}

TEST(LiteNrModule, ParameterTextsAndUpdates) {
  qktest::ScopedRoot root;
  LogCapture log;
  Scenario s{1, 48000, 480, "{}"};
  Harness h(s);
  // An empty parameter object leaves the defaults, exponent 1 and no cut, and the summary line
  // reports them.
  EXPECT_TRUE(log.has("QKSCNS::parse_json , mask_value, low_freq_mode : 1.000000 0 ")) << log.text();
  EXPECT_TRUE(log.has("[qorvak_litenr] param {}"));
  EXPECT_TRUE(log.has("[qorvak_litenr] Model type: CPU Small"));
  struct Step {
    const char* text;
    float mask;
    bool low;
    const char* line;
  };
  // The steps share one module, so each row's expected values include what earlier rows left
  // behind. The first sets 2 and true; an empty list, a non-array and a text without the module's
  // member then keep the 2. A boolean true counts as 1, while a string or null is refused and
  // keeps the last value. Reordering rows changes the expectations.
  const Step steps[] = {
      {R"({"qorvak_litenr":{"model_lists":[{"model_mask":2}],"enable_low_frequency":true}})", 2.0f, true,
       "QKSCNS::parse_json , mask_value, low_freq_mode : 2.000000 1 "},
      {R"({"qorvak_litenr":{"model_lists":[]}})", 2.0f, true, nullptr},
      {R"({"qorvak_litenr":{"model_lists":{"model_mask":3}}})", 2.0f, true, "[cpu ns]model_lists\u2018s value is not array"},
      {R"({"qorvak_litenr":{"enable_low_frequency":false}})", 2.0f, false, "[cpu ns]not contain key model_lists"},
      {R"({"model_lists":[{"model_mask":5}],"enable_low_frequency":true})", 2.0f, false,
       "QKSCNS::parse_json , mask_value, low_freq_mode : 2.000000 0 "},
      {R"({"qorvak_litenr":{"model_lists":[{"model_mask":true}]}})", 1.0f, false, nullptr},
      {R"({"qorvak_litenr":{"model_lists":[{"model_mask":"3"}],"enable_low_frequency":1}})", 1.0f, false,
       "enable_low_frequency has a wrong type"},
      {R"({"qorvak_litenr":{"model_lists":[{"model_mask":null}]}})", 1.0f, false, "model_mask has a wrong type"},
      {R"({"qorvak_litenr":{"model_lists":[{"model_mask":0.5})", 1.0f, false, "[qorvak_litenr] param is not json format: "},
      {R"([1,2])", 1.0f, false, nullptr},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.text);
    // Without this a line logged by an earlier step could satisfy the check.
    log.clear();
    h.module().parse_json(st.text);
    EXPECT_EQ(h.module().mask_value(), st.mask);
    EXPECT_EQ(h.module().low_freq_mode(), st.low);
    if (st.line) {
      EXPECT_TRUE(log.has(st.line)) << log.text();
    }
    // The summary is expected after every text, including the truncated one and the bare array.
    EXPECT_TRUE(log.has("QKSCNS::parse_json , mask_value, low_freq_mode : ")) << log.text();
  }
}

// An update acts from the next frame: the frame after it is cut at 8 kHz.
TEST(LiteNrModule, UpdatesApplyFromTheNextFrame) {
  qktest::ScopedRoot root;
  Harness h(Scenario{1, 48000, 480, "{}"});
  std::vector<float> x = signal_frame(1, 480, 48000, 0);
  h.frame(x.data());
  // Points into the module's own spectrum, so the same pointer shows the new values after each
  // frame.
  const float* Y = h.module().spectrum(0);
  // 11000 Hz / 50 Hz per bin = bin 220; its real part is at index 440.
  EXPECT_NE(Y[2 * 220], 0.0f);  // 11 kHz tone
  h.module().parse_json(R"({"qorvak_litenr":{"enable_low_frequency":true}})");
  // The update alone must not touch a spectrum that is already computed.
  EXPECT_NE(Y[2 * 220], 0.0f);
  x = signal_frame(1, 480, 48000, 1);
  h.frame(x.data());
  EXPECT_EQ(Y[2 * 220], 0.0f);
}

// The reset restarts the suppressor and leaves the STFT histories: after
// it, the frame gives what a fresh suppressor gives on the same spectrum.
TEST(LiteNrModule, ResetRestartsTheSuppressorAndKeepsTheHistories) {
  qktest::ScopedRoot root;
  // The STFT looks back one frame. Giving b only frame 9 makes both histories equal, while a's
  // suppressor has adapted over ten frames and b's over one. After the resets only a suppressor
  // that really restarted can make them agree.
  Harness a(Scenario{2, 16000, 160, "{}"}), b(Scenario{2, 16000, 160, "{}"});
  for (int f = 0; f < 10; ++f) {
    const std::vector<float> x = signal_frame(2, 160, 16000, f);
    a.frame(x.data());
    if (f == 9) b.frame(x.data());  // b's STFT holds only the last frame
  }
  a.module().reset();
  b.module().reset();
  const std::vector<float> x = signal_frame(2, 160, 16000, 10);
  a.frame(x.data());
  b.frame(x.data());
  for (int c = 0; c < 2; ++c) {
    // 322 floats are 161 complex bins. The spectrum and mask are compared rather than "out", whose
    // overlap still carries frame 9, masked by suppressors in different states.
    const std::vector<float> sa(a.module().spectrum(c), a.module().spectrum(c) + 322),
        sb(b.module().spectrum(c), b.module().spectrum(c) + 322);
    EXPECT_EQ(sa, sb) << c;
  }
  EXPECT_EQ(a.stored("mask"), b.stored("mask"));
}

TEST(LiteNrModule, SuppressorExportsLogWithTheFrontTag) {
  qktest::ScopedRoot root;
  auto state = std::make_unique<DnnNsState>();
  qktest::CaptureStdout();
  dnn_ns_reset(state.get(), 48000);
  dnn_ns_set_param(state.get(), 48000, 4, 0.5f);
  // Types 9 and -1 lie on either side of the valid range and log one error each. The same type 9
  // at 8000 Hz is ignored before the check, which is why two errors are expected and not three.
  dnn_ns_set_param(state.get(), 48000, 9, 0.5f);
  dnn_ns_set_param(state.get(), 48000, -1, 0.5f);
  dnn_ns_set_param(state.get(), 8000, 9, 0.5f);
  dnn_ns_reset(state.get(), 8000);
  const std::string out = qktest::GetCapturedStdout();
  EXPECT_NE(out.find("QORVAK_NS_FRONT: dnn type 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("QORVAK_NS_FRONT: NS_NOISE_SENSITIVITY_LB: 0.500000\n"), std::string::npos) << out;
  const std::string line = "QORVAK_NS_FRONT: Error, Dnn_Qorvak_NS_set_dnn_param set unknow param!\n";
  size_t unknown = 0;
  for (size_t p = out.find(line); p != std::string::npos; p = out.find(line, p + 1)) ++unknown;
  EXPECT_EQ(unknown, 2u) << out;
  EXPECT_NE(out.find("QORVAK_NS_FRONT: unsupport 8k samplerate\n"), std::string::npos) << out;
  // 0.5 x 16383 = 8191.5, truncated to 8191. It is read after the reset at 8000 Hz, which only
  // logs and leaves the state alone.
  EXPECT_EQ(state->post.sens_lb, int16_t(0.5f * 16383));
}

TEST(LiteNrModule, InputDumpUnderTheMarker) {
  qktest::ScopedRoot root;
  // The directories are made before the module, which looks for the marker when it is created; the
  // dump goes to the second one.
  ASSERT_TRUE(platform::make_dirs(platform::native_path("D:/tmp/test/dump_ns")));
  ASSERT_TRUE(platform::make_dirs(platform::native_path("C:/QorvakTest")));
  {
    // The inner scope destroys the module, so the dump is closed and complete before its size is
    // read.
    Harness h(Scenario{2, 16000, 160, "{}"});
    for (int f = 0; f < 5; ++f) {
      const std::vector<float> x = signal_frame(2, 160, 16000, f);
      h.frame(x.data());
    }
  }
  int files = 0;
  for (const auto& e : fs::directory_iterator(platform::native_path("C:/QorvakTest"))) {
    const std::string name = e.path().filename().string();
    // Other files, such as a log, may share the directory.
    if (name.rfind("sns_input_", 0) != 0) continue;
    ++files;
    // 5 frames x 160 samples x 4 bytes = 3200 bytes, one channel's worth although the module has
    // two.
    EXPECT_EQ(fs::file_size(e.path()), 5u * 160u * sizeof(float));
  }
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace qk::litenrtest

namespace qk::litenrtest {
namespace {

// An entry without a usable input: an ERROR line and no processing.
TEST(LiteNrModule, EntryWithoutAFloatInputIsRefused) {
  qktest::ScopedRoot root;
  for (int type : {-1, 2}) {  // no dependency; short samples
    SCOPED_TRACE(type);
    LogCapture log;
    ModuleConfig cfg;
    cfg.samplerate = 16000;
    cfg.mic_num = 2;
    cfg.module_frame_ms = 10;
    cfg.module_frame_size = 160;
    cfg.module_name = "qorvak_litenr";
    // For -1 the list stays empty; for 2 the entry exists but has the wrong sample type. The
    // harness would add a float item, so the configuration is built by hand.
    if (type > 0) cfg.dependencies.push_back({"input", "mic", type, 160});
    qktest::CaptureStdout();
    qk::litenr::QKSCNS m(cfg);
    // Called without any loaded input: a refused module has to return from both calls without
    // touching one.
    m.run();
    m.reset();
    qktest::GetCapturedStdout();
    EXPECT_FALSE(m.format_ok());
    EXPECT_TRUE(log.has("[qorvak_litenr] needs one float input with at least one channel")) << log.text();
  }
}

}  // namespace
}  // namespace qk::litenrtest
