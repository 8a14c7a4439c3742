// Two talkers in a room with two microphones 5 cm apart: the engine's
// separation, through the exported functions, must give the chosen output
// a clearly better signal-to-interference ratio than microphone 0 has,
// and must come back after bad samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "blocks.h"
#include "echo_replay.h"
#include "engine_fields.h"
#include "qorvak_voxcore2.h"
#include "scenes.h"
#include "signal_metrics.h"
#include "test_root.h"
#include "captured_stdout.h"

namespace {

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

constexpr int kRate = 48000;
constexpr int kFrames = 1000;  // 10 s

AiotHandle* make_engine() {
  AiotHandle* e = qorvak_aiot_init();
  qk::vc2test::set_fields(e, {.bf_alpha = 0.99f, .ffns_en = 0, .agc_en = 0, .eq_en = 0, .aecnlp_en = 0});
  CaptureStdout();
  qorvak_aiot_config(e);
  GetCapturedStdout();
  return e;
}

std::vector<float> scaled(std::vector<float> x, float rms) {
  const double e = qktest::energy(x, 0, x.size());
  const float g = static_cast<float>(rms / std::sqrt(e / static_cast<double>(x.size()) + 1e-9));
  for (float& v : x) v *= g;
  return x;
}

struct Talkers {
  std::vector<float> a, b;
};

Talkers make_talkers() {
  Talkers t;
  t.a = qktest::spoken("en-us",
                       "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore, "
                       "and the shells she sells are surely sea shells.",
                       kRate);
  t.b = qktest::spoken("en-gb-x-rp",
                       "Peter Piper picked a peck of pickled peppers. How much wood would a woodchuck chuck "
                       "if a woodchuck could chuck wood?",
                       kRate);
  if (t.a.empty() || t.b.empty()) return {};
  t.a = scaled(qktest::fill_to(t.a, kFrames * 480, kRate), 3000.0f);
  t.b = scaled(qktest::fill_to(t.b, kFrames * 480, kRate), 3000.0f);
  return t;
}

struct Result {
  double improvement_db[2];  // per separated channel, for its own talker
  int selected;
  bool finite_after_fault;
};

// Runs the engine on the mixture, and engines on each talker alone for
// their 16 kHz channels. The separation is replayed from those channels (it
// matches the engine's output sample for sample) to learn which channel
// the engine plays; at `freeze` the replay's state is copied into frozen
// copies (alpha 1) run on each talker alone, which split the chosen
// output into its two talkers over the next `span` frames.
Result run_scene(const qktest::TwoMicScene& s, int fault_frame, int freeze, int span) {
  AiotHandle* mix = make_engine();
  AiotHandle* alone[2] = {make_engine(), make_engine()};
  BssState* replay = arrayProcessBSS_create();
  replay->alpha = 0.99f;
  replay->gamma = 0.8f;
  BssState* frozen[2] = {nullptr, nullptr};
  // Mixture, talker 0, talker 1.
  qk::vc2test::EchoReplay echo[3];
  float cancelled[2][160];
  std::vector<float> mic(960), ref(960, 0.0f), out(160), tout(160), opt(640), topt(640);
  std::vector<float> block[3];  // mixture, talker 0, talker 1: 2 x 640 each
  for (auto& b : block) b.assign(1280, 0.0f);
  std::vector<float> spec(2 * 641 * 2), sep(1280, 0.0f), part[2] = {std::vector<float>(1280), std::vector<float>(1280)};
  std::vector<float> mic0_part[2], out_part[2][2];
  int matches[2] = {0, 0};
  Result r{{0, 0}, -1, true};
  CaptureStdout();
  for (int f = 1; f <= freeze + span; ++f) {
    const size_t at = static_cast<size_t>(f - 1) * 480;
    for (int m = 0; m < 2; ++m) std::memcpy(mic.data() + 480 * m, s.mics[m].data() + at, 480 * sizeof(float));
    if (f == fault_frame) {
      mic[123] = std::numeric_limits<float>::quiet_NaN();
      mic[480 + 7] = std::numeric_limits<float>::infinity();
    }
    qorvak_aiot_test(mix, mic.data(), ref.data(), out.data(), opt.data());
    if (fault_frame > 0 && f > fault_frame) {
      for (float v : out) r.finite_after_fault = r.finite_after_fault && std::isfinite(v);
    }
    const int slot = 160 * ((f - 1) % 4);
    echo[0].run(opt.data(), cancelled[0]);
    for (int c = 0; c < 2; ++c) std::copy(cancelled[c], cancelled[c] + 160, block[0].begin() + 640 * c + slot);
    for (int t = 0; t < 2; ++t) {
      for (int m = 0; m < 2; ++m)
        std::memcpy(mic.data() + 480 * m, s.images[t][m].data() + at, 480 * sizeof(float));
      qorvak_aiot_test(alone[t], mic.data(), ref.data(), tout.data(), topt.data());
      echo[1 + t].run(topt.data(), cancelled[0]);
      for (int c = 0; c < 2; ++c) {
        std::vector<float> x(cancelled[c], cancelled[c] + 160);
        std::copy(x.begin(), x.end(), block[1 + t].begin() + 640 * c + slot);
        if (c == 0 && f > freeze + 8) mic0_part[t].insert(mic0_part[t].end(), x.begin(), x.end());
      }
    }
    if (f % 4 == 0) {
      std::vector<float> work = block[0];
      arrayProcessBSS_process(replay, work.data(), spec.data(), sep.data());
      if (f == freeze) {
        for (int t = 0; t < 2; ++t) {
          frozen[t] = arrayProcessBSS_create();
          QorvakFftSetup* own = frozen[t]->fft;
          std::memcpy(frozen[t], replay, sizeof(BssState));
          frozen[t]->fft = own;
          frozen[t]->alpha = 1.0f;
          std::memset(frozen[t]->syn_hist, 0, sizeof frozen[t]->syn_hist);
          for (int c = 0; c < 2; ++c)
            std::memcpy(frozen[t]->ana_hist[c], block[1 + t].data() + 640 * c, 640 * sizeof(float));
        }
      } else if (f > freeze) {
        for (int t = 0; t < 2; ++t) {
          std::vector<float> w = block[1 + t];
          arrayProcessBSS_process(frozen[t], w.data(), spec.data(), part[t].data());
          if (f > freeze + 8) {
            for (int c = 0; c < 2; ++c)
              out_part[t][c].insert(out_part[t][c].end(), part[t].begin() + 640 * c, part[t].begin() + 640 * (c + 1));
          }
        }
      }
    }
    // Which separated channel did the engine play? (frame f plays part f % 4
    // of the newest block.)
    if (f > freeze) {
      const int p = 160 * (f % 4);
      for (int c = 0; c < 2; ++c) {
        bool same = true;
        for (int n = 0; n < 160 && same; ++n) same = std::abs(out[n] - sep[640 * c + p + n]) <= 1e-2f * (1 + std::abs(sep[640 * c + p + n]));
        matches[c] += same;
      }
    }
  }
  GetCapturedStdout();
  // Every frame after the freeze plays one of the two replayed channels.
  EXPECT_GE(matches[0] + matches[1], span);
  r.selected = matches[1] > matches[0] ? 1 : 0;
  const size_t n = std::min(mic0_part[0].size(), out_part[0][0].size());
  const double sir_mic0 = 10 * std::log10(qktest::energy(mic0_part[0], 0, n) / qktest::energy(mic0_part[1], 0, n));
  for (int c = 0; c < 2; ++c) {
    const double sir_out = 10 * std::log10(qktest::energy(out_part[0][c], 0, n) / qktest::energy(out_part[1][c], 0, n));
    // A channel's own talker is the one it holds more of; microphone 0's
    // ratio for the other talker is the negative of its ratio for talker 0.
    r.improvement_db[c] = sir_out >= 0 ? sir_out - sir_mic0 : sir_mic0 - sir_out;
    std::printf("channel %d: SIR mic0 %.1f dB, SIR out %.1f dB (played %d of %d frames)\n", c, sir_mic0, sir_out,
                matches[c], span);
  }
  for (BssState* b : frozen) arrayProcessBSS_free(b);
  arrayProcessBSS_free(replay);
  qorvak_aiot_free(mix);
  for (AiotHandle* a : alone) qorvak_aiot_free(a);
  return r;
}

class TwoTalkers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qktest::speech_tools_available()) << "espeak-ng and sox are needed (scripts/setup.sh)";
    const Talkers t = make_talkers();
    ASSERT_FALSE(t.a.empty());
    const std::vector<float> talkers[2] = {t.a, t.b};
    // Each talker 6 dB louder at its near microphone, 5 samples (about
    // 3.6 cm of travel) later at the far one, 10 ms of reverberation.
    const int delay[2][2] = {{0, 5}, {5, 0}};
    const float gain[2][2] = {{1.0f, 0.5f}, {0.5f, 1.0f}};
    scene_ = qktest::two_mic_room(talkers, delay, gain, 480, 7);
  }
  qktest::ScopedRoot root_;
  qktest::TwoMicScene scene_;
};

