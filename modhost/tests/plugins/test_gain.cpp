// Test plug-in: scales its first dependency by a gain and stores it as
// "out". Built under several names; two variants are broken on purpose
// (no reset entry point; create returning null), and test_block can hold a
// frame until the test releases it or spin a set time per frame. The
// pass-through variant (QK_TEST_PASS_OUTPUTS) stands in for a real module:
// it scales the echo canceller's residual-suppressed output when it has
// one, else its first dependency that is not an echo reference, and stores
// it under every output its node declares.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ModuleApi.h"
#include "gain_param.h"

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
  int spin_us = 0;  // busy time per frame (test_block)
  size_t dep = 0;   // the dependency passed on
  std::vector<std::pair<std::string, std::string>> outputs;  // module, data_desc
};

// What the last create received, and instances not yet released (chains
// may be built on several threads at once).
std::mutex g_mutex;
ModuleConfig g_last_config;
std::atomic<int> g_live{0};
std::atomic<int> g_created{0};
std::atomic<int> g_released{0};

#ifdef QK_TEST_BLOCKING
// A frame that starts while held waits inside run until released.
std::mutex g_hold_mutex;
std::condition_variable g_hold_cv;
bool g_hold = false;
int g_blocked = 0;  // frames waiting inside run
#endif

void read_gain(TestGain* g, const char* text) {
  if (!text) return;
  g->last_param = text;
  qk_test_plugin::read_gain_param(text, QK_STR(QK_TEST_MODULE), &g->gain, &g->spin_us);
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
QK_API int ENTRY(_test_created)() { return g_created.load(); }
QK_API int ENTRY(_test_released)() { return g_released.load(); }

#ifdef QK_TEST_BLOCKING
// hold 1: the next frames wait inside run; hold 0: they run and any waiting
// frame is let go.
QK_API void ENTRY(_test_hold)(int hold) {
  std::lock_guard<std::mutex> lock(g_hold_mutex);
  g_hold = hold != 0;
  g_hold_cv.notify_all();
}
// 1 once a frame waits inside run, 0 when none did within timeout_ms.
QK_API int ENTRY(_test_wait_blocked)(int timeout_ms) {
  std::unique_lock<std::mutex> lock(g_hold_mutex);
  return g_hold_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return g_blocked > 0; })
             ? 1
             : 0;
}
#endif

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
#ifdef QK_TEST_PASS_OUTPUTS
  for (size_t i = 0; i < g->cfg.dependencies.size(); ++i) {
    const std::string& desc = g->cfg.dependencies[i].data_desc;
    if (desc != "ref" && desc != "refer") {
      g->dep = i;
      break;
    }
  }
  // A suppressor after the echo canceller hears its residual-suppressed
  // output, as the module it stands in for does.
  for (size_t i = 0; i < g->cfg.dependencies.size(); ++i) {
    if (g->cfg.dependencies[i].data_desc == "output_nlp") {
      g->dep = i;
      break;
    }
  }
  // "<module>.<data_desc>.<type>.<dim>"
  for (const std::string& out : g->cfg.output) {
    const size_t a = out.find('.');
    const size_t b = a == std::string::npos ? a : out.find('.', a + 1);
    if (b != std::string::npos) g->outputs.emplace_back(out.substr(0, a), out.substr(a + 1, b - a - 1));
  }
#endif
  const DependDesc& d = g->cfg.dependencies[g->dep];
  g->frame.assign(size_t(g->cfg.mic_num) * size_t(d.len), 0.0f);
  read_gain(g, g->cfg.param.c_str());
  g->last_param.clear();
  ++g_live;
  ++g_created;
  return g;
#endif
}

QK_API void ENTRY(_module_run)(void* h, FrameBuffer** fb, uint32_t frame_index) {
  auto* g = static_cast<TestGain*>(h);
  const DependDesc& d = g->cfg.dependencies[g->dep];
  FbDataDesc in{d.module.c_str(), d.data_desc.c_str(), g->frame.data(), FB_FLOAT,
                g->cfg.mic_num, d.len};
  if (!fb_load_data(*fb, &in, frame_index, g->cfg.module_frame_size)) return;
#ifdef QK_TEST_BLOCKING
  {
    std::unique_lock<std::mutex> lock(g_hold_mutex);
    if (g_hold) {
      ++g_blocked;
      g_hold_cv.notify_all();
      g_hold_cv.wait(lock, [] { return !g_hold; });
      --g_blocked;
    }
  }
  if (g->spin_us > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(g->spin_us);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
#endif
  for (float& v : g->frame) v *= g->gain;
#ifdef QK_TEST_PASS_OUTPUTS
  for (const auto& [module, desc] : g->outputs) {
    FbDataDesc out{module.c_str(), desc.c_str(), g->frame.data(), FB_FLOAT, g->cfg.mic_num, d.len};
    fb_store_data(*fb, &out);
  }
#else
  FbDataDesc out{QK_STR(QK_TEST_MODULE), "out", g->frame.data(), FB_FLOAT, g->cfg.mic_num, d.len};
  fb_store_data(*fb, &out);
#endif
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
  ++g_released;
  delete static_cast<TestGain*>(h);
}
