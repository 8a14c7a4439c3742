// QorvakKeeper as a program: a private state root and runtime folder, the
// stand-ins of the user-session programs in its folder, a real RPC client.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>

#include "keeper_fixture.h"

namespace {

TEST_F(KeeperTest, AnswersBeforeAndAfterALogonStartsTheWatcherAndStopsCleanly) {
  // File logging has to be switched on in the registry before the service starts, because the
  // checks after the stop read the log files. Without this value the service keeps its lines in
  // memory, as the log command test shows.
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  configure(R"({"enable_downlink_monitor":true})");
  start();
  // start() has already waited for some answer to this request, so this checks the content: with
  // no watcher yet, the list of running applications is present and empty rather than missing.
  EXPECT_NE(rpc(R"({"request":"GetRunningApps"})").find(R"("running_apps":[])"), std::string::npos);

  log_on();
  ASSERT_TRUE(wait_until([&] { return !watcher_starts().empty(); }, 8000));
  // The downlink monitor switch alone gives mask 3, the same as both switches together. The APO
  // notification switch alone gives 2, as the table in TheLinkMaskAndEventsFollowTheConfiguration
  // shows. The log line "start AudioManager link 3" checked below carries the same number.
  EXPECT_EQ(watcher_starts()[0].mask, "3");
  // The watcher's session reaches the RPC answer through the shared document.
  ASSERT_TRUE(wait_until(
      [&] { return rpc(R"({"request":"GetRunningApps"})").find("standin.exe") != std::string::npos; },
      5000));
  // The document leaves enable_apo_notification out, so the toast event must not exist, while the
  // device change event comes with the watcher. Opening by name creates nothing, so the check
  // itself cannot bring the event into being.
  EXPECT_FALSE(platform::ipc::Event::open_named("Global\\QorvakAPOToastEvent"));
  EXPECT_TRUE(platform::ipc::Event::open_named("Global\\QorvakDeviceChgEvent"));

  EXPECT_EQ(stop(), 0);
  EXPECT_NE(watcher_log().find("stop request=exit"), std::string::npos);
  const std::string log = keeper_log();
  // These texts are matched letter by letter, including the two spaces in "computer  name".
  // "system version: ,," is the line with three empty fields, since this test writes none of the
  // version values. StartLogCarriesTheSystemBuild fills them and expects "ni_release,22631,23H2".
  for (const char* line : {"********************system info********************",
                           "computer  name: ", "system version: ,,", "start AudioManager link 3",
                           "all child process exited", "Killing Child Processes end",
                           "Logging finished"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // Ended with the service: a helper started later finds no stale block.
  EXPECT_FALSE(platform::ipc::SharedMemory::open_named(kSharedMemoryName, kSharedMemoryBytes));
}

// Threads that libraries start before main (the BLAS pool) leave the stop
// signals unblocked: a stop the kernel hands to one of them still stops the
// service cleanly instead of killing it.
TEST_F(KeeperTest, AStopSignalReachingALibraryThreadStopsCleanly) {
  // start() returns after the first RPC answer, so the service's threads are running by the time
  // the task folder is listed.
  start();
  // Threads whose mask lets SIGTERM in, other than the run loop's (the
  // process's first thread, which takes it by waiting for it).
  std::vector<pid_t> open_threads;
  // Linux lists a process's threads as folders under /proc/PID/task, named by thread id, and the
  // first thread's id equals the process id. Each folder has its own status file, which is needed
  // here because signal masks belong to threads, not to the process.
  const std::string tasks = "/proc/" + std::to_string(keeper->pid()) + "/task";
  for (const auto& t : fs::directory_iterator(tasks)) {
    const pid_t tid = std::stoi(t.path().filename().string());
    if (tid == keeper->pid()) continue;
    const std::string status = qktest::read_file(t.path().string() + "/status");
    const size_t at = status.find("SigBlk:");
    // A status text without the mask line, for instance because the thread ended after the folder
    // was listed, is passed over instead of failing the test.
    if (at == std::string::npos) continue;
    // SigBlk is a hexadecimal bit mask that follows the seven characters of "SigBlk:"; stoull
    // skips the tab in between. Signal n is bit n - 1, so SIGTERM, number 15, is bit 14 or 0x4000.
    // A mask of 0x4000 therefore blocks it, and a mask of 0 marks the thread as open to it.
    const unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
    if (!(blocked & (1ull << (SIGTERM - 1)))) open_threads.push_back(tid);
  }
  // Which threads exist, and with which masks, depends on the libraries the service loads. With no
  // open thread there is nothing to aim the signal at, so the test is skipped rather than passed.
  if (open_threads.empty()) GTEST_SKIP() << "no thread leaves SIGTERM unblocked here";
  // kill() addresses the process and lets the kernel pick a thread, which would make the case a
  // matter of luck. tgkill names the thread, so the signal is certain to reach one that does not
  // block it.
  ASSERT_EQ(::syscall(SYS_tgkill, keeper->pid(), open_threads[0], SIGTERM), 0);
  ASSERT_TRUE(keeper->wait(10000)) << "the service did not stop";
  const int status = keeper->exit_status();
  // The default action of SIGTERM would end the process by signal, which WIFEXITED reports as
  // false. Both parts are needed, because WEXITSTATUS means something only for a normal exit.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(KeeperTest, StartLogListsTheMachinesAudioBusDevices) {
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  // The machine description has to be under the state root before the start, since the device list
  // is part of what the service logs when it comes up.
  qktest::machine::write_fixture(root);
  start();
  // The service is stopped before its log is read, so the text is complete and the missing line
  // checked at the end cannot still arrive.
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
  // The three version values are written where Windows keeps them, in the CurrentVersion key of
  // the private registry. They must be there before start(), because the line with the system
  // version belongs to the start log.
  reg::Key k = reg::kNullKey;
  ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                            reg::kAllAccess, &k),
            reg::kSuccess);
  // Only the first element spells out its pair type. The loop deduces the element type from it,
  // and the two bare brace lists convert to that type. The length passed with each text is strlen
  // plus one, so the stored string value includes its terminator: "23H2" is written as 5 bytes.
  for (auto [name, text] : {std::pair<const char*, const char*>{"BuildBranch", "ni_release"},
                            {"CurrentBuildNumber", "22631"}, {"DisplayVersion", "23H2"}})
    reg::set_value_narrow(k, name, reg::kSz, text, uint32_t(std::strlen(text) + 1));
  reg::close_key(k);
  start();
  EXPECT_EQ(stop(), 0);
  // The fields appear as branch, build number and display version, joined by commas without
  // spaces. A swapped or missing field would break this one search text.
  EXPECT_NE(keeper_log().find("system version: ni_release,22631,23H2"), std::string::npos);
}

// The cases share one state root and run a fresh service each. Together with the first test of the
// file they cover the link mask for each switch alone, for both and for neither.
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
      // The opened event is converted to bool so it can be compared with the table. The object
      // exists exactly in the cases whose document has enable_apo_notification.
      EXPECT_EQ(bool(platform::ipc::Event::open_named("Global\\QorvakAPOToastEvent")),
                c.toast_event);
    } else {
      // The logon has been seen (an RPC round trip later), and a watcher
      // would have started within its launch second.
      std::this_thread::sleep_for(std::chrono::milliseconds(3500));
      // With both switches absent the logon brings neither a watcher nor the objects shared with
      // it: the device change event and the shared memory block are missing too.
      EXPECT_TRUE(watcher_starts().empty());
      EXPECT_FALSE(platform::ipc::Event::open_named("Global\\QorvakDeviceChgEvent"));
      EXPECT_FALSE(
          platform::ipc::SharedMemory::open_named(kSharedMemoryName, kSharedMemoryBytes));
    }
    // Each case ends its own service. The next start needs the RPC socket free, and a second
    // service refuses to run while one answers there.
    EXPECT_EQ(stop(), 0);
  }
}

// A /dev/shm with no room left, for the calling thread and the programs
// it starts: a small file system of its own mounted there in a mount
// namespace of the thread's own, filled to its last block and inode. The
// thread goes back to the machine's namespace at the end. Needs root.
class FullDevShm {
 public:
  // A failed step is kept as text instead of being thrown, because a machine that does not allow a
  // mount namespace is a reason to skip the test, not to fail it. The flags record how far the
  // set-up came, so the destructor undoes what was done and no more.
  FullDevShm() { why_ = set_up(); }
  // The order matters. The small file system is unmounted while the thread is still in its own
  // namespace; after setns the same path would be the machine's /dev/shm. MNT_DETACH lets the
  // unmount succeed even while a program still has files open there.
  ~FullDevShm() {
    if (mounted_) ::umount2(kShm, MNT_DETACH);
    // Joining a mount namespace moves the thread's working directory to the root of that
    // namespace, so the folder kept at the beginning is restored afterwards through its
    // descriptor. Relative paths in later tests depend on it.
    if (unshared_ && ::setns(old_ns_, CLONE_NEWNS) == 0) (void)::fchdir(old_cwd_);
    if (old_ns_ >= 0) ::close(old_ns_);
    if (old_cwd_ >= 0) ::close(old_cwd_);
  }
  // The object owns two descriptors, a mount and the thread's namespace. A copy would close,
  // unmount and switch back a second time.
  FullDevShm(const FullDevShm&) = delete;
  FullDevShm& operator=(const FullDevShm&) = delete;

  // Why it is not in place; empty when it is.
  const std::string& why() const { return why_; }
  // Deleting the fillers gives back the blocks held by filler 0 and the inodes held by the rest.
  // The file system stays mounted, so the service finds room in the very /dev/shm where its
  // earlier tries failed.
  void make_room() {
    for (int i = 0; i < fillers_; ++i) ::unlink(filler(i).c_str());
  }

