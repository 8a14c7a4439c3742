// The sample queue, the reference delay line, the 10 ms block adapter and the
// camera channel copy.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "BufferQueue.h"
#include "DelayBuffer.h"
#include "LogPrint.h"
#include "ReferenceTimeline.h"
#include "WfcChannelCopy.h"
#include "alloc_counter.h"

namespace micfx {
namespace {

std::vector<float> ramp(size_t n, float from = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

class QueueLog {
 public:
  QueueLog() {
    old_ = SetLogSink([this](const std::string& tag, int, const std::string& line) {
      lines.push_back(tag + ": " + line);
    });
  }
  ~QueueLog() { SetLogSink(old_); }
  std::vector<std::string> lines;

 private:
  LogSink old_;
};

TEST(BufferQueue, FullShortAndEmpty) {
  QueueLog log;
  BufferQueue q(2);
  q.SetName("voip_refer");
  const auto a = ramp(3000);
  ASSERT_TRUE(q.Enqueue(a.data(), 3000));
  EXPECT_FALSE(q.Enqueue(a.data(), 900)) << "3900 > 3840";
  EXPECT_EQ(q.Size(), 3000);
  EXPECT_EQ(log.lines.back(), "voip_refer: BufferQueue is full");
  ASSERT_TRUE(q.Enqueue(a.data(), 840));
  EXPECT_EQ(q.Size(), 3840);
  EXPECT_FALSE(q.Enqueue(a.data(), 1));

  // Order of appending is kept across a partial read.
  std::vector<float> out(3840, -1.0f);
  EXPECT_EQ(q.Dequeue(out.data(), 480), 480);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(q.Dequeue(out.data(), 1), 1);
  EXPECT_EQ(out[0], 481.0f);
  q.Clear();

  // A short read hands out what there is and says so in frames.
  const auto b = ramp(600, 10.0f);
  q.Enqueue(b.data(), 600);
  std::fill(out.begin(), out.end(), -1.0f);
  log.lines.clear();
  EXPECT_EQ(q.Dequeue(out.data(), 960), 600);
  EXPECT_EQ(q.Size(), 0);
  EXPECT_EQ(out[599], 609.0f);
  EXPECT_EQ(out[600], -1.0f) << "the rest is the caller's";
  EXPECT_EQ(log.lines.front(), "voip_refer: QBuffer data size 300 < request size 480");

  EXPECT_EQ(q.Dequeue(out.data(), 960), 0);
  EXPECT_EQ(log.lines.back(), "voip_refer: BufferQueue is empty");
  EXPECT_EQ(out[0], 10.0f) << "untouched";
}

TEST(DelayLine, DelaysOfTheCapacity) {
  struct Case {
    uint32_t delayMs;
    size_t shift;  // samples of zeros before the input
    bool enabled;
  };
  // Up to the capacity every delay is whole, also where a block reaches
  // past the delay's end of the capacity (95 ms) and at the capacity itself.
  const Case cases[] = {{0, 0, true},       {30, 2880, true}, {95, 9120, true},
                        {100, 9600, true},  {150, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delayMs);
    CDelayBuffer d(48000, 2, 100, c.delayMs);
    EXPECT_EQ(d.Capacity(), 9600u);
    EXPECT_EQ(d.Enabled(), c.enabled);
    const auto in = ramp(960 * 20);
    std::vector<float> out = in;
    for (size_t b = 0; b < 20; ++b) EXPECT_TRUE(d.Process(&out[b * 960], &out[b * 960], 960));
    for (size_t i = 0; i < out.size(); ++i) {
      const size_t shift = c.shift;
      const float want = i < shift ? 0.0f : in[i - shift];
      ASSERT_EQ(out[i], want) << i;
    }
  }
}

TEST(DelayLine, OddFeedsWrapWithoutLoss) {
  // Any call up to the capacity keeps the delay, whatever the delay.
  CDelayBuffer d(48000, 2, 100, 30);
  const auto in = ramp(40000);
  std::vector<float> out(in.size());
  size_t at = 0;
  for (uint32_t n : {700u, 6720u, 1u, 9600u, 5000u, 3699u, 9599u}) {
    ASSERT_TRUE(d.Process(&in[at], &out[at], n));
    at += n;
  }
  for (size_t i = 0; i < at; ++i) ASSERT_EQ(out[i], i < 2880 ? 0.0f : in[i - 2880]) << i;
}

TEST(DelayLine, CallAboveTheCapacityIsRefused) {
  CDelayBuffer d(48000, 2, 100, 30);
  const auto in = ramp(9601);
  std::vector<float> out(9601, -1.0f);
  EXPECT_FALSE(d.Process(in.data(), out.data(), 9601));
  EXPECT_EQ(out, in) << "passed through";
  // The line itself is unchanged: the next block still starts with the delay.
  std::vector<float> block(960, 5.0f);
  ASSERT_TRUE(d.Process(block.data(), block.data(), 960));
  EXPECT_EQ(block[0], 0.0f);
}

TEST(DataAdapter, FirstBlockIsSilenceAndShortInputIsRefused) {
  CDataAdapter a(44100, 2);
  ASSERT_EQ(a.Block(), 882);
  std::vector<float> buf(1764, 1.0f);
  int32_t n = 881;
  EXPECT_FALSE(a.PutInput(buf.data(), n));
  EXPECT_EQ(n, 881);
  EXPECT_FALSE(a.HasOutputStore());
  EXPECT_FALSE(a.PutOutput(buf.data(), 882));
  std::vector<float> out(882, -1.0f);
  EXPECT_FALSE(a.GetOutput(out.data(), 882));

  n = 882;
  ASSERT_TRUE(a.PutInput(buf.data(), n));
  EXPECT_EQ(n, 882);
  ASSERT_TRUE(a.GetOutput(out.data(), 882));
  EXPECT_EQ(out, std::vector<float>(882, 0.0f));
}

// The adapter and the delay line run in the real-time output step: after
// construction, no call allocates, the adapter's first buffer included.
TEST(DataAdapter, NoCallAllocatesAfterConstruction) {
  for (const int32_t n : {882, 1764, 896}) {
    SCOPED_TRACE(n);
    CDataAdapter a(44100, 2);
    CDelayBuffer d(48000, 2, 100, 30);
    std::vector<float> buf(1764, 0.5f), out(1764);
    qktest::CountThisThreadOnly only_here;
    qktest::g_allocations = 0;
    qktest::g_counting = true;
    for (int call = 0; call < 4; ++call) {
      int32_t count = n;
      const bool taken = a.PutInput(buf.data(), count);
      if (taken) a.PutOutput(buf.data(), count);
      a.GetOutput(out.data(), n);
      d.Process(buf.data(), buf.data(), 960);
    }
    qktest::g_counting = false;
    EXPECT_EQ(qktest::g_allocations.load(), 0);
    EXPECT_TRUE(a.HasOutputStore());
  }
}

TEST(DataAdapter, OddBuffersMakeTwoBlocksAtCall63) {
  CDataAdapter a(44100, 2);
  constexpr int32_t kFeed = 896;
  const auto stream = ramp(size_t(kFeed) * 70);
  std::vector<float> blocks;  // what reaches the task, in order
  std::vector<float> buf(1764);
  for (int call = 1; call <= 70; ++call) {
    std::copy_n(&stream[size_t(call - 1) * kFeed], kFeed, buf.begin());
    int32_t n = kFeed;
    ASSERT_TRUE(a.PutInput(buf.data(), n)) << call;
    EXPECT_EQ(n, call == 63 ? 1764 : 882) << call;
    EXPECT_LE(a.InputFill(), 1764);
    blocks.insert(blocks.end(), buf.begin(), buf.begin() + n);
    // Processed blocks go back, and one APO buffer comes out.
    ASSERT_TRUE(a.PutOutput(buf.data(), n)) << call;
    std::vector<float> out(kFeed);
    a.GetOutput(out.data(), kFeed);
  }
  ASSERT_EQ(blocks.size() % 882, 0u);
  for (size_t i = 0; i < blocks.size(); ++i) ASSERT_EQ(blocks[i], stream[i]) << i;
}

TEST(DataAdapter, OverfillingCallsAreRefused) {
  CDataAdapter a(44100, 2);
  std::vector<float> buf(4000, 1.0f);
  int32_t n = 1765;  // more than the input store takes
  EXPECT_FALSE(a.PutInput(buf.data(), n));
  EXPECT_EQ(n, 1765);
  EXPECT_FALSE(a.HasOutputStore());

  n = 900;
  ASSERT_TRUE(a.PutInput(buf.data(), n));  // output store of 1800, 900 held
  EXPECT_EQ(a.InputFill(), 18);
  n = 1760;  // 18 + 1760 > 1764
  EXPECT_FALSE(a.PutInput(buf.data(), n));
  EXPECT_EQ(a.InputFill(), 18);
  EXPECT_FALSE(a.PutOutput(buf.data(), 901)) << "900 + 901 > 1800";
  EXPECT_EQ(a.OutputFill(), 900);
  EXPECT_TRUE(a.PutOutput(buf.data(), 900));
}

}  // namespace
}  // namespace micfx

TEST(WfcChannelCopy, MirrorsOnePairOntoTheOtherByCameraState) {
  struct Case {
    bool active;
    std::vector<float> want;
  };
  const std::vector<float> in = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const Case& c : {Case{true, {1, 2, 1, 2, 5, 6, 5, 6}}, Case{false, {3, 4, 3, 4, 7, 8, 7, 8}}}) {
    std::vector<float> buf = in;
    micfx::WfcChannelCopy(buf.data(), 2, 4, c.active);
    EXPECT_EQ(buf, c.want) << "active " << c.active;
  }
  // No frames, or a stride too narrow for the rear pair: nothing is touched.
  std::vector<float> buf = in;
  micfx::WfcChannelCopy(buf.data(), 0, 4, true);
  micfx::WfcChannelCopy(buf.data(), -1, 4, false);
  micfx::WfcChannelCopy(buf.data(), 2, 2, true);
  EXPECT_EQ(buf, in);
}

TEST(ReferenceTimeline, NoCallAllocates) {
  micfx::ReferenceTimeline t;
  std::vector<float> in(960, 0.25f), out(960);
  qktest::CountThisThreadOnly only;
  qktest::g_allocations = 0;
  qktest::g_counting = true;
  // Packets in order, with a gap every seventh and the one after it behind.
  for (uint64_t k = 0; k < 100; ++k) {
    t.Write(in.data(), 480, k * 480 + (k % 7 == 6 ? 100 : 0));
    t.Read(k * 480, out.data(), 480);
  }
  qktest::g_counting = false;
  EXPECT_EQ(qktest::g_allocations.load(), 0);
}
