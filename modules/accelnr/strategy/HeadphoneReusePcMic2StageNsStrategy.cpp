/*
 * Matches the level of microphone channel 1 to channel 0 and gives every microphone channel the
 * same synthesised output. In stage 0, post_process collects view frames that the network rates as
 * interference without own speech, derives mic_gain from them and points m.cur_item at the second
 * model. In stage 1, pre_process applies that gain to the view, so it has to run before the engine
 * reads view16k.
 */
#include <cmath>
#include <cstring>

#include "PostStrategies.h"
#include "QKGNA.h"
#include "log.h"

namespace qk::accelnr {

namespace {
constexpr int kStage2Mode = 33;
constexpr int kMeasuredSlots = 501;
constexpr double kMeasuredBins = 501.0 * 161.0;
}  // namespace

ReusePCMic2StageNSStrategy::ReusePCMic2StageNSStrategy(QKGNA&, const std::shared_ptr<QKGNAItem>& item)
    : store(size_t(kSlots) * kSlotFloats, 0.0f) {
  const std::string folder = model_folder(item->model_path);
  const std::string name = find_model_file(join_model_path(folder, "QOR_DM_ISOL_M_2S_*.xml"));
  stage2_item = make_extra_item(join_model_path(folder, name), kStage2Mode);
  extra_link = stage2_item;
}

ReusePCMic2StageNSStrategy::~ReusePCMic2StageNSStrategy() { free_extra_item(stage2_item); }

void ReusePCMic2StageNSStrategy::pre_process(QKGNA& m) {
  if (stage != 1 || m.mic_num < 2) return;
  // Channel 1 is the computer's own microphone.
  float* v = m.view16k.data() + kViewLen;
  for (int i = 0; i < kViewLen; ++i) v[i] *= mic_gain;
  log_info("add gain [ %f ] to internal microphone", double(mic_gain));
}

void ReusePCMic2StageNSStrategy::post_process(QKGNA& m, int, int use_mask) {
  if (stage == 0) {
    const float est_spk = m.spec_out[kViewLen], est_intf = m.spec_out[kViewLen + 1];
    log_info("est_spk %f est_intf %f", double(est_spk), double(est_intf));
    // Interference without own speech: both microphones hear the same field.
    if (est_spk < 0.1f && est_intf > 0.8f) {
      // Frames that fail the test are skipped without restarting the count, so the stored slots
      // need not be consecutive.
      copy_view_channels(m, store.data() + size_t(slot_count) * kSlotFloats, 2);
      ++slot_count;
      // This first holds at slot_count 502, so the store needs room for 502 slots although the
      // sums use only the first 501.
      if (slot_count > uint32_t(kMeasuredSlots)) {
        double e0 = 0.0, e1 = 0.0;
        for (int s = 0; s < kMeasuredSlots; ++s) {
          const float* slot = store.data() + size_t(s) * kSlotFloats;
          for (int i = 0; i < kViewLen; ++i) {
            e0 += double(slot[i]) * slot[i];
            e1 += double(slot[kViewLen + i]) * slot[kViewLen + i];
          }
        }
        // Turns the ratio of mean bin powers into an amplitude factor: four times the power in
        // channel 0 is 6.02 dB, and 10^(6.02/20) gives a gain of 2. The 1e-10 keeps the logarithm
        // finite for a silent channel.
        mic_gain = std::pow(10.0f, float(10.0 * std::log10(e0 / kMeasuredBins + 1e-10) -
                                         10.0 * std::log10(e1 / kMeasuredBins + 1e-10)) /
                                       20.0f);
        std::fill(store.begin(), store.end(), 0.0f);
        slot_count = 0;
        stage = 1;
        m.cur_item = stage2_item;
        log_info("Stage-1 get gain factor [ %f ], algorithm will switch to Stage-2 [ mode %d ].", double(mic_gain),
                 kStage2Mode);
      }
    }
  }
  // The two estimates lie directly behind the 322 spectrum floats, so they must be read before
  // this clears them.
  m.spec_out[kViewLen] = m.spec_out[kViewLen + 1] = 0.0f;
  std::memcpy(m.work_spec.data(), m.spec_out.data(), sizeof(float) * kViewLen);
  clear_bins_from(m, kViewBins);
  synthesise_channel(m, 0, use_mask);
  copy_channel_zero(m);
}

}  // namespace qk::accelnr
