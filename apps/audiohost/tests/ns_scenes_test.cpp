// The shipped suppressor pipelines on the held-out scenes (a talker the
// networks never heard, in pink, babble or hum noise, in an unseen room)
// through qorvak_audiohost: what each takes from noise alone, what it
// gains in scale-invariant SDR at 0 dB SNR, what it costs clean speech,
// and how much of the talker's level and intelligibility (STOI) it keeps
// among other voices, in babble at 0 and 5 dB SNR.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ns_document_run.h"
#include "ns_scenes.h"
#include "signal_metrics.h"
#include "test_root.h"

namespace {

// What a document is held to in babble (other talkers), at 0 and 5 dB SNR.
enum class InBabble {
  kPrinted,    // no trained network decides its gains: figures printed only
  kKept,       // the talker's level within kTalkerChange dB, STOI not below the input's
  kLevelKept,  // the level only: a stage its engine fixes takes intelligibility (below)
};

// What a document is held to.
struct Rules {
  InBabble babble = InBabble::kPrinted;
  // Its gain stages never lift the noise alone, in any noise: what leaves
  // is at most what came in.
  bool never_raises_noise = false;
};

// Every shipped document has an entry (checked below), so one added to the
// shared list is never left unheld.
const std::pair<const char*, Rules> kRules[] = {
    {"echo_ns_48k.json", {InBabble::kKept}},        {"litenr_48k.json", {InBabble::kKept}},
    {"accelnr_48k.json", {InBabble::kKept}},        {"hostnr_lstm_48k.json", {InBabble::kKept}},
    {"vox2_48k.json", {InBabble::kLevelKept, true}}, {"vox4_48k.json", {InBabble::kKept}},
    {"kws_16k.json", {InBabble::kKept, true}},      {"classicnr_48k.json", {InBabble::kPrinted}},
    {"certmode_48k.json", {InBabble::kPrinted}},    {"litenr_16k.json", {InBabble::kKept}},
};

const Rules* rules_of(const char* file) {
  for (const auto& [name, rules] : kRules)
    if (std::string(name) == file) return &rules;
  return nullptr;
}

// A shipped document and the rules it is held to.
struct Pipeline {
  qktest::NsDocument doc;
  Rules rules;
};

std::ostream& operator<<(std::ostream& os, const Pipeline& p) { return os << p.doc.file; }

std::vector<Pipeline> shipped() {
  std::vector<Pipeline> all;
  for (const qktest::NsDocument& d : qktest::kNsDocuments) {
    const Rules* r = rules_of(d.file);
    all.push_back({d, r ? *r : Rules{}});
  }
  return all;
}

TEST(NsDocuments, EachHasItsRules) {
  for (const qktest::NsDocument& d : qktest::kNsDocuments) EXPECT_NE(rules_of(d.file), nullptr) << d.file;
  for (const auto& entry : kRules)
    EXPECT_TRUE(qktest::is_ns_document(entry.first)) << entry.first << " has rules but is not in the shared list";
}

class NsScenes : public ::testing::TestWithParam<Pipeline> {
 protected:
  std::string path(const std::string& name) const { return root_.path() + "/" + name; }

  // The shipped model files where an installation puts them, once per
  // document: every network a document names is then found.
  void SetUp() override { ASSERT_TRUE(qktest::install_models(root_.path())); }

  std::vector<float> run(const std::vector<std::vector<float>>& mic, int rate) {
    return qktest::run_ns_document(root_.path(), GetParam().doc, mic, rate);
  }

