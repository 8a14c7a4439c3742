#include "ThreeBandFilterBank.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qk::echoguard {
namespace {

constexpr int kPrototypeTaps = ThreeBandFilterBank::kNumFilters * ThreeBandFilterBank::kNumCoeffs;

// First half of the 48-tap linear-phase low-pass prototype (Kaiser window,
// beta 3.5, cut-off at 1/6 of the band; the second half mirrors it). The
// values are the rounded ones of the reference bank: the bands must match
// it sample for sample, and the canceller's delays were tuned against it.
constexpr float kPrototypeHalf[kPrototypeTaps / 2] = {
    -0.00047749f, -0.00173287f, -0.00304815f, -0.00383509f, -0.00346946f, -0.00154717f,
    +0.00186353f, +0.00607594f, +0.00983212f, +0.01157993f, +0.00994113f, +0.00425496f,
    -0.00496888f, -0.01585778f, -0.02536082f, -0.02982767f, -0.02587886f, -0.01136076f,
    +0.01387458f, +0.04760441f, +0.08543175f, +0.12154542f, +0.14989004f, +0.16547118f};

constexpr float prototype(int n) {
  return n < kPrototypeTaps / 2 ? kPrototypeHalf[n] : kPrototypeHalf[kPrototypeTaps - 1 - n];
}

}  // namespace

void ThreeBandFilterBank::SparseFir::Init(const float* c, int off) {
  std::copy(c, c + kNumCoeffs, coeffs.begin());
  offset = off;
  state_len = kSparsity * (kNumCoeffs - 1) + off;
  state.fill(0.0f);
}

// out[i] = sum over j of c[j] x[i - j*kSparsity - offset], where samples
// before the block come from the state. The sums run in tap order so the
// result is bit-identical to the reference bank.
void ThreeBandFilterBank::SparseFir::Filter(const float* in, int length, float* out) {
  for (int i = 0; i < length; ++i) {
    float acc = 0.0f;
    int j = 0;
    for (; j < kNumCoeffs && i >= j * kSparsity + offset; ++j) acc += in[i - j * kSparsity - offset] * coeffs[size_t(j)];
    for (; j < kNumCoeffs; ++j) acc += state[size_t(i + (kNumCoeffs - j - 1) * kSparsity)] * coeffs[size_t(j)];
    out[i] = acc;
  }
  if (length >= state_len) {
    std::memcpy(state.data(), in + length - state_len, size_t(state_len) * sizeof(float));
  } else {
    std::memmove(state.data(), state.data() + length, size_t(state_len - length) * sizeof(float));
    std::memcpy(state.data() + state_len - length, in, size_t(length) * sizeof(float));
  }
}

ThreeBandFilterBank::ThreeBandFilterBank(int frame_length) {
  split_length_ = std::clamp(frame_length, kNumBands, kMaxFrameLength) / kNumBands;
  // Filter f takes taps f, f + 12, f + 24, f + 36 of the prototype and sees
  // the signal delayed by f / 3 band samples.
  for (int f = 0; f < kNumFilters; ++f) {
    float c[kNumCoeffs];
    for (int j = 0; j < kNumCoeffs; ++j) c[j] = prototype(f + j * kNumFilters);
    analysis_[size_t(f)].Init(c, f / kNumBands);
    synthesis_[size_t(f)].Init(c, f / kNumBands);
  }
  // Cosine modulation to the band centres 1/12, 3/12 and 5/12 of the rate,
  // evaluated in double as the reference does.
  for (int f = 0; f < kNumFilters; ++f)
    for (int b = 0; b < kNumBands; ++b)
      modulation_[f][b] = static_cast<float>(
          2.0 * std::cos(2.0 * M_PI * double(f) * double(2.0f * float(b) + 1.0f) / double(kNumFilters)));
}

void ThreeBandFilterBank::DownModulate(const float* in, int filter, float* const* out) const {
  for (int b = 0; b < kNumBands; ++b) {
    const float m = modulation_[filter][b];
    for (int k = 0; k < split_length_; ++k) out[b][k] += m * in[k];
  }
}

void ThreeBandFilterBank::UpModulate(const float* const* in, int filter, float* out) const {
  std::fill(out, out + split_length_, 0.0f);
  for (int b = 0; b < kNumBands; ++b) {
    const float m = modulation_[filter][b];
    for (int k = 0; k < split_length_; ++k) out[k] += m * in[b][k];
  }
}

// Serial-to-parallel: phase p of the input feeds the filters p, p + 3,
// p + 6 and p + 9, which are then modulated into all three bands.
void ThreeBandFilterBank::Analysis(const float* in, float* const* out) {
  for (int b = 0; b < kNumBands; ++b) std::fill(out[b], out[b] + split_length_, 0.0f);
  for (int p = 0; p < kNumBands; ++p) {
    const int phase = kNumBands - p - 1;
    for (int k = 0; k < split_length_; ++k) in_buffer_[size_t(k)] = in[kNumBands * k + phase];
    for (int j = 0; j < kSparsity; ++j) {
      const int f = p + j * kNumBands;
      analysis_[size_t(f)].Filter(in_buffer_.data(), split_length_, out_buffer_.data());
      DownModulate(out_buffer_.data(), f, out);
    }
  }
}

void ThreeBandFilterBank::Synthesis(const float* const* in, float* out) {
  std::fill(out, out + kNumBands * split_length_, 0.0f);
  for (int p = 0; p < kNumBands; ++p) {
    for (int j = 0; j < kSparsity; ++j) {
      const int f = p + j * kNumBands;
      UpModulate(in, f, in_buffer_.data());
      synthesis_[size_t(f)].Filter(in_buffer_.data(), split_length_, out_buffer_.data());
      for (int k = 0; k < split_length_; ++k)
        out[kNumBands * k + p] += float(kNumBands) * out_buffer_[size_t(k)];
    }
  }
}

}  // namespace qk::echoguard
