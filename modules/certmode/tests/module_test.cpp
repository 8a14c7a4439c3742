// The module object on a frame buffer of its own: the post filter on the
// first channels copied to every channel, pass-through for unsupported
// formats and entries, the parameters, the dumps, and two instances on
// two threads.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "certmode_harness.h"
#include "log_capture.h"
#include "platform/paths.h"
#include "test_root.h"

namespace {

using namespace certtest;
namespace fs = std::filesystem;

TEST(CertModeModule, RunsThePostFilterOnTheFirstChannelsIntoEveryChannel) {
  qktest::ScopedRoot root;
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    Scenario s;
    s.mics = 3;
    s.param = R"({"qorvak_certmode":{"aec_test_mode":)" + std::to_string(mode) + "}}";
    Harness h(s);
    ASSERT_TRUE(h.module().filtering());
    Filter direct = make_filter();
    std::mt19937 rng(21);
    for (int j = 0; j < 40; ++j) {
      const Inputs in = scene(j, 3, 2, kHop, rng);
      const auto out = h.run(in);
      ASSERT_EQ(out.size(), size_t(3 * kHop));
      std::vector<float> mask(kHop), want(kHop);
      apply_mask(direct.get(), in.line.data(), in.nlp.data(), in.ref.data(), mask.data(), uint8_t(mode), want.data());
      for (int c = 0; c < 3; ++c) ASSERT_EQ(channel(out, c, kHop), want) << "frame " << j << " channel " << c;
    }
  }
}

struct PassCase {
  const char* name;
  Scenario scenario;
  const char* line;   // a line the log must hold
  int level;          // its level (the text "[ERROR]" or "[FATAL]" follows from it)
  bool every_frame;   // logged at each frame, not once at creation
  bool silence;       // output silence rather than the linear output
};
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

Scenario with(void (*change)(Scenario&)) {
  Scenario s;
  change(s);
  return s;
}

const PassCase kPassCases[] = {
    {"rate44100", with([](Scenario& s) { s.rate = 44100; }), "[qorvak_certmode] samplerate = 44100 ,only support 48000",
     LOG_ERROR, false, false},
    {"threeInputs", with([](Scenario& s) { s.inputs = {0, 1, 2}; }),
     "[qorvak_certmode] must be depend input.ref.float.0 contain four depends", LOG_FATAL, true, false},
    {"fiveInputs", with([](Scenario& s) { s.inputs = {0, 1, 2, 3, 3}; }),
     "[qorvak_certmode] must be depend input.ref.float.0 contain four depends", LOG_FATAL, true, false},
    {"onlyTheReference", with([](Scenario& s) { s.inputs = {0}; }),
     "[qorvak_certmode] must be depend input.ref.float.0 contain four depends", LOG_FATAL, true, true},
    {"twentyMsFrames", with([](Scenario& s) { s.frame_ms = 20; }),
     "[qorvak_certmode] module frame = 960 samples, only support 480", LOG_ERROR, false, false},
    {"noReference", with([](Scenario& s) { s.refs = 0; }),
     "[qorvak_certmode] mic_num = 2, ref_num = 0: a channel count is zero", LOG_ERROR, false, false},
    {"noMicrophones", with([](Scenario& s) { s.mics = 0; }),
     "[qorvak_certmode] mic_num = 0, ref_num = 2: a channel count is zero", LOG_ERROR, false, true},
};

class CertModePassThrough : public testing::TestWithParam<PassCase> {};

TEST_P(CertModePassThrough, ReportsAndPassesTheLinearOutputFrameByFrame) {
  const PassCase& pc = GetParam();
  const Scenario& s = pc.scenario;
  qktest::ScopedRoot root;
  LogCapture log;
  Harness h(s);
  EXPECT_FALSE(h.module().filtering());
  const char* level = pc.level == LOG_FATAL ? "[FATAL]" : "[ERROR]";
  const std::string created = log.text();
  if (!pc.every_frame) {
    EXPECT_NE(created.find(std::string(level) + " [CertMode.cpp]"), std::string::npos) << created;
    EXPECT_NE(created.find(pc.line), std::string::npos) << created;
  }
  std::mt19937 rng(23);
  for (int j = 0; j < 5; ++j) {
    log.clear();
    const Inputs in = scene(j, s.mics, s.refs, h.frame(), rng);
    const auto out = h.run(in);
    if (pc.every_frame) {
      EXPECT_TRUE(log.has(pc.line)) << log.text();
      EXPECT_TRUE(log.has(level));
    }
    if (s.mics == 0) continue;  // nothing to store: no crash is the point
    ASSERT_EQ(out.size(), in.line.size());
    if (pc.silence) {
      EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f));
    } else {
      EXPECT_EQ(out, in.line) << "frame " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CertModePassThrough, testing::ValuesIn(kPassCases),
                         [](const testing::TestParamInfo<PassCase>& i) { return std::string(i.param.name); });

