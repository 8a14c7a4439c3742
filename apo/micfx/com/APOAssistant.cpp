/*
 * Runs a capture effect inside the audio engine: Initialize takes the devices and the mode,
 * LockForProcess makes an engine for that mode and joins the process's instance list, APOProcess
 * feeds it blocks, and UnlockForProcess undoes the lock. Instances share one list under one mutex,
 * whose front entry leads; a role meant for another stream's engine is posted, and that stream's
 * own audio thread picks it up. Work that may wait, such as list changes and reopening the photo
 * record, goes from the audio thread to a worker, which lock and unlock stop before they touch
 * what it uses.
 */
#include "APOAssistant.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>

#include "ApoConfig.h"
#include "ApoObjects.h"
#include "AudioProcessEngine.h"
#include "DefaultAudioProcessEngine.h"
#include "DelayLoadHook.h"
#include "EngineServices.h"
#include "LogPrint.h"
#include "RawAudioProcessEngine.h"
#include "SpeechAudioProcessEngine.h"
#include "RegistryHelper.h"
#include "SelfLearningMonitor.h"
#include "SharedMemoryMgr.h"
#include "SpeakerDetection.h"
#include "SpeexSampConvert.h"
#include "WasapiDeviceCapture.h"
#include "WasapiLoopbackCapture.h"
#include "platform/clock.h"
#include "rpc_util.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/library_search.h"
#include "platform/log_writer.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace micfx {
namespace {

// Level of the routine messages, the same number InitLog hands to SetLogLevel when logging is on.
constexpr int kLevel = 9;
// Largest buffer handed to an engine, in samples over all channels.
constexpr uint32_t kNearSamples = 3841;
// Most reference frames one AcceptInput passes on.
constexpr uint32_t kReferFrames = 480;

// The effects the APO performs, in the order it lists them.
constexpr GUID kEffectAec = AUDIO_EFFECT_TYPE_ACOUSTIC_ECHO_CANCELLATION;
constexpr GUID kEffectNs = AUDIO_EFFECT_TYPE_NOISE_SUPPRESSION;
constexpr GUID kEffectAgc = AUDIO_EFFECT_TYPE_AUTOMATIC_GAIN_CONTROL;
// Context of the system-effects property store the APO listens to.
constexpr GUID kFxStoreContext = {0x12325C6D, 0x6D93, 0x4AB3, {0xBF, 0xF6, 0xD0, 0x49, 0x68, 0xD3, 0x61, 0xDD}};

// How long a lock waits for the photo mutex, which any local process may
// hold: the stream starts without the first photo rather than hang.
constexpr int kPhotoLockWaitMs = 100;
// The real-time thread's wait for it: a refresh is skipped rather than
// stall the audio engine.
constexpr int kPhotoRefreshWaitMs = 2;
// Reads of an unchanged frame index after which the camera counts as
// stopped.
constexpr int32_t kStuckCameraReads = 30;

// The process's instance list in ascending level order; the first leads.
std::mutex& list_mutex() {
  // Built at first use, so the lock does not depend on the order in which static objects are set
  // up.
  static std::mutex m;
  return m;
}
// What this thread did with the list's lock: taken, and found held.
thread_local uint64_t t_list_locks = 0;
thread_local uint64_t t_list_waits = 0;
// Tries the lock before waiting, so that a held mutex can be counted apart from a free one. The
// counters belong to the calling thread and need no atomics. try_to_lock may also fail on a free
// mutex now and then, so one counted wait does not prove contention. The lock is held on return
// either way.
std::unique_lock<std::mutex> LockList() {
  std::unique_lock<std::mutex> g(list_mutex(), std::try_to_lock);
  ++t_list_locks;
  if (!g.owns_lock()) {
    ++t_list_waits;
    g.lock();
  }
  return g;
}
// The pointers own nothing: an instance has to leave through RemoveAPO before it is destroyed.
// Read or change the list only with list_mutex held.
std::list<CAPOAssistant*>& apo_list() {
  static std::list<CAPOAssistant*> l;
  return l;
}

// Compares through uint8_t because std::tolower is undefined for negative characters. A null on
// either side is no match, but two empty strings do match, so HandleNotification rules out an
// empty id before it asks.
bool SameIdIgnoringCase(const char* a, const char* b) {
  if (!a || !b) return false;
  for (; *a && *b; ++a, ++b)
    if (std::tolower(uint8_t(*a)) != std::tolower(uint8_t(*b))) return false;
  // The loop stops at the first terminator, and both strings must end there: "abc" against "abcd"
  // stops at the terminator against 'd' and gives false.
  return *a == *b;
}

// The device's id, "" when it has none.
std::string IdOf(IMMDevice* device) {
  std::string id;
  char* text = nullptr;
  if (device && SUCCEEDED(device->GetId(&text)) && text) id = text;
  // GetId allocates the text with the COM task allocator, so it has to go back through
  // CoTaskMemFree once it is copied.
  if (text) CoTaskMemFree(text);
  return id;
}

// Guards default_id, which device notifications rewrite while other threads read it. The accessors
// below copy under the lock and never hand out the reference.
std::mutex& default_id_mutex() {
  static std::mutex m;
  return m;
}
std::string& default_id() {
  static std::string id;
  return id;
}

// The DWORD switches under the vendor key; false when the value is absent.
// A value of the wrong type counts as absent: the exception must not leave
// the COM constructor or a callback into the audio engine.
bool ReadSwitch(const char* name, uint32_t* value) {
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Qorvak";
  try {
    // An absent value leaves *value untouched, which lets ReadDumpSwitch chain a second name after
    // the first with ||.
    if (!micfx::RegistryHelper::valueExists(key, name)) return false;
    *value = micfx::RegistryHelper::readDWORDValue(key, name);
    return true;
  } catch (const micfx::RegistryException&) {
    return false;
  }
}

// Initialize refuses a mode outside these six. Passing here does not promise an engine: LoadEngine
// makes none for media and movie, and APOProcess then copies their samples through.
bool IsKnownMode(const GUID& m) {
  return m == AUDIO_SIGNALPROCESSINGMODE_DEFAULT || m == AUDIO_SIGNALPROCESSINGMODE_RAW ||
         m == AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS || m == AUDIO_SIGNALPROCESSINGMODE_SPEECH ||
         m == AUDIO_SIGNALPROCESSINGMODE_MEDIA || m == AUDIO_SIGNALPROCESSINGMODE_MOVIE;
}

// Has to be readable for the swap to be enabled at all; a nonzero VT_UI4 in it turns the swap off.
constexpr PROPERTYKEY kDisableSysFx = {
    {0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 5};
// Has to hold a nonzero VT_UI4; a missing value or one of another type counts as off.
constexpr PROPERTYKEY kVendorFxSwitch = {
    {0xA44531EF, 0x5377, 0x4944, {0xAE, 0x15, 0x53, 0x78, 0x9A, 0x96, 0x29, 0xC7}}, 3};
constexpr GUID kDriverPropertySet = {0xD849C827, 0xB24B, 0x4C3D, {0xA2, 0x6E, 0x33, 0x8F, 0x4F, 0xF0, 0x7E, 0xD5}};

// Nulls the caller's pointer after the release, so a second call on it does nothing. Error paths
// rely on this to clean up pointers that were never set.
template <class T>
void SafeRelease(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// The process-wide binding to the service, made again at every lock.
void BindService() { rpc::InitRpcBinding(); }

// The service's connection type of an endpoint, lower-cased; "unknown"
// when the service does not say.
std::string GetDeviceType(const std::string& endpoint_id) {
  std::string type = "unknown";
  rpc::GetDeviceType(endpoint_id, type);
  return type;
}

// Loads the configuration document and takes the shell's values; the
// zero-output flag changes only when the connection type has an entry.
void LoadShellConfig(const std::string& connection_type, ShellConfig& cfg) {
  // The document is loaded first, then its values are copied under the mutex, so APOProcess can
  // read this instance's own copy without taking the configuration's lock.
  LoadConfigFile();
  std::lock_guard<std::mutex> lock(ApoConfigMutex());
  const ApoConfig& c = GlobalApoConfig();
  // The document names types as the service does ("USB") while the type
  // asked arrives lower-cased: letters' case does not count.
  for (const auto& [type, zero] : c.zero_output_when_level0)
    if (type.size() == connection_type.size() &&
        std::equal(type.begin(), type.end(), connection_type.begin(),
                   [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); })) {
      // The first match ends the search. With an entry "USB", the type "usb" takes its value;
      // "usb2" fails the size test, which also keeps std::equal from running past the shorter
      // string, and leaves the flag as it was.
      cfg.zero_output = zero;
      break;
    }
  cfg.enable_take_photo = c.enable_take_photo;
  cfg.photo_interval = c.photo_interval;
  cfg.light_ctr = c.light_ctr;
  cfg.light_ctr_dump = c.light_ctr_dump;
}

// Declared ahead because the speaker detector's factory needs it before its definition.
std::string OwnFolder();

// The engines' services of this process, bound once at the first lock:
// each seam left unbound keeps its inert default.
void BindEngineServices() {
  // With call_once, two streams locking at the same time wait for a single binding, and later
  // locks skip it. Should the binding throw, the flag stays unset and the next lock tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    EngineServices services = DefaultEngineServices();
    services.client = rpc::MakeServiceClient();
    services.makeDump = [](bool on, const std::string& name) { return std::make_shared<CDump>(on, name); };
    services.makeConverter = [](ConvertFormat format, int32_t fromRate,
                                int32_t toRate) -> std::shared_ptr<samp_convert> {
      // Checked while the values are still signed: the casts below would turn -1 into 4294967295.
      if (format.channels <= 0 || fromRate <= 0 || toRate <= 0) return nullptr;
      return SpeexSampConvert::Make(uint32_t(format.channels), uint32_t(fromRate), uint32_t(toRate));
    };
    services.makeLoopback = [] { return std::make_shared<WasapiLoopbackCapture>(); };
    // Captures a copy of the client, since services itself is moved away at the end. The
    // coefficient is read when a capture is made, not at binding, so each new capture takes the
    // value the configuration holds then.
    services.makeDeviceCapture = [client = services.client] {
      return std::make_shared<WasapiDeviceCapture>(client, CopyApoConfig().coefficient);
    };
    services.makeSpeakerDetection = [client = services.client](int32_t rate, int32_t channels, float distance,
                                                                int32_t staTime, const std::string& endpoint) {
      return std::make_shared<SpeakerCountDetector>(rate, channels, distance, staTime, endpoint, OwnFolder(),
                                                    client);
    };
    services.selfLearningMonitor = std::make_shared<SelfLearnningMonitor>(services.client);
    SetEngineServices(std::move(services));
  });
}

