// The wake4 module object with a recording engine: the engine input order,
// the output on every channel, the keyword frame counter, the format check
// and where the settings come from; and the module library binding its
// engine from its own folder.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FrameBuffer.h"
#include "ModuleApi.h"
#include "Wake4.h"
#include "log_capture.h"
#include "test_root.h"

namespace {

using qk::wake4::EngineApi;
using qk::wake4::Wake4;
using qk::wake4::Wake4Aiot;
namespace fs = std::filesystem;

// The recording engine of these tests.
struct Recorder {
  int init = 0, config = 0, test = 0, free = 0;
  // layout starts at -1 so that the 0 the module passes can be told from no call at all.
  int len = 0, layout = -1;
  std::vector<int> counts;
  Wake4Aiot configured{};
  std::vector<float> last_in;
  // The one record every rec_init call returns; it keeps its values from one Harness to the next
  // within a test.
  Wake4Aiot record{};
};
// The engine calls are plain function pointers with no context argument, so they reach the current
// test's Recorder through this global.
Recorder* g_rec = nullptr;

Wake4Aiot* rec_init() {
  ++g_rec->init;
  return &g_rec->record;
}
void rec_config(Wake4Aiot* a) {
  ++g_rec->config;
  // A snapshot taken at the call, so a setting written after config would not show up in
  // configured.
  g_rec->configured = *a;
}
int rec_test(Wake4Aiot*, const float* in, int len, float* out, int layout, int count) {
  ++g_rec->test;
  g_rec->len = len;
  g_rec->layout = layout;
  g_rec->counts.push_back(count);
  // Copied because the module reuses its input buffer for every frame.
  g_rec->last_in.assign(in, in + len);
  // Mixing in the samples from offset 640 makes the output wrong if the references are not placed
  // right after the four microphones.
  for (int i = 0; i < 160; ++i) out[i] = in[i] + in[4 * 160 + i];  // microphone 0 plus reference 0
  return 1;
}
void rec_free(Wake4Aiot*) { ++g_rec->free; }
const EngineApi kApi{rec_init, rec_config, rec_test, rec_free};

// Drives a Wake4 directly, without a pipeline: it builds a frame buffer for an input node and the
// module, stores both input items for a frame, runs the module and loads what it stored as output.
class Harness {
 public:
  Harness(int mics, const std::string& param, int rate = 16000) : mics_(mics) {
    ModuleConfig in;
    in.samplerate = rate;
    in.mic_num = mics;
    in.ref_num = 2;
    in.module_frame_ms = 10;
    in.module_frame_size = 160;
    in.module_name = "input";
    cfg_ = in;
    cfg_.module_name = "qorvak_wake4";
    cfg_.param = param;
    cfg_.output.push_back("output");
    cfg_.dependencies.push_back({"input", "mic", 3, 160});
    cfg_.dependencies.push_back({"input", "ref", 3, 160});
    fb_ = fb_create({in, cfg_});
    module_ = std::make_unique<Wake4>(cfg_, kApi);
  }
  ~Harness() {
    // Members are destroyed only after the destructor body, so without this reset the module would
    // outlive the frame buffer.
    module_.reset();
    fb_release(fb_);
  }
  // Taken by value so the descriptors can point at writable copies. Returns an empty vector when
  // the output cannot be loaded, which the callers' comparisons then report.
  std::vector<float> frame(std::vector<float> mic, std::vector<float> ref) {
    FbDataDesc m{"input", "mic", mic.data(), FB_FLOAT, mics_, 160};
    FbDataDesc r{"input", "ref", ref.data(), FB_FLOAT, 2, 160};
    fb_store_data(fb_, &m);
    fb_store_data(fb_, &r);
    // The index advances here, so the load below asks for index_ - 1, the frame just run.
    module_->run(&fb_, index_++);
    std::vector<float> out(static_cast<size_t>(mics_ * 160));
    FbDataDesc d{"qorvak_wake4", "output", out.data(), FB_FLOAT, mics_, 160};
    if (!fb_load_data(fb_, &d, index_ - 1, 160)) return {};
    return out;
  }
  Wake4& module() { return *module_; }

