// The speaker-extraction strategies with parameter files (modes 5, 8, 15)
// through the engine's exports: where the parameter file is found, what the
// conditioning network feeds, the features, the recurrent states, the
// periodic reset matrices and the filter of mode 8.
#include <cmath>
#include <cstring>

#include "se_fixtures.h"

using namespace neurotest;
using namespace setest;

namespace {

// mix_spec holds two channels of 322 floats, 161 complex bins each. The em_e ports are laid out
// channels first, for example 8 channels by 80 steps, the reverse of the mode 8 ports, so the
// conditioning test has to transpose its reference.
std::vector<NetPort> mode5_inputs() {
  return {{"mix_spec", {1, 644}, {}}, {"mix_mag", {1, 161}, {}}, {"angle", {1, 161}, {}},
          {"em_e1", {1, 8, 80}, {}},  {"em_e2", {1, 8, 40}, {}}, {"em_e3", {1, 16, 20}, {}},
          {"em_e4", {1, 32, 10}, {}}};
}

// input1 has 4 history slots per bin row and input2 has 4 slots of 4 channels. input3 to input6
// take the conditioning maps steps first, and input7 and input8 take the 8 by 8 matrices sent with
// each frame.
std::vector<NetPort> mode8_inputs() {
  return {{"input1", {1, 162, 4}, {}},  {"input2", {1, 162, 16}, {}}, {"input3", {1, 80, 32}, {}},
          {"input4", {1, 40, 32}, {}},  {"input5", {1, 20, 64}, {}},  {"input6", {1, 10, 128}, {}},
          {"input7", {1, 8, 8}, {}},    {"input8", {1, 8, 8}, {}}};
}

class SeTest : public NeuroTest {
 protected:
  // A folder with the network of the mode (inputs above, the given outputs)
  // and a configuration when given; returns the model path.
  std::string model(const std::string& folder, const std::string& file, const std::vector<NetPort>& ins,
                    const std::vector<NetPort>& outs, const std::string& config = "") {
    std::string d = dir(folder);
    if (!config.empty()) qktest::write_file(d + "/QOR_CG_test.json", config);
    return fixed_net(ins, outs).save(d + "/" + file);
  }
  std::vector<float> est5 = random_values(rng, 320, -1.0f, 1.0f);
  std::mt19937 rng{51};
};

// ---- parameter files --------------------------------------------------------

struct FileCase {
  const char* name;
  int mode;
  const char* folder;
  const char* model;              // model file name (its stem, saved as .xml)
  std::vector<const char*> files; // parameter files beside it
  size_t cut;                     // bytes left off each file
  const char* opened;             // file expected in the log; "" when not ready
  const char* logged;             // a further line expected
};

// Each case builds its own folder, writes the parameter files, creates an engine and reads from
// the log which file was opened. Readiness alone would not tell a right file from a wrong one.
TEST_F(SeTest, ParameterFileIsFoundByDistanceOrPatternAndShortFilesAreRefused) {
  // A usable number in the model name selects the file of that number, and "120D" in the folder
  // name selects the wide variant. With 0, 500 or no number the search falls back to the pattern,
  // where "a" wins over "b" although "b" is written first. A usable number whose file is absent is
  // refused with no fallback, as case "f" shows. Mode 8 looks for FMIC files only, so a matching
  // DMIC file does not help it.
  const FileCase cases[] = {
      {"distance", 5, "a", "net_65", {"QOR_SE_DMIC_65.dat", "QOR_SE_DMIC_0a.dat"}, 0, "QOR_SE_DMIC_65.dat", ""},
      {"wide array", 5, "x120Dy", "net_65", {"QOR_SE_DMIC_120D_65.dat", "QOR_SE_DMIC_65.dat"}, 0,
       "QOR_SE_DMIC_120D_65.dat", ""},
      {"zero", 5, "b", "net_0", {"QOR_SE_DMIC_b.dat", "QOR_SE_DMIC_a.dat"}, 0, "QOR_SE_DMIC_a.dat",
       "mic distance extract failed [0] less than 0 or rather than 500"},
      {"500", 5, "c", "net_500", {"QOR_SE_DMIC_a.dat"}, 0, "QOR_SE_DMIC_a.dat", "mic distance extract failed [500]"},
      {"no number", 5, "d", "net_x", {"QOR_SE_DMIC_a.dat"}, 0, "QOR_SE_DMIC_a.dat", "extract mic distance failed ["},
      {"no underscore", 5, "e", "net", {"QOR_SE_DMIC_a.dat"}, 0, "QOR_SE_DMIC_a.dat", "extract mic distance failed ["},
      {"named file missing", 5, "f", "net_65", {"QOR_SE_DMIC_a.dat"}, 0, "", "Cannot find the ["},
      {"none", 5, "g", "net_x", {}, 0, "", "QOR_SE_DMIC_*.dat ] file"},
      {"short", 5, "h", "net_65", {"QOR_SE_DMIC_65.dat"}, 4, "", "shorter than the speaker extraction parameters"},
      {"four mic", 8, "i", "net_65", {"QOR_SE_DMIC_65.dat", "QOR_SE_FMIC_z.dat"}, 0, "QOR_SE_FMIC_z.dat", ""},
      {"four mic none", 8, "j", "net_65", {"QOR_SE_DMIC_65.dat"}, 0, "", "QOR_SE_FMIC_*.dat ] file"},
      {"four mic short", 8, "k", "net", {"QOR_SE_FMIC_a.dat"}, 1000, "", "shorter than"},
  };
  std::string log = enable_log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output must fit the mode for the network to be accepted: 320 floats for mode 5, and 160
    // * 3 * 3 * 2 = 2880 for mode 8.
    auto outs = c.mode == 5 ? std::vector<NetPort>{{"est_spec", {1, 320}, est5}}
                            : std::vector<NetPort>{{"output1", {1, 2880}, std::vector<float>(2880, 0.0f)}};
    std::string path = model(c.folder, c.model, c.mode == 5 ? mode5_inputs() : mode8_inputs(), outs);
    uint32_t seed = 1;
    // Each file gets its own seed. A cut of 4 bytes leaves the file a single float short, which
    // must already be enough to refuse it.
    for (const char* f : c.files) write_se_params(dir(c.folder) + "/" + f, seed++, c.cut);
    // Emptied just before the engine is made, so that the text read back belongs to this case and
    // lines of earlier cases cannot satisfy a search.
    qktest::write_file(log, "");
    auto e = make_engine(path, c.mode);
    std::string text = log_text();
    // An empty `opened` marks a case in which the engine must not become ready.
    if (*c.opened) {
      EXPECT_TRUE(e->ready);
      EXPECT_NE(text.find("speaker extraction dual mic config path ["), std::string::npos);
      // The backslash in front and the bracket behind pin the whole file name, so a longer name
      // that merely contains the expected one does not match.
      EXPECT_NE(text.find(std::string("\\") + c.opened + "]"), std::string::npos) << text;
      EXPECT_NE(text.find("qorvak_load_params end."), std::string::npos);
    } else {
      EXPECT_FALSE(e->ready);
      EXPECT_NE(text.find("Failed to load speaker extraction params."), std::string::npos) << text;
      // A refused parameter file must also stop the success line, otherwise the log would
      // contradict the ready flag.
      EXPECT_EQ(text.find("Inference engine init success"), std::string::npos);
    }
    if (*c.logged) {
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
  }
}

// The distance is read from the file name only: a folder whose name holds
// "_<number>" must not steer the file name out of the model's folder.
TEST_F(SeTest, DistanceTextNeverComesFromTheFolders) {
  std::string log = enable_log();
  std::string d = dir("top");
  dir("top/x_65");
  model("top", "y", mode5_inputs(), {{"est_spec", {1, 320}, est5}});
  write_se_params(d + "/QOR_SE_DMIC_a.dat", 3);
  // The path passes through x_65 and back out to y.xml in "top". The text before the last
  // separator holds "_65" while the file name has no underscore, so the number can only come from
  // the folder by mistake.
  auto e = make_engine(d + "/x_65/../y.xml", 5);
  EXPECT_TRUE(e->ready);
  std::string text = log_text();
  // Had 65 been taken as the distance, the engine would look for QOR_SE_DMIC_65.dat, which is not
  // in the folder, and would not be ready.
  EXPECT_NE(text.find("extract mic distance failed ["), std::string::npos) << text;
  EXPECT_NE(text.find("QOR_SE_DMIC_a.dat]"), std::string::npos) << text;
}

// ---- conditioning -----------------------------------------------------------

TEST_F(SeTest, ConditioningFeedsSlicesAndMapsOfTheEmbeddingAndZerosWithoutOne) {
  // One embedding serves both modes. They get parameter files from the same seed, so the two
  // layouts are checked against the same kind of reference.
  std::vector<float> emb = random_values(rng, 512, -1.0f, 1.0f);
  for (int mode : {5, 8}) {
    SCOPED_TRACE(mode);
    std::string folder = "c" + std::to_string(mode);
    auto outs = mode == 5 ? std::vector<NetPort>{{"est_spec", {1, 320}, est5}}
                          : std::vector<NetPort>{{"output1", {1, 2880}, std::vector<float>(2880, 0.0f)}};
    std::string path = model(folder, "net_65", mode == 5 ? mode5_inputs() : mode8_inputs(), outs);
    const char* file = mode == 5 ? "/QOR_SE_DMIC_65.dat" : "/QOR_SE_FMIC_1.dat";
    // The written parameters come back as floats, and ref_condition computes from them the four
    // maps that the engine's conditioning has to match.
    std::vector<float> params = write_se_params(dir(folder) + file, 77);
    auto ref = ref_condition(params, emb);
    const char* names5[4] = {"em_e1", "em_e2", "em_e3", "em_e4"};
    const char* names8[4] = {"input3", "input4", "input5", "input6"};
    // Map l is steps[l] by chans[l]. Mode 5 takes the last quarter of the channels of each: 8 of
    // 32, 8 of 32, 16 of 64 and 32 of 128, the channel counts of its em_e ports.
    const int steps[4] = {80, 40, 20, 10}, chans[4] = {32, 32, 64, 128}, keep[4] = {8, 8, 16, 32};

    auto e = make_engine(path, mode);
    ASSERT_TRUE(e->ready);
    FrameRun r;
    std::vector<float> in = random_frame(rng, 4);
    r.run(e.get(), in, 4, 322);
    for (int l = 0; l < 4; ++l) {
      // Before the hand-over the ports must hold zeros, not the maps that a zero embedding would
      // give after passing through the network's parameters.
      auto got = get_tensor_values(e.get(), mode == 5 ? names5[l] : names8[l]);
      EXPECT_EQ(got, std::vector<float>(got.size(), 0.0f)) << "layer " << l << " before any embedding";
    }
    qorvak_set_spk_em(e.get(), emb.data());
    r.run(e.get(), in, 4, 322);
    for (int l = 0; l < 4; ++l) {
      std::vector<float> want;
      if (mode == 8) {
        // Mode 8 takes the whole map in the order of the reference, step after step, so nothing is
        // cut or transposed.
        want = ref[size_t(l)];
      } else {
        // Channel after channel: [c][t] = out[t][C - keep + c].
        for (int c = 0; c < keep[l]; ++c)
          for (int t = 0; t < steps[l]; ++t) want.push_back(ref[size_t(l)][size_t(t * chans[l] + chans[l] - keep[l] + c)]);
      }
      expect_near_all(get_tensor_values(e.get(), mode == 5 ? names5[l] : names8[l]), want, 2e-4f,
                      "layer " + std::to_string(l));
    }
  }
}

// The hand-over ends with a reset of the network's variable states.
TEST_F(SeTest, NewEmbeddingResetsTheVariableStates) {
  // Builds a network by hand because a variable state is needed: acc_state starts at zero and adds
  // up mix_mag frame after frame. The output does not depend on it, so the state has to be read
  // directly.
  irtest::IrWriter w;
  for (const auto& p : mode5_inputs()) {
    auto x = w.parameter(p.name, p.shape);
    if (p.name == "mix_mag") {
      auto acc = w.read_value(w.constant(std::vector<float>(161, 0.0f), {1, 161}), "acc_state");
      auto sum = w.op("Add", {acc, x});
      w.assign(sum, "acc_state");
    }
  }
  auto c = w.constant(est5, {1, 320});
  // Multiplying by ones leaves est5 unchanged and gives the output a node of its own to carry the
  // name.
  auto y = w.op("Multiply", {c, w.constant(std::vector<float>(320, 1.0f), {1, 320})});
  w.name(y, {"est_spec"});
  w.result(y);
  std::string d = dir("s");
  std::string path = w.save(d + "/net_65");
  write_se_params(d + "/QOR_SE_DMIC_65.dat", 5);
  auto e = make_engine(path, 5);
  ASSERT_TRUE(e->ready);
  FrameRun r;
  auto in = random_frame(rng, 2);
  for (int i = 0; i < 3; ++i) r.run(e.get(), in, 2, 322);
  // Sums absolute values over all variable states, so values of opposite sign cannot cancel and
  // pass for a reset.
  auto state_sum = [&] {
    float s = 0.0f;
    for (auto& v : e->get_infer_request().query_state()) {
      auto t = v.get_state();
      for (size_t i = 0; i < t.get_size(); ++i) s += std::fabs(t.data<float>()[i]);
    }
    return s;
  };
  // Confirms that the frames really filled the state; without this the zero after the hand-over
  // would prove nothing.
  EXPECT_GT(state_sum(), 0.0f);
  std::vector<float> emb(512, 0.1f);
  qorvak_set_spk_em(e.get(), emb.data());
  // No frame is run in between, so the reset has to happen inside qorvak_set_spk_em and not at the
  // next frame.
  EXPECT_EQ(state_sum(), 0.0f);
}

// ---- mode 5 -----------------------------------------------------------------

TEST_F(SeTest, Mode5FeedsMagnitudeAndPhaseDifferenceAndKeepsBinZeroOfItsOutputAtZero) {
  std::string path = model("m5", "net_65", mode5_inputs(), {{"est_spec", {1, 320}, est5}});
  write_se_params(dir("m5") + "/QOR_SE_DMIC_65.dat", 9);
  auto e = make_engine(path, 5);
  ASSERT_TRUE(e->ready);
  FrameRun r;
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE(t);
    auto in = random_frame(rng, 2);
    in[2] = in[3] = 0.0f;  // one silent bin: atan2(0, 0)
    r.run(e.get(), in, 2, 322);
    std::vector<float> mag(161), ang(161);
    for (int b = 0; b < 161; ++b) {
      // a and bi are the real and imaginary parts of channel 0, c and d those of channel 1, which
      // starts at float 322.
      float a = in[size_t(2 * b)], bi = in[size_t(2 * b + 1)], c = in[size_t(322 + 2 * b)], d = in[size_t(323 + 2 * b)];
      mag[size_t(b)] = std::sqrt(a * a + bi * bi);
      // The angle of channel 0 times the conjugate of channel 1. With a = 0, bi = 1, c = 1, d = 0
      // it is atan2(1, 0), a quarter turn. In the silent bin both arguments are zeros, and their
      // signs choose between 0 and pi in atan2, so keep the order of the operands.
      ang[size_t(b)] = std::atan2(bi * c - a * d, a * c + bi * d);
    }
    expect_near_all(get_tensor_values(e.get(), "mix_mag"), mag, 1e-6f, "mix_mag");
    expect_near_all(get_tensor_values(e.get(), "angle"), ang, 1e-6f, "angle");
    EXPECT_EQ(get_tensor_values(e.get(), "mix_spec"), in);
    if (t == 0) {
      EXPECT_TRUE(r.neutral());
      continue;
    }
    EXPECT_EQ(r.flag, -1);
    EXPECT_EQ(r.kind, 2);
    EXPECT_EQ(r.spec[0], 0.0f);
    EXPECT_EQ(r.spec[1], 0.0f);
    // The network gives 320 floats, 160 bins, and the frame has 161. They go to bins 1 to 160,
    // starting at float 2, which leaves bin 0 to be set to zero.
    EXPECT_EQ(std::vector<float>(r.spec.begin() + 2, r.spec.end()), est5);
  }
}

