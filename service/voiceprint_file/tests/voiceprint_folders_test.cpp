#include "voiceprint_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "RpcServer.h"
#include "config_fixture.h"
#include "device_layer_doubles.h"
#include "voiceprint_file.h"

namespace {

constexpr const char* kMic = "{0.0.1.00000000}.{mic}";
constexpr const char* kUsb = "{0.0.1.00000000}.{usb}";
constexpr const char* kKeyless = "{0.0.1.00000000}.{keyless}";

// The device layer as these tests need it: the microphone is internal, the
// USB device has an id, the keyless one neither type nor id.
bool classify(const std::string& endpoint, QORVAK::DeviceType& type) {
  // The keyless endpoint matches neither branch: type keeps the value the caller put in it, and
  // the answer is still true.
  if (endpoint == kMic) type = QORVAK::DEV_TYPE_Unknown;
  else if (endpoint == kUsb) type = QORVAK::DEV_TYPE_USB;
  return true;
}
std::wstring hardware_id(const std::string& endpoint) {
  return endpoint == kUsb ? L"VID_1111&PID_2222" : L"";
}

// Builds the smallest file the reader accepts: the magic at offset 0, the value count at 12 and
// the data size at 20. The two text lengths at 28 and 32 stay zero, so the values start right at
// byte 60; a count of 1 gives 64 bytes.
std::string voiceprint_with(uint64_t count) {
  std::string h(60, '\0');
  std::memcpy(h.data(), "TFPV", 4);
  const uint64_t bytes = count * 4;
  std::memcpy(h.data() + 12, &count, 8);
  std::memcpy(h.data() + 20, &bytes, 8);
  return h + std::string(bytes, '\0');
}

struct VoiceprintFoldersTest : cfgtest::ConfigTest {
  void SetUp() override {
    ConfigTest::SetUp();
    devtest::bind_device_layer(&classify, &hardware_id);
    log_on();
  }
  void TearDown() override {
    devtest::unbind_device_layer();
    ConfigTest::TearDown();
  }
  std::string spk() const { return user_dir() + "/Qorvak/Service/SpkEM"; }
  std::string folder(const std::string& key) const { return spk() + "/dev_" + key + "_capture"; }
  // Uses lstat so that a link counts as present itself, whether or not its target exists.
  static bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
};

TEST_F(VoiceprintFoldersTest, TheFolderFollowsTheDeviceKey) {
  EXPECT_EQ(GetVoiceprintFolder(kMic), folder(kInternalDeviceId));
  EXPECT_EQ(GetVoiceprintFolder(kUsb), folder("VID_1111&PID_2222"));
  EXPECT_EQ(GetVoiceprintFolder(kKeyless), "");
}

TEST_F(VoiceprintFoldersTest, HasVoiceprintByLegacySizeOrValues) {
  // The legacy file is judged by its size alone, so its content can be filler. The NoValue file is
  // well formed and reads without error, yet an empty voiceprint must not count.
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    bool has;
  } cases[] = {
      {"Legacy2048", "spe_em.bin", std::string(2048, 'x'), true},
      {"Legacy1024", "spe_em.bin", std::string(1024, 'x'), false},
      {"OneValue", "qor_ex_em.bin", voiceprint_with(1), true},
      {"NoValue", "qor_ex_em.bin", voiceprint_with(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names are cleared before each case, so a file left by the case before cannot supply the
    // answer; the check that follows proves the clean start.
    const std::string f = folder(kInternalDeviceId);
    ::unlink((f + "/spe_em.bin").c_str());
    ::unlink((f + "/qor_ex_em.bin").c_str());
    EXPECT_FALSE(has_voiceprint(kMic));
    qktest::write_file(f + "/" + c.file, c.bytes);
    EXPECT_EQ(has_voiceprint(kMic), c.has);
  }
  // An empty endpoint id asks the voiceprint root itself.
  EXPECT_FALSE(has_voiceprint(""));
  qktest::write_file(spk() + "/spe_em.bin", std::string(2048, 'x'));
  EXPECT_TRUE(has_voiceprint(""));
}

TEST_F(VoiceprintFoldersTest, DeleteAnswersWhetherAFileCouldBeOpened) {
  const std::string f = folder("VID_1111&PID_2222");
  // The folder does not exist yet. Missing components pass the folder check, so the false comes
  // from having no file to open.
  EXPECT_FALSE(delete_voiceprint_files(kUsb));
  qktest::write_file(f + "/spe_em.bin", "x");
  qktest::write_file(f + "/qor_ex_em.bin", "y");
  EXPECT_TRUE(delete_voiceprint_files(kUsb));
  EXPECT_FALSE(exists(f + "/spe_em.bin"));
  EXPECT_FALSE(exists(f + "/qor_ex_em.bin"));
  EXPECT_TRUE(exists(f));  // the folder stays
  // One of the two files is enough for true, and the repeated call finds nothing left to open.
  qktest::write_file(f + "/qor_ex_em.bin", "y");
  EXPECT_TRUE(delete_voiceprint_files(kUsb));
  EXPECT_FALSE(delete_voiceprint_files(kUsb));
}

TEST_F(VoiceprintFoldersTest, NoKeyNoUserOrALinkTouchesNoFile) {
  // Every keyless device would otherwise share this folder.
  const std::string shared = spk() + "/dev__capture";
  // Either file would count as a voiceprint if this folder were consulted, so the false answers
  // below can only come from the empty key.
  qktest::write_file(shared + "/spe_em.bin", std::string(2048, 'x'));
  qktest::write_file(shared + "/qor_ex_em.bin", voiceprint_with(4));
  EXPECT_FALSE(has_voiceprint(kKeyless));
  EXPECT_FALSE(delete_voiceprint_files(kKeyless));
  EXPECT_TRUE(exists(shared + "/spe_em.bin"));
  EXPECT_TRUE(exists(shared + "/qor_ex_em.bin"));

  // Links in place of the files or of the folder are not followed.
  const std::string outside = root.path() + "/outside";
  qktest::write_file(outside + "/spe_em.bin", std::string(2048, 'x'));
  qktest::write_file(outside + "/qor_ex_em.bin", voiceprint_with(4));
  const std::string mic = folder(kInternalDeviceId);
  // The folder itself is real here, so it is the links at the file names that must be refused.
  platform::make_dirs(mic);
  for (const char* name : {"/spe_em.bin", "/qor_ex_em.bin"})
    ASSERT_EQ(::symlink((outside + name).c_str(), (mic + name).c_str()), 0);
  EXPECT_FALSE(has_voiceprint(kMic));
  EXPECT_FALSE(delete_voiceprint_files(kMic));
  const std::string usb = folder("VID_1111&PID_2222");
  // Nothing has created the USB folder in this test, so its name is free for the link.
  ASSERT_EQ(::symlink(outside.c_str(), usb.c_str()), 0);
  EXPECT_EQ(GetVoiceprintFolder(kUsb), "");
  EXPECT_FALSE(has_voiceprint(kUsb));
  EXPECT_FALSE(delete_voiceprint_files(kUsb));
  EXPECT_TRUE(exists(outside + "/spe_em.bin"));
  EXPECT_TRUE(exists(outside + "/qor_ex_em.bin"));

  // Nobody at the console: no folder at all.
  ::unlink((mic + "/spe_em.bin").c_str());
  // The link was removed first; otherwise this write could go through it into the outside file.
  // The next check shows that the microphone has a voiceprint again, so the later refusals are due
  // to the missing console user.
  qktest::write_file(mic + "/spe_em.bin", std::string(2048, 'x'));
  ASSERT_TRUE(has_voiceprint(kMic));
  ::unlink((run_dir() + "/console_user").c_str());
  EXPECT_EQ(GetVoiceprintFolder(kMic), "");
  EXPECT_FALSE(has_voiceprint(kMic));
  EXPECT_FALSE(delete_voiceprint_files(kMic));
  EXPECT_TRUE(exists(mic + "/spe_em.bin"));
}

}  // namespace
