// The shipped noise-suppressor documents on the held-out scenes
// (tests/data/ns_scenes: a talker after 1 s of noise alone, pink, babble
// or hum noise at 0, 5 and 10 dB SNR, two or four microphones in an
// unseen room), side by side with speexdsp's preprocess denoiser and
// webrtc-audio-processing's noise suppression (level high) on the first
// microphone: what each takes from noise alone, the SI-SDR it gains, how
// much of the talker's level it keeps (blind to phase, so that a fixed
// high-pass's phase turn is not counted as a quieter talker), what
// clean speech keeps, and the processor time per 10 ms frame. The 16 kHz
// documents run on a 16 kHz copy of the scenes, beside the two
// contenders run at 16 kHz on that copy. Then one Google Benchmark row per
// document: a 10 ms block through the task.
// The documents run their shipped network models (models/), installed in a
// state root of the run's own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log.h"
#include "ns_scenes.h"
#include "qorvak_voxpipe.h"
#include "side_by_side.h"
#include "text_file.h"

namespace {

constexpr int kStoredRate = 48000;

// Where the tables go: the engines print their settings on standard
// output, from the log writer's thread too, so that goes to /dev/null for
// the whole run and the figures to a copy of the original descriptor.
std::FILE* g_out = stdout;

using Doc = qktest::NsDocument;

// The stored set, and its 16 kHz copy for the keyword document; made
// once.
struct SceneSets {
  qktest::NsSceneSet stored, at16;
  const qktest::NsSceneSet& at(int rate) const { return rate == stored.rate ? stored : at16; }
};

const SceneSets* scene_sets(std::string* error) {
  static SceneSets sets;
  static std::string failed;
  static const bool ok = [] {
    if (!qktest::load_ns_scene_set(QK_NS_SCENES_DIR, &sets.stored, &failed)) return false;
    if (sets.stored.rate != kStoredRate) {
      failed = "the stored scene set is not at 48 kHz";
      return false;
    }
    sets.at16 = qktest::resample_ns_scene_set(sets.stored, 16000);
    return true;
  }();
  if (!ok) *error = failed;
  return ok ? &sets : nullptr;
}

// A synchronous task running the document, as the audio host runs it.
class Task {
 public:
  explicit Task(const Doc& d) : doc_(d), frame_(size_t(d.rate / 100)) {
    static int count = 0;
    const std::string key = "ns_contest_" + std::to_string(count++);
    h_ = qorvak_new_qktask(key.c_str(), 0);
    qorvak_set_samplerate(h_, d.rate);
    qorvak_set_channels(h_, d.mics);
    qorvak_set_far_samplerate(h_, d.rate);
    qorvak_set_far_channels(h_, d.refs);
    qorvak_reset_pipeline(h_, qktest::read_file(std::string(QK_PIPELINE_DIR "/") + d.file).c_str());
    ok_ = qorvak_start_task(h_);
    near_.resize(frame_ * size_t(d.mics));
    far_.assign(frame_ * size_t(std::max(1, d.refs)), 0.0f);
    out_.resize(near_.size());
  }
  ~Task() { qorvak_delete_qktask(&h_); }
  bool ok() const { return ok_; }

  // One 10 ms block of planar channels from sample `at`; channel 0 of the
  // output into out.
  void block(const std::vector<std::vector<float>>& mic, size_t at, float* out) {
    for (size_t i = 0; i < frame_; ++i)
      for (size_t c = 0; c < size_t(doc_.mics); ++c) near_[i * size_t(doc_.mics) + c] = mic[c][at + i];
    qorvak_audio_process_float(h_, near_.data(), near_.size(), doc_.refs ? far_.data() : nullptr,
                               doc_.refs ? frame_ * size_t(doc_.refs) : 0, out_.data());
    for (size_t i = 0; i < frame_; ++i) out[i] = out_[i * size_t(doc_.mics)];
  }
  size_t frame() const { return frame_; }

 private:
  Doc doc_;
  size_t frame_;
  void* h_ = nullptr;
  bool ok_ = false;
  std::vector<float> near_, far_, out_;
};

using Runner = std::function<std::vector<float>(const std::vector<std::vector<float>>&, double*)>;

Runner document(const Doc& d) {
  return [d](const std::vector<std::vector<float>>& mic, double* seconds) {
    auto t = std::make_unique<Task>(d);
    std::vector<float> out(mic[0].size(), 0.0f);
    if (!t->ok()) return out;
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at + t->frame() <= out.size(); at += t->frame()) t->block(mic, at, &out[at]);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return out;
  };
}

// The contenders at the set's rate, on microphone 0.
Runner speex(int rate) {
  return [rate](const std::vector<std::vector<float>>& mic, double* seconds) {
    return qkbench::speex_denoise(mic[0], false, 1.0f, seconds, rate);
  };
}

Runner webrtc_ns(int rate) {
  return [rate](const std::vector<std::vector<float>>& mic, double* seconds) {
    return qkbench::webrtc_ns(mic[0], false, 1.0f, seconds, rate);
  };
}

