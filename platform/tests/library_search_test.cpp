// The process's library search list: order, duplicates, the first folder
// holding the file decides, and the error codes of a failed load.
//
// The list only grows, and a library a process holds answers later loads of
// its name as a dependency: each case uses file names of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/library_search.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;

// Runs the probe's own function through the handle, so the answer names the copy that was really
// loaded and not the one the search meant to take. A null symbol gives an empty string, which
// equals none of the expected paths, so the comparison fails without calling a null pointer.
const char* probe_path(platform::LibHandle h) {
  auto fn = reinterpret_cast<const char* (*)()>(platform::find_symbol(h, "qk_search_probe_path"));
  return fn ? fn() : "";
}

TEST(LibrarySearch, FoldersKeepTheirFirstPlaceAndAreListedOnce) {
  qktest::ScopedRoot root;
  const std::string a = root.path() + "/a", b = root.path() + "/b", c = root.path() + "/c";
  // Seven adds leave three entries: "a/" and the second "a" fold into the first a, "b//" folds
  // into b, and the empty string is dropped. c comes third although repeats of a were added before
  // it.
  for (const std::string& f : {a, b, a + "/", a, c, b + "//", std::string()}) platform::add_library_folder(f);
  std::vector<std::string> ours;
  // The list belongs to the whole process and may hold folders of other cases, so entries are
  // picked by their prefix: rfind at position 0 matches just the start.
  for (const std::string& f : platform::library_folders())
    if (f.rfind(root.path(), 0) == 0) ours.push_back(f);
  EXPECT_EQ(ours, (std::vector<std::string>{a, b, c}));
  for (const std::string& f : platform::library_folders()) EXPECT_FALSE(f.empty());
}

// Added folders come before the program's own, which is searched last.
TEST(LibrarySearch, ProgramFolderIsSearchedAfterTheAddedOnes) {
  const std::string own = fs::path(QK_SEARCH_PROBE).parent_path().string();
  const std::string name = fs::path(QK_SEARCH_PROBE).filename().string();
  int error = 0;
  // Loaded before the copy below is listed: folders cannot be taken off the list again, so this is
  // the one moment when the program's own folder can answer for this name.
  platform::LibHandle h = platform::load_library_by_name(name, &error);
  ASSERT_NE(h, nullptr) << error;
  EXPECT_EQ(std::string(probe_path(h)), own + "/" + name);

  qktest::ScopedRoot root;
  fs::copy_file(QK_SEARCH_PROBE, root.path() + "/" + name);
  platform::add_library_folder(root.path());
  // The same name now gives another file while the first handle is still held, so a library
  // already loaded under that name must not short-cut the search.
  platform::LibHandle beside = platform::load_library_by_name(name, &error);
  ASSERT_NE(beside, nullptr) << error;
  EXPECT_EQ(std::string(probe_path(beside)), root.path() + "/" + name);
}

// Before any case that makes the process hold qk_search_dep.so.
TEST(LibrarySearch, LoadByPathReportsTheSameCodes) {
  qktest::ScopedRoot root;
  const std::string text = root.path() + "/text.so";
  qktest::write_file(text, "x");
  // The file itself exists here; what cannot be found is the library it needs. Both situations
  // answer the same code.
  fs::copy_file(QK_SEARCH_NEEDS_DEP, root.path() + "/alone.so");
  const std::pair<std::string, int> cases[] = {
      {root.path() + "/missing.so", platform::kErrorModNotFound},
      {text, platform::kErrorBadExeFormat},
      {root.path() + "/alone.so", platform::kErrorModNotFound},
  };
  for (const auto& [path, code] : cases) {
    SCOPED_TRACE(path);
    int error = 0;
    EXPECT_EQ(platform::load_library_at(path, &error), nullptr);
    EXPECT_EQ(error, code);
  }
  int error = 0;
  EXPECT_NE(platform::load_library_at(QK_SEARCH_PROBE, &error), nullptr) << error;
}

