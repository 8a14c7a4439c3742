/*
 * Captures from the first active microphone that the service client reports as type "unknown" and
 * supported, and hands its float packets to an engine. InitCapture picks the device and builds the
 * chain of audio interfaces; StartCaptureThread then runs a thread that drains the waiting
 * packets, sleeps until Wake and drains again. The thread uses the interfaces without a lock, so
 * stopping and releasing both join it before they touch them. The mutex guards only the hand-over
 * of the wake flag.
 */
#include "WasapiDeviceCapture.h"

#include <cerrno>
#include <cstring>

#include "DefaultAudioProcessEngine.h"
#include "LogPrint.h"
#include "WasapiCaptureCommon.h"

namespace micfx {
namespace {

constexpr const char* kTag = "capture";
constexpr const char* kEnhancementKey = "uplink__enhansementenabled";
using capture::ComScope;
using capture::Drop;
using capture::kBufferDuration;
using capture::kFailLevel;

}  // namespace

WasapiDeviceCapture::WasapiDeviceCapture(std::shared_ptr<ServiceClient> client, float coefficient)
    : m_client(std::move(client)), m_coefficient(coefficient) {}

WasapiDeviceCapture::~WasapiDeviceCapture() { Release(); }

int32_t WasapiDeviceCapture::InitCapture() {
  LogPrint(kTag, 8, 0, "LoopbackDeviceCapture::InitCapture.");
  m_started = false;
  ComScope com(kTag);
  HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                IMMDeviceEnumerator::kIid, reinterpret_cast<void**>(&m_enumerator));
  if (FAILED(hr)) {
    // Set to null after a failure, here and for the other interfaces, so that ReleaseInterfaces
    // never releases a pointer that was not obtained.
    m_enumerator = nullptr;
    LogPrint(kTag, kFailLevel, 0, "CoCreateInstance failed");
    return hr;
  }
  IMMDeviceCollection* mics = nullptr;
  uint32_t count = 0;
  hr = m_enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &mics);
  if (FAILED(hr)) {
    mics = nullptr;
    LogPrint(kTag, kFailLevel, 0, "Failed to get deviceenumerator mic list endpoint: %08xd", hr);
  } else if (FAILED(mics->GetCount(&count))) {
    count = 0;
    LogPrint(kTag, kFailLevel, 0, "failed in getCount mic list");
  }
  // The first endpoint that passes every test ends the search. A failed listing or count leaves
  // count at 0, so the code falls through to the -1 below.
  for (uint32_t i = 0; i < count && !m_device; ++i) {
    IMMDevice* item = nullptr;
    if (FAILED(mics->Item(i, &item))) {
      LogPrint(kTag, kFailLevel, 0, "failed in collection item mic list");
      continue;
    }
    char* raw = nullptr;
    hr = item->GetId(&raw);
    // Only the id is needed from the item, as the device is opened again by id further down.
    // Dropping it before the checks keeps each early continue from leaking it.
    Drop(item);
    if (FAILED(hr) || !raw) {
      LogPrint(kTag, kFailLevel, 0, "failed in getid mic list");
      continue;
    }
    const std::string id = raw;
    CoTaskMemFree(raw);
    std::string type;
    if (!m_client || m_client->GetDeviceType(id, type) < 0 || type != "unknown") continue;
    // The call's result is not looked at: if it leaves supported alone, the device counts as
    // unsupported.
    bool supported = false;
    m_client->IsDeviceSupported(id, supported);
    if (!supported) {
      LogPrint(kTag, 7, 0, "Device is not support: [%s]", id.c_str());
      continue;
    }
    m_endpointId = id;
    hr = m_enumerator->GetDevice(id.c_str(), &m_device);
    if (FAILED(hr)) {
      m_device = nullptr;
      LogPrint(kTag, kFailLevel, 0, "failed in GetDevice [%s]", id.c_str());
      Drop(mics);
      return hr;
    }
    // Volume control is optional: without it Drain passes samples on at their captured level. The
    // level read here is the reference that Drain compares later levels with.
    if (FAILED(m_device->Activate(IAudioEndpointVolume::kIid, CLSCTX_INPROC_SERVER, nullptr,
                                  reinterpret_cast<void**>(&m_volume))))
      m_volume = nullptr;
    else if (FAILED(m_volume->GetMasterVolumeLevel(&m_referenceLevelDb)))
      m_referenceLevelDb = 0.0f;
  }
  Drop(mics);
  if (!m_device) {
    LogPrint(kTag, kFailLevel, 0, "pDevice is nullptr");
    return -1;
  }
  // m_client is not null here, since a device is chosen only past the test for it above. The
  // setting is read before DisableUplinkEnhancement can write 0 over it, so that
  // ClearEnhancementFlag has a value to put back.
  m_client->GeneralGet(kEnhancementKey, m_savedEnhancement, m_endpointId);
  hr = m_device->Activate(IAudioClient2::kIid, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&m_audioClient));
  if (FAILED(hr)) {
    m_audioClient = nullptr;
    LogPrint(kTag, kFailLevel, 0, "IMMDevice::Activate(IAudioClient) failed: hr = %08xd", hr);
    return hr;
  }
  REFERENCE_TIME period = 0;
  hr = m_audioClient->GetDevicePeriod(&period, nullptr);
  if (FAILED(hr)) {
    LogPrint(kTag, kFailLevel, 0, "IAudioClient::GetDevicePeriod failed: hr = %08xd", hr);
    return hr;
  }
  // REFERENCE_TIME counts 100 ns units, so 100000 is logged as 10 ms.
  LogPrint(kTag, 9, 0, "the device period = %d ms", int32_t(period / 10000));
  WAVEFORMATEX* format = nullptr;
  hr = m_audioClient->GetMixFormat(&format);
  if (FAILED(hr) || !format) {
    LogPrint(kTag, kFailLevel, 0, "IAudioClient::GetMixFormat failed: hr = %08xd", hr);
    return FAILED(hr) ? hr : E_POINTER;
  }
  m_channels = format->nChannels;
  m_sampleRate = int32_t(format->nSamplesPerSec);
  LogPrint(kTag, 8, 0, "nBlockAlign = %d", int32_t(format->nBlockAlign));
  LogPrint(kTag, 8, 0, "nChannels = %d", int32_t(format->nChannels));
  LogPrint(kTag, 8, 0, "nAvgBytesPerSec = %d", int32_t(format->nAvgBytesPerSec));
  LogPrint(kTag, 8, 0, "nSamplesPerSec = %d", int32_t(format->nSamplesPerSec));
  LogPrint(kTag, 8, 0, "wBitsPerSample = %d", int32_t(format->wBitsPerSample));
  LogPrint(kTag, 8, 0, "wFormatTag = %d", int32_t(format->wFormatTag));
  // The packets are read as float samples: anything else would be misread
  // and read past the end of the packet.
  if (!capture::IsFloat32(*format) || format->nChannels == 0 || format->nSamplesPerSec < 100) {
    LogPrint(kTag, kFailLevel, 0, "Unsupported capture mix format");
    CoTaskMemFree(format);
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  LogPrint(kTag, 8, 0, "CWASAPICapture::Initialize 0");
  AudioClientProperties props{16, 0, AudioCategory_Speech, AUDCLNT_STREAMOPTIONS_RAW};
  // Must come before Initialize, which fixes the stream's options.
  hr = m_audioClient->SetClientProperties(&props);
  if (FAILED(hr)) {
    LogPrint(kTag, kFailLevel, 0, "SetClientProperties: error = %ud", errno);
    CoTaskMemFree(format);
    return hr;
  }
  LogPrint(kTag, 8, 0, "SetClientProperties completed...");
  // No event flag is asked for, so the thread learns of new packets only through Wake; the
  // one-second buffer is the room for what gathers between wakes.
  hr = m_audioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, kBufferDuration, 0, format, nullptr);
  CoTaskMemFree(format);
  LogPrint(kTag, 8, 0, "Initialize after...");
  if (FAILED(hr)) {
    LogPrint(kTag, kFailLevel, 0, "InitCapture IAudioClient::Initialize failed: error = %ud", errno);
    return hr;
  }
  LogPrint(kTag, 8, 0, "Initialize completed...");
  LogPrint(kTag, 8, 0, "GetService begin...");
  hr = m_audioClient->GetService(IAudioCaptureClient::kIid, reinterpret_cast<void**>(&m_captureClient));
  if (FAILED(hr)) {
    m_captureClient = nullptr;
    LogPrint(kTag, kFailLevel, 0, "IAudioClient::GetService(IAudioCaptureClient) failed: error = %ud", errno);
    return hr;
  }
  LogPrint(kTag, 8, 0, "LoopbackDeviceCapture::InitCapture succ...");
  return S_OK;
}

