/*
 * Feeds an engine's far input with what the default render endpoint plays. Init builds the WASAPI
 * chain from enumerator to capture client, and one of two paths then reads it. StartThread runs
 * ThreadProc, which drains the stream once and again after each Wake, while DrainNow lets another
 * thread do the same work under m_drainLock. Start with ReadSpeechPacket reads one packet per call
 * on the caller's thread instead. Both paths lay samples out through ToReference in the shared
 * m_packet. Stop ends either path and drops the interfaces; m_stop then stays set.
 */
#include "WasapiLoopbackCapture.h"

#include <cerrno>

#include "AudioProcessEngine.h"
#include "LogPrint.h"
#include "WasapiCaptureCommon.h"
#include "platform/power.h"

namespace micfx {
namespace {

constexpr const char* kTag = "default";
constexpr const char* kSpeechTag = "speech";
using capture::ComScope;
using capture::Drop;
using capture::kBufferDuration;
using capture::kFailLevel;

void JoinMmcss(const char* tag) {
  DWORD index = 0;
  if (!AvSetMmThreadCharacteristics("Pro Audio", &index))
    LogPrint(tag, kFailLevel, 0, "AvSetMmThreadCharacteristics failed: last error = %ud", errno);
}

}  // namespace

// Stop joins the capture thread first; destroying a joinable std::thread would end the process.
WasapiLoopbackCapture::~WasapiLoopbackCapture() { Stop(); }

// Returns the failing step's HRESULT at once. Interfaces obtained before the failure stay in the
// members until Stop drops them.
int32_t WasapiLoopbackCapture::Init() {
  ComScope com(kTag);
  HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                IMMDeviceEnumerator::kIid, reinterpret_cast<void**>(&m_enumerator));
  if (FAILED(hr)) {
    m_enumerator = nullptr;
    LogPrint(kTag, kFailLevel, 0, "CoCreateInstance failed");
    return hr;
  }
  // A system without a default capture endpoint fails here, before the render side is tried.
  hr = m_enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &m_captureDevice);
  if (FAILED(hr)) {
    m_captureDevice = nullptr;
    LogPrint(kTag, kFailLevel, 0, "Failed to get default capture endpoint: %08xd", hr);
    return hr;
  }
  hr = m_enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &m_renderDevice);
  if (FAILED(hr)) {
    m_renderDevice = nullptr;
    LogPrint(kTag, kFailLevel, 0, "Failed to get default render endpoint: %08xd", hr);
    return hr;
  }
  // A local pointer takes the result, so m_audioClient, which Start and StartThread test, is set
  // only after a successful Activate.
  IAudioClient* client = nullptr;
  hr = m_renderDevice->Activate(IAudioClient::kIid, CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(&client));
  if (FAILED(hr)) {
    LogPrint(kTag, kFailLevel, 0, "IMMDevice::Activate(IAudioClient) failed: hr = %08xd", hr);
    return hr;
  }
  m_audioClient = client;
  REFERENCE_TIME period = 0;
  hr = m_audioClient->GetDevicePeriod(&period, nullptr);
  if (FAILED(hr)) {
    LogPrint(kTag, kFailLevel, 0, "IAudioClient::GetDevicePeriod failed: hr = %08xd", hr);
    return hr;
  }
  // REFERENCE_TIME counts 100 ns units, so a period of 100000 is logged as 10 ms.
  LogPrint(kTag, 9, 0, "the device period = %08xd ms", int32_t(period / 10000));
  WAVEFORMATEX* format = nullptr;
  hr = m_audioClient->GetMixFormat(&format);
  if (FAILED(hr) || !format) {
    LogPrint(kTag, kFailLevel, 0, "IAudioClient::GetMixFormat failed: hr = %08xd", hr);
    // A success code with a null format becomes E_POINTER, so the caller does not take it for
    // success.
    return FAILED(hr) ? hr : E_POINTER;
  }
  // The engine's far input is two-channel float at 48 kHz; anything else
  // would be read as if it were.
  if (!capture::IsFloat32(*format) || format->nSamplesPerSec != 48000 || format->nChannels == 0) {
    LogPrint(kTag, kFailLevel, 0,
             "Unsupported loopback mix format: tag = %ud, channels = %ud, rate = %ud, bits = %ud",
             uint32_t(format->wFormatTag), uint32_t(format->nChannels),
             uint32_t(format->nSamplesPerSec), uint32_t(format->wBitsPerSample));
    CoTaskMemFree(format);
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  m_channels = format->nChannels;
  // The loopback flag makes a render client deliver what is being played. No event flag is set:
  // reading is paced by Wake, DrainNow or ReadSpeechPacket, not by the device.
  hr = m_audioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK,
                                 kBufferDuration, 0, format, nullptr);
  // Freed before the result is tested, so success and failure both release it.
  CoTaskMemFree(format);
  if (FAILED(hr)) {
    LogPrint(kTag, kFailLevel, 0, "IAudioClient::Initialize failed: hr = %08xd", hr);
    return hr;
  }
  hr = m_audioClient->GetService(IAudioCaptureClient::kIid, reinterpret_cast<void**>(&m_captureClient));
  if (FAILED(hr)) {
    m_captureClient = nullptr;
    LogPrint(kTag, kFailLevel, 0, "IAudioClient::GetService(IAudioCaptureClient) failed: hr = %08xd",
             hr);
    return hr;
  }
  return S_OK;
}

