// The default capture engine's cost per 10 ms buffer at 48 kHz: the entry
// points around the task call, beside the bare task call on the same
// pipeline (pass-through stand-ins, so the difference is the engine's own).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DefaultAudioProcessEngine.h"
#include "EngineServices.h"
#include "DelayLoadHook.h"
#include "LogPrint.h"
#include "VoxpipeApi.h"
#include "platform/paths.h"
#include "tests/table_model_set.h"

namespace {

using namespace micfx;

// Answers every request at once.
class AnsweringClient : public ServiceClient {
 public:
  int32_t GetDeviceType(const std::string&, std::string& type) override {
    type = "unknown";
    return 0;
  }
  // Ignores its request arguments and gives the same answer each time, so runs cannot differ
  // through the service. The word "shared" is also one of the names BenchEngine registers a table
  // under.
  int32_t GetAlgParams(const std::string&, AlgParams& p, const std::string&, uint32_t) override {
    p = {"shared", true, false, "AI", false, false};
    return 0;
  }
};

// Keeps the table set under its concrete type, fills it in the constructor and hands that same
// object out from CreateModelSet, so the tables are fixed here in code.
class BenchEngine : public DefaultAudioProcessEngine {
 public:
  explicit BenchEngine(int mics) : DefaultAudioProcessEngine("default", "{0.0.1.00000000}.{bench}") {
    set_ = std::make_shared<TableModelSet>();
    set_->Add("common", "qorvak_hostnr", mics).Add("shared", "qorvak_hostnr", mics);
  }
  std::shared_ptr<CModelSetBase> CreateModelSet() override {
    // The base version runs for its side effects alone; its result is dropped in favour of set_.
    DefaultAudioProcessEngine::CreateModelSet();
    return set_;
  }

