// The module object on a frame buffer of its own: parameter documents,
// updates, the unity paths of both post-processing paths at every rate,
// and the frame without a strategy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "NoiseReduction.h"
#include "QKCNS.h"
#include "log_capture.h"
#include "platform/paths.h"
#include "registered_buffer.h"
#include "test_root.h"

namespace {

using qk::hostnr::ModelInfo;
using qk::hostnr::QKCNS;
using qk::hostnr::Strategy;

// The defaults describe one microphone and one input at 16 kHz with an empty parameter document,
// which contains no section for the module.
struct Scenario {
  int rate = 16000;
  int mics = 1;
  int inputs = 1;
  std::string name = "qorvak_hostnr";
  std::string param = "{}";
};

// Owns the frame buffer and the module and plays the part of the host: it stores the inputs, runs
// the module for one frame index and loads the output of that same index. Each frame is 10 ms, so
// 160 samples at 16 kHz and 480 at 48 kHz.
class Harness {
 public:
  explicit Harness(const Scenario& s) : s_(s), frame_(s.rate / 100) {
    ModuleConfig in;
    in.samplerate = s.rate;
    in.mic_num = s.mics;
    in.module_frame_ms = 10;
    in.module_frame_size = frame_;
    in.module_name = "input";
    // Copied before the name and the parameters are replaced, so the producing and the consuming
    // side agree on rate, channels and frame size.
    cfg_ = in;
    cfg_.module_name = s.name;
    cfg_.param = s.param;
    const char* descs[] = {"mic", "mic1", "ref", "extra"};
    // descs has four names, so Scenario::inputs must not exceed 4. The array in frame() has to
    // list the same names in the same order.
    for (int i = 0; i < s.inputs; ++i) cfg_.dependencies.push_back({"input", descs[i], 3, frame_});
    fb_ = fb_create({in, cfg_});
    module_ = std::make_unique<QKCNS>(cfg_);
  }
  ~Harness() {
    // Members are destroyed only after this body has run, so without the explicit reset the module
    // would still exist when its frame buffer is released.
    module_.reset();
    fb_release(fb_);
  }

  // One frame: the same planar samples on every declared input.
  std::vector<float> frame(const std::vector<float>& x) {
    // x must hold mics * frame_ samples, channel after channel. The const_cast is there because
    // the descriptor takes a mutable pointer for stores and loads alike.
    const char* descs[] = {"mic", "mic1", "ref", "extra"};
    for (int i = 0; i < s_.inputs; ++i) {
      FbDataDesc d{"input", descs[i], const_cast<float*>(x.data()), FB_FLOAT, s_.mics, frame_};
      EXPECT_TRUE(fb_store_data(fb_, &d));
    }
    // The index moves on in this call, hence index_ - 1 in the load below: both refer to the frame
    // just processed.
    module_->frame(&fb_, index_++);
    std::vector<float> out(size_t(s_.mics * frame_));
    FbDataDesc o{"qorvak_hostnr", "out", out.data(), FB_FLOAT, s_.mics, frame_};
    EXPECT_TRUE(fb_load_data(fb_, &o, index_ - 1, frame_));
    return out;
  }
  QKCNS& m() { return *module_; }
  int frame_len() const { return frame_; }

 private:
  Scenario s_;
  int frame_;
  ModuleConfig cfg_;
  FrameBuffer* fb_ = nullptr;
  std::unique_ptr<QKCNS> module_;
  uint32_t index_ = 0;
};

// Tones below 4 kHz: nothing of them reaches the band above 8 kHz, so both
// post-processing paths must give them back whole.
std::vector<float> low_band_signal(int rate, int frames, int channels = 1) {
  // The frame count is in 10 ms units, so 30 frames at 48 kHz are 14400 samples. The two tones add
  // up to a peak of at most 0.5.
  const int n = rate / 100 * frames;
  std::vector<float> x(static_cast<size_t>(n), 0.0f);
  for (int i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    x[size_t(i)] = float(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 2500 * t));
  }
  return x;
}

