// qorvak_vox2 through qorvak_audiohost with the shipped document
// (pipelines/vox2_48k.json) and variants of it, on the echo scene: the
// output against the engine and its resampler called directly on the same
// input, how the parameter text is read, run-time updates, one microphone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audiohost_run.h"
#include "direct_engine.h"
#include "platform/paths.h"
#include "signal_metrics.h"
#include "test_root.h"
#include "text_file.h"
#include "vox2_scene.h"

namespace qk::vox2test {
namespace {

constexpr int kFrames = 300;

nlohmann::json shipped() {
  return nlohmann::json::parse(qktest::read_file(std::string(QK_PIPELINE_DIR "/vox2_48k.json")));
}

nlohmann::json& module_entry(nlohmann::json& doc) {
  for (auto& e : doc["modules_params"])
    if (e["module_name"] == "qorvak_vox2") return e;
  throw std::runtime_error("no qorvak_vox2 entry");
}

// The engine fields the shipped document sets; a key it leaves out keeps
// the module's default.
Fields shipped_fields() {
  nlohmann::json doc = shipped();
  const nlohmann::json& p = module_entry(doc)["param"]["qorvak_vox2"];
  Fields f;
  f.aec_en = p.value("aec_en", f.aec_en);
  f.aecnlp_en = p.value("aecnlp_en", f.aecnlp_en);
  f.residualecho_min = p.value("residualecho_min", f.residualecho_min);
  f.bf_alpha = p.value("bf_alpha", f.bf_alpha);
  f.bf_gamma = p.value("bf_gamma", f.bf_gamma);
  f.ffns_en = p.value("ffns_en", f.ffns_en);
  f.agc_en = p.value("agc_en", f.agc_en);
  f.eq_en = p.value("eq_en", f.eq_en);
  f.mask_min = p.value("mask_min", f.mask_min);
  f.agc_maxgain = p.value("agc_maxgain", f.agc_maxgain);
  return f;
}

class Vox2Host : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!qktest::speech_tools_available()) return;
    qktest::ScopedRoot root;
    Vox2Scene s = make_vox2_scene(kFrames);
    if (!s.ok()) return;
    // A stretch well beyond full scale: the module clips it for the engine.
    for (int m = 0; m < 2; ++m)
      for (size_t i = 100 * kSceneFrame; i < 104 * kSceneFrame; ++i) s.mic[m][i] *= 12.0f;
    scene_ = new Vox2Scene(std::move(s));
  }
  static void TearDownTestSuite() {
    delete scene_;
    scene_ = nullptr;
  }
  void SetUp() override {
    if (!scene_) GTEST_SKIP() << "espeak-ng or sox is missing";
    ASSERT_TRUE(qktest::write_wav_channels(path("mic.wav"), {scene_->mic[0], scene_->mic[1]}, kSceneRate));
    ASSERT_TRUE(qktest::write_wav_channels(path("mic1.wav"), {scene_->mic[0]}, kSceneRate));
    ASSERT_TRUE(qktest::write_wav_channels(path("ref.wav"), {scene_->ref[0], scene_->ref[1]}, kSceneRate));
  }

  std::string path(const std::string& name) const { return root_.path() + "/" + name; }

  // Runs a document; params (when given) is sent as an update before the
  // first block. Returns the output channels; *err gets standard error.
  std::vector<std::vector<float>> run(const nlohmann::json& doc, const std::string& params = "",
                                      const std::string& mic = "mic.wav", std::string* err = nullptr) {
    qktest::write_file(path("doc.json"), doc.dump(2));
    std::vector<std::string> args = {"--pipeline", path("doc.json"), "--mic", path(mic), "--ref", path("ref.wav"),
                                     "--out", path("out.wav")};
    if (!params.empty()) {
      qktest::write_file(path("params.json"), params);
      args.push_back("--params");
      args.push_back(path("params.json"));
    }
    std::string printed;
    EXPECT_EQ(qktest::run_audiohost(args, path("stderr.txt"), &printed), 0) << printed.substr(0, 2000);
    if (err) *err = printed;
    return qktest::read_wav_channels(path("out.wav"));
  }

  // The engine called directly with these fields, frame by frame.
  static std::vector<float> direct(const Fields& f) {
    DirectEngine e(f);
    std::vector<float> out(scene_->samples()), mic(960), ref(960);
    for (int n = 0; n < kFrames; ++n) {
      const size_t at = size_t(n) * kSceneFrame;
      for (int m = 0; m < 2; ++m) {
        std::copy_n(scene_->mic[m].begin() + long(at), kSceneFrame, mic.begin() + m * kSceneFrame);
        std::copy_n(scene_->ref[m].begin() + long(at), kSceneFrame, ref.begin() + m * kSceneFrame);
      }
      e.frame(mic.data(), ref.data(), out.data() + at);
    }
    return out;
  }

  // The whole-frame lag at which out carries want sample for sample, or -1.
  static long lag_of(const std::vector<float>& out, const std::vector<float>& want) {
    for (size_t lag = 0; lag <= 4 * kSceneFrame && lag < out.size(); lag += kSceneFrame) {
      if (std::equal(want.begin(), want.end() - long(lag), out.begin() + long(lag))) return long(lag);
    }
    return -1;
  }

  static Vox2Scene* scene_;
  qktest::ScopedRoot root_;
};

