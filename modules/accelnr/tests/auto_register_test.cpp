// Voice-ID self-registration (model type 30): the registrar's comparison,
// slots and final extraction against a scripted QorvakVoiceId, and the
// strategy inside the module object with scripted networks: collection and
// hand-over, the output path, the worker thread and its end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ProcessAddress.h"
#include "SpeakerExtractionAutoRegisterStrategy.h"
#include "accelnr_test_util.h"
#include "neuro_log.h"
#include "qorvak_neuro.h"
#include "test_root.h"

namespace {

using namespace accelnrtest;
using qk::accelnr::SpeakerExtractionAutoRegisterStrategy;
using qk::accelnr::VoiceIdLibrary;
using qk::accelnr::VoiceRegistrar;

constexpr size_t kChunk = size_t(VoiceRegistrar::kChunkFrames) * VoiceRegistrar::kFrame;

// ---- scripted QorvakVoiceId -------------------------------------------------

struct FakeVoiceId {
  std::mutex mu;
  std::vector<std::vector<float>> chunk_answers;  // type-4 embeddings, in order
  size_t next = 0;
  std::vector<float> final_answer = std::vector<float>(512, 0.25f);
  int chunk_calls = 0, final_calls = 0, init_calls = 0, release_calls = 0;
  std::vector<int> frames, rates;
  std::vector<std::string> paths;
  float final_first = 0.0f, final_second = 0.0f;  // pcm[0] and pcm[kChunk] of the final call
  int32_t init_norm_type = 0;
  // Extraction of a chunk waits until `release_chunk` (when `hold` is set).
  bool hold = false, entered = false, release_chunk = false, left = false;
  std::condition_variable cv;
};
FakeVoiceId* g_vid = nullptr;

void fake_extract(const char* path, const float* pcm, int rate, int frames, float* em, int type) {
  std::unique_lock<std::mutex> lk(g_vid->mu);
  g_vid->paths.push_back(path);
  g_vid->frames.push_back(frames);
  g_vid->rates.push_back(rate);
  if (type == 4) {
    ++g_vid->chunk_calls;
    g_vid->entered = true;
    g_vid->cv.notify_all();
    if (g_vid->hold) g_vid->cv.wait(lk, [] { return g_vid->release_chunk; });
    const auto& a = g_vid->chunk_answers.empty() ? std::vector<float>(192, 1.0f)
                                                 : g_vid->chunk_answers[std::min(g_vid->next++, g_vid->chunk_answers.size() - 1)];
    std::copy(a.begin(), a.begin() + 192, em);
    g_vid->left = true;
  } else if (type == 6) {
    ++g_vid->final_calls;
    g_vid->final_first = pcm[0];
    g_vid->final_second = pcm[kChunk];
    std::copy(g_vid->final_answer.begin(), g_vid->final_answer.begin() + 192, em);
  }
}

int fake_extract_v1(void* handle, const float* pcm, int rate, int frames, const void*, float* em) {
  std::lock_guard<std::mutex> lk(g_vid->mu);
  ++g_vid->final_calls;
  g_vid->frames.push_back(frames);
  g_vid->rates.push_back(rate);
  g_vid->final_first = pcm[0];
  g_vid->final_second = pcm[kChunk];
  if (handle) std::copy(g_vid->final_answer.begin(), g_vid->final_answer.end(), em);
  return 0;
}

int g_handle_object = 0;
void* fake_init(const void* params) {
  ++g_vid->init_calls;
  std::memcpy(&g_vid->init_norm_type, static_cast<const uint8_t*>(params) + VoiceRegistrar::kSvParamsBytes, 4);
  return &g_handle_object;
}
int fake_release(void*) {
  ++g_vid->release_calls;
  return 0;
}

VoiceIdLibrary fake_library() {
  VoiceIdLibrary lib;
  lib.func_init = fake_init;
  lib.func_extract = fake_extract;
  lib.func_extract_v1 = fake_extract_v1;
  lib.func_release = fake_release;
  return lib;
}

// ---- the capture engine's callback --------------------------------------------

struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> types, modes;
  std::vector<std::vector<float>> data;
  std::vector<std::thread::id> threads;
  size_t count() {
    std::lock_guard<std::mutex> lk(mu);
    return types.size();
  }
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return types.size() >= n; });
  }
};
Calls* g_calls = nullptr;

