// The speech tasks' float ring queue: capacity, end of stream, order across
// the wrap, the reader's wake, the release that frees blocked threads and
// the bounded waits for room.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "float_ring_queue.h"
#include "captured_stdout.h"

using qk::eng::FloatRingQueue;
using qk::eng::kFloatRingMax;
using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

namespace {

constexpr auto kShort = std::chrono::milliseconds(150);
constexpr auto kLong = std::chrono::seconds(10);

std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(FloatRingQueue, HoldsCapacityThenWriterWaitsForReader) {
  auto q = std::make_unique<FloatRingQueue>();
  const auto full = ramp(kFloatRingMax);
  ASSERT_EQ(q->writeAudio(full.data(), full.size()), FloatRingQueue::kWritten);
  EXPECT_EQ(q->available(), kFloatRingMax);
  EXPECT_EQ(q->tryWriteAudio(full.data(), 1), FloatRingQueue::kFull);

  const float one = -1.0f;
  auto writer = std::async(std::launch::async, [&] { return q->writeAudio(&one, 1); });
  EXPECT_EQ(writer.wait_for(kShort), std::future_status::timeout) << "one more sample must wait";

  std::vector<float> got(10);
  std::size_t len = got.size();
  EXPECT_FALSE(q->readAvailable(got.data(), &len));
  EXPECT_EQ(len, 10u);
  ASSERT_EQ(writer.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(writer.get(), FloatRingQueue::kWritten);
  EXPECT_EQ(q->available(), kFloatRingMax - 9);
  EXPECT_EQ(got[9], 9.0f);
}

TEST(FloatRingQueue, KeepsOrderAcrossTheWrap) {
  auto q = std::make_unique<FloatRingQueue>();
  // Chunk sizes that do not divide the slot count, so writes and reads
  // straddle the end of the storage many times.
  float next_in = 0.0f, next_out = 0.0f;
  std::vector<float> buf(40000);
  for (int round = 0; round < 12; ++round) {
    const auto chunk = ramp(47123, next_in);
    next_in += 47123.0f;
    ASSERT_EQ(q->writeAudio(chunk.data(), chunk.size()), FloatRingQueue::kWritten);
    std::size_t len = buf.size();
    ASSERT_EQ(q->readAudio(buf.data(), &len), FloatRingQueue::kRead);
    ASSERT_EQ(len, buf.size());
    for (std::size_t i = 0; i < len; ++i, next_out += 1.0f) ASSERT_EQ(buf[i], next_out) << round;
    if (round % 3 == 2) {  // drain without waiting
      std::size_t rest = buf.size();
      q->readAvailable(buf.data(), &rest);
      for (std::size_t i = 0; i < rest; ++i, next_out += 1.0f) ASSERT_EQ(buf[i], next_out);
    }
  }
}

TEST(FloatRingQueue, EndOfStream) {
  auto q = std::make_unique<FloatRingQueue>();
  std::vector<float> buf(480);
  std::size_t len = 10;
  EXPECT_FALSE(q->readAvailable(buf.data(), &len)) << "empty, not stopped";
  EXPECT_EQ(len, 0u);

  const auto data = ramp(100);
  ASSERT_EQ(q->writeAudio(data.data(), 100), FloatRingQueue::kWritten);
  q->stopWrite();
  CaptureStdout();
  EXPECT_EQ(q->writeAudio(data.data(), 1), FloatRingQueue::kStopped);
  const std::string log = GetCapturedStdout();
  EXPECT_NE(log.find("cannot be writtten again."), log.rfind("cannot be writtten again.")) << "logged twice";
  len = 50;
  EXPECT_FALSE(q->readAvailable(buf.data(), &len));
  EXPECT_EQ(len, 50u);
  len = 80;
  EXPECT_TRUE(q->readAvailable(buf.data(), &len));
  EXPECT_EQ(len, 50u);
  EXPECT_EQ(buf[49], 99.0f);
  len = 10;
  EXPECT_TRUE(q->readAvailable(buf.data(), &len)) << "empty and stopped";
  EXPECT_EQ(len, 0u);

  // The blocking read returns the shorter rest once and clears the flag.
  q->cleanQueue();
  ASSERT_EQ(q->writeAudio(data.data(), 100), FloatRingQueue::kWritten);
  ASSERT_EQ(q->writeAudio(data.data(), 100), FloatRingQueue::kWritten);
  q->stopWrite();
  len = 480;
  CaptureStdout();
  EXPECT_EQ(q->readAudio(buf.data(), &len), FloatRingQueue::kLastRead);
  EXPECT_NE(GetCapturedStdout().find("the last read..."), std::string::npos);
  EXPECT_EQ(len, 200u);
  EXPECT_EQ(q->writeAudio(data.data(), 1), FloatRingQueue::kWritten) << "the last read clears the stop flag";
}

TEST(FloatRingQueue, StopWakesBlockedReaderWithLastRead) {
  auto q = std::make_unique<FloatRingQueue>();
  const auto data = ramp(30);
  ASSERT_EQ(q->writeAudio(data.data(), 30), FloatRingQueue::kWritten);
  std::vector<float> buf(480);
  std::size_t len = 480;
  CaptureStdout();
  auto reader = std::async(std::launch::async, [&] { return q->readAudio(buf.data(), &len); });
  EXPECT_EQ(reader.wait_for(kShort), std::future_status::timeout);
  q->stopWrite();
  ASSERT_EQ(reader.wait_for(kLong), std::future_status::ready);
  GetCapturedStdout();
  EXPECT_EQ(reader.get(), FloatRingQueue::kLastRead);
  EXPECT_EQ(len, 30u);
}

// A wake makes the next read return nothing even when a block of the old
// size is already there (the reader must pick its new size first), once;
// a blocked reader wakes the same way.
TEST(FloatRingQueue, WakeComesBeforeTheDataOnce) {
  auto q = std::make_unique<FloatRingQueue>();
  const auto data = ramp(960);
  ASSERT_EQ(q->writeAudio(data.data(), 960), FloatRingQueue::kWritten);
  q->wakeReader();
  std::vector<float> buf(960, -1.0f);
  std::size_t len = 480;
  EXPECT_EQ(q->readAudio(buf.data(), &len), FloatRingQueue::kRead);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(buf[0], -1.0f);
  EXPECT_EQ(q->available(), 960u);
  len = 960;
  EXPECT_EQ(q->readAudio(buf.data(), &len), FloatRingQueue::kRead);
  ASSERT_EQ(len, 960u);
  EXPECT_EQ(buf, data);

  len = 480;
  auto reader = std::async(std::launch::async, [&] { return q->readAudio(buf.data(), &len); });
  EXPECT_EQ(reader.wait_for(kShort), std::future_status::timeout);
  q->wakeReader();
  ASSERT_EQ(reader.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(reader.get(), FloatRingQueue::kRead);
  EXPECT_EQ(len, 0u);
}

TEST(FloatRingQueue, ReleaseWakesBlockedWriterAndReader) {
  auto q = std::make_unique<FloatRingQueue>();
  // Never fits: waits until the release.
  const auto big = ramp(kFloatRingMax + 1);
  auto writer = std::async(std::launch::async, [&] { return q->writeAudio(big.data(), big.size()); });
  auto r = std::make_unique<FloatRingQueue>();
  std::vector<float> buf(480);
  std::size_t len = 480;
  auto reader = std::async(std::launch::async, [&] { return r->readAudio(buf.data(), &len); });
  EXPECT_EQ(writer.wait_for(kShort), std::future_status::timeout);
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
  q->release();
  r->release();
  ASSERT_EQ(writer.wait_for(kLong), std::future_status::ready);
  ASSERT_EQ(reader.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(writer.get(), FloatRingQueue::kReleased);
  EXPECT_EQ(reader.get(), FloatRingQueue::kReadReleased);

  CaptureStdout();
  EXPECT_EQ(q->writeAudio(big.data(), 1), FloatRingQueue::kReleased);
  EXPECT_EQ(r->readAudio(buf.data(), &len), FloatRingQueue::kReadReleased);
  const std::string log = GetCapturedStdout();
  EXPECT_NE(log.find("writeAudio:already released!"), std::string::npos);
  EXPECT_NE(log.find("readAudio:already released!"), std::string::npos);
}

using Clock = FloatRingQueue::Clock;

// Polls until a writer waits for room in q (true), or gives up after kLong.
bool writer_waits(const FloatRingQueue& q) {
  const auto until = Clock::now() + kLong;
  while (q.waitingWriters() == 0) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A bounded write into a full queue ends with room, the stop, the release
// or its deadline, whichever comes first; only room lets it write.
TEST(FloatRingQueue, BoundedWriteEndsWithRoomStopReleaseOrDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    std::function<void(FloatRingQueue&)> event;  // null: none, the deadline ends the wait
    int result;
    std::size_t after;  // samples held afterwards
  };
  float taken[10];
  const std::vector<Case> cases = {
      {"room", std::chrono::seconds(30),
       [&](FloatRingQueue& q) {
         std::size_t len = 10;
         q.readAvailable(taken, &len);
       },
       FloatRingQueue::kWritten, kFloatRingMax - 9},
      {"stop", std::chrono::seconds(30), [](FloatRingQueue& q) { q.stopWrite(); }, FloatRingQueue::kStopped,
       kFloatRingMax},
      {"release", std::chrono::seconds(30), [](FloatRingQueue& q) { q.release(); }, FloatRingQueue::kReleased,
       kFloatRingMax},
      {"deadline", std::chrono::milliseconds(20), nullptr, FloatRingQueue::kFull, kFloatRingMax},
  };
  const auto full = ramp(kFloatRingMax);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = std::make_unique<FloatRingQueue>();
    ASSERT_EQ(q->writeAudio(full.data(), full.size()), FloatRingQueue::kWritten);
    const float one = -1.0f;
    const auto start = Clock::now();
    auto writer = std::async(std::launch::async, [&] {
      const int r = q->writeAudioUntil(&one, 1, start + c.wait);
      return std::make_pair(r, Clock::now() - start);
    });
    if (c.event) {
      ASSERT_TRUE(writer_waits(*q));
      c.event(*q);
    }
    CaptureStdout();
    ASSERT_EQ(writer.wait_for(kLong), std::future_status::ready);
    GetCapturedStdout();
    const auto [result, took] = writer.get();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(q->available(), c.after);
    EXPECT_EQ(q->waitingWriters(), 0);
    if (!c.event) {
      EXPECT_GE(took, c.wait);
      EXPECT_LT(took, std::chrono::seconds(2)) << "a full queue holds a bounded writer only until its deadline";
    }
  }
}

// The thread that reads a queue never waits for room in it: only its own
// reads could make that room. Another thread still waits.
TEST(FloatRingQueue, ReaderThreadDoesNotWaitForItself) {
  auto q = std::make_unique<FloatRingQueue>();
  const auto full = ramp(kFloatRingMax);
  const float one = -1.0f;
  auto same_thread = std::async(std::launch::async, [&] {
    float x;
    std::size_t len = 1;
    q->readAvailable(&x, &len);  // this thread is the reader from now on
    EXPECT_EQ(q->writeAudio(full.data(), full.size()), FloatRingQueue::kWritten);
    const auto start = Clock::now();
    EXPECT_EQ(q->writeAudio(&one, 1), FloatRingQueue::kFull);
    EXPECT_EQ(q->writeAudioUntil(&one, 1, start + kLong), FloatRingQueue::kFull);
    EXPECT_FALSE(q->waitForRoom(1, start + kLong));
    return Clock::now() - start;
  });
  if (same_thread.wait_for(kLong * 3) != std::future_status::ready) {
    q->release();  // frees the waiting thread so the test can end
    FAIL() << "the reader waited for room only its own reads make";
  }
  EXPECT_LT(same_thread.get(), kLong / 2);
  EXPECT_EQ(q->available(), kFloatRingMax);

  // This thread has not read the queue: it waits its time out.
  const auto start = Clock::now();
  EXPECT_EQ(q->writeAudioUntil(&one, 1, start + std::chrono::milliseconds(30)), FloatRingQueue::kFull);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
}

TEST(FloatRingQueue, BadArgumentsChangeNothing) {
  auto q = std::make_unique<FloatRingQueue>();
  float x = 1.0f;
  CaptureStdout();
  EXPECT_EQ(q->writeAudio(nullptr, 5), FloatRingQueue::kBadArgs);
  EXPECT_EQ(q->writeAudio(&x, 0), FloatRingQueue::kBadArgs);
  EXPECT_NE(GetCapturedStdout().find("writeAudio:audioData is null or len is 0!"), std::string::npos);
  std::size_t len = 0;
  EXPECT_FALSE(q->readAvailable(&x, &len));
  EXPECT_EQ(q->readAudio(&x, &len), FloatRingQueue::kRead);
  EXPECT_EQ(q->available(), 0u);
}

}  // namespace
