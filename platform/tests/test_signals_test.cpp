// The test signals' convolution: its FFT path must give the direct sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <random>
#include <vector>

#include "ns_scenes.h"
#include "signal_metrics.h"
#include "test_signals.h"

namespace {

TEST(TestSignalsConvolve, EveryPathGivesTheDirectSum) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, 1.0f);
  struct Case {
    size_t x_len, h_len, zeros_from;  // taps from zeros_from on are 0
  } cases[] = {{5000, 10, 10}, {5000, 3000, 3000}, {20000, 1500, 900}, {700, 2000, 2000}, {1, 100, 100}};
  for (const Case& c : cases) {
    std::vector<float> x(c.x_len), h(c.h_len, 0.0f);
    for (float& v : x) v = g(rng);
    for (size_t k = 0; k < c.zeros_from; ++k) h[k] = g(rng) * std::exp(-float(k) / 300.0f);
    const std::vector<float> y = aectest::convolve(x, h);
    ASSERT_EQ(y.size(), x.size());
    double worst = 0.0;
    for (size_t n = 0; n < x.size(); ++n) {
      double acc = 0.0;
      for (size_t k = 0; k < h.size() && k <= n; ++k) acc += double(h[k]) * x[n - k];
      worst = std::max(worst, std::abs(acc - y[n]));
    }
    EXPECT_LT(worst, 1e-3) << c.x_len << " samples, " << c.h_len << " taps";
  }
}

}  // namespace

// The scene builder convolves through one FFT: it must agree with the
// direct sum (to float rounding) for lengths on and off a power of two.
TEST(NsScenes, FftConvolutionMatchesTheDirectSum) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  for (const auto& [nx, nh] : {std::pair<size_t, size_t>{1, 1}, {1000, 37}, {4096, 1}, {3001, 2048}}) {
    std::vector<float> x(nx), h(nh);
    for (float& v : x) v = g(rng);
    for (float& v : h) v = g(rng);
    const std::vector<float> want = aectest::convolve(x, h), got = qktest::fft_convolve(x, h);
    ASSERT_EQ(got.size(), want.size());
    double err = 0.0, ref = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
      err = std::max(err, double(std::fabs(got[i] - want[i])));
      ref = std::max(ref, double(std::fabs(want[i])));
    }
    EXPECT_LE(err, 1e-5 * ref) << nx << " x " << nh;
  }
}

// The shipped set loads, the talker starts after the stretch of noise
// alone, and a scene has the SNR and level asked for on the first
// microphone.
TEST(NsScenes, SceneHasTheAskedSnrAndLevel) {
  qktest::NsSceneSet set;
  std::string error;
  ASSERT_TRUE(qktest::load_ns_scene_set(QK_NS_SCENES_DIR, &set, &error)) << error;
  EXPECT_EQ(set.rate, 48000);
  EXPECT_GE(set.lead, size_t(set.rate / 2));
  for (const auto& [mics, snr] : {std::pair<int, double>{2, 0.0}, {4, 10.0}}) {
    const auto s = qktest::make_ns_scene(set, mics, "pink", snr, -30.0);
    ASSERT_EQ(s.noisy.size(), size_t(mics));
    const size_t b = set.lead, e = set.speech.size();
    double speech = 0.0, noise = 0.0;
    for (size_t i = b; i < e; ++i) {
      speech += double(s.clean[0][i]) * s.clean[0][i];
      noise += double(s.noisy[0][i] - s.clean[0][i]) * (s.noisy[0][i] - s.clean[0][i]);
    }
    EXPECT_NEAR(10.0 * std::log10(speech / noise), snr, 0.01);
    EXPECT_NEAR(10.0 * std::log10(speech / double(e - b)), -30.0, 0.01);
    // Noise alone before the talker (the FFT leaves rounding noise there).
    EXPECT_LT(qktest::energy(s.clean[0], 0, set.lead / 2), 1e-9 * speech);
    EXPECT_GT(qktest::energy(s.noisy[0], 0, set.lead / 2), 0.0);
    // Noise added to a clean scene made before gives the same scene.
    const auto clean = qktest::make_ns_scene(set, mics, "", snr, -30.0);
    const auto added = qktest::add_ns_noise(set, clean, "pink", snr);
    EXPECT_TRUE(added.noisy == s.noisy && added.clean == s.clean) << mics << " microphones";
  }
  EXPECT_THROW(qktest::make_ns_scene(set, 3, "pink", 0.0), std::invalid_argument);
  EXPECT_THROW(qktest::make_ns_scene(set, 2, "rain", 0.0), std::invalid_argument);
}

