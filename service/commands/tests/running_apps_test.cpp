// GetRunningApps over the shared state document.
#include "running_apps.h"

#include <gtest/gtest.h>

#include <string>

#include "shared_state.h"
#include "log_test_util.h"
#include "shared_memory_fixture.h"

namespace {

using svctest::SharedMemoryTest;

// The list stops at the first element that cannot be read, and the elements before it are kept. In
// the second case the nameless entry is dropped and teams.exe stays. A missing ringing flag is
// tolerated and gives false, but a flag of the wrong type, such as 1, ends the list.
TEST_F(SharedMemoryTest, RunningAppsComeFromTheAudioSessionsUpToTheFirstBadElement) {
  struct Case {
    const char* what;
    const char* doc;
    const char* answer;
  } cases[] = {
      {"no sessions member", R"({"a":1})", R"({"running_apps":[]})"},
      {"second lacks its name",
       R"({"audio_sessions":[{"app_name":"teams.exe","apo_handle":3.9,"app_is_ringing":true},)"
       R"({"apo_handle":4,"app_is_ringing":false}]})",
       R"({"running_apps":[{"app_name":"teams.exe","is_ringing_phase":true}]})"},
      // The watcher's capture report has no ringing flag: not ringing.
      {"second lacks the ringing flag",
       R"({"audio_sessions":[{"app_name":"teams.exe","apo_handle":3.9,"app_is_ringing":true},)"
       R"({"app_name":"zoom.exe","apo_handle":4,"session_state":1}]})",
       R"({"running_apps":[{"app_name":"teams.exe","is_ringing_phase":true},)"
       R"({"app_name":"zoom.exe","is_ringing_phase":false}]})"},
      {"ringing flag of another type",
       R"({"audio_sessions":[{"app_name":"a","apo_handle":1,"app_is_ringing":1}]})",
       R"({"running_apps":[]})"},
      {"boolean handle", R"({"audio_sessions":[{"app_name":"a","apo_handle":true,"app_is_ringing":false}]})",
       R"({"running_apps":[{"app_name":"a","is_ringing_phase":false}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plant(u"");
    ASSERT_TRUE(write(c.doc));
    EXPECT_EQ(GetRunningApps(nullptr).content.dump(), c.answer);
  }
  plant(u"");
  ASSERT_TRUE(write(cases[1].doc));
  // Reads the parsed entries directly, since the JSON answer leaves out apo_handle. The handle 3.9
  // is cut to 3, not rounded to 4.
  const auto apps = _GetRuningApps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].apo_handle, 3);
  EXPECT_TRUE(logged("_GetRuningApps] bad json format"));

  // Without a block nothing is read and nothing fails.
  ReleaseSharedMemory();
  EXPECT_EQ(GetRunningApps(nullptr).content.dump(), R"({"running_apps":[]})");
  EXPECT_FALSE(write(R"({"a":1})"));
  // Puts back the block released above, so the test ends with one in place as it began.
  ASSERT_TRUE(InitializeSharedMemory());
}

}  // namespace
