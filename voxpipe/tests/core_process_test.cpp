// The core process: pipeline cache, formats taken from the pipeline, and
// frames that must never overrun the buffers on either side of the host.
#include "QKCoreProcess.h"
#include "QKProcessAsync.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_root.h"
#include "voxpipe_test_util.h"

namespace {

using vptest::LogCapture;

class CoreTest : public ::testing::Test {
 protected:
  qktest::ScopedRoot root;
  vptest::QuietLog quiet;
  QKCommAttribute attr;
};

TEST(CoreHash, Fnv1a64) {
  EXPECT_EQ(QKCoreProcess::hashPipeline(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(QKCoreProcess::hashPipeline("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(QKCoreProcess::hashPipeline("foobar"), 0x85944171f73967e8ULL);
}

TEST_F(CoreTest, SameTextReusesItsPipelineChangedTextBuildsAnother) {
  QKCoreProcess core(&attr);
  const std::string a = vptest::doc({});
  const std::string b = a + " ";
  LogCapture log;
  EXPECT_TRUE(core.resetPipeline(a.c_str()));
  ModuleManager* first = core.currentPipeline();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(log.has("new pipe :1"));
  log.clear();
  EXPECT_FALSE(core.resetPipeline(std::string(a).c_str()));
  EXPECT_TRUE(log.has("new pipe :0"));
  EXPECT_EQ(core.pipelineCount(), 1u);
  EXPECT_EQ(core.currentPipeline(), first);

  EXPECT_TRUE(core.resetPipeline(b.c_str()));
  EXPECT_EQ(core.pipelineCount(), 2u);
  EXPECT_NE(core.currentPipeline(), first);
  EXPECT_FALSE(core.resetPipeline(a.c_str()));
  EXPECT_EQ(core.currentPipeline(), first);
  EXPECT_EQ(core.pipelineCount(), 2u);
  EXPECT_FALSE(core.resetPipeline(nullptr));
}

TEST_F(CoreTest, PipelineFormatReachesTheAttributes) {
  QKCoreProcess core(&attr);
  vptest::DocSpec s;
  s.rate = 16000;
  s.mic = 2;
  s.ref = 1;
  core.resetPipeline(vptest::doc(s).c_str());
  EXPECT_EQ(attr.mTargetSampleRate, 16000);
  EXPECT_EQ(attr.mTargetFrameSize, 160);
  EXPECT_EQ(attr.mNearFrameSamples, 320);
  EXPECT_EQ(attr.mFarFrameSamples, 160);
  EXPECT_EQ(attr.mTargetBytesPerSample, 4);
  EXPECT_TRUE(core.canStep());

  s.dataType = "i16";
  core.resetPipeline(vptest::doc(s).c_str());
  EXPECT_EQ(attr.mTargetBytesPerSample, 2);
}

TEST_F(CoreTest, UnusablePipelinesCannotStep) {
  struct Case {
    const char* name;
    std::string text;
  };
  vptest::DocSpec big;
  big.mic = 8;
  big.frameMs = 20;  // 7680 samples per frame: more than the frame buffers hold
  const Case cases[] = {{"unbuilt", "{not json"}, {"oversize", vptest::doc(big)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QKCoreProcess core(&attr);
    core.resetPipeline(c.text.c_str());
    EXPECT_FALSE(core.canStep());
  }
}

TEST_F(CoreTest, StepBeforeAnyInputTouchesNothing) {
  QKCoreProcess core(&attr);
  core.resetPipeline(vptest::doc({}).c_str());
  int reads = 0;
  core.setNearReader([&](float*, size_t, size_t) { return ++reads, 0; });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(core.step(true));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(9));
  EXPECT_FALSE(core.step(false));
  EXPECT_EQ(reads, 0);
}

TEST_F(CoreTest, FrameReachesTheOutputWriterPlanar) {
  QKCoreProcess core(&attr);
  core.resetPipeline(vptest::doc({}).c_str());  // 48 kHz, 2 mics, 10 ms
  auto in = vptest::ramp(960);
  core.setNearReader([&](float* d, size_t unit, size_t count) {
    EXPECT_EQ(unit, 4u);
    EXPECT_EQ(count, 960u);
    std::copy(in.begin(), in.end(), d);
    return static_cast<int>(count);
  });
  std::vector<float> got;
  core.setOutputWriter([&](const float* d, size_t, size_t count) {
    got.assign(d, d + count);
    return static_cast<int>(count);
  });
  core.markInput();
  EXPECT_TRUE(core.step(false));
  EXPECT_EQ(got, in);
}

// A near format wider than the pipeline's output: the output frame holds
// one channel, the writer gets two with the missing one silent, and
// nothing is read past the output node's frame.
TEST_F(CoreTest, ShortOutputFrameIsPaddedNotOverread) {
  QKCoreProcess core(&attr);
  vptest::DocSpec s;
  s.mic = 1;
  core.resetPipeline(vptest::doc(s).c_str());
  attr.mNearChannels = 2;
  attr.mNearFrameSamples = 960;  // as a later set_channels(2) would make it
  auto in = vptest::ramp(960);
  core.setNearReader([&](float* d, size_t, size_t count) {
    std::copy(in.begin(), in.begin() + count, d);
    return static_cast<int>(count);
  });
  std::vector<float> got;
  core.setOutputWriter([&](const float* d, size_t, size_t count) {
    got.assign(d, d + count);
    return static_cast<int>(count);
  });
  LogCapture log(LOG_ERROR);
  core.markInput();
  core.step(false);
  core.step(false);
  ASSERT_EQ(got.size(), 960u);
  for (size_t i = 0; i < 480; ++i) ASSERT_EQ(got[i], in[i]);
  for (size_t i = 480; i < 960; ++i) ASSERT_EQ(got[i], 0.0f);
  EXPECT_EQ(log.count("missing part is silence"), 1u);
}

// The task counts its own worker threads (a count read from /proc would
// also see the threads of sanitizers and other tasks).
TEST(AsyncTask, WorkerStartsWithTheTaskAndIsJoinedWithIt) {
  qktest::ScopedRoot root;
  vptest::QuietLog quiet;
  const int before = QKProcessAsync::runningWorkers();
  auto first = std::make_unique<QKProcessAsync>();
  auto second = std::make_unique<QKProcessAsync>();
  EXPECT_EQ(QKProcessAsync::runningWorkers(), before + 2);
  first.reset();
  EXPECT_EQ(QKProcessAsync::runningWorkers(), before + 1);
  second.reset();
  EXPECT_EQ(QKProcessAsync::runningWorkers(), before);
}

// Parameter texts and switches apply in the order they were posted, and
// only when the frame side applies them.
TEST_F(CoreTest, PostedChangesApplyInOrderBetweenFrames) {
  QKCoreProcess core(&attr);
  const std::string a = vptest::gainDoc(48000, 2, 10, 1.0);
  const std::string b = vptest::gainDoc(48000, 2, 10, 3.0);
  core.resetPipeline(a.c_str());
  ModuleManager* first = core.currentPipeline();
  EXPECT_TRUE(core.postReset(b.c_str()));
  core.postParameter("{\"test_gain\":{\"gain\":0.5}}");
  EXPECT_EQ(core.currentPipeline(), first) << "nothing changes before the frame side applies it";
  EXPECT_EQ(core.requestedState(), QKCoreProcess::State::kReady);
  core.applyPending();
  EXPECT_NE(core.currentPipeline(), first);

  auto in = vptest::ramp(960);
  core.setNearReader([&](float* d, size_t, size_t count) {
    std::copy(in.begin(), in.begin() + count, d);
    return static_cast<int>(count);
  });
  std::vector<float> got;
  core.setOutputWriter([&](const float* d, size_t, size_t count) {
    got.assign(d, d + count);
    return static_cast<int>(count);
  });
  core.markInput();
  ASSERT_TRUE(core.step(false));
  ASSERT_EQ(got.size(), 960u);
  for (size_t i = 0; i < 960; ++i) ASSERT_EQ(got[i], in[i] * 0.5f) << "gain of the second pipeline, then the parameter";
  // Many posts while no frame side runs: every entry is applied once.
  for (int i = 0; i < 100; ++i) core.postParameter(i % 2 ? "{\"test_gain\":{\"gain\":2}}" : "{}");
  core.applyPending();
  ASSERT_TRUE(core.step(false));
  for (size_t i = 0; i < 960; ++i) ASSERT_EQ(got[i], in[i] * 2.0f);
}

}  // namespace
