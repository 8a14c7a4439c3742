/*
 * Runs a neural speech enhancement network on multichannel audio frames. The constructor reads the
 * JSON configuration, loads one engine per accepted model entry, builds one strategy per model
 * type and sizes the buffers. Per frame, frame() loads the inputs and calls run(), which
 * transforms them, feeds a 16 kHz view to the current engine, optionally merges an echo canceller,
 * and lets the strategy fill out_block for storing. cur_item and post_strategy select the active
 * model and have to change together, which update_param does without loading a new engine.
 * Four-row histories, newest in row 3, match late engine output to its input.
 */
#include "QKGNA.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "AddressParams.h"
#include "DspLogToHost.h"
#include "JsonParams.h"
#include "ProcessAddress.h"
#include "SmAecProcessCore.h"
#include "SpectralOps.h"
#include "Strategy.h"
#include "log.h"
#include "platform/files.h"
#include "platform/log_writer.h"
#include "platform/paths.h"
#include "qorvak_fft.h"
#include "qorvak_neuro.h"

namespace qk::accelnr {

using nlohmann::json;

namespace {

constexpr const char* kTag = "qorvak_accelnr";
// The post filter's lines go where this module's own do.
const bool kDspLogRouted = (qk::dsp::set_log_sink(&modcommon::DspLineToHost), true);
constexpr const char* kElapseFolder = "C:/QorvakTest/elapse_gns";
constexpr const char* kDumpFolder = "C:/QorvakTest/dump_gns";
constexpr uint64_t kCamImageBytes = 49152;

// True for files and folders alike, since the constructor also uses it to look for its diagnostic
// folders; an empty path counts as absent.
bool path_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(platform::native_path(path).c_str(), &st) == 0;
}

// An address key: a non-negative JSON number (a floating value is cut to a
// whole number).
bool json_address(const json& v, uint64_t& out) {
  // Whole numbers are tried first because a double cannot hold every 64-bit address exactly.
  if (common::json_u64(v, out)) return true;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The negated test also refuses NaN, and the upper bound is 2^64, beyond which the conversion
    // to uint64_t is undefined. A value of 4096.7 becomes 4096.
    if (!(d >= 0.0) || d >= 18446744073709551616.0) return false;
    out = uint64_t(d);
    return true;
  }
  return false;
}

// Reads an address key and turns it into a pointer through the process
// address registry. Absent: false. Present: true, with `out` the checked
// address, or 0 when the number is 0. Unknown, too short or of the wrong
// kind: ERROR and false (the key is ignored).
bool resolve_address(const json& obj, const char* key, uint64_t min_bytes, int32_t kind, uint64_t& out) {
  return common::resolve_address(obj, key, min_bytes, kind, json_address, kTag, out);
}

// Smallest block an embedding address must cover: type 35 needs 480 floats, or 1920 bytes. A type
// without an embedding still asks for one float, so the check never runs with a size of 0.
uint64_t embedding_bytes(int type) {
  const int n = embedding_floats(type);
  return uint64_t(n > 0 ? n : 1) * sizeof(float);
}

// Type 49 is missing on purpose of routing: it has an embedding size, but hand_embedding gives its
// vector to the linked engine instead of its own.
bool takes_embedding(int type) {
  return type == 5 || type == 15 || type == 35 || type == 39 || type == 42 || type == 44;
}

// Makes room in row 3; the caller has to write the new row right after the shift.
void shift_rows(std::vector<float>& h, size_t row_floats) { common::shift_history(h.data(), row_floats); }

}  // namespace

// Microphones a model type reads. parse_json skips an entry that needs more than the module has,
// so INT_MAX shuts a type out and 0, the answer for an unlisted type, lets it pass.
int mode_mic_count(int mode) {
  switch (mode) {
    case 1: case 3: case 4: case 9: case 10: case 11: case 14: case 17: case 23: case 26: case 27:
    case 34: case 35: case 36: case 38: case 39: case 40: case 48: case 50: case 51:
      return 1;
    case 2: case 5: case 6: case 12: case 13: case 15: case 19: case 25: case 29: case 30: case 32:
    case 33: case 37: case 42: case 44:
      return 2;
    case 45: case 47:
      return 3;
    case 7: case 8: case 16: case 18: case 20: case 21: case 24: case 28: case 31: case 49:
      return 4;
    case 46:
      return 6;  // 1932 floats
    case 22: case 41: case 43:
      return INT_MAX;  // whole recordings, never a module frame
    default:
      return 0;
  }
}

