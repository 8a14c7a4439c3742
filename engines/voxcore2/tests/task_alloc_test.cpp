// After construction the task allocates nothing: neither the synchronous
// frame nor the queue form (start, writes, reads, stop).
#include <gtest/gtest.h>

#include <vector>

#include "qorvak_voxcore2_task.h"
#include "test_root.h"

#include "alloc_counter.h"

using qktest::g_allocations;
using qktest::g_counting;

namespace {

TEST(VoxCore2TaskRealtime, FramesAndQueuesAllocateNothing) {
  qktest::ScopedRoot root;
  testing::internal::CaptureStdout();
  QKProcessTask* sync = speech_qorvak_new_qktask(nullptr, true);
  QKProcessTask* queued = speech_qorvak_new_qktask(nullptr, false);
  ASSERT_NE(sync, nullptr);
  ASSERT_NE(queued, nullptr);
  std::vector<float> mic(960, 0.01f), ref(960, 0.02f), out(960), out2(640), read(1920);
  bool ended = false, padded = false;
  auto run = [&] {
    for (int f = 0; f < 4; ++f) {
      speech_qorvak_speech_process_2(sync, mic.data(), ref.data(), 960, out.data(), out2.data(), 640);
      speech_qorvak_speech_process(sync, mic.data(), ref.data(), 960, out.data());
    }
    speech_qorvak_start_task(queued);
    for (int f = 0; f < 4; ++f) {
      speech_qorvak_write_audio(queued, mic.data(), mic.size());
      speech_qorvak_write_farend_audio(queued, ref.data(), ref.size());
      speech_qorvak_read_buffer(queued, read.data(), read.size(), &ended, &padded, true);
    }
    speech_qorvak_stop_task(queued, true);
  };
  run();  // warm: the standard streams' buffers
  g_allocations = 0;
  g_counting = true;
  run();
  g_counting = false;
  speech_qorvak_delete_qktask(sync);
  speech_qorvak_delete_qktask(queued);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_allocations.load(), 0);
}

}  // namespace
