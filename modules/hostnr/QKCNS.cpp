/*
 * Takes audio one frame at a time through a noise-suppression strategy picked by model type. The
 * constructor reads the parameters, sizes the shared buffers, then builds a strategy for each
 * usable model entry; that order matters because the strategies are initialised from this object.
 * frame() loads the inputs, run() turns them into spectra, histories and a 161-bin network view,
 * and the strategy's process and post_process steps work on those same buffers before out_buf is
 * stored. When an echo canceller is loaded and enabled, its spectrum is merged between these two
 * steps. Parameter updates change the chosen strategy, embeddings and hinge address on the live
 * object.
 */
#include "QKCNS.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "AddressParams.h"
#include "DspLogToHost.h"
#include "JsonParams.h"
#include "NoiseReduction.h"
#include "Spatial.h"
#include "SpeakerExtraction.h"
#include "ProcessAddress.h"
#include "SmAecProcessCore.h"
#include "SpectralOps.h"
#include "log.h"
#include "platform/paths.h"
#include "qorvak_fft.h"

namespace qk::hostnr {

using nlohmann::json;

namespace {

constexpr const char* kElapseMarker = "C:/QorvakTest/elapse_cns";
// The post filter's lines go where this module's own do.
const bool kDspLogRouted = (qk::dsp::set_log_sink(&modcommon::DspLineToHost), true);

// Must list the same types for which embedding_bytes() returns a size above 0; a type added only
// here would have its address checked against a length of 0 bytes.
bool is_embedding_type(int t) {
  return t == 107 || t == 108 || t == 109 || t == 112 || t == 114 || t == 119 || t == 120;
}

constexpr const char* kTag = "cpu ns";

// A key that is present but of the wrong JSON type counts as absent.
template <typename T, typename Reader>
void read_key(const json& obj, const char* key, T& target, Reader reader) {
  common::read_key(obj, key, target, reader, kTag);
}

// A boolean is taken as an exponent: true gives 1, which leaves a mask as it is, and false gives
// 0, which turns every gain into 1 because x^0 is 1.
bool read_mask(const json& v, float& out) {
  if (v.is_boolean()) {
    out = v.get<bool>() ? 1.0f : 0.0f;
    return true;
  }
  return common::json_float(v, out);
}

// An address from a document, accepted only when the registry knows it as
// a float buffer of at least `bytes`.
bool resolve_floats(const json& obj, const char* key, uint64_t bytes, uint64_t& out) {
  return common::resolve_address(obj, key, bytes, QK_ADDR_FLOATS, common::json_u64, kTag, out);
}

}  // namespace

// All types from 100 to 120 appear here, so the constructor, which skips types outside that range,
// never sees the 0. A new type needs an entry, or its channel check passes with a need of 0.
int strategy_channels(int t) {
  switch (t) {
    case 100: case 101: case 102: case 104: case 107: case 111: case 113: case 114: return 1;
    case 103: case 105: case 106: case 108: case 110: case 112: case 117: case 118: case 119: return 2;
    case 109: case 115: case 116: case 120: return 4;
    default: return 0;
  }
}

// Serves as the smallest buffer size accepted for a spk_em address: type 119, for example, needs
// 192 floats, or 768 bytes.
uint64_t embedding_bytes(int t) {
  switch (t) {
    case 107: case 108: case 109: case 112: return 512 * sizeof(float);
    case 114: return 5120 * sizeof(float);
    case 119: case 120: return 192 * sizeof(float);
    default: return 0;
  }
}

int mic_distance_type(int mm) {
  const int given = mm;
  if (mm < 50 || mm > 120) {
    log_info("mic distance is greater than 120 or less than 50, DNS algorithm cannot support!");
    mm = 50;
  }
  // Rounds to the nearest 5 mm step above 50. For 57 mm, q = 1 and r = 2 give class 1; for 58 mm,
  // q = 1 and r = 3 give class 2; 120 mm gives 14.
  const int q = (mm - 50) / 5, r = (mm - 50) % 5;
  const int type = r >= 3 ? q + 1 : q;
  log_info("mic distance is [ %d mm ], distance type will be set to [ %d ]", given, type);
  return type;
}

QKCNS::QKCNS(const ModuleConfig& cfg) : config(cfg) {
  struct stat st {};
  elapse_enabled = ::stat(platform::native_path(kElapseMarker).c_str(), &st) == 0;
  // Has to precede the rest: the strategy loop, the choice of strategy and the echo canceller all
  // depend on fields filled in here.
  parse_json(config.param);
  log_debug("[%s] param is : %s", name(), config.param.c_str());

  channels = std::max(1, config.mic_num);
  frame_len = std::max(1, config.module_frame_size);
  // A transform of 2 * frame_len real samples has frame_len + 1 distinct bins, so a frame of 160
  // samples gives 161.
  bins = frame_len + 1;
  rate = config.samplerate;
  const size_t tf = size_t(channels) * size_t(frame_len);
  // All three inputs start as silence, so an input without a dependency is read as zeros.
  for (auto& b : input_bufs) b.assign(tf, 0.0f);
  in0_spectra.assign(size_t(channels) * 2 * bins, 0.0f);
  in0_history.assign(size_t(kHistoryLen) * 2 * bins, 0.0f);
  in1_spectrum.assign(size_t(2 * bins), 0.0f);
  in1_history.assign(size_t(kHistoryLen) * 2 * bins, 0.0f);
  nn_spectra.assign(size_t(channels) * kNnStride, 0.0f);
  nn_history.assign(size_t(kHistoryLen) * channels * kNnStride, 0.0f);
  // Starts at 1, the same value run() stores for a bin whose ratio is not finite.
  ratio_history.assign(size_t(kHistoryLen) * bins, 1.0f);
  // Sized for the larger of the full-band spectrum and the network view, since these buffers may
  // hold either. With 80-sample frames the full band needs 162 floats per channel but the network
  // view 322; with 480-sample frames it is 962 against 322.
  const size_t spectra = size_t(channels) * size_t(std::max(2 * bins, kNnStride));
  out_spectra.assign(spectra, 0.0f);
  aec_spectra.assign(spectra, 0.0f);
  out_history.assign(size_t(kHistoryLen) * channels * kNnStride, 0.0f);
  aec_history.assign(size_t(kHistoryLen) * channels * kNnStride, 0.0f);
  work_spectrum.assign(size_t(std::max(2 * bins, kNnStride)), 0.0f);
  out_buf.assign(tf, 0.0f);
  // run() reads kNnBins gains from this buffer even when the frame has fewer bins, hence the
  // larger of the two counts.
  gain_mask.assign(size_t(std::max(bins, kNnBins)), 1.0f);

  log_debug("[%s] Model type: CPU", name());
  for (auto& [type, info] : model_info_arrays) {
    if (type < 100 || type > 120) continue;
    const int need = strategy_channels(type);
    // The buffers hold only `channels` planar channels, so a strategy that reads more would run
    // past their end. The reason is kept only for the current type, since unusable_reason()
    // reports on no other.
    if (need > channels) {
      log_error("[%s] model type %d reads %d channels, the module has %d: not created", name(),
                type, need, channels);
      if (type == current_model_type)
        not_created_why = "model type " + std::to_string(type) + " reads " + std::to_string(need) +
                          " channels, the module has " + std::to_string(channels);
      continue;
    }
    // Bandwidth extension writes bins up to 320.
    if (type == 111 && bins < 321) {
      log_error("[%s] model type 111 needs at least 321 bins, the module has %d: not created",
                name(), bins);
      if (type == current_model_type)
        not_created_why = "model type 111 needs at least 321 bins, the module has " + std::to_string(bins);
      continue;
    }
    // The factories are tried in turn and the first non-null result is kept. Each receives a raw
    // pointer to an entry that model_info_arrays still owns, so that entry has to outlive the
    // strategy.
    std::unique_ptr<Strategy> s = make_noise_reduction_strategy(info.get());
    if (!s) s = make_speaker_extraction_strategy(info.get());
    if (!s) s = make_spatial_strategy(info.get());
    if (!s) continue;
    // The band filter is set up for the rate before init(), so init() can already work with it.
    FB_NS_init(&s->band_filter, rate);
    s->init(*this);
    model_strategy_lists[type] = std::move(s);
  }
  // One more object than there are channels: run() uses indexes 0 to channels - 1 for input 0 and
  // the last one for input 1, so no two streams share an object.
  for (int c = 0; c <= channels; ++c) {
    StftState* st_obj = qorvak_stft_create();
    qorvak_stft_init(st_obj, 2 * frame_len, 1, frame_len);
    stft_list.push_back(st_obj);
  }
  // Stays null when the type has no strategy; run() then logs an error and leaves out_buf at its
  // zeros.
  strategy_in_use = strategy_of(current_model_type);
  if (!strategy_in_use)
    log_error("cannot find current_model_type [ %d ]", current_model_type);
  else
    report_unusable_model();
  if (smc_aec) {
    deep_aec = std::make_unique<common::SmAecProcessCore>();
    if (!deep_aec->load_model(channels, frame_len)) {
      log_debug("load deep aec model falied");
      deep_aec.reset();
    }
    // Set even after a failed load, which is why run() tests the deep_aec pointer as well as this
    // flag.
    deep_aec_enabled = true;
  }
}

QKCNS::~QKCNS() {
  // Strategies go first because they were built on pointers to the entries that the next line
  // frees.
  model_strategy_lists.clear();
  model_info_arrays.clear();
  for (StftState* s : stft_list) qorvak_stft_release(s);
  if (deep_aec) deep_aec->release();
}

// The tests go from general to specific: type not listed, type listed but outside the range the
// constructor accepts, then type in range but without a strategy, where the constructor's reason
// is added if it recorded one.
std::string QKCNS::unusable_reason() const {
  if (strategy_in_use) return {};
  const std::string type = std::to_string(current_model_type);
  if (model_info_arrays.find(current_model_type) == model_info_arrays.end())
    return "cannot find current_model_type [ " + type + " ] in " + model_lists_text();
  if (current_model_type < 100 || current_model_type > 120)
    return "current_model_type " + type + " is not a model type of this module (100 to 120)";
  return "current_model_type " + type + " has no strategy" + (not_created_why.empty() ? "" : ": " + not_created_why);
}

std::string QKCNS::model_lists_text() const {
  // A problem found while parsing takes priority, because the map is empty in that case too and
  // the generic text would hide the cause. With types 107 and 100 listed, the result ends in
  // "types 100, 107", in map order.
  if (!model_lists_problem.empty()) return model_lists_problem;
  if (model_info_arrays.empty()) return "model_lists, which holds no model";
  std::string types;
  for (const auto& [type, info] : model_info_arrays) types += (types.empty() ? "" : ", ") + std::to_string(type);
  return "model_lists, which holds type" + std::string(model_info_arrays.size() > 1 ? "s " : " ") + types;
}

void QKCNS::report_unusable_model() {
  // Type 100 runs the front suppressor's built-in weights.
  if (!strategy_in_use || current_model_type == 100) return;
  const std::string& path = strategy_in_use->model_info->model_path;
  // The file is looked for first, so "could not be loaded" is said only of a file that exists.
  const char* why = !model_file_exists(path) ? "not found" : !strategy_in_use->ready() ? "could not be loaded" : nullptr;
  if (!why) return;
  log_warn("[%s] model file %s of current_model_type %d %s; the audio passes through unprocessed", name(),
           path.empty() ? "(none given)" : path.c_str(), current_model_type, why);
  strategy_in_use->mark_reported();
}

// The map keeps ownership: callers must not delete the result, and it is null for a type that was
// listed but not created.
Strategy* QKCNS::strategy_of(int type) {
  auto it = model_strategy_lists.find(type);
  return it == model_strategy_lists.end() ? nullptr : it->second.get();
}

void QKCNS::parse_json(const std::string& text) {
  std::string error;
  json doc = common::parse_or_empty(text, &error);
  if (!error.empty()) log_warn("[%s] param is not json format: %s", name(), text.c_str());
  // Any other top-level JSON value is treated as a document without keys, so the settings keep
  // their defaults.
  if (!doc.is_object()) doc = json::object();

  auto sec = doc.find(config.module_name);
  if (sec == doc.end() || !sec->is_object())
    model_lists_problem = "its parameters, which hold no object " + config.module_name;
  if (sec != doc.end() && sec->is_object()) {
    auto lists = sec->find("model_lists");
    if (lists == sec->end()) {
      log_debug("[cpu ns]not contain key model_lists");
      model_lists_problem = "its parameters, which hold no model_lists";
    } else if (!lists->is_array()) {
      log_debug("[cpu ns]model_lists value is not array");
      // The offending value goes into the reason text, cut to 40 characters so that a large
      // document cannot flood it.
      std::string shown = lists->dump();
      if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
      model_lists_problem = std::string("model_lists, which is ") + lists->type_name() + " " + shown + ", not a list";
    } else {
      for (const json& e : *lists) {
        if (!e.is_object()) {
          log_warn("[cpu ns] model_lists entry is not an object: %s", e.dump().c_str());
          continue;
        }
        auto info = std::make_unique<ModelInfo>();
        // Read before the embedding, because the type decides whether spk_em is looked at and how
        // many bytes it must cover.
        read_key(e, "model_type", info->model_type, common::json_int);
        read_key(e, "model_path", info->model_path, common::json_string);
        read_key(e, "model_mask", mask_value, read_mask);
        if (is_embedding_type(info->model_type))
          resolve_floats(e, "spk_em", embedding_bytes(info->model_type), info->spk_em);
        read_key(e, "mic_distance", info->mic_distance, common::json_int);
        read_key(e, "angle", info->angle, common::json_int);
        // mask_value is a member and carries over from entry to entry: after an entry with 0.5,
        // one without model_mask gets 0.5 too. It ends up holding the last value read.
        info->model_mask = mask_value;
        const int type = info->model_type;
        model_info_arrays.emplace(type, std::move(info));  // the first entry of a type wins
      }
    }
    read_key(*sec, "enable_low_frequency", enable_low_frequency, common::json_bool);
    read_key(*sec, "current_model_type", current_model_type, common::json_int);
  }
  auto all = doc.find("ALL_MODULE");
  if (all != doc.end() && all->is_object())
    read_key(*all, "EnableDeepAec", deep_aec_enabled, common::json_bool);
  // These keys are read from the top level of the document, not from the module's own section.
  read_key(doc, "post_gain", post_gain, common::json_int);
  read_key(doc, "gain_tuning", gain_tuning, common::json_int);
  read_key(doc, "smc_aec", smc_aec, common::json_bool);

  char values[160];
  std::snprintf(values, sizeof values, "%d %f %d %d %d ", current_model_type, mask_value,
                int(enable_low_frequency), post_gain, int(smc_aec));
  log_debug("%s , %s : %s", "QKCNS::parse_json",
            "current_model_type, mask_value, enable_low_frequency, post_gain, smc_aec", values);
}

// Changes only the embeddings of types that were set up at construction; it never adds a model.
// ALL_MODULE is looked at only when the document has no section for this module.
void QKCNS::update_model_lists(const char* text) {
  std::string error;
  json doc = common::parse_or_empty(text, &error);
  if (!error.empty()) log_error("[%s] param is not json format: %s", name(), text);
  if (!doc.is_object()) doc = json::object();
  auto sec = doc.find(config.module_name);
  if (sec != doc.end()) {
    if (!sec->is_object()) return;
    auto lists = sec->find("model_lists");
    if (lists == sec->end() || !lists->is_array()) return;
    for (const json& e : *lists) {
      if (!e.is_object()) continue;
      int type = 0;
      read_key(e, "model_type", type, common::json_int);
      if (!is_embedding_type(type)) continue;
      // Stays 0 when the entry has no spk_em, and 0 means no embedding, so such an entry removes
      // the one in use.
      uint64_t addr = 0;
      if (e.contains("spk_em") && !resolve_floats(e, "spk_em", embedding_bytes(type), addr))
        continue;  // an unusable address is ignored, the old embedding stays
      auto info = model_info_arrays.find(type);
      if (info == model_info_arrays.end())
        log_error("cannot find type [ %d ] to update model_info_arrays", type);
      else
        info->second->spk_em = addr;
      // set_speaker_embedding() is passed only the module, so the new address has to be in
      // model_info_arrays before this call.
      Strategy* s = strategy_of(type);
      if (!s)
        log_error("cannot find type [ %d ] to model_strategy_lists", type);
      else
        s->set_speaker_embedding(*this);
    }
  } else if (doc.contains("ALL_MODULE")) {
    const json& all = doc["ALL_MODULE"];
    if (all.is_object()) read_key(all, "EnableDeepAec", deep_aec_enabled, common::json_bool);
  } else {
    log_debug("[qorvak_hostnr] cannot find %s item", name());
  }
}

void QKCNS::update_param(const char* text) {
  std::string error;
  json doc = common::parse_or_empty(text, &error);
  if (!error.empty()) log_warn("[%s] [%s] parse error [%s]!", name(), text, error.c_str());
  // Runs before the type is switched, so a document that brings both a new embedding and a new
  // type switches to a strategy that already has its embedding.
  update_model_lists(text);
  if (!doc.is_object()) return;
  auto sec = doc.find(config.module_name);
  if (sec == doc.end() || !sec->is_object()) return;
  int t = 0;
  if (!sec->contains("current_model_type")) return;
  read_key(*sec, "current_model_type", t, common::json_int);
  // 0 means the key held no usable number. The hinge address below is therefore taken only from
  // documents that also carry a non-zero current_model_type.
  if (t == 0) return;
  if (t == current_model_type) {
    log_debug("[%s] not need to change cns", name());
  } else {
    current_model_type = t;
    // A type without a strategy leaves the previous strategy running, so the audio is not
    // interrupted.
    if (Strategy* s = strategy_of(t))
      strategy_in_use = s;
    else
      log_error("cannot find current_model_type [ %d ]", t);
  }
  if (strategy_in_use && sec->contains("hinge_addr")) {
    uint64_t addr = 0;
    // The address must cover at least one float. It is stored before update_hinge(), which
    // receives only the module.
    if (resolve_floats(*sec, "hinge_addr", sizeof(float), addr)) {
      hinge_addr = addr;
      strategy_in_use->update_hinge(*this);
    }
  }
}

// With frame_len 160, a length of 80 is used as given, while 0 or 400 becomes 160.
void QKCNS::load_input(FrameBuffer** fb, const DependDesc& d, std::vector<float>& buf,
                       uint32_t frame_index) {
  // Never more per channel than the buffer holds, whatever the document says.
  const int32_t len = d.len > 0 && d.len < frame_len ? d.len : frame_len;
  FbDataDesc desc{d.module.c_str(), d.data_desc.c_str(), buf.data(), FB_FLOAT, channels, len};
  fb_load_data(fb ? *fb : nullptr, &desc, frame_index, config.module_frame_size);
}

void QKCNS::frame(FrameBuffer** fb, uint32_t frame_index) {
  const auto& deps = config.dependencies;
  if (!deps.empty()) load_input(fb, deps[0], input_bufs[0], frame_index);
  // With a single dependency both inputs are the same signal, so the input ratio in run() comes
  // out as 1 for a mono stream.
  if (deps.size() == 1)
    input_bufs[1] = input_bufs[0];
  else if (deps.size() >= 2)
    load_input(fb, deps[1], input_bufs[1], frame_index);
  // merge_deep_aec() passes this input to the echo canceller.
  if (deps.size() == 3) load_input(fb, deps[2], input_bufs[2], frame_index);

  if (elapse_enabled) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    // Counts in units of 100 ns, so dividing by 10000 gives milliseconds: 2,500,000 ns is 25,000
    // ticks, or 2.5 ms.
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - t0).count() / 100;
    const double cur = double(ticks) / 10000.0;
    ++elapse_frames;
    elapse_total_ms += cur;
    if (elapse_frames % elapse_interval == 0)
      log_debug("[%s] elapse time sum=%f,cur = %f, avg=%f,frameCount = %d", "cns",
                elapse_total_ms, cur, elapse_total_ms / elapse_frames, int(elapse_frames));
  } else {
    run();
  }
  FbDataDesc out{"qorvak_hostnr", "out", out_buf.data(), FB_FLOAT, channels, frame_len};
  fb_store_data(fb ? *fb : nullptr, &out);
}