// The number LockForProcess passes to SetApoInfo. Only modes with an engine get that far, so the
// engine sees 0 to 3; of the modes Initialize accepts, movie is the one that gives -1.
int32_t ModeIndexOf(const GUID& m) {
  if (m == AUDIO_SIGNALPROCESSINGMODE_DEFAULT) return 0;
  if (m == AUDIO_SIGNALPROCESSINGMODE_RAW) return 1;
  if (m == AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS) return 2;
  if (m == AUDIO_SIGNALPROCESSINGMODE_SPEECH) return 3;
  if (m == AUDIO_SIGNALPROCESSINGMODE_MEDIA) return 4;
  return -1;
}

// Opened once per process while logging is on and held to the end; nothing
// in the shell writes to it. Not created without its folder.
std::mutex g_howling_mu;
FILE* g_howling = nullptr;

// Does nothing once the file is open. After a failed open the pointer is still null, so the next
// instance built with logging on tries again.
void OpenHowlingDetectLog() {
  std::lock_guard<std::mutex> g(g_howling_mu);
  if (g_howling) return;
  g_howling = platform::open_nofollow(platform::native_path("C:/QorvakTest/HowlingDetect.log"), "ab",
                                       platform::kLogFileMode);
}

// The dump callbacks' reading: EnableLog decides when present, else the
// stream's own switch; nothing written when neither exists.
int ReadDumpSwitch(const char* own, void* enabled) {
  // The || stops at the first name found: EnableLog present with 0 gives 0 even when the stream's
  // own switch is 1. Only the exact value 1 means on, so 2 also gives 0. With neither value
  // present, the caller's number stays as it was.
  uint32_t v = 0;
  if (ReadSwitch("EnableLog", &v) || ReadSwitch(own, &v)) *static_cast<int32_t*>(enabled) = v == 1 ? 1 : 0;
  return 0;
}

// The folder of the APO library itself (the module holding this code); ""
// when its path cannot be read.
std::string OwnFolder() {
  // An address inside this library finds the library's own path; the host program's path would
  // lead to another folder.
  const std::string self = platform::module_path_of(reinterpret_cast<const void*>(&OwnFolder));
  const size_t slash = self.rfind('/');
  // "/opt/fx/a.so" gives "/opt/fx". A path without a slash comes back whole.
  return slash == std::string::npos ? self : self.substr(0, slash);
}

// Logs the APO's folder and adds it to the process's library search list,
// where the engine library is looked for by name.
void GetModuleDir() {
  const std::string folder = OwnFolder();
  LogPrint("MicFx", 9, 0, "LoadEngine: MicFx Path is %s", folder.c_str());
  platform::add_library_folder(folder);
}

// Whether a file (no folder) of that name lies in the APO's folder.
bool HasLegacyQorvakEngineDllInModuleDir(const char* name) {
  // Works from the full path instead of OwnFolder, which returns the bare file name when there is
  // no slash and so could not be told from a folder.
  const std::string self = platform::module_path_of(reinterpret_cast<const void*>(&OwnFolder));
  const size_t slash = self.rfind('/');
  if (self.empty() || slash == std::string::npos) return false;
  const std::string path = self.substr(0, slash) + "/" + name;
  // The overloads taking an error_code do not throw; a folder that cannot be examined makes the
  // file count as absent. A directory of that name does not count as the file.
  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec);
  LogPrint("MicFx", 9, 0, "HasLegacyQorvakEngineDllInModuleDir: %s -> %d", path.c_str(), present ? 1 : 0);
  return present;
}

}  // namespace

bool HowlingDetectLogOpen() {
  std::lock_guard<std::mutex> g(g_howling_mu);
  return g_howling != nullptr;
}

// One value for the process: QueryDefaultDevice and the default-device notification of every
// instance write it, and the last writer wins. DynamicQuaryProcessStatus compares against it.
void SetDefaultCaptureDeviceId(const std::string& id) {
  std::lock_guard<std::mutex> g(default_id_mutex());
  default_id() = id;
}
std::string DefaultCaptureDeviceId() {
  std::lock_guard<std::mutex> g(default_id_mutex());
  return default_id();
}

CAPOAssistant::CAPOAssistant() { InitLog(); }

CAPOAssistant::~CAPOAssistant() {
  // The worker runs DoChores on this object, so it has to end before the list entry, the event and
  // the photo record go away.
  chores_.Stop();
  // An instance destroyed while locked must not stay in the list.
  if (engine_) RemoveAPO();
  LogPrint(tag_, kLevel, 0, "[%p] ~CQorvakMicFxMFX++++++", static_cast<void*>(this));
  platform::handle::close(effects_event_);
  effects_event_ = nullptr;
  LogPrint(tag_, kLevel, 0, "[%p] ~CQorvakMicFxMFX------", static_cast<void*>(this));
  photo_.reset();
  photo_channel_.reset();
  ReleaseAll();
  engine_.reset();
}

void CAPOAssistant::ReleaseAll() {
  SafeRelease(capture_device_);
  SafeRelease(reference_device_);
  SafeRelease(device_enumerator_);
  SafeRelease(fx_store_);
  SafeRelease(apo_logger_);
}

void CAPOAssistant::SetLogTag(const char* tag) {
  // strncpy adds no terminator when the source fills the given length, so the last byte is set by
  // hand. A longer tag is cut.
  std::strncpy(tag_, tag, sizeof tag_ - 1);
  tag_[sizeof tag_ - 1] = '\0';
}

// EnableLog decides alone when it is present; EnableLog_Up is asked only in its absence. With
// neither, log_on_ keeps the value it had. Any number other than 1 means off.
void CAPOAssistant::InitLog() {
  uint32_t v = 0;
  if (ReadSwitch("EnableLog", &v))
    log_on_ = v == 1;
  else if (ReadSwitch("EnableLog_Up", &v))
    log_on_ = v == 1;
  if (log_on_) {
    SetLogLevel(9);
    OpenHowlingDetectLog();
  } else {
    SetLogLevel(0);
  }
  LogPrint(tag_, kLevel, 0, "[%p] InitLog finish...", static_cast<void*>(this));
}

// Handed to the engines as callback 1. The answer goes through the pointer; the return value is 0
// whether or not a switch was found.
int CAPOAssistant::IsUplinkDumpEnabled(void* enabled) { return ReadDumpSwitch("EnableDump_Up", enabled); }
int CAPOAssistant::IsSpeechDumpEnabled(void* enabled) { return ReadDumpSwitch("EnableDump_Speech", enabled); }

HRESULT CAPOAssistant::GetLatency(HNSTIME* latency) {
  if (!latency) return E_POINTER;
  *latency = 0;
  return S_OK;
}

HRESULT CAPOAssistant::Initialize(uint32_t size, uint8_t* data) {
  LogPrint(tag_, kLevel, 0, "CQorvakMicFxMFX::Initialize...");
  // Data and size have to be both present or both absent. A null block of size 0 passes this test
  // but matches no layout below, so it ends in E_INVALIDARG as well.
  if ((data == nullptr) != (size == 0)) return E_INVALIDARG;
  // Kept for LockForProcess, which passes it to InitEngine and registers the display notification
  // only when the third layout was not the one used.
  init_size_ = size;
  GUID mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  HRESULT result = S_OK;
  // The block's exact size alone picks the layout it is read with, so a size that matches none of
  // the three is refused rather than guessed at.
  if (size == sizeof(APOInitSystemEffects3)) {
    auto* b = reinterpret_cast<APOInitSystemEffects3*>(data);
    LogPrint(tag_, kLevel, 0, "APOInitSystemEffects3");
    // Initialize may run again on the same object; the reference from the earlier call has to go
    // before the pointer is overwritten.
    SafeRelease(apo_logger_);
    if (b->pServiceProvider &&
        SUCCEEDED(b->pServiceProvider->QueryService(SID_AudioProcessingObjectLoggingService,
                                                    IAudioProcessingObjectLoggingService::kIid,
                                                    reinterpret_cast<void**>(&apo_logger_))) &&
        apo_logger_)
      apo_logger_->ApoLog(APO_LOG_LEVEL_INFO, "Initialize called with APOInitSystemEffects3.");
    result = apo_common::TakeLastDevice(b->pDeviceCollection, &capture_device_);
    // Returns before mode_ is stored, so the former mode stays. A logger already taken is held
    // until the next call or the destructor.
    if (FAILED(result)) return result;
    mode = b->AudioProcessingMode;
    QueryDefaultDevice();
  } else if (size == sizeof(APOInitSystemEffects2)) {
    auto* b = reinterpret_cast<APOInitSystemEffects2*>(data);
    if (b->pAPOSystemEffectsProperties) {
      SafeRelease(fx_store_);
      fx_store_ = b->pAPOSystemEffectsProperties;
      // The block only lends the store, so the instance takes its own reference, which ReleaseAll
      // gives back.
      fx_store_->AddRef();
    }
    result = apo_common::TakeLastDevice(b->pDeviceCollection, &capture_device_);
    if (FAILED(result)) return result;
    mode = b->AudioProcessingMode;
    Open(capture_device_);
    // The result is dropped on purpose of this flow: a device whose driver does not know the
    // property still initialises.
    ProprietaryCommunicationWithDriver(b);
    QueryDefaultDevice();
  } else if (size == sizeof(APOInitSystemEffects)) {
    // This layout is read for its property store only: the mode stays default, capture_device_
    // keeps what it had, and the default device is not queried.
    auto* b = reinterpret_cast<APOInitSystemEffects*>(data);
    if (b->pAPOSystemEffectsProperties) {
      SafeRelease(fx_store_);
      fx_store_ = b->pAPOSystemEffectsProperties;
      fx_store_->AddRef();
    }
  } else {
    return E_INVALIDARG;
  }
  LogPrint(tag_, kLevel, 0, "CQorvakMicFxMFX::Initialize...3");
  // Checked after the block has been taken over, so a refused mode leaves the new device and store
  // held but mode_ unchanged.
  if (!IsKnownMode(mode)) return E_INVALIDARG;
  mode_ = mode;
  LogPrint(tag_, kLevel, 0, "CQorvakMicFxMFX::Initialize...4");
  // Has to follow the store to mode_, which the reading tests for raw.
  if (fx_store_) ReadEnableSwapMFX();
  FillEffects();
  return result;
}

