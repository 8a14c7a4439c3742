// The loopback capture of the default render endpoint, in both forms, on a
// simulated machine with the audio clock in fast mode: packets as two-
// channel reference blocks, the packet lines, scripted failures, the mix
// formats it refuses, a packet too large for its buffer, a stop while the
// thread waits, the real-time thread's own drain, and no allocation per
// packet.
#include "WasapiLoopbackCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "alloc_counter.h"
#include "capture_fixture.h"
#include "platform/wasapi.h"

namespace micfx {
namespace {

using namespace capture_test;
namespace clk = platform::audio_clock;

const std::string kSpeakers = "{0.0.0.00000000}.{b0000000-0001-4000-8000-000000000001}";
const std::string kMic = "{0.0.1.00000000}.{b0000000-0002-4000-8000-000000000002}";

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    write_wav(root_.path() + "/far.wav", 48000, 2, 48000);
    write_wav(root_.path() + "/far_mono.wav", 48000, 1, 48000);
    write_wav(root_.path() + "/far_quad.wav", 48000, 4, 48000);
    write_wav(root_.path() + "/far44.wav", 44100, 2, 44100);
    clk::start(true);
  }
  void TearDown() override { capture_.Stop(); }

  // The speakers play `wav` with the extra members; the microphone is the
  // default capture endpoint unless told otherwise.
  void machine(const std::string& speakerMore = "", const std::string& wav = "far.wav",
               bool defaultMic = true) {
    write_machine(root_, R"({"endpoints": [{"id": ")" + kSpeakers + R"(", "wav": ")" + wav + "\"" +
                             speakerMore + R"(}, {"id": ")" + kMic +
                             R"(", "wav": "far.wav"}], "defaults": {"render": {"console": ")" +
                             kSpeakers + "\"}" +
                             (defaultMic ? R"(, "capture": {"console": ")" + kMic + "\"}" : "") + "}}");
  }
  // Runs the thread form for `periods` periods of 10 ms, waking it once per
  // period as the engine's near path does; waits for `expected` packets.
  void run_thread(int periods, size_t expected) {
    ASSERT_EQ(capture_.Init(), S_OK);
    capture_.StartThread(&sink_);
    // The thread starts the client at clock 0, before the first period ends.
    ASSERT_TRUE(platform::wasapi::wait_client_running(kSpeakers, 10000));
    for (int k = 1; k <= periods; ++k) {
      clk::advance_to(k * 10 * kMs);
      capture_.Wake();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(sink_.wait_for(expected));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    capture_.Stop();
  }

  qktest::ScopedRoot root_;
  Lines lines_;
  SinkEngine sink_;
  WasapiLoopbackCapture capture_;
};

TEST_F(Loopback, StereoPacketsReachTheFarInputWhole) {
  machine();
  run_thread(5, 5);
  const auto packets = sink_.packets();
  ASSERT_EQ(packets.size(), 5u);
  const size_t first = first_frame(packets[0]);
  EXPECT_EQ(first, 0u);
  for (size_t k = 0; k < packets.size(); ++k) {
    ASSERT_EQ(packets[k].size(), 960u);
    expect_two_channel_file(packets[k], first + 480 * k, 0, 1);
  }
  EXPECT_EQ(lines_.count("IAudioCaptureClient::GetBuffer length"), 0u);
  EXPECT_EQ(lines_.count("get loopback data [480 , 2]", 7), 5u);
  EXPECT_EQ(lines_.count("Probably spurious glitch"), 0u);
}

