// QorvakSpkFx.so through the stand-in audio engine (qorvak_audiohost --apo)
// on a render endpoint, registered through machine.json com_classes from a
// folder of its own. The service is scripted in this process; the stream's
// task comes from the test build's seam and runs the module host's test
// plug-in at gain 0.5.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audiohost_run.h"
#include "platform/apo.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/dynlib.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/rpc.h"
#include "run_program.h"
#include "test_env.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Channels = std::vector<std::vector<float>>;

const std::string kClsid = "{001897D5-ADD1-4C31-90FD-34B06B8E7EE4}";
const std::string kSpeaker = "{0.0.0.00000000}.{5e1a0006-0000-4000-8000-000000000001}";
const std::string kFxList = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14";

Channels Signal(int channels, int rate, double seconds) {
  Channels ch(size_t(channels), std::vector<float>(size_t(rate * seconds)));
  uint32_t x = 777u;
  for (auto& c : ch)
    for (float& v : c) {
      x = x * 1664525u + 1013904223u;
      v = 0.5f * float(int32_t(x >> 8) - (1 << 23)) / float(1 << 23);
    }
  return ch;
}

// input -> test_gain (10 ms, gain 0.5) -> output, stereo at 48000 Hz.
std::string GainPipeline() {
  return R"({"common_param":{"samplerate":48000,"mic_num":2,"ref_num":0,"ori_frame_ms":10,)"
         R"("fb_scale_factor":1,"fb_item_scale_factor":1},)"
         R"("io_desc":{"data_type":"f32","mic_input_file":"","ref_input_file":"","output_file":""},)"
         R"("modules_params":[{"module_name":"input","module_frame_ms":10,"depend":[""],"output":["mic","ref"]},)"
         R"({"module_name":"test_gain","module_frame_ms":10,"depend":["input.mic.float.0"],"output":["out"],)"
         R"("param":{"test_gain":{"gain":0.5,"spin_us":0}}},)"
         R"({"module_name":"output","module_frame_ms":10,"depend":["test_gain.out.float.0"],"output":[]}]})";
}

// Frames from which the output is the input at half scale, delayed by some
// fixed number of frames up to max_delay, to the end; -1 when it never is.
long HalfScaleFrom(const Channels& in, const Channels& out, long max_delay = 2400) {
  if (out.size() != in.size() || out[0].size() != in[0].size()) return -1;
  const long n = long(in[0].size());
  auto matches = [&](long t, long delay) {
    for (size_t c = 0; c < in.size(); ++c)
      if (std::fabs(out[c][size_t(t)] - 0.5f * in[c][size_t(t - delay)]) > 1e-6f) return false;
    return true;
  };
  for (long delay = 0; delay <= max_delay; ++delay) {
    if (!matches(n - 1, delay)) continue;
    long t = n - 1;
    while (t - 1 >= delay && matches(t - 1, delay)) --t;
    if (n - t > 4800) return t;
  }
  return -1;
}

// Start of the first stretch of more than 4800 frames where the output is
// the input at half scale, delayed by at most max_delay; -1 when none. A
// worker that falls behind on a loaded machine may break the stream later
// on, so unlike HalfScaleFrom the stretch need not run to the end.
long HalfScaleStretch(const Channels& in, const Channels& out, long max_delay) {
  if (out.size() != in.size() || out[0].size() != in[0].size()) return -1;
  const long n = long(in[0].size());
  auto matches = [&](long t, long delay) {
    for (size_t c = 0; c < in.size(); ++c)
      if (std::fabs(out[c][size_t(t)] - 0.5f * in[c][size_t(t - delay)]) > 1e-6f) return false;
    return true;
  };
  // The input is noise, so one non-zero frame that matches fixes the delay.
  for (long t = 0; t < n; t += 240) {
    if (out[0][size_t(t)] == 0.0f) continue;
    for (long delay = 0; delay <= max_delay && delay <= t; ++delay) {
      if (!matches(t, delay)) continue;
      long from = t, to = t;
      while (from - 1 >= delay && matches(from - 1, delay)) --from;
      while (to + 1 < n && matches(to + 1, delay)) ++to;
      if (to - from + 1 > 4800) return from;
    }
  }
  return -1;
}

