// The capture APO's delayed binding of the task engine, in process: what
// the hook does for each code, a name that is no delayed import, and a
// binding through a folder of copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "AddressRegistry.h"
#include "DelayLoadHook.h"
#include "LogPrint.h"
#include "VoxpipeApi.h"
#include "platform/dynlib.h"
#include "platform/library_search.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using namespace micfx;

class DelayLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink([this](const std::string& tag, int level, const std::string& line) {
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back("[" + tag + "] " + std::to_string(level) + " " + line);
    });
  }
  void TearDown() override { SetLogSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }

  std::mutex lock_;
  std::vector<std::string> lines_;
};

TEST_F(DelayLoad, OnlyTheTwoFailureCodesAct) {
  for (unsigned code : {unsigned(kDliStartProcessing), unsigned(kDliNotePreLoadLibrary), unsigned(kDliNotePreGetProcAddress), unsigned(kDliNoteEndProcessing),
                        6u}) {
    SCOPED_TRACE(code);
    DelayLoadInfo info;
    info.dll = "qorvak_voxpipe.so";
    info.proc = "qorvak_new_qktask";
    EXPECT_EQ(DelayLoadFailureHook(code, &info), nullptr);
  }
  EXPECT_TRUE(Lines().empty());
}

// The second load is by full path from the folder of the module holding
// the hook (here the test program), and a missing function is looked up
// once more in the module of the request.
TEST_F(DelayLoad, FailureCodesTryOnceMoreAndLog) {
  const std::string own = fs::path(platform::module_path_of(reinterpret_cast<const void*>(&DelayLoadFailureHook)))
                              .parent_path()
                              .string();
  DelayLoadInfo info;
  info.dll = "qk_no_such_library.so";
  EXPECT_EQ(DelayLoadFailureHook(kDliFailLoadLib, &info), nullptr);
  EXPECT_EQ(info.last_error, platform::kErrorModNotFound);
  platform::LibHandle libc = platform::load_library("libc.so.6");
  ASSERT_NE(libc, nullptr);
  info.module = libc;
  info.proc = "strlen";
  EXPECT_NE(DelayLoadFailureHook(kDliFailGetProc, &info), nullptr);
  info.proc = "qk_no_such_function";
  EXPECT_EQ(DelayLoadFailureHook(kDliFailGetProc, &info), nullptr);
  EXPECT_EQ(info.last_error, platform::kErrorProcNotFound);
  platform::free_library(libc);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "[HOOK] 8 Dll Load Failure.",
                         "[HOOK] 8 Load delay dll: Path is " + own + "/qk_no_such_library.so",
                         "[HOOK] 8 reload DLL Failure, err = [126]",
                         "[HOOK] 8 Dll Function Load Failure.",
                         "[HOOK] 8 Dll Function Load Failure.",
                         "[HOOK] 8 reload dll Function Failure.",
                     }));
}

// Only the task engine is a delayed import: any other name fails at once,
// the hook never asked.
TEST_F(DelayLoad, OtherLibrariesAreNoDelayedImports) {
  const VoxpipeApi before = Voxpipe();
  for (const char* name : {"qkEngine.dll", "qorvak_modhost.so", "qorvak_voxpipe.dll"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(FAILED(LoadAllImportsForDll(name)));
    EXPECT_FALSE(TryDelayLoadAllImports(name));
  }
  EXPECT_EQ(Voxpipe().new_qktask, before.new_qktask);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[MicFx] "), std::string::npos);
  EXPECT_NE(lines[0].find(" [TryDelayLoadAllImports] HrLoadAllImportsForDll failed: qkEngine.dll"), std::string::npos);
}

// The functions come from the copy the search list finds, the address
// registry from the module host that copy uses (beside it), and a later
// binding through another folder changes nothing.
TEST_F(DelayLoad, BindingThroughAFolderOfCopiesHappensOnce) {
  // The list only grows: a folder an earlier test of this process added
  // (the COM server's own, at its lock) would come first.
  for (const std::string& f : platform::library_folders())
    if (fs::exists(f + "/qorvak_voxpipe.so")) GTEST_SKIP() << "needs a process of its own, as ctest runs it";
  qktest::ScopedRoot root;
  const std::string folder = root.path() + "/fx";
  fs::create_directories(folder);
  fs::copy_file(QK_VOXPIPE_LIBRARY, folder + "/qorvak_voxpipe.so");
  fs::copy_file(QK_MODHOST_LIBRARY, folder + "/qorvak_modhost.so");
  ASSERT_TRUE(BindVoxpipeApi(folder));
  const VoxpipeApi bound = Voxpipe();
  EXPECT_EQ(platform::module_path_of(reinterpret_cast<const void*>(bound.set_module_parameter)),
            folder + "/qorvak_voxpipe.so");
  EXPECT_NE(bound.get_qktask, nullptr);
  ASSERT_NE(AddressRegistry().addr_register, nullptr);
  EXPECT_EQ(platform::module_path_of(reinterpret_cast<const void*>(AddressRegistry().addr_lookup)),
            folder + "/qorvak_modhost.so");
  for (const std::string& line : Lines()) EXPECT_EQ(line.find("[HOOK]"), std::string::npos) << line;

  ASSERT_TRUE(BindVoxpipeApi(fs::path(QK_VOXPIPE_LIBRARY).parent_path().string()));
  EXPECT_EQ(Voxpipe().new_qktask, bound.new_qktask);
  EXPECT_EQ(platform::module_path_of(reinterpret_cast<const void*>(AddressRegistry().addr_lookup)),
            folder + "/qorvak_modhost.so");
}

}  // namespace
