// The engine object through its exports: what a frame yields in each state,
// warm-up, inference failures, resets and the embedding hand-over.
#include <dlfcn.h>

#include <cmath>
#include <tuple>

#include "neuro_test_util.h"

using namespace neurotest;

namespace {

// Every bin gets its own nonzero value, so a shifted or missing bin cannot go unnoticed.
std::vector<float> ramp(float start = 1.0f) {
  std::vector<float> v(322);
  for (size_t i = 0; i < v.size(); ++i) v[i] = start + float(i);
  return v;
}

// Output buffers of one caller, preset to values the engine is not expected to return. They are
// not cleared between runs, so after a second run a leftover from the first looks like a result
// unless the test resets it.
struct Frame {
  std::vector<float> mask = std::vector<float>(161, -7.0f);
  std::vector<float> spec = std::vector<float>(322, -7.0f);
  int flag = 99, kind = 99;
  // With with_mask false the engine gets a null mask pointer, and the mask member keeps its former
  // content.
  void run(void* e, const std::vector<float>& in, bool with_mask = true) {
    qorvak_inference_engine_process(e, 0, with_mask ? mask.data() : nullptr, spec.data(), in.data(), 1, 322, &flag,
                                    &kind);
  }
  bool mask_is(float v) const {
    for (float m : mask)
      if (m != v) return false;
    return true;
  }
};

class EngineTest : public NeuroTest {
 protected:
  // The network adds up its input over the frames and returns twice the sum. The output thus tells
  // how many inferences ran since the last reset: 2x after one frame, 4x after two equal ones.
  std::string model() { return accumulator_net().save(dir("m") + "/model"); }
};

TEST_F(EngineTest, WithoutStrategyFramesKeepTheMaskAndSayWhy) {
  enable_log();
  struct Case {
    // An empty path and a path to a file that does not exist stop loading at different checks,
    // each with its own log line.
    std::string path;
    const char* load_line;
  } cases[] = {{"", "Cannot find model file path, this path is empty."},
               {root.path() + "/none/model.xml", "Missing IR model file, it should contain .raw"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto e = make_engine(c.path, 6);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->current_algorithm_strategy, nullptr);
    Frame f;
    f.run(e.get(), ramp());
    EXPECT_EQ(f.flag, 0);
    EXPECT_EQ(f.kind, 1);
    // Flag and kind are those of the neutral output, but the mask keeps the caller's values. Ones
    // are written only once loading has got past the model path.
    EXPECT_TRUE(f.mask_is(-7.0f));
    std::string log = log_text();
    EXPECT_NE(log.find(c.load_line), std::string::npos);
    EXPECT_NE(log.find("current_algorithm_strategy is null pointer!"), std::string::npos);
    // Neither the strategy nor the success line: loading stopped at the path.
    EXPECT_EQ(log.find("Inference engine init success"), std::string::npos);
  }
}

TEST_F(EngineTest, ModesOutsideTheTableLogThenStillSucceedWithoutStrategy) {
  enable_log();
  std::string path = model();
  // The table runs from 1 to 51, so 0 and 52 are its nearest neighbours outside.
  for (int mode : {0, 52, -1}) {
    SCOPED_TRACE(mode);
    // Starts each mode with an empty log; otherwise the order check below could find the lines of
    // the mode before.
    neuro::reset_log();
    std::remove(enable_log().c_str());
    auto e = make_engine(path, mode);
    EXPECT_EQ(e->current_algorithm_strategy, nullptr);
    // An unknown mode does not count as a failure to load: the engine is ready although it has no
    // strategy.
    EXPECT_TRUE(e->ready);
    std::string log = log_text();
    size_t bad = log.find("algorithm_mode is not exist, please double check!");
    size_t ok = log.find("(TRACE) ===========Inference engine init success==============");
    ASSERT_NE(bad, std::string::npos);
    ASSERT_NE(ok, std::string::npos);
    EXPECT_LT(bad, ok);
  }
}

TEST_F(EngineTest, EveryTableModeBuildsAStrategyAndUnbuiltOnesGiveTheNeutralOutput) {
  enable_log();
  std::string path = model();
  for (int mode = 1; mode <= 51; ++mode) {
    if (mode == 2 || mode == 5 || mode == 8 || mode == 11) continue;  // need their parameter files
    SCOPED_TRACE(mode);
    auto e = make_engine(path, mode);
    ASSERT_NE(e->current_algorithm_strategy, nullptr);
    // Built classes check this network against their ports; unbuilt ones
    // stand in with the neutral output.
    const neuro::ModeEntry* row = neuro::find_mode(mode);
    ASSERT_NE(row, nullptr);
    if (row->factory) continue;
    EXPECT_NE(log_text().find(std::string("strategy [ ") + row->class_name + " ] of algorithm_mode [ " +
                              std::to_string(mode) + " ] is not in this build"),
              std::string::npos);
    EXPECT_TRUE(e->ready);
    Frame f;
    // Three frames outlast a warm-up of two, as mode 6 has, so the ones in the mask cannot be put
    // down to that.
    for (int i = 0; i < 3; ++i) f.run(e.get(), ramp());
    EXPECT_EQ(f.flag, 0);
    EXPECT_EQ(f.kind, 1);
    EXPECT_TRUE(f.mask_is(1.0f));
  }
}

TEST_F(EngineTest, NullEngineOnEveryExport) {
  enable_log();
  // The log is switched on by the first engine; this one only does that.
  make_engine("", 0).reset();
  // The log already has lines from the first engine; only what comes after this point is counted.
  size_t before = log_text().size();

  int flag = 5, kind = 5;
  // With no buffers at all the call must still set flag and kind, since those are what the caller
  // reads.
  qorvak_inference_engine_process(nullptr, 0, nullptr, nullptr, nullptr, 0, 0, &flag, &kind);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(kind, 1);
  Frame f;
  f.run(nullptr, ramp());
  EXPECT_TRUE(f.mask_is(1.0f));
  EXPECT_EQ(qorvak_inference_engine_reset(nullptr), 0);
  float em[512] = {};
  qorvak_set_spk_em(nullptr, em);
  qorvak_exchange_params(nullptr, nullptr, nullptr);
  std::string log = log_text();
  // Two process calls, the reset, the embedding and the parameter exchange make five lines.
  EXPECT_EQ(count_of(log.substr(before), "inference engine null pointer exception!"), 5u);

  size_t after = log.size();
  free_gna_inference_engine(nullptr);
  release_gna_instance_count(nullptr);
  // Freeing or releasing a null engine is accepted silently, unlike the other five exports.
  EXPECT_EQ(log_text().size(), after);
}

TEST_F(EngineTest, ResetAndEmbeddingOnEnginesWithoutInferRequest) {
  std::string raw = dir("r") + "/model.raw";
  qktest::write_file(raw, "ZM2 image");
  float em[512] = {};
  // An empty path, a missing model and a .raw image all lead to an engine without an infer
  // request. The calls below must come back normally from each of them.
  for (const std::string& path : {std::string(), root.path() + "/missing.xml", raw}) {
    SCOPED_TRACE(path);
    auto e = make_engine(path, 15);
    EXPECT_EQ(qorvak_inference_engine_reset(e.get()), 0);
    qorvak_set_spk_em(e.get(), em);
    // Called directly as well, since it would otherwise go straight to the request for its states.
    neuro::reset_filter_states(*e, {});
  }
}

TEST_F(EngineTest, WarmUpFramesGiveOnesWithoutInferenceThenTheNetworkRuns) {
  // Must be registered before the engine is made, because the engine builds its strategy while
  // loading. The pointer behind last can be used only after that.
  auto** last = register_test_strategy(6);
  auto e = make_engine(model(), 6);
  ASSERT_TRUE(e->ready);
  std::vector<float> in = ramp();
  Frame f;
  for (int i = 0; i < 2; ++i) {
    f.spec.assign(322, -7.0f);
    // Passing no mask shows that the warm-up result does not depend on one being there.
    f.run(e.get(), in, false);
    EXPECT_EQ(f.flag, 0);
    EXPECT_EQ(f.kind, 1);
    EXPECT_EQ(f.spec[0], -7.0f);
  }
  f.run(e.get(), in);
  EXPECT_EQ(e->frame_count, 3u);
  // Inputs are filled during the warm-up too, so a strategy can build up its history, but outputs
  // are read only after a real inference.
  EXPECT_EQ((*last)->fills, 3);
  EXPECT_EQ((*last)->reads, 1);
  // The third fill still sees a count of 2: the frame is counted after the inputs are filled.
  EXPECT_EQ((*last)->frame_count_at_fill, 2u);
  // One infer only: the accumulated sum holds the third frame alone.
  EXPECT_EQ(f.flag, -1);
  EXPECT_EQ(f.kind, 2);
  for (int i = 0; i < 161; ++i) ASSERT_FLOAT_EQ(f.spec[size_t(i)], 2.0f * in[size_t(i)]) << i;
}

TEST_F(EngineTest, DisabledInferenceReadsTheTensorsAsTheyStand) {
  std::string d = dir("m");
  std::string path = accumulator_net().save(d + "/model");
  // Placed in the model's directory, from where the engine takes its configuration.
  qktest::write_file(d + "/QOR_CG_engine", R"({"disable_nn": 1})");
  auto** last = register_test_strategy(9);
  auto e = make_engine(path, 9);
  Frame f;
  f.run(e.get(), ramp());
  EXPECT_EQ((*last)->reads, 1);
  // The inference was skipped, so the strategy read an output tensor that still held zeros. The
  // frame is counted all the same.
  for (float v : std::vector<float>(f.spec.begin(), f.spec.begin() + 161)) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(e->frame_count, 1u);
}

// Breaks the request from inside the frame, as a failing device would.
class FailingStrategy : public TestStrategy<> {
 public:
  // The base class fills the inputs first, so the frame starts as usual. Swapping in an empty
  // request then makes the inference that follows throw.
  void fill_inputs(Engine* e, const float* in, int c, int s) override {
    TestStrategy<>::fill_inputs(e, in, c, s);
    e->infer_request = ovrt::InferRequest();
  }
};

TEST_F(EngineTest, AnInferenceExceptionGivesTheNeutralOutput) {
  enable_log();
  auto** last = register_test_strategy<FailingStrategy>(9);
  auto e = make_engine(model(), 9);
  Frame f;
  f.run(e.get(), ramp());
  EXPECT_EQ(f.flag, 0);
  EXPECT_EQ(f.kind, 1);
  EXPECT_TRUE(f.mask_is(1.0f));
  // After a failed inference the outputs must not be read, as they would hold nothing from this
  // frame.
  EXPECT_EQ((*last)->reads, 0);
  EXPECT_NE(log_text().find("(TRACE) infer request failed [ "), std::string::npos);
}

TEST_F(EngineTest, AStrategyThatCannotBeBuiltLeavesTheEngineNotReady) {
  enable_log();
  // The exception must not leave the constructor of the engine: the caller still gets an object,
  // marked as not ready.
  neuro::register_strategy(9, [](Engine*) -> std::unique_ptr<neuro::Strategy> { throw std::bad_alloc(); });
  auto e = make_engine(model(), 9);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->ready);
  Frame f;
  f.run(e.get(), ramp());
  EXPECT_EQ(f.flag, 0);
  // The mask is set to ones here, while an engine that found no model leaves it alone.
  EXPECT_TRUE(f.mask_is(1.0f));
  EXPECT_NE(log_text().find("of algorithm_mode [ 9 ] cannot be built [ "), std::string::npos);
}