// The lag search scores every lag through one cross-correlation: it must
// pick what the direct normalised search picks, for an output that is a
// delayed, scaled and noisy copy, one cut short before the last lag's
// window ends, one that is silent, and one where two echoes of nearly the
// same strength compete.
TEST(SignalMetrics, BestLagIsTheDirectSearchs) {
  auto direct = [](const std::vector<float>& ref, const std::vector<float>& out, size_t b, size_t e, size_t max) {
    size_t best = 0;
    double best_c = -1e300;
    for (size_t lag = 0; lag <= max; ++lag) {
      double ro = 0, oo = 0;
      for (size_t i = b; i < e && i + lag < out.size(); ++i) {
        ro += double(ref[i]) * out[i + lag];
        oo += double(out[i + lag]) * out[i + lag];
      }
      const double c = oo > 0 ? ro / std::sqrt(oo) : -1e300;
      if (c > best_c) best_c = c, best = lag;
    }
    return best;
  };
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  struct Case {
    const char* name;
    size_t n, out_n, delay, second_delay;  // second_delay 0: one echo
    float noise, second_gain;
  } cases[] = {
      {"delayed copy", 6000, 6000, 237, 0, 0.3f, 0.0f},
      {"cut short", 6000, 4100, 411, 0, 0.1f, 0.0f},
      {"silent", 6000, 6000, 0, 0, 0.0f, 0.0f},
      {"two echoes", 6000, 6000, 90, 310, 0.05f, 0.999f},
  };
  for (const Case& c : cases) {
    std::vector<float> ref(c.n), out(c.out_n, 0.0f);
    for (float& v : ref) v = g(rng);
    if (std::string(c.name) != "silent") {
      for (size_t i = 0; i < c.out_n; ++i) {
        if (i >= c.delay && i - c.delay < c.n) out[i] += 0.5f * ref[i - c.delay];
        if (c.second_delay && i >= c.second_delay) out[i] += 0.5f * c.second_gain * ref[i - c.second_delay];
        out[i] += c.noise * g(rng);
      }
    }
    const size_t b = 1000, e = 4000, max = 500;
    const size_t want = direct(ref, out, b, e, max);
    EXPECT_EQ(qktest::best_lag(ref, out, b, e, max), want) << c.name;
    if (std::string(c.name) != "silent" && std::string(c.name) != "two echoes") {
      EXPECT_EQ(want, c.delay) << c.name;
    }
  }
}

// The phase-blind level: a filter that only turns phase (an all-pass, or a
// fixed high-pass far below the signal's band) keeps the level, where the
// projection on the reference counts the turn as loss; a plain gain is
// read exactly; noise that the reference does not explain averages out
// over the frames (what remains is its power over their number, here
// about 470); an output that is all such noise has no level.
TEST(SignalMetrics, CoherentLevelIsBlindToPhase) {
  const size_t n = 480000;
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  std::vector<float> ref(n), other(n);
  for (float& v : ref) v = g(rng);
  for (float& v : other) v = g(rng);
  // First-order all-pass y[i] = -a x[i] + x[i-1] + a y[i-1].
  auto all_pass = [](const std::vector<float>& x, double a) {
    std::vector<float> y(x.size());
    double x1 = 0.0, y1 = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double v = -a * x[i] + x1 + a * y1;
      x1 = x[i];
      y1 = v;
      y[i] = float(v);
    }
    return y;
  };
  struct Case {
    const char* name;
    std::vector<float> out;
    double want_db, tol_db;
    bool phase_turned;
  };
  std::vector<float> half(n), half_in_noise(n);
  for (size_t i = 0; i < n; ++i) {
    half[i] = 0.5f * ref[i];
    half_in_noise[i] = 0.5f * ref[i] + other[i];
  }
  const Case cases[] = {
      {"all-pass", all_pass(ref, 0.6), 0.0, 0.1, true},
      {"half the level", half, 20.0 * std::log10(0.5), 0.01, false},
      {"half the level in louder noise", half_in_noise, 20.0 * std::log10(0.5), 0.1, false},
      {"other noise only", other, -300.0, 0.0, false},
  };
  for (const Case& c : cases) {
    const double got = qktest::coherent_level_db(ref, c.out, 0, n);
    if (c.want_db <= -300.0) {
      EXPECT_LT(got, -20.0) << c.name;
    } else {
      EXPECT_NEAR(got, c.want_db, c.tol_db) << c.name;
    }
    if (c.phase_turned) {
      EXPECT_LT(qktest::projection_level_db(ref, c.out, 0, n), c.want_db - 3.0)
          << c.name << ": the projection counts the turn";
    }
  }
  EXPECT_LE(qktest::coherent_level_db(ref, ref, 0, 1000), -300.0) << "a stretch shorter than one frame";
}

