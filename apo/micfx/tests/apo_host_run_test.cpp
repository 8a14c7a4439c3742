// QorvakMicFx.so through the stand-in audio engine (qorvak_audiohost
// --apo), registered through machine.json com_classes from a folder of its
// own. Without the task library every stream passes through unchanged;
// with it beside the APO, the engine-making modes get an engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audiohost_run.h"
#include "platform/com.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "run_program.h"
#include "test_env.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The two class ids differ only in their last hex digit, A against E. Each endpoint below lists
// one of them in its effects, so a test picks the class by the endpoint it runs on.
const std::string kHkr = "{0099058B-5D54-4EDF-944D-E8187363997A}";
const std::string kHkcr = "{0099058B-5D54-4EDF-944D-E8187363997E}";
const std::string kMicHkr = "{0.0.1.00000000}.{5e1a0003-0000-4000-8000-000000000001}";
const std::string kMicHkcr = "{0.0.1.00000000}.{5e1a0003-0000-4000-8000-000000000002}";
const std::string kFxList = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14";

// Deterministic noise, the same on every call, so a test can compare the output with the vector it
// still holds. The generator's state runs on from one channel to the next, so the channels differ
// and a swapped channel shows up.
std::vector<std::vector<float>> signal(int channels, int rate) {
  // A quarter second plus 37 frames, so the last 10 ms buffer is short: at 48000 Hz 12037 frames
  // are 25 buffers of 480 and 37 left over, at 16000 Hz 4037 are 25 of 160 and 37.
  std::vector<std::vector<float>> ch(size_t(channels), std::vector<float>(size_t(rate) / 4 + 37));
  uint32_t x = 12345u;
  for (auto& c : ch)
    for (float& v : c) {
      // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
      x = x * 1664525u + 1013904223u;
      // The upper 24 bits, centred and scaled, give values from -1 to just below 1. A float's
      // significand holds 24 bits, so each value is exact and a pass-through can be checked with
      // plain equality.
      v = float(int32_t(x >> 8) - (1 << 23)) / float(1 << 23);
    }
  return ch;
}

// Each test starts from a root holding one copy of the APO library and a machine.json that
// registers it. The test writes in.wav, adds engine libraries, configuration or log switches as it
// needs, then calls run(), which starts the host as a separate process. So whatever the APO reads
// at start-up has to be in place before run(), and everything the test learns comes from the exit
// code, out.wav, the host's output and the APO's log.
class MicFxThroughHost : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(path("apo"));
    library_ = path("apo/QorvakMicFx.so");
    // The library gets a folder of its own because the APO looks for the task engine beside
    // itself: what a test puts into or leaves out of this folder decides whether a stream gets an
    // engine.
    fs::copy_file(QK_MICFX_LIBRARY, library_);
    const json ks = json::array({{{"set", "{D849C827-B24B-4C3D-A26E-338F4FF07ED5}"}, {"id", 0}, {"pin", 0}, {"data", "01"}}});
    // Both class ids lead to the same library file. The default capture device is the first
    // endpoint, also for runs on the second, which the log test relies on.
    const json m = {
        {"endpoints",
         json::array({{{"id", kMicHkr}, {"state", 1}, {"ks_properties", ks}, {"fx_properties", {{kFxList, json::array({kHkr})}}}},
                      {{"id", kMicHkcr}, {"state", 1}, {"ks_properties", ks}, {"fx_properties", {{kFxList, json::array({kHkcr})}}}}})},
        {"defaults", {{"capture", {{"console", kMicHkr}}}}},
        {"com_classes", {{kHkr, library_}, {kHkcr, library_}}}};
    qktest::write_file(path("machine.json"), m.dump());
  }

  std::string path(const std::string& name) const { return root_.path() + "/" + name; }

  // The task engine and module host beside the APO and the configuration
  // folder; its path.
  std::string install_engine() {
    // Call this at most once in a test: copy_file throws when the target exists. Tests that expect
    // a pass-through for want of an engine must not call it.
    const std::string apo = fs::path(library_).parent_path().string();
    fs::copy_file(QK_VOXPIPE_LIBRARY, apo + "/qorvak_voxpipe.so");
    fs::copy_file(QK_MODHOST_LIBRARY, apo + "/qorvak_modhost.so");
    const std::string cfgDir = platform::native_path("C:/Windows/System32/QorvakConfig");
    fs::create_directories(cfgDir);
    return cfgDir;
  }

  // Runs the host to its end and returns its exit code; err must not be null and is overwritten
  // with the host's error output. in.wav has to be written first. An out.wav from an earlier run
  // is not removed here, so a test that needs to tell the two apart removes it itself.
  int run(const std::string& endpoint, const std::vector<std::string>& more, std::string* err) {
    std::vector<std::string> args = {"--apo", "--endpoint", endpoint, "--mic", path("in.wav"), "--out", path("out.wav"),
                                     "--fast"};
    args.insert(args.end(), more.begin(), more.end());
    const int code = qktest::run_program(qktest::bin_dir() + "/qorvak_audiohost", args, path("stdout.txt"),
                                         path("stderr.txt"));
    *err = qktest::read_file(path("stderr.txt"));
    return code;
  }

  qktest::ScopedRoot root_;
  std::string library_;
};