TEST_F(EngineTest, ProfilingWritesTheTimingLineAfterEachInference) {
  enable_log();
  std::string d = dir("m");
  std::string path = accumulator_net().save(d + "/model");
  qktest::write_file(d + "/QOR_CG_x", R"({"enable_pc": true})");
  register_test_strategy(9);
  auto e = make_engine(path, 9);
  Frame f;
  f.run(e.get(), ramp());
  f.run(e.get(), ramp());
  std::string log = log_text();
  // Two frames, two timing lines. The frame number in the line counts from 1, so the second one
  // reads 2.
  EXPECT_EQ(count_of(log, "Total [ "), 2u);
  EXPECT_NE(log.find(" ms ] Stall [ "), std::string::npos);
  EXPECT_NE(log.find(" ms ] GNA_HW Time [ "), std::string::npos);
  EXPECT_NE(log.find(" frame [ 2 ] mode [ 9 ] inference time [ "), std::string::npos);
}

TEST_F(EngineTest, MissingBuffersGiveTheNeutralOutputWithoutCallingTheStrategy) {
  // Each case drops one buffer, and runs says whether the strategy may be called without it. A
  // missing mask matters only where the mode returns one, which can depend on test_mode.
  struct Case {
    int mode;
    const char* test_mode;
    bool null_in, null_spec, null_mask;
    bool runs;
  } cases[] = {
      {9, "", true, false, false, false},   {9, "", false, true, false, false},
      {9, "", false, false, true, true},    // a strategy that writes no mask needs none
      {1, "", false, false, true, false},   // the convolution modes return a mask ...
      {1, "teams", false, false, true, true},  // ... unless they apply it themselves
      {4, "", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " '" << c.test_mode << "' " << c.null_in << c.null_spec << c.null_mask);
    std::string d = dir("m" + std::to_string(c.mode) + c.test_mode);
    std::string path = accumulator_net().save(d + "/model");
    qktest::write_file(d + "/QOR_CG_x", std::string(R"({"test_mode": ")") + c.test_mode + "\"}");
    // Registered afresh for each case, so the fill count belongs to this engine alone.
    auto** last = register_test_strategy(c.mode);
    auto e = make_engine(path, c.mode);
    std::vector<float> in = ramp(), spec(322, -7.0f), mask(161, -7.0f);
    int flag = 9, kind = 9;
    qorvak_inference_engine_process(e.get(), 0, c.null_mask ? nullptr : mask.data(),
                                    c.null_spec ? nullptr : spec.data(), c.null_in ? nullptr : in.data(), 1, 322,
                                    &flag, &kind);
    // No fill means that the check came before the strategy was called, so a strategy need not
    // test the pointers itself.
    EXPECT_EQ((*last)->fills, c.runs ? 1 : 0);
    if (!c.runs) {
      EXPECT_EQ(flag, 0);
      EXPECT_EQ(kind, 1);
      // The mask can be looked at only where one was passed; there it must hold ones.
      if (!c.null_mask) {
        EXPECT_EQ(mask[0], 1.0f);
      }
    }
  }
}

