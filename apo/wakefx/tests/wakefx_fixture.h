// The keyword-spotting APO object in process on a simulated capture
// endpoint: the driver's layout answered from the endpoint's kernel-
// streaming properties, the configuration document and the registry
// switches written per test, and a recording stand-in of the seven task
// functions in place of the binding.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "KwsEngine.h"
#include "QorvakWakeFx.h"
#include "VoxpipeApi.h"
#include "WakeFxLog.h"
#include "com_ref.h"
#include "platform/coreaudio.h"
#include "platform/log_writer.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "test_env.h"
#include "test_root.h"

namespace wakefx::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using qktest::Ref;

// WriteMachine publishes the endpoint under this id and Init88 looks it up by the same one, so
// both must use this constant.
inline const std::string kKws = "{0.0.1.00000000}.{7a3e0001-0000-4000-8000-000000000001}";
inline const std::string kLayoutSet = "{E9EBE550-D619-4C0A-976B-7062322B3006}";

// Seven 32-bit fields as the driver returns them, in hex.
inline std::string LayoutHex(const INTERLEAVED_AUDIO_FORMAT_INFORMATION& l) {
  // Dumps the struct in memory order, two digits a byte, so on a little-endian machine a Size
  // field of 28 comes out as "1c000000".
  std::string hex;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&l);
  char two[3];
  for (size_t i = 0; i < sizeof l; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    hex += two;
  }
  return hex;
}

// What the stand-in task was asked. Its process call writes the near block
// negated (so a processed buffer is told from a passed one), or nothing
// with an all-ones result when writesNothing is set. Fixed arrays: the
// real-time tests count allocations around it.
struct FakeTask {
  std::vector<std::string> setup;  // the set-up calls in order
  std::vector<std::string> pipelines;
  int processCalls = 0;
  // Both counts are in samples, not frames, and hold the latest process call only; a stereo block
  // of 160 frames gives 320.
  size_t nearCount = 0, farCount = 0;
  std::array<float, 320> nearSeen{}, farSeen{};
  bool writesNothing = false;
};
// The lambdas in BindFakes capture nothing, so they reach their record through this global, and
// SetUp has to renew it for each test.
inline FakeTask g_task;
inline bool g_bindOk = true;
// Only its address matters: it is the non-null task handle that new_qktask gives out.
inline int g_task_token = 0;

inline void BindFakes() {
  micfx::VoxpipeApi& v = micfx::Voxpipe();
  v.new_qktask = [](const char* key, int async) -> void* {
    g_task.setup.push_back(std::string("new_qktask ") + key + " " + std::to_string(async));
    return &g_task_token;
  };
  v.reset_pipeline = [](void*, const char* text) {
    g_task.setup.push_back("reset_pipeline");
    g_task.pipelines.push_back(text);
  };
  v.set_samplerate = [](void*, int r) { g_task.setup.push_back("set_samplerate " + std::to_string(r)); };
  v.set_channels = [](void*, int c) { g_task.setup.push_back("set_channels " + std::to_string(c)); };
  v.set_far_channels = [](void*, int c) { g_task.setup.push_back("set_far_channels " + std::to_string(c)); };
  v.set_far_samplerate = [](void*, int r) { g_task.setup.push_back("set_far_samplerate " + std::to_string(r)); };
  v.audio_process_float = [](void*, const float* nearData, size_t n, const float* farData, size_t farN,
                             float* out) -> int {
    ++g_task.processCalls;
    g_task.nearCount = n;
    g_task.farCount = farN;
    // The near copy stops at n, so a shorter block leaves older samples behind it. The far copy
    // takes 320 samples whatever farN says, so the caller's far buffer must hold that many even
    // for a shorter block.
    for (size_t i = 0; i < n && i < 320; ++i) g_task.nearSeen[i] = nearData[i];
    for (size_t i = 0; i < 320; ++i) g_task.farSeen[i] = farData[i];
    // Comes after the recording, so a test still sees what the task was given, while out keeps
    // what the caller had in it.
    if (g_task.writesNothing) return -1;
    for (size_t i = 0; i < n; ++i) out[i] = -nearData[i];
    return int(n);
  };
}

inline bool FakeBinder() {
  // A refused binding leaves the function table as SetUp cleared it.
  if (!g_bindOk) return false;
  BindFakes();
  return true;
}

inline IAudioMediaType* Media(uint32_t channels, float rate, uint32_t mask = 0) {
  // Packed 32-bit float: 4-byte containers with all 32 bits valid. The caller owns the returned
  // reference.
  UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, channels, 4, 32, rate, mask};
  IAudioMediaType* m = nullptr;
  EXPECT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&f, &m), S_OK);
  return m;
}

