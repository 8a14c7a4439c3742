// The module object on a frame buffer of its own: inputs, stored outputs,
// canceller switching, calibration switching, dumps and pass-through.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "EchoGuard.h"
#include "echo_signals.h"
#include "log.h"
#include "log_capture.h"
#include "platform/paths.h"
#include "test_root.h"

namespace {

using echotest::kFrame;
namespace fs = std::filesystem;

// Sends the shared log to a temporary file while alive.
class LogFile {
 public:
  LogFile() : fp_(tmpfile()) { log_add_fp(fp_, 0); }
  ~LogFile() {
    log_add_fp(nullptr, 0);
    fclose(fp_);
  }
  bool has(const std::string& s) const {
    log_flush();
    fflush(fp_);
    std::string text(size_t(ftell(fp_)), '\0');
    rewind(fp_);
    text.resize(fread(text.data(), 1, text.size(), fp_));
    fseek(fp_, 0, SEEK_END);
    return text.find(s) != std::string::npos;
  }

 private:
  FILE* fp_;
};

struct Scenario {
  int mics = 2;
  int refs = 2;
  int rate = 48000;
  int frame = kFrame;
  int outputs = 3;
  int inputs = 2;
  std::string param = "{}";
};

// An input node's items and the module, on one frame buffer.
class Harness {
 public:
  explicit Harness(const Scenario& s) : s_(s) {
    ModuleConfig in;
    in.samplerate = s.rate;
    in.mic_num = s.mics;
    in.ref_num = s.refs;
    in.module_frame_ms = s.frame / (s.rate / 1000);
    in.module_frame_size = s.frame;
    in.module_name = "input";
    cfg_ = in;
    cfg_.module_name = "qorvak_echoguard";
    cfg_.param = s.param;
    const char* outs[] = {"output_linear", "output_nlp", "refer", "extra"};
    for (int i = 0; i < s.outputs; ++i) cfg_.output.push_back(outs[i]);
    if (s.inputs >= 1) cfg_.dependencies.push_back({"input", "mic", 3, s.frame});
    if (s.inputs >= 2) cfg_.dependencies.push_back({"input", "ref", 3, s.frame});
    fb_ = fb_create({in, cfg_});
    module_ = std::make_unique<EchoGuard>(cfg_);
  }
  ~Harness() {
    module_.reset();
    fb_release(fb_);
  }

  // One frame: planar mic (mics x frame) and ref (refs x frame).
  void frame(const std::vector<float>& mic, const std::vector<float>& ref) {
    float none = 0.0f;  // the frame buffer wants a buffer even for no channels
    FbDataDesc m{"input", "mic", mic.empty() ? &none : const_cast<float*>(mic.data()), FB_FLOAT, s_.mics,
                 s_.frame};
    FbDataDesc r{"input", "ref", const_cast<float*>(ref.data()), FB_FLOAT, s_.refs, s_.frame};
    ASSERT_TRUE(fb_store_data(fb_, &m));
    if (s_.refs > 0) {
      ASSERT_TRUE(fb_store_data(fb_, &r));
    }
    module_->run(&fb_, index_++);
  }
  // The module's last stored frame of an item; empty when not stored.
  std::vector<float> stored(const char* desc, int channels) {
    std::vector<float> out(size_t(channels * s_.frame));
    if (out.empty()) return out;
    FbDataDesc d{"qorvak_echoguard", desc, out.data(), FB_FLOAT, channels, s_.frame};
    if (!fb_load_data(fb_, &d, index_ - 1, s_.frame)) return {};
    return out;
  }
  EchoGuard& module() { return *module_; }

