#include "voiceprint_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>

#include "Config.h"
#include "config_fixture.h"
#include "platform/files.h"

namespace {

// The file as the format describes it, packed here byte by byte on its
// own, so that the writer is checked against something it did not make.
struct Packing {
  uint16_t major = 1, minor = 0;
  int32_t type = 1;
  uint64_t count = 0;
  int64_t data_size = -1;  // -1: four bytes per value
  std::string name, version;
  int64_t timestamp = 0;
  std::vector<float> values;
  const char* magic = "TFPV";
};

void le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

std::string pack(const Packing& p) {
  std::string out(p.magic, 4);
  le(out, p.major, 2);
  le(out, p.minor, 2);
  le(out, uint32_t(p.type), 4);
  le(out, p.count, 8);
  le(out, p.data_size < 0 ? p.count * 4 : uint64_t(p.data_size), 8);
  le(out, p.name.size(), 4);
  le(out, p.version.size(), 4);
  le(out, uint64_t(p.timestamp), 8);
  out.append(16, '\0');
  out += p.name + p.version;
  for (float v : p.values) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    le(out, bits, 4);
  }
  return out;
}

std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.5f * float(i) - 3.25f;
  return v;
}

int64_t stamp_of(const std::string& bytes) {
  int64_t v = 0;
  std::memcpy(&v, bytes.data() + 36, 8);
  return v;
}

struct VoiceprintFileTest : cfgtest::ConfigTest {
  std::string dir;
  void SetUp() override {
    ConfigTest::SetUp();
    dir = root.path() + "/vp";
    platform::make_dirs(dir);
  }
  std::string path(const char* name = "qor_ex_em.bin") const { return dir + "/" + name; }
  bool exists(const std::string& p) const {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }
};

// ---- writing ----

struct LayoutCase {
  const char* name;
  std::string algorithm;
  std::string version;
  size_t count;
  size_t size;
  size_t data_at;
};

TEST_F(VoiceprintFileTest, WrittenBytesMatchAnIndependentPacking) {
  const LayoutCase cases[] = {
      {"XmlModel", "QOR_EX_EM_V6_M.crypt", "v6", 192, 850, 82},
      {"NoNames", "", "", 192, 828, 60},
      {"LegacyModel", "QOR_SE_DMIC_1.dat", "v1.2", 512, 60 + 17 + 4 + 2048, 81},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceprintFile record;
    record.set_algorithm_name(c.algorithm);
    record.set_model_version(c.version);
    record.set_version_major(c.count == 512 ? 0x10002 : 3);  // low 16 bits kept
    const std::vector<float> values = ramp(c.count);
    ASSERT_TRUE(record.WriteToFile(path(), values.data(), values.size()));
    const std::string bytes = qktest::read_file(path());
    ASSERT_EQ(bytes.size(), c.size);
    Packing want;
    want.major = c.count == 512 ? 2 : 3;
    want.count = c.count;
    want.name = c.algorithm;
    want.version = c.version;
    want.timestamp = record.timestamp();
    want.values = values;
    EXPECT_EQ(bytes, pack(want));
    EXPECT_EQ(bytes.compare(c.data_at, 4, pack(want).substr(c.data_at, 4)), 0);
  }
}

TEST_F(VoiceprintFileTest, NoValuesWriteNothing) {
  VoiceprintFile record;
  const float one = 1.0f;
  EXPECT_FALSE(record.WriteToFile(path(), &one, 0));
  EXPECT_FALSE(record.WriteToFile(path(), nullptr, 4));
  EXPECT_FALSE(exists(path()));
  EXPECT_EQ(record.timestamp(), 0);
  EXPECT_EQ(count_logged("Invalid data or count is zero"), 2);
}

TEST_F(VoiceprintFileTest, OneRecordKeepsItsFirstStamp) {
  const int64_t before = int64_t(std::time(nullptr));
  VoiceprintFile record;
  const std::vector<float> values = ramp(4);
  ASSERT_TRUE(record.WriteToFile(path(), values.data(), values.size()));
  const int64_t first = stamp_of(qktest::read_file(path()));
  EXPECT_GE(first, before);
  EXPECT_LE(first, int64_t(std::time(nullptr)));
  EXPECT_EQ(record.timestamp(), first);

  // A record read from a file carries that file's stamp into its writes.
  Packing old;
  old.count = 1;
  old.values = {2.0f};
  old.timestamp = 1234567;
  qktest::write_file(path("old.bin"), pack(old));
  std::vector<float> out;
  ASSERT_TRUE(record.ReadFromFile(path("old.bin"), out));
  ASSERT_TRUE(record.WriteToFile(path(), values.data(), values.size()));
  EXPECT_EQ(stamp_of(qktest::read_file(path())), 1234567);
  ASSERT_TRUE(record.WriteToFile(path("again.bin"), values.data(), values.size()));
  EXPECT_EQ(stamp_of(qktest::read_file(path("again.bin"))), 1234567);
}