// Equality is tested against every name a port has, containment never
// turns "mix_mag_extra" into "mix_mag".
TEST_F(SeTest, EqualityMatchesAnyNameOfAPortAndOnlyWholeNames) {
  irtest::IrWriter w;
  // mix_mag is the second name of this port, so a search that looks only at the first name misses
  // it. The network also lacks the other mode 5 inputs, and the engine must still become ready.
  w.parameter("p0", {1, 161}, "f32", {"magnitude", "mix_mag"});
  w.parameter("mix_mag_extra", {1, 161});
  auto c = w.constant(est5, {1, 320});
  auto y = w.op("Multiply", {c, w.constant(std::vector<float>(320, 1.0f), {1, 320})});
  w.name(y, {"est_spec"});
  w.result(y);
  std::string d = dir("names");
  std::string path = w.save(d + "/net_65");
  write_se_params(d + "/QOR_SE_DMIC_65.dat", 6);
  auto e = make_engine(path, 5);
  ASSERT_TRUE(e->ready);
  FrameRun r;
  auto in = random_frame(rng, 2);
  r.run(e.get(), in, 2, 322);
  // Floats 10 and 11 are bin 5 of channel 0, so the port must hold the magnitude of that pair.
  EXPECT_NEAR(get_tensor_values(e.get(), "mix_mag")[5], std::hypot(in[10], in[11]), 1e-5f);
  // Zeros show that nothing was fed here; a search by containment would have put the magnitudes
  // into this port.
  EXPECT_EQ(get_tensor_values(e.get(), "mix_mag_extra"), std::vector<float>(161, 0.0f));
}

