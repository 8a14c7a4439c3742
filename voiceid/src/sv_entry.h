// The CPU network's entries, with the results the exports drop.
#pragma once
#include <string>

#include "sv_model.h"

namespace qkvid {

struct SvHandle {
  SvModelState* state;
};

// sv_run's work; true when the network ran and wrote the embedding.
bool sv_run_file(SvHandle* h, const std::string& pcm_path, int sample_rate, const SvParams* params,
                 float* embedding);

// The process-wide parameter block of the parameter-file constructor.
SvParams* process_params();

}  // namespace qkvid
