// Endpoint volume and display state: the scalar rule, mute and a written
// scalar; sets kept until the file changes; callbacks and power-setting
// registrations hearing each change once before wait_delivered returns; a
// volume read that allocates nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "com_ref.h"
#include "platform/coreaudio.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/power.h"
#include "test_root.h"

namespace {

namespace pm = platform::machine;
using qktest::Ref;

const std::string kSpeakers = "{0.0.0.00000000}.{b0000000-0001-4000-8000-000000000001}";
const std::string kMic = "{0.0.1.00000000}.{b0000000-0002-4000-8000-000000000002}";

// A render and a capture endpoint; `speaker_volume` is the render
// endpoint's "volume" member, `extra` further top-level members.
std::string machine_json(const std::string& speaker_volume, const std::string& extra = "") {
  return R"({"endpoints": [)"
         R"({"id": ")" + kSpeakers + R"(", "volume": )" + speaker_volume + R"(},)"
         R"({"id": ")" + kMic + R"(", "volume": {"level_db": -10, "min_db": -40, "max_db": 20}}],)"
         R"("defaults": {"render": {"console": ")" + kSpeakers + R"("}})" + extra + "}";
}

struct VolumeTest : ::testing::Test {
  qktest::ScopedRoot root;
  Ref<IMMDeviceEnumerator> enumerator;

  void SetUp() override {
    write(machine_json(R"({"level_db": -6, "min_db": -60, "max_db": 0})"));
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IMMDeviceEnumerator::kIid, enumerator.out_void()),
              S_OK);
  }
  // Rewritten whole, as scene events do.
  void write(const std::string& text) {
    ASSERT_TRUE(platform::replace_file(root.path() + "/machine.json", text));
  }
  void volume(const std::string& id, Ref<IAudioEndpointVolume>& v) {
    Ref<IMMDevice> d;
    ASSERT_EQ(enumerator->GetDevice(id.c_str(), d.out()), S_OK);
    ASSERT_EQ(d->Activate(IAudioEndpointVolume::kIid, CLSCTX_ALL, nullptr, v.out_void()), S_OK);
  }
};