// The two gate settings reach the filter and change what it gates: a
// steady 1 kHz tone whose lower-band power lies between 1.05 and 2.5,
// under a silent reference, with smoothing (alpha_np) or without.
TEST(CertModeModule, GateSettingsAreReadLoggedAndChangeTheGate) {
  qktest::ScopedRoot root;
  // Lower-band power of the steady tone's frame, from the reference DFT.
  const double amp = 0.01;
  double e = 0;
  {
    const auto p = frame_power(tone(1000, amp, 0), tone(1000, amp, 1), 160);
    for (int k = 4; k < 160; ++k) e += p[size_t(k)];
  }
  const double scale = std::sqrt(1.6 / e);  // lower band at 1.6

  struct Case {
    const char* text;
    const char* logged;
    int gated;  // of frames 2..19
  } cases[] = {
      {R"({"qorvak_certmode":{"aec_test_alpha_np":0,"aec_test_psdth_L":1.05}})", "aec_test_alpha_np:0.000000", 0},
      {R"({"qorvak_certmode":{"aec_test_alpha_np":0,"aec_test_psdth_L":2.5}})", "aec_test_psdth_L:2.500000", 18},
      {R"({"qorvak_certmode":{"aec_test_alpha_np":0.99,"aec_test_psdth_L":1.05,"aec_test_mode":1}})",
       "aec_test_alpha_np:0.990000", 18},
      // Only the member named after the module counts: the defaults let
      // the smoothed power pass 1.05 at the eighth frame.
      {R"({"aec_test_alpha_np":0,"aec_test_psdth_L":2.5})", nullptr, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    Scenario s;
    s.param = c.text;
    Harness h(s);
    if (c.logged) {
      EXPECT_TRUE(log.has(c.logged)) << log.text();
    }
    EXPECT_EQ(h.module().pf_state()->alpha_np, h.module().params().alpha_np);
    EXPECT_EQ(h.module().pf_state()->psdth_L, h.module().params().psdth_L);
    int gated = 0;
    for (int j = 0; j < 20; ++j) {
      const auto x = tone(1000, amp * scale, j);
      const auto out = h.run({planar(2, zeros(), kHop, 0), planar(2, zeros(), kHop, 0), planar(2, x, kHop, 0),
                              planar(2, zeros(), kHop, 0)});
      double energy = 0;
      for (int i = 0; i < kHop; ++i) energy += double(out[size_t(i)]) * out[size_t(i)];
      // A frame through the gate carries the tone (about amp^2 / 2 a
      // sample); a gated one at most the tail of the frame before.
      if (j >= 2) gated += energy / kHop < 0.02 * amp * scale * amp * scale;
    }
    EXPECT_EQ(gated, c.gated);
  }
}

TEST(CertModeModule, ParametersAndSummaryAreLogged) {
  qktest::ScopedRoot root;
  LogCapture log;
  Scenario s;
  s.param = R"({"qorvak_certmode":{"aec_test_alpha_np":0.5,"aec_test_psdth_L":3,"aec_test_mode":0}})";
  Harness h(s);
  const std::string text = log.text();
  for (const char* want : {"aec_test_alpha_np:0.500000", "aec_test_psdth_L:3.000000", "aec_test_mode:0",
                           "CertMode::CertMode , alpha_np, psdth_L, testMode : 0.500000 3.000000 0 "})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_EQ(h.module().params().testMode, 0);

  LogCapture bad;
  Scenario t;
  t.param = "{not json";
  Harness g(t);
  EXPECT_TRUE(bad.has("[ERROR]") && bad.has("[qorvak_certmode] param is not json format: {not json")) << bad.text();
  EXPECT_EQ(g.module().params().alpha_np, 0.85f);
  EXPECT_EQ(g.module().params().psdth_L, 1.05f);
  EXPECT_EQ(g.module().params().testMode, 1);
}

TEST(CertModeModule, NonFiniteFrameInEveryInputLeavesTheOutputFinite) {
  qktest::ScopedRoot root;
  Harness h(Scenario{});
  std::mt19937 rng(47);
  for (int j = 0; j < 30; ++j) h.run(scene(j, 2, 2, kHop, rng));
  Inputs bad = scene(30, 2, 2, kHop, rng);
  for (auto* v : {&bad.ref, &bad.line, &bad.nlp, &bad.ns}) std::fill(v->begin(), v->end(), NAN);
  for (int j = 30; j < 45; ++j) {
    const auto out = h.run(j == 30 ? bad : scene(j, 2, 2, kHop, rng));
    ASSERT_EQ(out.size(), size_t(2 * kHop));
    for (float v : out) ASSERT_TRUE(std::isfinite(v)) << "frame " << j;
  }
}

// Under the dump marker: five files named after the dumps and the object,
// the inputs whole (every channel), the output's first channel.
TEST(CertModeModule, DumpsHoldTheWholeInputsAndTheOutput) {
  qktest::ScopedRoot root;
  platform::make_dirs(platform::native_path("D:/tmp/test/dump_test_mode"));
  Scenario s;
  s.mics = 2;
  s.refs = 1;
  std::vector<Inputs> fed;
  std::vector<std::vector<float>> outs;
  const void* object = nullptr;
  {
    Harness h(s);
    object = &h.module();
    std::mt19937 rng(29);
    for (int j = 0; j < 3; ++j) {
      fed.push_back(scene(j, 2, 1, kHop, rng));
      outs.push_back(h.run(fed.back()));
    }
  }
  char address[32];
  std::snprintf(address, sizeof address, "%p", object);
  auto read = [&](const char* name) {
    const std::string text =
        qktest::read_file(platform::native_path(std::string("D:/tmp/test/") + name + "_" + address + ".pcm"));
    std::vector<float> v(text.size() / sizeof(float));
    std::memcpy(v.data(), text.data(), v.size() * sizeof(float));
    return v;
  };
  auto joined = [&](std::vector<float> Inputs::*member) {
    std::vector<float> v;
    for (const Inputs& in : fed) v.insert(v.end(), (in.*member).begin(), (in.*member).end());
    return v;
  };
  EXPECT_EQ(read("pf_1in_ref"), joined(&Inputs::ref));
  EXPECT_EQ(read("pf_2aec_line"), joined(&Inputs::line));
  EXPECT_EQ(read("pf_3aec_nlp"), joined(&Inputs::nlp));
  // As loaded, before the filter writes its mask over the buffer.
  EXPECT_EQ(read("pf_4ns_out"), joined(&Inputs::ns));
  std::vector<float> first;
  for (const auto& o : outs) first.insert(first.end(), o.begin(), o.begin() + kHop);
  EXPECT_EQ(read("pf_5out"), first);
}

// Each instance filters through its own state, the output sections
// included: two instances on two threads give what each gives alone.
TEST(CertModeModule, TwoInstancesOnTwoThreadsEachGiveTheirOutputAlone) {
  qktest::ScopedRoot root;
  constexpr int kFrames = 150;
  auto feed = [](unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Inputs> v;
    for (int j = 0; j < kFrames; ++j) v.push_back(scene(j, 2, 2, kHop, rng));
    return v;
  };
  const std::vector<Inputs> a = feed(31), b = feed(37);
  auto run_all = [](const std::vector<Inputs>& in, std::vector<std::vector<float>>& out) {
    Harness h(Scenario{});
    for (const Inputs& f : in) out.push_back(h.run(f));
  };
  std::vector<std::vector<float>> alone_a, alone_b, both_a, both_b;
  run_all(a, alone_a);
  run_all(b, alone_b);
  std::thread ta([&] { run_all(a, both_a); });
  std::thread tb([&] { run_all(b, both_b); });
  ta.join();
  tb.join();
  EXPECT_EQ(both_a, alone_a);
  EXPECT_EQ(both_b, alone_b);
}

}  // namespace