class SpkFxThroughHost : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QORVAK_RUNTIME_DIR", root_.path() + "/run");
    env_.set("QK_LIBRARY_PATH", qktest::bin_dir());
    fs::create_directories(path("apo"));
    library_ = path("apo/QorvakSpkFx.so");
    const json m = {{"endpoints", json::array({{{"id", kSpeaker},
                                                 {"flow", "render"},
                                                 {"state", 1},
                                                 {"fx_properties", {{kFxList, json::array({kClsid})}}}}})},
                    {"defaults", {{"render", {{"console", kSpeaker}}}}},
                    {"com_classes", {{kClsid, library_}}}};
    qktest::write_file(path("machine.json"), m.dump());
  }
  void TearDown() override { server_.reset(); }

  // The APO folder: the test build with the task engine beside it, or the
  // library alone.
  void Lay(bool seam) {
    fs::copy_file(seam ? QK_SPKFX_SEAM_LIBRARY : QK_SPKFX_LIBRARY, library_, fs::copy_options::overwrite_existing);
    if (seam) {
      fs::copy_file(QK_VOXPIPE_LIBRARY, path("apo/qorvak_voxpipe.so"), fs::copy_options::overwrite_existing);
      fs::copy_file(QK_MODHOST_LIBRARY, path("apo/qorvak_modhost.so"), fs::copy_options::overwrite_existing);
      qktest::write_file(path("spkfx_pipeline.json"), GainPipeline());
    }
  }

  std::string path(const std::string& name) const { return root_.path() + "/" + name; }

  int Run(const char* mode, std::vector<std::string> more, std::string* err) {
    std::vector<std::string> args = {"--apo", "--endpoint", kSpeaker,  "--mic", path("in.wav"),
                                     "--out", path("out.wav"), "--mode", mode};
    args.insert(args.end(), more.begin(), more.end());
    fs::remove(path("out.wav"));
    const int code = qktest::run_program(qktest::bin_dir() + "/qorvak_audiohost", args, path("stdout.txt"),
                                         path("stderr.txt"));
    *err = qktest::read_file(path("stderr.txt"));
    return code;
  }

  void Serve() {
    platform::rpc::Status st = 0;
    server_ = platform::rpc::Server::start(
        platform::rpc::endpoint_path(), platform::rpc::service_interface(),
        [this](char16_t* buf) {
          const std::string text = platform::rpc::decode_bytes(buf).value_or("?");
          std::string mode;
          {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(json::parse(text, nullptr, false));
            mode = mode_;
          }
          const json content = json{{"mode", mode}, {"apo_associated_process", ""}};
          const json answer = {{"Content", content},
                               {"Header", {{"method", "response"}, {"qorvak_rpc_protocol", "RPC/2.1"}, {"status", "OK"}}}};
          platform::rpc::encode_bytes(answer.dump(), buf, platform::rpc::kMaxUnits);
        },
        &st);
    ASSERT_TRUE(server_) << st;
  }
  void Mode(const std::string& m) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = m;
  }
  std::vector<json> Requests(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<json> r;
    for (const json& j : requests_)
      if (j.is_object() && j.value("request", "") == kind) r.push_back(j);
    return r;
  }

  qktest::ScopedRoot root_;
  qktest::ScopedEnv env_;
  std::string library_;
  std::unique_ptr<platform::rpc::Server> server_;
  std::mutex mu_;
  std::vector<json> requests_;
  std::string mode_ = "enable";
};

