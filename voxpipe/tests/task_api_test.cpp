// The exported task interface, driven only through its C functions.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "qorvak_voxpipe.h"
#include "test_root.h"
#include "voxpipe_test_util.h"

namespace {

using namespace std::chrono_literals;
using vptest::LogCapture;

// Fixture for the tests below. Handles made through make() or task() are raw pointers owned by the
// library's registry, so the fixture keeps a copy of each and deletes it in TearDown, which also
// runs after a fatal assertion has cut a test short.
class TaskApi : public ::testing::Test {
 protected:
  void SetUp() override { log_set_level(LOG_WARN); }
  void TearDown() override {
    // The loop variable is a reference because a successful delete nulls the handle it is given.
    // Entries that are already null belong to tasks the test deleted itself.
    for (void*& t : tasks_)
      if (t) qorvak_delete_qktask(&t);
  }
  // Builds a registry key from the running test's full name, for example
  // "TaskApi.TasksAreFoundByKey". In parameterized tests gtest puts the parameter's name into the
  // test name, so the cases get different keys without a suffix.
  std::string key(const char* suffix = "") const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name() + suffix;
  }
  // The registry returns the existing task when a key is used again. A test that wants two tasks
  // must therefore pass different suffixes, or it gets one handle twice and tasks_ lists it twice.
  void* make(bool async, const char* suffix = "") {
    void* t = qorvak_new_qktask(key(suffix).c_str(), async ? 1 : 0);
    tasks_.push_back(t);
    return t;
  }
  // Creates a task that is ready to run. The stream formats are set before the document, so the
  // pipeline is built against the final rates and channel counts. farRate is looked at only when
  // farChannels is above zero; otherwise the far format is left unset.
  void* task(bool async, int rate, int channels, const std::string& doc, int farRate = 0,
             int farChannels = 0, const char* suffix = "") {
    void* t = make(async, suffix);
    qorvak_set_samplerate(t, rate);
    qorvak_set_channels(t, channels);
    if (farChannels > 0) {
      qorvak_set_far_samplerate(t, farRate);
      qorvak_set_far_channels(t, farChannels);
    }
    qorvak_reset_pipeline(t, doc.c_str());
    return t;
  }

  // Runs the recording block by block through a synchronous task.
  static std::vector<float> runSync(void* t, const std::vector<float>& nearData, size_t block,
                                    const std::vector<float>* farData = nullptr,
                                    size_t farBlock = 0) {
    // The filler value shows up in comparisons if a call leaves part of its block unwritten. Input
    // left over after the last whole block is not processed and keeps the filler too.
    std::vector<float> out(nearData.size(), -7.0f);
    // Sizes count samples over all channels: 960 is 480 stereo frames, 10 ms at 48 kHz. Near block
    // b is paired with the far samples starting at b * farBlock, so farData must hold as many far
    // blocks as nearData has near blocks.
    for (size_t i = 0, b = 0; i + block <= nearData.size(); i += block, ++b) {
      const float* f = farData ? farData->data() + b * farBlock : nullptr;
      // This has to be EXPECT: gtest's ASSERT macros return without a value and do not compile in
      // a function that returns a vector.
      EXPECT_EQ(qorvak_audio_process_float(t, nearData.data() + i, block, f, f ? farBlock : 0,
                                           out.data() + i),
                static_cast<int>(block));
    }
    return out;
  }

  // Writes the recording and collects everything the worker delivers.
  static std::vector<float> runAsync(void* t, const std::vector<float>& nearData, size_t block,
                                     const std::vector<float>* farData = nullptr,
                                     size_t farBlock = 0) {
    std::vector<float> out;
    std::vector<float> buf(block);
    // Reads at most one block without padding. The call may deliver fewer samples than asked for,
    // or none, so only the first got samples of buf are appended; the rest are left from an
    // earlier read.
    auto collect = [&] {
      int got = qorvak_read_buffer(t, buf.data(), buf.size(), nullptr, false);
      out.insert(out.end(), buf.begin(), buf.begin() + got);
      return got;
    };
    for (size_t i = 0, b = 0; i + block <= nearData.size(); i += block, ++b) {
      if (farData) {
        // The far block is queued ahead of its near block, so the reference is already there when
        // the worker can start on the near audio.
        EXPECT_TRUE(qorvak_write_farend_audio(t, farData->data() + b * farBlock, farBlock));
      }
      EXPECT_TRUE(qorvak_write_audio(t, nearData.data() + i, block));
      // Stay a few blocks ahead of the worker, as a paced device would.
      while (i + block - out.size() > 20 * block) {
        // i + block is the number of samples written so far. With blocks of 960 the writer pauses
        // here while more than 19200 samples are still to come back, which keeps the queues from
        // overflowing and dropping audio.
        if (collect() == 0) std::this_thread::sleep_for(1ms);
      }
    }
    // The rest of the output arrives after the last write. If some of it is lost the loop gives up
    // after 10 s and returns a short vector, which is why callers compare sizes before they look
    // at samples.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.size() < nearData.size() && std::chrono::steady_clock::now() < deadline)
      if (collect() == 0) std::this_thread::sleep_for(1ms);
    return out;
  }

  // Members are constructed before SetUp and destroyed after TearDown, so root_ is in place for as
  // long as the tasks in tasks_ exist.
  qktest::ScopedRoot root_;
  // A test that deletes one of these handles itself must null its entry, as TasksAreFoundByKey
  // does.
  std::vector<void*> tasks_;
};

// --- registry and handles ----------------------------------------------------

TEST_F(TaskApi, TasksAreFoundByKey) {
  // The exact string is pinned, so a library version change has to be made here as well.
  EXPECT_STREQ(qorvak_lib_ver(), "0.8.5_300c29b_dev");
  EXPECT_EQ(qorvak_new_qktask(nullptr, 0), nullptr);
  EXPECT_EQ(qorvak_get_qktask(nullptr), nullptr);
  // A lookup does not create the task; the key stays unknown until make() runs.
  EXPECT_EQ(qorvak_get_qktask(key().c_str()), nullptr);
  LogCapture log;
  void* t = make(false);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(qorvak_new_qktask(key().c_str(), 1), t) << "the kind of a second call is ignored";
  // The line is logged per call, including the second one that only found the existing task. The
  // call with the null key does not count, as it came before the capture began.
  EXPECT_EQ(log.count("creat qktask"), 2u);
  EXPECT_EQ(qorvak_get_qktask(key().c_str()), t);
  EXPECT_EQ(qorvak_get_qktask((key() + "X").c_str()), nullptr);
  void* other = make(true, "async");
  EXPECT_NE(other, t);

  // Deletion nulls the pointer it is handed, so a copy is passed and t keeps the old address for
  // comparison.
  void* h = t;
  EXPECT_TRUE(qorvak_delete_qktask(&h));
  EXPECT_EQ(h, nullptr);
  // make() stored this handle first, so it is entry 0. Nulling it keeps TearDown from passing a
  // deleted handle.
  tasks_[0] = nullptr;
  EXPECT_EQ(qorvak_get_qktask(key().c_str()), nullptr);
  log.clear();
  // h is null since the first delete. The "(nil)" in the expected message is how glibc prints a
  // null pointer with %p.
  EXPECT_FALSE(qorvak_delete_qktask(&h));
  EXPECT_TRUE(log.has("ptr is invalid !!! ptr =(nil)"));
}

