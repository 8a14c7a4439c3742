/*
 * Counts engines and runs one thread for them: the first Init starts it, and the Leave that brings
 * the count to 0 stops and joins it. Engines call UpdataTime to keep the session alive;
 * SetUserAction and Wake signal events, and the thread makes the service calls that follow. m_lock
 * guards the shared state and is released before a join or a service call, while m_lifeLock, taken
 * before it, keeps starts and stops in turn.
 */
#include "SelfLearningMonitor.h"

#include <chrono>
#include <ctime>

#include "LogPrint.h"

namespace micfx {

namespace {
constexpr const char* kMonitorTag = "CSelfLearnningMonitor";
constexpr int kMonitorLevel = 9;
constexpr int64_t kMonitorMsNs = 1000000;
constexpr int64_t kResetRegisteredNs = 2000 * kMonitorMsNs;
// Looked at only when a wait times out, so an idle session is noticed up to about a second after
// the 5 s, or later while events keep coming.
constexpr int64_t kMonitorIdleNs = 5000 * kMonitorMsNs;
constexpr int64_t kClassIdLifeNs = 180000 * kMonitorMsNs;
constexpr int kMonitorWaitMs = 1000;
}  // namespace

SelfLearnningMonitor::SelfLearnningMonitor(std::shared_ptr<ServiceClient> client, MonitorClock clock)
    : m_client(std::move(client)), m_clock(std::move(clock)) {
  if (!m_clock.steadyNs)
    m_clock.steadyNs = [] {
      return int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count());
    };
  if (!m_clock.calendarSeconds) m_clock.calendarSeconds = [] { return int64_t(std::time(nullptr)); };
  // Made here rather than on first use: Wake and SetUserAction then never
  // race with their creation.
  m_stopEvent = platform::ipc::Event::create(false, false);
  m_userActionEvent = platform::ipc::Event::create(false, false);
  m_wakeEvent = platform::ipc::Event::create(false, false);
}

SelfLearnningMonitor::~SelfLearnningMonitor() {
  std::lock_guard<std::mutex> life(m_lifeLock);
  uint32_t id = 0;
  bool counted = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    id = m_ClassId;
    counted = m_ref_cnt > 0;
  }
  // Leave takes m_lock itself, so the block above has to release it first. It gives back one
  // count; further counts are left to the join below.
  if (counted) Leave(id);
  // Engines still counted at the end of the process: the thread is joined
  // all the same, as nothing may run past this object.
  std::thread t;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
    t = std::move(m_thread);
  }
  if (m_stopEvent) m_stopEvent->set();
  if (t.joinable()) t.join();
  LogPrint(kMonitorTag, kMonitorLevel, 0, "~CSelfLearnningMonitor");
}

int64_t SelfLearnningMonitor::NowNs() const { return m_clock.steadyNs(); }

void SelfLearnningMonitor::Init(uint32_t engineId, const std::string& endpointId) {
  std::lock_guard<std::mutex> life(m_lifeLock);
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_ref_cnt;
  LogPrint(kMonitorTag, kMonitorLevel, 0, "CSelfLearnningMonitor::Init, m_ref_cnt = %d", int(m_ref_cnt));
  // Later engines only add to the count: this call then leaves the engine id, the endpoint and the
  // thread as they are.
  if (m_ref_cnt > 1) return;
  m_stop = false;
  reg_classId = engineId;
  // A quick restart keeps the registered flag: a last update 1.5 s ago leaves it, one 2.5 s ago
  // clears it.
  if (NowNs() - m_lastUpdateNs > kResetRegisteredNs) {
    m_isRegstried = false;
    LogPrint(kMonitorTag, kMonitorLevel, 0, "reset m_isRegstried");
  }
  // One thread at most: a stop left unconsumed by the last run must not end
  // the next one at once.
  if (!m_thread.joinable() && m_stopEvent && m_userActionEvent && m_wakeEvent) {
    m_stopEvent->reset();
    m_thread = std::thread(&SelfLearnningMonitor::ThreadMain, this);
  }
  // Stored after the thread starts, yet before it can be read: ThreadMain first takes m_lock,
  // which is held here until the return.
  m_endpointId = endpointId;
}

void SelfLearnningMonitor::UnInit(uint32_t engineId) {
  std::lock_guard<std::mutex> life(m_lifeLock);
  Leave(engineId);
}

void SelfLearnningMonitor::Leave(uint32_t engineId) {
  std::thread t;
  std::string endpoint;
  bool last = false;
  int32_t count = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // A release without a matching Init leaves the count at 0.
    if (m_ref_cnt > 0) {
      --m_ref_cnt;
      last = m_ref_cnt == 0;
    }
    // The registered engine gives up its place even when others remain; the next UpdataTime that
    // finds the place at 0 fills it.
    if (engineId == reg_classId) reg_classId = 0;
    if (last) {
      m_stop = true;
      // Moved out so that the join below runs without m_lock, which the thread needs in order to
      // finish.
      t = std::move(m_thread);
      endpoint = m_endpointId;
    }
    count = m_ref_cnt;
  }
  if (last) {
    m_stopEvent->set();
    if (t.joinable()) t.join();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_ClassId = 0;
    }
    // Sent after the join, so nothing the thread sends can follow this withdrawal.
    if (m_client) m_client->GeneralSet("uplink__user_action", kUserActionNone, endpoint);
  }
  LogPrint(kMonitorTag, kMonitorLevel, 0, "CSelfLearnningMonitor::UnInit, m_ref_cnt = %d", int(count));
}

