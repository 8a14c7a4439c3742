// qorvak_unmixer: delays the two microphones by a configurable amount and
// hands them with the reference to the voice-separation engine; the two
// channels it returns are the module's "output".
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "ModuleApi.h"
#include "Utils.h"
#include "qk_output_guard.h"
#include "unmixer_engine.h"

namespace {

using qk::unmixer::kFrame48;

// One set of totals for the process, handed to every instance's base class.
qk::common::ElapseTotals g_elapse;

const qk::common::SkeletonSetup kSpec{
    "qorvak_unmixer",
    "vs",
    "D:\\code\\project\\C\\Qorvak\\ISModule\\unmixer\\testData\\test\\elapse_vs",
    "D:\\code\\project\\C\\Qorvak\\ISModule\\unmixer\\testData\\test\\dump_vs",
    "D:\\code\\project\\C\\Qorvak\\ISModule\\unmixer\\testData\\test\\",
    {"vs_inNear", "vs_inFar", "vs_output"},
    2,
    1000,
};

// Longest accepted microphone delay: delay_len = 16 x (ms + 30) must stay
// an int.
constexpr int32_t kMaxAddDelayMs = std::numeric_limits<int32_t>::max() / 16 - 30;

// The constructor checks the format, reads the parameters and sizes the delay lines before the
// engine is configured. Each frame then passes through the delay lines into delayed_near_, on to
// the engine together with the reference, and through the limiter into the output. Without an
// engine the microphones are copied straight through.
class VoiceSpearation : public qk::common::ModuleSkeleton {
 public:
  explicit VoiceSpearation(const ModuleConfig& config) : ModuleSkeleton(config, kSpec, g_elapse) {
    const char* name = config.module_name.c_str();
    // Comparing mic_num with ref_num, itself required to be 2, fixes both counts at two.
    bool ok = config.ref_num == 2 && config.mic_num == config.ref_num && config.samplerate == 48000;
    if (!ok)
      log_error("[%s](support/real),ref=(2/%d),mic=(2/%d),sampleRate=(48000/%d)", name, config.ref_num, config.mic_num,
                config.samplerate);
    // The frame buffers hold exactly 2 x 480 samples.
    if (ok && (frame_size() != kFrame48 || near_len() != kFrame48 || far_len() != kFrame48)) {
      log_error("[%s] frame of %d samples (microphones %d, reference %d), only %d supported", name, frame_size(),
                near_len(), far_len(), kFrame48);
      ok = false;
    }
    // A refusal is only recorded here; construction goes on, so engine and delay lines exist
    // either way.
    set_format_ok(ok);

    nlohmann::json doc;
    qk::common::parse_module_params(config.param, doc, name);
    const nlohmann::json* scope = qk::common::param_scope(doc, config.module_name, qk::common::ParamFallback::kNone);
    // Read ahead of the other parameters because engine_init takes it as an argument.
    qk::common::read_param(scope, "dis", dis_, name);

    aiot_ = qk::unmixer::engine_init(dis_);
    // Stands in when there is no engine, so that the defaults, the parameter reads and the summary
    // below need no null checks. It is a local and is never passed to the engine.
    AiotHandle defaults{};
    AiotHandle* ap = aiot_ ? aiot_ : &defaults;
    ap->aec_nlpMode = 0;
    ap->aec_alpha_dts = 0.9f;
    ap->aec_hnlFbIdx_L = 0.8f;
    ap->aec_hnlFbIdx_H = 0.85f;
    ap->bf_alpha = 0.999f;
    ap->bf_gamma = 0.8f;
    ap->bf_chgamma = 0.998f;
    ap->bf_chfrq = 1200;
    ap->vad_mode = 0;
    ap->alpha_y12 = 0.5f;
    ap->band_edge = 80.0f;
    ap->gamma_post = 0.998f;
    ap->cohth = 0.8f;
    add_delay_ms_ = 0;

    // Stays in this class: the delay is applied here, before the engine sees the microphones.
    qk::common::read_param(scope, "aec_addDelayms", add_delay_ms_, name);
    qk::common::read_param(scope, "aec_nlpMode", ap->aec_nlpMode, name);
    qk::common::read_param(scope, "aec_alpha_dts", ap->aec_alpha_dts, name);
    qk::common::read_param(scope, "aec_hnlFbIdx_L", ap->aec_hnlFbIdx_L, name);
    qk::common::read_param(scope, "aec_hnlFbIdx_H", ap->aec_hnlFbIdx_H, name);
    qk::common::read_param(scope, "bf_alpha", ap->bf_alpha, name);
    qk::common::read_param(scope, "bf_gamma", ap->bf_gamma, name);
    qk::common::read_param(scope, "bf_chgamma", ap->bf_chgamma, name);
    qk::common::read_param(scope, "bf_chfrq", ap->bf_chfrq, name);
    qk::common::read_param(scope, "vad_mode", ap->vad_mode, name);
    qk::common::read_param(scope, "alpha_y12", ap->alpha_y12, name);
    qk::common::read_param(scope, "band_edge", ap->band_edge, name);
    qk::common::read_param(scope, "gamma_post", ap->gamma_post, name);
    qk::common::read_param(scope, "cohth", ap->cohth, name);

    // A negative delay would make the delay line shorter than a frame.
    if (add_delay_ms_ < 0 || add_delay_ms_ > kMaxAddDelayMs) {
      log_warn("[%s] aec_addDelayms %d out of range, 0 used", name, add_delay_ms_);
      add_delay_ms_ = 0;
    }
    // The constant part makes the shortest line exactly one frame: 16 x (0 + 30) = 480 samples.
    // The range check above keeps the product within an int.
    delay_len_ = 16 * (add_delay_ms_ + 30);
    try {
      for (auto& line : mic_delay_line_) line.assign(size_t(delay_len_), 0.0f);
    } catch (const std::bad_alloc&) {
      log_warn("[%s] no memory for a delay of %d ms, 0 used", name, add_delay_ms_);
      add_delay_ms_ = 0;
      delay_len_ = 16 * 30;
      // Both lines are filled again even if only the second allocation failed, because
      // process_frame uses one length for the two. A second failure leaves the constructor as
      // bad_alloc.
      for (auto& line : mic_delay_line_) line.assign(size_t(delay_len_), 0.0f);
    }

    // Comes after the last parameter read, when the handle's fields hold their final values.
    if (aiot_)
      qk::unmixer::engine_config(aiot_);
    else
      log_error("[%s] the separation engine could not be created: passing through", name);

    qk::common::log_param_summary(
        "VoiceSpearation::VoiceSpearation",
        "aec_addDelayms, dis, ap->aec_nlpMode, ap->aec_alpha_dts, ap->aec_hnlFbIdx_L, ap->aec_hnlFbIdx_H, "
        "ap->bf_alpha, ap->bf_gamma, ap->bf_chgamma, ap->bf_chfrq, ap->vad_mode, ap->alpha_y12, ap->band_edge, "
        "ap->gamma_post, ap->cohth",
        add_delay_ms_, dis_, ap->aec_nlpMode, ap->aec_alpha_dts, ap->aec_hnlFbIdx_L, ap->aec_hnlFbIdx_H, ap->bf_alpha,
        ap->bf_gamma, ap->bf_chgamma, ap->bf_chfrq, ap->vad_mode, ap->alpha_y12, ap->band_edge, ap->gamma_post,
        ap->cohth);
  }

