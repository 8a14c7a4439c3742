// CPU noise-suppression module per 10 ms frame at 48 kHz, two microphones:
// the module's own work around a strategy that runs no network (type 101
// without a model bin: a unity mask), and the front suppressor (type 100).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "QKCNS.h"
#include "log.h"

namespace {

void module_frames(benchmark::State& state, int type) {
  log_set_level(LOG_WARN);
  ModuleConfig cfg;
  cfg.samplerate = 48000;
  cfg.mic_num = 2;
  cfg.module_frame_size = 480;
  cfg.module_name = "qorvak_hostnr";
  cfg.param = "{\"qorvak_hostnr\": {\"model_lists\": [{\"model_type\": " + std::to_string(type) +
              ", \"model_path\": \"\"}], \"current_model_type\": " + std::to_string(type) + "}}";
  qk::hostnr::QKCNS m(cfg);
  uint32_t n = 0;
  for (auto _ : state) {
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 480; ++i)
        m.input_bufs[0][size_t(c * 480 + i)] = 0.1f * std::sin(0.037f * float(n * 480 + i)) + 0.01f * float(c);
    m.input_bufs[1] = m.input_bufs[0];
    m.run();
    ++n;
  }
  log_set_level(LOG_TRACE);
}

void BM_HostNrModule_NoNetwork(benchmark::State& state) { module_frames(state, 101); }
void BM_HostNrModule_FrontNs(benchmark::State& state) { module_frames(state, 100); }

}  // namespace

BENCHMARK(BM_HostNrModule_NoNetwork)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostNrModule_FrontNs)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
