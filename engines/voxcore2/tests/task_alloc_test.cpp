// After construction the task allocates nothing: neither the synchronous
// frame nor the queue form (start, writes, reads, stop). With its log
// writing to the log file, the frames log without any file work on the
// calling thread.
#include <gtest/gtest.h>

#include <vector>

#include "platform/log_writer.h"
#include "platform/paths.h"
#include "qorvak_voxcore2_task.h"
#include "test_root.h"

#include "alloc_counter.h"
#include "captured_stdout.h"
#include "io_counter.h"

using qktest::g_allocations;
using qktest::g_counting;

namespace {

TEST(VoxCore2TaskRealtime, FramesAndQueuesAllocateNothing) {
  qktest::ScopedRoot root;
  qktest::CaptureStdout();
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
  qktest::GetCapturedStdout();
  EXPECT_EQ(g_allocations.load(), 0);
}

// Every queue write logs its first-write line, every read pads and says
// so, and a frame of the wrong length logs the length it needs: all of it
// formatted here and written by the log writer.
TEST(VoxCore2TaskRealtime, FramesLogToTheFileWithoutFileWorkOnTheCaller) {
  qktest::ScopedRoot root;
  ASSERT_TRUE(platform::make_dirs(root.path() + "/C/qorvaktest"));
  QKProcessTask* sync = speech_qorvak_new_qktask(nullptr, true);
  QKProcessTask* queued = speech_qorvak_new_qktask(nullptr, false);
  ASSERT_NE(sync, nullptr);
  ASSERT_NE(queued, nullptr);
  ASSERT_TRUE(speech_qorvak_start_task(queued));
  std::vector<float> mic(960, 0.01f), ref(960, 0.02f), out(960), read(1920);
  bool ended = false, padded = false;
  constexpr int kFrames = 50;
  platform::logw::flush();
  {
    qktest::CountIo count;
    for (int f = 0; f < kFrames; ++f) {
      speech_qorvak_speech_process(sync, mic.data(), ref.data(), 958, out.data());
      speech_qorvak_write_audio(queued, mic.data(), mic.size());
      speech_qorvak_write_farend_audio(queued, ref.data(), ref.size());
      speech_qorvak_read_buffer(queued, read.data(), read.size(), &ended, &padded, true);
    }
  }
  EXPECT_EQ(qktest::g_io_calls.load(), 0) << "last: " << qktest::g_io_last.load();
  speech_qorvak_stop_task(queued, true);
  speech_qorvak_delete_qktask(sync);
  speech_qorvak_delete_qktask(queued);

  platform::logw::flush();
  const std::string log =
      qktest::read_file(platform::native_path("C:\\qorvaktest\\qorvaklog_vesperra_speech.txt"));
  auto count_of = [&log](const std::string& what) { return qktest::count_of(log, what); };
  EXPECT_EQ(count_of("QORVAK_NS_FRONT: input len must be 960, but now = 958\n"), kFrames);
  EXPECT_EQ(count_of("QORVAK_NS_FRONT: write data... "), kFrames);
  EXPECT_EQ(count_of("QORVAK_NS_FRONT: write farend data... "), kFrames);
  EXPECT_EQ(count_of("QORVAK_NS_FRONT: padding zero 1920, 0\n"), kFrames);
}

}  // namespace
