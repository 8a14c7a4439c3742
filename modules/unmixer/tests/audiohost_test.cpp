// qorvak_audiohost runs pipelines/unmixer_48k.json on a generated scene:
// far-end speech on reference channel 0 echoed into both microphones, then
// two talkers with a silent reference; sox noise throughout. The echo goes
// while the reference talks, and the talkers come out separated while it
// is silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audiohost_run.h"
#include "scenes.h"
#include "signal_metrics.h"
#include "test_root.h"
#include "test_signals.h"

namespace {

// Builds a 16 s scene at 48 kHz, 6 s of echo and then 10 s of two talkers, writes it to WAV files,
// runs the host program on them and measures what comes back. The echo part is judged by the drop
// in energy from microphone to output. The talker part fits each output with short filters of the
// two talkers' images at microphone 0, then compares the energies of the two fits with the
// talkers' ratio at the input. The images are therefore kept apart from the mix, where that ratio
// could no longer be read.
constexpr int kRate = 48000;
constexpr size_t kFrame = 480;
constexpr size_t kEchoFrames = 600;      // reference talking
constexpr size_t kTalkerFrames = 1000;   // reference silent, two talkers

int run_host(const std::vector<std::string>& args, const std::string& log) {
  return qktest::spawn_audiohost(args, log, "");
}

std::vector<float> scaled_to(std::vector<float> x, double rms) {
  double e = 0;
  for (float v : x) e += double(v) * v;
  const double g = rms / std::sqrt(e / double(x.size()) + 1e-30);
  for (float& v : x) v = float(v * g);
  return x;
}

// Solves the normal equations A x = b (n x n, symmetric positive) in place.
std::vector<double> solve(std::vector<double> A, std::vector<double> b, size_t n) {
  // The elimination below swaps no rows, so a zero pivot would break it. A silent source gives a
  // zero row, whose pivot becomes 1e-21 here and whose taps then come out as 0.
  for (size_t i = 0; i < n; ++i) A[i * n + i] += 1e-9 * (A[i * n + i] + 1e-12);
  for (size_t c = 0; c < n; ++c) {
    const double p = A[c * n + c];
    for (size_t r = c + 1; r < n; ++r) {
      const double f = A[r * n + c] / p;
      if (f == 0.0) continue;
      for (size_t k = c; k < n; ++k) A[r * n + k] -= f * A[c * n + k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  // Back substitution from the last unknown. Testing before decrementing visits n - 1 down to 0
  // without using a wrapped unsigned index.
  for (size_t c = n; c-- > 0;) {
    double s = b[c];
    for (size_t k = c + 1; k < n; ++k) s -= A[c * n + k] * x[k];
    x[c] = s / A[c * n + c];
  }
  return x;
}

// Energies of the parts of y explained by short filters of a and of b
// (least squares, 16 kHz, around the lag of y behind them).
struct Parts {
  double a = 0, b = 0;
};
// Solves for both filters in one system of 96 unknowns, so that what one source already explains
// is not credited again to the other. The three signals must reach at least to `to`; averaging
// groups of three samples brings them to 16 kHz.
Parts explained(const std::vector<float>& a48, const std::vector<float>& b48, const std::vector<float>& y48,
                size_t from, size_t to) {
  auto dec = [&](const std::vector<float>& x) {
    std::vector<double> d((to - from) / 3);
    for (size_t i = 0; i < d.size(); ++i) d[i] = (double(x[from + 3 * i]) + x[from + 3 * i + 1] + x[from + 3 * i + 2]) / 3.0;
    return d;
  };
  const std::vector<double> a = dec(a48), b = dec(b48), y = dec(y48);
  // Lag of y behind the mixture, 0 .. 100 ms.
  size_t lag = 0;
  // Starting below zero lets lag 0 stand when every correlation is zero. Magnitudes are compared
  // because an output may come out with its sign flipped.
  double best = -1;
  for (size_t l = 0; l < 1600; l += 2) {
    double c = 0;
    for (size_t i = 0; i + l < y.size(); i += 3) c += (a[i] + b[i]) * y[i + l];
    if (std::fabs(c) > best) best = std::fabs(c), lag = l;
  }
  // Tap 16 sits exactly at the lag; taps 0 to 15 look up to 1 ms ahead of it and taps 17 to 47
  // look up to 31 samples behind, which covers a lag that is slightly off.
  constexpr int kBefore = 16, kTaps = 48;
  const size_t n = 2 * kTaps;
  std::vector<double> A(n * n, 0.0), rhs(n, 0.0), row(n);
  const size_t first = lag + kTaps, last = y.size();
  for (size_t t = first; t < last; ++t) {
    const size_t base = t - lag + kBefore;  // input index of tap 0
    for (int j = 0; j < kTaps; ++j) {
      // Inputs past the end count as zero. With lag 0 and the last t, base is size + 15, so taps 0
      // to 15 fall outside.
      row[size_t(j)] = base >= size_t(j) && base - size_t(j) < a.size() ? a[base - size_t(j)] : 0.0;
      row[size_t(kTaps + j)] = base >= size_t(j) && base - size_t(j) < b.size() ? b[base - size_t(j)] : 0.0;
    }
    for (size_t i = 0; i < n; ++i) {
      rhs[i] += row[i] * y[t];
      // Only the upper triangle is summed, as the matrix is symmetric; the loop after this one
      // mirrors it, since solve() reads the lower half too.
      for (size_t k = i; k < n; ++k) A[i * n + k] += row[i] * row[k];
    }
  }
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < i; ++k) A[i * n + k] = A[k * n + i];
  const std::vector<double> h = solve(A, rhs, n);
  Parts p;
  for (size_t t = first; t < last; ++t) {
    const size_t base = t - lag + kBefore;
    double fa = 0, fb = 0;
    for (int j = 0; j < kTaps; ++j) {
      if (base < size_t(j) || base - size_t(j) >= a.size()) continue;
      fa += h[size_t(j)] * a[base - size_t(j)];
      fb += h[size_t(kTaps + j)] * b[base - size_t(j)];
    }
    p.a += fa * fa;
    p.b += fb * fb;
  }
  return p;
}

// Takes a ratio of energies, not amplitudes. The floor turns a ratio of 0 into -300 dB instead of
// minus infinity.
double db(double r) { return 10.0 * std::log10(std::max(r, 1e-30)); }

TEST(UnmixerAudioHost, CancelsTheEchoThenSeparatesTheTalkers) {
  qktest::ScopedRoot root;
  ASSERT_TRUE(qktest::speech_tools_available()) << "espeak-ng and sox are needed (scripts/setup.sh)";
  const std::string dir = root.path();
  const size_t echo_n = kEchoFrames * kFrame, talk_n = kTalkerFrames * kFrame, n = echo_n + talk_n;

  std::vector<float> far = qktest::spoken("en-us", "Good morning everybody, the meeting starts in five minutes, "
                                          "please check that your microphone works.", kRate);
  std::vector<float> ta = qktest::spoken("en-us", "The quick brown fox jumps over the lazy dog. She sells sea "
                                         "shells by the sea shore.", kRate);
  std::vector<float> tb = qktest::spoken("en-gb-x-rp", "Peter Piper picked a peck of pickled peppers. How much "
                                         "wood would a woodchuck chuck?", kRate);
  const std::string noise_path = dir + "/noise.wav";
  ASSERT_TRUE(qktest::run_program({"sox", "-R", "-n", "-r", std::to_string(kRate), "-b", "16", "-c", "1", noise_path,
                                   "synth", std::to_string(double(n) / kRate + 0.1), "pinknoise", "vol", "0.01"}));
  std::vector<float> noise = qktest::read_wav_mono(noise_path);
  ASSERT_FALSE(far.empty() || ta.empty() || tb.empty() || noise.size() < n);

  // Scaling comes before the zero padding. Done after it, the 10 s of silence would count in the
  // RMS and make the speech about 1.63 times (sqrt(16/6)) too loud.
  far = scaled_to(qktest::fill_to(far, echo_n, kRate), 0.1);
  far.resize(n, 0.0f);
  const std::vector<float> talkers[2] = {scaled_to(qktest::fill_to(ta, talk_n, kRate), 0.05),
                                         scaled_to(qktest::fill_to(tb, talk_n, kRate), 0.05)};
  // Each talker louder and 5 samples earlier at its own microphone.
  const int delay[2][2] = {{0, 5}, {5, 0}};
  // The factor 0.5 puts the other talker about 6 dB lower on the direct path. Both tables are
  // symmetric, so the order of their indices does not matter.
  const float gain[2][2] = {{1.0f, 0.5f}, {0.5f, 1.0f}};
  const qktest::TwoMicScene scene = qktest::two_mic_room(talkers, delay, gain, 480, 7);

  std::vector<std::vector<float>> mic(2, std::vector<float>(n, 0.0f));
  std::vector<float> img[2] = {std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};  // at microphone 0
  for (int m = 0; m < 2; ++m) {
    const std::vector<float> echo = aectest::convolve(far, aectest::room_ir(240 + 24 * m, 1200, 0.5f, 20 + unsigned(m)));
    for (size_t i = 0; i < n; ++i) {
      // The two microphones share one noise signal, at 0.7 of the level in the second. The
      // division brings 16-bit sample values to the +-1 range of the speech.
      mic[size_t(m)][i] = echo[i] + noise[i] / 32768.0f * (m ? 0.7f : 1.0f);
      if (i >= echo_n) mic[size_t(m)][i] += scene.mics[m][i - echo_n];
    }
  }
  for (int t = 0; t < 2; ++t)
    for (size_t i = 0; i < talk_n; ++i) img[t][echo_n + i] = scene.images[t][0][i];

  ASSERT_TRUE(qktest::write_wav_channels(dir + "/mic.wav", mic, kRate));
  ASSERT_TRUE(qktest::write_wav_channels(dir + "/ref.wav", {far, std::vector<float>(n, 0.0f)}, kRate));
  ASSERT_EQ(run_host({"--pipeline", std::string(QK_PIPELINE_DIR "/unmixer_48k.json"), "--mic", dir + "/mic.wav",
                      "--ref", dir + "/ref.wav", "--out", dir + "/out.wav"},
                     dir + "/stdout.txt"),
            0)
      << qktest::read_file(dir + "/stdout.txt");
  const auto out = qktest::read_wav_channels(dir + "/out.wav");
  ASSERT_EQ(out.size(), 2u);
  ASSERT_GE(out[0].size(), n);

  // Echo: after 3 s of convergence, to the end of the far-end talk.
  for (int m = 0; m < 2; ++m) {
    double in = 0, res = 0;
    // Covers samples 144000 to 283199, stopping 100 ms before the talkers start so that their
    // speech cannot count as leftover echo.
    for (size_t i = 300 * kFrame; i < echo_n - 10 * kFrame; ++i) {
      in += double(mic[size_t(m)][i]) * mic[size_t(m)][i];
      res += double(out[size_t(m)][i]) * out[size_t(m)][i];
    }
    // Needs no alignment of output with input, as only energies over the window are compared. The
    // 15 dB limit means at most about 1/32 of the energy is left.
    RecordProperty("erle_db_" + std::to_string(m), std::to_string(db(in / res)));
    EXPECT_GE(db(in / res), 15.0) << "microphone " << m;
  }

  // Separation over the last 6 s of the two talkers.
  const size_t from = echo_n + 400 * kFrame, to = n;
  const double sir_in[2] = {db(qktest::energy(img[0], from, to) / qktest::energy(img[1], from, to)),
                            db(qktest::energy(img[1], from, to) / qktest::energy(img[0], from, to))};
  // The talkers come through: no output is far below the microphones.
  for (int o = 0; o < 2; ++o) {
    // The separation figure below is a ratio and would not show an output that is almost silent,
    // so the level is checked on its own.
    const double level = db(qktest::energy(out[size_t(o)], from, to) / qktest::energy(mic[0], from, to));
    RecordProperty("talker_level_db_" + std::to_string(o), std::to_string(level));
    EXPECT_GT(level, -15.0) << "output " << o;
  }
  Parts p[2];
  for (int o = 0; o < 2; ++o) p[o] = explained(img[0], img[1], out[size_t(o)], from, to);
  // Output 0 for talker 0 and output 1 for talker 1, or the other way round.
  const double straight = 0.5 * (db(p[0].a / p[0].b) - sir_in[0] + db(p[1].b / p[1].a) - sir_in[1]);
  const double swapped = 0.5 * (db(p[0].b / p[0].a) - sir_in[1] + db(p[1].a / p[1].b) - sir_in[0]);
  RecordProperty("sir_improvement_db", std::to_string(std::max(straight, swapped)));
  EXPECT_GE(std::max(straight, swapped), 3.0) << "straight " << straight << " swapped " << swapped;
}

}  // namespace
