// The default engine over the real task engine, bound at run time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

#include "DelayLoadHook.h"
#include "RawAudioProcessEngine.h"
#include "SpeechAudioProcessEngine.h"
#include "TinyDefaultAudioProcessEngine.h"
#include "VoxpipeApi.h"
#include "alloc_counter.h"
#include "echo_signals.h"
#include "engine_doubles.h"
#include "platform/rpc.h"
#include "rpc_util.h"
#include "test_env.h"
#include "test_root.h"

namespace micfx {
namespace {

// Counts the rate, delay and clean calls made while counting is on.
int g_setupCalls = 0;
VoxpipeApi g_real;
void count_rate(void* t, int r) {
  ++g_setupCalls;
  g_real.set_samplerate(t, r);
}
void count_delay(void* t, int ms) {
  ++g_setupCalls;
  g_real.set_delay_ms(t, ms);
}
bool count_clean(void* t, int n) {
  ++g_setupCalls;
  return g_real.clean_buffer(t, n);
}

class EngineOnTaskEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QK_LIBRARY_PATH", QK_MICFX_MODULE_DIR);
    ASSERT_TRUE(BindVoxpipeApi(qktest::bin_dir()));
    g_real = Voxpipe();
    old_ = SetEngineServices(doubles_.services());
    cfg_ = root_.path() + "/cfg/";
    std::filesystem::create_directories(cfg_);
  }
  void TearDown() override {
    Voxpipe() = g_real;
    SetEngineServices(old_);
  }
  std::shared_ptr<TestEngine> make(std::function<void(ApoConfig&)> tune = nullptr) {
    auto set = std::make_shared<RecordingModelSet>();
    set->Add("common", "qorvak_hostnr", 2).Add("shared", "qorvak_hostnr", 2);
    auto e = std::make_shared<TestEngine>(set);
    if (tune) tune(e->m_config);
    e->m_config.config_dir = cfg_;
    e->m_config.config_file_loaded = true;  // cfg_ stands for a loaded configuration folder
    e->m_config.multi_instance = false;
    e->SetApoInfo(0, 0);
    return e;
  }
  // One APO buffer through the engine's entry points.
  static void buffer(AudioProcessEngine& e, const float* in, float* out, uint32_t samples,
                     const float* far = nullptr) {
    std::copy_n(in, samples, out);
    uint32_t count = samples;
    float* work = out;
    e.AsyncWriteNearInput(work, &count);
    if (far) {
      uint32_t farCount = 960;
      e.AsyncWriteFarInput(const_cast<float*>(far), &farCount);
    }
    e.AsyncReadOutput(work, &count);
  }

  qktest::ScopedEnv env_;
  qktest::ScopedRoot root_;
  std::string cfg_;
  Doubles doubles_;
  EngineServices old_;
};

TEST_F(EngineOnTaskEngine, TaskKeyLivesWithTheEngine) {
  std::string key;
  LogSink old = SetLogSink([&](const std::string& tag, int, const std::string& line) {
    const size_t at = line.find(" key = "), end = line.find(", isAsyc");
    if (tag == "CTaskManager" && at != std::string::npos && end != std::string::npos)
      key = line.substr(at + 7, end - at - 7);
  });
  auto e = make();
  e->InitEngine(2, 2, 48000, 80, 480, 1);
  SetLogSink(old);
  ASSERT_FALSE(key.empty());
  ASSERT_NE(e->m_task, nullptr);
  EXPECT_EQ(Voxpipe().get_qktask(key.c_str()), e->m_task);
  // The common pipeline runs: a buffer comes back.
  std::vector<float> in(960, 0.1f), far(960, 0.0f), out(960, -1.0f);
  EXPECT_EQ(Voxpipe().audio_process_float(e->m_task, in.data(), in.size(), far.data(), far.size(),
                                          out.data()),
            960);
  e.reset();
  EXPECT_EQ(Voxpipe().get_qktask(key.c_str()), nullptr);
}

