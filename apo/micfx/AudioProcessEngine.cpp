#include "AudioProcessEngine.h"

#include "LogPrint.h"

namespace micfx {
namespace {

// Every engine reads the document anew and keeps its own copy: a later load
// never changes an engine that is running.
ApoConfig LoadedConfig() {
  LoadConfigFile();
  return CopyApoConfig();
}

}  // namespace

AudioProcessEngine::AudioProcessEngine(std::string logTag, std::string captureId,
                                       bool constructFlag)
    : m_config(LoadedConfig()),
      m_logTag(std::move(logTag)),
      m_capture_id(std::move(captureId)),
      m_constructFlag(constructFlag) {}

AudioProcessEngine::~AudioProcessEngine() {
  LogPrint(m_logTag.c_str(), 9, 0, "~AudioProcessEngine()");
}

void AudioProcessEngine::SetCallback(int index, Callback callback) {
  if (index < 0 || index >= kCallbackSlots) return;
  m_callbacks[size_t(index)] = std::move(callback);
}

void AudioProcessEngine::SetApoInfo(uint32_t apoId, int32_t modeIndex) {
  m_apoid = apoId;
  m_modeIndex = modeIndex;
}

}  // namespace micfx
