/*
 * Hands out downlink noise-suppression tasks and takes them back. A request rebuilds the model
 * tables, picks the parameter text by whether a task is already out, gets a task from the pool
 * under a key made from the request, module and parameter text, and resets its pipeline unless the
 * pool reports the same key. Each successful request must be matched by one ReleaseQKTask, since
 * the in-use count steers the next choice. One mutex covers whole requests and is taken before the
 * configuration's own.
 */
#include "QKTaskManager.h"

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "ApoConfig.h"
#include "Config.h"
#include "DownlinkLog.h"
#include "PipelineDescription.h"
#include "PipelineModules.h"
#include "TaskManager.h"
#include "VoxpipeApi.h"
#include "platform/paths.h"

namespace spkfx {
namespace {

constexpr const char* kSelectSource = "QKTaskManager.cpp";

// The played stream is the noise suppressor's only input: it takes the
// input node's first output, not the capture chain's three.
class DownlinkCNSModule : public micfx::VoipCNSModule {
 public:
  int GetInputNum() const override { return 1; }
};
class DownlinkGNSModule : public micfx::VoipGNSModule {
 public:
  int GetInputNum() const override { return 1; }
};

void WriterLine(const char* line) { DownlinkLog(kSelectSource, __LINE__, 0, false, "%s", line); }

// inUse counts the tasks SelectLocked has handed out; cache maps a task key to its finished
// pipeline text. get and release, when set, replace the pool path.
struct Manager {
  std::mutex mu;
  int inUse = 0;
  std::map<std::string, std::string> cache;
  QKTaskManager::Get get;
  QKTaskManager::Release release;
};
Manager& TheManager() {
  static Manager m;
  return m;
}

// The configuration document's text when it is a JSON object; anything
// else would break every pipeline built with it.
std::string MergeText() {
  const std::string name = micfx::FindFirstMatchingFile(std::string(kDownlinkConfigFolder) + "QOR_CG_*");
  if (name.empty()) return {};
  // Serves only as a file reader; it gets no nodes or records.
  micfx::PipelineDescription read;
  if (!read.LoadMergeParams(platform::native_path(std::string(kDownlinkConfigFolder) + name))) return {};
  const nlohmann::json doc = nlohmann::json::parse(read.merge_params, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    DownlinkLog(kSelectSource, __LINE__, 0, false, "config text is not a json object, merge_params left out");
    return {};
  }
  return read.merge_params;
}

void* SelectLocked(Manager& m, uint32_t channels, int sampleRate, bool async, const std::string& endpoint) {
  const micfx::ModulePtr input = std::make_shared<micfx::InputModule>();
  const micfx::ModulePtr output = std::make_shared<micfx::OutputModule>();
  InitModelTables();
  BuildModuleParams(0);
  const DownlinkConfig config = CurrentDownlinkConfig();

  // The first task runs the chosen model. Without multi-instance, a request made while another
  // task is out gets the common text and qorvak_hostnr.
  const bool enable = config.multiInstance || m.inUse == 0;
  const std::optional<std::string> param = ModuleParamText(enable ? "enable" : "common");
  // Leaves before a task is taken from the pool, so there is nothing to give back or count.
  if (!param) return nullptr;
  micfx::ModulePtr noise;
  std::string moduleName;
  if (enable) {
    const ModelCandidate record = GetModelRecord("enable");
    if (record.moduleName == "qorvak_accelnr") {
      noise = std::make_shared<DownlinkGNSModule>();
      moduleName = "qorvak_accelnr";
    } else {
      noise = std::make_shared<DownlinkCNSModule>();
      moduleName = record.moduleName;
    }
  } else {
    noise = std::make_shared<DownlinkCNSModule>();
    moduleName = "qorvak_hostnr";
  }
  noise->SetParam(*param);
  DownlinkLog(kSelectSource, __LINE__, 0, false, "device is %s,qktask count = %d", config.device.c_str(), m.inUse);

  // The parameter text is part of the key, so a new model path or mask value leads to a new
  // pipeline. Two channels at 48000 with async on give 2|48000|1| followed by endpoint, module and
  // text.
  const std::string key = std::to_string(channels) + "|" + std::to_string(sampleRate) + "|" + (async ? "1" : "0") +
                          "|" + endpoint + "|" + moduleName + "|" + *param;
  bool sameKey = false;
  CTaskManager& pool = DownlinkTaskPool();
  void* task = pool.GetQKTask(key, async, &sameKey);
  if (!task) return nullptr;
  const VoxpipeApi& vp = Voxpipe();
  // Done before the same-key return, so a reused task is given its rate too.
  if (vp.set_samplerate) vp.set_samplerate(task, sampleRate);
  if (sameKey) {
    DownlinkLog(kSelectSource, __LINE__, 0, false, "reuse same-key qktask, skip reset pipeline");
    ++m.inUse;
    return task;
  }
  micfx::common_param common;
  // Any rate other than 16000 is described as 48000, so 44100 is written as 48000.
  common.samplerate = sampleRate == 16000 ? 16000 : 48000;
  common.mic_num = int32_t(channels);
  common.ref_num = 0;
  common.out_num = int32_t(channels);
  common.ori_frame_ms = 10;
  common.fb_scale_factor = 1;
  common.fb_item_scale_factor = 1;
  std::string pipeline;
  if (auto it = m.cache.find(key); it != m.cache.end()) {
    pipeline = it->second;
    DownlinkLog(kSelectSource, __LINE__, 0, false, "reuse cached pipeline");
  } else {
    const micfx::io_desc io{1, "", "", ""};
    micfx::PipelineDescription desc;
    desc.SetLogSink(&WriterLine).SetIoDesc(&io).SetCommonParam(&common);
    desc.AddModule(input).AddModule(noise).AddModule(output);
    desc.merge_params = MergeText();
    pipeline = micfx::WritePipelineDescription(desc);
    m.cache[key] = pipeline;
    DownlinkLog(kSelectSource, __LINE__, 0, false, "build new pipeline");
  }
  DownlinkLog(kSelectSource, __LINE__, 0, false, "pipeline = %s", pipeline.c_str());
  DownlinkLog(kSelectSource, __LINE__, 0, false, "reset pipeline for qktask");
  if (vp.reset_pipeline) vp.reset_pipeline(task, pipeline.c_str());
  // Recorded after the reset, so the key names the pipeline the task was last given.
  pool.SetTaskKey(task, key);
  ++m.inUse;
  return task;
}

}  // namespace

void* QKTaskManager::GetQKTask(uint32_t channels, int sampleRate, bool async, const std::string& endpoint) {
  Manager& m = TheManager();
  std::lock_guard<std::mutex> lock(m.mu);
  // The replacement runs with mu held, so it must not call back into this class. Its tasks are not
  // counted in inUse.
  if (m.get) return m.get(channels, sampleRate, async, endpoint);
  return SelectLocked(m, channels, sampleRate, async, endpoint);
}

void QKTaskManager::ReleaseQKTask(void* task) {
  if (!task) return;
  Manager& m = TheManager();
  std::lock_guard<std::mutex> lock(m.mu);
  if (m.get) {
    if (m.release) m.release(task);
    return;
  }
  const VoxpipeApi& vp = Voxpipe();
  // Cleaned while the task is still held, before the pool can hand it on.
  if (vp.clean_buffer) vp.clean_buffer(task, 10);
  DownlinkTaskPool().ReleaseTask(task);
  --m.inUse;
}

void QKTaskManager::LoadConfig() {
  Manager& m = TheManager();
  std::lock_guard<std::mutex> lock(m.mu);
  LoadDownlinkConfig();
}

int QKTaskManager::InUseCount() {
  Manager& m = TheManager();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.inUse;
}

// Change the source only while no task is out: a release goes to the source set at that time, not
// to the one that made the task.
void QKTaskManager::SetSource(Get get, Release release) {
  Manager& m = TheManager();
  std::lock_guard<std::mutex> lock(m.mu);
  m.get = std::move(get);
  m.release = std::move(release);
}

void QKTaskManager::ResetForTesting() {
  Manager& m = TheManager();
  std::lock_guard<std::mutex> lock(m.mu);
  m.inUse = 0;
  m.cache.clear();
  DownlinkTaskPool().ClearForTesting();
}

}  // namespace spkfx
