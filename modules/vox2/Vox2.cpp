/*
 * Feeds a two-microphone, two-reference stream at 48 kHz to a speech engine. The constructor
 * parses the parameters, checks the format, creates the engine and configures it once;
 * process_frame then clips and scales a frame, runs the engine and resamples its result. The
 * handle aiot_ belongs to the object until the destructor frees it, and the working buffers are
 * reused from frame to frame.
 */
#include "Vox2.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace qk::vox2 {

namespace {

qk::common::ElapseTotals g_elapse;

const qk::common::SkeletonSetup kSpec{
    kLibrary,
    "sp2",
    "D:/tmp/test/elapse_sp2",
    "D:/tmp/test/dump_sp2",
    "D:/tmp/test/",
    {"sp2_in_near", "sp2_in_far", "sp2_output"},
    2,
    1000,
};

// The engine leaves its public fields unset: the module writes all ten.
void write_defaults(AiotHandle* rec) {
  rec->aec_en = 1;
  rec->aecnlp_en = 1;
  rec->residualecho_min = 0.5f;
  rec->bf_alpha = 0.999f;
  rec->bf_gamma = 0.8f;
  rec->ffns_en = 1;
  rec->agc_en = 1;
  rec->eq_en = 0;
  rec->mask_min = 0.5f;
  rec->agc_maxgain = 6.0f;
}

// The limits are inclusive: exactly 1.0 would scale to 32768, one above the largest 16-bit value.
inline float clip(float x) {
  if (x >= 1.0f) return kClip;
  if (x <= -1.0f) return -kClip;
  return x;
}

}  // namespace

Vox2::Vox2(const ModuleConfig& config) : ModuleSkeleton(config, kSpec, g_elapse) {
  const char* name = config.module_name.c_str();

  // Text as it came first: a backslash may belong to a valid escape (\"
  // inside a string). Only text that does not parse as it is loses its
  // backslashes, which lets unescaped Windows paths through.
  nlohmann::json doc;
  std::string error;
  bool parsed = qk::common::parse_params(config.param, doc, error);
  if (!parsed) {
    // A path such as "D:\dump" holds an invalid escape, so the first parse fails and the second
    // one sees "D:dump".
    std::string stripped = config.param;
    stripped.erase(std::remove(stripped.begin(), stripped.end(), '\\'), stripped.end());
    parsed = qk::common::parse_params(stripped, doc, error);
    if (!parsed) log_error("[%s]:param is not json format: %s", name, stripped.c_str());
  }

  // The three checks below run independently, so one creation reports each wrong value. Frame
  // lengths are looked at only while the format still holds, and the first wrong one ends that
  // check with a single line.
  bool ok = true;
  if (config.ref_num != 2) ok = false, log_error("[%s]:ref_num = %d ,only support 2", name, config.ref_num);
  if (config.mic_num != 2) ok = false, log_error("[%s]:mic_num = %d ,only support 2", name, config.mic_num);
  if (config.samplerate != kRate)
    ok = false, log_error("[%s]:samplerate = %d ,only support 48000", name, config.samplerate);
  // The engine takes exactly 10 ms per channel; other frame lengths would
  // be read past or left short.
  for (int len : {frame_size(), near_len(), far_len()})
    if (ok && len != kFrame) ok = false, log_error("[%s]:frame = %d ,only support 480", name, len);

  aiot_ = qorvak_aiot_init();
  // Without an engine the parameters go to this local record, so they are still read, checked and
  // logged.
  AiotHandle standin{};
  if (!aiot_) {
    log_error("[%s] the speech engine could not be created: input passed through", name);
    ok = false;
  }
  set_format_ok(ok);
  AiotHandle* rec = aiot_ ? aiot_ : &standin;
  // Defaults come first, then the document, then the range checks, so that the record is complete
  // and usable when qorvak_aiot_config gets it. A document that did not parse leaves the defaults
  // in place.
  aec_addDelayms_ = 20;
  write_defaults(rec);
  if (parsed) {
    const nlohmann::json* scope = qk::common::param_scope(doc, config.module_name, qk::common::ParamFallback::kTopLevel);
    // A scope that is a number or a string has no keys to look up and counts as absent.
    if (scope && !scope->is_object()) scope = nullptr;
    qk::common::read_param(scope, "aec_addDelayms", aec_addDelayms_, name);
    qk::common::read_param(scope, "bf_alpha", rec->bf_alpha, name);
    qk::common::read_param(scope, "bf_gamma", rec->bf_gamma, name);
    qk::common::read_param(scope, "ffns_en", rec->ffns_en, name);
    qk::common::read_param(scope, "agc_en", rec->agc_en, name);
    qk::common::read_param(scope, "eq_en", rec->eq_en, name);
    qk::common::read_param(scope, "mask_min", rec->mask_min, name);
    qk::common::read_param(scope, "agc_maxgain", rec->agc_maxgain, name);
    qk::common::read_param(scope, "aecnlp_en", rec->aecnlp_en, name);
    qk::common::read_param(scope, "aec_en", rec->aec_en, name);
    qk::common::read_param(scope, "residualecho_min", rec->residualecho_min, name);
  }
  // Values a document may hold but the engine cannot use: the gain would
  // blow the output up, the weights and floors leave their meaning.
  aec_addDelayms_ = qk::common::usable_add_delay_ms(aec_addDelayms_, name);
  rec->agc_maxgain = qk::common::usable_in_range(rec->agc_maxgain, 1.0f, kMaxAgcGain, "agc_maxgain", name);
  rec->mask_min = qk::common::usable_in_range(rec->mask_min, 0.0f, 1.0f, "mask_min", name);
  rec->bf_alpha = qk::common::usable_in_range(rec->bf_alpha, 0.0f, 1.0f, "bf_alpha", name);
  rec->bf_gamma = qk::common::usable_in_range(rec->bf_gamma, 0.0f, 1.0f, "bf_gamma", name);
  rec->residualecho_min = qk::common::usable_in_range(rec->residualecho_min, 0.0f, 1.0f, "residualecho_min", name);
  qorvak_aiot_config(aiot_);
  // Names and values are matched by position alone, so a field added to one list needs the same
  // place in the other.
  qk::common::log_param_summary(
      "Vox2::Vox2",
      "aec_addDelayms, ap->bf_alpha, ap->bf_gamma, ap->ffns_en, ap->agc_en, ap->eq_en, ap->mask_min, "
      "ap->agc_maxgain",
      aec_addDelayms_, rec->bf_alpha, rec->bf_gamma, rec->ffns_en, rec->agc_en, rec->eq_en, rec->mask_min,
      rec->agc_maxgain);
}

Vox2::~Vox2() { qorvak_aiot_free(aiot_); }

void Vox2::process_frame() {
  float* near = near_frame();
  float* far = far_frame();
  for (int i = 0; i < 2 * kFrame; ++i) {
    // The clipped samples are written back into the input frames, not only into the scaled copies.
    near[i] = clip(near[i]);
    far[i] = clip(far[i]);
    near_scaled_[i] = near[i] * 32768.0f;
    far_scaled_[i] = far[i] * 32768.0f;
  }
  float* out = out_frame();
  qorvak_aiot_test(aiot_, near_scaled_, far_scaled_, out, nullptr);
  // Moves the engine's result aside, so that the resampler reads one buffer and writes another.
  std::memcpy(engine_out_, out, sizeof engine_out_);
  resampler_16_48_spx(aiot_, engine_out_, out, 1);
  for (int i = 0; i < kFrame; ++i) out[i] *= 1.0f / 32768.0f;
}

}  // namespace qk::vox2