 private:
  static constexpr const char* kShm = "/dev/shm";
  static std::string filler(int i) { return std::string(kShm) + "/qktest-filler." + std::to_string(i); }
  // The text is built from errno, so this has to be called directly after the failing call, with
  // nothing in between that could change it.
  static std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
  std::string set_up() {
    // The path goes through thread-self because unshare moves the calling thread alone, so it is
    // the thread's namespace that must be kept. O_CLOEXEC keeps both descriptors out of the
    // programs started later.
    old_ns_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    old_cwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (old_ns_ < 0 || old_cwd_ < 0) return failed("cannot keep the thread's namespace");
    // The new namespace holds for this thread and is inherited by the processes it starts, which
    // is how the service comes to see the full /dev/shm. The call also gives the thread a working
    // directory of its own, apart from the other threads'.
    if (::unshare(CLONE_NEWNS) != 0) return failed("no mount namespace of its own");
    unshared_ = true;
    // A new namespace starts with the propagation settings of the old one. On a system whose
    // mounts are shared, a mount made here would also appear in the machine's namespace, so
    // everything from the root down is made private before the next step.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return failed("mounts not made private");
    // One megabyte and 64 inodes are few enough to use up in a moment. Mode 1777 is the usual one
    // of /dev/shm, so creating an object there fails for lack of room and not for lack of
    // permission.
    if (::mount("qktest-shm", kShm, "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,nr_inodes=64,mode=1777") != 0)
      return failed("no tmpfs mounted on /dev/shm");
    mounted_ = true;
    // Every block, then every inode.
    const int big = ::open(filler(0).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (big < 0) return failed("no filler file");
    // The count goes up as soon as filler 0 exists, before it is filled. From here on the names 0
    // to fillers_ - 1 are the files make_room has to delete.
    fillers_ = 1;
    const std::string chunk(65536, 'x');
    // At 64 KiB a write, one megabyte takes at most 16 full writes. A short write near the end
    // still returns a positive count, so the loop goes on until a write fails, and the last partly
    // free stretch is used up too.
    while (::write(big, chunk.data(), chunk.size()) > 0) {
    }
    // close() may change errno, while both the test below and the text from failed() need the
    // error of the write that ended the loop.
    const int err = errno;
    ::close(big);
    errno = err;
    // Any other error, such as an I/O failure, would mean the blocks are not known to be used up,
    // and the service might then find room the test believes is gone.
    if (err != ENOSPC) return failed("the blocks did not run out");
    for (;;) {
      // These files stay empty and so cost an inode but no data block. That is why they can still
      // be created after the blocks have run out, and why both limits have to be reached
      // separately.
      const int fd = ::open(filler(fillers_).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) break;
      ::close(fd);
      ++fillers_;
    }
    // errno here is that of the open that ended the loop. A limit on open descriptors would give
    // another error, but since each file is closed at once, running out of inodes is the expected
    // end.
    if (errno != ENOSPC) return failed("the inodes did not run out");
    return {};
  }

  // -1 stands for a descriptor that was not opened, which the destructor tests before closing. The
  // two flags below stand for the steps that need undoing.
  int old_ns_ = -1;
  int old_cwd_ = -1;
  bool unshared_ = false;
  bool mounted_ = false;
  int fillers_ = 0;
  std::string why_;
};

// Nothing in /dev/shm can be made when the service starts: it answers all
// the same, logs each named object it cannot make once while it keeps
// trying, and has every one of them once there is room.
TEST_F(KeeperTest, AFullDevShmLeavesTheServiceAnsweringAndItsObjectsAreMadeOnceThereIsRoom) {
  // The root check comes before any set-up so that an ordinary account gets a clear reason for the
  // skip instead of the error text of the first refused system call.
  if (::geteuid() != 0) GTEST_SKIP() << "a /dev/shm of its own needs root (a mount namespace and a tmpfs)";
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  configure(R"({"enable_downlink_monitor":true,"enable_apo_notification":true})");
  // The object must exist before start(): the service takes over the namespace of the thread that
  // starts it, at the moment it is started. It is a local variable, so it is destroyed when the
  // test body ends, after the service has been stopped.
  FullDevShm shm;
  if (!shm.why().empty()) GTEST_SKIP() << "cannot fill a /dev/shm of its own here: " << shm.why();
  // The probe uses the same library as the service to create a named object. If it succeeded, the
  // file system would not be as full as assumed and the failures waited for below might not come.
  ASSERT_FALSE(platform::ipc::Event::create_named("Global\\QkTestProbe", true, false, true))
      << "/dev/shm still has room";
  start();
  log_on();
  // At the start, and once the user's session is seen.
  const std::vector<std::string> events = {
      "Global\\QorvakServiceStopEvent", "Global\\exit_autoreg_event",  "Global\\exit_loudness_event",
      "Global\\exit_new_se_model_event", "Global\\QorvakSDKEvent",     "Global\\QorvakDeviceChgEvent",
      "Global\\QorvakAPOToastEvent"};
  // The list holds eight texts: "CreateEvent" with the name of each of the seven events, and the
  // line of the shared memory block, spelled as the service logs it. Both the failure check and
  // the success check are built from this list.
  std::vector<std::string> objects;
  for (const std::string& e : events) objects.push_back("CreateEvent " + e);
  objects.push_back("parent process shared memory initilized");
  // The wait needs a failure line for all eight objects. Some of them are first attempted at the
  // logon, so the full set cannot be there as soon as the service answers.
  ASSERT_TRUE(wait_until(
      [&] {
        // The log is read once per poll and searched for all objects, so one round judges a single
        // state of the text.
        const std::string log = keeper_log();
        for (const std::string& o : objects)
          if (log.find(o + " failed (error ") == std::string::npos) return false;
        return true;
      },
      20000))
      << keeper_log();
  // Still answering while nothing can be made. The room stays full a
  // little longer, for the service to try each object again a few times
  // (nothing waits on this: fewer tries only make the test weaker).
  EXPECT_NE(rpc(R"({"request":"GetRunningApps"})").find("running_apps"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The service keeps running without a single one of its named objects. The pause before this
  // check also gives it time to try again, so the later count of one failure line per object is
  // reached despite repeated tries.
  EXPECT_FALSE(keeper->ended());

  // Room is made while the service runs and without telling it. What follows therefore depends on
  // its own repeated tries, not on a restart or a new logon.
  shm.make_room();
  // The objects themselves are checked by opening them from this process, which shows that the
  // names work for a helper program and not merely that the service logged a success.
  EXPECT_TRUE(wait_until(
      [&] {
        for (const std::string& e : events)
          if (!platform::ipc::Event::open_named(e)) return false;
        return bool(platform::ipc::SharedMemory::open_named(kSharedMemoryName, kSharedMemoryBytes));
      },
      20000));
  EXPECT_NE(rpc(R"({"request":"GetRunningApps"})").find("running_apps"), std::string::npos);
  const std::string log = keeper_log();
  // Each object gets exactly one failure line and one success line, however many tries lay between
  // them. A service that logged every try would give a count above one here.
  for (const std::string& o : objects) {
    SCOPED_TRACE(o);
    EXPECT_EQ(qktest::count_of(log, o + " failed (error "), 1);
    EXPECT_EQ(qktest::count_of(log, o + " made at try "), 1);
  }
  EXPECT_EQ(stop(), 0);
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
  // Logging is needed for the error line checked at the end, which the service writes when its
  // wait for the children runs out.
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  configure(R"({"enable_downlink_monitor":true})");
  start({"QK_STANDIN_IGNORE_STOP=1"});
  log_on();
  ASSERT_TRUE(wait_until([&] { return !watcher_starts().empty(); }, 8000));
  const long long before = monotonic_ms();
  // The limit is raised from the default 20 seconds to 25, so a service that waited twice for ten
  // seconds would still end here and be caught by the upper bound below instead of as a stop that
  // ran out of time.
  EXPECT_EQ(stop(25000), 0);
  const long long took = monotonic_ms() - before;
  // The lower bound leaves a tenth of a second for differences in timing around the ten-second
  // wait. The upper bound of 19 seconds lies under two such waits, so 10.3 seconds passes and 20
  // does not.
  EXPECT_GE(took, 9900);
  // One ten-second wait, not two.
  EXPECT_LT(took, 19000);
  EXPECT_NE(keeper_log().find("error some child processs don't exit properly"), std::string::npos);
  // The stand-ins ignore the stop: every one started (one per session) is
  // ended here, or it outlives the test.
  for (const auto& start : watcher_starts()) ::kill(start.pid, SIGKILL);
}

// With no console user there is no watcher to wait for, so this test isolates the work done at
// every start: running the probe program, cleaning up the audio engine's class keys and looking at
// the recovery actions.
TEST_F(KeeperTest, AForegroundRunBeforeAnyLogonRunsItsStartWorkAndStopsWithinOneWait) {
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  // The test child takes the probe's name in the service's folder. When the service runs it, it
  // leaves its arguments in probe_args.txt, which is how the test sees that it was started and
  // with what.
  fs::copy_file(QK_TEST_CHILD, bin + "/QorvakFxProbe");
  // Class keys: a folder as server, no readable server value, a server
  // file that exists, and no server key at all.
  fs::create_directories(native("C:\\Folder"));
  qktest::write_file(native("C:\\Drivers\\fx.dll"), "x");
  // The four rows cover the cleaning rule. A class is removed when its InProcServer32 key names a
  // folder or has no default value. It is kept when the named file exists, and also when there is
  // no InProcServer32 key at all.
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
    // For a row without a server key only the bare class key is made. For the others, creating the
    // deeper path makes the class key on the way, so the check after the start can open the class
    // key in every row.
    ASSERT_EQ(reg::create_key(reg::kClassesRoot, k.server_key ? clsid + "\\InProcServer32" : clsid,
                              reg::kAllAccess, &h),
              reg::kSuccess);
    // The empty name addresses the key's default value, where a class keeps the path of its
    // server. A row with a null server leaves it unset, which is the unreadable case.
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
  // The result of this wait is not checked here. If the text does not come in time, the comparison
  // on the next line fails and shows what the file holds instead of a bare timeout.
  wait_until([&] { return qktest::read_file(probe_args) == "--check\non\n"; }, 5000);
  EXPECT_EQ(qktest::read_file(probe_args), "--check\non\n");
  // The cleaning runs alongside the RPC server, so an answer does not mean it is done. The search
  // text follows the spelling in the log and names the class whose server value is missing.
  ASSERT_TRUE(wait_until([&] { return keeper_log().find("delete invaild key in audioengine {AA53") != std::string::npos; }, 5000));
  // The class key and its entry in the audio engine's list must share the same fate. If only one
  // of them went, the engine would list a class that no longer exists, or the class would stay
  // without being listed.
  for (const auto& k : keys) {
    SCOPED_TRACE(k.id);
    reg::Key h = reg::kNullKey;
    EXPECT_EQ(reg::open_key(reg::kClassesRoot, std::string("CLSID\\") + k.id, reg::kRead, &h) ==
                  reg::kSuccess,
              k.kept);
    if (h) reg::close_key(h);
    // The handle is set back to null before the second open. After a failed open the test on the
    // handle below would otherwise see the old, already closed one and close it again.
    h = reg::kNullKey;
    EXPECT_EQ(reg::open_key(reg::kClassesRoot,
                            std::string("AudioEngine\\AudioProcessingObjects\\") + k.id, reg::kRead,
                            &h) == reg::kSuccess,
              k.kept);
    if (h) reg::close_key(h);
  }

  const long long before = monotonic_ms();
  EXPECT_EQ(stop(), 0);
  // No child has to end, so the stop must stay far below the ten seconds the service allows its
  // children. The bound of 2.5 seconds leaves room for the start work to be broken off.
  EXPECT_LT(monotonic_ms() - before, 2500);
  const std::string log = keeper_log();
  // Never installed: the recovery work ends after one line.
  const std::string recovery = "recovery actions not set";
  // The line has to be there before its first and last positions are compared. Both searches give
  // npos when it is missing, and the two would then be equal and pass for a single occurrence.
  ASSERT_NE(log.find(recovery), std::string::npos);
  EXPECT_EQ(log.find(recovery), log.rfind(recovery));
  // A foreground run has no service record whose failure actions could be changed, so the log must
  // not show that the service tried the call.
  EXPECT_EQ(log.find("ChangeServiceConfig2"), std::string::npos);
}

// What the program prints, stream by stream, for each kind of command line.
TEST_F(KeeperTest, TheCommandLineTakesItsOptionsOnlyAndSaysWhyItEnds) {
  // This local name hides the fixture's process handle of the same name. start() and stop() are
  // members of the fixture and go on using the handle, while the direct runs in this test use the
  // path.
  const std::string keeper = bin + "/QorvakKeeper";
  const std::string out = root.path() + "/stdout.txt", err = root.path() + "/stderr.txt";
  const std::string record = platform::proc::service_key("QorvakService");
  // A refused command line must leave no trace of a start: no service record in the registry and
  // no RPC socket. The record has to be reported as not found, since any other error would leave
  // open whether it exists.
  auto nothing_started = [&] {
    reg::Key k = reg::kNullKey;
    EXPECT_EQ(reg::open_key(reg::kLocalMachine, record, reg::kRead, &k), reg::kFileNotFound);
    EXPECT_FALSE(fs::exists(platform::rpc::endpoint_path()));
  };
  // The table separates near misses from accepted forms. "--install" is refused though "-install"
  // works, and "-help" is refused though "--help" works. An option followed by a further word is
  // refused as a whole, so "-install extra" must not install anything.
  struct Case {
    std::vector<std::string> args;
    const char* first_line;
  } refused[] = {
      {{"-console"}, "QorvakKeeper: unknown option '-console'\n"},
      {{"--install"}, "QorvakKeeper: unknown option '--install'\n"},
      {{"/what"}, "QorvakKeeper: unknown option '/what'\n"},
      {{"-"}, "QorvakKeeper: unknown option '-'\n"},
      {{"-start"}, "QorvakKeeper: unknown option '-start'\n"},
      {{"-help"}, "QorvakKeeper: unknown option '-help'\n"},
      // An option takes no argument: the word after it is not ignored.
      {{"-install", "extra"}, "QorvakKeeper: unexpected argument 'extra' after '-install'\n"},
      {{"/remove", "now"}, "QorvakKeeper: unexpected argument 'now' after '/remove'\n"},
      {{"--help", "me"}, "QorvakKeeper: unexpected argument 'me' after '--help'\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // A wrong command line ends with 2. That sets it apart from 1, which the program uses when the
    // command line is fine but the start or installation is refused.
    EXPECT_EQ(qktest::run_program(keeper, c.args, out, err), 2);
    EXPECT_EQ(qktest::read_file(out), "");
    const std::string printed = qktest::read_file(err);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test: the
    // reason must come before the usage text.
    EXPECT_EQ(printed.rfind(c.first_line, 0), 0u) << printed;
    // The usage follows, naming only what the program does.
    for (const char* line : {"Parameters:\n", " (none)    to run the service in the foreground",
                             " -install  to install", " -remove   to stop the service"})
      EXPECT_NE(printed.find(line), std::string::npos) << line;
    // The search begins at the usage part because the first line of the "-console" case repeats
    // that word from the command line. Searching the whole text would fail this row for the wrong
    // reason.
    EXPECT_EQ(printed.find("console", printed.find("Parameters:")), std::string::npos);
    nothing_started();
  }

  // Asked for, the usage goes to standard output and the run succeeds.
  EXPECT_EQ(qktest::run_program(keeper, {"--help"}, out, err), 0);
  // The streams swap roles compared with the refused rows: the usage is what was asked for, so
  // standard error stays empty and the exit code is 0.
  EXPECT_EQ(qktest::read_file(err), "");
  const std::string usage = qktest::read_file(out);
  EXPECT_EQ(usage.rfind("Parameters:\n", 0), 0u) << usage;
  for (const char* line : {" -install  to install", " -remove   to stop the service", " --help "})
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  nothing_started();

  // A second service refuses to start and leaves the running one alone: its
  // watcher is not told to stop and it still answers.
  configure(R"({"enable_downlink_monitor":true})");
  // File logging is switched on from here, for the two full runs that follow. The last check of
  // the test compares their closing lines.
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  start();
  log_on();
  ASSERT_TRUE(wait_until([&] { return !watcher_starts().empty(); }, 8000));
  EXPECT_EQ(qktest::run_program(keeper, {}, out, err), 1);
  EXPECT_EQ(qktest::read_file(out), "");
  // The whole text is compared, so the message must be this one line and must name the socket,
  // which tells a user where the other service is listening.
  EXPECT_EQ(qktest::read_file(err), "QorvakKeeper: the service is already running (its socket: " +
                                        platform::rpc::endpoint_path() + ")\n");
  EXPECT_FALSE(rpc(R"({"request":"GetRunningApps"})").empty());
  // Both services would use the same named stop event. The second one must not set it while
  // backing out, or the first one's watcher would end. The start count on the next line also shows
  // that the watcher was not replaced.
  EXPECT_EQ(watcher_log().find("stop request=exit"), std::string::npos);
  EXPECT_EQ(watcher_starts().size(), 1u);
  EXPECT_EQ(stop(), 0);

  // A normal stop prints nothing; the log has its line.
  const pid_t pid = qktest::spawn_program(keeper, {}, out, err);
  // start() does not keep the program's output, so this run is spawned with files for both streams
  // and then needs its own wait for the first RPC answer. A SIGTERM sent earlier could arrive
  // before the run loop is ready.
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until([&] { return !rpc(R"({"request":"GetRunningApps"})").empty(); }, 10000));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(qktest::wait_program(pid), 0);
  EXPECT_EQ(qktest::read_file(out), "");
  EXPECT_EQ(qktest::read_file(err), "");
  const std::string log = keeper_log();
  // The first and last positions differ only when the line occurs at least twice: once from the
  // service stopped above and once from this run.
  EXPECT_NE(log.rfind("Logging finished"), log.find("Logging finished")) << "both runs logged their stop";
}

TEST_F(KeeperTest, InstallAndRemoveChangeTheRecordAndStartAndStopTheService) {
  const std::string record = platform::proc::service_key("QorvakService");
  // Removing without a record must fail, here and again at the end of the test, so the removal in
  // between is shown to have taken the record away.
  EXPECT_NE(run({"-remove"}), 0) << "nothing installed";

  // Options are accepted with a slash or a dash and in any mixture of capitals tried here:
  // "/INSTALL" now, "-install" and "-Remove" further down.
  ASSERT_EQ(run({"/INSTALL"}), 0);
  const pid_t pid = platform::proc::service_process_id("QorvakService");
  ASSERT_GT(pid, 0);
  // A process id can be given to another process after the service ends. The start time is taken
  // while the service runs, and the pair of both identifies this one process in the check after
  // the removal.
  const uint64_t started = platform::proc::process_start_ticks(pid);
  EXPECT_TRUE(wait_until([&] { return !rpc(R"({"request":"GetRunningApps"})").empty(); }, 10000));
  // The running service sets its failure actions on its record.
  EXPECT_TRUE(wait_until(
      [&] {
        // The record is opened anew at every poll and closed again before the result is returned,
        // so no handle of this test is left on the key when it is deleted later.
        reg::Key k = reg::kNullKey;
        if (reg::open_key(reg::kLocalMachine, record, reg::kRead, &k) != reg::kSuccess) return false;
        std::vector<uint8_t> data;
        uint32_t type = 0;
        const bool has = reg::get_value(k, "FailureActions", &type, &data) == reg::kSuccess;
        reg::close_key(k);
        return has;
      },
      5000));
  // A second installation says so, and leaves the record and the service.
  const std::string out = root.path() + "/stdout.txt", err = root.path() + "/stderr.txt";
  // The second installation ends with 1 and changes nothing: the recorded process id is the same
  // afterwards, so the running service was neither stopped nor started again.
  EXPECT_EQ(qktest::run_program(bin + "/QorvakKeeper", {"-install"}, out, err), 1);
  EXPECT_EQ(qktest::read_file(err), "QorvakService is already installed and running.\n");
  EXPECT_EQ(platform::proc::service_process_id("QorvakService"), pid);

  ASSERT_EQ(run({"-Remove"}), 0);
  // There is no wait here on purpose. The remove command has to return only after the service
  // process has ended, so the check holds at once.
  EXPECT_FALSE(platform::proc::is_running(pid, started)) << "the service process has ended";
  reg::Key k = reg::kNullKey;
  EXPECT_EQ(reg::open_key(reg::kLocalMachine, record, reg::kRead, &k), reg::kFileNotFound);
  EXPECT_NE(run({"-remove"}), 0);
}

// Installing beside a service that runs in the foreground starts nothing and
// leaves no record: once that one stops, an installation goes through.
TEST_F(KeeperTest, InstallBesideARunningServiceInstallsNothing) {
  const std::string record = platform::proc::service_key("QorvakService");
  const std::string out = root.path() + "/stdout.txt", err = root.path() + "/stderr.txt";
  start();
  // The running service was started without an installation, so the installer cannot find it
  // through a record. It has to notice the socket in use and name it in its message.
  EXPECT_EQ(qktest::run_program(bin + "/QorvakKeeper", {"-install"}, out, err), 1);
  EXPECT_EQ(qktest::read_file(out), "");
  EXPECT_EQ(qktest::read_file(err), "QorvakService is already running (its socket: " +
                                        platform::rpc::endpoint_path() +
                                        "), not installed: stop it first.\n");
  reg::Key k = reg::kNullKey;
  // The failed installation must not leave a half-made record, which would make the later one
  // answer "already installed".
  EXPECT_EQ(reg::open_key(reg::kLocalMachine, record, reg::kRead, &k), reg::kFileNotFound);
  EXPECT_FALSE(rpc(R"({"request":"GetRunningApps"})").empty()) << "the running one still answers";
  EXPECT_EQ(stop(), 0);

  ASSERT_EQ(run({"-install"}), 0);
  EXPECT_GT(platform::proc::service_process_id("QorvakService"), 0);
  // The installed service was started by the installer and not by the fixture, whose handle still
  // refers to the foreground run. Removing it here ends it in the regular way before the test
  // folder goes.
  EXPECT_EQ(run({"-remove"}), 0);
}

// A service that ends as it starts (here: its runtime folder cannot be
// made) is reported, and its record removed so the next installation works.
TEST_F(KeeperTest, AnInstallWhoseServiceEndsAtOnceLeavesNoRecord) {
  const std::string record = platform::proc::service_key("QorvakService");
  // The runtime folder is derived from the socket's path by cutting at the last slash. Replacing
  // that folder by a file of the same name makes it impossible to create, and a permission trick
  // would not work for a test run as root.
  const std::string run_dir = platform::rpc::endpoint_path().substr(
      0, platform::rpc::endpoint_path().rfind('/'));
  fs::remove_all(run_dir);
  qktest::write_file(run_dir, "not a folder");
  const std::string out = root.path() + "/stdout.txt", err = root.path() + "/stderr.txt";
  EXPECT_EQ(qktest::run_program(bin + "/QorvakKeeper", {"-install"}, out, err), 1);
  const std::string printed = qktest::read_file(err);
  // The installer passes on the exit code of the service that ended, 1, the same code the startup
  // cases expect for an unusable runtime folder.
  EXPECT_NE(printed.find("StartService failed: the service ended with exit code 1\n"), std::string::npos)
      << printed;
  // The record has to exist for the service to be started at all, so the installer takes it back
  // afterwards and says so. The key must then be gone, or a later installation would find a
  // service that does not run.
  EXPECT_NE(printed.find("QorvakService is removed.\n"), std::string::npos) << printed;
  reg::Key k = reg::kNullKey;
  EXPECT_EQ(reg::open_key(reg::kLocalMachine, record, reg::kRead, &k), reg::kFileNotFound);
}

TEST_F(KeeperTest, AServiceWhoseRpcServerCannotStartEndsWithAFailureCode) {
  platform::rpc::Status status = 0;
  // A server of this test process occupies the socket the service wants. Its handler answers any
  // request with an empty text, so the endpoint is alive but is no second QorvakKeeper.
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
  // The notifier is started directly, with the arguments the service would give it: the kind of
  // toast and the launch token. No service runs in this test.
  auto show = [&](const std::string& token) {
    int error = 0;
    return platform::proc::spawn(herald, {herald, "loudness", token}, {}, nullptr, &error);
  };
  // The order of the rows matters. The setting stays in the registry once it is written, so the
  // rows without a setting come first, and the third row shows that the default token stops
  // working as soon as another text is set.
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
  // The stop event normally belongs to the service. Here the test creates it, because the notifier
  // waits for it while it shows and the test must be able to end it.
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
    // This process reads the token through the same function as the service, so the check covers
    // the side that hands the token out, and the notifier's behaviour below covers the side that
    // tests it.
    EXPECT_EQ(NotifierLaunchToken(), c.setting ? c.setting : kDefaultNotifierLaunchToken);
    auto child = show(c.token);
    ASSERT_TRUE(child);
    if (c.shown) {
      ASSERT_TRUE(wait_until([] { return bool(platform::ipc::Mutex::open_named("Global\\QorvakLoudnessMutex")); }, 5000));
      // A wait of 200 ms that runs out means the notifier is still alive, so having the mutex and
      // staying are both shown before it is told to end.
      EXPECT_FALSE(child->wait(200)) << "shows until told to end";
      stop->set();
      EXPECT_TRUE(child->wait(5000));
      // The event has to be cleared again, or the notifier of the next accepted row would find it
      // set and end as soon as it starts.
      stop->reset();
      EXPECT_FALSE(platform::ipc::Mutex::open_named("Global\\QorvakLoudnessMutex"));
    } else {
      // A notifier with the wrong token ends on its own with code 1 and without the stop event
      // being set.
      ASSERT_TRUE(child->wait(5000));
      EXPECT_EQ(WEXITSTATUS(child->exit_status()), 1);
    }
  }
}


TEST_F(KeeperCommandTest, SettingsAnswerTheDocumentAndKeepTheUsersSwitches) {
  configure(R"({"ui_version":"v7","supported_alg_types":["Beam","AI","Classic"],)"
            R"("algorithm_model_type":2,"aec_integration":"sidecar","enable_downlink_monitor":true})");
  // The document is in place, but its values enter the service with the logon. Until then the
  // getters give their start values: an empty version, an empty list, and for the angle the lowest
  // finite double, about -1.8e308, which cannot be mistaken for a measured angle.
  start();
  // Before the logon: the start values.
  EXPECT_EQ(rpc(R"({"request":"GetDOADetectionAngle"})"),
            R"({"Content":{"angle":-1.7976931348623157e+308},"Header":{"method":"response","qorvak_rpc_protocol":"RPC/2.1","status":"OK"}})");
  EXPECT_EQ(rpc(R"({"request":"GetSupportedAlgTypes"})"), answer(R"({"supported_alg_types":[]})"));
  EXPECT_EQ(rpc(R"({"request":"GetUIVersion"})"), answer(R"({"ui_version":""})"));
  // The user's folder has to exist before the logon, since the settings file of that user lies in
  // it and the service reads and writes it from then on.
  platform::make_dirs(appdata());
  log_on();
  ASSERT_TRUE(wait_until(
      [&] { return rpc(R"({"request":"GetUIVersion"})") == answer(R"({"ui_version":"v7"})"); }, 8000));

  // The first four rows come from the document. The others are not in it and show the defaults.
  // The member "algroithm_type" is spelled this way in requests, answers and the settings file
  // alike, so a corrected spelling would break the match with clients and stored files.
  const std::pair<const char*, const char*> after_logon[] = {
      {"GetSupportedAlgTypes", R"({"supported_alg_types":["Beam","AI","Classic"]})"},
      {"GetAlgModelType", R"({"algorithm_model_type":2})"},
      {"GetAECIntegration", R"({"aec_integration":"sidecar"})"},
      {"GetEnableDownlinkMonitor", R"({"enable_downlink_monitor":true})"},
      {"GetUIState", R"({"ui_state":"enable"})"},
      {"GetAlgType", R"({"algroithm_type":"AI"})"},
      {"GetAECStatus", R"({"aec_status":true})"},
      {"GetDeepAECStatus", R"({"deepaec":true})"},
      {"GetSpeakerDetcSwitchState", R"({"enable_speaker_detection":false})"},
      {"GetDOADetectSwitchState", R"({"enable_doa_detection":false})"},
      {"IsMeetingMode", R"({"is_meeting_mode":false})"},
  };
  for (const auto& [get, content] : after_logon)
    EXPECT_EQ(rpc(json{{"request", get}}.dump()), answer(content)) << get;
  // A get command reads no member.
  EXPECT_EQ(rpc(R"({"request":"GetUIVersion","ui_version":5})"), answer(R"({"ui_version":"v7"})"));

  // The name in a request is not always the name in the file: "deepaec" is stored as
  // "enable_deepaec", and the APO switch's "enable" as "enable_apo_notification". That is why the
  // table keeps the stored key apart from the request and the answer.
  struct Switch {
    const char* set;
    const char* get;  // null: no get command
    const char* content;
    const char* key;
    json stored;
  } switches[] = {
      {R"({"request":"EnableAPONotification","enable":false})", nullptr, nullptr, "enable_apo_notification", false},
      {R"({"request":"EnableDOADetection","enable_doa_detection":true})", "GetDOADetectSwitchState",
       R"({"enable_doa_detection":true})", "enable_doa_detection", true},
      {R"({"request":"EnableSpeakerDetection","enable_speaker_detection":true})", "GetSpeakerDetcSwitchState",
       R"({"enable_speaker_detection":true})", "enable_speaker_detection", true},
      {R"({"request":"SetAECStatus","aec_status":false})", "GetAECStatus", R"({"aec_status":false})",
       "aec_status", false},
      {R"({"request":"SetDeepAECStatus","deepaec":false})", "GetDeepAECStatus", R"({"deepaec":false})",
       "enable_deepaec", false},
      {R"({"request":"SetAlgType","algroithm_type":"Beam"})", "GetAlgType", R"({"algroithm_type":"Beam"})",
       "algroithm_type", "Beam"},
  };
  for (const Switch& s : switches) {
    EXPECT_EQ(rpc(s.set), answer("null")) << s.set;
    // The APO notification switch has no get command, so for that row the settings file is the
    // only place where its effect can be checked.
    if (s.get) {
      EXPECT_EQ(rpc(json{{"request", s.get}}.dump()), answer(s.content)) << s.set;
    }
  }
  const std::string text = qktest::read_file(settings_path());
  const json stored = json::parse(text, nullptr, false);
  // Parsing the text and writing it out again gives the same bytes only for compact JSON with its
  // keys in sorted order, because the library's default object type sorts them.
  EXPECT_EQ(text, stored.dump()) << "compact, keys sorted";
  // A missing key would read as null here and differ from every expected value, so the check
  // covers presence as well as content.
  for (const Switch& s : switches) EXPECT_EQ(stored.value(s.key, json()), s.stored) << s.key;

  // Without their member three commands store the value they hold, the
  // others store nothing.
  qktest::write_file(settings_path(), "{}");
  // The file was emptied behind the service's back, so what these commands write can come only
  // from memory: the false, false and "Beam" set in the loop above. The expected text shows the
  // three of them in sorted order.
  for (const char* set : {R"({"request":"SetAECStatus"})", R"({"request":"SetDeepAECStatus"})",
                          R"({"request":"SetAlgType"})"})
    EXPECT_EQ(rpc(set), answer("null")) << set;
  const std::string written = R"({"aec_status":false,"algroithm_type":"Beam","enable_deepaec":false})";
  EXPECT_EQ(qktest::read_file(settings_path()), written);
  for (const char* set : {R"({"request":"EnableSpeakerDetection"})", R"({"request":"EnableDOADetection"})",
                          R"({"request":"EnableAPONotification"})"})
    EXPECT_EQ(rpc(set), answer("null")) << set;
  // The other three commands are answered OK without their member but write nothing, so the file
  // keeps exactly the three values from before.
  EXPECT_EQ(qktest::read_file(settings_path()), written);

  // The angle lives in the service only.
  EXPECT_EQ(rpc(R"({"request":"SetDOADetectionAngle","angle":90})"), answer("null"));
  // The angle was sent as the integer 90 and comes back as 90.0, since the service holds it as a
  // floating-point number.
  EXPECT_EQ(rpc(R"({"request":"GetDOADetectionAngle"})"), answer(R"({"angle":90.0})"));

  // Missing or mistyped members change nothing, in the service or the file.
  const std::string before = all_gets();
  // The rows mix a missing angle with values of the wrong type. JSON types are taken strictly: 1
  // is no boolean, true is no number and "true" is no boolean either.
  for (const char* request : {
           R"({"request":"SetDOADetectionAngle"})",
           R"({"request":"SetDOADetectionAngle","angle":"x"})",
           R"({"request":"SetDOADetectionAngle","angle":true})",
           R"({"request":"EnableSpeakerDetection","enable_speaker_detection":1})",
           R"({"request":"SetAlgType","algroithm_type":3})",
           R"({"request":"SetAECStatus","aec_status":"true"})",
           R"({"request":"SetDeepAECStatus","deepaec":0})",
           R"({"request":"EnableDOADetection","enable_doa_detection":null})",
           R"({"request":"EnableAPONotification","enable":1})",
       })
    EXPECT_EQ(rpc(request), bad()) << request;
  EXPECT_EQ(all_gets(), before);
  // Comparing the answers before and after would also succeed if all of them were empty. Finding
  // the angle set above in the text shows that the getters really answered.
  EXPECT_NE(before.find(R"({"angle":90.0})"), std::string::npos);
  EXPECT_EQ(qktest::read_file(settings_path()), written);
  EXPECT_EQ(stop(), 0);
}

// The command reads the value stored under the plain name. The last row stores 1 under the same
// name with a "usb::" prefix, which must not count as a meeting.
TEST_F(KeeperCommandTest, MeetingModeIsThePlainGeneralValue) {
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  struct Case {
    const char* what;
    const char* doc;
    const char* user;  // the user's settings; null: none
    bool meeting;
  } cases[] = {
      {"no value", R"({"ui_version":"v7"})", nullptr, false},
      {"0", R"({"ui_version":"v7","uplink__meeting_mode":0})", nullptr, false},
      {"1", R"({"ui_version":"v7","uplink__meeting_mode":1})", nullptr, true},
      {"a device type's value only", R"({"ui_version":"v7"})",
       R"({"store_int_map":{"usb::uplink__meeting_mode":{"type":"int","value":1}}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The logs and the settings of the previous case are removed, so the log line looked for in
    // the last case and the stored value belong to that case's own service.
    fs::remove_all(native("C:\\QorvakTest"));
    fs::remove(settings_path());
    if (c.user) qktest::write_file(settings_path(), c.user);
    configure(c.doc);
    start_logged_on();
    EXPECT_EQ(rpc(R"({"request":"IsMeetingMode"})"),
              answer(c.meeting ? R"({"is_meeting_mode":true})" : R"({"is_meeting_mode":false})"));
    // The user's value did reach the service.
    if (c.user) {
      // Without this check a service that ignored the settings file would pass the last row too.
      // The log line shows that the value was loaded and that the answer is false because of its
      // prefix.
      EXPECT_NE(keeper_log().find("usb::uplink__meeting_mode:1"), std::string::npos);
    }
    EXPECT_EQ(stop(), 0);
  }
}

TEST_F(KeeperCommandTest, LogCommandsSwitchTheFileDumpTheRingAndPrintLiterally) {
  const std::string ok = answer("null");
  start();  // ring only: no setting turns file logging on
  // Switching the log on during the run opens a file in the default log folder. The following
  // commands and the search for log files depend on that.
  EXPECT_EQ(rpc(R"({"request":"EnableLog","enable":true})"), ok);
  // The text is made of printf directives. It must appear in the log unchanged; if it were used as
  // a format, %s and %n would read and write through arguments that do not exist.
  EXPECT_EQ(rpc(R"({"request":"PrintLog","log":"%s%n%x"})"), ok);
  const std::vector<fs::path> files = log_files();
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) {
    EXPECT_EQ(f.parent_path(), fs::path(native("C:\\QorvakTest")));
    // The file name is checked as a shape with digits in fixed places. The commas in it also keep
    // apart log files and dump files, whose names have none; dump_files and log_files rely on
    // this.
    EXPECT_TRUE(fits(f.filename().string(), "QorvakKeeper-####,####,##.log"))
        << f;
  }
  std::string log = keeper_log();
  const size_t printed = log.find("PrintLog] log from App %s%n%x\r\n");
  ASSERT_NE(printed, std::string::npos) << log;
  // This finds the beginning of the printed line, where the severity stands. For the first line of
  // the file rfind gives npos, and adding one wraps it to 0, the correct start.
  const size_t line = log.rfind('\n', printed) + 1;
  EXPECT_NE(log.substr(line, printed - line).find("VERBOSE"), std::string::npos);

  // No configuration document: nothing to hand out.
  EXPECT_EQ(rpc(R"({"request":"GetConfigFileContent"})"), ok);
  EXPECT_NE(keeper_log().find("bad json format"), std::string::npos);

  // Bad requests leave the logger as it was.
  const size_t finished = count(keeper_log(), "Logging finished");
  // The rows separate malformed requests from harmless ones. A DumpLog without a folder or with an
  // empty one is answered OK and does nothing, while a number for a boolean, or a text together
  // with "encode", is refused.
  for (const auto& [request, status] : std::vector<std::pair<const char*, std::string>>{
           {R"({"request":"EnableLog","enable":1})", bad()},
           {R"({"request":"DumpLog","encode":0,"file":"file"})", bad()},
           {R"({"request":"PrintLog"})", bad()},
           {R"({"request":"DumpLog"})", ok},
           {R"({"request":"DumpLog","file":""})", ok},
       })
    EXPECT_EQ(rpc(request), status) << request;
  // A dump while the file is on writes nothing; the log stays where it is.
  EXPECT_EQ(rpc(R"({"request":"DumpLog","file":"C:\\Dumps"})"), ok);
  EXPECT_EQ(rpc(R"({"request":"PrintLog","log":"after-bad-requests"})"), ok);
  EXPECT_NE(keeper_log().find("log from App after-bad-requests"), std::string::npos);
  // The closing line is written when a log file is finished. An unchanged count shows that none of
  // these requests closed or moved the file, including the dump asked for while file logging was
  // on.
  EXPECT_EQ(count(keeper_log(), "Logging finished"), finished);
  EXPECT_TRUE(dump_files().empty());

  // Ring only: INFO and above, oldest first; two dumps in one hour append
  // (so not at the very end of an hour).
  const time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  // A dump's file name ends in the hour, so two dumps on either side of a full hour would go to
  // two files. At 10:59:55 five seconds are left, so the test sleeps six and begins just after
  // eleven.
  const int left = 3600 - (local.tm_min * 60 + local.tm_sec);
  if (left < 10) std::this_thread::sleep_for(std::chrono::seconds(left + 1));
  // File logging goes off with an explicit false and also when the member is missing. Both forms
  // must lead to the same state, in which the lines are kept in memory and can be dumped.
  const char* ring_only[] = {R"({"request":"EnableLog","enable":false})", R"({"request":"EnableLog"})"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(ring_only[i]);
    // The marker texts carry the round's number, because the ring in memory is not emptied between
    // rounds and still holds the lines of the first one.
    const std::string first = "first-" + std::to_string(i) + ".txt", second = "second-" + std::to_string(i);
    const std::string verbose = "verbose-" + std::to_string(i);
    qktest::write_file(native("C:\\Temp") + "/" + first, "x");
    EXPECT_EQ(rpc(ring_only[i]), ok);
    // The requests are used for the lines they leave: a file that is found gives an INFO line, a
    // registry key outside the allowed one gives an ERROR line. Between them PrintLog adds a
    // VERBOSE line that the dump must leave out.
    EXPECT_EQ(rpc(json{{"request", "IsFileExist"}, {"full_file_name", "C:\\Temp\\" + first}}.dump()),
              answer(R"({"exist":true})"));  // INFO "found ..."
    EXPECT_EQ(rpc(json{{"request", "PrintLog"}, {"log", verbose}}.dump()), ok);
    rpc(json{{"request", "SetRegInfo"}, {"path", second}}.dump());  // ERROR "refused key ..."
    EXPECT_EQ(rpc(R"({"request":"DumpLog","file":"C:\\Dumps"})"), ok);
    EXPECT_EQ(rpc(R"({"request":"DumpLog","file":"C:\\Dumps"})"), ok);
    const std::vector<std::string> dumps = dump_files();
    // Both dumps fall in the same hour and so share one file. The second appends, which is why the
    // INFO marker is counted twice further down.
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(fs::path(dumps[0]).parent_path(), fs::path(native("C:\\Dumps")));
    EXPECT_TRUE(fits(fs::path(dumps[0]).filename().string(), "QorvakKeeper-########-##.log"));
    const std::string dump = qktest::read_file(dumps[0]);
    EXPECT_LT(dump.find("found " + first), dump.find("refused key HKEY_LOCAL_MACHINE\\" + second));
    EXPECT_EQ(count(dump, "found " + first), 2u) << dump;
    EXPECT_EQ(dump.find(verbose), std::string::npos);
    EXPECT_EQ(keeper_log().find(verbose), std::string::npos) << "the file is off";
    // The dump folder is cleared so that the next round again finds one file and counts its own
    // marker twice and not four times.
    fs::remove_all(native("C:\\Dumps"));
  }

  // The "encode" form reaches a folder whatever its characters.
  json units = json::array();
  // In this form the folder is an array of UTF-16 code units instead of a text. The two characters
  // outside ASCII are sent as the numbers 252 and 20013, and the folder made on disk carries them
  // as UTF-8, two bytes and three.
  for (char16_t u : std::u16string(u"C:\\D\u00fcmp\u4e2d")) units.push_back(int(u));
  EXPECT_EQ(rpc(json{{"request", "DumpLog"}, {"encode", 1}, {"file", units}}.dump()), ok);
  const std::vector<std::string> dumps = dump_files();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(fs::path(dumps[0]).parent_path(), fs::path(root.path() + "/C/D\xc3\xbcmp\xe4\xb8\xad"));
  fs::remove_all(root.path() + "/C/D\xc3\xbcmp\xe4\xb8\xad");

  // Folders outside the drives, and links out of the root, get nothing.
  fs::create_directories(native("C:\\Real"));
  // The link lies inside the C: drive but leads to the folder beside the state root. A check of
  // the path's text alone would accept it, so this case needs the service to look at where the
  // path really ends.
  fs::create_directory_symlink(outside, native("C:\\Real") + "/Link");
  // A relative name would be created in the working directory of the service. The process id makes
  // it unique, so the two existence checks below cannot hit a folder left by another run.
  const std::string rel = "rel-" + std::to_string(::getpid());
  // The refused forms are network paths, the device prefixes "\\\\?\\" and "\\\\.\\", a relative
  // name, a native path, the link, and a folder below the link. The answer is OK all the same, so
  // the test has to look at the disk.
  for (const std::string& folder :
       {std::string("\\\\server\\share\\logs"), std::string("\\\\?\\C:\\Dumps"), std::string("\\\\.\\C:\\Dumps"),
        rel, outside + "/native", std::string("C:\\Real\\Link"), std::string("C:\\Real\\Link\\deeper")})
    EXPECT_EQ(rpc(json{{"request", "DumpLog"}, {"file", folder}}.dump()), ok) << folder;
  EXPECT_TRUE(dump_files().empty());
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(rel));
  EXPECT_FALSE(fs::exists("/" + rel));
  // Later log files stay in C:\QorvakTest.
  EXPECT_EQ(rpc(R"({"request":"EnableLog","enable":true})"), ok);
  EXPECT_EQ(rpc(R"({"request":"PrintLog","log":"later"})"), ok);
  EXPECT_NE(keeper_log().find("log from App later"), std::string::npos);
  // Asking for dumps in other folders must not change where the log goes. All log files, including
  // the one opened last, are still in the default folder.
  for (const fs::path& f : log_files()) EXPECT_EQ(f.parent_path(), fs::path(native("C:\\QorvakTest"))) << f;
  EXPECT_EQ(stop(), 0);
}

TEST_F(KeeperCommandTest, RegistryCommandsWriteOnlyBelowTheStatusKey) {
  const std::string status = "SOFTWARE\\WOW6432Node\\QorvakStatus";
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  // The document is padded so that the reply carrying it has exactly 1023 bytes. The helper
  // measures the reply with an empty padding member and fills in the difference: a frame of 200
  // bytes, for example, gets 823 letters.
  const std::string doc = document_of_answer(
      json::parse(R"({"supported_functions":{"internal":["auto_speaker_extraction","uplink"]}})"), 1023);
  configure(doc);
  start();
  // Made at start for a device that learns its speaker.
  ASSERT_TRUE(wait_until([&] { return key_exists(status + "\\SelfLernning") && key_exists(status + "\\VisualAudio"); }, 5000));

  // Here the stored value and the answer are independent. A request without a level is answered OK
  // and writes nothing, while a level given as text writes nothing and is refused, so the table
  // needs both columns.
  struct Rms {
    const char* request;
    const char* name;
    std::optional<uint32_t> stored;  // none: nothing written, answered 400
    bool answered_ok;
  } levels[] = {
      {R"({"level":3267887104,"request":"SetRMS"})", "RMSLevel", 3267887104u, true},
      {R"({"level":7,"reg_key":"EnvNoiseLevel","request":"SetRMS"})", "EnvNoiseLevel", 7u, true},
      {R"({"level":-1,"reg_key":"Minus","request":"SetRMS"})", "Minus", 4294967295u, true},
      {R"({"level":2.9,"reg_key":"Fraction","request":"SetRMS"})", "Fraction", 2u, true},
      {R"({"level":"7","reg_key":"Text","request":"SetRMS"})", "Text", std::nullopt, false},
      {R"({"reg_key":"NoLevel","request":"SetRMS"})", "NoLevel", std::nullopt, true},
  };
  for (const Rms& c : levels) {
    // The numbers show the conversion to 32 bits: -1 becomes 4294967295 and 2.9 loses its
    // fraction. 3267887104 is 0xC2C80000, the bit pattern of the float -100, which is the level
    // the log line checked below prints.
    SCOPED_TRACE(c.request);
    // The content is the request itself.
    EXPECT_EQ(rpc(c.request), c.answered_ok ? answer(c.request) : bad());
    const auto v = value(status, c.name);
    // The two must agree on whether there is a value at all before its type and content are looked
    // at. Rows that write nothing end here.
    ASSERT_EQ(v.has_value(), c.stored.has_value());
    if (!v) continue;
    EXPECT_EQ(v->first, uint32_t(reg::kDword));
    uint32_t number = 0;
    ASSERT_EQ(v->second.size(), sizeof number);
    std::memcpy(&number, v->second.data(), sizeof number);
    EXPECT_EQ(number, *c.stored);
  }
  EXPECT_NE(keeper_log().find("key = RMSLevel, pLevel = -100.000000"), std::string::npos);

  // A key is named either by "path", relative to HKEY_LOCAL_MACHINE, or by "full_path" with the
  // hive in front. Both forms appear with an accepted key, with a key outside the status key, and
  // with ".." steps that leave it, because a mere prefix comparison would let the last ones
  // through.
  struct Reg {
    const char* request;
    bool written;
  } writes[] = {
      {R"({"key":"mouth_state","path":"SOFTWARE\\WOW6432Node\\QorvakStatus\\VisualAudio","request":"SetRegInfo","value":3})", true},
      {R"({"full_path":"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\QorvakStatus\\SelfLernning","key":"IsMeeting","request":"SetRegInfo","type":"string","value":"1"})", true},
      {R"({"key":"x","path":"SOFTWARE\\WOW6432Node\\QorvakStatus\\Missing","request":"SetRegInfo","value":1})", false},
      {R"({"key":"x","path":"SOFTWARE\\WOW6432Node\\QorvakStatus","request":"SetRegInfo","type":"DWORD","value":1})", false},
      // An existing key outside the status key, directly or climbing out.
      {R"({"key":"x","path":"SOFTWARE\\WOW6432Node\\Qorvak","request":"SetRegInfo","value":1})", false},
      {R"({"key":"x","path":"SOFTWARE\\WOW6432Node\\QorvakStatus\\..\\Qorvak","request":"SetRegInfo","value":1})", false},
      {R"({"full_path":"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Qorvak","key":"x","request":"SetRegInfo","type":"string","value":"1"})", false},
      {R"({"full_path":"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\QorvakStatus\\..\\Qorvak","key":"x","request":"SetRegInfo","type":"string","value":"1"})", false},
  };
  for (const Reg& c : writes)
    EXPECT_EQ(rpc(c.request), answer(c.request, c.written ? "OK" : "Bad Parameters")) << c.request;
  const auto mouth = value(status + "\\VisualAudio", "mouth_state");
  ASSERT_TRUE(mouth);
  EXPECT_EQ(mouth->first, uint32_t(reg::kDword));
  // The number 3 is stored as a DWORD, that is four bytes with the lowest first.
  EXPECT_EQ(mouth->second, (std::vector<uint8_t>{3, 0, 0, 0}));
  const auto meeting = value(status + "\\SelfLernning", "IsMeeting");
  ASSERT_TRUE(meeting);
  EXPECT_EQ(meeting->first, uint32_t(reg::kSz));
  // A write to a key that does not exist must not create it. The two checks after it make sure
  // that no refused row left its value "x" behind.
  EXPECT_FALSE(key_exists(status + "\\Missing"));
  EXPECT_FALSE(value(status, "x"));
  EXPECT_FALSE(value("SOFTWARE\\WOW6432Node\\Qorvak", "x"));
  const std::string log = keeper_log();
  // Four of the rows address a key outside the status key, two directly and two through "..". Each
  // must leave its line, so refusals can be found in the log.
  EXPECT_GE(count(log, "refused key"), 4u);
  const size_t refused = log.find("refused key");
  ASSERT_NE(refused, std::string::npos);
  const size_t line = log.rfind('\n', refused) + 1;
  EXPECT_NE(log.substr(line, refused - line).find("ERROR"), std::string::npos);

  // The request's type is spelled "SelfLearnning", while the key in the answer is spelled
  // "SelfLernning". The two are different texts on purpose in this check: asking with the key's
  // spelling is refused just below.
  EXPECT_EQ(rpc(R"({"request":"GetRegInfoFromServer","type":"SelfLearnning"})"),
            answer(R"({"key":"Opened","path":"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\QorvakStatus\\SelfLernning","supported":true})"));
  for (const char* request : {R"({"request":"GetRegInfoFromServer","type":"SelfLernning"})",
                              R"({"request":"GetRegInfoFromServer"})"})
    EXPECT_EQ(rpc(request), bad()) << request;

  // A reply of 1023 bytes fits the default buffer.
  const std::string reply = rpc(R"({"request":"GetConfigFileContent"})");
  EXPECT_EQ(reply, answer(R"({"config_json":)" + doc + "}"));
  // 1023 bytes are answered without a buffer length in the request. The next test asks for a reply
  // one byte longer and gets the "Not Enough Size" answer instead.
  EXPECT_EQ(reply.size(), 1023u);
  EXPECT_EQ(stop(), 0);
}

TEST_F(KeeperCommandTest, ProcessFileConfigAndUsageCommands) {
  // This reply is made exactly 1024 bytes long, one more than in the previous test, so the two
  // together fix the limit of the default buffer.
  const std::string doc =
      document_of_answer(json::parse(R"({"supported_functions":{"internal":["uplink"]},"ui_version":"v7"})"), 1024);
  configure(doc);
  qktest::write_file(native("C:\\Temp") + "/a.log", "x");
  fs::create_directories(native("C:\\Data\\Sub"));
  // A running program, and one that has ended but is not reaped: no
  // memory left, named only by its task name.
  fs::copy_file(QK_TEST_CHILD, bin + "/qkprobechild");
  platform::proc::SpawnOptions opt;
  opt.quiet = true;
  int error = 0;
  auto child = platform::proc::spawn(bin + "/qkprobechild", {bin + "/qkprobechild", "sleep", "60000"}, opt,
                                     nullptr, &error);
  ASSERT_TRUE(child) << error;
  // The child gives itself a name and ends at once. As its parent does not collect it, it stays in
  // the process table as a zombie, which is the state the "suspended" answer is tested with.
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) {
    ::prctl(PR_SET_NAME, "qkzombie");
    ::_exit(0);
  }
  siginfo_t info{};
  // WNOWAIT waits until the child has ended but leaves it uncollected. An ordinary wait would
  // remove it, and without any wait the request might meet it while it still runs.
  ASSERT_EQ(::waitid(P_PID, id_t(zombie), &info, WEXITED | WNOWAIT), 0);
  start_logged_on();

