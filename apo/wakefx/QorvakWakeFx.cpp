#include "QorvakWakeFx.h"

#include <atomic>
#include <cstring>
#include <optional>

#include "ApoObjects.h"
#include "EndpointListener.h"
#include "FloatFormat.h"
#include "RegistryHelper.h"
#include "VoxpipeApi.h"
#include "WakeFxLog.h"
#include "platform/handle.h"

namespace wakefx {
namespace {

constexpr const char* kObjectSource = "QorvakWakeFx.cpp";
constexpr const char* kSwitchKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Qorvak";
// The driver answers the layout for this pin, whatever the connector's
// part id.
constexpr ULONG kLayoutPin = 4;
constexpr float kRate = 16000.0f;

// Input and output differ in channels: only rate and sample size match.
constexpr APO_FLAG kFlags = APO_FLAG(APO_FLAG_FRAMESPERSECOND_MUST_MATCH | APO_FLAG_BITSPERSAMPLE_MUST_MATCH);

// Two microphones first, the two loopback channels after them.
constexpr INTERLEAVED_AUDIO_FORMAT_INFORMATION kCodecLayout = {28, 2, 0, 0, 2, 2, 0};

// The instance that holds the process's one keyword-spotting task: the
// task's pipeline runs for one stream at a time.
std::atomic<const CWakeFxEFX*> g_taskHolder{nullptr};

using apo_common::SafeRelease;

std::optional<bool> ReadSwitch(const char* name) { return micfx::RegistryHelper::readSwitch(kSwitchKey, name); }

// The fixed buffers are indexed by the layout: it must name a microphone
// pair and a loopback range inside the frame, and no more loopback
// channels than the buffers hold per frame.
bool LayoutFits(const INTERLEAVED_AUDIO_FORMAT_INFORMATION& l) {
  const uint64_t c = uint64_t(l.PrimaryChannelCount) + l.InterleavedChannelCount;
  if (l.PrimaryChannelCount != 2 && l.PrimaryChannelCount != 4) return false;
  const uint64_t lastMic = uint64_t(l.PrimaryChannelStartPosition) + (l.PrimaryChannelCount == 4 ? 2 : 1);
  if (lastMic >= c) return false;
  if (l.InterleavedChannelCount > 2) return false;
  return uint64_t(l.InterleavedChannelStartPosition) + l.InterleavedChannelCount <= c;
}

}  // namespace

const APO_REG_PROPERTIES& WakeFxRegistration() {
  static const APO_REG_PROPERTIES reg =
      apo_common::MakeRegistration(CLSID_WakeFxEFX, u"CWakeFxEFX", kFlags, IWakeFxEFX::kIid);
  return reg;
}

CWakeFxEFX::CWakeFxEFX() : Base(&WakeFxRegistration()) {
  if (std::optional<bool> on = ReadSwitch("EnableLog")) {
    SetWakeLogEnabled(*on);
    m_dumpOn = *on;
  } else {
    if (std::optional<bool> kws = ReadSwitch("EnableLog_Kws")) SetWakeLogEnabled(*kws);
    m_dumpOn = ReadSwitch("EnableDump_Kws").value_or(false);
  }
  if (m_dumpOn)
    m_dump = std::make_unique<micfx::CDump>(
        true, "", micfx::DumpPrefixes{"inputAudiofp32_4c_kws", "", "outputAudiofp32_kws", ""});
}

CWakeFxEFX::~CWakeFxEFX() {
  WakeLog(kObjectSource, __LINE__, Tag(), true, "CWakeFxEFX ~deconstruct");
  ReleaseTask();
  if (m_registered && m_enumerator) m_enumerator->UnregisterEndpointNotificationCallback(m_listener);
  SafeRelease(m_listener);
  SafeRelease(m_enumerator);
  SafeRelease(m_effectProperties);
  if (m_effectsChangedEvent) platform::handle::close(m_effectsChangedEvent);
  m_dump.reset();
}

void CWakeFxEFX::ReleaseTask() {
  if (!m_holdsTask) return;
  m_holdsTask = false;
  g_taskHolder.store(nullptr);
}

HRESULT CWakeFxEFX::ReadLayout(const APOInitSystemEffects2& init) {
  IMMDevice* device = nullptr;
  IKsControl* ks = nullptr;
  IDeviceTopology* topology = nullptr;
  IConnector* connector = nullptr;
  IPart* part = nullptr;
  auto done = [&](HRESULT hr) {
    SafeRelease(part);
    SafeRelease(connector);
    SafeRelease(topology);
    SafeRelease(ks);
    SafeRelease(device);
    return hr;
  };
  HRESULT hr = init.pDeviceCollection->Item(init.nSoftwareIoDeviceInCollection, &device);
  if (FAILED(hr)) return done(hr);
  hr = device->Activate(IKsControl::kIid, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&ks));
  if (FAILED(hr)) return done(hr);
  hr = device->Activate(IDeviceTopology::kIid, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&topology));
  if (FAILED(hr)) return done(hr);
  hr = topology->GetConnector(init.nSoftwareIoConnectorIndex, &connector);
  if (FAILED(hr)) return done(hr);
  hr = connector->QueryInterface(IPart::kIid, reinterpret_cast<void**>(&part));
  if (FAILED(hr)) return done(hr);
  UINT partId = 0;
  hr = part->GetLocalId(&partId);
  if (FAILED(hr)) return done(hr);
  WakeLog(kObjectSource, __LINE__, Tag(), true, "myPartId %d ", int(partId));

  ReadKwsConfig(Tag(), &m_config);
  if (m_config.dmicConn == "codec") {
    WakeLog(kObjectSource, __LINE__, Tag(), true, "codec is config...");
    m_layout = kCodecLayout;
  } else {
    WakeLog(kObjectSource, __LINE__, Tag(), true, "codec is not config...");
    m_layout = {};
    KSP_PIN request{};
    request.Property.Set = KSPROPSETID_InterleavedAudio;
    request.Property.Id = KSPROPERTY_INTERLEAVEDAUDIO_FORMATINFORMATION;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = kLayoutPin;
    ULONG returned = 0;
    hr = ks->KsProperty(&request.Property, sizeof request, &m_layout, sizeof m_layout, &returned);
    if (FAILED(hr)) return done(hr);
    if (m_layout.Size != sizeof m_layout) return done(E_INVALIDARG);
  }
  WakeLog(kObjectSource, __LINE__, Tag(), true,
          "InterleavedChannelCount = [%d],InterleavedChannelMask = [%d],InterleavedChannelStartPosition = [%d],"
          "PrimaryChannelCount = [%d],PrimaryChannelMask = [%d],PrimaryChannelStartPosition = [%d],Size = [%d]",
          int(m_layout.InterleavedChannelCount), int(m_layout.InterleavedChannelMask),
          int(m_layout.InterleavedChannelStartPosition), int(m_layout.PrimaryChannelCount),
          int(m_layout.PrimaryChannelMask), int(m_layout.PrimaryChannelStartPosition), int(m_layout.Size));
  if (!LayoutFits(m_layout)) {
    WakeLog(kObjectSource, __LINE__, Tag(), false, "layout has no microphone pair and loopback inside its frame");
    return done(E_INVALIDARG);
  }
  return done(S_OK);
}