int record_callback(int type, int mode, uint64_t value) {
  std::lock_guard<std::mutex> lk(g_calls->mu);
  g_calls->types.push_back(type);
  g_calls->modes.push_back(mode);
  const float* p = reinterpret_cast<const float*>(uintptr_t(value));
  g_calls->data.emplace_back(p, p + 512);  // the capture engine copies 512 floats
  g_calls->threads.push_back(std::this_thread::get_id());
  g_calls->cv.notify_all();
  return 0;
}

std::vector<float> unit(int i, float a = 1.0f) {
  std::vector<float> v(192, 0.0f);
  v[size_t(i)] = a;
  return v;
}
std::vector<float> pair(float x, float y) {
  std::vector<float> v(192, 0.0f);
  v[0] = x;
  v[1] = y;
  return v;
}

class Registrar : public ::testing::Test {
 protected:
  void SetUp() override {
    g_vid = &vid;
    g_calls = &calls;
    reg.lib = fake_library();
    reg.callback = record_callback;
    reg.embedding_model_path = "emb";
    reg.two_stage_model_path = "two";
  }
  void TearDown() override {
    g_vid = nullptr;
    g_calls = nullptr;
  }
  // One chunk whose samples are all `marker`.
  bool chunk(float marker) {
    std::fill(handoff.begin(), handoff.begin() + long(kChunk), marker);
    return reg.register_voiceid(handoff.data());
  }

  qktest::ScopedRoot root;
  FakeVoiceId vid;
  Calls calls;
  VoiceRegistrar reg;
  std::vector<float> handoff = std::vector<float>(1501 * 480, 0.0f);
};

// The two chunks' similarity must exceed 0.8; a zero or broken embedding
// never matches.
TEST_F(Registrar, SimilarityDecides) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    std::vector<float> a, b;
    bool registers;
  } cases[] = {
      {"exactly 0.8", pair(5, 0), pair(4, 3), false},
      {"0.81", pair(1, 0), pair(0.81f, std::sqrt(1.0f - 0.81f * 0.81f)), true},
      {"same", unit(3, 2), unit(3, 5), true},
      {"opposite", unit(3), unit(3, -1), false},
      {"zero", unit(3), std::vector<float>(192, 0.0f), false},
      {"nan", unit(3), unit(3, nan), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceRegistrar r;
    r.lib = fake_library();
    r.callback = record_callback;
    vid.chunk_answers = {c.a, c.b};
    vid.next = 0;
    const size_t before = calls.count();
    EXPECT_FALSE(r.register_voiceid(handoff.data()));
    EXPECT_EQ(r.filled, 1);
    EXPECT_EQ(r.register_voiceid(handoff.data()), c.registers);
    EXPECT_EQ(r.registered, c.registers ? 1 : 0);
    EXPECT_EQ(calls.count() - before, c.registers ? 1u : 0u);
    if (!c.registers) { EXPECT_EQ(r.filled, 1); }
  }
}

// Version 2: the final embedding from both chunks' audio (slot A first) with
// the two-stage model; the callback gets (0, 30) and 512 readable floats.
TEST_F(Registrar, FinalExtractionAndCallback) {
  vid.chunk_answers = {unit(0), unit(0)};
  EXPECT_FALSE(chunk(1.0f));
  EXPECT_TRUE(chunk(2.0f));
  ASSERT_EQ(vid.final_calls, 1);
  EXPECT_EQ(vid.final_first, 1.0f);
  EXPECT_EQ(vid.final_second, 2.0f);
  EXPECT_EQ(vid.paths, (std::vector<std::string>{"emb", "emb", "two"}));
  EXPECT_EQ(vid.frames, (std::vector<int>{750, 750, 1500}));
  EXPECT_EQ(vid.rates, (std::vector<int>{48000, 48000, 48000}));
  ASSERT_EQ(calls.count(), 1u);
  EXPECT_EQ(calls.types[0], 0);
  EXPECT_EQ(calls.modes[0], 30);
  std::vector<float> want(512, 0.0f);
  std::fill(want.begin(), want.begin() + 192, 0.25f);
  EXPECT_EQ(calls.data[0], want);
}