  // The document names no "auto_speaker_extraction", the function that the registry test lists, so
  // the same question is answered with supported false here.
  EXPECT_EQ(rpc(R"({"request":"GetRegInfoFromServer","type":"SelfLearnning"})"), answer(R"({"supported":false})"));

  const std::string none = answer("null");
  // The name may carry ".exe", which the running program does not have, but its capitals count:
  // "Qkprobechild" finds nothing. An unknown process and a request without a name give the same
  // null content with status OK.
  for (const auto& [request, reply] : std::vector<std::pair<std::string, std::string>>{
           {R"({"process":"qkprobechild","request":"GetProcessesInfo"})", answer(R"({"status":"runing"})")},
           {R"({"process":"qkprobechild.exe","request":"GetProcessesInfo"})", answer(R"({"status":"runing"})")},
           {R"({"process":"Qkprobechild","request":"GetProcessesInfo"})", none},
           {R"({"process":"nobody-runs-this","request":"GetProcessesInfo"})", none},
           {R"({"process":"qkzombie","request":"GetProcessesInfo"})", answer(R"({"status":"suspended"})")},
           {R"({"request":"GetProcessesInfo"})", none},
       })
    EXPECT_EQ(rpc(request), reply) << request;
  child->terminate();
  child->wait(5000);
  ::waitpid(zombie, nullptr, 0);

