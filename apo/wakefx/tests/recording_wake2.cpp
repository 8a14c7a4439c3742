// A stand-in of the qorvak_wake2 pipeline module that records what it is
// given and passes its microphones through: "create" per instance in
// $QORVAK_ROOT/wake2_record.txt, and per frame the two microphone and the
// two reference channel blocks (planar floats) appended to
// $QORVAK_ROOT/wake2_in.f32.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ModuleApi.h"

namespace {

struct Recorder {
  ModuleConfig cfg;
  std::vector<float> mic, ref;
  FILE* frames = nullptr;
};

std::string RootFile(const char* name) {
  const char* root = std::getenv("QORVAK_ROOT");
  return root ? std::string(root) + "/" + name : std::string();
}

}  // namespace

QK_MODULE_ENTRY_POINTS(qorvak_wake2)

QK_API void* qorvak_wake2_module_create(ModuleConfig config) {
  auto* r = new Recorder;
  r->cfg = std::move(config);
  const int32_t len = r->cfg.module_frame_size;
  r->mic.assign(size_t(2 * len), 0.0f);
  r->ref.assign(size_t(2 * len), 0.0f);
  if (FILE* f = std::fopen(RootFile("wake2_record.txt").c_str(), "a")) {
    std::fprintf(f, "create\n");
    std::fclose(f);
  }
  r->frames = std::fopen(RootFile("wake2_in.f32").c_str(), "ab");
  return r;
}

QK_API void qorvak_wake2_module_run(void* h, FrameBuffer** fb, uint32_t frame_index) {
  auto* r = static_cast<Recorder*>(h);
  const int32_t len = r->cfg.module_frame_size;
  FbDataDesc mic{"input", "mic", r->mic.data(), FB_FLOAT, 2, len};
  FbDataDesc ref{"input", "ref", r->ref.data(), FB_FLOAT, 2, len};
  if (!fb_load_data(*fb, &mic, frame_index, len) || !fb_load_data(*fb, &ref, frame_index, len)) return;
  if (r->frames) {
    std::fwrite(r->mic.data(), sizeof(float), r->mic.size(), r->frames);
    std::fwrite(r->ref.data(), sizeof(float), r->ref.size(), r->frames);
    std::fflush(r->frames);
  }
  FbDataDesc out{"qorvak_wake2", "output", r->mic.data(), FB_FLOAT, 2, len};
  fb_store_data(*fb, &out);
}

QK_API void qorvak_wake2_module_measure(void*, FrameBuffer**, uint32_t) {}
QK_API void qorvak_wake2_module_update_param(void*, const char*) {}
QK_API void qorvak_wake2_module_reset(void*, uint64_t, uint64_t, uint64_t) {}
QK_API void qorvak_wake2_module_release(void* h) {
  auto* r = static_cast<Recorder*>(h);
  if (r->frames) std::fclose(r->frames);
  delete r;
}
