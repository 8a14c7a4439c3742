// Speaker-embedding strategies (modes 22, 41, 43, 34, 38) through the
// engine's exports: whole-utterance blocks of a fixed frame count, feature
// rows whose mean carries across calls, and the held embeddings.
#include <cmath>

#include "se_fixtures.h"

using namespace neurotest;
using namespace setest;

namespace {

// The value a test expects to find in the one output slot past the stated size. An engine that
// writes one float too many replaces it, and the comparison fails.
constexpr float kSentinel = -7.0f;

class EmbeddingTest : public NeuroTest {
 protected:
  std::string model(const std::string& folder, const std::vector<NetPort>& ins, const std::vector<NetPort>& outs) {
    return fixed_net(ins, outs).save(dir(folder) + "/net");
  }
  // The fixed seed gives every run the same embeddings and frames, so a failure can be repeated.
  std::mt19937 rng{34};
};

using Out = ProcessOut;

// `channels` and `stride` are nonsense on purpose: these modes ignore them.
Out run(Engine* e, const std::vector<float>& in, size_t spec_size, bool with_mask = true) {
  // Asks for one output slot more than the embedding needs. For 192 floats the buffer has 193, and
  // slot 192 is the one compared with kSentinel.
  return call_process(e, in, 7, 3, spec_size + 1, with_mask);
}

// Runs two whole utterances through each mode and compares the feature rows with a reference mean
// that is never restarted between them. The network's output is a constant, so the embedding check
// covers only the copy out, while the feature checks read the input ports.
TEST_F(EmbeddingTest, UtteranceModesReadTheirFrameCountAndCarryTheMeanAcrossCalls) {
  struct Case {
    int mode;
    size_t frames;
  };
  // Each mode is paired with the frame count its ports are built for. A block holds frames * 322
  // floats, 241500 for mode 22 and 483322 for the other two.
  for (Case c : {Case{22, 750}, Case{41, 1501}, Case{43, 1501}}) {
    SCOPED_TRACE(c.mode);
    auto emb = random_values(rng, 192, -1.0f, 1.0f);
    auto e = make_engine(model("u" + std::to_string(c.mode),
                               {{"anchor_spec", {1, c.frames, 322}, {}}, {"anchor_rms", {1, c.frames, 160}, {}}},
                               {{"embedding_mean", {1, 192}, emb}}),
                         c.mode);
    ASSERT_TRUE(e->ready);
    // Lives outside the call loop on purpose. In the second call row 0 is the mean over frames + 1
    // spectra, so an engine that restarted its mean per call would fail there.
    RefMean ref;
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE(call);
      // Exactly the frames of the mode: ASan sees any read past them.
      std::vector<float> in;
      for (size_t i = 0; i < c.frames; ++i) {
        // Every third frame is 200 times louder than the rest, which keeps the running mean moving
        // and makes a skipped or swapped frame show up in the rows.
        auto f = random_frame(rng, 1, 322, i % 3 ? 0.01f : 2.0f);
        in.insert(in.end(), f.begin(), f.end());
      }
      // The mask is passed in the first call and left out in the second, and both must give the
      // same flag, kind and embedding.
      auto o = run(e.get(), in, 192, call == 0);
      EXPECT_EQ(o.flag, -2);
      EXPECT_EQ(o.kind, 2);
      EXPECT_EQ(std::vector<float>(o.spec.begin(), o.spec.begin() + 192), emb);
      EXPECT_EQ(o.spec[192], kSentinel);
      EXPECT_EQ(get_tensor_values(e.get(), "anchor_spec"), in);
      auto rows = get_tensor_values(e.get(), "anchor_rms");
      ASSERT_EQ(rows.size(), c.frames * 160);
      for (size_t i = 0; i < c.frames; ++i) {
        // The order matters: logarithm with the 1e-4 floor, then smoothing over neighbouring bins,
        // then the mean. Each frame has to go into ref, even one whose row is not compared, or the
        // later means are wrong.
        auto s = ref_smooth(ref_log_spectrum(in.data() + i * 322, 1e-4));
        ref.add(s);
        std::vector<float> row(rows.begin() + long(i * 160), rows.begin() + long(i * 160 + 160));
        if (call == 0 && i == 0) {
          EXPECT_EQ(row, s);  // the very first row is that frame's smoothed log spectrum
        }
        // Samples rows to keep the test short. With 750 frames these are 0, 97, ..., 679 and the
        // last row, 749; an early error in the mean still shows there because it carries forward.
        if (i % 97 == 0 || i == c.frames - 1) expect_near_all(row, ref.m, 5e-5f, "row " + std::to_string(i));
      }
    }
  }
}