// Length of the embedding vector in floats, 0 for a type that has none. A type added to
// takes_embedding needs its length here too, or its address is checked for a single float only.
int embedding_floats(int mode) {
  switch (mode) {
    case 5: case 15: return 512;
    case 35: return 480;
    case 39: return 800;
    case 42: case 49: return 192;
    case 44: return 576;
    default: return 0;
  }
}

// Only logs. The engine is freed by ~QKGNA, so an item dropped on its own does not release it.
QKGNAItem::~QKGNAItem() {
  if (engine) log_info("QKGNAItem released");
}

QKGNA::QKGNA(const ModuleConfig& cfg) : config(cfg) {
  // The mere presence of these folders at construction turns timing and dumps on; creating them
  // later has no effect on this object.
  const bool timing = path_exists(kElapseFolder);
  const bool dumps = path_exists(kDumpFolder);
  if (dumps) {
    make_dump_file(&dump_in, "gns_input");
    make_dump_file(&dump_out, "gns_output");
  }
  proc_timer.enabled = algo_timer.enabled = timing;
  samplerate = config.samplerate;
  mic_num = std::max(1, config.mic_num);
  frame_size = std::max(1, config.module_frame_size);
  // F + 1 complex bins of a 2F-point transform, as interleaved floats: a frame of 480 gives 962.
  spec_len = 2 * frame_size + 2;

  // Has to follow the lines above, because model entries are checked against mic_num, frame_size
  // and samplerate.
  parse_json(config.param);

  log_debug("[%s] gna arr is %d", name(), int(gna_items.size()));
  if (!gna_items.empty()) {
    for (auto& item : gna_items) {
      log_debug("[%s] begin new gna object,path [%s] mode [%d]", name(), item->model_path.c_str(),
                item->model_type);
      item->engine = new_gna_inference_engine(item->model_path.c_str(), item->model_type);
      log_debug("[%s] after new gna object, mode [%d], gna_ptr: %p", name(), item->model_type, item->engine);
      if (item->model_type == current_model_type) cur_item = item;
      // An address given for a type outside takes_embedding stays in the item without reaching
      // this engine.
      if (item->spk_em != 0) {
        log_debug("qorvak_set_spk_em begin:[gna = %p][em = %p]", item->engine,
                  reinterpret_cast<void*>(item->spk_em));
        if (takes_embedding(item->model_type)) {
          qorvak_set_spk_em(item->engine, reinterpret_cast<const float*>(item->spk_em));
          log_debug("qorvak_set_spk_em end");
        }
      }
    }
    // Runs after the loop above, so each strategy is built from an item whose engine has already
    // been set.
    for (auto& item : gna_items) create_post_strategy(item);
    auto it = post_strategies.find(current_model_type);
    if (it != post_strategies.end())
      post_strategy = it->second.get();
    else
      log_error("cannot find the current_model_type [ %d ]!", current_model_type);
    // No listed model has the requested type, so the first item takes over together with its own
    // strategy. current_model_type becomes 0 here; the frame code reads the type from cur_item.
    if (!cur_item) {
      log_debug("current_model_type = %d , but init gna lists not contains this id,use default 0 to init gna",
                current_model_type);
      current_model_type = 0;
      cur_item = gna_items.front();
      auto first = post_strategies.find(cur_item->model_type);
      post_strategy = first == post_strategies.end() ? nullptr : first->second.get();
    }
    log_debug("[%s] use cur gna mode: %d, gna ptr: %p", name(), cur_item->model_type, cur_item->engine);
  }
  // Without a network the module passes its input through; whoever runs
  // the pipeline must learn that from one line, not from the sound.
  if (!cur_item || !cur_item->engine) {
    // Picks the most specific cause: an engine that failed to load, then the first model file not
    // found, then an empty configuration.
    std::string why;
    if (cur_item)
      why = "the inference engine cannot load " + cur_item->model_path;
    else if (!missing_models.empty())
      why = "model file " + missing_models.front() + " not found";
    else
      why = "no model is configured (model_lists)";
    log_error("[%s] %s; the audio passes through unprocessed", name(), why.c_str());
  }

  const size_t N = size_t(mic_num), F = size_t(frame_size), S = size_t(spec_len);
  first_in.assign(N * F, 0.0f);
  second_in.assign(N * F, 0.0f);
  third_in.assign(N * F, 0.0f);
  // The 48 kHz model reads 481 bins of the full-rate spectrum.
  first_spec.assign(std::max(N * S, size_t(962)), 0.0f);
  second_spec.assign(S, 0.0f);
  second_spec_history.assign(kHistoryLen * S, 0.0f);
  // Starts at 1, a neutral ratio, so the first frames do not read rows of zeros as strong
  // attenuation.
  ratio_history.assign(kHistoryLen * S, 1.0f);
  view16k.assign(size_t(kViewLen) * N + 1, 0.0f);
  view16k_history.assign(size_t(kHistoryLen) * kViewLen * N, 0.0f);
  mask.assign(std::max(S, size_t(kEngineMaskFloats)), 1.0f);
  work_spec.assign(2 * S, 0.0f);
  // Large enough for either layout per channel: a full-rate spectrum of F + 1 bins or the 16 kHz
  // view.
  aec_out.assign(std::max(N * 2 * (F + 1), N * kViewLen), 0.0f);
  aec_out_history.assign(kHistoryLen * N * kViewLen, 0.0f);
  ns_out_history.assign(kHistoryLen * N * kViewLen, 0.0f);

  log_info("mic_num = %d", mic_num);
  int extra_stfts = 0;
  // Type 29 adds one output channel, so two microphones give three. It is tested first and wins
  // over type 44 when both are listed with at most two microphones.
  if (mic_num <= 2 && post_strategies.count(29)) {
    out_channels = mic_num + 1;
    log_info("mic num is 2, algorithm [ %d ] will apply to output 3 channels", 29);
  } else if (post_strategies.count(44)) {
    out_channels = mic_num + 2;
    extra_stfts = std::max(0, 3 - mic_num);
    log_info("algorithm [ %d ] will apply to output 4 channels", 44);
  } else {
    out_channels = mic_num;
  }
  // Beams and targets are synthesised into channels of their own, three for
  // type 29 and four for type 44, whatever the microphone count; the store
  // still carries mic_num channels.
  size_t synth_channels = size_t(out_channels);
  if (post_strategies.count(29)) synth_channels = std::max<size_t>(synth_channels, 3);
  if (post_strategies.count(44)) synth_channels = std::max<size_t>(synth_channels, 4);
  // mic_num + 1 transforms always exist, one per microphone and one for second_in; this adds what
  // synthesis lacks. Two microphones with type 44 need four channels, so one is added to three;
  // without types 29 and 44 nothing is added.
  extra_stfts = std::max(extra_stfts, int(synth_channels) - (mic_num + 1));
  spec_out.assign(std::max(size_t(out_channels) * S, size_t(kEngineSpecFloats)), 0.0f);
  out_block.assign(synth_channels * F, 0.0f);
  // Index 0 to mic_num - 1 belongs to the microphones and index mic_num to second_in. run() relies
  // on this order, and each transform serves one signal because it carries state between frames.
  for (int i = 0; i < extra_stfts + mic_num + 1; ++i) {
    StftState* s = qorvak_stft_create();
    qorvak_stft_init(s, 2 * frame_size, 1, frame_size);
    stfts.push_back(s);
  }

  // The settings were read by parse_json above. Without this block the state and gate pointers
  // stay null and speaker_gain_step returns at once.
  if (enable_noise_gain) {
    noise_spec.assign(kViewLen, 0.0f);
    noise_gain_state = noise_gain_create(&noise_params);
    energy_vad = std::make_unique<EnergyVAD>(noise_params.low_threshold, noise_params.noise_frames,
                                             noise_params.refer_low_threshold);
  }
  if (smc_aec) {
    log_debug("new SmAecProcessCore");
    m_psm_aec_core = std::make_unique<common::SmAecProcessCore>(48000, 1);
    // On failure the pointer is dropped, and run() then skips the merge whatever enable_deep_aec
    // says.
    if (!m_psm_aec_core->load_model(mic_num, frame_size)) {
      log_debug("new SmAecProcessCore failed");
      m_psm_aec_core.reset();
    }
    // Overrides the EnableDeepAec value read from the configuration; update_model_lists can still
    // change it later.
    enable_deep_aec = true;
  }
}

