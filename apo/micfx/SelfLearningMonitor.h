// The process's voice self-learning monitor: counts the engines that may
// learn a voice during a meeting, and from its own thread reflects the user
// action in the service's "Opened" status value, asks the service whether a
// meeting runs, and withdraws the action ("uplink__user_action") once no
// engine has updated it for 5 s. Log tag "CSelfLearnningMonitor".
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "EngineServices.h"
#include "platform/ipc.h"

namespace micfx {

// The monitor's clocks; the defaults are the system's.
struct MonitorClock {
  std::function<int64_t()> steadyNs;         // steady clock, nanoseconds
  std::function<int64_t()> calendarSeconds;  // calendar time, seconds
};

// The status key the monitor writes "Opened" under.
inline constexpr const char* kSelfLearningKey = "SOFTWARE\\WOW6432Node\\QorvakStatus\\SelfLernning";
// The "uplink__user_action" value that withdraws a learning request.
inline constexpr int32_t kUserActionNone = INT32_MIN;

class SelfLearnningMonitor : public CSelfLearnningMonitor {
 public:
  explicit SelfLearnningMonitor(std::shared_ptr<ServiceClient> client, MonitorClock clock = {});
  ~SelfLearnningMonitor() override;
  SelfLearnningMonitor(const SelfLearnningMonitor&) = delete;
  SelfLearnningMonitor& operator=(const SelfLearnningMonitor&) = delete;

  // engineId: the low 32 bits of the engine's address; classId: the id of
  // the learning session (GetClassId).
  void Init(uint32_t engineId, const std::string& endpointId) override;
  void UnInit(uint32_t engineId) override;
  void UpdataTime(uint32_t classId, uint32_t engineId) override;
  // The current class id; a new one (the calendar time in seconds) when
  // there is none or the last update is over 3 minutes old.
  uint32_t GetClassId() override;
  // The engine id that registered first (0 for none).
  uint32_t GetState() override;
  bool IsMeeting() override;
  bool GetRestriedStatus() override;
  void SetRestriedStatus(bool flag) override;
  void SetUserAction(int32_t value) override;
  void Wake() override;

  // The number of engines counted (never below 0).
  int32_t RefCount();
  // Whether the monitor thread runs.
  bool Running();

 private:
  void ThreadMain();
  int64_t NowNs() const;
  // Decrements for one engine; stops the thread when the last one leaves.
  // Called with m_lifeLock held.
  void Leave(uint32_t engineId);

  std::shared_ptr<ServiceClient> m_client;
  MonitorClock m_clock;
  // Orders Init and UnInit across the join of the thread, which m_lock
  // cannot be held for (the thread takes it).
  std::mutex m_lifeLock;
  std::mutex m_lock;
  int32_t m_ref_cnt = 0;
  bool m_isRegstried = false;
  std::unique_ptr<platform::ipc::Event> m_stopEvent;
  std::unique_ptr<platform::ipc::Event> m_userActionEvent;
  std::unique_ptr<platform::ipc::Event> m_wakeEvent;
  bool m_stop = false;
  std::thread m_thread;
  int64_t m_lastUpdateNs = 0;
  bool m_userAction = false;
  std::atomic<bool> m_meeting{false};
  uint32_t m_ClassId = 0;
  uint32_t reg_classId = 0;
  std::string m_endpointId;
};

}  // namespace micfx
