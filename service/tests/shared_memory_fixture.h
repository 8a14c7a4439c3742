// A test on the service's shared state block, its log kept in memory: the
// document written and read as bytes, and raw units planted as a process
// ignoring the rules could.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "shared_state.h"
#include "log_test_util.h"

namespace svctest {

// Each byte widened as the block stores it (sign-extended, as a narrow
// text converted unit by unit).
inline std::u16string units(const std::string& bytes) {
  std::u16string out;
  for (char c : bytes) out.push_back(char16_t(int16_t(int8_t(c))));
  return out;
}

inline std::string bytes(const std::u16string& text) {
  std::string out;
  for (char16_t u : text) out.push_back(char(uint8_t(u)));
  return out;
}

struct SharedMemoryTest : LoggerTest {
  void SetUp() override {
    LoggerTest::SetUp();
    ASSERT_TRUE(InitLogging(settings(LOG_TO_MEMORY, LS_VERBOSE)));
    ASSERT_TRUE(InitializeSharedMemory());
  }
  void TearDown() override {
    RemoveSharedMemoryName();
    ReleaseSharedMemory();
    LoggerTest::TearDown();
  }
  bool write(const std::string& text) { return WriteToSharedMemory(units(text).c_str()); }
  std::string stored() { return bytes(ReadFromSharedMemory()); }
  bool logged(const std::string& text) { return dump_ring().find(text) != std::string::npos; }
  void plant(const std::u16string& text, bool terminate = true) {
    char16_t* view = shared_state_testing::view();
    std::copy(text.begin(), text.end(), view);
    if (terminate) view[text.size()] = 0;
  }
};

}  // namespace svctest