// Writes 0 once for the chosen endpoint; further calls do nothing until ClearEnhancementFlag has
// put the saved value back.
void WasapiDeviceCapture::DisableUplinkEnhancement() {
  if (m_enhancementOff || !m_client) return;
  m_client->GeneralSet(kEnhancementKey, 0, m_endpointId);
  m_enhancementOff = true;
}

// Does nothing unless this object switched the setting off, so Release can call it in any state.
void WasapiDeviceCapture::ClearEnhancementFlag() {
  if (!m_enhancementOff || !m_client) return;
  m_client->GeneralSet(kEnhancementKey, m_savedEnhancement, m_endpointId);
  m_enhancementOff = false;
}

// The thread keeps the bare engine pointer, so the engine must live until the thread has been
// joined. A device whose state cannot be read is treated as active.
void WasapiDeviceCapture::StartCaptureThread(AudioProcessEngine* engine) {
  LogPrint(kTag, 9, 0, "StartCaptureThread: %ud", uint32_t(m_started.load()));
  if (!m_device) return;
  DWORD state = DEVICE_STATE_ACTIVE;
  if (FAILED(m_device->GetState(&state))) state = DEVICE_STATE_ACTIVE;
  if (state != DEVICE_STATE_ACTIVE) {
    LogPrint(kTag, kFailLevel, 0, "Device is not active: state = %d...", int32_t(state));
    return;
  }
  if (m_started) {
    LogPrint(kTag, kFailLevel, 0, "Please stop first...");
    return;
  }
  // A thread that ended by itself (its client did not start) is joined
  // only by the stop that cleared started; none is left here.
  if (m_thread.joinable()) m_thread.join();
  // Cleared before the thread exists: a stop flag left from an earlier run would end the new loop
  // before its first drain.
  m_stop = false;
  m_started = true;
  m_thread = std::thread([this, engine] { ThreadProc(engine); });
}