 private:
  Scenario s_;
  ModuleConfig cfg_;
  FrameBuffer* fb_ = nullptr;
  std::unique_ptr<EchoGuard> module_;
  uint32_t index_ = 0;
};

std::vector<float> planar(int channels, int frame, float base) {
  std::vector<float> v(size_t(channels * frame));
  for (int c = 0; c < channels; ++c)
    for (int n = 0; n < frame; ++n) v[size_t(c * frame + n)] = base * std::sin(0.01f * float(n + 1) * float(c + 1));
  return v;
}

TEST(EchoGuard, ReferIsStoredOnlyWithExactlyThreeOutputs) {
  qktest::ScopedRoot root;
  for (int outputs : {2, 3, 4}) {
    SCOPED_TRACE(outputs);
    Scenario s;
    s.outputs = outputs;
    Harness h(s);
    LogFile log;
    h.frame(planar(2, kFrame, 0.1f), planar(2, kFrame, 0.2f));
    EXPECT_EQ(h.stored("output_linear", 2).size(), size_t(2 * kFrame));
    EXPECT_EQ(h.stored("output_nlp", 2).size(), size_t(2 * kFrame));
    EXPECT_EQ(h.stored("refer", 2).empty(), outputs != 3);
  }
}

// The active canceller shows in "refer": the WebRTC-based one stores the
// reference as received, the SMC one its echo estimates.
bool web_active(Harness& h, const std::vector<float>& ref) {
  h.frame(planar(2, kFrame, 0.1f), ref);
  return h.stored("refer", 2) == ref;
}

TEST(EchoGuard, AllModuleSelectsTheCanceller) {
  qktest::ScopedRoot root;
  const std::vector<float> ref = planar(2, kFrame, 0.3f);
  struct Step {
    const char* text;
    bool smc_active;
  };
  {
    Scenario s;
    s.param = R"({"smc_aec":true})";
    Harness h(s);
    ASSERT_NE(h.module().smc(), nullptr);
    EXPECT_FALSE(web_active(h, ref));
    const Step steps[] = {
        {R"({"ALL_MODULE":{}})", false},
        {R"({"ALL_MODULE":{"EnableDeepAec":true}})", true},
        {R"({"qorvak_echoguard":{"volume_value":50}})", true},  // not an ALL_MODULE text: no switch
        {R"({"ALL_MODULE":{"EnableDeepAec":false}})", false},
        {R"({"ALL_MODULE":{"EnableDeepAec":true}})", true},
        {"{garbage", true},
        {R"({"ALL_MODULE":{"EnableDeepAec":"yes"}})", false},
    };
    for (const Step& st : steps) {
      SCOPED_TRACE(st.text);
      h.module().update_param(st.text);
      EXPECT_EQ(h.module().active() == h.module().smc(), st.smc_active);
      EXPECT_EQ(web_active(h, ref), !st.smc_active);
    }
    // The members of an ALL_MODULE text do not reach the cancellers.
    h.module().update_param(R"({"ALL_MODULE":{},"qorvak_echoguard":{"volume_value":77}})");
    EXPECT_EQ(h.module().web()->volume(), 50);
    EXPECT_EQ(h.module().smc()->volume(), 50);
    h.module().update_param(R"({"qorvak_echoguard":{"volume_value":60}})");
    EXPECT_EQ(h.module().web()->volume(), 60);
    EXPECT_EQ(h.module().smc()->volume(), 60);
  }
  {
    Harness h(Scenario{});
    EXPECT_EQ(h.module().smc(), nullptr);
    h.module().update_param(R"({"ALL_MODULE":{"EnableDeepAec":true}})");
    EXPECT_EQ(h.module().active(), h.module().web());
    EXPECT_TRUE(web_active(h, ref));
  }
}

TEST(EchoGuard, CalibrationFollowsTheModelType) {
  qktest::ScopedRoot root;
  Harness h(Scenario{});
  struct Step {
    const char* text;
    bool on;
  } steps[] = {
      {R"({"qorvak_hostnr":{"model_lists":[1],"current_model_type":118}})", true},
      {R"({"qorvak_hostnr":{"model_lists":[1],"current_model_type":5}})", false},
      {R"({"qorvak_accelnr":{"model_lists":[1],"current_model_type":37},
           "qorvak_hostnr":{"model_lists":[1],"current_model_type":1}})", true},
      {R"({"qorvak_accelnr":{"current_model_type":36}})", true},  // no model_lists: unchanged
      {R"({"qorvak_accelnr":{"model_lists":[1],"current_model_type":36},
           "qorvak_hostnr":{"model_lists":[1],"current_model_type":118}})", false},
      {R"({"qorvak_accelnr":{"model_lists":[1],"current_model_type":37}})", true},
      {R"({"qorvak_accelnr":{"model_lists":[1]}})", false},  // no type: off
      {R"({"qorvak_hostnr":{"model_lists":[1],"current_model_type":118}})", true},
      {"not json", true},
      {R"({"ALL_MODULE":{},"qorvak_hostnr":{"model_lists":[1],"current_model_type":2}})", false},
  };
  const qk::echoguard::MicCalibration* first = nullptr;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.text);
    h.module().update_param(st.text);
    EXPECT_EQ(h.module().calibration_on(), st.on);
    if (st.on && !first) first = h.module().calibration();
    if (first) {
      EXPECT_EQ(h.module().calibration(), first) << "created once, then reused";
    }
  }
}

