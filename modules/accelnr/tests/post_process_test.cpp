// The base post-processing against the same transforms computed here:
// masks and spectra back to samples at every rate, the rate factor, the
// output gain, the loudness detection with its callback, the channel copy,
// the model-file search.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ProcessAddress.h"
#include "Strategy.h"
#include "accelnr_test_util.h"

namespace {

using namespace accelnrtest;
using qk::accelnr::QKGNA;

class PostProcessTest : public AccelNrTest {};

// Averages over the samples really visited, so a range that runs past the end is cut short and an
// empty one gives 0 instead of dividing by zero.
double rms_of(const std::vector<float>& v, size_t from = 0, size_t n = SIZE_MAX) {
  double s = 0.0;
  size_t c = 0;
  for (size_t i = from; i < v.size() && c < n; ++i, ++c) s += double(v[i]) * v[i];
  return c ? std::sqrt(s / double(c)) : 0.0;
}

// Both arrays must hold n samples and n must not be 0, as the sum is divided by it without a
// check.
double rms_diff(const float* a, const float* b, size_t n) {
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) s += double(a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s / double(n));
}

// The text in top lands beside the module's own section, which is how tests pass settings such as
// post_gain. The path is left as the word MODEL for with_model to fill in.
std::string doc_for(int type, const std::string& top = "") {
  return section("\"model_lists\": [{\"model_path\": \"MODEL\", \"model_type\": " + std::to_string(type) +
                     "}], \"current_model_type\": " + std::to_string(type),
                 top);
}

std::string with_model(std::string doc, const std::string& path) {
  // Replaces the first MODEL in capitals, so the lower-case model_path key is not touched. The
  // word must be present: a failed find gives npos, and replace throws on it.
  doc.replace(doc.find("MODEL"), 5, path);
  return doc;
}

TEST_F(PostProcessTest, MaskOfOnesAt16kReturnsTheInputDelayedByHopAndOffset) {
  script_mode(1);
  for (int offset : {0, -1, -3}) {
    SCOPED_TRACE(offset);
    // The scripted engine reports this value as its frame offset, and the module has to answer by
    // taking the spectrum that many frames back.
    g_script.flag = offset;
    Harness h(module_config(16000, 1, 1, with_model(doc_for(1), model())));
    std::vector<std::vector<float>> in, out;
    for (int t = 0; t < 24; ++t) {
      in.push_back(tone_frame(16000, 1, t, {300.0, 2000.0, 5000.0}));
      out.push_back(h.frame(in.back()));
    }
    const auto ref = reference_chain(in, 160, offset, 161);
    for (int t = 0; t < 24; ++t) {
      EXPECT_LT(rms_diff(out[size_t(t)].data(), ref[size_t(t)].data(), 160), 1e-6) << t;
      // One hop of the transform plus the engine's offset.
      const int src = t - 1 + offset;
      // Sources before frame 1 are left out because the overlap has nothing before the start. With
      // offset -3, frame 5 is the first one compared, against input frame 1.
      if (src >= 1) {
        EXPECT_LT(rms_diff(out[size_t(t)].data(), in[size_t(src)].data(), 160), 0.02 * rms_of(in[0])) << t;
      }
    }
  }
}

TEST_F(PostProcessTest, LowBandPassesUnchangedAtFullRates) {
  script_mode(1);
  struct Case {
    int rate, use_mask;
    bool low_frequency;
  } cases[] = {
      {48000, 1, true}, {48000, 2, true}, {48000, 1, false}, {48000, 2, false},
      {32000, 1, true}, {32000, 2, true}, {32000, 1, false}, {32000, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " use_mask " + std::to_string(c.use_mask) +
                 (c.low_frequency ? " low-frequency" : " full-band"));
    // The engine's answer is either a mask (1) or a spectrum (2), and both paths must rebuild the
    // same signal.
    g_script.kind = c.use_mask;
    const int f = c.rate / 100;
    Harness h(module_config(c.rate, 2, 1, with_model(doc_for(1), model())));
    // The low-frequency mode is on by default, so only the full-band cases need an update, and the
    // check below confirms the state for both.
    if (!c.low_frequency) h.m.update_param(section("\"enable_low_frequency\": false").c_str());
    ASSERT_EQ(h.m.enable_low_frequency, c.low_frequency);
    std::vector<std::vector<float>> in, out;
    for (int t = 0; t < 30; ++t) {
      // The tones all lie below 8 kHz, the upper limit of the 16 kHz view, so the engine's bins
      // cover the whole signal even at 32 and 48 kHz.
      const auto frame = tone_frame(c.rate, 2, t, {440.0, 3000.0, 6500.0});
      in.emplace_back(frame.begin(), frame.begin() + f);
      const auto o = h.frame(frame);
      out.emplace_back(o.begin(), o.begin() + f);
      EXPECT_TRUE(std::equal(o.begin(), o.begin() + f, o.begin() + f)) << "channel copy, frame " << t;
    }
    const auto ref = reference_chain(in, f, 0, 161);
    for (int t = 10; t < 30; ++t)
      EXPECT_LT(rms_diff(out[size_t(t)].data(), ref[size_t(t)].data(), size_t(f)), 1e-3 * rms_of(in[5])) << t;
  }
}

