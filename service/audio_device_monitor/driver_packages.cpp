// The APO driver-package checks and install: the package list of the
// configuration, pnputil, the software components in the device tree and
// the endpoint's effect properties.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "Config.h"
#include "RegistryHelper.h"
#include "audio_device_monitor.h"
#include "logging/logging.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

// Works byte by byte. The cast matters because tolower is undefined for negative char values,
// which a non-ASCII byte may be.
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits at '\n' only, so CRLF output keeps a '\r' at the end of each line. The callers search for
// substrings and are not affected. Empty text gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Returns a copy made while the member lock is held, so callers can loop over it, and stat files,
// without the lock. Without a Config the list is empty, which get_bt_inf_path answers with false
// and is_inf_path_valid with true.
std::vector<std::string> packages() {
  Config* config = Config::instance();
  if (!config) return {};
  auto lk = Config::lock_members();
  return config->inf2install;
}

// Keeps the low byte of each character, which is lossless for the ASCII text of GUIDs and hardware
// ids.
std::string narrow(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) out.push_back(char(uint32_t(c) & 0xFF));
  return out;
}

}  // namespace

bool ExecuteCommandV2(const std::vector<std::string>& command, std::string& output) {
  static constexpr const char* kTag = "ExecuteCommandV2";
  if (command.empty()) return false;
  std::string program = command[0];
  if (program == "pnputil") {
    const char* configured = std::getenv("QORVAK_PNPUTIL");
    // An unset variable leaves the program name empty, which skips the spawn and ends in the same
    // failure branch as a spawn that did not work.
    program = configured ? configured : "";
  }
  std::unique_ptr<platform::proc::Child> child;
  int fd = -1;
  if (!program.empty()) {
    std::vector<std::string> argv = command;
    argv[0] = program;
    platform::proc::SpawnOptions options;
    options.capture_output = true;
    int error = 0;
    child = platform::proc::spawn(program, argv, options, &fd, &error);
  }
  if (!child) {
    SVC_LOGA(LS_ERROR, kTag, "_popen failed");
    return false;
  }
  // Pieces of at most 127 characters, as a line reader with a 128-byte
  // buffer hands them out.
  char buf[128];
  bool whole = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    // A read interrupted by a signal is repeated. End of file (0) leaves whole set, while a real
    // error clears it and keeps what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) whole = false;
    if (n <= 0) break;
    std::fwrite(buf, 1, size_t(n), stdout);
    output.append(buf, size_t(n));
  }
  std::fflush(stdout);
  ::close(fd);
  // Waits only after the pipe is drained. The other way round, a child blocked on a full pipe
  // would never exit and this wait would never return.
  child->wait(-1);
  const int status = child->exit_status();
  if (whole)
    SVC_LOGA(LS_INFO, kTag, "Process returned %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  else
    SVC_LOGA(LS_ERROR, kTag, "Error: Failed to read the pipe to the end.");
  // True means only that the program was started: a non-zero exit code or a broken read also ends
  // here. Callers therefore judge success from the output.
  return true;
}

bool install_driver(const std::string& path) {
  static constexpr const char* kTag = "install_driver";
  std::string output;
  // The path is one argument whatever it holds (quotes, ';').
  ExecuteCommandV2({"pnputil", "/add-driver", path, "/install"}, output);
  // Success is read from the text. "Published Name: oem1.inf" and "Added driver packages:  1" each
  // hold a '1', so count reaches 2. A line counts once however many it holds, and a command that
  // could not start leaves no lines and fails.
  int count = 0;
  for (const std::string& raw : lines_of(output)) {
    const std::string line = lower(raw);
    SVC_LOGA(LS_INFO, kTag, "[install_driver] %s", line.c_str());
    if (line.find('1') != std::string::npos) ++count;
  }
  if (count >= 2) {
    SVC_LOGA(LS_INFO, kTag, "install driver true");
    return true;
  }
  SVC_LOGA(LS_ERROR, kTag, "install driver failed");
  return false;
}