// After the 1st failed comparison slot A stays, after the 2nd it becomes the
// newer chunk, after the 3rd it stays again.
TEST_F(Registrar, FailedComparisonsRotateSlotA) {
  vid.chunk_answers = {unit(0), unit(1), unit(2), unit(3), unit(2)};
  EXPECT_FALSE(chunk(10.0f));
  const struct {
    float marker;
    int a_index;
  } steps[] = {{11.0f, 0}, {12.0f, 2}, {13.0f, 2}};
  float a_marker[] = {10.0f, 10.0f, 12.0f, 12.0f};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_FALSE(chunk(steps[i].marker));
    EXPECT_EQ(reg.embedding[0], unit(steps[i].a_index));
    EXPECT_EQ(reg.audio[0][0], a_marker[i + 1]);
    EXPECT_EQ(reg.filled, 1);
  }
  EXPECT_TRUE(chunk(14.0f));
  EXPECT_EQ(vid.final_first, 12.0f);
  EXPECT_EQ(vid.final_second, 14.0f);
}

// A final embedding that is all zeros or not finite is not handed over: no
// callback, not registered, and the next chunk is compared with slot A again.
TEST_F(Registrar, UnusableFinalEmbeddingRegistersNothing) {
  for (float bad : {0.0f, std::nanf(""), INFINITY}) {
    SCOPED_TRACE(bad);
    VoiceRegistrar r;
    r.lib = fake_library();
    r.callback = record_callback;
    r.two_stage_model_path = "two";
    vid.chunk_answers = {unit(0), unit(0), unit(0)};
    vid.next = 0;
    vid.final_answer.assign(512, 0.0f);
    vid.final_answer[7] = bad;
    const size_t before = calls.count();
    r.register_voiceid(handoff.data());
    EXPECT_FALSE(r.register_voiceid(handoff.data()));
    EXPECT_EQ(r.registered, 0);
    EXPECT_EQ(r.filled, 1);
    EXPECT_EQ(calls.count(), before);
    vid.final_answer.assign(512, 0.5f);
    EXPECT_TRUE(r.register_voiceid(handoff.data()));
    EXPECT_EQ(calls.count(), before + 1);
  }
}

