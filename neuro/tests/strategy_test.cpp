// The strategy framework: the mode table, parameter-file calls, the port
// check after load and the periodic state-reset rule.
#include "neuro_test_util.h"

using namespace neurotest;

namespace {

class StrategyTest : public NeuroTest {
 protected:
  // Each call saves the accumulator network and returns the path that save() reports.
  // ParameterFileGetsTheModelPath compares that exact string with what load_params() receives.
  std::string model() { return accumulator_net().save(dir("m") + "/model"); }
};

TEST(ModeTable, RowsCarryTheirClassArgumentsAndWarmUp) {
  struct Case {
    int mode;
    const char* cls;
    bool engine;
    int targets, frames, warmup;
    neuro::ParamFile params;
  } cases[] = {
      {1, "SingleMicConvolution", false, 0, 0, 0, neuro::ParamFile::None},
      {4, "SingleMicConvolution", false, 0, 0, 0, neuro::ParamFile::None},
      {2, "DualMicConvolution", false, 0, 0, 0, neuro::ParamFile::Convolution},
      {5, "DualSpeakerExtraction", false, 0, 0, 1, neuro::ParamFile::SpeakerExtraction},
      {8, "FourMicSpeakerExtraction", false, 0, 0, 1, neuro::ParamFile::SpeakerExtraction},
      {11, "DeepEchoCancellation", false, 0, 0, 0, neuro::ParamFile::EchoCancellation},
      {12, "SingleDualMicTCNNNoiseReduction", true, 0, 0, 2, neuro::ParamFile::None},
      {13, "SingleDualMicTCNNNoiseReduction", true, 0, 0, 2, neuro::ParamFile::None},
      {22, "MultipleTargetSpeakerEmbedding", false, 1, 750, 0, neuro::ParamFile::None},
      {30, "DualMic20DegTCNNNoiseReduction", true, 0, 0, 2, neuro::ParamFile::None},
      {41, "MultipleTargetSpeakerEmbedding", false, 1, 0, 0, neuro::ParamFile::None},
      {44, "MultipleTargetSpeakerExtraction", false, 3, 0, 0, neuro::ParamFile::None},
      {51, "SingleMicICCRNNoiseReduction", false, 0, 0, 0, neuro::ParamFile::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const neuro::ModeEntry* m = neuro::find_mode(c.mode);
    // This is an ASSERT because the checks below read through m, so a missing row must end the
    // test here.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mode, c.mode);
    EXPECT_STREQ(m->class_name, c.cls);
    EXPECT_EQ(m->takes_engine, c.engine);
    EXPECT_EQ(m->targets, c.targets);
    EXPECT_EQ(m->frames, c.frames);
    EXPECT_EQ(m->warmup_frames, c.warmup);
    EXPECT_EQ(m->params, c.params);
  }
  // Modes without a row must give nullptr. 0 and 52 lie just outside the range 1 to 51 used above,
  // and INT32_MIN would overflow a lookup that subtracts from the mode.
  for (int mode : {0, 52, -1, INT32_MIN}) EXPECT_EQ(neuro::find_mode(mode), nullptr) << mode;
}

// Stands in for the real parameter loading: load_params() returns the number given at construction
// and keeps the path it was handed. Base picks the family under test, so the same stub serves
// speaker extraction, echo cancellation and, through ConvParamStrategy, convolution.
template <class Base>
class ParamStrategy : public TestStrategy<Base> {
 public:
  explicit ParamStrategy(int result) : result_(result) {}
  int load_params(std::string path) override {
    seen_path = path;
    return result_;
  }
  std::string seen_path;

 private:
  int result_;
};

// Only the abstract pieces of the convolution family.
class ConvParamStrategy : public ParamStrategy<neuro::ConvolutionStrategy> {
 public:
  using ParamStrategy::ParamStrategy;
  // Both bodies are empty since the tests that use this class look at loading and at frames the
  // engine answers, not at convolution features.
  void compute_features(float*, const float*, const float*) override {}
  void apply_mask(float*, const float*, const float*) override {}
};

// Runs each mode twice, with load_params() returning 0 and then 1. Only the nonzero result may
// make the engine ready. The failure message and the success line must each show up in exactly one
// of the two runs.
TEST_F(StrategyTest, ParameterFilesOfTheirModesDecideReadiness) {
  enable_log();
  std::string path = model();
  struct Case {
    int mode;
    const char* message;
    // Each row registers a different class template instance, so the registration is wrapped in a
    // function that takes the result to return.
    std::function<void(int)> reg;
  } cases[] = {
      {2, "Failed to load dual mic params.",
       [](int r) { register_test_strategy<ConvParamStrategy>(2, r); }},
      {5, "Failed to load speaker extraction params.",
       [](int r) { register_test_strategy<ParamStrategy<neuro::SpeakerExtractionStrategy>>(5, r); }},
      {8, "Failed to load speaker extraction params.",
       [](int r) { register_test_strategy<ParamStrategy<neuro::SpeakerExtractionStrategy>>(8, r); }},
      {11, "Failed to load echo cancellation params.",
       [](int r) { register_test_strategy<ParamStrategy<neuro::DeepEchoCancellationStrategy>>(11, r); }},
  };
  for (const auto& c : cases) {
    for (int result : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.mode << " result " << result);
      neuro::reset_log();
      // The old log has to go before each engine is made. Otherwise the failure line from result 0
      // would still be found in the run with result 1.
      std::remove(enable_log().c_str());
      // The registration comes before make_engine() because the engine builds its strategy while
      // it is being created.
      c.reg(result);
      auto e = make_engine(path, c.mode);
      // The strategy stays in place even when its parameters failed to load; readiness alone tells
      // the two outcomes apart.
      ASSERT_NE(e->current_algorithm_strategy, nullptr);
      EXPECT_EQ(e->ready, result != 0);
      std::string log = log_text();
      EXPECT_EQ(log.find(c.message) != std::string::npos, result == 0);
      EXPECT_EQ(log.find("Inference engine init success") != std::string::npos, result != 0);
      // 322 floats are 161 bins of real and imaginary parts. The -7 and 9 fillers differ from the
      // expected 1.0 and 1, so a frame that leaves the mask or the kind unwritten fails below.
      std::vector<float> in(322, 1.0f), spec(322, -7.0f), mask(161, -7.0f);
      int flag = 9, kind = 9;
      qorvak_inference_engine_process(e.get(), 0, mask.data(), spec.data(), in.data(), 1, 322, &flag, &kind);
      // An engine that is not ready still answers the frame: the mask starts with 1.0 and the kind
      // is 1.
      if (result == 0) {
        EXPECT_EQ(mask[0], 1.0f);
        EXPECT_EQ(kind, 1);
      }
    }
  }
}

TEST_F(StrategyTest, ParameterFileGetsTheModelPath) {
  std::string path = model();
  auto** last = register_test_strategy<ParamStrategy<neuro::DeepEchoCancellationStrategy>>(11, 1);
  auto e = make_engine(path, 11);
  // last points to a slot that holds the strategy the engine built, so it is read only after
  // make_engine().
  EXPECT_EQ((*last)->seen_path, path);
}

// Declares one port as given, and nothing else.
class DeclaringStrategy : public neuro::Strategy {
 public:
  // The port must be declared in the constructor, so that it is known when the engine checks the
  // loaded network. extra_ keeps the returned index for has_port().
  DeclaringStrategy(neuro::PortDecl d, bool input) { extra_ = input ? declare_input(d) : declare_output(d); }
  void fill_inputs(Engine*, const float*, int, int) override {}
  void read_outputs(Engine*, float*, float*, const float*, int*, int*) override {}
  int extra_ = 0;
};

TEST_F(StrategyTest, PortDeclarationsAreCheckedAgainstTheLoadedNetwork) {
  using neuro::PortDecl;
  using neuro::PortDevice;
  using neuro::PortMatch;
  using neuro::PortSize;
  // The network: input1 [1,161], output1 [1,161].
  struct Case {
    const char* name;
    // Fields left out of a declaration keep their defaults. The rows show these to be a required
    // port, an exact size and a name match by containment: "put1" finds "input1" until Equals is
    // asked for.
    PortDecl decl;
    bool input;
    bool ready;
    const char* why;
  } cases[] = {
      {"exact size differs", {.text = "input1", .size = 160}, true, false, "holds 161 values"},
      {"at least, smaller", {.text = "output1", .size = 100, .size_rule = PortSize::AtLeast}, false, true, ""},
      {"at least, larger", {.text = "output1", .size = 200, .size_rule = PortSize::AtLeast}, false, false,
       "needs at least 200"},
      {"required output missing", {.text = "vad_out", .size = 1}, false, false,
       "required output port [ vad_out ] is missing"},
      {"optional output missing", {.text = "vad_out", .size = 1, .required = false}, false, true, ""},
      {"containment", {.text = "put1", .size = 161}, true, true, ""},
      {"equality only", {.text = "put1", .size = 161, .match = PortMatch::Equals}, true, false, "is missing"},
      {"required on the NPU only", {.text = "npu_only", .size = 1, .device = PortDevice::NpuOnly}, false, true, ""},
  };
  std::string path = model();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    neuro::reset_log();
    std::remove(enable_log().c_str());
    auto** last = register_test_strategy<DeclaringStrategy>(9, c.decl, c.input);
    auto e = make_engine(path, 9);
    EXPECT_EQ(e->ready, c.ready);
    std::string log = log_text();
    EXPECT_EQ(log.find("Inference engine init success") != std::string::npos, c.ready);
    // A refused network logs both the general failure line and the reason, and the reason carries
    // the numbers or the port name of the row.
    if (!c.ready) {
      EXPECT_NE(log.find("port check failed"), std::string::npos);
      EXPECT_NE(log.find(c.why), std::string::npos) << log;
    }
    // Ready rows whose port is optional or meant for the NPU have no such port in this network, so
    // has_port() is asked only for "at least, smaller" and "containment".
    if (c.ready && c.decl.required && c.decl.device == PortDevice::Any) {
      EXPECT_TRUE((*last)->has_port((*last)->extra_));
    }
  }
}

