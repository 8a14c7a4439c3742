/*
 * Runs a render stream's float buffers through a pooled task, or copies them through unchanged.
 * Initialize settles the signal-processing mode and the device. LockForProcess takes a task and
 * starts a polling thread, and UnlockForProcess stops that thread and gives the task back. Thread
 * and audio path meet in the query context: the thread publishes the service's mode and process
 * name there, and APOProcess reads both for each valid buffer to decide whether the task runs.
 */
#include "QorvakSpkFx.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>

#include "Config.h"
#include "DelayLoadHook.h"
#include "DownlinkLog.h"
#include "ApoObjects.h"
#include "EndpointListener.h"
#include "FloatFormat.h"
#include "QKTaskManager.h"
#include "RegistryHelper.h"
#include "VoxpipeApi.h"
#include "platform/dynlib.h"
#include "platform/handle.h"
#include "platform/library_search.h"
#include "rpc_util.h"

namespace spkfx {
namespace {

constexpr const char* kSpkFxSource = "QorvakSpkFx.cpp";
// WOW6432Node is where 64-bit Windows keeps the machine-wide settings of 32-bit programs, so the
// switches are read from that view.
constexpr const char* kSwitchKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Qorvak";
constexpr const char* kLink = "apo_downlink";
// Longest wait between two queries. A changed answer can take about this long, plus the query
// itself, to reach the audio; the stop event cuts the wait short.
constexpr int kPollMs = 2000;

// Channels, frame rate and bits per sample match between input and output.
APO_REG_PROPERTIES MakeRegistration() {
  return apo_common::MakeRegistration(CLSID_QorvakSpkFx, u"QorvakSpkFx", APO_FLAG_DEFAULT, IQorvakSpkFx::kIid);
}

// The processing-effects list is asked for under one lock for the process.
std::mutex& EffectsListMutex() {
  static std::mutex m;
  return m;
}

// One accepted signal-processing mode. A null name leaves m_modeName as it was, and effect decides
// whether the effect lists hold one entry or none.
struct ModeRow {
  const GUID* mode;
  const char* name;
  const char* logged;  // null: nothing logged
  bool effect;
};
// This table is also the list of modes Initialize accepts: a GUID without a row here is refused
// with E_INVALIDARG.
constexpr ModeRow kModes[] = {
    {&AUDIO_SIGNALPROCESSINGMODE_DEFAULT, "default", "AUDIO_SIGNALPROCESSINGMODE_DEFAULT", true},
    {&AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, "comm", "AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS", true},
    {&AUDIO_SIGNALPROCESSINGMODE_MEDIA, "media", "AUDIO_SIGNALPROCESSINGMODE_MEDIA", true},
    {&AUDIO_SIGNALPROCESSINGMODE_MOVIE, "movie", "AUDIO_SIGNALPROCESSINGMODE_MOVIE", true},
    {&AUDIO_SIGNALPROCESSINGMODE_RAW, "raw", "AUDIO_SINGALPROCESSINGMODE_RAW", false},
    {&AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION, "notify", "AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION", false},
    {&AUDIO_SIGNALPROCESSINGMODE_SPEECH, nullptr, nullptr, true},
};

// Compares the GUID values, not the pointers. The effect-list methods use the result without a
// null test, which holds because m_AudioProcessingMode starts as DEFAULT and Initialize stores
// only modes found here.
const ModeRow* FindMode(const GUID& mode) {
  for (const ModeRow& row : kModes)
    if (*row.mode == mode) return &row;
  return nullptr;
}

// Nanoseconds of the steady clock, so a change of the system time cannot bend a measured span.
// Only differences between two calls mean anything.
int64_t Counter() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// Ticks of Counter() in one second; it must change together with the unit used there.
constexpr int64_t kCounterFrequency = 1000000000;

// The endpoint id of a device; false when it cannot be read.
bool DeviceId(IMMDevice* device, std::string* id) {
  char* text = nullptr;
  if (FAILED(device->GetId(&text)) || !text) return false;
  *id = text;
  // The text was allocated for the caller by GetId, so it is freed here once the string has its
  // copy.
  CoTaskMemFree(text);
  return true;
}

using apo_common::TakeLastDevice;

using apo_common::SafeRelease;

// A log switch that decides nothing leaves the decision to the next one.
std::optional<bool> ReadSwitch(const char* name) { return micfx::RegistryHelper::readSwitch(kSwitchKey, name); }

}  // namespace

const APO_REG_PROPERTIES& SpkFxRegistration() {
  // Built at the first call and kept for the life of the process, because each instance hands its
  // address to the base class.
  static const APO_REG_PROPERTIES reg = MakeRegistration();
  return reg;
}

CQorvakSpkFx::CQorvakSpkFx() : Base(&SpkFxRegistration()) {
  // EnableLog wins when it decides anything: with EnableLog off and EnableLog_Down on, the log
  // stays off. When neither decides, the process-wide setting is left alone.
  if (std::optional<bool> on = ReadSwitch("EnableLog"))
    SetDownlinkLogEnabled(*on);
  else if (std::optional<bool> down = ReadSwitch("EnableLog_Down"))
    SetDownlinkLogEnabled(*down);
  m_counterFrequency = kCounterFrequency;
  m_createCounter = Counter();
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "---------------create an APO instance-------------------");
}

