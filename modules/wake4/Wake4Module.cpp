// Entry points of the qorvak_wake4 pipeline module. The engine library is
// bound from the module's own folder when a node is created, as a
// delay-loaded import would be; without it the node is not created.
#include <new>
#include <string>

#include "ModuleApi.h"
#include "Wake4.h"
#include "platform/dynlib.h"

using qk::wake4::EngineApi;
using qk::wake4::Wake4;

QK_MODULE_ENTRY_POINTS(qorvak_wake4)

namespace {

// A node with the engine library it holds open.
struct Node {
  platform::LibHandle lib = nullptr;
  Wake4* module = nullptr;
};

template <typename F>
bool bind(platform::LibHandle lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(platform::find_symbol(lib, name));
  return fn != nullptr;
}

}  // namespace

QK_API void* qorvak_wake4_module_create(ModuleConfig config) {
  const std::string self = platform::module_path_of(reinterpret_cast<const void*>(&qorvak_wake4_module_create));
  const std::string folder = self.substr(0, self.find_last_of('/') + 1);
  const std::string path = folder + qk::wake4::kEngineLibrary + ".so";
  platform::LibHandle lib = platform::load_library(path);
  EngineApi api{};
  if (!lib || !bind(lib, "qorvak_aiot_init", api.init) || !bind(lib, "qorvak_aiot_config", api.config) ||
      !bind(lib, "qorvak_aiot_test", api.test) || !bind(lib, "qorvak_aiot_free", api.free)) {
    log_error("[%s] engine %s not usable: %s", config.module_name.c_str(), path.c_str(),
              platform::last_library_error().c_str());
    if (lib) platform::free_library(lib);
    return nullptr;
  }
  auto* node = new (std::nothrow) Node{lib, nullptr};
  if (node) {
    try {
      node->module = new Wake4(config, api);
      return node;
    } catch (const std::bad_alloc&) {
    }
    delete node;
  }
  platform::free_library(lib);
  return nullptr;
}

QK_API void qorvak_wake4_module_run(void* handle, FrameBuffer** fb, uint32_t frame_index) {
  if (handle) static_cast<Node*>(handle)->module->run(fb, frame_index);
}

QK_API void qorvak_wake4_module_measure(void*, FrameBuffer**, uint32_t) {}

QK_API void qorvak_wake4_module_reset(void* handle, uint64_t, uint64_t, uint64_t) {
  if (handle) static_cast<Node*>(handle)->module->reset();
}

QK_API void qorvak_wake4_module_update_param(void* handle, const char* text) {
  if (handle && text) static_cast<Node*>(handle)->module->update_param(text);
}

QK_API void qorvak_wake4_module_release(void* handle) {
  auto* node = static_cast<Node*>(handle);
  if (!node) return;
  delete node->module;  // frees the engine's record first
  platform::free_library(node->lib);
  delete node;
}
