// Networks end to end: outputs against references computed here, ports,
// tensors and variable states.
#include <cmath>
#include <fstream>

#include "ovrt_test_util.h"
#include "test_root.h"

using namespace irtest;

namespace {

float sigm(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Row-major: kW[o * 4 + i] weighs input i for output o, the order dense_ref() indexes it in.
const std::vector<float> kW = {0.5f, -1.0f, 0.25f, 2.0f, 0.1f, 0.3f, -0.7f, 1.5f, -0.2f, 0.0f, 0.9f, -1.1f};  // [3,4]
const std::vector<float> kB = {0.1f, -0.2f, 0.3f};

// x[1,4] -> sigmoid(x W^T + b) -> "mask"
IrWriter dense_net() {
  IrWriter w;
  auto x = w.parameter("feat", {1, 4});
  // transpose_b turns the [3,4] constant into [4,3], so [1,4] times it gives [1,3]: one sum for
  // each row of kW, to which the three biases are then added.
  auto mm = w.op("MatMul", {x, w.constant(kW, {3, 4})}, {{"transpose_a", "false"}, {"transpose_b", "true"}});
  auto add = w.op("Add", {mm, w.constant(kB, {3})});
  auto s = w.op("Sigmoid", {add});
  w.name(s, {"mask", "mask_alias"});
  w.result(s);
  return w;
}

// Plain loops over the same kW and kB that dense_net() writes into its constants. For x = {1, -2,
// 0.5, 3}, row 0 sums to 0.5 + 2 + 0.125 + 6 = 8.625, the bias makes it 8.725, and the sigmoid
// gives about 0.9998; row 2 comes to -2.75 and gives about 0.06.
std::vector<float> dense_ref(const std::vector<float>& x) {
  std::vector<float> y(3);
  for (int o = 0; o < 3; ++o) {
    float a = kB[o];
    for (int i = 0; i < 4; ++i) a += x[i] * kW[o * 4 + i];
    y[o] = sigm(a);
  }
  return y;
}

TEST(OvrtNetwork, DenseSigmoidMatchesReferenceFromFilesAndFromText) {
  qktest::ScopedRoot root;
  IrWriter w = dense_net();
  std::string xml = w.save(root.path() + "/dense");
  std::vector<float> x = {1.0f, -2.0f, 0.5f, 3.0f};

  ovrt::Core core;
  // The first model comes from disk with an empty weights path, so dense.bin, which save() wrote
  // next to dense.xml, has to be found without being named. The second gets the same XML and
  // weights straight from memory, and both must give the same mask.
  for (auto model : {core.read_model(xml, ""), core.read_model(w.xml(), w.weights_tensor())}) {
    auto req = core.compile_model(model, "CPU").create_infer_request();
    fill(req.get_tensor("feat"), x);
    req.infer();
    req.wait();
    expect_near(values(req.get_tensor("mask")), dense_ref(x));
  }
}

// Runs three steps through one request. The reference is fed its own last result, so a state that
// is lost between infers shows from the second step on.
TEST(OvrtNetwork, GruCellStateCarriesAcrossInferAndResetClearsIt) {
  const size_t H = 2, I = 3;
  // The rows of W, R and B are stacked in three blocks of H: update gate, reset gate, candidate.
  // With H = 2 and I = 3, W is [6,3], R is [6,2] and B is [6].
  std::vector<float> W(3 * H * I), R(3 * H * H), B(3 * H);
  // The cast to int comes before the subtraction: i % 7 is a size_t, and 0 - 3 in that type would
  // wrap to a huge number instead of giving -3. The weights run from -0.3 to 0.3.
  for (size_t i = 0; i < W.size(); ++i) W[i] = 0.1f * float(int(i % 7) - 3);
  for (size_t i = 0; i < R.size(); ++i) R[i] = 0.2f * float(int(i % 5) - 2);
  for (size_t i = 0; i < B.size(); ++i) B[i] = 0.05f * float(i);
  IrWriter w;
  auto x = w.parameter("x", {1, I});
  auto h = w.read_value(w.constant({0, 0}, {1, H}), "gru_state");
  auto cell = w.op("GRUCell", {x, h, w.constant(W, {3 * H, I}), w.constant(R, {3 * H, H}), w.constant(B, {3 * H})},
                   {{"hidden_size", "2"}}, "opset3");
  // Closes the loop: the cell's output is stored under the id that the ReadValue above loads from,
  // so the next infer starts with it.
  w.assign(cell, "gru_state");
  w.name(cell, {"h_out"});
  w.result(cell);

  // Reference: z, r, candidate with the reset gate before the recurrent product.
  auto ref_step = [&](const std::vector<float>& xv, std::vector<float> hv) {
    // Holds the update gate in g[0..H-1] and the reset gate in g[H..2H-1]; one loop fills both
    // because their rows follow each other in W, R and B.
    std::vector<float> g(3 * H);
    for (size_t j = 0; j < 2 * H; ++j) {
      float a = B[j];
      for (size_t i = 0; i < I; ++i) a += W[j * I + i] * xv[i];
      for (size_t k = 0; k < H; ++k) a += R[j * H + k] * hv[k];
      g[j] = sigm(a);
    }
    std::vector<float> out(H);
    for (size_t j = 0; j < H; ++j) {
      float a = B[2 * H + j];
      for (size_t i = 0; i < I; ++i) a += W[(2 * H + j) * I + i] * xv[i];
      // g[H + k] is the reset gate, applied to each old state value before R multiplies it.
      // Applying it after the product would be another GRU variant with other results.
      for (size_t k = 0; k < H; ++k) a += R[(2 * H + j) * H + k] * g[H + k] * hv[k];
      float cand = std::tanh(a);
      // An update gate near 1 keeps the old state, one near 0 takes the candidate. In the first
      // step, for j = 0, the gate is sigm(-0.2) = 0.45 and the candidate tanh(0.7) = 0.604; the
      // old state is 0, so the result is 0.55 * 0.604 = 0.33.
      out[j] = (1 - g[j]) * cand + g[j] * hv[j];
    }
    return out;
  };

  ovrt::Core core;
  auto compiled = core.compile_model(core.read_model(w.xml(), w.weights_tensor()), "CPU");
  auto req = compiled.create_infer_request();
  auto states = req.query_state();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].get_name(), "gru_state");

