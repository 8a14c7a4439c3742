// CAPOAssistant on a simulated machine: the initialisation blocks and
// modes, the effects flag from the endpoint's FxProperties, the default
// capture endpoint and the driver request made at initialisation.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "APOAssistant.h"
#include "assistant_init.h"
#include "LogPrint.h"
#include "com_ref.h"
#include "platform/apo.h"
#include "platform/registry.h"
#include "test_root.h"

namespace {

using nlohmann::json;
using qktest::Ref;

const std::string kMic = "{0.0.1.00000000}.{5e1a0002-0000-4000-8000-000000000001}";
const std::string kKsSet = "{D849C827-B24B-4C3D-A26E-338F4FF07ED5}";
// The two property keys below are written as a GUID in braces, a comma and a number. They serve as
// member names of fx_properties in machine.json, so a change of spelling here means the simulated
// endpoint no longer carries the property that CAPOAssistant looks up.
const std::string kDisableSysFx = "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},5";
const std::string kVendorSwitch = "{A44531EF-5377-4944-AE15-53789A9629C7},3";

// Each test describes its machine in machine.json under its own root, runs CAPOAssistant against
// it and then checks return values, the collected log lines or the machine's journal. Rewriting
// the file in the middle of a test changes what the next query sees.
class Assistant : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so it has to be taken out again in TearDown, before lines_
    // and lock_ are destroyed.
    micfx::SetLogSink([this](const std::string&, int, const std::string& line) {
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back(line);
    });
    writeMachine(json::object());
  }
  void TearDown() override { micfx::SetLogSink(nullptr); }

  // One capture endpoint with the given FxProperties, the console default
  // unless told otherwise.
  void writeMachine(const json& fx, bool is_default = true) {
    // The driver property has id 0 on pin 0; the driver request test expects those same two
    // numbers in the journal.
    json m = {{"endpoints", json::array({{{"id", kMic},
                                          {"state", 1},
                                          {"fx_properties", fx},
                                          {"ks_properties", json::array({{{"set", kKsSet},
                                                                          {"id", 0},
                                                                          {"pin", 0},
                                                                          {"data", "0102"}}})}}})}};
    // Without the defaults member the endpoint still exists, but the search for a default capture
    // endpoint fails.
    if (is_default) m["defaults"] = {{"capture", {{"console", kMic}}}};
    qktest::write_file(root_.path() + "/machine.json", m.dump());
  }

  // Compares the whole line; tag and level were dropped by the sink. Lines gather from SetUp on,
  // so a match says the line was logged at some time in this test, not that the last call logged
  // it.
  bool logged(const std::string& line) {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }

  HRESULT init88(micfx::CAPOAssistant& a, const GUID& mode) { return micfx::testing::Init88(a, kMic, mode); }

  // Constructed before SetUp runs, because writeMachine needs the root's path.
  qktest::ScopedRoot root_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

TEST_F(Assistant, ModesOfTheStreamAreTakenAndOthersRefused) {
  const std::pair<const char*, GUID> taken[] = {{"DEFAULT", AUDIO_SIGNALPROCESSINGMODE_DEFAULT},
                                                {"RAW", AUDIO_SIGNALPROCESSINGMODE_RAW},
                                                {"COMMUNICATIONS", AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS},
                                                {"SPEECH", AUDIO_SIGNALPROCESSINGMODE_SPEECH},
                                                {"MEDIA", AUDIO_SIGNALPROCESSINGMODE_MEDIA},
                                                {"MOVIE", AUDIO_SIGNALPROCESSINGMODE_MOVIE}};
  for (const auto& [name, mode] : taken) {
    SCOPED_TRACE(name);
    // A new object for each mode, so a mode stored by the previous round cannot satisfy the check.
    micfx::CAPOAssistant a;
    EXPECT_EQ(init88(a, mode), S_OK);
    EXPECT_EQ(a.ProcessingMode(), mode);
  }
  // Here one object is initialised twice. The refused second call must leave the first mode in
  // place, which requires the mode to be checked before it is stored.
  micfx::CAPOAssistant a;
  ASSERT_EQ(init88(a, AUDIO_SIGNALPROCESSINGMODE_SPEECH), S_OK);
  EXPECT_EQ(init88(a, AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION), E_INVALIDARG);
  EXPECT_EQ(a.ProcessingMode(), AUDIO_SIGNALPROCESSINGMODE_SPEECH) << "a refused mode is not stored";
}

