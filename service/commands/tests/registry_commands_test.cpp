/*
 * Exercises the commands that write numbers and strings to the registry and the one that tells a
 * client where a setting lives. Requests go through the dispatcher as text, and the tests then
 * read the registry directly to see what was stored. That second look matters because an echoed
 * answer alone does not show whether a value was written.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "RegistryHelper.h"
#include "command_test_util.h"

namespace {

using cmdtest::call;
using cmdtest::envelope;
using nlohmann::json;

const std::string kStatus = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\QorvakStatus";

// Creates the keys beforehand because SetRegInfo does not create missing ones. The Other key
// exists on purpose: a refused write there cannot be explained by an absent key.
struct RegistryCommandsTest : cmdtest::CommandTest {
  void SetUp() override {
    CommandTest::SetUp();
    RegisterRegistryCommands();
    for (const std::string& key : {kStatus, kStatus + "\\VisualAudio", kStatus + "\\SelfLernning",
                                   std::string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Other")})
      ASSERT_TRUE(RegistryHelper::createKey(key));
  }
  // The write commands echo the request, so the expected answer is the request parsed and dumped
  // again, which gives it the library's member order and spacing.
  static std::string copy(const std::string& request, const char* status = "OK") {
    return envelope(json::parse(request).dump(), status);
  }
  static uint32_t dword(const std::string& path, const std::string& name) {
    return RegistryHelper::readDWORDValue(path, name);
  }
};

// A level is cut toward zero and then reduced to its low 32 bits. So -2.9 becomes -2 and is stored
// as 4294967294, while 4294967298 is 2 above 2^32 and is stored as 2. Without a reg_key the value
// is named RMSLevel.
TEST_F(RegistryCommandsTest, SetRmsStoresTheLowBitsUnderTheStatusKey) {
  // Logging to a file has to be on before the requests, since the test later searches that file.
  ASSERT_TRUE(InitLogging(settings(LOG_TO_FILE, LS_VERBOSE)));
  struct Case {
    const char* request;
    const char* name;
    uint32_t stored;
  } cases[] = {
      {R"({"request":"SetRMS","level":3267887104})", "RMSLevel", 3267887104u},
      {R"({"request":"SetRMS","level":-1,"reg_key":"EnvNoiseLevel"})", "EnvNoiseLevel", 4294967295u},
      {R"({"request":"SetRMS","level":2.9})", "RMSLevel", 2},
      {R"({"request":"SetRMS","level":-2.9})", "RMSLevel", 4294967294u},
      {R"({"request":"SetRMS","level":4294967298})", "RMSLevel", 2},
      {R"({"request":"SetRMS","level":true})", "RMSLevel", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.request), copy(c.request)) << c.request;
    EXPECT_EQ(dword(kStatus, c.name), c.stored) << c.request;
  }
  // The log shows the stored bits as a 32-bit float: 3267887104 is 0xC2C80000, which is -100.
  EXPECT_NE(qktest::read_file(log_file(native("C:\\QorvakTest"))).find("key = RMSLevel, pLevel = -100.000000"),
            std::string::npos);

  // A level of the wrong type is an error, but a missing level is echoed with OK; neither of them
  // stores a value.
  EXPECT_EQ(call(R"({"request":"SetRMS","level":"7","reg_key":"Text"})"), envelope("null", "Bad Parameters"));
  EXPECT_EQ(call(R"({"request":"SetRMS","reg_key":"Absent"})"), copy(R"({"request":"SetRMS","reg_key":"Absent"})"));
  for (const char* name : {"Text", "Absent"})
    EXPECT_FALSE(RegistryHelper::valueExists(kStatus, name)) << name;
}

// A path is taken relative to the local machine hive, while full_path must name the hive itself.
// Case is ignored in the path but not in the type, so DWORD is refused, and a missing type writes
// a number. The key must be the status key or lie below it as whole components: QorvakStatusX
// fails although it starts with the same text, and dot, double-dot or empty components are
// refused. QorvakStatus\..\..\Other would otherwise reach the existing SOFTWARE\Other.
TEST_F(RegistryCommandsTest, SetRegInfoWritesOnlyInsideTheStatusKey) {
  struct Case {
    std::string request;
    // False also means that the answer still echoes the request, with Bad Parameters as its
    // status; a member of the wrong type gets null instead.
    bool written;
  } cases[] = {
      {R"({"request":"SetRegInfo","path":"SOFTWARE\\WOW6432Node\\QorvakStatus\\VisualAudio","key":"mouth_state","value":3})", true},
      {R"({"request":"SetRegInfo","type":"string","full_path":"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\QorvakStatus\\SelfLernning","key":"IsMeeting","value":"1"})", true},
      {R"({"request":"SetRegInfo","type":"dword","path":"software\\wow6432node\\qorvakstatus","key":"Top","value":1})", true},
      // A missing key is never created.
      {R"({"request":"SetRegInfo","path":"SOFTWARE\\WOW6432Node\\QorvakStatus\\Missing","key":"x","value":1})", false},
      {R"({"request":"SetRegInfo","type":"DWORD","path":"SOFTWARE\\WOW6432Node\\QorvakStatus","key":"Upper","value":1})", false},
      {R"({"request":"SetRegInfo","type":"binary","path":"SOFTWARE\\WOW6432Node\\QorvakStatus","key":"Bin"})", false},
      // Outside the status key, in either branch.
      {R"({"request":"SetRegInfo","path":"SOFTWARE\\Other","key":"x","value":1})", false},
      {R"({"request":"SetRegInfo","path":"SOFTWARE\\WOW6432Node\\QorvakStatus\\..\\..\\Other","key":"x","value":1})", false},
      {R"({"request":"SetRegInfo","path":"SOFTWARE\\WOW6432Node\\QorvakStatus\\.\\VisualAudio","key":"x","value":1})", false},
      {R"({"request":"SetRegInfo","path":"SOFTWARE\\WOW6432Node\\QorvakStatus\\\\VisualAudio","key":"x","value":1})", false},
      {R"({"request":"SetRegInfo","path":"SOFTWARE\\WOW6432Node\\QorvakStatusX","key":"x","value":1})", false},
      {R"({"request":"SetRegInfo","path":"SOFTWARE\\WOW6432Node","key":"x","value":1})", false},
      {R"({"request":"SetRegInfo","key":"x","value":1})", false},
      {R"({"request":"SetRegInfo","type":"string","full_path":"HKEY_LOCAL_MACHINE\\SOFTWARE\\Other","key":"x","value":"1"})", false},
      {R"({"request":"SetRegInfo","type":"string","full_path":"HKEY_CURRENT_USER\\SOFTWARE\\WOW6432Node\\QorvakStatus","key":"x","value":"1"})", false},
      {R"({"request":"SetRegInfo","type":"string","full_path":"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\QorvakStatus\\..\\..\\Other","key":"x","value":"1"})", false},
      {R"({"request":"SetRegInfo","type":"string","full_path":"SOFTWARE\\WOW6432Node\\QorvakStatus","key":"x","value":"1"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.request), copy(c.request, c.written ? "OK" : "Bad Parameters")) << c.request;
  }
  EXPECT_EQ(dword(kStatus + "\\VisualAudio", "mouth_state"), 3u);
  EXPECT_EQ(RegistryHelper::readValue(kStatus + "\\SelfLernning", "IsMeeting"), "1");
  EXPECT_EQ(dword(kStatus, "Top"), 1u);
  EXPECT_FALSE(RegistryHelper::keyExists(kStatus + "\\Missing"));
  // The refused rows use value names of their own, so finding one of these would show that a
  // refusal had still written something.
  for (const char* name : {"Upper", "Bin", "x"}) EXPECT_FALSE(RegistryHelper::valueExists(kStatus, name)) << name;
  EXPECT_FALSE(RegistryHelper::valueExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Other", "x"));
  EXPECT_FALSE(RegistryHelper::valueExists(kStatus + "\\VisualAudio", "x"));
  // This is a lower bound: fourteen rows are refused, and those turned down for their type or a
  // missing key need not log this text.
  EXPECT_TRUE(count_logged("refused key") >= 9);

  // Wrong member types are the dispatcher's "Bad Parameters", nothing written.
  EXPECT_EQ(call(R"({"request":"SetRegInfo","path":"SOFTWARE\\WOW6432Node\\QorvakStatus","key":"T","value":"1"})"),
            envelope("null", "Bad Parameters"));
  EXPECT_FALSE(RegistryHelper::valueExists(kStatus, "T"));
}

// The location is given only if the internal device type lists auto_speaker_extraction; other
// entries beside it do no harm. The request type and the key in the answer are spelled differently
// and cannot be swapped: SelfLernning as a type is refused.
TEST_F(RegistryCommandsTest, SelfLearningLocation) {
  // The configuration is installed before the instance is fetched and asserted.
  install_default("{}");
  Config* config = Config::instance();
  ASSERT_TRUE(config);
  struct Case {
    const char* request;
    std::set<std::string> internal;  // empty: no entry
    std::string answer;
  } cases[] = {
      {R"({"request":"GetRegInfoFromServer","type":"SelfLearnning"})", {"auto_speaker_extraction", "x"},
       envelope(R"({"key":"Opened","path":"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\QorvakStatus\\SelfLernning","supported":true})")},
      {R"({"request":"GetRegInfoFromServer","type":"SelfLearnning"})", {"uplink"}, envelope(R"({"supported":false})")},
      {R"({"request":"GetRegInfoFromServer","type":"SelfLearnning"})", {}, envelope(R"({"supported":false})")},
      {R"({"request":"GetRegInfoFromServer","type":"SelfLernning"})", {"auto_speaker_extraction"},
       envelope("null", "Bad Parameters")},
      {R"({"request":"GetRegInfoFromServer"})", {"auto_speaker_extraction"}, envelope("null", "Bad Parameters")},
  };
  for (const Case& c : cases) {
    {
      // The inner block releases the lock before the request is sent, leaving the handler free to
      // take it.
      auto lk = Config::lock_members();
      // Clears the previous row's entry, so an empty set tests a type that is absent altogether,
      // not one with an empty list.
      config->supported_functions_by_type.clear();
      if (!c.internal.empty()) config->supported_functions_by_type["internal"] = c.internal;
    }
    EXPECT_EQ(call(c.request), c.answer) << c.request;
  }
}

}  // namespace
