// The notifier's library: activation without a handler, texts by
// language, the rate rule at a set clock, the toast XML, class ids and the
// registration entries of every kind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "RegistryHelper/RegistryHelper.h"
#include "common/launch_token.h"
#include "herald.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/toast.h"
#include "test_root.h"
#include "toast_activator.h"
#include "toast_texts.h"
#include "user_session.h"

namespace {
namespace fs = std::filesystem;
namespace reg = platform::reg;
using namespace herald;

// A private root with the notifier's log folder.
class HeraldTest : public ::testing::Test {
 protected:
  // The private root is a member and so already in place when SetUp runs. The log folder is made
  // inside it, which gives each test a log and toast records of its own.
  void SetUp() override {
    helper::UseHelperLog(helper::Program::kNotifier);
    fs::create_directories(platform::native_path("C:\\QorvakTest"));
  }
  // The set clock belongs to the process, not to the fixture, so it is put back here; otherwise a
  // time set by one test would carry over into the next.
  void TearDown() override { platform::clock_testing::set_system_time(std::nullopt); }
  std::string log() const { return qktest::read_file(helper::LogFilePath()); }
  // Lists every file name without a filter, in directory order, and gives an empty list while the
  // folder does not exist. Tests compare the whole list or its size.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    if (fs::exists(platform::toast::folder()))
      for (const auto& e : fs::directory_iterator(platform::toast::folder()))
        out.push_back(e.path().filename().string());
    return out;
  }
  qktest::ScopedRoot root_;
};

// Reads a string value under the current user's key. An absent value and an empty one both come
// back as an empty string, so a caller that must tell them apart passes present, which is cleared
// first and set only after a successful read.
std::string sz_value(const std::string& sub_key, const std::string& name, bool* present = nullptr) {
  reg::Key key = reg::kNullKey;
  if (present) *present = false;
  if (reg::open_key(reg::kCurrentUser, sub_key, reg::kQueryValue, &key) != reg::kSuccess) return {};
  uint32_t type = 0;
  std::vector<uint8_t> data;
  const bool ok = reg::get_value(key, name, &type, &data) == reg::kSuccess;
  reg::close_key(key);
  if (!ok) return {};
  if (present) *present = true;
  EXPECT_EQ(type, reg::kSz) << name;
  // The terminating NUL is part of the data.
  EXPECT_GE(data.size(), 2u);
  if (data.size() >= 2) {
    // The OR of the last two bytes is 0 only if both are 0, which is one UTF-16 terminator.
    EXPECT_EQ(data[data.size() - 2] | data[data.size() - 1], 0) << name;
  }
  std::u16string wide;
  // Each pair of bytes is one UTF-16 unit, low byte first: 0x53 0x00 becomes "S". The bound i + 1
  // keeps an odd last byte from being read as half of a pair.
  for (size_t i = 0; i + 1 < data.size(); i += 2) wide.push_back(char16_t(data[i] | (data[i + 1] << 8)));
  while (!wide.empty() && wide.back() == 0) wide.pop_back();
  return platform::utf16_to_utf8(wide);
}

// The activation callback of the registered class, reached as the toast
// stand-in reaches it.
HRESULT ActivateThroughClassObject(const std::string& aumid, const std::string& argument) {
  // The class id is derived from the application id by the same function that registration uses,
  // so the lookup finds a factory only after RegisterToastActivator has run for that id. Failures
  // come back as the HRESULT of the step that failed.
  GUID clsid{};
  if (!platform::com::parse_guid(GenerateClsidText(aumid), &clsid)) return E_FAIL;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, CLSCTX_ALL, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  INotificationActivationCallback* cb = nullptr;
  hr = factory->CreateInstance(nullptr, INotificationActivationCallback::kIid, reinterpret_cast<void**>(&cb));
  // A second CreateInstance passes an outer object, for which any non-null pointer will do; the
  // factory itself serves. It must be refused and leave the result pointer null. Its return value
  // is not stored in hr, which still belongs to the first call.
  IUnknown* aggregated = nullptr;
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IUnknown,
                                    reinterpret_cast<void**>(&aggregated)),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(aggregated, nullptr);
  // Released before hr is checked, so the factory is given back on the failing path too.
  factory->Release();
  if (FAILED(hr)) return hr;
  // Both wide strings are held in locals because Activate gets bare pointers into them, which must
  // stay valid during the call.
  const std::u16string app = platform::utf8_to_utf16(aumid), args = platform::utf8_to_utf16(argument);
  hr = cb->Activate(app.c_str(), args.c_str(), nullptr, 0);
  cb->Release();
  return hr;
}

