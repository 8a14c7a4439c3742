#include "qk_output_guard.h"

#include <algorithm>
#include <cmath>

namespace qk::dsp {
namespace {

// The gain control's gain, unlike the energy before it, moves within a
// window and is spread over two frames by the overlap-add: hold the bound
// 1 dB below the window's figure so that what comes out stays below what
// came in.
constexpr double kMargin = 0.89;

double frame_energy(const float* x, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += double(x[i]) * double(x[i]);
  return s;
}

double window_energy(const double* blocks, int held, double current) {
  double e = current;
  for (int b = 0; b < held; ++b) e += blocks[b];
  return e;
}

}  // namespace

void gain_guard_init(GainGuard* g, float full_scale) {
  for (int b = 0; b < kGuardBlocks; ++b) g->block_in[b] = g->block_out[b] = 0.0;
  g->current_in = g->current_out = 0.0;
  g->frames_in_block = 0;
  g->samples_held = 0;
  g->block_pos = 0;
  g->blocks_done = 0;
  g->gain = 1.0f;
  const double quiet = double(full_scale) * 1e-3;
  g->quiet = quiet * quiet;
}

void gain_guard_process(GainGuard* g, const float* in, float* out, int n, float stage_gain) {
  if (!(stage_gain >= 1.0f) || !std::isfinite(stage_gain)) stage_gain = 1.0f;
  const double e_in = frame_energy(in, n);
  // What the stages before the last one gave out.
  const double e_out = frame_energy(out, n) / (double(stage_gain) * stage_gain);
  // A broken frame must not stick in the window; it leaves the gain as it was.
  if (std::isfinite(e_in) && std::isfinite(e_out)) {
    g->current_in += e_in;
    g->current_out += e_out;
    g->samples_held += n;
    if (++g->frames_in_block == kGuardBlockFrames) {
      // The oldest block leaves the window as this one takes its place.
      if (g->blocks_done == kGuardBlocks) g->samples_held -= g->block_samples[g->block_pos];
      g->block_in[g->block_pos] = g->current_in;
      g->block_out[g->block_pos] = g->current_out;
      g->block_samples[g->block_pos] = g->frames_in_block * n;
      g->current_in = g->current_out = 0.0;
      g->block_pos = (g->block_pos + 1) % kGuardBlocks;
      if (g->blocks_done < kGuardBlocks) ++g->blocks_done;
      g->frames_in_block = 0;
    }
  }
  const double allowance = g->quiet * double(g->samples_held);
  const double window_in = window_energy(g->block_in, g->blocks_done, g->current_in);
  const double window_out = window_energy(g->block_out, g->blocks_done, g->current_out);
  // The largest gain the last stage may have: what takes the window's
  // output to its input (or to the quiet level, whichever is more), held
  // kMargin below it, and never less than 1, which the stage cannot go
  // below anyway.
  const double room = (window_in > allowance ? window_in : allowance) / (window_out + 1e-30);
  const double bound = std::max(1.0, kMargin * std::sqrt(room));
  const float target = bound < stage_gain ? float(bound / stage_gain) : 1.0f;
  const float step = (target - g->gain) / float(n > 0 ? n : 1);
  for (int i = 0; i < n; ++i) out[i] *= g->gain + step * float(i + 1);
  g->gain = target;
}

void soft_limit(float* x, int n, float knee, float ceiling) {
  const float room = ceiling - knee;
  for (int i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    if (a <= knee) continue;
    if (!std::isfinite(a)) {
      x[i] = 0.0f;
      continue;
    }
    const float y = knee + room * std::tanh((a - knee) / room);
    // tanh rounds to 1 for large arguments: stay below the ceiling.
    const float bounded = y < ceiling ? y : std::nextafter(ceiling, 0.0f);
    x[i] = x[i] < 0.0f ? -bounded : bounded;
  }
}

}  // namespace qk::dsp
