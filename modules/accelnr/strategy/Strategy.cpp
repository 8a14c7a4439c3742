/*
 * Turns a model's result into the output block, picks the strategy class for each model type and
 * finds model files on disk. The default post_process builds a work spectrum from the result and
 * the stored input history, transforms it into channel 0, applies the gain and copies channel 0 to
 * the others. The loudness check sits between transform and gain, so it measures the signal before
 * the gain, and a cut it sets takes effect in the same frame.
 */
#include "Strategy.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "NoiseGain.h"
#include "PostStrategies.h"
#include "QKGNA.h"
#include "SpeakerExtractionAutoRegisterStrategy.h"
#include "SpectralOps.h"
#include "log.h"
#include "platform/paths.h"
#include "qorvak_fft.h"

namespace qk::accelnr {

namespace {

constexpr uint32_t kLoudFrames = 10;
constexpr int32_t kLoudnessCallbackCount = 5;
constexpr int32_t kCallbackCooldown = 1000;
constexpr int64_t kDetectionCycle = 3000;
constexpr float kLevelCutDb = -5.0f;

}  // namespace

Strategy::Strategy() = default;

void Strategy::post_process(QKGNA& m, int frame_delay, int use_mask) {
  const int F = m.frame_size;
  const size_t S = size_t(m.spec_len);
  const int row = m.delayed_row(frame_delay);
  const float exponent = m.cur_item ? m.cur_item->model_mask : 1.0f;
  float* work = m.work_spec.data();
  // Only a spectrum of the 16 kHz view was divided by the view's divisor.
  bool from_view = false;

  if (m.enable_low_frequency) {
    if (use_mask == 1) {
      std::memcpy(work, m.history_row(m.second_spec_history, row, S), sizeof(float) * S);
      m.apply_mask(work, m.mask.data(), 0, exponent);
    } else if (use_mask == 2) {
      std::memcpy(work, m.spec_out.data(), sizeof(float) * kViewLen);
      m.apply_mask(work, m.history_row(m.ratio_history, row, S), 0, exponent);
      from_view = true;
    }
    for (int k = kViewBins; k < F; ++k) work[2 * k] = work[2 * k + 1] = 0.0f;
  } else {
    std::memcpy(work, m.history_row(m.second_spec_history, row, S), sizeof(float) * S);
    if (use_mask == 2) {
      const float* x = m.history_row(m.view16k_history, row, kViewLen);
      for (int k = 0; k < kViewBins; ++k) {
        // The mask is output over input magnitude per bin, capped at 1: 0.5 over 2 gives 0.25, 3
        // over 2 gives 1. The small term avoids a division by zero in silent bins. The input has
        // to come from the same delayed row as the spectrum in work, or the gains would belong to
        // another frame.
        const double r = double(common::bin_magnitude(&m.spec_out[size_t(2 * k)])) /
                         (double(common::bin_magnitude(x + 2 * k)) + 1e-7);
        m.mask[size_t(k)] = float(std::min(1.0, r));
      }
    }
    FB_NS_process(&post_filter, work, m.mask.data());
    m.apply_mask(work, post_filter.gains, 1, exponent);
  }

  if (m.enable_noise_gain) speaker_gain_step(m, frame_delay, last_gain_db, gain_repeat_count);

  float* out = m.out_block.data();
  qorvak_frequency_to_time(m.stfts[0], work, m.spec_len, out, nullptr);
  if (from_view) {
    const float divisor = m.view_divisor();
    if (divisor != 1.0f)
      for (int i = 0; i < F; ++i) out[i] *= divisor;
  }

  if (m.enable_cutoff_detect) detect_loudness(m);

  if (m.post_gain != 0) {
    // With post_gain 20 and a cut of -5 dB the factor is 10^(15/20), about 5.6 instead of 10. The
    // cut is applied only here, so it has no effect while post_gain is 0.
    const float g = std::pow(10.0f, (float(m.post_gain) + level_cut_db) / 20.0f);
    for (int i = 0; i < F; ++i) out[i] *= g;
  }
  for (int c = 1; c < m.mic_num; ++c) std::memcpy(out + size_t(c) * F, out, sizeof(float) * size_t(F));
}

// Counts consecutive loud frames; one sample above the threshold makes a frame loud. From the
// tenth on the cut is set. A quiet frame ends the run but leaves the cut, which is cleared once
// per 3000 frames and set again by the next frame if the run goes on.
void Strategy::detect_loudness(QKGNA& m) {
  const float threshold = m.cutoff_threshold;
  const float* out = m.out_block.data();
  bool loud = false;
  for (int i = 0; i < m.frame_size && !loud; ++i) loud = std::fabs(out[i]) > threshold;
  if (loud) {
    ++loud_frames;
    if (loud_frames >= kLoudFrames) level_cut_db = kLevelCutDb;
  } else {
    loud_frames = 0;
  }
  ++detection_frames;
  if (detection_frames % kDetectionCycle == 0) {
    level_cut_db = 0.0f;
    detection_frames = 0;
  }
  loudness_count = loud_frames < kLoudFrames ? 0 : loudness_count + 1;
  log_info("detected voice loudness count [ %d ] cutoff_threshold [ %f ]", loudness_count, threshold);
  callback_cooldown = std::max(0, callback_cooldown - 1);
  // The count is 1 at the tenth loud frame of a run and 5 at the fourteenth, where the callback is
  // due. The test is for equality, so a run that passes 5 during the cooldown triggers nothing
  // later; it takes a new run.
  if (loudness_count == kLoudnessCallbackCount && callback_cooldown == 0) {
    if (m.apo_callback) {
      m.apo_callback(1, 0, 0);
      log_info("detected voice loudness callback.");
    }
    loudness_count = 0;
    callback_cooldown = kCallbackCooldown;
  }
}

std::unique_ptr<Strategy> make_post_strategy(QKGNA& m, const std::shared_ptr<QKGNAItem>& item) {
  std::unique_ptr<Strategy> s;
  switch (item->model_type) {
    case 16: case 19: s = std::make_unique<SpatialAudioPostStrategy>(); break;
    case 17: s = std::make_unique<BandwidthExtensionPostStrategy>(); break;
    case 27: s = std::make_unique<VVADStrategy>(item); break;
    case 29: s = std::make_unique<MultiBeamAudioCurtainPostStrategy>(); break;
    case 30: s = std::make_unique<SpeakerExtractionAutoRegisterStrategy>(m, item); break;
    case 32: s = std::make_unique<ReusePCMic2StageNSStrategy>(m, item); break;
    case 36: s = std::make_unique<NS48KStrategy>(); break;
    case 39: s = std::make_unique<SpeakerExtractionV5Strategy>(m, item); break;
    case 42: s = std::make_unique<MultipleTargetSpeakerExtractionStrategy>(m, item, 1); break;
    case 44: s = std::make_unique<MultipleTargetSpeakerExtractionStrategy>(m, item, 3); break;
    case 49: s = std::make_unique<MultipleTarget3D4MicSpeakerExtractionStrategy>(m, item); break;
    default: s = std::make_unique<Strategy>(); break;
  }
  // Runs after the constructor, so constructors must not rely on the post filter yet.
  FB_NS_init(&s->post_filter, m.samplerate);
  return s;
}

std::string model_folder(const std::string& model_path) {
  const size_t at = model_path.find_last_of("\\/");
  return at == std::string::npos ? model_path : model_path.substr(0, at);
}

std::string join_model_path(const std::string& folder, const std::string& name) {
  // Native folders use '/', Windows-style ones '\'.
  const bool native = !folder.empty() && folder.find('\\') == std::string::npos && folder.find('/') != std::string::npos;
  return folder + (native ? "/" : "\\") + name;
}

// Returns the bare file name, which callers join with the folder again; an empty name means no
// match.
std::string find_model_file(const std::string& pattern) {
  const std::vector<std::string> found = platform::find_files(pattern);
  if (found.empty()) return {};
  return std::string(platform::base_name(found.front()));
}

std::string find_first_model_file(int count, const char* const* patterns) {
  // The order of the patterns is the preference: a match for an earlier one hides the later ones.
  for (int i = 0; i < count; ++i) {
    std::string name = find_model_file(patterns[i]);
    if (!name.empty()) return name;
  }
  return {};
}

std::string model_extension(const std::string& folder) {
  return find_model_file(join_model_path(folder, "*.vpu ")).empty() ? ".xml" : ".vpu";
}

}  // namespace qk::accelnr
