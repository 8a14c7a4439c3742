// The spoken echo scene through QorvakMicFx as scripts/micfx_echo.py sets it
// up (the script the README's main job runs): the scene's microphones and
// far end written beside the test, the APO's log switched on, the script
// run with the arguments a test adds. The APO's output is apo.wav.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audiohost_run.h"
#include "echo_scene.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "run_program.h"
#include "scenes.h"
#include "test_env.h"
#include "test_root.h"

namespace micfx_test {

class EchoSceneRun : public ::testing::Test {
 public:
  static constexpr int kRate = 48000;
  static constexpr double kSeconds = 16.0;

 protected:

  void SetUp() override { env_.set("QORVAK_RUNTIME_DIR", root_.path() + "/run"); }
  std::string path(const std::string& name) const { return root_.path() + "/" + name; }

  // Runs the script on the scene; the APO's log text, empty when the
  // script failed (the failure is reported).
  std::string run_script(const qktest::EchoScene& s, const std::vector<std::string>& extra = {}) {
    EXPECT_TRUE(qktest::write_wav_channels(path("mic.wav"), {s.mics[0], s.mics[1]}, kRate));
    EXPECT_TRUE(qktest::write_wav_channels(path("far.wav"), {s.far, s.far}, kRate));
    std::filesystem::create_directories(platform::native_path("C:\\QorvakTest"));
    namespace reg = platform::reg;
    reg::Key k = reg::kNullKey;
    EXPECT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kAllAccess, &k),
              reg::kSuccess);
    const uint32_t one = 1;
    reg::set_value(k, "EnableLog", reg::kDword, &one, sizeof one);
    reg::close_key(k);
    std::vector<std::string> args = {"python3", std::string(QK_SOURCE_DIR) + "/scripts/micfx_echo.py",
                                     "--bin", qktest::bin_dir(), "--modules", QK_MICFX_MODULE_DIR,
                                     "--mic", path("mic.wav"), "--far", path("far.wav"), "--out",
                                     path("apo.wav")};
    args.insert(args.end(), extra.begin(), extra.end());
    const int code = qktest::run_program("/usr/bin/env", args, path("script.out"), path("script.err"));
    EXPECT_EQ(code, 0) << qktest::read_file(path("script.err"));
    if (code != 0) return {};
    return qktest::read_file(platform::native_path("C:/QorvakTest/QorvakMicFx.log"));
  }

  qktest::ScopedRoot root_;
  qktest::ScopedEnv env_;
};

}  // namespace micfx_test
