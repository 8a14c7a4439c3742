// Dumps, marker folders and the elapse timer, all under the mapped state
// root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/paths.h"
#include "qorvak_voxpipe.h"
#include "test_root.h"
#include "voxpipe_test_util.h"

namespace {

namespace fs = std::filesystem;
using vptest::LogCapture;

// Runs tasks through the public C interface and inspects the files they leave under a temporary
// state root. TearDown deletes the tasks while root_ still exists, because members are destroyed
// only after it.
class Dumps : public ::testing::Test {
 protected:
  void SetUp() override { log_set_level(LOG_WARN); }
  void TearDown() override { closeTasks(); }
  // Deleting a task closes its dump files.
  void closeTasks() {
    // Taken by reference so the delete call gets the address of the vector's own slot. Several
    // tests call this before TearDown does, so the second pass relies on that slot having been
    // cleared.
    for (void*& t : tasks_)
      if (t) qorvak_delete_qktask(&t);
  }
  // The running test's name keeps keys apart between tests; a test that creates several tasks adds
  // a suffix for each.
  std::string key(const char* suffix = "") const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->name()) + suffix;
  }
  // The device side stays at 48 kHz while pipelineRate varies, so a rate of 16000 puts resampling
  // in the path and 48000 leaves it out. With farChannels 0 the far format is not set at all.
  void* task(int channels, int pipelineRate, int farChannels = 0, const char* suffix = "") {
    void* t = qorvak_new_qktask(key(suffix).c_str(), 0);
    tasks_.push_back(t);
    qorvak_set_samplerate(t, 48000);
    qorvak_set_channels(t, channels);
    if (farChannels) {
      qorvak_set_far_samplerate(t, 48000);
      qorvak_set_far_channels(t, farChannels);
    }
    qorvak_reset_pipeline(
        t, vptest::doc(vptest::DocSpec().at(pipelineRate).mics(channels).refs(farChannels)).c_str());
    return t;
  }
  static void run(void* t, int channels, int blocks, int farChannels = 0) {
    // One block is 10 ms, 480 samples per channel; n counts the samples of all channels, 960 for
    // stereo.
    const size_t n = 480 * channels;
    auto in = vptest::sine(1000, 48000, channels, 480 * blocks, 0.5);
    // At least one channel is generated even without a far stream; the buffer is then unused,
    // since the call below gets a null pointer and length 0.
    auto far = vptest::sine(500, 48000, std::max(farChannels, 1), 480 * blocks, 0.25);
    std::vector<float> out(n);
    for (int b = 0; b < blocks; ++b)
      qorvak_audio_process_float(t, in.data() + b * n, n,
                                 farChannels ? far.data() + b * 480 * farChannels : nullptr,
                                 farChannels ? 480 * farChannels : 0, out.data());
  }
  // Searches the whole state root, so a dump written to an unexpected folder is found as well.
  std::vector<std::string> pcmFiles() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root_.path()))
      if (e.path().extension() == ".pcm") out.push_back(e.path().string());
    return out;
  }
  // Length in float32 values. A missing file also gives 0, so a test that expects an empty file
  // must check separately that it exists.
  static uintmax_t floats(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? 0 : n / 4;
  }
  std::string dumpDir() const { return platform::native_path("C:\\QorvakDump"); }
  // The second line is there to show that only the first one names the folder. The dump folder is
  // created whatever firstLine says, so a missing folder cannot be the reason that no dump
  // appears.
  void writeDebugIni(const std::string& firstLine) {
    qktest::write_file(platform::native_path("C:\\Windows\\System32\\QorvakConfig\\debug.ini"),
                       firstLine + "\nsecond line\n");
    fs::create_directories(dumpDir());
  }

  qktest::ScopedRoot root_;
  std::vector<void*> tasks_;
};

TEST_F(Dumps, NothingIsDumpedUnlessAskedFor) {
  void* t = task(2, 16000);
  run(t, 2, 20);
  EXPECT_TRUE(pcmFiles().empty());
  // A debug.ini whose first line is empty leaves dumps off too.
  writeDebugIni("");
  void* t2 = task(2, 16000, 0, "2");
  run(t2, 2, 20);
  EXPECT_TRUE(pcmFiles().empty());
}

// The fields stay at -1 if sox does not start or prints nothing that matches, which fails the
// comparisons instead of passing as silence.
struct SoxStat {
  long samples = -1;
  double maxAmp = -1;
};

SoxStat soxStat(const std::string& file, int channels) {
  // Raw files carry no header, so rate, sample type and channel count have to be given. The stat
  // effect reports on stderr, hence the redirection into the pipe.
  std::string cmd = std::string(QK_SOX) + " -t raw -r 16000 -e floating-point -b 32 -c " +
                    std::to_string(channels) + " '" + file + "' -n stat 2>&1";
  SoxStat s;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return s;
  char line[256];
  while (fgets(line, sizeof line, p)) {
    // Both patterns are tried on each line; one whose leading text differs leaves its field as it
    // was.
    std::sscanf(line, "Samples read: %ld", &s.samples);
    std::sscanf(line, "Maximum amplitude: %lf", &s.maxAmp);
  }
  pclose(p);
  return s;
}

