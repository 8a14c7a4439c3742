// Who may open the named objects that Windows opens to everyone, and what
// an opener refuses to map.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "named_object.h"
#include "platform/ipc.h"
#include "test_accounts.h"
#include "test_env.h"
#include "test_root.h"

namespace {

using namespace platform::ipc;

constexpr gid_t kDaemonGroup = 1;
// An account in the group that is neither root nor the holder (no account
// entry needed).
constexpr uid_t kMember = 4343;
constexpr const char* kStateMemory = "Global\\QorvakSharedMemory";
constexpr const char* kStateMutex = "Global\\QorvakWriteSem";
constexpr const char* kSdkEvent = "Global\\QorvakSDKEvent";
constexpr size_t kStateBytes = 102400;

struct NamedObjectAccess : ::testing::Test {
  qktest::ScopedRoot root;
  qktest::ScopedEnv env;
  void SetUp() override {
    // Nobody at the console: only the named group can stand for the group.
    env.set("QORVAK_RUNTIME_DIR", root.path() + "/run");
    env.set("QORVAK_GROUP", "daemon");
  }
  static struct stat stat_of(const char* name) {
    struct stat st {};
    EXPECT_EQ(::stat(detail::segment_path(name).c_str(), &st), 0) << name;
    return st;
  }
  // Whether this process may give its files to the group: root or a member.
  static bool may_give_to(gid_t group) {
    if (::geteuid() == 0 || ::getegid() == group) return true;
    gid_t groups[256];
    const int n = ::getgroups(256, groups);
    return n > 0 && std::find(groups, groups + n, group) != groups + n;
  }
};

// A child that makes the objects and holds them until told to end, as a
// session program would; make gives what keeps them (null on failure).
class HeldElsewhere {
 public:
  explicit HeldElsewhere(const std::function<std::shared_ptr<void>()>& make) {
    EXPECT_EQ(::pipe(up_), 0);
    EXPECT_EQ(::pipe(down_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::shared_ptr<void> held = make();
      char c = held ? 'r' : 'x';
      if (::write(up_[1], &c, 1) != 1 || c != 'r' || ::read(down_[0], &c, 1) != 1) ::_exit(1);
      held.reset();
      ::_exit(0);
    }
    char c = 0;
    ready_ = ::read(up_[0], &c, 1) == 1 && c == 'r';
  }
  ~HeldElsewhere() {
    const char c = 'f';
    (void)::write(down_[1], &c, 1);
    ::waitpid(pid_, nullptr, 0);
    for (int fd : {up_[0], up_[1], down_[0], down_[1]}) ::close(fd);
  }
  bool ready() const { return ready_; }

 private:
  int up_[2] = {-1, -1};
  int down_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST_F(NamedObjectAccess, EveryKindOpenToEveryoneGoesToRootAndTheGroupOnly) {
  struct Case {
    const char* group_setting;
    unsigned mode;
  } cases[] = {
      {"daemon", 0660},
      // No group to give them to: the creator alone (and root).
      {"no-such-group-qk", 0600},
  };
  using Make = std::function<std::shared_ptr<void>(const char*)>;
  const std::pair<const char*, Make> kinds[] = {
      {"event", [](const char* n) { return std::shared_ptr<void>(Event::create_named(n, true, false, true)); }},
      {"mutex", [](const char* n) { return std::shared_ptr<void>(Mutex::create_named(n, true)); }},
      {"memory",
       [](const char* n) { return std::shared_ptr<void>(SharedMemory::create_named(n, 4096, true)); }},
  };
  const mode_t old_umask = ::umask(0);  // the mode must not depend on it
  for (const auto& c : cases) {
    env.set("QORVAK_GROUP", c.group_setting);
    for (const auto& [kind, make] : kinds) {
      SCOPED_TRACE(std::string(c.group_setting) + " " + kind);
      const std::string name = std::string("Global\\Test_") + kind + "_" + c.group_setting;
      auto held = make(name.c_str());
      ASSERT_TRUE(held);
      const struct stat st = stat_of(name.c_str());
      // A creator outside the group cannot give it the group: its own alone.
      EXPECT_EQ(st.st_mode & 07777, c.mode == 0660 && !may_give_to(kDaemonGroup) ? 0600u : c.mode);
      if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 0u);
        if (c.mode == 0660) { EXPECT_EQ(st.st_gid, kDaemonGroup); }
      }
    }
  }
  ::umask(old_umask);
}

// A segment cut short by someone who may write it: an opener that mapped it
// by the size its header claims would die of SIGBUS at the first touch.
// Such a block is never mapped: its own account (or root) removes it and
// makes a whole one in its place. A block made smaller than asked for is
// whole, and only refused.
TEST_F(NamedObjectAccess, ASegmentShorterThanItsLayoutIsNeverMapped) {
  struct Case {
    const char* what;
    size_t made;        // payload the holder creates
    off_t truncate_to;  // whole file size afterwards; 0 leaves it
    bool holder_dies;
    Status open_error;  // what an open answers once the opener met it
  } cases[] = {
      {"cut after it was made", kStateBytes, 8192, false, kFileNotFound},
      {"cut inside its header page", kStateBytes, 100, false, kFileNotFound},
      {"cut, then its holder died", kStateBytes, 8192, true, kFileNotFound},
      {"made smaller than asked for", 4096, 0, false, kInvalidHandle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool whole = c.truncate_to == 0;
    // The holder keeps the segment alive in another process, as a session
    // program would.
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      auto mem = SharedMemory::create_named(kStateMemory, c.made, true);
      if (!mem) ::_exit(1);
      if (c.truncate_to && ::truncate(detail::segment_path(kStateMemory).c_str(), c.truncate_to) != 0)
        ::_exit(2);
      char r = 'r';
      if (::write(up[1], &r, 1) != 1 || ::read(down[0], &r, 1) != 1) ::_exit(3);
      if (r == 'd') ::_exit(0);  // dies holding it
      mem.reset();
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    char r = 0;
    const bool ready = ::read(up[0], &r, 1) == 1;
    ::close(up[0]);
    if (!ready) {
      int status = 0;
      ::waitpid(holder, &status, 0);
      ::close(down[1]);
      ADD_FAILURE() << "the holder could not make the segment: " << WEXITSTATUS(status);
      continue;
    }

    // In a child first: a mapped short segment would kill the process.
    const pid_t opener = ::fork();
    if (opener == 0) {
      Status error = 0;
      auto mem = SharedMemory::open_named(kStateMemory, kStateBytes, &error);
      if (!mem) ::_exit(error == c.open_error ? 0 : 4);
      static_cast<volatile char*>(mem->data())[kStateBytes - 1] = 1;
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(opener, &status, 0), opener);
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    if (WIFEXITED(status)) { EXPECT_EQ(WEXITSTATUS(status), 0); }

    Status error = 0;
    EXPECT_FALSE(SharedMemory::open_named(kStateMemory, kStateBytes, &error));
    EXPECT_EQ(error, c.open_error);
    bool existed = true;
    auto made = SharedMemory::create_named(kStateMemory, kStateBytes, true, &existed, &error);
    if (whole) {
      EXPECT_FALSE(made);
      EXPECT_EQ(error, kInvalidHandle);
    } else {
      ASSERT_TRUE(made) << error;
      EXPECT_FALSE(existed);
      static_cast<char*>(made->data())[kStateBytes - 1] = 1;
    }

    r = c.holder_dies ? 'd' : 'f';
    EXPECT_EQ(::write(down[1], &r, 1), 1);
    ::close(down[1]);
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Released or abandoned, the short block does not keep the name; the
    // whole one made in its place stays.
    auto fresh = SharedMemory::create_named(kStateMemory, kStateBytes, true, &existed, &error);
    ASSERT_TRUE(fresh) << error;
    EXPECT_EQ(existed, !whole);
    EXPECT_EQ(static_cast<const char*>(fresh->data())[kStateBytes - 1], whole ? 0 : 1);
    fresh->remove_name();
  }
}

TEST_F(NamedObjectAccess, AnAccountOutsideTheGroupCannotOpenThemAMemberCan) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
  auto mutex = Mutex::create_named(kStateMutex, true);
  auto memory = SharedMemory::create_named(kStateMemory, kStateBytes, true);
  auto event = Event::create_named(kSdkEvent, true, false, true);
  ASSERT_TRUE(mutex && memory && event);

  // Exit code: one bit per object the child could open.
  const auto try_all = [] {
    int opened = 0;
    Status e1 = 0, e2 = 0, e3 = 0;
    if (auto m = Mutex::open_named(kStateMutex, &e1)) {
      opened |= 1;
      if (m->wait(0) == kWaitObject0) m->release();
    }
    if (auto mem = SharedMemory::open_named(kStateMemory, kStateBytes, &e2)) {
      opened |= 2;
      static_cast<char*>(mem->data())[0] = 'g';
    }
    if (Event::open_named(kSdkEvent, &e3)) opened |= 4;
    // An outsider must be refused as such, not fail for another reason.
    if (opened == 0 && (e1 != kAccessDenied || e2 != kAccessDenied || e3 != kAccessDenied))
      return 64;
    return opened;
  };
  struct Case {
    const char* who;
    std::vector<gid_t> groups;
    int opened;
  } cases[] = {
      {"nobody", {}, 0},
      {"nobody with the group", {kDaemonGroup}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(qktest::run_as(qktest::kNobody, qktest::kNogroup, c.groups, try_all), c.opened);
  }
  // The holder's own objects still answer after the attempts.
  EXPECT_EQ(mutex->wait(100), kWaitObject0);
  EXPECT_TRUE(mutex->release());
  EXPECT_EQ(static_cast<const char*>(memory->data())[0], 'g');
}

// Files put where a segment belongs, or a segment changed under its holder:
// a member of the group refuses them (it may remove only its own); root
// removes them and makes the object anew.
TEST_F(NamedObjectAccess, APlantedSegmentIsRefusedByAMemberAndReplacedByRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files of other accounts";
  const std::string path = detail::segment_path(kSdkEvent);
  constexpr const char* kTarget = "Global\\QorvakLinkTarget";
  struct Plant {
    const char* what;
    std::function<int(const std::string&)> spoil;
    Status refused;
  } plants[] = {
      {"owned by an account that does not take part",
       [](const std::string& p) { return ::chown(p.c_str(), qktest::kNobody, kDaemonGroup); },
       kAccessDenied},
      {"open to everyone", [](const std::string& p) { return ::chmod(p.c_str(), 0666); },
       kAccessDenied},
      {"open to another group",
       [](const std::string& p) { return ::chown(p.c_str(), uid_t(-1), qktest::kNogroup); },
       kAccessDenied},
      {"shorter than its layout", [](const std::string& p) { return ::truncate(p.c_str(), 4096); },
       kInvalidHandle},
      {"a link to another segment",
       [](const std::string& p) {
         return ::unlink(p.c_str()) || ::symlink(detail::segment_path(kTarget).c_str(), p.c_str());
       },
       kAccessDenied},
  };
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.what);
    HeldElsewhere holder([&]() -> std::shared_ptr<void> {
      std::shared_ptr<Event> event = Event::create_named(kSdkEvent, true, false, true);
      std::shared_ptr<Event> target = Event::create_named(kTarget, true, false, true);
      if (!event || !target) return nullptr;
      return std::make_shared<std::pair<std::shared_ptr<Event>, std::shared_ptr<Event>>>(event, target);
    });
    ASSERT_TRUE(holder.ready());
    ASSERT_EQ(plant.spoil(path), 0);
    struct stat planted {}, target {};
    ASSERT_EQ(::lstat(path.c_str(), &planted), 0);
    ASSERT_EQ(::lstat(detail::segment_path(kTarget).c_str(), &target), 0);

    const int member = qktest::run_as(kMember, qktest::kNogroup, {kDaemonGroup}, [&] {
      Status opened = 0, made = 0;
      if (Event::open_named(kSdkEvent, &opened)) return 1;
      if (Event::create_named(kSdkEvent, true, false, true, nullptr, &made)) return 2;
      return opened == plant.refused && made == plant.refused ? 0 : 3;
    });
    EXPECT_EQ(member, 0);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, planted.st_ino) << "the member removed a file not its own";