void QKCNS::run() {
  const int bf = 2 * bins;
  int count = 0;
  for (int c = 0; c < channels; ++c)
    qorvak_time_to_frequency(stft_list[c], input_bufs[0].data() + size_t(c) * frame_len,
                             frame_len, in0_channel(c), &count);
  // Only the first frame_len samples are transformed, which in a planar buffer is the first
  // channel of input 1.
  qorvak_time_to_frequency(stft_list[channels], input_bufs[1].data(), frame_len,
                           in1_spectrum.data(), &count);

  // Histories hold kHistoryLen rows with the newest last. Each is shifted before row 3 is written,
  // and the literal 3 used here and below has to follow kHistoryLen if that changes.
  common::shift_history(ratio_history.data(), size_t(bins));
  float* ratio = ratio_history.data() + size_t(3) * bins;
  const float* x0 = in0_channel(0);
  for (int k = 0; k < bins; ++k) {
    const float a = std::sqrt(in1_spectrum[2 * k] * in1_spectrum[2 * k] +
                              in1_spectrum[2 * k + 1] * in1_spectrum[2 * k + 1]);
    const float b = std::sqrt(x0[2 * k] * x0[2 * k] + x0[2 * k + 1] * x0[2 * k + 1]);
    const float r = a / b;
    // Magnitudes 3 and 4 give 0.75, and 5 over 2 is limited to 1. A silent input 0 divides by
    // zero, giving infinity or NaN, and is stored as 1; the tiny offset keeps a zero ratio above
    // 0.
    ratio[k] = std::isfinite(r) ? float(std::clamp(double(r) + 1e-16, 0.0, 1.0)) : 1.0f;
  }
  common::shift_history(in0_history.data(), size_t(bf));
  std::memcpy(in0_history.data() + size_t(3) * bf, x0, sizeof(float) * bf);
  common::shift_history(in1_history.data(), size_t(bf));
  std::memcpy(in1_history.data() + size_t(3) * bf, in1_spectrum.data(), sizeof(float) * bf);

  // The divisor is 1, 2 or 3 at 16, 32 or 48 kHz. Below 16 kHz the integer division would give 0,
  // hence the separate case.
  const float s = rate < 16000 ? 1.0f : float(rate / 16000);
  const int have = std::min(bins, kNnBins);
  for (int c = 0; c < channels; ++c) {
    const float* x = in0_channel(c);
    float* y = nn_spectra.data() + size_t(c) * kNnStride;
    for (int k = 0; k < 2 * have; ++k) y[k] = x[k] / s;
    // Below 16 kHz the frame has fewer bins than the network view.
    for (int k = 2 * have; k < kNnStride; ++k) y[k] = 0.0f;
  }
  const size_t nn_row = size_t(channels) * kNnStride;
  common::shift_history(nn_history.data(), size_t(nn_row));
  std::memcpy(nn_history.data() + 3 * nn_row, nn_spectra.data(), sizeof(float) * nn_row);

  if (!strategy_in_use) {
    log_error("process null pointer error!");
  } else {
    // Both are outputs of process(); these values hold if the strategy leaves them alone.
    int delay = 0, mode = 1;
    strategy_in_use->process(*this, gain_mask.data(), out_spectra.data(), nn_spectra.data(),
                             channels, kNnStride, &delay, &mode);
    if (deep_aec && deep_aec_enabled) {
      int diff = 0;
      // In mode 1 the strategy's result is a mask, but the merge compares spectra, so the mask is
      // first applied to channel 0 of the network view. A NaN gain lets its bin through unchanged.
      if (mode == 1) {
        for (int k = 0; k < kNnBins; ++k) {
          float g = gain_mask[k] + 1e-7f;
          if (std::isnan(g)) g = 1.0f;
          out_spectra[2 * k] = g * nn_spectra[2 * k];
          out_spectra[2 * k + 1] = g * nn_spectra[2 * k + 1];
        }
      }
      merge_deep_aec(delay, &diff);
      // delay + diff equals the canceller's own delay, because diff is aec_delay - delay. Mode 2
      // replaces 1 since out_spectra already holds the finished spectrum and must not be masked
      // again.
      strategy_in_use->post_process(*this, delay + diff, 2);
    } else {
      strategy_in_use->post_process(*this, delay, mode);
    }
  }
  log_debug("QKCNS::run end...[%p]", static_cast<void*>(this));
}

