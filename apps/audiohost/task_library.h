// The task interface of qorvak_voxpipe and the module host's log calls,
// bound at run time from the host's own folder. The host links neither
// library: a process that already held qorvak_modhost.so would let an APO
// beside which it is missing load anyway, and an APO run must get both
// only through the APO.
#pragma once
#include <string>

#include "log.h"
#include "qorvak_voxpipe.h"

namespace audiohost {

struct TaskLibrary {
  decltype(&::qorvak_new_qktask) new_qktask = nullptr;
  decltype(&::qorvak_delete_qktask) delete_qktask = nullptr;
  decltype(&::qorvak_set_samplerate) set_samplerate = nullptr;
  decltype(&::qorvak_set_channels) set_channels = nullptr;
  decltype(&::qorvak_set_far_samplerate) set_far_samplerate = nullptr;
  decltype(&::qorvak_set_far_channels) set_far_channels = nullptr;
  decltype(&::qorvak_reset_pipeline) reset_pipeline = nullptr;
  decltype(&::qorvak_start_task) start_task = nullptr;
  decltype(&::qorvak_set_module_parameter) set_module_parameter = nullptr;
  decltype(&::qorvak_clean_buffer) clean_buffer = nullptr;
  decltype(&::qorvak_audio_process_float) audio_process_float = nullptr;
  decltype(&::qorvak_write_audio) write_audio = nullptr;
  decltype(&::qorvak_write_farend_audio) write_farend_audio = nullptr;
  decltype(&::qorvak_read_buffer) read_buffer = nullptr;
  decltype(&::log_add_fp) log_add_fp = nullptr;
  decltype(&::log_set_level) log_set_level = nullptr;
  decltype(&::log_set_quiet) log_set_quiet = nullptr;
  decltype(&::log_flush) log_flush = nullptr;
};

// Loads qorvak_voxpipe.so and qorvak_modhost.so from the folder of this
// program (links resolved) and binds every call above. The libraries stay
// loaded for the rest of the process (the module host's log thread runs
// inside it). False with a message naming the library or function that is
// missing; a later call after a success binds nothing again.
bool bindTaskLibrary(TaskLibrary* lib, std::string* error);

}  // namespace audiohost