TEST_F(VolumeTest, LevelScalarAndMuteAsTheFileSaysThem) {
  struct Case {
    const char* volume;
    float db, scalar;
    bool mute;
  } cases[] = {
      {R"({"level_db": -6.0206, "min_db": -60, "max_db": 0})", -6.0206f, 0.5f, false},
      {R"({"level_db": -60, "min_db": -60, "max_db": 0})", -60.f, 0.f, false},
      // The scalar is relative to the top of the range, not to 0 dB.
      {R"({"level_db": 0, "min_db": -40, "max_db": 20})", 0.f, 0.1f, false},
      {R"({"min_db": -60, "max_db": 0})", 0.f, 1.f, false},
      {R"({"level_db": -20, "min_db": -60, "max_db": 0, "mute": true})", -20.f, 0.1f, true},
      // A driver reporting a scalar outside 0..1 is answered as written.
      {R"({"level_db": -6, "min_db": -60, "max_db": 0, "scalar": 1.5})", -6.f, 1.5f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    write(machine_json(c.volume));
    Ref<IAudioEndpointVolume> v;
    volume(kSpeakers, v);
    float db = 0, scalar = 0;
    BOOL mute = 2;
    ASSERT_EQ(v->GetMasterVolumeLevel(&db), S_OK);
    ASSERT_EQ(v->GetMasterVolumeLevelScalar(&scalar), S_OK);
    ASSERT_EQ(v->GetMute(&mute), S_OK);
    EXPECT_NEAR(db, c.db, 1e-4);
    EXPECT_NEAR(scalar, c.scalar, 1e-4);
    EXPECT_EQ(mute != 0, c.mute);
    float channel = 0;
    EXPECT_EQ(v->GetChannelVolumeLevelScalar(0, &channel), S_OK);
    EXPECT_EQ(channel, scalar);
  }
  // No "volume": no endpoint volume to activate.
  write(R"({"endpoints": [{"id": ")" + kSpeakers + R"("}]})");
  Ref<IMMDevice> d;
  ASSERT_EQ(enumerator->GetDevice(kSpeakers.c_str(), d.out()), S_OK);
  Ref<IAudioEndpointVolume> none;
  EXPECT_EQ(d->Activate(IAudioEndpointVolume::kIid, CLSCTX_ALL, nullptr, none.out_void()), E_NOINTERFACE);
  // A bad "display", "mute" or "mix_format" empties the machine.
  for (const char* bad : {R"(, "display": "asleep")", R"(, "display": 0)"}) {
    write(machine_json(R"({"level_db": -6})", bad));
    EXPECT_TRUE(pm::current()->endpoints.empty()) << bad;
  }
  write(machine_json(R"({"level_db": -6, "mute": 1})"));
  EXPECT_TRUE(pm::current()->endpoints.empty());
}

TEST_F(VolumeTest, SetsAreKeptJournaledAndDroppedWhenTheFileChanges) {
  write(machine_json(R"({"level_db": -6, "min_db": -60, "max_db": 0, "scalar": 1.5})"));
  Ref<IAudioEndpointVolume> v;
  volume(kSpeakers, v);
  float db = 0, scalar = 0;
  BOOL mute = 0;
  // A scalar sets the level from the top of the range; 0 is the minimum.
  ASSERT_EQ(v->SetMasterVolumeLevelScalar(0.5f, nullptr), S_OK);
  ASSERT_EQ(v->GetMasterVolumeLevel(&db), S_OK);
  EXPECT_NEAR(db, -6.0206f, 1e-3);
  // Once a level is set the written scalar no longer answers.
  ASSERT_EQ(v->GetMasterVolumeLevelScalar(&scalar), S_OK);
  EXPECT_NEAR(scalar, 0.5f, 1e-5);
  ASSERT_EQ(v->SetMasterVolumeLevelScalar(0.f, nullptr), S_OK);
  ASSERT_EQ(v->GetMasterVolumeLevel(&db), S_OK);
  EXPECT_EQ(db, -60.f);
  EXPECT_EQ(v->SetMasterVolumeLevelScalar(1.5f, nullptr), E_INVALIDARG);
  // Sets through the machine are the same thing.
  ASSERT_TRUE(pm::set_master_level_db(kSpeakers, 12.f));
  ASSERT_EQ(v->GetMasterVolumeLevel(&db), S_OK);
  EXPECT_EQ(db, 0.f);
  ASSERT_EQ(v->SetMute(1, nullptr), S_OK);
  bool machine_mute = false;
  ASSERT_TRUE(pm::get_mute(kSpeakers, &machine_mute));
  EXPECT_TRUE(machine_mute);
  const std::string log = qktest::read_file(pm::journal_path());
  EXPECT_EQ(qktest::count_of(log, "\"op\":\"set_master_level_db\""), 3) << log;
  EXPECT_EQ(qktest::count_of(log, "{\"endpoint\":\"" + kSpeakers + "\",\"mute\":true,\"op\":\"set_mute\"}"), 1)
      << log;

  write(machine_json(R"({"level_db": -20, "min_db": -60, "max_db": 0})"));
  // Volume reads look at the file at most once a millisecond; any other
  // query looks at once.
  pm::current();
  ASSERT_EQ(v->GetMasterVolumeLevel(&db), S_OK);
  ASSERT_EQ(v->GetMute(&mute), S_OK);
  EXPECT_EQ(db, -20.f);
  EXPECT_EQ(mute, 0);
}

// Records what a callback hears.
class VolumeRecorder final : public platform::com::Unknown<VolumeRecorder, IAudioEndpointVolumeCallback> {
 public:
  HRESULT OnNotify(AUDIO_VOLUME_NOTIFICATION_DATA* d) override {
    std::lock_guard<std::mutex> g(lock);
    heard.push_back({d->fMasterVolume, d->bMuted != 0, d->nChannels, d->afChannelVolumes[d->nChannels - 1]});
    return S_OK;
  }
  struct Heard {
    float scalar;
    bool mute;
    uint32_t channels;
    float last_channel;
  };
  std::vector<Heard> take() {
    std::lock_guard<std::mutex> g(lock);
    return std::exchange(heard, {});
  }
  std::mutex lock;
  std::vector<Heard> heard;
};

TEST_F(VolumeTest, EachChangeReachesTheCallbackOnceBeforeWaitDeliveredReturns) {
  Ref<IAudioEndpointVolume> v;
  volume(kSpeakers, v);
  Ref<IAudioEndpointVolumeCallback> cb;
  ASSERT_EQ(VolumeRecorder::create(nullptr, IAudioEndpointVolumeCallback::kIid, cb.out_void()), S_OK);
  auto* rec = static_cast<VolumeRecorder*>(cb.p);
  ASSERT_EQ(v->RegisterControlChangeNotify(cb.p), S_OK);
  EXPECT_EQ(v->RegisterControlChangeNotify(cb.p), E_INVALIDARG);

  // An edit of the file.
  write(machine_json(R"({"level_db": -20, "min_db": -60, "max_db": 0})"));
  ASSERT_TRUE(pm::wait_delivered(1000));
  auto heard = rec->take();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_NEAR(heard[0].scalar, 0.1f, 1e-5);
  EXPECT_FALSE(heard[0].mute);
  EXPECT_EQ(heard[0].channels, 2u);  // no file: two channels
  EXPECT_EQ(heard[0].last_channel, heard[0].scalar);

  // A set in the process, as the capture engine's render-volume seam makes it.
  ASSERT_TRUE(pm::set_master_scalar(kSpeakers, 0.25f));
  ASSERT_TRUE(pm::wait_delivered(1000));
  heard = rec->take();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_NEAR(heard[0].scalar, 0.25f, 1e-5);

  // Mute, then a set that changes nothing and a change of another endpoint.
  ASSERT_EQ(v->SetMute(1, nullptr), S_OK);
  ASSERT_TRUE(pm::wait_delivered(1000));
  ASSERT_TRUE(pm::set_master_scalar(kSpeakers, 0.25f));
  ASSERT_TRUE(pm::set_master_level_db(kMic, -30.f));
  ASSERT_TRUE(pm::wait_delivered(1000));
  heard = rec->take();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_TRUE(heard[0].mute);
  EXPECT_NEAR(heard[0].scalar, 0.25f, 1e-5);

  // The file's own mute and a written scalar.
  write(machine_json(R"({"level_db": -20, "min_db": -60, "max_db": 0, "mute": true, "scalar": 1.5})"));
  ASSERT_TRUE(pm::wait_delivered(1000));
  heard = rec->take();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].scalar, 1.5f);
  EXPECT_TRUE(heard[0].mute);

  ASSERT_EQ(v->UnregisterControlChangeNotify(cb.p), S_OK);
  EXPECT_EQ(v->UnregisterControlChangeNotify(cb.p), E_NOTFOUND);
  ASSERT_TRUE(pm::set_master_scalar(kSpeakers, 0.5f));
  EXPECT_TRUE(pm::wait_delivered(1000));  // nothing registered: at once
  EXPECT_TRUE(rec->take().empty());
}

