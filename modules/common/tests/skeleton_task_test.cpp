// The module skeleton through the pipeline engine's task interface, with
// the test-only module test_skeleton (out = gain * near + far).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qorvak_voxpipe.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;

// Runs the test module inside real engine tasks and judges it by its audio, its log and its dump
// files. A test builds a JSON chain document, hands it to a Task, feeds synthetic near and far
// frames through run, and compares the collected output with a formula. Because the chain may
// delay audio, frame_lag looks for a whole-frame shift instead of assuming one. Log captures and
// scoped roots are created before the tasks they observe, so that messages and files from task
// setup are caught too.
constexpr int kFrame = 480;
constexpr int kMics = 2;

// The microphone count fills both mic_num and out_num. depend and param are pasted in unescaped,
// so depend must already be a list of quoted JSON strings and param a complete JSON value.
std::string document(int mics, const std::string& depend, const std::string& param) {
  return R"({
  "common_param": {"samplerate": 48000, "mic_num": )" +
         std::to_string(mics) + R"(, "ref_num": 2, "out_num": )" + std::to_string(mics) + R"(,
                   "ori_frame_ms": 10, "fb_scale_factor": 1, "fb_item_scale_factor": 1},
  "io_desc": {"data_type": "f32", "mic_input_file": "", "ref_input_file": "", "output_file": ""},
  "modules_params": [
    {"module_name": "input", "module_frame_ms": 10, "depend": [""], "output": ["mic", "ref"]},
    {"module_name": "test_skeleton", "module_frame_ms": 10, "depend": [)" +
         depend + R"(], "output": ["output"], "param": )" + param + R"(},
    {"module_name": "output", "module_frame_ms": 10, "depend": ["test_skeleton.output.float.0"], "output": []}
  ]
})";
}

const std::string kBothInputs = R"("input.mic.float.0", "input.ref.float.0")";

// Near channel c: a tone of its own; far: a small constant per frame.
float near_sample(int f, int i, int c) {
  // f * kFrame + i is the running sample index, so the tone continues smoothly from frame to
  // frame. Channel 0 gets 300 Hz and channel 1 gets 500 Hz, which makes swapped channels show up.
  return 0.1f * std::sin(2.0f * float(M_PI) * (300.0f + 200.0f * float(c)) * float(f * kFrame + i) / 48000.0f);
}
// Steps from 0 to 0.06 over seven frames and then starts again, so a far frame paired with the
// wrong near frame changes the sum.
float far_sample(int f) { return 0.01f * float(f % 7); }

struct Task {
  void* task = nullptr;
  int mics;
  Task(const std::string& doc, int mic_count) : mics(mic_count) {
    // The object's address goes into the name so that tasks alive at the same time, as in the
    // timing test, have different names.
    task = qorvak_new_qktask(("skeleton_test_" + std::to_string(reinterpret_cast<uintptr_t>(this))).c_str(), 0);
    if (!task) return;
    qorvak_set_enable_log(task, 1);
    qorvak_set_samplerate(task, 48000);
    qorvak_set_channels(task, mics);
    qorvak_set_far_samplerate(task, 48000);
    qorvak_set_far_channels(task, 2);
    qorvak_reset_pipeline(task, doc.c_str());
    qorvak_clean_buffer(task, 0);
  }
  ~Task() {
    if (task) qorvak_delete_qktask(&task);
  }
  // Runs frames [first, first + frames); out[c] collects channel c.
  void run(int first, int frames, std::vector<std::vector<float>>& out) {
    // Existing channel data survives the resize, so repeated calls with the same out append to it.
    out.resize(size_t(mics));
    std::vector<float> near(size_t(kFrame * mics)), far(kFrame * 2), y(size_t(kFrame * mics));
    for (int f = first; f < first + frames; ++f) {
      for (int i = 0; i < kFrame; ++i) {
        for (int c = 0; c < mics; ++c) near[size_t(i * mics + c)] = near_sample(f, i, c);
        far[size_t(2 * i)] = far[size_t(2 * i + 1)] = far_sample(f);
      }
      // The expected return value counts samples over all channels, 960 for two microphones. A
      // failed assertion leaves this method, not the calling test.
      ASSERT_EQ(qorvak_audio_process_float(task, near.data(), near.size(), far.data(), far.size(), y.data()),
                int(near.size()));
      for (int i = 0; i < kFrame; ++i)
        for (int c = 0; c < mics; ++c) out[size_t(c)].push_back(y[size_t(i * mics + c)]);
    }
  }
};

