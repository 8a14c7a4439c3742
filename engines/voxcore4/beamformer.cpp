// Mask beamformer: the target estimate gives a per-bin mask on microphone
// 0; the mask weights recursive estimates of the target's relative
// transfer function and of the inverse noise covariance, and the output is
// the minimum-variance distortionless response with a floored post-mask.
// Blocks of 1 to 5 frames, frames of two blocks, overlap-add with a hop of
// one block.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "blocks.h"

using namespace qk::vc4;

namespace {

struct Cx {
  float r, i;
};
inline Cx cx(const float* p) { return {p[0], p[1]}; }
inline Cx operator+(Cx a, Cx b) { return {a.r + b.r, a.i + b.i}; }
inline Cx operator-(Cx a, Cx b) { return {a.r - b.r, a.i - b.i}; }
inline Cx operator*(Cx a, Cx b) { return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r}; }
inline Cx operator*(float s, Cx a) { return {s * a.r, s * a.i}; }
inline Cx conj(Cx a) { return {a.r, -a.i}; }
inline float norm2(Cx a) { return a.r * a.r + a.i * a.i; }
inline Cx div(Cx a, Cx b) {
  const float d = norm2(b);
  return {(a.r * b.r + a.i * b.i) / d, (a.i * b.r - a.r * b.i) / d};
}
inline void put(float* p, Cx a) {
  p[0] = a.r;
  p[1] = a.i;
}
inline bool finite(Cx a) { return std::isfinite(a.r) && std::isfinite(a.i); }

float clamp01(float x) { return x < 0.0f ? 0.0f : x > 1.0f ? 1.0f : x; }

// A smoothing constant as used: a bad value falls back to the built-in one.
float usable(float value, float built_in) { return clamp01(std::isfinite(value) ? value : built_in); }

// 1.0 (frozen) for a weight below 0.05, then the three bands.
float band_constant(float weight, const float c[3]) {
  // With the built-in target constants, a weight of 0.3 gives 0.999 and 0.9 gives 0.995: the surer
  // the bin, the faster its estimate moves.
  if (weight < 0.05f) return 1.0f;
  if (weight < 0.5f) return c[0];
  if (weight < 0.85f) return c[1];
  return c[2];
}

void set_identity(float (*m)[4][2]) {
  std::memset(m, 0, sizeof(float) * 4 * 4 * 2);
  for (int i = 0; i < 4; ++i) m[i][i][0] = 1.0f;
}

// Microphone 0 is the reference, so its own transfer function is 1 and the others start at 0.
void set_unit_rtf(float (*r)[2]) {
  std::memset(r, 0, sizeof(float) * 4 * 2);
  r[0][0] = 1.0f;
}

// Drops all signal history and statistics but keeps the mode, floor and smoothing settings. It
// reads bins, so the sizes must be set first.
void clear(MaskBeamformer* bf) {
  bf->message_budget = kBeamMessageBudget;
  bf->block_counter = 0;
  bf->frame_index = 0;
  bf->mode_warned = false;
  std::memset(bf->cur, 0, sizeof bf->cur);
  std::memset(bf->cur_est, 0, sizeof bf->cur_est);
  std::memset(bf->prev, 0, sizeof bf->prev);
  std::memset(bf->prev_est, 0, sizeof bf->prev_est);
  std::memset(bf->overlap, 0, sizeof bf->overlap);
  std::memset(bf->cross, 0, sizeof bf->cross);
  std::memset(bf->rtf, 0, sizeof bf->rtf);
  std::memset(bf->r_inv, 0, sizeof bf->r_inv);
  for (int k = 0; k < kMaxBlockBins; ++k) {
    // The tables are sized for the largest block; with 3 frames 481 bins are in use and the rest
    // are zeroed.
    if (k < bf->bins) {
      bf->target_psd[k] = 1.0f;
      set_unit_rtf(bf->rtf[k]);
      set_identity(bf->r_inv[k]);
    } else {
      bf->target_psd[k] = 0.0f;
    }
  }
}