// The running flag keeps Start from being called twice on one client. It is cleared only after the
// thread has been joined.
bool WasapiDeviceCapture::StartClient() {
  if (m_clientRunning) return true;
  LogPrint(kTag, 7, 0, "LoopbackDeviceCapture::StartCapture(): %ud", uint32_t(m_started.load()));
  if (!m_audioClient || FAILED(m_audioClient->Start())) {
    LogPrint(kTag, kFailLevel, 0, "IAudioClient::Start failed: %ud", errno);
    return false;
  }
  m_clientRunning = true;
  return true;
}

void WasapiDeviceCapture::ThreadProc(AudioProcessEngine* sink) {
  ComScope com(kTag);
  if (!StartClient()) {
    LogPrint(kTag, kFailLevel, 0, "Failed to start loopback capture.");
    return;
  }
  uint32_t pass = 0;
  bool first = true;
  // Draining comes before the first wait, so packets already queued do not need a Wake.
  while (!m_stop.load()) {
    Drain(sink, pass, first);
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      // The flag keeps a Wake that arrives during Drain from being lost. Several such wakes merge
      // into one pass, which is enough because Drain takes all the packets it finds.
      m_cv.wait(lock, [this] { return m_wake; });
      m_wake = false;
    }
    LogPrint(kTag, 9, 0, "LoopbackDeviceCapture wake...");
    if (!m_device) {
      LogPrint(kTag, kFailLevel, 0, "pDevice is nullptr...");
      break;
    }
    ++pass;
  }
}

