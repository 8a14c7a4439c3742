// After construction the task allocates nothing: not in the synchronous
// form, not on the worker's path (write, noise suppression, read). With its
// log writing to the log file, the calls log without file work on the
// calling thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "io_counter.h"
#include "platform/log_writer.h"
#include "platform/paths.h"
#include "qorvak_voxcore4_task.h"
#include "test_root.h"
#include "captured_stdout.h"

using qktest::g_allocations;
using qktest::g_counting;
using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

namespace {

TEST(VoxCore4TaskRealtime, SynchronousFormAllocatesNothing) {
  qktest::ScopedRoot root;
  CaptureStdout();
  QKProcessTask* t = speech_qorvak_new_qktask(nullptr, true);
  ASSERT_NE(t, nullptr);
  speech_qorvak_start_task(t);
  std::vector<float> mic(1920), far(960), out(1920);
  std::vector<int16_t> out2(960);
  for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = 0.2f * std::sin(0.01f * float(i));
  auto call = [&] { speech_qorvak_speech_process_2(t, mic.data(), far.data(), 1920, out.data(), out2.data(), 960); };
  for (int i = 0; i < 10; ++i) call();
  g_allocations = 0;
  // The frames run on this thread; the log writer may allocate meanwhile.
  qktest::CountThisThreadOnly this_thread_only;
  g_counting = true;
  for (int i = 0; i < 30; ++i) call();
  g_counting = false;
  GetCapturedStdout();
  EXPECT_EQ(g_allocations.load(), 0);
  CaptureStdout();
  speech_qorvak_delete_qktask(t);
  GetCapturedStdout();
}

TEST(VoxCore4TaskRealtime, WorkerPathAllocatesNothing) {
  qktest::ScopedRoot root;
  CaptureStdout();
  QKProcessTask* t = speech_qorvak_new_qktask(nullptr, false);
  ASSERT_NE(t, nullptr);
  speech_qorvak_start_task(t);
  std::vector<float> near(960), far(960), out(960);
  for (std::size_t i = 0; i < near.size(); ++i) near[i] = 0.2f * std::sin(0.03f * float(i));
  auto block = [&] {
    speech_qorvak_write_audio(t, near.data(), 960);
    speech_qorvak_write_farend_audio(t, far.data(), 960);
    std::size_t got = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got < 960 && std::chrono::steady_clock::now() < until) {
      got += speech_qorvak_read_buffer(t, out.data(), 960 - got, nullptr, nullptr, false);
      if (got < 960) std::this_thread::yield();
    }
    return got;
  };
  for (int i = 0; i < 5; ++i) ASSERT_EQ(block(), 960u);
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 20; ++i) block();
  g_counting = false;
  GetCapturedStdout();
  EXPECT_EQ(g_allocations.load(), 0);
  CaptureStdout();
  speech_qorvak_delete_qktask(t);
  GetCapturedStdout();
}

// Frames of the right length (the whole chain), frames of a wrong one (each
// logs the length it needs) and queue writes (the first logs its
// first-write line; the worker takes the audio on its own thread).
TEST(VoxCore4TaskRealtime, CallsLogToTheFileWithoutFileWorkOnTheCaller) {
  qktest::ScopedRoot root;
  ASSERT_TRUE(platform::make_dirs(root.path() + "/C/qorvaktest"));
  QKProcessTask* sync = speech_qorvak_new_qktask(nullptr, true);
  QKProcessTask* queued = speech_qorvak_new_qktask(nullptr, false);
  ASSERT_NE(sync, nullptr);
  ASSERT_NE(queued, nullptr);
  speech_qorvak_start_task(sync);
  speech_qorvak_start_task(queued);
  std::vector<float> mic(1920), far(960), out(1920), near(960);
  std::vector<int16_t> out2(960);
  for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = 0.2f * std::sin(0.01f * float(i));
  for (std::size_t i = 0; i < near.size(); ++i) near[i] = 0.2f * std::sin(0.03f * float(i));
  constexpr int kFrames = 30;
  platform::logw::flush();
  {
    qktest::CountIo count;
    for (int f = 0; f < kFrames; ++f) {
      speech_qorvak_speech_process_2(sync, mic.data(), far.data(), 1920, out.data(), out2.data(), 960);
      speech_qorvak_speech_process_2(sync, mic.data(), far.data(), 1916, out.data(), out2.data(), 960);
      speech_qorvak_write_audio(queued, near.data(), near.size());
    }
  }
  EXPECT_EQ(qktest::g_io_calls.load(), 0) << "last: " << qktest::g_io_last.load();
  speech_qorvak_delete_qktask(sync);
  speech_qorvak_delete_qktask(queued);

  platform::logw::flush();
  const std::string log =
      qktest::read_file(platform::native_path("C:\\qorvaktest\\qorvaklog_vesperra_speech_4mic.txt"));
  auto count_of = [&log](const std::string& what) { return qktest::count_of(log, what); };
  EXPECT_EQ(count_of("QORVAK_NS_FRONT: input len must be 1920, but now = 1916\n"), kFrames);
  EXPECT_GE(count_of("QORVAK_NS_FRONT: write data... "), 1);
}

}  // namespace
