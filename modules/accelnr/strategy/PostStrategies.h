// Post strategies of particular model types: some only turn the main
// network's spectra into output channels, the others run one or two further
// engines of their own (extra items, freed with the strategy).
#pragma once
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Strategy.h"

namespace qk::accelnr {

// Path rules for the extra models, applied to the file-name component only;
// an empty result means the name holds no marker.
std::string insert_after_first(const std::string& path, const std::string& marker, const std::string& text);
std::string insert_before_first(const std::string& path, const std::string& marker, int back,
                                const std::string& text);
std::string remove_last_char(const std::string& path, char c);

// An extra item with its engine made at once (nullptr engine for an empty path).
std::shared_ptr<QKGNAItem> make_extra_item(const std::string& path, int mode);
void free_extra_item(const std::shared_ptr<QKGNAItem>& item);

// Inverse transform of `work_spec` with STFT object c into `out_block`
// channel c; a spectrum of the 16 kHz view (use_mask 2) is scaled back by
// the view's divisor.
void synthesise_channel(QKGNA& m, int c, int use_mask);
// Channel 0 of `out_block` into channels 1 .. mic_num - 1.
void copy_channel_zero(QKGNA& m);
// `view16k` channels 0 .. channels - 1 into dst; channels the module lacks are zeros.
void copy_view_channels(const QKGNA& m, float* dst, int channels);
// Clears bins from..frame_size - 1 of `work_spec`.
void clear_bins_from(QKGNA& m, int from);

// The demo files of one strategy, in the demo folder. The folder is looked
// at when the strategy is made, at every parameter update and after each
// second of audio, never per frame: a look is a file-system call, and the
// frame runs on the audio thread. A file is opened (created or truncated,
// never through a link) on the first look that finds the folder; frames
// are written while the last look found it.
class DemoFiles {
 public:
  static constexpr int kMaxFiles = 4;
  explicit DemoFiles(std::initializer_list<const char*> names);
  ~DemoFiles();
  DemoFiles(const DemoFiles&) = delete;
  DemoFiles& operator=(const DemoFiles&) = delete;

  void look();
  // One frame: block i (frame_size floats) of blocks to file i; looks again
  // once a second of audio at samplerate has passed since the last look.
  void frame(const float* blocks, int frame_size, int samplerate);

 private:
  std::string folder_;
  std::string paths_[kMaxFiles];
  FILE* files_[kMaxFiles] = {};
  int count_ = 0;
  bool present_ = false;
  bool refusal_logged_ = false;
  int64_t samples_since_look_ = 0;
};

class SpatialAudioPostStrategy : public Strategy {
 public:
  void post_process(QKGNA& m, int frame_delay, int use_mask) override;

 protected:
  void synthesise(QKGNA& m, int channels, int frame_delay, int use_mask);
};

class MultiBeamAudioCurtainPostStrategy : public SpatialAudioPostStrategy {
 public:
  MultiBeamAudioCurtainPostStrategy();
  void post_process(QKGNA& m, int frame_delay, int use_mask) override;
  void look_at_files() override { beams_.look(); }

 private:
  DemoFiles beams_;
};

class BandwidthExtensionPostStrategy : public Strategy {
 public:
  void post_process(QKGNA& m, int frame_delay, int use_mask) override;
};

class NS48KStrategy : public Strategy {
 public:
  void post_process(QKGNA& m, int frame_delay, int use_mask) override;
};

// Gate between the main network's spectrum and the audio-VAD network's: it
// opens on a speech onset after a quiet stretch and holds for a while,
// extended while audio and video both say speech.
struct VvadMix {
  static constexpr float kThreshold = 0.5f;
  static constexpr int kOnsetWindow = 100, kRecentWindow = 20, kHoldLength = 200, kMaxExtensions = 100;
  float onset_ring[kOnsetWindow] = {};
  float recent_ring[kRecentWindow] = {};
  int video_ring[kRecentWindow] = {};
  int onset_pos = 0, onset_fill = 0, recent_pos = 0, recent_fill = 0, video_pos = 0, video_fill = 0;
  bool active = false;
  int hold = -1;
  int extensions = 0;

  // out: `bins` complex bins, either main or vad.
  void vvad_mix(const float* main, const float* vad, int bins, float a, int video, float* out);
};

class VVADStrategy : public Strategy {
 public:
  explicit VVADStrategy(const std::shared_ptr<QKGNAItem>& item);
  ~VVADStrategy() override;
  void pre_process(QKGNA& m) override;
  void post_process(QKGNA& m, int frame_delay, int use_mask) override;

  std::shared_ptr<QKGNAItem> item, video_item, vad_item;
  std::vector<float> vad_spec;
  std::vector<float> scratch_mask;
  int video_decision = 1;
  VvadMix mix;
};

class ReusePCMic2StageNSStrategy : public Strategy {
 public:
  static constexpr int kSlots = 502;
  static constexpr int kSlotFloats = 644;
  ReusePCMic2StageNSStrategy(QKGNA& m, const std::shared_ptr<QKGNAItem>& item);
  ~ReusePCMic2StageNSStrategy() override;
  void pre_process(QKGNA& m) override;
  void post_process(QKGNA& m, int frame_delay, int use_mask) override;

  std::shared_ptr<QKGNAItem> stage2_item;
  int stage = 0;
  std::vector<float> store;
  uint32_t slot_count = 0;
  float mic_gain = 1.0f;
};

class SpeakerExtractionV5Strategy : public Strategy {
 public:
  static constexpr int kEmbedding = 480, kHistory = 48000;
  SpeakerExtractionV5Strategy(QKGNA& m, const std::shared_ptr<QKGNAItem>& item);
  ~SpeakerExtractionV5Strategy() override;
  void pre_process(QKGNA& m) override;
  void post_process(QKGNA& m, int frame_delay, int use_mask) override;

  std::shared_ptr<QKGNAItem> item, anchor_item;
  std::vector<float> main_in, main_out, anchor_in, anchor_out;
};

class MultipleTargetSpeakerExtractionStrategy : public Strategy {
 public:
  MultipleTargetSpeakerExtractionStrategy(QKGNA& m, const std::shared_ptr<QKGNAItem>& item, int targets);
  ~MultipleTargetSpeakerExtractionStrategy() override;
  void pre_process(QKGNA& m) override;
  void post_process(QKGNA& m, int frame_delay, int use_mask) override;
  void look_at_files() override;

  int targets = 1;
  std::shared_ptr<QKGNAItem> stage2_item;
  bool second_model = false;
  std::vector<float> view_history, stage2_in, stage2_out;
  DemoFiles target_files;  // used with three targets only
};

class MultipleTarget3D4MicSpeakerExtractionStrategy : public Strategy {
 public:
  MultipleTarget3D4MicSpeakerExtractionStrategy(QKGNA& m, const std::shared_ptr<QKGNAItem>& item);
  ~MultipleTarget3D4MicSpeakerExtractionStrategy() override;
  void pre_process(QKGNA& m) override;

  std::shared_ptr<QKGNAItem> first_item;
  std::vector<float> first_out, view_history, main_in;
};

}  // namespace qk::accelnr
