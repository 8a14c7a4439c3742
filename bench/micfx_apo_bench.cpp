// The capture APO shell's own cost per 10 ms buffer (48 kHz stereo float):
// the pass-through APOProcess without an engine, its per-buffer lines below
// the log threshold (target: under 2 us), and the shell's share beside an
// engine that does nothing (the near copy, the levels, the two engine
// calls; target: under 20 us). The engine's own cost is micfx_engine_bench.
// And one log line below the threshold (a comparison) and above it
// (composed and queued to the writer, which writes to /dev/null).
// RAW streams: APOProcess with the raw engine passing through with gain,
// through its inner default engine, and passing through while another
// instance's list changes run beside it (the raw engine reports to the
// instance list on every buffer; the audio thread only compares it with
// what the list holds and hands a change to the instance's worker); and
// the reduced default engine's bypass.
// With the default engine on the task engine: APOProcess over the chain of
// pass-through stand-ins and over the echo chain (the real canceller
// first), the shell's share timed apart from the engine's calls (target:
// under 20 us), and the buffer that refreshes the mode while a server
// answers the engine's service requests. And the speaker counter's share of
// a buffer, its detection switched off and on.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "APOAssistant.h"
#include "APOAssistantTesting.h"
#include "AudioProcessEngine.h"
#include "DefaultAudioProcessEngine.h"
#include "DelayLoadHook.h"
#include "RawAudioProcessEngine.h"
#include "RegMonitors.h"
#include "SpeechAudioProcessEngine.h"
#include "TinyDefaultAudioProcessEngine.h"
#include "VoxpipeApi.h"
#include "percentiles.h"
#include "scripted_service.h"
#include "LogPrint.h"
#include "LogPrintTesting.h"
#include "SpeakerDetection.h"
#include "platform/apo.h"
#include "platform/log_writer.h"
#include "platform/rpc.h"
#include "rpc_util.h"
#include "test_root.h"
#include "tests/table_model_set.h"

namespace {

// An engine that takes the buffers and leaves the output as the shell
// copied it.
class IdleEngine : public micfx::AudioProcessEngine {
 public:
  IdleEngine() : AudioProcessEngine("bench", "") {}
};

void BM_PassThroughProcess(benchmark::State& state) {
  const bool with_engine = state.range(0) != 0;
  qktest::ScopedRoot root;
  micfx::CAPOAssistant a;
  APOInitSystemEffects b{};
  b.APOInit.cbSize = sizeof b;
  if (a.Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b)) != S_OK) {
    state.SkipWithError("Initialize failed");
    return;
  }
  UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0x3};
  IAudioMediaType* stereo = nullptr;
  CreateAudioMediaTypeFromUncompressedAudioFormat(&f, &stereo);
  APO_CONNECTION_DESCRIPTOR d{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, stereo, 0};
  APO_CONNECTION_DESCRIPTOR* ds[] = {&d};
  if (a.LockForProcess(1, ds, 1, ds) != S_OK) {
    state.SkipWithError("LockForProcess failed");
    stereo->Release();
    return;
  }
  if (with_engine) micfx::CAPOAssistantTesting::SetEngine(a, std::make_shared<IdleEngine>());
  std::vector<float> in(960, 0.25f), out(960);
  APO_CONNECTION_PROPERTY pin{reinterpret_cast<uintptr_t>(in.data()), 480, BUFFER_VALID,
                              APO_CONNECTION_PROPERTY_SIGNATURE};
  APO_CONNECTION_PROPERTY pout{reinterpret_cast<uintptr_t>(out.data()), 480, BUFFER_VALID,
                               APO_CONNECTION_PROPERTY_SIGNATURE};
  APO_CONNECTION_PROPERTY* pi[] = {&pin};
  APO_CONNECTION_PROPERTY* po[] = {&pout};
  for (auto _ : state) {
    a.APOProcess(1, pi, 1, po);
    benchmark::DoNotOptimize(out.data());
  }
  a.UnlockForProcess();
  stereo->Release();
  state.SetLabel(with_engine ? "the shell's share beside an engine" : "no engine");
}
BENCHMARK(BM_PassThroughProcess)->Arg(0)->Arg(1);

