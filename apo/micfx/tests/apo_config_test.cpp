// The configuration document: which folder and file are read, each key's
// rule, what a load keeps, and the copies the engines take.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ApoConfig.h"
#include "AudioProcessEngine.h"
#include "LogPrint.h"
#include "platform/paths.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using micfx::ApoConfig;

// A test writes a document, lets LoadConfigFile merge it into the process-wide ApoConfig and
// inspects a copy. That object outlives the test, so SetUp puts the defaults back; loads within
// one test build on each other.
struct ApoConfigLoad : ::testing::Test {
  qktest::ScopedRoot root;
  std::vector<std::string> lines;
  std::mutex lines_mu;

  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(micfx::ApoConfigMutex());
      micfx::GlobalApoConfig() = ApoConfig{};
    }
    // Stores "tag/level text", so an expectation such as "config/4 ..." checks the tag and the
    // level along with the message.
    micfx::SetLogSink([this](const std::string& tag, int level, const std::string& line) {
      std::lock_guard<std::mutex> lock(lines_mu);
      lines.push_back(tag + "/" + std::to_string(level) + " " + line);
    });
  }
  void TearDown() override { micfx::SetLogSink(nullptr); }

  static std::string folder(const std::string& name) {
    return platform::native_path("C:\\Windows\\System32\\" + name);
  }
  // Writes the document as QOR_CG_test into the folder (made as needed).
  static void write(const std::string& doc, const std::string& name = "QorvakConfig",
                    const std::string& file = "QOR_CG_test") {
    fs::create_directories(folder(name));
    qktest::write_file(folder(name) + "/" + file, doc);
  }
  // Does not reset anything first: a key missing from doc keeps the value of an earlier load in
  // the same test.
  static ApoConfig load(const std::string& doc) {
    write(doc);
    micfx::LoadConfigFile();
    return micfx::CopyApoConfig();
  }
  // Looks for a part of a line, unlike a full comparison, so an expected text may stop before the
  // line's end.
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(lines_mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(ApoConfigLoad, ADocumentOfOneKeyChangesThatValueAlone) {
  const ApoConfig c = load(R"({"aec_delay_sync": 20})");
  ApoConfig expected;
  expected.aec_delay_sync = 20;
  expected.config_dir = folder("QorvakConfig") + "/";
  EXPECT_EQ(c.aec_delay_sync, 20u);
  EXPECT_TRUE(c.config_file_loaded);
  EXPECT_EQ(c.config_dir, expected.config_dir);
  // These are the defaults of ApoConfig spelled out as literals; changing a default there means
  // changing it here.
  EXPECT_EQ(c.aec_delay, 30u);
  EXPECT_EQ(c.device, "CPU");
  EXPECT_EQ(c.ov_device, "GNA_HW");
  EXPECT_EQ(c.angle, 90);
  EXPECT_EQ(c.photo_interval, 4);
  EXPECT_TRUE(c.enable_low_frequency);
  EXPECT_FLOAT_EQ(c.speech_mask_value, 0.1f);
  EXPECT_FALSE(c.has_mask_value_trad);
  EXPECT_TRUE(logged("config/7 CONFIG_DIR = " + expected.config_dir));
  EXPECT_TRUE(logged("config/7 aec_delay_sync = 20"));
}

TEST_F(ApoConfigLoad, EveryKeyIsReadWithItsLine) {
  const ApoConfig c = load(R"({
    "device": "GPU", "ov_device": "NPU", "test_mode": "cert", "fake_gain": true,
    "default_gain": 2.5, "speech_gain": -1.5, "headset_gain": 3, "aec_delay": 40,
    "ref_delay": 12, "default_mask_value": 0.25, "speech_mask_value": 0.5,
    "enable_low_frequency": false, "agc_open": true, "agc_gaind_b": 2, "agc_level": -6,
    "enable_dereverberation": true, "enable_deepaec": true, "mic_distance": 70.9,
    "sta_time": 4000, "angle": 45, "dumps": 3, "enable_take_photo": true, "photo_interval": 9,
    "wfc_cam": true, "light_ctr": true, "light_ctr_dump": true, "enable_hinge": true,
    "rtk_gain": true, "usb_gain": 6.7, "raw_process": true, "mask_value_trad": 0.75,
    "zero_output_when_level0": {"USB": true, "BT": false}, "spacial_rev": true,
    "enable_noise_gain": true, "speech_channel_selected": 2, "speech_4mic": true,
    "gain_tuning": 1, "gain_tuning_daec": 5, "smc_aec": true, "max_value": 0.8,
    "enable_doa_3d": true, "drc_open": true, "unknown_key": 1})");
  EXPECT_EQ(c.device, "GPU");
  EXPECT_EQ(c.ov_device, "NPU");
  EXPECT_EQ(c.test_mode, "cert");
  EXPECT_TRUE(c.fake_gain);
  EXPECT_FLOAT_EQ(c.default_gain, 2.5f);
  EXPECT_FLOAT_EQ(c.speech_gain, -1.5f);
  EXPECT_FLOAT_EQ(c.headset_gain, 3.0f);
  EXPECT_EQ(c.aec_delay, 40u);
  EXPECT_EQ(c.ref_delay, 12);
  EXPECT_DOUBLE_EQ(c.default_mask_value, 0.25);
  EXPECT_FLOAT_EQ(c.speech_mask_value, 0.5f);
  EXPECT_FALSE(c.enable_low_frequency);
  EXPECT_TRUE(c.agc_open);
  EXPECT_DOUBLE_EQ(c.agc_gaind_b, 2.0);
  EXPECT_DOUBLE_EQ(c.agc_level, -6.0);
  EXPECT_TRUE(c.enable_dereverberation);
  EXPECT_TRUE(c.enable_deepaec);
  EXPECT_EQ(c.mic_distance, 70) << "a fraction is cut toward zero";
  EXPECT_EQ(c.sta_time, 4000);
  // sta_time and the whole-number keys around it come from JSON integers, while mic_distance above
  // comes from 70.9 and loses its fraction.
  EXPECT_EQ(c.angle, 45);
  EXPECT_EQ(c.dumps, 3);
  EXPECT_TRUE(c.enable_take_photo);
  EXPECT_EQ(c.photo_interval, 9);
  EXPECT_TRUE(c.wfc_cam && c.light_ctr && c.light_ctr_dump && c.enable_hinge && c.rtk_gain);
  EXPECT_FLOAT_EQ(c.usb_gain, 6.7f);
  EXPECT_TRUE(c.raw_process);
  EXPECT_DOUBLE_EQ(c.mask_value_trad, 0.75);
  EXPECT_TRUE(c.has_mask_value_trad);
  // The names keep their upper case here, whereas the names under drc_para are lower-cased. The
  // map sorts its keys, so the order in the document does not matter.
  EXPECT_EQ(c.zero_output_when_level0, (std::map<std::string, bool>{{"BT", false}, {"USB", true}}));
  EXPECT_TRUE(c.spacial_rev && c.enable_noise_gain && c.speech_4mic && c.smc_aec && c.enable_doa_3d);
  EXPECT_EQ(c.speech_channel_selected, 2);
  EXPECT_EQ(c.gain_tuning, 5) << "the value is gain_tuning_daec's";
  EXPECT_FLOAT_EQ(c.max_value, 0.8f);
  // Since logged() accepts parts of lines, the space after "default mode to 2" matters: it pins
  // the printed gain to a whole 2, although 2.5 is what gets stored.
  for (const char* line : {"Device = GPU", "Set openvino model device to NPU", "Enter cert test mode.",
                           "Fake gain = 1", "Set mic gain of default mode to 2 ", "Set headsetGain to 3",
                           "aec delay = 40", "ref_delay = 12", "Set default mode mask value = 0",
                           "enable dereverberation[1]", "enable deep aec [ 1 ]", "mic_distance [ 70 ]",
                           "angle [ 45 ]", "usb_gain = 6", "mask_value_trad [ 0 ]", "gain_tuning = [ 5 ]",
                           "max_value = [ 0.8000 ]", "speech_channel_selected [ 2 ]", "enable_doa_3d = [ 1 ]"})
    EXPECT_TRUE(logged(std::string("config/7 ") + line)) << line;
}

