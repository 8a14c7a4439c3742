// SetSpeakerID through the RPC socket of an in-process server (so every
// call has a caller), over the simulated machine, with a double of the
// speaker-embedding engine that answers a fixed embedding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "RpcServer.h"
#include "voiceid_models.h"
#include "command_test_util.h"
#include "device_layer_doubles.h"
#include "machine_fixture.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/rpc.h"
#include "platform/text.h"
#include "speaker_enrolment.h"
#include "voiceid_commands.h"
#include "voiceprint_file.h"
#include "voiceprint_folders.h"

namespace {

namespace fx = qktest::machine;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Kind = SpeakerModelChoice::Kind;

// A Windows path, as the service reports it. Tests pass it through platform::native_path before
// they touch the disk.
const std::string kConfigDir = "C:\\Windows\\System32\\QorvakConfig\\";
// The same answer serves two failures: no model was chosen, or the engine factory threw on the
// chosen one.
const std::string kNoModel = R"({"error":"No valid speaker extraction model found"})";

// What the engine double was given and answers.
struct EngineLog {
  // Guards the vectors, which are appended to by the threads that handle requests. The two run
  // counters are atomic because Run updates them outside this lock.
  std::mutex lock;
  std::vector<SpeakerEngineModel> models;
  std::vector<std::string> wave_bytes;  // the recording as the engine read it
  std::vector<std::string> wave_paths;
  std::vector<unsigned> wave_modes;
  // This and the next two fields are set by a test before it sends a request, and steer how the
  // double behaves.
  bool throw_on_make = false;
  bool run_result = true;
  int run_ms = 0;
  std::atomic<int> running{0};
  // The highest number of runs ever seen at the same time. It stays at 1 when runs never overlap.
  std::atomic<int> most_running{0};
};

// Every value is a multiple of 1/1024 and exact in a float, so vectors can be compared for
// equality after a trip through the file. Element 192 would be 0.25 + 0.1875 = 0.4375, never the
// 0.0 that marks unused buffer space.
std::vector<float> embedding(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.25f + float(i) / 1024.0f;
  return v;
}

// Stands in for the real engine: it notes what it was given in the shared EngineLog and answers
// 192 values for an XML model or 512 for a DAT model.
class FakeEngine : public SpeakerEngine {
 public:
  FakeEngine(EngineLog* log, bool xml) : log_(log), xml_(xml) {}
  bool Run(const std::string& wav_path, float* out, size_t* count) override {
    // The pre-increment returns the count including this run, so a lone run sees 1 and a second
    // overlapping one sees 2.
    const int now = ++log_->running;
    int seen = log_->most_running;
    // Raises the maximum without a lock. A failed exchange reloads seen with the current maximum,
    // and the loop stops once that is at least now.
    while (now > seen && !log_->most_running.compare_exchange_weak(seen, now)) {
    }
    // Sleeps while this run is still counted, which gives another run time to overlap and be
    // noticed.
    if (log_->run_ms) std::this_thread::sleep_for(std::chrono::milliseconds(log_->run_ms));
    // The mode has to be taken during the run, because the file is gone once the request has been
    // answered.
    struct stat st {};
    ::stat(wav_path.c_str(), &st);
    {
      std::lock_guard lk(log_->lock);
      log_->wave_paths.push_back(wav_path);
      log_->wave_bytes.push_back(qktest::read_file(wav_path));
      // Drops the file type bits: a regular file with mode 0100600 is noted as 0600.
      log_->wave_modes.push_back(st.st_mode & 07777);
    }
    // The count is written and never read here, so the caller's buffer must have room for all 512
    // floats.
    const auto values = embedding(xml_ ? 192 : 512);
    std::copy(values.begin(), values.end(), out);
    *count = values.size();
    --log_->running;
    // The values are filled in even when this is false, so a caller has to go by the result and
    // not by the contents of the buffer.
    return log_->run_result;
  }

 private:
  // Not owned. It points at the fixture's engine member, which must outlive every engine the
  // factory made.
  EngineLog* log_;
  bool xml_;
};

// Runs the service in this process and talks to it over its RPC endpoint. A test prepares models
// and recordings, sends a request with enrol or rpc, then looks at the answer, the engine log, the
// service record and the files on disk.
struct EnrolmentTest : cmdtest::CommandTest {
  EngineLog engine;
  std::unique_ptr<platform::rpc::Server> server;

