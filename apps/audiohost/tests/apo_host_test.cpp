// The stand-in audio engine (qorvak_audiohost --apo, --apo-scene) with the
// test APOs of tests/apo, registered through machine.json com_classes.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "apo/test_apo.h"
#include "apo_host.h"
#include "platform/apo.h"
#include "platform/dynlib.h"
#include "run_program.h"
#include "test_env.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testapo::Kind;

// The endpoint ids differ in their last group alone, so a record or output line naming one
// endpoint cannot match a search for another.
const std::string kMic = "{0.0.1.00000000}.{5e1a0001-0000-4000-8000-000000000001}";
const std::string kSixOnly = "{0.0.1.00000000}.{5e1a0001-0000-4000-8000-000000000002}";
// This endpoint carries no fx_properties, so a test that uses it picks its APO with --clsid. It
// stands at index 2 in machine(), and the machine event test reaches it by that number.
const std::string kNoFx = "{0.0.1.00000000}.{5e1a0001-0000-4000-8000-000000000003}";
const std::string kSecond = "{0.0.1.00000000}.{5e1a0001-0000-4000-8000-000000000004}";
const std::string kKsSet = "{D849C827-B24B-4C3D-A26E-338F4FF07ED5}";
// Shares the fixed part of the test class ids but ends in FF. The Kind values run from 1 to 13, so
// machine() registers no library under it.
const std::string kUnregistered = "{5E1A0A90-7C3B-4D21-9A55-0B7E612C00FF}";

// The text form is the key in com_classes, the argument of --clsid and the id expected in error
// messages, so those three agree. The kind is the last byte: kGain gives
// {5E1A0A90-7C3B-4D21-9A55-0B7E612C0002}.
std::string id(Kind k) { return platform::com::to_string(testapo::clsid(k)); }

// Sound held in memory for writing test files and comparing results. samples must be filled for
// either sample format, because frames() and the float comparisons read it, while exact 16-bit
// comparisons read shorts.
struct Audio {
  int rate = 48000;
  int channels = 2;
  bool pcm16 = false;
  std::vector<float> samples;  // interleaved; 16-bit values are k/32768
  std::vector<short> shorts;   // 16-bit files only
  // Counts from samples and not from shorts, so a 16-bit Audio with shorts alone would count as
  // zero frames and writeAudio would write none. 24000 samples in 2 channels give 12000 frames.
  long long frames() const { return static_cast<long long>(samples.size()) / channels; }
};

// Makes a 440 Hz sine with peak 0.3. Each channel is shifted by one radian from the one before, so
// swapped or merged channels show up in an exact comparison.
Audio tone(int rate, int channels, double seconds, bool pcm16) {
  Audio a;
  a.rate = rate;
  a.channels = channels;
  a.pcm16 = pcm16;
  const size_t n = static_cast<size_t>(seconds * rate);
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c) {
      const double x = 0.3 * std::sin(2 * 3.14159265358979 * 440 * static_cast<double>(i) / rate + c);
      // The peak is 0.3 * 32768 = 9830.4, which rounds to 9830 and fits a short without clamping.
      const auto s = static_cast<short>(std::lrint(x * 32768));
      a.shorts.push_back(s);
      // For a 16-bit tone the float is taken from the rounded short, not from x. It then equals
      // what readAudio computes from the written file.
      a.samples.push_back(pcm16 ? s / 32768.0f : static_cast<float>(x));
    }
  return a;
}

