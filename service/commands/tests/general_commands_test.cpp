// GeneralSet/GeneralGet and the raw-mode commands, called as a client
// would, over the simulated machine's endpoints.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "RegistryHelper.h"
#include "RegistryHelperTesting.h"
#include "audio_device_utils.h"
#include "command_test_util.h"
#include "device_layer_doubles.h"
#include "device_queries.h"
#include "event_pulses.h"
#include "logging/logging.h"
#include "machine_fixture.h"
#include "platform/ipc.h"
#include "platform/machine.h"

namespace {

namespace fx = qktest::machine;
using cmdtest::call;
using cmdtest::envelope;
using json = nlohmann::json;
using Set = std::set<std::string>;

// The counter tests below tie this mode to mode_counters[0].
constexpr const char* kRaw = "{9E90EA20-B493-4FD1-A1A8-7E1361A956CF}";
constexpr const char* kDefault = "{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}";

struct GeneralCommandsTest : cmdtest::CommandTest {
  void SetUp() override {
    CommandTest::SetUp();
    RegisterGeneralValueCommands();
    RegisterRawModeCommands();
    qktest::write_file(root.path() + "/machine.json", fx::fixture_json());
    // Called straight after the machine file is written, here and in UplinkRawModeDefaults, so
    // that device queries afterwards work on the new content.
    platform::machine::current();
    devtest::bind_device_layer();
    log_on();
    // The built-in microphone (the default capture endpoint) supports
    // "uplink" only.
    install_default(R"({"supported_functions_per_device":{"internal":["uplink"]}})");
    // The default settings were just replaced; without the reset an instance built earlier would
    // keep the old list of supported functions.
    Config::reset_instance();
    ASSERT_NE(Config::instance(), nullptr);
  }
  void TearDown() override {
    devtest::unbind_device_layer();
    // The service context outlives a test, so raw-mode defaults and counters left here would
    // change the answers in the next one. The two groups have locks of their own, taken one after
    // the other and never together.
    ServiceContext& c = GetServiceContext();
    {
      std::lock_guard lk(c.settings_lock);
      c.uplink_rawmode_per_device.clear();
      c.downlink_raw_mode = false;
    }
    {
      std::lock_guard lk(c.sessions_lock);
      for (auto& s : c.mode_counters) s.clear();
    }
    CommandTest::TearDown();
  }
  json stored() {
    const std::string text = qktest::read_file(settings_path());
    // Before the first persisted write there is no text to parse, and an empty string would make
    // json::parse throw. An empty object lets the caller index it as usual.
    return text.empty() ? json::object() : json::parse(text);
  }
  static DeviceState state_of(const std::string& endpoint) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    // Returns a copy, so the caller can read it after the lock is gone. Indexing creates an entry
    // for an unknown endpoint, and a raw-mode request without an endpoint then applies to that
    // entry too.
    return c.device_states[endpoint];
  }
};

std::string ok(const std::string& content = "null") { return envelope(content); }
std::string not_supported() { return envelope("null", "Not Supported Request"); }
std::string bad() { return envelope("null", "Bad Parameters"); }

// ---- GeneralSet / GeneralGet

TEST_F(GeneralCommandsTest, PlainAndDeviceTypeKeysAreIndependent) {
  // The three strings are left open, without the closing brace, so that the endpoint can be added
  // or left out.
  const std::string set = R"({"request":"GeneralSet","name":"uplink__meeting_mode","type":"int","value":1)";
  const std::string get = R"({"request":"GeneralGet","name":"uplink__meeting_mode","type":"int")";
  const std::string mic = R"(,"endpoint":")" + fx::kMicArray + "\"";
  // Only the internal key is set: the plain name stays unknown.
  EXPECT_EQ(call(set + mic + "}"), ok());
  EXPECT_EQ(call(get + "}"), not_supported());
  EXPECT_EQ(call(get + mic + "}"), ok(R"({"value":1})"));
  // The meeting mode follows the plain key, so the value set for the microphone alone doesn't
  // switch it on.
  EXPECT_EQ(call(R"({"request":"IsMeetingMode"})"), ok(R"({"is_meeting_mode":false})"));
  // The plain key, checked against the default capture endpoint.
  EXPECT_EQ(call(set + "}"), ok());
  EXPECT_EQ(call(get + "}"), ok(R"({"value":1})"));
  EXPECT_EQ(call(R"({"request":"IsMeetingMode"})"), ok(R"({"is_meeting_mode":true})"));
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.values_lock);
  // A value set with an endpoint is kept under the device type, two colons and the name.
  EXPECT_EQ(c.int_values.count("internal::uplink__meeting_mode"), 1u);
}