// Channels run from 1 to 4, at most four of them, as an array of numbers or as text with commas.
// One bad entry empties the whole list: [1, 5] gives nothing, not 1. An empty piece of the text
// form is skipped, so "1,,2" gives 1 and 2.
TEST_F(ApoConfigLoad, ChannelLists) {
  struct Case {
    const char* value;
    std::vector<int32_t> list;
  } cases[] = {
      {"[2, 1]", {2, 1}},       {"[1, 5]", {}},         {"\"3,4\"", {3, 4}},
      {"\"1,2,3,4,1\"", {}},    {"[0]", {}},            {"[10]", {}},
      {"[1,2,3,4,1]", {}},      {"\"1,,2\"", {1, 2}},   {"[\"1\"]", {}},
      {"[]", {}},               {"[4,3,2,1]", {4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    {
      std::lock_guard<std::mutex> lock(micfx::ApoConfigMutex());
      // 9 is no valid channel and no expected result, so an empty list afterwards proves that the
      // load cleared the old one instead of keeping it.
      micfx::GlobalApoConfig().channel = {9};
    }
    EXPECT_EQ(load(std::string("{\"channel\": ") + c.value + "}").channel, c.list);
  }
  EXPECT_TRUE(logged("config/7 find channel config: [ [4,3,2,1] ]"));
}

TEST_F(ApoConfigLoad, ModelTypeTwoMakesMultiInstance) {
  const ApoConfig c = load(R"({"multi_instance": false, "algorithm_model_type": 2})");
  EXPECT_EQ(c.algorithm_model_type, 2);
  EXPECT_TRUE(c.multi_instance);
  // The load before left multi_instance true, so this also shows that the document's false takes
  // effect again once the model type is not 2.
  EXPECT_FALSE(load(R"({"multi_instance": false, "algorithm_model_type": 1})").multi_instance);
}

TEST_F(ApoConfigLoad, DrcEntriesAreLowerCasedDefaultedAndKeptAcrossLoads) {
  ApoConfig c = load(R"({"drc_para": {"INTERNAL": {"drc_gain": 3},
                                       "USB": {"drc_gain": 1, "drc_threshold": -50, "drc_threshold_comp": -2,
                                               "post_gain": 4, "support": ["shared", "private"]}}})");
  // The entry INTERNAL is filed under "unknown", not under its own lower-cased name.
  ASSERT_EQ(c.drc_map.count("unknown"), 1u);
  // Only drc_gain was given, so the other four fields show what an entry gets when its keys are
  // missing.
  const micfx::DrcParam& in = c.drc_map["unknown"];
  EXPECT_FLOAT_EQ(in.drc_gain, 3.0f);
  EXPECT_FLOAT_EQ(in.drc_threshold, -96.0f);
  EXPECT_FLOAT_EQ(in.drc_threshold_comp, -3.0f);
  EXPECT_EQ(in.post_gain, 0);
  EXPECT_EQ(in.support, "");
  ASSERT_EQ(c.drc_map.count("usb"), 1u);
  EXPECT_EQ(c.drc_map["usb"].post_gain, 4);
  // The support array is kept as its compact JSON text, not as a list. In the log line below,
  // CThreshold is drc_threshold_comp and EThreshold is drc_threshold.
  EXPECT_EQ(c.drc_map["usb"].support, R"(["shared","private"])");
  EXPECT_TRUE(logged("CONFIG_LOG/9 DRC Map Key: usb, Gain: 1, CThreshold: -2, EThreshold: -50, Supported: [\"shared\",\"private\"]"));

  c = load(R"({"drc_para": {"bt": {"drc_gain": 2}}})");
  EXPECT_EQ(c.drc_map.count("usb"), 1u) << "an entry of an earlier load stays";
  EXPECT_EQ(c.drc_map.count("bt"), 1u);
}