void BM_LogPrint(benchmark::State& state) {
  const bool above = state.range(0) != 0;
  FILE* sink = std::fopen("/dev/null", "ab");
  FILE* old = micfx::log_testing::exchange_log_stream(sink);
  micfx::SetLogLevel(above ? 9 : 0);
  int i = 0;
  for (auto _ : state) micfx::LogPrint("bench", 9, 0, "[%p] APOProcess...,nearFrameNum = [%d]", &i, ++i);
  micfx::SetLogLevel(0);
  platform::logw::close(micfx::log_testing::exchange_log_stream(old));
  state.SetLabel(above ? "above the threshold (queued)" : "below the threshold");
}
BENCHMARK(BM_LogPrint)->Arg(0)->Arg(1);

using Clock = std::chrono::steady_clock;

// Forwards the shell's calls to the engine and keeps the time spent in
// them, so that the rest of APOProcess is the shell's share.
class TimedEngine : public micfx::AudioProcessEngine {
 public:
  explicit TimedEngine(std::shared_ptr<micfx::DefaultAudioProcessEngine> inner)
      : AudioProcessEngine("bench", ""), inner_(std::move(inner)) {}
  void AsyncWriteNearInput(float* samples, uint32_t* count) override {
    const auto t0 = Clock::now();
    inner_->m_captureMasterLevelDb = m_captureMasterLevelDb;
    inner_->m_renderMasterLevel = m_renderMasterLevel;
    inner_->AsyncWriteNearInput(samples, count);
    spent_ += Clock::now() - t0;
  }
  void AsyncReadOutput(float* samples, uint32_t* count) override {
    const auto t0 = Clock::now();
    inner_->AsyncReadOutput(samples, count);
    spent_ += Clock::now() - t0;
  }
  Clock::duration spent_{};
  std::shared_ptr<micfx::DefaultAudioProcessEngine> inner_;
};

class BenchEngine : public micfx::DefaultAudioProcessEngine {
 public:
  BenchEngine() : DefaultAudioProcessEngine("default", "{0.0.1.00000000}.{bench}") {
    set_ = std::make_shared<micfx::TableModelSet>();
    set_->Add("common", "qorvak_hostnr", 2).Add("shared", "qorvak_hostnr", 2);
  }
  std::shared_ptr<micfx::CModelSetBase> CreateModelSet() override {
    DefaultAudioProcessEngine::CreateModelSet();
    return set_;
  }

 private:
  std::shared_ptr<micfx::TableModelSet> set_;
};

// A bench engine initialised as the capture APO does under the block
// given, its own master: the mode is the service's.
std::shared_ptr<BenchEngine> MakeBenchEngine(uint32_t initRecordSize) {
  auto e = std::make_shared<BenchEngine>();
  e->m_config.multi_instance = true;
  e->SetApoInfo(0, 0);
  e->InitEngine(2, 2, 48000, initRecordSize, 480, 1);
  return e;
}

// A server on a private runtime folder that answers every request with
// the "shared" mode of the AI algorithms (requests for other values read
// nothing from it), and the real client bound to it.
struct AnsweringService {
  qktest::ScopedRoot root;
  // Before the server starts: it serves under the runtime folder.
  const bool runtime = ::setenv("QORVAK_RUNTIME_DIR", (root.path() + "/run").c_str(), 1) == 0;
  qkbench::ScriptedService server{
      R"({"Content":{"mode":{"mode":"shared","aec_status":true,"raw_enable":false,)"
      R"("alg_type":"AI","debug":false,"wfc_activate":false}},)"
      R"("Header":{"method":"response","qorvak_rpc_protocol":"RPC/2.1","status":"OK"}})"};
  std::atomic<long>& requests = server.requests;
  // Set, each answer waits this long (a slow service).
  std::atomic<int>& delay_ms = server.delay_ms;
  AnsweringService() {
    micfx::rpc::InitRpcBinding();
    micfx::EngineServices s = micfx::DefaultEngineServices();
    s.client = micfx::rpc::MakeServiceClient();
    micfx::SetEngineServices(s);
  }
  ~AnsweringService() { micfx::SetEngineServices(micfx::DefaultEngineServices()); }
};