// Calibration reads and writes microphone 1: with one microphone it stays
// off; the log says why.
TEST(EchoGuard, NoCalibrationWithOneMicrophone) {
  qktest::ScopedRoot root;
  Scenario s;
  s.mics = 1;
  Harness h(s);
  LogFile log;
  h.module().update_param(R"({"qorvak_hostnr":{"model_lists":[1],"current_model_type":118}})");
  EXPECT_FALSE(h.module().calibration_on());
  EXPECT_EQ(h.module().calibration(), nullptr);
  EXPECT_TRUE(log.has("microphone calibration needs two microphones"));
  h.frame(planar(1, kFrame, 0.1f), planar(2, kFrame, 0.2f));
  EXPECT_EQ(h.stored("refer", 2), planar(2, kFrame, 0.2f));
}

// Five dump files per frame: microphones, both reference channels, linear
// (before calibration), NLP and the reference output (two channels, also
// when the SMC canceller's echo estimate has one).
TEST(EchoGuard, DumpsAppendOneFramePerRun) {
  qktest::ScopedRoot root;
  ASSERT_TRUE(platform::make_dirs(platform::native_path("C:/QorvakDump")));
  ASSERT_TRUE(platform::make_dirs(platform::native_path("C:/QorvakTest")));
  for (int mics : {1, 2}) {
    SCOPED_TRACE(mics);
    for (const auto& e : fs::directory_iterator(platform::native_path("C:/QorvakDump"))) fs::remove_all(e.path());
    Scenario s;
    s.mics = mics;
    s.param = R"({"aec_dump":true,"smc_aec":true})";
    std::vector<float> last_linear;
    {
      Harness h(s);
      h.module().update_param(R"({"qorvak_hostnr":{"model_lists":[1],"current_model_type":118}})");
      EXPECT_EQ(h.module().calibration_on(), mics == 2);
      for (int f = 0; f < 3; ++f) h.frame(planar(mics, kFrame, 0.1f), planar(2, kFrame, 0.2f));
      if (mics == 2) last_linear = h.stored("output_linear", 2);
    }
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(platform::native_path("C:/QorvakDump"))) folders.push_back(e.path());
    ASSERT_EQ(folders.size(), 1u);
    const uintmax_t per_channel = 3u * kFrame * 4;
    EXPECT_EQ(fs::file_size(folders[0] / "aec_input_near.pcm"), per_channel * unsigned(mics));
    EXPECT_EQ(fs::file_size(folders[0] / "aec_input_far.pcm"), per_channel * 2);
    EXPECT_EQ(fs::file_size(folders[0] / "aec_output_line.pcm"), per_channel * unsigned(mics));
    EXPECT_EQ(fs::file_size(folders[0] / "aec_output_nlp.pcm"), per_channel * unsigned(mics));
    EXPECT_EQ(fs::file_size(folders[0] / "aec_output_ref.pcm"), per_channel * 2);
    if (mics == 2) {
      // The calibration's own files follow the dump switch.
      EXPECT_EQ(fs::file_size(platform::native_path("C:/QorvakTest/Cali_Input.pcm")), per_channel * 2);
      // The linear dump holds the last frame before calibration, the
      // stored output after it (channel 1 at a tenth while warming up).
      std::vector<float> dumped(2 * kFrame);
      FILE* f = fopen((folders[0] / "aec_output_line.pcm").c_str(), "rb");
      ASSERT_NE(f, nullptr);
      fseek(f, -long(dumped.size() * 4), SEEK_END);
      ASSERT_EQ(fread(dumped.data(), 4, dumped.size(), f), dumped.size());
      fclose(f);
      ASSERT_EQ(last_linear.size(), dumped.size());
      for (int n = 0; n < kFrame; ++n) {
        ASSERT_EQ(last_linear[size_t(n)], dumped[size_t(2 * n)]);
        ASSERT_FLOAT_EQ(last_linear[size_t(kFrame + n)], 0.1f * dumped[size_t(2 * n + 1)]);
      }
    }
  }
}

