// Single-microphone, multiple-target and two-stage speaker extraction
// (modes 35, 39, 40, 42, 44, 45, 46, 49) through the engine's exports: the
// speaker spectrum features, mode 42's hidden-state cycle, the geometry
// classes, the embedding hand-over and the copies in and out.
#include <cmath>
#include <cstring>

#include "se_fixtures.h"

using namespace neurotest;
using namespace setest;

namespace {

// Expected in the slot behind a mode's stated output size, where a copy that runs too far would
// replace it.
constexpr float kSentinel = -7.0f;

using Out = ProcessOut;

// Passes one channel and stride 322 whatever the size of `in`. Blocks of 802 or 48480 floats go
// through it too, so these modes must take their size from the mode and not from these two
// numbers.
Out run(Engine* e, const std::vector<float>& in, size_t spec_size) { return call_process(e, in, 1, 322, spec_size); }

// Does no range check: from + n must not exceed the size of v.
std::vector<float> slice(const std::vector<float>& v, size_t from, size_t n) {
  return std::vector<float>(v.begin() + long(from), v.begin() + long(from + n));
}

class TargetTest : public NeuroTest {
 protected:
  std::string model(const std::string& folder, const std::vector<NetPort>& ins, const std::vector<NetPort>& outs,
                    const std::string& config = "") {
    std::string d = dir(folder);
    if (!config.empty()) qktest::write_file(d + "/QOR_CG_test.json", config);
    return fixed_net(ins, outs).save(d + "/net");
  }
  std::vector<float> values(size_t n) { return random_values(rng, n, -1.0f, 1.0f); }
  std::mt19937 rng{4242};
};

// ---- features -----------------------------------------------------------------

TEST_F(TargetTest, RunningMeanOfTheLogSpectrumIsPlainForTwoHundredFramesThenWeighted) {
  struct Case {
    int mode;
    bool smoothed;
  };
  // Mode 35 averages the raw log spectrum and mode 42 the smoothed one. All other steps are the
  // same, so a mix-up of the two shows from the first frame.
  for (Case c : {Case{35, false}, Case{42, true}}) {
    SCOPED_TRACE(c.mode);
    std::vector<NetPort> ins = {{"mix_spec_i", {1, 322}, {}}, {"rms_i", {1, 160}, {}}};
    auto e = make_engine(model("f" + std::to_string(c.mode), ins, {{"est_spec_t", {1, 322}, values(322)}}), c.mode);
    ASSERT_TRUE(e->ready);
    RefMean ref;
    std::vector<float> plain(160, 0.0f);
    for (int t = 0; t < 260; ++t) {
      // Loud frames after frame 200 pull the weighted mean away from the plain one.
      auto in = random_frame(rng, 1, 322, t >= 200 ? 1000.0f : t % 2 ? 0.5f : 3.0f);
      in[2] = in[3] = 0.0f;  // a silent bin
      run(e.get(), in, 322);
      auto x = ref_log_spectrum(in.data(), 1e-6);
      auto v = c.smoothed ? ref_smooth(x) : x;
      if (t == 0 && c.smoothed) {
        // At both edges only three of the five bins exist but the divisor stays 5, so the edge
        // values are scaled down. This checks the reference itself before it is used to judge the
        // engine.
        EXPECT_FLOAT_EQ(v[0], (x[0] + x[1] + x[2]) / 5.0f);
        EXPECT_FLOAT_EQ(v[159], (x[157] + x[158] + x[159]) / 5.0f);
      }
      ref.add(v);
      // Plain mean without a stored sum: at t = 0 the step is whole and gives v, at t = 1 it is
      // half the difference.
      for (size_t j = 0; j < 160; ++j) plain[j] += (v[j] - plain[j]) / float(t + 1);
      auto rms = get_tensor_values(e.get(), "rms_i");
      if (t == 0) {
        EXPECT_EQ(rms, v);  // the first frame's mean is that frame
      }
      expect_near_all(rms, ref.m, 2e-5f, "frame " + std::to_string(t));
      // Only the first 200 frames are compared with the plain mean, and more loosely, since the
      // two means are computed in different ways and round differently.
      if (t < 200) expect_near_all(rms, plain, 1e-4f, "plain mean, frame " + std::to_string(t));
    }
    // Past frame 200 the weighted mean leaves the plain one.
    auto rms = get_tensor_values(e.get(), "rms_i");
    float apart = 0.0f;
    for (size_t j = 0; j < 160; ++j) apart = std::max(apart, std::fabs(rms[j] - plain[j]));
    // Without this check an engine and a reference that both stayed with the plain mean would
    // agree and pass.
    EXPECT_GT(apart, 0.02f);
  }
}

// ---- mode 42 / 44 selectors ---------------------------------------------------

TEST_F(TargetTest, Mode42TogglesItsHiddenStateEvery3000FramesAndMode44NeverDoes) {
  std::string log = enable_log();
  for (int mode : {42, 44}) {
    SCOPED_TRACE(mode);
    qktest::write_file(log, "");
    // One speaker takes 192 embedding floats, so mode 42 has a port of 192 and mode 44, with three
    // targets, one of 576.
    size_t targets = mode == 42 ? 1 : 3;
    std::vector<NetPort> ins = {{"r_i_set", {1, 2}, {}}, {"h_i_set", {1, 2}, {}}, {"emb", {1, 192 * targets}, {}}};
    const size_t out = targets == 1 ? 322 : 1288;
    // The loop reads the selector ports after every frame, so they must still be filled with this
    // setting in place.
    auto e = make_engine(model("t" + std::to_string(mode), ins, {{"est_spec_t", {1, out}, values(out)}}, "{\"disable_nn\": 1}"),
                         mode);
    ASSERT_TRUE(e->ready);
    auto in = random_frame(rng, 1);
    // Reaches frames 3000 and 6000 and one frame past the second, so both switches, the wrap of
    // the cycle and the return to {1, 1} are seen.
    for (int t = 0; t <= 6001; ++t) {
      run(e.get(), in, 1288);
      auto h = get_tensor_values(e.get(), "h_i_set"), r = get_tensor_values(e.get(), "r_i_set");
      std::vector<float> want_h = {1, 0}, want_r = {1, 0};
      if (mode == 42) {
        int phase = t % 6000;
        // h drops one of its two entries for a single frame at each switch and is {1, 1}
        // otherwise. r changes at the same frames but holds its value: frame 2999 has {0, 1}, 3000
        // to 5999 have {1, 0}, and 6000 is back at {0, 1}.
        want_h = phase == 0 ? std::vector<float>{0, 1} : phase == 3000 ? std::vector<float>{1, 0} : std::vector<float>{1, 1};
        want_r = phase < 3000 ? std::vector<float>{0, 1} : std::vector<float>{1, 0};
      }
      ASSERT_EQ(h, want_h) << t;
      ASSERT_EQ(r, want_r) << t;
    }
    std::string text = log_text();
    if (mode == 42) {
      // Logged at frames 0 and 6000; the other pattern comes once, at frame 3000.
      EXPECT_EQ(count_of(text, "reset hidden state. h_i_set [ 0.000000 1.000000 ]"), 2u);
      EXPECT_EQ(count_of(text, "reset hidden state. h_i_set [ 1.000000 0.000000 ]"), 1u);
    } else {
      EXPECT_EQ(count_of(text, "reset hidden state"), 0u);
    }
  }
}

// ---- geometry classes ---------------------------------------------------------

TEST_F(TargetTest, DistanceAndAngleClassesOfTheTwoStageModes) {
  struct Case {
    int mode, distance, angle;
    float distance_type, angle_type;
    const char* line;
  };
  // The classes follow steps of 5 mm from 50. Mode 45 rounds down, so 54 gives 0 and 55 gives 1;
  // mode 49 rounds to the nearest, so 52 gives 0, 53 gives 1 and 118 gives 14. Distances out of
  // range end in class 0. Mode 46 leaves the distance at 0 even for 100 mm and has its own angle
  // classes: 90 degrees is 3 there but 1 in mode 45.
  const Case cases[] = {
      {45, 54, 60, 0, 0, "distance type will be set to [ 0 ]"},
      {45, 55, 90, 1, 1, "mic distance is [ 55 mm ], distance type will be set to [ 1 ]"},
      {45, 120, 120, 14, 2, "distance type will be set to [ 14 ]"},
      {45, 121, 180, 0, 3, "mic distance [ 121 mm ] is not supported"},
      {45, 49, 45, 0, 0, "angle [ 45 ] is not supported, force to 60 deg"},
      {46, 100, 90, 0, 3, ""},
      {49, 53, 0, 1, -1, "distance type will be set to [ 1 ]"},
      {49, 52, 0, 0, -1, "mic distance is [ 52 mm ], distance type will be set to [ 0 ]"},
      {49, 118, 0, 14, -1, "distance type will be set to [ 14 ]"},
      {49, 130, 0, 0, -1, "greater than 120 or less than 50"},
      {49, 20, 0, 0, -1, "mic distance is [ 50 mm ], distance type will be set to [ 0 ]"},
  };
  std::string log = enable_log();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.distance << " " << c.angle);
    qktest::write_file(log, "");
    std::vector<NetPort> ins = {{"mic_distance_type", {1, 1}, {}}, {"deg", {1, 1}, {}}};
    std::string config = "{\"mic_distance\": " + std::to_string(c.distance) + ", \"angle\": " + std::to_string(c.angle) + "}";
    auto e = make_engine(model("g" + std::to_string(n++), ins, {{"est_spec_t", {1, 322}, values(322)}}, config), c.mode);
    ASSERT_TRUE(e->ready);
    run(e.get(), std::vector<float>(1610, 0.5f), 1288);
    EXPECT_EQ(get_tensor_values(e.get(), "mic_distance_type"), std::vector<float>{c.distance_type});
    // A negative angle_type means that the angle port is not checked, as in the mode 49 cases.
    if (c.angle_type >= 0) {
      EXPECT_EQ(get_tensor_values(e.get(), "deg"), std::vector<float>{c.angle_type});
    }
    if (*c.line) {
      EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
    }
  }
}