// Runs at each successful Initialize, so a state set through SetAudioSystemEffectState does not
// survive the next one. No event is raised for this reset.
void CAPOAssistant::FillEffects() {
  std::lock_guard<std::mutex> g(effects_lock_);
  effects_[0] = {kEffectAec, 0, AUDIO_SYSTEMEFFECT_STATE_ON};
  effects_[1] = {kEffectNs, 0, AUDIO_SYSTEMEFFECT_STATE_ON};
  effects_[2] = {kEffectAgc, 0, AUDIO_SYSTEMEFFECT_STATE_OFF};
}

void CAPOAssistant::ReadEnableSwapMFX() {
  PROPVARIANT v;
  PropVariantInit(&v);
  const bool read = SUCCEEDED(fx_store_->GetValue(kDisableSysFx, &v));
  const bool disabled = read && v.vt == VT_UI4 && v.ulVal != 0;
  // The variant is used twice. Clearing it in between frees whatever the first reading allocated,
  // which the second GetValue would otherwise overwrite.
  PropVariantClear(&v);
  PropVariantInit(&v);
  const bool vendor_on = SUCCEEDED(fx_store_->GetValue(kVendorFxSwitch, &v)) && v.vt == VT_UI4 && v.ulVal != 0;
  PropVariantClear(&v);
  // All four conditions have to hold. With 0 under the first key and 1 under the vendor's, default
  // mode gives true and raw gives false; if the first key cannot be read, the result is false
  // whatever the vendor's says.
  enable_swap_mfx_ = read && !disabled && vendor_on && !(mode_ == AUDIO_SIGNALPROCESSINGMODE_RAW);
  LogPrint(tag_, kLevel, 0, "m_fEnableSwapMFX = %d", enable_swap_mfx_);
}

int CAPOAssistant::QueryDefaultDevice() {
  // On a thread already in the multithreaded apartment this returns S_FALSE, which is a success
  // and needs its own CoUninitialize. A thread in a single-threaded apartment gets an error, and
  // the query is given up with the stored id unchanged.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    LogPrint(tag_, 4, 0, "[QueryDefaultDevice] CoInitializeEx failed");
    return -1;
  }
  IMMDeviceEnumerator* enumerator = nullptr;
  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::kIid,
                              reinterpret_cast<void**>(&enumerator)))) {
    LogPrint(tag_, 4, 0, "[QueryDefaultDevice] CoCreateInstance failed");
    CoUninitialize();
    return -1;
  }
  IMMDevice* device = nullptr;
  if (FAILED(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &device))) {
    LogPrint(tag_, 4, 0, "[QueryDefaultDevice] GetDefaultAudioEndpoint failed");
    enumerator->Release();
    CoUninitialize();
    return -1;
  }
  char* id = nullptr;
  // Without an id the stored default stays as it was, and the function still returns 0.
  if (SUCCEEDED(device->GetId(&id)) && id) {
    SetDefaultCaptureDeviceId(id);
    LogPrint(tag_, kLevel, 0, "[QueryDefaultDevice] default device, ID = [%s]", id);
    CoTaskMemFree(id);
  }
  // Both interfaces are released before CoUninitialize, which may unload the library their code
  // lives in.
  device->Release();
  enumerator->Release();
  CoUninitialize();
  return 0;
}

// Tells whether the capture device is the process's default. Test the result first, as UpdateLevel
// does: when the ids cannot be compared it is -1, yet *is_default is set to 1.
int CAPOAssistant::DynamicQuaryProcessStatus(int* is_default) {
  const std::string default_id = DefaultCaptureDeviceId();
  if (default_id.empty()) {
    LogPrint(tag_, 8, 0, "[DynamicQuaryProcessStatus] g_pwstrDefaultDeviceId_apo is empty.");
    *is_default = 1;
    return -1;
  }
  if (!capture_device_) {
    LogPrint(tag_, 8, 0, "[DynamicQuaryProcessStatus] m_spCaptureDevice is empty.");
    *is_default = 1;
    return -1;
  }
  char* id = nullptr;
  // Stays empty when GetId fails. The default id is known not to be empty here, so the answer is
  // then "not the default" with result 0.
  std::string current;
  if (SUCCEEDED(capture_device_->GetId(&id)) && id) {
    current = id;
    CoTaskMemFree(id);
  }
  LogPrint(tag_, kLevel, 0, "current device ID = %s, default device ID = %s", current.c_str(), default_id.c_str());
  *is_default = current == default_id ? 1 : 0;
  return 0;
}

// Each step runs only if the one before succeeded, so hr ends up as the first failure, and
// pointers that were not reached are still null when SafeRelease gets them.
HRESULT CAPOAssistant::ProprietaryCommunicationWithDriver(const APOInitSystemEffects2* block) {
  LogPrint(tag_, kLevel, 0, "ProprietaryCommunicationWithDriver++++++");
  IMMDevice* device = nullptr;
  IDeviceTopology* topology = nullptr;
  IConnector* connector = nullptr;
  IPart* part = nullptr;
  IKsControl* ks = nullptr;
  HRESULT hr = block->pDeviceCollection ? block->pDeviceCollection->Item(block->nSoftwareIoDeviceInCollection, &device)
                                        : E_POINTER;
  if (SUCCEEDED(hr))
    hr = device->Activate(IDeviceTopology::kIid, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&topology));
  if (SUCCEEDED(hr)) hr = topology->GetConnector(block->nSoftwareIoConnectorIndex, &connector);
  if (SUCCEEDED(hr))
    hr = device->Activate(IKsControl::kIid, CLSCTX_INPROC_SERVER, nullptr, reinterpret_cast<void**>(&ks));
  if (SUCCEEDED(hr)) hr = connector->QueryInterface(IPart::kIid, reinterpret_cast<void**>(&part));
  UINT local_id = 0;
  if (SUCCEEDED(hr)) hr = part->GetLocalId(&local_id);
  if (SUCCEEDED(hr)) {
    KSP_PIN pin{};
    pin.Property = {kDriverPropertySet, 0, KSPROPERTY_TYPE_GET};
    // The low 16 bits of the part's local id are the pin number: 0x20003 gives pin 3.
    pin.PinId = local_id & 0xFFFF;
    ULONG size = 0;
    // Asked without a buffer, the call fills size with the room the answer needs; the second
    // request then fetches it.
    hr = ks->KsProperty(&pin.Property, sizeof pin, nullptr, 0, &size);
    if (SUCCEEDED(hr)) {
      // The answer is read and dropped: the request itself is what the
      // driver waits for.
      std::string answer(size, '\0');
      ULONG got = 0;
      hr = ks->KsProperty(&pin.Property, sizeof pin, answer.data(), size, &got);
      if (SUCCEEDED(hr)) LogPrint(tag_, kLevel, 0, "ProprietaryCommunicationWithDriver------");
    }
  }
  SafeRelease(ks);
  SafeRelease(part);
  SafeRelease(connector);
  SafeRelease(topology);
  SafeRelease(device);
  return hr;
}