// The table of the documents at the set's rate and the two contenders run
// at that rate on the same scenes.
void contest(const qktest::NsSceneSet& set) {
  struct Contender {
    std::string name;
    int mics;  // the scene's array
    Runner run;
  };
  std::vector<Contender> all;
  for (const Doc& d : qktest::kNsDocuments)
    if (d.rate == set.rate) all.push_back({d.file, d.mics, document(d)});
  all.push_back({"speexdsp preprocess (mic 0)", 2, speex(set.rate)});
  all.push_back({"webrtc NS high (mic 0)", 2, webrtc_ns(set.rate)});
  const size_t frame = size_t(set.rate / 100);

  std::fprintf(g_out,
               "Held-out scenes, %d kHz: noise alone (dB kept), SI-SDR gain (dB) and the talker's level (dB, blind "
               "to phase) at 0/5/10 dB SNR, clean speech's SI-SDR (dB)\n",
               set.rate / 1000);
  std::fprintf(g_out, "%-28s %-7s %21s %21s %21s %12s %9s\n", "", "noise", "noise alone 0/5/10", "SI-SDR gain 0/5/10",
               "talker 0/5/10", "clean SI-SDR", "us/frame");
  for (const Contender& c : all) {
    double seconds = 0.0, frames = 0.0;
    const auto clean_scene = qktest::make_ns_scene(set, c.mics, "", 0.0);
    const auto clean = qktest::ns_figures(set, clean_scene, c.run(clean_scene.noisy, &seconds));
    for (const char* noise : {"pink", "babble", "hum"}) {
      double drop[3], gain[3], talker[3];
      int k = 0;
      for (const double snr : {0.0, 5.0, 10.0}) {
        const auto scene = qktest::make_ns_scene(set, c.mics, noise, snr);
        double s = 0.0;
        const auto f = qktest::ns_figures(set, scene, c.run(scene.noisy, &s));
        seconds += s;
        frames += double(scene.noisy[0].size() / frame);
        drop[k] = -f.noise_drop_db;
        talker[k] = f.coherent_db;
        gain[k++] = f.sdr_out_db - f.sdr_in_db;
      }
      std::fprintf(g_out, "%-28s %-7s %6.1f %6.1f %6.1f  %6.1f %6.1f %6.1f  %6.1f %6.1f %6.1f  %10.1f %9s\n",
                   c.name.c_str(), noise, drop[0], drop[1], drop[2], gain[0], gain[1], gain[2], talker[0], talker[1],
                   talker[2], clean.sdr_out_db, "");
    }
    std::fprintf(g_out, "%-28s %-7s %21s %21s %21s %12s %9.1f\n", c.name.c_str(), "(cost)", "", "", "", "",
                 1e6 * seconds / frames);
  }
}

// One 10 ms block of the pink scene at 0 dB SNR (at the document's rate)
// through a document's task.
void BM_Document(benchmark::State& state) {
  std::string error;
  const SceneSets* sets = scene_sets(&error);
  const Doc& d = qktest::kNsDocuments[state.range(0)];
  state.SetLabel(d.file);
  if (!sets) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto scene = qktest::make_ns_scene(sets->at(d.rate), d.mics, "pink", 0.0);
  auto t = std::make_unique<Task>(d);
  if (!t->ok()) {
    state.SkipWithError("the document did not start");
    return;
  }
  const size_t frame = t->frame();
  std::vector<float> out(frame);
  size_t at = 0;
  for (auto _ : state) {
    t->block(scene.noisy, at, out.data());
    at = at + 2 * frame <= scene.noisy[0].size() ? at + frame : 0;
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Document)->DenseRange(0, int(std::size(qktest::kNsDocuments)) - 1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The per-frame lines are for debugging sessions, not for timing.
  log_set_level(LOG_WARN);
  std::string error;
  const SceneSets* sets = scene_sets(&error);
  if (!sets) {
    std::fprintf(stderr, "ns_contest: %s\n", error.c_str());
    return 1;
  }
  // The documents find their network models where an installation puts
  // them, under a state root of the run's own.
  char root[] = "/tmp/ns_contest.XXXXXX";
  if (!mkdtemp(root) || !qktest::install_models(root) || setenv("QORVAK_ROOT", root, 1) != 0) {
    std::fprintf(stderr, "ns_contest: cannot install the model files under %s\n", root);
    return 1;
  }
  std::fflush(stdout);
  const int saved = dup(1), null = open("/dev/null", O_WRONLY);
  if (saved < 0 || null < 0 || dup2(null, 1) < 0) return 1;
  close(null);
  g_out = fdopen(saved, "w");
  if (!g_out) return 1;
  contest(sets->stored);
  std::fprintf(g_out, "\n");
  contest(sets->at16);
  std::fflush(g_out);
  benchmark::Initialize(&argc, argv);
  // Appending: a file opened again has an offset of its own.
  std::ofstream table("/dev/fd/" + std::to_string(saved), std::ios::app);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&table);
  reporter.SetErrorStream(&table);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
