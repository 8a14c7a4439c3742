// The per-block path of a synchronous task (task engine, module host and
// the echo module with either canceller) must not allocate: once a pipeline
// is built and warm, processing a block makes no call to operator new in any
// form, malloc, calloc, realloc or an aligned allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "qorvak_voxpipe.h"

#include "alloc_counter.h"
#include "text_file.h"

using qktest::g_allocations;
using qktest::g_counting;

namespace {

// Unused where a unity build puts the echo test's reader (const char*) beside it.
[[maybe_unused]] std::string document(const std::string& name) {
  return qktest::read_file(std::string(QK_PIPELINE_DIR "/") + name);
}

// The counter must see each form, whoever owns malloc (a sanitizer or
// glibc), or the allocation tests could never fail.
TEST(AllocationCounter, SeesEveryAllocationForm) {
  struct alignas(64) Wide {
    float v[16];
  };
  struct Form {
    const char* name;
    void (*allocate)();
  };
  const Form forms[] = {
      {"malloc", [] {
         void* volatile p = std::malloc(24);
         std::free(p);
       }},
      {"calloc", [] {
         void* volatile p = std::calloc(3, 8);
         std::free(p);
       }},
      {"new (std::nothrow)", [] {
         int* volatile p = new (std::nothrow) int(3);
         delete p;
       }},
      {"new", [] {
         int* volatile p = new int(1);
         delete p;
       }},
      {"new[]", [] {
         float* volatile p = new float[8];
         delete[] p;
       }},
      {"aligned new", [] {
         Wide* volatile p = new Wide();
         delete p;
       }},
      {"vector", [] {
         std::vector<double> v(100);
         void* volatile p = v.data();
         (void)p;
       }},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    g_allocations = 0;
    g_counting = true;
    f.allocate();
    g_counting = false;
    EXPECT_GE(g_allocations.load(), 1);
  }
}

class RealtimeAllocation : public testing::TestWithParam<const char*> {};

TEST_P(RealtimeAllocation, BlocksAllocateNothingOnceWarm) {
  const std::string doc = document(GetParam());
  ASSERT_FALSE(doc.empty());
  void* task = qorvak_new_qktask((std::string("rt_") + GetParam()).c_str(), 0);
  ASSERT_NE(task, nullptr);
  qorvak_set_enable_log(task, 0);
  qorvak_set_samplerate(task, 48000);
  qorvak_set_channels(task, 2);
  qorvak_set_far_samplerate(task, 48000);
  qorvak_set_far_channels(task, 2);
  qorvak_reset_pipeline(task, doc.c_str());
  qorvak_set_module_parameter(task, R"({"qorvak_echoguard":{"volume_value":50}})");

  std::vector<float> mic(960), ref(960), out(960);
  auto fill = [&](int block) {
    for (int i = 0; i < 480; ++i) {
      const double t = (block * 480 + i) / 48000.0;
      const float far = float(0.3 * std::sin(2 * M_PI * 440 * t) * std::sin(2 * M_PI * 1.3 * t));
      ref[size_t(2 * i)] = ref[size_t(2 * i + 1)] = far;
      mic[size_t(2 * i)] = mic[size_t(2 * i + 1)] = 0.5f * far + 0.01f * float(std::sin(2 * M_PI * 97 * t));
    }
  };
  for (int b = 0; b < 300; ++b) {
    fill(b);
    ASSERT_EQ(qorvak_audio_process_float(task, mic.data(), mic.size(), ref.data(), ref.size(), out.data()), 960);
  }
  g_allocations = 0;
  // The frames run on this thread; the log writer may allocate meanwhile.
  qktest::CountThisThreadOnly this_thread_only;
  g_counting = true;
  for (int b = 300; b < 600; ++b) {
    fill(b);
    qorvak_audio_process_float(task, mic.data(), mic.size(), ref.data(), ref.size(), out.data());
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0) << "allocations on the per-block path";
  qorvak_delete_qktask(&task);
}

INSTANTIATE_TEST_SUITE_P(Pipelines, RealtimeAllocation,
                         testing::Values("passthrough_48k.json", "passthrough_16k.json",
                                         "echo_48k.json", "echo_48k_smc.json"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string n = info.param;
                           n = n.substr(0, n.find('.'));
                           return n;
                         });

}  // namespace