// Runs first: no handler has been stored in this process yet.
TEST_F(HeraldTest, ActivationBeforeAnyHandlerAnswersOkAndChangesNothing) {
  // This throw can be seen only while nothing in the process has registered an activator, so it
  // has to come before the registration on the next line.
  EXPECT_THROW(EnsureRegistered(), std::runtime_error);
  RegisterToastActivator(kRebootAumid, "Settings", kSettingsIcon);
  const auto before = records();
  EXPECT_EQ(ActivateThroughClassObject(kRebootAumid, "action=dismissed"), S_OK);
  EXPECT_EQ(records(), before);
  // A handler stored later gets the arguments as they are, "%s" included.
  std::string got;
  OnActivated([&](const ActivatedEventArgs& e) { got = e.argument; });
  // The argument holds format specifiers on purpose: if it were ever used as a format string on
  // its way to the handler, the text received would differ.
  EXPECT_EQ(ActivateThroughClassObject(kRebootAumid, "action=%s%n"), S_OK);
  EXPECT_EQ(got, "action=%s%n");
  // The stored handler refers to the local variable got, so it is removed before the test returns;
  // a later activation would otherwise write to a dead object.
  OnActivated(nullptr);
}

TEST(HeraldTexts, EnglishTableAndBuiltInCopy) {
  EXPECT_EQ(ResourceText(kLangNeutral, 1028), "More Infomation");
  EXPECT_EQ(ResourceText(kLangNeutral, 1007),
            "Would you like to enable Self-Learning Voice ID without further reminders?\nBy selecting "
            "\"Yes\", this feature will be enabled automatically for your next meeting, and this "
            "reminder will no longer appear.");
  EXPECT_EQ(ResourceText(kLangEnglishUs, 1018),
            "It suppresses background noise, cancels out echo, and controls gain automatically.\nYou may "
            "turn Meeting Enhancements on to improve audio quality during calls.");
  // Text 1018 has no blanks after its commas in the built-in copy but has them in the resource
  // table. Both spellings are pinned, and the loop below leaves this id out of the comparison.
  EXPECT_EQ(BuiltInEnglish().at(1018),
            "It suppresses background noise,cancels out echo,and controls gain automatically.\nYou may "
            "turn Meeting Enhancements on to improve audio quality during calls.");
  // The ids run from 1001 to 1029 without a gap, which makes 29 texts.
  EXPECT_EQ(BuiltInEnglish().size(), 29u);
  for (int id = 1001; id <= 1029; ++id) {
    if (id != 1018) {
      EXPECT_EQ(BuiltInEnglish().at(id), ResourceText(kLangNeutral, id)) << id;
    }
    EXPECT_EQ(ResourceText(kLangEnglishUs, id), ResourceText(kLangNeutral, id)) << id;
    // Each translated table must have a text of its own for every id. Comparing with the neutral
    // text also catches an English line copied into a translation.
    for (uint16_t lang : {kLangFrench, kLangJapanese, kLangChineseSimplified, kLangChineseTraditional}) {
      EXPECT_FALSE(ResourceText(lang, id).empty()) << lang << " " << id;
      EXPECT_NE(ResourceText(lang, id), ResourceText(kLangNeutral, id)) << lang << " " << id;
    }
  }
}

