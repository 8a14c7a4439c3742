/*
 * Writes recordings with chosen header layouts and checks the path they take: get_single_channel
 * extracts channel 0 into a raw float file, and resample_single_channel turns such a file into
 * peak-normalised 16 kHz audio of at most 240000 samples. Further tests cover the peak scaling
 * alone, the private work folder and the library log. The fixture gives each test its own root for
 * the files.
 */
#include <gtest/gtest.h>
#include <speex/speex_resampler.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <cstring>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "test_root.h"
#include "vid_log.h"
#include "wav_io.h"
#include "wav_writer.h"

using qktest::WavLayout;

namespace {

std::vector<float> read_pcm(const std::string& path) {
  const std::string b = qktest::read_file(path);
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

std::vector<float> ramp(size_t n, float scale = 0.5f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = scale * std::sin(0.01f * float(i)) + 0.01f * float(i % 7);
  return v;
}

class WavIo : public ::testing::Test {
 protected:
  // Declaration order matters: dir_ is built from root_, and wav_ from dir_.
  qktest::ScopedRoot root_;
  std::string dir_ = root_.path();
  std::string wav_ = dir_ + "/rec.wav";
};

// Header layouts: each with the channel-0 samples it must produce (or none).
struct HeaderCase {
  const char* name;
  WavLayout layout;
  bool ok;
};

TEST_F(WavIo, HeaderLayouts) {
  const HeaderCase cases[] = {
      {"plain float", {}, true},
      {"extensible float", {.format = 0xFFFE}, true},
      {"extensible integer", {.format = 0xFFFE, .int_subformat = true}, false},
      {"extensible without fact", {.format = 0xFFFE, .fact = false}, true},
      {"extra fmt bytes", {.extra_fmt = 2}, true},
      {"extra fmt bytes odd", {.extra_fmt = 5}, true},
      {"LIST chunk holding data text", {.list_text = "xxdata and more data"}, true},
      {"24 bit", {.bits = 24}, false},
      {"22050 Hz", {.rate = 22050}, false},
      {"no channels", {.channels = 0}, false},
      {"no data chunk", {.data_chunk = false}, false},
  };
  const std::vector<float> x = {0.25f, -0.5f, 0.125f, 0.75f, -0.0625f, 0.5f};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qktest::write_wav(wav_, c.layout, x);
    // The warning about the fact chunk goes to standard output. Each case must fetch the captured
    // text before a check can leave the loop body, so that the next capture can start.
    testing::internal::CaptureStdout();
    const std::string single = qkvid::get_single_channel(wav_, dir_);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.layout.format == 0xFFFE && !c.layout.fact) {
      EXPECT_NE(out.find("Warning non pcm file should have 'fact' chunk"), std::string::npos);
    }
    if (!c.ok) {
      EXPECT_TRUE(single.empty());
      continue;
    }
    ASSERT_FALSE(single.empty());
    EXPECT_EQ(read_pcm(single), x);
  }
}

TEST_F(WavIo, DataSizeBeyondTheFileReadsWhatIsThere) {
  const std::vector<float> x = {0.1f, 0.2f, 0.3f};
  // The header claims about 2 GB while only 12 bytes of samples follow.
  qktest::write_wav(wav_, {.data_size = 0x7FFFFFF0}, x);
  const std::string single = qkvid::get_single_channel(wav_, dir_);
  ASSERT_FALSE(single.empty());
  EXPECT_EQ(read_pcm(single), x);
}

TEST_F(WavIo, PlainPcmIntegersAreConverted) {
  const int32_t ints[] = {INT32_MIN, 0x40000000, -0x20000000, 0};
  // The float vector only carries the integers' bits, as write_wav is handed floats. The expected
  // scale is 2^31: 0x40000000 is 2^30 and gives 0.5, and INT32_MIN gives exactly -1.
  std::vector<float> raw(4);
  std::memcpy(raw.data(), ints, sizeof ints);
  qktest::write_wav(wav_, {.format = 1}, raw);
  const std::string single = qkvid::get_single_channel(wav_, dir_);
  ASSERT_FALSE(single.empty());
  EXPECT_EQ(read_pcm(single), (std::vector<float>{-1.0f, 0.5f, -0.25f, 0.0f}));
}

TEST_F(WavIo, StereoThirtySecondsAt48k) {
  std::vector<float> x(2 * 1440000);
  for (size_t i = 0; i < 1440000; ++i) {
    x[2 * i] = 0.4f * std::sin(0.003f * float(i));
    x[2 * i + 1] = 9.0f;  // channel 1 must never show up
  }
  qktest::write_wav(wav_, {.channels = 2, .rate = 48000}, x);
  EXPECT_EQ(qkvid::GetSampleRate(wav_), 48000);
  const std::string single = qkvid::get_single_channel(wav_, dir_);
  ASSERT_FALSE(single.empty());
  const auto ch0 = read_pcm(single);
  ASSERT_EQ(ch0.size(), 1440000u);
  EXPECT_EQ(ch0[1000], x[2000]);
  const std::string out = qkvid::resample_single_channel(single, 48000);
  ASSERT_FALSE(out.empty());
  const auto o = read_pcm(out);
  // 30 s would make 480000 samples at 16 kHz, but the output stops at 240000, which is 15 s.
  ASSERT_EQ(o.size(), 240000u);
  float peak = 0;
  for (float v : o) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 1.0f, 1e-5f);
}