// A summary line holds the function name, the argument expressions as written in the source, and
// then their values, with a trailing space. Renaming an argument in the library therefore changes
// the expected text. Handles appear as unsigned decimal numbers.
TEST_F(TaskApi, SummaryLinesNameTheArguments) {
  void* t = make(false);
  LogCapture log;
  qorvak_set_delay_ms(t, 0);
  char expect[128];
  std::snprintf(expect, sizeof expect, "qorvak_set_delay_ms , (uint64_t) qkTask, delay_ms : %llu 0 ",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(t)));
  EXPECT_TRUE(log.has(expect)) << log.text();
  qorvak_reset_kws_state(t);
  // This function has a single argument, yet its line carries the handle twice, so the value is
  // formatted twice as well.
  std::snprintf(expect, sizeof expect, "qorvak_reset_kws_state , (uint64_t) qkTask, qkTask : %llu %llu ",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(t)),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(t)));
  EXPECT_TRUE(log.has(expect)) << log.text();
}

// Unknown handles are refused by the registry, without reading through
// them: a deleted task, a foreign block that even carries the magic value.
TEST_F(TaskApi, BadHandlesAreRefusedEverywhere) {
  // Created directly instead of through make(), so that tasks_ does not hold a handle that is
  // about to become stale.
  void* stale = qorvak_new_qktask(key("stale").c_str(), 1);
  // The delete nulls victim, while stale keeps the address of the deleted task for the cases
  // below.
  void* victim = stale;
  ASSERT_TRUE(qorvak_delete_qktask(&victim));
  std::vector<uint32_t> foreign(1024, 0x12345678u);
  struct Case {
    const char* name;
    void* handle;
  };
  const Case cases[] = {{"null", nullptr}, {"stale", stale}, {"foreign", foreign.data()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LOG_ERROR);
    // The filler in out shows whether a refused call wrote to the caller's buffer; it is checked
    // after the whole series of calls.
    std::vector<float> in(960, 0.25f), out(960, -3.0f);
    EXPECT_FALSE(qorvak_start_task(c.handle));
    EXPECT_FALSE(qorvak_stop_task(c.handle, true));
    EXPECT_FALSE(qorvak_clean_buffer(c.handle, 3));
    EXPECT_EQ(qorvak_audio_process_float(c.handle, in.data(), 960, nullptr, 0, out.data()), -1);
    EXPECT_FALSE(qorvak_write_audio(c.handle, in.data(), 960));
    EXPECT_FALSE(qorvak_write_farend_audio(c.handle, in.data(), 960));
    // Padding is requested here, yet an unknown handle gives 0 samples and no zeros, unlike an
    // empty queue of a real task.
    EXPECT_EQ(qorvak_read_buffer(c.handle, out.data(), 960, nullptr, true), 0);
    EXPECT_FALSE(qorvak_set_enable_log(c.handle, 0));
    EXPECT_FALSE(qorvak_set_howling_detect_callback(c.handle, nullptr, nullptr));
    qorvak_reset_pipeline(c.handle, vptest::doc({}).c_str());
    qorvak_set_samplerate(c.handle, 48000);
    qorvak_set_channels(c.handle, 2);
    qorvak_set_far_samplerate(c.handle, 48000);
    qorvak_set_far_channels(c.handle, 2);
    qorvak_set_delay_ms(c.handle, 20);
    qorvak_set_module_parameter(c.handle, "{}");
    qorvak_set_sdk_parameter(c.handle, "{}");
    qorvak_reset_kws_state(c.handle);
    qorvak_set_dump_audio_dir(c.handle, "C:\\QorvakDump");
    qorvak_set_enable_dump_audio(c.handle, true);
    for (float v : out) ASSERT_EQ(v, -3.0f);
    // One message per call: nine calls whose result is checked and eleven that return nothing.
    // Adding or removing a call above means changing this number.
    EXPECT_EQ(log.count("ptr is invalid !!!"), 20u);
    EXPECT_TRUE(log.has("[call:qorvak_stop_task]ptr is invalid !!! ptr ="));
    EXPECT_TRUE(log.has("[call:qorvak_reset_kws_state]ptr is invalid !!! ptr ="));
    void* h = c.handle;
    EXPECT_FALSE(qorvak_delete_qktask(&h));
    // A refused delete leaves the caller's pointer alone; only a successful one nulls it.
    EXPECT_EQ(h, c.handle);
    for (uint32_t v : foreign) ASSERT_EQ(v, 0x12345678u);
  }
}

// The handles are valid here but the call belongs to the other kind of task. The results differ by
// function, so each one is pinned separately.
TEST_F(TaskApi, CallsOfTheOtherKindAreRefused) {
  void* a = task(true, 48000, 2, vptest::doc({}));
  std::vector<float> in(960, 0.5f), out(960, -2.0f);
  // The result is 0 and not -1, which is kept for unknown handles. The output buffer stays
  // untouched, with no copy of the input.
  EXPECT_EQ(qorvak_audio_process_float(a, in.data(), 960, nullptr, 0, out.data()), 0);
  for (float v : out) ASSERT_EQ(v, -2.0f);
  void* s = task(false, 48000, 2, vptest::doc({}), 0, 0, "sync");
  LogCapture log(LOG_WARN);
  // The write reports true on a synchronous task, so only the log line tells the caller that the
  // call does not apply.
  EXPECT_TRUE(qorvak_write_audio(s, in.data(), 960));
  EXPECT_TRUE(log.has("you are sync process,can't invoke [QKProcessSync::writeNearData]"));
  EXPECT_TRUE(qorvak_start_task(s));
  EXPECT_FALSE(qorvak_set_howling_detect_callback(s, nullptr, nullptr));
}

// --- synchronous processing ------------------------------------------------