void WasapiLoopbackCapture::StartThread(AudioProcessEngine* engine) {
  // Does nothing when a thread already exists or Init did not get as far as the capture client.
  if (m_thread.joinable() || !m_audioClient || !m_captureClient) return;
  ComScope com(kTag);
  // The stream starts here, before the first buffer, not when the new
  // thread first runs: on a loaded machine that may be many buffers later,
  // and what the stream held meanwhile is drained then.
  const HRESULT hr = m_audioClient->Start();
  if (FAILED(hr)) {
    LogPrint(kTag, kFailLevel, 0, "IAudioClient::Start failed: hr = %08xd", hr);
    LogPrint(kTag, kFailLevel, 0, "Failed to start loopback capture.");
    return;
  }
  {
    std::lock_guard<std::mutex> drain(m_drainLock);
    // Set before the thread exists, so DrainNow may read from here on. If Start failed it stays
    // false and DrainNow does nothing.
    m_draining = true;
  }
  // The thread keeps the raw engine pointer, so the engine must live until Stop has joined the
  // thread.
  m_thread = std::thread([this, engine] { ThreadProc(engine); });
}

void WasapiLoopbackCapture::Wake() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A flag and not a count: several wakes before the thread runs cost one drain, which empties
    // the stream anyway.
    m_wake = true;
  }
  m_cv.notify_one();
}

