/*
 * Drives notf_new_voiceid_model against voiceprint files written into the user's folder, a
 * configured model list and a two-entry endpoint table. The return value says whether the notice
 * is to be shown, and a count in the registry says that the question has been settled. Since a
 * settled question is answered false from then on, a test that asks more than once has to delete
 * the registry key between calls.
 */
#include "voiceid_notice.h"

#include <filesystem>
#include <vector>

#include "RegistryHelper.h"
#include "RpcServer.h"
#include "ServiceContext.h"
#include "config_fixture.h"
#include "device_layer_doubles.h"
#include "platform/paths.h"
#include "voiceprint_file.h"

namespace {

constexpr const char* kMic = "{0.0.1.00000000}.{mic}";
constexpr const char* kUsb = "{0.0.1.00000000}.{usb}";
constexpr const char* kToastKey = "HKEY_CURRENT_USER\\SOFTWARE\\QorvakToast";

// Everything except kUsb gets DEV_TYPE_Unknown, the type whose files are kept under
// kInternalDeviceId.
bool classify(const std::string& endpoint, QORVAK::DeviceType& type) {
  type = endpoint == kUsb ? QORVAK::DEV_TYPE_USB : QORVAK::DEV_TYPE_Unknown;
  return true;
}
// Must be the same text as the key the tests pass to write_current and write_legacy for kUsb,
// otherwise the files land in a folder that is not looked at.
std::wstring hardware_id(const std::string& endpoint) {
  return endpoint == kUsb ? L"VID_1111&PID_2222" : L"";
}

struct VoiceidNoticeTest : cfgtest::ConfigTest {
  void SetUp() override {
    ConfigTest::SetUp();
    devtest::bind_device_layer(&classify, &hardware_id);
    log_on();
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    c.device_states[kMic].connect_type = "internal";
    c.device_states[kUsb].connect_type = "usb";
  }
  void TearDown() override {
    devtest::unbind_device_layer();
    ConfigTest::TearDown();
  }
  // For kUsb the key VID_1111&PID_2222 gives the folder dev_VID_1111&PID_2222_capture.
  std::string folder(const std::string& key) const {
    return user_dir() + "/Qorvak/Service/SpkEM/dev_" + key + "_capture";
  }
  // The eight values are filler, since the cases differ by the model version alone.
  void write_current(const std::string& key, const std::string& model_version) {
    platform::make_dirs(folder(key));
    VoiceprintFile record;
    record.set_model_version(model_version);
    const std::vector<float> values(8, 0.5f);
    ASSERT_TRUE(record.WriteToFile(folder(key) + "/qor_ex_em.bin", values.data(), values.size()));
  }
  // 2048 bytes are 512 floats of four bytes, the size of a full legacy voiceprint.
  void write_legacy(const std::string& key) {
    platform::make_dirs(folder(key));
    qktest::write_file(folder(key) + "/spe_em.bin", std::string(2048, '\0'));
  }
  static bool settled() { return RegistryHelper::valueExists(kToastKey, "new_voice_count"); }
  // The whole key goes, so the next call decides afresh instead of answering false at once.
  static void unsettle() {
    ASSERT_EQ(RegistryHelper::deleteKey(kToastKey), 0);
  }
};

// With no voiceprint the answer is false but nothing is recorded, so a later call can still show
// the notice.
TEST_F(VoiceidNoticeTest, NoVoiceprintLeavesTheQuestionOpen) {
  install_default(R"({"model_files_pre_device_type":{"internal":{"voiceid":["QOR_EX_EM_V2_M.crypt"]}}})");
  EXPECT_FALSE(notf_new_voiceid_model(kMic));
  EXPECT_FALSE(settled());
}

TEST_F(VoiceidNoticeTest, TheQuestionIsSettledOnceWhateverTheAnswer) {
  install_default(R"({"model_files_pre_device_type":{"internal":{"voiceid":["QOR_EX_EM_V2_M.crypt"]}}})");
  write_current(kInternalDeviceId, "v6");  // already made with the newer model
  EXPECT_FALSE(notf_new_voiceid_model(kMic));
  EXPECT_TRUE(settled());
  EXPECT_EQ(RegistryHelper::readDWORDValue(kToastKey, "new_voice_count"), 1u);

  // The record is not kept per endpoint: the call for kMic has settled the question for kUsb too.
  write_legacy("VID_1111&PID_2222");
  EXPECT_FALSE(notf_new_voiceid_model(kUsb));  // would be true, but asked already
}

// The current file outranks the legacy one, and its version must equal "v1.2" exactly: "V1.2" and
// "v1.2 " give false even with a legacy file beside it. For USB the configured list decides, so a
// matching model in the folder does not help, while the internal device without a list falls back
// to the folder.
TEST_F(VoiceidNoticeTest, DecisionTable) {
  struct Case {
    const char* name;
    const char* config;
    const char* endpoint;
    const char* current_version;  // null: no qor_ex_em.bin
    bool legacy;
    bool crypt_in_folder;
    bool shown;
  } cases[] = {
      {"LegacyVersionCurrentFile", R"({"internal":{"voiceid":["QOR_EX_EM_V2_M.crypt"]}})", kMic, "v1.2", true, false, true},
      {"OnlyTheCurrentFileDecidesCase", R"({"internal":{"voiceid":["QOR_EX_EM_V2_M.crypt"]}})", kMic, "V1.2", true, false, false},
      {"OnlyTheCurrentFileDecidesBlank", R"({"internal":{"voiceid":["QOR_EX_EM_V2_M.crypt"]}})", kMic, "v1.2 ", true, false, false},
      {"LegacyFileOnly", R"({"usb":{"voiceid":["QOR_EX_EM_V3_M.crypt"]}})", kUsb, nullptr, true, false, true},
      {"UsbListWithoutNewModel", R"({"usb":{"voiceid":["QOR_SE_DMIC_50.dat"]}})", kUsb, nullptr, true, true, false},
      {"InternalFallsBackToTheFolder", R"({})", kMic, nullptr, true, true, true},
      {"InternalWithoutCryptFile", R"({})", kMic, nullptr, true, false, false},
      {"PatternInsideALongerName", R"({"usb":{"voiceid":["x_QOR_EX_EM_V12_M.crypt"]}})", kUsb, nullptr, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigTestAccess::reset();
    install_default(std::string(R"({"model_files_pre_device_type":)") + c.config + "}");
    const std::string key = c.endpoint == kUsb ? "VID_1111&PID_2222" : kInternalDeviceId;
    // Files left by the previous case would otherwise take part in this decision.
    std::filesystem::remove_all(user_dir() + "/Qorvak");
    if (c.current_version) write_current(key, c.current_version);
    if (c.legacy) write_legacy(key);
    const std::string crypt = config_file("QOR_EX_EM_V4_M.crypt");
    // One byte of content is enough to count as a model here; the absent case deletes the file
    // because the previous one may have left it.
    if (c.crypt_in_folder) qktest::write_file(crypt, "x");
    else std::filesystem::remove_all(crypt);

    EXPECT_EQ(notf_new_voiceid_model(c.endpoint), c.shown);
    EXPECT_TRUE(settled());
    unsettle();
  }
}

}  // namespace