QKGNA::~QKGNA() {
  prefilters.clear();
  if (noise_gain_state) noise_gain_free(noise_gain_state);
  noise_gain_state = nullptr;
  for (StftState* s : stfts) qorvak_stft_release(s);
  stfts.clear();
  // The engines are raw pointers and freed once each through the list; cur_item only shares one of
  // these items and is simply released below.
  for (auto& item : gna_items)
    if (item->engine) free_gna_inference_engine(item->engine);
  post_strategies.clear();
  post_strategy = nullptr;
  if (dump_out) platform::logw::close(dump_out);
  if (dump_in) platform::logw::close(dump_in);
  m_psm_aec_core.reset();
  log_debug("~QKGNA...");
  cur_item.reset();
  gna_items.clear();
}

void QKGNA::make_dump_file(FILE** f, const char* dump_name) {
  char path[128];
  // The object's address in the name keeps the dumps of several instances apart.
  std::snprintf(path, sizeof path, "C:/QorvakTest/%s_%p.pcm", dump_name, static_cast<void*>(this));
  *f = platform::open_nofollow(platform::native_path(path), "wb");
  log_debug("create dump file[%p] [path=%s]", static_cast<void*>(*f), path);
}

// Reads the configuration once, from the constructor. Text that is not a JSON object is treated as
// an empty one, so the members keep their defaults and no model is listed.
void QKGNA::parse_json(const std::string& text) {
  log_debug("parse_json: %s", text.c_str());
  std::string error;
  json doc = common::parse_or_empty(text, &error);
  if (!error.empty()) log_error("[%s] param is not json format: %s", name(), text.c_str());
  if (!doc.is_object()) doc = json::object();

  auto sec = doc.find(config.module_name);
  if (sec != doc.end() && sec->is_object()) {
    auto lists = sec->find("model_lists");
    if (lists == sec->end()) {
      log_debug("not contain key model_lists");
    } else if (!lists->is_array()) {
      log_debug("model_lists value is not array");
    } else {
      for (const json& e : *lists) {
        if (!e.is_object()) {
          log_warn("[%s] model_lists entry is not an object: %s", name(), e.dump().c_str());
          continue;
        }
        auto item = std::make_shared<QKGNAItem>();
        // A bad entry is skipped on its own and the rest of the list is still read.
        if (!common::read_key(e, "model_path", item->model_path, common::json_string, kTag) ||
            !path_exists(item->model_path)) {
          log_debug("model_path not exists");
          // Kept for the constructor, which names the first missing file if no model ends up
          // running.
          if (!item->model_path.empty()) missing_models.push_back(item->model_path);
          continue;
        }
        if (!common::read_key(e, "model_type", item->model_type, common::json_int, kTag)) {
          log_warn("must contain mode key,now not contain 'model_type'");
          continue;
        }
        // The engine's strategy reads a fixed number of channels from the view.
        const int need = mode_mic_count(item->model_type);
        // Type 7 reads four microphones, for example, so a module with two drops it here;
        // otherwise the engine side would read past the channels the view holds.
        if (need > mic_num) {
          log_error("[%s] model type %d reads %d microphones, the module has %d: skipped", name(),
                    item->model_type, need, mic_num);
          continue;
        }
        // Voice-ID chunks and the rates handed to QorvakVoiceId are laid out
        // for 480-sample frames at 48 kHz.
        if (item->model_type == 30 && (frame_size != 480 || samplerate != 48000)) {
          log_error("[%s] model type 30 needs 480-sample frames at 48000 Hz, the module runs %d at %d: skipped",
                    name(), frame_size, samplerate);
          continue;
        }
        common::read_key(e, "model_mask", item->model_mask, common::json_float, kTag);
        // An address that fails the check leaves the field as it was, and the model is still
        // listed.
        resolve_address(e, "spk_em", embedding_bytes(item->model_type), QK_ADDR_FLOATS, item->spk_em);
        resolve_address(e, "cam_img_addr", kCamImageBytes, QK_ADDR_IMAGE, item->cam_img_addr);
        gna_items.push_back(std::move(item));
      }
    }
    common::read_key(*sec, "current_model_type", current_model_type, common::json_int, kTag);
    uint64_t addr = 0;
    if (resolve_address(*sec, "apo_callback", 1, QK_ADDR_CALLBACK, addr))
      apo_callback = reinterpret_cast<ApoCallbackFunc>(addr);
    // Must cover one float, the gain speaker_gain_step writes; if the key is refused, render_vol
    // is not set from it and the step tests for null.
    if (resolve_address(*sec, "render_vol_addr", sizeof(float), QK_ADDR_FLOATS, addr))
      render_vol = reinterpret_cast<float*>(addr);
  }
  auto all = doc.find("ALL_MODULE");
  if (all != doc.end() && all->is_object())
    common::read_key(*all, "EnableDeepAec", enable_deep_aec, common::json_bool, kTag);
  // From here on the keys sit at the top level of the document, not in the module's section.
  common::read_key(doc, "post_gain", post_gain, common::json_int, kTag);
  common::read_key(doc, "enable_cutoff_detect", enable_cutoff_detect, common::json_bool, kTag);
  common::read_key(doc, "cutoff_threshold", cutoff_threshold, common::json_float, kTag);
  common::read_key(doc, "enable_noise_gain", enable_noise_gain, common::json_bool, kTag);
  // The parameters are looked at only when the feature is on, so a faulty object is not reported
  // for a module that does not use it.
  if (enable_noise_gain) {
    auto p = doc.find("noise_gain_params");
    if (p != doc.end()) {
      if (p->is_object())
        parse_volume_params(*p, noise_params);
      else
        log_warn("[%s] key noise_gain_params has a wrong type: %s", kTag, p->dump().c_str());
    }
  }
  common::read_key(doc, "smc_aec", smc_aec, common::json_bool, kTag);
  log_debug("smc_aec: [%d]", int(smc_aec));
}