TEST_F(VoiceprintFileTest, AFailedWriteLeavesTheOldFileWhole) {
  qktest::write_file(path(), "old voiceprint");
  VoiceprintFile record;
  const std::vector<float> values = ramp(192);
  platform::files_testing::set_fail_before_rename(true);
  const bool wrote = record.WriteToFile(path(), values.data(), values.size());
  platform::files_testing::set_fail_before_rename(false);
  EXPECT_FALSE(wrote);
  EXPECT_EQ(qktest::read_file(path()), "old voiceprint");
  EXPECT_EQ(entries(), std::vector<std::string>{"qor_ex_em.bin"});
  EXPECT_TRUE(logged("Failed to write voiceprint data"));
}

TEST_F(VoiceprintFileTest, LinksAndOtherFilesInPlaceOfTheFileAreRefused) {
  const std::string target = root.path() + "/elsewhere";
  qktest::write_file(target, "not yours");
  ASSERT_EQ(::symlink(target.c_str(), path().c_str()), 0);
  ASSERT_EQ(::mkfifo(path("spe_em.bin").c_str(), 0600), 0);
  Packing p;
  p.count = 1;
  p.values = {1.0f};
  qktest::write_file(target, pack(p));

  VoiceprintFile record;
  const std::vector<float> values = ramp(4);
  EXPECT_FALSE(record.WriteToFile(path(), values.data(), values.size()));
  EXPECT_EQ(qktest::read_file(target), pack(p));
  std::vector<float> out;
  EXPECT_FALSE(record.ReadFromFile(path(), out));
  // A pipe neither blocks the reader nor is written through.
  EXPECT_FALSE(record.ReadFromFile(path("spe_em.bin"), out));
  EXPECT_FALSE(record.WriteToFile(path("spe_em.bin"), values.data(), values.size()));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(logged("Failed to open file for writing: " + path()));
  EXPECT_EQ(record.timestamp(), 0);
  EXPECT_TRUE(logged("Failed to open file for reading: " + path()));
}

// ---- reading ----

TEST_F(VoiceprintFileTest, ReadGivesBackWhatWasWritten) {
  VoiceprintFile writer;
  writer.set_algorithm_name("QOR_EX_EM_V6_M.crypt");
  writer.set_model_version("v6");
  writer.set_version_major(3);
  writer.set_version_minor(7);
  writer.set_data_type(1);
  const std::vector<float> values = ramp(192);
  ASSERT_TRUE(writer.WriteToFile(path(), values.data(), values.size()));

  VoiceprintFile reader;
  std::vector<float> out{9.0f};
  ASSERT_TRUE(reader.ReadFromFile(path(), out));
  EXPECT_EQ(out, values);
  EXPECT_EQ(reader.algorithm_name(), "QOR_EX_EM_V6_M.crypt");
  EXPECT_EQ(reader.model_version(), "v6");
  EXPECT_EQ(reader.version_major(), 3);
  EXPECT_EQ(reader.version_minor(), 7);
  EXPECT_EQ(reader.timestamp(), writer.timestamp());
}

struct RefusalCase {
  const char* name;
  std::function<std::string()> bytes;
  const char* log;
  bool header_taken;  // version, type and stamp set from the header
};

Packing good() {
  Packing p;
  p.major = 3;
  p.minor = 2;
  p.type = 5;
  p.timestamp = 777;
  p.count = 3;
  p.name = "alg";
  p.version = "v6";
  p.values = {1, 2, 3};
  return p;
}