// Creates or replaces a WAV file in the sample format a.pcm16 selects. It returns false when the
// file cannot be opened for writing.
bool writeAudio(const std::string& path, const Audio& a) {
  SF_INFO info{};
  info.samplerate = a.rate;
  info.channels = a.channels;
  info.format = SF_FORMAT_WAV | (a.pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  // The 16-bit values are written as they are instead of being converted from float by the
  // library, so the file holds exactly the numbers in shorts. The count passed is in frames, not
  // samples.
  if (a.pcm16)
    sf_writef_short(f, a.shorts.data(), a.frames());
  else
    sf_writef_float(f, a.samples.data(), a.frames());
  // Closing flushes the data and completes the header, so it has to happen before another program
  // reads the file.
  sf_close(f);
  return true;
}

// Reads a whole file into samples, and into shorts as well when it is 16-bit. A file that cannot
// be opened gives an empty Audio with the default rate and channels, so comparing it with a
// non-empty input fails.
Audio readAudio(const std::string& path) {
  Audio a;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return a;
  a.rate = info.samplerate;
  a.channels = info.channels;
  // The format word also holds the container type, so the sample format has to be masked out
  // before the comparison.
  a.pcm16 = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
  a.samples.resize(static_cast<size_t>(info.frames * info.channels));
  if (a.pcm16) {
    a.shorts.resize(a.samples.size());
    sf_readf_short(f, a.shorts.data(), info.frames);
    // Divides by 32768 as tone() does, so the float view of a 16-bit file matches the generated
    // one exactly.
    for (size_t i = 0; i < a.shorts.size(); ++i) a.samples[i] = a.shorts[i] / 32768.0f;
  } else {
    sf_readf_float(f, a.samples.data(), info.frames);
  }
  sf_close(f);
  return a;
}

// Fixture that keeps its files in one root folder: the input, machine.json, the captured output
// and the recorder's side file. Most tests start qorvak_audiohost as a separate program through
// run(), runApo() or runScene() and then inspect the exit code, the captured text, the record and
// the written audio. A few call the host's code inside the test process.
class ApoHost : public ::testing::Test {
 protected:
  struct Result {
    // Differs from the exit codes the tests expect (0, 1 and 2), so a Result that was never filled
    // in cannot pass for a finished run.
    int code = -1;
    std::string out, err;
  };

  // A quarter of a second at 48 kHz is 12000 frames, or 25 buffers of 480. Several tests rely on
  // that count, so changing the length here changes the buffer numbers they expect.
  void SetUp() override {
    env_.set(testapo::kRecordEnv, path("record.txt"));
    ASSERT_TRUE(writeAudio(path("mic.wav"), tone(48000, 2, 0.25, true)));
    writeMachine();
  }

  std::string path(const std::string& name) const { return root_.path() + "/" + name; }
  // Reads the side file anew at each call, so it shows what has been written up to that moment.
  // Tests call it after the run has ended.
  std::string record() const { return qktest::read_file(path("record.txt")); }

  // Four capture endpoints: kMic lists an unregistered class before the
  // recorder in ",14" (and the pass-through in ",6"), kSixOnly names the
  // recorder in ",6" only, kNoFx names none, kSecond lists the
  // pass-through. Every test class is registered.
  json machine() const {
    json classes = json::object();
    // The kinds share one library path, which is why two streams with different endpoints can be
    // checked for a single library load.
    for (Kind k : testapo::kKinds) classes[id(k)] = QK_TEST_APO_LIBRARY;
    // The data is five bytes long, and the recorder test expects that size back. json::array is
    // spelled out because nlohmann turns a braced list of pairs that start with a string into an
    // object.
    const json ks = json::array({{{"set", kKsSet}, {"id", 0}, {"pin", 0}, {"data", "0a0b0c0d0e"}}});
    return {{"endpoints",
             json::array({{{"id", kMic}, {"state", 1}, {"name", "Microphone"}, {"wav", "mic.wav"},
                           {"ks_properties", ks},
                           {"fx_properties",
                            {{"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14", json::array({kUnregistered, id(testapo::kRecorder)})},
                             {"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6", id(testapo::kPass)},
                             {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5", 1},
                             {"{A44531EF-5377-4944-AE15-53789A9629C7},3", "on"}}}},
                          {{"id", kSixOnly}, {"state", 1}, {"wav", "mic.wav"},
                           {"fx_properties", {{"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6", id(testapo::kRecorder)}}}},
                          {{"id", kNoFx}, {"state", 1}, {"wav", "mic.wav"}},
                          {{"id", kSecond}, {"state", 1}, {"wav", "mic.wav"},
                           {"fx_properties",
                            {{"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14", json::array({id(testapo::kPass)})}}}}})},
            {"com_classes", classes}};
  }
  // Replaces machine.json as a whole. A test that needs a different machine edits the value from
  // machine() and writes it before starting the host.
  void writeMachine(const json& m) { qktest::write_file(path("machine.json"), m.dump()); }
  void writeMachine() { writeMachine(machine()); }

  // Runs the host to its end. The Result holds its own copies of both texts, so it stays valid
  // when a later run writes to the same two files.
  Result run(const std::vector<std::string>& args) {
    Result r;
    r.code = qktest::run_program(qktest::bin_dir() + "/qorvak_audiohost", args, path("stdout.txt"), path("stderr.txt"));
    r.out = qktest::read_file(path("stdout.txt"));
    r.err = qktest::read_file(path("stderr.txt"));
    return r;
  }
  // Runs one endpoint in fast mode, writing out.wav, with the extra arguments at the end. Without
  // --mic among them the input is the endpoint's wav from machine.json. Tests that need the audio
  // clock call run() instead, since --fast is fixed here.
  Result runApo(const std::string& endpoint, std::vector<std::string> more) {
    std::vector<std::string> args = {"--apo", "--endpoint", endpoint, "--out", path("out.wav"), "--fast"};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  }
  // Goes through the program's command line, unlike audiohost::apo::runScene, which some tests
  // call directly. File names in a scene such as out.wav carry no folder, and the tests find the
  // results next to scene.json.
  Result runScene(const json& scene) {
    qktest::write_file(path("scene.json"), scene.dump());
    return run({"--apo-scene", path("scene.json")});
  }

  // Members are destroyed in reverse order, so env_ goes before the root folder that its values
  // point into.
  qktest::ScopedRoot root_;
  qktest::ScopedEnv env_;
};

// ---- Activation ----

TEST_F(ApoHost, ClassComesFromTheFirstRegisteredListEntryThenTheSingleIdThenTheCommandLine) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::vector<std::string> more;
  };
  // In each case the recorder can run in one way only. The kMic list puts an unregistered id first
  // and its single id names the pass-through, so a record proves both the skip and the precedence
  // of the list. The kSecond list names the pass-through, so a record there proves that --clsid
  // wins.
  const Case cases[] = {
      {"list skips an unregistered id", kMic, {}},
      {"single id", kSixOnly, {}},
      {"command line", kNoFx, {"--clsid", id(testapo::kRecorder)}},
      {"command line over the list", kSecond, {"--clsid", id(testapo::kRecorder)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a record left by the previous case could satisfy the search. Removing a file
    // that does not exist is no error, so the first pass needs no special case.
    fs::remove(path("record.txt"));
    Result r = runApo(c.endpoint, c.more);
    ASSERT_EQ(r.code, 0) << r.err;
    // The pass-through writes no record, so a device line with the right endpoint shows both which
    // class ran and where.
    EXPECT_NE(record().find("device 1 " + c.endpoint), std::string::npos) << "the recorder ran:\n" << record();
  }
}

TEST_F(ApoHost, ActivationFailuresNameWhatIsMissing) {
  json m = machine();
  const std::string relative = "{5E1A0A90-7C3B-4D21-9A55-0B7E612C00A1}";
  const std::string noExport = "{5E1A0A90-7C3B-4D21-9A55-0B7E612C00A2}";
  // The two extra ids end in A1 and A2, outside the range of Kind, so they do not replace a
  // registered test class.
  m["com_classes"][relative] = "apo/qk_test_apo.so";
  m["com_classes"][noExport] = QK_COM_TEST_NO_EXPORT;
  writeMachine(m);
  struct Case {
    const char* name;
    std::string endpoint;
    std::vector<std::string> more;
    std::vector<std::string> messages;
  };
  // Each case breaks a different step: finding the endpoint, naming a class, looking it up,
  // loading its library and finding its entry point. The messages listed for a case must all
  // appear.
  const Case cases[] = {
      {"unregistered", kNoFx, {"--clsid", kUnregistered}, {"class not registered", "cannot create APO " + kUnregistered}},
      {"relative path", kNoFx, {"--clsid", relative}, {"is not absolute", "cannot create APO " + relative}},
      {"no DllGetClassObject", kNoFx, {"--clsid", noExport}, {"has no DllGetClassObject"}},
      {"unknown endpoint", "{0.0.1.00000000}.{nobody}", {}, {"unknown endpoint {0.0.1.00000000}.{nobody}"}},
      {"no class named", kNoFx, {}, {"names no APO class"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = runApo(c.endpoint, c.more);
    EXPECT_EQ(r.code, 1) << r.err;
    for (const std::string& m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
    // A run that fails to create its APO prints no result line and creates no output file. No case
    // here succeeds, so out.wav cannot be left over from an earlier one.
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(fs::exists(path("out.wav")));
  }
}

TEST_F(ApoHost, MalformedMachineOrSceneFailsWithAMessage) {
  json m = machine();
  // One malformed key spoils the whole machine, so even kMic, whose own entry is correct, is
  // reported as unknown below.
  m["com_classes"]["not a class id"] = QK_TEST_APO_LIBRARY;
  writeMachine(m);
  Result r = runApo(kMic, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("unknown endpoint"), std::string::npos) << "a malformed machine is an empty one: " << r.err;
  // Puts a well-formed machine back so that the failures below come from the scene alone.
  writeMachine();
  // Each text has one thing wrong with it. Endpoint x is in no machine, yet the expected message
  // names the scene file. Streams are numbered from 0, so stream 1 does not exist in a scene with
  // one stream.
  const std::pair<const char*, std::string> scenes[] = {
      {"not JSON", "{\"streams\": ["},
      {"no streams", R"({"streams": []})"},
      {"stream without out", R"({"streams": [{"endpoint": "x"}]})"},
      {"pause into a folder", R"({"streams": [{"endpoint": "x", "out": "o.wav"}], "events": [{"at": 0, "type": "pause", "file": "a/b"}]})"},
      {"pause up a folder", R"({"streams": [{"endpoint": "x", "out": "o.wav"}], "events": [{"at": 0, "type": "pause", "file": ".."}]})"},
      {"machine event", R"({"streams": [{"endpoint": "x", "out": "o.wav"}], "events": [{"at": 0, "type": "volume"}]})"},
      {"event of no stream", R"({"streams": [{"endpoint": "x", "out": "o.wav"}], "events": [{"at": 0, "type": "lock", "stream": 1}]})"},
      {"unknown event", R"({"streams": [{"endpoint": "x", "out": "o.wav"}], "events": [{"at": 0, "type": "dance"}]})"},
      {"bad init", R"({"streams": [{"endpoint": "x", "out": "o.wav", "init": 64}]})"},
  };
  for (const auto& [name, text] : scenes) {
    SCOPED_TRACE(name);
    // Written as raw text because runScene() takes a parsed json value and could not hold the
    // broken first case.
    qktest::write_file(path("scene.json"), text);
    Result s = run({"--apo-scene", path("scene.json")});
    EXPECT_EQ(s.code, 1) << s.err;
    EXPECT_NE(s.err.find("scene " + path("scene.json")), std::string::npos) << s.err;
  }
}

// Exit code 2 stands for a wrong command line, while 1 is what the other tests expect when a run
// fails.
TEST_F(ApoHost, UsageErrorsExitWithTwo) {
  const std::vector<std::string> base = {"--apo", "--endpoint", kMic, "--out", path("out.wav")};
  // Copies base before appending, so the arguments of one case do not leak into the next.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // The first eight cases add one bad option to an otherwise complete command. The last three are
  // built from nothing because they drop a required option or mix two modes. Files such as d.json
  // are never created, so the usage error has to come before a file is opened.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {with({"--ref", path("mic.wav")}), "--ref belongs to --pipeline"},
      {with({"--params", path("p.json")}), "--params belongs to --pipeline"},
      {with({"--block-ms", "10"}), "--block-ms belongs to --pipeline"},
      {with({"--async"}), "--async belongs to --pipeline"},
      {with({"--init", "64"}), "--init must be 80, 88 or 56"},
      {with({"--mode", "LOUD"}), "--mode must be"},
      {with({"--frames", "0"}), "--frames must be"},
      {with({"--clsid", "nope"}), "--clsid must be a class id"},
      {{"--apo", "--out", path("out.wav")}, "--apo needs --endpoint and --out"},
      {{"--apo-scene", path("s.json"), "--out", path("out.wav")}, "only --fast may go with it"},
      {{"--endpoint", kMic, "--pipeline", path("d.json"), "--mic", path("mic.wav"), "--out", path("o.wav")},
       "--endpoint belongs to --apo"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    Result r = run(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

// ---- Formats ----

TEST_F(ApoHost, FormatAnswersOfTheApoAreTakenOrEndTheRunNamingTheStep) {
  // Float-only on a 16-bit file: the file is handed over as float and the
  // output comes back in 16 bits, unchanged.
  Result r = runApo(kNoFx, {"--clsid", id(testapo::kFloatOnly)});
  ASSERT_EQ(r.code, 0) << r.err;
  // The input is read once and serves as the expected value for both the float and the
  // four-channel run.
  const Audio in = readAudio(path("mic.wav")), out = readAudio(path("out.wav"));
  EXPECT_TRUE(out.pcm16);
  // A 16-bit value survives the trip through float exactly: 9830 becomes 9830 / 32768 =
  // 0.29998779296875, which a float holds without rounding, and scaling back gives 9830.
  EXPECT_EQ(out.shorts, in.shorts);

  // Four output channels: the file has four, the last two silent.
  r = runApo(kNoFx, {"--clsid", id(testapo::kFourOut)});
  ASSERT_EQ(r.code, 0) << r.err;
  const Audio four = readAudio(path("out.wav"));
  // The channel and frame counts are asserted first because the loop below computes its indices
  // from them and would read past the end of a shorter file.
  ASSERT_EQ(four.channels, 4);
  ASSERT_EQ(four.frames(), in.frames());
  // The results are gathered in two flags so that a mismatch gives one failure instead of one per
  // sample.
  bool same = true, silent = true;
  for (long long i = 0; i < in.frames(); ++i) {
    // Frame i starts at i * 4 in the output and at i * 2 in the input. For frame 10, output
    // samples 40 and 41 must equal input samples 20 and 21, and samples 42 and 43 must be zero.
    same = same && four.shorts[i * 4] == in.shorts[i * 2] && four.shorts[i * 4 + 1] == in.shorts[i * 2 + 1];
    silent = silent && four.shorts[i * 4 + 2] == 0 && four.shorts[i * 4 + 3] == 0;
  }
  EXPECT_TRUE(same);
  EXPECT_TRUE(silent);

  // Refusals end the run, and the output of the earlier run stays.
  const std::string before = qktest::read_file(path("out.wav"));
  // The first two kinds fail while formats are agreed, the last two in the first buffer.
  // kShortOutput returns 480 - 1 = 479 frames, and kFlagsChanged turns flag 1 into 2, its mark for
  // a silent buffer.
  const std::pair<Kind, const char*> failures[] = {
      {testapo::kRefuseOutput, "the APO refuses the output format 16-bit PCM, 2 channels, 48000 Hz (0x887D0003)"},
      {testapo::kNoSuggestion, "the APO answered S_FALSE without a suggestion at the input format step"},
      {testapo::kShortOutput, "APOProcess returned 479 frames with flags 1 for buffer 0 of 480 frames with flags 1"},
      {testapo::kFlagsChanged, "APOProcess returned 480 frames with flags 2 for buffer 0 of 480 frames with flags 1"},
  };
  for (const auto& [kind, message] : failures) {
    SCOPED_TRACE(message);
    r = runApo(kNoFx, {"--clsid", id(kind)});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    // Compares the whole file byte for byte, so a failing run may neither truncate nor replace the
    // earlier result.
    EXPECT_EQ(qktest::read_file(path("out.wav")), before);
  }
}

TEST_F(ApoHost, PassThroughIsExactForEveryBufferSizeAndSampleFormat) {
  for (bool pcm16 : {true, false}) {
    const Audio in = tone(48000, 2, 0.33, pcm16);  // no whole number of buffers
    ASSERT_TRUE(writeAudio(path("in.wav"), in));
    // The input has 15840 frames, which makes 33 buffers of 480, 36 of 441 or 16 of 1024. With 441
    // and 1024 the last buffer is only partly filled.
    for (int frames : {480, 441, 1024}) {
      SCOPED_TRACE(std::string(pcm16 ? "16-bit " : "float ") + std::to_string(frames));
      Result r = runApo(kNoFx, {"--clsid", id(testapo::kPass), "--mic", path("in.wav"), "--frames",
                                std::to_string(frames)});
      ASSERT_EQ(r.code, 0) << r.err;
      const Audio out = readAudio(path("out.wav"));
      EXPECT_EQ(out.pcm16, pcm16);
      EXPECT_EQ(out.rate, 48000);
      if (pcm16)
        EXPECT_EQ(out.shorts, in.shorts);
      else
        EXPECT_EQ(out.samples, in.samples);
      // Rounds up so that a partly filled last buffer counts. With 441 frames this is (15840 +
      // 440) / 441 = 36.
      const long long buffers = (in.frames() + frames - 1) / frames;
      EXPECT_NE(r.out.find("endpoint=" + kNoFx + " frames=" + std::to_string(in.frames()) +
                           " buffers=" + std::to_string(buffers) + " apo_us median="),
                std::string::npos)
          << r.out;
      // A sine with peak 0.3 has an RMS level of 0.3 / sqrt(2) = 0.2121, and 20 * log10(0.2121) is
      // -13.5 dB.
      EXPECT_NE(r.out.find("in=-13.5 dBFS out=-13.5 dBFS"), std::string::npos) << r.out;
    }
  }
  // The gain APO halves the level: 6 dB less.
  Result r = runApo(kNoFx, {"--clsid", id(testapo::kGain), "--mic", path("in.wav")});
  ASSERT_EQ(r.code, 0) << r.err;
  // This input is the float file left by the last pass of the loop. Halving it lowers -13.5 by
  // 6.02 dB, which prints as -19.5.
  EXPECT_NE(r.out.find("in=-13.5 dBFS out=-19.5 dBFS"), std::string::npos) << r.out;
  // The file rules of --pipeline: an input is never the output.
  r = runApo(kNoFx, {"--clsid", id(testapo::kPass), "--mic", path("out.wav")});
  EXPECT_EQ(r.code, 1);
  // runApo() always writes out.wav, so giving the same path as --mic makes input and output one
  // file.
  EXPECT_NE(r.err.find("is the same file as --mic"), std::string::npos) << r.err;
  // Looks after the successful runs and the refused one alike, so neither way of ending may leave
  // a temporary file in the root folder.
  for (const auto& e : fs::directory_iterator(root_.path()))
    EXPECT_NE(e.path().extension(), ".tmp") << "a temporary file is left: " << e.path();
}

// An APO that hands its input on unchanged while the service does not run
// gets one line naming the service; one that changes the audio, or runs
// with the service answering, gets none.
TEST_F(ApoHost, InputHandedOnUnchangedWithoutTheServiceIsNamed) {
  const std::string runtime = path("run");
  fs::create_directories(runtime);
  // Points the host at an empty folder of this test, so a service running on the machine cannot
  // influence the result.
  env_.set("QORVAK_RUNTIME_DIR", runtime);
  const std::string line = "the APO handed its input on unchanged; the service QorvakKeeper is not running "
                           "(nothing answers at " + runtime + "/QorvakRpcEndpoint)";
  struct Case {
    const char* name;
    Kind apo;
    bool service;
    bool warned;
  };
  // The warning needs both conditions, unchanged audio and no service. The second case takes away
  // the first condition and the third case the second.
  const Case cases[] = {
      {"pass-through without the service", testapo::kPass, false, true},
      {"gain without the service", testapo::kGain, false, false},
      {"pass-through with the service", testapo::kPass, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays -1 in the cases without a service, which tells the cleanup below that there is nothing
    // to close.
    int listener = -1;
    if (c.service) {
      // What the host asks is only whether something accepts there.
      listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string at = runtime + "/QorvakRpcEndpoint";
      // The strict comparison leaves room for the terminating zero that the copy below includes in
      // its size + 1 bytes.
      ASSERT_LT(at.size(), sizeof addr.sun_path);
      std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
      ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      // Nothing here calls accept(). Once the socket listens, the kernel completes incoming
      // connections into the backlog, and that is enough for the host's connection attempt to
      // succeed.
      ASSERT_EQ(::listen(listener, 8), 0);
    }
    Result r = runApo(kNoFx, {"--clsid", id(c.apo), "--mic", path("mic.wav")});
    if (listener >= 0) {
      ::close(listener);
      // Closing a Unix socket leaves its name in the file system, and a later bind() to the same
      // path would fail.
      fs::remove(runtime + "/QorvakRpcEndpoint");
    }
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find(line) != std::string::npos, c.warned) << r.err;
    // The first and the last occurrence are at the same place when the line appears once. When it
    // is absent both searches give npos, so the check also holds for cases without a warning.
    EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << "once: " << r.err;
  }
}

// Output no caller could use fails the run, as in --pipeline: NaN and an
// infinity handed on by the pass-through APO. A recording that is no
// regular file (a FIFO nobody writes) is refused before it could block.
TEST_F(ApoHost, NonFiniteOutputAndUnreadableRecordingFailTheRun) {
  Audio in = tone(48000, 2, 0.1, false);
  // In interleaved stereo this is frame 1000, second channel. The infinity goes to frame 1500,
  // first channel, so the message must count 2 samples and name frame 1000 as the first.
  in.samples[2 * 1000 + 1] = std::nanf("");
  in.samples[2 * 1500] = INFINITY;
  ASSERT_TRUE(writeAudio(path("nan.wav"), in));
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A host that
  // opened it would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(path("fifo.wav").c_str(), 0644), 0);
  struct Case {
    const char* name;
    const char* mic;
    const char* message;
  };
  const Case cases[] = {
      {"non-finite output", "nan.wav",
       "the APO's output holds 2 non-finite samples (NaN or infinity), the first at frame 1000; "},
      {"fifo", "fifo.wav", "fifo.wav is a FIFO, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = runApo(kNoFx, {"--clsid", id(testapo::kPass), "--mic", path(c.mic)});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("the APO libraries were unloaded"), std::string::npos) << "only the failure: " << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    // Neither case may leave an output file, although the first one fails because of what the APO
    // handed back and not before it ran.
    EXPECT_FALSE(fs::exists(path("out.wav")));
  }
}

// ---- What the recorder sees ----

TEST_F(ApoHost, RecorderSeesTheEndpointModeStoresKsAnswersAndLoggingService) {
  struct Case {
    int init;
    std::string mode;
    std::string modeId;
  };
  // The three sizes are the initialisation blocks the host can hand over. The mode names are given
  // in upper and lower case, and the record must show the matching mode id for each.
  const Case cases[] = {
      {80, "COMMUNICATIONS", "{A6DC1220-51EA-42DB-8991-30967D36AE70}"},
      {88, "raw", "{9E90EA20-B493-4FD1-A1A8-7E1361A956CF}"},
      {56, "SPEECH", "{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}"},  // the 56-byte block has no mode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.init);
    fs::remove(path("record.txt"));
    // The log is removed as well, so the count of ks_property entries below covers this run alone.
    fs::remove(path("machine.log"));
    Result r = runApo(kMic, {"--init", std::to_string(c.init), "--mode", c.mode});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string rec = record();
    EXPECT_NE(rec.find("init " + std::to_string(c.init)), std::string::npos) << rec;
    EXPECT_NE(rec.find("mode " + c.modeId), std::string::npos) << rec;
    // The stored type follows the JSON type in machine.json: the number 1 arrives as an unsigned
    // integer, and the string "on" in the next check arrives as text.
    EXPECT_NE(rec.find("fx {1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},5 ui4 1"), std::string::npos) << rec;
    EXPECT_NE(rec.find("fx {A44531EF-5377-4944-AE15-53789A9629C7},3 text on"), std::string::npos) << rec;
    if (c.init == 56) {
      EXPECT_EQ(rec.find("device "), std::string::npos) << "the 56-byte block has no collection";
      continue;
    }
    EXPECT_NE(rec.find("io 0 0"), std::string::npos) << rec;
    EXPECT_NE(rec.find("device 1 " + kMic), std::string::npos) << rec;
    // The recorder asks about the five-byte property in four ways: for its size, for its data,
    // with a buffer that is too short, which still reports the needed 5, and for a property the
    // endpoint lacks.
    EXPECT_NE(rec.find("ks size 0x00000000 5\nks data 0x00000000 0a0b0c0d0e\nks short 0x800700EA 5\n"
                       "ks unknown 0x80070492"),
              std::string::npos)
        << rec;
    // One log entry for each of the four queries above, so a query that was repeated or that
    // bypassed the log would show up.
    EXPECT_EQ(qktest::count_of(qktest::read_file(path("machine.log")), "ks_property"), 4)
        << qktest::read_file(path("machine.log"));
    const bool logger = rec.find("logger") != std::string::npos;
    // The logging service comes with the 80-byte block and not with the 88-byte one. The check
    // compares two booleans, so it also fails when a logger appears where none belongs.
    EXPECT_EQ(logger, c.init == 80) << rec;
    // The 3 in the expected line is the value of kRecorder, and the line reaches the host's error
    // output through the logging service.
    EXPECT_EQ(r.err.find("APO LOG 4: test APO 3 initialised on " + kMic) != std::string::npos, c.init == 80) << r.err;
    EXPECT_NE(rec.find("notifications asked"), std::string::npos) << rec;
    // mic.wav is 25 buffers of 480 frames. The record writes runs as value x count, so 1x25 means
    // 25 buffers in a row with flags 1. The release has to follow directly after the unlock.
    EXPECT_NE(rec.find("unlock buffers 25 flags 1x25 frames 480x25\nreleased"), std::string::npos) << rec;
  }
}

// ---- Scenes ----

TEST_F(ApoHost, SceneEventsReachTheApoAtBufferBoundaries) {
  // A buffer lasts 10 ms, so an event at 80 ms acts from buffer 8 on. The scene makes buffers 3 to
  // 5 silent and 8 to 9 invalid, and keeps the APO unlocked for 12 to 14.
  const json scene = {
      {"fast", true},
      {"streams", json::array({{{"endpoint", kMic}, {"out", "out.wav"}}})},
      {"events", json::array({{{"at", 30}, {"type", "silent"}, {"buffers", 3}},
                              {{"at", 80}, {"type", "invalid"}, {"buffers", 2}},
                              {{"at", 100}, {"type", "effect"}, {"state", 0}},
                              {{"at", 110}, {"type", "effect"}, {"state", 0}},
                              {{"at", 120}, {"type", "unlock"}},
                              {{"at", 150}, {"type", "lock"}},
                              {{"at", 160}, {"type", "lock"}}})}};
  Result r = runScene(scene);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string rec = record();
  // 25 buffers of 10 ms; 3 unlocked (120 to 150 ms) reach no APO.
  EXPECT_NE(rec.find("unlock buffers 12 flags 1x3 2x3 1x2 0x2 1x2 frames 480x12"), std::string::npos) << rec;
  // Processing resumes with buffer 15 and runs to buffer 24, which makes 10 buffers. The counts
  // start again at the new lock.
  EXPECT_NE(rec.find("unlock buffers 10 flags 1x10 frames 480x10"), std::string::npos) << rec;
  // The leading newline keeps the search from matching inside an unlock line. The locks are the
  // one at the start and the one at 150 ms.
  EXPECT_EQ(qktest::count_of(rec, "\nlock pcm16"), 2) << rec;
  // The event at 160 ms locks an APO that is already locked. The refusal is reported on the error
  // output, and the run still ends with code 0.
  EXPECT_NE(r.err.find("LockForProcess while locked answered 0x887D000A"), std::string::npos) << r.err;
  // A new state signals once and the lists are asked again; the same state
  // signals nothing.
  EXPECT_EQ(qktest::count_of(r.err, "the effects changed; lists asked again"), 1) << r.err;
  // The effect starts on, so the event at 100 ms is a change and the one at 110 ms is not, yet
  // both calls reach the APO. The two list queries checked next are the first one and the one
  // after the change.
  EXPECT_EQ(qktest::count_of(rec, "effect state 0"), 2) << rec;
  EXPECT_EQ(qktest::count_of(rec, "effects list"), 2) << rec;
  // The unlocked buffers are silent in the output.
  const Audio out = readAudio(path("out.wav")), in = readAudio(path("mic.wav"));
  // The loop below indexes both files with the same i, so their lengths have to match first.
  ASSERT_EQ(out.frames(), in.frames());
  bool silentWhileUnlocked = true, sameElsewhere = true;
  // i runs over interleaved samples. For example, i = 2880 is frame 1440, which opens buffer 3,
  // the first silent one.
  for (long long i = 0; i < out.frames() * 2; ++i) {
    const long long frame = i / 2;
    const long long buffer = frame / 480;
    // Silent and invalid buffers reach the APO as silence; unlocked ones
    // never reach it.
    if ((buffer >= 3 && buffer < 6) || (buffer >= 8 && buffer < 10) || (buffer >= 12 && buffer < 15))
      silentWhileUnlocked = silentWhileUnlocked && out.shorts[i] == 0;
    else
      sameElsewhere = sameElsewhere && out.shorts[i] == in.shorts[i];
  }
  EXPECT_TRUE(silentWhileUnlocked);
  EXPECT_TRUE(sameElsewhere);
}

TEST_F(ApoHost, PauseResumesWhenItsFileAppears) {
  const json scene = {{"fast", true},
                      {"streams", json::array({{{"endpoint", kMic}, {"out", "out.wav"}}})},
                      {"events", json::array({{{"at", 50}, {"type", "pause"}, {"file", "go"}}})}};
  // Written by hand instead of through runScene(), which would wait for the program to end. Here
  // the test has to act while the program is paused.
  qktest::write_file(path("scene.json"), scene.dump());
  const pid_t pid = qktest::spawn_program(qktest::bin_dir() + "/qorvak_audiohost", {"--apo-scene", path("scene.json")},
                                          path("stdout.txt"), path("stderr.txt"));
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Stops at the message or at the deadline, whichever comes first. The assertion after the loop
  // decides which it was.
  while (qktest::read_file(path("stderr.txt")).find("paused at") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(qktest::read_file(path("stderr.txt")).find("paused at 0.050 s"), std::string::npos)
      << qktest::read_file(path("stderr.txt"));
  // Gives a program that announced the pause but did not really stop enough time to finish its
  // quarter second of fast-mode audio and write the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(path("out.wav"))) << "still paused";
  // The file is empty because its appearance alone ends the pause.
  qktest::write_file(path("go"), "");
  EXPECT_EQ(qktest::wait_program(pid), 0) << qktest::read_file(path("stderr.txt"));
  EXPECT_TRUE(fs::exists(path("out.wav")));
}

TEST_F(ApoHost, TwoStreamsRunOnTwoThreadsOverOneLibraryLoad) {
  // The second stream starts 40 ms after the first, so the two overlap without starting together.
  const json scene = {{"fast", true},
                      {"streams", json::array({{{"endpoint", kMic}, {"out", "a.wav"}},
                                               {{"endpoint", kSixOnly}, {"out", "b.wav"}, {"start", 40}}})}};
  Result r = runScene(scene);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string rec = record();
  EXPECT_EQ(qktest::count_of(rec, "library loaded"), 1) << rec;
  std::set<std::string> threads;
  // Cuts out the text from " thread " to the end of its line and puts it in a set. Repeated
  // mentions of one thread collapse, so the size is the number of different threads. Searching on
  // from at + 1 avoids finding the same place again.
  for (size_t at = rec.find(" thread "); at != std::string::npos; at = rec.find(" thread ", at + 1))
    threads.insert(rec.substr(at, rec.find('\n', at) - at));
  EXPECT_EQ(threads.size(), 2u) << rec;
  EXPECT_EQ(qktest::count_of(r.out, "endpoint="), 2) << r.out;
  EXPECT_NE(r.out.find("endpoint=" + kMic), std::string::npos);
  EXPECT_NE(r.out.find("endpoint=" + kSixOnly), std::string::npos);
  EXPECT_EQ(readAudio(path("a.wav")).shorts, readAudio(path("mic.wav")).shorts);
  // The later start of this stream does not cut or shift its output, which still holds the whole
  // input.
  EXPECT_EQ(readAudio(path("b.wav")).shorts, readAudio(path("mic.wav")).shorts);
  // Every object was released, DllCanUnloadNow answered S_OK and the
  // library went.
  EXPECT_NE(r.err.find("the APO libraries were unloaded"), std::string::npos) << r.err;
  // Two streams writing one file are refused before anything runs.
  Result same = runScene({{"streams", json::array({{{"endpoint", kMic}, {"out", "a.wav"}},
                                                   {{"endpoint", kSixOnly}, {"out", "a.wav"}}})}});
  EXPECT_EQ(same.code, 1);
  EXPECT_NE(same.err.find("write the same file"), std::string::npos) << same.err;
}

TEST_F(ApoHost, RealTimeRunFollowsTheAudioClockAndFastDoesNot) {
  // Fast mode gets a 30 s file: under half its length, even on a loaded
  // machine, shows it does not wait for the clock.
  ASSERT_TRUE(writeAudio(path("two.wav"), tone(48000, 2, 2.0, true)));
  ASSERT_TRUE(writeAudio(path("thirty.wav"), tone(48000, 2, 30.0, true)));
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "real time");
    // The command is put together here because runApo() always adds --fast.
    std::vector<std::string> args = {"--apo", "--endpoint", kNoFx, "--clsid", id(testapo::kPass),
                                     "--mic", path(fast ? "thirty.wav" : "two.wav"), "--out", path("out.wav")};
    if (fast) args.push_back("--fast");
    const auto t0 = std::chrono::steady_clock::now();
    Result r = run(args);
    // The time includes starting and ending the program. That can only lengthen it, so the lower
    // limit of 2 s for the real-time run holds on a slow machine too.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(r.code, 0) << r.err;
    if (fast)
      EXPECT_LT(seconds, 15.0);
    else
      EXPECT_GE(seconds, 2.0);
  }
}

// ---- Echo reference ----

const std::string kRender = "{0.0.0.00000000}.{5e1a0001-0000-4000-8000-0000000000f1}";
// Windows endpoint ids begin with {0.0.0. for render and {0.0.1. for capture, and the two echo
// endpoints follow that pattern.
const std::string kEchoMic = "{0.0.1.00000000}.{5e1a0001-0000-4000-8000-0000000000f2}";

// Float stereo at 48 kHz: a tone of the given frequency and level.
Audio floatTone(double hz, double level, double seconds) {
  // Relies on the defaults of Audio: 48 kHz, two channels, float. shorts stays empty, so the
  // result must keep pcm16 false when it is written.
  Audio a;
  const size_t n = static_cast<size_t>(seconds * a.rate);
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < a.channels; ++c)
      a.samples.push_back(static_cast<float>(level * std::sin(2 * 3.14159265358979 * hz * double(i) / a.rate + c)));
  return a;
}

// Adds b, scaled by bGain, to a and keeps the rate and channel count of a. b must have at least as
// many samples as a, because the loop runs over the length of a.
Audio mix(const Audio& a, const Audio& b, float bGain) {
  Audio m = a;
  for (size_t i = 0; i < m.samples.size(); ++i) m.samples[i] += bGain * b.samples[i];
  return m;
}

float maxDifference(const Audio& a, const Audio& b) {
  // Different lengths give a value far above any tolerance used here, so a truncated output fails
  // the comparison instead of being compared in part.
  if (a.samples.size() != b.samples.size()) return 1e9f;
  float d = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) d = std::max(d, std::fabs(a.samples[i] - b.samples[i]));
  return d;
}

// Adds a near talker and a far signal to the fixture. The tests put a mix of both into the
// microphone file and let the render endpoint play the far signal, so an APO that subtracts the
// right reference returns the near signal.
class EchoReference : public ApoHost {
 protected:
  void SetUp() override {
    // The base setup has to run first because it prepares machine.json and the recording variable
    // that the echo tests build on.
    ApoHost::SetUp();
    // Half a second is 24000 frames, or 50 buffers of 480. The peaks of 0.2 and 0.3 add up to at
    // most 0.5, so the mix stays well inside full scale.
    near_ = floatTone(440, 0.2, 0.5);
    far_ = floatTone(700, 0.3, 0.5);
    ASSERT_TRUE(writeAudio(path("near.wav"), near_));
    ASSERT_TRUE(writeAudio(path("far.wav"), far_));
  }
  // A microphone and a default render endpoint playing far.wav.
  json echoMachine(const json& volume) const {
    json m = machine();
    m["endpoints"].push_back({{"id", kRender}, {"state", 1}, {"wav", "far.wav"}, {"volume", volume}});
    // This endpoint has no wav of its own, so the tests that use it pass a recording explicitly.
    m["endpoints"].push_back({{"id", kEchoMic}, {"state", 1}, {"volume", {{"level_db", 0}}}});
    // The default is given for the console role. Removing this entry leaves the render endpoint in
    // place but no longer the default, which a later test uses.
    m["defaults"] = {{"render", {{"console", kRender}}}};
    return m;
  }
  Audio near_, far_;
};

TEST_F(EchoReference, MinusReferenceAndMinusLoopbackLeaveTheNearTalker) {
  struct Case {
    const char* name;
    Kind apo;
    int init;
    bool fast;
    json volume;
    float farInMic;  // how much of far the microphone holds
  };
  // farInMic is chosen so that the reference cancels the echo exactly. With scalar 0.5, a
  // reference taken after volume is half of far, so the microphone holds half. The kind that asks
  // for the reference before volume gets all of far at the same setting, so the microphone holds
  // all of it.
  const Case cases[] = {
      {"auxiliary input, fast", testapo::kMinusReference, 80, true, {{"level_db", 0}}, 1.0f},
      {"auxiliary input, real time", testapo::kMinusReference, 80, false, {{"level_db", 0}}, 1.0f},
      {"after the render volume", testapo::kMinusReference, 80, true, {{"level_db", 0}, {"scalar", 0.5}}, 0.5f},
      {"muted: the reference is silent", testapo::kMinusReference, 80, true, {{"level_db", 0}, {"mute", true}}, 1.0f},
      {"the APO's own loopback", testapo::kMinusLoopback, 88, true, {{"level_db", 0}}, 1.0f},
      {"asked before volume", testapo::kMinusPreVolume, 80, true, {{"level_db", 0}, {"scalar", 0.5}}, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeMachine(echoMachine(c.volume));
    ASSERT_TRUE(writeAudio(path("mic.wav"), mix(near_, far_, c.farInMic)));
    fs::remove(path("record.txt"));
    // Built by hand because one case runs in real time, and runApo() would add --fast.
    std::vector<std::string> args = {"--apo", "--endpoint", kEchoMic, "--clsid", id(c.apo), "--init",
                                     std::to_string(c.init), "--mic", path("mic.wav"), "--out", path("out.wav")};
    if (c.fast) args.push_back("--fast");
    Result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const Audio out = readAudio(path("out.wav"));
    const bool muted = c.volume.contains("mute");
    // A muted render endpoint gives a silent reference, so nothing is subtracted and the whole mix
    // must come out. The small tolerance allows for rounding when far is added and then subtracted
    // in 32-bit float.
    EXPECT_LE(maxDifference(out, muted ? mix(near_, far_, c.farInMic) : near_), 1e-6f);
    // The loopback kind is left out because it opens its own client and gets no auxiliary input
    // from the host.
    if (c.apo != testapo::kMinusLoopback) {
      // The 88-byte block names the render endpoint and what the APO asked.
      const std::string props = c.apo == testapo::kMinusReference ? "1" : "0";
      EXPECT_NE(record().find("aux 88 float32 2ch 48000Hz max 480 properties " + props + " device 1 " + kRender),
                std::string::npos)
          << record();
      // The 24000 frames make 50 buffers, so each buffer came with one period of reference.
      EXPECT_NE(record().find("reference periods 50"), std::string::npos) << record();
    }
  }
}

TEST_F(EchoReference, AFormatNotTakenAsItIsOrARefusedInputRunsWithoutReference) {
  // Only the rate label is changed; the 24000 frames stay the same. The host therefore sees a 44.1
  // kHz render file, which the APO answers by suggesting 48 kHz.
  const Audio far441 = [] {
    Audio a = floatTone(700, 0.3, 0.5);
    a.rate = 44100;
    return a;
  }();
  // c % 2 repeats the stereo pair, so the four channels hold left, right, left, right of the same
  // frame.
  const Audio far4 = [&] {
    Audio a;
    a.channels = 4;
    for (long long i = 0; i < far_.frames(); ++i)
      for (int c = 0; c < 4; ++c) a.samples.push_back(far_.samples[i * 2 + c % 2]);
    return a;
  }();
  struct Case {
    const char* name;
    Audio far;
    std::string message;
  };
  // The two cases stop at different steps: the first when the APO is asked about the format, the
  // second when the input is added.
  const Case cases[] = {
      {"44.1 kHz answered with 48 kHz", far441,
       "the APO does not take the echo reference format 32-bit float, 2 channels, 44100 Hz as it is (0x00000001)"},
      {"four channels refused by AddAuxiliaryInput", far4, "AddAuxiliaryInput refused the echo reference (0x887D0003)"},
  };
  ASSERT_TRUE(writeAudio(path("mic.wav"), mix(near_, far_, 1.0f)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeAudio(path("far.wav"), c.far));
    writeMachine(echoMachine({{"level_db", 0}}));
    Result r = runApo(kEchoMic, {"--clsid", id(testapo::kMinusReference), "--mic", path("mic.wav")});
    // Going without a reference is reported but is not a failure, so the run still ends with 0.
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(c.message + "; the stream runs without reference"), std::string::npos) << r.err;
    // The limit is exactly 0 because an APO without a reference must hand the samples on bit for
    // bit. The subtracting cases need a tolerance, this one does not.
    EXPECT_LE(maxDifference(readAudio(path("out.wav")), mix(near_, far_, 1.0f)), 0.f) << "nothing subtracted";
  }
}

TEST_F(EchoReference, WithoutADefaultRenderEndpointOrUnderAnOlderBlockTheStreamRunsWithoutReference) {
  json m = echoMachine({{"level_db", 0}});
  // The render endpoint itself stays in the machine, so the message has to come from the missing
  // default.
  m.erase("defaults");
  writeMachine(m);
  ASSERT_TRUE(writeAudio(path("mic.wav"), mix(near_, far_, 1.0f)));
  Result r = runApo(kEchoMic, {"--clsid", id(testapo::kMinusReference), "--mic", path("mic.wav")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("no default render endpoint; the stream runs without reference"), std::string::npos) << r.err;
  EXPECT_LE(maxDifference(readAudio(path("out.wav")), mix(near_, far_, 1.0f)), 0.f);
  // Under the older blocks the host adds no auxiliary input.
  writeMachine(echoMachine({{"level_db", 0}}));
  // The check below looks for the absence of an aux line, so a record of the first run must not
  // remain.
  fs::remove(path("record.txt"));
  r = runApo(kEchoMic, {"--clsid", id(testapo::kMinusReference), "--mic", path("mic.wav"), "--init", "88"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(record().find("aux "), std::string::npos) << record();
}

// The host's share of a period with the auxiliary input allocates nothing.
TEST_F(EchoReference, AcceptInputStepAllocatesNothing) {
  writeMachine(echoMachine({{"level_db", 0}}));
  ASSERT_TRUE(writeAudio(path("mic.wav"), mix(near_, far_, 1.0f)));
  // Built and run inside the test process, because the allocation counters live here and could not
  // see into a separate program.
  audiohost::apo::Scene scene;
  scene.fast = true;
  audiohost::apo::StreamSetup st;
  st.endpoint = kEchoMic;
  st.mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  st.clsid = id(testapo::kMinusReference);
  st.mic = path("mic.wav");
  st.out = path("out.wav");
  scene.streams.push_back(st);
  audiohost::apo::Hooks hooks;
  // Counting is switched on last, after the counter is reset, so the preparation itself is not
  // counted. The other hook switches it off first for the same reason.
  hooks.locked = [&](int) {
    qktest::t_counted = true;
    qktest::g_one_thread = true;
    qktest::g_allocations = 0;
    qktest::g_counting = true;
  };
  hooks.unlocking = [&](int) {
    qktest::g_counting = false;
    qktest::g_one_thread = false;
    qktest::t_counted = false;
  };
  std::vector<audiohost::apo::StreamSummary> summaries;
  std::string error;
  ASSERT_TRUE(audiohost::apo::runScene(scene, hooks, &summaries, &error)) << error;
  EXPECT_EQ(qktest::g_allocations.load(), 0);
  // Shows that the reference really was subtracted during the counted stretch. A run without the
  // auxiliary input would also allocate nothing but would return the mix.
  EXPECT_LE(maxDifference(readAudio(path("out.wav")), near_), 1e-6f);
}

// ---- Notifications of machine events ----

TEST_F(ApoHost, MachineEventsReachTheApoOnceBeforeTheBufferAtTheirTime) {
  const std::string disableSysFx = "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},5";
  const std::string friendlyName = "{A45C254E-DF1C-4EFD-8020-67D146A850E0},14";
  json m = machine();
  // Index 2 is kNoFx. Starting at 0 dB makes the first volume event a real change, and the effect
  // property starts at 1 so that setting it to 0 is one too.
  m["endpoints"][2]["volume"] = {{"level_db", 0}};
  m["endpoints"][2]["fx_properties"] = {{disableSysFx, 1}};
  writeMachine(m);
  // 1.8 seconds make 180 buffers, so even the last event, at 1750 ms, falls before the end.
  ASSERT_TRUE(writeAudio(path("long.wav"), tone(48000, 2, 1.8, false)));
  // The time divided by 10 gives the number of buffers processed before the notification, so 1650
  // ms must read "after 165 buffers". The level of -12.0412 dB equals a scalar of 0.25, which the
  // expected lines show.
  const json events = json::array({{{"at", 1000}, {"type", "volume"}, {"endpoint", kNoFx}, {"scalar", 0.5}},
                                   {{"at", 1100}, {"type", "volume"}, {"endpoint", kNoFx}, {"db", -12.0412}},
                                   {{"at", 1200}, {"type", "mute"}, {"endpoint", kNoFx}, {"mute", true}},
                                   {{"at", 1300}, {"type", "display"}, {"state", "off"}},
                                   {{"at", 1400}, {"type", "display"}, {"state", "dimmed"}},
                                   {{"at", 1500}, {"type", "display"}, {"state", "on"}},
                                   {{"at", 1600}, {"type", "property"}, {"endpoint", kNoFx}, {"store", "fx"},
                                    {"key", disableSysFx}, {"value", 0}},
                                   {{"at", 1650}, {"type", "property"}, {"endpoint", kNoFx}, {"store", "endpoint"},
                                    {"key", friendlyName}, {"value", "Renamed mic"}},
                                   {{"at", 1700}, {"type", "default"}, {"endpoint", kNoFx}, {"flow", "capture"},
                                    {"role", "multimedia"}},
                                   {{"at", 1750}, {"type", "state"}, {"endpoint", kSecond}, {"state", 2}}});
  for (int init : {80, 88}) {
    SCOPED_TRACE(init);
    fs::remove(path("record.txt"));
    // Both passes start from the same file, so the events are changes again in the second pass
    // whatever happened to the machine in the first.
    writeMachine(m);
    const json scene = {{"fast", true},
                        {"streams", json::array({{{"endpoint", kNoFx}, {"clsid", id(testapo::kNotified)},
                                                  {"init", init}, {"mic", "long.wav"}, {"out", "out.wav"}}})},
                        {"events", events}};
    Result r = runScene(scene);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string rec = record();
    // The 80-byte instance hears through HandleNotification, the older one
    // through its own callback and notification client.
    const std::vector<std::string> expected =
        init == 80 ? std::vector<std::string>{"notify volume 0.5000 mute 0 channels 2 after 100 buffers",
                                              "notify volume 0.2500 mute 0 channels 2 after 110 buffers",
                                              "notify volume 0.2500 mute 1 channels 2 after 120 buffers",
                                              "notify fx property " + disableSysFx + " 0 context {12325C6D-6D93-4AB3-BFF6-D04968D361DD} after 160 buffers",
                                              "notify endpoint property " + friendlyName + " Renamed mic after 165 buffers"}
                   : std::vector<std::string>{"callback volume 0.5000 mute 0 after 100 buffers",
                                              "callback volume 0.2500 mute 0 after 110 buffers",
                                              "callback volume 0.2500 mute 1 after 120 buffers",
                                              "client property " + kNoFx + " " + disableSysFx + " after 160 buffers",
                                              "client property " + kNoFx + " " + friendlyName + " after 165 buffers",
                                              "client default 1 1 " + kNoFx + " after 170 buffers",
                                              "client state " + kSecond + " 2 after 175 buffers"};
    // Checks for exactly one occurrence, so a lost notification and a doubled one both fail. The
    // older instance also hears about kSecond, an endpoint that its stream does not use.
    for (const std::string& line : expected) EXPECT_EQ(qktest::count_of(rec, line), 1) << line << "\n" << rec;
    // The display values are not in order of brightness: off is 0, on is 1 and dimmed is 2. These
    // lines are the same for both block sizes.
    for (const char* line : {"display 0 after 130 buffers", "display 2 after 140 buffers", "display 1 after 150 buffers"})
      EXPECT_EQ(qktest::count_of(rec, line), 1) << line << "\n" << rec;
    // Two volume events and one mute event make three lines, because a mute is reported together
    // with the current volume.
    EXPECT_EQ(qktest::count_of(rec, " volume "), 3) << "one notification per change:\n" << rec;
    // Each store hears its own change only.
    EXPECT_EQ(qktest::count_of(rec, init == 80 ? " property " : "client property "), 2) << rec;
  }
  // An event on an endpoint the file does not hold ends the run.
  writeMachine(m);
  Result r = runScene({{"fast", true},
                       {"streams", json::array({{{"endpoint", kNoFx}, {"clsid", id(testapo::kPass)}, {"out", "out.wav"}}})},
                       {"events", json::array({{{"at", 0}, {"type", "mute"}, {"endpoint", "{0.0.1.00000000}.{x}"}, {"mute", true}}})}});
  EXPECT_EQ(r.code, 1);
  // The message gives the type and time of the event as well as the endpoint, which tells the
  // events of a longer scene apart.
  EXPECT_NE(r.err.find("mute event at 0 ms: machine.json has no endpoint {0.0.1.00000000}.{x}"), std::string::npos) << r.err;
}

// Builds a scene with one fast stream for tests that run the host inside their own process.
// Callers pass full paths and can expect one summary.
audiohost::apo::Scene passThroughScene(const std::string& in, const std::string& out) {
  audiohost::apo::Scene scene;
  scene.fast = true;
  audiohost::apo::StreamSetup s;
  s.endpoint = kNoFx;
  s.mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  s.clsid = id(testapo::kPass);
  s.mic = in;
  s.out = out;
  scene.streams.push_back(s);
  return scene;
}

// A class object registered in the process is made without the registry;
// once revoked, the unregistered class is not made at all.
TEST_F(ApoHost, ClassRegisteredInTheProcessIsMadeWithoutTheRegistry) {
  json m = machine();
  // Without com_classes the class cannot be found through the machine file, so the run can succeed
  // only through the registration made below.
  m.erase("com_classes");
  writeMachine(m);
  // The class object's code lives in this library, so the library has to stay loaded as long as
  // the registration points to it.
  platform::LibHandle lib = platform::load_library(QK_TEST_APO_LIBRARY);  // stays loaded
  ASSERT_NE(lib, nullptr) << platform::last_library_error();
  auto get = reinterpret_cast<DllGetClassObjectFn>(platform::find_symbol(lib, "DllGetClassObject"));
  ASSERT_NE(get, nullptr);
  IUnknown* factory = nullptr;
  // A successful call hands over one reference to the class object, which the test has to release.
  ASSERT_EQ(get(testapo::clsid(testapo::kPass), IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(testapo::clsid(testapo::kPass), factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie),
            S_OK);
  // The registration holds its own reference, so the test can drop its own here and the class
  // object lives on until it is revoked.
  factory->Release();
  const audiohost::apo::Scene scene = passThroughScene(path("mic.wav"), path("out.wav"));
  std::vector<audiohost::apo::StreamSummary> summaries;
  std::string error;
  EXPECT_TRUE(audiohost::apo::runScene(scene, {}, &summaries, &error)) << error;
  EXPECT_EQ(readAudio(path("out.wav")).shorts, readAudio(path("mic.wav")).shorts);
  // The run below is meaningful only if the class is really gone, so a failure here ends the test.
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  // The same scene as before, so the revoked registration is the one thing that can make it fail.
  EXPECT_FALSE(audiohost::apo::runScene(scene, {}, &summaries, &error));
  EXPECT_NE(error.find("cannot create APO " + id(testapo::kPass)), std::string::npos) << error;
}

// A stream thread allocates nothing between lock and unlock.
TEST_F(ApoHost, StreamThreadAllocatesNothingWhileLocked) {
  ASSERT_TRUE(writeAudio(path("in.wav"), tone(48000, 2, 0.5, false)));
  const audiohost::apo::Scene scene = passThroughScene(path("in.wav"), path("out.wav"));
  audiohost::apo::Hooks hooks;
  // Record that both hooks ran. If they had not, the counter would never have been switched on and
  // a count of zero would prove nothing.
  bool sawLock = false, sawUnlock = false;
  hooks.locked = [&](int) {
    sawLock = true;
    qktest::t_counted = true;
    qktest::g_one_thread = true;
    qktest::g_allocations = 0;
    qktest::g_counting = true;
  };
  hooks.unlocking = [&](int) {
    // Counting stops before the APO is unlocked, so what unlocking and cleaning up allocate is
    // left out.
    qktest::g_counting = false;
    qktest::g_one_thread = false;
    qktest::t_counted = false;
    sawUnlock = true;
  };
  std::vector<audiohost::apo::StreamSummary> summaries;
  std::string error;
  ASSERT_TRUE(audiohost::apo::runScene(scene, hooks, &summaries, &error)) << error;
  EXPECT_TRUE(sawLock && sawUnlock);
  EXPECT_EQ(qktest::g_allocations.load(), 0);
  ASSERT_EQ(summaries.size(), 1u);
  // Half a second is 24000 frames, or 50 buffers of 480, so the count of zero covers a stretch of
  // real processing.
  EXPECT_EQ(summaries[0].buffers, 50);
}

}  // namespace