TEST_F(EngineOnTaskEngine, SixthInternalEngineRunsWithoutATask) {
  std::vector<std::shared_ptr<TestEngine>> engines;
  for (int i = 0; i < 5; ++i) {
    engines.push_back(make());
    engines.back()->InitEngine(2, 2, 48000, 80, 480, 1);
    ASSERT_NE(engines.back()->m_task, nullptr) << i;
  }
  Voxpipe().set_samplerate = count_rate;
  Voxpipe().set_delay_ms = count_delay;
  Voxpipe().clean_buffer = count_clean;
  g_setupCalls = 0;
  auto sixth = make();
  LogCapture log;
  sixth->InitEngine(2, 2, 48000, 80, 480, 1);
  EXPECT_EQ(sixth->m_task, nullptr);
  EXPECT_EQ(g_setupCalls, 0) << "no rate, delay or clean call without a task";
  EXPECT_TRUE(sixth->m_initialised);
  // Without a task the gained input passes.
  sixth->m_config.default_gain = 6.0f;
  std::vector<float> in(960, 0.1f), out(960);
  buffer(*sixth, in.data(), out.data(), 960);
  EXPECT_NEAR(out[0], 0.1f * std::pow(10.0f, 0.3f), 1e-6f);
  EXPECT_NEAR(out[959], 0.1f * std::pow(10.0f, 0.3f), 1e-6f);
  sixth.reset();
  Voxpipe() = g_real;

  // One released (and deleted) makes room for a new task.
  engines.erase(engines.begin());
  auto next = make();
  next->InitEngine(2, 2, 48000, 80, 480, 1);
  EXPECT_NE(next->m_task, nullptr);
}

TEST_F(EngineOnTaskEngine, PassThroughChainReturnsTheInputUndelayed) {
  // The H2 chain of pass-through stand-ins under the 80-byte block: the
  // task's first frames are muted, then the input comes back unchanged and
  // on time (the reference comes aligned, so the task delays nothing).
  env_.set("QK_LIBRARY_PATH", QK_MICFX_PASS_DIR);
  doubles_.client->edit()->answer = {"shared", true, false, "AI"};
  auto e = make();
  e->InitEngine(2, 2, 48000, 80, 480, 1);
  int32_t unused = 0;
  e->Notify(3, &unused);
  ASSERT_EQ(e->m_sevCurrState.mode, "shared");
  constexpr size_t kBuffers = 20;
  std::vector<float> in(960 * kBuffers), out(in.size()), far(960, 0.0f);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.25f * std::sin(0.001f * float(i)) + 0.3f;
  for (size_t b = 0; b < kBuffers; ++b) {
    g_fakeNow += 10000;
    buffer(*e, &in[b * 960], &out[b * 960], 960, far.data());
  }
  size_t lead = 0;
  while (lead < out.size() && out[lead] == 0.0f) ++lead;
  ASSERT_LT(lead, out.size() / 2 + 960);
  for (size_t i = lead; i < out.size(); ++i) ASSERT_EQ(out[i], in[i]) << i;
}

