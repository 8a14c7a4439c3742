// QorvakKeeper and its user-session programs given what they cannot use:
// one row per case (3: the service's state root and runtime folder and the
// numbers of its messages; 5: the helpers' command lines). Each row checks
// the exit code, the key words of standard output and standard error, and
// that a refused start leaves the state root and runtime folder as they
// were.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

#include "keeper_fixture.h"

namespace {

struct StartupCase {
  const char* name;
  const char* program;  // "QorvakKeeper" (the fixture's copy) or a helper of the build
  std::vector<std::string> args;
  // Points QORVAK_ROOT and QORVAK_RUNTIME_DIR; "@" stands for the test's
  // root. Empty: the fixture's own.
  std::string state_root, runtime;
  int code;
  std::vector<std::string> out_words, err_words;
  bool one_line = false;  // standard error is that one line
};

void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class KeeperStartup : public KeeperTest, public ::testing::WithParamInterface<StartupCase> {
 protected:
  std::string at_root(const std::string& p) const {
    return !p.empty() && p[0] == '@' ? root.path() + "/" + p.substr(1) : p;
  }
  // Every path under the test's root with its size, the program's output
  // files (kept elsewhere) aside.
  std::map<std::string, uintmax_t> snapshot() const {
    std::map<std::string, uintmax_t> files;
    for (const auto& e : fs::recursive_directory_iterator(root.path()))
      files[e.path().string()] = e.is_regular_file() ? e.file_size() : 0;
    return files;
  }
};

TEST_P(KeeperStartup, ExitCodeMessageAndNothingMade) {
  const StartupCase& c = GetParam();
  qktest::write_file(root.path() + "/a_file", "not a folder\n");
  fs::create_directories(root.path() + "/run");
  // A folder every account may write, as /tmp is.
  fs::create_directories(root.path() + "/shared");
  ASSERT_EQ(::chmod((root.path() + "/shared").c_str(), 01777), 0);
  if (!c.state_root.empty()) env.set("QORVAK_ROOT", at_root(c.state_root));
  if (!c.runtime.empty()) env.set("QORVAK_RUNTIME_DIR", at_root(c.runtime));
  const std::string program =
      std::string(c.program) == "QorvakKeeper" ? bin + "/QorvakKeeper" : qktest::bin_dir() + "/" + c.program;
  const std::string outside = root.path() + "-out";
  fs::create_directories(outside);
  const auto before = snapshot();

  int code = -1;
  if (c.code == 0 && std::string(c.program) == "QorvakKeeper") {
    // A service that starts: it answers, then a stop ends it.
    const pid_t pid = qktest::spawn_program(program, c.args, outside + "/out", outside + "/err");
    ASSERT_GT(pid, 0);
    const bool answered = wait_until([&] { return !rpc(R"({"request":"GetRunningApps"})").empty(); }, 20000);
    ::kill(pid, SIGTERM);
    code = qktest::wait_program(pid);
    EXPECT_TRUE(answered) << qktest::read_file(outside + "/err");
  } else {
    code = qktest::run_program(program, c.args, outside + "/out", outside + "/err");
  }
  const std::string out = qktest::read_file(outside + "/out"), err = qktest::read_file(outside + "/err");
  fs::remove_all(outside);
  EXPECT_EQ(code, c.code) << err;
  for (const std::string& w : c.out_words) EXPECT_NE(out.find(w), std::string::npos) << w << " in\n" << out;
  for (const std::string& w : c.err_words) EXPECT_NE(err.find(w), std::string::npos) << w << " in\n" << err;
  if (c.one_line) { EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err; }
  // A state root or runtime folder refused at start: nothing made in either.
  if (std::string(c.program) == "QorvakKeeper" && c.code != 0 && (!c.state_root.empty() || !c.runtime.empty())) {
    EXPECT_EQ(snapshot(), before) << "a refused start makes nothing";
  }
}

const std::string kToken = NotifierLaunchToken();

INSTANTIATE_TEST_SUITE_P(
    Cases, KeeperStartup,
    ::testing::Values(
        // 3: a state root or runtime folder that is not a usable folder.
        StartupCase{"item3_stateRootIsAFile", "QorvakKeeper", {}, "@a_file", "", 1,
                    {}, {"QorvakKeeper: the state root", "a_file (QORVAK_ROOT) is a regular file, not a folder"}, true},
        StartupCase{"item3_stateRootUnderAFile", "QorvakKeeper", {}, "@a_file/root", "", 1,
                    {}, {"the state root", "cannot be made:", "a_file is a regular file, not a folder"}, true},
        StartupCase{"item3_runtimeFolderIsAFile", "QorvakKeeper", {}, "", "@a_file", 1,
                    {}, {"the runtime folder", "a_file (QORVAK_RUNTIME_DIR) is a regular file, not a folder"}, true},
        StartupCase{"item3_runtimeFolderUnderAFile", "QorvakKeeper", {}, "", "@a_file/run", 1,
                    {}, {"the runtime folder", "cannot be made:", "a_file is a regular file, not a folder"}, true},
        StartupCase{"item3_installOnAStateRootThatIsAFile", "QorvakKeeper", {"-install"}, "@a_file", "", 1,
                    {}, {"the state root", "is a regular file, not a folder"}, true},
        // 3: the numbers of the messages say what they mean.
        StartupCase{"item3_removeWithNothingInstalled", "QorvakKeeper", {"-remove"}, "", "", 1,
                    {}, {"OpenService failed w/err 0x00000424 (the service does not exist)"}, true},
        // 3: an explicit runtime folder every account may write: used, with one warning.
        StartupCase{"item3_worldWritableRuntimeFolder", "QorvakKeeper", {}, "", "@shared", 0,
                    {}, {"QorvakKeeper: warning: the runtime folder", "shared (QORVAK_RUNTIME_DIR) may be written by "
                         "every account (mode 1777)"}, true},
        // 5: the helpers' command lines.
        StartupCase{"item5_hivetoolHelp", "qorvak_hivetool", {"--help"}, "", "", 0,
                    {"usage: ", "qorvak_hivetool -k KEY -n NAME -v NUMBER"}, {}},
        StartupCase{"item5_hivetoolBadParam", "qorvak_hivetool", {"-k", "HKEY_LOCAL_MACHINE\\SOFTWARE"}, "", "", 2,
                    {"bad param\n"}, {"usage: "}},
        StartupCase{"item5_hivetoolUnknownOption", "qorvak_hivetool", {"-x"}, "", "", 2,
                    {"bad param\n"}, {"illegal option -- x", "usage: "}},
        StartupCase{"item5_hivetoolFail", "qorvak_hivetool",
                    {"-k", "HKEY_LOCAL_MACHINE\\SOFTWARE\\QkNoSuchKey", "-n", "x", "-v", "1"}, "", "", 1,
                    {"fail\n"}, {}},
        StartupCase{"item5_sessionWatchHelp", "QorvakSessionWatch", {"--help"}, "", "", 0,
                    {"usage: ", "QorvakSessionWatch LINK_MASK"}, {}},
        StartupCase{"item5_sessionWatchUnknownOption", "QorvakSessionWatch", {"--verbose"}, "", "", 2,
                    {}, {"'--verbose' is not a link mask", "usage: "}},
        StartupCase{"item5_sessionWatchNoMask", "QorvakSessionWatch", {}, "", "", 2,
                    {}, {"no link mask given", "usage: "}},
        StartupCase{"item5_heraldHelp", "qorvak_herald", {"--help"}, "", "", 0,
                    {"usage: ", "qorvak_herald KIND TOKEN"}, {}},
        StartupCase{"item5_heraldUnknownOption", "qorvak_herald", {"--verbose"}, "", "", 2,
                    {}, {"unknown option '--verbose'", "usage: "}},
        StartupCase{"item5_heraldUnknownKind", "qorvak_herald", {"Loudness", kToken}, "", "", 2,
                    {}, {"unknown toast kind 'Loudness'", "usage: "}},
        StartupCase{"item5_heraldNoKind", "qorvak_herald", {}, "", "", 2, {}, {"no toast kind given", "usage: "}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
