// The four-microphone task: the worker's queue form (processing, pass-
// through with delay, end of stream, dump, four channels, destruction),
// the synchronous form over the engine, and the setters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/log_writer.h"
#include "qorvak_voxcore4_task.h"
#include "test_root.h"
#include "captured_stdout.h"

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;
using qktest::logged;

namespace {

using Vec = std::vector<float>;

bool has(const std::string& log, const std::string& s) { return log.find(s) != std::string::npos; }

struct Task {
  explicit Task(bool sync) {
    log = logged([&] { t = speech_qorvak_new_qktask(nullptr, sync); });
  }
  ~Task() {
    if (t) logged([&] { speech_qorvak_delete_qktask(t); });
  }
  // Reads until `frames` frames arrived (or the stream ended, or 5 s).
  Vec read(std::size_t frames, int channels, bool* ended = nullptr) {
    Vec got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool end = false;
    while (got.size() < frames * channels && !end && std::chrono::steady_clock::now() < until) {
      Vec buf((frames * channels) - got.size());
      const std::size_t n = speech_qorvak_read_buffer(t, buf.data(), buf.size(), &end, nullptr, false);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(n));
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ended) *ended = end;
    return got;
  }
  QKProcessTask* t = nullptr;
  std::string log;
};

Vec tone(std::size_t n, int channels, float amp, float step, float ch_offset = 0.0f) {
  Vec x(n * channels);
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c) x[i * channels + c] = amp * std::sin(step * float(i)) + ch_offset * c;
  return x;
}

TEST(VoxCore4Task, WorkerProcessesTenMillisecondBlocks) {
  qktest::ScopedRoot root;
  Task task(false);
  ASSERT_NE(task.t, nullptr);
  EXPECT_STREQ(speech_qorvak_lib_ver(task.t), "1.82");
  std::string log = logged([&] { ASSERT_TRUE(speech_qorvak_start_task(task.t)); });
  EXPECT_TRUE(has(log, "cycle start task succ!"));
  const Vec near = tone(4800, 2, 0.3f, 0.05f), far(9600, 0.0f);
  Vec out;
  log = logged([&] {
    for (int b = 0; b < 10; ++b) {
      speech_qorvak_write_audio(task.t, near.data() + b * 960, 960);
      speech_qorvak_write_farend_audio(task.t, far.data() + b * 960, 960);
    }
    out = task.read(4800, 2);
  });
  EXPECT_TRUE(has(log, "first process, mask"));
  ASSERT_EQ(out.size(), 9600u);
  double energy = 0.0;
  for (std::size_t i = 0; i < 4800; ++i) {
    ASSERT_EQ(out[2 * i], out[2 * i + 1]) << i;
    energy += double(out[2 * i]) * out[2 * i];
  }
  // Processed audio, not silence.
  EXPECT_GT(energy / 4800.0, 0.01);
}

TEST(VoxCore4Task, PassThroughIsTheFirstChannelDelayed) {
  qktest::ScopedRoot root;
  for (const int channels : {2, 4}) {
    SCOPED_TRACE(channels);
    Task task(false);
    const int delay = 1234;
    logged([&] {
      speech_qorvak_set_channels(task.t, channels);
      speech_qorvak_set_enable_process(task.t, false);
      speech_qorvak_set_delay_samples(task.t, delay);
      ASSERT_TRUE(speech_qorvak_start_task(task.t));
    });
    const std::size_t frames = 4800;
    Vec near(frames * channels);
    for (std::size_t i = 0; i < near.size(); ++i) near[i] = float(i % 977) / 1000.0f + float(i % channels);
    Vec out;
    logged([&] {
      for (std::size_t at = 0; at < near.size(); at += 480 * channels)
        speech_qorvak_write_audio(task.t, near.data() + at, 480 * channels);
      out = task.read(frames, channels);
    });
    ASSERT_EQ(out.size(), frames * channels);
    // The delay counts samples of the interleaved stream.
    for (std::size_t i = 0; i < frames; ++i) {
      const std::size_t src = i * channels;
      if (src < std::size_t(delay)) continue;
      ASSERT_EQ(out[i * channels], near[src - delay]) << i;
      ASSERT_EQ(out[i * channels + channels - 1], out[i * channels]) << i;
    }
  }
}

