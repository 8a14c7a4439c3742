// Deep echo-cancellation core: a neural residual-echo suppressor. Per channel
// a ZNN network sees log magnitudes of the microphone-side spectrum and of
// the far-end reference over the last five frames (bins 1..160) and gives
// one gain per bin, which is applied to the microphone-side spectrum of two
// frames ago. The model is the first "QOR_SM_DEEPAEC*.raw" file of the
// configuration folder; there is no built-in one.
//
// Everything is allocated by load_model; a frame allocates nothing.
#pragma once
#include <memory>
#include <vector>

#include "ModelFile.h"

struct StftState;
struct znn_graph;

namespace qk::common {

inline constexpr const char* kDeepAecModelPattern =
    "C:\\Windows\\System32\\QorvakConfig\\QOR_SM_DEEPAEC*.raw";
inline constexpr int kAecBins = 161;        // network view: 0..8 kHz of a 320-point transform
inline constexpr int kAecRows = 160;        // bins 1..160 enter the network
inline constexpr int kAecPairs = 5;         // frames of (microphone, far end) per row
inline constexpr int kAecRowFloats = 2 * kAecPairs;
inline constexpr int kAecInputs = kAecRows * kAecRowFloats;  // input port 0
inline constexpr int kAecDelay = -2;        // the output belongs to the frame two back
inline constexpr int kAecMode = 2;          // the output is a spectrum

struct aec_context {
  znn_graph* graph = nullptr;
  // Row j (bin j + 1): five (log microphone, log far end) pairs, oldest first.
  float features[kAecRows][kAecRowFloats] = {};
  const float* gains = nullptr;  // output port 0: gain j for bin j + 1
  // Microphone-side spectra of frames t-2, t-1 and t, complex.
  float spectra[3][2 * kAecBins] = {};
};

class SmAecProcessCore {
 public:
  SmAecProcessCore() = default;
  // The rate and channel count the owner builds it for; load_model decides
  // the channels that run.
  SmAecProcessCore(int rate, int channels) : rate_(rate), configured_channels_(channels) {}
  ~SmAecProcessCore() { release(); }
  SmAecProcessCore(const SmAecProcessCore&) = delete;
  SmAecProcessCore& operator=(const SmAecProcessCore&) = delete;

  // Finds and reads the model, builds one network per channel and the far-end
  // transforms (2 x frame_len points, hop frame_len). False, with everything
  // freed again, when there is no usable model or the sizes are unsupported.
  bool load_model(int channels, int frame_len);

  // One frame. out: 161 complex bins per channel (channel c at c x 161);
  // mic: the 161-bin network view of each channel; far: frame_len far-end
  // samples per channel, planar; rate: the module's sample rate; ch: channels
  // wanted (at most those loaded). Sets *delay to -2 and *mode to 2.
  void process(float* out, const float* mic, const float* far, int rate, int ch, int* delay,
               int* mode);

  void release();

  int channels() const { return channels_; }
  int frame_len() const { return frame_len_; }
  int rate() const { return rate_; }
  int configured_channels() const { return configured_channels_; }
  const aec_context& context(int c) const { return *contexts_[size_t(c)]; }

 private:
  ModelImage model_image_;
  std::vector<StftState*> stft_list_;
  std::vector<std::unique_ptr<aec_context>> contexts_;
  std::vector<float> far_spectra_;  // channels x (frame_len + 1) complex
  int frame_len_ = 0;
  int channels_ = 0;
  int rate_ = 0;
  int configured_channels_ = 0;
};

}  // namespace qk::common
