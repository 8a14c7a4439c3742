// Model sets: which model every mode gets by endpoint family, installed
// files, supported functions and configuration; and the module parameter
// documents made from the selection.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "LogPrint.h"
#include "ModelSet.h"
#include "engine_doubles.h"
#include "test_root.h"

namespace micfx {
namespace {

using nlohmann::json;

// A test double for the service. It gives the canned answers in its fields and records each call
// in `asked`, in call order. `InitModelMap` puts its questions to this client, so a test sets the
// fields before `Run`.
class FunctionsClient : public ServiceClient {
 public:
  int32_t GetFunctionsByEndpoint(const std::string& id, std::string& out,
                                 const std::string& link) override {
    // Recorded ahead of the result check, so a request that fails is listed too. The
    // failed-request test reads the first entry of this list.
    asked.push_back("functions " + id + " " + link);
    // A negative result leaves `out` as the caller passed it, so a set under test gets no answer
    // text from a failed call. Zero counts as success.
    if (functionsResult >= 0) out = functions;
    return functionsResult;
  }
  int32_t GetHIDFromEndpoint(const std::string& id, std::string& out) override {
    asked.push_back("hid " + id);
    if (hidResult >= 0) out = hid;
    return hidResult;
  }
  std::string functions = R"(["uplink"])";
  int32_t functionsResult = 0;
  std::string hid = "VID_1111&PID_2222";
  int32_t hidResult = 0;
  std::vector<std::string> asked;
};

// Log lines of one test.
using Lines = LogCapture;

enum class Family { Inter, BT, USB, Point5, Speech };

// Every call builds a new set on the same client, so sets made in one test share the client's
// answers and its `asked` list.
std::shared_ptr<CModelSetBase> Make(Family f, const ApoConfig& cfg,
                                    std::shared_ptr<ServiceClient> client) {
  switch (f) {
    case Family::Inter: return std::make_shared<CModelSetInter>(cfg, client);
    case Family::BT: return std::make_shared<CModelSetBT>(cfg, client);
    case Family::USB: return std::make_shared<CModelSetUSB>(cfg, client);
    case Family::Point5: return std::make_shared<CModelSetPoint5>(cfg, client);
    case Family::Speech: return std::make_shared<CModelSetSpeech>(cfg, client);
  }
  // Reached only by a value outside the five enumerators. The switch has no default, and without
  // this line control would run off the end of a function that returns a value.
  return nullptr;
}

class ModelSetTest : public ::testing::Test {
 protected:
  // `dir_` ends in a slash because file names are appended to it directly, here in `Install` and
  // in the paths the tests expect.
  ModelSetTest() {
    dir_ = root_.path() + "/QorvakConfig/";
    std::filesystem::create_directories(dir_);
    cfg_.config_dir = dir_;
    client_ = std::make_shared<FunctionsClient>();
  }
  // The files are empty: the selections checked in these tests rest on file names alone.
  // Installing a name again just rewrites the same empty file.
  void Install(const std::vector<std::string>& names) {
    for (const auto& n : names) qktest::write_file(dir_ + n, "");
  }
  // Makes a set and initialises it in one step, so configuration, client answers and files must be
  // in place before the call. The outcome of `InitModelMap` goes to `result_`, which the next
  // `Run` overwrites. The set is returned even when initialising failed, so that a test can look
  // at what it holds.
  std::shared_ptr<CModelSetBase> Run(Family f, AddressParams addresses = {}, ParamRefs refs = {}) {
    auto set = Make(f, cfg_, client_);
    result_ = set->InitModelMap("{0.0.1.00000000}.{mic}", addresses, refs);
    return set;
  }
  // The selected type of mode, or nothing when the set lacks it.
  static std::optional<int32_t> TypeOf(const CModelSetBase& set, const std::string& mode) {
    ModeAttr attr;
    if (!set.GetModeAttr(mode, attr)) return std::nullopt;
    return attr.selected.candidate.model_type;
  }

