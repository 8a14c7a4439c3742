// Shared-mode capture and loopback clients over the endpoints' WAV files,
// paced by the audio clock.
#include "platform/wasapi.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "coreaudio_internal.h"
#include "platform/audio_clock.h"
#include "platform/machine.h"

namespace platform::coreaudio {

namespace pm = platform::machine;

// Works out the format of an endpoint's streams: rate and channels come from the WAV header, then
// mix_format may replace the bits and the channels. The file's own count stays in file_channels,
// because a stream may have a different number of channels than its file. Returns false only when
// a named file does not open.
bool endpoint_stream_format(const pm::Endpoint& e, StreamFormat* out) {
  StreamFormat f;
  if (!e.wav.empty()) {
    // Zeroed because libsndfile expects the format field to be 0 when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* sf = sf_open(e.wav.c_str(), SFM_READ, &info);
    if (!sf) {
      std::fprintf(stderr, "wasapi: endpoint %s: %s does not open: %s\n", e.id.c_str(),
                   e.wav.c_str(), sf_strerror(nullptr));
      return false;
    }
    sf_close(sf);
    f.rate = uint32_t(info.samplerate);
    f.channels = f.file_channels = uint32_t(info.channels);
  }
  if (e.mix_format) {
    f.bits = e.mix_format->bits;
    if (e.mix_format->channels) f.channels = e.mix_format->channels;
  }
  *out = f;
  return true;
}

namespace {

void fill_wave(const StreamFormat& f, WAVEFORMATEXTENSIBLE* w) {
  *w = {};
  w->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  w->Format.nChannels = uint16_t(f.channels);
  w->Format.nSamplesPerSec = f.rate;
  w->Format.wBitsPerSample = uint16_t(f.bits);
  // Stereo at 32 bits gives blocks of 8 bytes, which at 48000 Hz makes 384000 bytes a second.
  w->Format.nBlockAlign = uint16_t(f.channels * f.bits / 8);
  w->Format.nAvgBytesPerSec = f.rate * w->Format.nBlockAlign;
  // cbSize counts only the bytes that follow the basic WAVEFORMATEX.
  w->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  w->wValidBitsPerSample = uint16_t(f.bits);
  w->dwChannelMask = f.channels == 1 ? 0x4 : f.channels == 2 ? 0x3 : 0;
  // Depths other than 16 are described as float, in step with fill_locked, which writes float
  // samples for them.
  w->SubFormat = f.bits == 16 ? KSDATAFORMAT_SUBTYPE_PCM : KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
}

// Where the stream's frames come from: stream positions from `pos` on were
// captured from clock frame `clock` on.
struct Segment {
  // A stream started at clock 48000, stopped after 4800 frames and started again at clock 96000
  // has the segments {0, 48000} and {4800, 96000}; position 5000 then lies at clock 96200.
  uint64_t pos;
  int64_t clock;
};

class CaptureClient;
class AudioClient;

// The initialized clients of the process, for a fast-mode host to wait on
// its loopback readers and a test on a stream's start. Built in static
// storage on first use (a stream thread's first wait allocates nothing) and
// never destroyed: clients may go after static destruction began.
struct ClientRegistry {
  std::mutex lock;
  // Plain pointers that hold no reference; each client takes itself out in its destructor.
  std::vector<AudioClient*> clients;
};
ClientRegistry& client_registry() {
  alignas(ClientRegistry) static unsigned char storage[sizeof(ClientRegistry)];
  static ClientRegistry* r = new (storage) ClientRegistry;
  return *r;
}

class AudioClient final : public com::Unknown<AudioClient, IAudioClient2> {
 public:
  explicit AudioClient(std::string id) : id_(std::move(id)) {}
  ~AudioClient() override {
    // First: a waiting host may be asking this client under the lock.
    if (!registered_) return;
    ClientRegistry& r = client_registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.clients.erase(std::remove(r.clients.begin(), r.clients.end(), this), r.clients.end());
  }

