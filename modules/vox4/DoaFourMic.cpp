/*
 * Estimates the direction of a sound source from four microphone channels, on a 3 degree grid,
 * once per 10 ms frame. Each frame is transformed to spectra. A frame whose output spectrum is
 * loud enough updates smoothed phase-normalized cross spectra against microphone 0 and adds one
 * row of direction scores to a ring. After a set number of rows, or once the output has gone
 * quiet, the rows are merged into one curve whose peak becomes the angle. Other frames return -1.
 * Two microphones move with the screen angles, so nothing is scored until valid angles have built
 * the steering tables and masks.
 */
#include "DoaFourMic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qorvak_fft.h"

namespace qk::vox4 {

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kSound = 343.0f;
// Bin j of a spectrum lies at 50 * j Hz, so bin 60 is 3000 Hz.
constexpr float kBinHz = 50.0f;
constexpr float kMaxHz = 8000.0f;
// Activity threshold on the output spectrum: 4 on the 16-bit scale.
const float kActive = 4.0f / std::sqrt(32768.0f);
// Share of the old cross spectrum kept per active frame; after 20 active frames an old value still
// weighs 0.95^20, about 0.36.
constexpr float kKeep = 0.95f;
constexpr float kTake = 1.0f - kKeep;  // 0.050000012

// Works only for a power of two: adding align - 1 and masking the low bits takes 0x1005 with align
// 64 to 0x1040.
unsigned char* align_up(unsigned char* p, size_t align) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<unsigned char*>((v + (align - 1)) & ~uintptr_t(align - 1));
}