  qktest::ScopedRoot root_;
  std::string dir_;
  ApoConfig cfg_;
  std::shared_ptr<FunctionsClient> client_;
  bool result_ = false;
};

// One row of the selection table. `setup` may be null and runs just before the files are
// installed. An empty `order` means that the order isn't checked, not that no model is expected.
// `strategy` is the value expected in `m_convertStrategy` after initialising.
struct SelectionCase {
  const char* name;
  Family family;
  const char* functions;
  std::vector<std::string> files;
  std::function<void(ApoConfig&, FunctionsClient&)> setup;
  std::map<std::string, int32_t> types;  // modes present and their types
  std::vector<std::string> absent;
  std::vector<std::string> order;  // modes of the selected list, in order (when given)
  int32_t strategy;
};

// Many rows install files that several candidates match, so the expected type shows which one won.
// In the first row both S1M files are present: the .vpu file alone would give "shared" type 14, as
// the document test below shows, but the .raw file beside it makes the type 104. Row names become
// test names, so they must be unique and hold only letters, digits and underscores.
const SelectionCase kSelections[] = {
    {"CpuNsBeatsVpuNsByPriority", Family::Inter, R"(["uplink"])",
     {"QOR_NS_S1M_a.vpu", "QOR_NS_S1M_C_a.raw"}, nullptr,
     {{"shared", 104}, {"common", 104}}, {"private", "camera"}, {"shared", "common"}, 1},
    {"SingleBaseModelStandsWithoutFiles", Family::Inter, R"(["uplink"])",
     {"QOR_NS_DM_a.vpu", "QOR_NS_20DEG_DM_a.vpu", "QOR_VVAD_M_a.vpu", "QOR_NS_S1M_a.vpu"},
     [](ApoConfig& c, FunctionsClient&) {
       c.algorithm_model_type = 2;
       c.multi_instance = true;  // as the configuration sets it for type 2
     },
     {{"shared", 100}}, {"private", "private_reg", "camera", "common"}, {"shared"}, 1},
    {"DistanceAwareTakesTheFixedDistanceRows", Family::Inter, R"(["uplink","distance_aware"])",
     {"QOR_FMIC_FIXED_DIST_M_a.vpu", "QOR_NS_DM_a.vpu"}, nullptr,
     {{"distance_aware", 31}, {"private", 13}}, {}, {"distance_aware", "private"}, 1},
    {"WithoutDistanceAwareTheyCompeteInPrivate", Family::Inter, R"(["uplink"])",
     {"QOR_FMIC_FIXED_DIST_M_a.vpu", "QOR_NS_DM_a.vpu"}, nullptr,
     {{"private", 31}}, {"distance_aware"}, {}, 1},
    {"UplinkInsideALongerNameCounts", Family::Inter, R"(["apo_uplink_ns"])",
     {"QOR_SMIC_M_C.raw"}, nullptr, {{"shared", 102}, {"common", 102}}, {}, {}, 1},
    {"NoFunctionsNoSearchButCommon", Family::Inter, R"([])", {"QOR_SMIC_M_C.raw"}, nullptr,
     {{"common", 102}}, {"shared"}, {}, 1},
    {"SeveralInstancesLeaveNoCommon", Family::Inter, R"(["uplink"])", {"QOR_SMIC_M_C.raw"},
     [](ApoConfig& c, FunctionsClient&) { c.multi_instance = true; }, {{"shared", 102}},
     {"common"}, {}, 1},
    {"ArrayVoiceIdModelKeepsChannelsApart", Family::Inter, R"(["speaker_extraction"])",
     {"QOR_SE_M3D_V5_M2_a.vpu", "QOR_SE_M_C_a.raw"}, nullptr,
     {{"voiceid", 112}, {"voiceid_v5", 49}}, {"shared"}, {"voiceid", "voiceid_v5"}, 0},
    {"HeadsetWearerBeforeShared", Family::Point5, R"(["uplink","wearer"])",
     {"QOR_DM_ISOL_M_1S_a.vpu", "QOR_NS_S1M_a.vpu"}, nullptr,
     // The "QOR_DM_ISOL_M_*" rows match the "1S" file too and rank higher.
     {{"wearer", 37}, {"shared_headphone", 14}}, {}, {"wearer", "shared_headphone", "common"}, 1},
    {"HeadsetWithoutWearerRunsIsolationShared", Family::Point5, R"(["uplink"])",
     {"QOR_DM_ISOL_M_C_a.raw", "QOR_NS_S1M_a.vpu"}, nullptr, {{"shared_headphone", 117}},
     {"wearer"}, {}, 1},
    {"HeadsetSingleBaseModel", Family::Point5, R"(["uplink"])", {"QOR_VVAD_M_a.vpu"},
     [](ApoConfig& c, FunctionsClient&) { c.algorithm_model_type = 2; },
     {{"shared_headphone", 100}}, {"camera"}, {}, 1},
    {"BluetoothModes", Family::BT, R"(["uplink","speaker_extraction"])",
     {"QOR_SMIC_NS_TCN_C.raw", "QOR_SE_DM_M_a.vpu"}, nullptr,
     {{"shared_bt", 113}, {"voiceid_bt", 5}}, {"shared", "common"}, {}, 1},
    {"UsbMonitorHasOnlyArrayRows", Family::USB, R"(["uplink","speaker_extraction"])",
     {"QOR_NS_ORLAMONITOR_M_a.vpu", "QOR_SE_3D_V5_ORLAM_M2_a.vpu", "QOR_NS_USB_a.vpu",
      "QOR_SE_M_C_a.raw"},
     [](ApoConfig&, FunctionsClient& c) { c.hid = kUsbMonitorHardwareId; },
     {{"shared_usb", 47}, {"voiceid_usb", 49}}, {}, {}, 0},
    {"OtherUsbDevice", Family::USB, R"(["uplink","speaker_extraction"])",
     {"QOR_NS_ORLAMONITOR_M_a.vpu", "QOR_SE_3D_V5_ORLAM_M2_a.vpu", "QOR_NS_USB_a.vpu",
      "QOR_SE_M_C_a.raw"},
     nullptr, {{"shared_usb", 14}, {"voiceid_usb", 112}}, {}, {}, 1},
    {"FailedHardwareIdCountsAsOtherUsb", Family::USB, R"(["uplink"])",
     {"QOR_NS_ORLAMONITOR_M_a.vpu", "QOR_NS_USB_a.vpu"},
     [](ApoConfig&, FunctionsClient& c) {
       // The monitor's id is set but the call fails, so the double never hands it over. The set
       // then picks type 14 from the ordinary USB file, where the monitor row above, with the same
       // id delivered, gets 47.
       c.hid = kUsbMonitorHardwareId;
       c.hidResult = -1;
     },
     {{"shared_usb", 14}}, {}, {}, 1},
    {"UsbWearer", Family::USB, R"(["uplink","wearer"])",
     {"QOR_NS_USB_C_a.raw", "QOR_DM_CALI_ISOL_M_C_a.raw", "QOR_NS_S1M_a.vpu"}, nullptr,
     {{"wearer", 118}, {"shared_usb", 104}}, {}, {"wearer", "shared_usb", "common"}, 1},
    {"SpeechChannelChosenByConfiguration", Family::Speech, R"([])",
     {"QOR_DMIC_RB_M_a.vpu", "QOR_SPEECH_NS_S1M_C_a.raw"},
     [](ApoConfig& c, FunctionsClient&) { c.speech_channel_selected = 3; }, {{"speech", 104}},
     {"common"}, {"speech"}, 103},
    {"SpeechArrayModelInstalled", Family::Speech, R"([])", {"QOR_3D_VAZ_V2_M_a.crypt"}, nullptr,
     {}, {"speech"}, {}, 0},
    {"SpeechNothingInstalled", Family::Speech, R"([])", {}, nullptr, {}, {"speech"}, {}, 1},
};

// Combining the fixture with the parameter interface gives each row its own folder, configuration
// and client, so nothing a row's `setup` changes reaches another row.
class Selection : public ModelSetTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(Selection, ModesTypesAndStrategy) {
  const SelectionCase& c = GetParam();
  client_->functions = c.functions;
  // Calling an empty `std::function` throws, and most rows have no setup. It runs after
  // `functions` is assigned, so a row could still replace that answer.
  if (c.setup) c.setup(cfg_, *client_);
  Install(c.files);
  auto set = Run(c.family);
  EXPECT_TRUE(result_);
  for (const auto& [mode, type] : c.types) EXPECT_EQ(TypeOf(*set, mode), type) << mode;
  for (const auto& mode : c.absent) EXPECT_EQ(TypeOf(*set, mode), std::nullopt) << mode;
  // Compares the whole selected list, so an extra or missing mode fails as well as a swapped one.
  if (!c.order.empty()) {
    std::vector<std::string> modes;
    for (const auto& s : set->SelectedModels()) modes.push_back(s.candidate.mode);
    EXPECT_EQ(modes, c.order);
  }
  EXPECT_EQ(set->m_convertStrategy, c.strategy);
  // Every mode a set holds runs on the engine's task.
  for (const auto& s : set->SelectedModels()) {
    ModeAttr attr;
    ASSERT_TRUE(set->GetModeAttr(s.candidate.mode, attr));
    EXPECT_TRUE(attr.issync) << s.candidate.mode;
  }
}

INSTANTIATE_TEST_SUITE_P(ModelSet, Selection, ::testing::ValuesIn(kSelections),
                         [](const auto& info) { return std::string(info.param.name); });

// No file is installed. The single base entry is selected all the same, and its `model_path` holds
// a fixed tag where other selections hold a path in the configuration folder.
TEST_F(ModelSetTest, TheSingleBaseEntryIsNamedByItsTag) {
  cfg_.algorithm_model_type = 2;
  auto set = Run(Family::Inter);
  SelectedModel s;
  ASSERT_TRUE(set->GetSelectedModeAttrByMode("shared", s));
  EXPECT_EQ(s.model_path, "QORVAK_SINGLE_BASE");
  EXPECT_EQ(s.candidate.mic, "mic_single");
  EXPECT_EQ(s.candidate.module_name, "qorvak_hostnr");
}

// Two tie rules are checked. With Y and X both at priority 3, Y wins because its row comes first,
// although the X files sort earlier by name. With X at 3 and Y at 2, X wins, and of its two
// matches QOR_X_a.vpu is taken although QOR_X_b.vpu was written first.
TEST_F(ModelSetTest, SearchKeepsTheEarlierOfEqualPrioritiesAndTheFirstSortedFile) {
  Install({"QOR_X_b.vpu", "QOR_X_a.vpu", "QOR_Y_a.vpu"});
  auto set = Make(Family::Inter, cfg_, client_);
  // Rows differ only in pattern and priority, so nothing else can decide between them.
  auto row = [](const char* pattern, int priority) {
    ModelCandidate c;
    c.mode = "m";
    c.model_pattern = pattern;
    c.priority = priority;
    c.model_type = 14;
    return c;
  };
  SelectedModel s;
  ASSERT_TRUE(set->SearchModelByMode("m", {row("QOR_Y*.vpu", 3), row("QOR_X*.vpu", 3)}, s));
  EXPECT_EQ(s.model_path, dir_ + "QOR_Y_a.vpu");
  ASSERT_TRUE(set->SearchModelByMode("m", {row("QOR_X*.vpu", 3), row("QOR_Y*.vpu", 2)}, s));
  EXPECT_EQ(s.model_path, dir_ + "QOR_X_a.vpu") << "the first name in sorted order";

  Lines lines;
  // A search that finds nothing must leave the caller's result alone: `s` still holds the
  // QOR_X_a.vpu selection from the search before.
  SelectedModel untouched = s;
  EXPECT_FALSE(set->SearchModelByMode("m", {row("QOR_Z*.vpu", 9)}, s));
  EXPECT_EQ(s.model_path, untouched.model_path);
  EXPECT_TRUE(lines.has("[m] No model config"));
}

// `m_convertStrategy` is state of the set, shared by all its searches. The four-channel model puts
// it at 0, and the later two-channel search must not raise it back to 1, the value seen when only
// two-channel models are chosen.
TEST_F(ModelSetTest, AnArraySelectionKeepsStrategyZeroAfterATwoChannelOne) {
  Install({"QOR_A.vpu", "QOR_B.vpu"});
  auto set = Make(Family::Inter, cfg_, client_);
  ModelCandidate array;
  array.mode = "m";
  array.model_pattern = "QOR_A.vpu";
  array.model_type = 49;
  array.channels = 4;
  ModelCandidate two = array;
  two.model_pattern = "QOR_B.vpu";
  two.model_type = 14;
  two.channels = 2;
  SelectedModel s;
  ASSERT_TRUE(set->SearchModelByMode("m", {array}, s));
  EXPECT_EQ(set->m_convertStrategy, 0);
  ASSERT_TRUE(set->SearchModelByMode("m", {two}, s));
  EXPECT_EQ(set->m_convertStrategy, 0);
}

// The traditional modes need `has_mask_value_trad`: with the same files but no mask, "shared_trad"
// is missing. The function list is empty here, so they don't depend on it.
TEST_F(ModelSetTest, TraditionalModesOnlyWithTheirMaskAndNeverSelected) {
  Install({"QOR_NS_S1M_C.raw", "QOR_DMIC_M_C_a.raw"});
  client_->functions = "[]";
  auto without = Run(Family::Inter);
  EXPECT_EQ(TypeOf(*without, "shared_trad"), std::nullopt);

  cfg_.has_mask_value_trad = true;
  cfg_.mask_value_trad = 0.5;
  // `Run` builds a new set each time, which is how the mask set above takes effect. The S1M file
  // gives 104 and the DMIC file 103 in both families.
  for (Family f : {Family::Inter, Family::Point5}) {
    auto set = Run(f);
    EXPECT_EQ(TypeOf(*set, "shared_trad"), 104);
    EXPECT_EQ(TypeOf(*set, "private_trad"), 103);
    SelectedModel s;
    // `GetModeAttr` finds these modes, but this lookup goes by the selected models and must not.
    // Code that walks the selected list therefore never meets them.
    EXPECT_FALSE(set->GetSelectedModeAttrByMode("shared_trad", s));
    EXPECT_FALSE(set->GetSelectedModeAttrByMode("private_trad", s));
  }
  // The mask is still set, so here it is the family that leaves the mode out.
  for (Family f : {Family::BT, Family::USB}) EXPECT_EQ(TypeOf(*Run(f), "shared_trad"), std::nullopt);
}

// The installed files would be enough for "common", which is selected even with an empty function
// list, and the mask allows the traditional modes. Both must still be missing: a failed request
// ends the initialising with false, which is not the same as a successful answer of no functions.
TEST_F(ModelSetTest, AFailedFunctionRequestSelectsNothing) {
  Install({"QOR_SMIC_M_C.raw", "QOR_NS_S1M_C.raw"});
  cfg_.has_mask_value_trad = true;
  client_->functionsResult = -1;
  const std::pair<Family, const char*> cases[] = {
      {Family::Inter, "rpc::GetFunctionsByDeviceType failed!!!"},
      {Family::BT, "rpc::GetFunctionsByDeviceType failed!!!"},
      {Family::Point5, "rpc::GetFunctionsByDeviceType failed!!!"},
      {Family::USB, "rpc::GetFunctionsByEndpoint failed!!!"}};
  for (const auto& [family, line] : cases) {
    // A fresh capture for each family, so that a line logged by one can't satisfy the check of the
    // next.
    Lines lines;
    auto set = Run(family);
    EXPECT_FALSE(result_) << line;
    EXPECT_TRUE(lines.has(line));
    EXPECT_TRUE(set->SelectedModels().empty());
    for (const char* mode : {"common", "shared_trad"}) EXPECT_EQ(TypeOf(*set, mode), std::nullopt);
  }
  // The first entry comes from the Inter run, the first in the table. It pins the endpoint id and
  // the link name that are sent.
  EXPECT_EQ(client_->asked.front(), "functions {0.0.1.00000000}.{mic} apo_uplink");
}

TEST_F(ModelSetTest, WithoutAConfigurationFolderNothingIsLookedFor) {
  // Files in the current folder must not count.
  Install({"QOR_SMIC_M_C.raw"});
  std::filesystem::path old = std::filesystem::current_path();
  // With an empty folder setting, a bare file name would resolve against the current folder.
  // Moving into the folder that holds a matching file makes such a lookup show up as a selection.
  std::filesystem::current_path(dir_);
  cfg_.config_dir.clear();
  cfg_.has_mask_value_trad = true;
  Lines lines;
  auto set = Run(Family::Inter);
  // The current folder belongs to the whole process, so it is put back before any check is made.
  std::filesystem::current_path(old);
  // Finding no model is not a failure: the function request succeeded, so the result is true while
  // the selection is empty.
  EXPECT_TRUE(result_);
  EXPECT_TRUE(set->SelectedModels().empty());
  EXPECT_TRUE(lines.has("[shared] No model config"));
  EXPECT_TRUE(lines.has("[shared_trad] No model config"));
  EXPECT_FALSE(lines.has("SearchModelByMode path"));
}

// The documents.

std::string Str(const std::string& s) { return json(s).dump(); }

// "shared" and "camera" use the same module and form one group, so both documents carry the same
// two-entry list and differ only in `current_model_type`, 14 or 27. The reference for "camera"
// appears in that model's entry alone. The one for "voiceid" appears nowhere, since that mode
// isn't selected.
TEST_F(ModelSetTest, DocumentsOfAGroupListEveryModelAndNameTheirOwn) {
  Install({"QOR_NS_S1M_a.vpu", "QOR_VVAD_M_a.vpu"});
  auto set = Run(Family::Inter, {{"apo_callback", 777}},
                 {{"camera", {"cam_img_addr", 4660}}, {"voiceid", {"spk_em", 99}}});
  // The documents are compared as text, so key order and number format count. Keys are in
  // alphabetical order, which is why `cam_img_addr` stands between `angle` and `mic_distance`.
  // `Str` writes the path with JSON escaping.
  const std::string list =
      R"("model_lists":[{"angle":90,"mic_distance":50,"model_mask":1.0,"model_path":)" +
      Str(dir_ + "QOR_NS_S1M_a.vpu") +
      R"(,"model_type":14},{"angle":90,"cam_img_addr":4660,"mic_distance":50,"model_mask":1.0,"model_path":)" +
      Str(dir_ + "QOR_VVAD_M_a.vpu") + R"(,"model_type":27}]}})";
  const std::string shared =
      R"({"qorvak_accelnr":{"apo_callback":777,"current_model_type":14,"enable_low_frequency":true,)" +
      list;
  const std::string camera =
      R"({"qorvak_accelnr":{"apo_callback":777,"current_model_type":27,"enable_low_frequency":true,)" +
      list;
  ModeAttr a;
  ASSERT_TRUE(set->GetModeAttr("shared", a));
  EXPECT_EQ(a.model_setting, shared);
  EXPECT_EQ(a.group_setting, shared);
  ASSERT_TRUE(set->GetModeAttr("camera", a));
  EXPECT_EQ(a.model_setting, camera);
  EXPECT_EQ(a.group_setting, shared) << "the group's first model makes the module";
  EXPECT_EQ(set->GetModelSettingByMode("camera"), camera);

  // "common" found the same file but, with mic_all, is a group of its own.
  ASSERT_TRUE(set->GetModeAttr("common", a));
  const json common = json::parse(a.model_setting);
  EXPECT_EQ(common["qorvak_accelnr"]["model_lists"].size(), 1u);
  EXPECT_EQ(a.group_setting, a.model_setting);
}

// Builds a finished selection by hand, so the document tests can choose type, channel count and
// address freely without files or a search. No file exists at the path.
SelectedModel Selected(const char* mode, int32_t type, int32_t channels, const char* mic,
                       ModelSetEntry param = {}) {
  SelectedModel s;
  s.model_path = std::string("C:\\cfg\\") + mode;
  s.candidate.mode = mode;
  s.candidate.model_type = type;
  s.candidate.channels = channels;
  s.candidate.module_name = "qorvak_hostnr";
  s.candidate.mic = mic;
  s.candidate.param = param;
  s.found = true;
  return s;
}

class Documents : public ModelSetTest {
 protected:
  // Strips the module name from the document. A missing mode gives a null document, and so does
  // one made for another module, because the lookup then adds a null entry.
  json Doc(const CModelSetBase& set, const std::string& mode) {
    ModeAttr a;
    if (!set.GetModeAttr(mode, a)) return nullptr;
    return json::parse(a.model_setting)["qorvak_hostnr"];
  }
};

TEST_F(Documents, ChannelCountsSplitGroupsAndEmptyAddressesWriteNothing) {
  auto set = Make(Family::Inter, cfg_, client_);
  // "a" and "c" have two channels and "b" has four, so the groups are {a, c} and {b}, although "b"
  // stands between the other two. An address is written only when it has both a name and a nonzero
  // value: "a" has value 0, "b" has no name, and only "c" gets its `spk_em` of 42.
  set->GernarateSettins({Selected("a", 104, 2, "mic_internal", {"spk_em", 0}),
                         Selected("b", 115, 4, "mic_internal", {"", 5}),
                         Selected("c", 112, 2, "mic_internal", {"spk_em", 42})},
                        0.25, {{"apo_callback", 1}});
  const json a = Doc(*set, "a"), b = Doc(*set, "b"), c = Doc(*set, "c");
  ASSERT_EQ(a["model_lists"].size(), 2u);
  ASSERT_EQ(b["model_lists"].size(), 1u);
  EXPECT_EQ(a["model_lists"], c["model_lists"]);
  EXPECT_FALSE(a["model_lists"][0].contains("spk_em")) << "a zero address";
  // The five keys are angle, mic_distance, model_mask, model_path and model_type. A sixth would be
  // the unnamed address.
  EXPECT_EQ(b["model_lists"][0].size(), 5u) << "an unnamed address";
  EXPECT_EQ(a["model_lists"][1]["spk_em"], 42u);
  EXPECT_EQ(a["model_lists"][0]["model_mask"], 0.25);
  EXPECT_EQ(a["model_lists"][0]["model_path"], "C:\\cfg\\a");
  EXPECT_EQ(c["current_model_type"], 112);
  ModeAttr attr;
  ASSERT_TRUE(set->GetModeAttr("c", attr));
  // The group's document names the first model's type, 104 from "a", while the document of "c"
  // itself names 112.
  EXPECT_NE(attr.group_setting.find("\"current_model_type\":104"), std::string::npos);
  EXPECT_NE(attr.model_setting.find(R"("model_path":"C:\\cfg\\a")"), std::string::npos)
      << "backslashes doubled";
}

// The values wrap modulo 2^32: -1 becomes 4294967295, and -90 becomes 4294967296 - 90 =
// 4294967206. A reader of the document has to convert them back to a signed 32-bit number.
TEST_F(Documents, NegativeDistanceAndAngleAreWrittenUnsigned) {
  cfg_.mic_distance = -1;
  cfg_.angle = -90;
  cfg_.enable_low_frequency = false;
  auto set = Make(Family::Inter, cfg_, client_);
  set->GernarateSettins({Selected("a", 104, 2, "mic_internal")}, 1.0, {});
  const json a = Doc(*set, "a");
  EXPECT_EQ(a["model_lists"][0]["mic_distance"], 4294967295u);
  EXPECT_EQ(a["model_lists"][0]["angle"], 4294967206u);
  EXPECT_EQ(a["enable_low_frequency"], false);
}

// Both traditional modes share one module with a list of two models, and the mask in it is
// `mask_value_trad`, not the 1.0 of the ordinary documents.
TEST_F(Documents, TraditionalPairHasNoAddresses) {
  Install({"QOR_NS_S1M_C.raw", "QOR_NS_DM_C_a.raw", "QOR_SMIC_M_C.raw"});
  cfg_.has_mask_value_trad = true;
  cfg_.mask_value_trad = 0.5;
  auto set = Run(Family::Inter, {{"apo_callback", 7}, {"hinge_addr", 8}});
  for (const char* mode : {"shared_trad", "private_trad"}) {
    const json d = Doc(*set, mode);
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.items()) keys.push_back(k);
    // An exact key list, so any address that slipped in would fail. The JSON object iterates in
    // sorted key order, which fixes the order expected here.
    EXPECT_EQ(keys, (std::vector<std::string>{"current_model_type", "enable_low_frequency",
                                              "model_lists"}))
        << mode;
    ASSERT_EQ(d["model_lists"].size(), 2u) << "one module, one list";
    EXPECT_EQ(d["model_lists"][0]["model_mask"], 0.5);
  }
  // The counterpart: the same `Run` did pass the addresses on, so their absence above is
  // particular to the traditional pair.
  EXPECT_TRUE(Doc(*set, "shared").contains("apo_callback"));
}

}  // namespace
}  // namespace micfx
