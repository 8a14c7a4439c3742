// The pipeline document of every service mode the model set supports,
// written once per stream start into the engine's numbered slots.
#include <algorithm>

#include "DefaultAudioProcessEngine.h"
#include "LogPrint.h"

namespace micfx {

namespace {

// Turns the models chosen by the model set into pipeline documents, kept in numbered slots by
// service mode. ConstructPipeline creates one set of nodes, strings them into a few chains and
// then walks the modes: it picks a chain, puts the mode's parameters on that chain's
// noise-suppression node and writes the document at once. Nodes are shared between chains and
// modes, so setting and writing must stay together. The model set and the equaliser and
// dynamic-range members have to be ready beforehand. GeneratePipeline builds a single document
// from nodes of its own and leaves the slots alone.
const char* kAccel = "qorvak_accelnr";
const char* kHost = "qorvak_hostnr";

// What a mode writes when its model runs on four microphones.
enum class Mic4 { AsTwo, None, A4OrNone, A4OrH4IfHost, A4OrH4, NoneIfAccelElseH4 };

// Holds what differs between modes; the loop in ConstructPipeline carries out the common steps.
// The strings are literals, so rows own nothing.
struct ModeRow {
  const char* mode;
  // Slot index. Where InitPipelineNumberMap lists the same mode, both numbers have to agree, or
  // the service would look in another slot.
  int number;
  Mic4 mic4;
  bool postGain;
  // The slot gets a copy of the chosen model, path and table row included; keepSettingText adds
  // the mode's model-setting text.
  bool keepModelSetting;
  bool keepSettingText;
  const char* attrLog;  // voice-ID modes log their attributes first
  // These are printf formats with fixed arguments: attrLog takes a string and an int, taskLog a
  // pointer, docLog a string. A new row must match them.
  const char* taskLog;
  const char* docLog;
};

// Order matters for the last voice-ID rows: "voiceid_v5" copies its slot over slot 5, so it has to
// come before "voiceid", which then writes slot 5 with its own values.
const ModeRow kModeRows[] = {
    {"shared", 1, Mic4::None, false, false, false, nullptr, "shared qktask %p",
     "Generate shared pipline %s"},
    {"shared_bt", 11, Mic4::AsTwo, true, false, false, nullptr, "shared BT qktask %p",
     "Generate BT shared pipline %s"},
    {"wearer", 19, Mic4::AsTwo, true, false, false, nullptr, "wearer mode qktask %p",
     "Generate wearer mode pipline %s"},
    {"shared_usb", 14, Mic4::A4OrNone, true, false, false, nullptr, "shared USB qktask %p",
     "Generate USB shared pipline %s"},
    {"shared_headphone", 10, Mic4::AsTwo, true, false, false, nullptr,
     "shared headphone qktask %p", "Generate headphone shared pipline %s"},
    {"hi_quality", 20, Mic4::AsTwo, false, false, false, nullptr, "high quality qktask %p",
     "Generate high quality pipline %s"},
    {"distance_aware", 23, Mic4::A4OrH4IfHost, false, false, false, nullptr,
     "distance_aware qktask %p", "Generate distance_aware pipline %s"},
    {"private", 2, Mic4::A4OrH4IfHost, false, false, false, nullptr, "private qktask %p",
     "Generate private pipline %s"},
    {"private_reg", 16, Mic4::A4OrH4IfHost, false, false, false, nullptr,
     "private register qktask %p", "Generate private register pipline %s"},
    {"voiceid_bt", 6, Mic4::AsTwo, true, true, false,
     "VOICEID_BT_MODE pipeline attr modlename =%s issync =%d",
     "speaker extraction BT qktask %p", "Generate speaker extraction BT pipline %s"},
    {"voiceid_usb", 15, Mic4::A4OrH4, true, true, false,
     "VOICEID_USB_MODE pipeline attr modlename =%s issync =%d",
     "speaker extraction USB qktask %p", "Generate speaker extraction USB pipline %s"},
    {"voiceid_v5", 21, Mic4::A4OrH4, false, true, true,
     "VOICEID_NEW_MODE pipeline attr modlename =%s issync =%d", "new speaker extraction qktask %p",
     "Generate new spkext pipline %s"},
    {"voiceid", 5, Mic4::NoneIfAccelElseH4, false, true, true,
     "VOICEID_MODE pipeline attr modlename =%s issync =%d", "speaker extraction qktask %p",
     "Generate spkext pipline %s"},
    {"camera", 18, Mic4::AsTwo, false, false, false, nullptr, "CAMERA qktask %p",
     "Generate CAMERA pipline %s"},
};

}  // namespace

void DefaultAudioProcessEngine::InitPipelineNumberMap() {
  // Besides the rows above, these numbers have to match the literal slot indexes in
  // ConstructPipeline: 0, 3, 4, 7, 12 and 13.
  static const std::pair<const char*, int> kNumbers[] = {
      {"environmental", 0}, {"shared", 1},        {"private", 2},           {"special", 3},
      {"common", 4},        {"voiceid", 5},       {"voiceid_bt", 6},        {"HQRecord", 7},
      {"shared_headphone", 10}, {"shared_bt", 11}, {"shared_trad", 12},    {"private_trad", 13},
      {"shared_usb", 14},   {"voiceid_usb", 15},  {"private_reg", 16},      {"single_mode", 17},
      {"camera", 18},       {"wearer", 19},       {"hi_quality", 20},       {"distance_aware", 23},
  };
  for (const auto& [name, number] : kNumbers) m_mode_mapto_pipeline[name] = number;
}

// Slots are not cleared first: a table mode that the set lacks keeps whatever its slot held.
// Without a model set the method returns early, and the mode numbers are not entered either.
void DefaultAudioProcessEngine::ConstructPipeline() {
  const char* tag = m_logTag.c_str();
  if (!m_modelSet) {
    LogPrint(tag, 4, 0, "[ConstructPipeline] modeSet pointer is nullptr");
    return;
  }

  Nodes& n = m_nodes;
  // Drops the nodes of an earlier run, so their parameters and dependencies do not carry over into
  // the new chains.
  n = Nodes{};
  n.input = std::make_shared<InputModule>();
  n.output = std::make_shared<OutputModule>();
  n.aec = std::make_shared<VoipAECModule>();
  n.cns = std::make_shared<VoipCNSModule>();
  n.gns2 = std::make_shared<VoipGNSModule>();
  n.gns4 = std::make_shared<VoipGNSModule>();
  // One post-filter node per chain: each chain lists its own dependencies.
  n.pfA2 = std::make_shared<VoipPFModule>();
  n.pfH2 = std::make_shared<VoipPFModule>();
  n.separation = std::make_shared<VoipSeparationModule>();
  n.agc = std::make_shared<AGCModule>();
  n.drc = std::make_shared<DRCModule>();
  n.tdns = std::make_shared<TDNSModule>();
  // Otherwise n.eq stays null, which is what tail() tests.
  if (is_support_eq) {
    n.eq = std::make_shared<EQModule>();
    n.eq->SetParam(m_eqParam);
  }

  // Other rates fall back to 48000: a 44100 Hz stream is described as 48000.
  const int32_t rate = m_sampleRate == 16000 ? 16000 : 48000;
  // At most two microphones: six input channels give 2, one gives 1. The zero is a placeholder for
  // out_num, set on the next line to the same count.
  m_commonParam2 = {rate, int32_t(std::min<uint32_t>(m_inputChannels, 2)), int32_t(m_referChannels),
                    0, 10, 1, 1};
  m_commonParam2.out_num = m_commonParam2.mic_num;
  // Four microphones in and four out, whatever m_inputChannels says; the model's channel count
  // decides whether this block is used.
  m_commonParam4 = {rate, 4, int32_t(m_referChannels), 4, 10, 1, 1};
  m_ioDesc = io_desc{1, "", "", ""};

  auto chain = [&](const common_param& cp) {
    PipelineDescription d;
    d.SetIoDesc(&m_ioDesc).SetCommonParam(&cp).AddModule(n.input);
    return d;
  };
  // Adds at most one gain module: dynamic range wins over gain control, even with agc_open set.
  // With agcParam false the shared gain-control node is added without setting its text again.
  auto gainStage = [&](PipelineDescription& d, bool agcParam) {
    if (is_support_drc) {
      n.drc->SetParam(m_drcParam);
      d.AddModule(n.drc);
    } else if (m_config.agc_open) {
      if (agcParam) n.agc->SetParam(BuildAgcParam());
      d.AddModule(n.agc);
    }
  };
  // Closes a chain; the output node has to come last, so nothing may be added after this.
  auto tail = [&](PipelineDescription& d) {
    if (n.eq) d.AddModule(n.eq);
    d.AddModule(n.output);
  };
  const bool teams = m_config.test_mode == "teams";
  auto certmode = [&](PipelineDescription& d, ModulePtr& pf, const char* nsOut) {
    if (!teams) return;
    // Only the last dependency differs between chains: it names the output of the chain's own
    // noise-suppression module, which must therefore be the module added just before.
    pf->AddDepend("input.ref.float.0")
        .AddDepend("qorvak_echoguard.output_linear.float.0")
        .AddDepend("qorvak_echoguard.output_nlp.float.0")
        .AddDepend(nsOut);
    d.AddModule(pf);
  };

  // Left open on purpose: the noise-suppression and output nodes follow once the "common" model is
  // known.
  PipelineDescription C = chain(m_commonParam2);
  C.AddModule(n.aec);
  PipelineDescription A2 = chain(m_commonParam2);
  A2.AddModule(n.aec).AddModule(n.gns2);
  certmode(A2, n.pfA2, "qorvak_accelnr.out.float.0");
  gainStage(A2, true);
  tail(A2);
  PipelineDescription H2 = chain(m_commonParam2);
  H2.AddModule(n.aec).AddModule(n.cns);
  certmode(H2, n.pfH2, "qorvak_hostnr.out.float.0");
  gainStage(H2, true);
  tail(H2);
  // The four-microphone chains have neither post-filter nor gain stage, unlike A2 and H2.
  PipelineDescription A4 = chain(m_commonParam4);
  A4.AddModule(n.aec).AddModule(n.gns4);
  tail(A4);
  PipelineDescription H4 = chain(m_commonParam4);
  H4.AddModule(n.aec).AddModule(n.cns);
  tail(H4);
  PipelineDescription S = chain(m_commonParam2);
  S.AddModule(n.separation);
  gainStage(S, false);
  tail(S);
  PipelineDescription E = chain(m_commonParam2);
  tail(E);
  PipelineDescription T = chain(m_commonParam2);
  T.AddModule(n.aec).AddModule(n.tdns);
  gainStage(T, false);
  tail(T);

  // Compares addresses, so it has to be given the chain objects themselves; a copy of A2 or A4
  // would fall through to the host node. H2 and H4 share that node.
  auto nsNode = [&](PipelineDescription* d) -> ModulePtr {
    if (d == &A2) return n.gns2;
    if (d == &A4) return n.gns4;
    return n.cns;
  };
  // Steps shared by every mode document: its model's parameters, the
  // configuration document as merge_params, the write.
  auto writeMode = [&](PipelineDescription& d, const ModeAttr& attr, PipelineSlot& slot,
                       bool merge) {
    // Must precede the write: the node still carries the parameters of the last mode that used it.
    nsNode(&d)->SetParam(attr.group_setting);
    // No matching file simply means no merge; the document is written either way.
    if (merge && m_config.config_file_loaded) {
      const std::string path = FindConfigFile(m_config.config_dir, "QOR_CG_*");
      if (!path.empty()) d.LoadMergeParams(path);
    }
    slot.pipelineJson = WritePipelineDescription(d);
    slot.isRefer = true;
  };

  // "common": chain C gets its noise-suppression node and output now.
  ModeAttr attr;
  // Uses chain C alone and does not load merge parameters.
  if (m_modelSet->GetModeAttr("common", attr)) {
    PipelineSlot& slot = m_pipelineSlots[4];
    const bool accel = attr.selected.candidate.module_name == kAccel;
    ModulePtr ns = accel ? n.gns2 : n.cns;
    C.AddModule(ns).AddModule(n.output);
    ns->SetParam(attr.group_setting);
    slot.pipelineJson = WritePipelineDescription(C);
    slot.isRefer = true;
    // With issync false the slot's task stays as it was, so a task of its own is not overwritten.
    if (attr.issync) slot.task = m_task;
    LogPrint(tag, 9, 0, "common qktask %p", slot.task);
    LogPrint(tag, 9, 0, "Generate common pipline %s", slot.pipelineJson.c_str());
  }

  for (const ModeRow& row : kModeRows) {
    // GetModeAttr leaves its output untouched on failure, so the reset keeps one mode's values
    // from reaching the next.
    attr = ModeAttr{};
    if (!m_modelSet->GetModeAttr(row.mode, attr)) continue;
    PipelineSlot& slot = m_pipelineSlots[size_t(row.number)];
    const std::string& module = attr.selected.candidate.module_name;
    const bool accel = module == kAccel;
    if (row.attrLog) LogPrint(tag, 9, 0, row.attrLog, module.c_str(), attr.issync ? 1 : 0);
    if (row.number == 6 && accel)
      LogPrint(tag, 9, 0, "bt qorvak_accelnr Config::model_pipeline_map[VOICEID_BT_MODE] =%s",
               attr.group_setting.c_str());

    // The two-microphone choice, kept unless the model has four channels. Any module name other
    // than kAccel takes the host chain here.
    PipelineDescription* d = accel ? &A2 : &H2;
    if (attr.selected.candidate.channels == 4) {
      switch (row.mic4) {
        case Mic4::AsTwo: break;
        case Mic4::None: d = nullptr; break;
        case Mic4::A4OrNone: d = accel ? &A4 : nullptr; break;
        // Example: "private" with a four-channel kHost model gets H4; with a third module name it
        // gets no chain, where A4OrH4 would still give H4.
        case Mic4::A4OrH4IfHost: d = accel ? &A4 : module == kHost ? &H4 : nullptr; break;
        case Mic4::A4OrH4: d = accel ? &A4 : &H4; break;
        case Mic4::NoneIfAccelElseH4: d = accel ? nullptr : &H4; break;
      }
    }
    // A null chain leaves the slot's document and isRefer as they were; the task, log and setting
    // steps below still run.
    if (d) writeMode(*d, attr, slot, true);
    if (attr.issync) slot.task = m_task;
    LogPrint(tag, 9, 0, row.taskLog, slot.task);
    LogPrint(tag, 9, 0, row.docLog, slot.pipelineJson.c_str());

    if (row.keepModelSetting) slot.modelSetting = attr.selected;
    if (row.keepSettingText) slot.modelSettingText = m_modelSet->GetModelSettingByMode(row.mode);
    if (row.postGain) SetConfigValue(*this, row.number, "post_gain", 0);
    // Copies the whole slot, task and settings included, so it must follow every write to slot 21
    // above. It lets "voiceid", which maps to 5, run the new model when the set has no "voiceid"
    // entry.
    if (row.number == 21) m_pipelineSlots[5] = m_pipelineSlots[21];
    // Slot 22 follows slot 5 only when the set has "voiceid"; a set with just "voiceid_v5" fills
    // 21 and 5 and leaves 22 alone.
    if (row.number == 5) m_pipelineSlots[22] = m_pipelineSlots[5];
  }

  // "special": the separation chain for built-in microphones without a model.
  attr = ModeAttr{};
  // Without a model only type "unknown" gets a document here; for other types slot 3 is left as it
  // was. The separation chain has no echo canceller, hence isRefer false.
  if (!m_modelSet->GetModeAttr("special", attr)) {
    if (m_deviceType == "unknown") {
      PipelineSlot& slot = m_pipelineSlots[3];
      slot.pipelineJson = WritePipelineDescription(S);
      slot.isRefer = false;
      slot.task = m_task;
      LogPrint(tag, 9, 0, "Generate spacial pipline %s", slot.pipelineJson.c_str());
    }
  } else {
    const std::string& module = attr.selected.candidate.module_name;
    const int mics = attr.selected.candidate.channels;
    PipelineDescription* d = nullptr;
    // Accepted pairs are kAccel with 4 or 2 microphones and kHost with 2. Anything else, such as
    // kHost with 4, leaves slot 3 unchanged. The task is the engine's own, without asking issync.
    if (module == kAccel)
      d = mics == 4 ? &A4 : mics == 2 ? &A2 : nullptr;
    else if (module == kHost && mics == 2)
      d = &H2;
    if (d) {
      PipelineSlot& slot = m_pipelineSlots[3];
      writeMode(*d, attr, slot, true);
      slot.task = m_task;
      LogPrint(tag, 9, 0, "Generate spacial pipline %s", slot.pipelineJson.c_str());
    }
  }

  // Empty pipeline.
  {
    PipelineSlot& slot = m_pipelineSlots[0];
    slot.pipelineJson = WritePipelineDescription(E);
    slot.isRefer = false;
    // A null m_task does not wipe a task the slot already holds.
    if (m_task) slot.task = m_task;
    LogPrint(tag, 9, 0, "empty qktask %p", slot.task);
    LogPrint(tag, 9, 0, "Generate empty pipline %s", slot.pipelineJson.c_str());
  }

  // Classic noise suppression, or the CPU chain when the set has a model.
  const std::pair<const char*, int> trad[] = {{"shared_trad", 12}, {"private_trad", 13}};
  for (const auto& [mode, number] : trad) {
    PipelineSlot& slot = m_pipelineSlots[size_t(number)];
    attr = ModeAttr{};
    if (m_modelSet->GetModeAttr(mode, attr)) {
      // The host node last carried another mode's parameters, so they are replaced before each of
      // the two writes. H2 is used without looking at the model's module name or channel count.
      n.cns->SetParam(attr.group_setting);
      slot.pipelineJson = WritePipelineDescription(H2);
    } else {
      slot.pipelineJson = WritePipelineDescription(T);
    }
    slot.isRefer = true;
    LogPrint(tag, 9, 0, number == 12 ? "Generate trad shared pipline %s"
                                     : "Generate trad private pipline %s",
             slot.pipelineJson.c_str());
  }

  m_pipelineSlots[7].pipelineJson = WritePipelineDescription(T);
  m_pipelineSlots[7].isRefer = false;

  // Same rule as for slot 0: these three take the engine's task only if there is one.
  if (m_task) {
    for (int number : {12, 13, 7}) m_pipelineSlots[size_t(number)].task = m_task;
  }
  InitPipelineNumberMap();
}

// Returns an empty string when there is no model set or it lacks the mode. The nodes are new, so a
// call cannot disturb m_nodes; gain stage, equaliser and post-filter are left out.
std::string DefaultAudioProcessEngine::GeneratePipeline(const std::string& mode,
                                                        const ModulePtr& extra) {
  const char* tag = m_logTag.c_str();
  if (!m_modelSet) {
    LogPrint(tag, 4, 0, "[GeneratePipeline] modeSet pointer is nullptr");
    return {};
  }
  ModeAttr attr;
  if (!m_modelSet->GetModeAttr(mode, attr)) {
    LogPrint(tag, 4, 0, "[GeneratePipeline] can not find mode: %s", mode.c_str());
    return {};
  }
  const int32_t rate = m_sampleRate == 16000 ? 16000 : 48000;
  common_param cp;
  // The model's channel count decides, as above: 4 gives four in and out, any other value gives
  // the stream's channels capped at two.
  if (attr.selected.candidate.channels == 4)
    cp = {rate, 4, int32_t(m_referChannels), 4, 10, 1, 1};
  else
    cp = {rate, int32_t(std::min<uint32_t>(m_inputChannels, 2)), int32_t(m_referChannels),
          int32_t(std::min<uint32_t>(m_inputChannels, 2)), 10, 1, 1};
  const io_desc io{1, "", "", ""};

  PipelineDescription d;
  d.SetIoDesc(&io).SetCommonParam(&cp);
  d.AddModule(std::make_shared<InputModule>()).AddModule(std::make_shared<VoipAECModule>());
  // Stays null for a module name that is neither kAccel nor kHost; the document then goes from
  // echo cancellation straight to extra or the output.
  ModulePtr ns;
  if (attr.selected.candidate.module_name == kAccel)
    ns = std::make_shared<VoipGNSModule>();
  else if (attr.selected.candidate.module_name == kHost)
    ns = std::make_shared<VoipCNSModule>();
  if (ns) {
    ns->SetParam(attr.group_setting);
    d.AddModule(ns);
  }
  // The caller's node sits after noise suppression and before the output; null means none.
  if (extra) d.AddModule(extra);
  d.AddModule(std::make_shared<OutputModule>());
  if (m_config.config_file_loaded) {
    const std::string path = FindConfigFile(m_config.config_dir, "QOR_CG_*");
    if (!path.empty()) d.LoadMergeParams(path);
  }
  return WritePipelineDescription(d);
}

}  // namespace micfx