TEST_F(MicFxThroughHost, EveryProcessedModeAndBlockPassesBothClassesByteExact) {
  // The equality below rests on this: with a task engine in the folder, DEFAULT, COMMUNICATIONS
  // and SPEECH would get an engine and the output need not equal the input.
  ASSERT_FALSE(fs::exists(path("apo/qorvak_voxpipe.so")));
  struct Format {
    int rate, channels;
  };
  // For each format 2 endpoints, 2 block sizes and 6 modes make 24 runs, and the 56-byte block
  // adds one run for each endpoint.
  for (const Format f : {Format{48000, 2}, Format{16000, 1}}) {
    const auto in = signal(f.channels, f.rate);
    ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, f.rate));
    for (const std::string& endpoint : {kMicHkr, kMicHkcr})
      for (const char* init : {"88", "80"})
        for (const char* mode : {"DEFAULT", "RAW", "COMMUNICATIONS", "SPEECH", "MEDIA", "MOVIE"}) {
          SCOPED_TRACE(std::to_string(f.rate) + " Hz " + std::to_string(f.channels) + " ch " + endpoint + " " + init +
                       " " + mode);
          // All runs of a format share one input, so a file left by the run before would compare
          // equal and hide a run that wrote nothing.
          fs::remove(path("out.wav"));
          std::string err;
          ASSERT_EQ(run(endpoint, {"--init", init, "--mode", mode}, &err), 0) << err;
          // Exit code 0 is not enough: the host must also report that it could unload the
          // libraries at the end of the stream.
          EXPECT_NE(err.find("the APO libraries were unloaded"), std::string::npos) << err;
          int rate = 0;
          // Comparing whole vectors covers the channel count, the length and the short last buffer
          // along with each sample.
          EXPECT_EQ(qktest::read_wav_channels(path("out.wav"), &rate), in);
          EXPECT_EQ(rate, f.rate);
        }
    // The 56-byte runs name no mode, so they stand outside the mode loop.
    for (const std::string& endpoint : {kMicHkr, kMicHkcr}) {
      SCOPED_TRACE("56 " + endpoint);
      std::string err;
      ASSERT_EQ(run(endpoint, {"--init", "56"}, &err), 0) << err;
      EXPECT_NE(err.find("the APO libraries were unloaded"), std::string::npos) << err;
      EXPECT_EQ(qktest::read_wav_channels(path("out.wav")), in);
    }
  }
}

// A 16-bit recording is offered as it is; the APO asks for float, which
// the host converts to and from (within the 16-bit steps of the files).
TEST_F(MicFxThroughHost, SixteenBitRecordingIsTakenAsFloat) {
  // The vector keeps the values from before the 16-bit file rounded them, so the output is
  // compared with finer values than the APO was ever given.
  const auto in = signal(2, 48000);
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, 48000, /*pcm16=*/true));
  for (const char* init : {"56", "88"}) {
    SCOPED_TRACE(init);
    std::string err;
    ASSERT_EQ(run(kMicHkr, {"--init", init}, &err), 0) << err;
    const auto out = qktest::read_wav_channels(path("out.wav"));
    ASSERT_EQ(out.size(), in.size());
    for (size_t c = 0; c < in.size(); ++c) {
      ASSERT_EQ(out[c].size(), in[c].size());
      float worst = 0.0f;
      for (size_t i = 0; i < in[c].size(); ++i) worst = std::max(worst, std::fabs(out[c][i] - in[c][i]));
      // Two 16-bit steps, about 0.00006: room for the rounding into the input file and again on
      // the way out, but not for a changed level or a shift by a sample.
      EXPECT_LT(worst, 2.0f / 32768.0f) << "channel " << c;
    }
  }
}

TEST_F(MicFxThroughHost, NotificationModeFailsInitializeAndTheHostSaysSo) {
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), signal(2, 48000), 48000));
  for (const std::string& endpoint : {kMicHkr, kMicHkcr})
    for (const char* init : {"88", "80"}) {
      SCOPED_TRACE(endpoint + " " + init);
      std::string err;
      EXPECT_EQ(run(endpoint, {"--init", init, "--mode", "NOTIFICATION"}, &err), 1);
      // 0x80070057 is E_INVALIDARG. The message names the block size too, so the failure is tied
      // to the initialisation that was asked for and not to some other step.
      EXPECT_NE(err.find(std::string("Initialize with the ") + init + "-byte block failed (0x80070057)"),
                std::string::npos)
          << err;
      // No run in this test gets as far as writing output, so the file must be missing after each
      // of the four.
      EXPECT_FALSE(fs::exists(path("out.wav")));
    }
}

