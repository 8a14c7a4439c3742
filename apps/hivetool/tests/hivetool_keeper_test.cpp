// The service runs the real registry utility from its own folder: a
// supported Bluetooth microphone plugged in gets both enhancement values
// of its FxProperties key at the first attempt. The key comes from the
// endpoint (its "fx_properties"); the utility, unlike its test stand-in,
// never makes one.
#include "keeper_fixture.h"

namespace {

using nlohmann::json;

struct HivetoolKeeperTest : KeeperCommandTest {
  void SetUp() override {
    KeeperCommandTest::SetUp();
    fs::copy_file(qktest::bin_dir() + "/qorvak_hivetool", bin + "/qorvak_hivetool",
                  fs::copy_options::overwrite_existing);
  }
};

TEST_F(HivetoolKeeperTest, APluggedBluetoothMicrophoneGetsBothEnhancementValuesAtOnce) {
  namespace fx = qktest::machine;
  json machine = json::parse(fx::fixture_json());
  for (json& e : machine["endpoints"])
    if (e["id"] == fx::kBtHeadset) {
      e["state"] = 8;
      e["fx_properties"] = json::object();
    }
  const auto write_machine = [&] { qktest::write_file(root.path() + "/machine.json", machine.dump()); };
  write_machine();
  fs::create_directories(native("C:\\QorvakTest"));
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  configure(json{{"ui_version", "v7"},
                 {"supported_external_devices", {{"bluetooth", {"VID&0002054c_PID&0d58"}}}}}
                .dump());
  start_logged_on();
  const std::string key =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\"
      "{a1b2c3d4-0003-4000-8000-00000000000c}\\FxProperties";
  ASSERT_TRUE(key_exists(key));
  const char* checked = "{1D8891A5-8B7D-4C04-96E1-BC56B321E76F}";
  const char* disable_sysfx = "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5";
  EXPECT_FALSE(value(key, checked));

  for (json& e : machine["endpoints"])
    if (e["id"] == fx::kBtHeadset) e["state"] = 1;
  write_machine();
  const std::pair<uint32_t, std::vector<uint8_t>> one{reg::kDword, {1, 0, 0, 0}}, zero{reg::kDword, {0, 0, 0, 0}};
  EXPECT_TRUE(wait_until([&] { return value(key, checked) == one && value(key, disable_sysfx) == zero; },
                         20000))
      << keeper_log();
  // The attempt that wrote them ends the check.
  EXPECT_TRUE(wait_until([&] { return keeper_log().find("check " + fx::kBtHeadset + " audio enhancement") !=
                                      std::string::npos; },
                         5000));
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(keeper_log().find("continue check audio enhancement"), std::string::npos);

  // The real utility ran: its own log (UTF-16LE) holds its two words, and
  // the stand-in left no record.
  const std::string raw = qktest::read_file(native("C:\\QorvakTest\\qorvak_hivetool.log"));
  std::string text;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) text.push_back(raw[i + 1] ? '?' : raw[i]);
  EXPECT_EQ(qktest::count_of(text, " success\n"), 2) << text;
  EXPECT_FALSE(fs::exists(root.path() + "/standins/qorvak_hivetool.log"));
}

}  // namespace