HRESULT CAPOAssistant::LockForProcess(uint32_t, APO_CONNECTION_DESCRIPTOR** inputs, uint32_t,
                                      APO_CONNECTION_DESCRIPTOR** outputs) {
  LogPrint(tag_, kLevel, 0, "LockForProcess...");
  // The worker reads what the lock sets up (a lock without the unlock
  // before it is the caller's error, but must not race it).
  chores_.Stop();
  UNCOMPRESSEDAUDIOFORMAT in{};
  // Only the first connection in each direction is looked at. A failure here returns with the
  // worker stopped and engine_ as it was.
  HRESULT hr = inputs[0]->pFormat->GetUncompressedAudioFormat(&in);
  if (FAILED(hr)) return hr;
  LogPrint(tag_, kLevel, 0, "[%p] LockForProcess...1", static_cast<void*>(this));
  LogPrint(tag_, kLevel, 0, "Input format in LockForProcess = { %08Xd, %ud, %ud, %ud, %f, %08Xd, %ud }",
           in.guidFormatType.Data1, in.dwSamplesPerFrame, in.dwBytesPerSampleContainer, in.dwValidBitsPerSample,
           double(in.fFramesPerSecond), in.dwChannelMask, inputs[0]->u32MaxFrameCount);

  // Order matters: the binding has to exist before GetDeviceType asks the service, and the
  // engines' services have to be set before LoadEngine makes an engine and before GetServiceClient
  // is called.
  BindService();
  BindEngineServices();
  // Cleared first, so a lock that cannot read the id does not hand the previous one to the new
  // engine.
  capture_device_id_.clear();
  char* id = nullptr;
  if (capture_device_ && SUCCEEDED(capture_device_->GetId(&id)) && id) capture_device_id_ = id;
  if (id) CoTaskMemFree(id);
  if (capture_device_id_.empty())
    LogPrint(tag_, kLevel, 0, "LockForProcess: capture device id unavailable.");
  else
    connection_type_ = GetDeviceType(capture_device_id_);
  LoadShellConfig(connection_type_, shell_config_);

  UNCOMPRESSEDAUDIOFORMAT out{};
  hr = outputs[0]->pFormat->GetUncompressedAudioFormat(&out);
  if (FAILED(hr)) {
    LogPrint(tag_, kLevel, 0, "Error in second GetUncompressedAudioFormat in LockForProcess");
    return hr;
  }
  LogPrint(tag_, kLevel, 0, "LockForProcess...2");
  LogPrint(tag_, kLevel, 0, "Output format in LockForProcess = { %08Xd, %ud, %ud, %ud, %f, %08Xd, %ud }",
           out.guidFormatType.Data1, out.dwSamplesPerFrame, out.dwBytesPerSampleContainer, out.dwValidBitsPerSample,
           double(out.fFramesPerSecond), out.dwChannelMask, outputs[0]->u32MaxFrameCount);
  // The scheduling the stream runs under: the process's nice value and the
  // thread's real-time priority (0 when it has none). Nothing is changed.
  errno = 0;
  // -1 is a legitimate nice value, so only errno, cleared just above, tells an error apart.
  const int nice_value = getpriority(PRIO_PROCESS, 0);
  int policy = 0;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  LogPrint("GLOBAL", kLevel, 0, "GetPriorityClass: %d", errno == 0 ? nice_value : 0);
  LogPrint("GLOBAL", kLevel, 0, "Before set thread priority: %d", param.sched_priority);

  input_channels_ = in.dwSamplesPerFrame;
  output_channels_ = out.dwSamplesPerFrame;
  sample_rate_ = uint32_t(in.fFramesPerSecond);
  // False means that the binding failed or that an engine from an earlier lock is still there; in
  // both cases the setup is skipped and the lock still succeeds. True does not promise an engine,
  // since media and movie have none, hence the second test.
  if (LoadEngine()) {
    if (engine_) {
      // SetUpPhoto uses engine_ without testing it, so it may only be called here, where the
      // engine is known to exist.
      if (shell_config_.enable_take_photo) SetUpPhoto();
      mode_index_ = ModeIndexOf(mode_);
      engine_->SetApoInfo(0, mode_index_);
      engine_->InitEngine(input_channels_, refer_channels_, sample_rate_, init_size_, inputs[0]->u32MaxFrameCount,
                          engine_async_);
    }
    if (init_size_ != sizeof(APOInitSystemEffects3)) RegisterDisplayNotify();
    LogPrint(tag_, kLevel, 0, "[%p] LockForProcess finish...", static_cast<void*>(this));
  }
  // The engines' client, bound by now; taken here so the real-time path
  // never asks the binding for it.
  light_.SetClient(GetServiceClient());
  if (shell_config_.light_ctr_dump) light_.OpenDump();
  // The notification code asks this atomic instead of engine_, a pointer that a lock or unlock may
  // be replacing on another thread.
  has_engine_.store(engine_ != nullptr);
  // Comes after the engine is initialised: once listed, this instance can be given roles and the
  // lead by other streams. An instance without an engine is not listed.
  if (engine_) InsertAPO();
  StartChores();
  return hr;
}

// Called at the end of each lock. The value -1 equals neither 0 nor 1, so the first membership
// change asked for in a new stream is not mistaken for one already handed over.
void CAPOAssistant::StartChores() {
  // What the real-time thread keeps of its hand-offs starts afresh.
  membership_posted_ = -1;
  chores_missing_logged_ = false;
  photo_reopen_asked_ = false;
  if (chores_.Running()) return;
  // A worker that cannot start does not fail the lock: HandleLevelChanged and AskPhotoReopen test
  // Running and then only log.
  if (!chores_.Start([this](uint32_t chores) { DoChores(chores); }))
    LogPrint(tag_, 4, 0, "[%p] cannot start the stream's worker: list changes and the photo record wait for the "
             "next lock", static_cast<void*>(this));
}

// Runs on the worker, where waiting for the list's lock or opening the record cannot hold up
// audio. Passing true makes this instance's role change a posted one, because its engine is in use
// by the audio thread meanwhile.
void CAPOAssistant::DoChores(uint32_t chores) {
  if (chores & StreamChores::kJoinList) InsertAPO(true);
  if (chores & StreamChores::kLeaveList) RemoveAPO(true);
  if (chores & StreamChores::kReopenPhoto) ReopenPhoto();
}

bool CAPOAssistant::LoadEngine() {
  // Has to run before the delayed binding, which finds the engine library through the folder added
  // here.
  GetModuleDir();
  const bool voxpipe_present = HasLegacyQorvakEngineDllInModuleDir("qorvak_voxpipe.so");
  // Without the task engine beside the APO the request names a library
  // that is no delayed import, so it fails: only an instance whose process
  // bound the library before can still make an engine.
  if (!delay_load_) delay_load_ = TryDelayLoadAllImports(voxpipe_present ? "qorvak_voxpipe.so" : "qkEngine.dll");
  // Also drops an engine left from an earlier lock. delay_load_ stays false, so the next lock
  // tries again; once it has succeeded, the binding is not repeated for this instance.
  if (!delay_load_) {
    engine_.reset();
    LogPrint(tag_, kLevel, 0, "LoadEngine: delay load failed, m_delay_load: %d", int(delay_load_));
    return false;
  }
  // Reached when the stream is locked again without an unlock. The old engine stays, and false
  // keeps LockForProcess from initialising it a second time.
  if (engine_) {
    LogPrint(tag_, kLevel, 0, "LoadEngine: m_processEngine is already exit...");
    return false;
  }
  const bool comm = mode_ == AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS;
  if (mode_ == AUDIO_SIGNALPROCESSINGMODE_DEFAULT || comm) {
    // The tag is set before the engine is made, because the engine is constructed with tag_.
    SetLogTag(comm ? "COMM" : "default");
    LogPrint(tag_, kLevel, 0, "LoadEngine: AUDIO_SIGNALPROCESSINGMODE_DEFAULT");
    engine_async_ = 1;
    engine_ = MakeDefaultEngine(tag_, capture_device_id_, voxpipe_present);
    // The callback holds a bare this, so the engine must not call it once the instance is gone.
    // UnlockForProcess and the destructor both drop engine_.
    engine_->SetCallback(1, [this](void* enabled) { return IsUplinkDumpEnabled(enabled); });
  } else if (mode_ == AUDIO_SIGNALPROCESSINGMODE_SPEECH) {
    SetLogTag("speech");
    LogPrint(tag_, kLevel, 0, "LoadEngine: AUDIO_SIGNALPROCESSINGMODE_SPEECH");
    // Speech is the one mode that gives InitEngine a 0 here; the other engines get 1.
    engine_async_ = 0;
    engine_ = std::make_shared<SpeechAudioProcessEngine>(tag_, capture_device_id_, true);
    engine_->SetCallback(1, [this](void* enabled) { return IsSpeechDumpEnabled(enabled); });
  } else if (mode_ == AUDIO_SIGNALPROCESSINGMODE_RAW) {
    SetLogTag("raw");
    LogPrint(tag_, kLevel, 0, "LoadEngine: AUDIO_SIGNALPROCESSINGMODE_RAW");
    engine_async_ = 1;
    engine_ = std::make_shared<RawAudioProcessEngine>(tag_, capture_device_id_);
    engine_->SetCallback(1, [this](void* enabled) { return IsUplinkDumpEnabled(enabled); });
    // Only the raw engine is given callback 2, through which it asks to leave or rejoin the list
    // while the stream runs.
    engine_->SetCallback(2, [this](void* rejoin) { return HandleLevelChanged(rejoin); });
  } else {
    LogPrint(tag_, kLevel, 0, "LoadEngine: NULL");
  }
  if (engine_) {
    // The engine shares these two members by address, so they have to outlive it.
    // HandleNotification reaches the same memory through atomic_ref.
    engine_->m_stopAlgVolume = &stop_alg_volume_;
    engine_->m_algRenderLevel = &alg_render_level_;
  }
  return true;
}

HRESULT CAPOAssistant::UnlockForProcess() {
  LogPrint(tag_, kLevel, 0, "UnlockForProcess...");
  // A change the worker has not made yet is overtaken by the unlock's own.
  chores_.Stop();
  // Nothing was listed without an engine, so an unlock of such a stream, or a second unlock, ends
  // here.
  if (!engine_) return S_OK;
  // The order is fixed: RemoveAPO still notifies the engine and ends the posting of roles from
  // other streams, the flag then tells notifications that the engine is gone, and only after that
  // is it released.
  RemoveAPO();
  has_engine_.store(false);
  engine_.reset();
  return S_OK;
}

