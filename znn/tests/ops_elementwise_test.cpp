// Element-wise and shape operators with small hand-checked values.
#include "op_test_util.h"

namespace zm2test {
namespace {

constexpr uint16_t kOpTrans = 7, kOpMean = 8, kOpProd = 9, kOpConcat = 10, kOpAdd = 15, kOpMac = 16,
                   kOpVscale = 24, kOpConcat2 = 25, kOpChunk = 102, kOpCatC = 103, kOpAddMean = 109,
                   kOpVmul = 110;

// Raw int16 of a real value at qscale q.
int16_t raw(double v, int q) { return int16_t(std::lround(std::ldexp(v, 15 - q))); }

// Sums, means and products: int16 inputs at their own qscales (and float
// inputs as they are) into an int16 or float output.
TEST(ElementwiseTest, ArithmeticOverMixedInputs) {
  // The expected values are real numbers. They are converted to the output's fixed point only for
  // the comparison, so one list can serve both output types, as the two mac cases show.
  struct Case {
    const char* what;
    uint16_t op;
    uint16_t out_dtype;
    std::vector<double> expected;  // of inputs a = {1, -2, 0.5, 3}, b = {0.25, 1, -1, 2}, c = {2, 2, -0.5, 0}
  };
  // Add and mean use all three inputs, prod is a * b, and mac is a * b + c. The first mac value is
  // 1 * 0.25 + 2 = 2.25.
  const Case cases[] = {
      {"add", kOpAdd, kS16, {3.25, 1, -1, 5}},
      {"mean", kOpMean, kF32, {3.25 / 3, 1.0 / 3, -1.0 / 3, 5.0 / 3}},
      {"prod", kOpProd, kS16, {0.25, -2, -0.5, 6}},
      {"mac", kOpMac, kF32, {2.25, 0, -1, 6}},
      {"mac, int16 out", kOpMac, kS16, {2.25, 0, -1, 6}},
  };
  const std::vector<double> a = {1, -2, 0.5, 3}, b = {0.25, 1, -1, 2};
  const std::vector<float> c = {2, 2, -0.5f, 0};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // prod is tested with two factors, so c is neither created nor linked, and run.set(2, ...)
    // must be skipped as well because that input does not exist.
    const bool two = k.op == kOpProd;
    Net net;
    // Qscale 2 reaches to just under 4 and holds the 3 in a. The output uses qscale 4, which
    // reaches to just under 16 and leaves room for the 6.
    const int ia = net.input(kS16, 2, 4);
    const int ib = net.input(kF32, 0, 4);
    const int ic = two ? -1 : net.input(kF32, 0, 4);
    const int out = net.output(k.out_dtype, 4, 4);
    std::vector<LinkDesc> links = {Net::whole(ia, 4), Net::whole(ib, 4)};
    if (!two) links.push_back(Net::whole(ic, 4));
    links.push_back(Net::whole(out, 4));
    net.layer(k.op, {4}, links);
    NetRun run(net);
    ASSERT_TRUE(run.ok()) << run.graph.log;
    std::vector<int16_t> ra;
    for (double v : a) ra.push_back(raw(v, 2));
    run.set(0, ra);
    run.set(1, std::vector<float>(b.begin(), b.end()));
    if (!two) run.set(2, c);
    ASSERT_EQ(run.step(), 1);
    if (k.out_dtype == kS16) {
      // Every expected int16 value is a whole number of steps at qscale 4, for example 3.25 * 2048
      // = 6656, so a tolerance of half a step accepts only the exact integer.
      expect_s16_near(run.out<int16_t>(0, 4), k.expected, 4, 0.5, k.what);
    } else {
      expect_f32_near(run.out<float>(0, 4), k.expected, 1e-6, k.what);
    }
  }
}

// mac reads float inputs in place and leaves them unchanged.
TEST(ElementwiseTest, MacLeavesItsInputsAlone) {
  Net net;
  const int ia = net.input(kF32, 0, 9);
  const int ib = net.input(kS16, 0, 9);
  const int ic = net.input(kF32, 0, 9);
  const int out = net.output(kS16, 3, 9);
  // Input a is also registered as an output, which lets the test read it back after the run. It
  // comes after out, so it is output 1.
  net.w.output("a", 9, kF32, Net::whole(ia, 9));
  net.layer(kOpMac, {9}, {Net::whole(ia, 9), Net::whole(ib, 9), Net::whole(ic, 9), Net::whole(out, 9)});
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  const std::vector<float> a = {1, 2, 3, 4, 5, 6, 7, 0.5f, -1};
  run.set(0, a);
  run.set(1, std::vector<int16_t>(9, 16384));
  run.set(2, std::vector<float>(9, 0.25f));
  ASSERT_EQ(run.step(), 1);
  EXPECT_EQ(run.out<float>(1, 9), a);
  const auto y = run.out<int16_t>(0, 9);
  // The raw value 16384 at qscale 0 is 0.5, so each result is a * 0.5 + 0.25. For a = 7 that is
  // 3.75, or 15360 at qscale 3. All nine values are exact there, which is why equality is
  // required.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(y[size_t(i)], raw(a[size_t(i)] * 0.5 + 0.25, 3)) << i;
}

TEST(ElementwiseTest, VmulBroadcastsScalars) {
  const int n = 161;
  const auto x = random_f32(n, -4.0f, 4.0f);
  const auto v = random_s16(n);
  Net net;
  const int ix = net.input(kF32, 0, n);
  const int is = net.input(kF32, 0, 1);
  const int iv = net.input(kS16, 0, n);
  const int it = net.input(kS16, 1, 1);
  const int out = net.output(kF32, 0, n);
  // Full-length and one-element inputs alternate, in both dtypes. The link length is what tells a
  // scalar apart: a link of 1 is applied to all n outputs.
  net.layer(kOpVmul, {n},
            {Net::whole(ix, n), Net::whole(is, 1), Net::whole(iv, n), Net::whole(it, 1), Net::whole(out, n)});
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  run.set(0, x);
  run.set(1, std::vector<float>{0.5f});
  run.set(2, v);
  // The scalar needs qscale 1, because 1.5 is beyond what qscale 0 can hold.
  run.set(3, std::vector<int16_t>{raw(1.5, 1)});
  ASSERT_EQ(run.step(), 1);
  std::vector<double> want;
  for (int i = 0; i < n; ++i) want.push_back(x[size_t(i)] * 0.5 * real_of(v[size_t(i)], 0) * 1.5);
  expect_f32_near(run.out<float>(0, n), want, 1e-5, "vmul");
}

TEST(ElementwiseTest, VscaleRowsByAWeightVector) {
  const int len = 5, rows = 3;
  const auto x = random_f32(len * rows, -2.0f, 2.0f);
  const auto w = random_f32(len, -1.0f, 1.0f);
  Net net;
  const int in = net.input(kF32, 0, len * rows);
  const int out = net.output(kF32, 0, len * rows);
  const int w0 = net.weight_f32(w);
  net.layer(kOpVscale, {len, rows}, {Net::whole(in, len * rows), Net::whole(out, len * rows)}, w0, 1);
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  run.set(0, x);
  ASSERT_EQ(run.step(), 1);
  const auto y = run.out<float>(0, len * rows);
  // The weight vector starts again on every row: element 7 is the third value of row 1 and uses
  // w[7 % 5] = w[2]. One float product is all that happens to each value, so the match can be
  // exact.
  for (int i = 0; i < len * rows; ++i) EXPECT_EQ(y[size_t(i)], w[size_t(i % len)] * x[size_t(i)]) << i;
}

// add_mean aligns each input to the output's qscale by shifts and takes the
// truncated integer mean.
TEST(ElementwiseTest, AddMeanAlignsAndTruncates) {
  Net net;
  const int ia = net.input(kS16, 2, 3);
  const int ib = net.input(kS16, 4, 3);
  const int out = net.output(kS16, 4, 3);
  net.layer(kOpAddMean, {3}, {Net::whole(ia, 3), Net::whole(ib, 3), Net::whole(out, 3)});
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  run.set(0, std::vector<int16_t>{12, -12, 32767});
  // The last pair adds up to 8191 + 32767 = 40958, more than int16 holds, so the sum has to be
  // formed in a wider type before it is halved. The second pair sums to -7 and must give -3;
  // halving by an arithmetic shift would give -4.
  run.set(1, std::vector<int16_t>{4, -4, 32767});
  ASSERT_EQ(run.step(), 1);
  // (12 >> 2 + 4) / 2 = 3; (-12 >> 2 - 4) / 2 = -3; (8191 + 32767) / 2 = 20479.
  EXPECT_EQ(run.out<int16_t>(0, 3), (std::vector<int16_t>{3, -3, 20479}));

}

// An input without storage fails the run instead of being read.
TEST(ElementwiseTest, AddMeanFailsOnAMissingInput) {
  Net net;
  const int ia = net.input(kS16, 4, 3);
  // This tensor is neither an input nor an output of the net, so the test never sets it. The first
  // step reads it as zeros, which halves the other input.
  const int ib = net.tensor(kS16, 4, 3);
  const int out = net.output(kS16, 4, 3);
  net.layer(kOpAddMean, {3}, {Net::whole(ia, 3), Net::whole(ib, 3), Net::whole(out, 3)});
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  run.set(0, std::vector<int16_t>{2, 4, 6});
  ASSERT_EQ(run.step(), 1);
  EXPECT_EQ(run.out<int16_t>(0, 3), (std::vector<int16_t>{1, 2, 3}));
  // The step above succeeded with the same graph, so the cleared pointer is the only difference
  // behind the failure below. The index in the message counts the layer's inputs from 0.
  run.graph.ctx().data_tensors[ib].data = nullptr;
  EXPECT_EQ(run.step(), kZnnErrMemory);
  EXPECT_EQ(run.graph.run_log, "s16_vnadd_s16_right_shift input[1] is NULL\n");
}

TEST(ShapeTest, TransposeAndCopy) {
  for (uint16_t copy : {0, 1}) {
    SCOPED_TRACE(copy);
    Net net;
    const int in = net.input(kS16, 0, 6);
    const int out = net.output(kS16, 0, 6);
    // The last parameter switches from transposing to plain copying. When transposing, the input
    // is taken as three rows of two, {1, 2}, {3, 4}, {5, 6}, and the output lists first the left
    // column and then the right one.
    net.layer(kOpTrans, {0, 0, 2, 2, 3, 0, 0, copy}, {Net::whole(in, 6), Net::whole(out, 6)});
    NetRun run(net);
    ASSERT_TRUE(run.ok()) << run.graph.log;
    run.set(0, std::vector<int16_t>{1, 2, 3, 4, 5, 6});
    ASSERT_EQ(run.step(), 1);
    EXPECT_EQ(run.out<int16_t>(0, 6), copy ? (std::vector<int16_t>{1, 2, 3, 4, 5, 6})
                                           : (std::vector<int16_t>{1, 3, 5, 2, 4, 6}));
  }
}

// Inputs one after another; a finer input is shifted down to the output's
// qscale, a coarser one is reported and its span left as it was.
TEST(ShapeTest, ConcatAlignsQscales) {
  Net net;
  const int a = net.input(kS16, 3, 4);
  const int b = net.input(kS16, 5, 2);
  const int c = net.input(kS16, 6, 2);
  const int d = net.input(kS16, 5, 32);
  const int out = net.output(kS16, 5, 40);
  net.layer(kOpConcat, {},
            {Net::whole(a, 4), Net::whole(b, 2), Net::whole(c, 2), Net::whole(d, 32), Net::whole(out, 40)});
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  std::vector<int16_t> dv(32);
  for (int i = 0; i < 32; ++i) dv[size_t(i)] = int16_t(100 + i);
  run.set(0, std::vector<int16_t>{400, -400, 7, -32768});
  run.set(1, std::vector<int16_t>{11, 12});
  run.set(2, std::vector<int16_t>{13, 14});
  run.set(3, dv);
  ASSERT_EQ(run.step(), 1);
  // The step still returns 1, so a coarser input is only a warning and the other inputs are joined
  // as usual.
  EXPECT_EQ(run.graph.run_log, "ZNN: warning: output scale must grate equ input scale!");
  const auto y = run.out<int16_t>(0, 40);
  // The first input drops by two bits: 400 becomes 100, and 7 becomes 1 because the low bits are
  // lost. The third input, at qscale 6, leaves its two places at the zeros they held before the
  // run.
  EXPECT_EQ(std::vector<int16_t>(y.begin(), y.begin() + 8), (std::vector<int16_t>{100, -100, 1, -8192, 11, 12, 0, 0}));
  EXPECT_EQ(std::vector<int16_t>(y.begin() + 8, y.end()), dv);
}

TEST(ShapeTest, Concat2JoinsRows) {
  Net net;
  // The first entry of a shape is the row length and the second the number of rows. Each output
  // row joins 3 values of a and 2 of b, which gives the 5 in the output's shape.
  const int a = net.input(kS16, 0, 6, {3, 2, 1, 1});
  const int b = net.input(kS16, 0, 4, {2, 2, 1, 1});
  const int out = net.output(kS16, 0, 10, {5, 2, 1, 1});
  net.layer(kOpConcat2, {}, {Net::whole(a, 6), Net::whole(b, 4), Net::whole(out, 10)});
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  run.set(0, std::vector<int16_t>{1, 2, 3, 4, 5, 6});
  run.set(1, std::vector<int16_t>{7, 8, 9, 10});
  ASSERT_EQ(run.step(), 1);
  EXPECT_EQ(run.out<int16_t>(0, 10), (std::vector<int16_t>{1, 2, 3, 7, 8, 4, 5, 6, 9, 10}));
}

TEST(ShapeTest, CatCJoinsWholeOrByGroups) {
  for (uint16_t mode : {1, 0}) {
    SCOPED_TRACE(mode);
    Net net;
    const int a = net.input(kS16, 2, 4);
    const int b = net.input(kS16, 5, 2);
    const int out = net.output(kS16, 3, 6);
    // With mode 0 the first parameter splits each input into two groups: {8, -8} and {3} are
    // joined first, then {16, 24} and {-5}. With mode 1 the inputs follow each other whole. In
    // contrast to concat, a coarser input is shifted up here, so 3 becomes 12.
    net.layer(kOpCatC, {2, mode}, {Net::whole(a, 4), Net::whole(b, 2), Net::whole(out, 6)});
    NetRun run(net);
    ASSERT_TRUE(run.ok()) << run.graph.log;
    run.set(0, std::vector<int16_t>{8, -8, 16, 24});    // q2 into q3: down by one
    run.set(1, std::vector<int16_t>{3, -5});           // q5 into q3: up by two
    ASSERT_EQ(run.step(), 1);
    EXPECT_EQ(run.out<int16_t>(0, 6), mode ? (std::vector<int16_t>{4, -4, 8, 12, 12, -20})
                                           : (std::vector<int16_t>{4, -4, 12, 8, 12, -20}));
  }
}

TEST(ShapeTest, ChunkSplitsRows) {
  // P1 = 10 = 4 + 6: the first output (float) takes 4 converted values per
  // row, the second (int16) 6 raw ones.
  Net net;
  const int in = net.input(kS16, 1, 20, {10, 2, 1, 1});
  const int o1 = net.output(kF32, 0, 8, {4, 2, 1, 1});
  const int o2 = net.output(kS16, 0, 12, {6, 2, 1, 1});
  net.layer(kOpChunk, {2, 10, 4, 6}, {Net::whole(in, 20), Net::whole(o1, 8), Net::whole(o2, 12)});
  NetRun run(net);
  ASSERT_TRUE(run.ok()) << run.graph.log;
  std::vector<int16_t> x(20);
  for (int i = 0; i < 20; ++i) x[size_t(i)] = int16_t(1000 * i - 5000);
  run.set(0, x);
  ASSERT_EQ(run.step(), 1);
  const auto f = run.out<float>(0, 8);
  const auto s = run.out<int16_t>(1, 12);
  for (int r = 0; r < 2; ++r) {
    // Qscale 1 puts 1.0 at 16384. Row 1 starts at x[10], so this output takes x[10] to x[13] and
    // the other x[14] to x[19]. Dividing by a power of two is exact in float, so equality holds.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(f[size_t(r * 4 + k)], float(x[size_t(r * 10 + k)]) / 16384.0f);
    // The int16 values are expected unchanged although the input is declared at qscale 1 and this
    // output at 0: no shift is applied between them.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(s[size_t(r * 6 + k)], x[size_t(r * 10 + 4 + k)]);
  }
}

}  // namespace
}  // namespace zm2test
