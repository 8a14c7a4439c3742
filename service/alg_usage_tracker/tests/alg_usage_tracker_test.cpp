// The usage tracker on test clocks: runs, gaps, the two files, the query.
#include "alg_usage_tracker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStartWall = 1'800'000'000;  // a date in 2027

// Fixture with hand-driven clocks. The lambdas handed to the tracker capture this fixture, so
// moving steady, flipping user or editing names in the middle of a test takes effect at the
// tracker's next call. Nothing sleeps; every gap and duration is exact.
struct TrackerTest : cfgtest::ConfigTest {
  // The same 5 s is subtracted in wall(), so a test begins with the wall clock exactly at
  // wall_base.
  int64_t steady = 5 * kSecond;
  int64_t wall_base = kStartWall;
  std::map<std::string, std::string> keys{{"ep-a", "HWID_A"}, {"ep-b", "HWID_B"}, {"ep-c", "HWID_C"}};
  // ep-c shares its friendly name with ep-a but has another hardware id, which the test on equal
  // names relies on.
  std::map<std::string, std::wstring> names{{"ep-a", L"Mic A"}, {"ep-b", L"Mic B"}, {"ep-c", L"Mic A"}};
  bool user = true;

  void SetUp() override {
    ConfigTest::SetUp();
    log_on();
  }

  // Wall time follows the steady clock from its start.
  int64_t wall() const { return wall_base + (steady - 5 * kSecond) / kSecond; }
  // Whole seconds are cut off in wall(): after 900 ms the wall clock has not moved, after 10,500
  // ms it has moved by 10.
  void advance_ms(int64_t ms) { steady += ms * 1'000'000; }

  AlgUsageTracker::Environment environment() {
    AlgUsageTracker::Environment e;
    e.steady_ns = [this] { return steady; };
    e.wall_seconds = [this] { return wall(); };
    // The count check comes first because operator[] would insert an empty entry for an unknown
    // endpoint.
    e.device_key = [this](const std::string& ep) { return keys.count(ep) ? keys[ep] : std::string(); };
    e.friendly_name = [this](const std::string& ep) { return names.count(ep) ? names[ep] : std::wstring(); };
    e.user_folder = [this] { return user ? user_dir() : std::string(); };
    return e;
  }

  std::string folder() const { return user_dir() + "/Qorvak/Service"; }
  // The paths are spelled out here instead of being asked from the tracker, so a change of folder
  // or file name makes the tests fail.
  std::string records_path() const { return folder() + "/alg_usage.json"; }
  std::string active_path() const { return folder() + "/alg_usage_active.json"; }
  json read_json(const std::string& path) const { return json::parse(qktest::read_file(path)); }
  // A missing file reads as an empty list, so comparing with an empty array does not prove that
  // the file exists; tests that care check fs::exists.
  json records() const { return fs::exists(records_path()) ? read_json(records_path()) : json::array(); }
  static json record(const std::string& mode, const std::string& hwid, const std::string& name, int64_t start,
                     int64_t end) {
    return json{{"device_name", name}, {"end", end}, {"hardwareid", hwid}, {"mode", mode}, {"start", start}};
  }
  // Creates the folder itself, as it runs before a tracker has had a reason to do so.
  void write_records(const json& list) {
    fs::create_directories(folder());
    qktest::write_file(records_path(), list.dump());
  }
};

// Untracked modes, the empty string among them, start no run and create neither file. The first
// tracked heartbeat writes the active file at once, without waiting for the 30 s interval.
TEST_F(TrackerTest, UntrackedModesCreateNothingUntilATrackedOneArrives) {
  AlgUsageTracker t(environment());
  for (const char* mode : {"", "environmental", "disable"}) {
    t.OnAlgParamsRequest("ep-a", mode);
    advance_ms(1000);
  }
  EXPECT_FALSE(fs::exists(active_path()));
  EXPECT_FALSE(fs::exists(records_path()));
  EXPECT_TRUE(t.GetUsageDuration(7, "").is_null());

  t.OnAlgParamsRequest("ep-a", "shared");
  const json active = read_json(active_path());
  // Comparing the dumped text also pins the field names and the number types. Both times equal
  // wall() because the run consists of a single heartbeat.
  EXPECT_EQ(active.dump(), json::array({json{{"device_name", "Mic A"},
                                             {"endpoint", "ep-a"},
                                             {"hardwareid", "HWID_A"},
                                             {"last_heartbeat", wall()},
                                             {"mode", "shared"},
                                             {"segment_start", wall()}}})
                               .dump());
}

