/*
 * Feeds four-channel frames of 640 samples to the wake engine and checks the 160 samples it passes
 * on, its internal state and its log lines. An engine comes from make_engine, or from init
 * followed by config, and takes one frame per qorvak_aiot_test call; the last argument is a wake
 * count that steers when a separated source is chosen. State carries over between frames, so the
 * order and number of frames decide what a check may expect, and variants are compared on separate
 * engines. The last test loads the built library instead and reads the log file it writes.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "lstm_ns.h"
#include "platform/log_writer.h"
#include "platform/paths.h"
#include "wake_fixture.h"

namespace qk::waketest {
namespace {

// Four planar channels of white noise with the given amplitudes.
struct Noise4 {
  // The fixed default seed makes each run draw the same noise, so thresholds on levels and
  // energies give repeatable results.
  explicit Noise4(float m0, float m1, float r0, float r1, unsigned seed = 7) : amp{m0, m1, r0, r1}, rng(seed) {}
  // Writes microphone 0, microphone 1, reference 0 and reference 1 one after another, 160 samples
  // each. A channel of amplitude 0 becomes exact silence but still uses up its random draws.
  void next(float* in) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int c = 0; c < 4; ++c)
      for (int i = 0; i < 160; ++i) in[c * 160 + i] = amp[c] * u(rng);
  }
  float amp[4];
  std::mt19937 rng;
};

// Estimator tables whose mask is 1 in every bin: zero weights and a dense
// bias far up the sigmoid.
struct UnitMaskTables {
  // The table pointers refer to the vectors of this same object, which are initialised before the
  // constructor body runs. A copy would still point into the original's vectors, so the object
  // must stay in place while its tables are in use.
  UnitMaskTables() {
    using namespace qk::wake;
    t.bins = kLstmBins16;
    for (int l = 0; l < kLstmLayers; ++l) {
      t.w_in[l] = zeros.data();
      t.w_rec[l] = zeros.data();
      t.bias[l] = zeros.data();
    }
    // With zero weights the dense sum is the bias alone, whatever the input: sigmoid(40) differs
    // from 1 by about 4e-18, which a float cannot show, so the mask is exactly 1.
    t.dense_w = zeros.data();
    t.dense_b = high.data();
    t.blend = zeros.data();
  }
  // Sized for the first layer's input matrix, the largest of the tables, so one zero array can
  // stand behind all the weights, the layer biases and the blend.
  std::vector<float> zeros = std::vector<float>(size_t(qk::wake::kLstmGates) * qk::wake::kLstmBins16, 0.0f);
  std::vector<float> high = std::vector<float>(qk::wake::kLstmBins16, 40.0f);
  qk::wake::LstmNsTables t{};
};

// Compares bit-exact values rather than close ones, with b multiplied by scale first. A NaN on
// either side makes the result false, since NaN equals nothing.
bool same(const float* a, const float* b, int n, float scale = 1.0f) {
  for (int i = 0; i < n; ++i)
    if (a[i] != b[i] * scale) return false;
  return true;
}

using WakeFrameTest = WakeEngineTest;

TEST_F(WakeFrameTest, WrongLengthIsRefusedAndChangesNothing) {
  EnginePtr e = make_engine();
  ASSERT_TRUE(e);
  // One sample more than a frame, so that the length of 641 still lies inside the buffer. The 5.0
  // in the output is a marker that a processed frame would overwrite.
  std::vector<float> in(641, 0.01f), out(160, 5.0f);
  ASSERT_EQ(qorvak_aiot_test(e.get(), in.data(), 640, out.data(), 0, 1), 1);
  for (int len : {639, 641}) {
    take_log();
    std::fill(out.begin(), out.end(), 5.0f);
    EXPECT_EQ(qorvak_aiot_test(e.get(), in.data(), len, out.data(), 0, 2), 0);
    EXPECT_NE(take_log().find("input len must be 4 * 160 ! (" + std::to_string(len) + ")"), std::string::npos);
    // Still 1 from the accepted frame before the loop: a refused call must not advance the index,
    // for either length.
    EXPECT_EQ(e->state->frame_index, 1);
    EXPECT_EQ(out[0], 5.0f);
  }
}

TEST_F(WakeFrameTest, OnlyLayoutOneIsInterleaved) {
  // Three engines are needed because each frame changes the state; running the layouts through one
  // engine would compare different moments.
  EnginePtr planar = make_engine(), two = make_engine(), inter = make_engine();
  ASSERT_TRUE(planar && two && inter);
  Noise4 src(0.05f, 0.03f, 0.2f, 0.1f);
  float in[640], mixed[640], a[160], b[160], c[160];
  for (int f = 0; f < 6; ++f) {
    src.next(in);
    for (int ch = 0; ch < 4; ++ch)
      for (int i = 0; i < 160; ++i) mixed[4 * i + ch] = in[ch * 160 + i];
    qorvak_aiot_test(planar.get(), in, 640, a, 0, 500);
    qorvak_aiot_test(two.get(), in, 640, b, 2, 500);
    qorvak_aiot_test(inter.get(), mixed, 640, c, 1, 500);
    ASSERT_TRUE(same(a, b, 160)) << f;
    ASSERT_TRUE(same(a, c, 160)) << f;
  }
}

struct ClampCase {
  const char* field;
  // A pointer to member lets one loop set and read back a different setting in each case.
  float AiotHandle::*member;
  float in, want;
};

TEST_F(WakeFrameTest, ConfigClampsIntoTheRecordAndTheBlocks) {
  // A bf_alpha that is too low is replaced by 0.999, not raised to the nearest allowed value: 0.98
  // becomes 0.999, yet 0.995 is kept. The gain limit of 100 passes through unchanged.
  const ClampCase cases[] = {
      {"bf_alpha", &AiotHandle::bf_alpha, 0.5f, 0.999f},       {"bf_alpha", &AiotHandle::bf_alpha, 0.98f, 0.999f},
      {"bf_alpha", &AiotHandle::bf_alpha, 1.5f, 1.0f},         {"bf_alpha", &AiotHandle::bf_alpha, 0.995f, 0.995f},
      {"bf_gamma", &AiotHandle::bf_gamma, -0.5f, 0.0f},        {"bf_gamma", &AiotHandle::bf_gamma, 2.0f, 1.0f},
      {"mask_min", &AiotHandle::mask_min, 1.5f, 1.0f},         {"mask_min", &AiotHandle::mask_min, -1.0f, 0.0f},
      {"aec_alpha_dtd", &AiotHandle::aec_alpha_dtd, 2.0f, 1.0f}, {"aec_alpha_dtd", &AiotHandle::aec_alpha_dtd, -1.0f, 0.0f},
      {"agc_maxgain", &AiotHandle::agc_maxgain, 100.0f, 100.0f},
  };
  for (const ClampCase& c : cases) {
    // Built with init alone, so the settings not under test hold their defaults and config runs
    // exactly once per case.
    EnginePtr e(qorvak_aiot_init());
    ASSERT_TRUE(e);
    e.get()->*c.member = c.in;
    qorvak_aiot_config(e.get());
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.in));
    EXPECT_EQ(e.get()->*c.member, c.want);
    WakeAiotState* st = e->state;
    // The clamped value has to reach the processing blocks too, not just the record the caller
    // sees.
    EXPECT_EQ(st->bss->alpha, e->bf_alpha);
    EXPECT_EQ(st->bss->gamma, e->bf_gamma);
    EXPECT_EQ(st->cns[2]->mask_min, e->mask_min);
    EXPECT_EQ(st->agc->agc.max_gain, e->agc_maxgain);
    for (float a : st->aec->residual.est.smoothing) ASSERT_EQ(a, e->aec_alpha_dtd);
  }
  // The log is not drained inside the loop, so this counts one config line for each of the 11
  // cases; adding a case changes the number.
  EXPECT_EQ(count(take_log(), "aiot ptr="), 11);
}

TEST_F(WakeFrameTest, InitWritesDefaultsThatConfigAppliesAndResetPartlyUndoes) {
  EnginePtr e(qorvak_aiot_init());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->aecnlp_en, 1);
  EXPECT_EQ(e->aec_alpha_dtd, 0.3f);
  EXPECT_EQ(e->bf_alpha, 0.999f);
  EXPECT_EQ(e->bf_gamma, 0.2f);
  EXPECT_EQ(e->ns_en, 1);
  EXPECT_EQ(e->mask_min, 0.4f);
  EXPECT_EQ(e->agc_en, 1);
  EXPECT_EQ(e->agc_maxgain, 5.0f);
  WakeAiotState* st = e->state;
  // Not applied before configuration: the blocks keep their own values.
  EXPECT_EQ(st->cns[2]->mask_min, 0.5f);
  // The block starts at 8 while the record says 5; the two agree only once config has run.
  EXPECT_EQ(st->agc->agc.max_gain, 8.0f);
  EXPECT_EQ(st->band_energy[0], -1.0f);

  // Each value differs from both the record's default and the block's own start value, so the
  // checks after the reset can tell a restored setting from a kept one.
  e->aec_alpha_dtd = 0.7f;
  e->mask_min = 0.9f;
  e->bf_alpha = 0.995f;
  e->agc_maxgain = 3.0f;
  e->aecnlp_en = 0;
  qorvak_aiot_config(e.get());
  Noise4 src(0.05f, 0.03f, 0.2f, 0.1f);
  float in[640], out[160];
  for (int f = 0; f < 5; ++f) {
    src.next(in);
    qorvak_aiot_test(e.get(), in, 640, out, 0, 3);
  }
  qorvak_aiot_reset(e.get());
  // Reset brings back the smoothing and the separation's alpha, but the gain limit returns to the
  // block's own 8, not to the record's 5 or the configured 3. The switched-off echo suppressor
  // stays off.
  for (float a : st->aec->residual.est.smoothing) ASSERT_EQ(a, 0.3f);
  EXPECT_EQ(st->aec->nlp_enabled, 0);
  EXPECT_EQ(st->bss->alpha, 0.999f);
  EXPECT_EQ(st->agc->agc.max_gain, 8.0f);
  EXPECT_EQ(st->cns[2]->mask_min, 0.9f);  // the suppressors are not reset
  EXPECT_EQ(st->frame_index, 0);
  EXPECT_EQ(st->far_level, 0.0f);
  EXPECT_EQ(st->band_energy[0], -1.0f);
  EXPECT_EQ(st->band_energy[1], -1.0f);
  EXPECT_EQ(st->locked_channel, 0);
}

TEST_F(WakeFrameTest, NullHandlesAreHarmless) {
  qorvak_aiot_config(nullptr);
  qorvak_aiot_free(nullptr);
  AiotHandle bare{};
  qorvak_aiot_config(&bare);  // no state: only the log line
  // The text (nil) is how glibc prints a null pointer with %p, so this check depends on that C
  // library.
  EXPECT_NE(take_log().find("aiot ptr=(nil)"), std::string::npos);
}

// A loud far end on every frame: no separation, microphone 0 after echo
// cancellation, and the hold of more than 100 such frames.
TEST_F(WakeFrameTest, ActiveFarEndKeepsMicrophoneZero) {
  EnginePtr e = make_engine();
  ASSERT_TRUE(e);
  WakeAiotState* st = e->state;
  Noise4 loud(0.01f, 0.05f, 0.3f, 0.3f);
  float in[640], out[160];
  for (int f = 1; f <= 120; ++f) {
    loud.next(in);
    // A count of 0 while the far end is active decides nothing (and
    // attenuates the loud far end).
    qorvak_aiot_test(e.get(), in, 640, out, 0, f == 60 ? 0 : 500 + f);
    // The candidate must equal microphone 0 sample for sample; on frame 60, with a count of 0, it
    // is the same signal times 0.2.
    ASSERT_TRUE(same(st->candidate, st->echo_free[0], 160, f == 60 ? 0.2f : 1.0f)) << f;
  }
  EXPECT_EQ(st->far_active_frames, 120);
  EXPECT_EQ(st->band_energy[0], -1.0f);
  for (const auto& ch : st->bss_output)
    for (float v : ch) ASSERT_EQ(v, 0.0f);

  // Locks source 1 by hand. Without it a candidate equal to microphone 0 would say less about the
  // hold, because a separated source would not have been selected explicitly.
  st->locked_channel = 1;
  Noise4 quiet(0.01f, 0.05f, 0.0f, 0.0f);
  for (int f = 121; f <= 180; ++f) {
    quiet.next(in);
    qorvak_aiot_test(e.get(), in, 640, out, 0, 500 + f);
    ASSERT_TRUE(same(st->candidate, st->echo_free[0], 160)) << f;
  }
  // Shows that the far end has already died down, so it was the hold from the 120 counted frames,
  // not a loud reference, that kept microphone 0 in the loop above.
  ASSERT_LT(st->far_level, 2000.0f);
  // A decision clears the count; the locked source is passed on again.
  quiet.next(in);
  qorvak_aiot_test(e.get(), in, 640, out, 0, 0);
  EXPECT_EQ(st->far_active_frames, 0);
  quiet.next(in);
  qorvak_aiot_test(e.get(), in, 640, out, 0, 2);
  EXPECT_FALSE(same(st->candidate, st->echo_free[0], 160));
}

TEST_F(WakeFrameTest, LoudFarEndIsAttenuatedAtStartUp) {
  EnginePtr e = make_engine();
  ASSERT_TRUE(e);
  WakeAiotState* st = e->state;
  Noise4 loud(0.01f, 0.05f, 0.3f, 0.3f);
  float in[640], out[160];
  // The limit lies between 60 and 61: a count up to 60 lowers a sample of 0.5 to 0.1, and from 61
  // on it stays 0.5.
  struct Case {
    int kws;
    float gain;
  } cases[] = {{5, 0.2f}, {60, 0.2f}, {61, 1.0f}, {300, 1.0f}};
  // Brings the far-end level above 2000 first, with a count too high for attenuation, so the cases
  // below differ in nothing but their count.
  for (int f = 0; f < 4; ++f) {
    loud.next(in);
    qorvak_aiot_test(e.get(), in, 640, out, 0, 300);
  }
  for (const Case& c : cases) {
    loud.next(in);
    qorvak_aiot_test(e.get(), in, 640, out, 0, c.kws);
    ASSERT_GT(st->far_level, 2000.0f);
    EXPECT_TRUE(same(st->candidate, st->echo_free[0], 160, c.gain)) << c.kws;
  }
}

// The source louder in the speech band wins at the next decision; until
// then the count runs with the frame index and microphone 0 is passed on.
// The sources are white noise, which the trained measuring suppressors
// would take down (the louder the more): they run with a mask of ones, so
// the decision sees the separated sources' own energies.
TEST_F(WakeFrameTest, DecisionLocksTheLouderSource) {
  EnginePtr e = make_engine();
  ASSERT_TRUE(e);
  WakeAiotState* st = e->state;
  const UnitMaskTables unit;
  // Replaces the tables of the two measuring suppressors only; suppressor 2 keeps its own. It must
  // follow make_engine, and unit has to outlive the frames run below.
  for (int k = 0; k < 2; ++k) qk::wake::lstm_ns_reset(&st->cns[k]->dnn, 16000, &unit.t, nullptr);
  take_log();
  // Microphone 1 is 15 times louder in amplitude, about 225 times in energy, which leaves room for
  // the factor of 10 checked after the loop.
  Noise4 src(0.002f, 0.03f, 0.0f, 0.0f);
  float in[640], out[160];
  for (int f = 1; f <= 40; ++f) {
    src.next(in);
    qorvak_aiot_test(e.get(), in, 640, out, 0, f);
    ASSERT_TRUE(same(st->candidate, st->echo_free[0], 160)) << f;
  }
  std::string log = take_log();
  EXPECT_EQ(count(log, "channel:"), 0);
  EXPECT_EQ(count(log, "first wakeup : frm: "), 40);
  EXPECT_NE(log.find("first wakeup : frm: 40   40"), std::string::npos);
  // The energies already favour source 1, but while the count equals the frame index no decision
  // is taken and the lock stays at 0.
  EXPECT_EQ(st->locked_channel, 0);
  EXPECT_GT(st->band_energy[1], 10.0f * st->band_energy[0]);

  src.next(in);
  // This is frame 41 with a count of 1, so the two fall out of step and the decision is made on
  // the energies gathered so far.
  qorvak_aiot_test(e.get(), in, 640, out, 0, 1);
  log = take_log();
  EXPECT_NE(log.find("channel: frm: 41  "), std::string::npos);
  EXPECT_NE(log.find(", 1"), std::string::npos);
  EXPECT_EQ(st->locked_channel, 1);
  src.next(in);
  qorvak_aiot_test(e.get(), in, 640, out, 0, 2);
  EXPECT_FALSE(same(st->candidate, st->echo_free[0], 160));
  // The read position alternates between 0 and 160 and has moved on by the time of this check; the
  // exclusive-or with 160 gives the half of the block that was just passed on.
  EXPECT_TRUE(same(st->candidate, st->bss_output[1] + (st->bss_read_pos ^ 160), 160));
}

// While the far end is silent the separation takes a block of 320 samples
// every second frame; an active far end holds it.
TEST_F(WakeFrameTest, SeparationRunsEverySecondQuietFrame) {
  EnginePtr e = make_engine();
  WakeAiotState* st = e->state;
  Noise4 quiet(0.01f, 0.01f, 0.0f, 0.0f), loud(0.01f, 0.01f, 0.5f, 0.5f);
  float in[640], out[160];
  for (int f = 1; f <= 9; ++f) {
    quiet.next(in);
    qorvak_aiot_test(e.get(), in, 640, out, 0, 500 + f);
    // Integer division gives the number of full blocks: 0 after frame 1, 1 after frames 2 and 3,
    // and 4 after frame 9.
    EXPECT_EQ(st->bss->block_count, static_cast<uint64_t>(f / 2)) << f;
  }
  for (int f = 0; f < 6; ++f) {
    loud.next(in);
    qorvak_aiot_test(e.get(), in, 640, out, 0, 600 + f);
  }
  EXPECT_GT(st->far_level, qk::wake::kFarActiveLevel);
  // Frame 9 left half a block waiting, so one more quiet frame would have made this 5; it stays 4
  // because the loud frames are held back from the start.
  EXPECT_EQ(st->bss->block_count, 4u);
}

TEST_F(WakeFrameTest, FrameIndexIsLoggedWhole) {
  EnginePtr e = make_engine();
  ASSERT_TRUE(e);
  WakeAiotState* st = e->state;
  // The call raises the index to 2^32 + 6, which is 4294967302; a value cut to 32 bits would be
  // logged as 6.
  st->frame_index = (int64_t{1} << 32) + 5;
  st->band_energy[0] = st->band_energy[1] = 0.0f;
  float in[640] = {}, out[160];
  qorvak_aiot_test(e.get(), in, 640, out, 0, 0);
  EXPECT_NE(take_log().find("channel: frm: 4294967302  "), std::string::npos);
}

TEST_F(WakeFrameTest, FarEndCountsAgainAfterANanReference) {
  EnginePtr e = make_engine();
  ASSERT_TRUE(e);
  WakeAiotState* st = e->state;
  Noise4 loud(0.01f, 0.01f, 0.3f, 0.0f);
  float in[640], out[160];
  for (int f = 0; f < 5; ++f) {
    loud.next(in);
    qorvak_aiot_test(e.get(), in, 640, out, 0, 500);
  }
  ASSERT_GT(st->far_level, 2000.0f);
  loud.next(in);
  // Sample 17 of reference 0. A NaN that entered a running level would stay in it for good, so the
  // level has to drop to 0 instead.
  in[2 * 160 + 17] = std::numeric_limits<float>::quiet_NaN();
  qorvak_aiot_test(e.get(), in, 640, out, 0, 500);
  EXPECT_EQ(st->far_level, 0.0f);
  const int before = st->far_active_frames;
  for (int f = 0; f < 5; ++f) {
    loud.next(in);
    qorvak_aiot_test(e.get(), in, 640, out, 0, 500);
  }
  EXPECT_GT(st->far_level, 2000.0f);
  // All five later frames count as active, so the level recovers with the first clean loud frame.
  EXPECT_EQ(st->far_active_frames, before + 5);
}

}  // namespace
}  // namespace qk::waketest

namespace qk::waketest {
namespace {

// The library itself: at load it empties its own log file and writes its
// version; its functions log there.
TEST(WakeLibrary, LoadOpensItsOwnLogFile) {
  qktest::ScopedRoot root;
  const std::string dir = root.path() + "/C/qorvaktest";
  ASSERT_TRUE(platform::make_dirs(dir));
  const std::string file = dir + "/qorvaklog_vesperra.txt";
  // The directory and the old text must exist before dlopen, because the file is opened and
  // emptied while the library loads.
  qktest::write_file(file, "left from an earlier run\n");
  // RTLD_NOW makes an unresolved symbol fail here, where dlerror can name it. RTLD_LOCAL keeps the
  // library's symbols from serving later lookups elsewhere, and the functions are fetched through
  // the handle.
  void* lib = dlopen((qktest::bin_dir() + "/qorvak_wakecore.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // dlsym returns an untyped pointer, so the compiler cannot check these signatures; they have to
  // be kept equal to the library's declarations by hand.
  auto init = reinterpret_cast<AiotHandle* (*)()>(dlsym(lib, "qorvak_aiot_init"));
  auto test = reinterpret_cast<int (*)(AiotHandle*, const float*, int, float*, int, int)>(
      dlsym(lib, "qorvak_aiot_test"));
  auto release = reinterpret_cast<void (*)(AiotHandle*)>(dlsym(lib, "qorvak_aiot_free"));
  ASSERT_TRUE(init && test && release);
  AiotHandle* h = init();
  ASSERT_NE(h, nullptr);
  float in[640] = {}, out[160];
  // A length of 639 is refused, which makes the library write a line of its own after the version.
  EXPECT_EQ(test(h, in, 639, out, 0, 1), 0);
  release(h);
  platform::logw::flush();
  const std::string text = qktest::read_file(file);
  EXPECT_EQ(text.find("left from an earlier run"), std::string::npos);
  const size_t v = text.find("QORVAK_NS_FRONT: version:1.0.0.");
  ASSERT_NE(v, std::string::npos) << text;
  EXPECT_NE(text.find("QORVAK_NS_FRONT: ========================"), std::string::npos);
  EXPECT_GT(text.find("QORVAK_NS_FRONT: input len must be 4 * 160 ! (639)"), v);
  // Lines carry the local time stamp.
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[23], ' ');
}

}  // namespace
}  // namespace qk::waketest