  std::vector<std::vector<float>> xs = {{1, 0, -1}, {0.5f, 0.5f, 2}, {-1, 1, 0}};
  // Starts at zero like the constant that initialises gru_state.
  std::vector<float> href(H, 0.0f);
  std::vector<float> first;
  for (auto& xv : xs) {
    fill(req.get_tensor("x"), xv);
    req.infer();
    href = ref_step(xv, href);
    expect_near(values(req.get_tensor("h_out")), href);
    if (first.empty()) first = href;
  }
  // After three steps the state is no longer zero, so the first input gives the first result again
  // only if reset() really restores the initial value.
  for (auto& s : req.query_state()) s.reset();
  fill(req.get_tensor("x"), xs[0]);
  req.infer();
  expect_near(values(req.get_tensor("h_out")), first);
}

TEST(OvrtNetwork, DilatedConv1dMatchesReference) {
  const size_t C = 2, O = 3, L = 10, K = 3, D = 2, P = 2;
  std::vector<float> wt(O * C * K), xv(C * L);
  for (size_t i = 0; i < wt.size(); ++i) wt[i] = 0.1f * float(int(i % 9) - 4);
  for (size_t i = 0; i < xv.size(); ++i) xv[i] = std::sin(float(i));
  IrWriter w;
  auto x = w.parameter("x", {1, C, L});
  auto c = w.op("Convolution", {x, w.constant(wt, {O, C, K})},
                {{"strides", "1"}, {"dilations", "2"}, {"pads_begin", "2"}, {"pads_end", "2"}, {"auto_pad", "explicit"}});
  w.result(c);
  std::vector<float> ref(O * L, 0.0f);  // output length L + 2P - D(K-1) = L
  for (size_t o = 0; o < O; ++o)
    for (size_t t = 0; t < L; ++t)
      for (size_t ci = 0; ci < C; ++ci)
        for (size_t k = 0; k < K; ++k) {
          // Signed, because the padding reaches left of the input: at t = 0 the three taps fall on
          // -2, 0 and 2. The first lies outside and adds nothing, which equals padding with zeros;
          // in size_t it would wrap.
          long pos = long(t + k * D) - long(P);
          if (pos >= 0 && pos < long(L)) ref[o * L + t] += wt[(o * C + ci) * K + k] * xv[ci * L + size_t(pos)];
        }
  expect_near(run_once(w, {xv})[0], ref);
}

TEST(OvrtNetwork, F16AndI64ConstantsThroughConvert) {
  IrWriter w;
  auto x = w.parameter("x", {4});
  // A one-byte constant first, so the f16 and i64 data sit at odd offsets.
  auto one = w.op("Convert", {w.constant({1}, {1}, "u8")}, {{"destination_type", "f32"}});
  // Multiplying by 1 leaves x as it is but keeps the one-byte constant in use. It takes byte 0, so
  // the four f16 values start at byte 1 and the i64 values at byte 9.
  x = w.op("Multiply", {x, one});
  auto half = w.op("Convert", {w.constant({0.5f, -1.25f, 2.0f, 1024.0f}, {4}, "f16")}, {{"destination_type", "f32"}});
  auto ints = w.op("Convert", {w.constant_i64({3, -2, 7, 1}, {4})}, {{"destination_type", "f32"}});
  auto y = w.op("Multiply", {w.op("Add", {x, half}), ints});
  w.result(y);
  expect_near(run_once(w, {{1, 2, 3, 4}})[0], {(1 + 0.5f) * 3, (2 - 1.25f) * -2, (3 + 2.0f) * 7, (4 + 1024.0f) * 1});
}

