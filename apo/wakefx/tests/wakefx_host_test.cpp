// QorvakWakeFx.so through the stand-in audio engine (qorvak_audiohost
// --apo, 88-byte block, 16 kHz) on the keyword spotter's capture endpoint,
// registered through machine.json com_classes from a folder of its own:
// beside the real task engine and module host with a recording stand-in of
// qorvak_wake2, beside a recording stand-in of the task engine, or beside
// a broken one.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "audiohost_run.h"
#include "pipeline_text.h"
#include "platform/coreaudio.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "test_env.h"
#include "test_root.h"
#include "wake_scene.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Channels = std::vector<std::vector<float>>;
using wakefx::testing::PipelineText;

const std::string kClsid = "{14AD4C40-D556-4299-A408-CABE7EFE88C5}";
const std::string kKws = "{0.0.1.00000000}.{7a3e0002-0000-4000-8000-000000000002}";
const std::string kLayoutSet = "{E9EBE550-D619-4C0A-976B-7062322B3006}";
// Seven 32-bit fields: Size 28, PC 2, PS 0, mask 0, IC 2, IS 2, mask 0.
const std::string kTwoMicLayoutHex = "1c000000020000000000000000000000020000000200000000000000";

// Channels (a, b, c, d, ...) of distinct noise, quiet enough for a 20 dB
// gain.
Channels Signal(double seconds, int channels = 4) {
  Channels ch(size_t(channels), std::vector<float>(size_t(16000 * seconds)));
  uint32_t x = 12345u;
  for (auto& c : ch)
    for (float& v : c) {
      x = x * 1664525u + 1013904223u;
      v = 0.04f * float(int32_t(x >> 8) - (1 << 23)) / float(1 << 23);
    }
  return ch;
}

float Gained(float x, double gain) { return float(double(x) * gain); }

// The delay (frames, up to max) from which got is want delayed to its end
// over at least half of it; -1 when there is none.
long DelayOf(const std::vector<float>& want, const std::vector<float>& got, long max = 800) {
  const long n = long(std::min(want.size(), got.size()));
  for (long d = 0; d <= max; ++d) {
    long t = n - 1;
    while (t >= d && got[size_t(t)] == want[size_t(t - d)]) --t;
    if (t < n / 2) return d;
  }
  return -1;
}

enum class Voxpipe { kReal, kRealModule, kRecording, kLacking, kNotALibrary };