TEST_F(GeneralCommandsTest, AnswersAndStoredValues) {
  // The rows run in order and share the stored values: the second one reads as int the name the
  // first stored as double, and finds nothing because the types are kept apart. Numbers are cut to
  // int, so 2.9 gives 2 and true gives 1, while 1e20 doesn't fit and is refused without storing
  // anything.
  struct Case {
    const char* request;
    std::string answer;
    const char* get;  // name/type read back afterwards, or null
    std::string got;
  } cases[] = {
      {R"("name":"uplink__x","type":"double","value":3)", ok(), R"("name":"uplink__x","type":"double")",
       ok(R"({"value":3.0})")},
      {nullptr, "", R"("name":"uplink__x","type":"int")", not_supported()},
      {R"("name":"uplink__i","type":"int","value":2.9)", ok(), R"("name":"uplink__i","type":"int")",
       ok(R"({"value":2})")},
      {R"("name":"uplink__b","type":"int","value":true)", ok(), R"("name":"uplink__b","type":"int")",
       ok(R"({"value":1})")},
      {R"("name":"uplink__s","type":"string","value":"on")", ok(), R"("name":"uplink__s","type":"string")",
       ok(R"({"value":"on"})")},
      {R"("name":"uplink__f","type":"float","value":1)", bad(), nullptr, ""},
      {R"("name":"wearer__f","type":"float","value":1)", not_supported(), nullptr, ""},
      {R"("type":"int","value":1)", not_supported(), nullptr, ""},
      {R"("name":"uplink__n","type":"int")", bad(), R"("name":"uplink__n","type":"int")", not_supported()},
      {R"("name":"uplink__t","value":1)", bad(), nullptr, ""},
      {R"("name":"uplink__w","type":"int","value":"1")", bad(), R"("name":"uplink__w","type":"int")",
       not_supported()},
      {R"("name":"uplink__big","type":"int","value":1e20)", bad(), R"("name":"uplink__big","type":"int")",
       not_supported()},
      {R"("name":"uplink__d","type":"double","value":true)", bad(), nullptr, ""},
      {nullptr, "", R"("type":"int")", bad()},
      {nullptr, "", R"("name":"uplink__x","type":"float")", bad()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request ? c.request : c.get);
    // A null request skips the set and a null get skips the read-back, so a row can test either
    // half alone.
    if (c.request) { EXPECT_EQ(call(std::string(R"({"request":"GeneralSet",)") + c.request + "}"), c.answer); }
    if (c.get) { EXPECT_EQ(call(std::string(R"({"request":"GeneralGet",)") + c.get + "}"), c.got); }
  }
  // Without "persisted" the values stay in memory, so no settings file may appear.
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

TEST_F(GeneralCommandsTest, PersistedWritesTheUserSettings) {
  EXPECT_EQ(call(R"({"request":"GeneralSet","name":"uplink__p","type":"int","value":4,"persisted":true})"), ok());
  EXPECT_EQ(stored()["store_int_map"]["uplink__p"], (json{{"type", "int"}, {"value", 4}}));
  // The file is compared as text before and after, so even a rewrite with a changed layout would
  // fail the test.
  const std::string before = qktest::read_file(settings_path());
  EXPECT_EQ(call(R"({"request":"GeneralSet","name":"uplink__q","type":"int","value":5})"), ok());
  EXPECT_EQ(qktest::read_file(settings_path()), before);
}

// The notices of the SDK event one request makes, seen by a client
// already waiting on it; the request sets and resets the event before it
// answers.
int sdk_pulses(const std::string& request, std::string* answer) {
  // Makes sure the event is there before the counter starts to wait on it. Callers release it with
  // release_global_event when they are done.
  EXPECT_TRUE(RegistryHelper::GetGlobalEvent());
  // The request runs inside the callback, while the waiter is listening; a pulse made earlier
  // would be missed. The answer comes out through the pointer, as the return value is the count.
  return qktest::count_event_pulses(RegistryHelper::kSdkEventName, [&] { *answer = call(request); });
}

TEST_F(GeneralCommandsTest, ShouldNotifySdkPulsesTheEventOnlyOnSuccess) {
  struct Case {
    const char* request;
    std::string answer;
    int pulses;
  } cases[] = {
      {R"({"request":"GeneralSet","name":"uplink__a","type":"int","value":1,"should_notf_sdk":true})", ok(), 1},
      {R"({"request":"GeneralSet","name":"uplink__a","type":"int","value":1,"should_notf_sdk":false})", ok(), 0},
      {R"({"request":"GeneralSet","name":"wearer__a","type":"int","value":1,"should_notf_sdk":true})",
       not_supported(), 0},
      {R"({"request":"GeneralSet","name":"uplink__a","type":"int","should_notf_sdk":true})", bad(), 0},
      {R"({"request":"GeneralSet","name":"uplink__a","type":"int","value":1,"should_notf_sdk":"yes"})", bad(), 0},
  };
  // The first two rows differ only in the flag. The others ask for a notice, or send a flag of the
  // wrong type, and fail, so no pulse may follow.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string answer;
    EXPECT_EQ(sdk_pulses(c.request, &answer), c.pulses);
    EXPECT_EQ(answer, c.answer);
  }
  registry_testing::release_global_event();
}