TEST(HeraldTexts, LanguageChoiceByPreferredNames) {
  struct Case {
    std::vector<std::string> names;
    std::vector<uint16_t> candidates;
    uint16_t table;  // whose text 1002 comes back
  };
  // Each usable name gives two candidates: its full language id, then the same primary language
  // with the default sublanguage. For fr-CA, 0x0C0C keeps its low ten bits, 0x0C, and gets 0x0400,
  // giving 0x040C. In the same way zh-SG, 0x1004, becomes 0x0404 and so gets the traditional
  // table. The unknown xx-XX adds nothing and the next name is used; es-ES gives candidates that
  // have no table and ends at the neutral one.
  const Case cases[] = {
      {{"fr-CA"}, {0x0C0C, 0x040C}, kLangFrench},
      {{"es-ES"}, {0x0C0A, 0x040A}, kLangNeutral},
      {{"zh-HK"}, {0x0C04, 0x0404}, kLangChineseTraditional},
      {{"zh-SG"}, {0x1004, 0x0404}, kLangChineseTraditional},
      {{"xx-XX", "ja-JP"}, {0x0411, 0x0411}, kLangJapanese},
      {{"zh-CN"}, {0x0804, 0x0404}, kLangChineseSimplified},
      {{}, {}, kLangNeutral},
  };
  for (const Case& c : cases) {
    const std::string label = c.names.empty() ? "none" : c.names.back();
    EXPECT_EQ(CandidateLanguages(c.names), c.candidates) << label;
    EXPECT_EQ(LookUpText(CandidateLanguages(c.names), 1002), ResourceText(c.table, 1002)) << label;
    // 1000 and 1030 lie just outside the table on either side; an unknown id gives an empty text
    // in every language, with no fallback.
    EXPECT_EQ(LookUpText(CandidateLanguages(c.names), 1000), "") << label;
    EXPECT_EQ(LookUpText(CandidateLanguages(c.names), 1030), "") << label;
  }
}

// The rate rule at a set clock.
class RateRuleTest : public HeraldTest {
 protected:
  static constexpr int64_t kNow = 134100000000000000;  // late 2025
  // The base class comes first because it sets up the log, then the clock is fixed. The base
  // TearDown releases the clock again.
  void SetUp() override {
    HeraldTest::SetUp();
    platform::clock_testing::set_system_time(kNow);
  }
  // Takes the registry type and the raw bytes separately, so a test can also store forms that the
  // reader must reject.
  void SetOobe(uint32_t type, const std::vector<uint8_t>& bytes) {
    reg::Key key = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kLocalMachine, kOobeKey, reg::kWrite, &key), reg::kSuccess);
    reg::set_value(key, "OOBECompleteTimestamp", type, bytes.data(), uint32_t(bytes.size()));
    reg::close_key(key);
  }
  void SetOobeFiletime(int64_t ft) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &ft, 8);
    SetOobe(reg::kQword, b);
  }
  // The key is created first because writing the value does not create it. The assertions end only
  // this helper, not the test that called it.
  void SetCount(uint32_t count) {
    ASSERT_TRUE(RegistryHelper::createKey(kToastCounterPath));
    ASSERT_TRUE(RegistryHelper::writeDWORDValue(kToastCounterPath, "count", count));
  }
};

TEST_F(RateRuleTest, CountAgainstThirtyDaysAfterSetup) {
  struct Case {
    uint32_t count;
    int64_t since_setup;
    bool allowed;
  };
  // The count refuses from 5 upwards and only inside the window: 4 passes at fifteen days, 5 does
  // not. One tick before thirty days is still inside, exactly thirty days is outside. 0xFFFFFFFF
  // must be compared as unsigned; as a signed number it would be -1, below 5, and the toast would
  // be allowed.
  for (const Case c : {Case{4, kThirtyDays / 2, true}, Case{5, kThirtyDays / 2, false},
                       Case{5, kThirtyDays - 1, false}, Case{5, kThirtyDays, true},
                       Case{0xFFFFFFFF, kThirtyDays - 1, false}, Case{100, kThirtyDays * 2, true}}) {
    SetOobeFiletime(kNow - c.since_setup);
    SetCount(c.count);
    EXPECT_EQ(ShouldShowToast(), c.allowed) << c.count << " " << c.since_setup;
  }
  // Three of the six cases are refused: 5 at half the window, 5 one tick before its end, and
  // 0xFFFFFFFF. Each writes the line once.
  EXPECT_EQ(qktest::count_of(log(), "already toast 5 times within 30 days"), 3);
  EXPECT_NE(log().find("within30: 0"), std::string::npos);
  EXPECT_NE(log().find("toast count: 5"), std::string::npos);
}

