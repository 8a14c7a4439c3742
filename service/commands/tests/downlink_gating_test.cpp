// The downlink APO's session gating through GetMode "apo_downlink", with
// the render sessions in the shared state document as the session watcher
// writes them.
#include "downlink_gating.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "mode_test_util.h"
#include "platform/clock.h"
#include "platform/rpc.h"

namespace {

using namespace modetest;

constexpr const char* kRaw = "{9E90EA20-B493-4FD1-A1A8-7E1361A956CF}";
constexpr const char* kDefault = "{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}";

// The global settings, the config and the stored record of the HDMI endpoint all say "enable"
// here. A "disable" in a test that leaves these alone therefore comes from the session gating and
// not from the stored mode.
struct GatingTest : ModeTest {
  void SetUp() override {
    ModeTest::SetUp();
    configure([](Config& c) {
      c.supported_external_devices["hdmi"] = {"all"};
      c.enable_downlink_monitor = true;
    });
    globals("private", "enable");
    record(fx::kHdmiOut, "enable", "hdmi", 1, 0);
  }
  // Sessions as (handle, name, ringing).
  static void sessions(const std::vector<std::tuple<json, std::string, bool>>& list) {
    // Builds the whole array and shares it in one go, so a second call replaces the earlier
    // sessions. The ASSERT below leaves just this helper when it fails; the calling test runs on.
    json array = json::array();
    for (const auto& [handle, name, ringing] : list)
      array.push_back({{"app_name", name}, {"apo_handle", handle}, {"app_is_ringing", ringing}});
    ASSERT_TRUE(share({{"render_sessions", array}}));
  }
  // Optional members are left out of the request when empty or null. A call with an id alone
  // therefore tests the lookup by remembered name or by handle, not by a name the client sent.
  static std::string downlink(uint32_t apo_id, const std::string& process = "",
                              const char* processing_mode = nullptr) {
    json request{{"link", "apo_downlink"}, {"endpoint", fx::kHdmiOut}, {"apo_id", apo_id}};
    if (!process.empty()) request["apo_associated_process"] = process;
    if (processing_mode) request["processing_mode"] = processing_mode;
    return get_mode(request);
  }
  static void monitor(const std::string& app) {
    ServiceContext& c = GetServiceContext();
    // The lock ends with the helper, so the request that follows can read app_rules.
    std::lock_guard lk(c.settings_lock);
    c.app_rules[app] = {"meeting", true};
  }
  // Takes no lock: the caller must hold sessions_lock while the table is walked. The set puts the
  // ids in ascending order, so a comparison doesn't depend on the order the table keeps.
  static std::set<int32_t> ids(BoundedMap<int32_t, bool>& table) {
    std::set<int32_t> out;
    for (const auto& entry : table) out.insert(entry.first);
    return out;
  }
  // One call through the service's socket, as an APO makes it.
  static std::string over_socket(const json& request) {
    // The one buffer carries the request out and the answer back. It starts all zeros, so the text
    // has an end mark whatever its length.
    std::u16string buffer(platform::rpc::kMaxUnits, u'\0');
    platform::rpc::encode_bytes(request.dump(), buffer.data(), buffer.size());
    const platform::rpc::Status status = platform::rpc::call(buffer.data(), buffer.size(), 5000);
    if (status != platform::rpc::kOk) return "RPC status " + std::to_string(status);
    std::string out;
    for (char16_t u : buffer) {
      if (!u) break;
      // One unit carries one byte of the answer, so UTF-8 text is put together again from the low
      // eight bits of the units up to the first zero.
      out += char(uint8_t(u));
    }
    return out;
  }
  static bool remembered(int32_t id) {
    ServiceContext& c = GetServiceContext();
    // Locks sessions_lock itself, so tests call this before they take that lock for their own
    // checks.
    std::lock_guard lk(c.sessions_lock);
    return c.apo_processes.count(id) > 0;
  }
};

TEST_F(GatingTest, MatchByHandleThenByName) {
  // Handle 5 (offset -2) comes before handle 9 (offset +2).
  sessions({{5, "five.exe", false}, {9, "nine.exe", false}});
  EXPECT_EQ(downlink(7), answer("enable", "five.exe"));
  EXPECT_TRUE(remembered(7));
  // A remembered id finds its name again without sending it.
  sessions({{8, "teams.exe", false}});
  // Handle 8 lies next to id 7 and belongs to teams.exe, yet the answer names five.exe: the name
  // remembered for an id goes before a match by handle.
  EXPECT_EQ(downlink(7), answer("enable", "five.exe"));
  // By name once the handle moved away.
  sessions({{8, "teams.exe", false}});
  EXPECT_EQ(downlink(40), answer("disable", "teams.exe")) << "only lent";
  // Two sessions with handles far from 41 rule out both the handle match and the lending of a
  // single session's name, which leaves the name as the one way to match.
  sessions({{1000, "teams.exe", false}, {2000, "other.exe", false}});
  EXPECT_EQ(downlink(41, "teams.exe"), answer("enable", "teams.exe"));
  EXPECT_TRUE(remembered(41));
  // The handle 0 entry never matches by name.
  sessions({{0, "zero.exe", false}, {3000, "other.exe", false}});
  // The name in this answer is the one the request sent. The second session is there so that
  // zero.exe can't be lent as the single running app.
  EXPECT_EQ(downlink(42, "zero.exe"), answer("disable", "zero.exe"));
}

TEST_F(GatingTest, RingingTurnsOffUnlessRememberedOrMonitored) {
  sessions({{8, "ring.exe", true}});
  // The ring also holds lines of earlier requests; the mark limits the search to what the next
  // call logs.
  const size_t mark = dump_ring().size();
  EXPECT_EQ(downlink(7), answer("disable", "ring.exe"));
  EXPECT_NE(ring_after(mark).find("the app is ringing"), std::string::npos);
  // A request that is turned off must not store its id. Otherwise the next request from 7 would
  // count as remembered and pass despite the ringing.
  EXPECT_FALSE(remembered(7));
  // A monitored name keeps it on.
  monitor("ring.exe");
  EXPECT_EQ(downlink(7, "ring.exe"), answer("enable", "ring.exe"));
  // So does a remembered id.
  sessions({{21, "call.exe", false}});
  // The session with handle 21 matches id 20 while it is quiet, which stores the id. The same
  // session then rings, and the second request stays on because of that stored id.
  EXPECT_EQ(downlink(20), answer("enable", "call.exe"));
  sessions({{21, "call.exe", true}});
  EXPECT_EQ(downlink(20), answer("enable", "call.exe"));
}

TEST_F(GatingTest, ASingleUnmatchedSessionLendsItsNameOnly) {
  sessions({{100, "solo.exe", false}});
  EXPECT_EQ(downlink(7), answer("disable", "solo.exe"));
  EXPECT_TRUE(logged("there is only one app running solo.exe"));
  // Had the lent name been stored, the next request from 7 would be enabled without any real
  // match.
  EXPECT_FALSE(remembered(7));
  // The next request sending that name matches by name.
  EXPECT_EQ(downlink(7, "solo.exe"), answer("enable", "solo.exe"));
  // Two unmatched sessions lend nothing.
  sessions({{100, "solo.exe", false}, {200, "duo.exe", false}});
  // Handles 100 and 200 are both far from 70, so there is no match and no single name to lend; the
  // answer carries no process name.
  EXPECT_EQ(downlink(70), answer("disable"));
}

TEST_F(GatingTest, NoSessionsNoProcessingUnlessDebug) {
  // No test step has shared a session list yet, which differs from the empty list shared further
  // down. Both end in "disable".
  EXPECT_EQ(downlink(7), answer("disable"));
  EXPECT_TRUE(logged("ReadFromSharedMemory empty"));
  // Even a monitored or remembered one.
  monitor("m.exe");
  sessions({});
  EXPECT_EQ(downlink(7, "m.exe"), answer("disable", "m.exe"));
  // With the last argument true, the same empty session list gives "enable", even for an id that
  // sends no name.
  globals("private", "enable", "enable", true);
  EXPECT_EQ(downlink(7), answer("enable"));
}

TEST_F(GatingTest, WithoutTheMonitorTheStoredModeDecides) {
  configure([](Config& c) { c.enable_downlink_monitor = false; });
  // "on" counts as enabled just like "enable", while an empty stored mode counts as disabled. No
  // sessions are shared here, so the stored value alone explains the answers.
  for (auto [stored, expected] : {std::pair{"enable", "enable"}, {"on", "enable"}, {"disable", "disable"},
                                  {"", "disable"}}) {
    record(fx::kHdmiOut, stored, "hdmi", 1, 0);
    EXPECT_EQ(downlink(7, "p.exe"), answer(expected, "p.exe")) << stored;
  }
  // With the monitor off the gating doesn't look for a session name at all; the name in the
  // answers is the one the request sent.
  EXPECT_FALSE(logged("GetSessionName"));
  // Without an endpoint the global downlink mode is the stored one.
  globals("private", "disable");
  EXPECT_EQ(get_mode({{"link", "apo_downlink"}, {"apo_id", 7}}), answer("disable"));
}

TEST_F(GatingTest, ProcessingModesAreCountedAndABlacklistTurnsDefaultOff) {
  // Handle 8 lies within two of the ids 6, 7, 9 and 10 used below, so they all match x.exe. The
  // entry with handle 0 acts as the blacklisted app.
  sessions({{0, "blocked.exe", false}, {8, "x.exe", false}});
  // The handle 0 entry doesn't touch a kRaw request, which stays enabled; the kDefault request
  // after it is turned off by the same session list.
  EXPECT_EQ(downlink(7, "", kRaw), answer("enable", "x.exe"));
  const size_t mark = dump_ring().size();
  EXPECT_EQ(downlink(9, "", kDefault), answer("disable", "x.exe"));
  const std::string after = ring_after(mark);
  EXPECT_NE(after.find("more than one raw mode"), std::string::npos);
  EXPECT_NE(after.find("there is(are) app(s) in blacklist"), std::string::npos);
  // Id 9 is the first one counted for kDefault, so this message is still absent. It shows up
  // further down, when id 6 joins it.
  EXPECT_EQ(after.find("more than tow default mode"), std::string::npos);
  // Another processing mode isn't turned off by the handle 0 entry, and id 10 goes into neither
  // counter, as the sets at the end show.
  EXPECT_EQ(downlink(10, "", "{00000000-0000-0000-0000-000000000000}"), answer("enable", "x.exe"));
  sessions({{8, "x.exe", false}});
  EXPECT_EQ(downlink(6, "", kDefault), answer("enable", "x.exe"));
  EXPECT_TRUE(logged("more than tow default mode"));
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.sessions_lock);
  EXPECT_EQ(ids(c.mode_counters[0]), (std::set<int32_t>{7}));
  // Id 9 was counted although its request was answered "disable": counting doesn't depend on the
  // outcome.
  EXPECT_EQ(ids(c.mode_counters[1]), (std::set<int32_t>{6, 9}));
}