class WakeFxThroughHost : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QORVAK_RUNTIME_DIR", root_.path() + "/run");
    fs::create_directories(path("apo"));
    fs::create_directories(platform::native_path("C:/QorvakTest"));
    library_ = path("apo/QorvakWakeFx.so");
    fs::copy_file(QK_WAKEFX_LIBRARY, library_);
    Machine(true);
    namespace reg = platform::reg;
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kAllAccess, &k),
              reg::kSuccess);
    const uint32_t on = 1;
    EXPECT_EQ(reg::set_value(k, "EnableLog_Kws", reg::kDword, &on, sizeof on), reg::kSuccess);
    reg::close_key(k);
  }

  std::string path(const std::string& name) const { return root_.path() + "/" + name; }

  // The endpoint, with the driver answering a two-microphone layout for
  // pin 4 (or nothing), its connector's part id 3.
  void Machine(bool driver_layout, const std::string& layout_hex = kTwoMicLayoutHex) {
    json ks = json::array();
    if (driver_layout) ks.push_back({{"set", kLayoutSet}, {"id", 1}, {"pin", 4}, {"data", layout_hex}});
    const json m = {{"endpoints", json::array({{{"id", kKws},
                                                {"flow", "capture"},
                                                {"state", 1},
                                                {"connector_ids", json::array({3})},
                                                {"ks_properties", ks}}})},
                    {"com_classes", {{kClsid, library_}}}};
    qktest::write_file(path("machine.json"), m.dump());
  }
  void Config(const std::string& text) {
    const std::string dir = platform::native_path("C:/Windows/System32/QorvakConfig");
    fs::remove_all(dir);
    if (text.empty()) return;
    fs::create_directories(dir);
    qktest::write_file(dir + "/QOR_CG_kws.json", text);
  }
  // What lies beside the APO.
  void Lay(Voxpipe v) {
    const auto copy = [this](const char* from, const char* to) {
      fs::copy_file(from, path(std::string("apo/") + to), fs::copy_options::overwrite_existing);
    };
    switch (v) {
      case Voxpipe::kReal:
        copy(QK_VOXPIPE_LIBRARY, "qorvak_voxpipe.so");
        copy(QK_MODHOST_LIBRARY, "qorvak_modhost.so");
        copy(QK_RECORDING_WAKE2, "qorvak_wake2.so");
        break;
      case Voxpipe::kRealModule:
        copy(QK_VOXPIPE_LIBRARY, "qorvak_voxpipe.so");
        copy(QK_MODHOST_LIBRARY, "qorvak_modhost.so");
        copy(QK_WAKE2_LIBRARY, "qorvak_wake2.so");
        break;
      case Voxpipe::kRecording:
        copy(QK_RECORDING_VOXPIPE, "qorvak_voxpipe.so");
        break;
      case Voxpipe::kLacking:
        copy(QK_LACKING_VOXPIPE, "qorvak_voxpipe.so");
        break;
      case Voxpipe::kNotALibrary:
        qktest::write_file(path("apo/qorvak_voxpipe.so"), "not a library\n");
        break;
    }
  }

  int Run(std::string* err, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--apo",       "--endpoint", kKws,           "--init", "88",  "--clsid",
                                     kClsid,        "--mic",      path("in.wav"), "--out",  path("out.wav"),
                                     "--fast"};
    args.insert(args.end(), more.begin(), more.end());
    fs::remove(path("out.wav"));
    return qktest::run_audiohost(args, path("stderr.txt"), err);
  }
  int RunScene(const json& scene, std::string* err) {
    qktest::write_file(path("scene.json"), scene.dump());
    return qktest::run_audiohost({"--apo-scene", path("scene.json")}, path("stderr.txt"), err);
  }
  // The kernel-streaming requests journaled so far.
  std::vector<json> KsRequests() {
    std::vector<json> out;
    const std::string journal = qktest::read_file(path("machine.log"));
    size_t at = 0;
    while (at < journal.size()) {
      const size_t end = journal.find('\n', at);
      const json j = json::parse(journal.substr(at, end - at), nullptr, false);
      if (j.is_object() && j.value("op", "") == "ks_property") out.push_back(j);
      at = end == std::string::npos ? journal.size() : end + 1;
    }
    return out;
  }
  std::string Log() { return qktest::read_file(platform::native_path("C:/QorvakTest/QorvakWakeFx.log")); }
  std::vector<std::string> Recorded() {
    std::vector<std::string> lines;
    const std::string text = qktest::read_file(path("voxpipe_record.txt"));
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  // What the recording module got: per frame two microphone and two
  // reference blocks of 160, as four continuous channels.
  Channels ModuleInput() {
    const std::string bytes = qktest::read_file(path("wake2_in.f32"));
    const size_t frames = bytes.size() / (640 * sizeof(float));
    Channels ch(4, std::vector<float>(frames * 160));
    const auto* x = reinterpret_cast<const float*>(bytes.data());
    for (size_t f = 0; f < frames; ++f)
      for (size_t c = 0; c < 4; ++c)
        for (size_t i = 0; i < 160; ++i) ch[c][f * 160 + i] = x[f * 640 + c * 160 + i];
    return ch;
  }

  qktest::ScopedRoot root_;
  qktest::ScopedEnv env_;
  std::string library_;
};