CQorvakSpkFx::~CQorvakSpkFx() {
  // Whatever block came last: a registration left behind would call into
  // a freed object.
  if (m_notificationsRegistered && m_enumerator) m_enumerator->UnregisterEndpointNotificationCallback(m_listener);
  SafeRelease(m_listener);
  if (m_effectsChangedEvent) {
    // This is the instance's own duplicate made by ReplaceEffectsEvent, so closing it leaves the
    // caller's handle open.
    const bool closed = platform::handle::close(m_effectsChangedEvent);
    m_effectsChangedEvent = nullptr;
    DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "kill the apo instance CQorvakSpkFx CloseHandle = %d", closed ? 1 : 0);
  }
  // The thread works on this object's members, so it is stopped and joined before the event and
  // the context go. Destroying a std::thread that is still joinable would end the process.
  if (m_queryContext) m_queryContext->stop.store(true);
  if (m_queryThread.joinable()) {
    if (m_stopEvent) m_stopEvent->set();
    m_queryThread.join();
  }
  m_stopEvent.reset();
  // A stream that was never unlocked still holds its task: the pool gets it
  // back, or it would be lost for the life of the process.
  if (m_task) {
    QKTaskManager::ReleaseQKTask(m_task);
    m_task = nullptr;
  }
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "-----------------kill the apo instance---------------------");
  m_queryContext.reset();
  m_dump.reset();
  SafeRelease(m_device);
  SafeRelease(m_loggingService);
  SafeRelease(m_effectProperties);
  SafeRelease(m_enumerator);
}

