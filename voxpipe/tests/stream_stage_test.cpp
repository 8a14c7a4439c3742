// Queue rules, interleaving and resampling of the stream stages.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "QKStreamDumpProcess.h"
#include "QKStreamPreProcess.h"
#include "QKStreamResampleProcess.h"
#include "test_root.h"
#include "voxpipe_test_util.h"

namespace {

using namespace std::chrono_literals;
using vptest::LogCapture;

// Builds attributes that agree with each other for 10 ms frames, hence the division by 100. The In
// sizes are per channel at the device rate; the FrameSamples fields cover all channels at the
// pipeline rate. format(48000, 2, 16000) gives 480 samples in, a target frame of 160 and 320 near
// samples; the default farCh of 0 makes the far frame 0.
QKCommAttribute format(int nearRate, int nearCh, int target, int farRate = 48000, int farCh = 0) {
  QKCommAttribute a;
  a.mNearSampleRate = nearRate;
  a.mNearChannels = nearCh;
  a.mInNearFrameSize = nearRate / 100;
  a.mFarSampleRate = farRate;
  a.mFarChannels = farCh;
  a.mInFarFrameSize = farRate / 100;
  a.mTargetSampleRate = target;
  a.mTargetFrameSize = target / 100;
  a.mNearFrameSamples = a.mTargetFrameSize * nearCh;
  a.mFarFrameSamples = a.mTargetFrameSize * farCh;
  return a;
}

class StageTest : public ::testing::Test {
 protected:
  qktest::ScopedRoot root;
  vptest::QuietLog quiet;
};

// A short output read puts the silence first: with 480 floats queued and 960 asked for, the audio
// fills the second half and so stays joined to the block that follows.
TEST_F(StageTest, ReadOutDataPadsTheFrontWithZeros) {
  QKCommAttribute a = format(48000, 1, 48000);
  QKStreamPreProcess s(&a);
  auto in = vptest::ramp(480);
  s.writeOutData(in.data(), 4, in.size());
  // Filled with -1 so that a zero found later must have been written by the read.
  std::vector<float> out(960, -1.0f);
  EXPECT_EQ(s.readOutData(out.data(), 4, out.size()), 960);
  for (size_t i = 0; i < 480; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  for (size_t i = 0; i < 480; ++i) ASSERT_EQ(out[480 + i], in[i]) << i;
  // Nothing left: the whole next block is zeros; the non-padding read gets 0.
  EXPECT_EQ(s.readOutData(out.data(), 4, 960), 960);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(s.readAudioWithoutWait(out.data(), 4, 960), 0);
}

// Far audio is padded at the other end from output audio: the 100 queued samples come first and
// the 220 zeros after them.
TEST_F(StageTest, FarReadFillsTheMissingPartWithZeros) {
  QKCommAttribute a = format(48000, 1, 48000, 48000, 1);
  QKStreamPreProcess s(&a);
  auto in = vptest::ramp(100);
  s.writeFarData(in.data(), 4, in.size());
  std::vector<float> out(320, -1.0f);
  EXPECT_EQ(s.readFarData(out.data(), 4, out.size()), 320);
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(out[i], in[i]);
  for (size_t i = 100; i < 320; ++i) ASSERT_EQ(out[i], 0.0f);
}

TEST_F(StageTest, CleanQueuesEmptiesAllThree) {
  QKCommAttribute a = format(48000, 2, 48000, 48000, 2);
  QKStreamPreSplitProcess s(&a);
  auto in = vptest::ramp(960);
  s.writeNearData(in.data(), 4, in.size());
  s.writeFarData(in.data(), 4, in.size());
  s.writeOutData(in.data(), 4, in.size());
  s.cleanQueues();
  EXPECT_FALSE(s.hasNearData(4));
  EXPECT_EQ(s.farQueue()->availableLength(), 0u);
  std::vector<float> out(960, 1.0f);
  // The output queue is checked through its padding: a result of nothing but zeros means none of
  // the written ramp was left.
  s.readOutData(out.data(), 4, out.size());
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST_F(StageTest, SplitStageDeinterleavesAndInterleavesBack) {
  // Three frames are far fewer than the format's 480, so the layout has to follow the count asked
  // for. With two channels, L0 R0 L1 R1 L2 R2 becomes L0 L1 L2 R0 R1 R2, where planar[1 * 3 + 0]
  // is in[0 * 2 + 1], or R0.
  for (int channels : {1, 2, 4}) {
    SCOPED_TRACE(channels);
    QKCommAttribute a = format(48000, channels, 48000, 48000, channels);
    QKStreamPreSplitProcess s(&a);
    const size_t frames = 3;
    auto in = vptest::ramp(frames * channels);  // L0 R0 L1 R1 L2 R2 ...
    s.writeNearData(in.data(), 4, in.size());
    std::vector<float> planar(in.size());
    ASSERT_EQ(s.readNearData(planar.data(), 4, in.size()), static_cast<int>(in.size()));
    for (int c = 0; c < channels; ++c)
      for (size_t i = 0; i < frames; ++i) ASSERT_EQ(planar[c * frames + i], in[i * channels + c]);
    s.writeFarData(in.data(), 4, in.size());
    std::vector<float> farPlanar(in.size());
    ASSERT_EQ(s.readFarData(farPlanar.data(), 4, in.size()), static_cast<int>(in.size()));
    EXPECT_EQ(farPlanar, planar);
    // Output takes the opposite path: the planar frame is interleaved on writing, so the read
    // returns the original order.
    ASSERT_GT(s.writeOutData(planar.data(), 4, planar.size()), 0);
    std::vector<float> back(in.size());
    s.readOutData(back.data(), 4, back.size());
    EXPECT_EQ(back, in);
  }
}

TEST_F(StageTest, SplitStageRefusesOtherUnitsAndOversizeReads) {
  QKCommAttribute a = format(48000, 2, 48000);
  QKStreamPreSplitProcess s(&a);
  auto in = vptest::ramp(960);
  s.writeNearData(in.data(), 4, in.size());
  std::vector<float> out(8000);
  LogCapture log;
  EXPECT_EQ(s.readNearData(out.data(), 2, 960), 0);
  EXPECT_TRUE(log.has("error can't support unit = 2"));
  EXPECT_EQ(s.readNearData(out.data(), 4, 4000), 0);
  EXPECT_TRUE(log.has("size is too large!!!"));
  // The size query answers 0 for the same requests the read refuses, so its result must not be
  // taken for a usable length unchecked.
  EXPECT_EQ(s.nearBytesPerRead(2, 960), 0u);
  EXPECT_EQ(s.nearBytesPerRead(4, 4000), 0u);
  // Nothing was taken by the refused reads.
  EXPECT_TRUE(s.hasNearData(960 * 4));
}

// A queue that is never read loses its oldest audio instead of making the
// writer wait forever.
TEST_F(StageTest, FullNearAndOutputQueuesDropOldestWithOneWarning) {
  // Eight channels at 48 kHz make the largest block in these tests: 480 * 8 = 3840 floats, 15360
  // bytes. 200 of them come to about 3 MB per queue.
  QKCommAttribute a = format(48000, 8, 48000);
  QKStreamPreProcess s(&a);
  const size_t block = 3840;
  LogCapture log(LOG_WARN);
  // Written from a second thread so that a blocked write shows up as a timeout here.
  auto run = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) {
      // The block number goes into the ramp, which makes the last block, 199, recognizable after
      // the drops.
      auto in = vptest::ramp(block, float(i));
      s.writeNearData(in.data(), 4, block);
      s.writeOutData(in.data(), 4, block);
    }
  });
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "a full queue blocked its writer";
  EXPECT_EQ(log.count("[inputPreNear] queue is full, dropped the oldest"), 1u);
  EXPECT_EQ(log.count("[output] queue is full, dropped the oldest"), 1u);
  EXPECT_EQ(log.count("write near data len is too large"), 1u);
  // The newest block is the last one queued.
  std::vector<float> all(s.outQueue()->availableLength() / 4);
  // What is left is a whole number of blocks. A cut inside a sample frame would shift the channels
  // for everything after it.
  EXPECT_EQ(all.size() % block, 0u);
  // Asks for exactly what is queued, so no zeros are put in front and the newest block ends at the
  // end of the vector.
  s.readOutData(all.data(), 4, all.size());
  auto last = vptest::ramp(block, 199.0f);
  EXPECT_TRUE(std::equal(last.begin(), last.end(), all.end() - block));
}

