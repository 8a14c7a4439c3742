// The QorvakKeeper program under test: a private state root and runtime
// folder, the stand-ins of the user-session programs in its folder, a real
// RPC client, and the fixture machine of the value and mode tests.
#pragma once
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/launch_token.h"
#include "event_pulses.h"
#include "shared_state.h"
#include "log_test_util.h"
#include "machine_fixture.h"
#include "platform/ipc.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/rpc.h"
#include "platform/session.h"
#include "pnputil_script.h"
#include "run_program.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::reg;
using Clock = std::chrono::steady_clock;

std::string own_user() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  return qktest::eventually(done, timeout_ms, 50);
}

// Copies of the test program under applications' names (the session
// watcher names an application by its process), running until the test
// ends.
struct RunningApps {
  std::vector<std::unique_ptr<platform::proc::Child>> list;
  RunningApps() = default;
  RunningApps(const RunningApps&) = delete;
  RunningApps& operator=(const RunningApps&) = delete;
  ~RunningApps() { stop_all(); }
  void stop_all() {
    for (auto& a : list)
      if (a) a->terminate();
    list.clear();
  }
  // The new process's pid, or -1.
  pid_t start(const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + name;
    if (!fs::exists(path)) fs::copy_file(QK_TEST_CHILD, path);
    platform::proc::SpawnOptions opt;
    opt.quiet = true;
    int error = 0;
    list.push_back(platform::proc::spawn(path, {path, "sleep", "600000"}, opt, nullptr, &error));
    return list.back() ? list.back()->pid() : -1;
  }
};

inline long long monotonic_ms() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Start lines of the watcher stand-in: (time, pid, mask).
struct WatchStart {
  long long at;
  pid_t pid;
  std::string mask;
};

// Runs argv[0] to its end with its standard output captured: the output,
// with the wait status in *status; none when it could not start (the spawn
// error in *error).
inline std::optional<std::string> run_captured(const std::vector<std::string>& argv,
                                               platform::proc::SpawnOptions opt, int* status = nullptr,
                                               int* error = nullptr) {
  opt.capture_output = true;
  int fd = -1, spawn_error = 0;
  auto child = platform::proc::spawn(argv[0], argv, opt, &fd, &spawn_error);
  if (error) *error = spawn_error;
  if (!child) return std::nullopt;
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  ::close(fd);
  child->wait(-1);
  if (status) *status = child->exit_status();
  return text;
}

struct KeeperTest : svctest::LoggerTest {
  std::string bin;
  std::shared_ptr<platform::proc::Child> keeper;

  void SetUp() override {
    LoggerTest::SetUp();
    bin = root.path() + "/bin";
    fs::create_directories(bin);
    const std::string out = qktest::bin_dir();
    for (const char* f : {"QorvakKeeper", "qorvak_platform.so", "QorvakVoiceId.so"})
      fs::copy_file(out + "/" + f, bin + "/" + f);
    for (const char* f : {"QorvakSessionWatch", "qorvak_herald", "qorvak_hivetool"})
      fs::copy_file(std::string(QK_STANDIN_DIR) + "/" + f, bin + "/" + f);
  }
  void TearDown() override {
    if (keeper && !keeper->ended()) {
      keeper->terminate();
      keeper->wait(5000);
    }
    end_programs_of_this_root();
    LoggerTest::TearDown();
  }

