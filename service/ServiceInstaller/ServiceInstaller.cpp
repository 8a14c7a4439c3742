#include "ServiceInstaller.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "ProcessHelper.h"
#include "RegistryHelper.h"
#include "logging/logging.h"
#include "platform/process.h"

namespace {

constexpr long kErrorServiceExists = 1073;
constexpr long kErrorServiceDoesNotExist = 1060;
// How long a removal waits for the service to stop.
constexpr int kStopWaitSteps = 60;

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

bool InstallService(const std::string& name, const std::string& display_name,
                    uint32_t start_type) {
  static constexpr const char* kTag = "InstallService";
  SVC_LOGA(LS_INFO, kTag, "before InstallService");
  const std::string folder = ServiceFolder();
  if (folder.empty()) {
    SVC_LOGA(LS_ERROR, kTag, "GetModuleFileName failed w/err 0x%08lx\n", long(errno));
    say(stderr, "GetModuleFileName failed w/err 0x%08lx\n", long(errno));
    return false;
  }
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  const std::string image(exe, n > 0 ? size_t(n) : 0);
  const std::string record = record_path(name);
  if (RegistryHelper::keyExists(record)) {
    SVC_LOGA(LS_ERROR, kTag, "CreateService failed w/err 0x%08lx\n", kErrorServiceExists);
    say(stderr, "CreateService failed w/err 0x%08lx\n", kErrorServiceExists);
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
    SVC_LOGA(LS_ERROR, kTag, "CreateService failed w/err 0x%08lx\n", 5L);
    say(stderr, "CreateService failed w/err 0x%08lx\n", 5L);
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
    SVC_LOGA(LS_ERROR, kTag, "StartService failed w/err 0x%08lx\n", long(error));
    say(stderr, "StartService failed w/err 0x%08lx\n", long(error));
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
    SVC_LOGA(LS_ERROR, kTag, "OpenService failed w/err 0x%08lx\n", kErrorServiceDoesNotExist);
    say(stderr, "OpenService failed w/err 0x%08lx\n", kErrorServiceDoesNotExist);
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
    SVC_LOGA(LS_ERROR, kTag, "DeleteService failed w/err 0x%08lx\n", deleted);
    say(stderr, "DeleteService failed w/err 0x%08lx\n", deleted);
    return false;
  }
  SVC_LOGA(LS_INFO, kTag, "%s is removed.\n", name.c_str());
  say(stdout, "%s is removed.\n", name.c_str());
  return stopped;
}