// Windowed frame of two blocks -> K bins, scaled by 1/N.
void analyse(MaskBeamformer* bf, float* prev, const float* cur, float (*X)[2]) {
  // Joins the previous block and the current one into a frame of 2 L samples, then stores the
  // current block as the previous one for the next call. The copy must follow the windowing, or
  // the older half would be lost.
  const int L = bf->block_len, N = bf->fft_len;
  float* f = bf->frame;
  for (int n = 0; n < L; ++n) {
    f[n] = prev[n] * bf->window[n];
    f[L + n] = cur[n] * bf->window[L + n];
  }
  std::memcpy(prev, cur, sizeof(float) * L);
  qk::pfft::forward(bf->fft, f, f);
  // The transform is packed: the real DC value first, then (real, imaginary) pairs, then the real
  // Nyquist value. With N = 960, bin 1 is f[1], f[2] and bin 480 is f[959].
  X[0][0] = f[0];
  X[0][1] = 0.0f;
  for (int k = 1; k < N / 2; ++k) {
    X[k][0] = f[2 * k - 1];
    X[k][1] = f[2 * k];
  }
  X[N / 2][0] = f[N - 1];
  X[N / 2][1] = 0.0f;
}

// Sherman-Morrison form of R <- a R + w x x^H on the inverse; only the
// upper triangle is computed.
void update_noise(float (*r_inv)[4][2], const Cx x[4], float w, float a) {
  // u is the inverse times x, and d is the real quadratic form of x. Starting from the identity
  // with x = (1, 0, 0, 0), w = 1 and a = 0.97, d is 1 and g is 1 / 1.97; the first entry becomes
  // about 0.508, which is the inverse of 0.97 + 1.
  Cx u[4];
  for (int i = 0; i < 4; ++i) {
    Cx s{0.0f, 0.0f};
    for (int j = 0; j < 4; ++j) s = s + cx(r_inv[i][j]) * x[j];
    u[i] = s;
  }
  float d = 0.0f;
  for (int i = 0; i < 4; ++i) d += (conj(x[i]) * u[i]).r;
  const float g = w / (w * d + a);
  for (int i = 0; i < 4; ++i) {
    for (int j = i; j < 4; ++j) {
      const Cx v = cx(r_inv[i][j]) - g * (u[i] * conj(u[j]));
      put(r_inv[i][j], (1.0f / a) * v);
    }
  }
  // Mirroring the upper triangle and clearing the imaginary diagonal keeps the matrix Hermitian,
  // so rounding errors cannot build up differently in the two halves.
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) put(r_inv[j][i], conj(cx(r_inv[i][j])));
    r_inv[i][i][1] = 0.0f;
  }
}

// Reports a bad mask without changing it. The budget is shared with the other messages of this
// beamformer, which limits the log when bad values persist.
void check_mask(MaskBeamformer* bf, int k, float m, float nw) {
  if ((std::isfinite(m) && std::isfinite(nw)) || bf->message_budget <= 0) return;
  const Cx x0 = cx(bf->X[0][k]), s = cx(bf->S[k]);
  front_log_print("mask nan/inf frame=%lld frq=%d den=%e mixed0=(%e,%e) clean=(%e,%e) mask=%e gamma=%e",
                  static_cast<long long>(bf->block_counter), k, norm2(x0) + 1e-10f, x0.r, x0.i, s.r, s.i, m, nw);
  bf->message_budget -= 1;
}