TEST_F(WavIo, OutputLengthFollowsTheInput) {
  // 300000 samples are cut to 240000, 100000 pass whole, and 719999 / 3 = 239999.67 rounds down to
  // 239999.
  struct Case {
    int rate;
    size_t in, out;
  } cases[] = {{16000, 300000, 240000}, {16000, 100000, 100000}, {48000, 719999, 239999}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto x = ramp(c.in);
    qktest::write_file(dir_ + "/single_channel.pcm", std::string(reinterpret_cast<const char*>(x.data()), x.size() * 4));
    const std::string out = qkvid::resample_single_channel(dir_ + "/single_channel.pcm", c.rate);
    ASSERT_FALSE(out.empty());
    const auto o = read_pcm(out);
    ASSERT_EQ(o.size(), c.out);
    if (c.rate == 48000) {
      // As speexdsp gives it when called directly, then peak-normalised.
      int err = 0;
      SpeexResamplerState* st = speex_resampler_init(1, 48000, 16000, 10, &err);
      std::vector<float> want(c.out);
      // Both lengths go in and out: the samples offered and the room on entry, the samples
      // consumed and produced on return, hence the check of out_len.
      spx_uint32_t in_len = spx_uint32_t(c.in), out_len = spx_uint32_t(c.out);
      speex_resampler_process_float(st, 0, x.data(), &in_len, want.data(), &out_len);
      speex_resampler_destroy(st);
      ASSERT_EQ(out_len, c.out);
      qkvid::normalize_peak(want.data(), unsigned(want.size()));
      EXPECT_EQ(o, want);
    } else {
      // No rate change here, only the scaling. The ramp's peak is about 0.56 and positive, so the
      // sign is kept: x[1234] is about -0.092, o[1234] about -0.165, and times 0.51 that is
      // -0.084, inside the tolerance.
      EXPECT_NEAR(o[1234] * 0.51f, x[1234], 0.02f);
    }
  }
}

TEST_F(WavIo, At44100TheWholeRecordingIsKept) {
  const size_t frames = 44100;
  qktest::write_wav(wav_, {.rate = 44100}, ramp(frames));
  const std::string single = qkvid::get_single_channel(wav_, dir_);
  ASSERT_FALSE(single.empty());
  // One second at 44100 Hz is expected to come out at about 48000 samples: the bounds below work
  // out to more than 47000 and at most 48001.
  const auto s = read_pcm(single);
  // More than the input count: the last 8 % of the recording is not cut off.
  EXPECT_GT(s.size(), frames * 47000 / 44100);
  EXPECT_LE(s.size(), frames * 48000 / 44100 + 1);
}

TEST(NormalizePeak, NegativePeakFlipsPolarity) {
  std::vector<float> x = {0.25f, -0.5f, 0.1f, 0.0f};
  qkvid::normalize_peak(x.data(), 4);
  EXPECT_NEAR(x[1], 1.0f, 1e-5f);
  EXPECT_NEAR(x[0], -0.5f, 1e-5f);
  EXPECT_NEAR(x[2], -0.2f, 1e-5f);
  std::vector<float> zeros(3, 0.0f);
  qkvid::normalize_peak(zeros.data(), 3);
  EXPECT_EQ(zeros, std::vector<float>(3, 0.0f));
}

TEST_F(WavIo, PrivateWorkFolderIsOwnerOnly) {
  const std::string d = qkvid::private_work_dir();
  ASSERT_FALSE(d.empty());
  struct stat st{};
  // lstat looks at the entry itself, so a link in the folder's place would be judged by its own
  // mode, not its target's.
  ASSERT_EQ(::lstat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace

namespace {

TEST_F(WavIo, PrivateWorkFolderRefusesALink) {
  std::filesystem::create_directories(dir_ + "/elsewhere");
  std::filesystem::create_directory_symlink(dir_ + "/elsewhere", platform::root() + "/QorvakVoiceId");
  EXPECT_TRUE(qkvid::private_work_dir().empty());
}

// One line per message in the library log, only while its folder exists.
TEST_F(WavIo, LibraryLogLines) {
  // The order matters: this message comes before the folder exists, so the call must return
  // nonzero and the text must not reach the log.
  EXPECT_NE(VID_LOG("dropped %d", 1), 0);
  std::filesystem::create_directories(platform::native_path("C:\\QorvakTest"));
  EXPECT_EQ(VID_LOG("kept %d", 2), 0);
  const std::string log = qktest::read_file(qkvid::log_path());
  EXPECT_EQ(log.find("dropped"), std::string::npos);
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+wav_io_test\.cpp\(\d+\) \d+ \d+ 00000000 kept 2\n)");
  // regex_match has to consume the whole file, so a second line or a missing final newline fails
  // the test.
  EXPECT_TRUE(std::regex_match(log, line)) << log;
}

}  // namespace