 private:
  int mics_;
  ModuleConfig cfg_;
  FrameBuffer* fb_ = nullptr;
  std::unique_ptr<Wake4> module_;
  uint32_t index_ = 0;
};

// Channel c holds base + c + i / 1000.
std::vector<float> channels(int n, float base) {
  // Every channel and sample position differs within a frame, so swapped channels or shifted
  // samples fail a comparison: with base 10, channel 2 sample 5 is 12.005.
  std::vector<float> v(static_cast<size_t>(n * 160));
  for (int c = 0; c < n; ++c)
    for (int i = 0; i < 160; ++i) v[c * 160 + i] = base + static_cast<float>(c) + 0.001f * static_cast<float>(i);
  return v;
}

class Wake4Module : public ::testing::Test {
 protected:
  // Must be set before a Harness exists, since its constructor already calls the engine. Each
  // Harness is local to a test body, so its free call comes before TearDown clears the pointer.
  void SetUp() override { g_rec = &rec; }
  void TearDown() override { g_rec = nullptr; }
  qktest::ScopedRoot root;
  Recorder rec;
};

TEST_F(Wake4Module, EngineGetsTheMicrophonesThenTheReferences) {
  {
    Harness h(4, "{}");
    EXPECT_EQ(rec.init, 1);
    EXPECT_EQ(rec.config, 1);
    // Defaults written before the engine's config.
    EXPECT_EQ(rec.configured.aec_en, 1);
    EXPECT_EQ(rec.configured.bf_en, 1);
    EXPECT_FLOAT_EQ(rec.configured.bf_alpha_nn, 0.9999f);
    EXPECT_EQ(rec.configured.fns_en, 0);
    EXPECT_FLOAT_EQ(rec.configured.mask_min, 0.5f);
    EXPECT_FLOAT_EQ(rec.configured.agc_maxgain, 8.0f);
    const std::vector<float> mic = channels(4, 10.0f), ref = channels(2, 100.0f);
    const std::vector<float> out = h.frame(mic, ref);
    // (4 + 2) channels * 160 samples.
    EXPECT_EQ(rec.len, 960);
    EXPECT_EQ(rec.layout, 0);
    std::vector<float> expect_in(mic);
    expect_in.insert(expect_in.end(), ref.begin(), ref.end());
    EXPECT_EQ(rec.last_in, expect_in);  // no added delay: this frame's microphones
    ASSERT_EQ(out.size(), 640u);
    for (int c = 0; c < 4; ++c)
      for (int i = 0; i < 160; ++i) ASSERT_EQ(out[c * 160 + i], mic[i] + ref[i]) << c << " " << i;
  }
  // Checked after the inner scope, once the Harness and its module are gone.
  EXPECT_EQ(rec.free, 1);
}

TEST_F(Wake4Module, AddedDelayMakesTheMicrophonesLag) {
  Harness h(4, R"({"qorvak_wake4": {"aec_addDelayms": 20}})");
  EXPECT_EQ(h.module().delay_len(), 30 * 16);
  const std::vector<float> ref = channels(2, 0.0f);
  // Frames 0 to 3 carry bases 10, 20, 30 and 40. A 20 ms lag is two frames, so the last engine
  // call, for base 40, must see the microphones of base 20.
  for (int f = 0; f < 4; ++f) h.frame(channels(4, 10.0f * (f + 1)), ref);
  // 320 samples late: the frame before the one before.
  const std::vector<float> two_back = channels(4, 20.0f);
  EXPECT_EQ(std::vector<float>(rec.last_in.begin(), rec.last_in.begin() + 640), two_back);
}

TEST_F(Wake4Module, CounterUpdateAndReset) {
  Harness h(4, "{}");
  const std::vector<float> mic = channels(4, 0.0f), ref = channels(2, 0.0f);
  h.frame(mic, ref);
  h.frame(mic, ref);
  // Setting the count to 0 makes the next frame number 1, because the module increments before it
  // calls the engine.
  h.module().update_param(R"({"qorvak_wake4": {"kws_frame_count": 0}})");
  h.frame(mic, ref);
  h.module().update_param(R"({"other": {"kws_frame_count": 50}})");  // not this module
  h.frame(mic, ref);
  {
    LogCapture log;
    h.module().reset();
    EXPECT_TRUE(log.has("[qorvak_wake4] reset: kws_frame_count: 0")) << log.text();
  }
  h.frame(mic, ref);
  // Two frames give 1, 2; the update restarts at 1; the update for another member is ignored,
  // giving 2; the reset restarts at 1.
  EXPECT_EQ(rec.counts, (std::vector<int>{1, 2, 1, 2, 1}));
}

TEST_F(Wake4Module, TwoMicrophonesPassThrough) {
  LogCapture log;
  Harness h(2, "{}");
  EXPECT_TRUE(log.has("[qorvak_wake4](support/real),ref=(2/2),mic=(4/2),sampleRate=(16000/16000)")) << log.text();
  const std::vector<float> mic = channels(2, 3.0f);
  // The output equals the microphones alone; had the engine run, reference 0 would have been
  // added.
  EXPECT_EQ(h.frame(mic, channels(2, 9.0f)), mic);
  EXPECT_EQ(rec.test, 0);
  // The counter stays at 0 because pass-through frames never reach process_frame.
  EXPECT_EQ(h.module().kws_frame_count(), 0u);
}

struct SettingsCase {
  const char* param;
  uint8_t aec_en;
  int32_t delay_ms;
  const char* line;  // logged when not null
};

TEST_F(Wake4Module, SettingsComeOnlyFromTheModulesMember) {
  // In order: a setting outside the module's member is ignored, one inside it is used, a negative
  // delay becomes 0, and text that does not parse leaves the defaults.
  const SettingsCase cases[] = {
      {R"({"aec_en":0})", 1, 0, nullptr},
      {R"({"qorvak_wake4": {"aec_en": 0, "aec_addDelayms": 30}})", 0, 30, nullptr},
      {R"({"qorvak_wake4": {"aec_addDelayms": -5}})", 1, 0, "aec_addDelayms = -5 is negative, 0 used"},
      {R"({"qorvak_wake4": )", 1, 0, "parse error"},
  };
  // All cases share one Recorder, so the aec_en of 0 from the second case is still in its record
  // when the third starts. The third sees 1 only because the constructor rewrites the defaults
  // first.
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.param);
    LogCapture log;
    Harness h(4, c.param);
    EXPECT_EQ(rec.configured.aec_en, c.aec_en);
    EXPECT_EQ(h.module().aec_add_delay_ms(), c.delay_ms);
    EXPECT_EQ(h.module().delay_len(), (c.delay_ms + 10) * 16);
    if (c.line) { EXPECT_TRUE(log.has(c.line)) << log.text(); }
  }
}