// The vendor key's log switches as the APO reads them; an empty optional
// deletes the value.
void SetLogSwitches(std::optional<uint32_t> enable_log, std::optional<uint32_t> enable_log_up) {
  namespace reg = platform::reg;
  reg::Key k = reg::kNullKey;
  // A failed ASSERT leaves only this helper; the calling test runs on with the switches as they
  // were.
  ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kAllAccess, &k), reg::kSuccess);
  const std::pair<const char*, std::optional<uint32_t>> values[] = {{"EnableLog", enable_log},
                                                                     {"EnableLog_Up", enable_log_up}};
  for (const auto& [name, v] : values) {
    // A missing value and a 0 are different inputs: EnableLog 0 overrules EnableLog_Up, while a
    // missing EnableLog lets it decide. So an empty optional has to delete the value, which also
    // clears what the case before had set. The value may not exist yet, so the result of the
    // deletion is not checked.
    if (v)
      EXPECT_EQ(reg::set_value(k, name, reg::kDword, &*v, sizeof *v), reg::kSuccess);
    else
      reg::delete_value(k, name);
  }
  reg::close_key(k);
}

TEST_F(MicFxThroughHost, LogSwitchesDecideTheLogAndItsLinesNameTheClass) {
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), signal(2, 48000), 48000));
  const std::string folder = platform::native_path("C:/QorvakTest");
  const std::string log = folder + "/QorvakMicFx.log";
  const std::string howling = folder + "/HowlingDetect.log";
  struct Case {
    const char* name;
    std::optional<uint32_t> enable_log, enable_log_up;
    bool folder, on;
  };
  // The rule the cases spell out: with the folder there, EnableLog decides if it is present, and
  // EnableLog_Up is looked at only if it is not. Just the value 1 switches the log on, so 2 leaves
  // it off. Without the folder there is no log, whatever the switches say.
  const Case cases[] = {
      {"EnableLog 1", 1u, std::nullopt, true, true},
      {"EnableLog 0 decides over EnableLog_Up 1", 0u, 1u, true, false},
      {"EnableLog_Up 1 alone", std::nullopt, 1u, true, true},
      {"EnableLog 2", 2u, std::nullopt, true, false},
      {"neither", std::nullopt, std::nullopt, true, false},
      {"no folder", 1u, std::nullopt, false, false},
  };
  // "<date> <time>:<ms>  [<level>]  [<tag>] <message>" closed by CR LF.
  const std::regex line_form(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{4} \[(stderr|emerg|alert|crit|error|warn|notice|info|debug|trace)\]  \[[^\]]*\] [^\r\n]*\r)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This also drops the HowlingDetect.log of the case before; left in place, it would fail the
    // next case that expects no log.
    fs::remove_all(folder);
    if (c.folder) fs::create_directories(folder);
    SetLogSwitches(c.enable_log, c.enable_log_up);
    for (const auto& [endpoint, tag] : {std::pair{kMicHkr, std::string("HKRAPO")}, std::pair{kMicHkcr, std::string("HKCRAPO")}}) {
      SCOPED_TRACE(tag);
      // Removed for each class, so that the text read below comes from this run alone and its tag
      // is that of this endpoint's class.
      fs::remove(log);
      std::string err;
      ASSERT_EQ(run(endpoint, {"--init", "88", "--mode", "DEFAULT"}, &err), 0) << err;
      EXPECT_EQ(fs::exists(folder), c.folder) << "the folder is never made";
      EXPECT_EQ(fs::exists(howling), c.on);
      if (!c.on) {
        EXPECT_FALSE(fs::exists(log));
        continue;
      }
      const std::string text = qktest::read_file(log);
      ASSERT_FALSE(text.empty());
      size_t at = 0, lines = 0;
      // The text is cut at LF only, so each line keeps its CR, which the pattern demands as the
      // last character. A line closed by a bare LF, or one with a CR in its middle, therefore
      // fails to match.
      while (at < text.size()) {
        const size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "last line unterminated";
        const std::string line = text.substr(at, end - at);
        EXPECT_TRUE(std::regex_match(line, line_form)) << line;
        at = end + 1;
        ++lines;
      }
      EXPECT_GT(lines, 10u);
      // A call is logged with ++++++ on entry and ------ on leaving. find gives the first of each,
      // so the check is that the first entry comes before the first exit.
      for (const char* pair : {"ValidateAndCacheConnectionInfo", "IsOutputFormatSupported"}) {
        const size_t open = text.find("  [" + tag + "] " + pair + "++++++\r\n");
        const size_t close = text.find("  [" + tag + "] " + pair + "------\r\n");
        EXPECT_NE(open, std::string::npos) << pair;
        EXPECT_NE(close, std::string::npos) << pair;
        EXPECT_LT(open, close) << pair;
      }
      // The id is the first endpoint's for both classes, because the line reports the machine's
      // default capture device and not the endpoint the stream runs on.
      EXPECT_NE(text.find("  [" + tag + "] [QueryDefaultDevice] default device, ID = [" + kMicHkr + "]\r\n"),
                std::string::npos);
      EXPECT_NE(text.find("  [GLOBAL] GetPriorityClass: "), std::string::npos);
    }
  }

  // Under the 56-byte block the APO is given no endpoint, so it asks the
  // service nothing about one.
  fs::create_directories(folder);
  // The last case above ended with the folder removed, and the switch alone brings no log, so both
  // are set up again for this run.
  SetLogSwitches(1u, std::nullopt);
  fs::remove(log);
  std::string err;
  ASSERT_EQ(run(kMicHkr, {"--init", "56"}, &err), 0) << err;
  EXPECT_NE(qktest::read_file(log).find("  [HKRAPO] LockForProcess: capture device id unavailable.\r\n"),
            std::string::npos);
}