// STOI on the stored talker: the talker itself (at any level) scores
// about 1, and the talker in white noise scores higher at every step up
// in SNR, noise alone lowest. (Noise alone does not score 0: where the
// talker's envelope dips 15 dB below the noise's, the clipping makes the
// noise follow it.) The silent stretch before the talker must not count:
// noise added there alone leaves the score of the talker itself.
TEST(NsScenes, StoiRanksIntelligibility) {
  qktest::NsSceneSet set;
  std::string error;
  ASSERT_TRUE(qktest::load_ns_scene_set(QK_NS_SCENES_DIR, &set, &error)) << error;
  const size_t b = set.lead / 2, e = std::min(set.speech.size(), set.lead + size_t(3 * set.rate));
  const std::vector<float> talker(set.speech.begin() + long(b), set.speech.begin() + long(e));
  const size_t start = set.lead - b;
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  std::vector<float> white(talker.size());
  for (float& v : white) v = g(rng);
  double speech_power = 0.0;
  for (size_t i = start; i < talker.size(); ++i) speech_power += double(talker[i]) * talker[i];
  speech_power /= double(talker.size() - start);
  auto with_noise = [&](double snr_db, size_t from, size_t to) {
    const double gain = std::sqrt(speech_power * std::pow(10.0, -snr_db / 10.0));
    std::vector<float> y = talker;
    for (size_t i = from; i < to; ++i) y[i] += float(gain * white[i]);
    return y;
  };

  std::vector<float> quiet = talker;
  for (float& v : quiet) v *= 0.01f;
  struct Case {
    const char* name;
    std::vector<float> processed;
    double lo, hi;
  } cases[] = {
      {"the talker itself", talker, 0.99, 1.0 + 1e-9},
      {"the talker 40 dB lower", quiet, 0.99, 1.0 + 1e-9},
      {"noise only before the talker", with_noise(0.0, 0, start / 2), 0.99, 1.0 + 1e-9},
  };
  for (const Case& c : cases) {
    const double d = qktest::stoi(talker, c.processed, set.rate);
    EXPECT_GE(d, c.lo) << c.name;
    EXPECT_LE(d, c.hi) << c.name;
  }
  double last = qktest::stoi(talker, white, set.rate);
  EXPECT_LT(last, 0.5) << "noise alone";
  for (double snr : {-15.0, -10.0, -5.0, 0.0, 5.0, 10.0, 20.0}) {
    const double d = qktest::stoi(talker, with_noise(snr, 0, talker.size()), set.rate);
    EXPECT_GT(d, last + 0.01) << snr << " dB SNR";
    last = d;
  }
  EXPECT_THROW(qktest::stoi(talker, white, 0), std::invalid_argument);
  EXPECT_THROW(qktest::stoi(talker, std::vector<float>(10), set.rate), std::invalid_argument);
  EXPECT_TRUE(std::isnan(qktest::stoi(std::vector<float>(4800), std::vector<float>(4800), 48000)));
}

