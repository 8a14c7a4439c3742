// The S1M network front end: 320-point sine-window analysis with hop 160,
// five frames of spectral history per bin into a ZNN network, its complex
// masks and scalar gain applied, overlap-add resynthesis.
#include "s1m.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hop_window.h"
#include "platform/paths.h"

using namespace qk::vc4;

namespace {

// Bin 0 is not sent to the network: row k - 1 of net_input and of the masks belongs to bin k, for
// k from 1 to 160.
constexpr int kNetBins = 160;
constexpr int kHistory = 5;

// "S1M run failed" lines left in this process, shared by every front end.
std::atomic<int> g_fail_budget{kS1mLogBudget};

// Claims one log line by compare-and-swap. When another thread changes the counter first, left is
// reloaded and tried again, so the budget never drops below 0. Relaxed order is enough, as the
// counter guards no other data.
bool take_fail_line() {
  int left = g_fail_budget.load(std::memory_order_relaxed);
  while (left > 0) {
    if (g_fail_budget.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// A Windows-style candidate on this machine: a drive path goes under the
// state root; in a relative one a backslash separates folders.
std::string local_candidate(const char* candidate) {
  std::string p(candidate);
  if (p.size() >= 2 && p[1] == ':') return platform::native_path(p);
  for (char& ch : p)
    if (ch == '\\') ch = '/';
  return p;
}

// kSkip moves the search on to the next candidate, kGiveUp ends it because no memory could be had
// for the image, and kDone means the image now belongs to the state.
enum class Read { kSkip, kGiveUp, kDone };

Read read_model(const char* candidate, S1mState* st) {
  if (!candidate || !*candidate) return Read::kSkip;
  const std::string path = local_candidate(candidate);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Read::kSkip;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  // Covers a failed seek (still -1), a failed ftell (-1) and an empty file (0) in one test, before
  // size becomes unsigned.
  if (size < 1) {
    std::fclose(f);
    return Read::kSkip;
  }
  std::rewind(f);
  const size_t n = static_cast<size_t>(size);
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 33 bytes
  // take 64, 32 stay 32. model_size keeps the true length.
  auto* image = static_cast<uint8_t*>(std::aligned_alloc(32, (n + 31) / 32 * 32));
  if (!image) {
    std::fclose(f);
    return Read::kGiveUp;
  }
  const size_t got = std::fread(image, 1, n, f);
  std::fclose(f);
  if (got != n) {
    std::free(image);
    return Read::kSkip;
  }
  // The state is written only after a complete read, so a skipped candidate leaves nothing behind
  // for the next one to free.
  st->model_image = image;
  st->model_size = n;
  front_log_print("S1M model loaded: %s", candidate);
  return Read::kDone;
}

// Also serves half-built states, since calloc left the members not yet made null. The graph goes
// before the image because it reads the image in place.
void release(S1mState* st) {
  if (st->graph) znn_release(st->graph);
  std::free(st->model_image);
  Qorvak_spxfft_destroy(st->fft);
  std::free(st);
}

bool finite_values(const float* v, int n) {
  float s = 0.0f;
  for (int i = 0; i < n; ++i) s += v[i] * 0.0f;  // NaN for any NaN or infinity
  return s == 0.0f;
}

}  // namespace

S1mState* s1m_load_model(const char* path) {
  auto* st = static_cast<S1mState*>(std::calloc(1, sizeof(S1mState)));
  if (!st) {
    front_log_print("S1M init: alloc state failed");
    return nullptr;
  }
  // The caller's path comes first, and a null or empty one is skipped. The last two are relative,
  // so they depend on the working directory.
  const char* candidates[] = {path, kS1mFixedModel, "lib\\S1M\\QOR_NS_S1M_C.raw",
                              "..\\..\\..\\..\\lib\\S1M\\QOR_NS_S1M_C.raw"};
  Read r = Read::kSkip;
  for (const char* c : candidates) {
    r = read_model(c, st);
    if (r != Read::kSkip) break;
  }
  if (r == Read::kGiveUp) {
    release(st);
    return nullptr;
  }
  if (r != Read::kDone) {
    front_log_print("S1M model load failed");
    release(st);
    return nullptr;
  }
  st->graph = znn_create(st->model_image, st->model_size);
  if (!st->graph) {
    front_log_print("S1M init: znn_create failed");
    release(st);
    return nullptr;
  }
  st->net_input_b = st->net_input_c = 0.0f;
  // The inputs are bound once by address, and s1m_run only rewrites net_input before each run. The
  // state must therefore not be moved or copied while the graph lives.
  set_graph_input_ptr(st->graph, st->net_input, 0);
  set_graph_input_ptr(st->graph, &st->net_input_b, 1);
  set_graph_input_ptr(st->graph, &st->net_input_c, 2);
  st->mask_out = static_cast<const float*>(get_graph_output_ptr(st->graph, 0));
  st->gain_out = static_cast<const float*>(get_graph_output_ptr(st->graph, 1));
  if (!st->mask_out || !st->gain_out) {
    front_log_print("S1M init: get output ptr failed");
    release(st);
    return nullptr;
  }
  znn_set_flags(st->graph, kZnnFlagEnable);
  znn_reset_state(st->graph);
  st->fft = Qorvak_spxfft_init(2 * kFrame);
  if (!st->fft) {
    front_log_print("S1M init: spx fft init failed");
    release(st);
    return nullptr;
  }
  st->enabled = 1;
  return st;
}

// Returns 1 with Y filled, or 0 with Y untouched, so the caller has to supply a spectrum itself.
// The history moves on by one frame even when the network run fails.
int s1m_run(S1mState* st, const float* X, float* Y) {
  if (!st || !st->graph || !X || !Y) return 0;
  // These two figures only feed the failure line: invalid counts bins, not single values, and
  // max_abs covers the finite bins.
  int invalid = 0;
  float max_abs = 0.0f;
  for (int k = 1; k <= kNetBins; ++k) {
    const float re = X[2 * k], im = X[2 * k + 1];
    if (!std::isfinite(re) || !std::isfinite(im)) {
      ++invalid;
      continue;
    }
    max_abs = std::fmax(max_abs, std::fmax(std::fabs(re), std::fabs(im)));
  }
  for (int k = 1; k <= kNetBins; ++k) {
    float(*row)[4] = st->net_input[k - 1];
    // Drops the oldest of the five frames and frees the last slot. Source and target overlap by
    // three frames, which is why this is memmove.
    std::memmove(row[0], row[1], sizeof(float) * 4 * (kHistory - 1));
    float re = X[2 * k], im = X[2 * k + 1];
    // A non-finite bin would reach the network's recurrent state and stay
    // there: it enters the history as 0.
    if (!std::isfinite(re) || !std::isfinite(im)) re = im = 0.0f;
    float* newest = row[kHistory - 1];
    newest[0] = newest[2] = re;
    newest[1] = newest[3] = im;
  }
  // Only the low 16 bits count, read as a signed number: 0x8001 becomes -32767 and is taken as a
  // failure.
  const auto r = static_cast<int16_t>(znn_run(st->graph));
  if (r < 0) {
    if (take_fail_line()) {
      front_log_print("S1M run failed ret=0x%04x state=0x%04x invalid=%d max_abs=%e",
                      static_cast<unsigned>(static_cast<uint16_t>(r)),
                      static_cast<unsigned>(static_cast<uint16_t>(znn_get_state(st->graph))), invalid,
                      static_cast<double>(max_abs));
    }
    return 0;
  }
  if (!finite_values(st->mask_out, 4 * kNetBins) || !finite_values(st->gain_out, 1)) {
    // The network has gone bad: start it afresh rather than pass its
    // output on.
    znn_reset_state(st->graph);
    return 0;
  }
  const float g = st->gain_out[0];
  const float d = g - 1.0f;
  // Computes (g - 1)^5 + g, which leaves 1 unchanged and pushes small gains down: 0.5 gives
  // 0.46875, while 0.2 gives about -0.128 and is raised to 0 below.
  float b = d * d * d * d * d + g;
  if (!(b > 0.0f)) b = 0.0f;
  Y[0] = Y[1] = 0.0f;
  for (int k = 1; k <= kNetBins; ++k) {
    const float* m = st->mask_out + 4 * (k - 1);
    // The bin is read back from the history, not from X, so one that was not finite counts as 0
    // here too.
    const float* a = st->net_input[k - 1][kHistory - 1];
    const float* c = a + 2;
    // Sum of two complex products, one per mask. With m = (0.5, 0, 0.25, 0) and the bin 2 + 4i
    // held twice, re is 1 + 0.5 = 1.5 and im is 2 + 1 = 3.
    const float re = m[0] * a[0] - m[1] * a[1] + m[2] * c[0] - m[3] * c[1];
    const float im = m[0] * a[1] + m[1] * a[0] + m[2] * c[1] + m[3] * c[0];
    Y[2 * k] = b * re;
    Y[2 * k + 1] = b * im;
  }
  return 1;
}

// Returns 0, with the outputs unwritten, only for a null argument or a missing transform. A failed
// network run still returns 1.
int s1m_process_frame(S1mState* st, const float* in, float* spectrum_out, float* out) {
  if (!st || !in || !spectrum_out || !out || !st->fft) return 0;
  qk::eng::analyse_hop(st->fft, st->history, in, kFrame, st->frame, st->X);
  if (!st->enabled) {
    std::memcpy(out, in, sizeof(float) * kFrame);
    std::memcpy(spectrum_out, st->X, sizeof st->X);
    return 1;
  }
  // On failure the unmasked spectrum takes the same way through synthesis, so the overlap-add goes
  // on without a gap.
  if (s1m_run(st, st->X, spectrum_out) != 1) std::memcpy(spectrum_out, st->X, sizeof st->X);
  qk::eng::synthesise_hop(st->fft, spectrum_out, kFrame, st->frame, st->overlap, out);
  return 1;
}

// Clears the signal history and the network's recurrent state together, so that no earlier audio
// reaches the next frame. The enable flag and mask_min stay as set.
void s1m_reset(S1mState* st) {
  if (!st || !st->graph) return;
  std::memset(st->net_input, 0, sizeof st->net_input);
  std::memset(st->history, 0, sizeof st->history);
  std::memset(st->overlap, 0, sizeof st->overlap);
  znn_reset_state(st->graph);
}

void s1m_set_enabled(S1mState* st, int flag) {
  if (st) st->enabled = flag != 0;
}

void s1m_set_mask_min(S1mState* st, float x) {
  if (!st) return;
  st->mask_min = x > 1.0f ? 1.0f : (x > 0.0f ? x : 0.0f);
}

void s1m_free(S1mState* st) {
  if (st) release(st);
}