// The real-time thread's own drain, while the thread this block woke has
// not run: it takes the packets that begin before the time it asks for and
// leaves the later ones in the stream, which the thread then takes; the
// stream reaches the engine whole and in order. (The thread's first drain,
// at its start, may still run after the clock moved: which thread took a
// packet is recorded, not assumed.)
TEST_F(Loopback, TheRealTimeThreadTakesOnlyThePacketsBeforeItsTime) {
  class ThreadSink : public SinkEngine {
   public:
    void AsyncWriteFarPacket(float* samples, uint32_t* count, uint64_t time) override {
      {
        std::lock_guard<std::mutex> lock(m_);
        by_.push_back(std::this_thread::get_id());
      }
      SinkEngine::AsyncWriteFarPacket(samples, count, time);
    }
    std::vector<std::thread::id> by() {
      std::lock_guard<std::mutex> lock(m_);
      return by_;
    }

   private:
    std::mutex m_;
    std::vector<std::thread::id> by_;
  } sink;
  machine();
  ASSERT_EQ(capture_.Init(), S_OK);
  capture_.DrainNow(&sink, UINT64_MAX);  // before the thread started the stream: nothing
  capture_.StartThread(&sink);
  ASSERT_TRUE(platform::wasapi::wait_client_running(kSpeakers, 10000));
  clk::advance_to(50 * kMs);  // five packets in the stream, the thread not woken
  constexpr uint64_t kUntil = 300000;  // 30 ms in 100-ns units
  capture_.DrainNow(&sink, kUntil);
  capture_.Wake();
  ASSERT_TRUE(sink.wait_for(5));
  capture_.Stop();
  capture_.DrainNow(&sink, UINT64_MAX);  // after the stop: nothing
  const auto packets = sink.packets();
  const std::vector<uint64_t> times = sink.times();
  const std::vector<std::thread::id> by = sink.by();
  ASSERT_EQ(packets.size(), 5u);
  const size_t first = first_frame(packets[0]);
  EXPECT_EQ(first, 0u);
  size_t mine = 0;
  for (size_t k = 0; k < packets.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(times[k], 100000 * k);
    ASSERT_EQ(packets[k].size(), 960u);
    expect_two_channel_file(packets[k], first + 480 * k, 0, 1);
    if (by[k] == std::this_thread::get_id()) {
      ++mine;
      EXPECT_LT(times[k], kUntil) << "a packet after the time asked for stays in the stream";
    }
  }
  // Unless the thread's first drain came after the clock moved, this
  // thread took packets 0 to 2.
  if (by[0] == std::this_thread::get_id()) {
    EXPECT_EQ(mine, 3u);
  }
}

