// The shared two-path MDF filter in each canceller's configuration: the
// two-microphone engine's short and long filters, the four-microphone
// engine's shared filter and the keyword engine's filters.
#include "mdf_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_root.h"
#include "captured_stdout.h"

namespace {

using namespace qk::echo;
using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

struct Variant {
  const char* name;
  MdfOptions opt;
};

MdfOptions two_mic(int blocks, bool logs) {
  MdfOptions o;
  o.blocks = blocks;
  o.divergence_line = logs ? kMdfResetLine : nullptr;
  return o;
}

MdfOptions four_mic() {
  MdfOptions o;
  o.mics = 4;
  o.blocks = 32;
  o.foreground_output = true;
  o.track_leak = true;
  o.cap = 0.5f;
  o.denominator_product = true;
  o.schedule = ConstraintSchedule::kCountRotation;
  o.far_energy_twice = true;
  o.saturate16 = true;
  o.rer_guard = 0.0;
  o.divergence_line = kMdfResetLine;
  return o;
}

MdfOptions keyword(int blocks) {
  MdfOptions o;
  o.blocks = blocks;
  o.rer_guard = 1e-16;
  o.divergence_line = kMdfResetLine;
  return o;
}

const Variant kVariants[] = {
    {"two-mic short", two_mic(6, true)},
    {"two-mic long", two_mic(30, false)},
    {"four-mic", four_mic()},
    {"keyword short", keyword(2)},
    {"keyword long", keyword(20)},
};

struct FilterDeleter {
  void operator()(MdfFilter* f) const { mdf_free(f); }
};
using FilterPtr = std::unique_ptr<MdfFilter, FilterDeleter>;

// Far end: two noise references; each microphone hears both through its
// own short path (up to 12 ms), plus a little noise.
struct EchoRig {
  explicit EchoRig(int mics) : mics(mics), rng(5) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (int m = 0; m < mics; ++m)
      for (int k = 0; k < 2; ++k) {
        std::vector<float> h(200, 0.0f);
        h[10 + 7 * m + 13 * k] = 0.6f - 0.1f * k;
        for (size_t i = 30; i < h.size(); ++i) h[i] = 0.05f * g(rng) * std::exp(-float(i) / 50.0f);
        path[m][k] = h;
      }
    for (auto& h : hist) h.assign(200, 0.0f);
  }
  // One frame: far[k] (160), mic[m] (160).
  void next(std::vector<float>* far, std::vector<float>* mic, float level) {
    std::normal_distribution<float> g(0.0f, level);
    std::normal_distribution<float> n(0.0f, 3.0f);
    for (int k = 0; k < 2; ++k) {
      far[k].resize(160);
      for (float& v : far[k]) v = g(rng);
    }
    for (int m = 0; m < mics; ++m) {
      mic[m].assign(160, 0.0f);
      for (int i = 0; i < 160; ++i) {
        double acc = n(rng);
        for (int k = 0; k < 2; ++k) {
          const std::vector<float>& h = path[m][k];
          for (size_t t = 0; t < h.size(); ++t) {
            const int at = i - static_cast<int>(t);
            acc += h[t] * (at >= 0 ? far[k][at] : hist[k][hist[k].size() + at]);
          }
        }
        mic[m][i] = static_cast<float>(acc);
      }
    }
    for (int k = 0; k < 2; ++k) {
      hist[k].erase(hist[k].begin(), hist[k].begin() + 160);
      hist[k].insert(hist[k].end(), far[k].begin(), far[k].end());
    }
  }
  int mics;
  std::mt19937 rng;
  std::vector<float> path[4][2];
  std::vector<float> hist[2];
};

// Runs frames of echo through the filter; returns ERLE in dB over the last
// quarter.
double erle_after(MdfFilter* f, int mics, int frames) {
  EchoRig rig(mics);
  std::vector<float> far[2], mic[4], out[4];
  double in = 0.0, res = 0.0;
  for (int n = 0; n < frames; ++n) {
    rig.next(far, mic, 2000.0f);
    const float* m[4];
    float* o[4];
    for (int c = 0; c < mics; ++c) {
      out[c].assign(160, 0.0f);
      m[c] = mic[c].data();
      o[c] = out[c].data();
    }
    const float* x[2] = {far[0].data(), far[1].data()};
    mdf_process(f, m, x, o);
    if (n >= frames * 3 / 4)
      for (int c = 0; c < mics; ++c)
        for (int i = 0; i < 160; ++i) {
          in += double(mic[c][i]) * mic[c][i];
          res += double(out[c][i]) * out[c][i];
        }
  }
  return 10.0 * std::log10(in / res);
}

