// The support layer of the user-session programs without a service: two
// processes meet on the shared state document and the named events (the
// first one creates them), and the log, configuration and call pieces.
#include "user_session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "platform/ipc.h"
#include "platform/paths.h"
#include "platform/rpc.h"
#include "session_probe.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sessiontest::probe;

// The cast through int8_t sign-extends each byte as the shared document stores it: 0x61 becomes
// 0x0061, but 0xC3 becomes 0xFFC3. A plain cast to char16_t would depend on whether char is
// signed.
std::u16string units(const std::string& bytes) {
  std::u16string out;
  for (char c : bytes) out.push_back(char16_t(int16_t(int8_t(c))));
  return out;
}
// The inverse of units(): only the low byte of each unit is kept, so 0xFFC3 gives 0xC3 again.
std::string bytes(const std::u16string& text) {
  std::string out;
  for (char16_t u : text) out.push_back(char(uint8_t(u)));
  return out;
}

// Fixture with a private root, a log folder and short forms for the shared document. Members are
// built in declaration order, so root exists before native_path maps log_dir.
struct SessionTest : ::testing::Test {
  qktest::ScopedRoot root;
  std::string log_dir = platform::native_path("C:\\QorvakTest");

  void SetUp() override {
    // The programs never create this folder and drop their log lines without it, so the tests that
    // read the log need it made here.
    fs::create_directories(log_dir);
    // This variant writes QorvakService-AudioManager.log, the file log() reads; the shared
    // channel's records go there too.
    helper::UseHelperLog(helper::Program::kSessionWatcher);
  }
  // Removes the block's name as well as this process's hold on it, so that a later test does not
  // begin with the document left here.
  void TearDown() override {
    RemoveSharedMemoryName();
    ReleaseSharedMemory();
  }
  std::string log() { return qktest::read_file(log_dir + "/QorvakService-AudioManager.log"); }
  std::string stored() { return bytes(ReadFromSharedMemory()); }
  bool write(const std::string& text) { return WriteToSharedMemory(units(text).c_str()); }
};

TEST_F(SessionTest, TwoProcessesMergeIntoOneDocument) {
  // A probe comes first and makes the block and the mutex, which last
  // while it runs.
  sessiontest::Holder first;
  // The probe prints "ok" only after its write, so once start returns true the document is already
  // there to be opened.
  ASSERT_TRUE(first.start({"keep", R"({"a":1})"}, "ok\n"));
  ASSERT_TRUE(InitializeSharedMemory());
  EXPECT_EQ(stored(), R"({"a":1})");
  // A merge works member by member: "b" is added beside "a", and the later write of "a" replaces
  // its value 1 with [1,2] instead of combining the two.
  ASSERT_TRUE(write(R"({"b":2})"));
  EXPECT_EQ(probe({"read"}), std::string(R"({"a":1,"b":2})") + "\n");
  EXPECT_EQ(probe({"write", R"({"a":[1,2]})"}), "ok\n");
  EXPECT_EQ(stored(), R"({"a":[1,2],"b":2})");

  // A letter beyond ASCII: one sign-extended unit per UTF-8 byte.
  EXPECT_EQ(probe({"write", "{\"n\":\"\xC3\xA9\"}"}), "ok\n");
  const std::u16string text = ReadFromSharedMemory();
  // The UTF-8 bytes C3 A9 as two stored units; a real UTF-16 text would hold the single unit 00E9.
  const std::u16string e_acute{char16_t(0xFFC3), char16_t(0xFFA9)};
  EXPECT_NE(text.find(u"\"n\":\"" + e_acute + u"\""), std::u16string::npos);
  EXPECT_EQ(probe({"read"}), "{\"a\":[1,2],\"b\":2,\"n\":\"\xC3\xA9\"}\n");
}