// The engine library bound through the APO's folder: the engine each mode
// gets, and what a missing or broken task engine logs while the stream
// passes through. The folder holds copies, as the APO resolves its own
// path through links.
TEST_F(MicFxThroughHost, EngineLoadingByModeAndFolder) {
  qktest::ScopedEnv env;
  env.set("QK_LIBRARY_PATH", QK_MICFX_PASS_DIR);
  const std::string folder = platform::native_path("C:/QorvakTest");
  const std::string log = folder + "/QorvakMicFx.log";
  fs::create_directories(folder);
  SetLogSwitches(1u, std::nullopt);
  const auto in = signal(2, 48000);
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, 48000));
  const std::string apo = fs::path(library_).parent_path().string();
  // Lacking is a task engine file that is present but misses a function, so the failure comes when
  // functions are bound and not when the file is looked for.
  enum class Voxpipe { None, Real, Lacking };
  struct Case {
    const char* name;
    Voxpipe voxpipe;
    bool modhost;
    const char* mode;
    bool engine;
    std::vector<std::string> lines, absent;  // "[tag] message"
  };
  // The trailing 1 says the file was found beside the APO. MEDIA and MOVIE expect this line too:
  // the library is there for them, and they still get no engine.
  const std::string made = "[MicFx] HasLegacyQorvakEngineDllInModuleDir: " + apo + "/qorvak_voxpipe.so -> 1";
  // COMMUNICATIONS logs the DEFAULT mode's name under its own [COMM] tag. The failures come at
  // three depths. With no task engine file the folder check answers 0 and no [HOOK] line follows.
  // With the file there but not the module host, loading it fails with 126, the Windows code for a
  // module not found. With a function missing, the load succeeds and the binding fails. In all
  // three the host still exits with 0 and the stream passes through.
  const Case cases[] = {
      {"DEFAULT", Voxpipe::Real, true, "DEFAULT", true,
       {"[MicFx] LoadEngine: MicFx Path is " + apo, made, "[default] LoadEngine: AUDIO_SIGNALPROCESSINGMODE_DEFAULT"},
       {"[HOOK] Dll Load Failure.", "delay load failed"}},
      {"COMMUNICATIONS", Voxpipe::Real, true, "COMMUNICATIONS", true,
       {made, "[COMM] LoadEngine: AUDIO_SIGNALPROCESSINGMODE_DEFAULT"}, {"delay load failed"}},
      {"MEDIA", Voxpipe::Real, true, "MEDIA", false, {made, "[HKRAPO] LoadEngine: NULL"}, {"[default] LoadEngine"}},
      {"MOVIE", Voxpipe::Real, true, "MOVIE", false, {made, "[HKRAPO] LoadEngine: NULL"}, {"[default] LoadEngine"}},
      {"RAW: no engine yet", Voxpipe::Real, true, "RAW", false, {"[raw] LoadEngine: AUDIO_SIGNALPROCESSINGMODE_RAW"}, {}},
      {"SPEECH", Voxpipe::Real, true, "SPEECH", true,
       {"[speech] LoadEngine: AUDIO_SIGNALPROCESSINGMODE_SPEECH", "[speech] qorvak set channel = 2"}, {}},
      {"without the task engine", Voxpipe::None, true, "DEFAULT", false,
       {"[MicFx] HasLegacyQorvakEngineDllInModuleDir: " + apo + "/qorvak_voxpipe.so -> 0",
        "[MicFx] [TryDelayLoadAllImports] HrLoadAllImportsForDll failed: qkEngine.dll",
        "[HKRAPO] LoadEngine: delay load failed, m_delay_load: 0"},
       {"[HOOK]", "[default] LoadEngine"}},
      // The host's folder holds both libraries: binding from there would
      // succeed, so a failure shows it is not tried.
      {"without the module host", Voxpipe::Real, false, "DEFAULT", false,
       {"[HOOK] Dll Load Failure.", "[HOOK] Load delay dll: Path is " + apo + "/qorvak_voxpipe.so",
        "[HOOK] reload DLL Failure, err = [126]",
        "[MicFx] [TryDelayLoadAllImports] HrLoadAllImportsForDll failed: qorvak_voxpipe.so",
        "[HKRAPO] LoadEngine: delay load failed, m_delay_load: 0"},
       {"[default] LoadEngine", "Dll Function Load Failure."}},
      {"a task engine lacking a function", Voxpipe::Lacking, true, "DEFAULT", false,
       {"[HOOK] Dll Function Load Failure.", "[HOOK] reload dll Function Failure.",
        "[HKRAPO] LoadEngine: delay load failed, m_delay_load: 0"},
       {"[HOOK] Dll Load Failure.", "[default] LoadEngine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder. Both libraries go first, because copy_file throws on an existing
    // target and a case without a library must not find the one left by the case before. Removing
    // a file that is not there is no error.
    for (const char* lib : {"qorvak_voxpipe.so", "qorvak_modhost.so"}) fs::remove(apo + "/" + lib);
    if (c.voxpipe != Voxpipe::None)
      fs::copy_file(c.voxpipe == Voxpipe::Real ? QK_VOXPIPE_LIBRARY : QK_VOXPIPE_LACKING, apo + "/qorvak_voxpipe.so");
    if (c.modhost) fs::copy_file(QK_MODHOST_LIBRARY, apo + "/qorvak_modhost.so");
    fs::remove(log);
    fs::remove(path("out.wav"));
    std::string err;
    ASSERT_EQ(run(kMicHkr, {"--init", "88", "--mode", c.mode}, &err), 0) << err;
    const std::string text = qktest::read_file(log);
    // A wanted line must match from the two spaces before its tag to its CR LF, so a longer
    // message does not count. An unwanted text matches anywhere: "delay load failed" is also found
    // inside "[HKRAPO] LoadEngine: delay load failed, m_delay_load: 0".
    for (const std::string& line : c.lines) EXPECT_NE(text.find("  " + line + "\r\n"), std::string::npos) << line;
    for (const std::string& part : c.absent) {
      const size_t at = text.find(part);
      // On failure the message quotes 200 characters around the find. The min keeps the start from
      // wrapping below zero: a find at 200 starts the quote at 120, one at 30 starts it at 0.
      EXPECT_EQ(at, std::string::npos) << part << " in: " << text.substr(at == std::string::npos ? 0 : at - std::min<size_t>(at, 80), 200);
    }
    const auto out = qktest::read_wav_channels(path("out.wav"));
    // Without an engine the samples must be untouched. With one they may change, so only the
    // channel count and the length are compared.
    if (!c.engine) {
      EXPECT_EQ(out, in);
      continue;
    }
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out[0].size(), in[0].size());
  }
}

}  // namespace