// --- resampling ------------------------------------------------------------

struct RateCase {
  const char* name;
  int nearRate;
  int target;
  int channels;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }


// Takes the state root and quiet log from StageTest, which has no parameter of its own;
// WithParamInterface adds the rate case.
class ResampleStage : public StageTest, public ::testing::WithParamInterface<RateCase> {};

// A sine through the near read and back through the output write keeps its
// frequency and level at both rates.
TEST_P(ResampleStage, SineKeepsFrequencyAndLevelBothWays) {
  const RateCase& rc = GetParam();
  QKCommAttribute a = format(rc.nearRate, rc.channels, rc.target);
  QKStreamResampleProcess s(&a);
  // Samples per channel in one 10 ms block, at the device rate and at the pipeline rate: 441 and
  // 160 for 44100 to 16000.
  const size_t I = rc.nearRate / 100, O = rc.target / 100;
  const int blocks = 60;
  auto in = vptest::sine(1000, rc.nearRate, rc.channels, I * blocks, 0.5);
  std::vector<float> frame(O * rc.channels);
  std::vector<float> pipe;                  // channel 0 at the pipeline rate
  std::vector<float> back(in.size(), 0.0f);  // interleaved at the device rate
  for (int b = 0; b < blocks; ++b) {
    s.writeNearData(in.data() + b * I * rc.channels, 4, I * rc.channels);
    // The size is given in pipeline samples and answered in device bytes: for stereo 48000 to
    // 16000, 320 floats out need 480 * 2 * 4 = 3840 bytes in.
    ASSERT_EQ(s.nearBytesPerRead(4, O * rc.channels), I * rc.channels * 4);
    ASSERT_EQ(s.readNearData(frame.data(), 4, O * rc.channels), static_cast<int>(O * rc.channels));
    // The frame is planar, so its first O floats are channel 0 alone.
    pipe.insert(pipe.end(), frame.begin(), frame.begin() + O);
    ASSERT_GT(s.writeOutData(frame.data(), 4, frame.size()), 0);
    // Each pipeline frame has to come back as exactly one device block; a shorter one would make
    // the read below insert silence and break the sine.
    ASSERT_EQ(s.outQueue()->availableLength(), I * rc.channels * 4);
    s.readOutData(back.data() + b * I * rc.channels, 4, I * rc.channels);
  }
  // One resampler per channel, and none when the rates are equal.
  EXPECT_EQ(s.nearSetSize(), rc.nearRate == rc.target ? 0u : size_t(rc.channels));
  // Skip the filters' start-up; compare steady state.
  const size_t skip = 10;
  auto pipeSteady = std::vector<float>(pipe.begin() + skip * O, pipe.end());
  EXPECT_NEAR(vptest::frequency(pipeSteady, rc.target), 1000.0, 1.0);
  // Level error in decibels against the RMS of a sine with peak 0.5, about 0.354. A tolerance of
  // 0.05 dB allows roughly 0.6 percent.
  EXPECT_NEAR(20 * std::log10(vptest::rms(pipeSteady) / (0.5 / std::sqrt(2.0))), 0.0, 0.05);
  for (int c = 0; c < rc.channels; ++c) {
    auto ch = vptest::channel(back, rc.channels, c, skip * I);
    EXPECT_NEAR(vptest::frequency(ch, rc.nearRate), 1000.0, 1.0) << "channel " << c;
    EXPECT_NEAR(20 * std::log10(vptest::rms(ch) / (0.5 / std::sqrt(2.0))), 0.0, 0.05);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, ResampleStage,
                         ::testing::Values(RateCase{"48k_to_16k_stereo", 48000, 16000, 2},
                                           RateCase{"44k1_to_16k_mono", 44100, 16000, 1},
                                           RateCase{"16k_to_48k_stereo", 16000, 48000, 2},
                                           RateCase{"48k_equal_stereo", 48000, 48000, 2},
                                           RateCase{"48k_to_16k_4ch", 48000, 16000, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StageTest, ResampleReadTakesOneBlockAndMakesOnePlanarFrame) {
  QKCommAttribute a = format(48000, 2, 16000);
  QKStreamResampleProcess s(&a);
  auto in = vptest::ramp(960 * 2);
  s.writeNearData(in.data(), 4, in.size());
  std::vector<float> frame(320);
  EXPECT_EQ(s.readNearData(frame.data(), 4, 320), 320);
  EXPECT_EQ(s.nearQueue()->availableLength(), 960u * 4);
  LogCapture log;
  // 300 is not the 160 * 2 samples of one frame, so the read is refused before it takes anything
  // from the queue.
  EXPECT_EQ(s.readNearData(frame.data(), 4, 300), 0);
  EXPECT_TRUE(log.has("only support one frame![need = 300][channel = 2]"));
  EXPECT_EQ(s.nearQueue()->availableLength(), 960u * 4);
}

// The sets follow every change of stream rate, pipeline rate and channel
// count, and go away when the rates become equal.
TEST_F(StageTest, ResamplersAreRebuiltOnEveryFormatChange) {
  QKCommAttribute a = format(48000, 2, 16000);
  QKStreamResampleProcess s(&a);
  std::vector<float> frame(3840);
  // Writes one device block and reads one pipeline frame. It captures the attributes by reference
  // and so uses the frame size as last changed below.
  auto feed = [&](size_t n) {
    auto in = vptest::ramp(n);
    s.writeNearData(in.data(), 4, n);
    return s.readNearData(frame.data(), 4, a.mNearFrameSamples);
  };
  LogCapture log;
  ASSERT_GT(feed(960), 0);
  EXPECT_TRUE(log.has("init near resampler from[48000]to[16000]"));
  EXPECT_EQ(s.nearSetSize(), 2u);
  // The output set is there after a near read alone; no output had to be written first.
  EXPECT_EQ(s.outSetSize(), 2u);

  // Only the attributes change and the stage is not told; it notices at the next read. Rate and
  // frame size must change together, and the block fed becomes 441 * 2 = 882.
  a.mNearSampleRate = 44100;
  a.mInNearFrameSize = 441;
  ASSERT_GT(feed(882), 0);
  EXPECT_TRUE(log.has("init near resampler from[44100]to[16000]"));

  a.mNearChannels = 1;
  a.mNearFrameSamples = 160;
  ASSERT_GT(feed(441), 0);
  EXPECT_EQ(s.nearSetSize(), 1u);
  EXPECT_EQ(s.outSetSize(), 1u);

  a.mTargetSampleRate = 32000;
  a.mTargetFrameSize = 320;
  a.mNearFrameSamples = 320;
  log.clear();
  ASSERT_GT(feed(441), 0);
  EXPECT_TRUE(log.has("init near resampler from[44100]to[32000]"));

  // Device and pipeline rate now match, so the next read drops both sets.
  a.mNearSampleRate = 32000;
  a.mInNearFrameSize = 320;
  ASSERT_GT(feed(320), 0);
  EXPECT_EQ(s.nearSetSize(), 0u);
  EXPECT_EQ(s.outSetSize(), 0u);
}

TEST_F(StageTest, FarResamplingAndMissingFarStream) {
  QKCommAttribute a = format(48000, 2, 16000, 48000, 2);
  QKStreamResampleProcess s(&a);
  std::vector<float> frame(320, -1.0f);
  // Nothing queued: a frame of zeros.
  EXPECT_EQ(s.readFarData(frame.data(), 4, 320), 320);
  for (float v : frame) ASSERT_EQ(v, 0.0f);
  // A read that found nothing queued has still set up one resampler per far channel.
  EXPECT_EQ(s.farSetSize(), 2u);
  const int blocks = 40;
  auto in = vptest::sine(1000, 48000, 2, 480 * blocks);
  std::vector<float> ch0;
  for (int b = 0; b < blocks; ++b) {
    s.writeFarData(in.data() + b * 960, 4, 960);
    ASSERT_EQ(s.readFarData(frame.data(), 4, 320), 320);
    ch0.insert(ch0.end(), frame.begin(), frame.begin() + 160);
  }
  // Leaves out the first ten frames of 160 samples, where the filters are still settling.
  std::vector<float> steady(ch0.begin() + 1600, ch0.end());
  EXPECT_NEAR(vptest::frequency(steady, 16000), 1000.0, 1.0);
  EXPECT_NEAR(vptest::rms(steady), 0.5 / std::sqrt(2.0), 0.005);
  // No far channels at all: the reference is silence, without complaint.
  a.mFarChannels = 0;
  LogCapture log(LOG_WARN);
  std::fill(frame.begin(), frame.end(), -1.0f);
  EXPECT_EQ(s.readFarData(frame.data(), 4, 160), 160);
  for (size_t i = 0; i < 160; ++i) ASSERT_EQ(frame[i], 0.0f);
  EXPECT_EQ(log.text(), "");
}

TEST_F(StageTest, DumpStageOptionsSwitchDumps) {
  QKCommAttribute a = format(48000, 2, 16000);
  QKStreamDumpProcess s(&a);
  EXPECT_FALSE(s.dumpManager().enabled());
  s.setOption("DUMP_KEY_DEBUG_OPTION", "true");
  EXPECT_TRUE(s.dumpManager().enabled());
  // Only the exact lowercase "true" switches dumping on; this other spelling switches it off
  // again.
  s.setOption("DUMP_KEY_DEBUG_OPTION", "TRUE");
  EXPECT_FALSE(s.dumpManager().enabled());
  s.setOption("DUMP_KEY_DEBUG_DIR", "C:\\QorvakDump");
  EXPECT_EQ(s.dumpManager().dir(), "C:\\QorvakDump");
  // An unknown key leaves the settings alone.
  s.setOption("OTHER", "x");
  EXPECT_EQ(s.dumpManager().dir(), "C:\\QorvakDump");
}

}  // namespace