TEST_F(SessionTest, AStoredTextThatIsNoObjectIsReplacedAndAnUnterminatedOneReadsToTheLimit) {
  ASSERT_TRUE(InitializeSharedMemory());
  char16_t* view = shared_state_testing::view();
  ASSERT_NE(view, nullptr);
  // "5" is valid JSON but a number, so there is no object to merge into and the write has to start
  // a new document.
  view[0] = u'5';
  view[1] = 0;
  ASSERT_TRUE(write(R"({"a":1})"));
  EXPECT_EQ(stored(), R"({"a":1})");
  // The channel's record went to the program's own log.
  EXPECT_NE(log().find("stored document is not a json object, replaced"), std::string::npos) << log();

  // Every unit of the block set, no terminator anywhere.
  std::fill(view, view + kSharedMemoryBytes / 2, u'x');
  // The read stops at its own limit instead of running past the block in search of a terminator.
  EXPECT_EQ(ReadFromSharedMemory().size(), kSharedMemoryMaxUnits);
  // Each unit is printed as one byte, and the probe adds a newline, hence the extra one.
  EXPECT_EQ(probe({"read"})->size(), kSharedMemoryMaxUnits + 1);
  view[0] = 0;
}

TEST_F(SessionTest, AStoppedHolderOfTheMutexCostsAReadItsWaitOnly) {
  ASSERT_TRUE(InitializeSharedMemory());
  ASSERT_TRUE(write(R"({"a":1})"));
  sessiontest::Holder holder;
  ASSERT_TRUE(holder.start());
  // A stopped process neither releases the mutex nor ends, so the mutex does not pass on as an
  // abandoned one would, and the reader can only get away by its time limit.
  ASSERT_EQ(::kill(holder.child->pid(), SIGSTOP), 0);
  const auto t0 = Clock::now();
  // An empty text here means that the read gave up, not that the document is empty; the last check
  // finds it intact.
  EXPECT_EQ(stored(), "");
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // The lower bound shows that the read did wait for the mutex. The upper one is wide enough for a
  // busy machine but still catches a wait without end.
  EXPECT_GE(waited, kSharedMemoryWaitMs);
  EXPECT_LT(waited, 10000);
  EXPECT_FALSE(write(R"({"b":2})"));
  EXPECT_NE(log().find("shared memory mutex not free within 500 ms"), std::string::npos) << log();
  holder.child->terminate();
  holder.child->wait(10000);
  // The holder's end hands the mutex over; the document is as it was.
  EXPECT_EQ(stored(), R"({"a":1})");
}

TEST_F(SessionTest, EachToastKindOpensItsEventsThatAnotherProcessSets) {
  using helper::NamedEvent;
  // One row per kind; members and events are parallel lists, so members[i] must hold the event
  // named by events[i]. The stop event is left out because every kind opens it. Kind 6 has an
  // enumerator but no log name of its own, and 7 is no kind at all.
  const struct {
    int kind;
    const char* name;
    std::vector<platform::ipc::Event* helper::IpcEvents::*> members;
    std::vector<NamedEvent> events;
  } kinds[] = {
      {1, "loudness", {&helper::IpcEvents::loudness_exit}, {NamedEvent::kExitLoudness}},
      {2, "threepointfive", {}, {}},
      {3, "voiceid", {&helper::IpcEvents::voiceid_exit, &helper::IpcEvents::meeting_end},
       {NamedEvent::kExitAutoreg, NamedEvent::kMeetingEnd}},
      {4, "effect",
       {&helper::IpcEvents::apo_toast, &helper::IpcEvents::session, &helper::IpcEvents::session_exp},
       {NamedEvent::kApoToast, NamedEvent::kAudioSession, NamedEvent::kAudioSessionExp}},
      {5, "reboot", {}, {}},
      {6, "Unknown", {&helper::IpcEvents::new_model_exit}, {NamedEvent::kExitNewSeModel}},
      {7, "Unknown", {}, {}},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    ASSERT_TRUE(helper::InitializeIPC(k.kind));
    EXPECT_NE(log().find(std::string("InitializeIPC for ") + k.name + "\n"), std::string::npos);
    const helper::IpcEvents& e = helper::Events();
    // The stop event takes index 0 in both lists, so the loops below check it like the kind's own
    // events.
    std::vector<platform::ipc::Event*> opened{e.stop};
    std::vector<NamedEvent> names{NamedEvent::kServiceStop};
    for (size_t i = 0; i < k.members.size(); ++i) {
      opened.push_back(e.*k.members[i]);
      names.push_back(k.events[i]);
    }
    // Counts the non-null pointers among all eight members, so an event the kind should not have
    // opened is noticed as well. Kind 1 holds two and kind 2, run next in the same process, only
    // one: loudness_exit must be null again by then.
    int held = 0;
    for (auto m : {&helper::IpcEvents::stop, &helper::IpcEvents::loudness_exit,
                   &helper::IpcEvents::voiceid_exit, &helper::IpcEvents::meeting_end,
                   &helper::IpcEvents::apo_toast, &helper::IpcEvents::session,
                   &helper::IpcEvents::session_exp, &helper::IpcEvents::new_model_exit})
      held += e.*m != nullptr;
    EXPECT_EQ(held, int(opened.size()));
    for (size_t i = 0; i < opened.size(); ++i) {
      SCOPED_TRACE(helper::EventName(names[i]));
      ASSERT_NE(opened[i], nullptr);
      EXPECT_EQ(opened[i]->manual_reset(), helper::IsManualReset(names[i]));
      // Setting the event by name from another process shows that both sides share one event, not
      // just one name.
      EXPECT_EQ(probe({"set", helper::EventName(names[i])}), "ok\n");
      EXPECT_EQ(opened[i]->wait(10000), platform::ipc::kWaitObject0);
      // A manual-reset event stays set after the wait. The stop event comes up again for the next
      // kind, whose wait would then succeed without the probe's set.
      opened[i]->reset();
    }
  }
  // The effect kind opened the shared state channel too.
  EXPECT_NE(shared_state_testing::view(), nullptr);
}

