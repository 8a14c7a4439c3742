// What the capture engine asks of a model set: per service mode, the module
// that runs it, its microphone count, its parameter texts and whether the
// mode's pipeline runs on the engine's own task. A set chooses each mode's
// model from the endpoint's supported functions, the model files installed
// in the configuration folder and a few configuration values.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ApoConfig.h"
#include "EngineServices.h"

namespace micfx {

// A named address inside the audio engine's process; empty name or zero
// value: none.
struct ModelSetEntry {
  std::string name;
  uint64_t value = 0;
};

// One row of a model table.
struct ModelCandidate {
  int32_t model_type = 0;  // 32, 37, 117 and 118 mix a second endpoint in
  std::string device;      // "VPU" or "CPU", carried only
  std::string model_pattern;
  int32_t channels = 0;  // 4: four-microphone pipeline
  std::string module_name;
  std::string mode;
  std::string mic;
  int32_t priority = 0;  // the largest among a mode's installed rows wins
  ModelSetEntry param;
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
// Feature key ("voiceid", "camera", "private_reg") to the address the rows
// of that feature carry.
using ParamRefs = std::map<std::string, ModelSetEntry>;

class CModelSetBase {
 public:
  // The process's configuration and service client.
  CModelSetBase();
  CModelSetBase(ApoConfig config, std::shared_ptr<ServiceClient> client);
  virtual ~CModelSetBase() = default;
  // False only when the supported-function request failed.
  virtual bool InitModelMap(std::string endpointId, AddressParams addresses, ParamRefs refs) = 0;

  // The installed row of mode with the largest priority (the earliest among
  // equals); false, output untouched, when none is installed.
  bool SearchModelByMode(std::string mode, std::vector<ModelCandidate> candidates,
                         SelectedModel& out);
  // A copy of the mode's attributes; false (output untouched) when the set
  // lacks the mode.
  bool GetModeAttr(std::string mode, ModeAttr& attr) const;
  // The mode's model-setting text; "" when the set lacks the mode.
  std::string GetModelSettingByMode(std::string mode) const;
  // The mode's entry of the last selection (never the traditional modes).
  bool GetSelectedModeAttrByMode(std::string mode, SelectedModel& out) const;
  // Turns selected models into the modes' module parameter documents.
  void GernarateSettins(std::vector<SelectedModel> selected, double mask, AddressParams addresses);

  const std::vector<SelectedModel>& SelectedModels() const { return m_selectedModels; }

  int32_t m_convertStrategy = 1;
  bool m_deleteTaskOnRelease = true;

 protected:
  // Asks for the endpoint's supported functions (with link "apo_uplink");
  // on failure logs failLine under tag.
  bool RequestFunctions(const char* tag, const char* failLine, std::string& functions);
  // Appends the "common" model unless several instances run.
  void AddCommonModel();
  // "shared_trad" and "private_trad", with their own documents, when the
  // configuration holds their mask value.
  void TraditionalLookup();
  // Searches mode and appends what it finds to the selected list.
  void SearchAndKeep(const std::string& mode, const std::vector<ModelCandidate>& table);

  ApoConfig m_config;
  std::shared_ptr<ServiceClient> m_client;
  std::string m_endpointId;
  std::vector<SelectedModel> m_selectedModels;
  std::map<std::string, ModeAttr> m_modeAttrs;
};

// The sets of the four endpoint families and of the SPEECH engine.
class CModelSetInter : public CModelSetBase {
 public:
  using CModelSetBase::CModelSetBase;
  bool InitModelMap(std::string endpointId, AddressParams, ParamRefs) override;
};
class CModelSetPoint5 : public CModelSetBase {
 public:
  using CModelSetBase::CModelSetBase;
  bool InitModelMap(std::string endpointId, AddressParams, ParamRefs) override;
};
class CModelSetBT : public CModelSetBase {
 public:
  using CModelSetBase::CModelSetBase;
  bool InitModelMap(std::string endpointId, AddressParams, ParamRefs) override;
};
class CModelSetUSB : public CModelSetBase {
 public:
  using CModelSetBase::CModelSetBase;
  bool InitModelMap(std::string endpointId, AddressParams, ParamRefs) override;
};
class CModelSetSpeech : public CModelSetBase {
 public:
  using CModelSetBase::CModelSetBase;
  bool InitModelMap(std::string endpointId, AddressParams, ParamRefs) override;
};

// The hardware id of the USB monitor whose microphone array has models of
// its own.
inline constexpr char kUsbMonitorHardwareId[] = "VID_3A7C&PID_0D41";

}  // namespace micfx