HRESULT CWakeFxEFX::Initialize(uint32_t size, uint8_t* data) {
  WakeLog(kObjectSource, __LINE__, Tag(), true, "start initialize");
  if (IsLocked()) return APOERR_APO_LOCKED;
  if (!data || size != sizeof(APOInitSystemEffects2)) return E_INVALIDARG;
  m_initialized = false;
  const auto* init = reinterpret_cast<const APOInitSystemEffects2*>(data);
  SafeRelease(m_effectProperties);
  m_effectProperties = init->pAPOSystemEffectsProperties;
  if (m_effectProperties) m_effectProperties->AddRef();
  if (!init->pDeviceCollection) return E_INVALIDARG;
  HRESULT hr = ReadLayout(*init);
  if (FAILED(hr)) return hr;

  hr = apocommon::RegisterWithNewEnumerator(static_cast<IMMNotificationClient*>(this), m_enumerator, m_listener,
                                            m_registered);
  if (FAILED(hr)) return hr;

  hr = Base::Initialize(size, data);
  if (FAILED(hr)) return hr;
  m_initialized = true;
  m_processCount = 0;
  m_processingMode = init->AudioProcessingMode;
  WakeLog(kObjectSource, __LINE__, Tag(), true, "-----------------------------------------------");
  WakeLog(kObjectSource, __LINE__, Tag(), true, "WAKEFX Initialize success");
  return S_OK;
}