TEST_F(VoiceprintFileTest, UntrustworthyFilesAreRefusedWithoutReadingPastThem) {
  const RefusalCase cases[] = {
      {"FiftyNineBytes", [] { return pack(good()).substr(0, 59); }, "Failed to read header", false},
      {"ForeignMagic", [] { Packing p = good(); p.magic = "VPFT"; return pack(p); },
       "Invalid file format (magic number mismatch)", false},
      {"LegacyRawFloats", [] { return std::string(2048, '\x01'); },
       "Invalid file format (magic number mismatch)", false},
      {"NameCutShort", [] { return pack(good()).substr(0, 61); }, "Failed to read algorithm name", true},
      {"NameLengthHuge", [] { std::string b = pack(good()); b[31] = '\x7f'; return b; },
       "Failed to read algorithm name", true},
      {"VersionCutShort", [] { return pack(good()).substr(0, 64); }, "Failed to read model version", true},
      {"DataCutShort", [] { std::string b = pack(good()); b.pop_back(); return b; },
       "Failed to read voiceprint data", true},
      {"DataSizeLargerThanValues", [] { Packing p = good(); p.data_size = 16; return pack(p) + "0123"; },
       "Failed to read voiceprint data", true},
      {"DataSizeSmallerThanValues", [] { Packing p = good(); p.data_size = 4; return pack(p); },
       "Failed to read voiceprint data", true},
      {"CountBeyondAnyMemory", [] { Packing p = good(); p.count = uint64_t(1) << 62; p.data_size = 0; return pack(p); },
       "Failed to read voiceprint data", true},
      {"CountAndSizeAgreeButTheFileIsShort",
       [] { Packing p = good(); p.count = uint64_t(1) << 61; return pack(p); },
       "Failed to read voiceprint data", true},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    qktest::write_file(path(), c.bytes());
    VoiceprintFile record;
    std::vector<float> out{42.0f};
    const int before = count_logged(c.log);
    EXPECT_FALSE(record.ReadFromFile(path(), out));
    EXPECT_EQ(count_logged(c.log), before + 1);
    EXPECT_EQ(out, std::vector<float>{42.0f});
    if (c.header_taken) {
      EXPECT_EQ(record.version_major(), 3);
      EXPECT_EQ(record.version_minor(), 2);
      EXPECT_EQ(record.data_type(), 5);
      EXPECT_EQ(record.timestamp(), 777);
    } else {
      EXPECT_EQ(record.version_major(), 1);
      EXPECT_EQ(record.data_type(), 1);
      EXPECT_EQ(record.timestamp(), 0);
    }
  }
}

TEST_F(VoiceprintFileTest, TrailingBytesAndOddHeaderValuesAreAccepted) {
  Packing p = good();
  p.type = -9;
  qktest::write_file(path(), pack(p) + "trailing");
  VoiceprintFile record;
  std::vector<float> out;
  ASSERT_TRUE(record.ReadFromFile(path(), out));
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(record.data_type(), -9);
}

// ---- temporary data ----

TEST_F(VoiceprintFileTest, TemporaryDataIsCommittedOnceAndKeptWhenTheWriteFails) {
  VoiceprintFile record;
  EXPECT_FALSE(record.CommitTempDataToFile(path()));
  EXPECT_TRUE(logged("No temporary data to commit"));
  EXPECT_FALSE(exists(path()));

  record.SetTempData({});
  EXPECT_FALSE(record.has_temp_data());
  record.SetTempData(ramp(192));
  EXPECT_TRUE(record.has_temp_data());
  EXPECT_TRUE(logged("Temporary voiceprint data saved to memory, count: 192"));

  // A folder that does not exist: the data stays for a later commit.
  EXPECT_FALSE(record.CommitTempDataToFile(dir + "/missing/qor_ex_em.bin"));
  EXPECT_TRUE(logged("Failed to commit temporary data to file"));
  EXPECT_TRUE(record.has_temp_data());
  EXPECT_EQ(record.temp_data().size(), 192u);

  ASSERT_TRUE(record.CommitTempDataToFile(path()));
  EXPECT_TRUE(logged("Temporary data successfully committed, clearing memory cache"));
  EXPECT_FALSE(record.has_temp_data());
  EXPECT_TRUE(record.temp_data().empty());
  std::vector<float> out;
  VoiceprintFile reader;
  ASSERT_TRUE(reader.ReadFromFile(path(), out));
  EXPECT_EQ(out, ramp(192));
  EXPECT_FALSE(record.CommitTempDataToFile(path()));
}

// ---- folders ----

