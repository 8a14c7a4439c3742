#include "DefaultAudioProcessEngine.h"

#include <nlohmann/json.hpp>

#include "LogPrint.h"

namespace micfx {

DefaultAudioProcessEngine::DefaultAudioProcessEngine(std::string logTag, std::string captureId)
    : m_logTag(std::move(logTag)), m_capture_id(std::move(captureId)),
      m_config(GlobalApoConfig()) {}

void SetConfigValue(DefaultAudioProcessEngine& engine, int number, const std::string& key,
                    int value) {
  const char* section = nullptr;
  switch (number) {
    case 6:
    case 11: section = "post_bt"; break;
    case 10: section = "post_3.5"; break;
    case 14:
    case 15: section = "post_usb"; break;
    default: return;
  }
  std::string& text = engine.m_pipelineSlots[size_t(number)].pipelineJson;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    LogPrint(engine.m_logTag.c_str(), 9, 0, "[SetConfigValue] json::parse failed");
    return;
  }
  if (!doc.is_object()) return;
  auto merge = doc.find("merge_params");
  if (merge == doc.end() || !merge->is_object()) return;
  auto sw = merge->find(section);
  if (sw != merge->end() && sw->is_boolean() && sw->get<bool>()) return;
  if (!merge->contains(key)) return;
  (*merge)[key] = value;
  text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace micfx