TEST_F(EngineOnTaskEngine, EchoOfTheFarEndIsRemoved) {
  // Two microphones with echo of a far end fed in 480-frame blocks; the
  // H2 chain with the real canceller and a pass-through suppressor, which
  // passes the canceller's residual-suppressed output on.
  doubles_.client->edit()->answer = {"shared", true, false, "AI"};
  auto e = make();
  e->InitEngine(2, 2, 48000, 80, 480, 1);
  int32_t unused = 0;
  e->Notify(3, &unused);
  ASSERT_EQ(e->m_sevCurrState.mode, "shared");
  float volume = 50.0f;
  int32_t bits = 0;
  std::memcpy(&bits, &volume, sizeof bits);
  e->Notify(2, &bits);

  const echotest::Recording r = echotest::make_recording(700, 300, 250, 240, 31);
  const size_t n = r.frames() * echotest::kFrame;
  std::vector<float> near(2 * n), far(2 * n), out(2 * n);
  for (size_t i = 0; i < n; ++i) {
    near[2 * i] = r.mic[0][i];
    near[2 * i + 1] = r.mic[1][i];
    far[2 * i] = far[2 * i + 1] = r.far[i];
  }
  for (size_t f = 0; f < r.frames(); ++f) {
    g_fakeNow += 10000;
    buffer(*e, &near[f * 960], &out[f * 960], 960, &far[f * 960]);
  }
  std::vector<std::vector<float>> mics(2, std::vector<float>(n));
  for (size_t i = 0; i < n; ++i) {
    mics[0][i] = out[2 * i];
    mics[1][i] = out[2 * i + 1];
  }
  size_t latency = 0;
  double best = -1e9;
  // The canceller's own latency (the task delays nothing before it).
  for (size_t extra = 0; extra <= 960; extra += 32) {
    const size_t l = echotest::find_latency(r, mics[0], extra);
    const echotest::Figures fig = echotest::measure(r, mics, 400, l);
    if (fig.near_sdr_db > best) {
      best = fig.near_sdr_db;
      latency = l;
    }
  }
  const echotest::Figures fig = echotest::measure(r, mics, 400, latency);
  RecordProperty("erle_db", std::to_string(fig.erle_db));
  RecordProperty("latency", std::to_string(latency));
  EXPECT_GT(fig.erle_db, 20.0);
  EXPECT_NEAR(fig.near_level_db, 0.0, 3.0) << "near speech kept";
  EXPECT_GT(fig.near_sdr_db, 6.0);
}

using BufferFn = std::function<void(AudioProcessEngine&, const float*, float*, uint32_t, const float*)>;

// The first refresh, switch and volume. The worker's answer to the first
// buffer's query is awaited after each buffer, so a later warm-up buffer
// takes it (and switches) however late a loaded machine runs the worker.
void WarmUp(AudioProcessEngine& e, const BufferFn& buffer) {
  float volume = 40.0f;
  int32_t bits = 0;
  std::memcpy(&bits, &volume, sizeof bits);
  e.Notify(2, &bits);
  std::vector<float> in(960, 0.1f), out(960), far(960, 0.05f);
  for (int b = 0; b < 5; ++b) {
    g_fakeNow += 10000;
    buffer(e, in.data(), out.data(), 960, far.data());
    if (auto* d = dynamic_cast<DefaultAudioProcessEngine*>(&e)) {
      ASSERT_TRUE(d->WaitServiceIdle());
    } else if (auto* r = dynamic_cast<RawAudioProcessEngine*>(&e)) {
      ASSERT_TRUE(r->WaitServiceIdle());
    }
  }
}

// Allocations on the audio thread over 100 ordinary buffers. The engine's
// worker and the log writer may allocate meanwhile; they are not counted.
int64_t AllocationsOfOrdinaryBuffers(AudioProcessEngine& e, const BufferFn& buffer) {
  std::vector<float> in(960, 0.1f), out(960), far(960, 0.05f);
  qktest::CountThisThreadOnly audioThread;
  qktest::g_allocations = 0;
  qktest::g_counting = true;
  for (int b = 0; b < 100; ++b) {
    g_fakeNow += 10000;
    buffer(e, in.data(), out.data(), 960, far.data());
  }
  qktest::g_counting = false;
  return qktest::g_allocations.load();
}

TEST_F(EngineOnTaskEngine, OrdinaryBuffersAllocateNothing) {
  doubles_.client->edit()->answer = {"shared", true, false, "AI"};
  auto e = make();
  e->InitEngine(2, 2, 48000, 80, 480, 1);
  WarmUp(*e, buffer);
  EXPECT_EQ(AllocationsOfOrdinaryBuffers(*e, buffer), 0);
}

