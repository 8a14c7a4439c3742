// The headphone-reuse strategies (modes 25, 32/33, 37) through the exports:
// the PCmic member's delayed masked spectrum, features and recurrent state,
// the copy-through members' channel placement, flags and port lists.
#include <cmath>
#include <cstring>

#include "neuro_test_util.h"
#include "port_nets.h"

using namespace neurotest;

namespace {

constexpr float kSentinel = -7.0f;

float sample(int t, int c, int k) { return 0.7f * std::sin(0.29f * float(t) + 0.13f * float(k) + 1.1f * float(c)); }

// Two channels `stride` floats apart; the gap holds values no channel has.
std::vector<float> frame(int t, int stride, bool silent = false) {
  std::vector<float> v(size_t(stride + 322 + 100), 44.0f);
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 322; ++k) v[size_t(c * stride + k)] = silent ? 0.0f : sample(t, c, k);
  return v;
}

using Out = ProcessOut;

Out run(Engine* e, const std::vector<float>& in, int stride) { return call_process(e, in, 2, stride, 400); }

class HeadphoneTest : public NeuroTest {};

// Bins 1..160 of channel 0 two frames back times the mask; bin 0 is never
// written; the second channel is read at the caller's stride.
TEST_F(HeadphoneTest, PCmicMasksTheFrameTwoCallsBack) {
  const int stride = 360;
  std::string rec = record();
  auto e = make_engine(model(portnets::pcmic_net()), 25);
  ASSERT_TRUE(e->ready);
  const auto mask = portnets::pattern(160, 0.05f, 0.6f);
  const int frames = 12;
  for (int t = 0; t < frames; ++t) {
    SCOPED_TRACE(t);
    Out o = run(e.get(), frame(t, stride), stride);
    EXPECT_EQ(o.flag, -2);
    EXPECT_EQ(o.kind, 2);
    EXPECT_EQ(o.spec[0], kSentinel);
    EXPECT_EQ(o.spec[1], kSentinel);
    EXPECT_TRUE(std::all_of(o.spec.begin() + 322, o.spec.end(), [](float v) { return v == kSentinel; }));
    EXPECT_TRUE(std::all_of(o.mask.begin(), o.mask.end(), [](float v) { return v == kSentinel; }));
    for (int b = 1; b <= 160; ++b) {
      const float re = t < 2 ? 0.0f : sample(t - 2, 0, 2 * b) * mask[size_t(b - 1)];
      const float im = t < 2 ? 0.0f : sample(t - 2, 0, 2 * b + 1) * mask[size_t(b - 1)];
      ASSERT_EQ(o.spec[size_t(2 * b)], re) << b;
      ASSERT_EQ(o.spec[size_t(2 * b + 1)], im) << b;
    }
  }
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), size_t(frames));
  for (int t = 0; t < frames; ++t) {
    SCOPED_TRACE(t);
    auto feat = recorded(infers[size_t(t)], "frame_in_feat");
    ASSERT_EQ(feat.size(), 960u);
    for (int f = 0; f < 3; ++f)
      for (int c = 0; c < 2; ++c)
        for (int j = 0; j < 160; j += 9) {
          const int held = t - 2 + f;
          const float re = sample(held, c, 2 * (j + 1)), im = sample(held, c, 2 * (j + 1) + 1);
          ASSERT_EQ(feat[size_t((f * 2 + c) * 160 + j)], held < 0 ? 0.0f : std::sqrt(re * re + im * im));
        }
    // The layer histories: rows pushed 2D and D frames ago (after infer r,
    // counter value r + 1; none before the first).
    auto sel = recorded(infers[size_t(t)], "tcn_hidden_select");
    for (int k = 0; k < 4; ++k) {
      const int d = 1 << k;
      for (int n = 0; n < 80; n += 13) {
        const int r0 = t - 2 * d, r1 = t - d;
        ASSERT_EQ(sel[size_t((k * 80 + n) * 2)], r0 >= 0 ? float(r0 + 1 + 1000 * k + n) : 0.0f) << k << " " << n;
        ASSERT_EQ(sel[size_t((k * 80 + n) * 2 + 1)], r1 >= 0 ? float(r1 + 1 + 1000 * k + n) : 0.0f) << k << " " << n;
      }
    }
    ASSERT_EQ(recorded(infers[size_t(t)], "lstm_hidden_in"), std::vector<float>(320, float(t)));
  }
}

