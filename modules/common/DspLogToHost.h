// The DSP kernels' lines of a module, routed into the module host's log at
// their own level and with the kernel's file and line, where the module's
// other lines are. Each module installs it once, when it is loaded:
//   const bool kDspLogRouted = (qk::dsp::set_log_sink(&modcommon::DspLineToHost), true);
#pragma once
#include "qk_dsp_log.h"

namespace modcommon {

void DspLineToHost(qk::dsp::LogLevel level, const char* file, int line, const char* text);

}  // namespace modcommon