TEST_F(RateRuleTest, NoCountCreatesOnlyTheKey) {
  SetOobeFiletime(kNow - 1000);
  // Checked before the call, so that the key found afterwards is known to come from
  // ShouldShowToast. The key must exist for a later write of the count, while a missing value is
  // read as 0.
  EXPECT_FALSE(RegistryHelper::keyExists(kToastCounterPath));
  EXPECT_TRUE(ShouldShowToast());
  EXPECT_TRUE(RegistryHelper::keyExists(kToastCounterPath));
  EXPECT_FALSE(RegistryHelper::valueExists(kToastCounterPath, "count"));
  EXPECT_NE(log().find("toast count: 0"), std::string::npos);
}

TEST_F(RateRuleTest, SetupTimeForms) {
  // A count of 5 holds for the whole test, so every answer below depends on the setup time alone:
  // a readable, recent time refuses, and one that cannot be evaluated allows.
  SetCount(5);
  // 16 bytes: a SYSTEMTIME ten days before the clock, so the count refuses.
  int64_t ten_days_ago = 0;
  {
    const int64_t t = kNow - kThirtyDays / 3;
    // Converts from 100-nanosecond ticks since 1601 to seconds since 1970, the form gmtime_r
    // takes.
    const time_t secs = time_t((t - platform::kFiletimeUnixEpoch) / 10000000);
    tm u{};
    gmtime_r(&secs, &u);
    // The eight words follow the order of SYSTEMTIME: year, month, weekday, day, hour, minute,
    // second, milliseconds. tm counts years from 1900 and months from 0, hence the two additions;
    // weekday and milliseconds are left at 0.
    const uint16_t w[8] = {uint16_t(u.tm_year + 1900), uint16_t(u.tm_mon + 1), 0, uint16_t(u.tm_mday),
                           uint16_t(u.tm_hour), uint16_t(u.tm_min), uint16_t(u.tm_sec), 0};
    std::vector<uint8_t> b(16);
    std::memcpy(b.data(), w, 16);
    SetOobe(reg::kBinary, b);
    ASSERT_TRUE(GetOobeCompleteTime(&ten_days_ago));
    // With the milliseconds stored as 0, only whole seconds survive, so the expected time has any
    // remainder below 10,000,000 ticks taken off.
    EXPECT_EQ(ten_days_ago, t - t % 10000000);
  }
  EXPECT_FALSE(ShouldShowToast());
  // 8 bytes of BINARY: a FILETIME.
  std::vector<uint8_t> b8(8);
  // Five ticks are half a microsecond, so this passes only if the eight bytes are taken as they
  // are, without rounding to seconds.
  const int64_t ft = kNow - 5;
  std::memcpy(b8.data(), &ft, 8);
  SetOobe(reg::kBinary, b8);
  int64_t read = 0;
  ASSERT_TRUE(GetOobeCompleteTime(&read));
  EXPECT_EQ(read, ft);
  // 12 bytes: invalid data, allowed.
  SetOobe(reg::kBinary, std::vector<uint8_t>(12, 1));
  EXPECT_TRUE(ShouldShowToast());
  EXPECT_NE(log().find("Failed to evaluate 30-day window 13"), std::string::npos);
  // A setup time in the future: allowed.
  SetOobeFiletime(kNow + 1);
  // Setup one tick after the clock gives a negative age. It must count as an error and allow the
  // toast, not as a very recent setup, which would refuse it at count 5.
  EXPECT_TRUE(ShouldShowToast());
  EXPECT_NE(log().find("Failed to evaluate 30-day window 1901"), std::string::npos);
  // A null output pointer is answered with false and an error code; it is not written through.
  EXPECT_FALSE(GetOobeCompleteTime(nullptr));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
}