TEST_F(TargetTest, Mode49LogsItsInputsAndOutputEveryFrame) {
  std::string log = enable_log();
  std::vector<NetPort> ins = {{"mix_spec_i", {1, 1288}, {}}, {"tse_out_i", {1, 322}, {}}, {"mic_distance_type", {1, 1}, {}}};
  auto est = values(322);
  // Floats 2 and 3 are the pair the log shows. The values chosen are exact in binary, so their six
  // printed decimals are certain.
  est[2] = 0.25f, est[3] = -0.5f;
  auto e = make_engine(model("l", ins, {{"est_spec_t", {1, 322}, est}}), 49);
  ASSERT_TRUE(e->ready);
  std::vector<float> in(1610, 0.0f);
  // The second block starts at 1288, so its floats 2 and 3 are in[1290] and in[1291]. Different
  // numbers in each block keep the three log lines apart.
  in[2] = 1.5f, in[3] = 2.5f, in[1290] = 3.25f, in[1291] = 4.75f;
  for (int t = 0; t < 3; ++t) {
    auto o = run(e.get(), in, 322);
    EXPECT_EQ(o.spec, est);
  }
  std::string text = log_text();
  // Three frames must give three lines of each kind, so logging only the first frame fails.
  EXPECT_EQ(count_of(text, "input 1.500000 2.500000"), 3u);
  EXPECT_EQ(count_of(text, "tse_input 3.250000 4.750000"), 3u);
  EXPECT_EQ(count_of(text, "output 0.250000 -0.500000"), 3u);
  EXPECT_EQ(get_tensor_values(e.get(), "mix_spec_i"), slice(in, 0, 1288));
  EXPECT_EQ(get_tensor_values(e.get(), "tse_out_i"), slice(in, 1288, 322));
}

