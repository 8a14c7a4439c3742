// Plug-in loader: finds <folder>/<module_name>.so, binds the six entry
// points and keeps every library loaded once per process.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ModuleApi.h"
#include "log.h"
#include "platform/dynlib.h"
#include "platform/paths.h"

namespace {

// Appended to the folder and module name to form both the file name and the registry key.
constexpr const char* kLibrarySuffix = ".so";
// Loader error texts are cut to this many bytes before they are logged; a text of 200 bytes keeps
// its first 127.
constexpr size_t kMaxErrorText = 127;

// Process-wide registry of loaded module libraries, in load order. An entry
// may hold no handle when loading failed; a later build tries again.
class LibraryLoadAndFree {
 public:
  // Runs at process exit, when the static in registry() is destroyed. An entry whose load failed
  // has a null handle; it is not passed to free_library and its line reports 0.
  ~LibraryLoadAndFree() {
    log_debug("~LibraryLoadAndFree");
    for (auto& [path, handle] : libs_) {
      log_debug("free dll : %s.dll begin", path.c_str());
      const bool ok = handle && platform::free_library(handle);
      log_debug("free dll : %s.dll free_succ = [%d]", path.c_str(), ok ? 1 : 0);
    }
    libs_.clear();
  }

  // Lookup, load and insertion as one step under the lock.
  platform::LibHandle get(const std::string& path) {
    // The lock stays held during the load itself. Of two threads asking for the same new path, the
    // second waits and then finds the handle the first one stored.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [p, handle] : libs_) {
      // An entry with a null handle does not count as found, so the search falls through to
      // another load.
      if (p == path && handle) {
        log_debug("dll : %s ,already exist!", path.c_str());
        return handle;
      }
    }
    log_debug("load dll : %s ", path.c_str());
    platform::LibHandle h = platform::load_library(path);
    // The path may already have an entry from a failed attempt. Filling that one keeps a single
    // entry per path, so each library is freed once. A null result is stored too.
    for (auto& [p, handle] : libs_) {
      if (p == path) {
        handle = h;
        return h;
      }
    }
    libs_.emplace_back(path, h);
    return h;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, platform::LibHandle>> libs_;
};

// Built on first use, with the thread-safe initialisation of a local static.
LibraryLoadAndFree& registry() {
  static LibraryLoadAndFree r;
  return r;
}

// Folder of this library's own file, with its trailing separator.
std::string host_folder() {
  // The address of a function in this library identifies the file it was loaded from.
  const std::string path =
      platform::module_path_of(reinterpret_cast<const void*>(&load_module_dll));
  if (path.empty()) return {};
  // For "/opt/host/libx.so" the cut is 9 and the result is "/opt/host/". A file directly under the
  // root gives cut 0 and is refused like a path with no separator.
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos || cut == 0) {
    log_error("path cant find separator ,index = %d", cut == std::string::npos ? -1 : int(cut));
    return {};
  }
  return path.substr(0, cut + 1);
}

// A symbol that is not found becomes a null function pointer, which the caller has to test.
template <typename Fn>
Fn bind_symbol(void* lib, const std::string& name) {
  return reinterpret_cast<Fn>(platform::find_symbol(lib, name.c_str()));
}

// A release, and the built-in nodes' records (never loaded), are routine;
// a module that could not be made is an error.
void discard(LoadLibraryIMP* imp, bool failed) {
  if (failed) {
    log_error("~LoadLibraryIMP");
  } else {
    log_debug("~LoadLibraryIMP");
  }
  // The module's own object goes first, while the record still holds its release function. The
  // library stays loaded, because the registry owns it and other records may share it.
  if (imp->handle && imp->release) imp->release(imp->handle);
  delete imp;
}

}  // namespace

