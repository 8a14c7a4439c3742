// qorvak_accelnr through the task interface of the pipeline engine: a model
// list whose engine answers with a mask of ones, and a document without a
// usable item.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "qorvak_voxpipe.h"
#include "test_models.h"
#include "../../common/tests/chain_document.h"

namespace {

constexpr int kFrame = 480;
constexpr int kMics = 2;

std::string document(const std::string& model_path) {
  return qk::modtest::mic_chain_document(
      "qorvak_accelnr", 48000,
      R"({"qorvak_accelnr": {"model_lists": [{"model_type": 1, "model_path": ")" + model_path +
          R"("}], "current_model_type": 1}})");
}

struct Task {
  void* task = nullptr;
  explicit Task(const std::string& doc) {
    task = qorvak_new_qktask("accelnr_task_test", 0);
    if (!task) return;
    qorvak_set_enable_log(task, 0);
    qorvak_set_samplerate(task, 48000);
    qorvak_set_channels(task, kMics);
    qorvak_set_far_samplerate(task, 48000);
    qorvak_set_far_channels(task, 0);
    qorvak_reset_pipeline(task, doc.c_str());
    qorvak_clean_buffer(task, 0);
  }
  ~Task() {
    if (task) qorvak_delete_qktask(&task);
  }
  // Interleaved frames of a tone on every microphone; returns channel 0 of
  // the output after checking that channel 1 equals it.
  std::vector<float> run(int frames, std::vector<float>& input) {
    std::vector<float> near(kFrame * kMics), far(kFrame * kMics, 0.0f), out(kFrame * kMics), y;
    for (int f = 0; f < frames; ++f) {
      for (int i = 0; i < kFrame; ++i) {
        const float v = 0.1f * std::sin(2.0f * float(M_PI) * 440.0f * float(f * kFrame + i) / 48000.0f);
        near[size_t(i * kMics)] = near[size_t(i * kMics + 1)] = v;
        input.push_back(v);
      }
      EXPECT_EQ(qorvak_audio_process_float(task, near.data(), near.size(), far.data(), far.size(), out.data()),
                kFrame * kMics);
      for (int i = 0; i < kFrame; ++i) {
        EXPECT_EQ(out[size_t(i * kMics + 1)], out[size_t(i * kMics)]);
        y.push_back(out[size_t(i * kMics)]);
      }
    }
    return y;
  }
};

// The whole-frame lag at which y follows x best, and the largest difference there.
std::pair<size_t, float> best_lag(const std::vector<float>& x, const std::vector<float>& y) {
  size_t lag = 0;
  double best = 1e18;
  for (size_t l = 0; l <= 4 * kFrame; l += kFrame) {
    double e = 0;
    for (size_t i = 8 * kFrame; i < y.size(); ++i) e += std::fabs(y[i] - x[i - l]);
    if (e < best) best = e, lag = l;
  }
  float worst = 0.0f;
  for (size_t i = 8 * kFrame; i < y.size(); ++i) worst = std::max(worst, std::fabs(y[i] - x[i - lag]));
  return {lag, worst};
}

TEST(AccelNrTask, MaskOfOnesGivesTheInputOneHopLater) {
  const std::string model = accelnrtest::write_model(std::string(std::getenv("QORVAK_ROOT")) + "/accelnr_models");
  Task t(document(model));
  ASSERT_NE(t.task, nullptr);
  std::vector<float> x;
  const std::vector<float> y = t.run(20, x);
  const auto [lag, worst] = best_lag(x, y);
  EXPECT_GE(lag, size_t(kFrame));  // at least the module's own hop
  EXPECT_LT(worst, 2e-3f);
}

TEST(AccelNrTask, WithoutAUsableItemTheInputPasses) {
  Task t(document("C:\\\\missing\\\\model.xml"));
  ASSERT_NE(t.task, nullptr);
  std::vector<float> x;
  const std::vector<float> y = t.run(12, x);
  const auto [lag, worst] = best_lag(x, y);
  EXPECT_EQ(worst, 0.0f) << "lag " << lag;
}

}  // namespace