// The real task engine and module host, the module a recording stand-in:
// the module gets the gained microphones and the untouched loopback, and
// its output leaves the APO as the stream's two channels.
TEST_F(WakeFxThroughHost, ModuleGetsGainedMicrophonesAndLoopback) {
  Lay(Voxpipe::kReal);
  const Channels in = Signal(0.5);
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, 16000));
  struct Case {
    const char* name;
    const char* config;
    double gain;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"codec at 0 dB", R"({"dmic_conn":"codec","mic_kws":0})", 1.0,
       {"Set mic kws level to [ 0.000000 ]DB", "Calculate rate, mic_gain [ 1.000000 ]", "codec is config..."}},
      {"codec at -6 dB", R"({"dmic_conn":"codec","mic_kws":-6})", double(powf(10.0f, -0.3f)),
       {"Set mic kws level to [ -6.000000 ]DB", "Calculate rate, mic_gain [ 0.501187 ]"}},
      {"driver layout at 12 dB", R"({"mic_kws":12})", double(powf(10.0f, 0.6f)),
       {"Calculate rate, mic_gain [ 3.981072 ]", "codec is not config..."}},
      {"no document", "", 10.0, {"failed to open config file.", "Calculate rate, mic_gain [ 10.000000 ]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config(c.config);
    fs::remove(path("wake2_in.f32"));
    fs::remove(platform::native_path("C:/QorvakTest/QorvakWakeFx.log"));
    std::string err;
    ASSERT_EQ(Run(&err), 0) << err;
    const Channels out = qktest::read_wav_channels(path("out.wav"));
    ASSERT_EQ(out.size(), 2u) << "the stream leaves with its two primary channels";
    std::vector<float> ga(in[0].size()), gb(in[1].size());
    for (size_t i = 0; i < ga.size(); ++i) {
      ga[i] = Gained(in[0][i], c.gain);
      gb[i] = Gained(in[1][i], c.gain);
    }
    const Channels got = ModuleInput();
    ASSERT_FALSE(got[0].empty());
    const long d = DelayOf(ga, got[0]);
    ASSERT_GE(d, 0) << "the module hears the gained first microphone";
    EXPECT_EQ(DelayOf(gb, got[1]), d);
    EXPECT_EQ(DelayOf(in[2], got[2]), d) << "and the loopback at its own level";
    EXPECT_EQ(DelayOf(in[3], got[3]), d);
    const long od = DelayOf(ga, out[0]);
    EXPECT_GE(od, 0) << "the module's output leaves the APO";
    EXPECT_EQ(DelayOf(gb, out[1]), od);
    const std::string log = Log();
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// The APO alone beside a recording task engine: the pipeline document byte
// for byte, then the four set calls, then per buffer 2n near and IC*n far
// samples.
TEST_F(WakeFxThroughHost, RecordingTaskEngineSeesTheDocumentAndTheBlocks) {
  Lay(Voxpipe::kRecording);
  const Channels in = Signal(0.1);
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, 16000));
  const std::string config = R"({"dmic_conn":"codec","mic_kws":0,"kws_2mic_agc_en":1})";
  for (const std::string& merge : {std::string(), config}) {
    SCOPED_TRACE(merge.empty() ? "no document" : "with the document");
    Config(merge);
    fs::remove(path("voxpipe_record.txt"));
    std::string err;
    ASSERT_EQ(Run(&err, {"--frames", "80"}), 0) << err;
    const std::vector<std::string> got = Recorded();
    ASSERT_GE(got.size(), 7u);
    EXPECT_EQ(got[0], "new_qktask kws_apo 0");
    EXPECT_EQ(got[1], "reset_pipeline " + PipelineText(merge));
    EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.begin() + 6),
              (std::vector<std::string>{"set_samplerate 16000", "set_channels 2", "set_far_channels 2",
                                        "set_far_samplerate 16000"}));
    EXPECT_EQ(got.size(), 6u + 20u) << "one call per 5 ms buffer";
    for (size_t i = 6; i < got.size(); ++i) EXPECT_EQ(got[i], "process 160 160");
    // The stand-in passes the near block through: the gained pair leaves.
    const double gain = merge.empty() ? 10.0 : 1.0;
    const Channels out = qktest::read_wav_channels(path("out.wav"));
    ASSERT_EQ(out.size(), 2u);
    for (size_t i = 0; i < in[0].size(); ++i) {
      ASSERT_EQ(out[0][i], Gained(in[0][i], gain)) << i;
      ASSERT_EQ(out[1][i], Gained(in[1][i], gain)) << i;
    }
  }
}

