/*
 * Checks the console user's settings file from both sides: how it is laid over the default
 * document when the object is built, and what writes leave in it. One table compares written files
 * byte for byte, another decides an empty device status from planted voiceprint files, and single
 * tests cover device states, links, failed writes and odd keys. SettingsTest logs a user on first,
 * since the file lives in that user's folder. A file has to be planted before the
 * Config::instance() call that is meant to read it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "config_fixture.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using cfgtest::ConfigTest;

// A voiceprint file: the 60-byte header, the names, then the values.
std::string voiceprint(uint64_t count, const char* magic = "TFPV", int64_t claimed = -1) {
  // The zero fill also serves as the timestamp, the upper bytes of the version and data type, and
  // the unused end of the header.
  std::string h(60, '\0');
  std::memcpy(h.data(), magic, 4);
  h[4] = 3;
  h[8] = 1;
  // A claimed count of zero or more goes into the header in place of the real one, so a file can
  // announce values it does not hold. The largest used here, 1 << 60, gives a byte size of 1 <<
  // 62, which still fits in 64 bits.
  const uint64_t n = claimed < 0 ? count : uint64_t(claimed);
  const uint64_t bytes = n * 4;
  // Copied in the machine's own byte order, which matches the reader's little-endian fields on a
  // little-endian machine.
  std::memcpy(h.data() + 12, &n, 8);
  std::memcpy(h.data() + 20, &bytes, 8);
  // Must match the text appended below: "m.x" is the algorithm name and "v6" the model version.
  const uint32_t name_len = 3, version_len = 2;
  std::memcpy(h.data() + 28, &name_len, 4);
  std::memcpy(h.data() + 32, &version_len, 4);
  // For 192 values the file is 60 + 5 + 768 = 833 bytes long.
  return h + "m.xv6" + std::string(count * 4, '\x01');
}

struct SettingsTest : ConfigTest {
  void SetUp() override {
    ConfigTest::SetUp();
    // Has to follow the base set-up, which provides the state root that the console user's name
    // and folder are written to.
    log_on();
  }
  void write_settings(const std::string& text) { qktest::write_file(settings_path(), text); }
  std::string settings() const { return qktest::read_file(settings_path()); }
  std::string spk_folder(const std::string& key) const {
    return user_dir() + "/Qorvak/Service/SpkEM/dev_" + key;
  }
};

// ---- writes, compared byte for byte ----

struct WriteCase {
  const char* name;
  const char* before;  // nullptr: no file
  std::function<void(Config*)> write;
  // The exact bytes of the file afterwards, so member order and spacing count as well.
  const char* after;
  const char* log;  // a line the write logs, if any
};

std::ostream& operator<<(std::ostream& os, const WriteCase& c) { return os << c.name; }

const std::vector<WriteCase> kWrites = {
    {"BoolIntoNoFile", nullptr, [](Config* c) { c->WriteConfig("aec_status", false); },
     R"({"aec_status":false})", "key = aec_status, value = 0"},
    {"TextIntoZeroBytes", "", [](Config* c) { c->WriteConfig("algroithm_type", "DSP"); },
     R"({"algroithm_type":"DSP"})", "ParseConfig Fail with bad format"},
    {"ReplacesAndSortsKeepingUnknownMembers", R"({"zeta":[1,2],"aec_status":false, "debug":true})",
     [](Config* c) { c->WriteConfig("aec_status", true); },
     R"({"aec_status":true,"debug":true,"zeta":[1,2]})", "key = aec_status, value = 1"},
    {"NonAsciiKeptRaw", R"({"a":1})", [](Config* c) { c->WriteConfig("uplink_mode", std::string("caf\xC3\xA9")); },
     "{\"a\":1,\"uplink_mode\":\"caf\xC3\xA9\"}", "key = uplink_mode"},
    {"TrailingTextDropped", R"({"debug":true}{"second":1})",
     [](Config* c) { c->WriteConfig("ui_state", "disable"); },
     R"({"debug":true,"ui_state":"disable"})", "key = ui_state"},
    {"BrokenTextKeepsWhatParsed", R"({"debug":true,)",
     [](Config* c) { c->WriteConfig("ui_state", "enable"); },
     R"({"debug":true,"ui_state":"enable"})", "ParseConfig Fail with bad format"},
    {"GeneralValueBesideDebug", R"({"debug":true})",
     [](Config* c) { c->set_general_value("uplink__meeting_mode", int32_t(1)); },
     R"({"debug":true,"store_int_map":{"uplink__meeting_mode":{"type":"int","value":1}}})", nullptr},
    {"GeneralValuesIntoNoFile", nullptr,
     [](Config* c) {
       c->set_general_value("uplink__gain", 0.25);
       c->set_general_value("special__name", std::string("n"));
       // Replaces the 0.25 set above, so the expected text has a single "uplink__gain" entry. The
       // text value goes to a table of its own.
       c->set_general_value("uplink__gain", 1.5);
     },
     R"({"store_double_map":{"uplink__gain":{"type":"double","value":1.5}},"store_string_map":{"special__name":{"type":"string","value":"n"}}})",
     nullptr},
    {"GeneralValueLeavesZeroBytes", "", [](Config* c) { c->set_general_value("uplink__x", int32_t(2)); },
     "", "Config file is empty or invalid size"},
    {"GeneralValueLeavesTrailingText", R"({"debug":true} x)",
     [](Config* c) { c->set_general_value("uplink__x", int32_t(2)); }, R"({"debug":true} x)",
     "ParseConfig Fail with bad format"},
    {"DeviceTableOmitsUndecidedRawFlags", R"({"debug":false})",
     [](Config* c) {
       DeviceStateMap table;
       DeviceState b;
       b.status = "disable";
       b.connect_type = "usb";
       // 0 is a decided "false" and is written. The previous flag of this entry and the current
       // flag of the next are left undecided, and the expected text has no member for them.
       b.enable_raw = 0;
       // Inserted before "A_capture" on purpose of order: the written table is sorted by key, so A
       // still comes first.
       table["B_render"] = b;
       table["A_capture"].status = "private";
       table["A_capture"].prev_enable_raw = 1;
       c->WriteConfig("device_states", table);
     },
     R"({"debug":false,"device_states":{"A_capture":{"connect_type":"","prev_enable_raw":true,"prev_status":"","status":"private"},"B_render":{"connect_type":"usb","enable_raw":false,"prev_status":"","status":"disable"}}})",
     "key = device_states"},
};

struct WriteTest : SettingsTest, ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteTest, RewritesTheFile) {
  // A null pointer means no file at all, which the rows keep apart from an empty string, a file of
  // zero bytes.
  if (GetParam().before) write_settings(GetParam().before);
  Config* config = Config::instance();
  GetParam().write(config);
  // Compared after the write has returned, with no wait, so the write must be finished by then.
  EXPECT_EQ(settings(), GetParam().after);
  if (GetParam().log) {
    EXPECT_TRUE(logged(GetParam().log)) << GetParam().log;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteTest, ::testing::ValuesIn(kWrites),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, GeneralValueIsSetInMemoryOnlyWhenTheFileAllowsIt) {
  Config* config = Config::instance();
  write_settings("");
  config->set_general_value("uplink__x", int32_t(2));
  // A zero-byte file refuses the value, and memory is left alone too, so the two do not drift
  // apart.
  EXPECT_EQ(config->snapshot().store_int_map.count("uplink__x"), 0u);
  write_settings("{}");
  config->set_general_value("uplink__x", int32_t(3));
  // An empty object is enough for the file to accept the value.
  EXPECT_EQ(config->snapshot().store_int_map.at("uplink__x").value, 3);
  // WriteConfig changes only the file.
  config->WriteConfig("debug", true);
  EXPECT_FALSE(config->snapshot().debug);
}

TEST_F(SettingsTest, ArrayDocumentRaisesBeforeWriting) {
  write_settings("[1]");
  Config* config = Config::instance();
  // A JSON array cannot take a member by name, so the library throws. The exception reaches the
  // caller, and the file check below shows that nothing was written before it.
  EXPECT_THROW(config->WriteConfig("debug", true), nlohmann::json::exception);
  EXPECT_THROW(config->set_general_value("uplink__x", int32_t(1)), nlohmann::json::exception);
  EXPECT_EQ(settings(), "[1]");
}

// ---- reading ----

TEST_F(SettingsTest, ZeroByteOrMissingFileReadsNothing) {
  install_default(R"({"uplink_default_mode":"voiceid"})");
  write_settings("");
  Config c = Config::instance()->snapshot();
  EXPECT_TRUE(logged("ParseConfig Fail due to bad format"));
  // The default document sets "voiceid" for the internal type, yet the mode stays empty: it is
  // filled in only when a settings file was parsed, as the third part of this test shows.
  EXPECT_EQ(c.uplink_mode, "");

  fs::remove(settings_path());
  // Without the reset, instance() would return the object as already built and the removal would
  // go unnoticed.
  Config::reset_instance();
  c = Config::instance()->snapshot();
  EXPECT_TRUE(logged("2 failed to open config file."));
  EXPECT_EQ(c.uplink_mode, "");
  EXPECT_EQ(c.downlink_mode, "");

  // Two objects in a row: the first is read and the second is ignored, without turning the file
  // into a parse failure.
  write_settings(R"({"debug":true}{"aec_status":false})");
  Config::reset_instance();
  c = Config::instance()->snapshot();
  EXPECT_EQ(c.uplink_mode, "voiceid");  // absent modes take the internal defaults
  EXPECT_EQ(c.downlink_mode, "disable");
  EXPECT_TRUE(c.debug);
  EXPECT_TRUE(c.aec_status);  // the text after the first value is not read
}

TEST_F(SettingsTest, MembersLayOverTheDefaults) {
  // Each "uplink__" member is stored under five names, so the object starts with five integers,
  // five doubles and five texts before the user's file is read.
  install_default(R"({"aec_status":false,"uplink__a":1,"uplink__d":0.5,"uplink__s":"t"})");
  write_settings(R"({"aec_status":true,"algroithm_type":"DSP","ui_state":"disable","uplink_mode":"u","downlink_mode":"d",
    "enable_deepaec":false,"enable_speaker_detection":true,"enable_doa_detection":true,"enable_apo_notification":true,
    "store_int_map":{"x":{"type":"int","value":2},"uplink__a":{"type":"int","value":7}},
    "store_double_map":{"y":{"type":"double","value":1.5}}})");
  const Config c = Config::instance()->snapshot();
  EXPECT_TRUE(c.aec_status);
  EXPECT_EQ(c.algroithm_type, "DSP");
  EXPECT_EQ(c.ui_state, "disable");
  EXPECT_EQ(c.uplink_mode, "u");
  EXPECT_EQ(c.downlink_mode, "d");
  EXPECT_FALSE(c.enable_deepaec);
  EXPECT_TRUE(c.enable_speaker_detection && c.enable_doa_detection && c.enable_apo_notification);
  // Ints merge, doubles are replaced whole, strings untouched without a member.
  EXPECT_EQ(c.store_int_map.size(), 6u);
  EXPECT_EQ(c.store_int_map.at("uplink__a").value, 7);
  // The user's file overrides the bare name alone. The form with the type prefix keeps the 1 from
  // the default document.
  EXPECT_EQ(c.store_int_map.at("usb::uplink__a").value, 1);
  EXPECT_EQ(c.store_int_map.at("x").value, 2);
  // All five doubles of the default document are gone, and just the user's "y" is left.
  ASSERT_EQ(c.store_double_map.size(), 1u);
  EXPECT_EQ(c.store_double_map.at("y").value, 1.5);
  EXPECT_EQ(c.store_string_map.size(), 5u);
  EXPECT_TRUE(logged("usb::uplink__a:1"));
}

TEST_F(SettingsTest, WrongTypeStopsReading) {
  write_settings(R"({"aec_status":false,"debug":"yes","enable_doa_detection":true})");
  const Config c = Config::instance()->snapshot();
  EXPECT_TRUE(logged("ParseConfig Fail due to bad format"));
  EXPECT_FALSE(c.enable_doa_detection);
  EXPECT_TRUE(c.aec_status);  // "debug" comes first in the reading order
}

TEST_F(SettingsTest, KeysDifferingInCaseAreOneEntry) {
  write_settings(R"({"device_states":{"ABC_capture":{"status":"a"},"abc_capture":{"status":"b","enable_raw":false}}})");
  Config* config = Config::instance();
  const Config c = config->snapshot();
  ASSERT_EQ(c.device_states.size(), 1u);
  // The first spelling stays as the key while the values come from the later entry, so the status
  // is "b". A lookup in a third spelling finds the same entry.
  EXPECT_EQ(c.device_states.begin()->first, "ABC_capture");
  EXPECT_EQ(c.device_states.at("aBc_CAPTURE").status, "b");
  EXPECT_EQ(c.device_states.at("abc_capture").enable_raw, 0);
}

struct StatusCase {
  const char* name;
  // Gets the device's voiceprint folder, which already exists and is empty at that point.
  std::function<void(const std::string& folder)> plant;
  const char* status;
};

std::ostream& operator<<(std::ostream& os, const StatusCase& c) { return os << c.name; }

// StatusTest makes "shared" the usb default, so "shared" means that no voiceprint was accepted and
// "voiceid" that one was. The legacy file goes by its size alone, exactly 2048 bytes, whereas the
// newer file has to hold at least one value.
const std::vector<StatusCase> kStatuses = {
    {"TypeDefault", [](const std::string&) {}, "shared"},
    {"LegacyFileOfExactSize", [](const std::string& f) { qktest::write_file(f + "/spe_em.bin", std::string(2048, 'x')); }, "voiceid"},
    {"LegacyFileOfOtherSize", [](const std::string& f) { qktest::write_file(f + "/spe_em.bin", std::string(2047, 'x')); }, "shared"},
    {"VoiceprintWithValues", [](const std::string& f) { qktest::write_file(f + "/qor_ex_em.bin", voiceprint(192)); }, "voiceid"},
    {"VoiceprintWithoutValues", [](const std::string& f) { qktest::write_file(f + "/qor_ex_em.bin", voiceprint(0)); }, "shared"},
    {"VoiceprintForeignMagic", [](const std::string& f) { qktest::write_file(f + "/qor_ex_em.bin", voiceprint(4, "XXXX")); }, "shared"},
    {"VoiceprintCountBeyondTheFile",
     [](const std::string& f) { qktest::write_file(f + "/qor_ex_em.bin", voiceprint(4, "TFPV", int64_t(1) << 60)); }, "shared"},
    {"VoiceprintShortHeader", [](const std::string& f) { qktest::write_file(f + "/qor_ex_em.bin", voiceprint(4).substr(0, 59)); }, "shared"},
    {"VoiceprintDataSizeNotFourBytesPerValue",
     [](const std::string& f) {
       std::string bytes = voiceprint(4) + "more";
       bytes[20] = 20;
       qktest::write_file(f + "/qor_ex_em.bin", bytes);
     },
     "shared"},
    // The folder is the user's: links there are not followed.
    {"LegacyFileIsALink",
     [](const std::string& f) {
       // A sibling of the device's folder. The file there has the size that is accepted in the
       // plain case, so the link alone makes the difference.
       const std::string elsewhere = f.substr(0, f.rfind('/')) + "/elsewhere";
       qktest::write_file(elsewhere + "/spe_em.bin", std::string(2048, 'x'));
       ASSERT_EQ(::symlink((elsewhere + "/spe_em.bin").c_str(), (f + "/spe_em.bin").c_str()), 0);
     },
     "shared"},
    {"FolderIsALink",
     [](const std::string& f) {
       const std::string elsewhere = f.substr(0, f.rfind('/')) + "/elsewhere";
       qktest::write_file(elsewhere + "/qor_ex_em.bin", voiceprint(4));
       // The link needs the folder's own name, so the empty folder made by StatusTest has to go
       // first.
       ASSERT_EQ(::rmdir(f.c_str()), 0);
       ASSERT_EQ(::symlink(elsewhere.c_str(), f.c_str()), 0);
     },
     "shared"},
};

struct StatusTest : SettingsTest, ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, EmptyStatusIsFixedUp) {
  install_default(R"({"uplink_default_mode":{"usb":"shared"}})");
  // The settings name the device by this key, and its voiceprint folder is "dev_" followed by the
  // same text, braces and dots included.
  const std::string key = "{0.0.1.00000000}.{aa}_capture";
  write_settings(R"({"device_states":{")" + key + R"(":{"connect_type":"usb"}}})");
  // Must exist before plant runs, because one row removes the folder and another creates a link
  // inside it.
  platform::make_dirs(spk_folder(key));
  GetParam().plant(spk_folder(key));
  const Config c = Config::instance()->snapshot();
  EXPECT_EQ(c.device_states.at(key).status, GetParam().status);
  // Only the status is fixed up on loading. A raw flag missing from the file stays undecided at
  // -1.
  EXPECT_EQ(c.device_states.at(key).enable_raw, -1);
  EXPECT_TRUE(logged(key + " status empty"));
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusTest, ::testing::ValuesIn(kStatuses),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- device states ----

TEST_F(SettingsTest, UpdateDeviceStatesFillsAndWritesTheWholeTable) {
  install_default(R"({"uplink_default_mode":{"usb":"shared"},"enable_uplink_rawmode":{"usb":true}})");
  write_settings(R"({"debug":true,"device_states":{"Old_capture":{"status":"private","enable_raw":true}}})");
  Config* config = Config::instance();

  struct Step {
    const char* key;
    const char* status;
    const char* prev_status;
    // The raw flags go in as text and come back as numbers: -1 undecided, 0 off, 1 on.
    const char* raw;
    const char* prev_raw;
    const char* type;
    const char* want_status;
    int want_raw, want_prev_raw;
  };
  // The rows run in order on one object and build on each other. The third reaches the second's
  // entry through another spelling and turns its status from "shared" to "voiceid". In the last,
  // the status and the raw flag come from the file, and the undecided previous flag takes the
  // internal type's default, 0.
  const Step steps[] = {
      // New key, empty status: the type's uplink default; -1 raw flags take the type's raw default.
      {"New_capture", "", "", "", "", "usb", "shared", 1, 1},
      // Existing status kept; any text but "true" is 0; an empty text leaves a decided flag.
      {"New_capture", "", "wearer", "yes", "", "usb", "shared", 0, 1},
      {"new_CAPTURE", "voiceid", "", "true", "false", "usb", "voiceid", 1, 0},
      {"Int_capture", "", "", "", "", "internal", "private", 0, 0},
      {"Old_capture", "", "", "", "", "internal", "private", 1, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " " + s.status + "/" + s.raw);
    UpdateDeviceStates(config, s.key, s.status, s.prev_status, s.raw, s.prev_raw, s.type);
    const DeviceState st = config->snapshot().device_states.at(s.key);
    EXPECT_EQ(st.status, s.want_status);
    EXPECT_EQ(st.enable_raw, s.want_raw);
    EXPECT_EQ(st.prev_enable_raw, s.want_prev_raw);
    EXPECT_EQ(st.connect_type, s.type);
  }
  // The third step passed an empty previous status, which leaves the "wearer" of the second step
  // in place.
  EXPECT_EQ(config->snapshot().device_states.at("new_capture").prev_status, "wearer");
  // Every update writes the table, so the file now holds all three entries, sorted by key, and
  // "debug" is still there. "Old_capture" has gained the connect type it lacked in the original
  // text.
  EXPECT_EQ(settings(),
            R"({"debug":true,"device_states":{)"
            R"("Int_capture":{"connect_type":"internal","enable_raw":false,"prev_enable_raw":false,"prev_status":"","status":"private"},)"
            R"("New_capture":{"connect_type":"usb","enable_raw":true,"prev_enable_raw":false,"prev_status":"wearer","status":"voiceid"},)"
            R"("Old_capture":{"connect_type":"internal","enable_raw":true,"prev_enable_raw":false,"prev_status":"","status":"private"}}})");
}

// ---- the file itself ----

TEST_F(SettingsTest, LinkAtTheSettingsFileIsNeitherFollowedNorReplaced) {
  const std::string victim = root.path() + "/victim";
  qktest::write_file(victim, R"({"debug":true})");
  ASSERT_EQ(::symlink(victim.c_str(), settings_path().c_str()), 0);
  Config* config = Config::instance();
  // The link's target says true, so false here shows that the link was not read through.
  EXPECT_FALSE(config->snapshot().debug);
  // The next three calls cover the three ways into the file: a single member, a general value and
  // the device table.
  config->WriteConfig("aec_status", false);
  config->set_general_value("uplink__x", int32_t(1));
  UpdateDeviceStates(config, "K_capture", "private", "", "", "", "usb");
  // A write that put a new file in place of the link would leave the victim intact too, so the
  // link itself is checked as well.
  EXPECT_TRUE(fs::is_symlink(settings_path()));
  EXPECT_EQ(qktest::read_file(victim), R"({"debug":true})");
  EXPECT_TRUE(logged("is not a regular file, not written"));
  EXPECT_TRUE(logged("Failed to open config file: "));
}

TEST_F(SettingsTest, FailedWriteLeavesTheOldFileWhole) {
  write_settings(R"({"aec_status":true,"debug":true})");
  Config* config = Config::instance();
  platform::files_testing::set_fail_before_rename(true);
  config->WriteConfig("aec_status", false);
  config->set_general_value("uplink__x", int32_t(1));
  // Switched off again right after the two writes, so that the forced failure does not reach
  // beyond them.
  platform::files_testing::set_fail_before_rename(false);
  EXPECT_EQ(settings(), R"({"aec_status":true,"debug":true})");
  // One line for each of the two failed writes.
  EXPECT_EQ(count_logged("open qorcgbk failed 5"), 2);
  // The in-memory general value stays set.
  EXPECT_EQ(config->snapshot().store_int_map.at("uplink__x").value, 1);
  EXPECT_EQ(fs::directory_iterator(user_dir()) == fs::directory_iterator(), false);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(user_dir())) ++files;
  // The settings file is the only entry left in the folder, so a failed write leaves no temporary
  // file behind there.
  EXPECT_EQ(files, 1u);
}

TEST_F(SettingsTest, UndecidedRawFlagSurvivesWriteAndReload) {
  write_settings(R"({"device_states":{"K_capture":{"status":"private","prev_enable_raw":false}}})");
  Config* config = Config::instance();
  // Writes back the table as it was loaded. If the undecided flag were written as false, the
  // reload below would give 0 in place of -1.
  config->WriteConfig("device_states", config->snapshot().device_states);
  EXPECT_EQ(settings(),
            R"({"device_states":{"K_capture":{"connect_type":"","prev_enable_raw":false,"prev_status":"","status":"private"}}})");
  // Forces the next instance() to read the file again; otherwise the check would see the values
  // still in memory.
  Config::reset_instance();
  const DeviceState st = Config::instance()->snapshot().device_states.at("K_capture");
  EXPECT_EQ(st.enable_raw, -1);
  EXPECT_EQ(st.prev_enable_raw, 0);
}

TEST_F(SettingsTest, KeysThatLeaveTheVoiceprintFolderReadNoFile) {
  install_default(R"({"uplink_default_mode":{"usb":"shared"}})");
  // Each key, taken as a path, would reach a planted legacy voiceprint.
  const std::string spk = user_dir() + "/Qorvak/Service/SpkEM";
  // On a POSIX system "dev_x/../planted" resolves only if "dev_x" exists, so without this folder
  // the first key would fail for the wrong reason.
  platform::make_dirs(spk + "/dev_x");
  qktest::write_file(spk + "/planted/spe_em.bin", std::string(2048, 'x'));
  // On a POSIX system a backslash is an ordinary character in a name, so this is one folder,
  // reached by the key y\z.
  qktest::write_file(spk + "/dev_y\\z/spe_em.bin", std::string(2048, 'x'));
  // Likewise one folder with an odd name: "dev_" followed by the key "..".
  qktest::write_file(spk + "/dev_../spe_em.bin", std::string(2048, 'x'));
  write_settings(R"({"device_states":{"x/../planted":{"connect_type":"usb"},"y\\z":{"connect_type":"usb"},"..":{"connect_type":"usb"}}})");
  const Config c = Config::instance()->snapshot();
  ASSERT_EQ(c.device_states.size(), 3u);
  // A legacy file that had been read would have given "voiceid".
  for (const auto& [key, state] : c.device_states) EXPECT_EQ(state.status, "shared") << key;
}

// Uses ConfigTest directly, because SettingsTest would log a user on.
TEST_F(ConfigTest, NobodyLoggedOnTouchesNoFile) {
  Config* config = Config::instance();
  config->WriteConfig("aec_status", false);
  config->set_general_value("uplink__x", int32_t(4));
  UpdateDeviceStates(config, "K_capture", "private", "", "", "", "usb");
  EXPECT_FALSE(fs::exists(root.path() + "/Users"));
  // An empty user folder joined with "/qorcgbk" would end up at the root of the file system, so
  // that place and the drive root are checked too.
  EXPECT_FALSE(fs::exists("/qorcgbk"));
  EXPECT_FALSE(fs::exists(platform::native_path("C:\\qorcgbk")));
  const Config c = config->snapshot();
  // Without a user the value is still set in memory, unlike the case of a zero-byte settings file.
  EXPECT_EQ(c.store_int_map.at("uplink__x").value, 4);
  EXPECT_EQ(c.device_states.at("K_capture").status, "private");
  EXPECT_TRUE(logged("no console user, user settings not read"));
}

}  // namespace