TEST_F(GeneralCommandsTest, AudioEnhancementIsReadFromTheEndpoint) {
  // The expected value is read from the simulated device instead of being written here. Any result
  // other than 1, an error code included, counts as 0.
  const int expected = audio_device_utils::get_audio_enhancement(fx::kJackHeadset) == 1 ? 1 : 0;
  EXPECT_EQ(call(R"({"request":"GeneralGet","name":"uplink__audio_enhancement","type":"int","endpoint":")" +
                 fx::kJackHeadset + "\"}"),
            ok(R"({"value":)" + std::to_string(expected) + "}"));
  // The read also leaves the value in the endpoint's state, where GetUpLinkRawmodeEffect relies on
  // it.
  EXPECT_EQ(state_of(fx::kJackHeadset).audio_enhancement, expected);
  // The value belongs to an endpoint, so a request without one is refused, and so is one with an
  // empty type.
  EXPECT_EQ(call(R"({"request":"GeneralGet","name":"__audio_enhancement","type":"int"})"), bad());
  EXPECT_EQ(call(R"({"request":"GeneralGet","name":"__audio_enhancement","type":"","endpoint":")" +
                 fx::kJackHeadset + "\"}"),
            bad());
}

// ---- raw-mode commands

TEST_F(GeneralCommandsTest, UplinkRawModeOfOneEndpoint) {
  const std::string set = R"({"request":"EnableUpLinkRawmodeEffect","endpoint":")" + fx::kMicArray + "\"";
  // Without raw_mode the request is accepted and changes nothing, which the missing settings file
  // shows.
  EXPECT_EQ(call(set + "}"), ok());
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
  // The number 1 is no boolean. It is refused before anything is stored.
  EXPECT_EQ(call(set + R"(,"raw_mode":1})"), bad());
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
  EXPECT_EQ(call(set + R"(,"raw_mode":true})"), ok());
  const DeviceState s = state_of(fx::kMicArray);
  EXPECT_EQ(s.enable_raw, 1);
  // The previous value is set along with the current one, so the two agree after a client's
  // change.
  EXPECT_EQ(s.prev_enable_raw, 1);
  // The stored record is keyed by the internal device id plus "_capture", not by the endpoint id.
  const json rec = stored()["device_states"][std::string(kInternalDeviceId) + "_capture"];
  EXPECT_EQ(rec["enable_raw"], true);
  // Known endpoint: true only while its enhancement is known to be on.
  const std::string get = R"({"request":"GetUpLinkRawmodeEffect","endpoint":")" + fx::kMicArray + "\"}";
  // enable_raw is already 1 here, but the enhancement state is still unknown, so the answer is
  // false. Once the block below sets audio_enhancement to 1, the same request gives true.
  EXPECT_EQ(call(get), ok(R"({"raw_mode":false})"));
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    c.device_states[fx::kMicArray].audio_enhancement = 1;
  }
  EXPECT_EQ(call(get), ok(R"({"raw_mode":true})"));
}

TEST_F(GeneralCommandsTest, UplinkRawModeOfEveryEndpoint) {
  for (const std::string& e : {fx::kMicArray, fx::kJackHeadset, std::string("{0.0.1.00000000}.{nokey}")}) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    // Indexing is enough to make the endpoint known. A request without an endpoint goes through
    // the known ones.
    c.device_states[e];
  }
  EXPECT_EQ(call(R"({"request":"EnableUpLinkRawmodeEffect","raw_mode":false,"CALLER":"SDK"})"), ok());
  for (const std::string& e : {fx::kMicArray, fx::kJackHeadset}) EXPECT_EQ(state_of(e).enable_raw, 0);
  EXPECT_EQ(state_of("{0.0.1.00000000}.{nokey}").enable_raw, 0);
  const json states = stored()["device_states"];
  // Three states changed in memory but two records were written: the endpoint without a device key
  // has nothing to be stored under.
  EXPECT_EQ(states.size(), 2u) << states.dump();
}