// The layout: the codec one on "codec" exactly, else the driver's answer
// for pin 4 (journaled) whatever the part id; four primary channels feed
// microphones 1 and 2 and fan the first processed channel out; a layout of
// the wrong size fails Initialize.
TEST_F(WakeFxThroughHost, LayoutFromConfigurationOrDriver) {
  Lay(Voxpipe::kRecording);
  struct Case {
    const char* name;
    const char* config;
    std::string layout;  // the driver's answer
    int channels;        // of the recording
    bool asks;
    int outChannels;     // 0: Initialize fails
  };
  // Size 28, PC 4, PS 0, mask 0x33, IC 2, IS 4, mask 0; and one of size 24.
  const std::string four = "1c000000040000000000000033000000020000000400000000000000";
  const std::string short24 = "18000000020000000000000000000000020000000200000000000000";
  const Case cases[] = {
      {"codec", R"({"dmic_conn":"codec"})", kTwoMicLayoutHex, 4, false, 2},
      {"Codec", R"({"dmic_conn":"Codec"})", kTwoMicLayoutHex, 4, true, 2},
      {"codec with a space", R"({"dmic_conn":"codec "})", kTwoMicLayoutHex, 4, true, 2},
      {"no document", "", kTwoMicLayoutHex, 4, true, 2},
      {"four primary channels", "", four, 6, true, 4},
      {"layout of 24 bytes", "", short24, 4, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config(c.config);
    Machine(true, c.layout);
    const size_t before = KsRequests().size();
    const Channels in = Signal(0.1, c.channels);
    ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, 16000));
    std::string err;
    const int code = Run(&err);
    const std::vector<json> asked = KsRequests();
    ASSERT_EQ(asked.size() - before, c.asks ? 1u : 0u);
    if (c.asks) {
      EXPECT_EQ(asked.back().value("pin", -1), 4);
      EXPECT_EQ(asked.back().value("endpoint", ""), kKws);
    }
    if (c.outChannels == 0) {
      EXPECT_NE(code, 0);
      EXPECT_NE(err.find("Initialize with the 88-byte block failed (0x80070057)"), std::string::npos) << err;
      continue;
    }
    ASSERT_EQ(code, 0) << err;
    const Channels out = qktest::read_wav_channels(path("out.wav"));
    ASSERT_EQ(out.size(), size_t(c.outChannels));
    const size_t first = c.channels == 6 ? 1 : 0;
    for (size_t i = 0; i < in[0].size(); ++i) {
      ASSERT_EQ(out[0][i], Gained(in[first][i], 10.0)) << i;
      if (c.outChannels == 2) {
        ASSERT_EQ(out[1][i], Gained(in[1][i], 10.0)) << i;
      } else {
        for (size_t k = 1; k < 4; ++k) ASSERT_EQ(out[k][i], out[0][i]) << i;
      }
    }
  }
}

// The registry switches through the host: log and dumps as the switches
// say, one 10 ms codec buffer adding 2560 and 1280 bytes to the dumps; no
// file and no folder without C:\QorvakTest.
TEST_F(WakeFxThroughHost, SwitchesDecideLogAndDumps) {
  Lay(Voxpipe::kRecording);
  Config(R"({"dmic_conn":"codec"})");
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), Signal(0.01), 16000));
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, uint32_t>> dwords;
    const char* text;  // a switch stored as text
    bool folder, log, dumps;
  };
  const Case cases[] = {
      {"EnableLog 0 with the dump switch", {{"EnableLog", 0}, {"EnableDump_Kws", 1}}, nullptr, true, false, false},
      {"dumps without log", {{"EnableLog_Kws", 0}, {"EnableDump_Kws", 1}}, nullptr, true, false, true},
      {"EnableLog 1 over both", {{"EnableLog", 1}, {"EnableLog_Kws", 0}, {"EnableDump_Kws", 0}}, nullptr, true, true, true},
      {"EnableLog as text", {{"EnableLog_Kws", 0}, {"EnableDump_Kws", 1}}, "EnableLog", true, false, true},
      {"no folder", {{"EnableLog", 1}}, nullptr, false, false, false},
  };
  namespace reg = platform::reg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kAllAccess, &k),
              reg::kSuccess);
    for (const char* name : {"EnableLog", "EnableLog_Kws", "EnableDump_Kws"}) reg::delete_value(k, name);
    for (const auto& [name, v] : c.dwords) reg::set_value(k, name, reg::kDword, &v, sizeof v);
    if (c.text) reg::set_value(k, c.text, reg::kSz, "1", 2);
    reg::close_key(k);
    const std::string folder = path("C/QorvakTest");
    fs::remove_all(folder);
    if (c.folder) fs::create_directories(folder);
    std::string err;
    ASSERT_EQ(Run(&err), 0) << err;
    EXPECT_EQ(fs::exists(folder), c.folder) << "the folder is never made";
    if (!c.folder) continue;
    EXPECT_EQ(fs::exists(folder + "/QorvakWakeFx.log"), c.log);
    EXPECT_EQ(fs::exists(folder + "/inputAudiofp32_4c_kws.pcm"), c.dumps);
    if (c.dumps) {
      EXPECT_EQ(fs::file_size(folder + "/inputAudiofp32_4c_kws.pcm"), 2560u);
      EXPECT_EQ(fs::file_size(folder + "/outputAudiofp32_kws.pcm"), 1280u);
    }
  }
}

