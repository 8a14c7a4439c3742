// The deep echo-cancellation core, one 10 ms frame per iteration, with a
// generated network of the model's port sizes: 1600 features through one
// dense sigmoid layer to 160 gains.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "SmAecProcessCore.h"
#include "log.h"
#include "platform/paths.h"
#include "zm2_writer.h"
#include "znn/graph.h"
#include "znn/vec.h"

namespace {

constexpr uint16_t kOpFc = 6;
constexpr uint16_t kLayoutFourRow16 = 272;  // float output needs an interleaved layout

// Builds the model image in memory. The seeded weights make it the same on every run; 160 * 1600
// of them at 16 bits are 512000 bytes.
std::vector<uint8_t> dense_model() {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> d(-300, 300);
  zm2test::Zm2Writer w("deep aec bench");
  w.rw_size = 64 * 1024;
  const int x = w.data("features", QOR_INT16, kZnnMemWork, 4, {1600, 1, 1, 1}, 1600);
  const int g = w.data("gains", QOR_FP32, kZnnMemState, 0, {160, 1, 1, 1}, 160);
  w.input("features", 1600, QOR_FP32, {x, 0, 0, 1600});
  w.output("gains", 160, QOR_FP32, {g, 0, 0, 160});
  std::vector<int16_t> weights(160 * 1600);
  for (auto& v : weights) v = int16_t(d(rng));
  const int wi = w.weight("w", QOR_INT16, 0, {1600, 160, 1, 1}, zm2test::bytes_of(weights), kLayoutFourRow16);
  w.weight("b", QOR_FP32, 0, {160, 1, 1, 1}, zm2test::bytes_of(std::vector<float>(160, 0.1f)));
  // The layer names its weights by the first index and a count of 2, so "b" has to be added right
  // after "w".
  w.layer({"dense", kOpFc, znn::kAfunSigm, 0, {{x, 0, 0, 1600}, {g, 0, 0, 160}}, wi, 2, {1600, 160, 1}});
  return w.build();
}

// The argument is the samples in 10 ms, so 160 means 16000 Hz and 480 means 48000 Hz. The model
// file must be written before load_model runs.
void BM_DeepAecChannelFrame(benchmark::State& st) {
  const int frame_len = int(st.range(0)), rate = frame_len * 100;
  // A writable array, since mkdtemp replaces the X characters in place.
  char root[] = "/tmp/qkbench.XXXXXX";
  if (!::mkdtemp(root)) {
    st.SkipWithError("no state root");
    return;
  }
  ::setenv("QORVAK_ROOT", root, 1);
  log_set_quiet(1);
  const std::string path = platform::native_path("C:\\Windows\\System32\\QorvakConfig\\QOR_SM_DEEPAEC.raw");
  platform::make_dirs(std::string(platform::folder_of(path)));
  const auto image = dense_model();
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
  }
  // Text already buffered has to leave before descriptor 1 is redirected, or it would end up in
  // /dev/null.
  std::fflush(stdout);
  const int saved = ::dup(1), null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);  // the runtime's set-up and profile lines
  qk::common::SmAecProcessCore core;
  const bool ok = core.load_model(1, frame_len);

  std::mt19937 rng(1);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> mic(2 * qk::common::kAecBins), far(static_cast<size_t>(frame_len));
  std::vector<float> out(mic.size());
  for (auto& v : mic) v = d(rng);
  for (auto& v : far) v = 1000.0f * d(rng);
  int delay = 0, mode = 0;
  // A failed load skips the loop but not the clean-up; the error is reported only after standard
  // output and the temporary folder are dealt with.
  if (ok) {
    for (auto _ : st) {
      core.process(out.data(), mic.data(), far.data(), rate, 1, &delay, &mode);
      benchmark::DoNotOptimize(out.data());
    }
  }
  core.release();
  // Flushes the runtime's buffered lines while descriptor 1 still points to /dev/null; after the
  // restore they would mix with the benchmark's report.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null);
  // With an error code, a failed removal does not throw.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (!ok) st.SkipWithError("model not loaded");
}
BENCHMARK(BM_DeepAecChannelFrame)->Arg(160)->Arg(480)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
