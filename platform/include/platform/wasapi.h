// Shared-mode audio streams of the simulated machine's endpoints: the audio
// client (IAudioClient, IAudioClient2) and its capture service
// (IAudioCaptureClient), activated on an endpoint device
// (IMMDevice::Activate). Interface ids are the stand-in's own.
//
// An endpoint's audio is the WAV file its "wav" names, read whole at
// Initialize. A capture endpoint delivers its file; a render endpoint plays
// its file from audio-clock 0 and its loopback client
// (AUDCLNT_STREAMFLAGS_LOOPBACK) delivers what it plays after volume: the
// file times the endpoint's volume scalar at each packet's time, zeros while
// muted or past the end (AUDCLNT_STREAMFLAGS_PREVOLUME_LOOPBACK: the file as
// it is, the audio engine's own reference stream). The audio at clock time t
// is the file's frame at t; past the end, zeros.
//
// Mix format: the file's channels and rate as 32-bit float
// (WAVEFORMATEXTENSIBLE, IEEE-float subtype), or the endpoint's
// "mix_format" {"bits": 16|32, "channels"} (16-bit delivered as 16-bit
// PCM; channels beyond the file's repeat them in turn). Device period and
// packets: "period_ms" (default 10).
//
// A client started at clock time t delivers from t on; a packet is
// available once the audio clock (platform/audio_clock.h) has passed its
// end; GetNextPacketSize answers 0 when the client has drained to the clock.
// Stop keeps the position and what was not read; Reset (stopped only) drops
// what was not read. "packet_script" entries {"packet": n, "frames",
// "flags", "fail": "GetBuffer"|"GetNextPacketSize"|"ReleaseBuffer"} give
// packet n (counted from 0 at the client's first packet) another frame
// count (the next packet continues after it), buffer flags, or one call
// failing with E_FAIL.
//
// GetNextPacketSize, GetBuffer and ReleaseBuffer allocate nothing and take
// no lock held across packets. Activation on an endpoint that is not active
// gives AUDCLNT_E_DEVICE_INVALIDATED.
#pragma once
#include <cstdint>
#include <string>

#include "platform/apo.h"
#include "platform/com.h"
#include "platform/coreaudio.h"

using REFERENCE_TIME = int64_t;  // 100-ns units
using BYTE = uint8_t;

enum AUDCLNT_SHAREMODE : int { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

inline constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
inline constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
inline constexpr DWORD AUDCLNT_STREAMFLAGS_NOPERSIST = 0x00080000;
// The stand-in's own: a loopback before the endpoint's volume.
inline constexpr DWORD AUDCLNT_STREAMFLAGS_PREVOLUME_LOOPBACK = 0x00000100;

// Packet flags (GetBuffer).
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

inline constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = int32_t(0x88890001);
inline constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = int32_t(0x88890002);
inline constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = int32_t(0x88890003);
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = int32_t(0x88890004);
inline constexpr HRESULT AUDCLNT_E_NOT_STOPPED = int32_t(0x88890005);
inline constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = int32_t(0x88890007);
inline constexpr HRESULT AUDCLNT_E_BUFFER_OPERATION_PENDING = int32_t(0x8889000B);
inline constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = int32_t(0x88890008);
inline constexpr HRESULT AUDCLNT_E_INVALID_SIZE = int32_t(0x88890009);
inline constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = int32_t(0x88890010);
inline constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = int32_t(0x08890001);

enum AUDIO_STREAM_CATEGORY : int {
  AudioCategory_Other = 0,
  AudioCategory_Communications = 3,
  AudioCategory_Speech = 9,
};
enum AUDCLNT_STREAMOPTIONS : int {
  AUDCLNT_STREAMOPTIONS_NONE = 0,
  AUDCLNT_STREAMOPTIONS_RAW = 0x1,
  AUDCLNT_STREAMOPTIONS_MATCH_FORMAT = 0x2,
};
struct AudioClientProperties {
  uint32_t cbSize;
  BOOL bIsOffload;
  AUDIO_STREAM_CATEGORY eCategory;
  AUDCLNT_STREAMOPTIONS Options;
};
static_assert(sizeof(AudioClientProperties) == 16);

struct IAudioClient : IUnknown {
  static constexpr IID kIid = {0x5C0A7D12, 0x93E4, 0x4B6F, {0x8E, 0x15, 0x2A, 0xD7, 0x61, 0xC3, 0x90, 0x4B}};
  using Base = IUnknown;
  // Shared mode only (exclusive: AUDCLNT_E_UNSUPPORTED_FORMAT); the format
  // must be the mix format (else AUDCLNT_E_UNSUPPORTED_FORMAT). A render
  // endpoint needs the loopback flag and a capture endpoint must not have it
  // (AUDCLNT_E_WRONG_ENDPOINT_TYPE): there are no render clients. Reads the
  // endpoint's file whole: a "wav" that does not read gives
  // AUDCLNT_E_DEVICE_INVALIDATED with a line on standard error; an endpoint
  // without "wav" delivers silence at 48000 Hz. A second call:
  // AUDCLNT_E_ALREADY_INITIALIZED.
  virtual HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD stream_flags,
                             REFERENCE_TIME buffer_duration, REFERENCE_TIME periodicity,
                             const WAVEFORMATEX* format, const GUID* session) = 0;
  // The buffer duration given to Initialize, in frames.
  virtual HRESULT GetBufferSize(uint32_t* frames) = 0;
  // The mix format in task memory (CoTaskMemFree); a WAVEFORMATEXTENSIBLE.
  virtual HRESULT GetMixFormat(WAVEFORMATEX** format) = 0;
  // Both are the endpoint's period; either pointer may be null.
  virtual HRESULT GetDevicePeriod(REFERENCE_TIME* default_period, REFERENCE_TIME* minimum_period) = 0;
  // From Initialize on; AUDCLNT_E_NOT_STOPPED when running.
  virtual HRESULT Start() = 0;
  // S_FALSE when already stopped.
  virtual HRESULT Stop() = 0;
  // Stopped only (AUDCLNT_E_NOT_STOPPED when running; a packet taken and
  // not released: AUDCLNT_E_BUFFER_OPERATION_PENDING): drops what was not
  // read and sets the device position back to 0. Packets keep their numbers.
  virtual HRESULT Reset() = 0;
  // IAudioCaptureClient after Initialize (AUDCLNT_E_NOT_INITIALIZED before);
  // E_NOINTERFACE for another service.
  virtual HRESULT GetService(REFIID iid, void** ppv) = 0;

