/*
 * Runs the service from start to stop. The start handler returns quickly because long work goes to
 * a pool, one thread per item: waiting for a console user, the RPC server, recovery settings and
 * registry clean-up. Once a user is found, configuration is loaded, the device monitor is started
 * and, if the configuration asks for it, a loop keeps the session watcher process running. The
 * items share the service context and the link mask, and the long waits look at one process-wide
 * stopping event. Stop sets that event first, asks the helper programs to exit and waits for them;
 * JoinWork then collects the pool threads.
 */
#include "SampleService.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "Config.h"
#include "ProcessHelper.h"
#include "RegistryHelper.h"
#include "RpcServer.h"
#include "ServiceContext.h"
#include "ServiceSeams.h"
#include "heartbeat_manager.h"
#include "shared_state.h"
#include "logging/logging.h"
#include "platform/ipc.h"
#include "platform/paths.h"
#include "platform/registry.h"

// The first flag is true from the start of MonitorAudioSessionThread to its return. The second
// records whether the last launch of the watcher succeeded; it does not follow the process, so it
// stays true between an exit and the next launch.
std::atomic<bool> session_monitor_running{false};
std::atomic<bool> session_watch_running{false};

namespace {

// Waits at stop for the helper programs, all against one deadline.
constexpr int kChildExitWaitMs = 10000;
// Between two starts of the session watcher.
constexpr int kWatcherRestartPauseMs = 2000;
// Between two looks for a console user.
constexpr int kUserPollMs = 2000;

constexpr const char* kStatusKey = "SOFTWARE\\WOW6432Node\\QorvakStatus";

// Stale APO class ids, in the order they are inspected.
constexpr const char* kStaleClassIds[] = {
    "{0099058B-5D54-4EDF-944D-E8187363997A}", "{AA53A6AB-0AE9-459C-B182-D390585B0486}",
    "{FF5C03A3-E727-4A81-AA24-A65894D48176}", "{001897D5-ADD1-4C31-90FD-34B06B8E7EE4}",
    "{0099058B-5D54-4EDF-944D-E8187363997B}",
};

// Created on the first call, which C++ makes thread-safe for a local static. Manual reset matters
// here: one set at stop has to be seen by every waiting item, however late it looks, and nothing
// in this file resets it.
platform::ipc::Event& local_event() {
  static auto e = platform::ipc::Event::create(true, false);
  return *e;
}

// Uses find rather than the index operator, so asking about an unknown key adds nothing to the
// table; an unknown key simply counts as no.
bool set_holds(const std::map<std::string, std::set<std::string>>& table, const std::string& key,
               const std::string& name) {
  auto it = table.find(key);
  return it != table.end() && it->second.count(name) > 0;
}

// What a make function of the named objects answers.
platform::ipc::Status made(bool ok, platform::ipc::Status error) {
  // A failure that came without an error code is turned into kNoSystemResources, so the retry
  // object never receives success for an object that was not made.
  if (ok) return platform::ipc::kSuccess;
  return error != platform::ipc::kSuccess ? error : platform::ipc::kNoSystemResources;
}

// Each byte is sign-extended, not decoded as UTF-8: 'a' (0x61) becomes 0x0061, but byte 0xC3
// becomes 0xFFC3. The exit message sent by OnStop is plain ASCII and passes unchanged.
std::u16string widen(const std::string& bytes) {
  std::u16string out;
  for (char c : bytes) out.push_back(char16_t(int16_t(int8_t(c))));
  return out;
}

}  // namespace

platform::ipc::Event& stopping_event() { return local_event(); }
platform::ipc::Event& start_monitor_event() {
  static auto e = platform::ipc::Event::create(true, false);
  return *e;
}
platform::ipc::Event& apo_session_event() {
  static auto e = platform::ipc::Event::create(true, false);
  return *e;
}

// Destroying a std::thread that is still joinable ends the program, so the pool has to collect its
// threads before the vector goes.
WorkPool::~WorkPool() { join(); }

