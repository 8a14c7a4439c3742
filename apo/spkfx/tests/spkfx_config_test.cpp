// The downlink configuration reader, the model choice from the installed
// files and the module parameter texts, on a private configuration folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Config.h"
#include "DownlinkLog.h"
#include "downlink_test_support.h"
#include "platform/paths.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string& kFolder = spkfx_test::kConfigFolder;

// Gives each test a clean start: the configuration, model choices and log belong to the process,
// not to the fixture, so they are reset both before and after a test.
class DownlinkConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(platform::native_path("C:/QorvakTest"));
    fs::create_directories(platform::native_path(kFolder));
    spkfx::ResetDownlinkConfigForTesting();
    // A log left open by earlier code is closed before logging is switched on, so the test's lines
    // go to a newly opened one.
    spkfx::DownlinkTraceLog().CloseForTesting();
    spkfx::SetDownlinkLogEnabled(true);
  }
  void TearDown() override {
    spkfx::SetDownlinkLogEnabled(false);
    spkfx::DownlinkTraceLog().CloseForTesting();
    spkfx::ResetDownlinkConfigForTesting();
  }

  void Config(const std::string& text) { spkfx_test::WriteConfig(text); }
  void Install(const std::vector<std::string>& names) { spkfx_test::InstallModels(names); }
  std::string Log() { return spkfx_test::DownlinkLogText(); }
  // Runs the model choice in the order it needs, tables first and parameter texts after. Tests
  // call this straight after Config, without LoadDownlinkConfig, and expect the new text to count,
  // so the configuration must be read within these two calls.
  void Refresh() {
    spkfx::InitModelTables();
    spkfx::BuildModuleParams(0);
  }

  // As a fixture member it is built before SetUp and destroyed after TearDown, so the root is in
  // place for all the file work of both.
  qktest::ScopedRoot root_;
};

// One installed file per row of the candidate table.
const std::vector<std::string> kEveryRow = {
    "QOR_NS_S1M_a.vpu",    "QOR_NS_S1M_a.crypt", "QOR_BWE_M_a.vpu",  "QOR_BWE_M_a.crypt",     "QOR_NS_S1M_C_a.raw",
    "QOR_SMIC_M_C.raw",    "QOR_BWE_M_C.raw",    "QOR_NS_DS1M_a.vpu", "QOR_NS_DS1M_C_a.raw"};

