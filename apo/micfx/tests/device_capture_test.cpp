// The second microphone's capture on a simulated machine against a
// scripted service: the endpoint it chooses, the enhancement switch it
// sends, its start and stop answers, the packets it hands to the mix input
// with the volume compensation.
#include "WasapiDeviceCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "capture_fixture.h"
#include "com_ref.h"
#include "platform/machine.h"
#include "platform/wasapi.h"

namespace micfx {
namespace {

using namespace capture_test;
namespace clk = platform::audio_clock;

// Drives a WasapiDeviceCapture over WAV-backed endpoints written under a temporary root, with a
// service whose answers are maps the tests may edit. SetUp lays down the machine and the answers
// and starts the clock; each test then calls InitCapture, which has to pick an endpoint before a
// start can work. Once the capture thread runs, period() moves the clock and wakes it, and packets
// gather in sink_ while log lines gather in lines_. The service's methods lock m_ because the maps
// are shared with the capture.
const std::string kHeadset = "{0.0.1.00000000}.{d0000000-0001-4000-8000-000000000001}";
const std::string kOff = "{0.0.1.00000000}.{d0000000-0002-4000-8000-000000000002}";
const std::string kMicA = "{0.0.1.00000000}.{d0000000-0003-4000-8000-000000000003}";
const std::string kMicB = "{0.0.1.00000000}.{d0000000-0004-4000-8000-000000000004}";
constexpr const char* kKey = "uplink__enhansementenabled";

// The service as the capture asks it: types and support per endpoint, and
// general values per endpoint.
class ScriptedService : public ServiceClient {
 public:
  // An id missing from the map answers -1 and leaves type untouched, so a test makes this call
  // fail by leaving the endpoint out.
  int32_t GetDeviceType(const std::string& id, std::string& type) override {
    std::lock_guard<std::mutex> lock(m_);
    auto it = types.find(id);
    if (it == types.end()) return -1;
    type = it->second;
    return 0;
  }
  // The call itself succeeds for any id; the verdict is in s.
  int32_t IsDeviceSupported(const std::string& id, bool& s) override {
    std::lock_guard<std::mutex> lock(m_);
    s = supported.count(id) != 0;
    return 0;
  }
  int32_t GeneralGet(const std::string& name, int32_t& value, const std::string& id) override {
    std::lock_guard<std::mutex> lock(m_);
    auto it = values.find(name + " " + id);
    if (it == values.end()) return -1;
    value = it->second;
    return 0;
  }
  // Records the call and also stores the value, so a later GeneralGet sees what was set. An entry
  // in sets reads "name value id", which lets one string comparison check all three arguments.
  int32_t GeneralSet(const std::string& name, int32_t value, const std::string& id) override {
    std::lock_guard<std::mutex> lock(m_);
    sets.push_back(name + " " + std::to_string(value) + " " + id);
    values[name + " " + id] = value;
    return 0;
  }
  // The map's operator[] adds a 0 for an id never set, so a 0 here may mean either "set to 0" or
  // "absent".
  int32_t value(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_);
    return values[std::string(kKey) + " " + id];
  }
  // The tests edit and read these members directly, without m_, at points where no capture thread
  // has been started.
  std::map<std::string, std::string> types;
  std::set<std::string> supported;
  std::map<std::string, int32_t> values;
  std::vector<std::string> sets;