// ---- mode 15 ----------------------------------------------------------------

class Mode15Test : public SeTest {
 protected:
  // h_o = h + 1 and ch_o = ch + 2, so the states count frames; "ch_o" comes
  // before "h_o" and "ch" before "h" in the model.
  std::string model15(size_t in_spec = 644) {
    // The third field of an output names the input it is added to, and the empty one of est_spec
    // means constant values. "ch" contains "h" and "ch_o" contains "h_o", and both stand first, so
    // a search by containment would mix up the two states.
    auto w = net({{"in_spec", {1, in_spec}, {}}, {"embeddings", {1, 512}, {}}, {"ch", {1, 38400}, {}},
                  {"h", {1, 12800}, {}}},
                 {{"ch_o", {1, 38400}, "ch", std::vector<float>(38400, 2.0f)},
                  {"h_o", {1, 12800}, "h", std::vector<float>(12800, 1.0f)},
                  {"est_spec", {1, 322}, "", est15}});
    return w.save(dir("m15") + "/net");
  }
  std::vector<float> est15 = random_values(rng, 322, -1.0f, 1.0f);
};

// The states are read from the input ports after each run, so they show what the frame was fed and
// not what it produced.
TEST_F(Mode15Test, StatesGoRoundTheNetworkByExactNameAndTheEngineEmbeddingIsFed) {
  auto e = make_engine(model15(), 15);
  ASSERT_TRUE(e->ready);
  FrameRun r;
  auto in = random_frame(rng, 2);
  for (int t = 0; t < 3; ++t) {
    r.run(e.get(), in, 2, 322);
    // Frame t is fed the result of t earlier frames: h holds 0, 1, 2 and ch holds 0, 2, 4. Crossed
    // states would show the wrong step or size.
    EXPECT_EQ(get_tensor_values(e.get(), "h"), std::vector<float>(12800, float(t)));
    EXPECT_EQ(get_tensor_values(e.get(), "ch"), std::vector<float>(38400, float(2 * t)));
    // Unlike modes 5 and 8, the output is there from the first frame, covers all 322 floats and
    // carries flag -2.
    EXPECT_EQ(r.spec, est15);
    EXPECT_EQ(r.flag, -2);
    EXPECT_EQ(r.kind, 2);
  }
  EXPECT_EQ(get_tensor_values(e.get(), "in_spec"), in);
  EXPECT_EQ(get_tensor_values(e.get(), "embeddings"), std::vector<float>(512, 0.0f));
  std::vector<float> emb = random_values(rng, 512, -1.0f, 1.0f);
  qorvak_set_spk_em(e.get(), emb.data());
  r.run(e.get(), in, 2, 322);
  EXPECT_EQ(get_tensor_values(e.get(), "embeddings"), emb);
  // The hand-over leaves the strategy's own states alone.
  EXPECT_EQ(get_tensor_values(e.get(), "h"), std::vector<float>(12800, 3.0f));
}

