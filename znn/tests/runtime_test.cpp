/*
 * Builds small model images in memory, turns each into a graph and checks the runtime from
 * creation through repeated runs to failure. An image is assembled from tensors, ports and layers
 * that refer to tensors by index. A test then binds input buffers, sets the enable flag and calls
 * run. Run reads through the bound pointers, so overwriting a bound buffer is enough to feed the
 * next frame. Results are read through output pointers taken from the graph, and messages are
 * compared with captured log text. An error status sticks to its graph, so failure tests build
 * graphs of their own.
 */
#include <array>

#include "znn/graph.h"
#include "znn_test_util.h"

namespace zm2test {
namespace {

constexpr uint16_t kS16 = QOR_INT16;
constexpr uint16_t kF32 = QOR_FP32;
constexpr int kRow = 4;

// Two inputs, one output:
//  input 0 feeds a history tensor of three planes (t-2, t-1, t);
//  input 1 feeds a slowly changing vector read by a run-once copy;
//  output rows 0..2 = the history, row 3 = the run-once copy of input 1,
//  row 4 = a run-once copy of row 3 (downstream, not reading the input).
std::vector<uint8_t> copy_graph_image() {
  // A link reads as tensor index, row, plane, element count, with data tensors numbered in the
  // order they are added: {2, 3, 0, kRow} is row 3 of "out". Reordering the data calls would
  // silently redirect the links below.
  Zm2Writer w;
  w.data("hist", kS16, kZnnMemWork, 0, {kRow, 1, 3, 1}, 3 * kRow);
  w.data("emb", kS16, kZnnMemWork, 0, {kRow, 1, 1, 1}, kRow);
  w.data("out", kS16, kZnnMemWork, 0, {kRow, 5, 1, 1}, 5 * kRow);
  // Frames enter at plane 2, the newest one. The older planes have to move towards plane 0 before
  // the load, or the previous frame would be overwritten.
  w.input("frame", kRow, kS16, {0, 0, 2, kRow});
  w.input("speaker", kRow, kS16, {1, 0, 0, kRow});
  w.output("result", 5 * kRow, kS16, {2, 0, 0, 5 * kRow});
  w.layer({"copy_hist", kOpCopy, 0, 0, {{0, 0, 0, 3 * kRow}, {2, 0, 0, 3 * kRow}}, -1, 0,
           {3 * kRow, 1}});
  // The 1 after the activation code marks a run-once layer; copy_hist has 0 there and runs for
  // each frame.
  w.layer({"copy_emb", kOpCopy, 0, 1, {{1, 0, 0, kRow}, {2, 3, 0, kRow}}, -1, 0, {kRow, 1}});
  // Its source is row 3 of "out", so it must come after copy_emb, which fills that row in the same
  // run.
  w.layer({"copy_down", kOpCopy, 0, 1, {{2, 3, 0, kRow}, {2, 4, 0, kRow}}, -1, 0, {kRow, 1}});
  return w.build();
}

using Row = std::array<int16_t, kRow>;

// Gives each frame distinct values, so a misplaced row or element shows up: frame 2 is {20, 21,
// 22, 23}. From t = 1 on, a frame also differs from the zeros of an unfilled plane.
Row frame_of(int t) { return {int16_t(10 * t), int16_t(10 * t + 1), int16_t(10 * t + 2), int16_t(10 * t + 3)}; }

// Returns a copy, so the value stays fixed when later runs overwrite the output. The caller must
// keep r within the rows of the tensor, because the length is not checked.
Row row_at(const int16_t* out, int r) {
  Row v;
  std::copy(out + r * kRow, out + (r + 1) * kRow, v.begin());
  return v;
}

// Gives each test its own enabled copy graph with both ports bound to members of the fixture. The
// graph reads frame_ and emb_ by address, so tests change them in place instead of binding again.
class CopyGraphTest : public testing::Test {
 protected:
  CopyGraphTest() : graph_(copy_graph_image()) {}
  // The checks are here and not in the constructor because the ASSERT macros need a function
  // returning void. A failure here also keeps the test body from running.
  void SetUp() override {
    ASSERT_NE(graph_.get(), nullptr);
    ASSERT_EQ(graph_.state(), 0) << graph_.log;
    ASSERT_EQ(set_graph_input_ptr(graph_.get(), frame_.data(), 0), 0);
    ASSERT_EQ(set_graph_input_ptr(graph_.get(), emb_.data(), 1), 0);
    // Fetched once and used across runs: the output tensor stays at the same address for the life
    // of the graph.
    out_ = graph_.output<int16_t>(0);
    ASSERT_NE(out_, nullptr);
    ASSERT_EQ(znn_set_flags(graph_.get(), kZnnFlagEnable), 0);
  }
  void run_frame(int t) {
    frame_ = frame_of(t);
    // A result of 1 means the frame was processed. A graph that is not enabled gives 0, and a
    // failed one gives its error status.
    ASSERT_EQ(graph_.run(), 1) << graph_.run_log;
  }

