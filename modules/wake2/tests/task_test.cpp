// The shipped keyword pipeline (pipelines/kws_16k.json) through the task
// interface of the pipeline engine and through qorvak_audiohost, on the
// 16 kHz echo scene of the keyword engine's tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qorvak_voxpipe.h"
#include "test_root.h"
#include "tests/wake_scene.h"

extern char** environ;

namespace qk::waketest {
namespace {

std::string document() {
  std::ifstream f(std::string(QK_PIPELINE_DIR) + "/kws_16k.json");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<float> interleave(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> out(a.size() * 2);
  for (size_t i = 0; i < a.size(); ++i) {
    out[2 * i] = a[i];
    out[2 * i + 1] = b[i];
  }
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A synchronous task on the document; frames are handed over one by one,
// with a hook before each frame. Returns output channel 0.
class KwsTask {
 public:
  // Tasks are known by their key: each object has its own.
  explicit KwsTask(const char* key) {
    task_ = qorvak_new_qktask(key, 0);
    EXPECT_NE(task_, nullptr);
    qorvak_set_enable_log(task_, 0);
    qorvak_set_samplerate(task_, 16000);
    qorvak_set_channels(task_, 2);
    qorvak_set_far_samplerate(task_, 16000);
    qorvak_set_far_channels(task_, 2);
    const std::string doc = document();
    qorvak_reset_pipeline(task_, doc.c_str());
    qorvak_clean_buffer(task_, 0);
  }
  ~KwsTask() { qorvak_delete_qktask(&task_); }
  void* get() { return task_; }
  void frame(const WakeScene& s, int f, float* out0) {
    const size_t at = static_cast<size_t>(f) * kFrame;
    float near[2 * kFrame], far[2 * kFrame], out[2 * kFrame];
    for (int i = 0; i < kFrame; ++i) {
      near[2 * i] = s.mic[0][at + i];
      near[2 * i + 1] = s.mic[1][at + i];
      far[2 * i] = s.ref[0][at + i];
      far[2 * i + 1] = s.ref[1][at + i];
    }
    ASSERT_EQ(qorvak_audio_process_float(task_, near, 2 * kFrame, far, 2 * kFrame, out), 2 * kFrame);
    for (int i = 0; i < kFrame; ++i) out0[i] = out[2 * i];
  }

 private:
  void* task_ = nullptr;
};

// Frames with a count up to 60 and a loud far end leave at a fifth: the
// same scene with the count moved past 60 from the start is five times
// louder over the first frames (both pass microphone 0 while the far end
// is active).
TEST(Wake2Task, LoudFarEndIsAttenuatedWhileTheCountIsSmall) {
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox needed";
  qktest::ScopedRoot root;
  const WakeScene s = make_wake_scene(0.8f, false);
  ASSERT_TRUE(s.ok());
  std::vector<float> a(80 * kFrame), b(80 * kFrame);
  testing::internal::CaptureStdout();
  {
    KwsTask plain("wake2_plain"), moved("wake2_moved");
    qorvak_set_module_parameter(moved.get(), R"({"qorvak_wake2":{"kws_frame_count":100}})");
    for (int f = 0; f < 80; ++f) {
      plain.frame(s, f, a.data() + f * kFrame);
      moved.frame(s, f, b.data() + f * kFrame);
    }
  }
  testing::internal::GetCapturedStdout();
  // The far end as the engine judges it, frame by frame.
  std::vector<bool> active(80);
  double level = 0.0;
  for (int f = 0; f < 80; ++f) {
    double sum = 0.0;
    for (int i = 0; i < kFrame; ++i) sum += std::fabs(s.ref[0][static_cast<size_t>(f * kFrame + i)] * 32768.0f);
    level = 0.8 * level + 0.2 * sum;
    active[static_cast<size_t>(f)] = level > 2000.0;
  }
  int checked = 0;
  for (int f = 10; f < 58; ++f) {
    bool steady = true;
    for (int g = f - 2; g <= f + 2; ++g) steady = steady && active[static_cast<size_t>(g)];
    const double ea = qktest::energy(a, f * kFrame, (f + 1) * kFrame), eb = qktest::energy(b, f * kFrame, (f + 1) * kFrame);
    if (!steady || eb < 1e-8) continue;
    EXPECT_NEAR(std::sqrt(ea / eb), 0.2, 0.01) << f;
    ++checked;
  }
  EXPECT_GT(checked, 20);
  const double late_a = qktest::energy(a, 65 * kFrame, 80 * kFrame), late_b = qktest::energy(b, 65 * kFrame, 80 * kFrame);
  EXPECT_GT(late_a, 0.5 * late_b);
}

// The talker is louder on microphone 1. Until the detector's first reset
// the engine passes microphone 0 (echo-cancelled) and says so every frame;
// the first decision (at init) has nothing to compare; a reset sent
// through the task makes the next decision lock the louder source.
TEST(Wake2Task, ChannelLockFollowsTheCounterResets) {
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox needed";
  qktest::ScopedRoot root;
  const WakeScene s = make_wake_scene(0.8f, true);
  ASSERT_TRUE(s.ok());
  std::vector<float> out(s.samples());
  testing::internal::CaptureStdout();
  std::string before_reset;
  {
    KwsTask t("wake2_lock");
    for (int f = 0; f < kFrames; ++f) {
      if (f == 300) qorvak_reset_kws_state(t.get());  // no member named after the module: ignored
      if (f == 560) {
        before_reset = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
      }
      if (f == 560 || f == 700) qorvak_set_module_parameter(t.get(), R"({"qorvak_wake2":{"kws_frame_count":0}})");
      t.frame(s, f, out.data() + f * kFrame);
    }
  }
  const std::string after_reset = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(before_reset, "channel:"), 0u);
  EXPECT_EQ(count(before_reset, "first wakeup : frm: "), 560u);
  EXPECT_NE(before_reset.find("first wakeup : frm: 301   301"), std::string::npos);
  EXPECT_EQ(count(after_reset, "first wakeup"), 0u);
  // The far end was active at the decision after init, which therefore
  // never ran: the reset at frame 561 is the first decision, with nothing
  // to compare yet; the one at 701 compares and logs.
  ASSERT_EQ(count(after_reset, "channel: frm: "), 1u) << after_reset.substr(0, 2000);
  const size_t last = after_reset.rfind("channel: frm: 701  ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(after_reset.substr(after_reset.find('\n', last) - 3, 3), ", 1") << after_reset.substr(last, 80);
  // Source 1 (microphone 1, echo-cancelled, one separation block late)
  // carries the talker 6 dB louder than microphone 0.
  const size_t lag = 640, b = 710 * kFrame, e = 790 * kFrame;
  const double out_db = level_db(out, b, e);
  EXPECT_GT(out_db - level_db(s.mic[0], b - lag, e - lag), 3.0);
  EXPECT_NEAR(out_db - level_db(s.mic[1], b - lag, e - lag), 0.0, 2.0);
}

class AudioHostScene : public testing::TestWithParam<float> {
 protected:
  static bool write_wav(const std::string& path, const std::vector<float>& a, const std::vector<float>& b) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    const std::vector<float> x = interleave(a, b);
    sf_writef_float(f, x.data(), static_cast<sf_count_t>(a.size()));
    sf_close(f);
    return true;
  }
  static std::vector<float> read_channel0(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> x(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(f, x.data(), info.frames);
    sf_close(f);
    std::vector<float> out(static_cast<size_t>(info.frames));
    for (size_t i = 0; i < out.size(); ++i) out[i] = x[i * static_cast<size_t>(info.channels)];
    return out;
  }
  int run(const std::vector<std::string>& args, std::string* printed) {
    const std::string prog = qktest::bin_dir() + "/qorvak_audiohost";
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out_path = root_.path() + "/stdout.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int code = -1;
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&fa);
    *printed = qktest::read_file(out_path);
    return code;
  }
  qktest::ScopedRoot root_;
};

// Far-end speech in both microphones through the room, a near talker and
// noise: the echo-only stretch drops by 15 dB or more once converged (also
// with reference 1 silent) and the near talker stays.
TEST_P(AudioHostScene, EchoGoesAndTheNearTalkerStays) {
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox needed";
  const WakeScene s = make_wake_scene(GetParam(), true);
  ASSERT_TRUE(s.ok());
  const std::string dir = root_.path();
  ASSERT_TRUE(write_wav(dir + "/mic.wav", s.mic[0], s.mic[1]));
  ASSERT_TRUE(write_wav(dir + "/ref.wav", s.ref[0], s.ref[1]));
  std::string printed;
  ASSERT_EQ(run({"--pipeline", std::string(QK_PIPELINE_DIR) + "/kws_16k.json", "--mic", dir + "/mic.wav", "--ref",
                 dir + "/ref.wav", "--out", dir + "/out.wav"},
                &printed),
            0)
      << printed.substr(0, 2000);
  const std::vector<float> out = read_channel0(dir + "/out.wav");
  ASSERT_EQ(out.size(), s.samples());
  // The engine's output lags by 320 samples; the task may add whole frames.
  double best = -1e9;
  size_t lag = 320;
  for (size_t l = 320; l <= 320 + 4 * kFrame; l += kFrame) {
    const std::vector<float> shifted(out.begin() + static_cast<long>(l), out.end());
    const double d = qktest::sdr_db(s.near[0], shifted, (kFarEndFrame + 20) * kFrame, (kFrames - 10) * kFrame - l, 0);
    if (d > best) best = d, lag = l;
  }
  const size_t b = 200 * kFrame, e = kNearStartFrame * kFrame;
  const double erle = level_db(s.mic[0], b, e) - level_db(out, b + lag, e + lag);
  const size_t nb = (kFarEndFrame + 20) * kFrame, ne = (kFrames - 10) * kFrame - lag;
  const double kept = level_db(out, nb + lag, ne + lag) - level_db(s.mic[0], nb, ne);
  RecordProperty("erle_db", std::to_string(erle));
  RecordProperty("near_sdr_db", std::to_string(best));
  std::printf("reference 1 x %.1f: lag %zu, echo drop %.1f dB, near level %+.1f dB, near SDR %.1f dB\n", GetParam(),
              lag, erle, kept, best);
  EXPECT_GE(erle, 15.0);
  EXPECT_NEAR(kept, 0.0, 2.0);
  EXPECT_GT(best, 8.0);
}

INSTANTIATE_TEST_SUITE_P(References, AudioHostScene, testing::Values(0.8f, 0.0f),
                         [](const testing::TestParamInfo<float>& i) {
                           return std::string(i.param > 0 ? "BothPlaying" : "ReferenceOneSilent");
                         });

}  // namespace
}  // namespace qk::waketest
