// QorvakKeeper as a program: a private state root and runtime folder, the
// stand-ins of the user-session programs in its folder, a real RPC client.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/launch_token.h"
#include "ipc.h"
#include "log_test_util.h"
#include "machine_fixture.h"
#include "platform/ipc.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/rpc.h"
#include "platform/session.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::reg;
using Clock = std::chrono::steady_clock;

std::string own_user() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

long long monotonic_ms() {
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

struct KeeperTest : svctest::LoggerTest {
  std::string bin;
  std::shared_ptr<platform::proc::Child> keeper;

  void SetUp() override {
    LoggerTest::SetUp();
    bin = root.path() + "/bin";
    fs::create_directories(bin);
    const std::string out = qktest::bin_dir();
    for (const char* f : {"QorvakKeeper", "qorvak_platform.so"})
      fs::copy_file(out + "/" + f, bin + "/" + f);
    for (const char* f : {"QorvakSessionWatch", "qorvak_herald"})
      fs::copy_file(std::string(QK_STANDIN_DIR) + "/" + f, bin + "/" + f);
  }
  void TearDown() override {
    if (keeper && !keeper->ended()) {
      keeper->terminate();
      keeper->wait(5000);
    }
    LoggerTest::TearDown();
  }

  // Runs the program to its end; its standard output in *out.
  int run(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv{bin + "/QorvakKeeper"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::proc::SpawnOptions opt;
    opt.capture_output = true;
    int fd = -1, error = 0;
    auto child = platform::proc::spawn(argv[0], argv, opt, &fd, &error);
    if (!child) return -1;
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    ::close(fd);
    child->wait(-1);
    if (out) *out = text;
    const int status = child->exit_status();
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

  // Stops the running program; its exit code, or -1 when it did not end
  // within timeout_ms.
  int stop(int timeout_ms = 5000) {
    ::kill(keeper->pid(), SIGTERM);
    if (!keeper->wait(timeout_ms)) return -1;
    const int status = keeper->exit_status();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

  std::string rpc(const std::string& request) {
    std::vector<char16_t> buffer(platform::rpc::kMaxUnits);
    if (!platform::rpc::encode_bytes(request, buffer.data(), buffer.size())) return {};
    if (platform::rpc::call(buffer.data(), buffer.size(), 1000) != platform::rpc::kOk) return {};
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

TEST_F(KeeperTest, AnswersBeforeAndAfterALogonStartsTheWatcherAndStopsCleanly) {
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  configure(R"({"enable_downlink_monitor":true})");
  start();
  EXPECT_NE(rpc(R"({"request":"GetRunningApps"})").find(R"("running_apps":[])"), std::string::npos);

  log_on();
  ASSERT_TRUE(wait_until([&] { return !watcher_starts().empty(); }, 8000));
  EXPECT_EQ(watcher_starts()[0].mask, "3");
  // The watcher's session reaches the RPC answer through the shared document.
  ASSERT_TRUE(wait_until(
      [&] { return rpc(R"({"request":"GetRunningApps"})").find("standin.exe") != std::string::npos; },
      5000));
  EXPECT_FALSE(platform::ipc::Event::open_named("Global\\QorvakAPOToastEvent"));
  EXPECT_TRUE(platform::ipc::Event::open_named("Global\\QorvakDeviceChgEvent"));

  EXPECT_EQ(stop(), 0);
  EXPECT_NE(watcher_log().find("stop request=exit"), std::string::npos);
  const std::string log = keeper_log();
  for (const char* line : {"********************system info********************",
                           "computer  name: ", "system version: ,,", "start AudioManager link 3",
                           "all child process exited", "Killing Child Processes end",
                           "Logging finished"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // Ended with the service: a helper started later finds no stale block.
  EXPECT_FALSE(platform::ipc::SharedMemory::open_named(kSharedMemoryName, kSharedMemoryBytes));
}

TEST_F(KeeperTest, StartLogListsTheMachinesAudioBusDevices) {
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  qktest::machine::write_fixture(root);
  start();
  EXPECT_EQ(stop(), 0);
  const std::string log = keeper_log();
  for (const char* line :
       {"audio hardware: ", "   0: Realtek(R) Audio",
        "   -: HDAUDIO\\FUNC_01&VEN_10EC&DEV_0287&SUBSYS_17AA3801&REV_1000",
        "   1: Display codec", "   2: AMD Audio CoProcessor", "   3: Intel(R) Display Audio"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(log.find("ACP other"), std::string::npos);
}

TEST_F(KeeperTest, StartLogCarriesTheSystemBuild) {
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  reg::Key k = reg::kNullKey;
  ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                            reg::kAllAccess, &k),
            reg::kSuccess);
  for (auto [name, text] : {std::pair<const char*, const char*>{"BuildBranch", "ni_release"},
                            {"CurrentBuildNumber", "22631"}, {"DisplayVersion", "23H2"}})
    reg::set_value_narrow(k, name, reg::kSz, text, uint32_t(std::strlen(text) + 1));
  reg::close_key(k);
  start();
  EXPECT_EQ(stop(), 0);
  EXPECT_NE(keeper_log().find("system version: ni_release,22631,23H2"), std::string::npos);
}

TEST_F(KeeperTest, TheLinkMaskAndEventsFollowTheConfiguration) {
  struct Case {
    const char* what;
    const char* doc;
    const char* mask;  // null: no watcher at all
    bool toast_event;
  } cases[] = {
      {"APO notification alone", R"({"enable_apo_notification":true})", "2", true},
      {"both", R"({"enable_apo_notification":true,"enable_downlink_monitor":true})", "3", true},
      {"none", "{}", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root.path() + "/standins");
    fs::remove(root.path() + "/run/console_user");
    configure(c.doc);
    start();
    log_on();
    if (c.mask) {
      ASSERT_TRUE(wait_until([&] { return !watcher_starts().empty(); }, 8000));
      EXPECT_EQ(watcher_starts()[0].mask, c.mask);
      EXPECT_TRUE(platform::ipc::Event::open_named("Global\\QorvakDeviceChgEvent"));
      EXPECT_EQ(bool(platform::ipc::Event::open_named("Global\\QorvakAPOToastEvent")),
                c.toast_event);
    } else {
      // The logon has been seen (an RPC round trip later), and a watcher
      // would have started within its launch second.
      std::this_thread::sleep_for(std::chrono::milliseconds(3500));
      EXPECT_TRUE(watcher_starts().empty());
      EXPECT_FALSE(platform::ipc::Event::open_named("Global\\QorvakDeviceChgEvent"));
      EXPECT_FALSE(
          platform::ipc::SharedMemory::open_named(kSharedMemoryName, kSharedMemoryBytes));
    }
    EXPECT_EQ(stop(), 0);
  }
}

TEST_F(KeeperTest, AKilledWatcherIsRestartedNoSoonerThan2000msAfterTheLastStart) {
  configure(R"({"enable_downlink_monitor":true})");
  start();
  log_on();
  ASSERT_TRUE(wait_until([&] { return watcher_starts().size() == 1; }, 8000));
  ::kill(watcher_starts()[0].pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return watcher_starts().size() == 2; }, 5000));
  ::kill(watcher_starts()[1].pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return watcher_starts().size() == 3; }, 6000));
  const auto starts = watcher_starts();
  EXPECT_GE(starts[2].at - starts[1].at, 2000);
  EXPECT_EQ(starts[2].mask, "3") << "the same argument every time";
  EXPECT_EQ(stop(), 0);
}

TEST_F(KeeperTest, AChildIgnoringTheStopCostsTheTenSecondWaitAndAnErrorLine) {
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  configure(R"({"enable_downlink_monitor":true})");
  start({"QK_STANDIN_IGNORE_STOP=1"});
  log_on();
  ASSERT_TRUE(wait_until([&] { return !watcher_starts().empty(); }, 8000));
  const long long before = monotonic_ms();
  EXPECT_EQ(stop(15000), 0);
  const long long took = monotonic_ms() - before;
  EXPECT_GE(took, 9900);
  EXPECT_LT(took, 13000);
  EXPECT_NE(keeper_log().find("error some child processs don't exit properly"), std::string::npos);
  ::kill(watcher_starts()[0].pid, SIGKILL);
}

TEST_F(KeeperTest, AForegroundRunBeforeAnyLogonRunsItsStartWorkAndStopsWithinOneWait) {
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  fs::copy_file(QK_TEST_CHILD, bin + "/QorvakFxProbe");
  // Class keys: a folder as server, no readable server value, a server
  // file that exists, and no server key at all.
  fs::create_directories(native("C:\\Folder"));
  qktest::write_file(native("C:\\Drivers\\fx.dll"), "x");
  struct Key {
    const char* id;
    const char* server;  // null: no default value
    bool server_key;
    bool kept;
  } keys[] = {
      {"{0099058B-5D54-4EDF-944D-E8187363997A}", "C:\\Folder", true, false},
      {"{AA53A6AB-0AE9-459C-B182-D390585B0486}", nullptr, true, false},
      {"{001897D5-ADD1-4C31-90FD-34B06B8E7EE4}", "C:\\Drivers\\fx.dll", true, true},
      {"{0099058B-5D54-4EDF-944D-E8187363997B}", nullptr, false, true},
  };
  for (const auto& k : keys) {
    const std::string clsid = std::string("CLSID\\") + k.id;
    reg::Key h = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kClassesRoot, k.server_key ? clsid + "\\InProcServer32" : clsid,
                              reg::kAllAccess, &h),
              reg::kSuccess);
    if (k.server) reg::set_value_narrow(h, "", reg::kSz, k.server, uint32_t(std::strlen(k.server) + 1));
    reg::close_key(h);
    ASSERT_EQ(reg::create_key(reg::kClassesRoot,
                              std::string("AudioEngine\\AudioProcessingObjects\\") + k.id,
                              reg::kAllAccess, &h),
              reg::kSuccess);
    reg::close_key(h);
  }

  start();
  // The probe creates its file before it writes it: wait for the whole text.
  const std::string probe_args = root.path() + "/probe_args.txt";
  wait_until([&] { return qktest::read_file(probe_args) == "--check\non\n"; }, 5000);
  EXPECT_EQ(qktest::read_file(probe_args), "--check\non\n");
  ASSERT_TRUE(wait_until([&] { return keeper_log().find("delete invaild key in audioengine {AA53") != std::string::npos; }, 5000));
  for (const auto& k : keys) {
    SCOPED_TRACE(k.id);
    reg::Key h = reg::kNullKey;
    EXPECT_EQ(reg::open_key(reg::kClassesRoot, std::string("CLSID\\") + k.id, reg::kRead, &h) ==
                  reg::kSuccess,
              k.kept);
    if (h) reg::close_key(h);
    h = reg::kNullKey;
    EXPECT_EQ(reg::open_key(reg::kClassesRoot,
                            std::string("AudioEngine\\AudioProcessingObjects\\") + k.id, reg::kRead,
                            &h) == reg::kSuccess,
              k.kept);
    if (h) reg::close_key(h);
  }

  const long long before = monotonic_ms();
  EXPECT_EQ(stop(), 0);
  EXPECT_LT(monotonic_ms() - before, 2500);
  const std::string log = keeper_log();
  // Never installed: the recovery work ends after one line.
  const std::string recovery = "recovery actions not set";
  ASSERT_NE(log.find(recovery), std::string::npos);
  EXPECT_EQ(log.find(recovery), log.rfind(recovery));
  EXPECT_EQ(log.find("ChangeServiceConfig2"), std::string::npos);
}

TEST_F(KeeperTest, InstallAndRemoveChangeTheRecordAndStartAndStopTheService) {
  struct Word {
    const char* arg;
    bool usage;
  } words[] = {{"-console", true}, {"--install", true}, {"/what", true}};
  for (const auto& w : words) {
    SCOPED_TRACE(w.arg);
    std::string out;
    EXPECT_EQ(run({w.arg}, &out), 0);
    EXPECT_EQ(out,
              "Parameters:\n -install  to install the service.\n -remove   to remove the "
              "service.\n -console  to run in console mode.\n");
  }
  const std::string record = platform::proc::service_key("QorvakService");
  EXPECT_NE(run({"-remove"}), 0) << "nothing installed";

  ASSERT_EQ(run({"/INSTALL"}), 0);
  const pid_t pid = platform::proc::service_process_id("QorvakService");
  ASSERT_GT(pid, 0);
  const uint64_t started = platform::proc::process_start_ticks(pid);
  EXPECT_TRUE(wait_until([&] { return !rpc(R"({"request":"GetRunningApps"})").empty(); }, 10000));
  // The running service sets its failure actions on its record.
  EXPECT_TRUE(wait_until(
      [&] {
        reg::Key k = reg::kNullKey;
        if (reg::open_key(reg::kLocalMachine, record, reg::kRead, &k) != reg::kSuccess) return false;
        std::vector<uint8_t> data;
        uint32_t type = 0;
        const bool has = reg::get_value(k, "FailureActions", &type, &data) == reg::kSuccess;
        reg::close_key(k);
        return has;
      },
      5000));
  EXPECT_NE(run({"-install"}), 0) << "already installed";

  ASSERT_EQ(run({"-Remove"}), 0);
  EXPECT_FALSE(platform::proc::is_running(pid, started)) << "the service process has ended";
  reg::Key k = reg::kNullKey;
  EXPECT_EQ(reg::open_key(reg::kLocalMachine, record, reg::kRead, &k), reg::kFileNotFound);
  EXPECT_NE(run({"-remove"}), 0);
}

TEST_F(KeeperTest, AServiceWhoseRpcServerCannotStartEndsWithAFailureCode) {
  platform::rpc::Status status = 0;
  auto squatter = platform::rpc::Server::start(platform::rpc::endpoint_path(),
                                               platform::rpc::service_interface(),
                                               [](char16_t* b) { b[0] = 0; }, &status);
  ASSERT_TRUE(squatter);
  std::string out;
  EXPECT_NE(run({}, &out), 0);
}

}  // namespace

namespace {

// The notifier stand-in and the launch token: one setting read by both
// sides, whose default holds until the setting names another text.
TEST_F(KeeperTest, TheNotifierShowsOnlyWithTheSharedTokenAndHoldsItsMutexWhileShowing) {
  const std::string herald = bin + "/qorvak_herald";
  auto show = [&](const std::string& token) {
    int error = 0;
    return platform::proc::spawn(herald, {herald, "loudness", token}, {}, nullptr, &error);
  };
  struct Case {
    const char* what;
    const char* setting;  // null: not set
    std::string token;
    bool shown;
  } cases[] = {
      {"default token", nullptr, kDefaultNotifierLaunchToken, true},
      {"another text", nullptr, "00000000-0000-0000-0000-000000000000", false},
      {"setting changed, old default", "A1B2C3D4-0000-4000-8000-000000000001",
       kDefaultNotifierLaunchToken, false},
      {"setting changed, new text", "A1B2C3D4-0000-4000-8000-000000000001",
       "A1B2C3D4-0000-4000-8000-000000000001", true},
  };
  auto stop = platform::ipc::Event::create_named("Global\\QorvakServiceStopEvent", true, false, true);
  ASSERT_TRUE(stop);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setting) {
      reg::Key k = reg::kNullKey;
      ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kAllAccess, &k),
                reg::kSuccess);
      reg::set_value_narrow(k, "NotifierLaunchToken", reg::kSz, c.setting,
                            uint32_t(std::strlen(c.setting) + 1));
      reg::close_key(k);
    }
    EXPECT_EQ(NotifierLaunchToken(), c.setting ? c.setting : kDefaultNotifierLaunchToken);
    auto child = show(c.token);
    ASSERT_TRUE(child);
    if (c.shown) {
      ASSERT_TRUE(wait_until([] { return bool(platform::ipc::Mutex::open_named("Global\\QorvakLoudnessMutex")); }, 5000));
      EXPECT_FALSE(child->wait(200)) << "shows until told to end";
      stop->set();
      EXPECT_TRUE(child->wait(5000));
      stop->reset();
      EXPECT_FALSE(platform::ipc::Mutex::open_named("Global\\QorvakLoudnessMutex"));
    } else {
      ASSERT_TRUE(child->wait(5000));
      EXPECT_EQ(WEXITSTATUS(child->exit_status()), 1);
    }
  }
}