// The port takes 644 floats. The block size is channels times stride, so both 3 * 322 = 966 and 2
// * 400 = 800 are too large, the second one with an allowed number of channels.
TEST_F(Mode15Test, BlockLargerThanItsPortGetsTheNeutralOutput) {
  auto e = make_engine(model15(644), 15);
  ASSERT_TRUE(e->ready);
  FrameRun r;
  auto big = random_frame(rng, 3);
  r.run(e.get(), big, 3, 322);
  EXPECT_TRUE(r.neutral());
  r.run(e.get(), big, 2, 400);
  EXPECT_TRUE(r.neutral());
  // A fitting block afterwards works, the refused frames left h alone.
  auto small = random_frame(rng, 1);
  r.run(e.get(), small, 1, 322);
  EXPECT_EQ(r.flag, -2);
  EXPECT_EQ(r.spec, est15);
  auto fed = get_tensor_values(e.get(), "in_spec");
  EXPECT_EQ(std::vector<float>(fed.begin(), fed.begin() + 322), small);
  // A block smaller than the port is filled up with zeros, so no samples of an earlier block may
  // remain in the second half.
  EXPECT_EQ(std::vector<float>(fed.begin() + 322, fed.end()), std::vector<float>(322, 0.0f));
  // h is still at its starting zeros because this is the first frame that reached the network. Had
  // the refused blocks run, it would be 2.
  EXPECT_EQ(get_tensor_values(e.get(), "h"), std::vector<float>(12800, 0.0f));
}

