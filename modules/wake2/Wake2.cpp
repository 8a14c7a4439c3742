/*
 * Feeds a two-microphone keyword engine with 10 ms frames at 16 kHz from a pipeline. The
 * constructor checks the format, creates the engine, fills its settings with defaults, lays the
 * JSON parameters over them and only then configures it. For a frame, process_frame counts it,
 * delays the microphones, appends the references and lets the engine write straight into the
 * output frame. update_param can set the same counter between frames.
 */
#include "Wake2.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace qk::wake2 {

namespace {

qk::common::ElapseTotals g_elapse;

const qk::common::SkeletonSetup kSpec{
    kLibrary,
    "kws2",
    "D:/tmp/test/elapse_kws2",
    "D:/tmp/test/dump_kws2",
    "D:/tmp/test/",
    {"kws2_in_near", "kws2_in_far", "kws2_output"},
    2,
    1000,
};

// The engine's own defaults, which the module starts from.
void write_defaults(AiotHandle* rec) {
  rec->aecnlp_en = 1;
  rec->aec_alpha_dtd = 0.3f;
  rec->bf_alpha = 0.999f;
  rec->bf_gamma = 0.2f;
  rec->ns_en = 1;
  rec->mask_min = 0.4f;
  rec->agc_en = 1;
  rec->agc_maxgain = 5.0f;
}

}  // namespace

Wake2::Wake2(const ModuleConfig& config) : ModuleSkeleton(config, kSpec, g_elapse) {
  const char* name = config.module_name.c_str();
  bool ok = true;
  if (config.ref_num != 2) ok = false, log_error("[%s]:ref_num = %d ,only support 2", name, config.ref_num);
  if (config.mic_num != 2) ok = false, log_error("[%s]:mic_num = %d ,only support 2", name, config.mic_num);
  if (config.samplerate != kRate)
    ok = false, log_error("[%s]:samplerate = %d ,only support 16000", name, config.samplerate);
  // The engine takes exactly 10 ms per channel; other frame lengths would
  // be read past or left short.
  for (int len : {frame_size(), near_len(), far_len()})
    if (ok && len != kFrame) ok = false, log_error("[%s]:frame = %d ,only support 160", name, len);

  kws_frame_count_ = 0;
  aiot_ = qorvak_aiot_init();
  // Without an engine every frame passes the microphones through.
  AiotHandle standin{};
  if (!aiot_) {
    log_error("[%s] the keyword engine could not be created: input passed through", name);
    ok = false;
  }
  // A wrong format does not end construction: settings are still read and the delay lines still
  // sized.
  set_format_ok(ok);
  AiotHandle* rec = aiot_ ? aiot_ : &standin;
  write_defaults(rec);
  aec_addDelayms_ = 0;
  read_settings(config.param.c_str(), rec);

  // Has to come before the length is derived: -5 ms would otherwise give 80 samples, less than one
  // frame.
  aec_addDelayms_ = qk::common::usable_add_delay_ms(aec_addDelayms_, name);
  // Delay plus one 10 ms frame, in samples: 30 ms gives (30 + 10) * 16 = 640.
  delay_len_ = (aec_addDelayms_ + 10) * (kRate / 1000);
  // The zeros are what the engine hears until the first delayed samples arrive.
  for (auto& line : mic_delay_) line.assign(static_cast<size_t>(delay_len_), 0.0f);

  qorvak_aiot_config(aiot_);
  // Logged after the engine is configured, so the fields appear as that call left them.
  qk::common::log_param_summary(
      "Wake2::Wake2", "aec_addDelayms,aecnlp_en,aec_alpha_dtd,bf_alpha,bf_gamma,ns_en,mask_min,agc_en,agc_maxgain",
      aec_addDelayms_, rec->aecnlp_en, rec->aec_alpha_dtd, rec->bf_alpha, rec->bf_gamma, rec->ns_en, rec->mask_min,
      rec->agc_en, rec->agc_maxgain);
}

Wake2::~Wake2() { qorvak_aiot_free(aiot_); }

void Wake2::read_settings(const char* text, AiotHandle* rec) {
  const char* name = config().module_name.c_str();
  // scope points into this document, so it must outlive the read_param calls below.
  nlohmann::json doc;
  if (!qk::common::parse_module_params(text, doc, name)) return;
  // The module's own member, or else the prefixed keys at the top level;
  // never both.
  const nlohmann::json* scope = nullptr;
  std::string prefix;
  if (doc.is_object() && doc.contains(config().module_name)) {
    log_debug("read from module_name");
    scope = &doc[config().module_name];
  } else {
    log_debug("read from outer side");
    scope = doc.is_object() ? &doc : nullptr;
    prefix = "kws_2mic_";
  }
  // A member that is not an object, such as 5, leaves no scope; the prefixed top-level keys are
  // not tried in its place.
  if (scope && !scope->is_object()) scope = nullptr;
  auto key = [&prefix](const char* k) { return prefix + k; };
  float residualecho_min = 0.0f;  // read and logged; this engine has no such setting
  qk::common::read_param(scope, key("aec_addDelayms").c_str(), aec_addDelayms_, name);
  qk::common::read_param(scope, key("aecnlp_en").c_str(), rec->aecnlp_en, name);
  qk::common::read_param(scope, key("aec_alpha_dtd").c_str(), rec->aec_alpha_dtd, name);
  qk::common::read_param(scope, key("bf_alpha").c_str(), rec->bf_alpha, name);
  qk::common::read_param(scope, key("bf_gamma").c_str(), rec->bf_gamma, name);
  qk::common::read_param(scope, key("ns_en").c_str(), rec->ns_en, name);
  qk::common::read_param(scope, key("mask_min").c_str(), rec->mask_min, name);
  qk::common::read_param(scope, key("agc_en").c_str(), rec->agc_en, name);
  qk::common::read_param(scope, key("agc_maxgain").c_str(), rec->agc_maxgain, name);
  qk::common::read_param(scope, key("residualecho_min").c_str(), residualecho_min, name);
}

void Wake2::update_param(const char* text) {
  qk::common::read_kws_frame_count(text, config().module_name, kws_frame_count_);
}

void Wake2::process_frame() {
  // Counted before the engine runs, so the first frame is number 1, as is the first one after a
  // reset to 0.
  kws_frame_count_ += 1;
  qk::common::delay_mic_frames(mic_delay_, 2, kFrame, near_frame(), engine_in_);
  // Engine input is four blocks of 160 samples: microphones 0 and 1, then references 0 and 1,
  // which are not delayed.
  std::memcpy(engine_in_ + 2 * kFrame, far_frame(), 2 * kFrame * sizeof(float));
  qorvak_aiot_test(aiot_, engine_in_, 4 * kFrame, out_frame(), 0, static_cast<int>(kws_frame_count_));
}

}  // namespace qk::wake2
