// Voice enrolment through the running program's socket: the model choice
// by device type, the answers of each outcome, and enrolments with the real
// speaker-embedding engine's CPU model (a parameter file generated as the
// engine's own tests make it) on recordings written with libsndfile.
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>

// The shared fixture carries helpers these cases do not use.
#pragma GCC diagnostic ignored "-Wunused-function"
#include "keeper_fixture.h"
#include "platform/text.h"
#include "sv_fixtures.h"
#include "test_env.h"
#include "voiceprint_file.h"

namespace {

// Started again as another user with QK_ENROL_CALL set, the test program
// sends that one request, prints the answer and ends.
const bool g_client_run = [] {
  const char* request = std::getenv("QK_ENROL_CALL");
  if (!request) return false;
  std::vector<char16_t> buffer(platform::rpc::kMaxUnits);
  std::string answer = "(no answer)";
  if (platform::rpc::encode_bytes(request, buffer.data(), buffer.size())) {
    const platform::rpc::Status status = platform::rpc::call(buffer.data(), buffer.size(), 5000);
    answer = status == platform::rpc::kOk ? platform::rpc::decode_bytes(buffer.data()).value_or("")
                                          : "(status " + std::to_string(status) + ")";
  }
  std::fputs(answer.c_str(), stdout);
  std::fflush(stdout);
  ::_exit(0);
}();

const std::string kModels = "C:\\Windows\\System32\\QorvakConfig\\";
const std::string kInternalFolder = "/Qorvak/Service/SpkEM/dev_{00000000-0000-0000-FFFF-FFFFFFFFFFFF}_capture";

struct KeeperEnrolmentTest : KeeperValueTest {
  void SetUp() override {
    KeeperValueTest::SetUp();
    set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
    write_machine(machine());
  }
  static std::string model_file(const std::string& name) { return platform::native_path(kModels + name); }
  // An enrolment with the CPU model outlasts the usual call time-out.
  std::string enrol(const std::string& endpoint, const json& file, json extra = json::object()) {
    extra["request"] = "SetSpeakerID";
    extra["endpoint"] = endpoint;
    extra["file"] = file;
    std::vector<char16_t> buffer(platform::rpc::kMaxUnits);
    if (!platform::rpc::encode_bytes(extra.dump(), buffer.data(), buffer.size())) return {};
    if (platform::rpc::call(buffer.data(), buffer.size(), 120000) != platform::rpc::kOk) return "(no answer)";
    return platform::rpc::decode_bytes(buffer.data()).value_or("");
  }
  std::string choose(const std::string& endpoint) {
    return rpc(json{{"request", "SetSpeakerID"}, {"endpoint", endpoint}}.dump());
  }
  // The service learns the endpoint's device type (where the document
  // gives the type functions: the query makes the record).
  void know(const std::string& endpoint) {
    rpc(json{{"request", "GetFunctionsByEndpoint"}, {"endpoint", endpoint}}.dump());
  }
  // The model choice reads the device type from the endpoint's record, and
  // an endpoint without functions is recorded only by the device monitor's
  // logon enumeration, capture endpoints first. A choice before it would
  // see no type, so this waits until one enumeration has come to the
  // render endpoints: its second "device count" line, on its own thread.
  void wait_for_capture_records() {
    const auto enumerated = [&] {
      std::map<std::string, int> per_thread;
      std::istringstream in(keeper_log());
      std::string line;
      while (std::getline(in, line)) {
        if (line.find("AudioDeviceMonitor::Start] device count") == std::string::npos) continue;
        const size_t at = line.find(" tid:");
        if (at == std::string::npos) continue;
        const std::string tid = line.substr(at, line.find(' ', at + 1) - at);
        if (++per_thread[tid] == 2) return true;
      }
      return false;
    };
    ASSERT_TRUE(wait_until(enumerated, 20000)) << keeper_log();
  }
  // A mono 16 kHz float recording of the given length, in the user's folder;
  // its Windows path.
  std::string recording(const std::string& name, double seconds) {
    const std::string path = appdata() + "/" + name;
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (!f) return {};
    sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    std::vector<float> s(size_t(seconds * 16000));
    for (size_t i = 0; i < s.size(); ++i)
      s[i] = 0.3f * std::sin(0.07f * float(i)) * (0.6f + 0.4f * std::sin(float(i) / 3000.0f));
    EXPECT_EQ(sf_writef_float(f, s.data(), sf_count_t(s.size())), sf_count_t(s.size()));
    sf_close(f);
    return "C:\\Users\\" + own_user() + "\\AppData\\Local\\" + name;
  }
  static std::string folder() { return appdata() + kInternalFolder; }

