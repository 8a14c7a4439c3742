// Pipeline documents by service mode, written into the numbered slots.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "DefaultAudioProcessEngine.h"
#include "table_model_set.h"
#include "test_root.h"

namespace micfx {
namespace {

using Names = std::vector<std::string>;
using nlohmann::json;

// Lists the module names in document order, so an expected chain checks the sequence as well as
// the membership. Parsing runs with exceptions off, and text that is no JSON, an empty string
// included, comes back as the single entry "<not json>". A missing document therefore shows up as
// a readable mismatch instead of ending the test.
Names modules(const std::string& doc) {
  Names names;
  const json j = json::parse(doc, nullptr, false);
  if (j.is_discarded()) return {"<not json>"};
  for (const auto& m : j["modules_params"]) names.push_back(m["module_name"]);
  return names;
}

// Returns a pointer into doc, valid only while doc lives and is unchanged, or null when the chain
// lacks the module. Tests that dereference the result directly have already established that the
// module is there.
const json* node(const json& doc, const std::string& name) {
  for (const auto& m : doc["modules_params"])
    if (m["module_name"] == name) return &m;
  return nullptr;
}

class Construction : public ::testing::Test {
 protected:
  Construction() : engine_("default", "{0.0.1.00000000}.{test}") {
    cfg_ = root_.path() + "/cfg/";
    std::filesystem::create_directories(cfg_);
    // Documents are merged from this folder by prefixing its path, and tests write files to it as
    // cfg_ plus a name, so the trailing slash set above has to stay.
    engine_.m_config.config_dir = cfg_;
    engine_.m_config.config_file_loaded = true;  // cfg_ stands for a loaded configuration folder
    engine_.m_deviceType = "unknown";
    // Only the address matters: slots are compared against &task_ to see whether they were given
    // the engine's task.
    engine_.m_task = &task_;
    set_ = std::make_shared<TableModelSet>();
    // Fixture and engine share one set, so a mode added through set_ after construction is seen by
    // the next ConstructPipeline call.
    engine_.m_modelSet = set_;
  }
  const PipelineSlot& slot(int n) const { return engine_.m_pipelineSlots[size_t(n)]; }