bool is_driver_installed(const std::string& name) {
  static constexpr const char* kTag = "is_driver_installed";
  std::string output;
  if (!ExecuteCommandV2({"pnputil", "/enum-drivers"}, output)) {
    SVC_LOGA(LS_ERROR, kTag, "Failed to execute command.");
    return false;
  }
  for (const std::string& line : lines_of(output)) {
    // Only the output line is lowered, so the name has to arrive in lower case:
    // "QORVAKBTFXPACK.inf" in the listing is found by "qorvakbtfxpack.inf".
    if (lower(line).find(name) != std::string::npos) {
      SVC_LOGA(LS_INFO, kTag, "%s is installed", name.c_str());
      return true;
    }
  }
  SVC_LOGA(LS_INFO, kTag, "%s is not installed", name.c_str());
  return false;
}

bool is_apo_commpoent_added(const std::wstring& fragment) {
  static constexpr const char* kTag = "is_apo_commpoent_added";
  const std::string part = lower(narrow(fragment));
  // Holding the shared pointer keeps this snapshot of the device list alive for the whole loop.
  const std::shared_ptr<const platform::machine::Machine> m = platform::machine::current();
  bool found = false;
  for (const platform::machine::Device& d : m->devices) {
    if (!d.present) continue;
    bool match = false;
    for (const std::string& hwid : d.hardware_ids)
      if (lower(hwid).find(part) != std::string::npos) match = true;
    if (!match) continue;
    if (!d.description.empty())
      SVC_LOGA(LS_INFO, kTag, "Device found: %s", d.description.c_str());
    else
      SVC_LOGA(LS_ERROR, kTag, "Device found, but unable to retrieve description.");
    SVC_LOGA(LS_INFO, kTag, "Problem Code: %d", int(d.problem_code));
    if (d.problem_code != 0)
      SVC_LOGA(LS_INFO, kTag, "Device has issues. Problem Code: %d", int(d.problem_code));
    else
      SVC_LOGA(LS_INFO, kTag, "Device installed successfully.");
    // The loop goes on after a match so that every matching device is logged. The problem code
    // affects the log alone: a present device with a non-zero code still counts as found.
    found = true;
  }
  if (!found)
    SVC_LOGA(LS_ERROR, kTag,
             "Device with the specified Hardware ID was not found or is not installed successfully.");
  return found;
}

bool is_apo_interface_added(const std::wstring& endpoint_guid, const std::wstring& clsid,
                            bool skip_clsid) {
  static constexpr const char* kTag = "is_apo_interface_added";
  const std::string key = FxPropertiesKey(narrow(endpoint_guid));
  if (!RegistryHelper::keyExists(key)) {
    SVC_LOGA(LS_ERROR, kTag, "FxProperties does't exist");
    return false;
  }
  // Either of the two values is enough; the check fails only when both are absent.
  if (!RegistryHelper::valueExists(key, "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14") &&
      !RegistryHelper::valueExists(key, "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6")) {
    SVC_LOGA(LS_INFO, kTag, "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14 does't exist");
    return false;
  }
  // With skip_clsid the class id is not looked at, so the caller may pass anything for it.
  if (skip_clsid) return true;
  const std::string id = narrow(clsid);
  // The id is tried as given and in lower case.
  if (RegistryHelper::valueExists(key, id + ",100") ||
      RegistryHelper::valueExists(key, lower(id) + ",100"))
    return true;
  SVC_LOGA(LS_INFO, kTag, "%s,100 does't exist", id.c_str());
  return false;
}

bool get_bt_inf_path() {
  for (const std::string& entry : packages())
    if (entry.find("QorvakBtFxPack.inf") != std::string::npos) return true;
  return false;
}

bool is_inf_path_valid() {
  for (const std::string& entry : packages()) {
    struct stat st {};
    // One missing entry or one directory fails the whole list, while an empty list passes.
    if (::stat(platform::native_path(entry).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  }
  return true;
}