  TestGraph graph_;
  Row frame_{};
  Row emb_{7, 7, 7, 7};
  const int16_t* out_ = nullptr;
};

TEST_F(CopyGraphTest, CreationReportsTheModel) {
  // This line and the heap_used line are matched by prefix because the address and the sizes that
  // follow depend on the environment.
  EXPECT_TRUE(contains(graph_.log, "Qorvak: heap & stack initial ok! heap_ptr = 0x"));
  EXPECT_TRUE(contains(graph_.log, "ZNN: init_graph info: tag = unit test model, rom_size = 0.0kB, "
                                   "rw_size = 64.0kB, MOPS = 1 !\n"));
  EXPECT_TRUE(contains(graph_.log, "Qorvak: memory prof info: heap_used = "));
  EXPECT_TRUE(contains(graph_.log, "ZNN: znn_create success!\n"));
}

TEST_F(CopyGraphTest, HistoryPlanesHoldTheLastThreeFrames) {
  const Row zero{};
  // After run 1 the rows are zero, zero, frame 1; after run 3 they are frames 1, 2, 3; run 4 drops
  // frame 1. Going on to 5 shows that the shift keeps working once the history is full.
  for (int t = 1; t <= 5; ++t) {
    SCOPED_TRACE(t);
    run_frame(t);
    EXPECT_EQ(row_at(out_, 0), t >= 3 ? frame_of(t - 2) : zero);
    EXPECT_EQ(row_at(out_, 1), t >= 2 ? frame_of(t - 1) : zero);
    EXPECT_EQ(row_at(out_, 2), frame_of(t));
  }
  // Two counters are checked, one in the internal context and one in the public handle; both must
  // advance once per processed frame.
  EXPECT_EQ(graph_.ctx().run_count, 5u);
  EXPECT_EQ(graph_.get()->frame_count, 5u);
}

TEST_F(CopyGraphTest, RunOnceLayersRerunOnlyWhenTheirInputIsCleared) {
  run_frame(1);
  EXPECT_EQ(row_at(out_, 3), (Row{7, 7, 7, 7}));
  EXPECT_EQ(row_at(out_, 4), (Row{7, 7, 7, 7}));

  // The bound buffer changes but the run-once layer has already run, so its row keeps the 7s until
  // the port's input state is cleared.
  emb_ = {8, 8, 8, 8};
  run_frame(2);
  EXPECT_EQ(row_at(out_, 3), (Row{7, 7, 7, 7})) << "run-once layer must not rerun";

  start_capture();
  // Port 1 feeds "emb", and copy_emb is the one layer reading that tensor, so a single reset is
  // logged. The clear itself copies nothing; the new values arrive with the next run.
  EXPECT_EQ(znn_clr_input_state(graph_.get(), 1), 0);
  const std::string log = stop_capture();
  EXPECT_EQ(log, "ZNN: clr_graph_input_state copy_emb run_state is reset!");
  run_frame(3);
  EXPECT_EQ(row_at(out_, 3), (Row{8, 8, 8, 8}));
  // Row 3 now holds 8s while its copy in row 4 still holds 7s, because clearing an input does not
  // spread along the chain of layers.
  EXPECT_EQ(row_at(out_, 4), (Row{7, 7, 7, 7})) << "downstream layer does not read the input";
  EXPECT_EQ(row_at(out_, 2), frame_of(3));

  start_capture();
  // The graph has ports 0 and 1, so 2 is the first index past the end and -1 covers the signed
  // side.
  znn_clr_input_state(graph_.get(), 2);
  znn_clr_input_state(graph_.get(), -1);
  EXPECT_EQ(stop_capture(),
            "ZNN: clr_graph_input_state error, port_ix(2) out of range!"
            "ZNN: clr_graph_input_state error, port_ix(-1) out of range!");
}

TEST_F(CopyGraphTest, StateWordIsLatched) {
  EXPECT_EQ(znn_get_state(graph_.get()), kZnnStateCreated);
  run_frame(1);
  EXPECT_EQ(znn_get_state(graph_.get()), kZnnStateDone);
  // An unbound input fails the run; the error stays for every later run.
  TestGraph broken(copy_graph_image());
  Row frame = frame_of(1);
  // Port 0 is bound and port 1 is left out on purpose, so loading the second input is what fails.
  set_graph_input_ptr(broken.get(), frame.data(), 0);
  znn_set_flags(broken.get(), kZnnFlagEnable);
  EXPECT_EQ(broken.run(), kZnnErrMemory);
  EXPECT_EQ(znn_get_state(broken.get()), kZnnErrMemory);
  EXPECT_EQ(broken.run(), kZnnErrMemory);
  // Whatever the null-handle call logs is captured and dropped, since just the returned status
  // matters here.
  start_capture();
  EXPECT_EQ(znn_get_state(nullptr), kZnnErrMemory);
  stop_capture();
}

TEST_F(CopyGraphTest, FrameDividerTicksEveryNthRun) {
  // A reference to the live context, so the fields read below follow each run.
  znn_graph_ctx& g = graph_.ctx();
  EXPECT_EQ(g.tick_period, 3000u);
  EXPECT_EQ(g.tick_enabled, 0u);
  ASSERT_EQ(znn_set_frame_divider(graph_.get(), 3), 0);
  for (int t = 1; t <= 9; ++t) {
    run_frame(t);
    // With a period of 3 the tick is 1 on runs 3, 6 and 9 and falls back to 0 on the run after, so
    // it marks one run and does not stay set.
    EXPECT_EQ(g.tick, t % 3 == 0 ? 1u : 0u) << "run " << t;
  }
  run_frame(10);
  ASSERT_EQ(g.tick_count, 1u);
  // A divider of 0 turns the counting off but leaves tick_count at the 1 it reached in run 10.
  ASSERT_EQ(znn_set_frame_divider(graph_.get(), 0), 0);
  EXPECT_EQ(g.tick_enabled, 0u);
  EXPECT_EQ(g.tick_period, 0u);
  run_frame(11);
  EXPECT_EQ(g.tick_count, 1u) << "counting stops";

  // A period lowered below the running count ticks on the next run.
  ASSERT_EQ(znn_set_frame_divider(graph_.get(), 5), 0);
  // The count resumes from 1 and is not restarted by the new period: runs 12, 13 and 14 take it to
  // 4, still below 5.
  for (int t = 12; t <= 14; ++t) run_frame(t);
  ASSERT_EQ(g.tick_count, 4u);
  ASSERT_EQ(znn_set_frame_divider(graph_.get(), 2), 0);
  // The count reaches 5 against a period of 2. The tick must therefore fire on reaching or passing
  // the period; a test for equality would miss it.
  run_frame(15);
  EXPECT_EQ(g.tick, 1u);
  EXPECT_EQ(g.tick_count, 0u);
}

TEST_F(CopyGraphTest, NothingRunsUntilEnabledAndFramesTakeNoArenaMemory) {
  // This second graph has both ports bound but is not enabled, so a missing flag is the sole
  // reason that run returns 0 and no counter moves.
  TestGraph idle(copy_graph_image());
  Row frame = frame_of(1), emb{};
  set_graph_input_ptr(idle.get(), frame.data(), 0);
  set_graph_input_ptr(idle.get(), emb.data(), 1);
  EXPECT_EQ(idle.run(), 0);
  EXPECT_EQ(idle.get()->frame_count, 0u);
  EXPECT_EQ(idle.ctx().run_count, 0u);
  EXPECT_EQ(row_at(idle.output<int16_t>(0), 2), Row{});

  // Taken by value as a snapshot; a reference would follow the live arena and make the comparison
  // below meaningless.
  const nn_arena before = graph_.get()->arena;
  for (int t = 1; t <= 3; ++t) run_frame(t);
  const nn_arena& after = graph_.get()->arena;
  EXPECT_EQ(after.heap_ptr, before.heap_ptr);
  EXPECT_EQ(after.heap_limit, before.heap_limit);
}

TEST_F(CopyGraphTest, ProfilingReportsEvery400Runs) {
  // The graph was enabled in SetUp and the runs below must still return 1, so setting this flag
  // must not clear the enable flag.
  ASSERT_EQ(znn_set_flags(graph_.get(), kZnnFlagProfile), 0);
  const znn_prof& p = graph_.get()->prof;
  std::string log;
  for (int t = 1; t <= 800; ++t) {
    run_frame(t);
    // The text of each run is added up, so the totals at the end also prove that no report
    // appeared between the two expected ones, at runs 400 and 800.
    log += graph_.run_log;
    if (t == 399) {
      EXPECT_EQ(log, "");
      EXPECT_EQ(p.count, 399u);
      EXPECT_GE(p.clk_max, p.clk_min);
      EXPECT_GE(p.time_min, 0);
    }
    if (t == 400) {
      EXPECT_EQ(count_of(log, "ZNN_prof: clk_avg = "), 1);
      EXPECT_EQ(count_of(log, "ZNN_prof: time_avg = "), 1);
      EXPECT_TRUE(contains(log, "mS, time_range = ("));
      EXPECT_EQ(p.count, 0u);
      // The report starts a new window: the minimum goes back to the largest int32 value, so the
      // next measurement can lower it, and the maximum and sum go back to zero.
      EXPECT_EQ(p.clk_min, 0x7FFFFFFF);
      EXPECT_EQ(p.time_max, 0);
      EXPECT_EQ(p.time_sum, 0.0f);
    }
  }
  EXPECT_EQ(count_of(log, "ZNN_prof: clk_avg = "), 2);
  EXPECT_EQ(count_of(log, "ZNN_prof: time_avg = "), 2);
}

TEST_F(CopyGraphTest, PortArgumentsAreChecked) {
  start_capture();
  // Each call breaks one rule, so each gives one message: a null pointer on a valid port, then a
  // valid pointer on ports 2 and -1.
  EXPECT_EQ(set_graph_input_ptr(graph_.get(), nullptr, 0), kZnnErrMemory);
  EXPECT_EQ(set_graph_input_ptr(graph_.get(), emb_.data(), 2), kZnnErrMemory);
  EXPECT_EQ(set_graph_input_ptr(graph_.get(), emb_.data(), -1), kZnnErrMemory);
  EXPECT_EQ(get_graph_output_ptr(graph_.get(), 1), nullptr);
  EXPECT_EQ(znn_release(nullptr), kZnnErrMemory);
  // The messages are compared as one string, so the call order and the presence or absence of each
  // newline count.
  EXPECT_EQ(stop_capture(),
            "ZNN: set_graph_input_ptr error, input ptr is null!"
            "ZNN: set_graph_input_ptr error, port_ix(2) out of range!\n"
            "ZNN: set_graph_input_ptr error, port_ix(-1) out of range!\n"
            "ZNN: get_graph_output_ptr error, port_ix(1) out of range!\n"
            "ZNN: znn_release failed!, ptr is null!");
  // The refused calls changed no binding.
  EXPECT_EQ(graph_.ctx().ports[0].data, frame_.data());
  EXPECT_EQ(graph_.ctx().ports[1].data, emb_.data());
  run_frame(1);
}

// A layer whose output link has a plane index writes behind the history the
// runtime keeps: the newest planes move to the front before it runs.
TEST(ZnnRunTest, LayerOutputKeepsHistoryPlanes) {
  Zm2Writer w;
  w.data("x", kS16, kZnnMemWork, 0, {kRow, 1, 1, 1}, kRow);
  w.data("h", kS16, kZnnMemState, 0, {kRow, 1, 3, 1}, 3 * kRow);
  w.input("x", kRow, kS16, {0, 0, 0, kRow});
  w.output("h", 3 * kRow, kS16, {1, 0, 0, 3 * kRow});
  // The target is plane 2 of "h". Before run 4 the planes hold frames 1, 2, 3; they shift to 2, 3
  // and the copy then writes frame 4 behind them.
  w.layer({"copy", kOpCopy, 0, 0, {{0, 0, 0, kRow}, {1, 0, 2, kRow}}, -1, 0, {kRow, 1}});
  TestGraph graph(w.build());
  ASSERT_EQ(graph.state(), 0) << graph.log;
  Row x{};
  set_graph_input_ptr(graph.get(), x.data(), 0);
  znn_set_flags(graph.get(), kZnnFlagEnable);
  const int16_t* h = graph.output<int16_t>(0);
  for (int t = 1; t <= 4; ++t) {
    SCOPED_TRACE(t);
    x = frame_of(t);
    ASSERT_EQ(graph.run(), 1);
    EXPECT_EQ(row_at(h, 0), t >= 3 ? frame_of(t - 2) : Row{});
    EXPECT_EQ(row_at(h, 1), t >= 2 ? frame_of(t - 1) : Row{});
    EXPECT_EQ(row_at(h, 2), frame_of(t));
  }
}

// State memory (type 2) is zeroed by znn_reset_state; working memory and the
// input tensors are not; every run-once layer reading an input reruns.
TEST(ZnnResetStateTest, ZeroesStateTensorsAndClearsInputState) {
  Zm2Writer w;
  w.data("in", kS16, kZnnMemWork, 0, {kRow, 1, 1, 1}, kRow);
  w.data("state", kS16, kZnnMemState, 0, {kRow, 1, 1, 1}, kRow);
  w.data("work", kS16, kZnnMemWork, 0, {kRow, 1, 1, 1}, kRow);
  w.input("in", kRow, kS16, {0, 0, 0, kRow});
  w.output("state", kRow, kS16, {1, 0, 0, kRow});
  w.output("work", kRow, kS16, {2, 0, 0, kRow});
  // The input tensor is exposed as an output as well, so that the test can see the reset leave it
  // alone.
  w.output("in", kRow, kS16, {0, 0, 0, kRow});
  // Both layers are run-once, so after the first run new input reaches their targets only if the
  // reset makes them run again.
  w.layer({"to_state", kOpCopy, 0, 1, {{0, 0, 0, kRow}, {1, 0, 0, kRow}}, -1, 0, {kRow, 1}});
  w.layer({"to_work", kOpCopy, 0, 1, {{0, 0, 0, kRow}, {2, 0, 0, kRow}}, -1, 0, {kRow, 1}});
  TestGraph graph(w.build());
  ASSERT_EQ(graph.state(), 0) << graph.log;
  Row in{1, 2, 3, 4};
  set_graph_input_ptr(graph.get(), in.data(), 0);
  znn_set_flags(graph.get(), kZnnFlagEnable);
  ASSERT_EQ(graph.run(), 1);
  const int16_t* state = graph.output<int16_t>(0);
  const int16_t* work = graph.output<int16_t>(1);
  const int16_t* input = graph.output<int16_t>(2);

  in = {5, 6, 7, 8};
  start_capture();
  EXPECT_EQ(znn_reset_state(graph.get()), 0);
  const std::string log = stop_capture();
  EXPECT_EQ(row_at(state, 0), Row{});
  // The bound buffer already holds 5 to 8, but no run has loaded it, so these tensors still show
  // the first frame.
  EXPECT_EQ(row_at(work, 0), (Row{1, 2, 3, 4}));
  EXPECT_EQ(row_at(input, 0), (Row{1, 2, 3, 4}));
  EXPECT_EQ(graph.state(), 1);
  EXPECT_EQ(graph.ctx().run_count, 1u);
  EXPECT_EQ(count_of(log, "run_state is reset!"), 2) << log;

  ASSERT_EQ(graph.run(), 1);
  EXPECT_EQ(row_at(state, 0), (Row{5, 6, 7, 8}));
  EXPECT_EQ(row_at(work, 0), (Row{5, 6, 7, 8}));
}

// A table-index input copies a row of a weight tensor chosen by the caller.
std::vector<uint8_t> table_graph_image() {
  Zm2Writer w;
  std::vector<int16_t> table;
  // Row r holds 100 * r + k, so the values name their row: index 2 must give {200, 201, 202, 203}.
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < kRow; ++k) table.push_back(int16_t(100 * r + k));
  }
  w.weight("speakers", kS16, 0, {kRow, 3, 1, 1}, bytes_of(table));
  w.data("emb", kS16, kZnnMemWork, 0, {kRow, 1, 1, 1}, kRow);
  // The link's tensor 0 is "emb" although the weight was added first: weights do not take part in
  // the numbering of data tensors.
  w.input("speaker_id", 1, 0x403, {0, 0, 0, kRow}, kZnnPortTableIndex, 0);
  w.output("emb", kRow, kS16, {0, 0, 0, kRow});
  return w.build();
}