TEST(HeraldToastXml, TextsOnlyAndTwoButtons) {
  // The first argument is the number of text elements, which stay empty in the XML. Without
  // buttons the actions element is left out altogether.
  EXPECT_EQ(ToastXmlText(1, {}),
            "<toast scenario=\"reminder\"><visual><binding template=\"ToastGeneric\"><text></text>"
            "</binding></visual></toast>");
  // The button arguments do not appear in this XML, only the labels do; the arguments show up
  // later in the toast's record.
  EXPECT_EQ(ToastXmlText(2, {{"Yes", "10061024"}, {"No", "10061025"}}),
            "<toast scenario=\"reminder\"><visual><binding template=\"ToastGeneric\"><text></text>"
            "<text></text></binding></visual><actions><action content=\"Yes\" "
            "activationType=\"background\"/><action content=\"No\" activationType=\"background\"/>"
            "</actions></toast>");
}

TEST_F(HeraldTest, ShownToastRecordCarriesTextsAndButtonArguments) {
  // Registration comes first, since the toast is shown under the registered application id.
  RegisterToastActivator(kVoiceIdAumid, "Dravon Smart Noise Cancellation", kNotifierIcon);
  BuildAndShowToast({"a & b", "second"}, {{"Yes", "1024"}, {"No", "1025"}});
  const auto names = records();
  ASSERT_EQ(names.size(), 1u);
  const std::string rec = qktest::read_file(platform::toast::folder() + "/" + names[0]);
  EXPECT_NE(rec.find(R"("launch":"action=dismissed")"), std::string::npos) << rec;
  // The ampersand arrives unescaped and does not break the XML, because the texts are not part of
  // the XML string that is loaded.
  EXPECT_NE(rec.find(R"("texts":["a & b","second"])"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"({"arguments":"action=1025","label":"No"})"), std::string::npos) << rec;
  EXPECT_NE(log().find("Toast XML: <toast scenario=\"reminder\">"), std::string::npos);
  EXPECT_NE(log().find("Toast shown successfully"), std::string::npos);
  // A label with a double quote does not load: logged, nothing written.
  BuildAndShowToast({"x"}, {{"say \"hi\"", "1"}});
  // The quote ends the content attribute early, so the XML is malformed. BuildAndShowToast must
  // log this without throwing to its caller, and the one record is still that of the first toast.
  EXPECT_EQ(records().size(), 1u);
  EXPECT_NE(log().find("send_toast hresult_error: 0x"), std::string::npos);
  ClearToastHistory();
  EXPECT_TRUE(records().empty());
}

TEST(HeraldClsid, Fnv1aVectorsThenTheSixAumids) {
  // The empty text gives the hash's starting value, since no byte is mixed in; the other two check
  // the order of XOR and multiplication.
  const std::pair<const char*, uint64_t> vectors[] = {
      {"", 0xcbf29ce484222325ull}, {"a", 0xaf63dc4c8601ec8cull}, {"foobar", 0x85944171f73967e8ull}};
  for (const auto& [text, hash] : vectors)
    EXPECT_EQ(Fnv1a64(reinterpret_cast<const uint8_t*>(text), std::strlen(text)), hash) << text;
  // The class id is computed from the application id and names the registry key of the activator,
  // so the results are pinned. A change in the derivation would move every registration to another
  // key.
  const std::pair<const char*, const char*> aumids[] = {
      {kLoudnessAumid, "12066559-2343-2354-1377-000000000000"},
      {kHeadsetAumid, "33460926-1425-9878-8180-000000000000"},
      {kVoiceIdAumid, "21018640-4762-1181-9390-000000000000"},
      {kEffectAumid, "13876030-9719-4882-8191-000000000000"},
      {kRebootAumid, "76064800-9176-9953-9690-000000000000"},
      {kNewVoiceIdModelAumid, "12169899-3325-0491-3512-000000000000"}};
  for (const auto& [aumid, clsid] : aumids) EXPECT_EQ(GenerateClsidText(aumid), clsid) << aumid;
}

