// The RAW stream's engine against recording doubles of the shell's services
// and of the task functions: the microphone gain by connection type with no
// latency, the service's RAW switch read on the first buffer and every
// 200th after, and the inner default engine that takes every call while the
// switch is on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "EngineHooks.h"
#include "RawAudioProcessEngine.h"
#include "VoxpipeApi.h"
#include "engine_doubles.h"
#include "test_root.h"

namespace micfx {
namespace {

const char kRawId[] = "{0.0.1.00000000}.{raw-mic}";

class RawEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(BindAddressRegistry(qktest::bin_dir())); }

  void SetUp() override {
    saved_ = Voxpipe();
    Voxpipe() = RecordingTaskApi();
    ClearTaskRecord();
    ResetHookState();
    DisplayState() = 1;
    doubles_.client->edit()->general["uplink__enhansementenabled"] = 1;
  }
  void TearDown() override {
    engine_.reset();
    SetEngineServices(oldServices_);
    Voxpipe() = saved_;
    ResetHookState();
  }

  // The engine as LoadEngine makes it for a RAW stream: callbacks 1 and 2,
  // SetApoInfo, then InitEngine with the 80-byte block.
  RawAudioProcessEngine& start(const std::string& type, uint32_t channels = 2,
                               std::function<void(ApoConfig&)> tune = nullptr) {
    doubles_.client->edit()->deviceType = type;
    SetEngineServices(doubles_.services());
    engine_ = std::make_shared<RawAudioProcessEngine>("raw", kRawId);
    engine_->m_config.multi_instance = false;
    if (tune) tune(engine_->m_config);
    engine_->SetCallback(1, [](void* p) {
      *static_cast<int32_t*>(p) = 0;
      return 0;
    });
    engine_->SetCallback(2, [this](void* p) {
      reports_.push_back(*static_cast<const bool*>(p));
      return 0;
    });
    engine_->SetApoInfo(0, 1);
    engine_->InitEngine(channels, 2, 48000, 80, 480, 1);
    return *engine_;
  }
  DefaultAudioProcessEngine* inner() {
    return dynamic_cast<DefaultAudioProcessEngine*>(engine_->m_inner.get());
  }
  // Lets the service workers finish before the doubles change; an answer
  // is taken by the buffer after the one that asked.
  void idle() {
    if (engine_) {
      ASSERT_TRUE(engine_->WaitServiceIdle());
    }
    if (DefaultAudioProcessEngine* e = inner()) {
      ASSERT_TRUE(e->WaitServiceIdle());
    }
  }
  // One APO buffer: the input copied to the output, the near write, the
  // output read.
  std::vector<float> buffer(std::vector<float> in) {
    uint32_t count = uint32_t(in.size());
    std::vector<float> out = in;
    engine_->AsyncWriteNearInput(in.data(), &count);
    engine_->AsyncReadOutput(out.data(), &count);
    idle();
    return out;
  }
  static std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(int(i % 200) - 100) / 400.0f;
    return v;
  }
  size_t raw_queries() { return doubles_.client->log.count("GeneralGet uplink__enhansementenabled"); }

  VoxpipeApi saved_;
  EngineServices oldServices_ = GetEngineServices();
  Doubles doubles_;
  std::shared_ptr<RawAudioProcessEngine> engine_;
  std::vector<bool> reports_;
};

struct GainCase {
  const char* name;
  std::string type;
  float levelDb;
  std::function<void(ApoConfig&)> tune;
  float gainDb;  // what the output must carry
};

