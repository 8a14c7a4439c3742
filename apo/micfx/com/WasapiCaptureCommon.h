// What the loopback and the second-microphone captures share: COM per
// thread, interface release, the float format test and the packet lines.
#pragma once
#include <cstdint>

#include "LogPrint.h"
#include "platform/wasapi.h"

namespace micfx::capture {

inline constexpr int kFailLevel = 4;
inline constexpr REFERENCE_TIME kBufferDuration = 10000000;  // 1 s

template <class T>
void Drop(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// COM for the calling thread, undone only when it was done here.
struct ComScope {
  HRESULT hr;
  explicit ComScope(const char* tag) : hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {
    if (FAILED(hr)) LogPrint(tag, kFailLevel, 0, "Unable to initialize COM in thread: %08xd", hr);
  }
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
};

inline bool IsFloat32(const WAVEFORMATEX& f) {
  if (f.wBitsPerSample != 32) return false;
  if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return true;
  if (f.wFormatTag != WAVE_FORMAT_EXTENSIBLE || f.cbSize < 22) return false;
  return reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f).SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
}

// The lines of a packet taken: its flags (a discontinuity on the first
// packet is expected) and an unusual length.
inline void LogPacketShape(const char* tag, bool first, DWORD flags, uint32_t frames, uint32_t pass) {
  if (first && flags == AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY)
    LogPrint(tag, 5, 0, "Probably spurious glitch reported on first packet");
  else if (flags != 0)
    LogPrint(tag, 5, 0, "IAudioCaptureClient::GetBuffer set flags to %ud on pass %ud", uint32_t(flags), pass);
  if (frames == 0)
    LogPrint(tag, kFailLevel, 0, "IAudioCaptureClient::GetBuffer said to read 0 frames on pass %ud", pass);
  else if (frames % 480 != 0 && frames % 512 != 0)
    LogPrint(tag, 5, 0, "IAudioCaptureClient::GetBuffer length = %ud", frames);
}

inline void LogGetBufferFailed(const char* tag, uint32_t pass, HRESULT hr) {
  LogPrint(tag, kFailLevel, 0, "IAudioCaptureClient::GetBuffer failed on pass %ud  frames: hr = %08xd", pass, hr);
}

inline void LogReleaseFailed(const char* tag, uint32_t pass, HRESULT hr) {
  LogPrint(tag, kFailLevel, 0, "IAudioCaptureClient::ReleaseBuffer failed on pass %ud frames: hr = %08xd", pass,
           hr);
}

}  // namespace micfx::capture
