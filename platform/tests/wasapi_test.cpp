// Capture and loopback clients over the endpoints' WAV files: packet sizes
// by rate and period, pacing by the audio clock (fast mode), a late start,
// Stop and Reset, packet scripts, 16-bit mix formats, the render volume on
// the loopback and a packet path that allocates nothing.
#include "platform/wasapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "com_ref.h"
#include "platform/audio_clock.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "test_root.h"
#include "wav_writer.h"

namespace {

namespace pm = platform::machine;
namespace clk = platform::audio_clock;
using qktest::Ref;

constexpr int64_t kMs = 1000000;
const std::string kSpeakers = "{0.0.0.00000000}.{c0000000-0001-4000-8000-000000000001}";
const std::string kMic48 = "{0.0.1.00000000}.{c0000000-0002-4000-8000-000000000002}";
const std::string kMic44 = "{0.0.1.00000000}.{c0000000-0003-4000-8000-000000000003}";
const std::string kMic16 = "{0.0.1.00000000}.{c0000000-0004-4000-8000-000000000004}";

// Sample k of channel c: distinct per frame and channel, and k / 32767
// exactly representable as a 16-bit sample.
float sample(size_t frame, uint32_t channel) {
  return float(int((frame % 30000) + 1) * (channel ? -1 : 1)) / 32767.f;
}

std::string endpoint(const std::string& id, const std::string& wav, const std::string& more = "") {
  return R"({"id": ")" + id + R"(", "wav": ")" + wav + "\"" + more + "}";
}

struct WasapiTest : ::testing::Test {
  qktest::ScopedRoot root;
  Ref<IMMDeviceEnumerator> enumerator;

  void SetUp() override {
    write_wav("far48.wav", 48000, 2, 96000);
    write_wav("near48.wav", 48000, 2, 96000);
    write_wav("near44.wav", 44100, 1, 44100);
    write_machine();
    clk::start(true);
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IMMDeviceEnumerator::kIid, enumerator.out_void()),
              S_OK);
  }
  void write_wav(const std::string& name, uint32_t rate, uint16_t channels, size_t frames) {
    std::vector<float> x(frames * channels);
    for (size_t i = 0; i < frames; ++i)
      for (uint16_t c = 0; c < channels; ++c) x[i * channels + c] = sample(i, c);
    qktest::WavLayout w;
    w.rate = rate;
    w.channels = channels;
    qktest::write_wav(root.path() + "/" + name, w, x);
  }
  // The speakers' volume and the 48 kHz microphone's extra members vary by test.
  void write_machine(const std::string& speaker_volume = R"({"level_db": 0})",
                     const std::string& mic48_more = "") {
    const std::string text =
        R"({"endpoints": [)" +
        endpoint(kSpeakers, "far48.wav", R"(, "volume": )" + speaker_volume) + "," +
        endpoint(kMic48, "near48.wav", mic48_more) + "," + endpoint(kMic44, "near44.wav") + "," +
        endpoint(kMic16, "near44.wav", R"(, "mix_format": {"bits": 16, "channels": 2}, "period_ms": 20)") +
        "]}";
    ASSERT_TRUE(platform::replace_file(root.path() + "/machine.json", text));
  }
};

struct Packet {
  HRESULT hr = S_OK;
  uint32_t frames = 0;
  DWORD flags = 0;
  uint64_t position = 0;
  uint64_t time = 0;              // the clock's time of its first frame, 100-ns units
  std::vector<float> samples;     // 32-bit formats
  std::vector<int16_t> samples16; // 16-bit formats
};

// An initialised client of one endpoint in its mix format.
struct Client {
  Ref<IAudioClient2> audio;
  Ref<IAudioCaptureClient> capture;
  uint32_t channels = 0, bits = 0, rate = 0;