// APO ids are the client's choice: a stream of new ones keeps each table
// at 256, releasing the id used least recently, so an APO that keeps
// asking keeps its place.
TEST_F(GatingTest, ApoIdTablesStayAt256) {
  // Handle 5000 is far from all ids used here, so the match comes from the name in the call.
  sessions({{5000, "x.exe", false}});
  ServiceContext& c = GetServiceContext();
  // The ids 2 to 1001 split into 500 odd ones for kRaw and 500 even ones for kDefault, so both
  // counters and the table of processes run past 256.
  for (uint32_t id = 2; id <= 1001; ++id) {
    const char* mode = id % 2 ? kRaw : kDefault;
    ASSERT_EQ(GateDownlink(c, {id, "x.exe", true, mode}, "enable").mode, "enable") << id;
    // Id 1 asks again after every 50 new ids, of which 25 are kRaw. That is well within 256, so it
    // is never the least recently used.
    if (id % 50 == 0) GateDownlink(c, {1, "x.exe", true, kRaw}, "enable");
  }
  EXPECT_TRUE(remembered(1)) << "used all along";
  EXPECT_FALSE(remembered(2));
  EXPECT_TRUE(remembered(1001));
  std::lock_guard lk(c.sessions_lock);
  // All ids share this table whatever their mode, so it holds 256 in total, while the two counters
  // hold 256 apiece.
  EXPECT_EQ(c.apo_processes.size(), 256u);
  EXPECT_EQ(c.mode_counters[0].size(), 256u);
  EXPECT_EQ(c.mode_counters[1].size(), 256u);
  EXPECT_EQ(c.mode_counters[0].count(1), 1u);
  EXPECT_EQ(c.mode_counters[1].count(1000), 1u);
  EXPECT_EQ(c.mode_counters[1].count(2), 0u);
}

