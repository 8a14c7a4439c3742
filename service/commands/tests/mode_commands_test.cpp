// GetMode over the dispatcher: each link's rules with byte-exact answers.
#include <gtest/gtest.h>

#include "HingeSensorObj.h"
#include "mode_test_util.h"
#include "test_root.h"

namespace {

using namespace modetest;

constexpr uint16_t kVid = 0x0B0E, kPid = 0x24C8;  // the fixture's USB headset

// Gives every case the same start: USB and HDMI devices served, a global uplink mode of private, a
// downlink of enable and the UI state on. A case that wants an off answer has to switch off one of
// these or change the endpoint's record.
struct GetModeTest : ModeTest {
  void SetUp() override {
    // The base set-up has to run first, because it ends with clear_mode_state(), which would wipe
    // the global modes stored below.
    ModeTest::SetUp();
    // The USB and HDMI devices are served.
    configure([](Config& c) {
      c.supported_external_devices["usb"] = {"all"};
      c.supported_external_devices["hdmi"] = {"all"};
    });
    globals("private", "enable");
  }
  // Builds the request without its "request" member; get_mode() adds that.
  static json ask(const char* link, const std::string& endpoint) {
    return {{"link", link}, {"endpoint", endpoint}};
  }
};

// Each row stores a record and asks one link about it. An enhancement of 0 or -1 gives the off
// value whatever the status says: environmental for an uplink, disable for a downlink. With
// enhancement 1 the app and APO links may translate the same status differently, so a USB endpoint
// stored as private is private for the app but shared for the APO.
TEST_F(GetModeTest, StoredModesThroughEachLink) {
  struct Case {
    const char* what;
    std::string endpoint;
    const char* status;
    const char* type;
    // Only 1 counts as on; 0 is off, and -1, meaning not read yet, is answered like off.
    int32_t enhancement;
    const char* link;
    const char* expected;
  } cases[] = {
      {"enhancement off, capture", fx::kMicArray, "private", "internal", 0, "apo_uplink", "environmental"},
      {"enhancement off, capture (app)", fx::kMicArray, "private", "internal", 0, "app_uplink", "environmental"},
      {"enhancement off, render", fx::kHdmiOut, "enable", "hdmi", 0, "apo_downlink", "disable"},
      {"enhancement off, render (app)", fx::kHdmiOut, "enable", "hdmi", 0, "app_downlink", "disable"},
      {"enhancement unread", fx::kMicArray, "private", "internal", -1, "apo_uplink", "environmental"},
      {"self-learned voice (app)", fx::kMicArray, "self_learned_voiceid", "internal", 1, "app_uplink", "private"},
      {"self-learned voice (apo)", fx::kMicArray, "self_learned_voiceid", "internal", 1, "apo_uplink", "voiceid"},
      {"USB private (apo)", fx::kUsbByTree, "private", "usb", 1, "apo_uplink", "shared"},
      {"USB private (app)", fx::kUsbByTree, "private", "usb", 1, "app_uplink", "private"},
      {"internal private (apo)", fx::kMicArray, "private", "internal", 1, "apo_uplink", "private"},
      {"render stored text (app)", fx::kHdmiOut, "enable", "hdmi", 1, "app_downlink", "enable"},
      {"render on (apo)", fx::kHdmiOut, "on", "hdmi", 1, "apo_downlink", "enable"},
      {"render disable (apo)", fx::kHdmiOut, "disable", "hdmi", 1, "apo_downlink", "disable"},
      {"render empty (apo)", fx::kHdmiOut, "", "hdmi", 1, "apo_downlink", "disable"},
      {"render empty (app) closes off", fx::kHdmiOut, "", "hdmi", 1, "app_downlink", "disable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows share endpoints, so the record is written again before each request. The data flow
    // stays at the default of 1 for the render rows too; what tells the rows apart is the link.
    record(c.endpoint, c.status, c.type, c.enhancement);
    EXPECT_EQ(get_mode(ask(c.link, c.endpoint)), answer(c.expected));
  }
}

// Both links answer with the uplink off value, and afterwards the table holds a record with an
// empty status and enhancement -1.
TEST_F(GetModeTest, AnEndpointWithoutRecordIsOffAndGetsAnEmptyOne) {
  for (const char* link : {"app_uplink", "apo_uplink"})
    EXPECT_EQ(get_mode(ask(link, fx::kJackHeadset)), answer("environmental")) << link;
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.endpoint_state_lock);
  // The count has to be asserted before the lookups below, because operator[] inserts a default
  // record for a missing key and would hide that the request had made none.
  ASSERT_EQ(c.device_states.count(fx::kJackHeadset), 1u);
  EXPECT_EQ(c.device_states[fx::kJackHeadset].audio_enhancement, -1);
  EXPECT_EQ(c.device_states[fx::kJackHeadset].status, "");
}

// The flag has the same effect as the stored status self_learned_voiceid: the APO hears voiceid
// while the app still hears private.
TEST_F(GetModeTest, SelfLearnedFlagMakesPrivateVoiceidForTheApo) {
  record(fx::kMicArray, "private", "internal");
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    // Set by hand because record() writes only four members and leaves this one as it is.
    c.device_states[fx::kMicArray].voiceid_self_learned = true;
  }
  EXPECT_EQ(get_mode(ask("apo_uplink", fx::kMicArray)), answer("voiceid"));
  EXPECT_EQ(get_mode(ask("app_uplink", fx::kMicArray)), answer("private"));
}