const GainCase kGainCases[] = {
    {"InternalDefaultGain", "unknown", -10.0f, [](ApoConfig& c) { c.default_gain = 6.0f; }, 6.0f},
    {"InternalFakeGainAddsTheLevel", "unknown", -10.0f,
     [](ApoConfig& c) {
       c.default_gain = 6.0f;
       c.fake_gain = true;
     },
     -4.0f},
    {"InternalGainMapWithoutFakeGain", "unknown", -10.0f,
     [](ApoConfig& c) {
       c.default_gain = 6.0f;
       c.coefficient = 1.5f;
     },
     1.0f},
    {"InternalGainMapWithFakeGain", "unknown", -10.0f,
     [](ApoConfig& c) {
       c.default_gain = 6.0f;
       c.fake_gain = true;
       c.coefficient = 1.5f;
     },
     -9.0f},
    {"BluetoothGetsNone", "bt", -10.0f,
     [](ApoConfig& c) {
       c.default_gain = 6.0f;
       c.usb_gain = 3.0f;
       c.headset_gain = 2.0f;
     },
     0.0f},
    {"UsbGetsUsbGain", "usb", -10.0f,
     [](ApoConfig& c) {
       c.default_gain = 6.0f;
       c.usb_gain = 3.0f;
       c.fake_gain = true;
     },
     3.0f},
    {"HeadsetGain", "3.5mm", -10.0f,
     [](ApoConfig& c) {
       c.default_gain = 6.0f;
       c.headset_gain = 2.0f;
       c.fake_gain = true;
     },
     2.0f},
    {"HeadsetRtkGainAddsTheLevel", "3.5mm", -10.0f,
     [](ApoConfig& c) {
       c.headset_gain = 2.0f;
       c.rtk_gain = true;
     },
     -8.0f},
    {"HdmiGetsNone", "hdmi", -10.0f, [](ApoConfig& c) { c.default_gain = 6.0f; }, 0.0f},
};

class RawEngineGain : public RawEngine, public ::testing::WithParamInterface<GainCase> {};

// Each buffer comes out as it went in, times the gain, in the same call.
TEST_P(RawEngineGain, PassThroughCarriesTheEndpointGainWithoutLatency) {
  const GainCase& c = GetParam();
  doubles_.client->edit()->answer.raw_enable = false;
  start(c.type, 2, c.tune);
  engine_->m_captureMasterLevelDb = c.levelDb;
  const float factor = std::pow(10.0f, c.gainDb / 20.0f);
  for (int b = 0; b < 3; ++b) {
    std::vector<float> in = ramp(960);
    for (float& v : in) v += float(b) * 0.01f;
    const std::vector<float> out = buffer(in);
    for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i] * factor, 1e-6f) << "buffer " << b << " " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(RawEngine, RawEngineGain, ::testing::ValuesIn(kGainCases),
                         [](const ::testing::TestParamInfo<GainCase>& i) { return std::string(i.param.name); });

// The near and far writes the inner default engine took, by its own line
// per call.
class InnerLines {
 public:
  InnerLines() {
    old_ = SetLogSink([this](const std::string& tag, int, const std::string& line) {
      if (tag != "raw") return;
      std::lock_guard<std::mutex> lock(m_);
      if (line.find("] AsyncWriteNearInput, m_sevCurrState") != std::string::npos) ++nears_;
      if (line.find("AsyncWriteFarInput...") != std::string::npos) ++fars_;
    });
  }
  ~InnerLines() { SetLogSink(old_); }
  size_t nears() {
    std::lock_guard<std::mutex> lock(m_);
    return nears_;
  }
  size_t fars() {
    std::lock_guard<std::mutex> lock(m_);
    return fars_;
  }

 private:
  LogSink old_;
  std::mutex m_;
  size_t nears_ = 0, fars_ = 0;
};

// The switch is read on buffers 1, 201, 401, … and each answer is taken by
// the next buffer: turned on in the service after the first, the stream
// goes to the inner engine from buffer 202 on (and the instance asks back
// into the list); off again, gain only from buffer 402 on.
TEST_F(RawEngine, TheServiceSwitchIsReadOnTheFirstBufferAndEvery200th) {
  InnerLines lines;
  doubles_.client->edit()->answer.raw_enable = false;
  start("unknown", 2, [](ApoConfig& c) { c.default_gain = 6.0f; });
  ASSERT_NE(inner(), nullptr) << "the inner engine is a full default engine";
  const float factor = std::pow(10.0f, 6.0f / 20.0f);
  const std::vector<float> in = ramp(960);
  std::vector<size_t> innerAt;
  for (int b = 0; b < 600; ++b) {
    if (b == 1) doubles_.client->edit()->answer.raw_enable = true;
    if (b == 300) doubles_.client->edit()->answer.raw_enable = false;
    const size_t before = lines.nears();
    const std::vector<float> out = buffer(in);
    const bool toInner = lines.nears() > before;
    if (toInner) innerAt.push_back(size_t(b));
    if (!toInner) {
      ASSERT_NEAR(out[7], in[7] * factor, 1e-6f) << "buffer " << b;
    }
    ASSERT_EQ(reports_.size(), size_t(b + 1)) << "callback 2 on every near write";
    ASSERT_EQ(reports_.back(), toInner) << "buffer " << b;
  }
  EXPECT_EQ(raw_queries(), 3u);
  ASSERT_EQ(innerAt.size(), 200u);
  EXPECT_EQ(innerAt.front(), 201u);
  EXPECT_EQ(innerAt.back(), 400u);
}

