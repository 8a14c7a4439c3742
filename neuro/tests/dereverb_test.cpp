// Speech dereverberation (mode 9): the three-frame window, the gain and
// offset applied to the current frame, the per-port console lines and the
// "CPU"-only port matching.
#include <algorithm>

#include "nr_fixtures.h"

using namespace neurotest;

namespace {

class DereverbTest : public NeuroTest {
 protected:
  // Inputs and outputs as named; outputs beyond "output" return zeros.
  irtest::IrWriter net(const std::vector<float>& out, const std::string& in_name = "input1",
                       bool extra_ports = false) {
    std::vector<NetPort> ins = {{in_name, {1, 164, 8}, {}}};
    std::vector<NetPort> outs = {{"output", {1, 161, 4}, out}};
    // Ports beyond the expected pair, for the test of how the strategy treats names it does not
    // know.
    if (extra_ports) {
      ins.push_back({"aux", {1, 4}, {}});
      outs.push_back({"extra", {1, 2}, {0.0f, 0.0f}});
    }
    return fixed_net(ins, outs);
  }
  std::string record_to(const std::string& d) {
    std::string path = d + "/record.txt";
    env.set("QORVAK_OVRT_RECORD", path);
    return path;
  }
};

// Four values per bin: the gain, the offset of the real part, the offset of the imaginary part and
// one that the expected spectra do not use. The identity set has gain 1 and offsets 0.
std::vector<float> gains(std::mt19937& rng, bool identity) {
  std::vector<float> o(644, 0.0f);
  if (identity) {
    for (int b = 0; b < 161; ++b) o[size_t(4 * b)] = 1.0f;
    return o;
  }
  return random_values(rng, 644, -2.0f, 2.0f);
}

TEST_F(DereverbTest, CurrentFrameGetsGainAndOffsetWithoutDelay) {
  std::mt19937 rng(4);
  for (bool identity : {true, false}) {
    SCOPED_TRACE(identity ? "identity" : "random");
    std::string d = dir(identity ? "id" : "rnd");
    auto o = gains(rng, identity);
    auto e = make_engine(net(o).save(d + "/model"), 9);
    ASSERT_TRUE(e->ready);
    FrameRun f;
    for (int t = 0; t < 3; ++t) {
      // A new random frame each time, so an output that lagged by one frame would not match.
      auto x = random_frame(rng, 1);
      f.run(e.get(), x, 1, 322);
      EXPECT_EQ(f.flag, 0);
      EXPECT_EQ(f.kind, 2);
      EXPECT_TRUE(std::all_of(f.mask.begin(), f.mask.end(), [](float v) { return v == -7.0f; }));
      for (int b = 0; b < 161; ++b) {
        float g = o[size_t(4 * b)];
        // One real gain serves both parts, but each has its own offset. A sample of 3 with gain
        // 0.5 and offset 1 gives 2.5.
        ASSERT_FLOAT_EQ(f.spec[size_t(2 * b)], x[size_t(2 * b)] * g + o[size_t(4 * b + 1)]) << b;
        ASSERT_FLOAT_EQ(f.spec[size_t(2 * b + 1)], x[size_t(2 * b + 1)] * g + o[size_t(4 * b + 2)]) << b;
        if (identity) {
          // Times 1 plus 0 changes nothing, so here the output must equal the input exactly and
          // not just nearly.
          ASSERT_EQ(f.spec[size_t(2 * b)], x[size_t(2 * b)]);
          ASSERT_EQ(f.spec[size_t(2 * b + 1)], x[size_t(2 * b + 1)]);
        }
      }
    }
  }
}

TEST_F(DereverbTest, WindowHoldsTheLastThreeFramesPerBin) {
  std::mt19937 rng(6);
  std::string d = dir("w");
  std::string rec = record_to(d);
  auto e = make_engine(net(gains(rng, true)).save(d + "/model"), 9);
  std::vector<std::vector<float>> frames;
  FrameRun f;
  // Four frames cover a window that is still filling and the first time the oldest frame drops
  // out.
  for (int t = 0; t < 4; ++t) {
    frames.push_back(random_frame(rng, 1));
    f.run(e.get(), frames.back(), 1, 322);
  }
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), 4u);
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    auto w = recorded(infers[size_t(t)], "in", "input1");
    ASSERT_EQ(w.size(), 164u * 8u);
    for (int row = 0; row < 164; ++row)
      for (int col = 0; col < 8; ++col) {
        int age = 2 - col / 2;  // columns 0, 1: t - 2; 2, 3: t - 1; 4, 5: t
        float want = 0.0f;
        // At t = 1, columns 0 and 1 would need frame -1 and stay zero, columns 2 and 3 hold frame
        // 0, and columns 4 and 5 hold frame 1. Even columns are real parts, odd ones imaginary.
        // The last three rows and columns 6 and 7 are padding.
        if (row < 161 && col < 6 && t - age >= 0) want = frames[size_t(t - age)][size_t(2 * row + col % 2)];
        ASSERT_EQ(w[size_t(row * 8 + col)], want) << row << "," << col;
      }
  }
}