// The active level counts the 10 ms frames within 40 dB of the loudest:
// a tone's level whatever silence or faint hiss lies between its bursts,
// a burst 35 dB down counted with it, nothing at all from silence.
TEST(SignalMetrics, ActivePowerLeavesPausesOut) {
  const int rate = 48000;
  const size_t frame = 480;
  // Bursts of whole frames at `db` relative to a full tone (amplitude 0.1,
  // mean square 0.005), between them frames of `gap_db` (or silence).
  auto make = [&](std::vector<std::pair<size_t, double>> bursts) {
    std::vector<float> x;
    for (const auto& [frames, db] : bursts) {
      const double a = 0.1 * std::pow(10.0, db / 20.0);
      for (size_t i = 0; i < frames * frame; ++i)
        x.push_back(db <= -200.0 ? 0.0f : float(a * std::sin(2.0 * M_PI * 1000.0 * double(i) / rate)));
    }
    return x;
  };
  const double tone = 0.005, faint = tone * std::pow(10.0, -3.5);  // 35 dB down
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, double>> bursts;
    double want;
  } cases[] = {
      {"a tone alone", {{50, 0.0}}, tone},
      {"pauses of silence", {{40, -300.0}, {50, 0.0}, {200, -300.0}, {50, 0.0}}, tone},
      {"pauses of hiss 50 dB down", {{40, -50.0}, {50, 0.0}, {200, -50.0}, {50, 0.0}}, tone},
      {"a burst 35 dB down", {{50, 0.0}, {50, -35.0}}, (tone + faint) / 2.0},
      {"silence", {{50, -300.0}}, 0.0},
  };
  for (const Case& c : cases) {
    const std::vector<float> x = make(c.bursts);
    const double got = qktest::active_power(x, 0, x.size(), rate);
    EXPECT_NEAR(got, c.want, 1e-3 * tone) << c.name;
  }
}

// The voices load with both sexes among them, their silences measured,
// and the 16 kHz copy keeps them in time. A voice scene has every voice
// at the asked active level, the noise at the asked SNR below it and the
// same in every voice's slot, the talker nowhere outside its stretch, and
// the same signal at every microphone.
TEST(NsScenes, VoiceSceneHasTheAskedSnrAndLevel) {
  qktest::NsSceneSet set;
  std::string error;
  ASSERT_TRUE(qktest::load_ns_scene_set(QK_NS_SCENES_DIR, &set, &error)) << error;
  ASSERT_GE(set.voices.size(), 2u);
  const auto sexes = [](const qktest::NsSceneSet& s, const char* sex) {
    return std::count_if(s.voices.begin(), s.voices.end(), [&](const qktest::NsVoice& v) { return v.sex == sex; });
  };
  EXPECT_GE(sexes(set, "female"), 1);
  EXPECT_GE(sexes(set, "male"), 1);
  const qktest::NsSceneSet at16 = qktest::resample_ns_scene_set(set, 16000);
  ASSERT_EQ(at16.voices.size(), set.voices.size());
  for (size_t k = 0; k < set.voices.size(); ++k) {
    const qktest::NsVoice &v = set.voices[k], &w = at16.voices[k];
    EXPECT_GE(v.lead, size_t(set.rate / 4)) << v.file;
    EXPECT_EQ(w.lead * 3, v.lead) << v.file;
    EXPECT_EQ(w.speech.size() * 3, v.speech.size() / 3 * 3) << v.file;
    EXPECT_EQ(w.variant, v.variant);
  }
  for (const qktest::NsSceneSet* s : {static_cast<const qktest::NsSceneSet*>(&set), &at16}) {
    for (const auto& [mics, snr] : {std::pair<int, double>{2, 0.0}, {4, 5.0}}) {
      const auto scene = qktest::make_ns_voice_scene(*s, mics, snr, -30.0);
      const auto& clean = scene.scene.clean[0];
      const auto& noisy = scene.scene.noisy[0];
      ASSERT_EQ(scene.scene.noisy.size(), size_t(mics));
      for (int m = 1; m < mics; ++m)
        EXPECT_TRUE(scene.scene.noisy[size_t(m)] == noisy && scene.scene.clean[size_t(m)] == clean);
      ASSERT_EQ(scene.speaks.size(), s->voices.size());
      EXPECT_EQ(scene.lead, s->lead);
      std::vector<float> noise(noisy.size());
      for (size_t i = 0; i < noise.size(); ++i) noise[i] = noisy[i] - clean[i];
      const size_t slot = (noise.size() - scene.lead) / s->voices.size();
      ASSERT_EQ(slot % s->pink.size(), 0u) << "a slot of whole noise loops";
      const double noise_db = 10.0 * std::log10(qktest::energy(noise, scene.lead, scene.lead + slot) / double(slot));
      EXPECT_NEAR(noise_db, -30.0 - snr, 0.01) << s->rate << " Hz";
      size_t outside_from = 0;
      for (size_t k = 0; k < scene.speaks.size(); ++k) {
        const auto [b, e] = scene.speaks[k];
        EXPECT_EQ(b, scene.lead + k * slot + s->voices[k].lead);
        EXPECT_NEAR(10.0 * std::log10(qktest::active_power(clean, b, e, s->rate)), -30.0, 0.01) << s->voices[k].file;
        // At 16 kHz the resampler rings a little into the silence before.
        EXPECT_LT(qktest::energy(clean, outside_from, b), 1e-6 * qktest::energy(clean, b, e))
            << "before " << s->voices[k].file;
        outside_from = e;
        // Up to the rounding of taking the talker out again.
        float apart = 0.0f;
        for (size_t i = 0; i < slot; ++i)
          apart = std::max(apart, std::fabs(noise[scene.lead + k * slot + i] - noise[scene.lead + i]));
        EXPECT_LT(apart, 1e-6f) << s->voices[k].file << " meets other noise";
      }
      EXPECT_EQ(qktest::energy(clean, outside_from, clean.size()), 0.0) << "after the last voice";
      EXPECT_GE(clean.size() - scene.speaks.back().second, size_t(qktest::kNsVoiceGap * s->rate));
    }
  }
}

