// SetSpeakerID: enrols the user's voice for a capture endpoint from a
// recording the client names, or hands a voice learned by a capture APO to
// the automatic registration.
//
// The service runs with more rights than its clients, so the recording is
// opened as the client could open it: a drive path of this machine, no link
// on the way, a regular file the calling user may read. The engine works on
// a private copy of it.
//
// Enrolments run one at a time: they share the service's voiceprint record,
// the enrolment buffer and the engine's process-wide extraction mode. Their
// lock is taken before any lock of the service context.
#include "speaker_enrolment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "Config.h"
#include "RpcServer.h"
#include "ServiceContext.h"
#include "audio_device_utils.h"
#include "common/helpers.h"
#include "json_members.h"
#include "platform/paths.h"
#include "platform/rpc.h"
#include "platform/text.h"
#include "rpc_log.h"
#include "voiceid_autoreg.h"
#include "voiceid_commands.h"
#include "voiceprint_file.h"
#include "voiceid_models.h"
#include "voiceprint_folders.h"

using nlohmann::json;

namespace {

constexpr const char* kTag = "SetSpeakerID";
constexpr int kCapture = 1;
constexpr const char* kBluetoothParams = "QOR_SE_DMIC_50.dat";
constexpr size_t kEmbeddingCapacity = 512;

using cmdjson::member;
using cmdjson::text_member;
using Kind = SpeakerModelChoice::Kind;

std::mutex g_factory_lock;
SpeakerEngineFactory g_factory;

// Held from the model record's update to the voiceprint's write.
std::mutex g_enrolment_lock;

SpeakerModelChoice model_of(Kind kind, const std::string& folder, const std::string& name) {
  return {kind, folder + name, std::string(platform::base_name(name))};
}

// Sets the service record's header fields to the model's.
void set_model_record(const SpeakerModelChoice& model) {
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.voiceprint_lock);
  VoiceprintFile& record = c.voiceprint;
  const bool xml = model.kind == Kind::kXml;
  record.set_version_major(xml ? 3 : 2);
  record.set_version_minor(0);
  record.set_algorithm_name(model.name);
  record.set_model_version(xml ? "v6" : "v1.2");
  record.set_data_type(1);
}

std::unique_ptr<SpeakerEngine> make_engine(const SpeakerEngineModel& model) {
  SpeakerEngineFactory factory;
  {
    std::lock_guard lk(g_factory_lock);
    factory = g_factory;
  }
  return factory ? factory(model) : nullptr;
}

void fail(RpcResult* result, const char* error) {
  result->status = RPC_STATUS_INTERNAL_ERROR;
  result->content = json{{"error", error}};
}

// The recording's path as the client wrote it (UTF-8): with "encode" an
// array of UTF-16 units, else a text through the ANSI code page. Wrong
// types raise the JSON library's type errors.
std::string wave_path_of(const json& doc) {
  const json& file = *member(doc, "file");
  std::u16string wide;
  if (member(doc, "encode")) {
    for (uint32_t unit : file.get<std::vector<uint32_t>>()) wide.push_back(char16_t(unit));
  } else {
    wide = audio_device_utils::ansi_to_wide(Utf8ToAnsi(file.get<std::string>()));
  }
  // A NUL would end the name early: the whole path or nothing.
  if (wide.find(u'\0') != std::u16string::npos) return {};
  return platform::utf16_to_utf8(wide);
}

// The service's own folder for recordings it works on: made by it, for it
// alone.
std::string private_folder() {
  const std::string temp = platform::native_path("C:\\Windows\\Temp");
  if (!platform::make_dirs(temp)) return {};
  const std::string dir = temp + "/QorvakEnrolment";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return {};
  return dir;
}

// Removes the copy when the enrolment is over, however it ends.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

bool copy_fd(int in, int out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
  }
}

