// The spoken echo scene through QorvakMicFx under the 88-byte block: no
// auxiliary input, so the APO records the default render endpoint's
// loopback on its own thread, woken by each near block, and that is the
// echo canceller's reference. Real-time pacing, the service answering
// "shared" with a traditional algorithm; set up by scripts/micfx_echo.py.
// The same scene on the virtual clock runs in CI (apo_echo_scene_test);
// here the wall clock's run is held against it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "micfx_echo_run.h"
#include "echo_scene.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "run_program.h"
#include "scenes.h"
#include "signal_metrics.h"
#include "test_env.h"
#include "test_root.h"

namespace {

constexpr int kRate = micfx_test::EchoSceneRun::kRate;
constexpr double kSeconds = micfx_test::EchoSceneRun::kSeconds;

using MicFxLoopbackScene = micfx_test::EchoSceneRun;

// What the APO's log says of the reference timeline over a run: blocks the
// canceller got no reference for (the packet came after the block was
// read), loopback frames that went missing before a packet and were
// filled with silence, frames dropped as behind the stream or too far
// ahead of the reader, and packets left out as more than 100 ms past the
// last microphone block. Each counter is the last "(n in all)" logged.
struct TimelineCounts {
  uint64_t blocks_without_reference = 0;
  uint64_t frames_padded = 0;
  uint64_t frames_dropped = 0;
  uint64_t packets_past_age = 0;
};

// The n of the last line holding `line` that ends in "(n <total>)".
uint64_t last_total(const std::string& log, const std::string& line, const std::string& total) {
  uint64_t n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
    const std::string text = log.substr(at, log.find('\n', at) - at);
    const size_t open = text.rfind('(');
    if (open != std::string::npos && text.find(total, open) != std::string::npos)
      n = std::strtoull(text.c_str() + open + 1, nullptr, 10);
  }
  return n;
}

TimelineCounts timeline_counts(const std::string& log) {
  TimelineCounts c;
  c.blocks_without_reference = last_total(log, "no loopback reference at", "blocks in all");
  c.frames_padded = last_total(log, "missing, silence in their place", "in all");
  c.frames_dropped = last_total(log, "dropped (", "in all");
  c.packets_past_age = uint64_t(qktest::count_of(log, "write far input pass"));
  return c;
}

std::ostream& operator<<(std::ostream& o, const TimelineCounts& c) {
  return o << "timeline: " << c.blocks_without_reference << " blocks without reference, " << c.frames_padded
           << " frames padded, " << c.frames_dropped << " frames dropped, " << c.packets_past_age
           << " packets past the age rule";
}

TEST_F(MicFxLoopbackScene, TheApoOwnLoopbackFeedsTheCanceller) {
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox are needed for the scene";
  const qktest::EchoScene s = qktest::echo_scene(kSeconds, 23);
  ASSERT_FALSE(s.far.empty());
  const std::string fast_log = run_script(s, {"--init", "88"});
  ASSERT_FALSE(fast_log.empty());
  std::filesystem::rename(path("apo.wav"), path("apo_fast.wav"));
  // The log is one file per hour: the paced run's lines follow the fast run's.
  std::filesystem::remove(platform::native_path("C:/QorvakTest/QorvakMicFx.log"));
  const std::string log = run_script(s, {"--init", "88", "--realtime"});
  ASSERT_FALSE(log.empty());
  const TimelineCounts counts = timeline_counts(log), fast_counts = timeline_counts(fast_log);
  EXPECT_EQ(log.find("Failed to initialize speech capture client"), std::string::npos);
  const size_t sw = log.find("[default] Switch pipeline: 12\r\n");
  ASSERT_NE(sw, std::string::npos) << "the traditional shared chain";
  EXPECT_NE(log.find("Need to use sync write data", sw), std::string::npos) << "the reference is queued";

  const auto out = qktest::read_wav_channels(path("apo.wav"));
  const auto fast = qktest::read_wav_channels(path("apo_fast.wav"));
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(fast.size(), 2u);
  ASSERT_EQ(out[0].size(), s.far.size());
  ASSERT_EQ(fast[0].size(), s.far.size());
  // The far end alone, after the canceller's first two seconds.
  const size_t a = 2 * kRate, b = s.far.size() / 3;
  auto erle_of = [&](const std::vector<std::vector<float>>& o) {
    double erle = 1e9;
    for (int m = 0; m < 2; ++m)
      erle = std::min(erle, 10.0 * std::log10(qktest::energy(s.mics[m], a, b) /
                                              std::max(qktest::energy(o[m], a, b), 1e-12)));
    return erle;
  };
  const double erle = erle_of(out), erle_fast = erle_of(fast);
  RecordProperty("erle_db", std::to_string(erle));
  RecordProperty("erle_fast_db", std::to_string(erle_fast));
  RecordProperty("blocks_without_reference", std::to_string(counts.blocks_without_reference));
  RecordProperty("frames_padded", std::to_string(counts.frames_padded));
  RecordProperty("frames_dropped", std::to_string(counts.frames_dropped));
  RecordProperty("packets_past_age", std::to_string(counts.packets_past_age));
  EXPECT_GT(erle, 15.0) << counts;
  // The reference goes by the clock, not by when the threads ran.
  EXPECT_NEAR(erle, erle_fast, 1.0) << "paced " << counts << "; fast " << fast_counts;
  // The near talker stays: the output of the double talk keeps about the
  // talker's level at the first microphone.
  const size_t d = b + kRate, e = s.far.size();
  const double kept = 10.0 * std::log10(qktest::energy(out[0], d, e) / qktest::energy(s.talker[0], d, e));
  RecordProperty("talker_kept_db", std::to_string(kept));
  EXPECT_GT(kept, -6.0);
}

// A SPEECH stream under the 88-byte block: its output step reads one
// packet of the APO's own loopback capture per buffer as the speech
// module's reference.
TEST_F(MicFxLoopbackScene, TheSpeechEngineReadsItsOwnLoopback) {
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox are needed for the scene";
  const qktest::EchoScene s = qktest::echo_scene(kSeconds, 23);
  ASSERT_FALSE(s.far.empty());
  const std::string log = run_script(s, {"--init", "88", "--realtime", "--mode", "SPEECH"});
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.find("[speech] Generate speech pipline"), std::string::npos);
  EXPECT_EQ(log.find("Failed to initialize speech capture client"), std::string::npos);
  const auto out = qktest::read_wav_channels(path("apo.wav"));
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].size(), s.far.size());
  // The far end alone, after the module's first two seconds; the output
  // lags by the task's 30 ms.
  const size_t lag = kRate * 30 / 1000;
  const size_t a = 2 * kRate, b = s.far.size() / 3;
  double erle = 1e9;
  for (int m = 0; m < 2; ++m)
    erle = std::min(erle, 10.0 * std::log10(qktest::energy(s.mics[m], a, b) /
                                            std::max(qktest::energy(out[m], a + lag, b + lag), 1e-12)));
  RecordProperty("speech_erle_db", std::to_string(erle));
  EXPECT_GT(erle, 6.0);
}

}  // namespace
