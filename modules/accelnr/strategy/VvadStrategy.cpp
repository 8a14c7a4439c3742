/*
 * Chooses, frame by frame, between the main network's spectrum and the audio-VAD network's.
 * pre_process runs the two extra engines and leaves a video decision and a second spectrum with
 * two trailing scores; post_process turns the scores into a 0 or 1 and hands everything to
 * vvad_mix. That keeps its rings and hold counter across frames, so it must run once per frame,
 * after pre_process.
 */
#include <cstring>

#include "PostStrategies.h"
#include "QKGNA.h"
#include "log.h"
#include "qorvak_neuro.h"

namespace qk::accelnr {

namespace {
constexpr int kVideoMode = 26, kAudioVadMode = 48;
constexpr int kVideoEvery = 4;
}  // namespace

void VvadMix::vvad_mix(const float* main, const float* vad, int bins, float a, int video, float* out) {
  onset_ring[onset_pos] = a;
  onset_pos = (onset_pos + 1) % kOnsetWindow;
  if (onset_fill < kOnsetWindow) ++onset_fill;
  recent_ring[recent_pos] = a;
  recent_pos = (recent_pos + 1) % kRecentWindow;
  if (recent_fill < kRecentWindow) ++recent_fill;
  video_ring[video_pos] = video;
  video_pos = (video_pos + 1) % kRecentWindow;
  if (video_fill < kRecentWindow) ++video_fill;

  // Each bin is a real and imaginary pair, hence two floats per bin.
  const int n = 2 * bins;
  double e_main = 0.0, e_vad = 0.0;
  for (int i = 0; i < n; ++i) {
    e_main += double(main[i]) * main[i];
    e_vad += double(vad[i]) * vad[i];
  }
  e_main /= bins;
  // The small floor keeps the comparison at the end strict: when both spectra are silent, 0 is
  // below 1e-11 and vad is copied.
  e_vad = e_vad / bins + 1e-10;

  const size_t bytes = sizeof(float) * size_t(n);
  if (!active) {
    int speech = 0;
    for (int i = 0; i < onset_fill; ++i) speech += onset_ring[i] >= kThreshold;
    // A speech onset after a quiet stretch.
    if (a > kThreshold && onset_fill == kOnsetWindow && speech * 10 <= kOnsetWindow) {
      active = true;
      hold = kHoldLength;
    } else {
      std::memcpy(out, main, bytes);
      return;
    }
  }
  if (hold > 0) --hold;
  int m = 0, v = 0;
  for (int i = 0; i < recent_fill; ++i) m += recent_ring[i] >= kThreshold;
  for (int i = 0; i < video_fill; ++i) v += video_ring[i] >= 1;
  // Dividing by the full window, not the fill, means a short history cannot qualify early. The
  // increment cancels this frame's decrement, so a hold of 1 drops to 0 and returns to 1, until
  // kMaxExtensions is spent.
  if (float(m) / kRecentWindow >= 0.8f && float(v) / kRecentWindow >= 0.7f && extensions < kMaxExtensions) {
    ++hold;
    ++extensions;
  }
  if (hold == 0) {
    active = false;
    extensions = 0;
    std::memcpy(out, main, bytes);
    return;
  }
  // Even while active, vad wins only if main has under a tenth of its energy: 0.05 against 1.0
  // picks vad, 0.2 keeps main.
  std::memcpy(out, e_main < 0.1 * e_vad ? vad : main, bytes);
}

VVADStrategy::VVADStrategy(const std::shared_ptr<QKGNAItem>& it)
    : item(it), vad_spec(size_t(kEngineSpecFloats), 0.0f), scratch_mask(size_t(kEngineMaskFloats), 1.0f) {
  const std::string video_path = insert_after_first(item->model_path, "_M", "2");
  const std::string vad_path = insert_after_first(item->model_path, "_M", "3");
  if (video_path.empty())
    log_error("model path [ %s ] names no video or audio-VAD model: running without them", item->model_path.c_str());
  video_item = make_extra_item(video_path, kVideoMode);
  vad_item = make_extra_item(vad_path, kAudioVadMode);
  log_debug("mode [%d] address [%p] 2nd model path [ %s ]", kVideoMode, video_item->engine, video_path.c_str());
  log_debug("mode [%d] address [%p] 3rd model path [ %s ]", kAudioVadMode, vad_item->engine, vad_path.c_str());
  item->linked_item = video_item;
  extra_link = video_item;
}

VVADStrategy::~VVADStrategy() {
  free_extra_item(video_item);
  free_extra_item(vad_item);
}

// The video and audio-VAD networks give no mask; they get a scratch one all
// the same, since the engine reports a missing buffer on standard error,
// which has no place on the frame path.
void VVADStrategy::pre_process(QKGNA& m) {
  if (m.frame_counter % kVideoEvery == 0) {
    log_info("mode [%d] address [%p]", kVideoMode, video_item->engine);
    // The video network reads a whole camera image: without a registered
    // one, or without a video model, the last decision stands.
    if (item->cam_img_addr != 0 && video_item->engine) {
      int flag = 0, kind = 1;
      qorvak_inference_engine_process(video_item->engine, 0, scratch_mask.data(), m.spec_out.data(),
                                      reinterpret_cast<const float*>(item->cam_img_addr), 0, 0, &flag, &kind);
      // The cast truncates, so 0.9 becomes 0; vvad_mix counts values of 1 or more.
      video_decision = int(m.spec_out[0]);
    }
  }
  // The decision travels in the slot just past the view's kViewLen floats, and is rewritten every
  // frame.
  m.view16k[size_t(kViewLen)] = float(video_decision);
  int flag = 0, kind = 1;
  qorvak_inference_engine_process(vad_item->engine, 0, scratch_mask.data(), vad_spec.data(), m.view16k.data(), 0, 0, &flag,
                                  &kind);
  ++m.frame_counter;
}

void VVADStrategy::post_process(QKGNA& m, int, int use_mask) {
  // Both scores behind the spectrum must reach 0.5.
  const float a = vad_spec[kViewLen] >= 0.5f && vad_spec[kViewLen + 1] >= 0.5f ? 1.0f : 0.0f;
  mix.vvad_mix(m.spec_out.data(), vad_spec.data(), kViewBins, a, video_decision, m.work_spec.data());
  clear_bins_from(m, kViewBins);
  synthesise_channel(m, 0, use_mask);
  copy_channel_zero(m);
}

}  // namespace qk::accelnr