// A change of mode with no gap closes the old run at the moment of the change, not at its last
// heartbeat, and the new run starts at that same second, so no time is lost between them.
TEST_F(TrackerTest, AModeChangeEndsTheRunAtTheChange) {
  AlgUsageTracker t(environment());
  const int64_t start = wall();
  t.OnAlgParamsRequest("ep-a", "private");
  for (int i = 0; i < 10; ++i) {
    advance_ms(1000);
    t.OnAlgParamsRequest("ep-a", "private");
  }
  // The change comes 10.5 s after the start, which the wall clock shows as start + 10; hence the
  // logged duration of 10 s.
  advance_ms(500);
  const int64_t change = wall();
  t.OnAlgParamsRequest("ep-a", "shared");
  EXPECT_EQ(records(), json::array({record("private", "HWID_A", "Mic A", start, change)}));
  const json active = read_json(active_path());
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["mode"], "shared");
  EXPECT_EQ(active[0]["segment_start"], change);
  EXPECT_TRUE(logged("AlgUsageTracker: closed segment mode=private hwid=HWID_A duration=10 s"));
}

// Pins both sides of kHeartbeatGapNs: 3.9 s continues the run, and 4.0 s, equal to the limit,
// already counts as a gap.
TEST_F(TrackerTest, HeartbeatsUnderFourSecondsKeepOneRunAndExactlyFourEndIt) {
  AlgUsageTracker t(environment());
  const int64_t start = wall();
  t.OnAlgParamsRequest("ep-a", "wearer");
  for (int i = 0; i < 5; ++i) {
    advance_ms(3900);
    t.OnAlgParamsRequest("ep-a", "wearer");
  }
  EXPECT_EQ(records(), json::array());
  // Five steps of 3.9 s make 19.5 s, so the last heartbeat lies at start + 19. The closed run must
  // end there, while the new one starts at start + 23; the silent time belongs to neither.
  const int64_t last = wall();
  advance_ms(4000);
  const int64_t restart = wall();
  t.OnAlgParamsRequest("ep-a", "wearer");
  EXPECT_EQ(records(), json::array({record("wearer", "HWID_A", "Mic A", start, last)}));
  EXPECT_EQ(read_json(active_path())[0]["segment_start"], restart);
}

// The heartbeats come at 0 and 2 s, then an untracked mode at 8 s. The 6 s gap closes the shared
// run at 2 s, and no new run follows.
TEST_F(TrackerTest, AnUntrackedModeAfterAGapOnlyMovesTheHeartbeat) {
  AlgUsageTracker t(environment());
  const int64_t start = wall();
  t.OnAlgParamsRequest("ep-a", "shared");
  advance_ms(2000);
  t.OnAlgParamsRequest("ep-a", "shared");
  const int64_t last = wall();
  advance_ms(6000);
  t.OnAlgParamsRequest("ep-a", "environmental");
  EXPECT_EQ(records(), json::array({record("shared", "HWID_A", "Mic A", start, last)}));
  // With no run left the active file holds an empty array; it is not removed here, unlike at
  // Shutdown.
  EXPECT_EQ(read_json(active_path()), json::array());
  // Its heartbeat moved: 3 s later another mode is no gap, so no run is
  // closed and the new one starts then.
  advance_ms(3000);
  t.OnAlgParamsRequest("ep-a", "environmental");
  advance_ms(3000);
  const int64_t again = wall();
  t.OnAlgParamsRequest("ep-a", "shared");
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(read_json(active_path())[0]["segment_start"], again);
}