// A link planted where a dump file goes is not followed: the file it
// points to keeps its content and that dump stays closed, the others are
// written. The module's folder is named by the second it opens, so links
// wait in the folders of the next few seconds.
TEST(EchoGuard, DumpPathsHoldingALinkAreNotFollowed) {
  qktest::ScopedRoot root;
  ASSERT_TRUE(platform::make_dirs(platform::native_path("C:/QorvakDump")));
  ASSERT_TRUE(platform::make_dirs(platform::native_path("C:/QorvakTest")));
  const std::string victim = root.path() + "/victim.txt";
  qktest::write_file(victim, "keep");
  const time_t now = time(nullptr);
  std::vector<fs::path> folders;
  for (int s = 0; s < 5; ++s) {
    const time_t t = now + s;
    tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    folders.push_back(fs::path(platform::native_path("C:/QorvakDump")) / stamp);
    fs::create_directories(folders.back());
    fs::create_symlink(victim, folders.back() / "aec_input_near.pcm");
  }
  fs::create_symlink(victim, platform::native_path("C:/QorvakTest/Cali_Input.pcm"));

  Scenario sc;
  sc.param = R"({"aec_dump":true})";
  {
    Harness h(sc);
    h.module().update_param(R"({"qorvak_hostnr":{"model_lists":[1],"current_model_type":118}})");
    ASSERT_TRUE(h.module().calibration_on());
    for (int f = 0; f < 2; ++f) h.frame(planar(2, kFrame, 0.1f), planar(2, kFrame, 0.2f));
  }
  EXPECT_EQ(qktest::read_file(victim), "keep");
  int used = 0;
  for (const fs::path& folder : folders) {
    if (!fs::exists(folder / "aec_input_far.pcm")) continue;
    ++used;
    EXPECT_TRUE(fs::is_symlink(folder / "aec_input_near.pcm"));
    EXPECT_EQ(fs::file_size(folder / "aec_input_far.pcm"), 2u * 2 * kFrame * 4);
  }
  EXPECT_EQ(used, 1);
  EXPECT_TRUE(fs::is_symlink(platform::native_path("C:/QorvakTest/Cali_Input.pcm")));
  EXPECT_EQ(fs::file_size(platform::native_path("C:/QorvakTest/Cali_Output.pcm")), 2u * 2 * kFrame * 4);
}

TEST(EchoGuard, NoDumpsWithoutTheSwitchOrWithBadParameters) {
  qktest::ScopedRoot root;
  ASSERT_TRUE(platform::make_dirs(platform::native_path("C:/QorvakDump")));
  ASSERT_TRUE(platform::make_dirs(platform::native_path("C:/QorvakTest")));
  for (const char* param : {"{}", R"({"aec_dump":"yes"})", R"({"aec_dump":true,"smc_aec":"1"})", "[not an object",
                            R"({"aec_dump":1e308})", R"({"aec_dump":-1})"}) {
    SCOPED_TRACE(param);
    Scenario s;
    s.param = param;
    LogFile log;
    Harness h(s);
    EXPECT_EQ(h.module().smc(), nullptr);
    h.module().update_param(R"({"qorvak_hostnr":{"model_lists":[1],"current_model_type":118}})");
    h.frame(planar(2, kFrame, 0.1f), planar(2, kFrame, 0.2f));
    EXPECT_TRUE(fs::is_empty(platform::native_path("C:/QorvakDump")));
    EXPECT_FALSE(fs::exists(platform::native_path("C:/QorvakTest/Cali_Input.pcm")));
    // A switch written as a number outside 0..1 is named as such; the
    // other mistakes are not JSON the module can read.
    const std::string p = param;
    if (p.find("aec_dump\":1e308") != std::string::npos || p.find("aec_dump\":-1") != std::string::npos) {
      EXPECT_TRUE(log.has("is outside 0..1 (false or true), false used"));
      EXPECT_FALSE(log.has("param is not json format"));
    } else if (p != "{}") {
      EXPECT_TRUE(log.has("param is not json format"));
    }
  }
}

