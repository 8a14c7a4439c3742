// The running service seen from another account of the machine: what an
// account that does not take part may ask, open and read. A probe program
// started as "nobody" does the asking; these tests need root to start it.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "keeper_fixture.h"
#include "named_object.h"
#include "platform/access.h"

namespace {

using json = nlohmann::json;

struct KeeperAccessTest : KeeperValueTest {
  qktest::ScopedEnv group_env;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another account needs root";
    KeeperValueTest::SetUp();
    // The test root is private; the other account must reach the socket.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    // A group every machine has stands for the system's group.
    group_env.set("QORVAK_GROUP", "daemon");
    if (run_probe({"read", "/dev/null"}).rfind("errno=0", 0) != 0)
      GTEST_SKIP() << "the probe cannot run as nobody here (a checkout outside its reach)";
  }

  // The probe's output line, run as nobody; with_group gives it the
  // system's group as a supplementary group, as the service gives the
  // programs it starts.
  std::string run_probe(const std::vector<std::string>& args, bool with_group = false) {
    std::vector<std::string> argv{QK_ACCESS_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::proc::SpawnOptions opt;
    opt.user = "nobody";
    if (with_group) opt.extra_groups = {*platform::access::group()};
    int status = 0;
    std::string out = run_captured(argv, opt, &status).value_or("");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The service with the console user logged on and a configuration that
  // lets it keep the user's values; with wearer mode on USB headsets it
  // also makes the shared state block and its mutex for the session watcher.
  void start_configured(bool shared_state = false) {
    write_machine(machine());
    configure(shared_state
                  ? R"({"ui_version":"v7","supported_functions":{"internal":["uplink"],"usb":["wearer"]}})"
                  : R"({"ui_version":"v7","supported_functions":{"internal":["uplink"]}})");
    start_logged_on();
  }
  std::string probe_rpc(const json& request) { return run_probe({"rpc", request.dump()}); }
  static std::string status_of(const std::string& probe_line) {
    return probe_line.substr(0, probe_line.find(' '));
  }
};

TEST_F(KeeperAccessTest, AnotherAccountAsksOnlyWhatRevealsNothing) {
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  start_configured();
  const struct {
    json request;
    const char* status;
  } cases[] = {
      {{{"request", "SetMode"}, {"link", "uplink"}, {"mode", "private"}}, "status=5"},
      {{{"request", "ResetMode"}}, "status=5"},
      {{{"request", "GetSpeakerID"}, {"endpoint", fx::kMicArray}}, "status=5"},
      {{{"request", "GeneralSet"}, {"name", "uplink__p"}, {"type", "int"}, {"value", 4}}, "status=5"},
      {{{"request", "PrintLog"}, {"log", "from nobody"}}, "status=5"},
      {{{"request", "EnableLog"}, {"enable", false}}, "status=5"},
      {{{"request", "DumpLog"}, {"file", "C:\\Dumps"}}, "status=5"},
      {{{"request", "GetConfigFileContent"}}, "status=0"},
      {{{"request", "GetFunctions"}}, "status=0"},
      {{{"request", "GetHinge"}}, "status=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const std::string line = probe_rpc(c.request);
    EXPECT_EQ(status_of(line), c.status) << line;
  }
  EXPECT_EQ(keeper_log().find("from nobody"), std::string::npos);
  // Nothing the other account did holds up the console user's calls.
  EXPECT_FALSE(rpc(json{{"request", "SetMode"}, {"link", "uplink"}, {"mode", "private"}}.dump()).empty());
}

TEST_F(KeeperAccessTest, NamedObjectsOpenOnlyForTheGroup) {
  start_configured(true);
  for (const char* name : {kSharedMemoryName, kSharedMemoryMutexName}) {
    SCOPED_TRACE(name);
    const std::string path = platform::ipc::detail::segment_path(name);
    struct stat st{};
    // The service makes its named objects once the user's session is
    // seen, which may come after its first answer.
    wait_until([&] { return ::stat(path.c_str(), &st) == 0; }, 20000);
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, *platform::access::group());
    EXPECT_EQ(run_probe({"open-rw", path}), "errno=13");
    EXPECT_EQ(run_probe({"open-rw", path}, true), "errno=0");
  }
  EXPECT_FALSE(rpc(json{{"request", "SetMode"}, {"link", "uplink"}, {"mode", "private"}}.dump()).empty());
}

TEST_F(KeeperAccessTest, AShortStateBlockIsRefusedNotMapped) {
  // Made first, a page short of the layout: the service must not map it.
  platform::ipc::Status error{};
  auto shortBlock = platform::ipc::SharedMemory::create_named(kSharedMemoryName, kSharedMemoryBytes - 8192,
                                                              true, nullptr, &error);
  ASSERT_TRUE(shortBlock);
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  start_configured(true);
  const std::string reply = rpc(json{{"request", "SetMode"}, {"link", "uplink"}, {"mode", "private"}}.dump());
  EXPECT_FALSE(reply.empty());
  EXPECT_FALSE(keeper->ended()) << "the service died on the short block";
  EXPECT_NE(keeper_log().find("shared memory initilized failed"), std::string::npos);
  EXPECT_EQ(stop(), 0);
}

TEST_F(KeeperAccessTest, AUsersSettingsAreReadOnlyByTheGroup) {
  start_configured();
  EXPECT_EQ(rpc(json{{"request", "GeneralSet"}, {"name", "uplink__p"}, {"type", "int"}, {"value", 4},
                     {"persisted", true}}
                    .dump()),
            answer("null"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(settings_path()); }, 5000));
  struct stat st{};
  ASSERT_EQ(::stat(settings_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_gid, *platform::access::group());
  EXPECT_EQ(run_probe({"read", settings_path()}), "errno=13");
  EXPECT_EQ(run_probe({"read", settings_path()}, true), "errno=0");
}

TEST_F(KeeperAccessTest, LogCommandsCannotForgeRecordsOrSwitchOnDebugFolders) {
  start_configured();
  EXPECT_EQ(rpc(R"({"request":"EnableLog","enable":true})"), answer("null"));
  EXPECT_EQ(rpc(json{{"request", "PrintLog"}, {"log", "forged\r\n[FATAL] record"}}.dump()), answer("null"));
  const std::string log = keeper_log();
  EXPECT_EQ(log.find("\n[FATAL] record"), std::string::npos) << log;
  EXPECT_NE(log.find("forged\\r\\n[FATAL] record"), std::string::npos) << log;

  EXPECT_EQ(rpc(R"({"request":"DumpLog","file":"C:\\QorvakDemo\\x"})"), bad());
  EXPECT_FALSE(fs::exists(native("C:\\QorvakDemo")));
}

TEST_F(KeeperAccessTest, IdleConnectionsOfAnotherAccountDoNotDelayACall) {
  start_configured();
  platform::proc::SpawnOptions opt;
  opt.user = "nobody";
  opt.capture_output = true;
  int fd = -1, error = 0;
  auto idle = platform::proc::spawn(QK_ACCESS_PROBE, {QK_ACCESS_PROBE, "idle", "1000", "20000"}, opt, &fd, &error);
  ASSERT_TRUE(idle) << error;
  std::string text;
  char buf[64];
  ssize_t n;
  while (text.find('\n') == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  ::close(fd);
  ASSERT_EQ(text.rfind("open=", 0), 0u) << text;

  std::vector<long long> took;
  for (int i = 0; i < 5; ++i) {
    const long long at = monotonic_ms();
    EXPECT_FALSE(rpc(R"({"request":"GetConfigFileContent"})").empty());
    took.push_back(monotonic_ms() - at);
  }
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[2], 50) << "median call time with " << text << " idle connections of another account";
  idle->terminate();
  idle->wait(5000);
}

}  // namespace