void QKGNA::create_post_strategy(const std::shared_ptr<QKGNAItem>& item) {
  const int type = item->model_type;
  if (type == 25 || type == 32 || type == 37) {
    for (int c = 0; c < mic_num; ++c) {
      auto p = std::make_unique<ChannelPrefilter>();
      p->frame_size = frame_size;
      p->sample_rate = samplerate;
      p->design = kPrefilterDesign;
      p->gain_db = 0;
      // A filter that failed to build is stored all the same, so that index c still means channel
      // c.
      if (!channel_prefilter_init(p.get()))
        log_error("[%s] channel pre-filter %d failed: error %d", name(), c, p->error);
      prefilters.push_back(std::move(p));
    }
  }
  // One strategy per type, built from the first item: a later item of the
  // same type shares its extra engine, so updates reach the engine that runs.
  auto existing = post_strategies.find(type);
  if (existing != post_strategies.end()) {
    // Lets hand_embedding reach the shared extra engine through this item as well.
    if (existing->second->extra_link) item->linked_item = existing->second->extra_link;
    return;
  }
  post_strategies.emplace(type, make_post_strategy(*this, item));
}

// Loads one dependency into buf. With a frame of 480, a length of 160 is kept, while 0 or 960
// becomes 480.
void QKGNA::load_input(FrameBuffer** fb, const DependDesc& d, std::vector<float>& buf, uint32_t frame_index) {
  // Never more per channel than the buffer holds, whatever the document says.
  const int32_t len = d.len > 0 && d.len < frame_size ? d.len : frame_size;
  FbDataDesc desc{d.module.c_str(), d.data_desc.c_str(), buf.data(), FB_FLOAT, mic_num, len};
  fb_load_data(fb ? *fb : nullptr, &desc, frame_index, config.module_frame_size);
}