TEST_F(TaskApi, SyncWithoutFormatOrWithWrongSizesCopiesInput) {
  void* t = make(false);
  std::vector<float> in = vptest::ramp(3842), out(3842, 0.0f);
  LogCapture log(LOG_ERROR);
  // Without a format the call still reports the full count and hands the input back, so a caller
  // that plays out gets usable audio.
  EXPECT_EQ(qorvak_audio_process_float(t, in.data(), 960, nullptr, 0, out.data()), 960);
  EXPECT_TRUE(log.has("please set sample rate first"));
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + 960, out.begin()));

  qorvak_set_samplerate(t, 48000);
  qorvak_set_channels(t, 2);
  qorvak_reset_pipeline(t, vptest::gainDoc(48000, 2, 10, 0.5).c_str());
  // Not whole stereo frames; larger than any 10 ms block the stages take.
  for (size_t count : {959u, 3842u}) {
    // 959 is odd and cannot be stereo. 3842 is even but two samples above 3840, which is 10 ms at
    // 48 kHz with 8 channels.
    SCOPED_TRACE(count);
    // Cleared for each size, so that samples copied by an earlier call cannot satisfy the
    // comparison.
    std::fill(out.begin(), out.end(), 0.0f);
    EXPECT_EQ(qorvak_audio_process_float(t, in.data(), count, nullptr, 0, out.data()),
              static_cast<int>(count));
    // The document has a gain of 0.5, so an exact match with the input proves that the block went
    // around the pipeline.
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + count, out.begin()));
  }
  EXPECT_TRUE(log.has("Write too much or too little at once."));
  // Sizes inside the window are processed (gain 0.5 shows it).
  for (size_t count : {960u, 1920u}) {
    SCOPED_TRACE(count);
    // Empties the queues with no muted frames, so the second size does not start on audio left
    // from the first.
    qorvak_clean_buffer(t, 0);
    EXPECT_EQ(qorvak_audio_process_float(t, in.data(), count, nullptr, 0, out.data()),
              static_cast<int>(count));
    for (size_t i = 0; i < count; ++i) ASSERT_FLOAT_EQ(out[i], in[i] * 0.5f);
  }
}

// The comparison is exact over 20 blocks, so the path adds no latency, gain or rounding when the
// document does nothing.
TEST_F(TaskApi, SyncPassthroughReturnsTheBlockAtOnce) {
  void* t = task(false, 48000, 2, vptest::doc({}));
  auto in = vptest::ramp(960 * 20);
  EXPECT_EQ(runSync(t, in, 960), in);
}

