// The shipped keyword pipeline (pipelines/kws_16k.json) through the task
// interface of the pipeline engine and through qorvak_audiohost, on the
// 16 kHz echo scene of the keyword engine's tests.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "audiohost_run.h"
#include "qorvak_voxpipe.h"
#include "test_root.h"
#include "text_file.h"
#include "tests/wake_scene.h"
#include "captured_stdout.h"

namespace qk::waketest {
namespace {

// The shipped document, with merge parameters replaced ("key": value
// pairs as they appear in it).
std::string document(const std::vector<std::pair<std::string, std::string>>& changes = {}) {
  std::string doc = qktest::read_file(std::string(QK_PIPELINE_DIR "/kws_16k.json"));
  for (const auto& [from, to] : changes) {
    const size_t at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) doc.replace(at, from.size(), to);
  }
  return doc;
}

// The gain control lifts the talker: level comparisons run without it.
const std::vector<std::pair<std::string, std::string>> kNoGain = {
    {"\"kws_2mic_agc_en\": 1", "\"kws_2mic_agc_en\": 0"}};

const std::vector<std::pair<std::string, std::string>> kNoSuppressor = {
    {"\"kws_2mic_ns_en\": 1", "\"kws_2mic_ns_en\": 0"}};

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
  explicit KwsTask(const char* key, const std::string& doc = document()) {
    task_ = qorvak_new_qktask(key, 0);
    EXPECT_NE(task_, nullptr);
    qorvak_set_enable_log(task_, 0);
    qorvak_set_samplerate(task_, 16000);
    qorvak_set_channels(task_, 2);
    qorvak_set_far_samplerate(task_, 16000);
    qorvak_set_far_channels(task_, 2);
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
  qktest::CaptureStdout();
  {
    // The trained suppressor is not linear in the level: it runs off, so
    // the two outputs differ by the start-up factor alone.
    KwsTask plain("wake2_plain", document(kNoSuppressor)), moved("wake2_moved", document(kNoSuppressor));
    qorvak_set_module_parameter(moved.get(), R"({"qorvak_wake2":{"kws_frame_count":100}})");
    for (int f = 0; f < 80; ++f) {
      plain.frame(s, f, a.data() + f * kFrame);
      moved.frame(s, f, b.data() + f * kFrame);
    }
  }
  qktest::GetCapturedStdout();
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
  qktest::CaptureStdout();
  std::string before_reset;
  {
    KwsTask t("wake2_lock", document(kNoGain));
    for (int f = 0; f < kFrames; ++f) {
      if (f == 300) qorvak_reset_kws_state(t.get());  // no member named after the module: ignored
      if (f == 560) {
        before_reset = qktest::GetCapturedStdout();
        qktest::CaptureStdout();
      }
      if (f == 560 || f == 700) qorvak_set_module_parameter(t.get(), R"({"qorvak_wake2":{"kws_frame_count":0}})");
      t.frame(s, f, out.data() + f * kFrame);
    }
  }
  const std::string after_reset = qktest::GetCapturedStdout();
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
  // The decision takes the separated source with more band energy.
  double e0 = 0.0, e1 = 0.0;
  int chosen = -1;
  ASSERT_EQ(std::sscanf(after_reset.c_str() + last, "channel: frm: 701  %lf   %lf , %d", &e0, &e1, &chosen), 3);
  EXPECT_EQ(chosen, e0 > e1 ? 0 : 1) << after_reset.substr(last, 80);
  // That source carries the talker, who is 6 dB louder on microphone 1 than
  // on microphone 0 (separation projected back, one block late).
  const size_t lag = 640, b = 710 * kFrame, e = 790 * kFrame;
  const double out_db = level_db(out, b, e);
  EXPECT_GT(out_db - level_db(s.mic[0], b - lag, e - lag), 3.0);
  EXPECT_NEAR(out_db - level_db(s.mic[1], b - lag, e - lag), 0.0, 2.0);
}

class AudioHostRun : public testing::Test {
 protected:
  static bool write_wav(const std::string& path, const std::vector<float>& a, const std::vector<float>& b) {
    return qktest::write_wav_channels(path, {a, b}, kRate);
  }
  static std::vector<float> read_channel0(const std::string& path) {
    const std::vector<std::vector<float>> ch = qktest::read_wav_channels(path);
    return ch.empty() ? std::vector<float>{} : ch[0];
  }
  int run(const std::vector<std::string>& args, std::string* printed) {
    const std::string out_path = root_.path() + "/stdout.txt";
    const int code = qktest::spawn_audiohost(args, out_path, "");
    *printed = qktest::read_file(out_path);
    return code;
  }
  // The document with changes, written into the state root.
  std::string pipeline(const std::vector<std::pair<std::string, std::string>>& changes) {
    const std::string path = root_.path() + "/kws.json";
    qktest::write_file(path, document(changes));
    return path;
  }
  qktest::ScopedRoot root_;
};

class AudioHostScene : public AudioHostRun, public testing::WithParamInterface<float> {};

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
  ASSERT_EQ(run({"--pipeline", pipeline(kNoGain), "--mic", dir + "/mic.wav", "--ref",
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

// Spectra of x (320-point frames, hop 160, periodic Hann) from sample
// offset `at`, frames [0, frames).
std::vector<std::complex<double>> stft(const std::vector<float>& x, size_t at, int frames) {
  constexpr int n = 320, bins = 161;
  static const std::vector<std::complex<double>> tw = [] {
    std::vector<std::complex<double>> t(n);
    for (int i = 0; i < n; ++i) t[static_cast<size_t>(i)] = std::polar(1.0, -2.0 * M_PI * i / n);
    return t;
  }();
  std::vector<std::complex<double>> s(static_cast<size_t>(frames) * bins);
  std::vector<double> fr(n);
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < n; ++i) {
      const size_t k = at + static_cast<size_t>(f) * kFrame + static_cast<size_t>(i);
      fr[static_cast<size_t>(i)] = (k < x.size() ? x[k] : 0.0f) * (0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
    }
    for (int b = 0; b < bins; ++b) {
      std::complex<double> acc;
      for (int i = 0; i < n; ++i) acc += fr[static_cast<size_t>(i)] * tw[static_cast<size_t>((b * i) % n)];
      s[static_cast<size_t>(f) * bins + b] = acc;
    }
  }
  return s;
}

// Signal-to-interference ratio of y for talker t against the other: per bin
// and window of 50 frames, y is fitted by least squares as a S_0 + b S_1
// from the dry talkers' spectra (the room and the separation are short
// filters, one factor per bin); the fitted parts give the ratio. Bins 3 to
// 150 (150 Hz to 7.5 kHz).
double sir_db(const std::vector<std::complex<double>> src[2], const std::vector<std::complex<double>>& y,
              int frames, int t) {
  constexpr int bins = 161, win = 50;
  double part[2] = {0.0, 0.0};
  for (int w0 = 0; w0 + win <= frames; w0 += win) {
    for (int b = 3; b <= 150; ++b) {
      std::complex<double> g00, g01, g11, r0, r1;
      for (int f = w0; f < w0 + win; ++f) {
        const size_t i = static_cast<size_t>(f) * bins + b;
        const auto s0 = src[0][i], s1 = src[1][i];
        g00 += std::conj(s0) * s0;
        g01 += std::conj(s0) * s1;
        g11 += std::conj(s1) * s1;
        r0 += std::conj(s0) * y[i];
        r1 += std::conj(s1) * y[i];
      }
      const std::complex<double> det = g00 * g11 - g01 * std::conj(g01);
      if (std::abs(det) < 1e-12 * std::abs(g00 * g11)) continue;
      const std::complex<double> a = (g11 * r0 - g01 * r1) / det, c = (g00 * r1 - std::conj(g01) * r0) / det;
      part[0] += std::norm(a) * g00.real();
      part[1] += std::norm(c) * g11.real();
    }
  }
  return 10.0 * std::log10((part[t] + 1e-30) / (part[1 - t] + 1e-30));
}

// Two talkers in a two-microphone room, the far end silent, separation with
// bf_alpha 0.99. The detector's count starts at -K through the module
// parameter call (the host sends it before the first block), so it passes
// 1 (a detection) at frame K. Every count up to 1 is a decision over the
// frame before, so the last one, at K, takes the separated source with more
// band energy in the frames just before K: K is put where talker 1 speaks
// and talker 0 pauses, and from then on the output must follow talker 1,
// whom microphone 0 hears weaker than talker 0.
TEST_F(AudioHostRun, LockedOutputFollowsTheTalkerOfTheDetection) {
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox needed";
  const size_t n = static_cast<size_t>(kFrames) * kFrame;
  std::vector<float> dry[2] = {
      qktest::spoken("en-us", "Seven big ships sailed across the cold grey sea before the storm came in.", kRate),
      qktest::spoken("en-gb-x-rp",
                     "Peter Piper picked a peck of pickled peppers. How much wood would a woodchuck chuck?", kRate)};
  ASSERT_FALSE(dry[0].empty() || dry[1].empty());
  dry[0] = scaled_to(qktest::fill_to(dry[0], n, kRate), 0.03);
  dry[1] = scaled_to(qktest::fill_to(dry[1], n, kRate), 0.045);
  const int delay[2][2] = {{0, 4}, {5, 0}};
  const float gain[2][2] = {{1.0f, 0.5f}, {0.6f, 1.0f}};
  const qktest::TwoMicScene room = qktest::two_mic_room(dry, delay, gain, 200, 31);
  const std::vector<float> silent(n, 0.0f);
  const std::string dir = root_.path();
  ASSERT_TRUE(write_wav(dir + "/mic.wav", room.mics[0], room.mics[1]));
  ASSERT_TRUE(write_wav(dir + "/ref.wav", silent, silent));
  // K: the frame in 400..600 whose six frames before hold the most of
  // talker 1 against talker 0 (while talker 1 is well audible).
  int K = 0;
  double best_ratio = 0.0;
  const double mean1 = qktest::energy(dry[1], 0, n) / kFrames;
  for (int k = 400; k < 600; ++k) {
    const size_t b = static_cast<size_t>(k - 6) * kFrame, e = static_cast<size_t>(k) * kFrame;
    const double e0 = qktest::energy(dry[0], b, e), e1 = qktest::energy(dry[1], b, e);
    if (e1 < 6.0 * mean1) continue;
    const double r = e1 / (e0 + 1e-12);
    if (r > best_ratio) best_ratio = r, K = k;
  }
  ASSERT_GT(best_ratio, 30.0);
  // The engine writes its log file when its folder exists.
  ASSERT_TRUE(platform::make_dirs(dir + "/C/qorvaktest"));
  qktest::write_file(dir + "/params.json", R"({"qorvak_wake2":{"kws_frame_count":)" + std::to_string(-K) + "}}");
  std::string printed;
  ASSERT_EQ(run({"--pipeline", pipeline({{"\"kws_2mic_bf_alpha\": 0.999", "\"kws_2mic_bf_alpha\": 0.99"}}), "--mic",
                 dir + "/mic.wav", "--ref", dir + "/ref.wav", "--params", dir + "/params.json", "--out",
                 dir + "/out.wav"},
                &printed),
            0)
      << printed.substr(0, 2000);
  const std::vector<float> out = read_channel0(dir + "/out.wav");
  ASSERT_EQ(out.size(), n);
  // The engine's log: the configuration, and the decisions of the frames up
  // to K, the last one at frame K.
  const std::string log = qktest::read_file(dir + "/C/qorvaktest/qorvaklog_vesperra.txt");
  EXPECT_NE(log.find("bf_alpha=0.990000"), std::string::npos) << log.substr(0, 3000);
  const size_t last = log.rfind("channel: frm: ");
  ASSERT_NE(last, std::string::npos);
  long long frame = 0;
  double e0 = 0.0, e1 = 0.0;
  int chosen = -1;
  ASSERT_EQ(std::sscanf(log.c_str() + last, "channel: frm: %lld  %lf   %lf , %d", &frame, &e0, &e1, &chosen), 4);
  EXPECT_EQ(frame, K + 1);  // the engine counts frames from 1
  EXPECT_EQ(chosen, e0 > e1 ? 0 : 1);

  // From 50 frames after the decision: the output (lag 320 samples) against
  // microphone 0, both measured for talker 1.
  const size_t from = static_cast<size_t>(K + 50) * kFrame;
  const int frames = (kFrames - K - 60) / 50 * 50;
  const std::vector<std::complex<double>> src[2] = {stft(dry[0], from, frames), stft(dry[1], from, frames)};
  const double mic_sir = sir_db(src, stft(room.mics[0], from, frames), frames, 1);
  double out_sir = -1e9;
  for (size_t lag = 320; lag <= 640; lag += kFrame)
    out_sir = std::max(out_sir, sir_db(src, stft(out, from + lag, frames), frames, 1));
  RecordProperty("mic0_sir_db", std::to_string(mic_sir));
  RecordProperty("out_sir_db", std::to_string(out_sir));
  std::printf("detection at frame %d; talker 1: microphone 0 SIR %.1f dB, locked output SIR %.1f dB\n", K, mic_sir,
              out_sir);
  EXPECT_GE(out_sir, mic_sir + 3.0);
}

}  // namespace
}  // namespace qk::waketest