HRESULT CQorvakSpkFx::Initialize(uint32_t size, uint8_t* data) {
  if (IsLocked()) return APOERR_APO_LOCKED;
  // Pointer and size must agree. Null with size 0 gets past this test but is refused below, where
  // 0 matches none of the structure sizes.
  if ((data == nullptr) != (size == 0)) return E_INVALIDARG;
  m_initSize = size;
  GUID mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  HRESULT hr = S_OK;
  // The size alone tells which structure the host passed, so the cast in each branch is valid only
  // under its own size test.
  if (size == sizeof(APOInitSystemEffects3)) {
    auto* b = reinterpret_cast<APOInitSystemEffects3*>(data);
    // Drops the service of an earlier Initialize, since QueryService overwrites the pointer
    // without releasing it.
    SafeRelease(m_loggingService);
    if (!b->pServiceProvider) return E_POINTER;
    hr = b->pServiceProvider->QueryService(SID_AudioProcessingObjectLoggingService,
                                           IAudioProcessingObjectLoggingService::kIid,
                                           reinterpret_cast<void**>(&m_loggingService));
    if (FAILED(hr)) return hr;
    hr = TakeLastDevice(b->pDeviceCollection, &m_device);
    if (FAILED(hr)) return hr;
    mode = b->AudioProcessingMode;
  } else if (size == sizeof(APOInitSystemEffects2)) {
    auto* b = reinterpret_cast<APOInitSystemEffects2*>(data);
    SafeRelease(m_effectProperties);
    m_effectProperties = b->pAPOSystemEffectsProperties;
    // The pointer is borrowed from the host's structure. The added reference keeps it valid after
    // this call and is given up in the destructor or at the next Initialize.
    if (m_effectProperties) m_effectProperties->AddRef();
    hr = TakeLastDevice(b->pDeviceCollection, &m_device);
    if (FAILED(hr)) return hr;
    IDeviceTopology* topology = nullptr;
    hr = m_device->Activate(IDeviceTopology::kIid, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&topology));
    if (FAILED(hr)) return hr;
    // The connector is not kept. Fetching it checks that the host's index names one, and
    // Initialize fails if it does not. The topology is released before the result is tested, so
    // both outcomes free it.
    IConnector* connector = nullptr;
    hr = topology->GetConnector(b->nSoftwareIoConnectorIndex, &connector);
    topology->Release();
    if (FAILED(hr)) return hr;
    connector->Release();
    mode = b->AudioProcessingMode;
  } else if (size == sizeof(APOInitSystemEffects)) {
    // No mode and no device are read from this structure: the mode stays DEFAULT, and on a new
    // instance m_device stays null.
    auto* b = reinterpret_cast<APOInitSystemEffects*>(data);
    SafeRelease(m_effectProperties);
    m_effectProperties = b->pAPOSystemEffectsProperties;
    if (m_effectProperties) m_effectProperties->AddRef();
  } else {
    return E_INVALIDARG;
  }
  // The mode is looked up before it is stored, so a refused one leaves m_AudioProcessingMode as it
  // was.
  const ModeRow* row = FindMode(mode);
  if (!row) return E_INVALIDARG;
  m_AudioProcessingMode = mode;
  m_processingModeText = platform::com::to_string(mode);
  if (row->name) m_modeName = row->name;
  if (row->logged) DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "%s", row->logged);
  m_effectInfo.id = kSpkFxEffectId;
  m_effectInfo.canSetState = 0;
  m_effectInfo.state = AUDIO_SYSTEMEFFECT_STATE_ON;

  // A host passing the newest structure delivers changes through HandleNotification. For the older
  // ones the object registers a listener with a device enumerator, which the destructor undoes.
  if (size != sizeof(APOInitSystemEffects3)) {
    hr = apocommon::RegisterWithNewEnumerator(static_cast<IMMNotificationClient*>(this), m_enumerator, m_listener,
                                              m_notificationsRegistered);
    if (FAILED(hr)) return hr;
  }
  hr = Base::Initialize(size, data);
  if (FAILED(hr)) return hr;
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "Init S_OK");
  return S_OK;
}

// Both sides follow the default rules of an input check: a failure of
// them is the answer, an accepted format is handed back, another one is
// offered in its place (as float, which the real-time path reads).
HRESULT CQorvakSpkFx::AnswerFormat(IAudioMediaType* opposite, IAudioMediaType* requested,
                                   IAudioMediaType** supported, bool log_suggestion) {
  if (!requested || !supported) return E_POINTER;
  *supported = nullptr;
  IAudioMediaType* recommended = nullptr;
  // S_OK means the format was accepted as asked. Any other success leads to the counter-offer
  // below, built from the recommended format if the base gave one and from the requested one
  // otherwise.
  const HRESULT hr = Base::IsInputFormatSupported(opposite, requested, &recommended);
  if (FAILED(hr)) {
    SafeRelease(recommended);
    return hr;
  }
  UNCOMPRESSEDAUDIOFORMAT f{};
  const HRESULT read = recommended ? recommended->GetUncompressedAudioFormat(&f) : requested->GetUncompressedAudioFormat(&f);
  SafeRelease(recommended);
  if (FAILED(read)) return read;
  if (hr == S_OK) {
    // The caller receives a reference of its own to the same object it passed in.
    requested->AddRef();
    *supported = requested;
    return apo_common::OfferFloat(S_OK, supported);
  }
  // S_FALSE tells the host that what it gets back is a suggestion and not the format it asked for.
  const HRESULT made = CreateAudioMediaTypeFromUncompressedAudioFormat(&f, supported);
  if (FAILED(made)) return made;
  if (log_suggestion) DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "Use suggested format");
  return apo_common::OfferFloat(S_FALSE, supported);
}