TEST_F(EngineTest, EmbeddingHandOverCopiesByModeAndAlwaysResetsTheStates) {
  std::vector<float> in = ramp();
  std::vector<float> em(512);
  // No element is zero, so a copied embedding differs from an untouched one in every place.
  for (size_t i = 0; i < em.size(); ++i) em[i] = 0.5f + float(i);
  for (int mode : {15, 22}) {
    SCOPED_TRACE(mode);
    register_test_strategy(mode);
    auto e = make_engine(model(), mode);
    Frame f;
    f.run(e.get(), in);
    f.run(e.get(), in);
    // Shows that the sum really held two frames; without this the restart checked at the end would
    // prove nothing.
    ASSERT_FLOAT_EQ(f.spec[0], 4.0f * in[0]);  // the sum of two frames
    qorvak_set_spk_em(e.get(), em.data());      // exactly 512 floats: ASan sees any over-read
    if (mode == 15) {
      EXPECT_TRUE(std::equal(em.begin(), em.end(), e->speaker_embedding));
    } else {
      // Mode 22 does not copy into the engine's own field, yet the states are reset just the same.
      EXPECT_TRUE(std::all_of(e->speaker_embedding, e->speaker_embedding + 512, [](float v) { return v == 0.0f; }));
    }
    f.run(e.get(), in);
    EXPECT_FLOAT_EQ(f.spec[0], 2.0f * in[0]);  // the sum started again
  }
}