  qktest::ScopedRoot root_;
};

// The bar for a trained suppressor, checked where a pipeline
// reaches it: noise alone lowered by 12 dB, SI-SDR raised by 3 dB at 0 dB
// SNR, and clean speech kept (at most 1 dB of level lost, what changes at
// least 20 dB below the speech). A pass-through document fails the first
// two by construction (0 dB each) and keeps clean speech whole.
constexpr double kNoiseDrop = 12.0, kSdrGain = 3.0, kLevelLoss = 1.0, kCleanSdr = 20.0;

// Which figures of a case are held to the bar: the ones a pipeline meets
// today; every other figure is printed only (the benchmark ns_contest
// prints them at 5 and 10 dB SNR too).
struct Expected {
  const char* doc;
  const char* noise;  // "" for the clean scene
  bool noise_drop;    // noise alone lowered by kNoiseDrop (clean: speech kept)
  bool sdr_gain;      // SI-SDR raised by kSdrGain
  bool sdr_improves = false;  // SI-SDR raised at all (the speech engines' bar at 0 dB SNR)
};

// litenr_48k.json with type-2 tables of its own, trained on as many female
// as male talkers, on noise that keeps its energy below 80 Hz (so that a
// high voice in loud noise is kept) and on more clips of noise alone (so
// that hum alone is not passed as voice): pink noise alone -39.8 dB and
// SI-SDR +3.4 dB, hum -38.1 dB and +3.1 dB, clean speech 23.0 dB SI-SDR,
// level -0.5 dB. Its tables before, trained without the extra noise
// alone, kept hum alone at -17.7 dB. The engines' tables it ran before
// those (trained to keep the talker in babble, on clips partly cut at
// 8 kHz as 48 kHz audio shows them): pink -40.0 dB and +3.3 dB, hum
// -34.2 dB and +3.2 dB, clean 24.2 dB, but a high female voice in pink
// noise at 0 dB SNR lowered by 10.5 dB (ns_voices_test.cpp). The tables
// before those: pink -39.8 dB and +3.2 dB, hum -24.3 dB and +3.7 dB, clean
// 22.4 dB; with the untrained tables it shipped first: pink -0.5 dB and
// +0.4 dB, hum -0.9 dB and +0.7 dB. echo_ns_48k.json with the front suppressor
// trained to keep the talker in babble: pink noise alone -48.0 dB (SI-SDR
// +3.1 dB), hum -69.3 dB and +3.2 dB; clean speech 11.9 dB SI-SDR, most of
// it the echo canceller's, level -0.9 dB; in babble the talker -2.5 dB at
// 0 dB SNR (STOI 0.614 -> 0.621) and -2.0 dB at 5 dB (0.780 -> 0.791).
// The tables before them: pink -48.3 dB and +2.9 dB, hum -49.8 dB and
// +3.2 dB, clean 12.3 dB and -0.8 dB, but the talker in babble -10.0 dB
// (STOI 0.614 -> 0.390) and -4.4 dB (0.780 -> 0.725), all of it the
// network's mask below 8 kHz. With the untrained tables: about -6.5 dB,
// and -0.2 dB. Its output is the same on every run (its comfort noise has
// a fixed seed): the hum gain is held; the pink one, +2.9 to +3.1 dB over
// the runs that made these tables, is not.
// accelnr_48k.json with the single-microphone TCNN network trained to
// keep the talker in babble, every voice and noise below 80 Hz: pink
// -39.9 dB and +3.2 dB, hum silenced (its voice-activity gain closes) and
// +3.2 dB, clean speech 25.9 dB SI-SDR, level -0.3 dB; in babble the
// talker -1.3 dB at 0 dB SNR (STOI 0.614 -> 0.616) and -0.9 dB at 5 dB
// (0.780 -> 0.782). The network before it, trained on four men in five
// and on no noise below 80 Hz: pink -23.6 dB and +3.4 dB, hum -29.7 dB
// and +3.1 dB, clean 28.4 dB, the talker in babble -1.6 and -1.3 dB, but
// the highest held-out voice 18 dB lower in pink noise at 0 dB SNR; the
// one before that took the talker in babble 4.0 dB down (STOI 0.61 ->
// 0.59). vox4_48k.json
// with the S1M network's mask floored at 0.1 by its beamformer's
// post-mask: pink noise alone -7.3 dB and SI-SDR +3.2 dB, hum -14.2 dB
// and +0.6 dB, babble -1.0 dB and -1.1 dB (the network keeps other
// voices); clean speech -0.7 dB in level but at 7.6 dB SI-SDR, the echo
// canceller's DC notch (8.2 dB on microphone 0 alone). Without the
// post-mask: pink -1 dB and +1.1 dB, hum -10 dB and +1.0 dB. hostnr_lstm_48k.json, the
// type-101 network with the shipped model bin, which keeps high voices:
// pink noise alone -12.2 dB and SI-SDR +3.2 dB, hum -36.4 dB and +3.1 dB,
// babble -1.3 dB and +0.1 dB; clean speech 23.2 dB SI-SDR, 0.7 dB lower
// (the bin before, which lowered a high voice by 15 dB in pink noise at
// 0 dB SNR: pink -23.3 dB and +3.2 dB, hum -48.4 dB and +3.2 dB, clean
// 28.8 dB and 0.6 dB lower). kws_16k.json on the
// 16 kHz copy (microphone 0 after echo cancellation until the detector's
// first reset), with the trained estimator and its mask floored at 0.1:
// pink noise alone -13.2 dB (SI-SDR +1.3 dB), hum -19.4 dB (+2.8 dB),
// babble -1.4 dB (the estimator fine-tuned with babble keeps other
// voices; before it: -14.3 dB, +1.4 dB, -19.9 dB, +2.7 dB and babble
// -3.5 dB), clean speech at -1.5 dB of level; its gain control now
// restores at most what the suppressor took (before: babble -1.8 dB and
// clean speech +5.8 dB, and babble alone lifted by up to 5 dB); with
// the untrained tables and the floor of 0.4 it shipped with: +3.8 dB and
// -1.0 dB (its gain control lifted them). Its echo canceller's DC notch
// alone keeps clean speech at about 8 dB SI-SDR, so its clean figures and
// SI-SDR gains stay below the bar. vox2_48k.json with its third
// suppressor's mask floored at 0.1 and its gain control held to 1.0:
// pink noise alone -18.4 dB (SI-SDR -1.6 dB), hum -9.5 dB (-2.1 dB; the
// mask stays high on the hum's harmonics), babble -0.8 dB; clean speech
// 1.2 dB lower (blind to phase; its projection 3.5 dB lower) and at
// 1.1 dB SI-SDR against microphone 0. With the gain control at 1.5 (meant
// to make up 3.5 dB of level that was in fact the high-pass's phase
// turn): pink -15.2 dB, hum -6.8 dB, babble +2.3 dB, clean speech
// 2.3 dB louder. The engine's fixed 100 Hz high-pass
// and its MDF canceller's DC notch alone leave microphone 0 itself at
// 0.7 dB and 3 dB lower (the high-pass alone at 4.7 dB), so neither its
// clean figure nor its SI-SDR gains can reach the bar. With the floor of
// 0.5 and the gain of 6 it shipped with: pink -3.3 dB, hum -3.0 dB, babble
// +4.3 dB, clean level +3.9 dB. classicnr_48k.json: pink -20.4 dB but
// SI-SDR -1.6 dB, clean speech 4.9 dB SI-SDR; certmode_48k.json lowers no
// noise by more than 1.1 dB; litenr_16k.json (the 16 kHz copy): pink
// -16.0 dB (+2.7 dB), hum -47.7 dB (+2.4 dB), clean speech 25.3 dB (its
// tables before: -17.4 dB, -25.8 dB, 25.2 dB; the engines' tables:
// -18.1 dB and +3.0 dB, -45.3 dB and +2.2 dB, 25.2 dB; the tables before them: -24.8 dB and +2.9 dB, -29.0 dB and +2.8 dB,
// 22.9 dB). The
// mask document litenr_16k_mask.json writes a mask, not audio, and is not
// run here. The other documents miss the bar today.
const Expected kMeets[] = {
    {"echo_ns_48k.json", "pink", true, false},
    {"echo_ns_48k.json", "hum", true, true},
    {"hostnr_lstm_48k.json", "pink", true, true},
    {"hostnr_lstm_48k.json", "hum", true, true},
    {"hostnr_lstm_48k.json", "", true, false},
    {"litenr_48k.json", "pink", true, true},
    {"litenr_48k.json", "hum", true, true},
    {"litenr_48k.json", "", true, false},
    {"accelnr_48k.json", "pink", true, true},
    {"accelnr_48k.json", "hum", true, true},
    {"accelnr_48k.json", "", true, false},
    {"litenr_16k.json", "pink", true, false},
    {"litenr_16k.json", "hum", true, false},
    {"litenr_16k.json", "", true, false},
    {"classicnr_48k.json", "pink", true, false},
    {"kws_16k.json", "pink", true, false},
    {"kws_16k.json", "hum", true, false},
    {"vox2_48k.json", "pink", true, false},
    {"vox4_48k.json", "pink", false, true, true},
    {"vox4_48k.json", "hum", false, false, true},
};

const Expected* expected(const char* doc, const char* noise) {
  for (const Expected& e : kMeets)
    if (std::string(e.doc) == doc && std::string(e.noise) == noise) return &e;
  return nullptr;
}

// Babble is other talkers: a network that takes it for noise mutes the
// talker with it. Every document whose gains a trained network decides is
// held, in babble at 0 and 5 dB SNR, to the talker's level within
// kTalkerChange dB of the input's and STOI not below the input's. The
// level is read blind to phase (coherent_level_db): a fixed high-pass or DC
// notch turns the phase of a voice's low harmonics without making it
// quieter, which the output's projection on the talker (printed beside,
// and quoted below) counts as loss. For documents without such a stage the
// two agree within 0.1 dB; otherwise the phase-blind figure is in brackets:
// - accelnr_48k.json: talker -1.3 and -0.9 dB, STOI 0.614 -> 0.616 and
//   0.780 -> 0.782;
// - echo_ns_48k.json: -2.5 and -2.0 dB, 0.614 -> 0.621 and 0.780 -> 0.791
//   (its tables before: -10.0 and -4.4 dB, 0.614 -> 0.390);
// - litenr_48k.json: -1.8 and -1.5 dB, 0.614 -> 0.614 (0.61429 against
//   0.61384) and 0.780 -> 0.785 (its tables before: -2.5 and -2.0 dB,
//   0.618 and 0.786; the engines' tables: -1.9 and -1.5 dB, 0.614 ->
//   0.617 and 0.780 -> 0.788; the tables before those: -5.2 and -2.4 dB,
//   0.614 -> 0.541; their network read energy in its top bins,
//   7.7-8 kHz, which 16 kHz speech lacks, as noise);
// - litenr_16k.json: -1.6 and -1.3 dB, 0.614 -> 0.617 and 0.780 -> 0.787
//   (its tables before: -2.1 and -1.7 dB, 0.620 and 0.788; the engines'
//   tables: -1.4 and -1.2 dB, 0.620 and 0.790);
// - hostnr_lstm_48k.json: -2.7 and -2.0 dB, 0.614 -> 0.615 and 0.780 ->
//   0.785 (its model bin before: -1.9 and -1.4 dB, 0.626 and 0.787; the
//   one before that: -6.4 and -2.4 dB, 0.614 -> 0.538; the runs
//   fine-tuned with babble alone lost hum's SI-SDR bar, since steady
//   harmonics then pass as a voice: more hum clips in the mixtures hold it);
// - vox4_48k.json: -0.7 and -0.8 dB (-0.1 and -0.2), 0.613 -> 0.628 and
//   0.779 -> 0.782;
// - kws_16k.json: -1.5 and -1.5 dB (-0.9 and -0.9), 0.614 -> 0.620 and
//   0.780 -> 0.785
//   (its estimator before: -1.3 and -1.4 dB, 0.614 -> 0.607 and 0.780 ->
//   0.779; its echo canceller's residual-echo stage alone, with a silent
//   reference, gives 0.610 and 0.776, which the estimator fine-tuned with
//   babble more than makes up).
// Held to the level alone, since a stage its engine fixes costs
// intelligibility before or beside the network:
// - vox2_48k.json: -4.1 and -3.9 dB (-1.9 and -1.7), STOI 0.614 -> 0.611
//   and 0.780 -> 0.783; with its suppressor off the chain gives 0.595 (its
//   separation and the fixed 100 Hz high-pass), which the network raises.
//   Its gain control is held to 1.0, so that it never lifts noise alone:
//   at 1.5 it lifted babble alone by 2.3 dB and clean speech came out
//   2.3 dB louder than it went in (the 1.5 made up for a loss of 3.5 dB
//   that was the high-pass's phase turn, not level).
constexpr double kTalkerChange = 3.0;

// Every sample within full scale, so that a 16-bit file never clips.
void expect_within_full_scale(const std::vector<float>& out, const char* doc, const char* noise) {
  float peak = 0.0f;
  size_t beyond = 0;
  for (float v : out) {
    peak = std::max(peak, std::fabs(v));
    beyond += std::fabs(v) > 1.0f ? 1 : 0;
  }
  EXPECT_EQ(beyond, 0u) << doc << " " << noise << ": peak " << peak;
}

TEST_P(NsScenes, NoiseDropsAndSpeechStays) {
  const qktest::NsSceneSet& set = qktest::ns_scene_set_at(GetParam().doc.rate);
  ASSERT_GT(set.rate, 0);
  const char* doc = GetParam().doc.file;

  const auto clean_scene = qktest::make_ns_scene(set, GetParam().doc.mics, "", 0.0);
  const std::vector<float> clean_out = run(clean_scene.noisy, set.rate);
  expect_within_full_scale(clean_out, doc, "clean");
  const auto clean = qktest::ns_figures(set, clean_scene, clean_out);
  std::printf("%-18s clean speech: SI-SDR %.1f dB against its input, level %+.1f dB, blind to phase %+.1f dB\n", doc,
              clean.sdr_out_db, clean.level_db, clean.coherent_db);
  if (expected(doc, "")) {
    EXPECT_GE(clean.sdr_out_db, kCleanSdr) << doc;
    EXPECT_GE(clean.level_db, -kLevelLoss) << doc;
  }
  const struct {
    const char* noise;
    double snr_db;
  } cases[] = {{"pink", 0.0}, {"babble", 0.0}, {"babble", 5.0}, {"hum", 0.0}};
  for (const auto& [noise, snr_db] : cases) {
    const auto scene = qktest::add_ns_noise(set, clean_scene, noise, snr_db);
    const std::vector<float> out = run(scene.noisy, set.rate);
    expect_within_full_scale(out, doc, noise);
    const auto f = qktest::ns_figures(set, scene, out);
    std::printf("%-18s %-6s at %.0f dB SNR: noise alone %+.1f dB, SI-SDR %.1f -> %.1f dB (%+.1f), talker %+.1f dB, "
                "STOI %.3f -> %.3f, talker blind to phase %+.1f dB\n",
                doc, noise, snr_db, -f.noise_drop_db, f.sdr_in_db, f.sdr_out_db, f.sdr_out_db - f.sdr_in_db,
                f.level_db, f.stoi_in, f.stoi_out, f.coherent_db);
    const InBabble held = GetParam().rules.babble;
    if (std::string(noise) == "babble" && held != InBabble::kPrinted) {
      EXPECT_GE(f.coherent_db, -kTalkerChange) << doc << " babble at " << snr_db << " dB SNR";
      EXPECT_LE(f.coherent_db, kTalkerChange) << doc << " babble at " << snr_db << " dB SNR";
      if (held == InBabble::kKept) {
        EXPECT_GE(f.stoi_out, f.stoi_in) << doc << " babble at " << snr_db << " dB SNR";
      }
    }
    if (snr_db != 0.0) continue;
    if (const Expected* e = expected(doc, noise)) {
      if (e->noise_drop) {
        EXPECT_GE(f.noise_drop_db, kNoiseDrop) << doc << " " << noise;
      }
      if (e->sdr_gain) {
        EXPECT_GE(f.sdr_out_db - f.sdr_in_db, kSdrGain) << doc << " " << noise;
      }
      if (e->sdr_improves) {
        EXPECT_GT(f.sdr_out_db, f.sdr_in_db) << doc << " " << noise;
      }
    }
    if (GetParam().rules.never_raises_noise) {
      EXPECT_GE(f.noise_drop_db, 0.0) << doc << " " << noise;
    }
    // The same input again gives the same output, sample for sample. Every
    // pipeline is causal (its look-ahead is far below half a second), so a
    // second run of the first two seconds must give the first run's output
    // up to half a second before its end; it costs a fraction of a whole run.
    if (std::string(noise) == "pink") {
      const size_t n = std::min(scene.noisy[0].size(), size_t(2 * set.rate));
      std::vector<std::vector<float>> head;
      for (const auto& ch : scene.noisy) head.emplace_back(ch.begin(), ch.begin() + long(n));
      const std::vector<float> again = run(head, set.rate);
      const size_t k = n - size_t(set.rate / 2);
      ASSERT_GE(again.size(), k) << doc;
      ASSERT_GE(out.size(), k) << doc;
      EXPECT_TRUE(std::equal(again.begin(), again.begin() + long(k), out.begin())) << doc << ": a second run differs";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shipped, NsScenes, ::testing::ValuesIn(shipped()), [](const auto& info) {
  std::string s = info.param.doc.file;
  return s.substr(0, s.find('.'));
});

// Music as the noise: chords of harmonic notes (six partials each,
// falling 6 dB per partial) changing every half second under an attack and
// decay, and a short noise burst on each quarter second as a drum. Fixed
// seed; loops as the stored noises do.
std::vector<float> music_like(int rate, size_t n) {
  const double chords[4][3] = {{220.0, 277.2, 329.6}, {196.0, 246.9, 293.7}, {174.6, 220.0, 261.6},
                               {164.8, 207.7, 246.9}};
  std::vector<float> x(n);
  const size_t note = size_t(rate / 2), beat = size_t(rate / 4);
  unsigned seed = 12345u;
  double phase[3][6] = {};
  for (size_t i = 0; i < n; ++i) {
    const double(&chord)[3] = chords[(i / note) % 4];
    const double t = double(i % note) / rate;
    const double env = std::min(1.0, t / 0.02) * std::exp(-2.5 * t);
    double v = 0.0;
    for (int v0 = 0; v0 < 3; ++v0)
      for (int h = 0; h < 6; ++h) {
        phase[v0][h] += 2.0 * M_PI * chord[v0] * (h + 1) / rate;
        v += std::pow(0.5, h) * std::sin(phase[v0][h]);
      }
    seed = seed * 1664525u + 1013904223u;
    const double drum = (double(seed >> 8) / double(1u << 24) - 0.5) * std::exp(-double(i % beat) / (0.01 * rate));
    x[i] = static_cast<float>(0.1 * env * v + 0.3 * drum);
  }
  return x;
}

// A source at two microphones: `delay` samples later and `gain` lower on
// the far one. Pure paths, so that only the direction differs.
std::vector<std::vector<float>> from_side(const std::vector<float>& dry, int far_mic, size_t delay, double gain_db) {
  std::vector<std::vector<float>> at(2, dry);
  const float g = static_cast<float>(std::pow(10.0, -gain_db / 20.0));
  auto& far = at[size_t(far_mic)];
  for (size_t i = far.size(); i-- > 0;) far[i] = i >= delay ? dry[i - delay] * g : 0.0f;
  return at;
}

// The two-microphone engine with the talker and the noise from opposite
// sides: the talker 4 samples later on the second microphone, the noise 6
// samples later on the first, each 1.2 dB lower on its far microphone, at
// 5 dB SNR. Its channel choice summed voiced energy and let only a channel
// voiced in 100 frames of a decision take over: babble (other voices,
// never pausing) closed every decision first, so the engine stayed on the
// babble's channel for most of the utterance and the talker fell from -5
// to -18 dB second by second (-8.4 dB over it; with music -6.6 dB).
// Compared per voiced frame, it now takes the talker's channel within
// three seconds. The rest of the loss is the separation's: it settles on
// the talker's direction over the utterance (blind to phase, 3 s at a
// time: -7.4, -4.3, -4.1, -2.8, -3.5, -3.7 dB in babble, -4.4 dB over
// it; the same talker from no side, -1.9 dB), so the talker is held to
// kTalkerLossAcross, not kTalkerChange. The noise alone is never lifted
// (-0.6 dB in babble, -1.8 dB in music): the gain control is held to 1.0.
// At 1.5 it lifted them by 2.5 and 1.4 dB, and the talker came out at
// -0.9 dB.
constexpr double kTalkerLossAcross = 5.0;

TEST(Vox2Document, FollowsTheTalkerWithTheNoiseOnTheOtherSide) {
  const qktest::NsSceneSet& set = qktest::stored_ns_scene_set();
  ASSERT_GT(set.rate, 0);
  const size_t n = set.speech.size();
  const struct {
    const char* noise;
    double snr_db;
  } cases[] = {{"babble", 5.0}, {"music", 5.0}};
  for (const auto& [noise, snr_db] : cases) {
    qktest::ScopedRoot root;
    qktest::NsScene scene;
    scene.clean = from_side(set.speech, 1, 4, 1.2);
    double e_talker = 0.0;
    for (size_t i = set.lead; i < n; ++i) e_talker += double(scene.clean[0][i]) * scene.clean[0][i];
    const double talker_gain = std::pow(10.0, -30.0 / 20.0) / std::sqrt(e_talker / double(n - set.lead));
    for (auto& c : scene.clean)
      for (float& v : c) v = static_cast<float>(v * talker_gain);
    std::vector<float> dry(n);
    if (std::string(noise) == "babble") {
      for (size_t i = 0; i < n; ++i) dry[i] = set.babble[i % set.babble.size()];
    } else {
      dry = music_like(set.rate, n);
    }
    const auto at_mics = from_side(dry, 0, 6, 1.2);
    double e_noise = 0.0;
    for (size_t i = set.lead; i < n; ++i) e_noise += double(at_mics[0][i]) * at_mics[0][i];
    const double noise_gain =
        std::sqrt(e_talker * talker_gain * talker_gain / e_noise * std::pow(10.0, -snr_db / 10.0));
    scene.noisy = scene.clean;
    for (size_t m = 0; m < 2; ++m)
      for (size_t i = 0; i < n; ++i) scene.noisy[m][i] += static_cast<float>(at_mics[m][i] * noise_gain);

    ASSERT_TRUE(qktest::install_models(root.path()));
    const std::vector<float> out =
        qktest::run_ns_document(root.path(), {"vox2_48k.json", 2, 2, 48000}, scene.noisy, set.rate);
    ASSERT_GE(out.size(), n) << noise;
    expect_within_full_scale(out, "vox2_48k.json", noise);
    const auto f = qktest::ns_figures(set, scene, out);
    std::printf("vox2_48k.json      %-6s from the other side at %.0f dB SNR: noise alone %+.1f dB, talker %+.1f dB, "
                "SI-SDR %.1f -> %.1f dB, talker blind to phase %+.1f dB\n",
                noise, snr_db, -f.noise_drop_db, f.level_db, f.sdr_in_db, f.sdr_out_db, f.coherent_db);
    // Second by second, to show an engine that settles on the noise.
    const std::vector<float> moved(out.begin() + long(f.latency), out.end());
    std::printf("  talker per second:");
    const size_t sec = size_t(set.rate);
    for (size_t b = set.lead; b + sec + f.latency <= n; b += sec)
      std::printf(" %+.1f", qktest::projection_level_db(scene.clean[0], moved, b, b + sec));
    std::printf(" dB\n");
    // Blind to phase, three seconds at a time: the separation settling.
    std::printf("  blind to phase, per 3 s:");
    for (size_t b = set.lead; b + 3 * sec + f.latency <= n; b += 3 * sec)
      std::printf(" %+.1f", qktest::coherent_level_db(scene.clean[0], moved, b, b + 3 * sec));
    std::printf(" dB\n");
    EXPECT_GE(f.coherent_db, -kTalkerLossAcross) << noise << " at " << snr_db << " dB SNR";
    EXPECT_LE(f.coherent_db, kTalkerChange) << noise << " at " << snr_db << " dB SNR";
    EXPECT_GE(f.noise_drop_db, 0.0) << noise << ": the noise alone raised";
  }
}

// The keyword document's gain control on the case that lifts most: three
// seconds of babble alone, in which it takes the other voices for speech,
// then a loud talker in that babble. The babble leaves no louder than it
// came, and the talker that follows within full scale.
TEST(KwsDocument, BabbleIsNeverLiftedAndALoudTalkerAfterItStaysWithinFullScale) {
  qktest::ScopedRoot root;
  const qktest::NsSceneSet& set = qktest::ns_scene_set_at(16000);
  ASSERT_EQ(set.rate, 16000);
  const auto scene = qktest::make_ns_scene(set, 2, "babble", 18.0, -12.0);
  const size_t alone = 3 * 16000, n = 6 * 16000;
  ASSERT_GE(scene.noisy[0].size(), set.lead + n);
  std::vector<std::vector<float>> mic(2, std::vector<float>(n));
  for (size_t m = 0; m < 2; ++m)
    for (size_t t = 0; t < n; ++t) {
      const float babble = scene.noisy[m][t] - scene.clean[m][t];
      mic[m][t] = babble + (t >= alone ? scene.clean[m][t - alone + set.lead] : 0.0f);
    }
  const std::string dir = root.path();
  ASSERT_TRUE(qktest::write_wav_channels(dir + "/mic.wav", mic, 16000));
  ASSERT_TRUE(qktest::write_wav_channels(dir + "/ref.wav", std::vector<std::vector<float>>(2, std::vector<float>(n)),
                                         16000));
  std::string err;
  ASSERT_EQ(qktest::run_audiohost({"--pipeline", std::string(QK_PIPELINE_DIR) + "/kws_16k.json", "--mic",
                                   dir + "/mic.wav", "--ref", dir + "/ref.wav", "--out", dir + "/out.wav"},
                                  dir + "/stderr.txt", &err),
            0)
      << err.substr(0, 2000);
  const auto out = qktest::read_wav_channels(dir + "/out.wav");
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(out[0].size(), n);
  expect_within_full_scale(out[0], "kws_16k.json", "babble, then a loud talker");
  // From 0.25 s, as the scene figures measure noise alone.
  double e_in = 0.0, e_out = 0.0;
  for (size_t t = 4000; t < alone; ++t) {
    e_in += double(mic[0][t]) * mic[0][t];
    e_out += double(out[0][t]) * out[0][t];
  }
  const double lift_db = 10.0 * std::log10(e_out / e_in);
  std::printf("kws_16k.json       babble alone for 3 s: %+.1f dB\n", lift_db);
  EXPECT_LE(lift_db, 0.0);
}

// The accelerator document finds its network in the configuration folder
// and the inference engine compiles it: a model path that no longer
// resolves, or a pair the runtime cannot read, leaves the module passing
// audio through unchanged, which the figures above alone would not tell
// from a weak network.
TEST(AccelnrDocument, EngineLoadsItsModel) {
  qktest::ScopedRoot root;
  ASSERT_TRUE(qktest::install_models(root.path()));
  // The debug folder switches the inference engine's log on.
  std::filesystem::create_directories(root.path() + "/C/QorvakTest");
  const qktest::NsSceneSet& set = qktest::stored_ns_scene_set();
  ASSERT_GT(set.rate, 0);
  const auto scene = qktest::make_ns_scene(set, 2, "pink", 0.0);
  ASSERT_TRUE(qktest::write_wav_channels(root.path() + "/mic.wav", scene.noisy, set.rate));
  std::string doc = QK_PIPELINE_DIR;
  doc += "/accelnr_48k.json";
  std::string err;
  ASSERT_EQ(qktest::run_audiohost({"--pipeline", doc, "--mic", root.path() + "/mic.wav", "--out",
                                   root.path() + "/out.wav"},
                                  root.path() + "/stderr.txt", &err),
            0)
      << err.substr(0, 2000);
  const std::string log = qktest::read_file(root.path() + "/C/QorvakTest/qorvak_vpu.log");
  EXPECT_NE(log.find("accelnr_tcnn_1mic.xml"), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("Compile model for device [ CPU ]"), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("Inference engine init success"), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(log.find("network failed"), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(log.find("Missing IR model file"), std::string::npos) << log.substr(0, 4000);
}

}  // namespace