// The start of a run is saved at once, and later heartbeats reach the file only when
// kActiveSaveIntervalNs has passed since the last save. The loop covers 2 to 28 s, where the file
// must still show the first heartbeat.
TEST_F(TrackerTest, TheActiveFileIsWrittenAtMostEveryThirtySecondsDuringARun) {
  AlgUsageTracker t(environment());
  const int64_t start = wall();
  t.OnAlgParamsRequest("ep-a", "shared");
  for (int i = 0; i < 14; ++i) {
    advance_ms(2000);
    t.OnAlgParamsRequest("ep-a", "shared");
    ASSERT_EQ(read_json(active_path())[0]["last_heartbeat"], start) << i;
  }
  advance_ms(2000);  // 30 s after the run began
  t.OnAlgParamsRequest("ep-a", "shared");
  EXPECT_EQ(read_json(active_path())[0]["last_heartbeat"], start + 30);
  // The interval counts anew from the save at 30 s, so the heartbeat at 32 s stays out of the
  // file.
  advance_ms(2000);
  t.OnAlgParamsRequest("ep-a", "shared");
  EXPECT_EQ(read_json(active_path())[0]["last_heartbeat"], start + 30);
}

// Start and change fall into the same wall-clock second, so the run has length 0 and not even the
// records file is created.
TEST_F(TrackerTest, RunsShorterThanASecondLeaveNoRecord) {
  AlgUsageTracker t(environment());
  t.OnAlgParamsRequest("ep-a", "shared");
  advance_ms(900);
  t.OnAlgParamsRequest("ep-a", "private");
  EXPECT_FALSE(fs::exists(records_path()));
}

// Covers three separate rules: records past the retention are ignored, a run is clipped to the
// start of the query window, and an append rewrites the file without the aged records.
TEST_F(TrackerTest, RetentionAndTheQueryWindow) {
  const int64_t now = wall();
  const int64_t day = AlgUsageTracker::kSecondsPerDay;
  write_records(json::array({
      record("shared", "HWID_A", "Mic A", now - 9 * day, now - 8 * day),     // aged out
      record("private", "HWID_A", "Mic A", now - 3 * day - 100, now - 3 * day + 200),
      record("shared", "HWID_A", "Mic A", now - 40 * day, now - day),         // began long ago
      record("voiceid", "HWID_B", "Mic B", now - 3600, now - 600),
  }));
  AlgUsageTracker t(environment());
  // Two days back: only the part of the long run inside the window counts.
  EXPECT_EQ(t.GetUsageDuration(2, "ep-a"), (json{{"shared", day}}));
  // More than 7 days see only what the retention kept.
  EXPECT_EQ(t.GetUsageDuration(30, "ep-a"), (json{{"private", 300}, {"shared", 29 * day}}));
  // 30000 days reach beyond 32 bits of seconds.
  EXPECT_EQ(t.GetUsageDuration(30000, ""),
            (json{{"Mic A", {{"private", 300}, {"shared", 39 * day}}}, {"Mic B", {{"voiceid", 3000}}}}));
  EXPECT_TRUE(t.GetUsageDuration(0, "").is_null());
  EXPECT_TRUE(t.GetUsageDuration(7, "ep-unknown").is_null());
  // The next append drops the aged record from the file.
  t.OnAlgParamsRequest("ep-a", "shared");
  advance_ms(2000);
  t.OnAlgParamsRequest("ep-a", "private");
  const json after = records();
  // Three of the four prepared records survive and the run just closed is added at the end.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0]["mode"], "private");
  EXPECT_EQ(after[3]["start"], now);
}

// In the answer for all devices the name is the key, so two devices called "Mic A" compete for one
// entry. The times are not added up: the device with the greater hardware id, HWID_C, wins. A
// query by endpoint still finds each device's own time.
TEST_F(TrackerTest, ActiveRunsCountUpToNowAndTwoDevicesWithOneNameKeepTheGreaterId) {
  AlgUsageTracker t(environment());
  t.OnAlgParamsRequest("ep-c", "shared");  // "Mic A" on HWID_C
  t.OnAlgParamsRequest("ep-a", "private");
  advance_ms(3000);
  t.OnAlgParamsRequest("ep-a", "private");
  t.OnAlgParamsRequest("ep-c", "shared");
  EXPECT_EQ(t.GetUsageDuration(7, ""), (json{{"Mic A", {{"shared", 3}}}}));
  EXPECT_EQ(t.GetUsageDuration(7, "ep-a"), (json{{"private", 3}}));
  // A run whose heartbeats stopped is closed at its last one by the query.
  advance_ms(10000);
  // The answer stays at 3 s, not 13, since the silent 10 s are not counted. Two records show that
  // the query closes the stale runs of both endpoints although it asked about one.
  EXPECT_EQ(t.GetUsageDuration(7, "ep-a"), (json{{"private", 3}}));
  EXPECT_EQ(records().size(), 2u);
}