// ---- mode 8 -----------------------------------------------------------------

std::vector<float> identity8() {
  // The matrix expected in input7 and input8 on every frame without a reset.
  std::vector<float> m(64, 0.0f);
  for (int r = 0; r < 8; ++r) m[size_t(r * 8 + r)] = 1.0f;
  return m;
}
// Takes (row, column) pairs and stores row by row, so the pair {1, 0} sets element 8. Everything
// not listed stays zero.
std::vector<float> reset_matrix(std::initializer_list<std::pair<int, int>> ones) {
  std::vector<float> m(64, 0.0f);
  for (auto [r, c] : ones) m[size_t(r * 8 + c)] = 1.0f;
  return m;
}

class Mode8Test : public SeTest {
 protected:
  std::string model8(const std::string& folder, const std::string& config, bool with_output = true) {
    std::vector<NetPort> outs;
    // The filter has 160 bins, 3 frames, 3 neighbouring bins and a real and an imaginary part,
    // 2880 floats together. With with_output false the network has only an output of another name,
    // which the refusal test needs.
    if (with_output) outs.push_back({"output1", {1, 160, 3, 3, 2}, filter});
    else outs.push_back({"other", {1, 4}, {1, 2, 3, 4}});
    std::string path = model(folder, "net", mode8_inputs(), outs, config);
    write_se_params(dir(folder) + "/QOR_SE_FMIC_a.dat", 8);
    return path;
  }
  std::vector<float> filter = random_values(rng, 2880, -1.0f, 1.0f);
};