// ---- copies in and out --------------------------------------------------------

struct CopyCase {
  int mode;
  size_t in_size, spec_size;
  std::vector<std::pair<const char*, std::pair<size_t, size_t>>> inputs;   // port: from in[a], n floats
  std::vector<std::pair<const char*, std::pair<size_t, size_t>>> outputs;  // port: to spec_out[a], n floats
};

TEST_F(TargetTest, EachModeCopiesItsBlocksToAndFromItsPorts) {
  // The offsets are places in the caller's buffers. In mode 39 the output is 322 + 48000 + 1 =
  // 48323 floats, with the count at 48322. Mode 40 reads its 480 mean values first and the 48000
  // history values after them, though its ports are listed the other way round.
  const CopyCase cases[] = {
      {35, 322, 322, {{"mix_spec_i", {0, 322}}}, {{"est_spec_t", {0, 322}}}},
      {39, 802, 48323, {{"mix_spec", {0, 322}}, {"anchor_emb_in", {322, 480}}},
       {{"est_spec_out", {0, 322}}, {"anchor_adaptive_emb_100frame_h_out", {322, 48000}}, {"num_h_out", {48322, 1}}}},
      {40, 48480, 480, {{"anchor_adaptive_emb_100frame_h_stage1", {480, 48000}}, {"anchor_emb_mean_stage1", {0, 480}}},
       {{"anchor_emb_in_out_stage1", {0, 480}}}},
      {42, 322, 322, {{"mix_spec_i", {0, 322}}}, {{"est_spec_t", {0, 322}}}},
      {44, 322, 1288, {{"mix_spec_i", {0, 322}}}, {{"est_spec_t", {0, 1288}}}},
      {45, 966, 322, {{"mix_spec_i", {0, 644}}, {"tse_out_i", {644, 322}}}, {{"est_spec_t", {0, 322}}}},
      {46, 1932, 1288, {{"mix_spec_i", {0, 644}}, {"tse_out_i", {644, 1288}}},
       {{"est_spec_t_1", {0, 322}}, {"est_spec_t_2", {322, 322}}, {"est_spec_t_3", {644, 322}}, {"est_spec_t_4", {966, 322}}}},
      {49, 1610, 322, {{"mix_spec_i", {0, 1288}}, {"tse_out_i", {1288, 322}}}, {{"est_spec_t", {0, 322}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<NetPort> ins, outs;
    for (auto& [name, r] : c.inputs) ins.push_back({name, {1, r.second}, {}});
    // Outputs in reverse so port order differs from the copy order.
    for (auto it = c.outputs.rbegin(); it != c.outputs.rend(); ++it) outs.push_back({it->first, {1, it->second.second}, values(it->second.second)});
    auto e = make_engine(model("c" + std::to_string(c.mode), ins, outs), c.mode);
    ASSERT_TRUE(e->ready);
    auto in = values(c.in_size);
    // The extra slot is the one checked against kSentinel at the end of the case.
    auto o = run(e.get(), in, c.spec_size + 1);
    EXPECT_EQ(o.flag, -2);
    EXPECT_EQ(o.kind, 2);
    for (auto& [name, r] : c.inputs) EXPECT_EQ(get_tensor_values(e.get(), name), slice(in, r.first, r.second)) << name;
    for (auto& [name, r] : c.outputs) {
      // Looks up by name the values the network was built with, because outs is in reverse order.
      // Each name in c.outputs was added to outs, so p is found.
      const NetPort* p = nullptr;
      for (auto& q : outs)
        if (q.name == name) p = &q;
      EXPECT_EQ(slice(o.spec, r.first, r.second), p->values) << name;
    }
    EXPECT_EQ(o.spec[c.spec_size], kSentinel);  // nothing written past the stated size
  }
}

TEST_F(TargetTest, EmbeddingHandOverFillsTheEmbeddingPortsAndANullOneChangesNothing) {
  struct Case {
    int mode;
    size_t size;
    std::vector<std::pair<const char*, std::pair<size_t, size_t>>> ports;  // port: embedding[a], n floats
  };
  // Mode 39 splits one embedding of 800 floats: the first 480 go to the anchor port and the
  // remaining 320 to the mean port. The other modes pass theirs on whole.
  const Case cases[] = {
      {35, 480, {{"emb", {0, 480}}}},
      {39, 800, {{"anchor_emb_mean", {0, 480}}, {"embedding_mean", {480, 320}}}},
      {42, 192, {{"emb", {0, 192}}}},
      {44, 576, {{"emb", {0, 576}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<NetPort> ins;
    for (auto& [name, r] : c.ports) ins.push_back({name, {1, r.second}, {}});
    size_t out = c.mode == 44 ? 1288 : 322;
    auto e = make_engine(model("e" + std::to_string(c.mode), ins, {{c.mode == 39 ? "est_spec_out" : "est_spec_t", {1, out}, values(out)}}),
                         c.mode);
    ASSERT_TRUE(e->ready);
    // 802 floats in and 48323 out are the sizes of mode 39, the largest of the four, so one pair
    // of buffers serves every case.
    auto in = values(802);
    run(e.get(), in, 48323);
    // Before any hand-over the embedding ports must read as zeros.
    for (auto& [name, r] : c.ports) EXPECT_EQ(get_tensor_values(e.get(), name), std::vector<float>(r.second, 0.0f));
    auto emb = values(c.size);  // exactly the mode's size: ASan sees any over-read
    qorvak_set_spk_em(e.get(), emb.data());
    run(e.get(), in, 48323);
    // The null pointer comes after a frame with a real embedding. The check that follows expects
    // that embedding to be still in the ports, neither cleared nor replaced.
    qorvak_set_spk_em(e.get(), nullptr);
    run(e.get(), in, 48323);
    for (auto& [name, r] : c.ports) EXPECT_EQ(get_tensor_values(e.get(), name), slice(emb, r.first, r.second)) << name;
  }
}

}  // namespace