// A wearer mode survives if the USB input terminal is a headset or the endpoint's form factor is
// 5; either is enough. Failing both, the app gets private and the APO shared. A ui-aware value of
// 0 turns the app's answer to private even with a headset terminal, but leaves the APO on wearer.
TEST_F(GetModeTest, UsbWearerNeedsAHeadset) {
  record(fx::kUsbByTree, "wearer", "usb");
  struct Case {
    const char* what;
    int usb;  // 1: headset terminal, 0: microphone terminal, -1: nothing attached
    int form_factor;
    // No value means that the setting is not stored at all, which the table expects to act like 1.
    std::optional<int32_t> aware;
    const char* app;
    const char* apo;
  } cases[] = {
      {"headset terminal", 1, 4, std::nullopt, "wearer", "wearer"},
      {"headset terminal, ui-aware 0", 1, 4, 0, "private", "wearer"},
      {"headset terminal, ui-aware 1", 1, 4, 1, "wearer", "wearer"},
      {"microphone terminal, microphone form", 0, 4, std::nullopt, "private", "shared"},
      {"microphone terminal, headset form", 0, 5, std::nullopt, "wearer", "wearer"},
      {"nothing attached, microphone form", -1, 4, std::nullopt, "private", "shared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This edits only the JSON in memory; the handler sees it after the document is written below.
    endpoint_of(machine, fx::kUsbByTree)["form_factor"] = c.form_factor;
    if (c.usb == -1)
      machine.erase("usb");
    else
      usb({{kVid, kPid, c.usb == 1 ? kUsbTerminalHeadset : 0x0201}});
    // usb() writes the document itself, but the branch that erases the devices does not, so this
    // write is what makes the detached case visible.
    write_machine();
    {
      ServiceContext& ctx = GetServiceContext();
      std::lock_guard lk(ctx.values_lock);
      // Without this the ui-aware value of 1 from the third row would remain for the later rows,
      // which are meant to run with none stored.
      ctx.int_values.clear();
    }
    if (c.aware) int_value("usb::wearer__ui_aware", *c.aware);
    // Marks the end of the log so that the search below sees only what this row's app request
    // adds.
    const size_t mark = dump_ring().size();
    EXPECT_EQ(get_mode(ask("app_uplink", fx::kUsbByTree)), answer(c.app));
    const std::string after = ring_after(mark);
    // An empty optional never equals 0, so the message is expected in the row with ui-aware 0 and
    // must be absent from all the others.
    EXPECT_EQ(after.find("wearer__ui_aware is false set wearer mode to private") != std::string::npos,
              c.aware == 0);
    EXPECT_EQ(get_mode(ask("apo_uplink", fx::kUsbByTree)), answer(c.apo));
  }
  EXPECT_TRUE(logged("not a usb headset return private mode"));
  EXPECT_TRUE(logged("not a usb headset return shared mode"));
}

// With no endpoint the app uplink falls back to the global mode. A headset as default microphone
// turns shared into private and leaves environmental alone; self_learned_voiceid becomes private
// without a headset.
TEST_F(GetModeTest, GlobalModesWithoutEndpoint) {
  struct Case {
    bool headset_default;
    const char* uplink;
    const char* app;
  } cases[] = {
      {true, "shared", "private"},
      {true, "environmental", "environmental"},
      {false, "shared", "shared"},
      {false, "self_learned_voiceid", "private"},
  };
  ServiceContext& c = GetServiceContext();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.uplink) + (k.headset_default ? " with headset" : ""));
    {
      std::lock_guard lk(c.headset_lock);
      c.headset_status.headset_is_default_mic = k.headset_default;
    }
    // An arbitrary downlink text shows that the global value is passed through and not mapped to a
    // known mode.
    globals(k.uplink, "Some Text");
    EXPECT_EQ(get_mode({{"link", "app_uplink"}}), answer(k.app));
    // The APO without an endpoint reads the empty id's record: never on.
    EXPECT_EQ(get_mode({{"link", "apo_uplink"}}), answer("environmental"));
    // The global downlink text as stored.
    EXPECT_EQ(get_mode({{"link", "app_downlink"}}), answer("Some Text"));
  }
}

