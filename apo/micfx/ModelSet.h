// What the capture engine asks of a model set: per service mode, the module
// that runs it, its microphone count, its parameter texts and whether the
// mode's pipeline runs on the engine's own task.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace micfx {

struct ModelCandidate {
  int32_t model_type = 0;  // 32, 37, 117 and 118 mix a second endpoint in
  int32_t channels = 0;    // 4: four-microphone pipeline
  std::string module_name;
  std::string mode;
};

struct SelectedModel {
  std::string model_path;
  ModelCandidate candidate;
  bool found = false;
};

// The part of a mode's attributes that a pipeline slot keeps.
using ModelSetting = SelectedModel;

struct ModeAttr {
  SelectedModel selected;
  std::string model_setting;  // sent when the service switches to the mode
  std::string group_setting;  // param of the noise-suppression node
  bool issync = true;         // the mode's pipeline runs on the engine's task
};

using AddressParams = std::map<std::string, uint64_t>;
using ParamRefs = std::map<std::string, std::pair<std::string, uint64_t>>;

class CModelSetBase {
 public:
  virtual ~CModelSetBase() = default;
  virtual bool InitModelMap(std::string endpointId, AddressParams addresses, ParamRefs refs) = 0;

  // A copy of the mode's attributes; false (output untouched) when the set
  // lacks the mode.
  bool GetModeAttr(std::string mode, ModeAttr& attr) const;
  // The mode's model-setting text; "" when the set lacks the mode.
  std::string GetModelSettingByMode(std::string mode) const;

  int32_t m_convertStrategy = 1;
  bool m_deleteTaskOnRelease = true;

 protected:
  std::string m_endpointId;
  std::map<std::string, ModeAttr> m_modeAttrs;
};

// The sets of the four endpoint families; their model tables come later,
// until then they hold no mode.
class CModelSetInter : public CModelSetBase {
 public:
  bool InitModelMap(std::string endpointId, AddressParams, ParamRefs) override;
};
class CModelSetPoint5 : public CModelSetBase {
 public:
  bool InitModelMap(std::string endpointId, AddressParams, ParamRefs) override;
};
class CModelSetBT : public CModelSetBase {
 public:
  bool InitModelMap(std::string endpointId, AddressParams, ParamRefs) override;
};
class CModelSetUSB : public CModelSetBase {
 public:
  bool InitModelMap(std::string endpointId, AddressParams, ParamRefs) override;
};

}  // namespace micfx