// 1000 interleaved samples at 48 kHz with two channels: one processed
// frame of 480 and the 20-frame (40-sample) rest; then Stopped, the end
// reported to the reader, and a new start works.
TEST(VoxCore4Task, StopDrainsTheRestAndStartsAgain) {
  qktest::ScopedRoot root;
  Task task(false);
  logged([&] { ASSERT_TRUE(speech_qorvak_start_task(task.t)); });
  const Vec near = tone(500, 2, 0.2f, 0.1f);
  bool ended = false;
  Vec out;
  std::string log = logged([&] {
    speech_qorvak_write_audio(task.t, near.data(), near.size());
    speech_qorvak_stop_task(task.t, false);
    out = task.read(500, 2, &ended);
    for (int i = 0; i < 500 && !ended; ++i) task.read(1, 2, &ended);
  });
  EXPECT_TRUE(ended);
  ASSERT_EQ(out.size(), 1000u);
  // The rest passes unprocessed: channel 0 of the last 20 frames.
  for (int i = 480; i < 500; ++i) EXPECT_EQ(out[2 * i], near[2 * i]) << i;
  EXPECT_TRUE(has(log, "Last process finish"));
  log = logged([&] { EXPECT_TRUE(speech_qorvak_start_task(task.t)); });
  EXPECT_TRUE(has(log, "cycle start task succ!"));
  log = logged([&] {
    speech_qorvak_write_audio(task.t, near.data(), 960);
    out = task.read(480, 2);
  });
  EXPECT_EQ(out.size(), 960u);
}

// With four channels the worker processes channel 0: the output equals a
// two-channel task's with the same first channel.
TEST(VoxCore4Task, FourChannelsProcessChannelZero) {
  qktest::ScopedRoot root;
  Vec outs[2];
  for (const int channels : {2, 4}) {
    Task task(false);
    logged([&] {
      speech_qorvak_set_channels(task.t, channels);
      ASSERT_TRUE(speech_qorvak_start_task(task.t));
    });
    const Vec near = tone(2400, channels, 0.3f, 0.05f, 0.1f);
    logged([&] {
      for (int b = 0; b < 5; ++b) speech_qorvak_write_audio(task.t, near.data() + b * 480 * channels, 480 * channels);
      const Vec out = task.read(2400, channels);
      for (std::size_t i = 0; i < out.size(); i += channels) outs[channels / 4].push_back(out[i]);
    });
  }
  ASSERT_EQ(outs[0].size(), 2400u);
  EXPECT_EQ(outs[0], outs[1]);
}

TEST(VoxCore4Task, DumpGrowsByFramesAndLongPathsAreRefused) {
  qktest::ScopedRoot root;
  Task task(false);
  const std::string dir = root.path() + "/dump";
  std::filesystem::create_directories(dir);
  std::string log = logged([&] {
    speech_qorvak_set_enable_dump_audio(task.t, true);
    speech_qorvak_set_dump_audio_dir(task.t, dir.c_str());
    ASSERT_TRUE(speech_qorvak_start_task(task.t));
    const Vec near = tone(1920, 2, 0.2f, 0.1f);
    speech_qorvak_write_audio(task.t, near.data(), near.size());
    task.read(1920, 2);
  });
  EXPECT_TRUE(has(log, "open success"));
  // Every block read has been handed to the log writer.
  platform::logw::flush();
  EXPECT_EQ(std::filesystem::file_size(dir + "/qorvak_audio_output.pcm"), 1920u * 4u);

  Task other(false);
  const std::string long_dir = dir + "/" + std::string(520, 'a');
  log = logged([&] {
    speech_qorvak_set_enable_dump_audio(other.t, true);
    speech_qorvak_set_dump_audio_dir(other.t, long_dir.c_str());
    ASSERT_TRUE(speech_qorvak_start_task(other.t));
    const Vec near = tone(960, 2, 0.2f, 0.1f);
    speech_qorvak_write_audio(other.t, near.data(), near.size());
    other.read(960, 2);
  });
  EXPECT_TRUE(has(log, "dump path too long"));
  EXPECT_FALSE(has(log, "open success"));
}

