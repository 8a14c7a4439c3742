// The effect toast's reading of the shared state document: which session
// names a stream, which one ends it, and what a member of another type
// does (any local process may write the document).
#include "effect_toast.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/paths.h"
#include "test_root.h"
#include "user_session.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace herald;

// Each test gets its own fixture object, so root_ is in place before SetUp runs and is destroyed
// only after the test ends. The tests check both what the functions return and what they log.
class EffectDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    helper::UseHelperLog(helper::Program::kNotifier);
    // create_directories makes missing parents too and accepts a directory that already exists.
    fs::create_directories(platform::native_path("C:\\QorvakTest"));
  }
  // Rereads the whole file on each call. Lines from earlier cases of the same test are still in
  // it, so one search after a loop covers every case.
  std::string log() const { return qktest::read_file(helper::LogFilePath()); }
  qktest::ScopedRoot root_;
};

// Builds one entry of "audio_sessions". A discarded argument leaves its member out, while json()
// writes the member as null, so the tests can tell absent from null.
json session(const json& name, const json& state, const json& handle) {
  json s = json::object();
  if (!name.is_discarded()) s["app_name"] = name;
  if (!state.is_discarded()) s["session_state"] = state;
  if (!handle.is_discarded()) s["apo_handle"] = handle;
  return s;
}
const json kAbsent = json(json::value_t::discarded);

// The difference is taken modulo 2^32 and read as signed, and up to two seconds either way is the
// same moment. INT32_MIN and INT32_MAX are therefore one second apart, and INT32_MAX and 2^31 + 1
// are two. The pair INT32_MIN and 0 guards the distance check: negating INT32_MIN overflows 32
// bits, so a plain absolute value could stay negative and pass as small.
TEST(EffectStreamTime, SecondsMeetOnTheirLow32Bits) {
  // Widened before the shift, since 2^31 does not fit a 32-bit int.
  const int64_t two31 = int64_t(1) << 31;
  struct Case {
    int64_t a, b;
    bool same;
  } cases[] = {
      {1700000000, 1700000000, true},
      {1700000000, 1700000002, true},
      {1700000002, 1700000000, true},
      {1700000000, 1700000003, false},
      {1700000003, 1700000000, false},
      // The service's signed 32-bit count after 2038 against the watcher's
      // 64-bit one, on either side of 2^31.
      {int64_t(int32_t(uint32_t(two31 + 1))), two31 + 1, true},
      {int64_t(INT32_MAX), two31 + 1, true},
      {two31 + 1, int64_t(INT32_MAX), true},
      {int64_t(INT32_MIN), int64_t(INT32_MAX), true},
      {int64_t(INT32_MIN) + 1, int64_t(INT32_MAX), true},
      // Half the range apart: the difference is INT32_MIN itself.
      {int64_t(INT32_MIN), 0, false},
      {0, two31, false},
      {int64_t(int32_t(uint32_t(two31 + 4))), two31 + 1, false},
      // The 32-bit count wraps too.
      {0, (int64_t(1) << 32) - 1, true},
      {INT64_MIN, INT64_MAX, true},
  };
  for (const Case& c : cases) EXPECT_EQ(SameMoment(c.a, c.b), c.same) << c.a << " " << c.b;
}