void QKGNA::frame(FrameBuffer** fb, uint32_t frame_index) {
  const auto& deps = config.dependencies;
  log_debug("qorvak_accelnr_module_run+++");
  log_debug("qorvak_accelnr_module_run module_depends: [%d]", int(deps.size()));
  // The position in the dependency list fixes the role: first the signal to process, second the
  // one compared with it, third the far-end signal for the canceller and the gain gate.
  if (!deps.empty()) load_input(fb, deps[0], first_in, frame_index);
  // Copied before run() filters first_in in place, so second_in keeps the unfiltered signal.
  if (deps.size() == 1)
    std::copy(first_in.begin(), first_in.end(), second_in.begin());
  else if (deps.size() >= 2)
    load_input(fb, deps[1], second_in, frame_index);
  // Loaded only with exactly three dependencies; otherwise the zeros set by the constructor
  // remain.
  if (deps.size() == 3) load_input(fb, deps[2], third_in, frame_index);

  proc_timer.run([&] {
    // The dumps go to the log writer's thread: no file work on this one.
    if (dump_in && !deps.empty()) {
      // Capped by the buffer, since the length comes from the configuration, and a negative length
      // counts as 0.
      const size_t n = std::min(second_in.size(), size_t(std::max(0, deps[0].len)));
      platform::logw::post(dump_in, second_in.data(), sizeof(float) * n);
    }
    run();
    if (dump_out) platform::logw::post(dump_out, out_block.data(), sizeof(float) * size_t(frame_size));
  });
  // Stores mic_num channels from the start of out_block, even when a strategy produced more.
  FbDataDesc out{"qorvak_accelnr", "out", out_block.data(), FB_FLOAT, mic_num, config.module_frame_size};
  fb_store_data(fb ? *fb : nullptr, &out);
  log_debug("qorvak_accelnr_module_run---");
}