// Takes packets until none is left or a call fails. The caller owns first, so it stays true over
// empty passes until a packet has really been taken.
void WasapiDeviceCapture::Drain(AudioProcessEngine* sink, uint32_t pass, bool& first) {
  if (!m_captureClient) return;
  uint32_t next = 0;
  while (SUCCEEDED(m_captureClient->GetNextPacketSize(&next)) && next != 0) {
    LogPrint(kTag, 9, 0, "LoopbackDeviceCapture get data...");
    BYTE* data = nullptr;
    uint32_t frames = 0;
    DWORD flags = 0;
    const HRESULT hr = m_captureClient->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    if (FAILED(hr)) {
      // Nothing was taken: no data to read and no packet to release.
      capture::LogGetBufferFailed(kTag, pass, hr);
      return;
    }
    // This is a success code, yet no packet was handed out, so there is none to release.
    if (hr == AUDCLNT_S_BUFFER_EMPTY) return;
    capture::LogPacketShape(kTag, first, flags, frames, pass);
    // Samples, not frames: 480 stereo frames make 960. The 64-bit product cannot wrap before it is
    // compared; a packet too large is dropped whole but still released below.
    const uint64_t n = uint64_t(frames) * uint32_t(m_channels);
    if (n > kPacketSamples) {
      LogPrint(kTag, kFailLevel, 0, "Capture packet of %ud frames does not fit the packet buffer", frames);
    } else if (n != 0 && data) {
      std::memcpy(m_packet.data(), data, size_t(n) * sizeof(float));
      LogPrint(kTag, 7, 0, "get loopback data [%ud , %ud]", frames, uint32_t(m_channels));
      if (m_volume) {
        // An unreadable level falls back to the reference, which means no gain change. With a
        // reference of -6 dB, a current level of -16 dB and a coefficient of 0.5, the gain passed
        // is (-6 + 16) x 0.5 = 5.
        float current = m_referenceLevelDb;
        if (FAILED(m_volume->GetMasterVolumeLevel(&current))) current = m_referenceLevelDb;
        // The device turned down is turned back up for the mix.
        if (current != m_referenceLevelDb)
          DefaultAudioProcessEngine::AdjustGain(m_packet.data(),
                                                (m_referenceLevelDb - current) * m_coefficient, 0.0f,
                                                uint32_t(n));
      }
      uint32_t count = uint32_t(n);
      if (sink) sink->SyncWriteInput(m_packet.data(), &count);
    }
    // Each packet obtained is given back in full, even one that was skipped, because WASAPI
    // refuses the next GetBuffer until then.
    const HRESULT released = m_captureClient->ReleaseBuffer(frames);
    if (FAILED(released)) capture::LogReleaseFailed(kTag, pass, released);
    first = false;
  }
}

void WasapiDeviceCapture::Wake() {
  {
    // Set under the lock, so the change cannot fall between the thread's test of the flag and its
    // going to sleep.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wake = true;
  }
  m_cv.notify_one();
}

// Ends the thread but keeps the interfaces, so StartCaptureThread can follow without another
// InitCapture. Must not be called on the capture thread, which it joins.
void WasapiDeviceCapture::StopCaptureThread() {
  LogPrint(kTag, 9, 0, "StopCaptureThread+++");
  if (!m_started) {
    LogPrint(kTag, kFailLevel, 0, "Please start first...");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
    m_started = false;
    // Set along with the stop flag, since a sleeping thread tests only m_wake and would otherwise
    // never get to see m_stop.
    m_wake = true;
  }
  m_cv.notify_one();
  if (m_thread.joinable()) m_thread.join();
  // Reset works only on a stopped stream; it discards pending audio, so a later start does not
  // begin with old packets.
  if (m_audioClient) {
    if (FAILED(m_audioClient->Stop())) LogPrint(kTag, kFailLevel, 0, "Failed to stop capture.");
    if (FAILED(m_audioClient->Reset())) LogPrint(kTag, kFailLevel, 0, "Failed to reset capture.");
  }
  m_clientRunning = false;
  LogPrint(kTag, 9, 0, "StopCaptureThread---");
}

// Works in any state, including never started or half initialised, and may be repeated: the join
// is skipped without a thread, and Drop passes over null pointers.
void WasapiDeviceCapture::Release() {
  LogPrint(kTag, 9, 0, "Release LoopbackDeviceCapture");
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
    m_started = false;
  }
  ClearEnhancementFlag();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wake = true;
  }
  m_cv.notify_one();
  // The thread may still be inside Drain, so the interfaces have to outlast this join.
  if (m_thread.joinable()) m_thread.join();
  ReleaseInterfaces();
}

// Interfaces go before the objects they were obtained from. A null m_device also matters to
// InitCapture, whose search runs only while none is set.
void WasapiDeviceCapture::ReleaseInterfaces() {
  Drop(m_volume);
  Drop(m_captureClient);
  Drop(m_audioClient);
  Drop(m_device);
  Drop(m_enumerator);
  m_clientRunning = false;
}

}  // namespace micfx
