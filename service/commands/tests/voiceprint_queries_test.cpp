// GetSpeakerID, IsVoiceidSetted, IsVoiceidEnabledInHeadset and
// RemoveSpeakerID over the simulated machine: voiceprint files written into
// the console user's folders, the endpoint table filled as the device-state
// callback fills it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "RegistryHelper.h"
#include "RegistryHelperTesting.h"
#include "command_test_util.h"
#include "device_layer_doubles.h"
#include "machine_fixture.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "voiceid_commands.h"
#include "voiceprint_file.h"
#include "voiceprint_folders.h"

namespace {

namespace fx = qktest::machine;
namespace fs = std::filesystem;
using cmdtest::call;
using cmdtest::envelope;
using json = nlohmann::json;
using Set = std::set<std::string>;

// The answer GetSpeakerID gives when no usable voiceprint exists, whether the files are absent,
// refused or out of reach.
const std::string kNotFound = envelope(R"({"voiceid":null})", "Voice ID Not Found");
const std::string kEmbeddingModel = "QOR_EX_EM_V6_M.crypt";

// Each test starts with a simulated machine, a logged-on console user, default uplink modes per
// device type and an empty voiceprint buffer. Those defaults are the modes a removal falls back
// to, so the removal tests depend on the text installed here.
struct VoiceprintQueryTest : cmdtest::CommandTest {
  void SetUp() override {
    CommandTest::SetUp();
    RegisterVoiceprintQueryCommands();
    qktest::write_file(root.path() + "/machine.json", fx::fixture_json());
    platform::machine::current();
    devtest::bind_device_layer();
    log_on();
    install_default(R"({"uplink_default_mode":{"internal":"private","usb":"wearer",)"
                    R"("3.5mm":"distance_aware","bluetooth":"private"}})");
    // Dropped after install_default, so that the instance asked for next is built with the modes
    // installed above.
    Config::reset_instance();
    ASSERT_NE(Config::instance(), nullptr);
    ASSERT_TRUE(RegistryHelper::GetGlobalEvent());
    reset_voiceprint_state();
  }
  void TearDown() override {
    // Gives back the event SetUp obtained, so the next test starts without it.
    registry_testing::release_global_event();
    devtest::unbind_device_layer();
    reset_voiceprint_state();
    CommandTest::TearDown();
  }
  // Empties the buffer, its loaded flag and the service record, as tables with several cases need
  // between cases. The inner scope releases voiceprint_lock before settings_lock is taken, so the
  // two are not held together.
  static void reset_voiceprint_state() {
    ServiceContext& c = GetServiceContext();
    {
      std::lock_guard lk(c.voiceprint_lock);
      c.voiceprint_data.fill(0.0f);
      c.voiceprint_loaded = false;
      c.voiceprint = VoiceprintFile{};
    }
    std::lock_guard lk(c.settings_lock);
    c.is_voiceid_enabled_inheadset = false;
  }

