// The routines the neural strategies share: the bandwidth detector, the
// speaker parameter-file rule and reader, and the rendering filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "qk_bandwidth.h"
#include "qk_render_filters.h"
#include "qk_se_condition.h"
#include "test_root.h"

namespace {

using C = std::complex<double>;

// 161 bins: amplitude `low` in bins 1..80, `high` in 81..160.
std::vector<float> two_band(float low, float high) {
  // The 322 floats are interleaved (re, im) pairs, bin k at 2k and 2k + 1. Bin 0 and the imaginary
  // parts stay zero, so a bin's magnitude is just its amplitude.
  std::vector<float> z(322, 0.0f);
  for (int k = 1; k <= 160; ++k) z[size_t(2 * k)] = k <= 80 ? low : high;
  return z;
}

// The first frame (1-based) on which the cutoff differs from `from`, or 0.
int frames_to_switch(qk::dsp::BandwidthDetector& d, const std::vector<float>& z, int from,
                     int limit) {
  // The detector comes by reference and keeps its state, so a second call goes on from where the
  // first one stopped. The frame whose number is returned has already been fed in.
  for (int n = 1; n <= limit; ++n)
    if (d.update(z.data()) != from) return n;
  return 0;
}

TEST(BandwidthDetector, SwitchesAndCounts) {
  using qk::dsp::BandwidthDetector;
  {
    // Empty above 4 kHz: far over 50 dB in one frame.
    BandwidthDetector d;
    // The cutoff is a number of bins: 80 when only the low half holds signal, 160 for the full
    // band.
    EXPECT_EQ(d.update(two_band(1.0f, 0.0f).data()), 80);
    EXPECT_EQ(d.count, 0);
  }
  {
    // A 40 dB gap: the smoothed gap passes 30 dB on the 4th frame
    // (40 * (1 - 0.7^4) = 30.4); the 20th frame over it switches.
    BandwidthDetector d;
    // Frame 4 is the first over the threshold and counts as one, so the 20th is frame 4 + 19 = 23.
    // After three frames the smoothed gap is still 40 * (1 - 0.343) = 26.3 dB.
    EXPECT_EQ(frames_to_switch(d, two_band(1.0f, 0.01f), 160, 40), 23);
    EXPECT_EQ(d.count, 0);
    // Back to a flat spectrum: the smoothed gap falls below 30 dB at once;
    // the 20th frame under it switches back.
    EXPECT_EQ(frames_to_switch(d, two_band(1.0f, 1.0f), 80, 40), 20);
  }
  {
    // One frame that breaks the run starts the count again.
    BandwidthDetector d;
    // Of the 15 frames below, frames 4 to 15 are over the threshold: a run of 12, enough to make
    // the count non-zero and too short to switch.
    const auto gap = two_band(1.0f, 0.01f);
    for (int n = 0; n < 15; ++n) ASSERT_EQ(d.update(gap.data()), 160);
    EXPECT_GT(d.count, 0);
    d.low_level = d.high_level;  // a frame whose smoothed gap is gone
    d.update(two_band(1.0f, 1.0f).data());
    EXPECT_EQ(d.count, 0);
  }
}

// The low band lends only its phases; its magnitudes j + 1 must not reach the output. Expected are
// 2.0 * 0.5 = 1.0 below index 70, from low_mag, and 3.0 * 0.5 = 1.5 from there on, from ext.
TEST(BandwidthOutput, PhasesMirrorAndRepeat) {
  // Bin j of the low band has phase j / 100 and magnitude j + 1.
  std::vector<float> low(320), low_mag(160), ext(320);
  for (int j = 0; j < 160; ++j) {
    low[size_t(2 * j)] = float((j + 1) * std::cos(j / 100.0));
    low[size_t(2 * j + 1)] = float((j + 1) * std::sin(j / 100.0));
    low_mag[size_t(j)] = 2.0f;
  }
  for (int i = 0; i < 320; ++i) ext[size_t(i)] = 3.0f;
  for (int u : {80, 160}) {
    SCOPED_TRACE(u);
    // Room for 321 bins: index i of the result lands in bin i + 1, at floats 2i + 2 and 2i + 3.
    // The fill of -1 would show a write to bin 0.
    std::vector<float> out(642, -1.0f);
    qk::dsp::bwe_mirrored_output(low.data(), low_mag.data(), 70, ext.data(), u, 0.5f, out.data());
    EXPECT_EQ(out[0], -1.0f);  // bin 0 untouched
    for (int i = 0; i < 320; ++i) {
      // With u = 80 the source index runs 0..79, back 79..0, and then both again: i = 80 gives 79,
      // i = 160 gives 0 and i = 240 gives 79. With u = 160 only the first two cases occur.
      const int j = i < u ? i : i < 2 * u ? 2 * u - 1 - i : i < 3 * u ? i - 2 * u : 4 * u - 1 - i;
      const C got(out[size_t(2 * i + 2)], out[size_t(2 * i + 3)]);
      // The largest phase is 1.59, below pi, so std::arg returns it without wrapping.
      ASSERT_NEAR(std::arg(got), j / 100.0, 1e-5) << i;
      ASSERT_NEAR(std::abs(got), i < 70 ? 1.0 : 1.5, 1e-5) << i;
    }
  }
}

TEST(SeParamLocation, DistanceFromTheFileNameOnly) {
  using L = qk::dsp::SeParamLocation;
  struct Case {
    const char* model;
    L::Kind kind;
    const char* path;
    const char* folder;
  };
  // The distance is the number after the last underscore of the file name. A 120D in the file name
  // or in the folder puts 120D_ into the formed name. The folder is the text before the last
  // backslash, with .. left unresolved, and the path stays empty unless the kind is kFormed.
  const Case cases[] = {
      {"C:\\M\\se_50.raw", L::kFormed, "C:\\M\\QOR_SE_DMIC_50.dat", "C:\\M"},
      {"C:\\M\\se_120D_50.raw", L::kFormed, "C:\\M\\QOR_SE_DMIC_120D_50.dat", "C:\\M"},
      {"C:\\M_120D\\se_65.raw", L::kFormed, "C:\\M_120D\\QOR_SE_DMIC_120D_65.dat", "C:\\M_120D"},
      {"C:\\M\\se_0.raw", L::kOutOfRange, "", "C:\\M"},
      {"C:\\M\\se_500.raw", L::kOutOfRange, "", "C:\\M"},
      {"C:\\M\\se.raw", L::kNotNumber, "", "C:\\M"},
      {"C:\\M\\se_x.raw", L::kNotNumber, "", "C:\\M"},
      // A folder's "_65" never becomes part of the file name.
      {"C:\\M\\x_65\\..\\..\\y.raw", L::kNotNumber, "", "C:\\M\\x_65\\..\\.."},
      {"C:\\M_7\\y.raw", L::kNotNumber, "", "C:\\M_7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const L loc = qk::dsp::se_param_location(c.model);
    EXPECT_EQ(loc.kind, c.kind);
    EXPECT_EQ(loc.path, c.path);
    EXPECT_EQ(loc.folder, c.folder);
    EXPECT_EQ(loc.pattern, std::string(c.folder) + "\\QOR_SE_DMIC_*.dat");
  }
  // A number that is out of range is still stored in distance, and a name without a number leaves
  // an error text.
  EXPECT_EQ(qk::dsp::se_param_location("C:\\M\\se_500.raw").distance, 500);
  EXPECT_FALSE(qk::dsp::se_param_location("C:\\M\\se.raw").error.empty());
}

TEST(SeParamRead, WholeBlockOrNothing) {
  qktest::ScopedRoot root;
  const std::string file = root.path() + "/QOR_SE_DMIC_50.dat";
  const char* name = file.c_str();
  std::vector<float> kept(qk::dsp::kSeParamFloats, 7.0f);
  std::vector<float> block(qk::dsp::kSeParamFloats);
  // Values that change from one float to the next expose a block read from a wrong offset, which a
  // constant fill would hide.
  for (size_t i = 0; i < block.size(); ++i) block[i] = float(i % 1000);
  // Mode wb empties the file, so a second write keeps nothing of the first. The seek skips the
  // offset without writing, which leaves a gap before the block.
  const auto write = [&](size_t bytes) {
    std::FILE* f = std::fopen(name, "wb");
    std::fseek(f, qk::dsp::kSeParamFileOffset, SEEK_SET);
    std::fwrite(block.data(), 1, bytes, f);
    std::fclose(f);
  };
  // One float short of a whole block. The 7s must survive in every element, so a partial read may
  // not reach the caller's buffer.
  write(qk::dsp::kSeParamBytes - 4);
  EXPECT_EQ(qk::dsp::se_read_params(name, kept.data()), qk::dsp::SeParamRead::kShort);
  EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](float v) { return v == 7.0f; }));
  write(qk::dsp::kSeParamBytes);
  EXPECT_EQ(qk::dsp::se_read_params(name, kept.data()), qk::dsp::SeParamRead::kOk);
  EXPECT_EQ(kept, block);
  std::remove(name);
  EXPECT_EQ(qk::dsp::se_read_params(name, kept.data()), qk::dsp::SeParamRead::kCannotOpen);
}