TEST(LibrarySearch, FirstFolderHoldingTheFileDecides) {
  // What a folder holds under the case's file name.
  enum class Entry { None, Probe, Text, Folder, NeedsDepAlone, NeedsDepWithoutFunction, NeedsDepWithDep };
  struct Case {
    const char* name;
    Entry first, second;
    int error;     // 0: loads
    // An index into folders below; rows that expect an error never reach its use.
    int from;      // folder whose copy loads (0 or 1)
  };
  // The case that loads the dependency comes last: once the process holds
  // it, it would answer the others' need of it.
  const Case cases[] = {
      {"found in the second folder", Entry::None, Entry::Probe, 0, 1},
      {"found in both: the first", Entry::Probe, Entry::Probe, 0, 0},
      {"a folder of that name holds no file", Entry::Folder, Entry::Probe, 0, 1},
      {"not found anywhere", Entry::None, Entry::None, platform::kErrorModNotFound, 0},
      {"no library: the second is not tried", Entry::Text, Entry::Probe, platform::kErrorBadExeFormat, 0},
      {"dependency missing: the second is not tried", Entry::NeedsDepAlone, Entry::Probe, platform::kErrorModNotFound, 0},
      {"dependency lacks a function", Entry::NeedsDepWithoutFunction, Entry::Probe, platform::kErrorProcNotFound, 0},
      {"dependency beside it", Entry::NeedsDepWithDep, Entry::Probe, 0, 0},
  };
  qktest::ScopedRoot root;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Folders of earlier cases stay on the list ahead of the new ones, so a shared file name would
    // let them answer. The counter gives qk_search_case0.so, qk_search_case1.so and so on.
    const std::string name = "qk_search_case" + std::to_string(n) + ".so";
    std::string folders[2];
    for (int i = 0; i < 2; ++i) {
      folders[i] = root.path() + "/case" + std::to_string(n) + "_" + std::to_string(i);
      fs::create_directories(folders[i]);
      const std::string file = folders[i] + "/" + name;
      switch (i == 0 ? c.first : c.second) {
        case Entry::None: break;
        case Entry::Probe: fs::copy_file(QK_SEARCH_PROBE, file); break;
        case Entry::Text: qktest::write_file(file, "not a library\n"); break;
        case Entry::Folder: fs::create_directories(file); break;
        case Entry::NeedsDepAlone: fs::copy_file(QK_SEARCH_NEEDS_DEP, file); break;
        case Entry::NeedsDepWithoutFunction:
          fs::copy_file(QK_SEARCH_NEEDS_DEP, file);
          // The probe poses as the dependency: a file of the needed name is found and is a valid
          // library, but it lacks the function asked of it.
          fs::copy_file(QK_SEARCH_PROBE, folders[i] + "/qk_search_dep.so");
          break;
        case Entry::NeedsDepWithDep:
          fs::copy_file(QK_SEARCH_NEEDS_DEP, file);
          fs::copy_file(QK_SEARCH_DEP, folders[i] + "/qk_search_dep.so");
          break;
      }
      // Adding inside the loop puts folder 0 ahead of folder 1, which is what makes "first" mean
      // searched first.
      platform::add_library_folder(folders[i]);
    }
    ++n;
    // Starts at a value no row expects, so a failed load that leaves the code unset is noticed.
    int error = -1;
    platform::LibHandle h = platform::load_library_by_name(name, &error);
    if (c.error != 0) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(error, c.error);
      continue;
    }
    ASSERT_NE(h, nullptr) << error;
    // Copies of the probe report their own path. The library with the dependency has no such
    // function, so its path is looked up from the address of a symbol it does export.
    if (platform::find_symbol(h, "qk_search_probe_path"))
      EXPECT_EQ(std::string(probe_path(h)), folders[c.from] + "/" + name);
    else
      EXPECT_EQ(folders[c.from] + "/" + name, platform::module_path_of(platform::find_symbol(h, "qk_search_needs_dep_value")));
  }
}

TEST(LibrarySearch, OnlyBareNamesAreSearched) {
  qktest::ScopedRoot root;
  fs::create_directories(root.path() + "/sub");
  // The file is really there, so simply joining folder and name would find it; the slash in the
  // name has to rule it out. The other three names would lead to the folder itself or its parent.
  fs::copy_file(QK_SEARCH_PROBE, root.path() + "/sub/qk_search_bare.so");
  platform::add_library_folder(root.path());
  for (const char* name : {"sub/qk_search_bare.so", "", ".", ".."}) {
    SCOPED_TRACE(name);
    int error = 0;
    EXPECT_EQ(platform::load_library_by_name(name, &error), nullptr);
    EXPECT_EQ(error, platform::kErrorModNotFound);
  }
}

}  // namespace