TEST(MdfCore, EveryVariantCancelsEcho) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    FilterPtr f(mdf_create(v.opt));
    ASSERT_TRUE(f);
    const double erle = erle_after(f.get(), v.opt.mics, 800);
    EXPECT_GT(erle, 20.0);
    EXPECT_EQ(mdf_divergence_count(f.get()), 0);
    if (v.opt.track_leak) {
      // With a tracked leak the filter leaves the start-up step only while
      // the leak estimate is above 0.03; it need not here.
      EXPECT_GT(mdf_leak(f.get()), 0.0f);
      EXPECT_LE(mdf_leak(f.get()), 1.0f);
    } else {
      EXPECT_EQ(mdf_leak(f.get()), 1.0f);
      EXPECT_EQ(mdf_adapted(f.get()), 1);
    }
  }
}

// Silent microphones and references: zero output, no divergence, weights
// stay zero.
TEST(MdfCore, SilenceStaysSilent) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    FilterPtr f(mdf_create(v.opt));
    std::vector<float> zero(160, 0.0f), out[4];
    const float* m[4];
    float* o[4];
    for (int c = 0; c < v.opt.mics; ++c) {
      out[c].assign(160, 1.0f);
      m[c] = zero.data();
      o[c] = out[c].data();
    }
    const float* x[2] = {zero.data(), zero.data()};
    for (int n = 0; n < 40; ++n) ASSERT_EQ(mdf_process(f.get(), m, x, o), MdfResult::kOk);
    for (int c = 0; c < v.opt.mics; ++c)
      for (float s : out[c]) ASSERT_EQ(s, 0.0f);
    EXPECT_EQ(mdf_divergence_count(f.get()), 0);
    for (int c = 0; c < v.opt.mics; ++c)
      for (int k = 0; k < 2; ++k)
        for (int j = 0; j < v.opt.blocks; ++j)
          for (int i = 0; i < kMdfWindow; ++i) {
            ASSERT_EQ(mdf_background(f.get(), c, k, j)[i], 0.0f);
            ASSERT_EQ(mdf_foreground(f.get(), c, k, j)[i], 0.0f);
          }
  }
}

// A NaN microphone sample: that frame's output is zero, the filter goes
// back to its start values at once and logs only where configured. With
// 16-bit input a NaN cannot arrive: it reads as 0.
TEST(MdfCore, NanInputResetsAtOnce) {
  qktest::ScopedRoot root;
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    FilterPtr f(mdf_create(v.opt));
    erle_after(f.get(), v.opt.mics, 20);
    EchoRig rig(v.opt.mics);
    std::vector<float> far[2], mic[4], out[4];
    rig.next(far, mic, 2000.0f);
    mic[0][17] = std::numeric_limits<float>::quiet_NaN();
    const float* m[4];
    float* o[4];
    for (int c = 0; c < v.opt.mics; ++c) {
      out[c].assign(160, 1.0f);
      m[c] = mic[c].data();
      o[c] = out[c].data();
    }
    const float* x[2] = {far[0].data(), far[1].data()};
    CaptureStdout();
    const MdfResult r = mdf_process(f.get(), m, x, o);
    const std::string log = GetCapturedStdout();
    if (v.opt.saturate16) {
      EXPECT_EQ(r, MdfResult::kOk);
      EXPECT_EQ(log.find(kMdfResetLine), std::string::npos);
      continue;
    }
    EXPECT_EQ(r, MdfResult::kReset);
    for (int c = 0; c < v.opt.mics; ++c)
      for (float s : out[c]) ASSERT_EQ(s, 0.0f);
    EXPECT_EQ(mdf_frame_count(f.get()), 0);
    EXPECT_EQ(mdf_divergence_count(f.get()), 0);
    EXPECT_EQ(log.find(kMdfResetLine) != std::string::npos, v.opt.divergence_line != nullptr);
    // It adapts again afterwards.
    EXPECT_GT(erle_after(f.get(), v.opt.mics, 300), 15.0);
  }
}

