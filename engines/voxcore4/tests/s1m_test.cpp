// The S1M network front end on generated test models: the masks and the
// gain, failing runs, the disabled pass, the model search, non-finite
// input, and the front ends the engine's configuration loads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine_state.h"
#include "hop_window.h"
#include "platform/paths.h"
#include "s1m.h"
#include "s1m_models.h"
#include "test_root.h"
#include "captured_stdout.h"

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

namespace {

// Lets unique_ptr release the C state through s1m_free. unique_ptr skips the deleter for null, so
// a failed load needs no special handling.
struct FreeS1m {
  void operator()(S1mState* p) const { s1m_free(p); }
};
using S1mPtr = std::unique_ptr<S1mState, FreeS1m>;

// s1m_model repeats these four values along all 640 mask outputs as mask[i % 4], so every group of
// four holds 0.5, 0, 0.5, 0.
constexpr float kHalfMasks[4] = {0.5f, 0.0f, 0.5f, 0.0f};
// What the shipped network takes at least off steady white noise alone.
constexpr double kShippedNoiseDropDb = 12.0;

// Uniform noise between -amp and amp, whose rms is amp / sqrt(3). The fixed seed gives the same
// samples on each run, so the tolerances below always meet the same signal.
std::vector<float> noise(size_t n, float amp, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

using qktest::count_of;

class S1mTest : public testing::Test {
 protected:
  // A model file under the state root.
  std::string model(const std::vector<uint8_t>& bytes, const std::string& name = "s1m.zm2") {
    // The default name is the same for each call, so a second model in one test overwrites the
    // first file. Pass a name to keep both.
    const std::string path = root_.path() + "/" + name;
    qk::vc4test::write_bytes(path, bytes);
    return path;
  }
  // Returns null when the load fails. The load's printed text goes to log if one is given and is
  // dropped otherwise, so a test can check which path was taken.
  S1mPtr load(const std::string& path, std::string* log = nullptr) {
    CaptureStdout();
    S1mPtr st(s1m_load_model(path.c_str()));
    const std::string text = GetCapturedStdout();
    if (log) *log = text;
    return st;
  }
  qktest::ScopedRoot root_;
};

// gain is the constant the network puts out, and b is the factor the front end is then expected to
// apply to the bins. They differ between the ends: 0 gives 0 and 1 gives 1, but 0.5 gives 0.46875.
struct GainCase {
  float gain;
  float b;
};

TEST_F(S1mTest, MasksAndGainScaleEveryBinButDc) {
  for (const GainCase c : {GainCase{1.0f, 1.0f}, GainCase{0.0f, 0.0f}, GainCase{0.5f, 0.46875f}}) {
    SCOPED_TRACE(c.gain);
    S1mPtr st = load(model(qk::vc4test::s1m_model(kHalfMasks, c.gain)));
    ASSERT_NE(st, nullptr);
    // Reference: the same analysis, b times every bin, DC cleared.
    QorvakFftSetup* fft = Qorvak_spxfft_init(320);
    // hist and overlap carry the reference's state from hop to hop, so they live outside the frame
    // loop and start at zero for each gain, like the freshly loaded front end. X holds 161 complex
    // bins as real and imaginary pairs, hence 322 floats.
    float hist[160] = {}, overlap[160] = {}, frame[320], X[322], expected[160];
    const std::vector<float> in = noise(160 * 12, 3000.0f, 1);
    std::vector<float> spec(322), out(160);
    for (int f = 0; f < 12; ++f) {
      ASSERT_EQ(s1m_process_frame(st.get(), in.data() + f * 160, spec.data(), out.data()), 1);
      qk::eng::analyse_hop(fft, hist, in.data() + f * 160, 160, frame, X);
      // DC is cleared before the synthesis, so the expected samples lose it as well as the
      // expected spectrum.
      X[0] = X[1] = 0.0f;
      for (float& v : X) v *= c.b;
      qk::eng::synthesise_hop(fft, X, 160, frame, overlap, expected);
      EXPECT_EQ(spec[0], 0.0f);
      EXPECT_EQ(spec[1], 0.0f);
      // The tolerance grows with the bin: a value of 1000 may be off by about 1, one near zero by
      // only 0.001.
      for (int k = 2; k < 322; ++k) ASSERT_NEAR(spec[k], X[k], 1e-3f * (1.0f + std::fabs(X[k]))) << k;
      for (int i = 0; i < 160; ++i) ASSERT_NEAR(out[i], expected[i], 0.01f) << i;
      // The 0.01 tolerance above would let a faint residue through; a zero gain must give exact
      // silence.
      if (c.gain == 0.0f) {
        for (float v : out) ASSERT_EQ(v, 0.0f);
      }
      // Frame 0 has no earlier hop to compare with. The 1 % energy limit leaves room for the
      // cleared DC bin, which is why this is not a sample-by-sample match.
      if (c.gain == 1.0f && f > 0) {
        // The input one frame late, less its windowed mean.
        double err = 0.0, ref = 0.0;
        for (int i = 0; i < 160; ++i) {
          const double d = out[i] - in[(f - 1) * 160 + i];
          err += d * d;
          ref += static_cast<double>(in[(f - 1) * 160 + i]) * in[(f - 1) * 160 + i];
        }
        EXPECT_LT(err, 0.01 * ref);
      }
    }
    Qorvak_spxfft_destroy(fft);
  }
}

// The shipped network, installed where the four-microphone document looks:
// steady noise alone is lowered well, and alike at a quiet and a loud level
// (the network's first layer takes the level out of its input).
TEST_F(S1mTest, TheShippedModelLowersSteadyNoiseAlikeAtEveryLevel) {
  ASSERT_TRUE(qktest::install_models(root_.path()));
  double drop_db[2] = {};
  const float rms[2] = {327.7f, 10362.0f};  // -40 and -10 dBFS
  for (int level = 0; level < 2; ++level) {
    SCOPED_TRACE(rms[level]);
    std::string log;
    S1mPtr st = load("C:\\Windows\\System32\\QorvakConfig\\QOR_SPEECH_NS_S1M_C.raw", &log);
    ASSERT_NE(st, nullptr) << log;
    constexpr int kFrames = 300;
    // The factor sqrt(3) turns the wanted rms into the peak of uniform noise: 327.7 needs about
    // 568 and 10362 about 17947. Both levels use seed 7, so they differ only in scale.
    const std::vector<float> in = noise(160 * kFrames, rms[level] * std::sqrt(3.0f), 7);
    std::vector<float> spec(322), out(160);
    double e_in = 0.0, e_out = 0.0;
    for (int f = 0; f < kFrames; ++f) {
      ASSERT_EQ(s1m_process_frame(st.get(), in.data() + f * 160, spec.data(), out.data()), 1);
      // Only the last 100 frames, 16000 samples, are measured, so the start-up of the network and
      // of the overlap does not count.
      if (f < kFrames - 100) continue;
      for (int i = 0; i < 160; ++i) {
        e_in += double(in[size_t(f * 160 + i)]) * in[size_t(f * 160 + i)];
        e_out += double(out[size_t(i)]) * out[size_t(i)];
      }
    }
    // The small term keeps the ratio defined if the output is all zero. A drop of 12 dB means the
    // output holds about a sixteenth of the input's energy.
    drop_db[level] = 10.0 * std::log10(e_in / (e_out + 1e-9));
    std::printf("white noise at %.0f rms: lowered by %.1f dB\n", double(rms[level]), drop_db[level]);
  }
  EXPECT_GE(drop_db[0], kShippedNoiseDropDb);
  EXPECT_NEAR(drop_db[0], drop_db[1], 0.5);
}

TEST_F(S1mTest, FailingRunsPassTheInputOneFrameLateAndLogThirtyTimes) {
  std::string log;
  S1mPtr a = load(model(qk::vc4test::s1m_model(kHalfMasks, 1.0f, true)), &log);
  // Reuses the file written for the first front end, so both fail in the same way.
  S1mPtr b = load(root_.path() + "/s1m.zm2");
  ASSERT_NE(a, nullptr) << log;
  ASSERT_NE(b, nullptr);
  const std::vector<float> in = noise(160 * 25, 5000.0f, 2);
  std::vector<float> spec(322), out(160);
  CaptureStdout();
  // 25 frames through two front ends make 50 failing runs, more than the 30 that may be logged.
  // The exact count also needs that nothing earlier in the process has used up part of the budget.
  for (int f = 0; f < 25; ++f) {
    for (S1mState* st : {a.get(), b.get()}) {
      ASSERT_EQ(s1m_process_frame(st, in.data() + f * 160, spec.data(), out.data()), 1);
      for (int i = 0; i < 160; ++i) {
        const float expected = f == 0 ? 0.0f : in[(f - 1) * 160 + i];
        ASSERT_NEAR(out[i], expected, 0.05f) << "frame " << f;
      }
    }
  }
  log = GetCapturedStdout();
  // The budget is the process's, shared by both front ends.
  EXPECT_EQ(count_of(log, "S1M run failed ret=0x8800 state=0x8800 invalid=0 max_abs="), 30) << log;
  // The shorter text also counts 30, so no failure line carries other codes than those matched
  // above.
  EXPECT_EQ(count_of(log, "S1M run failed"), 30);
}

TEST_F(S1mTest, DisabledFrontEndIsTheInputExactly) {
  S1mPtr st = load(model(qk::vc4test::s1m_model(kHalfMasks, 0.0f)));
  ASSERT_NE(st, nullptr);
  // The model's gain is 0, which would silence the output if it were applied. The bytes must match
  // the same frame, not the one before, so the disabled pass adds no delay either.
  s1m_set_enabled(st.get(), 0);
  const std::vector<float> in = noise(160 * 5, 5000.0f, 3);
  std::vector<float> spec(322), out(160);
  for (int f = 0; f < 5; ++f) {
    ASSERT_EQ(s1m_process_frame(st.get(), in.data() + f * 160, spec.data(), out.data()), 1);
    ASSERT_EQ(std::memcmp(out.data(), in.data() + f * 160, sizeof(float) * 160), 0);
  }
  // A null state is accepted by both calls; the frame call reports it by returning 0 instead of 1.
  s1m_set_enabled(nullptr, 1);
  EXPECT_EQ(s1m_process_frame(nullptr, in.data(), spec.data(), out.data()), 0);
}

TEST_F(S1mTest, SearchSkipsEmptyFilesAndFallsBackToTheFixedLocations) {
  const std::vector<uint8_t> bytes = qk::vc4test::s1m_model(kHalfMasks, 1.0f);
  const std::string empty = model({}, "empty.zm2");
  std::string log;
  EXPECT_EQ(load(empty, &log), nullptr);
  EXPECT_NE(log.find("S1M model load failed"), std::string::npos) << log;
  EXPECT_EQ(load("", &log), nullptr);

  // The fixed absolute location under the mapped root.
  const std::string fixed = platform::native_path(qk::vc4::kS1mFixedModel);
  ASSERT_TRUE(platform::make_dirs(fixed.substr(0, fixed.rfind('/'))));
  qk::vc4test::write_bytes(fixed, bytes);
  S1mPtr st = load(empty, &log);
  EXPECT_NE(st, nullptr);
  EXPECT_NE(log.find("S1M model loaded: D:\\qorvak\\src\\lib\\S1M\\QOR_NS_S1M_C.raw"), std::string::npos) << log;
  // With the fixed file gone, the loads below can succeed only through a relative location.
  std::remove(fixed.c_str());

  // The relative locations, against the current folder.
  const std::string work = root_.path() + "/work";
  ASSERT_TRUE(platform::make_dirs(work + "/lib/S1M"));
  qk::vc4test::write_bytes(work + "/lib/S1M/QOR_NS_S1M_C.raw", bytes);
  // The current folder belongs to the whole process, so it is saved here and put back before the
  // last check.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(work.c_str()), 0);
  st = load("", &log);
  EXPECT_NE(st, nullptr);
  EXPECT_NE(log.find("S1M model loaded: lib\\S1M\\QOR_NS_S1M_C.raw"), std::string::npos) << log;
  // Four folders down, lib\S1M no longer resolves from the current folder, and only the form that
  // climbs four levels reaches work/lib.
  ASSERT_TRUE(platform::make_dirs(work + "/a/b/c/d"));
  ASSERT_EQ(chdir((work + "/a/b/c/d").c_str()), 0);
  st = load("", &log);
  EXPECT_NE(st, nullptr);
  EXPECT_NE(log.find("S1M model loaded: ..\\..\\..\\..\\lib\\S1M\\QOR_NS_S1M_C.raw"), std::string::npos) << log;
  ASSERT_EQ(chdir(old), 0);

  // Not a ZM2 image.
  EXPECT_EQ(load(model({1, 2, 3, 4, 5, 6, 7, 8}, "junk.zm2"), &log), nullptr);
  EXPECT_NE(log.find("S1M init: znn_create failed"), std::string::npos) << log;
}

TEST_F(S1mTest, NonFiniteInputNeverReachesTheNetwork) {
  S1mPtr st = load(model(qk::vc4test::s1m_model(kHalfMasks, 1.0f)));
  ASSERT_NE(st, nullptr);
  std::vector<float> in = noise(160 * 6, 3000.0f, 4);
  // The bad sample lies in hop 2. Each 320-sample analysis frame spans the current hop and the one
  // before, so frames 2 and 3 contain it and frame 4 is the first without it.
  in[2 * 160 + 50] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> spec(322), out(160);
  CaptureStdout();
  for (int f = 0; f < 6; ++f) {
    ASSERT_EQ(s1m_process_frame(st.get(), in.data() + f * 160, spec.data(), out.data()), 1);
    for (float v : st->net_input[0][0]) ASSERT_TRUE(std::isfinite(v));
    for (int k = 0; k < 160; ++k)
      for (int t = 0; t < 5; ++t)
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(std::isfinite(st->net_input[k][t][i]));
    // Finite output from frame 4 on shows that nothing non-finite stays behind in the overlap or
    // the history.
    if (f >= 4) {
      for (float v : out) ASSERT_TRUE(std::isfinite(v)) << f;
    }
  }
  GetCapturedStdout();
}

TEST_F(S1mTest, NonFiniteNetworkOutputIsNotPassedOn) {
  // The infinite gain is a bias in the model, so the input stays finite and only the network's
  // output is bad. The expected result is the same as for a failing run: the input one frame late.
  S1mPtr st = load(model(qk::vc4test::s1m_model(kHalfMasks, std::numeric_limits<float>::infinity())));
  ASSERT_NE(st, nullptr);
  const std::vector<float> in = noise(160 * 4, 3000.0f, 5);
  std::vector<float> spec(322), out(160);
  for (int f = 0; f < 4; ++f) {
    ASSERT_EQ(s1m_process_frame(st.get(), in.data() + f * 160, spec.data(), out.data()), 1);
    for (int i = 0; i < 160; ++i) ASSERT_NEAR(out[i], f == 0 ? 0.0f : in[(f - 1) * 160 + i], 0.05f);
  }
}

TEST_F(S1mTest, EngineConfigurationLoadsBothFrontEndsFromModelPath) {
  const std::string path = model(qk::vc4test::s1m_model(kHalfMasks, 1.0f));
  AiotHandle* e = qorvak_aiot_init();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state->s1m_first, nullptr);  // nothing at the fixed locations
  // The path must be set before qorvak_aiot_config, which loads the front ends from it; the init
  // above found no model.
  std::snprintf(e->model_path, sizeof e->model_path, "%s", path.c_str());
  e->aec_en = 0;
  e->bf_en = 0;  // the first front end off: the estimate is the linear output
  CaptureStdout();
  qorvak_aiot_config(e);
  GetCapturedStdout();
  ASSERT_NE(e->state->s1m_first, nullptr);
  ASSERT_NE(e->state->s1m_second, nullptr);
  std::vector<int16_t> mic(1920), ref(960, 0);
  std::mt19937 rng(6);
  std::uniform_int_distribution<int> d(-3000, 3000);
  std::vector<float> out(800);
  for (int f = 0; f < 6; ++f) {
    for (int16_t& v : mic) v = static_cast<int16_t>(d(rng));
    qorvak_aiot_test(e, mic.data(), ref.data(), out.data(), nullptr);
    // With bf_en 0 the estimate must equal the linear output of the same frame byte for byte, with
    // no delay.
    ASSERT_EQ(std::memcmp(e->state->estimate, e->state->linear[0], sizeof e->state->estimate), 0);
  }
  e->bf_en = 1;
  CaptureStdout();
  qorvak_aiot_config(e);
  GetCapturedStdout();
  // Once bf_en is on, the estimate trails the linear output by one frame, so the last output of
  // the previous frame is kept for comparison.
  std::vector<float> prev(e->state->linear[0], e->state->linear[0] + 160);
  for (int f = 0; f < 4; ++f) {
    for (int16_t& v : mic) v = static_cast<int16_t>(d(rng));
    qorvak_aiot_test(e, mic.data(), ref.data(), out.data(), nullptr);
    // The comparison starts at the second frame, when the front end has already run one frame with
    // bf_en on. The gain of 1 should leave the signal unchanged apart from the delay and DC, hence
    // the 1 % limit.
    if (f > 0) {
      double err = 0.0, ref_e = 0.0;
      for (int i = 0; i < 160; ++i) {
        err += std::pow(e->state->estimate[i] - prev[i], 2);
        ref_e += static_cast<double>(prev[i]) * prev[i];
      }
      EXPECT_LT(err, 0.01 * ref_e);
    }
    // Updated only after the comparison; doing it earlier would compare the estimate with its own
    // frame.
    prev.assign(e->state->linear[0], e->state->linear[0] + 160);
  }
  qorvak_aiot_free(e);
}

}  // namespace