void SetLogSwitch(uint32_t on) {
  namespace reg = platform::reg;
  reg::Key k = reg::kNullKey;
  ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kAllAccess, &k), reg::kSuccess);
  EXPECT_EQ(reg::set_value(k, "EnableLog_Down", reg::kDword, &on, sizeof on), reg::kSuccess);
  reg::close_key(k);
}

// The library alone (no task engine, no service): every mode passes through
// byte-exact, and the unlock still tries to remove its counter.
TEST_F(SpkFxThroughHost, WithoutTaskEngineOrServiceEveryModePassesThrough) {
  Lay(false);
  const Channels in = Signal(2, 48000, 0.25);
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, 48000));
  for (const char* mode : {"DEFAULT", "RAW", "COMMUNICATIONS", "MEDIA"}) {
    SCOPED_TRACE(mode);
    std::string err;
    ASSERT_EQ(Run(mode, {"--fast"}, &err), 0) << err;
    EXPECT_EQ(qktest::read_wav_channels(path("out.wav")), in);
  }
}

// The service answers "enable" (or "disable"); the stream's mode decides.
// Processed streams give the input 6 dB lower, after the start of the
// stream that passed through until the first answer and the task's start.
TEST_F(SpkFxThroughHost, ModesAndAnswersThroughTheTask) {
  Lay(true);
  Serve();
  const Channels in = Signal(2, 48000, 1.0);
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, 48000));
  struct Case {
    const char* mode;
    const char* answer;
    bool processed;
  };
  const Case cases[] = {{"DEFAULT", "enable", true},        {"RAW", "enable", true},
                        {"DEFAULT", "disable", false},      {"COMMUNICATIONS", "enable", false},
                        {"MEDIA", "enable", false},         {"MOVIE", "enable", false},
                        {"NOTIFICATION", "enable", false},  {"SPEECH", "enable", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.answer);
    Mode(c.answer);
    const size_t asked = Requests("GetMode").size();
    const size_t removed = Requests("RemoveDownlinkRawmodeCounter").size();
    std::string err;
    // Real time: the first answer arrives while the stream plays.
    ASSERT_EQ(Run(c.mode, {}, &err), 0) << err;
    const Channels out = qktest::read_wav_channels(path("out.wav"));
    if (c.processed) {
      const long from = HalfScaleFrom(in, out);
      EXPECT_GE(from, 0) << "the output never becomes the input at half scale";
      EXPECT_LT(from, 24000) << "processing starts within the first half second";
    } else {
      EXPECT_EQ(out, in);
    }
    const auto gets = Requests("GetMode");
    ASSERT_GT(gets.size(), asked) << "the first request leaves at lock";
    EXPECT_EQ(gets[asked]["endpoint"], kSpeaker);
    EXPECT_EQ(Requests("RemoveDownlinkRawmodeCounter").size(), removed + 1);
  }
}

// "sync_alg" "downlink_ns": the asynchronous task, written and read per
// buffer, with zeros at the front while its worker fills up.
TEST_F(SpkFxThroughHost, AsyncAlgorithmTakesTheWriteReadPath) {
  Lay(true);
  Serve();
  const std::string config = platform::native_path("C:/Windows/System32/QorvakConfig");
  fs::create_directories(config);
  qktest::write_file(config + "/QOR_CG_test.json", R"({"sync_alg": ["other", "downlink_ns"]})");
  const Channels in = Signal(2, 48000, 1.0);
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, 48000));
  std::string err;
  ASSERT_EQ(Run("DEFAULT", {}, &err), 0) << err;
  const Channels out = qktest::read_wav_channels(path("out.wav"));
  const long from = HalfScaleStretch(in, out, 4800);
  EXPECT_GE(from, 0);
  // Somewhere before it, the first processed buffers were zeros.
  bool zeros = false;
  for (long t = 0; t + 480 <= from && !zeros; t += 480) {
    bool all = true;
    for (long i = t; i < t + 480 && all; ++i) all = out[0][size_t(i)] == 0.0f && out[1][size_t(i)] == 0.0f;
    zeros = all;
  }
  EXPECT_TRUE(zeros);
}