TEST_F(VoiceprintFileTest, WhatCountsAsAVoiceprintInAFolder) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    bool holds;
  };
  const std::string outside = root.path() + "/outside";
  qktest::write_file(outside + "/spe_em.bin", std::string(2048, 'x'));
  Packing one;
  one.count = 1;
  one.values = {0.5f};
  const Case cases[] = {
      {"Empty", [](const std::string&) {}, false},
      {"Legacy2048", [](const std::string& f) { qktest::write_file(f + "/spe_em.bin", std::string(2048, 'x')); }, true},
      {"Legacy1024", [](const std::string& f) { qktest::write_file(f + "/spe_em.bin", std::string(1024, 'x')); }, false},
      {"OneValue", [&](const std::string& f) { qktest::write_file(f + "/qor_ex_em.bin", pack(one)); }, true},
      {"NoValues", [](const std::string& f) { qktest::write_file(f + "/qor_ex_em.bin", pack(Packing{})); }, false},
      {"LegacyLink",
       [&](const std::string& f) { ASSERT_EQ(::symlink((outside + "/spe_em.bin").c_str(), (f + "/spe_em.bin").c_str()), 0); },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir + "/case" + std::to_string(n++);
    platform::make_dirs(folder);
    c.plant(folder);
    EXPECT_EQ(FolderHoldsVoiceprint(folder), c.holds);
  }
}

TEST_F(VoiceprintFileTest, DeviceFoldersStayBelowTheRootAndRefuseLinks) {
  const std::string appdata = root.path() + "/appdata";
  const std::string spk = appdata + "/Qorvak/Service/SpkEM";
  platform::make_dirs(spk + "/dev_plain_capture");
  EXPECT_EQ(DeviceVoiceprintFolder(appdata, "plain_capture"), spk + "/dev_plain_capture");
  EXPECT_EQ(DeviceVoiceprintFolder(appdata + "/", "plain_capture"), spk + "/dev_plain_capture");
  // Not there yet: the writers make it.
  EXPECT_EQ(DeviceVoiceprintFolder(appdata, "new_capture"), spk + "/dev_new_capture");
  for (const char* name : {"", "a/../../x", "a\\b", "..", "x/y"})
    EXPECT_EQ(DeviceVoiceprintFolder(appdata, name), "") << name;
  EXPECT_EQ(DeviceVoiceprintFolder("", "plain_capture"), "");

  platform::make_dirs(root.path() + "/target");
  ASSERT_EQ(::symlink((root.path() + "/target").c_str(), (spk + "/dev_link_capture").c_str()), 0);
  EXPECT_EQ(DeviceVoiceprintFolder(appdata, "link_capture"), "");
  qktest::write_file(spk + "/dev_file_capture", "x");
  EXPECT_EQ(DeviceVoiceprintFolder(appdata, "file_capture"), "");
  // A link higher up refuses every device folder below it.
  ASSERT_EQ(::rename((appdata + "/Qorvak").c_str(), (root.path() + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink((root.path() + "/moved").c_str(), (appdata + "/Qorvak").c_str()), 0);
  EXPECT_EQ(DeviceVoiceprintFolder(appdata, "plain_capture"), "");
}

// The audio engine (of the group) reads a user's voiceprint and settings;
// other accounts read nothing of them, whatever the service's umask.
TEST_F(VoiceprintFileTest, TheUsersVoiceprintAndSettingsAreTheUsersAndTheGroups) {
  constexpr uid_t kBin = 2;  // the account whose profile it is
  constexpr gid_t kDaemonGroup = 1;
  env.set("QORVAK_GROUP", "daemon");
  qktest::write_file(run_dir() + "/console_user", "bin");
  const std::string local = platform::user_local_appdata("bin");
  const std::string folder = local + "/Qorvak/Service/SpkEM/dev_k_capture";
  const std::vector<float> values = ramp(192);
  const mode_t old_umask = ::umask(0);
  struct Case {
    const char* what;
    std::function<bool()> write;
    std::string path;
    mode_t mode;
  } cases[] = {
      {"voiceprint folder", [&] { return platform::make_dirs(folder); }, folder, 0750},
      {"voiceprint",
       [&] { return VoiceprintFile().WriteToFile(folder + "/qor_ex_em.bin", values.data(), values.size()); },
       folder + "/qor_ex_em.bin", 0640},
      {"settings",
       [&] {
         Config::instance()->WriteConfig("uplink_mode", "voiceid");
         return true;
       },
       local + "/qorcgbk", 0640},
      {"settings rewritten",
       [&] {
         Config::instance()->WriteConfig("aec_status", true);
         return true;
       },
       local + "/qorcgbk", 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.write());
    struct stat st {};
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (::geteuid() != 0) continue;  // only root gives files away
    EXPECT_EQ(st.st_uid, kBin);
    EXPECT_EQ(st.st_gid, kDaemonGroup);
  }
  ::umask(old_umask);
}

}  // namespace
