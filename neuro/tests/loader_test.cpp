// Loading: the configuration beside the model, the model kinds, and the
// device properties chosen by runtime version and NPU architecture.
#include <fstream>

#include "neuro_test_util.h"

using namespace neurotest;

namespace {

// Builds engines through make_engine from models written to temporary folders, sometimes with a
// configuration file beside the model. The outcome is read from the engine's fields, the log text,
// the compiled model's properties or the output of one process call. The log is shared between
// engines, so tests that loop over cases reset it and delete its file each time; otherwise a line
// left by one case could satisfy the search of the next. Tests using mode 9 register its strategy
// before constructing the engine. The version parser is tested separately on plain strings,
// without an engine.
class LoaderTest : public NeuroTest {};

TEST_F(LoaderTest, ConfigurationBesideTheModel) {
  enable_log();
  struct Case {
    const char* name;
    const char* file;  // null: no QOR_CG_* file
    const char* text;
    // The values expected after loading. 6000 and 50 recur wherever the document supplies no
    // usable value, so they are the defaults.
    uint32_t reset_rate;
    int mic_distance;
    const char* line;
  } cases[] = {
      {"no file", nullptr, "", 6000, 50, "Failed to open config file."},
      {"two keys", "QOR_CG_engine", R"({"reset_rate": 0, "mic_distance": 60})", 0, 60, "mic distance is [ 60 mm ]"},
      {"not JSON", "QOR_CG_default", "\x53\x43\x41\x02 encrypted bytes", 6000, 50, "Failed to parse config file"},
      {"comments are not JSON", "QOR_CG_c", "{\"reset_rate\": 5 /* five */}", 6000, 50, "Failed to parse config file"},
      {"wrong types passed over", "QOR_CG_t", R"({"reset_rate": "9", "mic_distance": 1.5, "angle": 30})", 6000, 50,
       "angle is [ 30 deg ]"},
  };
  // A document that cannot be parsed changes nothing, but a key of the wrong type costs only
  // itself: in the last case the string and the fraction are skipped while the angle after them is
  // still applied and logged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    neuro::reset_log();
    std::remove(enable_log().c_str());
    // c refers into the array, so the pointer difference is the case index and the folders become
    // cfg_0 to cfg_4. With a shared folder, the configuration of an earlier case would still lie
    // beside the next model.
    std::string d = dir(std::string("cfg_") + std::to_string(&c - cases));
    std::string path = accumulator_net().save(d + "/model");
    if (c.file) qktest::write_file(d + "/" + c.file, c.text);
    auto e = make_engine(path, 0);
    EXPECT_EQ(e->reset_rate, c.reset_rate);
    EXPECT_EQ(e->mic_distance, c.mic_distance);
    // No case sets this key, so the default of 90 must survive in all of them.
    EXPECT_EQ(e->screen_angle, 90);
    EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
  }
}

// Keys the engine does not use, such as "version" and "modules", must not stop the others from
// being applied.
TEST_F(LoaderTest, AServiceStyleDocumentAppliesTheEngineKeysInIt) {
  enable_log();
  std::string d = dir("svc");
  std::string path = accumulator_net().save(d + "/model");
  // The first sorted match is read; the later file is never seen.
  qktest::write_file(d + "/QOR_CG_a_default", R"({
    "version": "1.2", "modules": {"qorvak_accelnr": {"enable": true}},
    "se_mode": "dual", "reset_rate": 300, "test_mode": "teams", "disable_nn": true, "enable_pc": false,
    "mic_distance": 70, "angle": 45, "screen_angle": 120, "zone_distance": 1.5, "npu_tile_nums": 2})");
  // If this file were applied as well, or instead, reset_rate would end up as 1 rather than 300.
  qktest::write_file(d + "/QOR_CG_b", R"({"reset_rate": 1})");
  auto e = make_engine(path, 0);
  EXPECT_EQ(e->se_mode, "dual");
  EXPECT_EQ(e->reset_rate, 300u);
  EXPECT_EQ(e->get_test_mode(), "teams");
  // This switch lives in the namespace, not in the engine object.
  EXPECT_EQ(neuro::g_disable_nn, 1);
  EXPECT_EQ(e->mic_distance, 70);
  EXPECT_EQ(e->angle, 45);
  EXPECT_EQ(e->screen_angle, 120);
  EXPECT_FLOAT_EQ(e->zone_distance, 1.5f);
  EXPECT_EQ(e->npu_tile_nums, 2);
  std::string log = log_text();
  const char* lines[] = {"Set speaker extraction mode to [ dual ]", "Set reset rate to [ 300 ]",
                         "Set test mode to [ teams ]", "Set disable NN to [ true ]",
                         "Enables per-layer performance report [ 0 ]", "mic distance is [ 70 mm ]",
                         "angle is [ 45 deg ]", "screen angle between side B and C is [ 120 deg ]",
                         "virtual voice zone range is [ 1.500000 m ]", "Intel NPU tile nums [ 2 ], "};
  // Each search starts where the previous line was found, so a line logged too early counts as
  // missing.
  size_t at = 0;
  for (const char* l : lines) {
    size_t p = log.find(l, at);
    ASSERT_NE(p, std::string::npos) << l;
    at = p;  // in the table's order
  }
}