    bool existed = true;
    auto event = Event::create_named(kSdkEvent, true, false, true, &existed);
    ASSERT_TRUE(event);
    EXPECT_FALSE(existed);
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, planted.st_ino);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, kDaemonGroup);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_TRUE(event->set());
    EXPECT_EQ(event->wait(0), kWaitObject0);
    // What a link pointed to is left alone.
    ASSERT_EQ(::lstat(detail::segment_path(kTarget).c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, target.st_ino);
  }
}

// The folder of the names planted before root made it: a member never uses
// it; root clears it and makes it as it should be.
TEST_F(NamedObjectAccess, APlantedFolderIsRefusedByAMemberAndMadeAgainByRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant folders of other accounts";
  const std::string folder = detail::folder_path();
  const std::string elsewhere = root.path() + "/elsewhere";
  const auto plant_file = [](const std::string& dir) {
    const std::string file = dir + "/" + kSdkEvent;
    std::ofstream(file) << "planted";
    return ::chmod(file.c_str(), 0666) == 0;
  };
  const auto make_folder = [&](const std::string& dir, uid_t uid, gid_t gid, mode_t mode) {
    return ::mkdir(dir.c_str(), 0700) == 0 && ::chown(dir.c_str(), uid, gid) == 0 &&
           ::chmod(dir.c_str(), mode) == 0 && plant_file(dir);
  };
  struct Plant {
    const char* what;
    std::function<bool()> plant;
  } plants[] = {
      {"owned by an account that does not take part",
       [&] { return make_folder(folder, qktest::kNobody, qktest::kNogroup, 01777); }},
      {"open to everyone", [&] { return make_folder(folder, 0, kDaemonGroup, 01777); }},
      // Without the sticky bit a member could remove or replace root's names.
      {"not sticky", [&] { return make_folder(folder, 0, kDaemonGroup, 0770); }},
      {"a link to a folder elsewhere",
       [&] {
         return make_folder(elsewhere, 0, kDaemonGroup, 01770) &&
                ::symlink(elsewhere.c_str(), folder.c_str()) == 0;
       }},
      {"a file in its place", [&] { return static_cast<bool>(std::ofstream(folder) << "planted"); }},
  };
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.what);
    std::error_code ec;
    std::filesystem::remove_all(elsewhere, ec);
    ASSERT_TRUE(plant.plant());

    const int member = qktest::run_as(kMember, qktest::kNogroup, {kDaemonGroup}, [] {
      Status opened = 0, made = 0;
      if (Event::open_named(kSdkEvent, &opened)) return 1;
      if (Event::create_named(kSdkEvent, true, false, true, nullptr, &made)) return 2;
      return opened == kAccessDenied && made == kAccessDenied ? 0 : 3;
    });
    EXPECT_EQ(member, 0);

    bool existed = true;
    auto event = Event::create_named(kSdkEvent, true, false, true, &existed);
    ASSERT_TRUE(event);
    EXPECT_FALSE(existed);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, kDaemonGroup);
    EXPECT_EQ(st.st_mode & 07777, 01770u);
    // Nothing planted is left: the one name is root's new segment.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{kSdkEvent});
    ASSERT_EQ(::stat(detail::segment_path(kSdkEvent).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_TRUE(event->set());
    EXPECT_EQ(event->wait(0), kWaitObject0);
    event.reset();
    if (std::string(plant.what).find("link") != std::string::npos) {
      EXPECT_TRUE(std::filesystem::exists(elsewhere + "/" + kSdkEvent)) << "followed the link";
    }
    std::filesystem::remove_all(folder, ec);
  }
}

// Only root, or a run of a state root of its own (a test), makes the
// folder: a member never makes it as itself where root's belongs.
TEST_F(NamedObjectAccess, AMemberMakesTheFolderOnlyForAStateRootOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
  const std::string folder = detail::folder_path();
  struct Case {
    const char* root_owner;
    uid_t owner;
    bool made;
  } cases[] = {{"root", 0, false}, {"the member", kMember, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root_owner);
    ASSERT_EQ(::chown(root.path().c_str(), c.owner, qktest::kNogroup), 0);
    const int member = qktest::run_as(kMember, qktest::kNogroup, {kDaemonGroup}, [&] {
      Status error = 0;
      auto event = Event::create_named(kSdkEvent, true, false, true, nullptr, &error);
      struct stat st {};
      const bool folder_there = ::lstat(folder.c_str(), &st) == 0;
      if (!c.made) return !event && error == kAccessDenied && !folder_there ? 0 : 1;
      return event && folder_there && st.st_uid == kMember && st.st_gid == kDaemonGroup &&
                     (st.st_mode & 07777) == 01770
                 ? 0
                 : 2;
    });
    EXPECT_EQ(member, 0);
  }
}

}  // namespace