// A dump folder missing when the first block comes: the open is tried
// again a second of audio later, not on every block, and logged once.
TEST(VoxCore4Task, FailedDumpOpenIsRetriedASecondOfAudioLater) {
  qktest::ScopedRoot root;
  Task task(false);
  const std::string dir = root.path() + "/later";
  const std::string file = dir + "/qorvak_audio_output.pcm";
  const Vec block = tone(480, 2, 0.2f, 0.1f);  // 10 ms at 48 kHz
  auto run = [&](int blocks) {
    for (int b = 0; b < blocks; ++b) speech_qorvak_write_audio(task.t, block.data(), block.size());
    ASSERT_EQ(task.read(480 * std::size_t(blocks), 2).size(), 960u * std::size_t(blocks));
    platform::logw::flush();
  };
  const std::string log = logged([&] {
    speech_qorvak_set_enable_dump_audio(task.t, true);
    speech_qorvak_set_dump_audio_dir(task.t, dir.c_str());
    ASSERT_TRUE(speech_qorvak_start_task(task.t));
    run(10);
    std::filesystem::create_directories(dir);
    // The 100th block after the failed open is still within its second.
    run(90);
    EXPECT_FALSE(std::filesystem::exists(file));
    run(3);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), 3u * 480u * 4u);
  });
  std::size_t failures = 0;
  for (std::size_t at = log.find("open failed"); at != std::string::npos; at = log.find("open failed", at + 1))
    ++failures;
  EXPECT_EQ(failures, 1u);
  EXPECT_TRUE(has(log, "open success"));
}

// The largest write at the largest delay stays inside the delay line.
TEST(VoxCore4Task, LargestWriteAtLargestDelay) {
  qktest::ScopedRoot root;
  Task task(false);
  logged([&] {
    speech_qorvak_set_enable_process(task.t, false);
    speech_qorvak_set_delay_samples(task.t, 103679);
    ASSERT_TRUE(speech_qorvak_start_task(task.t));
  });
  const Vec near(14400, 0.25f);
  Vec out;
  logged([&] {
    for (int i = 0; i < 9; ++i) speech_qorvak_write_audio(task.t, near.data(), near.size());
    out = task.read(64800, 2);
  });
  ASSERT_EQ(out.size(), 129600u);
  EXPECT_EQ(out.back(), 0.25f);
  EXPECT_LT(std::fabs(out.front()), 0.02f);  // the start's low noise
}