  // Ends what the service started from this root's folder and left
  // running (a service killed, or one whose stop a test's writes hid from
  // its programs): with the root gone they would outlive the test.
  void end_programs_of_this_root() {
    const std::string prefix = bin + "/";
    for (const auto& p : platform::proc::snapshot()) {
      std::error_code ec;
      const std::string exe = fs::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ec).string();
      if (!ec && exe.rfind(prefix, 0) == 0 && p.pid != ::getpid()) ::kill(p.pid, SIGKILL);
    }
  }

  // Runs the program to its end; its standard output in *out.
  int run(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv{bin + "/QorvakKeeper"};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = 0;
    const std::optional<std::string> text = run_captured(argv, {}, &status);
    if (!text) return -1;
    if (out) *out = *text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

  void start(std::vector<std::string> env = {}) {
    platform::proc::SpawnOptions opt;
    opt.quiet = true;
    opt.environment = std::move(env);
    int error = 0;
    keeper = platform::proc::spawn(bin + "/QorvakKeeper", {bin + "/QorvakKeeper"}, opt, nullptr,
                                   &error);
    ASSERT_TRUE(keeper) << error;
    ASSERT_TRUE(wait_until([&] { return !rpc(R"({"request":"GetRunningApps"})").empty(); }, 10000))
        << "no RPC answer";
  }

  // The running service's own child of that process name (none: -1).
  pid_t child_named(const std::string& name) {
    for (const auto& p : platform::proc::snapshot()) {
      if (p.name != name) continue;
      const std::string stat = qktest::read_file("/proc/" + std::to_string(p.pid) + "/stat");
      const size_t close = stat.rfind(')');
      int ppid = -1;
      if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 &&
          ppid == keeper->pid())
        return p.pid;
    }
    return -1;
  }

  // Stops the running program; its exit code, or -1 when it did not end
  // within timeout_ms (by default a bound for "it ends": a sanitizer build
  // on a loaded two-core machine took over 5 s).
  int stop(int timeout_ms = 20000) {
    ::kill(keeper->pid(), SIGTERM);
    if (!keeper->wait(timeout_ms)) {
      // Where a service that does not end waits: each thread's name and
      // kernel wait channel, and the end of its log.
      std::string threads;
      std::error_code ec;
      const std::string task = "/proc/" + std::to_string(keeper->pid()) + "/task";
      for (const auto& t : fs::directory_iterator(task, ec)) {
        std::string comm = qktest::read_file(t.path().string() + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        threads += t.path().filename().string() + " " + comm + " " + qktest::read_file(t.path().string() + "/wchan") + "\n";
      }
      const std::string log = keeper_log();
      std::fprintf(stderr, "the service did not end within %d ms; its threads:\n%s--- its log ends:\n%s\n", timeout_ms,
                   threads.c_str(), log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
      return -1;
    }
    const int status = keeper->exit_status();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

  // A generous bound: a sanitizer build of the service on a loaded machine
  // can take well over a second to answer.
  std::string rpc(const std::string& request) {
    std::vector<char16_t> buffer(platform::rpc::kMaxUnits);
    if (!platform::rpc::encode_bytes(request, buffer.data(), buffer.size())) return {};
    if (platform::rpc::call(buffer.data(), buffer.size(), 10000) != platform::rpc::kOk) return {};
    return platform::rpc::decode_bytes(buffer.data()).value_or("");
  }

  void log_on() { qktest::write_file(root.path() + "/run/console_user", own_user() + "\n"); }

  void configure(const std::string& doc) {
    qktest::write_file(native("C:\\Windows\\System32\\QorvakConfig\\QOR_CG_test"), doc);
  }

  void set_dword(const std::string& key, const std::string& name, uint32_t value) {
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kLocalMachine, key, reg::kAllAccess, &k), reg::kSuccess);
    reg::set_value(k, name, reg::kDword, &value, sizeof value);
    reg::close_key(k);
  }

  std::string keeper_log() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(native("C:\\QorvakTest"), ec))
      all += qktest::read_file(e.path().string());
    return all;
  }

  std::vector<WatchStart> watcher_starts() {
    std::vector<WatchStart> out;
    std::istringstream in(qktest::read_file(root.path() + "/standins/QorvakSessionWatch.log"));
    std::string line;
    while (std::getline(in, line)) {
      long long at = 0;
      int pid = 0;
      char mask[32] = {};
      if (std::sscanf(line.c_str(), "%lld pid=%d start mask=%31s", &at, &pid, mask) == 3)
        out.push_back({at, pid, mask});
    }
    return out;
  }
  std::string watcher_log() {
    return qktest::read_file(root.path() + "/standins/QorvakSessionWatch.log");
  }
};

// The commands of the running program through its socket, as its clients
// send them.
struct KeeperCommandTest : KeeperTest {
  using json = nlohmann::json;

  std::string outside;  // a folder beside the state root

  void SetUp() override {
    KeeperTest::SetUp();
    outside = root.path() + "-outside";
    fs::create_directories(outside);
  }
  void TearDown() override {
    KeeperTest::TearDown();
    std::error_code ec;
    fs::remove_all(outside, ec);
  }

