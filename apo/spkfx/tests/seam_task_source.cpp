// Compiled into a test build of QorvakSpkFx.so only: fills the task seam
// with a task on the pipeline document the test wrote to
// <state root>/spkfx_pipeline.json (none: no task), and deletes the task
// when the stream gives it back.
#include <atomic>
#include <string>

#include "QKTaskManager.h"
#include "VoxpipeApi.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace {

std::atomic<int> g_made{0};

void* MakeTask(uint32_t, int, bool async, const std::string&) {
  std::string doc;
  int error = 0;
  if (platform::read_whole_file(platform::root() + "/spkfx_pipeline.json", false, &doc, &error) !=
      platform::ReadResult::kOk)
    return nullptr;
  const spkfx::VoxpipeApi& vp = spkfx::Voxpipe();
  if (!vp.new_qktask) return nullptr;
  const std::string key = "SpkFxSeam-" + std::to_string(g_made++);
  void* task = vp.new_qktask(key.c_str(), async ? 1 : 0);
  if (task) vp.reset_pipeline(task, doc.c_str());
  return task;
}

void DeleteTask(void* task) {
  const spkfx::VoxpipeApi& vp = spkfx::Voxpipe();
  vp.clean_buffer(task, 10);
  vp.delete_qktask(&task);
}

__attribute__((constructor)) void InstallSeam() { spkfx::QKTaskManager::SetSource(&MakeTask, &DeleteTask); }

}  // namespace