TEST_F(SessionTest, TheThreeLogVariantsWriteTheirFilesAndEncodings) {
  // Holds a letter beyond ASCII to tell the encodings apart and a percent sign, which must come
  // out unchanged because the probe passes the text as an argument of "%s".
  const std::string message = "caf\xC3\xA9 40%";
  // The source column is a regular expression: the utility prints the base name only, the other
  // two the full path with its backslashes.
  const struct {
    const char* program;
    const char* file;
    const char* source;
    bool utf16;
  } variants[] = {
      {"notifier", "QorvakService_SettingNotify.log", "C:\\\\src\\\\apps\\\\probe\\.cpp", false},
      {"watcher", "QorvakService-AudioManager.log", "C:\\\\src\\\\apps\\\\probe\\.cpp", false},
      {"utility", "qorvak_hivetool.log", "probe\\.cpp", true},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.program);
    const std::string path = log_dir + "/" + v.file;
    // The watcher's file is also the log of this test process, so lines already in it would spoil
    // the count and the position checked below.
    fs::remove(path);
    ASSERT_EQ(probe({"log", v.program, message}), "ok\n");
    ASSERT_EQ(probe({"log", v.program, message}), "ok\n");
    std::string raw = qktest::read_file(path);
    std::string text = raw;
    if (v.utf16) {
      ASSERT_EQ(raw.size() % 2, 0u);
      std::u16string wide;
      // Joins the bytes low byte first, as UTF-16LE has them: 63 00 becomes 0x0063.
      for (size_t i = 0; i < raw.size(); i += 2)
        wide.push_back(char16_t(uint8_t(raw[i]) | uint8_t(raw[i + 1]) << 8));
      EXPECT_NE(wide.find(u"caf\u00e9 40%"), std::u16string::npos);
      text.clear();
      // Other letters become one '?', so the same narrow expression fits all variants: its "caf.+"
      // covers one character here and two UTF-8 bytes in the other files.
      for (char16_t u : wide) text.push_back(u < 0x80 ? char(u) : '?');
    }
    const std::regex line(std::string(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )") + v.source +
                          R"(\(42\) \d+ \d+ 0000ABCD caf.+ 40%\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, line)) << text;
    // A match at position 0 means that nothing, not even a byte-order mark, comes before the first
    // line.
    EXPECT_EQ(m.position(0), 0);
    if (!v.utf16) {
      EXPECT_NE(text.find(message + "\n"), std::string::npos);
    }
    // Two lines, each its own open and close.
    EXPECT_EQ(qktest::count_of(text, "\n"), 2);
  }
  // Without the folder nothing is written and nothing is made.
  fs::remove_all(log_dir);
  // The probe still prints "ok", since HelperLogLine returns nothing and a dropped line is not
  // reported.
  ASSERT_EQ(probe({"log", "notifier", message}), "ok\n");
  EXPECT_FALSE(fs::exists(log_dir));
}