TEST(ZnnInputTest, TableIndexSelectsARowAndRefusesIndicesBeyondTheTable) {
  TestGraph graph(table_graph_image());
  ASSERT_EQ(graph.state(), 0) << graph.log;
  uint32_t index = 2;
  set_graph_input_ptr(graph.get(), &index, 0);
  znn_set_flags(graph.get(), kZnnFlagEnable);
  ASSERT_EQ(graph.run(), 1);
  EXPECT_EQ(row_at(graph.output<int16_t>(0), 0), (Row{200, 201, 202, 203}));
  index = 0;
  ASSERT_EQ(graph.run(), 1);
  EXPECT_EQ(row_at(graph.output<int16_t>(0), 0), (Row{0, 1, 2, 3}));

  // The table has rows 0 to 2, so 3 is the first index that must be refused.
  index = 3;
  EXPECT_EQ(graph.run(), kZnnErrUnsupported);
  EXPECT_EQ(graph.run_log, "ZNN: load_input.speaker_id error, tab_index = 3 is out of range!\n");
  index = 1;
  EXPECT_EQ(graph.run(), kZnnErrUnsupported) << "the error is latched";
  EXPECT_EQ(graph.run_log, "ZNN: run_graph error, state = 0x9000!\n");
  // Row 0 from the last good run is still there, so neither the refused index nor the latched run
  // wrote to the tensor.
  EXPECT_EQ(row_at(graph.output<int16_t>(0), 0), (Row{0, 1, 2, 3}));
}