// Opens the client's recording as the caller could and copies it into a
// 0600 file of the private folder; the copy's path, or empty (logged).
std::string private_copy(const std::string& client_path) {
  const std::string native = platform::request_path(client_path);
  const std::optional<platform::rpc::Caller> caller = platform::rpc::current_caller();
  if (native.empty() || !caller) {
    MODE_LOG(LS_ERROR, kTag, "refused wave file %s", client_path.c_str());
    return {};
  }
  const std::string name(platform::base_name(native));
  const int dir = platform::open_root_dir_nofollow(std::string(platform::folder_of(native)), false);
  if (dir < 0) {
    MODE_LOG(LS_ERROR, kTag, "cannot open the folder of %s", client_path.c_str());
    return {};
  }
  const int in = name.empty() ? -1 : ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int open_error = errno;
  if (in < 0) {
    ::close(dir);
    MODE_LOG(LS_ERROR, kTag, "cannot open %s (%d)", client_path.c_str(), open_error);
    return {};
  }
  struct stat st {};
  const bool may_read = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && CallerMayRead(*caller, dir, st);
  ::close(dir);
  if (!may_read) {
    MODE_LOG(LS_ERROR, kTag, "refused wave file %s: not a file the caller may read", client_path.c_str());
    ::close(in);
    return {};
  }
  const std::string folder = private_folder();
  std::string copy = folder + "/enrol_XXXXXX.wav";
  const int out = folder.empty() ? -1 : ::mkostemps(copy.data(), 4, O_CLOEXEC);
  if (out < 0) {
    MODE_LOG(LS_ERROR, kTag, "no private copy of %s", client_path.c_str());
    ::close(in);
    return {};
  }
  const bool copied = ::fchmod(out, 0600) == 0 && copy_fd(in, out);
  ::close(in);
  if (::close(out) != 0 || !copied) {
    MODE_LOG(LS_ERROR, kTag, "no private copy of %s", client_path.c_str());
    ::unlink(copy.c_str());
    return {};
  }
  return copy;
}

// The engine for the chosen model, as the enrolment logs it; null when none
// can be made.
std::unique_ptr<SpeakerEngine> engine_for(const SpeakerModelChoice& model) {
  std::unique_ptr<SpeakerEngine> engine;
  if (model.kind == Kind::kXml) {
    MODE_LOG(LS_INFO, kTag, "Using new XML model: %s", model.path.c_str());
    try {
      const std::string text = make_model_path_json(model.path).dump(-1, ' ', false, json::error_handler_t::replace);
      engine = make_engine({true, text, kXmlExtractionMode});
      if (engine) MODE_LOG(LS_INFO, kTag, "Successfully initialized speaker extraction with XML model (V6)");
    } catch (const std::exception& e) {
      MODE_LOG(LS_WARNING, kTag, "Failed to use XML model, will try fallback to DAT model. Error: %s", e.what());
    }
  }
  if (!engine && model.kind == Kind::kDat) {
    try {
      engine = make_engine({false, model.path, 0});
      if (engine) MODE_LOG(LS_INFO, kTag, "Successfully initialized speaker extraction with DAT model (Legacy)");
    } catch (const std::exception& e) {
      MODE_LOG(LS_ERROR, kTag, "Failed to use DAT model. Error: %s", e.what());
    }
  }
  return engine;
}

// Writes the embedding as the endpoint's voiceprint.
bool write_voiceprint(const std::string& path, const std::array<float, kEmbeddingCapacity>& values,
                      size_t count) {
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.voiceprint_lock);
  std::copy(values.begin(), values.end(), c.voiceprint_data.begin());
  VoiceprintFile& record = c.voiceprint;
  // A new voiceprint carries its own creation time.
  record.reset_timestamp();
  if (!record.WriteToFile(path, values.data(), count)) {
    MODE_LOG(LS_ERROR, kTag, "Failed to save voiceprint file to: %s", path.c_str());
    return false;
  }
  MODE_LOG(LS_INFO, kTag, "Voiceprint file saved to: %s (Algorithm: %s, Version: %d.%d, Size: %d)", path.c_str(),
           record.algorithm_name().c_str(), int(record.version_major()), int(record.version_minor()),
           int(count));
  return true;
}