void WasapiLoopbackCapture::ThreadProc(AudioProcessEngine* sink) {
  ComScope com(kTag);
  JoinMmcss(kTag);
  // The first pass drains without waiting, to take what gathered since the stream started. It is
  // not counted, so m_pass is 0 there and 1 after the first wake.
  for (bool woken = false; !m_stop.load(); woken = true) {
    {
      std::lock_guard<std::mutex> drain(m_drainLock);
      if (woken) ++m_pass;
      Drain(sink);
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate catches a Wake that came during the drain and ignores spurious wake-ups. Stop
    // sets m_wake too, so the wait ends and the loop test sees m_stop.
    m_cv.wait(lock, [this] { return m_wake; });
    m_wake = false;
  }
}

void WasapiLoopbackCapture::DrainNow(AudioProcessEngine* sink, uint64_t until) {
  std::lock_guard<std::mutex> drain(m_drainLock);
  // False before StartThread and after Stop, and also in the form without a thread, where only
  // ReadSpeechPacket reads.
  if (m_draining) Drain(sink, until);
}

uint32_t WasapiLoopbackCapture::ToReference(const BYTE* data, uint32_t frames) {
  const uint32_t ch = m_channels;
  // The larger of source and output samples must fit: 3840 frames for one or two channels, 960 for
  // eight. The 64-bit product cannot wrap.
  if (!data || ch == 0 || uint64_t(frames) * (ch > 2 ? ch : 2) > kPacketSamples) return 0;
  const float* src = reinterpret_cast<const float*>(data);
  float* dst = m_packet.data();
  if (ch == 1) {
    for (uint32_t i = 0; i < frames; ++i) dst[2 * i] = dst[2 * i + 1] = src[i];
  } else {
    for (uint32_t i = 0; i < frames; ++i) {
      // Frames are ch samples apart: with six channels, frame 2 comes from src[12] and src[13].
      dst[2 * i] = src[size_t(i) * ch];
      dst[2 * i + 1] = src[size_t(i) * ch + 1];
    }
  }
  return 2 * frames;
}

void WasapiLoopbackCapture::Drain(AudioProcessEngine* sink, uint64_t until) {
  const uint32_t pass = m_pass;
  bool& first = m_first;
  uint32_t next = 0;
  while (SUCCEEDED(m_captureClient->GetNextPacketSize(&next)) && next != 0) {
    BYTE* data = nullptr;
    uint32_t frames = 0;
    DWORD flags = 0;
    uint64_t devicePosition = 0, time = 0;
    const HRESULT hr = m_captureClient->GetBuffer(&data, &frames, &flags, &devicePosition, &time);
    if (FAILED(hr)) {
      // Nothing was taken: no data to read and no packet to release.
      capture::LogGetBufferFailed(kTag, pass, hr);
      return;
    }
    // A success code, but no packet is held, so there is nothing to release.
    if (hr == AUDCLNT_S_BUFFER_EMPTY) return;
    // The start time is known only once the packet is taken. One that begins before `until` is
    // delivered whole, even if it ends later.
    if (time >= until) {
      // Left in the stream, read again by the next drain.
      const HRESULT released = m_captureClient->ReleaseBuffer(0);
      if (FAILED(released)) capture::LogReleaseFailed(kTag, pass, released);
      return;
    }
    capture::LogPacketShape(kTag, first, flags, frames, pass);
    uint32_t count = ToReference(data, frames);
    if (count == 0 && frames != 0) {
      LogPrint(kTag, kFailLevel, 0, "Loopback packet of %ud frames does not fit the packet buffer", frames);
    } else if (count != 0) {
      LogPrint(kTag, 7, 0, "get loopback data [%ud , %ud]", frames, m_channels);
      // With its clock time: the engine places it beside the microphone
      // block recorded at the same time, however late this thread runs.
      if (sink) sink->AsyncWriteFarPacket(m_packet.data(), &count, time);
    }
    // Releases the full frame count, also for a packet that did not fit; WASAPI accepts only the
    // whole packet or 0.
    const HRESULT released = m_captureClient->ReleaseBuffer(frames);
    if (FAILED(released)) capture::LogReleaseFailed(kTag, pass, released);
    first = false;
  }
}

int32_t WasapiLoopbackCapture::Start() {
  // The registration applies to the calling thread, so it helps only if that thread goes on to
  // read the packets.
  JoinMmcss(kTag);
  if (!m_audioClient) return AUDCLNT_E_NOT_INITIALIZED;
  const HRESULT hr = m_audioClient->Start();
  if (FAILED(hr)) LogPrint(kTag, kFailLevel, 0, "IAudioClient::Start failed: hr = %08xd", hr);
  return hr;
}

// Takes no m_drainLock, so it must not run beside the capture thread: both would fill m_packet.
int32_t WasapiLoopbackCapture::ReadSpeechPacket(AudioProcessEngine* sink) {
  if (!m_captureClient) return AUDCLNT_E_NOT_INITIALIZED;
  uint32_t next = 0;
  if (FAILED(m_captureClient->GetNextPacketSize(&next)))
    LogPrint(kSpeechTag, kFailLevel, 0, "get next speech packet size failed");
  BYTE* data = nullptr;
  uint32_t frames = 0;
  DWORD flags = 0;
  HRESULT hr = m_captureClient->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
  if (FAILED(hr)) {
    // Nothing was taken: no data to read and no packet to release.
    LogPrint(kSpeechTag, kFailLevel, 0, "Failed to get speech buffer.");
    return hr;
  }
  const bool held = hr != AUDCLNT_S_BUFFER_EMPTY;
  // With no packet the sink is still called, with a count of 0.
  if (!held) frames = 0;
  uint32_t count = ToReference(data, frames);
  if (count == 0 && frames != 0) {
    LogPrint(kSpeechTag, kFailLevel, 0, "Loopback packet of %ud frames does not fit the packet buffer",
             frames);
  } else {
    LogPrint(kSpeechTag, 9, 0, "get speech loopback data [%ud , %ud]", frames, m_channels);
    if (sink) sink->AsyncWriteFarInput(m_packet.data(), &count);
  }
  if (!held) return S_OK;
  hr = m_captureClient->ReleaseBuffer(frames);
  if (FAILED(hr)) LogPrint(kSpeechTag, kFailLevel, 0, "Failed to release speech buffer.");
  return hr;
}

void WasapiLoopbackCapture::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wake = true;
    // Both flags change under m_mutex, so the thread cannot test the predicate and then sleep
    // through the notification.
    m_stop = true;
  }
  m_cv.notify_one();
  if (m_thread.joinable()) m_thread.join();
  // A real-time thread's drain finishes first; none reads the stream after.
  std::lock_guard<std::mutex> drain(m_drainLock);
  m_draining = false;
  ReleaseInterfaces();
}

// Reverse order of acquisition: the services go before the objects they came from.
void WasapiLoopbackCapture::ReleaseInterfaces() {
  Drop(m_captureClient);
  Drop(m_audioClient);
  Drop(m_renderDevice);
  Drop(m_captureDevice);
  Drop(m_enumerator);
}

}  // namespace micfx