  // ---- IAudioClient ----
  HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration, REFERENCE_TIME period,
                     const WAVEFORMATEX* format, const GUID* session) override {
    const HRESULT hr = initialize(mode, flags, duration, period, format, session);
    if (hr == S_OK) {
      // Done after initialize has let go of lock_. The wait functions take the registry's lock
      // first and a client's lock_ second, so registering under lock_ would reverse the order and
      // could deadlock.
      ClientRegistry& r = client_registry();
      std::lock_guard<std::mutex> g(r.lock);
      r.clients.push_back(this);
      registered_ = true;
    }
    return hr;
  }
  HRESULT initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration, REFERENCE_TIME,
                     const WAVEFORMATEX* format, const GUID*) {
    if (!format) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (mode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    auto m = pm::current();
    const pm::Endpoint* e = pm::find_endpoint(*m, id_);
    if (!e) return AUDCLNT_E_DEVICE_INVALIDATED;
    const bool loopback = (flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    // A loopback client needs an endpoint whose flow() is 0, and any other client one whose flow()
    // is not 0.
    if (loopback != (e->flow() == 0)) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    StreamFormat f;
    if (!endpoint_stream_format(*e, &f)) return AUDCLNT_E_DEVICE_INVALIDATED;
    // Nothing is converted between formats, so channels, rate and bits must equal those of the
    // endpoint.
    if (format->nChannels != f.channels || format->nSamplesPerSec != f.rate ||
        format->wBitsPerSample != f.bits)
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    std::vector<float> samples;
    if (f.file_channels) {
      SF_INFO info{};
      SNDFILE* sf = sf_open(e->wav.c_str(), SFM_READ, &info);
      if (!sf) {
        std::fprintf(stderr, "wasapi: endpoint %s: %s does not open\n", e->id.c_str(), e->wav.c_str());
        return AUDCLNT_E_DEVICE_INVALIDATED;
      }
      samples.resize(size_t(info.frames) * size_t(info.channels));
      const sf_count_t got = sf_readf_float(sf, samples.data(), info.frames);
      sf_close(sf);
      // Cuts the buffer to the frames really read, which can be fewer than the header promises.
      samples.resize(size_t(std::max<sf_count_t>(got, 0)) * size_t(info.channels));
    }
    // Members change only from here on, after the last check, so a failed call leaves the client
    // uninitialized and it can be tried again.
    format_ = f;
    samples_ = std::move(samples);
    file_frames_ = f.file_channels ? samples_.size() / f.file_channels : 0;
    loopback_ = loopback;
    pre_volume_ = (flags & AUDCLNT_STREAMFLAGS_PREVOLUME_LOOPBACK) != 0;
    // Frames in one period: 44100 Hz at 10 ms gives 441. The minimum of 1 keeps unscripted packets
    // from being empty.
    period_ = std::max<uint32_t>(1, uint32_t(uint64_t(f.rate) * e->period_ms / 1000));
    period_ms_ = e->period_ms;
    script_ = e->packet_script;
    fired_.assign(script_.size(), 0);
    uint32_t largest = period_;
    for (const auto& s : script_)
      if (s.frames) largest = std::max(largest, *s.frames);
    block_ = f.channels * f.bits / 8;
    // Sized for the largest packet the script can ask for, so that fill_locked does not have to
    // allocate while streaming.
    packet_.assign(size_t(largest) * block_, 0);
    // The duration is in units of 100 ns: 2000000 at 48000 Hz gives 9600 frames. Only
    // GetBufferSize uses the result; unread frames are not dropped when they exceed it.
    buffer_frames_ = uint32_t(std::max<int64_t>(duration, 0) * f.rate / 10000000);
    segments_.reserve(16);
    initialized_ = true;
    return S_OK;
  }
  HRESULT GetBufferSize(uint32_t* frames) override {
    if (!frames) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    *frames = buffer_frames_;
    return S_OK;
  }
  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    if (!format) return E_POINTER;
    *format = nullptr;
    auto m = pm::current();
    const pm::Endpoint* e = pm::find_endpoint(*m, id_);
    if (!e) return AUDCLNT_E_DEVICE_INVALIDATED;
    StreamFormat f;
    if (!endpoint_stream_format(*e, &f)) return AUDCLNT_E_DEVICE_INVALIDATED;
    // The caller owns this block and frees it with CoTaskMemFree.
    auto* w = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
    if (!w) return E_OUTOFMEMORY;
    fill_wave(f, w);
    *format = &w->Format;
    return S_OK;
  }
  HRESULT GetDevicePeriod(REFERENCE_TIME* default_period, REFERENCE_TIME* minimum_period) override {
    if (!default_period && !minimum_period) return E_POINTER;
    auto m = pm::current();
    const pm::Endpoint* e = pm::find_endpoint(*m, id_);
    if (!e) return AUDCLNT_E_DEVICE_INVALIDATED;
    // Milliseconds to units of 100 ns: 10 ms gives 100000. The default and the minimum period are
    // the same.
    const REFERENCE_TIME p = REFERENCE_TIME(e->period_ms) * 10000;
    if (default_period) *default_period = p;
    if (minimum_period) *minimum_period = p;
    return S_OK;
  }
  HRESULT Start() override {
    std::lock_guard<std::mutex> g(lock_);
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    if (running_) return AUDCLNT_E_NOT_STOPPED;
    // Segments wholly before the read position are no longer needed.
    while (segments_.size() > 1 && segments_[1].pos <= read_pos_) segments_.erase(segments_.begin());
    // The stream position goes on from where it stopped but is tied to the present clock, so the
    // part of the file that passed during the pause is skipped.
    segments_.push_back({stop_pos_, clock_frame()});
    running_ = true;
    return S_OK;
  }
  HRESULT Stop() override {
    std::lock_guard<std::mutex> g(lock_);
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    if (!running_) return S_FALSE;
    // Must come before running_ is cleared, because captured_locked then just returns the old
    // stop_pos_. Whole packets captured before the stop can still be read afterwards.
    stop_pos_ = captured_locked();
    running_ = false;
    return S_OK;
  }
  HRESULT Reset() override {
    std::lock_guard<std::mutex> g(lock_);
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    if (running_) return AUDCLNT_E_NOT_STOPPED;
    if (holding_) return AUDCLNT_E_BUFFER_OPERATION_PENDING;
    // Positions begin again at 0, but index_ and fired_ are kept, so the script goes on counting
    // packets from where it was.
    segments_.clear();
    read_pos_ = stop_pos_ = 0;
    return S_OK;
  }
  HRESULT GetService(REFIID iid, void** ppv) override;

  // ---- IAudioClient2 ----
  HRESULT SetClientProperties(const AudioClientProperties* p) override {
    if (!p) return E_POINTER;
    if (p->cbSize != sizeof(AudioClientProperties)) return E_INVALIDARG;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
    }
    // The properties are only written to the journal; they do not change the stream.
    const nlohmann::json rec = {{"bytes", p->cbSize},      {"category", int(p->eCategory)},
                                {"endpoint", id_},         {"offload", p->bIsOffload != 0},
                                {"op", "set_client_properties"}, {"options", int(p->Options)}};
    pm::journal(rec.dump());
    return S_OK;
  }