// A module with 20 ms frames holds the first 10 ms block back: the first
// call returns zeros, after that the output lags by exactly one block.
TEST_F(TaskApi, SyncOutputStartsWithZerosWhileThePipelineCatchesUp) {
  // Call 1 supplies 10 ms, too little for a frame, and returns zeros. Call 2 completes the 20 ms
  // frame and returns block 0, with block 1 left waiting. Call 3 returns block 1 while its own
  // input is held, and so on, one block behind.
  void* t = task(false, 48000, 2, vptest::gainDoc(48000, 2, 20, 1.0));
  auto in = vptest::ramp(960 * 10);
  auto out = runSync(t, in, 960);
  for (size_t i = 0; i < 960; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  for (size_t i = 960; i < out.size(); ++i) ASSERT_EQ(out[i], in[i - 960]) << i;
}

TEST_F(TaskApi, DelayLineDelaysTheNearStream) {
  void* t = task(false, 48000, 2, vptest::doc({}));
  // 20 ms at 48 kHz is 960 frames, or 1920 stereo samples. The output therefore starts with two
  // blocks of zeros, and sample 1920 of the output is sample 0 of the input.
  qorvak_set_delay_ms(t, 20);
  qorvak_set_delay_ms(t, 0);    // leaves the delay in place
  qorvak_set_delay_ms(t, 101);  // too large: leaves the delay in place
  // A negative delay is ignored too, so the 20 ms set first is what the run below has to show.
  qorvak_set_delay_ms(t, -5);
  auto in = vptest::ramp(960 * 10);
  auto out = runSync(t, in, 960);
  for (size_t i = 0; i < 1920; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  for (size_t i = 1920; i < out.size(); ++i) ASSERT_EQ(out[i], in[i - 1920]) << i;
}

// A delay whose line would not hold it plus one block is refused and the
// earlier delay stays.
TEST_F(TaskApi, DelayThatDoesNotFitIsRefused) {
  void* t = task(false, 48000, 2, vptest::doc({}));
  qorvak_set_delay_ms(t, 20);
  qorvak_set_samplerate(t, 192000);
  qorvak_set_channels(t, 8);
  LogCapture log(LOG_ERROR);
  // At this format 100 ms is 19200 frames of 8 channels, 153600 samples, against 1920 for the
  // delay set above. The same 100 ms would need far less room at 48 kHz stereo, so the check
  // depends on the current format.
  qorvak_set_delay_ms(t, 100);
  EXPECT_TRUE(log.has("delay kept")) << log.text();
  // The format goes back to 48 kHz stereo so that the kept delay can be measured as 1920 samples.
  qorvak_set_samplerate(t, 48000);
  qorvak_set_channels(t, 2);
  qorvak_reset_pipeline(t, vptest::doc({}).c_str());
  auto in = vptest::ramp(960 * 6);
  auto out = runSync(t, in, 960);
  for (size_t i = 0; i < 1920; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  for (size_t i = 1920; i < out.size(); ++i) ASSERT_EQ(out[i], in[i - 1920]) << i;
}

// Muting replaces audio instead of shifting it. Blocks 1 to 3 come out as zeros and their input is
// gone, and block 4 carries its own input, not that of block 1.
TEST_F(TaskApi, CleanBufferMutesTheNextFrames) {
  void* t = task(false, 48000, 2, vptest::doc({}));
  auto in = vptest::ramp(960 * 8);
  std::vector<float> out(960);
  ASSERT_EQ(qorvak_audio_process_float(t, in.data(), 960, nullptr, 0, out.data()), 960);
  EXPECT_TRUE(qorvak_clean_buffer(t, 3));
  for (int b = 1; b < 8; ++b) {
    SCOPED_TRACE(b);
    ASSERT_EQ(qorvak_audio_process_float(t, in.data() + b * 960, 960, nullptr, 0, out.data()), 960);
    if (b <= 3) {
      for (float v : out) ASSERT_EQ(v, 0.0f);
    } else {
      ASSERT_TRUE(std::equal(out.begin(), out.end(), in.begin() + b * 960));
    }
  }
}

// A 20 ms block is two 10 ms blocks, not a 96 kHz stream: a 5 kHz tone
// (inside the 16 kHz pipeline's band, outside a band that a misread rate
// would leave) passes at full level.
TEST_F(TaskApi, TwentyMillisecondBlocksKeepTheStreamRate) {
  // Read as 10 ms, 960 frames would mean 96 kHz and the 5 kHz tone would pass for 10 kHz. That is
  // above the 8 kHz a 16 kHz pipeline can carry, so the resampler would remove it and the level
  // check would fail.
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    void* t = task(async, 48000, 2, vptest::doc(vptest::DocSpec().at(16000)), 0, 0,
                   async ? "async" : "sync");
    const size_t frames = 960 * 40;
    auto in = vptest::sine(5000, 48000, 2, frames);
    auto out = async ? runAsync(t, in, 1920) : runSync(t, in, 1920);  // 20 ms at a time
    ASSERT_EQ(out.size(), in.size());
    // The first 4800 frames, 100 ms, are skipped so that resampler start-up does not disturb the
    // measurement.
    auto ch = vptest::channel(out, 2, 0, 4800);
    EXPECT_NEAR(vptest::frequency(ch, 48000), 5000.0, 5.0);
    // A sine with amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354. The result is the level
    // change in dB; 0.2 dB allows a deviation of about 2.3 percent.
    EXPECT_NEAR(20 * std::log10(vptest::rms(ch) / (0.5 / std::sqrt(2.0))), 0.0, 0.2);
  }
}

struct RateCase {
  const char* name;
  bool async;
  int channels;
};
// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure report shows the raw bytes of the struct instead of the case name.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }


class SineThrough16k : public TaskApi, public ::testing::WithParamInterface<RateCase> {};

// A 1 kHz sine at the device rate through a 16 kHz pipeline keeps its
// frequency and level; 44.1 kHz blocks of 441 frames retune a task that
// was set to 48 kHz.
TEST_P(SineThrough16k, KeepsFrequencyAndLevel) {
  const RateCase& rc = GetParam();
  for (int rate : {48000, 44100}) {
    SCOPED_TRACE(rate);
    // Both tasks of the loop stay alive until TearDown, so the rate goes into the key to keep them
    // apart.
    const std::string suffix = std::to_string(rate);
    void* t = task(rc.async, 48000, rc.channels, vptest::doc(vptest::DocSpec().at(16000).mics(rc.channels)),
                   0, 0, suffix.c_str());
    // 10 ms of interleaved samples: 960 for 48 kHz stereo, 882 for 44.1 kHz stereo and 441 for
    // 44.1 kHz mono.
    const size_t block = static_cast<size_t>(rate / 100) * rc.channels;
    auto in = vptest::sine(1000, rate, rc.channels, static_cast<size_t>(rate / 100) * 60);
    // The synchronous task is told about 44.1 kHz before its first block. The asynchronous one is
    // still set to 48 kHz and has to work out the rate from the size of its blocks.
    if (!rc.async && rate != 48000) qorvak_set_samplerate(t, rate);
    auto out = rc.async ? runAsync(t, in, block) : runSync(t, in, block);
    ASSERT_EQ(out.size(), in.size());
    for (int c = 0; c < rc.channels; ++c) {
      auto ch = vptest::channel(out, rc.channels, c, rate / 100 * 10);
      EXPECT_NEAR(vptest::frequency(ch, rate), 1000.0, 1.0);
      EXPECT_NEAR(20 * std::log10(vptest::rms(ch) / (0.5 / std::sqrt(2.0))), 0.0, 0.1);
    }
  }
}

// The returned name becomes part of the test name and thus of the registry key. gtest accepts only
// letters, digits and underscores here, and the names must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Kinds, SineThrough16k,
                         ::testing::Values(RateCase{"sync_stereo", false, 2},
                                           RateCase{"async_stereo", true, 2},
                                           RateCase{"async_mono", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- asynchronous processing -----------------------------------------------

TEST_F(TaskApi, AsyncDeliversWhatSyncDelivers) {
  // Both tasks get the same document and the same block sizes, and the outputs are compared bit
  // for bit. The worker thread may change when audio arrives but not its values.
  const std::string d = vptest::doc(vptest::DocSpec().at(16000));
  void* s = task(false, 48000, 2, d, 0, 0, "sync");
  void* a = task(true, 48000, 2, d, 0, 0, "async");
  auto in = vptest::sine(440, 48000, 2, 480 * 100, 0.3);
  auto syncOut = runSync(s, in, 960);
  auto asyncOut = runAsync(a, in, 960);
  ASSERT_EQ(asyncOut.size(), syncOut.size());
  EXPECT_EQ(asyncOut, syncOut);
}

TEST_F(TaskApi, AsyncPaddedReadNeverWaits) {
  void* a = task(true, 48000, 2, vptest::doc({}));
  std::vector<float> out(960, -1.0f);
  // The queue is empty because nothing was written. With padding the full count comes back as
  // zeros; without it, as below, the count is 0.
  EXPECT_EQ(qorvak_read_buffer(a, out.data(), 960, nullptr, true), 960);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(qorvak_read_buffer(a, out.data(), 960, nullptr, false), 0);
}

// --- never blocking the caller ------------------------------------------------

struct StuckCase {
  const char* name;
  std::string doc;
  int channels;
  bool fails;  // the pipeline cannot run: input copied, result 0
};
void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }


class NeverStuck : public TaskApi, public ::testing::WithParamInterface<StuckCase> {};

// Pipelines whose steps take nothing: the synchronous call returns every
// block (zeros) and the queue that fills up loses its oldest audio; the
// same for an asynchronous caller that writes without reading.
TEST_P(NeverStuck, CallerNeverWaitsForGood) {
  const StuckCase& c = GetParam();
  void* s = task(false, 48000, c.channels, c.doc, 0, 0, "sync");
  void* a = task(true, 48000, c.channels, c.doc, 0, 0, "async");
  // 10 ms at 48 kHz: 960 samples for the stereo cases and 3840 for the one with 8 channels.
  const size_t block = 480 * c.channels;
  auto in = vptest::ramp(block);
  std::vector<float> out(block);
  // The calls run on a thread of their own so that the wait below can put a limit on them. The
  // destructor of a std::async future waits for its thread, so the buffers captured by reference
  // outlive their use even when the wait times out.
  auto run = std::async(std::launch::async, [&] {
    // The queues hold 170 blocks of 8 channels or 680 stereo blocks, so 800 blocks pass the limit
    // in both layouts.
    for (int i = 0; i < 800; ++i) {
      EXPECT_EQ(qorvak_audio_process_float(s, in.data(), block, nullptr, 0, out.data()),
                c.fails ? 0 : static_cast<int>(block));
      EXPECT_TRUE(qorvak_write_audio(a, in.data(), block));
    }
  });
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "a task blocked its caller";
}

// micMismatch pairs a one-microphone document with a two-channel task. It still reports the full
// count, as passthrough does, while the other three cases report 0.
INSTANTIATE_TEST_SUITE_P(
    Pipelines, NeverStuck,
    ::testing::Values(StuckCase{"unbuilt", "{broken", 2, true},
                      StuckCase{"oversizeFrame", vptest::doc(vptest::DocSpec().mics(8).frame(20)), 8, true},
                      StuckCase{"shortSamples", vptest::doc(vptest::DocSpec().type("i16")), 2, true},
                      StuckCase{"micMismatch", vptest::doc(vptest::DocSpec().at(16000).mics(1)), 2, false},
                      StuckCase{"passthrough", vptest::doc({}), 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An asynchronous caller that stops reading: the output queue loses its
// oldest audio and the newest stays readable.
TEST_F(TaskApi, AsyncOutputOverflowKeepsNewestAudio) {
  void* a = task(true, 48000, 2, vptest::doc({}));
  // The queues are sized for 170 blocks of 8 channels: 680 stereo blocks.
  const int blocks = 800;
  LogCapture log(LOG_WARN);
  for (int b = 0; b < blocks; ++b) {
    // The second argument gives each block its own content, which makes the newest block
    // recognizable at the end.
    auto in = vptest::ramp(960, float(b));
    ASSERT_TRUE(qorvak_write_audio(a, in.data(), 960));
    // The short pause lets the worker move blocks on, so that the output queue is the one that
    // fills and not the input queue.
    std::this_thread::sleep_for(200us);
  }
  // Wait until the worker has taken everything.
  std::vector<float> all(3840 * 170);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int got = 0;
  std::vector<float> last(960);
  // The warning marks the first lost audio, not the end of the worker's job. That is why the loop
  // further down keeps reading until the newest block appears.
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    if (log.has("[output] queue is full")) break;
  }
  // Read until the newest block has come out: the worker may still be
  // taking the last ones, however late it runs.
  const auto newest = vptest::ramp(960, float(blocks - 1));
  std::vector<float> tail;
  deadline = std::chrono::steady_clock::now() + 20s;
  while (tail != newest && std::chrono::steady_clock::now() < deadline) {
    got = qorvak_read_buffer(a, all.data(), all.size(), nullptr, false);
    if (got > 0) {
      tail.insert(tail.end(), all.begin(), all.begin() + got);
      // Reads can end anywhere within a block, so tail is a sliding window over the last 960
      // samples. With 960 held and 1920 read it grows to 2880 and the first 1920 are dropped.
      if (tail.size() > newest.size()) tail.erase(tail.begin(), tail.end() - ptrdiff_t(newest.size()));
    }
    if (tail != newest) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(tail, newest);
  // With 800 blocks written and room for 680, about 120 can be lost, yet the warning must appear
  // once and not once per lost block.
  EXPECT_EQ(log.count("[output] queue is full"), 1u);
}

// --- far stream and parameters ------------------------------------------------

TEST_F(TaskApi, FarStreamReachesThePipelineResampled) {
  // The output node reads the reference, so the output is the far stream.
  const std::string d =
      vptest::doc(vptest::DocSpec().at(16000).mics(2).refs(2).out("input.ref.float.0"));
  void* s = task(false, 48000, 2, d, 48000, 2, "sync");
  void* a = task(true, 48000, 2, d, 48000, 2, "async");
  const size_t frames = 480 * 60;
  // The near signal is a ramp, unlike the far sine, so near audio leaking into the output would
  // upset the frequency and level checks.
  auto nearIn = vptest::ramp(frames * 2);
  auto farIn = vptest::sine(1000, 48000, 2, frames, 0.4);
  auto syncOut = runSync(s, nearIn, 960, &farIn, 960);
  auto asyncOut = runAsync(a, nearIn, 960, &farIn, 960);
  for (const auto* out : {&syncOut, &asyncOut}) {
    auto ch = vptest::channel(*out, 2, 1, 4800);
    EXPECT_NEAR(vptest::frequency(ch, 48000), 1000.0, 1.0);
    EXPECT_NEAR(vptest::rms(ch), 0.4 / std::sqrt(2.0), 0.005);
  }
  EXPECT_EQ(asyncOut, syncOut);
  // Without far audio the reference is zeros.
  auto silent = runSync(s, nearIn, 960);
  // The same task has just played far audio, so the first 100 ms are skipped to let what is left
  // of it run out.
  auto tail = vptest::channel(silent, 2, 0, 4800);
  EXPECT_LT(vptest::rms(tail), 1e-6);
}

TEST_F(TaskApi, ModuleParametersReachTheModules) {
  void* t = task(false, 48000, 2, vptest::gainDoc(48000, 2, 10, 1.0));
  auto in = vptest::ramp(960);
  std::vector<float> out(960);
  qorvak_audio_process_float(t, in.data(), 960, nullptr, 0, out.data());
  EXPECT_EQ(out, in);
  // The outer key names the module and the inner object holds its parameters. The change has to
  // take effect with the very next block.
  qorvak_set_module_parameter(t, "{\"test_gain\":{\"gain\":0.25}}");
  qorvak_audio_process_float(t, in.data(), 960, nullptr, 0, out.data());
  for (size_t i = 0; i < 960; ++i) ASSERT_FLOAT_EQ(out[i], in[i] * 0.25f);

  LogCapture log(LOG_TRACE);
  qorvak_reset_kws_state(t);
  // Trace level is captured for this line. The count of 3 matches the document's three entries:
  // input, test_gain and output.
  EXPECT_EQ(log.count("module_update_param {\"kws_frame_count\":0}"), 3u) << log.text();
  qorvak_set_module_parameter(t, nullptr);
  EXPECT_TRUE(log.has("qorvak_set_module_parameter must have value"));
  qorvak_reset_pipeline(t, nullptr);
  EXPECT_TRUE(log.has("pipelineJson must have value!!"));
}

// A frame is held inside its module: a reset and a parameter update return
// at once, and both apply before the next frame.
TEST_F(TaskApi, AsyncControlCallsWhileTheWorkerRuns) {
  const std::string held = vptest::gainDoc(48000, 2, 10, 2.0, 0, "test_block");
  const std::string next = vptest::gainDoc(48000, 2, 10, 1.0);
  void* a = task(true, 48000, 2, held);
  auto hold = vptest::pluginHook<void (*)(int)>(qktest::bin_dir(), "test_block", "test_block_test_hold");
  auto blocked =
      vptest::pluginHook<int (*)(int)>(qktest::bin_dir(), "test_block", "test_block_test_wait_blocked");
  ASSERT_TRUE(hold && blocked);
  // The two blocks differ in content, so the output read later can be traced to the second one.
  const auto first = vptest::ramp(960, 1.0f), second = vptest::ramp(960, 2.0f);

  // The hold is set before the write; otherwise the worker could finish the frame before it was in
  // force.
  hold(1);
  ASSERT_TRUE(qorvak_write_audio(a, first.data(), 960));
  if (!blocked(5000)) {
    // The module is released before the test fails, so that TearDown does not delete a task whose
    // worker is still held.
    hold(0);
    FAIL() << "the frame never reached the module";
  }
  auto calls = std::async(std::launch::async, [&] {
    qorvak_reset_pipeline(a, next.c_str());
    qorvak_set_module_parameter(a, "{\"test_gain\":{\"gain\":0.5}}");
  });
  // The outcome is stored and the hold released before it is asserted. Failing first would leave
  // the future's destructor waiting for calls that may themselves wait for the held frame.
  const bool returned = calls.wait_for(2s) == std::future_status::ready;
  hold(0);
  ASSERT_TRUE(returned) << "a control call waited for the frame";
  EXPECT_TRUE(qorvak_start_task(a));

  // The held frame belonged to the earlier pipeline, whose output the new
  // one drops; the next frame runs the new pipeline with the new gain.
  ASSERT_TRUE(qorvak_write_audio(a, second.data(), 960));
  std::vector<float> out;
  std::vector<float> buf(960);
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       out.size() < 960 && std::chrono::steady_clock::now() < deadline;) {
    const int got = qorvak_read_buffer(a, buf.data(), buf.size(), nullptr, false);
    out.insert(out.end(), buf.begin(), buf.begin() + got);
    if (got == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(out.size(), 960u);
  // The parameter was sent after the reset, so it must land on the new pipeline and override its
  // gain of 1.0. Output from the held pipeline would be the first block doubled.
  for (size_t i = 0; i < 960; ++i) ASSERT_EQ(out[i], second[i] * 0.5f) << i;
  std::this_thread::sleep_for(50ms);
  // Nothing further may arrive, which shows that the held frame's output was dropped and not just
  // late.
  EXPECT_EQ(qorvak_read_buffer(a, buf.data(), buf.size(), nullptr, false), 0);
}

// Resets, parameters and queue cleaning interleaved with running frames;
// afterwards the task runs the pipeline and gain last asked for.
TEST_F(TaskApi, AsyncControlCallsInterleaveWithFrames) {
  const std::string d1 = vptest::gainDoc(48000, 2, 10, 1.0);
  const std::string d2 = vptest::doc(vptest::DocSpec().at(16000));
  void* a = task(true, 48000, 2, d1);
  auto in = vptest::sine(500, 48000, 2, 480);
  std::vector<float> out(960);
  // The different strides make the control calls fall together in changing combinations. Resets
  // alternate between the documents: d2 at 0, d1 at 7, d2 at 14; at 35 a reset and a parameter
  // update follow each other directly. Results are not checked here, only the state afterwards.
  for (int i = 0; i < 300; ++i) {
    qorvak_write_audio(a, in.data(), 960);
    if (i % 7 == 0) qorvak_reset_pipeline(a, (i % 14 == 0 ? d2 : d1).c_str());
    if (i % 5 == 0) qorvak_set_module_parameter(a, "{\"test_gain\":{\"gain\":0.5}}");
    if (i % 11 == 0) qorvak_clean_buffer(a, 1);
    qorvak_read_buffer(a, out.data(), 960, nullptr, true);
    if (i % 3 == 0) std::this_thread::sleep_for(1ms);
  }
  qorvak_reset_pipeline(a, d1.c_str());
  // d1 may come back from the cache with the gain of 0.5 set in the loop, so the final gain is
  // sent after the reset.
  qorvak_set_module_parameter(a, "{\"test_gain\":{\"gain\":0.75}}");
  EXPECT_TRUE(qorvak_clean_buffer(a, 0));  // no muted frames left, empty queues
  auto tail = vptest::ramp(960 * 4);
  auto got = runAsync(a, tail, 960);
  ASSERT_EQ(got.size(), tail.size());
  for (size_t i = 0; i < tail.size(); ++i) ASSERT_EQ(got[i], tail[i] * 0.75f) << i;
}

// --- pipeline cache ------------------------------------------------------------

class PipelineCache : public TaskApi, public ::testing::WithParamInterface<bool> {};

// Four pipelines stay built; a fifth releases the least recently used one,
// and a pipeline switched back to keeps its modules' state.
TEST_P(PipelineCache, FifthDocumentReleasesTheLeastRecentlyUsed) {
  const bool async = GetParam();
  std::string d[5];
  // Document i has a gain of 1 + i, so the gain measured at the output tells which pipeline ran:
  // 2.0 for d[1], 5.0 for d[4].
  for (int i = 0; i < 5; ++i) d[i] = vptest::gainDoc(48000, 2, 10, 1.0 + i);
  void* t = task(async, 48000, 2, d[0]);
  auto created = vptest::pluginHook<int (*)()>(qktest::bin_dir(), "test_gain", "test_gain_test_created");
  auto released = vptest::pluginHook<int (*)()>(qktest::bin_dir(), "test_gain", "test_gain_test_released");
  ASSERT_TRUE(created && released);
  // The counters belong to the loaded module and include earlier tests, so only differences are
  // compared. The baseline already contains the module built for d[0].
  const int c0 = created(), r0 = released();
  auto run = [&](void* task) {
    auto in = vptest::ramp(960 * 3);
    return async ? runAsync(task, in, 960) : runSync(task, in, 960);
  };
  auto gainOf = [&](const std::vector<float>& out) {
    auto in = vptest::ramp(960 * 3);
    // A run of the wrong length gives -1, which matches no expected gain.
    return out.size() == in.size() ? out.back() / in.back() : -1.0f;
  };

  for (int i = 1; i < 4; ++i) qorvak_reset_pipeline(t, d[i].c_str());
  qorvak_reset_pipeline(t, d[0].c_str());  // d[1] is now the least recently used
  // This reaches the active pipeline, d[0], and serves as a mark: the document says 1.0, so a
  // later 0.25 proves that the module was kept and not rebuilt.
  qorvak_set_module_parameter(t, "{\"test_gain\":{\"gain\":0.25}}");
  EXPECT_EQ(created(), c0 + 3);
  EXPECT_EQ(released(), r0);

  qorvak_reset_pipeline(t, d[4].c_str());
  // The counters are read without waiting, so for an asynchronous task too the build and the
  // release must be done when the reset returns.
  EXPECT_EQ(created(), c0 + 4);
  EXPECT_EQ(released(), r0 + 1) << "the fifth document releases one pipeline";
  EXPECT_FLOAT_EQ(gainOf(run(t)), 5.0f);

  qorvak_reset_pipeline(t, d[0].c_str());  // cached: its module keeps gain 0.25
  EXPECT_EQ(created(), c0 + 4);
  EXPECT_FLOAT_EQ(gainOf(run(t)), 0.25f);
  // Switching to a cached document also renews its place. After this loop the order from oldest to
  // newest is d[4], d[0], d[2], d[3].
  for (int i : {2, 3}) {
    qorvak_reset_pipeline(t, d[i].c_str());
    EXPECT_EQ(created(), c0 + 4) << "d" << i << " is still cached";
  }
  qorvak_reset_pipeline(t, d[1].c_str());  // the one released: built again
  EXPECT_EQ(created(), c0 + 5);
  // d[4] is the oldest at this point, so rebuilding d[1] releases it, the second release in this
  // test.
  EXPECT_EQ(released(), r0 + 2);
  EXPECT_FLOAT_EQ(gainOf(run(t)), 2.0f);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PipelineCache, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "async" : "sync"; });

// --- pipelines that cannot be built --------------------------------------------

struct BadDoc {
  const char* name;
  std::string doc;
  // Text that must appear in the log in addition to the general "pipeline cannot run", so that a
  // document failing for another reason does not pass.
  const char* reason;
  const char* libraryPath = nullptr;  // QK_LIBRARY_PATH while the document is built
};
void PrintTo(const BadDoc& c, std::ostream* os) { *os << c.name; }

// Changes a parsed copy of a document and returns it as text. Starting from one that builds ties
// the failure to the edit; text that is not JSON would throw in parse.
std::string edited(const std::string& text, const std::function<void(nlohmann::json&)>& edit) {
  auto d = nlohmann::json::parse(text);
  edit(d);
  return d.dump();
}

// Evaluated when gtest registers the parameterized tests, before any fixture is set up, so it may
// only prepare text and must not need a task.
std::vector<BadDoc> badDocs() {
  const std::string g = vptest::gainDoc(48000, 2, 10, 0.5);
  auto common = [&](const char* key, nlohmann::json v) {
    return edited(g, [&](nlohmann::json& d) { d["common_param"][key] = v; });
  };
  auto module = [&](const char* key, nlohmann::json v) {
    // Entry 0 is the input node, 1 the gain module and 2 the output node. The library's messages
    // count from one and call the output node entry 3.
    return edited(g, [&](nlohmann::json& d) { d["modules_params"][1][key] = v; });
  };
  auto output = [&](const char* key, nlohmann::json v) {
    return edited(g, [&](nlohmann::json& d) { d["modules_params"][2][key] = v; });
  };
  const char* unbuilt = "the pipeline document could not be built";
  return {
      {"moduleMissing", edited(g,
                               [](nlohmann::json& d) {
                                 // The output node's dependency is renamed along with the module.
                                 // With the old name the document would fail over a missing link
                                 // and not because the module cannot be loaded.
                                 d["modules_params"][1]["module_name"] = "no_such_module";
                                 d["modules_params"][2]["depend"] = {"no_such_module.out.float.0"};
                               }),
       "module no_such_module could not be loaded"},
      {"readsAModuleNotInTheDocument", output("depend", {"no_such_module.out.float.0"}),
       "module output (entry 3) reads no_such_module.out, but the document has no module no_such_module"},
      {"pathLikeModule", module("module_name", "../test_gain"), unbuilt},
      {"badDepend", module("depend", {"input.mic.double.0"}), unbuilt},
      {"rate0", common("samplerate", 0), unbuilt},
      {"rateNegative", common("samplerate", -48000), unbuilt},
      {"rateAbsurd", common("samplerate", 1000000000), "pipeline cannot run"},
      {"oriFrame0", common("ori_frame_ms", 0), "a frame of 0 samples (ori_frame_ms 0)"},
      {"oriFrame1e9", common("ori_frame_ms", 1e9), unbuilt},
      {"moduleFrame1e9", module("module_frame_ms", 1e9), unbuilt},
      {"scale0", common("fb_scale_factor", 0), unbuilt},
      {"scale1e9", common("fb_scale_factor", 1e9), unbuilt},
      // Values that would run and corrupt the audio: the frames at the
      // task's edges must be the task's frame, the output must read them whole.
      {"oriFrameOtherThanInput", common("ori_frame_ms", 20),
       "ori_frame_ms 20 does not match the input node's module_frame_ms 10; allowed: ori_frame_ms 10"},
      {"outputFrameOtherThanOri", output("module_frame_ms", 7),
       "output's module_frame_ms 7 does not match ori_frame_ms 10; allowed: 10"},
      {"outputReadsPartOfAFrame", output("depend", {"test_gain.out.float.99"}),
       "the output node reads whole frames: the last piece must be 0 or 480"},
      {"wrongLibraryPath", g, "module test_gain could not be loaded", "/nonexistent/qorvak/modules"},
  };
}

class BuildFailure : public TaskApi, public ::testing::WithParamInterface<BadDoc> {};

// The task says so: start_task is false, a synchronous block comes back
// unchanged with result 0, an asynchronous task drains its input and never
// makes a reader wait. A good document mends the task.
TEST_P(BuildFailure, IsReportedAndNothingHangs) {
  const BadDoc& c = GetParam();
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    void* t = make(async, async ? "async" : "sync");
    qorvak_set_samplerate(t, 48000);
    qorvak_set_channels(t, 2);
    {
      LogCapture log(LOG_ERROR);
      // The variable is set only around this reset, so the good document further down finds its
      // modules again. It also means the search for modules must be over when the reset returns,
      // for both kinds of task.
      if (c.libraryPath) setenv("QK_LIBRARY_PATH", c.libraryPath, 1);
      qorvak_reset_pipeline(t, c.doc.c_str());
      if (c.libraryPath) unsetenv("QK_LIBRARY_PATH");
      EXPECT_TRUE(log.has("pipeline cannot run")) << log.text();
      EXPECT_TRUE(log.has(c.reason)) << log.text();
    }
    EXPECT_FALSE(qorvak_start_task(t));
    auto in = vptest::ramp(960 * 30);
    auto result = std::async(std::launch::async, [&] {
      std::vector<float> out(960);
      for (size_t b = 0; b < 30; ++b) {
        const float* block = in.data() + b * 960;
        if (async) {
          EXPECT_TRUE(qorvak_write_audio(t, block, 960));
          // The blocks written are consumed without producing output, so an unpadded read must
          // return 0 at once.
          EXPECT_EQ(qorvak_read_buffer(t, out.data(), 960, nullptr, false), 0);
        } else {
          EXPECT_EQ(qorvak_audio_process_float(t, block, 960, nullptr, 0, out.data()), 0);
          EXPECT_TRUE(std::equal(out.begin(), out.end(), block));
        }
      }
    });
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "a call hung";

    // The same handle is used again. The four blocks below must come out complete and from the
    // first sample, so nothing of the 30 blocks fed to the broken pipeline may appear in between.
    qorvak_reset_pipeline(t, vptest::gainDoc(48000, 2, 10, 0.5).c_str());
    EXPECT_TRUE(qorvak_start_task(t));
    auto block = vptest::ramp(960 * 4);
    auto out = async ? runAsync(t, block, 960) : runSync(t, block, 960);
    ASSERT_EQ(out.size(), block.size());
    for (size_t i = 0; i < block.size(); ++i) ASSERT_EQ(out[i], block[i] * 0.5f) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, BuildFailure, ::testing::ValuesIn(badDocs()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- rate changes --------------------------------------------------------------

struct SwitchCase {
  const char* name;
  bool async;
  int pipelineRate;
  int from;
  int to;
};
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class RateSwitch : public TaskApi, public ::testing::WithParamInterface<SwitchCase> {};

// The device changes its rate without telling the task; the next 10 ms
// blocks are processed at the new rate: a 1 kHz tone comes out with the
// pipeline's gain, and a 12 kHz tone that a 16 kHz pipeline cannot carry is
// gone (read at the old rate, both would pass).
TEST_P(RateSwitch, ProcessesTheInputRightAfterTheSwitch) {
  const SwitchCase& c = GetParam();
  const float gain = 0.5f;
  // The task is told only the first rate; the change to c.to is visible to it through the block
  // size alone.
  void* t = task(c.async, c.from, 2, vptest::gainDoc(c.pipelineRate, 2, 10, gain));
  auto feed = [&](const std::vector<float>& in, int rate) {
    // Blocks are always 10 ms of the given rate: 320 samples at 16 kHz stereo, 960 at 48 kHz.
    const size_t block = static_cast<size_t>(rate / 100) * 2;
    return c.async ? runAsync(t, in, block) : runSync(t, in, block);
  };
  const size_t before = static_cast<size_t>(c.from / 100) * 20;
  // 200 ms at the old rate put the resamplers into use before the switch. Receiving the full
  // length also means that no audio of the old rate is still queued.
  ASSERT_EQ(feed(vptest::sine(1000, c.from, 2, before, 0.4), c.from).size(), before * 2);

  const size_t frames = static_cast<size_t>(c.to / 100) * 30;
  auto in = vptest::sine(1000, c.to, 2, frames, 0.4);
  // True for 48 kHz into a 16 kHz pipeline (48000 > 32000) and false for 16 kHz into a 48 kHz one.
  // The added tone lies above the pipeline's 8 kHz limit and must be filtered out.
  if (c.to > 2 * c.pipelineRate) {
    auto high = vptest::sine(12000, c.to, 2, frames, 0.4);
    for (size_t i = 0; i < in.size(); ++i) in[i] += high[i];
  }
  auto out = feed(in, c.to);
  ASSERT_EQ(out.size(), in.size());
  // The resamplers are made anew at the switch: skip their first 30 ms.
  auto ch = vptest::channel(out, 2, 0, static_cast<size_t>(c.to / 100) * 3);
  EXPECT_NEAR(vptest::frequency(ch, c.to), 1000.0, 2.0);
  // The expected RMS is 0.5 * 0.4 / sqrt(2), about 0.141. If the 12 kHz tone survived at the same
  // gain it would be 0.2, well outside the tolerance.
  EXPECT_NEAR(vptest::rms(ch), gain * 0.4 / std::sqrt(2.0), 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, RateSwitch,
    ::testing::Values(SwitchCase{"sync_16k_to_48k", false, 16000, 16000, 48000},
                      SwitchCase{"async_16k_to_48k", true, 16000, 16000, 48000},
                      SwitchCase{"sync_8k_to_48k", false, 16000, 8000, 48000},
                      SwitchCase{"async_8k_to_48k", true, 16000, 8000, 48000},
                      SwitchCase{"sync_48k_to_16k", false, 48000, 48000, 16000},
                      SwitchCase{"async_48k_to_16k", true, 48000, 48000, 16000}),
    [](const auto& info) { return std::string(info.param.name); });

// (That the worker thread is joined is checked where the task class is
// visible, in the unit tests.)
TEST_F(TaskApi, DeletingAnAsyncTaskReleasesItsPipelines) {
  void* a = qorvak_new_qktask(key().c_str(), 1);
  qorvak_set_samplerate(a, 48000);
  qorvak_set_channels(a, 2);
  qorvak_reset_pipeline(a, vptest::gainDoc(48000, 2, 10, 1.0).c_str());
  // The two documents differ in frame length, so both pipelines stay in the cache, each with its
  // own test_gain instance.
  qorvak_reset_pipeline(a, vptest::gainDoc(48000, 2, 20, 1.0).c_str());
  auto in = vptest::ramp(960);
  for (int i = 0; i < 5; ++i) qorvak_write_audio(a, in.data(), 960);

  // RTLD_NOLOAD yields a handle only if the library is already loaded. It also adds a reference,
  // which keeps the code mapped so that live() can still be called after the task has released its
  // modules.
  void* lib = dlopen((qktest::bin_dir() + "/test_gain.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << "the pipeline should have loaded test_gain";
  auto live = reinterpret_cast<int (*)()>(dlsym(lib, "test_gain_test_live"));
  ASSERT_NE(live, nullptr);
  const int before = live();
  // Only a lower bound, as instances from elsewhere may be alive; the exact check is the drop by 2
  // after the delete.
  EXPECT_GE(before, 2);
  ASSERT_TRUE(qorvak_delete_qktask(&a));
  EXPECT_EQ(live(), before - 2);
  dlclose(lib);
}

TEST_F(TaskApi, EnableLogSwitchesTheWholeLog) {
  void* t = make(false);
  LogCapture log(LOG_TRACE);
  EXPECT_TRUE(qorvak_set_enable_log(t, 0));
  // Drops what was logged up to and including the switch itself, so the capture must stay empty
  // from here on.
  log.clear();
  qorvak_set_sdk_parameter(t, "x");
  qorvak_set_samplerate(t, 48000);
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(qorvak_set_enable_log(t, 1));
  qorvak_set_sdk_parameter(t, "x");
  EXPECT_TRUE(log.has("error!!!!!!!!!!!!!!!!not implementation x"));
}

TEST_F(TaskApi, StopImmediatelyClearsQueuedOutput) {
  void* a = task(true, 48000, 2, vptest::doc({}));
  auto in = vptest::ramp(960);
  qorvak_write_audio(a, in.data(), 960);
  // Without this pause the output queue could still be empty when the task stops, and the final
  // read would return 0 with nothing having been cleared.
  std::this_thread::sleep_for(200ms);  // the worker has processed the block
  EXPECT_TRUE(qorvak_stop_task(a, false));
  // Stopping a task that is already stopped succeeds as well. This call, with true, has to discard
  // the queued block; otherwise the read below would return its 960 samples.
  EXPECT_TRUE(qorvak_stop_task(a, true));
  std::vector<float> out(960);
  EXPECT_EQ(qorvak_read_buffer(a, out.data(), 960, nullptr, false), 0);
}

}  // namespace