 private:
  std::mutex m_;
};

class DeviceCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    write_wav(root_.path() + "/mic16.wav", 16000, 1, 16000);
    write_wav(root_.path() + "/mic48.wav", 48000, 2, 48000);
    machine();
    // Each endpoint ahead of kMicB fails one condition: kHeadset has another type, kOff is not
    // active, kMicA is not in the supported set. The order in machine() matters for this.
    service_->types = {{kHeadset, "3.5mm"}, {kOff, "unknown"}, {kMicA, "unknown"}, {kMicB, "unknown"}};
    service_->supported = {kOff, kMicB};
    service_->values[std::string(kKey) + " " + kMicB] = 1;
    clk::start(true);
  }

  // Can be called again in mid-test to change kMicB's state, 1 being active. The level of 0 dB is
  // the top of the range, so packets start out without compensation.
  void machine(int micBState = 1) {
    auto ep = [](const std::string& id, int state, const std::string& wav) {
      return R"({"id": ")" + id + R"(", "state": )" + std::to_string(state) + R"(, "wav": ")" + wav +
             R"(", "volume": {"level_db": 0, "min_db": -60, "max_db": 0}})";
    };
    write_machine(root_, R"({"endpoints": [)" + ep(kHeadset, 1, "mic48.wav") + "," + ep(kOff, 2, "mic48.wav") +
                             "," + ep(kMicA, 1, "mic48.wav") + "," + ep(kMicB, micBState, "mic16.wav") +
                             "]}");
  }
  // One period of 10 ms: the clock moves on and the engine's near path wakes
  // the thread; waits for n packets in all.
  void period(int k, size_t n) {
    // The time is absolute, k times 10 ms, so k has to grow from call to call. The clock moves
    // before the wake-up, otherwise the thread would look for a packet that is not there yet.
    clk::advance_to(k * 10 * kMs);
    capture_->Wake();
    ASSERT_TRUE(sink_.wait_for(n));
  }

  // Members are destroyed in reverse order: capture_ goes first, while the sink, the log lines and
  // the root it may still use exist.
  qktest::ScopedRoot root_;
  Lines lines_;
  SinkEngine sink_;
  std::shared_ptr<ScriptedService> service_ = std::make_shared<ScriptedService>();
  std::unique_ptr<WasapiDeviceCapture> capture_ = std::make_unique<WasapiDeviceCapture>(service_, 1.0f);
};

TEST_F(DeviceCapture, ChoosesTheFirstActiveUnknownEndpointTheServiceSupports) {
  ASSERT_EQ(capture_->InitCapture(), S_OK);
  EXPECT_EQ(capture_->EndpointId(), kMicB);
  EXPECT_EQ(capture_->Channels(), 1);
  EXPECT_EQ(capture_->SampleRate(), 16000);
  EXPECT_EQ(lines_.count("Device is not support: [" + kMicA + "]", 7), 1u);
  EXPECT_EQ(lines_.count("Device is not support: [" + kOff + "]"), 0u) << "not active: never asked";
  EXPECT_EQ(lines_.count("LoopbackDeviceCapture::InitCapture succ..."), 1u);
  const std::string journal = qktest::read_file(platform::machine::journal_path());
  EXPECT_NE(journal.find("set_client_properties"), std::string::npos);
  EXPECT_NE(journal.find(R"("category":9)"), std::string::npos);
  EXPECT_NE(journal.find(R"("options":1)"), std::string::npos);
}

TEST_F(DeviceCapture, NoUnknownEndpointGivesNoDevice) {
  // kOff is left out of the new map, so the type query fails for it; the other three answer with
  // types that do not qualify.
  service_->types = {{kHeadset, "3.5mm"}, {kMicA, "usb"}, {kMicB, "bt"}};
  EXPECT_EQ(capture_->InitCapture(), -1);
  EXPECT_EQ(lines_.count("pDevice is nullptr", 4), 1u);
  EXPECT_EQ(capture_->EndpointId(), "");
}

TEST_F(DeviceCapture, EnhancementIsSwitchedOffOnceAndGivenBack) {
  service_->values[std::string(kKey) + " " + kMicB] = 3;  // what the service held before
  ASSERT_EQ(capture_->InitCapture(), S_OK);
  capture_->ClearEnhancementFlag();
  EXPECT_TRUE(service_->sets.empty()) << "nothing to give back yet";
  capture_->DisableUplinkEnhancement();
  // The second call must neither send again nor save the 0 now held by the service, or the 3 would
  // be lost.
  capture_->DisableUplinkEnhancement();
  EXPECT_EQ(service_->sets, std::vector<std::string>{std::string(kKey) + " 0 " + kMicB});
  EXPECT_EQ(service_->value(kMicB), 0);
  capture_->ClearEnhancementFlag();
  capture_->ClearEnhancementFlag();
  EXPECT_EQ(service_->sets.size(), 2u);
  EXPECT_EQ(service_->value(kMicB), 3);
  // Release gives the saved value back too.
  capture_->DisableUplinkEnhancement();
  capture_->Release();
  // Two calls from the first round, then one more switch-off and the one made by Release.
  EXPECT_EQ(service_->sets.size(), 4u);
  EXPECT_EQ(service_->value(kMicB), 3);
}

