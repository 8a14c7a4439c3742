#include "VoxpipeApi.h"

#include "AddressRegistry.h"
#include "LogPrint.h"
#include "platform/dynlib.h"

namespace micfx {

VoxpipeApi& Voxpipe() {
  static VoxpipeApi api;
  return api;
}

namespace {
template <typename Fn>
bool bind(platform::LibHandle lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(platform::find_symbol(lib, name));
  if (!fn) LogPrint("MicFx", 4, 0, "qorvak_voxpipe has no %s", name);
  return fn != nullptr;
}
}  // namespace

bool BindVoxpipeApi(const std::string& folder) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "qorvak_voxpipe.so";
  platform::LibHandle lib = platform::load_library(path);
  if (!lib) {
    LogPrint("MicFx", 4, 0, "failed to load %s: %s", path.c_str(),
             platform::last_library_error().c_str());
    return false;
  }
  VoxpipeApi api;
  bool ok = bind(lib, "qorvak_new_qktask", api.new_qktask) &
            bind(lib, "qorvak_get_qktask", api.get_qktask) &
            bind(lib, "qorvak_delete_qktask", api.delete_qktask) &
            bind(lib, "qorvak_stop_task", api.stop_task) &
            bind(lib, "qorvak_reset_pipeline", api.reset_pipeline) &
            bind(lib, "qorvak_set_samplerate", api.set_samplerate) &
            bind(lib, "qorvak_set_far_samplerate", api.set_far_samplerate) &
            bind(lib, "qorvak_set_channels", api.set_channels) &
            bind(lib, "qorvak_set_far_channels", api.set_far_channels) &
            bind(lib, "qorvak_set_delay_ms", api.set_delay_ms) &
            bind(lib, "qorvak_clean_buffer", api.clean_buffer) &
            bind(lib, "qorvak_set_module_parameter", api.set_module_parameter) &
            bind(lib, "qorvak_audio_process_float", api.audio_process_float) &
            bind(lib, "qorvak_set_dump_audio_dir", api.set_dump_audio_dir) &
            bind(lib, "qorvak_set_enable_dump_audio", api.set_enable_dump_audio);
  if (!ok) {
    platform::free_library(lib);
    return false;
  }
  // The library stays loaded for the life of the process: tasks made
  // through it may outlive any one engine.
  Voxpipe() = api;
  // The module host lies beside it; its address registry is what the
  // engines hand their buffers over through.
  BindAddressRegistry(folder);
  return true;
}

}  // namespace micfx