// A second lock in a scene sets the task up again with the same document:
// the real task engine reuses its pipeline (one module made), and the lock
// logs the valid buffers since Initialize.
TEST_F(WakeFxThroughHost, SecondLockReusesThePipeline) {
  Config(R"({"dmic_conn":"codec"})");
  const Channels in = Signal(0.5);
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, 16000));
  const json scene = {{"fast", true},
                      {"streams", json::array({{{"endpoint", kKws},
                                                {"init", 88},
                                                {"clsid", kClsid},
                                                {"mic", "in.wav"},
                                                {"out", "out.wav"}}})},
                      {"events", json::array({{{"at", 100}, {"type", "unlock"}},
                                              {{"at", 200}, {"type", "lock"}},
                                              {{"at", 300}, {"type", "lock"}}})}};
  for (const Voxpipe v : {Voxpipe::kRecording, Voxpipe::kReal}) {
    SCOPED_TRACE(v == Voxpipe::kReal ? "real task engine" : "recording task engine");
    fs::remove_all(path("apo"));
    fs::create_directories(path("apo"));
    fs::copy_file(QK_WAKEFX_LIBRARY, library_);
    Lay(v);
    fs::remove(platform::native_path("C:/QorvakTest/QorvakWakeFx.log"));
    std::string err;
    ASSERT_EQ(RunScene(scene, &err), 0) << err;
    EXPECT_NE(err.find("LockForProcess while locked answered 0x887D000A"), std::string::npos) << err;
    if (v == Voxpipe::kRecording) {
      std::vector<std::string> texts;
      for (const std::string& line : Recorded())
        if (line.rfind("reset_pipeline ", 0) == 0) texts.push_back(line);
      ASSERT_EQ(texts.size(), 2u);
      EXPECT_EQ(texts[1], texts[0]);
    } else {
      EXPECT_EQ(qktest::read_file(path("wake2_record.txt")), "create\n");
    }
    const std::string log = Log();
    std::vector<std::string> counts;
    const std::regex line(R"(\(TRACE\) Process Count \[ (\d+) \])");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
      counts.push_back((*it)[1]);
    EXPECT_EQ(counts, (std::vector<std::string>{"0", "10"})) << log;
  }
}