TEST_F(SessionTest, ParseConfigReadsThePlainDocument) {
  const std::string folder = platform::native_path(helper::kConfigFolder);
  // The folder does not exist yet, so the logged path ends without a file name.
  EXPECT_FALSE(helper::ParseConfig());
  EXPECT_NE(log().find("config file path C:\\Windows\\System32\\QorvakConfig\\\n"), std::string::npos)
      << log();
  EXPECT_NE(log().find("failed to open config file.\n"), std::string::npos);

  fs::create_directories(folder);
  // parsed tells whether the document could be read, not whether it named a family: a number in
  // that member still gives true and leaves the default. The case that changes the name stands
  // last, so those before it still see the built-in one. The first text is given its length
  // because it begins with a zero byte.
  const struct {
    const char* what;
    std::string text;
    bool parsed;
    const char* family;
  } cases[] = {
      {"encrypted", std::string("\x00\x01\x02QKAES", 8), false, helper::kDefaultSettingsAppFamilyName},
      {"invalid UTF-8", "{\"uwp_pack_family_name\":\"\xC3\x28\"}", false,
       helper::kDefaultSettingsAppFamilyName},
      {"family not a string", R"({"uwp_pack_family_name":7})", true, helper::kDefaultSettingsAppFamilyName},
      {"no family", R"({"ui_version":"v7"})", true, helper::kDefaultSettingsAppFamilyName},
      {"with a byte-order mark", "\xEF\xBB\xBF{\"uwp_pack_family_name\":\"Qk.Settings_x\"}", true,
       "Qk.Settings_x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // log() returns the whole file, so it is removed to judge each case by its own lines.
    fs::remove(log_dir + "/QorvakService-AudioManager.log");
    qktest::write_file(folder + "/QOR_CG_default", c.text);
    EXPECT_EQ(helper::ParseConfig(), c.parsed);
    EXPECT_EQ(helper::SettingsAppFamilyName(), c.family);
    EXPECT_NE(log().find("config file path C:\\Windows\\System32\\QorvakConfig\\QOR_CG_default\n"),
              std::string::npos)
        << log();
    // The failure line must appear exactly when parsing failed; the comparison checks both
    // directions.
    EXPECT_EQ(log().find("ParseConfig Fail with bad format") != std::string::npos, !c.parsed);
  }
}

TEST_F(SessionTest, CallsWithoutAServiceFailWithItsStatusAndTooLongRequestsAreNotSent) {
  // Binding needs no running service. Without it the call would fail with kInvalidBinding instead
  // of the status expected here.
  helper::rpc::InitRpcBinding();
  nlohmann::json envelope;
  EXPECT_EQ(helper::rpc::Call({{"request", "GetRunningApps"}}, &envelope),
            platform::rpc::kServerUnavailable);

  std::vector<char16_t> buffer(helper::rpc::kCallBufferUnits, u'z');
  // The longest request that fits: {"endpoint":""} takes 15 units and the value 20480 - 16 =
  // 20464, together 20479, which leaves one unit for the terminator.
  const nlohmann::json fits{{"endpoint", std::string(helper::rpc::kCallBufferUnits - 16, 'e')}};
  const nlohmann::json too_long{{"endpoint", std::string(helper::rpc::kCallBufferUnits, 'e')}};
  EXPECT_TRUE(helper::rpc::EncodeRequest(fits, buffer.data()));
  std::fill(buffer.begin(), buffer.end(), u'z');
  EXPECT_FALSE(helper::rpc::EncodeRequest(too_long, buffer.data()));
  // The fill is still in place, so the text was refused before any of it was written.
  EXPECT_EQ(buffer[0], u'z');
  // With no service running, a request that was sent would give kServerUnavailable; this status
  // shows that the call ended at the encoding.
  EXPECT_EQ(helper::rpc::Call(too_long), platform::rpc::kBadStubData);
  // A string that is not UTF-8 cannot be written.
  EXPECT_FALSE(helper::rpc::EncodeRequest({{"endpoint", "\xC3\x28"}}, buffer.data()));
  // Compact, members in byte order, bytes above 0x7F as sign-extended units.
  ASSERT_TRUE(helper::rpc::EncodeRequest({{"request", "X"}, {"endpoint", "\xC3\xA9"}}, buffer.data()));
  const std::u16string e_acute{char16_t(0xFFC3), char16_t(0xFFA9)};
  EXPECT_EQ(std::u16string(buffer.data()), u"{\"endpoint\":\"" + e_acute + u"\",\"request\":\"X\"}");
}

}  // namespace
