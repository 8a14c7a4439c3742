/*
 * Carries a service through its life on two threads: Run starts one that executes Start, while the
 * calling thread waits for stop signals and polls the reported state and the console user. What
 * the loop sees becomes a control for ServiceCtrlHandler, which calls the matching operation on
 * the registered object. Start, Stop, Pause, Continue and Shutdown wrap virtual hooks, report
 * states around them and catch what the hooks throw. The two threads share the status behind a
 * mutex, and the stop flag and failure code as atomics. BlockStopSignals has to come before Run.
 */
#include "ServiceBase.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "Config.h"
#include "RegistryHelper.h"
#include "RpcServer.h"
#include "ServiceSeams.h"
#include "common/helpers.h"
#include "shared_state.h"
#include "logging/logging.h"
#include "platform/session.h"

namespace {

// The object that receives the controls. Run sets it and the destructor clears it; while it is
// null, ServiceCtrlHandler returns without acting.
CServiceBase* g_service = nullptr;
// Checkpoints of the pending states; shared by all reports.
uint32_t g_checkpoint = 1;  // guarded by the reporting object's status lock

constexpr const char* kQorvakKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Qorvak";

void start_up_lines() {
  static constexpr const char* kTag = "CServiceBase::Start";
  const ServiceSeams& seams = GetServiceSeams();
  const std::wstring version = GetServiceVersion();
  const std::wstring tag = GetBuildTag();
  SVC_LOGW(LS_INFO, kTag, L"%s by %s", version.c_str(), tag.c_str());
  SVC_LOGA(LS_INFO, kTag, "********************system info********************");
  const std::wstring computer = GetComputerNameString();
  SVC_LOGW(LS_INFO, kTag, L"computer  name: %s", computer.c_str());
  // Calling an empty std::function throws, so an unbound seam is answered here with an empty
  // string, and below with an empty list.
  const std::wstring build = seams.windows_build_info ? seams.windows_build_info() : L"";
  SVC_LOGW(LS_INFO, kTag, L"system version: %s", build.c_str());
  const std::vector<AudioBusDevice> devices =
      seams.list_audio_bus_devices ? seams.list_audio_bus_devices() : std::vector<AudioBusDevice>{};
  if (!devices.empty()) {
    SVC_LOGA(LS_INFO, kTag, "audio hardware: ");
    for (size_t i = 0; i < devices.size(); ++i) {
      SVC_LOGW(LS_INFO, kTag, L"   %d: %s", int(i), devices[i].display_name.c_str());
      for (const std::wstring& id : devices[i].hardware_ids)
        SVC_LOGW(LS_INFO, kTag, L"   -: %s", id.c_str());
    }
  }
  SVC_LOGA(LS_INFO, kTag, "********************system info********************");
}

}  // namespace

// The static is built on the first call, so bindings can be set from any start-up code without
// depending on initialisation order.
ServiceSeams& GetServiceSeams() {
  static ServiceSeams seams;
  return seams;
}

const char* UsageText() {
  return "Parameters:\n"
         " (none)    to run the service in the foreground; SIGTERM or SIGINT stops it.\n"
         " -install  to install the service and start it in the background.\n"
         " -remove   to stop the service and remove it.\n"
         " --help    to print this text.\n";
}

void SetUpStartLogging() {
  const bool to_file = RegistryHelper::valueExists(kQorvakKey, "EnableLog") &&
                       RegistryHelper::readDWORDValue(kQorvakKey, "EnableLog") == 1;
  SetUpServiceLogging(to_file);
}

CServiceBase::CServiceBase(const std::string& name, bool can_stop, bool can_shutdown,
                           bool can_pause_continue)
    : name_(name) {
  // Session changes are accepted whatever the arguments. With stop and shutdown allowed but not
  // pause, the mask is 0x80 | 0x1 | 0x4 = 0x85.
  uint32_t accepted = SERVICE_ACCEPT_SESSIONCHANGE;
  if (can_stop) accepted |= SERVICE_ACCEPT_STOP;
  if (can_shutdown) accepted |= SERVICE_ACCEPT_SHUTDOWN;
  if (can_pause_continue) accepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
  status_.controls_accepted = accepted;
}

CServiceBase::~CServiceBase() {
  // The comparison keeps the registration intact when some other instance is destroyed.
  if (g_service == this) g_service = nullptr;
}