// Eight frames with rate 3 cover resets at 0, 3 and 6 and the ordinary frames between them; rate 0
// must give the identity throughout.
TEST_F(Mode8Test, ResetMatricesOnEveryResetRateFrameAndNeverWithRateZero) {
  const auto n = identity8();
  // Rows 0, 2, 4 and 6 are empty here, and each odd row has its one in the column before it. r8
  // leaves rows 0, 1, 4 and 5 empty and shifts by two columns, so swapping the two ports fails the
  // test.
  const auto r7 = reset_matrix({{1, 0}, {3, 2}, {5, 4}, {7, 6}});
  const auto r8 = reset_matrix({{2, 0}, {3, 1}, {6, 4}, {7, 5}});
  std::string log = enable_log();
  struct Case {
    const char* folder;
    int rate;
  };
  for (Case c : {Case{"r3", 3}, Case{"r0", 0}}) {
    SCOPED_TRACE(c.rate);
    // Without this the reset lines of the rate 3 run would still be in the log when rate 0 is
    // checked for having none.
    qktest::write_file(log, "");
    auto e = make_engine(model8(c.folder, "{\"reset_rate\": " + std::to_string(c.rate) + "}"), 8);
    ASSERT_TRUE(e->ready);
    FrameRun r;
    auto in = random_frame(rng, 4);
    for (int t = 0; t < 8; ++t) {
      r.run(e.get(), in, 4, 322);
      // The test for zero has to come first: t % 0 is undefined, and && skips it.
      bool reset = c.rate != 0 && t % c.rate == 0;
      EXPECT_EQ(get_tensor_values(e.get(), "input7"), reset ? r7 : n) << t;
      EXPECT_EQ(get_tensor_values(e.get(), "input8"), reset ? r8 : n) << t;
    }
    std::string text = log_text();
    for (int t : {0, 3, 6}) {
      bool logged = text.find("model reset at frame [ " + std::to_string(t) + " ]") != std::string::npos;
      EXPECT_EQ(logged, c.rate != 0) << t;
    }
  }
}

