// The reduced default engine against recording doubles of the shell's
// services, with the tick stepped by the test: whole 10 ms frames of the
// gained near audio (the runtime never exists here), the runtime state the
// service's mode gives, the configuration text, and the service asked at
// most every 2000 ms.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "EngineHooks.h"
#include "TinyDefaultAudioProcessEngine.h"
#include "engine_doubles.h"
#include "test_root.h"

namespace micfx {
namespace {

const char kTinyId[] = "{0.0.1.00000000}.{tiny-mic}";

class TinyEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = root_.path() + "/cfg/";
    std::filesystem::create_directories(cfg_);
    g_fakeNow = 1000000;
  }
  void TearDown() override {
    engine_.reset();
    SetEngineServices(oldServices_);
  }

  // Made as LoadEngine makes it without the task library, and initialised.
  TinyDefaultAudioProcessEngine& start(const std::string& type, uint32_t channels = 2, uint32_t rate = 48000,
                                       std::function<void(ApoConfig&)> tune = nullptr) {
    doubles_.client->edit()->deviceType = type;
    SetEngineServices(doubles_.services());
    std::shared_ptr<AudioProcessEngine> made = MakeDefaultEngine("default", kTinyId, false);
    engine_ = std::dynamic_pointer_cast<TinyDefaultAudioProcessEngine>(made);
    EXPECT_TRUE(engine_);
    engine_->m_config.config_dir = cfg_;
    engine_->m_config.multi_instance = false;
    if (tune) tune(engine_->m_config);
    engine_->SetCallback(1, [](void* p) {
      *static_cast<int32_t*>(p) = 0;
      return 0;
    });
    engine_->SetApoInfo(0, 0);
    engine_->InitEngine(channels, 2, rate, 80, 480, 1);
    return *engine_;
  }
  // One APO buffer: near write, then output read with its own count.
  std::vector<float> buffer(std::vector<float> in, uint32_t readCount = 0) {
    uint32_t count = uint32_t(in.size());
    engine_->AsyncWriteNearInput(in.data(), &count);
    uint32_t read = readCount ? readCount : uint32_t(in.size());
    std::vector<float> out(read, 9.0f);
    engine_->AsyncReadOutput(out.data(), &read);
    EXPECT_EQ(read, readCount ? readCount : uint32_t(in.size())) << "the count is left as it was";
    // The service's answer is taken by the next buffer.
    EXPECT_TRUE(engine_->WaitSyncIdle());
    return out;
  }
  static std::vector<float> ramp(size_t n, float offset = 0.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(int(i % 300) - 150) / 600.0f + offset;
    return v;
  }
  size_t asked() { return doubles_.client->log.count("GetAlgParams"); }

  qktest::ScopedRoot root_;
  std::string cfg_;
  EngineServices oldServices_ = GetEngineServices();
  Doubles doubles_;
  std::shared_ptr<TinyDefaultAudioProcessEngine> engine_;
};

// Whole 10 ms frames of the gained near audio, in the call that wrote them,
// at 48 kHz, 44.1 kHz (441-frame buffers) and 16 kHz; the bypass is logged
// once per initialisation.
TEST_F(TinyEngine, GainedNearAudioInWholeFramesAtEveryRate) {
  for (const uint32_t rate : {48000u, 44100u, 16000u}) {
    SCOPED_TRACE(rate);
    LogCapture lines;
    size_t bypassLines = 0;
    const LogSink old = SetLogSink([&](const std::string& tag, int, const std::string& line) {
      if (line == "TinyDefaultAudioProcessEngine::AsyncReadOutput bypass tiny (engine not initialized)") {
        EXPECT_EQ(tag, "default");
        ++bypassLines;
      }
    });
    start("unknown", 2, rate, [](ApoConfig& c) { c.default_gain = 6.0f; });
    EXPECT_EQ(engine_->frame_size, rate / 100);
    const float factor = std::pow(10.0f, 6.0f / 20.0f);
    for (int b = 0; b < 5; ++b) {
      const std::vector<float> in = ramp(2 * rate / 100, 0.01f * float(b));
      const std::vector<float> out = buffer(in);
      for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i] * factor, 1e-6f) << "buffer " << b << " " << i;
    }
    EXPECT_FALSE(engine_->tiny_init_ok);
    engine_->InitEngine(2, 2, rate, 80, 480, 1);
    for (int b = 0; b < 3; ++b) buffer(ramp(2 * rate / 100));
    EXPECT_EQ(bypassLines, 2u) << "once per InitEngine";
    SetLogSink(old);
  }
}

