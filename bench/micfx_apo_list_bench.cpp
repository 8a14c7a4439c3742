// Rows of the capture APO's leader and photo work per 10 ms buffer (48 kHz
// stereo float, an engine that does nothing, so the rows show the shell's
// share): a non-leader's APOProcess; the leader's, whose meter sums channel
// 0; the buffer on which the meter reports to the running service
// (QorvakKeeper on a private state root; p99 should stay under 1 ms); and
// the buffer that refreshes the camera photo with its mutex free (under
// 20 us).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "APOAssistant.h"
#include "APOAssistantTesting.h"
#include "AudioProcessEngine.h"
#include "LightEffectCtr.h"
#include "machine_fixture.h"
#include "percentiles.h"
#include "platform/apo.h"
#include "platform/ipc.h"
#include "rpc_util.h"
#include "run_program.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using micfx::CAPOAssistantTesting;
using Clock = std::chrono::steady_clock;

// A locked stream of an instance with an engine that does nothing.
struct LockedStream {
  qktest::ScopedRoot root;
  micfx::CAPOAssistant a;
  IAudioMediaType* stereo = nullptr;
  APO_CONNECTION_DESCRIPTOR d{};
  std::vector<float> in = std::vector<float>(960, 0.25f), out = std::vector<float>(960);
  APO_CONNECTION_PROPERTY pin{}, pout{};
  APO_CONNECTION_PROPERTY* pi[1] = {&pin};
  APO_CONNECTION_PROPERTY* po[1] = {&pout};
  bool ok = false;

  LockedStream() {
    qktest::write_file(root.path() + "/machine.json", R"({"endpoints": []})");
    APOInitSystemEffects b{};
    b.APOInit.cbSize = sizeof b;
    if (a.Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b)) != S_OK) return;
    UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0x3};
    CreateAudioMediaTypeFromUncompressedAudioFormat(&f, &stereo);
    d = {APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, stereo, 0};
    APO_CONNECTION_DESCRIPTOR* ds[] = {&d};
    if (a.LockForProcess(1, ds, 1, ds) != S_OK) return;
    CAPOAssistantTesting::SetEngine(a, std::make_shared<micfx::AudioProcessEngine>("bench", ""));
    pin = {reinterpret_cast<uintptr_t>(in.data()), 480, BUFFER_VALID, APO_CONNECTION_PROPERTY_SIGNATURE};
    pout = {reinterpret_cast<uintptr_t>(out.data()), 480, BUFFER_VALID, APO_CONNECTION_PROPERTY_SIGNATURE};
    ok = true;
  }
  ~LockedStream() {
    a.UnlockForProcess();
    if (stereo) stereo->Release();
  }
  void process() { a.APOProcess(1, pi, 1, po); }
};

// A non-leader, then the leader with light_ctr on (the meter sums every
// buffer; the reports, every 10th buffer, go to no service here and fail at
// once).
void BM_ApoProcess(benchmark::State& state) {
  const bool leader = state.range(0) != 0;
  LockedStream s;
  if (!s.ok) {
    state.SkipWithError("lock failed");
    return;
  }
  if (leader) {
    CAPOAssistantTesting::SetLevel(s.a, 1);
    CAPOAssistantTesting::Config(s.a).light_ctr = true;
    CAPOAssistantTesting::Insert(s.a);
  }
  for (auto _ : state) {
    s.process();
    benchmark::DoNotOptimize(s.out.data());
  }
  state.SetLabel(leader ? "leader, meter on" : "not the leader");
}
BENCHMARK(BM_ApoProcess)->Arg(0)->Arg(1);

// The meter's report buffer against the running service: each timed call is
// the 10th buffer, whose SetRMS goes out.
void BM_MeterReportBuffer(benchmark::State& state) {
  qktest::ScopedRoot root;
  ::setenv("QORVAK_RUNTIME_DIR", (root.path() + "/run").c_str(), 1);
  qktest::write_file(root.path() + "/machine.json", qktest::machine::fixture_json());
  fs::create_directories(root.path() + "/bin");
  for (const char* f : {"QorvakKeeper", "qorvak_platform.so", "QorvakVoiceId.so"})
    fs::copy_file(std::string(QK_BIN_DIR) + "/" + f, root.path() + "/bin/" + f);
  const pid_t pid = qktest::spawn_program(root.path() + "/bin/QorvakKeeper", {}, "/dev/null", "/dev/null");
  micfx::rpc::InitRpcBinding();
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end && micfx::rpc::SetRMS(0, "RMSLevel") != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  micfx::CLightEffectCtr meter;
  meter.SetClient(micfx::rpc::MakeServiceClient());
  std::vector<float> in(960, 0.25f);
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < micfx::CLightEffectCtr::kReportBuffers - 1; ++i) meter.Process(in.data(), 480, 2, false);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    meter.Process(in.data(), 480, 2, false);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  qkbench::report_percentiles(state, us);
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    qktest::wait_program(pid);
  }
}
BENCHMARK(BM_MeterReportBuffer)->UseRealTime();

// The buffer that refreshes the photo (interval 1: every buffer), the
// camera's frame index moving so the 48 KB photo is copied each time.
void BM_PhotoRefreshBuffer(benchmark::State& state) {
  LockedStream s;
  if (!s.ok) {
    state.SkipWithError("lock failed");
    return;
  }
  auto camera = platform::ipc::SharedMemory::create_named(micfx::kPhotoFrameName, micfx::kPhotoRecordBytes, true);
  if (!camera) {
    state.SkipWithError("no photo record");
    return;
  }
  CAPOAssistantTesting::Config(s.a).enable_take_photo = true;
  CAPOAssistantTesting::Config(s.a).photo_interval = 1;
  CAPOAssistantTesting::SetUpPhoto(s.a);
  auto* record = static_cast<uint32_t*>(camera->data());
  record[0] = 1;
  std::vector<double> us;
  for (auto _ : state) {
    ++record[2];
    const auto t0 = Clock::now();
    s.process();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  qkbench::report_percentiles(state, us);
  camera->remove_name();
}
BENCHMARK(BM_PhotoRefreshBuffer);

}  // namespace