// Records what reaches the strategy's slots.
class RecordingStrategy : public TestStrategy<neuro::SpeakerExtractionStrategy> {
 public:
  // Reports success without reading a file, so modes that need a parameter file become ready with
  // the plain test network.
  int load_params(std::string) override { return 1; }
  // Keeps only the address, which is enough to show that the caller's pointer was passed on
  // unchanged and by which of the two slots.
  void set_embedding(const float* em) override { set_from = em; }
  void copy_embedding(const float* em) override { copied_from = em; }
  void exchange_params(Engine* e, void* params, void* extra) override {
    exchanged = {e, params, extra};
  }
  const float* set_from = nullptr;
  const float* copied_from = nullptr;
  std::tuple<Engine*, void*, void*> exchanged{};
};

TEST_F(EngineTest, EmbeddingsAndParametersReachTheStrategyByMode) {
  std::string path = model();
  float em[800] = {};
  struct Case {
    int mode;
    bool set, copied;
  } cases[] = {{5, true, false}, {8, true, false}, {35, false, true}, {39, false, true},
               {42, false, true}, {44, false, true}, {9, false, false}, {15, false, false}};
  // Modes 5 and 8 get the embedding through set_embedding(), modes 35, 39, 42 and 44 through
  // copy_embedding(), and the last two through neither.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto** last = register_test_strategy<RecordingStrategy>(c.mode);
    auto e = make_engine(path, c.mode);
    ASSERT_TRUE(e->ready);
    qorvak_set_spk_em(e.get(), em);
    EXPECT_EQ((*last)->set_from, c.set ? em : nullptr);
    EXPECT_EQ((*last)->copied_from, c.copied ? em : nullptr);
    // The recorded pointer must survive this call: a null embedding stops before it reaches the
    // strategy.
    qorvak_set_spk_em(e.get(), nullptr);  // logged, nothing handed over
    EXPECT_EQ((*last)->set_from, c.set ? em : nullptr);
    // Left without values on purpose of the check below, which compares only their addresses.
    int a, b;
    qorvak_exchange_params(e.get(), &a, &b);
    EXPECT_EQ((*last)->exchanged, std::make_tuple(e.get(), static_cast<void*>(&a), static_cast<void*>(&b)));
  }
}