namespace {

// The engine follows the capture endpoint's volume: with `fake_gain` an
// internal microphone at -6 dB gives an output 6 dB below the input, as the
// level the volume monitor read at the 88-byte initialisation reaches the
// engine with every buffer.
TEST_F(MicFxThroughHost, FakeGainFollowsTheCaptureVolume) {
  qktest::ScopedEnv env;
  env.set("QK_LIBRARY_PATH", QK_MICFX_PASS_DIR);
  install_engine();
  qktest::write_file(platform::native_path("C:/Windows/System32/QorvakConfig/QOR_CG_test"), R"({"fake_gain": true})");
  const auto in = signal(2, 48000);
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, 48000));
  // Parsed once; each round replaces only the volume of the first endpoint, the one the runs use.
  // The host is a new process each time, so the file has to be written before run().
  json m = json::parse(qktest::read_file(path("machine.json")));
  // 0 dB is the control: the same set-up must then leave the level alone, so the drop in the
  // second round comes from the volume.
  for (const float level_db : {0.0f, -6.0f}) {
    SCOPED_TRACE(level_db);
    m["endpoints"][0]["volume"] = {{"level_db", level_db}, {"min_db", -96.0}, {"max_db", 0.0}};
    qktest::write_file(path("machine.json"), m.dump());
    std::string err;
    ASSERT_EQ(run(kMicHkr, {"--init", "88", "--mode", "DEFAULT"}, &err), 0) << err;
    const auto out = qktest::read_wav_channels(path("out.wav"));
    ASSERT_EQ(out.size(), in.size());
    // Every whole 10 ms buffer is the input scaled; the short last one
    // passes unprocessed.
    const float g = std::pow(10.0f, level_db / 20.0f);
    // 12037 frames give 12000 whole ones and a tail of 37. The factor is 1 at 0 dB and about 0.501
    // at -6 dB.
    const size_t whole = in[0].size() / 480 * 480;
    for (size_t c = 0; c < in.size(); ++c) {
      ASSERT_EQ(out[c].size(), in[c].size());
      float worst = 0.0f, tail = 0.0f;
      for (size_t i = 0; i < whole; ++i) worst = std::max(worst, std::fabs(out[c][i] - g * in[c][i]));
      for (size_t i = whole; i < in[c].size(); ++i) tail = std::max(tail, std::fabs(out[c][i] - in[c][i]));
      // The scaled part is allowed the rounding of a float multiplication; the tail must equal the
      // input exactly, so a gain applied there would show.
      EXPECT_LT(worst, 1e-6f) << "channel " << c;
      EXPECT_EQ(tail, 0.0f) << "channel " << c;
    }
  }
}

}  // namespace

