// A default engine made with the doubles, initialised as the capture APO
// does, and driven buffer by buffer through its entry points.
#pragma once
#include <filesystem>
#include <functional>

#include "EngineHooks.h"
#include "engine_doubles.h"
#include "test_root.h"

namespace micfx {

class EngineRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(BindAddressRegistry(qktest::bin_dir())); }

  void SetUp() override {
    saved_ = Voxpipe();
    Voxpipe() = RecordingTaskApi();
    ClearTaskRecord();
    ResetHookState();
    DisplayState() = 1;
    cfg_ = root_.path() + "/cfg/";
    std::filesystem::create_directories(cfg_);
    set_ = std::make_shared<RecordingModelSet>();
    set_->Add("common", "qorvak_hostnr", 2).Add("shared", "qorvak_hostnr", 2);
  }
  void TearDown() override {
    engine_.reset();
    SetEngineServices(oldServices_);
    Voxpipe() = saved_;
    DisplayState() = 1;
    ResetHookState();
  }

  struct Setup {
    std::string type = "unknown";
    uint32_t channels = 2;
    uint32_t rate = 48000;
    // The APO's initialisation record: 80 brings the echo reference as
    // auxiliary input, any other size has the engine record its own.
    uint32_t init = 80;
    // Whether the engine can make its own loopback capture.
    bool ownLoopback = true;
    std::function<void(ApoConfig&)> tune = nullptr;
  };
  TestEngine& start(const Setup& s) {
    doubles_.client->edit()->deviceType = s.type;
    EngineServices services = doubles_.services();
    if (!s.ownLoopback) services.makeLoopback = nullptr;
    SetEngineServices(services);
    engine_ = std::make_shared<TestEngine>(set_);
    engine_->m_config.config_dir = cfg_;
    engine_->m_config.config_file_loaded = true;  // cfg_ stands for a loaded configuration folder
    engine_->m_config.multi_instance = false;
    if (s.tune) s.tune(engine_->m_config);
    engine_->SetCallback(1, [this](void* p) {
      *static_cast<int32_t*>(p) = dumpSwitch_;
      return 0;
    });
    engine_->SetApoInfo(0, 0);
    engine_->InitEngine(s.channels, 2, s.rate, s.init, 480, 1);
    return *engine_;
  }
  // One APO buffer: near write and output read with one count variable.
  // A refresh it asked for is answered before the next buffer, as the
  // service answers within a buffer's time, so the next buffer takes it.
  std::vector<float> buffer(std::vector<float> in, uint32_t* countOut = nullptr) {
    uint32_t count = uint32_t(in.size());
    std::vector<float> out = in;  // the APO copies input to output first
    engine_->AsyncWriteNearInput(in.data(), &count);
    engine_->AsyncReadOutput(out.data(), &count);
    EXPECT_TRUE(engine_->WaitServiceIdle());
    if (countOut) *countOut = count;
    out.resize(std::min<size_t>(out.size(), count));
    return out;
  }
  std::vector<float> run(size_t buffers, size_t samples, float value = 0.1f) {
    std::vector<float> last;
    for (size_t i = 0; i < buffers; ++i) last = buffer(std::vector<float>(samples, value));
    return last;
  }
  size_t requests() { return doubles_.client->log.count("GetAlgParams"); }
  size_t resets() { return size_t(std::count(g_taskCalls.begin(), g_taskCalls.end(), "reset_pipeline")); }

  qktest::ScopedRoot root_;
  std::string cfg_;
  VoxpipeApi saved_;
  EngineServices oldServices_ = GetEngineServices();
  Doubles doubles_;
  std::shared_ptr<RecordingModelSet> set_;
  std::shared_ptr<TestEngine> engine_;
  int32_t dumpSwitch_ = 0;
};

}  // namespace micfx
