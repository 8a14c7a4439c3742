// An infer allocates nothing: every buffer is planned when the request is made.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "ovrt_test_util.h"

#include "alloc_counter.h"

using qktest::g_allocations;
using qktest::g_counting;

namespace {

using namespace irtest;

TEST(OvrtRealTime, InferAllocatesNothing) {
  // One of each kind of kernel with scratch or state: GRU, convolution, MVN,
  // and the element-wise, movement and reduction paths.
  IrWriter w;
  auto x = w.parameter("x", {1, 4});
  auto h = w.read_value(w.constant(std::vector<float>(4, 0.0f), {1, 4}), "h");
  auto cell = w.op("GRUCell", {x, h, w.constant(std::vector<float>(48, 0.1f), {12, 4}),
                               w.constant(std::vector<float>(48, 0.2f), {12, 4}), w.constant(std::vector<float>(12, 0.0f), {12})},
                   {{"hidden_size", "4"}}, "opset3");
  w.assign(cell, "h");
  auto c = w.op("Convolution", {w.op("Unsqueeze", {cell, w.ints({0})}), w.constant({1, 2, 1}, {1, 1, 3})},
                {{"strides", "1"}, {"dilations", "2"}, {"pads_begin", "2"}, {"pads_end", "2"}});
  auto m = w.op("MVN", {c, w.ints({-1})}, {{"normalize_variance", "true"}, {"eps", "1e-6"}, {"eps_mode", "inside_sqrt"}},
                "opset6");
  auto t = w.op("Transpose", {w.op("Concat", {m, m}, {{"axis", "1"}}), w.ints({0, 2, 1})});
  w.result(w.op("ReduceMean", {w.op("Softmax", {t}, {{"axis", "1"}}), w.ints({2})}, {{"keep_dims", "false"}}));

  ovrt::Core core;
  auto compiled = core.compile_model(core.read_model(w.xml(), w.weights_tensor()), "CPU", {{"PERF_COUNT", true}});
  auto req = compiled.create_infer_request();
  auto in_ports = compiled.inputs();
  auto out_ports = compiled.outputs();
  fill(req.get_tensor("x"), {1, 2, 3, 4});
  req.infer();  // first run outside the count: the BLAS library may set itself up once
  g_allocations = 0;
  g_counting = true;
  // A frame as a strategy runs it: tensors found by port and by name, one infer.
  float sum = 0;
  for (int i = 0; i < 5; ++i) {
    for (auto& p : in_ports)
      if (p.get_any_name().find('x') != std::string::npos) req.get_tensor(p).data<float>()[0] = float(i);
    req.infer();
    for (auto& p : out_ports) sum += req.get_tensor(p).data<float>()[0];
    sum += req.get_tensor("x").data<float>()[1];
  }
  g_counting = false;
  EXPECT_TRUE(std::isfinite(sum));
  EXPECT_EQ(g_allocations.load(), 0);
}

}  // namespace