TEST_F(HeraldTest, RegistrationEntriesOfEachKind) {
  struct Kind {
    const char* aumid;
    std::string display;
    const char* icon;
  };
  const Kind kinds[] = {{kLoudnessAumid, "Dravon Smart Nofitication", kNotifierIcon},
                        {kHeadsetAumid, "Dravon Smart Noise Cancellation", kNotifierIcon},
                        {kVoiceIdAumid, "Dravon Smart Noise Cancellation", kNotifierIcon},
                        {kEffectAumid, "Dravon Smart Noise Cancellation", kNotifierIcon},
                        {kRebootAumid, "Settings", kSettingsIcon},
                        {kNewVoiceIdModelAumid, "Dravon Smart Noise Cancellation", kNotifierIcon}};
  // The expected server command names the running program itself, here the test binary, and the
  // path is quoted so that blanks in it do not split the command.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  for (const Kind& k : kinds) {
    RegisterToastActivator(k.aumid, k.display, k.icon);
    const std::string clsid = GenerateClsidText(k.aumid);
    const std::string app = std::string("SOFTWARE\\Classes\\AppUserModelId\\") + k.aumid;
    EXPECT_EQ(sz_value("SOFTWARE\\Classes\\CLSID\\{" + clsid + "}\\LocalServer32", ""),
              "\"" + exe + "\" -ToastActivated");
    EXPECT_EQ(sz_value(app, "DisplayName"), k.display);
    EXPECT_EQ(sz_value(app, "IconUri"), k.icon);
    EXPECT_EQ(sz_value(app, "IconBackgroundColor"), kIconBackgroundColor);
    EXPECT_EQ(sz_value(app, "CustomActivator"), "{" + clsid + "}");
    // Registered again without an icon: the value goes, the rest stays.
    RegisterToastActivator(k.aumid, k.display, "");
    // Starts as true, so the false expected below can only come from sz_value finding no value.
    bool present = true;
    sz_value(app, "IconUri", &present);
    EXPECT_FALSE(present) << k.aumid;
    EXPECT_EQ(sz_value(app, "DisplayName"), k.display);
  }
}

TEST_F(HeraldTest, TokenRule) {
  const std::string token = kDefaultNotifierLaunchToken;
  EXPECT_TRUE(TokenAccepted(token));
  EXPECT_TRUE(TokenAccepted("x" + token + "y"));
  // One character short is refused, while extra text around the whole token is accepted: the
  // argument must contain the token, not equal it.
  EXPECT_FALSE(TokenAccepted(token.substr(0, 35)));
  EXPECT_FALSE(TokenAccepted(""));
  // Forty characters are more than the token has, so length alone must not be enough.
  EXPECT_FALSE(TokenAccepted(std::string(40, 'A')));
}

TEST_F(HeraldTest, PackageQueryAndLaunch) {
  // The machine description is written before the first query; it is where the installed package
  // comes from.
  qktest::write_file(root_.path() + "/machine.json",
                     R"({"packages":[{"family":"Qorvak.AudioSettings_q0rv4k7s1e9fm","full_names":["Full_1"]}]})");
  EXPECT_TRUE(IsPackageInstalled("Qorvak.AudioSettings_q0rv4k7s1e9fm"));
  EXPECT_NE(log().find("full package name Full_1"), std::string::npos);
  // The log is captured here to show that asking for a family that is not installed adds no line
  // at all, whereas a hit logs the full package name.
  const std::string before = log();
  EXPECT_FALSE(IsPackageInstalled("Other_1"));
  EXPECT_EQ(log(), before);
  // LaunchApp takes the family name and the application's id joined by "!", unlike the package
  // query, which takes the family alone. A failed launch comes back as an HRESULT and is also
  // logged with the id that was asked for.
  EXPECT_EQ(LaunchApp("Qorvak.AudioSettings_q0rv4k7s1e9fm!App"), S_OK);
  EXPECT_TRUE(FAILED(LaunchApp("Other_1!App")));
  EXPECT_NE(log().find("LaunchApp Other_1!App: Failed to Activate App."), std::string::npos);
}

}  // namespace
