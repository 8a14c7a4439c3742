/*
 * Drives the setting commands with JSON request text and compares the complete answer with the
 * text that envelope builds. SetUp installs a default document and logs a user on, but the service
 * context keeps its start values until a test calls LoadConfigToContext. The tests watch two
 * places: the context, which the get commands answer from, and the user's settings file, which
 * most of the set commands write. The last suite repeats one check over a table of documents, to
 * show which stored name counts as meeting mode.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command_test_util.h"

namespace {

using cmdtest::call;
using cmdtest::envelope;
using nlohmann::json;

struct SettingCommandsTest : cmdtest::CommandTest {
  void SetUp() override {
    CommandTest::SetUp();
    // The document has no key for the echo cancellation, speaker or angle switches, so what the
    // tests expect of those are start values even after a load.
    install_default(
        R"({"ui_version":"v7","supported_alg_types":["AI","Classic","Beam"],"algorithm_model_type":3,)"
        R"("aec_integration":"separate","enable_downlink_monitor":true})");
    log_on();
  }
  // Returns the raw text rather than parsed JSON, so a before and after comparison catches any
  // rewrite of the file.
  std::string settings_text() { return qktest::read_file(settings_path()); }
};

TEST_F(SettingCommandsTest, GetsAnswerTheStartValuesThenTheDocument) {
  // -1.797e308 is the lowest finite double, the angle before the first set. The whole answer is
  // spelled out here, which pins the header without help from envelope.
  EXPECT_EQ(call(R"({"request":"GetDOADetectionAngle"})"),
            R"({"Content":{"angle":-1.7976931348623157e+308},"Header":{"method":"response","qorvak_rpc_protocol":"RPC/2.1","status":"OK"}})");
  // The default document is already on disk but not yet loaded, so the list is still empty.
  EXPECT_EQ(call(R"({"request":"GetSupportedAlgTypes"})"), envelope(R"({"supported_alg_types":[]})"));

  LoadConfigToContext(GetServiceContext());
  struct Case {
    const char* request;
    const char* content;
  } cases[] = {
      {"GetUIVersion", R"({"ui_version":"v7"})"},
      {"GetSupportedAlgTypes", R"({"supported_alg_types":["AI","Classic","Beam"]})"},
      {"GetAlgModelType", R"({"algorithm_model_type":3})"},
      {"GetAECIntegration", R"({"aec_integration":"separate"})"},
      {"GetEnableDownlinkMonitor", R"({"enable_downlink_monitor":true})"},
      {"GetAlgType", R"({"algroithm_type":"AI"})"},
      {"GetUIState", R"({"ui_state":""})"},
      {"GetAECStatus", R"({"aec_status":true})"},
      {"GetDeepAECStatus", R"({"deepaec":true})"},
      {"GetSpeakerDetcSwitchState", R"({"enable_speaker_detection":false})"},
      {"GetDOADetectSwitchState", R"({"enable_doa_detection":false})"},
      {"IsMeetingMode", R"({"is_meeting_mode":false})"},
  };
  for (const Case& c : cases) {
    // A get command never reads its members.
    EXPECT_EQ(call(std::string(R"({"request":")") + c.request + R"(","aec_status":"junk"})"),
              envelope(c.content))
        << c.request;
  }
}

TEST_F(SettingCommandsTest, SetThenGetEverySwitchAndStoreIt) {
  // The request member and the stored key can differ: "enable" is stored as
  // "enable_apo_notification" and "deepaec" as "enable_deepaec".
  struct Case {
    const char* set;
    // Null where the table reads nothing back. The notification switch is checked in the file and,
    // after the loop, in the context.
    const char* get;
    const char* content;
    const char* key;  // null: never stored
    json stored;
  } cases[] = {
      {R"({"request":"EnableAPONotification","enable":false})", nullptr, nullptr,
       "enable_apo_notification", false},
      {R"({"request":"EnableDOADetection","enable_doa_detection":true})", "GetDOADetectSwitchState",
       R"({"enable_doa_detection":true})", "enable_doa_detection", true},
      {R"({"request":"EnableSpeakerDetection","enable_speaker_detection":true})",
       "GetSpeakerDetcSwitchState", R"({"enable_speaker_detection":true})", "enable_speaker_detection",
       true},
      {R"({"request":"SetAECStatus","aec_status":false})", "GetAECStatus", R"({"aec_status":false})",
       "aec_status", false},
      {R"({"request":"SetAlgType","algroithm_type":"NotListed"})", "GetAlgType",
       R"({"algroithm_type":"NotListed"})", "algroithm_type", "NotListed"},
      {R"({"request":"SetDeepAECStatus","deepaec":false})", "GetDeepAECStatus", R"({"deepaec":false})",
       "enable_deepaec", false},
      {R"({"request":"SetDOADetectionAngle","angle":90})", "GetDOADetectionAngle", R"({"angle":90.0})",
       nullptr, nullptr},
  };
  // The cases share one context and one file. Each boolean is set to the opposite of its start
  // value, so a set without effect would show.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(call(c.set), envelope("null"));
    if (c.get) {
      EXPECT_EQ(call(std::string(R"({"request":")") + c.get + "\"}"), envelope(c.content));
    }
    const std::string text = settings_text();
    const json doc = json::parse(text);
    EXPECT_EQ(text, doc.dump());  // compact, keys sorted
    if (c.key) {
      // A missing key yields a null value here and fails the comparison instead of throwing.
      EXPECT_EQ(doc.value(c.key, json()), c.stored);
    }
  }
  // The angle was set last and read back as 90.0, yet it lives only in the context.
  EXPECT_FALSE(json::parse(settings_text()).contains("angle"));
  EXPECT_FALSE(GetServiceContext().enable_apo_notification);
}

// A missing member has three outcomes: the two echo cancellation sets store the current value, the
// Enable commands succeed without touching the file, and the angle is refused.
TEST_F(SettingCommandsTest, AbsentMembers) {
  // Stores the current value even without its member.
  EXPECT_EQ(call(R"({"request":"SetAECStatus"})"), envelope("null"));
  EXPECT_EQ(json::parse(settings_text()).value("aec_status", json()), json(true));
  EXPECT_EQ(call(R"({"request":"SetDeepAECStatus"})"), envelope("null"));
  EXPECT_EQ(json::parse(settings_text()).value("enable_deepaec", json()), json(true));

  const std::string before = settings_text();
  for (const char* request : {R"({"request":"EnableSpeakerDetection"})",
                              R"({"request":"EnableDOADetection"})",
                              R"({"request":"EnableAPONotification"})"}) {
    EXPECT_EQ(call(request), envelope("null")) << request;
    EXPECT_EQ(settings_text(), before) << request;
  }

  // Gives the angle a known value first, so the last line can show that the refused request left
  // it alone.
  call(R"({"request":"SetDOADetectionAngle","angle":-12.5})");
  EXPECT_EQ(call(R"({"request":"SetDOADetectionAngle"})"), envelope("null", "Bad Parameters"));
  EXPECT_EQ(call(R"({"request":"GetDOADetectionAngle"})"), envelope(R"({"angle":-12.5})"));
}

TEST_F(SettingCommandsTest, WrongTypesChangeNothing) {
  // Two valid sets give the file content and the context known values. The angle takes the integer
  // 45, while true is refused below.
  call(R"({"request":"SetAlgType","algroithm_type":"AI"})");
  call(R"({"request":"SetDOADetectionAngle","angle":45})");
  const std::string before = settings_text();
  const char* requests[] = {
      R"({"request":"EnableSpeakerDetection","enable_speaker_detection":1})",
      R"({"request":"EnableDOADetection","enable_doa_detection":"true"})",
      R"({"request":"EnableAPONotification","enable":null})",
      R"({"request":"SetAECStatus","aec_status":0})",
      R"({"request":"SetDeepAECStatus","deepaec":[]})",
      R"({"request":"SetAlgType","algroithm_type":3})",
      R"({"request":"SetDOADetectionAngle","angle":"x"})",
      R"({"request":"SetDOADetectionAngle","angle":true})",
  };
  for (const char* request : requests) {
    EXPECT_EQ(call(request), envelope("null", "Bad Parameters")) << request;
    EXPECT_EQ(settings_text(), before) << request;
  }
  // The file alone would not reveal a handler that changed the context before refusing the
  // request.
  const ServiceContext& c = GetServiceContext();
  EXPECT_FALSE(c.enable_speaker_detection);
  EXPECT_FALSE(c.enable_doa_detection);
  EXPECT_TRUE(c.enable_apo_notification);
  EXPECT_TRUE(c.aec_status);
  EXPECT_TRUE(c.enable_deepaec);
  EXPECT_EQ(c.algroithm_type, "AI");
  EXPECT_EQ(c.doa_detection_angle, 45.0);
}

TEST_F(SettingCommandsTest, EchoCancellationReadsFalseOnlyWhileTheUiIsExactlyDisable) {
  // "Disable" and "disable " with a trailing space both answer true, so the comparison neither
  // folds case nor trims.
  struct Case {
    const char* ui_state;
    bool answered;
  } cases[] = {{"disable", false}, {"Disable", true}, {"enable", true}, {"disable ", true}};
  for (const Case& c : cases) {
    ServiceContext& ctx = GetServiceContext();
    {
      // The guard's block ends before the calls, so a handler that takes settings_lock does not
      // wait on this thread.
      std::lock_guard lk(ctx.settings_lock);
      ctx.ui_state = c.ui_state;
    }
    const std::string b = c.answered ? "true" : "false";
    EXPECT_EQ(call(R"({"request":"GetAECStatus"})"), envelope(R"({"aec_status":)" + b + "}")) << c.ui_state;
    EXPECT_EQ(call(R"({"request":"GetDeepAECStatus"})"), envelope(R"({"deepaec":)" + b + "}")) << c.ui_state;
    EXPECT_TRUE(ctx.aec_status);  // the stored value is untouched
  }
}

struct MeetingCase {
  const char* name;
  const char* default_document;
  const char* user_settings;  // null: none
  bool meeting;
};

// CommandTest is a plain fixture, so the parameter interface is added beside it to make TEST_P
// usable.
struct MeetingModeTest : cmdtest::CommandTest, ::testing::WithParamInterface<MeetingCase> {};

// Only the base SetUp runs here. Each case puts its documents in place before LoadConfigToContext
// reads them.
TEST_P(MeetingModeTest, ReadsThePlainName) {
  install_default(GetParam().default_document);
  log_on();
  if (GetParam().user_settings) qktest::write_file(settings_path(), GetParam().user_settings);
  LoadConfigToContext(GetServiceContext());
  EXPECT_EQ(call(R"({"request":"IsMeetingMode"})"),
            envelope(std::string(R"({"is_meeting_mode":)") + (GetParam().meeting ? "true" : "false") + "}"));
}

// 0 and a missing value read false, 1 and 5 read true. A user value counts under the plain name,
// but not under the "usb::" prefix.
const MeetingCase kMeetingCases[] = {
    {"NoValue", "{}", nullptr, false},
    {"Zero", R"({"uplink__meeting_mode":0})", nullptr, false},
    {"One", R"({"uplink__meeting_mode":1})", nullptr, true},
    {"OnlyUnderADeviceType", "{}",
     R"({"store_int_map":{"usb::uplink__meeting_mode":{"type":"int","value":1}}})", false},
    {"UserPlainName", "{}", R"({"store_int_map":{"uplink__meeting_mode":{"type":"int","value":5}}})",
     true},
};
// The name becomes the suffix of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, MeetingModeTest, ::testing::ValuesIn(kMeetingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