TEST_F(Mode8Test, HistoriesKeepTheirZeroGroupAndRowAndLogMagnitudeStopsAtMinusSix) {
  auto e = make_engine(model8("h", "{\"reset_rate\": 0}"), 8);
  ASSERT_TRUE(e->ready);
  FrameRun r;
  // Wider than the 322 floats of a spectrum, so an engine that steps from channel to channel by
  // 322 reads wrong values and fails the phase checks.
  const int stride = 330;
  // The silent middle frame would give ln(1e-4) = -9.21, well below the limit, so its slot must
  // read exactly -6.
  std::vector<std::vector<float>> frames = {random_frame(rng, 4, stride), std::vector<float>(4 * stride, 0.0f),
                                            random_frame(rng, 4, stride)};
  // Three frames just fill the three used history slots, with no start-up zeros left and nothing
  // pushed out yet.
  for (const auto& f : frames) r.run(e.get(), f, 4, stride);
  auto lm = get_tensor_values(e.get(), "input1");
  auto ph = get_tensor_values(e.get(), "input2");
  for (int b = 0; b < 162; ++b) {
    // input1 is indexed [row][slot] and input2 [row][slot][channel]. Slot 3 holds no frame and
    // must be zero in both.
    EXPECT_EQ(lm[size_t(4 * b + 3)], 0.0f);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(ph[size_t(16 * b + 12 + k)], 0.0f);
    // A spectrum has bins 0 to 160, so row 161 has no data behind it and stays zero in every slot.
    if (b == 161) {
      for (int k = 0; k < 4; ++k) EXPECT_EQ(lm[size_t(4 * b + k)], 0.0f);
      for (int k = 0; k < 16; ++k) EXPECT_EQ(ph[size_t(16 * b + k)], 0.0f);
      continue;
    }
    // Oldest first: frame 0, the silent frame, frame 2.
    EXPECT_EQ(lm[size_t(4 * b + 1)], -6.0f);
    // Slot j belongs to frame j. The log magnitude uses channel 0 only, while the phases are
    // compared for all four channels, channel k starting at k * stride.
    for (int j : {0, 2}) {
      const auto& f = frames[size_t(j)];
      float re = f[size_t(2 * b)], im = f[size_t(2 * b + 1)];
      EXPECT_NEAR(lm[size_t(4 * b + j)], std::max(std::log(std::sqrt(re * re + im * im) + 1e-4f), -6.0f), 1e-5f);
      for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(ph[size_t(16 * b + 4 * j + k)],
                    std::atan2(f[size_t(k * stride + 2 * b + 1)], f[size_t(k * stride + 2 * b)]), 1e-6f);
    }
  }
}