  // The reply of exactly 1024 bytes needs a larger buffer.
  const std::string too_small = answer(R"({"require_size":1024})", "Not Enough Size");
  const std::string whole = answer(R"({"config_json":)" + doc + "}");
  // A length of 0 is treated like none, -1 counts as large enough, and a length given as text is
  // refused before any size is compared.
  for (const auto& [members, reply] : std::vector<std::pair<std::string, std::string>>{
           {"", too_small},
           {R"(,"buffer_len":1025)", whole},
           {R"(,"buffer_len":0)", too_small},
           {R"(,"buffer_len":-1)", whole},
           {R"(,"buffer_len":"1025")", bad()},
       })
    EXPECT_EQ(rpc(R"({"request":"GetConfigFileContent")" + members + "}"), reply) << members;

  const std::string folder = "C:\\Users\\" + own_user() + "\\AppData\\Local";
  qktest::write_file(settings_path(), "{}");
  qktest::write_file(appdata() + "/other.txt", "x");
  const auto list = [&](const std::string& path) {
    return rpc(json{{"request", "GetFileList"}, {"path", path}}.dump());
  };
  // The folder also holds other.txt, so a list with qorcgbk alone shows that the command names the
  // settings file and does not give away what else is there.
  const std::string found = answer(R"({"list":["qorcgbk"]})"), empty = answer(R"({"list":[]})");
  EXPECT_EQ(list(folder), found);
  EXPECT_EQ(list(folder + "\\"), found);
  // The same folder written as a network path, with the device prefix or as a native path gives an
  // empty list. These forms are not resolved to the drive folder they stand for.
  for (const std::string& path : {std::string("\\\\localhost\\C$\\Users\\") + own_user() + "\\AppData\\Local",
                                  "\\\\?\\" + folder, appdata()})
    EXPECT_EQ(list(path), empty) << path;
  fs::remove(settings_path());
  EXPECT_EQ(list(folder), empty);

  const auto exists = [&](const std::string& name) {
    return rpc(json{{"request", "IsFileExist"}, {"full_file_name", name}}.dump());
  };
  const std::string yes = answer(R"({"exist":true})"), no = answer(R"({"exist":false})");
  // A folder counts as existing, a pattern may match without regard to capitals, and a path from
  // the root of the drive works without its letter. Network paths, device prefixes, relative names
  // and native paths are answered with false even though the file is there.
  for (const auto& [name, reply] : std::vector<std::pair<std::string, std::string>>{
           {"C:\\Data", yes},
           {"C:\\Temp\\*.LOG", yes},
           {"\\Temp\\a.log", yes},
           {"C:\\Temp\\b.log", no},
           {"\\\\localhost\\C$\\Temp\\a.log", no},
           {"\\\\?\\C:\\Temp\\a.log", no},
           {"\\\\.\\C:\\Temp\\a.log", no},
           {"Temp\\a.log", no},
           {native("C:\\Temp") + "/a.log", no},
       })
    EXPECT_EQ(exists(name), reply) << name;
  // A request without a name is answered with false and status OK, not as a bad request.
  EXPECT_EQ(rpc(R"({"request":"IsFileExist"})"), no);

  // Nothing recorded yet.
  EXPECT_EQ(rpc(R"({"request":"GetAlgUsageDuration"})"), answer(R"({"usage_duration":null})"));
  EXPECT_EQ(stop(), 0);
}

TEST_F(KeeperCommandTest, UsageRunsLeftByAKilledServiceBecomeRecordsAtTheNextStart) {
  const std::string kInternalDeviceId = "{00000000-0000-0000-FFFF-FFFFFFFFFFFF}";
  configure(R"({"ui_version":"v7"})");
  qktest::machine::write_fixture(root);
  const std::string folder = appdata() + "/Qorvak/Service";
  // Two files work together. alg_usage_active.json holds the runs in progress with their last
  // heartbeat, and alg_usage.json holds the finished ones. A run left over in the first is moved
  // to the second when the service next deals with usage.
  const std::string records = folder + "/alg_usage.json";
  const std::string active = folder + "/alg_usage_active.json";
  const long long now = (long long)std::time(nullptr);
  // What a run in progress leaves behind: its last saved heartbeat.
  auto run = [&](const std::string& endpoint, const std::string& hwid, const std::string& name,
                 const std::string& mode, long long start, long long last) {
    // A run is described by its device, its mode and two times. Only the last heartbeat tells when
    // a run ended that nobody closed, so it becomes the end of the record made from it.
    return json{{"device_name", name}, {"endpoint", endpoint}, {"hardwareid", hwid},
                {"last_heartbeat", last}, {"mode", mode}, {"segment_start", start}};
  };
  platform::make_dirs(folder);
  // The first run lasts from 600 to 570 seconds ago, the second from 300 to 240 seconds ago. That
  // makes 30 and 60 seconds, the totals expected further down. The second has no device name, to
  // show what it is listed under.
  qktest::write_file(active, json::array({run(qktest::machine::kMicArray, kInternalDeviceId, "Microphone Array",
                                              "shared", now - 600, now - 570),
                                          run(qktest::machine::kUsbByTree, "USB\\VID_0B0E&PID_24C8", "",
                                              "wearer", now - 300, now - 240)})
                                 .dump());
  start_logged_on();
  ::kill(keeper->pid(), SIGKILL);
  // SIGKILL leaves the service no chance to tidy up, so the file of active runs is as it was. Its
  // presence on the next line also shows that starting and logging on do not read it yet.
  ASSERT_TRUE(keeper->wait(5000));
  ASSERT_TRUE(fs::exists(active)) << "read only by the first usage request";

  start_logged_on();
  // This is the first usage request of the new service, so it brings about the conversion of the
  // left-over runs as well as its own answer.
  EXPECT_NE(rpc(json{{"request", "GetAlgParams"}, {"endpoint", qktest::machine::kMicArray}}.dump())
                .find(R"("status":"OK")"),
            std::string::npos);
  // An endpoint the service has no record of (not in the machine, so the
  // device monitor makes none) answers environmental with the canceller on
  // once, then with it off.
  const std::string unknown =
      json{{"request", "GetAlgParams"}, {"endpoint", "{0.0.1.00000000}.{a1b2c3d4-00ff-4000-8000-0000000000ff}"}}.dump();
  const std::string environmental =
      R"({"apo_associated_process":"","mode":{"aec_status":%s,"alg_type":"AI","debug":false,)"
      R"("mode":"environmental","raw_enable":false,"wfc_activate":false},"process_mode":0})";
  // The expected answer is a template in which the two characters "%s" are replaced by the state
  // of the canceller. Everything else must be the same in both answers.
  auto with_aec = [&](const char* aec) {
    std::string text = environmental;
    return answer(text.replace(text.find("%s"), 2, aec));
  };
  EXPECT_EQ(rpc(unknown), with_aec("true"));
  EXPECT_EQ(rpc(unknown), with_aec("false"));
  EXPECT_EQ(rpc(R"({"request":"GetAlgParams","apoid":"1"})"), bad());
  EXPECT_FALSE(fs::exists(active));
  // The records drop the endpoint and keep the hardware id, and the end is the last heartbeat, now
  // - 570 and now - 240, not the time of the conversion.
  EXPECT_EQ(json::parse(qktest::read_file(records)),
            json::array({json{{"device_name", "Microphone Array"}, {"end", now - 570}, {"hardwareid", kInternalDeviceId},
                              {"mode", "shared"}, {"start", now - 600}},
                         json{{"device_name", ""}, {"end", now - 240}, {"hardwareid", "USB\\VID_0B0E&PID_24C8"},
                              {"mode", "wearer"}, {"start", now - 300}}}));
  // The totals are grouped by device name. A device without one is listed under its hardware id,
  // so the second run appears as "USB\\VID_0B0E&PID_24C8" with its 60 seconds.
  EXPECT_EQ(rpc(R"({"request":"GetAlgUsageDuration"})"),
            answer(R"({"usage_duration":{"Microphone Array":{"shared":30},"USB\\VID_0B0E&PID_24C8":{"wearer":60}}})"));
  // With an endpoint in the request the answer is for that one device, so the level with the
  // device names is left out and the modes follow directly.
  EXPECT_EQ(rpc(json{{"request", "GetAlgUsageDuration"}, {"days", 1}, {"endpoint", qktest::machine::kMicArray}}.dump()),
            answer(R"({"usage_duration":{"shared":30}})"));
  EXPECT_EQ(rpc(R"({"request":"GetAlgUsageDuration","days":0})"), answer(R"({"usage_duration":null})"));
  EXPECT_EQ(stop(), 0);

  // A link in place of the records file is neither read nor written through.
  const std::string target = outside + "/elsewhere.json";
  // The target is a valid, empty list of records. If the service followed the link, it could read
  // it without an error and would write the new record into it, which the comparison below would
  // show.
  qktest::write_file(target, "[]");
  fs::remove(records);
  fs::create_symlink(target, records);
  qktest::write_file(active, json::array({run(qktest::machine::kMicArray, kInternalDeviceId, "Microphone Array",
                                              "voiceid", now - 100, now - 50)})
                                 .dump());
  start_logged_on();
  // The left-over run of 50 seconds does not show up in the answer, as its record has nowhere to
  // go. The file of active runs is removed all the same, and the link itself stays in place.
  EXPECT_EQ(rpc(R"({"request":"GetAlgUsageDuration"})"), answer(R"({"usage_duration":null})"));
  EXPECT_EQ(qktest::read_file(target), "[]");
  EXPECT_TRUE(fs::is_symlink(records));
  EXPECT_FALSE(fs::exists(active));
  EXPECT_EQ(stop(), 0);
}
TEST_F(KeeperCommandTest, DeviceQueriesAnswerFromTheMachine) {
  namespace fx = qktest::machine;
  fx::write_fixture(root);
  // Bluetooth devices are supported without exception through "all", while no USB device is named.
  // That is what separates the two headsets in the table below.
  configure(R"({"ui_version":"v7","supported_external_devices":{"bluetooth":["all"]},)"
            R"("supported_functions":["wearer","uplink","downlink"]})");
  start_logged_on();
  const auto ask = [&](const char* request, const std::string& endpoint) {
    return rpc(json{{"request", request}, {"endpoint", endpoint}}.dump());
  };
  // The array reads as "unknown" although the service supports it, and its id is the one used for
  // the internal device. The USB headset has a proper type and id and is still not supported, so
  // the three queries must not be derived from each other.
  const struct {
    std::string endpoint;
    const char* type;
    json hid;
    bool supported;
  } kinds[] = {
      {fx::kMicArray, "unknown", "{00000000-0000-0000-FFFF-FFFFFFFFFFFF}", true},
      {fx::kJackHeadset, "3.5mm", "{00000000-0000-0001-FFFF-FFFFFFFFFFFF}", true},
      {fx::kBtHeadset, "BT", "VID&0002054C_PID&0D58", true},
      {fx::kUsbByTree, "USB", "VID_0B0E&PID_24C8", false},
      // The logon's enumeration gave it a record, whose "hdmi" text reads
      // back as no known type.
      {fx::kHdmiOut, "unknown", "", false},
  };
  // The enumeration after the logon runs beside the requests. The HDMI output's answer comes from
  // the record made there, so the table is gone through only after that record exists.
  EXPECT_TRUE(wait_until(
      [&] { return ask("GetDeviceType", fx::kHdmiOut) == answer(R"({"connection_type":"unknown"})"); },
      5000));
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.endpoint);
    EXPECT_EQ(ask("GetDeviceType", k.endpoint), answer(json{{"connection_type", k.type}}.dump()));
    EXPECT_EQ(ask("GetHIDFromEndpoint", k.endpoint), answer(json{{"hid", k.hid}}.dump()));
    EXPECT_EQ(ask("CheckDeviceSupport", k.endpoint), answer(json{{"is_supported", k.supported}}.dump()));
  }
  // Without an endpoint the type query answers "unknown" with OK, while the id query answers null
  // as a bad request. Clients see two different ways of handling the same omission.
  EXPECT_EQ(rpc(R"({"request":"GetDeviceType"})"), answer(R"({"connection_type":"unknown"})"));
  EXPECT_EQ(rpc(R"({"request":"GetHIDFromEndpoint"})"), answer(R"({"hid":null})", "Bad Parameters"));
  EXPECT_EQ(rpc(R"({"request":"CheckTWSSupport"})"), answer(R"({"is_supported":true})"));
  // The functions come back in alphabetical order, not in the document's order of wearer, uplink,
  // downlink.
  EXPECT_EQ(rpc(R"({"request":"GetFunctions"})"),
            answer(R"({"supported_functions":["downlink","uplink","wearer"]})"));
  // The logon's enumeration found the HDMI output as the default speaker.
  const std::string headset =
      answer(R"({"connection_type":4,"default_mic_connection_type":0,"default_spk_connection_type":4,)"
             R"("endpoint":"","headset":"inactive","headset_is_default_mic":false,"headset_is_default_spk":true})");
  // The HDMI output is the default speaker here and gives connection type 4. The default
  // microphone is the internal array with type 0; the next test makes the jack headset the default
  // and expects 1 in that place.
  EXPECT_TRUE(wait_until([&] { return rpc(R"({"request":"GetHeadSetStatus"})") == headset; }, 5000))
      << rpc(R"({"request":"GetHeadSetStatus"})");
  EXPECT_EQ(rpc(R"({"request":"GetMonitorSpeakerNum"})"),
            answer(R"({"endpoint":"","monitor_speakers_number":255})"));
  // No hinge sensor and no controller in this machine.
  EXPECT_EQ(rpc(R"({"request":"GetHinge"})"), answer(R"({"accuracy":4,"hinge":0})"));
  EXPECT_EQ(rpc(R"({"request":"GetPosture"})"), answer(R"({"phi_screen":-1.0,"theta_screen":-1.0})"));
  EXPECT_EQ(stop(), 0);
}

