// Echo-cancellation module per 10 ms frame at 48 kHz, two microphones and
// two references (the same far end on both): each canceller alone, and the
// whole module as a plug-in of the module host from the repository's echo
// pipeline documents. Every row runs the same recording and reports what
// the canceller removed and what it left of the near end:
//   erle_db        echo return loss enhancement, far end only, converged
//   near_level_db  output over near-end level, near end only
//   near_sdr_db    near end over (output - near end), near end only
//   per_mic        time per frame and microphone
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ModuleManager.h"
#include "SmcAec.h"
#include "WebAec.h"
#include "echo_signals.h"
#include "log.h"

namespace {

using echotest::kFrame;
constexpr int kMics = 2;

const echotest::Recording& recording() {
  static const echotest::Recording r = echotest::make_recording(700, 300, 250, 240, 21);
  return r;
}

ModuleConfig config(bool smc) {
  ModuleConfig c;
  c.samplerate = 48000;
  c.mic_num = kMics;
  c.ref_num = 2;
  c.module_frame_ms = 10;
  c.module_frame_size = kFrame;
  c.module_name = "qorvak_echoguard";
  c.param = smc ? R"({"smc_aec":true})" : "{}";
  c.output = {"output_linear", "output_nlp"};
  c.dependencies = {{"input", "mic", 3, kFrame}, {"input", "ref", 3, kFrame}};
  return c;
}

const char* kVolume = R"({"qorvak_echoguard":{"volume_value":50}})";

void fill_frame(const echotest::Recording& r, size_t f, std::vector<float>& mic, std::vector<float>& ref) {
  for (int m = 0; m < kMics; ++m) std::memcpy(&mic[size_t(m) * kFrame], &r.mic[size_t(m)][f * kFrame], kFrame * 4);
  std::memcpy(&ref[0], &r.far[f * kFrame], kFrame * 4);
  std::memcpy(&ref[kFrame], &r.far[f * kFrame], kFrame * 4);
}

void report(benchmark::State& state, const std::vector<std::vector<float>>& out, size_t nominal_latency) {
  const echotest::Recording& r = recording();
  const size_t latency = echotest::find_latency(r, out[0], nominal_latency);
  const echotest::Figures f = echotest::measure(r, out, 400, latency);
  state.counters["erle_db"] = f.erle_db;
  state.counters["near_level_db"] = f.near_level_db;
  state.counters["near_sdr_db"] = f.near_sdr_db;
  state.counters["per_mic"] = benchmark::Counter(double(state.iterations()) * kMics,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One canceller alone on the recording; the figures come from a first full
// pass, the timing from the frames after it (the state keeps adapting).
template <typename Canceller>
void canceller_frames(benchmark::State& state, bool smc, size_t latency) {
  const echotest::Recording& r = recording();
  log_set_level(LOG_WARN);
  Canceller aec;
  aec.Init(config(smc));
  aec.update_param(kVolume);
  std::vector<float> mic(kMics * kFrame), ref(2 * kFrame);
  std::vector<std::vector<float>> out(kMics);
  for (size_t f = 0; f < r.frames(); ++f) {
    fill_frame(r, f, mic, ref);
    aec.run(mic.data(), ref.data());
    for (int m = 0; m < kMics; ++m)
      out[size_t(m)].insert(out[size_t(m)].end(), aec.nlp_output() + m * kFrame, aec.nlp_output() + (m + 1) * kFrame);
  }
  size_t f = 0;
  for (auto _ : state) {
    fill_frame(r, f, mic, ref);
    aec.run(mic.data(), ref.data());
    benchmark::DoNotOptimize(aec.nlp_output()[0]);
    if (++f == r.frames()) f = 0;
  }
  report(state, out, latency);
  log_set_level(LOG_TRACE);
}

void BM_CWebAec(benchmark::State& state) { canceller_frames<CWebAec>(state, false, 384); }
void BM_CSmcAec(benchmark::State& state) { canceller_frames<CSmcAec>(state, true, 480); }

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Sink {
  std::vector<std::vector<float>>* out = nullptr;
  static void cb(const OutputFrame* frame, void* user) {
    auto* s = static_cast<Sink*>(user);
    if (!s->out) return;
    for (size_t m = 0; m < s->out->size(); ++m)
      (*s->out)[m].insert((*s->out)[m].end(), frame->data + m * kFrame, frame->data + (m + 1) * kFrame);
  }
};

// The whole module in a chain input -> qorvak_echoguard -> output.
void module_frames(benchmark::State& state, const char* document, size_t latency) {
  const echotest::Recording& r = recording();
  log_set_level(LOG_WARN);
  const std::string doc = read_text(std::string(QK_PIPELINE_DIR "/") + document);
  ModuleManager* mm = module_manager_create(doc.c_str(), 0);
  if (!module_manager_get_frame_buffer_point(mm)) {
    state.SkipWithError("pipeline document not built");
    module_manager_release(mm);
    return;
  }
  std::vector<std::vector<float>> out(kMics);
  Sink sink{&out};
  module_manager_register_output_frame_callback(mm, Sink::cb, &sink);
  module_manager_update_param(mm, kVolume, 0);
  std::vector<float> mic(kMics * kFrame), ref(2 * kFrame);
  ModuleFrameInput in{mic.data(), ref.data(), 0, 0};
  for (size_t f = 0; f < r.frames(); ++f) {
    fill_frame(r, f, mic, ref);
    module_manager_process_frame(mm, &in);
  }
  sink.out = nullptr;
  size_t f = 0;
  for (auto _ : state) {
    fill_frame(r, f, mic, ref);
    module_manager_process_frame(mm, &in);
    if (++f == r.frames()) f = 0;
  }
  module_manager_release(mm);
  if (out[0].size() == r.frames() * kFrame) report(state, out, latency);
  log_set_level(LOG_TRACE);
}

void BM_EchoGuardModule_WebRtc(benchmark::State& state) { module_frames(state, "echo_48k.json", 384); }
void BM_EchoGuardModule_Smc(benchmark::State& state) { module_frames(state, "echo_48k_smc.json", 480); }
// Echo module followed by the CPU noise suppressor (type 100).
void BM_EchoNsPipeline(benchmark::State& state) { module_frames(state, "echo_ns_48k.json", 864); }

}  // namespace

BENCHMARK(BM_CWebAec)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CSmcAec)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoGuardModule_WebRtc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoGuardModule_Smc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoNsPipeline)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