// A locked 48 kHz stereo stream whose engine is the default engine on the
// modules of `modules`, in the "shared" mode the service answers.
struct EngineStream {
  micfx::CAPOAssistant a;
  IAudioMediaType* stereo = nullptr;
  std::shared_ptr<BenchEngine> engine;
  std::shared_ptr<TimedEngine> timed;
  std::vector<float> in = std::vector<float>(960), out = std::vector<float>(960);
  APO_CONNECTION_PROPERTY pin{}, pout{};
  APO_CONNECTION_PROPERTY* pi[1] = {&pin};
  APO_CONNECTION_PROPERTY* po[1] = {&pout};
  std::string error;

  explicit EngineStream(const char* modules) {
    ::setenv("QK_LIBRARY_PATH", modules, 1);
    if (!micfx::BindVoxpipeApi(QK_BIN_DIR)) {
      error = "qorvak_voxpipe not found";
      return;
    }
    APOInitSystemEffects b{};
    b.APOInit.cbSize = sizeof b;
    if (a.Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b)) != S_OK) {
      error = "Initialize failed";
      return;
    }
    UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0x3};
    CreateAudioMediaTypeFromUncompressedAudioFormat(&f, &stereo);
    APO_CONNECTION_DESCRIPTOR d{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, stereo, 0};
    APO_CONNECTION_DESCRIPTOR* ds[] = {&d};
    if (a.LockForProcess(1, ds, 1, ds) != S_OK) {
      error = "LockForProcess failed";
      return;
    }
    engine = MakeBenchEngine(56);
    if (engine->m_sevCurrState.mode != "shared" || !engine->m_task) {
      error = "the engine did not take the shared mode";
      return;
    }
    timed = std::make_shared<TimedEngine>(engine);
    micfx::CAPOAssistantTesting::SetEngine(a, timed);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.25f * float((i * 7919) % 200) / 200.0f - 0.125f;
    pin = {reinterpret_cast<uintptr_t>(in.data()), 480, BUFFER_VALID, APO_CONNECTION_PROPERTY_SIGNATURE};
    pout = {reinterpret_cast<uintptr_t>(out.data()), 480, BUFFER_VALID, APO_CONNECTION_PROPERTY_SIGNATURE};
    // Past the first refresh and the task's start.
    for (int i = 0; i < 20; ++i) process();
    engine->WaitServiceIdle();
  }
  ~EngineStream() {
    micfx::CAPOAssistantTesting::SetEngine(a, nullptr);
    timed.reset();
    engine.reset();
    a.UnlockForProcess();
    if (stereo) stereo->Release();
  }
  void process() { a.APOProcess(1, pi, 1, po); }
};

void ReportShares(benchmark::State& state, const TimedEngine& timed, Clock::duration total) {
  const double n = double(state.iterations());
  const double engine_us = std::chrono::duration<double, std::micro>(timed.spent_).count() / n;
  const double total_us = std::chrono::duration<double, std::micro>(total).count() / n;
  state.counters["engine_us"] = engine_us;
  state.counters["shell_us"] = total_us - engine_us;
}

// Ordinary buffers (the refresh every 200th stays out of them).
void BM_ApoProcessWithEngine(benchmark::State& state) {
  const bool echo = state.range(0) != 0;
  AnsweringService service;
  EngineStream s(echo ? QK_MICFX_MODULE_DIR : QK_MICFX_PASS_DIR);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  s.timed->spent_ = {};
  Clock::duration total{};
  for (auto _ : state) {
    if (s.engine->m_refreshCounter == 0) s.engine->m_refreshCounter = 1;
    const auto t0 = Clock::now();
    s.process();
    total += Clock::now() - t0;
    benchmark::DoNotOptimize(s.out.data());
  }
  ReportShares(state, *s.timed, total);
  state.SetLabel(echo ? "echo chain, the real canceller first" : "pass-through chain");
}
BENCHMARK(BM_ApoProcessWithEngine)->Arg(0)->Arg(1);

