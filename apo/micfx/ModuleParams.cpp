// Settings the engine gives the gain-control, equaliser, dynamic-range and
// echo-cancellation modules, and the choice of model set and task pool.
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <vector>

#include "DefaultAudioProcessEngine.h"
#include "LogPrint.h"
#include "VoxpipeApi.h"

namespace micfx {

namespace {
// Builds the JSON parameter texts that the modules take, and picks the model set and task pool for
// the endpoint type. CreateModelSet leaves the dynamic-range and equaliser texts and their support
// flags in members; ConstructPipeline reads them while laying out its chains, so CreateModelSet
// has to run first. The echo-cancellation texts travel separately: the volume text is returned to
// the caller, the deep-AEC switch goes straight to the task in the current mode's slot.
constexpr size_t kEqRecordBytes = 48;  // six little-endian doubles

// Invalid UTF-8 in a string becomes the replacement character; under the default handler dump()
// would throw.
std::string compact(const nlohmann::json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

double read_le_double(const unsigned char* p) {
  uint64_t bits = 0;
  // Starts at p[7], the most significant byte, so the result does not depend on the host's byte
  // order.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
}  // namespace

std::string DefaultAudioProcessEngine::BuildAgcParam() {
  nlohmann::json doc;
  doc["qorvak_levelguard"] = {{"m_agc_cpsg", m_config.agc_gaind_b},
                              {"m_levelDbfs", m_config.agc_level}};
  const std::string text = compact(doc);
  LogPrint(m_logTag.c_str(), 8, 0, "AGC json string: [%s]", text.c_str());
  return text;
}

// On false, text is untouched. A matching but empty file still succeeds, with eq_num 0 and no
// eq_iirs key.
bool DefaultAudioProcessEngine::BuildEqParam(std::string& text) {
  const std::string path = FindConfigFile(m_config.config_dir, "QOR_EQ*.bin");
  // Without a matching file there is nothing to open (the folder alone
  // would open on Linux and read as an empty equaliser).
  FILE* f = nullptr;
  if (!path.empty()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) f = std::fopen(path.c_str(), "rb");
  }
  if (!f) {
    LogPrint(m_logTag.c_str(), 8, 0, "QOR_EQ.bin open failed or does not exit");
    return false;
  }
  nlohmann::json iirs = nlohmann::json::array();
  unsigned char record[kEqRecordBytes];
  // A short last record ends the loop and is dropped: a 100-byte file gives two records and its
  // last 4 bytes are ignored.
  while (std::fread(record, 1, kEqRecordBytes, f) == kEqRecordBytes) {
    double v[6];
    for (int i = 0; i < 6; ++i) v[i] = read_le_double(record + 8 * i);
    LogPrint(m_logTag.c_str(), 8, 0, "irr_para [ %.3f ][ %.3f ][ %.3f ][ %.3f ][ %.3f ][ %.3f ]",
             v[0], v[1], v[2], v[3], v[4], v[5]);
    iirs.push_back({v[0], v[1], v[2], v[3], v[4], v[5]});
  }
  std::fclose(f);
  nlohmann::json eq;
  eq["eq_num"] = static_cast<unsigned>(iirs.size());
  if (!iirs.empty()) eq["eq_iirs"] = iirs;
  text = compact(nlohmann::json{{"qorvak_toneguard", eq}});
  LogPrint(m_logTag.c_str(), 8, 0, "eq json string: [%s]", text.c_str());
  return true;
}

std::shared_ptr<CModelSetBase> DefaultAudioProcessEngine::CreateModelSet() {
  auto drc = m_config.drc_map.find(m_deviceType);
  // A type missing from drc_map leaves is_support_drc and m_drcParam as they were.
  if (drc != m_config.drc_map.end()) {
    is_support_drc = true;
    nlohmann::json doc;
    doc["qorvak_rangeguard"] = {{"is_opened", m_drcSwitch},
                                {"drc_gain", double(drc->second.drc_gain)},
                                {"drc_threshold", double(drc->second.drc_threshold)},
                                {"drc_threshold_comp", double(drc->second.drc_threshold_comp)},
                                {"post_gain", drc->second.post_gain}};
    m_drcParam = compact(doc);
  }
  std::shared_ptr<CModelSetBase> set;
  if (m_deviceType == "3.5mm") {
    set = std::make_shared<CModelSetPoint5>(m_config, m_services.client);
    m_pTaskManager = &Point5TaskManager();
  } else if (m_deviceType == "bt") {
    set = std::make_shared<CModelSetBT>(m_config, m_services.client);
    m_pTaskManager = &BtTaskManager();
  } else if (m_deviceType == "usb") {
    set = std::make_shared<CModelSetUSB>(m_config, m_services.client);
    m_pTaskManager = &UsbTaskManager();
  } else {
    // Types not named above, "unknown" among them, land here. Only this branch looks for an
    // equaliser file.
    set = std::make_shared<CModelSetInter>(m_config, m_services.client);
    m_pTaskManager = &InterTaskManager();
    is_support_eq = BuildEqParam(m_eqParam);
    LogPrint(m_logTag.c_str(), 8, 0, "is_support_drc = %d, is_support_eq = %d",
             is_support_drc ? 1 : 0, is_support_eq ? 1 : 0);
  }
  return set;
}

std::string DefaultAudioProcessEngine::BuildAecVolumeParam(int volume) {
  return compact(nlohmann::json{{"qorvak_echoguard", {{"volume_value", volume}}}});
}

void DefaultAudioProcessEngine::EnableDeepAecFunc() {
  if (!m_config.smc_aec) {
    LogPrint(m_logTag.c_str(), 8, 0, "EnableDeepAecFunc exit, Config::smc_aec = [%d]", 0);
    return;
  }
  // Type "unknown" in mode "shared" sends true; the same type in "special", or type "usb" in
  // whatever mode, sends false. The false is sent too, so a mode change can switch the function
  // off.
  const bool enable = m_sevCurrState.mode != "special" && m_deviceType == "unknown";
  const std::string text = compact(nlohmann::json{{"ALL_MODULE", {{"EnableDeepAec", enable}}}});
  LogPrint(m_logTag.c_str(), 8, 0, "EnableDeepAecFunc exit, enable = [%d], m_sevCurrState.mode = [%s]",
           enable ? 1 : 0, m_sevCurrState.mode.c_str());
  void* task = m_pipelineSlots[size_t(PipelineNumber(m_sevCurrState.mode))].task;
  // Without a task in the slot, or without this library entry point, nothing is sent, although the
  // line above is already logged.
  if (task && Voxpipe().set_module_parameter) Voxpipe().set_module_parameter(task, text.c_str());
}

}  // namespace micfx
