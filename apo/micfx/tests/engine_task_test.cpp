// The default engine over the real task engine, bound at run time.
#include <gtest/gtest.h>

#include <filesystem>

#include "VoxpipeApi.h"
#include "engine_doubles.h"
#include "test_env.h"
#include "test_root.h"

namespace micfx {
namespace {

// Counts the rate, delay and clean calls made while counting is on.
int g_setupCalls = 0;
VoxpipeApi g_real;
void count_rate(void* t, int r) {
  ++g_setupCalls;
  g_real.set_samplerate(t, r);
}
void count_delay(void* t, int ms) {
  ++g_setupCalls;
  g_real.set_delay_ms(t, ms);
}
bool count_clean(void* t, int n) {
  ++g_setupCalls;
  return g_real.clean_buffer(t, n);
}

class EngineOnTaskEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QK_LIBRARY_PATH", QK_MICFX_MODULE_DIR);
    ASSERT_TRUE(BindVoxpipeApi(qktest::bin_dir()));
    g_real = Voxpipe();
    old_ = SetEngineServices(doubles_.services());
    cfg_ = root_.path() + "/cfg/";
    std::filesystem::create_directories(cfg_);
  }
  void TearDown() override {
    Voxpipe() = g_real;
    SetEngineServices(old_);
  }
  std::shared_ptr<TestEngine> make() {
    auto set = std::make_shared<RecordingModelSet>();
    set->Add("common", "qorvak_hostnr", 2).Add("shared", "qorvak_hostnr", 2);
    auto e = std::make_shared<TestEngine>(set);
    e->m_config.config_dir = cfg_;
    e->m_config.multi_instance = false;
    e->SetApoInfo(0, 0);
    return e;
  }

  qktest::ScopedEnv env_;
  qktest::ScopedRoot root_;
  std::string cfg_;
  Doubles doubles_;
  EngineServices old_;
};

TEST_F(EngineOnTaskEngine, TaskKeyLivesWithTheEngine) {
  std::string key;
  LogSink old = SetLogSink([&](const std::string& tag, int, const std::string& line) {
    const size_t at = line.find(" key = "), end = line.find(", isAsyc");
    if (tag == "CTaskManager" && at != std::string::npos && end != std::string::npos)
      key = line.substr(at + 7, end - at - 7);
  });
  auto e = make();
  e->InitEngine(2, 2, 48000, 80, 480, 1);
  SetLogSink(old);
  ASSERT_FALSE(key.empty());
  ASSERT_NE(e->m_task, nullptr);
  EXPECT_EQ(Voxpipe().get_qktask(key.c_str()), e->m_task);
  // The common pipeline runs: a buffer comes back.
  std::vector<float> in(960, 0.1f), far(960, 0.0f), out(960, -1.0f);
  EXPECT_EQ(Voxpipe().audio_process_float(e->m_task, in.data(), in.size(), far.data(), far.size(),
                                          out.data()),
            960);
  e.reset();
  EXPECT_EQ(Voxpipe().get_qktask(key.c_str()), nullptr);
}

TEST_F(EngineOnTaskEngine, SixthInternalEngineRunsWithoutATask) {
  std::vector<std::shared_ptr<TestEngine>> engines;
  for (int i = 0; i < 5; ++i) {
    engines.push_back(make());
    engines.back()->InitEngine(2, 2, 48000, 80, 480, 1);
    ASSERT_NE(engines.back()->m_task, nullptr) << i;
  }
  Voxpipe().set_samplerate = count_rate;
  Voxpipe().set_delay_ms = count_delay;
  Voxpipe().clean_buffer = count_clean;
  g_setupCalls = 0;
  auto sixth = make();
  LogCapture log;
  sixth->InitEngine(2, 2, 48000, 80, 480, 1);
  EXPECT_EQ(sixth->m_task, nullptr);
  EXPECT_EQ(g_setupCalls, 0) << "no rate, delay or clean call without a task";
  EXPECT_TRUE(sixth->m_initialised);
  sixth.reset();
  Voxpipe() = g_real;

  // One released (and deleted) makes room for a new task.
  engines.erase(engines.begin());
  auto next = make();
  next->InitEngine(2, 2, 48000, 80, 480, 1);
  EXPECT_NE(next->m_task, nullptr);
}

}  // namespace
}  // namespace micfx