// The module library finds its engine only in its own folder.
TEST_F(Wake4Module, LibraryBindsTheEngineFromItsOwnFolder) {
  // A private folder lets the test decide whether an engine library lies beside the module.
  const fs::path dir = fs::path(root.path()) / "mods";
  fs::create_directories(dir);
  fs::copy_file(qktest::bin_dir() + "/qorvak_wake4.so", dir / "qorvak_wake4.so");
  void* lib = dlopen((dir / "qorvak_wake4.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto create = reinterpret_cast<void* (*)(ModuleConfig)>(dlsym(lib, "qorvak_wake4_module_create"));
  auto release = reinterpret_cast<void (*)(void*)>(dlsym(lib, "qorvak_wake4_module_release"));
  ASSERT_TRUE(create && release);
  ModuleConfig cfg;
  cfg.samplerate = 16000;
  cfg.mic_num = 4;
  cfg.ref_num = 2;
  cfg.module_frame_ms = 10;
  cfg.module_frame_size = 160;
  cfg.module_name = "qorvak_wake4";
  cfg.param = "{}";
  cfg.output.push_back("output");
  cfg.dependencies.push_back({"input", "mic", 3, 160});
  cfg.dependencies.push_back({"input", "ref", 3, 160});
  {
    LogCapture log;
    EXPECT_EQ(create(cfg), nullptr);
    EXPECT_TRUE(log.has("qorvak_wakecore4")) << log.text();
  }
  // Added only after the failed create; the second create uses the same loaded module, so it must
  // look for the engine again.
  fs::copy_file(QK_WAKE4_STANDIN, dir / "qorvak_wakecore4.so");
  void* node = create(cfg);
  ASSERT_NE(node, nullptr);
  // RTLD_NOLOAD returns a handle only if this library is already loaded, which proves that create
  // loaded it. The handle also keeps the engine mapped after release, so its counters can still be
  // read.
  void* engine = dlopen((dir / "qorvak_wakecore4.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(engine, nullptr);  // bound from the module's folder
  // Mirrors the first four ints of StandinCalls and must keep their order, as the pointer is
  // simply reinterpreted.
  struct Calls {
    int init, config, test, free;
  };
  auto calls = reinterpret_cast<const Calls* (*)()>(dlsym(engine, "standin_calls"));
  ASSERT_TRUE(calls);
  EXPECT_EQ(calls()->init, 1);
  EXPECT_EQ(calls()->config, 1);
  release(node);
  // Readable only because the engine handle is still open: release has already dropped the
  // module's own.
  EXPECT_EQ(calls()->free, 1);
  dlclose(engine);
  dlclose(lib);
}

}  // namespace
