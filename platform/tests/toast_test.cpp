// The toast stand-in: records, clearing, answers delivered to this
// process's activator, packages and app launch, interface languages and
// the FILETIME clock.
#include "platform/toast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "test_root.h"

namespace {
namespace fs = std::filesystem;
namespace reg = platform::reg;
namespace toast = platform::toast;

// Returns bare file names, sorted because directory iteration has no defined order, so tests can
// index the result. A folder that does not exist yet gives an empty list; directory_iterator would
// throw on it.
std::vector<std::string> records(const std::string& suffix = ".json") {
  std::vector<std::string> out;
  if (!fs::exists(toast::folder())) return out;
  for (const auto& e : fs::directory_iterator(toast::folder())) {
    const std::string n = e.path().filename().string();
    // Answer files also end in ".json", so they need their own exclusion: "X.1.1.json" is listed,
    // "X.1.1.answer.json" is not, whatever suffix is passed.
    if (n.size() > suffix.size() && n.ends_with(suffix) && !n.ends_with(".answer.json"))
      out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A document that does not load returns the loader's error before anything is shown, so S_OK means
// both steps succeeded.
HRESULT show_xml(const std::string& aumid, const std::string& xml) {
  toast::ToastXml doc;
  std::string message;
  const HRESULT hr = doc.load(xml, &message);
  if (FAILED(hr)) return hr;
  return toast::show(aumid, doc);
}

TEST(ToastXml, EditsAndRecordCarryTextsActionsAndLaunch) {
  qktest::ScopedRoot root;
  toast::ToastXml doc;
  std::string message;
  ASSERT_EQ(doc.load("<toast><visual><binding><text></text><text></text></binding></visual>"
                     "<actions><action content=\"Yes\"/></actions></toast>",
                     &message),
            S_OK);
  EXPECT_EQ(doc.set_root_attribute("launch", "action=dismissed"), S_OK);
  // XPath positions count from 1, so this is the second text element. The value is given
  // unescaped; the checks below expect it unescaped in the record's texts and escaped in its xml.
  EXPECT_EQ(doc.set_inner_text("//text[2]", "a < b & \"c\""), S_OK);
  EXPECT_EQ(doc.set_attribute("//action[1]", "arguments", "action=1"), S_OK);
  // The document has only two text elements, so the path matches nothing; the edit reports that
  // and the document can still be shown.
  EXPECT_EQ(doc.set_inner_text("//text[3]", "x"), toast::kNoNode);
  ASSERT_EQ(toast::show("Qorvak.Test.Aumid", doc), S_OK);
  const auto names = records();
  ASSERT_EQ(names.size(), 1u);
  // A record is named app id, process id, running number, ".json". The answer tests build and cut
  // names by this pattern.
  EXPECT_EQ(names[0], "Qorvak.Test.Aumid." + std::to_string(platform::process_id()) + ".1.json");
  const auto rec = nlohmann::json::parse(qktest::read_file(toast::folder() + "/" + names[0]));
  EXPECT_EQ(rec["launch"], "action=dismissed");
  // The first text was never set, yet it keeps its place as an empty string, so positions in the
  // list match those in the document.
  EXPECT_EQ(rec["texts"], nlohmann::json::array({"", "a < b & \"c\""}));
  EXPECT_EQ(rec["actions"], nlohmann::json::parse(R"([{"label":"Yes","arguments":"action=1"}])"));
  EXPECT_NE(rec["xml"].get<std::string>().find("a &lt; b &amp;"), std::string::npos);
}

TEST(ToastXml, DocumentThatDoesNotLoadIsAnErrorWithTheParsersMessage) {
  qktest::ScopedRoot root;
  // In order: a stray quote inside an attribute value, an empty document, and an element that is
  // never closed.
  for (const char* bad : {"<toast><action content=\"a\"b\"/></toast>", "", "<toast>"}) {
    toast::ToastXml doc;
    std::string message;
    EXPECT_EQ(doc.load(bad, &message), toast::kXmlLoadFailed) << bad;
    EXPECT_FALSE(message.empty()) << bad;
  }
}

TEST(ToastHistory, ClearingRemovesOnlyThatAumidsRecords) {
  qktest::ScopedRoot root;
  ASSERT_EQ(show_xml("A.One", "<toast/>"), S_OK);
  ASSERT_EQ(show_xml("A.One", "<toast/>"), S_OK);
  // This id begins with "A.One." too, so its record would also go if clearing compared only the
  // start of the file name.
  ASSERT_EQ(show_xml("A.One.Two", "<toast/>"), S_OK);
  EXPECT_EQ(records().size(), 3u);
  EXPECT_EQ(toast::clear_history("A.One"), S_OK);
  const auto left = records();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("A.One.Two."));
}

// The activation callback a notifier registers: records what it got.
struct Seen {
  // Guards calls and input: Activate writes them under it, and a test must hold it while it waits
  // or reads.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> calls;  // (app, args)
  // Every pair of every call is appended as "key=value;", so one pair k, v leaves "k=v;".
  std::string input;
};
// The class factory creates Callback without arguments, so the target is reached through this
// pointer. It points at a local of the running test: set it before registering, and clear it only
// after the class object is revoked.
Seen* g_seen = nullptr;

class Callback final : public platform::com::Unknown<Callback, INotificationActivationCallback> {
 public:
  HRESULT Activate(const char16_t* app, const char16_t* args, const NOTIFICATION_USER_INPUT_DATA* data,
                   ULONG count) override {
    std::lock_guard<std::mutex> g(g_seen->lock);
    g_seen->calls.emplace_back(platform::utf16_to_utf8(app), platform::utf16_to_utf8(args));
    // With a count of 0 the data pointer is never touched.
    for (ULONG i = 0; i < count; ++i)
      g_seen->input += platform::utf16_to_utf8(data[i].Key) + "=" + platform::utf16_to_utf8(data[i].Value) + ";";
    g_seen->changed.notify_all();
    return S_OK;
  }
};

// Links an app id to Callback in two steps: the class object is registered under the CLSID, then
// the app id's registry key names that CLSID as its CustomActivator. The ASSERTs return only from
// this helper, not from the calling test. The caller revokes the cookie.
void register_activator(const std::string& aumid, const char* clsid_text, DWORD* cookie) {
  GUID clsid{};
  ASSERT_TRUE(platform::com::parse_guid(clsid_text, &clsid));
  IClassFactory* factory = nullptr;
  ASSERT_EQ(platform::com::ClassFactory<Callback>::create(nullptr, IID_IClassFactory,
                                                          reinterpret_cast<void**>(&factory)),
            S_OK);
  ASSERT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_ALL, REGCLS_MULTIPLEUSE, cookie), S_OK);
  // Drops only the local reference; the registration holds its own until it is revoked.
  factory->Release();
  reg::Key key = reg::kNullKey;
  ASSERT_EQ(reg::create_key(reg::kCurrentUser, "SOFTWARE\\Classes\\AppUserModelId\\" + aumid,
                            reg::kWrite, &key, nullptr),
            reg::kSuccess);
  const std::string text = clsid_text;
  // The size includes the terminating zero: the 38 characters of a braced GUID are stored as 39
  // bytes.
  reg::set_value_narrow(key, "CustomActivator", reg::kSz, text.c_str(), uint32_t(text.size() + 1));
  reg::close_key(key);
}