TEST_F(Assistant, MalformedBlocksAreInvalidArguments) {
  micfx::CAPOAssistant a;
  Ref<IMMDeviceCollection> empty;
  ASSERT_EQ(platform::coreaudio::make_device_collection(nullptr, 0, empty.out()), S_OK);
  APOInitSystemEffects3 b3{};
  // The mode is a valid one, so the refusals below come from the collection: first one that exists
  // but holds no devices, then a null pointer.
  b3.AudioProcessingMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  b3.pDeviceCollection = empty.p;
  EXPECT_EQ(a.Initialize(sizeof b3, reinterpret_cast<uint8_t*>(&b3)), E_INVALIDARG) << "empty collection";
  b3.pDeviceCollection = nullptr;
  EXPECT_EQ(a.Initialize(sizeof b3, reinterpret_cast<uint8_t*>(&b3)), E_INVALIDARG) << "no collection";
  // The buffer is longer than the 64 bytes claimed for it, so that refusal rests on the size
  // value. The last two calls show that block and size must be given together.
  uint8_t bytes[96] = {};
  EXPECT_EQ(a.Initialize(64, bytes), E_INVALIDARG) << "unknown size";
  EXPECT_EQ(a.Initialize(56, nullptr), E_INVALIDARG) << "size without block";
  EXPECT_EQ(a.Initialize(0, bytes), E_INVALIDARG) << "block without size";
}