// Recomputes the filter in double precision. Output bin b is the sum over three frames and three
// neighbouring bins of the complex product of history and filter.
TEST_F(Mode8Test, FilterOfTheNetworkIsAppliedToTheLastThreeSpectra) {
  auto e = make_engine(model8("f", ""), 8);
  ASSERT_TRUE(e->ready);
  FrameRun r;
  std::vector<std::vector<float>> h;
  for (int t = 0; t < 5; ++t) {
    auto in = random_frame(rng, 4);
    // Only channel 0 is kept, because the filter works on the spectra of that channel alone.
    h.push_back(std::vector<float>(in.begin(), in.begin() + 322));
    r.run(e.get(), in, 4, 322);
    if (t == 0) {
      EXPECT_TRUE(r.neutral());
      continue;
    }
    EXPECT_EQ(r.flag, -1);
    EXPECT_EQ(r.kind, 2);
    // The filter has no entry for bin 0; its 160 groups belong to bins 1 to 160.
    EXPECT_EQ(r.spec[0], 0.0f);
    EXPECT_EQ(r.spec[1], 0.0f);
    for (int b = 1; b <= 160; ++b) {
      double re = 0.0, im = 0.0;
      for (int j = 0; j < 3; ++j) {
        // At t = 1 the frames are -1, 0 and 1, and the first adds nothing. The newest frame, t
        // itself, takes part at j = 2, so the result is not a frame late.
        int frame = t - 2 + j;  // before frame 0 the history holds zeros
        if (frame < 0) continue;
        // Bin 160 has no upper neighbour, so its third filter value goes unused. Dropping this
        // limit would read past the 322 stored floats.
        for (int k = 0; k < (b == 160 ? 2 : 3); ++k) {
          int bin = b - 1 + k;
          float hr = h[size_t(frame)][size_t(2 * bin)], hi = h[size_t(frame)][size_t(2 * bin + 1)];
          // Each bin owns 9 complex values, frame after frame. For b = 2, j = 1, k = 0 the place
          // is (9 + 3 + 0) * 2 = 24 for the real part and 25 for the imaginary one.
          float fr = filter[size_t(((b - 1) * 9 + j * 3 + k) * 2)], fi = filter[size_t(((b - 1) * 9 + j * 3 + k) * 2 + 1)];
          re += double(hr) * fr - double(hi) * fi;
          im += double(hr) * fi + double(hi) * fr;
        }
      }
      ASSERT_NEAR(r.spec[size_t(2 * b)], re, 1e-4) << t << " " << b;
      ASSERT_NEAR(r.spec[size_t(2 * b + 1)], im, 1e-4) << t << " " << b;
    }
  }
}

TEST_F(Mode8Test, NetworkWithoutTheFilterOutputIsRefused) {
  std::string log = enable_log();
  auto e = make_engine(model8("n", "", false), 8);
  // The parameter file is valid here, so the missing output is the only reason for the refusal.
  EXPECT_FALSE(e->ready);
  FrameRun r;
  auto in = random_frame(rng, 4);
  for (int t = 0; t < 2; ++t) {
    // An engine that is not ready still accepts frames and answers with the neutral result, on
    // later calls as well as the first.
    r.run(e.get(), in, 4, 322);
    EXPECT_TRUE(r.neutral());
  }
  EXPECT_NE(log_text().find("output1"), std::string::npos);
}

}  // namespace