namespace {

// SPEECH streams through a pass-through stand-in of the two-microphone
// speech module: the output is the input delayed by exactly the task's
// 30 ms, in the caller's layout (the converted pair repeated for wider
// inputs, the first channel of the doubled mono).
TEST_F(MicFxThroughHost, SpeechPassesThroughTheTaskDelay) {
  qktest::ScopedEnv env;
  env.set("QK_LIBRARY_PATH", QK_MICFX_PASS_DIR);
  const std::string cfgDir = install_engine();
  const std::string folder = platform::native_path("C:/QorvakTest");
  const std::string log = folder + "/QorvakMicFx.log";
  fs::create_directories(folder);
  SetLogSwitches(1u, std::nullopt);
  struct Case {
    int rate, channels;
    bool fourMic;
  };
  // The three-channel cases switch speech_4mic on, and the output is still expected from a
  // converted pair: the setting alone does not make a four-microphone pipeline of three channels.
  const Case cases[] = {{48000, 2, false}, {16000, 2, false}, {48000, 4, false}, {16000, 4, false},
                        {48000, 3, true},  {16000, 3, true},  {48000, 1, false}, {16000, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels, speech_4mic " +
                 std::to_string(c.fourMic));
    qktest::write_file(cfgDir + "/QOR_CG_test", json{{"speech_4mic", c.fourMic}}.dump());
    auto in = signal(c.channels, c.rate);
    // The second channel exists only in memory; the file written below carries the single one.
    if (c.channels == 1) in.push_back(in[0]);  // mono: two equal channels of the pipeline
    ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), c.channels == 1 ? decltype(in){in[0]} : in, c.rate));
    fs::remove(log);
    std::string err;
    ASSERT_EQ(run(kMicHkr, {"--init", "80", "--mode", "SPEECH"}, &err), 0) << err;
    const std::string text = qktest::read_file(log);
    EXPECT_NE(text.find("[speech] Generate speech pipline {"), std::string::npos);
    EXPECT_NE(text.find(std::string("\"samplerate\" : ") + std::to_string(c.rate)), std::string::npos);
    // The pair the pipeline ran on.
    std::vector<int> pair = {0, 1};
    if (c.channels > 2) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(text, m, std::regex("m_convertStrategy = (-?[0-9]+)")));
      const int s = std::stoi(m[1]);
      // Strategy 0 takes channels 0 and 1, 1 takes 1 and 2, 2 takes 0 and 2, and any other number
      // is read as 2 and 3.
      pair = s == 0 ? std::vector<int>{0, 1} : s == 1 ? std::vector<int>{1, 2} : s == 2 ? std::vector<int>{0, 2}
                                                                                    : std::vector<int>{2, 3};
      // With three channels the pair 2 and 3 would read past the input, so the test stops here
      // before it uses the pair.
      ASSERT_LT(pair[1], c.channels);
    }
    const auto out = qktest::read_wav_channels(path("out.wav"));
    ASSERT_EQ(out.size(), size_t(c.channels));
    const size_t frames = in[0].size();
    // 1440 frames at 48000 Hz and 480 at 16000 Hz.
    const size_t delay = size_t(c.rate) * 30 / 1000;
    // Only whole 10 ms buffers are compared, 12000 frames at 48000 Hz and 4000 at 16000 Hz; the 37
    // frames of the short last buffer are left out.
    const size_t whole = frames / (size_t(c.rate) / 100) * (size_t(c.rate) / 100);
    for (int ch = 0; ch < c.channels; ++ch) {
      ASSERT_EQ(out[size_t(ch)].size(), frames);
      // Wider outputs repeat the pair by even and odd channel: with the pair 1 and 2, outputs 0 to
      // 3 carry inputs 1, 2, 1, 2.
      const int from = c.channels == 1 ? 0 : c.channels == 2 ? ch : pair[size_t(ch % 2)];
      size_t wrong = 0, first = 0;
      for (size_t i = 0; i < whole; ++i) {
        const float expect = i < delay ? 0.0f : in[size_t(from)][i - delay];
        // The counter moves only on a mismatch, and its old value is 0 just once, so first keeps
        // the earliest wrong frame. This gives one message for a channel instead of one for each
        // sample.
        if (out[size_t(ch)][i] != expect && wrong++ == 0) first = i;
      }
      EXPECT_EQ(wrong, 0u) << "channel " << ch << " from " << from << ", first at frame " << first;
    }
  }
  // 441-frame buffers at 44.1 kHz: a 48000 Hz pipeline and one block of
  // silence ahead of the task's output. 96 kHz: the task runs at 48000.
  struct Rate {
    int rate;
    const char* frames;
    const char* line;
  };
  // The loop above left its configuration behind; these rates run without one.
  fs::remove(cfgDir + "/QOR_CG_test");
  for (const Rate r : {Rate{44100, "441", "qorvak set samplerate = 44100"},
                       Rate{96000, "960", "qorvak set default samplerate = { 48000 }"}}) {
    SCOPED_TRACE(r.rate);
    const auto in = signal(2, r.rate);
    ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, r.rate));
    fs::remove(log);
    std::string err;
    ASSERT_EQ(run(kMicHkr, {"--init", "80", "--mode", "SPEECH", "--frames", r.frames}, &err), 0) << err;
    const std::string text = qktest::read_file(log);
    EXPECT_NE(text.find("\"samplerate\" : 48000"), std::string::npos);
    EXPECT_NE(text.find(r.line), std::string::npos);
    const auto out = qktest::read_wav_channels(path("out.wav"));
    // At these rates the task runs at 48000 Hz, not at the stream's rate, so the output is not
    // compared with the input sample by sample.
    ASSERT_EQ(out.size(), 2u);
    if (r.rate == 44100) {
      EXPECT_NE(text.find("frame block size != 960"), std::string::npos);
      for (size_t i = 0; i < 480; ++i) ASSERT_EQ(out[0][i], 0.0f) << i;
    }
  }
}

}  // namespace