// Keeps, for each bin, the smaller magnitude of the suppressor's and the canceller's output, with
// the suppressor's phase. The suppressor's frame is taken from history so that both describe the
// same moment.
void QKCNS::merge_deep_aec(int delay, int* diff_out) {
  log_debug("run aec deep...");
  const int ch = strategy_in_use->GetModelType() == 110 ? channels : 1;
  log_debug("strategy_in_use->GetModelType() = %d, channel = %d", strategy_in_use->GetModelType(),
            ch);
  int aec_delay = -2, aec_mode = 0;
  deep_aec->process(aec_spectra.data(), nn_spectra.data(), input_bufs[2].data(), rate, ch,
                    &aec_delay, &aec_mode);
  const size_t row = size_t(channels) * kNnStride;
  // Both histories are pushed before any row is picked, so row 3 is the current frame in each.
  common::shift_history(out_history.data(), size_t(row));
  std::memcpy(out_history.data() + 3 * row, out_spectra.data(), sizeof(float) * row);
  common::shift_history(aec_history.data(), size_t(row));
  std::memcpy(aec_history.data() + 3 * row, aec_spectra.data(), sizeof(float) * row);

  const int diff = aec_delay - delay;
  // Row 3 is a difference of 0. With delay 0 and aec_delay -2, diff is -2 and row 1 is used, the
  // suppressor's output from two frames ago; differences beyond the stored rows are clamped to the
  // nearest one.
  const int hrow = std::clamp(3 + diff, 0, kHistoryLen - 1);
  for (int c = 0; c < ch; ++c) {
    const float* h = out_history.data() + hrow * row + size_t(c) * kNnStride;
    const float* a = aec_history.data() + 3 * row + size_t(c) * kNnStride;
    float* o = out_spectra.data() + size_t(c) * kNnStride;
    for (int k = 0; k < kNnBins; ++k) {
      const float hm = std::sqrt(h[2 * k] * h[2 * k] + h[2 * k + 1] * h[2 * k + 1]);
      const float am = std::sqrt(a[2 * k] * a[2 * k] + a[2 * k + 1] * a[2 * k + 1]);
      // The division happens only when hm exceeds am, so hm is never 0 there. With hm = 4 and am =
      // 1 the bin is scaled by 0.25.
      const float scale = hm > am ? am / hm : 1.0f;
      o[2 * k] = h[2 * k] * scale;
      o[2 * k + 1] = h[2 * k + 1] * scale;
    }
  }
  log_debug("run aec deep\xef\xbc\x8c delay_frame = [%d], diff = [%d]", delay, diff);
  *diff_out = diff;
}

void QKCNS::apply_mask(float* spectrum, const float* mask, int mode, float exponent) {
  log_debug("mask_value = [%f]", exponent);
  const int n = mode == 1 ? frame_len : bins;
  for (int k = 0; k < n; ++k) {
    // The offset keeps a zero mask off a zero base, which a negative exponent would turn into
    // infinity. A mask of 0.25 with exponent 0.5 gives a gain of about 0.5.
    float g = std::pow(mask[k] + 1e-7f, exponent);
    // A negative base with a fractional exponent yields NaN; the bin is then left unscaled, as one
    // NaN would otherwise reach the output spectrum.
    if (std::isnan(g)) {
      if (mode == 1)
        log_error("[%s] mask is negative number: %f", name(), mask[k]);
      else
        log_error("[%s] mask is negative number: %f, i = [%d]", name(), mask[k], k);
      g = 1.0f;
    }
    spectrum[2 * k] *= g;
    spectrum[2 * k + 1] *= g;
  }
  if (mode == 1) spectrum[2 * frame_len] = spectrum[2 * frame_len + 1] = 0.0f;
  log_debug("apply_mask end, [%p]", static_cast<void*>(this));
}

}  // namespace qk::hostnr