// The item starts running at once on its own thread. The lock covers only the change to the
// vector, so an item may itself call submit.
void WorkPool::submit(std::function<void()> work) {
  std::lock_guard lk(mu_);
  threads_.emplace_back(std::move(work));
}

// Must not be called from inside an item: the thread would then try to join itself.
void WorkPool::join() {
  // An item may submit another (the login wait starts the device
  // enumeration): wait until no item is left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      // The threads are moved out under the lock and joined without it. Joining with the lock held
      // would deadlock with an item that is waiting in submit.
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
}

// The first enumeration of the endpoints, as a work item: the program's end
// joins it before the device monitor is released.
void CSampleService::StartDeviceMonitor() {
  pool_.submit([] {
    SVC_LOGA(LS_INFO, "AudioDeviceMonitor::StartMonitor", "AudioDeviceState StartMonitor");
    const ServiceSeams& seams = GetServiceSeams();
    if (seams.start_device_monitor) seams.start_device_monitor();
  });
}

CSampleService::CSampleService() : CServiceBase(kServiceName, true, true, false) {
  SetLaunchStopEvent(&stopping_event());
  // StartDeviceMonitor is also called by WaitUserLoginAndLoadConfig, so the monitor's start
  // function can be called more than once.
  SetFirstRequestWork({[this] { StartDeviceMonitor(); },
                       [](ServiceContext& context) {
                         const ServiceSeams& seams = GetServiceSeams();
                         if (seams.load_user_preferences) seams.load_user_preferences(context);
                       }});
}

// The join has to happen in the destructor body. The items capture this, and objects_, declared
// after pool_, would be destroyed before the pool's own destructor could wait for them.
CSampleService::~CSampleService() { pool_.join(); }

// Needs OnStart to have run: rpc_done_ is set only by ServiceWorkerThread, after RpcServerStart
// returns, and this loop ends on nothing else. The pool is joined last because the RPC item cannot
// end while the server is still running.
void CSampleService::JoinWork() {
  // The RPC server lives until the process ends; a stop that came while it
  // was still starting must reach it too.
  while (!rpc_done_) {
    RpcServerStop();
    stopping_event().wait(50);
  }
  pool_.join();
}

void CSampleService::OnStart(int, char**) {
  static constexpr const char* kTag = "CSampleService::OnStart";
  ServiceContext& ctx = GetServiceContext();
  SVC_LOGA(LS_INFO, kTag, "OnStart.......");
  pool_.submit([this] { WaitUserLoginAndLoadConfig(); });
  SVC_LOGA(LS_INFO, kTag, "Started background thread to wait for user login and load config");
  HeartbeatManager::instance().Start(1, 3);
  WriteEventLogEntry(L"CppWindowsService in OnStart", 4);
  pool_.submit([this] { ServiceWorkerThread(); });
  pool_.submit([this] { SetRecoveryThread(); });
  // The last argument selects manual reset. The first two events stay set and so reach every
  // waiter; the next two are auto-reset, where one set releases one waiter.
  MakeEvent(ctx.service_stop_event, "Global\\QorvakServiceStopEvent", true);
  MakeEvent(ctx.exit_autoreg_event, "Global\\exit_autoreg_event", true);
  MakeEvent(ctx.exit_loudness_event, "Global\\exit_loudness_event", false);
  MakeEvent(ctx.exit_new_se_model_event, "Global\\exit_new_se_model_event", false);
  objects_.make(std::string("CreateEvent ") + RegistryHelper::kSdkEventName, [] {
    platform::ipc::Status error = platform::ipc::kSuccess;
    return made(RegistryHelper::GetGlobalEvent(&error), error);
  });
  RegistryHelper::EnsureRegistryKeyExists(platform::reg::kLocalMachine, kStatusKey);
  pool_.submit([this] { RunApoCheckThread(); });
  pool_.submit([this] { check_hkcr_thread(); });

  // Without a configuration object all the optional parts below are skipped and the start still
  // succeeds. The tests use a local copy, and a feature whose seam is not set is passed over.
  if (Config* config = Config::instance()) {
    const Config c = config->snapshot();
    const ServiceSeams& seams = GetServiceSeams();
    if (c.wfc_cam && seams.make_camera_monitor) seams.make_camera_monitor();
    if (c.enable_doa_3d && seams.make_hid_controller) seams.make_hid_controller();
    if (set_holds(c.supported_functions_by_type, "internal", "auto_speaker_extraction")) {
      const std::string learning = std::string(kStatusKey) + "\\SelfLernning";
      const std::string visual = std::string(kStatusKey) + "\\VisualAudio";
      RegistryHelper::EnsureRegistryKeyExists(platform::reg::kLocalMachine, learning);
      RegistryHelper::EnsureRegistryValue(platform::reg::kLocalMachine, learning, "Opened", 0);
      RegistryHelper::EnsureRegistryKeyExists(platform::reg::kLocalMachine, visual);
      RegistryHelper::EnsureRegistryValue(platform::reg::kLocalMachine, visual, "state", 0);
    }
    if (c.hinge_invalid_dual && seams.make_hinge_sensor) seams.make_hinge_sensor();
  }
  SVC_LOGA(LS_INFO, kTag, "parent process OnStart successfully");
}