  // An entry as the device-state callback leaves it.
  static void put(const std::string& endpoint, const std::string& type, const Set& functions,
                  const std::string& status, bool self_learned = false) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    // Creates the entry or updates the one there; fields not assigned below keep their earlier
    // values when a test calls this again for the same endpoint.
    DeviceState& s = c.device_states[endpoint];
    s.data_flow = 1;
    s.connect_type = type;
    s.functions = functions;
    // Both start equal, so a test about prev_status has to overwrite it afterwards.
    s.status = s.prev_status = status;
    s.voiceid_self_learned = self_learned;
  }
  // Looks up with find rather than operator[], because asking must not add the entry whose absence
  // some tests check. The copy stays valid after the lock is released.
  static std::optional<DeviceState> state_of(const std::string& endpoint) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    auto it = c.device_states.find(endpoint);
    if (it == c.device_states.end()) return std::nullopt;
    return it->second;
  }

  // Creates the folder as well as naming it, so the writers can be called straight after a folder
  // was deleted. The check is an EXPECT because a gtest ASSERT cannot be used in a function that
  // returns a value.
  static std::string folder(const std::string& endpoint) {
    const std::string f = GetVoiceprintFolder(endpoint);
    EXPECT_FALSE(f.empty()) << endpoint;
    platform::make_dirs(f);
    return f;
  }
  // Values 1, 2, ... n, then zeros as many as asked.
  static std::vector<float> values(size_t n, size_t trailing_zeros = 0) {
    std::vector<float> v;
    // Eighths are exact in a float, so values can be compared with == after the trip through file
    // and JSON. values(3) gives 0.125, 0.25, 0.375; values(190, 2) ends in 23.75, 0, 0.
    for (size_t i = 0; i < n; ++i) v.push_back(float(i + 1) / 8.0f);
    v.resize(n + trailing_zeros, 0.0f);
    return v;
  }
  // A current-format file as enrolment writes it.
  static void write_current(const std::string& endpoint, const std::vector<float>& v) {
    // Neither a minor version nor a time is set here, yet the first test expects minor 0 and a
    // recent timestamp in the answer.
    VoiceprintFile record;
    record.set_algorithm_name(kEmbeddingModel);
    record.set_model_version("v6");
    record.set_version_major(3);
    ASSERT_TRUE(record.WriteToFile(folder(endpoint) + "/" + kVoiceprintFileName, v.data(), v.size()));
  }
  static void write_legacy(const std::string& endpoint, const std::vector<float>& v) {
    // The legacy format is the bare floats with no header, so the size of the file is its count
    // times four: 512 values make 2048 bytes, 256 make 1024.
    qktest::write_file(folder(endpoint) + "/" + kLegacyVoiceprintFileName,
                       std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
  }

  static json content(const std::string& answer) { return json::parse(answer)["Content"]; }
  static std::string status(const std::string& answer) {
    return json::parse(answer)["Header"]["status"].get<std::string>();
  }
  static std::string get(const std::string& endpoint) {
    return call(json{{"request", "GetSpeakerID"}, {"endpoint", endpoint}}.dump());
  }
  static std::string is_set(const std::string& endpoint) {
    return call(json{{"request", "IsVoiceidSetted"}, {"endpoint", endpoint}}.dump());
  }
  // Without a caller the CALLER member is left out of the request, and the removal then signals
  // the event; "SDK" suppresses that.
  static std::string remove(const std::string& endpoint, const char* caller = nullptr) {
    json r{{"request", "RemoveSpeakerID"}, {"endpoint", endpoint}};
    if (caller) r["CALLER"] = caller;
    return call(r.dump());
  }
  // n must not exceed the size of voiceprint_data, since the range is copied without a check.
  static std::vector<float> buffer(size_t n) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.voiceprint_lock);
    return std::vector<float>(c.voiceprint_data.begin(), c.voiceprint_data.begin() + long(n));
  }
  static bool loaded() {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.voiceprint_lock);
    return c.voiceprint_loaded;
  }
  static std::vector<float> data_of(const json& voiceid) {
    std::vector<float> out;
    for (const json& v : voiceid["data"]) out.push_back(v.get<float>());
    return out;
  }
};

