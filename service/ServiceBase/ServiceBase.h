// The service frame: status reports, the control handler and the run loop.
//
// Here the program runs in the foreground: SIGTERM and SIGINT are the stop
// control (also at system shut-down, so the shut-down control never comes),
// and a logon is the console-user file naming a new user, which the run
// loop turns into the session-change control. Controls run one at a time on
// the thread that called Run, as the dispatcher's thread runs them.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// Service states.
enum ServiceState : uint32_t {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
  SERVICE_CONTINUE_PENDING = 5,
  SERVICE_PAUSE_PENDING = 6,
  SERVICE_PAUSED = 7,
};

// Controls and session events the handler takes.
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
constexpr uint32_t SERVICE_CONTROL_SESSIONCHANGE = 14;
constexpr uint32_t WTS_CONSOLE_CONNECT = 1;
constexpr uint32_t WTS_SESSION_LOGON = 5;

constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
constexpr uint32_t SERVICE_ACCEPT_SESSIONCHANGE = 0x80;

struct ServiceStatus {
  uint32_t current_state = SERVICE_START_PENDING;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t checkpoint = 0;
};

// A failure an operation raises with a system error code.
struct ServiceError {
  uint32_t code;
};

class CServiceBase {
 public:
  CServiceBase(const std::string& name, bool can_stop, bool can_shutdown, bool can_pause_continue);
  virtual ~CServiceBase();
  CServiceBase(const CServiceBase&) = delete;
  CServiceBase& operator=(const CServiceBase&) = delete;

  // Runs the service until it has stopped. Call with SIGTERM and SIGINT
  // blocked in every thread (BlockStopSignals before any thread starts).
  static bool Run(CServiceBase& service, int argc, char** argv);
  static void BlockStopSignals();

  // The control handler (dispatcher thread).
  static uint32_t ServiceCtrlHandler(uint32_t control, uint32_t event_type);

  void Start(int argc, char** argv);
  void Stop();
  void Pause();
  void Continue();
  void Shutdown();

  const std::string& name() const { return name_; }
  ServiceStatus status() const;

  virtual void WriteEventLogEntry(const std::wstring& text, uint16_t level);
  void WriteErrorLogEntry(const std::wstring& function, uint32_t error);

  // Reports SERVICE_STOPPED with this exit code at the end: a run that
  // failed ends the program with a non-zero code.
  void SetFailureExitCode(uint32_t code);

 protected:
  virtual void OnStart(int argc, char** argv) {}
  virtual void OnStop() {}
  virtual void OnPause() {}
  virtual void OnContinue() {}
  virtual void OnShutdown() {}
  virtual void OnSignout() {}

  void SetServiceStatus(uint32_t state, uint32_t exit_code = 0);

 private:
  std::string name_;
  mutable std::mutex status_mu_;  // reports from two threads never interleave
  ServiceStatus status_;
  std::atomic<bool> stop_started_{false};
  std::atomic<uint32_t> failure_code_{0};
};

// The program's usage text: the options that exist (four lines).
const char* UsageText();

// Sets up the service log as the start does: the file in C:\QorvakTest when
// the DWORD EnableLog is 1, else the memory ring.
void SetUpStartLogging();