// The tables begin at bin 1, not 0, so bin 160 sits at floats 318 and 319. Passing bin 0 would
// index before the table.
C entry(int table, int bin) {
  const float* t = qk::dsp::kRenderFilters[table];
  return {t[2 * (bin - 1)], t[2 * (bin - 1) + 1]};
}

TEST(RenderFilters, KnownEntriesAndShape) {
  struct Known {
    int table, bin;
    double re, im;
  };
  const Known known[] = {
      {0, 1, 1.0024977, -0.52866465}, {0, 2, 0.63062, -0.92176}, {0, 160, 0.043766502, 0.17931689},
      {1, 1, 0.047516532, 0.14603493}, {1, 2, 0.09114, 0.12909}, {1, 160, -0.20820886, -0.0061412905},
      {2, 1, 1.0033252, -0.52834761}, {2, 2, 0.63192, -0.92224}, {2, 160, 0.037806056, 0.17931689},
  };
  for (const Known& k : known) {
    SCOPED_TRACE(testing::Message() << "T" << k.table + 1 << "(" << k.bin << ")");
    EXPECT_NEAR(entry(k.table, k.bin).real(), k.re, 1e-6);
    EXPECT_NEAR(entry(k.table, k.bin).imag(), k.im, 1e-6);
  }
  // Comparing complex values with == takes both parts without tolerance, so the two tables must
  // agree exactly in each bin.
  for (int b = 1; b <= 160; ++b) ASSERT_EQ(entry(1, b), entry(3, b)) << b;
  for (int t : {0, 2}) {
    double lowest = 10.0;
    for (int b = 1; b <= 160; ++b) lowest = std::min(lowest, std::abs(entry(t, b)));
    EXPECT_NEAR(std::abs(entry(t, 1)), 1.13, 0.01);
    EXPECT_NEAR(std::abs(entry(t, 160)), 0.18, 0.01);
    EXPECT_NEAR(lowest, 0.12, 0.01);
  }
  // The strict comparison keeps the lowest bin among equal maxima.
  int peak = 1;
  for (int b = 1; b <= 160; ++b)
    if (std::abs(entry(1, b)) > std::abs(entry(1, peak))) peak = b;
  EXPECT_EQ(peak, 56);
  EXPECT_NEAR(std::abs(entry(1, peak)), 0.90, 0.01);
  EXPECT_NEAR(std::abs(entry(1, 1)), 0.15, 0.01);
  EXPECT_NEAR(std::abs(entry(1, 160)), 0.21, 0.01);
}

