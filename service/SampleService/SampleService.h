// The service QorvakService: its start-up work items, the wait for the
// console user, the session watcher kept running in the user's session,
// logon and stop handling.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceBase.h"
#include "common/helpers.h"
#include "named_object_retry.h"

namespace platform::ipc {
class Event;
}

constexpr const char* kServiceName = "QorvakService";
constexpr const char* kServiceDisplayName = "Qorvak Control Service";

// Process-local events (manual reset, never closed) and flags shared with
// the APO session notification.
platform::ipc::Event& stopping_event();
platform::ipc::Event& start_monitor_event();
platform::ipc::Event& apo_session_event();
extern std::atomic<bool> session_monitor_running;
extern std::atomic<bool> session_watch_running;

// A small pool of work items: each runs on a thread of its own, so a long
// item (the RPC server, the session watcher) never holds up the others.
class WorkPool {
 public:
  ~WorkPool();
  void submit(std::function<void()> work);
  // Waits for every submitted item to end.
  void join();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

class CSampleService : public CServiceBase {
 public:
  CSampleService();
  ~CSampleService() override;

  uint32_t link_mask() const { return link_mask_.load(); }
  // Waits for the work items (after the service has stopped).
  void JoinWork();

  void OnStart(int argc, char** argv) override;
  void OnStop() override;
  void OnShutdown() override;
  void OnSignout() override;

  // The device-state callback the service hands to its device monitor
  // (endpoint id, data flow 0 render, 1 capture, 2 other; device type).
  // Waits for a console user (a stop ends the wait and the call), then
  // refreshes the endpoint's entry in the context and decides its mode the
  // first time. Any thread.
  static void UpdateDeviceState(std::string endpoint, int data_flow, QORVAK::DeviceType type);

 private:
  void StartDeviceMonitor();
  void WaitUserLoginAndLoadConfig();
  void ServiceWorkerThread();
  void SetRecoveryThread();
  void RunApoCheckThread();
  void check_hkcr_thread();
  void MonitorAudioSessionThread();

  // Shared memory, the device-change event and the toast event as the
  // configuration asks; adds the link-mask bits. False when nothing is asked.
  bool PrepareSessionWatch();
  // Makes the named event, now or once it can be made, into slot.
  void MakeEvent(std::atomic<platform::ipc::Event*>& slot, const char* name, bool manual_reset);

  std::atomic<uint32_t> link_mask_{0};
  std::atomic<bool> rpc_done_{false};
  WorkPool pool_;
  NamedObjectRetry objects_;
};
