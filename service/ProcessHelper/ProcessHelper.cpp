#include "ProcessHelper.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "logging/logging.h"
#include "platform/access.h"
#include "platform/clock.h"
#include "platform/ipc.h"
#include "platform/paths.h"
#include "platform/session.h"

namespace {

constexpr const char* kTag = "CreateProcessFromService";
std::atomic<platform::ipc::Event*> g_stop{nullptr};

bool stopping() {
  platform::ipc::Event* e = g_stop.load();
  if (!e) return false;
  // A manual-reset event: testing it does not consume it.
  return e->wait(0) == platform::ipc::kWaitObject0;
}

ProcessHandle launch(const std::string& program, const std::vector<std::string>& args,
                     std::string* output) {
  SVC_LOGA(LS_INFO, kTag, "CreateProcessFromService");
  const std::string folder = ServiceFolder();
  if (folder.empty()) {
    SVC_LOGA(LS_ERROR, kTag, "GetModuleFileName failed w/err 0x%08lx\n", long(errno));
    return nullptr;
  }
  // The command line as the system would build it: folder\program args.
  size_t length = folder.size() + program.size();
  for (const std::string& a : args) length += 1 + a.size();
  if (length > kMaxCommandLine) {
    SVC_LOGA(LS_ERROR, kTag, "command line of %zu characters is longer than %zu, not started",
             length, kMaxCommandLine);
    return nullptr;
  }
  std::optional<std::string> user;
  for (;;) {
    user = platform::console_user();
    platform::sleep_ms(1000);
    if (stopping()) {
      SVC_LOGA(LS_INFO, kTag, "service stopping, %s not started", program.c_str());
      return nullptr;
    }
    if (user && !user->empty()) break;
  }
  const std::string path = HelperProgramPath(program);
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::proc::SpawnOptions options;
  options.user = *user;
  // The helper opens the service's named objects, which only root and the
  // group may open; the user's other programs stay out. It gets the group as
  // its effective group only, as a set-group-id program would: the kernel
  // then keeps it not dumpable from its exec on, so none of the user's other
  // processes can attach to it before it runs and borrow the group.
  if (const auto group = platform::access::group()) options.effective_group = *group;
  options.capture_output = output != nullptr;
  int fd = -1;
  int error = 0;
  std::shared_ptr<platform::proc::Child> child =
      platform::proc::spawn(path, argv, options, output ? &fd : nullptr, &error);
  SVC_LOGA(LS_INFO, kTag, "CreateProcessAsUser = %d", child ? 1 : 0);
  if (!child) {
    SVC_LOGA(LS_ERROR, kTag, "Found the Error : %d lasterror = %d", 0, error);
    return nullptr;
  }
  if (output) {
    char buf[1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buf, size_t(n));
    }
    ::close(fd);
    child->wait(-1);
  }
  return child;
}

}  // namespace

ProcessHandle CreateProcessFromService(const std::string& program,
                                       const std::vector<std::string>& args) {
  return launch(program, args, nullptr);
}

ProcessHandle CreateProcessFromService(const std::string& program,
                                       const std::vector<std::string>& args, std::string* output) {
  if (!output) return nullptr;
  return launch(program, args, output);
}

void SetLaunchStopEvent(platform::ipc::Event* event) { g_stop = event; }

std::string ServiceFolder() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(platform::folder_of(std::string_view(buf, size_t(n))));
}

std::string HelperProgramPath(const std::string& program) {
  std::string name(platform::base_name(program));
  if (name.size() > 4) {
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".exe") name.resize(name.size() - 4);
  }
  return ServiceFolder() + name;
}

uint32_t GetCurrentSessionId() {
  const auto user = platform::console_user();
  return user && !user->empty() ? platform::active_console_session_id() : 0;
}

std::string GetProcessNameById(pid_t pid) {
  std::string name = platform::proc::process_name(pid);
  if (name.size() > 255) name.resize(255);
  return name;
}

pid_t GetServiceProcessId(const std::string& service_name) {
  return platform::proc::service_process_id(service_name);
}
