// The running service on a machine with several accounts, attacked as an
// account that does not take part ("nobody") and as accounts that hold the
// system's group ("bin" and "daemon" given the group, as the service gives
// it to the programs it starts; "sys" the console user). Each attack is
// played by the access probe started as that account. Needs root, and the
// group qorvak that scripts/setup.sh makes.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>

#include "keeper_fixture.h"
#include "named_object.h"
#include "platform/access.h"
#include "platform/paths.h"

namespace {

using json = nlohmann::json;
namespace ipc = platform::ipc;

constexpr const char* kGroup = "qorvak";
constexpr const char* kSdkEvent = "Global\\QorvakSDKEvent";
// What the console user's other processes and the attacked calls are
// allowed: SetMode answers (it used to hang for ever). The 200 ms bound on
// a held event lock, which keeps the answer within the system's 1 s, is
// held by the platform's own tests; here the bound only tells an answer
// from a hang, whatever the machine's load.
constexpr int kAnswerMs = 10000;
const std::string kSetMode = R"({"request":"SetMode","link":"uplink","mode":"private"})";

enum class Who { kOutsider, kMemberA, kMemberB, kConsoleUser };

const char* name_of(Who who) {
  switch (who) {
    case Who::kOutsider: return "nobody";
    case Who::kMemberA: return "bin";
    case Who::kMemberB: return "daemon";
    case Who::kConsoleUser: return "sys";
  }
  return "";
}
bool holds_group(Who who) { return who == Who::kMemberA || who == Who::kMemberB; }

// True when every account may run the program: each folder on its way and
// the file itself executable by others.
bool runnable_by_others(const fs::path& program) {
  for (fs::path p = program; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

using Lines = std::vector<std::string>;

struct LocalUsersTest : KeeperValueTest {
  qktest::ScopedEnv group_env;
  gid_t group = 0;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "playing other accounts needs root";
    if (!::getgrnam(kGroup)) GTEST_SKIP() << "needs the group " << kGroup << " (scripts/setup.sh makes it)";
    for (Who who : {Who::kOutsider, Who::kMemberA, Who::kMemberB, Who::kConsoleUser})
      if (!::getpwnam(name_of(who))) GTEST_SKIP() << "no account " << name_of(who) << " here";
    KeeperValueTest::SetUp();
    group_env.set("QORVAK_GROUP", kGroup);
    group = *platform::access::group();
    // The test root is private; the other accounts must reach the socket,
    // the registry and the profile folders.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    if (!runnable_by_others(QK_ACCESS_PROBE))
      GTEST_SKIP() << "the probe cannot run as another account here (a checkout outside its reach)";
  }

  static platform::proc::SpawnOptions as(Who who) {
    platform::proc::SpawnOptions opt;
    opt.user = name_of(who);
    if (holds_group(who)) opt.extra_groups = {*platform::access::group()};
    return opt;
  }
  // The probe's result lines ("errno=" or "status=", one per action, all
  // in one run as that account), without what the libraries said on
  // standard error beside them.
  static Lines probe(Who who, const std::vector<Lines>& actions) {
    std::vector<std::string> argv{QK_ACCESS_PROBE};
    for (const Lines& action : actions) {
      if (argv.size() > 1) argv.push_back("+");
      argv.insert(argv.end(), action.begin(), action.end());
    }
    std::istringstream out(run_captured(argv, as(who)).value_or(""));
    Lines results;
    for (std::string line; std::getline(out, line);)
      if (line.rfind("errno=", 0) == 0 || line.rfind("status=", 0) == 0) results.push_back(line);
    return results;
  }
  static std::string err(int e) { return "errno=" + std::to_string(e); }

  void start_with_console_user(Who who, const std::string& config) {
    write_machine(machine());
    configure(config);
    platform::make_dirs(platform::user_local_appdata(name_of(who)));
    qktest::write_file(root.path() + "/run/console_user", std::string(name_of(who)) + "\n");
    start();
    ASSERT_TRUE(wait_until(
        [&] { return rpc(R"({"request":"GetUIVersion"})").find("v7") != std::string::npos; }, 8000));
  }
  bool set_mode_answers() { return !rpc_within(kSetMode, kAnswerMs).empty(); }

  using Holder = std::unique_ptr<platform::proc::Child, void (*)(platform::proc::Child*)>;
  // The probe run as that account for an action that ends in holding a
  // lock ("plant", "hold"), once it says it holds it; killed when dropped,
  // whatever the test's outcome. Null (and a failure) when it does not.
  static Holder holding_as(Who who, const std::vector<std::string>& args) {
    platform::proc::SpawnOptions opt = as(who);
    opt.capture_output = true;
    int fd = -1, error = 0;
    std::vector<std::string> argv{QK_ACCESS_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    Holder holder(platform::proc::spawn(QK_ACCESS_PROBE, argv, opt, &fd, &error).release(),
                  [](platform::proc::Child* c) {
                    if (!c) return;
                    c->terminate();
                    c->wait(5000);
                    delete c;
                  });
    EXPECT_TRUE(holder) << error;
    if (!holder) return holder;
    std::string said;
    char buf[128];
    ssize_t n;
    while (said.find("held\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
      said.append(buf, size_t(n));
    ::close(fd);
    EXPECT_NE(said.find("held\n"), std::string::npos) << said;
    if (said.find("held\n") == std::string::npos) holder.reset();
    return holder;
  }
};

// ---- planted named objects ----

// A copy of a whole event segment: what an account could have planted
// under the SDK event's name while the folder did not exist.
std::string segment_bytes() {
  std::string bytes;
  auto made = ipc::Event::create_named("Global\\QorvakPlantModel", true, false, true);
  if (made) bytes = qktest::read_file(ipc::detail::segment_path("Global\\QorvakPlantModel"));
  return bytes;  // the model's name goes with its last holder
}

struct LocalUsersPlantTest : LocalUsersTest, ::testing::WithParamInterface<Who> {};

TEST_P(LocalUsersPlantTest, APlantedFolderAndEventAreReplacedAndSetModeAnswers) {
  const std::string model = root.path() + "/segment.bin";
  qktest::write_file(model, segment_bytes());
  ASSERT_EQ(::chmod(model.c_str(), 0644), 0);
  const std::string folder = ipc::detail::folder_path();
  const std::string planted = ipc::detail::segment_path(kSdkEvent);
  ASSERT_FALSE(fs::exists(folder)) << "nothing of this state root is left to plant over";

  // The service is down: the planter makes the folder and the event,
  // holds the event's lock and keeps running.
  const Holder planter =
      holding_as(GetParam(), {"plant", folder, planted.substr(folder.size() + 1), model});
  ASSERT_TRUE(planter);
  struct stat st {};
  ASSERT_EQ(::stat(planted.c_str(), &st), 0);
  ASSERT_NE(st.st_uid, 0u);

  start_with_console_user(Who::kConsoleUser, R"({"ui_version":"v7"})");
  EXPECT_TRUE(set_mode_answers()) << "SetMode waits on the planted lock";
  EXPECT_TRUE(set_mode_answers());

  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(st.st_mode & 07777, 01770u);
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the service's event is its own";
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_TRUE(ipc::Event::open_named(kSdkEvent)) << "the name gives clients the service's event";
  EXPECT_FALSE(keeper->ended());
}

INSTANTIATE_TEST_SUITE_P(ByAccount, LocalUsersPlantTest, ::testing::Values(Who::kOutsider, Who::kMemberA),
                         [](const auto& info) {
                           return std::string(info.param == Who::kOutsider ? "Outsider" : "Member");
                         });

// ---- the lock inside a live event ----

TEST_F(LocalUsersTest, AMemberKeepingTheLiveEventsLockCannotHangSetMode) {
  start_with_console_user(Who::kConsoleUser, R"({"ui_version":"v7"})");
  const std::string path = ipc::detail::segment_path(kSdkEvent);
  // The service makes the event after it has started answering.
  ASSERT_TRUE(wait_until([&] { return fs::exists(path); }, 20000)) << path;
  auto clients_event = ipc::Event::open_named(kSdkEvent);
  ASSERT_TRUE(clients_event);
  {
    const Holder holder = holding_as(Who::kMemberA, {"hold", path});
    ASSERT_TRUE(holder);
    EXPECT_TRUE(set_mode_answers()) << "SetMode waits on the member's lock";
    EXPECT_TRUE(set_mode_answers());
  }
  // The holder died with the lock: the next SetMode releases the waiting
  // clients again.
  auto waiter = std::async(std::launch::async, [&] { return clients_event->wait(10000); });
  EXPECT_TRUE(wait_until([&] {
    return set_mode_answers() && waiter.wait_for(std::chrono::milliseconds(50)) ==
                                     std::future_status::ready;
  }, 8000));
  EXPECT_EQ(waiter.get(), ipc::kWaitObject0);
  EXPECT_FALSE(keeper->ended());
}

// ---- segments cut short under the service's mappings ----

TEST_F(LocalUsersTest, AMemberCuttingEverySegmentShortLeavesTheServiceAnswering) {
  // Wearer mode on USB headsets: the service also makes the shared state
  // block and its mutex.
  start_with_console_user(
      Who::kConsoleUser,
      R"({"ui_version":"v7","supported_functions":{"internal":["uplink"],"usb":["wearer"]}})");
  // An event, a block of shared memory and a mutex.
  const std::vector<std::string> names{kSdkEvent, kSharedMemoryName, kSharedMemoryMutexName};
  for (const std::string& name : names) {
    const std::string path = ipc::detail::segment_path(name);
    // The shared block and its mutex come once the session is seen.
    ASSERT_TRUE(wait_until([&] { return fs::exists(path); }, 20000)) << path;
  }
  ASSERT_TRUE(set_mode_answers());

  std::vector<Lines> cuts;
  for (const std::string& name : names) cuts.push_back({"truncate", ipc::detail::segment_path(name)});
  EXPECT_EQ(probe(Who::kOutsider, cuts), Lines(names.size(), err(EACCES)));
  EXPECT_EQ(probe(Who::kMemberA, cuts), Lines(names.size(), err(0)));
  // The first call meets the lost event and fails it; the next makes it
  // again. Both answer, and the service lives on.
  EXPECT_TRUE(set_mode_answers());
  EXPECT_TRUE(set_mode_answers());
  EXPECT_FALSE(keeper->ended()) << "exit status " << keeper->exit_status();
  struct stat st {};
  ASSERT_EQ(::stat(ipc::detail::segment_path(kSdkEvent).c_str(), &st), 0);
  EXPECT_GT(st.st_size, 4096) << "the SDK event was not made again";
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(stop(), 0);
}

// ---- any bytes written into the service's segments ----

TEST_F(LocalUsersTest, AnyBytesAMemberWritesIntoEverySegmentLeaveTheServiceAndTheWatcherAnswering) {
  // The real watcher, which opens the service's objects in the session.
  fs::copy_file(qktest::bin_dir() + "/QorvakSessionWatch", bin + "/QorvakSessionWatch",
                fs::copy_options::overwrite_existing);
  // Its log, which says how each watcher ended.
  const std::string log_folder = platform::native_path("C:\\QorvakTest");
  platform::make_dirs(log_folder);
  ASSERT_EQ(::chmod(log_folder.c_str(), 0777), 0);
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  start_with_console_user(
      Who::kConsoleUser,
      R"({"ui_version":"v7","enable_downlink_monitor":true,)"
      R"("supported_functions":{"internal":["uplink"],"usb":["wearer"]}})");
  const std::vector<std::string> names{kSdkEvent, kSharedMemoryName, kSharedMemoryMutexName};
  for (const std::string& name : names)
    ASSERT_TRUE(wait_until([&] { return fs::exists(ipc::detail::segment_path(name)); }, 20000)) << name;
  pid_t watcher = -1;
  ASSERT_TRUE(wait_until([&] { return (watcher = child_named("QorvakSessionWatch")) > 0; }, 20000));
  // A client of the SDK event waits on it all along.
  auto clients_event = ipc::Event::open_named(kSdkEvent);
  ASSERT_TRUE(clients_event);
  std::atomic<bool> done{false};
  auto client = std::async(std::launch::async, [&] {
    while (!done) clients_event->wait(50);
  });

  std::vector<std::string> argv{QK_ACCESS_PROBE, "fuzz", ipc::detail::folder_path(), "3000", "114"};
  auto writer = std::async(std::launch::async, [&] { return run_captured(argv, as(Who::kMemberA)); });
  int answered = 0;
  while (writer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    ASSERT_TRUE(set_mode_answers()) << "SetMode did not answer while the segments were written";
    ++answered;
  }
  const std::string said = writer.get().value_or("");
  done = true;
  ASSERT_EQ(client.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the client hung";
  EXPECT_NE(said.find("segments="), std::string::npos) << said;
  EXPECT_EQ(said.find("segments=0\n"), std::string::npos) << "the member reached no segment";
  EXPECT_GT(answered, 0);
  EXPECT_FALSE(keeper->ended()) << "exit status " << keeper->exit_status();
  // Bytes written into the stop event may set it, which ends a watcher, and
  // the service starts it again: every watcher that ended did so by its own
  // hand, never by a fault.
  ASSERT_TRUE(wait_until([&] { return child_named("QorvakSessionWatch") > 0; }, 20000))
      << "no watcher runs";
  // Which watchers live, looked at before the log is read: one that ends
  // meanwhile has written its last line before it ends.
  std::set<pid_t> alive;
  for (const auto& p : platform::proc::snapshot())
    if (p.name == "QorvakSessionWatch") alive.insert(p.pid);
  const std::string watcher_log = qktest::read_file(log_folder + "/QorvakService-AudioManager.log");
  std::map<pid_t, bool> returned;  // each watcher that started, and whether it returned
  const std::regex line_re(R"(\(\d+\) (\d+) \d+ [0-9A-F]{8} (.*))");
  std::istringstream lines(watcher_log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, line_re)) continue;
    const pid_t pid = pid_t(std::stol(m[1]));
    if (m[2].str().rfind("argv", 0) == 0) returned.emplace(pid, false);
    if (m[2] == "MessageHandleThread return") returned[pid] = true;
  }
  EXPECT_TRUE(returned.count(watcher)) << watcher_log;
  for (const auto& [pid, ended_itself] : returned)
    EXPECT_TRUE(ended_itself || alive.count(pid)) << "watcher " << pid << " ended by a fault\n" << keeper_log();
  EXPECT_TRUE(set_mode_answers());
  for (const std::string& name : names) EXPECT_TRUE(fs::exists(ipc::detail::segment_path(name))) << name;
  EXPECT_EQ(stop(), 0);
}

// ---- shapes planted before the start ----

struct PlantedShape {
  const char* what;
  Who who;
  // The probe's action, given the folder and the SDK event's file.
  std::function<Lines(const std::string& folder, const std::string& event, const std::string& model)> plant;
  bool folder_first;  // the system's folder exists (another root program keeps a name)
  // Who is logged on: a planter that takes part owns what it plants.
  Who console = Who::kConsoleUser;
};

void PrintTo(const PlantedShape& shape, std::ostream* os) { *os << shape.what; }

struct LocalUsersShapeTest : LocalUsersTest, ::testing::WithParamInterface<PlantedShape> {};

TEST_P(LocalUsersShapeTest, IsClearedAndTheServiceHasItsEvent) {
  const PlantedShape& shape = GetParam();
  const std::string model = root.path() + "/segment.bin";
  // A whole event's header that claims no state after it.
  std::string bytes = segment_bytes();
  ASSERT_GT(bytes.size(), 16u);
  std::fill(bytes.begin() + 8, bytes.begin() + 16, '\0');
  qktest::write_file(model, bytes);
  ASSERT_EQ(::chmod(model.c_str(), 0644), 0);
  const std::string folder = ipc::detail::folder_path();
  const std::string event = ipc::detail::segment_path(kSdkEvent);
  std::unique_ptr<ipc::Event> keeps_folder;
  if (shape.folder_first) {
    keeps_folder = ipc::Event::create_named("Global\\QorvakOtherRootProgram", true, false, true);
    ASSERT_TRUE(keeps_folder);
  }
  ASSERT_EQ(probe(shape.who, {shape.plant(folder, event, model)}), Lines{err(0)});

  start_with_console_user(shape.console, R"({"ui_version":"v7"})");
  EXPECT_TRUE(set_mode_answers());
  // A planted file may still stand under the name while the service's
  // background tries clear it: wait for the service's own event.
  struct stat st {};
  ASSERT_TRUE(wait_until([&] {
    return ::lstat(event.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_size > 4096;
  }, 20000)) << "the service's event is not its own: owner " << st.st_uid << ", " << st.st_size << " bytes\n"
             << keeper_log();
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 01770u);
  auto clients_event = ipc::Event::open_named(kSdkEvent);
  ASSERT_TRUE(clients_event) << "the name gives clients the service's event";
  auto waiter = std::async(std::launch::async, [&] { return clients_event->wait(10000); });
  EXPECT_TRUE(wait_until([&] {
    return set_mode_answers() &&
           waiter.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
  }, 8000));
  EXPECT_EQ(waiter.get(), ipc::kWaitObject0) << "SDK clients are signalled";
  EXPECT_FALSE(keeper->ended());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LocalUsersShapeTest,
    ::testing::Values(
        PlantedShape{"FoldersNestedDeeperThanAnyBound", Who::kOutsider,
                     [](const std::string& folder, const std::string&, const std::string&) {
                       return Lines{"nest", folder, "40"};
                     },
                     false},
        PlantedShape{"ANonEmptyFolderUnderTheEventsName", Who::kMemberA,
                     [](const std::string&, const std::string& event, const std::string&) {
                       return Lines{"put", event, "-", "0"};
                     },
                     true},
        PlantedShape{"AHeaderOnlySegmentUnderTheEventsName", Who::kMemberA,
                     [](const std::string&, const std::string& event, const std::string& model) {
                       return Lines{"put", event, model, "4096"};
                     },
                     true, Who::kMemberA}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- the programs the service starts in the user's session ----

// /proc/<pid>/status field, as written there.
std::string status_field(pid_t pid, const std::string& field) {
  std::istringstream in(qktest::read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  return "";
}

TEST_F(LocalUsersTest, TheConsoleUsersOtherProcessesCannotBorrowTheSessionWatcher) {
  // The real watcher, not the stand-in, in the service's folder.
  fs::copy_file(qktest::bin_dir() + "/QorvakSessionWatch", bin + "/QorvakSessionWatch",
                fs::copy_options::overwrite_existing);
  start_with_console_user(Who::kConsoleUser, R"({"ui_version":"v7","enable_downlink_monitor":true})");
  pid_t watcher = -1;
  ASSERT_TRUE(wait_until([&] { return (watcher = child_named("QorvakSessionWatch")) > 0; }, 20000));
  // Its /proc files are root's while it is not dumpable, which it is from
  // its exec on.
  const std::string proc = "/proc/" + std::to_string(watcher);
  EXPECT_TRUE(wait_until(
      [&] {
        struct stat st {};
        return ::stat((proc + "/status").c_str(), &st) == 0 && st.st_uid == 0;
      },
      20000))
      << "the watcher stays dumpable";
  const passwd* console = ::getpwnam(name_of(Who::kConsoleUser));
  ASSERT_NE(console, nullptr);
  std::istringstream uids(status_field(watcher, "Uid"));
  uid_t real_uid = 0;
  uids >> real_uid;
  ASSERT_EQ(real_uid, console->pw_uid);
  // The group as its effective and saved group only, as a set-group-id
  // program has it; its real group stays the user's.
  std::istringstream gids(status_field(watcher, "Gid"));
  gid_t real_gid = 0, effective_gid = 0, saved_gid = 0;
  gids >> real_gid >> effective_gid >> saved_gid;
  EXPECT_EQ(real_gid, console->pw_gid);
  EXPECT_EQ(effective_gid, group) << "the watcher opens the service's named objects";
  EXPECT_EQ(saved_gid, group);

  // The same account without the group: no attach, no reading its memory
  // or environment.
  EXPECT_EQ(probe(Who::kConsoleUser, {{"ptrace", std::to_string(watcher)}, {"read", proc + "/mem"},
                                      {"read", proc + "/environ"}}),
            (Lines{err(EPERM), err(EACCES), err(EACCES)}));
  // It began with the stop signals neither blocked nor ignored: it ends on
  // a SIGTERM even after the service died.
  const unsigned long long stops = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
  EXPECT_EQ(std::stoull(status_field(watcher, "SigBlk"), nullptr, 16) & stops, 0u);
  EXPECT_EQ(std::stoull(status_field(watcher, "SigIgn"), nullptr, 16) & stops, 0u);
  ASSERT_TRUE(set_mode_answers());
  EXPECT_EQ(stop(), 0);
}

// A line reader over a probe's output, each line waited for within a bound.
struct ProbeOutput {
  int fd;
  std::string buffered;
  // The next line without its end; none when the probe said nothing more
  // within timeout_ms or ended.
  std::optional<std::string> next(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (const size_t end = buffered.find('\n'); end != std::string::npos) {
        std::string line = buffered.substr(0, end);
        buffered.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered.append(buf, size_t(n));
    }
  }
};

// What the seize probe did to one child of the service.
struct Race {
  pid_t pid = -1;
  long tries = 0, after_exec = 0;
  int attached = 0, group = 0, settled = 0;
};
std::optional<Race> parse_race(const std::string& line) {
  Race r;
  int pid = 0;
  if (std::sscanf(line.c_str(), "pid=%d tries=%ld after_exec=%ld attached=%d group=%d settled=%d", &pid,
                  &r.tries, &r.after_exec, &r.attached, &r.group, &r.settled) != 6)
    return std::nullopt;
  r.pid = pid;
  return r;
}

// The service starts the watcher again each time it ends. A process of the
// console user, without the group, watches for every new child of the
// service and tries to seize it from its first moment, thousands of times,
// before and after its exec, until it has exec'd and is not dumpable; the
// watcher is killed and started again several times. The user never holds
// a child that carries the group.
TEST_F(LocalUsersTest, TheConsoleUserNeverSeizesARestartedWatcherThatCarriesTheGroup) {
  constexpr int kRestarts = 4;
  constexpr long kTries = 3000;
  // Bounds that only tell a restart from none, whatever the machine's load.
  constexpr int kRestartMs = 30000;
  fs::copy_file(qktest::bin_dir() + "/QorvakSessionWatch", bin + "/QorvakSessionWatch",
                fs::copy_options::overwrite_existing);
  if (!runnable_by_others(QK_SEIZE_PROBE))
    GTEST_SKIP() << "the seize probe cannot run as another account here (a checkout outside its reach)";
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);  // its log tells a restart that did not come
  start_with_console_user(Who::kConsoleUser, R"({"ui_version":"v7","enable_downlink_monitor":true})");
  pid_t watcher = -1;
  ASSERT_TRUE(wait_until([&] { return (watcher = child_named("QorvakSessionWatch")) > 0; }, kRestartMs));

  platform::proc::SpawnOptions opt = as(Who::kConsoleUser);
  opt.capture_output = true;
  int fd = -1, error = 0;
  std::unique_ptr<platform::proc::Child> tracer = platform::proc::spawn(
      QK_SEIZE_PROBE, {QK_SEIZE_PROBE, std::to_string(keeper->pid()), std::to_string(group), std::to_string(kTries)},
      opt, &fd, &error);
  ASSERT_TRUE(tracer) << error;
  struct Ender {
    platform::proc::Child* child;
    int fd;
    ~Ender() {
      child->terminate();
      child->wait(5000);
      ::close(fd);
    }
  } ender{tracer.get(), fd};
  ProbeOutput said{fd, {}};
  const std::optional<std::string> control = said.next(kRestartMs);
  ASSERT_TRUE(control && control->rfind("control=", 0) == 0) << control.value_or("(nothing)");
  if (*control != "control=0")
    GTEST_SKIP() << "here no process may seize another of its own account that is not its descendant ("
                 << *control << "), so the race cannot be run";
  ASSERT_EQ(said.next(kRestartMs), std::optional<std::string>("ready"));

  std::vector<Race> races;
  for (int round = 0; round < kRestarts; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round + 1));
    ASSERT_EQ(::kill(watcher, SIGKILL), 0);
    pid_t next = -1;
    if (!wait_until([&] { return (next = child_named("QorvakSessionWatch")) > 0 && next != watcher; },
                    kRestartMs)) {
      const std::string log = keeper_log();
      FAIL() << "the service did not start the watcher again; its log ends:\n"
             << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
    // What the probe did to the new watcher (and to any other child before it).
    std::optional<Race> raced;
    while (!raced || raced->pid != next) {
      const std::optional<std::string> line = said.next(kRestartMs);
      ASSERT_TRUE(line) << "the probe never raced the watcher " << next;
      raced = parse_race(*line);
      ASSERT_TRUE(raced) << *line;
      races.push_back(*raced);
    }
    EXPECT_GE(raced->after_exec, kTries) << "the probe stopped short of its tries after the exec";
    // The race was for something: the new watcher holds the group.
    std::istringstream gids(status_field(next, "Gid"));
    gid_t real_gid = 0, effective_gid = 0;
    gids >> real_gid >> effective_gid;
    EXPECT_EQ(effective_gid, group);
    watcher = next;
  }
  for (const Race& r : races)
    EXPECT_EQ(r.group, 0) << "the console user held " << r.pid << ", which carries the group, after "
                          << r.tries << " tries";
  EXPECT_FALSE(keeper->ended());
}

// ---- the registry ----

TEST_F(LocalUsersTest, OnlyRootChangesWhichLibraryAClassLoads) {
  const std::string server = "CLSID\\{6a4f2d15-0b7e-4a55-9c3e-1f0d2b7a9e11}\\InprocServer32";
  {
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kClassesRoot, server, reg::kAllAccess, &k), reg::kSuccess);
    const uint32_t value = 1;
    ASSERT_EQ(reg::set_value(k, "", reg::kDword, &value, sizeof value), reg::kSuccess);
    reg::close_key(k);
  }
  const std::string denied = "status=" + std::to_string(reg::kAccessDenied);
  // A member reads the class's library and may change neither it nor what
  // is below it; an account outside the group may not even read it.
  EXPECT_EQ(probe(Who::kMemberA, {{"reg-get", "HKCR", server, ""},
                                  {"reg-set", "HKCR", server, "", "2"},
                                  {"reg-set", "HKCR", server + "\\Planted", "", "2"}}),
            (Lines{"status=0 1", denied, denied}));
  const Lines outsider =
      probe(Who::kOutsider, {{"reg-get", "HKCR", server, ""}, {"reg-set", "HKCR", server, "", "2"}});
  ASSERT_EQ(outsider.size(), 2u);
  for (const std::string& line : outsider) EXPECT_NE(line.rfind("status=0", 0), 0u) << line;
  reg::Key k = reg::kNullKey;
  ASSERT_EQ(reg::open_key(reg::kClassesRoot, server, reg::kRead, &k), reg::kSuccess);
  std::vector<uint8_t> data;
  uint32_t type = 0;
  ASSERT_EQ(reg::get_value(k, "", &type, &data), reg::kSuccess);
  reg::close_key(k);
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(data[0], 1) << "a member changed the class's library";
  EXPECT_NE(reg::open_key(reg::kClassesRoot, server + "\\Planted", reg::kRead, &k), reg::kSuccess);
}

TEST_F(LocalUsersTest, AMembersCurrentUserHiveIsUnreadableToAnotherMember) {
  for (Who who : {Who::kMemberA, Who::kMemberB})
    platform::make_dirs(platform::user_local_appdata(name_of(who)));
  const std::string key = "Software\\QorvakLocalUsers";
  ASSERT_EQ(
      probe(Who::kMemberA, {{"reg-set", "HKCU", key, "Secret", "7"}, {"reg-get", "HKCU", key, "Secret"}}),
      (Lines{"status=0", "status=0 7"}));

  // Neither through the registry nor as files, wherever they lie in the
  // profile folder (the profile folder itself is open to the group).
  const std::string of_a = std::string(name_of(Who::kMemberA)) + "\\" + key;
  std::vector<Lines> reads{{"reg-get", "HKU", of_a, "Secret"}};
  const std::string profile_a = root.path() + "/Users/" + name_of(Who::kMemberA);
  for (fs::recursive_directory_iterator it(profile_a), end; it != end; ++it)
    if (it->is_regular_file()) reads.push_back({"read", it->path().string()});
  ASSERT_GT(reads.size(), 1u) << "the hive is a file of the profile folder";
  const Lines b_reads = probe(Who::kMemberB, reads);
  ASSERT_EQ(b_reads.size(), reads.size());
  EXPECT_EQ(b_reads[0].rfind("status=", 0), 0u) << b_reads[0];
  EXPECT_NE(b_reads[0].rfind("status=0", 0), 0u) << b_reads[0];
  for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(b_reads[i], err(EACCES)) << reads[i][1];
}

}  // namespace
