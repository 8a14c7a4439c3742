// The downlink configuration, read from the installed QOR_CG_* document,
// and what is derived from it and from the model files in the same folder:
// the model chosen for each downlink mode and the parameter text handed to
// its module. Process-wide; rebuilt in full at every task request.
#pragma once
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace spkfx {

// Folder of the configuration document and of the model files.
inline constexpr const char* kDownlinkConfigFolder = "C:\\Windows\\System32\\QorvakConfig\\";

struct DownlinkConfig {
  std::string device = "CPU";
  std::string ovDevice = "GNA_HW";
  std::string testMode;
  bool fakeGain = false;
  float defaultGain = 0.0f;
  float defaultMaskValue = 1.0f;
  bool enableLowFrequency = true;
  bool multiInstance = false;
  std::string supportedFunctions;  // compact JSON text of the value
  bool async = false;              // "sync_alg" held "downlink_ns"; never set back
};

// One row of the built-in candidate table; rows order field by field.
struct ModelCandidate {
  int32_t modelType = 0;
  std::string device;
  std::string pattern;
  int32_t channels = 0;
  std::string moduleName;
  std::string modeName;
  int32_t level = 0;
  auto operator<=>(const ModelCandidate&) const = default;
};

// The model a mode runs; kept until a later choice for the mode replaces it.
struct ModelChoice {
  std::string path;
  std::string device;
  int32_t modelType = 0;
  int32_t level = 0;
};

// Reads the document; a missing or malformed file keeps every value, and a
// key of another type than expected keeps its own.
void LoadDownlinkConfig();
DownlinkConfig CurrentDownlinkConfig();
bool DownlinkAsync();

// LoadDownlinkConfig, the candidate table, SelectModels.
void InitModelTables();
void SelectModels();
// The first row (in table order) of the model type; the level takes no part.
ModelCandidate FindModelRecord(int modelType, int level);
// The row of the mode's choice, or an empty record.
ModelCandidate GetModelRecord(const std::string& mode);
// Rebuilds the parameter texts from the choices.
void BuildModuleParams(uint64_t spkEm);

std::optional<std::string> ModuleParamText(const std::string& mode);
std::map<std::string, ModelChoice> ModelChoices();

// Back to the state of a freshly loaded library (tests only).
void ResetDownlinkConfigForTesting();

}  // namespace spkfx