void CAPOAssistant::APOProcess(uint32_t, APO_CONNECTION_PROPERTY** inputs, uint32_t,
                               APO_CONNECTION_PROPERTY** outputs) {
  const APO_CONNECTION_PROPERTY* in = inputs[0];
  APO_CONNECTION_PROPERTY* out = outputs[0];
  void* self = static_cast<void*>(this);
  LogPrint(tag_, kLevel, 0, "[%p] APOProcess...", self);
  // With any other flag the output connection is left as it is: no samples, frame count or flags
  // are written.
  if (in->u32BufferFlags != BUFFER_VALID && in->u32BufferFlags != BUFFER_SILENT) return;
  const int64_t start = platform::perf_counter();
  // Only the second version of the property carries a time stamp.
  const uint64_t stamp = in->u32Signature == APO_CONNECTION_PROPERTY_V2_SIGNATURE
                             ? reinterpret_cast<const APO_CONNECTION_PROPERTY_V2*>(in)->u64QPCTime
                             : 0;
  LogPrint(tag_, kLevel, 0, "[%p] APOProcess..., TimeStamp = [%ud]", self, uint32_t(stamp));
  // Counts samples over all channels, not frames: 480 frames of 2 channels give 960.
  uint32_t n = input_channels_ * in->u32ValidFrameCount;
  LogPrint(tag_, kLevel, 0, "[%p] APOProcess...,nearFrameNum = [%d], m_inputChannelCount = [%d]", self, int(n),
           int(input_channels_));
  float* dst = reinterpret_cast<float*>(out->pBuffer);
  const float* src = reinterpret_cast<const float*>(in->pBuffer);

  // A muted capture endpoint is silenced at the source: the input's samples
  // are cleared as well as the output's, so nothing downstream of either
  // buffer hears the microphone.
  if (shell_config_.zero_output && std::fabs(CaptureMasterScalar()) < 1.1920929e-7f) {
    if (float* samples = reinterpret_cast<float*>(in->pBuffer)) std::memset(samples, 0, size_t(n) * sizeof(float));
    std::memset(dst, 0, size_t(n) * sizeof(float));
    out->u32ValidFrameCount = in->u32ValidFrameCount;
    // The input's flags are passed on, so a valid input becomes a valid buffer of zeros, not one
    // marked as silent.
    out->u32BufferFlags = in->u32BufferFlags;
    LogPrint(tag_, kLevel, 0, "[%p] APOProcess zero output", self);
    return;
  }

  // A missing buffer counts as silence.
  if (!src)
    std::memset(dst, 0, size_t(n) * sizeof(float));
  else if (src != dst)
    std::memcpy(dst, src, size_t(n) * sizeof(float));
  // The output already holds a copy of the input, so a block outside this range goes through
  // unprocessed. At 48000 Hz with 2 channels ten_ms is 960, and blocks of 960 to 3841 samples
  // reach the engine. The upper bound also keeps the copy within near_.
  const uint32_t ten_ms = (sample_rate_ / 100) * input_channels_;
  if (ten_ms <= n && n <= kNearSamples) {
    // RefreshPhoto uses the engine and the channel without testing them; both tests belong here.
    if (shell_config_.enable_take_photo && engine_ && photo_channel_) RefreshPhoto();
    if (AudioProcessEngine* engine = engine_.get()) {
      LogPrint(tag_, kLevel, 0, "[%p] APOProcess 1...", self);
      LogPrint(tag_, kLevel, 0, "%d ", int(n));
      // The engine reads from near_ rather than from the input, which may be the same memory as
      // the output it writes.
      if (src)
        std::memcpy(near_, src, size_t(n) * sizeof(float));
      else
        std::memset(near_, 0, size_t(n) * sizeof(float));
      // Levels and time are set before the block is written, so the engine finds the values that
      // go with it.
      engine->m_captureMasterLevelDb = CaptureMasterLevelDb();
      engine->m_renderMasterLevel = RenderMasterLevelScalar();
      // Tells a missing time stamp from a real one of 0, which stamp alone cannot.
      engine->m_nearTimeValid = in->u32Signature == APO_CONNECTION_PROPERTY_V2_SIGNATURE;
      engine->m_nearTime = stamp;
      // Roles posted by other threads take effect here, between two blocks and on this stream's
      // own audio thread.
      TakePostedRole();
      engine->AsyncWriteNearInput(near_, &n);
      engine->AsyncReadOutput(dst, &n);
      // Only a leading instance feeds the light meter. Relaxed order is enough, because the flag
      // guards no other data and a change may arrive one block late.
      if (leader_.load(std::memory_order_relaxed))
        light_.Process(near_, in->u32ValidFrameCount, input_channels_, shell_config_.light_ctr_dump);
    }
    LogPrint(tag_, kLevel, 0, "[%p] APOProcess 2...", self);
    const int64_t end = platform::perf_counter();
    LogPrint(tag_, kLevel, 0, "APOProcess one frame time: [%f] ms",
             double(end - start) * 1000.0 / double(platform::perf_frequency()));
  }
  // Taken from the input and not from n, which the engine calls receive by pointer and may alter.
  out->u32ValidFrameCount = in->u32ValidFrameCount;
  out->u32BufferFlags = in->u32BufferFlags;
}

HRESULT CAPOAssistant::IsInputFormatSupported(IAudioMediaType* requested, IAudioMediaType** supported) {
  LogPrint(tag_, kLevel, 0, "IsInputFormatSupported++++++");
  if (!requested || !supported) return E_POINTER;
  bool accepted = false;
  // Applies the same rule as for the reference stream, so both directions accept 32-bit float at
  // 48000 Hz with 1 to 16 channels.
  HRESULT hr = CheckReferenceFormat(requested, &accepted);
  if (FAILED(hr)) return hr;
  UNCOMPRESSEDAUDIOFORMAT f{};
  hr = requested->GetUncompressedAudioFormat(&f);
  LogPrint(tag_, kLevel, 0, "bSupported [ %d ] pRequestedInputFormat = { %08Xd, %ud, %ud, %ud, %f, %08Xd }",
           int(accepted), f.guidFormatType.Data1, f.dwSamplesPerFrame, f.dwBytesPerSampleContainer,
           f.dwValidBitsPerSample, double(f.fFramesPerSecond), f.dwChannelMask);
  if (FAILED(hr)) return hr;
  if (accepted) {
    // An accepted request is returned as the same object, so it needs one more reference for the
    // caller to release.
    requested->AddRef();
    *supported = requested;
    LogPrint(tag_, kLevel, 0, "IsInputFormatSupported------");
    return hr;
  }
  // The counteroffer keeps the channel count when it lies between 1 and 16 and falls back to 1
  // otherwise; the rest is fixed. A request for 2 channels at 44100 Hz is answered with 2 channels
  // at 48000 Hz, one for 20 channels with a single channel.
  UNCOMPRESSEDAUDIOFORMAT offer{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT,
                                f.dwSamplesPerFrame >= 1 && f.dwSamplesPerFrame <= 16 ? f.dwSamplesPerFrame : 1u,
                                4,
                                32,
                                48000.0f,
                                0};
  IAudioMediaType* m = nullptr;
  hr = CreateAudioMediaTypeFromUncompressedAudioFormat(&offer, &m);
  if (FAILED(hr)) return hr;
  *supported = m;
  // S_FALSE together with a media type means that the request is refused but this format would do.
  return S_FALSE;
}

HRESULT CAPOAssistant::AddAuxiliaryInput(DWORD, uint32_t size, uint8_t* data, APO_CONNECTION_DESCRIPTOR* connection) {
  LogPrint(tag_, kLevel, 0, "AddAuxiliaryInput++++++");
  if (!connection || !connection->pFormat) return E_INVALIDARG;
  bool accepted = false;
  HRESULT hr = CheckReferenceFormat(connection->pFormat, &accepted);
  if (FAILED(hr)) return hr;
  if (!accepted) return APOERR_FORMAT_NOT_SUPPORTED;
  UNCOMPRESSEDAUDIOFORMAT f{};
  hr = connection->pFormat->GetUncompressedAudioFormat(&f);
  // AcceptInput uses this count as the stride of the reference samples, and LockForProcess gives
  // it to InitEngine, so the auxiliary input has to be added before the lock.
  refer_channels_ = f.dwSamplesPerFrame;
  LogPrint(tag_, kLevel, 0, "AddAuxiliaryInput m_referChannel = %d", int(refer_channels_));
  LogPrint(tag_, kLevel, 0, "refer samplerate %d", int(f.fFramesPerSecond));
  // The stream is never locked here, so no engine exists to be told the
  // rate; the channel count reaches the next engine through InitEngine.
  LogPrint(tag_, 7, 0, "[%p] m_processEngine is nullptr", static_cast<void*>(this));
  if ((data == nullptr) != (size == 0)) return E_INVALIDARG;
  LogPrint(tag_, kLevel, 0, "[AddAuxiliaryInput] [%d],[%d],[%d]", int(size), int(sizeof(APOInitSystemEffects3) + 8),
           int(sizeof(APOInitSystemEffects3)));
  IMMDeviceCollection* devices = nullptr;
  // The longer form is the third layout followed by eight more bytes, of which the first four are
  // read as flags. memcpy makes no demand on their alignment. The flags only change what is
  // logged.
  if (size == sizeof(APOInitSystemEffects3) + 8) {
    uint32_t props = 0;
    std::memcpy(&props, data + sizeof(APOInitSystemEffects3), sizeof props);
    LogPrint(tag_, kLevel, 0, "UsingPostVolumeLoopback : %d", int(props));
    if (props & 1) LogPrint(tag_, kLevel, 0, "UsingPostVolumeLoopback...");
    devices = reinterpret_cast<APOInitSystemEffects3*>(data)->pDeviceCollection;
  } else if (size == sizeof(APOInitSystemEffects3)) {
    LogPrint(tag_, kLevel, 0, "[AddAuxiliaryInput] APOInitSystemEffects3...");
    devices = reinterpret_cast<APOInitSystemEffects3*>(data)->pDeviceCollection;
  } else {
    // A block of another size is accepted, but no reference device is taken from it.
    LogPrint(tag_, kLevel, 0, "AddAuxiliaryInput------");
    return hr;
  }
  hr = apo_common::TakeLastDevice(devices, &reference_device_);
  if (FAILED(hr)) return hr;
  LogPrint(tag_, kLevel, 0, "AddAuxiliaryInput------");
  return hr;
}

HRESULT CAPOAssistant::RemoveAuxiliaryInput(DWORD) { return S_OK; }

HRESULT CAPOAssistant::GetDesiredReferenceStreamProperties(APO_REFERENCE_STREAM_PROPERTIES* props) {
  if (!props) return E_INVALIDARG;
  // Asks for the loopback taken after the volume control, so the reference follows the level that
  // is played.
  LogPrint(tag_, kLevel, 0, "Set APO_REFERENCE_STREAM_PROPERTIES_POST_VOLUME_LOOPBACK");
  *props = APO_REFERENCE_STREAM_PROPERTIES_POST_VOLUME_LOOPBACK;
  return S_OK;
}

