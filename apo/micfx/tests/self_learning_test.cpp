// The self-learning monitor with a clock the test steps and a client that
// records the service calls; its thread waits on its events for real.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogPrint.h"
#include "capture_fixture.h"
#include "SelfLearningMonitor.h"

namespace micfx {
namespace {

using capture_test::Lines;

constexpr int64_t kSec = 1000000000;
constexpr int64_t kMsNs = 1000000;

// Stands in for the service and is called from the monitor's thread as well as the test's. Each
// override turns its call into one line of text, such as "GeneralSet name value endpoint", and the
// tests compare whole lines, so a changed space or order here breaks the expected strings below.
class MonitorClient : public ServiceClient {
 public:
  int32_t GeneralSet(const std::string& name, int32_t value, const std::string& endpoint) override {
    add("GeneralSet " + name + " " + std::to_string(value) + " " + endpoint);
    return 0;
  }
  int32_t SetRegInfo(const std::string& path, const std::string& name, uint32_t value) override {
    add("SetRegInfo " + path + " " + name + " " + std::to_string(value));
    return 0;
  }
  int32_t IsMeetingMode(bool& m) override {
    add("IsMeetingMode");
    // The call is already recorded here, so a failed question counts too, and m keeps the caller's
    // value.
    if (meetingFails) return -1;
    m = meeting;
    return 0;
  }
  size_t count(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_);
    size_t n = 0;
    for (const auto& c : calls_) n += c == call;
    return n;
  }
  // Waits (at most 10 s) until the call was made n times.
  bool wait(const std::string& call, size_t n = 1) {
    std::unique_lock<std::mutex> lock(m_);
    // Counts from the client's construction, not from the previous wait: a test expecting a call
    // again must ask for n = 2.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t k = 0;
      for (const auto& c : calls_) k += c == call;
      return k >= n;
    });
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  // Atomic because the test sets them while the monitor's thread may be reading them in
  // IsMeetingMode.
  std::atomic<bool> meeting{false};
  std::atomic<bool> meetingFails{false};

 private:
  // Takes m_ itself, which is not recursive, so a caller must not hold it.
  void add(std::string c) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};


const std::string kEndpoint = "{0.0.1.00000000}.{mic}";
// The number is the lowest int32_t, written as std::to_string prints it.
const std::string kWithdraw = "GeneralSet uplink__user_action -2147483648 " + kEndpoint;
const std::string kOpened1 = std::string("SetRegInfo ") + kSelfLearningKey + " Opened 1";
const std::string kOpened0 = std::string("SetRegInfo ") + kSelfLearningKey + " Opened 0";

class SelfLearningTest : public ::testing::Test {
 protected:
  SelfLearningTest() {
    MonitorClock clock;
    // Idle time runs on this clock, which moves only through step(); the calendar is separate and
    // is changed directly.
    clock.steadyNs = [this] { return now_.load(); };
    clock.calendarSeconds = [this] { return calendar_.load(); };
    monitor_ = std::make_unique<SelfLearnningMonitor>(client_, clock);
  }
  void step(int64_t ns) { now_ += ns; }

  Lines lines_;
  std::atomic<int64_t> now_{1000 * kSec};
  std::atomic<int64_t> calendar_{1700000000};
  std::shared_ptr<MonitorClient> client_ = std::make_shared<MonitorClient>();
  // Declared last so that it is destroyed first: its clock reads now_ and calendar_, which must
  // outlive it.
  std::unique_ptr<SelfLearnningMonitor> monitor_;
};

TEST_F(SelfLearningTest, TheFirstEngineStartsTheThreadAndTheLastStopsIt) {
  monitor_->Init(11, kEndpoint);
  monitor_->Init(22, "{other}");
  EXPECT_EQ(monitor_->RefCount(), 2);
  EXPECT_TRUE(monitor_->Running());
  EXPECT_EQ(monitor_->GetState(), 11u) << "the first engine registered";
  // The thread is in its loop once it has answered an event.
  monitor_->SetUserAction(0);
  ASSERT_TRUE(client_->wait(kOpened0));
  monitor_->UnInit(11);
  EXPECT_TRUE(monitor_->Running());
  // Engine 22 keeps the thread running but does not take over the state that the first engine
  // held.
  EXPECT_EQ(monitor_->GetState(), 0u);
  EXPECT_EQ(client_->count(kWithdraw), 0u);
  monitor_->UnInit(22);
  EXPECT_FALSE(monitor_->Running());
  EXPECT_EQ(client_->count(kWithdraw), 1u) << "sent for the first engine's endpoint";
  EXPECT_EQ(client_->count(kOpened0), 2u) << "the stop clears the status value";
  EXPECT_EQ(lines_.count("monitor_thread_funtion begin"), 1u);
  EXPECT_EQ(lines_.count("thread exit..."), 1u);
  // And it runs again for the next engine.
  monitor_->Init(33, kEndpoint);
  EXPECT_TRUE(monitor_->Running());
  monitor_->UnInit(33);
  EXPECT_EQ(lines_.count("thread exit..."), 2u);
}

TEST_F(SelfLearningTest, AnUnmatchedReleaseNeverStartsASecondThread) {
  monitor_->UnInit(11);
  // The count stops at 0. At -1 the two Init calls below would bring it only to 1.
  EXPECT_EQ(monitor_->RefCount(), 0);
  EXPECT_EQ(client_->count(kWithdraw), 0u) << "nothing ran that could be stopped";
  monitor_->Init(11, kEndpoint);
  monitor_->Init(22, kEndpoint);
  EXPECT_EQ(monitor_->RefCount(), 2);
  monitor_->UnInit(11);
  EXPECT_TRUE(monitor_->Running());
  monitor_->UnInit(22);
  EXPECT_FALSE(monitor_->Running());
  EXPECT_EQ(lines_.count("monitor_thread_funtion begin"), 1u) << "one thread ran";
}