  HRESULT open(IMMDeviceEnumerator* en, const std::string& id, DWORD flags) {
    Ref<IMMDevice> d;
    HRESULT hr = en->GetDevice(id.c_str(), d.out());
    if (hr != S_OK) return hr;
    if ((hr = d->Activate(IAudioClient2::kIid, CLSCTX_ALL, nullptr, audio.out_void())) != S_OK) return hr;
    WAVEFORMATEX* f = nullptr;
    if ((hr = audio->GetMixFormat(&f)) != S_OK) return hr;
    channels = f->nChannels;
    bits = f->wBitsPerSample;
    rate = f->nSamplesPerSec;
    hr = audio->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 10000000, 0, f, nullptr);
    CoTaskMemFree(f);
    if (hr != S_OK) return hr;
    return audio->GetService(IAudioCaptureClient::kIid, capture.out_void());
  }
  uint32_t next() {
    uint32_t n = 99;
    EXPECT_EQ(capture->GetNextPacketSize(&n), S_OK);
    return n;
  }
  Packet take() {
    Packet p;
    BYTE* data = nullptr;
    p.hr = capture->GetBuffer(&data, &p.frames, &p.flags, &p.position, &p.time);
    if (p.hr != S_OK) return p;
    const size_t n = size_t(p.frames) * channels;
    if (bits == 16) {
      p.samples16.resize(n);
      std::memcpy(p.samples16.data(), data, n * 2);
    } else {
      p.samples.resize(n);
      std::memcpy(p.samples.data(), data, n * 4);
    }
    EXPECT_EQ(capture->ReleaseBuffer(p.frames), S_OK);
    return p;
  }
};

// The samples a packet should hold: file frames [first, first + frames)
// times gain, zeros past the file's end.
void expect_file(const Packet& p, size_t first, uint32_t channels, float gain = 1.f,
                 size_t file_frames = 96000) {
  ASSERT_EQ(p.samples.size(), size_t(p.frames) * channels);
  for (uint32_t i = 0; i < p.frames; ++i)
    for (uint32_t c = 0; c < channels; ++c) {
      const float want = first + i < file_frames ? sample(first + i, c) * gain : 0.f;
      ASSERT_NEAR(p.samples[i * channels + c], want, 1e-6) << "frame " << i << " channel " << c;
    }
}

