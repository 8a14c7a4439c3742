/*
 * Runs the network through its exported calls and its internal functions on a seeded parameter
 * block, and compares the embeddings with the plain-formula network of the fixtures. Audio goes in
 * as raw float files or from memory. sv_run leaves the 16 kHz audio it used in output.pcm, and
 * tests read that back to build the expected features or to count frames. Two runs of the same
 * code must agree exactly, while comparisons with the formula network allow a tolerance. Damaged
 * parameter blocks must be refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "qorvak_voiceid.h"
#include "sv_fixtures.h"
#include "sv_model.h"
#include "test_root.h"

namespace {

using namespace svtest;

// Widens byte by byte, which is right for ASCII paths only.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Repeatable test signal: a 180 Hz tone whose amplitude swings between 0.06 and 0.3 three times a
// second, a steady 1100 Hz tone, and seeded Gaussian noise.
std::vector<float> speech(size_t n, int rate, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.05f);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    v[i] = float(0.3 * std::sin(2 * M_PI * 180 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) +
                 0.2 * std::sin(2 * M_PI * 1100 * t)) + d(rng);
  }
  return v;
}

void write_raw(const std::string& path, const std::vector<float>& v) {
  qktest::write_file(path, std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4));
}

std::vector<float> read_raw(const std::string& path) {
  const std::string b = qktest::read_file(path);
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

// The features as the formula reads: naive DFT of the windowed frame.
std::vector<float> ref_features(const std::vector<float>& a16, const float* win, int T) {
  std::vector<float> f(size_t(T) * 161);
  for (int t = 0; t < T; ++t)
    for (int k = 0; k < 161; ++k) {
      double re = 0, im = 0;
      for (int i = 0; i < 320; ++i) {
        const double x = double(a16[size_t(t) * 160 + i] * win[i]);
        re += x * std::cos(2 * M_PI * k * i / 320);
        im -= x * std::sin(2 * M_PI * k * i / 320);
      }
      // The 1e-4 keeps the logarithm finite at zero magnitude; log(1e-4) is about -9.2, so silence
      // ends at the -6 floor.
      f[size_t(t) * 161 + k] = float(std::max(-6.0, std::log(std::sqrt(re * re + im * im) + 1e-4)));
    }
  return f;
}

// The block is drawn once and shared by the suite, so a test that alters parameters must work on a
// copy. Each test has its own root_.
class SvModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { block_ = new std::vector<float>(make_block(7)); }
  static void TearDownTestSuite() { delete block_; }
  static std::vector<float>* block_;
  qktest::ScopedRoot root_;
};
std::vector<float>* SvModel::block_ = nullptr;

// A short utterance through sv_run against the network written out in the
// test, with and without the normalisation.
TEST_F(SvModel, ShortUtteranceMatchesTheReference) {
  const int T = 12;
  const std::string pcm = root_.path() + "/utt.pcm";
  // Frames are 320 samples long and start 160 apart, so 12 frames need 13 * 160 = 2080 samples.
  write_raw(pcm, speech(size_t(T + 1) * 160, 16000, 3));
  for (int norm : {1, 2}) {
    SCOPED_TRACE(norm);
    auto p = to_params(*block_, norm);
    void* h = sv_init(p.get());
    ASSERT_NE(h, nullptr);
    std::vector<float> emb(512, 123.0f);
    sv_run(h, wide(pcm).c_str(), 16000, p.get(), emb.data());
    // The expected features come from the audio sv_run wrote, not from the input, so a level
    // change on the way in does not count as an error.
    const auto a16 = read_raw(root_.path() + "/output.pcm");
    ASSERT_EQ(a16.size(), size_t(T + 1) * 160);
    const auto feat = ref_features(a16, p->data, T);
    const auto want = reference(*block_, feat, T, norm);
    double norm2 = 0;
    for (int i = 0; i < 512; ++i) {
      ASSERT_NEAR(emb[i], want[i], 2e-3 * std::max(1.0f, std::fabs(want[i]))) << i;
      norm2 += double(emb[i]) * emb[i];
    }
    if (norm == 2) {
      // Unit length to the rounding of a single-precision sum and division:
      // the added 1e-7 is below a float step of the norm, so the result
      // can land an ulp either side of 1 depending on the BLAS kernel.
      EXPECT_NEAR(std::sqrt(norm2), 1.0, 1e-5);
    } else {
      EXPECT_GT(std::fabs(std::sqrt(norm2) - 1.0), 1e-3);
    }
    sv_release(h);
  }
}

// With no frames the dense layers see 1280 zeros, so the embedding depends only on the first dense
// layer's biases and the second one's parameters, scaled to unit length.
TEST_F(SvModel, NoFramesGivesTheDenseResponseToZeros) {
  auto p = to_params(*block_, 2);
  std::unique_ptr<qkvid::SvModelState, void (*)(qkvid::SvModelState*)> st(qkvid::sv_model_create(p.get()),
                                                                       qkvid::sv_model_destroy);
  ASSERT_TRUE(st);
  std::vector<float> emb(512);
  ASSERT_TRUE(qkvid::sv_model_forward(st.get(), 0, p.get(), emb.data()));
  const auto want = reference(*block_, {}, 0, 2);
  for (int i = 0; i < 512; ++i) ASSERT_NEAR(emb[i], want[i], 1e-4f) << i;
}

TEST_F(SvModel, SilenceFeaturesAreClamped) {
  auto p = to_params(*block_, 2);
  std::unique_ptr<qkvid::SvModelState, void (*)(qkvid::SvModelState*)> st(qkvid::sv_model_create(p.get()),
                                                                       qkvid::sv_model_destroy);
  ASSERT_TRUE(st);
  std::memset(qkvid::sv_audio16(st.get()), 0, sizeof(float) * qkvid::kSvAudio16);
  qkvid::sv_compute_features(st.get(), 4, p.get());
  for (int i = 0; i < 4 * 161; ++i) ASSERT_EQ(qkvid::sv_features(st.get())[i], -6.0f) << i;
}

// Frames used by sv_run: the output.pcm length shows them, and the embedding
// is what a forward pass over exactly that many frames gives.
TEST_F(SvModel, RunFrameCounts) {
  auto p = to_params(*block_, 2);
  void* h = sv_init(p.get());
  ASSERT_NE(h, nullptr);
  // At 16000 Hz all 80000 samples are used, which gives 80000 / 160 - 1 = 499 frames. At 48000 Hz
  // the last 4800 samples must be dropped: 1440480 / 3 = 480160 samples remain, enough for 3000
  // frames.
  struct Case {
    int rate;
    size_t samples, out;
  } cases[] = {{16000, 80000, 80000}, {48000, 1440480 + 4800, 480160}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::string pcm = root_.path() + "/in.pcm";
    write_raw(pcm, speech(c.samples, c.rate, 5));
    std::vector<float> emb(512, 0.0f);
    sv_run(h, wide(pcm).c_str(), c.rate, p.get(), emb.data());
    const auto out = read_raw(root_.path() + "/output.pcm");
    EXPECT_EQ(out.size(), c.out);
    if (c.rate == 16000) {
      std::unique_ptr<qkvid::SvModelState, void (*)(qkvid::SvModelState*)> st(qkvid::sv_model_create(p.get()),
                                                                           qkvid::sv_model_destroy);
      std::memcpy(qkvid::sv_audio16(st.get()), out.data(), out.size() * 4);
      qkvid::sv_compute_features(st.get(), 499, p.get());
      std::vector<float> want(512);
      ASSERT_TRUE(qkvid::sv_model_forward(st.get(), 499, p.get(), want.data()));
      EXPECT_EQ(emb, want);
    }
  }
  sv_release(h);
}

TEST_F(SvModel, MemoryExtractionRepeats) {
  auto p = to_params(*block_, 2);
  void* h = sv_init(p.get());
  ASSERT_NE(h, nullptr);
  const auto x = speech(720000, 48000, 9);
  // Leave other audio in the handle's area first.
  const std::string pcm = root_.path() + "/in.pcm";
  write_raw(pcm, speech(16000 * 16, 16000, 11));
  // The different start values show that both calls write their result. e1 is computed after other
  // audio and e2 after the same audio, so leftovers in the handle that mattered would make them
  // differ.
  std::vector<float> e0(512), e1(512, 1.0f), e2(512, 2.0f);
  sv_run(h, wide(pcm).c_str(), 16000, p.get(), e0.data());
  sv_extract_from_memory_v1(h, x.data(), 48000, 0, p.get(), e1.data());
  sv_extract_from_memory_v1(h, x.data(), 48000, 0, p.get(), e2.data());
  EXPECT_EQ(e1, e2);
  EXPECT_NE(e0, e1);
  sv_release(h);
}

// Parameter files that must leave no model.
TEST_F(SvModel, BadParameterFiles) {
  struct Case {
    const char* name;
    int row, col, value;  // layer-table change (row -1: none)
    size_t cut;
  } cases[] = {
      {"short file", -1, 0, 0, 4},
      {"first width", 0, 0, 160, 0},
      {"output width", 2, 1, 41, 0},
      {"kernel", 1, 4, 3, 0},
      {"stride zero", 4, 5, 0, 0},
      {"huge padding", 6, 6, 100000, 0},
      {"negative padding", 8, 6, -1, 0},
      {"channels", 9, 3, 64, 0},
      {"chain", 5, 0, 21, 0},
  };
  auto good = to_params(*block_, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> b = *block_;
    // Puts the integer's bits into the float slot; an assignment would convert the value. The
    // chain case, for example, makes row 5 take 21 columns where row 4 yields 20.
    if (c.row >= 0) std::memcpy(&b[qkvid::svoff::kTable + 8 * c.row + c.col], &c.value, 4);
    const std::string path = root_.path() + "/p.dat";
    write_block(path, b, c.cut);
    // p starts with good values, so the memcmp below shows that a refused file leaves the caller's
    // parameters as they were.
    auto p = to_params(*block_, 2);
    EXPECT_FALSE(qkvid::load_sv_params(path, p.get()));
    EXPECT_EQ(std::memcmp(p->data, good->data, qkvid::kSvParamBytes), 0);
    // The cut exists only in the file, so the short case has no bad block to hand over. A bad
    // table must be refused by sv_init as well.
    if (c.cut == 0) {
      auto bad = to_params(b, 2);
      EXPECT_EQ(sv_init(bad.get()), nullptr);
    }
  }
  auto p = to_params(*block_, 2);
  EXPECT_FALSE(qkvid::load_sv_params(root_.path() + "/missing.dat", p.get()));
}

}  // namespace