HRESULT CWakeFxEFX::GetInputChannelCount(uint32_t* count) {
  if (!m_initialized) return APOERR_NOT_INITIALIZED;
  if (!count) return E_POINTER;
  *count = Channels();
  return S_OK;
}

// The base rules, then the answer in float (which the real-time path
// reads): *candidate is the format to answer, S_OK when it is requested.
HRESULT CWakeFxEFX::CheckFormat(IAudioMediaType* opposite, IAudioMediaType* requested,
                                IAudioMediaType** candidate) {
  HRESULT hr = Base::IsInputFormatSupported(opposite, requested, candidate);
  return apo_common::OfferFloat(hr, candidate);
}

HRESULT CWakeFxEFX::IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                           IAudioMediaType** supported) {
  if (!requested || !supported) return E_POINTER;
  *supported = nullptr;
  IAudioMediaType* candidate = nullptr;
  const HRESULT hr = CheckFormat(opposite, requested, &candidate);
  if (FAILED(hr)) return hr;
  UNCOMPRESSEDAUDIOFORMAT f{};
  if (FAILED(candidate->GetUncompressedAudioFormat(&f)) || f.dwSamplesPerFrame != Channels()) {
    candidate->Release();
    return APOERR_FORMAT_NOT_SUPPORTED;
  }
  *supported = candidate;
  WakeLog(kObjectSource, __LINE__, Tag(), true, "uncompInputFormat = { %08X, %u, %u, %u, %f, %08X }",
          unsigned(f.guidFormatType.Data1), unsigned(f.dwSamplesPerFrame), unsigned(f.dwBytesPerSampleContainer),
          unsigned(f.dwValidBitsPerSample), double(f.fFramesPerSecond), unsigned(f.dwChannelMask));
  return hr;
}

HRESULT CWakeFxEFX::IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                            IAudioMediaType** supported) {
  if (!requested || !supported) return E_POINTER;
  *supported = nullptr;
  IAudioMediaType* candidate = nullptr;
  HRESULT hr = CheckFormat(opposite, requested, &candidate);
  if (FAILED(hr)) return hr;
  UNCOMPRESSEDAUDIOFORMAT f{};
  hr = candidate->GetUncompressedAudioFormat(&f);
  if (FAILED(hr)) {
    candidate->Release();
    return hr;
  }
  if (f.dwSamplesPerFrame != m_layout.PrimaryChannelCount) {
    // The stream leaves with the primary channels only.
    candidate->Release();
    candidate = nullptr;
    f.dwSamplesPerFrame = m_layout.PrimaryChannelCount;
    f.dwChannelMask = m_layout.PrimaryChannelMask;
    hr = CreateAudioMediaTypeFromUncompressedAudioFormat(&f, &candidate);
    if (FAILED(hr)) return hr;
    hr = S_FALSE;
  }
  *supported = candidate;
  WakeLog(kObjectSource, __LINE__, Tag(), false, "hResult = [%d]", int(hr));
  WakeLog(kObjectSource, __LINE__, Tag(), true, "uncompOutputFormat = { %08X, %u, %u, %u, %f, %08X }",
          unsigned(f.guidFormatType.Data1), unsigned(f.dwSamplesPerFrame), unsigned(f.dwBytesPerSampleContainer),
          unsigned(f.dwValidBitsPerSample), double(f.fFramesPerSecond), unsigned(f.dwChannelMask));
  return hr;
}