// Called after logon and again at each sign-out. Bits are only ever added to link_mask_, so a
// feature once asked for stays in the mask until the service object is gone.
bool CSampleService::PrepareSessionWatch() {
  Config* config = Config::instance();
  if (!config) return false;
  const Config c = config->snapshot();
  const bool a = set_holds(c.supported_functions_by_type, "internal", "auto_speaker_extraction");
  // Becomes true when "wearer" is listed for the usb type or for any single device.
  bool b = set_holds(c.supported_functions_by_type, "usb", "wearer");
  for (const auto& [device, functions] : c.supported_functions_by_device)
    b = b || functions.count("wearer") > 0;
  // Leaves before shared memory or an event is made when no feature needs them.
  if (!c.enable_downlink_monitor && !c.enable_apo_notification && !a && !b) return false;

  ServiceContext& ctx = GetServiceContext();
  objects_.make("parent process shared memory initilized", [] {
    platform::ipc::Status error = platform::ipc::kSuccess;
    if (InitializeSharedMemory(&error)) return platform::ipc::kSuccess;
    // Gives back whatever the failed attempt had set up, so that a later attempt does not start on
    // top of it. The error was already stored by the call above.
    ReleaseSharedMemory();
    return made(false, error);
  });
  MakeEvent(ctx.device_change_event, "Global\\QorvakDeviceChgEvent", false);
  // The downlink monitor or a gives 3 (bits 1 and 2); the notification or b gives 2. With only the
  // notification enabled the mask is 2; with both kinds it is 3 | 2 = 3.
  if (c.enable_downlink_monitor || a) link_mask_ |= 3;
  if (c.enable_apo_notification || b) {
    MakeEvent(ctx.apo_toast_event, "Global\\QorvakAPOToastEvent", false);
    link_mask_ |= 2;
  }
  return true;
}

// The function given to objects_ may run after this call has returned. It keeps a reference to
// slot and the bare name pointer, so both must outlive it; the callers pass context members and
// string literals. The slot is written only on success, so its readers must test for null, as
// OnStop does.
void CSampleService::MakeEvent(std::atomic<platform::ipc::Event*>& slot, const char* name,
                               bool manual_reset) {
  objects_.make(std::string("CreateEvent ") + name, [&slot, name, manual_reset] {
    platform::ipc::Status error = platform::ipc::kSuccess;
    platform::ipc::Event* event = create_event(name, manual_reset, &error);
    if (event) slot = event;
    return made(event != nullptr, error);
  });
}