// A float port feeding an int16 tensor is converted at the tensor's qscale:
// ties to even in the whole group of eight, away from zero in the rest.
TEST(ZnnInputTest, FloatPortIsConvertedToTheTensorsFixedPoint) {
  Zm2Writer w;
  // Nine elements make one group of eight plus one left over, so both rounding rules are exercised
  // in a single load.
  w.data("x", kS16, kZnnMemWork, 3, {9, 1, 1, 1}, 9);
  w.input("x", 9, kF32, {0, 0, 0, 9});
  w.output("x", 9, kS16, {0, 0, 0, 9});
  TestGraph graph(w.build());
  ASSERT_EQ(graph.state(), 0) << graph.log;
  const float tie = 2.5f / 4096.0f;  // scale 2^(15-3)
  std::array<float, 9> x{tie, -tie, 1.5f, -1.0f, 9.0f, -9.0f, 0.5f / 4096.0f, 0.0f, tie};
  set_graph_input_ptr(graph.get(), x.data(), 0);
  znn_set_flags(graph.get(), kZnnFlagEnable);
  ASSERT_EQ(graph.run(), 1);
  const int16_t* y = graph.output<int16_t>(0);
  // At scale 4096 the tie is raw 2.5, giving 2 in the group but 3 in the last slot. 1.5 gives
  // 6144, 9.0 would be 36864 and saturates at 32767, and raw 0.5 goes to the even 0.
  const std::array<int16_t, 9> expected{2, -2, 6144, -4096, 32767, -32768, 0, 0, 3};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(y[i], expected[i]) << i;
}

