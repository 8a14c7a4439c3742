#include "RawAudioProcessEngine.h"

#include <cctype>
#include <cstring>

#include "DefaultAudioProcessEngine.h"
#include "LogPrint.h"
#include "MicGain.h"
#include "WfcChannelCopy.h"

namespace micfx {

RawAudioProcessEngine::RawAudioProcessEngine(std::string logTag, std::string captureId)
    : AudioProcessEngine(std::move(logTag), std::move(captureId), true),
      m_services(GetEngineServices()) {}

RawAudioProcessEngine::~RawAudioProcessEngine() { m_query.Stop(); }

int RawAudioProcessEngine::InitEngine(uint32_t inputChannels, uint32_t referChannels,
                                      uint32_t sampleRate, uint32_t initRecordSize,
                                      uint32_t maxFrameCount, int32_t isAsync) {
  const char* tag = m_logTag.c_str();
  ServiceClient* client = m_services.client.get();
  // 1. to 4. The service's values are read again at every initialisation.
  if (client) client->GetUIVersion(m_uiVersion);
  if (m_callbacks[1]) m_callbacks[1](&m_dumpSwitch);
  if (client) client->GetHeadSetStatus(m_headset);
  LogPrint(tag, 8, 0, "Headset status [%d]", m_headset.headset_is_default_mic ? 1 : 0);
  std::string type;
  if (client) client->GetDeviceType(m_capture_id, type);
  for (char& c : type) c = char(std::tolower(uint8_t(c)));
  m_deviceType = type.empty() ? "unknown" : type;
  // 5.
  m_inputChannels = m_iInitInputChannels = inputChannels;
  if (client && !m_query.Running() &&
      !m_query.Start([this](const RawQuery&, RawAnswer& a) { AskService(a); }))
    LogPrint(tag, 4, 0, "cannot start the service worker: the RAW switch stays");
  // 6. A second initialisation leaves the inner engine as it is.
  if (m_inner) return 0;
  // 7. The raw engine's own flag chooses: always the full default engine.
  m_inner = MakeDefaultEngine("raw", m_capture_id, m_constructFlag);
  // 8. Callback 2 stays with this engine: the inner one never reports.
  m_inner->SetMouthPhotoPath(m_mouthPhotoPath);
  m_inner->SetCallback(1, m_callbacks[1]);
  // 9.
  m_inner->InitEngine(inputChannels, referChannels, sampleRate, initRecordSize, maxFrameCount,
                      isAsync);
  m_task = m_inner->m_task;
  return 0;
}

// On the worker: a failed read counts as enabled, and a failed GetAlgParams
// leaves the last answer in place.
void RawAudioProcessEngine::AskService(RawAnswer& a) {
  ServiceClient* client = m_services.client.get();
  int32_t enabled = 1;
  if (client) client->GeneralGet("uplink__enhansementenabled", enabled, m_capture_id);
  a.enhancementOff = enabled == 0;
  if (a.enhancementOff) return;
  if (client) client->GetAlgParams("apo_uplink", m_reply, m_capture_id, 0);
  a.rawEnable = m_reply.raw_enable;
  a.wfcActivate = m_reply.wfc_activate;
}

bool RawAudioProcessEngine::UpdataMode() {
  if (m_config.raw_process) {
    m_rawEnable = true;
  } else if (m_uiVersion == "AIO") {
    m_rawEnable = true;
  } else {
    // The service is asked off the audio thread; its answer is taken one
    // buffer later (or when it comes).
    if (const RawAnswer* a = m_query.Answer()) {
      m_rawEnable = !a->enhancementOff && a->rawEnable;
      if (!a->enhancementOff) m_wfc_activate = a->wfcActivate;
      m_query.Taken();
    }
    m_queryCounter = (m_queryCounter + 1) % kQueryInterval;
    // While the last query is still out, this one is folded into it.
    if (m_queryCounter == 0) m_query.Request(RawQuery{});
  }
  // On every call, not only on a change: the APO puts the instance back
  // into its list or takes it out.
  if (m_callbacks[2]) m_callbacks[2](&m_rawEnable);
  LogPrint(m_logTag.c_str(), 8, 0, "UpdataMode: Query raw enable: [%d]", m_rawEnable ? 1 : 0);
  return m_rawEnable;
}

void RawAudioProcessEngine::AsyncWriteNearInput(float* samples, uint32_t* count) {
  if (!samples || !count) return;
  const char* tag = m_logTag.c_str();
  if (UpdataMode()) {
    if (m_inner) {
      m_inner->m_captureMasterLevelDb = m_captureMasterLevelDb;
      m_inner->m_renderMasterLevel = m_renderMasterLevel;
      m_inner->m_nearTimeValid = m_nearTimeValid;
      m_inner->m_nearTime = m_nearTime;
      m_inner->AsyncWriteNearInput(samples, count);
    }
    return;
  }
  const uint32_t n = *count;
  // The real-time path may hand over one sample more than the buffer holds:
  // such a block passes as it is.
  m_passUntouched = n > kMaxSamples;
  if (m_passUntouched) {
    LogPrint(tag, 4, 0, "The input data size is too large to be processed");
    return;
  }
  float* buffer = m_nearBuffer.data();
  std::memcpy(buffer, samples, size_t(n) * sizeof(float));
  if (m_config.wfc_cam && m_inputChannels == 4) {
    LogPrint(tag, 8, 0, "raw mode wfc logic: m_wfc_activate = %d", m_wfc_activate ? 1 : 0);
    WfcChannelCopy(buffer, int(n / m_inputChannels), 4, m_wfc_activate);
  }
  const MicGain gain = EndpointMicGain(m_config, m_deviceType, m_captureMasterLevelDb);
  if (gain.applies && m_deviceType == "3.5mm" && m_config.rtk_gain)
    LogPrint(tag, 8, 0, "rtk_gain  =  %f  Config::default_gain = %f ", double(gain.db),
             double(m_config.default_gain));
  if (gain.applies && gain.db != 0.0f)
    DefaultAudioProcessEngine::AdjustGain(buffer, gain.db, 0.0f, n);
}

void RawAudioProcessEngine::AsyncWriteFarInput(float* samples, uint32_t* count) {
  // While the stream passes through, the reference is dropped.
  if (m_rawEnable && m_inner) m_inner->AsyncWriteFarInput(samples, count);
}

void RawAudioProcessEngine::AsyncReadOutput(float* samples, uint32_t* count) {
  if (m_rawEnable) {
    if (m_inner) m_inner->AsyncReadOutput(samples, count);
    return;
  }
  if (!samples || !count || m_passUntouched || *count > kMaxSamples) return;
  std::memcpy(samples, m_nearBuffer.data(), size_t(*count) * sizeof(float));
}

void RawAudioProcessEngine::SetMouthPhotoPath(uint64_t address) {
  m_mouthPhotoPath = address;
  if (m_inner) m_inner->SetMouthPhotoPath(address);
}

void RawAudioProcessEngine::SetCameraUseStatus(int32_t status) {
  if (m_inner) m_inner->SetCameraUseStatus(status);
}

void RawAudioProcessEngine::Notify(int32_t type, int32_t* value) {
  if (m_inner) m_inner->Notify(type, value);
}

void RawAudioProcessEngine::TakeRole(int32_t type) {
  if (m_inner) m_inner->TakeRole(type);
}

void RawAudioProcessEngine::SetApoInfo(uint32_t apoId, int32_t modeIndex) {
  AudioProcessEngine::SetApoInfo(apoId, modeIndex);
  if (m_inner) m_inner->SetApoInfo(apoId, modeIndex);
}

}  // namespace micfx