  ~VoiceSpearation() override { qk::unmixer::engine_free(aiot_); }

 protected:
  // Holds because both paths through process_frame write all 2 x 480 output samples.
  bool writes_every_channel() const override { return true; }

  void process_frame() override {
    float* out = out_frame();
    const float* near = near_frame();
    if (!aiot_) {
      // Input and output are planar with the same layout, so one copy moves both channels. This
      // path bypasses the delay lines.
      std::memcpy(out, near, 2 * kFrame48 * sizeof(float));
      return;
    }
    const size_t len = size_t(delay_len_);
    for (int m = 0; m < 2; ++m) {
      float* line = mic_delay_line_[m].data();
      // The shift must come before the copy, which overwrites the front of the line. Beyond 960
      // samples source and destination overlap, hence memmove. At the minimum of 480 it moves
      // nothing, and the read below returns the frame just stored, so no delay is added.
      std::memmove(line + kFrame48, line, (len - kFrame48) * sizeof(float));
      std::memcpy(line, near + m * kFrame48, kFrame48 * sizeof(float));
      std::memcpy(delayed_near_ + m * kFrame48, line + len - kFrame48, kFrame48 * sizeof(float));
    }
    qk::unmixer::engine_process(aiot_, delayed_near_, far_frame(), out);
    // The separation's outputs have no fixed scale: on loud input they
    // would pass full scale, and a 16-bit output would clip.
    qk::dsp::soft_limit(out, 2 * kFrame48, qk::dsp::kLimitKnee, qk::dsp::kLimitCeiling);
  }

 private:
  AiotHandle* aiot_ = nullptr;
  int32_t add_delay_ms_ = 0;
  float dis_ = 0.5f;
  // Never below kFrame48 once constructed; otherwise len - kFrame48 in process_frame would wrap
  // around as an unsigned value.
  int32_t delay_len_ = 0;
  // One line per microphone, newest frame at the front. They start as zeros, so an added delay
  // begins with silence.
  std::vector<float> mic_delay_line_[2];
  // The engine's microphone input: first channel in the first 480 samples, second channel after
  // it.
  float delayed_near_[2 * kFrame48] = {};
};

}  // namespace

QK_MODULE_ENTRY_POINTS(qorvak_unmixer)

QK_API void* qorvak_unmixer_module_create(ModuleConfig config) {
  // Running out of memory becomes a null handle, which run checks for.
  try {
    return new VoiceSpearation(config);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

QK_API void qorvak_unmixer_module_run(void* handle, FrameBuffer** fb, uint32_t frame_index) {
  if (handle) static_cast<VoiceSpearation*>(handle)->run(fb, frame_index);
}

// Parameters are read once, at creation.
QK_API void qorvak_unmixer_module_measure(void*, FrameBuffer**, uint32_t) {}
QK_API void qorvak_unmixer_module_update_param(void*, const char*) {}
// Does nothing, so the delay lines and the engine's adaptation carry on across a pipeline reset.
QK_API void qorvak_unmixer_module_reset(void*, uint64_t, uint64_t, uint64_t) {}

QK_API void qorvak_unmixer_module_release(void* handle) { delete static_cast<VoiceSpearation*>(handle); }