  // Declared first, so the folder exists before the constructor body builds cfg_ from it, and it
  // is destroyed after the engine that points there.
  qktest::ScopedRoot root_;
  std::string cfg_;
  int task_ = 0;
  DefaultAudioProcessEngine engine_;
  std::shared_ptr<TableModelSet> set_;
};

TEST_F(Construction, EveryModeFillsItsSlots) {
  for (const char* mode : kAllModes) set_->Add(mode, "qorvak_hostnr", 2);
  engine_.ConstructPipeline();
  for (int n = 0; n < DefaultAudioProcessEngine::kPipelineCount; ++n) {
    SCOPED_TRACE(n);
    // These four slots stay without document and task even when the set holds all of kAllModes.
    const bool empty = n == 8 || n == 9 || n == 17 || n == 24;
    EXPECT_EQ(slot(n).pipelineJson.empty(), empty);
    if (!empty) {
      EXPECT_FALSE(json::parse(slot(n).pipelineJson, nullptr, false).is_discarded());
    }
    EXPECT_EQ(slot(n).task, empty ? nullptr : &task_);
    // Checked for the empty slots too: isRefer depends on the slot number here, not on whether a
    // document was written.
    EXPECT_EQ(slot(n).isRefer, n != 0 && n != 7);
  }
  EXPECT_EQ(modules(slot(0).pipelineJson), (Names{"input", "output"}));
  EXPECT_EQ(modules(slot(4).pipelineJson),
            (Names{"input", "qorvak_echoguard", "qorvak_hostnr", "output"}));
  EXPECT_EQ(modules(slot(7).pipelineJson),
            (Names{"input", "qorvak_echoguard", "qorvak_classicnr", "output"}));
  EXPECT_EQ(modules(slot(12).pipelineJson),
            (Names{"input", "qorvak_echoguard", "qorvak_hostnr", "output"}));
  // Slot 22 repeats the document of slot 5; VoiceIdSlots below shows when that copy is made.
  EXPECT_EQ(slot(22).pipelineJson, slot(5).pipelineJson);
  EXPECT_EQ(slot(5).modelSettingText, R"({"setting":"voiceid"})");
  EXPECT_EQ(slot(6).modelSetting.candidate.mode, "voiceid_bt");
  EXPECT_EQ(slot(1).modelSetting.candidate.mode, "") << "only voice-ID slots keep the setting";

  // The mode's model parameters become the noise suppressor's param.
  const json doc = json::parse(slot(11).pipelineJson);
  EXPECT_EQ((*node(doc, "qorvak_hostnr"))["param"], json::parse(R"({"qorvak_hostnr":{"mode":"shared_bt"}})"));

  // The size has to be checked before the lookups below, because looking up an unknown mode adds
  // it to the map: 20 entries become 21 after "voiceid_v5", while the two known modes add none.
  EXPECT_EQ(engine_.m_mode_mapto_pipeline.size(), 20u);
  // Slot 17 is among the empty ones above, so having a number in the map does not mean that a mode
  // has a document.
  EXPECT_EQ(engine_.PipelineNumber("single_mode"), 17);
  EXPECT_EQ(engine_.PipelineNumber("distance_aware"), 23);
  EXPECT_EQ(engine_.PipelineNumber("voiceid_v5"), 0) << "not in the map; looked up as 0";
  EXPECT_EQ(engine_.m_mode_mapto_pipeline.size(), 21u);
}

// Each row puts one mode with four channels into a set and names the slot it should reach. An
// empty chain means that this pairing of mode and module is refused. The module in the chain can
// differ from the one in the set: "voiceid_usb" with qorvak_vox4 ends up with qorvak_hostnr.
TEST_F(Construction, FourMicrophoneRules) {
  // (mode, module, slot, expected chain or empty)
  const struct {
    const char* mode;
    const char* module;
    int slot;
    Names chain;
    // The microphone count expected in the document, not the one given to the set. "shared_bt" is
    // added with 4 like the others, yet its document says 2.
    int mics = 4;
  } cases[] = {
      {"shared", "qorvak_accelnr", 1, {}},
      {"shared_bt", "qorvak_accelnr", 11, {"input", "qorvak_echoguard", "qorvak_accelnr", "output"}, 2},
      {"shared_usb", "qorvak_accelnr", 14, {"input", "qorvak_echoguard", "qorvak_accelnr", "output"}},
      {"shared_usb", "qorvak_hostnr", 14, {}},
      {"private", "qorvak_hostnr", 2, {"input", "qorvak_echoguard", "qorvak_hostnr", "output"}},
      {"private", "qorvak_vox4", 2, {}},
      {"voiceid_usb", "qorvak_vox4", 15, {"input", "qorvak_echoguard", "qorvak_hostnr", "output"}},
      {"voiceid", "qorvak_accelnr", 5, {}},
      {"voiceid", "qorvak_hostnr", 5, {"input", "qorvak_echoguard", "qorvak_hostnr", "output"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.module);
    // A new engine for each row, so that no slot can still hold a document from the row before.
    DefaultAudioProcessEngine e("default", "id");
    e.m_config.config_dir = cfg_;
    e.m_config.config_file_loaded = true;  // cfg_ stands for a loaded configuration folder
    e.m_task = &task_;
    auto set = std::make_shared<TableModelSet>();
    set->Add(c.mode, c.module, 4);
    e.m_modelSet = set;
    e.ConstructPipeline();
    const PipelineSlot& s = e.m_pipelineSlots[size_t(c.slot)];
    EXPECT_EQ(s.task, &task_) << "issync gives the task even without a document";
    if (c.chain.empty()) {
      EXPECT_EQ(s.pipelineJson, "");
      continue;
    }
    EXPECT_EQ(modules(s.pipelineJson), c.chain);
    EXPECT_EQ(json::parse(s.pipelineJson)["common_param"]["mic_num"], c.mics);
  }

  // With issync off the slot gets neither document nor task. The fixture's engine does have a
  // task, so the null below comes from the flag.
  set_->Add("shared", "qorvak_hostnr", 4, /*issync=*/false);
  engine_.ConstructPipeline();
  EXPECT_EQ(slot(1).pipelineJson, "");
  EXPECT_EQ(slot(1).task, nullptr);
}

TEST_F(Construction, VoiceIdSlots) {
  set_->Add("voiceid_v5", "qorvak_hostnr", 2);
  engine_.ConstructPipeline();
  EXPECT_NE(slot(21).pipelineJson, "");
  // With only "voiceid_v5" in the set, slot 5 borrows the document of 21 together with its
  // setting, while 22 stays empty.
  EXPECT_EQ(slot(5).pipelineJson, slot(21).pipelineJson);
  EXPECT_EQ(slot(5).modelSettingText, R"({"setting":"voiceid_v5"})");
  EXPECT_EQ(slot(22).pipelineJson, "");

  // "voiceid" on the accelerator with four microphones writes no document:
  // slot 5 keeps the copy of 21 but takes the voice-ID setting.
  set_->Add("voiceid", "qorvak_accelnr", 4);
  engine_.ConstructPipeline();
  EXPECT_EQ(slot(5).pipelineJson, slot(21).pipelineJson);
  EXPECT_EQ(slot(5).modelSettingText, R"({"setting":"voiceid"})");
  EXPECT_EQ(slot(5).modelSetting.candidate.mode, "voiceid");
  // Slot 22 is filled once "voiceid" is in the set, even though that mode wrote no document
  // itself, so 5, 21 and 22 now hold the same text.
  EXPECT_EQ(slot(22).pipelineJson, slot(21).pipelineJson);
}

// The filter needs test_mode to be exactly "teams": another case or a trailing space leaves it
// out. Slots 1 and 2 carry two-microphone chains and can get it, while 15 and 23 come from
// four-microphone models and must not.
TEST_F(Construction, TeamsPostFilterOnlyInTwoMicrophoneModelChains) {
  const std::string ref = "input.ref.float.0";
  const std::string lin = "qorvak_echoguard.output_linear.float.0";
  const std::string nlp = "qorvak_echoguard.output_nlp.float.0";
  const struct {
    const char* testMode;
    bool present;
  } modes[] = {{"teams", true}, {"Teams", false}, {"teams ", false}, {"", false}};
  for (const auto& m : modes) {
    SCOPED_TRACE(std::string("[") + m.testMode + "]");
    DefaultAudioProcessEngine e("default", "id");
    e.m_config.config_dir = cfg_;
    e.m_config.config_file_loaded = true;  // cfg_ stands for a loaded configuration folder
    e.m_config.test_mode = m.testMode;
    e.m_deviceType = "unknown";
    auto set = std::make_shared<TableModelSet>();
    set->Add("shared", "qorvak_accelnr", 2)     // A2, slot 1
        .Add("private", "qorvak_hostnr", 2)    // H2, slot 2
        .Add("distance_aware", "qorvak_accelnr", 4)  // A4, slot 23
        .Add("voiceid_usb", "qorvak_hostnr", 4);     // H4, slot 15
    e.m_modelSet = set;
    e.ConstructPipeline();
    const json a2 = json::parse(e.m_pipelineSlots[1].pipelineJson);
    const json h2 = json::parse(e.m_pipelineSlots[2].pipelineJson);
    // These are ASSERT rather than EXPECT because the block below dereferences the node, which
    // would be null if the module were missing.
    ASSERT_EQ(node(a2, "qorvak_certmode") != nullptr, m.present);
    ASSERT_EQ(node(h2, "qorvak_certmode") != nullptr, m.present);
    if (m.present) {
      // The order of inputs counts, since JSON arrays compare element by element: reference,
      // linear echo output, nonlinear echo output, then the output of whichever noise suppressor
      // the chain uses.
      EXPECT_EQ((*node(a2, "qorvak_certmode"))["depend"],
                json({ref, lin, nlp, "qorvak_accelnr.out.float.0"}));
      EXPECT_EQ((*node(h2, "qorvak_certmode"))["depend"],
                json({ref, lin, nlp, "qorvak_hostnr.out.float.0"}));
      // The output module now reads from the filter, which places the filter last before it.
      EXPECT_EQ((*node(a2, "output"))["depend"], json({"qorvak_certmode.output.float.0"}));
    }
    // Searches the raw text instead of parsing it, so slots without a document can be checked in
    // the same loop.
    for (int n : {0, 3, 7, 12, 15, 23}) {
      SCOPED_TRACE(n);
      EXPECT_EQ(e.m_pipelineSlots[size_t(n)].pipelineJson.find("qorvak_certmode"),
                std::string::npos);
    }
  }
}

// The three switches decide which stages follow the noise suppressor. In the last row both drc and
// agc are on and only qorvak_rangeguard appears, so drc takes precedence; the equaliser comes
// after the gain stage. Slot 7 gets the same stages although the set holds no mode for it.
TEST_F(Construction, GainStageAndEqualiser) {
  const struct {
    bool drc;
    bool agc;
    bool eq;
    Names a2;
    Names t;
  } cases[] = {
      {false, false, false,
       {"input", "qorvak_echoguard", "qorvak_accelnr", "output"},
       {"input", "qorvak_echoguard", "qorvak_classicnr", "output"}},
      {false, true, false,
       {"input", "qorvak_echoguard", "qorvak_accelnr", "qorvak_levelguard", "output"},
       {"input", "qorvak_echoguard", "qorvak_classicnr", "qorvak_levelguard", "output"}},
      {true, true, true,
       {"input", "qorvak_echoguard", "qorvak_accelnr", "qorvak_rangeguard", "qorvak_toneguard", "output"},
       {"input", "qorvak_echoguard", "qorvak_classicnr", "qorvak_rangeguard", "qorvak_toneguard", "output"}},
  };
  for (const auto& c : cases) {
    // The trace prints the switches as digits in the order drc, agc, eq, so the second row reads
    // "010".
    SCOPED_TRACE(std::to_string(c.drc) + std::to_string(c.agc) + std::to_string(c.eq));
    DefaultAudioProcessEngine e("default", "id");
    e.m_config.config_dir = cfg_;
    e.m_config.config_file_loaded = true;  // cfg_ stands for a loaded configuration folder
    e.m_config.agc_open = c.agc;
    e.is_support_drc = c.drc;
    // Set in every row, as is m_eqParam, so the rows with the switches off show that the flag, not
    // the presence of a parameter, brings the module in.
    e.m_drcParam = R"({"qorvak_rangeguard":{"is_opened":1}})";
    e.is_support_eq = c.eq;
    e.m_eqParam = R"({"qorvak_toneguard":{"eq_num":0}})";
    auto set = std::make_shared<TableModelSet>();
    set->Add("shared", "qorvak_accelnr", 2).Add("distance_aware", "qorvak_hostnr", 4);
    e.m_modelSet = set;
    e.ConstructPipeline();
    const std::string& a2 = e.m_pipelineSlots[1].pipelineJson;
    EXPECT_EQ(modules(a2), c.a2);
    EXPECT_EQ(modules(e.m_pipelineSlots[7].pipelineJson), c.t);
    // Four-microphone chains get the equaliser but no gain stage.
    Names h4 = {"input", "qorvak_echoguard", "qorvak_hostnr"};
    if (c.eq) h4.push_back("qorvak_toneguard");
    h4.push_back("output");
    EXPECT_EQ(modules(e.m_pipelineSlots[23].pipelineJson), h4);
    const json doc = json::parse(a2);
    if (c.drc) {
      EXPECT_EQ((*node(doc, "qorvak_rangeguard"))["param"], json::parse(e.m_drcParam));
    }
    // Mirrors the precedence above: the levelguard node exists only when drc is off, and looking
    // it up otherwise would give null.
    if (!c.drc && c.agc) {
      EXPECT_EQ((*node(doc, "qorvak_levelguard"))["param"], json::parse(e.BuildAgcParam()));
    }
    if (c.eq) {
      EXPECT_EQ((*node(doc, "qorvak_toneguard"))["param"], json::parse(e.m_eqParam));
    }
  }
}

// Slot 3 depends on device type, module and channel count together. For "usb", qorvak_accelnr with
// 4 channels gives a chain, but 3 channels, or qorvak_hostnr with 4, give nothing. Without a
// "special" model, "unknown" gets the unmixer chain and "bt" gets none.
TEST_F(Construction, SpecialSlot) {
  const struct {
    const char* type;
    const char* module;  // null: the set lacks "special"
    int channels;
    Names chain;
    bool refer;
  } cases[] = {
      {"unknown", nullptr, 0, {"input", "qorvak_unmixer", "output"}, false},
      {"bt", nullptr, 0, {}, true},
      {"usb", "qorvak_accelnr", 4, {"input", "qorvak_echoguard", "qorvak_accelnr", "output"}, true},
      {"usb", "qorvak_accelnr", 3, {}, true},
      {"usb", "qorvak_hostnr", 4, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + (c.module ? c.module : "-"));
    DefaultAudioProcessEngine e("default", "id");
    e.m_config.config_dir = cfg_;
    e.m_config.config_file_loaded = true;  // cfg_ stands for a loaded configuration folder
    e.m_deviceType = c.type;
    e.m_task = &task_;
    auto set = std::make_shared<TableModelSet>();
    // The mode is added with issync off, which left slot 1 without a document in
    // FourMicrophoneRules; the special slot is written all the same.
    if (c.module) set->Add("special", c.module, c.channels, /*issync=*/false);
    e.m_modelSet = set;
    e.ConstructPipeline();
    const PipelineSlot& s = e.m_pipelineSlots[3];
    if (c.chain.empty()) {
      EXPECT_EQ(s.pipelineJson, "");
      EXPECT_EQ(s.task, nullptr);
      continue;
    }
    EXPECT_EQ(modules(s.pipelineJson), c.chain);
    EXPECT_EQ(s.isRefer, c.refer);
    EXPECT_EQ(s.task, &task_) << "the special slot runs on the engine's task";
  }
}

// The zeroed list names the slots whose merged post_gain becomes 0 while the others keep 5. With
// no switch set, 6, 10, 11, 14 and 15 are zeroed; "post_bt" restores 6 and 11, and "post_3.5" with
// "post_usb" restores 10, 14 and 15. Slots 1, 5 and 19 keep the gain in every row.
TEST_F(Construction, PostGainOfMergedConfiguration) {
  for (const char* mode : kAllModes) set_->Add(mode, "qorvak_hostnr", 2);
  const struct {
    const char* config;
    std::vector<int> zeroed;
  } cases[] = {
      {R"({"post_gain":5})", {6, 10, 11, 14, 15}},
      {R"({"post_gain":5,"post_bt":true})", {10, 14, 15}},
      {R"({"post_gain":5,"post_3.5":true,"post_usb":true})", {6, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // The same file is rewritten for each row and the same engine rebuilt, so the folder has to be
    // read again on every ConstructPipeline call.
    qktest::write_file(cfg_ + "QOR_CG_test.json", c.config);
    engine_.ConstructPipeline();
    for (int n : {1, 5, 6, 10, 11, 14, 15, 19}) {
      SCOPED_TRACE(n);
      const json doc = json::parse(slot(n).pipelineJson);
      const bool zeroed = std::find(c.zeroed.begin(), c.zeroed.end(), n) != c.zeroed.end();
      EXPECT_EQ(doc["merge_params"]["post_gain"], zeroed ? 0 : 5);
    }
    // Chains without a model mode carry no merged configuration.
    EXPECT_FALSE(json::parse(slot(4).pipelineJson).contains("merge_params"));
    EXPECT_FALSE(json::parse(slot(0).pipelineJson).contains("merge_params"));
  }

  // An unloaded configuration is never merged.
  engine_.m_config.config_file_loaded = false;
  // A new engine holds nothing merged earlier. The file is still in the folder and the copied
  // configuration still points there, so only the loaded flag keeps it out.
  DefaultAudioProcessEngine fresh("default", "id");
  fresh.m_config = engine_.m_config;
  fresh.m_modelSet = set_;
  fresh.ConstructPipeline();
  EXPECT_FALSE(json::parse(fresh.m_pipelineSlots[1].pipelineJson).contains("merge_params"));
}

TEST_F(Construction, WithoutModelSetNothingIsWritten) {
  engine_.m_modelSet.reset();
  engine_.ConstructPipeline();
  for (const auto& s : engine_.m_pipelineSlots) EXPECT_EQ(s.pipelineJson, "");
  // The mode map is filled during construction, and only when there is a model set.
  EXPECT_TRUE(engine_.m_mode_mapto_pipeline.empty());
  EXPECT_EQ(engine_.GeneratePipeline("shared"), "");
}

TEST_F(Construction, GeneratePipelineOfOneMode) {
  set_->Add("private", "qorvak_accelnr", 4).Add("shared", "qorvak_vox4", 2);
  EXPECT_EQ(engine_.GeneratePipeline("camera"), "");
  // The levelguard comes from the module passed in, without ConstructPipeline having run. It
  // appears here in a four-microphone chain, which gets no gain stage when the slots are built.
  const std::string doc = engine_.GeneratePipeline("private", std::make_shared<AGCModule>());
  EXPECT_EQ(modules(doc),
            (Names{"input", "qorvak_echoguard", "qorvak_accelnr", "qorvak_levelguard", "output"}));
  const json j = json::parse(doc);
  EXPECT_EQ(j["common_param"]["mic_num"], 4);
  EXPECT_EQ((*node(j, "qorvak_accelnr"))["param"],
            json::parse(R"({"qorvak_accelnr":{"mode":"private"}})"));
  // For "shared" with qorvak_vox4 the chain is still produced, just without a noise suppressor,
  // whereas a mode missing from the set gives an empty string.
  EXPECT_EQ(modules(engine_.GeneratePipeline("shared")), (Names{"input", "qorvak_echoguard", "output"}));
}

}  // namespace
}  // namespace micfx
