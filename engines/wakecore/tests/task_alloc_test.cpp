// The task's synchronous path and the engine's second frame path allocate
// nothing once the task and the engine exist, and with the library's log
// writing to its file they log without file work on the calling thread.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vector>

#include "alloc_counter.h"
#include "io_counter.h"
#include "platform/log_writer.h"
#include "platform/paths.h"
#include "qorvak_wakecore_task.h"
#include "test_root.h"

TEST(WakeTaskAlloc, SyncPathAndSecondFramePathAllocateNothing) {
  qktest::ScopedRoot root;
  void* h = dlopen((qktest::bin_dir() + "/qorvak_wakecore.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto make = reinterpret_cast<decltype(&qorvak_new_qktask)>(dlsym(h, "qorvak_new_qktask"));
  auto drop = reinterpret_cast<decltype(&qorvak_delete_qktask)>(dlsym(h, "qorvak_delete_qktask"));
  auto run = reinterpret_cast<decltype(&qorvak_audio_process)>(dlsym(h, "qorvak_audio_process"));
  auto delay = reinterpret_cast<decltype(&qorvak_set_delay_samples)>(dlsym(h, "qorvak_set_delay_samples"));
  auto log = reinterpret_cast<decltype(&qorvak_set_enable_log)>(dlsym(h, "qorvak_set_enable_log"));
  auto init = reinterpret_cast<decltype(&qorvak_aiot_init)>(dlsym(h, "qorvak_aiot_init"));
  auto process = reinterpret_cast<decltype(&qorvak_aiot_process)>(dlsym(h, "qorvak_aiot_process"));
  auto release = reinterpret_cast<decltype(&qorvak_aiot_free)>(dlsym(h, "qorvak_aiot_free"));
  ASSERT_TRUE(make && drop && run && delay && log && init && process && release);
  QKProcessTask* t = make(nullptr, 1);
  ASSERT_TRUE(t);
  log(t, 0);
  delay(t, 320);
  AiotHandle* e = init();
  ASSERT_TRUE(e);
  std::vector<float> near(320, 0.01f), far(320, 0.02f), out(320), in(640, 0.01f);
  for (int f = 0; f < 3; ++f) run(t, near.data(), far.data(), 320, out.data(), f);
  for (int f = 0; f < 3; ++f) process(e, in.data(), 640, out.data(), 0);
  qktest::g_allocations = 0;
  // The frames run on this thread; the log writer may allocate meanwhile.
  qktest::CountThisThreadOnly this_thread_only;
  qktest::g_counting = true;
  for (int f = 0; f < 20; ++f) {
    run(t, near.data(), far.data(), 320, out.data(), f + 3);
    process(e, in.data(), 640, out.data(), 0);
  }
  qktest::g_counting = false;
  EXPECT_EQ(qktest::g_allocations.load(), 0);
  release(e);
  log(t, 1);
  drop(t);
  dlclose(h);
}

// While the detector's count stays at the decision count, every frame after
// the first logs the channel it chose; the library opened its log file at
// load.
TEST(WakeTaskAlloc, FramesLogToTheFileWithoutFileWorkOnTheCaller) {
  qktest::ScopedRoot root;
  const std::string dir = root.path() + "/C/qorvaktest";
  ASSERT_TRUE(platform::make_dirs(dir));
  void* h = dlopen((qktest::bin_dir() + "/qorvak_wakecore.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto make = reinterpret_cast<decltype(&qorvak_new_qktask)>(dlsym(h, "qorvak_new_qktask"));
  auto drop = reinterpret_cast<decltype(&qorvak_delete_qktask)>(dlsym(h, "qorvak_delete_qktask"));
  auto run = reinterpret_cast<decltype(&qorvak_audio_process)>(dlsym(h, "qorvak_audio_process"));
  ASSERT_TRUE(make && drop && run);
  QKProcessTask* t = make(nullptr, 1);
  ASSERT_TRUE(t);
  std::vector<float> near(320), far(320, 0.0f), out(320);
  for (std::size_t i = 0; i < near.size(); ++i) near[i] = 0.1f * float((i * 7919) % 64) / 64.0f - 0.05f;
  constexpr int kFrames = 60;
  platform::logw::flush();
  {
    qktest::CountIo count;
    for (int f = 0; f < kFrames; ++f) run(t, near.data(), far.data(), 320, out.data(), 0);
  }
  EXPECT_EQ(qktest::g_io_calls.load(), 0) << "last: " << qktest::g_io_last.load();
  drop(t);
  dlclose(h);

  platform::logw::flush();
  const std::string log = qktest::read_file(dir + "/qorvaklog_vesperra.txt");
  int decisions = 0;
  for (size_t at = log.find("QORVAK_NS_FRONT: channel: frm: "); at != std::string::npos;
       at = log.find("QORVAK_NS_FRONT: channel: frm: ", at + 1))
    ++decisions;
  EXPECT_EQ(decisions, kFrames - 1) << log.substr(0, 2000);
}