  // Running and read up to the clock: no whole packet left, none held.
  bool drained_to_clock() {
    std::lock_guard<std::mutex> g(lock_);
    if (!initialized_ || !running_) return true;
    // With packets of 480 frames and read_pos_ at 960, the client counts as drained while 1439
    // frames are captured, and no longer at 1440.
    return !holding_ && read_pos_ + packet_frames_locked() > captured_locked();
  }
  // Read without lock_: the value is set in initialize before the client enters the registry, and
  // the caller finds clients through the registry.
  bool loopback() const { return loopback_; }
  const std::string& endpoint() const { return id_; }
  bool running() {
    std::lock_guard<std::mutex> g(lock_);
    return running_;
  }
  // Whether a fast-mode host still waits for this client's reader; only
  // under the registry's lock.
  bool awaited_ = true;

  // ---- What the capture service asks (no allocation) ----
  HRESULT next_packet_size(uint32_t* frames) {
    if (!frames) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    *frames = 0;
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    // A scripted failure fires once, so the next try for the same packet goes through.
    if (fail_once_locked("GetNextPacketSize")) return E_FAIL;
    const uint32_t n = packet_frames_locked();
    // A packet counts only when it is wholly captured; until then the size stays 0.
    if (read_pos_ + n <= captured_locked()) *frames = n;
    return S_OK;
  }
  HRESULT get_buffer(BYTE** data, uint32_t* frames, DWORD* flags, uint64_t* device_position,
                     uint64_t* qpc_position) {
    if (!data || !frames || !flags) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    if (holding_) return AUDCLNT_E_OUT_OF_ORDER;
    if (fail_once_locked("GetBuffer")) return E_FAIL;
    const uint32_t n = packet_frames_locked();
    // A success code, so callers must test for it apart from S_OK; the data pointer is null and
    // the frame count 0.
    if (read_pos_ + n > captured_locked()) return AUDCLNT_S_BUFFER_EMPTY;
    fill_locked(n);
    const pm::PacketScript* s = script_locked();
    // While this is set no other packet is filled, so the caller's pointer into packet_ keeps its
    // contents until release_buffer.
    holding_ = true;
    held_ = n;
    *data = packet_.data();
    *frames = n;
    *flags = s ? s->flags : 0;
    if (device_position) *device_position = read_pos_;
    // The clock time of the packet's first frame in units of 100 ns: clock frame 24000 at 48000 Hz
    // gives 5000000.
    if (qpc_position) *qpc_position = uint64_t(clock_of_locked(read_pos_) * 10000000 / format_.rate);
    return S_OK;
  }
  HRESULT release_buffer(uint32_t frames) {
    std::lock_guard<std::mutex> g(lock_);
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    if (!holding_) return AUDCLNT_E_OUT_OF_ORDER;
    if (frames != 0 && frames != held_) return AUDCLNT_E_INVALID_SIZE;
    holding_ = false;
    // Releasing 0 frames hands the packet back unread: read_pos_ and index_ stay, and the next
    // get_buffer starts at the same frame.
    if (frames == 0) return S_OK;
    // A scripted failure still releases the packet: the caller goes on.
    const bool fail = fail_once_locked("ReleaseBuffer");
    read_pos_ += held_;
    // Comes after fail_once_locked, which matches on index_; the other way round, the next
    // packet's failure would fire here.
    ++index_;
    return fail ? E_FAIL : S_OK;
  }

