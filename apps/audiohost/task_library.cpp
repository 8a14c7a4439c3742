/*
 * Finds two shared libraries beside the binary that contains this code, loads them and fills a
 * table of function pointers. The folder comes from the address of a function defined here, and
 * each function is then looked up by name. Loading has to come before binding, and the first
 * failure ends the work with its message in error.
 */
#include "task_library.h"


#include "platform/dynlib.h"
#include "platform/paths.h"

namespace audiohost {
namespace {

constexpr const char* kVoxpipe = "qorvak_voxpipe.so";
constexpr const char* kModhost = "qorvak_modhost.so";

// Fn is deduced from the table's field, and the cast takes that type as given, so the name passed
// must belong to the function the field was declared from.
template <class Fn>
bool bind(platform::LibHandle h, const char* library, const char* name, Fn* out, std::string* error) {
  void* s = platform::find_symbol(h, name);
  if (!s) {
    *error = std::string(library) + " has no function " + name + " (error " +
             std::to_string(platform::kErrorProcNotFound) + ")";
    return false;
  }
  *out = reinterpret_cast<Fn>(s);
  return true;
}

bool load(const std::string& folder, const char* library, platform::LibHandle* h, std::string* error) {
  *h = platform::load_library(folder + library);
  if (!*h) {
    *error = "cannot load " + std::string(library) + " from " + (folder.empty() ? "." : folder) + ": " +
             platform::last_library_error();
    return false;
  }
  return true;
}

}  // namespace

bool bindTaskLibrary(TaskLibrary* lib, std::string* error) {
  const std::string self = platform::module_path_of(reinterpret_cast<const void*>(&bindTaskLibrary));
  if (self.empty()) {
    *error = "cannot find the folder of this program";
    return false;
  }
  // load puts this directly in front of the file name, so it has to be empty or end with its
  // separator.
  const std::string folder(platform::folder_of(self));
  // The task library first: a missing module host beside it fails its load
  // and the message names the dependency.
  platform::LibHandle vox = nullptr, mod = nullptr;
  if (!load(folder, kVoxpipe, &vox, error) || !load(folder, kModhost, &mod, error)) return false;
  // Filled apart from *lib, so a failure halfway leaves the caller's table as it was.
  TaskLibrary b;
  // The && chain stops at the first missing function, so error names that one.
  const bool ok = bind(vox, kVoxpipe, "qorvak_new_qktask", &b.new_qktask, error) &&
                  bind(vox, kVoxpipe, "qorvak_delete_qktask", &b.delete_qktask, error) &&
                  bind(vox, kVoxpipe, "qorvak_set_samplerate", &b.set_samplerate, error) &&
                  bind(vox, kVoxpipe, "qorvak_set_channels", &b.set_channels, error) &&
                  bind(vox, kVoxpipe, "qorvak_set_far_samplerate", &b.set_far_samplerate, error) &&
                  bind(vox, kVoxpipe, "qorvak_set_far_channels", &b.set_far_channels, error) &&
                  bind(vox, kVoxpipe, "qorvak_reset_pipeline", &b.reset_pipeline, error) &&
                  bind(vox, kVoxpipe, "qorvak_start_task", &b.start_task, error) &&
                  bind(vox, kVoxpipe, "qorvak_set_module_parameter", &b.set_module_parameter, error) &&
                  bind(vox, kVoxpipe, "qorvak_clean_buffer", &b.clean_buffer, error) &&
                  bind(vox, kVoxpipe, "qorvak_audio_process_float", &b.audio_process_float, error) &&
                  bind(vox, kVoxpipe, "qorvak_write_audio", &b.write_audio, error) &&
                  bind(vox, kVoxpipe, "qorvak_write_farend_audio", &b.write_farend_audio, error) &&
                  bind(vox, kVoxpipe, "qorvak_read_buffer", &b.read_buffer, error) &&
                  bind(mod, kModhost, "log_add_fp", &b.log_add_fp, error) &&
                  bind(mod, kModhost, "log_set_level", &b.log_set_level, error) &&
                  bind(mod, kModhost, "log_set_quiet", &b.log_set_quiet, error) &&
                  bind(mod, kModhost, "log_flush", &b.log_flush, error);
  if (!ok) return false;  // the loads stay: a second load of either only counts up
  *lib = b;
  return true;
}

}  // namespace audiohost