// A request shorter than one output block gives zeros and leaves the
// queued frame for the next read; a longer one gets the whole frames queued
// and zeros after them.
TEST_F(TinyEngine, ShortRequestsGiveZerosAndConsumeNothing) {
  start("bt");
  const std::vector<float> in = ramp(960);
  uint32_t n = 960;
  std::vector<float> near = in;
  engine_->AsyncWriteNearInput(near.data(), &n);
  std::vector<float> out(959, 9.0f);
  uint32_t count = 959;
  engine_->AsyncReadOutput(out.data(), &count);
  EXPECT_EQ(out, std::vector<float>(959, 0.0f));
  EXPECT_EQ(engine_->m_nearQueue->Size(), 960);
  std::vector<float> longer(1500, 9.0f);
  count = 1500;
  engine_->AsyncReadOutput(longer.data(), &count);
  EXPECT_EQ(std::vector<float>(longer.begin(), longer.begin() + 960), in) << "a Bluetooth endpoint gets no gain";
  EXPECT_EQ(std::vector<float>(longer.begin() + 960, longer.end()), std::vector<float>(540, 0.0f));
}

// The output step asks the service on its first call and then only once
// 2000 ms have passed since the last request.
TEST_F(TinyEngine, TheServiceIsAskedAtMostEvery2000Ms) {
  start("unknown");
  const size_t atInit = asked();
  EXPECT_EQ(atInit, 1u) << "InitEngine asks once";
  const struct {
    int64_t stepMs;
    size_t total;
  } steps[] = {{0, 1}, {10, 1}, {1000, 1}, {989, 1}, {1, 2}, {1999, 2}, {1, 3}, {5000, 4}, {10, 4}};
  for (const auto& s : steps) {
    g_fakeNow += s.stepMs * 1000;
    buffer(ramp(960));
    EXPECT_EQ(asked() - atInit, s.total) << "after " << s.stepMs << " ms";
  }
}

// Another stream's lead or follow comes on this stream's audio thread: it
// switches the role the dumps follow, and asks the service nothing there.
TEST_F(TinyEngine, APostedRoleAsksTheServiceNothing) {
  start("unknown");
  const size_t atInit = asked();
  for (const int32_t role : {3, 4, 3}) {
    engine_->TakeRole(role);
    EXPECT_EQ(engine_->m_role, role == 3 ? "MASTER" : "SLAVERY");
    EXPECT_EQ(asked(), atInit) << "role " << role;
  }
}

struct StateCase {
  const char* name;
  std::string type;
  uint32_t channels;
  std::string mode;
  bool aecStatus;
  int32_t result;  // of the request
  int32_t modelType;
  bool off, aec, ns;
};

const StateCase kStateCases[] = {
    {"PrivateInternal", "unknown", 2, "private", true, 0, 303, false, true, true},
    {"PrivateRegInternal", "unknown", 2, "private_reg", false, 0, 303, false, false, true},
    {"CameraInternal", "unknown", 2, "camera", true, 0, 303, false, true, true},
    {"PrivateHeadset", "3.5mm", 2, "private", true, 0, 301, false, true, true},
    {"PrivateUsb", "usb", 2, "private", true, 0, 301, false, true, true},
    {"PrivateFourMicrophones", "unknown", 4, "private", true, 0, 301, false, true, true},
    {"Shared", "unknown", 2, "shared", true, 0, 301, false, true, true},
    {"Environmental", "unknown", 2, "environmental", true, 0, 301, true, false, false},
    {"DisabledAnyCase", "unknown", 2, "Disabled", true, 0, 301, true, false, false},
    {"FailedInternal", "unknown", 2, "shared", false, -1, 303, false, true, true},
    {"FailedBluetooth", "bt", 2, "shared", false, -1, 301, false, true, true},
};

