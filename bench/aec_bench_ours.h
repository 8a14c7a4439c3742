// Our echo canceller behind plain functions, so that the benchmark's main
// file never sees its names next to the system library's ones.
#pragma once

#include <stddef.h>

namespace aecbench {

struct Ours;
Ours* ours_create(int rate);
void ours_free(Ours* ours);
// One 10 ms call of one 16 kHz band (160 samples): far in, mic in, out =
// suppressed output, lin = linear-stage output.
void ours_process(Ours* ours, const float* far, const float* mic, float* out, float* lin);

}  // namespace aecbench