// Runs the signal through and returns the output samples.
std::vector<float> run_signal(Harness& h, const std::vector<float>& x) {
  const int f = h.frame_len();
  std::vector<float> y;
  // Samples that do not fill a last frame are left out. Of each output just the first f samples
  // are kept, which is channel 0 in the planar layout.
  for (size_t at = 0; at + size_t(f) <= x.size(); at += size_t(f)) {
    std::vector<float> in(x.begin() + long(at), x.begin() + long(at + f));
    const std::vector<float> out = h.frame(in);
    y.insert(y.end(), out.begin(), out.begin() + f);
  }
  return y;
}

// Largest |y[n] - x[n - lag]| after the first frames settle.
float worst_error(const std::vector<float>& x, const std::vector<float>& y, int lag, int skip) {
  // skip must be at least lag, or the index into x would fall below zero. If y is no longer than
  // skip, nothing is compared and the result is 0.
  float worst = 0.0f;
  for (size_t n = size_t(skip); n < y.size(); ++n)
    worst = std::max(worst, std::fabs(y[n] - x[n - size_t(lag)]));
  return worst;
}

// Puts the module's section first and further top-level members after it: section {} with top
// "post_gain": 6 gives {"qorvak_hostnr": {}, "post_gain": 6}. An empty top adds no comma, so the
// document stays valid JSON.
std::string doc_with(const std::string& section, const std::string& top = "") {
  return "{\"qorvak_hostnr\": " + section + (top.empty() ? "" : ", " + top) + "}";
}

// Hands the network view of channel 0 on as its output spectrum (mode 2,
// no delay): what a unity network of the spectrum-producing types does.
class ViewEcho : public Strategy {
 public:
  using Strategy::Strategy;
  void process(QKCNS&, float*, float* out, const float* nn, int, int, int* delay,
               int* mode) override {
    std::memcpy(out, nn, sizeof(float) * qk::hostnr::kNnStride);
    *delay = 0;
    *mode = 2;
  }
};

struct UnityCase {
  int rate;
  bool low_frequency;
  bool spectrum_mode;  // mode 2 through the network view, else the type-101 unity mask
};

class UnityPath : public testing::TestWithParam<UnityCase> {};

TEST_P(UnityPath, GivesTheInputDelayedByOneHop) {
  qktest::ScopedRoot root;
  const UnityCase c = GetParam();
  Scenario s;
  s.rate = c.rate;
  s.param = doc_with(std::string("{\"model_lists\": [{\"model_type\": 101, \"model_path\": \"\"}], "
                                 "\"current_model_type\": 101, \"enable_low_frequency\": ") +
                     (c.low_frequency ? "true" : "false") + "}");
  Harness h(s);
  ModelInfo echo_info;
  echo_info.model_type = 999;
  if (c.spectrum_mode) {
    auto echo = std::make_unique<ViewEcho>(&echo_info);
    // This strategy is put in from outside after the module has been built, so its band filter is
    // set up here for the rate under test.
    FB_NS_init(&echo->band_filter, c.rate);
    // The raw pointer is taken before the move. It stays valid afterwards because the map entry
    // takes over the same heap object and keeps it alive.
    h.m().strategy_in_use = echo.get();
    h.m().model_strategy_lists[999] = std::move(echo);
  }
  const std::vector<float> x = low_band_signal(c.rate, 30);
  const std::vector<float> y = run_signal(h, x);
  // The output lags by one frame, and the first four are left out of the comparison: at 16 kHz it
  // starts with y[640] against x[480]. The bound of 0.005 is one percent of the largest possible
  // peak.
  EXPECT_LT(worst_error(x, y, h.frame_len(), 4 * h.frame_len()), 5e-3f);
}

// The spectrum cases cover both settings of enable_low_frequency at 16, 32 and 48 kHz; the mask
// cases have 32 kHz only with it switched on.
INSTANTIATE_TEST_SUITE_P(
    RatesAndPaths, UnityPath,
    testing::Values(UnityCase{16000, false, false}, UnityCase{16000, true, false},
                    UnityCase{48000, false, false}, UnityCase{48000, true, false},
                    UnityCase{32000, true, false}, UnityCase{16000, false, true},
                    UnityCase{16000, true, true}, UnityCase{48000, false, true},
                    UnityCase{48000, true, true}, UnityCase{32000, false, true},
                    UnityCase{32000, true, true}));

