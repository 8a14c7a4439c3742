// Deep echo-cancellation core on generated ZM2 graphs: a copy network hands
// the first 160 features back as gains, so every output bin can be checked
// against features computed here from the same input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "SmAecProcessCore.h"
#include "log_capture.h"
#include "platform/paths.h"
#include "qorvak_fft.h"
#include "test_root.h"
#include "zm2_writer.h"
#include "znn/graph.h"
#include "captured_stdout.h"

namespace {

using qk::common::kAecBins;
using qk::common::kAecRowFloats;
using qk::common::kAecRows;
using qk::common::SmAecProcessCore;

// Drives the echo-cancellation core with small generated networks and recomputes what it should
// produce. A model is written into the configuration folder under a scoped root, load finds and
// opens it, and process turns a microphone spectrum and far-end samples into features, gains and
// an output spectrum. Since the network merely copies features to gains, one run checks the
// feature layout, the gain order and the output delay together. The remaining tests cover file
// choice, channel limits, load failures and the raw file reader.
constexpr uint16_t kOpCopy = 105;
constexpr const char* kConfigFolder = "C:\\Windows\\System32\\QorvakConfig\\";

// Input port of `in` floats, output port of `out` floats, the output a copy
// of the first `out` inputs.
std::vector<uint8_t> copy_model(const std::string& tag, uint16_t in = 1600, uint16_t out = 160) {
  zm2test::Zm2Writer w(tag);
  const int x = w.data("features", QOR_FP32, kZnnMemWork, 0, {in, 1, 1, 1}, in);
  const int g = w.data("gains", QOR_FP32, kZnnMemState, 0, {out, 1, 1, 1}, out);
  w.input("features", in, QOR_FP32, {x, 0, 0, in});
  w.output("gains", out, QOR_FP32, {g, 0, 0, out});
  // Both ranges span `out` elements, so features past that point are accepted by the port but
  // don't affect the gains.
  w.layer({"copy", kOpCopy, 0, 0, {{x, 0, 0, out}, {g, 0, 0, out}}, -1, 0, {out, 1}});
  return w.build();
}

std::string config_path(const std::string& name) {
  return platform::native_path(std::string(kConfigFolder) + name);
}

void write_model(const std::string& name, const std::vector<uint8_t>& bytes) {
  qktest::write_file(config_path(name), std::string(bytes.begin(), bytes.end()));
}

std::string captured_stdout(const std::function<void()>& fn) {
  qktest::CaptureStdout();
  fn();
  // Text still in the stdio buffer would be missing from the capture without this flush.
  std::fflush(stdout);
  return qktest::GetCapturedStdout();
}

// The network runtime prints the model's tag to standard output while loading; out receives that
// text so a test can tell which model was opened.
bool load(SmAecProcessCore& core, int channels, int frame_len, std::string* out = nullptr) {
  bool ok = false;
  const std::string text = captured_stdout([&] { ok = core.load_model(channels, frame_len); });
  if (out) *out = text;
  return ok;
}

// The casts round to float at set points, so the result can be held to a tight tolerance. The two
// small offsets keep silence finite: for 0, 0 the root is 0.001, the sum 0.001001 and the
// logarithm about -6.9068.
float log_magnitude(float re, float im) {
  return std::log(float(double(std::sqrt(float(double(re * re + im * im) + 1e-6))) + 1e-6));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Members are built before the test body runs, so models are written under this test's own root
// and the log starts before the first load.
class SmAecCoreTest : public testing::Test {
 protected:
  qktest::ScopedRoot root_;
  LogCapture log_;
};

TEST_F(SmAecCoreTest, LoadsTheFirstMatchInSortedOrder) {
  // The names differ in case on purpose. A plain byte order would put the upper-case v2 first, so
  // choosing v1 shows that case is ignored in sorting as well as in matching. The v0 file would
  // sort before both but has the wrong extension.
  write_model("QOR_SM_DEEPAEC_v2.raw", copy_model("second model"));
  write_model("qor_sm_deepaec_v1.raw", copy_model("first model"));
  write_model("QOR_SM_DEEPAEC_v0.bin", copy_model("not a match"));
  SmAecProcessCore core;
  std::string znn_lines;
  ASSERT_TRUE(load(core, 1, 160, &znn_lines)) << log_.text();
  // The core reports its chosen model at error level, so this line is expected even when the load
  // succeeds.
  EXPECT_TRUE(contains(log_.text(), "[ERROR] [SmAecProcessCore.cpp]")) << log_.text();
  EXPECT_TRUE(contains(log_.text(), "deep aec mode: " + config_path("qor_sm_deepaec_v1.raw")))
      << log_.text();
  EXPECT_TRUE(contains(znn_lines, "tag = first model")) << znn_lines;
  EXPECT_FALSE(contains(znn_lines, "tag = second model"));
  EXPECT_EQ(core.channels(), 1);
  EXPECT_EQ(core.frame_len(), 160);
}

struct FrameCase {
  const char* what;
  int rate, frame_len;
  bool silent_far;
};

TEST_F(SmAecCoreTest, FeaturesAndOutputFollowTheFrames) {
  const FrameCase cases[] = {
      {"16 kHz", 16000, 160, false},
      {"48 kHz: far bins divided by 3", 48000, 480, false},
      {"silent far end", 16000, 160, true},
  };
  write_model("QOR_SM_DEEPAEC.raw", copy_model("copy"));
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.what);
    SmAecProcessCore core;
    ASSERT_TRUE(load(core, 1, c.frame_len)) << log_.text();
    // The far end as the core must see it: the same transform, scaled.
    StftState* ref_stft = qorvak_stft_create();
    // The transform is two frames long: 320 points at 16 kHz and 960 at 48 kHz. Both give bins 50
    // Hz apart, so far bin j + 1 lines up with the same microphone bin at either rate.
    qorvak_stft_init(ref_stft, 2 * c.frame_len, 1, c.frame_len);
    // The longer transform sums three times as many samples, hence a divisor of 3 at 48 kHz and 1
    // at 16 kHz.
    const float scale = float(c.rate / 16000);

    std::mt19937 rng(17);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<std::vector<float>> mics;
    float want_rows[kAecRows][kAecRowFloats] = {};
    // A row holds five frames of history, so seven frames fill it and then push old pairs out.
    for (int frame = 0; frame < 7; ++frame) {
      SCOPED_TRACE(frame);
      // The microphone input is already a spectrum of real and imaginary pairs, while the far end
      // is time samples.
      std::vector<float> mic(2 * kAecBins), far(size_t(c.frame_len));
      for (auto& v : mic) v = 3.0f * d(rng);
      for (auto& v : far) v = c.silent_far ? 0.0f : 2000.0f * d(rng);
      mics.push_back(mic);
      std::vector<float> far_spec(2 * size_t(c.frame_len + 1));
      int count = 0;
      qorvak_time_to_frequency(ref_stft, far.data(), c.frame_len, far_spec.data(), &count);
      for (int j = 0; j < kAecRows; ++j) {
        // Drops the oldest pair and moves the other four down, leaving floats 8 and 9 for the new
        // microphone and far values. The ranges overlap, so memcpy would not do. Row j describes
        // bin j + 1, since bin 0 has no features.
        std::memmove(want_rows[j], want_rows[j] + 2, 8 * sizeof(float));
        want_rows[j][8] = log_magnitude(mic[2 * size_t(j + 1)], mic[2 * size_t(j + 1) + 1]);
        want_rows[j][9] = log_magnitude(far_spec[2 * size_t(j + 1)] / scale, far_spec[2 * size_t(j + 1) + 1] / scale);
      }

      std::vector<float> out(2 * kAecBins, 99.0f);
      // The starting values differ from the expected -2 and 2, so the checks show that process
      // wrote both.
      int delay = 0, mode = 1;
      captured_stdout([&] { core.process(out.data(), mic.data(), far.data(), c.rate, 1, &delay, &mode); });
      EXPECT_EQ(delay, -2);
      EXPECT_EQ(mode, 2);

      const auto& rows = core.context(0).features;
      for (int j = 0; j < kAecRows; ++j) {
        for (int i = 0; i < kAecRowFloats; ++i) {
          // Pairs older than the frames seen so far are still zero.
          if (i < 8 - 2 * frame) {
            ASSERT_EQ(rows[j][i], 0.0f) << j << "," << i;
          }
          ASSERT_NEAR(rows[j][i], want_rows[j][i], 2e-5) << j << "," << i;
        }
      }
      if (c.silent_far) {
        EXPECT_NEAR(rows[37][9], -6.9068, 1e-4);
      }

      // Gains (the first 160 features) times the spectrum of two frames back;
      // silent until that frame exists.
      const float* flat = &want_rows[0][0];
      EXPECT_EQ(out[0], 0.0f);
      EXPECT_EQ(out[1], 0.0f);
      // Gain k - 1 belongs to bin k. These gains are log magnitudes that may be negative or above
      // 1, so the core must multiply by them without clamping.
      for (int k = 1; k < kAecBins; ++k) {
        const float re = frame < 2 ? 0.0f : mics[size_t(frame - 2)][2 * size_t(k)];
        const float im = frame < 2 ? 0.0f : mics[size_t(frame - 2)][2 * size_t(k) + 1];
        ASSERT_NEAR(out[2 * size_t(k)], flat[k - 1] * re, 1e-4) << k;
        ASSERT_NEAR(out[2 * size_t(k) + 1], flat[k - 1] * im, 1e-4) << k;
      }
    }
    qorvak_stft_release(ref_stft);
  }
}

