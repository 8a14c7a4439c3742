// A private QORVAK_ROOT for one test, removed afterwards with the folder
// of its named objects.
#pragma once
#include <functional>
#include <string>

#include "text_file.h"

namespace qktest {

class ScopedRoot {
 public:
  ScopedRoot();
  ~ScopedRoot();
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_;
  bool had_old_ = false;
};

// Removes the named-object folder of the state root QORVAK_ROOT names
// (under /dev/shm; it outlives the test's own folder) with what it holds.
// Nothing without QORVAK_ROOT: the machine's folder is the service's.
void remove_named_objects();

// Folder of the built deliverables (QK_BIN_DIR, set by CTest).
std::string bin_dir();

// How often part stands in text (overlapping places counted).
int count_of(const std::string& text, const std::string& part);

// Whether done() holds within timeout_ms, asked every poll_ms: for what
// another thread or process does in its own time. A done() that reads a
// log or asks a process takes a longer period.
bool eventually(const std::function<bool()>& done, int timeout_ms = 20000, int poll_ms = 5);

}  // namespace qktest