TEST_F(ApoConfigLoad, GainMapSlope) {
  EXPECT_FLOAT_EQ(load(R"({"gain_map": {"src_max": 2}})").coefficient, 0.5f);
  EXPECT_TRUE(logged("config/7 coefficient = [ 0.5000 ]"));
  // The slope is the target span divided by the source span: (8 - 2) / (3 - 1) = 3. The next load
  // depends on this 3 as the value to be kept.
  EXPECT_FLOAT_EQ(load(R"({"gain_map": {"src_def": 1, "src_max": 3, "dst_def": 2, "dst_max": 8}})").coefficient, 3.0f);
  // An empty source range has no slope: the old one is kept.
  EXPECT_FLOAT_EQ(load(R"({"gain_map": {"src_def": 4, "src_max": 4}})").coefficient, 3.0f);
  EXPECT_TRUE(logged("config/4 gain_map: src_max equals src_def, coefficient kept"));
}

TEST_F(ApoConfigLoad, AKeyOfTheWrongKindIsSkippedWithALine) {
  // The first load sets values that differ from the defaults, so the checks can tell a kept value
  // from one that was reset.
  load(R"({"aec_delay_sync": 21, "angle": 30, "fake_gain": true, "device": "GPU"})");
  // No kind is converted into another: "22" is not read as a number, true is not an angle and 1 is
  // not a true. Such keys are skipped one by one and the load as a whole still succeeds.
  const ApoConfig c = load(R"({"aec_delay_sync": "22", "angle": true, "fake_gain": 1, "device": 5,
                               "zero_output_when_level0": {"usb": 1}, "drc_para": [1],
                               "gain_tuning": 1})");
  EXPECT_EQ(c.aec_delay_sync, 21u);
  EXPECT_EQ(c.angle, 30);
  EXPECT_TRUE(c.fake_gain);
  EXPECT_EQ(c.device, "GPU");
  EXPECT_TRUE(c.zero_output_when_level0.empty());
  // gain_tuning is a number here, but without gain_tuning_daec beside it the pair is ignored.
  EXPECT_EQ(c.gain_tuning, 0);
  EXPECT_TRUE(c.config_file_loaded);
  EXPECT_TRUE(logged("config/4 config key aec_delay_sync is not a number, kept"));
  EXPECT_TRUE(logged("config/4 config key fake_gain is not true or false, kept"));
  EXPECT_TRUE(logged("config/4 config key device is not a text, kept"));
  EXPECT_TRUE(logged("config/4 gain_tuning without gain_tuning_daec, kept"));
}

