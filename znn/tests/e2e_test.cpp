// The first real network end to end: float spectrum bins in, a hidden
// fully-connected layer with relu, a fully-connected sigmoid mask out; once
// with plain weights and an int16 mask, once with interleaved weights and a
// float mask.
#include "op_test_util.h"

namespace zm2test {
namespace {

constexpr uint16_t kOpFc = 6;
constexpr int kBins = 257, kHidden = 64;
constexpr int kQin = 3, kQhidden = 2, kQw = 0;

struct Case {
  const char* what;
  uint16_t layout1, layout2;
  uint16_t out_dtype;
};

TEST(EndToEndTest, FullyConnectedSigmoidMask) {
  for (const Case& c : {Case{"int", 0, 0, kS16}, Case{"float", 269, 272, kF32}}) {
    SCOPED_TRACE(c.what);
    // A four-row layout takes rows in fours: the interleaved mask layer
    // computes 260 rows of which the first 257 are bins.
    const uint16_t mask_rows = c.layout2 ? 260 : kBins;
    const auto W1 = random_matrix(kHidden, kBins, -1500, 1500);
    const auto W2 = random_matrix(mask_rows, kHidden, -6000, 6000);
    const auto b1 = random_f32(kHidden, -0.2f, 0.2f), b2 = random_f32(mask_rows, -0.5f, 0.5f);
    Zm2Writer w("fc sigmoid mask");
    w.rw_size = 64 * 1024;
    const int x = w.data("bins", kS16, kZnnMemWork, kQin, {kBins, 1, 1, 1}, kBins);
    const int h = w.data("hidden", kS16, kZnnMemWork, kQhidden, {kHidden, 1, 1, 1}, kHidden);
    const int m = w.data("mask", c.out_dtype, kZnnMemState, 0, {mask_rows, 1, 1, 1}, mask_rows);
    w.input("bins", kBins, kF32, {x, 0, 0, kBins});
    w.output("mask", mask_rows, c.out_dtype, {m, 0, 0, mask_rows});
    auto pack = [](const std::vector<std::vector<int16_t>>& W, int J, uint16_t layout) {
      return layout == 0 ? pack_plain(W, J) : pack_four_row(W, J, layout == 269 ? 4 : 16);
    };
    const int w1 = w.weight("w1", kS16, kQw, {kBins, kHidden, 1, 1}, bytes_of(pack(W1, kBins, c.layout1)), c.layout1);
    w.weight("b1", kF32, 0, {kHidden, 1, 1, 1}, bytes_of(b1));
    const int w2 = w.weight("w2", kS16, kQw, {kHidden, kBins, 1, 1}, bytes_of(pack(W2, kHidden, c.layout2)), c.layout2);
    w.weight("b2", kF32, 0, {mask_rows, 1, 1, 1}, bytes_of(b2));
    w.layer({"fc1", kOpFc, znn::kAfunRelu, 0, {{x, 0, 0, kBins}, {h, 0, 0, kHidden}}, w1, 2, {kBins, kHidden, 1}});
    w.layer({"fc2", kOpFc, znn::kAfunSigm, 0, {{h, 0, 0, kHidden}, {m, 0, 0, mask_rows}}, w2, 2,
             {kHidden, mask_rows, 1}});
    TestGraph graph(w.build());
    ASSERT_EQ(graph.state(), 0) << graph.log;
    EXPECT_TRUE(contains(graph.log, "tag = fc sigmoid mask"));
    std::vector<float> bins(kBins);
    ASSERT_EQ(set_graph_input_ptr(graph.get(), bins.data(), 0), 0);
    ASSERT_EQ(znn_set_flags(graph.get(), kZnnFlagEnable), 0);
    for (int frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE(frame);
      const auto fresh = random_f32(kBins, -6.0f, 6.0f);
      std::copy(fresh.begin(), fresh.end(), bins.begin());  // the bound buffer stays
      ASSERT_EQ(graph.run(), 1) << graph.run_log;
      // The reference follows the graph's fixed points: bins and hidden
      // values rounded to int16 at their qscales.
      std::vector<double> hidden(kHidden);
      for (int j = 0; j < kHidden; ++j) {
        double s = b1[size_t(j)];
        for (int k = 0; k < kBins; ++k) {
          const double xq = std::round(std::ldexp(double(bins[size_t(k)]), 15 - kQin));
          s += std::ldexp(xq, kQin - 15) * real_of(W1[size_t(j)][size_t(k)], kQw);
        }
        hidden[size_t(j)] = std::min(std::round(std::ldexp(std::max(0.0, s), 15 - kQhidden)), 32767.0) /
                            std::ldexp(1.0, 15 - kQhidden);
      }
      std::vector<double> mask;
      for (int j = 0; j < kBins; ++j) {
        double s = b2[size_t(j)];
        for (int k = 0; k < kHidden; ++k) s += hidden[size_t(k)] * real_of(W2[size_t(j)][size_t(k)], kQw);
        mask.push_back(sigmoid(s));
      }
      if (c.out_dtype == kS16) {
        expect_s16_near(std::vector<int16_t>(graph.output<int16_t>(0), graph.output<int16_t>(0) + kBins), mask,
                        0, 4, "mask");
      } else {
        expect_f32_near(std::vector<float>(graph.output<float>(0), graph.output<float>(0) + kBins), mask,
                        1.5e-4, "mask");
      }
    }
  }
}

}  // namespace
}  // namespace zm2test
