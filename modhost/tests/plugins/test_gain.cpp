// Test plug-in: scales its first dependency by a gain and stores it as
// "out". Built under three names; two variants are broken on purpose
// (no reset entry point; create returning null).
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ModuleApi.h"

#ifndef QK_TEST_MODULE
#define QK_TEST_MODULE test_gain
#endif
#define QK_STR2(x) #x
#define QK_STR(x) QK_STR2(x)
#define QK_CAT2(a, b) a##b
#define QK_CAT(a, b) QK_CAT2(a, b)
#define ENTRY(suffix) QK_CAT(QK_TEST_MODULE, suffix)

namespace {

struct TestGain {
  ModuleConfig cfg;
  float gain = 1.0f;
  std::vector<float> frame;
  std::string last_param;
  uint64_t runs = 0;
};

// What the last create received, and instances not yet released (chains
// may be built on several threads at once).
std::mutex g_mutex;
ModuleConfig g_last_config;
std::atomic<int> g_live{0};

void read_gain(TestGain* g, const char* text) {
  if (!text) return;
  g->last_param = text;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  auto it = doc.find(QK_STR(QK_TEST_MODULE));
  if (it != doc.end() && it->is_object() && it->contains("gain") && (*it)["gain"].is_number())
    g->gain = (*it)["gain"].get<float>();
}

}  // namespace

QK_MODULE_ENTRY_POINTS(QK_TEST_MODULE)

// Lets tests see what the module received: the last parameter text and
// the number of frames run.
QK_API const char* ENTRY(_test_last_param)(void* h) {
  return static_cast<TestGain*>(h)->last_param.c_str();
}
QK_API uint64_t ENTRY(_test_runs)(void* h) { return static_cast<TestGain*>(h)->runs; }
QK_API const ModuleConfig* ENTRY(_test_last_config)() { return &g_last_config; }
QK_API int ENTRY(_test_live)() { return g_live.load(); }

QK_API void* ENTRY(_module_create)(ModuleConfig config) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_last_config = config;
  }
#ifdef QK_TEST_NULL_CREATE
  return nullptr;
#else
  auto* g = new TestGain;
  g->cfg = config;
  const DependDesc& d = g->cfg.dependencies.front();
  g->frame.assign(size_t(g->cfg.mic_num) * size_t(d.len), 0.0f);
  read_gain(g, g->cfg.param.c_str());
  g->last_param.clear();
  ++g_live;
  return g;
#endif
}

QK_API void ENTRY(_module_run)(void* h, FrameBuffer** fb, uint32_t frame_index) {
  auto* g = static_cast<TestGain*>(h);
  const DependDesc& d = g->cfg.dependencies.front();
  FbDataDesc in{d.module.c_str(), d.data_desc.c_str(), g->frame.data(), FB_FLOAT,
                g->cfg.mic_num, d.len};
  if (!fb_load_data(*fb, &in, frame_index, g->cfg.module_frame_size)) return;
  for (float& v : g->frame) v *= g->gain;
  FbDataDesc out{QK_STR(QK_TEST_MODULE), "out", g->frame.data(), FB_FLOAT, g->cfg.mic_num, d.len};
  fb_store_data(*fb, &out);
  g->runs++;
}

QK_API void ENTRY(_module_measure)(void*, FrameBuffer**, uint32_t) {}

QK_API void ENTRY(_module_update_param)(void* h, const char* text) {
  read_gain(static_cast<TestGain*>(h), text);
}

#ifndef QK_TEST_NO_RESET
QK_API void ENTRY(_module_reset)(void*, uint64_t, uint64_t, uint64_t) {}
#endif

QK_API void ENTRY(_module_release)(void* h) {
  --g_live;
  delete static_cast<TestGain*>(h);
}