namespace {
// Set by a stop signal that reached a thread other than the run loop's; a
// lock-free atomic, as the handler runs on one thread and the loop reads it
// on another.
std::atomic<bool> g_stop_signal{false};
// A signal handler may touch an atomic only if it is lock-free; a platform where this one needs a
// lock fails to build.
static_assert(std::atomic<bool>::is_always_lock_free);
void NoteStopSignal(int) { g_stop_signal.store(true, std::memory_order_relaxed); }
}  // namespace

void CServiceBase::BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // This changes the calling thread's mask, which threads created later inherit. Blocked signals
  // stay pending until sigtimedwait in Run collects them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Libraries start threads before main (the BLAS thread pool) with these
  // signals unblocked; a stop signal the kernel hands to one of them must
  // not kill the process, only ask the run loop to stop.
  struct sigaction sa {};
  sa.sa_handler = NoteStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

bool CServiceBase::Run(CServiceBase& service, int argc, char** argv) {
  g_service = &service;
  // Read before the loop, so a user who is already logged on is not reported as a new logon.
  std::optional<std::string> last_user = platform::console_user();
  std::thread service_thread([&] { service.Start(argc, argv); });
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  for (;;) {
    // 200 ms in nanoseconds. On a timeout sigtimedwait returns -1 and the loop goes on to its
    // polled checks, so this also sets the pace of those.
    timespec step{0, 200 * 1000 * 1000};
    const int sig = sigtimedwait(&set, nullptr, &step);
    if (sig == SIGTERM || sig == SIGINT || g_stop_signal.load(std::memory_order_relaxed)) {
      ServiceCtrlHandler(SERVICE_CONTROL_STOP, 0);
      break;
    }
    // Start reports SERVICE_STOPPED when it fails; without this check the loop would wait for a
    // signal although nothing runs.
    if (service.status().current_state == SERVICE_STOPPED) break;
    // A logon: the console-user file names a user it did not name before.
    std::optional<std::string> user = platform::console_user();
    if (user && user->empty()) user.reset();
    // Compared with the previous poll, so a user who leaves and returns counts as a new logon: A,
    // none, A sends the control on the second A.
    if (user && user != last_user) ServiceCtrlHandler(SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON);
    // Logged so a logoff can be told from a poll that has not run yet.
    if (!user && last_user && !last_user->empty())
      SVC_LOGA(LS_INFO, "CServiceBase::Run", "console user gone");
    last_user = user;
  }
  // The thread's lambda holds references to this frame, and destroying a joinable std::thread
  // terminates the program. A stop during a slow start therefore waits here until OnStart returns.
  service_thread.join();
  return true;
}

uint32_t CServiceBase::ServiceCtrlHandler(uint32_t control, uint32_t event_type) {
  CServiceBase* s = g_service;
  if (!s) return 0;
  switch (control) {
    case SERVICE_CONTROL_STOP: s->Stop(); break;
    case SERVICE_CONTROL_PAUSE: s->Pause(); break;
    case SERVICE_CONTROL_CONTINUE: s->Continue(); break;
    case SERVICE_CONTROL_SHUTDOWN: s->Shutdown(); break;
    case SERVICE_CONTROL_SESSIONCHANGE:
      if (event_type == WTS_CONSOLE_CONNECT || event_type == WTS_SESSION_LOGON) {
        SVC_LOGA(LS_INFO, "CServiceBase::ServiceCtrlHandler", "new user");
        // The flag and the Config instance are reset before the hook, so OnSignout already runs
        // without the previous user's settings. The hook is called at the next logon, as a user's
        // leaving sends no control.
        user_settings_loaded = false;
        Config::reset_instance();
        s->OnSignout();
      }
      break;
    default: break;
  }
  return 0;
}

// Returns a copy made under the lock, so the four fields belong to the same report.
ServiceStatus CServiceBase::status() const {
  std::lock_guard lk(status_mu_);
  return status_;
}

