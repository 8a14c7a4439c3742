// Model files come from disk: damaged images must be refused before anything
// is read outside them, and a refused graph must never run.
#include <functional>
#include <random>

#include "znn_test_util.h"

namespace zm2test {
namespace {

constexpr uint16_t kS16 = QOR_INT16;

// Keeps the record offsets beside the bytes, so a test can hit one field, such as l.tensor(0) + 4,
// without knowing where the writer placed the record.
struct Model {
  std::vector<uint8_t> image;
  Layout layout;
};

// Two inputs (one a table index), two outputs, two copy layers.
Model sample_model() {
  // Two numberings start here. l.tensor(i) counts every tensor in writing order: table 0, a 1, b
  // 2, c 3, unused 4. The first number of a link counts data tensors only: a 0, b 1, c 2, unused
  // 3.
  Zm2Writer w;
  w.weight("table", kS16, 0, {4, 2, 1, 1}, bytes_of(std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  w.data("a", kS16, kZnnMemWork, 0, {4, 1, 2, 1}, 8);
  w.data("b", kS16, kZnnMemWork, 0, {4, 1, 1, 1}, 4);
  w.data("c", kS16, kZnnMemState, 0, {4, 2, 1, 1}, 8);
  // Has no elements and no storage, and no port or layer uses it. The "output port without
  // storage" case points a link at it.
  w.data("unused", kS16, kZnnMemNone, 0, {0, 0, 0, 0}, 0);
  w.input("a", 4, kS16, {0, 0, 1, 4});
  // The port takes one float, while tensor b holds four int16 values, the length of one row of the
  // 4 x 2 table that the port names.
  w.input("b", 1, QOR_FP32, {1, 0, 0, 4}, kZnnPortTableIndex, 0);
  w.output("c", 8, kS16, {2, 0, 0, 8});
  w.output("a", 4, kS16, {0, 0, 1, 4});
  // Links are numbered in writing order: 0 and 1 for the inputs, 2 and 3 for the outputs, 4 and 5
  // for copy_a, 6 and 7 for copy_b. The damage cases rely on these numbers.
  w.layer({"copy_a", kOpCopy, 0, 0, {{0, 0, 1, 4}, {2, 0, 0, 4}}, 0, 1, {4, 1}});
  w.layer({"copy_b", kOpCopy, 0, 1, {{1, 0, 0, 4}, {2, 1, 0, 4}}, -1, 0, {2, 2}});
  Model m;
  m.image = w.build(&m.layout);
  return m;
}

// Creates, binds and runs a graph from image[0, len); returns the status of
// the last run (or 0xFFFF when creation gave no graph).
uint16_t exercise(const uint8_t* image, size_t len, uint16_t* created_state = nullptr,
                  std::string* log = nullptr) {
  // Large enough for any port of a graph that fits its 64 kB arena.
  static std::vector<uint8_t> buffer(1 << 18);
  // Capture has to begin before the graph is created, because the reason for a refusal is printed
  // during creation or the calls after it.
  start_capture();
  znn_graph* g = znn_create(image, len);
  uint16_t last = 0xFFFF;
  if (g) {
    // Read before any other call touches the graph. It stays as the caller set it when no graph
    // comes back, so callers start it at a value that would fail their check.
    if (created_state) *created_state = g->ctx.state;
    // Goes up to index 3 although the sample model has two inputs and two outputs, so indexes
    // without a port are tried as well, and on refused graphs too.
    for (int i = 0; i < 4; ++i) set_graph_input_ptr(g, buffer.data(), i);
    for (int i = 0; i < 4; ++i) get_graph_output_ptr(g, i);
    znn_set_flags(g, kZnnFlagEnable | kZnnFlagProfile);
    for (int i = 0; i < 3; ++i) last = znn_run(g);
    znn_clr_input_state(g, 0);
    znn_reset_state(g);
    // Replaces the status of the three runs above, so the caller sees whether the graph still
    // runs, or is still refused, after its state was reset.
    last = znn_run(g);
    znn_release(g);
  }
  // Stands outside the branch so that the capture also ends when creation gave no graph.
  const std::string text = stop_capture();
  if (log) *log = text;
  return last;
}

TEST(ImageCheckTest, SampleModelRuns) {
  Model m = sample_model();
  // Starts at a value other than the expected 0, so the test fails if creation gives no graph.
  uint16_t state = 0xFFFF;
  EXPECT_EQ(exercise(m.image.data(), m.image.size(), &state), 1);
  EXPECT_EQ(state, 0);
}

TEST(ImageCheckTest, EveryTruncationIsRefused) {
  Model m = sample_model();
  // Stops one byte short of the full size, since the whole image is valid.
  for (size_t len = 0; len < m.image.size(); ++len) {
    SCOPED_TRACE(len);
    // Copied so that reading past the given length would be caught.
    std::vector<uint8_t> cut(m.image.begin(), m.image.begin() + long(len));
    uint16_t state = 0;
    const uint16_t last = exercise(cut.data(), cut.size(), &state);
    // With fewer than four bytes no graph is returned at all. From four bytes on there is a graph,
    // but it carries the error in its state and every later run gives that error back.
    if (len < 4) {
      EXPECT_EQ(last, 0xFFFF);
    } else {
      EXPECT_EQ(state, kZnnErrUnsupported);
      EXPECT_EQ(last, kZnnErrUnsupported);
    }
  }
}

TEST(ImageCheckTest, DamagedRecordsAreRefused) {
  struct Case {
    const char* what;
    const char* reason;  // part of the refusal message
    // Gets the layout as well as the bytes, because most record positions are known only after the
    // image was built.
    std::function<void(std::vector<uint8_t>&, const Layout&)> damage;
  };
  // Most cases change one field and leave the rest valid, so the expected reason is the one that
  // field causes. For example, copy_b has two links, so moving its first link to 7 would need link
  // 8, while the table ends at 7.
  const Case cases[] = {
      {"layer area past the end", "layer area", [](auto& img, auto&) { put<uint32_t>(img, 0x2c, uint32_t(img.size())); }},
      {"too many layers", "layer area", [](auto& img, auto&) { put<uint16_t>(img, 0x20, 900); }},
      {"too many tensors", "tensor area", [](auto& img, auto&) { put<uint16_t>(img, 0x24, 60000); }},
      {"fewer links than ports", "fewer links than ports", [](auto& img, auto&) { put<uint16_t>(img, 0x26, 3); }},
      {"fewer data tensors than inputs", "fewer data tensors than inputs", [](auto& img, auto&) { put<uint16_t>(img, 0x28, 5); }},
      {"strings area past the end", "model tag string", [](auto& img, auto&) { put<uint32_t>(img, 0x40, 0xFFFFFFF0u); }},
      {"rw_size beyond 2 GB", "rw_size too large", [](auto& img, auto&) { put<uint32_t>(img, 0x14, 0x7FFFF000u); }},
      {"tensor name offset", "tensor name", [](auto& img, auto& l) { put<uint32_t>(img, l.tensor(2), 0x10000000u); }},
      {"weights past the image", "tensor contents outside the image", [](auto& img, auto& l) { put<uint32_t>(img, l.tensor(0) + 4, 0x100000u); }},
      {"weights misaligned", "tensor contents misaligned", [](auto& img, auto& l) { put<uint32_t>(img, l.tensor(0) + 4, 1); }},
      {"link tensor index", "link tensor index", [](auto& img, auto& l) { put<int16_t>(img, l.link(4), 4); }},
      {"negative link tensor", "link tensor index", [](auto& img, auto& l) { put<int16_t>(img, l.link(4), -1); }},
      {"negative row", "link row or plane index", [](auto& img, auto& l) { put<int16_t>(img, l.link(5) + 2, -1); }},
      {"plane past the tensor", "link frame outside its tensor", [](auto& img, auto& l) { put<int16_t>(img, l.link(0) + 4, 2); }},
      {"link count past the tensor", "link frame outside its tensor", [](auto& img, auto& l) { put<uint16_t>(img, l.link(2) + 6, 9); }},
      {"input link names another tensor", "link", [](auto& img, auto& l) { put<int16_t>(img, l.link(0), 2); }},
      {"input port larger than tensor", "input port larger than its tensor", [](auto& img, auto& l) { put<uint32_t>(img, l.port(0) + 4, 5); }},
      {"output port larger than tensor", "output port larger than its tensor", [](auto& img, auto& l) { put<uint32_t>(img, l.port(2) + 4, 9); }},
      {"output port without storage", "output port without storage", [](auto& img, auto& l) {
         // Points output c at the tensor "unused". The link count and port size then go to 0,
         // which fits an empty tensor, so that missing storage is the reason left to report.
         put<int16_t>(img, l.link(2), 3);
         put<uint16_t>(img, l.link(2) + 6, 0);
         put<uint32_t>(img, l.port(2) + 4, 0);
       }},
      {"input tensor in the image", "input port without arena storage", [](auto& img, auto& l) { put<uint16_t>(img, l.tensor(1) + 0x0e, 1); }},
      {"table index", "table index of input port", [](auto& img, auto& l) { put<uint16_t>(img, l.port(1) + 0x0e, 1); }},
      {"table row longer than tensor", "table row larger than its tensor", [](auto& img, auto& l) { put<uint16_t>(img, l.tensor(0) + 0x18, 8); put<uint16_t>(img, l.tensor(0) + 0x1a, 1); }},
      {"port name", "port name", [](auto& img, auto& l) { put<uint32_t>(img, l.port(3), 0xFFFFu); }},
      {"layer name", "layer name", [](auto& img, auto& l) { put<uint32_t>(img, l.layer(1), uint32_t(img.size())); }},
      {"layer parameters past the end", "layer parameters", [](auto& img, auto& l) { put<uint32_t>(img, l.layer(0) + 4, uint32_t(img.size())); }},
      {"layer without links", "layer without links", [](auto& img, auto& l) { put<uint16_t>(img, l.layer(0) + 0x0e, 0); }},
      {"layer links past the table", "layer links", [](auto& img, auto& l) { put<int16_t>(img, l.layer(1) + 0x12, 7); }},
      {"negative first link", "layer links", [](auto& img, auto& l) { put<int16_t>(img, l.layer(1) + 0x12, -2); }},
      {"layer weights past the table", "layer weights", [](auto& img, auto& l) { put<uint16_t>(img, l.layer(0) + 0x10, 2); }},
      {"layer writes into the image", "layer link without storage", [](auto& img, auto& l) { put<uint16_t>(img, l.tensor(3) + 0x0e, 1); }},
      {"copy longer than its tensors", "op_copy_init.copy_b error, copy size 6 is out of range!", [](auto& img, auto& l) {
         uint32_t params;
         // The layer record holds an offset relative to the parameter area, not to the image, so
         // it has to be read back before the parameter can be found.
         std::memcpy(&params, img.data() + l.layer(1) + 4, 4);
         put<uint16_t>(img, l.param_area + params + 2, 3);  // P1: 2 x 3 > 4 elements
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built afresh for each case, so that damage does not add up.
    Model m = sample_model();
    c.damage(m.image, m.layout);
    uint16_t state = 0;
    std::string log;
    EXPECT_EQ(exercise(m.image.data(), m.image.size(), &state, &log), kZnnErrUnsupported);
    // The state was set at creation and the run above returned the same code, which shows that the
    // graph was refused before its first run.
    EXPECT_EQ(state, kZnnErrUnsupported);
    EXPECT_TRUE(contains(log, c.reason)) << log;
  }
}

TEST(ImageCheckTest, RandomDamageNeverReadsOutsideTheImage) {
  // The fixed seed makes a failing iteration repeatable.
  std::mt19937 rng(1234);
  const Model base = sample_model();
  const size_t n = base.image.size();
  int refused = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<uint8_t> img = base.image;
    const int flips = 1 + int(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      // A skipped position is not drawn again, and a random byte may equal the old one, so an
      // iteration can end with fewer changes than drawn, or none.
      size_t pos = rng() % n;
      if (pos >= 0x14 && pos < 0x18) continue;  // rw_size only sizes the arena allocation
      img[pos] = uint8_t(rng());
    }
    uint16_t state = 0;
    const uint16_t last = exercise(img.data(), img.size(), &state);
    if (last != 1) ++refused;
  }
  // No outcome is demanded of a single iteration, because a changed byte may be harmless, such as
  // one in the weights. Each image is a vector of exactly n bytes, so a read past its end leaves
  // the allocation, where a memory checker can catch it.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace zm2test