// On a tie the lowest index wins, since only a strictly larger value replaces the best.
int first_max(const float* v, int n) {
  int best = 0;
  for (int i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

// Emptying the ring resets only its counters; old row data stays but cannot be reached through
// accumulated.
void clear_rows(DoaState* st) {
  st->accumulated = 0;
  st->row_first = 0;
}

// The order matters: steering and masks are both computed from the positions that the first call
// writes.
void rebuild(DoaState* st) {
  update_mic_geometry(st, st->phi_g, st->theta_g);
  build_steering(st);
  build_pair_masks(st);
}

// Decision over the most recent n rows; the angle or -1. The rows are
// cleared either way.
float decide(DoaState* st, int n) {
  if (n <= 0) return -1.0f;  // nothing to decide over: no angle from an empty sum
  srp_smooth(st, n, st->smooth);
  const int d = first_max(st->smooth, kDoaDirections);
  // Must come before clear_rows, because a large jump is judged by the peaks of the stored rows.
  const bool ok = doa_accept(st, d);
  clear_rows(st);
  if (!ok) {
    // A refused direction leaves last_angle alone, so later decisions are still compared with the
    // last accepted one.
    st->hold = 0;
    return -1.0f;
  }
  st->last_angle = 3.0f * float(d);
  // Makes rot_doa_run skip the frame after a reported angle.
  st->hold = 1;
  return st->last_angle;
}

}  // namespace

// ---- Arena ----------------------------------------------------------------

DoaArena::~DoaArena() { std::free(block_); }

// Frees the previous block, so every pointer handed out before becomes invalid.
bool DoaArena::init(size_t bytes) {
  std::free(block_);
  block_ = static_cast<unsigned char*>(std::calloc(1, bytes));
  bytes_ = block_ ? bytes : 0;
  failed_ = false;
  if (!block_) {
    ptr_ = top_ = nullptr;
    failed_ = true;
    return false;
  }
  top_ = block_ + bytes_;
  unsigned char* header = align_up(block_, 64);
  ptr_ = header + 32;
  if (ptr_ > top_) {
    ptr_ = top_;
    failed_ = true;
  }
  return true;
}

// A failed request latches failed_: later requests return null, even small ones that would fit,
// until init runs again. align must be a power of two; 0 counts as 1.
void* DoaArena::alloc(size_t size, size_t align) {
  if (failed_ || !block_) return nullptr;
  if (align == 0) align = 1;
  unsigned char* p = align_up(ptr_, align);
  // Testing p > top_ first keeps the unsigned difference from wrapping, and comparing size with
  // the space left avoids overflow in p + size.
  if (p > top_ || size > size_t(top_ - p)) {
    failed_ = true;
    std::printf("Qorvak: heap alloc error, heap overflow occurred! heap_ptr = 0x%p, heap_top = 0x%p, alloc_size = %d \n",
                static_cast<void*>(ptr_), static_cast<void*>(top_), static_cast<int>(size));
    return nullptr;
  }
  std::memset(p, 0, size);
  ptr_ = p + size;
  return p;
}

// Counted from the start of the block, so the header offset and alignment gaps are included.
size_t DoaArena::used() const { return block_ ? size_t(ptr_ - block_) : 0; }
size_t DoaArena::remaining() const { return block_ ? size_t(top_ - ptr_) : 0; }

// ---- Search state ---------------------------------------------------------

DoaState* doa_state_create() {
  DoaState* st = new (std::nothrow) DoaState();
  if (!st) return nullptr;
  // The vectors throw when memory runs out; that is turned into a null return so callers need only
  // one check. The caller releases the state with doa_state_free.
  try {
    st->steering.assign(size_t(kDoaDirections) * kDoaMics * kDoaBins, cfloat(0, 0));
    st->rows.assign(size_t(kDoaMaxRows) * kDoaDirections, 0.0f);
    st->totals.assign(kDoaMaxRows, 0.0f);
    st->peaks.assign(kDoaMaxRows, 0);
  } catch (const std::bad_alloc&) {
    delete st;
    return nullptr;
  }
  doa_state_reset(st);
  return st;
}

void doa_state_free(DoaState* st) { delete st; }

void doa_state_reset(DoaState* st) {
  if (!st) return;
  // Negative means no angle yet. This also makes the next valid angles rebuild the tables, which
  // are not cleared here.
  st->phi_g = st->theta_g = -1.0f;
  st->phi_s = st->theta_s = -1.0f;
  st->stable_count = 0;
  std::memset(st->G, 0, sizeof st->G);
  std::memset(st->P, 0, sizeof st->P);
  std::memset(st->history, 0, sizeof st->history);
  // 300 frames of 10 ms, 3 s, until rot_doa_run gets a positive interval.
  st->interval_frames = 300;
  st->hold = 0;
  clear_rows(st);
  st->last_angle = -1.0f;
  st->early_min = 80;
}

// Positions are in metres. Microphones 0 and 1 sit 0.0285 either side of a centre at distance L
// that turns with phi and draws in as theta grows; 2 and 3 are fixed. With both angles 0,
// microphone 0 is at (-0.0285, -0.21276).
void update_mic_geometry(DoaState* st, float phi_deg, float theta_deg) {
  const float a = phi_deg * kPi / 180.0f;
  const float b = theta_deg * kPi / 180.0f;
  const float L = 0.21276f * std::cos(b);
  const float sa = std::sin(a), ca = std::cos(a);
  st->px[0] = -L * sa - 0.0285f * ca;
  st->py[0] = -L * ca + 0.0285f * sa;
  st->px[1] = -L * sa + 0.0285f * ca;
  st->py[1] = -L * ca - 0.0285f * sa;
  st->px[2] = -0.0285f;
  st->py[2] = -0.21063f;
  st->px[3] = 0.0285f;
  st->py[3] = -0.21063f;
}

// Stores exp(i w tau) by direction, then microphone, then bin, where tau is the position projected
// on the direction, divided by the speed of sound. srp_frame relies on this layout.
void build_steering(DoaState* st) {
  st->rebuilds += 1;
  for (int i = 0; i < kDoaDirections; ++i) {
    const float t = 3.0f * float(i) * kPi / 180.0f;
    const float st_ = std::sin(t), ct = std::cos(t);
    for (int m = 0; m < kDoaMics; ++m) {
      const float tau = (st->px[m] * st_ + st->py[m] * ct) / kSound;
      cfloat* s = &st->steering[(size_t(i) * kDoaMics + size_t(m)) * kDoaBins];
      for (int j = 0; j < kDoaBins; ++j) {
        const float w = 2.0f * kPi * (kBinHz * float(j)) * tau;
        s[j] = cfloat(std::cos(w), std::sin(w));
      }
    }
  }
}

// Above c / (2d) a pair's phase difference becomes ambiguous, so higher bins are left out.
// Microphones 0 and 1 are 0.057 m apart: 343 / 0.114 is about 3009 Hz, so bin 60 passes and bin 61
// does not. Microphone 0 against itself has d = 0 and keeps the 8000 Hz limit.
void build_pair_masks(DoaState* st) {
  for (int m = 0; m < kDoaMics; ++m) {
    const float dx = st->px[m] - st->px[0], dy = st->py[m] - st->py[0];
    const float d = std::sqrt(dx * dx + dy * dy);
    float limit = kMaxHz;
    if (d > 0.0f && kSound / (2.0f * d) < kMaxHz) limit = kSound / (2.0f * d);
    for (int j = 0; j < kDoaBins; ++j) {
      const float f = kBinHz * float(j);
      st->mask[m][j] = (f >= 0.0f && f <= limit) ? 1.0f : 0.0f;
    }
  }
}

void update_cross_spectra(DoaState* st, const cfloat* X, int bins) {
  const int n = std::min(bins, kDoaBins);
  for (int m = 0; m < kDoaMics; ++m) {
    // Channels are spaced by the caller's bins, not by kDoaBins, even when fewer bins are used.
    const cfloat* xm = X + size_t(m) * size_t(bins);
    for (int j = 0; j < n; ++j) {
      cfloat& g = st->G[m][j];
      g = kKeep * g + kTake * (X[j] * std::conj(xm[j]));
      // Dividing by the magnitude keeps only the phase, so loud bins do not dominate; the small
      // constant gives 0 instead of a division by zero for an empty bin.
      st->P[m][j] = g / (std::abs(g) + 1e-10f);
    }
  }
}

void srp_frame(const DoaState* st, int bins, float* row) {
  const int n = std::min(bins, kDoaBins);
  for (int i = 0; i < kDoaDirections; ++i) {
    const cfloat* s0 = &st->steering[size_t(i) * kDoaMics * kDoaBins];
    float r = 0.0f;
    // Microphone 0 with itself does not depend on the direction: it lifts every score of the row
    // equally and cannot move the peak.
    for (int j = 0; j < n; ++j)
      if (st->mask[0][j] > 0.0f) r += st->mask[0][j] * st->P[0][j].real();
    for (int m = 1; m < kDoaMics; ++m) {
      const cfloat* sm = s0 + size_t(m) * kDoaBins;
      const float* mk = st->mask[m];
      const cfloat* p = st->P[m];
      for (int j = 0; j < n; ++j) {
        if (!(mk[j] > 0.0f)) continue;
        // Re(sm conj(s0) conj(p)), written out.
        const float ar = sm[j].real() * s0[j].real() + sm[j].imag() * s0[j].imag();
        const float ai = sm[j].imag() * s0[j].real() - sm[j].real() * s0[j].imag();
        // Largest when the steering phase difference between microphones m and 0 equals the
        // measured phase, so the matching direction collects the highest sum.
        r += mk[j] * (ar * p[j].real() + ai * p[j].imag());
      }
    }
    row[i] = r;
  }
}

// k counts from the oldest row, 0, and must stay below accumulated to reach a valid one.
const float* doa_row(const DoaState* st, int k) {
  const int slot = (st->row_first + k) % kDoaMaxRows;
  return &st->rows[size_t(slot) * kDoaDirections];
}

float doa_row_total(const DoaState* st, int k) { return st->totals[size_t((st->row_first + k) % kDoaMaxRows)]; }

void doa_store_row(DoaState* st, const float* row, float total) {
  int slot;
  if (st->accumulated == kDoaMaxRows) {
    // Full: the oldest slot takes the new row and the next becomes the oldest.
    slot = st->row_first;
    st->row_first = (st->row_first + 1) % kDoaMaxRows;
  } else {
    slot = (st->row_first + st->accumulated) % kDoaMaxRows;
    st->accumulated += 1;
  }
  // Row, total and peak share one slot index and must be written together.
  std::memcpy(&st->rows[size_t(slot) * kDoaDirections], row, sizeof(float) * kDoaDirections);
  st->totals[size_t(slot)] = total;
  st->peaks[size_t(slot)] = first_max(row, kDoaDirections);
}

void srp_smooth(DoaState* st, int n, float* out) {
  std::fill(out, out + kDoaDirections, 0.0f);
  n = std::clamp(n, 0, st->accumulated);
  if (n == 0) return;
  const int from = st->accumulated - n;
  // The base halves over n / 4 rows, at least 4; the power 1.5 below shortens that. With n = 120,
  // a row 20 back weighs 0.5^(20 * 1.5 / 30) = 0.5 before its total is applied.
  const float base = std::pow(0.5f, 1.0f / std::max(4.0f, float(n) / 4.0f));
  float W = 0.0f;
  for (int k = 0; k < n; ++k) {
    const float* r = doa_row(st, from + k);
    const float w = std::pow(std::pow(base, float(n - 1 - k)), 1.5f) *
                    (std::max(0.0f, doa_row_total(st, from + k)) + 1e-20f);
    float sum = 0.0f;
    for (int i = 0; i < kDoaDirections; ++i) sum += r[i];
    // Each row is scaled to sum 1, so its influence comes from w alone; a row without a positive
    // sum adds no scores.
    if (sum > 1e-20f) {
      const float g = w / sum;
      for (int i = 0; i < kDoaDirections; ++i) out[i] += g * r[i];
    }
    W += w;
  }
  if (W > 0.0f)
    for (int i = 0; i < kDoaDirections; ++i) out[i] /= W;
  float M = 0.0f;
  for (int i = 0; i < kDoaDirections; ++i) M = std::max(M, out[i]);
  if (M > 1e-20f)
    for (int i = 0; i < kDoaDirections; ++i) out[i] /= M;
}

// Counts recent rows whose own peak lies within 3 grid steps, 9 degrees, of d: for d = 40, peaks
// 37 to 43.
int count_consistent_frames(const DoaState* st, int d) {
  const int n = std::min(st->accumulated, kDoaConsistentRows);
  int count = 0;
  for (int k = st->accumulated - n; k < st->accumulated; ++k) {
    const int p = st->peaks[size_t((st->row_first + k) % kDoaMaxRows)];
    if (p >= d - 3 && p <= d + 3) ++count;
  }
  return count;
}

// The first angle passes at once. After that a change of up to 10 degrees passes, and a larger one
// needs 100 agreeing rows.
bool doa_accept(const DoaState* st, int d) {
  if (st->last_angle < 0.0f) return true;
  float D = std::fabs(3.0f * float(d) - st->last_angle);
  // Takes the shorter way round the circle: 357 against 3 differs by 354, which becomes 6.
  if (D > 180.0f) D = 360.0f - D;
  if (D <= 10.0f) return true;
  return count_consistent_frames(st, d) >= 100;
}

// Returns an angle only on a frame where a decision is accepted, otherwise -1. The interval is
// taken over before the other arguments are checked.
float rot_doa_run(DoaState* st, const cfloat* mic_spec, const cfloat* out_spec, int bins, float phi, float theta,
                  float interval_s) {
  if (st) {
    if (interval_s > 0.0f) {
      // At least one frame: an interval shorter than a frame would otherwise
      // ask for a decision over no rows.
      st->interval_frames = std::max(1, static_cast<int>(interval_s / 0.01f));
    } else {
      std::printf("rot_doa_run: output_interval invalid, using initial value %d frames!\n", st->interval_frames);
    }
  }
  if (!st || !mic_spec || !out_spec || bins < 1 || bins > kDoaMaxBinArg) {
    std::printf("rot_doa_run: invalid parameters!\n");
    return -1.0f;
  }
  const int nb = std::min(bins, kDoaBins);

  if (phi >= 0.0f && theta >= 0.0f) {
    // The first valid angles are used immediately; later ones must hold still for five frames, so
    // the tables are not rebuilt while the screen moves. phi_s and theta_s are the candidate,
    // phi_g and theta_g the angles in use.
    if (st->phi_s < 0.0f || st->theta_s < 0.0f) {
      st->phi_s = st->phi_g = phi;
      st->theta_s = st->theta_g = theta;
      rebuild(st);
      st->stable_count = 1;
    } else {
      if (std::fabs(phi - st->phi_s) < 1.0f && std::fabs(theta - st->theta_s) < 1.0f) {
        st->stable_count += 1;
        if (st->stable_count >= 5) {
          // The tables depend only on the angles: the same angles give the
          // same tables, so they are built again only when one changed.
          const bool same = std::memcmp(&st->phi_g, &phi, sizeof phi) == 0 &&
                            std::memcmp(&st->theta_g, &theta, sizeof theta) == 0;
          st->phi_g = phi;
          st->theta_g = theta;
          if (!same) rebuild(st);
          st->hold = 0;
          st->stable_count = 0;
        }
      } else {
        // Moving 1 degree or more from the candidate starts a new one, with this frame counted as
        // its first.
        st->phi_s = phi;
        st->theta_s = theta;
        st->stable_count = 1;
      }
    }
  }
  if (st->phi_g < 0.0f || st->theta_g < 0.0f) return -1.0f;

  // Shifts the activity flags by one frame; the last slot is filled below for the current frame.
  std::memmove(st->history, st->history + 1, kDoaHistory - 1);
  float mag = 0.0f;
  for (int j = 0; j < nb; ++j) mag += std::abs(out_spec[j]);
  const float v = std::sqrt(mag) / float(bins);
  const bool active = v > kActive;

  if (st->hold > 0) {
    st->hold -= 1;
    st->history[kDoaHistory - 1] = 0;
    return -1.0f;
  }
  st->history[kDoaHistory - 1] = active ? 1 : 0;
  int count = 0;
  for (uint8_t f : st->history) count += f;

  // The deciding frame's own spectra are not used; the rows already stored are enough.
  if (st->accumulated == st->interval_frames) {
    const int n = std::min(st->accumulated, kDoaDecideRows);
    const float angle = decide(st, n);
    clear_rows(st);
    return angle;
  }
  if (active) {
    // Must precede srp_frame, which reads the P written here.
    update_cross_spectra(st, mic_spec, bins);
    float total = 0.0f;
    // Smoothed power of microphone 0, which later weights this row in srp_smooth.
    for (int j = 0; j < nb; ++j) total += std::abs(st->G[0][j]);
    float row[kDoaDirections];
    srp_frame(st, bins, row);
    doa_store_row(st, row, total);
    st->hold = 0;
    return -1.0f;
  }
  // Waits until the whole history window is inactive, so short pauses do not end a collection.
  if (count > 0) return -1.0f;
  if (st->accumulated == 0) return -1.0f;
  const int e = std::min(st->accumulated, kDoaDecideRows);
  // Too few rows for an early decision are dropped: with early_min 80, 60 rows are discarded and
  // 90 are decided on.
  if (e < st->early_min) {
    clear_rows(st);
    return -1.0f;
  }
  const float angle = decide(st, e);
  clear_rows(st);
  return angle;
}

// ---- Estimator --------------------------------------------------------------

CDOAFourMicObj::CDOAFourMicObj() {
  // One transform state per channel: the microphones first, the output signal last, at index
  // kDoaMics.
  for (StftState*& s : stft_) {
    s = qorvak_stft_create();
    qorvak_stft_init(s, kDoaFft, 1, kDoaFrame);
  }
}

CDOAFourMicObj::~CDOAFourMicObj() {
  doa_state_free(state_);
  for (StftState* s : stft_) qorvak_stft_release(s);
}

bool CDOAFourMicObj::init() {
  // The context lives inside the arena, so the pointer is dropped before arena_.init frees that
  // block.
  ctx_ = nullptr;
  doa_state_free(state_);
  state_ = nullptr;
  if (!arena_.init(kDoaArenaBytes)) return false;
  void* c = arena_.alloc(sizeof(DoaContext), 64);
  void* mic = arena_.alloc(sizeof(cfloat) * kDoaMics * kDoaBins, 64);
  void* out = arena_.alloc(sizeof(cfloat) * kDoaBins, 64);
  if (c && mic && out) {
    ctx_ = new (c) DoaContext();
    ctx_->mic_spec = static_cast<cfloat*>(mic);
    ctx_->out_spec = static_cast<cfloat*>(out);
  }
  state_ = doa_state_create();
  std::printf("heap used = %d B, stack used = %d B, free = %d B\n", static_cast<int>(arena_.used()), 0,
              static_cast<int>(arena_.remaining()));
  for (StftState* s : stft_)
    if (!s) return false;
  return ctx_ != nullptr && state_ != nullptr;
}

float CDOAFourMicObj::estimate(const float* mics, const float* out, float phi_screen, float theta_screen,
                               float interval_s) {
  if (!ctx_ || !state_) {
    std::printf("rot_doa_run: invalid parameters!\n");
    return -1.0f;
  }
  for (int m = 0; m < kDoaMics; ++m) {
    // spec_ is scratch shared by all channels, so its first kDoaBins bins are copied out before
    // the next transform overwrites it.
    qorvak_time_to_frequency(stft_[m], mics + size_t(m) * kDoaFrame, kDoaFrame, spec_, nullptr);
    std::memcpy(&ctx_->mic_spec[size_t(m) * kDoaBins], spec_, sizeof(cfloat) * kDoaBins);
  }
  qorvak_time_to_frequency(stft_[kDoaMics], out, kDoaFrame, spec_, nullptr);
  std::memcpy(ctx_->out_spec, spec_, sizeof(cfloat) * kDoaBins);
  ctx_->phi_screen = phi_screen;
  ctx_->theta_screen = theta_screen;
  ctx_->bins = kDoaBins;
  return doa_frame(interval_s);
}

// Needs ctx_ to be set and filled; estimate does both before calling.
float CDOAFourMicObj::doa_frame(float interval_s) {
  return rot_doa_run(state_, ctx_->mic_spec, ctx_->out_spec, ctx_->bins, ctx_->phi_screen, ctx_->theta_screen,
                     interval_s);
}

}  // namespace qk::vox4