TEST_F(SelfLearningTest, TheUserActionAndTheMeetingGoThroughTheThread) {
  monitor_->Init(11, kEndpoint);
  monitor_->SetUserAction(1);
  ASSERT_TRUE(client_->wait(kOpened1));
  monitor_->SetUserAction(0);
  ASSERT_TRUE(client_->wait(kOpened0));
  // Set before Wake, so that the question the wake-up causes finds the new value.
  client_->meeting = true;
  monitor_->Wake();
  ASSERT_TRUE(client_->wait("IsMeetingMode"));
  // The client records the question before it returns the answer, so the wait above can end before
  // the monitor has stored it. Hence the polling, 500 times 10 ms or about 5 s at most.
  for (int i = 0; i < 500 && !monitor_->IsMeeting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(monitor_->IsMeeting());
  // meeting stays true, so only the failure can turn IsMeeting false.
  client_->meetingFails = true;
  monitor_->Wake();
  ASSERT_TRUE(client_->wait("IsMeetingMode", 2));
  for (int i = 0; i < 500 && monitor_->IsMeeting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(monitor_->IsMeeting()) << "a failed question reads as no meeting";
  // Stopping with the action set clears the status value.
  monitor_->SetUserAction(1);
  ASSERT_TRUE(client_->wait(kOpened1, 2));
  monitor_->UnInit(11);
  // One from SetUserAction(0) above, one from the stop.
  EXPECT_EQ(client_->count(kOpened0), 2u);
  EXPECT_EQ(lines_.count("rpc::SetAutoRegInfo : 0"), 2u);
}

TEST_F(SelfLearningTest, SixSecondsWithoutAnUpdateWithdrawTheAction) {
  monitor_->Init(11, kEndpoint);
  const uint32_t classId = monitor_->GetClassId();
  // Stamps the update at the current clock, the zero point for the steps below. The id has to be
  // the current one, as an update under another id is ignored.
  monitor_->UpdataTime(classId, 11);
  monitor_->SetRestriedStatus(true);
  monitor_->SetUserAction(1);
  ASSERT_TRUE(client_->wait(kOpened1));
  // Under 5 s: a time-out passes without a word.
  step(4900 * kMsNs);
  // The thread's waits run in real time while idleness is read from the stepped clock, so this
  // sleep lets a time-out pass with the idle time still at 4900 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(lines_.count("time out"), 0u);
  EXPECT_EQ(client_->count(kWithdraw), 0u);
  // 4900 + 1100 = 6000 ms since the update, the figure in the log line below.
  step(1100 * kMsNs);
  ASSERT_TRUE(client_->wait(kWithdraw));
  // Checked without a further wait, so the status value must be cleared before the withdrawal is
  // sent.
  EXPECT_EQ(client_->count(kOpened0), 1u) << "the action was set";
  EXPECT_FALSE(monitor_->GetRestriedStatus());
  EXPECT_EQ(monitor_->GetState(), 0u);
  EXPECT_TRUE(lines_.wait_for("time out: [6000]")) << "logged after the withdrawal is sent";
  // Idle on: sent on every time-out.
  ASSERT_TRUE(client_->wait(kWithdraw, 2));
  EXPECT_EQ(client_->count(kOpened0), 1u) << "the action was cleared by the first";
  monitor_->UnInit(11);
}

TEST_F(SelfLearningTest, TheClassIdLastsThreeMinutesAfterItsLastUpdate) {
  const uint32_t first = monitor_->GetClassId();
  // A new id is the calendar time in seconds.
  EXPECT_EQ(first, 1700000000u);
  monitor_->UpdataTime(first, 11);
  // The calendar jumps past three minutes on its own, which must not end the id: its age is taken
  // from the steady clock.
  calendar_ += 500;
  step(180 * kSec);
  EXPECT_EQ(monitor_->GetClassId(), first) << "3 minutes exactly";
  monitor_->UpdataTime(12345, 11);  // another id updates nothing
  // Now 180.001 s after the last valid update. Had the foreign id counted, the age would be 1 ms
  // and the old id would remain. The new one is 1700000000 + 500.
  step(1 * kMsNs);
  EXPECT_EQ(monitor_->GetClassId(), 1700000500u);
}

TEST_F(SelfLearningTest, ARegistrationOutlivesOnlyAShortGap) {
  // The two sides of the limit: a gap of 2000 ms keeps the status, 2001 ms drops it. Each round
  // sets the status anew, so the second does not depend on the first.
  for (int64_t gap : {int64_t(2000 * kMsNs), int64_t(2001 * kMsNs)}) {
    SCOPED_TRACE(gap);
    monitor_->Init(11, kEndpoint);
    monitor_->UpdataTime(monitor_->GetClassId(), 11);
    monitor_->SetRestriedStatus(true);
    monitor_->UnInit(11);
    // The clock stood still since UpdataTime, so the gap is the same whether counted from the
    // update or from the release.
    step(gap);
    monitor_->Init(11, kEndpoint);
    EXPECT_EQ(monitor_->GetRestriedStatus(), gap <= 2000 * kMsNs);
    monitor_->UnInit(11);
  }
}

}  // namespace
}  // namespace micfx