  void SetUp() override {
    CommandTest::SetUp();
    RegisterSpeakerEnrolmentCommands();
    // The description of the simulated machine is put under the test root before
    // platform::machine::current() is first asked for it.
    qktest::write_file(root.path() + "/machine.json", fx::fixture_json());
    platform::machine::current();
    devtest::bind_device_layer();
    log_on();
    // The lambda holds this fixture's address, so TearDown has to remove it. The model is noted
    // before the throw, which keeps a refused model visible in the log.
    SetSpeakerEngineFactory([this](const SpeakerEngineModel& m) -> std::unique_ptr<SpeakerEngine> {
      std::lock_guard lk(engine.lock);
      engine.models.push_back(m);
      if (engine.throw_on_make) throw std::runtime_error("model refused");
      return std::make_unique<FakeEngine>(&engine, m.xml);
    });
    platform::rpc::Status status = 0;
    // RpcRequest gets the raw unit buffer and leaves its answer in the same place, which is why
    // rpc() decodes the buffer it sent.
    server = platform::rpc::Server::start(platform::rpc::endpoint_path(), platform::rpc::service_interface(),
                                          [](char16_t* buffer) { RpcRequest(buffer); }, &status);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // server.
    ASSERT_TRUE(server) << status;
    put(fx::kMicArray, "internal");
    put(fx::kBtHeadset, "bluetooth");
    reset_record();
  }
  void TearDown() override {
    // The server goes first, so that no request is handled while the factory, the device layer and
    // the record are taken away.
    server.reset();
    SetSpeakerEngineFactory(nullptr);
    devtest::unbind_device_layer();
    reset_record();
    CommandTest::TearDown();
  }

  // The record, the enrolment buffer and the loaded flag belong to the process-wide context and
  // would otherwise carry over from one test to the next.
  static void reset_record() {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.voiceprint_lock);
    c.voiceprint = VoiceprintFile{};
    c.voiceprint_data.fill(0.0f);
    c.voiceprint_loaded = false;
  }
  static void put(const std::string& endpoint, const std::string& type) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    // Creates the entry if the endpoint has none, and otherwise overwrites its type, so a test may
    // call put twice for one endpoint.
    DeviceState& s = c.device_states[endpoint];
    s.data_flow = 1;
    s.connect_type = type;
  }
  // Model lists of the installed configuration, and model files by name.
  static void models(const std::string& lists, const std::vector<std::string>& files = {}) {
    // Empty lists install a document without any model list, which leaves the choice to the files
    // in the folder.
    install_default(lists.empty() ? "{}" : R"({"model_files_pre_device_type":)" + lists + "}");
    for (const std::string& f : files) qktest::write_file(config_file(f), "model");
    // Drops the configuration object built from the previous document, so that the next instance()
    // call works from the one just installed.
    Config::reset_instance();
    ASSERT_NE(Config::instance(), nullptr);
  }

  // Returns an empty text if the request does not fit the buffer and "(no answer)" if the call
  // fails. Neither equals an envelope, so the calling expectation fails with a telling difference.
  std::string rpc(const json& request) {
    std::vector<char16_t> buffer(platform::rpc::kMaxUnits);
    if (!platform::rpc::encode_bytes(request.dump(), buffer.data(), buffer.size())) return {};
    if (platform::rpc::call(buffer.data(), buffer.size(), 5000) != platform::rpc::kOk) return "(no answer)";
    return platform::rpc::decode_bytes(buffer.data()).value_or("");
  }
  // The file is taken as JSON so that a test can pass a path, an array of units or a wrong type.
  // Without encode the member is left out, not sent as 0.
  std::string enrol(const std::string& endpoint, const json& file, bool encode = false) {
    json r{{"request", "SetSpeakerID"}, {"endpoint", endpoint}, {"file", file}};
    if (encode) r["encode"] = 1;
    return rpc(r);
  }
  // A recording in the user's folder: its Windows path.
  std::string recording(const std::string& name = "voice.wav", const std::string& bytes = "RIFF-recording") {
    // Writes through the native path and returns the Windows name of the same file. The two must
    // keep pointing at the same folder.
    qktest::write_file(user_dir() + "/" + name, bytes);
    return "C:\\Users\\alice\\AppData\\Local\\" + name;
  }
  static std::string folder(const std::string& endpoint = fx::kMicArray) { return GetVoiceprintFolder(endpoint); }
  static std::string voiceprint_path(const std::string& endpoint = fx::kMicArray) {
    return folder(endpoint) + "/" + kVoiceprintFileName;
  }
  static std::string legacy_path(const std::string& endpoint = fx::kMicArray) {
    return folder(endpoint) + "/" + kLegacyVoiceprintFileName;
  }
  static VoiceprintFile record() {
    ServiceContext& c = GetServiceContext();
    // Hands out a copy made under the lock, so the tests can examine it without holding up a
    // request.
    std::lock_guard lk(c.voiceprint_lock);
    return c.voiceprint;
  }
  std::vector<std::string> private_files() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception, so "no
    // private files" also holds before the folder was ever made.
    for (const auto& e : fs::directory_iterator(platform::native_path("C:\\Windows\\Temp\\QorvakEnrolment"), ec))
      out.push_back(e.path().string());
    return out;
  }
};