// A current file wins when its count fits. 600 values exceed the limit of 512, so that file is
// refused and the legacy one is tried; a legacy file of 513 is refused too and leaves nothing to
// answer with. A legacy answer is recognised by major version 2 and model v1.2, a current one by 3
// and v6.
TEST_F(VoiceprintQueryTest, GetSpeakerIdReadsTheEndpointsFilesByTheirRules) {
  const std::vector<float> legacy512 = values(512);
  const struct Case {
    const char* what;
    std::vector<float> current;  // empty: no file
    std::vector<float> legacy;   // empty: no file
    const char* status;
    bool found;
    size_t count;  // values answered (in "voiceid" mode)
    int major;
    const char* model;
    const char* log;
  } cases[] = {
      {"192 values in voiceid mode", values(192), {}, "voiceid", true, 192, 3, "v6",
       "Loaded new format voiceprint - Algorithm: QOR_EX_EM_V6_M.crypt, Model: v6, Version: 3.0, Count: 192"},
      {"metadata only in private mode", values(192), {}, "private", true, 0, 3, "v6", nullptr},
      {"trailing zeros are values of the voiceprint", values(190, 2), {}, "voiceid", true, 192, 3, "v6", nullptr},
      {"600 values: refused, legacy taken", values(600), legacy512, "voiceid", true, 512, 2, "v1.2",
       "Invalid voiceprint data size: 600"},
      {"600 values and no legacy file", values(600), {}, "voiceid", false, 0, 0, "", nullptr},
      {"2048-byte legacy file", {}, legacy512, "voiceid", true, 512, 2, "v1.2",
       "Loaded old format voiceprint - Size: 512 (legacy format v1.2)"},
      {"1024-byte legacy file", {}, values(256), "voiceid", true, 256, 2, "v1.2", nullptr},
      {"legacy file of 513 values", {}, values(513), "voiceid", false, 0, 0, "",
       "spe_em.bin over size 512, please check"},
      {"no file", {}, {}, "voiceid", false, 0, 0, "", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    reset_voiceprint_state();
    std::error_code ec;
    // Wipes the previous case's files together with the folder, which the write helpers create
    // again.
    fs::remove_all(folder(fx::kMicArray), ec);
    put(fx::kMicArray, "internal", {"uplink"}, k.status);
    if (!k.current.empty()) write_current(fx::kMicArray, k.current);
    if (!k.legacy.empty()) write_legacy(fx::kMicArray, k.legacy);
    const std::string answer = get(fx::kMicArray);
    // A refused file must leave no trace in the service either: the loaded flag stays false.
    if (!k.found) {
      EXPECT_EQ(answer, kNotFound);
      EXPECT_FALSE(loaded());
    } else {
      ASSERT_EQ(status(answer), "OK") << answer;
      const json voiceid = content(answer)["voiceid"];
      EXPECT_EQ(voiceid["version"], json({{"major", k.major}, {"minor", 0}}));
      EXPECT_EQ(voiceid["metadata"]["model_version"], k.model);
      // A legacy file names no algorithm, so the answer carries an empty one, even after a current
      // file with a name was refused.
      EXPECT_EQ(voiceid["metadata"]["algorithm"], k.major == 3 ? kEmbeddingModel : "");
      EXPECT_EQ(voiceid["metadata"]["data_type"], "FLOAT32");
      // A legacy file has no time; the refused file's does not pass to it.
      if (k.major == 2) {
        EXPECT_EQ(voiceid["metadata"]["timestamp"], 0);
      } else {
        EXPECT_GT(voiceid["metadata"]["timestamp"].get<uint64_t>(), 1600000000u);
      }
      // The major version tells which of the two files was read, and so which values the answer
      // and the buffer have to hold.
      const std::vector<float>& file = k.major == 3 ? k.current : k.legacy;
      // A count of 0 marks the private-mode case: the file is read and the buffer filled, but the
      // answer leaves out both the values and their count.
      if (k.count) {
        EXPECT_EQ(voiceid["metadata"]["data_count"], k.count);
        EXPECT_EQ(data_of(voiceid), file);
      } else {
        EXPECT_FALSE(voiceid["metadata"].contains("data_count"));
        EXPECT_FALSE(voiceid.contains("data"));
      }
      // The enrolment buffer holds the values, zeros after them.
      EXPECT_TRUE(loaded());
      // With 192 values the buffer must show those followed by 320 zeros, so no rest of an
      // earlier, longer voiceprint can remain.
      std::vector<float> expect = file;
      expect.resize(512, 0.0f);
      EXPECT_EQ(buffer(512), expect);
    }
    if (k.log) {
      EXPECT_TRUE(logged(k.log)) << k.log;
    }
  }
}

TEST_F(VoiceprintQueryTest, FilesThatAreNotPlainVoiceprintsAreRefused) {
  put(fx::kMicArray, "internal", {"uplink"}, "voiceid");
  const std::string f = folder(fx::kMicArray);
  // Another magic in the current file: the legacy one is tried.
  qktest::write_file(f + "/" + kVoiceprintFileName, std::string(100, 'x'));
  // Two values are unlike any other file here, so a data_count of 2 proves the answer came from
  // the legacy file. It also shows that a short legacy file is accepted by this query.
  write_legacy(fx::kMicArray, values(2));
  EXPECT_EQ(content(get(fx::kMicArray))["voiceid"]["metadata"]["data_count"], 2);
  EXPECT_TRUE(logged("Failed to read new format voiceprint file"));

  // Links are not followed, whatever they point at.
  const std::string elsewhere = root.path() + "/elsewhere.bin";
  // The target is a genuine current-format file, written through the jack's folder and then moved
  // out, so that the link and not the content is the reason for the refusal under the current
  // name.
  write_current(fx::kJackHeadset, values(4));
  fs::rename(folder(fx::kJackHeadset) + "/" + kVoiceprintFileName, elsewhere);
  // Both names must be free, because create_symlink fails on an existing one.
  fs::remove(f + "/" + kVoiceprintFileName);
  fs::remove(f + "/" + kLegacyVoiceprintFileName);
  fs::create_symlink(elsewhere, f + "/" + kVoiceprintFileName);
  fs::create_symlink(elsewhere, f + "/" + kLegacyVoiceprintFileName);
  EXPECT_EQ(get(fx::kMicArray), kNotFound);
  EXPECT_TRUE(logged("Failed to open old format voiceprint file"));
}

// The service has one voiceprint buffer for all endpoints, so a query that finds no file must
// answer "not found" and not fall back to what the buffer still holds.
TEST_F(VoiceprintQueryTest, AnEndpointIsNeverAnsweredWithAnotherEndpointsVoiceprint) {
  put(fx::kMicArray, "internal", {"uplink"}, "voiceid");
  put(fx::kJackHeadset, "3.5mm", {"uplink"}, "voiceid");
  write_current(fx::kMicArray, values(192));
  // Loads the microphone's 192 values into the shared buffer, which is the state that could leak
  // into the jack's answer on the next line.
  ASSERT_EQ(status(get(fx::kMicArray)), "OK");
  EXPECT_EQ(get(fx::kJackHeadset), kNotFound);
  // Nor once its own voiceprint is removed.
  write_legacy(fx::kJackHeadset, values(512));
  ASSERT_EQ(status(get(fx::kJackHeadset)), "OK");
  // Removal deletes the files but does not clear the buffer, so the following query has the jack's
  // own old values within reach and still must not use them.
  ASSERT_EQ(remove(fx::kJackHeadset), envelope("null"));
  EXPECT_EQ(get(fx::kJackHeadset), kNotFound);
  // The buffer keeps what was read last.
  EXPECT_TRUE(loaded());
  EXPECT_EQ(buffer(512), values(512));
}

TEST_F(VoiceprintQueryTest, SelfLearnedVoiceIsAnsweredFromTheServiceRecord) {
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.voiceprint_lock);
    c.voiceprint.set_algorithm_name(kEmbeddingModel);
    c.voiceprint.set_model_version("v6");
    c.voiceprint.set_version_major(3);
    // 0.5 and -0.25 are exact in binary, so the JSON comparison below needs no tolerance.
    c.voiceprint.SetTempData({0.5f, -0.25f});
  }
  // The learned record is answered with timestamp 0 and without a data_count, unlike a voiceprint
  // read from a file in voiceid mode.
  const json self_learned = {{"data", {0.5, -0.25}},
                             {"metadata",
                              {{"algorithm", kEmbeddingModel},
                               {"data_type", "FLOAT32"},
                               {"model_version", "v6"},
                               {"timestamp", 0}}},
                             {"version", {{"major", 3}, {"minor", 0}}}};
  // Files of the endpoint are not looked at while the learned voice runs.
  write_current(fx::kMicArray, values(192));
  // The self-learned mode takes the service record whatever the flag says. The flag matters in
  // private mode, where it switches from the files to the record; in voiceid mode it is ignored
  // and the files are used.
  const struct {
    const char* status;
    bool flag;
    bool from_record;
  } cases[] = {{"self_learned_voiceid", false, true},
               {"private", true, true},
               {"private", false, false},
               {"voiceid", true, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.status) + (k.flag ? " flagged" : ""));
    put(fx::kMicArray, "internal", {"uplink"}, k.status, k.flag);
    const std::string answer = get(fx::kMicArray);
    ASSERT_EQ(status(answer), "OK");
    if (k.from_record) {
      EXPECT_EQ(content(answer)["voiceid"], self_learned);
    } else {
      EXPECT_EQ(content(answer)["voiceid"]["metadata"]["algorithm"], kEmbeddingModel);
    }
  }
  // Without files as well.
  put(fx::kJackHeadset, "3.5mm", {"uplink"}, "self_learned_voiceid");
  // The jack has no voiceprint file at this point, so the answer can come from nowhere but the
  // record.
  EXPECT_EQ(get(fx::kJackHeadset), envelope(json{{"voiceid", self_learned}}.dump()));
}