// The lag (a whole number of frames) at which y[n] == expect(n - lag).
template <typename Expect>
int frame_lag(const std::vector<float>& y, Expect expect) {
  // Tries the smallest lag first and gives -1 when none fits. The comparison skips lag + 1 frames:
  // at lag 2 it starts at n = 1440 and checks against expect(480), leaving out the start-up frame.
  // y must be longer than five frames, or a large lag would match with nothing compared; the
  // callers pass ten.
  for (int lag = 0; lag <= 4; ++lag) {
    bool same = true;
    for (size_t n = size_t((lag + 1) * kFrame); n < y.size() && same; ++n)
      same = std::fabs(y[n] - expect(int(n) - lag * kFrame)) < 1e-6f;
    if (same) return lag;
  }
  return -1;
}

TEST(SkeletonTask, UnsupportedFormatLogsAnErrorAndPassesTheNearInputThrough) {
  LogCapture log;
  Task t(document(1, kBothInputs, "{}"), 1);
  ASSERT_NE(t.task, nullptr);
  std::vector<std::vector<float>> y;
  t.run(0, 10, y);
  EXPECT_TRUE(log.has("[ERROR]")) << log.text();
  EXPECT_TRUE(log.has("[test_skeleton]:mic_num = 1 ,only support 2")) << log.text();
  // Any lag from 0 to 4 frames is accepted: what counts is that the samples are unchanged, not how
  // long the chain holds them.
  EXPECT_GE(frame_lag(y[0], [](int n) { return near_sample(n / kFrame, n % kFrame, 0); }), 0);
}

TEST(SkeletonTask, FewerInputsThanTheModuleReadsLogAnErrorAndPassThrough) {
  LogCapture log;
  Task t(document(2, R"("input.mic.float.0")", "{}"), 2);
  ASSERT_NE(t.task, nullptr);
  std::vector<std::vector<float>> y;
  t.run(0, 10, y);
  EXPECT_TRUE(log.has("reads 2 inputs but the module entry declares 1")) << log.text();
  for (int c = 0; c < 2; ++c)
    EXPECT_GE(frame_lag(y[size_t(c)], [c](int n) { return near_sample(n / kFrame, n % kFrame, c); }), 0) << c;
}

TEST(SkeletonTask, TheModuleMemberWinsOverTheTopLevelAndTheSummaryShowsTheValues) {
  LogCapture log;
  // The top level and the member disagree on purpose: gain 3.0 must lose to 2, and the top-level
  // flag must be ignored although the member has none. The delay of 7.9 lands in an integer field
  // as 7.
  Task t(document(2, kBothInputs, R"({"gain": 3.0, "flag": true, "test_skeleton": {"gain": 2, "delay": 7.9}})"),
         2);
  ASSERT_NE(t.task, nullptr);
  std::vector<std::vector<float>> y;
  t.run(0, 10, y);
  EXPECT_TRUE(log.has("gain:2.000000")) << log.text();
  EXPECT_TRUE(log.has("delay:7")) << log.text();
  // The summary line writes "flag :" with a space, so it can't trigger this check.
  EXPECT_FALSE(log.has("flag:")) << log.text();
  EXPECT_TRUE(log.has("TestSkeleton::TestSkeleton , gain,delay,flag : 2.000000 7 0 ")) << log.text();
  // Every output channel carries channel 0's result.
  auto expect = [](int n) { return 2.0f * near_sample(n / kFrame, n % kFrame, 0) + far_sample(n / kFrame); };
  EXPECT_GE(frame_lag(y[0], expect), 0);
  EXPECT_EQ(y[1], y[0]);
}

