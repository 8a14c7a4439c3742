// Every operator in one model; then random damage to its records and
// parameters. A damaged layer must be refused at set-up or run inside its
// tensors (the sanitizer build catches any read or write outside them).
#include <functional>

#include "op_test_util.h"

namespace zm2test {
namespace {

// Builds one model image in memory with 37 small layers over six shared tensors, then creates,
// runs and releases graphs from it. Zoo describes the tensors first and the layers second, since a
// layer refers to tensors and weights by index; image() turns the result into bytes and fills a
// Layout with area offsets. exercise() is the common path from image bytes to a run status. One
// test gives it the intact image, the other 1500 copies whose damage starts no earlier than the
// layer area.
struct W {
  uint16_t dtype;
  uint32_t count;
  uint16_t layout = 0;
};

class Zoo {
 public:
  // The tensors have to exist before build_layers() runs, because A(), B(), O16() and O32() put
  // their indices into the links.
  Zoo() {
    w_.rw_size = 512 * 1024;
    a_ = w_.data("a", kS16, kZnnMemWork, 2, {16, 16, 1, 1}, 1024);
    b_ = w_.data("b", kF32, kZnnMemWork, 0, {16, 16, 1, 1}, 1024);
    o16_ = w_.data("o16", kS16, kZnnMemState, 3, {16, 16, 1, 1}, 2048);
    o32_ = w_.data("o32", kF32, kZnnMemState, 0, {16, 16, 1, 1}, 2048);
    cell_ = w_.data("cell", kF32, kZnnMemState, 0, {64, 1, 1, 1}, 64);
    half_ = w_.data("half", kS16, kZnnMemState, 0, {8, 8, 1, 1}, 256);
    w_.input("a", 256, kS16, {a_, 0, 3, 256});
    w_.input("b", 256, kF32, {b_, 0, 3, 256});
    w_.output("o16", 2048, kS16, {o16_, 0, 0, 2048});
    w_.output("o32", 2048, kF32, {o32_, 0, 0, 2048});
    build_layers();
  }
  std::vector<uint8_t> image(Layout* layout) const { return w_.build(layout); }

 private:
  // The count may exceed one 16 x 16 shape: A(512) spans two blocks of 256 and still fits the 1024
  // given to the tensor.
  LinkDesc A(int n, int plane = 0) const { return {a_, 0, plane, n}; }
  LinkDesc B(int n, int plane = 0) const { return {b_, 0, plane, n}; }
  LinkDesc O16(int n) const { return {o16_, 0, 0, n}; }
  LinkDesc O32(int n) const { return {o32_, 0, 0, n}; }

  // Appends the tensors of one layer back to back, so that the layer can name them by first index
  // and count. An empty list gives -1, the value layer() also uses for no weights.
  int weights(const std::vector<W>& list) {
    int first = -1;
    for (const W& spec : list) {
      // The high byte of a dtype is the element size: 0x0400 >> 8 = 4, so 24 entries take 96
      // bytes. Types not filled below keep the zeros of the vector.
      std::vector<uint8_t> bytes(size_t(spec.count) * (spec.dtype >> 8));
      if (spec.dtype == kS16) {
        auto v = random_s16(spec.count, -3000, 3000);
        std::memcpy(bytes.data(), v.data(), bytes.size());
      } else if (spec.dtype == kF32) {
        auto v = random_f32(spec.count, -0.5f, 0.5f);
        std::memcpy(bytes.data(), v.data(), bytes.size());
      }
      const int idx = w_.weight("w", spec.dtype, 0, {uint16_t(spec.count), 1, 1, 1}, bytes, spec.layout);
      if (first < 0) first = idx;
    }
    return first;
  }
  // The weights of a grouped layer, then its size table of u32 entries.
  int weights_with_table(const std::vector<W>& list, const std::vector<uint32_t>& sizes) {
    const int first = weights(list);
    // The table follows directly after the weights and belongs to the layer's tensor count: two
    // weights make a count of 3, four make 5.
    w_.weight("table", 0x0400, 0, {uint16_t(sizes.size()), 1, 1, 1}, bytes_of(sizes));
    return first;
  }
  void layer(uint16_t op, std::vector<uint16_t> params, std::vector<LinkDesc> links, int first = -1,
             int count = 0, uint16_t afun = 0) {
    w_.layer({"z" + std::to_string(op), op, afun, 0, std::move(links), first, uint16_t(count), std::move(params)});
  }

