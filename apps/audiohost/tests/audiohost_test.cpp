// Runs qorvak_audiohost on small generated recordings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"
#include "run_program.h"
#include "test_root.h"

// Runs the qorvak_audiohost program as a child process on small recordings and pipeline documents,
// and judges it from outside by its exit code, its printed text and the files it leaves. The usual
// path is that writeWav stores generated samples, pipelineDoc or a shipped document supplies the
// pipeline, AudioHost::run spawns the host and gathers a Result, and readWav loads the output for
// comparison. Three table-driven suites build on the same fixture and differ in what one row may
// spoil and what it expects back. Order matters inside a test: inputs and any snapshot come before
// the run, and a Result or output file is read before the next run reuses the same names.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
constexpr double kPi = 3.14159265358979323846;
// No run of the host may take longer than this, whatever it is given.
constexpr auto kRunLimit = std::chrono::seconds(30);

// A recording in memory, with samples interleaved frame by frame: for two channels, data holds L0
// R0 L1 R1 and so on. The defaults describe 48 kHz stereo float, so a test that builds its samples
// by hand sets only data.
struct Wav {
  int rate = 48000;
  int channels = 2;
  int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  std::vector<float> data;  // interleaved
  // Counts sample instants, not values: 9600 values in 2 channels are 4800 frames. The cast keeps
  // the division signed, and channels must not be 0.
  long long frames() const { return static_cast<long long>(data.size()) / channels; }
};

// Returns false when libsndfile cannot open the path for writing, which includes a combination of
// rate, channels and format it does not accept. Samples go in as float whatever w.format says, so
// for a PCM format the library converts them while writing.
bool writeWav(const std::string& path, const Wav& w) {
  SF_INFO info{};
  info.samplerate = w.rate;
  info.channels = w.channels;
  info.format = w.format;
  // libsndfile reads the rate, channels and format of the new file from info here, so the fields
  // must be filled in before this call.
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  sf_writef_float(f, w.data.data(), w.frames());
  sf_close(f);
  return true;
}

// A file that cannot be opened gives a default Wav: rate 48000, 2 channels, but no samples.
// Checking rate and channels alone would therefore accept a missing 48 kHz stereo file; the tests
// also compare data, its size or the frame count.
Wav readWav(const std::string& path) {
  Wav w;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return w;
  w.rate = info.samplerate;
  w.channels = info.channels;
  w.format = info.format;
  // sf_readf_float takes a count of frames but fills frames times channels values, so the buffer
  // is sized with the product. 4800 stereo frames need 9600 floats.
  w.data.resize(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(f, w.data.data(), info.frames);
  sf_close(f);
  return w;
}

// Makes the same tone in each channel, shifted by c radians for channel c. Channel 0 starts at
// exactly 0 and channel 1 at amp * sin(1), about 0.84 * amp, so swapped or duplicated channels
// show up in an exact comparison.
Wav sine(double freq, int rate, int channels, double seconds, double amp) {
  Wav w;
  w.rate = rate;
  w.channels = channels;
  // The frame count is cut to a whole number: 0.1 s at 48000 Hz is 4800 frames. Many expected
  // texts, such as "frames=4800 ", rest on this product.
  const size_t frames = static_cast<size_t>(seconds * rate);
  w.data.resize(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      w.data[i * channels + c] = static_cast<float>(amp * std::sin(2 * kPi * freq * i / rate + c));
  return w;
}

// skip counts interleaved values, not frames, so a caller with several channels multiplies by the
// channel count first. When skip leaves nothing, the result is 0, which avoids a division by zero.
double rms(const std::vector<float>& v, size_t skip = 0) {
  double s = 0;
  for (size_t i = skip; i < v.size(); ++i) s += double(v[i]) * v[i];
  return v.size() > skip ? std::sqrt(s / (v.size() - skip)) : 0;
}

// input -> [test_gain with this create-time gain] -> output.
json pipelineDoc(int rate, int mic, int ref, const double* gain = nullptr) {
  // Starts with the input node alone; the other entries are appended below. Tests edit the
  // returned document by position, so the order of modules_params is part of this function's
  // contract: input first, test_gain second if asked for, output last.
  json d = {
      {"common_param",
       {{"samplerate", rate}, {"mic_num", mic}, {"ref_num", ref}, {"ori_frame_ms", 10},
        {"fb_scale_factor", 1}, {"fb_item_scale_factor", 1}}},
      {"io_desc", {{"data_type", "f32"}, {"mic_input_file", ""}, {"ref_input_file", ""}, {"output_file", ""}}},
      {"modules_params",
       json::array({{{"module_name", "input"}, {"module_frame_ms", 10}, {"depend", {""}}, {"output", {"mic", "ref"}}}})}};
  // A dependency is a dotted path of module, output item, sample type and a last number. This
  // variable tracks what the output node reads: the microphone item directly, or the gain module's
  // "out" item once that entry exists.
  std::string outDepend = "input.mic.float.0";
  // A null gain means no gain module at all, which is different from a gain of 1: the former is a
  // bare pass-through, the latter puts a module in the chain.
  if (gain) {
    d["modules_params"].push_back({{"module_name", "test_gain"},
                                   {"module_frame_ms", 10},
                                   {"depend", {"input.mic.float.0"}},
                                   {"output", {"out"}},
                                   {"param", {{"test_gain", {{"gain", *gain}}}}}});
    outDepend = "test_gain.out.float.0";
  }
  // The output node goes in last because an entry may read only what an entry before it makes; the
  // build-failure cases below check that rule. Tests reach this node with back() or, when a gain
  // entry is present, with index 2.
  d["modules_params"].push_back(
      {{"module_name", "output"}, {"module_frame_ms", 10}, {"depend", {outDepend}}, {"output", json::array()}});
  return d;
}

// dump() without an indent gives the document on a single line. The suites that need line breaks
// in the document call dump(2) themselves.
std::string passthroughDoc(int rate, int mic, int ref) { return pipelineDoc(rate, mic, ref).dump(); }

// Declares no reference channels, so a run with this document is given no --ref.
std::string gainDoc(int rate, int mic, double gain) { return pipelineDoc(rate, mic, 0, &gain).dump(); }

// Shared base of the tests here. GoogleTest builds a new fixture object for each test and for each
// row of a table, so root_ and the files in it are not carried over from one case to the next.
class AudioHost : public ::testing::Test {
 protected:
  // code is the exit status for a normal end and 128 plus the signal number for a host ended by a
  // signal, so signal 11 reads as 139. It stays -1 when the process could not be spawned or waited
  // for; no test expects that value, so such a run fails its check.
  struct Result {
    int code = -1;  // -2: still running after kRunLimit (killed)
    std::string out, err;
  };

  // Only joins the names; it creates nothing and does not look at "@". The "@name" form is
  // resolved by run(), which calls this.
  std::string path(const std::string& name) const { return root_.path() + "/" + name; }

  // Runs the host; "@name" arguments name files in the test's root.
  Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    const std::string prog = qktest::bin_dir() + "/qorvak_audiohost";
    // Owns the expanded arguments that argv points into. It has to be complete before the first
    // c_str() is taken, because a growing vector moves its strings and would leave earlier
    // pointers dangling.
    std::vector<std::string> full;
    // Only a leading "@" is special: "@o.wav" becomes the root's path plus "/o.wav", while
    // "/dev/null", "--out" and an empty argument pass through unchanged.
    for (const std::string& a : args) full.push_back(!a.empty() && a[0] == '@' ? path(a.substr(1)) : a);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(prog.c_str()));
    for (const auto& a : full) argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the argument list by this null pointer, as it does for envp
    // below.
    argv.push_back(nullptr);
    // The caller's variables go before the inherited ones. If a name occurs twice, a lookup that
    // scans from the front, as glibc's getenv does, finds the test's value first.
    std::vector<std::string> envText(env);
    for (char** e = environ; *e; ++e) envText.push_back(*e);
    // Pointers are collected only after envText has its last entry, for the same reason as with
    // the arguments: a later push_back could move the strings.
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string outPath = path("stdout.txt"), errPath = path("stderr.txt");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output goes to files instead of pipes, so the host cannot stall on a full pipe while the
    // loop below merely polls. O_TRUNC drops the text of an earlier run in the same test, which
    // would otherwise be searched along with the new text.
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Result r;
    // posix_spawn reports failure through its return value. In that case the loop is skipped and
    // r.code keeps its -1.
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
      // The steady clock is not moved by changes of the system time, so the limit holds even if
      // the wall clock jumps during a run.
      const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
      int status = 0;
      for (;;) {
        // With WNOHANG, waitpid returns 0 while the host is still running. That lets the loop
        // check the deadline, which a blocking wait could not do.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
          // WEXITSTATUS has a meaning only after a normal exit, hence the WIFEXITED test first.
          // Adding 128 keeps a crash apart from the exit codes 0, 1 and 2 that the tests expect.
          r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          break;
        }
        // An error from waitpid would repeat on each pass, so the loop ends and code stays -1.
        if (done < 0) break;
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid, SIGKILL);
          // Collects the killed process so that it does not remain as a zombie. This wait may
          // block because SIGKILL cannot be caught or ignored.
          waitpid(pid, &status, 0);
          r.code = -2;
          break;
        }
        // Keeps the poll from using a whole processor core. The price is that a run may be noticed
        // up to about 5 ms late, which is small against the limits of seconds checked by the
        // tests.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    posix_spawn_file_actions_destroy(&fa);
    // Both files are read after the loop, when the host has ended, so the text is complete.
    r.out = qktest::read_file(outPath);
    r.err = qktest::read_file(errPath);
    return r;
  }

  // Hashes of the files in the root, but the run's own stdout and stderr.
  std::map<std::string, size_t> snapshot() const {
    // Keyed by file name, so comparing two snapshots with == notices an added file, a removed file
    // and a changed content alike.
    std::map<std::string, size_t> files;
    for (const auto& e : fs::directory_iterator(root_.path())) {
      const std::string name = e.path().filename().string();
      // The test for a regular file comes before the file is read: a FIFO in the root would block
      // the reader. The test follows symbolic links, so a link to a recording is listed with the
      // content of its target. Subfolders are neither listed nor entered.
      if (name == "stdout.txt" || name == "stderr.txt" || !e.is_regular_file()) continue;
      // Stores a hash instead of the content, which keeps the map small and a failure message
      // readable. The hashes are compared only within one test process, where equal content gives
      // equal values.
      files[name] = std::hash<std::string>{}(qktest::read_file(e.path().string()));
    }
    return files;
  }

  qktest::ScopedRoot root_;
};