HRESULT CQorvakSpkFx::IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                             IAudioMediaType** supported) {
  return AnswerFormat(opposite, requested, supported, true);
}

HRESULT CQorvakSpkFx::IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                              IAudioMediaType** supported) {
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "IsOutputFormatSupported...");
  return AnswerFormat(opposite, requested, supported, false);
}

HRESULT CQorvakSpkFx::ValidateAndCacheConnectionInfo(uint32_t, APO_CONNECTION_DESCRIPTOR** inputs, uint32_t,
                                                     APO_CONNECTION_DESCRIPTOR** outputs) {
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "ValidateAndCacheConnectionInfo...");
  std::lock_guard<std::mutex> lock(m_connectionLock);
  // Both sides must be 32-bit float: a float input with a 16-bit integer output is turned down
  // with APOERR_FORMAT_NOT_SUPPORTED.
  UNCOMPRESSEDAUDIOFORMAT in{}, out{};
  HRESULT hr = inputs[0]->pFormat->GetUncompressedAudioFormat(&in);
  if (FAILED(hr)) return hr;
  hr = outputs[0]->pFormat->GetUncompressedAudioFormat(&out);
  if (FAILED(hr)) return hr;
  // The real-time path reads and writes float samples only.
  return apo_common::IsFloat32(in) && apo_common::IsFloat32(out) ? S_OK : APOERR_FORMAT_NOT_SUPPORTED;
}

void CQorvakSpkFx::LoadEngine() {
  // This library's folder: qorvak_voxpipe and what it loads lie beside it.
  char name[260] = {};
  // The address of a function in this library finds the library's own file, where asking for the
  // process would give the host's program.
  const std::string own = platform::module_path_of(reinterpret_cast<const void*>(&DelayLoadFailureHook));
  // The buffer starts zeroed and at most 259 bytes are copied, so the text ends in a zero whatever
  // the path's length.
  std::strncpy(name, own.c_str(), sizeof name - 1);
  std::string folder = name;
  const size_t slash = folder.rfind('/');
  if (slash != std::string::npos) folder.resize(slash);
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "LoadEngine: SpkFx Path is %s", folder.c_str());
  // The folder has to be known before BindVoxpipe, or the library and its dependencies could not
  // be found there.
  platform::add_library_folder(folder);
  // The task functions are bound at their first use: before a task is
  // asked for.
  BindVoxpipe();
}