 private:
  std::shared_ptr<TableModelSet> set_;
};

// The lambda runs once, on the first call, and its result is kept: after a failed bind each later
// benchmark is skipped too, with no second try.
bool setup() {
  static bool ok = [] {
    setenv("QK_LIBRARY_PATH", QK_MICFX_PASS_DIR, 1);
    if (!BindVoxpipeApi(QK_BIN_DIR)) return false;
    // Starts from the default services and replaces the client alone, so the others stay as an
    // engine would normally get them.
    EngineServices s = DefaultEngineServices();
    s.client = std::make_shared<AnsweringClient>();
    SetEngineServices(s);
    return true;
  }();
  return ok;
}

// Sets the configuration fields before InitEngine, so that it already sees them. A block is 480
// frames, 10 ms at 48000 Hz, whatever the channel count.
std::unique_ptr<BenchEngine> make_engine(uint32_t channels, int mics) {
  auto e = std::make_unique<BenchEngine>(mics);
  e->m_config.multi_instance = false;
  // A folder that does not exist keeps configuration files of the host machine out of the
  // measurement.
  e->m_config.config_dir = "/nonexistent/";
  e->SetApoInfo(0, 0);
  e->InitEngine(channels, 2, 48000, 80, 480, 1);
  return e;
}

// Times a write and a read in place on one buffer. Sizes count samples over all channels, not
// frames: four channels give 480 * 4 = 1920.
void run_buffers(benchmark::State& state, uint32_t channels, int mics) {
  if (!setup()) {
    state.SkipWithError("qorvak_voxpipe not found");
    return;
  }
  auto e = make_engine(channels, mics);
  std::vector<float> in(480 * channels, 0.1f), out(in.size());
  for (int i = 0; i < 10; ++i) {  // past the first refresh
    uint32_t n = uint32_t(in.size());
    out = in;
    e->AsyncWriteNearInput(out.data(), &n);
    e->AsyncReadOutput(out.data(), &n);
  }
  for (auto _ : state) {
    // Stay clear of the refresh every 200th buffer (measured on its own).
    if (e->m_refreshCounter == 0) e->m_refreshCounter = 1;
    // Both calls take the count by pointer, so it is set afresh for each buffer; the read gets
    // whatever the write left in it.
    uint32_t n = uint32_t(in.size());
    // The engine works in place, so the input is restored first, or each pass would process the
    // previous result. This copy is part of the measured time.
    std::copy(in.begin(), in.end(), out.begin());
    e->AsyncWriteNearInput(out.data(), &n);
    e->AsyncReadOutput(out.data(), &n);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_EngineBufferTwoChannels(benchmark::State& state) { run_buffers(state, 2, 2); }
void BM_EngineBufferFourIntoTwo(benchmark::State& state) { run_buffers(state, 4, 2); }

// The baseline for BM_EngineBufferTwoChannels: the same channel count, rate and block size, but
// calling the task directly.
void BM_BareTaskCall(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("qorvak_voxpipe not found");
    return;
  }
  auto e = make_engine(2, 2);  // for the document of the common pipeline
  // Copied by value, because the slot's text goes away with the engine on the next line.
  const std::string doc = e->m_pipelineSlots[4].pipelineJson;
  e.reset();
  void* task = Voxpipe().new_qktask("micfx-bench-bare", 0);
  // Channels, rates and delay are set first and the pipeline document last, so the pipeline is
  // built with them in place.
  Voxpipe().set_channels(task, 2);
  Voxpipe().set_far_channels(task, 2);
  Voxpipe().set_samplerate(task, 48000);
  Voxpipe().set_far_samplerate(task, 48000);
  Voxpipe().set_delay_ms(task, 15);
  Voxpipe().reset_pipeline(task, doc.c_str());
  // 960 samples are 480 frames of two channels. The far signal is silence, and a separate output
  // buffer means the input needs no restoring.
  std::vector<float> in(960, 0.1f), far(960, 0.0f), out(960);
  for (auto _ : state) {
    Voxpipe().audio_process_float(task, in.data(), in.size(), far.data(), far.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  Voxpipe().delete_qktask(&task);
}

// Forces the counter to 0 before each buffer, so every iteration takes the refresh that
// run_buffers steers around.
void BM_EngineRefreshBuffer(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("qorvak_voxpipe not found");
    return;
  }
  auto e = make_engine(2, 2);
  std::vector<float> in(960, 0.1f), out(960);
  for (auto _ : state) {
    e->m_refreshCounter = 0;
    uint32_t n = 960;
    std::copy(in.begin(), in.end(), out.begin());
    e->AsyncWriteNearInput(out.data(), &n);
    e->AsyncReadOutput(out.data(), &n);
    benchmark::DoNotOptimize(out.data());
  }
}

// Every function word, so that every table of a set is searched.
class AllFunctionsClient : public ServiceClient {
 public:
  int32_t GetFunctionsByEndpoint(const std::string&, std::string& text, const std::string&) override {
    text = R"(["uplink","speaker_extraction","special","hi_quality","distance_aware"])";
    return 0;
  }
  int32_t GetHIDFromEndpoint(const std::string&, std::string& hid) override {
    hid = "VID_1111&PID_2222";
    return 0;
  }
};

// A configuration folder holding a file for every pattern the set searches
// (learnt from its search lines), so each search finds one; removed at exit.
std::string folder_with_every_model(const ApoConfig& base, const std::shared_ptr<ServiceClient>& client) {
  // The static object's destructor deletes the folder at exit. The error code overload keeps a
  // failed removal from throwing there, and the empty check covers a folder that was never made.
  struct Folder {
    std::string path;
    ~Folder() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  };
  static Folder folder;
  std::string& dir = folder.path;
  // The benchmark library may enter a benchmark several times while it settles the iteration
  // count; later entries reuse the filled folder.
  if (!dir.empty()) return dir;
  char tmpl[] = "/tmp/micfx-models-XXXXXX";
  if (!mkdtemp(tmpl)) return {};
  dir = std::string(tmpl) + "/";
  std::set<std::string> paths;
  // The sink refers to the local set of paths, so the old sink must be back in place before this
  // function returns.
  LogSink old = SetLogSink([&](const std::string&, int, const std::string& line) {
    const std::string lead = "SearchModelByMode path : ";
    // Keeps what follows the lead text, less the line's last character.
    if (line.rfind(lead, 0) == 0) paths.insert(line.substr(lead.size(), line.size() - lead.size() - 1));
  });
  ApoConfig cfg = base;
  cfg.config_dir = dir;
  cfg.has_mask_value_trad = true;
  CModelSetInter(cfg, client).InitModelMap("{bench}", {}, {});
  SetLogSink(old);
  for (std::string p : paths) {
    // Puts an x for each star, which gives a name the pattern itself matches: a*b becomes axb.
    for (char& c : p)
      if (c == '*') c = 'x';
    std::ofstream(p).flush();
  }
  return dir;
}

// Builds a new set in each iteration, so no search result carries over. The mask flag matches the
// one used to fill the folder, so the same patterns are searched.
void BM_InitModelMapEveryModelInstalled(benchmark::State& state) {
  auto client = std::make_shared<AllFunctionsClient>();
  ApoConfig cfg;
  cfg.multi_instance = false;
  cfg.has_mask_value_trad = true;
  cfg.config_dir = folder_with_every_model(cfg, client);
  AddressParams addresses{{"apo_callback", 1}, {"hinge_addr", 2}, {"render_vol_addr", 3}};
  ParamRefs refs{{"voiceid", {"spk_em", 4}}, {"camera", {"cam_img_addr", 5}}};
  size_t modes = 0;
  for (auto _ : state) {
    CModelSetInter set(cfg, client);
    set.InitModelMap("{bench}", addresses, refs);
    modes = set.SelectedModels().size();
    benchmark::DoNotOptimize(modes);
  }
  state.counters["modes"] = double(modes);
}

BENCHMARK(BM_InitModelMapEveryModelInstalled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareTaskCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineBufferTwoChannels)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineBufferFourIntoTwo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineRefreshBuffer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