// The pass-through document must return the recording sample for sample in both modes. The two
// runs write the same out.wav, so the output is checked inside the loop, before the next mode
// replaces it.
TEST_F(AudioHost, ShippedDocumentPassesAudioThroughSyncAndAsync) {
  Wav in = sine(440, 48000, 2, 0.33, 0.25);  // not a whole number of blocks
  ASSERT_TRUE(writeWav(path("mic.wav"), in));
  for (const char* mode : {"sync", "async"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {"--pipeline", std::string(QK_PIPELINE_DIR "/passthrough_48k.json"),
                                     "--mic", path("mic.wav"), "--out", path("out.wav")};
    if (std::string(mode) == "async") args.push_back("--async");
    Result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // At 48 kHz a 10 ms block is 480 frames, and 33 blocks of 480 make the 15840 frames of 0.33 s.
    // The mode at the end of the fragment proves that --async really selected the other task.
    EXPECT_NE(r.out.find("frames=15840 rate=48000 channels=2 blocks=33 mode=" + std::string(mode)),
              std::string::npos)
        << r.out;
    // A sine of amplitude 0.25 has an RMS of 0.25 / sqrt(2) = 0.1768, which is -15.05 dB relative
    // to full scale and prints as -15.1.
    EXPECT_NE(r.out.find("in=-15.1 dBFS out=-15.1 dBFS"), std::string::npos) << r.out;
    Wav out = readWav(path("out.wav"));
    EXPECT_EQ(out.rate, 48000);
    EXPECT_EQ(out.channels, 2);
    // Exact equality, not a tolerance: float input at the pipeline's own rate meets no conversion.
    // It also catches a failed readWav, whose default rate and channels would satisfy the two
    // checks above.
    EXPECT_EQ(out.data, in.data);
  }
}

// Every shipped pipeline document runs a recording with the channels it
// declares; the parameter document reaches the echo module.
TEST_F(AudioHost, EveryShippedDocumentRunsItsChannelCount) {
  // Counts the pipelines found, so that the check after the loop can tell a real pass from a loop
  // that had nothing to do.
  int documents = 0;
  for (const auto& e : fs::directory_iterator(QK_PIPELINE_DIR)) {
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, for
    // which is_object() is false, and the file is skipped like any other non-pipeline.
    const json d = json::parse(qktest::read_file(e.path().string()), nullptr, false);
    if (!d.is_object() || !d.contains("common_param")) continue;  // a parameter document
    ++documents;
    SCOPED_TRACE(e.path().filename().string());
    const int mics = d["common_param"]["mic_num"].get<int>();
    const int refs = d["common_param"]["ref_num"].get<int>();
    // Recordings are made to fit the counts the document declares, because the host refuses a
    // microphone file whose channel count differs from mic_num.
    ASSERT_TRUE(writeWav(path("mic.wav"), sine(440, 48000, mics, 0.1, 0.2)));
    std::vector<std::string> args = {"--pipeline", e.path().string(), "--mic", "@mic.wav", "--out", "@out.wav",
                                     "--params", std::string(QK_PIPELINE_DIR "/echo_params_smc.json")};
    // A reference is passed only where the document takes one. The host rejects both mismatches: a
    // reference for a pipeline with 0 reference channels, and a missing one for a pipeline that
    // needs it.
    if (refs > 0) {
      ASSERT_TRUE(writeWav(path("ref.wav"), sine(300, 48000, refs, 0.1, 0.2)));
      args.insert(args.end(), {"--ref", "@ref.wav"});
    }
    Result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const Wav out = readWav(path("out.wav"));
    EXPECT_EQ(out.channels, mics);
    // 0.1 s at 48 kHz is 4800 frames, so the output has the input's length whatever delay the
    // modules in the document have.
    EXPECT_EQ(out.frames(), 4800);
  }
  // A lower bound leaves room for new documents and still fails if the folder is empty or its
  // documents stop parsing.
  EXPECT_GE(documents, 10);
}

// 44.1 kHz mono through the shipped 16 kHz document's format (one mic),
// twenty milliseconds at a time: frequency and level stay.
TEST_F(AudioHost, ResamplingPipelineKeepsLevel) {
  qktest::write_file(path("doc16k.json"), passthroughDoc(16000, 1, 0));
  Wav in = sine(1000, 44100, 1, 0.5, 0.5);
  ASSERT_TRUE(writeWav(path("mic.wav"), in));
  Result r = run({"--pipeline", path("doc16k.json"), "--mic", path("mic.wav"), "--out",
                  path("out.wav"), "--block-ms", "20"});
  ASSERT_EQ(r.code, 0) << r.err;
  Wav out = readWav(path("out.wav"));
  // The pipeline runs at 16 kHz, but the output has as many samples as the 44.1 kHz input, 22050
  // for half a second. This must be an ASSERT because the level below is measured over a fixed
  // part of the data.
  ASSERT_EQ(out.data.size(), in.data.size());
  // Skips the first 4410 mono samples, which are 100 ms, to leave out the start of the resamplers.
  // The expected RMS is 0.5 / sqrt(2) = 0.3536, and a tolerance of 0.005 allows a level error of
  // about 0.12 dB.
  EXPECT_NEAR(rms(out.data, 4410), 0.5 / std::sqrt(2.0), 0.005);
}

TEST_F(AudioHost, ReferenceReachesThePipeline) {
  // The output node reads the reference: the output is the reference.
  json d = pipelineDoc(48000, 2, 2);
  // back() is the output node because pipelineDoc appends it last. The braces make a one-element
  // array, the form in which depend is given throughout.
  d["modules_params"].back()["depend"] = {"input.ref.float.0"};
  qktest::write_file(path("ref.json"), d.dump());
  Wav mic = sine(300, 48000, 2, 0.2, 0.1);
  // Differs from the microphone tone in both frequency and amplitude, so neither the microphone
  // signal nor a mix of the two could equal it in the comparison below.
  Wav ref = sine(700, 48000, 2, 0.2, 0.3);
  ASSERT_TRUE(writeWav(path("mic.wav"), mic));
  ASSERT_TRUE(writeWav(path("ref.wav"), ref));
  for (const char* mode : {"sync", "async"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {"--pipeline", path("ref.json"), "--mic", path("mic.wav"),
                                     "--ref", path("ref.wav"), "--out", path("out.wav")};
    if (std::string(mode) == "async") args.push_back("--async");
    Result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(readWav(path("out.wav")).data, ref.data);
  }
}

TEST_F(AudioHost, LibraryLogGoesToTheDebugFolderWhenItExists) {
  // The folder has to exist before the host starts, since its existence is what sends the
  // library's log to a file. The other tests that read standard error run without it, unless they
  // create it themselves.
  fs::create_directories(root_.path() + "/C/QorvakTest");
  ASSERT_TRUE(writeWav(path("mic.wav"), sine(440, 48000, 2, 0.05, 0.25)));
  Result r = run({"--pipeline", std::string(QK_PIPELINE_DIR "/passthrough_48k.json"), "--mic",
                  path("mic.wav"), "--out", path("out.wav")});
  ASSERT_EQ(r.code, 0) << r.err;
  // The three fragments looked for here stem from different stages, the version, the processing of
  // data and the destructor, so finding them shows that the log covers the run from start to end.
  const std::string log = qktest::read_file(root_.path() + "/C/QorvakTest/log.txt");
  EXPECT_NE(log.find("version:0.8.5_300c29b_dev"), std::string::npos);
  EXPECT_NE(log.find("Get result data time"), std::string::npos);
  EXPECT_NE(log.find("~QKProcess"), std::string::npos);
  EXPECT_EQ(log.find("[ERROR] [QKProcess.cpp]"), std::string::npos) << "a normal destruction is no error";
  EXPECT_EQ(r.out.find("[INFO]"), std::string::npos) << "log lines belong in the log file";
}

// The library and its modules print while they load and set up (version
// lines, the SMC canceller's arena sizes): none of it on standard output.
TEST_F(AudioHost, StandardOutputCarriesOnlyTheSummary) {
  ASSERT_TRUE(writeWav(path("mic.wav"), sine(440, 48000, 2, 0.1, 0.25)));
  ASSERT_TRUE(writeWav(path("ref.wav"), sine(700, 48000, 2, 0.1, 0.25)));
  for (const char* mode : {"sync", "async"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {"--pipeline", std::string(QK_PIPELINE_DIR "/echo_48k_smc.json"),
                                     "--mic", "@mic.wav", "--ref", "@ref.wav", "--out", "@out.wav"};
    if (std::string(mode) == "async") args.push_back("--async");
    Result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // rfind with position 0 can match only at the very beginning, so this is a prefix test:
    // anything printed ahead of the summary gives npos instead of 0.
    EXPECT_EQ(r.out.rfind("frames=4800 ", 0), 0u) << r.out;
    // One newline in all means that the summary is the only line, so text printed after it is
    // caught as well.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// --params goes to every module before the first block: the gain module
// built with gain 1 plays at the level the document gives.
TEST_F(AudioHost, ParameterDocumentReachesTheModules) {
  struct Case {
    const char* params;  // nullptr: no --params
    double gain;
    const char* outLevel;
  };
  // The levels follow from the -15.05 dB of the input: a gain of 0.5 takes off 6.02 dB and gives
  // -21.07, printed as -21.1, and a gain of 0 leaves silence, shown as below -120. The last row
  // also carries a section for a module the pipeline does not have, which must not disturb the
  // run.
  const Case cases[] = {
      {nullptr, 1.0, "out=-15.1 dBFS"},
      {R"({"test_gain":{"gain":0.5}})", 0.5, "out=-21.1 dBFS"},
      {R"({"other_module":{"x":1},"test_gain":{"gain":0}})", 0.0, "out=< -120 dBFS"},
  };
  // The document keeps gain 1 for all rows, so any change of level can come only from the --params
  // file.
  qktest::write_file(path("gain.json"), gainDoc(48000, 2, 1.0));
  Wav in = sine(440, 48000, 2, 0.2, 0.25);
  ASSERT_TRUE(writeWav(path("mic.wav"), in));
  for (const Case& c : cases) {
    for (const char* mode : {"sync", "async"}) {
      SCOPED_TRACE(std::string(c.params ? c.params : "no params") + " " + mode);
      std::vector<std::string> args = {"--pipeline", "@gain.json", "--mic", "@mic.wav", "--out", "@out.wav"};
      if (c.params) {
        // Written afresh before a run that uses it. The first row leaves the option out entirely,
        // which is not the same as passing an empty document.
        qktest::write_file(path("params.json"), c.params);
        args.insert(args.end(), {"--params", "@params.json"});
      }
      if (std::string(mode) == "async") args.push_back("--async");
      Result r = run(args);
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.out.find(c.outLevel), std::string::npos) << r.out;
      const Wav out = readWav(path("out.wav"));
      ASSERT_EQ(out.data.size(), in.data.size());
      // The product is formed in double and then rounded to float. ASSERT_FLOAT_EQ accepts a
      // difference of a few units in the last place, so a module that multiplies in float passes
      // too.
      for (size_t i = 0; i < in.data.size(); ++i)
        ASSERT_FLOAT_EQ(out.data[i], static_cast<float>(in.data[i] * c.gain)) << "sample " << i;
    }
  }
}

// The shipped parameter document turns on the SMC canceller's search for a
// bulk delay: an echo 120 ms behind the reference is removed with it and
// barely touched without it.
TEST_F(AudioHost, ParameterDocumentLetsTheSmcCancellerRemoveA120MsEcho) {
  constexpr int kRate = 48000;
  // Multiplying before dividing keeps the integer arithmetic exact: 120 * 48000 / 1000 is 5760
  // frames. The recording has 384000 frames, or 8 seconds.
  constexpr size_t kFrames = 8 * kRate, kDelay = 120 * kRate / 1000;
  Wav ref, mic;
  ref.data.resize(kFrames * 2);
  mic.data.resize(kFrames * 2);
  // Low-passed noise in syllable-like bursts, most of it below 8 kHz where
  // the canceller works.
  uint32_t seed = 12345;
  float lp = 0;
  std::vector<float> far(kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    // The generator relies on unsigned arithmetic wrapping at 32 bits, which the language defines.
    // With the fixed seed above, the noise is the same in each run, so the measured reduction does
    // not vary with the input.
    seed = seed * 1664525u + 1013904223u;
    // seed >> 8 lies in 0..16777215, so dividing by 8388608 and subtracting 1 gives noise from -1
    // up to just under 1. The weights 0.7 and 0.3 add up to 1, so lp stays within that range too.
    lp = 0.7f * lp + 0.3f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    // The envelope swings between 0.2 * 0.10 = 0.02 and 0.2 * 1.00 = 0.2 three times a second,
    // which gives the bursts.
    far[i] = lp * static_cast<float>(0.2 * (0.55 + 0.45 * std::sin(2 * kPi * 3.0 * i / kRate)));
  }
  for (size_t i = 0; i < kFrames; ++i)
    for (int c = 0; c < 2; ++c) {
      ref.data[i * 2 + c] = far[i];
      // The microphone hears nothing but the echo, at half the level and 5760 frames late. Until
      // the first delayed sample is available it is silent, and the condition also keeps the
      // unsigned index i - kDelay from wrapping.
      mic.data[i * 2 + c] = i >= kDelay ? 0.5f * far[i - kDelay] : 0.0f;
    }
  ASSERT_TRUE(writeWav(path("ref.wav"), ref));
  ASSERT_TRUE(writeWav(path("mic.wav"), mic));
  // The last three seconds, after the canceller has had five to adapt.
  const size_t from = 5 * kRate * 2;
  // from counts interleaved values: 5 * 48000 * 2 = 480000. The tail therefore holds the remaining
  // 288000 values, on a frame boundary.
  const std::vector<float> micTail(mic.data.begin() + from, mic.data.end());
  for (const bool params : {false, true}) {
    SCOPED_TRACE(params ? "with the parameter document" : "without");
    std::vector<std::string> args = {"--pipeline", std::string(QK_PIPELINE_DIR "/echo_48k_smc.json"),
                                     "--mic", "@mic.wav", "--ref", "@ref.wav", "--out", "@out.wav"};
    if (params) args.insert(args.end(), {"--params", std::string(QK_PIPELINE_DIR "/echo_params_smc.json")});
    Result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const Wav out = readWav(path("out.wav"));
    ASSERT_EQ(out.data.size(), mic.data.size());
    const std::vector<float> outTail(out.data.begin() + from, out.data.end());
    // With no near-end speech in the microphone signal, what is left in the output is residual
    // echo, so the ratio of the two levels is the reduction. The floor of 1e-12 keeps a perfectly
    // silent output from dividing by zero.
    const double reductionDb = 20 * std::log10(rms(micTail) / std::max(rms(outTail), 1e-12));
    // 30 dB means that less than about 3.2 percent of the echo amplitude remains, and 10 dB about
    // 32 percent. The wide gap between the two limits makes the test depend on the parameter
    // document and not on small changes in the canceller.
    if (params)
      EXPECT_GT(reductionDb, 30.0);
    else
      EXPECT_LT(reductionDb, 10.0);
  }
}

// Blocks are whole 10 ms (or 20 ms) frames at every rate: 441 samples per
// channel at 44.1 kHz. A block the task refuses would pass through at
// gain 1, so the level shows every block was processed.
TEST_F(AudioHost, EveryRateRunsInWholeFrames) {
  struct Case {
    int rate, channels, blockMs;
    bool async;
  };
  // The rows mix rates, channel counts, block lengths and modes instead of running every
  // combination. They include rates below, above and equal to the document's 48 kHz, so resampling
  // in both directions is covered.
  const Case cases[] = {
      {44100, 1, 10, false}, {44100, 2, 10, true}, {44100, 2, 20, false}, {44100, 1, 20, true},
      {88200, 2, 10, false}, {88200, 4, 20, true}, {48000, 2, 20, true},  {16000, 1, 10, false},
      {8000, 1, 20, true},   {192000, 2, 10, false},
  };
  // One document per channel count, because mic_num must match the recording. All three work at 48
  // kHz with gain 0.5, whatever rate the recording has.
  qktest::write_file(path("gain1.json"), gainDoc(48000, 1, 0.5));
  qktest::write_file(path("gain2.json"), gainDoc(48000, 2, 0.5));
  qktest::write_file(path("gain4.json"), gainDoc(48000, 4, 0.5));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz x" + std::to_string(c.channels) + ", " +
                 std::to_string(c.blockMs) + " ms " + (c.async ? "async" : "sync"));
    const Wav in = sine(1000, c.rate, c.channels, 0.6, 0.5);
    ASSERT_TRUE(writeWav(path("mic.wav"), in));
    std::vector<std::string> args = {"--pipeline", "@gain" + std::to_string(c.channels) + ".json", "--mic",
                                     "@mic.wav", "--out", "@out.wav", "--block-ms", std::to_string(c.blockMs)};
    if (c.async) args.push_back("--async");
    Result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Wav out = readWav(path("out.wav"));
    ASSERT_EQ(out.frames(), in.frames());
    // Skip the resamplers' start and the flushed end.
    const size_t edge = static_cast<size_t>(c.rate / 10) * c.channels;
    std::vector<float> middle(out.data.begin() + edge, out.data.end() - edge);
    // An amplitude of 0.5 halved by the gain gives an RMS of 0.25 / sqrt(2) = 0.177. Audio that
    // had bypassed the module would measure 0.354, far outside the tolerance, and a few bypassed
    // blocks would raise the average as well.
    EXPECT_NEAR(rms(middle), 0.25 / std::sqrt(2.0), 0.01);
  }
}

// Output in the microphone recording's sample format, with a header that
// other tools read without complaint: PCM with a 16-byte fmt chunk, float
// with an 18-byte one (no extension) and a fact chunk.
TEST_F(AudioHost, OutputKeepsTheInputSampleFormat) {
  // subtype is the libsndfile sample format. fmtBytes and formatTag are what the raw header of the
  // output must then say: the size of the fmt chunk and the format number stored in it.
  struct Case {
    const char* name;
    int subtype;
    int fmtBytes;
    int formatTag;
  };
  const Case cases[] = {
      {"pcm16", SF_FORMAT_PCM_16, 16, 1},
      {"pcm24", SF_FORMAT_PCM_24, 16, 1},
      {"float", SF_FORMAT_FLOAT, 18, 3},
  };
  qktest::write_file(path("doc.json"), passthroughDoc(48000, 2, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wav in = sine(440, 48000, 2, 0.1, 0.7);
    in.format = SF_FORMAT_WAV | c.subtype;
    ASSERT_TRUE(writeWav(path("mic.wav"), in));
    in = readWav(path("mic.wav"));  // as quantised
    Result r = run({"--pipeline", "@doc.json", "--mic", "@mic.wav", "--out", "@out.wav"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Wav out = readWav(path("out.wav"));
    EXPECT_EQ(out.format, SF_FORMAT_WAV | c.subtype);
    // The comparison is with the recording as read back from disk, since the PCM formats cannot
    // hold the generated values exactly. Samples of 16 and 24 bits fit into a float without loss,
    // so the result can be compared for equality.
    EXPECT_EQ(out.data, in.data);
    const std::string bytes = qktest::read_file(path("out.wav"));
    // 44 bytes is the shortest header of this kind: 12 for RIFF and WAVE, 8 + 16 for the fmt chunk
    // and 8 for the start of the data chunk. The ASSERT guards the fixed offsets read below.
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(12, 4), "fmt ");
    // The chunk size is stored with its low byte first at offset 16, and the format number
    // likewise at offset 20. Both values are below 256, so the low byte is enough.
    EXPECT_EQ(static_cast<unsigned char>(bytes[16]), c.fmtBytes);
    EXPECT_EQ(static_cast<unsigned char>(bytes[20]), c.formatTag);
    if (c.formatTag == 3) {
      // The fmt content starts at offset 20 and is 18 bytes long, so its last two bytes sit at 36
      // and the next chunk at 38. With the 16 bytes of PCM the next chunk is already at 36. The
      // string is built by count because a literal would end at its first zero.
      EXPECT_EQ(bytes.substr(36, 2), std::string(2, '\0')) << "cbSize";
      EXPECT_EQ(bytes.substr(38, 4), "fact");
    } else {
      EXPECT_EQ(bytes.substr(36, 4), "data");
    }
  }
}

// A recording whose header promises more than the file holds is processed
// as far as it goes, with a warning that says how far.
TEST_F(AudioHost, TruncatedRecordingIsProcessedInPartWithAWarning) {
  qktest::write_file(path("doc.json"), passthroughDoc(48000, 2, 0));
  ASSERT_TRUE(writeWav(path("full.wav"), sine(440, 48000, 2, 0.1, 0.3)));  // 4800 frames
  const std::string whole = qktest::read_file(path("full.wav"));
  // Keep the header and 2400 frames of 8 bytes.
  const size_t dataAt = whole.find("data") + 8;
  // A stereo float frame is 2 * 4 = 8 bytes, so 19200 bytes of audio stay. dataAt lies behind the
  // "data" tag and its 4-byte size, which is left as written and goes on promising 4800 frames.
  qktest::write_file(path("mic.wav"), whole.substr(0, dataAt + 2400 * 8));
  for (const char* mode : {"sync", "async"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {"--pipeline", "@doc.json", "--mic", "@mic.wav", "--out", "@out.wav"};
    if (std::string(mode) == "async") args.push_back("--async");
    Result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("warning: " + path("mic.wav") + ": the file is shorter than its header says: 2400 of 4800 frames"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("frames=2400 "), std::string::npos) << r.out;
    // The summary and the file must agree: the missing half is not filled up with silence to the
    // length the header claimed.
    EXPECT_EQ(readWav(path("out.wav")).frames(), 2400);
  }
}

TEST_F(AudioHost, HelpPrintsTheUsageOnStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    // The flag is given alone, without the options a run normally requires, so help has to be
    // handled before those are checked. The row noArgs below shows the contrast: no arguments at
    // all is a command-line error with exit code 2.
    Result r = run({flag});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("usage: qorvak_audiohost --pipeline DOC.json", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("/dev/null"), std::string::npos) << "says which outputs are refused";
    EXPECT_EQ(r.err, "");
  }
}

// 20 NaN samples half a second in, in every microphone and reference
// channel: the echo module cleans them at its entry, so every document that
// cancels echo runs on with finite output, exit 0 and one line saying so,
// and audio after the burst, measured against the same recording without
// it (a trained suppressor takes a steady tone for hum, so the level
// itself says little).
TEST_F(AudioHost, NanBurstThroughEachShippedEchoDocument) {
  int documents = 0;
  for (const auto& e : fs::directory_iterator(QK_PIPELINE_DIR)) {
    const std::string name = e.path().filename().string();
    const json d = json::parse(qktest::read_file(e.path().string()), nullptr, false);
    // Keeps the files whose names begin with "echo_" and that are pipelines; the common_param test
    // drops files with that prefix that are not.
    if (name.rfind("echo_", 0) != 0 || !d.is_object() || !d.contains("common_param")) continue;
    ++documents;
    SCOPED_TRACE(name);
    const int mics = d["common_param"]["mic_num"].get<int>();
    // One second is 48000 frames, so there is half a second of audio on each side of the burst.
    // The reference has two channels for every document, which requires each of them to declare
    // ref_num 2.
    Wav mic = sine(300, 48000, mics, 1.0, 0.2), ref = sine(500, 48000, 2, 1.0, 0.2);
    // Both runs go through this lambda, so they differ only in what mic.wav and ref.wav hold at
    // the time of the call and in the name of the output.
    const auto runTo = [&](const char* out) {
      return run({"--pipeline", e.path().string(), "--mic", "@mic.wav", "--ref", "@ref.wav", "--out", out, "--params",
                  std::string(QK_PIPELINE_DIR "/echo_params_smc.json")});
    };
    ASSERT_TRUE(writeWav(path("mic.wav"), mic));
    ASSERT_TRUE(writeWav(path("ref.wav"), ref));
    // This baseline has to run before the burst is written, because the burst goes into the same
    // two input files.
    ASSERT_EQ(runTo("@clean.wav").code, 0);
    const Wav clean = readWav(path("clean.wav"));
    for (size_t f = 24000; f < 24020; ++f) {
      for (int c = 0; c < mics; ++c) mic.data[f * mics + c] = std::nanf("");
      for (int c = 0; c < 2; ++c) ref.data[f * 2 + c] = std::nanf("");
    }
    ASSERT_TRUE(writeWav(path("mic.wav"), mic));
    ASSERT_TRUE(writeWav(path("ref.wav"), ref));
    Result r = runTo("@out.wav");
    ASSERT_EQ(r.code, 0) << r.err;
    // 20 frames in several channels are hit, in the microphone and the reference, yet the host
    // must sum that up in one line and print nothing else.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("non-finite input samples (NaN or infinity) replaced by silence"), std::string::npos)
        << r.err;
    const Wav out = readWav(path("out.wav"));
    ASSERT_EQ(out.frames(), mic.frames());
    size_t bad = 0;
    // Counts first and checks once afterwards, so a bad output gives one failure with a total and
    // not one failure for each sample.
    for (float v : out.data) bad += std::isfinite(v) ? 0 : 1;
    EXPECT_EQ(bad, 0u);
    ASSERT_EQ(clean.data.size(), out.data.size());
    // Starts at frame 30000, which is 6000 frames or 125 ms after the burst began. The echo module
    // thus gets time to settle before its level is judged.
    const double after = rms(std::vector<float>(out.data.begin() + 30000 * mics, out.data.end()));
    const double without = rms(std::vector<float>(clean.data.begin() + 30000 * mics, clean.data.end()));
    // With a silent baseline, the comparison that follows would say nothing about the audio after
    // the burst.
    ASSERT_GT(without, 0.0);
    // The cancellers start again from a cleared state, so the two runs
    // differ; silence after the burst is 20 dB below.
    EXPECT_GT(after, 0.1 * without) << "audio goes on after the burst: " << after << " against " << without;
  }
  EXPECT_GE(documents, 6);
}

// The same rule for every module: NaN and infinities in the recording
// become silence at the module host's input node, with one line. The
// pass-through document then hands on everything else unchanged, and the
// classic suppressor, which has no check of its own, runs on.
TEST_F(AudioHost, NonFiniteInputBecomesSilenceForEveryModule) {
  Wav mic = sine(300, 48000, 2, 0.3, 0.2);
  ASSERT_TRUE(writeWav(path("clean.wav"), mic));
  // The bounds are interleaved stereo indices for frames 4800 to 4809, so 20 values are spoiled.
  // Those with an index divisible by 3 become infinity and the others NaN, so both kinds occur, in
  // both channels.
  for (size_t i = 2 * 4800; i < 2 * 4810; ++i) mic.data[i] = i % 3 ? std::nanf("") : INFINITY;
  ASSERT_TRUE(writeWav(path("mic.wav"), mic));
  for (const char* doc : {"passthrough_48k.json", "classicnr_48k.json"}) {
    SCOPED_TRACE(doc);
    Result r = run({"--pipeline", std::string(QK_PIPELINE_DIR "/") + doc, "--mic", "@mic.wav", "--out", "@out.wav"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("warning: [input] non-finite input samples (NaN or infinity) replaced by silence"),
              std::string::npos)
        << r.err;
    const Wav out = readWav(path("out.wav"));
    ASSERT_EQ(out.frames(), mic.frames());
    for (float v : out.data) ASSERT_TRUE(std::isfinite(v));
    if (std::string(doc) == "passthrough_48k.json") {
      // The expected data is the input with the 20 spoiled values set to 0. They must be replaced
      // before comparing, since a NaN is not equal even to itself.
      Wav want = mic;
      for (size_t i = 2 * 4800; i < 2 * 4810; ++i) want.data[i] = 0.0f;
      EXPECT_EQ(out.data, want.data);
    } else {
      // It runs on as it does without the burst (before, its state went
      // NaN and it wrote zeros for good).
      ASSERT_EQ(run({"--pipeline", std::string(QK_PIPELINE_DIR "/") + doc, "--mic", "@clean.wav", "--out",
                     "@cleanout.wav"})
                    .code,
                0);
      const Wav plain = readWav(path("cleanout.wav"));
      ASSERT_EQ(plain.frames(), mic.frames());
      // Measures the last 0.1 s, from frame 9600 of 14400, which is about 100 ms after the burst.
      // The suppressor's own effect on the tone is in both levels, so their ratio shows only what
      // the burst changed, and 0.3 is the deviation allowed.
      const double after = rms(std::vector<float>(out.data.begin() + 2 * 9600, out.data.end()));
      const double without = rms(std::vector<float>(plain.data.begin() + 2 * 9600, plain.data.end()));
      EXPECT_NEAR(after / without, 1.0, 0.3);
    }
  }
}

// The accelerator document without its network in the configuration
// folder passes the audio through: the run says so in one line.
TEST_F(AudioHost, AcceleratorDocumentWithoutItsModelSaysTheAudioPassesThrough) {
  ASSERT_TRUE(writeWav(path("mic.wav"), sine(440, 48000, 2, 0.1, 0.2)));
  Result r = run({"--pipeline", std::string(QK_PIPELINE_DIR "/accelnr_48k.json"), "--mic", "@mic.wav", "--out",
                  "@out.wav"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Compares the whole of standard error, line end included, where other tests look for a
  // fragment. An extra line from any module would fail here. Running without the model is a
  // warning and not an error, hence exit code 0.
  EXPECT_EQ(r.err,
            "qorvak_audiohost: warning: [qorvak_accelnr] model file "
            "C:\\Windows\\System32\\QorvakConfig\\accelnr_tcnn_1mic.xml not found; the audio passes through "
            "unprocessed\n");
}

// A module that makes infinities out of finite input fails the run: the
// count is on stderr and no output file is written.
TEST_F(AudioHost, NonFiniteOutputFailsTheRun) {
  qktest::write_file(path("gain.json"), gainDoc(48000, 2, 1e30));
  // The samples peak near 0.5 * 1e30 = 5e29, which a float holds. The gain would take them to
  // 5e59, beyond the float maximum of about 3.4e38, so the infinities arise inside the pipeline
  // and not in the recording.
  Wav in = sine(440, 48000, 2, 0.1, 0.5);
  for (float& v : in.data) v *= 1e30f;  // finite, but no gain of 1e30 keeps it so
  ASSERT_TRUE(writeWav(path("mic.wav"), in));
  for (const char* mode : {"sync", "async"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {"--pipeline", "@gain.json", "--mic", "@mic.wav", "--out", "@out.wav"};
    if (std::string(mode) == "async") args.push_back("--async");
    Result r = run(args);
    // 0.1 s of stereo is 9600 values, and all but one overflow. Where the tone crosses zero later
    // on, as at frame 600, the computed sine is a rounding residue near 1e-15, which still
    // overflows after two factors of 1e30. Channel 1 starts at sin(1), so the first bad frame is
    // 0.
    EXPECT_EQ(r.code, 1);
    // Every sample but the first of channel 0, which is 0.
    EXPECT_NE(r.err.find("the pipeline's output holds 9599 non-finite samples (NaN or infinity), the first at frame 0"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    // The root is new for this test and nothing else writes out.wav, so its absence proves that
    // neither mode created it, not even as an empty file.
    EXPECT_FALSE(fs::exists(path("out.wav")));
  }
}

// Parameter values the echo module ignores (or, for the WebRTC-based
// canceller, keeps unchecked) are named on stderr; the run goes on.
TEST_F(AudioHost, UnusableModuleParametersAreNamedOnStandardError) {
  struct Case {
    const char* params;
    const char* warning;
  };
  // The rows are a string in place of a number, a value below the range, one far above it and a
  // section that is no object. The warning quotes the offending value, so a user can find it in
  // the document.
  const Case cases[] = {
      {R"({"qorvak_echoguard":{"volume_value":"50"}})",
       "warning: [qorvak_echoguard] volume_value is not a number: \"50\""},
      {R"({"qorvak_echoguard":{"volume_value":-50}})", "warning: [qorvak_echoguard] volume_value -50 is outside 0..100"},
      {R"({"qorvak_echoguard":{"volume_value":1e308}})",
       "warning: [qorvak_echoguard] volume_value 1e+308 is outside 0..100"},
      {R"({"qorvak_echoguard":50})",
       "warning: [qorvak_echoguard] qorvak_echoguard is not an object, its parameters are ignored: 50"},
  };
  ASSERT_TRUE(writeWav(path("mic.wav"), sine(300, 48000, 2, 0.2, 0.2)));
  ASSERT_TRUE(writeWav(path("ref.wav"), sine(500, 48000, 2, 0.2, 0.2)));
  for (const Case& c : cases) {
    for (const char* mode : {"sync", "async"}) {
      SCOPED_TRACE(std::string(c.params) + " " + mode);
      qktest::write_file(path("params.json"), c.params);
      std::vector<std::string> args = {"--pipeline", std::string(QK_PIPELINE_DIR "/echo_48k_smc.json"),
                                       "--mic", "@mic.wav", "--ref", "@ref.wav", "--out", "@out.wav",
                                       "--params", "@params.json"};
      if (std::string(mode) == "async") args.push_back("--async");
      Result r = run(args);
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
      // 0.2 s at 48 kHz is 9600 frames, so the recording is processed to its end in spite of the
      // warning.
      EXPECT_EQ(r.out.rfind("frames=9600 ", 0), 0u) << r.out;
    }
  }
}

// Each case: exit code, a fragment of stderr, no summary, and every file
// the run was given (the earlier output among them) left as it was.
struct BadCase {
  // Becomes part of the test's name through the lambda of the instantiation, so it must be unique
  // and made of letters, digits and underscores only.
  const char* name;
  std::vector<std::string> args;
  // The rows use 2 for a command line that cannot be used and 1 for a document or recording that
  // cannot.
  int code;
  const char* message;
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay in the same
// namespace as the struct. It makes a failing row show its name where the default would print the
// raw bytes of the object.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Adds the table row to the existing fixture, so run(), path() and snapshot() can be used in the
// parameterized test as they are.
class AudioHostErrors : public AudioHost, public ::testing::WithParamInterface<BadCase> {};

TEST_P(AudioHostErrors, ClearErrorAndNonZeroExit) {
  const BadCase& c = GetParam();
  qktest::write_file(path("doc.json"), passthroughDoc(48000, 2, 0));
  qktest::write_file(path("docref.json"), passthroughDoc(48000, 2, 2));
  // The text has 16 characters and then stops where a value is expected, so the parser reports
  // column 17. A row below expects exactly that position.
  qktest::write_file(path("bad.json"), "{\"common_param\":");
  json wrap = pipelineDoc(48000, 2, 0);
  // The value is 2^32 + 2. The recording used with it has two channels, so a host that narrowed
  // the number to 32 bits would find a match and run; only a range check made before the
  // conversion stops it.
  wrap["common_param"]["mic_num"] = 4294967298LL;  // 2 when wrapped to 32 bits
  qktest::write_file(path("wrapmic.json"), wrap.dump());
  // Documents with one value no recording runs with.
  const std::pair<const char*, std::function<void(json&)>> spoiled[] = {
      {"micText.json", [](json& d) { d["common_param"]["mic_num"] = "2"; }},
      {"micMissing.json", [](json& d) { d["common_param"].erase("mic_num"); }},
      {"outEight.json", [](json& d) { d["common_param"]["out_num"] = 8; }},
      {"outZero.json", [](json& d) { d["common_param"]["out_num"] = 0; }},
      {"rateOdd.json", [](json& d) { d["common_param"]["samplerate"] = 12345; }},
      {"rateZero.json", [](json& d) { d["common_param"]["samplerate"] = 0; }},
      {"rateNegative.json", [](json& d) { d["common_param"]["samplerate"] = -48000; }},
      {"rateAbsurd.json", [](json& d) { d["common_param"]["samplerate"] = 1000000000; }},
      {"complex.json", [](json& d) { d["io_desc"]["data_type"] = "complex128"; }},
      {"i16.json", [](json& d) { d["io_desc"]["data_type"] = "i16"; }},
  };
  // Each document starts as a valid one and has a single member changed, so the message expected
  // in a row can have only that one cause.
  for (const auto& [name, spoil] : spoiled) {
    json d = pipelineDoc(48000, 2, 0);
    spoil(d);
    qktest::write_file(path(name), d.dump(2));
  }
  qktest::write_file(path("params.json"), R"({"test_gain":{"gain":0.5}})");
  qktest::write_file(path("notwav.wav"), "RIFF but not really");
  // Stands for the result of an earlier run at the output path most rows use. It is part of the
  // snapshot, so a host that truncates its output file before it has checked its input is caught.
  qktest::write_file(path("o.wav"), "the previous output");
  ASSERT_TRUE(writeWav(path("mic.wav"), sine(440, 48000, 2, 0.1, 0.2)));
  ASSERT_TRUE(writeWav(path("ref.wav"), sine(330, 48000, 2, 0.1, 0.2)));
  ASSERT_TRUE(writeWav(path("mono.wav"), sine(440, 48000, 1, 0.1, 0.2)));
  ASSERT_TRUE(writeWav(path("five.wav"), sine(440, 48000, 5, 0.1, 0.2)));
  ASSERT_TRUE(writeWav(path("ref44.wav"), sine(440, 44100, 2, 0.1, 0.2)));
  // Half as long as mic.wav, 2400 frames against 4800, but with the same rate and channels, so the
  // length is the only difference left to report.
  ASSERT_TRUE(writeWav(path("refshort.wav"), sine(440, 48000, 2, 0.05, 0.2)));
  ASSERT_TRUE(writeWav(path("odd.wav"), sine(440, 22050, 2, 0.1, 0.2)));
  // 10 ms at 192 kHz are 1920 frames, times 4 channels 7680 values, twice the 3840 the engine
  // takes. The row pairs it with a document for two microphones and still expects the message
  // about the block, so that check has to come before the comparison of channel counts.
  ASSERT_TRUE(writeWav(path("four192k.wav"), sine(440, 192000, 4, 0.05, 0.2)));
  // The oversized file is made just for the rows that name it. The others are spared writing 5 MiB
  // and hashing it twice in snapshot().
  for (const std::string& a : c.args) {
    // Over the 4 MB limit by one megabyte: a valid document padded with blanks.
    if (a == "@big.json") qktest::write_file(path("big.json"), passthroughDoc(48000, 2, 0) + std::string(5 << 20, ' '));
  }
  fs::create_symlink(path("mic.wav"), path("miclink.wav"));
  // A hard link is a second name of equal rank, with no target to resolve. The host can recognise
  // ref.wav behind it only by comparing the identity of the files, not their paths.
  fs::create_hard_link(path("ref.wav"), path("refhard.wav"));
  // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here.
  // The host must look at the type of the file before it opens it.
  ASSERT_EQ(mkfifo(path("fifo.wav").c_str(), 0644), 0);
  // Taken after the last input is in place and directly before the run, so any difference found
  // later is the host's doing.
  const auto before = snapshot();
  const auto start = std::chrono::steady_clock::now();
  Result r = run(c.args);
  // Tighter than the limit in run(): a refusal needs no processing, so a host that hangs on an
  // endless input fails here even if it gives up before it would be killed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.code, c.code) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  // Holds for exit code 1. A bad command line, code 2, is not held to a single line.
  if (c.code == 1) { EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err; }
  EXPECT_EQ(r.out.find("frames="), std::string::npos);
  EXPECT_EQ(snapshot(), before) << "a failed run changes no file";
  // Needed besides the snapshot, which follows links: if the link had been replaced by a regular
  // copy of mic.wav, name and content would look the same there.
  EXPECT_TRUE(fs::is_symlink(path("miclink.wav")));
}

// Leaves --out away on purpose of the rows, each of which appends its own. It is defined ahead of
// the table, so it is constructed before args() copies it.
const std::vector<std::string> kRun = {"--pipeline", "@doc.json", "--mic", "@mic.wav"};
std::vector<std::string> args(const std::vector<std::string>& more) {
  std::vector<std::string> all = kRun;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// The rows fall into groups: unusable options, unreadable or malformed files, values in
// common_param and io_desc, recordings that do not fit the pipeline or each other, outputs that
// are one of the inputs, and inputs without an end. For the same-file rule there are rows for the
// plain name, for a symbolic link on either side and for a hard link. The lambda at the end turns
// the name of a row into the name of its test.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioHostErrors,
    ::testing::Values(
        BadCase{"noArgs", {}, 2, "required"},
        BadCase{"unknownOption", args({"--out", "@o.wav", "--x"}), 2, "unknown argument"},
        BadCase{"missingValue", {"--pipeline", "@doc.json", "--mic"}, 2, "needs a value"},
        BadCase{"blockNotWhole", args({"--out", "@o.wav", "--block-ms", "15"}), 2, "--block-ms must be 10 or 20"},
        BadCase{"blockTooLongSync", args({"--out", "@o.wav", "--block-ms", "30"}), 2, "--block-ms must be 10 or 20"},
        BadCase{"blockTooLongAsync", args({"--out", "@o.wav", "--block-ms", "50", "--async"}), 2, "--block-ms must be 10 or 20"},
        BadCase{"missingPipeline", {"--pipeline", "@nope.json", "--mic", "@mic.wav", "--out", "@o.wav"}, 1, "cannot read pipeline document"},
        BadCase{"brokenPipeline", {"--pipeline", "@bad.json", "--mic", "@mic.wav", "--out", "@o.wav"}, 1,
                "bad.json is not valid JSON: parse error at line 1, column 17"},
        BadCase{"missingParams", args({"--out", "@o.wav", "--params", "@nope.json"}), 1, "cannot read parameter document"},
        BadCase{"brokenParams", args({"--out", "@o.wav", "--params", "@bad.json"}), 1, "parameter document"},
        BadCase{"missingMic", {"--pipeline", "@doc.json", "--mic", "@nope.wav", "--out", "@o.wav"}, 1, "cannot read microphone recording"},
        BadCase{"unreadableMic", {"--pipeline", "@doc.json", "--mic", "@notwav.wav", "--out", "@o.wav"}, 1, "cannot read microphone recording"},
        BadCase{"fiveChannels", {"--pipeline", "@doc.json", "--mic", "@five.wav", "--out", "@o.wav"}, 1, "1 to 4 are supported"},
        BadCase{"oddRate", {"--pipeline", "@doc.json", "--mic", "@odd.wav", "--out", "@o.wav"}, 1, "22050 Hz is not usable"},
        BadCase{"micChannelsDiffer", {"--pipeline", "@doc.json", "--mic", "@mono.wav", "--out", "@o.wav"}, 1, "pipeline takes 2 microphone channels"},
        BadCase{"micChannelsOutOfRange", {"--pipeline", "@wrapmic.json", "--mic", "@mic.wav", "--out", "@o.wav"}, 1, "mic_num 4294967298 is out of range"},
        BadCase{"micChannelsText", {"--pipeline", "@micText.json", "--mic", "@mic.wav", "--out", "@o.wav"}, 1, "micText.json: common_param mic_num is string \"2\", not a number"},
        BadCase{"micChannelsMissing", {"--pipeline", "@micMissing.json", "--mic", "@mic.wav", "--out", "@o.wav"}, 1, "micMissing.json lacks common_param mic_num"},
        BadCase{"outChannelsAboveMic", {"--pipeline", "@outEight.json", "--mic", "@mic.wav", "--out", "@o.wav"}, 1, "common_param out_num 8 does not fit its 2 microphone channels (1 to 2)"},
        BadCase{"outChannelsZero", {"--pipeline", "@outZero.json", "--mic", "@mic.wav", "--out", "@o.wav"}, 1, "common_param out_num 0 does not fit"},
        BadCase{"docRateOdd", {"--pipeline", "@rateOdd.json", "--mic", "@mic.wav", "--out", "@o.wav"}, 1, "common_param samplerate 12345 Hz is not usable"},
        BadCase{"docRateZero", {"--pipeline", "@rateZero.json", "--mic", "@mic.wav", "--out", "@o.wav"}, 1, "common_param samplerate 0 Hz is not usable"},
        BadCase{"docRateNegative", {"--pipeline", "@rateNegative.json", "--mic", "@mic.wav", "--out", "@o.wav"}, 1, "common_param samplerate -48000 Hz is not usable"},
        BadCase{"docRateAbsurd", {"--pipeline", "@rateAbsurd.json", "--mic", "@mic.wav", "--out", "@o.wav"}, 1, "common_param samplerate 1000000000 Hz is not usable"},
        BadCase{"dataTypeUnknown", {"--pipeline", "@complex.json", "--mic", "@mic.wav", "--out", "@o.wav"}, 1, "io_desc data_type \"complex128\" is not supported; the task moves float samples"},
        BadCase{"dataTypeShort", {"--pipeline", "@i16.json", "--mic", "@mic.wav", "--out", "@o.wav"}, 1, "io_desc data_type \"i16\" is not supported"},
        BadCase{"refRateDiffers", {"--pipeline", "@docref.json", "--mic", "@mic.wav", "--ref", "@ref44.wav", "--out", "@o.wav"}, 1, "sample rates differ"},
        BadCase{"refLengthDiffers", {"--pipeline", "@docref.json", "--mic", "@mic.wav", "--ref", "@refshort.wav", "--out", "@o.wav"}, 1, "lengths differ"},
        BadCase{"refChannelsDiffer", args({"--ref", "@ref.wav", "--out", "@o.wav"}), 1, "pipeline takes 0 reference channels"},
        BadCase{"unwritableOut", args({"--out", "@nodir/o.wav"}), 1, "cannot write"},
        BadCase{"outIsMic", args({"--out", "@mic.wav"}), 1, "is the same file as --mic"},
        BadCase{"outIsMicAsync", args({"--out", "@mic.wav", "--async"}), 1, "is the same file as --mic"},
        BadCase{"outIsRef", {"--pipeline", "@docref.json", "--mic", "@mic.wav", "--ref", "@ref.wav", "--out", "@ref.wav"}, 1, "is the same file as --ref"},
        BadCase{"outIsPipeline", args({"--out", "@doc.json"}), 1, "is the same file as --pipeline"},
        BadCase{"outIsParams", args({"--params", "@params.json", "--out", "@params.json"}), 1, "is the same file as --params"},
        BadCase{"outLinksToMic", args({"--out", "@miclink.wav"}), 1, "is the same file as --mic"},
        BadCase{"micThroughLinkIsOut", {"--pipeline", "@doc.json", "--mic", "@miclink.wav", "--out", "@mic.wav"}, 1, "is the same file as --mic"},
        BadCase{"outHardLinkOfRef", {"--pipeline", "@docref.json", "--mic", "@mic.wav", "--ref", "@ref.wav", "--out", "@refhard.wav"}, 1, "is the same file as --ref"},
        BadCase{"outNotRegular", args({"--out", "@fifo.wav"}), 1, "is not a regular file"},
        BadCase{"outDevNull", args({"--out", "/dev/null"}), 1, "--out /dev/null is not a regular file"},
        BadCase{"echoWithoutRef",
                {"--pipeline", std::string(QK_PIPELINE_DIR "/echo_48k.json"), "--mic", "@mic.wav", "--out", "@o.wav"},
                1, "pipeline takes 2 reference channels, none given"},
        BadCase{"fourChannelsAt192k", {"--pipeline", "@doc.json", "--mic", "@four192k.wav", "--out", "@o.wav"}, 1,
                "4 channels at 192000 Hz make 7680 samples per 10 ms block; the task engine takes at most 3840"},
        BadCase{"pipelineOver4MB", {"--pipeline", "@big.json", "--mic", "@mic.wav", "--out", "@o.wav"}, 1,
                "bytes; documents over 4 MB (4194304 bytes) are refused"},
        BadCase{"paramsOver4MB", args({"--out", "@o.wav", "--params", "@big.json"}), 1,
                "documents over 4 MB (4194304 bytes) are refused"},
        // Inputs that never end or never open: refused before any read.
        BadCase{"pipelineEndless", {"--pipeline", "/dev/zero", "--mic", "@mic.wav", "--out", "@o.wav"}, 1,
                "pipeline document /dev/zero is a character device, not a regular file"},
        BadCase{"paramsEndless", args({"--out", "@o.wav", "--params", "/dev/zero"}), 1,
                "parameter document /dev/zero is a character device, not a regular file"},
        BadCase{"pipelineFifo", {"--pipeline", "@fifo.wav", "--mic", "@mic.wav", "--out", "@o.wav"}, 1,
                "fifo.wav is a FIFO, not a regular file"},
        BadCase{"micFifo", {"--pipeline", "@doc.json", "--mic", "@fifo.wav", "--out", "@o.wav"}, 1,
                "fifo.wav is a FIFO, not a regular file"},
        BadCase{"refFifo", {"--pipeline", "@docref.json", "--mic", "@mic.wav", "--ref", "@fifo.wav", "--out", "@o.wav"},
                1, "fifo.wav is a FIFO, not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pipelines the task engine cannot build: the run fails with the reason
// on stderr, in the synchronous and the asynchronous task alike, within
// the time limit, and the earlier output stays.
struct BuildFailure {
  const char* name;
  std::function<void(json&)> spoil;  // applied to input -> test_gain -> output
  std::vector<std::string> env;      // "@" in a value: the test's root
  // A fragment looked for in standard error in addition to "could not be built", which every row
  // expects.
  const char* message;
  bool oneLine = false;  // the reason is the whole message
};

void PrintTo(const BuildFailure& c, std::ostream* os) { *os << c.name; }

class AudioHostBuildFailures : public AudioHost, public ::testing::WithParamInterface<BuildFailure> {};

TEST_P(AudioHostBuildFailures, RunFailsWithTheReason) {
  const BuildFailure& c = GetParam();
  const double gain = 0.5;
  // Has three entries, input at index 0, test_gain at 1 and output at 2. The spoil functions
  // address them by these positions.
  json d = pipelineDoc(48000, 2, 0, &gain);
  c.spoil(d);
  // Pretty-printed, as every shipped document and most users' edits are.
  qktest::write_file(path("doc.json"), d.dump(2));
  qktest::write_file(path("o.wav"), "the previous output");
  ASSERT_TRUE(writeWav(path("mic.wav"), sine(440, 48000, 2, 0.2, 0.2)));
  std::vector<std::string> env;
  for (std::string e : c.env) {
    const size_t at = e.find('@');
    // run() expands "@" only at the start of an argument and leaves the environment alone, so it
    // is done here: "QK_LIBRARY_PATH=@nowhere" becomes that variable with the root's path plus
    // "/nowhere". Only the first "@" of an entry is replaced.
    if (at != std::string::npos) e.replace(at, 1, root_.path() + "/");
    env.push_back(e);
  }
  // One snapshot serves all four runs. The debug folder created later does not disturb it, because
  // snapshot() skips folders and does not look inside them.
  const auto before = snapshot();
  const std::string logFolder = root_.path() + "/C/QorvakTest";
  // The reason is found whether the library logs to its debug file or not.
  for (const bool debugFolder : {false, true}) {
    // The pass without the folder has to come first, since nothing removes the folder once it is
    // there.
    if (debugFolder) fs::create_directories(logFolder);
    for (const char* mode : {"sync", "async"}) {
      SCOPED_TRACE(std::string(mode) + (debugFolder ? " with the debug folder" : ""));
      std::vector<std::string> args = {"--pipeline", "@doc.json", "--mic", "@mic.wav", "--out", "@o.wav"};
      if (std::string(mode) == "async") args.push_back("--async");
      const auto start = std::chrono::steady_clock::now();
      Result r = run(args, env);
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_NE(r.err.find("could not be built"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      if (c.oneLine) { EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err; }
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(snapshot(), before) << "a failed run changes no file";
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
      if (debugFolder) {
        // With the folder present, the library's error lines go to the log file, and the reason
        // must still reach standard error. Checking both places shows that neither is served at
        // the expense of the other.
        EXPECT_NE(qktest::read_file(logFolder + "/log.txt").find("[ERROR]"), std::string::npos)
            << "the library's log stays in its file";
      }
    }
  }
}

// Works on documents built with a gain, where index 1 is the test_gain entry; without one, index 1
// would be the output node. The reference points into d and must not be used after an insertion
// into modules_params.
json& gainEntry(json& d) { return d["modules_params"][1]; }

// The rows cover modules that cannot be loaded, frame lengths and scale factors that do not fit,
// values of the wrong type and dependencies that cannot be met. Entry numbers in the messages
// count from 1, so test_gain at index 1 is "entry 2".
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioHostBuildFailures,
    ::testing::Values(
        BuildFailure{"moduleMissing",
                     [](json& d) {
                       gainEntry(d)["module_name"] = "no_such_module";
                       // The output node must follow the new name. Otherwise it would read from a
                       // test_gain that is gone, and the run could fail for that reason instead of
                       // the missing module.
                       d["modules_params"][2]["depend"] = {"no_such_module.out.float.0"};
                     },
                     {}, "no_such_module"},
        // Loads from the module folder's parent when taken as a path.
        BuildFailure{"modulePathLike",
                     [](json& d) {
                       gainEntry(d)["module_name"] = "../bin/test_gain";
                       // Connects the output directly to the input, so the unusual name stands in
                       // module_name only and no dependency has to contain it.
                       d["modules_params"][2]["depend"] = {"input.mic.float.0"};
                     },
                     {}, ""},
        BuildFailure{"dependMalformed", [](json& d) { gainEntry(d)["depend"] = {"input"}; }, {}, ""},
        BuildFailure{"oriFrameZero", [](json& d) { d["common_param"]["ori_frame_ms"] = 0; }, {}, ""},
        BuildFailure{"oriFrameAbsurd", [](json& d) { d["common_param"]["ori_frame_ms"] = 1000000000; }, {}, ""},
        BuildFailure{"moduleFrameAbsurd", [](json& d) { gainEntry(d)["module_frame_ms"] = 1000000000; }, {}, ""},
        BuildFailure{"scaleZero", [](json& d) { d["common_param"]["fb_scale_factor"] = 0; }, {}, ""},
        BuildFailure{"scaleAbsurd", [](json& d) { d["common_param"]["fb_scale_factor"] = 1000000000; }, {}, ""},
        BuildFailure{"libraryPathWrong", [](json&) {}, {"QK_LIBRARY_PATH=@nowhere"}, "test_gain"},
        // The real reason, not the first line of the quoted document.
        BuildFailure{"moduleNameNotAName",
                     [](json& d) {
                       gainEntry(d)["module_name"] = "../../x";
                       d["modules_params"][2]["depend"] = {"input.mic.float.0"};
                     },
                     {},
                     "pipeline document: module_name '../../x' may hold only letters, digits and '_'", true},
        // Sound JSON with one wrong value: the value, not "legal json format".
        BuildFailure{"entryValueOfTheWrongType", [](json& d) { gainEntry(d)["module_frame_ms"] = "10"; }, {},
                     "pipeline document: module_frame_ms must be a number, but is string \"10\"", true},
        // Values that would run and corrupt the audio.
        BuildFailure{"oriFrameOtherThanTheNodes", [](json& d) { d["common_param"]["ori_frame_ms"] = 20; }, {},
                     "ori_frame_ms 20 does not match the input node's module_frame_ms 10; allowed: ori_frame_ms 10"},
        BuildFailure{"outputFrameOtherThanOri", [](json& d) { d["modules_params"][2]["module_frame_ms"] = 7; }, {},
                     "output's module_frame_ms 7 does not match ori_frame_ms 10; allowed: 10"},
        BuildFailure{"outputReadsPartOfAFrame",
                     [](json& d) { d["modules_params"][2]["depend"] = {"test_gain.out.float.99"}; }, {},
                     "output's depend 'test_gain.out.float.99' reads 99 values per channel; the output node reads "
                     "whole frames: the last piece must be 0 or 480"},
        // Data that could never arrive: the chain would run on in silence.
        BuildFailure{"moduleFedByItsOwnOutput", [](json& d) { gainEntry(d)["depend"] = {"test_gain.out.float.0"}; },
                     {}, "module test_gain (entry 2) reads test_gain.out, its own output", true},
        BuildFailure{"modulesFeedingEachOther",
                     [](json& d) {
                       gainEntry(d)["depend"] = {"test_noreset.out.float.0"};
                       // Inserting at index 2 gives the order input, test_gain, test_noreset,
                       // output. The gain reads an entry behind it, and that entry reads the gain,
                       // so neither could get its first frame. The report names the first entry
                       // that reads ahead.
                       d["modules_params"].insert(d["modules_params"].begin() + 2,
                                                  json::object({{"module_name", "test_noreset"},
                                                                {"module_frame_ms", 10},
                                                                {"depend", {"test_gain.out.float.0"}},
                                                                {"output", {"out"}}}));
                     },
                     {}, "module test_gain (entry 2) reads test_noreset.out, which only an entry after it makes",
                     true},
        BuildFailure{"itemNobodyMakes",
                     [](json& d) { d["modules_params"][2]["depend"] = {"test_gain.outt.float.0"}; }, {},
                     "module output (entry 3) reads test_gain.outt, which test_gain does not make: its outputs are out",
                     true},
        BuildFailure{"moduleNotInTheDocument",
                     [](json& d) { gainEntry(d)["depend"] = {"test_gian.out.float.0"}; }, {},
                     "module test_gain (entry 2) reads test_gian.out, but the document has no module test_gian",
                     true},
        BuildFailure{"referenceWithoutReferenceChannels",
                     [](json& d) { gainEntry(d)["depend"] = {"input.ref.float.0"}; }, {},
                     "module test_gain (entry 2) reads input.ref, which the input does not make", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Copies of one module in series: each reads the copy before it. A chain
// of 50 gains of 0.9 plays at 0.9^50 (every copy ran once per frame, in
// order), and two noise suppressors in series run; each within fifty times
// the audio's duration, synchronously and through a worker thread.
TEST_F(AudioHost, CopiesOfOneModuleInSeriesRunInTime) {
  constexpr double kSeconds = 0.5;
  // Builds a chain of identical entries between input and output. from carries the path of the
  // item made last, so the first copy reads the microphone and each later one the copy before it.
  auto chain = [](const char* module, const char* item, int copies, const json& param) {
    json d = pipelineDoc(48000, 2, 0);
    json& list = d["modules_params"];
    std::string from = "input.mic.float.0";
    for (int k = 0; k < copies; ++k) {
      // end() - 1 is the position of the output node, so each copy goes in behind the earlier
      // copies and ahead of the output. json::object makes the pairs one element; a bare brace
      // list could select the overload of insert that adds them one by one.
      list.insert(list.end() - 1, json::object({{"module_name", module},
                                                {"module_frame_ms", 10},
                                                {"depend", {from}},
                                                {"output", {item}},
                                                {"param", param}}));
      from = std::string(module) + "." + item + ".float.0";
    }
    // The output node is still last and still reads the microphone item as pipelineDoc set it up.
    // Without this line the chain would be built but not heard.
    list.back()["depend"] = {from};
    return d.dump(2);
  };
  struct Case {
    const char* name;
    std::string doc;
    // The negative value stands for a chain whose level has no simple prediction; for it, only the
    // exit code, the length and the time are checked.
    double gain;  // < 0: not a gain chain
  };
  const Case cases[] = {
      {"50 gains", chain("test_gain", "out", 50, {{"test_gain", {{"gain", 0.9}}}}), std::pow(0.9, 50)},
      {"two classic suppressors", chain("qorvak_classicnr", "output", 2, json::object()), -1},
  };
  const Wav in = sine(440, 48000, 2, kSeconds, 0.5);
  ASSERT_TRUE(writeWav(path("mic.wav"), in));
  for (const Case& c : cases) {
    qktest::write_file(path("chain.json"), c.doc);
    for (const char* mode : {"sync", "async"}) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      std::vector<std::string> args = {"--pipeline", "@chain.json", "--mic", "@mic.wav", "--out", "@out.wav"};
      if (std::string(mode) == "async") args.push_back("--async");
      const auto start = std::chrono::steady_clock::now();
      Result r = run(args);
      // 50 * 0.5 s is 25 s, a little under the 30 s after which run() kills the host, so a slow
      // chain can be reported as slow before it is reported as killed.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(50 * kSeconds));
      ASSERT_EQ(r.code, 0) << r.err;
      const Wav out = readWav(path("out.wav"));
      ASSERT_EQ(out.data.size(), in.data.size());
      // 0.9^50 is about 0.00515. One copy skipped would give 0.00573 and one run twice 0.00464,
      // both more than the tolerance of 1e-4 away, so the level counts the copies exactly.
      if (c.gain > 0) { EXPECT_NEAR(rms(out.data) / rms(in.data), c.gain, 1e-4); }
    }
  }
}

// A run that succeeds replaces the file a link names and keeps the link.
TEST_F(AudioHost, OutputThroughALinkReplacesTheLinkedFile) {
  qktest::write_file(path("doc.json"), passthroughDoc(48000, 2, 0));
  const Wav in = sine(440, 48000, 2, 0.05, 0.2);
  ASSERT_TRUE(writeWav(path("mic.wav"), in));
  // The real output file lies in a folder of its own, apart from the link. That makes it possible
  // to count what the host leaves beside it.
  fs::create_directories(path("results"));
  qktest::write_file(path("results/take1.wav"), "older output");
  fs::create_symlink(path("results/take1.wav"), path("latest.wav"));
  Result r = run({"--pipeline", "@doc.json", "--mic", "@mic.wav", "--out", "@latest.wav"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(path("latest.wav")));
  // Read through the real path and not through the link, which shows that the linked file itself
  // received the audio.
  EXPECT_EQ(readWav(path("results/take1.wav")).data, in.data);
  // The folder held one file before the run and must hold one afterwards, so a helper file written
  // there during the run has to be renamed or removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(path("results")), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

// The host binds the task library and the module host from its own folder
// at run time: a copy of the host whose folder lacks one of them stops
// before any output, naming the library it misses.
TEST_F(AudioHost, MissingTaskLibraryBesideTheHostIsNamed) {
  qktest::write_file(path("doc.json"), passthroughDoc(48000, 2, 0));
  ASSERT_TRUE(writeWav(path("mic.wav"), sine(440, 48000, 2, 0.05, 0.2)));
  struct Case {
    const char* name;
    std::vector<std::string> copied;
    const char* missing;
  };
  // Each row copies two of the three libraries, so the one named in missing is the only one the
  // copied host cannot find beside itself.
  const Case cases[] = {
      {"noVoxpipe", {"qorvak_platform.so", "qorvak_modhost.so"}, "qorvak_voxpipe.so"},
      {"noModhost", {"qorvak_platform.so", "qorvak_voxpipe.so"}, "qorvak_modhost.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = path(c.name);
    fs::create_directories(dir);
    // Copies, not links: the host's own folder is where its file really is.
    fs::copy_file(qktest::bin_dir() + "/qorvak_audiohost", dir + "/qorvak_audiohost");
    for (const std::string& lib : c.copied) fs::copy_file(qktest::bin_dir() + "/" + lib, dir + "/" + lib);
    const std::string err = path(std::string(c.name) + ".err");
    // run() starts the program in the build's own folder, so the copy is launched with
    // run_program. The "@name" form belongs to run() as well, hence the full paths here.
    const int code = qktest::run_program(dir + "/qorvak_audiohost",
                                         {"--pipeline", path("doc.json"), "--mic", path("mic.wav"), "--out",
                                          path("out.wav")},
                                         "/dev/null", err);
    const std::string printed = qktest::read_file(err);
    EXPECT_EQ(code, 1) << printed;
    EXPECT_NE(printed.find(c.missing), std::string::npos) << printed;
    // The output path is the same for both rows and is not created by the test, so the file must
    // still be absent after the second row.
    EXPECT_FALSE(fs::exists(path("out.wav")));
  }
}

// What a user meets with documents, recordings and options the host or a
// module cannot use: each row one case, by the number of the list it
// comes from (1: a module that cannot process, 4: messages that say what
// is wrong, 6: the document typing the module host applies). A failed run
// says why in one line, exit 1 (2: bad command line), and writes no
// output; a run that goes on says what it did instead.
struct ReportCase {
  // The itemN_ prefix ties a row to its number in the list and lets a test filter select one
  // group.
  const char* name;
  std::vector<std::string> args;  // "@name": a file of the test's root
  int code;
  // Every entry has to occur, in any order. Splitting a message into several entries leaves out
  // the parts that vary, such as the path of the test's root.
  std::vector<std::string> words;  // each in standard error or output
  bool written = false;            // the output file exists afterwards
  // For text that must not occur, for instance a warning in a run that has nothing to warn about.
  std::vector<std::string> absent = {};  // in neither
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class AudioHostReports : public AudioHost, public ::testing::WithParamInterface<ReportCase> {
 protected:
  // A shipped document with one change.
  void shipped(const char* name, const std::string& as, const std::function<void(json&)>& change) {
    // Parsed with exceptions on, unlike in the loops over the folder: a shipped document that is
    // missing or malformed should end the test here and not lead to a misleading message from the
    // host.
    json d = json::parse(qktest::read_file(std::string(QK_PIPELINE_DIR "/") + name));
    change(d);
    qktest::write_file(path(as), d.dump(2));
  }
  // Creates the files of all rows in the root of each test, so the rows need no setup of their
  // own. It returns void because GoogleTest's ASSERT macros leave the function with a plain
  // return.
  void prepare() {
    // The return type is spelled out because a lambda without it would return a copy of the entry,
    // and the changes made below would be lost.
    auto entry = [](json& d, const char* module) -> json& {
      for (json& e : d["modules_params"])
        if (e["module_name"] == module) return e;
      // Fails loudly if a shipped document no longer has the module, where a silent return would
      // leave the document unspoiled.
      throw std::runtime_error(std::string("no entry ") + module);
    };
    // The list in the shipped document holds type 101 alone, as the expected message says, so
    // selecting 100 names a type that is not there.
    shipped("hostnr_lstm_48k.json", "type100.json",
            [&](json& d) { entry(d, "qorvak_hostnr")["param"]["qorvak_hostnr"]["current_model_type"] = 100; });
    shipped("hostnr_lstm_48k.json", "twoChannelType.json", [&](json& d) {
      d["common_param"]["mic_num"] = 1;
      d["common_param"]["out_num"] = 1;
      // Replaces the whole section, so 103 is the only type on offer and is also the one selected.
      // Its model reads two channels while the counts set above allow one, so the lookup succeeds
      // and the channel check is what fails.
      entry(d, "qorvak_hostnr")["param"]["qorvak_hostnr"] = {
          {"model_lists", json::array({{{"model_type", 103}, {"model_path", "C:\\QorvakConfig\\two.bin"}}})},
          {"current_model_type", 103}};
    });
    shipped("hostnr_lstm_48k.json", "nosection.json",
            [&](json& d) { entry(d, "qorvak_hostnr")["param"] = json::object(); });
    shipped("echo_ns_48k.json", "typeNegative.json",
            [&](json& d) { entry(d, "qorvak_hostnr")["param"]["qorvak_hostnr"]["current_model_type"] = -99999; });
    shipped("echo_ns_48k.json", "notalist.json",
            [&](json& d) { entry(d, "qorvak_hostnr")["param"]["qorvak_hostnr"]["model_lists"] = "notalist"; });
    shipped("echo_48k.json", "dumpHuge.json", [&](json& d) { entry(d, "qorvak_echoguard")["param"]["aec_dump"] = 1e308; });
    // Fractions are cut, not rounded, when a row goes on: 2.2 and 2.5 give 2, 48000.9 gives 48000,
    // and true counts as 1. The same rule turns 0.5 Hz into 0, which is then refused as a rate,
    // and 1e10 does not fit the integer range at all.
    const std::pair<const char*, std::function<void(json&)>> common[] = {
        {"micZero.json", [](json& d) { d["common_param"]["mic_num"] = 0; }},
        {"micNegative.json", [](json& d) { d["common_param"]["mic_num"] = -1; }},
        {"refNegative.json", [](json& d) { d["common_param"]["ref_num"] = -1; }},
        {"commonList.json", [](json& d) { d["common_param"] = json::array({48000, 2, 0}); }},
        {"refFloat.json", [](json& d) { d["common_param"]["ref_num"] = 2.2; }},
        {"rateFloat.json", [](json& d) { d["common_param"]["samplerate"] = 48000.9; }},
        {"micHalf.json", [](json& d) { d["common_param"]["mic_num"] = 2.5; }},
        {"micTrue.json", [](json& d) { d["common_param"]["mic_num"] = true; }},
        {"rateHalfHz.json", [](json& d) { d["common_param"]["samplerate"] = 0.5; }},
        {"micHuge.json", [](json& d) { d["common_param"]["mic_num"] = 1e10; }},
    };
    for (const auto& [name, change] : common) {
      json d = pipelineDoc(48000, 2, 0);
      change(d);
      qktest::write_file(path(name), d.dump(2));
    }
    qktest::write_file(path("doc.json"), passthroughDoc(48000, 2, 0));
    qktest::write_file(path("docref.json"), passthroughDoc(48000, 2, 2));
    // The column in a message is the place of the first character that cannot be accepted. In
    // nan.json the N follows 17 characters and is column 18; in utf8.json the byte 0xFF follows 7
    // characters and is column 8.
    const std::pair<const char*, std::string> broken[] = {
        {"truncated.json", "{\"common_param\":"}, {"nan.json", "{\"common_param\": NaN}"},
        {"trailing.json", passthroughDoc(48000, 2, 0) + " and more"}, {"comment.json", "// the chain\n{}"},
        {"utf8.json", "{\"a\": \"\xff\"}"}, {"empty.json", ""}, {"list.json", "[1, 2]"},
    };
    for (const auto& [name, text] : broken) qktest::write_file(path(name), text);
    qktest::write_file(path("volumeHuge.json"), R"({"qorvak_echoguard":{"volume_value":1e308}})");
    qktest::write_file(path("volumeNegative.json"), R"({"qorvak_echoguard":{"volume_value":-50}})");
    qktest::write_file(path("scene.json"), R"({"streams": []})");
    fs::create_directories(path("folder"));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    ASSERT_TRUE(writeWav(path("mic.wav"), sine(440, 48000, 2, 0.1, 0.2)));
    ASSERT_TRUE(writeWav(path("mono.wav"), sine(440, 48000, 1, 0.1, 0.2)));
    ASSERT_TRUE(writeWav(path("four.wav"), sine(440, 48000, 4, 0.1, 0.2)));
    ASSERT_TRUE(writeWav(path("ref.wav"), sine(330, 48000, 2, 0.1, 0.2)));
    // The duration of one sample period gives a recording of a single frame, much shorter than a
    // block. The row that uses it expects "frames=1 " and a real-time factor shown as n/a.
    ASSERT_TRUE(writeWav(path("oneFrame.wav"), sine(440, 48000, 2, 1.0 / 48000, 0.2)));
  }
};

TEST_P(AudioHostReports, ExitCodeMessageAndOutput) {
  const ReportCase& c = GetParam();
  prepare();
  Result r = run(c.args);
  // The words of a row may come from either stream: warnings are printed to standard error, while
  // "rate=48000 " or the list of modules passed through belongs to the summary.
  const std::string both = r.err + r.out;
  EXPECT_EQ(r.code, c.code) << both;
  for (const std::string& w : c.words) EXPECT_NE(both.find(w), std::string::npos) << "[" << w << "] in\n" << both;
  for (const std::string& w : c.absent) EXPECT_EQ(both.find(w), std::string::npos) << "[" << w << "] in\n" << both;
  // prepare() does not make o.wav, so if the file exists, the run wrote it. Checked in both
  // directions: a successful run must leave it, and a refused one must not.
  EXPECT_EQ(fs::exists(path("o.wav")), c.written);
  if (c.code != 0) {
    EXPECT_EQ(r.out, "");
    if (c.code == 1) { EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err; }
  }
}

// Takes the document from the shipped folder and writes to "@o.wav", the file whose existence the
// test checks. ref adds the two-channel reference that the echo and four-microphone documents
// need.
std::vector<std::string> shippedRun(const char* doc, const std::string& mic, bool ref = false,
                                    std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"--pipeline", std::string(QK_PIPELINE_DIR "/") + doc, "--mic", mic, "--out", "@o.wav"};
  if (ref) a.insert(a.end(), {"--ref", "@ref.wav"});
  a.insert(a.end(), more.begin(), more.end());
  return a;
}
// The counterpart for documents in the test's root, so doc is normally an "@name". Rows that need
// a reference pass it through more.
std::vector<std::string> docRun(const std::string& doc, const std::string& mic = "@mic.wav",
                                std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"--pipeline", doc, "--mic", mic, "--out", "@o.wav"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Group 1 separates two outcomes: a module that has no strategy for its model type stops the run,
// while one whose model file is missing lets the audio through with exit code 0 and a note in the
// summary. Group 4 covers wording, from file types and JSON positions to members of the wrong
// type. Group 6 holds numbers that are accepted after conversion, or refused once converted.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioHostReports,
    ::testing::Values(
        // 1: a module without a strategy for its model type is not made.
        ReportCase{"item1_typeTheListLacks", docRun("@type100.json"), 1,
                   {"type100.json could not be built: [qorvak_hostnr] cannot create the module: cannot find "
                    "current_model_type [ 100 ] in model_lists, which holds type 101"}},
        ReportCase{"item1_typeNeedsMoreChannels", docRun("@twoChannelType.json", "@mono.wav"), 1,
                   {"[qorvak_hostnr] cannot create the module: current_model_type 103 has no strategy: model type "
                    "103 reads 2 channels, the module has 1"}},
        ReportCase{"item1_noSection", docRun("@nosection.json"), 1,
                   {"[qorvak_hostnr] cannot create the module: cannot find current_model_type [ 0 ] in its parameters, "
                    "which hold no object qorvak_hostnr"}},
        ReportCase{"item1_frontSuppressorTypeNegative", docRun("@typeNegative.json", "@mic.wav", {"--ref", "@ref.wav"}),
                   1, {"[qorvak_hostnr] cannot create the module: cannot find current_model_type [ -99999 ]"}},
        ReportCase{"item1_frontSuppressorListNotAList", docRun("@notalist.json", "@mic.wav", {"--ref", "@ref.wav"}), 1,
                   {"cannot find current_model_type [ 100 ] in model_lists, which is string \"notalist\", not a list"}},
        // 1: modules whose model file is missing pass the audio through and say so.
        ReportCase{"item1_lstmModelMissing", shippedRun("hostnr_lstm_48k.json", "@mic.wav"), 0,
                   {"warning: [qorvak_hostnr] model file C:\\Windows\\System32\\QorvakConfig\\QOR_NS_LSTM_101.bin of "
                    "current_model_type 101 not found; the audio passes through unprocessed",
                    "(passed through: qorvak_hostnr)\n"},
                   true},
        ReportCase{"item1_vox4ModelMissing", shippedRun("vox4_48k.json", "@four.wav", true), 0,
                   {"warning: [qorvak_vox4] S1M model file C:\\Windows\\System32\\QorvakConfig\\QOR_SPEECH_NS_S1M_C.raw "
                    "not found",
                    "(passed through: qorvak_vox4)\n"},
                   true},
        ReportCase{"item1_acceleratorModelMissing", shippedRun("accelnr_48k.json", "@mic.wav"), 0,
                   {"(passed through: qorvak_accelnr)\n"}, true},
        // 4: files that are not regular files say what they are.
        ReportCase{"item4_pipelineIsADirectory", docRun("@folder"), 1, {"folder is a directory, not a regular file"}},
        ReportCase{"item4_micIsADirectory", docRun("@doc.json", "@folder"), 1,
                   {"microphone recording", "folder is a directory, not a regular file"}},
        ReportCase{"item4_pipelineIsAFifo", docRun("@fifo"), 1, {"fifo is a FIFO, not a regular file"}},
        ReportCase{"item4_micIsAFifo", docRun("@doc.json", "@fifo"), 1, {"fifo is a FIFO, not a regular file"}},
        // 4: JSON syntax errors with the JSON library's line and column.
        ReportCase{"item4_truncated", docRun("@truncated.json"), 1,
                   {"truncated.json is not valid JSON: parse error at line 1, column 17"}},
        ReportCase{"item4_nan", docRun("@nan.json"), 1, {"nan.json is not valid JSON: parse error at line 1, column 18"}},
        ReportCase{"item4_trailingText", docRun("@trailing.json"), 1,
                   {"trailing.json is not valid JSON: parse error at line 1, column", "expected end of input"}},
        ReportCase{"item4_comment", docRun("@comment.json"), 1,
                   {"comment.json is not valid JSON: parse error at line 1, column 1"}},
        ReportCase{"item4_invalidUtf8", docRun("@utf8.json"), 1,
                   {"utf8.json is not valid JSON: parse error at line 1, column 8", "\\xFF"}},
        ReportCase{"item4_empty", docRun("@empty.json"), 1, {"pipeline document", "empty.json is empty"}},
        // 4: a member of the wrong type is named with the type it has.
        ReportCase{"item4_topLevelList", docRun("@list.json"), 1,
                   {"the top level of pipeline document", "list.json is array, not an object"}},
        ReportCase{"item4_commonParamList", docRun("@commonList.json"), 1, {"common_param is array, not an object"}},
        ReportCase{"item4_paramsTopLevelList", docRun("@doc.json", "@mic.wav", {"--params", "@list.json"}), 1,
                   {"the top level of parameter document", "is array, not an object"}},
        ReportCase{"item4_apoWithPipeline", {"--apo", "--endpoint", "x", "--pipeline", "@doc.json", "--out", "@o.wav"}, 2,
                   {"--pipeline and --apo exclude each other"}},
        ReportCase{"item4_sceneWithoutStreams", {"--apo-scene", "@scene.json"}, 1, {"\"streams\" is empty"}},
        ReportCase{"item4_micNumZero", docRun("@micZero.json"), 1, {"common_param mic_num 0 is below 1"}},
        ReportCase{"item4_micNumNegative", docRun("@micNegative.json"), 1, {"common_param mic_num -1 is below 1"}},
        ReportCase{"item4_refNumNegative", docRun("@refNegative.json"), 1, {"common_param ref_num -1 is below 0"}},
        ReportCase{"item4_oneFrame", docRun("@doc.json", "@oneFrame.wav"), 0, {"frames=1 ", " rtf=n/a "}, true},
        ReportCase{"item4_echoDumpSwitchHuge", docRun("@dumpHuge.json", "@mic.wav", {"--ref", "@ref.wav"}), 0,
                   {"warning: [qorvak_echoguard] aec_dump 1e+308 is outside 0..1 (false or true), false used"}, true,
                   {"not json format"}},
        ReportCase{"item4_paramsVolumeHuge",
                   shippedRun("echo_48k_smc.json", "@mic.wav", true, {"--params", "@volumeHuge.json"}), 0,
                   {"warning: [qorvak_echoguard] volume_value 1e+308 is outside 0..100, 100 used"}, true},
        ReportCase{"item4_paramsVolumeNegative",
                   shippedRun("echo_48k_smc.json", "@mic.wav", true, {"--params", "@volumeNegative.json"}), 0,
                   {"warning: [qorvak_echoguard] volume_value -50 is outside 0..100, 0 used"}, true},
        // 6: what the module host takes, the audio host takes.
        ReportCase{"item6_refNumFloat", docRun("@refFloat.json", "@mic.wav", {"--ref", "@ref.wav"}), 0,
                   {"warning: pipeline document", "refFloat.json: common_param ref_num 2.2 is not a whole number; 2 is used"},
                   true},
        ReportCase{"item6_sampleRateFloat", docRun("@rateFloat.json"), 0,
                   {"common_param samplerate 48000.9 is not a whole number; 48000 is used", "rate=48000 "}, true},
        ReportCase{"item6_micNumHalf", docRun("@micHalf.json"), 0,
                   {"common_param mic_num 2.5 is not a whole number; 2 is used"}, true},
        ReportCase{"item6_micNumTrue", docRun("@micTrue.json", "@mono.wav"), 0, {"channels=1 "}, true,
                   {"warning"}},
        ReportCase{"item6_sampleRateBelowOneHz", docRun("@rateHalfHz.json"), 1,
                   {"common_param samplerate 0 Hz is not usable"}},
        ReportCase{"item6_micNumOutOfRange", docRun("@micHuge.json"), 1, {"common_param mic_num 10000000000.0 is out of range"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The host names its process in the "Audiosrv" service record; a restarted
// host replaces it, and an ended host's record names no running process.
TEST_F(AudioHost, TheAudioServiceRecordFollowsEachRun) {
  ASSERT_TRUE(writeWav(path("mic.wav"), sine(440, 48000, 2, 0.1, 0.25)));
  const std::string prog = qktest::bin_dir() + "/qorvak_audiohost";
  platform::proc::SpawnOptions opt;
  opt.quiet = true;
  // Runs twice because the second pass is the real test of replacement: the record then already
  // holds the first host's process number and must come to hold the second's.
  for (int runNo = 0; runNo < 2; ++runNo) {
    SCOPED_TRACE(runNo);
    int error = 0;
    // The program appears twice, first as the file to start and then as the first argument, which
    // by convention is the program's name. This test goes around run() because it needs the
    // process number, which Result does not carry.
    auto host = platform::proc::spawn(
        prog, {prog, "--pipeline", std::string(QK_PIPELINE_DIR "/passthrough_48k.json"), "--mic",
               path("mic.wav"), "--out", path("out.wav")},
        opt, nullptr, &error);
    ASSERT_TRUE(host) << error;
    // The host must have ended before the record is read, since the test is about what an ended
    // host leaves behind.
    ASSERT_TRUE(host->wait(20000));
    platform::reg::Key key = platform::reg::kNullKey;
    ASSERT_EQ(platform::reg::open_key(platform::reg::kLocalMachine,
                                      platform::proc::service_key("Audiosrv"),
                                      platform::reg::kQueryValue, &key),
              platform::reg::kSuccess);
    // size goes in as the room available in pid, 4 bytes for a uint32_t, and must be set before
    // the query.
    uint32_t pid = 0, size = sizeof pid, type = 0;
    // An EXPECT and not an ASSERT, so that a failed query does not leave the test before the key
    // is closed.
    EXPECT_EQ(platform::reg::query_value(key, "ProcessId", &type, &pid, &size),
              platform::reg::kSuccess);
    platform::reg::close_key(key);
    // The record still holds the number of the host that just ended, yet the lookup below returns
    // 0 for it: the stored number alone does not count as a running service.
    EXPECT_EQ(pid_t(pid), host->pid());
    EXPECT_EQ(platform::proc::service_process_id("Audiosrv"), 0) << "the host has ended";
  }
}