  // Params, link sizes and weight counts have to agree, or the intact image fails set-up. In the
  // first layer {16, 8, 2} goes with 16 x 2 = 32 inputs, 8 x 2 = 16 outputs, 16 x 8 = 128 weights
  // and 8 floats.
  void build_layers() {
    const uint16_t kRelu = znn::kAfunRelu, kSigm = znn::kAfunSigm, kTanh = znn::kAfunTanh;
    layer(6, {16, 8, 2}, {A(32), O16(16)}, weights({{kS16, 128}, {kF32, 8}}), 2, kRelu);
    layer(6, {13, 8, 1}, {A(13), O32(8)}, weights({{kS16, 128, 269}, {kF32, 8}}), 2, kSigm);
    layer(118, {12, 4, 2}, {A(24), O16(8)}, weights({{kS16, 96, 269}, {kF32, 8}}), 2);
    layer(5, {16, 8}, {A(16), {cell_, 0, 0, 8}, O16(8)}, weights({{kS16, 512}, {kS16, 512}, {kF32, 32}}), 3);
    layer(13, {16, 8, 2, 0}, {A(32), O16(16)}, weights({{kS16, 384}, {kS16, 384}, {kF32, 24}, {kF32, 24}}), 4);
    // The same operator with 32-bit integer biases, which weights() leaves at zero. Three gates of
    // 8 outputs need 24 x 16 = 384 input weights, 24 x 8 = 192 recurrent weights and 24 entries
    // per bias.
    layer(13, {16, 8, 1, 0}, {A(16), O16(8)},
          weights({{kS16, 384}, {kS16, 192}, {0x0400, 24}, {0x0400, 24}}), 4);
    // Two sets of four tensors, one per direction; the output is 2 x 8 x 2 = 32 because forward
    // and backward results are both stored.
    layer(14, {16, 8, 2}, {A(32), O16(32)},
          weights({{kS16, 384}, {kS16, 384}, {kF32, 24}, {kF32, 24}, {kS16, 384}, {kS16, 384}, {kF32, 24}, {kF32, 24}}), 8);
    layer(2, {4, 4, 3, 0, 16, 2}, {A(32), O16(12)}, weights({{kS16, 64}, {kF32, 4}}), 2);
    layer(3, {32, 4, 2, 0, 32, 1}, {A(256), A(256), O32(8)}, weights({{kS16, 128}, {kF32, 4}}), 2);
    layer(17, {16, 4, 2, 2, 0, 16, 1}, {A(512), O32(8)}, weights({{kS16, 128}, {kF32, 4}}), 2);
    layer(23, {16, 16, 2, 2, 3, 0, 1}, {A(512), O16(32)}, weights({{kS16, 96}, {kF32, 16}}), 2, kRelu);
    layer(4, {16, 4, 2, 1}, {A(512), O32(4)}, weights({{kS16, 128}, {kF32, 4}}), 2, kTanh);
    layer(27, {8, 8, 2, 1, 0, 3}, {A(24), O16(24)}, weights({{kS16, 512}, {kF32, 16}}), 2, kRelu);
    layer(1, {4, 4, 2}, {A(32), O16(32)}, weights({{kF32, 16}, {kF32, 16}}), 2);
    // The last two params are the low and high half of the float epsilon 1e-3, in the order
    // words_of() in the normalisation tests produces.
    layer(19, {4, 4, 2, 2, 0x126f, 0x3a83}, {B(16), O16(16)}, weights({{kF32, 8}, {kF32, 8}}), 2);
    // Five frames is the shortest window that passes set-up: 5 x 2 groups x 4 values = 40 inputs,
    // and one frame of 8 comes out.
    layer(20, {2, 2, 2, 5}, {B(40), O32(8)}, weights({{kF32, 4}, {kF32, 4}}), 2);
    layer(26, {8}, {A(8), O16(8)}, weights({{kF32, 8}, {kF32, 8}, {kF32, 8}, {kF32, 8}}), 4);
    layer(117, {16}, {A(16), O32(16)});
    // Three 32-bit values, low half first: 4, 2 and a window of 3. That gives 4 x 2 = 8 inputs and
    // twice as many outputs, means and deviations.
    layer(116, {4, 0, 2, 0, 3, 0}, {A(8), O32(16)});
    layer(15, {16}, {A(16), B(16), O16(16)});
    layer(8, {16}, {A(16), A(16), O32(16)});
    layer(9, {16}, {A(16), B(16), O16(16)});
    layer(16, {16}, {A(16), B(16), A(16), O32(16)});
    layer(110, {16}, {A(16), B(1), O32(16)});
    layer(24, {8, 2}, {B(16), O32(16)}, weights({{kF32, 8}}), 1);
    layer(109, {16}, {A(16), A(16), O16(16)});
    layer(7, {0, 0, 2, 4, 4, 0, 0, 0}, {A(16), O16(16)});
    layer(10, {}, {A(8), A(8), O16(16)});
    layer(25, {}, {A(32), O16(32)});
    layer(103, {2, 0}, {A(8), A(4), O16(12)});
    layer(102, {2, 16, 8, 8}, {A(32), {half_, 0, 0, 16}, {half_, 2, 0, 16}});
    layer(11, {4, 4, 2}, {B(12), O16(8)}, weights_with_table({{kF32, 64}, {kF32, 8}}, {2, 1}), 3);
    layer(21, {1, 4, 2, 2}, {B(16), O16(16)}, weights_with_table({{kF32, 64}, {kF32, 8}}, {3, 5}), 3);
    layer(12, {16, 16, 1, 16, 2}, {A(32), O32(3)},
          weights_with_table({{kS16, 512}, {kF32, 32}, {kS16, 96}, {kF32, 6}}, {1, 2}), 5);
    layer(22, {16, 16, 1, 32, 2, 2}, {A(64), O32(164)},
          weights_with_table({{kS16, 512}, {kF32, 32}, {kS16, 48}, {kF32, 3}}, {1, 2}), 5);
    layer(18, {16, 2}, {B(32), B(16), O16(2)});
    layer(105, {16, 1}, {A(16), O16(16)});
  }

