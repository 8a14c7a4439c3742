/*
 * Runs the endpoint utilities against a simulated machine, described by a machine.json file under
 * the test root and by registry keys. Tests of the id text alone need no machine; the rest use a
 * fixture that starts logging to memory and writes the machine first, then check return values and
 * often the logged lines. Some tests rewrite machine.json midway and expect the next query to
 * follow it. Tests that depend on registry contents make one machine query beforehand, because
 * that loads the machine.
 */
#include "audio_device_utils.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <regex>

#include "RegistryHelper.h"
#include "log_test_util.h"
#include "machine_fixture.h"

namespace {

using namespace audio_device_utils;
namespace fx = qktest::machine;

constexpr const char* kAudio =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";

struct DevUtilsTest : svctest::LoggerTest {
  void SetUp() override {
    LoggerTest::SetUp();
    // Verbose level keeps the low-severity lines that several tests count. A failure here leaves
    // SetUp before the machine is written.
    ASSERT_TRUE(InitLogging(settings(LOG_TO_MEMORY, LS_VERBOSE)));
    fx::write_fixture(root);
  }
  std::vector<std::string> ring_lines() { return lines(dump_ring()); }
  // Lines of the ring whose text holds `part`.
  int count(const std::vector<std::string>& all, const std::string& part) {
    // Adds one per matching line, however often the text occurs within it.
    int n = 0;
    for (const std::string& l : all) n += l.find(part) != std::string::npos;
    return n;
  }
};

// Hex digits pass in either case and the third number may be 0 or 1. The cases ending in x and in
// a newline show that the match must reach the very end of the text.
TEST(EndpointIdTest, PatternAcceptsOnlyWholeIds) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"{0.0.1.00000000}.{a1b2c3d4-0001-4000-8000-00000000000a}", true},
      {"{0.0.1.00000000}.{A1B2C3D4-0001-4000-8000-00000000000A}", true},
      {"{0.0.0.00000000}.{a1b2c3d4-0001-4000-8000-00000000000a}", true},
      {"{0.0.1.00000000}.{a1b2c3d4-0001-4000-8000-00000000000a}x", false},
      {"{0.0.1.00000000}.{a1b2c3d4-0001-4000-8000-00000000000a}\n", false},
      {"{0.0.2.00000000}.{a1b2c3d4-0001-4000-8000-00000000000a}", false},
      {"{0.0.1.00000000}.a1b2c3d4-0001-4000-8000-00000000000a", false},
      {"{0.0.1.00000000}.{a1b2c3d4-0001-4000-8000-00000000000g}", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_endpoint_id(c.id), c.valid) << c.id;
}

TEST(EndpointIdTest, VeryLongClientTextIsRefusedWithoutMatching) {
  // Long enough to exhaust a small stack inside the matcher.
  const std::string id = "{0.0.1.00000000}.{" + std::string(5000, 'a') + "}";
  EXPECT_FALSE(is_valid_endpoint_id(id));
  uint32_t type = 255;
  // A refused id must also leave the caller's type as it was, hence the check for 255 after the
  // call.
  EXPECT_FALSE(get_device_type(id, type));
  EXPECT_EQ(type, 255u);
}

// Client text reaches the id test on the service's request threads; a
// thread with a 1 MB stack must survive any length.
TEST(EndpointIdTest, LongTextsOnASmallStack) {
  // Each text is long in a different place: inside the second group, as repeated opening braces,
  // after a complete valid id, and within the prefix digits.
  std::vector<std::string> texts = {
      "{0.0.1.00000000}.{" + std::string(5000, 'a') + "}",
      std::string(5000, '{'),
      "{0.0.1.00000000}.{a1b2c3d4-0001-4000-8000-00000000000a}" + std::string(100000, 'a'),
      "{0.0.1." + std::string(100000, '0') + "}"};
  // Carries the texts into the thread and the tally back out. The thread function captures
  // nothing, as pthread_create takes a plain function pointer, so everything passes through this
  // struct.
  struct Arg {
    const std::vector<std::string>* texts;
    int accepted = 0;
  } arg{&texts};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 1 << 20 is 1,048,576 bytes, the 1 MB stack under test.
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr,
                           [](void* p) -> void* {
                             auto* a = static_cast<Arg*>(p);
                             for (const std::string& s : *a->texts) {
                               uint32_t type = 255;
                               // Each call that accepts a text adds one, so a final zero means
                               // that all five functions refused all four texts. The enhancement
                               // switch is compared with 0 because its neutral result is 1.
                               a->accepted += is_valid_endpoint_id(s);
                               a->accepted += get_device_type(s, type);
                               a->accepted += get_audio_enhancement(s) == 0;
                               a->accepted += is_qorvak_driver_installed_correctly(s);
                               a->accepted += !get_hid_from_endpoint(s).empty();
                             }
                             return nullptr;
                           },
                           &arg),
            0);
  // The tally is read only after the join, when the thread can no longer write to it.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(arg.accepted, 0);
}