using cmdtest::envelope;

// ---- model choice

TEST_F(EnrolmentTest, ModelChoiceByListAndFolder) {
  // A list for the device type settles the choice, even when it names nothing usable and good
  // files lie in the folder. Without one, the folder is searched. The _7 file beats the _50 file
  // although "_50" sorts first, so that rule is not plain sorting.
  const struct Case {
    const char* label;
    const char* device_type;
    std::string lists;
    // Files to create in the configuration folder. Most list cases create none, which shows that a
    // listed name is chosen without its file being there.
    std::vector<std::string> files;
    Kind kind;
    std::string name;
  } cases[] = {
      {"list: last XML name wins over DAT", "internal",
       R"({"internal":{"voiceid":["QOR_SE_DMIC_50.dat","QOR_EX_EM_V5_M.crypt","x/QOR_EX_EM_V6_M.crypt"]}})", {},
       Kind::kXml, "QOR_EX_EM_V6_M.crypt"},
      {"list: only DAT names take the last", "usb",
       R"({"usb":{"voiceid":["QOR_SE_DMIC_1.dat","QOR_SE_DMIC_2.dat"]}})", {}, Kind::kDat, "QOR_SE_DMIC_2.dat"},
      {"list: other names choose nothing although files exist", "internal",
       R"({"internal":{"voiceid":["model.bin","QOR_EX_EM_V6.crypt"]}})",
       {"QOR_EX_EM_V6_M.crypt", "QOR_SE_DMIC_7.dat"}, Kind::kNone, ""},
      {"bluetooth: the _50 file only", "bluetooth", "", {"QOR_EX_EM_V6_M.crypt", "QOR_SE_DMIC_50.dat"},
       Kind::kDat, "QOR_SE_DMIC_50.dat"},
      {"bluetooth: nothing without the _50 file", "bluetooth", "", {"QOR_EX_EM_V6_M.crypt", "QOR_SE_DMIC_7.dat"},
       Kind::kNone, ""},
      {"folder: first XML file in sorted order", "internal", "",
       {"QOR_EX_EM_V7_M.crypt", "QOR_EX_EM_V6_M.crypt", "QOR_SE_DMIC_7.dat"}, Kind::kXml, "QOR_EX_EM_V6_M.crypt"},
      {"folder: another DMIC file before the _50 file", "internal", "", {"QOR_SE_DMIC_50.dat", "QOR_SE_DMIC_7.dat"},
       Kind::kDat, "QOR_SE_DMIC_7.dat"},
      {"folder: the _50 file alone", "usb", "", {"QOR_SE_DMIC_50.dat"}, Kind::kDat, "QOR_SE_DMIC_50.dat"},
      {"folder: nothing", "internal", "", {}, Kind::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    // Files left by the previous case would take part in the folder search, so the folder is
    // emptied before models() fills it again.
    fs::remove_all(platform::native_path(kConfigDir), ec);
    models(c.lists, c.files);
    const SpeakerModelChoice got = ChooseSpeakerModel(c.device_type);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.name, c.name);
    // For a name found in the folder the full path is checked as well: the Windows configuration
    // folder followed by the file name.
    if (c.kind == Kind::kXml && c.name == "QOR_EX_EM_V6_M.crypt" && c.lists.empty()) {
      EXPECT_EQ(got.path, kConfigDir + c.name);
    }
  }
  EXPECT_EQ(make_model_path_json("C:\\a\\é.crypt").dump(), R"({"model_path":"C:\\a\\é.crypt"})");
}

// ---- request handling

TEST_F(EnrolmentTest, RenderEndpointIsRefusedBeforeAnyModelIsChosen) {
  models(R"({"internal":{"voiceid":["QOR_EX_EM_V6_M.crypt"]}})");
  EXPECT_EQ(enrol(fx::kHdmiOut, recording()), envelope("null", "Bad Parameters"));
  EXPECT_EQ(record().algorithm_name(), "");
  // 1 is the version of a freshly reset record. A DAT choice would have made it 2 and an XML
  // choice 3.
  EXPECT_EQ(record().version_major(), 1);
  EXPECT_TRUE(engine.models.empty());
}