// Order in the list decides, not closeness: a.exe at t + 1 wins over b.exe at exactly t. The state
// must be the integer 1 and the handle an integer, so true and double(t) are refused although they
// compare equal in value.
TEST_F(EffectDocumentTest, TheFirstActiveSessionOfTheStreamsMomentMatches) {
  const int64_t t = 1700000000;
  struct Case {
    const char* what;
    json sessions;
    std::optional<std::string> match;
  } cases[] = {
      {"one", json::array({session("teams.exe", 1, t)}), "teams.exe"},
      {"two seconds later", json::array({session("teams.exe", 1, t + 2)}), "teams.exe"},
      {"two seconds earlier", json::array({session("teams.exe", 1, t - 2)}), "teams.exe"},
      {"three away", json::array({session("teams.exe", 1, t + 3), session("zoom.exe", 1, t - 3)}),
       std::nullopt},
      {"inactive", json::array({session("teams.exe", 0, t), session("zoom.exe", 2, t)}), std::nullopt},
      {"the first in order", json::array({session("a.exe", 1, t + 1), session("b.exe", 1, t)}), "a.exe"},
      {"settings hosts passed over",
       json::array({session("systemsettings.exe", 1, t), session("rundll32.exe", 1, t + 1),
                    session("zoom.exe", 1, t - 1)}),
       "zoom.exe"},
      {"only the exact host names", json::array({session("SystemSettings.exe", 1, t)}), "SystemSettings.exe"},
      {"unsigned 64-bit handle", json::array({session("teams.exe", 1, json(uint64_t(t)))}), "teams.exe"},
      // A session the watcher would not write is passed over, and the next
      // one still counts.
      {"members of other types",
       json::array({session("x.exe", 1, std::to_string(t)), session("x.exe", "1", t), session(7, 1, t),
                    session("x.exe", 1, double(t)), session("x.exe", true, t), session("x.exe", 1, json()),
                    session(kAbsent, 1, t), session("x.exe", kAbsent, t), session("x.exe", 1, kAbsent),
                    json("teams.exe"), json(5), json::array({"teams.exe", 1, t}), json(),
                    session("ok.exe", 1, t)}),
       "ok.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchStreamApp(json{{"audio_sessions", c.sessions}}, t), c.match) << c.what;
  }
  // A settings host of the right state and moment is logged before its name rules it out. The
  // search is case-sensitive, so the "SystemSettings.exe" case cannot satisfy it.
  EXPECT_NE(log().find("running app systemsettings.exe"), std::string::npos);
  EXPECT_NE(log().find("running app ok.exe"), std::string::npos);
  // Entries with an unreadable member are dropped before the log line is written.
  EXPECT_EQ(log().find("running app x.exe"), std::string::npos);
}

TEST_F(EffectDocumentTest, DocumentsWithoutReadableSessionsMatchNothing) {
  // The handle equals the stream time passed below, so for the match only the document's shape can
  // be the reason for a refusal.
  const json sessions = json::array({session("teams.exe", 1, 100)});
  // Documents that are not objects are included because looking up a key in them with nlohmann's
  // operator[] throws, which would fail the test.
  for (const json& doc :
       {json::object(), json{{"audio_sessions", json::object()}}, json{{"audio_sessions", "teams.exe"}},
        json{{"audio_sessions", 1}}, json{{"audio_sessions", json()}},
        json{{"audio_sessions", json::array()}}, json{{"render_sessions", sessions}},
        json::array({json{{"audio_sessions", sessions}}}), json("text"), json(12)}) {
    EXPECT_EQ(MatchStreamApp(doc, 100), std::nullopt) << doc.dump();
    EXPECT_FALSE(StreamAppEnded(doc, 100)) << doc.dump();
  }
}

// Both 0 and 2 count as ended; only the state 1 keeps the watch going. The name is not compared
// with the matched application, but it must be present.
TEST_F(EffectDocumentTest, AnInactiveSessionOfTheStreamsMomentEndsTheWatch) {
  const int64_t t = 1700000000;
  struct Case {
    const char* what;
    json sessions;
    bool ended;
  } cases[] = {
      {"ended", json::array({session("teams.exe", 0, t + 1)}), true},
      {"expired", json::array({session("teams.exe", 2, t - 2)}), true},
      {"still active", json::array({session("teams.exe", 1, t)}), false},
      {"another moment", json::array({session("teams.exe", 0, t + 3)}), false},
      // Any application's session of that moment, a settings host too.
      {"settings host", json::array({session("rundll32.exe", 0, t)}), true},
      {"handle of another type", json::array({session("teams.exe", 0, std::to_string(t))}), false},
      {"state of another type", json::array({session("teams.exe", "0", t)}), false},
      {"name missing", json::array({session(kAbsent, 0, t)}), false},
      {"after 2^31 seconds", json::array({session("teams.exe", 0, (int64_t(1) << 31) + 1)}), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StreamAppEnded(json{{"audio_sessions", c.sessions}}, t), c.ended) << c.what;
  // The document holds the full 64-bit 2147483649, while the stream time passed in has wrapped to
  // -2147483647. Their low 32 bits are equal, so the end is still recognised.
  const int64_t late = (int64_t(1) << 31) + 1;
  EXPECT_TRUE(StreamAppEnded(json{{"audio_sessions", json::array({session("teams.exe", 0, late)})}},
                             int64_t(int32_t(uint32_t(late)))));
  EXPECT_NE(log().find("exit app teams.exe"), std::string::npos);
}

TEST(EffectMembers, OtherTypesReadAsAbsent) {
  // The unsigned value 2^40 needs more than 32 bits, so reading it back intact shows that nothing
  // is narrowed on the way.
  const json doc = {{"i", -5},     {"u", uint64_t(1) << 40}, {"f", 1.5},           {"s", "x"}, {"b", true},
                    {"n", json()}, {"a", json::array()},     {"o", json::object()}};
  EXPECT_EQ(IntegerMember(doc, "i"), -5);
  EXPECT_EQ(IntegerMember(doc, "u"), int64_t(1) << 40);
  for (const char* name : {"f", "s", "b", "n", "a", "o", "missing"}) {
    EXPECT_EQ(IntegerMember(doc, name), std::nullopt) << name;
    // "s" is the one text member and is checked after the loop. The std::string makes this a
    // comparison of characters, not of pointers.
    if (std::string(name) != "s") {
      EXPECT_EQ(TextMember(doc, name), std::nullopt) << name;
    }
  }
  EXPECT_EQ(TextMember(doc, "s"), "x");
  // A document that is not an object yields nullopt instead of an exception.
  EXPECT_EQ(IntegerMember(json::array({1}), "i"), std::nullopt);
  EXPECT_EQ(TextMember(json("s"), "s"), std::nullopt);
}

}  // namespace