TEST(ToastAnswers, DeliveredToThisProcessesActivatorOnlyForItsOwnRecords) {
  qktest::ScopedRoot root;
  Seen seen;
  g_seen = &seen;
  DWORD cookie = 0;
  register_activator("Qorvak.Answer.Test", "{12345678-0000-0000-0000-000000000001}", &cookie);
  ASSERT_EQ(show_xml("Qorvak.Answer.Test", "<toast launch=\"action=dismissed\"/>"), S_OK);
  const auto names = records();
  ASSERT_EQ(names.size(), 1u);
  // Cuts the 5 characters of ".json", leaving the stem that the record and its answer share.
  const std::string base = toast::folder() + "/" + names[0].substr(0, names[0].size() - 5);
  // A record of another process, an answer that is no object, then ours.
  const std::string other = toast::folder() + "/Qorvak.Answer.Test.1.1";
  qktest::write_file(other + ".json", "{}");
  platform::replace_file(other + ".answer.json", R"({"arguments":"action=other"})");
  // Valid JSON, but an array rather than an object: the file must be removed without a call
  // reaching the activator.
  platform::replace_file(base + ".answer.json", R"(["action=bad"])");
  // Polls for at most 200 x 50 ms = 10 s and stops as soon as the file is gone. The next answer
  // uses the same name, so it has to wait for this.
  for (int i = 0; i < 200 && fs::exists(base + ".answer.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(base + ".answer.json")) << "a bad answer is consumed too";
  platform::replace_file(base + ".answer.json",
                         R"({"arguments":"action=dismissed","user_input":{"k":"v"}})");
  std::unique_lock<std::mutex> g(seen.lock);
  ASSERT_TRUE(seen.changed.wait_for(g, std::chrono::seconds(10), [&] { return !seen.calls.empty(); }));
  g.unlock();
  // Leaves time for a surplus call, from the bad answer or the other process's, to show up before
  // the count is checked. The lock is released meanwhile, since Activate would block on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g.lock();
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(seen.calls[0].first, "Qorvak.Answer.Test");
  EXPECT_EQ(seen.calls[0].second, "action=dismissed");
  EXPECT_EQ(seen.input, "k=v;");
  EXPECT_FALSE(fs::exists(base + ".answer.json"));
  EXPECT_TRUE(fs::exists(other + ".answer.json"));
  g.unlock();
  // Revoked before g_seen is cleared, because Activate dereferences g_seen without a check.
  CoRevokeClassObject(cookie);
  g_seen = nullptr;
}

// An answer already in the folder when the process starts watching it has
// no event of its own: it is delivered when the watch begins.
TEST(ToastAnswers, AnAnswerWrittenBeforeTheWatchIsDelivered) {
  qktest::ScopedRoot root;
  Seen seen;
  g_seen = &seen;
  DWORD cookie = 0;
  register_activator("Qorvak.Early.Test", "{12345678-0000-0000-0000-000000000002}", &cookie);
  // Nothing has been shown yet, so the test creates the folder itself.
  fs::create_directories(toast::folder());
  const std::string ours =
      toast::folder() + "/Qorvak.Early.Test." + std::to_string(platform::process_id()) + ".7.answer.json";
  const std::string other = toast::folder() + "/Qorvak.Early.Test.1.1.answer.json";
  platform::replace_file(ours, R"({"arguments":"action=early"})");
  platform::replace_file(other, R"({"arguments":"action=other"})");
  // The toast shown here only gets the watch going; the call expected below carries the early
  // answer's arguments.
  ASSERT_EQ(show_xml("Qorvak.Early.Test", "<toast launch=\"action=dismissed\"/>"), S_OK);
  std::unique_lock<std::mutex> g(seen.lock);
  ASSERT_TRUE(seen.changed.wait_for(g, std::chrono::seconds(10), [&] { return !seen.calls.empty(); }));
  EXPECT_EQ(seen.calls[0], (std::pair<std::string, std::string>{"Qorvak.Early.Test", "action=early"}));
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_TRUE(fs::exists(other)) << "another process's answer stays";
  g.unlock();
  CoRevokeClassObject(cookie);
  g_seen = nullptr;
}

TEST(Packages, QueryAndLaunchFollowMachineJson) {
  qktest::ScopedRoot root;
  qktest::write_file(root.path() + "/machine.json",
                     R"({"packages":[{"family":"Fam_1","full_names":["Fam_1.0_x64"]},)"
                     R"({"family":"Empty_2","full_names":[]}]})");
  EXPECT_EQ(toast::package_full_names("Fam_1"), std::vector<std::string>{"Fam_1.0_x64"});
  EXPECT_TRUE(toast::package_full_names("Empty_2").empty());
  EXPECT_TRUE(toast::package_full_names("Missing_3").empty());
  EXPECT_EQ(toast::activate_application("Fam_1!App"), S_OK);
  // A family that is listed without full names counts as not installed, just like one that is not
  // listed.
  EXPECT_EQ(toast::activate_application("Empty_2!App"), toast::kAppNotInstalled);
  // The family is installed, but without the "!App" part there is no application to start.
  EXPECT_EQ(toast::activate_application("Fam_1"), toast::kAppNotInstalled);
  EXPECT_NE(qktest::read_file(root.path() + "/machine.log").find(R"({"launch":"Fam_1!App"})"),
            std::string::npos);
}

TEST(UiLanguages, RegistryListFirstThenLang) {
  qktest::ScopedRoot root;
  const char* old = std::getenv("LANG");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards old only tells
  // whether LANG was set at all.
  const std::string saved = old ? old : "";
  struct Case {
    const char* lang;
    std::vector<std::string> want;
  };
  // The encoding after the dot is dropped and the underscore becomes a hyphen; "C" and "POSIX"
  // name no language and give an empty list.
  for (const Case& c : {Case{"fr_CA.UTF-8", {"fr-CA"}}, Case{"C", {}}, Case{"POSIX", {}},
                        Case{"ja_JP", {"ja-JP"}}}) {
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(toast::preferred_ui_languages(), c.want) << c.lang;
  }
  reg::Key key = reg::kNullKey;
  ASSERT_EQ(reg::create_key(reg::kCurrentUser, "Control Panel\\Desktop", reg::kWrite, &key, nullptr),
            reg::kSuccess);
  // The explicit length keeps the embedded zeros: 5 + 1 + 5 + 2 = 13 characters, the last zero
  // ending the list.
  const std::string multi("zh-HK\0en-US\0\0", 13);
  std::vector<uint8_t> wide;
  // Widens each ASCII character to little-endian UTF-16 by adding a zero byte, 26 bytes in all.
  for (char c : multi) wide.insert(wide.end(), {uint8_t(c), 0});
  reg::set_value(key, "PreferredUILanguages", reg::kMultiSz, wide.data(), uint32_t(wide.size()));
  reg::close_key(key);
  // LANG is still "ja_JP" here, so this also shows that the registry list wins.
  EXPECT_EQ(toast::preferred_ui_languages(), (std::vector<std::string>{"zh-HK", "en-US"}));
  if (old) setenv("LANG", saved.c_str(), 1); else unsetenv("LANG");
  EXPECT_EQ(toast::locale_name_to_lcid("fr-CA"), 0x0C0Cu);
  EXPECT_EQ(toast::locale_name_to_lcid("zh-SG"), 0x1004u);
  EXPECT_EQ(toast::locale_name_to_lcid("xx-YY"), 0u);
}

TEST(FiletimeClock, ConversionAndTestSetting) {
  int64_t ft = 0;
  // The third field is the day of the week and the fourth the day of the month; 1 January 1970 was
  // a Thursday, 4.
  ASSERT_TRUE(platform::system_time_to_filetime({1970, 1, 4, 1, 0, 0, 0, 0}, &ft));
  EXPECT_EQ(ft, platform::kFiletimeUnixEpoch);
  ASSERT_TRUE(platform::system_time_to_filetime({1601, 1, 1, 1, 0, 0, 0, 0}, &ft));
  EXPECT_EQ(ft, 0);
  ASSERT_TRUE(platform::system_time_to_filetime({2024, 2, 4, 29, 12, 30, 15, 250}, &ft));
  // Unix seconds become milliseconds, the 250 ms are added, and 10000 ticks of 100 ns per
  // millisecond give FILETIME units before the epoch offset is added.
  EXPECT_EQ(ft, (int64_t(1709209815) * 1000 + 250) * 10000 + platform::kFiletimeUnixEpoch);
  // One bad field each: 29 February in a common year, month 13, a year before FILETIME's 1601
  // start, and hour 24.
  for (const platform::SystemTime bad : {platform::SystemTime{2023, 2, 0, 29, 0, 0, 0, 0},
                                         platform::SystemTime{2024, 13, 0, 1, 0, 0, 0, 0},
                                         platform::SystemTime{1600, 12, 0, 31, 0, 0, 0, 0},
                                         platform::SystemTime{2024, 1, 0, 1, 24, 0, 0, 0}})
    EXPECT_FALSE(platform::system_time_to_filetime(bad, &ft)) << bad.year << "-" << bad.month;
  const int64_t now = platform::system_time_as_filetime();
  EXPECT_GT(now, int64_t(133000000000000000));
  platform::clock_testing::set_system_time(42);
  EXPECT_EQ(platform::system_time_as_filetime(), 42);
  // Goes back to the real clock; otherwise later tests in this process would still read 42.
  platform::clock_testing::set_system_time(std::nullopt);
  EXPECT_GE(platform::system_time_as_filetime(), now);
}

}  // namespace