class TinyEngineState : public TinyEngine, public ::testing::WithParamInterface<StateCase> {};

TEST_P(TinyEngineState, TheServiceModeGivesTheRuntimeState) {
  const StateCase& c = GetParam();
  doubles_.client->edit()->answer = {c.mode, c.aecStatus, false, "AI", false, false};
  doubles_.client->edit()->algResult = c.result;
  start(c.type, c.channels);
  EXPECT_EQ(engine_->model_type, c.modelType);
  EXPECT_EQ(engine_->off, c.off);
  EXPECT_EQ(engine_->aec, c.aec);
  EXPECT_EQ(engine_->ns, c.ns);
}

INSTANTIATE_TEST_SUITE_P(TinyEngine, TinyEngineState, ::testing::ValuesIn(kStateCases),
                         [](const ::testing::TestParamInfo<StateCase>& i) { return std::string(i.param.name); });

// A later answer changes the state at the next query; a failed one keeps
// it.
TEST_F(TinyEngine, LaterAnswersChangeTheStateAndFailuresKeepIt) {
  doubles_.client->edit()->answer = {"shared", true, false, "AI", false, false};
  start("unknown");
  buffer(ramp(960));
  ASSERT_FALSE(engine_->off);
  doubles_.client->edit()->answer.mode = "environmental";
  g_fakeNow += 2000 * 1000;
  buffer(ramp(960));
  EXPECT_FALSE(engine_->off) << "the answer is taken by the next buffer";
  buffer(ramp(960));
  EXPECT_TRUE(engine_->off);
  EXPECT_FALSE(engine_->aec);
  doubles_.client->edit()->algResult = -1;
  doubles_.client->edit()->answer.mode = "private";
  g_fakeNow += 2000 * 1000;
  buffer(ramp(960));
  buffer(ramp(960));
  EXPECT_TRUE(engine_->off);
}

// "environmental" drops the reference (and empties what was queued); the
// near audio still passes.
TEST_F(TinyEngine, EnvironmentalDropsTheReference) {
  doubles_.client->edit()->answer = {"shared", true, false, "AI", false, false};
  start("unknown");
  std::vector<float> far(960, 0.25f);
  uint32_t n = 960;
  engine_->AsyncWriteFarInput(far.data(), &n);
  EXPECT_EQ(engine_->m_farQueue->Size(), 960);
  doubles_.client->edit()->answer.mode = "environmental";
  buffer(ramp(960));  // the first output call asks
  buffer(ramp(960));  // and the next takes the answer
  ASSERT_TRUE(engine_->off);
  engine_->AsyncWriteFarInput(far.data(), &n);
  EXPECT_EQ(engine_->m_farQueue->Size(), 0);
  const std::vector<float> in = ramp(960);
  EXPECT_EQ(buffer(in), in);
}

