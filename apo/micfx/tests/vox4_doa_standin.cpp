// Test stand-in of the four-microphone speech module: passes its
// microphones through and, given a registered direction record, writes a
// scripted angle into it on every frame. QK_TEST_DOA_ANGLES lists the
// angles ("30,33,36,200"), each held for QK_TEST_DOA_HOLD frames (default
// 20); the last one stays.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <string>
#include <vector>

#include "DoaRecord.h"
#include "ModuleApi.h"
#include "ProcessAddress.h"
#include "log.h"

namespace {

// Carries one module instance from create, which reads the script and looks up the direction
// record, through each run, which copies the microphones to the output and then stores the current
// angle, to release, which deletes it. Measure, parameter update and reset do nothing, so a reset
// does not restart the script.
struct Standin {
  ModuleConfig cfg;
  std::vector<float> frame;
  // Not owned; while null, run only passes audio.
  DoaStru* rec = nullptr;
  std::vector<float> angles;
  uint64_t hold = 20;
  uint64_t frames = 0;
};

// Scans text instead of parsing JSON: "DOA_STRU":4096 gives 4096, and a missing key or a quoted
// number gives 0, meaning no record.
uint64_t doa_address(const std::string& param) {
  const size_t at = param.find("\"DOA_STRU\"");
  if (at == std::string::npos) return 0;
  const size_t colon = param.find(':', at);
  return colon == std::string::npos ? 0 : std::strtoull(param.c_str() + colon + 1, nullptr, 10);
}

}  // namespace

QK_MODULE_ENTRY_POINTS(qorvak_vox4)

QK_API void* qorvak_vox4_module_create(ModuleConfig config) {
  auto* s = new Standin;
  s->cfg = config;
  s->frame.assign(size_t(config.mic_num) * size_t(config.dependencies[0].len), 0.0f);
  if (const char* list = std::getenv("QK_TEST_DOA_ANGLES")) {
    for (const char* p = list; *p;) {
      char* end = nullptr;
      const float v = std::strtof(p, &end);
      // Text that is no number ends the list: "30,x,36" keeps only 30.
      if (end == p) break;
      s->angles.push_back(v);
      p = *end == ',' ? end + 1 : end;
    }
  }
  if (const char* hold = std::getenv("QK_TEST_DOA_HOLD")) s->hold = std::strtoull(hold, nullptr, 10);
  if (const uint64_t addr = doa_address(config.param)) {
    s->rec = static_cast<DoaStru*>(qk_addr_lookup(addr, sizeof(DoaStru), QK_ADDR_DOA_RECORD));
    if (!s->rec)
      log_error("[qorvak_vox4] DOA_STRU 0x%" PRIx64 " is not a registered direction record", addr);
  }
  return s;
}

QK_API void qorvak_vox4_module_run(void* h, FrameBuffer** fb, uint32_t frame_index) {
  auto* s = static_cast<Standin*>(h);
  const DependDesc& d = s->cfg.dependencies[0];
  FbDataDesc in{d.module.c_str(), d.data_desc.c_str(), s->frame.data(), FB_FLOAT, s->cfg.mic_num, d.len};
  // A failed load stores nothing and leaves the frame count alone, so the script does not advance.
  if (!fb_load_data(*fb, &in, frame_index, s->cfg.module_frame_size)) return;
  FbDataDesc out{"qorvak_vox4", "output", s->frame.data(), FB_FLOAT, s->cfg.mic_num, d.len};
  fb_store_data(*fb, &out);
  if (s->rec && !s->angles.empty()) {
    // With four angles held 20 frames, frames 0 to 19 use index 0, frame 20 index 1, and frame 60
    // onwards index 3; a hold of 0 counts as 1.
    const size_t i = size_t(std::min<uint64_t>(s->frames / (s->hold ? s->hold : 1), s->angles.size() - 1));
    DoaStore(s->rec->doa_angle, s->angles[i]);
  }
  ++s->frames;
}

QK_API void qorvak_vox4_module_measure(void*, FrameBuffer**, uint32_t) {}
QK_API void qorvak_vox4_module_update_param(void*, const char*) {}
QK_API void qorvak_vox4_module_reset(void*, uint64_t, uint64_t, uint64_t) {}
QK_API void qorvak_vox4_module_release(void* h) { delete static_cast<Standin*>(h); }
