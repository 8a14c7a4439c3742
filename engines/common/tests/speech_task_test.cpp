// The shared speech task's queue form, state machine, setters and
// configuration readers, with a stand-in engine part; the writes' bounded
// waits for room with the task mutex free.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "speech_task.h"
#include "test_root.h"
#include "captured_stdout.h"

using qk::eng::SpeechTask;
using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

namespace {

// Counts calls of the reset hook. SetUp clears it before the task is built, so a reset made during
// construction would still be counted, and tests compare with a value taken just before the calls
// they check.
int g_resets = 0;
// Last document handed to the engine hook. A test that sets it to null first can tell afterwards
// whether the hook ran at all.
nlohmann::json g_applied;
void count_reset(SpeechTask&) { ++g_resets; }
void keep_params(SpeechTask&, const nlohmann::json& doc) { g_applied = doc; }
const qk::eng::SpeechTaskParts kParts{"9.9", "C:\\qorvaktest\\task_test_log.txt", count_reset, keep_params};

// Messages in the order they were reported. Tests compare the whole vector, so an extra, missing
// or reordered error fails as well as a wrong text.
std::vector<std::string> g_errors;
// The error callback is a plain function without a context argument, so the task it calls back
// into is passed through this global. It does not own the task and must be set before the error is
// provoked.
SpeechTask* g_reentrant = nullptr;
bool g_reentrant_started = false;
void record_error(ProcessErrorType type, const char* message) {
  EXPECT_EQ(type, ProcessErrorMessage);
  g_errors.emplace_back(message);
}
void start_from_callback(ProcessErrorType, const char*) { g_reentrant_started = g_reentrant->startTask(); }

struct TaskFixture : testing::Test {
  // Also called by hand from StartStopTable, so it has to rebuild everything a case depends on.
  // Assigning a new task destroys the previous one.
  void SetUp() override {
    g_errors.clear();
    g_resets = 0;
    CaptureStdout();
    task = std::make_unique<SpeechTask>(kParts, false);
    GetCapturedStdout();
    // Installed after construction, so g_errors holds only what the tests' own calls report.
    task->setErrorCallback(record_error);
  }
  // Runs f with the log captured and returns the log.
  std::string logged(const std::function<void()>& f) {
    CaptureStdout();
    f();
    return GetCapturedStdout();
  }
  // Declared before task on purpose: members are destroyed in reverse order, so the root is still
  // there while the task shuts down.
  qktest::ScopedRoot root;
  std::unique_ptr<SpeechTask> task;
};

using TaskStates = TaskFixture;

TEST_F(TaskStates, StartStopTable) {
  enum Op { Start, Stop, StopFlush };
  struct Case {
    const char* name;
    // These operations run in order, then one more startTask is checked against start_ok. The
    // errors field lists the reports of both parts. For "stop without flush" the Start and Stop
    // pass quietly, the final start is refused, and start_err is the single report.
    std::vector<Op> before;
    bool start_ok;
    std::vector<std::string> errors;
  };
  const std::string start_err = "startTask: state != QKProcessLoadedState or QKProcessStoppedState";
  const std::string stop_err = "stopTask: state != QKProcessStartState, you should start task first...";
  const std::vector<Case> cases = {
      {"fresh", {}, true, {}},
      {"twice", {Start}, false, {start_err}},
      {"stop without flush", {Start, Stop}, false, {start_err}},
      {"stop with flush", {Start, StopFlush}, true, {}},
      {"stop before start", {Stop}, true, {stop_err}},
      {"stop twice", {Start, StopFlush, StopFlush}, true, {stop_err}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework runs SetUp once per test, not once per row. Without this call a row would
    // begin in the state, and with the errors, that the row before it left behind.
    SetUp();
    logged([&] {
      for (Op op : c.before) {
        if (op == Start) { EXPECT_TRUE(task->startTask()); }
        if (op == Stop) task->stopTask(false);
        if (op == StopFlush) task->stopTask(true);
      }
      // The start that decides the case. When it is refused it also adds start_err to g_errors, so
      // the comparison below has to come after it.
      EXPECT_EQ(task->startTask(), c.start_ok);
    });
    EXPECT_EQ(g_errors, c.errors);
  }
}

// The refused stop reports its error, and the callback starts the task from inside that report.
// This can only return if the task mutex is not held while the callback runs.
TEST_F(TaskStates, ErrorCallbackMayCallIntoTheTask) {
  task->setErrorCallback(start_from_callback);
  g_reentrant = task.get();
  g_reentrant_started = false;
  logged([&] { task->stopTask(false); });  // refused: not started
  EXPECT_TRUE(g_reentrant_started);
  // The start made by the callback has to survive the rest of the refused stopTask call, which
  // must not write an older state back.
  EXPECT_EQ(task->state(), qk::eng::QKProcessStartState);
}

using TaskQueues = TaskFixture;

TEST_F(TaskQueues, WritesAreCheckedChunkedAndNeverBlock) {
  // One value more than the largest accepted write. The values count up from 1, so block[i] is i +
  // 1 and any lost, repeated or swapped chunk shows in the values read back.
  std::vector<float> block(14401);
  std::iota(block.begin(), block.end(), 1.0f);
  std::string log = logged([&] { task->writeAudio(block.data(), 960); });
  EXPECT_EQ(g_errors, std::vector<std::string>{"writeAudio: state != QKProcessStartState"});
  ASSERT_TRUE(task->startTask());

  log = logged([&] {
    task->writeAudio(block.data(), 14401);
    task->writeAudio(nullptr, 10);
    task->writeAudio(block.data(), 0);
    task->writeFarendAudio(block.data(), 14401);
  });
  EXPECT_NE(log.find("write len is too large : 14401"), std::string::npos);
  EXPECT_NE(log.find("write: input point is NULL"), std::string::npos);
  EXPECT_NE(log.find("write len <= 0"), std::string::npos);
  EXPECT_NE(log.find("write farend len is too large : 14401"), std::string::npos);
  EXPECT_EQ(task->inputQue().available(), 0u);

  logged([&] { task->writeAudio(block.data(), 14400); });
  EXPECT_EQ(task->inputQue().available(), 14400u);
  std::vector<float> back(14400);
  // The length goes in as the room in the buffer and comes back as the number of values read, so
  // it has to be set again before each read.
  std::size_t len = back.size();
  task->inputQue().readAvailable(back.data(), &len);
  ASSERT_EQ(len, 14400u);
  // Index 959 ends the first chunk of 960 and index 14399 ends the fifteenth (15 * 960 = 14400),
  // so both ends of the chunked copy are checked.
  EXPECT_EQ(back[959], 960.0f);
  EXPECT_EQ(back[14399], 14400.0f);

  // Nothing drains the queues here: ten blocks fill one, the eleventh is
  // refused instead of waiting, and the stop still returns.
  log = logged([&] {
    // This task was never told that it has a worker, as WorkerTask does further down, so a write
    // into a full queue gives up at once.
    for (int i = 0; i < 11; ++i) task->writeFarendAudio(block.data(), 14400);
  });
  EXPECT_EQ(task->farendQue().available(), qk::eng::kFloatRingMax);
  EXPECT_NE(log.find("farendQue is full, 14400 samples dropped"), std::string::npos);
  logged([&] { task->stopTask(false); });
  EXPECT_EQ(task->state(), qk::eng::QKProcessStopState);
}

// An engine whose far end enters its queue divided by 10: the whole
// largest write (14400 values at 48 kHz) is scaled in the task's storage.
TEST_F(TaskQueues, FarEndDivisorCoversTheLargestWrite) {
  qk::eng::SpeechTaskParts parts = kParts;
  parts.farend_divisor = 10.0f;
  CaptureStdout();
  auto divided = std::make_unique<SpeechTask>(parts, false);
  GetCapturedStdout();
  EXPECT_EQ(divided->sampleRate(), 48000);
  // A failed ASSERT inside the lambda leaves only the lambda. The outer check makes sure that
  // starting the task logged something.
  ASSERT_TRUE(logged([&] { ASSERT_TRUE(divided->startTask()); }).size() > 0);
  const std::vector<float> ones(14400, 1.0f);
  logged([&] { divided->writeFarendAudio(ones.data(), ones.size()); });
  std::vector<float> back(14400);
  std::size_t len = back.size();
  divided->farendQue().readAvailable(back.data(), &len);
  ASSERT_EQ(len, 14400u);
  // Exact comparison is right here: 1.0f / 10.0f rounds to the float nearest 0.1, which is the
  // literal 0.1f. A tail left unscaled would still read 1.
  for (float v : back) ASSERT_EQ(v, 0.1f);
  // The near end is not scaled.
  logged([&] { divided->writeAudio(ones.data(), 960); });
  len = 960;
  divided->inputQue().readAvailable(back.data(), &len);
  ASSERT_EQ(len, 960u);
  EXPECT_EQ(back[0], 1.0f);
}

TEST_F(TaskQueues, ReadBufferPadsRepeatsAndClamps) {
  std::vector<float> out(8, -5.0f);
  // ended starts as true and padded as false, the opposite of what the calls below should store,
  // so a flag that is never written is noticed.
  bool ended = true, padded = false;
  // Without padding an empty queue gives 0 values and leaves the caller's buffer as it was.
  EXPECT_EQ(task->readBuffer(out.data(), 8, &ended, &padded, false), 0u);
  EXPECT_FALSE(ended);
  EXPECT_EQ(out[0], -5.0f);
  std::string log = logged([&] { EXPECT_EQ(task->readBuffer(out.data(), 8, &ended, &padded, true), 8u); });
  EXPECT_NE(log.find("padding zero 8, 0"), std::string::npos);
  EXPECT_TRUE(padded);
  EXPECT_EQ(out, std::vector<float>(8, 0.0f));

  // One sample per frame, repeated on each channel; padding goes in front.
  const float s[2] = {0.25f, 0.5f};
  ASSERT_EQ(task->outputQue().writeAudio(s, 2), qk::eng::FloatRingQueue::kWritten);
  logged([&] { EXPECT_EQ(task->readBuffer(out.data(), 8, &ended, &padded, true), 8u); });
  // Lengths count values over both channels: the two queued samples become four values, and the
  // other four of the eight requested are zeros placed before them.
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0.25f, 0.25f, 0.5f, 0.5f}));
  ASSERT_EQ(task->outputQue().writeAudio(s, 2), qk::eng::FloatRingQueue::kWritten);
  // The same two samples without padding: the call returns the four values it has, starting at the
  // front of the buffer, and clears the padded flag left by the call before.
  EXPECT_EQ(task->readBuffer(out.data(), 8, &ended, &padded, false), 4u);
  EXPECT_FALSE(padded);
  EXPECT_EQ(out[3], 0.5f);

  // A request above the scratch is cut to what it holds.
  const std::size_t big = 2 * (qk::eng::kTaskMaxReadFrames + 1000);
  std::vector<float> huge(big, -1.0f);
  logged([&] { EXPECT_EQ(task->readBuffer(huge.data(), big, &ended, &padded, true), 2 * qk::eng::kTaskMaxReadFrames); });
  EXPECT_EQ(huge[2 * qk::eng::kTaskMaxReadFrames - 1], 0.0f);
  // The first value past the cut keeps its -1, so nothing is written beyond the returned count.
  EXPECT_EQ(huge[2 * qk::eng::kTaskMaxReadFrames], -1.0f);
  logged([&] {
    EXPECT_EQ(task->readBuffer(nullptr, 8, &ended, &padded, true), 0u);
    EXPECT_EQ(task->readBuffer(out.data(), 0, &ended, &padded, true), 0u);
  });
}