// The service's mode refresh on every 200th buffer, with the real client
// bound: its requests run on the engine's worker, so the audio thread
// allocates nothing on any buffer after the first switch, refresh buffers
// included, whether a server answers or none runs.
TEST_F(EngineOnTaskEngine, RefreshBuffersAllocateNothingWithTheClientBound) {
  for (const bool serving : {true, false}) {
    SCOPED_TRACE(serving ? "a scripted server answers" : "no service runs");
    qktest::ScopedRoot run;
    env_.set("QORVAK_RUNTIME_DIR", run.path() + "/run");
    std::atomic<int> modeRequests{0};
    std::unique_ptr<platform::rpc::Server> server;
    if (serving) {
      // Every request gets the mode's answer; the others read nothing from it.
      const std::string answer =
          R"({"Content":{"mode":{"mode":"shared","aec_status":true,"raw_enable":false,)"
          R"("alg_type":"AI","debug":false,"wfc_activate":false}},)"
          R"("Header":{"method":"response","qorvak_rpc_protocol":"RPC/2.1","status":"OK"}})";
      platform::rpc::Status st = 0;
      server = platform::rpc::Server::start(
          platform::rpc::endpoint_path(), platform::rpc::service_interface(),
          [&modeRequests, answer](char16_t* buf) {
            const std::string request = platform::rpc::decode_bytes(buf).value_or("");
            if (request.find("\"GetAlgParams\"") != std::string::npos) ++modeRequests;
            platform::rpc::encode_bytes(answer, buf, platform::rpc::kMaxUnits);
          },
          &st);
      ASSERT_TRUE(server) << st;
    }
    ASSERT_EQ(rpc::InitRpcBinding(), 0);
    EngineServices services = doubles_.services();
    services.client = rpc::MakeServiceClient();
    SetEngineServices(services);

    auto e = make();
    e->InitEngine(2, 2, 48000, 80, 480, 1);
    ASSERT_TRUE(e->m_refresher.Running());
    int32_t unused = 0;
    e->Notify(3, &unused);  // the leader's stream follows the service's mode
    const auto each = [&](AudioProcessEngine& engine, const float* in, float* out, uint32_t n,
                          const float* far) {
      buffer(engine, in, out, n, far);
      // The worker answers before the next buffer, which takes the answer.
      ASSERT_TRUE(e->WaitServiceIdle());
    };
    WarmUp(*e, each);
    std::vector<float> in(960, 0.1f), out(960), far(960, 0.05f);
    if (serving) {
      // On a loaded machine the first request can outlast the binding's
      // time-out: the switch then comes with a later refresh. The counted
      // buffers start once it has (it builds the pipeline), and the
      // request that timed out was queued at the server before that one.
      for (int b = 0; b < 2000 && e->m_sevPreState.mode != "shared"; ++b) {
        g_fakeNow += 10000;
        each(*e, in.data(), out.data(), 960, far.data());
      }
      EXPECT_EQ(e->m_sevPreState.mode, "shared") << "switched once";
    }
    EXPECT_EQ(e->m_sevCurrState.mode, "shared");
    const int before = modeRequests.load();

    long allocations = 0;
    {
      qktest::CountThisThreadOnly audioThread;
      qktest::g_allocations = 0;
      qktest::g_counting = true;
      for (int b = 0; b < 1000; ++b) {
        g_fakeNow += 10000;
        each(*e, in.data(), out.data(), 960, far.data());
      }
      qktest::g_counting = false;
      allocations = qktest::g_allocations.load();
    }
    EXPECT_EQ(allocations, 0);
    if (serving) {
      EXPECT_EQ(modeRequests.load() - before, 5) << "one request per 200 buffers";
      EXPECT_EQ(e->m_sevCurrState.mode, "shared");
      // A role another stream posted is taken on the audio thread without
      // asking the service there: the worker asks at the next buffer.
      const int atChange = modeRequests.load();
      e->TakeRole(4);
      EXPECT_EQ(e->m_role, "SLAVERY");
      EXPECT_EQ(modeRequests.load(), atChange) << "no request on the audio thread";
      g_fakeNow += 10000;
      each(*e, in.data(), out.data(), 960, far.data());
      EXPECT_EQ(modeRequests.load(), atChange + 1) << "the worker asked at once";
      // Without its worker the stream runs on what it has: the role is
      // taken, and the service is asked neither then nor at the buffers
      // after.
      e->m_refresher.Stop();
      const int withoutWorker = modeRequests.load();
      e->TakeRole(3);
      EXPECT_EQ(e->m_role, "MASTER");
      for (int b = 0; b < 3; ++b) {
        g_fakeNow += 10000;
        each(*e, in.data(), out.data(), 960, far.data());
      }
      EXPECT_EQ(modeRequests.load(), withoutWorker) << "no request on the audio thread";
      EXPECT_EQ(e->m_sevCurrState.mode, "shared");
    }
    e.reset();
    server.reset();
  }
}

