// Runs qorvak_audiohost on small generated recordings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "test_root.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr double kPi = 3.14159265358979323846;

struct Wav {
  int rate = 48000;
  int channels = 2;
  std::vector<float> data;  // interleaved
  long long frames() const { return static_cast<long long>(data.size()) / channels; }
};

bool writeWav(const std::string& path, const Wav& w) {
  SF_INFO info{};
  info.samplerate = w.rate;
  info.channels = w.channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  sf_writef_float(f, w.data.data(), w.frames());
  sf_close(f);
  return true;
}

Wav readWav(const std::string& path) {
  Wav w;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return w;
  w.rate = info.samplerate;
  w.channels = info.channels;
  w.data.resize(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(f, w.data.data(), info.frames);
  sf_close(f);
  return w;
}

Wav sine(double freq, int rate, int channels, double seconds, double amp) {
  Wav w;
  w.rate = rate;
  w.channels = channels;
  const size_t frames = static_cast<size_t>(seconds * rate);
  w.data.resize(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      w.data[i * channels + c] = static_cast<float>(amp * std::sin(2 * kPi * freq * i / rate + c));
  return w;
}

double rms(const std::vector<float>& v, size_t skip = 0) {
  double s = 0;
  for (size_t i = skip; i < v.size(); ++i) s += double(v[i]) * v[i];
  return v.size() > skip ? std::sqrt(s / (v.size() - skip)) : 0;
}

std::string passthroughDoc(int rate, int mic, int ref, const char* outDepend = "input.mic.float.0") {
  return "{\"common_param\":{\"samplerate\":" + std::to_string(rate) + ",\"mic_num\":" +
         std::to_string(mic) + ",\"ref_num\":" + std::to_string(ref) +
         ",\"ori_frame_ms\":10,\"fb_scale_factor\":1,\"fb_item_scale_factor\":1},"
         "\"io_desc\":{\"data_type\":\"f32\",\"mic_input_file\":\"\",\"ref_input_file\":\"\","
         "\"output_file\":\"\"},\"modules_params\":[{\"module_name\":\"input\",\"module_frame_ms\":10,"
         "\"depend\":[\"\"],\"output\":[\"mic\"]},{\"module_name\":\"output\",\"module_frame_ms\":10,"
         "\"depend\":[\"" + std::string(outDepend) + "\"],\"output\":[]}]}";
}

class AudioHost : public ::testing::Test {
 protected:
  struct Result {
    int code = -1;
    std::string out, err;
  };

  std::string path(const std::string& name) const { return root_.path() + "/" + name; }

  Result run(const std::vector<std::string>& args) {
    const std::string prog = qktest::bin_dir() + "/qorvak_audiohost";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(prog.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string outPath = path("stdout.txt"), errPath = path("stderr.txt");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Result r;
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = qktest::read_file(outPath);
    r.err = qktest::read_file(errPath);
    return r;
  }

  qktest::ScopedRoot root_;
};

TEST_F(AudioHost, ShippedDocumentPassesAudioThroughSyncAndAsync) {
  Wav in = sine(440, 48000, 2, 0.33, 0.25);  // not a whole number of blocks
  ASSERT_TRUE(writeWav(path("mic.wav"), in));
  for (const char* mode : {"sync", "async"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {"--pipeline", std::string(QK_PIPELINE_DIR) + "/passthrough_48k.json",
                                     "--mic", path("mic.wav"), "--out", path("out.wav")};
    if (std::string(mode) == "async") args.push_back("--async");
    Result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("frames=15840 rate=48000 channels=2 blocks=33 mode=" + std::string(mode)),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("in=-15.1 dBFS out=-15.1 dBFS"), std::string::npos) << r.out;
    Wav out = readWav(path("out.wav"));
    EXPECT_EQ(out.rate, 48000);
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.data, in.data);
  }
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
  ASSERT_EQ(out.data.size(), in.data.size());
  EXPECT_NEAR(rms(out.data, 4410), 0.5 / std::sqrt(2.0), 0.005);
}

TEST_F(AudioHost, ReferenceReachesThePipeline) {
  // The output node reads the reference: the output is the reference.
  qktest::write_file(path("ref.json"), passthroughDoc(48000, 2, 2, "input.ref.float.0"));
  Wav mic = sine(300, 48000, 2, 0.2, 0.1);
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
  fs::create_directories(root_.path() + "/C/QorvakTest");
  ASSERT_TRUE(writeWav(path("mic.wav"), sine(440, 48000, 2, 0.05, 0.25)));
  Result r = run({"--pipeline", std::string(QK_PIPELINE_DIR) + "/passthrough_48k.json", "--mic",
                  path("mic.wav"), "--out", path("out.wav")});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string log = qktest::read_file(root_.path() + "/C/QorvakTest/log.txt");
  EXPECT_NE(log.find("version:0.8.5_300c29b_dev"), std::string::npos);
  EXPECT_NE(log.find("Get result data time"), std::string::npos);
  EXPECT_EQ(r.out.find("[INFO]"), std::string::npos) << "log lines belong in the log file";
}

struct BadCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  const char* message;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class AudioHostErrors : public AudioHost, public ::testing::WithParamInterface<BadCase> {};

TEST_P(AudioHostErrors, ClearErrorAndNonZeroExit) {
  const BadCase& c = GetParam();
  qktest::write_file(path("doc.json"), passthroughDoc(48000, 2, 0));
  qktest::write_file(path("docref.json"), passthroughDoc(48000, 2, 2));
  qktest::write_file(path("bad.json"), "{\"common_param\":");
  qktest::write_file(path("notwav.wav"), "RIFF but not really");
  ASSERT_TRUE(writeWav(path("mic.wav"), sine(440, 48000, 2, 0.1, 0.2)));
  ASSERT_TRUE(writeWav(path("mono.wav"), sine(440, 48000, 1, 0.1, 0.2)));
  ASSERT_TRUE(writeWav(path("five.wav"), sine(440, 48000, 5, 0.1, 0.2)));
  ASSERT_TRUE(writeWav(path("ref44.wav"), sine(440, 44100, 2, 0.1, 0.2)));
  ASSERT_TRUE(writeWav(path("refshort.wav"), sine(440, 48000, 2, 0.05, 0.2)));
  ASSERT_TRUE(writeWav(path("odd.wav"), sine(440, 22050, 2, 0.1, 0.2)));
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(a[0] == '@' ? path(a.substr(1)) : a);
  Result r = run(args);
  EXPECT_EQ(r.code, c.code) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("frames="), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioHostErrors,
    ::testing::Values(
        BadCase{"noArgs", {}, 2, "required"},
        BadCase{"unknownOption", {"--pipeline", "@doc.json", "--mic", "@mic.wav", "--out", "@o.wav", "--x"}, 2, "unknown argument"},
        BadCase{"missingValue", {"--pipeline", "@doc.json", "--mic"}, 2, "needs a value"},
        BadCase{"badBlock", {"--pipeline", "@doc.json", "--mic", "@mic.wav", "--out", "@o.wav", "--block-ms", "15"}, 2, "--block-ms"},
        BadCase{"missingPipeline", {"--pipeline", "@nope.json", "--mic", "@mic.wav", "--out", "@o.wav"}, 1, "cannot read pipeline document"},
        BadCase{"brokenPipeline", {"--pipeline", "@bad.json", "--mic", "@mic.wav", "--out", "@o.wav"}, 1, "not a JSON object"},
        BadCase{"missingMic", {"--pipeline", "@doc.json", "--mic", "@nope.wav", "--out", "@o.wav"}, 1, "cannot read microphone recording"},
        BadCase{"unreadableMic", {"--pipeline", "@doc.json", "--mic", "@notwav.wav", "--out", "@o.wav"}, 1, "cannot read microphone recording"},
        BadCase{"fiveChannels", {"--pipeline", "@doc.json", "--mic", "@five.wav", "--out", "@o.wav"}, 1, "1 to 4 are supported"},
        BadCase{"oddRate", {"--pipeline", "@doc.json", "--mic", "@odd.wav", "--out", "@o.wav"}, 1, "22050 Hz is not usable"},
        BadCase{"micChannelsDiffer", {"--pipeline", "@doc.json", "--mic", "@mono.wav", "--out", "@o.wav"}, 1, "pipeline takes 2 microphone channels"},
        BadCase{"refRateDiffers", {"--pipeline", "@docref.json", "--mic", "@mic.wav", "--ref", "@ref44.wav", "--out", "@o.wav"}, 1, "sample rates differ"},
        BadCase{"refLengthDiffers", {"--pipeline", "@docref.json", "--mic", "@mic.wav", "--ref", "@refshort.wav", "--out", "@o.wav"}, 1, "lengths differ"},
        BadCase{"refChannelsDiffer", {"--pipeline", "@doc.json", "--mic", "@mic.wav", "--ref", "@mic.wav", "--out", "@o.wav"}, 1, "pipeline takes 0 reference channels"},
        BadCase{"unwritableOut", {"--pipeline", "@doc.json", "--mic", "@mic.wav", "--out", "@nodir/o.wav"}, 1, "cannot write"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
