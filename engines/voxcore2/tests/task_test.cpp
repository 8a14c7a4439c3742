// The exported speech task: handle checks, configuration into the engine,
// the synchronous frame against the engine driven directly, and the log
// switch.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qorvak_voxcore2.h"
#include "qorvak_voxcore2_task.h"
#include "test_root.h"

#include "../task_defaults.h"
#include "captured_stdout.h"

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;
using qktest::logged;

namespace {

// Searches for plain text anywhere in the captured log, so a check does not depend on the line
// prefix or on other messages.
bool has(const std::string& log, const std::string& s) { return log.find(s) != std::string::npos; }

// Owns one task for the length of a scope. Creation and deletion both run inside logged, so their
// messages stay out of the logs the tests examine. The first constructor argument of the task is
// null because these tests do not look at the status flag.
struct Handle {
  Handle(bool sync = true) {
    logged([&] { t = speech_qorvak_new_qktask(nullptr, sync); });
  }
  ~Handle() {
    if (t) logged([&] { speech_qorvak_delete_qktask(t); });
  }
  QKProcessTask* t = nullptr;
};

TEST(VoxCore2Task, HandlesAreChecked) {
  qktest::ScopedRoot root;
  // Starts true so that the EXPECT_FALSE below proves the constructor wrote the flag.
  bool status = true;
  QKProcessTask* t = nullptr;
  logged([&] { t = speech_qorvak_new_qktask(&status, true); });
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(status);
  EXPECT_STREQ(speech_qorvak_lib_ver(t), "1.0.0.19.32ce4ba");
  const float x[4] = {};
  logged([&] { EXPECT_TRUE(speech_qorvak_write_audio(t, x, 4)); });  // not started: refused inside

  // Bad handles: null, a foreign tag, and (below) a deleted handle.
  float out[960];
  bool b = false;
  // Runs the exported calls against one bad handle. A refused call gives false, a refused read
  // gives 0 samples, and the version call gives an error text instead of a version. set_samplerate
  // has no result, so it only has to return. The log check needs the message once, not once per
  // call.
  auto refused = [&](QKProcessTask* h) {
    const std::string log = logged([&] {
      EXPECT_STREQ(speech_qorvak_lib_ver(h), "error qkTask pointer");
      EXPECT_FALSE(speech_qorvak_start_task(h));
      EXPECT_FALSE(speech_qorvak_stop_task(h, true));
      EXPECT_FALSE(speech_qorvak_write_audio(h, x, 4));
      EXPECT_FALSE(speech_qorvak_write_farend_audio(h, x, 4));
      EXPECT_EQ(speech_qorvak_read_buffer(h, out, 4, &b, &b, true), 0u);
      EXPECT_FALSE(speech_qorvak_load_params(h, "{}"));
      EXPECT_FALSE(speech_qorvak_load_config(h, "C:\\x"));
      EXPECT_FALSE(speech_qorvak_set_mask_value(h, 0.5f));
      EXPECT_FALSE(speech_qorvak_set_enable_log(h, true));
      EXPECT_FALSE(speech_qorvak_set_scene_mode(h, MODE{}));
      EXPECT_FALSE(speech_qorvak_speech_process(h, out, out, 960, out));
      speech_qorvak_set_samplerate(h, 16000);
      EXPECT_FALSE(speech_qorvak_delete_qktask(h));
    });
    EXPECT_NE(log.find("Find error qkTask!"), std::string::npos);
  };
  {
    SCOPED_TRACE("null");
    refused(nullptr);
  }
  {
    SCOPED_TRACE("overwritten tag");
    // The object stays alive and only its tag is wrong, which separates the tag check from the
    // null check. The real tag has to go back before the delete further down, or that delete would
    // be refused too and the task would leak.
    const uint32_t tag = t->tag;
    t->tag = 1;
    refused(t);
    t->tag = tag;
    EXPECT_STREQ(speech_qorvak_lib_ver(t), "1.0.0.19.32ce4ba") << "not freed by the refused delete";
  }
  // From here t dangles on purpose: the next block passes the old address and expects the same
  // refusals as for null.
  logged([&] { EXPECT_TRUE(speech_qorvak_delete_qktask(t)); });
  {
    SCOPED_TRACE("deleted");
    refused(t);  // under AddressSanitizer: must not read the freed handle
  }
}

TEST(VoxCore2Task, ClassForwardsToTheTask) {
  qktest::ScopedRoot root;
  // Starts false, the opposite of the status flag in HandlesAreChecked, because the asynchronous
  // task made here reports true.
  bool ok = false;
  std::unique_ptr<QKProcessTask> t;
  logged([&] { t = std::make_unique<QKProcessTask>(&ok, false); });
  ASSERT_TRUE(ok);
  EXPECT_STREQ(t->libVer(), "1.0.0.19.32ce4ba");
  EXPECT_FALSE(t->getVinoStatus());
  EXPECT_TRUE(t->setSceneMode(MODE{}));
  std::string log = logged([&] {
    EXPECT_TRUE(t->startTask());
    // The second start is refused because the task is already running; the log names the loaded
    // and stopped states as the ones a start accepts.
    EXPECT_FALSE(t->startTask());
    t->stopTask(true);
  });
  EXPECT_TRUE(has(log, "cycle start task succ!"));
  EXPECT_TRUE(has(log, "startTask: state != QKProcessLoadedState or QKProcessStoppedState"));
  // Filled with ones so that the zero expected in out[3] must have been written by the read.
  float out[4] = {1, 1, 1, 1};
  bool padded = false;
  // No audio was written, so the read still returns the 4 samples asked for, filled with zeros,
  // and sets the padding flag. The other flag pointer may be null.
  logged([&] { EXPECT_EQ(t->readBuffer(out, 4, nullptr, &padded, true), 4u); });
  EXPECT_TRUE(padded);
  EXPECT_EQ(out[3], 0.0f);
  std::vector<float> f(960);
  // A task built with sync false takes no synchronous frames; the refusal is seen in the log.
  log = logged([&] { t->qorvakSpeechProcess(f.data(), f.data(), 960, f.data(), nullptr, 0); });
  EXPECT_TRUE(has(log, "you must call qorvak_new_qktask(), set isSync for true"));
  // Destroying the object inside logged is what lets the release message be captured.
  log = logged([&] { t.reset(); });
  EXPECT_TRUE(has(log, "cycle task Release"));
}

TEST(VoxCore2Task, ParamsReachTheEngine) {
  qktest::ScopedRoot root;
  Handle h;
  ASSERT_NE(h.t, nullptr);
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> lines;
  };
  // The cases share one handle and run in order. A value that is not accepted takes the built-in
  // default, not the value of an earlier case: agc_maxgain becomes 4 in the first case, yet 1e300
  // later gives 3. The number 0 is not accepted for ffns_en, which stays 1, while false turns it
  // off. A JSON null loads as all defaults, but an array or an empty text is a parse error.
  const std::vector<Case> cases = {
      {R"({"agc_maxgain": 4.9})", true, {"agc_maxgain: 4", "aiot->agc_maxgain = 4.000000"}},
      {R"({"residualecho_min": 1})", true, {"not found residualecho_min field!!! set default value: 0.500000",
                                             "aiot->residualecho_min =0.500000"}},
      {R"({"residualecho_min": 0.25})", true, {"aiot->residualecho_min =0.250000"}},
      {R"({"ffns_en": 0})", true, {"not found ffns_en field!!! set default value: 1", "aiot->ffns_en = 1"}},
      {R"({"ffns_en": false, "aec_en": false})", true, {"aiot->ffns_en = 0", "aiot->aec_en = 0"}},
      {R"({"agc_maxgain": 1e300})", true, {"not found agc_maxgain field!!! set default value: 3.000000",
                                            "aiot->agc_maxgain = 3.000000"}},
      {R"({"aec_addDelayms": -1e12})", true, {"not found aec_addDelayms field!!! set default value: 20"}},
      {"null", true, {"aiot->bf_alpha = 0.999800"}},
      {"[1]", false, {"input json file parse error: [1]"}},
      {"", false, {"input json file parse error: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool r = false;
    const std::string log = logged([&] { r = speech_qorvak_load_params(h.t, c.text); });
    EXPECT_EQ(r, c.ok);
    for (const auto& line : c.lines) EXPECT_TRUE(has(log, line)) << line << "\n" << log;
    // The bf_alpha line is printed when the parameters reach the engine, so its presence has to
    // match the result of the load.
    EXPECT_EQ(has(log, "aiot->bf_alpha"), c.ok) << "the engine is configured only on success";
  }
}

TEST(VoxCore2Task, ConfigurationFileAtConstruction) {
  qktest::ScopedRoot root;
  std::string log;
  {
    QKProcessTask* t = nullptr;
    // The scoped root holds no configuration file yet, so this construction has to fall back to
    // the defaults.
    log = logged([&] { t = speech_qorvak_new_qktask(nullptr, true); });
    logged([&] { speech_qorvak_delete_qktask(t); });
  }
  EXPECT_TRUE(has(log, "load config failed!! set param default value. aec_addDelayms:20,")) << log;
  // Drive C: of the library's paths is the folder C below the scoped root.
  const std::string folder = root.path() + "/C/Windows/System32/QorvakConfig/";
  std::filesystem::create_directories(folder);
  // Both files are present at the next construction, and the gain must come out as 7 from
  // QOR_CG_1.json, not 9 from this one, although this one is written first.
  qktest::write_file(folder + "QOR_CG_2.json", R"({"agc_maxgain": 9})");
  qktest::write_file(folder + "QOR_CG_1.json", R"({"agc_maxgain": 7, "aec_addDelayms": 40})");
  QKProcessTask* t = nullptr;
  log = logged([&] { t = speech_qorvak_new_qktask(nullptr, true); });
  logged([&] { speech_qorvak_delete_qktask(t); });
  EXPECT_TRUE(has(log, "QOR_CG_1.json"));
  EXPECT_TRUE(has(log, "aec_addDelayms: 40"));
  EXPECT_TRUE(has(log, "aiot->agc_maxgain = 7.000000")) << log;
  EXPECT_FALSE(has(log, "load config failed"));
}

// Two microphones and two references: speech-like tones plus noise.
std::vector<float> recording(int frames, unsigned seed) {
  // A fixed seed repeats the same noise on each run; the tests give microphones and references
  // different seeds, so they share the tones but not the noise.
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 0.02f);
  // A frame is 960 floats, that is 480 interleaved pairs or 10 ms at 48 kHz.
  std::vector<float> v(static_cast<std::size_t>(frames) * 960);
  for (std::size_t i = 0; i < v.size(); i += 2) {
    // Both values of a pair belong to the same instant, so i / 2 is the sample number: i = 960
    // gives 480 / 48000 = 0.01 s.
    const float t = static_cast<float>(i / 2) / 48000.0f;
    v[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * t) + n(rng);
    v[i + 1] = 0.25f * std::sin(2.0f * 3.14159265f * 440.0f * t + 0.3f) + n(rng);
  }
  return v;
}

// The engine driven directly, configured as the task does without a file.
struct DirectEngine {
  DirectEngine() {
    logged([&] {
      e = qorvak_aiot_init();
      qk::vc2::configure_task_defaults(e);
    });
  }
  ~DirectEngine() { qorvak_aiot_free(e); }
  // One frame: 480 samples per channel, interleaved two-channel mic and ref.
  void frame(const float* mic, const float* ref, float* out48, float* opt) {
    // The engine takes planar channels on the 16-bit scale: microphones at 0 and 480, references
    // at 960 and 1440. An input of 0.5 becomes 16384.
    std::vector<float> planar(1920);
    for (int i = 0; i < 480; ++i) {
      planar[i] = mic[2 * i] * 32768.0f;
      planar[480 + i] = mic[2 * i + 1] * 32768.0f;
      planar[960 + i] = ref[2 * i] * 32768.0f;
      planar[1440 + i] = ref[2 * i + 1] * 32768.0f;
    }
    float out16[480] = {};
    float up[480] = {};
    qorvak_aiot_test(e, planar.data(), planar.data() + 960, out16, opt);
    // The 16 kHz output goes back to 48 kHz through the same engine handle, and the loop below
    // returns it to the scale of the input.
    resampler_16_48_spx(e, out16, up, 1);
    for (int k = 0; k < 480; ++k) out48[k] = up[k] * (1.0f / 32768.0f);
  }
  AiotHandle* e = nullptr;
};

TEST(VoxCore2TaskSync, MatchesTheEngineDrivenDirectly) {
  qktest::ScopedRoot root;
  Handle h;
  // Both engines carry state from frame to frame, so each frame must go through both, in the same
  // order, for the outputs to stay equal.
  DirectEngine direct;
  constexpr int kFrames = 30;
  const auto mic = recording(kFrames, 1), ref = recording(kFrames, 2);
  std::vector<float> out(960), opt(640), want(480), want_opt(640);
  // A failed ASSERT leaves just this lambda; the peak check after it still runs, but the test is
  // already marked as failed.
  logged([&] {
    for (int f = 0; f < kFrames; ++f) {
      const float* m = mic.data() + f * 960;
      const float* r = ref.data() + f * 960;
      ASSERT_TRUE(speech_qorvak_speech_process_2(h.t, m, r, 960, out.data(), opt.data(), 640));
      direct.frame(m, r, want.data(), want_opt.data());
      for (int k = 0; k < 480; ++k) {
        // Exact equality is intended, since both sides should run the same arithmetic. The
        // engine's single output channel is expected in both channels of the task's output.
        ASSERT_EQ(out[2 * k], want[k]) << f << " " << k;
        ASSERT_EQ(out[2 * k + 1], want[k]) << f << " " << k;
      }
      ASSERT_EQ(opt, want_opt) << f;
    }
  });
  // Looks at the last frame only, by which time the engine has had 29 earlier frames to settle.
  float peak = 0.0f;
  for (float v : out) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.0f) << "the comparison ran on silence";
}