Vox2Scene* Vox2Host::scene_ = nullptr;

TEST_F(Vox2Host, OutputIsTheEngineOnTheClippedInputOnEveryChannel) {
  const auto out = run(shipped());
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].size(), scene_->samples());
  EXPECT_EQ(out[1], out[0]);
  const std::vector<float> want = direct(shipped_fields());
  const long lag = lag_of(out[0], want);
  EXPECT_GE(lag, 0) << "the output is not the engine's";
  std::printf("vox2: output equals the engine %ld samples later\n", lag);
  // Unclipped, the loud stretch would give another output.
  EXPECT_GT(qktest::energy(want, 0, want.size()), 1e-3);
}

struct ParamVariant {
  const char* name;
  nlohmann::json param;
  Fields fields;
};

TEST_F(Vox2Host, ParameterTextsOfTheDocument) {
  Fields eq;
  eq.eq_en = 1;
  Fields no_agc;
  no_agc.agc_en = 0;
  const ParamVariant variants[] = {
      // Only the member is read: agc_en stays on.
      {"member over top level", {{"qorvak_vox2", {{"eq_en", 1}}}, {"agc_en", 0}}, eq},
      {"top level alone", {{"agc_en", 0}}, no_agc},
      // The document's string carries a quote: its text holds \" and is read whole.
      {"quote inside a string", {{"qorvak_vox2", {{"note", "say \"hi\" to C:\\QorvakTest"}, {"eq_en", 1}}}}, eq},
  };
  for (const ParamVariant& v : variants) {
    SCOPED_TRACE(v.name);
    nlohmann::json doc = shipped();
    module_entry(doc)["param"] = v.param;
    const auto out = run(doc);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_GE(lag_of(out[0], direct(v.fields)), 0);
    EXPECT_LT(lag_of(out[0], direct(Fields{})), 0) << "the settings were not taken";
  }
}

TEST_F(Vox2Host, RunTimeUpdatesChangeNothing) {
  const auto plain = run(shipped());
  const auto updated = run(shipped(), R"({"qorvak_vox2":{"eq_en":1,"agc_en":0,"mask_min":0.1}})");
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(updated[0], plain[0]);
}

TEST_F(Vox2Host, OneMicrophonePassesThrough) {
  nlohmann::json doc = shipped();
  doc["common_param"]["mic_num"] = 1;
  doc["common_param"]["out_num"] = 1;
  // With the debug folder the task engine writes its log file.
  ASSERT_TRUE(platform::make_dirs(platform::native_path("C:/QorvakTest")));
  const auto out = run(doc, R"({"qorvak_vox2":{"eq_en":1}})", "mic1.wav");
  const std::string log = qktest::read_file(platform::native_path("C:/QorvakTest/log.txt"));
  const size_t at = log.find("[qorvak_vox2]:mic_num = 1 ,only support 2");
  ASSERT_NE(at, std::string::npos) << log.substr(0, 3000);
  const size_t line = log.rfind('\n', at);
  EXPECT_NE(log.substr(line == std::string::npos ? 0 : line, at - line).find("[ERROR]"), std::string::npos);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_GE(lag_of(out[0], scene_->mic[0]), 0);
}

}  // namespace
}  // namespace qk::vox2test
