// The module as a plug-in of the module host, run from the repository's
// echo pipeline documents on a two-microphone recording with echo.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ModuleManager.h"
#include "log.h"
#include "echo_signals.h"
#include "test_root.h"
#include "../../common/tests/output_sink.h"
#include "text_file.h"

namespace {

using echotest::kFrame;

// Runs the recording through a chain built from doc; parameter texts are
// given to the chain before the first frame.
std::vector<std::vector<float>> run_chain(const std::string& doc, const echotest::Recording& r,
                                          const std::vector<std::string>& params) {
  ModuleManager* mm = module_manager_create(doc.c_str(), 0);
  EXPECT_NE(module_manager_get_frame_buffer_point(mm), nullptr);
  qk::modtest::OutputSink c(2, kFrame);  // per microphone
  module_manager_register_output_frame_callback(mm, qk::modtest::OutputSink::cb, &c);
  for (const std::string& p : params) module_manager_update_param(mm, p.c_str(), 0);
  std::vector<float> near(2 * kFrame), far(2 * kFrame);
  for (size_t f = 0; f < r.frames(); ++f) {
    for (int m = 0; m < 2; ++m) std::memcpy(&near[size_t(m) * kFrame], &r.mic[size_t(m)][f * kFrame], kFrame * 4);
    std::memcpy(&far[0], &r.far[f * kFrame], kFrame * 4);
    std::memcpy(&far[kFrame], &r.far[f * kFrame], kFrame * 4);
    ModuleFrameInput in{near.data(), far.data(), 0, 0};
    module_manager_process_frame(mm, &in);
  }
  module_manager_release(mm);
  return c.ch;
}

struct Case {
  const char* name;
  const char* document;
  size_t latency;  // nominal samples from microphone to output
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EchoPipeline : public testing::TestWithParam<Case> {};

// Far end only: the echo goes (ERLE above 20 dB after convergence); near
// end only: the talker stays, at about his level and little distorted.
TEST_P(EchoPipeline, RemovesEchoAndKeepsTheNearEnd) {
  qktest::ScopedRoot root;
  log_set_level(LOG_INFO);
  const Case& c = GetParam();
  const std::string doc = qktest::read_file(std::string(QK_PIPELINE_DIR "/") + c.document);
  ASSERT_FALSE(doc.empty());
  const echotest::Recording r = echotest::make_recording(700, 300, 250, 240, 21);
  const auto out = run_chain(doc, r, {R"({"qorvak_echoguard":{"volume_value":50}})"});
  log_set_level(LOG_TRACE);
  ASSERT_EQ(out[0].size(), r.frames() * kFrame);
  const size_t latency = echotest::find_latency(r, out[0], c.latency);
  const echotest::Figures f = echotest::measure(r, out, 400, latency);
  RecordProperty("latency", std::to_string(latency));
  RecordProperty("erle_db", std::to_string(f.erle_db));
  RecordProperty("near_level_db", std::to_string(f.near_level_db));
  RecordProperty("near_sdr_db", std::to_string(f.near_sdr_db));
  EXPECT_GT(f.erle_db, 20.0);
  EXPECT_NEAR(f.near_level_db, 0.0, 3.0);
  EXPECT_GT(f.near_sdr_db, 6.0);
}

INSTANTIATE_TEST_SUITE_P(Cancellers, EchoPipeline,
                         testing::Values(Case{"webrtc", "echo_48k.json", 384}, Case{"smc", "echo_48k_smc.json", 480}),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// At 44.1 kHz both cancellers hand the microphones on unchanged.
TEST(EchoPipeline, CdRatePassesThrough) {
  qktest::ScopedRoot root;
  log_set_level(LOG_INFO);
  for (const char* document : {"echo_48k.json", "echo_48k_smc.json"}) {
    SCOPED_TRACE(document);
    nlohmann::json doc = nlohmann::json::parse(qktest::read_file(std::string(QK_PIPELINE_DIR "/") + document));
    doc["common_param"]["samplerate"] = 44100;
    constexpr int kCdFrame = 440;  // 44 samples per ms, as the host computes it
    ModuleManager* mm = module_manager_create(doc.dump().c_str(), 0);
    ASSERT_NE(module_manager_get_frame_buffer_point(mm), nullptr);
    std::vector<float> got;
    module_manager_register_output_frame_callback(
        mm, [](const OutputFrame* f, void* u) { static_cast<std::vector<float>*>(u)->assign(f->data, f->data + 2 * kCdFrame); },
        &got);
    for (int f = 0; f < 5; ++f) {
      std::vector<float> near(2 * kCdFrame), far(2 * kCdFrame);
      for (size_t i = 0; i < near.size(); ++i) {
        near[i] = 0.1f * std::sin(0.003f * float(i + size_t(f) * near.size()));
        far[i] = 0.2f * std::cos(0.007f * float(i));
      }
      ModuleFrameInput in{near.data(), far.data(), 0, 0};
      module_manager_process_frame(mm, &in);
      EXPECT_EQ(got, near) << "frame " << f;
    }
    module_manager_release(mm);
  }
  log_set_level(LOG_TRACE);
}

}  // namespace