// A query can make an endpoint's record before the device monitor has seen
// it: the model is then chosen by what the device layer says the device is.
TEST_F(EnrolmentTest, ARecordWithoutATypeTakesTheDeviceLayersAnswer) {
  // The empty type falls back to the device layer's "usb". Once "bluetooth" is recorded it wins,
  // though the device layer's answer has not changed.
  put(fx::kUsbByTree, "");
  EXPECT_EQ(RecordedConnectType(fx::kUsbByTree), "usb");
  put(fx::kUsbByTree, "bluetooth");
  EXPECT_EQ(RecordedConnectType(fx::kUsbByTree), "bluetooth");
}

TEST_F(EnrolmentTest, NeitherFileNorVoiceidOnlySetsTheModelRecord) {
  models(R"({"internal":{"voiceid":["QOR_SE_DMIC_3.dat"]}})");
  EXPECT_EQ(rpc({{"request", "SetSpeakerID"}, {"endpoint", fx::kMicArray}}), envelope("null"));
  const VoiceprintFile r = record();
  EXPECT_EQ(r.algorithm_name(), "QOR_SE_DMIC_3.dat");
  EXPECT_EQ(r.model_version(), "v1.2");
  EXPECT_EQ(r.version_major(), 2);
  // Choosing a model does not stamp the record. A time appears only with a written voiceprint.
  EXPECT_EQ(r.timestamp(), 0);
  EXPECT_TRUE(engine.models.empty());
  EXPECT_FALSE(fs::exists(voiceprint_path()));
  // The default capture endpoint stands in for a missing one.
  models(R"({"internal":{"voiceid":["QOR_EX_EM_V9_M.crypt"]}})");
  EXPECT_EQ(rpc({{"request", "SetSpeakerID"}}), envelope("null"));
  EXPECT_EQ(record().algorithm_name(), "QOR_EX_EM_V9_M.crypt");
  // The file is named V9 and the version is still v6, the same as for a V6 file: it does not
  // follow the number in the name.
  EXPECT_EQ(record().model_version(), "v6");
}

TEST_F(EnrolmentTest, WrongFieldTypesAreBadParameters) {
  models(R"({"internal":{"voiceid":["QOR_SE_DMIC_3.dat"]}})");
  const std::string bad = envelope("null", "Bad Parameters");
  EXPECT_EQ(rpc({{"request", "SetSpeakerID"}, {"endpoint", 5}}), bad);
  // 67 and 58 are the units of "C:", the start of a valid path if "encode" had been sent along.
  EXPECT_EQ(enrol(fx::kMicArray, json::array({67, 58})), bad);  // an array without "encode"
  EXPECT_EQ(enrol(fx::kMicArray, "C:\\x.wav", true), bad);       // a text with "encode"
  // The client sees only "Bad Parameters". The JSON library's own message about the type goes to
  // the log.
  EXPECT_TRUE(logged("type must be array, but is string"));
  EXPECT_TRUE(engine.wave_paths.empty());
}

// ---- enrolment

TEST_F(EnrolmentTest, XmlEnrolmentWritesVersionThreeAndReplacesTheLegacyFile) {
  models(R"({"internal":{"voiceid":["QOR_EX_EM_V6_M.crypt"]}})");
  // The folder must exist before the older file can be planted in it. That file is there to be
  // removed by the XML enrolment.
  platform::make_dirs(folder());
  qktest::write_file(legacy_path(), std::string(2048, '\0'));
  const std::string bytes = "RIFF-xml-recording";
  EXPECT_EQ(enrol(fx::kMicArray, recording("voice.wav", bytes)), envelope("null"));

  ASSERT_EQ(engine.models.size(), 1u);
  EXPECT_TRUE(engine.models[0].xml);
  EXPECT_EQ(engine.models[0].mode, 6);
  // An XML model is handed over as a small JSON text holding the path. A DAT model, in the next
  // test, is handed over as the bare path.
  EXPECT_EQ(engine.models[0].text, make_model_path_json(kConfigDir + "QOR_EX_EM_V6_M.crypt").dump());
  // The engine read a private 0600 copy, removed afterwards.
  ASSERT_EQ(engine.wave_bytes.size(), 1u);
  EXPECT_EQ(engine.wave_bytes[0], bytes);
  EXPECT_EQ(engine.wave_modes[0], 0600u);
  // rfind with position 0 can only match at the very start, so this checks the prefix of the path.
  EXPECT_EQ(engine.wave_paths[0].rfind(platform::native_path("C:\\Windows\\Temp\\QorvakEnrolment") + "/", 0), 0u);
  EXPECT_TRUE(private_files().empty());

  EXPECT_FALSE(fs::exists(legacy_path()));
  VoiceprintFile stored;
  std::vector<float> values;
  // A fresh object reads the file, so the checks below see what reached the disk and not what the
  // service holds in memory.
  ASSERT_TRUE(stored.ReadFromFile(voiceprint_path(), values));
  EXPECT_EQ(values, embedding(192));
  EXPECT_EQ(stored.version_major(), 3);
  EXPECT_EQ(stored.version_minor(), 0);
  EXPECT_EQ(stored.model_version(), "v6");
  EXPECT_EQ(stored.algorithm_name(), "QOR_EX_EM_V6_M.crypt");
  EXPECT_NE(stored.timestamp(), 0);
  EXPECT_TRUE(logged("Voiceprint file saved to: " + voiceprint_path() +
                     " (Algorithm: QOR_EX_EM_V6_M.crypt, Version: 3.0, Size: 192)"));
  // The enrolment buffer holds the embedding, zeros after it.
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.voiceprint_lock);
  EXPECT_EQ(std::vector<float>(c.voiceprint_data.begin(), c.voiceprint_data.begin() + 192), embedding(192));
  EXPECT_EQ(c.voiceprint_data[192], 0.0f);
}

