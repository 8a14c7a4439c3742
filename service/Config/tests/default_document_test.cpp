/*
 * Checks what a default document turns into once the configuration is built from it. Each row of
 * kCases pairs a document with a check on the resulting snapshot; DefaultDocumentTest plants the
 * document, builds the object, runs the check and compares the log with the row's parse_fails. The
 * tests after the table cover an emptied rule list, the choice between two files, a member of the
 * wrong type and a folder without a document.
 */
#include <functional>

#include "config_fixture.h"

namespace {

using Modes = std::map<std::string, std::string>;
using Names = std::set<std::string>;
using List = std::vector<std::string>;

struct DocumentCase {
  const char* name;
  std::string document;
  std::function<void(const Config&)> check;
  // Rows that leave this out also assert that no bad-format line was logged.
  bool parse_fails = false;
};

// Lets gtest print the row's name in a failure message; without it the struct would be shown as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const DocumentCase& c) { return os << c.name; }

// The modes expected for the four device types when a document does not set them: this map for
// uplink, the next one for downlink. Rows spell out only what differs from them.
const Modes kPrivate = {{"3.5mm", "private"}, {"bluetooth", "private"}, {"internal", "private"}, {"usb", "private"}};
const Modes kDisable = {{"3.5mm", "disable"}, {"bluetooth", "disable"}, {"internal", "disable"}, {"usb", "disable"}};

// Works on a copy, so the shared constants above stay as they are for the other rows.
Modes with(Modes m, const std::string& type, const std::string& mode) {
  m[type] = mode;
  return m;
}

const std::vector<DocumentCase> kCases = {
    {"ModeAsString", R"({"uplink_default_mode":"voiceid"})",
     [](const Config& c) {
       // A plain string reaches the internal type alone; the other three stay at "private".
       EXPECT_EQ(c.uplink_default_mode, with(kPrivate, "internal", "voiceid"));
       EXPECT_EQ(c.downlink_default_mode, kDisable);
     }},
    {"PerDeviceStringOnlyFillsGaps",
     R"({"uplink_default_mode":{"internal":"shared"},"uplink_default_mode_per_device":"voiceid"})",
     [](const Config& c) { EXPECT_EQ(c.uplink_default_mode, with(kPrivate, "internal", "shared")); }},
    {"PerDeviceObjectReplaces",
     R"({"downlink_default_mode":"loud","downlink_default_mode_per_device":{"usb":"x"}})",
     [](const Config& c) { EXPECT_EQ(c.downlink_default_mode, with(kDisable, "usb", "x")); }},
    {"RawModeBoolean", R"({"enable_uplink_rawmode":false})",
     [](const Config& c) {
       // The plain boolean does not treat the types alike: false lands on bluetooth and internal,
       // while 3.5mm and usb come out true.
       EXPECT_EQ(c.enable_uplink_rawmode, (std::map<std::string, bool>{
                                              {"3.5mm", true}, {"bluetooth", false}, {"internal", false}, {"usb", true}}));
     }},
    {"RawModePerDeviceBoolean", R"({"enable_uplink_rawmode_per_device":false})",
     [](const Config& c) {
       // The per-device form of the same boolean reaches all four types.
       EXPECT_EQ(c.enable_uplink_rawmode, (std::map<std::string, bool>{
                                              {"3.5mm", false}, {"bluetooth", false}, {"internal", false}, {"usb", false}}));
     }},
    {"RawModeObjectThenFill", R"({"enable_uplink_rawmode":{"usb":true}})",
     [](const Config& c) {
       // Types the object does not name end up false, 3.5mm included, although it came out true
       // for the plain boolean above.
       EXPECT_EQ(c.enable_uplink_rawmode, (std::map<std::string, bool>{
                                              {"3.5mm", false}, {"bluetooth", false}, {"internal", false}, {"usb", true}}));
     }},
    {"FunctionsArray", R"({"supported_functions":["uplink","downlink"]})",
     [](const Config& c) {
       const Names both = {"downlink", "uplink"};
       // An array stands for the internal device and the jack together, so both show up by type
       // here and by device id below.
       EXPECT_EQ(c.supported_functions_by_type.at("internal"), both);
       EXPECT_EQ(c.supported_functions_by_type.at("3.5mm"), both);
       EXPECT_EQ(c.supported_functions_by_device,
                 (std::map<std::string, Names>{{kInternalDeviceId, both}, {kJackDeviceId, both}}));
     }},
    {"FunctionsArrayUplinkOnly", R"({"supported_functions":["uplink"]})",
     [](const Config& c) {
       // The jack's device entry holds just what the array lists, while its type entry still has
       // both directions.
       EXPECT_EQ(c.supported_functions_by_device.at(kJackDeviceId), Names{"uplink"});
       EXPECT_EQ(c.supported_functions_by_type.at("3.5mm"), (Names{"downlink", "uplink"}));
     }},
    {"FunctionsObject", R"({"supported_functions":{"internal":["uplink"],"3.5mm":["uplink","wearer"]}})",
     [](const Config& c) {
       // Listing "wearer" among a type's functions also moves that type's uplink default mode from
       // "private" to "wearer".
       EXPECT_EQ(c.uplink_default_mode.at("3.5mm"), "wearer");
       EXPECT_EQ(c.supported_functions, Names{"uplink"});
       EXPECT_TRUE(c.supported_functions_by_device.empty());
     }},
    {"FunctionsVidPidLowerCase",
     R"({"supported_functions_per_device":{"vid_045e&pid_0a1b":["uplink","wearer"],"VID&0002045e_PID&0a1b":["uplink"]}})",
     [](const Config& c) {
       // Both spellings of a vendor and product id are accepted, and each is stored under the key
       // exactly as written.
       EXPECT_EQ(c.supported_functions_by_device.at("vid_045e&pid_0a1b"), (Names{"uplink", "wearer"}));
       EXPECT_EQ(c.supported_functions_by_device.at("VID&0002045e_PID&0a1b"), Names{"uplink"});
       // "wearer" on a single USB device sets the default mode of the whole usb type.
       EXPECT_EQ(c.uplink_default_mode.at("usb"), "wearer");
     }},
    {"FunctionsVidPidWithEnumeratorIgnored",
     R"({"supported_functions":{"USB\\VID_045E&PID_0A1B":["uplink","wearer"],"{00000000-0000-0000-FFFF-FFFFFFFFFFFF}":["downlink"]}})",
     [](const Config& c) {
       // With the enumerator prefix the key is not stored, and its "wearer" does not reach the usb
       // mode checked next.
       EXPECT_EQ(c.supported_functions_by_device.count("USB\\VID_045E&PID_0A1B"), 0u);
       EXPECT_EQ(c.uplink_default_mode.at("usb"), "private");
       // The internal pseudo id sets the internal device's functions.
       EXPECT_EQ(c.supported_functions, Names{"downlink"});
       EXPECT_EQ(c.supported_functions_by_type.at("internal"), Names{"downlink"});
     }},
    {"GeneralValuesFannedOut",
     R"({"wearer__ui_aware":true,"wearer_ui_aware":true,"uplink__gain":0.5,"uplink__big":1e3,"special__name":"n","other__x":1,"distance_aware__list":[1]})",
     [](const Config& c) {
       std::map<std::string, GeneralValue<int32_t>> ints = c.store_int_map;
       // One accepted name is stored five times: bare, and once with each of the four type
       // prefixes. The single-underscore name, the "other" prefix and the array value add nothing,
       // otherwise there would be more than five.
       ASSERT_EQ(ints.size(), 5u);
       for (const char* n : {"wearer__ui_aware", "internal::wearer__ui_aware", "3.5mm::wearer__ui_aware",
                             "bluetooth::wearer__ui_aware", "usb::wearer__ui_aware"}) {
         ASSERT_EQ(ints.count(n), 1u) << n;
         // A JSON true is kept as the integer 1.
         EXPECT_EQ(ints[n].value, 1);
         EXPECT_EQ(ints[n].type, "int");
       }
       // Two names times five entries. 1e3 counts as a double although its value is whole, because
       // the JSON library parses a number with an exponent as floating point.
       EXPECT_EQ(c.store_double_map.size(), 10u);
       EXPECT_EQ(c.store_double_map.at("usb::uplink__gain").value, 0.5);
       EXPECT_EQ(c.store_double_map.at("uplink__big").value, 1000.0);
       EXPECT_EQ(c.store_string_map.size(), 5u);
       EXPECT_EQ(c.store_string_map.at("special__name").value, "n");
     }},
    {"SupportedAlgString", R"({"supported_alg":"single"})",
     [](const Config& c) { EXPECT_EQ(c.supported_alg, List{"single"}); }},
    {"SupportedAlgNull", R"({"supported_alg":null})",
     [](const Config& c) { EXPECT_TRUE(c.supported_alg.empty()); }},
    {"ScalarsAndLists",
     R"({"algorithm_model_type":2.7,"wfc_type":true,"inf2install":["a.inf","a.inf"],"device_black_lists":["d","d"],
         "supported_external_devices":{"bluetooth":["b"],"usb":["u"]},
         "model_files_pre_device_type":{"usb":{"voiceid":["m.xml"]},"internal":{"voiceid":null},"x":{"other":1}}})",
     [](const Config& c) {
       EXPECT_EQ(c.algorithm_model_type, 2);
       EXPECT_EQ(c.wfc_type, 1);
       // This list keeps its duplicate, while the black list below is a set and folds "d","d" into
       // one.
       EXPECT_EQ(c.inf2install, (List{"a.inf", "a.inf"}));
       EXPECT_EQ(c.device_black_lists, Names{"d"});
       EXPECT_TRUE(c.tws_supported);
       EXPECT_EQ(c.supported_external_devices.at("usb"), Names{"u"});
       // A null model list and a type with only an unknown member leave no entry at all, not an
       // empty one.
       EXPECT_EQ(c.model_files_pre_device_type, (std::map<std::string, List>{{"usb", {"m.xml"}}}));
     }},
    {"CommentAfterTheValueIsNotRead", "\xEF\xBB\xBF{\"debug\":true}\n// trailing note\n",
     [](const Config& c) { EXPECT_TRUE(c.debug); }},
    {"CommentInsideIsRefused", "{\"debug\":true /* no */}",
     [](const Config& c) {
       EXPECT_FALSE(c.debug);
       // After a parse failure even the final defaults are missing. A folder without a document
       // does get them, as NoDocumentGivesTheJackFinalDefaults shows.
       EXPECT_TRUE(c.uplink_default_mode.empty());
       EXPECT_TRUE(c.supported_functions_by_type.empty());
     },
     true},
    {"EmptyFile", "",
     [](const Config& c) {
       // An empty file counts as a failed parse, not as a missing document, so these maps stay
       // empty too.
       EXPECT_TRUE(c.enable_uplink_rawmode.empty());
       EXPECT_TRUE(c.supported_functions_by_type.empty());
     },
     true},
};

