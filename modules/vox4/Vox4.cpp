/*
 * Feeds a block-based speech engine from a 10 ms float pipeline and plays its result back in step
 * with the microphones. The constructor settles all parameters in one pass: defaults, then the
 * JSON document, then range limits, and only then the single configuration call that the buffer
 * sizes depend on. After that each frame is clipped, converted, stored and handed over, while a
 * slot of an earlier block goes out. Microphone and output blocks are swapped together, so the
 * direction estimator, which runs last, receives a matching pair.
 */
#include "Vox4.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "JsonParams.h"
#include "ProcessAddress.h"
#include "platform/paths.h"

namespace qk::vox4 {

namespace {

// One object for the whole process: every Vox4 hands the same totals to its skeleton base.
qk::common::ElapseTotals g_elapse;

const qk::common::SkeletonSetup kSpec{
    kLibrary,
    "sp4",
    "D:/tmp/test/elapse_sp4",
    "D:/tmp/test/dump_sp4",
    "D:/tmp/test/",
    {"sp4_in_near", "sp4_in_far", "sp4_output"},
    2,
    1000,
};

// Runs before the document is read, so a key left out keeps the value given here. ns_en, mask_min
// and eq_en are not set, so without a key they keep what the handle already held.
void write_settings(AiotHandle* rec, int32_t bf_frames) {
  rec->aec_en = 1;
  rec->aecnlp_en = 1;
  rec->aec_alpha_dtd = 0.3f;
  rec->bf_en = 1;
  rec->bf_process_frames = bf_frames;
  rec->bf_mode = 0;
  rec->bf_scale = 1.0f;
  std::memcpy(rec->bf_smooth_a, kDefaultSmooth, sizeof kDefaultSmooth);
  std::memcpy(rec->bf_smooth_b, kDefaultSmooth, sizeof kDefaultSmooth);
  rec->agc_en = 1;
  rec->agc_maxgain = 18.0f;
}

// Full scale is clipped short of it, so 1.0 reaches the engine as 32112.
void clip(float* x, int n) {
  for (int i = 0; i < n; ++i) {
    // Only samples at or beyond full scale move: 0.99 stays and becomes 32440. Infinities are
    // caught by the first two tests, while a NaN fails both comparisons and so reaches the third.
    if (x[i] >= 1.0f) x[i] = 0.98f;
    else if (x[i] <= -1.0f) x[i] = -0.98f;
    else if (std::isnan(x[i])) x[i] = 0.0f;  // no integer for it
  }
}

// Whether the engine finds an S1M network at the module's path: a file of
// at least one byte, the path read as the engine reads it (a drive path
// under the state root, backslashes of a relative one as folders).
bool s1m_model_present(const std::string& path) {
  if (path.empty()) return false;
  std::string local = path;
  if (local.size() >= 2 && local[1] == ':') {
    local = platform::native_path(local);
  } else {
    std::replace(local.begin(), local.end(), '\\', '/');
  }
  struct stat st {};
  // A directory, an empty file and a failed stat all count as no model.
  return ::stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Needs clipped input: 1.0 would give 32768, one more than int16_t holds, and converting an
// out-of-range float is undefined. The cast drops the fraction, so 0.98 * 32768 = 32112.64 becomes
// 32112.
void to_int16(const float* x, int16_t* y, int n) {
  for (int i = 0; i < n; ++i) y[i] = static_cast<int16_t>(x[i] * 32768.0f);
}

}  // namespace

Vox4::Vox4(const ModuleConfig& config) : ModuleSkeleton(config, kSpec, g_elapse) {
  const char* name = config.module_name.c_str();
  bool ok = config.ref_num == kRefs && config.mic_num == kMics && config.samplerate == kRate;
  if (!ok)
    log_error("[%s]:ref_num = %d, mic_num = %d, samplerate = %d, only support 2 refs, 4 mics and 48000 Hz", name,
              config.ref_num, config.mic_num, config.samplerate);
  // The engine takes exactly 10 ms per channel.
  for (int len : {frame_size(), near_len(), far_len()})
    if (ok && len != kFrame) ok = false, log_error("[%s]:frame = %d ,only support 480", name, len);

  aiot_ = qorvak_aiot_init();
  // Takes the engine's place when creation fails, so the settings code below can write through rec
  // without null checks. Its contents are dropped when the constructor returns.
  AiotHandle standin{};
  if (!aiot_) {
    log_error("[%s] the speech engine could not be created: input passed through", name);
    ok = false;
  }
  // Combined with what the base class already decided, and set before the direction record and the
  // model file are looked at, since both steps ask format_ok().
  set_format_ok(ok && format_ok());
  AiotHandle* rec = aiot_ ? aiot_ : &standin;
  aec_addDelayms_ = 0;
  write_settings(rec, bf_frames_);
  read_settings(config.param, rec);

  if (format_ok() && doa_addr_ != 0) {
    // The number from the document is never dereferenced itself; only the pointer the address
    // table returns is used, and null leaves the module without an estimate.
    doa_stru_ = static_cast<DoaStru*>(qk_addr_lookup(doa_addr_, sizeof(DoaStru), QK_ADDR_DOA_RECORD));
    if (!doa_stru_) {
      log_error("[%s] DOA_STRU 0x%" PRIx64 " is not a registered direction record: no direction estimate", name,
                doa_addr_);
    } else {
      doa_ = std::make_unique<CDOAFourMicObj>();
      if (!doa_->init()) {
        log_error("[%s] the direction estimator could not be set up", name);
        // Estimator and record are dropped together, so has_doa() and the test in process_frame
        // agree.
        doa_.reset();
        doa_stru_ = nullptr;
      }
    }
  }

  // The lines are allocated from it: an absurd value would overflow their
  // length or exhaust memory at creation.
  aec_addDelayms_ = qk::common::usable_add_delay_ms(aec_addDelayms_, name);
  // Room for the delay plus one 10 ms frame, at 48 samples per ms: 20 ms gives (20 + 10) * 48 =
  // 1440 samples. It has to follow the check of aec_addDelayms_ above.
  delay_len_ = (aec_addDelayms_ + 10) * (kRate / 1000);
  for (auto& line : mic_delay_) line.assign(static_cast<size_t>(delay_len_), 0);

  // The rings follow the engine's block: 1..5 frames, as the engine clamps.
  if (bf_frames_ < 1 || bf_frames_ > kMaxBlockFrames) {
    const int32_t clamped = std::clamp<int32_t>(bf_frames_, 1, kMaxBlockFrames);
    log_warn("[%s] bf_process_frames = %d is outside 1..%d, %d used", name, bf_frames_, kMaxBlockFrames, clamped);
    bf_frames_ = clamped;
  }
  rec->bf_process_frames = bf_frames_;
  // Copies the terminating zero as well; read_settings has already refused a document path that
  // would not fit with it.
  std::memcpy(rec->model_path, model_path_.c_str(), model_path_.size() + 1);
  // Without its network the engine's noise suppression hands its input on:
  // whoever runs the chain learns that from one line, not from the sound.
  if (format_ok() && !s1m_model_present(model_path_))
    log_warn("[%s] S1M model file %s not found; the audio passes through unprocessed by its noise suppression",
             name, model_path_.empty() ? "(none given)" : model_path_.c_str());
  // The document's constants were read into members, so they must reach rec before limit_settings,
  // which checks the copies in rec.
  std::memcpy(rec->bf_smooth_a, smooth_a_, sizeof smooth_a_);
  std::memcpy(rec->bf_smooth_b, smooth_b_, sizeof smooth_b_);
  limit_settings(rec);
  if (aiot_) qorvak_aiot_config(aiot_);
  // Read back after configuration, because the rings must have the block length the engine holds.
  // The lower bound of 1 also keeps the modulo by bf_frames_ in process_frame valid.
  bf_frames_ = std::clamp<int32_t>(rec->bf_process_frames, 1, kMaxBlockFrames);

  const size_t slots = static_cast<size_t>(bf_frames_);
  // With 5 slots the output rings hold 5 * 160 = 800 samples and the microphone rings 5 * 4 * 480
  // = 9600. They start at zero, so silence is played until the first block is swapped in.
  out_cur_.assign(slots * kFrame16, 0.0f);
  out_new_.assign(slots * kFrame16, 0.0f);
  in_store_.assign(slots * kMics * kFrame, 0.0f);
  in_cur_.assign(slots * kMics * kFrame, 0.0f);
  ring_pos_ = 0;

  qk::common::log_param_summary(
      "Vox4::Vox4",
      "aec_addDelayms, ap->aec_en, ap->aecnlp_en, ap->aec_alpha_dtd, ap->bf_en, ap->ns_en, ap->mask_min, ap->agc_en, "
      "ap->agc_maxgain, ap->eq_en, ap->bf_process_frames, ap->bf_mode, ap->bf_scale",
      aec_addDelayms_, rec->aec_en, rec->aecnlp_en, rec->aec_alpha_dtd, rec->bf_en, rec->ns_en, rec->mask_min,
      rec->agc_en, rec->agc_maxgain, rec->eq_en, rec->bf_process_frames, rec->bf_mode, rec->bf_scale);
}

// Works on rec alone and must run before qorvak_aiot_config to have an effect. The block length is
// not handled here; the constructor clamps it beforehand.
void Vox4::limit_settings(AiotHandle* rec) const {
  const char* name = config().module_name.c_str();
  // The engine would bring these back silently (or pass a NaN on); a
  // document's mistake is named instead.
  rec->aec_alpha_dtd = qk::common::usable_in_range(rec->aec_alpha_dtd, 0.0f, 1.0f, "aec_alpha_dtd", name);
  rec->mask_min = qk::common::usable_in_range(rec->mask_min, 0.0f, 1.0f, "mask_min", name);
  rec->agc_maxgain = qk::common::usable_in_range(rec->agc_maxgain, 0.0f, kMaxAgcGainDb, "agc_maxgain", name);
  rec->bf_scale = qk::common::usable_in_range(rec->bf_scale, 0.0f, 1.0f, "bf_scale", name);
  if (rec->bf_mode != 0 && rec->bf_mode != 1) {
    log_warn("[%s] bf_mode = %d is neither 0 nor 1, 0 used", name, rec->bf_mode);
    rec->bf_mode = 0;
  }
  static const char* const kA[3] = {"bf_smooth_a[0]", "bf_smooth_a[1]", "bf_smooth_a[2]"};
  static const char* const kB[3] = {"bf_smooth_b[0]", "bf_smooth_b[1]", "bf_smooth_b[2]"};
  for (int i = 0; i < 3; ++i) {
    rec->bf_smooth_a[i] = qk::common::usable_in_range(rec->bf_smooth_a[i], 0.0f, 1.0f, kA[i], name);
    rec->bf_smooth_b[i] = qk::common::usable_in_range(rec->bf_smooth_b[i], 0.0f, 1.0f, kB[i], name);
  }
}

// Three smoothing constants, one per band of the mask; anything but an
// array of three numbers leaves all three as they were.
void Vox4::read_smoothing(const nlohmann::json* m, const char* key, float (&target)[3]) {
  auto it = m->find(key);
  if (it == m->end()) return;
  const char* name = config().module_name.c_str();
  // Values are gathered here first, so [0.9, 0.8, "x"] cannot leave the target half changed.
  float v[3];
  bool ok = it->is_array() && it->size() == 3;
  for (size_t i = 0; ok && i < 3; ++i) ok = qk::common::json_float((*it)[i], v[i]);
  if (!ok) {
    log_warn("[%s] %s is not an array of three numbers, kept the default: %s", name, key, it->dump().c_str());
    return;
  }
  std::memcpy(target, v, sizeof v);
  log_debug("%s:[%f, %f, %f]", key, double(v[0]), double(v[1]), double(v[2]));
}

Vox4::~Vox4() { qorvak_aiot_free(aiot_); }

// Engine switches and gains go straight into rec, while the delay, block length, smoothing
// constants, model path and record address go into members that the constructor checks or copies
// later. If the text does not parse, all defaults stand.
void Vox4::read_settings(const std::string& text, AiotHandle* rec) {
  const char* name = config().module_name.c_str();
  nlohmann::json doc;
  if (!qk::common::parse_module_params(text, doc, name)) return;
  // doa_interval is read at the top level only; bf_process_frames there
  // first, then from the member.
  const nlohmann::json* top = doc.is_object() ? &doc : nullptr;
  int32_t interval_ms = 3000;
  qk::common::read_param(top, "doa_interval", interval_ms, name);
  doa_interval_s_ = static_cast<float>(interval_ms) / 1000.0f;
  qk::common::read_param(top, "bf_process_frames", bf_frames_, name);

  const nlohmann::json* m = qk::common::param_scope(doc, config().module_name, qk::common::ParamFallback::kNone);
  // Top-level values read above stay in force even when the module has no object of its own.
  if (!m || !m->is_object()) return;
  qk::common::read_param(m, "aec_addDelayms", aec_addDelayms_, name);
  qk::common::read_param(m, "aec_en", rec->aec_en, name);
  qk::common::read_param(m, "aecnlp_en", rec->aecnlp_en, name);
  qk::common::read_param(m, "aec_alpha_dtd", rec->aec_alpha_dtd, name);
  qk::common::read_param(m, "bf_en", rec->bf_en, name);
  qk::common::read_param(m, "ns_en", rec->ns_en, name);
  qk::common::read_param(m, "mask_min", rec->mask_min, name);
  qk::common::read_param(m, "agc_en", rec->agc_en, name);
  qk::common::read_param(m, "agc_maxgain", rec->agc_maxgain, name);
  qk::common::read_param(m, "eq_en", rec->eq_en, name);
  // Read second, so the member wins: 3 at the top level and 2 here give 2.
  qk::common::read_param(m, "bf_process_frames", bf_frames_, name);
  qk::common::read_param(m, "bf_mode", rec->bf_mode, name);
  qk::common::read_param(m, "bf_scale", rec->bf_scale, name);
  read_smoothing(m, "bf_smooth_a", smooth_a_);
  read_smoothing(m, "bf_smooth_b", smooth_b_);

  doa_addr_ = 0;
  if (auto it = m->find("DOA_STRU"); it != m->end()) {
    // An address above the signed 64-bit range is held as unsigned and passes the first test,
    // before the signed comparison could take it for negative. Strings, fractions and negative
    // numbers end in the warning.
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0)) {
      doa_addr_ = it->get<uint64_t>();
      log_debug("%s:%" PRIu64, "DOA_STRU", doa_addr_);
    } else {
      log_warn("[%s] DOA_STRU is not an address: no direction estimate", name);
    }
  }