  Zm2Writer w_{"operator zoo"};
  int a_, b_, o16_, o32_, cell_, half_;
};

// Creates, runs and releases a graph; the status of the last run, or 0xFFFF.
uint16_t exercise(const std::vector<uint8_t>& image, uint16_t* state) {
  // Shared by both inputs and by successive calls. The larger input needs 256 floats, or 1024
  // bytes, well below the 65536 here.
  static std::vector<uint8_t> buffer(1 << 16);
  start_capture();
  znn_graph* g = znn_create(image.data(), image.size());
  uint16_t last = 0xFFFF;
  if (g) {
    *state = g->ctx.state;
    set_graph_input_ptr(g, buffer.data(), 0);
    set_graph_input_ptr(g, buffer.data(), 1);
    znn_set_flags(g, kZnnFlagEnable);
    znn_set_frame_divider(g, 2);
    // With a divider of 2, three runs go past a frame tick and also use state left by earlier
    // runs. Only the last status is kept.
    for (int i = 0; i < 3; ++i) last = znn_run(g);
    znn_release(g);
  }
  stop_capture();
  return last;
}

TEST(OperatorZooTest, EveryOperatorRuns) {
  Layout layout;
  const std::vector<uint8_t> image = Zoo().image(&layout);
  uint16_t state = 0xFFFF;
  start_capture();
  znn_graph* g = znn_create(image.data(), image.size());
  const std::string log = stop_capture();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->ctx.state, 0) << log;
  // 35 different operators; 6 and 13 appear twice, with different weight formats. Adding a layer
  // to the zoo means raising this number.
  EXPECT_EQ(g->ctx.layer_num, 37u);
  znn_release(g);
  EXPECT_EQ(exercise(image, &state), 1);
}

TEST(OperatorZooTest, RandomDamageStaysInsideTheTensors) {
  Layout layout;
  const std::vector<uint8_t> base = Zoo().image(&layout);
  std::mt19937 rng(99);
  // Mostly the records and parameters, sometimes anywhere behind the header
  // (size tables included).
  const uint32_t structural_end = layout.weight_area;
  int refused = 0, ran = 0;
  for (int iter = 0; iter < 1500; ++iter) {
    // Each round starts from the intact image, so damage does not pile up and a failure depends on
    // at most three changed bytes.
    std::vector<uint8_t> img = base;
    const int flips = 1 + int(rng() % 3);
    for (int f = 0; f < flips; ++f) {
      const bool anywhere = rng() % 4 == 0;
      const uint32_t lo = layout.layer_area;
      const uint32_t hi = anywhere ? uint32_t(img.size()) : structural_end;
      const size_t pos = lo + rng() % (hi - lo);
      // Small changes reach the checks more often than random bytes.
      img[pos] = rng() % 2 ? uint8_t(rng()) : uint8_t(img[pos] + 1 + rng() % 4);
    }
    uint16_t state = 0;
    const uint16_t last = exercise(img, &state);
    // A null graph leaves 0xFFFF in last, so it counts as refused together with the error
    // statuses.
    if (last == 1) {
      ++ran;
    } else {
      ++refused;
    }
  }
  // Both outcomes must occur: with no refusals the damage would not be reaching the checks, and
  // with no successful runs the operators would not be executing on altered parameters.
  EXPECT_GT(refused, 0);
  EXPECT_GT(ran, 0);
}

}  // namespace
}  // namespace zm2test
