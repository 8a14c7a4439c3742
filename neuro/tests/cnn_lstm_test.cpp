// The CNN-LSTM strategies (modes 6, 7, 10): the frame window the network
// sees, the periodic switch of its state vectors and the output stage.
#include <algorithm>
#include <set>

#include "nr_fixtures.h"

using namespace neurotest;

namespace {

// The three strategies differ in these values: reference is the channel whose previous frame
// output_ref rebuilds, and zero_offsets marks the modes that drop the network's offset in bins 2,
// 3 and 156.
struct Family {
  int mode;
  int channels;
  int reference;
  bool zero_offsets;
};
constexpr Family kFamily[] = {{6, 2, 1, true}, {7, 4, 1, true}, {10, 1, 0, false}};

// The positions index a 64-entry vector without a check, so each must lie in 0 to 63.
std::vector<float> ones_at(std::initializer_list<int> at) {
  std::vector<float> v(64, 0.0f);
  for (int i : at) v[size_t(i)] = 1.0f;
  return v;
}

class CnnLstmTest : public NeuroTest {
 protected:
  // The width of input1 is four groups of one real and one imaginary value per channel, so two
  // channels give 16. The caller chooses the 640 output values, which lets a test predict the
  // result without knowing the network's weights.
  std::string model(const std::string& d, int channels, const std::vector<float>& out) {
    size_t width = size_t(8 * channels);
    return fixed_net({{"input1", {1, 163, width}, {}}, {"input2", {1, 64}, {}}, {"input3", {1, 64}, {}}},
                     {{"output1", {1, 640}, out}})
        .save(d + "/model");
  }
  // The tests call it before make_engine, so the setting is in place when the engine is built.
  std::string record_to(const std::string& d) {
    std::string path = d + "/record.txt";
    env.set("QORVAK_OVRT_RECORD", path);
    return path;
  }
};

// Random spectra whose DC bin is huge: it must never show anywhere.
std::vector<std::vector<float>> frames_with_loud_dc(std::mt19937& rng, int channels, int count) {
  std::vector<std::vector<float>> frames;
  for (int n = 0; n < count; ++n) {
    auto x = random_frame(rng, channels);
    // Each channel takes 322 floats, 161 bins of real and imaginary part, so these two entries are
    // bin 0 of channel c.
    for (int c = 0; c < channels; ++c) x[size_t(c * 322)] = x[size_t(c * 322 + 1)] = 1e6f;
    frames.push_back(x);
  }
  return frames;
}

// Recorded inputs are compared with the frames fed in. Five frames give three inferences, because
// the first two only fill the history and must come back neutral with the spectrum left alone.
TEST_F(CnnLstmTest, WindowHoldsThreeFramesAfterTwoWarmUpFrames) {
  std::mt19937 rng(21);
  for (const auto& fam : kFamily) {
    SCOPED_TRACE(fam.mode);
    std::string d = dir("win" + std::to_string(fam.mode));
    std::string rec = record_to(d);
    auto e = make_engine(model(d, fam.channels, std::vector<float>(640, 0.5f)), fam.mode);
    ASSERT_TRUE(e->ready);
    auto frames = frames_with_loud_dc(rng, fam.channels, 5);
    FrameRun f;
    for (int n = 0; n < 5; ++n) {
      f.run(e.get(), frames[size_t(n)], fam.channels, 322);
      if (n < 2) {
        EXPECT_TRUE(f.neutral()) << n;
        EXPECT_TRUE(f.spec_untouched()) << n;
      } else {
        EXPECT_EQ(f.flag, -1);
        EXPECT_EQ(f.kind, 2);
      }
    }
    auto infers = irtest::read_recording(rec);
    ASSERT_EQ(infers.size(), 3u);  // no inference on the warm-up frames
    const int width = 8 * fam.channels, group = 2 * fam.channels;
    for (size_t n = 0; n < infers.size(); ++n) {
      SCOPED_TRACE(n);
      auto w = recorded(infers[n], "in", "input1");
      ASSERT_EQ(w.size(), size_t(163 * width));
      // Inference n belongs to frame n + 2, the newest of the three frames in its window.
      int t = int(n) + 2;
      for (int row = 0; row < 163; ++row) {
        for (int col = 0; col < width; ++col) {
          // A column splits into frame group, channel and part. With four channels a group is 8
          // wide, so column 21 is group 2, channel 2, imaginary part.
          int g = col / group, c = (col % group) / 2, part = col % 2;
          float want = 0.0f;
          // Groups run from oldest to newest frame and the fourth stays zero. Rows equal bin
          // numbers, but row 0 must be zero, which keeps the loud DC out, and so must the padding
          // rows 161 and 162.
          if (row >= 1 && row <= 160 && g < 3) want = frames[size_t(t - 2 + g)][size_t(c * 322 + 2 * row + part)];
          ASSERT_EQ(w[size_t(row * width + col)], want) << "row " << row << " col " << col;
        }
      }
    }
  }
}

// Resets are checked in two places: the log shows them for all ten frames, the recorded inputs
// only from frame 2 on.
TEST_F(CnnLstmTest, StateVectorsSwitchToTheResetPairEveryRthFrame) {
  enable_log();
  // Seen as 8 rows of 8, the normal vector has its ones on the diagonal. It is expected in both
  // state inputs, while a reset puts a different vector in each.
  const auto normal = ones_at({0, 9, 18, 27, 36, 45, 54, 63});
  const auto reset_first = ones_at({8, 26, 44, 62});
  const auto reset_second = ones_at({16, 25, 52, 61});
  // A rate of 4 resets at frames 0, 4 and 8 of the ten, a rate of 0 never does, and without a
  // config file only frame 0 is expected to reset.
  struct Case {
    const char* config;
    std::set<int> reset_frames;
  } cases[] = {{R"({"reset_rate": 4})", {0, 4, 8}}, {R"({"reset_rate": 0})", {}}, {nullptr, {0}}};
  std::mt19937 rng(2);
  int n = 0;
  for (const auto& c : cases) {
    for (const auto& fam : {kFamily[0], kFamily[2]}) {
      SCOPED_TRACE(testing::Message() << (c.config ? c.config : "default") << " mode " << fam.mode);
      // Lines left by an earlier case would raise the count of reset lines, so the log starts
      // afresh for each one.
      neuro::reset_log();
      std::remove(enable_log().c_str());
      std::string d = dir("reset" + std::to_string(n++));
      if (c.config) qktest::write_file(d + "/QOR_CG_x", c.config);
      std::string rec = record_to(d);
      auto e = make_engine(model(d, fam.channels, std::vector<float>(640, 0.5f)), fam.mode);
      ASSERT_TRUE(e->ready);
      FrameRun f;
      for (int frame = 0; frame < 10; ++frame) f.run(e.get(), random_frame(rng, fam.channels), fam.channels, 322);
      std::string log = log_text();
      EXPECT_EQ(count_of(log, "model reset at frame"), c.reset_frames.size()) << log;
      for (int frame : c.reset_frames) {
        std::string line = "00000000 (strategy\\noise_reduction_cnn_lstm_strategy.cpp:";
        size_t at = log.find("model reset at frame [ " + std::to_string(frame) + " ]");
        ASSERT_NE(at, std::string::npos) << frame;
        size_t start = log.rfind('\n', at);
        // When the match is on the first line, start is npos and at - start wraps to at + 1. In
        // both cases the text runs from the start of the line through the first letter of the
        // message.
        std::string whole = log.substr(start == std::string::npos ? 0 : start + 1, at - start);
        EXPECT_NE(whole.find(line), std::string::npos) << whole;
        EXPECT_EQ(whole.find("(TRACE)"), std::string::npos);
      }
      auto infers = irtest::read_recording(rec);
      ASSERT_EQ(infers.size(), 8u);  // frames 2 to 9
      for (size_t i = 0; i < infers.size(); ++i) {
        int frame = int(i) + 2;
        // Frame 0 runs no inference, so its reset is seen in the log alone. With a rate of 4 the
        // recorded resets are entries 2 and 6, for frames 4 and 8.
        bool reset = c.reset_frames.count(frame) > 0;
        EXPECT_EQ(recorded(infers[i], "in", "input2"), reset ? reset_first : normal) << frame;
        EXPECT_EQ(recorded(infers[i], "in", "input3"), reset ? reset_second : normal) << frame;
      }
    }
  }
}

// The output of one frame, from the reference channel of the frame before.
std::vector<double> output_ref(const Family& fam, const std::vector<float>& o, const std::vector<float>& prev) {
  std::vector<double> out(322, 0.0);
  for (int k = 1; k <= 160; ++k) {
    // The network has no value for DC, so bin k uses entry k - 1 in each of its four runs of 160:
    // gain, offset, then the two parts of the direction.
    int p = k - 1;
    double re = prev[size_t(fam.reference * 322 + 2 * k)], im = prev[size_t(fam.reference * 322 + 2 * k + 1)];
    double offset = o[size_t(160 + p)];
    if (fam.zero_offsets && (k == 2 || k == 3 || k == 156)) offset = 0.0;
    // For a previous value of 3 + 4i, a gain of 0.5 and an offset of 1, a is 5 * 0.5 + 1 = 3.5. A
    // direction of (0.6, 0.8) then gives about 2.1 and 2.8.
    double a = std::hypot(re, im) * o[size_t(p)] + offset;
    double c = o[size_t(320 + p)], dd = o[size_t(480 + p)];
    // The small term keeps a direction of (0, 0) from dividing by zero, so such a bin comes out as
    // exactly 0.
    double n = std::hypot(c, dd) + 1e-10;
    out[size_t(2 * k)] = c / n * a;
    out[size_t(2 * k + 1)] = dd / n * a;
  }
  return out;
}

TEST_F(CnnLstmTest, OutputRebuildsThePreviousFrameOfTheReferenceChannel) {
  std::mt19937 rng(8);
  struct Case {
    Family fam;
    bool silent_reference;
  } cases[] = {{kFamily[0], false}, {kFamily[1], false}, {kFamily[2], false}, {kFamily[0], true}};
  int n = 0;
  for (const auto& c : cases) {
    const Family& fam = c.fam;
    SCOPED_TRACE(testing::Message() << fam.mode << (c.silent_reference ? " silent reference" : ""));
    std::vector<float> o = random_values(rng, 640, -1.0f, 1.0f);
    // Entries 9 and 99 are bins 10 and 100, which are checked for exact zeros below.
    for (int p : {9, 99}) o[size_t(320 + p)] = o[size_t(480 + p)] = 0.0f;  // no direction
    for (int p = 0; p < 160; ++p) o[size_t(160 + p)] += 2.0f;  // offsets clearly nonzero
    std::string d = dir("out" + std::to_string(n++));
    auto e = make_engine(model(d, fam.channels, o), fam.mode);
    ASSERT_TRUE(e->ready);
    std::vector<std::vector<float>> frames;
    FrameRun f;
    for (int t = 0; t < 5; ++t) {
      auto x = random_frame(rng, fam.channels);
      // Only the reference channel is silenced, so a strategy that took its magnitude from another
      // channel would fail here.
      if (c.silent_reference) std::fill(x.begin() + 322 * fam.reference, x.begin() + 322 * (fam.reference + 1), 0.0f);
      frames.push_back(x);
      f.run(e.get(), x, fam.channels, 322);
      if (t < 2) continue;
      SCOPED_TRACE(t);
      EXPECT_EQ(f.flag, -1);
      EXPECT_EQ(f.kind, 2);
      EXPECT_TRUE(std::all_of(f.mask.begin(), f.mask.end(), [](float v) { return v == -7.0f; }));
      // The output lags one frame: the result at frame t is built from the reference spectrum of
      // frame t - 1.
      auto want = output_ref(fam, o, frames[size_t(t - 1)]);
      EXPECT_EQ(f.spec[0], 0.0f);
      EXPECT_EQ(f.spec[1], 0.0f);
      for (int k = 1; k <= 160; ++k) {
        // The tolerance grows with the expected value, so small bins are held to about 1e-5 and
        // large ones to a relative error.
        ASSERT_NEAR(f.spec[size_t(2 * k)], want[size_t(2 * k)], 1e-5 * (1 + std::fabs(want[size_t(2 * k)]))) << k;
        ASSERT_NEAR(f.spec[size_t(2 * k + 1)], want[size_t(2 * k + 1)], 1e-5 * (1 + std::fabs(want[size_t(2 * k + 1)])))
            << k;
      }
      for (int k : {10, 100}) {
        EXPECT_EQ(f.spec[size_t(2 * k)], 0.0f);
        EXPECT_EQ(f.spec[size_t(2 * k + 1)], 0.0f);
      }
      if (c.silent_reference) {
        // a = B: the offset alone, zero where the offset is dropped.
        for (int k : {2, 3, 156}) EXPECT_EQ(std::hypot(f.spec[size_t(2 * k)], f.spec[size_t(2 * k + 1)]), 0.0f) << k;
        // Entries 8 and 9 are bin 4, whose offset is entry 3 of the second run. The magnitude
        // loses the sign of the offset, hence fabs.
        EXPECT_NEAR(std::hypot(f.spec[8], f.spec[9]), std::fabs(o[160 + 3]), 1e-5);
      }
    }
  }
}

}  // namespace