TEST_F(StrategyTest, AFailedNetworkLoadSkipsThePortCheck) {
  std::string raw = dir("r") + "/model.raw";
  // One character is no loadable network, so the load itself fails. The engine must end up not
  // ready while its strategy still exists.
  qktest::write_file(raw, "x");
  register_test_strategy(9);
  auto e = make_engine(raw, 9);
  EXPECT_FALSE(e->ready);
  EXPECT_NE(e->current_algorithm_strategy, nullptr);
}

// Feeds the reset rule's verdict into its input, so the test sees each frame's choice.
class ResettingStrategy : public TestStrategy<> {
 public:
  void fill_inputs(Engine* e, const float* in, int c, int s) override {
    // The rule is asked once per filled frame, before the base class fills the input, so
    // verdicts[i] belongs to frame i. The file name and line passed here come back in the log line
    // checked below.
    verdicts.push_back(periodic_reset_due(*e, "test\\resetting.cpp", 1));
    TestStrategy<>::fill_inputs(e, in, c, s);
  }
  std::vector<bool> verdicts;
};

TEST_F(StrategyTest, PeriodicResetFallsOnTheFirstAndEveryRthFrame) {
  enable_log();
  struct Case {
    // Rate 0 turns the reset off. Otherwise frame i resets when i is a multiple of the rate: with
    // rate 3 that is frames 0, 3 and 6 of the seven.
    uint32_t rate;
    std::vector<bool> want;
  } cases[] = {{0, {false, false, false, false, false, false, false}},
               {3, {true, false, false, true, false, false, true}},
               {1, {true, true, true, true, true, true, true}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    neuro::reset_log();
    std::remove(enable_log().c_str());
    std::string d = dir("rate" + std::to_string(c.rate));
    std::string path = accumulator_net().save(d + "/model");
    // The rate is read from the configuration beside the model, so the file must exist before the
    // engine is made. A directory per rate keeps the configurations apart.
    qktest::write_file(d + "/QOR_CG_a", "{\"reset_rate\": " + std::to_string(c.rate) + "}");
    auto** last = register_test_strategy<ResettingStrategy>(9);
    auto e = make_engine(path, 9);
    std::vector<float> in(322, 1.0f), spec(322), mask(161);
    int flag, kind;
    for (size_t i = 0; i < c.want.size(); ++i)
      qorvak_inference_engine_process(e.get(), 0, mask.data(), spec.data(), in.data(), 1, 322, &flag, &kind);
    EXPECT_EQ((*last)->verdicts, c.want);
    std::string log = log_text();
    // Each true verdict must log one line, which makes 0, 3 and 7 lines for the three rates.
    EXPECT_EQ(count_of(log, "model reset at frame [ "), size_t(std::count(c.want.begin(), c.want.end(), true)));
    if (c.rate == 3) {
      // Frame numbers in the log count from 0, so the last reset of seven frames is reported at
      // frame 6.
      EXPECT_NE(log.find("(test\\resetting.cpp:1): model reset at frame [ 6 ]"), std::string::npos);
    }
  }
}

TEST(SpeakerExtractionFamily, InterleaveTurnsThreeRowsIntoTriples) {
  ParamStrategy<neuro::SpeakerExtractionStrategy> s(1);
  // The source holds its own indices, so each output value names the place it came from. The -1
  // filler shows up an element that was never written.
  std::vector<float> src(483), dst(483, -1.0f);
  for (size_t i = 0; i < src.size(); ++i) src[i] = float(i);
  // Three rows of 161 become 161 triples: element j of row i lands at 3 j + i. For j = 2 and i =
  // 1, dst[7] must be 163, which is 161 + 2.
  s.interleave_channels(dst.data(), src.data());
  for (int j = 0; j < 161; ++j)
    for (int i = 0; i < 3; ++i) ASSERT_EQ(dst[size_t(3 * j + i)], float(161 * i + j)) << j << "," << i;
}

}  // namespace