// Does its work at most once: the first non-empty path leads to the break, and a stop before that
// ends the loop with nothing loaded.
void CSampleService::WaitUserLoginAndLoadConfig() {
  static constexpr const char* kTag = "WaitUserLoginAndLoadConfig";
  SVC_LOGA(LS_INFO, kTag, "WaitUserLoginAndLoadConfig thread started, waiting for user login...");
  while (stopping_event().wait(0) != platform::ipc::kWaitObject0) {
    const std::string path = QORVAK::GetCurrentUserAppDataPath();
    if (path.empty()) {
      // Tested again after the wait; a stop ends the wait at once.
      stopping_event().wait(kUserPollMs);
      continue;
    }
    SVC_LOGA(LS_INFO, kTag, "User logged in, path: %s", path.c_str());
    LoadConfigToContext(GetServiceContext());
    SVC_LOGA(LS_INFO, kTag, "WaitUserLoginAndLoadConfig] User preferences loaded to context");
    StartDeviceMonitor();
    // PrepareSessionWatch has to come before the submit, because MonitorAudioSessionThread reads
    // link_mask_ once at its beginning. When it returns false no watcher is started.
    if (PrepareSessionWatch()) {
      SVC_LOGA(LS_INFO, kTag, "start AudioManager link %d", int(link_mask_.load()));
      pool_.submit([this] { MonitorAudioSessionThread(); });
    }
    break;
  }
  SVC_LOGA(LS_INFO, kTag, "WaitUserLoginAndLoadConfig thread exiting");
}

void CSampleService::ServiceWorkerThread() {
  const uint32_t status = RpcServerStart();
  // Set on success and failure alike; otherwise JoinWork would wait forever after a failed start.
  // On failure the exit code is recorded before Stop is called.
  rpc_done_ = true;
  if (status != 0) {
    SetFailureExitCode(status);
    Stop();
  }
  SVC_LOGA(LS_INFO, "ServiceWorkerThread", "ServiceWorkerThread return");
}

void CSampleService::SetRecoveryThread() {
  static constexpr const char* kTag = "SetRecoveryThread";
  const std::string record =
      "HKEY_LOCAL_MACHINE\\" + platform::proc::service_key(kServiceName);
  if (!RegistryHelper::keyExists(record)) {
    // A foreground run that was never installed has nothing to set.
    SVC_LOGA(LS_INFO, kTag, "OpenService failed w/err 0x%08lx, recovery actions not set", 1060L);
    return;
  }
  SVC_LOGA(LS_INFO, kTag, "ChangeServiceConfig2...");
  RegistryHelper::writeDWORDValue(record, "FailureResetPeriod", 86400);
  // A comma-separated list of action/number pairs in order: two restarts, then no action.
  RegistryHelper::writeValue(record, "FailureActions",
                             "restart/120000,restart/120000,none/120000");
  SVC_LOGA(LS_INFO, kTag, "ChangeServiceConfig2 return");
}

// The probe is optional: if the file cannot be opened, nothing is run. The child is not added to
// child_processes, so the deadline in OnStop does not cover it; this item holds the pool join
// until the child has ended.
void CSampleService::RunApoCheckThread() {
  const std::string probe = ServiceFolder() + "QorvakFxProbe";
  FILE* f = std::fopen(probe.c_str(), "rb");
  if (!f) return;
  std::fclose(f);
  int error = 0;
  auto child = platform::proc::spawn(probe, {probe, "--check", "on"}, {}, nullptr, &error);
  if (child) child->wait(-1);
}

// Removes registrations whose server file is gone. An id without an InProcServer32 key is passed
// over entirely, including its AudioEngine entry.
void CSampleService::check_hkcr_thread() {
  static constexpr const char* kTag = "check_hkcr_thread";
  for (const char* id : kStaleClassIds) {
    const std::string clsid = std::string("HKEY_CLASSES_ROOT\\CLSID\\") + id;
    const std::string server = clsid + "\\InProcServer32";
    if (!RegistryHelper::keyExists(server)) continue;
    const std::string path = RegistryHelper::readValue(server, "");
    struct stat st {};
    // An empty path, a failed stat and a path that is not a regular file, such as a directory, all
    // count as missing and lead to the deletion below.
    const bool file = !path.empty() && ::stat(platform::native_path(path).c_str(), &st) == 0 &&
                      S_ISREG(st.st_mode);
    if (file) continue;
    // Deletes the whole class key, not just its InProcServer32 part.
    RegistryHelper::deleteKey(clsid);
    SVC_LOGA(LS_INFO, kTag, "delete invaild key in clsid %s", id);
    const std::string apo = std::string("HKEY_CLASSES_ROOT\\AudioEngine\\AudioProcessingObjects\\") + id;
    if (RegistryHelper::keyExists(apo)) {
      RegistryHelper::deleteKey(apo);
      SVC_LOGA(LS_INFO, kTag, "delete invaild key in audioengine %s", id);
    }
  }
}