HRESULT CQorvakSpkFx::LockForProcess(uint32_t num_inputs, APO_CONNECTION_DESCRIPTOR** inputs, uint32_t num_outputs,
                                     APO_CONNECTION_DESCRIPTOR** outputs) {
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "LockForProcess...locate in System32\\QorvakInstallDriver");
  // Without usable descriptors the base gives the answer, and neither a task nor a thread is set
  // up. The code below relies on these pointers being non-null.
  if (num_inputs < 1 || !inputs || !inputs[0] || !inputs[0]->pFormat || num_outputs < 1 || !outputs ||
      !outputs[0] || !outputs[0]->pFormat)
    return Base::LockForProcess(num_inputs, inputs, num_outputs, outputs);
  UNCOMPRESSEDAUDIOFORMAT in{};
  // Both formats are read before the base locks, so a failure here leaves the object unlocked.
  HRESULT hr = inputs[0]->pFormat->GetUncompressedAudioFormat(&in);
  if (FAILED(hr)) {
    DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "Error in GetUncompressedAudioFormat in LockForProcess");
    return hr;
  }
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "LockForProcess inputformat %d,%d", int(in.guidFormatType.Data1),
              int(in.fFramesPerSecond));
  UNCOMPRESSEDAUDIOFORMAT out{};
  hr = outputs[0]->pFormat->GetUncompressedAudioFormat(&out);
  if (FAILED(hr)) {
    DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "Error in second GetUncompressedAudioFormat in LockForProcess");
    return hr;
  }
  hr = Base::LockForProcess(num_inputs, inputs, num_outputs, outputs);
  if (FAILED(hr)) {
    DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "Error in CBaseAudioProcessingObject::LockForProcess");
    return hr;
  }
  if (hr == S_OK) DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "LockForProcess S_OK");
  // A folder made since the log was switched on is found now.
  DownlinkTraceLog().Reopen();

  LoadEngine();
  m_channelCount = in.dwSamplesPerFrame;
  m_sampleRate = int32_t(in.fFramesPerSecond);
  m_rateForced = false;
  // Read again at each lock, and before DownlinkAsync and GetQKTask, so a changed setting takes
  // effect with the next stream.
  QKTaskManager::LoadConfig();
  m_async = DownlinkAsync();
  if (m_device) {
    std::string id;
    if (!DeviceId(m_device, &id)) DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "m_device->GetId failed");
    // An id of "abc" in communications mode gives "abc_comm". If the id cannot be read the tag is
    // just "_comm", and the lock goes on.
    m_dumpTag = id + "_" + m_modeName;
  }
  m_dump = std::make_shared<micfx::CDump>(IsDownlinkLogEnabled(), m_dumpTag,
                                          micfx::DumpPrefixes{"DInput_", "", "DOutput_", ""});
  // Comes before the polling thread starts, as its first step is already a query.
  rpc::InitRpcBinding();
  if (m_device) {
    std::string id;
    if (DeviceId(m_device, &id)) {
      DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "pDeviceId = [%s]", id.c_str());
      m_deviceIdText = id;
    }
  }
  // These rates go to the task as they are. Any other, such as 96000, has the task asked for and
  // set up at 48000, and m_rateForced records that.
  switch (m_sampleRate) {
    case 8000:
    case 16000:
    case 32000:
    case 44100:
    case 48000:
      DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "qorvak set samplate = %d", m_sampleRate);
      break;
    default:
      m_rateForced = true;
      m_sampleRate = 48000;
      DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "qorvak force dafault samplerate = 48000");
  }

  const int64_t start = Counter();
  m_task = QKTaskManager::GetQKTask(m_channelCount, m_sampleRate, m_async, m_deviceIdText);
  const int64_t end = Counter();
  // Ticks become milliseconds: a span of 2500000 ticks is 2500000 * 1000 / 1000000000 = 2.5 ms.
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "QKTaskManager::GetQKTask cost = %f ms",
              double(end - start) * 1000.0 / double(m_counterFrequency));
  // The stream starts with nothing fed and nothing stale, so its first processed buffer does not
  // call stop_task.
  m_fed = false;
  m_stale = false;
  // The lock still succeeds. APOProcess tests m_task and copies the audio through, and no polling
  // thread is started.
  if (!m_task) {
    DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "qktask is nullptr");
    return hr;
  }
  const VoxpipeApi& vp = Voxpipe();
  vp.set_channels(m_task, int(m_channelCount));
  vp.set_samplerate(m_task, m_sampleRate);
  if (IsDownlinkLogEnabled()) {
    vp.set_dump_audio_dir(m_task, "C://QorvakTest//");
    vp.set_enable_dump_audio(m_task, true);
  }
  // Seconds since 1970 cut to 32 bits. The same value goes into the queries and to
  // RemoveDownlinkRawmodeCounter at unlock, so it must not change while the stream is locked.
  m_apoId = int32_t(uint32_t(uint64_t(std::time(nullptr))));
  // A new context for each lock starts with stop false and an empty mode, so buffers pass through
  // until the first answer is published.
  auto context = std::make_shared<RpcQueryContext>();
  context->processingMode = m_processingModeText;
  context->endpoint = m_deviceIdText;
  context->apoId = m_apoId;
  m_queryContext = std::move(context);
  if (!m_stopEvent) m_stopEvent = platform::ipc::Event::create(false, false);
  // An earlier stream's thread may have left the event set: each thread
  // starts with it clear.
  if (m_stopEvent) m_stopEvent->reset();
  try {
    // The thread uses this object's members and is not detached: UnlockForProcess or the
    // destructor joins it.
    m_queryThread = std::thread([this] { RpcQueryThread(); });
  } catch (const std::system_error&) {
    // No polling: the mode stays empty and every buffer passes through.
  }
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "RPC query thread started in LockForProcess (detached)");
  return hr;
}