// A model that cannot be loaded still yields an engine with a strategy and a device; only ready
// tells the difference. The two failures have separate messages: "Load network failed" for the raw
// file and "Read network failed" for the cut-off XML.
TEST_F(LoaderTest, ModelKindsAndReadFailures) {
  enable_log();
  std::string d = dir("kinds");
  std::string xml = accumulator_net(3.0f).save(d + "/model");
  std::string raw = d + "/model.raw", broken = d + "/broken.xml";
  qktest::write_file(raw, "ZM2");
  qktest::write_file(broken, "<net><layers>");
  struct Case {
    std::string path;
    bool ready;
    const char* line;
  } cases[] = {{xml, true, "Compile model for device [ CPU ]"},
               {raw, false, "(TRACE) Load network failed [ "},
               {broken, false, "(TRACE) Read network failed [ "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    neuro::reset_log();
    std::remove(enable_log().c_str());
    register_test_strategy(9);
    auto e = make_engine(c.path, 9);
    EXPECT_EQ(e->ready, c.ready);
    EXPECT_NE(e->current_algorithm_strategy, nullptr);
    EXPECT_EQ(e->device, "CPU");
    EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
    if (c.ready) {
      // model.xml took its weights (the gain 3) from model.bin.
      std::vector<float> in(322, 2.0f), spec(322), mask(161);
      int flag, kind;
      qorvak_inference_engine_process(e.get(), 0, mask.data(), spec.data(), in.data(), 1, 322, &flag, &kind);
      // An input of 2 times the gain of 3 gives 6; wrong or absent weights would show here.
      EXPECT_FLOAT_EQ(spec[0], 6.0f);
    }
  }
}

// One exported blob is imported under different version and architecture settings. The tile count
// of 3 reaches the device as NPU_DPU_GROUPS in the 2024.3 case on 4000 and as NPU_TILES in the
// 2025.3 case on 5000, and is not passed in the other cases.
TEST_F(LoaderTest, DevicePropertiesFollowTheRuntimeVersionAndArchitecture) {
  enable_log();
  std::string d = dir("npu");
  std::string blob = irtest::export_blob(accumulator_net(), d + "/model.vpu");
  qktest::write_file(d + "/QOR_CG_x", R"({"npu_tile_nums": 3})");
  struct Case {
    const char* version;
    const char* arch;
    const char* device;
    // The version the engine should settle on. Text without a version, "custom build", gives
    // 2026.0, and "2024.10.0" must give minor 10, which a one-digit read would turn into 1.
    int major, minor;
    std::map<std::string, std::string> props;  // expected; others absent
  } cases[] = {
      {"2024.3.0-16041-1e3b88e4e3f", "4000", "NPU", 2024, 3, {{"NPU_DPU_GROUPS", "3"}}},
      {"2024.3.0", "3720", "NPU", 2024, 3, {}},
      {"2025.3.0-19807", "5000", "NPU", 2025, 3, {{"NPU_TILES", "3"}, {"NPU_DISABLE_VERSION_CHECK", "TRUE"}}},
      {"2025.2.0", "4000", "NPU", 2025, 2, {{"NPU_DISABLE_VERSION_CHECK", "YES"}}},
      {"custom build", "4000", "NPU", 2026, 0, {{"NPU_DISABLE_VERSION_CHECK", "TRUE"}}},
      {"2024.10.0", "4000", "NPU", 2024, 10, {}},
      {"2022.3.1", "3720", "VPUX", 2022, 3, {{"MODEL_PRIORITY", "MODEL_PRIORITY_HIGH"}}},
  };
  // The names used in the table plus PERF_COUNT, which no case expects and which must therefore be
  // absent throughout.
  const char* all[] = {"NPU_DPU_GROUPS", "NPU_TILES", "NPU_DISABLE_VERSION_CHECK", "MODEL_PRIORITY", "PERF_COUNT"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Both variables have to be set before make_engine, because the import and its properties are
    // settled during construction.
    env.set("QORVAK_OVRT_VERSION", c.version);
    env.set("QORVAK_OVRT_NPU_ARCH", c.arch);
    neuro::reset_log();
    std::remove(enable_log().c_str());
    register_test_strategy(9);
    auto e = make_engine(blob, 9);
    ASSERT_TRUE(e->ready) << log_text();
    EXPECT_EQ(e->device, c.device);
    EXPECT_EQ(e->ov_major, c.major);
    EXPECT_EQ(e->ov_minor, c.minor);
    EXPECT_EQ(e->compiled_model.get_property("DEVICE").as_string(), c.device);
    for (const char* p : all) {
      auto want = c.props.find(p);
      if (want == c.props.end()) {
        // get_property throws for a property that was not passed at import, which is how absence
        // is detected.
        EXPECT_THROW(e->compiled_model.get_property(p), ovrt::Exception) << p;
      } else {
        EXPECT_EQ(e->compiled_model.get_property(p).as_string(), want->second) << p;
      }
    }
    EXPECT_NE(log_text().find(std::string("Import model to device [ ") + c.device + " ]"), std::string::npos);
    // The imported network runs.
    std::vector<float> in(322, 1.0f), spec(322), mask(161);
    int flag, kind;
    qorvak_inference_engine_process(e.get(), 0, mask.data(), spec.data(), in.data(), 1, 322, &flag, &kind);
    EXPECT_FLOAT_EQ(spec[0], 2.0f);
  }
}

// The architecture variable is not set here, so the query itself fails. Both that failure and the
// failed import must be logged, and no tile property may appear.
TEST_F(LoaderTest, AFailingArchitectureReadIsLoggedAndTheImportFails) {
  enable_log();
  std::string blob = irtest::export_blob(accumulator_net(), dir("npu") + "/model.vpu");
  env.set("QORVAK_OVRT_VERSION", "2024.3.0");
  register_test_strategy(9);
  auto e = make_engine(blob, 9);  // no NPU in this machine
  EXPECT_FALSE(e->ready);
  std::string log = log_text();
  EXPECT_NE(log.find("(TRACE) get_property failed [ "), std::string::npos);
  EXPECT_EQ(log.find("NPU_DPU_GROUPS"), std::string::npos);
  EXPECT_NE(log.find("Load network failed"), std::string::npos);
}

}  // namespace

namespace {

// A version needs three dotted numbers: "2024.3" is refused, and in "v1.2x2023.1.0" the scan
// passes over 1.2 and finds 2023.1. A major number too large for an int counts as not found
// instead of wrapping.
TEST(VersionParse, MajorAndMinorAreReadWhole) {
  struct Case {
    const char* text;
    bool found;
    int major, minor;
  } cases[] = {{"2024.3.0-16041-1e3b88e4e3f-releases/2024/3", true, 2024, 3},
               {"2024.10.0", true, 2024, 10},
               {"build 2025.2.1", true, 2025, 2},
               {"v1.2x2023.1.0", true, 2023, 1},
               {"2024.3", false, 0, 0},
               {"", false, 0, 0},
               {"99999999999.1.0", false, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int major = 0, minor = 0;
    EXPECT_EQ(neuro::parse_version(c.text, major, minor), c.found);
    // The zeros in the rows that are not found are placeholders; the outputs are compared only
    // after a successful parse.
    if (c.found) {
      EXPECT_EQ(major, c.major);
      EXPECT_EQ(minor, c.minor);
    }
  }
}

}  // namespace