// Row of the input frame that an engine result belongs to: a delay of 0 gives row 3, the newest,
// and -2 gives row 1. Delays outside the history take the nearest row.
int QKGNA::delayed_row(int frame_delay) const { return std::clamp(3 + frame_delay, 0, kHistoryLen - 1); }

// Processes one frame from first_in, second_in and third_in to out_block. The histories are filled
// before the engine runs, because the strategy looks up delayed input in them afterwards.
void QKGNA::run() {
  const int N = mic_num, F = frame_size, S = spec_len;
  if (!cur_item || !cur_item->engine) {
    log_debug("error!!![cur item = %p][or gna is null]", static_cast<void*>(cur_item.get()));
    // out_block has at least mic_num channels, so the whole input fits.
    std::copy(first_in.begin(), first_in.end(), out_block.begin());
    return;
  }
  if (cur_item->engine != last_engine) {
    log_debug("gna is changed to %p", cur_item->engine);
    last_engine = cur_item->engine;
  }
  const int type = cur_item->model_type;
  if (type == 25 || type == 32 || type == 33 || type == 37) {
    // The size test covers a module for which no filters were built.
    for (int c = 0; c < N && size_t(c) < prefilters.size(); ++c) {
      float* x = first_in.data() + size_t(c) * F;
      channel_prefilter_run(prefilters[size_t(c)].get(), x, x);
    }
  }

  for (int c = 0; c < N; ++c)
    qorvak_time_to_frequency(stfts[size_t(c)], first_in.data() + size_t(c) * F, F,
                             first_spec.data() + size_t(c) * S, nullptr);
  // Only the first channel of second_in is transformed.
  qorvak_time_to_frequency(stfts[size_t(N)], second_in.data(), F, second_spec.data(), nullptr);

  shift_rows(ratio_history, size_t(S));
  // Compares the first channels of both inputs, F bins wide, and writes into the row just freed.
  common::magnitude_ratio(second_spec.data(), first_spec.data(), history_row(ratio_history, 3, size_t(S)), F);
  shift_rows(second_spec_history, size_t(S));
  std::copy(second_spec.begin(), second_spec.end(), history_row(second_spec_history, 3, size_t(S)));

  const float divisor = view_divisor();
  // Below 16 kHz a channel's spectrum has fewer than 161 bins: the rest of the view is zero.
  const int have = std::min(kViewLen, S);
  for (int c = 0; c < N; ++c) {
    const float* x = first_spec.data() + size_t(c) * S;
    float* v = view16k.data() + size_t(c) * kViewLen;
    for (int j = 0; j < have; ++j) v[j] = x[j] / divisor;
    std::fill(v + have, v + kViewLen, 0.0f);
  }
  const size_t view_row = size_t(kViewLen);
  // Drops the oldest row and moves the other three down; source and target overlap, hence memmove.
  std::memmove(view16k_history.data(), view16k_history.data() + view_row, sizeof(float) * 3 * N * view_row);
  // Copies exactly the channels, leaving out the one spare float at the end of view16k.
  std::copy(view16k.begin(), view16k.begin() + N * kViewLen, view16k_history.begin() + 3 * view_row);

  int use_mask = 1, frame_delay = 0;
  // Set again on each frame before pre_process, so buffers a strategy substitutes last for that
  // frame only.
  model_in = view16k.data();
  model_out = spec_out.data();
  // Type 36 reads the full-rate spectrum instead of the 16 kHz view.
  if (type == 36) model_in = first_spec.data();
  // A strategy may hand the main engine buffers of its own.
  if (post_strategy) post_strategy->pre_process(*this);

  algo_timer.run([&] {
    qorvak_inference_engine_process(cur_item->engine, 0, mask.data(), model_out, model_in, N, kViewLen,
                                    &frame_delay, &use_mask);
  });
  // A valid delay points back into the history, so a length of 4 allows -3 to 0. Anything else is
  // logged and taken as no delay.
  if (frame_delay < 1 - history_len || frame_delay > 0) {
    log_info("[%s] error frame_index: %d", name(), frame_delay);
    frame_delay = 0;
  }
  // Has to come before post_process, as it rewrites both the delay and the mask mode passed on
  // there.
  if (m_psm_aec_core && enable_deep_aec) merge_deep_aec(frame_delay, use_mask);
  log_info("[%s] use_mask: %d", name(), use_mask);
  if (post_strategy)
    post_strategy->post_process(*this, frame_delay, use_mask);
  else
    std::copy(first_in.begin(), first_in.end(), out_block.begin());
}