// The bare prefix and the prefix with arbitrary text after it both give 1, so a flow is no proof
// that the id is valid. An unknown prefix and empty text give 2.
TEST(EndpointIdTest, DataFlowByPrefixOnly) {
  struct Case {
    std::string id;
    int flow;
  } cases[] = {
      {"{0.0.0.00000000}.{a1b2c3d4-0001-4000-8000-00000000000a}", 0},
      {"{0.0.1.00000000}.{a1b2c3d4-0001-4000-8000-00000000000a}", 1},
      {"{0.0.1.00000000}", 1},
      {"{0.0.1.00000000}anything", 1},
      {"{0.0.2.00000000}.{a1b2c3d4-0001-4000-8000-00000000000a}", 2},
      {"", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(get_dataflow_from_endpoint(c.id), c.flow) << c.id;
}

// The last literal is split after \x81 because b is itself a hex digit and would otherwise be read
// as part of the escape.
TEST(AnsiTest, CodePageText) {
  EXPECT_EQ(ansi_to_wide(""), u"");
  EXPECT_EQ(ansi_to_wide("abc"), u"abc");
  // 0xE9 is e-acute and 0x80 the euro sign in the ANSI code page.
  EXPECT_EQ(ansi_to_wide("caf\xE9 \x80"), u"caf\u00E9 \u20AC");
  // Bytes the code page leaves undefined become the replacement character.
  EXPECT_EQ(ansi_to_wide("a\x81" "b"), u"a\uFFFDb");
}

TEST_F(DevUtilsTest, EachFixtureEndpointGetsItsHardwareIdAndType) {
  struct Case {
    std::string id;
    std::wstring hid;
    uint32_t type;
  } cases[] = {
      {fx::kMicArray, kInternalHardwareId, 0},
      {fx::kJackHeadset, kInternalHardwareId, 1},
      {fx::kBtHeadset, L"VID&0002054C_PID&0D58", 2},
      {fx::kUsbByProperty, L"vid_046d&pid_0a8f", 3},
      {fx::kUsbByTree, L"VID_0B0E&PID_24C8", 3},
      {fx::kHdmiOut, L"", 4},
      {fx::kNoJackInterface, L"", 255},
      {fx::kNoJacks, L"", 255},
      // Equal name prefixes with a Bluetooth and a USB device: USB wins.
      {fx::kNamedLikeBoth, L"VID_0B0E&PID_0300", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_hid_from_endpoint(c.id), c.hid) << c.id;
    // Reset for each case, so a type left by the previous endpoint can't pass for this one's.
    uint32_t type = 255;
    // True means that the query ran, not that it found a type: the two endpoints expected to stay
    // at 255 return true as well.
    EXPECT_TRUE(get_device_type(c.id, type)) << c.id;
    EXPECT_EQ(type, c.type) << c.id;
  }
}

TEST_F(DevUtilsTest, UnclassifiableDriversLogWhy) {
  uint32_t type = 255;
  ASSERT_TRUE(get_device_type(fx::kNoJackInterface, type));
  ASSERT_TRUE(get_device_type(fx::kNoJacks, type));
  const auto all = ring_lines();
  EXPECT_EQ(count(all, "IKsJackDescription not supported"), 1);
  // -2147467262 is kENoInterface, 0x80004002, printed as a signed 32-bit number.
  EXPECT_EQ(count(all, "GetKsJackDescription failed -2147467262"), 1);
  EXPECT_EQ(count(all, "IKsJackDescription says there are no jacks"), 1);
  // Counts lines that end right after "return device type ", 19 characters with the trailing
  // space, meaning no type name followed. The size test keeps l.size() - 19 from wrapping on
  // shorter lines. Both endpoints above stay unclassified, hence 2.
  int empty_type_lines = 0;
  for (const std::string& l : all)
    empty_type_lines += l.size() >= 19 && l.compare(l.size() - 19, 19, "return device type ") == 0;
  EXPECT_EQ(empty_type_lines, 2);
}

TEST_F(DevUtilsTest, InvalidIdLogsOneWarningAndTouchesNothing) {
  const std::string bad = "{0.0.1.00000000}.{not-a-guid}";
  EXPECT_EQ(get_hid_from_endpoint(bad), L"");
  const auto all = ring_lines();
  // Exactly one line shows that no later step logged anything, and stopping here otherwise keeps
  // all[0] valid.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].find("WARNING"), std::string::npos);
  EXPECT_NE(all[0].find("invalid endpint " + bad), std::string::npos);
}

TEST_F(DevUtilsTest, ChangedMachineFileIsSeenByTheNextQuery) {
  // This query comes before the rewrite so that a cached answer would show up as a failure below.
  EXPECT_EQ(get_friendly_name_from_endpoint(fx::kMicArray), L"Realtek(R) Audio");
  std::string text = fx::fixture_json();
  // 36 is the length of the text searched for, quotes included. If the fixture's wording or
  // spacing changes, find returns npos and replace throws.
  text.replace(text.find("\"interface_name\": \"Realtek(R) Audio\""), 36,
               "\"interface_name\": \"Other Codec\"");
  qktest::write_file(root.path() + "/machine.json", text);
  EXPECT_EQ(get_friendly_name_from_endpoint(fx::kMicArray), L"Other Codec");
}

TEST_F(DevUtilsTest, FriendlyNames) {
  // The trailing spaces are part of the expected names, so callers comparing v2 names can't count
  // on trimmed text.
  EXPECT_EQ(get_friendly_name_from_endpointv2(fx::kMicArray), L"Microphone Array ");
  EXPECT_EQ(get_friendly_name_from_endpointv2(fx::kUsbByProperty), L"Microphone ");
  EXPECT_EQ(get_friendly_name_from_endpointv2(fx::kUsbByTree), L"Headset Microphone");
  EXPECT_EQ(get_friendly_name_from_endpoint(fx::kHdmiOut), L"Intel(R) Display Audio");
  // A well-formed id that the machine doesn't list gives empty text, as a failure does.
  EXPECT_EQ(get_friendly_name_from_endpoint("{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}"),
            L"");
  EXPECT_TRUE(is_headset_by_formfactor(fx::kJackHeadset));
  EXPECT_FALSE(is_headset_by_formfactor(fx::kMicArray));
}

TEST_F(DevUtilsTest, DefaultEndpointsPerFlow) {
  EXPECT_EQ(get_default_dev_endpointid(0), fx::kHdmiOut);
  EXPECT_EQ(get_default_dev_endpointid(1), fx::kMicArray);
  qktest::write_file(root.path() + "/machine.json", R"({"endpoints": []})");
  EXPECT_EQ(get_default_dev_endpointid(0), "");
}

TEST_F(DevUtilsTest, RegistryEndpointsRenderFirstRemovedOnesIncluded) {
  EXPECT_EQ(get_default_dev_endpointid(1), fx::kMicArray);  // loads the machine
  // An endpoint the machine no longer lists keeps its key.
  ASSERT_TRUE(RegistryHelper::createKey(std::string(kAudio) +
                                        "Render\\{a1b2c3d4-0000-4000-8000-000000000001}"));
  // Flow 2 asks for both flows. The registry key holds only the second group, so the expected id
  // for the added key has the render prefix in front.
  const std::vector<std::string> all = enum_endpoints_from_registry(2);
  const std::vector<std::string> expected = {
      "{0.0.0.00000000}.{a1b2c3d4-0000-4000-8000-000000000001}",
      fx::kHdmiOut, fx::kNoJackInterface, fx::kNamedLikeBoth,
      fx::kMicArray, fx::kJackHeadset, fx::kBtHeadset, fx::kUsbByProperty, fx::kUsbByTree,
      fx::kNoJacks};
  EXPECT_EQ(all, expected);
  // The ten ids above split into six capture and four render ones, the removed endpoint counting
  // among the latter.
  EXPECT_EQ(enum_endpoints_from_registry(1).size(), 6u);
  EXPECT_EQ(enum_endpoints_from_registry(0).size(), 4u);
}

TEST_F(DevUtilsTest, AudioEnhancementReadsTheEndpointsOwnBranch) {
  (void)get_default_dev_endpointid(1);
  struct Case {
    std::string id;
    int expected;
  } cases[] = {
      {fx::kMicArray, 0},       // switched off
      {fx::kJackHeadset, 1},    // 0: on
      {fx::kBtHeadset, 1},      // 2: on, without a line
      {fx::kUsbByTree, 1},      // no value
      {fx::kHdmiOut, 0},        // a render endpoint switched off reads off
      {"{0.0.1.00000000}.{bad}", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(get_audio_enhancement(c.id), c.expected) << c.id;
  // Widening character by character is enough because endpoint ids are ASCII.
  EXPECT_EQ(get_audio_enhancement_w(std::wstring(fx::kMicArray.begin(), fx::kMicArray.end())), 0);
  const auto all = ring_lines();
  // The three disabled lines come from the microphone array, the HDMI output and the wide call,
  // which asks for the array again. Only the stored 0 of the jack headset logs enabled; a missing
  // value and an invalid id give 1 without that line.
  EXPECT_EQ(count(all, "audio enhencement disabled"), 3);
  EXPECT_EQ(count(all, "audio enhencement enabled"), 1);
}

TEST_F(DevUtilsTest, DriverInstalledCheck) {
  (void)get_default_dev_endpointid(1);
  // Downlink APO alone under ",14" counts; the ",100" marker counts.
  EXPECT_TRUE(is_qorvak_driver_installed_correctly(fx::kMicArray));
  EXPECT_TRUE(is_qorvak_driver_installed_correctly(fx::kJackHeadset));
  // The refusals cover a capture endpoint, a render endpoint and text that isn't an id, which
  // gives plain false.
  EXPECT_FALSE(is_qorvak_driver_installed_correctly(fx::kBtHeadset));
  EXPECT_FALSE(is_qorvak_driver_installed_correctly(fx::kHdmiOut));
  EXPECT_FALSE(is_qorvak_driver_installed_correctly("nonsense"));
}

TEST_F(DevUtilsTest, AudioBusDevicesKeepAcpByFirstHardwareIdOnly) {
  const auto devices = list_audio_bus_devices();
  std::vector<std::wstring> names;
  for (const auto& d : devices) names.push_back(d.name);
  const std::vector<std::wstring> expected = {L"Realtek(R) Audio", L"Display codec",
                                              L"AMD Audio CoProcessor", L"Intel(R) Display Audio"};
  // Vectors compare element by element, so the order of the devices is checked too.
  EXPECT_EQ(names, expected);
  // Stops the test on a wrong count, since the next line indexes the list and the name check above
  // doesn't stop it.
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].hardware_ids.size(), 2u);
}

TEST_F(DevUtilsTest, BadMachineFileGivesNeutralResults) {
  // The bodies fail at different depths: broken syntax, an object where a list belongs, and a
  // number where an id's text belongs.
  for (const char* body : {"{not json", R"({"endpoints": {"id": 1}})",
                           R"({"endpoints": [{"id": 5}]})"}) {
    qktest::write_file(root.path() + "/machine.json", body);
    uint32_t type = 255;
    // Here the query returns false, unlike for an endpoint that is found but can't be classified,
    // which returns true with 255.
    EXPECT_FALSE(get_device_type(fx::kMicArray, type)) << body;
    EXPECT_EQ(type, 255u);
    EXPECT_EQ(get_hid_from_endpoint(fx::kMicArray), L"") << body;
    EXPECT_EQ(get_friendly_name_from_endpoint(fx::kMicArray), L"") << body;
    EXPECT_TRUE(list_audio_bus_devices().empty()) << body;
    EXPECT_EQ(get_default_dev_endpointid(1), "") << body;
  }
}

}  // namespace