TEST(SkeletonTask, AValueOfTheWrongTypeKeepsTheDefaultAndIsLogged) {
  LogCapture log;
  Task t(document(2, kBothInputs, R"({"test_skeleton": {"gain": "loud", "flag": [1]}})"), 2);
  ASSERT_NE(t.task, nullptr);
  std::vector<std::vector<float>> y;
  t.run(0, 6, y);
  EXPECT_TRUE(log.has("gain has a wrong type")) << log.text();
  EXPECT_TRUE(log.has("flag has a wrong type")) << log.text();
  // The summary shows the field initialisers: gain 0.5, delay 0 and flag false.
  EXPECT_TRUE(log.has(": 0.500000 0 0 ")) << log.text();
}

TEST(SkeletonTask, TheDumpMarkerMakesThreeFilesThatGrowByOneChannelFramePerRun) {
  qktest::ScopedRoot root;
  const fs::path folder = fs::path(root.path()) / "D" / "tmp" / "test";
  fs::create_directories(folder);
  {
    // Without the marker nothing is written.
    Task t(document(2, kBothInputs, "{}"), 2);
    std::vector<std::vector<float>> y;
    t.run(0, 3, y);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);

  // The marker is a folder with the setup's dump path. It sits beside the dumps, which is why the
  // listing below keeps regular files only.
  fs::create_directories(folder / "dump_skel");
  Task t(document(2, kBothInputs, "{}"), 2);
  ASSERT_NE(t.task, nullptr);
  std::vector<std::vector<float>> y;
  t.run(0, 5, y);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) files.push_back(e.path());
  ASSERT_EQ(files.size(), 3u);
  for (const char* name : {"skel_in_near_", "skel_in_far_", "skel_output_"}) {
    SCOPED_TRACE(name);
    const auto it = std::find_if(files.begin(), files.end(), [&](const fs::path& p) {
      const std::string f = p.filename().string();
      // The size test comes first because size() - 4 is unsigned and would wrap for a shorter
      // name.
      return f.rfind(name, 0) == 0 && f.size() > 4 && f.substr(f.size() - 4) == ".pcm";
    });
    ASSERT_NE(it, files.end());
    // One channel frame is 480 floats, or 1920 bytes. The size is read while the task is still
    // alive, so dumped frames have to reach the file without waiting for the task's release.
    const auto frames_in = [&] { return fs::file_size(*it) / (sizeof(float) * kFrame); };
    const auto before = frames_in();
    // One of the five frames may be absent at the start, but growth is exact: two more frames add
    // two. The count is taken afresh for every name, since each pass of the loop lengthens all
    // three files.
    EXPECT_GE(before, 4u);
    t.run(5, 2, y);
    EXPECT_EQ(frames_in(), before + 2);
  }
  // The near dump holds microphone 0 as loaded.
  const auto near = std::find_if(files.begin(), files.end(),
                                 [](const fs::path& p) { return p.filename().string().rfind("skel_in_near_", 0) == 0; });
  const std::string bytes = qktest::read_file(near->string());
  ASSERT_GE(bytes.size(), sizeof(float) * kFrame);
  float first[kFrame];
  std::memcpy(first, bytes.data(), sizeof first);
  for (int i = 0; i < kFrame; ++i) ASSERT_EQ(first[i], near_sample(0, i, 0)) << i;
}

TEST(SkeletonTask, TheTimingLineComesAtTheThousandthFrameOfTheLibrary) {
  qktest::ScopedRoot root;
  fs::create_directories(fs::path(root.path()) / "D" / "tmp" / "test" / "elapse_skel");
  LogCapture log;
  // Two instances, 500 frames each: the library counts them together.
  Task a(document(2, kBothInputs, "{}"), 2);
  Task b(document(2, kBothInputs, "{}"), 2);
  ASSERT_TRUE(a.task && b.task);
  std::vector<std::vector<float>> y;
  // After k rounds both tasks have run 100 * k frames. In the last round a reaches 500 and b 499,
  // so the total is 999 and the log must still be silent; b's single extra frame makes it 1000.
  for (int k = 0; k < 5; ++k) {
    a.run(k * 100, 100, y);
    EXPECT_FALSE(log.has("elapse time")) << k;
    b.run(k * 100, 99, y);
    EXPECT_FALSE(log.has("elapse time")) << k;
    b.run(k * 100 + 99, 1, y);
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("[skel] elapse time sum="), std::string::npos) << text;
  EXPECT_NE(text.find("frameCount = 1000"), std::string::npos) << text;
}

}  // namespace