  std::string path;
  if (qk::common::read_param(m, "model_path", path, name)) {
    // The extra byte is for the terminating zero. A path that is too long leaves the earlier one
    // in place.
    if (path.size() + 1 > sizeof rec->model_path) {
      log_warn("[%s] model_path of %zu bytes does not fit the engine's %zu: [%s] kept", name, path.size(),
               sizeof rec->model_path - 1, model_path_.c_str());
    } else {
      model_path_ = path;
      log_debug("model_path: [%s]", model_path_.c_str());
    }
  }
}

void Vox4::process_frame() {
  float* nearf = near_frame();
  float* farf = far_frame();
  float* out = out_frame();
  // Clipping is done in place, so the microphone samples stored in the ring below are the clipped
  // ones.
  clip(farf, kRefs * kFrame);
  clip(nearf, kMics * kFrame);
  to_int16(farf, far16_, kRefs * kFrame);
  to_int16(nearf, near16_, kMics * kFrame);

  // The frame read is exactly aec_addDelayms x 48 samples old.
  qk::common::delay_mic_frames(mic_delay_, kMics, kFrame, near16_, mics16_);

  // The microphone frame that matches the output now played, and that output.
  const size_t slot = static_cast<size_t>(ring_pos_);
  // The order matters: the new frame is saved before nearf is overwritten with the older one. The
  // engine still gets the new frame, since near16_ was filled earlier.
  std::memcpy(&in_store_[slot * kMics * kFrame], nearf, sizeof(float) * kMics * kFrame);
  std::memcpy(nearf, &in_cur_[slot * kMics * kFrame], sizeof(float) * kMics * kFrame);
  // Taken before the engine call, which may replace the whole of out_cur_. With 5 slots and a
  // block finished on the fifth call, the frame stored in slot 0 comes back on the sixth call, 50
  // ms later, beside its own output.
  std::memcpy(out, &out_cur_[slot * kFrame16], sizeof(float) * kFrame16);
  ring_pos_ = (ring_pos_ + 1) % bf_frames_;

  if (qorvak_aiot_test(aiot_, mics16_, far16_, out_new_.data(), nullptr) == 1) {
    // Both copies happen only when a block is reported, and always together; updating one alone
    // would pair the output with microphones from another block.
    std::copy(out_new_.begin(), out_new_.end(), out_cur_.begin());
    std::copy(in_store_.begin(), in_store_.end(), in_cur_.begin());
  }

  // The 160 samples are moved aside because out is also where the resampler writes its 480.
  std::memcpy(res_in_, out, sizeof res_in_);
  resampler_16_48_spx(aiot_, res_in_, out, 1);
  // Back from 16-bit scale to -1..1, the range the estimator expects, so it must come before the
  // direction step.
  for (int i = 0; i < kFrame; ++i) out[i] *= 1.0f / 32768.0f;

  // The switch is read on every frame, so the record's owner can turn estimation on and off while
  // running; frames that pass while it is off never reach the estimator.
  if (doa_ && doa_stru_ && DoaLoad(doa_stru_->enable) != 0) {
    const float phi = DoaLoad(doa_stru_->phi_screen);
    const float theta = DoaLoad(doa_stru_->theta_screen);
    std::memcpy(doa_out_, out, sizeof doa_out_);
    const float angle = doa_->estimate(nearf, doa_out_, phi, theta, doa_interval_s_);
    // -1 means no direction this time, and the record keeps its previous angle.
    if (angle != -1.0f) {
      DoaStore(doa_stru_->doa_angle, angle);
      log_debug("phi_screen = [%f], theta_screen = [%f], doa_angle = [%f], m_tGap = [%f]", double(phi),
                double(theta), double(angle), double(doa_interval_s_));
    } else {
      log_debug("doa angle = -1 !!!");
    }
  }
}

}  // namespace qk::vox4