// Stricter than GetSpeakerID for legacy files: 256 values are readable there but do not count as a
// set voiceprint here, while 512 do. A current file with 192 values counts, so the full size is
// demanded of the legacy format alone.
TEST_F(VoiceprintQueryTest, IsVoiceidSettedCountsOnlyWholeVoiceprints) {
  const struct {
    const char* what;
    std::vector<float> current;
    std::vector<float> legacy;
    bool set;
  } cases[] = {{"2048-byte legacy file", {}, values(512), true},
               {"1024-byte legacy file", {}, values(256), false},
               {"current file", values(192), {}, true},
               {"none", {}, {}, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::error_code ec;
    fs::remove_all(folder(fx::kMicArray), ec);
    if (!k.current.empty()) write_current(fx::kMicArray, k.current);
    if (!k.legacy.empty()) write_legacy(fx::kMicArray, k.legacy);
    EXPECT_EQ(is_set(fx::kMicArray), envelope(json{{"is_voiceid_setted", k.set}}.dump()));
  }
  // No endpoint: the default capture endpoint (the microphone array).
  EXPECT_EQ(call(R"({"request":"IsVoiceidSetted"})"), envelope(R"({"is_voiceid_setted":false})"));
  // The last case left the folder empty, which explains the false just above. Writing to the
  // microphone array turns the answer true, which shows that an empty endpoint resolves to this
  // device, as a missing one does.
  write_legacy(fx::kMicArray, values(512));
  EXPECT_EQ(call(R"({"request":"IsVoiceidSetted","endpoint":""})"), envelope(R"({"is_voiceid_setted":true})"));
  // An endpoint that is not a string is an error and does not fall back to the default device.
  EXPECT_EQ(call(R"({"request":"IsVoiceidSetted","endpoint":7})"),
            envelope("null", "Bad Parameters"));
}

// Either configuration table can grant speaker_extraction, but it has to be listed under "3.5mm";
// the same function under "internal" does not enable it.
TEST_F(VoiceprintQueryTest, IsVoiceidEnabledInHeadsetFollowsTheJacksFunctions) {
  const struct {
    const char* config;
    bool enabled;
  } cases[] = {
      {R"({"supported_functions":{"3.5mm":["uplink","speaker_extraction"]}})", true},
      {R"({"supported_functions_per_device":{"3.5mm":["speaker_extraction"]}})", true},
      {R"({"supported_functions":{"3.5mm":["uplink"],"internal":["speaker_extraction"]}})", false},
      {R"({})", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.config);
    install_default(k.config);
    // The old instance has to go before the load, or the context would be filled from the previous
    // case's configuration.
    Config::reset_instance();
    LoadConfigToContext(GetServiceContext());
    EXPECT_EQ(call(R"({"request":"IsVoiceidEnabledInHeadset"})"),
              envelope(json{{"is_voiceid_enabled_inheadset", k.enabled}}.dump()));
  }
}

// The type's default mode stands if the device supports it, and is narrowed otherwise. USB
// defaults to "wearer": with that function it stays, with "uplink" alone it becomes "private". The
// jack defaults to "distance_aware"; having neither that nor "uplink" it ends at "environmental".
// A type without a default, here "hdmi", gets an empty mode.
TEST_F(VoiceprintQueryTest, RemovalFallsBackToTheTypesDefaultNarrowedByTheFunctions) {
  const struct {
    const std::string& endpoint;
    const char* type;
    Set functions;
    const char* mode;
    const char* key;
  } cases[] = {
      {fx::kUsbByTree, "usb", {"uplink", "wearer"}, "wearer", "VID_0B0E&PID_24C8_capture"},
      {fx::kUsbByTree, "usb", {"uplink"}, "private", "VID_0B0E&PID_24C8_capture"},
      {fx::kJackHeadset, "3.5mm", {"uplink", "distance_aware"}, "distance_aware",
       "{00000000-0000-0001-FFFF-FFFFFFFFFFFF}_capture"},
      {fx::kJackHeadset, "3.5mm", {"wearer"}, "environmental", "{00000000-0000-0001-FFFF-FFFFFFFFFFFF}_capture"},
      {fx::kBtHeadset, "bluetooth", {"uplink"}, "private", "VID&0002054C_PID&0D58_capture"},
      {fx::kMicArray, "hdmi", {"uplink"}, "", "{00000000-0000-0000-FFFF-FFFFFFFFFFFF}_capture"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.type) + " -> " + k.mode);
    put(k.endpoint, k.type, k.functions, "voiceid");
    {
      ServiceContext& c = GetServiceContext();
      std::lock_guard lk(c.endpoint_state_lock);
      // Set apart from the current status, so the checks below can tell that a removal changes
      // status and leaves prev_status alone.
      c.device_states[k.endpoint].prev_status = "before";
    }
    write_current(k.endpoint, values(192));
    // Both formats are present, since a removal has to delete the two files; one left behind would
    // be answered by the next query.
    write_legacy(k.endpoint, values(512));
    // The log goes on growing over the cases, so the signal is checked as a difference of one and
    // not as a total.
    const int pulses = count_logged("do set event...");
    EXPECT_EQ(remove(k.endpoint), envelope("null"));
    EXPECT_FALSE(has_voiceprint(k.endpoint));
    EXPECT_FALSE(fs::exists(GetVoiceprintFolder(k.endpoint) + "/" + kLegacyVoiceprintFileName));
    EXPECT_EQ(state_of(k.endpoint)->status, k.mode);
    EXPECT_EQ(state_of(k.endpoint)->prev_status, "before");
    // Settings are stored under the device key plus direction, not under the endpoint id, which is
    // why the table lists the keys separately.
    const json stored = json::parse(qktest::read_file(settings_path()))["device_states"][k.key];
    EXPECT_EQ(stored["prev_status"], "before");
    EXPECT_EQ(stored["connect_type"], k.type);
    if (*k.mode) {
      EXPECT_EQ(stored["status"], k.mode);
    }
    EXPECT_EQ(count_logged("do set event..."), pulses + 1);
  }
}