void full_beamformer(MaskBeamformer* bf, float floor) {
  const int K = bf->bins;
  float at[3], an[3];
  for (int i = 0; i < 3; ++i) {
    // The constants are checked anew for each block because they are plain fields that can change
    // between calls.
    at[i] = usable(bf->smooth_target[i], kBuiltInTarget[i]);
    an[i] = usable(bf->smooth_noise[i], kBuiltInNoise[i]);
  }
  for (int k = 0; k < K; ++k) {
    const float m = bf->mask[k], nw = 1.0f - m;
    const float a_t = band_constant(m, at), a_n = band_constant(nw, an);
    Cx x[4];
    for (int c = 0; c < 4; ++c) x[c] = cx(bf->X[c][k]);
    // With m = 0.9 and a_t = 0.995, the bin takes 0.0045 of the new power. The tiny constant keeps
    // the divisor of the transfer function above zero in silence.
    bf->target_psd[k] = m * (1.0f - a_t) * norm2(x[0]) + a_t * bf->target_psd[k] + 1e-20f;
    for (int c = 0; c < 4; ++c) {
      // Uses the same weights as target_psd, so that their quotient is the transfer function
      // relative to microphone 0.
      const Cx cr = a_t * cx(bf->cross[k][c]) + ((1.0f - a_t) * m) * (x[c] * conj(x[0]));
      put(bf->cross[k][c], cr);
      put(bf->rtf[k][c], (1.0f / bf->target_psd[k]) * cr);
    }
    // Noise is weighted by the part the mask leaves over. The update comes before the weights are
    // computed, so the current block already counts in them.
    update_noise(bf->r_inv[k], x, nw, a_n);

    Cx h[4], t[4];
    for (int c = 0; c < 4; ++c) h[c] = cx(bf->rtf[k][c]);
    Cx den{0.0f, 0.0f};
    for (int i = 0; i < 4; ++i) {
      Cx s{0.0f, 0.0f};
      for (int j = 0; j < 4; ++j) s = s + cx(bf->r_inv[k][i][j]) * h[j];
      t[i] = s;
      den = den + conj(h[i]) * s;
    }
    // Keeps the division defined when the sum is zero: the squared magnitude is then 2e-32, still
    // a normal float.
    den = den + Cx{1e-16f, 1e-16f};
    Cx y{0.0f, 0.0f};
    for (int i = 0; i < 4; ++i) {
      // Scaling by conj(h[0]) refers the output to the target as microphone 0 hears it.
      const Cx w = div(conj(h[0]) * t[i], den);
      y = y + conj(w) * x[i];
    }
    // The default bf_scale of 1 makes the floor 1, so the post-mask then has no effect. With a
    // floor of 0.2, a mask of 0.1 counts as 0.2 and one of 0.6 stays.
    put(bf->Y[k], (m < floor ? floor : m) * y);
  }
  // The Nyquist bin is dropped, which is why the energy sum and the repair loop stop at K - 1.
  bf->Y[K - 1][0] = bf->Y[K - 1][1] = 0.0f;

  float E = 0.0f;
  // One sum detects a NaN or infinity in any of these bins, so the per-bin search runs only when
  // something went wrong.
  for (int k = 0; k < K - 1; ++k) E += norm2(cx(bf->Y[k]));
  if (std::isfinite(E)) return;
  // Bins whose statistics ran away start again from microphone 0.
  front_log_print("reset mask bf %lld %f", static_cast<long long>(bf->block_counter), E);
  for (int k = 0; k < K - 1; ++k) {
    if (std::isfinite(norm2(cx(bf->Y[k])))) continue;
    bf->Y[k][0] = bf->X[0][k][0];
    bf->Y[k][1] = bf->X[0][k][1];
    std::memset(bf->cross[k], 0, sizeof bf->cross[k]);
    set_identity(bf->r_inv[k]);
    set_unit_rtf(bf->rtf[k]);
  }
}

// Filters microphone 0 alone and leaves the spatial statistics untouched.
void mask_with_floor(MaskBeamformer* bf, float floor) {
  for (int k = 0; k < bf->bins; ++k) {
    const float m = bf->mask[k];
    const Cx y = ((m < floor ? floor : m) / 1000.0f) * cx(bf->X[0][k]);
    if (finite(y)) {
      put(bf->Y[k], y);
      continue;
    }
    // A bad bin never reaches the output; only the log line is rationed.
    if (bf->message_budget > 0) {
      const Cx x0 = cx(bf->X[0][k]);
      front_log_print("mask_floor out nan/inf frame=%lld frq=%d mask=%e floor=%e mixed=(%e,%e)",
                      static_cast<long long>(bf->block_counter), k, m, floor, x0.r, x0.i);
      bf->message_budget -= 1;
    }
    bf->Y[k][0] = bf->Y[k][1] = 0.0f;
  }
}