// The runtime's configuration text, from the configuration, the models in
// the configuration folder and the DRC settings of the connection type.
TEST_F(TinyEngine, TheConfigurationTextIsBuiltFromTheConfiguration) {
  qktest::write_file(cfg_ + "QOR_NS_S1M_C.raw", "");
  qktest::write_file(cfg_ + "QOR_NS_DM_C_01.raw", "");
  doubles_.client->edit()->answer = {"private", true, false, "AI", false, false};
  start("Internal", 2, 16000, [](ApoConfig& c) {
    c.angle = 45;
    c.mic_distance = 35;
    c.default_mask_value = 0.75;
    c.drc_map["unknown"] = DrcParam{2.5f, -3.0f, -20.0f, 1, ""};
  });
  EXPECT_EQ(engine_->m_sharedPath, cfg_ + "QOR_NS_S1M_C.raw");
  EXPECT_EQ(engine_->m_privatePath, cfg_ + "QOR_NS_DM_C_01.raw");
  const std::string nn = R"(,"model_mask":0.75,"model_path":")";
  const std::string expected =
      R"({"qorvak_aec":{"aec_alpha_dts":0.2,"aec_delay_logging":0,"aec_div_psdw_th":7.5,"aec_enable":true,)"
      R"("aec_hnlFbIdx_H":0.05,"aec_hnlFbIdx_L":1,"aec_metricsMode":0,"aec_nlpMode":0,"aec_skewMode":0},)"
      R"("qorvak_attribute":{"input_channels":2,"input_samplerate":16000,"refer_channels":2,)"
      R"("refer_samplerate":48000,"target_samplerate":16000},)"
      R"("qorvak_nn":{"current_model_type":303,"enable_low_frequency":true,"model_lists":[)"
      R"({"angle":45,"mic_distance":35)" + nn + cfg_ + R"(QOR_NS_DM_C_01.raw","model_type":303,"spk_em_addr":0},)"
      R"({"angle":45,"mic_distance":35)" + nn + cfg_ + R"(QOR_NS_S1M_C.raw","model_type":301,"spk_em_addr":0}]},)"
      R"("qorvak_rangeguard":{"drc_gain":2.5,"drc_threshold":-20.0,"drc_threshold_comp":-3.0,"is_opened":true,)"
      R"("post_gain":1},"qorvak_runtime":{"aec_enable":true,"ns_enable":true}})";
  EXPECT_EQ(engine_->BuildConfigText(), expected);
  EXPECT_EQ(engine_->m_deviceType, "internal");
  EXPECT_EQ(engine_->BuildUpdateText(301, false, true),
            R"({"qorvak_nn":{"current_model_type":301},"qorvak_rangeguard":{"drc_gain":2.5,"drc_threshold":-20.0,)"
            R"("drc_threshold_comp":-3.0,"is_opened":true,"post_gain":1},)"
            R"("qorvak_runtime":{"aec_enable":false,"ns_enable":true}})");
}

// Notify 6 takes the reference rate and rebuilds the far delay line for
// it; no rate given: 48 kHz.
TEST_F(TinyEngine, ReferenceRateNotificationRebuildsTheFarDelayLine) {
  start("unknown", 2, 48000, [](ApoConfig& c) { c.ref_delay = 30; });
  const std::shared_ptr<CDelayBuffer> first = engine_->m_farDelay.load();
  ASSERT_TRUE(first);
  int32_t rate = 16000;
  engine_->Notify(6, &rate);
  const std::shared_ptr<CDelayBuffer> second = engine_->m_farDelay.load();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(engine_->ref_samplerate, 16000u);
  EXPECT_EQ(second->Capacity() * 3, first->Capacity()) << "100 ms at 16 kHz against 48 kHz";
  rate = 0;
  engine_->Notify(6, &rate);
  EXPECT_EQ(engine_->ref_samplerate, 48000u);
  EXPECT_EQ(engine_->m_farDelay.load()->Capacity(), first->Capacity());
}

// Without a reference delay no far delay line is made, and the reference
// rate changes nothing about that.
TEST_F(TinyEngine, NoReferenceDelayNoDelayLine) {
  start("unknown", 2, 48000, [](ApoConfig& c) {
    c.ref_delay = 0;
    c.aec_delay_sync = 0;
  });
  EXPECT_FALSE(engine_->m_farDelay.load());
  EXPECT_FALSE(engine_->m_nearDelay);
  int32_t rate = 16000;
  engine_->Notify(6, &rate);
  EXPECT_FALSE(engine_->m_farDelay.load());
}

// After ReleaseEngine every read is zeros.
TEST_F(TinyEngine, AfterReleaseReadsAreZeros) {
  start("unknown");
  buffer(ramp(960));
  engine_->ReleaseEngine();
  EXPECT_EQ(buffer(ramp(960)), std::vector<float>(960, 0.0f));
}

}  // namespace
}  // namespace micfx