 protected:
  ~IAudioClient() = default;
};

struct IAudioClient2 : IAudioClient {
  static constexpr IID kIid = {0x7E2B4C55, 0x1AF8, 0x4D03, {0xB6, 0x9A, 0x0D, 0x34, 0xE8, 0x72, 0x5F, 0x19}};
  using Base = IAudioClient;
  // Before Initialize (AUDCLNT_E_ALREADY_INITIALIZED after); a cbSize other
  // than 16 is E_INVALIDARG. Kept and journaled as {"bytes", "category",
  // "endpoint", "offload", "op": "set_client_properties", "options"}.
  virtual HRESULT SetClientProperties(const AudioClientProperties* properties) = 0;

 protected:
  ~IAudioClient2() = default;
};

struct IAudioCaptureClient : IUnknown {
  static constexpr IID kIid = {0x2D9F6A03, 0xC8B1, 0x4E7A, {0x95, 0x3C, 0x64, 0x1E, 0xA0, 0x2B, 0xD8, 0x57}};
  using Base = IUnknown;
  // The next packet's data (valid until ReleaseBuffer), frame count and
  // flags; the device position is its first frame in the stream, the
  // performance-counter position the clock time of that frame in 100-ns
  // units (either may be null). No packet available: AUDCLNT_S_BUFFER_EMPTY
  // with 0 frames. A packet taken already and not released:
  // AUDCLNT_E_OUT_OF_ORDER.
  virtual HRESULT GetBuffer(BYTE** data, uint32_t* frames, DWORD* flags, uint64_t* device_position,
                            uint64_t* qpc_position) = 0;
  // frames: the packet's whole count, or 0 to leave it unread (it is
  // delivered again); anything else AUDCLNT_E_INVALID_SIZE. A scripted
  // failure (E_FAIL) releases the packet all the same.
  virtual HRESULT ReleaseBuffer(uint32_t frames) = 0;
  // Frames of the next available packet; 0 when drained to the clock.
  virtual HRESULT GetNextPacketSize(uint32_t* frames) = 0;

 protected:
  ~IAudioCaptureClient() = default;
};

namespace platform::wasapi {

// For a host on the virtual audio clock (fast mode): waits until every
// running loopback client is drained to the clock (GetNextPacketSize would
// answer 0, nothing held), so that moving the clock on leaves no reader a
// period behind, however late its thread runs. A client whose reader has
// not caught up within limit_ms is reported on standard error and not
// waited for again (a reader that stopped reading without stopping its
// client). False when one was given up on during this call.
QK_PLATFORM_API bool wait_loopback_readers(int limit_ms);

// Waits until a client on the endpoint is running (started and not
// stopped), so that a test on the virtual clock moves the clock only once a
// stream thread has started its client, however late that thread runs.
// False when none was within limit_ms.
QK_PLATFORM_API bool wait_client_running(const std::string& endpoint_id, int limit_ms);

}  // namespace platform::wasapi