void CAPOAssistant::AcceptInput(DWORD, const APO_CONNECTION_PROPERTY* reference) {
  LogPrint(tag_, kLevel, 0, "AcceptInput++++++");
  LogPrint(tag_, kLevel, 0, "AcceptInput get connectionV2 pointer...");
  const uint64_t stamp = reference && reference->u32Signature == APO_CONNECTION_PROPERTY_V2_SIGNATURE
                             ? reinterpret_cast<const APO_CONNECTION_PROPERTY_V2*>(reference)->u64QPCTime
                             : 0;
  LogPrint(tag_, kLevel, 0, "AcceptInput TimeStamp = [%ud]", uint32_t(stamp));
  LogPrint(tag_, kLevel, 0, "AcceptInput get refer data finished...");
  AudioProcessEngine* engine = engine_.get();
  if (engine && reference) {
    // The cap keeps the writes below inside block. Of 600 frames arriving, 480 are passed on and
    // 120 are dropped.
    const uint32_t frames = std::min<uint32_t>(reference->u32ValidFrameCount, kReferFrames);
    const float* src = reinterpret_cast<const float*>(reference->pBuffer);
    const uint32_t ch = refer_channels_;
    // Always two interleaved channels, whatever the reference has, which is why the count given to
    // the engine is 2 * frames.
    float block[2 * kReferFrames];
    if (!src) {
      // A missing buffer is passed on as silence of the same length, so the far signal does not
      // fall short of the near one.
      std::memset(block, 0, sizeof(float) * 2 * frames);
    } else if (ch == 1) {
      // A single channel is doubled onto both sides; the general branch below would read one
      // sample too far for it.
      for (uint32_t i = 0; i < frames; ++i) block[2 * i] = block[2 * i + 1] = src[i];
    } else {
      // Keeps the first two channels of each frame. With 6 channels, frame 1 is taken from src[6]
      // and src[7], and the other four are skipped.
      for (uint32_t i = 0; i < frames; ++i) {
        block[2 * i] = src[size_t(i) * ch];
        block[2 * i + 1] = src[size_t(i) * ch + 1];
      }
    }
    uint32_t count = 2 * frames;
    engine->AsyncWriteFarInput(block, &count);
  }
  LogPrint(tag_, kLevel, 0, "AcceptInput------");
}

HRESULT CAPOAssistant::CheckReferenceFormat(IAudioMediaType* format, bool* accepted) {
  if (!format || !accepted) return E_INVALIDARG;
  UNCOMPRESSEDAUDIOFORMAT f{};
  // The result tells whether the format could be read, *accepted whether it fits: an unsuitable
  // format gives S_OK with false. On failure *accepted is not written, so callers preset it to
  // false.
  const HRESULT hr = format->GetUncompressedAudioFormat(&f);
  if (FAILED(hr)) return hr;
  // A reference without channels would leave the engine's block unwritten.
  *accepted = f.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT && f.dwBytesPerSampleContainer == 4 &&
              f.dwValidBitsPerSample == 32 && f.fFramesPerSecond == 48000.0f && f.dwSamplesPerFrame >= 1 &&
              f.dwSamplesPerFrame <= 16;
  return S_OK;
}

// ---- Effects ----

HRESULT CAPOAssistant::GetEffectsList(GUID** ids, uint32_t* count, HANDLE event) {
  LogPrint(tag_, kLevel, 0, "GetEffectsList++++++");
  if (!ids || !count) return E_POINTER;
  *ids = nullptr;
  *count = 0;
  std::lock_guard<std::mutex> g(effects_lock_);
  LogPrint(tag_, kLevel, 0, "[GetEffectsList] m_EffectsLock.Enter !!!");
  // Both list functions share one event: the latest call replaces the handle of the one before,
  // and a call without an event only drops it.
  if (effects_event_) {
    platform::handle::close(effects_event_);
    effects_event_ = nullptr;
    LogPrint(tag_, kLevel, 0, "CloseHandle(m_hEffectsChangedEvent) !!!");
  }
  LogPrint(tag_, kLevel, 0, "[GetEffectsList] 1 !!!");
  if (event) {
    // Duplicated so that the caller may close its own handle; this copy belongs to the instance
    // and is closed here, in the other list function or in the destructor.
    effects_event_ = platform::handle::duplicate(event);
    if (!effects_event_) return E_OUTOFMEMORY;
  }
  LogPrint(tag_, kLevel, 0, "[GetEffectsList] 2 !!!");
  // Raw mode reports no effects: the call succeeds with a null list and a count of 0.
  if (mode_ != AUDIO_SIGNALPROCESSINGMODE_RAW) {
    // Allocated with the COM allocator because the caller frees the list.
    auto* list = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * 3));
    if (!list) return E_OUTOFMEMORY;
    for (int i = 0; i < 3; ++i) list[i] = effects_[i].id;
    *ids = list;
    *count = 3;
  }
  LogPrint(tag_, kLevel, 0, "GetEffectsList------");
  return S_OK;
}

HRESULT CAPOAssistant::GetControllableSystemEffectsList(AUDIO_SYSTEMEFFECT** effects, uint32_t* count,
                                                        HANDLE event) {
  LogPrint(tag_, kLevel, 0, "GetControllableSystemEffectsList");
  if (!effects || !count) return E_POINTER;
  *effects = nullptr;
  *count = 0;
  std::lock_guard<std::mutex> g(effects_lock_);
  if (effects_event_) {
    LogPrint(tag_, kLevel, 0, "[GetControllableSystemEffectsList] m_hEffectsChangedEvent != NULL");
    platform::handle::close(effects_event_);
    effects_event_ = nullptr;
  }
  if (event) {
    LogPrint(tag_, kLevel, 0, "[GetControllableSystemEffectsList] event != NULL");
    effects_event_ = platform::handle::duplicate(event);
    if (!effects_event_) return E_OUTOFMEMORY;
  }
  LogPrint(tag_, kLevel, 0, "[GetControllableSystemEffectsList] compare GUID");
  if (mode_ != AUDIO_SIGNALPROCESSINGMODE_RAW) {
    auto* list = static_cast<AUDIO_SYSTEMEFFECT*>(CoTaskMemAlloc(sizeof effects_));
    if (!list) return E_OUTOFMEMORY;
    // Copied in one piece under effects_lock_, so that the states in the list all belong to the
    // same moment.
    std::memcpy(list, effects_, sizeof effects_);
    *effects = list;
    *count = 3;
  }
  LogPrint(tag_, kLevel, 0, "[GetControllableSystemEffectsList] exit");
  return S_OK;
}

HRESULT CAPOAssistant::SetAudioSystemEffectState(GUID id, AUDIO_SYSTEMEFFECT_STATE state) {
  LogPrint(tag_, kLevel, 0, "SetAudioSystemEffectState");
  std::lock_guard<std::mutex> g(effects_lock_);
  for (AUDIO_SYSTEMEFFECT& e : effects_) {
    // An unknown id or a state that is already set changes nothing and raises no event; the call
    // still returns S_OK.
    if (!(e.id == id) || e.state == state) continue;
    LogPrint(tag_, kLevel, 0, "SetAudioSystemEffectState, oldState = %d, effectInfo.state = %d", int(e.state),
             int(state));
    e.state = state;
    // Signalled with effects_lock_ held, so that neither list function can close the handle in
    // between.
    platform::handle::set_event(effects_event_);
  }
  return S_OK;
}

// ---- Endpoint notifications ----

HRESULT CAPOAssistant::GetApoNotificationRegistrationInfo(APO_NOTIFICATION_DESCRIPTOR** descriptors, DWORD* count) {
  LogPrint(tag_, kLevel, 0, "GetApoNotificationRegistrationInfo++++++");
  if (!descriptors || !count) return E_POINTER;
  *descriptors = nullptr;
  *count = 0;
  // The fourth descriptor asks for the reference device's volume, so it exists only after
  // AddAuxiliaryInput has supplied such a device.
  const DWORD n = reference_device_ ? 4 : 3;
  auto* d = static_cast<APO_NOTIFICATION_DESCRIPTOR*>(CoTaskMemAlloc(sizeof(APO_NOTIFICATION_DESCRIPTOR) * n));
  // No device reference has been taken yet, so this return has nothing to undo.
  if (!d) return E_OUTOFMEMORY;
  // Zeroed first, so the fields a descriptor's type does not use hold no stray values.
  std::memset(static_cast<void*>(d), 0, sizeof(APO_NOTIFICATION_DESCRIPTOR) * n);
  // Each descriptor holds its own reference.
  auto held = [](IMMDevice* device) {
    if (device) device->AddRef();
    return device;
  };
  d[0].type = APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME;
  d[0].audioEndpointVolume.device = held(capture_device_);
  d[1].type = APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE;
  d[1].audioSystemEffectsPropertyChange.device = held(capture_device_);
  d[1].audioSystemEffectsPropertyChange.propertyStoreContext = kFxStoreContext;
  d[2].type = APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE;
  d[2].audioEndpointPropertyChange.device = held(capture_device_);
  if (reference_device_) {
    d[3].type = APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME;
    d[3].audioEndpointVolume.device = held(reference_device_);
  }
  *descriptors = d;
  *count = n;
  LogPrint(tag_, kLevel, 0, "GetApoNotificationRegistrationInfo------");
  return S_OK;
}

