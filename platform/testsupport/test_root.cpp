#include "test_root.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/sanitizer.h"

#if defined(QK_UNDER_TSAN)
// A ScopedRoot sets QORVAK_ROOT while threads of the code under test may be
// looking up the state root (a machine watcher notices a new root). setenv
// writes the new text with no order the checker can see against getenv in
// another thread; the program itself never changes its root while it runs.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:^platform::root\n";
}
#endif

namespace qktest {

ScopedRoot::ScopedRoot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qkroot.XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  path_ = made ? made : tmpl;
  if (const char* old = std::getenv("QORVAK_ROOT")) {
    had_old_ = true;
    old_ = old;
  }
  ::setenv("QORVAK_ROOT", path_.c_str(), 1);
}

ScopedRoot::~ScopedRoot() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (had_old_)
    ::setenv("QORVAK_ROOT", old_.c_str(), 1);
  else
    ::unsetenv("QORVAK_ROOT");
}

std::string bin_dir() {
  if (const char* d = std::getenv("QK_BIN_DIR")) return d;
  // Run by hand: test programs live in <build>/tests, deliverables in <build>/bin.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (exe.parent_path().parent_path() / "bin").string();
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool eventually(const std::function<bool()>& done, int timeout_ms, int poll_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return true;
}

}  // namespace qktest