// Version 1: only a whole parameter block gets a verification handle (over
// the block with norm_type 2); without one nothing is registered.
TEST_F(Registrar, VersionOneNeedsTheWholeParameterBlock) {
  const std::string dir = root.path() + "/v1";
  platform::make_dirs(dir);
  const std::string full = dir + "/full.dat", shrt = dir + "/short.dat";
  qktest::write_file(full, std::string(VoiceRegistrar::kSvParamsBytes, '\x01'));
  qktest::write_file(shrt, std::string(VoiceRegistrar::kSvParamsBytes - 4, '\x01'));
  struct Case {
    std::string path;
    bool handle;
  } cases[] = {{full, true}, {shrt, false}, {dir + "/none.dat", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    VoiceRegistrar r;
    r.lib = fake_library();
    r.callback = record_callback;
    vid.init_calls = vid.final_calls = 0;
    vid.chunk_answers = {unit(0), unit(0)};
    vid.next = 0;
    r.init_version1(c.path);
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(vid.init_calls, c.handle ? 1 : 0);
    EXPECT_EQ(r.sv_handle != nullptr, c.handle);
    if (c.handle) { EXPECT_EQ(vid.init_norm_type, 2); }
    const size_t before = calls.count();
    r.register_voiceid(handoff.data());
    EXPECT_EQ(r.register_voiceid(handoff.data()), c.handle);
    EXPECT_EQ(vid.final_calls, c.handle ? 1 : 0);
    EXPECT_EQ(calls.count() - before, c.handle ? 1u : 0u);
    if (c.handle) { EXPECT_EQ(calls.data.back(), vid.final_answer); }  // 512 floats of version 1
    const int released = vid.release_calls;
    r.release();
    EXPECT_EQ(vid.release_calls - released, c.handle ? 1 : 0);
  }
}

// Without QorvakVoiceId no call is made and nothing is registered.
TEST_F(Registrar, MissingLibraryCallsNothing) {
  reg.lib = VoiceIdLibrary{};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(chunk(1.0f));
  EXPECT_EQ(reg.filled, 0);
  EXPECT_EQ(vid.chunk_calls, 0);
  EXPECT_EQ(calls.count(), 0u);
}

// ---- the strategy in the module object -----------------------------------------

struct VoiceScript {
  float vad = 0.0f;
  float ns_scale = 0.5f;
};
VoiceScript g_voice;

// Mode 13: the first channel of the view, scaled; mode 30: the view
// doubled, and the scripted voice value after it.
class ScriptedNetwork : public neuro::Strategy {
 public:
  explicit ScriptedNetwork(bool vad) : vad_(vad) {}
  void fill_inputs(neuro::Engine*, const float* in, int, int) override { std::copy(in, in + 322, last_); }
  void read_outputs(neuro::Engine*, float*, float* spec_out, const float*, int* out_flag, int* out_kind) override {
    const float scale = vad_ ? 2.0f : g_voice.ns_scale;
    for (int i = 0; i < 322; ++i) spec_out[i] = scale * last_[i];
    if (vad_) spec_out[322] = g_voice.vad;
    *out_flag = vad_ ? 0 : -2;
    *out_kind = 2;
  }

 private:
  bool vad_;
  float last_[322] = {};
};

class AutoRegister : public AccelNrTest {
 protected:
  void SetUp() override {
    AccelNrTest::SetUp();
    neuro::register_strategy(13, [](neuro::Engine*) { return std::make_unique<ScriptedNetwork>(false); });
    neuro::register_strategy(30, [](neuro::Engine*) { return std::make_unique<ScriptedNetwork>(true); });
    g_voice = VoiceScript{};
    g_vid = &vid;
    g_calls = &calls;
    dir = root.path() + "/models";
    main_model = write_bare_model(dir, "main");
    write_bare_model(dir, "QOR_NS_DM_C");
    cb = uint64_t(reinterpret_cast<uintptr_t>(&record_callback));
    qk_addr_register(cb, 1, QK_ADDR_CALLBACK);
  }
  void TearDown() override {
    qk_addr_unregister(cb);
    g_vid = nullptr;
    g_calls = nullptr;
    AccelNrTest::TearDown();
  }
  std::unique_ptr<Harness> make(const std::string& items, int rate = 48000) {
    return std::make_unique<Harness>(module_config(
        rate, 2, 1,
        section("\"model_lists\": [" + items + "], \"current_model_type\": 30, \"apo_callback\": " + std::to_string(cb))));
  }
  static SpeakerExtractionAutoRegisterStrategy* strategy(Harness& h) {
    auto it = h.m.post_strategies.find(30);
    return it == h.m.post_strategies.end() ? nullptr
                                           : dynamic_cast<SpeakerExtractionAutoRegisterStrategy*>(it->second.get());
  }
  // Frames with the voice value set; returns what the module stored.
  void frames(Harness& h, int n, float vad) {
    g_voice.vad = vad;
    for (int i = 0; i < n; ++i) h.frame(tone_frame(48000, 2, t_++, {1000.0}, 0.2f));
  }
  static bool eventually(const std::function<bool()>& done) { return qktest::eventually(done, 10000); }

  FakeVoiceId vid;
  Calls calls;
  std::string dir, main_model;
  uint64_t cb = 0;
  int t_ = 0;
};

// 750 voiced frames hand over nothing; the 751st hands over the chunk and is
// not stored itself; unvoiced frames neither count nor reset the collection.
// The module emits the noise-suppression network's output on every channel.
TEST_F(AutoRegister, CollectionAndOutput) {
  auto h = make(item(main_model, 30));
  auto* s = strategy(*h);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->borrowed());
  s->registrar().lib = fake_library();
  // The first two frames of each network are its warm-up.
  frames(*h, 3, 0.0f);
  std::vector<std::vector<float>> in, out;
  for (int i = 0; i < 400; ++i) {
    g_voice.vad = 0.9f;
    in.push_back(tone_frame(48000, 2, t_, {1000.0}, 0.2f));
    ++t_;
    out.push_back(h->frame(in.back()));
  }
  EXPECT_EQ(s->collected(), 400);
  frames(*h, 30, 0.5f);  // not above 0.5: unvoiced
  EXPECT_EQ(s->collected(), 400);
  frames(*h, 350, 0.7f);
  EXPECT_EQ(s->collected(), 750);
  EXPECT_FALSE(s->notified());
  EXPECT_EQ(vid.chunk_calls, 0);
  frames(*h, 1, 0.7f);
  EXPECT_EQ(s->collected(), 0);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(vid.mu);
    return vid.chunk_calls == 1;
  }));
  EXPECT_TRUE(eventually([&] { return !s->notified(); }));

  // Output: channel 0 of the noise-suppression spectrum (0.5 x the view),
  // restored to full rate, on both channels.
  std::vector<std::vector<float>> ch0;
  for (const auto& f : in) ch0.emplace_back(f.begin(), f.begin() + 480);
  const auto ref = reference_chain(ch0, 480, 0, 161);
  double err = 0.0, energy = 0.0;
  for (size_t t = 10; t < out.size(); ++t)
    for (size_t i = 0; i < 480; ++i) {
      ASSERT_EQ(out[t][i], out[t][480 + i]);
      err += std::pow(double(out[t][i]) - 0.5 * ref[t][i], 2.0);
      energy += std::pow(0.5 * double(ref[t][i]), 2.0);
    }
  EXPECT_LT(std::sqrt(err / energy), 1e-3);
}