// Stores the voiceprint in the endpoint's folder. The XML model's
// voiceprint replaces a legacy file, which goes only once the new file
// stands: a failed write leaves the user the voiceprint there was.
bool store_voiceprint(const std::string& folder, bool xml, const std::array<float, kEmbeddingCapacity>& values,
                      size_t count) {
  MODE_LOG(LS_VERBOSE, kTag, "path %s", folder.c_str());
  platform::make_dirs(folder);
  if (!write_voiceprint(folder + "/" + kVoiceprintFileName, values, count)) return false;
  const std::string legacy = folder + "/" + kLegacyVoiceprintFileName;
  struct stat st {};
  if (xml && ::lstat(legacy.c_str(), &st) == 0) {
    if (::unlink(legacy.c_str()) == 0)
      MODE_LOG(LS_INFO, kTag, "Deleted old voiceprint file: %s", legacy.c_str());
    else
      MODE_LOG(LS_WARNING, kTag, "Failed to delete old voiceprint file: %s (Error: %d)", legacy.c_str(), errno);
  }
  return true;
}

// Enrolment from the request's "file"; false when the handler must answer
// at once.
bool enrol_wave_file(const json& doc, const std::string& endpoint, const SpeakerModelChoice& model,
                     RpcResult* result) {
  const std::string wave = wave_path_of(doc);
  std::unique_ptr<SpeakerEngine> engine = engine_for(model);
  if (!engine) {
    MODE_LOG(LS_ERROR, kTag, "No valid model file found. Checked XML: %s, DAT: %s",
             model.kind == Kind::kXml ? model.path.c_str() : "(not found)",
             model.kind == Kind::kDat ? model.path.c_str() : "(not found)");
    fail(result, "No valid speaker extraction model found");
    return false;
  }
  // Without a console user there is no profile to hold the voiceprint.
  if (QORVAK::GetCurrentUserAppDataPath().empty()) {
    MODE_LOG(LS_ERROR, kTag, "no console user: nothing enrolled");
    fail(result, "No user is logged on");
    return false;
  }
  const std::string folder = GetVoiceprintFolder(endpoint);
  if (folder.empty()) {
    MODE_LOG(LS_ERROR, kTag, "no voiceprint folder for %s", endpoint.c_str());
    fail(result, "Failed to save voiceprint file");
    return false;
  }
  RemoveOnExit copy{private_copy(wave)};
  if (copy.path.empty()) {
    fail(result, "Cannot read the wave file");
    return false;
  }
  const bool xml = model.kind == Kind::kXml;
  MODE_LOG(LS_VERBOSE, kTag, "Running speaker extraction on wave file: %s (API: %s)", wave.c_str(),
           xml ? "V6-XML" : "Legacy-DAT");
  std::array<float, kEmbeddingCapacity> values{};
  size_t count = 0;
  const bool made = engine->Run(copy.path, values.data(), &count);
  engine.reset();
  if (!made || count == 0 || count > kEmbeddingCapacity) {
    MODE_LOG(LS_ERROR, kTag, "Speaker extraction failed on wave file: %s", wave.c_str());
    fail(result, "Speaker extraction failed");
    return false;
  }
  if (!store_voiceprint(folder, xml, values, count)) {
    fail(result, "Failed to save voiceprint file");
    return false;
  }
  return true;
}

RpcResult SetSpeakerID(const char16_t* buffer) {
  const json doc = json::parse(RpcRequestText(buffer));
  RpcResult result{RPC_STATUS_OK, nullptr};
  std::string endpoint = text_member(doc, "endpoint");
  if (endpoint.empty()) endpoint = audio_device_utils::get_default_dev_endpointid(kCapture);

  std::string key = get_device_hwid(endpoint);
  if (audio_device_utils::get_dataflow_from_endpoint(endpoint) != kCapture) {
    result.status = RPC_STATUS_BAD_PARAMETERS;
    return result;
  }
  key += "_capture";

  const SpeakerModelChoice model = ChooseSpeakerModel(RecordedConnectType(endpoint));
  std::unique_lock enrolment(g_enrolment_lock);
  if (model.kind == Kind::kXml) {
    MODE_LOG(LS_INFO, kTag, "Using new XML model: %s", model.path.c_str());
    set_model_record(model);
  } else if (model.kind == Kind::kDat) {
    MODE_LOG(LS_INFO, kTag, "Fallback to legacy DAT model: %s", model.path.c_str());
    set_model_record(model);
  }
  MODE_LOG(LS_VERBOSE, kTag, "SetSpeakerID begin...");

  if (!member(doc, "file")) {
    // A running registration may take a while to stop: no enrolment waits
    // for it.
    enrolment.unlock();
    if (member(doc, "voiceid"))
      result.status = StartAutoSpeakerRegistration(doc, key, endpoint, GetEndpointDeviceTypeName(endpoint));
  } else {
    MODE_LOG(LS_VERBOSE, kTag, "find SPEAKER_VOICE_DATA_FILE");
    if (!enrol_wave_file(doc, endpoint, model, &result)) return result;
  }
  MODE_LOG(LS_VERBOSE, kTag, "SetSpeakerID end...");
  return result;
}

}  // namespace

