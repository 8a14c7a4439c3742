// qorvak_hostnr as a plug-in of the module host, behind the echo module in
// the repository's echo_ns_48k pipeline document.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "levels.h"

#include "ModuleManager.h"
#include "log_capture.h"
#include "test_root.h"

namespace {

constexpr int kFrame = 480;
constexpr int kMics = 2;

struct Sink {
  std::vector<float> ch[kMics];
  static void cb(const OutputFrame* frame, void* user) {
    auto* s = static_cast<Sink*>(user);
    for (int m = 0; m < kMics; ++m)
      s->ch[m].insert(s->ch[m].end(), frame->data + m * kFrame, frame->data + (m + 1) * kFrame);
  }
};

using qktest::rms;

TEST(HostNrPipeline, EchoThenNoiseSuppressionRunsThroughTheModuleHost) {
  qktest::ScopedRoot root;
  LogCapture log;
  std::ifstream f(std::string(QK_PIPELINE_DIR) + "/echo_ns_48k.json");
  std::stringstream ss;
  ss << f.rdbuf();
  ModuleManager* mm = module_manager_create(ss.str().c_str(), 0);
  ASSERT_NE(module_manager_get_frame_buffer_point(mm), nullptr) << log.text();
  Sink sink;
  module_manager_register_output_frame_callback(mm, Sink::cb, &sink);

  // Near-end speech-like tone, silent far end.
  std::vector<float> mic(kMics * kFrame), ref(2 * kFrame, 0.0f);
  ModuleFrameInput in{mic.data(), ref.data(), 0, 0};
  const int frames = 60;
  for (int fr = 0; fr < frames; ++fr) {
    for (int m = 0; m < kMics; ++m)
      for (int i = 0; i < kFrame; ++i)
        mic[size_t(m * kFrame + i)] = 0.1f * std::sin(2.0f * float(M_PI) * 300.0f * float(fr * kFrame + i) / 48000.0f);
    module_manager_process_frame(mm, &in);
  }
  module_manager_release(mm);
  EXPECT_FALSE(log.has("cannot find current_model_type"));
  EXPECT_FALSE(log.has("process null pointer error!"));
  ASSERT_EQ(sink.ch[0].size(), size_t(frames * kFrame));
  EXPECT_EQ(sink.ch[0], sink.ch[1]);  // channel 0 copied to every channel
  // Untrained weights: the level stays within a sane range, never silent or blown up.
  const double level = rms(sink.ch[0], size_t(20 * kFrame));
  EXPECT_GT(level, 1e-4);
  EXPECT_LT(level, 0.2);
}

}  // namespace