TEST_F(WasapiTest, PacketsOfOnePeriodBecomeAvailableAsTheClockPassesTheirEnd) {
  struct Case {
    std::string id;
    DWORD flags;
    uint32_t frames, channels;
  } cases[] = {{kMic48, 0, 480, 2}, {kMic44, 0, 441, 1}, {kSpeakers, AUDCLNT_STREAMFLAGS_LOOPBACK, 480, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    clk::start(true);
    Client cl;
    ASSERT_EQ(cl.open(enumerator.p, c.id, c.flags), S_OK);
    EXPECT_EQ(cl.channels, c.channels);
    EXPECT_EQ(cl.bits, 32u);
    REFERENCE_TIME period = 0;
    ASSERT_EQ(cl.audio->GetDevicePeriod(&period, nullptr), S_OK);
    EXPECT_EQ(period, 100000);
    ASSERT_EQ(cl.audio->Start(), S_OK);
    EXPECT_EQ(cl.audio->Start(), AUDCLNT_E_NOT_STOPPED);
    clk::advance_to(10 * kMs - 1);
    EXPECT_EQ(cl.next(), 0u);
    EXPECT_EQ(cl.take().hr, AUDCLNT_S_BUFFER_EMPTY);
    clk::advance_to(10 * kMs);
    EXPECT_EQ(cl.next(), c.frames);
    Packet p = cl.take();
    ASSERT_EQ(p.hr, S_OK);
    EXPECT_EQ(p.frames, c.frames);
    EXPECT_EQ(p.flags, 0u);
    expect_file(p, 0, c.channels, 1.f, c.id == kMic44 ? 44100 : 96000);
    EXPECT_EQ(cl.next(), 0u);  // drained to the clock
    clk::advance_to(35 * kMs);
    for (uint32_t k = 1; k <= 2; ++k) {
      EXPECT_EQ(cl.next(), c.frames);
      p = cl.take();
      EXPECT_EQ(p.position, uint64_t(k) * c.frames);
      EXPECT_EQ(p.time, uint64_t(k) * 100000);  // one period, 10 ms, per packet
      expect_file(p, k * c.frames, c.channels, 1.f, c.id == kMic44 ? 44100 : 96000);
    }
    EXPECT_EQ(cl.next(), 0u);
  }
}

TEST_F(WasapiTest, AClientStartedLateBeginsWithTheFileAtThatTime) {
  Client cl;
  ASSERT_EQ(cl.open(enumerator.p, kMic48, 0), S_OK);
  clk::advance_to(1000 * kMs);
  ASSERT_EQ(cl.audio->Start(), S_OK);
  EXPECT_EQ(cl.next(), 0u);
  clk::advance_to(1010 * kMs);
  Packet p = cl.take();
  ASSERT_EQ(p.hr, S_OK);
  EXPECT_EQ(p.position, 0u);
  EXPECT_EQ(p.time, 10000000u) << "the stream's first frame was recorded at 1 s";
  expect_file(p, 48000, 2);
}

TEST_F(WasapiTest, StopKeepsWhatWasNotReadAndResetDropsIt) {
  Client cl;
  ASSERT_EQ(cl.open(enumerator.p, kMic48, 0), S_OK);
  ASSERT_EQ(cl.audio->Start(), S_OK);
  clk::advance_to(35 * kMs);
  expect_file(cl.take(), 0, 2);
  ASSERT_EQ(cl.audio->Stop(), S_OK);
  EXPECT_EQ(cl.audio->Stop(), S_FALSE);
  clk::advance_to(100 * kMs);
  // Two whole packets were captured before the stop; the half one is not.
  expect_file(cl.take(), 480, 2);
  expect_file(cl.take(), 960, 2);
  EXPECT_EQ(cl.next(), 0u);
  // A restart continues the stream: the half packet's rest is what plays
  // after the restart.
  ASSERT_EQ(cl.audio->Start(), S_OK);
  EXPECT_EQ(cl.audio->Reset(), AUDCLNT_E_NOT_STOPPED);
  clk::advance_to(110 * kMs);
  Packet p = cl.take();
  ASSERT_EQ(p.hr, S_OK);
  EXPECT_EQ(p.position, 1440u);
  ASSERT_EQ(p.frames, 480u);
  EXPECT_NEAR(p.samples[0], sample(1440, 0), 1e-6);           // the stop came at 35 ms: frame 1680
  EXPECT_NEAR(p.samples[240 * 2], sample(4800, 0), 1e-6);     // restart at 100 ms: frame 4800
  clk::advance_to(130 * kMs);
  ASSERT_EQ(cl.audio->Stop(), S_OK);
  EXPECT_EQ(cl.next(), 480u);
  ASSERT_EQ(cl.audio->Reset(), S_OK);
  EXPECT_EQ(cl.next(), 0u);
  clk::advance_to(150 * kMs);
  ASSERT_EQ(cl.audio->Start(), S_OK);
  clk::advance_to(160 * kMs);
  p = cl.take();
  ASSERT_EQ(p.hr, S_OK);
  EXPECT_EQ(p.position, 0u);
  EXPECT_EQ(p.time, 1500000u) << "a reset stream starts again at its restart";
  expect_file(p, 7200, 2);
}

TEST_F(WasapiTest, PacketScriptsComeThroughAsScripted) {
  write_machine(R"({"level_db": 0})",
                R"(, "packet_script": [{"packet": 0, "flags": 1}, {"packet": 1, "frames": 441},
                     {"packet": 2, "fail": "GetBuffer"}, {"packet": 3, "fail": "GetNextPacketSize"},
                     {"packet": 4, "fail": "ReleaseBuffer", "flags": 2}])");
  Client cl;
  ASSERT_EQ(cl.open(enumerator.p, kMic48, 0), S_OK);
  ASSERT_EQ(cl.audio->Start(), S_OK);
  clk::advance_to(100 * kMs);
  Packet p = cl.take();
  EXPECT_EQ(p.flags, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
  expect_file(p, 0, 2);
  EXPECT_EQ(cl.next(), 441u);
  p = cl.take();
  EXPECT_EQ(p.frames, 441u);
  EXPECT_EQ(p.flags, 0u);
  expect_file(p, 480, 2);
  // One failing GetBuffer; the packet is there for the next one.
  BYTE* data = reinterpret_cast<BYTE*>(1);
  uint32_t frames = 7;
  DWORD flags = 7;
  EXPECT_EQ(cl.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), E_FAIL);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(cl.capture->ReleaseBuffer(0), AUDCLNT_E_OUT_OF_ORDER);
  p = cl.take();
  ASSERT_EQ(p.hr, S_OK);
  expect_file(p, 921, 2);
  uint32_t n = 0;
  EXPECT_EQ(cl.capture->GetNextPacketSize(&n), E_FAIL);
  EXPECT_EQ(cl.next(), 480u);
  expect_file(cl.take(), 1401, 2);
  // A failing release still releases.
  ASSERT_EQ(cl.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
  EXPECT_EQ(flags, AUDCLNT_BUFFERFLAGS_SILENT);
  EXPECT_EQ(cl.capture->ReleaseBuffer(frames), E_FAIL);
  p = cl.take();
  ASSERT_EQ(p.hr, S_OK);
  expect_file(p, 2361, 2);
}

TEST_F(WasapiTest, A16BitMixFormatIsReportedAndDeliveredAs16BitSamples) {
  Ref<IMMDevice> d;
  ASSERT_EQ(enumerator->GetDevice(kMic16.c_str(), d.out()), S_OK);
  Ref<IAudioClient> a;
  ASSERT_EQ(d->Activate(IAudioClient::kIid, CLSCTX_ALL, nullptr, a.out_void()), S_OK);
  WAVEFORMATEX* f = nullptr;
  ASSERT_EQ(a->GetMixFormat(&f), S_OK);
  EXPECT_EQ(f->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(f->wBitsPerSample, 16);
  EXPECT_EQ(f->nChannels, 2);
  EXPECT_EQ(f->nSamplesPerSec, 44100u);
  EXPECT_EQ(f->nBlockAlign, 4);
  EXPECT_TRUE(reinterpret_cast<WAVEFORMATEXTENSIBLE*>(f)->SubFormat == KSDATAFORMAT_SUBTYPE_PCM);
  CoTaskMemFree(f);

  Client cl;
  ASSERT_EQ(cl.open(enumerator.p, kMic16, 0), S_OK);
  ASSERT_EQ(cl.audio->Start(), S_OK);
  clk::advance_to(20 * kMs);
  Packet p = cl.take();
  ASSERT_EQ(p.hr, S_OK);
  ASSERT_EQ(p.frames, 882u);  // 20 ms
  ASSERT_EQ(p.samples16.size(), 882u * 2);
  // The mono file on both channels, as the integers it was written from.
  for (size_t i = 0; i < p.frames; ++i) {
    ASSERT_EQ(p.samples16[2 * i], int16_t(i + 1)) << i;
    ASSERT_EQ(p.samples16[2 * i + 1], int16_t(i + 1)) << i;
  }
}

TEST_F(WasapiTest, TheLoopbackIsWhatPlaysAfterTheVolume) {
  write_machine(R"({"level_db": -6.0206, "min_db": -60, "max_db": 0})");
  Client post, pre;
  ASSERT_EQ(post.open(enumerator.p, kSpeakers, AUDCLNT_STREAMFLAGS_LOOPBACK), S_OK);
  ASSERT_EQ(pre.open(enumerator.p, kSpeakers,
                     AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_PREVOLUME_LOOPBACK),
            S_OK);
  float scalar = 0;
  ASSERT_TRUE(pm::get_master_scalar(kSpeakers, &scalar));
  ASSERT_EQ(post.audio->Start(), S_OK);
  ASSERT_EQ(pre.audio->Start(), S_OK);
  clk::advance_to(10 * kMs);
  expect_file(post.take(), 0, 2, scalar);
  EXPECT_NEAR(scalar, 0.5f, 1e-6);
  expect_file(pre.take(), 0, 2);
  // Muted: zeros; a set in the process applies from the next packet.
  ASSERT_TRUE(pm::set_mute(kSpeakers, true));
  clk::advance_to(20 * kMs);
  expect_file(post.take(), 480, 2, 0.f);
  ASSERT_TRUE(pm::set_mute(kSpeakers, false));
  ASSERT_TRUE(pm::set_master_scalar(kSpeakers, 0.25f));
  clk::advance_to(30 * kMs);
  expect_file(post.take(), 960, 2, 0.25f);
  // Past the end of the file: zeros.
  clk::advance_to(2010 * kMs);
  for (uint32_t k = 3; k < 200; ++k) ASSERT_EQ(post.take().hr, S_OK);
  Packet p = post.take();
  ASSERT_EQ(p.hr, S_OK);
  expect_file(p, 96000, 2, 0.25f);

  // Wrong uses.
  Client wrong;
  EXPECT_EQ(wrong.open(enumerator.p, kMic48, AUDCLNT_STREAMFLAGS_LOOPBACK), AUDCLNT_E_WRONG_ENDPOINT_TYPE);
  Client render;
  EXPECT_EQ(render.open(enumerator.p, kSpeakers, 0), AUDCLNT_E_WRONG_ENDPOINT_TYPE);
}

TEST_F(WasapiTest, FormatsPropertiesAndStates) {
  Ref<IMMDevice> d;
  ASSERT_EQ(enumerator->GetDevice(kMic48.c_str(), d.out()), S_OK);
  Ref<IAudioClient2> a;
  ASSERT_EQ(d->Activate(IAudioClient2::kIid, CLSCTX_ALL, nullptr, a.out_void()), S_OK);
  Ref<IAudioCaptureClient> early;
  EXPECT_EQ(a->GetService(IAudioCaptureClient::kIid, early.out_void()), AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(a->Start(), AUDCLNT_E_NOT_INITIALIZED);
  AudioClientProperties props{sizeof props, 0, AudioCategory_Speech, AUDCLNT_STREAMOPTIONS_RAW};
  ASSERT_EQ(a->SetClientProperties(&props), S_OK);
  EXPECT_NE(qktest::read_file(pm::journal_path())
                .find(R"({"bytes":16,"category":9,"endpoint":")" + kMic48 +
                      R"(","offload":false,"op":"set_client_properties","options":1})"),
            std::string::npos);
  WAVEFORMATEX* f = nullptr;
  ASSERT_EQ(a->GetMixFormat(&f), S_OK);
  WAVEFORMATEX other = *f;
  other.nSamplesPerSec = 44100;
  EXPECT_EQ(a->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &other, nullptr), AUDCLNT_E_UNSUPPORTED_FORMAT);
  EXPECT_EQ(a->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, 0, 0, f, nullptr), AUDCLNT_E_UNSUPPORTED_FORMAT);
  ASSERT_EQ(a->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 10000000, 0, f, nullptr), S_OK);
  EXPECT_EQ(a->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 10000000, 0, f, nullptr), AUDCLNT_E_ALREADY_INITIALIZED);
  EXPECT_EQ(a->SetClientProperties(&props), AUDCLNT_E_ALREADY_INITIALIZED);
  CoTaskMemFree(f);
  uint32_t size = 0;
  ASSERT_EQ(a->GetBufferSize(&size), S_OK);
  EXPECT_EQ(size, 48000u);
  // A device that is not active gives no client; nor does a file that does not read.
  write_machine(R"({"level_db": 0})", R"(, "state": 2)");
  Ref<IAudioClient> disabled;
  EXPECT_EQ(d->Activate(IAudioClient::kIid, CLSCTX_ALL, nullptr, disabled.out_void()),
            AUDCLNT_E_DEVICE_INVALIDATED);
  DWORD state = 0;
  EXPECT_EQ(d->GetState(&state), S_OK);
  EXPECT_EQ(state, DEVICE_STATE_DISABLED);
  ASSERT_TRUE(platform::replace_file(root.path() + "/machine.json",
                                     R"({"endpoints": [)" + endpoint(kMic48, "missing.wav") + "]}"));
  Client missing;
  EXPECT_EQ(missing.open(enumerator.p, kMic48, 0), AUDCLNT_E_DEVICE_INVALIDATED);
}