struct DefaultDocumentTest : cfgtest::ConfigTest, ::testing::WithParamInterface<DocumentCase> {};

TEST_P(DefaultDocumentTest, Applies) {
  install_default(GetParam().document);
  const Config c = Config::instance()->snapshot();
  GetParam().check(c);
  // Checked in both directions: a missing failure line is as wrong as an unexpected one.
  EXPECT_EQ(logged("ParseConfig Fail due to bad format"), GetParam().parse_fails);
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DefaultDocumentTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

using cfgtest::ConfigTest;

TEST_F(ConfigTest, EmptyAppMonitorEmptiesTheRuleList) {
  install_default(R"({"app_monitor":[]})");
  Config::instance();
  // An empty array replaces the built-in rules; a document without the member would have left them
  // alone.
  EXPECT_TRUE(Config::app_rules().empty());
}

TEST_F(ConfigTest, OnlyTheFirstMatchingFileIsRead) {
  install_default("{\"ui_version\":\"b\"}", "QOR_CG_b");
  install_default("{\"ui_version\":\"a\"}", "qor_cg_a");
  // The lower-case name matches as well and wins over QOR_CG_b, although in plain byte order 'Q'
  // sorts before 'q'.
  EXPECT_EQ(Config::instance()->snapshot().ui_version, "a");
  EXPECT_TRUE(logged("config file path C:\\Windows\\System32\\QorvakConfig\\qor_cg_a"));
}

TEST_F(ConfigTest, WrongTypeIsLoggedAndTheObjectStillBuilds) {
  install_default(R"({"debug":true,"ui_version":5,"aec_status":false})");
  log_on();
  qktest::write_file(settings_path(), R"({"enable_doa_detection":true})");
  const Config c = Config::instance()->snapshot();
  EXPECT_TRUE(logged("ParseConfig Fail due to bad format"));
  EXPECT_TRUE(c.debug);            // applied before the bad member
  // The number is refused, so the built-in text stays.
  EXPECT_EQ(c.ui_version, "dravon");
  EXPECT_TRUE(c.aec_status);       // never reached
  EXPECT_TRUE(c.enable_doa_detection);  // the user settings still load
}

TEST_F(ConfigTest, NoDocumentGivesTheJackFinalDefaults) {
  // The folder exists but holds no file, so there is nothing to parse.
  platform::make_dirs(platform::native_path("C:\\Windows\\System32\\QorvakConfig"));
  const Config c = Config::instance()->snapshot();
  EXPECT_EQ(c.supported_functions_by_type.at("3.5mm"), (Names{"downlink", "uplink"}));
  EXPECT_EQ(c.supported_functions_by_device.at(kJackDeviceId), Names{"uplink"});
  // at() throws for a missing key, so this also proves that the internal entry exists, with an
  // empty set.
  EXPECT_TRUE(c.supported_functions_by_type.at("internal").empty());
  EXPECT_EQ(c.supported_alg, List{"dual"});
}

}  // namespace
