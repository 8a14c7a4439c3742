// How the engine follows the service's mode: the refresh that asks for it,
// the mapping to the engine's own mode names and the switch that applies it.
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "DefaultAudioProcessEngine.h"
#include "EngineHooks.h"
#include "LogPrint.h"
#include "VoxpipeApi.h"

namespace micfx {

namespace {
// Counted in calls of RefreshDue, not in time, so the interval between queries follows how often
// the engine calls.
constexpr uint32_t kRefreshPeriod = 200;

// The types of the isolation models in the model set's tables; while one is current,
// ApplyServiceAnswer keeps the second endpoint's capture thread running.
bool is_mix_model(int32_t type) { return type == 32 || type == 37 || type == 117 || type == 118; }

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// One line without indentation; bytes that are not valid UTF-8 are replaced, where dump's default
// would throw.
std::string compact(const nlohmann::json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

// True when the counter stands at 0, then again 200 calls later. Setting m_refreshCounter to 0
// makes the next call due, which PollServiceState and ChangeRole rely on.
bool DefaultAudioProcessEngine::RefreshDue() {
  const bool due = m_refreshCounter % kRefreshPeriod == 0;
  m_refreshCounter = (m_refreshCounter + 1) % kRefreshPeriod;
  return due;
}

// Copies the values that ApplyServiceAnswer may overwrite (echo state, voice switch, hinge angle),
// so that AskService on the worker reads them from the query and not from the engine. With
// multi_instance the query counts as a master's whatever m_role says.
ServiceQuery DefaultAudioProcessEngine::CurrentQuery() const {
  ServiceQuery q;
  q.noiseLevel = EnvNoiseLevel();
  q.master = m_role == "MASTER" || m_config.multi_instance;
  q.cameraStatus = m_iCameraUseStatus;
  q.aecBefore = m_sevCurrState.aec_status;
  q.voiceEnable = m_voice_enable;
  q.hingeAngle = m_hingeAngle;
  q.generation = m_queryGeneration.load(std::memory_order_relaxed);
  return q;
}

// The blocking way: asks and applies on the caller's thread. Gives 0 when no refresh is due, -1
// without a client, else the service's result. The generation is raised before CurrentQuery copies
// it, so this query carries the new number.
int32_t DefaultAudioProcessEngine::RefreshServiceState() {
  if (!RefreshDue()) return 0;
  if (!m_services.client) return -1;
  // An answer the worker asked for before this one is older: dropped.
  m_queryGeneration.fetch_add(1, std::memory_order_relaxed);
  ServiceAnswer answer;
  AskService(CurrentQuery(), answer);
  return ApplyServiceAnswer(answer);
}

// The way that does not wait for the service: applies an answer the worker has finished, then
// hands it the next query. An answer is thus applied by a later call than the one that requested
// it.
int32_t DefaultAudioProcessEngine::PollServiceState() {
  int32_t result = 0;
  if (const ServiceAnswer* answer = m_refresher.Answer()) {
    // Example: a role change raised the generation from 7 to 8. An answer stamped 7 is dropped,
    // the counter goes to 0, and RefreshDue below lets this same call send a query stamped 8.
    if (answer->generation == m_queryGeneration.load(std::memory_order_relaxed))
      result = ApplyServiceAnswer(*answer);
    else
      m_refreshCounter = 0;  // asked before a role change: asked again at once
    m_refresher.Taken();
  }
  const bool due = RefreshDue();
  if (due) {
    if (!m_services.client) return -1;
    // While the last query is still out, this refresh is folded into it.
    m_refresher.Request(CurrentQuery());
  }
  return result;
}

// May be called again: a running worker is left as it is. The callback holds this, so the worker
// must have stopped before the engine is destroyed.
void DefaultAudioProcessEngine::StartServiceRefresh() {
  if (!m_services.client || m_refresher.Running()) return;
  if (!m_refresher.Start([this](const ServiceQuery& q, ServiceAnswer& a) { AskService(q, a); }))
    LogPrint(m_logTag.c_str(), 4, 0, "cannot start the service refresh: the mode stays");
}

bool DefaultAudioProcessEngine::WaitServiceIdle(std::chrono::milliseconds timeout) const {
  return m_refresher.WaitIdle(timeout);
}

// Turns the service's answer into the engine's mode name. The results are left in a, and
// ApplyServiceAnswer copies them into the engine later, on its own caller's thread.
void DefaultAudioProcessEngine::AskService(const ServiceQuery& q, ServiceAnswer& a) {
  const char* tag = m_logTag.c_str();
  ServiceClient* client = m_services.client.get();
  a.generation = q.generation;
  if (!client) return;

  // 1., 2.
  if (m_selfMonitor) m_selfMonitor->Wake();
  if (q.noiseLevel) {
    client->SetRMS(q.noiseLevel, "EnvNoiseLevel");
    LogPrint(tag, 8, 0, "Set EnvNoiseLevel = %ud ", q.noiseLevel);
  }
  // 3.
  LogPrint(tag, 8, 0, "Get mode from service...  m_capture_id = %s, m_apoid = %ud ",
           m_capture_id.c_str(), uint32_t(m_apoid));
  // Stays as the service gave it, while m below is renamed step by step; the DRC test at the end
  // needs the service's own name.
  AlgParams answer;
  a.result = client->GetAlgParams("apo_uplink", answer, m_capture_id, m_apoid);
  a.wfcActivate = answer.wfc_activate;
  LogPrint(tag, 8, 0,
           "Get mode from service...  aec_enable = %d, alg_type = %s, debug_mode = %d, mode = %s, "
           "raw_enable = %d, wfc_activate = %d ",
           answer.aec_status ? 1 : 0, answer.alg_type.c_str(), answer.debug ? 1 : 0,
           answer.mode.c_str(), answer.raw_enable ? 1 : 0, answer.wfc_activate ? 1 : 0);
  // Leaves before a flag such as voiceAsked is set; ApplyServiceAnswer sees the negative result
  // too and keeps the old state.
  if (a.result < 0) return;
  // 4.
  int32_t visual = 1;
  // With the photo option off visual stays 1, so a 0 below can only have come from the service.
  if (m_config.enable_take_photo) client->GeneralGet("uplink__visual_audio_enable", visual, "");
  // 5.
  bool meeting = false;
  std::string& m = a.state.mode;
  a.wholeState = q.master;
  if (q.master) {
    a.state = answer;
    // A suffixed name no longer equals "shared", so the later renames pass it by: "shared" on a
    // usb device stays "shared_usb" even when alg_type is not "AI".
    if (m_iInitInputChannels < 2 && m_deviceType == "bt") {
      if (m == "voiceid") m = "voiceid_bt";
      else if (m == "shared") m = "shared_bt";
    } else if (m_deviceType == "usb") {
      if (m == "voiceid") m = "voiceid_usb";
      else if (m == "shared") m = "shared_usb";
    }
    meeting = m_selfMonitor && m_selfMonitor->IsMeeting();
    LogPrint(tag, 8, 0, "enable_take_photo:%d, m_iCameraUseStatus: %d",
             m_config.enable_take_photo ? 1 : 0, q.cameraStatus);
    const bool cameraCase = (m_deviceType == "3.5mm" && m != "environmental") ||
                            (m_deviceType == "unknown" && m == "private");
    // Taking this branch skips the ones after it even when visual is not 1: a "private" whose
    // alg_type is not "AI" then stays "private" and does not become "private_trad".
    if (cameraCase && m_config.enable_take_photo && q.cameraStatus == 2 && meeting) {
      if (visual == 1) m = "camera";
      LogPrint(tag, 8, 0,
               "enable_take_photo && m_iCameraUseStatus  && PRIVATE_MODE, enable = %d", visual);
    } else if ((m == "environmental" && a.state.aec_status) || m == "HQRecord") {
      if (m_processRate == 48000) m = "HQRecord";
    } else if (a.state.alg_type != "AI") {
      if (m == "shared") m = "shared_trad";
      else if (m == "private") m = "private_trad";
    } else if (m_deviceType == "3.5mm" && m == "shared") {
      LogPrint(tag, 8, 0, "Get mode from service...  mode = [%s], m_capture_id = %s ", m.c_str(),
               m_capture_id.c_str());
      m = "shared_headphone";
    }
  } else {
    // An engine that is not master takes just the mode, cut down to two names: "private" becomes
    // "common". "environmental" stays, unless echo cancelling was on in the state before this
    // query; then it becomes "shared_trad".
    m = answer.mode == "environmental" ? "environmental" : "common";
    if (m == "environmental" && q.aecBefore) m = "shared_trad";
  }
  // 6.
  CheckVoiceIdChange();
  // 7., 8.
  if (m == "private" && (q.cameraStatus == 0 || visual == 0)) {
    // Reached only if the mode is still plain "private" after the renames. The query's old value
    // goes in first, so it stands if the call writes nothing; without voiceAsked the engine's
    // m_voice_enable is not touched.
    a.voiceAsked = true;
    a.voiceEnable = q.voiceEnable;
    client->GeneralGet("auto_speaker_extraction__enable", a.voiceEnable, m_capture_id);
    LogPrint(tag, 8, 0, "m_voice_enable = [%d]", a.voiceEnable);
    if (a.voiceEnable == 1 && meeting && m_selfMonitor &&
        m_selfMonitor->GetState() == ClassId() && !m_selfMonitor->GetRestriedStatus()) {
      m = "private_reg";
      m_selfMonitor->SetUserAction(1);
    }
  }
  // Takes back the 1 set above once the mode is another one, but leaves the monitor alone while it
  // carries a different engine's class id.
  if (m_selfMonitor && m != "private_reg" && m_selfMonitor->GetClassId() == ClassId())
    m_selfMonitor->SetUserAction(0);
  // 9.
  if (m_config.enable_hinge) {
    a.hingeAsked = true;
    a.hingeAngle = int32_t(q.hingeAngle);
    // ApplyServiceAnswer accepts accuracies below 3 only, so a call that leaves this 4 in place
    // changes no angle.
    a.hingeAccuracy = 4;
    client->GetHinge(a.hingeAngle, a.hingeAccuracy);
    LogPrint(tag, 8, 0, "hinge = %d, acc = %d", a.hingeAngle, a.hingeAccuracy);
  }
  // 10.
  LogPrint(tag, 8, 0, "UpdataMode: Query service status [%s]", m.c_str());
  // 11.
  if (is_support_drc) {
    a.drcAsked = true;
    int32_t drc = 1;
    client->GeneralGet("uplink__drc_status", drc, m_capture_id);
    a.drcSwitch = drc;
    // A device type without an entry, or with an empty support text, keeps the service's switch.
    // Otherwise the service's mode name must occur somewhere in the text, or DRC is switched off.
    auto entry = m_config.drc_map.find(m_deviceType);
    if (entry != m_config.drc_map.end() && !entry->second.support.empty() &&
        !contains(entry->second.support, answer.mode.c_str()))
      a.drcSwitch = 0;
  }
}

// The one place where an answer reaches the engine's state, for the blocking way and the worker's
// alike. A failed answer changes nothing.
int32_t DefaultAudioProcessEngine::ApplyServiceAnswer(const ServiceAnswer& a) {
  if (a.result < 0) return a.result;
  m_wfc_activate = a.wfcActivate;
  // Only a changed mode is looked up again: the set's answer is a copy.
  const bool modeChanged = m_sevCurrState.mode != a.state.mode;
  if (a.wholeState)
    m_sevCurrState = a.state;
  else
    m_sevCurrState.mode = a.state.mode;
  if (a.voiceAsked) m_voice_enable = a.voiceEnable;
  // 9.
  if (a.hingeAsked && a.hingeAccuracy < 3 &&
      std::abs(float(a.hingeAngle) - m_hingeAngle) >= 5.0f) {
    // Measured from the last accepted angle, so slow movement adds up: from 90, an answer of 93 is
    // ignored and a later 95 is taken.
    m_hingeAngle = float(a.hingeAngle);
    LogPrint(m_logTag.c_str(), 8, 0, "UpdataHinge: %.2f", double(m_hingeAngle));
    UpdateHingeParam();
  }
  // 11.
  if (a.drcAsked) m_drcSwitch = a.drcSwitch;
  if (modeChanged) UpdateModeCache();
  // 12.
  if (m_deviceCapture && !m_secondEndpointId.empty()) {
    // Passed on each successful answer, changed mode or not, so these start and stop calls are
    // repeated while the state stays the same.
    if (m_curKnown && is_mix_model(m_curModelType)) {
      m_deviceCapture->DisableUplinkEnhancement();
      m_deviceCapture->StartCaptureThread(this);
    } else {
      m_deviceCapture->StopCaptureThread();
      m_deviceCapture->ClearEnhancementFlag();
    }
  }
  return a.result;
}

// Brings the running task in line with m_sevCurrState. m_sevPreState is the state last applied;
// while the two are equal only the DRC step at the end has work to do.
void DefaultAudioProcessEngine::SwitchMode() {
  const char* tag = m_logTag.c_str();
  VoxpipeApi& api = Voxpipe();
  // A slot without a task has no modules to set.
  auto sendParam = [&](void* task, const std::string& text) {
    if (task && api.set_module_parameter) api.set_module_parameter(task, text.c_str());
  };
  const std::string& mode = m_sevCurrState.mode;
  // The whole state is compared, not the mode alone, so a change in another field also gets as far
  // as EnableDeepAecFunc.
  if (m_sevCurrState == m_sevPreState || !m_pipelineSlots[size_t(m_curSlot)].task) {
    LogPrint(tag, 9, 0, "SwitchMode exit.");
  } else {
    // 2.
    SetVisualAudioState(mode == "camera" ? 1 : 0);
    // 3.
    const bool curKnown = m_mode_mapto_pipeline.count(mode) != 0;
    const bool preKnown = m_mode_mapto_pipeline.count(m_sevPreState.mode) != 0;
    bool switched = true;
    // A mode missing from the map leaves the running pipeline in place; coming from a missing one
    // always switches, since there is no number to compare with.
    if ((curKnown && preKnown && PipelineNumber(mode) != PipelineNumber(m_sevPreState.mode)) ||
        (curKnown && !preKnown)) {
      if (contains(mode, "voiceid")) {
        QuerySpkExtration();
        UpdateModeCache();  // slot 5 may now hold another voice-ID pipeline
      }
      const int number = PipelineNumber(mode);
      LogPrint(tag, 8, 0, "Switch pipeline: %d", number);
      switched = SwitchPipeline(number);
      LogPrint(tag, 8, 0, "Switch pipeline finished...");
      SetupChannels();
      // 4. A pipeline of another microphone count starts from a fresh delay.
      ModeAttr cur, pre;
      const bool hasCur = m_modelSet && m_modelSet->GetModeAttr(mode, cur);
      const bool hasPre = m_modelSet && m_modelSet->GetModeAttr(m_sevPreState.mode, pre);
      // A mode without attributes counts as 0 channels, so going from a two-channel model to
      // "HQRecord", which has no model row, also resets the delay and the buffer.
      if ((hasCur ? cur.selected.candidate.channels : 0) !=
          (hasPre ? pre.selected.candidate.channels : 0)) {
        if (void* task = CurrentSlot().task) {
          if (api.set_delay_ms) api.set_delay_ms(task, int(NearDelayMs()));
          if (api.clean_buffer) api.clean_buffer(task, 10);
        }
      }
    }
    // 5.
    EnableDeepAecFunc();
    // 6.
    if (!switched) {
      // No mode compared below has this name, so the next call finds the states different and
      // tries again. The return also skips the DRC step.
      m_sevPreState = AlgParams{};
      m_sevPreState.mode = "ENVIRONMENTAL_MODE";
      return;
    }
    // 7.
    void* task = CurrentSlot().task;
    bool known = true;
    // The document for modes that run without a model of the set, for instance
    // {"<module>":{"need_bf":true}} for "private_trad".
    auto classicDoc = [&](bool needBf) {
      return compact(nlohmann::json{{TDNSModule().GetModuleName(),
                                     {{"need_bf", needBf}}}});
    };
    static const char* const kPlain[] = {"hi_quality", "camera", "shared_headphone", "common",
                                         "shared", "wearer", "distance_aware", "private",
                                         "private_reg"};
    static const std::pair<const char*, const char*> kLogged[] = {
        {"shared_bt", "SwitchMode set SHARED_BT_MODE finished..."},
        {"shared_usb", "SwitchMode set SHARED_USB_MODE finished..."},
        {"voiceid_bt", "SwitchMode set VOICEID_BT_MODE finished..."},
        {"voiceid_usb", "SwitchMode set VOICEID_USB_MODE finished..."}};
    bool done = false;
    for (const char* m : kPlain)
      if (mode == m) {
        sendParam(task, m_modelSet ? m_modelSet->GetModelSettingByMode(mode) : std::string());
        done = true;
      }
    for (const auto& [m, line] : kLogged)
      if (!done && mode == m) {
        sendParam(task, m_modelSet ? m_modelSet->GetModelSettingByMode(mode) : std::string());
        LogPrint(tag, 8, 0, "%s", line);
        done = true;
      }
    if (done) {
    } else if (mode == "voiceid") {
      // Taken from slot 5 and not from the set's "voiceid" entry, because the slot may hold
      // another voice-ID pipeline.
      sendParam(task, m_pipelineSlots[5].modelSettingText);
    } else if (mode == "special") {
      const std::string text = m_modelSet ? m_modelSet->GetModelSettingByMode(mode) : "";
      if (!text.empty()) sendParam(task, text);
    } else if (mode == "shared_trad" || mode == "private_trad") {
      // The set has these texts only if its traditional lookup ran and found a file; otherwise the
      // classic document stands in, with need_bf true for "private_trad" alone.
      const std::string text = m_modelSet ? m_modelSet->GetModelSettingByMode(mode) : "";
      sendParam(task, !text.empty() ? text : classicDoc(mode == "private_trad"));
    } else if (mode == "HQRecord") {
      sendParam(task, classicDoc(false));
    } else if (mode == "environmental") {
      LogPrint(tag, 8, 0, "ENVIRONMENTAL_MODE");
    } else if (mode == "single_mode") {
      LogPrint(tag, 8, 0, "current mode: %s", mode.c_str());
    } else {
      known = false;
    }
    LogPrint(tag, 8, 0, "m_sevPreState = %s, m_sevCurrState = %s", m_sevPreState.mode.c_str(),
             mode.c_str());
    // "environmental" and "single_mode" send nothing yet count as applied. After an unknown mode
    // the states stay different, so the next call runs the steps again.
    if (known) m_sevPreState = m_sevCurrState;
  }
  // 8. The document is made again when the switch changed and sent only
  // when it differs from the one the task last took (or the task's pipeline
  // was reset): a parse in the module per buffer is work no change asked for.
  if (is_support_drc) {
    bool changed = false;
    if (m_drcTextSwitch != m_drcSwitch || m_drcText.empty()) {
      auto entry = m_config.drc_map.find(m_deviceType);
      const DrcParam drc = entry != m_config.drc_map.end() ? entry->second : DrcParam{};
      m_drcText = compact(nlohmann::json{
          {DRCModule().GetModuleName(),
           {{"is_opened", m_drcSwitch},
            {"drc_gain", double(drc.drc_gain)},
            {"drc_threshold", double(drc.drc_threshold)},
            {"drc_threshold_comp", double(drc.drc_threshold_comp)}}}});
      changed = m_drcTextSwitch != m_drcSwitch;
      m_drcTextSwitch = m_drcSwitch;
    }
    void* task = m_pipelineSlots[size_t(m_curSlot)].task;
    // Example: the switch goes from 1 to 0, the text is rebuilt and sent once; the next call finds
    // the same switch and the same task and sends nothing. A different task gets the existing
    // text.
    if (task && (changed || task != m_drcSentTask)) {
      sendParam(task, m_drcText);
      m_drcSentTask = task;
      LogPrint(tag, 8, 0, "Set DRC para: %s", m_drcText.c_str());
    }
  }
}

// With multi_instance the role has no effect, since CurrentQuery then always says master. askNow
// blocks this thread on the service; without it PollServiceState does the asking.
void DefaultAudioProcessEngine::ChangeRole(bool master, bool askNow) {
  if (m_config.multi_instance) return;
  const char* tag = m_logTag.c_str();
  VoxpipeApi& api = Voxpipe();
  // Must come before RefreshServiceState below, which would otherwise return 0 without asking
  // unless a refresh happened to be due.
  m_refreshCounter = 0;
  if (master) {
    LogPrint(tag, 8, 0, "Now [%p] change to master", static_cast<void*>(this));
    m_role = "MASTER";
    if (m_dumpSwitch) {
      LogPrint(tag, 9, 0, "Set SDK log enable.");
      if (m_task) {
        if (api.set_dump_audio_dir) api.set_dump_audio_dir(m_task, "C:/QorvakTest");
        if (api.set_enable_dump_audio) api.set_enable_dump_audio(m_task, true);
      }
    }
  } else {
    LogPrint(tag, 8, 0, "Now [%p] change to slavery", static_cast<void*>(this));
    m_role = "SLAVERY";
    if (m_task && api.set_enable_dump_audio) api.set_enable_dump_audio(m_task, false);
  }
  if (askNow) {
    RefreshServiceState();
    SwitchMode();
  } else {
    // The next refresh, due at once, goes through the worker; an answer
    // asked for under the old role is dropped.
    m_queryGeneration.fetch_add(1, std::memory_order_relaxed);
  }
}

// Takes the codes 3 and 4 that Notify uses for the role, but never waits for the service.
void DefaultAudioProcessEngine::TakeRole(int32_t type) {
  if (type != 3 && type != 4) return;
  // On the stream's own thread the service is asked only through the
  // worker. Without one (it could not start, which was logged) the stream
  // keeps the mode it has.
  ChangeRole(type == 3, false);
}

// The meaning of value depends on type. It must not be null even for the role changes 3 and 4,
// which do not read it.
void DefaultAudioProcessEngine::Notify(int32_t type, int32_t* value) {
  if (!value) return;
  switch (type) {
    // Types 1 and 2 carry the bits of a float in the integer; memcpy takes them over unconverted.
    case 1: std::memcpy(&m_captureMasterLevelDb, value, sizeof(float)); break;
    case 2: std::memcpy(&m_renderMasterLevel, value, sizeof(float)); break;
    case 3: ChangeRole(true, true); break;
    case 4: ChangeRole(false, true); break;
    case 6: {
      // A block that would not fit the reference buffer keeps the old size.
      const int64_t block = int64_t(*value) / 100 * 2;
      // Rate and block size change together or not at all: 48000 gives 960, while a rate below 100
      // gives a block of 0 and is refused.
      if (*value > 0 && block > 0 && block <= int64_t(kReferBufferSamples)) {
        m_referSampleRate = uint32_t(*value);
        m_referBlockSize = uint32_t(block);
      }
      break;
    }
    default: break;
  }
}

// Hands the current task the address of m_hingeAngle, not the angle, written as a number. The
// address holds only in this process and while this engine lives, so the task must not use it
// after that.
void DefaultAudioProcessEngine::UpdateHingeParam() {
  void* task = CurrentSlot().task;
  ModeAttr attr;
  if (!task || !m_modelSet || !m_modelSet->GetModeAttr(m_sevCurrState.mode, attr)) return;
  const std::string text = compact(nlohmann::json{
      {attr.selected.candidate.module_name,
       {{"hinge", uint64_t(reinterpret_cast<uintptr_t>(&m_hingeAngle))},
        {"current_model_type", attr.selected.candidate.model_type}}}});
  if (Voxpipe().set_module_parameter) Voxpipe().set_module_parameter(task, text.c_str());
  LogPrint(m_logTag.c_str(), 8, 0, "SetPipleLineParaAddr: %s", text.c_str());
}

}  // namespace micfx