HRESULT CQorvakSpkFx::UnlockForProcess() {
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "Unlock Process");
  // The flag is set before the event, so a thread woken by the event already finds stop true.
  if (m_queryContext) m_queryContext->stop.exchange(true);
  if (m_stopEvent) m_stopEvent->set();
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "RPC query thread will auto-stop");
  // The polling thread does not touch the task, so it can go back to the pool before the join.
  if (m_task) {
    QKTaskManager::ReleaseQKTask(m_task);
    m_task = nullptr;
  }
  rpc::RemoveDownlinkRawmodeCounter(m_apoId, m_processingModeText);
  // Waits for a query still under way. The next lock assigns a new thread to m_queryThread, which
  // would end the process if the old one were still joinable.
  if (m_queryThread.joinable()) m_queryThread.join();
  return Base::UnlockForProcess();
}

void CQorvakSpkFx::RpcQueryThread() {
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "RPC query thread started");
  // The thread's own reference keeps the context alive for as long as it runs.
  std::shared_ptr<RpcQueryContext> context = m_queryContext;
  if (!context) {
    DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "RPC query thread: context is null, exiting");
    return;
  }
  // The previous answer stays referenced here until the next one is
  // published, so the real-time path, which copies the pointer for one
  // buffer, is never the one that frees a text.
  std::shared_ptr<const std::string> heldMode, heldProcess;
  std::string mode;
  auto ask = [&] {
    // The last published process name goes into the query, empty the first time, and whatever
    // GetMode leaves in it is published for the next round.
    std::string process = *context->associatedProcess.load();
    rpc::GetMode(kLink, mode, context->apoId, process, context->processingMode, context->endpoint);
    heldMode = context->mode.exchange(std::make_shared<const std::string>(mode));
    heldProcess = context->associatedProcess.exchange(std::make_shared<const std::string>(process));
    return process;
  };
  // Asks once before waiting, so a new stream does not pass through for a whole poll interval
  // first.
  std::string process = ask();
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), true, "RpcQuery updated before wait: mode=%s, process=%s", mode.c_str(),
              process.c_str());
  while (!context->stop.load()) {
    const uint32_t woke = m_stopEvent ? m_stopEvent->wait(kPollMs) : platform::ipc::kWaitTimeout;
    // A timeout without a stop leads to the next query. The flag is tested too, since it may have
    // been set just as the wait ran out.
    if (context->stop.load() || woke == platform::ipc::kWaitObject0) {
      DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "RpcQuery Exit...");
      break;
    }
    process = ask();
    DownlinkLog(kSpkFxSource, __LINE__, Ctx(), true, "RpcQuery updated: mode=%s, process=%s", mode.c_str(),
                process.c_str());
  }
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "RPC query thread stopped");
}