HRESULT CWakeFxEFX::ValidateAndCacheConnectionInfo(uint32_t, APO_CONNECTION_DESCRIPTOR** inputs, uint32_t,
                                                   APO_CONNECTION_DESCRIPTOR** outputs) {
  UNCOMPRESSEDAUDIOFORMAT in{}, out{};
  HRESULT hr = inputs[0]->pFormat->GetUncompressedAudioFormat(&in);
  if (FAILED(hr)) return hr;
  hr = outputs[0]->pFormat->GetUncompressedAudioFormat(&out);
  if (FAILED(hr)) return hr;
  // The fixed buffers hold 10 ms at the task's 16000 Hz in the driver's
  // layout, and the real-time path reads and writes floats only.
  const bool fits = in.fFramesPerSecond == kRate && inputs[0]->u32MaxFrameCount <= kMaxFrames &&
                    outputs[0]->u32MaxFrameCount <= kMaxFrames && apo_common::IsFloat32(in) &&
                    apo_common::IsFloat32(out) && in.dwSamplesPerFrame == Channels() &&
                    out.dwSamplesPerFrame == m_layout.PrimaryChannelCount;
  return fits ? S_OK : APOERR_FORMAT_NOT_SUPPORTED;
}

HRESULT CWakeFxEFX::LockForProcess(uint32_t num_inputs, APO_CONNECTION_DESCRIPTOR** inputs, uint32_t num_outputs,
                                   APO_CONNECTION_DESCRIPTOR** outputs) {
  if (IsLocked()) return APOERR_APO_LOCKED;
  if (!m_initialized) return APOERR_NOT_INITIALIZED;
  if (num_outputs < 1 || !outputs || !outputs[0] || !outputs[0]->pFormat)
    return Base::LockForProcess(num_inputs, inputs, num_outputs, outputs);
  UNCOMPRESSEDAUDIOFORMAT out{};
  HRESULT hr = outputs[0]->pFormat->GetUncompressedAudioFormat(&out);
  if (FAILED(hr)) return hr;
  const CWakeFxEFX* none = nullptr;
  if (!g_taskHolder.compare_exchange_strong(none, this)) return HRESULT_FROM_WIN32(ERROR_BUSY);
  m_holdsTask = true;
  hr = Base::LockForProcess(num_inputs, inputs, num_outputs, outputs);
  if (FAILED(hr)) {
    ReleaseTask();
    return hr;
  }
  m_outChannels = out.dwSamplesPerFrame;
  // A folder made since the log was switched on is found now.
  WakeTraceLog().Reopen();
  LoadEngine();
  InitEngine(Tag(), &m_nodes);
  WakeLog(kObjectSource, __LINE__, Tag(), true, "WAKEFX LockForProcess");
  WakeLog(kObjectSource, __LINE__, Tag(), true, "Process Count [ %d ]", int(m_processCount));
  return S_OK;
}

HRESULT CWakeFxEFX::UnlockForProcess() {
  const HRESULT hr = Base::UnlockForProcess();
  if (SUCCEEDED(hr)) ReleaseTask();
  return hr;
}