// Enhancement switched off for the endpoint clears the switch without
// asking for the algorithm parameters.
TEST_F(RawEngine, EnhancementOffClearsTheSwitchWithoutAskingTheParameters) {
  doubles_.client->edit()->answer.raw_enable = true;
  start("unknown");
  buffer(ramp(960));
  buffer(ramp(960));
  ASSERT_TRUE(engine_->m_rawEnable);
  idle();
  doubles_.client->edit()->general["uplink__enhansementenabled"] = 0;
  const size_t asked = doubles_.client->log.count("GetAlgParams apo_uplink");
  engine_->m_queryCounter = RawAudioProcessEngine::kQueryInterval - 1;  // the next buffer queries
  buffer(ramp(960));
  buffer(ramp(960));
  EXPECT_FALSE(engine_->m_rawEnable);
  EXPECT_EQ(raw_queries(), 2u);
  EXPECT_EQ(doubles_.client->log.count("GetAlgParams apo_uplink"), asked);
  EXPECT_FALSE(reports_.back());
}

// A failed read of the enhancement switch counts as enabled, and a failed
// parameter request keeps the last answer: neither ends raw processing.
TEST_F(RawEngine, FailedRequestsKeepTheLastAnswer) {
  doubles_.client->edit()->answer.raw_enable = true;
  doubles_.client->edit()->general.erase("uplink__enhansementenabled");
  start("unknown");
  buffer(ramp(960));
  buffer(ramp(960));
  ASSERT_TRUE(engine_->m_rawEnable) << "a failed read of the switch counts as enabled";
  idle();
  doubles_.client->edit()->algResult = -1;
  doubles_.client->edit()->answer.raw_enable = false;
  for (int b = 0; b < 400; ++b) buffer(ramp(960));
  EXPECT_EQ(raw_queries(), 3u);
  EXPECT_TRUE(engine_->m_rawEnable);
}

// raw_process, or the UI version "AIO", sends every buffer to the inner
// engine from the first on and never asks the service about RAW.
TEST_F(RawEngine, RawProcessOrAioUsesTheInnerEngineFromTheFirstBuffer) {
  struct Case {
    const char* name;
    bool rawProcess;
    std::string ui;
  };
  for (const Case& c : {Case{"raw_process", true, "v7"}, Case{"AIO", false, "AIO"}}) {
    SCOPED_TRACE(c.name);
    InnerLines lines;
    doubles_.client->edit()->uiVersion = c.ui;
    doubles_.client->edit()->answer.raw_enable = false;
    start("unknown", 2, [&](ApoConfig& cfg) { cfg.raw_process = c.rawProcess; });
    for (int b = 0; b < 250; ++b) {
      buffer(ramp(960));
      ASSERT_EQ(lines.nears(), size_t(b + 1)) << "buffer " << b;
    }
    EXPECT_EQ(raw_queries(), 0u);
    EXPECT_EQ(engine_->m_queryCounter, -1);
    EXPECT_TRUE(reports_.back());
    engine_.reset();
    reports_.clear();
  }
}

// While the switch is clear the reference is dropped before the inner
// engine; once set, the inner engine takes it.
TEST_F(RawEngine, TheReferenceReachesTheInnerEngineOnlyWhileTheSwitchIsSet) {
  InnerLines lines;
  doubles_.client->edit()->answer.raw_enable = false;
  start("unknown");
  std::vector<float> far(960, 0.25f);
  for (int b = 0; b < 200; ++b) {
    uint32_t n = 960;
    engine_->AsyncWriteFarInput(far.data(), &n);
    buffer(ramp(960));
  }
  EXPECT_EQ(lines.fars(), 0u);
  idle();
  doubles_.client->edit()->answer.raw_enable = true;
  buffer(ramp(960));  // the switch is read here and taken by the next
  for (int b = 0; b < 2; ++b) {
    buffer(ramp(960));
    uint32_t n = 960;
    engine_->AsyncWriteFarInput(far.data(), &n);
  }
  EXPECT_EQ(lines.fars(), 2u);
}