TEST_F(DereverbTest, PortsOutsideTheNamesAreReportedOncePerFrame) {
  std::mt19937 rng(9);
  std::string d = dir("extra");
  std::string rec = record_to(d);
  auto o = gains(rng, false);
  // The input is called "input" here and "input1" in the other tests; both names have to be
  // accepted.
  auto e = make_engine(net(o, "input", true).save(d + "/model"), 9);
  ASSERT_TRUE(e->ready);
  FrameRun f;
  auto x = random_frame(rng, 1);
  testing::internal::CaptureStderr();
  for (int t = 0; t < 3; ++t) f.run(e.get(), x, 1, 322);
  std::string err = testing::internal::GetCapturedStderr();
  // One line per frame for the one unknown input, and below the same for the one unknown output.
  // The known ports must not add to the counts.
  EXPECT_EQ(count_of(err, "input doesn't exist in network\n"), 3u);
  EXPECT_EQ(count_of(err, "output doesn't exist in network\n"), 3u);
  EXPECT_EQ(f.kind, 2);
  // Bin 1 takes its gain from o[4] and its real offset from o[5], so the extra output has not
  // disturbed the result.
  EXPECT_FLOAT_EQ(f.spec[2], x[2] * o[4] + o[5]);
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), 3u);
  auto w = recorded(infers[2], "in", "input");
  ASSERT_EQ(w.size(), 164u * 8u);
  EXPECT_EQ(w[8 * 7 + 0], x[14]);  // bin 7, frame t - 2 (the same frame thrice)
  // The unknown input is not filled and goes into the inference as zeros.
  EXPECT_EQ(recorded(infers[2], "in", "aux"), std::vector<float>(4, 0.0f));
}

TEST_F(DereverbTest, OnTheNpuNoPortMatchesAndFramesGetTheNeutralOutput) {
  std::mt19937 rng(10);
  std::string d = dir("npu");
  std::string blob = irtest::export_blob(net(gains(rng, true)), d + "/model.vpu");
  // Set before the engine is made, because the device is already settled when make_engine()
  // returns.
  env.set("QORVAK_OVRT_NPU_ARCH", "4000");
  std::string rec = record_to(d);
  auto e = make_engine(blob, 9);
  ASSERT_TRUE(e->ready);
  // Without this check a run on another device could not be told apart from a fault in the port
  // matching.
  ASSERT_EQ(e->device, "NPU");
  FrameRun f;
  testing::internal::CaptureStderr();
  for (int t = 0; t < 2; ++t) {
    f.run(e.get(), random_frame(rng, 1), 1, 322);
    // No output was matched, so the frame falls back to the neutral result even though the engine
    // is ready and its inference succeeds.
    EXPECT_TRUE(f.neutral());
    EXPECT_TRUE(f.spec_untouched());
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "input doesn't exist in network\n"), 2u);
  EXPECT_EQ(count_of(err, "output doesn't exist in network\n"), 2u);
  // The network ran on an input nobody filled.
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), 2u);
  auto w = recorded(infers[1], "in", "input1");
  EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](float v) { return v == 0.0f; }));
}

}  // namespace
