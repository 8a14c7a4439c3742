/*
 * Reads the downlink settings, picks a model file for the "enable" mode and builds the JSON
 * parameter texts. All of it lives in one State behind g_mu: loading fills config, candidate rows
 * are matched against files in the configuration folder, the winner goes into choices, and
 * BuildModuleParams turns choices into texts. InitModelTables must therefore run before
 * BuildModuleParams, and that before ModuleParamText. Functions ending in Locked expect g_mu to be
 * held; the public ones take it and must not be called with it held, as the mutex is not
 * recursive.
 */
#include "Config.h"

#include <cstdarg>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "ApoConfig.h"
#include "DownlinkLog.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace spkfx {
namespace {

using nlohmann::json;

constexpr const char* kConfigSource = "Config.cpp";

// choices and texts are keyed by mode name; texts can also hold "common", which has no choice of
// its own.
struct State {
  DownlinkConfig config;
  std::set<ModelCandidate> candidates;
  std::map<std::string, ModelChoice> choices;
  std::map<std::string, std::string> texts;
};

// Guards every value below; the task manager's mutex sits above it, so the
// tables are also never rebuilt by two requests at once.
std::mutex g_mu;
State& TheState() {
  static State s;
  return s;
}

void Log(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(int line, const char* format, ...) {
  if (!IsDownlinkLogEnabled()) return;
  va_list args;
  va_start(args, format);
  DownlinkTraceLog().Write(kConfigSource, line, 0, false, format, args);
  va_end(args);
}

void SkipKey(const char* key, const json& value) {
  Log(__LINE__, "ignore config key %s: unexpected type %s", key, value.type_name());
}

// Overwrites only the keys it finds, on top of the values c already holds, so a key removed from
// the document keeps its last value until the state is reset.
void LoadLocked(DownlinkConfig& c) {
  const std::string name = micfx::FindFirstMatchingFile(std::string(kDownlinkConfigFolder) + "\\QOR_CG_*");
  std::string text;
  int error = 0;
  if (platform::read_whole_file(platform::native_path(std::string(kDownlinkConfigFolder) + name), false, &text,
                                &error) != platform::ReadResult::kOk) {
    Log(__LINE__, "failed to open config file.");
    return;
  }
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    Log(__LINE__, "parse config failed with bad format");
    return;
  }
  if (!doc.is_object()) return;
  // A key of an unexpected type is passed over: it keeps what it had.
  if (auto it = doc.find("device"); it != doc.end()) {
    if (it->is_string()) {
      c.device = it->get<std::string>();
      Log(__LINE__, "Device = %s", c.device.c_str());
    } else {
      SkipKey("device", *it);
    }
  }
  if (auto it = doc.find("ov_device"); it != doc.end()) {
    // Here a value of another type is not passed over: everything but the text "CPU" gives "GNA".
    // The earlier value stays only when the key is absent.
    c.ovDevice = (it->is_string() && it->get_ref<const std::string&>() == "CPU") ? "CPU" : "GNA";
    Log(__LINE__, "Set openvino model device to %s", c.ovDevice.c_str());
  }
  if (auto it = doc.find("test_mode"); it != doc.end()) {
    if (it->is_string()) {
      c.testMode = it->get<std::string>();
      Log(__LINE__, "Enter %s test mode.", c.testMode.c_str());
    } else {
      SkipKey("test_mode", *it);
    }
  }
  if (auto it = doc.find("fake_gain"); it != doc.end()) {
    if (it->is_boolean()) {
      c.fakeGain = it->get<bool>();
      Log(__LINE__, "Fake gain = %d", c.fakeGain ? 1 : 0);
    } else {
      SkipKey("fake_gain", *it);
    }
  }
  // Booleans count as numbers: true gives 1.0 and false 0.0. For a value that is neither, out is
  // left alone and false is returned.
  auto number = [](const json& v, float* out) {
    if (v.is_boolean()) *out = v.get<bool>() ? 1.0f : 0.0f;
    else if (v.is_number()) *out = v.get<float>();
    else return false;
    return true;
  };
  if (auto it = doc.find("default_gain"); it != doc.end()) {
    if (number(*it, &c.defaultGain))
      Log(__LINE__, "Set mic gain of default mode to %f ", double(c.defaultGain));
    else
      SkipKey("default_gain", *it);
  }
  if (auto it = doc.find("default_mask_value"); it != doc.end()) {
    if (number(*it, &c.defaultMaskValue))
      Log(__LINE__, "Set default mode mask value = %f", double(c.defaultMaskValue));
    else
      SkipKey("default_mask_value", *it);
  }
  for (auto [key, field] : {std::pair{"enable_low_frequency", &c.enableLowFrequency},
                            std::pair{"multi_instance", &c.multiInstance}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (it->is_boolean())
      *field = it->get<bool>();
    else
      SkipKey(key, *it);
  }
  // Kept as text whatever its type, because SelectModelsLocked only searches it for the word
  // downlink; a list holding "downlink" and the lone text both pass.
  if (auto it = doc.find("supported_functions"); it != doc.end()) c.supportedFunctions = it->dump();
  if (auto it = doc.find("sync_alg"); it != doc.end()) {
    // A lone text counts as a list of one.
    const json list = it->is_string() ? json::array({*it}) : *it;
    if (!list.is_array()) {
      SkipKey("sync_alg", *it);
    } else {
      for (const json& e : list) {
        if (!e.is_string()) {
          SkipKey("sync_alg element", e);
          continue;
        }
        if (e.get_ref<const std::string&>() == "downlink_ns") {
          // Only ever switched on here: later elements are not looked at, and a document without
          // the name leaves an earlier true in place.
          c.async = true;
          break;
        }
      }
    }
  }
}

// The set compares whole rows, so filling it again at each InitModelTables call adds no
// duplicates.
void FillCandidatesLocked(State& s) {
  struct Row {
    int level, type;
    const char *device, *pattern, *module;
  };
  // Columns are level, model type, device, file pattern and module. The set sorts by type, device
  // and pattern instead, so the level 8 row comes first: within type 14, QOR_NS_DS1M sorts before
  // QOR_NS_S1M.
  static constexpr Row kRows[] = {
      {1, 14, "VPU", "QOR_NS_S1M*.vpu", "qorvak_accelnr"},
      {2, 14, "VPU", "QOR_NS_S1M*.crypt", "qorvak_accelnr"},
      {3, 17, "VPU", "QOR_BWE_M*.vpu", "qorvak_accelnr"},
      {4, 17, "VPU", "QOR_BWE_M*.crypt", "qorvak_accelnr"},
      {5, 104, "CPU", "QOR_NS_S1M_C*.raw", "qorvak_hostnr"},
      {6, 102, "CPU", "QOR_SMIC_M_C.raw", "qorvak_hostnr"},
      {7, 111, "CPU", "QOR_BWE_M_C.raw", "qorvak_hostnr"},
      {8, 14, "VPU", "QOR_NS_DS1M*.vpu", "qorvak_accelnr"},
      {9, 104, "CPU", "QOR_NS_DS1M_C*.raw", "qorvak_hostnr"},
  };
  for (const Row& r : kRows) s.candidates.insert({r.type, r.device, r.pattern, 2, r.module, "enable", r.level});
}

// Keeps the candidates whose file is found, then takes the highest level. The early returns that
// find no model leave an earlier choice for the mode untouched.
void SelectModelsLocked(State& s) {
  if (s.config.supportedFunctions.find("downlink") == std::string::npos) return;
  const std::string mode = "enable";
  const std::string folder = kDownlinkConfigFolder;
  std::vector<ModelChoice> accepted;
  for (const ModelCandidate& row : s.candidates) {
    if (row.modeName != mode) continue;
    const std::string name = micfx::FindFirstMatchingFile(folder + row.pattern);
    if (name.empty()) continue;
    // With a device other than CPU, names containing _M_C are dropped, such as QOR_SMIC_M_C.raw
    // and QOR_BWE_M_C.raw. The S1M_C part of the type 104 names does not match, having no
    // underscore before the M.
    if (s.config.device != "CPU" && name.find("_M_C") != std::string::npos) {
      Log(__LINE__, "ignore %s", name.c_str());
      continue;
    }
    accepted.push_back({folder + name, row.device, row.modelType, row.level});
    Log(__LINE__, "model_name_prefix = %s, level = %d", row.pattern.c_str(), row.level);
  }
  if (accepted.empty()) {
    Log(__LINE__, "[%s] No model config", mode.c_str());
    return;
  }
  if (accepted.size() == 1) {
    s.choices[mode] = accepted.front();
    Log(__LINE__, "valid model: %d,%s,%s", accepted.front().modelType, mode.c_str(), accepted.front().path.c_str());
    return;
  }
  // Moves only to a strictly higher level, so a tie keeps the earlier row. With levels 8, 1 and 4
  // accepted in that order, 8 stays.
  size_t best = 0;
  for (size_t i = 1; i < accepted.size(); ++i) {
    if (accepted[i].level == accepted[best].level)
      Log(__LINE__, "MG.level = %d, idx = %d", accepted[i].level, int(i));
    else if (accepted[i].level > accepted[best].level)
      best = i;
  }
  s.choices[mode] = accepted[best];
}

// Several rows can share a type, and the first in set order stands for them. Module and channel
// count agree within each built-in type, but pattern and level may differ from those of the chosen
// file.
ModelCandidate FindModelRecordLocked(const State& s, int modelType) {
  for (const ModelCandidate& row : s.candidates)
    if (row.modelType == modelType) return row;
  return {};
}

json ModuleParams(int type, bool lowFrequency, json entries) {
  return json{{"current_model_type", type}, {"enable_low_frequency", lowFrequency}, {"model_lists", std::move(entries)}};
}

// Works in two passes: first one list entry per choice, grouped by module and channel count, then
// one text per entry that carries its whole group.
void BuildModuleParamsLocked(State& s, uint64_t spkEm) {
  const DownlinkConfig& c = s.config;
  const double mask = double(c.defaultMaskValue);
  std::map<std::string, json> groups;
  for (const auto& [mode, choice] : s.choices) {
    const ModelCandidate record = FindModelRecordLocked(s, choice.modelType);
    json entry = {{"model_path", choice.path}, {"model_type", choice.modelType}, {"model_mask", mask},
                  {"spk_em", spkEm}};
    // Type 14 gives the key qorvak_accelnr#2; the part from the last # on is cut off again below.
    json& group = groups[record.moduleName + "#" + std::to_string(record.channels)];
    if (group.is_null()) group = json::array();
    group.push_back(std::move(entry));
  }
  // Without multi-instance, a request made while a task is out uses the "common" text. It is made
  // here from type 102 when no enable model is chosen or the chosen one runs in another module:
  // type 14 uses qorvak_accelnr and type 102 qorvak_hostnr, so they differ.
  if (!c.multiInstance) {
    auto enable = s.choices.find("enable");
    const int type = enable == s.choices.end() ? 0 : enable->second.modelType;
    const ModelCandidate rowA = FindModelRecordLocked(s, 102);
    const ModelCandidate rowB = FindModelRecordLocked(s, type);
    if (type == 0 || rowA.moduleName != rowB.moduleName) {
      const std::string name = micfx::FindFirstMatchingFile(kDownlinkConfigFolder + rowA.pattern);
      if (!name.empty()) {
        json entry = {{"model_mask", mask}, {"model_path", kDownlinkConfigFolder + name}, {"model_type", 102},
                      {"spk_em", spkEm}};
        s.texts["common"] =
            json{{rowA.moduleName, ModuleParams(102, c.enableLowFrequency, json::array({std::move(entry)}))}}.dump();
      }
    }
  }
  for (const auto& [key, entries] : groups) {
    const size_t hash = key.rfind('#');
    const std::string module = hash == std::string::npos ? key : key.substr(0, hash);
    for (const json& entry : entries) {
      if (!entry.contains("model_type")) continue;
      const int type = entry["model_type"].get<int>();
      const std::string text = json{{module, ModuleParams(type, c.enableLowFrequency, entries)}}.dump();
      for (const auto& [mode, choice] : s.choices)
        if (choice.modelType == type) s.texts[mode] = text;
      // When the chosen model is type 102 itself, the block above made no common text, so the
      // mode's own text doubles as it.
      if (!c.multiInstance && type == 102) s.texts["common"] = text;
    }
  }
}

}  // namespace

void LoadDownlinkConfig() {
  std::lock_guard<std::mutex> lock(g_mu);
  LoadLocked(TheState().config);
}

DownlinkConfig CurrentDownlinkConfig() {
  std::lock_guard<std::mutex> lock(g_mu);
  return TheState().config;
}

bool DownlinkAsync() { return CurrentDownlinkConfig().async; }

// The order matters: selection reads the device and supported functions just loaded and walks the
// candidate rows.
void InitModelTables() {
  std::lock_guard<std::mutex> lock(g_mu);
  State& s = TheState();
  LoadLocked(s.config);
  FillCandidatesLocked(s);
  SelectModelsLocked(s);
}

// Repeats the file match with the rows and settings in memory; before InitModelTables there are no
// rows, so nothing is chosen.
void SelectModels() {
  std::lock_guard<std::mutex> lock(g_mu);
  SelectModelsLocked(TheState());
}

ModelCandidate FindModelRecord(int modelType, int /*level*/) {
  std::lock_guard<std::mutex> lock(g_mu);
  return FindModelRecordLocked(TheState(), modelType);
}

ModelCandidate GetModelRecord(const std::string& mode) {
  std::lock_guard<std::mutex> lock(g_mu);
  const State& s = TheState();
  auto it = s.choices.find(mode);
  return it == s.choices.end() ? ModelCandidate{} : FindModelRecordLocked(s, it->second.modelType);
}

void BuildModuleParams(uint64_t spkEm) {
  std::lock_guard<std::mutex> lock(g_mu);
  BuildModuleParamsLocked(TheState(), spkEm);
}

// No value means that no text has been built for the mode, which the task manager answers with a
// null task.
std::optional<std::string> ModuleParamText(const std::string& mode) {
  std::lock_guard<std::mutex> lock(g_mu);
  const State& s = TheState();
  auto it = s.texts.find(mode);
  if (it == s.texts.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, ModelChoice> ModelChoices() {
  std::lock_guard<std::mutex> lock(g_mu);
  return TheState().choices;
}

void ResetDownlinkConfigForTesting() {
  std::lock_guard<std::mutex> lock(g_mu);
  TheState() = State{};
}

}  // namespace spkfx
