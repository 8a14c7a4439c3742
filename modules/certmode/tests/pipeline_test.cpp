// The certification pipeline (echo canceller, classic noise suppression,
// test mode) through qorvak_audiohost on a generated echo scene: every
// output channel is the same, and under the dump marker the module writes
// its five dumps, the noise suppressor's output as it was loaded.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audiohost_run.h"
#include "echo_scene.h"
#include "platform/paths.h"
#include "scenes.h"
#include "test_root.h"
#include "text_file.h"

namespace {

namespace fs = std::filesystem;
constexpr int kFrame = 480;

std::vector<float> read_floats(const std::string& path) {
  const std::string text = qktest::read_file(path);
  std::vector<float> v(text.size() / sizeof(float));
  std::memcpy(v.data(), text.data(), v.size() * sizeof(float));
  return v;
}

class CertModePipeline : public testing::Test {
 protected:
  int run_host(const std::string& doc, const std::string& out, std::string* printed) {
    const std::string dir = root_.path(), out_path = dir + "/stdout.txt";
    const int code = qktest::spawn_audiohost(
        {"--pipeline", doc, "--mic", dir + "/mic.wav", "--ref", dir + "/ref.wav", "--out", out}, out_path, "/dev/null");
    *printed = qktest::read_file(out_path);
    return code;
  }
  qktest::ScopedRoot root_;
};

TEST_F(CertModePipeline, EchoSceneGivesEqualChannelsAndTheFiveDumps) {
  if (!fs::exists(qktest::bin_dir() + "/qorvak_classicnr.so"))
    GTEST_SKIP() << "qorvak_classicnr is not built in this tree";
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox are needed for the scene";
  const qktest::EchoScene scene = qktest::echo_scene(4.0, 41);
  ASSERT_FALSE(scene.far.empty());
  const std::string dir = root_.path();
  ASSERT_TRUE(qktest::write_wav_channels(dir + "/mic.wav", {scene.mics[0], scene.mics[1]}, 48000));
  ASSERT_TRUE(qktest::write_wav_channels(dir + "/ref.wav", {scene.far, scene.far}, 48000));
  const size_t frames = scene.far.size() / kFrame;

  const std::string doc = std::string(QK_PIPELINE_DIR "/certmode_48k.json");
  const std::string dumps = platform::native_path("D:/tmp/test/");
  platform::make_dirs(dumps + "dump_test_mode");
  std::string printed;
  ASSERT_EQ(run_host(doc, dir + "/out.wav", &printed), 0) << printed;
  fs::remove_all(dumps + "dump_test_mode");

  const auto out = qktest::read_wav_channels(dir + "/out.wav");
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].size(), scene.far.size());
  EXPECT_EQ(out[0], out[1]);
  double energy = 0;
  for (float v : out[0]) energy += double(v) * v;
  EXPECT_GT(energy, 0.0);

  // One file per dump name, each with one block per frame.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dumps)) {
    const std::string name = e.path().filename().string();
    files[name.substr(0, name.rfind('_'))] = e.path().string();
  }
  const std::map<std::string, size_t> sizes = {{"pf_1in_ref", 2}, {"pf_2aec_line", 2}, {"pf_3aec_nlp", 2},
                                               {"pf_4ns_out", 2}, {"pf_5out", 1}};
  ASSERT_EQ(files.size(), sizes.size());
  for (const auto& [name, channels] : sizes) {
    ASSERT_TRUE(files.count(name)) << name;
    EXPECT_EQ(read_floats(files[name]).size(), channels * kFrame * frames) << name;
  }

  // The noise suppressor's own output: the same chain ending at
  // qorvak_classicnr, channel 0 frame by frame against "pf_4ns_out".
  nlohmann::json d = nlohmann::json::parse(qktest::read_file(doc));
  auto& modules = d["modules_params"];
  for (size_t i = 0; i < modules.size(); ++i)
    if (modules[i]["module_name"] == "qorvak_certmode") modules.erase(i--);
  modules.back()["depend"] = {"qorvak_classicnr.output.float.0"};
  qktest::write_file(dir + "/ns_only.json", d.dump());
  ASSERT_EQ(run_host(dir + "/ns_only.json", dir + "/ns.wav", &printed), 0) << printed;
  const auto ns = qktest::read_wav_channels(dir + "/ns.wav");
  ASSERT_EQ(ns.size(), 2u);
  const std::vector<float> loaded = read_floats(files["pf_4ns_out"]);
  std::vector<float> first;
  for (size_t f = 0; f < frames; ++f)
    first.insert(first.end(), loaded.begin() + long(f * 2 * kFrame), loaded.begin() + long(f * 2 * kFrame + kFrame));
  // The task may put whole frames of its own in front of the output.
  bool found = false;
  for (size_t lead = 0; lead <= 4 * kFrame && !found; lead += kFrame) {
    const size_t n = first.size() - lead;
    found = std::equal(first.begin(), first.begin() + long(n), ns[0].begin() + long(lead));
  }
  EXPECT_TRUE(found) << "pf_4ns_out is not qorvak_classicnr's output";
}

}  // namespace