// All 750 frames are silent, so the running mean equals a single frame's smoothed value and row 0
// can be checked directly.
TEST_F(EmbeddingTest, LogSpectrumOfTheEmbeddingFeaturesUsesItsLargerFloor) {
  // A silent frame gives ln(sqrt(1e-4) + 1e-6), not the extraction modes' ln(1e-3 + 1e-6).
  auto e = make_engine(model("z", {{"anchor_rms", {1, 750, 160}, {}}}, {{"embedding_mean", {1, 192}, std::vector<float>(192, 0.0f)}}), 22);
  ASSERT_TRUE(e->ready);
  run(e.get(), std::vector<float>(750 * 322, 0.0f), 192);
  auto rows = get_tensor_values(e.get(), "anchor_rms");
  // About ln(0.010001) = -4.605. The inner bins keep that value, while bin 0 becomes 3 * -4.605 /
  // 5 = -2.763, because the divisor stays 5 when neighbours are absent.
  const float x = float(std::log(std::sqrt(1e-4) + 1e-6));
  EXPECT_NEAR(rows[80], x, 1e-6f);       // inner bins: five values of x over 5
  EXPECT_NEAR(rows[0], 3.0f * x / 5.0f, 1e-6f);  // edge: three values over 5
}

// Checks that a missing output port leaves zeros in its own part of the result and does not move
// the other part.
TEST_F(EmbeddingTest, HeldEmbeddingsAndTheirZerosWithoutPorts) {
  auto v5 = random_values(rng, 480, -1.0f, 1.0f);
  auto mean = random_values(rng, 320, -1.0f, 1.0f), anchor = random_values(rng, 480, -1.0f, 1.0f);
  struct Case {
    const char* name;
    int mode;
    std::vector<NetPort> ins, outs;
    size_t size;
    std::vector<float> want;
  };
  const std::vector<float> zeros480(480, 0.0f), zeros320(320, 0.0f);
  auto cat = [](std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // In mode 38 the anchor takes floats 0 to 479 and the mean 480 to 799. Without the anchor port
  // the mean must still start at 480, which is why zeros are joined in front of it.
  const Case cases[] = {
      {"34", 34, {{"in_feat", {1, 1501, 160}, {}}}, {{"embedding_mean", {1, 480}, v5}}, 480, v5},
      {"34 without its port", 34, {{"in_feat", {1, 1501, 160}, {}}}, {{"other", {1, 480}, v5}}, 480, zeros480},
      {"38", 38, {{"mix_spec", {1, 322}, {}}}, {{"anchor_emb_mean_out", {1, 480}, anchor}, {"embedding_mean_out", {1, 320}, mean}}, 800,
       cat(anchor, mean)},
      {"38 without anchor", 38, {{"mix_spec", {1, 322}, {}}}, {{"embedding_mean_out", {1, 320}, mean}}, 800, cat(zeros480, mean)},
      {"38 without mean", 38, {{"mix_spec", {1, 322}, {}}}, {{"anchor_emb_mean_out", {1, 480}, anchor}}, 800, cat(anchor, zeros320)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = make_engine(model("h" + std::to_string(n++), c.ins, c.outs), c.mode);
    ASSERT_TRUE(e->ready);
    // Mode 34 takes 1501 * 160 = 240160 floats, the size of its in_feat port; mode 38 takes one
    // spectrum of 322.
    auto in = random_values(rng, c.mode == 34 ? 240160 : 322, -1.0f, 1.0f);
    // The second call repeats the same input and must return the same embedding, zeros for missing
    // ports included.
    for (int t = 0; t < 2; ++t) {
      auto o = run(e.get(), in, c.size);
      EXPECT_EQ(o.flag, -2);
      EXPECT_EQ(o.kind, 2);
      EXPECT_EQ(std::vector<float>(o.spec.begin(), o.spec.begin() + long(c.size)), c.want);
      EXPECT_EQ(o.spec[c.size], kSentinel);
    }
    EXPECT_EQ(get_tensor_values(e.get(), c.mode == 34 ? "in_feat" : "mix_spec"), in);
  }
}

}  // namespace