TEST_F(TaskQueues, Setters) {
  // Each of these values is refused and must leave the old setting in place. For the delay, 19200
  // is the first value too large, as 19199 is accepted below.
  std::string log = logged([&] {
    task->setSampleRate(44100);
    task->setChannels(3);
    task->setDelaySamples(19200);
    task->setDelaySamples(-1);
  });
  EXPECT_NE(log.find("unsupport set samplerate: 44100"), std::string::npos);
  EXPECT_NE(log.find("channels must be 1 or 2"), std::string::npos);
  EXPECT_EQ(log.find("set delay samples"), std::string::npos);
  EXPECT_EQ(task->sampleRate(), 48000);
  EXPECT_EQ(task->channels(), 2);
  EXPECT_EQ(task->delaySamples(), 0);

  const float s[3] = {1, 2, 3};
  // Leaves something in the output queue, so that the check after the rate change can see it
  // emptied.
  task->outputQue().writeAudio(s, 3);
  const int resets = g_resets;
  log = logged([&] {
    task->setSampleRate(16000);
    task->setChannels(1);
    task->setDelaySamples(19199);
  });
  EXPECT_NE(log.find("update sample rate : 16000"), std::string::npos);
  // A frame is 10 ms: 16000 / 100 = 160 samples.
  EXPECT_EQ(task->frameLength(), 160);
  EXPECT_EQ(task->outputQue().available(), 0u);
  // The three accepted setters together cause exactly one engine reset.
  EXPECT_EQ(g_resets, resets + 1);
  EXPECT_EQ(task->channels(), 1);
  EXPECT_EQ(task->delaySamples(), 19199);

  // NaN needs its own case because every ordered comparison with it is false, so a test written as
  // "below the minimum or above the maximum" would let it through.
  EXPECT_FALSE(task->setMaskValue(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(task->setMaskValue(1.5f));
  EXPECT_TRUE(task->setMaskValue(1.0f));
  EXPECT_EQ(task->maskValue(), 1.0f);
  log = logged([&] {
    EXPECT_FALSE(task->setNoiseSuppressDB(-41));
    // The lower end belongs to the range: -40 is accepted while -41 is not.
    EXPECT_TRUE(task->setNoiseSuppressDB(-40));
    EXPECT_FALSE(task->setNoiseSuppressDB(1));
  });
  EXPECT_NE(log.find("noise suppress db must be in (-40, 0): -41"), std::string::npos);
  EXPECT_NE(log.find("set noise suppress db: -40"), std::string::npos);
}

TEST_F(TaskQueues, DelayLineDelaysTheNearEnd) {
  // Set before the start because startTask puts the fill in place. With a delay of 4, the first
  // eight values read are four of fill and then all of a; b has not come through yet.
  logged([&] { task->setDelaySamples(4); });
  logged([&] { ASSERT_TRUE(task->startTask()); });
  const float a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  logged([&] {
    task->writeAudio(a, 4);
    task->writeAudio(b, 4);
  });
  float got[8];
  std::size_t len = 8;
  task->inputQue().readAvailable(got, &len);
  ASSERT_EQ(len, 8u);
  for (int i = 0; i < 4; ++i) {
    // The start's noise fill: one of 0, 0.002, ..., 0.018.
    const float steps = got[i] * 500.0f;
    // Multiplying by 500 turns the steps of 0.002 into whole numbers (0.018 * 500 = 9). The
    // tolerance takes up float rounding.
    EXPECT_NEAR(steps, std::round(steps), 1e-3) << i;
    EXPECT_GE(got[i], 0.0f);
    EXPECT_LE(got[i], 0.0181f);
    EXPECT_EQ(got[4 + i], a[i]);
  }
}

// A task whose input queues a worker would drain (none runs here: the test
// reads them), with the longest wait for room of its writes.
class WorkerTask : public SpeechTask {
 public:
  // Hands the base the same arguments as the fixture's task. Announcing a worker is what makes a
  // write into a full queue wait for room, for at most the time given here.
  explicit WorkerTask(std::chrono::nanoseconds wait = qk::eng::kTaskFrameWait) : SpeechTask(kParts, false) {
    setHasWorker(true);
    setWriteWait(wait);
  }
};

using Clock = qk::eng::FloatRingQueue::Clock;
// Limit for things that should happen promptly. It is shorter than kForever, so a write that ends
// only because its own wait ran out fails the test instead of passing late.
constexpr auto kBound = std::chrono::seconds(10);
constexpr auto kForever = std::chrono::seconds(60);

struct WaitFixture : TaskFixture {
  // A started task whose near and far queues are full.
  std::unique_ptr<WorkerTask> full_task(std::chrono::nanoseconds wait) {
    std::unique_ptr<WorkerTask> t;
    logged([&] {
      t = std::make_unique<WorkerTask>(wait);
      EXPECT_TRUE(t->startTask());
      const std::vector<float> block(qk::eng::kTaskMaxWrite, 0.5f);
      // Stops exactly when both queues are full, so no write in this loop has to wait. One round
      // more would block for the whole wait, a minute with kForever.
      for (std::size_t n = 0; n < qk::eng::kFloatRingMax; n += block.size()) {
        t->writeAudio(block.data(), block.size());
        t->writeFarendAudio(block.data(), block.size());
      }
    });
    // Looks at the fill level without reading: a thread that reads a queue no longer waits for
    // room in it.
    EXPECT_EQ(t->inputQue().available(), qk::eng::kFloatRingMax);
    EXPECT_EQ(t->farendQue().available(), qk::eng::kFloatRingMax);
    return t;
  }
  // Handshake with the writer thread. Without it a test could stop the task or make room before
  // the write had begun to wait, and would pass without exercising the wait. It gives up after
  // kBound rather than hang.
  static bool writer_waits(const qk::eng::FloatRingQueue& q) {
    const auto until = Clock::now() + kBound;
    while (q.waitingWriters() == 0) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

using TaskWaits = WaitFixture;

// A write into a full queue waits one frame for room, in all (not one per
// chunk), then drops what does not fit; the queue is unchanged.
TEST_F(TaskWaits, FullQueueWriteWaitsItsBoundThenDrops) {
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    std::size_t count;
    bool near;
  };
  for (const Case& c : {Case{"a frame, near", qk::eng::kTaskFrameWait, 960, true},
                        Case{"a frame, far", qk::eng::kTaskFrameWait, 960, false},
                        Case{"15 chunks", std::chrono::milliseconds(200), qk::eng::kTaskMaxWrite, true}}) {
    SCOPED_TRACE(c.name);
    auto t = full_task(c.wait);
    const std::vector<float> block(c.count, 0.25f);
    CaptureStdout();
    // Another thread than the one that reads the queues (none has yet).
    auto writer = std::async(std::launch::async, [&] {
      // Timed inside the writer thread, so the time needed to launch it does not count.
      const auto start = Clock::now();
      if (c.near)
        t->writeAudio(block.data(), block.size());
      else
        t->writeFarendAudio(block.data(), block.size());
      return Clock::now() - start;
    });
    ASSERT_EQ(writer.wait_for(kBound), std::future_status::ready);
    const auto took = writer.get();
    const std::string log = GetCapturedStdout();
    EXPECT_GE(took, c.wait);
    // This upper limit shows that the wait is shared by the whole write. Fifteen chunks waiting
    // 200 ms each would take 3 s, well over the 1.2 s allowed.
    EXPECT_LT(took, c.wait + std::chrono::seconds(1));
    const std::string queue = c.near ? "inputQue" : "farendQue";
    EXPECT_NE(log.find(queue + " is full, " + std::to_string(c.count) + " samples dropped"), std::string::npos)
        << log;
    EXPECT_EQ((c.near ? t->inputQue() : t->farendQue()).available(), qk::eng::kFloatRingMax);
  }
}

// While a write waits for room the task mutex is free: the far end is
// written and the task stopped or restarted meanwhile, and the waiting
// write then drops the rest of its block instead of writing into the
// stopped or the new stream. (A held mutex would keep those calls out
// until the minute-long wait ended.)
TEST_F(TaskWaits, TaskMutexIsFreeWhileAWriteWaits) {
  struct Case {
    const char* name;
    bool restart;
    std::int32_t state;
    // Near-end fill level afterwards. A stop without flush leaves the queue full; after flush and
    // restart it must be 0, as the 960 waiting samples belong to the old stream.
    std::size_t input_after;
  };
  for (const Case& c : {Case{"stop", false, qk::eng::QKProcessStopState, qk::eng::kFloatRingMax},
                        Case{"stop, flush and start", true, qk::eng::QKProcessStartState, 0}}) {
    SCOPED_TRACE(c.name);
    auto t = full_task(kForever);
    std::size_t len = 960;
    std::vector<float> room(len);
    // Frees one frame in the far queue, so the far-end write below has room and depends only on
    // getting the task mutex.
    t->farendQue().readAvailable(room.data(), &len);
    const std::vector<float> block(960, 0.25f);
    CaptureStdout();
    // The future of std::async waits for its thread when destroyed. It is declared after t and
    // block, so even an early return from a failed ASSERT ends the thread before they go away.
    auto writer = std::async(std::launch::async, [&] { t->writeAudio(block.data(), block.size()); });
    ASSERT_TRUE(writer_waits(t->inputQue()));
    t->writeFarendAudio(block.data(), block.size());
    EXPECT_EQ(t->farendQue().available(), qk::eng::kFloatRingMax);
    // A poll without waiting: the near-end write must still be pending after the far-end write has
    // gone through.
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // The restart flag doubles as the flush argument, since a start after a stop without flush is
    // refused.
    t->stopTask(c.restart);
    if (c.restart) {
      EXPECT_TRUE(t->startTask());
    }
    ASSERT_EQ(writer.wait_for(kBound), std::future_status::ready);
    const std::string log = GetCapturedStdout();
    EXPECT_NE(log.find("inputQue: stream stopped while waiting for room, 960 samples dropped"), std::string::npos)
        << log;
    EXPECT_EQ(t->state(), c.state);
    EXPECT_EQ(t->inputQue().available(), c.input_after);
  }
}

// Room made while a write waits lets it write the rest of its block in
// order; a caller that reads the queue itself never waits for that room.
TEST_F(TaskWaits, WaitingWriteFinishesWithRoomAndTheReaderNeverWaits) {
  auto t = full_task(kForever);
  // Two chunks of 960. The first fits the room made below and fills the queue again, so the second
  // has to wait.
  std::vector<float> block(1920);
  std::iota(block.begin(), block.end(), 1.0f);
  std::vector<float> out(qk::eng::kFloatRingMax);
  std::size_t len = 960;
  t->inputQue().readAvailable(out.data(), &len);  // room for the first chunk only
  auto writer = std::async(std::launch::async, [&] { logged([&] { t->writeAudio(block.data(), block.size()); }); });
  ASSERT_TRUE(writer_waits(t->inputQue()));
  len = 960;
  t->inputQue().readAvailable(out.data(), &len);
  ASSERT_EQ(writer.wait_for(kBound), std::future_status::ready);
  len = out.size();
  t->inputQue().readAvailable(out.data(), &len);
  ASSERT_EQ(len, qk::eng::kFloatRingMax);
  // The block must sit at the very end of the queue, unbroken, although its halves were written
  // before and after the wait.
  EXPECT_EQ(std::vector<float>(out.end() - 1920, out.end()), block);

  // This thread reads inputQue: its own write into the full queue gives up
  // at once instead of waiting the minute.
  logged([&] {
    const std::vector<float> fill(qk::eng::kTaskMaxWrite, 0.5f);
    // The read above emptied the queue, so these ten writes find room and bring it back to full.
    for (int i = 0; i < 10; ++i) t->writeAudio(fill.data(), fill.size());
  });
  ASSERT_EQ(t->inputQue().available(), qk::eng::kFloatRingMax);
  const auto start = Clock::now();
  const std::string log = logged([&] { t->writeAudio(block.data(), 960); });
  // Generous for a slow machine, yet far below the 60 s that this task would let another thread
  // wait.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(log.find("inputQue is full, 960 samples dropped"), std::string::npos);
}

using TaskConfig = TaskFixture;

TEST_F(TaskConfig, ParseAndIntegerReading) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"[1]", false}, {"", false}, {"\"x\"", false}, {"{/*c*/}", false},
                                         {"null", true}, {"{\"a\": 1}", true}}) {
    SCOPED_TRACE(c.text);
    // An accepted text reaches the hook as an object, even "null", so a value still null after the
    // call means that the hook was not called.
    g_applied = nullptr;
    logged([&] { EXPECT_EQ(task->loadParams(c.text), c.ok); });
    if (c.ok) {
      EXPECT_TRUE(g_applied.is_object());
    } else {
      EXPECT_TRUE(g_applied.is_null()) << "the engine is not touched";
    }
  }

  struct IntCase {
    const char* doc;
    int want;
  };
  // The fallback is 20 and no document holds that number, so 20 means the value was refused. 4.9
  // is cut to 4, both ends of the 32-bit range pass, and one above the upper end falls back.
  // Booleans and numeric strings are not converted.
  for (const IntCase& c : std::vector<IntCase>{{R"({"k": 4.9})", 4},
                                               {R"({"k": -2147483648})", -2147483648},
                                               {R"({"k": 2147483647})", 2147483647},
                                               {R"({"k": 2147483648})", 20},
                                               {R"({"k": 18446744073709551615})", 20},
                                               {R"({"k": 1e300})", 20},
                                               {R"({"k": -1e300})", 20},
                                               {R"({"k": true})", 20},
                                               {R"({"k": "5"})", 20}}) {
    SCOPED_TRACE(c.doc);
    int got = 0;
    const std::string log = logged([&] { got = qk::eng::config_int(nlohmann::json::parse(c.doc), "k", 20, "k: %d", "nf k %d"); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(log.find("nf k 20") != std::string::npos, c.want == 20);
  }
}

TEST_F(TaskConfig, FirstConfigFileIsTheSortedFirst) {
  const std::string folder = root.path() + "/C/Windows/System32/QorvakConfig/";
  // The folder does not exist yet, so the search finds no file and the logged path is empty.
  std::string log = logged([&] { EXPECT_FALSE(task->loadFirstConfig("C:\\Windows\\System32\\QorvakConfig\\", "QOR_CG_*")); });
  EXPECT_NE(log.find("Read Path: \n"), std::string::npos);
  std::filesystem::create_directories(folder);
  // b is written before a, so taking the first file created would pick the wrong one. OTHER.json
  // sorts ahead of both and is kept out only by the name pattern.
  qktest::write_file(folder + "QOR_CG_b.json", R"({"which": "b"})");
  qktest::write_file(folder + "QOR_CG_a.json", R"({"which": "a"})");
  qktest::write_file(folder + "OTHER.json", R"({"which": "other"})");
  log = logged([&] { EXPECT_TRUE(task->loadFirstConfig("C:\\Windows\\System32\\QorvakConfig\\", "QOR_CG_*")); });
  EXPECT_EQ(g_applied.value("which", ""), "a");
  EXPECT_NE(log.find("Read Path: C:\\Windows\\System32\\QorvakConfig\\QOR_CG_a.json"), std::string::npos);
  log = logged([&] { EXPECT_FALSE(task->loadConfig("C:\\missing.json")); });
  EXPECT_NE(log.find("input json file is error: C:\\missing.json"), std::string::npos);
}

}  // namespace