// One scripted packet per case; the stream stays whole around it. The
// thread is woken once per 10 ms period, as the engine's near path does.
// The pass a line names is left out of the match: on a loaded machine two
// wakes can meet in one pass of the thread.
TEST_F(Loopback, ScriptedPackets) {
  struct Case {
    const char* name;
    std::string script;
    int periods;
    std::vector<size_t> sizes;   // what reaches the far input, in order
    std::vector<size_t> starts;  // the file frame each of them starts at
    std::string line;
    int level;
    std::string tail = "";  // what the same line holds after the pass it names
  };
  const Case cases[] = {
      {"441 frames", R"({"packet": 1, "frames": 441})", 4, {960, 882, 960, 960}, {0, 480, 921, 1401},
       "IAudioCaptureClient::GetBuffer length = 441", 5},
      {"first-packet discontinuity", R"({"packet": 0, "flags": 1})", 4, {960, 960, 960, 960},
       {0, 480, 960, 1440}, "Probably spurious glitch reported on first packet", 5},
      {"later discontinuity", R"({"packet": 2, "flags": 1})", 4, {960, 960, 960, 960},
       {0, 480, 960, 1440}, "IAudioCaptureClient::GetBuffer set flags to 1 on pass ", 5},
      // The failing call takes nothing: the packet comes at the next wake.
      {"failing GetBuffer", R"({"packet": 1, "fail": "GetBuffer"})", 4, {960, 960, 960, 960},
       {0, 480, 960, 1440}, "IAudioCaptureClient::GetBuffer failed on pass ", 4,
       "  frames: hr = ffffffff80004005"},
      // 4000 stereo frames are 8000 samples: released, never delivered.
      {"packet over the buffer", R"({"packet": 1, "frames": 4000})", 12, {960, 960, 960},
       {0, 4480, 4960}, "Loopback packet of 4000 frames does not fit the packet buffer", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    SinkEngine sink;
    WasapiLoopbackCapture capture;
    machine(R"(, "packet_script": [)" + c.script + "]");
    clk::start(true);
    ASSERT_EQ(capture.Init(), S_OK);
    capture.StartThread(&sink);
    ASSERT_TRUE(platform::wasapi::wait_client_running(kSpeakers, 10000));
    for (int w = 1; w <= c.periods; ++w) {
      clk::advance_to(w * 10 * kMs);
      capture.Wake();
      // Let this wake's drain finish before the next, so passes stay apart.
      size_t ready = 0;
      for (size_t k = 0; k < c.sizes.size(); ++k)
        if (c.starts[k] + c.sizes[k] / 2 <= size_t(w) * 480) ++ready;
      sink.wait_for(ready, std::chrono::milliseconds(200));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    ASSERT_TRUE(sink.wait_for(c.sizes.size()));
    capture.Stop();
    const auto packets = sink.packets();
    const auto times = sink.times();
    ASSERT_EQ(packets.size(), c.sizes.size());
    ASSERT_EQ(times.size(), c.sizes.size());
    for (size_t k = 0; k < packets.size(); ++k) {
      ASSERT_EQ(packets[k].size(), c.sizes[k]) << "packet " << k;
      expect_two_channel_file(packets[k], c.starts[k], 0, 1);
      // The client started at clock 0: its first frame's time, in 100 ns.
      EXPECT_EQ(times[k], uint64_t(c.starts[k]) * 10000000 / 48000) << "packet " << k;
    }
    EXPECT_EQ(lines.count(c.line, c.level, c.tail), 1u);
    EXPECT_EQ(lines.count("ReleaseBuffer failed"), 0u);
    if (std::string(c.name) == "later discontinuity") {
      EXPECT_EQ(lines.count("Probably spurious glitch"), 0u);
    }
  }
}

TEST_F(Loopback, MixFormats) {
  struct Case {
    const char* name;
    std::string wav, more;
    HRESULT init;
    uint32_t c0, c1;  // file channels in the reference
  };
  const Case cases[] = {
      {"mono is doubled", "far_mono.wav", "", S_OK, 0, 0},
      {"four channels give the first two", "far_quad.wav", "", S_OK, 0, 1},
      {"16-bit is refused", "far.wav", R"(, "mix_format": {"bits": 16, "channels": 2})",
       AUDCLNT_E_UNSUPPORTED_FORMAT, 0, 0},
      {"44.1 kHz is refused", "far44.wav", "", AUDCLNT_E_UNSUPPORTED_FORMAT, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    SinkEngine sink;
    WasapiLoopbackCapture capture;
    machine(c.more, c.wav);
    clk::start(true);
    EXPECT_EQ(capture.Init(), c.init);
    capture.StartThread(&sink);
    if (c.init == S_OK) {
      ASSERT_TRUE(platform::wasapi::wait_client_running(kSpeakers, 10000));
    }
    for (int k = 1; k <= 3; ++k) {
      clk::advance_to(k * 10 * kMs);
      capture.Wake();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (c.init == S_OK) {
      ASSERT_TRUE(sink.wait_for(3));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    capture.Stop();
    const auto packets = sink.packets();
    if (c.init != S_OK) {
      EXPECT_TRUE(packets.empty()) << "no reference";
      EXPECT_EQ(lines.count("Unsupported loopback mix format", 4), 1u);
      continue;
    }
    ASSERT_EQ(packets.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      ASSERT_EQ(packets[k].size(), 960u);
      expect_two_channel_file(packets[k], 480 * k, c.c0, c.c1);
    }
  }
}

TEST_F(Loopback, NoDefaultCaptureEndpointFailsInit) {
  machine("", "far.wav", false);
  EXPECT_EQ(capture_.Init(), E_NOTFOUND);
  EXPECT_EQ(lines_.count("Failed to get default capture endpoint: ffffffff80070490", 4), 1u);
  // The thread ends at once without a client; Stop still returns.
  capture_.StartThread(&sink_);
  capture_.Stop();
  EXPECT_EQ(sink_.size(), 0u);
}

TEST_F(Loopback, StopWhileTheThreadWaitsReturnsPromptly) {
  machine();
  ASSERT_EQ(capture_.Init(), S_OK);
  capture_.StartThread(&sink_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // in its wait by now
  const auto t0 = std::chrono::steady_clock::now();
  capture_.Stop();
  // The thread's wait has no time-out: only the stop can end it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10000));
  capture_.Stop();  // a second stop finds nothing to do
}

// The form without a thread: one packet per call, an empty one as 0
// samples, a failing GetBuffer delivering nothing and releasing nothing.
TEST_F(Loopback, SpeechFormTakesOnePacketPerCall) {
  machine(R"(, "packet_script": [{"packet": 3, "fail": "GetBuffer"}])");
  ASSERT_EQ(capture_.Init(), S_OK);
  ASSERT_EQ(capture_.Start(), S_OK);
  clk::advance_to(20 * kMs);  // two packets ready
  EXPECT_EQ(capture_.ReadSpeechPacket(&sink_), S_OK);
  EXPECT_EQ(capture_.ReadSpeechPacket(&sink_), S_OK);
  EXPECT_EQ(capture_.ReadSpeechPacket(&sink_), S_OK);  // drained: empty
  clk::advance_to(40 * kMs);
  EXPECT_EQ(capture_.ReadSpeechPacket(&sink_), S_OK);
  EXPECT_EQ(capture_.ReadSpeechPacket(&sink_), E_FAIL);
  EXPECT_EQ(capture_.ReadSpeechPacket(&sink_), S_OK);
  auto packets = sink_.packets();
  ASSERT_EQ(packets.size(), 5u);
  const size_t sizes[] = {960, 960, 0, 960, 960};
  const size_t starts[] = {0, 480, 0, 960, 1440};
  for (size_t k = 0; k < 5; ++k) {
    ASSERT_EQ(packets[k].size(), sizes[k]) << k;
    expect_two_channel_file(packets[k], starts[k], 0, 1);
  }
  EXPECT_EQ(lines_.count("Failed to get speech buffer.", 4), 1u);
  EXPECT_EQ(lines_.count("Failed to release speech buffer."), 0u);
  EXPECT_EQ(lines_.count("get speech loopback data [480 , 2]", 9), 4u);
  EXPECT_EQ(lines_.count("get speech loopback data [0 , 2]", 9), 1u);
}

TEST_F(Loopback, SpeechFormWithoutSetUpFails) {
  machine("", "far.wav", false);
  EXPECT_LT(capture_.Init(), 0);
  EXPECT_LT(capture_.Start(), 0);
  EXPECT_LT(capture_.ReadSpeechPacket(&sink_), 0);
  EXPECT_EQ(sink_.size(), 0u);
}

// A sink that records into room it was given beforehand, so the packet
// path's own allocations are all that is counted.
class PreparedSink : public AudioProcessEngine {
 public:
  PreparedSink() : AudioProcessEngine("default", "{0.0.1.00000000}.{sink}") {}
  void AsyncWriteFarInput(float*, uint32_t* count) override {
    // The capture thread counts from its first packet on.
    if (!qktest::t_counted) {
      qktest::t_counted = true;
      qktest::g_one_thread = true;
    }
    counts[n.load() % counts.size()] = *count;
    ++n;
  }
  std::array<uint32_t, 64> counts{};
  std::atomic<size_t> n{0};
};

TEST_F(Loopback, NoAllocationPerPacket) {
  machine();
  SetLogSink(nullptr);  // the recording sink allocates; the log itself does not
  {
    // The speech form on this thread.
    PreparedSink sink;
    ASSERT_EQ(capture_.Init(), S_OK);
    ASSERT_EQ(capture_.Start(), S_OK);
    clk::advance_to(10 * kMs);
    capture_.ReadSpeechPacket(&sink);
    qktest::CountThisThreadOnly only;
    qktest::g_allocations = 0;
    qktest::g_counting = true;
    for (int k = 2; k <= 50; ++k) {
      clk::advance_to(k * 10 * kMs);
      capture_.ReadSpeechPacket(&sink);
      capture_.ReadSpeechPacket(&sink);  // and an empty one
    }
    qktest::g_counting = false;
    EXPECT_EQ(sink.n.load(), 99u);
    EXPECT_EQ(qktest::g_allocations.load(), 0);
    capture_.Stop();
  }
  {
    // The thread form: counted on the capture thread from its first packet.
    PreparedSink sink;
    WasapiLoopbackCapture capture;
    clk::start(true);
    ASSERT_EQ(capture.Init(), S_OK);
    capture.StartThread(&sink);
    ASSERT_TRUE(platform::wasapi::wait_client_running(kSpeakers, 10000));
    clk::advance_to(10 * kMs);
    capture.Wake();
    while (sink.n.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    qktest::g_allocations = 0;
    qktest::g_counting = true;
    for (int k = 2; k <= 50; ++k) {
      clk::advance_to(k * 10 * kMs);
      capture.Wake();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 5000 && sink.n.load() < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    qktest::g_counting = false;
    qktest::g_one_thread = false;
    EXPECT_EQ(sink.n.load(), 50u);
    EXPECT_EQ(qktest::g_allocations.load(), 0);
    capture.Stop();
  }
}

}  // namespace
}  // namespace micfx
