#include "ModelSet.h"

#include "LogPrint.h"

namespace micfx {

bool CModelSetBase::GetModeAttr(std::string mode, ModeAttr& attr) const {
  auto it = m_modeAttrs.find(mode);
  if (it == m_modeAttrs.end()) {
    LogPrint("msets_log", 8, 0, "[GetModeAttr] Not support: %s", mode.c_str());
    return false;
  }
  attr = it->second;
  return true;
}

std::string CModelSetBase::GetModelSettingByMode(std::string mode) const {
  auto it = m_modeAttrs.find(mode);
  if (it == m_modeAttrs.end()) {
    LogPrint("msets_log", 8, 0, "[GetModelSettingByMode] Not support: %s", mode.c_str());
    return {};
  }
  return it->second.model_setting;
}

#define MICFX_EMPTY_SET(Class)                                               \
  bool Class::InitModelMap(std::string endpointId, AddressParams, ParamRefs) { \
    m_endpointId = std::move(endpointId);                                    \
    return true;                                                             \
  }
MICFX_EMPTY_SET(CModelSetInter)
MICFX_EMPTY_SET(CModelSetPoint5)
MICFX_EMPTY_SET(CModelSetBT)
MICFX_EMPTY_SET(CModelSetUSB)
#undef MICFX_EMPTY_SET

}  // namespace micfx
