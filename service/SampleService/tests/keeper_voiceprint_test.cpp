// The voiceprint queries and the removal through the running program's
// socket: voiceprint files written into the console user's folders as
// enrolment leaves them, modes set as the settings app sets them.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "keeper_fixture.h"
#include "voiceprint_file.h"

namespace {

// Sends JSON requests to the running service and checks its replies against voiceprint files that
// the tests put on disk themselves. A test first calls start_with; the voiceprint tests then write
// files into an endpoint's folder, set that endpoint's mode and query it. Folder and mode persist
// between the steps of a test, so each step builds on what the one before left, and clear is
// called where an older file would change the answer. The first mode change for an endpoint goes
// through set_mode_once_known; later ones can call set_mode directly.
struct KeeperVoiceprintTest : KeeperValueTest {
  // The key under "device_states" in the stored settings. It has the same GUID as mic_folder, but
  // without the "dev_" that the folder name carries.
  const std::string internal_capture = "{00000000-0000-0000-FFFF-FFFFFFFFFFFF}_capture";

  // Creates the folder as well as naming it, so a test can write a file there at once.
  static std::string folder_of(const char* device_key) {
    const std::string f = appdata() + "/Qorvak/Service/SpkEM/dev_" + device_key + "_capture";
    platform::make_dirs(f);
    return f;
  }
  std::string mic_folder() { return folder_of("{00000000-0000-0000-FFFF-FFFFFFFFFFFF}"); }
  std::string jack_folder() { return folder_of("{00000000-0000-0001-FFFF-FFFFFFFFFFFF}"); }

