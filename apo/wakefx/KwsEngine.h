// What the keyword-spotting APO does to prepare its processing: reading the
// installed configuration document (microphone gain, where the digital
// microphones are wired), binding qorvak_voxpipe from the library's own
// folder, and setting up the process's one synchronous "kws_apo" task on
// the pipeline input -> qorvak_wake2 -> output.
#pragma once
#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "BaseModule.h"

namespace wakefx {

// What the configuration document gives an APO object.
struct KwsConfig {
  double micGain = 1.0;
  std::string dmicConn;     // kept when the document names none
  nlohmann::json document;  // the parsed object, or null
};

// Reads the first C:\Windows\System32\QorvakConfig\QOR_CG_* document into
// *config. Without a document, or with one that is no JSON object, the gain
// is 20 dB (10.0) and dmicConn keeps its value; a mic_kws that is no number
// gives 20 dB, a dmic_conn that is no text is ignored. tag: the object's.
void ReadKwsConfig(uint32_t tag, KwsConfig* config);

// Puts this library's folder on the process's library search list.
void LoadEngine();

// The node descriptors an object keeps from one set-up to the next.
struct KwsNodes {
  micfx::ModulePtr input, kws, output;
};

// Binds the task functions (once per process; a failure is tried again at
// the next call), makes or takes the "kws_apo" task, hands it the pipeline
// document and sets its streams up. The task is null when qorvak_voxpipe or
// one of its functions is missing.
void InitEngine(uint32_t tag, KwsNodes* nodes);

// The process's keyword-spotting task (null until a set-up made it).
std::atomic<void*>& KwsTask();

// The configuration document's text as the pipeline document carries it:
// the text less a leading byte-order mark when it parses whole as one JSON
// object, else empty.
std::string MergeParamsOf(const std::string& text);

// Tests: the binding step of InitEngine (true: the task table is bound).
using TaskBinder = bool (*)();
void SetTaskBinderForTesting(TaskBinder binder);

}  // namespace wakefx