// While the worker still reads a chunk nothing is handed over: the full
// collection waits for the first voiced frame after the worker is done.
TEST_F(AutoRegister, NoHandOverWhileTheWorkerReads) {
  auto h = make(item(main_model, 30));
  auto* s = strategy(*h);
  ASSERT_NE(s, nullptr);
  s->registrar().lib = fake_library();
  vid.hold = true;
  vid.chunk_answers = {unit(0), unit(1), unit(2)};
  frames(*h, 3, 0.0f);
  frames(*h, 751, 0.9f);
  {
    std::unique_lock<std::mutex> lk(vid.mu);
    ASSERT_TRUE(vid.cv.wait_for(lk, std::chrono::seconds(20), [&] { return vid.entered; }));
  }
  frames(*h, 760, 0.9f);
  EXPECT_EQ(s->collected(), 750);
  EXPECT_TRUE(s->notified());
  {
    std::lock_guard<std::mutex> lk(vid.mu);
    EXPECT_EQ(vid.chunk_calls, 1);
    vid.release_chunk = true;
    vid.cv.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return !s->notified(); }));
  frames(*h, 1, 0.9f);
  EXPECT_EQ(s->collected(), 0);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(vid.mu);
    return vid.chunk_calls == 2;
  }));
}

// Two matching chunks: one callback (0, 30) from the worker thread, none
// again; an update selecting type 30 revives nothing once the worker ended.
TEST_F(AutoRegister, OneRegistrationFromTheWorker) {
  qktest::write_file(dir + "/QOR_EX_EM_V6_M.crypt", "x");  // version 2
  auto h = make(item(main_model, 30));
  auto* s = strategy(*h);
  ASSERT_NE(s, nullptr);
  s->registrar().lib = fake_library();
  frames(*h, 3, 0.0f);
  frames(*h, 751 + 751, 0.9f);
  ASSERT_TRUE(calls.wait_for(1));
  ASSERT_TRUE(eventually([&] { return !s->running(); }));
  EXPECT_NE(calls.threads[0], std::this_thread::get_id());
  EXPECT_EQ(calls.modes[0], 30);
  EXPECT_EQ(calls.data[0][0], 0.25f);
  h->m.update_param(R"({"qorvak_accelnr": {"current_model_type": 30}})");
  ASSERT_TRUE(eventually([&] { return !s->running(); }));
  frames(*h, 751 * 3, 0.9f);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.count(), 1u);
  EXPECT_TRUE(log.has("SpeakerExtractionAutoRegisterStrategy isLoaded..."));
  const std::string text = log.text();
  size_t breaks = 0;
  for (size_t at = text.find("self-learning voiceid thread break..."); at != std::string::npos;
       at = text.find("self-learning voiceid thread break...", at + 1))
    ++breaks;
  EXPECT_EQ(breaks, 2u);
  EXPECT_FALSE(log.has("VoiceID register success! registered flag [ 1 ] value"));
}

// Releasing the module while the worker extracts waits for the extraction.
TEST_F(AutoRegister, ReleaseWaitsForTheWorker) {
  auto h = make(item(main_model, 30));
  auto* s = strategy(*h);
  ASSERT_NE(s, nullptr);
  s->registrar().lib = fake_library();
  vid.hold = true;
  frames(*h, 3, 0.0f);
  frames(*h, 751, 0.9f);
  {
    std::unique_lock<std::mutex> lk(vid.mu);
    ASSERT_TRUE(vid.cv.wait_for(lk, std::chrono::seconds(20), [&] { return vid.entered; }));
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lk(vid.mu);
    vid.release_chunk = true;
    vid.cv.notify_all();
  });
  h.reset();
  {
    std::lock_guard<std::mutex> lk(vid.mu);
    EXPECT_TRUE(vid.left);
  }
  releaser.join();
}

