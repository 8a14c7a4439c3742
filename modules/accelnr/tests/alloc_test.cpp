// The warm per-frame path of the module allocates nothing: engine call,
// analysis and histories, deep echo-canceller merge, base post-processing
// with the full-band filter, speaker gain, loudness detection and output
// gain, pre-filters, loads and stores of the frame buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProcessAddress.h"
#include "accelnr_test_util.h"
#include "registered_buffer.h"

#include "alloc_counter.h"

using qktest::g_allocations;
using qktest::g_counting;

namespace {

using namespace accelnrtest;


int callback(int, int, uint64_t) { return 0; }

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
    g_allocations = 0;
    g_counting = true;
    for (int t = 10; t < 40; ++t) h.frame(frames[size_t(t)]);
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    log_set_level(LOG_TRACE);
  }
}

}  // namespace