// Combines the network output with the echo canceller's. The two may answer for different input
// frames, so the network spectra are kept in a history and the matching one is picked. On return,
// spec_out holds the merged spectrum and both arguments describe it.
void QKGNA::merge_deep_aec(int& frame_delay, int& use_mask) {
  log_debug("m_psm_aec_core processing, frame_delay = [%d]...", frame_delay);
  // In mode 1 the engine delivered a mask, so the spectrum the merge needs is formed here from the
  // current view.
  if (use_mask == 1) {
    for (int k = 0; k < kViewBins; ++k) {
      float g = mask[size_t(k)] + 1e-7f;
      // A NaN gain would spread through the spectrum and its history; 1 passes the bin unchanged.
      if (std::isnan(g)) g = 1.0f;
      spec_out[size_t(2 * k)] = g * view16k[size_t(2 * k)];
      spec_out[size_t(2 * k + 1)] = g * view16k[size_t(2 * k + 1)];
    }
  }
  const int type = cur_item->model_type;
  // Types 16 and 19 are merged for each microphone, the others for the first channel only.
  const int h = type == 16 || type == 19 ? mic_num : 1;
  int aec_delay = -2, kind = 0;
  m_psm_aec_core->process(aec_out.data(), view16k.data(), third_in.data(), samplerate, h, &aec_delay, &kind);

  const size_t row = size_t(mic_num) * kViewLen;
  // Both histories shift on each merged frame, so equal row numbers stand for the same call.
  shift_rows(ns_out_history, row);
  std::copy(spec_out.begin(), spec_out.begin() + long(row), history_row(ns_out_history, 3, row));
  shift_rows(aec_out_history, row);
  std::copy(aec_out.begin(), aec_out.begin() + long(row), history_row(aec_out_history, 3, row));

  // The network output of the frame the canceller answered for; a row the
  // histories do not hold is replaced by the nearest one.
  const int d = aec_delay - frame_delay;
  const int ns_row = std::clamp(3 + d, 0, kHistoryLen - 1);
  for (int c = 0; c < h; ++c) {
    const size_t at = size_t(c) * kViewLen;
    common::limit_magnitude(history_row(ns_out_history, ns_row, row) + at, history_row(aec_out_history, 3, row) + at,
                            spec_out.data() + at, kViewBins);
  }
  // The merged spectrum belongs to the input frame of that network output.
  frame_delay = std::clamp(frame_delay + ns_row - 3, 1 - kHistoryLen, 0);
  // Tells the strategy that the result is now the spectrum in spec_out and no longer the mask.
  use_mask = 2;
}

// Applies gains in place to one full-rate spectrum. Mode 1 covers F bins and clears the last one,
// so with F = 480 floats 960 and 961 become 0; other modes need F + 1 gains in m.
void QKGNA::apply_mask(float* spectrum, const float* m, int mode, float exponent) {
  const int n = mode == 1 ? frame_size : frame_size + 1;
  common::apply_gain_mask(spectrum, m, n, exponent,
                          [&](int k) { log_error("[%s] mask is negative number: %f", name(), m[k]); });
  if (mode == 1) spectrum[2 * frame_size] = spectrum[2 * frame_size + 1] = 0.0f;
}

// Resets the current engine only; the transforms, histories and other engines keep their state.
void QKGNA::reset() {
  if (cur_item && cur_item->engine) qorvak_inference_engine_reset(cur_item->engine);
}