TEST(HostNrModule, WithoutStrategyEveryFrameLogsAndOutputStaysSilent) {
  qktest::ScopedRoot root;
  LogCapture log;
  Scenario s;
  s.param = doc_with("{\"model_lists\": [{\"model_type\": 101, \"model_path\": \"\"}], "
                     "\"current_model_type\": 7}");
  Harness h(s);
  EXPECT_TRUE(log.has("cannot find current_model_type [ 7 ]"));
  // Drops what the constructor logged, so the next check can only be met by the frame itself.
  log.clear();
  const std::vector<float> out = h.frame(std::vector<float>(160, 0.5f));
  EXPECT_TRUE(log.has("process null pointer error!"));
  // The input is a constant 0.5, so a module that passed its input through would fail here.
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST(HostNrModule, CreationDocuments) {
  qktest::ScopedRoot root;
  struct Case {
    const char* what;
    std::string param;
    int mics;
    std::vector<int> types;  // model_info_arrays keys
    // Checked on the last record in key order, for example 102 in the second case, where the mask
    // of 0.5 was given for 101 only.
    float mask_of_last;
    bool strategy;
    const char* log;
  };
  // Records and strategies are separate results: types 103 on one microphone and 300 leave a
  // record behind but no strategy. A model_type given as a string is treated as missing, and its
  // entry turns up under key 0.
  const Case cases[] = {
      {"first of a type wins",
       doc_with("{\"model_lists\": [{\"model_type\": 101, \"model_path\": \"a\", \"model_mask\": 0.5},"
                "{\"model_type\": 101, \"model_path\": \"b\", \"model_mask\": 2}],"
                "\"current_model_type\": 101}"),
       1, {101}, 0.5f, true, "\"a\"" /* unused */},
      {"mask carried to the next entry",
       doc_with("{\"model_lists\": [{\"model_type\": 101, \"model_path\": \"\", \"model_mask\": 0.5},"
                "{\"model_type\": 102, \"model_path\": \"\"}], \"current_model_type\": 102}"),
       1, {101, 102}, 0.5f, true, "cpu load model: type: 102"},
      {"model_lists absent", doc_with("{\"current_model_type\": 101}"), 1, {}, 1.0f, false,
       "[cpu ns]not contain key model_lists"},
      {"model_lists not an array", doc_with("{\"model_lists\": 5, \"current_model_type\": 101}"),
       1, {}, 1.0f, false, "[cpu ns]model_lists value is not array"},
      {"unparsable", "{\"qorvak_hostnr\": [", 1, {}, 1.0f, false, "param is not json format"},
      {"wrong JSON types count as absent",
       doc_with("{\"model_lists\": [{\"model_type\": \"101\", \"model_path\": 3},"
                "{\"model_type\": 101, \"model_path\": \"\", \"mic_distance\": \"far\"}],"
                "\"current_model_type\": 101, \"enable_low_frequency\": 1}",
                "\"post_gain\": \"6\""),
       1, {0, 101}, 1.0f, true, "key model_type has a wrong type"},
      {"two-channel model refused on one microphone",
       doc_with("{\"model_lists\": [{\"model_type\": 103, \"model_path\": \"\"}],"
                "\"current_model_type\": 103}"),
       1, {103}, 1.0f, false, "cannot find current_model_type [ 103 ]"},
      {"two-channel model on two microphones",
       doc_with("{\"model_lists\": [{\"model_type\": 103, \"model_path\": \"\"}],"
                "\"current_model_type\": 103}"),
       2, {103}, 1.0f, true, "cpu load model: type: 103"},
      {"type outside 100..120",
       doc_with("{\"model_lists\": [{\"model_type\": 300, \"model_path\": \"\"}],"
                "\"current_model_type\": 300}"),
       1, {300}, 1.0f, false, "cannot find current_model_type [ 300 ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Opened before the Harness, because the messages looked for are logged while the module is
    // constructed.
    LogCapture log;
    Scenario s;
    s.mics = c.mics;
    s.param = c.param;
    Harness h(s);
    std::vector<int> types;
    for (auto& [t, info] : h.m().model_info_arrays) types.push_back(t);
    EXPECT_EQ(types, c.types);
    // An empty container has no last element, so rbegin() must not be dereferenced.
    if (!c.types.empty()) {
      EXPECT_FLOAT_EQ(h.m().model_info_arrays.rbegin()->second->model_mask, c.mask_of_last);
    }
    EXPECT_EQ(h.m().strategy_in_use != nullptr, c.strategy);
    // The exemption goes by the label text, so renaming that case would switch its log check on.
    if (std::string(c.what) != "first of a type wins") {
      EXPECT_TRUE(log.has(c.log)) << log.text();
    }
    // Holds for every case, including the one with a post_gain of "6" as a string and an
    // enable_low_frequency of 1 instead of true: neither value is taken over.
    EXPECT_EQ(h.m().post_gain, 0);
    EXPECT_FALSE(h.m().enable_low_frequency);
  }
}

TEST(HostNrModule, TopLevelKeysAndTheFirstEntryOfAType) {
  qktest::ScopedRoot root;
  Scenario s;
  // Both entries have type 101, and path and angle must come from the first. mic_distance is given
  // in neither, so the 50 expected below is the default. The remaining settings sit beside the
  // section, not inside it.
  s.param = doc_with("{\"model_lists\": [{\"model_type\": 101, \"model_path\": \"a\", \"angle\": 120},"
                     "{\"model_type\": 101, \"model_path\": \"b\", \"angle\": 180}]}",
                     "\"ALL_MODULE\": {\"EnableDeepAec\": true}, \"post_gain\": 6, "
                     "\"gain_tuning\": 3, \"smc_aec\": false");
  Harness h(s);
  const ModelInfo& info = *h.m().model_info_arrays.at(101);
  EXPECT_EQ(info.model_path, "a");
  EXPECT_EQ(info.angle, 120);
  EXPECT_EQ(info.mic_distance, 50);
  EXPECT_TRUE(h.m().deep_aec_enabled);
  EXPECT_EQ(h.m().post_gain, 6);
  EXPECT_EQ(h.m().gain_tuning, 3);
}

TEST(HostNrModule, UpdatesSwitchStrategiesAndResolveAddressesThroughTheRegistry) {
  qktest::ScopedRoot root;
  Scenario s;
  s.param = doc_with("{\"model_lists\": [{\"model_type\": 101, \"model_path\": \"\"},"
                     "{\"model_type\": 102, \"model_path\": \"\"}], \"current_model_type\": 101}");
  Harness h(s);
  // The pointers are kept from before the updates, so the comparisons below show that a switch
  // picks an existing strategy and builds no new one.
  Strategy* s101 = h.m().strategy_of(101);
  Strategy* s102 = h.m().strategy_of(102);
  RegisteredBuffer hinge(1);
  RegisteredBuffer wrong_kind(1, QK_ADDR_CALLBACK);
  const std::string good = std::to_string(hinge.address());
  LogCapture log;

  // With type 0 nothing of the section takes effect: the address in it is valid and still not
  // taken over.
  h.m().update_param(doc_with("{\"current_model_type\": 0, \"hinge_addr\": " + good + "}").c_str());
  EXPECT_EQ(h.m().hinge_addr, 0u);
  EXPECT_EQ(h.m().strategy_in_use, s101);

  // Naming the current type again leaves the strategy alone, yet the address is now accepted.
  h.m().update_param(doc_with("{\"current_model_type\": 101, \"hinge_addr\": " + good + "}").c_str());
  EXPECT_TRUE(log.has("[qorvak_hostnr] not need to change cns"));
  EXPECT_EQ(h.m().hinge_addr, hinge.address());

  log.clear();
  // The two keys are handled independently: the switch to 102 goes through although the address is
  // of the wrong kind.
  h.m().update_param(doc_with("{\"current_model_type\": 102, \"hinge_addr\": " +
                              std::to_string(wrong_kind.address()) + "}").c_str());
  EXPECT_EQ(h.m().strategy_in_use, s102);
  EXPECT_TRUE(log.has("holds kind 3, not 1"));
  EXPECT_EQ(h.m().hinge_addr, hinge.address());  // the bad address is ignored

  log.clear();
  // A type without a strategy is still remembered as current while 102 keeps running. That is why
  // the same update sent again below reports that no change is needed.
  h.m().update_param(doc_with("{\"current_model_type\": 115}").c_str());
  EXPECT_TRUE(log.has("cannot find current_model_type [ 115 ]"));
  EXPECT_EQ(h.m().strategy_in_use, s102);
  EXPECT_EQ(h.m().current_model_type, 115);
  log.clear();
  h.m().update_param(doc_with("{\"current_model_type\": 115}").c_str());
  EXPECT_TRUE(log.has("not need to change cns"));

  // A section and ALL_MODULE together: EnableDeepAec is not read.
  h.m().update_param(doc_with("{}", "\"ALL_MODULE\": {\"EnableDeepAec\": true}").c_str());
  EXPECT_FALSE(h.m().deep_aec_enabled);
  // Without a section for the module, ALL_MODULE is read. At creation both are read together, as
  // TopLevelKeysAndTheFirstEntryOfAType expects.
  h.m().update_param("{\"ALL_MODULE\": {\"EnableDeepAec\": true}}");
  EXPECT_TRUE(h.m().deep_aec_enabled);

  log.clear();
  h.m().update_param("not json");
  EXPECT_TRUE(log.has("[qorvak_hostnr] [not json] parse error"));
  EXPECT_TRUE(log.has("[qorvak_hostnr] param is not json format: not json"));
  // Valid JSON with neither a section nor ALL_MODULE is reported differently from text that cannot
  // be parsed.
  h.m().update_param("{\"other\": 1}");
  EXPECT_TRUE(log.has("[qorvak_hostnr] cannot find qorvak_hostnr item"));

  // Embedding updates for a type without record or strategy.
  RegisteredBuffer emb(512);
  log.clear();
  h.m().update_param(doc_with("{\"model_lists\": [{\"model_type\": 107, \"spk_em\": " +
                              std::to_string(emb.address()) + "}]}").c_str());
  EXPECT_TRUE(log.has("cannot find type [ 107 ] to update model_info_arrays"));
  EXPECT_TRUE(log.has("cannot find type [ 107 ] to model_strategy_lists"));
  // 100 floats are 400 bytes, against 2048 for the 512 floats above. The size is checked before
  // the type is looked up, so the message about a missing record must not appear.
  RegisteredBuffer short_emb(100);
  log.clear();
  h.m().update_param(doc_with("{\"model_lists\": [{\"model_type\": 107, \"spk_em\": " +
                              std::to_string(short_emb.address()) + "}]}").c_str());
  EXPECT_TRUE(log.has("400 bytes, 2048 needed"));
  EXPECT_FALSE(log.has("to update model_info_arrays"));
}

TEST(HostNrModule, DeclaredInputsDecideWhatIsLoaded) {
  qktest::ScopedRoot root;
  struct Case {
    int inputs;
    bool third_loaded;
  };
  // The third buffer is filled only when exactly three inputs are declared; with four it stays
  // zero like with one or two. Scenario's empty document gives no strategy, so these buffers are
  // filled without one.
  for (const Case c : {Case{1, false}, Case{2, false}, Case{3, true}, Case{4, false}}) {
    SCOPED_TRACE(c.inputs);
    Scenario s;
    s.inputs = c.inputs;
    Harness h(s);
    h.frame(std::vector<float>(160, 0.5f));
    EXPECT_EQ(h.m().input_bufs[1], h.m().input_bufs[0]);
    EXPECT_EQ(h.m().input_bufs[2][7], c.third_loaded ? 0.5f : 0.0f);
    // Input 1 equals input 0: every ratio is 1, silent bins included.
    for (float r : h.m().ratio_history) ASSERT_EQ(r, 1.0f);
  }
}

TEST(HostNrModule, ElapseReportEveryTenFramesWhenTheMarkerExists) {
  qktest::ScopedRoot root;
  // The file is empty, so its presence alone counts. It is written before the module is created.
  qktest::write_file(platform::native_path("C:/QorvakTest/elapse_cns"), "");
  Scenario s;
  s.param = doc_with("{\"model_lists\": [{\"model_type\": 101, \"model_path\": \"\"}], "
                     "\"current_model_type\": 101}");
  Harness h(s);
  LogCapture log;
  // Nine frames must stay quiet; the tenth brings the report.
  for (int i = 0; i < 9; ++i) h.frame(std::vector<float>(160, 0.1f));
  EXPECT_FALSE(log.has("elapse time"));
  h.frame(std::vector<float>(160, 0.1f));
  EXPECT_TRUE(log.has("[cns] elapse time sum="));
  EXPECT_TRUE(log.has(",frameCount = 10"));
}

TEST(HostNrModule, MicDistanceType) {
  // The expected values fit steps of 5 around 50, rounded to the nearest: 53 to 57 belong to 55
  // and give 1, 58 gives 2, 120 gives 14. Values just outside 50 to 120 give 0, so 121 does not
  // continue the series.
  const int cases[][2] = {{49, 0}, {50, 0}, {52, 0}, {53, 1}, {57, 1}, {58, 2}, {120, 14}, {121, 0}};
  for (const auto& c : cases) EXPECT_EQ(qk::hostnr::mic_distance_type(c[0]), c[1]) << c[0];
}

TEST(HostNrModule, ApplyMaskRaisesToTheExponentAndReplacesNaN) {
  qktest::ScopedRoot root;
  Harness h(Scenario{});
  const int bins = 161;
  std::vector<float> spec(2 * bins, 2.0f), mask(bins, 0.5f);
  // Bin 3 has its real part at spec[6], since the spectrum alternates real and imaginary parts.
  mask[3] = -1.0f;
  LogCapture log;
  // Exponent 2 turns 0.5 into 0.25, so 2.0 becomes about 0.5. The negative mask value squares to a
  // finite number; only the exponent 0.5 below makes it NaN, as the root of a negative number.
  h.m().apply_mask(spec.data(), mask.data(), 1, 2.0f);
  EXPECT_NEAR(spec[0], 2.0f * std::pow(0.5f + 1e-7f, 2.0f), 1e-6f);  // squared
  EXPECT_EQ(spec[2 * 160], 0.0f);  // mode 1 clears the highest bin
  std::vector<float> root_spec(2 * bins, 2.0f);
  h.m().apply_mask(root_spec.data(), mask.data(), 1, 0.5f);
  EXPECT_EQ(root_spec[6], 2.0f);  // a NaN gain is replaced by 1
  EXPECT_TRUE(log.has("mask is negative number: -1.000000"));
  std::vector<float> all(2 * bins, 1.0f), ones(bins, 1.0f);
  // In mode 0 the highest bin is kept, unlike in mode 1 above.
  h.m().apply_mask(all.data(), ones.data(), 0, 1.0f);
  EXPECT_NEAR(all[2 * 160], 1.0f, 1e-6f);
}

TEST(HostNrModule, PostGainScalesAndChannelZeroIsCopied) {
  qktest::ScopedRoot root;
  std::vector<float> y[2];
  // Two fresh modules get the same signal and differ only in post_gain, 0 against 6.
  for (int g = 0; g < 2; ++g) {
    Scenario s;
    s.mics = 2;
    s.param = doc_with("{\"model_lists\": [{\"model_type\": 101, \"model_path\": \"\"}], "
                       "\"current_model_type\": 101, \"enable_low_frequency\": true}",
                       g ? "\"post_gain\": 6" : "\"post_gain\": 0");
    Harness h(s);
    std::vector<float> x(320);
    // Channel 1 carries a constant 0.7 that looks nothing like the sine in channel 0, so equal
    // outputs can only come from copying channel 0.
    for (int i = 0; i < 160; ++i) x[size_t(i)] = 0.2f * std::sin(0.1f * i), x[size_t(160 + i)] = 0.7f;
    // y[g] is overwritten each time and ends up holding the fourth frame.
    for (int f = 0; f < 4; ++f) y[g] = h.frame(x);
    for (int i = 0; i < 160; ++i) ASSERT_EQ(y[g][size_t(160 + i)], y[g][size_t(i)]);
  }
  // post_gain is in decibels: 10^(6 / 20) = 1.99526.
  for (int i = 0; i < 160; ++i) EXPECT_NEAR(y[1][size_t(i)], y[0][size_t(i)] * 1.99526f, 1e-5f);
}

}  // namespace