// What a tracker left behind in the active file is turned into records by the next tracker's first
// request, even one with an untracked mode.
TEST_F(TrackerTest, TheActiveStateOfAnEarlierRunBecomesRecordsOnce) {
  const int64_t start = wall();
  {
    AlgUsageTracker crashed(environment());
    crashed.OnAlgParamsRequest("ep-a", "shared");
    crashed.OnAlgParamsRequest("ep-b", "private");
    // Heartbeats run to 40 s but the file was last saved at 30 s, so the final 10 s are lost and
    // both records end at start + 30.
    for (int i = 0; i < 20; ++i) {
      advance_ms(2000);
      crashed.OnAlgParamsRequest("ep-a", "shared");
      crashed.OnAlgParamsRequest("ep-b", "private");
    }
    // Gone without Shutdown: the file holds the heartbeat of 30 s.
  }
  ASSERT_TRUE(fs::exists(active_path()));
  // The time between the two trackers must not be added to the recovered runs.
  advance_ms(60000);
  AlgUsageTracker t(environment());
  t.OnAlgParamsRequest("ep-a", "environmental");
  EXPECT_EQ(records(), json::array({record("shared", "HWID_A", "Mic A", start, start + 30),
                                    record("private", "HWID_B", "Mic B", start, start + 30)}));
  EXPECT_FALSE(fs::exists(active_path()));
  EXPECT_TRUE(logged("AlgUsageTracker: recovered segment mode=shared hwid=HWID_A duration=30 s"));
}

// Shutdown also has to recover a left-over active file when no request came before it; otherwise
// removing the file would lose that run.
TEST_F(TrackerTest, ShutdownTurnsAnUnreadActiveFileIntoRecordsAndEndsRuns) {
  fs::create_directories(folder());
  qktest::write_file(active_path(), json::array({json{{"device_name", "Mic B"},
                                                      {"endpoint", "ep-b"},
                                                      {"hardwareid", "HWID_B"},
                                                      {"last_heartbeat", wall() - 100},
                                                      {"mode", "voiceid"},
                                                      {"segment_start", wall() - 400}}})
                                        .dump());
  AlgUsageTracker t(environment());
  t.Shutdown();
  EXPECT_EQ(records(), json::array({record("voiceid", "HWID_B", "Mic B", wall() - 400, wall() - 100)}));
  EXPECT_FALSE(fs::exists(active_path()));

  // A fresh run ends at the stop; one whose heartbeats stopped, at its last.
  AlgUsageTracker u(environment());
  const int64_t start = wall();
  u.OnAlgParamsRequest("ep-a", "shared");
  u.OnAlgParamsRequest("ep-c", "private");
  advance_ms(2000);
  u.OnAlgParamsRequest("ep-a", "shared");
  u.OnAlgParamsRequest("ep-c", "private");
  // When Shutdown comes at 8 s, ep-a has been silent for 6 s and ends at its last heartbeat, start
  // + 2. ep-c has been silent for 3 s, under the 4 s limit, and so ends at the stop itself, start
  // + 8.
  advance_ms(3000);
  u.OnAlgParamsRequest("ep-c", "private");
  advance_ms(3000);
  u.Shutdown();
  const json after = records();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1], record("shared", "HWID_A", "Mic A", start, start + 2));
  EXPECT_EQ(after[2], record("private", "HWID_C", "Mic A", start, start + 8));
  EXPECT_FALSE(fs::exists(active_path()));
}

