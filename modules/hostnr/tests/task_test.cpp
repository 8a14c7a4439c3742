// qorvak_hostnr through the task interface of the pipeline engine: the
// unity path of a model without weights, a switch of model type by a
// parameter update, and the echo + noise-suppression document.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "levels.h"

#include "qorvak_voxpipe.h"
#include "../../common/tests/chain_document.h"
#include "text_file.h"

namespace {

constexpr int kFrame = 480;
constexpr int kMics = 2;

// input -> qorvak_hostnr (types 101 without a model bin, and 100) -> output.
const std::string kNsDocument = qk::modtest::mic_chain_document("qorvak_hostnr", 48000, R"(
    {"qorvak_hostnr": {"model_lists": [{"model_type": 101, "model_path": ""},
                                       {"model_type": 100, "model_path": ""}],
                       "current_model_type": 101}})");

struct Task {
  void* task = nullptr;
  Task(const std::string& doc, int far_channels) {
    task = qorvak_new_qktask("hostnr_task_test", 0);
    if (!task) return;
    qorvak_set_enable_log(task, 0);
    qorvak_set_samplerate(task, 48000);
    qorvak_set_channels(task, kMics);
    qorvak_set_far_samplerate(task, 48000);
    qorvak_set_far_channels(task, far_channels);
    qorvak_reset_pipeline(task, doc.c_str());
    qorvak_clean_buffer(task, 0);
  }
  ~Task() {
    if (task) qorvak_delete_qktask(&task);
  }
  // Frames of an interleaved 300 Hz tone on every microphone; returns the
  // output of channel 0 and checks that channel 1 equals it.
  std::vector<float> run(int frames, int first, std::vector<float>* input = nullptr) {
    std::vector<float> near(kFrame * kMics), far(kFrame * kMics, 0.0f), out(kFrame * kMics);
    std::vector<float> y;
    for (int f = first; f < first + frames; ++f) {
      for (int i = 0; i < kFrame; ++i) {
        const float v = 0.1f * std::sin(2.0f * float(M_PI) * 300.0f * float(f * kFrame + i) / 48000.0f);
        near[size_t(i * kMics)] = near[size_t(i * kMics + 1)] = v;
        if (input) input->push_back(v);
      }
      EXPECT_EQ(qorvak_audio_process_float(task, near.data(), kFrame * kMics, far.data(),
                                           kFrame * kMics, out.data()),
                kFrame * kMics);
      for (int i = 0; i < kFrame; ++i) {
        EXPECT_EQ(out[size_t(i * kMics + 1)], out[size_t(i * kMics)]);
        y.push_back(out[size_t(i * kMics)]);
      }
    }
    return y;
  }
};

using qktest::rms;
// The test tone's rms (amplitude 0.1).
const double kToneRms = 0.1 / std::sqrt(2.0);

TEST(HostNrTask, UnityPathThenASwitchToTheFrontSuppressor) {
  Task t(kNsDocument, 0);
  ASSERT_NE(t.task, nullptr);
  std::vector<float> x;
  const std::vector<float> y = t.run(20, 0, &x);
  // The engine may add its own buffering: find the lag, then the samples
  // must match the input exactly but for the synthesis rounding.
  size_t lag = 0;
  double best = 1e9;
  for (size_t l = 0; l <= 4 * kFrame; ++l) {
    double e = 0;
    for (size_t i = 8 * kFrame; i < y.size(); ++i) e += std::fabs(y[i] - x[i - l]);
    if (e < best) best = e, lag = l;
  }
  EXPECT_EQ(lag % kFrame, 0u);
  EXPECT_GE(lag, size_t(kFrame));  // at least the module's own hop
  for (size_t i = 8 * kFrame; i < y.size(); ++i) ASSERT_NEAR(y[i], x[i - lag], 2e-3f) << i;

  // A steady tone is stationary noise to the trained front suppressor: the
  // switch shows as a drop of more than 12 dB (the unity path keeps it
  // whole), and the output stays finite.
  qorvak_set_module_parameter(t.task, R"({"qorvak_hostnr": {"current_model_type": 100}})");
  const std::vector<float> z = t.run(40, 20);
  for (float v : z) ASSERT_TRUE(std::isfinite(v));
  EXPECT_LT(rms(z, 20 * kFrame), kToneRms / 4);
}

TEST(HostNrTask, EchoThenNoiseSuppressionDocument) {
  Task t(qktest::read_file(std::string(QK_PIPELINE_DIR "/echo_ns_48k.json")), 2);
  ASSERT_NE(t.task, nullptr);
  const std::vector<float> y = t.run(40, 0);
  for (float v : y) ASSERT_TRUE(std::isfinite(v));
  EXPECT_LT(rms(y, 20 * kFrame), kToneRms / 4);
}

}  // namespace