TEST(ZnnInputTest, RunFailsBeforeAnyLayerOnBadInputs) {
  struct Case {
    const char* what;
    uint16_t port_dtype;
    uint16_t tensor_dtype;
    bool bind;
    uint16_t status;
    const char* message;
  };
  const Case cases[] = {
      {"unbound port", kS16, kS16, false, kZnnErrMemory, "ZNN: load_input.x error, ptr is NULL!\n"},
      {"int16 into float", kS16, kF32, true, kZnnErrUnsupported,
       "ZNN: load_input.x error, dtype = 512 is unsupported!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Zm2Writer w;
    w.data("x", c.tensor_dtype, kZnnMemWork, 0, {4, 1, 1, 1}, 4);
    w.data("y", c.tensor_dtype, kZnnMemWork, 0, {4, 1, 1, 1}, 4);
    w.input("x", 4, c.port_dtype, {0, 0, 0, 4});
    w.output("y", 4, c.tensor_dtype, {1, 0, 0, 4});
    w.layer({"copy", kOpCopy, 0, 0, {{0, 0, 0, 4}, {1, 0, 0, 4}}, -1, 0, {4, 1}});
    TestGraph graph(w.build());
    // Creation accepts both models; the problem comes to light when the first run loads the
    // inputs.
    ASSERT_EQ(graph.state(), 0) << graph.log;
    std::array<int32_t, 4> buf{1, 2, 3, 4};
    if (c.bind) set_graph_input_ptr(graph.get(), buf.data(), 0);
    znn_set_flags(graph.get(), kZnnFlagEnable);
    EXPECT_EQ(graph.run(), c.status);
    EXPECT_EQ(graph.run_log, c.message);
    EXPECT_EQ(graph.ctx().layers[0].run_state, 0u) << "no layer ran";
    // The second run reports the latched state instead of the input error, so the detailed message
    // appears once.
    EXPECT_EQ(graph.run(), c.status);
    EXPECT_TRUE(contains(graph.run_log, "ZNN: run_graph error, state = 0x"));
  }
}

TEST(ZnnCreateTest, ImagesWithoutTheTagGiveNoGraph) {
  std::vector<uint8_t> good = copy_graph_image();
  std::vector<uint8_t> bad = good;
  // One changed byte is enough to refuse the image. The other cases are a length of 3, too short
  // for the tag, and a null pointer.
  bad[3] = '2';
  for (auto [image, len] : {std::pair<const uint8_t*, size_t>{bad.data(), bad.size()},
                            {good.data(), 3},
                            {nullptr, 100}}) {
    start_capture();
    EXPECT_EQ(znn_create(image, len), nullptr);
    EXPECT_EQ(stop_capture(), "ZNN: model format tag error! only supported *.ZM2 format model!\n");
  }
}

// A failed preparation latches its status; another graph is unaffected.
TEST(ZnnCreateTest, PreparationFailuresStopOnlyThatGraph) {
  struct Case {
    const char* what;
    uint16_t op;
    uint16_t mtype;
    uint32_t rw_size;
    uint32_t copy_len;
    uint16_t status;
    const char* message;
  };
  const Case cases[] = {
      {"unknown op code", 200, kZnnMemWork, 65536, 4, kZnnErrUnsupported,
       "ZNN: init_layer error, unsupported optype: 200\n"},
      {"op code 0", 0, kZnnMemWork, 65536, 4, kZnnErrUnsupported,
       "ZNN: init_layer error, unsupported optype: 0\n"},
      {"memory type 4", kOpCopy, 4, 65536, 4, kZnnErrUnsupported,
       "ZNN: init_tensor.big error! unsupported mtype: 4 \n"},
      {"arena too small", kOpCopy, kZnnMemWork, 0, 4, kZnnErrMemory,
       "Qorvak: heap alloc error, heap overflow occurred! heap_ptr = 0x"},
      {"copy beyond its tensors", kOpCopy, kZnnMemWork, 65536, 5, kZnnErrUnsupported,
       "ZNN: op_copy_init.copy error, copy size 5 is out of range!\n"},
  };
  // Created before the broken graphs and run after them, so any state shared between graphs would
  // show up in its result.
  TestGraph healthy(copy_graph_image());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Zm2Writer w;
    w.rw_size = c.rw_size;
    w.data("x", kS16, kZnnMemWork, 0, {4, 1, 1, 1}, 4);
    w.data("y", kS16, kZnnMemWork, 0, {4, 1, 1, 1}, 4);
    // The 4096 int16 values take 8192 bytes, which fit in 65536 but not in an arena of size 0. The
    // tensor also carries the memory type under test.
    w.data("big", kS16, c.mtype, 0, {4096, 1, 1, 1}, 4096);
    w.input("x", 4, kS16, {0, 0, 0, 4});
    w.output("y", 4, kS16, {1, 0, 0, 4});
    w.layer({"copy", c.op, 0, 0, {{0, 0, 0, 4}, {1, 0, 0, 4}}, -1, 0, {uint16_t(c.copy_len), 1}});
    TestGraph graph(w.build());
    // A failed preparation still returns a handle, unlike a bad tag, so the status and later runs
    // can be examined.
    ASSERT_NE(graph.get(), nullptr);
    EXPECT_EQ(graph.state(), c.status);
    EXPECT_TRUE(contains(graph.log, c.message)) << graph.log;
    std::array<int16_t, 4> x{1, 2, 3, 4};
    set_graph_input_ptr(graph.get(), x.data(), 0);
    znn_set_flags(graph.get(), kZnnFlagEnable);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(graph.run(), c.status);
      char line[64];
      std::snprintf(line, sizeof(line), "ZNN: run_graph error, state = 0x%x!\n", unsigned(c.status));
      EXPECT_EQ(graph.run_log, line);
    }
    const int16_t* y = graph.output<int16_t>(0);
    // A failed graph may have no output tensor to point to; if there is one, its contents must
    // still be zero.
    if (y) {
      EXPECT_EQ(y[0], 0) << "no layer ran";
    }
  }
  Row frame = frame_of(1), emb{};
  set_graph_input_ptr(healthy.get(), frame.data(), 0);
  set_graph_input_ptr(healthy.get(), emb.data(), 1);
  znn_set_flags(healthy.get(), kZnnFlagEnable);
  EXPECT_EQ(healthy.run(), 1);
}