  static std::string answer(const std::string& content, const char* status = "OK") {
    return R"({"Content":)" + content +
           R"(,"Header":{"method":"response","qorvak_rpc_protocol":"RPC/2.1","status":")" + status +
           "\"}}";
  }
  static std::string bad() { return answer("null", "Bad Parameters"); }

  static std::string appdata() { return platform::user_local_appdata(own_user()); }
  static std::string settings_path() { return appdata() + "/qorcgbk"; }

  // Starts with the console user logged on and returns once the document's
  // values are in the context (every document here has "ui_version" "v7").
  void start_logged_on() {
    platform::make_dirs(appdata());
    log_on();
    start();
    ASSERT_TRUE(wait_until(
        [&] { return rpc(R"({"request":"GetUIVersion"})") == answer(R"({"ui_version":"v7"})"); }, 8000));
  }

  // The answers of the get commands, in one text.
  std::string all_gets() {
    std::string out;
    for (const char* get : {"GetAECIntegration", "GetAECStatus", "GetAlgModelType", "GetAlgType",
                            "GetDOADetectSwitchState", "GetDOADetectionAngle", "GetDeepAECStatus",
                            "GetEnableDownlinkMonitor", "GetSpeakerDetcSwitchState",
                            "GetSupportedAlgTypes", "GetUIState", "GetUIVersion", "IsMeetingMode"})
      out += rpc(json{{"request", get}}.dump()) + "\n";
    return out;
  }

  // A document padded with a member "p" so that the configuration reply
  // carrying it is exactly size bytes long.
  static std::string document_of_answer(json doc, size_t size) {
    doc["p"] = "";
    const size_t frame = answer(json{{"config_json", doc}}.dump()).size();
    doc["p"] = std::string(size - frame, 'x');
    return doc.dump();
  }

  // Dump files (the log files' names carry commas) under the root and
  // beside it.
  std::vector<std::string> dump_files() {
    std::vector<std::string> out;
    for (const std::string& top : {root.path(), outside}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("QorvakKeeper-", 0) == 0 && name.find(',') == std::string::npos)
          out.push_back(it->path().string());
      }
    }
    return out;
  }
  // The service's log files wherever they are.
  std::vector<fs::path> log_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root.path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("QorvakKeeper-", 0) == 0 && name.find(',') != std::string::npos)
        out.push_back(it->path());
    }
    return out;
  }

  // A value of HKEY_LOCAL_MACHINE as another process reads it.
  static std::optional<std::pair<uint32_t, std::vector<uint8_t>>> value(const std::string& key,
                                                                        const std::string& name) {
    reg::Key k = reg::kNullKey;
    if (reg::open_key(reg::kLocalMachine, key, reg::kRead, &k) != reg::kSuccess) return std::nullopt;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    const bool has = reg::get_value(k, name, &type, &data) == reg::kSuccess;
    reg::close_key(k);
    if (!has) return std::nullopt;
    return std::make_pair(type, data);
  }
  static bool key_exists(const std::string& key) {
    reg::Key k = reg::kNullKey;
    if (reg::open_key(reg::kLocalMachine, key, reg::kRead, &k) != reg::kSuccess) return false;
    reg::close_key(k);
    return true;
  }
  // A name of the shape given, '#' standing for a digit.
  static bool fits(const std::string& name, const std::string& shape) {
    if (name.size() != shape.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
      if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i]) return false;
    return true;
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

namespace fx = qktest::machine;

// General values and raw-mode commands through the socket, over the
// simulated machine.
struct KeeperValueTest : KeeperCommandTest {
  // A second 3.5 mm microphone, disabled: never enumerated, so the service
  // knows it only from requests. Its audio enhancement is off.
  const std::string spare_jack = "{0.0.1.00000000}.{a1b2c3d4-0010-4000-8000-000000000013}";

  json machine() {
    json m = json::parse(fx::fixture_json());
    json spare;
    for (const json& e : m["endpoints"])
      if (e["id"] == fx::kJackHeadset) spare = e;
    spare["id"] = spare_jack;
    spare["state"] = 2;
    spare["fx_properties"]["{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"] = 1;
    m["endpoints"].push_back(spare);
    return m;
  }
  void write_machine(const json& m) { qktest::write_file(root.path() + "/machine.json", m.dump()); }

  // Notices of the SDK event seen by a client waiting on it while the
  // request runs and a second after its answer; the answer in *reply.
  int sdk_signals(const std::string& request, std::string* reply) {
    return sdk_signals([&] { *reply = rpc(request); }, 1000);
  }
  // The same around any action, the first notice waited for wait_ms after
  // it (a click another program answers notifies later).
  int sdk_signals(const std::function<void()>& action, int wait_ms = 0) {
    return qktest::count_event_pulses("Global\\QorvakSDKEvent", action, wait_ms);
  }

  json stored() {
    const std::string text = qktest::read_file(settings_path());
    return text.empty() ? json::object() : json::parse(text, nullptr, false);
  }
  // The start of the log line holding text (its time, ids and severity).
  std::string line_head(const std::string& text) {
    const std::string log = keeper_log();
    const size_t at = log.find(text);
    if (at == std::string::npos) return "";
    const size_t line = log.rfind('\n', at) + 1;
    return log.substr(line, at - line);
  }
};

}  // namespace

namespace {

// A request answered within timeout_ms: the commands that start a
// user-session program answer a second or more after they are asked.
inline std::string rpc_within(const std::string& request, int timeout_ms) {
  std::vector<char16_t> buffer(platform::rpc::kMaxUnits);
  if (!platform::rpc::encode_bytes(request, buffer.data(), buffer.size())) return {};
  if (platform::rpc::call(buffer.data(), buffer.size(), timeout_ms) != platform::rpc::kOk) return {};
  return platform::rpc::decode_bytes(buffer.data()).value_or("");
}

}  // namespace
