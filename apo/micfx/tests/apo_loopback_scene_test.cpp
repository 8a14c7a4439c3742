// The spoken echo scene through QorvakMicFx under the 88-byte block: no
// auxiliary input, so the APO records the default render endpoint's
// loopback on its own thread, woken by each near block, and that is the
// echo canceller's reference. Real-time pacing, the service answering
// "shared" with a traditional algorithm; set up by scripts/micfx_echo.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "audiohost_run.h"
#include "echo_scene.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "run_program.h"
#include "scenes.h"
#include "signal_metrics.h"
#include "test_env.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::reg;

constexpr int kRate = 48000;
constexpr double kSeconds = 16.0;

class MicFxLoopbackScene : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("QORVAK_RUNTIME_DIR", root_.path() + "/run"); }
  std::string path(const std::string& name) const { return root_.path() + "/" + name; }

  qktest::ScopedRoot root_;
  qktest::ScopedEnv env_;
};

TEST_F(MicFxLoopbackScene, TheApoOwnLoopbackFeedsTheCanceller) {
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox are needed for the scene";
  const qktest::EchoScene s = qktest::echo_scene(kSeconds, 23);
  ASSERT_FALSE(s.far.empty());
  ASSERT_TRUE(qktest::write_wav_channels(path("mic.wav"), {s.mics[0], s.mics[1]}, kRate));
  ASSERT_TRUE(qktest::write_wav_channels(path("far.wav"), {s.far, s.far}, kRate));
  fs::create_directories(platform::native_path("C:\\QorvakTest"));
  reg::Key k = reg::kNullKey;
  ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kAllAccess, &k), reg::kSuccess);
  const uint32_t one = 1;
  reg::set_value(k, "EnableLog", reg::kDword, &one, sizeof one);
  reg::close_key(k);

  const int code = qktest::run_program(
      "/usr/bin/env",
      {"python3", std::string(QK_SOURCE_DIR) + "/scripts/micfx_echo.py", "--bin", qktest::bin_dir(), "--modules",
       QK_MICFX_MODULE_DIR, "--mic", path("mic.wav"), "--far", path("far.wav"), "--out", path("apo.wav"),
       "--init", "88", "--realtime"},
      path("script.out"), path("script.err"));
  ASSERT_EQ(code, 0) << qktest::read_file(path("script.err"));

  const std::string log = qktest::read_file(platform::native_path("C:/QorvakTest/QorvakMicFx.log"));
  EXPECT_EQ(log.find("Failed to initialize speech capture client"), std::string::npos);
  const size_t sw = log.find("[default] Switch pipeline: 12\r\n");
  ASSERT_NE(sw, std::string::npos) << "the traditional shared chain";
  EXPECT_NE(log.find("Need to use sync write data", sw), std::string::npos) << "the reference is queued";

  const auto out = qktest::read_wav_channels(path("apo.wav"));
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].size(), s.far.size());
  // The far end alone, after the canceller's first two seconds.
  const size_t a = 2 * kRate, b = s.far.size() / 3;
  double erle = 1e9;
  for (int m = 0; m < 2; ++m)
    erle = std::min(erle, 10.0 * std::log10(qktest::energy(s.mics[m], a, b) /
                                            std::max(qktest::energy(out[m], a, b), 1e-12)));
  RecordProperty("erle_db", std::to_string(erle));
  EXPECT_GT(erle, 15.0);
  // The near talker stays: the output of the double talk keeps about the
  // talker's level at the first microphone.
  const size_t d = b + kRate, e = s.far.size();
  const double kept = 10.0 * std::log10(qktest::energy(out[0], d, e) / qktest::energy(s.talker[0], d, e));
  RecordProperty("talker_kept_db", std::to_string(kept));
  EXPECT_GT(kept, -6.0);
}

}  // namespace