TEST(RenderFilters, CombinationOfOneBin) {
  const float s0[2] = {0.3f, -0.2f}, s1[2] = {0.5f, 0.1f}, s2[2] = {-0.4f, 0.7f};
  const float ta[2] = {0.9f, 0.2f}, tb[2] = {-0.1f, 0.6f};
  float out[2];
  qk::dsp::render_bin(s0, s1, s2, ta, tb, out);
  // The first term is 1.41421 * (0.31 - 0.12i) = 0.43841 - 0.16971i, the second (0.3 + 0.45i) *
  // (-0.1 + 0.6i) = -0.3 + 0.135i, so the sum is about 0.13841 - 0.03471i.
  const C want = std::sqrt(2.0) * C(0.3, -0.2) * C(0.9, 0.2) +
                 C(0, 0.5) * (C(0.5, 0.1) - C(-0.4, 0.7)) * C(-0.1, 0.6);
  EXPECT_NEAR(out[0], want.real(), 1e-6);
  EXPECT_NEAR(out[1], want.imag(), 1e-6);
}

}  // namespace

namespace {

// Uses the same pair layout as entry(), also counted from bin 1, with one table for each ear and
// row.
C entry_3d(int ear, int row, int bin) {
  const float* t = qk::dsp::kRenderFilters3D[ear][row];
  return {t[2 * (bin - 1)], t[2 * (bin - 1) + 1]};
}

TEST(RenderFilters3D, KnownEntriesAndSharedRow) {
  struct Known {
    int ear, row, bin;
    double re, im;
  };
  const Known known[] = {
      {0, 0, 1, 0.96719182, -0.50025165},   {0, 1, 1, 0.04640447, 0.148664},
      {0, 2, 1, 0.040395025, -0.03033068},  {0, 0, 160, 0.0445434, 0.057751037},
      {0, 1, 160, -0.073490724, 0.020483335}, {1, 0, 1, 0.96670955, -0.5001328},
      {1, 1, 1, 0.04640447, 0.148664},      {1, 2, 1, 0.042141479, -0.030066438},
      {1, 0, 160, 0.036894809, 0.057751037}, {1, 1, 160, -0.073490724, 0.020483335},
  };
  for (const Known& k : known) {
    SCOPED_TRACE(testing::Message() << "ear " << k.ear << " row " << k.row << " bin " << k.bin);
    EXPECT_NEAR(entry_3d(k.ear, k.row, k.bin).real(), k.re, 1e-6);
    EXPECT_NEAR(entry_3d(k.ear, k.row, k.bin).imag(), k.im, 1e-6);
  }
  // Row 1 is one table for both ears; every value is a bounded, finite gain.
  for (int b = 1; b <= 160; ++b) {
    ASSERT_EQ(entry_3d(0, 1, b), entry_3d(1, 1, b)) << b;
    for (int ear = 0; ear < 2; ++ear)
      for (int row = 0; row < 3; ++row) ASSERT_LT(std::abs(entry_3d(ear, row, b)), 1.5) << ear << row << b;
  }
}

TEST(RenderFilters3D, ThirdTermOfOneBin) {
  const float s[5][2] = {{0.3f, -0.2f}, {0.5f, 0.1f}, {-0.4f, 0.7f}, {0.2f, 0.9f}, {-0.6f, 0.25f}};
  const float ta[2] = {0.9f, 0.2f}, tb[2] = {-0.1f, 0.6f}, tc[2] = {0.35f, -0.45f};
  float out[2];
  qk::dsp::render_bin_3d(s[0], s[1], s[2], s[3], s[4], ta, tb, tc, out);
  auto c = [&](int i) { return C(s[i][0], s[i][1]); };
  // The third term has no factor i and takes the fifth spectrum minus the fourth: 0.5 * (-0.8 -
  // 0.65i) * (0.35 - 0.45i) = -0.28625 + 0.06625i. Swapping those two arguments would flip its
  // sign.
  const C want = std::sqrt(2.0) * c(0) * C(0.9, 0.2) + C(0, 0.5) * (c(1) - c(2)) * C(-0.1, 0.6) +
                 0.5 * (c(4) - c(3)) * C(0.35, -0.45);
  EXPECT_NEAR(out[0], want.real(), 1e-6);
  EXPECT_NEAR(out[1], want.imag(), 1e-6);
}

}  // namespace
