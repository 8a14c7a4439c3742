/*
 * Turns queued near and far audio into output one frame at a time, and keeps a small state
 * (model_type, aec, ns, off) in step with the service. InitEngine sizes the buffers and reads the
 * first state, the two write methods fill the queues, and AsyncReadOutput drains them. Later
 * states are asked for on a worker thread, but AsyncReadOutput applies the answers, so the worker
 * never writes those fields itself. The worker reads members that InitEngine sets, so it is
 * stopped before they are rewritten or torn down.
 */
#include "TinyDefaultAudioProcessEngine.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "EngineHooks.h"
#include "LogPrint.h"
#include "MicGain.h"
#include "platform/clock.h"

namespace micfx {
namespace {

using nlohmann::json;

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Writes one line without indentation. Invalid UTF-8, which a file path may hold, is replaced; the
// default handler would throw instead.
std::string compact(const json& doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

// The match is exact, so the type must already be in lower case, as InitEngine stores it.
bool headset_type(const std::string& type) { return type == "3.5mm" || type == "bt" || type == "usb"; }

json drc_section(const DrcParam& p) {
  return {{"is_opened", true},
          {"drc_gain", p.drc_gain},
          {"drc_threshold", p.drc_threshold},
          {"drc_threshold_comp", p.drc_threshold_comp},
          {"post_gain", p.post_gain}};
}

}  // namespace

// This system has no tiny runtime: creation fails, so no handle ever exists
// and the engine always bypasses.
bool TinyRuntimeCreate(TinyRuntimeHolder& holder, const std::string&) {
  holder.handle = 0;
  return false;
}
void TinyRuntimeProcess(TinyRuntimeHolder&, const float*, uint32_t, uint32_t, const float*, uint32_t, float*,
                        uint32_t) {}
bool TinyRuntimeUpdate(TinyRuntimeHolder&, const std::string&) { return false; }
void TinyRuntimeRelease(TinyRuntimeHolder& holder) { holder.handle = 0; }

// A handle of 0 means there is nothing to release. TinyRuntimeRelease sets it to 0, so an explicit
// release followed by this destructor releases once.
TinyRuntimeHolder::~TinyRuntimeHolder() {
  if (handle) TinyRuntimeRelease(*this);
}

TinyDefaultAudioProcessEngine::~TinyDefaultAudioProcessEngine() {
  // The worker's requests run AskSync on this object, so it has to stop before anything they use
  // goes away.
  m_sync.Stop();
  if (m_runtime) TinyRuntimeRelease(*m_runtime);
}

// Multiplying before dividing keeps the milliseconds: 24,000,000 counts at 10,000,000 per second
// give 2400, where dividing first would give 2000. A frequency of zero or less gives tick 0.
uint64_t TinyDefaultAudioProcessEngine::TickMs() const {
  const int64_t count = m_services.perfCounter ? m_services.perfCounter() : platform::perf_counter();
  const int64_t freq = m_services.perfFrequency ? m_services.perfFrequency() : platform::perf_frequency();
  return freq > 0 ? uint64_t(count) * 1000u / uint64_t(freq) : 0;
}

// Builds the far line from the current ref_samplerate and ref_ch, so both must be set first. A
// ref_delay of zero or less stores null, which the output step takes as no delay. The atomic store
// lets Notify swap the line while the output step still holds the old one.
void TinyDefaultAudioProcessEngine::MakeFarDelay() {
  m_farDelay.store(m_config.ref_delay > 0
                       ? std::make_shared<CDelayBuffer>(ref_samplerate, ref_ch, 100, uint32_t(m_config.ref_delay))
                       : nullptr);
}

// Prepares the stream in an order that matters: sizes first, then buffers, device type, delay
// lines, model paths and service state, since the configuration text is built from these. It
// returns 0 even when the runtime cannot be created; tiny_init_ok records that, and the output
// step then passes the near audio through.
int TinyDefaultAudioProcessEngine::InitEngine(uint32_t inputChannels, uint32_t referChannels, uint32_t sampleRate,
                                              uint32_t, uint32_t, int32_t) {
  const char* tag = m_logTag.c_str();
  // What the worker reads is rewritten below.
  m_sync.Stop();
  // 1.
  m_inputChannels = m_iInitInputChannels = inputChannels;
  m_referChannels = referChannels;
  m_sampleRate = sampleRate;
  in_ch = out_ch = inputChannels ? inputChannels : 1;
  ref_ch = referChannels ? referChannels : 1;
  tiny_samplerate_ = sampleRate ? sampleRate : 48000;
  ref_samplerate = 48000;
  // Frames per channel in 10 ms: 48000 gives 480 and 16000 gives 160. The minimum of 1 matters for
  // rates below 100, because a frame of 0 would make the output loop run without ever advancing.
  frame_size = std::max<uint32_t>(tiny_samplerate_ / 100, 1);
  // The runtime buffers hold at least 480 frames per channel: a rate of 16000 gives a frame of 160
  // but a capacity of 480, while 96000 gives 960 for both.
  scratch_capacity = std::max<uint32_t>(frame_size, 480);
  // 2.
  m_nearQueue = std::make_unique<BufferQueue>(int32_t(in_ch));
  m_farQueue = std::make_unique<BufferQueue>(int32_t(ref_ch));
  m_nearFrame.assign(size_t(in_ch) * frame_size, 0.0f);
  m_farFrame.assign(size_t(ref_ch) * frame_size, 0.0f);
  m_runtimeIn.assign(size_t(in_ch) * scratch_capacity, 0.0f);
  m_runtimeRef.assign(size_t(ref_ch) * scratch_capacity, 0.0f);
  m_runtimeOut.assign(size_t(out_ch) * scratch_capacity, 0.0f);
  // 3.
  if (m_callbacks[1]) m_callbacks[1](&m_dumpSwitch);
  // Comes after the callback, which is given the address of m_dumpSwitch and may change it.
  m_tinyDump = m_services.makeDump ? m_services.makeDump(m_dumpSwitch != 0, m_capture_id + "_" + m_logTag) : nullptr;
  // 4.
  std::string type;
  if (m_services.client) m_services.client->GetDeviceType(m_capture_id, type);
  // An empty type becomes "unknown", the key under which LookUpDrc also finds internal devices.
  m_deviceType = type.empty() ? "unknown" : lower(type);
  // 5.
  m_nearDelay = m_config.aec_delay_sync > 0
                    ? std::make_shared<CDelayBuffer>(tiny_samplerate_, in_ch, 100, m_config.aec_delay_sync)
                    : nullptr;
  MakeFarDelay();
  // 6.
  const TinyDrc drc = LookUpDrc();
  LogPrint(tag, 8, 0,
           "Tiny InitEngine endpoint type: [%s], in_ch=%ud, ref_ch=%ud, out_ch=%ud, samplerate=%ud, "
           "ref_samplerate=%ud, aec_delay_sync=%ud, frame_size=%ud, scratch_capacity=%ud, drc_has_cfg=%d, "
           "drc_open=%d, drc_gain=%.2f, drc_threshold=%.2f, drc_threshold_comp=%.2f, post_gain=%d",
           m_deviceType.c_str(), in_ch, ref_ch, out_ch, tiny_samplerate_, ref_samplerate, m_config.aec_delay_sync,
           frame_size, scratch_capacity, drc.has ? 1 : 0, drc.has ? 1 : 0, drc.has ? double(drc.param.drc_gain) : 0.0,
           drc.has ? double(drc.param.drc_threshold) : 0.0, drc.has ? double(drc.param.drc_threshold_comp) : 0.0,
           drc.has ? int(drc.param.post_gain) : 0);
  // 7.
  LoadTinyModelSelectionsFromModelSet();
  // Needs in_ch and m_deviceType from the steps above, and must come before BuildConfigText, which
  // writes the state it sets.
  InitRuntimeStateFromRpc();
  // 8.
  m_lastSync = 0;
  // Makes the first output call query the service whatever the tick says, even within two seconds
  // of tick 0.
  m_synced = false;
  m_bypassLogged = m_activeLogged = false;
  StartSync();
  // 9.
  const std::string config = BuildConfigText();
  LogPrint(tag, 8, 0, "config: %s", config.c_str());
  // 10.
  tiny_init_ok = TinyRuntimeCreate(*m_runtime, config);
  if (tiny_init_ok) ApplyRuntimeUpdate(model_type, aec, ns);
  // 11.
  LogPrint(tag, 9, 0,
           "TinyDefaultAudioProcessEngine::InitEngine tiny_init_ok=%d off=%d model_type=%d aec=%d ns=%d in_ch=%ud "
           "ref_ch=%ud out_ch=%ud samplerate=%ud frame_size=%ud scratch_capacity=%ud",
           tiny_init_ok ? 1 : 0, off ? 1 : 0, int(model_type), aec ? 1 : 0, ns ? 1 : 0, in_ch, ref_ch, out_ch,
           tiny_samplerate_, frame_size, scratch_capacity);
  return 0;
}

// Finds the two model files in two stages: first the model set's selection for each mode, then a
// file name pattern in the configuration folder for a path still empty. It clears earlier results
// first, so a repeated InitEngine does not keep old paths. The result is true only when both paths
// are known; InitEngine goes on either way.
bool TinyDefaultAudioProcessEngine::LoadTinyModelSelectionsFromModelSet() {
  const char* tag = m_logTag.c_str();
  tiny_model_set_ = std::make_shared<CModelSetInter>();
  m_sharedAlgo = m_privateAlgo = 0;
  m_sharedPath.clear();
  m_privatePath.clear();
  if (!tiny_model_set_) {
    LogPrint(tag, 5, 0, "LoadTinyModelSelectionsFromModelSet failed: tiny_model_set_ is null");
    return false;
  }
  AddressParams addresses;
  addresses["apo_callback"] = uint64_t(reinterpret_cast<uintptr_t>(&Apo_Callback_Func));
  if (!tiny_model_set_->InitModelMap(m_capture_id, addresses, ParamRefs{})) {
    LogPrint(tag, 5, 0, "LoadTinyModelSelectionsFromModelSet InitModelMap failed, fallback to legacy pattern lookup");
  } else {
    const struct {
      const char* mode;
      int32_t type;
      // The algo and path fields are references, so the loop below writes straight into the
      // engine's members.
      int32_t& algo;
      std::string& path;
      const char* unsupported;
    } picks[] = {{"shared", 104, m_sharedAlgo, m_sharedPath, "Tiny shared selection unsupported: algo=%d module=%s path=%s"},
                 {"private", 106, m_privateAlgo, m_privatePath,
                  "Tiny private selection unsupported: algo=%d module=%s path=%s"}};
    for (const auto& p : picks) {
      SelectedModel selected;
      if (!tiny_model_set_->GetSelectedModeAttrByMode(p.mode, selected)) continue;
      // A selection counts only with the type expected for its mode, 104 for shared and 106 for
      // private. With another type the path stays empty and the pattern lookup below takes over,
      // while algo stays 0.
      if (selected.candidate.model_type == p.type) {
        p.algo = p.type;
        p.path = selected.model_path;
      } else {
        LogPrint(tag, 5, 0, p.unsupported, int(selected.candidate.model_type),
                 selected.candidate.module_name.c_str(), selected.model_path.c_str());
      }
    }
  }
  if (m_sharedPath.empty()) {
    m_sharedPath = FindConfigFile(m_config.config_dir, "QOR_NS_S1M_C*.raw");
    LogPrint(tag, 5, 0, "Tiny shared model path fallback to legacy lookup: %s", m_sharedPath.c_str());
  }
  if (m_privatePath.empty()) {
    m_privatePath = FindConfigFile(m_config.config_dir, "QOR_NS_DM_C*.raw");
    LogPrint(tag, 5, 0, "Tiny private model path fallback to legacy lookup: %s", m_privatePath.c_str());
  }
  LogPrint(tag, 9, 0, "Tiny model selections loaded shared(algo=%d,path=%s) private(algo=%d,path=%s)",
           int(m_sharedAlgo), m_sharedPath.c_str(), int(m_privateAlgo), m_privatePath.c_str());
  return !m_sharedPath.empty() && !m_privatePath.empty();
}

// Derives the state from an answer and the stream's own layout. Model 303 needs two input
// channels, a device that is not a headset type and one of the three private modes; otherwise it
// is 301. For example, "camera" on a two-channel "unknown" device gives 303, and the same mode on
// "usb" gives 301.
TinyDefaultAudioProcessEngine::State TinyDefaultAudioProcessEngine::StateFrom(const AlgParams& a) const {
  State s;
  const bool privateMode = a.mode == "private" || a.mode == "private_reg" || a.mode == "camera";
  s.modelType = in_ch == 2 && !headset_type(m_deviceType) && privateMode ? 303 : 301;
  const std::string mode = lower(a.mode);
  s.off = mode == "off" || mode == "disable" || mode == "disabled" || mode == "special" || mode == "environmental";
  // An off mode forces both aec and ns to false. Otherwise aec follows the answer and ns is on.
  s.aec = !s.off && a.aec_status;
  s.ns = !s.off;
  return s;
}

void TinyDefaultAudioProcessEngine::InitRuntimeStateFromRpc() {
  const char* tag = m_logTag.c_str();
  AlgParams answer;
  const int32_t result =
      m_services.client ? m_services.client->GetAlgParams("apo_uplink", answer, m_capture_id, m_apoid) : -1;
  // A missing client takes this path too, through the -1 above. The defaults need no mode: two
  // channels on a device that is not a headset type give 303, with aec and ns on.
  if (result < 0) {
    model_type = in_ch == 2 && !headset_type(m_deviceType) ? 303 : 301;
    aec = ns = true;
    off = false;
    LogPrint(tag, 5, 0, "InitRuntimeStateFromRpc failed, use default model=%d", int(model_type));
    return;
  }
  const State s = StateFrom(answer);
  model_type = s.modelType;
  aec = s.aec;
  ns = s.ns;
  off = s.off;
  LogPrint(tag, 9, 0, "InitRuntimeStateFromRpc mode=%s raw_enable=%d off=%d => model_type=%d, aec=%d ns=%d",
           answer.mode.c_str(), answer.raw_enable ? 1 : 0, off ? 1 : 0, int(model_type), aec ? 1 : 0, ns ? 1 : 0);
}

void TinyDefaultAudioProcessEngine::StartSync() {
  // Without a client no worker runs, and the state set by InitRuntimeStateFromRpc stays for the
  // stream.
  if (!m_services.client || m_sync.Running()) return;
  if (!m_sync.Start([this](const SyncQuery& q, SyncAnswer& a) { AskSync(q, a); }))
    LogPrint(m_logTag.c_str(), 4, 0, "cannot start the service worker: the runtime state stays");
}

// On the worker: a failed request changes nothing.
void TinyDefaultAudioProcessEngine::AskSync(const SyncQuery& q, SyncAnswer& a) {
  AlgParams answer;
  if (!m_services.client || m_services.client->GetAlgParams("apo_uplink", answer, m_capture_id, m_apoid) < 0) return;
  const State s = StateFrom(answer);
  const State& prev = q.current;
  // Compared with the state captured when the query left, so an unchanged answer costs no update
  // text and no log line.
  if (s == prev) return;
  // The runtime's text is made here: the stream's thread only hands it over.
  if (q.handle) a.update = RuntimeUpdateText(s.modelType, s.aec, s.ns, q.handle);
  LogPrint(m_logTag.c_str(), 9, 0,
           "SyncRuntimeStateFromRpc mode=%s raw_enable=%d off=%d => model_type=%d aec=%d ns=%d (prev off=%d "
           "model=%d aec=%d ns=%d)",
           answer.mode.c_str(), answer.raw_enable ? 1 : 0, s.off ? 1 : 0, int(s.modelType), s.aec ? 1 : 0,
           s.ns ? 1 : 0, prev.off ? 1 : 0, int(prev.modelType), prev.aec ? 1 : 0, prev.ns ? 1 : 0);
  a.changed = true;
  a.state = s;
}

// Called at the start of each output step. It first applies an answer that has arrived, then sends
// a new query if the interval has passed, so that query carries the state just applied.
void TinyDefaultAudioProcessEngine::SyncRuntimeStateFromRpc() {
  // The service is asked off the audio thread; its answer is taken one
  // buffer later (or when it comes). Only the state changes here.
  if (const SyncAnswer* a = m_sync.Answer()) {
    if (a->changed) {
      const State s = a->state;
      // Without a runtime there is nothing to refuse the change, so the four fields are set
      // directly. With one, ApplyRuntimeText sets three of them on success and only off is left to
      // copy.
      if (!m_runtime || !m_runtime->handle) {
        off = s.off;
        model_type = s.modelType;
        aec = s.aec;
        ns = s.ns;
      } else if (ApplyRuntimeText(a->update, s.modelType, s.aec, s.ns)) {
        // A refused update is tried again at the next query.
        off = s.off;
      }
    }
    // Comes after the last use of the answer, which is read through a pointer into the worker.
    m_sync.Taken();
  }
  const uint64_t now = TickMs();
  // With the last query at tick 10000, a call at 11999 returns here and one at 12000 asks again.
  if (m_synced && now - m_lastSync < kSyncIntervalMs) return;
  m_synced = true;
  m_lastSync = now;
  SyncQuery q;
  // The fields hold what was really applied, so after a refused update the worker still sees a
  // difference and makes the text again.
  q.current = State{model_type, aec, ns, off};
  q.handle = m_runtime ? m_runtime->handle : 0;
  m_sync.Request(q);
}

// Adds the runtime's handle to the common update text as a JSON number. It reads the configuration
// and device type but changes no member, which lets AskSync call it on the worker.
std::string TinyDefaultAudioProcessEngine::RuntimeUpdateText(int32_t modelType, bool aecOn, bool nsOn,
                                                             uint64_t handle) const {
  json update = json::parse(BuildUpdateText(modelType, aecOn, nsOn));
  update["qorvak_runtime"]["engine_addr"] = handle;
  return compact(update);
}

// Builds the text and hands it over in one go, on the calling thread. InitEngine uses it; the
// output step goes through ApplyRuntimeText with a text made earlier.
bool TinyDefaultAudioProcessEngine::ApplyRuntimeUpdate(int32_t modelType, bool aecOn, bool nsOn) {
  if (!m_runtime || !m_runtime->handle) return false;
  return ApplyRuntimeText(RuntimeUpdateText(modelType, aecOn, nsOn, m_runtime->handle), modelType, aecOn, nsOn);
}

bool TinyDefaultAudioProcessEngine::ApplyRuntimeText(const std::string& update, int32_t modelType, bool aecOn,
                                                     bool nsOn) {
  // An empty text means the worker made none, as when its query carried handle 0.
  if (!m_runtime || !m_runtime->handle || update.empty()) return false;
  if (!TinyRuntimeUpdate(*m_runtime, update)) {
    LogPrint(m_logTag.c_str(), 5, 0, "Tiny runtime update failed: model_type=%d aec=%d ns=%d", int(modelType),
             aecOn ? 1 : 0, nsOn ? 1 : 0);
    return false;
  }
  // Recorded only after the runtime has accepted the text, so these fields never claim a state it
  // refused.
  model_type = modelType;
  aec = aecOn;
  ns = nsOn;
  LogPrint(m_logTag.c_str(), 9, 0, "Tiny runtime updated: model_type=%d aec=%d ns=%d", int(modelType), aecOn ? 1 : 0,
           nsOn ? 1 : 0);
  return true;
}

// A type missing from the map leaves has false, and the text builders then leave out the whole
// range guard section. Map keys must be in lower case to be found.
TinyDrc TinyDefaultAudioProcessEngine::LookUpDrc() const {
  TinyDrc drc;
  std::string key = lower(m_deviceType);
  if (key == "internal") key = "unknown";
  const auto it = m_config.drc_map.find(key);
  if (it == m_config.drc_map.end()) return drc;
  drc.has = true;
  drc.param = it->second;
  return drc;
}

// Writes the full text for creating the runtime. Both models are listed, private as 303 and shared
// as 301, and current_model_type picks between them, so a later update can switch by number
// without sending paths again.
std::string TinyDefaultAudioProcessEngine::BuildConfigText() const {
  const auto model = [&](const std::string& path, int32_t type) {
    return json{{"angle", m_config.angle},
                {"mic_distance", m_config.mic_distance},
                {"model_mask", m_config.default_mask_value},
                {"model_path", path},
                {"model_type", type},
                {"spk_em_addr", 0}};
  };
  json doc = {
      {"qorvak_attribute",
       {{"input_channels", in_ch},
        {"input_samplerate", tiny_samplerate_},
        {"refer_channels", ref_ch},
        {"refer_samplerate", ref_samplerate ? ref_samplerate : 48000},
        {"target_samplerate", tiny_samplerate_}}},
      {"qorvak_aec",
       {{"aec_nlpMode", 0},
        {"aec_skewMode", 0},
        {"aec_metricsMode", 0},
        {"aec_delay_logging", 0},
        {"aec_div_psdw_th", 7.5},
        {"aec_alpha_dts", 0.2},
        {"aec_hnlFbIdx_L", 1},
        {"aec_hnlFbIdx_H", 0.05},
        {"aec_enable", aec}}},
      {"qorvak_runtime", {{"aec_enable", aec}, {"ns_enable", ns}}},
      {"qorvak_nn",
       {{"current_model_type", model_type},
        {"enable_low_frequency", true},
        {"model_lists", json::array({model(m_privatePath, 303), model(m_sharedPath, 301)})}}}};
  const TinyDrc drc = LookUpDrc();
  if (drc.has) doc["qorvak_rangeguard"] = drc_section(drc.param);
  return compact(doc);
}

// Holds only what can change while running: the two switches, the model number and, where the
// device has settings, the range guard section.
std::string TinyDefaultAudioProcessEngine::BuildUpdateText(int32_t modelType, bool aecOn, bool nsOn) const {
  json doc = {{"qorvak_runtime", {{"aec_enable", aecOn}, {"ns_enable", nsOn}}},
              {"qorvak_nn", {{"current_model_type", modelType}}}};
  const TinyDrc drc = LookUpDrc();
  if (drc.has) doc["qorvak_rangeguard"] = drc_section(drc.param);
  return compact(doc);
}

// True for the master stream, or for any stream when multi_instance is set, provided a dump object
// exists.
bool TinyDefaultAudioProcessEngine::Dumping() const {
  return m_tinyDump && (m_role == "MASTER" || m_config.multi_instance);
}

void TinyDefaultAudioProcessEngine::AsyncWriteNearInput(float* samples, uint32_t* count) {
  if (!samples || !count) return;
  const char* tag = m_logTag.c_str();
  const MicGain gain = EndpointMicGain(m_config, m_deviceType, m_captureMasterLevelDb);
  if (m_deviceType == "unknown") {
    LogPrint(tag, 8, 0, "captureMasterLevelDB = %f Config::default_gain = %f", double(m_captureMasterLevelDb),
             double(m_config.default_gain));
  } else if (m_deviceType == "3.5mm") {
    LogPrint(tag, 8, 0, "headset_gain = %f Config::default_gain = %f", double(m_config.headset_gain),
             double(m_config.default_gain));
    if (m_config.rtk_gain)
      LogPrint(tag, 8, 0, "rtk_gain = %f Config::default_gain = %f", double(gain.db), double(m_config.default_gain));
  } else if (m_deviceType == "usb") {
    LogPrint(tag, 8, 0, "headset_gain = %f Config::default_gain = %f", double(gain.db),
             double(m_config.default_gain));
  }
  // The gain changes the caller's buffer in place before queueing, so the output has it in bypass
  // as well.
  if (gain.applies && gain.db != 0.0f) AdjustGain(samples, gain.db, 0.0f, *count);
  // The count covers all channels. Capping it at INT32_MAX keeps the signed conversion from
  // turning negative.
  if (!m_nearQueue->Enqueue(samples, int32_t(std::min<uint32_t>(*count, INT32_MAX))))
    LogPrint(tag, 4, 0, "BufferQueue is full");
}

void TinyDefaultAudioProcessEngine::AsyncWriteFarInput(float* samples, uint32_t* count) {
  if (!samples || !count) return;
  // While off, the output step takes nothing from the far queue. Emptying it here keeps old far
  // audio from being paired with new near audio once processing is on again.
  if (off) {
    if (m_farQueue->Size() > 0) m_farQueue->Clear();
    return;
  }
  if (!m_farQueue->Enqueue(samples, int32_t(std::min<uint32_t>(*count, INT32_MAX))))
    LogPrint(m_logTag.c_str(), 4, 0, "BufferQueue is full");
}

// Fills the request with as many whole frames as fit and are queued, then zeros. At 48000 with two
// channels a block is 960 samples, so a request of 2000 gets two blocks and 80 zeros; near audio
// beyond that waits in the queue.
void TinyDefaultAudioProcessEngine::AsyncReadOutput(float* samples, uint32_t* count) {
  if (!samples || !count) return;
  const char* tag = m_logTag.c_str();
  // 1.
  SyncRuntimeStateFromRpc();
  const uint32_t f = frame_size;
  const uint32_t nearBlock = in_ch * f, farBlock = ref_ch * f, outBlock = out_ch * f;
  LogPrint(tag, 9, 0, "outputBlockSamples = %d, requestedSamples = %d, tiny_samplerate_ = %d", int(outBlock),
           int(*count), int(tiny_samplerate_));
  const bool dumping = Dumping();
  // 2.
  uint32_t written = 0;
  // False after ReleaseEngine, which empties the frame buffers. The loop is then skipped and the
  // caller gets silence.
  const bool framesReady = m_nearFrame.size() >= nearBlock && m_farFrame.size() >= farBlock;
  while (framesReady && written + outBlock <= *count && m_nearQueue->Size() >= int32_t(nearBlock)) {
    float* out = samples + written;
    m_nearQueue->Dequeue(m_nearFrame.data(), int32_t(nearBlock));
    const bool haveRuntime = m_runtime && m_runtime->handle;
    if (!off) {
      // Runs even without a runtime, so the far queue drains at the pace of the near one. When
      // less than a block is queued, zeros stand in and the partial block waits for the next
      // frame.
      if (m_farQueue->Size() >= int32_t(farBlock))
        m_farQueue->Dequeue(m_farFrame.data(), int32_t(farBlock));
      else
        std::fill(m_farFrame.begin(), m_farFrame.end(), 0.0f);
      // The local shared pointer keeps this delay line alive for the call even if Notify replaces
      // it meanwhile.
      if (aec)
        if (const std::shared_ptr<CDelayBuffer> delay = m_farDelay.load())
          delay->Process(m_farFrame.data(), m_farFrame.data(), farBlock);
    }
    if (!off && haveRuntime) {
      // The buffers are cleared whole because they can be longer than a frame: at 16000 only the
      // first 160 of 480 frames per channel are filled below. Clearing the output also gives
      // silence if the runtime writes nothing.
      std::fill(m_runtimeIn.begin(), m_runtimeIn.end(), 0.0f);
      std::fill(m_runtimeRef.begin(), m_runtimeRef.end(), 0.0f);
      std::fill(m_runtimeOut.begin(), m_runtimeOut.end(), 0.0f);
      std::copy_n(m_nearFrame.begin(), nearBlock, m_runtimeIn.begin());
      std::copy_n(m_farFrame.begin(), farBlock, m_runtimeRef.begin());
      // Delays the runtime's copy only; m_nearFrame stays undelayed.
      if (aec && m_nearDelay) m_nearDelay->Process(m_runtimeIn.data(), m_runtimeIn.data(), nearBlock);
      if (dumping) {
        m_tinyDump->Write(0, m_runtimeIn.data(), int32_t(nearBlock), m_config.dumps, m_config.dumps);
        m_tinyDump->Write(1, m_runtimeRef.data(), int32_t(farBlock), m_config.dumps, m_config.dumps);
      }
      TinyRuntimeProcess(*m_runtime, m_runtimeIn.data(), f, in_ch, m_runtimeRef.data(), ref_ch, m_runtimeOut.data(),
                         out_ch);
      std::copy_n(m_runtimeOut.begin(), outBlock, out);
      if (!m_activeLogged) {
        LogPrint(tag, 9, 0, "TinyDefaultAudioProcessEngine::AsyncReadOutput tiny process active");
        m_activeLogged = true;
      }
    } else {
      // Logged once per InitEngine, and not while off, when passing the near audio through is the
      // wanted result.
      if (!haveRuntime && !off && !m_bypassLogged) {
        LogPrint(tag, 9, 0, "TinyDefaultAudioProcessEngine::AsyncReadOutput bypass tiny (engine not initialized)");
        m_bypassLogged = true;
      }
      // InitEngine sets out_ch equal to in_ch; the copy then covers the whole block and the fill
      // after it writes nothing.
      const uint32_t copied = std::min(out_ch, in_ch) * f;
      std::copy_n(m_nearFrame.begin(), copied, out);
      std::fill(out + copied, out + outBlock, 0.0f);
    }
    written += outBlock;
  }
  // 3.
  std::fill(samples + written, samples + *count, 0.0f);
  // Writes the whole request, including the zeros at its end. In bypass this is the only track
  // written, as tracks 0 and 1 belong to the runtime branch.
  if (dumping) m_tinyDump->Write(2, samples, int32_t(std::min<uint32_t>(*count, INT32_MAX)), m_config.dumps, m_config.dumps);
}

// The base class sees every message first; only type 6 has more to do here. InitEngine sets the
// rate back to 48000, so a different rate has to be notified after it.
void TinyDefaultAudioProcessEngine::Notify(int32_t type, int32_t* value) {
  DefaultAudioProcessEngine::Notify(type, value);
  if (type != 6) return;
  // A null pointer or a value of zero or less falls back to 48000, so the delay line is never
  // built with a rate of 0.
  ref_samplerate = value && *value > 0 ? uint32_t(*value) : 48000;
  MakeFarDelay();
  LogPrint(m_logTag.c_str(), 9, 0, "Tiny Notification MSG_REF_SAMPLERATE ref_samplerate=%ud ref_delay=%d",
           ref_samplerate, int(m_config.ref_delay));
}

// Type 3 passes true to ChangeRole and type 4 passes false; other types are ignored.
void TinyDefaultAudioProcessEngine::TakeRole(int32_t type) {
  if (type == 3 || type == 4) ChangeRole(type == 3, false);
}

void TinyDefaultAudioProcessEngine::ReleaseEngine() {
  // Stopped first, so no request is running while the runtime is released. The queues themselves
  // stay allocated and are only emptied, and InitEngine can set everything up again.
  m_sync.Stop();
  if (m_nearQueue) m_nearQueue->Clear();
  if (m_farQueue) m_farQueue->Clear();
  m_nearDelay.reset();
  m_farDelay.store(nullptr);
  m_nearFrame.clear();
  m_farFrame.clear();
  m_runtimeIn.clear();
  m_runtimeRef.clear();
  m_runtimeOut.clear();
  m_tinyDump.reset();
  if (m_runtime) TinyRuntimeRelease(*m_runtime);
  tiny_init_ok = false;
  m_bypassLogged = m_activeLogged = false;
}

}  // namespace micfx
