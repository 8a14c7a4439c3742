/*
 * Chooses a model file for each mode an endpoint supports and writes the JSON settings that the
 * pipeline's modules receive. An InitModelMap fills a table of candidates and searches the modes
 * it wants, in most sets those allowed by the functions the service reports. The existing file
 * with the highest priority wins and is kept in m_selectedModels. GernarateSettins then turns the
 * winners into m_modeAttrs entries, which the getters look up by mode, so a getter has nothing to
 * give before an InitModelMap has run.
 */
#include "ModelSet.h"

#include <initializer_list>
#include <nlohmann/json.hpp>

#include "LogPrint.h"

namespace micfx {
namespace {

constexpr const char* kModelSetsTag = "msets_log";
constexpr const char* kModelSetBaseTag = "CModelSetBase";
// Module names. They open the group key in GernarateSettins, which is cut at the first '#', and
// become the top-level key of the settings, so a name must not contain '#'.
constexpr const char* kSetAccel = "qorvak_accelnr";
constexpr const char* kSetHost = "qorvak_hostnr";
constexpr const char* kSetVox4 = "qorvak_vox4";
// Used in two ways: as a file pattern in the internal microphones' "shared" rows, and as the model
// path in FixedModelEntry, where no folder goes before it.
constexpr const char* kSetFixedModel = "QORVAK_SINGLE_BASE";

// One table row as written; feature names the ParamRefs key ("" for none).
struct ModelRow {
  // The tables fill these fields by position, so their order must not change. In {"shared", 7, 14,
  // ...} 7 is the priority and 14 the model type; the compiler would not notice the two being
  // swapped.
  const char* mode;
  int32_t priority;
  int32_t model_type;
  const char* device;
  const char* pattern;
  int32_t channels;
  const char* module;
  const char* mic;
  const char* feature;
};

using ModelTable = std::vector<ModelCandidate>;

// Appends to t, so a table can grow in stages as the reported functions decide. A row whose
// feature is missing from refs is still added, with its param left at the default.
void AddRows(ModelTable& t, std::initializer_list<ModelRow> rows, const ParamRefs& refs) {
  for (const ModelRow& r : rows) {
    ModelCandidate c;
    c.model_type = r.model_type;
    c.device = r.device;
    c.model_pattern = r.pattern;
    c.channels = r.channels;
    c.module_name = r.module;
    c.mode = r.mode;
    c.mic = r.mic;
    c.priority = r.priority;
    if (*r.feature) {
      auto it = refs.find(r.feature);
      if (it != refs.end()) c.param = it->second;
    }
    t.push_back(std::move(c));
  }
}

// A plain substring search in the service's text: a word also counts when it is part of a longer
// one.
bool HasFunction(const std::string& functions, const char* word) {
  return functions.find(word) != std::string::npos;
}

// The four-channel array models: the engine then keeps all channels apart.
bool IsArrayModelType(int32_t type) {
  // This list decides, not the channel count: types 31, 47 and 116 stand in four-channel rows as
  // well and leave m_convertStrategy alone.
  switch (type) {
    case 16: case 20: case 24: case 28: case 49: case 109: case 115: case 120: case 211:
      return true;
    default:
      return false;
  }
}

// Chosen without looking for a file when the configuration runs the single
// base model.
SelectedModel FixedModelEntry(const char* mode) {
  // GernarateSettins treats this like a searched entry, so module, channels and microphone must be
  // filled in. "mic_single" gives it the group key "qorvak_hostnr#2mic_single", apart from the
  // "mic_all" models.
  SelectedModel s;
  s.model_path = kSetFixedModel;
  s.candidate.model_type = 100;
  s.candidate.device = "CPU";
  s.candidate.model_pattern = kSetFixedModel;
  s.candidate.channels = 2;
  s.candidate.module_name = kSetHost;
  s.candidate.mode = mode;
  s.candidate.mic = "mic_single";
  s.candidate.priority = 0;
  s.found = true;
  return s;
}

// Bytes in a path that are not valid UTF-8 are replaced, so that dump does not throw.
std::string CompactModelDoc(const nlohmann::json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CModelSetBase::CModelSetBase() : CModelSetBase(CopyApoConfig(), GetServiceClient()) {}

// The configuration is taken by value: later changes to the caller's copy do not reach this set.
// The client may be null; the requests check for it.
CModelSetBase::CModelSetBase(ApoConfig config, std::shared_ptr<ServiceClient> client)
    : m_config(std::move(config)), m_client(std::move(client)) {}

// Tries the rows of one mode and keeps the one with the highest priority among those whose file
// exists. If "shared" finds files for priorities 7 and 10, 10 wins. Without a match it returns
// false and leaves out as it was.
bool CModelSetBase::SearchModelByMode(std::string mode, std::vector<ModelCandidate> candidates,
                                      SelectedModel& out) {
  bool kept = false;
  SelectedModel best;
  // Without a configuration folder a search would run in the audio engine's
  // current folder: look nowhere.
  if (!m_config.config_dir.empty()) {
    for (const ModelCandidate& c : candidates) {
      if (c.mode != mode) continue;
      // Folder and pattern are joined without a separator, so config_dir must end with one. The
      // search gives back a bare file name, which is why the folder is put in front again below.
      const std::string path = m_config.config_dir + c.model_pattern;
      LogPrint(kModelSetBaseTag, 8, 0, "SearchModelByMode path : %s ", path.c_str());
      const std::string name = FindFirstMatchingFile(path);
      LogPrint(kModelSetBaseTag, 8, 0, "SearchModelByMode filename : %s ", name.c_str());
      if (name.empty()) continue;
      // kept is tested first because a row may have priority 0, as the first "shared" row does.
      // With equal priorities the earlier row stays.
      if (!kept || c.priority > best.candidate.priority) {
        best = {m_config.config_dir + name, c, true};
        kept = true;
      }
    }
  }
  if (!kept) {
    LogPrint(kModelSetsTag, 7, 0, "[%s] No model config", mode.c_str());
    return false;
  }
  // A single array winner is enough for the whole set: a later search that picks another type does
  // not undo this.
  if (IsArrayModelType(best.candidate.model_type)) m_convertStrategy = 0;
  out = std::move(best);
  return true;
}

// Hands out a copy of the mode's entry; attr stays untouched when the mode is unknown.
bool CModelSetBase::GetModeAttr(std::string mode, ModeAttr& attr) const {
  auto it = m_modeAttrs.find(mode);
  if (it == m_modeAttrs.end()) {
    LogPrint(kModelSetsTag, 8, 0, "[GetModeAttr] Not support: %s", mode.c_str());
    return false;
  }
  attr = it->second;
  return true;
}

// An empty text means that the mode has no entry; SwitchMode uses this to fall back to its classic
// document.
std::string CModelSetBase::GetModelSettingByMode(std::string mode) const {
  auto it = m_modeAttrs.find(mode);
  if (it == m_modeAttrs.end()) {
    LogPrint(kModelSetsTag, 8, 0, "[GetModelSettingByMode] Not support: %s", mode.c_str());
    return {};
  }
  return it->second.model_setting;
}

// Looks in m_selectedModels, not in m_modeAttrs. The traditional modes are not kept there, so
// "shared_trad" fails here though GetModeAttr can find it.
bool CModelSetBase::GetSelectedModeAttrByMode(std::string mode, SelectedModel& out) const {
  for (const SelectedModel& s : m_selectedModels) {
    if (s.candidate.mode == mode) {
      out = s;
      return true;
    }
  }
  LogPrint(kModelSetsTag, 8, 0, "[GetSelectedModeAttrByMode] Not cached: %s", mode.c_str());
  return false;
}

// Works in two passes: the first makes one list item per model and sorts the items into groups,
// the second writes one document per model. Take "shared" with type 14 and "private" with type 13,
// both qorvak_accelnr, two channels and mic_internal. They share the key
// "qorvak_accelnr#2mic_internal", so both documents list both models and differ in
// current_model_type, 14 or 13.
void CModelSetBase::GernarateSettins(std::vector<SelectedModel> selected, double mask,
                                     AddressParams addresses) {
  using nlohmann::json;
  struct Group {
    // Points into the parameter selected, which must therefore not change before the function
    // ends. models[i] and items[i] belong to the same model.
    std::vector<const SelectedModel*> models;
    json items = json::array();
  };
  // Models of one module, channel count and microphone share one module
  // instance and so one model list.
  std::map<std::string, Group> groups;
  for (const SelectedModel& s : selected) {
    const ModelCandidate& c = s.candidate;
    json item;
    item["model_path"] = s.model_path;
    item["model_type"] = static_cast<uint32_t>(c.model_type);
    item["model_mask"] = mask;
    // The modules read these as unsigned: a negative value keeps its bits.
    item["mic_distance"] = static_cast<uint32_t>(m_config.mic_distance);
    // An angle of -30 is written as 4294967266.
    item["angle"] = static_cast<uint32_t>(m_config.angle);
    // A value of 0 counts as not set and is left out of the document.
    if (!c.param.name.empty() && c.param.value != 0) item[c.param.name] = c.param.value;
    Group& g = groups[c.module_name + "#" + std::to_string(c.channels) + c.mic];
    g.models.push_back(&s);
    g.items.push_back(std::move(item));
  }
  for (auto& [key, g] : groups) {
    const std::string module = key.substr(0, key.find('#'));
    std::string groupText;
    for (size_t i = 0; i < g.models.size(); ++i) {
      json inner;
      // Copied, not moved, because the next model of the group needs the same list.
      inner["model_lists"] = g.items;
      inner["current_model_type"] = g.items[i]["model_type"];
      inner["enable_low_frequency"] = m_config.enable_low_frequency;
      // Written after the fields above, so an address with the same name as one of them would
      // replace it.
      for (const auto& [name, value] : addresses) inner[name] = value;
      std::string text = CompactModelDoc(json{{module, std::move(inner)}});
      // The first model's document serves as group_setting for the whole group, so in the example
      // above both modes get the text with the current_model_type of whichever was selected first.
      if (i == 0) groupText = text;
      ModeAttr attr;
      attr.selected = *g.models[i];
      attr.model_setting = std::move(text);
      attr.group_setting = groupText;
      // Replaces the entry of this mode only, which lets TraditionalLookup add its modes in a
      // second call. The key is copied before the assignment empties attr.
      m_modeAttrs[attr.selected.candidate.mode] = std::move(attr);
    }
  }
}

// Needs m_endpointId to be set already. True also tells the caller that m_client is not null,
// which the USB set relies on for its next request.
bool CModelSetBase::RequestFunctions(const char* tag, const char* failLine,
                                     std::string& functions) {
  if (!m_client || m_client->GetFunctionsByEndpoint(m_endpointId, functions, "apo_uplink") < 0) {
    LogPrint(tag, 7, 0, "%s", failLine);
    return false;
  }
  return true;
}

// A mode without a file is simply left out; it gets no settings, and the getters later report it
// as not supported.
void CModelSetBase::SearchAndKeep(const std::string& mode, const std::vector<ModelCandidate>& table) {
  SelectedModel s;
  if (SearchModelByMode(mode, table, s)) m_selectedModels.push_back(std::move(s));
}

// Must run before GernarateSettins, which reads m_selectedModels. With multi_instance it is
// skipped: AskService then treats the engine as master, and its own mapping to "common" is for the
// others.
void CModelSetBase::AddCommonModel() {
  if (m_config.multi_instance) return;
  ModelTable t;
  AddRows(t,
      {{"common", 1, 14, "VPU", "QOR_NS_S1M*.vpu", 2, kSetAccel, "mic_all", ""},
       {"common", 2, 102, "CPU", "QOR_SMIC_M_C.raw", 2, kSetHost, "mic_all", ""},
       {"common", 3, 104, "CPU", "QOR_NS_S1M_C*.raw", 2, kSetHost, "mic_all", ""},
       {"common", 4, 105, "CPU", "QOR_NS_S2M_C*.raw", 2, kSetHost, "mic_all", ""}},
      {});
  SearchAndKeep("common", t);
}

// Runs only if the configuration gives a mask value of its own for these modes. Without the
// entries SwitchMode sends its classic document.
void CModelSetBase::TraditionalLookup() {
  if (!m_config.has_mask_value_trad) return;
  ModelTable t;
  // The ranking is the reverse of the one in the internal set's tables: here type 102 beats 104
  // and 103 beats 106.
  AddRows(t,
      {{"shared_trad", 1, 104, "CPU", "QOR_NS_S1M_C.raw", 2, kSetHost, "mic_internal", ""},
       {"shared_trad", 2, 102, "CPU", "QOR_SMIC_M_C.raw", 2, kSetHost, "mic_internal", ""},
       {"private_trad", 1, 106, "CPU", "QOR_NS_DM_C*.raw", 2, kSetHost, "mic_internal", ""},
       {"private_trad", 2, 103, "CPU", "QOR_DMIC_M_C*.raw", 2, kSetHost, "mic_internal", ""}},
      {});
  std::vector<SelectedModel> found;
  for (const char* mode : {"shared_trad", "private_trad"}) {
    SelectedModel s;
    if (SearchModelByMode(mode, t, s)) found.push_back(std::move(s));
  }
  // Their own documents, without the engine's addresses.
  GernarateSettins(std::move(found), m_config.mask_value_trad, {});
}

// The set for the internal microphones. A failed request returns before m_selectedModels is
// cleared, so an earlier selection survives; true says that the service answered, not that a model
// was found.
bool CModelSetInter::InitModelMap(std::string endpointId, AddressParams addresses,
                                  ParamRefs refs) {
  const char* tag = "CModelSetInter";
  m_endpointId = std::move(endpointId);
  std::string functions;
  const bool answered =
      m_client && m_client->GetFunctionsByEndpoint(m_endpointId, functions, "apo_uplink") >= 0;
  LogPrint(tag, 8, 0, "InitModelMap : %s ", functions.c_str());
  if (!answered) {
    LogPrint(tag, 7, 0, "rpc::GetFunctionsByDeviceType failed!!!");
    return false;
  }
  m_selectedModels.clear();

  ModelTable t;
  // Priorities count within one mode only, and the larger number wins: in "shared" a file for row
  // 14 beats the rest, and row 0 is used when nothing else is installed.
  AddRows(t,
      {{"shared", 0, 100, "CPU", kSetFixedModel, 2, kSetHost, "mic_internal", ""},
       {"shared", 1, 102, "CPU", "QOR_SMIC_M_C.raw", 2, kSetHost, "mic_internal", ""},
       {"shared", 5, 14, "VPU", "QOR_NS_S1M*.xml", 2, kSetAccel, "mic_internal", ""},
       {"shared", 6, 14, "VPU", "QOR_NS_S1M*.crypt", 2, kSetAccel, "mic_internal", ""},
       {"shared", 7, 14, "VPU", "QOR_NS_S1M*.vpu", 2, kSetAccel, "mic_internal", ""},
       {"shared", 9, 23, "VPU", "QOR_SMIC_NS_TCN*.vpu", 2, kSetAccel, "mic_internal", ""},
       {"shared", 10, 104, "CPU", "QOR_NS_S1M_C*.raw", 2, kSetHost, "mic_internal", ""},
       {"shared", 11, 50, "VPU", "QOR_NS_SM_V4_M*.crypt", 2, kSetAccel, "mic_internal", ""},
       {"shared", 12, 50, "VPU", "QOR_NS_SM_V4_M*.vpu", 2, kSetAccel, "mic_internal", ""},
       {"shared", 13, 51, "VPU", "QOR_NS_SM_V5_M*.xml", 2, kSetAccel, "mic_internal", ""},
       {"shared", 14, 51, "VPU", "QOR_NS_SM_V5_M*.vpu", 2, kSetAccel, "mic_internal", ""},
       {"hi_quality", 1, 36, "VPU", "QOR_NS_SM_48K_M_*.xml", 2, kSetAccel, "mic_internal", ""},
       {"hi_quality", 2, 36, "VPU", "QOR_NS_SM_48K_M_*.vpu", 2, kSetAccel, "mic_internal", ""},
       {"private", 3, 13, "VPU", "QOR_NS_DM*.vpu", 2, kSetAccel, "mic_internal", ""},
       {"private", 4, 13, "VPU", "QOR_NS_DM*.crypt", 2, kSetAccel, "mic_internal", ""},
       {"private", 5, 20, "VPU", "QOR_DMIC_RB_M*.vpu", 4, kSetAccel, "mic_internal", ""},
       {"private", 6, 24, "VPU", "QOR_3D_VAZ_M*.vpu", 4, kSetAccel, "mic_internal", ""},
       {"private", 7, 28, "VPU", "QOR_3D_VAZ_V2_M_*.vpu", 4, kSetAccel, "mic_internal", ""},
       {"private", 8, 103, "CPU", "QOR_DMIC_M_C*.raw", 2, kSetHost, "mic_internal", ""},
       {"private", 9, 106, "CPU", "QOR_NS_DM_C*.raw", 2, kSetHost, "mic_internal", ""},
       {"private", 10, 115, "CPU", "QOR_DMIC_RB_M_C_*.raw", 4, kSetHost, "mic_internal", ""},
       {"private", 11, 116, "CPU", "QOR_3D_VAZ_V2_M_C*.raw", 4, kSetHost, "mic_internal", ""},
       {"private", 12, 29, "VPU", "QOR_DMIC_AC_M_*.vpu", 2, kSetAccel, "mic_internal", ""}},
      refs);
  // With distance awareness the fixed-distance array models leave "private"
  // for a mode of their own.
  if (HasFunction(functions, "distance_aware")) {
    AddRows(t,
        {{"distance_aware", 1, 31, "VPU", "QOR_FMIC_FIXED_DIST_M_*.xml", 4, kSetAccel, "mic_internal", ""},
         {"distance_aware", 2, 31, "VPU", "QOR_FMIC_FIXED_DIST_M_*.vpu", 4, kSetAccel, "mic_internal", ""}},
        refs);
    // Searched here, whether or not the functions name "uplink", and so placed ahead of the other
    // modes in m_selectedModels.
    SearchAndKeep("distance_aware", t);
  } else {
    // At 13 and 14 these beat the other "private" rows, which end at 12.
    AddRows(t,
        {{"private", 13, 31, "VPU", "QOR_FMIC_FIXED_DIST_M_*.xml", 4, kSetAccel, "mic_internal", ""},
         {"private", 14, 31, "VPU", "QOR_FMIC_FIXED_DIST_M_*.vpu", 4, kSetAccel, "mic_internal", ""}},
        refs);
  }
  // Adding a row selects nothing yet; the searches below do. "voiceid" and "voiceid_v5" are
  // separate modes, so a winner of each can be kept, and both take their parameter from the
  // "voiceid" entry of refs.
  AddRows(t,
      {{"camera", 200, 27, "VPU", "QOR_VVAD_M_*.xml", 2, kSetAccel, "mic_internal", "camera"},
       {"camera", 201, 27, "VPU", "QOR_VVAD_M_*.vpu", 2, kSetAccel, "mic_internal", "camera"},
       {"private_reg", 1, 30, "VPU", "QOR_NS_20DEG_DM_*.vpu", 2, kSetAccel, "mic_internal", "private_reg"},
       {"special", 1, 19, "VPU", "QOR_SA_DM_M*.vpu", 2, kSetAccel, "mic_internal", ""},
       {"special", 2, 19, "VPU", "QOR_SA_DM_M*.crypt", 2, kSetAccel, "mic_internal", ""},
       {"special", 3, 110, "CPU", "QOR_SA_DM_C.raw", 2, kSetHost, "mic_internal", ""},
       {"special", 4, 16, "VPU", "QOR_SA_M*.vpu", 4, kSetAccel, "mic_internal", ""},
       {"voiceid", 1, 112, "CPU", "QOR_SE_M_C*.raw", 2, kSetHost, "mic_internal", "voiceid"},
       {"voiceid", 2, 108, "CPU", "QOR_SE_DM_C.raw", 2, kSetHost, "mic_internal", "voiceid"},
       {"voiceid", 3, 109, "CPU", "QOR_SE_3D_*C.raw", 4, kSetHost, "mic_internal", "voiceid"},
       {"voiceid", 4, 114, "CPU", "QOR_SEV3_SM_M_C*.raw", 2, kSetHost, "mic_internal", "voiceid"},
       {"voiceid_v5", 1, 42, "VPU", "QOR_SE_DM_V5_M_*.vpu", 2, kSetAccel, "mic_internal", "voiceid"},
       {"voiceid_v5", 2, 119, "CPU", "QOR_SE_DM_V5_M_C*.raw", 2, kSetHost, "mic_internal", "voiceid"},
       {"voiceid_v5", 4, 49, "VPU", "QOR_SE_M3D_V5_M2*.vpu", 4, kSetAccel, "mic_internal", "voiceid"},
       {"voiceid_v5", 5, 120, "CPU", "QOR_SE_M3D_V5_M2_C*.raw", 4, kSetHost, "mic_internal", "voiceid"}},
      refs);

  if (HasFunction(functions, "uplink")) {
    // With the single base model just "shared" gets an entry; "private", "private_reg" and
    // "camera" are not searched.
    if (m_config.algorithm_model_type == 2) {
      m_selectedModels.push_back(FixedModelEntry("shared"));
    } else {
      // The order of the searches is the order in m_selectedModels, and with it decides which
      // model comes first in a group and supplies its group_setting.
      for (const char* mode : {"shared", "private", "private_reg", "camera"}) SearchAndKeep(mode, t);
    }
  }
  if (HasFunction(functions, "speaker_extraction")) {
    SearchAndKeep("voiceid", t);
    SearchAndKeep("voiceid_v5", t);
  }
  if (HasFunction(functions, "special")) SearchAndKeep("special", t);
  if (HasFunction(functions, "hi_quality")) SearchAndKeep("hi_quality", t);
  AddCommonModel();
  // Comes after the last search, since later additions would get no document. The traditional
  // modes follow in a call of their own because they use another mask.
  GernarateSettins(m_selectedModels, m_config.default_mask_value, std::move(addresses));
  TraditionalLookup();
  return true;
}

// Its mode names are the ones AskService makes for a "bt" device with fewer than two input
// channels. There is no traditional lookup here, as "shared_bt" is not renamed to "shared_trad".
bool CModelSetBT::InitModelMap(std::string endpointId, AddressParams addresses, ParamRefs refs) {
  const char* tag = "CModelSetBT";
  m_endpointId = std::move(endpointId);
  std::string functions;
  if (!RequestFunctions(tag, "rpc::GetFunctionsByDeviceType failed!!!", functions)) return false;
  LogPrint(tag, 7, 0, "GetFunctionsByEndpoint: %s", functions.c_str());
  m_selectedModels.clear();

  ModelTable t;
  // For "shared_bt" the CPU models at 5 and 6 outrank the VPU ones: with all files installed, type
  // 113 wins.
  AddRows(t,
      {{"shared_bt", 2, 14, "VPU", "QOR_NS_S1M*.vpu", 2, kSetAccel, "mic_bt", ""},
       {"shared_bt", 3, 14, "VPU", "QOR_NS_S1M*.crypt", 2, kSetAccel, "mic_bt", ""},
       {"shared_bt", 4, 23, "VPU", "QOR_SMIC_NS_TCN*.vpu", 2, kSetAccel, "mic_bt", ""},
       {"shared_bt", 5, 104, "CPU", "QOR_NS_S1M_C*.raw", 2, kSetHost, "mic_bt", ""},
       {"shared_bt", 6, 113, "CPU", "QOR_SMIC_NS_TCN_C.raw", 2, kSetHost, "mic_bt", ""},
       {"voiceid_bt", 1, 107, "CPU", "QOR_SE_SM_M_C*.raw", 2, kSetHost, "mic_bt", "voiceid"},
       {"voiceid_bt", 2, 5, "VPU", "QOR_SE_DM_M*.vpu", 2, kSetAccel, "mic_bt", "voiceid"},
       {"voiceid_bt", 3, 112, "CPU", "QOR_SE_M_C*.raw", 2, kSetHost, "mic_bt", "voiceid"},
       {"voiceid_bt", 4, 114, "CPU", "QOR_SEV3_SM_M_C*.raw", 2, kSetHost, "mic_bt", "voiceid"}},
      refs);
  if (HasFunction(functions, "uplink")) SearchAndKeep("shared_bt", t);
  if (HasFunction(functions, "speaker_extraction")) SearchAndKeep("voiceid_bt", t);
  AddCommonModel();
  GernarateSettins(m_selectedModels, m_config.default_mask_value, std::move(addresses));
  return true;
}

// "shared_headphone" is the name AskService gives "shared" on a 3.5mm device when alg_type is
// "AI"; for other values it says "shared_trad", which the traditional lookup at the end serves.
bool CModelSetPoint5::InitModelMap(std::string endpointId, AddressParams addresses,
                                   ParamRefs refs) {
  const char* tag = "CModelSetPoint5";
  m_endpointId = std::move(endpointId);
  std::string functions;
  if (!RequestFunctions(tag, "rpc::GetFunctionsByDeviceType failed!!!", functions)) return false;
  m_selectedModels.clear();

  ModelTable t;
  // The camera rows keep mic_internal, so a camera model never shares a group, and thus a model
  // list, with the mic_point5 models.
  AddRows(t,
      {{"shared_headphone", 2, 14, "VPU", "QOR_NS_S1M*.vpu", 2, kSetAccel, "mic_point5", ""},
       {"shared_headphone", 3, 14, "VPU", "QOR_NS_S1M*.crypt", 2, kSetAccel, "mic_point5", ""},
       {"shared_headphone", 4, 23, "VPU", "QOR_SMIC_NS_TCN*.vpu", 2, kSetAccel, "mic_point5", ""},
       {"shared_headphone", 5, 102, "CPU", "QOR_SMIC_M_C.raw", 2, kSetHost, "mic_point5", ""},
       {"shared_headphone", 6, 104, "CPU", "QOR_NS_S1M_C*.raw", 2, kSetHost, "mic_point5", ""},
       {"shared_headphone", 7, 113, "CPU", "QOR_SMIC_NS_TCN_C.raw", 2, kSetHost, "mic_point5", ""},
       {"camera", 200, 27, "VPU", "QOR_VVAD_M*.crypt", 2, kSetAccel, "mic_internal", "camera"},
       {"camera", 201, 27, "VPU", "QOR_VVAD_M_*.vpu", 2, kSetAccel, "mic_internal", "camera"}},
      refs);
  // A headset that tells its wearer apart runs the isolation models in a
  // mode of their own; otherwise they compete in the shared mode.
  if (HasFunction(functions, "wearer")) {
    AddRows(t,
        {{"wearer", 2, 32, "VPU", "QOR_DM_ISOL_M_1S*.vpu", 2, kSetAccel, "mic_point5", ""},
         {"wearer", 3, 117, "CPU", "QOR_DM_ISOL_M_C*.raw", 2, kSetHost, "mic_point5", ""},
         {"wearer", 4, 37, "VPU", "QOR_DM_ISOL_M_*.crypt", 2, kSetAccel, "mic_point5", ""},
         {"wearer", 5, 37, "VPU", "QOR_DM_ISOL_M_*.vpu", 2, kSetAccel, "mic_point5", ""},
         {"wearer", 6, 118, "CPU", "QOR_DM_CALI_ISOL_M_C*.raw", 2, kSetHost, "mic_point5", ""}},
        refs);
    SearchAndKeep("wearer", t);
  } else {
    // At 9 to 12 the isolation models beat the rows above, which end at 7. ApplyServiceAnswer
    // starts the second endpoint's capture for their types.
    AddRows(t,
        {{"shared_headphone", 9, 32, "VPU", "QOR_DM_ISOL_M_1S*.vpu", 2, kSetAccel, "mic_point5", ""},
         {"shared_headphone", 10, 117, "CPU", "QOR_DM_ISOL_M_C*.raw", 2, kSetHost, "mic_point5", ""},
         {"shared_headphone", 11, 37, "VPU", "QOR_DM_ISOL_M_*.crypt", 2, kSetAccel, "mic_point5", ""},
         {"shared_headphone", 12, 37, "VPU", "QOR_DM_ISOL_M_*.vpu", 2, kSetAccel, "mic_point5", ""}},
        refs);
  }
  AddRows(t,
      {{"voiceid_v5", 1, 42, "VPU", "QOR_SE_DM_V5_EX_*.vpu", 2, kSetAccel, "mic_point5", "voiceid"},
       {"voiceid_v5", 2, 119, "CPU", "QOR_SE_DM_V5_EX_C*.raw", 2, kSetHost, "mic_point5", "voiceid"}},
      refs);

  if (HasFunction(functions, "uplink")) {
    if (m_config.algorithm_model_type == 2) {
      // The fixed model takes the place of both searches, so "camera" gets no entry either.
      m_selectedModels.push_back(FixedModelEntry("shared_headphone"));
    } else {
      SearchAndKeep("shared_headphone", t);
      SearchAndKeep("camera", t);
    }
  }
  if (HasFunction(functions, "speaker_extraction")) SearchAndKeep("voiceid_v5", t);
  AddCommonModel();
  GernarateSettins(m_selectedModels, m_config.default_mask_value, std::move(addresses));
  TraditionalLookup();
  return true;
}

// The rows depend on two things: whether the functions name "wearer" and whether the device is the
// known monitor. For "shared_usb" the wearer case goes first; for "voiceid_usb" only the monitor
// counts.
bool CModelSetUSB::InitModelMap(std::string endpointId, AddressParams addresses, ParamRefs refs) {
  const char* tag = "CModelSetUSB";
  m_endpointId = std::move(endpointId);
  std::string functions;
  if (!RequestFunctions(tag, "rpc::GetFunctionsByEndpoint failed!!!", functions)) return false;
  LogPrint(tag, 7, 0, "GetFunctionsByEndpoint: %s", functions.c_str());
  m_selectedModels.clear();

  // A failed request leaves the id empty: any other USB device.
  std::string hid;
  if (m_client->GetHIDFromEndpoint(m_endpointId, hid) < 0) hid.clear();
  const bool monitor = hid == kUsbMonitorHardwareId;

  ModelTable t;
  if (HasFunction(functions, "wearer")) {
    AddRows(t,
        {{"wearer", 1, 14, "VPU", "QOR_NS_USB*.vpu", 2, kSetAccel, "mic_usb", ""},
         {"wearer", 2, 104, "CPU", "QOR_NS_USB_C*.raw", 2, kSetHost, "mic_usb", ""},
         {"wearer", 4, 32, "VPU", "QOR_DM_ISOL_M_1S*.vpu", 2, kSetAccel, "mic_usb", ""},
         {"wearer", 5, 117, "CPU", "QOR_DM_ISOL_M_C*.raw", 2, kSetHost, "mic_usb", ""},
         {"wearer", 6, 37, "VPU", "QOR_DM_ISOL_M_*.crypt", 2, kSetAccel, "mic_usb", ""},
         {"wearer", 7, 37, "VPU", "QOR_DM_ISOL_M_*.vpu", 2, kSetAccel, "mic_usb", ""},
         {"wearer", 8, 118, "CPU", "QOR_DM_CALI_ISOL_M_C*.raw", 2, kSetHost, "mic_usb", ""}},
        refs);
    SearchAndKeep("wearer", t);
    // With a mode of their own for the wearer, the isolation models are left out of "shared_usb",
    // and a file for the QOR_NS_USB rows at 4 and 5 wins over the general ones.
    AddRows(t,
        {{"shared_usb", 1, 102, "CPU", "QOR_SMIC_M_C.raw", 2, kSetHost, "mic_usb", ""},
         {"shared_usb", 2, 14, "VPU", "QOR_NS_S1M*.vpu", 2, kSetAccel, "mic_usb", ""},
         {"shared_usb", 3, 104, "CPU", "QOR_NS_S1M_C*.raw", 2, kSetHost, "mic_usb", ""},
         {"shared_usb", 4, 14, "VPU", "QOR_NS_USB*.vpu", 2, kSetAccel, "mic_usb", ""},
         {"shared_usb", 5, 104, "CPU", "QOR_NS_USB_C*.raw", 2, kSetHost, "mic_usb", ""}},
        refs);
  } else if (monitor) {
    AddRows(t,
        {{"shared_usb", 1, 47, "VPU", "QOR_NS_ORLAMONITOR_M*.xml", 4, kSetAccel, "mic_usb", ""},
         {"shared_usb", 2, 47, "VPU", "QOR_NS_ORLAMONITOR_M*.vpu", 4, kSetAccel, "mic_usb", ""}},
        refs);
  } else {
    AddRows(t,
        {{"shared_usb", 2, 32, "VPU", "QOR_DM_ISOL_M_1S*.vpu", 2, kSetAccel, "mic_usb", ""},
         {"shared_usb", 3, 14, "VPU", "QOR_NS_USB*.vpu", 2, kSetAccel, "mic_usb", ""},
         {"shared_usb", 4, 104, "CPU", "QOR_NS_USB_C*.raw", 2, kSetHost, "mic_usb", ""},
         {"shared_usb", 5, 117, "CPU", "QOR_DM_ISOL_M_C*.raw", 2, kSetHost, "mic_usb", ""},
         {"shared_usb", 6, 37, "VPU", "QOR_DM_ISOL_M_*.crypt", 2, kSetAccel, "mic_point5", ""},
         {"shared_usb", 7, 37, "VPU", "QOR_DM_ISOL_M_*.vpu", 2, kSetAccel, "mic_point5", ""},
         {"shared_usb", 8, 118, "CPU", "QOR_DM_CALI_ISOL_M_C*.raw", 2, kSetHost, "mic_usb", ""}},
        refs);
  }
  if (monitor) {
    // Type 49 is on the array list, so choosing this model also sets m_convertStrategy to 0; the
    // monitor's "shared_usb" models of type 47 do not.
    AddRows(t, {{"voiceid_usb", 1, 49, "VPU", "QOR_SE_3D_V5_ORLAM_M2*.vpu", 4, kSetAccel, "mic_usb", "voiceid"}},
        refs);
  } else {
    AddRows(t,
        {{"voiceid_usb", 1, 107, "CPU", "QOR_SE_SM_M_C*.raw", 2, kSetHost, "mic_usb", "voiceid"},
         {"voiceid_usb", 4, 112, "CPU", "QOR_SE_M_C*.raw", 2, kSetHost, "mic_usb", "voiceid"},
         {"voiceid_usb", 5, 114, "CPU", "QOR_SEV3_SM_M_C*.raw", 2, kSetHost, "mic_usb", "voiceid"}},
        refs);
  }
  if (HasFunction(functions, "uplink")) SearchAndKeep("shared_usb", t);
  if (HasFunction(functions, "speaker_extraction")) SearchAndKeep("voiceid_usb", t);
  AddCommonModel();
  GernarateSettins(m_selectedModels, m_config.default_mask_value, std::move(addresses));
  return true;
}

// Does not ask the service, so it works without a client and returns true even if no model file is
// found; "speech" then has no entry.
bool CModelSetSpeech::InitModelMap(std::string endpointId, AddressParams addresses,
                                   ParamRefs refs) {
  m_endpointId = std::move(endpointId);
  const int32_t chosen = m_config.speech_channel_selected;
  // A configured channel goes before the search for files: 1 to 4 become the strategies 101 to
  // 104. Other values leave the decision to the installed files.
  if (chosen >= 1 && chosen <= 4) {
    m_convertStrategy = 100 + chosen;
  } else if (!m_config.config_dir.empty()) {
    // An installed array model keeps the channels apart.
    for (const char* pattern : {"QOR_DMIC_RB_M*.vpu", "QOR_SA_M*.vpu", "QOR_SE_3D_C*.raw",
                                "QOR_3D_VAZ_M*.vpu", "QOR_3D_VAZ_V2_M_*.crypt",
                                "QOR_DMIC_RB_M_C_*.raw"}) {
      // Only the presence of a file counts here, none is selected; the first hit ends the search.
      // Without a hit m_convertStrategy keeps its value.
      if (!FindFirstMatchingFile(m_config.config_dir + pattern).empty()) {
        m_convertStrategy = 0;
        break;
      }
    }
  }
  ModelTable t;
  // The table has one row, so its priority decides nothing, and refs goes unused because the row
  // names no feature.
  AddRows(t, {{"speech", 1, 104, "CPU", "QOR_SPEECH_NS_S1M_C*.raw", 2, kSetVox4, "mic_internal", ""}}, refs);
  SearchAndKeep("speech", t);
  GernarateSettins(m_selectedModels, m_config.default_mask_value, std::move(addresses));
  return true;
}

}  // namespace micfx