TEST_F(ApoConfigLoad, TheFirstSortedFolderHoldingADocumentWins) {
  write(R"({"angle": 1})", "QBConfig", "readme.txt");  // no QOR_CG_*: not a candidate
  // Folders and files are ordered without regard to case. In plain byte order QDConfig would come
  // before qcconfig, and QOR_CG_b before qor_cg_a, giving 4 or 2 instead of the expected 3.
  write(R"({"angle": 2})", "qcconfig", "QOR_CG_b");
  write(R"({"angle": 3})", "qcconfig", "qor_cg_a");  // the first file of the folder
  write(R"({"angle": 4})", "QDConfig");
  // A plain file whose name fits and sorts first must be passed over, since only folders are
  // searched.
  qktest::write_file(folder("QAConfig"), "a file, not a folder");
  micfx::LoadConfigFile();
  const ApoConfig c = micfx::CopyApoConfig();
  EXPECT_EQ(c.config_dir, folder("qcconfig") + "/");
  EXPECT_EQ(c.angle, 3);
}

TEST_F(ApoConfigLoad, WithoutADocumentValuesStayAndTheLoadIsMarkedFailed) {
  load(R"({"angle": 7})");
  // dir_empty tells how far the search came: true when no folder with a candidate was found, false
  // when a folder was chosen and its document then could not be opened or parsed.
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* line;
    bool dir_empty;
  } cases[] = {
      {"no folder", [] { fs::remove_all(folder("QorvakConfig")); }, "config/4 failed to open config file.", true},
      {"a document in the current folder only",
       [] { qktest::write_file(fs::current_path().string() + "/QOR_CG_cwd", R"({"angle": 8})"); },
       "config/4 failed to open config file.", true},
      {"not JSON", [] { write("\x01\x02 encrypted"); }, "config/4 Failed to parse config file", false},
      {"a folder named like the document", [] { fs::create_directories(folder("QorvakConfig") + "/QOR_CG_dir"); },
       "config/4 failed to open config file.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(micfx::ApoConfigMutex());
      // A failed load clears this flag and later loads do not set it again, so it is raised by
      // hand to make each case clear it itself.
      micfx::GlobalApoConfig().config_file_loaded = true;
    }
    // Both places a case may write to are emptied before make() runs, so the document of one case
    // cannot be found by the next.
    fs::remove_all(folder("QorvakConfig"));
    fs::remove(fs::current_path() / "QOR_CG_cwd");
    c.make();
    // All but one case expect the same line, so the lines of the earlier cases have to go.
    lines.clear();
    micfx::LoadConfigFile();
    const ApoConfig got = micfx::CopyApoConfig();
    EXPECT_FALSE(got.config_file_loaded);
    EXPECT_EQ(got.angle, 7);
    EXPECT_EQ(got.config_dir.empty(), c.dir_empty);
    EXPECT_TRUE(logged(c.line));
    fs::remove(fs::current_path() / "QOR_CG_cwd");
  }
  // config_file_loaded never turns back.
  fs::remove_all(folder("QorvakConfig"));
  EXPECT_FALSE(load(R"({"angle": 9})").config_file_loaded);
  // The flag stays false, yet the values of the good document are still taken over.
  EXPECT_EQ(micfx::CopyApoConfig().angle, 9);
}

TEST_F(ApoConfigLoad, AnEngineKeepsTheCopyItWasMadeWith) {
  write(R"({"mic_distance": 60})");
  micfx::AudioProcessEngine before("test", "");
  EXPECT_EQ(before.m_config.mic_distance, 60) << "the engine loads when it is made";
  write(R"({"mic_distance": 80})");
  // Making the second engine reloads the process-wide configuration while the first is still
  // alive. The first keeps 60 because m_config is its own copy, not a reference to the shared
  // object.
  micfx::AudioProcessEngine after("test", "");
  EXPECT_EQ(after.m_config.mic_distance, 80);
  EXPECT_EQ(before.m_config.mic_distance, 60);
}

}  // namespace
