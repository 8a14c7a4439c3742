// Real FFT, its inverse and the STFT objects shared by the libraries that
// export the STFT/FFT names.
//
// The transform is the shared mixed-radix FFT (qk_mixed_radix.h).
#include "qk_stft.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include <cstdarg>

#include "qk_mixed_radix.h"

namespace qk::stft {

namespace {

// One hook serves all states; while it is null, messages are dropped.
ErrorHook g_hook = nullptr;

// The format attribute lets the compiler check arguments against fmt. Messages longer than 255
// characters are cut.
__attribute__((format(printf, 1, 2))) void log_error(const char* fmt, ...) {
  if (g_hook == nullptr) return;
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  g_hook(line);
}

// Ties the public size limit to the engine's, so is_size and the limits derived from kMaxSize
// agree.
static_assert(QORVAK_FFT_MAX_SIZE == qk::mixedradix::kMaxPoints);

bool is_size(int n) { return qk::mixedradix::supported(n); }

constexpr int kMaxSize = QORVAK_FFT_MAX_SIZE;

// ---- STFT ------------------------------------------------------------------

constexpr int kMaxCount = kMaxSize / 2;  // history holds 2*count samples

// Dividing by n - 1 makes the window symmetric with both end points included: type 0 with n = 5
// gives 0, 0.5, 1, 0.5, 0. Entries from n on keep the zeros set by init, so a window shorter than
// the transform zero-pads the frame.
void fill_window(StftState* s, int n) {
  const float denom = static_cast<float>(n - 1);
  for (int i = 0; i < n; ++i) {
    const float a = static_cast<float>(i) * 6.2831855f / denom;
    float w;
    switch (s->window_type) {
      case 0:
        w = 0.5f - 0.5f * std::cos(a);
        break;
      case 1:
        // Applied once in analysis and once in synthesis, the root multiplies out to a full Hann
        // window.
        w = std::sqrt(0.5f - 0.5f * std::cos(a));
        break;
      case 2:
        w = 0.54f - 0.46f * std::cos(a);
        break;
      case 3:
        w = 0.42f - 0.5f * std::cos(a) +
            0.08f * std::cos(static_cast<float>(i) * 12.566371f / denom);
        break;
      default:
        std::printf("error: unknown window type!!!!\n");
        return;
    }
    s->window[i] = w;
  }
}

}  // namespace

void set_error_hook(ErrorHook hook) { g_hook = hook; }

// A rejected call only logs; spectrum is left as it was.
void fft(const float* input, int n, float* spectrum) {
  if (!is_size(n)) {
    log_error("qorvak_fft: unsupported size %d", n);
    return;
  }
  if (input == nullptr || spectrum == nullptr) {
    log_error("qorvak_fft: null buffer");
    return;
  }
  qk::mixedradix::forward_real(input, n, spectrum);
}

void ifft(const float* spectrum, int n, float* output) {
  if (!is_size(n)) {
    log_error("qorvak_ifft: unsupported size %d", n);
    return;
  }
  if (spectrum == nullptr || output == nullptr) {
    log_error("qorvak_ifft: null buffer");
    return;
  }
  qk::mixedradix::inverse_real(spectrum, n, output);
}

// Returns null when memory runs out. The state needs a successful init before either transform
// call.
StftState* create() { return new (std::nothrow) StftState{}; }

void init(StftState* state, int fft_size, int window_type, int window_length, int hop) {
  if (state == nullptr) return;
  if (!is_size(fft_size)) {
    log_error("qorvak_stft_init: unsupported fft size %d", fft_size);
    return;
  }
  // Synthesis writes overlap[i] = work[i + hop] for i < hop.
  if (hop < 1 || hop > fft_size / 2) {
    log_error("qorvak_stft_init: hop %d outside 1..%d", hop, fft_size / 2);
    return;
  }
  if (window_length < 1 || window_length > fft_size) {
    log_error("qorvak_stft_init: window length %d outside 1..%d", window_length, fft_size);
    return;
  }
  // The checks above come before the first write, so a rejected init leaves an earlier setup and
  // its history intact.
  std::memset(state->history, 0, sizeof state->history);
  std::memset(state->window, 0, sizeof state->window);
  std::memset(state->overlap, 0, sizeof state->overlap);
  state->fft_size = fft_size;
  state->window_type = window_type;
  state->hop = hop;
  fill_window(state, window_length);
}

void release(StftState* state) { delete state; }

// Each call appends count samples to the history and transforms one windowed frame. A rejected
// call leaves the history alone and reports 0 values.
void time_to_frequency(StftState* state, const float* samples, int count, float* spectrum, int* out_count) {
  if (state == nullptr) return;
  const int n = state->fft_size;
  const char* fault = nullptr;
  if (!is_size(n)) {
    fault = "object not initialised";
  } else if (count < 0 || count > kMaxCount) {
    fault = "sample count out of range";
  } else if ((count > 0 && samples == nullptr) || spectrum == nullptr) {
    fault = "null buffer";
  }
  if (fault != nullptr) {
    log_error("qorvak_time_to_frequency: %s (size %d, count %d)", fault, n, count);
    if (out_count != nullptr) *out_count = 0;
    return;
  }
  // The newer block moves to the front before the new samples land behind it. With n = 512 and
  // count = 256, the frame is the previous 256 samples followed by the current 256.
  std::memmove(state->history, state->history + count, sizeof(float) * count);
  if (count > 0) std::memcpy(state->history + count, samples, sizeof(float) * count);
  for (int i = 0; i < n; ++i) state->work[i] = state->history[i] * state->window[i];
  fft(state->work, n, spectrum);
  // A real transform of n points has n / 2 + 1 complex bins, hence n + 2 floats: 514 for n = 512,
  // which spectrum must be able to hold.
  if (out_count != nullptr) *out_count = n + 2;
}

void frequency_to_time(StftState* state, const float* spectrum, float* samples, int* out_count) {
  if (state == nullptr) return;
  const int n = state->fft_size;
  const int hop = state->hop;
  const char* fault = nullptr;
  if (!is_size(n) || hop < 1 || hop > n / 2) {
    fault = "object not initialised";
  } else if (spectrum == nullptr || samples == nullptr) {
    fault = "null buffer";
  }
  if (fault != nullptr) {
    log_error("qorvak_frequency_to_time: %s (size %d, hop %d)", fault, n, hop);
    if (out_count != nullptr) *out_count = 0;
    return;
  }
  // work is also the analysis scratch buffer, so the two directions must not run at the same time
  // on one state.
  ifft(spectrum, n, state->work);
  // The square-root Hann window serves as synthesis window too.
  if (state->window_type == 1) {
    for (int i = 0; i < n; ++i) state->work[i] *= state->window[i];
  }
  // Overlap-add: the first hop values complete the tail saved by the previous call, and the next
  // hop values become the new tail. With n = 512 and hop = 256, work[0..255] goes out and
  // work[256..511] is kept. After init the tail is zero, so the first block has only its own
  // contribution.
  for (int i = 0; i < hop; ++i) {
    samples[i] = state->work[i] + state->overlap[i];
    state->overlap[i] = state->work[i + hop];
  }
  if (out_count != nullptr) *out_count = n / 2;
}

}  // namespace qk::stft