TEST(VoxCore2TaskSync, Refusals) {
  qktest::ScopedRoot root;
  // Separate handles, because the mode is fixed at construction and the changed sample rate would
  // disturb the other rows.
  Handle sync, async(false), slow;
  logged([&] { speech_qorvak_set_samplerate(slow.t, 16000); });
  std::vector<float> in(960, 0.1f), out2(640);
  struct Case {
    const char* name;
    QKProcessTask* t;
    std::size_t len;
    std::size_t out2_len;
    const char* message;
  };
  // Each row breaks one condition and keeps the rest valid. The 16 kHz row passes 320 values,
  // which is 10 ms of two channels at that rate, so the rate itself is what gets refused.
  const std::vector<Case> cases = {
      {"length 959", sync.t, 959, 640, "input len must be 960, but now = 959"},
      {"asynchronous", async.t, 960, 640, "you must call qorvak_new_qktask(), set isSync for true"},
      {"out2 too short", sync.t, 960, 639, "resample_len must greater than or equal to 640,but now =639"},
      {"16 kHz", slow.t, 320, 640, "sync process needs sample rate 48000, but now = 16000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out(960, 7.0f);
    // The call returns true even for a refused frame, so the refusal has to be read from the log
    // and from the output still holding 7.
    const std::string log = logged(
        [&] { EXPECT_TRUE(speech_qorvak_speech_process_2(c.t, in.data(), in.data(), c.len, out.data(), out2.data(), c.out2_len)); });
    EXPECT_TRUE(has(log, c.message)) << log;
    EXPECT_EQ(out, std::vector<float>(960, 7.0f)) << "nothing written";
  }
}

TEST(VoxCore2TaskSync, DelayedMicrophones) {
  qktest::ScopedRoot root;
  constexpr int kFrames = 6;
  const auto mic = recording(kFrames, 3), ref = recording(kFrames, 4);
  std::vector<float> zeros(960, 0.0f), out(960), opt(640), want(480), want_opt(640);
  {
    // Before any start the delay line holds zeros: the engine sees a
    // silent first block, then each call the previous call's block.
    Handle h;
    DirectEngine direct;
    // 960 counts interleaved values, so the delay is exactly one call, or 480 samples per channel.
    logged([&] { speech_qorvak_set_delay_samples(h.t, 960); });
    logged([&] {
      for (int f = 0; f < kFrames; ++f) {
        ASSERT_TRUE(speech_qorvak_speech_process_2(h.t, mic.data() + f * 960, ref.data() + f * 960, 960,
                                                   out.data(), opt.data(), 640));
        // The delay applies to the microphones alone; the reference goes to the direct engine with
        // the current frame.
        const float* m = f == 0 ? zeros.data() : mic.data() + (f - 1) * 960;
        direct.frame(m, ref.data() + f * 960, want.data(), want_opt.data());
        ASSERT_EQ(opt, want_opt) << f;
        for (int k = 0; k < 480; ++k) ASSERT_EQ(out[2 * k], want[k]) << f;
      }
    });
  }
  {
    // After a start the first delayed block is the start's low-level noise
    // (0 to 0.018 of full scale): small but not silent at the engine input.
    Handle h;
    logged([&] {
      speech_qorvak_set_delay_samples(h.t, 960);
      speech_qorvak_start_task(h.t);
      // Microphones and references are both zero here, so any level in the microphone channels
      // must come out of the delay line.
      speech_qorvak_speech_process_2(h.t, zeros.data(), zeros.data(), 960, out.data(), opt.data(), 640);
    });
    float peak = 0.0f;
    for (int i = 0; i < 320; ++i) peak = std::max(peak, std::fabs(opt[i]));  // the microphone channels
    // The noise peaks at about 0.018 * 32768 = 590. The lower limit rules out silence, and the
    // upper one, about 983, leaves some margin.
    EXPECT_GT(peak, 1.0f);
    EXPECT_LT(peak, 0.03f * 32768.0f);
  }
}

TEST(VoxCore2Task, DisabledLogSilencesTheLibrary) {
  qktest::ScopedRoot root;
  Handle h;
  const std::string log = logged([&] {
    // The switch is set through one handle but must also silence calls on a null handle and the
    // construction of another task, so it acts on the whole library.
    ASSERT_TRUE(speech_qorvak_set_enable_log(h.t, false));
    speech_qorvak_start_task(h.t);
    // Starting twice, passing a null handle and giving a length of 959 would each log a message if
    // the switch were on.
    speech_qorvak_start_task(h.t);
    speech_qorvak_load_params(h.t, R"({"agc_maxgain": 5})");
    speech_qorvak_lib_ver(nullptr);
    std::vector<float> in(960);
    speech_qorvak_speech_process(h.t, in.data(), in.data(), 959, in.data());
    QKProcessTask* other = speech_qorvak_new_qktask(nullptr, true);
    speech_qorvak_delete_qktask(other);
    // Turned on again because the setting is not tied to this handle; the last check, and tests
    // that run later, need the messages.
    speech_qorvak_set_enable_log(h.t, true);
  });
  // Only the standard-output echo of found configuration numbers remains.
  EXPECT_FALSE(has(log, "QORVAK_NS_FRONT")) << log;
  EXPECT_TRUE(has(logged([&] { speech_qorvak_lib_ver(nullptr); }), "Find error qkTask!"));
}

}  // namespace
