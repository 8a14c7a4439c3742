// The default engine of a 3.5 mm headset whose "wearer" mode mixes in the
// internal microphones: the shell's second-microphone capture on a
// simulated machine, at 16 kHz against the engine's 48 kHz through the
// shell's rate converter, into the mix the pipeline and dump stream 3 get,
// with the enhancement switch following the mode.
#include <gtest/gtest.h>
#include <speex/speex_resampler.h>

#include <filesystem>
#include <thread>

#include "SpeexSampConvert.h"
#include "WasapiDeviceCapture.h"
#include "capture_fixture.h"
#include "engine_run.h"
#include "platform/log_writer.h"
#include "platform/paths.h"
#include "platform/wasapi.h"

namespace micfx {
namespace {

using namespace capture_test;
namespace clk = platform::audio_clock;

const std::string kInternalA = "{0.0.1.00000000}.{e0000000-0001-4000-8000-000000000001}";
const std::string kInternalB = "{0.0.1.00000000}.{e0000000-0002-4000-8000-000000000002}";

// The engine's own endpoint is the headset; of the two internal
// microphones the service supports the second.
class TwoMicClient : public RecordingClient {
 public:
  int32_t GetDeviceType(const std::string& id, std::string& type) override {
    if (id == kInternalA || id == kInternalB) {
      type = "unknown";
      return 0;
    }
    return RecordingClient::GetDeviceType(id, type);
  }
  int32_t IsDeviceSupported(const std::string& id, bool& supported) override {
    supported = id == kInternalB;
    return 0;
  }
};

// Counts what the capture thread queues as the mix input.
class MixCountingEngine : public TestEngine {
 public:
  using TestEngine::TestEngine;
  void SyncWriteInput(float* samples, uint32_t* count) override {
    TestEngine::SyncWriteInput(samples, count);
    {
      std::lock_guard<std::mutex> lock(m_);
      ++blocks_;
    }
    cv_.notify_all();
  }
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return blocks_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  size_t blocks_ = 0;
};

class SecondMic : public EngineRun {};

TEST_F(SecondMic, SixteenKilohertzMicrophoneReachesTheMixAsSpeexdspConvertsIt) {
  namespace fs = std::filesystem;
  const std::string folder = platform::native_path("C:\\QorvakTest");
  fs::create_directories(folder);
  write_wav(root_.path() + "/mic16.wav", 16000, 1, 16000);
  write_wav(root_.path() + "/mic48.wav", 48000, 2, 48000);
  write_machine(root_, R"({"endpoints": [{"id": ")" + kInternalA + R"(", "wav": "mic48.wav"}, {"id": ")" + kInternalB +
                           R"(", "wav": "mic16.wav"}]})");
  clk::start(true);
  Lines lines;

  auto client = std::make_shared<TwoMicClient>();
  client->edit()->deviceType = "3.5mm";
  client->edit()->answer = {"wearer", true, false, "AI"};
  client->edit()->general["uplink__enhansementenabled"] = 1;
  doubles_.client = client;
  set_->Add("wearer", "qorvak_accelnr", 2, true, 117);
  EngineServices s = doubles_.services();
  s.makeDeviceCapture = [client] { return std::make_shared<WasapiDeviceCapture>(client, 1.0f); };
  s.makeConverter = [](ConvertFormat f, int32_t from, int32_t to) -> std::shared_ptr<samp_convert> {
    return SpeexSampConvert::Make(uint32_t(f.channels), uint32_t(from), uint32_t(to));
  };
  s.makeDump = [](bool on, const std::string& name) { return std::make_shared<CDump>(on, name); };
  SetEngineServices(s);
  auto engine = std::make_shared<MixCountingEngine>(set_);
  engine_ = engine;
  engine_->m_config.config_dir = cfg_;
  engine_->m_config.config_file_loaded = true;
  engine_->m_config.multi_instance = false;
  engine_->m_config.dumps = 0;
  dumpSwitch_ = 1;
  engine_->SetCallback(1, [this](void* p) {
    *static_cast<int32_t*>(p) = dumpSwitch_;
    return 0;
  });
  engine_->SetApoInfo(0, 0);
  engine_->InitEngine(2, 2, 48000, 80, 480, 1);
  ASSERT_EQ(engine_->m_secondEndpointId, kInternalB);
  EXPECT_EQ(lines.count("Device is not support: [" + kInternalA + "]", 7), 1u);
  int32_t unused = 0;
  engine_->Notify(3, &unused);
  ASSERT_EQ(engine_->m_sevCurrState.mode, "wearer");
  EXPECT_EQ(client->log.count("GeneralSet uplink__enhansementenabled 0 " + kInternalB), 1u);
  ASSERT_TRUE(platform::wasapi::wait_client_running(kInternalB, 10000));  // the client starts at clock 0

  // speexdsp itself on the same 10 ms blocks of the file.
  int err = 0;
  SpeexResamplerState* direct = speex_resampler_init(1, 16000, 48000, 9, &err);
  const auto in = std::vector<float>(960, 0.1f);
  g_nears.clear();
  std::vector<std::vector<float>> want;
  constexpr size_t kBlocks = 6;
  for (size_t b = 0; b < kBlocks; ++b) {
    clk::advance_to(int64_t(b + 1) * 10 * kMs);
    engine_->m_deviceCapture->Wake();
    ASSERT_TRUE(engine->wait_for(b + 1));
    buffer(in);
    std::vector<float> block(160), out(480, 0.0f);
    for (size_t i = 0; i < 160; ++i) block[i] = sample(160 * b + i, 0);
    spx_uint32_t inLen = 160, outLen = 480;
    speex_resampler_process_float(direct, 0, block.data(), &inLen, out.data(), &outLen);
    want.push_back(out);
  }
  speex_resampler_destroy(direct);
  ASSERT_EQ(g_nears.size(), kBlocks);
  for (size_t b = 0; b < kBlocks; ++b)
    for (size_t f = 0; f < 480; ++f) {
      ASSERT_EQ(g_nears[b][2 * f], 0.1f);
      ASSERT_EQ(g_nears[b][2 * f + 1], want[b][f]) << "block " << b << " frame " << f;
    }

  // The mode leaves the isolation types: the capture stops, then the
  // enhancement is given back, once.
  client->edit()->answer = {"shared", true, false, "AI"};
  engine_->Notify(3, &unused);
  EXPECT_EQ(client->log.count("GeneralSet uplink__enhansementenabled 1 " + kInternalB), 1u);
  EXPECT_EQ(lines.count("StopCaptureThread---"), 1u);
  engine_.reset();
  platform::logw::flush();
  EXPECT_EQ(client->log.count("GeneralSet uplink__enhansementenabled"), 2u);

  // Dump stream 3 holds the same mix as floats.
  const std::string dump =
      qktest::read_file(folder + "/input_convert_{0.0.1.00000000}.{mic}_default.pcm");
  ASSERT_GE(dump.size(), kBlocks * 960 * sizeof(float));
  for (size_t b = 0; b < kBlocks; ++b) {
    std::vector<float> mix(960);
    std::memcpy(mix.data(), dump.data() + b * 960 * sizeof(float), 960 * sizeof(float));
    for (size_t f = 0; f < 480; ++f) ASSERT_EQ(mix[2 * f + 1], want[b][f]) << "dump block " << b;
  }
}

