/*
 * Cancels echo with one network per channel, taking microphone spectra and far-end samples.
 * load_model reads one model image, builds a graph per channel on it and ties each graph's input
 * and output to that channel's context. process transforms the far end, shifts new log magnitudes
 * into the feature blocks, runs the graphs and applies their gains to the microphone spectrum of
 * two frames before. release takes everything down and also serves the failure paths of
 * load_model, after which process handles no channels.
 */
#include "SmAecProcessCore.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "log.h"
#include "platform/paths.h"
#include "qorvak_fft.h"
#include "znn/graph.h"
#include "znn/znn.h"

namespace qk::common {

namespace {

constexpr int kWindowSqrtHann = 1;
constexpr uint32_t kRunFlags = kZnnFlagEnable | kZnnFlagProfile;
constexpr int kRateUnit = 16000;  // the network view is a 16 kHz spectrum
// Transform sizes the STFT offers, as 2 x frame_len.
constexpr int kStftSizes[] = {160, 320, 512, 640, 960, 1024, 1536};

// ln(sqrt(|z|^2 + 1e-6) + 1e-6): sums in double, root and logarithm in float.
float log_magnitude(float re, float im) {
  // Silence gives a root of 0.001, so the result bottoms out near ln(0.001001) = -6.91 instead of
  // minus infinity.
  const float power = re * re + im * im;
  const float root = std::sqrt(float(double(power) + 1e-6));
  return std::log(float(double(root) + 1e-6));
}

// The network must read exactly the feature block and give at least one gain
// per row; anything else would read past the buffers on either side. The
// port records are the runtime's own (znn/graph.h).
bool ports_fit(znn_graph* g) {
  const znn_graph_ctx& c = g->ctx;
  if ((c.state & kZnnErrorBit) || c.input_num < 1 || c.output_num < 1 || !c.ports) return false;
  const znn_port& in = c.ports[0];
  // Output ports follow the inputs in the same array, so the first output is at input_num.
  const znn_port& out = c.ports[c.input_num];
  return in.dtype == QOR_FP32 && in.count == uint32_t(kAecInputs) && out.dtype == QOR_FP32 &&
         out.count >= uint32_t(kAecRows);
}

}  // namespace

bool SmAecProcessCore::load_model(int channels, int frame_len) {
  // Clears any earlier load first, so each early return below leaves an empty object.
  release();
  const std::vector<std::string> found = platform::find_files(kDeepAecModelPattern);
  if (found.empty()) {
    log_error("can't find deep aec mode");
    return false;
  }
  const std::string& path = found.front();
  log_error("deep aec mode: %s", path.c_str());
  // The network view needs bins 1..160 of the far-end transform.
  if (channels < 1 || frame_len < kAecRows ||
      std::find(std::begin(kStftSizes), std::end(kStftSizes), 2 * frame_len) == std::end(kStftSizes)) {
    log_error("deep aec: unsupported channels %d or frame length %d", channels, frame_len);
    return false;
  }
  model_image_ = read_model_file(path);
  if (!model_image_) {
    log_error("load aec model: NULL");
    return false;
  }
  for (int c = 0; c < channels; ++c) {
    auto ctx = std::make_unique<aec_context>();
    ctx->graph = znn_create(model_image_.data.get(), model_image_.size);
    // The order matters: the graph is tested for null before its ports are read, and the gains
    // pointer is stored only once the input is attached.
    const bool usable = ctx->graph && ports_fit(ctx->graph) &&
                        set_graph_input_ptr(ctx->graph, ctx->features, 0) == 0 &&
                        (ctx->gains = static_cast<const float*>(get_graph_output_ptr(ctx->graph, 0)));
    const bool made = ctx->graph != nullptr;
    // Stored even when unusable, so that release() frees the graph; `made` is read beforehand
    // because the move empties ctx.
    contexts_.push_back(std::move(ctx));
    if (!usable) {
      log_error(made ? "deep aec model does not fit the canceller: %s"
                     : "deep aec model refused by the network runtime: %s",
                path.c_str());
      release();
      return false;
    }
    znn_set_flags(contexts_.back()->graph, kRunFlags);
  }
  for (int c = 0; c <= channels; ++c) {
    StftState* s = qorvak_stft_create();
    if (!s) {
      log_error("deep aec: no memory for its transforms");
      release();
      return false;
    }
    qorvak_stft_init(s, 2 * frame_len, kWindowSqrtHann, frame_len);
    stft_list_.push_back(s);
  }
  frame_len_ = frame_len;
  channels_ = channels;
  // Each channel takes frame_len + 1 complex bins, for example 962 floats at a frame length of
  // 480.
  far_spectra_.assign(size_t(channels) * 2 * size_t(frame_len + 1), 0.0f);
  return true;
}

void SmAecProcessCore::process(float* out, const float* mic, const float* far, int rate, int ch,
                               int* delay, int* mode) {
  // Channels beyond those loaded are ignored, and their part of `out` is not written.
  const int n = std::clamp(ch, 0, channels_);
  const size_t far_floats = 2 * size_t(frame_len_ + 1);
  for (int c = 0; c < n; ++c) {
    int count = 0;
    qorvak_time_to_frequency(stft_list_[size_t(c)], far + size_t(c) * size_t(frame_len_), frame_len_,
                             &far_spectra_[size_t(c) * far_floats], &count);
  }
  // Whole-number division: 48000 gives 3, 44100 gives 2, and rates below 16000 keep a scale of 1.
  const float s = rate < kRateUnit ? 1.0f : float(rate / kRateUnit);
  for (int c = 0; c < n; ++c) {
    float* fs = &far_spectra_[size_t(c) * far_floats];
    for (size_t i = 0; i < far_floats; ++i) fs[i] /= s;

    aec_context& ctx = *contexts_[size_t(c)];
    // Moves the two newer spectra down one place, dropping the oldest; source and target overlap,
    // hence memmove.
    std::memmove(ctx.spectra[0], ctx.spectra[1], 2 * sizeof ctx.spectra[0]);
    std::memcpy(ctx.spectra[2], mic + size_t(c) * 2 * kAecBins, sizeof ctx.spectra[2]);
    const float* m = ctx.spectra[2];
    for (int j = 0; j < kAecRows; ++j) {
      float* row = ctx.features[j];
      // A row runs from old to new in microphone and far-end pairs, so shifting by two floats
      // frees the last pair for this frame.
      std::memmove(row, row + 2, (kAecRowFloats - 2) * sizeof(float));
      const int k = j + 1;
      row[kAecRowFloats - 2] = log_magnitude(m[2 * k], m[2 * k + 1]);
      row[kAecRowFloats - 1] = log_magnitude(fs[2 * k], fs[2 * k + 1]);
    }

    const uint16_t st = znn_run(ctx.graph);
    if (st & kZnnErrorBit) log_error("CPU inference error [%d] ", int(st));

    float* o = out + size_t(c) * 2 * kAecBins;
    const float* old = ctx.spectra[0];
    // Bin 0 has no network row and is silenced; bin k takes gain k - 1.
    o[0] = o[1] = 0.0f;
    for (int k = 1; k < kAecBins; ++k) {
      const float g = ctx.gains[k - 1];
      o[2 * k] = g * old[2 * k];
      o[2 * k + 1] = g * old[2 * k + 1];
    }
  }
  *mode = kAecMode;
  *delay = kAecDelay;
}

void SmAecProcessCore::release() {
  for (auto& ctx : contexts_) {
    // Graphs go before the model image, which they use in place.
    if (ctx->graph) znn_release(ctx->graph);
  }
  contexts_.clear();
  model_image_ = ModelImage{};
  for (StftState* s : stft_list_) qorvak_stft_release(s);
  stft_list_.clear();
  far_spectra_.clear();
  far_spectra_.shrink_to_fit();
  frame_len_ = 0;
  channels_ = 0;
}

}  // namespace qk::common