TEST_F(DeviceCapture, StartAndStopAnswers) {
  ASSERT_EQ(capture_->InitCapture(), S_OK);
  capture_->StopCaptureThread();
  EXPECT_EQ(lines_.count("Please start first...", 4), 1u);
  capture_->StartCaptureThread(&sink_);
  capture_->StartCaptureThread(&sink_);
  EXPECT_EQ(lines_.count("Please stop first...", 4), 1u);
  capture_->StopCaptureThread();
  EXPECT_EQ(lines_.count("StopCaptureThread---"), 1u);
  EXPECT_EQ(lines_.count("Failed to stop capture."), 0u);
  EXPECT_EQ(lines_.count("Failed to reset capture."), 0u);
  // Disabled after set-up: nothing starts.
  machine(2);
  // The endpoint was active when InitCapture chose it, so the state must be read again at the
  // start.
  capture_->StartCaptureThread(&sink_);
  EXPECT_EQ(lines_.count("Device is not active: state = 2...", 4), 1u);
  capture_->StopCaptureThread();
  // The refused start left nothing running, so this stop gets the same answer as the very first
  // one.
  EXPECT_EQ(lines_.count("Please start first...", 4), 2u);
}

TEST_F(DeviceCapture, PacketsReachTheMixInputRaisedAsTheVolumeIsLowered) {
  ASSERT_EQ(capture_->InitCapture(), S_OK);
  capture_->StartCaptureThread(&sink_);
  ASSERT_TRUE(platform::wasapi::wait_client_running(kMicB, 10000));  // the client starts at 0
  period(1, 1);
  period(2, 2);
  // The device turned down by 6 dB through its endpoint volume.
  qktest::Ref<IMMDeviceEnumerator> en;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::kIid,
                             en.out_void()),
            S_OK);
  qktest::Ref<IMMDevice> dev;
  ASSERT_EQ(en->GetDevice(kMicB.c_str(), dev.out()), S_OK);
  qktest::Ref<IAudioEndpointVolume> vol;
  ASSERT_EQ(dev->Activate(IAudioEndpointVolume::kIid, CLSCTX_ALL, nullptr, vol.out_void()), S_OK);
  ASSERT_EQ(vol->SetMasterVolumeLevel(-6.0f, nullptr), S_OK);
  // The level changed between the second and third periods, so packets 0 and 1 are unscaled and
  // packet 2 alone of the first three is raised.
  period(3, 3);
  capture_->StopCaptureThread();
  // Running again after a stop.
  capture_->StartCaptureThread(&sink_);
  ASSERT_TRUE(platform::wasapi::wait_client_running(kMicB, 10000));
  period(4, 4);  // from the restart at 30 ms on
  capture_->StopCaptureThread();

  const auto packets = sink_.packets();
  ASSERT_EQ(packets.size(), 4u);
  // 6 dB is a factor of about 1.995, which undoes the -6 dB set on the endpoint.
  const float up = std::pow(10.0f, 6.0f / 20.0f);
  for (size_t k = 0; k < 3; ++k) {
    // 10 ms at 16000 Hz in one channel is 160 samples.
    ASSERT_EQ(packets[k].size(), 160u);
    for (size_t i = 0; i < 160; ++i)
      ASSERT_NEAR(packets[k][i], sample(160 * k + i, 0) * (k == 2 ? up : 1.0f), 1e-6f) << k << " " << i;
  }
  ASSERT_EQ(packets[3].size(), 160u);
  // Sample 480 is 30 ms at 16 kHz: the restarted stream goes on from the clock's position, not
  // from the file's beginning, and the endpoint is still at -6 dB.
  for (size_t i = 0; i < 160; ++i) ASSERT_NEAR(packets[3][i], sample(480 + i, 0) * up, 1e-6f) << i;
  EXPECT_EQ(lines_.count("get loopback data [160 , 1]", 7), 4u);
  EXPECT_EQ(lines_.count("IAudioCaptureClient::GetBuffer length = 160", 5), 4u);
}

}  // namespace
}  // namespace micfx