// Each voice's figures are its own: an output that keeps every voice but
// one (the first, then the last), that one 20 dB down, shows the loss on
// that voice alone; the
// latency is found, and the unprocessed input gives its own SI-SDR back.
TEST(NsScenes, VoiceFiguresAreEachVoicesOwn) {
  qktest::NsSceneSet set;
  std::string error;
  ASSERT_TRUE(qktest::load_ns_scene_set(QK_NS_SCENES_DIR, &set, &error)) << error;
  const auto scene = qktest::make_ns_voice_scene(set, 2, 0.0);
  const auto& clean = scene.scene.clean[0];
  const auto& noisy = scene.scene.noisy[0];
  const size_t delay = 240;
  for (const size_t quiet : {size_t(0), set.voices.size() - 1}) {
    // The talker alone, `delay` samples late, the quiet voice 20 dB down.
    std::vector<float> out(clean.size() + delay, 0.0f);
    for (size_t i = 0; i < clean.size(); ++i) out[i + delay] = clean[i];
    const auto [qb, qe] = scene.speaks[quiet];
    for (size_t i = qb; i < qe; ++i) out[i + delay] *= 0.1f;
    const auto f = qktest::ns_voice_figures(set, scene, out);
    ASSERT_EQ(f.size(), set.voices.size());
    for (size_t k = 0; k < f.size(); ++k) {
      EXPECT_EQ(f[k].latency, delay);
      EXPECT_NEAR(f[k].level_db, k == quiet ? -20.0 : 0.0, 0.01) << set.voices[k].file;
      EXPECT_GT(f[k].sdr_out_db, 60.0) << set.voices[k].file;
    }
  }
  const auto same = qktest::ns_voice_figures(set, scene, noisy);
  ASSERT_EQ(same.size(), set.voices.size());
  for (const auto& f : same) {
    EXPECT_EQ(f.latency, 0u);
    EXPECT_NEAR(f.sdr_out_db, f.sdr_in_db, 1e-9);
    EXPECT_NEAR(f.noise_drop_db, 0.0, 1e-9);
    EXPECT_LT(f.sdr_in_db, 0.0);  // the pauses between words hold noise alone
  }
  EXPECT_TRUE(qktest::ns_voice_figures(set, scene, std::vector<float>(10)).empty());
}