// The display-state registration: data and type as the APO's callback reads them.
std::mutex g_display_lock;
std::vector<std::pair<ULONG, uint32_t>> g_display;
ULONG display_callback(void* context, ULONG type, void* setting) {
  const auto* s = static_cast<const POWERBROADCAST_SETTING*>(setting);
  EXPECT_EQ(context, &g_display);
  EXPECT_TRUE(s->PowerSetting == GUID_CONSOLE_DISPLAY_STATE);
  EXPECT_EQ(s->DataLength, 4u);
  std::lock_guard<std::mutex> g(g_display_lock);
  g_display.emplace_back(type, s->Data[0]);
  return 0;
}

TEST_F(VolumeTest, DisplayOffDimmedOnReachEveryRegistration) {
  DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS params{display_callback, &g_display};
  HPOWERNOTIFY first = nullptr, second = nullptr;
  ASSERT_EQ(PowerSettingRegisterNotification(&GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_CALLBACK,
                                             &params, &first),
            ERROR_SUCCESS);
  ASSERT_EQ(PowerSettingRegisterNotification(&GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_CALLBACK,
                                             &params, &second),
            ERROR_SUCCESS);
  HPOWERNOTIFY bad = nullptr;
  EXPECT_EQ(PowerSettingRegisterNotification(&GUID_NULL, DEVICE_NOTIFY_CALLBACK, &params, &bad),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(PowerSettingRegisterNotification(&GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_WINDOW_HANDLE,
                                             &params, &bad),
            ERROR_INVALID_PARAMETER);

  const std::string volume = R"({"level_db": -6})";
  for (const char* state : {"off", "dimmed", "on"}) {
    write(machine_json(volume, std::string(R"(, "display": ")") + state + "\""));
    ASSERT_TRUE(pm::wait_delivered(1000));
  }
  // A file that leaves "display" out is on: no change.
  write(machine_json(volume));
  ASSERT_TRUE(pm::wait_delivered(1000));
  {
    std::lock_guard<std::mutex> g(g_display_lock);
    const std::vector<std::pair<ULONG, uint32_t>> expected = {
        {PBT_POWERSETTINGCHANGE, 0}, {PBT_POWERSETTINGCHANGE, 0}, {PBT_POWERSETTINGCHANGE, 2},
        {PBT_POWERSETTINGCHANGE, 2}, {PBT_POWERSETTINGCHANGE, 1}, {PBT_POWERSETTINGCHANGE, 1}};
    EXPECT_EQ(g_display, expected);
    g_display.clear();
  }
  EXPECT_EQ(pm::display_state(), 1u);

  ASSERT_EQ(PowerSettingUnregisterNotification(first), ERROR_SUCCESS);
  EXPECT_EQ(PowerSettingUnregisterNotification(first), ERROR_INVALID_PARAMETER);
  write(machine_json(volume, R"(, "display": "off")"));
  ASSERT_TRUE(pm::wait_delivered(1000));
  ASSERT_EQ(PowerSettingUnregisterNotification(second), ERROR_SUCCESS);
  std::lock_guard<std::mutex> g(g_display_lock);
  EXPECT_EQ(g_display, (std::vector<std::pair<ULONG, uint32_t>>{{PBT_POWERSETTINGCHANGE, 0}}));
  g_display.clear();

  // The calls the APOs make around it succeed and change nothing.
  EXPECT_NE(SetThreadExecutionState(ES_CONTINUOUS), 0u);
  DWORD index = 7;
  HANDLE mm = AvSetMmThreadCharacteristics("Pro Audio", &index);
  EXPECT_NE(mm, nullptr);
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(AvRevertMmThreadCharacteristics(mm));
}

// The audio thread reads volumes every buffer: across several of the
// intervals after which the file is looked at again, nothing is allocated.
TEST_F(VolumeTest, AVolumeReadAllocatesNothing) {
  Ref<IAudioEndpointVolume> v;
  volume(kSpeakers, v);
  float x = 0;
  BOOL mute = 0;
  ASSERT_EQ(v->GetMasterVolumeLevelScalar(&x), S_OK);
  qktest::g_allocations = 0;
  qktest::g_counting = true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  long reads = 0;
  while (std::chrono::steady_clock::now() < end) {
    v->GetMasterVolumeLevelScalar(&x);
    v->GetMasterVolumeLevel(&x);
    v->GetMute(&mute);
    ++reads;
  }
  qktest::g_counting = false;
  EXPECT_EQ(qktest::g_allocations.load(), 0) << "over " << reads << " reads";
}

}  // namespace