void CAPOAssistant::HandleNotification(APO_NOTIFICATION* n) {
  if (!n) {
    LogPrint(tag_, kLevel, 0, "apoNotification is nullptr");
    return;
  }
  void* self = static_cast<void*>(this);
  LogPrint(tag_, kLevel, 0, "HandleNotification, apoNotification->type = [%d]", int(n->type));
  if (n->type == APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME) {
    IMMDevice* endpoint = n->audioEndpointVolumeChange.endpoint;
    const std::string id = IdOf(endpoint);
    if (!id.empty() && SameIdIgnoringCase(id.c_str(), IdOf(capture_device_).c_str())) {
      // For the microphone the notification only triggers a reading: both levels are asked of the
      // endpoint itself. Each is stored separately, so a failed one keeps its last value.
      // APOProcess reads them without a lock.
      IAudioEndpointVolume* volume = nullptr;
      const HRESULT hr = endpoint->Activate(IAudioEndpointVolume::kIid, CLSCTX_INPROC_SERVER, nullptr,
                                            reinterpret_cast<void**>(&volume));
      if (FAILED(hr)) {
        LogPrint(tag_, 5, 0, "IMMDevice::Activate(IAudioClient) failed: hr = %08x", hr);
      } else {
        float value = 0.0f;
        HRESULT r = volume->GetMasterVolumeLevel(&value);
        if (SUCCEEDED(r))
          capture_level_db_.store(value, std::memory_order_relaxed);
        else
          LogPrint(tag_, kLevel, 0, "Failed to get Master Volume Level: hr = %08x", r);
        r = volume->GetMasterVolumeLevelScalar(&value);
        if (SUCCEEDED(r))
          capture_scalar_.store(value, std::memory_order_relaxed);
        else
          LogPrint(tag_, kLevel, 0, "Failed to get Master Volume Level scalar: hr = %08x", r);
        LogPrint(tag_, 7, 0, "captureMasterLevelDB = %f,capture_master_level_scalar_ = %f",
                 double(CaptureMasterLevelDb()), double(CaptureMasterScalar()));
        volume->Release();
      }
    } else if (!id.empty() && SameIdIgnoringCase(id.c_str(), IdOf(reference_device_).c_str())) {
      const AUDIO_VOLUME_NOTIFICATION_DATA* data = n->audioEndpointVolumeChange.volume;
      // For the reference device the scalar comes from the notification itself, and 0 stands in
      // when it carries no data.
      SetRenderMasterScalar(data ? data->fMasterVolume : 0.0f);
      LogPrint(tag_, kLevel, 0, "renderMasterLevelScalar = [%f]", double(RenderMasterLevelScalar()));
      if (has_engine_.load()) {
        IAudioEndpointVolume* volume = nullptr;
        const HRESULT hr = endpoint->Activate(IAudioEndpointVolume::kIid, CLSCTX_INPROC_SERVER, nullptr,
                                              reinterpret_cast<void**>(&volume));
        BOOL muted = 0;
        // Mute is kept apart from the volume: a muted speaker set to 0.5 was stored as 0.5 just
        // above and has to be corrected to 0.
        if (SUCCEEDED(hr) && SUCCEEDED(volume->GetMute(&muted)) && muted) {
          LogPrint(tag_, kLevel, 0, "reset renderMasterLevelScalar to 0");
          render_level_.store(0.0f, std::memory_order_relaxed);
        }
        // Shared with the engine's real-time thread, a byte and a float.
        std::atomic_ref<bool> stop(stop_alg_volume_);
        // Once the flag is raised this part is skipped, and nothing here lowers it again.
        if (SUCCEEDED(hr) && !stop.load(std::memory_order_relaxed)) {
          float db = 0.0f;
          if (SUCCEEDED(volume->GetMasterVolumeLevel(&db))) {
            LogPrint(tag_, 5, 0, "render master level  = %.4f", double(db));
            // Compares exactly with the level shared with the engine. If that holds -12.0, a
            // reading of -12.0 leaves the flag alone, while -10.5 raises it.
            if (db != std::atomic_ref<float>(alg_render_level_).load(std::memory_order_relaxed)) {
              LogPrint(tag_, 5, 0, "stop set render level in system callback...");
              stop.store(true, std::memory_order_relaxed);
            }
          }
        }
        if (volume) volume->Release();
      }
    }
  } else if (n->type == APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE) {
    LogPrint(tag_, 7, 0, "[%p] APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE recived", self);
  } else if (n->type == APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE) {
    LogPrint(tag_, 7, 0, "[%p] APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE recived", self);
  }
  LogPrint(tag_, kLevel, 0, "HandleNotification------");
}

HRESULT CAPOAssistant::OnDeviceStateChanged(const char*, DWORD) {
  LogPrint(tag_, kLevel, 0, "[%p] OnDeviceStateChanged", static_cast<void*>(this));
  return S_OK;
}
HRESULT CAPOAssistant::OnDeviceAdded(const char*) {
  LogPrint(tag_, kLevel, 0, "[%p] OnDeviceAdded", static_cast<void*>(this));
  return S_OK;
}
HRESULT CAPOAssistant::OnDeviceRemoved(const char*) {
  LogPrint(tag_, kLevel, 0, "[%p] OnDeviceRemoved", static_cast<void*>(this));
  return S_OK;
}

HRESULT CAPOAssistant::OnDefaultDeviceChanged(EDataFlow flow, ERole role, const char* id) {
  LogPrint(tag_, kLevel, 0, "[%p] OnDefaultDeviceChanged", static_cast<void*>(this));
  // The levels stay as computed at initialisation.
  if (flow == eCapture && role == eMultimedia && id) {
    // A null id, sent when no default device is left, does not get here, so the last known id
    // stands.
    SetDefaultCaptureDeviceId(id);
    LogPrint(tag_, kLevel, 0, "OnDefaultDeviceChanged g_pwstrDefaultDeviceId_apo = %s", id);
  }
  return S_OK;
}

HRESULT CAPOAssistant::OnPropertyValueChanged(const char*, const PROPERTYKEY) {
  LogPrint(tag_, kLevel, 0, "OnPropertyValueChanged++++++");
  if (fx_store_) LogPrint(tag_, kLevel, 0, "OnPropertyValueChanged------");
  return S_OK;
}

// ---- Instance list ----

void CAPOAssistant::UpdateLevel() {
  LogPrint(tag_, kLevel, 0, "[%p] UpdateLevel++++++", static_cast<void*>(this));
  int is_default = 0;
  // A lower level comes earlier in the list. On the default device raw gets 0 and leads over
  // default and communications with 1, while speech gets -1 and stays out of the list. 2 remains
  // for another device, for media and movie, and for ids that cannot be compared.
  int32_t level = 2;
  if (DynamicQuaryProcessStatus(&is_default) == 0 && is_default == 1) {
    if (mode_ == AUDIO_SIGNALPROCESSINGMODE_SPEECH)
      level = -1;
    else if (mode_ == AUDIO_SIGNALPROCESSINGMODE_RAW)
      level = 0;
    else if (mode_ == AUDIO_SIGNALPROCESSINGMODE_DEFAULT || mode_ == AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS)
      level = 1;
  }
  level_ = level;
  LogPrint(tag_, kLevel, 0, "[%p] UpdateLevel Level = [%d]", static_cast<void*>(this), int(level_));
}

bool CAPOAssistant::HasEngine() const {
  if (engine_) return true;
  LogPrint(tag_, 7, 0, "[%p] m_processEngine is nullptr", static_cast<const void*>(this));
  return false;
}

// Speaks to the engine directly, so it is used only while the stream is being locked or unlocked.
// InsertAPO sends 3 when this instance becomes the first, RemoveAPO sends 4 when it leaves.
void CAPOAssistant::NotifyEngine(int32_t type) {
  if (!HasEngine()) return;
  int32_t value = 0;
  engine_->Notify(type, &value);
}

void CAPOAssistant::TakePostedRole() {
  // Reads and empties the slot in one step, so a role posted at the same moment is taken either
  // now or with the next block and is not lost. 0 means that nothing was posted.
  const int32_t role = posted_role_.exchange(0, std::memory_order_acquire);
  if (role != 0 && HasEngine()) engine_->TakeRole(role);
}

void CAPOAssistant::InsertAPO(bool streaming) {
  bool lead = false;
  {
    std::unique_lock<std::mutex> g = LockList();
    std::list<CAPOAssistant*>& list = apo_list();
    void* self = static_cast<void*>(this);
    if (level_ < 0) {
      LogPrint("GLOBAL", kLevel, 0, "APO [%p] no need into APO list, Level = [%d]...", self, int(level_));
      return;
    }
    // A second entry would outlive RemoveAPO, which erases only one, and leave a pointer to a
    // destroyed instance in the list.
    if (std::find(list.begin(), list.end(), this) != list.end()) {
      LogPrint("GLOBAL", kLevel, 0, "APO [%p] already exist...", self);
      return;
    }
    // Before the first of the same or a higher level: among equals the
    // newest comes first.
    auto at = std::find_if(list.begin(), list.end(), [&](CAPOAssistant* a) { return a->level_ >= level_; });
    // In a list with levels 0, 1, 1, 2, a new 1 goes into second place, ahead of its equals, and
    // the 0 keeps the lead; a new 0 would take the front.
    list.insert(at, this);
    // An atomic mirror of the membership, so HandleLevelChanged can ask on the audio thread
    // without the list's lock.
    listed_.store(true, std::memory_order_release);
    LogPrint(tag_, kLevel, 0, "InsertAPO [%p], begin apo [%p]...", self, static_cast<void*>(list.front()));
    if (list.front() == this) {
      if (list.size() > 1) {
        // After the insert the second entry is the one that led until now. Its role is posted
        // rather than delivered, since its engine is in use by another stream's audio thread.
        CAPOAssistant* former = *std::next(list.begin());
        former->PostRole(4);
        // One meter reports into the value: the former leader stops feeding it.
        former->leader_.store(false);
      }
      // Separate from the lead in the list: this flag only lets the light meter run, and only when
      // the configuration wants it.
      if (shell_config_.light_ctr) leader_.store(true);
      lead = true;
      // While streaming, the role waits in the slot for the audio thread. At a lock the engine is
      // told directly further down, so the slot is cleared of anything left from an earlier
      // listing.
      if (streaming)
        PostRole(3);
      else
        posted_role_.store(0);
    }
    LogPrint(tag_, kLevel, 0, "InsertAPO [%p], Level [%d], now apo number:[%d]...", self, int(level_),
             int(list.size()));
  }
  // The engine may ask the service: never under the list's lock, which
  // other streams' threads take.
  if (lead && !streaming) NotifyEngine(3);
}