// A process name no program has is refused before any table sees it.
TEST_F(GatingTest, AProcessNameOver512CharactersIsRefused) {
  const std::string longest(512, 'p');
  sessions({{8, longest, false}});
  // Handle 8 would match id 7, so the refusal can come from nothing but the 513th character. It
  // must leave no trace of id 7 in the table.
  EXPECT_EQ(downlink(7, longest + "q", kRaw), cmdtest::envelope("null", "Bad Parameters"));
  EXPECT_FALSE(remembered(7));
  EXPECT_EQ(downlink(7, longest, kRaw), answer("enable", longest));
  EXPECT_TRUE(remembered(7));
}

// A caller who does not take part gets its answer, but its APO id stays in
// no table: it cannot seed the decision for a stream whose id it guessed
// (a remembered id keeps processing on while the application rings).
TEST_F(GatingTest, OnlyCallersWhoTakePartLeaveApoIds) {
  sessions({{8, "teams.exe", false}});
  ServiceContext& c = GetServiceContext();
  for (const char* mode : {kRaw, kDefault}) {
    SCOPED_TRACE(mode);
    // The last member, false here, marks a caller who doesn't take part. The calls in
    // ApoIdTablesStayAt256 leave it out and are remembered, so taking part is its default.
    const DownlinkAnswer outsider = GateDownlink(c, {7, "", true, mode, false}, "enable");
    EXPECT_EQ(outsider.mode, "enable");
    EXPECT_EQ(outsider.process_name, "teams.exe");
    {
      // The inner block frees the lock before the loop calls GateDownlink again.
      std::lock_guard lk(c.sessions_lock);
      EXPECT_TRUE(c.apo_processes.empty());
      EXPECT_TRUE(c.mode_counters[0].empty() && c.mode_counters[1].empty());
    }
  }
  sessions({{8, "teams.exe", true}});
  EXPECT_EQ(downlink(7), answer("disable", "teams.exe")) << "ringing, and 7 was not remembered";

  // Over the socket the server's decision for the connection counts; a
  // caller who takes part is remembered.
  sessions({{8, "teams.exe", false}});
  const json request{{"request", "GetMode"}, {"link", "apo_downlink"}, {"endpoint", fx::kHdmiOut},
                     {"apo_id", 7},          {"processing_mode", kRaw}};
  // The order counts: once 7 is remembered it stays in the tables, so the pass that expects it to
  // be absent must run first.
  for (const bool part : {false, true}) {
    SCOPED_TRACE(part ? "takes part" : "does not take part");
    rpc_testing::set_takes_part([part](const platform::rpc::Caller&) { return part; });
    std::thread server([] { EXPECT_EQ(RpcServerStart(), 0u); });
    // Waits up to 2000 times 5 ms, or ten seconds, for the server thread to be ready; a call made
    // earlier could find nobody answering.
    for (int i = 0; i < 2000 && !platform::rpc::server_answers(); ++i) platform::sleep_ms(5);
    EXPECT_EQ(over_socket(request), answer("enable", "teams.exe"));
    // The server is stopped and joined before the hook is cleared, so no connection is judged
    // while the hook changes.
    rpc_testing::stop_server();
    server.join();
    rpc_testing::set_takes_part({});
    EXPECT_EQ(remembered(7), part);
    std::lock_guard lk(c.sessions_lock);
    EXPECT_EQ(c.mode_counters[0].count(7), part ? 1u : 0u);
  }
}