// The set the engine makes itself for an internal endpoint, with the
// traditional shared mode answered: with the traditional mask configured and
// its CPU model installed the mode is known and synchronous, so once the
// engine has switched to its chain the reference is queued; without the
// mask the chain runs without it. The mode cache keeps the set's lookups off
// ordinary buffers.
TEST_F(EngineOnTaskEngine, ItsOwnModelSetDecidesWhetherTheTraditionalModeTakesTheReference) {
  qktest::write_file(cfg_ + "QOR_NS_S1M_C.raw", "");
  doubles_.client->edit()->functions = R"(["uplink"])";
  doubles_.client->edit()->answer = {"shared", true, false, "DSP"};
  for (bool mask : {true, false}) {
    SCOPED_TRACE(mask ? "mask_value_trad" : "no mask_value_trad");
    auto e = std::make_shared<DefaultAudioProcessEngine>("default", "{0.0.1.00000000}.{mic}", true);
    e->m_config.config_dir = cfg_;
    e->m_config.config_file_loaded = true;
    e->m_config.has_mask_value_trad = mask;
    e->m_config.multi_instance = false;
    e->SetApoInfo(0, 0);
    std::mutex m;
    std::vector<std::string> lines;
    LogSink old = SetLogSink([&](const std::string&, int, const std::string& line) {
      std::lock_guard<std::mutex> lock(m);
      lines.push_back(line);
    });
    e->InitEngine(2, 2, 48000, 80, 480, 1);
    int32_t unused = 0;
    e->Notify(3, &unused);  // the leader's stream asks the service for its mode
    WarmUp(*e, buffer);
    SetLogSink(old);
    EXPECT_EQ(AllocationsOfOrdinaryBuffers(*e, buffer), 0);

    auto has = [&](const std::string& text) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    auto trad = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("Generate trad shared pipline ", 0) == 0;
    });
    ASSERT_NE(trad, lines.end());
    EXPECT_EQ(trad->find("qorvak_hostnr") != std::string::npos, mask) << "the model's chain";
    EXPECT_EQ(trad->find(cfg_ + "QOR_NS_S1M_C.raw") != std::string::npos, mask);
    auto sw = std::find(lines.begin(), lines.end(), "Switch pipeline: 12");
    ASSERT_NE(sw, lines.end());
    const bool queued = std::find(sw, lines.end(), "Need to use sync write data") != lines.end();
    EXPECT_EQ(queued, mask);
    EXPECT_EQ(has("[GetModeAttr] Not support: shared_trad"), !mask);
  }
}

