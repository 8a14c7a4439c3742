// Operations on tiny inputs against results worked out by hand.
#include <cmath>
#include <functional>

#include "ovrt_test_util.h"

using namespace irtest;

namespace {

// Each case here is a small network plus its inputs and hand-computed outputs, and the test passes
// when the runtime reproduces them. The tests are tables handed to check(), which lets a case's
// build function fill a fresh writer, has run_once() read, compile and infer the result, and
// compares output by output. Inputs pair with parameters and expected lists with results by
// position alone, so the order of calls inside build matters. Only flat values are compared; a
// shape is checked just where a case declares it with dims().
struct OpCase {
  const char* label;
  std::function<void(IrWriter&)> build;  // one Parameter "x" per input, results in order
  std::vector<std::vector<float>> inputs;
  std::vector<std::vector<float>> want;
};

// Rows are {1,2,3} and {4,5,6}. Some cases feed the same six values to other shapes, such as
// [3,2], since fill() compares element counts only.
const std::vector<float> k6 = {1, 2, 3, 4, 5, 6};  // [2,3]

void check(const std::vector<OpCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    IrWriter w;
    c.build(w);
    // A refusal by the runtime becomes a failure of this case alone, so the later cases of the
    // table still run.
    try {
      auto got = run_once(w, c.inputs);
      // Guards the indexing of want below. Being an ASSERT, it returns from check(), so a wrong
      // output count also skips the remaining cases.
      ASSERT_EQ(got.size(), c.want.size());
      for (size_t i = 0; i < got.size(); ++i) expect_near(got[i], c.want[i], 1e-4f);
    } catch (const ovrt::Exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(OvrtOps, ShapeAndDataMovement) {
  check({
      {"concat axis 1",
       [](IrWriter& w) {
         auto x = w.parameter("x", {2, 3});
         // Axis -1 counts from the end and means axis 1 here. The [2,1] constant adds one column:
         // 9 ends the first row, 8 the second.
         w.result(w.op("Concat", {x, w.constant({9, 8}, {2, 1})}, {{"axis", "-1"}}));
       },
       {k6}, {{1, 2, 3, 9, 4, 5, 6, 8}}},
      {"split and variadic split",
       [](IrWriter& w) {
         auto x = w.parameter("x", {2, 3});
         // Splitting axis 0 in two gives one row each; only the second, {4,5,6}, becomes a result,
         // so the first output stays unconnected.
         auto s = w.op("Split", {x, w.scalar_i64(0)}, {{"num_splits", "2"}}, "opset1", 2);
         w.result(s.out(1));
         // The length -1 takes what the others leave: 3 - 2 = 1 column, hence {1,4} and then
         // {2,3,5,6}.
         auto v = w.op("VariadicSplit", {x, w.scalar_i64(1), w.ints({-1, 2})}, {}, "opset1", 2);
         w.result(v.out(0));
         w.result(v.out(1));
       },
       {k6}, {{4, 5, 6}, {1, 4}, {2, 3, 5, 6}}},
      {"reshape, squeeze, unsqueeze",
       [](IrWriter& w) {
         auto x = w.parameter("x", {2, 3});
         // With special_zero, 0 copies the input's dimension 2, and -1 is solved from the element
         // count: 6 / (2 * 1) = 3, giving [2,3,1].
         auto r = w.op("Reshape", {x, w.ints({0, -1, 1})}, {{"special_zero", "true"}});
         auto s = w.op("Squeeze", {r, w.ints({2})});
         auto u = w.op("Unsqueeze", {s, w.ints({0})});
         // The values are the same for every shape along this chain, so the declared dimensions
         // are what pins the final shape.
         w.dims(u, {1, 2, 3});
         w.result(u);
       },
       {k6}, {k6}},
      {"transpose",
       [](IrWriter& w) { w.result(w.op("Transpose", {w.parameter("x", {2, 3}), w.ints({1, 0})})); },
       {k6}, {{1, 4, 2, 5, 3, 6}}},
      {"gather, negative and outside indices",
       [](IrWriter& w) {
         auto x = w.parameter("x", {2, 3});
         // On an axis of size 3, index -3 wraps to column 0, while 5 lies outside and yields 0
         // instead of an error.
         w.result(w.op("Gather", {x, w.ints({2, -3, 5}), w.scalar_i64(1)}, {{"batch_dims", "0"}}, "opset8"));
       },
       {k6}, {{3, 1, 0, 6, 4, 0}}},
      {"slice with a negative step",
       [](IrWriter& w) {
         auto x = w.parameter("x", {2, 3});
         // Start -1 is column 2, and the stop lies far below the first column, so it clamps to
         // just before it. Step -2 then visits columns 2 and 0.
         w.result(w.op("Slice", {x, w.ints({-1}), w.ints({INT64_MIN}), w.ints({-2}), w.ints({1})}, {}, "opset8"));
       },
       {k6}, {{3, 1, 6, 4}}},
      {"strided slice with masks",
       [](IrWriter& w) {
         // Position 0 picks row 1 and drops its axis. Position 1 adds an axis and uses up none of
         // x's, so position 2 applies to x's axis 1; its end is masked and runs to the edge.
         auto x = w.parameter("x", {2, 3});
         // x[1, np.newaxis, 1:] -> [1, 2]
         w.result(w.op("StridedSlice", {x, w.ints({1, 0, 1}), w.ints({2, 0, 3}), w.ints({1, 1, 1})},
                       {{"begin_mask", "0,0,0"}, {"end_mask", "0,0,1"}, {"new_axis_mask", "0,1,0"},
                        {"shrink_axis_mask", "1,0,0"}, {"ellipsis_mask", ""}}));
       },
       {k6}, {{5, 6}}},
      {"slices with steps as large as the type allows",
       [](IrWriter& w) {
         auto x = w.parameter("x", {2, 3});
         // INT64_MIN has no positive counterpart in 64 bits, so the step can't simply be negated
         // to count elements. Just the starting column 2 is taken: {3,6}.
         w.result(w.op("Slice", {x, w.ints({-1}), w.ints({INT64_MIN}), w.ints({INT64_MIN}), w.ints({1})}, {}, "opset8"));
         // Stepping on from column 1 by INT64_MAX would overflow; one element, row 0 column 1, is
         // the whole result.
         w.result(w.op("StridedSlice", {x, w.ints({0, 1}), w.ints({2, 3}), w.ints({INT64_MAX, INT64_MAX})},
                       {{"begin_mask", "0,0"}, {"end_mask", "0,0"}}));
       },
       {k6}, {{3, 6}, {2}}},
      {"pad constant, edge, reflect",
       [](IrWriter& w) {
         auto x = w.parameter("x", {3});
         // Two elements go before and one after. For reflect on three elements, 2 is the largest
         // possible pad, since the edge itself isn't repeated.
         auto pb = w.ints({2}), pe = w.ints({1});
         w.result(w.op("Pad", {x, pb, pe, w.constant({-1}, {})}, {{"pad_mode", "constant"}}));
         w.result(w.op("Pad", {x, pb, pe}, {{"pad_mode", "edge"}}));
         w.result(w.op("Pad", {x, pb, pe}, {{"pad_mode", "reflect"}}));
         // Symmetric repeats the edge element, so the front is 2,1 where reflect gives 3,2.
         w.result(w.op("Pad", {x, pb, pe}, {{"pad_mode", "symmetric"}}));
       },
       {{1, 2, 3}}, {{-1, -1, 1, 2, 3, -1}, {1, 1, 1, 2, 3, 3}, {3, 2, 1, 2, 3, 2}, {2, 1, 1, 2, 3, 3}}},
  });
}

TEST(OvrtOps, ElementWise) {
  check({
      {"broadcast over the middle axis",
       [](IrWriter& w) {
         auto x = w.parameter("x", {2, 1, 2});
         // Shapes align from the right: [2,1,2] with [3,1] gives [2,3,2]. The first pair {1,2}
         // becomes 11,12, then 21,22, then 31,32.
         w.result(w.op("Add", {x, w.constant({10, 20, 30}, {3, 1})}));
       },
       {{1, 2, 3, 4}}, {{11, 12, 21, 22, 31, 32, 13, 14, 23, 24, 33, 34}}},
      {"subtract, divide, power",
       [](IrWriter& w) {
         auto x = w.parameter("x", {3});
         // The constant is the left operand, so swapped operands would show up as flipped signs.
         w.result(w.op("Subtract", {w.constant({1}, {}), x}));
         w.result(w.op("Divide", {x, w.constant({2, 4, 8}, {3})}));
         w.result(w.op("Power", {x, w.constant({2}, {1})}));
       },
       {{2, 4, 8}}, {{-1, -3, -7}, {1, 1, 1}, {4, 16, 64}}},
      {"activations",
       [](IrWriter& w) {
         auto x = w.parameter("x", {4});
         w.result(w.op("Relu", {x}));
         w.result(w.op("Clamp", {x}, {{"min", "-0.5"}, {"max", "1"}}));
         w.result(w.op("Elu", {x}, {{"alpha", "2"}}));
         w.result(w.op("Tanh", {x}));
         w.result(w.op("Exp", {x}));
         // Abs keeps the negative inputs inside the domain of Sqrt: -0.25 gives 0.5.
         w.result(w.op("Sqrt", {w.op("Abs", {x})}));
         w.result(w.op("Log", {w.op("Exp", {x})}));
       },
       {{-2, -0.25f, 0, 3}},
       {{0, 0, 0, 3},
        {-0.5f, -0.25f, 0, 1},
        {2 * (std::exp(-2.0f) - 1), 2 * (std::exp(-0.25f) - 1), 0, 3},
        {std::tanh(-2.0f), std::tanh(-0.25f), 0, std::tanh(3.0f)},
        {std::exp(-2.0f), std::exp(-0.25f), 1, std::exp(3.0f)},
        {std::sqrt(2.0f), 0.5f, 0, std::sqrt(3.0f)},
        {-2, -0.25f, 0, 3}}},
      {"prelu per channel",
       [](IrWriter& w) {
         auto x = w.parameter("x", {1, 2, 2});
         // The two slopes belong to axis 1, not to the last axis as plain broadcasting would have
         // it: -10 is in channel 1 and gives -10 * 0.1 = -1, where the last-axis reading would
         // give -5.
         w.result(w.op("PRelu", {x, w.constant({0.5f, 0.1f}, {2})}));
       },
       {{-2, 2, -10, 1}}, {{-1, 2, -1, 1}}},
  });
}

TEST(OvrtOps, ReductionsAndNormalisation) {
  const float m1 = -1.224744871f;  // (1 - 2) / sqrt(2/3)
  check({
      {"reduce mean and sum",
       [](IrWriter& w) {
         auto x = w.parameter("x", {2, 3});
         w.result(w.op("ReduceMean", {x, w.ints({-1})}, {{"keep_dims", "true"}}));
         // Reducing both axes without keeping them leaves a scalar, still read back as one value:
         // 21.
         w.result(w.op("ReduceSum", {x, w.ints({0, 1})}, {{"keep_dims", "false"}}));
         w.result(w.op("ReduceMax", {x, w.ints({0})}, {{"keep_dims", "false"}}));
       },
       {k6}, {{2, 5}, {21}, {4, 5, 6}}},
      {"softmax",
       [](IrWriter& w) { w.result(w.op("Softmax", {w.parameter("x", {2, 2})}, {{"axis", "-1"}}, "opset8")); },
       {{0, 0, 0, std::log(3.0f)}}, {{0.5f, 0.5f, 0.25f, 0.75f}}},
      {"mvn over the last axis",
       [](IrWriter& w) {
         auto x = w.parameter("x", {2, 3});
         // With eps 0 nothing is added to the variance. Each row is its mean plus {-1,0,1}, so
         // both rows normalise to the same values.
         w.result(w.op("MVN", {x, w.ints({1})},
                       {{"normalize_variance", "true"}, {"eps", "0"}, {"eps_mode", "inside_sqrt"}}, "opset6"));
       },
       {k6}, {{m1, 0, -m1, m1, 0, -m1}}},
  });
}

TEST(OvrtOps, MatMulAndConvolutions) {
  check({
      {"batched matmul broadcasting a shared matrix",
       [](IrWriter& w) {
         auto x = w.parameter("x", {2, 1, 3});
         // Both batches use the one [3,2] matrix: {1,2,3} gives 1+3=4 and 2+3=5, {4,5,6} gives 10
         // and 11.
         w.result(w.op("MatMul", {x, w.constant({1, 0, 0, 1, 1, 1}, {3, 2})}));
       },
       {k6}, {{4, 5, 10, 11}}},
      {"matmul transposing a",
       [](IrWriter& w) {
         auto x = w.parameter("x", {3, 2});
         // The six values are read as three rows of two; transposed and multiplied by ones they
         // give the column sums 1+3+5=9 and 2+4+6=12.
         w.result(w.op("MatMul", {x, w.constant({1, 1, 1}, {3, 1})}, {{"transpose_a", "true"}}));
       },
       {k6}, {{9, 12}}},
      {"grouped 2-D convolution, same_upper",
       [](IrWriter& w) {
         // The first group gives 1+2+3+4=10, 2+4=6, 3+4=7 and 4; the second is ten times that, so
         // any mixing of the groups would show. The output stays 2x2 only if auto_pad overrides
         // the explicit zero pads.
         auto x = w.parameter("x", {1, 2, 2, 2});
         // Two groups of one channel, 2x2 kernels of ones, stride 1: sums of
         // each position with its right and lower neighbours (zero padded after).
         w.result(w.op("GroupConvolution", {x, w.constant(std::vector<float>(8, 1.0f), {2, 1, 1, 2, 2})},
                       {{"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"},
                        {"auto_pad", "same_upper"}}));
       },
       {{1, 2, 3, 4, 10, 20, 30, 40}}, {{10, 6, 7, 4, 100, 60, 70, 40}}},
      {"1-D convolution with stride and valid padding",
       [](IrWriter& w) {
         auto x = w.parameter("x", {1, 1, 5});
         // Windows start at 0 and 2: 1-4=-3 and 9-16=-7. The last element has no full window and
         // is dropped. A flipped kernel would give positive results.
         w.result(w.op("Convolution", {x, w.constant({1, -1}, {1, 1, 2})},
                       {{"strides", "2"}, {"dilations", "1"}, {"pads_begin", "0"}, {"pads_end", "0"}, {"auto_pad", "valid"}}));
       },
       {{1, 4, 9, 16, 25}}, {{-3, -7}}},
  });
}

}  // namespace
