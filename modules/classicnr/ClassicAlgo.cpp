/*
 * Turns two microphone channels into one noise-reduced signal by chaining a spectrum source, a
 * suppressor and windowed resynthesis. The constructor checks the format, reads the parameters and
 * only then configures the beamformer; a failed check or a missing state ends in
 * set_format_ok(false). A frame passes through spectrum_, enhanced_ and time_frame_ in that order,
 * while the suppressor's gains go back to the beamformer for its next frame. overlap_tail_ carries
 * half a window from one frame to the next.
 */
#include "ClassicAlgo.h"

#include <cstring>

#include "NsFrontLog.h"
#include "log.h"
#include "qorvak_fft.h"

namespace qk::classicnr {

namespace {

qk::common::ElapseTotals g_elapse;  // no timing marker: never reported

const qk::common::SkeletonSetup kSpec{
    "qorvak_classicnr", "classicnr", nullptr, nullptr, nullptr, {nullptr, nullptr, nullptr}, 1, 1000,
};

// The order is binding: kKeys[i] fills gsc_config[i], and tfgsc_config reads that array by
// position, so band_edge supplies the third setting, the look angle in degrees.
constexpr const char* kKeys[5] = {"mic_distance", "alpha_y12", "band_edge", "gamma", "hnlFbIdx"};

}  // namespace

ClassicAlgo::ClassicAlgo(const ModuleConfig& config) : ModuleSkeleton(config, kSpec, g_elapse) {
  const ModuleConfig& c = this->config();
  bool ok = true;
  if (c.mic_num != 2) {
    ok = false;
    log_fatal("just support channel : %d  ,but give %d ", 2, c.mic_num);
  }
  if (c.samplerate != 48000) {
    ok = false;
    log_fatal("just support sample rate : %d  ,but give %d ", 48000, c.samplerate);
  }
  if (c.module_frame_ms > 16) {
    ok = false;
    log_fatal("just support frame ms : %d  ,but give %d ", 16, c.module_frame_ms);
  } else if (c.module_frame_size != kGscHop) {
    // The processing takes exactly 480 new samples per frame.
    ok = false;
    log_fatal("just support frame size : %d  ,but give %d ", kGscHop, c.module_frame_size);
  }

  // Must come before tfgsc_config, which takes the values stored in params_ here.
  parse_json(c.param.c_str());

  gsc_ = tfgsc_init();
  if (!gsc_) log_error("tfgsc_init return null!!!");
  tfgsc_config(gsc_, params_.gsc_config);

  qk::omlsa::OmlsaParams p = qk::omlsa::classic_params();
  p.log = ns_front_printf;
  suppressor_ = qk::omlsa::create(p);

  ifft_setup_ = qk::common::spx_setup_create(kGscFft, kGscFft, ns_front_line);
  if (!ifft_setup_) log_error("spx_fft_init return null!!!");

  // Rejected formats get this far too, so the lower bounds keep the window length positive and the
  // loop count from going negative.
  const int frame = std::max(1, c.module_frame_size);
  for (int ch = 0; ch < std::max(0, c.mic_num); ++ch) {
    StftState* s = qorvak_stft_create();
    qorvak_stft_init(s, 2 * frame, 1, frame);
    stft_.push_back(s);
  }
  // Without one of its states the module cannot process: the input passes.
  if (!gsc_ || !suppressor_ || !ifft_setup_ || stft_.empty() || !stft_[0]) ok = false;
  set_format_ok(ok);
}

ClassicAlgo::~ClassicAlgo() {
  tfgsc_free(gsc_);
  qk::omlsa::destroy(suppressor_);
  qk::common::spx_setup_destroy(ifft_setup_);
  for (StftState* s : stft_) qorvak_stft_release(s);
}

void ClassicAlgo::parse_json(const char* text) {
  const std::string& name = config().module_name;
  nlohmann::json doc;
  if (!qk::common::parse_module_params(text, doc, name.c_str())) return;
  const nlohmann::json* scope = qk::common::param_scope(doc, name, qk::common::ParamFallback::kNone);
  qk::common::read_param(scope, "need_bf", params_.need_bf, name.c_str());
  qk::common::read_param(scope, "enable_low_freq_mode", params_.enable_low_freq_mode, name.c_str());
  for (int i = 0; i < 5; ++i) qk::common::read_param(scope, kKeys[i], params_.gsc_config[i], name.c_str());
}

void ClassicAlgo::process_frame() {
  const float* in = near_frame();
  if (params_.need_bf) {
    qorvak_time_to_frequency(stft_[0], in, kGscHop, spectrum_, nullptr);
  } else {
    gsc_process(gsc_, in, spectrum_);
  }
  qk::omlsa::process(suppressor_, spectrum_, enhanced_, gains_);
  // Runs in both modes, so kept is current when need_bf is switched.
  tfgsc_set_suppressor_gains(gsc_, gains_);
  // Bins 161 to 480 are cleared, 640 floats from index 322 on; the gains were handed over before
  // and are not affected.
  if (params_.enable_low_freq_mode)
    std::memset(&enhanced_[2 * kLowFreqFirstBin], 0, sizeof(float) * 2 * (kBins - kLowFreqFirstBin));
  Qorvak_spxIfft_float(ifft_setup_, enhanced_, time_frame_);
  // Synthesis window: the beamformer's square-root Hann table, mirrored.
  const float* w = gsc_->window;
  // The table ends at index 480, so sample 481 takes w[479]. Applied at analysis and again here,
  // the squared windows of two overlapping halves add up to 1.
  for (int n = 0; n <= kGscHop; ++n) time_frame_[n] *= w[n];
  for (int n = kGscHop + 1; n < kGscFft; ++n) time_frame_[n] *= w[kGscFft - n];
  float* out = out_frame();
  // Must read the old tail before the next line replaces it.
  for (int n = 0; n < kGscHop; ++n) out[n] = time_frame_[n] + overlap_tail_[n];
  std::memcpy(overlap_tail_, &time_frame_[kGscHop], sizeof overlap_tail_);
}

}  // namespace qk::classicnr
