/*
 * Checks how the platform library maps Windows-style paths into files below a root folder, and how
 * it picks its runtime folder. The path tests each make a temporary root, build the wanted results
 * from its path, and then run a table of inputs through one function, with the input as the
 * failure trace. The runtime folder depends on the account, the environment and what exists under
 * /run, so those cases run in forked children that send the result and any message back through
 * pipes. Splitting a path into folder and name needs no root at all.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/session.h"
#include "test_root.h"

namespace {

// The drive letter becomes an upper-case folder below the root, and ".." cannot climb above that
// folder. In C:\a\..\..\..\b the first ".." removes a, the other two find nothing left to remove,
// and b lands in /C/b. Names without a drive come back unchanged.
TEST(NativePath, MapsDrivePathsUnderRoot) {
  // Constructed before the table, since the wanted strings are built from its path.
  qktest::ScopedRoot r;
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"C:\\QorvakTest\\log.txt", r.path() + "/C/QorvakTest/log.txt"},
      {"C:/tmp/test/dump_x", r.path() + "/C/tmp/test/dump_x"},
      {"c:\\Windows\\System32\\", r.path() + "/C/Windows/System32/"},
      {"C:\\a\\..\\..\\..\\b", r.path() + "/C/b"},
      {"/already/native", "/already/native"},
      {"relative/name", "relative/name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::native_path(c.in), c.want);
  }
}

// The existing folder's spelling wins over the caller's, while x.txt, which does not exist, keeps
// the spelling it was asked for.
TEST(NativePath, ComponentsMatchExistingFoldersIgnoringCase) {
  qktest::ScopedRoot r;
  ASSERT_TRUE(platform::make_dirs(r.path() + "/C/QorvakTest"));
  EXPECT_EQ(platform::native_path("C:\\qorvaktest\\x.txt"), r.path() + "/C/QorvakTest/x.txt");
  EXPECT_EQ(platform::native_path("C:\\QORVAKTEST"), r.path() + "/C/QorvakTest");
}

TEST(RequestPath, OnlyDriveLetterPathsAreTaken) {
  qktest::ScopedRoot r;
  struct Case {
    const char* in;
    std::string want;  // empty: refused
  } cases[] = {
      {"C:\\Temp\\a.log", r.path() + "/C/Temp/a.log"},
      {"d:/data", r.path() + "/D/data"},
      {"\\Temp", r.path() + "/C/Temp"},
      {"C:\\Users\\bob\\AppData\\Local\\", r.path() + "/Users/bob/AppData/Local/"},
      {"\\users\\..\\..\\x", r.path() + "/C/x"},
      {"C:\\UsersX", r.path() + "/C/UsersX"},
      {"\\", r.path() + "/C/"},
      {"\\\\server\\share\\x", ""},
      {"\\/server/share", ""},
      {"\\\\?\\C:\\x", ""},
      {"\\\\.\\pipe\\x", ""},
      {"relative\\x", ""},
      {"C:relative", ""},
      {"C:", ""},
      {"/etc", ""},
      {"", ""},
      {"1:\\x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::request_path(c.in), c.want);
  }
}

TEST(RootDir, OpensBelowTheRootWithoutFollowingLinks) {
  qktest::ScopedRoot r;
  namespace fs = std::filesystem;
  // A sibling whose path starts with the root's own path, so a plain prefix comparison would
  // wrongly count it as inside. The case ending in "x/C" tests the same with a folder that does
  // not exist.
  const std::string outside = r.path() + "-out";
  fs::create_directories(outside);
  fs::create_directories(r.path() + "/C/real");
  fs::create_directory_symlink(outside, r.path() + "/C/real/link");
  // The order matters for the first two cases: the same path must fail without create before the
  // second case makes it.
  struct Case {
    std::string dir;
    bool create;
    bool opens;
  } cases[] = {
      {r.path() + "/C/new/deeper", false, false},
      {r.path() + "/C/new/deeper", true, true},
      {r.path() + "/C/real", false, true},
      {r.path() + "/C/real/link", true, false},
      {r.path() + "/C/real/link/below", true, false},
      {r.path() + "/C/real/../real", true, false},
      {outside, true, false},
      {r.path() + "x/C", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const int fd = platform::open_root_dir_nofollow(c.dir, c.create);
    EXPECT_EQ(fd >= 0, c.opens);
    if (fd >= 0) ::close(fd);
  }
  // Still empty, so the case that asked for "below" through the link made nothing at the link's
  // target.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(r.path() + "x"));
  // Lies beside the root and not in it, so it is removed here.
  fs::remove_all(outside);
}

TEST(ProfileUser, NamesTheUserWhoseProfileHoldsAPath) {
  qktest::ScopedRoot r;
  struct Case {
    std::string path;
    const char* user;  // nullptr: in no profile
  } cases[] = {
      {r.path() + "/Users/ann", "ann"},
      {r.path() + "/Users/ann/AppData/Local/qorcgbk", "ann"},
      {platform::user_local_appdata("bob"), "bob"},
      {platform::request_path("C:\\Users\\ann\\x"), "ann"},
      {r.path() + "/Users", nullptr},
      {r.path() + "/Users/", nullptr},
      {r.path() + "/Users/../x", nullptr},
      {r.path() + "/C/Users/ann/x", nullptr},  // C:\Users through native_path is no profile
      {r.path() + "/registry.db", nullptr},
      {"/home/ann/x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto user = platform::profile_user(c.path);
    EXPECT_EQ(user.has_value(), c.user != nullptr);
    // Both sides are checked first: a wrong answer has already been reported by the line above,
    // and comparing a string with a null pointer would crash the test.
    if (user && c.user) { EXPECT_EQ(*user, c.user); }
  }
}

TEST(FindFiles, SortedCaseInsensitiveWildcard) {
  qktest::ScopedRoot r;
  std::string dir = r.path() + "/C/Models";
  // Two of the names differ only in case, so the three expected hits need a file system that tells
  // them apart.
  for (const char* n : {"b_model.raw", "A_model.RAW", "c_other.bin", "a_model.raw"})
    qktest::write_file(dir + "/" + n, "x");
  auto hits = platform::find_files("C:\\models\\*_MODEL.raw");
  // Fatal on a wrong count, because the next lines index three hits.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(platform::base_name(hits[0]), "A_model.RAW");
  EXPECT_EQ(platform::base_name(hits[1]), "a_model.raw");
  EXPECT_EQ(platform::base_name(hits[2]), "b_model.raw");
  EXPECT_TRUE(platform::find_files("C:\\nowhere\\*").empty());
}

// Only the end of the pattern is trimmed: "*.vpu. . " works as "*.vpu". A last part made of
// nothing but spaces and dots matches nothing, not the whole folder.
TEST(FindFiles, TrailingSpacesAndDotsOfThePatternAreIgnored) {
  qktest::ScopedRoot r;
  std::string dir = r.path() + "/C/Models";
  for (const char* n : {"net.vpu", "net.xml", "notes"}) qktest::write_file(dir + "/" + n, "x");
  struct Case {
    const char* pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"C:\\Models\\*.vpu ", {"net.vpu"}},
      {"C:\\Models\\*.vpu. . ", {"net.vpu"}},
      {"C:\\Models\\notes.", {"notes"}},
      {"C:\\Models\\*.vpux ", {}},
      {"C:\\Models\\ . ", {}},
  };
  for (const auto& c : cases) {
    // The brackets make trailing spaces visible in a failure message.
    SCOPED_TRACE(std::string("[") + c.pattern + "]");
    std::vector<std::string> names;
    for (const auto& h : platform::find_files(c.pattern)) names.emplace_back(platform::base_name(h));
    EXPECT_EQ(names, c.want);
  }
}

// What a case puts at a path under a fresh /run.
struct Folder {
  enum Kind { kAbsent, kFolder, kLinkToFolder } kind = kAbsent;
  uid_t owner = 0;
  mode_t mode = 0755;
};

// Runs in the forked child while it is still root, since it gives folders to other accounts.
// Failures leave through _exit with their own code, so the child never runs on into the parent's
// remaining tests.
void make(const std::string& path, const Folder& f) {
  if (f.kind == Folder::kAbsent) return;
  std::string real = path;
  if (f.kind == Folder::kLinkToFolder) {
    // The link is made first and dangles until its target is created just below.
    real = path + ".target";
    if (::symlink(real.c_str(), path.c_str()) != 0) ::_exit(90);
  }
  // The mode is set by chmod because mkdir's is cut by the umask: under 022, a wanted 0777 would
  // come out as 0755.
  if (::mkdir(real.c_str(), 0700) != 0 || ::chown(real.c_str(), f.owner, f.owner) != 0 ||
      ::chmod(real.c_str(), f.mode) != 0)
    ::_exit(91);
}

// Reads to end of file, which comes only once every write end is closed, so the parent must close
// its own copies before calling this.
std::string read_all(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// The runtime folder by account, environment and what exists: root always
// meets at /run/qorvak; another account goes there only when it is root's
// own folder that nobody else writes, else to its own private
// $XDG_RUNTIME_DIR, and is refused, with a message, rather than given a
// folder another account could have made first. Each case runs in a child
// with a private mount namespace and an empty /run, so the machine's own
// /run is neither seen nor touched.
TEST(RuntimeDir, FollowsTheSettingElseOnlyFoldersNoOtherAccountCouldPlant) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a private /run and another account)";
  constexpr uid_t kNobody = 65534;
  const std::string kXdg = "/run/user/65534";
  const Folder absent{};
  const Folder service{Folder::kFolder, 0, 0755};
  const Folder own{Folder::kFolder, kNobody, 0700};
  struct Case {
    const char* what;
    uid_t uid;
    const char* setting;  // QORVAK_RUNTIME_DIR; nullptr: unset
    const char* xdg;      // XDG_RUNTIME_DIR; nullptr: unset
    Folder system;        // /run/qorvak
    Folder user;          // /run/user/65534
    std::string want;     // empty: refused
  } cases[] = {
      {"the setting first", kNobody, "/srv/qk-run", kXdg.c_str(), service, own, "/srv/qk-run"},
      {"an empty setting is none", kNobody, "", kXdg.c_str(), service, own, "/run/qorvak"},
      {"root: the system folder", 0, nullptr, nullptr, absent, absent, "/run/qorvak"},
      {"the root service's folder", kNobody, nullptr, kXdg.c_str(), service, own, "/run/qorvak"},
      {"no service folder: own runtime folder", kNobody, nullptr, kXdg.c_str(), absent, own,
       kXdg + "/qorvak"},
      {"service folder of another account", kNobody, nullptr, kXdg.c_str(),
       Folder{Folder::kFolder, 1, 0755}, own, kXdg + "/qorvak"},
      {"service folder others may write", kNobody, nullptr, kXdg.c_str(),
       Folder{Folder::kFolder, 0, 0777}, own, kXdg + "/qorvak"},
      {"service folder through a link", kNobody, nullptr, kXdg.c_str(),
       Folder{Folder::kLinkToFolder, 0, 0755}, own, kXdg + "/qorvak"},
      {"nothing usable", kNobody, nullptr, nullptr, absent, own, ""},
      {"own runtime folder others may write", kNobody, nullptr, kXdg.c_str(), absent,
       Folder{Folder::kFolder, kNobody, 0777}, ""},
      {"runtime folder of another account", kNobody, nullptr, kXdg.c_str(), absent,
       Folder{Folder::kFolder, 0, 0755}, ""},
      {"runtime folder missing", kNobody, nullptr, kXdg.c_str(), absent, absent, ""},
      {"relative runtime folder", kNobody, nullptr, "run/user/65534", absent, own, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Code 77 is kept apart from the other failures: the parent turns it into a skip.
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
      // Mounts are made private first, since a new namespace may still share mount events with the
      // old one and the tmpfs would then show up on the machine itself.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("qk-run", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/user", 0755) != 0)
        ::_exit(92);
      make("/run/qorvak", c.system);
      make(kXdg, c.user);
      c.setting ? ::setenv("QORVAK_RUNTIME_DIR", c.setting, 1) : ::unsetenv("QORVAK_RUNTIME_DIR");
      c.xdg ? ::setenv("XDG_RUNTIME_DIR", c.xdg, 1) : ::unsetenv("XDG_RUNTIME_DIR");
      // Groups go before the user id: after setuid to an ordinary account the process may no
      // longer change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(c.uid) != 0 || ::setuid(c.uid) != 0) ::_exit(93);
      ::dup2(err[1], 2);
      const std::string got = platform::runtime_dir();
      if (::write(out[1], got.data(), got.size()) != ssize_t(got.size())) ::_exit(94);
      ::_exit(0);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Both pipes are drained before waitpid, so a child with much to say cannot block on a full
    // pipe while the parent waits for its end.
    const std::string got = read_all(out[0]);
    const std::string message = read_all(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(got, c.want);
    // A refusal must name the setting that would resolve it; a folder that was accepted must come
    // without any message.
    if (c.want.empty())
      EXPECT_NE(message.find("set QORVAK_RUNTIME_DIR"), std::string::npos) << message;
    else
      EXPECT_EQ(message, "");
  }
}

// folder_of keeps the last separator as written, so folder and name joined give the original path
// again; without a separator the folder is empty.
TEST(PathPieces, SplitAtEitherSeparator) {
  EXPECT_EQ(platform::base_name("C:\\x\\y/z.cpp"), "z.cpp");
  EXPECT_EQ(platform::base_name("plain.cpp"), "plain.cpp");
  EXPECT_EQ(platform::folder_of("/a/b\\c.so"), "/a/b\\");
  EXPECT_EQ(platform::folder_of("c.so"), "");
}

}  // namespace