TEST_F(GatingTest, SessionHandlesOfAnyKind) {
  // Handles are cut to whole numbers and then to 32 bits: -1.5 becomes -1, which is 4294967295,
  // true becomes 1, 7.9 becomes 7, and 2^40 + 3 becomes 3. The entries with 1e300 and -1e300 are
  // dropped, since no 64-bit integer can hold them.
  sessions({{1e300, "huge.exe", false}, {-1.5, "minus.exe", false}, {true, "one.exe", false},
            {7.9, "seven.exe", false}, {-1e300, "tiny.exe", false},
            {1.8446744073709550e19, "big.exe", false}, {uint64_t(1) << 40 | 3, "wide.exe", false}});
  // one.exe has handle 1 itself, but offset -2 is tried earlier, and 1 - 2 wraps round to the
  // handle of minus.exe.
  EXPECT_EQ(downlink(1), answer("enable", "minus.exe")) << "offset -2 of 1 is 4294967295";
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.sessions_lock);
  std::map<uint32_t, std::string> seen;
  for (const auto& [handle, s] : c.render_sessions) seen[uint32_t(handle)] = s.app_name;
  // The double nearest to 1.8446744073709550e19 is 2^64 - 2048, whose low 32 bits are 4294965248.
  EXPECT_EQ(seen, (std::map<uint32_t, std::string>{{4294967295u, "minus.exe"},
                                                   {1, "one.exe"},
                                                   {7, "seven.exe"},
                                                   {3, "wide.exe"},
                                                   {uint32_t(uint64_t(1.8446744073709550e19)), "big.exe"}}));
}

