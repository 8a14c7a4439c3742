/*
 * Isolates one speaker's voice from 161-bin spectra of interleaved re, im pairs, using neural
 * networks conditioned on a speaker embedding. An init binds member arrays to graph inputs and
 * keeps the output pointers, so a process call only fills arrays, runs the graph and reads the
 * results. Apart from the single-stage mask of 107, the strategies keep three frames of spectra
 * and filter the older ones, so the newest frames serve as look-ahead. The process methods update
 * their spectrum histories before testing for a usable network, so these stay current through the
 * unity-mask fallback. Setting an embedding also restarts the network state built up for the
 * former speaker.
 */
#include "SpeakerExtraction.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ProcessAddress.h"
#include "QKCNS.h"
#include "log.h"
#include "platform/paths.h"
#include "znn/znn.h"

namespace qk::hostnr {

namespace {

float magnitude(const float* z) { return std::sqrt(z[0] * z[0] + z[1] * z[1]); }

// Complex a * b into out.
void cmul(const float* a, const float* b, float* out) {
  // Both parts are computed before either is stored, so out may be the same memory as a or b.
  const float re = a[0] * b[0] - a[1] * b[1];
  const float im = a[0] * b[1] + a[1] * b[0];
  out[0] = re;
  out[1] = im;
}

// The pointer is fetched once at init and read again after every znn_run, so it is tied to the
// lifetime of the graph. T must match the element type of that output, since nothing checks the
// cast.
template <typename T>
const T* output_of(const Network& n, int index) {
  return static_cast<const T*>(get_graph_output_ptr(n.graph, index));
}

// Drops the recurrent state and what the graph holds for one input port, which callers set to the
// embedding port. Without a loaded network it does nothing, so an embedding can be set even when
// the model failed to load.
void restart(const Network& n, int port) {
  if (!n) return;
  znn_reset_state(n.graph);
  znn_clr_input_state(n.graph, port);
}

// Moves a record of `frames` blocks of `block` floats one block older.
void shift(float* rec, int frames, int block) {
  // The ranges overlap, hence memmove. The newest block is not cleared but keeps its old value, so
  // the caller must overwrite it: with 3 frames of 1 float, a b c becomes b c c.
  std::memmove(rec, rec + block, sizeof(float) * size_t((frames - 1) * block));
}

}  // namespace

// Turns the address kept in spk_em into a pointer to the given number of floats. Null means there
// is no model info, no embedding has been set or the lookup gave nothing; callers then leave their
// current embedding as it is.
const float* speaker_embedding(const ModelInfo* info, size_t floats) {
  if (!info || info->spk_em == 0) return nullptr;
  return static_cast<const float*>(
      qk_addr_lookup(info->spk_em, floats * sizeof(float), QK_ADDR_FLOATS));
}

// ---- 107 -------------------------------------------------------------------

void SpeakerExtraction1CStrategy::init(QKCNS& m) {
  if (!begin_standard_init(m, model_info)) return;
  if (!load_network(network, model_info->model_path)) {
    log_error("[%s] cpu model path open failed!", m.name());
  } else {
    // The graph is given the addresses of member arrays, so later writes to se_input and embedding
    // need no new binding, and the arrays must stay in place as long as the graph is in use.
    set_graph_input_ptr(network.graph, se_input, 0);
    set_graph_input_ptr(network.graph, embedding, 1);
    se_mask = output_of<float>(network, 0);
    if (const float* e = speaker_embedding(model_info, kEmbedding))
      std::memcpy(embedding, e, sizeof embedding);
    znn_set_flags(network.graph, 1);
    restart(network, 1);
  }
  m.model_loading.exchange(0);
}

// The restart also happens when no embedding is found, so the call clears the network's memory of
// past audio in either case.
void SpeakerExtraction1CStrategy::set_speaker_embedding(QKCNS&) {
  if (const float* e = speaker_embedding(model_info, kEmbedding)) {
    std::memcpy(embedding, e, sizeof embedding);
    log_info("update the embedding of speaker [ %p ]", static_cast<const void*>(e));
  }
  restart(network, 1);
}

// Works on the current frame alone: each bin goes into the input twice as re, im, re, im, and the
// network answers with one complex mask value per bin. The product with the same frame is the
// output.
void SpeakerExtraction1CStrategy::process(QKCNS&, float* gain_mask, float* out_spectra,
                                          const float* nn_spectra, int, int, int* delay,
                                          int* mode) {
  for (int k = 0; k < 161; ++k) {
    float* d = se_input + 4 * k;
    d[0] = d[2] = nn_spectra[2 * k];
    d[1] = d[3] = nn_spectra[2 * k + 1];
  }
  if (!network || !se_mask) return unity_mask(gain_mask, delay, mode, "no network");
  znn_run(network.graph);
  for (int k = 0; k < 161; ++k) cmul(se_mask + 2 * k, nn_spectra + 2 * k, out_spectra + 2 * k);
  *mode = 2;
  *delay = -2;
}

// ---- 108, 109 --------------------------------------------------------------

template <int Channels>
bool SourceExtractionStrategy<Channels>::load_stages(QKCNS& m) {
  // Without model info this returns before model_loading is raised; after that point both outcomes
  // lower it again.
  if (!model_info) {
    log_error("model info pointer is nullptr");
    return false;
  }
  m.model_loading.exchange(1);
  const std::string& p = model_info->model_path;
  const std::string second = second_path_before_dot(p);
  log_info("speaker extraction -> ns model path [ %s ]", p.c_str());
  log_info("speaker extraction -> se model path [ %s ]", second.c_str());
  // The chain stops at the first failure, so a missing noise model means the extraction model is
  // not even opened. On false the callers' init returns before binding anything.
  const bool ok = model_file_exists(p) && load_network(noise_network, p) &&
                  model_file_exists(second) && load_network(se_network, second);
  if (!ok) log_error("[%s] speaker extraction models are missing, the strategy is not usable", m.name());
  m.model_loading.exchange(0);
  return ok;
}

// Wires the second network: port 0 takes five frames of source magnitudes, port 1 the embedding.
// Only port 1 has its input state cleared, because the embedding is the input that changes with
// the speaker.
template <int Channels>
void SourceExtractionStrategy<Channels>::bind_extraction_stage() {
  set_graph_input_ptr(se_network.graph, source_history, 0);
  set_graph_input_ptr(se_network.graph, embedding, 1);
  source_weights = output_of<float>(se_network, 0);
  znn_set_flags(se_network.graph, 1);
  restart(se_network, 1);
  if (const float* e = speaker_embedding(model_info, kEmbedding)) {
    std::memcpy(embedding, e, sizeof embedding);
    if (Channels == 2) log_info("set the embedding of speaker [ %p ]", static_cast<const void*>(e));
  }
}

// Only the extraction network sees the embedding, so the noise network keeps its state across a
// change of speaker.
template <int Channels>
void SourceExtractionStrategy<Channels>::set_speaker_embedding(QKCNS&) {
  if (const float* e = speaker_embedding(model_info, kEmbedding)) {
    std::memcpy(embedding, e, sizeof embedding);
    log_info("update the embedding of speaker [ %p ]", static_cast<const void*>(e));
  }
  restart(se_network, 1);
}

// Advances all inputs of the first stage by one frame. The channel spectra are stride floats
// apart. Magnitudes come from channel 0 only, while phasors are kept for each channel.
template <int Channels>
void SourceExtractionStrategy<Channels>::push_frame(const float* nn_spectra, int stride,
                                                    float* phasors) {
  constexpr int kFrameFloats = Channels * 2;
  // Index 0 is the oldest frame and 2 the newest, so process reads the frame from two calls ago at
  // index 0.
  std::memmove(spectrum_history[0], spectrum_history[1], sizeof(spectrum_history[0]) * 2);
  for (int c = 0; c < Channels; ++c)
    std::memcpy(spectrum_history[2][c], nn_spectra + size_t(c) * stride, sizeof(float) * 2 * 161);
  // Bin 0 is not given to the network, so bin k lives at row k - 1 of both records.
  for (int k = 1; k <= 160; ++k) {
    float* mag = magnitude_input + (k - 1) * 5;
    shift(mag, 5, 1);
    mag[4] = magnitude(nn_spectra + 2 * k);
    float* ph = phasors + (k - 1) * 3 * kFrameFloats;
    shift(ph, 3, kFrameFloats);
    float* newest = ph + 2 * kFrameFloats;
    for (int c = 0; c < Channels; ++c) {
      const float* x = nn_spectra + size_t(c) * stride + 2 * k;
      // The small offset turns a silent bin into the phasor (0, 0) instead of dividing zero by
      // zero. A bin (3, 4) has n close to 5 and is stored as about (0.6, 0.8).
      const float n = magnitude(x) + 1e-7f;
      newest[2 * c] = x[0] / n;
      newest[2 * c + 1] = x[1] / n;
    }
  }
}

// Takes the separated sources of one frame, lets the second network weigh them by their magnitude
// history and the embedding, and writes the weighted sum. The caller must have filled sources for
// bins 0 to 160 beforehand.
template <int Channels>
void SourceExtractionStrategy<Channels>::extract(float* out_spectra, int* delay, int* mode) {
  constexpr int kFrame = 161 * kSources;
  shift(source_history, 5, kFrame);
  float* newest = source_history + 4 * kFrame;
  for (int k = 0; k <= 160; ++k)
    for (int s = 0; s < kSources; ++s) newest[k * kSources + s] = magnitude(sources + 2 * (k * kSources + s));
  znn_run(se_network.graph);
  for (int k = 0; k <= 160; ++k) {
    float re = 0.0f, im = 0.0f;
    for (int s = 0; s < kSources; ++s) {
      // Weights are stored source by source but sources bin by bin, so the two indices run in
      // opposite order. The weights are real, so they scale a source without turning its phase.
      const float w = source_weights[s * 161 + k];
      re += w * sources[2 * (k * kSources + s)];
      im += w * sources[2 * (k * kSources + s) + 1];
    }
    out_spectra[2 * k] = re;
    out_spectra[2 * k + 1] = im;
  }
  *mode = 2;
  *delay = -2;
}

// The member templates are defined in this source file, so these instantiations provide the code
// for the two channel counts that the derived strategies use.
template class SourceExtractionStrategy<2>;
template class SourceExtractionStrategy<4>;

void SpeakerExtraction2CStrategy::init(QKCNS& m) {
  if (model_info) {
    // Set before load_stages, which is where a null model_info is rejected and logged.
    distance_type = mic_distance_type(model_info->mic_distance);
    // The qualified name is needed because the member angle_type hides the function of the same
    // name.
    angle_type = hostnr::angle_type(model_info->angle);
  }
  if (!load_stages(m)) return;
  set_graph_input_ptr(noise_network.graph, magnitude_input, 0);
  set_graph_input_ptr(noise_network.graph, phasor_input, 1);
  // Ports 2 and 3 are bound to the members themselves, so both must hold their final type before
  // the graph runs.
  set_graph_input_ptr(noise_network.graph, &angle_type, 2);
  set_graph_input_ptr(noise_network.graph, &distance_type, 3);
  source_masks = output_of<float>(noise_network, 0);
  source_gains = output_of<float>(noise_network, 1);
  source_scales = output_of<float>(noise_network, 2);
  znn_set_flags(noise_network.graph, 1);
  znn_reset_state(noise_network.graph);
  bind_extraction_stage();
}

// Builds each source as a two-microphone filter: one complex weight per channel, summed, then
// scaled by a gain per bin and source and by one scale per source.
void SpeakerExtraction2CStrategy::process(QKCNS&, float* gain_mask, float* out_spectra,
                                          const float* nn_spectra, int, int stride, int* delay,
                                          int* mode) {
  push_frame(nn_spectra, stride, phasor_input);
  if (!noise_network || !se_network || !source_masks || !source_gains || !source_scales ||
      !source_weights)
    return unity_mask(gain_mask, delay, mode, "no network");
  znn_run(noise_network.graph);
  // The filters apply to the frame from two calls ago, while the network has already seen the two
  // frames after it.
  const float* x0 = spectrum_history[0][0];
  const float* x1 = spectrum_history[0][1];
  // The loop below starts at bin 1, yet extract reads bin 0 too, so it has to be zero here; output
  // bin 0 is then zero as well.
  for (int s = 0; s < kSources; ++s) sources[2 * s] = sources[2 * s + 1] = 0.0f;
  for (int k = 1; k <= 160; ++k)
    for (int s = 0; s < kSources; ++s) {
      // A bin row holds 12 floats, 4 per source. For k = 1 and s = 1 the weights start at float 4:
      // 4 and 5 apply to channel 0, 6 and 7 to channel 1.
      const float* mk = source_masks + (k - 1) * 12 + 4 * s;
      float a[2], b[2];
      cmul(mk, x0 + 2 * k, a);
      cmul(mk + 2, x1 + 2 * k, b);
      const float g = source_gains[(k - 1) * kSources + s] * source_scales[s];
      float* dst = sources + 2 * (k * kSources + s);
      dst[0] = (a[0] + b[0]) * g;
      dst[1] = (a[1] + b[1]) * g;
    }
  extract(out_spectra, delay, mode);
}

// Unlike the two-microphone variant, this network takes neither angle nor distance, and its only
// output is a set of gains.
void SpeakerExtraction3DStrategy::init(QKCNS& m) {
  if (!load_stages(m)) return;
  set_graph_input_ptr(noise_network.graph, magnitude_input, 0);
  set_graph_input_ptr(noise_network.graph, phasor_input, 1);
  source_gains = output_of<float>(noise_network, 0);
  znn_set_flags(noise_network.graph, 1);
  znn_reset_state(noise_network.graph);
  bind_extraction_stage();
}

// The four channels matter only as network input. Each source is the delayed channel 0 spectrum
// times a real gain, so all sources share that channel's phase.
void SpeakerExtraction3DStrategy::process(QKCNS&, float* gain_mask, float* out_spectra,
                                          const float* nn_spectra, int, int stride, int* delay,
                                          int* mode) {
  push_frame(nn_spectra, stride, phasor_input);
  if (!noise_network || !se_network || !source_gains || !source_weights)
    return unity_mask(gain_mask, delay, mode, "no network");
  znn_run(noise_network.graph);
  const float* x0 = spectrum_history[0][0];
  for (int s = 0; s < kSources; ++s) sources[2 * s] = sources[2 * s + 1] = 0.0f;
  for (int k = 1; k <= 160; ++k)
    for (int s = 0; s < kSources; ++s) {
      // Rows are 4 gains apart whatever kSources is, so the stride must follow the network's
      // output layout.
      const float g = source_gains[(k - 1) * 4 + s];
      float* dst = sources + 2 * (k * kSources + s);
      dst[0] = g * x0[2 * k];
      dst[1] = g * x0[2 * k + 1];
    }
  extract(out_spectra, delay, mode);
}

// ---- 112 -------------------------------------------------------------------

SpeakerExtractionV12CStrategy::SpeakerExtractionV12CStrategy(ModelInfo* info)
    : Strategy(info),
      speaker_params(new float[dsp::kSeParamFloats]()),
      maps(std::make_unique<dsp::SeConditionMaps>()) {}

void SpeakerExtractionV12CStrategy::init(QKCNS& m) {
  if (!model_info) {
    log_error("model info pointer is nullptr");
    return;
  }
  m.model_loading.exchange(1);
  log_info("speaker extraction model path [ %s ]", model_info->model_path.c_str());
  if (model_file_exists(model_info->model_path) &&
      load_network(network, model_info->model_path)) {
    set_graph_input_ptr(network.graph, log_magnitude_input, 0);
    set_graph_input_ptr(network.graph, phase_difference_input, 1);
    set_graph_input_ptr(network.graph, condition0, 2);
    set_graph_input_ptr(network.graph, condition1, 3);
    set_graph_input_ptr(network.graph, condition2, 4);
    set_graph_input_ptr(network.graph, condition3, 5);
    filters = output_of<float>(network, 0);
    znn_set_flags(network.graph, 1);
    znn_reset_state(network.graph);
  }
  m.model_loading.exchange(0);
  // Runs even if the network did not load, since it also fills the condition arrays that ports 2
  // to 5 are bound to.
  set_speaker_embedding(m);
}

// Finds the parameter file that belongs to the model path and reads it into speaker_params. A
// false return means the file could not be opened or was too short.
bool SpeakerExtractionV12CStrategy::load_se_v1_params(const std::string& model_path) {
  const dsp::SeParamLocation loc = dsp::se_param_location(model_path);
  std::string path = loc.path;
  if (loc.kind == dsp::SeParamLocation::kNotNumber)
    log_info("extract mic distance failed [%s]", loc.error.c_str());
  else if (loc.kind == dsp::SeParamLocation::kOutOfRange)
    log_info("mic distance extract failed [%d] less than 0 or rather than 500", int(loc.distance));
  // A distance that is not a number or is out of range is only logged above; those cases end up
  // here, where the first file matching the pattern in the folder is taken instead.
  if (loc.kind != dsp::SeParamLocation::kFormed) {
    const std::string name = find_first_file(loc.pattern);
    path = loc.folder + "\\" + name;
  }
  log_info("speaker extraction V1 .dat path [%s]", path.c_str());
  switch (dsp::se_read_params(platform::native_path(path), speaker_params.get())) {
    case dsp::SeParamRead::kCannotOpen:
      log_info("Cannot find the [ %s ] file", path.c_str());
      return false;
    case dsp::SeParamRead::kShort:
      log_error("[ %s ] is too short for the speaker parameters, the previous ones stay",
                path.c_str());
      return false;
    case dsp::SeParamRead::kOk:
      break;
  }
  log_info("speaker extraction V1 load_params end.");
  return true;
}

// Recomputes the four condition inputs for the current speaker. The order matters: the parameters
// must be read before se_condition combines them with the embedding, and the tails are cut from
// the maps it fills.
void SpeakerExtractionV12CStrategy::set_speaker_embedding(QKCNS&) {
  // The state is cleared before the embedding is looked up, so a call without an embedding still
  // restarts the network but leaves the conditions as they were.
  if (network) {
    znn_reset_state(network.graph);
    for (int port = 2; port <= 5; ++port) znn_clr_input_state(network.graph, port);
  }
  const float* e = speaker_embedding(model_info, kEmbedding);
  if (!e) return;
  load_se_v1_params(model_info->model_path);
  dsp::se_condition(speaker_params.get(), e, *maps);
  float* conditions[4] = {condition0, condition1, condition2, condition3};
  // For each map only the end set by kConditionKeep is copied into the bound array of the same
  // index.
  for (int l = 0; l < 4; ++l) dsp::se_condition_tail(*maps, l, kConditionKeep[l], conditions[l]);
  // The embedding is a voiceprint: its values stay out of the log.
  log_info("set the embedding of speaker");
}

// Feeds three frames of log magnitude and inter-channel phase difference per bin, then filters
// channel 0 with a complex kernel spanning 3 frames and 3 bins.
void SpeakerExtractionV12CStrategy::process(QKCNS&, float* gain_mask, float* out_spectra,
                                            const float* nn_spectra, int, int stride, int* delay,
                                            int* mode) {
  std::memmove(spectrum_history[0], spectrum_history[1], sizeof(spectrum_history[0]) * 2);
  std::memcpy(spectrum_history[2][0], nn_spectra, sizeof(float) * 2 * 161);
  std::memcpy(spectrum_history[2][1], nn_spectra + stride, sizeof(float) * 2 * 161);
  const float* x0 = nn_spectra;
  const float* x1 = nn_spectra + stride;
  for (int k = 0; k <= 160; ++k) {
    float* lm = log_magnitude_input + 3 * k;
    float* pd = phase_difference_input + 3 * k;
    shift(lm, 3, 1);
    shift(pd, 3, 1);
    // Silence would give ln(1e-4), about -9.2, and is raised to -6. The floor applies to
    // magnitudes below roughly 0.0024.
    lm[2] = std::max(std::log(magnitude(x0 + 2 * k) + 1e-4f), -6.0f);
    // re and im form x0 times the conjugate of x1, whose angle is the phase of channel 0 minus
    // that of channel 1, already wrapped. For x0 = (0, 1) and x1 = (1, 0) this gives (0, 1), so pi
    // / 2.
    const float re = x0[2 * k] * x1[2 * k] + x0[2 * k + 1] * x1[2 * k + 1];
    const float im = x0[2 * k + 1] * x1[2 * k] - x0[2 * k] * x1[2 * k + 1];
    pd[2] = std::atan2(im, re);
  }
  if (!network || !filters) return unity_mask(gain_mask, delay, mode, "no network");
  znn_run(network.graph);
  out_spectra[0] = out_spectra[1] = 0.0f;
  // The kernel at k covers bins k to k + 2 and writes the middle one, k + 1. The last, k = 158,
  // reads up to bin 160 and writes 159, so bins 0 and 160 have no full window and are set to zero.
  for (int k = 0; k <= 158; ++k) {
    // 18 floats are 3 frames of 3 complex taps, oldest frame first to match spectrum_history.
    const float* f = filters + k * 18;
    float re = 0.0f, im = 0.0f;
    for (int fr = 0; fr < 3; ++fr)
      for (int j = 0; j < 3; ++j) {
        float p[2];
        cmul(f + 2 * (3 * fr + j), spectrum_history[fr][0] + 2 * (k + j), p);
        re += p[0];
        im += p[1];
      }
    out_spectra[2 * (k + 1)] = re;
    out_spectra[2 * (k + 1) + 1] = im;
  }
  out_spectra[320] = out_spectra[321] = 0.0f;
  *mode = 2;
  *delay = -2;
}

// ---- 114 -------------------------------------------------------------------

const BandFilterBank& v31_filter_bank() {
  // A function-local static is built once on first use, even with several threads calling, and is
  // read-only afterwards.
  static const BandFilterBank bank = [] {
    // Band centres counted from bin 64, so the last one, 96, is bin 160. The bands are overlapping
    // triangles whose weights add up to 1 at each bin.
    constexpr int c[BandFilterBank::kBands] = {0,  4,  8,  13, 18, 23, 29, 35,
                                               41, 47, 54, 62, 70, 78, 87, 96};
    BandFilterBank b{};
    int w = 0;
    for (int i = 0; i < BandFilterBank::kBands; ++i) {
      // Band 0 starts at its centre, band 15 one bin after the previous
      // centre and ends at its own.
      const int lo = i == 0 ? c[0] : c[i - 1];
      const int hi = i + 1 < BandFilterBank::kBands ? c[i + 1] : c[i] + 1;
      b.start[i] = i == BandFilterBank::kBands - 1 ? c[i - 1] + 1 : lo;
      // The end is exclusive. Band 1 runs from 0 up to 8 with its centre at 4, giving 8 weights:
      // 0, 0.25, 0.5, 0.75, 1, 0.75, 0.5, 0.25.
      b.count[i] = hi - b.start[i];
      for (int x = b.start[i]; x < hi; ++x) {
        // Band 0 takes the rising branch only at its centre, where the fixed 1 avoids reading
        // c[-1]. Band 15 ends at its centre and never takes the falling branch, which would read
        // past the table.
        float v;
        if (x <= c[i])
          v = i == 0 ? 1.0f : float(x - c[i - 1]) / float(c[i] - c[i - 1]);
        else
          v = float(c[i + 1] - x) / float(c[i + 1] - c[i]);
        // Weights of all bands lie back to back without offsets, so a reader must walk the bands
        // in order and advance by count each time.
        b.weights[w++] = v;
      }
    }
    return b;
  }();
  return bank;
}

void SpeakerExtractionV31CStrategy::init(QKCNS& m) {
  if (!model_info) {
    log_error("model info pointer is nullptr");
    return;
  }
  m.model_loading.exchange(1);
  log_info("speaker extraction v3 1c model path [ %s ]", model_info->model_path.c_str());
  if (model_file_exists(model_info->model_path) &&
      load_network(network, model_info->model_path)) {
    set_graph_input_ptr(network.graph, band_input, 0);
    set_graph_input_ptr(network.graph, embedding, 1);
    band_gains = output_of<float>(network, 0);
    znn_set_flags(network.graph, 1);
    znn_reset_state(network.graph);
  }
  // Builds the static table now, so the first audio frame does not have to.
  v31_filter_bank();
  m.model_loading.exchange(0);
  set_speaker_embedding(m);
}

// The source stores the embedding row by row, the network input column by column, so the copy
// transposes it: element (i, n) moves from i * kEmbeddingCols + n to n * kEmbeddingRows + i.
void SpeakerExtractionV31CStrategy::set_speaker_embedding(QKCNS&) {
  restart(network, 1);
  const float* e = speaker_embedding(model_info, kEmbeddingRows * kEmbeddingCols);
  if (!e) return;
  for (int i = 0; i < kEmbeddingRows; ++i)
    for (int n = 0; n < kEmbeddingCols; ++n)
      embedding[n * kEmbeddingRows + i] = e[i * kEmbeddingCols + n];
}

// Compresses the spectrum to 80 values, 64 single bins and 16 bands, and expands the 80 network
// outputs back to 161 gains with the same filter bank.
void SpeakerExtractionV31CStrategy::process(QKCNS&, float* gain_mask, float* out_spectra,
                                            const float* nn_spectra, int, int, int* delay,
                                            int* mode) {
  std::memmove(spectrum_history[0], spectrum_history[1], sizeof(spectrum_history[0]) * 2);
  std::memcpy(spectrum_history[2], nn_spectra, sizeof(spectrum_history[2]));
  const BandFilterBank& bank = v31_filter_bank();
  // Low bins keep full resolution. The 1e-5 offset bounds the logarithm, so a silent bin gives
  // about -11.5.
  for (int k = 0; k < 64; ++k) {
    const double re = nn_spectra[2 * k], im = nn_spectra[2 * k + 1];
    band_input[k] = float(std::log(std::sqrt(re * re + im * im) + 1e-5));
  }
  const float* w = bank.weights;
  for (int b = 0; b < BandFilterBank::kBands; ++b) {
    float sum = 0.0f;
    for (int i = 0; i < bank.count[b]; ++i)
      sum += w[i] * magnitude(nn_spectra + 2 * (64 + bank.start[b] + i));
    band_input[64 + b] = std::log(sum + 1e-5f);
    w += bank.count[b];
  }
  if (!network || !band_gains) return unity_mask(gain_mask, delay, mode, "no network");
  znn_run(network.graph);
  for (int k = 0; k < 64; ++k) bin_gains[k] = band_gains[k];
  // Neighbouring bands overlap and are accumulated below, so the upper bins must start from zero
  // on every frame.
  std::fill(bin_gains + 64, bin_gains + 161, 0.0f);
  // The pooling loop left w at the end of the table, so it is rewound before the second pass.
  w = bank.weights;
  // Spreads the band values linearly between centres. Bin 66 lies halfway between the first two
  // centres and gets half of band_gains[64] plus half of band_gains[65].
  for (int b = 0; b < BandFilterBank::kBands; ++b) {
    for (int i = 0; i < bank.count[b]; ++i)
      bin_gains[64 + bank.start[b] + i] += band_gains[64 + b] * w[i];
    w += bank.count[b];
  }
  const float* old = spectrum_history[0];
  for (int k = 0; k <= 160; ++k) {
    // The interpolation works on raw network outputs and the sigmoid comes last. It maps 0 to 0.5
    // and does not exceed 1, so no bin is amplified.
    const float g = 1.0f / (1.0f + std::exp(-bin_gains[k]));
    bin_gains[k] = g;
    out_spectra[2 * k] = g * old[2 * k];
    out_spectra[2 * k + 1] = g * old[2 * k + 1];
  }
  *mode = 2;
  *delay = -2;
}

// ---- 119, 120 --------------------------------------------------------------

int v5_angle_type(int degrees) {
  // Maps degrees to the class index that the second-stage network takes as input; other angles
  // share index 0 with 60 degrees.
  switch (degrees) {
    case 60: return 0;
    case 90: return 1;
    case 120: return 2;
    case 180: return 3;
    default:
      log_info("angle [ %d ] is not supported, force to 60 deg", degrees);
      return 0;
  }
}

// Called only after the first network has loaded. If no embedding is available yet, the graph
// stays bound to the array, and set_speaker_embedding can fill it later.
template <int Channels, int Features>
void TwoStageExtractionStrategy<Channels, Features>::bind_first_stage() {
  set_graph_input_ptr(first_network.graph, normalized_input, 0);
  set_graph_input_ptr(first_network.graph, embedding, 1);
  first_gains = output_of<float>(first_network, 0);
  znn_set_frame_divider(first_network.graph, 3000);
  znn_set_flags(first_network.graph, 1);
  restart(first_network, 1);
  if (const float* e = speaker_embedding(model_info, kEmbedding)) {
    std::memcpy(embedding, e, sizeof embedding);
    log_info("set the embedding of speaker [ %p ]", static_cast<const void*>(e));
  }
}

// The second network has no embedding input, so only the first one is restarted.
template <int Channels, int Features>
void TwoStageExtractionStrategy<Channels, Features>::set_speaker_embedding(QKCNS&) {
  if (const float* e = speaker_embedding(model_info, kEmbedding)) {
    std::memcpy(embedding, e, sizeof embedding);
    log_info("update the embedding of speaker [ %p ]", static_cast<const void*>(e));
  }
  restart(first_network, 1);
}

// The first stage gives real gains for the delayed channel 0 spectrum. That estimate only feeds
// the second stage, whose complex mask is applied to the unprocessed delayed spectrum, not to the
// estimate.
template <int Channels, int Features>
void TwoStageExtractionStrategy<Channels, Features>::process(QKCNS&, float* gain_mask,
                                                             float* out_spectra,
                                                             const float* nn_spectra, int,
                                                             int stride, int* delay, int* mode) {
  std::memmove(spectrum_history[0], spectrum_history[1], sizeof(spectrum_history[0]) * 2);
  for (int c = 0; c < Channels; ++c)
    std::memcpy(spectrum_history[2][c], nn_spectra + size_t(c) * stride, sizeof(float) * 2 * 161);
  features.update(nn_spectra, normalized_input);
  if (!first_network || !second_network || !first_gains || !second_mask)
    return unity_mask(gain_mask, delay, mode, "no network");
  znn_run(first_network.graph);
  const float* x0 = spectrum_history[0][0];
  first_output[0] = first_output[1] = 0.0f;
  for (int k = 1; k <= 160; ++k) {
    first_output[2 * k] = first_gains[k - 1] * x0[2 * k];
    first_output[2 * k + 1] = first_gains[k - 1] * x0[2 * k + 1];
  }
  // This must follow the first run, because second_features reads first_output of the same frame.
  // Each bin keeps three frames of Features floats, and the newest goes last.
  for (int k = 1; k <= 160; ++k) {
    float* rec = second_input + (k - 1) * 3 * Features;
    shift(rec, 3, Features);
    second_features(k, rec + 2 * Features);
  }
  znn_run(second_network.graph);
  out_spectra[0] = out_spectra[1] = 0.0f;
  for (int k = 1; k <= 160; ++k) cmul(second_mask + 2 * (k - 1), x0 + 2 * k, out_spectra + 2 * k);
  *mode = 2;
  *delay = -2;
}

namespace {

// X / (sqrt(|X|^2 + 1e-4) + 1e-4), and the root.
float v5_phasor(const float* x, float* out) {
  // With both offsets a silent bin yields the root 0.01 and the phasor (0, 0), so nothing is
  // divided by zero.
  const float r = std::sqrt(x[0] * x[0] + x[1] * x[1] + 1e-4f);
  out[0] = x[0] / (r + 1e-4f);
  out[1] = x[1] / (r + 1e-4f);
  return r;
}

}  // namespace

// Writes 6 floats: the root magnitudes of the delayed channel 0 and of the first-stage estimate,
// then the phasors of channels 0 and 1. For bins 1 to 9 the phasors are overwritten with zeros, so
// that step has to come last.
void SpeakerExtractionV52CStrategy::second_features(int k, float* dst) const {
  const float* f = first_output + 2 * k;
  dst[0] = v5_phasor(spectrum_history[0][0] + 2 * k, dst + 2);
  dst[1] = std::sqrt(f[0] * f[0] + f[1] * f[1] + 1e-4f);
  v5_phasor(spectrum_history[0][1] + 2 * k, dst + 4);
  // The lowest bins carry no usable direction.
  if (k <= 9) std::fill(dst + 2, dst + 6, 0.0f);
}

// Writes 8 floats, adding the phasor of channel 3; channel 2 is not used here. The phasors of the
// low bins are kept.
void SpeakerExtractionV53DStrategy::second_features(int k, float* dst) const {
  const float* f = first_output + 2 * k;
  dst[0] = v5_phasor(spectrum_history[0][0] + 2 * k, dst + 2);
  dst[1] = std::sqrt(f[0] * f[0] + f[1] * f[1] + 1e-4f);
  v5_phasor(spectrum_history[0][1] + 2 * k, dst + 4);
  v5_phasor(spectrum_history[0][3] + 2 * k, dst + 6);
}

// The second argument must equal the number of floats that second_features writes per bin and
// frame: 6 for two channels, 8 for four.
template class TwoStageExtractionStrategy<2, 6>;
template class TwoStageExtractionStrategy<4, 8>;

// The two networks load independently, but process needs both and falls back to the unity mask if
// either is absent.
void SpeakerExtractionV52CStrategy::init(QKCNS& m) {
  if (!model_info) {
    log_error("model info pointer is nullptr");
    return;
  }
  distance_type = mic_distance_type(model_info->mic_distance);
  angle_type = v5_angle_type(model_info->angle);
  log_info("mic distance [ %d ] distance type [ %d ] , angle [ %d ] angle type [ %d ]",
           model_info->mic_distance, distance_type, model_info->angle, angle_type);
  m.model_loading.exchange(1);
  const std::string& first = model_info->model_path;
  const std::string second = second_path_before_c_raw(first);
  log_info("speaker extraction v5 -> se model path [ %s ]", first.c_str());
  log_info("speaker extraction v5-> se 2-stage model path [ %s ]", second.c_str());
  if (model_file_exists(first) && load_network(first_network, first)) bind_first_stage();
  if (model_file_exists(second) && load_network(second_network, second)) {
    set_graph_input_ptr(second_network.graph, second_input, 0);
    set_graph_input_ptr(second_network.graph, &angle_type, 1);
    set_graph_input_ptr(second_network.graph, &distance_type, 2);
    second_mask = output_of<float>(second_network, 0);
    znn_set_flags(second_network.graph, 1);
  }
  m.model_loading.exchange(0);
}

void SpeakerExtractionV53DStrategy::init(QKCNS& m) {
  if (!model_info) {
    log_error("model info pointer is nullptr");
    return;
  }
  distance_type = mic_distance_type(model_info->mic_distance);
  log_info("mic distance [ %d ] distance type [ %d ]", model_info->mic_distance, distance_type);
  m.model_loading.exchange(1);
  // Here the configured path names the second stage and the first is derived from it, the reverse
  // of the two-channel variant.
  const std::string& second = model_info->model_path;
  const std::string first = second_path_without_last_2(second);
  log_info("speaker extraction 3d v5-> se 2-stage model path [ %s ]", second.c_str());
  log_info("speaker extraction 3d v5 -> se 1-stage model path [ %s ]", first.c_str());
  if (model_file_exists(first) && load_network(first_network, first)) bind_first_stage();
  if (model_file_exists(second) && load_network(second_network, second)) {
    set_graph_input_ptr(second_network.graph, second_input, 0);
    // There is no angle input, so the distance type sits on port 1 rather than port 2.
    set_graph_input_ptr(second_network.graph, &distance_type, 1);
    second_mask = output_of<float>(second_network, 0);
    znn_set_flags(second_network.graph, 1);
  }
  m.model_loading.exchange(0);
}

// info must not be null, since its type is read at once. A type not listed gives nullptr, which
// the caller has to check.
std::unique_ptr<Strategy> make_speaker_extraction_strategy(ModelInfo* info) {
  switch (info->model_type) {
    case 107: return std::make_unique<SpeakerExtraction1CStrategy>(info);
    case 108: return std::make_unique<SpeakerExtraction2CStrategy>(info);
    case 109: return std::make_unique<SpeakerExtraction3DStrategy>(info);
    case 112: return std::make_unique<SpeakerExtractionV12CStrategy>(info);
    case 114: return std::make_unique<SpeakerExtractionV31CStrategy>(info);
    case 119: return std::make_unique<SpeakerExtractionV52CStrategy>(info);
    case 120: return std::make_unique<SpeakerExtractionV53DStrategy>(info);
    default: return nullptr;
  }
}

}  // namespace qk::hostnr