// With wfc_cam set, wfc_activate decides: 0 leaves an internal private as it is, 1 makes it shared
// on both uplinks.
TEST_F(GetModeTest, CameraSwitchMakesInternalPrivateShared) {
  record(fx::kMicArray, "private", "internal");
  // The order matters: 1 comes last and stays in the configuration for the request without an
  // endpoint after the loop.
  for (int32_t activate : {0, 1}) {
    configure([&](Config& c) {
      c.wfc_cam = true;
      c.wfc_activate = activate;
    });
    const char* expected = activate == 1 ? "shared" : "private";
    EXPECT_EQ(get_mode(ask("apo_uplink", fx::kMicArray)), answer(expected)) << activate;
    EXPECT_EQ(get_mode(ask("app_uplink", fx::kMicArray)), answer(expected)) << activate;
  }
  // Without an endpoint a global private is shared too.
  EXPECT_EQ(get_mode({{"link", "app_uplink"}}), answer("shared"));
}

// The limit is exclusive: at 151 degrees a private internal microphone becomes shared, at exactly
// 150 it stays private.
TEST_F(GetModeTest, HingePastOneFiftyMakesInternalShared) {
  record(fx::kMicArray, "private", "internal");
  configure([](Config& c) { c.hinge_invalid_dual = true; });
  for (auto [angle, expected] : {std::pair{151, "shared"}, {150, "private"}}) {
    SCOPED_TRACE(angle);
    // Drops the sensor of the previous round, so that the one made below starts from the new
    // angle.
    ReleaseHingeSensor();
    machine["sensors"] = json::array({{{"type", CHingeSensorObj::kHingeTypeFirst}, {"angle", angle}, {"accuracy", 2}}});
    write_machine();
    // The command waits only briefly for the sensor's thread: the new
    // sensor has read its angle once before the command asks (a loaded
    // machine may take seconds).
    std::shared_ptr<CHingeSensorObj> hinge = MakeHingeSensor();
    ASSERT_TRUE(hinge);
    // The start value of 0 matches neither angle, so the wait below cannot end on a value that was
    // never read.
    uint32_t read = 0, accuracy = 0;
    const uint32_t want = uint32_t(angle);
    // Waiting for any successful read would not be enough; the angle must also equal the one just
    // written.
    ASSERT_TRUE(qktest::eventually([&] { return hinge->GetHingeState(read, accuracy) && read == want; }, 10000))
        << "the sensor read " << read;
    EXPECT_EQ(get_mode(ask("apo_uplink", fx::kMicArray)), answer(expected));
    EXPECT_EQ(get_mode(ask("app_uplink", fx::kMicArray)), answer(expected));
  }
  // Environmental stays.
  record(fx::kMicArray, "environmental", "internal");
  EXPECT_EQ(get_mode(ask("apo_uplink", fx::kMicArray)), answer("environmental"));
}