// The refresh buffer of the pass-through chain: it takes the answer the
// worker left from the last refresh and hands the worker the next query
// (the worker's request to the server runs between the timed buffers).
// Beside it (argument 0) an ordinary buffer timed the same way, after the
// same pause: the difference is the refresh's own cost.
void BM_ApoProcessRefreshBuffer(benchmark::State& state) {
  const bool refresh = state.range(0) != 0;
  AnsweringService service;
  EngineStream s(QK_MICFX_PASS_DIR);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  s.timed->spent_ = {};
  Clock::duration total{};
  const long before = service.requests.load();
  for (auto _ : state) {
    state.PauseTiming();
    s.engine->WaitServiceIdle();
    // Both kinds wait alike, so the caches are as cold for either.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.engine->m_refreshCounter = refresh ? 0 : 1;
    state.ResumeTiming();
    const auto t0 = Clock::now();
    s.process();
    total += Clock::now() - t0;
    benchmark::DoNotOptimize(s.out.data());
  }
  s.engine->WaitServiceIdle();
  ReportShares(state, *s.timed, total);
  state.counters["requests_per_refresh"] =
      double(service.requests.load() - before) / double(state.iterations());
  state.SetLabel(refresh ? "refresh buffer, server answering" : "ordinary buffer, same timing");
}
BENCHMARK(BM_ApoProcessRefreshBuffer)->Arg(0)->Arg(1);

// The speaker counter on the real-time path, its library the scripted
// stand-in beside it: one 960-sample block per call, the switch off (the
// block is passed over; the service asked once in 200 calls, answered here
// at once) or on (copied and counted, no new count to report).
class SwitchAnswer : public micfx::ServiceClient {
 public:
  explicit SwitchAnswer(int32_t on) : on_(on) {}
  int32_t GeneralGet(const std::string&, int32_t& value, const std::string&) override {
    value = on_;
    return 0;
  }
  int32_t GeneralSet(const std::string&, int32_t, const std::string&) override { return 0; }

 private:
  int32_t on_;
};

void BM_SpeakerDetection(benchmark::State& state) {
  const int32_t on = int32_t(state.range(0));
  qktest::ScopedRoot root;
  const std::string folder = root.path() + "/apo";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(QK_SPKCOUNT_STANDIN, folder + "/qorvak_spkcount.so");
  micfx::SpeakerCountDetector detector(48000, 2, 0.05f, 5000, "", folder, std::make_shared<SwitchAnswer>(on));
  if (!detector.Ready()) {
    state.SkipWithError("the stand-in did not load");
    return;
  }
  std::vector<float> block(960, 0.25f);
  for (auto _ : state) detector.Process(block.data(), 960);
  state.SetLabel(on ? "switch on" : "switch off");
}
BENCHMARK(BM_SpeakerDetection)->Arg(0)->Arg(1);

// A locked 48 kHz stereo stream of an instance with no engine of its own
// (no task engine beside the bench), given one.
struct ShellStream {
  micfx::CAPOAssistant a;
  IAudioMediaType* stereo = nullptr;
  std::vector<float> in = std::vector<float>(960), out = std::vector<float>(960);
  APO_CONNECTION_PROPERTY pin{}, pout{};
  APO_CONNECTION_PROPERTY* pi[1] = {&pin};
  APO_CONNECTION_PROPERTY* po[1] = {&pout};
  bool ok = false;

  ShellStream() {
    APOInitSystemEffects b{};
    b.APOInit.cbSize = sizeof b;
    if (a.Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b)) != S_OK) return;
    UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0x3};
    CreateAudioMediaTypeFromUncompressedAudioFormat(&f, &stereo);
    APO_CONNECTION_DESCRIPTOR d{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, stereo, 0};
    APO_CONNECTION_DESCRIPTOR* ds[] = {&d};
    if (a.LockForProcess(1, ds, 1, ds) != S_OK) return;
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.25f * float((i * 7919) % 200) / 200.0f - 0.125f;
    pin = {reinterpret_cast<uintptr_t>(in.data()), 480, BUFFER_VALID, APO_CONNECTION_PROPERTY_SIGNATURE};
    pout = {reinterpret_cast<uintptr_t>(out.data()), 480, BUFFER_VALID, APO_CONNECTION_PROPERTY_SIGNATURE};
    ok = true;
  }
  ~ShellStream() {
    micfx::CAPOAssistantTesting::SetEngine(a, nullptr);
    a.UnlockForProcess();
    if (stereo) stereo->Release();
  }
  void process() { a.APOProcess(1, pi, 1, po); }
};

