// A simulated machine for the loopback and second-microphone captures: WAV
// files whose every sample tells its frame and channel, the audio clock in
// fast mode, a recording sink engine and the capture's log lines.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioProcessEngine.h"
#include "LogPrint.h"
#include "platform/audio_clock.h"
#include "platform/files.h"
#include "test_root.h"
#include "wav_writer.h"

namespace micfx::capture_test {

constexpr int64_t kMs = 1000000;

// Frame f of channel c: distinct for every frame of a file and channel.
inline float sample(size_t frame, uint32_t channel) {
  return float(int(frame % 30000) + 1) / 32768.0f * (channel % 2 ? -1.0f : 1.0f) +
         float(channel / 2) * 0.5f;
}

inline void write_wav(const std::string& path, uint32_t rate, uint16_t channels, size_t frames) {
  std::vector<float> x(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (uint16_t c = 0; c < channels; ++c) x[i * channels + c] = sample(i, c);
  qktest::WavLayout w;
  w.rate = rate;
  w.channels = channels;
  qktest::write_wav(path, w, x);
}

struct LogLine {
  std::string tag;
  int level;
  std::string text;
};

// Every line of the test, whatever its level.
class Lines {
 public:
  Lines() {
    old_ = SetLogSink([this](const std::string& tag, int level, const std::string& text) {
      std::lock_guard<std::mutex> lock(m_);
      lines_.push_back({tag, level, text});
    });
  }
  ~Lines() { SetLogSink(old_); }
  // Lines holding text (at the level, when one is given), and after it
  // then (a part that varies may stand between the two).
  size_t count(const std::string& text, int level = -1, const std::string& then = "") {
    std::lock_guard<std::mutex> lock(m_);
    size_t n = 0;
    for (const auto& l : lines_) {
      const size_t at = l.text.find(text);
      if (at != std::string::npos && (level < 0 || l.level == level) &&
          l.text.find(then, at + text.size()) != std::string::npos)
        ++n;
    }
    return n;
  }
  // Waits until a line holding text has come (a thread may log after the
  // event the test waited on); false after the bound.
  bool wait_for(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (count(text) == 0) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::vector<LogLine> all() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }

 private:
  LogSink old_;
  std::mutex m_;
  std::vector<LogLine> lines_;
};

// Records what reaches the far input and the mix input, from any thread.
class SinkEngine : public AudioProcessEngine {
 public:
  SinkEngine() : AudioProcessEngine("default", "{0.0.1.00000000}.{sink}") {}
  void AsyncWriteFarInput(float* samples, uint32_t* count) override { record(samples, count); }
  // The thread form's packets come with their clock time.
  void AsyncWriteFarPacket(float* samples, uint32_t* count, uint64_t time) override {
    {
      std::lock_guard<std::mutex> lock(m_);
      times_.push_back(time);
    }
    record(samples, count);
  }
  void SyncWriteInput(float* samples, uint32_t* count) override { record(samples, count); }

  // Waits until n packets have arrived.
  bool wait_for(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return packets_.size() >= n; });
  }
  std::vector<std::vector<float>> packets() {
    std::lock_guard<std::mutex> lock(m_);
    return packets_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(m_);
    return packets_.size();
  }
  std::vector<uint64_t> times() {
    std::lock_guard<std::mutex> lock(m_);
    return times_;
  }

 private:
  void record(float* samples, uint32_t* count) {
    {
      std::lock_guard<std::mutex> lock(m_);
      packets_.emplace_back(samples, samples + *count);
    }
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::vector<float>> packets_;
  std::vector<uint64_t> times_;
};

// The frame a two-channel packet of file data starts at (from its first
// sample), and whether every frame after it follows on.
inline size_t first_frame(const std::vector<float>& p) { return size_t(p[0] * 32768.0f + 0.5f) - 1; }

inline void expect_two_channel_file(const std::vector<float>& p, size_t first, uint32_t c0, uint32_t c1,
                                    float gain = 1.0f) {
  for (size_t i = 0; i < p.size() / 2; ++i) {
    ASSERT_FLOAT_EQ(p[2 * i], sample(first + i, c0) * gain) << "frame " << i;
    ASSERT_FLOAT_EQ(p[2 * i + 1], sample(first + i, c1) * gain) << "frame " << i;
  }
}

inline void write_machine(const qktest::ScopedRoot& root, const std::string& json) {
  ASSERT_TRUE(platform::replace_file(root.path() + "/machine.json", json));
}

}  // namespace micfx::capture_test