// Without an internal microphone the capture finds no device and the
// engine goes on without it.
TEST_F(SecondMic, NoInternalMicrophoneLeavesTheEngineWithoutTheCapture) {
  write_wav(root_.path() + "/mic48.wav", 48000, 2, 48000);
  write_machine(root_, R"({"endpoints": [{"id": "{0.0.1.00000000}.{mic}", "wav": "mic48.wav"}]})");
  Lines lines;
  doubles_.client->edit()->answer = {"wearer", true, false, "AI"};
  set_->Add("wearer", "qorvak_accelnr", 2, true, 117);
  EngineServices s = doubles_.services();
  auto client = doubles_.client;
  s.makeDeviceCapture = [client] { return std::make_shared<WasapiDeviceCapture>(client, 1.0f); };
  doubles_.client->edit()->deviceType = "3.5mm";
  SetEngineServices(s);
  engine_ = std::make_shared<TestEngine>(set_);
  engine_->m_config.config_dir = cfg_;
  engine_->m_config.config_file_loaded = true;
  engine_->InitEngine(2, 2, 48000, 80, 480, 1);
  EXPECT_EQ(lines.count("pDevice is nullptr", 4), 1u);
  EXPECT_EQ(lines.count("Failed to initialize Device capture client from sound card.", 4), 1u);
  EXPECT_FALSE(engine_->m_deviceCapture);
  // Buffers still pass.
  EXPECT_EQ(buffer(std::vector<float>(960, 0.1f)).size(), 960u);
}

}  // namespace
}  // namespace micfx
