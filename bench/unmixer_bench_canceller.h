// The unmixer's echo canceller (the shared core with the unmixer's
// settings and suppression start) behind plain functions, so that the
// benchmark's main file never sees its names next to the system library's.
#pragma once

namespace unmixbench {

struct Canceller;
Canceller* canceller_create();  // 16 kHz, one band, as the engine sets it up
void canceller_free(Canceller* c);
// One 10 ms call: 160 far and microphone samples in, 160 out (16-bit scale).
void canceller_process(Canceller* c, const float* far, const float* mic, float* out);

}  // namespace unmixbench
