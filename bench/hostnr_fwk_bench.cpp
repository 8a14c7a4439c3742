// The built-in model runner, one 10 ms frame per iteration, for each type.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "fwk_runner.h"
#include "fwk_test_model.h"

namespace {

// Starts a runner on a random model with a fixed seed and times repeated calls on the same two
// random spectra. The memory handle must be set up over the aligned block before the runner starts
// from it, and the block is declared first so that it outlives the runner.
void BM_FwkRunnerFrame(benchmark::State& st) {
  const int type = int(st.range(0));
  const auto blob = fwktest::random_model(type, 77).blob();
  struct alignas(32) Block {
    uint8_t bytes[51200];
  };
  auto block = std::make_unique<Block>();
  nn_arena arena{};
  nn_mem_handle mem{};
  auto runner = std::make_unique<dnn_fwk_state>();
  // The set-up lines go to /dev/null.
  std::fflush(stdout);
  const int saved = ::dup(1), null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  nn_memory_init(&mem, &arena, block->bytes, int32_t(sizeof block->bytes));
  const uint16_t status = dnn_fwk_init(runner.get(), &mem, type, blob.data(), blob.size());
  // Flushing while descriptor 1 still points at /dev/null discards the buffered set-up text; after
  // the restore it would reach the real output.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null);
  runner->prof_flags = 0;  // no profile lines inside the measurement
  if (status != 0) {
    st.SkipWithError("runner start failed");
    return;
  }
  std::mt19937 rng(1);
  const auto x0 = fwktest::random_spectrum(rng), x1 = fwktest::random_spectrum(rng);
  const float* in[2] = {x0.data(), x1.data()};
  float gains[fwktest::kBins];
  for (auto _ : st) {
    dnn_fwk_process(runner.get(), in, gains);
    benchmark::DoNotOptimize(gains);
  }
}
BENCHMARK(BM_FwkRunnerFrame)->Arg(101)->Arg(102)->Arg(103)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