__attribute__((section("RT_CODE"))) void CWakeFxEFX::APOProcess(uint32_t num_inputs,
                                                                APO_CONNECTION_PROPERTY** inputs,
                                                                uint32_t num_outputs,
                                                                APO_CONNECTION_PROPERTY** outputs) {
  if (num_inputs < 1 || num_outputs < 1 || !inputs || !outputs || !inputs[0] || !outputs[0]) return;
  APO_CONNECTION_PROPERTY* in = inputs[0];
  APO_CONNECTION_PROPERTY* out = outputs[0];
  const uint32_t n = in->u32ValidFrameCount;
  if (in->u32BufferFlags == BUFFER_SILENT) {
    std::memset(reinterpret_cast<void*>(out->pBuffer), 0, size_t(n) * m_outChannels * sizeof(float));
    out->u32ValidFrameCount = n;
    return;
  }
  // More frames than the lock allowed do not fit the fixed buffers.
  if (in->u32BufferFlags != BUFFER_VALID || n > kMaxFrames) return;

  const uint32_t c = Channels();
  const uint32_t pc = m_layout.PrimaryChannelCount;
  const uint32_t ic = m_layout.InterleavedChannelCount;
  const uint32_t is = m_layout.InterleavedChannelStartPosition;
  const uint32_t mic = m_layout.PrimaryChannelStartPosition + (pc == 4 ? 1 : 0);
  auto* src = reinterpret_cast<float*>(in->pBuffer);
  const double gain = m_config.micGain;
  // The last two positions of a frame keep their level: with the codec
  // layout they are the loopback.
  for (uint32_t j = 0; j < n; ++j)
    for (uint32_t k = 0; k + 2 < c; ++k) src[j * c + k] = float(double(src[j * c + k]) * gain);
  if (m_dump) m_dump->Write(0, src, int32_t(n * c), 1, 0);

  std::memset(m_loopback, 0, sizeof m_loopback);
  for (uint32_t j = 0; j < n; ++j) {
    m_near[2 * j] = src[j * c + mic];
    m_near[2 * j + 1] = src[j * c + mic + 1];
    for (uint32_t i = 0; i < ic; ++i) m_loopback[j * ic + i] = src[j * c + is + i];
  }
  ++m_processCount;

  void* task = KwsTask().load(std::memory_order_acquire);
  const micfx::VoxpipeApi& vp = micfx::Voxpipe();
  int done = -1;
  if (task && vp.audio_process_float) done = vp.audio_process_float(task, m_near, 2 * n, m_loopback, ic * n, m_processed);
  // Without a task, or when the task wrote nothing, the gained microphones
  // go on rather than a stale block.
  if (done == -1) std::memcpy(m_processed, m_near, 2 * n * sizeof(float));
  if (m_dump) m_dump->Write(2, m_processed, int32_t(2 * n), 1, 0);

  auto* dst = reinterpret_cast<float*>(out->pBuffer);
  if (pc == 4) {
    for (uint32_t j = 0; j < n; ++j)
      for (uint32_t k = 0; k < 4; ++k) dst[4 * j + k] = m_processed[2 * j];
  } else {
    std::memcpy(dst, m_processed, 2 * n * sizeof(float));
  }
  out->u32BufferFlags = BUFFER_VALID;
  out->u32ValidFrameCount = n;
}

HRESULT CWakeFxEFX::GetEffectsList(GUID** ids, uint32_t* count, HANDLE event) {
  if (!ids || !count) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_effectsLock);
  if (m_effectsChangedEvent) {
    platform::handle::close(m_effectsChangedEvent);
    m_effectsChangedEvent = nullptr;
  }
  if (event) {
    m_effectsChangedEvent = platform::handle::duplicate(event);
    if (!m_effectsChangedEvent) return E_OUTOFMEMORY;
  }
  *ids = nullptr;
  *count = 0;
  if (m_processingMode == AUDIO_SIGNALPROCESSINGMODE_RAW) return S_OK;
  auto* list = static_cast<GUID*>(CoTaskMemAlloc(3 * sizeof(GUID)));
  if (!list) return E_OUTOFMEMORY;
  list[0] = AUDIO_EFFECT_TYPE_ACOUSTIC_ECHO_CANCELLATION;
  list[1] = AUDIO_EFFECT_TYPE_NOISE_SUPPRESSION;
  list[2] = AUDIO_EFFECT_TYPE_AUTOMATIC_GAIN_CONTROL;
  *ids = list;
  *count = 3;
  return S_OK;
}

}  // namespace wakefx