TEST_F(DownlinkConfigTest, ReadsEveryKeyWithItsType) {
  // The defaults are checked first, so that the values read later are known to come from the
  // document.
  const spkfx::DownlinkConfig before = spkfx::CurrentDownlinkConfig();
  EXPECT_EQ(before.device, "CPU");
  EXPECT_EQ(before.ovDevice, "GNA_HW");
  EXPECT_FLOAT_EQ(before.defaultMaskValue, 1.0f);
  EXPECT_TRUE(before.enableLowFrequency);
  Config(R"({"device":"NPU","ov_device":"CPU","test_mode":"t1","fake_gain":true,"default_gain":true,
             "default_mask_value":0.25,"enable_low_frequency":false,"multi_instance":true,
             "supported_functions":["downlink", "x"],"sync_alg":"downlink_ns"})");
  spkfx::LoadDownlinkConfig();
  const spkfx::DownlinkConfig c = spkfx::CurrentDownlinkConfig();
  EXPECT_EQ(c.device, "NPU");
  EXPECT_EQ(c.ovDevice, "CPU");
  EXPECT_EQ(c.testMode, "t1");
  EXPECT_TRUE(c.fakeGain);
  EXPECT_FLOAT_EQ(c.defaultGain, 1.0f);  // a bool reads as a number
  EXPECT_FLOAT_EQ(c.defaultMaskValue, 0.25f);
  EXPECT_FALSE(c.enableLowFrequency);
  EXPECT_TRUE(c.multiInstance);
  // The list is kept as compact JSON text, not as a vector: the space after the comma in the file
  // is gone.
  EXPECT_EQ(c.supportedFunctions, R"(["downlink","x"])");
  // Here sync_alg is a single text; the next two tests give it as an array.
  EXPECT_TRUE(c.async);
  const std::string log = Log();
  // These are substring searches, so the number formatting counts, such as six decimals for the
  // gain, and so does the space that ends that entry.
  for (const char* line : {"Device = NPU", "Set openvino model device to CPU", "Enter t1 test mode.", "Fake gain = 1",
                           "Set mic gain of default mode to 1.000000 ", "Set default mode mask value = 0.250000"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Loads a good document and then one with wrong types over it. A key of the wrong type is skipped
// on its own, without rejecting the rest of the file.
TEST_F(DownlinkConfigTest, KeyOfAnotherTypeKeepsItsEarlierValue) {
  Config(R"({"device":"NPU","fake_gain":true,"default_mask_value":0.5,"multi_instance":true,"test_mode":"a"})");
  spkfx::LoadDownlinkConfig();
  // The conversion is one-way: true was accepted for the numeric default_gain above, but the
  // number 1 is refused for the boolean multi_instance. Async can only come from this second
  // document, as the first has no sync_alg.
  Config(R"({"device":7,"fake_gain":"no","default_mask_value":"x","multi_instance":1,"test_mode":[],
             "sync_alg":[3, "downlink_ns"]})");
  spkfx::LoadDownlinkConfig();
  const spkfx::DownlinkConfig c = spkfx::CurrentDownlinkConfig();
  EXPECT_EQ(c.device, "NPU");
  EXPECT_TRUE(c.fakeGain);
  EXPECT_FLOAT_EQ(c.defaultMaskValue, 0.5f);
  EXPECT_TRUE(c.multiInstance);
  EXPECT_EQ(c.testMode, "a");
  EXPECT_TRUE(c.async);  // the text element after the number still counts
  const std::string log = Log();
  EXPECT_NE(log.find("ignore config key device: unexpected type number"), std::string::npos);
  EXPECT_NE(log.find("ignore config key multi_instance: unexpected type number"), std::string::npos);
}

TEST_F(DownlinkConfigTest, OvDeviceOtherThanCpuIsGnaAndAsyncNeverGoesBack) {
  Config(R"({"ov_device":"NPU","sync_alg":["downlink_ns"]})");
  spkfx::LoadDownlinkConfig();
  // This document has no ov_device and an empty sync_alg. GNA therefore survives a missing key,
  // and async stays on although its list no longer names downlink_ns.
  Config(R"({"sync_alg":[]})");
  spkfx::LoadDownlinkConfig();
  EXPECT_EQ(spkfx::CurrentDownlinkConfig().ovDevice, "GNA");
  EXPECT_TRUE(spkfx::DownlinkAsync());
  EXPECT_NE(Log().find("Set openvino model device to GNA"), std::string::npos);
}

TEST_F(DownlinkConfigTest, MissingOrMalformedFileKeepsTheValues) {
  // No file has been written yet, so this load takes the failed-to-open path; the next one meets a
  // document without its closing brace. Neither may change device from its default.
  spkfx::LoadDownlinkConfig();
  Config(R"({"device":"NPU")");
  spkfx::LoadDownlinkConfig();
  EXPECT_EQ(spkfx::CurrentDownlinkConfig().device, "CPU");
  const std::string log = Log();
  EXPECT_NE(log.find("failed to open config file."), std::string::npos);
  EXPECT_NE(log.find("parse config failed with bad format"), std::string::npos);
}

// Checks the lookup by type alone. Type 104 is asked for with level 5 and answers with the level 9
// row, although a level 5 row of that type exists, as NoModelFileKeepsAnEarlierChoice shows. The
// unknown type 55 gives an empty record instead of an error.
TEST_F(DownlinkConfigTest, FindModelRecordTakesTheFirstRowOfTheTypeInTableOrder) {
  spkfx::InitModelTables();
  struct Case {
    int type, level;
    std::string pattern;
    int wantLevel;
  } cases[] = {
      {14, 1, "QOR_NS_DS1M*.vpu", 8},     // "DS1M" sorts before "S1M"; the level is not matched
      {104, 5, "QOR_NS_DS1M_C*.raw", 9},
      {102, 0, "QOR_SMIC_M_C.raw", 6},
      {17, 3, "QOR_BWE_M*.crypt", 4},
      {55, 1, "", 0},
  };
  for (const Case& c : cases) {
    const spkfx::ModelCandidate r = spkfx::FindModelRecord(c.type, c.level);
    EXPECT_EQ(r.pattern, c.pattern) << c.type;
    EXPECT_EQ(r.level, c.wantLevel) << c.type;
  }
  EXPECT_EQ(spkfx::FindModelRecord(104, 0).moduleName, "qorvak_hostnr");
  EXPECT_EQ(spkfx::FindModelRecord(104, 0).channels, 2);
  // Nothing has been chosen at this point, so the record for "enable" is an empty one with type 0.
  EXPECT_EQ(spkfx::GetModelRecord("enable").modelType, 0);
}

// With a file for every row present, the highest level has to win, and the choice, the record, the
// parameter text and the log must all agree on it.
TEST_F(DownlinkConfigTest, EveryFileOnCpuPicksTheLevelNineRow) {
  Config(R"({"supported_functions":"downlink","device":"CPU"})");
  Install(kEveryRow);
  Refresh();
  const auto choices = spkfx::ModelChoices();
  ASSERT_EQ(choices.count("enable"), 1u);
  EXPECT_EQ(choices.at("enable").path, kFolder + "QOR_NS_DS1M_C_a.raw");
  EXPECT_EQ(choices.at("enable").modelType, 104);
  EXPECT_EQ(choices.at("enable").level, 9);
  EXPECT_EQ(spkfx::GetModelRecord("enable").moduleName, "qorvak_hostnr");
  // Compared as exact text, so key order and the form 1.0 matter. The path goes through dump()
  // because its backslashes are doubled in JSON.
  const std::string expected =
      R"({"qorvak_hostnr":{"current_model_type":104,"enable_low_frequency":true,"model_lists":[{"model_mask":1.0,)"
      R"("model_path":)" + json(kFolder + "QOR_NS_DS1M_C_a.raw").dump() + R"(,"model_type":104,"spk_em":0}]}})";
  EXPECT_EQ(spkfx::ModuleParamText("enable").value_or("none"), expected);
  // hostnr runs "enable" itself: no separate "common" text.
  EXPECT_FALSE(spkfx::ModuleParamText("common").has_value());
  EXPECT_NE(Log().find("model_name_prefix = QOR_NS_DS1M_C*.raw, level = 9"), std::string::npos);
}

TEST_F(DownlinkConfigTest, NpuIgnoresNamesHoldingUnderscoreMC) {
  Config(R"({"supported_functions":["downlink"],"device":"NPU"})");
  // The third name does not contain "_M_C": in "DS1M_C" a 1 stands before the M. It is accepted
  // and matches the level 9 pattern QOR_NS_DS1M_C*.raw. The ignore lines do not bar the SMIC file
  // from every use, since CommonTextFollowsTheEnableModule expects it in the "common" text on the
  // NPU too.
  Install({"QOR_SMIC_M_C.raw", "QOR_BWE_M_C.raw", "QOR_NS_DS1M_Cx.raw"});
  Refresh();
  const std::string log = Log();
  EXPECT_NE(log.find("ignore QOR_SMIC_M_C.raw"), std::string::npos);
  EXPECT_NE(log.find("ignore QOR_BWE_M_C.raw"), std::string::npos);
  EXPECT_EQ(log.find("ignore QOR_NS_DS1M_Cx.raw"), std::string::npos);
  EXPECT_NE(log.find("valid model: 104,enable," + kFolder + "QOR_NS_DS1M_Cx.raw"), std::string::npos);
  EXPECT_EQ(spkfx::ModelChoices().at("enable").level, 9);
}

TEST_F(DownlinkConfigTest, WithoutDownlinkNothingIsChosen) {
  // All files are installed, so an empty result can only come from supported_functions, which is
  // absent in the first document and lacks "downlink" in the second.
  Install(kEveryRow);
  for (const char* config : {R"({})", R"({"supported_functions":["uplink"]})"}) {
    Config(config);
    Refresh();
    EXPECT_TRUE(spkfx::ModelChoices().empty()) << config;
    EXPECT_FALSE(spkfx::ModuleParamText("enable").has_value()) << config;
  }
}

TEST_F(DownlinkConfigTest, NoModelFileKeepsAnEarlierChoice) {
  Config(R"({"supported_functions":"downlink"})");
  // With no model installed and no earlier choice, there is nothing to keep and no text is made.
  Refresh();
  EXPECT_NE(Log().find("[enable] No model config"), std::string::npos);
  EXPECT_FALSE(spkfx::ModuleParamText("enable").has_value());
  Install({"QOR_NS_S1M_C_a.raw"});
  Refresh();
  const std::string text = spkfx::ModuleParamText("enable").value_or("");
  // The chosen file is gone before the next refresh, yet level 5 and the same text must remain:
  // finding no candidate does not clear a choice.
  fs::remove(platform::native_path(kFolder + "QOR_NS_S1M_C_a.raw"));
  Refresh();
  EXPECT_EQ(spkfx::ModelChoices().at("enable").level, 5);
  EXPECT_EQ(spkfx::ModuleParamText("enable").value_or(""), text);
}

TEST_F(DownlinkConfigTest, HigherLevelWinsAmongAcceptedRows) {
  Config(R"({"supported_functions":"downlink","device":"NPU"})");
  // Both files fit the device, so the level decides: the .crypt row has level 2 and beats the .vpu
  // row.
  Install({"QOR_NS_S1M_a.vpu", "QOR_NS_S1M_a.crypt"});
  Refresh();
  EXPECT_EQ(spkfx::ModelChoices().at("enable").level, 2);
  EXPECT_EQ(spkfx::ModelChoices().at("enable").path, kFolder + "QOR_NS_S1M_a.crypt");
}

// A separate "common" text needs three things at once: an "enable" model that is not itself the
// type 104 hostnr, the SMIC file, and multi_instance off. The second, third and fourth cases each
// break one of them.
TEST_F(DownlinkConfigTest, CommonTextFollowsTheEnableModule) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool multiInstance;
    std::string wantCommonModule;  // empty: no "common" text
    int wantCommonType;
  } cases[] = {
      {"accelnr enable with SMIC", {"QOR_NS_DS1M_a.vpu", "QOR_SMIC_M_C.raw"}, false, "qorvak_hostnr", 102},
      {"accelnr enable, multi instance", {"QOR_NS_DS1M_a.vpu", "QOR_SMIC_M_C.raw"}, true, "", 0},
      {"accelnr enable, no SMIC", {"QOR_NS_DS1M_a.vpu"}, false, "", 0},
      {"hostnr 104 enable", {"QOR_NS_S1M_C_a.raw", "QOR_SMIC_M_C.raw"}, false, "", 0},
      {"SMIC alone runs both", {"QOR_SMIC_M_C.raw"}, false, "qorvak_hostnr", 102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refresh without candidates keeps the earlier choice, so each case needs the full reset
    // that normally runs between tests. The root lasts for the whole test, so the files of the
    // previous case, its configuration included, are removed by hand.
    TearDown();
    for (const auto& e : fs::directory_iterator(platform::native_path(kFolder))) fs::remove(e.path());
    SetUp();
    Config(std::string(R"({"supported_functions":"downlink","device":"NPU","multi_instance":)") +
           (c.multiInstance ? "true" : "false") + "}");
    Install(c.files);
    Refresh();
    const auto common = spkfx::ModuleParamText("common");
    // An assertion here ends the whole test, so the cases after a failing one do not run.
    ASSERT_EQ(common.has_value(), !c.wantCommonModule.empty());
    if (!common) continue;
    const json doc = json::parse(*common);
    // Has to come before the lookups below: on a non-const json, operator[] with an absent key
    // inserts a null instead of failing.
    ASSERT_TRUE(doc.contains(c.wantCommonModule));
    EXPECT_EQ(doc[c.wantCommonModule]["current_model_type"], c.wantCommonType);
    EXPECT_EQ(doc[c.wantCommonModule]["model_lists"][0]["model_path"], kFolder + "QOR_SMIC_M_C.raw");
  }
}

}  // namespace
