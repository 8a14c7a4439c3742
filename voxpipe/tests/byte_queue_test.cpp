/*
 * Pins down the blocking rules of a fixed-capacity byte queue, with audio going in on one thread
 * and coming out on another. The tests fill or empty the queue until a call has to wait, check
 * with a short timeout that it really waits, then free it through a read, a write, a release or a
 * drop. Return codes tell a finished call from a released or refused one, while lengths and byte
 * order show what the queue kept. The last group covers the write that discards old bytes instead
 * of waiting, driven by a table of sizes.
 */
#include "QKByteQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "voxpipe_test_util.h"

namespace {

using namespace std::chrono_literals;
const vptest::QuietLog kQuiet;

// Consecutive values, so a lost, repeated or swapped byte changes the comparison.
std::vector<uint8_t> bytes(size_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(QKByteQueue, FullQueueMakesBlockingWriterWaitUntilReadOrRelease) {
  QKByteQueue q(8);
  auto eight = bytes(8, 1);
  ASSERT_EQ(q.writeAudio(eight.data(), 8), QKByteQueue::kDone);
  EXPECT_EQ(q.availableLength(), 8u);
  EXPECT_EQ(q.reserveSize(), 0u);

  uint8_t one = 99;
  // launch::async forces a real second thread; a deferred call would not start until get(), and
  // the timeout below would prove nothing.
  auto writer = std::async(std::launch::async, [&] { return q.writeAudio(&one, 1); });
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  uint8_t got[2];
  size_t len = 2;
  ASSERT_EQ(q.readAudio(got, &len), QKByteQueue::kDone);
  ASSERT_EQ(writer.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(writer.get(), QKByteQueue::kDone);
  // 8 queued, 2 read, 1 written by the woken writer: 7.
  EXPECT_EQ(q.availableLength(), 7u);

  // Full again: a waiting writer is woken by release and queues nothing.
  auto two = bytes(1, 7);
  ASSERT_EQ(q.writeAudio(two.data(), 1), QKByteQueue::kDone);
  auto blocked = std::async(std::launch::async, [&] { return q.writeAudio(&one, 1); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  q.release();
  ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), QKByteQueue::kReleased);
}

TEST(QKByteQueue, ReleasedQueueAnswersAtOnceButStillDrains) {
  QKByteQueue q(16);
  auto four = bytes(4, 1);
  q.writeAudio(four.data(), 4);
  // The reader wants 8 bytes and only 4 are queued, so it waits for the full count instead of
  // returning a short read.
  auto reader = std::async(std::launch::async, [&] {
    uint8_t d[8];
    size_t len = 8;
    return q.readAudio(d, &len);
  });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  q.release();
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(reader.get(), QKByteQueue::kReleased);
  EXPECT_EQ(q.writeAudio(four.data(), 4), QKByteQueue::kReleased);
  uint8_t d[8];
  size_t len = 8;
  EXPECT_EQ(q.readAudio(d, &len), QKByteQueue::kReleased);
  // The 4 bytes survive both the release and the refused reads; only the non-waiting read still
  // hands them out.
  q.readAudioWithoutWait(d, &len);
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(d[0], 1);
  EXPECT_EQ(d[3], 4);
}

TEST(QKByteQueue, WrapAroundKeepsOrder) {
  QKByteQueue q(10);
  // 49 bytes pass through a queue of 10, so blocks have to cross the ring's end. Start values
  // differ by 10 per round (0 to 6, then 10 to 16), which makes bytes left from the round before
  // visible.
  for (int round = 0; round < 7; ++round) {
    auto in = bytes(7, static_cast<uint8_t>(round * 10));
    ASSERT_EQ(q.writeAudio(in.data(), in.size()), QKByteQueue::kDone);
    std::vector<uint8_t> out(7);
    size_t len = out.size();
    ASSERT_EQ(q.readAudio(out.data(), &len), QKByteQueue::kDone);
    EXPECT_EQ(out, in) << "round " << round;
  }
}

TEST(QKByteQueue, NonWaitingReadTakesWhatIsThere) {
  QKByteQueue q(32);
  auto in = bytes(5, 1);
  q.writeAudio(in.data(), in.size());
  uint8_t d[16] = {};
  size_t len = 16;
  q.readAudioWithoutWait(d, &len);
  EXPECT_EQ(len, 5u);
  // len is both the room offered and the count returned, so it has to be set again before each
  // read.
  len = 16;
  q.readAudioWithoutWait(d, &len);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(q.writeAudio(nullptr, 3), QKByteQueue::kBadArgs);
  EXPECT_EQ(q.writeAudio(d, 0), QKByteQueue::kBadArgs);
}

TEST(QKByteQueue, WaitAvailableTimesOutOrSeesData) {
  QKByteQueue q(32);
  EXPECT_FALSE(q.waitAvailable(4, 20));
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);
    auto in = bytes(4, 1);
    q.writeAudio(in.data(), 4);
  });
  EXPECT_TRUE(q.waitAvailable(4, 2000));
  later.get();
  q.release();
  // The 4 bytes are still queued and only 1 is asked for, yet the answer is false: release
  // outranks available data.
  EXPECT_FALSE(q.waitAvailable(1, 2000));
}