TEST_F(VoiceprintQueryTest, RemovalAnswersByWhatWasFoundAndWhatRemains) {
  put(fx::kMicArray, "internal", {"uplink"}, "voiceid");
  // Unknown endpoint, and a known one without files: nothing changes.
  EXPECT_EQ(remove(fx::kJackHeadset), envelope("null", "Voice ID Not Found"));
  // A removal for an unknown endpoint must not create an entry for it.
  EXPECT_FALSE(state_of(fx::kJackHeadset));
  EXPECT_EQ(remove(fx::kMicArray), envelope("null", "Voice ID Not Found"));
  EXPECT_EQ(state_of(fx::kMicArray)->status, "voiceid");
  // No settings file exists yet, which shows that the two failed removals stored nothing.
  EXPECT_FALSE(fs::exists(settings_path()));

  // A query adds the unknown endpoint; the removal then finds it.
  EXPECT_EQ(get(fx::kJackHeadset), kNotFound);
  // GetSpeakerID records an endpoint it did not know, with an empty status, even though its answer
  // was "not found".
  ASSERT_TRUE(state_of(fx::kJackHeadset));
  EXPECT_EQ(state_of(fx::kJackHeadset)->status, "");
  write_legacy(fx::kJackHeadset, values(512));
  EXPECT_EQ(remove(fx::kJackHeadset), envelope("null"));
  EXPECT_FALSE(has_voiceprint(fx::kJackHeadset));

  // A file that cannot be removed (here a folder in its place) keeps the
  // mode and stores nothing, though the other file went.
  const std::string f = folder(fx::kMicArray);
  write_legacy(fx::kMicArray, values(512));
  fs::create_directories(f + "/" + kVoiceprintFileName);
  // Taken after the jack's successful removal has written the file, so the comparison below
  // detects a write by the failing one.
  const std::string stored = qktest::read_file(settings_path());
  const int pulses = count_logged("do set event...");
  EXPECT_EQ(remove(fx::kMicArray), envelope("null", "Internal Error"));
  EXPECT_EQ(state_of(fx::kMicArray)->status, "voiceid");
  EXPECT_EQ(qktest::read_file(settings_path()), stored);
  EXPECT_EQ(count_logged("do set event..."), pulses);
  // The removal is not undone on failure: the legacy file is gone although the answer was an
  // error.
  EXPECT_FALSE(fs::exists(f + "/" + kLegacyVoiceprintFileName));

  // The SDK's own removal is not signalled back to it.
  fs::remove(f + "/" + kVoiceprintFileName);
  write_legacy(fx::kMicArray, values(512));
  EXPECT_EQ(remove(fx::kMicArray, "SDK"), envelope("null"));
  EXPECT_EQ(count_logged("do set event..."), pulses);
  EXPECT_TRUE(logged("caller is SDK, do not set event..."));
  // The SDK's removal still changes the mode: the internal default is "private", and "uplink" is
  // among the functions, so it is not narrowed further.
  EXPECT_EQ(state_of(fx::kMicArray)->status, "private");
  EXPECT_EQ(call(R"({"request":"RemoveSpeakerID","CALLER":1})"), envelope("null", "Bad Parameters"));
}

