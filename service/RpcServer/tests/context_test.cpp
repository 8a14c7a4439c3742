/*
 * Checks the state the handlers share: the defaults of a fresh context, the merge of the
 * configuration into it, the bounded APO table and the look-up of an endpoint's device-type text.
 * Most cases build a local ServiceContext; the device-type case must fill the process's one
 * context instead, because GetEndpointDeviceTypeName takes no context. TearDown therefore clears
 * what such a case leaves behind in the process.
 */
#include "ServiceContext.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "config_fixture.h"

namespace {

struct ContextTest : cfgtest::ConfigTest {
  void TearDown() override {
    SetDeviceTypeClassifier(nullptr);
    {
      ServiceContext& c = GetServiceContext();
      std::lock_guard lk(c.endpoint_state_lock);
      c.device_states.clear();
    }
    ConfigTest::TearDown();
  }
};

TEST_F(ContextTest, StartValues) {
  ServiceContext c;
  // lowest() is the most negative double, while min() would be the smallest positive one; the
  // literal pins the exact number.
  EXPECT_EQ(c.doa_detection_angle, -1.7976931348623157e308);
  EXPECT_EQ(c.doa_detection_angle, std::numeric_limits<double>::lowest());
  EXPECT_EQ(c.headset_status.headset, "inactive");
  EXPECT_EQ(c.mode_counters.size(), 2u);
  EXPECT_TRUE(c.aec_status && c.enable_deepaec && c.enable_apo_notification);
  EXPECT_EQ(c.algroithm_type, "AI");
  EXPECT_EQ(c.aec_integration, "inline");
  EXPECT_STREQ(BoolText(true), "true");
  EXPECT_STREQ(BoolText(false), "false");
}

TEST_F(ContextTest, LoadConfigKeepsWhatIsThereAndAppendsLists) {
  Config* config = Config::instance();
  ASSERT_NE(config, nullptr);
  {
    // The block gives the configuration's lock back before the load, since by the lock order a
    // group lock is not taken while a configuration lock is held.
    auto lk = Config::lock_members();
    config->store_int_map["meeting__x"] = {7, "int"};
    config->store_int_map["fresh__y"] = {3, "int"};
    config->store_string_map["name__z"] = {"cfg", "string"};
    config->supported_functions = {"uplink", "wearer"};
    config->enable_uplink_rawmode = {{"usb", true}};
    config->uplink_supported_modes = {"Default"};
    config->ui_version = "v9";
    // Call.exe is listed twice with different rules: the first entry wins, so its rule stays
    // "meeting" with a ring.
    DefaultCommunicationApps = {{"Call.exe", "meeting", true}, {"Call.exe", "media", false},
                                {"Play.exe", "media", false}};
  }
  ServiceContext c;
  c.int_values["meeting__x"] = {1, "int"};  // set by a client before the load
  c.uplink_supported_modes = {"Old"};
  c.supported_functions = {"earlier"};
  LoadConfigToContext(c);

  EXPECT_EQ(c.int_values["meeting__x"].value, 1);
  EXPECT_EQ(c.int_values["fresh__y"].value, 3);
  EXPECT_EQ(c.string_values["name__z"].value, "cfg");
  ASSERT_EQ(c.app_rules.count("Call.exe"), 1u);
  EXPECT_EQ(c.app_rules["Call.exe"].type, "meeting");
  EXPECT_TRUE(c.app_rules["Call.exe"].has_ring);
  // The lists merge differently: supported_functions keeps "earlier" and gets the configured names
  // behind it, while uplink_supported_modes loses "Old" to the configured list.
  EXPECT_EQ(c.supported_functions, (std::vector<std::string>{"earlier", "uplink", "wearer"}));
  EXPECT_EQ(c.uplink_supported_modes, std::vector<std::string>{"Default"});
  EXPECT_EQ(c.uplink_rawmode_per_device, (std::map<std::string, bool>{{"usb", true}}));
  EXPECT_EQ(c.ui_version, "v9");
  EXPECT_TRUE(logged("fresh__y:3"));
  // The log shows the value in force after the merge, the client's 1, and not the configured 7.
  EXPECT_TRUE(logged("meeting__x:1"));
}

// Of the APO ids the least recently used goes first: an id asked again
// stays.
TEST_F(ContextTest, ApoIdsAreBoundedLeastRecentlyUsedFirst) {
  ServiceContext c;
  for (int32_t id = 1; id <= 256; ++id) c.record_apo_process(id, "p" + std::to_string(id));
  EXPECT_EQ(c.apo_processes.size(), 256u);
  c.record_apo_process(5, "again");  // known: keeps its name, used last now
  // This is the 257th distinct id, so the full table has to release one, and id 1 has gone unused
  // longest.
  c.record_apo_process(2000, "new");
  EXPECT_EQ(c.apo_processes.size(), 256u);
  EXPECT_EQ(c.apo_processes.count(1), 0u);
  EXPECT_EQ(c.apo_processes.at(5), "p5");
  EXPECT_EQ(c.apo_processes.at(2000), "new");
}

int g_classified = 0;
bool classify_as_usb(const std::string& endpoint, QORVAK::DeviceType& type) {
  ++g_classified;
  // A refusal leaves type untouched, as DeviceTypeClassifier requires, but has been counted
  // already.
  if (endpoint == "unknowable") return false;
  type = QORVAK::DEV_TYPE_USB;
  return true;
}

TEST_F(ContextTest, EndpointDeviceTypeName) {
  ServiceContext& c = GetServiceContext();
  {
    std::lock_guard lk(c.endpoint_state_lock);
    c.device_states["{ABC}"].connect_type = "";  // an entry with an empty text
    c.device_states["{DEF}"].connect_type = "bluetooth";
    c.device_states["{def}"].connect_type = "3.5mm";  // same entry, any letter case
    EXPECT_EQ(c.device_states.size(), 2u);
  }
  EXPECT_EQ(GetEndpointDeviceTypeName("{DEF}"), "3.5mm");
  EXPECT_EQ(GetEndpointDeviceTypeName("{abc}"), "");
  EXPECT_EQ(GetEndpointDeviceTypeName("{nothing}"), "");  // no classifier bound
  g_classified = 0;
  SetDeviceTypeClassifier(&classify_as_usb);
  // A record with an empty text still counts as an answer, so the classifier is not asked.
  EXPECT_EQ(GetEndpointDeviceTypeName("{abc}"), "");
  EXPECT_EQ(g_classified, 0);
  EXPECT_EQ(GetEndpointDeviceTypeName("{other}"), "usb");
  EXPECT_EQ(GetEndpointDeviceTypeName("{other}"), "usb");
  EXPECT_EQ(GetEndpointDeviceTypeName("unknowable"), "");
  EXPECT_EQ(g_classified, 3);  // asked every time, nothing stored
}

TEST_F(ContextTest, EndpointKeyedTablesIgnoreCase) {
  ServiceContext c;
  c.session_process_modes["{0.0.1.00000000}.{AB}"] = 1;
  // The braces' letters differ only in case, so this overwrites the 1 and the table keeps one
  // entry.
  c.session_process_modes["{0.0.1.00000000}.{ab}"] = 2;
  c.endpoint_device_keys["X"] = "k";
  EXPECT_EQ(c.session_process_modes.size(), 1u);
  EXPECT_EQ(c.endpoint_device_keys.count("x"), 1u);
}

}  // namespace