// debug.ini names the folder; every new task then dumps raw float32 at
// 16 kHz that sox reads back.
TEST_F(Dumps, DebugIniDumpsInputFarAndOutput) {
  writeDebugIni("C:\\QorvakDump");
  void* t = task(2, 16000, 2);
  const int blocks = 30;
  run(t, 2, blocks, 2);
  closeTasks();
  const std::string in = dumpDir() + "/qorvak_origin_input_2ch.pcm";
  const std::string far = dumpDir() + "/qorvak_origin_far_input_2ch.pcm";
  const std::string out = dumpDir() + "/qorvak_audio_output_16k_1ch.pcm";
  // 10 ms at 16 kHz is 160 samples per channel, so a stereo block adds 320 floats and the
  // one-channel output 160: 9600 and 4800 after 30 blocks.
  EXPECT_EQ(floats(in), 320u * blocks);
  EXPECT_EQ(floats(far), 320u * blocks);
  EXPECT_EQ(floats(out), 160u * blocks);
  // Comes after the size checks so that those still run on a machine without sox.
  if (system((std::string(QK_SOX) + " --version >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "sox not installed";
  SoxStat s = soxStat(in, 2);
  EXPECT_EQ(s.samples, 320L * blocks);
  EXPECT_NEAR(s.maxAmp, 0.5, 0.05);
  s = soxStat(out, 1);
  EXPECT_EQ(s.samples, 160L * blocks);
  EXPECT_NEAR(s.maxAmp, 0.5, 0.05);
}

TEST_F(Dumps, TaskDumpCallsSwitchDumps) {
  void* t = task(2, 48000);
  qorvak_set_dump_audio_dir(t, "C:\\QorvakDump");
  qorvak_set_enable_dump_audio(t, true);
  // The folder is created only after dumping was switched on, so a single attempt to open the
  // files inside that call would not be enough.
  fs::create_directories(dumpDir());
  run(t, 2, 10);
  qorvak_set_enable_dump_audio(t, false);
  run(t, 2, 10);
  closeTasks();
  const std::string in = dumpDir() + "/qorvak_origin_input_2ch.pcm";
  const std::string out = dumpDir() + "/qorvak_audio_output_16k_1ch.pcm";
  // Only the first ten blocks count, 10 * 320; the ten after the switch-off add nothing.
  EXPECT_EQ(floats(in), 3200u);
  EXPECT_EQ(floats(out), 1600u);  // 48 kHz output frames are resampled too
  // A mono task opens its file but writes nothing to it.
  void* mono = task(1, 48000, 0, "mono");
  qorvak_set_dump_audio_dir(mono, "C:\\QorvakDump");
  qorvak_set_enable_dump_audio(mono, true);
  run(mono, 1, 10);
  closeTasks();
  EXPECT_TRUE(fs::exists(dumpDir() + "/qorvak_origin_input_1ch.pcm"));
  EXPECT_EQ(floats(dumpDir() + "/qorvak_origin_input_1ch.pcm"), 0u);
}

TEST_F(Dumps, DumpFilesAreNeverOpenedThroughALink) {
  writeDebugIni("C:\\QorvakDump");
  const std::string victim = root_.path() + "/victim.txt";
  qktest::write_file(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), (dumpDir() + "/qorvak_origin_input_2ch.pcm").c_str()), 0);
  void* t = task(2, 16000);
  LogCapture log(LOG_ERROR);
  run(t, 2, 5);
  closeTasks();
  EXPECT_EQ(qktest::read_file(victim), "keep");
  EXPECT_TRUE(log.has("qorvak_origin_input_2ch.pcm open failed")) << log.text();
  // Refusing one file does not stop the others: the output dump still gets 5 * 160 floats.
  EXPECT_EQ(floats(dumpDir() + "/qorvak_audio_output_16k_1ch.pcm"), 800u);
}

// The marker folder below C:/tmp/test (under the state root) makes every
// new task dump its pipeline frames.
TEST_F(Dumps, MarkerFolderDumpsPipelineFrames) {
  fs::create_directories(platform::native_path("C:/tmp/test/dump_process"));
  void* t = task(2, 16000, 2);
  const int blocks = 12;
  run(t, 2, blocks, 2);
  closeTasks();
  int found = 0;
  for (const auto& f : pcmFiles()) {
    const std::string name = fs::path(f).filename().string();
    EXPECT_EQ(fs::path(f).parent_path(), fs::path(platform::native_path("C:/tmp/test")));
    if (name.rfind("process_in_near_", 0) == 0 || name.rfind("process_in_far_", 0) == 0 ||
        name.rfind("process_out_", 0) == 0) {
      // 160 floats per block although near and far have two channels; a whole stereo frame at 16
      // kHz would be 320.
      EXPECT_EQ(floats(f), 160u * blocks) << name;
      ++found;
    }
  }
  EXPECT_EQ(found, 3);
}

TEST_F(Dumps, ElapseMarkerReportsStepTimes) {
  fs::create_directories(platform::native_path("C:/tmp/test/elapse_process"));
  void* t = task(2, 48000);
  LogCapture log(LOG_DEBUG);
  run(t, 2, 5);
  // Five blocks give four reports, numbered 1 to 4.
  EXPECT_EQ(log.count("[process] elapse time sum="), 4u);
  EXPECT_TRUE(log.has("frameCount = 1"));
  EXPECT_TRUE(log.has("frameCount = 4"));
  EXPECT_FALSE(log.has("frameCount = 5"));
  // Without the marker a task reports nothing.
  fs::remove_all(platform::native_path("C:/tmp/test"));
  void* t2 = task(2, 48000, 0, "2");
  log.clear();
  run(t2, 2, 5);
  EXPECT_FALSE(log.has("elapse time"));
}

// debug.ini names Windows paths, mapped under the state root; any other
// line would let a file steer dumps anywhere, so dumps stay off.
TEST_F(Dumps, DebugIniWithANativePathIsRefused) {
  const std::string outside = root_.path() + "/outside";
  fs::create_directories(outside);
  // The absolute path names a folder that exists, so the refusal comes from the form of the line
  // and not from a failed open.
  for (const std::string& line : {outside, std::string("relative/dumps")}) {
    SCOPED_TRACE(line);
    writeDebugIni(line);
    LogCapture log(LOG_ERROR);
    void* t = task(2, 16000, 2, line == outside ? "abs" : "rel");
    run(t, 2, 5, 2);
    closeTasks();
    EXPECT_TRUE(log.has("not a Windows path with a drive letter; dumps stay off")) << log.text();
  }
  EXPECT_TRUE(pcmFiles().empty());
}

// The worker dumps output frames while the caller dumps near and far
// blocks: an asynchronous task writes the same files as a synchronous one.
TEST_F(Dumps, AsyncTaskDumpsWhatASyncTaskDumps) {
  const std::string doc = vptest::doc(vptest::DocSpec().at(48000).mics(2).refs(2));
  const int blocks = 200;
  auto nearIn = vptest::sine(1000, 48000, 2, 480 * blocks, 0.5);
  auto farIn = vptest::sine(300, 48000, 2, 480 * blocks, 0.25);
  std::string folders[2];
  // The loop value doubles as the mode argument of the new task: 0 is synchronous, 1 asynchronous.
  // Each mode gets its own folder because the file names are the same.
  for (int async = 0; async < 2; ++async) {
    SCOPED_TRACE(async);
    const std::string dir = async ? "C:\\DumpAsync" : "C:\\DumpSync";
    folders[async] = platform::native_path(dir);
    fs::create_directories(folders[async]);
    void* t = qorvak_new_qktask(key(async ? "async" : "sync").c_str(), async);
    tasks_.push_back(t);
    qorvak_set_samplerate(t, 48000);
    qorvak_set_channels(t, 2);
    qorvak_set_far_samplerate(t, 48000);
    qorvak_set_far_channels(t, 2);
    qorvak_reset_pipeline(t, doc.c_str());
    qorvak_set_dump_audio_dir(t, dir.c_str());
    qorvak_set_enable_dump_audio(t, true);
    std::vector<float> out(960);
    size_t collected = 0;
    for (int b = 0; b < blocks; ++b) {
      const float* n = nearIn.data() + b * 960;
      const float* f = farIn.data() + b * 960;
      if (async) {
        // Far goes in before near: the worker may take a near block as soon as it is queued, and a
        // far block that is not there yet would be read as silence.
        ASSERT_TRUE(qorvak_write_farend_audio(t, f, 960));
        ASSERT_TRUE(qorvak_write_audio(t, n, 960));
        collected += static_cast<size_t>(qorvak_read_buffer(t, out.data(), 960, nullptr, false));
      } else {
        ASSERT_EQ(qorvak_audio_process_float(t, n, 960, f, 960, out.data()), 960);
      }
    }
    // Drains what the worker still owes, 200 * 960 floats in total, before the tasks are closed;
    // otherwise the output dump could be cut short. The synchronous pass skips the loop, and the
    // deadline turns a stalled worker into a failed assertion.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         async && collected < nearIn.size() && std::chrono::steady_clock::now() < deadline;) {
      const int got = qorvak_read_buffer(t, out.data(), 960, nullptr, false);
      collected += static_cast<size_t>(got);
      if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (async) {
      ASSERT_EQ(collected, nearIn.size());
    }
  }
  closeTasks();
  for (const char* name : {"qorvak_origin_input_2ch.pcm", "qorvak_origin_far_input_2ch.pcm",
                           "qorvak_audio_output_16k_1ch.pcm"}) {
    SCOPED_TRACE(name);
    const std::string syncDump = qktest::read_file(folders[0] + "/" + name);
    // Without this check two missing files would compare as equal.
    EXPECT_FALSE(syncDump.empty());
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes of raw
    // samples.
    EXPECT_TRUE(syncDump == qktest::read_file(folders[1] + "/" + name));
  }
}

}  // namespace