  // The request as sent by a process of the given user.
  std::string rpc_as(const std::string& user, const json& request) {
    platform::proc::SpawnOptions opt;
    opt.user = user;
    opt.environment = {"QK_ENROL_CALL=" + request.dump()};
    int error = 0;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::optional<std::string> text = run_captured({self}, opt, nullptr, &error);
    EXPECT_TRUE(text) << error;
    return text.value_or(std::string());
  }
};

const std::string kNoModel = R"({"error":"No valid speaker extraction model found"})";

// Configured lists first; Bluetooth without a list only the _50 file.
TEST_F(KeeperEnrolmentTest, ModelChoiceByConfiguredList) {
  configure(R"({"ui_version":"v7","model_files_pre_device_type":{)"
            R"("internal":{"voiceid":["QOR_SE_DMIC_50.dat","QOR_EX_EM_V5_M.crypt","QOR_EX_EM_V6_M.crypt"]},)"
            R"("usb":{"voiceid":["QOR_SE_DMIC_1.dat","QOR_SE_DMIC_2.dat"]},)"
            R"("3.5mm":{"voiceid":["model.bin"]}}})");
  for (const char* f : {"QOR_EX_EM_V6_M.crypt", "QOR_SE_DMIC_50.dat", "QOR_SE_DMIC_2.dat"})
    qktest::write_file(model_file(f), "model");
  start_logged_on();
  wait_for_capture_records();

  EXPECT_EQ(choose(fx::kMicArray), answer("null"));
  EXPECT_EQ(choose(fx::kUsbByTree), answer("null"));
  EXPECT_EQ(choose(fx::kBtHeadset), answer("null"));
  // A list of other names: no model, whatever the folder holds.
  EXPECT_EQ(enrol(fx::kJackHeadset, recording("short.wav", 1)), answer(kNoModel, "Internal Error"));
  // A render endpoint is refused before any model is chosen.
  EXPECT_EQ(choose(fx::kHdmiOut), bad());
  // The XML model is chosen; no engine can run it here.
  EXPECT_EQ(enrol(fx::kMicArray, recording("voice.wav", 16)),
            answer(R"({"error":"Speaker extraction failed"})", "Internal Error"));

  const std::string log = keeper_log();
  EXPECT_EQ(count(log, "Using new XML model: " + kModels + "QOR_EX_EM_V6_M.crypt"), 3u);  // choice, choice, engine
  EXPECT_EQ(count(log, "Fallback to legacy DAT model: " + kModels + "QOR_SE_DMIC_2.dat"), 1u);
  EXPECT_EQ(count(log, "Fallback to legacy DAT model: " + kModels + "QOR_SE_DMIC_50.dat"), 1u);
  EXPECT_EQ(count(log, "No valid model file found. Checked XML: (not found), DAT: (not found)"), 1u);
  EXPECT_EQ(count(log, "Using new XML model: ") + count(log, "Fallback to legacy DAT model: "), 5u);
  EXPECT_FALSE(fs::exists(folder() + "/qor_ex_em.bin"));
}

// The folder search, and enrolments with the real engine's CPU model.
TEST_F(KeeperEnrolmentTest, EnrolmentWithTheCpuModel) {
  configure(R"({"ui_version":"v7","supported_functions":{"internal":["uplink","auto_speaker_extraction"]}})");
  svtest::write_block(model_file("QOR_SE_DMIC_7.dat"), svtest::make_block(3));
  qktest::write_file(model_file("QOR_SE_DMIC_50.dat"), "not this one");
  start_logged_on();
  know(fx::kMicArray);
  fs::create_directories(folder());
  qktest::write_file(folder() + "/spe_em.bin", std::string(2048, '\0'));

  ASSERT_EQ(enrol(fx::kMicArray, recording("voice.wav", 16)), answer("null"));
  VoiceprintFile first;
  std::vector<float> values;
  ASSERT_TRUE(first.ReadFromFile(folder() + "/qor_ex_em.bin", values));
  EXPECT_EQ(values.size(), 512u);
  EXPECT_EQ(first.algorithm_name(), "QOR_SE_DMIC_7.dat");
  EXPECT_EQ(first.version_major(), 2);
  EXPECT_EQ(first.version_minor(), 0);
  EXPECT_EQ(first.model_version(), "v1.2");
  double energy = 0;
  for (float v : values) energy += double(v) * v;
  EXPECT_GT(energy, 0.0);
  EXPECT_TRUE(fs::exists(folder() + "/spe_em.bin"));  // the legacy model keeps the legacy file

  // A second enrolment, from a name outside the code page sent as UTF-16
  // units, with a learned voice beside it: it enrols from the file, starts
  // no registration, and carries its own time.
  const std::string cjk = recording("录音.wav", 16);
  EXPECT_EQ(enrol(fx::kMicArray, cjk), answer(R"({"error":"Cannot read the wave file"})", "Internal Error"));
  json units = json::array();
  for (char16_t u : platform::utf8_to_utf16(cjk)) units.push_back(unsigned(u));
  EXPECT_EQ(rpc(json{{"request", "GeneralSet"}, {"name", "auto_speaker_extraction__enable"}, {"type", "int"},
                     {"value", 1}, {"endpoint", fx::kMicArray}}.dump()),
            answer("null"));
  while (std::time(nullptr) <= first.timestamp()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(enrol(fx::kMicArray, units, {{"encode", 1}, {"voiceid", json::array({0.5, 0.25})}, {"apoid", 3}}),
            answer("null"));
  VoiceprintFile second;
  ASSERT_TRUE(second.ReadFromFile(folder() + "/qor_ex_em.bin", values));
  EXPECT_GT(second.timestamp(), first.timestamp());
  EXPECT_EQ(rpc(json{{"request", "GeneralGet"}, {"name", "auto_speaker_extraction__meeting_end"}, {"type", "int"},
                     {"endpoint", fx::kMicArray}}.dump()),
            answer("null", "Not Supported Request"));

  // Too short for an embedding: a failed extraction, the voiceprint kept.
  EXPECT_EQ(enrol(fx::kMicArray, recording("short.wav", 10)),
            answer(R"({"error":"Speaker extraction failed"})", "Internal Error"));
  VoiceprintFile kept;
  ASSERT_TRUE(kept.ReadFromFile(folder() + "/qor_ex_em.bin", values));
  EXPECT_EQ(kept.timestamp(), second.timestamp());
}

// The service reads the recording with its own rights, so it reads only
// what the calling user could read. Only a caller who takes part may enrol:
// here nobody, by the group setting, and not daemon.
TEST_F(KeeperEnrolmentTest, TheCallerMustBeAbleToReadTheRecording) {
  configure(R"({"ui_version":"v7"})");
  qktest::write_file(model_file("QOR_SE_DMIC_7.dat"), "model");
  qktest::ScopedEnv group;
  group.set("QORVAK_GROUP", "nogroup");  // nobody's own group
  start_logged_on();
  know(fx::kMicArray);
  // Another user reaches the socket through the private root.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string wave = recording("private.wav", 1);
  ASSERT_EQ(::chmod((appdata() + "/private.wav").c_str(), 0600), 0);
  const json request{{"request", "SetSpeakerID"}, {"endpoint", fx::kMicArray}, {"file", wave}};
  EXPECT_EQ(rpc_as("daemon", request), "(status 5)");
  EXPECT_EQ(rpc_as("nobody", request),
            answer(R"({"error":"Cannot read the wave file"})", "Internal Error"));
  EXPECT_TRUE(keeper_log().find("not a file the caller may read") != std::string::npos);
  // Readable by everybody: it reaches the engine (too short to enrol).
  ASSERT_EQ(::chmod((appdata() + "/private.wav").c_str(), 0644), 0);
  EXPECT_EQ(rpc_as("nobody", request), answer(R"({"error":"Speaker extraction failed"})", "Internal Error"));
  EXPECT_FALSE(fs::exists(folder() + "/qor_ex_em.bin"));
}

}  // namespace
