// Frames of the DNN mask suppressor and the framing allocate nothing once
// the state is reset (BLAS included: one thread, its buffers made at the
// first product).
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "qorvak_voxcore2_dnn.h"

#include "alloc_counter.h"
#include "captured_stdout.h"

using qktest::g_allocations;
using qktest::g_counting;

namespace {

TEST(VoxCore2DnnRealtime, FramesAllocateNothing) {
  for (const int rate : {16000, 48000}) {
    SCOPED_TRACE(rate);
    auto dnn = std::make_unique<DnnNsState>();
    auto f = std::make_unique<QorvakFeature>();
    auto s = std::make_unique<SyntheticState>();
    qktest::CaptureStdout();
    dnn_ns_reset(dnn.get(), rate);
    feature_reset(f.get(), rate);
    synthetic_reset(s.get(), rate);
    qktest::GetCapturedStdout();
    const int hop = rate / 100, bins = hop + 1;
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 1000.0f);
    std::vector<float> x(2 * size_t(hop)), zeros(2 * size_t(bins), 0.0f), out(2 * size_t(bins));
    auto frame = [&] {
      for (float& v : x) v = g(rng);
      feature_push_one_frame(f.get(), x.data());
      dnn_ns_run(dnn.get(), rate, f->spectrum, zeros.data(), out.data());
      feature_apply_mask(f.get(), dnn->post_gain_out, 1, 1.0f);
      feature_pop_one_frame(f.get());
      synthetic_write(s.get(), f->output);
    };
    for (int i = 0; i < 3; ++i) frame();
    // The frames run on this thread; the process's other threads may
    // allocate meanwhile, which is not the frames' doing.
    const qktest::CountThisThreadOnly this_thread;
    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 50; ++i) frame();
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
  }
}

}  // namespace