TEST_F(PostProcessTest, PostGainScalesEveryChannel) {
  script_mode(1);
  for (int gain : {6, -12}) {
    SCOPED_TRACE(gain);
    Harness h(module_config(16000, 2, 1, with_model(doc_for(1, "\"post_gain\": " + std::to_string(gain)), model())));
    std::vector<std::vector<float>> in;
    std::vector<float> last;
    for (int t = 0; t < 8; ++t) {
      const auto frame = tone_frame(16000, 2, t, {800.0});
      in.emplace_back(frame.begin(), frame.begin() + 160);
      last = h.frame(frame);
    }
    const auto ref = reference_chain(in, 160, 0, 161);
    // The gain is in dB of amplitude: 6 dB scales by about 1.995 and -12 dB by about 0.251.
    const float g = std::pow(10.0f, float(gain) / 20.0f);
    for (int i = 0; i < 160; ++i) {
      EXPECT_NEAR(last[size_t(i)], g * ref[7][size_t(i)], 1e-5f) << i;
      // The copy to the second channel comes after the gain, so the two must be equal to the last
      // bit.
      EXPECT_EQ(last[size_t(160 + i)], last[size_t(i)]);
    }
  }
}

TEST_F(PostProcessTest, NanGainsCountAsOne) {
  script_mode(1);
  g_script.mask_value = -1.0f;
  Harness h(module_config(16000, 1, 1, with_model(doc_for(1), model())));
  // A negative mask together with a model_mask of 0.5 yields gains that are not numbers. Counted
  // as one, they leave the signal equal to the reference; let through, they would spoil the output
  // samples.
  h.m.update_param(section("\"model_mask\": 0.5").c_str());
  std::vector<std::vector<float>> in, out;
  for (int t = 0; t < 4; ++t) {
    in.push_back(tone_frame(16000, 1, t, {800.0}));
    out.push_back(h.frame(in.back()));
  }
  const auto ref = reference_chain(in, 160, 0, 161);
  EXPECT_LT(rms_diff(out[3].data(), ref[3].data(), 160), 1e-6);
  EXPECT_TRUE(log.has("[qorvak_accelnr] mask is negative number: -1.000000"));
}

// The module calls a plain function pointer, which cannot carry state of its own, so the callback
// reports through these globals and the test resets the count before it starts.
int g_callbacks = 0;
int g_last_notify = -1, g_last_mode = -1;
int apo_callback(int notify_type, int algo_mode, uint64_t) {
  ++g_callbacks;
  g_last_notify = notify_type;
  g_last_mode = algo_mode;
  return 0;
}