void SelfLearnningMonitor::UpdataTime(uint32_t classId, uint32_t engineId) {
  std::lock_guard<std::mutex> guard(m_lock);
  // An update that carries an old class id does not prolong the current session.
  if (classId == m_ClassId) m_lastUpdateNs = NowNs();
  if (reg_classId == 0) {
    reg_classId = engineId;
    LogPrint(kMonitorTag, kMonitorLevel, 0, "Updata reg class reg_classId = %ud, ", reg_classId);
  }
  LogPrint(kMonitorTag, kMonitorLevel, 0, "UpdataTime, classId = %ud, m_ClassId = %ud", classId, m_ClassId);
}

uint32_t SelfLearnningMonitor::GetClassId() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Asking for an id is no update. At exactly 180 s the old id still holds; beyond that each call
  // takes the id from the clock again, until UpdataTime is called with the current one.
  if (m_ClassId != 0 && NowNs() - m_lastUpdateNs <= kClassIdLifeNs) return m_ClassId;
  m_ClassId = uint32_t(m_clock.calendarSeconds());
  return m_ClassId;
}

uint32_t SelfLearnningMonitor::GetState() {
  std::lock_guard<std::mutex> guard(m_lock);
  return reg_classId;
}

bool SelfLearnningMonitor::IsMeeting() {
  const bool meeting = m_meeting.load();
  LogPrint(kMonitorTag, kMonitorLevel, 0, "isMeeting status : %d", meeting ? 1 : 0);
  return meeting;
}

bool SelfLearnningMonitor::GetRestriedStatus() {
  std::lock_guard<std::mutex> guard(m_lock);
  LogPrint(kMonitorTag, kMonitorLevel, 0, "GetRestriedStatus: m_isRegstried");
  return m_isRegstried;
}

void SelfLearnningMonitor::SetRestriedStatus(bool flag) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_isRegstried = flag;
  LogPrint(kMonitorTag, kMonitorLevel, 0, "SetRestriedStatus, m_isRegstried = %d", flag ? 1 : 0);
}

void SelfLearnningMonitor::SetUserAction(int32_t value) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Written before the event is set, so the woken thread finds it. Two calls in quick succession
  // may be handled as one, with the later value.
  m_userAction = value != 0;
  m_userActionEvent->set();
}

// Only asks for a check: IsMeeting shows the result once the thread has had the service's answer.
void SelfLearnningMonitor::Wake() { m_wakeEvent->set(); }

int32_t SelfLearnningMonitor::RefCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_ref_cnt;
}

bool SelfLearnningMonitor::Running() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_thread.joinable();
}

// RPC calls are made without the lock: they may block for the binding's
// time-out, and the engines take the lock on their real-time path.
void SelfLearnningMonitor::ThreadMain() {
  LogPrint(kMonitorTag, kMonitorLevel, 0, "monitor_thread_funtion begin");
  auto setOpened = [&](uint32_t value) {
    if (m_client) m_client->SetRegInfo(kSelfLearningKey, "Opened", value);
  };
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stop) {
      LogPrint(kMonitorTag, kMonitorLevel, 0, "thread exit...");
      return;
    }
  }
  bool stop = false;
  platform::ipc::Event* events[] = {m_userActionEvent.get(), m_wakeEvent.get(), m_stopEvent.get()};
  while (!stop) {
    const uint32_t r = platform::ipc::wait_any(events, 3, kMonitorWaitMs);
    if (r == platform::ipc::kWaitObject0) {
      bool action = false;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        action = m_userAction;
      }
      setOpened(action ? 1 : 0);
      LogPrint(kMonitorTag, kMonitorLevel, 0, "rpc::SetAutoRegInfo : %d", action ? 1 : 0);
    } else if (r == platform::ipc::kWaitObject0 + 1) {
      bool meeting = false;
      // No client or a failed request counts as no meeting, so an earlier true does not linger.
      if (!m_client || m_client->IsMeetingMode(meeting) != 0) meeting = false;
      m_meeting.store(meeting);
    } else if (r == platform::ipc::kWaitObject0 + 2) {
      break;
    } else {
      // Any result other than the three events ends here. The update time is not renewed, so the
      // withdrawal repeats on each timed-out wait until the current session is updated or the
      // thread stops.
      bool idle = false;
      bool action = false;
      int64_t passedMs = 0;
      std::string endpoint;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        const int64_t passed = NowNs() - m_lastUpdateNs;
        if (passed > kMonitorIdleNs) {
          idle = true;
          passedMs = passed / kMonitorMsNs;
          action = m_userAction;
          m_userAction = false;
          reg_classId = 0;
          m_isRegstried = false;
          m_meeting.store(false);
          endpoint = m_endpointId;
        }
      }
      if (idle) {
        // The flag was taken and cleared under the lock, so "Opened" goes back to 0 once per
        // action; the withdrawal below is sent either way.
        if (action) {
          setOpened(0);
          LogPrint(kMonitorTag, kMonitorLevel, 0, "rpc::SetAutoRegInfo : 0");
        }
        if (m_client) m_client->GeneralSet("uplink__user_action", kUserActionNone, endpoint);
        LogPrint(kMonitorTag, kMonitorLevel, 0, "time out: [%ud]", uint32_t(passedMs));
      }
    }
    std::lock_guard<std::mutex> guard(m_lock);
    stop = m_stop;
  }
  // Stopped by the event or seen stopped after another event: either way
  // the status value must not stay "Opened".
  bool action = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    action = m_userAction;
    m_userAction = false;
  }
  setOpened(0);
  if (action) LogPrint(kMonitorTag, kMonitorLevel, 0, "rpc::SetAutoRegInfo : 0");
  LogPrint(kMonitorTag, kMonitorLevel, 0, "thread exit...");
}

}  // namespace micfx