// What the stream benchmarks set up first (the caller's answering service
// already running): the pass-through modules, the task engine when the
// stream runs a chain, and the locked stream. Null, the benchmark skipped,
// when one of them is missing.
std::unique_ptr<ShellStream> StartShellStream(benchmark::State& state, bool runsChain) {
  ::setenv("QK_LIBRARY_PATH", QK_MICFX_PASS_DIR, 1);
  if (runsChain && !micfx::BindVoxpipeApi(QK_BIN_DIR)) {
    state.SkipWithError("qorvak_voxpipe not found");
    return nullptr;
  }
  auto s = std::make_unique<ShellStream>();
  if (!s->ok) {
    state.SkipWithError("lock failed");
    return nullptr;
  }
  return s;
}

// The raw engine as LoadEngine makes it, callback 2 bound to the instance.
std::shared_ptr<micfx::RawAudioProcessEngine> MakeRaw(micfx::CAPOAssistant& a, bool rawProcess) {
  auto e = std::make_shared<micfx::RawAudioProcessEngine>("raw", "{0.0.1.00000000}.{bench}");
  e->m_config.default_gain = 6.0f;
  e->m_config.raw_process = rawProcess;
  e->m_config.multi_instance = true;
  e->SetCallback(2, [&a](void* rejoin) { return a.HandleLevelChanged(rejoin); });
  e->SetApoInfo(0, 1);
  e->InitEngine(2, 2, 48000, 80, 480, 1);
  return e;
}

// Argument 0: pass-through with gain; 1: through the inner default engine
// (raw_process) on the pass-through chain; 2: pass-through while another
// instance joins and leaves the list beside it, its default engine asking
// the service at each change. Ordinary buffers (the RAW query every 200th
// stays out of them).
void BM_RawProcess(benchmark::State& state) {
  const int kind = int(state.range(0));
  AnsweringService service;
  const std::unique_ptr<ShellStream> stream = StartShellStream(state, kind == 1);
  if (!stream) return;
  ShellStream& s = *stream;
  micfx::CAPOAssistantTesting::SetLevel(s.a, 0);
  auto raw = MakeRaw(s.a, kind == 1);
  micfx::CAPOAssistantTesting::SetEngine(s.a, raw);
  if (kind == 1) {
    // In place of the inner engine the raw engine made: the same default
    // engine with the bench's model set, so that it runs the pass-through
    // chain of the "shared" mode the service answers.
    auto bench = MakeBenchEngine(80);
    raw->m_inner = bench;
    raw->m_task = bench->m_task;
  }
  auto* inner = dynamic_cast<micfx::DefaultAudioProcessEngine*>(raw->m_inner.get());
  std::unique_ptr<EngineStream> other;
  std::atomic<bool> stop{false};
  std::thread changer;
  if (kind == 2) {
    other = std::make_unique<EngineStream>(QK_MICFX_PASS_DIR);
    if (!other->error.empty()) {
      state.SkipWithError(other->error.c_str());
      return;
    }
    // Its engine follows the leadership: Notify 3 and 4 ask the service.
    other->engine->m_config.multi_instance = false;
    micfx::CAPOAssistantTesting::SetEngine(other->a, other->engine);
    micfx::CAPOAssistantTesting::SetLevel(other->a, 1);
    changer = std::thread([&] {
      while (!stop.load()) {
        micfx::CAPOAssistantTesting::Insert(other->a);
        micfx::CAPOAssistantTesting::Remove(other->a);
      }
    });
  }
  for (int i = 0; i < 20; ++i) s.process();
  if (kind == 1 && (!inner || !inner->m_task || inner->m_bypass)) {
    state.SkipWithError("the inner engine runs no chain");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    if (kind == 1 && inner->m_refreshCounter == 0) inner->m_refreshCounter = 1;
    if (raw->m_queryCounter == micfx::RawAudioProcessEngine::kQueryInterval - 1) raw->m_queryCounter = 0;
    const auto t0 = Clock::now();
    s.process();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(s.out.data());
  }
  stop = true;
  if (changer.joinable()) changer.join();
  if (other) micfx::CAPOAssistantTesting::SetEngine(other->a, other->timed);
  qkbench::report_percentiles(state, us);
  state.counters["inner"] = raw->m_rawEnable ? 1 : 0;
  static const char* const labels[] = {"RAW pass-through with gain", "RAW through the inner engine",
                                       "RAW pass-through, another instance's list changes beside"};
  state.SetLabel(labels[kind]);
}
BENCHMARK(BM_RawProcess)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// The reduced default engine's bypass: the gained near audio back in whole
// 10 ms frames (its service query every 2000 ms stays out of the buffers).
void BM_TinyBypassProcess(benchmark::State& state) {
  ShellStream s;
  if (!s.ok) {
    state.SkipWithError("lock failed");
    return;
  }
  auto tiny = std::dynamic_pointer_cast<micfx::TinyDefaultAudioProcessEngine>(
      micfx::MakeDefaultEngine("default", "{0.0.1.00000000}.{bench}", false));
  tiny->m_config.default_gain = 6.0f;
  tiny->SetApoInfo(0, 0);
  tiny->InitEngine(2, 2, 48000, 80, 480, 1);
  micfx::CAPOAssistantTesting::SetEngine(s.a, tiny);
  s.process();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    s.process();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(s.out.data());
  }
  qkbench::report_percentiles(state, us);
  state.SetLabel("reduced engine bypass");
}
BENCHMARK(BM_TinyBypassProcess);