namespace {

// Four microphones with speech_4mic and enable_doa_3d on the real
// four-microphone module: the pipeline names the engine's direction record,
// and the module finds it registered.
TEST_F(MicFxThroughHost, TheFourMicrophoneModuleResolvesTheDirectionRecord) {
  qktest::ScopedEnv env;
  const std::string modules = path("modules");
  fs::create_directories(modules);
  fs::create_symlink(QK_VOX4_MODULE, modules + "/qorvak_vox4.so");
  env.set("QK_LIBRARY_PATH", modules);
  const std::string cfgDir = install_engine();
  qktest::write_file(cfgDir + "/QOR_CG_test", R"({"speech_4mic": true, "enable_doa_3d": true})");
  const std::string folder = platform::native_path("C:/QorvakTest");
  fs::create_directories(folder);
  SetLogSwitches(1u, std::nullopt);
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), signal(4, 48000), 48000));
  std::string err;
  ASSERT_EQ(run(kMicHkr, {"--init", "80", "--mode", "SPEECH"}, &err), 0) << err;
  const std::string log = qktest::read_file(folder + "/QorvakMicFx.log");
  const std::string lead = "[speech] Generate speech pipline ";
  const size_t at = log.find(lead);
  ASSERT_NE(at, std::string::npos);
  // The document is the rest of the log line, from the end of the lead text up to its CR LF.
  const json doc = json::parse(log.substr(at + lead.size(), log.find("\r\n", at) - at - lead.size()));
  EXPECT_EQ(doc["common_param"]["mic_num"], 4);
  EXPECT_EQ(doc["modules_params"][1]["module_name"], "qorvak_vox4");
  // Only checked to be other than 0: the value comes from the running engine and is not known
  // here.
  EXPECT_NE(doc["modules_params"][1]["param"]["qorvak_vox4"]["DOA_STRU"], 0);
  // The module's lines reach the task library's log.
  const std::string out = err + qktest::read_file(path("stdout.txt")) + qktest::read_file(folder + "/log.txt");
  // The two checks below look for texts that must be absent, which would prove nothing if the
  // module's lines had never arrived. This one shows that they did.
  EXPECT_NE(out.find("qorvak_vox4"), std::string::npos) << "the module's lines are looked at";
  EXPECT_EQ(out.find("is not a registered direction record"), std::string::npos) << out;
  EXPECT_EQ(out.find("only support"), std::string::npos) << "the module takes the format: " << out;
  EXPECT_EQ(qktest::read_wav_channels(path("out.wav")).size(), 4u);
}

}  // namespace