TEST_F(KeeperCommandTest, DeviceEventsPlayedOnTheMachineReachTheServiceAndItsHelpers) {
  namespace fx = qktest::machine;
  // The machine is kept as a JSON document that the test changes and writes again. The service
  // watches the written file, so each write plays a device event.
  json machine = json::parse(fx::fixture_json());
  // The function returns a reference into the document, so an assignment to its result changes the
  // machine itself. An unknown id ends the test by an exception, since a reference to nothing
  // cannot be returned.
  const auto endpoint = [&](const std::string& id) -> json& {
    for (json& e : machine["endpoints"])
      if (e["id"] == id) return e;
    throw std::runtime_error("no endpoint " + id);
  };
  const auto write_machine = [&] {
    qktest::write_file(root.path() + "/machine.json", machine.dump());
  };
  const char* container = "{11111111-2222-3333-4444-555555555555}";
  machine["defaults"]["capture"]["console"] = fx::kJackHeadset;
  // The states follow the Windows audio device constants: 1 is active, 2 disabled and 8 unplugged.
  // The Bluetooth headset begins unplugged, so the later change to 1 is seen as its connection.
  endpoint(fx::kBtHeadset)["state"] = 8;
  endpoint(fx::kBtHeadset)["container"] = container;
  endpoint(fx::kBtHeadset)["ks_filters"] = {"bth#capture"};
  machine["containers"] = {{{"id", container}, {"name", "WH-1000XM4"}}};
  write_machine();
  devtest::PnputilScript pnputil;
  // The scripted pnputil is put in place through the environment, so this has to happen before the
  // service starts and takes the environment over. It records the packages it is asked to add, and
  // the order is checked at the end.
  pnputil.install(root.path(), env);
  pnputil.set_add_output("Published Name: oem1.inf\nAdded driver packages:  1\n");
  pnputil.add_to_store();
  const std::string fxpack = root.path() + "/drivers/QorvakBtFxPack.inf";
  const std::string btext = root.path() + "/drivers/BTExt/QorvakBtExt.inf";
  qktest::write_file(fxpack, "x");
  qktest::write_file(btext, "x");
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  // The Bluetooth id is written with lower-case hexadecimal digits here, while GetHIDFromEndpoint
  // answers with upper-case ones for the same headset. The later steps for the headset therefore
  // also show that the comparison disregards capitals.
  configure(json{{"ui_version", "v7"},
                 {"enable_apo_notification", true},
                 {"inf2install", {fxpack, btext}},
                 {"supported_external_devices", {{"bluetooth", {"VID&0002054c_PID&0d58"}}}},
                 {"supported_functions", {{"3.5mm", {"wearer"}}, {"internal", {"uplink"}}}}}
                .dump());
  start_logged_on();

  // The logon's enumeration: the 3.5 mm default microphone, the HDMI
  // default speaker; capture endpoints first.
  const std::string status =
      answer(R"({"connection_type":4,"default_mic_connection_type":1,"default_spk_connection_type":4,)"
             R"("endpoint":"","headset":"inactive","headset_is_default_mic":true,"headset_is_default_spk":true})");
  EXPECT_TRUE(wait_until([&] { return rpc(R"({"request":"GetHeadSetStatus"})") == status; }, 8000))
      << rpc(R"({"request":"GetHeadSetStatus"})");
  std::string log = keeper_log();
  // The endpoint ids begin with {0.0.1. for capture and {0.0.0. for render, so the first positions
  // of the two texts in the log give the order of the enumeration.
  EXPECT_LT(log.find("device id {0.0.1."), log.find("device id {0.0.0."));

  // Unplugging the jack is published for the session watcher.
  ASSERT_TRUE(InitializeSharedMemory());
  endpoint(fx::kJackHeadset)["state"] = 8;
  write_machine();
  // The search text is a piece of the shared document with the id and the new state next to each
  // other, so the two must belong to the same entry.
  const std::string change = R"("deviceid":")" + fx::kJackHeadset + R"(","state":8)";
  EXPECT_TRUE(wait_until([&] {
    const std::u16string doc = ReadFromSharedMemory();
    // The shared text consists of 16-bit units and is narrowed unit by unit for the search. That
    // is enough here because the id and the state are plain ASCII.
    return std::string(doc.begin(), doc.end()).find(change) != std::string::npos;
  }, 5000));
  EXPECT_TRUE(wait_until([&] { return keeper_log().find("Audio Jack Plug-out") != std::string::npos; },
                         5000));

  // Plugged again in "wearer" mode: the headset toast, once.
  endpoint(fx::kJackHeadset)["state"] = 1;
  write_machine();
  const std::string herald_log = root.path() + "/standins/qorvak_herald.log";
  EXPECT_TRUE(wait_until(
      [&] { return qktest::read_file(herald_log).find("args=3p5headset " + NotifierLaunchToken()) !=
                   std::string::npos; },
      8000))
      << qktest::read_file(herald_log);

  // The Bluetooth microphone: packages, disconnect and reconnect, the
  // restart toast, the enhancement values through the registry utility.
  endpoint(fx::kBtHeadset)["state"] = 1;
  write_machine();
  const std::string key =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\"
      "{a1b2c3d4-0003-4000-8000-00000000000c}\\FxProperties";
  // Two things must be true together: the effect's own value exists and the enhancement switch
  // ",5" holds four zero bytes, which means enhancements are on. They are written after the
  // packages and the reconnection, hence the long limit.
  EXPECT_TRUE(wait_until([&] {
    auto v = value(key, "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5");
    return value(key, "{1D8891A5-8B7D-4C04-96E1-BC56B321E76F}") && v &&
           v->second == std::vector<uint8_t>{0, 0, 0, 0};
  }, 20000));
  EXPECT_TRUE(wait_until(
      [&] { return qktest::read_file(herald_log).find("args=reboot ") != std::string::npos; }, 5000));
  EXPECT_EQ(pnputil.adds(), (std::vector<std::string>{fxpack, btext}));
  // The simulated machine notes the calls made on the Bluetooth filter. The one with id 1 has to
  // come first and the one with id 0 after it, so the second search begins where the first one
  // ended.
  const std::string journal = qktest::read_file(root.path() + "/machine.log");
  const size_t off = journal.find(R"("filter":"bth#capture","flags":1,"id":1)");
  EXPECT_NE(off, std::string::npos) << journal;
  EXPECT_NE(journal.find(R"("filter":"bth#capture","flags":1,"id":0)", off), std::string::npos) << journal;
  size_t toasts = 0;
  const std::string all = qktest::read_file(herald_log);
  for (size_t at = all.find("args=3p5headset"); at != std::string::npos; at = all.find("args=3p5headset", at + 1))
    ++toasts;
  // The jack was active at the start, was unplugged and plugged in again, and the Bluetooth
  // headset came later. Only the plugging in of the jack may show this toast.
  EXPECT_EQ(toasts, 1u);
  EXPECT_EQ(stop(), 0);
  ReleaseSharedMemory();
}

// GetMode of the running program: the user's stored modes loaded by the
// first request and again after a new logon, and the downlink gating over
// the render sessions of the shared state document.
TEST_F(KeeperCommandTest, GetModeAnswersFromTheLoadedPreferencesAndTheSharedSessions) {
  namespace fx = qktest::machine;
  const std::string speakers = "{0.0.0.00000000}.{a1b2c3d4-0010-4000-8000-000000000020}";
  json machine = json::parse(fx::fixture_json());
  for (json& e : machine["endpoints"])
    if (e["id"] == fx::kMicArray) {
      // Enhancements on (the fixture's array has them off).
      e["fx_properties"]["{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"] = 0;
      // The speakers are a copy of the array taken after its enhancement was switched on, so they
      // share its codec and that setting. Form factor 1 is the Windows value for speakers, and the
      // id begins with {0.0.0., which makes it a render endpoint.
      json copy = e;
      copy["id"] = speakers;
      copy["form_factor"] = 1;
      // Adding to the array may move its storage, which would leave both e and the loop's own
      // position pointing at the old place. The copy is complete by then and the loop is left at
      // once.
      machine["endpoints"].push_back(copy);
      break;
    }
  qktest::write_file(root.path() + "/machine.json", machine.dump());
  // The log shows when the service saw the logoff.
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  configure(R"({"ui_version":"v7","enable_downlink_monitor":true,"supported_functions":["uplink","downlink"]})");
  const std::string internal = "{00000000-0000-0000-FFFF-FFFFFFFFFFFF}";
  // The stored modes are given per device and direction, under the device id with "_capture" or
  // "_render". The mode of the downlink without an endpoint is a separate text, and its odd value
  // shows that it is handed back as it was stored.
  const auto user_settings = [&](const char* capture) {
    platform::make_dirs(appdata());
    qktest::write_file(settings_path(),
                       json{{"device_states",
                             {{internal + "_capture", {{"status", capture}}},
                              {internal + "_render", {{"status", "enable"}}}}},
                            {"downlink_mode", "Stored Text"}}
                           .dump());
  };
  user_settings("self_learned_voiceid");
  start_logged_on();
  // The enhancement switches, as the device layer reads them.
  for (const std::string& endpoint : {fx::kMicArray, speakers})
    ASSERT_EQ(rpc(json{{"request", "GeneralGet"}, {"name", "x__audio_enhancement"}, {"type", "int"},
                       {"endpoint", endpoint}}.dump()),
              answer(R"({"value":1})"));
  // The request is taken by value, so the command name is added to a copy and the same members can
  // be used for several requests.
  const auto get_mode = [&](json request) {
    request["request"] = "GetMode";
    return rpc(request.dump());
  };
  const auto mode = [](const char* m, const char* process = "") {
    return answer(json{{"mode", m}, {"apo_associated_process", process}}.dump());
  };
  // One stored mode has two readings. For "self_learned_voiceid" the settings application is told
  // "private", while the audio effect, which has to act on it, is told "voiceid".
  EXPECT_EQ(get_mode({{"link", "app_uplink"}, {"endpoint", fx::kMicArray}}), mode("private"));
  EXPECT_EQ(get_mode({{"link", "apo_uplink"}, {"endpoint", fx::kMicArray}}), mode("voiceid"));
  EXPECT_EQ(get_mode({{"link", "app_downlink"}, {"endpoint", speakers}}), mode("enable"));
  EXPECT_EQ(get_mode({{"link", "app_downlink"}}), mode("Stored Text"));
  EXPECT_EQ(get_mode({{"request", "GetMode"}}), mode(""));

  // The session watcher's sessions decide the downlink APO's answer.
  ASSERT_TRUE(InitializeSharedMemory());
  // The shared block holds 16-bit units, one per byte of the JSON text. Each call replaces the
  // whole document, so the list given here is all the service sees at its next request.
  const auto sessions = [](const json& list) {
    std::u16string text;
    for (char c : json{{"render_sessions", list}}.dump()) text.push_back(char16_t(uint8_t(c)));
    return WriteToSharedMemory(text.c_str());
  };
  const json downlink = {{"link", "apo_downlink"}, {"endpoint", speakers}, {"apo_id", 7}};
  // With no render session in the shared document the downlink effect is told "disable", although
  // the speakers' stored mode is "enable". The next write adds a session and changes the answer
  // without any new setting.
  EXPECT_EQ(get_mode(downlink), mode("disable"));
  ASSERT_TRUE(sessions({{{"app_name", "teams.exe"}, {"apo_handle", 8}, {"app_is_ringing", false}}}));
  EXPECT_EQ(get_mode(downlink), mode("enable", "teams.exe"));
  // The handles are numbers that no 32-bit integer can hold exactly, one far too large and one
  // negative with a fraction. The request must still be answered, and with the second
  // application's name.
  ASSERT_TRUE(sessions({{{"app_name", "huge.exe"}, {"apo_handle", 1e300}, {"app_is_ringing", false}},
                        {{"app_name", "minus.exe"}, {"apo_handle", -1.5}, {"app_is_ringing", false}}}));
  json first = downlink;
  first["apo_id"] = 1;
  EXPECT_EQ(get_mode(first), mode("enable", "minus.exe"));
  // The application's name is a number here, which makes the document unusable for this request.
  // Asking twice shows that the service refuses the request and goes on, instead of ending at the
  // first one.
  ASSERT_TRUE(sessions({{{"app_name", 5}, {"apo_handle", 8}, {"app_is_ringing", false}}}));
  EXPECT_EQ(get_mode(downlink), bad());
  EXPECT_EQ(get_mode(downlink), bad()) << "still answering";
  ReleaseSharedMemory();

  // A new logon loads the stored modes again. The user is written back
  // only once the service has seen the file gone, or it sees no logon.
  user_settings("environmental");
  // The line is counted and not just searched for, since an earlier one may already be in the log.
  // The wait ends when the count has grown, which means the service has seen this removal.
  const int gone = qktest::count_of(keeper_log(), "console user gone");
  std::filesystem::remove(root.path() + "/run/console_user");
  ASSERT_TRUE(wait_until([&] { return qktest::count_of(keeper_log(), "console user gone") > gone; }, 20000))
      << keeper_log();
  log_on();
  // The stored text was changed before the new logon, and the answer "environmental" can come only
  // from reading the file again. The wait covers the time until the service notices the user.
  EXPECT_TRUE(wait_until(
      [&] {
        return get_mode({{"link", "app_uplink"}, {"endpoint", fx::kMicArray}}) == mode("environmental");
      },
      20000));
  EXPECT_EQ(stop(), 0);
}
}  // namespace

namespace {



TEST_F(KeeperValueTest, GeneralValuesKeysTypesAndTheUserSettings) {
  write_machine(machine());
  configure(R"({"ui_version":"v7","supported_functions":{"internal":["uplink"]}})");
  start_logged_on();
  const std::string ok = answer("null"), unsupported = answer("null", "Not Supported Request");
  // The members are taken by value, so adding the command name does not change the JSON objects
  // that are used for several calls.
  auto call = [&](const char* request, json members) {
    members["request"] = request;
    return rpc(members.dump());
  };
  const json meeting = {{"name", "uplink__meeting_mode"}, {"type", "int"}};
  // The two requests differ in the endpoint alone. With it the value belongs to the device type of
  // that endpoint, without it to the plain name; the checks below rely on the two being separate.
  json on_mic = meeting;
  on_mic["endpoint"] = fx::kMicArray;
  json set = on_mic;
  set["value"] = 1;
  // The internal key only: the plain name stays unknown, and so does the
  // meeting.
  EXPECT_EQ(call("GeneralSet", set), ok);
  // The value set for the internal microphone is not found under the plain name, and the meeting
  // query, which reads the plain name, still says no. After the same set without an endpoint both
  // change.
  EXPECT_EQ(call("GeneralGet", meeting), unsupported);
  EXPECT_EQ(call("GeneralGet", on_mic), answer(R"({"value":1})"));
  EXPECT_EQ(rpc(R"({"request":"IsMeetingMode"})"), answer(R"({"is_meeting_mode":false})"));
  set.erase("endpoint");
  EXPECT_EQ(call("GeneralSet", set), ok);
  EXPECT_EQ(call("GeneralGet", meeting), answer(R"({"value":1})"));
  EXPECT_EQ(rpc(R"({"request":"IsMeetingMode"})"), answer(R"({"is_meeting_mode":true})"));

  // The rows show the order of the checks. A type "float" is refused as a bad request for
  // "uplink__f", but "wearer__f" is answered as not supported, so the function in front of the two
  // underscores is judged before the type.
  struct Case {
    json set;  // null: none
    std::string answer;
    json get;  // null: none
    std::string got;
  } cases[] = {
      {{{"name", "uplink__x"}, {"type", "double"}, {"value", 3}}, ok, {{"name", "uplink__x"}, {"type", "double"}},
       answer(R"({"value":3.0})")},
      {nullptr, "", {{"name", "uplink__x"}, {"type", "int"}}, unsupported},
      {{{"name", "uplink__i"}, {"type", "int"}, {"value", 2.9}}, ok, {{"name", "uplink__i"}, {"type", "int"}},
       answer(R"({"value":2})")},
      {{{"name", "uplink__b"}, {"type", "int"}, {"value", true}}, ok, {{"name", "uplink__b"}, {"type", "int"}},
       answer(R"({"value":1})")},
      {{{"name", "uplink__f"}, {"type", "float"}, {"value", 1}}, bad(), nullptr, ""},
      {{{"name", "wearer__f"}, {"type", "float"}, {"value", 1}}, unsupported, nullptr, ""},
      {{{"type", "int"}, {"value", 1}}, unsupported, nullptr, ""},
      {{{"name", "uplink__n"}, {"type", "int"}}, bad(), {{"name", "uplink__n"}, {"type", "int"}}, unsupported},
      // The Bluetooth headset (without the system's driver) supports nothing.
      {{{"name", "uplink__j"}, {"type", "int"}, {"value", 1}, {"endpoint", fx::kBtHeadset}}, unsupported,
       {{"name", "uplink__j"}, {"type", "int"}, {"endpoint", fx::kBtHeadset}}, unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set.is_null() ? c.get.dump() : c.set.dump());
    // A row may have a set, a get or both. The get after a refused set makes sure that nothing was
    // stored, and the one that asks for "uplink__x" as int shows that values of different types
    // are kept apart.
    if (!c.set.is_null()) { EXPECT_EQ(call("GeneralSet", c.set), c.answer); }
    if (!c.get.is_null()) { EXPECT_EQ(call("GeneralGet", c.get), c.got); }
  }
  EXPECT_FALSE(fs::exists(settings_path())) << "nothing persisted yet";

  EXPECT_EQ(call("GeneralSet", {{"name", "uplink__p"}, {"type", "int"}, {"value", 4}, {"persisted", true}}), ok);
  EXPECT_EQ(call("GeneralSet", {{"name", "uplink__s"}, {"type", "string"}, {"value", "on"}, {"persisted", true},
                                {"endpoint", fx::kMicArray}}),
            ok);
  const json doc = stored();
  EXPECT_EQ(doc["store_int_map"]["uplink__p"], (json{{"type", "int"}, {"value", 4}}));
  // A persisted value with an endpoint is stored under the device type, here "internal::", and one
  // without under its plain name. Each type has its own map in the file.
  EXPECT_EQ(doc["store_string_map"]["internal::uplink__s"], (json{{"type", "string"}, {"value", "on"}}));
  const std::string before = qktest::read_file(settings_path());
  // A set without "persisted" and one with an explicit false both stay in memory. The file is
  // compared as a whole, so even a rewrite with other content would be noticed.
  EXPECT_EQ(call("GeneralSet", {{"name", "uplink__q"}, {"type", "int"}, {"value", 5}}), ok);
  EXPECT_EQ(call("GeneralSet", {{"name", "uplink__q"}, {"type", "int"}, {"value", 5}, {"persisted", false}}), ok);
  EXPECT_EQ(qktest::read_file(settings_path()), before);

  // The default capture endpoint decides a set without endpoint: the
  // Bluetooth headset supports nothing.
  json m = machine();
  // The service looks up the default microphone at the time of the request, so writing the machine
  // again is enough and no restart or wait is needed.
  m["defaults"]["capture"]["console"] = fx::kBtHeadset;
  write_machine(m);
  EXPECT_EQ(call("GeneralSet", set), unsupported);
  // Naming the internal microphone still works whatever the default is. It writes the value 0
  // under the internal key, so the meeting query keeps the 1 stored under the plain name.
  on_mic["value"] = 0;
  EXPECT_EQ(call("GeneralSet", on_mic), ok);
  EXPECT_EQ(rpc(R"({"request":"IsMeetingMode"})"), answer(R"({"is_meeting_mode":true})"));
  EXPECT_EQ(stop(), 0);
}

// The value is read from the properties of the endpoint and has the opposite sense there: 1 in
// ",5" means that enhancements are disabled and reads as 0 here, a 0 reads as 1.
TEST_F(KeeperValueTest, AudioEnhancementComesFromTheEndpointsStore) {
  write_machine(machine());
  configure(R"({"ui_version":"v7","supported_functions":{"internal":["uplink"]},)"
            R"("enable_uplink_rawmode":{"internal":true,"3.5mm":true,"bluetooth":false,"usb":false}})");
  start_logged_on();
  // The disabled second jack is recognised from its id although it is not enumerated. This query
  // leaves the service without an entry for it, which the first raw-mode check needs.
  ASSERT_EQ(rpc(json{{"request", "GetDeviceType"}, {"endpoint", spare_jack}}.dump()),
            answer(R"({"connection_type":"3.5mm"})"));
  auto enhancement = [&](const std::string& name, const std::string& endpoint, const char* type = "int") {
    json r = {{"request", "GeneralGet"}, {"name", name}, {"type", type}};
    if (!endpoint.empty()) r["endpoint"] = endpoint;
    return rpc(r.dump());
  };
  const std::string raw_of_spare = json{{"request", "GetUpLinkRawmodeEffect"}, {"endpoint", spare_jack}}.dump();
  // Unseen: the type's default; once the entry exists, its enhancement
  // (off) decides.
  EXPECT_EQ(rpc(raw_of_spare), answer(R"({"raw_mode":true})"));
  // Reading the enhancement does more than answer: it creates the entry for the endpoint. That is
  // why the same raw-mode question gives true before this line and false after it, although no
  // mode was set in between.
  EXPECT_EQ(enhancement("__audio_enhancement", spare_jack), answer(R"({"value":0})"));
  EXPECT_EQ(rpc(raw_of_spare), answer(R"({"raw_mode":false})"));
  EXPECT_EQ(enhancement("uplink__audio_enhancement_state", fx::kJackHeadset), answer(R"({"value":1})"));
  EXPECT_EQ(enhancement("__audio_enhancement", fx::kMicArray), answer(R"({"value":0})"));
  // Unlike other general values this one has no meaning without an endpoint, so an empty request
  // is refused and no default microphone is used in its place.
  EXPECT_EQ(enhancement("__audio_enhancement", ""), bad());
  EXPECT_EQ(enhancement("__audio_enhancement", fx::kJackHeadset, ""), bad());
  EXPECT_EQ(stop(), 0);
}

// The event is for other processes that hold the SDK, so the signals are counted by a client
// outside the service. Each case waits a further second after the answer, which is what makes a
// count of 0 meaningful.
TEST_F(KeeperValueTest, ShouldNotifySdkSignalsAnotherProcessOnceAndOnlyOnSuccess) {
  write_machine(machine());
  configure(R"({"ui_version":"v7","supported_functions":{"internal":["uplink"]}})");
  start_logged_on();
  struct Case {
    const char* request;
    std::string answer;
    int signals;
  } cases[] = {
      {R"({"request":"GeneralSet","name":"uplink__a","type":"int","value":1,"should_notf_sdk":true})",
       answer("null"), 1},
      {R"({"request":"GeneralSet","name":"uplink__a","type":"int","value":1,"should_notf_sdk":false})",
       answer("null"), 0},
      {R"({"request":"GeneralSet","name":"wearer__a","type":"int","value":1,"should_notf_sdk":true})",
       answer("null", "Not Supported Request"), 0},
      {R"({"request":"GeneralSet","name":"uplink__a","type":"int","should_notf_sdk":true})", bad(), 0},
      // Read last: the value is set, the answer is 400 and nothing is signalled.
      {R"({"request":"GeneralSet","name":"uplink__late","type":"int","value":7,"should_notf_sdk":"yes"})", bad(),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string reply;
    EXPECT_EQ(sdk_signals(c.request, &reply), c.signals);
    EXPECT_EQ(reply, c.answer);
  }
  // The value was stored although the request was answered as bad, because the member that says
  // whether to signal is read after the value has been set. A client cannot conclude from the
  // refusal that nothing changed.
  EXPECT_EQ(rpc(R"({"request":"GeneralGet","name":"uplink__late","type":"int"})"), answer(R"({"value":7})"));
  EXPECT_EQ(stop(), 0);
}

TEST_F(KeeperValueTest, UplinkRawModeIsStoredPerDeviceAndSignalsUnlessTheSdkAsks) {
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  write_machine(machine());
  configure(R"({"ui_version":"v7","supported_functions":{"internal":["uplink"]},)"
            R"("enable_uplink_rawmode":{"internal":true,"3.5mm":true,"bluetooth":false,"usb":false}})");
  start_logged_on();
  const std::string ok = answer("null");
  // The settings are kept per device and direction, so the keys are the device id with "_capture".
  // The ids of the internal device and of the jack differ in their third group.
  const std::string internal_key = "{00000000-0000-0000-FFFF-FFFFFFFFFFFF}_capture";
  const std::string jack_key = "{00000000-0000-0001-FFFF-FFFFFFFFFFFF}_capture";
  auto raw_of = [&](const std::string& endpoint) {
    return rpc(json{{"request", "GetUpLinkRawmodeEffect"}, {"endpoint", endpoint}}.dump());
  };
  const std::string on = answer(R"({"raw_mode":true})"), off = answer(R"({"raw_mode":false})");
  // Unseen: its type's default. The enhancement of the two known ones is
  // read first (on for the jack, off for the array).
  EXPECT_EQ(raw_of(spare_jack), on);
  const std::string jack = fx::kJackHeadset;
  // These reads bring both endpoints into the service's table and fix what it knows about their
  // enhancement. The later answers combine that value with the stored raw-mode switch.
  for (const auto& [endpoint, value] : {std::pair<std::string, int>{jack, 1}, {fx::kMicArray, 0}})
    EXPECT_EQ(rpc(json{{"request", "GeneralGet"}, {"name", "__audio_enhancement"}, {"type", "int"},
                       {"endpoint", endpoint}}
                      .dump()),
              answer(json{{"value", value}}.dump()));

  std::string reply;
  EXPECT_EQ(sdk_signals(R"({"request":"EnableUpLinkRawmodeEffect","endpoint":")" + jack + R"(","raw_mode":true})",
                        &reply),
            1);
  EXPECT_EQ(reply, ok);
  EXPECT_EQ(stored()["device_states"][jack_key]["enable_raw"], true);
  EXPECT_EQ(raw_of(jack), on);

  // A request that names the SDK as its caller changes the setting without the event, so the SDK
  // is not notified of its own change.
  EXPECT_EQ(sdk_signals(R"({"request":"EnableUpLinkRawmodeEffect","endpoint":")" + fx::kMicArray +
                            R"(","raw_mode":true,"CALLER":"SDK"})",
                        &reply),
            0);
  EXPECT_EQ(reply, ok);
  EXPECT_EQ(stored()["device_states"][internal_key]["enable_raw"], true);
  // The switch is stored as true, yet the effective mode is false because the array's enhancements
  // are off. The query reports what applies, not what was stored.
  EXPECT_EQ(raw_of(fx::kMicArray), off) << "enhancement off";

  // Nothing without a boolean raw_mode, not even the event.
  const std::string before = qktest::read_file(settings_path());
  // A raw_mode of the wrong type is refused, and a missing one is answered OK. Neither may store
  // anything or set the event, as the unchanged file and the count of 0 show.
  for (const auto& [tail, status] : {std::pair<std::string, std::string>{R"(,"raw_mode":0})", bad()}, {"}", ok}}) {
    const std::string request = R"({"request":"EnableUpLinkRawmodeEffect","endpoint":")" + jack + "\"" + tail;
    EXPECT_EQ(sdk_signals(request, &reply), 0) << request;
    EXPECT_EQ(reply, status) << request;
  }
  EXPECT_EQ(qktest::read_file(settings_path()), before);
  EXPECT_EQ(raw_of(jack), on);

  // Every endpoint the service holds, stored once per endpoint with a key
  // (the HDMI output has none); no caller: the event.
  EXPECT_EQ(rpc(json{{"request", "GeneralGet"}, {"name", "__audio_enhancement"}, {"type", "int"},
                     {"endpoint", fx::kHdmiOut}}
                    .dump()),
            answer(R"({"value":0})"));
  // The count is taken before the request, so the difference gives the writes of this one command.
  // The file itself would only show the final state.
  const size_t writes = count(keeper_log(), "key = device_states");
  EXPECT_EQ(sdk_signals(R"({"request":"EnableUpLinkRawmodeEffect","raw_mode":false})", &reply), 1);
  EXPECT_EQ(reply, ok);
  EXPECT_GE(count(keeper_log(), "key = device_states") - writes, 2u);
  const json states = stored()["device_states"];
  EXPECT_TRUE(states.contains(internal_key) && states.contains(jack_key)) << states.dump();
  // An endpoint without a device id would give a key that is empty or consists of the suffix
  // alone, such as "_render". The HDMI output is in the table and has no id, so this is where such
  // a key would turn up.
  for (const auto& [key, record] : states.items()) {
    EXPECT_FALSE(key.empty() || key[0] == '_') << key;
    EXPECT_EQ(record["enable_raw"], false) << key;
  }
  EXPECT_EQ(raw_of(jack), off);

  // By endpoint: both members needed, each refusal a WARNING line.
  const char* refused[] = {R"({"request":"EnableRawmodeEffectByEndpoint","raw_mode":true})",
                           R"({"request":"EnableRawmodeEffectByEndpoint","endpoint":"","raw_mode":true})"};
  const std::string settled = qktest::read_file(settings_path());
  for (const char* request : refused) {
    EXPECT_EQ(sdk_signals(request, &reply), 0) << request;
    EXPECT_EQ(reply, bad()) << request;
  }
  // Two requests without a usable endpoint leave two warning lines. The third, with an endpoint
  // but without a mode, gets a different text, checked separately below.
  EXPECT_EQ(count(keeper_log(), "expected a endpointid here"), 2u);
  EXPECT_EQ(sdk_signals(R"({"request":"EnableRawmodeEffectByEndpoint","endpoint":")" + jack + "\"}", &reply), 0);
  EXPECT_EQ(reply, bad());
  EXPECT_NE(line_head("expected a endpointid here").find("WARNING"), std::string::npos);
  EXPECT_NE(line_head("expected the rawmode here").find("WARNING"), std::string::npos);
  EXPECT_NE(line_head("expected the rawmode here").find("EnableRawmodeEffectByEndpoint"), std::string::npos);
  EXPECT_EQ(qktest::read_file(settings_path()), settled);
  // The complete request does all three things at once: one signal, a stored switch and a changed
  // effective mode, since the jack's enhancements are on.
  EXPECT_EQ(sdk_signals(R"({"request":"EnableRawmodeEffectByEndpoint","endpoint":")" + jack +
                            R"(","raw_mode":true})",
                        &reply),
            1);
  EXPECT_EQ(reply, ok);
  EXPECT_EQ(stored()["device_states"][jack_key]["enable_raw"], true);
  EXPECT_EQ(raw_of(jack), on);

  // No endpoint: the default capture endpoint; none at all: 400.
  EXPECT_EQ(rpc(R"({"request":"GetUpLinkRawmodeEffect"})"), off);
  json m = machine();
  // Taking away the default microphone leaves a request without an endpoint with nothing to refer
  // to. It is refused with an error line, whereas the same request a moment earlier used the
  // internal array.
  m["defaults"].erase("capture");
  write_machine(m);
  EXPECT_EQ(rpc(R"({"request":"GetUpLinkRawmodeEffect"})"), bad());
  EXPECT_NE(line_head("could not get a deviceid").find("ERROR"), std::string::npos);
  EXPECT_EQ(stop(), 0);
}

