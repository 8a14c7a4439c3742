#include "KwsEngine.h"

#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "ApoConfig.h"
#include "DelayLoad.h"
#include "PipelineDescription.h"
#include "PipelineModules.h"
#include "VoxpipeApi.h"
#include "WakeFxLog.h"
#include "platform/dynlib.h"
#include "platform/library_search.h"
#include "platform/paths.h"

namespace wakefx {
namespace {

constexpr const char* kEngineSource = "KwsEngine.cpp";
constexpr const char* kConfigFolder = "C:\\Windows\\System32\\QorvakConfig";
constexpr const char* kVoxpipe = "qorvak_voxpipe.so";
constexpr double kDefaultDb = 20.0;

// The native path of the first configuration document, or "" when none
// matches. Both readers take the same one: the directory search's first.
std::string ConfigPath() {
  const std::string name = micfx::FindFirstMatchingFile(std::string(kConfigFolder) + "\\QOR_CG_*");
  if (name.empty()) return {};
  return platform::native_path(std::string(kConfigFolder) + "\\" + name);
}

void* DelayLoadFailureHook(unsigned code, apodelay::DelayLoadInfo* info) {
  return apodelay::TraceLogFailureHookAction(code, info, reinterpret_cast<const void*>(&DelayLoadFailureHook),
                                             WakeTraceLog());
}

apodelay::OnceBinding g_binding;

bool BindTaskFunctions() {
  return g_binding.Bind(kVoxpipe, &DelayLoadFailureHook, &micfx::BindKeywordTaskEntries);
}

std::atomic<TaskBinder> g_binder{&BindTaskFunctions};

void WriterLine(const char* line) { WakeLog(kEngineSource, __LINE__, 0, false, "%s", line); }

}  // namespace

std::atomic<void*>& KwsTask() {
  static std::atomic<void*> task{nullptr};
  return task;
}

void SetTaskBinderForTesting(TaskBinder binder) { g_binder.store(binder ? binder : &BindTaskFunctions); }

void ReadKwsConfig(uint32_t tag, KwsConfig* config) {
  double db = kDefaultDb;
  config->document = nullptr;
  const std::string path = ConfigPath();
  std::ifstream in;
  if (!path.empty()) in.open(path);
  if (!in.is_open()) {
    WakeLog(kEngineSource, __LINE__, tag, false, "failed to open config file.");
  } else {
    // One value is read; text after it does not matter. A document that
    // is no JSON object counts as absent.
    nlohmann::json doc;
    try {
      in >> doc;
    } catch (const nlohmann::json::exception&) {
      doc = nullptr;
    }
    if (!doc.is_object()) {
      WakeLog(kEngineSource, __LINE__, tag, false, "config file is no JSON object: taken as absent.");
    } else {
      config->document = std::move(doc);
      const nlohmann::json& d = config->document;
      if (auto it = d.find("mic_kws"); it != d.end() && it->is_number()) db = it->get<double>();
      if (auto it = d.find("dmic_conn"); it != d.end() && it->is_string()) {
        config->dmicConn = it->get<std::string>();
        WakeLog(kEngineSource, __LINE__, tag, false, "DMIC Connected to [%s] for enabling HWKWS", config->dmicConn.c_str());
      }
    }
  }
  WakeLog(kEngineSource, __LINE__, tag, false, "Set mic kws level to [ %f ]DB", db);
  config->micGain = double(powf(10.0f, float(db) / 20.0f));
  WakeLog(kEngineSource, __LINE__, tag, false, "Calculate rate, mic_gain [ %f ]", config->micGain);
}

void LoadEngine() {
  // Read into a buffer of the size the path has always been given.
  char name[260] = {};
  const std::string own = platform::module_path_of(reinterpret_cast<const void*>(&DelayLoadFailureHook));
  own.copy(name, sizeof name - 1);
  std::string folder = name;
  const size_t slash = folder.find_last_of("/\\");
  if (slash != std::string::npos) folder.resize(slash);
  WakeLog(kEngineSource, __LINE__, 0, false, "LoadEngine: WAKE FX Path is %s", folder.c_str());
  platform::add_library_folder(folder);
}

std::string MergeParamsOf(const std::string& text) {
  std::string body = text;
  if (body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
  // Pasted unquoted into the pipeline document: anything but one whole
  // object would break the document around it.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  return body;
}

void InitEngine(uint32_t tag, KwsNodes* nodes) {
  WakeLog(kEngineSource, __LINE__, tag, true, "InitEngine Begin...");
  if (!g_binder.load()()) {
    // Without the task library the stream still runs: buffers pass
    // through with the gain applied.
    KwsTask().store(nullptr);
    WakeLog(kEngineSource, __LINE__, tag, false, "qorvak_voxpipe is not bound: no task.");
    WakeLog(kEngineSource, __LINE__, tag, true, "InitEngine end...");
    return;
  }
  const micfx::VoxpipeApi& vp = micfx::Voxpipe();
  void* task = vp.new_qktask("kws_apo", 0);
  KwsTask().store(task);

  nodes->input = std::make_shared<micfx::InputModule>();
  nodes->output = std::make_shared<micfx::OutputModule>();
  nodes->kws = std::make_shared<micfx::KWS2Mic>();
  const micfx::common_param common{16000, 2, 2, 2, 10, 1, 1};
  nodes->output->AddDepend(nodes->kws->GetOutputs()[0]);
  const std::vector<std::string> inputs = nodes->input->GetOutputs();
  nodes->kws->AddDepend(inputs[0]).AddDepend(inputs[1]);
  const micfx::io_desc io{};
  micfx::PipelineDescription desc;
  desc.SetLogSink(&WriterLine).SetIoDesc(&io).SetCommonParam(&common);
  desc.AddModule(nodes->input).AddModule(nodes->kws).AddModule(nodes->output);

  const std::string path = ConfigPath();
  if (!path.empty() && desc.LoadMergeParams(path)) {
    const std::string raw = std::move(desc.merge_params);
    desc.merge_params = MergeParamsOf(raw);
    if (desc.merge_params.empty() && !raw.empty())
      WakeLog(kEngineSource, __LINE__, tag, false, "config file is no JSON object: merge_params left out.");
  }
  const std::string text = micfx::WritePipelineDescription(desc);
  vp.reset_pipeline(task, text.c_str());
  WakeLog(kEngineSource, __LINE__, tag, true, "InitEngine end...");
  vp.set_samplerate(task, 16000);
  vp.set_channels(task, 2);
  vp.set_far_channels(task, 2);
  vp.set_far_samplerate(task, 16000);
}

}  // namespace wakefx