// A SPEECH buffer through the shell, the speech engine on a pass-through
// speech module, beside the bare task call on a block of the same size
// (engine_share_us: the engine's and the shell's share beyond it).
// Argument 1: every buffer a posture buffer, the service answering.
void BM_SpeechProcess(benchmark::State& state) {
  const bool posture = state.range(0) != 0;
  AnsweringService service;
  const std::unique_ptr<ShellStream> stream = StartShellStream(state, true);
  if (!stream) return;
  ShellStream& s = *stream;
  auto e = std::make_shared<micfx::SpeechAudioProcessEngine>("speech", "{0.0.1.00000000}.{bench}");
  e->m_config.enable_doa_3d = posture;
  e->SetApoInfo(0, 0);
  e->InitEngine(2, 2, 48000, 80, 480, 0);
  if (!e->m_task) {
    state.SkipWithError("the engine has no task");
    return;
  }
  std::shared_ptr<micfx::CDoaRegMonitor> monitor;
  if (posture) {
    // The status key is missing here: its watcher ends, and the bench sets
    // the switch itself.
    monitor = micfx::CDoaRegMonitor::GetInstance();
    for (int i = 0; i < 500 && !monitor->Ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    monitor->m_rtt_opened = 1;
  }
  micfx::CAPOAssistantTesting::SetEngine(s.a, e);
  for (int i = 0; i < 20; ++i) s.process();
  std::vector<float> near(960, 0.01f), far(960, 0.0f), result(960);
  std::vector<double> us;
  double bare = 0;
  for (auto _ : state) {
    if (posture) micfx::SpeechAudioProcessEngine::PostureCounter() = 0;
    const auto t0 = Clock::now();
    s.process();
    const auto t1 = Clock::now();
    micfx::Voxpipe().audio_process_float(e->m_task, near.data(), near.size(), far.data(), far.size(), result.data());
    const auto t2 = Clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare += std::chrono::duration<double, std::micro>(t2 - t1).count();
    benchmark::DoNotOptimize(s.out.data());
  }
  if (monitor) monitor->m_rtt_opened = 0;
  micfx::CAPOAssistantTesting::SetEngine(s.a, nullptr);
  qkbench::report_percentiles(state, us);
  double total = 0;
  for (double v : us) total += v;
  const double n = us.empty() ? 1.0 : double(us.size());
  state.counters["bare_task_us"] = bare / n;
  state.counters["engine_share_us"] = (total - bare) / n;
  state.SetLabel(posture ? "SPEECH posture buffer, the service answering" : "SPEECH on a pass-through module");
}
BENCHMARK(BM_SpeechProcess)->Arg(0)->Arg(1)->UseRealTime();

// Every buffer of a stream, the light meter of its leading instance
// included, while the service answers each request after 900 ms: the
// requests wait on the engines' workers, never on the stream. 10,000
// buffers per stream kind; the answers are taken on later buffers.
// Argument 0: DEFAULT on the pass-through chain; 1: RAW pass-through;
// 2: the reduced default engine; 3: SPEECH with the posture and angle
// reports on.
void BM_SlowServiceBuffers(benchmark::State& state) {
  const int kind = int(state.range(0));
  AnsweringService service;
  const std::unique_ptr<ShellStream> stream = StartShellStream(state, kind == 0 || kind == 3);
  if (!stream) return;
  ShellStream& s = *stream;
  std::shared_ptr<micfx::AudioProcessEngine> engine;
  std::shared_ptr<micfx::CDoaRegMonitor> monitor;
  if (kind == 0) {
    engine = MakeBenchEngine(56);
  } else if (kind == 1) {
    engine = MakeRaw(s.a, false);
  } else if (kind == 2) {
    auto tiny = std::dynamic_pointer_cast<micfx::TinyDefaultAudioProcessEngine>(
        micfx::MakeDefaultEngine("default", "{0.0.1.00000000}.{bench}", false));
    tiny->SetApoInfo(0, 0);
    tiny->InitEngine(2, 2, 48000, 80, 480, 1);
    engine = tiny;
  } else {
    auto e = std::make_shared<micfx::SpeechAudioProcessEngine>("speech", "{0.0.1.00000000}.{bench}");
    e->m_config.enable_doa_3d = true;
    e->SetApoInfo(0, 0);
    e->InitEngine(2, 2, 48000, 80, 480, 0);
    monitor = micfx::CDoaRegMonitor::GetInstance();
    for (int i = 0; i < 500 && !monitor->Ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    monitor->m_rtt_opened = 1;
    engine = e;
  }
  micfx::CAPOAssistantTesting::SetEngine(s.a, engine);
  micfx::CAPOAssistantTesting::Meter(s.a).SetClient(micfx::GetServiceClient());
  micfx::CAPOAssistantTesting::Config(s.a).light_ctr = true;
  micfx::CAPOAssistantTesting::SetLevel(s.a, 1);
  micfx::CAPOAssistantTesting::Insert(s.a);
  for (int i = 0; i < 20; ++i) s.process();
  const long before = service.requests.load();
  service.delay_ms = qkbench::ScriptedService::kSlowMs;
  qkbench::time_buffers(state, [&] {
    s.process();
    benchmark::DoNotOptimize(s.out.data());
  });
  state.counters["requests"] = double(service.requests.load() - before);
  state.counters["leader"] = s.a.Leader() ? 1 : 0;
  service.delay_ms = 0;
  if (monitor) monitor->m_rtt_opened = 0;
  micfx::CAPOAssistantTesting::Remove(s.a);
  micfx::CAPOAssistantTesting::SetEngine(s.a, nullptr);
  engine.reset();
  static const char* const labels[] = {"DEFAULT, service answering after 900 ms", "RAW, service answering after 900 ms",
                                       "reduced engine, service answering after 900 ms",
                                       "SPEECH posture and angles, service answering after 900 ms"};
  state.SetLabel(labels[kind]);
}
BENCHMARK(BM_SlowServiceBuffers)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Iterations(10000)->UseRealTime();

// A DEFAULT or a RAW stream's every buffer while the service answers each
// request after 500 ms and a second RAW stream beside it locks and unlocks
// (joins the instance list and leaves it, its engine told to lead or
// follow). For the RAW stream the service's RAW switch flips with every
// parameter answer, and the stream's switch is asked about every 25
// buffers: the stream leaves and rejoins the list and its engine is told
// its role each time. Buffers 2 ms apart for 10 s; p50_us and max_us are
// over every buffer, `switches` counts the flips the stream took. A worst
// buffer below the service's 500 ms never waited for an answer.
// Argument 0: DEFAULT on the pass-through chain; 1: RAW.
void BM_SlowServiceSwitches(benchmark::State& state) {
  const bool raw_stream = state.range(0) != 0;
  qktest::ScopedRoot root;
  ::setenv("QORVAK_RUNTIME_DIR", (root.path() + "/run").c_str(), 1);
  std::atomic<long> flips{0};
  qkbench::ScriptedService service([&](const std::string& request) {
    const bool parameters = request.find("\"GetAlgParams\"") != std::string::npos;
    const bool on = parameters ? (flips.fetch_add(1) % 2) == 0 : (flips.load() % 2) != 0;
    return std::string(R"({"Content":{"value":1,"mode":{"mode":"shared","aec_status":true,"raw_enable":)") +
           (on ? "true" : "false") +
           R"(,"alg_type":"AI","debug":false,"wfc_activate":false}},)"
           R"("Header":{"method":"response","qorvak_rpc_protocol":"RPC/2.1","status":"OK"}})";
  });
  micfx::rpc::InitRpcBinding();
  micfx::EngineServices services = micfx::DefaultEngineServices();
  services.client = micfx::rpc::MakeServiceClient();
  micfx::SetEngineServices(services);
  {
    const std::unique_ptr<ShellStream> stream = StartShellStream(state, true);
    if (!stream) return;
    ShellStream& s = *stream;
    ShellStream other;
    if (!other.ok) {
      state.SkipWithError("lock failed");
      return;
    }
    std::shared_ptr<micfx::AudioProcessEngine> engine;
    std::shared_ptr<micfx::RawAudioProcessEngine> raw;
    if (raw_stream) {
      engine = raw = MakeRaw(s.a, false);
    } else {
      auto e = MakeBenchEngine(56);
      e->m_config.multi_instance = false;  // follows the lead it is given
      engine = e;
    }
    micfx::CAPOAssistantTesting::SetEngine(s.a, engine);
    micfx::CAPOAssistantTesting::SetLevel(s.a, raw_stream ? 0 : 1);
    micfx::CAPOAssistantTesting::Insert(s.a);
    // The second RAW stream: its inner engine leads and follows as it is
    // told, asking the service.
    auto beside = MakeRaw(other.a, false);
    micfx::CAPOAssistantTesting::SetEngine(other.a, beside);
    micfx::CAPOAssistantTesting::SetLevel(other.a, 0);
    for (int i = 0; i < 20; ++i) s.process();
    service.delay_ms = 500;
    std::atomic<bool> stop{false};
    std::thread locker([&] {
      while (!stop.load()) {
        micfx::CAPOAssistantTesting::Insert(other.a);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        micfx::CAPOAssistantTesting::Remove(other.a);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::vector<double> us;
    long switches = 0;
    bool last = raw && raw->m_rawEnable;
    for (auto _ : state) {
      const auto end = Clock::now() + std::chrono::seconds(10);
      for (long b = 0; Clock::now() < end; ++b) {
        if (raw && b % 25 == 0) raw->m_queryCounter = micfx::RawAudioProcessEngine::kQueryInterval - 1;
        const auto t0 = Clock::now();
        s.process();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        benchmark::DoNotOptimize(s.out.data());
        if (raw && raw->m_rawEnable != last) {
          last = raw->m_rawEnable;
          ++switches;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    stop = true;
    locker.join();
    service.delay_ms = 0;
    qkbench::report_percentiles(state, us);
    state.counters["buffers"] = double(us.size());
    state.counters["switches"] = double(switches);
    state.counters["requests"] = double(service.requests.load());
    micfx::CAPOAssistantTesting::Remove(other.a);
    micfx::CAPOAssistantTesting::Remove(s.a);
    micfx::CAPOAssistantTesting::SetEngine(other.a, nullptr);
    micfx::CAPOAssistantTesting::SetEngine(s.a, nullptr);
  }
  micfx::SetEngineServices(micfx::DefaultEngineServices());
  state.SetLabel(raw_stream ? "RAW, its switch flipping, service answering after 500 ms, a RAW stream locking beside"
                            : "DEFAULT, service answering after 500 ms, a RAW stream locking beside");
}
BENCHMARK(BM_SlowServiceSwitches)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
