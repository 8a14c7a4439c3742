/*
 * Holds the one process-wide table of pipeline functions and fills it through a lookup the caller
 * supplies. Both binding functions work on a local table and assign it to the shared one only
 * after the required names are found, so a failed bind leaves the earlier table in force. Other
 * code reaches the entries through Voxpipe().
 */
#include "VoxpipeApi.h"


namespace micfx {

VoxpipeApi& Voxpipe() {
  static VoxpipeApi api;
  return api;
}

namespace {
template <typename Fn>
bool bind(const std::function<void*(const char*, bool)>& lookup, const char* name, Fn& fn) {
  // The field's own type gives the signature and nothing compares it with the function found, so
  // each name must be paired with the right field.
  fn = reinterpret_cast<Fn>(lookup(name, true));
  return fn != nullptr;
}
}  // namespace

bool BindVoxpipeEntries(const std::function<void*(const char* name, bool required)>& lookup) {
  VoxpipeApi api;
  // Stops at the first missing function, as a delayed binding does.
  const bool ok = bind(lookup, "qorvak_new_qktask", api.new_qktask) &&
                  bind(lookup, "qorvak_delete_qktask", api.delete_qktask) &&
                  bind(lookup, "qorvak_stop_task", api.stop_task) &&
                  bind(lookup, "qorvak_reset_pipeline", api.reset_pipeline) &&
                  bind(lookup, "qorvak_clean_buffer", api.clean_buffer) &&
                  bind(lookup, "qorvak_audio_process_float", api.audio_process_float) &&
                  bind(lookup, "qorvak_set_samplerate", api.set_samplerate) &&
                  bind(lookup, "qorvak_set_channels", api.set_channels) &&
                  bind(lookup, "qorvak_set_far_samplerate", api.set_far_samplerate) &&
                  bind(lookup, "qorvak_set_far_channels", api.set_far_channels) &&
                  bind(lookup, "qorvak_set_delay_ms", api.set_delay_ms) &&
                  bind(lookup, "qorvak_set_dump_audio_dir", api.set_dump_audio_dir) &&
                  bind(lookup, "qorvak_set_enable_dump_audio", api.set_enable_dump_audio) &&
                  bind(lookup, "qorvak_set_module_parameter", api.set_module_parameter);
  if (!ok) return false;
  // Optional: it is looked up as not required, and a null result is stored without failing the
  // bind.
  api.get_qktask = reinterpret_cast<decltype(api.get_qktask)>(lookup("qorvak_get_qktask", false));
  Voxpipe() = api;
  return true;
}

bool BindKeywordTaskEntries(const std::function<void*(const char* name, bool required)>& lookup) {
  // Starts from the current table, so entries outside these seven, such as delete_qktask, keep
  // their earlier binding. BindVoxpipeEntries starts from a fresh table instead.
  VoxpipeApi api = Voxpipe();
  const bool ok = bind(lookup, "qorvak_new_qktask", api.new_qktask) &&
                  bind(lookup, "qorvak_reset_pipeline", api.reset_pipeline) &&
                  bind(lookup, "qorvak_set_samplerate", api.set_samplerate) &&
                  bind(lookup, "qorvak_set_channels", api.set_channels) &&
                  bind(lookup, "qorvak_set_far_channels", api.set_far_channels) &&
                  bind(lookup, "qorvak_set_far_samplerate", api.set_far_samplerate) &&
                  bind(lookup, "qorvak_audio_process_float", api.audio_process_float);
  if (!ok) return false;
  Voxpipe() = api;
  return true;
}

}  // namespace micfx