TEST_F(EnrolmentTest, DatEnrolmentWritesVersionTwoAndKeepsTheLegacyFile) {
  models(R"({"internal":{"voiceid":["QOR_SE_DMIC_3.dat"]}})");
  platform::make_dirs(folder());
  qktest::write_file(legacy_path(), std::string(2048, '\0'));
  EXPECT_EQ(enrol(fx::kMicArray, recording()), envelope("null"));
  ASSERT_EQ(engine.models.size(), 1u);
  EXPECT_FALSE(engine.models[0].xml);
  EXPECT_EQ(engine.models[0].text, kConfigDir + "QOR_SE_DMIC_3.dat");
  // Unlike the XML case, the older file stays beside the new voiceprint.
  EXPECT_TRUE(fs::exists(legacy_path()));
  VoiceprintFile stored;
  std::vector<float> values;
  ASSERT_TRUE(stored.ReadFromFile(voiceprint_path(), values));
  // 512 values here against 192 for XML: the file takes the length the engine reported.
  EXPECT_EQ(values, embedding(512));
  EXPECT_EQ(stored.version_major(), 2);
  EXPECT_EQ(stored.model_version(), "v1.2");
}

TEST_F(EnrolmentTest, FailuresAnswerInternalErrorAndWriteNothing) {
  const std::string dat = R"({"internal":{"voiceid":["QOR_SE_DMIC_3.dat"]}})";
  const struct Case {
    // The rows stop the enrolment at successive points: no model chosen, the engine not made, the
    // extraction failing, and no user to store the voiceprint for.
    const char* label;
    std::string lists;
    bool throw_on_make;
    bool run_result;
    bool logged_on;
    std::string content;
  } cases[] = {
      {"no model", R"({"internal":{"voiceid":["other.bin"]}})", false, true, true, kNoModel},
      {"the engine refuses the model", dat, true, true, true, kNoModel},
      {"the extraction fails", dat, false, false, true, R"({"error":"Speaker extraction failed"})"},
      {"nobody logged on", dat, false, true, false, R"({"error":"No user is logged on"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    models(c.lists);
    engine.throw_on_make = c.throw_on_make;
    engine.run_result = c.run_result;
    // Removing this file is how the test leaves the machine without a console user.
    if (!c.logged_on) fs::remove(run_dir() + "/console_user");
    const std::string wave = recording();
    EXPECT_EQ(enrol(fx::kMicArray, wave), envelope(c.content, "Internal Error"));
    // Puts the user back after every round, so the path checks below and the next case run with
    // somebody logged on.
    log_on();
    EXPECT_FALSE(fs::exists(voiceprint_path()));
    EXPECT_TRUE(private_files().empty());
  }
  // The log gathers the lines of all cases, so these two checks wait until the loop is over.
  EXPECT_TRUE(logged("No valid model file found. Checked XML: (not found), DAT: (not found)"));
  EXPECT_TRUE(logged("Failed to use DAT model. Error: model refused"));
}

// The legacy voiceprint stays until the new one is written.
TEST_F(EnrolmentTest, AFailedVoiceprintWriteIsAnInternalErrorAndKeepsTheLegacyFile) {
  models(R"({"internal":{"voiceid":["QOR_EX_EM_V6_M.crypt"]}})");
  platform::make_dirs(folder());
  qktest::write_file(legacy_path(), std::string(2048, '\0'));
  // A folder where the voiceprint file should be: the write cannot replace it.
  fs::create_directories(voiceprint_path());
  // Model choice and extraction have both succeeded by now, so this answer comes from the saving
  // step alone.
  EXPECT_EQ(enrol(fx::kMicArray, recording()), envelope(R"({"error":"Failed to save voiceprint file"})",
                                                        "Internal Error"));
  EXPECT_TRUE(logged("Failed to save voiceprint file to: " + voiceprint_path()));
  EXPECT_TRUE(fs::exists(legacy_path()));
  // With the older file kept, the endpoint still counts as enrolled after the failed attempt.
  EXPECT_TRUE(has_voiceprint(fx::kMicArray));
}

// Only drive paths of this machine, no links, regular files.
TEST_F(EnrolmentTest, TheRecordingIsOpenedAsTheClientCould) {
  models(R"({"internal":{"voiceid":["QOR_SE_DMIC_3.dat"]}})");
  const std::string secret = root.path() + "/secret.wav";
  qktest::write_file(secret, "SECRET");
  // link.wav is a link as the last part of the path, dirlink one in the middle. Both lead to files
  // that exist, so only the link can be the reason for the refusal.
  ASSERT_EQ(::symlink(secret.c_str(), (user_dir() + "/link.wav").c_str()), 0);
  fs::create_directories(user_dir() + "/sub");
  ASSERT_EQ(::symlink((user_dir() + "/sub").c_str(), (user_dir() + "/dirlink").c_str()), 0);
  qktest::write_file(user_dir() + "/sub/in.wav", "RIFF");
  // Opening a pipe for reading normally blocks until a writer comes. No writer exists here, so the
  // refusal must come without such a wait.
  ASSERT_EQ(::mkfifo((user_dir() + "/pipe.wav").c_str(), 0666), 0);
  const std::string refused = envelope(R"({"error":"Cannot read the wave file"})", "Internal Error");
  const std::string local = "C:\\Users\\alice\\AppData\\Local\\";
  // The rest are a folder, a missing file, a network share, a name without a folder, and a native
  // path without a drive letter.
  for (const std::string& path :
       std::vector<std::string>{local + "link.wav", local + "dirlink\\in.wav", local + "pipe.wav", local + "sub",
                                local + "missing.wav", "\\\\server\\share\\voice.wav", "voice.wav", secret}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(enrol(fx::kMicArray, path), refused);
  }
  // None of the refused paths got as far as the engine. The same in.wav is accepted below when
  // named without the link.
  EXPECT_TRUE(engine.wave_paths.empty());
  EXPECT_FALSE(fs::exists(voiceprint_path()));
  // A single leading backslash is drive C.
  EXPECT_EQ(enrol(fx::kMicArray, "\\Users\\alice\\AppData\\Local\\sub\\in.wav"), envelope("null"));
}

TEST(CallerMayRead, ByOwnerGroupAndOthersBits) {
  const struct Case {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    mode_t mode;
    bool may;
  } cases[] = {
      {1000, 1000, {}, 0400, true},  {1000, 1000, {}, 0044, false},  // the owner's bits alone count for the owner
      {1001, 1000, {}, 0040, true},  {1001, 1000, {}, 0404, false},  // the group's bits for the group
      {1001, 1001, {}, 0004, true},  {1001, 1001, {}, 0440, false},  // the others' bits for everybody else
      {1001, 1001, {7, 1000}, 0040, true}, {1001, 1001, {1000}, 0404, false},  // a supplementary member is of the group
      {0, 0, {}, 0000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.uid << "/" << c.gid << " " << std::oct << c.mode);
    struct stat st {};
    // The stat record is filled in by hand with owner and group 1000, so the rule is tested
    // without any file on disk.
    st.st_uid = 1000;
    st.st_gid = 1000;
    st.st_mode = S_IFREG | c.mode;
    EXPECT_EQ(CallerHasAccess({c.uid, c.gid, 0, c.groups}, st, R_OK), c.may);
    // Search is the x bit of the same class.
    st.st_mode = S_IFDIR | ((c.mode & 0444) >> 2);
    // The mask keeps the read bits and the shift turns each into the search bit of its class: 0040
    // becomes 0010, 0404 becomes 0101. The expected answer therefore stays the same.
    EXPECT_EQ(CallerHasAccess({c.uid, c.gid, 0, c.groups}, st, X_OK), c.may);
  }
}

// Read on the file and search on every folder above it, for the caller's
// class on each: a/b/f in a folder of the test, a and b set by each case.
TEST(CallerMayRead, NeedsSearchOnEveryFolderOfThePath) {
  constexpr uid_t kNobody = 65534;
  constexpr uid_t kBin = 2;     // account bin, group bin (2)
  constexpr gid_t kDaemon = 1;  // group daemon
  // Giving a file to another account needs root, so an ordinary run skips the cases that name an
  // owner or a group.
  const bool root = ::geteuid() == 0;
  struct Node {
    mode_t mode;
    // chown takes -1 as "leave unchanged", so nodes with and without an owner go through the same
    // call.
    uid_t owner = uid_t(-1);  // -1: the test's own
    gid_t group = gid_t(-1);
  };
  const struct Case {
    const char* name;
    Node a, b, f;
    platform::rpc::Caller caller;
    bool may;
  } cases[] = {
      {"all open", {0755}, {0755}, {0644}, {kNobody, kNobody, 0, {}}, true},
      {"file not for others", {0755}, {0755}, {0640}, {kNobody, kNobody, 0, {}}, false},
      {"top folder not searchable", {0750}, {0755}, {0644}, {kNobody, kNobody, 0, {}}, false},
      {"inner folder readable, not searchable", {0755}, {0754}, {0644}, {kNobody, kNobody, 0, {}}, false},
      {"search through a supplementary group", {0710, kBin, kDaemon}, {0755}, {0644},
       {kNobody, kNobody, 0, {kDaemon}}, true},
      {"read through a supplementary group", {0755}, {0755}, {0640, kBin, kDaemon},
       {kNobody, kNobody, 0, {kDaemon}}, true},
      {"the owner's folder bits alone count for the owner", {0075, kBin, kDaemon}, {0755}, {0644},
       {kBin, kBin, 0, {kDaemon}}, false},
      {"the owner reads through its own folders", {0700, kBin}, {0700, kBin}, {0600, kBin},
       {kBin, kBin, 0, {}}, true},
      {"read but no search on the owner's folder", {0600, kBin}, {0755}, {0644}, {kBin, kBin, 0, {}}, false},
      {"root", {0000}, {0000}, {0000}, {0, 0, 0, {}}, true},
  };
  qktest::ScopedRoot tree;
  // This folder is also on the path to every file. If others could not search it, even the "all
  // open" case would be refused.
  ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool owned = c.a.owner != uid_t(-1) || c.b.owner != uid_t(-1) || c.f.owner != uid_t(-1) ||
                       c.a.group != gid_t(-1) || c.b.group != gid_t(-1) || c.f.group != gid_t(-1);
    if (owned && !root) {
      std::printf("skipped \"%s\": giving files to another account needs root\n", c.name);
      continue;
    }
    // Each case that runs gets its own numbered folder, so the modes of one cannot affect the
    // next.
    const std::string top = tree.path() + "/" + std::to_string(n++);
    const std::string a = top + "/a", b = a + "/b", f = b + "/f.wav";
    ASSERT_TRUE(fs::create_directories(b));
    qktest::write_file(f, "RIFF");
    ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
    // Works from the file outwards. With the outer folder closed first, an ordinary user could no
    // longer reach the nodes inside it.
    for (const auto& [path, node] : {std::pair{f, c.f}, std::pair{b, c.b}, std::pair{a, c.a}}) {
      ASSERT_EQ(::chown(path.c_str(), node.owner, node.group), 0);
      ASSERT_EQ(::chmod(path.c_str(), node.mode), 0);
    }
    // O_PATH gives a handle on the folder without needing read permission on it. CallerMayRead
    // gets this handle and the file's stat record, not a path.
    const int dir = ::open(b.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The caller is only a value passed in. The process never changes its own identity.
    EXPECT_EQ(CallerMayRead(c.caller, dir, st), c.may);
    ::close(dir);
    ::chmod(a.c_str(), 0755);  // so that the tree can be removed
    ::chmod(b.c_str(), 0755);
  }
}

// A name outside the ANSI code page survives only as UTF-16 units.
TEST_F(EnrolmentTest, NonAsciiPathOnlyAsEncodedUnits) {
  models(R"({"internal":{"voiceid":["QOR_SE_DMIC_3.dat"]}})");
  const std::string windows = recording("录音.wav", "RIFF-cjk");
  const std::string refused = envelope(R"({"error":"Cannot read the wave file"})", "Internal Error");
  EXPECT_EQ(enrol(fx::kMicArray, windows), refused);
  json units = json::array();
  // One number for each UTF-16 unit: "C" becomes 67 and the first Chinese character 24405. A
  // character beyond the 16-bit range would take two entries.
  for (char16_t u : platform::utf8_to_utf16(windows)) units.push_back(unsigned(u));
  EXPECT_EQ(enrol(fx::kMicArray, units, true), envelope("null"));
  // A count of 1 also shows that the refused text request never reached the engine.
  ASSERT_EQ(engine.wave_bytes.size(), 1u);
  EXPECT_EQ(engine.wave_bytes[0], "RIFF-cjk");
  // Code-page characters pass as text too.
  EXPECT_EQ(enrol(fx::kMicArray, recording("café.wav", "RIFF-cafe")), envelope("null"));
  ASSERT_EQ(engine.wave_bytes.size(), 2u);
  EXPECT_EQ(engine.wave_bytes[1], "RIFF-cafe");
}

TEST_F(EnrolmentTest, EachVoiceprintCarriesItsOwnTimestamp) {
  models(R"({"internal":{"voiceid":["QOR_SE_DMIC_3.dat"]}})");
  // The service record stamped long ago, as by an earlier voiceprint.
  {
    platform::make_dirs(folder());
    VoiceprintFile old;
    // The content of this older voiceprint does not matter. It only has to be a valid file whose
    // time can be changed.
    const std::vector<float> v(4, 1.0f);
    ASSERT_TRUE(old.WriteToFile(voiceprint_path(), v.data(), v.size()));
    std::string bytes = qktest::read_file(voiceprint_path());
    const int64_t long_ago = 1000;
    // The time is an 8-byte integer at byte 36 of the file. The check for 1000 below fails if the
    // layout moves.
    std::memcpy(&bytes[36], &long_ago, 8);
    qktest::write_file(voiceprint_path(), bytes);
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.voiceprint_lock);
    std::vector<float> values;
    // Loads the old time into the service's own record, the place from which a new voiceprint
    // could wrongly inherit it.
    ASSERT_TRUE(c.voiceprint.ReadFromFile(voiceprint_path(), values));
    ASSERT_EQ(c.voiceprint.timestamp(), 1000);
  }
  const int64_t before = int64_t(std::time(nullptr));
  EXPECT_EQ(enrol(fx::kMicArray, recording()), envelope("null"));
  VoiceprintFile stored;
  std::vector<float> values;
  ASSERT_TRUE(stored.ReadFromFile(voiceprint_path(), values));
  // Greater or equal, because the clock counts whole seconds and the enrolment may finish within
  // the same one. A reused stamp would read 1000.
  EXPECT_GE(stored.timestamp(), before);
}