// Without a reference input, or with frames the cancellers do not
// support, the microphone is handed on unchanged.
TEST(EchoGuard, PassesThroughWhatItCannotCancel) {
  qktest::ScopedRoot root;
  struct Case {
    const char* name;
    Scenario s;
  };
  Scenario one_input;
  one_input.inputs = 1;
  Scenario cd_rate;
  cd_rate.rate = 44100;
  cd_rate.frame = 440;  // 44 samples per ms, as the host computes it
  Scenario long_frames;
  long_frames.frame = 960;
  Scenario one_mic_smc;
  one_mic_smc.mics = 1;
  one_mic_smc.refs = 1;
  one_mic_smc.rate = 44100;
  one_mic_smc.frame = 440;
  one_mic_smc.param = R"({"smc_aec":true})";
  Scenario no_mics;
  no_mics.mics = 0;
  const Case cases[] = {{"one input", one_input},
                        {"no microphones", no_mics},
                        {"44.1 kHz", cd_rate},
                        {"20 ms frames", long_frames},
                        {"44.1 kHz, one microphone, SMC", one_mic_smc}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool smc : {false, true}) {
      Scenario s = c.s;
      if (smc) s.param = R"({"smc_aec":true})";
      Harness h(s);
      for (int f = 0; f < 3; ++f) {
        const std::vector<float> mic = planar(s.mics, s.frame, 0.1f * float(f + 1));
        h.frame(mic, planar(s.refs, s.frame, 0.2f));
        EXPECT_EQ(h.stored("output_linear", s.mics), mic);
        EXPECT_EQ(h.stored("output_nlp", s.mics), mic);
      }
    }
  }
}

// NaN and infinities in either input become silence before the canceller:
// every stored output stays finite, and the module says so once.
TEST(EchoGuard, NonFiniteInputsBecomeSilenceAtTheBoundary) {
  for (const char* param : {R"({"smc_aec":false})", R"({"smc_aec":true})"}) {
    SCOPED_TRACE(param);
    Scenario s;
    s.param = param;
    Harness h(s);
    LogCapture log(LOG_WARN);
    for (int f = 0; f < 30; ++f) {
      std::vector<float> mic = planar(2, kFrame, 0.2f), ref = planar(2, kFrame, 0.3f);
      if (f == 10 || f == 11) {
        mic[5] = std::nanf("");
        mic[kFrame + 7] = -INFINITY;
        ref[3] = INFINITY;
        ref[kFrame + 9] = std::nanf("");
      }
      h.frame(mic, ref);
      for (const char* desc : {"output_linear", "output_nlp", "refer"}) {
        const std::vector<float> out = h.stored(desc, 2);
        ASSERT_FALSE(out.empty()) << desc;
        for (float v : out) ASSERT_TRUE(std::isfinite(v)) << desc << " frame " << f;
      }
    }
    EXPECT_EQ(qktest::count_of(log.text(), "non-finite input samples (NaN or infinity) replaced by silence"), 1);
    EXPECT_EQ(qktest::count_of(log.text(), "canceller reset"), 0) << "the canceller never saw them";
  }
}

// Values the cancellers cannot use: a number outside 0..100 is brought to
// the nearer bound in both, anything else is ignored; each with one WARN
// naming the module, the key and the value.
TEST(EchoGuard, UnusableVolumeValuesAreNamedInAWarning) {
  struct Case {
    const char* text;
    const char* warning;
    int volume;  // what both cancellers hold afterwards
  } cases[] = {
      {R"({"qorvak_echoguard":{"volume_value":"50"}})", "[qorvak_echoguard] volume_value is not a number: \"50\"", 40},
      {R"({"qorvak_echoguard":{"volume_value":-50}})", "[qorvak_echoguard] volume_value -50 is outside 0..100, 0 used", 0},
      {R"({"qorvak_echoguard":{"volume_value":1e308}})",
       "[qorvak_echoguard] volume_value 1e+308 is outside 0..100, 100 used", 100},
      {R"({"qorvak_echoguard":50})", "[qorvak_echoguard] qorvak_echoguard is not an object, its parameters are ignored: 50",
       40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Scenario s;
    s.param = R"({"smc_aec":true})";
    Harness h(s);
    h.module().update_param(R"({"qorvak_echoguard":{"volume_value":40}})");
    LogCapture log(LOG_WARN);
    h.module().update_param(c.text);
    EXPECT_EQ(qktest::count_of(log.text(), c.warning), 1) << log.text();
    EXPECT_EQ(h.module().smc()->core()->volume, c.volume);
    EXPECT_EQ(h.module().web()->volume(), c.volume);
  }
}

}  // namespace
