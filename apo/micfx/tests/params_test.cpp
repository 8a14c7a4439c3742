// Module parameter documents, the choice of model set and pool, and the
// post-gain edit of stored documents.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "DefaultAudioProcessEngine.h"
#include "LogPrint.h"
#include "VoxpipeApi.h"
#include "test_root.h"

namespace micfx {
namespace {

// Holds one engine whose configuration is filled in by hand, so the document builders can be
// called directly. The device type "unknown" leads `CreateModelSet` to the Inter set, the one that
// supports the equaliser.
class Params : public ::testing::Test {
 protected:
  Params() : engine_("default", "{0.0.1.00000000}.{test}") {
    cfg_ = root_.path() + "/cfg/";
    std::filesystem::create_directories(cfg_);
    engine_.m_config.config_dir = cfg_;
    engine_.m_config.config_file_loaded = true;  // cfg_ stands for a loaded configuration folder
    engine_.m_deviceType = "unknown";
  }
  // An equaliser file of n bytes: doubles 1, 2, 3, ... in little-endian order.
  void writeEq(size_t bytes, const std::string& name = "QOR_EQ_test.bin") {
    std::string data(bytes, '\0');
    // Only whole doubles are written and the rest stays zero: 100 bytes hold twelve values and
    // four zero bytes, 47 hold five values and seven zero bytes.
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
      const double v = double(i / 8 + 1);
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      // Shifting out the low byte first gives the same file whatever the byte order of the host.
      for (int b = 0; b < 8; ++b) data[i + size_t(b)] = char((bits >> (8 * b)) & 0xff);
    }
    qktest::write_file(cfg_ + name, data);
  }
  qktest::ScopedRoot root_;
  std::string cfg_;
  DefaultAudioProcessEngine engine_;
};

TEST_F(Params, GainControlDefaultsAndSettings) {
  EXPECT_EQ(engine_.BuildAgcParam(), R"({"qorvak_levelguard":{"m_agc_cpsg":1.0,"m_levelDbfs":-3.0}})");
  engine_.m_config.agc_gaind_b = 2.5;
  engine_.m_config.agc_level = -12.25;
  EXPECT_EQ(engine_.BuildAgcParam(),
            R"({"qorvak_levelguard":{"m_agc_cpsg":2.5,"m_levelDbfs":-12.25}})");
}

// One filter takes six doubles, 48 bytes, and an incomplete one is dropped: 47 bytes give none,
// and 100 give two with four bytes left over. An empty file still succeeds and replaces the old
// text, unlike a missing file in the next test.
TEST_F(Params, EqualiserFileSizes) {
  const std::string one = "[1.0,2.0,3.0,4.0,5.0,6.0]";
  const std::string two = "[7.0,8.0,9.0,10.0,11.0,12.0]";
  const struct {
    size_t bytes;
    std::string text;
  } cases[] = {
      {0, R"({"qorvak_toneguard":{"eq_num":0}})"},
      {47, R"({"qorvak_toneguard":{"eq_num":0}})"},
      {48, R"({"qorvak_toneguard":{"eq_iirs":[)" + one + R"(],"eq_num":1}})"},
      {100, R"({"qorvak_toneguard":{"eq_iirs":[)" + one + "," + two + R"(],"eq_num":2}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    writeEq(c.bytes);
    std::string text = "old";
    EXPECT_TRUE(engine_.BuildEqParam(text));
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(Params, NoEqualiserFileIsAFailedOpen) {
  // The folder itself exists and would open; it must not read as an empty
  // equaliser.
  std::string text = "kept";
  EXPECT_FALSE(engine_.BuildEqParam(text));
  EXPECT_EQ(text, "kept");
  std::filesystem::create_directories(cfg_ + "QOR_EQ_dir.bin");
  EXPECT_FALSE(engine_.BuildEqParam(text));
  EXPECT_EQ(text, "kept");

  engine_.CreateModelSet();
  EXPECT_FALSE(engine_.is_support_eq);
}

// The match is exact and case-sensitive: "BT" and "hdmi" fall back to the Inter set and pool. The
// equaliser file is there for every row, so `is_support_eq` depends on the type alone. `eq` also
// serves to say that the Inter set is expected.
TEST_F(Params, ModelSetAndPoolByExactConnectionType) {
  writeEq(48);
  const struct {
    const char* type;
    CTaskManager* pool;
    bool eq;
  } cases[] = {
      {"3.5mm", &Point5TaskManager(), false}, {"bt", &BtTaskManager(), false},
      {"usb", &UsbTaskManager(), false},      {"unknown", &InterTaskManager(), true},
      {"BT", &InterTaskManager(), true},      {"hdmi", &InterTaskManager(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    DefaultAudioProcessEngine e("default", "id");
    e.m_config.config_dir = cfg_;
    e.m_config.config_file_loaded = true;  // cfg_ stands for a loaded configuration folder
    e.m_deviceType = c.type;
    auto set = e.CreateModelSet();
    ASSERT_TRUE(set);
    EXPECT_EQ(e.m_pTaskManager, c.pool);
    EXPECT_EQ(e.is_support_eq, c.eq);
    EXPECT_EQ(e.m_eqParam.empty(), !c.eq);
    const std::string type = c.type;
    EXPECT_EQ(dynamic_cast<CModelSetPoint5*>(set.get()) != nullptr, type == "3.5mm");
    EXPECT_EQ(dynamic_cast<CModelSetBT*>(set.get()) != nullptr, type == "bt");
    EXPECT_EQ(dynamic_cast<CModelSetUSB*>(set.get()) != nullptr, type == "usb");
    EXPECT_EQ(dynamic_cast<CModelSetInter*>(set.get()) != nullptr, c.eq);
    EXPECT_EQ(set->m_convertStrategy, 1);
    EXPECT_TRUE(set->m_deleteTaskOnRelease);
  }
}

TEST_F(Params, DynamicRangeDocumentOnlyForTypesInTheTable) {
  engine_.m_deviceType = "usb";
  engine_.CreateModelSet();
  EXPECT_FALSE(engine_.is_support_drc);
  EXPECT_EQ(engine_.m_drcParam, "");

  // The fields go in as gain, threshold compensation, threshold and post gain, so -2.0 lands in
  // `drc_threshold_comp` and -60.0 in `drc_threshold`. The document below lists them
  // alphabetically.
  engine_.m_config.drc_map["usb"] = DrcParam{1.5f, -2.0f, -60.0f, 3, "\"true\""};
  engine_.m_drcSwitch = 0;
  engine_.CreateModelSet();
  EXPECT_TRUE(engine_.is_support_drc);
  EXPECT_EQ(engine_.m_drcParam,
            R"({"qorvak_rangeguard":{"drc_gain":1.5,"drc_threshold":-60.0,)"
            R"("drc_threshold_comp":-2.0,"is_opened":0,"post_gain":3}})");
}

TEST_F(Params, EchoCancellerVolumeIsAnInteger) {
  EXPECT_EQ(engine_.BuildAecVolumeParam(57), R"({"qorvak_echoguard":{"volume_value":57}})");
}

// Records what reaches the task instead of a real task engine.
std::vector<std::pair<void*, std::string>> g_sent;
// Copies the text, so the record stays valid after the caller's buffer is gone.
void record_parameter(void* task, const char* text) { g_sent.emplace_back(task, text); }

// The switch is sent as true only for "shared" on the "unknown" device type. With `smc_aec` on,
// other cases that have a task get an explicit false, while with it off nothing is sent.
TEST_F(Params, DeepEchoCancellationSwitch) {
  VoxpipeApi saved = Voxpipe();
  Voxpipe().set_module_parameter = record_parameter;
  // Only the addresses matter. They stand for task handles and tell the slots apart.
  int sharedTask = 0, specialTask = 0;
  const struct {
    bool smc_aec;
    const char* type;
    const char* mode;
    const char* sent;  // null: nothing sent
    void* task;
  } cases[] = {
      {false, "unknown", "shared", nullptr, nullptr},
      {true, "unknown", "shared", R"({"ALL_MODULE":{"EnableDeepAec":true}})", &sharedTask},
      {true, "unknown", "special", R"({"ALL_MODULE":{"EnableDeepAec":false}})", &specialTask},
      {true, "bt", "shared", R"({"ALL_MODULE":{"EnableDeepAec":false}})", &sharedTask},
      {true, "unknown", "no_such_mode", nullptr, nullptr},  // slot 0 has no task
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.mode);
    DefaultAudioProcessEngine e("default", "id");
    // Fills the map from mode to slot that the call below relies on: "shared" leads to slot 1 and
    // "special" to slot 3, while an unlisted mode ends at slot 0, which has no task here.
    e.InitPipelineNumberMap();
    e.m_pipelineSlots[1].task = &sharedTask;
    e.m_pipelineSlots[3].task = &specialTask;
    e.m_config.smc_aec = c.smc_aec;
    e.m_deviceType = c.type;
    e.m_sevCurrState.mode = c.mode;
    // The record is global, so without this the messages of earlier rows would be counted.
    g_sent.clear();
    e.EnableDeepAecFunc();
    if (!c.sent) {
      EXPECT_TRUE(g_sent.empty());
      continue;
    }
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].first, c.task);
    EXPECT_EQ(g_sent[0].second, c.sent);
  }
  Voxpipe() = saved;
}

// Whether the gain is changed depends on the slot number and the flag. In slot 6 a `post_bt` of
// true keeps the gain of 6 and false sets it to 0, while slot 10 is edited even with true. The
// number 1 in slot 11 doesn't hold the edit back either. Documents without the gain, or that
// aren't JSON, stay as they were.
TEST_F(Params, PostGainEditOfStoredDocuments) {
  // `sw` goes in without quotes, so "true" becomes a JSON boolean and "1" a number. "x" is put
  // first on purpose: an edited document comes back with sorted keys, so an untouched one can be
  // told by its order.
  auto doc = [](const char* sw) {
    return std::string(R"({"x":1,"merge_params":{"post_gain":6,"post_bt":)") + sw + "}}";
  };
  const struct {
    int number;
    std::string text;
    std::string after;  // "" : unchanged
  } cases[] = {
      {19, doc("false"), ""},
      {6, doc("true"), ""},
      {6, doc("false"), R"({"merge_params":{"post_bt":false,"post_gain":0},"x":1})"},
      {11, doc("1"), R"({"merge_params":{"post_bt":1,"post_gain":0},"x":1})"},
      {10, doc("true"), R"({"merge_params":{"post_bt":true,"post_gain":0},"x":1})"},
      {14, R"({"merge_params":{"post_usb":true,"post_gain":6}})", ""},
      {15, R"({"merge_params":{"other":6}})", ""},
      {15, R"({"x":1})", ""},
      {15, "not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.number) + " " + c.text);
    engine_.m_pipelineSlots[size_t(c.number)].pipelineJson = c.text;
    SetConfigValue(engine_, c.number, "post_gain", 0);
    EXPECT_EQ(engine_.m_pipelineSlots[size_t(c.number)].pipelineJson,
              c.after.empty() ? c.text : c.after);
  }
}

}  // namespace
}  // namespace micfx