class WakeFx : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QORVAK_RUNTIME_DIR", root_.path() + "/run");
    // The log, the function table and the task pointer belong to the process, not to the fixture,
    // so each is put back here; otherwise a test would start with what the previous one left.
    WakeTraceLog().CloseForTesting();
    SetWakeLogEnabled(false);
    // Rebuilds the record in place. The destructor has to run first, or the memory of the old
    // vectors and strings would leak.
    g_task.~FakeTask();
    new (&g_task) FakeTask;
    g_bindOk = true;
    micfx::Voxpipe() = {};
    KwsTask().store(nullptr);
    SetTaskBinderForTesting(&FakeBinder);
    // Starts with an endpoint that has no kernel-streaming answers; a test that wants a driver
    // layout calls DriverLayout afterwards.
    WriteMachine(json::array());
  }
  void TearDown() override {
    SetTaskBinderForTesting(nullptr);
    micfx::Voxpipe() = {};
    SetWakeLogEnabled(false);
    WakeTraceLog().CloseForTesting();
  }

  // The endpoint; ks: its kernel-streaming answers; connector ids.
  void WriteMachine(const json& ks, int part_id = 0) {
    const json m = {{"endpoints", json::array({{{"id", kKws},
                                                {"flow", "capture"},
                                                {"state", 1},
                                                {"connector_ids", json::array({part_id})},
                                                {"ks_properties", ks}}})}};
    // The whole file is replaced, so a later call drops the answers of an earlier one instead of
    // adding to them.
    qktest::write_file(root_.path() + "/machine.json", m.dump());
  }
  // The driver answers the layout for pin 4.
  void DriverLayout(const INTERLEAVED_AUDIO_FORMAT_INFORMATION& l, int part_id = 0) {
    WriteMachine(json::array({{{"set", kLayoutSet}, {"id", 1}, {"pin", 4}, {"data", LayoutHex(l)}}}), part_id);
  }
  void WriteConfig(const std::string& text) {
    const std::string dir = platform::native_path("C:/Windows/System32/QorvakConfig");
    fs::create_directories(dir);
    qktest::write_file(dir + "/QOR_CG_kws.json", text);
  }
  // SetUp does not make this folder, so a test that expects log or dump files calls this first.
  void MakeLogFolder() { fs::create_directories(platform::native_path("C:/QorvakTest")); }
  void SetSwitch(const char* name, uint32_t value) {
    namespace reg = platform::reg;
    reg::Key k = reg::kNullKey;
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kAllAccess, &k),
              reg::kSuccess);
    EXPECT_EQ(reg::set_value(k, name, reg::kDword, &value, sizeof value), reg::kSuccess);
    reg::close_key(k);
  }
  void ClearSwitches() {
    namespace reg = platform::reg;
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kAllAccess, &k),
              reg::kSuccess);
    // The results are ignored because a switch that was never set has nothing to delete.
    for (const char* name : {"EnableLog", "EnableLog_Kws", "EnableDump_Kws"}) reg::delete_value(k, name);
    reg::close_key(k);
  }
  void SetTextSwitch(const char* name, const std::string& text) {
    namespace reg = platform::reg;
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kAllAccess, &k),
              reg::kSuccess);
    // The size counts the terminating zero, so the text "1" is stored as 2 bytes.
    EXPECT_EQ(reg::set_value(k, name, reg::kSz, text.c_str(), uint32_t(text.size() + 1)), reg::kSuccess);
    reg::close_key(k);
  }

  // A new instance (the test holds the one reference).
  CWakeFxEFX* Make() {
    void* p = nullptr;
    EXPECT_EQ(CWakeFxEFX::create(nullptr, IWakeFxEFX::kIid, &p), S_OK);
    // The void pointer holds the IWakeFxEFX interface, so it must be cast to that type first. With
    // several bases, a direct cast to the class could give a wrong address.
    return static_cast<CWakeFxEFX*>(static_cast<IWakeFxEFX*>(p));
  }
  HRESULT Init88(CWakeFxEFX* apo, const GUID& mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT) {
    Ref<IMMDeviceEnumerator> e;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::kIid,
                               e.out_void()),
              S_OK);
    Ref<IMMDevice> device;
    EXPECT_EQ(e->GetDevice(kKws.c_str(), device.out()), S_OK);
    Ref<IMMDeviceCollection> devices;
    EXPECT_EQ(platform::coreaudio::make_device_collection(&device.p, 1, devices.out()), S_OK);
    // The block only borrows the collection: the Refs above drop their references on return, so
    // the object must hold its own to whatever it keeps after Initialize.
    APOInitSystemEffects2 b{};
    b.APOInit.cbSize = sizeof b;
    b.pDeviceCollection = devices.p;
    b.AudioProcessingMode = mode;
    return apo->Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b));
  }
  HRESULT Lock(CWakeFxEFX* apo, uint32_t in_channels, uint32_t out_channels, float rate = 16000.0f,
               uint32_t max_frames = 160) {
    Ref<IAudioMediaType> in, out;
    // Assigning to p hands Media's reference to the Ref, which releases it when the call is over.
    // The descriptors live on this stack frame too, so their pointers are good during
    // LockForProcess only.
    in.p = Media(in_channels, rate);
    out.p = Media(out_channels, rate);
    APO_CONNECTION_DESCRIPTOR din{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, max_frames, in.p, 0};
    APO_CONNECTION_DESCRIPTOR dout{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, max_frames, out.p, 0};
    APO_CONNECTION_DESCRIPTOR* i[] = {&din};
    APO_CONNECTION_DESCRIPTOR* o[] = {&dout};
    return apo->LockForProcess(1, i, 1, o);
  }
  // One buffer through APOProcess; out keeps what it held where nothing is
  // written. Returns the output's frame count and flags.
  std::pair<uint32_t, uint32_t> Process(CWakeFxEFX* apo, std::vector<float>& in, std::vector<float>& out,
                                        uint32_t frames, APO_BUFFER_FLAGS flags = BUFFER_VALID,
                                        uint32_t out_frames = 0, APO_BUFFER_FLAGS out_flags = BUFFER_INVALID) {
    // The caller sizes the vectors, as nothing here checks them: 160 frames need 640 floats for
    // four input channels and 320 for two output channels. The output starts with the caller's
    // out_frames and out_flags, so with the defaults a returned {0, BUFFER_INVALID} means that
    // APOProcess changed neither.
    APO_CONNECTION_PROPERTY pin{reinterpret_cast<uintptr_t>(in.data()), frames, flags,
                                APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY pout{reinterpret_cast<uintptr_t>(out.data()), out_frames, out_flags,
                                 APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* pi[] = {&pin};
    APO_CONNECTION_PROPERTY* po[] = {&pout};
    apo->APOProcess(1, pi, 1, po);
    return {pout.u32ValidFrameCount, uint32_t(pout.u32BufferFlags)};
  }
  std::string Log() {
    // Flushes first, so that lines still waiting in the writer are in the file before it is read.
    platform::logw::flush();
    return qktest::read_file(platform::native_path("C:/QorvakTest/QorvakWakeFx.log"));
  }
  // The kernel-streaming requests the endpoint was asked since the last
  // MarkJournal.
  void MarkJournal() { journal_mark_ = qktest::read_file(root_.path() + "/machine.log").size(); }
  std::vector<json> KsRequests() {
    std::vector<json> out;
    const std::string journal = qktest::read_file(root_.path() + "/machine.log");
    // The mark is a byte offset into the journal, so requests made before MarkJournal are skipped.
    size_t at = journal_mark_;
    while (at < journal.size()) {
      const size_t end = journal.find('\n', at);
      // Parsing runs with exceptions off: a malformed line gives a discarded value, which
      // is_object rejects. When the last line has no newline, end is npos and substr stops at the
      // end of the text.
      const json j = json::parse(journal.substr(at, end - at), nullptr, false);
      if (j.is_object() && j.value("op", "") == "ks_property") out.push_back(j);
      at = end == std::string::npos ? journal.size() : end + 1;
    }
    return out;
  }

  // Declared before env_ and so destroyed after it: the environment override goes before the
  // folder its path lies in.
  qktest::ScopedRoot root_;
  qktest::ScopedEnv env_;
  size_t journal_mark_ = 0;
};

// Frames of C channels: sample k of frame j is (j + 1) * 0.001 * (k + 1),
// signed by channel so channels are told apart.
inline std::vector<float> Frames(uint32_t frames, uint32_t channels) {
  // Interleaved, with odd channels negative: the first frame of four channels is 0.001, -0.002,
  // 0.003, -0.004, and the last sample of frame 160 is -0.64.
  std::vector<float> x(size_t(frames) * channels);
  for (uint32_t j = 0; j < frames; ++j)
    for (uint32_t k = 0; k < channels; ++k)
      x[size_t(j) * channels + k] = float(j + 1) * 0.001f * float(k + 1) * (k % 2 ? -1.0f : 1.0f);
  return x;
}

}  // namespace wakefx::testing