// Owns the watcher process for as long as the service runs. Restarts take one route only:
// something sets start_monitor_event and the loop reacts, so launches never overlap.
void CSampleService::MonitorAudioSessionThread() {
  static constexpr const char* kTag = "MonitorAudioSessionThread";
  SVC_LOGA(LS_INFO, kTag, "MonitorAudioSessionThread Begin...");
  session_monitor_running = true;
  // Built once, so every restart passes the same mask as the first launch, even if OnSignout has
  // added bits since.
  const std::string mask = std::to_string(link_mask_.load());
  ServiceContext& ctx = GetServiceContext();
  // Only signals; the restart itself is done by the loop. It captures nothing, so it stays valid
  // whenever it is called.
  auto on_exit = [] {
    SVC_LOGA(LS_INFO, "WaitAppExitCallback", "WaitAppExitCallback...");
    start_monitor_event().set();
  };
  ProcessHandle watcher = CreateProcessFromService("QorvakSessionWatch.exe", {mask});
  if (watcher) {
    AppendChildProcess(ctx, watcher);
    watcher->on_exit(on_exit);
    session_watch_running = true;
  } else {
    SVC_LOGA(LS_INFO, kTag, "CreateProcessFromService failed before in while");
    session_watch_running = false;
  }
  // The starting point for noticing that the audio service was restarted under a new process id.
  pid_t audiosrv = GetServiceProcessId("Audiosrv");
  SVC_LOGA(LS_INFO, kTag, "[Before in while] Audiosrv service pid = %d", int(audiosrv));

  platform::ipc::Event* events[] = {&stopping_event(), &start_monitor_event(),
                                    &apo_session_event()};
  for (;;) {
    const uint32_t r = platform::ipc::wait_any(events, 3, platform::ipc::kInfinite);
    if (r == platform::ipc::kWaitObject0) break;
    if (r == platform::ipc::kWaitObject0 + 1) {
      SVC_LOGA(LS_INFO, kTag, "restart QorvakSessionWatch.exe begin");
      if (watcher) {
        // The callback is removed before the handle is dropped, so the old process cannot set the
        // event again and cause a second restart.
        watcher->on_exit(nullptr);
        RemoveChildProcess(ctx, watcher.get());
        watcher.reset();
      }
      SVC_LOGA(LS_INFO, kTag, "restart QorvakSessionWatch.exe begin [1]");
      watcher = CreateProcessFromService("QorvakSessionWatch.exe", {mask});
      if (watcher) {
        AppendChildProcess(ctx, watcher);
        watcher->on_exit(on_exit);
        session_watch_running = true;
        SVC_LOGA(LS_INFO, kTag, "restart QorvakSessionWatch.exe begin [2]");
      } else {
        SVC_LOGA(LS_INFO, kTag, "CreateProcessFromService failed in while");
        session_watch_running = false;
      }
      // The event is manual reset: left set, it would make wait_any return at once and start the
      // watcher over and over.
      start_monitor_event().reset();
      // A watcher that ended at once may have set the event before the
      // reset above (its exit callback then runs here, at registration):
      // it is still started again.
      if (watcher && watcher->ended()) start_monitor_event().set();
      // No restart sooner than this after the last; a stop cuts it short.
      stopping_event().wait(kWatcherRestartPauseMs);
      SVC_LOGA(LS_INFO, kTag, "restart QorvakSessionWatch.exe end");
    } else if (r == platform::ipc::kWaitObject0 + 2) {
      const pid_t pid = GetServiceProcessId("Audiosrv");
      SVC_LOGA(LS_INFO, kTag, "Audiosrv service pid = %d", int(pid));
      if (pid != 0) {
        // Terminating is enough: the exit callback sets start_monitor_event and the next pass
        // launches a new watcher. With 900 remembered, an answer of 900 changes nothing and 1200
        // ends the watcher. An answer of 0 is ignored and 900 stays remembered, so the change is
        // still seen once a new id appears.
        if (pid != audiosrv && watcher) watcher->terminate();
        audiosrv = pid;
      }
      apo_session_event().reset();
    } else {
      break;
    }
  }
  // An exit during stop should no longer ask for a restart. The handle stays in the context's
  // child list, where OnStop waits for it.
  if (watcher) watcher->on_exit(nullptr);
  session_monitor_running = false;
  SVC_LOGA(LS_VERBOSE, kTag, "MonitorAudioSessionThread return");
}