TEST(OvrtPorts, OrderNamesAndTensorsOfPortsAsRead) {
  IrWriter w;
  // Written (and so listed) b before a, although a feeds the first op.
  auto b = w.parameter("in_b", {2}, "f32", {"in_b", "alias_b"});
  auto a = w.parameter("in_a", {2});
  auto s = w.op("Subtract", {a, b});
  w.name(s, {"diff"});
  auto t = w.op("Add", {a, b});
  w.name(t, {"sum"});
  // The sum gets its Result first although the Subtract was added earlier, so the output order
  // checked below can only come from the Result layers.
  w.result(t);
  w.result(s);

  ovrt::Core core;
  auto model = core.read_model(w.xml(), w.weights_tensor());
  auto model_inputs = model->inputs();
  auto model_outputs = model->outputs();
  // An ASSERT, since the lines below index both inputs and must not run on a shorter list.
  ASSERT_EQ(model_inputs.size(), 2u);
  EXPECT_EQ(model_inputs[0].get_any_name(), "in_b");
  EXPECT_EQ(model_inputs[0].get_names(), (std::unordered_set<std::string>{"in_b", "alias_b"}));
  EXPECT_EQ(model_inputs[1].get_any_name(), "in_a");
  EXPECT_EQ(model_outputs[0].get_any_name(), "sum");
  EXPECT_EQ(model_outputs[1].get_any_name(), "diff");

  auto compiled = core.compile_model(model, "CPU");
  auto req = compiled.create_infer_request();
  // Ports of the model as read reach the same tensors as the compiled ones.
  EXPECT_EQ(req.get_tensor(model_inputs[1]).data(), req.get_tensor(compiled.inputs()[1]).data());
  // Compares addresses, not contents: two separate buffers with equal values would fail.
  EXPECT_EQ(req.get_tensor(model_outputs[1]).data(), req.get_tensor(compiled.outputs()[1]).data());

  // Fresh inputs and outputs are zero before the first infer.
  for (auto& p : compiled.inputs()) EXPECT_EQ(values(req.get_tensor(p)), std::vector<float>(2, 0.0f));
  for (auto& p : compiled.outputs()) EXPECT_EQ(values(req.get_tensor(p)), std::vector<float>(2, 0.0f));

  fill(req.get_tensor("in_a"), {5, 7});
  // Filled through the second name, which must lead to the same tensor as "in_b".
  fill(req.get_tensor("alias_b"), {1, 2});
  req.infer();
  EXPECT_EQ(values(req.get_tensor("sum")), (std::vector<float>{6, 9}));
  // Only a is refilled: b keeps what it held.
  fill(req.get_tensor(model_inputs[1]), {10, 10});
  req.infer();
  // 10 - 1 and 10 - 2. Whole numbers this small are exact in f32, so plain equality will do.
  EXPECT_EQ(values(req.get_tensor(model_outputs[1])), (std::vector<float>{9, 8}));
  EXPECT_EQ(values(req.get_tensor("in_b")), (std::vector<float>{1, 2}));
}

TEST(OvrtPorts, PrePostProcessorToF32KeepsNamesAndOrder) {
  IrWriter w;
  auto p = w.parameter("half_in", {3}, "f16");
  auto q = w.parameter("float_in", {3});
  auto s = w.op("Add", {w.op("Convert", {p}, {{"destination_type", "f32"}}), q});
  auto o = w.op("Convert", {s}, {{"destination_type", "f16"}});
  w.name(o, {"half_out"});
  w.result(o);

  ovrt::Core core;
  auto model = core.read_model(w.xml(), w.weights_tensor());
  EXPECT_EQ(model->inputs()[0].get_element_type(), ovrt::element::f16);
  ovrt::preprocess::PrePostProcessor ppp(model);
  // From here on the caller's side of each port is f32, while the network inside keeps its f16
  // input and output. Inputs are picked by name and outputs by index, so both ways of addressing a
  // port are used.
  for (auto& in : model->inputs()) ppp.input(in.get_any_name()).tensor().set_element_type(ovrt::element::f32);
  for (size_t i = 0; i < model->outputs().size(); ++i) ppp.output(i).tensor().set_element_type(ovrt::element::f32);
  model = ppp.build();

  auto compiled = core.compile_model(model, "CPU");
  ASSERT_EQ(compiled.inputs().size(), 2u);
  EXPECT_EQ(compiled.inputs()[0].get_any_name(), "half_in");
  EXPECT_EQ(compiled.inputs()[1].get_any_name(), "float_in");
  EXPECT_EQ(compiled.outputs()[0].get_any_name(), "half_out");
  auto req = compiled.create_infer_request();
  auto t = req.get_tensor("half_in");
  EXPECT_EQ(t.get_element_type(), ovrt::element::f32);
  // Three values of 4 bytes; a tensor still in f16 would have 6.
  EXPECT_EQ(t.get_byte_size(), 12u);
  fill(t, {1.0f, 0.1f, 3.0f});
  // The 0.0 sits beside the 0.1 of the other input, so that element shows the f16 rounding alone,
  // without an addition on top.
  fill(req.get_tensor("float_in"), {0.5f, 0.0f, -1.0f});
  req.infer();
  // f16 on the way in and out: 0.1 rounds to 0.0999755859375.
  expect_near(values(req.get_tensor("half_out")), {1.5f, 0.0999755859375f, 2.0f}, 0.0f);
}

}  // namespace