// The packet path of an audio thread: asking, taking and releasing packets
// (with the volume read of a post-volume loopback) allocates nothing.
TEST_F(WasapiTest, ThePacketPathAllocatesNothing) {
  write_machine(R"({"level_db": -6, "min_db": -60, "max_db": 0})",
                R"(, "packet_script": [{"packet": 3, "frames": 441, "flags": 1}])");
  Client loop, mic;
  ASSERT_EQ(loop.open(enumerator.p, kSpeakers, AUDCLNT_STREAMFLAGS_LOOPBACK), S_OK);
  ASSERT_EQ(mic.open(enumerator.p, kMic48, 0), S_OK);
  ASSERT_EQ(loop.audio->Start(), S_OK);
  ASSERT_EQ(mic.audio->Start(), S_OK);
  qktest::g_allocations = 0;
  qktest::g_counting = true;
  long packets = 0;
  for (int64_t t = 10; t <= 500; t += 10) {
    clk::advance_to(t * kMs);
    for (IAudioCaptureClient* c : {loop.capture.p, mic.capture.p}) {
      uint32_t n = 0;
      while (c->GetNextPacketSize(&n) == S_OK && n) {
        BYTE* data = nullptr;
        uint32_t frames = 0;
        DWORD flags = 0;
        if (c->GetBuffer(&data, &frames, &flags, nullptr, nullptr) != S_OK) break;
        c->ReleaseBuffer(frames);
        ++packets;
      }
    }
  }
  qktest::g_counting = false;
  EXPECT_EQ(qktest::g_allocations.load(), 0);
  EXPECT_EQ(packets, 100);  // 50 of each: the short packet leaves the last one unfinished
}