TEST_F(SmAecCoreTest, ProcessesNoMoreChannelsThanLoaded) {
  write_model("QOR_SM_DEEPAEC.raw", copy_model("copy"));
  SmAecProcessCore core;
  ASSERT_TRUE(load(core, 2, 160));
  std::vector<float> mic(3 * 2 * kAecBins), far(3 * 160, 100.0f);
  // The integer division adds the channel number, 0, 1 or 2, so that no two channels carry the
  // same spectrum.
  for (size_t i = 0; i < mic.size(); ++i) mic[i] = float(i % 7) + float(i / (2 * kAecBins));
  std::vector<float> out(3 * 2 * kAecBins, 99.0f);
  int delay = 0, mode = 0;
  auto run = [&](int ch) { captured_stdout([&] { core.process(out.data(), mic.data(), far.data(), 16000, ch, &delay, &mode); }); };

  run(1);  // channel 1 untouched
  // Offset 5 is the imaginary part of bin 2. The fill value 99 still standing there means channel
  // 1 was not written.
  EXPECT_EQ(out[2 * kAecBins + 5], 99.0f);
  EXPECT_EQ(core.context(1).features[3][9], 0.0f);
  run(3);  // channels 0 and 1 only
  EXPECT_EQ(out[2 * kAecBins + 5], 0.0f);  // the spectrum two frames back is silent
  EXPECT_EQ(out[4 * kAecBins + 5], 99.0f);
  // Each channel reads its own microphone spectrum.
  const float* m1 = &mic[2 * kAecBins];
  // Row 3 stands for bin 4, whose real and imaginary parts are floats 8 and 9 of the channel's
  // spectrum.
  EXPECT_FLOAT_EQ(core.context(1).features[3][8], log_magnitude(m1[8], m1[9]));
  EXPECT_EQ(delay, -2);
  EXPECT_EQ(mode, 2);
}

