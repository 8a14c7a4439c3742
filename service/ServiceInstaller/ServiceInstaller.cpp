#include "ServiceInstaller.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ProcessHelper.h"
#include "RegistryHelper.h"
#include "logging/logging.h"
#include "platform/process.h"
#include "platform/rpc.h"

namespace {

constexpr long kErrorServiceExists = 1073;
constexpr long kErrorServiceDoesNotExist = 1060;
// How long a removal waits for the service to stop.
constexpr int kStopWaitSteps = 60;
// How long an installation waits for the started service to answer on its
// socket before it reports the start: far above a start on a loaded machine
// (well under a second), so that a service that ends at once is seen.
constexpr int kStartAnswerMs = 30000;

// "failed w/err 0x%08lx (meaning)": the number as the system's tools show
// it, and what it says.
void say_failed(const char* tag, const char* function, long code) {
  const std::string meaning = ErrorMeaning(uint32_t(code));
  SVC_LOGA(LS_ERROR, tag, "%s failed w/err 0x%08lx (%s)\n", function, code, meaning.c_str());
  std::fprintf(stderr, "%s failed w/err 0x%08lx (%s)\n", function, code, meaning.c_str());
  std::fflush(stderr);
}

std::string record_path(const std::string& name) {
  return "HKEY_LOCAL_MACHINE\\" + platform::proc::service_key(name);
}

// The service log is not set up for these commands: the console shows the
// results as well.
void say(FILE* to, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(to, format, ap);
  va_end(ap);
  std::fflush(to);
}

}  // namespace

std::string ErrorMeaning(uint32_t code) {
  switch (code) {
    case 0: return "no error";
    case 5: return "access is denied";
    case 1060: return "the service does not exist";
    case 1063: return "the program was not started as a service";
    case 1073: return "the service already exists";
    case 1740: return "another service already owns the endpoint";
    default: break;
  }
  // The other numbers the start passes on are the system's own.
  char text[128] = "";
  const char* said = ::strerror_r(int(code), text, sizeof text);
  return said && *said ? said : "unknown error";
}