// A task drops the audio of a pipeline it left (or one that cannot run)
// up to a mark: what was written after the mark is the next pipeline's and
// stays, in order, across the ring's end; a writer waiting for room wakes.
TEST(QKByteQueue, DropThroughKeepsWhatCameAfterTheMark) {
  QKByteQueue q(8);
  auto first = bytes(6, 1);
  ASSERT_EQ(q.writeAudio(first.data(), 6), QKByteQueue::kDone);
  uint8_t d[8];
  size_t len = 4;
  q.readAudioWithoutWait(d, &len);  // 5 and 6 stay
  // The mark counts bytes written since the start, not bytes queued: it is 6 although 4 have been
  // read.
  const uint64_t mark = q.writtenMark();
  EXPECT_EQ(mark, 6u);
  auto after = bytes(5, 7);  // wraps past the ring's end
  ASSERT_EQ(q.writeAudio(after.data(), 5), QKByteQueue::kDone);

  q.dropThrough(2);  // older than anything queued
  EXPECT_EQ(q.availableLength(), 7u);
  // Removes only bytes 5 and 6, leaving the five written after the mark.
  q.dropThrough(mark);
  ASSERT_EQ(q.availableLength(), 5u);
  std::vector<uint8_t> out(5);
  len = out.size();
  q.readAudioWithoutWait(out.data(), &len);
  EXPECT_EQ(out, after);

  auto full = bytes(8, 20);
  ASSERT_EQ(q.writeAudio(full.data(), 8), QKByteQueue::kDone);
  const uint8_t more = 99;
  auto writer = std::async(std::launch::async, [&] { return q.writeAudio(&more, 1); });
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  // The mark is 6 + 5 + 8 = 19 here. The waiting byte is not written yet, so the drop makes room
  // for it without discarding it.
  q.dropThrough(q.writtenMark());
  ASSERT_EQ(writer.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(writer.get(), QKByteQueue::kDone);
  len = 8;
  q.readAudioWithoutWait(d, &len);
  ASSERT_EQ(len, 1u);
  EXPECT_EQ(d[0], more);
}

struct DropCase {
  const char* name;
  size_t capacity;
  size_t first;   // bytes queued before
  size_t second;  // bytes of the write that does not fit
  size_t align;
  size_t dropped;
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }


class DropOldest : public ::testing::TestWithParam<DropCase> {};

// A full queue never makes its writer wait: it loses its oldest bytes in
// whole units and keeps the newest audio in order.
TEST_P(DropOldest, KeepsNewestInOrder) {
  const DropCase& c = GetParam();
  QKByteQueue q(c.capacity);
  std::vector<uint8_t> all = bytes(c.first + c.second, 1);
  size_t dropped = 0;
  ASSERT_EQ(q.writeAudioDropOldest(all.data(), c.first, c.align, &dropped), QKByteQueue::kDone);
  EXPECT_EQ(dropped, 0u);
  ASSERT_EQ(q.writeAudioDropOldest(all.data() + c.first, c.second, c.align, &dropped),
            QKByteQueue::kDone);
  EXPECT_EQ(dropped, c.dropped);
  // dropRoundsUpToUnit: 12 + 6 is 2 over the capacity of 16, rounded up to one unit of 4, so 14
  // stay. blockLargerThanQueue: 8 + 24 loses 16, the 8 queued bytes and the first 8 of the new
  // block, so the count includes incoming bytes too.
  const size_t kept = c.first + c.second - c.dropped;
  ASSERT_EQ(q.availableLength(), kept);
  std::vector<uint8_t> out(kept);
  size_t len = kept;
  q.readAudioWithoutWait(out.data(), &len);
  EXPECT_EQ(out, std::vector<uint8_t>(all.end() - static_cast<long>(kept), all.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DropOldest,
    ::testing::Values(DropCase{"fits", 16, 8, 8, 4, 0},
                      DropCase{"dropOneUnit", 16, 12, 8, 4, 4},
                      DropCase{"dropRoundsUpToUnit", 16, 12, 6, 4, 4},
                      DropCase{"dropAllQueued", 16, 8, 16, 4, 8},
                      DropCase{"blockLargerThanQueue", 16, 8, 24, 4, 16}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
