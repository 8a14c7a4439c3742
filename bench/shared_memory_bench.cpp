// The shared state document as the mode commands read it and the device
// monitor merges into it: a document of a few sessions (about 1 KB), read
// whole, and a one-member merge, with the named mutex taken each time.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "shared_state.h"
#include "logging/logging.h"
#include "running_apps.h"
#include "test_root.h"

namespace {

std::u16string units(const std::string& bytes) {
  std::u16string out;
  for (char c : bytes) out.push_back(char16_t(int16_t(int8_t(c))));
  return out;
}

std::u16string typical_document() {
  nlohmann::json doc;
  for (int i = 0; i < 6; ++i)
    doc["audio_sessions"].push_back(
        {{"app_name", "app" + std::to_string(i) + ".exe"}, {"apo_handle", 1000 + i},
         {"app_is_ringing", i == 0}, {"session_state", 1}, {"pid", 4000 + i}});
  doc["render_sessions"] = doc["audio_sessions"];
  doc["deviceid"] = "{0.0.1.00000000}.{6b0c8f2e-2a4c-4d43-9a55-3f0a5c1d7e21}";
  doc["state"] = 1;
  doc["uplink_effect"] = true;
  return units(doc.dump());
}

struct Block {
  qktest::ScopedRoot root;
  Block() {
    InitializeSharedMemory();
    WriteToSharedMemory(typical_document().c_str());
  }
  ~Block() {
    RemoveSharedMemoryName();
    ReleaseSharedMemory();
  }
};

void BM_ReadDocument(benchmark::State& state) {
  Block block;
  for (auto _ : state) benchmark::DoNotOptimize(ReadFromSharedMemory());
}
BENCHMARK(BM_ReadDocument);

void BM_MergeOneMember(benchmark::State& state) {
  Block block;
  const std::u16string change = units(R"({"deviceid":"{0.0.1.00000000}.{x}","state":8})");
  for (auto _ : state) benchmark::DoNotOptimize(WriteToSharedMemory(change.c_str()));
}
BENCHMARK(BM_MergeOneMember);

void BM_RunningApps(benchmark::State& state) {
  Block block;
  for (auto _ : state) benchmark::DoNotOptimize(_GetRuningApps());
}
BENCHMARK(BM_RunningApps);

}  // namespace

BENCHMARK_MAIN();