// A task engine beside the APO that is no library, or lacks a function:
// the hook's lines, and the stream runs with the gained microphones.
TEST_F(WakeFxThroughHost, BrokenTaskEnginePassesTheGainedMicrophones) {
  Config(R"({"dmic_conn":"codec","mic_kws":6})");
  const Channels in = Signal(0.1);
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, 16000));
  struct Case {
    Voxpipe v;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {Voxpipe::kNotALibrary,
       {"Dll Load Failure.", "Load delay dll: Path is " + fs::canonical(path("apo")).string() + "/qorvak_voxpipe.so",
        "reload DLL Failure"}},
      {Voxpipe::kLacking, {"Dll Function Load Failure.", "reload dll Function Failure."}},
  };
  const double gain = double(powf(10.0f, 0.3f));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[0]);
    Lay(c.v);
    fs::remove(platform::native_path("C:/QorvakTest/QorvakWakeFx.log"));
    std::string err;
    ASSERT_EQ(Run(&err), 0) << err;
    const Channels out = qktest::read_wav_channels(path("out.wav"));
    ASSERT_EQ(out.size(), 2u);
    for (size_t i = 0; i < in[0].size(); ++i) {
      ASSERT_EQ(out[0][i], Gained(in[0][i], gain)) << i;
      ASSERT_EQ(out[1][i], Gained(in[1][i], gain)) << i;
    }
    const std::string log = Log();
    for (const std::string& line : c.lines) {
      const std::regex re(R"(\d+ \d+ 00000000 \(DelayLoadHook\.cpp:\d+\): )" +
                          std::regex_replace(line, std::regex(R"([.\[\]\\()*+?^$|{}])"), R"(\$&)") + "\n");
      EXPECT_TRUE(std::regex_search(log, re)) << line << "\n" << log;
    }
  }
}

// Two streams of the class: the second lock is refused while the first
// holds the task, and taken once it is unlocked.
TEST_F(WakeFxThroughHost, SecondStreamWaitsForTheFirstToUnlock) {
  Lay(Voxpipe::kRecording);
  Config(R"({"dmic_conn":"codec"})");
  const Channels in = Signal(1.5);
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, 16000));
  const auto scene = [&](int second_start) {
    // Paced by the wall clock, so that both streams run at once; the
    // second lock comes 900 ms before the first unlock, or 400 ms after it,
    // so that a loaded machine's late threads do not turn the order.
    return json{{"fast", false},
                {"streams", json::array({{{"endpoint", kKws}, {"init", 88}, {"clsid", kClsid}, {"mic", "in.wav"},
                                          {"out", "out0.wav"}},
                                         {{"endpoint", kKws}, {"init", 88}, {"clsid", kClsid}, {"mic", "in.wav"},
                                          {"out", "out1.wav"}, {"start", second_start}}})},
                {"events", json::array({{{"at", 1000}, {"stream", 0}, {"type", "unlock"}}})}};
  };
  std::string err;
  EXPECT_NE(RunScene(scene(100), &err), 0) << err;
  EXPECT_NE(err.find("LockForProcess failed (0x800700AA)"), std::string::npos) << err;
  fs::remove(path("out0.wav"));
  ASSERT_EQ(RunScene(scene(1400), &err), 0) << err;
  const Channels out = qktest::read_wav_channels(path("out1.wav"));
  ASSERT_EQ(out.size(), 2u);
  for (size_t i = 0; i < in[0].size(); ++i) ASSERT_EQ(out[0][i], Gained(in[0][i], 10.0)) << i;
}

// The real keyword module on the keyword engine's echo scene, the codec
// layout at 0 dB: the echo-only stretch leaves well below microphone 0.
TEST_F(WakeFxThroughHost, RealModuleRemovesTheEcho) {
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox needed";
  using namespace qk::waketest;
  Lay(Voxpipe::kRealModule);
  Config(R"({"dmic_conn":"codec","mic_kws":0,"kws_2mic_agc_en":0})");
  const WakeScene s = make_wake_scene();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), {s.mic[0], s.mic[1], s.ref[0], s.ref[1]}, kRate));
  std::string err;
  ASSERT_EQ(Run(&err), 0) << err.substr(0, 2000);
  const Channels out = qktest::read_wav_channels(path("out.wav"));
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].size(), s.samples());
  // The engine lags by 320 samples, the task may add whole frames: the
  // least echo over the candidate lags is what the stream carries.
  const size_t b = 200 * kFrame, e = kNearStartFrame * kFrame;
  double drop = -1e9;
  for (size_t lag = 320; lag <= 320 + 4 * kFrame; lag += kFrame)
    drop = std::max(drop, level_db(s.mic[0], b, e) - level_db(out[0], b + lag, e + lag));
  RecordProperty("echo_drop_db", std::to_string(drop));
  EXPECT_GE(drop, 10.0);
}

}  // namespace
