// A private QORVAK_ROOT for one test, removed afterwards.
#pragma once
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

// Folder of the built deliverables (QK_BIN_DIR, set by CTest).
std::string bin_dir();

// Places the shipped model files (models/ of the sources) in the
// configuration folder of the state root `root`, as an installation does;
// false when one could not be copied.
bool install_models(const std::string& root);

// How often part stands in text (overlapping places counted).
int count_of(const std::string& text, const std::string& part);

}  // namespace qktest
