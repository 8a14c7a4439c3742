// The single-microphone convolution strategies: modes 1 and 4 (three frames,
// 3 x 3 taps, clipped sums) and mode 3 (one frame, 7 taps, clipped products).
#include <cstring>

#include "convolution.h"

namespace neuro {
namespace {

using conv_detail::clamp1;
using conv_detail::kLogFloor;
using conv_detail::kMagnitudeOffset;
using conv_detail::magnitude;

// Taps t = 3 r + f: r the frequency offset, f the frame (oldest first).
constexpr float kSingleW[4][9] = {
    {0.161468998f, 5.90101624f, -5.93676138f, 0.260036826f, -9.47872257f, 7.28710318f, -0.141587421f, 9.8699255f,
     -7.92247868f},
    {-0.0813352242f, -0.00891624391f, -0.147075802f, 0.0421718881f, 0.0130264983f, -0.0175008178f, 0.062879391f,
     0.0909935609f, 0.0457567349f},
    {-0.0643345639f, 0.186292112f, 1.99228525e-05f, -0.0108365119f, -0.0157237574f, -0.0510081872f, 0.0101753697f,
     -0.0294670537f, -0.0251173303f},
    {-0.0094293952f, 0.00850009918f, -0.0875631869f, -0.0474506617f, 0.0238696933f, -0.0516066551f, -0.0419114828f,
     -0.0788299739f, 0.284421623f},
};
// Filter 0 above mostly weighs the two newer frames against each other: its taps for them have
// opposite signs in each row, such as 5.90 and -5.94.
constexpr float kSingleB[4] = {0.198434427f, 0.00536800455f, -0.000546812546f, 0.00689516589f};

// One row per filter, its taps running over 7 neighbouring bins of the same frame; k = 3 is the
// centre.
constexpr float kNoDelayW[4][7] = {
    {0.0855563283f, -0.0173241496f, 0.0703976825f, -0.0935284197f, -0.04564384f, -0.0823366269f, 0.0828791335f},
    {-0.0716587305f, -0.0601618886f, 0.0914495587f, -0.0336278714f, -0.0450844504f, 0.0809208229f, 0.0381625593f},
    {0.13161765f, -0.0783102214f, -0.0291100405f, 0.0474968292f, 0.0481606983f, 0.0180437602f, -0.137898743f},
    {0.148033381f, -0.0514527f, 0.0913072526f, 0.0424971916f, -0.118413121f, -0.0227504205f, -0.089221701f},
};
constexpr float kNoDelayB[4] = {0.00156968995f, 0.000124839993f, -0.0191566497f, -0.0338325612f};

}  // namespace

SingleMicConvolution::SingleMicConvolution() { declare_ports(); }

// Keeps three frames of log magnitudes and applies each filter over three bins by three frames.
// The second channel is ignored.
void SingleMicConvolution::compute_features(float* out, const float* x, const float*) {
  // Must run before slot 2 is filled, or the previous frame would be lost.
  std::memmove(history_[0], history_[1], sizeof history_[0] * 2);
  for (int b = 0; b < kConvBins; ++b)
    history_[2][b] = std::fmax(std::log(magnitude(x[2 * b], x[2 * b + 1]) + kMagnitudeOffset), kLogFloor);
  for (int r = 1; r <= kConvBins; ++r)
    for (int f = 0; f < 3; ++f) padded_[r][f] = history_[f][r - 1];
  for (int i = 0; i < kConvPositions; ++i) {
    // Row r of padded_ holds bin r - 1, so position i is centred on bin i, and tap 4 meets that
    // bin in the middle frame. Position 0 also takes in row 0, which the loop above does not
    // write.
    const float* rows = padded_[i];  // rows i .. i + 2, 9 values in tap order
    for (int j = 0; j < 4; ++j) {
      float sum = 0.0f;
      for (int t = 0; t < 9; ++t) sum += rows[t] * kSingleW[j][t];
      out[i * 4 + j] = clamp1(sum + kSingleB[j]);
    }
  }
}

void SingleMicConvolution::apply_mask(float* spec_out, const float* spectrum, const float* mask) {
  conv_detail::apply_mask_to_spectrum(spec_out, spectrum, mask);
}

SingleMicNoDelayConvolution::SingleMicNoDelayConvolution() {
  // The sizes come from the members, so each member and its table must keep the same shape.
  std::memcpy(weights_, kNoDelayW, sizeof weights_);
  std::memcpy(bias_, kNoDelayB, sizeof bias_);
  declare_ports();
}

// Uses the current frame alone, so unlike SingleMicConvolution it has no history to shift and its
// result depends on no earlier call.
void SingleMicNoDelayConvolution::compute_features(float* out, const float* x, const float*) {
  // No floor here: a silent bin stays at log(1e-4).
  for (int b = 0; b < kConvBins; ++b) padded_[3 + b] = std::log(magnitude(x[2 * b], x[2 * b + 1]) + kMagnitudeOffset);
  // Bins start at entry 3, which centres position i on bin i: position 0 reads the three padding
  // entries and then bins 0 to 3.
  for (int i = 0; i < kConvPositions; ++i) {
    for (int j = 0; j < 4; ++j) {
      // Here the bias is added unclipped and each product is clipped by itself, so the finished
      // sum is not clipped. Moving clamp1 to the sum, as in the 3 x 3 version, would change the
      // features.
      float sum = bias_[j];
      for (int k = 0; k < 7; ++k) sum += clamp1(padded_[i + k] * weights_[j][k]);
      out[i * 4 + j] = sum;
    }
  }
}

void SingleMicNoDelayConvolution::apply_mask(float* spec_out, const float* spectrum, const float* mask) {
  conv_detail::apply_mask_to_spectrum(spec_out, spectrum, mask);
}

std::unique_ptr<Strategy> new_single_mic_convolution(Engine*, const ModeEntry&) {
  return std::make_unique<SingleMicConvolution>();
}

std::unique_ptr<Strategy> new_single_mic_no_delay_convolution(Engine*, const ModeEntry&) {
  return std::make_unique<SingleMicNoDelayConvolution>();
}

}  // namespace neuro
