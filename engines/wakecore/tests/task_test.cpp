// The keyword engine's task through its flat functions, loaded with
// RTLD_LOCAL: handle checks, configuration, the synchronous path against
// the engine driven directly, the delay line, the queue methods and the
// state machine with its error callback.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qorvak_wakecore_task.h"
#include "speech_task.h"
#include "test_root.h"
#include "captured_stdout.h"

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;
using qktest::logged;

namespace {

// The library's functions, looked up by name.
struct Lib {
  // A failed load leaves h and every function pointer null, so the fixture checks h before a test
  // body calls through them. RTLD_LOCAL keeps the library's symbols out of the global scope, which
  // is why each one is fetched with dlsym.
  Lib() {
    h = dlopen((qktest::bin_dir() + "/qorvak_wakecore.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return;
// Each member has the name of the function it points to, so the leading :: is needed to reach the
// header's declaration for the type. The same token, turned into a string, is the exported name to
// look up.
#define QK_SYM(name) name = reinterpret_cast<decltype(&::name)>(dlsym(h, #name))
    QK_SYM(qorvak_new_qktask);
    QK_SYM(qorvak_delete_qktask);
    QK_SYM(qorvak_audio_process);
    QK_SYM(qorvak_lib_ver);
    QK_SYM(qorvak_load_config);
    QK_SYM(qorvak_load_params);
    QK_SYM(qorvak_read_buffer);
    QK_SYM(qorvak_set_delay_samples);
    QK_SYM(qorvak_set_samplerate);
    QK_SYM(qorvak_set_channels);
    QK_SYM(qorvak_set_error_callback);
    QK_SYM(qorvak_set_mask_value);
    QK_SYM(qorvak_set_noise_suppress_db);
    QK_SYM(qorvak_set_scene_mode);
    QK_SYM(qorvak_start_task);
    QK_SYM(qorvak_stop_task);
    QK_SYM(qorvak_write_audio);
    QK_SYM(qorvak_write_farend_audio);
    QK_SYM(qorvak_aiot_init);
    QK_SYM(qorvak_aiot_test);
    QK_SYM(qorvak_aiot_free);
#undef QK_SYM
  }
  // The function pointers dangle after this, so a task must be deleted before its Lib is
  // destroyed; the fixture's TearDown does that.
  ~Lib() {
    if (h) dlclose(h);
  }
  void* h = nullptr;
  decltype(&::qorvak_new_qktask) qorvak_new_qktask = nullptr;
  decltype(&::qorvak_delete_qktask) qorvak_delete_qktask = nullptr;
  decltype(&::qorvak_audio_process) qorvak_audio_process = nullptr;
  decltype(&::qorvak_lib_ver) qorvak_lib_ver = nullptr;
  decltype(&::qorvak_load_config) qorvak_load_config = nullptr;
  decltype(&::qorvak_load_params) qorvak_load_params = nullptr;
  decltype(&::qorvak_read_buffer) qorvak_read_buffer = nullptr;
  decltype(&::qorvak_set_delay_samples) qorvak_set_delay_samples = nullptr;
  decltype(&::qorvak_set_samplerate) qorvak_set_samplerate = nullptr;
  decltype(&::qorvak_set_channels) qorvak_set_channels = nullptr;
  decltype(&::qorvak_set_error_callback) qorvak_set_error_callback = nullptr;
  decltype(&::qorvak_set_mask_value) qorvak_set_mask_value = nullptr;
  decltype(&::qorvak_set_noise_suppress_db) qorvak_set_noise_suppress_db = nullptr;
  decltype(&::qorvak_set_scene_mode) qorvak_set_scene_mode = nullptr;
  decltype(&::qorvak_start_task) qorvak_start_task = nullptr;
  decltype(&::qorvak_stop_task) qorvak_stop_task = nullptr;
  decltype(&::qorvak_write_audio) qorvak_write_audio = nullptr;
  decltype(&::qorvak_write_farend_audio) qorvak_write_farend_audio = nullptr;
  decltype(&::qorvak_aiot_init) qorvak_aiot_init = nullptr;
  decltype(&::qorvak_aiot_test) qorvak_aiot_test = nullptr;
  decltype(&::qorvak_aiot_free) qorvak_aiot_free = nullptr;
};

// Googletest builds a new fixture for each test, so each one gets its own state root, Lib object
// and task handle.
class WakeTask : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body but still run TearDown, which then
  // finds t null.
  void SetUp() override { ASSERT_NE(lib.h, nullptr) << dlerror(); }
  // Whatever t holds at the end is deleted here. A test that deletes its task must therefore put a
  // new one into t.
  void TearDown() override {
    if (t) logged([&] { lib.qorvak_delete_qktask(t); });
  }
  // Ownership goes to t, and a second call overwrites it, so delete the earlier task first. The
  // captured log is dropped; a test that needs the creation log calls the library function itself.
  QKProcessTask* make(int sync = 1) {
    logged([&] { t = lib.qorvak_new_qktask(nullptr, sync); });
    return t;
  }
  // Declared before lib so that the root is active when the library loads and still there when it
  // is closed, because members are destroyed in reverse order.
  qktest::ScopedRoot root;
  Lib lib;
  QKProcessTask* t = nullptr;
};

// The seed makes the samples repeatable within a build, and different seeds give the near and far
// signals different contents.
std::vector<float> noise(size_t n, unsigned seed, float amp = 0.1f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amp, amp);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Runs the same seven calls on a null handle, a live handle with a wrong tag and a handle already
// deleted. Each call must return its failure value and log one error line.
TEST_F(WakeTask, BadHandlesAreRefused) {
  ASSERT_TRUE(make());
  QKProcessTask* deleted = lib.qorvak_new_qktask(nullptr, 1);
  logged([&] { EXPECT_TRUE(lib.qorvak_delete_qktask(deleted)); });
  float buf[320] = {};
  for (QKProcessTask* h : {static_cast<QKProcessTask*>(nullptr), t, deleted}) {
    // The write goes to t on every pass, never to the handle under test when that is null or
    // deleted. Only the pass with h == t sees 4236; the others put back 4237, the accepted value.
    t->tag = h == t ? 4236 : 4237;  // a live handle with another tag
    const std::string log = logged([&] {
      EXPECT_STREQ(lib.qorvak_lib_ver(h), "error qkTask pointer");
      EXPECT_FALSE(lib.qorvak_start_task(h));
      EXPECT_FALSE(lib.qorvak_stop_task(h, 1));
      EXPECT_FALSE(lib.qorvak_audio_process(h, buf, buf, 320, buf, 1));
      EXPECT_FALSE(lib.qorvak_load_params(h, "{}"));
      EXPECT_EQ(lib.qorvak_read_buffer(h, buf, 4, nullptr, nullptr, true), 0u);
      EXPECT_FALSE(lib.qorvak_delete_qktask(h));
    });
    // One line for each of the seven calls above; adding or removing a call there changes this
    // number.
    EXPECT_EQ(qktest::count_of(log, "Find error qkTask!"), 7);
  }
  // The refused delete left t alive. With its tag restored it must work again here, and TearDown
  // can delete it.
  t->tag = 4237;
  EXPECT_STRNE(lib.qorvak_lib_ver(t), "error qkTask pointer");
}

// The synchronous path is the engine on the interleaved 4-channel frame,
// each output sample on both channels.
TEST_F(WakeTask, SyncPathEqualsTheEngine) {
  ASSERT_TRUE(make());
  AiotHandle* e = nullptr;
  logged([&] { e = lib.qorvak_aiot_init(); });
  ASSERT_TRUE(e);
  // Twenty blocks of 320 values, each holding 160 stereo pairs. Both sides start fresh and get the
  // same blocks in the same order, as the engine may carry state from one frame to the next.
  const std::vector<float> near = noise(320 * 20, 1), far = noise(320 * 20, 2);
  std::string log = logged([&] {
    for (int f = 0; f < 20; ++f) {
      float out[320], in[640], ref[160];
      ASSERT_TRUE(lib.qorvak_audio_process(t, &near[320 * f], &far[320 * f], 320, out, f + 1));
      // Pairs from the two stereo inputs become groups of four: near, near, far, far. For f = 1
      // and i = 2, near[324] and near[325] go to in[8] and in[9], and far[324] and far[325] to
      // in[10] and in[11].
      for (int i = 0; i < 160; ++i) {
        in[4 * i] = near[320 * f + 2 * i];
        in[4 * i + 1] = near[320 * f + 2 * i + 1];
        in[4 * i + 2] = far[320 * f + 2 * i];
        in[4 * i + 3] = far[320 * f + 2 * i + 1];
      }
      ASSERT_EQ(lib.qorvak_aiot_test(e, in, 640, ref, 1, f + 1), 1);
      for (int i = 0; i < 160; ++i) {
        // Compared without a tolerance, since both results come from the same library code on the
        // same input. The engine gives 160 mono samples, and sample i appears at out[2i] and
        // out[2i + 1].
        ASSERT_EQ(out[2 * i], ref[i]) << f << " " << i;
        ASSERT_EQ(out[2 * i + 1], ref[i]) << f << " " << i;
      }
    }
    lib.qorvak_aiot_free(e);
  });
}

TEST_F(WakeTask, SyncPathRefusals) {
  ASSERT_TRUE(make());
  // The value 5 occurs nowhere in the input, so it tells an output left untouched from one that
  // was zeroed or copied.
  std::vector<float> in(1920, 0.2f), out(1920, 5.0f);
  // 318 is one stereo pair short of the accepted block. The log must contain 320 once and the
  // output must stay as it was.
  std::string log = logged([&] { lib.qorvak_audio_process(t, in.data(), in.data(), 318, out.data(), 1); });
  EXPECT_EQ(qktest::count_of(log, "320"), 1) << log;
  for (float v : out) ASSERT_EQ(v, 5.0f);
  // At 48 kHz a 10 ms stereo block is 960 values. Here the output is overwritten with zeros,
  // unlike the wrong-size case, which leaves it alone.
  logged([&] { lib.qorvak_set_samplerate(t, 48000); });
  logged([&] { lib.qorvak_audio_process(t, in.data(), in.data(), 960, out.data(), 1); });
  for (int i = 0; i < 960; ++i) ASSERT_EQ(out[i], 0.0f);
  // Deleted first because make() overwrites t. The replacement is created with sync off, and the
  // synchronous call on it must log how to create the task instead.
  logged([&] { lib.qorvak_delete_qktask(t); });
  ASSERT_TRUE(make(0));
  log = logged([&] { lib.qorvak_audio_process(t, in.data(), in.data(), 320, out.data(), 1); });
  EXPECT_EQ(qktest::count_of(log, "you must call qorvak_new_qktask(), set isSync for true"), 1);
}

// With a delay of 320 values the first block is the start noise: the
// engine then sees (0..0.018) instead of the caller's loud block.
TEST_F(WakeTask, DelayLine) {
  ASSERT_TRUE(make());
  std::string log = logged([&] {
    // The limit is exclusive: 19200 must leave no trace in the log, while 19199 is taken. The last
    // call sets the delay used below, 320 values or one block.
    lib.qorvak_set_delay_samples(t, 19200);
    lib.qorvak_set_delay_samples(t, 19199);
    lib.qorvak_set_delay_samples(t, 320);
  });
  EXPECT_EQ(qktest::count_of(log, "set delay samples : 19199"), 1);
  EXPECT_EQ(qktest::count_of(log, "19200"), 0);
  logged([&] { ASSERT_TRUE(lib.qorvak_start_task(t)); });
  // The caller's audio reaches the engine one block late: the task's output
  // follows an engine fed the shifted blocks (a first block of silence in
  // place of the small start values), not the unshifted ones.
  constexpr int kBlocks = 20;
  // The far end is silent, so channels 2 and 3 of both engine inputs can keep their initial zeros.
  const std::vector<float> near = noise(320 * kBlocks, 5, 0.5f), far(320 * kBlocks, 0.0f);
  std::vector<float> task_out(320 * kBlocks), shifted(160 * kBlocks), unshifted(160 * kBlocks);
  logged([&] {
    AiotHandle* e1 = lib.qorvak_aiot_init();
    AiotHandle* e2 = lib.qorvak_aiot_init();
    float in1[640] = {}, in2[640] = {};
    for (int f = 0; f < kBlocks; ++f) {
      lib.qorvak_audio_process(t, &near[320 * f], &far[320 * f], 320, &task_out[320 * f], f + 100);
      for (int i = 0; i < 160; ++i) {
        // For f = 3 the shifted engine gets near[640 + 2i], which is block 2, while the unshifted
        // one gets block 3.
        in1[4 * i] = f == 0 ? 0.0f : near[320 * (f - 1) + 2 * i];
        in1[4 * i + 1] = f == 0 ? 0.0f : near[320 * (f - 1) + 2 * i + 1];
        in2[4 * i] = near[320 * f + 2 * i];
        in2[4 * i + 1] = near[320 * f + 2 * i + 1];
      }
      lib.qorvak_aiot_test(e1, in1, 640, &shifted[160 * f], 1, f + 100);
      lib.qorvak_aiot_test(e2, in2, 640, &unshifted[160 * f], 1, f + 100);
    }
    lib.qorvak_aiot_free(e1);
    lib.qorvak_aiot_free(e2);
  });
  double d_shifted = 0, d_unshifted = 0;
  // Skips the first five blocks, 800 mono samples, because the task began with small start values
  // where the shifted engine had zeros. The left channel of the remaining 2400 samples is
  // compared.
  for (int i = 160 * 5; i < 160 * kBlocks; ++i) {
    const double v = task_out[2 * i];
    d_shifted += (v - shifted[i]) * (v - shifted[i]);
    d_unshifted += (v - unshifted[i]) * (v - unshifted[i]);
  }
  // The task must be at least ten times closer, in squared error, to the shifted engine. The
  // strict comparison also fails when all outputs are silent, since 0 is not less than 0.
  EXPECT_LT(d_shifted, 0.1 * d_unshifted);
}

// One row of the parameter table: the JSON text, the expected return value and how many "not
// found" lines the log must hold.
struct ParamCase {
  const char* text;
  bool result;
  int not_found;
  const char* expect;  // logged when not null
};

TEST_F(WakeTask, LoadParamsTable) {
  ASSERT_TRUE(make());
  // Nine fields are looked up, so one match leaves 8 reports and two leave 7. A field of the wrong
  // type counts as missing: ns_en given as 1 is not a boolean, hence 9. Missing fields do not make
  // the load fail. The gain 6.7 comes out as 6, cut and not rounded. Text that does not parse, or
  // whose top level is an array, fails before any field is reported.
  const ParamCase cases[] = {
      {R"({"kws_2mic_agc_maxgain": 6.7})", true, 8, "agc_maxgain=6.000000"},
      {R"({"kws_2mic_ns_en": 1})", true, 9, "not found kws_2mic_ns_en field!!!"},
      {R"({"kws_2mic_bf_gamma": 0.5, "kws_2mic_ns_en": false})", true, 7, "ns_en=0"},
      {R"({"kws_2mic_agc_maxgain": )", false, 0, "input json file parse error"},
      {R"([1, 2])", false, 0, nullptr},
  };
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as the opposite of the expected result, so the check passes only if the call really
    // assigned it.
    bool r = !c.result;
    const std::string log = logged([&] { r = lib.qorvak_load_params(t, c.text); });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(qktest::count_of(log, "not found "), c.not_found) << log;
    if (c.expect) { EXPECT_NE(log.find(c.expect), std::string::npos) << log; }
    if (!c.result) { EXPECT_EQ(qktest::count_of(log, "aiot ptr="), 0) << log; }  // the engine is untouched
  }
}

TEST_F(WakeTask, ConfigurationFileIsApplied) {
  const auto folder = std::filesystem::path(root.path()) / "C/Windows/System32/QorvakConfig";
  std::filesystem::create_directories(folder);
  // File b is written before a with a different gain, so the log shows which one was used: 7 means
  // a, 3 would mean b. Both must exist before the task is created, since creation reads the
  // configuration.
  qktest::write_file((folder / "QOR_CG_b.json").string(), R"({"kws_2mic_agc_maxgain": 3})");
  qktest::write_file((folder / "QOR_CG_a.json").string(), R"({"kws_2mic_agc_maxgain": 7, "kws_2mic_mask_min": 0.25})");
  std::string log;
  log = logged([&] { t = lib.qorvak_new_qktask(nullptr, 1); });
  ASSERT_TRUE(t);
  EXPECT_NE(log.find("QOR_CG_a.json"), std::string::npos) << log;
  EXPECT_NE(log.find("agc_maxgain=7.000000"), std::string::npos) << log;
  EXPECT_NE(log.find("mask_min=0.250000"), std::string::npos) << log;
}

// Creation still returns a task when there is no configuration. The failure shows only as one log
// line, and the line that marks parameters reaching the engine is absent.
TEST_F(WakeTask, MissingConfigurationFailsWithItsLine) {
  std::string log = logged([&] { t = lib.qorvak_new_qktask(nullptr, 1); });
  ASSERT_TRUE(t);
  EXPECT_EQ(qktest::count_of(log, "input json file is error: "), 1) << log;
  EXPECT_EQ(qktest::count_of(log, "aiot ptr="), 0);
}

TEST_F(WakeTask, Setters) {
  ASSERT_TRUE(make());
  logged([&] {
    EXPECT_FALSE(lib.qorvak_set_scene_mode(t, 2));
    EXPECT_TRUE(lib.qorvak_set_scene_mode(t, 1));
    // -41 and 1 lie just outside the accepted range; -40 and 0 are its ends and are both included.
    EXPECT_FALSE(lib.qorvak_set_noise_suppress_db(t, -41));
    EXPECT_FALSE(lib.qorvak_set_noise_suppress_db(t, 1));
    EXPECT_TRUE(lib.qorvak_set_noise_suppress_db(t, -40));
    EXPECT_TRUE(lib.qorvak_set_noise_suppress_db(t, 0));
    EXPECT_TRUE(lib.qorvak_set_mask_value(t, 1.0f));
    EXPECT_FALSE(lib.qorvak_set_mask_value(t, 1.5f));
    // NaN compares false with everything, so a test for "below the minimum or above the maximum"
    // alone would let it through.
    EXPECT_FALSE(lib.qorvak_set_mask_value(t, std::nanf("")));
  });
}

// The error callback of the state table; one that calls back into the task
// must not deadlock.
Lib* g_lib = nullptr;
// The callback receives only a type and a text, with no user pointer, so it finds the library and
// the task through these globals.
QKProcessTask* g_task = nullptr;
std::vector<std::string> g_errors;
// Records the numeric type and the text as one string, then calls a setter on the same task while
// the failing call is still in progress. With the globals null it only records.
void on_error(ProcessErrorType type, const char* text) {
  g_errors.push_back(std::to_string(type) + " " + text);
  if (g_lib && g_task) g_lib->qorvak_set_mask_value(g_task, 0.5f);
}

TEST_F(WakeTask, StateTable) {
  ASSERT_TRUE(make());
  g_lib = &lib;
  g_task = t;
  g_errors.clear();
  logged([&] {
    EXPECT_TRUE(lib.qorvak_set_error_callback(t, on_error));
    // The return value is true even though the stop is refused, so only the callback reveals the
    // refusal.
    EXPECT_TRUE(lib.qorvak_stop_task(t, 0));  // state 2: refused through the callback
    EXPECT_TRUE(lib.qorvak_start_task(t));
    EXPECT_FALSE(lib.qorvak_start_task(t));   // 3
    EXPECT_TRUE(lib.qorvak_stop_task(t, 0));  // 3 -> 4
    EXPECT_FALSE(lib.qorvak_start_task(t));   // 4
    const float x[320] = {};
    EXPECT_TRUE(lib.qorvak_write_audio(t, x, 320));  // refused inside: not started
  });
  // Cleared before the task is deleted further down, so that the callback cannot reach a stale
  // handle.
  g_lib = nullptr;
  g_task = nullptr;
  // One error each, in order, from the stop before any start, the second start, the start in state
  // 4 and the write after the stop.
  ASSERT_EQ(g_errors.size(), 4u);
  EXPECT_EQ(g_errors[0], "2 stopTask: state != QKProcessStartState, you should start task first...");
  EXPECT_EQ(g_errors[1], "2 startTask: state != QKProcessLoadedState or QKProcessStoppedState");
  EXPECT_EQ(g_errors[3], "2 writeAudio: state != QKProcessStartState");
  // stop with flush from 3 reaches 5, from which a start is accepted.
  logged([&] {
    lib.qorvak_delete_qktask(t);
    t = lib.qorvak_new_qktask(nullptr, 1);
    EXPECT_TRUE(lib.qorvak_start_task(t));
    EXPECT_TRUE(lib.qorvak_stop_task(t, 1));
    EXPECT_TRUE(lib.qorvak_start_task(t));
  });
}

// The queues refuse what does not fit instead of waiting, and the task
// still stops and starts; far-end values enter their queue divided by 10,
// also in the largest write (14400 values at 48 kHz).
TEST_F(WakeTask, QueuesNeverHang) {
  ASSERT_TRUE(make());
  logged([&] {
    lib.qorvak_set_samplerate(t, 48000);
    ASSERT_TRUE(lib.qorvak_start_task(t));
  });
  const std::vector<float> ones(14400, 1.0f);
  std::string log = logged([&] {
    // Offers 12 x 14400 = 172800 values to each queue, more than either can hold. Reaching the end
    // of the loop is part of the check, because a write that waited for room would hang the test.
    for (int i = 0; i < 12; ++i) {
      lib.qorvak_write_farend_audio(t, ones.data(), ones.size());
      lib.qorvak_write_audio(t, ones.data(), ones.size());
    }
  });
  EXPECT_GE(qktest::count_of(log, "farendQue is full"), 1);
  EXPECT_GE(qktest::count_of(log, "inputQue is full"), 1);
  logged([&] {
    EXPECT_TRUE(lib.qorvak_stop_task(t, 1));
    EXPECT_TRUE(lib.qorvak_start_task(t));
    lib.qorvak_write_farend_audio(t, ones.data(), 14400);
  });
  // Nothing consumes "farendQue": what the write left there is read through
  // the shared task behind the handle.
  auto* shared = reinterpret_cast<qk::eng::SpeechTask*>(t->imp);
  // Filled with -1 so that a position the read left unwritten fails the comparison. len goes in as
  // the capacity and comes back as the number of values read.
  std::vector<float> far(14400, -1.0f);
  size_t len = far.size();
  shared->farendQue().readAvailable(far.data(), &len);
  ASSERT_EQ(len, 14400u);
  for (size_t i = 0; i < len; ++i) ASSERT_EQ(far[i], 1.0f / 10.0f) << i;
  // readBuffer: padded with zeros, and a huge request stays in bounds.
  std::vector<float> out(2 * 150000, 9.0f);
  bool eos = true, padded = false;
  size_t n = 0;
  // No near audio was written since the restart, so all 8 values are padding, and the returned
  // count includes them. The buffer held 9 before, which proves the zeros were written.
  logged([&] { n = lib.qorvak_read_buffer(t, out.data(), 8, &eos, &padded, true); });
  EXPECT_EQ(n, 8u);
  EXPECT_TRUE(padded);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 0.0f);
  // Asks for 300000 values at once; the count returned must not exceed what the buffer holds.
  logged([&] { n = lib.qorvak_read_buffer(t, out.data(), out.size(), &eos, &padded, true); });
  EXPECT_LE(n, out.size());
}

}  // namespace