// Without QorvakVoiceId (not beside this program) nothing is called and the
// frames are still collected and handed over.
TEST_F(AutoRegister, WithoutTheLibraryFramesAreStillCollected) {
  auto h = make(item(main_model, 30));
  auto* s = strategy(*h);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->registrar().lib.handle, nullptr);
  EXPECT_EQ(s->registrar().lib.func_extract, nullptr);
  EXPECT_TRUE(log.has("Reload dll failure"));
  frames(*h, 3, 0.0f);
  frames(*h, 700, 0.9f);
  EXPECT_EQ(s->collected(), 700);
  frames(*h, 51, 0.9f);
  EXPECT_EQ(s->collected(), 0);
  EXPECT_TRUE(eventually([&] { return !s->notified(); }));  // the worker took the chunk
  frames(*h, 10, 0.9f);
  EXPECT_EQ(s->collected(), 10);
  h.reset();
  EXPECT_EQ(calls.count(), 0u);
}

// A type-13 item lends its engine (not freed by the strategy); a second
// type-30 item shares the one strategy and its engine.
TEST_F(AutoRegister, BorrowedEngineAndSecondItem) {
  const std::string ns = write_bare_model(dir, "ns13");
  const std::string second = write_bare_model(dir, "main2");
  auto h = make(item(ns, 13) + ", " + item(main_model, 30) + ", " + item(second, 30));
  auto* s = strategy(*h);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->borrowed());
  EXPECT_EQ(s->ns_item(), h->m.gna_items[0]);
  EXPECT_EQ(h->m.post_strategies.count(30), 1u);
  EXPECT_EQ(h->m.gna_items[1]->linked_item, s->ns_item());
  EXPECT_EQ(h->m.gna_items[2]->linked_item, s->ns_item());
  EXPECT_TRUE(log.has("QKGNAItem mode [13]"));
  frames(*h, 5, 0.9f);
  h.reset();  // the module frees the borrowed engine once (ASan checks)
}

// Type 30 is kept only for 480-sample frames at 48 kHz.
TEST_F(AutoRegister, OtherRatesSkipTheItem) {
  for (int rate : {16000, 32000}) {
    SCOPED_TRACE(rate);
    log.clear();
    auto h = make(item(main_model, 30), rate);
    EXPECT_TRUE(h->m.gna_items.empty());
    EXPECT_EQ(strategy(*h), nullptr);
    EXPECT_TRUE(log.has("model type 30 needs 480-sample frames at 48000 Hz"));
  }
}

// The two-stage model selects version 2; without it the parameter file
// selects version 1.
TEST_F(AutoRegister, VersionFollowsTheTwoStageModel) {
  qktest::write_file(dir + "/QOR_SE_DMIC_C.dat", std::string(16, '\0'));
  {
    auto h = make(item(main_model, 30));
    EXPECT_EQ(strategy(*h)->registrar().version, 1);
    EXPECT_TRUE(log.has("speaker dat model file path"));
  }
  qktest::write_file(dir + "/QOR_EX_EM_V6_M.crypt", "x");
  auto h = make(item(main_model, 30));
  EXPECT_EQ(strategy(*h)->registrar().version, 2);
  EXPECT_NE(strategy(*h)->registrar().two_stage_model_path.find("QOR_EX_EM_V6_M.crypt"), std::string::npos);
}

// Engine loads on the worker write QorvakNeuro's process-wide settings (the
// configuration document, disable_nn, the log switch and file) while the
// pipeline thread's engines run frames and write the log.
TEST_F(AutoRegister, EngineLoadsBesideRunningFrames) {
  platform::make_dirs(platform::native_path("C:\\QorvakTest"));
  platform::make_dirs(platform::native_path("C:\\QorvakVPU"));
  qktest::write_file(dir + "/QOR_CG_a", R"({"disable_nn": 0, "reset_rate": 100})");
  void* engine = new_gna_inference_engine(main_model.c_str(), 13);
  ASSERT_NE(engine, nullptr);
  std::atomic<bool> done{false};
  std::thread loader([&] {
    for (int i = 0; i < 10; ++i) free_gna_inference_engine(new_gna_inference_engine(main_model.c_str(), 13));
    done = true;
  });
  std::vector<float> mask(161), spec(1290), in(644, 0.1f);
  int frames = 0;
  while (!done || frames < 10) {
    int flag = 0, kind = 1;
    qorvak_inference_engine_process(engine, 0, mask.data(), spec.data(), in.data(), 2, 322, &flag, &kind);
    ++frames;
  }
  loader.join();
  free_gna_inference_engine(engine);
  EXPECT_EQ(neuro::g_disable_nn.load(), 0);
  neuro::reset_log();
}

}  // namespace