void CAPOAssistant::RemoveAPO(bool streaming) {
  size_t left = 0;
  {
    std::unique_lock<std::mutex> g = LockList();
    std::list<CAPOAssistant*>& list = apo_list();
    auto it = std::find(list.begin(), list.end(), this);
    // An instance that is not listed gets no role 4, and the leader stays as it is.
    if (it == list.end()) return;
    if (streaming)
      PostRole(4);
    else
      posted_role_.store(0);
    leader_.store(false);
    // Only when the front entry leaves does the lead pass on. The successor is looked up before
    // the erase, which makes this iterator invalid.
    if (it == list.begin() && list.size() > 1) {
      CAPOAssistant* next = *std::next(it);
      next->PostRole(3);
      next->leader_.store(true);
    }
    list.erase(it);
    listed_.store(false, std::memory_order_release);
    // Kept for the message below, which is written after the lock is released.
    left = list.size();
  }
  if (!streaming) NotifyEngine(4);
  LogPrint("GLOBAL", kLevel, 0, "erase APO [%p], now apo numbers:[%d]...", static_cast<void*>(this), int(left));
}

// A snapshot: once the lock is released, entries may leave the list and be destroyed, so the
// caller has to know that they are still alive before using the pointers.
std::vector<CAPOAssistant*> CAPOAssistant::ListedInstances() {
  std::unique_lock<std::mutex> g = LockList();
  return {apo_list().begin(), apo_list().end()};
}

CAPOAssistant::ListLockCount CAPOAssistant::ListLocksOnThisThread() { return {t_list_locks, t_list_waits}; }

// Locks the mutex without LockList, so the thread's counters do not move. Inserts and removals on
// other threads wait as long as the returned lock lives.
std::unique_lock<std::mutex> CAPOAssistant::HoldListLock() { return std::unique_lock<std::mutex>(list_mutex()); }

// Called by the raw engine. It only compares and posts, because waiting for the list's lock here
// could stall the audio.
int CAPOAssistant::HandleLevelChanged(void* rejoin) {
  // A null pointer counts as a wish to leave the list.
  const bool want = rejoin && *static_cast<const bool*>(rejoin);
  if (want == listed_.load(std::memory_order_acquire)) return 0;
  // Handed over already: the worker has not made it yet.
  if (membership_posted_ == int8_t(want)) return 0;
  // Without a worker the change is not made; the flag limits the message to one per lock.
  if (!chores_.Running()) {
    if (!chores_missing_logged_) {
      chores_missing_logged_ = true;
      LogPrint(tag_, 4, 0, "HandleLevelChanged: no worker, the list stays as the lock left it");
    }
    return 0;
  }
  // Remembered along with the post, so an engine that repeats the same wish with every block hands
  // over a single chore.
  membership_posted_ = int8_t(want);
  LogPrint(tag_, kLevel, 0, want ? "HandleLevelChanged: InsertAPO" : "HandleLevelChanged: RemoveAPO");
  chores_.Post(want ? StreamChores::kJoinList : StreamChores::kLeaveList);
  return 0;
}

// ---- Photo channel ----

void CAPOAssistant::SetUpPhoto() {
  // Runs at the first lock that wants photos. Buffer and channel are kept through unlock, so later
  // locks give the engine the same address.
  if (!photo_) {
    auto channel = std::make_shared<CSharedMemoryMgr>();
    long error = 0;
    if (channel->Create(kPhotoFrameName, kPhotoRecordBytes, &error)) {
      LogPrint(tag_, kLevel, 0, "initialize CSharedMemoryMgr success ");
    } else {
      LogPrint(tag_, kLevel, 0, "can not initialize CSharedMemoryMgr %d", int(error));
    }
    photo_channel_ = std::move(channel);
    // The empty parentheses zero the buffer, so an engine that looks before the first photo has
    // arrived finds zeros.
    photo_.reset(new uint8_t[kPhotoBytes]());
    LogPrint(tag_, kLevel, 0, "CAPOAssistant(): m_pPhotoGrayArrayMouth [%ud]", unsigned(kPhotoBytes));
  } else if (photo_channel_ && photo_channel_->NeedsReopen()) {
    // A failure met while the last stream ran, not yet mended by its worker.
    ReopenPhoto();
  }
  // Handed over ahead of the returns below: the engine needs the address even if no photo can be
  // read now, because RefreshPhoto fills the same buffer later.
  engine_->SetMouthPhotoPath(reinterpret_cast<uint64_t>(photo_.get()));
  if (!photo_channel_) return;
  CSharedMemoryMgr::Use use = photo_channel_->WaitUse();
  if (!use) return;
  if (use.Lock(kPhotoLockWaitMs) != CSharedMemoryMgr::Wait::kTaken) {
    LogPrint(tag_, kLevel, 0, "LockForProcess CSharedMemoryMgr: the photo mutex is held, no photo taken");
    return;
  }
  int32_t status = 0;
  // The status is passed on only if the photo was copied too, so the engine is not told of a
  // camera whose picture is missing.
  const bool copied = use.Read(0, &status, sizeof status) && use.Read(kPhotoOffset, photo_.get(), kPhotoBytes);
  use.Unlock();
  if (!copied) return;
  engine_->SetCameraUseStatus(status);
  LogPrint(tag_, kLevel, 0, "LockForProcess CSharedMemoryMgr");
}

// The flag limits a loss to one request and one message. It is raised even without a worker, and
// it is lowered when the record is usable again or the next lock starts.
void CAPOAssistant::AskPhotoReopen() {
  if (photo_reopen_asked_) return;
  photo_reopen_asked_ = true;
  if (!chores_.Running()) {
    LogPrint(tag_, kLevel, 0, " apoprocess photo record lost: opened again at the next lock");
    return;
  }
  LogPrint(tag_, kLevel, 0, " apoprocess photo record lost: opened again off the audio thread");
  chores_.Post(StreamChores::kReopenPhoto);
}

// Runs on the worker, or in SetUpPhoto while the worker is stopped, so the two do not meet. It
// needs photo_channel_ to exist.
void CAPOAssistant::ReopenPhoto() {
  long error = 0;
  if (photo_channel_->Reopen(&error))
    LogPrint(tag_, kLevel, 0, "CSharedMemoryMgr opened again");
  else
    LogPrint(tag_, kLevel, 0, "can not open CSharedMemoryMgr again %d", int(error));
}

void CAPOAssistant::RefreshPhoto() {
  // With an interval of 10, nine calls return here and the tenth refreshes; 0 or 1 refreshes at
  // every call.
  if (++photo_counter_ < shell_config_.photo_interval) return;
  // Reset before the record is tried, so a skipped refresh waits a full interval before the next
  // attempt.
  photo_counter_ = 0;
  // Never waits for another thread in the record, and never touches it
  // after a failure: that is mended off this thread.
  CSharedMemoryMgr::Use use = photo_channel_->TryUse();
  switch (use.state()) {
    case CSharedMemoryMgr::Use::State::kReady:
      break;
    case CSharedMemoryMgr::Use::State::kBroken:
      AskPhotoReopen();
      return;
    case CSharedMemoryMgr::Use::State::kBusy:
      LogPrint(tag_, kLevel, 0, " apoprocess photo record in use, refresh skipped");
      return;
    case CSharedMemoryMgr::Use::State::kClosed:
      return;
  }
  // The record works again, so a later loss may ask for another reopening.
  photo_reopen_asked_ = false;
  const int64_t start = platform::perf_counter();
  const CSharedMemoryMgr::Wait wait = use.Lock(kPhotoRefreshWaitMs);
  if (wait == CSharedMemoryMgr::Wait::kTimedOut) {
    LogPrint(tag_, kLevel, 0, " apoprocess photo mutex busy for %d ms, refresh skipped", kPhotoRefreshWaitMs);
    return;
  }
  if (wait == CSharedMemoryMgr::Wait::kFailed) {
    AskPhotoReopen();
    return;
  }
  int32_t status = 0;
  // The status lies at offset 0 of the record, the frame index at offset 8 and the photo at
  // kPhotoOffset.
  uint32_t index = 0;
  // A record another process cut short reads as failed, never as zeros.
  if (!use.Read(0, &status, sizeof status) || !use.Read(8, &index, sizeof index)) {
    use.Unlock();
    AskPhotoReopen();
    return;
  }
  // An unchanged index means the same frame, so the photo is not copied again.
  if (index == last_camera_index_) {
    // The count restarts with each new frame. Reads 1 to 30 of the same index pass the recorded
    // status on, and the 31st sets it to 0.
    if (++camera_index_errors_ > kStuckCameraReads) {
      LogPrint(tag_, kLevel, 0, "m_iLastCameraIndexErrorTimes > 30");
      // The camera has stopped: say so in the record too.
      status = 0;
      use.Write(0, &status, sizeof status);
      camera_index_errors_ = 0;
    }
    LogPrint(tag_, kLevel, 0, " iLastCameraIndex == stData.uiFrameIndex %d", int(last_camera_index_));
  } else {
    if (!use.Read(kPhotoOffset, photo_.get(), kPhotoBytes)) {
      use.Unlock();
      AskPhotoReopen();
      return;
    }
    // Stored only after the photo was copied: a failed copy keeps the old index, so the next
    // refresh tries the same frame again.
    last_camera_index_ = index;
    LogPrint(tag_, kLevel, 0, " iLastCameraIndex ==  %d", int(last_camera_index_));
    camera_index_errors_ = 0;
  }
  LogPrint(tag_, kLevel, 0, " apoprocess SetCameraUseStatus %d", int(status));
  engine_->SetCameraUseStatus(status);
  use.Unlock();
  LogPrint(tag_, kLevel, 0, " apoprocess SetEvent(m_hCameraCaptureEvent) use %f ms",
           double(platform::perf_counter() - start) * 1000.0 / double(platform::perf_frequency()));
}

}  // namespace micfx
