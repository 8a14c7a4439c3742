// The default capture engine's set-up state: model set, task pool, module
// parameter documents and the pipeline document of every service mode.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "ApoConfig.h"
#include "ModelSet.h"
#include "PipelineDescription.h"
#include "PipelineModules.h"
#include "TaskManager.h"

namespace micfx {

struct PipelineSlot {
  std::string pipelineJson;
  std::string modelSettingText;
  bool isRefer = true;  // the slot's pipeline takes the echo reference
  void* task = nullptr;
  ModelSetting modelSetting;
};

struct ServiceState {
  std::string mode;
};

class DefaultAudioProcessEngine {
 public:
  static constexpr int kPipelineCount = 25;

  // Copies the process-wide configuration values.
  DefaultAudioProcessEngine(std::string logTag, std::string captureId);

  // Module parameter documents.
  std::string BuildAgcParam();
  bool BuildEqParam(std::string& text);
  std::shared_ptr<CModelSetBase> CreateModelSet();
  std::string BuildAecVolumeParam(int volume);
  void EnableDeepAecFunc();

  // Pipeline documents by mode.
  void ConstructPipeline();
  void InitPipelineNumberMap();
  std::string GeneratePipeline(const std::string& mode, const ModulePtr& extra = nullptr);
  // The number of a mode; a missing name is added with 0.
  int PipelineNumber(const std::string& mode) { return m_mode_mapto_pipeline[mode]; }

  std::string m_logTag;
  std::string m_capture_id;
  std::string m_deviceType;  // connection type, lower-cased
  ApoConfig m_config;

  uint32_t m_inputChannels = 2;
  uint32_t m_referChannels = 2;
  uint32_t m_deviceSampleRate = 48000;

  void* m_task = nullptr;
  std::shared_ptr<CModelSetBase> m_modelSet;
  CTaskManager* m_pTaskManager = nullptr;
  ServiceState m_sevCurrState;

  bool is_support_drc = false;
  std::string m_drcParam;
  int32_t m_drcSwitch = 1;
  bool is_support_eq = false;
  std::string m_eqParam;

  std::array<PipelineSlot, kPipelineCount> m_pipelineSlots;
  std::unordered_map<std::string, int> m_mode_mapto_pipeline;

  // Nodes and records of the last construction, shared by its chains.
  struct Nodes {
    ModulePtr input, output, aec, cns, gns2, gns4, pfA2, pfH2, separation, agc, drc, tdns, eq;
  } m_nodes;
  common_param m_commonParam2;
  common_param m_commonParam4;
  io_desc m_ioDesc;
};

// Sets the integer member `key` of the merge_params of one post-gain slot
// (6, 10, 11, 14, 15; others are left) unless the slot's section switch
// ("post_bt", "post_3.5", "post_usb") is true.
void SetConfigValue(DefaultAudioProcessEngine& engine, int number, const std::string& key,
                    int value);

}  // namespace micfx