// The result is not used: this refreshes the shared objects and the mask but starts no monitor
// thread.
void CSampleService::OnSignout() {
  static constexpr const char* kTag = "CSampleService::OnSignout";
  SVC_LOGA(LS_INFO, kTag, "OnSignout...");
  PrepareSessionWatch();
}

void CSampleService::OnStop() {
  static constexpr const char* kTag = "CSampleService::OnStop";
  ServiceContext& ctx = GetServiceContext();
  // Comes first so that the monitor loop ends instead of replacing a watcher that exits because of
  // the requests below.
  stopping_event().set();
  objects_.stop();
  SVC_LOGA(LS_INFO, kTag, "Killing Child Processes");
  const std::string exit_message = nlohmann::json{{"request", "exit"}}.dump();
  SVC_LOGA(LS_VERBOSE, kTag, "ws_context %s", exit_message.c_str());
  WriteToSharedMemory(widen(exit_message).c_str());
  // The exit request goes out twice, as a shared-memory message and as this event. The slot is
  // null if the event could not be made.
  if (platform::ipc::Event* stop = ctx.service_stop_event.load()) stop->set();

  std::vector<ProcessHandle> children;
  {
    std::lock_guard lk(ctx.child_processes_lock);
    // Waits on a copy, so the lock is not held for up to ten seconds.
    children = ctx.child_processes;
  }
  if (!children.empty()) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildExitWaitMs);
    bool all = true;
    for (const ProcessHandle& child : children) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Each child gets what is left of the shared deadline: if the first takes 7000 ms, the
      // second has 3000 ms. Once the time is used up the wait is 0, never negative, and only
      // checks whether the child has ended. A child that stays longer is logged, not terminated.
      if (!child->wait(int(std::max<int64_t>(0, left.count())))) all = false;
    }
    if (all)
      SVC_LOGA(LS_INFO, kTag, "all child process exited");
    else
      SVC_LOGA(LS_ERROR, kTag, "error some child processs don't exit properly");
  }
  {
    std::lock_guard lk(ctx.child_processes_lock);
    ctx.child_processes.clear();
  }
  // The named events stay open until the process ends: RPC handlers may
  // still set them.
  HeartbeatManager::instance().Stop();
  const ServiceSeams& seams = GetServiceSeams();
  if (seams.usage_tracker_shutdown) seams.usage_tracker_shutdown();
  if (seams.release_hinge_sensor) seams.release_hinge_sensor();
  SVC_LOGA(LS_INFO, kTag, "Killing Child Processes end");
}

// The short path: it wakes the waiting items and releases the sensor, but does not message or wait
// for the helper programs.
void CSampleService::OnShutdown() {
  SVC_LOGA(LS_INFO, "CSampleService::OnShutdown", "service shutting down.......");
  stopping_event().set();
  const ServiceSeams& seams = GetServiceSeams();
  if (seams.release_hinge_sensor) seams.release_hinge_sensor();
}
