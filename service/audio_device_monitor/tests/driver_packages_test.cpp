// The APO driver-package checks and install against a pnputil script with
// canned outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "audio_device_monitor.h"
#include "config_fixture.h"
#include "machine_fixture.h"
#include "pnputil_script.h"

namespace {

namespace fx = qktest::machine;

struct DriverPackagesTest : cfgtest::ConfigTest {
  devtest::PnputilScript pnputil;
  void SetUp() override {
    ConfigTest::SetUp();
    pnputil.install(root.path(), env);
  }
};

// Each canned text passes through install_driver, which decides from what pnputil prints. The
// failing text still has a 1 in its total line, but its added line ends in 0, so a single line
// with a 1 is not enough. Empty output counts as not added.
TEST_F(DriverPackagesTest, AddedMeansTwoOutputLinesHoldingOne) {
  struct Case {
    const char* output;
    bool added;
  } cases[] = {
      {"Microsoft PnP Utility\nDriver package added successfully.\nPublished Name: oem1.inf\n"
       "Total driver packages:  1\nAdded driver packages:  1\n",
       true},
      {"Adding driver package failed\nTotal driver packages:  1\nAdded driver packages:  0\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    pnputil.set_add_output(c.output);
    EXPECT_EQ(install_driver("C:\\Drivers\\QorvakBtFxPack.inf"), c.added) << c.output;
  }
  // The script appends to its log, so the three cases leave three equal lines. The failed adds are
  // logged too: the arguments do not depend on the result.
  EXPECT_EQ(pnputil.calls(), (std::vector<std::string>(
                                 3, "/add-driver|C:\\Drivers\\QorvakBtFxPack.inf|/install")));
}

TEST_F(DriverPackagesTest, APathWithQuotesOrSemicolonsReachesPnputilAsOneArgument) {
  pnputil.set_add_output("1\n1\n");
  // The quote ends a quoted argument and the semicolon ends a shell command. If a shell parsed
  // this text, the touch would run and leave a file named pwned in the root.
  const std::string path = root.path() + "/a\"; touch " + root.path() + "/pwned; \".inf";
  EXPECT_TRUE(install_driver(path));
  EXPECT_EQ(pnputil.calls(), std::vector<std::string>{"/add-driver|" + path + "|/install"});
  struct stat st {};
  // A nonzero stat result shows that the file was not created.
  EXPECT_NE(::stat((root.path() + "/pwned").c_str(), &st), 0);
}

// The listing spells the name with capitals and the query is in lower case, so a match needs case
// folding. A name that is not listed gives false and a log line.
TEST_F(DriverPackagesTest, TheStoreListingIsReadWithoutRegardToCase) {
  pnputil.set_store("Published Name:     oem7.inf\nOriginal Name:      QorvakBtFxPack.INF\n");
  EXPECT_TRUE(is_driver_installed("qorvakbtfxpack.inf"));
  EXPECT_FALSE(is_driver_installed("qorvakbtext.inf"));
  EXPECT_TRUE(logged("qorvakbtext.inf is not installed"));
}

// With the variable unset there is no script to run. The command fails with empty output, and both
// callers turn that into false instead of reading the empty text as an answer.
TEST_F(DriverPackagesTest, AMissingPnputilIsAPipeThatCannotBeOpened) {
  env.unset("QORVAK_PNPUTIL");
  std::string out;
  EXPECT_FALSE(ExecuteCommandV2({"pnputil", "/enum-drivers"}, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(is_driver_installed("qorvakbtfxpack.inf"));
  EXPECT_FALSE(install_driver("C:\\Drivers\\QorvakBtFxPack.inf"));
  EXPECT_TRUE(logged("_popen failed"));
  EXPECT_TRUE(logged("Failed to execute command."));
  EXPECT_TRUE(logged("install driver failed"));
}

TEST_F(DriverPackagesTest, ComponentsCountWhenPresentEvenWithAProblemCode) {
  qktest::write_file(root.path() + "/machine.json", R"({"devices": [
      {"instance_id": "SWD\\DRIVERENUM\\1", "hardware_ids": ["SWC\\VEN_QORVAK&AID_0004&SUBSYS_1"],
       "description": "Qorvak APO component", "problem_code": 28},
      {"instance_id": "SWD\\DRIVERENUM\\2", "hardware_ids": ["SWC\\VEN_QORVAK&AID_0002"],
       "present": false}]})");
  // The query is in lower case and lacks the &SUBSYS_1 tail of the stored hardware id, so neither
  // case nor a longer id prevents the match. Problem code 28 is only logged.
  EXPECT_TRUE(is_apo_commpoent_added(L"swc\\ven_qorvak&aid_0004"));
  EXPECT_TRUE(logged("Device has issues. Problem Code: 28"));
  EXPECT_FALSE(is_apo_commpoent_added(L"SWC\\VEN_QORVAK&AID_0002"));
}

// The single-effect value alone passes only with the class id check skipped. The full pass needs
// the effect list and a value named after the class id, here in lower case.
TEST_F(DriverPackagesTest, EffectPropertiesNeedAnEffectListAndTheClassIdUnlessSkipped) {
  const std::wstring guid = L"{a1b2c3d4-0003-4000-8000-00000000000c}";
  const std::wstring clsid = L"{0099058B-5D54-4EDF-944D-E8187363997A}";
  struct Case {
    const char* fx;  // fx_properties of the endpoint; null: no key at all
    bool plain;
    bool skipped;
  } cases[] = {
      {nullptr, false, false},
      {R"({"x": 1})", false, false},
      {R"({"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6": "{0099058B-5D54-4EDF-944D-E8187363997A}"})",
       false, true},
      {R"({"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14": ["a"],
           "{0099058b-5d54-4edf-944d-e8187363997a},100": 1})",
       true, true},
  };
  for (const Case& c : cases) {
    qktest::ScopedRoot fresh;
    // The object stays open here, so that the optional fx_properties key can be added before the
    // closing brace.
    std::string endpoint =
        R"({"id": "{0.0.1.00000000}.{a1b2c3d4-0003-4000-8000-00000000000c}", "state": 1)";
    if (c.fx) endpoint += std::string(R"(, "fx_properties": )") + c.fx;
    qktest::write_file(fresh.path() + "/machine.json", R"({"endpoints": [)" + endpoint + "}]}");
    platform::machine::current();
    EXPECT_EQ(is_apo_interface_added(guid, clsid, false), c.plain) << (c.fx ? c.fx : "none");
    EXPECT_EQ(is_apo_interface_added(guid, clsid, true), c.skipped) << (c.fx ? c.fx : "none");
  }
}