namespace {

// With wfc_cam a four-channel SPEECH stream follows the camera driver's
// "Stream": channels 0 and 1 while it is 1, 2 and 3 once it turns 0 (the
// value changed while the stream runs, read by the engine's own thread).
TEST_F(MicFxThroughHost, SpeechFollowsTheCameraSelection) {
  namespace reg = platform::reg;
  qktest::ScopedEnv env;
  env.set("QK_LIBRARY_PATH", QK_MICFX_PASS_DIR);
  const std::string cfgDir = install_engine();
  qktest::write_file(cfgDir + "/QOR_CG_test", R"({"wfc_cam": true})");
  const std::string folder = platform::native_path("C:/QorvakTest");
  fs::create_directories(folder);
  SetLogSwitches(1u, std::nullopt);
  // S-1-5-19 is the well-known SID of the LocalService account, so the key lies in that account's
  // part of HKEY_USERS.
  const std::string camera = "S-1-5-19\\Software\\SunplusITCamera\\VID_04F2&PID_B839";
  const auto setStream = [&](uint32_t v) {
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kUsers, camera, reg::kAllAccess, &k), reg::kSuccess);
    reg::set_value(k, "Stream", reg::kDword, &v, sizeof v);
    reg::close_key(k);
  };
  // Set before the host starts, so that the reader's first look finds 1 and the stream begins on
  // channels 0 and 1.
  setStream(1);
  std::vector<std::vector<float>> in = signal(4, 48000);
  // Three seconds are 300 buffers of 480 frames. The samples are all written anew below, so the
  // zeros that resize adds do not remain.
  for (auto& c : in) c.resize(48000 * 3);
  uint32_t x = 777u;
  for (auto& c : in)
    for (float& v : c) {
      x = x * 1664525u + 1013904223u;
      // Divided by 2^24 and not 2^23, which gives half the level of signal(): from -0.5 to just
      // below 0.5, still exact in a float.
      v = float(int32_t(x >> 8) - (1 << 23)) / float(1 << 24);
    }
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, 48000));
  const std::string log = folder + "/QorvakMicFx.log";
  fs::remove(log);
  // On the virtual clock, held before the first buffer until the reader has
  // read the value and at 1 s until it has read the change: which buffers
  // carry which pair is then fixed, however slowly the reader's thread runs.
  const json scene = {
      {"fast", true},
      {"streams", json::array({{{"endpoint", kMicHkr}, {"mode", "SPEECH"}, {"init", 80}, {"mic", path("in.wav")},
                                {"out", path("out.wav")}}})},
      {"events", json::array({{{"at", 0}, {"type", "pause"}, {"file", "read"}},
                              {{"at", 1000}, {"type", "pause"}, {"file", "changed"}}})}};
  qktest::write_file(path("scene.json"), scene.dump());
  // Started without waiting, because the registry value has to change while the stream runs.
  const pid_t host = qktest::spawn_program(qktest::bin_dir() + "/qorvak_audiohost", {"--apo-scene", path("scene.json")},
                                           path("stdout.txt"), path("stderr.txt"));
  ASSERT_GT(host, 0);
  // The host's pauses and the reader's lines, with a bound a loaded
  // machine keeps.
  const auto paused = [&](int n) {
    // The pauses in the output are counted from the start of the run, so paused(2) waits for the
    // second one even though the first line is still there.
    return qktest::eventually(
        [&] { return qktest::count_of(qktest::read_file(path("stderr.txt")), "paused at") >= n; }, 60000);
  };
  const auto logged = [&](const std::string& line) {
    return qktest::eventually([&] { return qktest::read_file(log).find(line) != std::string::npos; }, 60000);
  };
  ASSERT_TRUE(paused(1)) << qktest::read_file(path("stderr.txt"));
  // The reader stores the value before it logs it.
  ASSERT_TRUE(logged("begin RegNotifyChangeKeyValue: m_wfc_activate = 1")) << qktest::read_file(log);
  // The file named in the pause event lets the host go on. It is written only after the reader has
  // logged the 1, so no buffer runs before the selection is known.
  qktest::write_file(path("read"), "");
  ASSERT_TRUE(paused(2)) << qktest::read_file(path("stderr.txt"));
  // The host stands at 1 s of its clock here, so the change falls between two buffers, after
  // exactly 100 of them.
  setStream(0);
  ASSERT_TRUE(logged("RegNotifyChangeKeyValue: m_wfc_activate = 0")) << qktest::read_file(log);
  qktest::write_file(path("changed"), "");
  // The output is read only after the host has ended, when the file is complete.
  ASSERT_EQ(qktest::wait_program(host), 0) << qktest::read_file(path("stderr.txt"));
  const auto out = qktest::read_wav_channels(path("out.wav"));
  ASSERT_EQ(out.size(), 4u);
  // Which pair each 10 ms buffer carries, after the task's 30 ms.
  const size_t delay = 1440;
  std::string pairs;
  // The bound leaves out the buffers whose delayed output would lie past the end: 144000 frames
  // less the delay of 1440 are 297 whole buffers.
  for (size_t b = 0; (b + 1) * 480 + delay <= out[0].size(); ++b) {
    // True only if all four output channels match over the whole buffer, the even ones input a and
    // the odd ones input c. A buffer that changes pair midway matches neither and becomes '?'.
    const auto carries = [&](int a, int c) {
      for (size_t i = b * 480; i < (b + 1) * 480; ++i)
        for (int ch = 0; ch < 4; ++ch)
          if (out[size_t(ch)][i + delay] != in[size_t(ch % 2 ? c : a)][i]) return false;
      return true;
    };
    pairs += carries(0, 1) ? 'A' : carries(2, 3) ? 'B' : '?';
  }
  // Channels 0 and 1 for the first second, then 2 and 3 to the end, with no
  // buffer of anything else.
  ASSERT_EQ(pairs.size(), 297u);
  EXPECT_EQ(pairs, std::string(100, 'A') + std::string(197, 'B'));
}

}  // namespace