TEST(ZnnCreateTest, UnknownActivationIsReportedAndIgnored) {
  Zm2Writer w;
  w.data("x", kS16, kZnnMemWork, 0, {4, 1, 1, 1}, 4);
  w.data("y", kS16, kZnnMemWork, 0, {4, 1, 1, 1}, 4);
  w.input("x", 4, kS16, {0, 0, 0, 4});
  w.output("y", 4, kS16, {1, 0, 0, 4});
  // The 2 is an activation code the runtime does not know. The layer is kept with a null
  // activation and the copy still runs.
  w.layer({"copy", kOpCopy, 2, 0, {{0, 0, 0, 4}, {1, 0, 0, 4}}, -1, 0, {4, 1}});
  TestGraph graph(w.build());
  EXPECT_EQ(graph.state(), 0);
  EXPECT_TRUE(contains(graph.log, "ZNN: znn_get_afun error, unkown afun_type: 2!")) << graph.log;
  EXPECT_EQ(graph.ctx().layers[0].afun, nullptr);
  Row x{4, 3, 2, 1};
  set_graph_input_ptr(graph.get(), x.data(), 0);
  znn_set_flags(graph.get(), kZnnFlagEnable);
  ASSERT_EQ(graph.run(), 1);
  EXPECT_EQ(row_at(graph.output<int16_t>(0), 0), x);
}

