/*
 * Checks library loading and symbol lookup against the running process's own code and libc, and
 * the clock, sleep and thread-id helpers against lower bounds.
 */
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/dynlib.h"

namespace {

TEST(DynLib, MissingLibraryAndSymbolReportErrors) {
  EXPECT_EQ(platform::load_library("/nonexistent/x.so"), nullptr);
  EXPECT_FALSE(platform::last_library_error().empty());
  // A bare name leaves the search to the dynamic loader, so no path has to be known.
  platform::LibHandle self = platform::load_library("libc.so.6");
  ASSERT_NE(self, nullptr);
  EXPECT_NE(platform::find_symbol(self, "strlen"), nullptr);
  EXPECT_EQ(platform::find_symbol(self, "no_such_symbol_here"), nullptr);
  EXPECT_TRUE(platform::free_library(self));
}

TEST(DynLib, ModulePathOfOwnCode) {
  std::string p = platform::module_path_of(reinterpret_cast<const void*>(&platform::monotonic_ns));
  EXPECT_NE(p.find("platform_tests"), std::string::npos) << p;
}

TEST(Clock, MonotonicAdvances) {
  int64_t a = platform::monotonic_ns();
  platform::sleep_ms(2);
  // 2 ms is 2,000,000 ns; a sleep may overrun, so there is no upper bound.
  EXPECT_GE(platform::monotonic_ns() - a, 2000000);
  EXPECT_GT(platform::thread_id(), 0);
}

}  // namespace
