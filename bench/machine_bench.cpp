// Simulated machine: the render endpoint volume as the capture engine reads
// and sets it on its real-time thread every buffer.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include "machine_fixture.h"
#include "platform/machine.h"
#include "test_root.h"

namespace {

namespace pm = platform::machine;

void BM_GetMasterLevel(benchmark::State& state) {
  qktest::ScopedRoot root;
  qktest::machine::write_fixture(root);
  float level = 0;
  for (auto _ : state) {
    pm::get_master_level_db(qktest::machine::kHdmiOut, &level);
    benchmark::DoNotOptimize(level);
  }
}
BENCHMARK(BM_GetMasterLevel);

void BM_SetMasterLevel(benchmark::State& state) {
  qktest::ScopedRoot root;
  qktest::machine::write_fixture(root);
  float level = -20.f;
  for (auto _ : state) {
    level = level == -20.f ? -21.f : -20.f;
    benchmark::DoNotOptimize(pm::set_master_level_db(qktest::machine::kHdmiOut, level));
  }
}
BENCHMARK(BM_SetMasterLevel);

// What one query costs at least: the stat of machine.json (for comparison).
void BM_StatOfTheFile(benchmark::State& state) {
  qktest::ScopedRoot root;
  qktest::machine::write_fixture(root);
  const std::string path = root.path() + "/machine.json";
  struct stat st {};
  for (auto _ : state) benchmark::DoNotOptimize(::stat(path.c_str(), &st));
}
BENCHMARK(BM_StatOfTheFile);

}  // namespace

BENCHMARK_MAIN();