// Called for each buffer on the audio thread. The input is copied to the output first, which makes
// pass-through the default, and the task then overwrites the output if processing is allowed.
__attribute__((section("RT_CODE"))) void CQorvakSpkFx::APOProcess(uint32_t num_inputs,
                                                                  APO_CONNECTION_PROPERTY** inputs,
                                                                  uint32_t num_outputs,
                                                                  APO_CONNECTION_PROPERTY** outputs) {
  if (num_inputs < 1 || num_outputs < 1 || !inputs || !outputs || !inputs[0] || !outputs[0]) return;
  APO_CONNECTION_PROPERTY* in = inputs[0];
  APO_CONNECTION_PROPERTY* out = outputs[0];
  // Silence is handed on by its flag and frame count alone; the samples are not touched and the
  // task is not fed.
  if (in->u32BufferFlags == BUFFER_SILENT) {
    out->u32ValidFrameCount = in->u32ValidFrameCount;
    out->u32BufferFlags = in->u32BufferFlags;
    return;
  }
  if (in->u32BufferFlags != BUFFER_VALID) return;

  // Counts samples, not frames: 480 stereo frames give n = 960, and the copy below moves 960 * 4 =
  // 3840 bytes.
  const int32_t n = int32_t(in->u32ValidFrameCount * m_channelCount);
  const auto* src = reinterpret_cast<const float*>(in->pBuffer);
  auto* dst = reinterpret_cast<float*>(out->pBuffer);
  // Host and object may share one buffer, which needs no copy; memmove also allows for buffers
  // that overlap in part.
  if (src != dst) std::memmove(dst, src, size_t(n) * sizeof(float));
  micfx::CDump* dump = m_dump.get();
  // The input is dumped before processing because, with a shared buffer, the task writes over it.
  if (dump) dump->Write(0, src, n, 1, 0);

  // The published answer, compared where it lies: nothing is copied.
  std::shared_ptr<const std::string> mode, process;
  if (m_queryContext) {
    mode = m_queryContext->mode.load();
    process = m_queryContext->associatedProcess.load();
  }
  // The views point into the strings held by mode and process above, so those pointers must live
  // to the end of the call. Without a context the mode counts as "disable".
  const std::string_view modeText = mode ? std::string_view(*mode) : std::string_view("disable");
  const std::string_view processText = process ? std::string_view(*process) : std::string_view();
  const bool raw = m_AudioProcessingMode == AUDIO_SIGNALPROCESSINGMODE_RAW;
  const bool def = m_AudioProcessingMode == AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  // For the named process only a RAW stream may be processed; for others RAW and DEFAULT both may.
  // Communications, media and the remaining modes pass through whatever the service answers.
  const bool streamAllowed = processText == "teams.exe" ? raw : (raw || def);
  const bool processing = m_task && !modeText.empty() && modeText != "disable" && streamAllowed;

  if (processing) {
    const VoxpipeApi& vp = Voxpipe();
    // What the task queued before it last passed through is old audio.
    if (m_stale) {
      vp.stop_task(m_task, true);
      m_stale = false;
    }
    m_fed = true;
    // In async mode the input is queued and the output fetched by separate calls; otherwise one
    // call turns src into dst. m_async is the value the task was requested with, so the two agree.
    if (m_async) {
      vp.write_audio(m_task, src, size_t(n));
      int flag = 0;
      vp.read_buffer(m_task, dst, size_t(n), &flag, true);
    } else {
      vp.audio_process_float(m_task, src, size_t(n), nullptr, 0, dst);
    }
    if (dump) dump->Write(2, dst, n, 1, 0);
    out->u32ValidFrameCount = in->u32ValidFrameCount;
    out->u32BufferFlags = in->u32BufferFlags;
    DownlinkLog(kSpkFxSource, __LINE__, Ctx(), true, "APOProcess after = %f s inputFrameNums = %d",
                double(Counter() - m_createCounter) / double(m_counterFrequency), n);
    return;
  }
  // Take buffers processed, passed, passed, processed: the first sets m_fed, the second turns it
  // into m_stale, the third changes nothing, and the fourth calls stop_task before feeding again.
  if (m_fed) {
    m_stale = true;
    m_fed = false;
  }
  out->u32ValidFrameCount = in->u32ValidFrameCount;
  out->u32BufferFlags = in->u32BufferFlags;
  if (dump) dump->Write(2, dst, n, 1, 0);
  // The mode is printed with an explicit length, since a string_view need not end in a zero.
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), true,
              "APOProcess pass through inputFrameNums = %d mode = %.*s processing mode = %s", n, int(modeText.size()),
              modeText.data(),
              raw ? "AUDIO_SIGNALPROCESSINGMODE_RAW" : (def ? "AUDIO_SIGNALPROCESSINGMODE_DEFAULT" : "Other"));
}

// Keeps a duplicate, so the caller may close its own handle. The old event is closed first: a null
// event just drops it, and after a failed duplicate none is left.
HRESULT CQorvakSpkFx::ReplaceEffectsEvent(HANDLE event) {
  if (m_effectsChangedEvent) {
    platform::handle::close(m_effectsChangedEvent);
    m_effectsChangedEvent = nullptr;
  }
  if (event) {
    m_effectsChangedEvent = platform::handle::duplicate(event);
    if (!m_effectsChangedEvent) return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CQorvakSpkFx::GetEffectsList(GUID** ids, uint32_t* count, HANDLE event) {
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "GetEffectsList");
  if (!ids || !count) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_effectsLock);
  const HRESULT hr = ReplaceEffectsEvent(event);
  if (FAILED(hr)) return hr;
  *ids = nullptr;
  *count = 0;
  // RAW and NOTIFICATION have no effect to report: the call succeeds with a null list and a count
  // of 0.
  if (!FindMode(m_AudioProcessingMode)->effect) return S_OK;
  // Allocated with CoTaskMemAlloc because the caller frees the list with CoTaskMemFree.
  auto* list = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (!list) return E_OUTOFMEMORY;
  list[0] = kSpkFxEffectId;
  *ids = list;
  *count = 1;
  return S_OK;
}

