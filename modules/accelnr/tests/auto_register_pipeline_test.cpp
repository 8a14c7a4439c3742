// Voice-ID self-registration through the module host at 48 kHz with
// 480-sample frames: the plug-in, QorvakNeuro and QorvakVoiceId as built,
// with generated networks (type 30 whose voice value follows a DC level on
// the second microphone, the type-13 noise suppression, the mode-22 chunk
// embedding and the encrypted mode-41 final embedding) or the CPU network's
// parameter file, and the capture engine's callback registered as a process
// address.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ModuleApi.h"
#include "ModuleManager.h"
#include "ProcessAddress.h"
#include "ir_writer.h"
#include "log_capture.h"
#include "model_crypt.h"
#include "platform/paths.h"
#include "qorvak_fft.h"
#include "sv_fixtures.h"
#include "test_root.h"
#include "../../common/tests/chain_document.h"
#include "../../common/tests/output_sink.h"

namespace {

constexpr int kRate = 48000, kFrame = 480, kMics = 2;
constexpr float kDc = 0.1f;  // second microphone while the talker speaks
constexpr const char* kKeyHex = "000102030405060708090A0B0C0D0E0F";

std::vector<float> values(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& f : v) {
    x = x * 1664525u + 1013904223u;
    f = float(int(x >> 9) % 2001 - 1000) / 1000.0f;
  }
  return v;
}

// Rows `from` .. from + n - 1 of an identity: MatMul with it picks n floats.
std::vector<float> picker(size_t rows, size_t from, size_t n, float scale) {
  std::vector<float> m(rows * n, 0.0f);
  for (size_t j = 0; j < n; ++j) m[(from + j) * n + j] = scale;
  return m;
}

// The view's DC value of a frame whose window holds the DC level throughout.
float full_window_dc() {
  StftState* s = qorvak_stft_create();
  qorvak_stft_init(s, 2 * kFrame, 1, kFrame);
  std::vector<float> x(kFrame, kDc), spec(2 * kFrame + 2);
  qorvak_time_to_frequency(s, x.data(), kFrame, spec.data(), nullptr);
  qorvak_time_to_frequency(s, x.data(), kFrame, spec.data(), nullptr);
  qorvak_stft_release(s);
  return std::fabs(spec[0]) / 3.0f;  // the 16 kHz view of a 48 kHz spectrum
}

// Type 30: the newest channel-0 frame doubled, and a voice value of 1 when
// the newest channel-1 DC value is near its full-window level, else 0.
void write_type30(const std::string& stem) {
  irtest::IrWriter w;
  auto x = w.parameter("in_feat_i", {1, 3220});
  w.parameter("config_in", {1, 3});
  auto spec = w.op("MatMul", {x, w.constant(picker(3220, 1288, 322, 2.0f), {3220, 322})});
  w.name(spec, {"est_spec"});
  w.result(spec);
  const float d = full_window_dc();
  auto dc = w.op("Abs", {w.op("MatMul", {x, w.constant(picker(3220, 1610 + 1288, 1, 1.0f), {3220, 1})})});
  auto v = w.op("Multiply", {w.op("Subtract", {dc, w.constant({0.75f * d}, {1, 1})}), w.constant({8.0f / d}, {1, 1})});
  auto vad = w.op("Clamp", {v}, {{"min", "0"}, {"max", "1"}});
  w.name(vad, {"est_vad"});
  w.result(vad);
  w.save(stem);
}

// Type 13: half the newest channel-0 frame.
void write_type13(const std::string& stem) {
  irtest::IrWriter w;
  auto x = w.parameter("feat", {1, 3220});
  w.parameter("config_i", {1, 19});
  auto spec = w.op("MatMul", {x, w.constant(picker(3220, 1288, 322, 0.5f), {3220, 322})});
  w.name(spec, {"spec"});
  w.result(spec);
  w.save(stem);
}

// Modes 22 and 41: a fixed embedding whatever the audio.
std::string write_embedding(const std::string& stem, int frames, const std::vector<float>& em) {
  irtest::IrWriter w;
  w.parameter("anchor_spec", {1, size_t(frames), 322});
  w.parameter("anchor_rms", {1, size_t(frames), 160});
  auto c = w.constant(em, {1, 192});
  auto y = w.op("Multiply", {c, w.constant(std::vector<float>(192, 1.0f), {1, 192})});
  w.name(y, {"embedding_mean"});
  w.result(y);
  return w.save(stem);
}

struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<float>> data;
  std::vector<std::thread::id> threads;
  std::vector<int> args;
  size_t count() {
    std::lock_guard<std::mutex> lk(mu);
    return data.size();
  }
};
Calls* g_calls = nullptr;

int apo_callback(int type, int mode, uint64_t value) {
  std::lock_guard<std::mutex> lk(g_calls->mu);
  g_calls->args.push_back(type * 100 + mode);
  const float* p = reinterpret_cast<const float*>(uintptr_t(value));
  g_calls->data.emplace_back(p, p + 512);
  g_calls->threads.push_back(std::this_thread::get_id());
  g_calls->cv.notify_all();
  return 0;
}

std::string document(const std::string& module_param) {
  return qk::modtest::mic_chain_document("qorvak_accelnr", kRate, module_param);
}

using Sink = qk::modtest::OutputSink;

class AutoRegisterPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = &calls;
    setenv("QORVAK_NEURO_MODEL_KEY", kKeyHex, 1);
    dir = root.path() + "/models";
    platform::make_dirs(dir);
    write_type30(dir + "/main");
    write_type13(dir + "/QOR_NS_DM_C");
    write_embedding(dir + "/QOR_EX_1T_750_EM_M_a", 750, chunk_em);
    cb = uint64_t(reinterpret_cast<uintptr_t>(&apo_callback));
    ASSERT_TRUE(qk_addr_register(cb, 1, QK_ADDR_CALLBACK));
  }
  void TearDown() override {
    qk_addr_unregister(cb);
    unsetenv("QORVAK_NEURO_MODEL_KEY");
    g_calls = nullptr;
  }
  void write_two_stage_model() {
    const std::string plain = write_embedding(dir + "/plain41", 1501, final_em);
    neuro::ModelKey key;
    ASSERT_TRUE(neuro::model_key(key));
    ASSERT_TRUE(neuro::encrypt_model_file(plain.c_str(), (dir + "/QOR_EX_EM_V6_M.crypt").c_str(), key.data()));
    ASSERT_TRUE(neuro::encrypt_model_file((dir + "/plain41.bin").c_str(), (dir + "/QOR_EX_EM_V6_M.wcrypt").c_str(),
                                          key.data()));
    std::remove(plain.c_str());
    std::remove((dir + "/plain41.bin").c_str());
  }
  void start() {
    mm = module_manager_create(
        document(R"({"qorvak_accelnr": {"model_lists": [{"model_path": ")" + dir +
                 R"(/main.xml", "model_type": 30}], "current_model_type": 30, "apo_callback": )" +
                 std::to_string(cb) + "}}")
            .c_str(),
        0);
    ASSERT_NE(module_manager_get_frame_buffer_point(mm), nullptr) << log.text();
    module_manager_register_output_frame_callback(mm, Sink::cb, &sink);
  }
  // n frames of a 1 kHz tone on the first microphone, the DC level on the
  // second when voiced. A frame counts as voiced when it and the one before
  // carry the level: the first of a voiced run does not.
  void feed(int n, bool voiced) {
    std::vector<float> mic(kMics * kFrame);
    ModuleFrameInput frame{mic.data(), nullptr, 0, 0};
    for (int k = 0; k < n; ++k, ++t) {
      for (int i = 0; i < kFrame; ++i) {
        mic[size_t(i)] = 0.2f * std::sin(2.0f * float(M_PI) * 1000.0f * float(t * kFrame + i) / kRate);
        mic[size_t(kFrame + i)] = voiced ? kDc : 0.0f;
        in0.push_back(mic[size_t(i)]);
      }
      module_manager_process_frame(mm, &frame);
    }
  }
  bool wait_calls(size_t n, int ms = 60000) {
    std::unique_lock<std::mutex> lk(calls.mu);
    return calls.cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return calls.data.size() >= n; });
  }
  bool wait_log(const std::string& s, size_t times, int ms = 60000) {
    for (int i = 0; i < ms / 5; ++i) {
      if (occurrences(s) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The worker takes a chunk only when it has finished the one before: the
  // n-th chunk is fed after the worker is back at its wait n times.
  bool wait_worker_waiting(size_t times) { return wait_log("Thread in threadFlag", times); }
  size_t occurrences(const std::string& s) {
    const std::string text = log.text();
    size_t n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
    return n;
  }

  qktest::ScopedRoot root;
  LogCapture log{LOG_INFO};
  Calls calls;
  Sink sink{kMics, kFrame};
  ModuleManager* mm = nullptr;
  std::string dir;
  uint64_t cb = 0;
  int t = 0;
  std::vector<float> in0;
  std::vector<float> chunk_em = values(192, 1), final_em = values(192, 2);
};

// Version 2: chunks through mode 22, the final embedding through the
// encrypted mode-41 model; one callback from the worker, none again, and an
// update selecting type 30 revives nothing.
TEST_F(AutoRegisterPipeline, VersionTwoRegistersOnce) {
  write_two_stage_model();
  start();
  feed(3, false);
  feed(1 + 400, true);
  feed(40, false);  // unvoiced: neither counted nor resetting
  feed(1 + 350, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(occurrences("process..."), 0u);
  feed(1, true);  // the 751st voiced frame
  ASSERT_TRUE(wait_log("process...", 1));
  ASSERT_TRUE(wait_worker_waiting(2));
  feed(751, true);
  ASSERT_TRUE(wait_calls(1));
  EXPECT_NE(calls.threads[0], std::this_thread::get_id());
  EXPECT_EQ(calls.args[0], 30);  // (0, 30)
  std::vector<float> want(512, 0.0f);
  std::copy(final_em.begin(), final_em.end(), want.begin());
  for (size_t i = 0; i < 512; ++i) ASSERT_NEAR(calls.data[0][i], want[i], 1e-6f) << i;
  EXPECT_TRUE(log.has("speaker extraction 2-stage model file path"));
  EXPECT_TRUE(log.has("extract embedding version [ 2 ]"));

  ASSERT_TRUE(wait_log("self-learning voiceid thread break...", 1));
  module_manager_update_param(mm, R"({"qorvak_accelnr": {"current_model_type": 30}})", 0);
  ASSERT_TRUE(wait_log("self-learning voiceid thread break...", 2));
  feed(1600, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  module_manager_release(mm);
  EXPECT_EQ(calls.count(), 1u);

  // The output is the noise-suppression network's (half the first
  // microphone), the same on both channels.
  ASSERT_EQ(sink.ch[0].size(), in0.size());
  EXPECT_EQ(sink.ch[0], sink.ch[1]);
  double err = 0.0, energy = 0.0;
  for (size_t i = 20 * kFrame; i < in0.size(); ++i) {
    err += std::pow(double(sink.ch[0][i]) - 0.5 * in0[i - kFrame], 2.0);
    energy += std::pow(0.5 * double(in0[i]), 2.0);
  }
  EXPECT_LT(std::sqrt(err / energy), 0.02);
}

// Version 1: no two-stage model, the CPU network's parameter file beside the
// model; its 512-float embedding comes out L2-normalised.
TEST_F(AutoRegisterPipeline, VersionOneUsesTheParameterFile) {
  svtest::write_block(dir + "/QOR_SE_DMIC_C.dat", svtest::make_block(7));
  start();
  feed(3, false);
  feed(1 + 751, true);
  ASSERT_TRUE(wait_worker_waiting(2));
  feed(751, true);
  ASSERT_TRUE(wait_calls(1, 300000));
  module_manager_release(mm);
  EXPECT_TRUE(log.has("extract embedding version [ 1 ]"));
  ASSERT_EQ(calls.count(), 1u);
  double norm = 0.0;
  for (float v : calls.data[0]) {
    ASSERT_TRUE(std::isfinite(v));
    norm += double(v) * v;
  }
  EXPECT_NEAR(norm, 1.0, 1e-3);
}

// Releasing the module while the worker extracts waits for it.
TEST_F(AutoRegisterPipeline, ReleaseDuringExtraction) {
  write_two_stage_model();
  start();
  feed(3, false);
  feed(1 + 751, true);
  ASSERT_TRUE(wait_log("process...", 1));
  module_manager_release(mm);
  EXPECT_TRUE(log.has("~SpeakerExtractionAutoRegisterStrategy : extractThread.join()"));
  EXPECT_EQ(calls.count(), 0u);
}

}  // namespace