// The RAW engine passing through with gain and going through its inner
// default engine, and the reduced engine's bypass: no ordinary buffer
// allocates (the service queries every 200th buffer, or every 2000 ms, lie
// outside the buffers counted).
TEST_F(EngineOnTaskEngine, RawAndReducedEnginesAllocateNothingPerBuffer) {
  const auto raw = [&](bool enabled) {
    doubles_.client->edit()->answer = {"shared", true, enabled, "AI"};
    SetEngineServices(doubles_.services());
    auto e = std::make_shared<RawAudioProcessEngine>("raw", "{0.0.1.00000000}.{mic}");
    e->m_config.default_gain = 6.0f;
    e->m_config.multi_instance = false;
    e->SetCallback(2, [](void*) { return 0; });
    e->SetApoInfo(0, 1);
    e->InitEngine(2, 2, 48000, 80, 480, 1);
    int32_t unused = 0;
    e->Notify(3, &unused);
    return e;
  };
  const struct {
    const char* name;
    std::function<std::shared_ptr<AudioProcessEngine>()> make;
  } cases[] = {
      {"RAW pass-through with gain", [&] { return raw(false); }},
      {"RAW through the inner engine", [&] { return raw(true); }},
      {"reduced engine bypass",
       [&] {
         SetEngineServices(doubles_.services());
         auto e = MakeDefaultEngine("default", "{0.0.1.00000000}.{mic}", false);
         e->m_config.default_gain = 6.0f;
         e->SetApoInfo(0, 0);
         e->InitEngine(2, 2, 48000, 80, 480, 1);
         return e;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<AudioProcessEngine> e = c.make();
    WarmUp(*e, buffer);
    // The RAW switch the first buffer asked for is taken on a buffer after
    // the worker's answer: wait for it, then let the switch take hold.
    if (auto* r = dynamic_cast<RawAudioProcessEngine*>(e.get())) {
      ASSERT_TRUE(r->WaitServiceIdle());
      WarmUp(*e, buffer);
    }
    EXPECT_EQ(AllocationsOfOrdinaryBuffers(*e, buffer), 0);
    if (auto* r = dynamic_cast<RawAudioProcessEngine*>(e.get())) {
      EXPECT_EQ(r->m_rawEnable, std::string(c.name) == "RAW through the inner engine");
    }
  }
}

// The speech engine over a pass-through speech module: the two-channel,
// converted four-channel and mono layouts, buffers of one block and of
// other sizes, allocate nothing per buffer.
TEST_F(EngineOnTaskEngine, SpeechEngineAllocatesNothingPerBuffer) {
  env_.set("QK_LIBRARY_PATH", QK_MICFX_PASS_DIR);
  struct Case {
    uint32_t channels, frames;
  };
  for (const Case c : {Case{2, 480}, Case{4, 480}, Case{1, 480}, Case{2, 441}}) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.frames << " frames");
    SetEngineServices(doubles_.services());
    auto e = std::make_shared<SpeechAudioProcessEngine>("speech", "{0.0.1.00000000}.{mic}");
    e->m_config.speech_gain = 3.0f;
    e->InitEngine(c.channels, 2, c.frames == 441 ? 44100 : 48000, 80, c.frames, 0);
    ASSERT_NE(e->m_task, nullptr);
    const uint32_t n = c.channels * c.frames;
    std::vector<float> in(n, 0.1f), out(n), far(2 * c.frames, 0.05f);
    const auto run = [&](int buffers) {
      for (int b = 0; b < buffers; ++b) {
        std::copy(in.begin(), in.end(), out.begin());
        uint32_t count = n, farCount = uint32_t(far.size());
        e->AsyncWriteFarInput(far.data(), &farCount);
        e->AsyncWriteNearInput(out.data(), &count);
        e->AsyncReadOutput(out.data(), &count);
      }
    };
    run(20);
    qktest::CountThisThreadOnly audioThread;
    qktest::g_allocations = 0;
    qktest::g_counting = true;
    run(100);
    qktest::g_counting = false;
    EXPECT_EQ(qktest::g_allocations.load(), 0);
  }
}

}  // namespace
}  // namespace micfx