// With the log on: the log's lines and the two dumps, which grow across
// streams.
TEST_F(SpkFxThroughHost, LogAndDumpsGrowAcrossStreams) {
  Lay(true);
  Serve();
  SetLogSwitch(1);
  const std::string folder = platform::native_path("C:/QorvakTest");
  fs::create_directories(folder);
  const Channels in = Signal(2, 48000, 0.25);
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, 48000));
  const std::string input = folder + "/DInput_" + kSpeaker + "_default.pcm";
  const std::string output = folder + "/DOutput_" + kSpeaker + "_default.pcm";
  const uintmax_t bytes = in[0].size() * 2 * sizeof(float);
  for (int stream = 1; stream <= 2; ++stream) {
    std::string err;
    ASSERT_EQ(Run("DEFAULT", {"--fast"}, &err), 0) << err;
    ASSERT_TRUE(fs::exists(input));
    EXPECT_EQ(fs::file_size(input), bytes * uintmax_t(stream));
    EXPECT_EQ(fs::file_size(output), bytes * uintmax_t(stream));
  }
  const std::string log = qktest::read_file(folder + "/QorvakSpkFx.log");
  for (const std::string& line : {"LoadEngine: SpkFx Path is " + path("apo"), std::string("Init S_OK"),
                                 std::string("qorvak set samplate = 48000"), std::string("(TRACE) APOProcess"),
                                 std::string("RPC query thread stopped")})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// No service: every buffer passes through, and the poller says so about
// every 2000 ms. The service coming up after the second poll, about 2 s
// into an 8 s stream: processing within 2.5 s of that.
TEST_F(SpkFxThroughHost, ServiceStoppedThenStarted) {
  Lay(true);
  SetLogSwitch(1);
  const std::string folder = platform::native_path("C:/QorvakTest");
  fs::create_directories(folder);
  const Channels in = Signal(2, 48000, 8.0);
  ASSERT_TRUE(qktest::write_wav_channels(path("in.wav"), in, 48000));
  std::string err;
  int code = -1;
  std::thread host([&] { code = Run("DEFAULT", {}, &err); });
  // The stream's first failed poll is at its lock (a loaded machine may
  // take seconds to start the host); its second, about 2 s later, tells
  // that the stream has run well over a second without the service.
  const bool polled_twice = qktest::eventually(
      [&] { return qktest::count_of(qktest::read_file(folder + "/QorvakSpkFx.log"), "[GetMode] failed") >= 2; },
      60000, 20);
  const platform::LocalTime started = platform::local_now();
  Serve();
  host.join();
  ASSERT_EQ(code, 0) << err;
  const std::string log = qktest::read_file(folder + "/QorvakSpkFx.log");
  ASSERT_TRUE(polled_twice) << "the stream never polled twice without the service\n" << log;
  // The host plays in real time from its start, so a buffer's stream time
  // is at most the time since the host was started: the first processed
  // one lies within 3 s + 2.5 s. Its clock runs from before the lock and a
  // slow start is caught up, so the service's start in stream time is only
  // known to be after the first second.
  const Channels out = qktest::read_wav_channels(path("out.wav"));
  const long from = HalfScaleFrom(in, out);
  ASSERT_GE(from, 0);
  EXPECT_GT(from, 48000) << "nothing processed before the service came up";
  for (size_t c = 0; c < 2; ++c)
    for (size_t i = 0; i < 48000; ++i) ASSERT_EQ(out[c][i], in[c][i]) << c << " " << i;
  // The service's start after the stream's lock (seconds of the day).
  std::smatch lock;
  ASSERT_TRUE(std::regex_search(log, lock, std::regex(R"((\d{2}):(\d{2}):(\d{2})\.(\d{3}) [^\n]*LockForProcess S_OK)")))
      << log;
  const double lockAt = std::stod(lock[1]) * 3600 + std::stod(lock[2]) * 60 + std::stod(lock[3]) + std::stod(lock[4]) / 1000;
  const double serviceInStream =
      started.hour * 3600.0 + started.minute * 60.0 + started.second + started.millisecond / 1000.0 - lockAt;
  const std::regex failed(R"((\d{2}):(\d{2}):(\d{2})\.(\d{3}) [^\n]*\[GetMode\] failed, error code = \[ \d+ \])");
  std::vector<double> at;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), failed); it != std::sregex_iterator(); ++it)
    at.push_back(std::stod((*it)[2]) * 60 + std::stod((*it)[3]) + std::stod((*it)[4]) / 1000);
  // One at lock, then one per poll until the service answered. The polls
  // are counted from the first one (a loaded machine starts the poller
  // late), each 1.8 to 2.6 s after the one before.
  ASSERT_GE(at.size(), 1u) << log;
  EXPECT_LT(serviceInStream, 6.0) << "the service came up within the stream's first seconds";
  EXPECT_LT(double(from) / 48000.0, serviceInStream + 2.5) << "processing within 2.5 s of the service's start";
  const double serviceAt = started.minute * 60.0 + started.second + started.millisecond / 1000.0;
  const double sinceFirst = std::fmod(serviceAt - at[0] + 3600, 3600);
  EXPECT_GE(double(at.size()), std::floor(sinceFirst / 2.6) + 1) << log;
  EXPECT_LE(double(at.size()), std::floor(sinceFirst / 1.8) + 1) << log;
  for (size_t i = 1; i < at.size(); ++i) {
    const double gap = std::fmod(at[i] - at[i - 1] + 3600, 3600);
    EXPECT_GT(gap, 1.8);
    EXPECT_LT(gap, 2.6);
  }
}