TEST_F(KeeperValueTest, DownlinkRawModeAndCounterRemoval) {
  configure(R"({"ui_version":"v7"})");
  start_logged_on();
  const std::string ok = answer("null");
  EXPECT_EQ(rpc(R"({"request":"GetDownLinkRawmodeEffect"})"), answer(R"({"raw_mode":false})"));
  EXPECT_EQ(rpc(R"({"request":"EnableDownLinkRawmodeEffect","raw_mode":true})"), ok);
  // A missing member leaves the switch as it is, and a text instead of a boolean is refused. The
  // query after both still gives the true set first.
  EXPECT_EQ(rpc(R"({"request":"EnableDownLinkRawmodeEffect"})"), ok);
  EXPECT_EQ(rpc(R"({"request":"EnableDownLinkRawmodeEffect","raw_mode":"false"})"), bad());
  EXPECT_EQ(rpc(R"({"request":"GetDownLinkRawmodeEffect"})"), answer(R"({"raw_mode":true})"));
  // The removal is answered OK whether or not there is anything to remove, and the mode's id is
  // accepted in upper and lower case. Both members may be missing, but a present one must have the
  // right type.
  for (const auto& [request, reply] : std::vector<std::pair<std::string, std::string>>{
           {R"({"request":"RemoveDownlinkRawmodeCounter","apo_id":7,"processing_mode":"{9E90EA20-B493-4FD1-A1A8-7E1361A956CF}"})", ok},
           {R"({"request":"RemoveDownlinkRawmodeCounter","apo_id":7,"processing_mode":"{9e90ea20-b493-4fd1-a1a8-7e1361a956cf}"})", ok},
           {R"({"request":"RemoveDownlinkRawmodeCounter"})", ok},
           {R"({"request":"RemoveDownlinkRawmodeCounter","apo_id":"7"})", bad()},
           {R"({"request":"RemoveDownlinkRawmodeCounter","processing_mode":1})", bad()},
       })
    EXPECT_EQ(rpc(request), reply) << request;
  EXPECT_FALSE(fs::exists(settings_path())) << "the downlink switch lives in memory only";
  EXPECT_EQ(stop(), 0);
  // A new start begins with the switch off.
  start_logged_on();
  EXPECT_EQ(rpc(R"({"request":"GetDownLinkRawmodeEffect"})"), answer(R"({"raw_mode":false})"));
  EXPECT_EQ(stop(), 0);
}

}  // namespace

namespace {

// APOSessionNotification as the capture APO sends it to the running
// program, with the notifier and session watcher stand-ins in its folder.
struct KeeperApoSessionTest : KeeperCommandTest {
  // The microphone is not part of any machine description, so the reports work with an endpoint
  // the service has not enumerated.
  static constexpr const char* kMic = "{0.0.1.00000000}.{6c0d9a11-0000-4000-8000-00000000c0de}";

  std::string rpc_waiting(const std::string& request, int timeout_ms = 6000) {
    return rpc_within(request, timeout_ms);
  }
  // The endpoint, the state and the stream's processing mode vary between the tests, while the
  // APO's id stays 4242. The shared document checked later must not show that number as its
  // "apoid".
  static std::string report(int state, const std::string& endpoint, int mode = 0,
                            const char* notify_type = nullptr) {
    json doc = {{"request", "APOSessionNotification"}, {"state", state}, {"apoid", 4242},
                {"endpoint", endpoint}, {"process_mode", mode}};
    if (notify_type) doc["notify_type"] = notify_type;
    return doc.dump();
  }
  static std::string ok() { return answer("null"); }

