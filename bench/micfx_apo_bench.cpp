// The capture APO shell's own cost per 10 ms buffer (48 kHz stereo float):
// the pass-through APOProcess without an engine, its per-buffer lines below
// the log threshold (target: under 2 us), and the shell's share beside an
// engine that does nothing (the near copy, the levels, the two engine
// calls; target: under 20 us). The engine's own cost is micfx_engine_bench.
// And one log line below the threshold (a comparison) and above it
// (composed and queued to the writer, which writes to /dev/null).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "APOAssistant.h"
#include "APOAssistantTesting.h"
#include "AudioProcessEngine.h"
#include "LogPrint.h"
#include "LogPrintTesting.h"
#include "platform/apo.h"
#include "platform/log_writer.h"
#include "test_root.h"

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

}  // namespace

BENCHMARK_MAIN();
