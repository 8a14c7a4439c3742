// The capture APO shell's own cost per 10 ms buffer (48 kHz stereo float)
// when no engine runs: the pass-through APOProcess with its per-buffer
// lines below the log threshold. Target: under 2 us. And one log line
// below the threshold (a comparison) and above it (composed and queued to
// the writer, which writes to /dev/null).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "APOAssistant.h"
#include "LogPrint.h"
#include "LogPrintTesting.h"
#include "platform/apo.h"
#include "platform/log_writer.h"
#include "test_root.h"

namespace {

void BM_PassThroughProcess(benchmark::State& state) {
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
}
BENCHMARK(BM_PassThroughProcess);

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