void CServiceBase::SetServiceStatus(uint32_t state, uint32_t exit_code) {
  std::lock_guard lk(status_mu_);
  status_.current_state = state;
  status_.win32_exit_code = exit_code;
  status_.controls_accepted |= SERVICE_ACCEPT_SESSIONCHANGE;
  // Running and stopped report 0; the other states, paused included, take the next number. A first
  // start reports 1, then 0 when running, and a stop after it reports 2.
  status_.checkpoint =
      (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : g_checkpoint++;
  // Logged while the lock is held, so the log shows reports in the order they took effect.
  SVC_LOGA(LS_VERBOSE, "CServiceBase::SetServiceStatus", "state %u exit code %u checkpoint %u",
           state, exit_code, status_.checkpoint);
}

// Stop reads the code after OnStop returns, so the hook itself can still set it.
void CServiceBase::SetFailureExitCode(uint32_t code) { failure_code_ = code; }

// The low byte of the level decides: 0x0102 counts as 2 and logs an error, while 4 logs as
// information.
void CServiceBase::WriteEventLogEntry(const std::wstring& text, uint16_t level) {
  // Event tracing goes to the program's own log.
  const LogSeverity severity = (level & 0xFF) <= 2 ? LS_ERROR : LS_INFO;
  SVC_LOGW(severity, "CServiceBase::WriteEventLogEntry", L"%s", text.c_str());
}

void CServiceBase::WriteErrorLogEntry(const std::wstring& function, uint32_t error) {
  wchar_t text[260];
  // The code is shown as eight hex digits: 1060 becomes 0x00000424.
  std::swprintf(text, 260, L"%ls failed w/err 0x%08lx", function.c_str(), (unsigned long)error);
  WriteEventLogEntry(text, 2);
}

void CServiceBase::Start(int argc, char** argv) {
  // Comes first, so that the lines below reach the log the registry selects.
  SetUpStartLogging();
  start_up_lines();
  WriteEventLogEntry(L"Service trying to start.", 2);
  try {
    SetServiceStatus(SERVICE_START_PENDING);
    OnStart(argc, argv);
    // A stop that came while the start was pending stands.
    if (!stop_started_) SetServiceStatus(SERVICE_RUNNING);
  } catch (const ServiceError& e) {
    WriteErrorLogEntry(L"Service Start", e.code);
    // A code of 0 becomes 1, and a Stop that still follows the failed start reports this value
    // instead of 0.
    failure_code_ = e.code ? e.code : 1;
    SetServiceStatus(SERVICE_STOPPED, e.code);
  } catch (...) {
    WriteEventLogEntry(L"Service failed to start.", 2);
    // A failed start must not look like a clean stop.
    failure_code_ = 1;
    SetServiceStatus(SERVICE_STOPPED, 1);
  }
}

void CServiceBase::Stop() {
  // The first caller does the work and later calls return at once, even after a failed stop.
  // Setting the flag before anything else also lets Start see the stop and skip its running
  // report.
  if (stop_started_.exchange(true)) return;
  // Kept so that a failed stop can report the state the service was in before.
  const uint32_t original = status().current_state;
  try {
    SetServiceStatus(SERVICE_STOP_PENDING);
    OnStop();
    SetServiceStatus(SERVICE_STOPPED, failure_code_);
  } catch (const ServiceError& e) {
    WriteErrorLogEntry(L"Service Stop", e.code);
    SetServiceStatus(original);
  } catch (...) {
    WriteEventLogEntry(L"Service failed to stop.", 2);
    SetServiceStatus(original);
  }
  // Comes last, as the branches above still write to the log.
  base::shutdown_logging();
}

// A failed pause reports running again, since the service is taken to have kept working; Continue
// mirrors this by falling back to paused.
void CServiceBase::Pause() {
  try {
    SetServiceStatus(SERVICE_PAUSE_PENDING);
    OnPause();
    SetServiceStatus(SERVICE_PAUSED);
  } catch (const ServiceError& e) {
    WriteErrorLogEntry(L"Service Pause", e.code);
    SetServiceStatus(SERVICE_RUNNING);
  } catch (...) {
    WriteEventLogEntry(L"Service failed to pause.", 2);
    SetServiceStatus(SERVICE_RUNNING);
  }
}

void CServiceBase::Continue() {
  try {
    SetServiceStatus(SERVICE_CONTINUE_PENDING);
    OnContinue();
    SetServiceStatus(SERVICE_RUNNING);
  } catch (const ServiceError& e) {
    WriteErrorLogEntry(L"Service Continue", e.code);
    SetServiceStatus(SERVICE_PAUSED);
  } catch (...) {
    WriteEventLogEntry(L"Service failed to resume.", 2);
    SetServiceStatus(SERVICE_PAUSED);
  }
}

// Reports no pending state, so when the hook throws, the last reported state simply stays.
void CServiceBase::Shutdown() {
  try {
    OnShutdown();
    SetServiceStatus(SERVICE_STOPPED);
  } catch (const ServiceError& e) {
    WriteErrorLogEntry(L"Service Shutdown", e.code);
  } catch (...) {
    WriteEventLogEntry(L"Service failed to shut down.", 2);
  }
}
