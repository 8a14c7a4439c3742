/*
 * Feeds a four-microphone, two-reference keyword engine one 10 ms frame at a time and hands back
 * its single output channel. The constructor checks the format, creates the engine record, writes
 * defaults, lets the JSON settings override them, and only then configures the engine, so later
 * writes to the record would miss that call. Each frame goes through process_frame, which delays
 * the microphones, appends the references and passes the running frame count. update_param and
 * reset touch only that count.
 */
#include "Wake4.h"

#include <cstring>
#include <string>

namespace qk::wake4 {

namespace {

qk::common::ElapseTotals g_elapse;

const qk::common::SkeletonSetup kSpec{
    kLibrary,
    "kws4",
    "D:/tmp/test/elapse_kws4",
    "D:/tmp/test/dump_kws4",
    "D:/tmp/test/",
    {"kws4_in_near", "kws4_in_far", "kws4_output"},
    2,
    1000,
};

}  // namespace

Wake4::Wake4(const ModuleConfig& config, const EngineApi& api)
    : ModuleSkeleton(config, kSpec, g_elapse), api_(api) {
  const char* name = config.module_name.c_str();
  bool ok = config.ref_num == kRefs && config.mic_num == kMics && config.samplerate == kRate;
  if (!ok)
    log_error("[%s](support/real),ref=(2/%d),mic=(4/%d),sampleRate=(16000/%d)", name, config.ref_num,
              config.mic_num, config.samplerate);
  // The engine takes exactly 10 ms per channel; other frame lengths would
  // be read past or left short.
  for (int len : {frame_size(), near_len(), far_len()})
    if (ok && len != kFrame) ok = false, log_error("[%s]:frame = %d ,only support 160", name, len);

  kws_frame_count_ = 0;
  aec_addDelayms_ = 0;
  aiot_ = api_.init();
  // Takes the default writes below when init returned null, so they and the summary log need no
  // null checks.
  Wake4Aiot standin{};
  if (!aiot_) {
    log_error("[%s] the keyword engine could not be created: input passed through", name);
    ok = false;
  }
  // Once this is false the input is passed through and process_frame does not run, which keeps a
  // null aiot_ away from the engine's test call.
  set_format_ok(ok);
  Wake4Aiot* rec = aiot_ ? aiot_ : &standin;
  rec->aec_en = 1;
  rec->aecnlp_en = 1;
  rec->aec_alpha_dtd = 0.3f;
  rec->bf_en = 1;
  rec->bf_alpha_nn = 0.9999f;
  rec->fns_en = 0;
  rec->mask_min = 0.5f;
  rec->agc_en = 1;
  rec->agc_maxgain = 8.0f;
  read_settings(config.param.c_str());

  aec_addDelayms_ = qk::common::usable_add_delay_ms(aec_addDelayms_, name);
  // Room for the delay plus one 10 ms frame at 16 samples per ms: 20 ms gives (20 + 10) * 16 = 480
  // samples per microphone.
  delay_len_ = (aec_addDelayms_ + 10) * (kRate / 1000);
  for (auto& line : mic_delay_) line.assign(static_cast<size_t>(delay_len_), 0.0f);

  if (aiot_) api_.config(aiot_);
  qk::common::log_param_summary(
      "Wake4::Wake4",
      "aec_addDelayms, ap->aec_en, ap->aecnlp_en, ap->aec_alpha_dtd, ap->bf_en, ap->bf_alpha_nn, ap->fns_en, "
      "ap->mask_min, ap->agc_en, ap->agc_maxgain",
      aec_addDelayms_, rec->aec_en, rec->aecnlp_en, rec->aec_alpha_dtd, rec->bf_en, rec->bf_alpha_nn, rec->fns_en,
      rec->mask_min, rec->agc_en, rec->agc_maxgain);
}

Wake4::~Wake4() {
  if (aiot_) api_.free(aiot_);
}

void Wake4::read_settings(const char* text) {
  const char* name = config().module_name.c_str();
  nlohmann::json doc;
  if (!qk::common::parse_module_params(text, doc, name)) return;
  // Only the module's own member is read.
  if (!doc.is_object() || !doc.contains(config().module_name)) return;
  const nlohmann::json* scope = &doc[config().module_name];
  if (!scope->is_object()) return;
  // Without an engine record the values land here and are dropped; aec_addDelayms_ is a member and
  // is kept either way.
  Wake4Aiot standin{};
  Wake4Aiot* rec = aiot_ ? aiot_ : &standin;
  qk::common::read_param(scope, "aec_addDelayms", aec_addDelayms_, name);
  qk::common::read_param(scope, "aec_en", rec->aec_en, name);
  qk::common::read_param(scope, "aecnlp_en", rec->aecnlp_en, name);
  qk::common::read_param(scope, "aec_alpha_dtd", rec->aec_alpha_dtd, name);
  qk::common::read_param(scope, "bf_en", rec->bf_en, name);
  qk::common::read_param(scope, "bf_alpha_nn", rec->bf_alpha_nn, name);
  qk::common::read_param(scope, "fns_en", rec->fns_en, name);
  qk::common::read_param(scope, "mask_min", rec->mask_min, name);
  qk::common::read_param(scope, "agc_en", rec->agc_en, name);
  qk::common::read_param(scope, "agc_maxgain", rec->agc_maxgain, name);
}

void Wake4::update_param(const char* text) {
  qk::common::read_kws_frame_count(text, config().module_name, kws_frame_count_);
}

void Wake4::reset() {
  kws_frame_count_ = 0;
  log_debug("[%s] reset: kws_frame_count: %d", config().module_name.c_str(), 0);
}

void Wake4::process_frame() {
  // Counted before the engine call, so the first frame after construction or reset is number 1.
  kws_frame_count_ += 1;
  // The microphones lag by aec_addDelayms.
  qk::common::delay_mic_frames(mic_delay_, kMics, kFrame, near_frame(), engine_in_);
  // Planar layout: microphones fill samples 0 to 639, references 640 to 959.
  std::memcpy(engine_in_ + kMics * kFrame, far_frame(), kRefs * kFrame * sizeof(float));
  api_.test(aiot_, engine_in_, (kMics + kRefs) * kFrame, out_frame(), 0, static_cast<int>(kws_frame_count_));
}

}  // namespace qk::wake4