TEST_F(Assistant, EffectsFlagNeedsTheVendorSwitchOnSysFxEnabledAndAProcessedMode) {
  struct Case {
    const char* name;
    json fx;
    GUID mode;
    bool on;
  };
  // Each case that ends off differs from the first one in a single condition. The switch must be
  // the number 1, as the text "1" leaves the flag off, and a missing disable property counts the
  // same as 0.
  const Case cases[] = {
      {"vendor switch on", {{kVendorSwitch, 1}}, AUDIO_SIGNALPROCESSINGMODE_DEFAULT, true},
      {"sysfx enabled explicitly", {{kVendorSwitch, 1}, {kDisableSysFx, 0}}, AUDIO_SIGNALPROCESSINGMODE_SPEECH, true},
      {"sysfx disabled", {{kVendorSwitch, 1}, {kDisableSysFx, 1}}, AUDIO_SIGNALPROCESSINGMODE_DEFAULT, false},
      {"vendor switch off", {{kVendorSwitch, 0}}, AUDIO_SIGNALPROCESSINGMODE_DEFAULT, false},
      {"vendor switch as text", {{kVendorSwitch, "1"}}, AUDIO_SIGNALPROCESSINGMODE_DEFAULT, false},
      {"no vendor switch", json::object(), AUDIO_SIGNALPROCESSINGMODE_DEFAULT, false},
      {"RAW", {{kVendorSwitch, 1}}, AUDIO_SIGNALPROCESSINGMODE_RAW, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The machine has to be written before Initialize, where the flag is worked out from the
    // endpoint's properties.
    writeMachine(c.fx);
    micfx::CAPOAssistant a;
    ASSERT_EQ(init88(a, c.mode), S_OK);
    EXPECT_EQ(a.EnableSwapMFX(), c.on);
    EXPECT_TRUE(logged(std::string("m_fEnableSwapMFX = ") + (c.on ? "1" : "0")));
  }
}

TEST_F(Assistant, DefaultCaptureEndpointIsTheConsoleOneAndKeptWhenNoneIsSet) {
  // The default device ID is shared by the whole process, so it is emptied first; otherwise a
  // value left by another test could pass for the result of the query.
  micfx::SetDefaultCaptureDeviceId("");
  micfx::CAPOAssistant a;
  EXPECT_EQ(a.QueryDefaultDevice(), 0);
  EXPECT_EQ(micfx::DefaultCaptureDeviceId(), kMic);
  int is_default = -1;
  // The return value and the output are independent: the known default already gives 1, while the
  // uninitialised object still makes the call return -1.
  EXPECT_EQ(a.DynamicQuaryProcessStatus(&is_default), -1) << "no capture device yet";
  EXPECT_EQ(is_default, 1);
  ASSERT_EQ(init88(a, AUDIO_SIGNALPROCESSINGMODE_DEFAULT), S_OK);
  EXPECT_EQ(a.DynamicQuaryProcessStatus(&is_default), 0);
  EXPECT_EQ(is_default, 1);

  writeMachine(json::object(), false);
  EXPECT_EQ(a.QueryDefaultDevice(), -1);
  EXPECT_TRUE(logged("[QueryDefaultDevice] GetDefaultAudioEndpoint failed"));
  EXPECT_EQ(micfx::DefaultCaptureDeviceId(), kMic) << "the last one found stays";
  micfx::SetDefaultCaptureDeviceId("");
  EXPECT_EQ(a.DynamicQuaryProcessStatus(&is_default), -1);
  EXPECT_TRUE(logged("[DynamicQuaryProcessStatus] g_pwstrDefaultDeviceId_apo is empty."));
}

TEST_F(Assistant, TheEightyEightByteBlockAsksTheDriverForSizeThenData) {
  micfx::CAPOAssistant a;
  ASSERT_EQ(init88(a, AUDIO_SIGNALPROCESSINGMODE_DEFAULT), S_OK);
  std::vector<json> requests;
  const std::string journal = qktest::read_file(root_.path() + "/machine.log");
  size_t at = 0;
  // The journal holds one JSON object per line. For "a\nb" the first round takes "a" and moves to
  // 2; the second finds no newline, takes the rest and ends the loop. A line that does not parse
  // gives a discarded value, which is_object() filters out.
  while (at < journal.size()) {
    const size_t end = journal.find('\n', at);
    const json j = json::parse(journal.substr(at, end - at), nullptr, false);
    if (j.is_object() && j.value("op", "") == "ks_property") requests.push_back(j);
    at = end == std::string::npos ? journal.size() : end + 1;
  }
  ASSERT_EQ(requests.size(), 2u) << journal;
  // The fallbacks given to value() differ from the expected values, so a request that lacks a
  // field fails the check.
  for (const json& r : requests) {
    EXPECT_EQ(r.value("endpoint", ""), kMic);
    EXPECT_EQ(r.value("pin", -1), 0);
    EXPECT_EQ(r.value("id", -1), 0);
    EXPECT_EQ(r.value("flags", -1), 1);
  }
  EXPECT_TRUE(logged("ProprietaryCommunicationWithDriver------"));
}

// The engine's dump switches: EnableLog decides when it exists, else the
// stream's own value; with neither the caller's value stays. A value of the
// wrong type (text, or a DWORD shorter than four bytes) counts as absent.
TEST_F(Assistant, DumpSwitchesFollowEnableLogThenTheirOwnValue) {
  namespace reg = platform::reg;
  struct Value {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> bytes;
  };
  // Lays the number out in little-endian order, as the registry stores a DWORD: 258 becomes 2, 1,
  // 0, 0.
  const auto dword = [](const char* name, uint32_t v) {
    return Value{name, reg::kDword, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
  };
  struct Case {
    const char* name;
    std::vector<Value> values;
    int32_t uplink, speech;
  };
  // -7 in the expected columns means the caller's value was left alone. An own switch of 2 gives 0
  // and not -7: the value is present, but it is not 1.
  const Case cases[] = {
      {"neither", {}, -7, -7},
      {"EnableLog 1", {dword("EnableLog", 1)}, 1, 1},
      {"EnableLog 0 decides", {dword("EnableLog", 0), dword("EnableDump_Up", 1), dword("EnableDump_Speech", 1)}, 0, 0},
      {"own switches", {dword("EnableDump_Up", 1), dword("EnableDump_Speech", 0)}, 1, 0},
      {"own switch 2", {dword("EnableDump_Up", 2)}, 0, -7},
      {"EnableLog as text", {{"EnableLog", reg::kSz, {'1', 0, 0, 0}}, dword("EnableDump_Speech", 1)}, -7, 1},
      {"two-byte DWORD", {{"EnableLog", reg::kDword, {1, 0}}, dword("EnableDump_Up", 1)}, 1, -7},
  };
  const std::string key = "SOFTWARE\\WOW6432Node\\Qorvak";
  micfx::CAPOAssistant a;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the values of the previous case; a leftover EnableLog would decide both switches of
    // the next one.
    reg::delete_tree(reg::kLocalMachine, key);
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kLocalMachine, key, reg::kAllAccess, &k), reg::kSuccess);
    for (const Value& v : c.values)
      ASSERT_EQ(reg::set_value(k, v.name, v.type, v.bytes.data(), uint32_t(v.bytes.size())), reg::kSuccess);
    reg::close_key(k);
    int32_t uplink = -7, speech = -7;
    // Both calls return 0 even when no value is found, so the caller learns of absence only from
    // its unchanged variable.
    EXPECT_EQ(a.IsUplinkDumpEnabled(&uplink), 0);
    EXPECT_EQ(a.IsSpeechDumpEnabled(&speech), 0);
    EXPECT_EQ(uplink, c.uplink);
    EXPECT_EQ(speech, c.speech);
  }
}

}  // namespace
