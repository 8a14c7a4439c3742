// The echo reference recorded from the default render endpoint: a shared-
// mode loopback stream whose packets go to an engine's far input as two-
// channel float samples. Two forms: a capture thread that drains the
// stream each time the engine's near path wakes it (and the real-time
// thread itself, through DrainNow, when the thread has not run in time),
// or, without a thread, one packet per ReadSpeechPacket call on the
// caller's (real-time) thread.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "EngineServices.h"
#include "platform/wasapi.h"

namespace micfx {

class WasapiLoopbackCapture final : public LoopbackCapture {
 public:
  // The fixed packet buffer, in samples: the most a packet may deliver.
  static constexpr uint32_t kPacketSamples = 7680;

  WasapiLoopbackCapture() = default;
  ~WasapiLoopbackCapture() override;
  WasapiLoopbackCapture(const WasapiLoopbackCapture&) = delete;
  WasapiLoopbackCapture& operator=(const WasapiLoopbackCapture&) = delete;

  // Sets up the loopback client of the default render endpoint. Only a
  // 32-bit float mix format at 48 kHz is taken (one channel is doubled, of
  // more the first two are kept); any other fails with
  // AUDCLNT_E_UNSUPPORTED_FORMAT and the capture delivers nothing.
  int32_t Init() override;
  void StartThread(AudioProcessEngine* engine) override;
  void Wake() override;
  void DrainNow(AudioProcessEngine* engine, uint64_t until) override;
  int32_t Start() override;
  int32_t ReadSpeechPacket(AudioProcessEngine* engine) override;
  // Ends the thread and releases everything; safe to call again.
  void Stop() override;

 private:
  void ThreadProc(AudioProcessEngine* sink);
  // Takes the packets the stream holds now that begin before clock time
  // `until` to the sink; under m_drainLock.
  void Drain(AudioProcessEngine* sink, uint64_t until = UINT64_MAX);
  // Lays a packet out as two channels in the packet buffer; the sample
  // count, or 0 when it does not fit.
  uint32_t ToReference(const BYTE* data, uint32_t frames);
  void ReleaseInterfaces();

  IMMDeviceEnumerator* m_enumerator = nullptr;
  IMMDevice* m_renderDevice = nullptr;
  IMMDevice* m_captureDevice = nullptr;
  IAudioClient* m_audioClient = nullptr;
  IAudioCaptureClient* m_captureClient = nullptr;
  uint32_t m_channels = 0;

  // One drain at a time, the thread's or the real-time thread's: the
  // stream's packets and the engine's timeline have one writer. Held only
  // within a drain, never across buffers. Guards the interfaces once the
  // thread runs, the counters and the packet buffer.
  std::mutex m_drainLock;
  bool m_draining = false;  // the stream was started: drains may read it
  uint32_t m_pass = 0;      // the thread's wake-ups, for the log
  bool m_first = true;      // no packet taken yet, for the log

  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_wake = false;
  std::atomic<bool> m_stop{false};

  std::array<float, kPacketSamples> m_packet{};
};

}  // namespace micfx