struct LoadFailure {
  const char* what;
  std::function<void(const std::string& path)> setup;  // path: the model file's place
  int frame_len;
  std::vector<std::string> lines;  // "{path}" stands for the model file's path
};

// Replaces the first placeholder only; 6 is the length of "{path}".
std::string with_path(std::string line, const std::string& path) {
  const size_t at = line.find("{path}");
  return at == std::string::npos ? line : line.replace(at, 6, path);
}

TEST_F(SmAecCoreTest, UnusableModelsMakeTheLoadFail) {
  auto damaged = copy_model("damaged");
  // Half an image gets past the runtime's first refusal, unlike the four-byte file, and is turned
  // down by the later fit check with a different message.
  damaged.resize(damaged.size() / 2);
  const std::string name = "QOR_SM_DEEPAEC_a.raw";
  // The cases follow the order of loading: nothing found, found but not readable, refused by the
  // runtime, wrong port sizes, and finally a good model with an unsupported frame length.
  const LoadFailure cases[] = {
      {"no model", [](const std::string&) {}, 160,
       {"[ERROR] [SmAecProcessCore.cpp]", "can't find deep aec mode"}},
      {"dangling link",
       [](const std::string& path) {
         // symlink doesn't create parent folders, so they have to exist first. The link's name is
         // found in the folder, yet opening it fails because its target is absent.
         platform::make_dirs(std::string(platform::folder_of(path)));
         ASSERT_EQ(::symlink("/nonexistent/model.raw", path.c_str()), 0);
       },
       160, {"deep aec mode: {path}", "cannot open model file : {path}!", "load aec model: NULL"}},
      {"a folder", [](const std::string& path) { platform::make_dirs(path); }, 160,
       {"cannot open model file : {path}!", "load aec model: NULL"}},
      {"not a ZM2 image", [&](const std::string&) { write_model(name, {'n', 'o', 'p', 'e'}); }, 160,
       {"deep aec model refused by the network runtime: {path}"}},
      {"damaged ZM2 image", [&](const std::string&) { write_model(name, damaged); }, 160,
       {"deep aec model does not fit the canceller: {path}"}},
      {"input port of 800 features",
       [&](const std::string&) { write_model(name, copy_model("small", 800, 160)); }, 160,
       {"deep aec model does not fit the canceller: {path}"}},
      {"output port of 100 gains",
       [&](const std::string&) { write_model(name, copy_model("few", 1600, 100)); }, 160,
       {"deep aec model does not fit the canceller: {path}"}},
      {"8 kHz frames", [&](const std::string&) { write_model(name, copy_model("good")); }, 80,
       {"deep aec: unsupported channels 1 or frame length 80"}},
  };
  for (const LoadFailure& c : cases) {
    SCOPED_TRACE(c.what);
    qktest::ScopedRoot root;  // a fresh configuration folder per case
    log_.clear();
    // Worked out after the new root exists, so that the path lies in this case's own folder.
    const std::string path = config_path(name);
    c.setup(path);
    SmAecProcessCore core;
    EXPECT_FALSE(load(core, 1, c.frame_len));
    // A refused load must leave the core with no channels.
    EXPECT_EQ(core.channels(), 0);
    for (const auto& line : c.lines) {
      EXPECT_TRUE(contains(log_.text(), with_path(line, path))) << line << "\n" << log_.text();
    }
  }
}

TEST_F(SmAecCoreTest, ModelImageIsTheWholeFileAligned) {
  std::vector<uint8_t> bytes(1000);
  // Multiples of 7 cut to a byte pass through all 256 values, zero included, so a reader that
  // stops at a zero byte or alters line ends would fail the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
  qktest::write_file(platform::native_path("C:\\Models\\m.raw"), std::string(bytes.begin(), bytes.end()));
  const auto image = qk::common::read_model_file("C:\\Models\\m.raw");
  ASSERT_TRUE(image);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(image.data.get()) % 32, 0u);
  ASSERT_EQ(image.size, bytes.size());
  EXPECT_EQ(std::memcmp(image.data.get(), bytes.data(), bytes.size()), 0);

  const auto missing = qk::common::read_model_file("C:\\Models\\none.raw");
  EXPECT_FALSE(missing);
  // The message quotes the path as the caller gave it, not its native form.
  EXPECT_TRUE(contains(log_.text(), "cannot open model file : C:\\Models\\none.raw!")) << log_.text();
}

}  // namespace