  // Sixteenths are exact in a float, so the values can pass through the file and the JSON and
  // still be compared with ==. values(192) runs from 0.0625 to 12.0.
  static std::vector<float> values(size_t n) {
    std::vector<float> v;
    for (size_t i = 0; i < n; ++i) v.push_back(float(i + 1) / 16.0f);
    return v;
  }
  // Sets no minor version, which the reply then shows as 0. A failed ASSERT here leaves only this
  // helper, and the calling test goes on.
  static void write_current(const std::string& folder, const std::vector<float>& v) {
    VoiceprintFile record;
    record.set_algorithm_name("QOR_EX_EM_V6_M.crypt");
    record.set_model_version("v6");
    record.set_version_major(3);
    ASSERT_TRUE(record.WriteToFile(folder + "/qor_ex_em.bin", v.data(), v.size()));
  }
  // Bare floats without a header, four bytes each: 512 values make 2048 bytes and 256 make 1024.
  // The file itself carries no version, model or algorithm.
  static void write_legacy(const std::string& folder, const std::vector<float>& v) {
    qktest::write_file(folder + "/spe_em.bin",
                       std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
  }
  // The error_code overloads keep a missing file from throwing, so this may be called whichever of
  // the two files exists.
  static void clear(const std::string& folder) {
    std::error_code ec;
    fs::remove(folder + "/qor_ex_em.bin", ec);
    fs::remove(folder + "/spe_em.bin", ec);
  }

  std::string set_mode(const std::string& endpoint, const char* mode) {
    return rpc(json{{"request", "SetMode"}, {"link", "uplink"}, {"mode", mode}, {"endpoint", endpoint}}.dump());
  }
  // Once the device monitor's logon enumeration has put the endpoint into
  // the table, the per-endpoint SetMode takes it.
  void set_mode_once_known(const std::string& endpoint, const char* mode) {
    ASSERT_TRUE(wait_until([&] { return set_mode(endpoint, mode) == answer("0"); }, 8000)) << endpoint;
  }
  json speaker_id(const std::string& endpoint, std::string* status = nullptr) {
    const json reply = json::parse(rpc(json{{"request", "GetSpeakerID"}, {"endpoint", endpoint}}.dump()));
    if (status) *status = reply["Header"]["status"].get<std::string>();
    return reply["Content"];
  }
  std::string is_set(const std::string& endpoint) {
    return rpc(json{{"request", "IsVoiceidSetted"}, {"endpoint", endpoint}}.dump());
  }
  // Call it only on a reply that has "data": operator[] on a const json must not be given an
  // absent key, and "private" mode leaves that key out.
  static std::vector<float> data_of(const json& voiceid) {
    std::vector<float> out;
    for (const json& v : voiceid["data"]) out.push_back(v.get<float>());
    return out;
  }
  // The log switch, machine and configuration are written before the start, so they are in place
  // when the service comes up. The log is needed by the test that looks for a warning line.
  void start_with(const std::string& config) {
    set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
    write_machine(machine());
    configure(config);
    start_logged_on();
  }
};

// The key is present with a null value, which is not equal to an empty object.
const nlohmann::json kNoVoiceId = {{"voiceid", nullptr}};

TEST_F(KeeperVoiceprintTest, GetSpeakerIdAnswersFromTheEndpointsOwnVoiceprint) {
  start_with(R"({"ui_version":"v7","supported_functions":{"internal":["uplink"]}})");
  const std::string mic = mic_folder();
  std::string status;

  // A 192-value voiceprint: the values in "voiceid" mode, the metadata alone
  // in "private".
  write_current(mic, values(192));
  set_mode_once_known(fx::kMicArray, "voiceid");
  json voiceid = speaker_id(fx::kMicArray, &status)["voiceid"];
  ASSERT_EQ(status, "OK");
  EXPECT_EQ(voiceid["metadata"]["data_count"], 192);
  EXPECT_EQ(data_of(voiceid), values(192));
  EXPECT_EQ(voiceid["metadata"]["algorithm"], "QOR_EX_EM_V6_M.crypt");
  EXPECT_EQ(voiceid["metadata"]["model_version"], "v6");
  EXPECT_EQ(voiceid["version"], json({{"major", 3}, {"minor", 0}}));
  // Only the mode changes here; the 192-value file stays as it was.
  ASSERT_EQ(set_mode(fx::kMicArray, "private"), answer("0"));
  voiceid = speaker_id(fx::kMicArray, &status)["voiceid"];
  EXPECT_EQ(status, "OK");
  EXPECT_FALSE(voiceid.contains("data"));
  EXPECT_FALSE(voiceid["metadata"].contains("data_count"));
  EXPECT_EQ(voiceid["metadata"]["model_version"], "v6");

  // 600 values are refused and the legacy file (2048 bytes) is taken.
  write_current(mic, values(600));
  write_legacy(mic, values(512));
  ASSERT_EQ(set_mode(fx::kMicArray, "voiceid"), answer("0"));
  voiceid = speaker_id(fx::kMicArray, &status)["voiceid"];
  EXPECT_EQ(status, "OK");
  EXPECT_EQ(voiceid["metadata"]["data_count"], 512);
  EXPECT_EQ(data_of(voiceid), values(512));
  // Version 2.0 shows which file was used, since the refused one, still in the folder, says 3.0.
  EXPECT_EQ(voiceid["version"], json({{"major", 2}, {"minor", 0}}));
  EXPECT_EQ(voiceid["metadata"]["model_version"], "v1.2");
  EXPECT_EQ(voiceid["metadata"]["algorithm"], "");
  EXPECT_NE(line_head("Invalid voiceprint data size: 600").find("WARNING"), std::string::npos);
  EXPECT_EQ(is_set(fx::kMicArray), answer(R"({"is_voiceid_setted":true})"));

  // A 1024-byte legacy file is read but does not count as set.
  clear(mic);
  write_legacy(mic, values(256));
  voiceid = speaker_id(fx::kMicArray, &status)["voiceid"];
  EXPECT_EQ(status, "OK");
  EXPECT_EQ(voiceid["metadata"]["data_count"], 256);
  // The same file gives GetSpeakerID an "OK" and this query a false: 1024 bytes are enough to be
  // read, but not to count as set.
  EXPECT_EQ(is_set(fx::kMicArray), answer(R"({"is_voiceid_setted":false})"));

  // Another endpoint without files is not answered with that voiceprint.
  clear(jack_folder());
  EXPECT_EQ(speaker_id(fx::kJackHeadset, &status), kNoVoiceId);
  EXPECT_EQ(status, "Voice ID Not Found");

  // A self-learned voice is answered from the service's record, without files.
  set_mode_once_known(fx::kJackHeadset, "self_learned_voiceid");
  EXPECT_EQ(rpc(json{{"request", "GetSpeakerID"}, {"endpoint", fx::kJackHeadset}}.dump()),
            answer(R"({"voiceid":{"data":[],"metadata":{"algorithm":"","data_type":"FLOAT32",)"
                   R"("model_version":"","timestamp":0},"version":{"major":1,"minor":0}}})"));
  EXPECT_EQ(stop(), 0);
}

TEST_F(KeeperVoiceprintTest, RemovalKeepsTheModeWithoutFilesAndSignalsUnlessTheSdkAsks) {
  start_with(R"({"ui_version":"v7","supported_functions":{"internal":["uplink"]}})");
  const std::string mic = mic_folder();
  std::string reply;
  // Carries no "CALLER", the one difference from the SDK's request below.
  const std::string remove = json{{"request", "RemoveSpeakerID"}, {"endpoint", fx::kMicArray}}.dump();

  // Without files: 600, the mode stays (in memory and stored).
  write_legacy(mic, values(512));
  set_mode_once_known(fx::kMicArray, "voiceid");
  clear(mic);
  EXPECT_EQ(sdk_signals(remove, &reply), 0);
  EXPECT_EQ(reply, answer("null", "Voice ID Not Found"));
  EXPECT_EQ(stored()["device_states"][internal_capture]["status"], "voiceid");
  write_current(mic, values(192));
  // Shows the mode in memory, as the line on stored() shows the saved one: data_count appears in
  // "voiceid" mode and would be missing had the mode fallen back to "private".
  EXPECT_EQ(speaker_id(fx::kMicArray)["voiceid"]["metadata"]["data_count"], 192);

  // The SDK's removal: done, not signalled; the device's default mode.
  EXPECT_EQ(sdk_signals(json{{"request", "RemoveSpeakerID"}, {"endpoint", fx::kMicArray}, {"CALLER", "SDK"}}.dump(),
                        &reply),
            0);
  EXPECT_EQ(reply, answer("null"));
  EXPECT_FALSE(fs::exists(mic + "/qor_ex_em.bin"));
  EXPECT_EQ(stored()["device_states"][internal_capture]["status"], "private");
  EXPECT_EQ(speaker_id(fx::kMicArray), kNoVoiceId);

  // Anyone else's removal is signalled.
  write_legacy(mic, values(512));
  // The SDK's removal put the mode back to "private", so it has to be set again.
  ASSERT_EQ(set_mode(fx::kMicArray, "voiceid"), answer("0"));
  EXPECT_EQ(sdk_signals(remove, &reply), 1);
  EXPECT_EQ(reply, answer("null"));
  EXPECT_FALSE(fs::exists(mic + "/spe_em.bin"));

  // An endpoint the service has never seen (the disabled jack microphone)
  // is unknown to the removal until a query adds it.
  const std::string jack = jack_folder();
  write_legacy(jack, values(512));
  const std::string remove_spare = json{{"request", "RemoveSpeakerID"}, {"endpoint", spare_jack}}.dump();
  EXPECT_EQ(rpc(remove_spare), answer("null", "Voice ID Not Found"));
  EXPECT_TRUE(fs::exists(jack + "/spe_em.bin"));
  std::string status;
  // This query is also the step that makes the endpoint known, so the identical removal request,
  // refused above, now succeeds.
  EXPECT_EQ(speaker_id(spare_jack, &status)["voiceid"]["metadata"]["model_version"], "v1.2");
  EXPECT_EQ(status, "OK");
  EXPECT_EQ(rpc(remove_spare), answer("null"));
  EXPECT_FALSE(fs::exists(jack + "/spe_em.bin"));
  EXPECT_EQ(stop(), 0);
}

TEST_F(KeeperVoiceprintTest, IsVoiceidEnabledInHeadsetFollowsTheConfiguration) {
  // Both cases enable the same two functions and differ only in the device type, "3.5mm" or
  // "internal", which alone decides the answer.
  const struct {
    const char* config;
    const char* answer;
  } cases[] = {
      {R"({"ui_version":"v7","supported_functions":{"3.5mm":["uplink","speaker_extraction"]}})",
       R"({"is_voiceid_enabled_inheadset":true})"},
      {R"({"ui_version":"v7","supported_functions":{"internal":["uplink","speaker_extraction"]}})",
       R"({"is_voiceid_enabled_inheadset":false})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.config);
    start_with(k.config);
    EXPECT_EQ(rpc(R"({"request":"IsVoiceidEnabledInHeadset"})"), answer(k.answer));
    // Ends this round's service before the next round writes another configuration and starts it
    // again.
    EXPECT_EQ(stop(), 0);
  }
}

}  // namespace