HRESULT CQorvakSpkFx::GetControllableSystemEffectsList(AUDIO_SYSTEMEFFECT** effects, uint32_t* count,
                                                       HANDLE event) {
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "GetControllableSystemEffectsList");
  if (!effects || !count) return E_POINTER;
  *effects = nullptr;
  *count = 0;
  std::lock_guard<std::mutex> lock(EffectsListMutex());
  const HRESULT hr = ReplaceEffectsEvent(event);
  if (FAILED(hr)) return hr;
  if (!FindMode(m_AudioProcessingMode)->effect) return S_OK;
  auto* list = static_cast<AUDIO_SYSTEMEFFECT*>(CoTaskMemAlloc(sizeof(AUDIO_SYSTEMEFFECT)));
  if (!list) return E_OUTOFMEMORY;
  // A copy of the current state; later changes reach the host through the event and a new call.
  list[0] = m_effectInfo;
  *effects = list;
  *count = 1;
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "GetControllableSystemEffectsList %d state %d", 1,
              int(m_effectInfo.state));
  return S_OK;
}

HRESULT CQorvakSpkFx::SetAudioSystemEffectState(GUID effect, AUDIO_SYSTEMEFFECT_STATE state) {
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "SetAudioSystemEffectState");
  if (!(effect == m_effectInfo.id)) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  std::lock_guard<std::mutex> lock(m_effectsLock);
  // Setting the state it already has neither signals the event nor writes to the log, so the host
  // is not made to read the list again for nothing.
  if (state != m_effectInfo.state) {
    m_effectInfo.state = state;
    platform::handle::set_event(m_effectsChangedEvent);
    // The service is obtained only when Initialize got the newest structure; otherwise the pointer
    // is null and this step is skipped.
    if (m_loggingService)
      m_loggingService->ApoLog(APO_LOG_LEVEL_INFO,
                               "SetAudioSystemEffectState - effect: {%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}, "
                               "state: %i",
                               effect.Data1, effect.Data2, effect.Data3, effect.Data4[0], effect.Data4[1],
                               effect.Data4[2], effect.Data4[3], effect.Data4[4], effect.Data4[5], effect.Data4[6],
                               effect.Data4[7], int(state));
  }
  return S_OK;
}

HRESULT CQorvakSpkFx::GetApoNotificationRegistrationInfo(APO_NOTIFICATION_DESCRIPTOR** descriptors, DWORD* count) {
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "GetApoNotificationRegistrationInfo...");
  if (!descriptors || !count) return E_POINTER;
  *descriptors = nullptr;
  *count = 0;
  // The descriptor has to name an endpoint, so an instance initialised without a device cannot
  // register.
  if (!m_device) return E_FAIL;
  auto* d = static_cast<APO_NOTIFICATION_DESCRIPTOR*>(CoTaskMemAlloc(sizeof(APO_NOTIFICATION_DESCRIPTOR)));
  if (!d) return E_OUTOFMEMORY;
  d->type = APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE;
  // This reference belongs to the descriptor, apart from the one m_device holds until the
  // destructor.
  m_device->AddRef();
  d->audioEndpointPropertyChange.device = m_device;
  *descriptors = d;
  *count = 1;
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "GetApoNotificationRegistertionInfo done");
  return S_OK;
}

// An endpoint property change puts the effect back to ON. If it is ON already,
// SetAudioSystemEffectState finds no difference and signals nothing; other notification types are
// ignored.
void CQorvakSpkFx::HandleNotification(APO_NOTIFICATION* notification) {
  DownlinkLog(kSpkFxSource, __LINE__, Ctx(), false, "HandleNotification");
  if (notification && notification->type == APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE)
    SetAudioSystemEffectState(m_effectInfo.id, AUDIO_SYSTEMEFFECT_STATE_ON);
}

}  // namespace spkfx