TEST_F(HeadphoneTest, PCmicSilenceGivesZero) {
  std::string rec = record();
  auto e = make_engine(model(portnets::pcmic_net()), 25);
  for (int t = 0; t < 4; ++t) {
    Out o = run(e.get(), frame(t, 322, true), 322);
    for (int k = 2; k < 322; ++k) ASSERT_EQ(o.spec[size_t(k)], 0.0f) << t << " " << k;
  }
  for (const auto& infer : irtest::read_recording(rec))
    EXPECT_EQ(recorded(infer, "frame_in_feat"), std::vector<float>(960, 0.0f));
}

// Channel 1 is read at input[322] whatever the stride; 2-stage gives 324
// floats and -3, noise-align 322 and -2. The noise-align "est_spec" test
// also takes a port named "est_spec_spk".
TEST_F(HeadphoneTest, CopyThroughMembers) {
  struct Case {
    int mode, written, flag;
  };
  const Case cases[] = {{32, 324, -3}, {33, 324, -3}, {37, 322, -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string rec = record();
    auto e = make_engine(model(portnets::two_stage_net()), c.mode);
    ASSERT_TRUE(e->ready);
    auto in = frame(1, 322);
    Out o = run(e.get(), in, 500);
    EXPECT_EQ(o.flag, c.flag);
    EXPECT_EQ(o.kind, 2);
    std::vector<float> want(in.begin() + 322, in.begin() + 644);
    if (c.written == 324) want.insert(want.end(), {0.25f, 0.75f});
    EXPECT_EQ(std::vector<float>(o.spec.begin(), o.spec.begin() + c.written), want);
    EXPECT_TRUE(std::all_of(o.spec.begin() + c.written, o.spec.end(), [](float v) { return v == kSentinel; }));
    EXPECT_TRUE(std::all_of(o.mask.begin(), o.mask.end(), [](float v) { return v == kSentinel; }));
    auto infers = irtest::read_recording(rec);
    ASSERT_EQ(infers.size(), 1u);
    EXPECT_EQ(recorded(infers[0], "frame_mix_spec"), std::vector<float>(in.begin(), in.begin() + 644));
  }
}

// Missing ports of the copy-through members leave their part of spec_out
// as the caller passed it.
TEST_F(HeadphoneTest, CopyThroughMissingOutputsLeaveSpecOut) {
  struct Case {
    int mode;
    const char* skip;
    int from, to;  // the untouched range
  };
  const Case cases[] = {{32, "est_vad_spk", 322, 323}, {32, "est_spec_spk", 0, 322}, {37, "est_spec_spk", 0, 322}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.skip);
    auto e = make_engine(model(portnets::two_stage_net({c.skip})), c.mode);
    ASSERT_TRUE(e->ready);
    Out o = run(e.get(), frame(1, 322), 322);
    EXPECT_EQ(o.flag, c.mode == 37 ? -2 : -3);
    EXPECT_TRUE(std::all_of(o.spec.begin() + c.from, o.spec.begin() + c.to, [](float v) { return v == kSentinel; }));
    if (c.mode == 32 && c.from == 0) {
      EXPECT_EQ(o.spec[322], 0.25f);
    }
  }
}

// An imported compiled network has no port lists as read: nothing is copied
// in or out, only the flags are set.
TEST_F(HeadphoneTest, TwoStageImportedNetworkCopiesNothing) {
  std::string d = dir("npu");
  std::string blob = irtest::export_blob(portnets::two_stage_net(), d + "/model.vpu");
  env.set("QORVAK_OVRT_NPU_ARCH", "4000");
  std::string rec = record();
  auto e = make_engine(blob, 32);
  ASSERT_TRUE(e->ready);
  ASSERT_EQ(e->device, "NPU");
  Out o = run(e.get(), frame(1, 322), 322);
  EXPECT_EQ(o.flag, -3);
  EXPECT_EQ(o.kind, 2);
  EXPECT_TRUE(std::all_of(o.spec.begin(), o.spec.end(), [](float v) { return v == kSentinel; }));
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), 1u);
  EXPECT_EQ(recorded(infers[0], "frame_mix_spec"), std::vector<float>(644, 0.0f));
}

TEST_F(HeadphoneTest, PCmicMissingOutputGivesNeutralFrames) {
  for (const char* port : {"est_mask", "tcn_hidden_out", "lstm_hidden_out"}) {
    SCOPED_TRACE(port);
    auto e = make_engine(model(portnets::pcmic_net({port})), 25);
    EXPECT_FALSE(e->ready);
    Out o = run(e.get(), frame(0, 322), 322);
    EXPECT_EQ(o.flag, 0);
    EXPECT_EQ(o.kind, 1);
    EXPECT_EQ(o.mask, std::vector<float>(161, 1.0f));
    EXPECT_TRUE(std::all_of(o.spec.begin(), o.spec.end(), [](float v) { return v == kSentinel; }));
  }
}

}  // namespace
