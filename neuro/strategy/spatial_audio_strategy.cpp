/*
 * Turns microphone spectra into network inputs and the network's masks and phase terms into two
 * rendered ears. Each frame needs one input pass followed by one output pass: the first pushes the
 * new spectrum into three-frame histories held twice, once per ear, and the second combines the
 * network's answer with the oldest slot of those same histories. Recurrent and convolution state
 * goes from one frame's outputs to the next frame's inputs, and is cleared when the check output
 * is not a normal number. The two concrete classes supply only the microphone count, the component
 * count, the coefficient tables and, for two microphones, a distance code.
 */
#include "spatial_audio_strategy.h"

#include <cmath>
#include <cstring>

#include "engine.h"
#include "qk_render_filters.h"

namespace neuro {
namespace {

// z / sqrt(|z|^2 + 1e-7): the epsilon added in double precision, the root
// taken in single precision.
inline void normalize(float re, float im, float* out) {
  // The epsilon keeps a silent bin finite: (0, 0) gives (0, 0) instead of NaN, while (3, 4) gives
  // about (0.6, 0.8).
  const float r = std::sqrt(float(double(re * re + im * im) + 1e-7));
  out[0] = re / r;
  out[1] = im / r;
}

// Moves frames 1..n-1 of a history of n frames one place toward frame 0.
inline void shift(float* history, size_t frame, size_t frames) {
  // Source and destination overlap when n is 3, hence memmove. The last frame keeps its old
  // values, so the caller must overwrite it.
  std::memmove(history, history + frame, sizeof(float) * frame * (frames - 1));
}

}  // namespace

SpatialAudioRenderer::SpatialAudioRenderer(int mics, int components, bool mic_code_port)
    : mics_(mics), components_(components) {
  // Two views of three frames each: 1920 floats for two microphones, 3840 for four.
  const size_t phase = size_t(phase_feat_size()) * 6;
  auto in = [&](const char* key, size_t n) {
    return declare_input({.text = key, .size = n, .match = PortMatch::Equals, .required = false});
  };
  // A network without one of these has nothing to render from: the engine
  // refuses it at load, and its frames get the neutral output.
  auto out = [&](const char* key, size_t n, PortSize rule = PortSize::Exact) {
    return declare_output({.text = key, .size = n, .size_rule = rule});
  };
  in_mag_ = in("mag_feat", std::size(mag_feat[0][0]) * 6);
  in_phase_ = in("phase_feat", phase);
  in_tcn_ = in("h_tcn_in", std::size(h_tcn_in));
  in_gru_ = in("h_gru_in", kGru);
  // Without this port in_code_ stays -1, which the copy step in fill_inputs tests for.
  if (mic_code_port) in_code_ = in("mic_code", 4);
  out_mask_ = out("mask_out", size_t(2 * components * kBins));
  out_phase_ = out("phase_out", 2 * 2 * 2 * kBins);
  out_tcn_ = out("h_tcn_out", kLayers * kChannels);
  out_gru_ = out("h_gru_out", kGru);
  out_nan_ = out("nan_check", 1, PortSize::AtLeast);
}

void SpatialAudioRenderer::fill_inputs(Engine*, const float* in, int, int channel_stride) {
  const int pf = phase_feat_size();
  for (int v = 0; v < 2; ++v) {
    // Slot 0 drops out and slot 2 is refilled below, so a second call for the same frame would
    // push the histories one frame too far.
    shift(&magnitude[v][0][0], kBins, 3);
    shift(&phasors[v][0][0][0], size_t(kMaxMics) * 2 * kBins, 3);
    shift(&mag_feat[v][0][0], 2 * kBins, 3);
    shift(phase_feat + size_t(v) * 3 * size_t(pf), size_t(pf), 3);
    // View 1 swaps the first two microphones.
    int order[kMaxMics] = {v, 1 - v, 2, 3};
    const float* x[kMaxMics];
    for (int k = 0; k < mics_; ++k) x[k] = in + ptrdiff_t(order[k]) * channel_stride;
    float* mag = magnitude[v][2];
    float* mf = mag_feat[v][2];
    float* ph = phase_feat + (size_t(v) * 3 + 2) * size_t(pf);
    for (int j = 0; j < kBins; ++j) {
      // Bin 0 is left out of the features: index j = 0 holds bin 1 and j = 159 holds bin 160.
      const int b = j + 1;
      float u[kMaxMics][2];
      for (int k = 0; k < mics_; ++k) {
        normalize(x[k][2 * b], x[k][2 * b + 1], u[k]);
        phasors[v][2][k][2 * j] = u[k][0];
        phasors[v][2][k][2 * j + 1] = u[k][1];
      }
      const float re = x[0][2 * b], im = x[0][2 * b + 1];
      mf[j] = re;
      mf[kBins + j] = im;
      mag[j] = std::sqrt(re * re + im * im);
      // cos and sin of the phase difference of a pair: U_p x conj(U_q).
      const float c01 = u[0][0] * u[1][0] + u[0][1] * u[1][1];
      // With U_0 = (0, 1) and U_1 = (1, 0), c01 is 0 and s01 is 1: microphone 0 leads by 90
      // degrees. In view 1 the swap flips the sign of s01.
      const float s01 = u[0][1] * u[1][0] - u[0][0] * u[1][1];
      if (mics_ == 2) {
        ph[j] = c01;
        ph[kBins + j] = s01;
      } else {
        ph[j] = c01;
        // With four microphones both cosines come before both sines: pair 0-1, pair 2-3, then the
        // same again. Pair 2-3 is the same in both views.
        ph[kBins + j] = u[2][0] * u[3][0] + u[2][1] * u[3][1];
        ph[2 * kBins + j] = s01;
        ph[3 * kBins + j] = u[2][1] * u[3][0] - u[2][0] * u[3][1];
      }
    }
  }
  // Must run before the copies, since it fills the h_tcn_in buffer that is sent to the port.
  layer_histories.build_select(h_tcn_in);
  auto copy = [&](int port, const float* src, size_t n) {
    // The inputs are optional, so a network that lacks one is simply not given it.
    if (port >= 0 && has_port(port)) std::memcpy(port_data(port), src, sizeof(float) * n);
  };
  copy(in_mag_, &mag_feat[0][0][0], std::size(mag_feat[0][0]) * 6);
  copy(in_phase_, phase_feat, size_t(pf) * 6);
  copy(in_tcn_, h_tcn_in, std::size(h_tcn_in));
  copy(in_gru_, h_gru_in, kGru);
  copy(in_code_, mic_code_, 4);
}

void SpatialAudioRenderer::read_outputs(Engine*, float* mask_out, float* spec_out, const float*, int* out_flag,
                                        int* out_kind) {
  if (!has_port(out_mask_) || !has_port(out_phase_) || !has_port(out_tcn_) || !has_port(out_gru_) ||
      !has_port(out_nan_))
    return fill_neutral_output(mask_out, out_flag, out_kind);
  const float* masks = port_data(out_mask_);
  const float* phase = port_data(out_phase_);
  // State is taken over only when the check value is normal, so a bad frame cannot feed itself
  // into the next. The spectral histories are kept either way.
  if (tcnn::first_value_normal(port_data(out_nan_))) {
    layer_histories.update_states(port_data(out_tcn_));
    std::memcpy(h_gru_in, port_data(out_gru_), sizeof h_gru_in);
  } else {
    // The network's state went wrong: start it again from silence.
    layer_histories.clear();
    std::memset(h_tcn_in, 0, sizeof h_tcn_in);
    std::memset(h_gru_in, 0, sizeof h_gru_in);
  }
  for (int i = 0; i < 2; ++i) {
    float* out = spec_out + 322 * i;
    out[0] = out[1] = 0.0f;
    const float* h[3] = {ear_table(i, 0), ear_table(i, 1), ear_table(i, 2)};
    for (int j = 0; j < kBins; ++j) {
      const int b = j + 1;
      float q[2][2];
      for (int k = 0; k < 2; ++k) {
        float n[2];
        // The port is laid out as [ear][microphone][bin][re, im]; ear 1, microphone 0, bin 1
        // starts at 2 * 160 * 2 = 640.
        const float* p = phase + ((i * 2 + k) * kBins + j) * 2;
        normalize(p[0], p[1], n);
        const float* stored = &phasors[i][0][k][2 * j];
        // Complex product of the predicted unit phasor and the stored one from slot 0, two frames
        // back. This turns the microphone's phase without changing its level.
        q[k][0] = n[0] * stored[0] - n[1] * stored[1];
        q[k][1] = n[0] * stored[1] + n[1] * stored[0];
      }
      float c[2];
      // Both corrected microphones vote on one phase. Only the direction of the sum is kept; the
      // level comes from the magnitude history and the masks.
      normalize(q[0][0] + q[1][0], q[0][1] + q[1][1], c);
      const float a = magnitude[i][0][j];
      float y[kMaxComponents][2];
      for (int l = 0; l < components_; ++l) {
        // Masks are laid out as [ear][component][bin]: with three components, ear 1's first mask
        // starts at 3 * 160 = 480. In the first two frames the magnitude is still zero, so each
        // component is zero too.
        const float g = a * masks[(i * components_ + l) * kBins + j];
        y[l][0] = g * c[0];
        y[l][1] = g * c[1];
      }
      // The tables begin at bin 1, so they are indexed by j while the output is indexed by b.
      const int t = 2 * j;
      if (components_ == 3)
        qk::dsp::render_bin(y[0], y[1], y[2], h[0] + t, h[1] + t, out + 2 * b);
      else
        qk::dsp::render_bin_3d(y[0], y[1], y[2], y[3], y[4], h[0] + t, h[1] + t, h[2] + t, out + 2 * b);
    }
  }
  // The caller gets four channels of 322 floats here: channels 2 and 3 repeat the two ears.
  if (mics_ == 4) std::memcpy(spec_out + 644, spec_out, sizeof(float) * 644);
  *out_flag = -2;
  *out_kind = 2;
}

SpatialAudio2MicNN::SpatialAudio2MicNN(Engine* engine) : SpatialAudioRenderer(2, 3, true) {
  distance_type_ = spatial_mic_distance_type(engine ? engine->get_mic_distance() : 50);
  // The low four bits, most significant first (two's complement below 0).
  const unsigned bits = unsigned(distance_type_);
  // Type 5 gives 0, 1, 0, 1 and type -1 gives 1, 1, 1, 1.
  for (int k = 0; k < 4; ++k) mic_code_[k] = float((bits >> (3 - k)) & 1u);
}

const float* SpatialAudio2MicNN::ear_table(int ear, int row) const {
  // Ear 0 renders through T_1 and T_2, ear 1 through T_3 and T_4; row 2
  // is unused with three mask components.
  return qk::dsp::kRenderFilters[2 * ear + (row == 0 ? 0 : 1)];
}

SpatialAudio3D4MicNN::SpatialAudio3D4MicNN() : SpatialAudioRenderer(4, 5, false) {}

const float* SpatialAudio3D4MicNN::ear_table(int ear, int row) const { return qk::dsp::kRenderFilters3D[ear][row]; }

std::unique_ptr<Strategy> new_spatial_audio_2mic(Engine* engine, const ModeEntry&) {
  return std::make_unique<SpatialAudio2MicNN>(engine);
}

std::unique_ptr<Strategy> new_spatial_audio_3d_4mic(Engine*, const ModeEntry&) {
  return std::make_unique<SpatialAudio3D4MicNN>();
}

}  // namespace neuro