void synthesise(MaskBeamformer* bf, float* spectrum_out, float* out) {
  const int L = bf->block_len, N = bf->fft_len, K = bf->bins;
  std::memcpy(spectrum_out, bf->Y, sizeof(float) * 2 * K);
  // The DC and Nyquist bins of a real signal have no imaginary part, and the packed layout has no
  // place for one.
  spectrum_out[1] = 0.0f;
  spectrum_out[2 * (K - 1) + 1] = 0.0f;
  float* y = bf->frame;
  y[0] = spectrum_out[0];
  for (int k = 1; k < N / 2; ++k) {
    y[2 * k - 1] = spectrum_out[2 * k];
    y[2 * k] = spectrum_out[2 * k + 1];
  }
  y[N - 1] = spectrum_out[2 * (N / 2)];
  qk::pfft::inverse(bf->fft, y, y);
  // Reports bad samples without replacing them, and stops looking once the budget is spent.
  for (int n = 0; n < N && bf->message_budget > 0; ++n) {
    if (std::isfinite(y[n])) continue;
    front_log_print("ifft nan/inf frame=%lld idx=%d val=%e", static_cast<long long>(bf->block_counter), n, y[n]);
    bf->message_budget -= 1;
  }
  // The window is applied a second time here. Being the root of a Hann window, it gives the Hann
  // shape over both passes, and overlapping halves add up to about 1.
  for (int n = 0; n < N; ++n) y[n] *= bf->window[n];
  for (int n = 0; n < L; ++n) {
    // The first half completes the tail kept from the last block, and the second half becomes the
    // new tail. The output therefore lags the input by one block.
    out[n] = y[n] + bf->overlap[n];
    bf->overlap[n] = y[L + n];
  }
}

}  // namespace

MaskBeamformer* maskBeamformer_create() {
  auto* bf = static_cast<MaskBeamformer*>(std::calloc(1, sizeof(MaskBeamformer)));
  if (!bf) {
    front_log_print("array Init error");
    return nullptr;
  }
  bf->bf_mode = 0;
  bf->bf_scale = 1.0f;
  for (int i = 0; i < 3; ++i) {
    bf->smooth_target[i] = kBuiltInTarget[i];
    bf->smooth_noise[i] = kBuiltInNoise[i];
  }
  bf->bf_en = 1;
  // The object is returned even if the plan could not be made; maskBeamformer_process then returns
  // 0 for want of a plan.
  maskBeamformer_build(bf, 3);
  return bf;
}

void maskBeamformer_free(MaskBeamformer* bf) {
  if (!bf) return;
  qk::pfft::destroy(bf->fft);
  std::free(bf);
}

int maskBeamformer_get_block_len(const MaskBeamformer* bf) {
  // Without a usable object, callers get 480, the length of the default 3 frames.
  if (!bf || bf->block_len <= 0) return 3 * kFrame;
  return bf->block_len;
}

// Limits frames to 1..5 and derives all sizes from it: 3 frames give a block of 480, a transform
// of 960 and 481 bins. The history is cleared last because it depends on these sizes.
int maskBeamformer_build(MaskBeamformer* bf, int frames) {
  if (frames < 1) frames = 1;
  if (frames > kMaxFrames) frames = kMaxFrames;
  const int N = 2 * kFrame * frames;
  bf->frames = frames;
  bf->block_len = kFrame * frames;
  bf->fft_len = N;
  bf->bins = bf->block_len + 1;
  // A plan of the same length is the same plan: keep it.
  if (!bf->fft || qk::pfft::size(bf->fft) != N) {
    qk::pfft::destroy(bf->fft);
    bf->fft = qk::pfft::init(N);
    if (!bf->fft) {
      front_log_print("Init spx_fft error! fft_len=%d", N);
      return 0;
    }
  }
  for (int i = 0; i < kMaxFft; ++i) {
    bf->window[i] =
        i < N ? static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (N - 1)))) : 0.0f;
  }
  clear(bf);
  return 1;
}