 private:
  // The audio clock as a count of frames at the stream's rate: 20 ms at 48000 Hz is frame 960.
  int64_t clock_frame() const {
    return audio_clock::now_ns() * int64_t(format_.rate) / 1000000000;
  }
  // Stream frames captured so far.
  uint64_t captured_locked() const {
    if (!running_ || segments_.empty()) return stop_pos_;
    // Only the last segment still grows. A clock that reads earlier than its start counts as no
    // new frames.
    const Segment& s = segments_.back();
    return s.pos + uint64_t(std::max<int64_t>(0, clock_frame() - s.clock));
  }
  int64_t clock_of_locked(uint64_t pos) const {
    // Searched from the newest back, so of two segments with the same position the later one
    // counts, as in fill_locked.
    for (size_t i = segments_.size(); i-- > 0;)
      if (segments_[i].pos <= pos) return segments_[i].clock + int64_t(pos - segments_[i].pos);
    return 0;
  }
  const pm::PacketScript* script_locked() const {
    // The first entry for a packet decides its frames and flags. fail_once_locked looks at all
    // entries, so more of them can make other calls fail for the same packet.
    for (const auto& s : script_)
      if (s.packet == index_) return &s;
    return nullptr;
  }
  uint32_t packet_frames_locked() const {
    const pm::PacketScript* s = script_locked();
    return s && s->frames ? *s->frames : period_;
  }
  bool fail_once_locked(const char* call) {
    for (size_t i = 0; i < script_.size(); ++i) {
      if (script_[i].packet != index_ || fired_[i] || script_[i].fail != call) continue;
      fired_[i] = 1;
      return true;
    }
    return false;
  }
  // The packet [read_pos_, read_pos_ + n) into packet_, in the mix format.
  void fill_locked(uint32_t n) {
    float gain = 1.f;
    // Volume and mute are read again for each packet, so a change shows from the next packet on.
    // If either cannot be read the gain stays 1, as it does for capture and for pre-volume
    // loopback.
    if (loopback_ && !pre_volume_) {
      bool muted = false;
      float scalar = 1.f;
      if (pm::get_master_scalar(id_, &scalar) && pm::get_mute(id_, &muted))
        gain = muted ? 0.f : scalar;
    }
    const uint32_t ch = format_.channels;
    const uint32_t fch = format_.file_channels;
    size_t seg = 0;
    // Positions rise with i, so seg only moves forward, and one packet may run from one segment
    // into the next.
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t pos = read_pos_ + i;
      while (seg + 1 < segments_.size() && segments_[seg + 1].pos <= pos) ++seg;
      const int64_t c = segments_.empty() ? -1 : segments_[seg].clock + int64_t(pos - segments_[seg].pos);
      // The clock frame is also the index into the file, so the file plays once from clock 0 and
      // is followed by silence. Without a file fch is 0, and testing it here keeps the k % fch
      // below from being evaluated.
      const bool have = fch && c >= 0 && uint64_t(c) < file_frames_;
      for (uint32_t k = 0; k < ch; ++k) {
        // File channels repeat when the stream has more: a mono file fills both sides of a stereo
        // stream, and a stereo file fills four channels as 0, 1, 0, 1.
        const float x = have ? samples_[size_t(c) * fch + k % fch] * gain : 0.f;
        if (format_.bits == 16) {
          // Clamped because a larger sample would not fit int16_t: 1.5 becomes 32767. Float output
          // is left unclamped.
          const int16_t v = int16_t(std::lrint(std::clamp(x, -1.f, 1.f) * 32767.f));
          std::memcpy(&packet_[(size_t(i) * ch + k) * 2], &v, 2);
        } else {
          std::memcpy(&packet_[(size_t(i) * ch + k) * 4], &x, 4);
        }
      }
    }
  }

  const std::string id_;
  bool registered_ = false;  // in the loopback registry
  std::mutex lock_;  // held only within one call
  bool initialized_ = false;
  StreamFormat format_;
  std::vector<float> samples_;  // the whole file, interleaved
  size_t file_frames_ = 0;
  bool loopback_ = false;
  bool pre_volume_ = false;
  uint32_t period_ = 480;
  uint32_t period_ms_ = 10;
  uint32_t block_ = 8;
  uint32_t buffer_frames_ = 0;
  std::vector<pm::PacketScript> script_;
  std::vector<uint8_t> fired_;  // per script entry: its failure happened
  std::vector<uint8_t> packet_;
  std::vector<Segment> segments_;
  bool running_ = false;
  uint64_t stop_pos_ = 0;  // frames captured when stopped
  uint64_t read_pos_ = 0;  // first frame of the next packet
  uint32_t index_ = 0;     // the next packet's number
  bool holding_ = false;
  uint32_t held_ = 0;
};

