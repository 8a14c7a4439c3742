// Engine tests: a private state root and the engine log captured in a
// temporary file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "engine_log.h"
#include "test_root.h"

namespace qk::waketest {

struct EngineDeleter {
  void operator()(AiotHandle* a) const { qorvak_aiot_free(a); }
};
using EnginePtr = std::unique_ptr<AiotHandle, EngineDeleter>;

// A configured engine, or null.
inline EnginePtr make_engine() {
  EnginePtr e(qorvak_aiot_init());
  if (e) qorvak_aiot_config(e.get());
  return e;
}

class WakeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::tmpfile();
    ASSERT_NE(log_, nullptr);
    set_log_target(log_);
  }
  void TearDown() override {
    set_log_target(nullptr);
    if (log_) std::fclose(log_);
  }
  // Everything logged so far; the log starts afresh afterwards.
  std::string take_log() {
    front_log_flush();
    std::fflush(log_);
    std::rewind(log_);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, log_)) > 0) text.append(buf, n);
    std::fclose(log_);
    log_ = std::tmpfile();
    set_log_target(log_);
    return text;
  }
  static int count(const std::string& text, const std::string& what) { return qktest::count_of(text, what); }

  qktest::ScopedRoot root_;
  std::FILE* log_ = nullptr;
};

}  // namespace qk::waketest