  // The notifier stand-in's lines that start with prefix, with their pids.
  std::vector<std::pair<pid_t, std::string>> herald(const std::string& prefix) {
    std::vector<std::pair<pid_t, std::string>> out;
    std::istringstream in(qktest::read_file(root.path() + "/standins/qorvak_herald.log"));
    std::string line;
    while (std::getline(in, line)) {
      long long at = 0;
      int pid = 0, used = 0;
      // The %n stores how many characters were read and is not counted in the result, so two
      // conversions are a full match. If the scan ends before it, used stays 0 and the line is
      // left out, because the rest of the line could not be located.
      if (std::sscanf(line.c_str(), "%lld pid=%d %n", &at, &pid, &used) < 2 || used == 0) continue;
      if (line.compare(size_t(used), prefix.size(), prefix) == 0) out.emplace_back(pid, line.substr(size_t(used)));
    }
    return out;
  }
  std::vector<std::string> toasts() {
    std::vector<std::string> out;
    for (auto& [pid, text] : herald("toast ")) out.push_back(text);
    return out;
  }
  // The shared state document as a helper program reads it.
  static json shared_document() {
    // The block is opened anew for every look, as a helper program would do it. Without a block
    // the result is a null document, and calls such as contains then simply give false, which
    // suits the polling.
    auto block = platform::ipc::SharedMemory::open_named(kSharedMemoryName, kSharedMemoryBytes);
    if (!block) return nullptr;
    const auto* units = static_cast<const char16_t*>(block->data());
    std::string bytes;
    // The text ends at the first zero unit or at the end of the block, whichever comes first, so a
    // block without a terminator is not read past its end. Invalid JSON gives a discarded value
    // and no exception.
    for (size_t i = 0; i < kSharedMemoryMaxUnits && units[i]; ++i) bytes.push_back(char(uint8_t(units[i])));
    return json::parse(bytes, nullptr, false);
  }
};

TEST_F(KeeperApoSessionTest, TheLoudnessToastStartsOnceAndItsEventIsSetAtOnceWhileItShows) {
  configure(R"({"enable_apo_notification":true,"ui_version":"v7"})");
  start_logged_on();
  const std::string token = NotifierLaunchToken();
  // The answer to this request comes only after the notifier has been started, so it needs the
  // longer limit of rpc_waiting.
  EXPECT_EQ(rpc_waiting(report(1, kMic, 0, "loudness")), ok());
  // The started notifier writes its line when it gets to run.
  ASSERT_TRUE(wait_until([&] { return herald("args=").size() == 1; }, 10000));
  EXPECT_EQ(herald("args=")[0].second, "args=loudness " + token);
  // The event set after the start ends the new notifier.
  EXPECT_TRUE(wait_until([&] { return herald("ended").size() == 1; }, 3000));

  // Showing: nothing started, the event set, answered at once.
  auto showing = platform::ipc::Mutex::create_named("Global\\QorvakLoudnessMutex", true);
  auto event = platform::ipc::Event::open_named("Global\\exit_loudness_event");
  // The mutex made by the test is what a showing notifier would hold, so the service takes it that
  // one is already on screen. The event is opened beforehand to see whether the service sets it.
  ASSERT_TRUE(showing && event);
  const long long before = monotonic_ms();
  EXPECT_EQ(rpc(report(1, kMic, 0, "loudness")), ok());
  // Far below the two seconds a notifier start costs.
  EXPECT_LT(monotonic_ms() - before, 1000);
  // No notifier is there to consume the event, so it is still set when the test looks at it with a
  // wait of 0.
  EXPECT_EQ(event->wait(0), platform::ipc::kWaitObject0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(herald("args=").size(), 1u);
  EXPECT_EQ(stop(), 0);
}

TEST_F(KeeperApoSessionTest, ReportsShowOneEffectToastPublishTheSessionAndSurviveAClientGivingUp) {
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  configure(R"({"enable_apo_notification":true,"ui_version":"v7"})");
  start_logged_on();
  // The shared document appears some time after the logon. The reports add their members to it, so
  // the test waits for the part that is already there and later checks that it was kept.
  ASSERT_TRUE(wait_until([&] { return shared_document().contains("audio_sessions"); }, 5000));

  // The APO's client gives up after its 1000 ms while the notifier starts;
  // the service finishes the report and answers the next request.
  EXPECT_EQ(rpc_within(report(1, kMic), 1000), "");
  // The client has already given up, so the toast can come only from the service finishing the
  // report on its own. The next request must find it answering as usual.
  ASSERT_TRUE(wait_until([&] { return toasts().size() == 1; }, 4000));
  EXPECT_EQ(rpc(R"({"request":"GetUIVersion"})"), answer(R"({"ui_version":"v7"})"));
  ASSERT_EQ(herald("args=").size(), 1u);
  EXPECT_EQ(herald("args=")[0].second, "args=effect " + NotifierLaunchToken());
  json doc = shared_document();
  EXPECT_TRUE(doc.contains("audio_sessions")) << doc;
  EXPECT_EQ(doc["endpoint"], kMic);
  ASSERT_TRUE(doc["apoid"].is_number_integer()) << doc;
  // The "apoid" in the shared document is the time of the report in seconds, not the 4242 sent by
  // the client. The window of five seconds allows for the start of the notifier between the two
  // clock readings.
  const int64_t now = int64_t(std::time(nullptr));
  const int64_t apoid = doc["apoid"].get<int64_t>();
  EXPECT_TRUE(apoid <= now && apoid >= now - 5) << apoid << " at " << now;
  EXPECT_EQ(toasts()[0], "toast apoid=" + doc["apoid"].dump() + " endpoint=" + kMic);

  // While it shows, reports reach the same notifier, one signal each.
  EXPECT_EQ(rpc(report(1, "second")), ok());
  ASSERT_TRUE(wait_until([&] { return toasts().size() == 2; }, 3000));
  EXPECT_EQ(shared_document()["endpoint"], "second");
  // A session that did not start publishes nothing and signals nothing.
  EXPECT_EQ(rpc(report(0, "third")), ok());
  // A raw-mode stream on an endpoint whose raw switch is off: only the mode.
  EXPECT_EQ(rpc(json{{"request", "EnableUpLinkRawmodeEffect"}, {"endpoint", "raw-off"}, {"raw_mode", false}}.dump()),
            ok());
  // The report has processing mode 1, a raw stream, on an endpoint whose raw switch is off. It is
  // accepted but shows nothing and leaves the shared document alone. With the switch on, the same
  // report goes through.
  EXPECT_EQ(rpc(report(1, "raw-off", 1)), ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The count is unchanged after half a second, which covers both the report with state 0 and the
  // raw one. The endpoint of the last real report is still the published one.
  EXPECT_EQ(toasts().size(), 2u);
  EXPECT_EQ(shared_document()["endpoint"], "second");
  EXPECT_EQ(rpc(json{{"request", "EnableUpLinkRawmodeEffect"}, {"endpoint", "raw-off"}, {"raw_mode", true}}.dump()),
            ok());
  EXPECT_EQ(rpc(report(1, "raw-off", 1)), ok());
  ASSERT_TRUE(wait_until([&] { return toasts().size() == 3; }, 3000));
  EXPECT_EQ(shared_document()["endpoint"], "raw-off");
  EXPECT_EQ(herald("args=").size(), 1u) << "one notifier for every report";

  // A notifier killed while showing leaves no mutex behind: the next report
  // starts another.
  ::kill(herald("args=")[0].first, SIGKILL);
  // Until the service reaps it, the killed notifier still counts as the
  // mutex's holder.
  ASSERT_TRUE(wait_until([] { return !platform::ipc::Mutex::open_named("Global\\QorvakEffectMutex"); }, 20000));
  EXPECT_EQ(rpc_waiting(report(1, "fourth")), ok());
  ASSERT_TRUE(wait_until([&] { return herald("args=").size() == 2; }, 10000));
  ASSERT_TRUE(wait_until([&] { return toasts().size() == 4; }, 3000));
  // The last toast must carry the process id of the second notifier. This shows that the report
  // reached the new one and was not left over from the one that was killed.
  EXPECT_EQ(herald("toast ").back().first, herald("args=")[1].first);

  // A report during the stop: the stop still ends every notifier and waits.
  std::thread late([&] { rpc(report(1, "late")); });
  // The limit of eight seconds is below the ten the service waits for children that do not end. A
  // notifier started by the late report and not told to stop would make this fail.
  EXPECT_EQ(stop(8000), 0);
  late.join();
  // The first notifier was killed and could not write its closing line, so one line stands for the
  // second one, ended in the regular way.
  EXPECT_EQ(herald("ended by stop").size(), 1u);
  EXPECT_NE(keeper_log().find("all child process exited"), std::string::npos);
}

TEST_F(KeeperApoSessionTest, WithoutTheConfigurationsSwitchTheUsersSwitchBringsNoEffectToast) {
  configure(R"({"enable_apo_notification":false,"ui_version":"v7"})");
  start_logged_on();
  EXPECT_EQ(rpc(R"({"request":"EnableAPONotification","enable":true})"), ok());
  // The user's switch was turned on just before, but the configuration has it off. The report is
  // accepted and must start no notifier; the pause gives one the time to show up.
  EXPECT_EQ(rpc(report(1, kMic)), ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(herald("args=").empty());
  EXPECT_EQ(stop(), 0);
}

TEST_F(KeeperApoSessionTest, ReportsRestartTheSessionWatcherItsProgramOrTheAudioServiceLost) {
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  // The audio engine stand-in, and a second one it is replaced by.
  int error = 0;
  // Two sleeping processes stand for the audio service, the one at the beginning and its
  // replacement. Only their ids matter, since the service notices a restart by the changed
  // process.
  auto audio1 = platform::proc::spawn("/bin/sleep", {"sleep", "60"}, {}, nullptr, &error);
  auto audio2 = platform::proc::spawn("/bin/sleep", {"sleep", "60"}, {}, nullptr, &error);
  ASSERT_TRUE(audio1 && audio2);
  ASSERT_TRUE(platform::proc::set_service_process("Audiosrv", audio1->pid(), true));
  // No watcher program at logon.
  fs::remove(bin + "/QorvakSessionWatch");
  configure(R"({"enable_apo_notification":true,"ui_version":"v7"})");
  start_logged_on();
  // The program is missing at the logon, so the first start of the watcher fails. Waiting for the
  // failure in the log makes sure that the start checked later was caused by the report.
  ASSERT_TRUE(wait_until(
      [&] { return keeper_log().find("CreateProcessFromService failed before in while") != std::string::npos; },
      5000));
  fs::copy_file(std::string(QK_STANDIN_DIR) + "/QorvakSessionWatch", bin + "/QorvakSessionWatch");
  // The notifier "shows", so reports cost no start.
  auto showing = platform::ipc::Mutex::create_named("Global\\QorvakEffectMutex", true);
  // State 0 means that no session started, so there is nothing to show. The report still wakes the
  // part that looks after the watcher, which now finds its program.
  EXPECT_EQ(rpc(report(0, kMic)), ok());
  ASSERT_TRUE(wait_until([&] { return watcher_starts().size() == 1; }, 5000));

  // A new audio service: a malformed report still wakes the watch, which
  // ends the watcher and starts it again.
  ASSERT_TRUE(platform::proc::set_service_process("Audiosrv", audio2->pid(), false));
  // Both members have the wrong type, so the answer is a refusal. The watcher is nevertheless
  // restarted, which means the watch is woken before the members are read.
  EXPECT_EQ(rpc(R"({"request":"APOSessionNotification","state":"x","apoid":"x"})"), bad());
  ASSERT_TRUE(wait_until([&] { return watcher_starts().size() == 2; }, 6000));
  // A start time of 0 means there is no such process any more, so the old watcher really ended and
  // two do not run side by side.
  EXPECT_EQ(platform::proc::process_start_ticks(watcher_starts()[0].pid), 0u) << "the old one ended";
  EXPECT_NE(keeper_log().find("APOSessionNotification set start_monitor_event"), std::string::npos);
  EXPECT_EQ(stop(), 0);
  audio1->terminate();
  audio2->terminate();
}
}  // namespace

namespace {

// SetMode, ResetMode and the function queries through the socket. The
// endpoints enter the service's table through the requests that add them
// (the function query and the enhancement read).
struct KeeperModeTest : KeeperValueTest {
  const std::string speakers = "{0.0.0.00000000}.{a1b2c3d4-0011-4000-8000-000000000021}";
  // The settings keep the playing side of a device apart from its recording side by the suffix.
  // This is the key under which the built-in speakers are stored.
  const std::string internal_render = "{00000000-0000-0000-FFFF-FFFFFFFFFFFF}_render";

  // The fixture machine with built-in speakers on the microphone array's codec.
  json machine_with_speakers() {
    json m = machine();
    json s;
    // The speakers are copied from the microphone array, which gives them the same codec and
    // therefore the same device id. The copy is added after the loop, as growing the array inside
    // it would disturb the iteration.
    for (const json& e : m["endpoints"])
      if (e["id"] == fx::kMicArray) s = e;
    s["id"] = speakers;
    s["name"] = "Speakers (Realtek(R) Audio)";
    s["form_factor"] = 1;
    m["endpoints"].push_back(s);
    return m;
  }
  std::string functions_of(const std::string& endpoint, const char* link = nullptr) {
    json r{{"request", "GetFunctionsByEndpoint"}, {"endpoint", endpoint}};
    if (link) r["link"] = link;
    return rpc(r.dump());
  }

  // The machine of the capture cases: the Bluetooth headset and the USB
  // headset found through the device tree carry the capture effect; they,
  // the internal array, the jack headset and the speakers have their
  // enhancement on; the USB device named by its property is disabled. The
  // speakers stay the last endpoint.
  json capture_machine() {
    json m = machine_with_speakers();
    for (json& e : m["endpoints"]) {
      const std::string id = e["id"];
      // The two headsets get the capture effect's value in ",100", which the tests need for modes
      // that the effect has to carry out. In ",5" a 0 means that the enhancements are on.
      if (id == fx::kUsbByTree || id == fx::kBtHeadset)
        e["fx_properties"]["{0099058B-5D54-4EDF-944D-E8187363997A},100"] = 1;
      if (id == fx::kUsbByTree || id == fx::kBtHeadset || id == fx::kJackHeadset || id == fx::kMicArray ||
          id == speakers)
        e["fx_properties"]["{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"] = 0;
      // State 2 is disabled, which keeps this device out of the enumeration and so out of the
      // expected lists of stored modes.
      if (id == fx::kUsbByProperty) e["state"] = 2;
    }
    return m;
  }
  std::string mode_of(const char* link, const std::string& endpoint = "") {
    json r{{"request", "GetMode"}, {"link", link}};
    if (!endpoint.empty()) r["endpoint"] = endpoint;
    return rpc(r.dump());
  }
  static std::string mode_answer(const std::string& mode) {
    return answer(json{{"apo_associated_process", ""}, {"mode", mode}}.dump());
  }
  // The logon enumeration of the device monitor is through once the
  // speakers, its last endpoint (capture endpoints go first), have their
  // mode. Only for a start without a stored record of the speakers.
  void wait_for_enumeration() {
    // The speakers are the last endpoint of the description, so their answer implies that the
    // earlier ones have been dealt with. A stored mode would give the answer too early, before the
    // enumeration reached them.
    ASSERT_TRUE(wait_until([&] { return mode_of("app_downlink", speakers) == mode_answer("enable"); }, 8000));
  }
  // Waits for the answer as long as a start of the notifier may take.
  std::string set_uplink(const std::string& mode, const std::string& endpoint = "") {
    json r{{"request", "SetMode"}, {"link", "uplink"}, {"mode", mode}};
    if (!endpoint.empty()) r["endpoint"] = endpoint;
    return rpc_within(r.dump(), 6000);
  }
  std::string states_text() { return stored().value("device_states", json::object()).dump(); }
  std::string voiceprint_folder(const std::string& device_key) {
    return appdata() + "/Qorvak/Service/SpkEM/dev_" + device_key + "_capture";
  }
  // A voiceprint of the legacy model (512 values).
  void give_voiceprint(const std::string& device_key) {
    // The file holds 512 values of four bytes, hence 2048 bytes. Its size is what marks it as a
    // voiceprint of the older model.
    platform::make_dirs(voiceprint_folder(device_key));
    qktest::write_file(voiceprint_folder(device_key) + "/spe_em.bin", std::string(2048, '\0'));
  }
  bool holds_voiceprint(const std::string& device_key) {
    return fs::exists(voiceprint_folder(device_key) + "/spe_em.bin");
  }
  // The notifier stand-in's arguments, one text per start.
  std::vector<std::string> notifier_starts() {
    std::vector<std::string> out;
    std::istringstream in(qktest::read_file(root.path() + "/standins/qorvak_herald.log"));
    for (std::string line; std::getline(in, line);)
      if (const size_t at = line.find(" args="); at != std::string::npos) out.push_back(line.substr(at + 6));
    return out;
  }
  // The mark of the new voice-ID model question, as the service's user
  // reads it.
  static std::optional<uint32_t> new_voice_count() {
    reg::Key k = reg::kNullKey;
    if (reg::open_key(reg::kCurrentUser, "SOFTWARE\\QorvakToast", reg::kRead, &k) != reg::kSuccess)
      return std::nullopt;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // Anything but a DWORD of four bytes counts as missing, so the copy below reads exactly as
    // much as there is.
    const bool has = reg::get_value(k, "new_voice_count", &type, &data) == reg::kSuccess &&
                     type == reg::kDword && data.size() == 4;
    reg::close_key(k);
    if (!has) return std::nullopt;
    uint32_t value = 0;
    std::memcpy(&value, data.data(), 4);
    return value;
  }
  static void forget_new_voice_count() {
    // Deleting the mark makes the question open again, so one test can go through the settled and
    // the unsettled case one after the other.
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::open_key(reg::kCurrentUser, "SOFTWARE\\QorvakToast", reg::kAllAccess, &k), reg::kSuccess);
    EXPECT_EQ(reg::delete_value(k, "new_voice_count"), reg::kSuccess);
    reg::close_key(k);
  }

  static constexpr const char* kInternalKey = "{00000000-0000-0000-FFFF-FFFFFFFFFFFF}";
  static constexpr const char* kUsbKey = "VID_0B0E&PID_24C8";
};

TEST_F(KeeperModeTest, ModesAndFunctionsThroughTheSocket) {
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  write_machine(machine_with_speakers());
  configure(R"({"ui_version":"v7","supported_functions":["downlink","uplink","wearer"],)"
            R"("supported_functions_per_device":{"usb":["uplink","wearer"]},)"
            R"("downlink_default_mode":{"internal":"enable"}})");
  platform::make_dirs(appdata());
  // The user's file exists before the start and holds the switch for USB devices under its
  // prefixed name. It is in the service from the logon on, without any request.
  qktest::write_file(settings_path(), R"({"store_int_map":{"usb::wearer__ui_aware":{"type":"int","value":0}}})");
  start_logged_on();
  // The answers to SetMode carry the content 0 in the good case and in the refused one. The status
  // alone tells them apart.
  const std::string ok = answer("0"), not_allowed = answer("0", "Mode Not Allowed");

  // By device type.
  EXPECT_EQ(rpc(R"({"request":"GetFunctionsByDeviceType","device_type":"usb","link":"app_uplink"})"),
            answer(R"({"supported_functions":["uplink"]})"));
  // Without a link the whole set of the device type is given; with "app_uplink", as in the request
  // above, only the function that belongs to it.
  EXPECT_EQ(rpc(R"({"request":"GetFunctionsByDeviceType","device_type":"usb"})"),
            answer(R"({"supported_functions":["uplink","wearer"]})"));
  // A type without functions and a request without a type are different errors: "Functions Not
  // Found" for the first, "Bad Parameters" for the second.
  EXPECT_EQ(rpc(R"({"request":"GetFunctionsByDeviceType","device_type":"hdmi"})"),
            answer(R"({"supported_functions":null})", "Functions Not Found"));
  EXPECT_EQ(rpc(R"({"request":"GetFunctionsByDeviceType"})"), answer(R"({"supported_functions":null})", "Bad Parameters"));
  EXPECT_EQ(rpc(R"({"request":"GetFunctionsByEndpoint"})"), answer(R"({"supported_functions":null})", "Bad Parameters"));
  EXPECT_NE(keeper_log().find("not found with hdmi"), std::string::npos);

  // The HDMI output enters the table without functions; the speakers with
  // the set worked out for them.
  EXPECT_EQ(rpc(json{{"request", "GeneralGet"}, {"name", "__audio_enhancement"}, {"type", "int"},
                     {"endpoint", fx::kHdmiOut}}
                    .dump()),
            answer(R"({"value":0})"));
  // The query works out the functions of the speakers and puts them into the table with their set.
  // The walk over all render endpoints below meets both this entry and the HDMI output without
  // functions.
  EXPECT_EQ(functions_of(speakers), answer(R"({"supported_functions":["downlink","uplink","wearer"]})"));
  // An empty set is worked out again; none found leaves the entry.
  EXPECT_EQ(functions_of(fx::kHdmiOut), answer(R"({"supported_functions":null})", "Functions Not Found"));

  // A render entry without "downlink" makes the walk 401 though the last
  // entry takes the mode; the event still goes.
  std::string reply;
  EXPECT_EQ(sdk_signals(R"({"request":"SetMode","link":"downlink","mode":"enable"})", &reply), 1);
  EXPECT_EQ(reply, not_allowed);
  {
    // The connect type depends on whether the device monitor's logon
    // enumeration has reached the speakers yet; the stored modes do not.
    json states = stored()["device_states"];
    // Only the speakers got a record. The HDMI output has no device id and did not take the mode,
    // so nothing may be stored for it.
    ASSERT_EQ(states.size(), 1u) << states.dump();
    states[internal_render].erase("connect_type");
    EXPECT_EQ(states.dump(), R"({"{00000000-0000-0000-FFFF-FFFFFFFFFFFF}_render":{"enable_raw":false,)"
                             R"("prev_enable_raw":false,"prev_status":"enable","status":"enable"}})");
  }
  // The mode without an endpoint is stored as well, although the answer was "Mode Not Allowed". A
  // refusal of the whole walk does not mean that nothing was changed.
  EXPECT_EQ(stored()["downlink_mode"], "enable");

  // Per endpoint: stored under "_render"; the SDK's own request changes the
  // mode without the event.
  EXPECT_EQ(sdk_signals(json{{"request", "SetMode"}, {"link", "downlink"}, {"mode", "disable"},
                             {"endpoint", speakers}, {"CALLER", "SDK"}}
                            .dump(),
                        &reply),
            0);
  EXPECT_EQ(reply, ok);
  EXPECT_EQ(stored()["device_states"][internal_render]["status"], "disable");
  EXPECT_EQ(sdk_signals(json{{"request", "SetMode"}, {"link", "downlink"}, {"mode", "enable"}, {"endpoint", speakers}}
                            .dump(),
                        &reply),
            1);
  EXPECT_EQ(reply, ok);
  EXPECT_EQ(stored()["device_states"][internal_render]["status"], "enable");
  const auto get_mode = [&](const char* link) {
    return rpc(json{{"request", "GetMode"}, {"link", link}}.dump());
  };
  EXPECT_EQ(get_mode("app_downlink"), answer(R"({"apo_associated_process":"","mode":"enable"})"));

  // A render endpoint in an uplink request; no mode; unknown link.
  const std::string before = qktest::read_file(settings_path());
  // Three requests that must leave everything alone: speakers asked for a recording mode, a
  // missing mode and an unknown link. Only the first is refused, the other two are answered OK.
  for (const json& request :
       {json{{"request", "SetMode"}, {"link", "uplink"}, {"mode", "private"}, {"endpoint", speakers}},
        json{{"request", "SetMode"}, {"link", "uplink"}}, json{{"request", "SetMode"}, {"link", "x"}, {"mode", "y"}}}) {
    SCOPED_TRACE(request.dump());
    EXPECT_EQ(sdk_signals(request.dump(), &reply), 0);
    EXPECT_EQ(reply, request.contains("endpoint") ? answer("0", "Bad Parameters") : ok);
  }
  EXPECT_EQ(qktest::read_file(settings_path()), before);
  EXPECT_NE(line_head("set uplink mode does't accept render endpoint: 0").find("WARNING"), std::string::npos);

  // The global switch.
  EXPECT_EQ(sdk_signals(R"({"request":"SetMode","link":"both","mode":"disable"})", &reply), 1);
  EXPECT_EQ(reply, ok);
  EXPECT_EQ(rpc(R"({"request":"GetUIState"})"), answer(R"({"ui_state":"disable"})"));
  EXPECT_EQ(stored()["ui_state"], "disable");
  // The global switch comes before the stored modes: the speakers' record still says "enable", but
  // the answer is "disable" as long as the switch is off.
  EXPECT_EQ(get_mode("app_downlink"), answer(R"({"apo_associated_process":"","mode":"disable"})"));

  // Reset: the speakers take the default of their type, so the stored
  // record stays "enable"; an endpoint the table does not hold (the disabled
  // jack microphone, never enumerated) answers 400 and its device loses its
  // voiceprint all the same. No event.
  const std::string jack_folder =
      appdata() + "/Qorvak/Service/SpkEM/dev_{00000000-0000-0001-FFFF-FFFFFFFFFFFF}_capture";
  platform::make_dirs(jack_folder);
  qktest::write_file(jack_folder + "/spe_em.bin", std::string(2048, '\0'));
  // The endpoint is unknown to the table, so the reset is refused, but the device id can still be
  // worked out from it. That is enough to delete the voiceprint, which belongs to the device.
  EXPECT_EQ(sdk_signals(json{{"request", "ResetMode"}, {"endpoint", spare_jack}}.dump(), &reply), 0);
  EXPECT_EQ(reply, answer("null", "Bad Parameters"));
  EXPECT_FALSE(fs::exists(jack_folder + "/spe_em.bin"));
  EXPECT_EQ(sdk_signals(R"({"request":"ResetMode"})", &reply), 0);
  EXPECT_EQ(reply, answer("null"));
  EXPECT_EQ(stored()["device_states"][internal_render]["status"], "enable");
  const json states = stored()["device_states"];
  // A record under a key beginning with an underscore would come from an endpoint without a device
  // id, as the HDMI output is.
  for (const auto& [key, state] : states.items()) EXPECT_NE(key[0], '_') << "nothing under the bare suffix";
  EXPECT_EQ(stop(), 0);

  // A new start loads the stored switch again.
  start_logged_on();
  // The switch was stored in the user's settings by the earlier service, so it survives the
  // restart and again decides the answer for the speakers.
  EXPECT_EQ(rpc(R"({"request":"GetUIState"})"), answer(R"({"ui_state":"disable"})"));
  EXPECT_EQ(get_mode("app_downlink"), answer(R"({"apo_associated_process":"","mode":"disable"})"));
  EXPECT_EQ(stop(), 0);
}

// The Bluetooth and USB headsets of the capture machine are devices the
// service supports.
constexpr const char* kCaptureDevices =
    R"("supported_external_devices":{"bluetooth":["VID&0002054C_PID&0D58"],"usb":["VID_0B0E&PID_24C8"]},)";

TEST_F(KeeperModeTest, CaptureEndpointModesThroughTheSocket) {
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  write_machine(capture_machine());
  configure(std::string(R"({"ui_version":"v7","supported_functions":["downlink","uplink"],)") + kCaptureDevices +
            R"("supported_functions_per_device":{"usb":["uplink","wearer"],"bluetooth":["uplink"]},)"
            R"("downlink_default_mode":{"internal":"enable"},)"
            R"("model_files_pre_device_type":{"internal":{"voiceid":["QOR_EX_EM_V2_M.crypt"]},)"
            R"("usb":{"voiceid":["QOR_SE_DMIC_50.dat"]}}})");
  start_logged_on();
  // The modes set below are compared with the complete stored text. An enumeration still running
  // could add to the table in between and change which endpoints a request without an endpoint
  // reaches.
  wait_for_enumeration();
  const std::string ok = answer("0"), not_allowed = answer("0", "Mode Not Allowed");
  const std::string internal_record = std::string(kInternalKey) + "_capture";
  ASSERT_EQ(functions_of(fx::kUsbByTree), answer(R"({"supported_functions":["uplink","wearer"]})"));

  // "private" on the USB headset becomes "wearer" only while the interface
  // does not handle wearer mode on USB devices; the capture effect then
  // reads "wearer", else a headset's private mode as "shared".
  const struct {
    const char* what;
    std::optional<int> aware;  // none: never set
    std::string mode;
    const char* effect_reads;
  } wearer_cases[] = {
      {"absent", std::nullopt, "private", "shared"},
      {"aware 1", 1, "private", "shared"},
      {"aware 0", 0, "wearer", "wearer"},
  };
  // The rows run in this order because the switch cannot be taken back to unset. The first one
  // needs it absent, the others set it to 1 and then to 0.
  for (const auto& c : wearer_cases) {
    SCOPED_TRACE(c.what);
    if (c.aware) {
      ASSERT_EQ(rpc(json{{"request", "GeneralSet"}, {"name", "wearer__ui_aware"}, {"type", "int"},
                         {"value", *c.aware}, {"endpoint", fx::kUsbByTree}}
                        .dump()),
                answer("null"));
    }
    EXPECT_EQ(set_uplink("private", fx::kUsbByTree), ok);
    // The whole text of the stored states is compared, so the record must be the only one, and
    // both the mode and the previous mode must be the one that was really applied, "wearer" in the
    // last row.
    EXPECT_EQ(states_text(), R"({"VID_0B0E&PID_24C8_capture":{"connect_type":"usb","enable_raw":false,)"
                             R"("prev_enable_raw":false,"prev_status":")" +
                                 c.mode + R"(","status":")" + c.mode + R"("}})");
    EXPECT_EQ(stored()["uplink_mode"], c.mode);
    EXPECT_EQ(mode_of("apo_uplink", fx::kUsbByTree), mode_answer(c.effect_reads));
  }