bool InstallService(const std::string& name, const std::string& display_name,
                    uint32_t start_type) {
  static constexpr const char* kTag = "InstallService";
  SVC_LOGA(LS_INFO, kTag, "before InstallService");
  const std::string folder = ServiceFolder();
  if (folder.empty()) {
    say_failed(kTag, "GetModuleFileName", long(errno));
    return false;
  }
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  const std::string image(exe, n > 0 ? size_t(n) : 0);
  const std::string record = record_path(name);
  const std::string endpoint = platform::rpc::endpoint_path();
  if (RegistryHelper::keyExists(record)) {
    if (platform::proc::service_process_id(name) > 0 || platform::rpc::server_answers(endpoint)) {
      SVC_LOGA(LS_ERROR, kTag, "%s is already installed and running.\n", name.c_str());
      say(stderr, "%s is already installed and running.\n", name.c_str());
      return false;
    }
    say_failed(kTag, "CreateService", kErrorServiceExists);
    say(stderr, "%s is installed but not running: -remove deletes its record.\n", name.c_str());
    return false;
  }
  // A service started in the foreground holds the socket: the one started
  // here would end at once, so install nothing.
  if (platform::rpc::server_answers(endpoint)) {
    SVC_LOGA(LS_ERROR, kTag, "%s is already running (its socket: %s)\n", name.c_str(),
             endpoint.c_str());
    say(stderr, "%s is already running (its socket: %s), not installed: stop it first.\n",
        name.c_str(), endpoint.c_str());
    return false;
  }
  const bool written = RegistryHelper::createKey(record) &&
                       RegistryHelper::writeValue(record, "DisplayName", display_name) &&
                       RegistryHelper::writeValue(record, "ImagePath", image) &&
                       RegistryHelper::writeValue(record, "ObjectName", "LocalSystem") &&
                       RegistryHelper::writeDWORDValue(record, "Type", 0x10) &&
                       RegistryHelper::writeDWORDValue(record, "Start", start_type) &&
                       RegistryHelper::writeDWORDValue(record, "ErrorControl", 1);
  if (!written) {
    say_failed(kTag, "CreateService", 5L);
    RegistryHelper::deleteKey(record);
    return false;
  }
  SVC_LOGA(LS_INFO, kTag, "%s is installed.\n", name.c_str());
  say(stdout, "%s is installed.\n", name.c_str());

  platform::proc::SpawnOptions options;
  options.new_session = true;
  options.quiet = true;
  int error = 0;
  auto child = platform::proc::spawn(image, {image}, options, nullptr, &error);
  if (!child || !platform::proc::set_service_process(name, child->pid(), false)) {
    if (child) child->terminate();
    say_failed(kTag, "StartService", long(error));
    // A record without its service would refuse the next installation.
    RegistryHelper::deleteKey(record);
    return false;
  }
  // Started means answering: a service that ends instead (another one took
  // the socket meanwhile, or it failed to start) leaves no record behind.
  const auto waited_since = std::chrono::steady_clock::now();
  while (!platform::rpc::server_answers(endpoint) && !child->ended() &&
         std::chrono::steady_clock::now() - waited_since < std::chrono::milliseconds(kStartAnswerMs))
    child->wait(50);
  if (child->ended()) {
    const int status = child->exit_status();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    SVC_LOGA(LS_ERROR, kTag, "StartService failed: the service ended with exit code %d\n", code);
    say(stderr, "StartService failed: the service ended with exit code %d\n", code);
    if (platform::rpc::server_answers(endpoint))
      say(stderr, "%s is already running (its socket: %s)\n", name.c_str(), endpoint.c_str());
    RegistryHelper::deleteKey(record);
    SVC_LOGA(LS_INFO, kTag, "%s is removed.\n", name.c_str());
    say(stderr, "%s is removed.\n", name.c_str());
    return false;
  }
  SVC_LOGA(LS_INFO, kTag, "%s is started.\n", name.c_str());
  say(stdout, "%s is started.\n", name.c_str());
  return true;
}

bool UninstallService(const std::string& name) {
  static constexpr const char* kTag = "UninstallService";
  const std::string record = record_path(name);
  if (!RegistryHelper::keyExists(record)) {
    say_failed(kTag, "OpenService", kErrorServiceDoesNotExist);
    return false;
  }
  bool stopped = true;
  const pid_t pid = platform::proc::service_process_id(name);
  if (pid > 0 && ::kill(pid, SIGTERM) == 0) {
    const uint64_t start = platform::proc::process_start_ticks(pid);
    SVC_LOGA(LS_INFO, kTag, "Stopping %s.", name.c_str());
    say(stdout, "Stopping %s.", name.c_str());
    int steps = 0;
    for (; steps < kStopWaitSteps && platform::proc::is_running(pid, start); ++steps) {
      ::sleep(1);
      if (!platform::proc::is_running(pid, start)) break;
      SVC_LOGA(LS_INFO, kTag, ".");
      say(stdout, ".");
    }
    stopped = !platform::proc::is_running(pid, start);
    if (stopped) {
      SVC_LOGA(LS_INFO, kTag, "\n%s is stopped.\n", name.c_str());
      say(stdout, "\n%s is stopped.\n", name.c_str());
    } else {
      SVC_LOGA(LS_ERROR, kTag, "\n%s failed to stop.\n", name.c_str());
      say(stderr, "\n%s failed to stop.\n", name.c_str());
    }
  }
  const long deleted = RegistryHelper::deleteKey(record);
  if (deleted != 0) {
    say_failed(kTag, "DeleteService", deleted);
    return false;
  }
  SVC_LOGA(LS_INFO, kTag, "%s is removed.\n", name.c_str());
  say(stdout, "%s is removed.\n", name.c_str());
  return stopped;
}