SpeakerModelChoice ChooseSpeakerModel(const std::string& device_type) {
  const std::string dir = Config::config_dir();
  const std::vector<std::string> list = VoiceidModelList(device_type);
  if (!list.empty()) {
    static const std::regex kXmlName("QOR_EX_EM_V\\d+_M", std::regex::ECMAScript);
    static const std::regex kDatName("\\.dat$", std::regex::ECMAScript);
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (std::regex_search(*it, kXmlName)) return model_of(Kind::kXml, dir, *it);
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (std::regex_search(*it, kDatName)) return model_of(Kind::kDat, dir, *it);
    return {};
  }
  if (dir.empty()) return {};
  if (device_type == "bluetooth") {
    if (platform::find_files(dir + kBluetoothParams).empty()) return {};
    return model_of(Kind::kDat, dir, kBluetoothParams);
  }
  const std::string xml = FindFirstMatchingFile(dir + "QOR_EX_EM_V*_M.crypt");
  if (!xml.empty()) return model_of(Kind::kXml, dir, xml);
  const std::vector<std::string> dats = platform::find_files(dir + "QOR_SE_DMIC_*.dat");
  for (const std::string& hit : dats) {
    const std::string name(platform::base_name(hit));
    if (name != kBluetoothParams) return model_of(Kind::kDat, dir, name);
  }
  if (!dats.empty()) return model_of(Kind::kDat, dir, std::string(platform::base_name(dats.front())));
  return {};
}

json make_model_path_json(const std::string& path) { return json{{"model_path", path}}; }

void SetSpeakerEngineFactory(SpeakerEngineFactory factory) {
  std::lock_guard lk(g_factory_lock);
  g_factory = std::move(factory);
}

bool CallerHasAccess(const platform::rpc::Caller& caller, const struct stat& st, int access) {
  if (caller.uid == 0) return true;
  mode_t bits = mode_t(access & (R_OK | X_OK));  // the others' bits
  if (caller.uid == st.st_uid)
    bits <<= 6;
  else if (caller.gid == st.st_gid ||
           std::find(caller.groups.begin(), caller.groups.end(), st.st_gid) != caller.groups.end())
    bits <<= 3;
  return (st.st_mode & bits) == bits;
}

bool CallerMayRead(const platform::rpc::Caller& caller, int dir, const struct stat& file) {
  if (caller.uid == 0) return true;
  if (!CallerHasAccess(caller, file, R_OK)) return false;
  // The folders the file was reached through, walked upwards from the one
  // opened, so that what is checked is what was opened.
  int fd = ::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int depth = 0; fd >= 0 && depth < 4096; ++depth) {
    struct stat here {}, up_st {};
    if (::fstat(fd, &here) != 0 || !CallerHasAccess(caller, here, X_OK)) break;
    const int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = up;
    if (fd < 0 || ::fstat(fd, &up_st) != 0) break;
    if (up_st.st_dev == here.st_dev && up_st.st_ino == here.st_ino) {  // the root is its own parent
      ::close(fd);
      return true;
    }
  }
  if (fd >= 0) ::close(fd);
  return false;
}

void RegisterSpeakerEnrolmentCommands() { RegisterRpcHandler("SetSpeakerID", &SetSpeakerID); }