TEST_F(EnrolmentTest, FileWithVoiceidEnrolsFromTheFile) {
  models(R"({"internal":{"voiceid":["QOR_SE_DMIC_3.dat"]}})");
  // "voiceid" and "apoid" are sent along with the file. The single engine run shows that the
  // recording was used.
  EXPECT_EQ(rpc({{"request", "SetSpeakerID"}, {"endpoint", fx::kMicArray}, {"file", recording()},
                 {"voiceid", json::array({0.5, 0.25})}, {"apoid", 7}}),
            envelope("null"));
  EXPECT_EQ(engine.wave_paths.size(), 1u);
  EXPECT_TRUE(fs::exists(voiceprint_path()));
}

// The engine's extraction mode and the service record are shared: two
// enrolments never run at once.
TEST_F(EnrolmentTest, ConcurrentEnrolmentsRunOneAtATime) {
  models(R"({"internal":{"voiceid":["QOR_SE_DMIC_3.dat"]}})");
  // Without a delay each run could end before the next began, and the test would pass even if
  // nothing kept them apart.
  engine.run_ms = 50;
  const std::string wave = recording();
  std::vector<std::thread> clients;
  // Each thread writes only its own element and the vector does not grow, so the answers need no
  // lock. They are read after the joins.
  std::vector<std::string> answers(4);
  for (size_t i = 0; i < answers.size(); ++i)
    clients.emplace_back([&, i] { answers[i] = enrol(fx::kMicArray, wave); });
  for (auto& t : clients) t.join();
  for (const std::string& a : answers) EXPECT_EQ(a, envelope("null"));
  // All four ran, so the maximum of 1 comes from waiting in turn and not from requests being
  // dropped.
  EXPECT_EQ(engine.wave_paths.size(), answers.size());
  EXPECT_EQ(engine.most_running.load(), 1);
}

}  // namespace