  // Modes against the endpoint they are asked for: a refusal stores
  // nothing and leaves the mode as it was.
  const struct {
    const char* what;
    const std::string& endpoint;
    std::string mode;
    std::string reply;
    const char* reads;  // the endpoint's mode afterwards; null: not asked
  } cases[] = {
      {"shared, Bluetooth microphone", fx::kBtHeadset, "shared", not_allowed, "private"},
      {"shared, internal microphone", fx::kMicArray, "shared", ok, "shared"},
      {"voiceid without voiceprint", fx::kMicArray, "voiceid", not_allowed, "shared"},
      {"a microphone the table does not hold", spare_jack, "private", answer("0", "Bad Parameters"), nullptr},
  };
  // The rows build on each other: the internal microphone gets "shared" in the second one, and the
  // refused "voiceid" in the third must leave it there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = qktest::read_file(settings_path());
    EXPECT_EQ(set_uplink(c.mode, c.endpoint), c.reply);
    // An accepted mode is written in three places: as the device's mode, as its previous mode and
    // as the global uplink mode. A refused one must leave the file unchanged to the last byte.
    if (c.reply == ok) {
      EXPECT_EQ(stored()["device_states"][internal_record]["status"], c.mode);
      EXPECT_EQ(stored()["device_states"][internal_record]["prev_status"], c.mode);
      EXPECT_EQ(stored()["uplink_mode"], c.mode);
    } else {
      EXPECT_EQ(qktest::read_file(settings_path()), before);
    }
    if (c.reads) { EXPECT_EQ(mode_of("app_uplink", c.endpoint), mode_answer(c.reads)); }
  }
  EXPECT_NE(line_head("unkonwn endpoint id").find("WARNING"), std::string::npos);

  // "voiceid" with a voiceprint. The USB headset's model list names no
  // newer model: the question is settled without the notifier.
  give_voiceprint(kUsbKey);
  // The mark must be missing before the request, or the value 1 read after it would prove nothing.
  EXPECT_FALSE(new_voice_count());
  EXPECT_EQ(set_uplink("voiceid", fx::kUsbByTree), ok);
  EXPECT_EQ(new_voice_count(), 1u);
  EXPECT_EQ(mode_of("app_uplink", fx::kUsbByTree), mode_answer("voiceid"));
  // Asked anew, the internal microphone's legacy voiceprint brings the
  // notifier once; the next request finds the question settled.
  forget_new_voice_count();
  give_voiceprint(kInternalKey);
  // The first request starts the notifier, the second finds the mark and starts none. The list
  // compared at the end of the test therefore has a single entry.
  EXPECT_EQ(set_uplink("voiceid", fx::kMicArray), ok);
  EXPECT_TRUE(wait_until([&] { return !notifier_starts().empty(); }, 5000));
  EXPECT_EQ(set_uplink("voiceid", fx::kMicArray), ok);
  EXPECT_EQ(new_voice_count(), 1u);
  EXPECT_EQ(stored()["device_states"][internal_record]["status"], "voiceid");
  EXPECT_EQ(mode_of("app_uplink", fx::kMicArray), mode_answer("voiceid"));

  // A self-learned voice changes the endpoint's and the global mode in
  // memory only (both read as "private" by the settings app).
  EXPECT_EQ(mode_of("app_uplink"), mode_answer("voiceid"));
  // The file is kept for comparison because the next mode is meant to be temporary. It changes the
  // answers for the endpoint and for the whole uplink but must not be stored.
  const std::string file = qktest::read_file(settings_path());
  EXPECT_EQ(set_uplink("self_learned_voiceid", fx::kMicArray), ok);
  EXPECT_EQ(mode_of("app_uplink", fx::kMicArray), mode_answer("private"));
  EXPECT_EQ(mode_of("app_uplink"), mode_answer("private"));
  EXPECT_EQ(qktest::read_file(settings_path()), file);

  // Every capture endpoint: the internal microphone shares, the others with
  // "uplink" fall back to "private", each stored.
  EXPECT_EQ(set_uplink("shared"), ok);
  // One request gives different modes. The internal microphone takes "shared", and the three
  // headsets take "private" in its place. Each record also shows the previous mode, the connection
  // type and the raw switches.
  EXPECT_EQ(states_text(),
            R"({"VID&0002054C_PID&0D58_capture":{"connect_type":"bluetooth","enable_raw":false,)"
            R"("prev_enable_raw":false,"prev_status":"private","status":"private"},)"
            R"("VID_0B0E&PID_24C8_capture":{"connect_type":"usb","enable_raw":false,"prev_enable_raw":false,)"
            R"("prev_status":"private","status":"private"},)"
            R"("{00000000-0000-0000-FFFF-FFFFFFFFFFFF}_capture":{"connect_type":"internal","enable_raw":false,)"
            R"("prev_enable_raw":false,"prev_status":"shared","status":"shared"},)"
            R"("{00000000-0000-0001-FFFF-FFFFFFFFFFFF}_capture":{"connect_type":"3.5mm","enable_raw":false,)"
            R"("prev_enable_raw":false,"prev_status":"private","status":"private"}})");
  // The global mode keeps the text that was asked for, "shared", although three of the four
  // devices store "private".
  EXPECT_EQ(stored()["uplink_mode"], "shared");
  const std::pair<std::string, const char*> after_walk[] = {
      {fx::kMicArray, "shared"}, {fx::kJackHeadset, "private"}, {fx::kBtHeadset, "private"}, {fx::kUsbByTree, "private"}};
  for (const auto& [endpoint, mode] : after_walk)
    EXPECT_EQ(mode_of("app_uplink", endpoint), mode_answer(mode)) << endpoint;
  EXPECT_EQ(notifier_starts(), std::vector<std::string>{"new_voiceid_model " + NotifierLaunchToken()});
  EXPECT_EQ(stop(), 0);

  // A new logon loads the stored modes again.
  start_logged_on();
  // The modes are taken from the settings file at the logon, so the same list as before the stop
  // is expected. Each endpoint is waited for separately, since the enumeration reaches them one
  // after the other.
  for (const auto& row : after_walk)
    EXPECT_TRUE(wait_until([&] { return mode_of("app_uplink", row.first) == mode_answer(row.second); }, 8000))
        << row.first;
  EXPECT_EQ(stop(), 0);
}

TEST_F(KeeperModeTest, ResetOfCaptureEndpointsThroughTheSocket) {
  write_machine(capture_machine());
  // The USB type without an uplink default.
  configure(std::string(R"({"ui_version":"v7","supported_functions":["downlink","uplink"],)") + kCaptureDevices +
            R"("supported_functions_per_device":{"usb":["uplink"],"bluetooth":["uplink"]},)"
            R"("uplink_default_mode":{"internal":"private","usb":""},)"
            R"("downlink_default_mode":{"internal":"enable"}})");
  start_logged_on();
  wait_for_enumeration();
  const std::string ok = answer("0");
  // The two modes are set first so that the reset has something to change, and so that the
  // previous mode of each record is known to be "shared" and "private".
  EXPECT_EQ(set_uplink("shared", fx::kMicArray), ok);
  EXPECT_EQ(set_uplink("private", fx::kUsbByTree), ok);
  give_voiceprint(kInternalKey);
  give_voiceprint(kUsbKey);

  // Every endpoint: the internal microphone takes its default, the USB one
  // the empty text, which leaves its stored record as it was; both
  // voiceprints go; the last mode set stays the previous one.
  EXPECT_EQ(rpc(R"({"request":"ResetMode"})"), answer("null"));
  EXPECT_FALSE(holds_voiceprint(kInternalKey));
  EXPECT_FALSE(holds_voiceprint(kUsbKey));
  EXPECT_EQ(mode_of("app_uplink", fx::kMicArray), mode_answer("private"));
  // With the empty default the headset has no mode in memory, which the query reads as
  // "environmental". Its stored record still says "private", so memory and file differ here until
  // the next logon.
  EXPECT_EQ(mode_of("app_uplink", fx::kUsbByTree), mode_answer("environmental"));
  // A reset stores a record for the other endpoints of the table too. Those without a mode set
  // before have an empty previous mode, while the internal microphone keeps "shared" there: the
  // reset changes the mode but not the previous one.
  EXPECT_EQ(states_text(),
            R"({"VID&0002054C_PID&0D58_capture":{"connect_type":"bluetooth","enable_raw":false,)"
            R"("prev_enable_raw":false,"prev_status":"","status":"private"},)"
            R"("VID_0B0E&PID_0300_render":{"connect_type":"usb","enable_raw":false,"prev_enable_raw":false,)"
            R"("prev_status":"","status":"disable"},)"
            R"("VID_0B0E&PID_24C8_capture":{"connect_type":"usb","enable_raw":false,"prev_enable_raw":false,)"
            R"("prev_status":"private","status":"private"},)"
            R"("{00000000-0000-0000-FFFF-FFFFFFFFFFFF}_capture":{"connect_type":"internal","enable_raw":false,)"
            R"("prev_enable_raw":false,"prev_status":"shared","status":"private"},)"
            R"("{00000000-0000-0000-FFFF-FFFFFFFFFFFF}_render":{"connect_type":"internal","enable_raw":false,)"
            R"("prev_enable_raw":false,"prev_status":"","status":"enable"},)"
            R"("{00000000-0000-0001-FFFF-FFFFFFFFFFFF}_capture":{"connect_type":"3.5mm","enable_raw":false,)"
            R"("prev_enable_raw":false,"prev_status":"","status":"private"}})");

  // One capture endpoint.
  give_voiceprint(kInternalKey);
  // Voice ID needs a voiceprint, and the reset above deleted it, so it is given again before the
  // mode is set. The single reset must then delete it once more.
  EXPECT_EQ(set_uplink("voiceid", fx::kMicArray), ok);
  EXPECT_EQ(rpc(json{{"request", "ResetMode"}, {"endpoint", fx::kMicArray}}.dump()), answer("null"));
  EXPECT_FALSE(holds_voiceprint(kInternalKey));
  EXPECT_EQ(mode_of("app_uplink", fx::kMicArray), mode_answer("private"));
  // The record shows the same rule for one endpoint: the mode goes back to the default "private",
  // and the previous mode is the "voiceid" set just before.
  EXPECT_EQ(stored()["device_states"][std::string(kInternalKey) + "_capture"].dump(),
            R"({"connect_type":"internal","enable_raw":false,"prev_enable_raw":false,"prev_status":"voiceid",)"
            R"("status":"private"})");
  EXPECT_EQ(stop(), 0);
}

}  // namespace