// An empty list is valid but names no Bluetooth package. A directory in the list makes it invalid,
// yet the package beside it is still found, so the two checks are independent.
TEST_F(DriverPackagesTest, ThePackageListMustNameFilesAndTheBluetoothPackage) {
  const std::string dir = root.path() + "/drivers";
  qktest::write_file(dir + "/QorvakBtFxPack.inf", "x");
  qktest::write_file(dir + "/BTExt/QorvakBtExt.inf", "x");
  struct Case {
    std::vector<std::string> list;
    bool valid;
    bool listed;
  } cases[] = {
      {{}, true, false},
      {{dir + "/QorvakBtFxPack.inf", dir + "/BTExt/QorvakBtExt.inf"}, true, true},
      {{dir + "/BTExt/QorvakBtExt.inf"}, true, false},
      {{dir + "/QorvakBtFxPack.inf", dir + "/BTExt"}, false, true},
      {{dir + "/missing.inf"}, false, false},
  };
  for (const Case& c : cases) {
    ConfigTestAccess::reset();
    install_default(nlohmann::json{{"inf2install", c.list}}.dump());
    EXPECT_EQ(is_inf_path_valid(), c.valid) << nlohmann::json(c.list).dump();
    EXPECT_EQ(get_bt_inf_path(), c.listed) << nlohmann::json(c.list).dump();
  }
}

}  // namespace