TEST_F(PostProcessTest, LoudnessDetectionCutsTheLevelAndCallsBackOncePerStretch) {
  script_mode(1);
  const uint64_t cb = uint64_t(reinterpret_cast<uintptr_t>(&apo_callback));
  // The address must be registered as a callback before the module reads it from the parameters,
  // where it is just a number. The check on apo_callback below proves that it was resolved.
  ASSERT_TRUE(qk_addr_register(cb, 1, QK_ADDR_CALLBACK));
  g_callbacks = 0;
  const std::string doc =
      section("\"model_lists\": [{\"model_path\": \"" + model() +
                  "\", \"model_type\": 1}], \"current_model_type\": 1, \"apo_callback\": " + std::to_string(cb),
              "\"enable_cutoff_detect\": true, \"post_gain\": 3");
  Harness h(module_config(16000, 1, 1, doc));
  ASSERT_NE(h.m.apo_callback, nullptr);
  const qk::accelnr::Strategy* s = h.m.post_strategy;
  int first_loud = -1, cut_at = -1;
  std::vector<int> calls_at;
  std::vector<float> peaks;
  for (int t = 0; t < 3000; ++t) {
    const auto out = h.frame(tone_frame(16000, 1, t, {1000.0}, 0.9f));
    float peak = 0.0f;
    for (float x : out) peak = std::max(peak, std::fabs(x));
    peaks.push_back(peak);
    if (first_loud < 0 && s->loud_frames == 1) first_loud = t;
    if (cut_at < 0 && s->level_cut_db == -5.0f) cut_at = t;
    // calls_at holds one entry for each call noticed so far, so a counter above its size means a
    // new call in this frame.
    if (g_callbacks > int(calls_at.size())) calls_at.push_back(t);
    // Frame index 2998 is the 2999th frame, the last one that must still have the cut. One frame
    // later it is lifted.
    if (t == 2998) {
      EXPECT_EQ(s->level_cut_db, -5.0f);
    }
  }
  ASSERT_GE(first_loud, 0);
  EXPECT_EQ(cut_at - first_loud, 9);           // the 10th loud frame
  ASSERT_EQ(calls_at.size(), 1u);              // none again within the stretch
  EXPECT_EQ(calls_at[0] - first_loud, 13);     // the 14th loud frame
  EXPECT_EQ(g_last_notify, 1);
  EXPECT_EQ(g_last_mode, 0);
  EXPECT_EQ(s->level_cut_db, 0.0f);            // lifted at detection frame 3000
  // The cut acts in the very frame that sets it: the peak falls by 5 dB, a factor of about 0.562,
  // against the frame before.
  EXPECT_NEAR(peaks[size_t(cut_at)] / peaks[size_t(cut_at - 1)], std::pow(10.0f, -5.0f / 20.0f), 0.01f);
  EXPECT_TRUE(log.has("detected voice loudness callback."));
  qk_addr_unregister(cb);
}

TEST_F(PostProcessTest, LoudnessDetectionWithoutCallbackAddress) {
  script_mode(1);
  Harness h(module_config(16000, 1, 1, with_model(doc_for(1, "\"enable_cutoff_detect\": true"), model())));
  // Twenty loud frames are more than the ten that bring the cut, which therefore does not depend
  // on a callback being given.
  for (int t = 0; t < 20; ++t) h.frame(tone_frame(16000, 1, t, {1000.0}, 0.9f));
  EXPECT_EQ(h.m.post_strategy->level_cut_db, -5.0f);
  EXPECT_FALSE(log.has("detected voice loudness callback."));
}

TEST_F(PostProcessTest, ModelFilesBesideTheModel) {
  const std::string dir = root.path() + "/models";
  platform::make_dirs(dir);
  using qk::accelnr::find_first_model_file;
  using qk::accelnr::model_extension;
  using qk::accelnr::model_folder;
  EXPECT_EQ(model_folder("C:\\Models\\net.xml"), "C:\\Models");
  EXPECT_EQ(model_folder(dir + "/net.xml"), dir);
  // A name without a folder part comes back unchanged, not as an empty string.
  EXPECT_EQ(model_folder("net.xml"), "net.xml");
  EXPECT_EQ(model_extension(dir), ".xml");
  qktest::write_file(dir + "/b_stage2.xml", "x");
  qktest::write_file(dir + "/net.vpu", "x");
  // One .vpu file in the folder is enough to change the answer, even with an .xml file beside it.
  // Without one the answer is .xml, also for an empty folder.
  EXPECT_EQ(model_extension(dir), ".vpu");
  const std::string p1 = dir + "/*_stage1.xml", p2 = dir + "/*_stage2.xml";
  const char* patterns[] = {p1.c_str(), p2.c_str()};
  // Patterns are tried in order and the result is the bare file name. The first pattern matches
  // nothing, so the second decides; with a count of 1 the second is not looked at and the result
  // is empty.
  EXPECT_EQ(find_first_model_file(2, patterns), "b_stage2.xml");
  EXPECT_EQ(find_first_model_file(1, patterns), "");
  platform::make_dirs(root.path() + "/C/Models");
  qktest::write_file(root.path() + "/C/Models/x.vpu", "x");
  EXPECT_EQ(model_extension("C:\\Models"), ".vpu");
}

}  // namespace