TEST_F(EngineTest, ResetReturnsTheLogStatusAndClearsTheStates) {
  std::string log = enable_log();
  register_test_strategy(9);
  auto e = make_engine(model(), 9);
  std::vector<float> in = ramp();
  Frame f;
  f.run(e.get(), in);
  EXPECT_EQ(qorvak_inference_engine_reset(e.get()), 0);
  f.run(e.get(), in);
  // Without the reset the second frame would give four times the input, the sum of both frames.
  EXPECT_FLOAT_EQ(f.spec[5], 2.0f * in[5]);
  EXPECT_NE(log_text().find("(TRACE) executable network reset"), std::string::npos);
}

TEST_F(EngineTest, FilterStatesResetByLowerCaseName) {
  enable_log();
  irtest::IrWriter w;
  auto x = w.parameter("input1", {1, 161});
  // Two separate running sums, one with capitals in its name, so that a reset by name can be seen
  // to hit one and spare the other.
  auto a = w.read_value(w.constant(std::vector<float>(161, 0.0f), {1, 161}), "Acc_A");
  auto b = w.read_value(w.constant(std::vector<float>(161, 0.0f), {1, 161}), "acc_b");
  auto sa = w.op("Add", {a, x});
  auto sb = w.op("Add", {b, x});
  // Writes the new sum back to the state, so the next frame reads it as its starting value.
  w.assign(sa, "Acc_A");
  w.assign(sb, "acc_b");
  auto out = w.op("Add", {sa, sb});
  w.name(out, {"output1"});
  w.result(out);
  register_test_strategy(9);
  auto e = make_engine(w.save(dir("m") + "/model"), 9);
  std::vector<float> in = ramp();
  Frame f;
  f.run(e.get(), in);
  // The name is given in lower case and must still find the state called Acc_A.
  neuro::reset_filter_states(*e, {"acc_a"});
  f.run(e.get(), in);
  // A reset of both states would give 2x and a reset of neither 4x, so 3x can come only from
  // resetting one.
  EXPECT_FLOAT_EQ(f.spec[0], 3.0f * in[0]);  // A restarted (1x), B kept (2x)
  std::string log = log_text();
  // The log shows the name as the model spells it, and lists only states that were reset.
  EXPECT_NE(log.find("filter state name = Acc_A"), std::string::npos);
  EXPECT_EQ(log.find("filter state name = acc_b"), std::string::npos);
  EXPECT_NE(log.find("reset memory"), std::string::npos);
}

TEST_F(EngineTest, TheLibraryExportsExactlyItsSevenFunctions) {
  std::string so = qktest::bin_dir() + "/QorvakNeuro.so";
  // RTLD_LOCAL keeps the library's symbols out of the global scope, and RTLD_NOW reports
  // unresolved ones here and not at a later call.
  void* h = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  for (const char* name : {"new_gna_inference_engine", "free_gna_inference_engine", "release_gna_instance_count",
                           "qorvak_inference_engine_process", "qorvak_inference_engine_reset", "qorvak_set_spk_em",
                           "qorvak_exchange_params"})
    EXPECT_NE(dlsym(h, name), nullptr) << name;
  // The C++ name of the internal log function. It must stay hidden, so that callers depend only on
  // the plain C names above.
  EXPECT_EQ(dlsym(h, "_ZN5neuro9write_logEPKciPKvbS1_z"), nullptr);
  // dlsym() returns untyped addresses, so these casts have to agree with the real signatures; the
  // compiler cannot notice a mismatch.
  auto create = reinterpret_cast<void* (*)(const char*, int)>(dlsym(h, "new_gna_inference_engine"));
  auto process = reinterpret_cast<void (*)(void*, int, float*, float*, const float*, int, int, int*, int*)>(
      dlsym(h, "qorvak_inference_engine_process"));
  auto destroy = reinterpret_cast<void (*)(void*)>(dlsym(h, "free_gna_inference_engine"));
  // An empty path still yields an engine object, which is enough to run a frame through the loaded
  // library.
  void* e = create("", 1);
  float mask[161] = {-1.0f}, spec[322] = {}, in[322] = {};
  int flag = 7, kind = 7;
  process(e, 0, mask, spec, in, 1, 322, &flag, &kind);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(kind, 1);
  // The engine has to go before the library is closed, because the code that frees it lives there.
  destroy(e);
  dlclose(h);
}

}  // namespace
