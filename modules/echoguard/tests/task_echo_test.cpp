// The echo pipeline documents through the task interface of the pipeline
// engine and through qorvak_audiohost: a two-microphone 48 kHz recording
// whose echo comes from reference channel 0 (both reference channels carry
// the same far end) loses its echo with either canceller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audiohost_run.h"
#include "echo_signals.h"
#include "qorvak_voxpipe.h"
#include "test_root.h"
#include "text_file.h"
#include "captured_stdout.h"

namespace {

using echotest::kFrame;

std::string document(const char* name) { return qktest::read_file(std::string(QK_PIPELINE_DIR "/") + name); }

// Interleaved frames of the two microphones and of the far end on both
// reference channels.
std::vector<float> interleave(const std::vector<std::vector<float>>& ch) {
  std::vector<float> out(ch[0].size() * ch.size());
  for (size_t i = 0; i < ch[0].size(); ++i)
    for (size_t c = 0; c < ch.size(); ++c) out[i * ch.size() + c] = ch[c][i];
  return out;
}
std::vector<std::vector<float>> deinterleave(const std::vector<float>& x, size_t channels) {
  std::vector<std::vector<float>> out(channels, std::vector<float>(x.size() / channels));
  for (size_t i = 0; i < x.size() / channels; ++i)
    for (size_t c = 0; c < channels; ++c) out[c][i] = x[i * channels + c];
  return out;
}

// Runs the recording through a synchronous task, 10 ms per call.
std::vector<std::vector<float>> run_task(const std::string& doc, const echotest::Recording& r,
                                         const char* parameter) {
  void* task = qorvak_new_qktask("echoguard_task_test", 0);
  EXPECT_NE(task, nullptr);
  if (!task) return {};
  qorvak_set_enable_log(task, 0);
  qorvak_set_samplerate(task, 48000);
  qorvak_set_channels(task, 2);
  qorvak_set_far_samplerate(task, 48000);
  qorvak_set_far_channels(task, 2);
  qorvak_reset_pipeline(task, doc.c_str());
  qorvak_clean_buffer(task, 0);
  if (parameter) qorvak_set_module_parameter(task, parameter);
  const std::vector<float> near = interleave(r.mic), far = interleave({r.far, r.far});
  std::vector<float> out(near.size());
  for (size_t f = 0; f < r.frames(); ++f) {
    const size_t at = f * kFrame * 2;
    EXPECT_EQ(qorvak_audio_process_float(task, &near[at], 2 * kFrame, &far[at], 2 * kFrame, &out[at]),
              int(2 * kFrame));
  }
  qorvak_delete_qktask(&task);
  return deinterleave(out, 2);
}

struct Case {
  const char* name;
  const char* document;
  size_t latency;  // nominal, microphone to output, samples
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {{"webrtc", "echo_48k.json", 384}, {"smc", "echo_48k_smc.json", 480}};

class TaskEcho : public testing::TestWithParam<Case> {};

TEST_P(TaskEcho, RemovesEchoAndKeepsTheNearEnd) {
  const Case& c = GetParam();
  const echotest::Recording r = echotest::make_recording(700, 300, 250, 240, 31);
  const auto out = run_task(document(c.document), r, R"({"qorvak_echoguard":{"volume_value":50}})");
  ASSERT_EQ(out.size(), 2u);
  // The task may add whole frames of its own in front.
  size_t latency = c.latency;
  double best = -1;
  for (size_t extra = 0; extra <= 4 * kFrame; extra += kFrame) {
    const size_t l = echotest::find_latency(r, out[0], c.latency + extra);
    const echotest::Figures f = echotest::measure(r, out, 400, l);
    if (f.near_sdr_db > best) {
      best = f.near_sdr_db;
      latency = l;
    }
  }
  const echotest::Figures f = echotest::measure(r, out, 400, latency);
  RecordProperty("latency", std::to_string(latency));
  RecordProperty("erle_db", std::to_string(f.erle_db));
  RecordProperty("near_sdr_db", std::to_string(f.near_sdr_db));
  EXPECT_GT(f.erle_db, 20.0);
  EXPECT_NEAR(f.near_level_db, 0.0, 3.0);
  EXPECT_GT(f.near_sdr_db, 6.0);
}

INSTANTIATE_TEST_SUITE_P(Cancellers, TaskEcho, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// An echo 120 ms late is beyond the SMC filter; its delay estimator (run
// because the volume is above 30) finds the 12 frames, prints them and
// delays the references, after which the echo goes.
TEST(TaskEcho, SmcFindsAHundredAndTwentyMillisecondDelay) {
  const echotest::Recording r = echotest::make_recording(1300, 0, 100, 5760, 41);
  qktest::CaptureStdout();
  const auto out = run_task(document("echo_48k_smc.json"), r, R"({"qorvak_echoguard":{"volume_value":50}})");
  const std::string printed = qktest::GetCapturedStdout();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(printed.find("\n12 "), std::string::npos) << printed.substr(0, 2000);
  double in = 0, res = 0;
  for (int m = 0; m < 2; ++m)
    for (size_t i = 900 * kFrame; i < 1300 * kFrame; ++i) {
      in += double(r.mic[size_t(m)][i]) * r.mic[size_t(m)][i];
      res += double(out[size_t(m)][i]) * out[size_t(m)][i];
    }
  EXPECT_GT(echotest::db(in / res), 20.0);
}

// qorvak_audiohost on WAV recordings: the summary line reports the level
// that went in and came out; the output file has the echo removed.
class AudioHostEcho : public testing::TestWithParam<Case> {
 protected:
  static bool write_wav(const std::string& path, const std::vector<std::vector<float>>& ch) {
    return qktest::write_wav_channels(path, ch, 48000);
  }
  static std::vector<std::vector<float>> read_wav(const std::string& path) { return qktest::read_wav_channels(path); }
  int run(const std::vector<std::string>& args, std::string* out) {
    const std::string out_path = root_.path() + "/stdout.txt";
    const int code = qktest::spawn_audiohost(args, out_path, "");
    *out = qktest::read_file(out_path);
    return code;
  }
  qktest::ScopedRoot root_;
};

TEST_P(AudioHostEcho, RemovesEchoFromTheRecording) {
  const Case& c = GetParam();
  const echotest::Recording r = echotest::make_recording(700, 0, 0, 240, 51);
  const std::string dir = root_.path();
  ASSERT_TRUE(write_wav(dir + "/mic.wav", r.mic));
  ASSERT_TRUE(write_wav(dir + "/ref.wav", {r.far, r.far}));
  std::string printed;
  ASSERT_EQ(run({"--pipeline", std::string(QK_PIPELINE_DIR "/") + c.document, "--mic", dir + "/mic.wav", "--ref",
                 dir + "/ref.wav", "--out", dir + "/out.wav"},
                &printed),
            0)
      << printed;
  EXPECT_NE(printed.find("frames=336000 rate=48000 channels=2"), std::string::npos) << printed;
  const auto out = read_wav(dir + "/out.wav");
  ASSERT_EQ(out.size(), 2u);
  double in = 0, res = 0;
  for (int m = 0; m < 2; ++m)
    for (size_t i = 400 * kFrame; i < 700 * kFrame; ++i) {
      in += double(r.mic[size_t(m)][i]) * r.mic[size_t(m)][i];
      res += double(out[size_t(m)][i]) * out[size_t(m)][i];
    }
  EXPECT_GT(echotest::db(in / res), 20.0);
}

INSTANTIATE_TEST_SUITE_P(Cancellers, AudioHostEcho, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