TEST_F(VoiceprintQueryTest, WithoutConsoleUserNothingIsReadOrWritten) {
  put(fx::kMicArray, "internal", {"uplink"}, "voiceid");
  write_current(fx::kMicArray, values(192));
  // The path is taken while the user is still logged on, because the later check needs it after
  // the logoff.
  const std::string f = folder(fx::kMicArray);
  // Removing this file is how the simulated machine loses its console user; the files and endpoint
  // entry made above stay in place.
  ASSERT_EQ(::unlink((run_dir() + "/console_user").c_str()), 0);
  EXPECT_EQ(get(fx::kMicArray), kNotFound);
  EXPECT_EQ(get(fx::kJackHeadset), kNotFound);
  EXPECT_FALSE(state_of(fx::kJackHeadset)) << "no record added";
  // The answer still carries false, but with a message that the logged-on answers do not have.
  EXPECT_EQ(is_set(fx::kMicArray), envelope(R"({"is_voiceid_setted":false})", "Voice ID Not Found"));
  EXPECT_EQ(remove(fx::kMicArray), envelope("null", "Voice ID Not Found"));
  // The voiceprint and the mode outlive the refused removal, so they are there when the user
  // returns.
  EXPECT_TRUE(fs::exists(f + "/" + kVoiceprintFileName));
  EXPECT_EQ(state_of(fx::kMicArray)->status, "voiceid");
  EXPECT_FALSE(loaded());
  EXPECT_FALSE(logged("do set event..."));
}

}  // namespace