TEST_F(TwoTalkers, ChosenOutputBeatsMicrophoneZero) {
  // The engine may play either channel: both must hold their talker better
  // than microphone 0 does.
  const Result r = run_scene(scene_, -1, 800, 200);
  EXPECT_GE(r.improvement_db[0], 3.0);
  EXPECT_GE(r.improvement_db[1], 3.0);
}

TEST_F(TwoTalkers, SeparationComesBackAfterBadSamples) {
  const Result r = run_scene(scene_, 300, 500, 200);
  EXPECT_TRUE(r.finite_after_fault);
  EXPECT_GE(r.improvement_db[0], 3.0);
  EXPECT_GE(r.improvement_db[1], 3.0);
}

// One talker (talker 0, louder at microphone 0) with the other silent:
// after a second of voice the engine plays the separated channel that holds
// the talker, at the talker's level, and stays there. Which channel holds
// it is up to the separation; the rule that moves the choice between
// channels has its own test.
TEST_F(TwoTalkers, ChoosesTheTalkersChannelAfterOneSecondOfVoice) {
  AiotHandle* e = make_engine();
  BssState* replay = arrayProcessBSS_create();
  replay->alpha = 0.99f;
  replay->gamma = 0.8f;
  qk::vc2test::EchoReplay echo;
  float cancelled[2][160];
  std::vector<float> mic(960), ref(960, 0.0f), out(160), opt(640), block(1280, 0.0f), spec(2 * 641 * 2),
      sep(1280, 0.0f);
  double energy[2] = {0, 0}, mic0_energy = 0;
  int played[2] = {0, 0};
  CaptureStdout();
  for (int f = 1; f <= 300; ++f) {
    const size_t at = static_cast<size_t>(f - 1) * 480;
    for (int m = 0; m < 2; ++m) std::memcpy(mic.data() + 480 * m, scene_.images[0][m].data() + at, 480 * sizeof(float));
    qorvak_aiot_test(e, mic.data(), ref.data(), out.data(), opt.data());
    echo.run(opt.data(), cancelled[0]);
    for (int c = 0; c < 2; ++c)
      std::copy(cancelled[c], cancelled[c] + 160, block.begin() + 640 * c + 160 * ((f - 1) % 4));
    if (f % 4 == 0) {
      std::vector<float> work = block;
      arrayProcessBSS_process(replay, work.data(), spec.data(), sep.data());
    }
    if (f <= 150) continue;
    for (float v : cancelled[0]) mic0_energy += static_cast<double>(v) * v;
    const int p = 160 * (f % 4);
    for (int c = 0; c < 2; ++c) {
      bool same = true;
      for (int n = 0; n < 160; ++n) {
        const float v = sep[640 * c + p + n];
        energy[c] += static_cast<double>(v) * v;
        same = same && std::abs(out[n] - v) <= 1e-2f * (1 + std::abs(v));
      }
      played[c] += same;
    }
  }
  GetCapturedStdout();
  const int talker_channel = energy[1] > energy[0] ? 1 : 0;
  // The talker's channel carries the talker, not a trace of it: within
  // 10 dB of microphone 0 over the same frames.
  EXPECT_GT(10 * std::log10(energy[talker_channel] / mic0_energy + 1e-30), -10.0)
      << "energies " << energy[0] << " " << energy[1] << ", microphone 0 " << mic0_energy;
  EXPECT_EQ(played[talker_channel], 150) << "energies " << energy[0] << " " << energy[1];
  arrayProcessBSS_free(replay);
  qorvak_aiot_free(e);
}

}  // namespace