// A fast-mode host waits for the loopback readers before it moves the clock
// on: a reader woken late is waited for until it has read everything up to
// the clock; a reader that never reads again is given up on once, and
// capture and stopped clients are never waited for.
TEST_F(WasapiTest, AFastHostWaitsForTheLoopbackReaders) {
  Client loop, idle, mic;
  ASSERT_EQ(loop.open(enumerator.p, kSpeakers, AUDCLNT_STREAMFLAGS_LOOPBACK), S_OK);
  ASSERT_EQ(idle.open(enumerator.p, kSpeakers, AUDCLNT_STREAMFLAGS_LOOPBACK), S_OK);
  ASSERT_EQ(mic.open(enumerator.p, kMic48, 0), S_OK);
  ASSERT_EQ(loop.audio->Start(), S_OK);
  ASSERT_EQ(mic.audio->Start(), S_OK);
  EXPECT_TRUE(platform::wasapi::wait_loopback_readers(100)) << "nothing to read at clock 0; idle is stopped";

  // The reader drains on each wake, as the capture APO's thread does, and
  // takes its time to start.
  std::atomic<int> wakes{0}, passes{0};
  std::atomic<bool> stop{false};
  std::atomic<long> read{0};
  struct Joined {
    std::atomic<bool>& stop;
    std::thread t;
    ~Joined() {
      stop = true;
      t.join();
    }
  } reader{stop, std::thread([&] {
    while (!stop) {
      if (passes.load() == wakes.load()) {
        std::this_thread::yield();
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      uint32_t n = 0;
      while (loop.capture->GetNextPacketSize(&n) == S_OK && n) {
        BYTE* data = nullptr;
        uint32_t frames = 0;
        DWORD flags = 0;
        if (loop.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr) != S_OK) break;
        ++read;  // before the release, which is what the host sees
        loop.capture->ReleaseBuffer(frames);
      }
      ++passes;
    }
  })};
  for (int k = 1; k <= 20; ++k) {
    clk::advance_to(k * 10 * kMs);
    ++wakes;
    ASSERT_TRUE(platform::wasapi::wait_loopback_readers(10000));
    ASSERT_EQ(read.load(), k) << "the period's packet was read before the wait ended";
  }

  // A running client nobody reads: given up on once, then not waited for.
  ASSERT_EQ(idle.audio->Start(), S_OK);
  clk::advance_to(300 * kMs);
  loop.audio->Stop();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::wasapi::wait_loopback_readers(200));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
  clk::advance_to(400 * kMs);
  EXPECT_TRUE(platform::wasapi::wait_loopback_readers(10000));
}

}  // namespace