// Which blocks each frame makes causal, by schedule and block count.
TEST(MdfCore, ConstraintSchedules) {
  struct Row {
    ConstraintSchedule schedule;
    int blocks;
    int frame;
    std::vector<int> constrained;
  };
  const Row rows[] = {
      // M = 6: block 1, 2, 3 at frames 5n, 5n + 1, 5n + 2; blocks 4, 5 never.
      {ConstraintSchedule::kShiftedRotation, 6, 5, {0, 1}},
      {ConstraintSchedule::kShiftedRotation, 6, 6, {0, 2}},
      {ConstraintSchedule::kShiftedRotation, 6, 7, {0, 3}},
      {ConstraintSchedule::kShiftedRotation, 6, 8, {0}},
      {ConstraintSchedule::kShiftedRotation, 6, 9, {0}},
      {ConstraintSchedule::kShiftedRotation, 6, 10, {0, 1}},
      // M = 30: block j at frame 29n + j - 1; blocks 28 and 29 never.
      {ConstraintSchedule::kShiftedRotation, 30, 29, {0, 1}},
      {ConstraintSchedule::kShiftedRotation, 30, 55, {0, 27}},
      {ConstraintSchedule::kShiftedRotation, 30, 56, {0}},
      {ConstraintSchedule::kShiftedRotation, 30, 57, {0}},
      {ConstraintSchedule::kShiftedRotation, 30, 58, {0, 1}},
      // M = 2: block 0 only.
      {ConstraintSchedule::kShiftedRotation, 2, 1, {0}},
      {ConstraintSchedule::kShiftedRotation, 2, 2, {0}},
      // Count rotation (M = 32): block 1 + count mod 31.
      {ConstraintSchedule::kCountRotation, 32, 1, {0, 2}},
      {ConstraintSchedule::kCountRotation, 32, 30, {0, 31}},
      {ConstraintSchedule::kCountRotation, 32, 31, {0, 1}},
  };
  for (const Row& r : rows) {
    MdfOptions o;
    o.schedule = r.schedule;
    o.blocks = r.blocks;
    std::vector<int> got;
    for (int j = 0; j < r.blocks; ++j)
      if (mdf_constrains(o, r.frame, j)) got.push_back(j);
    EXPECT_EQ(got, r.constrained) << "M " << r.blocks << " frame " << r.frame;
  }
  // Over a whole cycle the shifted rotation never reaches the last two
  // blocks and reaches every other one.
  for (const int M : {6, 30}) {
    MdfOptions o;
    o.blocks = M;
    std::vector<int> hits(M, 0);
    for (int frame = 1; frame <= 4 * M; ++frame)
      for (int j = 0; j < M; ++j) hits[j] += mdf_constrains(o, frame, j);
    for (int j = 0; j < M; ++j) EXPECT_EQ(hits[j] > 0, j < M - 2) << "M " << M << " block " << j;
  }
}

// The frame really constrains the scheduled blocks: weights set to a
// spectrum with a non-causal half keep it only in the blocks left alone.
TEST(MdfCore, ProcessMakesScheduledBlocksCausal) {
  for (const int M : {6, 30}) {
    FilterPtr f(mdf_create(two_mic(M, false)));
    qk::pfft::Plan* plan = qk::pfft::init(kMdfWindow);
    std::vector<float> zero(160, 0.0f), out(160), t(kMdfWindow);
    const float* m[1] = {zero.data()};
    float* o[1] = {out.data()};
    const float* x[2] = {zero.data(), zero.data()};
    for (int frame = 1; frame <= M + 3; ++frame) {
      for (int k = 0; k < 2; ++k)
        for (int j = 0; j < M; ++j) {
          float* w = mdf_background_mut(f.get(), 0, k, j);
          for (int i = 0; i < kMdfWindow; ++i) t[i] = 1.0f + 0.01f * i;
          qk::pfft::forward(plan, t.data(), w);
        }
      mdf_process(f.get(), m, x, o);
      for (int k = 0; k < 2; ++k)
        for (int j = 0; j < M; ++j) {
          qk::pfft::inverse(plan, mdf_background(f.get(), 0, k, j), t.data());
          double tail = 0.0;
          for (int i = 160; i < kMdfWindow; ++i) tail += std::fabs(t[i]);
          EXPECT_EQ(tail < 1e-3, mdf_constrains(mdf_options(f.get()), frame, j))
              << "M " << M << " frame " << frame << " block " << j;
        }
    }
    qk::pfft::destroy(plan);
  }
}

// 16-bit input and output: whole numbers, clipped to the 16-bit range.
TEST(MdfCore, SaturatingVariantClipsAndRounds) {
  FilterPtr f(mdf_create(four_mic()));
  std::vector<float> mic(160), far(160, 0.0f), out[4];
  for (int i = 0; i < 160; ++i) mic[i] = (i % 2 ? 1.0f : -1.0f) * (30000.0f + 100.0f * i) + 0.4f;
  const float* m[4] = {mic.data(), mic.data(), mic.data(), mic.data()};
  float* o[4];
  for (auto& v : out) v.assign(160, 0.0f);
  for (int c = 0; c < 4; ++c) o[c] = out[c].data();
  const float* x[2] = {far.data(), far.data()};
  for (int n = 0; n < 3; ++n) mdf_process(f.get(), m, x, o);
  bool clipped = false;
  for (int c = 0; c < 4; ++c)
    for (float s : out[c]) {
      ASSERT_EQ(s, std::floor(s));
      ASSERT_GE(s, -32768.0f);
      ASSERT_LE(s, 32767.0f);
      clipped = clipped || s == 32767.0f || s == -32768.0f;
    }
  EXPECT_TRUE(clipped);
}

}  // namespace