// Returns a record only if the library, all six entry points and a created handle are present,
// otherwise null. The caller owns the record and gives it back through exec_module_release.
QK_API LoadLibraryIMP* load_module_dll(std::string folder, ModuleConfig config) {
  auto* imp = new LoadLibraryIMP;
  imp->config = std::move(config);
  // The parameter has been moved from, so everything below reads the record's copy.
  const ModuleConfig& c = imp->config;

  // A given folder gets a separator here; host_folder() returns one that already ends in it, or an
  // empty string, which leaves just the file name as path.
  if (!folder.empty()) {
    folder += '/';
  } else {
    folder = host_folder();
  }
  const std::string path = folder + c.module_name + kLibrarySuffix;

  // Entries that load nothing keep a null library, so they end at the check below with a null
  // result and only a debug line.
  const bool loads = c.needLoad && c.module_name != "input" && c.module_name != "output";
  if (loads) {
    log_info("load dll : %s ", path.c_str());
    imp->library = registry().get(path);
    if (imp->library) {
      log_info("load %s success", c.module_name.c_str());
    } else {
      std::string err = platform::last_library_error();
      if (err.size() > kMaxErrorText) err.resize(kMaxErrorText);
      log_error("load %s failed [err_str = %s]", path.c_str(), err.c_str());
    }
    if (imp->library) {
      const std::string& m = c.module_name;
      imp->create = bind_symbol<ModuleCreateFn>(imp->library, m + "_module_create");
      if (!imp->create)
        log_error("load symbol failed, error msg: %s\xEF\xBC\x8C" "error code = [%d]",
                  (m + "_module_create").c_str(), platform::kErrorProcNotFound);
      // One table binds the other five entry points through their void* slots. For a module named
      // "gain" the first lookup is "gain_module_run". The loop goes on after a miss, so one
      // attempt logs every missing name.
      struct {
        const char* suffix;
        void** slot;
      } rest[] = {
          {"_module_run", reinterpret_cast<void**>(&imp->run)},
          {"_module_measure", reinterpret_cast<void**>(&imp->measure)},
          {"_module_update_param", reinterpret_cast<void**>(&imp->update_param)},
          {"_module_reset", reinterpret_cast<void**>(&imp->reset)},
          {"_module_release", reinterpret_cast<void**>(&imp->release)},
      };
      for (auto& r : rest) {
        *r.slot = platform::find_symbol(imp->library, (m + r.suffix).c_str());
        if (!*r.slot) log_error("load symbol failed, error msg: %s", (m + r.suffix).c_str());
      }
    }
  }

  // Tried as soon as create is bound, even if another entry point is missing; discard then
  // releases the handle, provided release was found.
  if (imp->create) imp->handle = imp->create(imp->config);
  if (!imp->library || !imp->create || !imp->run || !imp->measure || !imp->update_param ||
      !imp->reset || !imp->release || !imp->handle) {
    discard(imp, loads);
    return nullptr;
  }
  return imp;
}

// Like the other exec calls, ignores a null record.
QK_API void exec_module_run(LoadLibraryIMP* imp, FrameBuffer** fb, uint32_t frame_index) {
  if (imp && imp->run) imp->run(imp->handle, fb, frame_index);
}

QK_API void exec_module_measure(LoadLibraryIMP* imp, FrameBuffer** fb, uint32_t frame_index) {
  if (imp && imp->measure) imp->measure(imp->handle, fb, frame_index);
}

QK_API void exec_module_update_param(LoadLibraryIMP* imp, const char* text) {
  if (imp && imp->update_param) imp->update_param(imp->handle, text);
}

QK_API void exec_module_reset(LoadLibraryIMP* imp, uint64_t a, uint64_t b, uint64_t c) {
  if (imp && imp->reset) imp->reset(imp->handle, a, b, c);
}

// The record is gone after this call, but its library stays in the registry, so loading the same
// path again reuses the handle.
QK_API void exec_module_release(LoadLibraryIMP* imp) {
  if (!imp) return;
  discard(imp, false);
}

QK_API void exec_module_set_frame_callback(LoadLibraryIMP*, uint64_t, uint64_t, uint64_t) {}
