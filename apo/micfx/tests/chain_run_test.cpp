// Every capture chain, as the engine writes it, run through a real
// synchronous task at 48 kHz with the pass-through stand-in modules.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "DefaultAudioProcessEngine.h"
#include "DelayLoadHook.h"
#include "VoxpipeApi.h"
#include "table_model_set.h"
#include "test_env.h"
#include "test_root.h"

namespace micfx {
namespace {

// Feeds the pipeline documents built by DefaultAudioProcessEngine to real tasks and checks what
// comes out. ConstructPipeline fills the slots from the model set and settings placed on the
// engine first; levelRatio then opens a task with the document's microphone count, resets it to
// that text and pushes a tone through block by block. The fixture collects the tasks and deletes
// them in TearDown. A second test counts module instances across resets.
constexpr int kRate = 48000;
constexpr size_t kFrames = 480;  // 10 ms
constexpr int kBlocks = 60;

double rms(const float* x, size_t n) {
  double s = 0;
  // Summed in double, so that adding thousands of small squares loses little precision. An empty
  // range gives 0 instead of dividing by zero.
  for (size_t i = 0; i < n; ++i) s += double(x[i]) * x[i];
  return n ? std::sqrt(s / double(n)) : 0.0;
}

// How many instances a stand-in module has made so far.
int created(const char* module) {
  const std::string path = std::string(QK_MICFX_MODULE_DIR) + "/" + module + ".so";
  // RTLD_NOLOAD gives a handle only when the module is already in the process, so asking for the
  // count never loads it. A module not loaded, or one lacking the counter, yields -1. The dlclose
  // below gives back the reference taken here.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return -1;
  auto fn = reinterpret_cast<int (*)()>(dlsym(lib, (std::string(module) + "_test_created").c_str()));
  const int n = fn ? fn() : -1;
  dlclose(lib);
  return n;
}

class ChainRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QK_LIBRARY_PATH", QK_MICFX_MODULE_DIR);
    ASSERT_TRUE(BindVoxpipeApi(qktest::bin_dir()));
  }
  void TearDown() override {
    // Taken by reference, because delete_qktask wants the address of the stored pointer.
    for (void*& t : tasks_) Voxpipe().delete_qktask(&t);
  }

  // A synchronous task set up as the engine sets up its own.
  void* task(int channels) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name plus the number of tasks so far keeps the keys of one test apart: the first
    // ends in 0, the next in 1.
    const std::string key = std::string(info->name()) + std::to_string(tasks_.size());
    void* t = Voxpipe().new_qktask(key.c_str(), 0);
    Voxpipe().set_channels(t, channels);
    Voxpipe().set_far_channels(t, 2);
    Voxpipe().set_samplerate(t, kRate);
    Voxpipe().set_far_samplerate(t, kRate);
    Voxpipe().set_delay_ms(t, 0);
    Voxpipe().clean_buffer(t, 10);
    tasks_.push_back(t);
    return t;
  }

  // Runs a 1 kHz tone on every microphone through the document; the level
  // of the output's second half against the input's.
  double levelRatio(const std::string& doc) {
    const auto j = nlohmann::json::parse(doc);
    const int mics = j["common_param"]["mic_num"];
    void* t = task(mics);
    Voxpipe().reset_pipeline(t, doc.c_str());
    const size_t count = kFrames * size_t(mics);
    // The output starts at -1, so a pipeline that writes nothing cannot pass: its level would be 1
    // against about 0.177 for the tone, some 15 dB too high.
    std::vector<float> in(count * kBlocks), out(in.size(), -1.0f), far(kFrames * 2, 0.0f);
    for (size_t f = 0; f < kFrames * kBlocks; ++f)
      for (int c = 0; c < mics; ++c)
        in[f * size_t(mics) + size_t(c)] = 0.25f * float(std::sin(2 * M_PI * 1000.0 * double(f) / kRate));
    for (int b = 0; b < kBlocks; ++b) {
      const size_t at = size_t(b) * count;
      EXPECT_EQ(Voxpipe().audio_process_float(t, in.data() + at, count, far.data(), far.size(),
                                              out.data() + at),
                int(count))
          << "the pipeline was not built";
    }
    // Only blocks 30 to 59 are measured, which leaves the chain 300 ms to settle. The half holds
    // 14400 whole frames, and at 48 samples a period that is exactly 300 periods of the tone.
    const size_t half = in.size() / 2;
    return rms(out.data() + half, half) / rms(in.data() + half, half);
  }

  qktest::ScopedEnv env_;
  std::vector<void*> tasks_;
};

