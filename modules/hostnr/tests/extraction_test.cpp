// Speaker-extraction strategies (types 107, 108, 109, 112, 114, 119, 120)
// inside the module object, on generated ZM2 graphs with constant outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "SpeakerExtraction.h"
#include "log_capture.h"
#include "qk_se_condition.h"
#include "strategy_fixture.h"
#include "captured_stdout.h"
#include "test_root.h"

namespace {

using namespace hostnrtest;
using qk::hostnr::kNnStride;
using C = std::complex<double>;

using qktest::count_of;

// The tests count this exact text in the captured standard output, so a change of its wording
// makes those counts fall to zero.
std::string clear_line(int layer) {
  return "clr_graph_input_state L" + std::to_string(layer) + " run_state is reset!";
}

// The address travels as a plain decimal number in the JSON text; 0 stands for no embedding.
std::string embedding_update(int type, uint64_t address) {
  return "{\"qorvak_hostnr\": {\"model_lists\": [{\"model_type\": " + std::to_string(type) +
         ", \"spk_em\": " + std::to_string(address) + "}]}}";
}

// gtest builds a new fixture for each test, so files and log lines do not carry over between
// tests. Within one test they do, which is why the loops over cases clear the log.
class ExtractionTest : public testing::Test {
 protected:
  qktest::ScopedRoot root_;
  LogCapture log_;
};

// Start and width (relative to bin 64) of the 16 triangular bands, as the
// filter bank of type 114 is defined; weights from the triangle rule.
std::vector<std::vector<double>> reference_bands() {
  // Peak position of each band. A band normally starts at the previous peak, where its weight is
  // 0, and ends one bin before the next peak: band 2 covers 4..12 around peak 8. Band 15 starts at
  // 88, leaving out the zero weight at 87, and ends on its own peak 96.
  const int c[16] = {0, 4, 8, 13, 18, 23, 29, 35, 41, 47, 54, 62, 70, 78, 87, 96};
  const int start[16] = {0, 0, 4, 8, 13, 18, 23, 29, 35, 41, 47, 54, 62, 70, 78, 88};
  const int count[16] = {4, 8, 9, 10, 10, 11, 12, 12, 12, 13, 15, 16, 16, 17, 18, 9};
  // Each band gets a dense row over bins 64..160, zero outside the band, so a bin's gain can be
  // summed over all 16 bands without looking at start and count.
  std::vector<std::vector<double>> w(16, std::vector<double>(97, 0.0));
  // Band 0 has no rising side, so its peak is set to 1 instead of reading c[-1]. Band 15 stops at
  // its peak, so c[16] is not read either. For band 1 the weights run 0, 0.25, 0.5, 0.75, 1, 0.75,
  // 0.5, 0.25.
  for (int b = 0; b < 16; ++b)
    for (int x = start[b]; x < start[b] + count[b]; ++x)
      w[size_t(b)][size_t(x)] = x <= c[b] ? (b == 0 ? 1.0 : double(x - c[b - 1]) / (c[b] - c[b - 1]))
                                          : double(c[b + 1] - x) / (c[b + 1] - c[b]);
  return w;
}

TEST(ExtractionRoutines, FilterBankOf114) {
  const auto& bank = qk::hostnr::v31_filter_bank();
  const auto ref = reference_bands();
  int total = 0;
  const float* w = bank.weights;
  for (int b = 0; b < 16; ++b) {
    for (int i = 0; i < bank.count[b]; ++i)
      ASSERT_FLOAT_EQ(w[i], float(ref[size_t(b)][size_t(bank.start[b] + i)])) << b << " " << i;
    // The weights are packed without gaps, so one wrong count would shift the weights of the bands
    // after it.
    w += bank.count[b];
    total += bank.count[b];
  }
  EXPECT_EQ(total, 192);
  EXPECT_EQ(bank.start[15], 88);
  // Entry 3 is the last weight of band 0, three bins past its peak at 0 and one before the next
  // peak at 4: (4 - 3) / 4.
  EXPECT_FLOAT_EQ(bank.weights[3], 0.25f);
}

// One table over the seven types: constant network outputs give the
// output spectrum of each type's formula, two frames late.
TEST_F(ExtractionTest, KnownNetworkOutputsGiveTheTypesSpectrum) {
  const auto m107 = random_values(322, 1);
  // Per bin, the masks hold 3 sources x 2 channels x (re, im) = 12 floats and the gains one float
  // per source; the 483 weights are 3 sources x 161 bins.
  const auto masks108 = random_values(160 * 12, 2), gains108 = random_values(480, 3, 0, 1),
             scales108 = random_values(3, 4, 0.5f, 1.5f), weights = random_values(483, 5, 0, 1);
  const auto gains109 = random_values(640, 6, 0, 1);
  const auto filters112 = random_values(160 * 18, 7, -0.3f, 0.3f);
  const auto bands114 = random_values(80, 8, -2, 2);
  const auto first119 = random_values(160, 9, 0, 1), mask119 = random_values(320, 10);

  struct Case {
    int type, mics;
    std::string path;
    std::function<void()> write;
    std::function<C(const QKCNS&, int)> expected;  // bin k of channel 0
  };
  // The weights lie source after source and include bin 0, so the index is s * 161 + k without the
  // k - 1 shift of the other tables: source 2, bin 1 is entry 323. Bin 0 of the result is expected
  // to be zero.
  const auto source_sum = [&](const QKCNS& m, int k, auto source) {
    C sum = 0.0;
    if (k == 0) return sum;
    for (int s = 0; s < 3; ++s) sum += double(weights[size_t(s * 161 + k)]) * source(m, k, s);
    return sum;
  };
  const auto bands = reference_bands();
  // The first list given to constant_model holds the input port sizes, the second the constant
  // outputs. The sizes follow the strategy's buffers: 644 is 161 x 4 for the spectrum of type 107
  // and 512 its embedding.
  const std::vector<Case> cases = {
      {107, 1, "C:\\QorvakModels\\se1.raw",
       [&] { write_model("se1.raw", constant_model({644, 512}, {m107})); },
       [&](const QKCNS& m, int k) { return at(m107.data(), k) * at(view(m, 0), k); }},
      {108, 2, "C:\\QorvakModels\\se.raw",
       [&] {
         write_model("se.raw", constant_model({800, 1920, 1, 1}, {masks108, gains108, scales108}));
         // none
         write_model("se2.raw", constant_model({2415, 512}, {weights}));
       },
       [&](const QKCNS& m, int k) {
         return source_sum(m, k, [&](const QKCNS& mm, int b, int s) {
           // Masks start at bin 1. Bin 2, source 1 begins at 12 + 4 = 16, with the complex weight
           // of channel 0 first and that of channel 1 after it.
           const float* mk = masks108.data() + (b - 1) * 12 + 4 * s;
           return (at(mk, 0) * at(view(mm, 2, 0), b) + at(mk, 1) * at(view(mm, 2, 1), b)) *
                  double(gains108[size_t((b - 1) * 3 + s)]) * double(scales108[size_t(s)]);
         });
       }},
      {109, 4, "C:\\QorvakModels\\se3d.raw",
       [&] {
         write_model("se3d.raw", constant_model({800, 3840}, {gains109, gains109}));
         write_model("se3d2.raw", constant_model({2415, 512}, {weights}));
       },
       [&](const QKCNS& m, int k) {
         return source_sum(m, k, [&](const QKCNS& mm, int b, int s) {
           // The table has four gains per bin but s stops at 2, so the fourth is present in the
           // layout and has no part in the result.
           return double(gains109[size_t((b - 1) * 4 + s)]) * at(view(mm, 2, 0), b);
         });
       }},
      {112, 2, "C:\\QorvakModels\\v1_50.raw",
       [&] {
         write_model("v1_50.raw",
                     constant_model({483, 483, 640, 320, 320, 320}, {filters112}));
       },
       [&](const QKCNS& m, int k) {
         // The filter spans bins k - 1 to k + 1, so the two edge bins lack a neighbour and are
         // expected to be zero.
         if (k == 0 || k == 160) return C(0.0);
         C sum = 0.0;
         // f counts from the oldest frame to the newest and j across the three neighbouring bins.
         // For k = 5, f = 1, j = 2 this takes complex tap 5 of the block at 72 and multiplies bin
         // 6 of the spectrum one frame back.
         for (int f = 0; f < 3; ++f)
           for (int j = 0; j < 3; ++j)
             sum += at(filters112.data() + (k - 1) * 18, 3 * f + j) * at(view(m, 2 - f), k - 1 + j);
         return sum;
       }},
      {114, 1, "C:\\QorvakModels\\v31.raw",
       [&] { write_model("v31.raw", constant_model({80, 5120}, {bands114})); },
       [&](const QKCNS& m, int k) {
         double g = 0.0;
         if (k < 64) {
           g = bands114[size_t(k)];
         } else {
           // Above bin 63 the gain is interpolated between bands before the sigmoid is applied.
           // Bin 66 lies halfway between peaks 0 and 4, so it gets half of band value 64 and half
           // of 65.
           for (int b = 0; b < 16; ++b) g += bands114[size_t(64 + b)] * bands[size_t(b)][size_t(k - 64)];
         }
         return at(view(m, 2), k) / (1.0 + std::exp(-g));
       }},
      {119, 2, "C:\\QorvakModels\\v5_C.raw",
       [&] {
         write_model("v5_C.raw", constant_model({160, 192}, {first119}));
         // The module is given v5_C.raw and the second stage is the name with a 2 before _C.raw.
         // Its input of 2880 floats is 160 bins x 3 frames x 6 features.
         write_model("v52_C.raw", constant_model({2880, 1, 1}, {mask119}));
       },
       [&](const QKCNS& m, int k) {
         // The mask has no entry for bin 0, hence k - 1. It multiplies the input spectrum, not the
         // first stage's result; first119 is absent here because a constant second network gives
         // the same mask whatever the first stage feeds it.
         return k == 0 ? C(0.0) : at(mask119.data(), k - 1) * at(view(m, 2), k);
       }},
      {120, 4, "C:\\QorvakModels\\v53d2_C.raw",
       [&] {
         // Here the configured path names the second stage, and the first is found by removing the
         // last 2: v53d2_C.raw becomes v53d_C.raw.
         write_model("v53d_C.raw", constant_model({160, 192}, {first119}));
         write_model("v53d2_C.raw", constant_model({3840, 1}, {mask119}));
       },
       [&](const QKCNS& m, int k) {
         return k == 0 ? C(0.0) : at(mask119.data(), k - 1) * at(view(m, 2), k);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    c.write();
    auto m = make_module(c.type, c.path, c.mics);
    ASSERT_NE(m->strategy_in_use, nullptr);
    // Five frames are enough to fill the three-frame histories, so the spectrum two frames back is
    // fed data and not the initial zeros.
    for (int f = 0; f < 5; ++f) feed(*m, f);
    for (int k = 0; k <= 160; ++k) {
      const C want = c.expected(*m, k);
      ASSERT_NEAR(m->out_spectra[size_t(2 * k)], want.real(), 1e-5 + 1e-4 * std::abs(want)) << k;
      ASSERT_NEAR(m->out_spectra[size_t(2 * k + 1)], want.imag(), 1e-5 + 1e-4 * std::abs(want)) << k;
    }
    int delay = 0, mode = 1;
    // Called directly to see the two outputs that the module otherwise consumes. It comes after
    // the comparison because it processes the last frame a second time, and the starting values 0
    // and 1 differ from the expected ones so that an unwritten output is noticed.
    m->strategy_in_use->process(*m, m->gain_mask.data(), m->out_spectra.data(),
                                m->nn_spectra.data(), m->channels, kNnStride, &delay, &mode);
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(delay, -2);
  }
}

TEST_F(ExtractionTest, MissingModelsHandOnAUnityMask) {
  for (int type : {107, 108, 109, 112, 114, 119, 120}) {
    SCOPED_TRACE(type);
    auto m = make_module(type, "C:\\QorvakModels\\none_C.raw", 4);
    ASSERT_NE(m->strategy_in_use, nullptr);
    for (int f = 0; f < 3; ++f) feed(*m, f);
    // Neither 5 is a value the strategy may return, so the checks fail if process leaves an output
    // untouched.
    int delay = 5, mode = 5;
    m->strategy_in_use->process(*m, m->gain_mask.data(), m->out_spectra.data(),
                                m->nn_spectra.data(), m->channels, kNnStride, &delay, &mode);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(delay, 0);
    for (int k = 0; k < 161; ++k) ASSERT_EQ(m->gain_mask[size_t(k)], 1.0f);
    // A failed init has to lower the loading flag again; begin_standard_init does so itself when
    // the file is not there.
    EXPECT_EQ(m->model_loading.load(), 0);
  }
}

// Each class copies its embedding from a registered buffer, restarts the
// network that holds it and clears that port; without an embedding it
// still restarts; the same embedding twice restarts twice.
TEST_F(ExtractionTest, EmbeddingUpdatesCopyAndRestart) {
  struct Case {
    int type, mics, length;
    std::string path;
    std::function<void()> write;
    int probe_layer;  // the copy layer reading the embedding port
    bool logs;        // "update the embedding of speaker"
  };
  const std::vector<Case> cases = {
      {107, 1, 512, "C:\\QorvakModels\\e1.raw",
       [] { write_model("e1.raw", constant_model({644, 512}, {std::vector<float>(322, 1.0f)}, false, {{1, 512}})); },
       1, true},
      {108, 2, 512, "C:\\QorvakModels\\e2.raw",
       [] {
         write_model("e2.raw", constant_model({800, 1920, 1, 1}, {std::vector<float>(1920, 1.0f),
                                                                  std::vector<float>(480, 1.0f), {1, 1, 1}}));
         write_model("e22.raw", constant_model({2415, 512}, {std::vector<float>(483, 1.0f)}, false, {{1, 512}}));
       },
       1, true},
      {109, 4, 512, "C:\\QorvakModels\\e3.raw",
       [] {
         write_model("e3.raw", constant_model({800, 3840}, {std::vector<float>(640, 1.0f), {1}}));
         write_model("e32.raw", constant_model({2415, 512}, {std::vector<float>(483, 1.0f)}, false, {{1, 512}}));
       },
       1, true},
      {114, 1, 5120, "C:\\QorvakModels\\e4.raw",
       [] { write_model("e4.raw", constant_model({80, 5120}, {std::vector<float>(80, 1.0f)}, false, {{1, 5120}})); },
       1, false},
      {119, 2, 192, "C:\\QorvakModels\\e5_C.raw",
       [] {
         write_model("e5_C.raw", constant_model({160, 192}, {std::vector<float>(160, 1.0f)}, false, {{1, 192}}));
         write_model("e52_C.raw", constant_model({2880, 1, 1}, {std::vector<float>(320, 1.0f)}));
       },
       1, true},
      {120, 4, 192, "C:\\QorvakModels\\e62_C.raw",
       [] {
         // Removing the last 2 of e62_C.raw gives e6_C.raw, the first stage and the one that holds
         // the embedding, so the probe belongs there.
         write_model("e6_C.raw", constant_model({160, 192}, {std::vector<float>(160, 1.0f)}, false, {{1, 192}}));
         write_model("e62_C.raw", constant_model({3840, 1}, {std::vector<float>(320, 1.0f)}));
       },
       1, true},
  };
  using namespace qk::hostnr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    c.write();
    auto m = make_module(c.type, c.path, c.mics);
    Strategy* s = m->strategy_in_use;
    ASSERT_NE(s, nullptr);
    // The buffer that holds the embedding, and the embedding network's
    // first output (state memory, zeroed by a restart).
    const float* field = nullptr;
    // Fetched once and read again after each restart, so the test also relies on the network
    // keeping its output at the same address.
    const float* output = nullptr;
    switch (c.type) {
      case 107: field = static_cast<SpeakerExtraction1CStrategy*>(s)->embedding;
                output = static_cast<SpeakerExtraction1CStrategy*>(s)->se_mask; break;
      case 108: field = static_cast<SpeakerExtraction2CStrategy*>(s)->embedding;
                output = static_cast<SpeakerExtraction2CStrategy*>(s)->source_weights; break;
      case 109: field = static_cast<SpeakerExtraction3DStrategy*>(s)->embedding;
                output = static_cast<SpeakerExtraction3DStrategy*>(s)->source_weights; break;
      case 114: field = static_cast<SpeakerExtractionV31CStrategy*>(s)->embedding;
                output = static_cast<SpeakerExtractionV31CStrategy*>(s)->band_gains; break;
      case 119: field = static_cast<SpeakerExtractionV52CStrategy*>(s)->embedding;
                output = static_cast<SpeakerExtractionV52CStrategy*>(s)->first_gains; break;
      case 120: field = static_cast<SpeakerExtractionV53DStrategy*>(s)->embedding;
                output = static_cast<SpeakerExtractionV53DStrategy*>(s)->first_gains; break;
    }
    ASSERT_NE(output, nullptr);
    const RegisteredValues e(random_values(size_t(c.length), uint32_t(c.type)));
    std::vector<float> want(e.values);
    // Entry i * 80 + n moves to n * 64 + i: row 1, column 2 goes from 82 to 129. Comparing with
    // the untransposed values would fail for type 114.
    if (c.type == 114)  // 64 rows of 80 become 80 rows of 64
      for (int i = 0; i < 64; ++i)
        for (int n = 0; n < 80; ++n) want[size_t(n * 64 + i)] = e.values[size_t(i * 80 + n)];

    const auto update = [&](uint64_t address, int times) {
      // A frame is run first so that the output holds 1; without that, the 0 expected after the
      // restart would prove nothing.
      feed(*m, 0);
      EXPECT_EQ(output[0], 1.0f);
      qktest::CaptureStdout();
      for (int i = 0; i < times; ++i) m->update_param(embedding_update(c.type, address).c_str());
      // Buffered text has to reach the captured stream before it is read, or the count would come
      // out too low.
      std::fflush(stdout);
      const std::string out = qktest::GetCapturedStdout();
      // A restart clears every port once, the port clear once more.
      EXPECT_EQ(count_of(out, clear_line(c.probe_layer)), 2 * times) << out;
      EXPECT_EQ(output[0], 0.0f);
    };
    update(e.address(), 1);
    for (int i = 0; i < c.length; ++i) ASSERT_EQ(field[i], want[size_t(i)]) << i;
    EXPECT_EQ(log_.has("update the embedding of speaker [ "), c.logs);
    // With address 0 the stored embedding must stay as it was, so the values of the previous
    // update are still expected, although the network restarts all the same.
    update(0, 1);
    for (int i = 0; i < c.length; ++i) ASSERT_EQ(field[i], want[size_t(i)]) << i;
    // Sending an unchanged embedding is not skipped: two updates give four clear lines.
    update(e.address(), 2);
    for (int i = 0; i < c.length; ++i) ASSERT_EQ(field[i], want[size_t(i)]) << i;
    // Without this, the line logged for one type would still be found when type 114, which must
    // not log it, is checked.
    log_.clear();
  }
}

TEST_F(ExtractionTest, AnUnregisteredEmbeddingIsIgnored) {
  write_model("u.raw", constant_model({644, 512}, {std::vector<float>(322, 1.0f)}));
  auto m = make_module(107, "C:\\QorvakModels\\u.raw");
  // The memory is valid and has the right length; what it lacks is an entry in the address
  // registry. The value 3 would show up in the zeroed embedding if it were copied.
  std::vector<float> stray(512, 3.0f);
  m->update_param(embedding_update(107, uint64_t(reinterpret_cast<uintptr_t>(stray.data()))).c_str());
  const auto& s = static_cast<qk::hostnr::SpeakerExtraction1CStrategy&>(*m->strategy_in_use);
  for (float v : s.embedding) ASSERT_EQ(v, 0.0f);
  EXPECT_TRUE(log_.has("is not a usable buffer"));
}

// ---- 112: the conditioning and its parameter file ---------------------------

// A parameter file whose block holds `params` (the part before the block is
// left sparse).
void write_params(const std::string& name, const std::vector<float>& params, size_t bytes) {
  const std::string path = platform::native_path("C:\\QorvakModels\\" + name);
  qktest::write_file(path, "");
  std::ofstream f(path, std::ios::binary);
  // Seeking past the end of the empty file and writing there leaves a gap that reads as zeros.
  // Passing fewer bytes than the block holds makes a short file; bytes must not exceed the size of
  // params.
  f.seekp(qk::dsp::kSeParamFileOffset);
  f.write(reinterpret_cast<const char*>(params.data()), std::streamsize(bytes));
}

std::vector<float> random_params(uint32_t seed) {
  using namespace qk::dsp;
  std::vector<float> p = random_values(kSeParamFloats, seed, -0.3f, 0.3f);
  // Brings the projection weights down to at most 0.09 in size. Each projected value sums 512
  // products, and a small sum keeps tanh away from its flat ends, where an error in a weight would
  // hardly show.
  for (size_t i = kSeProjWeights; i < kSeProjBias; ++i) p[i] *= 0.3f;
  return p;
}

// The conditioning in double precision: the four condition buffers the
// network gets (last 8, 8, 16, 32 channels of each map).
std::vector<std::vector<double>> reference_conditions(const std::vector<float>& p,
                                                      const std::vector<float>& e) {
  using namespace qk::dsp;
  // One entry more than the projection fills. With 80 steps, the last one reads positions 158, 159
  // and 160, and the last of these has to be zero.
  std::vector<double> in(161, 0.0);
  for (int i = 0; i < 160; ++i) {
    double s = p[kSeProjBias + size_t(i)];
    // The weights are stored input after input, 160 outputs each, so output 3 of input 2 is at 323
    // within its block.
    for (int j = 0; j < 512; ++j) s += double(e[size_t(j)]) * p[kSeProjWeights + size_t(j) * 160 + size_t(i)];
    in[size_t(i)] = std::tanh(s);
  }
  const int keep[4] = {8, 8, 16, 32};
  std::vector<std::vector<double>> out;
  for (int l = 0; l < 4; ++l) {
    const int t_n = kSeSteps[l], en = kSeInChannels[l], d_n = kSeOutChannels[l];
    // The extra row at the end stays zero and pads the next layer: its last step reads one row
    // past those computed here.
    std::vector<double> next(size_t((t_n + 1) * d_n), 0.0), cond;
    for (int t = 0; t < t_n; ++t) {
      for (int d = 0; d < d_n; ++d) {
        double s = p[kSeConvBias[l] + size_t(d)];
        // Three taps with a stride of two, so steps overlap by one row: step 0 reads rows 0..2 and
        // step 1 rows 2..4. The output channel runs fastest in the weights.
        for (int tap = 0; tap < 3; ++tap)
          for (int c = 0; c < en; ++c)
            s += in[size_t((2 * t + tap) * en + c)] *
                 p[kSeConvWeights[l] + size_t((tap * en + c) * d_n + d)];
        next[size_t(t * d_n + d)] = std::max(s, 0.0);
      }
      // The network is given the last channels of each map: 8 of each of the 80 steps in the first
      // layer make the 640 floats of condition0.
      for (int d = d_n - keep[l]; d < d_n; ++d) cond.push_back(next[size_t(t * d_n + d)]);
    }
    // The condition is a cut of the map. The next layer takes the whole map with its zero row, not
    // the cut.
    out.push_back(cond);
    in = next;
  }
  return out;
}

// The number of values compared comes from want, so a reference of the wrong length would shorten
// or overrun the check. The tolerance has a fixed and a relative part because floats are compared
// with doubles.
void expect_conditions(const qk::hostnr::SpeakerExtractionV12CStrategy& s,
                       const std::vector<std::vector<double>>& want) {
  const float* got[4] = {s.condition0, s.condition1, s.condition2, s.condition3};
  for (int l = 0; l < 4; ++l)
    for (size_t i = 0; i < want[size_t(l)].size(); ++i)
      ASSERT_NEAR(got[l][i], want[size_t(l)][i], 1e-4 + 1e-4 * std::fabs(want[size_t(l)][i]))
          << l << " " << i;
}

TEST_F(ExtractionTest, V12ConditioningFromTheParameterFileNamedByTheModel) {
  const std::vector<float> p50 = random_params(50), p120 = random_params(120);
  write_params("QOR_SE_DMIC_50.dat", p50, qk::dsp::kSeParamBytes);
  // This name sorts before QOR_SE_DMIC_50.dat because 1 comes before 5, so it is the file a folder
  // search returns. Different seeds for the two files reveal which one was read.
  write_params("QOR_SE_DMIC_120D_50.dat", p120, qk::dsp::kSeParamBytes);
  const std::vector<float> zeros(qk::dsp::kSeParamFloats, 0.0f);
  const RegisteredValues e(random_values(512, 77));
  const std::string extra = ", \"spk_em\": " + std::to_string(e.address());

  struct Case {
    std::string model, dat_line, range_line;
    const std::vector<float>* params;
  };
  // The end of the model name picks the parameter file. Both 0 and 500 are refused, so the
  // accepted distances lie strictly between them.
  const std::vector<Case> cases = {
      {"v1_50.raw", "QOR_SE_DMIC_50.dat]", "", &p50},
      {"v1_120D_50.raw", "QOR_SE_DMIC_120D_50.dat]", "", &p120},
      // Unusable distances: the first file of the folder in sorted order.
      {"v1_0.raw", "QOR_SE_DMIC_120D_50.dat]", "failed [0] less than 0 or rather than 500", &p120},
      {"v1_500.raw", "QOR_SE_DMIC_120D_50.dat]", "failed [500] less than 0 or rather than 500", &p120},
      // A formed path that names no file: no search, the previous (zero) parameters.
      {"v1_65.raw", "QOR_SE_DMIC_65.dat]", "", &zeros},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    log_.clear();
    // Layers 1 to 4 copy ports 2 to 5, the four condition inputs of 640, 320, 320 and 320 floats,
    // and log their clearing.
    write_model(c.model, constant_model({483, 483, 640, 320, 320, 320},
                                        {std::vector<float>(2880, 0.0f)}, false,
                                        {{2, 640}, {3, 320}, {4, 320}, {5, 320}}));
    // The capture has to start before the module is made, since loading and the first embedding
    // update both happen inside make_module.
    qktest::CaptureStdout();
    auto m = make_module(112, "C:\\QorvakModels\\" + c.model, 2, 16000, false, extra);
    std::fflush(stdout);
    const std::string out = qktest::GetCapturedStdout();
    // Ports 2..5: the restart of init, then the restart and the port clear
    // of the embedding update.
    for (int layer = 1; layer <= 4; ++layer) EXPECT_EQ(count_of(out, clear_line(layer)), 3) << layer;
    const auto& s = static_cast<qk::hostnr::SpeakerExtractionV12CStrategy&>(*m->strategy_in_use);
    expect_conditions(s, reference_conditions(*c.params, e.values));
    EXPECT_TRUE(log_.has("speaker extraction V1 .dat path [C:\\QorvakModels\\" + c.dat_line)) << log_.text();
    if (!c.range_line.empty()) {
      EXPECT_TRUE(log_.has(c.range_line));
    }
    // This compares addresses, not contents: it asks whether the case is the one whose parameter
    // file does not exist.
    if (c.params == &zeros) {
      EXPECT_TRUE(log_.has("Cannot find the [ C:\\QorvakModels\\QOR_SE_DMIC_65.dat ] file"));
      EXPECT_FALSE(log_.has("FindFirstFile"));
    } else {
      EXPECT_TRUE(log_.has("speaker extraction V1 load_params end."));
    }
    // The voiceprint itself stays out of the log.
    EXPECT_TRUE(log_.has("set the embedding of speaker"));
    EXPECT_FALSE(log_.has("set the embedding of speaker ["));
  }
}

TEST_F(ExtractionTest, V12ShortParameterFileKeepsThePreviousParameters) {
  const std::vector<float> p = random_params(5), other = random_params(6);
  write_params("QOR_SE_DMIC_50.dat", p, qk::dsp::kSeParamBytes);
  write_model("v1_50.raw", constant_model({483, 483, 640, 320, 320, 320}, {std::vector<float>(2880, 0.0f)}));
  const RegisteredValues e1(random_values(512, 1)), e2(random_values(512, 2));
  auto m = make_module(112, "C:\\QorvakModels\\v1_50.raw", 2, 16000, false,
                       ", \"spk_em\": " + std::to_string(e1.address()));
  auto& s = static_cast<qk::hostnr::SpeakerExtractionV12CStrategy&>(*m->strategy_in_use);
  expect_conditions(s, reference_conditions(p, e1.values));
  // Half a block of other parameters: not taken.
  write_params("QOR_SE_DMIC_50.dat", other, qk::dsp::kSeParamBytes / 2);
  EXPECT_FALSE(s.load_se_v1_params("C:\\QorvakModels\\v1_50.raw"));
  // A second embedding forces the conditions to be computed anew. Checking the old ones would not
  // do, as they would still match even if the parameters had been damaged by the failed read.
  m->update_param(embedding_update(112, e2.address()).c_str());
  expect_conditions(s, reference_conditions(p, e2.values));
  EXPECT_TRUE(log_.has("is too short for the speaker parameters"));
}

// ---- angles, stage features, running mean ------------------------------------

TEST_F(ExtractionTest, AngleClasses) {
  write_model("a.raw", constant_model({800, 1920, 1, 1}, {std::vector<float>(1920), std::vector<float>(480), {1, 1, 1}}));
  write_model("a2.raw", constant_model({2415, 512}, {std::vector<float>(483)}));
  write_model("a_C.raw", constant_model({160, 192}, {std::vector<float>(160)}));
  write_model("a2_C.raw", constant_model({2880, 1, 1}, {std::vector<float>(320)}));
  struct Case {
    int type, angle, want;
    const char* message;
  };
  // The two families number their angles differently: 120 degrees is class 1 for type 108 and
  // class 2 for type 119. The fallback is 0 in both, which means 180 degrees for the first and 60
  // for the second.
  const Case cases[] = {
      {108, 120, 1, nullptr},
      {108, 100, 0, "angle is invaild value, will force set angle type to 0"},
      {119, 120, 2, nullptr},
      {119, 100, 0, "angle [ 100 ] is not supported, force to 60 deg"},
      {119, 180, 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.angle);
    log_.clear();
    auto m = make_module(c.type, c.type == 108 ? "C:\\QorvakModels\\a.raw" : "C:\\QorvakModels\\a_C.raw",
                         2, 16000, false, ", \"angle\": " + std::to_string(c.angle));
    int32_t got = c.type == 108
                      ? static_cast<qk::hostnr::SpeakerExtraction2CStrategy&>(*m->strategy_in_use).angle_type
                      : static_cast<qk::hostnr::SpeakerExtractionV52CStrategy&>(*m->strategy_in_use).angle_type;
    EXPECT_EQ(got, c.want);
    if (c.message) {
      EXPECT_TRUE(log_.has(c.message)) << log_.text();
    }
  }
  // The log is cleared at the start of each case, so this line comes from the last one, which has
  // to be of type 119.
  EXPECT_TRUE(log_.has("speaker extraction v5-> se 2-stage model path [ C:\\QorvakModels\\a2_C.raw ]"));
}

TEST_F(ExtractionTest, V5SecondStageFeatures) {
  write_model("f_C.raw", constant_model({160, 192}, {std::vector<float>(160, 0.5f)}));
  write_model("f2_C.raw", constant_model({2880, 1, 1}, {std::vector<float>(320, 1.0f)}));
  write_model("f2_C.raw", constant_model({2880, 1, 1}, {std::vector<float>(320, 1.0f)}));
  write_model("g_C.raw", constant_model({160, 192}, {std::vector<float>(160, 0.5f)}));
  write_model("g2_C.raw", constant_model({3840, 1}, {std::vector<float>(320, 1.0f)}));
  struct Case {
    int type, mics, features;
    const char* path;
    int first_phasor_bin;  // bins below carry zero phasors
  };
  for (const Case c : {Case{119, 2, 6, "C:\\QorvakModels\\f_C.raw", 10},
                       Case{120, 4, 8, "C:\\QorvakModels\\g2_C.raw", 1}}) {
    SCOPED_TRACE(c.type);
    auto m = make_module(c.type, c.path, c.mics);
    for (int f = 0; f < 4; ++f) feed(*m, f);
    const float* in = c.type == 119
        ? static_cast<qk::hostnr::SpeakerExtractionV52CStrategy&>(*m->strategy_in_use).second_input
        : static_cast<qk::hostnr::SpeakerExtractionV53DStrategy&>(*m->strategy_in_use).second_input;
    const int chans[3] = {0, 1, 3};
    for (int k = 1; k <= 160; ++k) {
      // Each bin holds three frames of features, oldest first. With 6 features, bin 2 has its
      // newest frame at (3 + 2) * 6 = 30, and that frame is the spectrum two frames back.
      const float* newest = in + ((k - 1) * 3 + 2) * c.features;
      const C x0 = at(view(*m, 2, 0), k);
      const double r0 = std::sqrt(std::norm(x0) + 1e-4);
      ASSERT_NEAR(newest[0], r0, 1e-5) << k;
      // The first stage's gains are a constant 0.5, so its output magnitude is that of half the
      // input spectrum.
      ASSERT_NEAR(newest[1], std::sqrt(std::norm(0.5 * x0) + 1e-4), 1e-5) << k;
      // Two magnitudes come first, then a (re, im) pair per channel: channels 0 and 1 for six
      // features, and 0, 1 and 3 for eight, so channel 2 is not used.
      for (int p = 0; p < (c.features - 2) / 2; ++p) {
        const C x = at(view(*m, 2, chans[p]), k);
        // The small terms keep the division finite for a silent bin and make the phasor slightly
        // shorter than 1. For type 119, bins 1 to 9 must be zero.
        const C want = k < c.first_phasor_bin ? C(0.0) : x / (std::sqrt(std::norm(x) + 1e-4) + 1e-4);
        ASSERT_NEAR(newest[2 + 2 * p], want.real(), 1e-5) << k << " " << p;
        ASSERT_NEAR(newest[3 + 2 * p], want.imag(), 1e-5) << k << " " << p;
      }
    }
  }
}

TEST_F(ExtractionTest, V5RunningMeanTurnsExponentialNearFrame200) {
  write_model("r_C.raw", constant_model({160, 192}, {std::vector<float>(160)}));
  write_model("r2_C.raw", constant_model({2880, 1, 1}, {std::vector<float>(320)}));
  auto m = make_module(119, "C:\\QorvakModels\\r_C.raw", 2);
  auto& s = static_cast<qk::hostnr::SpeakerExtractionV52CStrategy&>(*m->strategy_in_use);
  // The mean of the smoothed log spectrum of bin 40 (entry 39), tracked
  // in double: plain mean while 1/(n+1) is the larger weight.
  double mean = 0.0;
  // Entry i belongs to bin i + 1. Entries outside the range are left out of the sum, but the
  // divisor stays 5.
  const auto smoothed = [&](int j) {
    double sum = 0.0;
    for (int i = j - 2; i <= j + 2; ++i)
      if (i >= 0 && i < 160) {
        const C x = at(m->nn_spectra.data(), i + 1);
        sum += std::log(std::sqrt(std::norm(x) + 1e-6) + 1e-6);
      }
    return sum / 5.0;
  };
  for (int n = 0; n < 260; ++n) {
    feed(*m, n * 7);
    // At n = 0 the weight is 1, so the first frame sets the mean. At n = 199 it is 0.005, just
    // above the floor; at n = 200 it would be 0.004975, and the floor takes over.
    const double a = std::max(1.0 / (n + 1), 0.004999995);
    mean = n == 0 ? smoothed(39) : a * smoothed(39) + (1 - a) * mean;
    // These frames lie within the plain mean, on its last step, just after the change and well
    // into the exponential part.
    if (n == 150 || n == 199 || n == 201 || n == 259) {
      SCOPED_TRACE(n);
      EXPECT_NEAR(s.features.running_mean[39], mean, 1e-3);
    }
  }
  EXPECT_EQ(s.first_frames(), 260u);
  // 1/(n+1) meets the floor between frames 199 and 201.
  EXPECT_GT(1.0f / 200.0f, qk::dsp::kSpkMeanFloor);
  EXPECT_LT(1.0f / 202.0f, qk::dsp::kSpkMeanFloor);
}

// A zero output gives 1 / (1 + exp(0)) = 0.5 both below bin 64 and above it, where the filter bank
// sums zeros. The result is therefore half of the spectrum two frames back, bin 0 included.
TEST_F(ExtractionTest, V31AllZeroNetworkOutputHalvesEveryBin) {
  write_model("h.raw", constant_model({80, 5120}, {std::vector<float>(80, 0.0f)}));
  auto m = make_module(114, "C:\\QorvakModels\\h.raw");
  for (int f = 0; f < 4; ++f) feed(*m, f);
  for (int k = 0; k <= 160; ++k) {
    ASSERT_FLOAT_EQ(m->out_spectra[size_t(2 * k)], 0.5f * view(*m, 2)[2 * k]) << k;
    ASSERT_FLOAT_EQ(m->out_spectra[size_t(2 * k + 1)], 0.5f * view(*m, 2)[2 * k + 1]) << k;
  }
}

}  // namespace
