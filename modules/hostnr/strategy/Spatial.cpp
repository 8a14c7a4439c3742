/*
 * Runs the multi-channel and bandwidth-extension networks on spectrum frames and returns rendered
 * spectra (mode 2) or, for the headphone types, a gain mask (mode 1). Each init binds member
 * arrays to the graph as inputs and keeps pointers to its outputs; each process shifts its
 * histories, writes the newest frame into those arrays and only then runs the graph. The histories
 * move on even when there is no network, and the frame is then passed on instead. Two strategies
 * have a post_process of their own that turns their spectra into time signals.
 * make_spatial_strategy picks the class.
 */
#include "Spatial.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ProcessAddress.h"
#include "QKCNS.h"
#include "log.h"
#include "qk_render_filters.h"
#include "qorvak_fft.h"
#include "znn/znn.h"

namespace qk::hostnr {

namespace {

float magnitude(const float* z) { return std::sqrt(z[0] * z[0] + z[1] * z[1]); }

// The cast is unchecked, so the caller has to name the element type the graph really has at this
// index. A null pointer stays null, and the process methods test for it.
template <typename T>
const T* output_of(znn_graph* g, int index) {
  return static_cast<const T*>(get_graph_output_ptr(g, index));
}

// Drops the oldest of the given frames. With 3 frames of 2 floats, floats 2 to 5 move to 0 to 3;
// places 4 and 5 keep their old contents until the caller writes the new frame.
void shift(float* rec, int frames, int block) {
  std::memmove(rec, rec + block, sizeof(float) * size_t((frames - 1) * block));
}

// z / sqrt(|z|^2 + 1e-7) into out.
void unit(const float* z, float* out) {
  // The constant makes a silent bin give (0, 0) instead of a division by zero.
  const float n = std::sqrt(z[0] * z[0] + z[1] * z[1] + 1e-7f);
  out[0] = z[0] / n;
  out[1] = z[1] / n;
}

// A frame without the networks: channels 0..n-1 of the network view as the
// output spectrum, so the strategy's own post-processing passes the input.
void pass_spectra(const float* nn_spectra, int stride, int n, float* out_spectra, int* delay,
                  int* mode) {
  // Source channels lie stride floats apart, output channels kNnStride, so each channel is copied
  // by itself.
  for (int c = 0; c < n; ++c)
    std::memcpy(out_spectra + size_t(c) * kNnStride, nn_spectra + size_t(c) * stride,
                sizeof(float) * kNnStride);
  *delay = 0;
  *mode = 2;
}

}  // namespace

// The constant under the root gives a silent bin the magnitude 0.0001, so the result is never
// zero.
void magnitude_spectrum(const float* z, int count, float* out) {
  for (int k = 0; k < count; ++k)
    out[k] = std::sqrt(z[2 * k] * z[2 * k] + z[2 * k + 1] * z[2 * k + 1] + 1e-8f);
}

// Phases are in radians. The sum is done in double, since 1e-7 would be lost next to larger values
// in float.
void phase_spectrum(const float* z, int count, float* out) {
  for (int k = 0; k < count; ++k)
    out[k] = float(std::atan2(double(z[2 * k + 1]), double(z[2 * k]) + 1e-7));
}

// ---- 110 -------------------------------------------------------------------

SpatialAudio2MicStrategy::~SpatialAudio2MicStrategy() {
  // Both graphs use the one image in place: release them before it goes.
  if (network_a) znn_release(network_a);
  if (network_b) znn_release(network_b);
}

// Loads one model image and creates two graphs from it, one per output side, each with its own
// inputs and outputs.
void SpatialAudio2MicStrategy::init(QKCNS& m) {
  if (!model_info) {
    log_error("model info pointer is nullptr");
    return;
  }
  const int d = mic_distance_type(model_info->mic_distance);
  // Spreads the distance type over four floats, highest bit first: type 5 becomes 0, 1, 0, 1.
  // process appends them to the cues of each bin.
  for (int b = 0; b < 4; ++b) distance_bits[b] = float((d >> (3 - b)) & 1);
  m.model_loading.exchange(1);
  const std::string& p = model_info->model_path;
  log_info("spatial audio model path [ %s ]", p.c_str());
  if (model_file_exists(p)) model_image = common::read_model_file(p);
  if (model_image) {
    network_a = znn_create(model_image.data.get(), model_image.size);
    network_b = znn_create(model_image.data.get(), model_image.size);
  }
  // Nothing is bound unless both graphs exist. With just one, the output pointers stay null,
  // process passes the input on, and the destructor still releases that graph.
  if (network_a && network_b) {
    set_graph_input_ptr(network_a, channel0_input, 0);
    set_graph_input_ptr(network_a, channel0_cues, 1);
    a_rotation = output_of<float>(network_a, 0);
    a_gains = output_of<float>(network_a, 1);
    znn_set_flags(network_a, 1);
    set_graph_input_ptr(network_b, channel1_input, 0);
    set_graph_input_ptr(network_b, channel1_cues, 1);
    b_rotation = output_of<float>(network_b, 0);
    b_gains = output_of<float>(network_b, 1);
    znn_set_flags(network_b, 1);
  }
  m.model_loading.exchange(0);
}

namespace {

// S_j of one side: the rotated unit phasor of the two channels, at the
// magnitude of the side's own channel, times the side's three gains.
void render_sources(const float* rot, const float* gains, const float* y_own,
                    const float* y_other, float own_magnitude, float (*s)[2]) {
  // The real parts come first: p and r form the rotation of the side's own channel, q and t that
  // of the other. Both are scaled to unit length, so they turn the phase without changing the
  // level.
  const float p = rot[0], q = rot[1], r = rot[2], t = rot[3];
  const float nv = std::sqrt(p * p + r * r + 1e-7f), nw = std::sqrt(q * q + t * t + 1e-7f);
  const float v[2] = {p / nv, r / nv}, w[2] = {q / nw, t / nw};
  const float z[2] = {y_own[0] * v[0] - y_own[1] * v[1] + y_other[0] * w[0] - y_other[1] * w[1],
                      y_own[0] * v[1] + y_own[1] * v[0] + y_other[0] * w[1] + y_other[1] * w[0]};
  float zu[2];
  // The sum of the two rotated phasors can have a length from 0 to 2, so only its direction is
  // kept. If they add up to (1, 1), magnitude 2 and gain 0.5 give about (0.707, 0.707).
  unit(z, zu);
  for (int j = 0; j < 3; ++j) {
    s[j][0] = zu[0] * own_magnitude * gains[j];
    s[j][1] = zu[1] * own_magnitude * gains[j];
  }
}

}  // namespace

// Updates the spectra and per-bin cues of both channels, runs one graph per side, and renders each
// side's three sources through its pair of filters into its own output channel.
void SpatialAudio2MicStrategy::process(QKCNS&, float* gain_mask, float* out_spectra,
                                       const float* nn_spectra, int, int stride, int* delay,
                                       int* mode) {
  std::memmove(spectrum_history[0], spectrum_history[1], sizeof(spectrum_history[0]) * 2);
  const float* x0 = nn_spectra;
  const float* x1 = nn_spectra + stride;
  std::memcpy(spectrum_history[2][0], x0, sizeof(float) * 2 * 161);
  std::memcpy(spectrum_history[2][1], x1, sizeof(float) * 2 * 161);
  for (int k = 1; k <= 160; ++k) {
    // A record has three frames of one complex value, 6 floats; a cue record has three phase pairs
    // and four distance bits, 10 floats.
    float* in0 = channel0_input + (k - 1) * 6;
    float* in1 = channel1_input + (k - 1) * 6;
    float* cue0 = channel0_cues + (k - 1) * 10;
    float* cue1 = channel1_cues + (k - 1) * 10;
    shift(in0, 3, 2);
    shift(in1, 3, 2);
    shift(cue0, 3, 2);  // the three phase pairs; the bits follow
    shift(cue1, 3, 2);
    in0[4] = x0[2 * k];
    in0[5] = x0[2 * k + 1];
    in1[4] = x1[2 * k];
    in1[5] = x1[2 * k + 1];
    float u0[2], u1[2];
    unit(x0 + 2 * k, u0);
    unit(x1 + 2 * k, u1);
    // This is u0 times the conjugate of u1, the phase difference between the channels. With u0 at
    // 90 degrees and u1 at 0 it is (0, 1). Seen from channel 1 the difference has the opposite
    // sign, hence the negated imaginary part below.
    cue0[4] = u0[0] * u1[0] + u0[1] * u1[1];
    cue0[5] = u0[1] * u1[0] - u0[0] * u1[1];
    cue1[4] = cue0[4];
    cue1[5] = -cue0[5];
    std::memcpy(cue0 + 6, distance_bits, sizeof distance_bits);
    std::memcpy(cue1 + 6, distance_bits, sizeof distance_bits);
  }
  if (!network_a || !network_b || !a_gains || !a_rotation || !b_gains || !b_rotation) {
    unity_mask(gain_mask, delay, mode, "no network");
    // Called after unity_mask, so that its delay 0 and mode 2 are the values the caller sees.
    return pass_spectra(nn_spectra, stride, 2, out_spectra, delay, mode);
  }
  znn_run(network_a);
  znn_run(network_b);
  // Row 0 is the oldest of the three stored frames; the gains and rotations are applied to it, not
  // to the newest.
  const float* old0 = spectrum_history[0][0];
  const float* old1 = spectrum_history[0][1];
  float* out0 = out_spectra;
  float* out1 = out_spectra + kNnStride;
  for (int k = 1; k <= 160; ++k) {
    const float* y0 = old0 + 2 * k;
    const float* y1 = old1 + 2 * k;
    float u0[2], u1[2];
    unit(y0, u0);
    unit(y1, u1);
    float sa[3][2], sb[3][2];
    // Each side passes its own channel first, and the magnitude comes from that channel. Swapping
    // the arguments would give one side the level of the other.
    render_sources(a_rotation + 4 * (k - 1), a_gains + 3 * (k - 1), u0, u1, magnitude(y0), sa);
    render_sources(b_rotation + 4 * (k - 1), b_gains + 3 * (k - 1), u1, u0, magnitude(y1), sb);
    // The filters hold one complex value per bin and start at bin 1. Rows 0 and 1 serve the first
    // side, rows 2 and 3 the second.
    const int t = 2 * (k - 1);
    dsp::render_bin(sa[0], sa[1], sa[2], dsp::kRenderFilters[0] + t, dsp::kRenderFilters[1] + t,
                    out0 + 2 * k);
    dsp::render_bin(sb[0], sb[1], sb[2], dsp::kRenderFilters[2] + t, dsp::kRenderFilters[3] + t,
                    out1 + 2 * k);
  }
  *mode = 2;
  *delay = 0;
}

// Takes each channel's rendered spectrum, applies the stored ratio mask with the model's exponent,
// and transforms it with that channel's own transform state.
void SpatialAudio2MicStrategy::post_process(QKCNS& m, int delay, int mode) {
  log_debug("post_process begin [%p], process_mode = [%d]", static_cast<void*>(this), mode);
  const int row = std::clamp(3 + delay, 0, kHistoryLen - 1);
  const float exponent = model_info ? model_info->model_mask : 1.0f;
  // At a rate with fewer bins than the network view, the copy stops at the end of the work
  // spectrum.
  const int n = std::min(kNnBins, m.bins);
  float* work = m.work_spectrum.data();
  // Only spectra delivered in mode 2 are scaled by the rate factor.
  const float scale = mode == 2 ? rate_factor(m.rate) : 1.0f;
  for (int c = 0; c < m.channels; ++c) {
    std::memcpy(work, m.out_spectra.data() + size_t(c) * kNnStride, sizeof(float) * 2 * n);
    // The rendering covers 0..8 kHz only: nothing of an older frame above.
    std::fill(work + 2 * n, work + 2 * m.bins, 0.0f);
    m.apply_mask(work, m.history_row(m.ratio_history, row, m.bins), 0, exponent);
    float* out = m.out_buf.data() + size_t(c) * m.frame_len;
    int count = 0;
    qorvak_frequency_to_time(m.stft_list[size_t(c)], work, m.bins, out, &count);
    for (int i = 0; i < m.frame_len; ++i) out[i] *= scale;
  }
}

// ---- 116 -------------------------------------------------------------------

void VirtualAudioZone3DStrategy::init(QKCNS& m) {
  if (!begin_standard_init(m, model_info)) return;
  log_info("virtual audio zone model path [ %s ]", model_info->model_path.c_str());
  if (load_network(network, model_info->model_path)) {
    set_graph_input_ptr(network.graph, &screen_angle, 0);
    set_graph_input_ptr(network.graph, zone_input, 1);
    zone_gains = output_of<float>(network.graph, 0);
    znn_set_flags(network.graph, 1);
    // This network carries state from run to run, so it starts from a cleared one.
    znn_reset_state(network.graph);
  }
  m.model_loading.exchange(0);
}

// Feeds the log magnitude of channel 0 and the phases of four channels to the network, then scales
// channel 0 as it was two frames ago by the returned gains. Its phase is left unchanged.
void VirtualAudioZone3DStrategy::process(QKCNS&, float* gain_mask, float* out_spectra,
                                         const float* nn_spectra, int, int stride, int* delay,
                                         int* mode) {
  for (int k = 0; k <= 160; ++k) {
    const float* x = nn_spectra + 2 * k;
    // The two limits keep the logarithm finite: a silent bin gives log(0.0001), about -9.21.
    log_magnitude[k] =
        std::log(std::sqrt(std::max(x[0] * x[0] + x[1] * x[1], 1e-16f)) + 1e-4f);
  }
  for (int c = 0; c < 4; ++c) phase_spectrum(nn_spectra + size_t(c) * stride, 161, phases[c]);
  for (int k = 1; k <= 160; ++k) {
    // The 25 floats are five features of five frames each, oldest frame first. The newest value of
    // feature 2, the phase of channel 1, is at 5 * 2 + 4 = 14.
    float* rec = zone_input + (k - 1) * 25;
    const float values[5] = {log_magnitude[k], phases[0][k], phases[1][k], phases[2][k],
                             phases[3][k]};
    for (int f = 0; f < 5; ++f) {
      shift(rec + 5 * f, 5, 1);
      rec[5 * f + 4] = values[f];
    }
  }
  std::memmove(spectrum_history[0], spectrum_history[1], sizeof(spectrum_history[0]) * 2);
  std::memcpy(spectrum_history[2], nn_spectra, sizeof(spectrum_history[2]));
  // By now features and spectrum history are up to date, so their frames stay in step whether or
  // not a network is there.
  if (!network || !zone_gains) return unity_mask(gain_mask, delay, mode, "no network");
  znn_run(network.graph);
  const float* old = spectrum_history[0];
  for (int k = 1; k <= 160; ++k) {
    out_spectra[2 * k] = zone_gains[k - 1] * old[2 * k];
    out_spectra[2 * k + 1] = zone_gains[k - 1] * old[2 * k + 1];
  }
  *mode = 2;
  *delay = -2;
}

// Clears the network's state, because what it gathered belongs to the former angle, then reads the
// new one. With no address, or when the lookup returns null, the last angle stays and is checked
// again.
void VirtualAudioZone3DStrategy::update_hinge(QKCNS& m) {
  if (network) znn_reset_state(network.graph);
  if (m.hinge_addr != 0) {
    if (const auto* a = static_cast<const float*>(
            qk_addr_lookup(m.hinge_addr, sizeof(float), QK_ADDR_FLOATS)))
      screen_angle = *a;
  }
  // Written so that a value that is not a number fails the range too.
  if (!(screen_angle >= 90.0f && screen_angle <= 130.0f)) {
    log_info("screen angle [ %f ] exceeds the limit [90, 130], force to 110", double(screen_angle));
    // Both limits are allowed: 90 and 130 are kept, while 135 becomes 110. The network thus sees
    // no value outside the range after this call.
    screen_angle = 110.0f;
  } else {
    log_info("update the hinge to [ %f ]", double(screen_angle));
  }
}

// ---- 111 -------------------------------------------------------------------

void BandwidthExtensionStrategy::init(QKCNS& m) {
  if (!model_info) {
    log_error("model info pointer is nullptr");
    return;
  }
  m.model_loading.exchange(1);
  const std::string& p = model_info->model_path;
  const std::string second = second_path_before_dot(p);
  log_info("bandwidth extension -> ns model path [ %s ]", p.c_str());
  log_info("bandwidth extension -> bwe model path [ %s ]", second.c_str());
  if (model_file_exists(p) && load_network(ns_network, p)) {
    set_graph_input_ptr(ns_network.graph, normalized_input, 0);
    ns_spectrum = output_of<float>(ns_network.graph, 0);
    ns_mask = output_of<float>(ns_network.graph, 1);
    ns_level = output_of<float>(ns_network.graph, 2);
    znn_set_flags(ns_network.graph, 1);
  }
  if (model_file_exists(second) && load_network(bwe_network, second)) {
    set_graph_input_ptr(bwe_network.graph, bwe_input, 0);
    bwe_magnitude = output_of<float>(bwe_network.graph, 0);
    znn_set_flags(bwe_network.graph, 1);
  }
  m.model_loading.exchange(0);
}

// Normalizes five frames by their common level, runs noise suppression, feeds its masked
// magnitudes to the extension network, and combines the results into one wide spectrum.
void BandwidthExtensionStrategy::process(QKCNS&, float* gain_mask, float* out_spectra,
                                         const float* nn_spectra, int, int stride, int* delay,
                                         int* mode) {
  std::memmove(spectrum_history[0], spectrum_history[1], sizeof(spectrum_history[0]) * 4);
  std::memcpy(spectrum_history[4], nn_spectra, sizeof(spectrum_history[4]));
  // The detector has to see the newest frame on every call, also when the networks are absent, so
  // that its state follows the signal.
  cutoff_bin = detector.update(spectrum_history[4]);
  float power = 0.0f;
  for (int f = 0; f < 5; ++f)
    for (int k = 1; k <= 160; ++k) {
      const float* x = spectrum_history[f] + 2 * k;
      power += x[0] * x[0] + x[1] * x[1];
    }
  // Root mean square over 160 bins of five frames: if all magnitudes are 2, the result is 2 and
  // the normalized values have magnitude 1. The small constant prevents a division by zero in
  // silence.
  input_rms = std::sqrt(power / 160.0f / 5.0f) + 1e-7f;
  for (int k = 1; k <= 160; ++k)
    for (int f = 0; f < 5; ++f) {
      float* d = normalized_input + ((k - 1) * 5 + f) * 2;
      d[0] = spectrum_history[f][2 * k] / input_rms;
      d[1] = spectrum_history[f][2 * k + 1] / input_rms;
      magnitude_input[(k - 1) * 5 + f] = magnitude(d);
    }
  if (!ns_network || !bwe_network || !ns_mask || !ns_spectrum || !ns_level || !bwe_magnitude) {
    unity_mask(gain_mask, delay, mode, "no network");
    pass_spectra(nn_spectra, stride, 1, out_spectra, delay, mode);
    // post_process reads kBweOutBins + 1 bins, more than the single channel copied above. Clearing
    // the rest keeps an earlier frame's high band out of the output.
    std::fill(out_spectra + kNnStride, out_spectra + 2 * (dsp::kBweOutBins + 1), 0.0f);
    return;
  }
  znn_run(ns_network.graph);
  // This has to come between the two runs: the mask is an output of the first network and part of
  // the second one's input. mags[2] is the middle of the five frames, and a record is the masked
  // value followed by all five.
  for (int k = 1; k <= 160; ++k) {
    const float* mags = magnitude_input + (k - 1) * 5;
    masked_magnitude[k - 1] = ns_mask[k - 1] * mags[2];
    float* b = bwe_input + (k - 1) * 6;
    b[0] = masked_magnitude[k - 1];
    std::memcpy(b + 1, mags, sizeof(float) * 5);
  }
  znn_run(bwe_network.graph);
  // The level output is cubed, so 0.5 becomes 0.125. Multiplying by input_rms below undoes the
  // normalization of the input.
  const float h = *ns_level * *ns_level * *ns_level;
  dsp::bwe_mirrored_output(ns_spectrum, masked_magnitude, kLowMagnitudeBins, bwe_magnitude,
                           cutoff_bin, input_rms * h, out_spectra);
  *mode = 2;
  *delay = 0;
}

void BandwidthExtensionStrategy::post_process(QKCNS& m, int, int mode) {
  log_debug("post_process begin [%p], process_mode = [%d]", static_cast<void*>(this), mode);
  float* work = m.work_spectrum.data();
  // Copies at most the bins the module has at its rate; those above the extended band are cleared
  // by the next fill.
  const int n = std::min(dsp::kBweOutBins + 1, m.bins);
  std::memcpy(work, m.out_spectra.data(), sizeof(float) * 2 * n);
  std::fill(work + 2 * n, work + 2 * m.bins, 0.0f);
  float* out = m.out_buf.data();
  int count = 0;
  qorvak_frequency_to_time(m.stft_list[0], work, m.bins, out, &count);
  if (mode == 2) {
    const float s = rate_factor(m.rate);
    for (int i = 0; i < m.frame_len; ++i) out[i] *= s;
  }
  // The extension yields one signal, so the other channels get copies of channel 0.
  for (int c = 1; c < m.channels; ++c)
    std::memcpy(out + size_t(c) * m.frame_len, out, sizeof(float) * m.frame_len);
}

// ---- 117, 118 --------------------------------------------------------------

void HeadphoneReusePCmicNoiseIsolation::init(QKCNS& m) {
  if (!model_info) {
    log_error("model info pointer is nullptr");
    return;
  }
  m.model_loading.exchange(1);
  const std::string& p = model_info->model_path;
  log_info("Headphone Reuse PC mic Noise Isolation model path [ %s ]", p.c_str());
  if (model_file_exists(p) && load_network(network, p)) {
    // Type 117 works on linear magnitudes and type 118 on logarithmic ones. process tests the same
    // type, so the buffer bound here is the one it fills.
    set_graph_input_ptr(network.graph,
                        model_info->model_type == 117 ? magnitude_input : log_magnitude_input, 0);
    isolation_gains = output_of<float>(network.graph, 0);
    znn_set_flags(network.graph, 1);
  }
  m.model_loading.exchange(0);
}

// Collects the magnitudes of two channels into per-bin records and returns the network's gains as
// a mask. out_spectra is not used.
void HeadphoneReusePCmicNoiseIsolation::process(QKCNS&, float* gain_mask, float*,
                                                const float* nn_spectra, int, int stride,
                                                int* delay, int* mode) {
  const float* x0 = nn_spectra;
  const float* x1 = nn_spectra + stride;
  if (model_info->model_type == 117) {
    magnitude_spectrum(x0, 161, magnitude_0);
    magnitude_spectrum(x1, 161, magnitude_1);
    for (int k = 1; k <= 160; ++k) {
      // Three frames of two channels make 6 floats, with the newest pair at 4 and 5.
      float* rec = magnitude_input + (k - 1) * 6;
      shift(rec, 3, 2);
      rec[4] = magnitude_0[k];
      rec[5] = magnitude_1[k];
    }
  } else {
    for (int k = 0; k <= 160; ++k) {
      // The added constant keeps the logarithm finite: silence gives about -9.21.
      magnitude_0[k] = std::log(magnitude(x0 + 2 * k) + 1e-4f);
      magnitude_1[k] = std::log(magnitude(x1 + 2 * k) + 1e-4f);
    }
    for (int k = 1; k <= 160; ++k) {
      // The logarithmic variant looks at five frames instead of three, so a record has 10 floats
      // and the newest pair is at 8 and 9.
      float* rec = log_magnitude_input + (k - 1) * 10;
      shift(rec, 5, 2);
      rec[8] = magnitude_0[k];
      rec[9] = magnitude_1[k];
    }
  }
  if (!network || !isolation_gains) return unity_mask(gain_mask, delay, mode, "no network");
  znn_run(network.graph);
  std::memcpy(gain_mask, isolation_gains, sizeof(float) * 161);
  *mode = 1;
  *delay = -2;
}

// Gives null for types outside this family, such as 104, so the caller has to test the result.
// info itself must not be null.
std::unique_ptr<Strategy> make_spatial_strategy(ModelInfo* info) {
  switch (info->model_type) {
    case 110: return std::make_unique<SpatialAudio2MicStrategy>(info);
    case 111: return std::make_unique<BandwidthExtensionStrategy>(info);
    case 116: return std::make_unique<VirtualAudioZone3DStrategy>(info);
    case 117:
    case 118: return std::make_unique<HeadphoneReusePCmicNoiseIsolation>(info);
    default: return nullptr;
  }
}

}  // namespace qk::hostnr
