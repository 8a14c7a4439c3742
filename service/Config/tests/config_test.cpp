/*
 * Takes the process-wide configuration through its life cycle: first build, reset, rebuild and the
 * search for its folder. The fixture tests plant a default document or leave it out, call
 * Config::instance() to build, then look at snapshot(), app_rules() and the log ring. The object
 * outlives a single test, so the fixture puts it back to its defaults before and after each one.
 * The last test uses no fixture and reads GeneralValue objects straight from JSON.
 */
#include <filesystem>
#include <thread>

#include "config_fixture.h"

namespace {

using cfgtest::ConfigTest;

TEST_F(ConfigTest, TwoThreadsGetOneBuildAndOneAddress) {
  install_default("{\"ui_version\":\"v9\"}");
  EXPECT_EQ(Config::config_dir(), "C:\\Windows\\System32\\QorvakConfig\\");
  Config* seen[2] = {};
  std::thread a([&] { seen[0] = Config::instance(); });
  std::thread b([&] { seen[1] = Config::instance(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &ConfigTestAccess::object());
  // One CONFIG_DIR line in the ring stands for one build; a second build by the other thread would
  // make it 2.
  EXPECT_EQ(count_logged("CONFIG_DIR: "), 1);
  EXPECT_EQ(seen[0]->snapshot().ui_version, "v9");
  EXPECT_EQ(Config::config_dir(), "C:\\Windows\\System32\\QorvakConfig\\");
}

TEST_F(ConfigTest, ResetKeepsValuesUntilTheNextInstanceRebuilds) {
  install_default("{\"supported_alg\":[\"single\",\"single\"]}");
  Config* config = Config::instance();
  EXPECT_EQ(config->snapshot().supported_alg, (std::vector<std::string>{"single", "single"}));

  std::filesystem::remove(config_file("QOR_CG_test"));
  install_default("{}", "QOR_CG_other");
  Config::reset_instance();
  // After the reset the old pointer still works and shows the old values. The changed folder is
  // looked at by the next instance() call, which is why the count below is still 1.
  EXPECT_EQ(config->snapshot().supported_alg, (std::vector<std::string>{"single", "single"}));
  EXPECT_EQ(count_logged("CONFIG_DIR: "), 1);

  EXPECT_EQ(Config::instance(), config);
  // The new document is an empty object, so the list is back at its default and the two old
  // entries are gone.
  EXPECT_EQ(config->snapshot().supported_alg, std::vector<std::string>{"dual"});
  EXPECT_EQ(count_logged("CONFIG_DIR: "), 2);
}

TEST_F(ConfigTest, ApplicationRulesOutliveADocumentWithoutThem) {
  const auto built_in = Config::app_rules();
  ASSERT_FALSE(built_in.empty());
  install_default(R"({"app_monitor":[{"app_name":"call.exe","type":"voice","has_ring":true}]})");
  Config::instance();
  auto rules = Config::app_rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].app_name, "call.exe");
  EXPECT_EQ(rules[0].type, "voice");
  EXPECT_TRUE(rules[0].has_ring);

  install_default("{\"debug\":true}");
  Config::reset_instance();
  EXPECT_TRUE(Config::instance()->snapshot().debug);
  // The second document has no "app_monitor", so the rule from the first build stays in the list.
  ASSERT_EQ(Config::app_rules().size(), 1u);

  // A rule without "has_ring" is refused, not defaulted: the list stays.
  install_default(R"({"app_monitor":[{"app_name":"x.exe","type":"voice"}]})");
  Config::reset_instance();
  Config::instance();
  ASSERT_EQ(Config::app_rules().size(), 1u);
  EXPECT_EQ(Config::app_rules()[0].app_name, "call.exe");
  EXPECT_TRUE(logged("ParseConfig Fail due to bad format"));
}

TEST_F(ConfigTest, NoQualifyingFolderGivesAnEmptyConfigDir) {
  // A Q*Config folder without a QOR_CG_* file does not qualify.
  platform::make_dirs(platform::native_path("C:\\Windows\\System32\\QorvakConfig"));
  qktest::write_file(config_file("other.json"), "{}");
  Config* config = Config::instance();
  EXPECT_EQ(Config::config_dir(), "");
  bool found = false;
  // Compares whole messages, because a search for the text alone would also match a line that
  // names a folder.
  for (const auto& line : lines(dump_ring()))
    if (message(line) == "CONFIG_DIR: ") found = true;
  EXPECT_TRUE(found);
  EXPECT_TRUE(logged("2 failed to open config file."));
  // Only the final defaults were applied.
  const Config c = config->snapshot();
  EXPECT_EQ(c.supported_functions_by_type.at("3.5mm"), (std::set<std::string>{"downlink", "uplink"}));
  EXPECT_TRUE(c.uplink_default_mode.empty());
}

TEST(GeneralValueReaders, ReadAndRefuseAsTheLibraryDoes) {
  using nlohmann::json;
  // Numbers are converted, not refused: 2.9 loses its fraction and gives 2, and true below gives
  // 1.
  EXPECT_EQ(json::parse(R"({"type":"int","value":2.9})").get<GeneralValue<int32_t>>().value, 2);
  EXPECT_EQ(json::parse(R"({"type":"int","value":true})").get<GeneralValue<int32_t>>().value, 1);
  EXPECT_THROW(json::parse(R"({"type":"int"})").get<GeneralValue<int32_t>>(), json::exception);
  EXPECT_THROW(json::parse(R"({"type":1,"value":1})").get<GeneralValue<int32_t>>(), json::exception);
  EXPECT_THROW(json::parse(R"({"type":"string","value":1})").get<GeneralValue<std::string>>(),
               json::exception);
  try {
    // Even an array with no elements is refused, since the reader wants an object.
    read_general_values<double>(json::array());
    FAIL();
  } catch (const json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find("type must be object, but is array"), std::string::npos);
  }
}

}  // namespace
