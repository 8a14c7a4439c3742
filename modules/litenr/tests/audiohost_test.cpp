// qorvak_litenr through qorvak_audiohost with the shipped documents
// (pipelines/litenr_48k.json and litenr_16k.json: "out" leaves the
// pipeline; litenr_16k_mask.json: the mask does) and their variants at 8, 16, 32 and 48 kHz with one and
// two channels, against the module object driven in this process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audiohost_run.h"
#include "litenr_harness.h"
#include "platform/paths.h"
#include "test_root.h"
#include "text_file.h"

namespace qk::litenrtest {
namespace {

constexpr int kFrames = 60;

nlohmann::json document(const char* file) {
  return nlohmann::json::parse(qktest::read_file(std::string(QK_PIPELINE_DIR "/") + file));
}

// The document at another rate and channel count, with "out" or "mask"
// as the pipeline's output and the module's parameter object.
nlohmann::json variant(const char* file, int rate, int mics, const nlohmann::json* param = nullptr) {
  nlohmann::json doc = document(file);
  doc["common_param"]["samplerate"] = rate;
  doc["common_param"]["mic_num"] = mics;
  doc["common_param"]["out_num"] = mics;
  if (param)
    for (auto& e : doc["modules_params"])
      if (e["module_name"] == "qorvak_litenr") e["param"] = *param;
  return doc;
}

class LiteNrHost : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return root_.path() + "/" + name; }

  // The input: kFrames frames of the test signal, planar per channel.
  static std::vector<std::vector<float>> input(int rate, int mics) {
    std::vector<std::vector<float>> ch(static_cast<size_t>(mics));
    for (int f = 0; f < kFrames; ++f) {
      const std::vector<float> x = signal_frame(mics, rate / 100, rate, f);
      for (int c = 0; c < mics; ++c)
        ch[size_t(c)].insert(ch[size_t(c)].end(), x.begin() + c * rate / 100, x.begin() + (c + 1) * rate / 100);
    }
    return ch;
  }

  std::vector<std::vector<float>> run(const nlohmann::json& doc, const std::vector<std::vector<float>>& in, int rate,
                                      const std::string& params = "") {
    qktest::write_file(path("doc.json"), doc.dump(2));
    EXPECT_TRUE(qktest::write_wav_channels(path("mic.wav"), in, rate));
    std::vector<std::string> args = {"--pipeline", path("doc.json"), "--mic", path("mic.wav"), "--out", path("out.wav")};
    if (!params.empty()) {
      qktest::write_file(path("params.json"), params);
      args.push_back("--params");
      args.push_back(path("params.json"));
    }
    std::string err;
    EXPECT_EQ(qktest::run_audiohost(args, path("stderr.txt"), &err), 0) << err.substr(0, 2000);
    return qktest::read_wav_channels(path("out.wav"));
  }

  // The module object in this process on the same frames: "out" or "mask"
  // of channel 0.
  static std::vector<float> in_process(int rate, int mics, const std::string& param, const char* what) {
    Harness h(Scenario{mics, rate, rate / 100, param});
    std::vector<float> out;
    for (int f = 0; f < kFrames; ++f) {
      const std::vector<float> x = signal_frame(mics, rate / 100, rate, f);
      h.frame(x.data());
      const std::vector<float> y = h.stored(what);
      out.insert(out.end(), y.begin(), y.begin() + rate / 100);
    }
    return out;
  }

  // The whole-frame lag at which out carries want, or -1.
  static long lag_of(const std::vector<float>& out, const std::vector<float>& want, int frame) {
    for (size_t lag = 0; lag <= 4 * size_t(frame) && lag < out.size(); lag += size_t(frame))
      if (std::equal(want.begin(), want.end() - long(lag), out.begin() + long(lag))) return long(lag);
    return -1;
  }

  qktest::ScopedRoot root_;
};

TEST_F(LiteNrHost, OutAndMaskAtEveryRateAndChannelCount) {
  const std::string param = document("litenr_48k.json")["modules_params"][1]["param"].dump();
  for (int rate : {16000, 32000, 48000}) {
    for (int mics : {1, 2}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(mics) + " ch");
      const auto in = input(rate, mics);
      for (const char* file : {"litenr_48k.json", "litenr_16k.json", "litenr_16k_mask.json"}) {
        SCOPED_TRACE(file);
        const auto out = run(variant(file, rate, mics), in, rate);
        ASSERT_EQ(out.size(), size_t(mics));
        for (int c = 1; c < mics; ++c) EXPECT_EQ(out[size_t(c)], out[0]);
        const char* what = std::string(file) == "litenr_16k_mask.json" ? "mask" : "out";
        EXPECT_GE(lag_of(out[0], in_process(rate, mics, param, what), rate / 100), 0) << what;
      }
    }
  }
}

// "model_mask" 0 through the pipeline: the input one frame (and the task's
// whole frames) later, within the windows' ripple; updates act at once.
TEST_F(LiteNrHost, ModelMaskZeroThroughAnUpdate) {
  for (int rate : {16000, 48000}) {
    SCOPED_TRACE(rate);
    const int frame = rate / 100;
    const auto in = input(rate, 2);
    const auto out = run(variant("litenr_48k.json", rate, 2), in, rate,
                         R"({"qorvak_litenr":{"model_lists":[{"model_mask":0}]}})");
    ASSERT_EQ(out.size(), 2u);
    const std::vector<float> ripple = window_ripple(frame);
    long best = -1;
    for (long lag = frame; lag <= 5 * frame && best < 0; lag += frame) {
      bool all = true;
      for (size_t i = 0; i + size_t(lag) < out[0].size() && all; ++i)
        all = std::fabs(out[0][i + size_t(lag)] - in[0][i] * ripple[(i + size_t(lag)) % size_t(frame)]) < 5e-4f;
      if (all) best = lag;
    }
    EXPECT_GT(best, 0);
  }
}

// 8 kHz: the ERROR line, the input as "out", ones as "mask"; the summary
// line of the parameters.
TEST_F(LiteNrHost, EightKilohertzPassesThroughWithAMaskOfOnes) {
  ASSERT_TRUE(platform::make_dirs(platform::native_path("C:/QorvakTest")));
  const auto in = input(8000, 2);
  const auto out = run(variant("litenr_48k.json", 8000, 2), in, 8000);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_GE(lag_of(out[0], in[0], 80), 0);
  EXPECT_EQ(out[1], out[0]);
  const auto mask = run(variant("litenr_16k_mask.json", 8000, 2), in, 8000);
  ASSERT_EQ(mask.size(), 2u);
  const long lag = lag_of(mask[0], std::vector<float>(in[0].size(), 1.0f), 80);
  EXPECT_GE(lag, 0);
  const std::string log = qktest::read_file(platform::native_path("C:/QorvakTest/log.txt"));
  EXPECT_NE(log.find("[ERROR] [LiteNr.cpp]"), std::string::npos) << log.substr(0, 3000);
  EXPECT_NE(log.find("[qorvak_litenr] samplerate = 8000, frame = 80 ,only support 16000, 32000, 48000 with 10 ms"),
            std::string::npos);
  EXPECT_NE(log.find("QKSCNS::parse_json , mask_value, low_freq_mode : 1.000000 0 "), std::string::npos);
}

}  // namespace
}  // namespace qk::litenrtest
