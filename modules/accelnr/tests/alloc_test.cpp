// The warm per-frame path of the module allocates nothing: engine call,
// analysis and histories, deep echo-canceller merge, base post-processing
// with the full-band filter, speaker gain, loudness detection and output
// gain, pre-filters, loads and stores of the frame buffer. Nor does it do
// file work on its thread: the demo and debug dumps go to the log writer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ProcessAddress.h"
#include "accelnr_test_util.h"
#include "platform/log_writer.h"
#include "registered_buffer.h"

#include "alloc_counter.h"
#include "io_counter.h"

using qktest::g_allocations;
using qktest::g_counting;

namespace {

using namespace accelnrtest;


int callback(int, int, uint64_t) { return 0; }

// The demo dumps start the log writer's thread, whose start-up allocates,
// and their stdio buffers are made on the first write: both happen off the
// frame path but would be counted if they fell inside a counted stretch.
void settle_log_writer() {
  platform::logw::flush();
  for (int i = 0; i < 5000 && platform::logw::testing::writer_thread_id() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class AccelNrRealTime : public AccelNrTest {};

TEST_F(AccelNrRealTime, WarmFramesAllocateNothing) {
  install_deep_aec_graph();
  RegisteredBuffer vol(1);
  const uint64_t cb = uint64_t(reinterpret_cast<uintptr_t>(&callback));
  ASSERT_TRUE(qk_addr_register(cb, 1, QK_ADDR_CALLBACK));
  script_mode(25);
  script_mode(1);
  struct Case {
    int type, kind;
    bool low_frequency;
  } cases[] = {{25, 1, true}, {1, 2, false}, {1, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    g_script.kind = c.kind;
    g_script.flag = -1;
    const std::string doc = section(
        "\"model_lists\": [" + item(model(), c.type) + "], \"current_model_type\": " + std::to_string(c.type) +
            ", \"apo_callback\": " + std::to_string(cb) + ", \"render_vol_addr\": " + std::to_string(vol.address()),
        "\"smc_aec\": true, \"enable_noise_gain\": true, \"enable_cutoff_detect\": true, \"post_gain\": 3");
    Harness h(module_config(16000, 2, 3, doc));
    ASSERT_NE(h.m.m_psm_aec_core, nullptr);
    h.m.enable_low_frequency = c.low_frequency;
    log_set_level(LOG_WARN);
    const std::vector<float> far(320, 0.0f);
    std::vector<std::vector<float>> frames;
    for (int t = 0; t < 60; ++t) frames.push_back(tone_frame(16000, 2, t, {500.0}, 0.9f));
    for (int t = 0; t < 30; ++t) h.frame(frames[size_t(t)], &far, &far);
    // The frames run on this thread; the log's writer thread may allocate
    // meanwhile, which is not the frames' doing.
    const qktest::CountThisThreadOnly this_thread;
    // The frame step alone, then through the frame buffer.
    g_allocations = 0;
    g_counting = true;
    for (int t = 0; t < 10; ++t) h.m.run();
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0) << "run";
    g_allocations = 0;
    g_counting = true;
    for (int t = 30; t < 60; ++t) h.frame(frames[size_t(t)], &far, &far);
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0) << "frames";
    log_set_level(LOG_TRACE);
  }
  qk_addr_unregister(cb);
}

// The strategies with engines of their own, their extra models present.
TEST_F(AccelNrRealTime, PostStrategyFramesAllocateNothing) {
  for (int mode : {13, 26, 27, 48, 29, 30, 32, 33, 39, 40, 44, 46}) script_mode(mode);
  g_script.kind = 2;
  const std::string dir = root.path() + "/models";
  for (const char* stem : {"QOR_VV_M1", "QOR_VV_M21", "QOR_VV_M31", "QOR_DM_ISOL_M_2S_a", "QOR_SE_SM_M2_V5_a",
                           "QOR_SE_3T_V5_M2_a", "QOR_NS_DM_C", "main"})
    write_bare_model(dir, stem);
  platform::make_dirs(platform::native_path("C:\\QorvakDemo"));
  RegisteredBuffer image(49152 / 4, QK_ADDR_IMAGE), em(800);
  struct Case {
    int type;
    std::string path;
  } cases[] = {{27, dir + "/QOR_VV_M1.xml"}, {29, dir + "/main.xml"}, {32, dir + "/main.xml"},
               {30, dir + "/main.xml"},      {39, dir + "/main.xml"},      {44, dir + "/main.xml"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string entry = "{\"model_path\": \"" + c.path + "\", \"model_type\": " + std::to_string(c.type) +
                              ", \"cam_img_addr\": " + std::to_string(image.address()) +
                              ", \"spk_em\": " + std::to_string(em.address()) + "}";
    Harness h(module_config(48000, 2, 1,
                            section("\"model_lists\": [" + entry + "], \"current_model_type\": " + std::to_string(c.type))));
    ASSERT_NE(h.m.cur_item, nullptr);
    log_set_level(LOG_WARN);
    std::vector<std::vector<float>> frames;
    for (int t = 0; t < 40; ++t) frames.push_back(tone_frame(48000, 2, t, {500.0}));
    for (int t = 0; t < 10; ++t) h.frame(frames[size_t(t)]);
    settle_log_writer();
    // The voice-ID strategies start a worker at construction; its start-up
    // is not the frame path.
    const qktest::CountThisThreadOnly this_thread;
    g_allocations = 0;
    g_counting = true;
    for (int t = 10; t < 40; ++t) h.frame(frames[size_t(t)]);
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    log_set_level(LOG_TRACE);
  }
}

std::vector<float> read_floats(const std::string& path) {
  const std::string bytes = qktest::read_file(path);
  std::vector<float> v(bytes.size() / sizeof(float));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// With the demo folder and the debug-dump folder present (the latter also
// switches the inference engine's log on), the frames between two
// parameter updates do no file work on their own thread until a second of
// audio has passed, and then one look at the folder; the demo and dump
// blocks reach their files through the log writer.
TEST_F(AccelNrRealTime, FramesBetweenUpdatesDoNoFileWork) {
  for (int mode : {29, 44, 46}) script_mode(mode);
  g_script.kind = 2;
  const std::string dir = root.path() + "/models";
  write_bare_model(dir, "main");
  write_bare_model(dir, "QOR_SE_3T_V5_M2_a");
  const std::string demo = platform::native_path("C:\\QorvakDemo");
  platform::make_dirs(demo);
  platform::make_dirs(platform::native_path("C:\\QorvakTest\\dump_gns"));
  constexpr int kRate = 48000, kF = kRate / 100, kSecond = kRate / kF;
  struct Case {
    int type;
    std::vector<const char*> files;
  } cases[] = {{29, {"Beam1.pcm", "Beam2.pcm", "Beam3.pcm"}},
               {44, {"Target1.pcm", "Target2.pcm", "Target3.pcm", "Interference_speaker.pcm"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string doc = section("\"model_lists\": [" + item(dir + "/main.xml", c.type) +
                                    "], \"current_model_type\": " + std::to_string(c.type));
    Harness h(module_config(kRate, 2, 1, doc));
    ASSERT_NE(h.m.dump_in, nullptr);
    std::vector<std::vector<float>> frames;
    for (int t = 0; t < 3 + kSecond; ++t) frames.push_back(tone_frame(kRate, 2, t, {500.0}));
    for (int t = 0; t < 3; ++t) h.frame(frames[size_t(t)]);
    h.m.update_param(doc.c_str());
    {
      qktest::CountIo count;
      for (int t = 3; t < 2 + kSecond; ++t) h.frame(frames[size_t(t)]);
    }
    EXPECT_EQ(qktest::g_io_calls.load(), 0) << "last: " << qktest::g_io_last.load();
    EXPECT_EQ(qktest::g_look_calls.load(), 0) << "last: " << qktest::g_io_last.load();
    {
      // A second of audio since the update: one look, the files already open.
      qktest::CountIo count;
      h.frame(frames[size_t(2 + kSecond)]);
    }
    EXPECT_EQ(qktest::g_look_calls.load(), 1);
    EXPECT_EQ(qktest::g_io_calls.load(), 0) << "last: " << qktest::g_io_last.load();
    h.m.update_param(doc.c_str());
    platform::logw::flush();
    const size_t total = size_t(3 + kSecond) * kF;
    for (size_t i = 0; i < c.files.size(); ++i) {
      SCOPED_TRACE(c.files[i]);
      const std::vector<float> got = read_floats(demo + "/" + c.files[i]);
      ASSERT_EQ(got.size(), total);
      const float* last = h.m.out_block.data() + i * kF;
      EXPECT_EQ(std::vector<float>(got.end() - kF, got.end()), std::vector<float>(last, last + kF));
    }
    char name[160];
    std::snprintf(name, sizeof name, "C:\\QorvakTest\\gns_output_%p.pcm", static_cast<void*>(&h.m));
    const std::vector<float> out = read_floats(platform::native_path(name));
    ASSERT_EQ(out.size(), total);
    EXPECT_EQ(std::vector<float>(out.end() - kF, out.end()),
              std::vector<float>(h.m.out_block.begin(), h.m.out_block.begin() + kF));
    std::snprintf(name, sizeof name, "C:\\QorvakTest\\gns_input_%p.pcm", static_cast<void*>(&h.m));
    EXPECT_EQ(read_floats(platform::native_path(name)).size(), total);
  }
}

}  // namespace