// A damaged records file is renamed, not overwritten, and recording goes on in a new one. How much
// is carried over depends on where reading fails: text that does not parse yields nothing, while a
// bad field in valid JSON keeps the records in front of it.
TEST_F(TrackerTest, AnUnreadableRecordsFileIsKeptAsideAndANewOneStarted) {
  struct Case {
    const char* name;
    std::string text;
    size_t kept;  // records carried into the new file besides the new one
  };
  const std::string good = record("private", "HWID_B", "Mic B", wall() - 50, wall() - 10).dump();
  const std::vector<Case> cases = {
      {"truncated", "[" + good + R"(,{"device_name":"Mic)", 0},
      {"wrong type part-way", "[" + good + R"(,{"device_name":"x","end":"soon","hardwareid":"h","mode":"m","start":1}])", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty folder, since exactly one file set aside is expected below.
    fs::remove_all(folder());
    fs::create_directories(folder());
    qktest::write_file(records_path(), c.text);
    AlgUsageTracker t(environment());
    t.OnAlgParamsRequest("ep-a", "shared");
    advance_ms(2000);
    t.OnAlgParamsRequest("ep-a", "private");
    EXPECT_EQ(records().size(), c.kept + 1);
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(folder()))
      if (e.path().filename().string().rfind("alg_usage.json.bad-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    // The file set aside must hold the old content byte for byte.
    EXPECT_EQ(qktest::read_file(aside[0]), c.text);
    EXPECT_TRUE(logged("AlgUsageTracker: failed to load records: "));
  }
}

// A symbolic link in place of either file is not followed: the query ignores the 90 s record
// behind it, and closing runs leaves the target's content as it was.
TEST_F(TrackerTest, LinksInPlaceOfTheFilesAreNeitherReadNorWrittenThrough) {
  fs::create_directories(folder());
  const std::string target = root.path() + "/elsewhere.json";
  const std::string secret = json::array({record("shared", "HWID_A", "Mic A", wall() - 100, wall() - 10)}).dump();
  qktest::write_file(target, secret);
  fs::create_symlink(target, records_path());
  fs::create_symlink(target, active_path());
  AlgUsageTracker t(environment());
  EXPECT_TRUE(t.GetUsageDuration(7, "").is_null());  // not read through the link
  t.OnAlgParamsRequest("ep-a", "shared");
  advance_ms(2000);
  t.OnAlgParamsRequest("ep-a", "private");
  t.Shutdown();
  EXPECT_EQ(qktest::read_file(target), secret);
  EXPECT_TRUE(fs::is_symlink(records_path()));
  EXPECT_TRUE(logged("AlgUsageTracker: failed to open " + records_path() + " for writing"));
}

// An empty user folder means that there are no files to use, but runs held in memory are still
// tracked and answered. The last check looks at the real folder path, as folder() does not depend
// on the user flag.
TEST_F(TrackerTest, WithoutAUserOnlyTheActiveRunsCount) {
  user = false;
  AlgUsageTracker t(environment());
  t.OnAlgParamsRequest("ep-a", "shared");
  advance_ms(3000);
  t.OnAlgParamsRequest("ep-a", "shared");
  EXPECT_EQ(t.GetUsageDuration(7, ""), (json{{"Mic A", {{"shared", 3}}}}));
  t.Shutdown();
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(TrackerTest, ANameThatDoesNotConvertIsLoggedAndLeftEmpty) {
  // A lone surrogate is valid in neither UTF-16 nor UTF-32, so the conversion to UTF-8 fails
  // whatever the width of wchar_t.
  names["ep-a"] = std::wstring(1, wchar_t(0xD800));
  AlgUsageTracker t(environment());
  t.OnAlgParamsRequest("ep-a", "shared");
  advance_ms(2000);
  t.OnAlgParamsRequest("ep-a", "shared");
  EXPECT_TRUE(logged("try_wide_to_utf8 failed "));
  // Unnamed devices are answered by their hardware id.
  EXPECT_EQ(t.GetUsageDuration(7, ""), (json{{"HWID_A", {{"shared", 2}}}}));
}

}  // namespace