// The SDK event after a raw-mode change: for every caller but "SDK", and
// never when nothing changed; the user settings written once per endpoint
// that has a device key.
TEST_F(GeneralCommandsTest, RawModeSignalsTheSdkEventAfterAChange) {
  const std::string nokey = "{0.0.1.00000000}.{nokey}";
  for (const std::string& e : {fx::kMicArray, fx::kJackHeadset, nokey}) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    // Three endpoints are known before the first case. This is why a request for all of them
    // writes twice: the third has no device key.
    c.device_states[e];
  }
  const std::string mic = fx::kMicArray;
  // A request for all endpoints gives one pulse for the whole change, not one for each endpoint.
  // "SDK" as CALLER stops the pulse but not the two writes, while "Settings" gets both. The
  // endpoint without a key still pulses, since its state in memory changed.
  struct Case {
    std::string request;
    std::string answer;
    int pulses;
    int writes;
  } cases[] = {
      {R"({"request":"EnableUpLinkRawmodeEffect","endpoint":")" + mic + "\"}", ok(), 0, 0},
      {R"({"request":"EnableUpLinkRawmodeEffect","raw_mode":true})", ok(), 1, 2},
      {R"({"request":"EnableUpLinkRawmodeEffect","raw_mode":false,"CALLER":"SDK"})", ok(), 0, 2},
      {R"({"request":"EnableUpLinkRawmodeEffect","endpoint":")" + mic + R"(","raw_mode":true,"CALLER":"Settings"})",
       ok(), 1, 1},
      {R"({"request":"EnableUpLinkRawmodeEffect","endpoint":")" + nokey + R"(","raw_mode":true})", ok(), 1, 0},
      {R"({"request":"EnableUpLinkRawmodeEffect","endpoint":")" + mic + R"(","raw_mode":"true"})", bad(), 0, 0},
      {R"({"request":"EnableRawmodeEffectByEndpoint","raw_mode":true})", bad(), 0, 0},
      {R"({"request":"EnableRawmodeEffectByEndpoint","endpoint":")" + mic + "\"}", bad(), 0, 0},
      {R"({"request":"EnableRawmodeEffectByEndpoint","endpoint":")" + mic + R"(","raw_mode":false})", ok(), 1, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Writes are counted after a mark of this case (the ring drops old lines).
    const std::string mark = "raw mode case " + std::to_string(++n) + ";";
    // The number in the mark differs from case to case, so the search can't stop at the mark of an
    // earlier one.
    SVC_LOGA(LS_INFO, "RawModeSignalsTheSdkEventAfterAChange", "%s", mark.c_str());
    std::string answer;
    EXPECT_EQ(sdk_pulses(c.request, &answer), c.pulses);
    EXPECT_EQ(answer, c.answer);
    const std::string ring = dump_ring();
    int writes = 0;
    // Counts the lines after this case's mark that report a write of device_states.
    for (size_t at = ring.find("key = device_states", ring.find(mark)); at != std::string::npos;
         at = ring.find("key = device_states", at + 1))
      ++writes;
    // If the mark had dropped out of the ring, the search would start at npos and count zero, and
    // the cases that expect no write would pass unnoticed. This check rules that out.
    EXPECT_NE(ring.find(mark), std::string::npos);
    EXPECT_EQ(writes, c.writes);
  }
  // The last accepted change wins: the endpoint without a key was set on by its own request, the
  // headset was last set off by the "SDK" request for all, and the microphone by the final case.
  EXPECT_EQ(state_of(nokey).enable_raw, 1);
  EXPECT_EQ(state_of(fx::kJackHeadset).enable_raw, 0);
  EXPECT_EQ(state_of(mic).enable_raw, 0);
  registry_testing::release_global_event();
}