// Keeps the address in the item and passes the vector on to the engine that uses it. The caller
// must have checked the address for this model type, because nothing is tested here.
void QKGNA::hand_embedding(QKGNAItem& item, uint64_t addr, bool log_update) {
  item.spk_em = addr;
  const float* em = reinterpret_cast<const float*>(addr);
  if (item.model_type == 49) {
    // Without a linked engine the address is only remembered in the item.
    if (item.linked_item && item.linked_item->engine) qorvak_set_spk_em(item.linked_item->engine, em);
    log_debug("qorvak_set_spk_em 3d 4mic end");
    return;
  }
  if (log_update) log_debug("qorvak_set_spk_em start gna=%p,spk_em=%p", item.engine, static_cast<const void*>(em));
  qorvak_set_spk_em(item.engine, em);
  if (log_update) log_debug("qorvak_set_spk_em end");
}

// Refreshes embeddings of models that are already loaded; it neither adds nor removes any.
// ALL_MODULE is read only when the document has no section for this module.
void QKGNA::update_model_lists(const char* text) {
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
      common::read_key(e, "model_type", type, common::json_int, kTag);
      // A missing model_type leaves 0, which takes no embedding, so such an entry is skipped as
      // well.
      if (!takes_embedding(type) && type != 49) continue;
      uint64_t em = 0;
      // An address of 0 is ignored and the previous embedding stays in use.
      if (!resolve_address(e, "spk_em", embedding_bytes(type), QK_ADDR_FLOATS, em) || em == 0) continue;
      for (auto& item : gna_items)
        if (item->model_type == type) hand_embedding(*item, em, false);
    }
  } else if (doc.contains("ALL_MODULE") && doc["ALL_MODULE"].is_object()) {
    common::read_key(doc["ALL_MODULE"], "EnableDeepAec", enable_deep_aec, common::json_bool, kTag);
  } else {
    log_debug("[qorvak_accelnr] cannot find %s item", name());
  }
}

// Applies a run-time change: embeddings first, then switches and the active model. Only models
// loaded by the constructor can be chosen.
void QKGNA::update_param(const char* text) {
  if (!cur_item) {
    log_warn("please init gna model lists first!!!");
    return;
  }
  // The demo folders are looked at here rather than on a frame.
  for (auto& [type, strategy] : post_strategies) strategy->look_at_files();
  log_info("update param [ %s ]", text);
  std::string error;
  json doc = common::parse_or_empty(text, &error);
  if (!error.empty()) log_warn("[%s] [%s] parse error [%s]!", name(), text, error.c_str());
  // Called before the section test below, so a document with nothing but ALL_MODULE still takes
  // effect although this method then logs an error and returns.
  update_model_lists(text);
  if (!doc.is_object()) doc = json::object();
  auto sec = doc.find(config.module_name);
  if (sec == doc.end() || !sec->is_object()) {
    log_error("Json do not contain module_name [ %s ] !", name());
    return;
  }
  common::read_key(*sec, "enable_low_frequency", enable_low_frequency, common::json_bool, kTag);
  common::read_key(*sec, "model_mask", cur_item->model_mask, common::json_float, kTag);
  int t = 0;
  common::read_key(*sec, "current_model_type", t, common::json_int, kTag);
  // 0 stands for a missing key and keeps the current model.
  if (t != 0) {
    if (t == cur_item->model_type) {
      log_debug("[%s] not need to change gna", name());
    } else {
      // The first item of the type is taken; if none matches, cur_item stays as it is.
      for (auto& item : gna_items) {
        if (item->model_type != t) continue;
        cur_item = item;
        current_model_type = t;
        log_debug("[%s] update gna mode: %d, gna ptr: %p", name(), t, item->engine);
        break;
      }
    }
  }
  // The constructor made a strategy for the type of each listed item, so this lookup succeeds for
  // the same types as the search above and the pair stays matched. init() also runs when the type
  // sent is the current one.
  auto it = post_strategies.find(t);
  if (it != post_strategies.end()) {
    post_strategy = it->second.get();
    post_strategy->init();
  } else {
    log_error("cannot find the current_model_type [ %d ] !", t);
  }
  // Read after a possible switch, so an embedding in the same document goes to the newly chosen
  // model.
  const int type = cur_item->model_type;
  uint64_t em = 0;
  if ((takes_embedding(type) || type == 49) &&
      resolve_address(*sec, "spk_em", embedding_bytes(type), QK_ADDR_FLOATS, em) && em != 0)
    hand_embedding(*cur_item, em, true);
}

}  // namespace qk::accelnr