// A caller that writes for a while without reading: once the output and
// then the input are full, each write gives up after its bounded wait (the
// worker drops output it cannot place and goes on draining the input), so
// the caller is never held up by its own missing reads. What it reads
// afterwards is the stream in order, nothing repeated.
TEST(VoxCore4Task, CallerThatDoesNotReadIsNotHeldUp) {
  qktest::ScopedRoot root;
  Task task(false);
  logged([&] {
    speech_qorvak_set_enable_process(task.t, false);
    ASSERT_TRUE(speech_qorvak_start_task(task.t));
  });
  // Channel 0 counts frames; 40 blocks are twice what the two queues hold.
  const std::size_t frames_per_block = 7200;
  Vec block(2 * frames_per_block);
  auto longest = std::chrono::steady_clock::duration::zero();
  logged([&] {
    for (std::size_t b = 0; b < 40; ++b) {
      for (std::size_t i = 0; i < frames_per_block; ++i) {
        block[2 * i] = float(b * frames_per_block + i);
        block[2 * i + 1] = -1.0f;
      }
      const auto start = std::chrono::steady_clock::now();
      speech_qorvak_write_audio(task.t, block.data(), block.size());
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
  });
  EXPECT_LT(longest, std::chrono::seconds(1));
  Vec out;
  logged([&] { out = task.read(frames_per_block, 2); });
  ASSERT_EQ(out.size(), 2 * frames_per_block);
  for (std::size_t i = 0; i < frames_per_block; ++i) ASSERT_EQ(out[2 * i], float(i)) << i;
  // Whatever followed (some of it dropped) still comes in order.
  logged([&] {
    for (int i = 0; i < 100; ++i) {
      Vec buf(2 * 4800);
      const std::size_t n = speech_qorvak_read_buffer(task.t, buf.data(), buf.size(), nullptr, nullptr, false);
      if (n == 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    }
  });
  for (std::size_t i = 2; i < out.size(); i += 2) ASSERT_LT(out[i - 2], out[i]) << i / 2;
}

TEST(VoxCore4Task, DestructionJoinsABlockedWorker) {
  qktest::ScopedRoot root;
  auto task = std::make_unique<Task>(false);
  logged([&] { ASSERT_TRUE(speech_qorvak_start_task(task->t)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string log = logged([&] {
    EXPECT_TRUE(speech_qorvak_delete_qktask(task->t));
    task->t = nullptr;
  });
  EXPECT_TRUE(has(log, "cycle task Release"));
}

TEST(VoxCore4Task, SynchronousFormPlaysBeamformerBlocks) {
  qktest::ScopedRoot root;
  Task task(true);
  ASSERT_NE(task.t, nullptr);
  logged([&] { ASSERT_TRUE(speech_qorvak_start_task(task.t)); });
  std::vector<int16_t> out2(960);
  int first_sound = -1;
  std::string log = logged([&] {
    for (int call = 0; call < 12; ++call) {
      const Vec mic = tone(480, 4, 0.3f, 0.07f + 0.001f * call);
      const Vec far(960, 0.0f);
      Vec out(1920, 9.0f);
      ASSERT_TRUE(speech_qorvak_speech_process_2(task.t, mic.data(), far.data(), 1920, out.data(), out2.data(),
                                                 out2.size()));
      double e = 0.0;
      for (int k = 0; k < 480; ++k) {
        for (int c = 1; c < 4; ++c) ASSERT_EQ(out[4 * k + c], out[4 * k]);
        e += double(out[4 * k]) * out[4 * k];
      }
      if (e > 0.0 && first_sound < 0) first_sound = call;
      if (first_sound >= 0 && call > first_sound + 3) {
        EXPECT_GT(e, 0.0) << call;
      }
    }
  });
  EXPECT_GE(first_sound, 2);  // silent until the first three-frame block
  Vec f(1919);
  log = logged([&] { speech_qorvak_speech_process(task.t, f.data(), f.data(), 1919, f.data()); });
  EXPECT_TRUE(has(log, "input len must be 1920"));
  Vec g(1920);
  log = logged([&] { speech_qorvak_speech_process_2(task.t, g.data(), g.data(), 1920, g.data(), out2.data(), 959); });
  EXPECT_TRUE(has(log, "resample_len must greater than or equal to 960,but now =959"));
  log = logged([&] {
    speech_qorvak_set_samplerate(task.t, 16000);
    Vec h(640);
    speech_qorvak_speech_process(task.t, h.data(), h.data(), 640, h.data());
  });
  EXPECT_TRUE(has(log, "sync process needs sample rate 48000"));
}

TEST(VoxCore4Task, Setters) {
  qktest::ScopedRoot root;
  Task task(true);
  std::string log = logged([&] {
    speech_qorvak_set_channels(task.t, 4);
    speech_qorvak_set_channels(task.t, 3);
  });
  EXPECT_TRUE(has(log, "update channel: 4"));
  EXPECT_TRUE(has(log, "channels must be 1, 2 or 4"));
  EXPECT_TRUE(speech_qorvak_set_scene_mode(task.t, MODE(1)));
  log = logged([&] { EXPECT_FALSE(speech_qorvak_set_scene_mode(task.t, MODE(2))); });
  EXPECT_TRUE(has(log, "param mode is illegal!"));
  qktest::write_file(root.path() + "/C/empty.json", "");
  log = logged([&] { EXPECT_FALSE(speech_qorvak_load_config(task.t, "C:\\empty.json")); });
  EXPECT_TRUE(has(log, "QORVAKPOINT:  error!!! qktask failed to read the config file"));
  qktest::write_file(root.path() + "/C/some.json", "{\"a\": 1}");
  log = logged([&] { EXPECT_TRUE(speech_qorvak_load_config(task.t, "C:\\some.json")); });
  EXPECT_TRUE(has(log, "json : {\"a\": 1}"));
  log = logged([&] { EXPECT_FALSE(speech_qorvak_load_config(task.t, "C:\\missing.json")); });
  EXPECT_TRUE(has(log, "qktask config open failed"));
  log = logged([&] { EXPECT_TRUE(speech_qorvak_load_params(task.t, "{}")); });
  EXPECT_TRUE(has(log, "json : {}"));
}

}  // namespace