// The steps build on each other. With the filter on, an empty shared document changes nothing,
// uplink_effect false turns the APO uplink off, true brings private back, and a member that is no
// boolean turns the whole answer into an error. Each share() replaces the value set before it.
TEST_F(GetModeTest, UplinkEffectFilterReadsTheSharedDocument) {
  record(fx::kMicArray, "private", "internal");
  EXPECT_EQ(get_mode(ask("apo_uplink", fx::kMicArray)), answer("private"));
  configure([](Config& c) { c.enable_uplink_effect_filter = true; });
  EXPECT_EQ(get_mode(ask("apo_uplink", fx::kMicArray)), answer("private"));
  EXPECT_TRUE(logged("ReadFromSharedMemory empty"));
  ASSERT_TRUE(share({{"uplink_effect", false}}));
  EXPECT_EQ(get_mode(ask("apo_uplink", fx::kMicArray)), answer("environmental"));
  EXPECT_EQ(get_mode(ask("app_uplink", fx::kMicArray)), answer("private")) << "the app link does not filter";
  ASSERT_TRUE(share({{"uplink_effect", true}}));
  EXPECT_EQ(get_mode(ask("apo_uplink", fx::kMicArray)), answer("private"));
  ASSERT_TRUE(share({{"uplink_effect", "no"}}));
  EXPECT_EQ(get_mode(ask("apo_uplink", fx::kMicArray)), cmdtest::envelope("null", "Bad Parameters"));
}

// The UI state outranks both the endpoint's record and the global modes, so all four links give
// their off value with or without an endpoint, although both records have enhancement on.
TEST_F(GetModeTest, UiDisableGivesEveryLinkItsOffValue) {
  record(fx::kMicArray, "private", "internal");
  record(fx::kHdmiOut, "enable", "hdmi", 1, 0);
  globals("private", "enable", "disable");
  // The first tuple fixes the element type of the list, and the plain braces after it are
  // converted to that type.
  for (auto [link, endpoint, expected] :
       {std::tuple{"app_uplink", fx::kMicArray, "environmental"}, {"apo_uplink", fx::kMicArray, "environmental"},
        {"app_downlink", fx::kHdmiOut, "disable"}, {"apo_downlink", fx::kHdmiOut, "disable"}}) {
    EXPECT_EQ(get_mode(ask(link, endpoint)), answer(expected)) << link;
    EXPECT_EQ(get_mode({{"link", link}}), answer(expected)) << link << " without endpoint";
  }
  // An unserved device is off the same way.
  globals("private", "enable");
  // The globals() call above has put the UI state back to enable, so the missing entry for usb is
  // what turns this device off. With the entry present, the same private record answers private on
  // the app link.
  configure([](Config& c) { c.supported_external_devices.erase("usb"); });
  record(fx::kUsbByTree, "private", "usb");
  EXPECT_EQ(get_mode(ask("app_uplink", fx::kUsbByTree)), answer("environmental"));
}

// A missing or unknown link is not treated as an error: the answer is a normal one whose mode is
// empty, and the warning is the only sign of it.
TEST_F(GetModeTest, NoOrAnUnknownLinkAnswersEmptyWithTheWarning) {
  for (const json& request : {json::object(), json{{"link", "uplink"}, {"endpoint", fx::kMicArray}}}) {
    const size_t mark = dump_ring().size();
    EXPECT_EQ(get_mode(request), answer(""));
    const std::string after = ring_after(mark);
    EXPECT_NE(after.find(" WARNING "), std::string::npos);
    // The search is letter for letter, so the text has to stay exactly as the handler logs it.
    EXPECT_NE(after.find("unkonwn endpoint return off mode"), std::string::npos);
    EXPECT_NE(after.find("GetMode return "), std::string::npos);
  }
}

// An explicit null endpoint is refused, whereas a request that leaves the endpoint out is answered
// from the global modes.
TEST_F(GetModeTest, MembersOfTheWrongTypeAreBadParameters) {
  const std::string bad = cmdtest::envelope("null", "Bad Parameters");
  // These are raw texts sent past get_mode(), since the last one is cut off and could not be built
  // as a JSON object.
  for (const char* request :
       {R"({"request":"GetMode","link":5})", R"({"request":"GetMode","link":"app_uplink","endpoint":null})",
        R"({"request":"GetMode","link":"apo_downlink","apo_associated_process":1})",
        R"({"request":"GetMode","link":"apo_downlink","processing_mode":[]})",
        R"({"request":"GetMode","link":"apo_downlink","apo_id":"7"})", R"({"request":"GetMode",)"})
    EXPECT_EQ(cmdtest::call(request), bad) << request;
}

}  // namespace