TEST_F(ChainRun, EveryChainKeepsTheToneLevel) {
  const struct {
    const char* name;
    bool full;  // with gain stage, equaliser and post filter
  } setups[] = {{"plain", false}, {"drc, eq, teams", true}, {"agc", false}};
  for (const auto& s : setups) {
    SCOPED_TRACE(s.name);
    DefaultAudioProcessEngine e("default", "{0.0.1.00000000}.{test}");
    e.m_config.config_dir = "/nonexistent/";
    e.m_deviceType = "unknown";
    e.m_config.agc_open = std::string(s.name) == "agc";
    if (s.full) {
      e.m_config.test_mode = "teams";
      e.is_support_drc = true;
      e.m_drcParam = R"({"qorvak_rangeguard":{"is_opened":1}})";
      e.is_support_eq = true;
      e.m_eqParam = R"({"qorvak_toneguard":{"eq_num":0}})";
    }
    auto set = std::make_shared<TableModelSet>();
    set->Add("common", "qorvak_hostnr", 2)
        .Add("shared", "qorvak_accelnr", 2)
        .Add("private", "qorvak_hostnr", 2)
        .Add("distance_aware", "qorvak_accelnr", 4)
        .Add("voiceid_usb", "qorvak_hostnr", 4);
    e.m_modelSet = set;
    e.ConstructPipeline();
    // Ties a chain's label to its index in m_pipelineSlots. The label only names the trace; the
    // index picks the document, so a reordering of the slots must be followed here.
    const struct {
      const char* chain;
      int slot;
    } chains[] = {{"C", 4}, {"A2", 1}, {"H2", 2}, {"A4", 23},
                  {"H4", 15}, {"S", 3}, {"E", 0},  {"T", 7}};
    for (const auto& c : chains) {
      SCOPED_TRACE(c.chain);
      const std::string& doc = e.m_pipelineSlots[size_t(c.slot)].pipelineJson;
      ASSERT_FALSE(doc.empty());
      const double ratio = levelRatio(doc);
      // One decibel either way allows a ratio from about 0.89 to 1.12.
      EXPECT_NEAR(20 * std::log10(ratio), 0.0, 1.0) << doc;
    }
  }
}

TEST_F(ChainRun, ResettingToTheSameTextBuildsNothingNew) {
  DefaultAudioProcessEngine e("default", "id");
  e.m_config.config_dir = "/nonexistent/";
  auto set = std::make_shared<TableModelSet>();
  set->Add("private", "qorvak_hostnr", 2);
  e.m_modelSet = set;
  e.ConstructPipeline();
  const std::string doc = e.m_pipelineSlots[2].pipelineJson;
  void* t = task(2);
  Voxpipe().reset_pipeline(t, doc.c_str());
  const int before = created("qorvak_hostnr");
  // Also rules out the -1 of a module that is not loaded, which would otherwise let the final
  // comparison hold without proving anything.
  ASSERT_GT(before, 0);
  Voxpipe().reset_pipeline(t, e.m_pipelineSlots[7].pipelineJson.c_str());
  // Goes back to the first document after another one was in use. The copy lies at a different
  // address, so the task has to recognise the text itself and not the pointer.
  Voxpipe().reset_pipeline(t, std::string(doc).c_str());
  EXPECT_EQ(created("qorvak_hostnr"), before);
}

}  // namespace
}  // namespace micfx