TEST_F(GeneralCommandsTest, RawModeByEndpointNeedsEndpointAndMode) {
  EXPECT_EQ(call(R"({"request":"EnableRawmodeEffectByEndpoint","raw_mode":true})"), bad());
  EXPECT_EQ(call(R"({"request":"EnableRawmodeEffectByEndpoint","endpoint":"","raw_mode":true})"), bad());
  // A missing and an empty endpoint take the same path, so the line is logged twice.
  EXPECT_EQ(count_logged("expected a endpointid here"), 2);
  EXPECT_EQ(call(R"({"request":"EnableRawmodeEffectByEndpoint","endpoint":")" + fx::kMicArray + "\"}"), bad());
  EXPECT_TRUE(logged("expected the rawmode here"));
  // The three refused requests must not have written anything; the accepted one below does.
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
  EXPECT_EQ(call(R"({"request":"EnableRawmodeEffectByEndpoint","endpoint":")" + fx::kMicArray +
                 R"(","raw_mode":true})"),
            ok());
  EXPECT_EQ(state_of(fx::kMicArray).enable_raw, 1);
}

TEST_F(GeneralCommandsTest, UplinkRawModeDefaults) {
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.settings_lock);
    // The endpoint has no state of its own yet, so the default of its type, "internal", is all the
    // request can go by.
    c.uplink_rawmode_per_device["internal"] = true;
  }
  const std::string get = R"({"request":"GetUpLinkRawmodeEffect","endpoint":")" + fx::kMicArray + "\"}";
  EXPECT_EQ(call(get), ok(R"({"raw_mode":true})"));  // unseen: the type's default
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    DeviceState& s = c.device_states[fx::kMicArray];
    s.audio_enhancement = 1;
    // enable_raw keeps its initial value, as no request has set it. With the enhancement on,
    // connect_type then picks the default to use.
    s.connect_type = "internal";
  }
  EXPECT_EQ(call(get), ok(R"({"raw_mode":true})"));  // -1: the type's default
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    c.device_states[fx::kMicArray].audio_enhancement = 0;
  }
  // The type's default is still true, but an enhancement known to be off wins over it.
  EXPECT_EQ(call(get), ok(R"({"raw_mode":false})"));
  // No endpoint: the default capture endpoint; none at all: 400.
  EXPECT_EQ(call(R"({"request":"GetUpLinkRawmodeEffect"})"), ok(R"({"raw_mode":false})"));
  json machine = json::parse(fx::fixture_json());
  // With the defaults emptied the machine has no default capture endpoint, so a request that names
  // none has nothing to fall back on.
  machine["defaults"] = json::object();
  qktest::write_file(root.path() + "/machine.json", machine.dump());
  platform::machine::current();
  EXPECT_EQ(call(R"({"request":"GetUpLinkRawmodeEffect"})"), bad());
  EXPECT_TRUE(logged("could not get a deviceid"));
}

TEST_F(GeneralCommandsTest, DownlinkRawModeAndCounters) {
  EXPECT_EQ(call(R"({"request":"GetDownLinkRawmodeEffect"})"), ok(R"({"raw_mode":false})"));
  EXPECT_EQ(call(R"({"request":"EnableDownLinkRawmodeEffect","raw_mode":true})"), ok());
  EXPECT_EQ(call(R"({"request":"GetDownLinkRawmodeEffect"})"), ok(R"({"raw_mode":true})"));
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.sessions_lock);
    // Id 7 is in both tables and id 8 in the first alone, so the checks at the end can tell which
    // table a request touched.
    for (int32_t id : {7, 8}) c.mode_counters[0].emplace(id, true);
    c.mode_counters[1].emplace(7, true);
  }
  // The mode is compared with its letter case. The lower-case form is answered as a success but
  // matches no counter, so id 8 stays.
  std::string lower = kRaw;
  for (char& ch : lower) ch = char(std::tolower(ch));
  EXPECT_EQ(call(R"({"request":"RemoveDownlinkRawmodeCounter","apo_id":8,"processing_mode":")" + lower + "\"}"), ok());
  EXPECT_EQ(call(R"({"request":"RemoveDownlinkRawmodeCounter","apo_id":7,"processing_mode":")" +
                 std::string(kRaw) + "\"}"),
            ok());
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.sessions_lock);
  EXPECT_EQ(c.mode_counters[0].size(), 1u);
  EXPECT_EQ(c.mode_counters[0].count(8), 1u);
  // Removing 7 for kRaw leaves its entry in the other table, so one id can end one mode and keep
  // the other.
  EXPECT_EQ(c.mode_counters[1].size(), 1u);
  EXPECT_EQ(c.mode_counters[1].count(7), 1u);
  (void)kDefault;
}

}  // namespace