TEST_F(KeeperTest, SettingAndLogCommandsThroughTheSocket) {
  configure(R"({"ui_version":"v7","supported_alg_types":["AI","Beam"],"uplink__meeting_mode":1})");
  start();
  const auto answer = [](const std::string& content, const char* status = "OK") {
    return R"({"Content":)" + content +
           R"(,"Header":{"method":"response","qorvak_rpc_protocol":"RPC/2.1","status":")" + status +
           "\"}}";
  };
  EXPECT_EQ(rpc(R"({"request":"GetDOADetectionAngle"})"), answer(R"({"angle":-1.7976931348623157e+308})"));
  platform::make_dirs(platform::user_local_appdata(own_user()));
  log_on();
  ASSERT_TRUE(wait_until([&] { return rpc(R"({"request":"GetUIVersion"})") == answer(R"({"ui_version":"v7"})"); },
                         8000));
  EXPECT_EQ(rpc(R"({"request":"GetSupportedAlgTypes"})"), answer(R"({"supported_alg_types":["AI","Beam"]})"));
  EXPECT_EQ(rpc(R"({"request":"IsMeetingMode"})"), answer(R"({"is_meeting_mode":true})"));
  EXPECT_EQ(rpc(R"({"request":"SetAECStatus","aec_status":false})"), answer("null"));
  EXPECT_EQ(rpc(R"({"request":"GetAECStatus"})"), answer(R"({"aec_status":false})"));
  EXPECT_EQ(rpc(R"({"request":"SetAlgType","algroithm_type":3})"), answer("null", "Bad Parameters"));
  const std::string settings = qktest::read_file(platform::user_local_appdata(own_user()) + "/qorcgbk");
  EXPECT_NE(settings.find(R"("aec_status":false)"), std::string::npos) << settings;

  EXPECT_EQ(rpc(R"({"request":"EnableLog","enable":true})"), answer("null"));
  EXPECT_EQ(rpc(R"({"request":"PrintLog","log":"%s%n%x"})"), answer("null"));
  EXPECT_NE(keeper_log().find("log from App %s%n%x"), std::string::npos);
  EXPECT_EQ(rpc(R"({"request":"EnableLog"})"), answer("null"));
  EXPECT_EQ(rpc(R"({"request":"DumpLog","file":"C:\\Dumps"})"), answer("null"));
  EXPECT_EQ(rpc(R"({"request":"DumpLog","file":"\\\\server\\share"})"), answer("null"));
  std::vector<std::string> dumps;
  for (const auto& e : fs::recursive_directory_iterator(root.path()))
    if (e.path().filename().string().rfind("QorvakKeeper-", 0) == 0 &&
        e.path().filename().string().find(',') == std::string::npos)
      dumps.push_back(e.path().string());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(fs::path(dumps[0]).parent_path(), fs::path(native("C:\\Dumps")));
  EXPECT_EQ(stop(), 0);
}

}  // namespace