int maskBeamformer_set_frames(MaskBeamformer* bf, int frames) {
  if (!bf) return 0;
  if (frames < 1) frames = 1;
  if (frames > kMaxFrames) frames = kMaxFrames;
  // An unchanged count keeps the running history, while a new one discards it along with any
  // partly gathered block. A missing plan is tried again even for the same count.
  if (frames == bf->frames && bf->fft) return 1;
  return maskBeamformer_build(bf, frames);
}

void maskBeamformer_reset(MaskBeamformer* bf) {
  if (bf) maskBeamformer_build(bf, bf->frames);
}

int maskBeamformer_process(MaskBeamformer* bf, const float* mics, const float* estimate, float* spectrum_out,
                           float* out) {
  if (!bf || !mics || !estimate || !spectrum_out || !out || !bf->fft) return 0;
  // Frames are gathered side by side: the third one lands at 320. Until the block is full the call
  // returns 0 and leaves both outputs untouched.
  const int at = bf->frame_index * kFrame;
  for (int c = 0; c < kMics; ++c) std::memcpy(bf->cur[c] + at, mics + c * kFrame, sizeof(float) * kFrame);
  std::memcpy(bf->cur_est + at, estimate, sizeof(float) * kFrame);
  bf->frame_index += 1;
  if (bf->frame_index < bf->frames) return 0;

  bf->block_counter += 1;
  bf->frame_index = 0;
  // Both outputs are cleared at their largest size, whatever the block length, so the caller's
  // buffers must always hold 801 complex values and 800 samples.
  std::memset(spectrum_out, 0, sizeof(float) * 2 * kMaxBlockBins);
  std::memset(out, 0, sizeof(float) * kMaxBlock);
  const int K = bf->bins;
  for (int c = 0; c < kMics; ++c) analyse(bf, bf->prev[c], bf->cur[c], bf->X[c]);
  analyse(bf, bf->prev_est, bf->cur_est, bf->S);

  for (int k = 0; k < K; ++k) {
    // The mask is the magnitude ratio of the estimate to microphone 0: powers of 0.25 and 1 give
    // 0.5. The small constant avoids dividing by zero in silence.
    float m = std::sqrt(norm2(cx(bf->S[k])) / (norm2(cx(bf->X[0][k])) + 1e-10f));
    if (m > 1.0f) m = 1.0f;
    if (m < 0.0f) m = 0.0f;
    bf->mask[k] = m;
    check_mask(bf, k, m, 1.0f - m);
  }

  // The analysis above has already run, so the stored previous blocks stay current while the
  // beamformer is off. The samples here are the current block, without the one-block lag of the
  // overlap-add path.
  if (!bf->bf_en) {
    std::memcpy(out, bf->cur[0], sizeof(float) * bf->block_len);
    std::memcpy(spectrum_out, bf->X[0], sizeof(float) * 2 * K);
    return 1;
  }
  if (bf->bf_mode != 0 && bf->bf_mode != 1) {
    if (!bf->mode_warned) {
      front_log_print("bf_mode=%d not implemented in this build, force FULL_BF", bf->bf_mode);
      bf->mode_warned = true;
    }
    // The unknown mode is replaced for good, not just for this block.
    bf->bf_mode = 0;
  }
  const float floor = clamp01(bf->bf_scale);
  if (bf->bf_mode == 1) {
    mask_with_floor(bf, floor);
  } else {
    full_beamformer(bf, floor);
  }
  synthesise(bf, spectrum_out, out);
  return 1;
}