TEST_F(GatingTest, SessionElementsOfTheWrongShapeAreBadParameters) {
  const std::string bad = cmdtest::envelope("null", "Bad Parameters");
  // One member has the wrong type in each document, and handle 8 would otherwise match id 7. A
  // single bad element thus fails the request instead of being skipped.
  for (const char* doc : {R"([{"app_name":1,"apo_handle":8,"app_is_ringing":false}])",
                          R"([{"app_name":"a","apo_handle":"8","app_is_ringing":false}])",
                          R"([{"app_name":"a","apo_handle":8,"app_is_ringing":0}])"}) {
    ASSERT_TRUE(share({{"render_sessions", json::parse(doc)}}));
    EXPECT_EQ(downlink(7), bad) << doc;
  }
}

TEST_F(GatingTest, ConcurrentApoRequestsEachGetTheirOwnSession) {
  std::vector<std::tuple<json, std::string, bool>> list;
  // The handles are 100 to 800 and thread i asks with its handle plus one, so just one session is
  // near enough to match.
  for (int i = 0; i < 8; ++i) list.emplace_back(100 * (i + 1), "app" + std::to_string(i) + ".exe", false);
  sessions(list);
  std::vector<std::thread> threads;
  // A slot per thread lets the threads count without a lock; the slots are read after the joins.
  // The checks stay on the main thread.
  std::vector<int> wrong(8, 0);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      const std::string expected = answer("enable", "app" + std::to_string(i) + ".exe");
      for (int n = 0; n < 40; ++n)
        if (downlink(uint32_t(100 * (i + 1) + 1)) != expected) ++wrong[i];
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(wrong[i], 0) << i;
}

}  // namespace