// In process, as a client of platform/com creates it: the class by its id
// from the registered library, and nothing to register for before the
// object is initialised.
TEST_F(SpkFxThroughHost, CreatedThroughComItHasNoRegistrationInfoBeforeInitialize) {
  Lay(false);
  namespace reg = platform::reg;
  reg::Key k = reg::kNullKey;
  ASSERT_EQ(reg::create_key(reg::kClassesRoot, "CLSID\\" + kClsid + "\\InprocServer32", reg::kAllAccess, &k),
            reg::kSuccess);
  ASSERT_EQ(reg::set_value_narrow(k, "", reg::kSz, library_.c_str(), uint32_t(library_.size() + 1)), reg::kSuccess);
  reg::close_key(k);
  GUID clsid{};
  ASSERT_TRUE(platform::com::parse_guid(kClsid, &clsid));
  IAudioProcessingObjectNotifications* apo = nullptr;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IAudioProcessingObjectNotifications::kIid,
                             reinterpret_cast<void**>(&apo)),
            S_OK);
  APO_NOTIFICATION_DESCRIPTOR* d = nullptr;
  DWORD n = 3;
  EXPECT_EQ(apo->GetApoNotificationRegistrationInfo(&d, &n), E_FAIL);
  EXPECT_EQ(n, 0u);
  apo->Release();
  // The library answers only its own class.
  platform::LibHandle lib = platform::load_library(library_);
  ASSERT_NE(lib, nullptr);
  auto get = reinterpret_cast<DllGetClassObjectFn>(platform::find_symbol(lib, "DllGetClassObject"));
  ASSERT_NE(get, nullptr);
  void* f = nullptr;
  EXPECT_EQ(get(IAudioProcessingObject::kIid, IClassFactory::kIid, &f), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(platform::find_symbol(lib, "_ZN5spkfx12CQorvakSpkFxC1Ev"), nullptr) << "only the COM entry points";
  platform::free_library(lib);
}

}  // namespace