// Layer scratch starts from the arena end for every layer, stacks the
// buffers of one layer, keeps the heap below all scratch and fails the graph
// on a shortfall.
TEST(ZnnScratchTest, LayersShareScratchAndShortfallFailsTheGraph) {
  TestGraph graph(copy_graph_image());
  znn_graph_ctx* g = &graph.ctx();
  uint8_t* end = g->mem.stack_ptr;
  ASSERT_EQ(end, graph.get()->arena.base + graph.get()->arena.total_size);
  start_capture();
  znn::LayerScratch first(g);
  // Scratch grows downwards in steps of 64. With the end at 1024, 100 bytes start at 896 (924
  // rounded down), and the second buffer must end at or below 896.
  auto* a0 = static_cast<uint8_t*>(first.take(100));
  auto* a1 = static_cast<uint8_t*>(first.take(10));
  // A new layer starts from the arena end again: with the end at 1024 its 50 bytes begin at 960,
  // inside the first layer's buffer. Scratch contents therefore do not survive from one layer to
  // another.
  znn::LayerScratch second(g);
  auto* b0 = static_cast<uint8_t*>(second.take(50));
  EXPECT_EQ(stop_capture(), "");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a0) % 64, 0u);
  EXPECT_LE(a0 + 100, end);
  EXPECT_GT(a0 + 164, end);
  EXPECT_LE(a1 + 10, a0);
  EXPECT_EQ(b0, reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(end) - 50) & ~uintptr_t(63)));
  // The limit stays at the lowest address handed out to any layer, although the second layer
  // needed less.
  EXPECT_EQ(graph.get()->arena.heap_limit, a1);
  EXPECT_EQ(g->mem.state, 0);

  start_capture();
  // Asks for the whole gap between the heap and the lowest scratch buffer, which must be refused.
  void* persistent = znn::layer_persistent(g, size_t(a1 - graph.get()->arena.heap_ptr));
  EXPECT_EQ(persistent, nullptr) << "heap memory must stay below all scratch";
  znn::LayerScratch third(g);
  // 2^40 bytes exceed the arena by far, and the size does not fit in 32 bits, so a truncated size
  // would wrongly succeed.
  EXPECT_EQ(third.take(uint64_t(1) << 40), nullptr);
  const std::string log = stop_capture();
  EXPECT_TRUE(contains(log, "Qorvak: heap alloc error, heap overflow occurred!"));
  EXPECT_TRUE(contains(log, "Qorvak: stack alloc error, stack underflow occurred!"));
  EXPECT_EQ(g->mem.state, kZnnErrMemory);
  EXPECT_TRUE(znn::graph_failed(g));
}

}  // namespace
}  // namespace zm2test