// Passes each call on to the AudioClient and keeps no stream state itself, so several capture
// services of one client share one read position and one held packet.
class CaptureClient final : public com::Unknown<CaptureClient, IAudioCaptureClient> {
 public:
  // This reference keeps the client alive while the service exists, even after the caller has
  // released the client itself.
  explicit CaptureClient(AudioClient* client) : client_(client) { client_->AddRef(); }
  ~CaptureClient() override { client_->Release(); }

  HRESULT GetBuffer(BYTE** data, uint32_t* frames, DWORD* flags, uint64_t* device_position,
                    uint64_t* qpc_position) override {
    return client_->get_buffer(data, frames, flags, device_position, qpc_position);
  }
  HRESULT ReleaseBuffer(uint32_t frames) override { return client_->release_buffer(frames); }
  HRESULT GetNextPacketSize(uint32_t* frames) override { return client_->next_packet_size(frames); }

 private:
  AudioClient* client_;
};

// Defined outside the class because it needs the complete CaptureClient. The service can be had
// only after a successful Initialize.
HRESULT AudioClient::GetService(REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  }
  if (!(iid == IAudioCaptureClient::kIid)) return E_NOINTERFACE;
  return CaptureClient::create(nullptr, iid, ppv, this);
}

}  // namespace

HRESULT make_audio_client(const std::string& endpoint_id, REFIID riid, void** ppv) {
  auto m = pm::current();
  const pm::Endpoint* e = pm::find_endpoint(*m, endpoint_id);
  if (!e) return E_NOTFOUND;
  if (e->state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
  // The client keeps the id and not the endpoint: its methods look it up again in the current
  // machine and return AUDCLNT_E_DEVICE_INVALIDATED if it has gone.
  return AudioClient::create(nullptr, riid, ppv, e->id);
}

}  // namespace platform::coreaudio

namespace platform::wasapi {

// Polls until each loopback client is drained, stopped or given up on. Returns true if none was
// given up on during this call, which includes the case of no clients at all.
bool wait_loopback_readers(int limit_ms) {
  using platform::coreaudio::AudioClient;
  auto& r = platform::coreaudio::client_registry();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  bool gave_up = false;
  for (;;) {
    bool waiting = false;
    {
      std::lock_guard<std::mutex> g(r.lock);
      // Taken once for each pass. On a late pass nothing sets waiting, so that pass is the last.
      const bool late = std::chrono::steady_clock::now() >= deadline;
      for (AudioClient* c : r.clients) {
        if (!c->loopback() || !c->awaited_ || c->drained_to_clock()) continue;
        if (!late) {
          waiting = true;
          continue;
        }
        // Nothing sets this back to true, so later calls pass over this client and it no longer
        // delays them.
        c->awaited_ = false;
        gave_up = true;
        std::fprintf(stderr,
                     "wasapi: a loopback reader is not drained to the audio clock after %d ms; the clock "
                     "moves on without waiting for it again\n",
                     limit_ms);
      }
      if (!waiting) return !gave_up;
    }
    // The reader is a thread woken a moment ago: give it the processor.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

// Looks at the clients before the deadline, so a limit of 0 still makes one full check. A client
// can be found only once its Initialize has succeeded.
bool wait_client_running(const std::string& endpoint_id, int limit_ms) {
  auto& r = platform::coreaudio::client_registry();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(r.lock);
      for (auto* c : r.clients)
        if (c->endpoint() == endpoint_id && c->running()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Sleeps with the registry unlocked, so clients can register or be destroyed in the meantime.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace platform::wasapi