// A second initialisation asks the service again but keeps the inner engine
// (and its task) as they were.
TEST_F(RawEngine, ASecondInitialisationKeepsTheInnerEngine) {
  start("unknown");
  AudioProcessEngine* first = engine_->m_inner.get();
  void* task = engine_->m_task;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(task, first->m_task);
  EXPECT_EQ(engine_->m_inner->m_logTag, "raw");
  EXPECT_EQ(engine_->m_uiVersion, "v7");
  EXPECT_TRUE(engine_->m_headset.headset_is_default_mic);
  const size_t news = size_t(std::count(g_taskCalls.begin(), g_taskCalls.end(), "new_qktask"));
  doubles_.client->edit()->uiVersion = "AIO";
  doubles_.client->edit()->deviceType = "USB";
  engine_->InitEngine(4, 2, 48000, 80, 480, 1);
  EXPECT_EQ(engine_->m_inner.get(), first);
  EXPECT_EQ(engine_->m_task, task);
  EXPECT_EQ(size_t(std::count(g_taskCalls.begin(), g_taskCalls.end(), "new_qktask")), news);
  EXPECT_EQ(engine_->m_uiVersion, "AIO");
  EXPECT_EQ(engine_->m_deviceType, "usb") << "lower-cased";
  EXPECT_EQ(engine_->m_inputChannels, 4u);
  EXPECT_EQ(doubles_.client->log.count("GetUIVersion"), 2u);
  EXPECT_EQ(doubles_.client->log.count("GetHeadSetStatus"), 2u);
}

// Failed requests keep the UI version and headset record; a device type
// the service does not give reads "unknown".
TEST_F(RawEngine, FailedInitialRequestsKeepTheStartingValues) {
  doubles_.client->edit()->uiResult = -1;
  doubles_.client->edit()->headsetResult = -1;
  doubles_.client->edit()->deviceTypeResult = -1;
  start("usb");
  EXPECT_EQ(engine_->m_uiVersion, "Dravon");
  EXPECT_EQ(engine_->m_headset.headset, "inactive");
  EXPECT_EQ(engine_->m_headset.connection_type, 255);
  EXPECT_EQ(engine_->m_deviceType, "unknown");
}

// The real-time path may hand over 3841 samples: a write larger than the
// pass-through buffer leaves the block as the caller has it, and nothing
// is written past the buffer (the sanitizer checks).
TEST_F(RawEngine, AWriteLargerThanTheBufferPassesTheBlockUntouched) {
  doubles_.client->edit()->answer.raw_enable = false;
  start("unknown", 1, [](ApoConfig& c) { c.default_gain = 6.0f; });
  for (const uint32_t n : {AudioProcessEngine::kMaxSamples + 1, AudioProcessEngine::kMaxSamples + 1000}) {
    const std::vector<float> in = ramp(n);
    EXPECT_EQ(buffer(in), in) << n;
  }
  // The buffers after the pass-through buffer in the engine (never used by
  // it) are untouched.
  for (const auto* after : {&engine_->m_outputBuffer, &engine_->m_workBuffer})
    EXPECT_TRUE(std::all_of(after->begin(), after->end(), [](float v) { return v == 0.0f; }));
  const std::vector<float> in = ramp(AudioProcessEngine::kMaxSamples);
  const std::vector<float> out = buffer(in);
  EXPECT_NEAR(out.back(), in.back() * std::pow(10.0f, 6.0f / 20.0f), 1e-6f) << "a full buffer takes the gain";
}

// The camera's microphone selection on a four-microphone endpoint: the
// channel copy follows the service's wfc_activate.
TEST_F(RawEngine, FourMicrophonesFollowTheCameraSelection) {
  doubles_.client->edit()->answer.raw_enable = false;
  doubles_.client->edit()->answer.wfc_activate = true;
  start("unknown", 4, [](ApoConfig& c) { c.wfc_cam = true; });
  std::vector<float> in(4 * 480);
  for (size_t f = 0; f < 480; ++f)
    for (size_t c = 0; c < 4; ++c) in[f * 4 + c] = float(c + 1) * 0.1f;
  // The front pair mirrored onto the rear pair.
  std::vector<float> expected = in;
  for (size_t f = 0; f < 480; ++f) {
    expected[f * 4 + 2] = 0.1f;
    expected[f * 4 + 3] = 0.2f;
  }
  buffer(in);  // asks; the selection is taken by the next buffer
  EXPECT_EQ(buffer(in), expected);
  EXPECT_TRUE(engine_->m_wfc_activate);
}

}  // namespace
}  // namespace micfx
