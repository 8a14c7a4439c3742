// The direction-of-arrival estimator: its arena, the search's decisions
// and the direction it finds for plane waves on the screen's geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "DoaFourMic.h"
#include "echo_signals.h"
#include "test_root.h"
#include "captured_stdout.h"

namespace {

using qk::vox4::cfloat;
using namespace qk::vox4;

// Drives the direction search at two levels: most tests feed it synthetic spectra of a plane wave,
// and the last one sends time-domain waves through the estimator's own transforms. Both take their
// delays from the same microphone geometry, so the angle found can be compared with the angle put
// in. A result of -1 means no direction on that call. The order of calls matters, because stored
// rows, the hold, the last angle and the posture count carry over from one call to the next.
constexpr double kPiD = 3.14159265358979323846;

// Microphone positions for a posture, written out from the geometry of the
// device (two microphones on the screen hinge arm, two on the base).
void positions(float phi, float theta, double px[4], double py[4]) {
  // The tilt theta only shortens the arm, by its cosine: at 60 degrees L is 0.10638 instead of
  // 0.21276. At phi 90 and theta 0 the arm pair sits at (-0.21276, 0.0285) and (-0.21276,
  // -0.0285).
  const double a = phi * kPiD / 180.0, b = theta * kPiD / 180.0, L = 0.21276 * std::cos(b);
  px[0] = -L * std::sin(a) - 0.0285 * std::cos(a);
  py[0] = -L * std::cos(a) + 0.0285 * std::sin(a);
  px[1] = -L * std::sin(a) + 0.0285 * std::cos(a);
  py[1] = -L * std::cos(a) - 0.0285 * std::sin(a);
  px[2] = -0.0285, py[2] = -0.21063;
  px[3] = 0.0285, py[3] = -0.21063;
}

double travel(const double px[4], const double py[4], int m, double az_deg) {
  // Projects the position on the unit vector (sin, cos), so azimuth 0 lies along +y and 90 along
  // +x. The result is the delay in seconds against the origin at 343 m/s, and it can be negative:
  // microphone 2 at azimuth 0 gives -0.21063 / 343, about -0.61 ms.
  const double t = az_deg * kPiD / 180.0;
  return (px[m] * std::sin(t) + py[m] * std::cos(t)) / 343.0;
}

double angle_gap(double a, double b) {
  // Takes the shorter way round: 359 against 1 gives 358, which becomes 2, and 360 against 0 gives
  // 0.
  double d = std::fabs(std::fmod(a - b, 360.0));
  return d > 180.0 ? 360.0 - d : d;
}

// Spectra of a plane wave with a random source phase per bin and frame, fed
// straight into the search.
class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = doa_state_create();
    ASSERT_NE(st_, nullptr);
  }
  void TearDown() override { doa_state_free(st_); }

  float frame(float az, bool active, float phi = 90, float theta = 0, float interval = 3.0f) {
    double px[4], py[4];
    positions(phi, theta, px, py);
    std::uniform_real_distribution<double> ph(0, 2 * kPiD);
    for (int j = 0; j < kDoaBins; ++j) {
      // Bins are 50 Hz apart. The random phase p is shared by the four microphones, so only the
      // phase differences between them carry the direction.
      const double p = ph(rng_), w = 2 * kPiD * 50.0 * j;
      for (int m = 0; m < kDoaMics; ++m)
        mic_[m * kDoaBins + j] = std::polar(10.0f, float(p - w * travel(px, py, m, az)));
      // A zero output spectrum makes the frame count as silence even though the microphones still
      // carry the wave.
      out_[j] = active ? cfloat(10.0f, 0.0f) : cfloat(0.0f, 0.0f);
    }
    return rot_doa_run(st_, mic_, out_, kDoaBins, phi, theta, interval);
  }
  // n frames; the results.
  std::vector<float> frames(int n, float az, bool active, float interval = 3.0f) {
    std::vector<float> r;
    for (int i = 0; i < n; ++i) r.push_back(frame(az, active, 90, 0, interval));
    return r;
  }
  // Counts the calls that reported a direction; the exact comparison works because -1 is a
  // sentinel and not a computed angle.
  static int angles(const std::vector<float>& r) {
    int n = 0;
    for (float a : r) n += a != -1.0f;
    return n;
  }

  DoaState* st_ = nullptr;
  std::mt19937 rng_{11};
  cfloat mic_[kDoaMics * kDoaBins];
  cfloat out_[kDoaBins];
};

TEST(DoaArena, AlignsZeroesAndStaysFailedAfterAnOverflow) {
  DoaArena arena;
  ASSERT_TRUE(arena.init(4096));
  // The first block starts on a multiple of 64 and takes 10 bytes, so the next free byte is not on
  // a multiple of 16 and the second allocation has to skip some padding.
  auto* a = static_cast<unsigned char*>(arena.alloc(10, 64));
  auto* b = static_cast<unsigned char*>(arena.alloc(100, 16));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
  EXPECT_GE(b, a + 10);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(b[i], 0);
  EXPECT_EQ(arena.used() + arena.remaining(), 4096u);

  qktest::CaptureStdout();
  // 5000 bytes exceed the whole 4096-byte arena, so this fails however much the two earlier blocks
  // took.
  EXPECT_EQ(arena.alloc(5000, 8), nullptr);
  EXPECT_NE(qktest::GetCapturedStdout().find("heap alloc error, heap overflow occurred!"),
            std::string::npos);
  EXPECT_TRUE(arena.failed());
  EXPECT_EQ(arena.alloc(1, 1), nullptr);  // sticky: even a small request fails now
}

TEST_F(Search, NegativePostureNeverReportsAndStoresNothing) {
  // 400 calls run well past the 300-frame interval, so the -1 results cannot be put down to a
  // decision that is not yet due.
  for (int i = 0; i < 400; ++i) EXPECT_EQ(frame(90, true, -1, 0), -1.0f);
  EXPECT_EQ(st_->accumulated, 0);
  EXPECT_EQ(st_->rebuilds, 0u);
}

TEST_F(Search, FirstDecisionAfterTheIntervalIsTakenAndTheNextCallSkipped) {
  // At 3 s and 100 frames per second the interval is 300 rows. The 300 calls only store; the 301st
  // finds the interval full, decides and empties the rows without adding its own, the 302nd is
  // skipped, and the 303rd stores row 1.
  const std::vector<float> r = frames(300, 120, true);
  EXPECT_EQ(angles(r), 0);
  EXPECT_EQ(st_->accumulated, 300);
  EXPECT_FLOAT_EQ(frame(120, true), 120.0f);
  EXPECT_EQ(st_->accumulated, 0);
  EXPECT_EQ(frame(120, true), -1.0f);  // skipped: no row stored
  EXPECT_EQ(st_->accumulated, 0);
  frame(120, true);
  EXPECT_EQ(st_->accumulated, 1);
}

TEST_F(Search, APauseDecidesOverEnoughRowsOnly) {
  struct Case {
    int active;
    bool decides;
  };
  // The pause is 80 silent frames, and the decision falls on the 80th. The least number of rows it
  // needs lies above 60 and no higher than 90.
  for (Case c : {Case{90, true}, Case{60, false}}) {
    SCOPED_TRACE(c.active);
    // Keeps the second case from starting with the last angle and the pending skipped call of the
    // first.
    doa_state_reset(st_);
    EXPECT_EQ(angles(frames(c.active, 210, true)), 0);
    const std::vector<float> silent = frames(80, 210, false);
    for (int i = 0; i < 79; ++i) EXPECT_EQ(silent[size_t(i)], -1.0f) << i;
    if (c.decides) {
      EXPECT_FLOAT_EQ(silent[79], 210.0f);
    } else {
      EXPECT_EQ(silent[79], -1.0f);
    }
    // The pause empties the rows even when it was refused a decision, so the 60 rows do not count
    // towards the next one.
    EXPECT_EQ(st_->accumulated, 0);
  }
}

TEST_F(Search, LaterDecisionsNearTheLastOneAreTakenFarOnesNeedConsistentRows) {
  frames(300, 90, true);
  ASSERT_FLOAT_EQ(frame(90, true), 90.0f);
  frame(90, true);  // the skipped call
  // 9 degrees away: accepted at once.
  EXPECT_EQ(angles(frames(300, 99, true)), 0);
  EXPECT_FLOAT_EQ(frame(99, true), 99.0f);
  frame(99, true);
  // 30 degrees away with only 80 of 300 rows there: the decision over the
  // last 100 rows points there but is refused.
  frames(220, 99, true);
  // 220 + 80 fills the interval. Of the last 100 rows, 80 point to 129, so that is the pick, but
  // 80 rows are short of the 100 that a jump of 30 degrees needs.
  frames(80, 129, true);
  EXPECT_EQ(frame(129, true), -1.0f);
  // A refused decision starts no hold, so the next call stores a row. Were it skipped, the two
  // runs of 150 below would leave 299 rows and the decision would not fall on the call that is
  // checked.
  EXPECT_EQ(st_->hold, 0);
  EXPECT_FLOAT_EQ(st_->last_angle, 99.0f);
  // 150 of 300 rows there: accepted.
  frames(150, 99, true);
  frames(150, 129, true);
  EXPECT_FLOAT_EQ(frame(129, true), 129.0f);
}

TEST_F(Search, AcceptanceMeasuresAroundTheCircle) {
  // Rows peaking at index `peak`, `count` of them, after `others` elsewhere.
  auto fill = [&](int peak, int count, int others) {
    doa_state_reset(st_);
    float row[kDoaDirections];
    for (int k = 0; k < others + count; ++k) {
      for (float& v : row) v = 0.1f;
      // The other rows peak at index 60, which is 180 degrees and far outside three steps of the
      // indices tested, so they never count as consistent.
      row[k < others ? 60 : peak] = 1.0f;
      doa_store_row(st_, row, 1.0f);
    }
  };
  struct Case {
    float last;
    int d;
    int consistent;
    bool accept;
  };
  // An index times 3 is the angle in degrees, so index 40 is 120. A gap of 9 degrees is accepted
  // without any rows in support and 12 is not; beyond that, 100 consistent rows are needed.
  const Case cases[] = {
      {-1, 40, 0, true},    // nothing reported yet
      {0, 120, 0, true},    // 360 and 0 are the same direction
      {3, 118, 0, true},    // 354 is 9 degrees from 3
      {30, 13, 0, true},    // 39 is 9 degrees from 30
      {30, 14, 0, false},   // 42: 12 degrees away
      {90, 40, 99, false},  // 120 away, 99 rows there
      {90, 40, 100, true},  // 100 rows there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    fill(c.d, c.consistent, 300 - c.consistent);
    // Has to follow fill(), which resets the state and would discard the angle.
    st_->last_angle = c.last;
    EXPECT_EQ(doa_accept(st_, c.d), c.accept);
  }
  // Within three steps, no wrap-around at the ends.
  fill(3, 120, 0);
  EXPECT_EQ(count_consistent_frames(st_, 0), 120);
  EXPECT_EQ(count_consistent_frames(st_, 6), 120);
  EXPECT_EQ(count_consistent_frames(st_, 7), 0);
  // Indices 0 and 120 are the same direction, yet the count compares plain indices, 120 steps
  // apart, and finds nothing.
  fill(0, 120, 0);
  EXPECT_EQ(count_consistent_frames(st_, 120), 0);
}

TEST_F(Search, StoredRowsKeepTheLatestThousandInOrder) {
  float row[kDoaDirections] = {};
  for (int k = 0; k < 1100; ++k) {
    // The first value and the total both serve as a serial number. After 1100 rows the oldest 100
    // are gone, so row 0 holds 100 and row 999 holds 1099.
    row[0] = float(k);
    doa_store_row(st_, row, float(k));
  }
  ASSERT_EQ(st_->accumulated, 1000);
  for (int k : {0, 1, 499, 999}) {
    EXPECT_EQ(doa_row(st_, k)[0], float(100 + k));
    EXPECT_EQ(doa_row_total(st_, k), float(100 + k));
  }
}

TEST_F(Search, ALongIntervalDecidesOnlyAfterPauses) {
  // 20 s is 2000 frames, but the store stops growing at 1000 rows, so the interval can never fill
  // and only a pause brings a decision.
  EXPECT_EQ(angles(frames(1100, 300, true, 20.0f)), 0);
  EXPECT_EQ(st_->interval_frames, 2000);
  EXPECT_EQ(st_->accumulated, 1000);
  const std::vector<float> silent = frames(80, 300, false, 20.0f);
  EXPECT_EQ(angles(silent), 1);
  EXPECT_FLOAT_EQ(silent[79], 300.0f);
}

TEST_F(Search, AnIntervalShorterThanAFrameNeverDecidesOverNoRows) {
  // Silence after a valid posture: nothing stored, so nothing to report.
  EXPECT_EQ(angles(frames(200, 45, false, 0.005f)), 0);
  // 0.005 s is half a frame. The interval must come out as 1 and not 0, since an empty store would
  // already satisfy an interval of 0.
  EXPECT_EQ(st_->interval_frames, 1);
  // Speech: each decision comes from a stored row.
  for (int i = 0; i < 50; ++i) {
    // Read before the call, because a decision empties the rows and the count would be gone
    // afterwards.
    const int before = st_->accumulated;
    const float a = frame(45, true, 90, 0, 0.005f);
    if (a != -1.0f) {
      EXPECT_GE(before, 1);
      EXPECT_FLOAT_EQ(a, 45.0f);
    }
  }
}

TEST_F(Search, AnInvalidIntervalKeepsThePreviousOne) {
  frame(0, true, 90, 0, 1.5f);
  EXPECT_EQ(st_->interval_frames, 150);
  qktest::CaptureStdout();
  // A zero interval is refused with a message, and the 150 frames set by the call with 1.5 s stay
  // in force.
  frame(0, true, 90, 0, 0.0f);
  EXPECT_NE(qktest::GetCapturedStdout().find("output_interval invalid, using initial value 150 frames"),
            std::string::npos);
  EXPECT_EQ(st_->interval_frames, 150);
  qktest::CaptureStdout();
  EXPECT_EQ(rot_doa_run(st_, mic_, out_, 0, 90, 0, 3.0f), -1.0f);
  EXPECT_EQ(rot_doa_run(st_, nullptr, out_, kDoaBins, 90, 0, 3.0f), -1.0f);
  EXPECT_NE(qktest::GetCapturedStdout().find("rot_doa_run: invalid parameters!"), std::string::npos);
}

TEST_F(Search, PostureTakesEffectAfterFiveAgreeingCalls) {
  // The first posture is taken at once, without waiting for agreement, and counts as the first of
  // the five calls.
  frame(0, true, 90, 0);
  EXPECT_FLOAT_EQ(st_->phi_g, 90.0f);
  EXPECT_EQ(st_->stable_count, 1);
  const uint64_t built = st_->rebuilds;
  // Half a degree: the same posture, counted on; the fifth call takes it.
  for (int i = 0; i < 3; ++i) frame(0, true, 90.5f, 0);
  EXPECT_EQ(st_->stable_count, 4);
  EXPECT_FLOAT_EQ(st_->phi_g, 90.0f);
  frame(0, true, 90.5f, 0);
  EXPECT_FLOAT_EQ(st_->phi_g, 90.5f);
  EXPECT_EQ(st_->stable_count, 0);
  // The fifth call moved the geometry from 90 to 90.5, which needs new tables; the four before it
  // left them alone.
  EXPECT_EQ(st_->rebuilds, built + 1);
  // Two degrees: the count restarts and the old geometry stays until five
  // calls agree.
  frame(0, true, 92.5f, 0);
  EXPECT_EQ(st_->stable_count, 1);
  for (int i = 0; i < 3; ++i) frame(0, true, 92.5f, 0);
  EXPECT_FLOAT_EQ(st_->phi_g, 90.5f);
  frame(0, true, 92.5f, 0);
  EXPECT_FLOAT_EQ(st_->phi_g, 92.5f);
  EXPECT_EQ(st_->rebuilds, built + 2);
}

TEST_F(Search, AStillPostureKeepsItsTablesButStillClearsTheHold) {
  frame(150, true);
  const std::vector<cfloat> table = st_->steering;
  // These 40 calls pass the fifth agreeing call several times over, and none of them may rebuild
  // the tables because the posture has not moved.
  for (int i = 0; i < 40; ++i) frame(150, true);
  EXPECT_EQ(st_->rebuilds, 1u);  // built once, at the first posture
  EXPECT_EQ(st_->steering, table);
  // The fifth agreeing call still ends a hold.
  while (st_->stable_count != 4) frame(150, false);
  // Set to 3 so that clearing the hold can be told from counting it down by one.
  st_->hold = 3;
  frame(150, false);
  EXPECT_EQ(st_->stable_count, 0);
  EXPECT_EQ(st_->hold, 0);
}

// Time-domain plane waves through the estimator's own STFTs.
std::vector<std::vector<float>> plane_wave(const std::vector<float>& s, float phi, float theta, double az) {
  double px[4], py[4];
  positions(phi, theta, px, py);
  constexpr int kHalf = 48;
  std::vector<std::vector<float>> mics(4, std::vector<float>(s.size(), 0.0f));
  for (int m = 0; m < 4; ++m) {
    // The farthest microphone is about 0.2147 m from the origin, or 30 samples at 48 kHz, so
    // adding 64 keeps each delay positive, between about 34 and 94.
    const double delay = 64.0 + travel(px, py, m, az) * 48000.0;  // samples, > 0
    const int whole = int(std::floor(delay));
    const double frac = delay - whole;
    double h[2 * kHalf + 1];
    // Builds a fractional delay as a windowed sinc centred on frac: a delay of 64.25 becomes 64
    // whole samples and a kernel that peaks at 0.25. The centre is set to 1 to avoid dividing zero
    // by zero.
    for (int k = -kHalf; k <= kHalf; ++k) {
      const double x = k - frac;
      const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(kPiD * x) / (kPiD * x);
      // The window reaches zero at a distance of 49. The tap farthest out, k = -48 with frac just
      // under 1, stays inside that, so the kernel fades out without a step.
      const double win = 0.5 + 0.5 * std::cos(kPiD * x / (kHalf + 1));
      h[k + kHalf] = sinc * win;
    }
    for (size_t n = 0; n < s.size(); ++n) {
      double acc = 0;
      for (int k = -kHalf; k <= kHalf; ++k) {
        const long i = long(n) - whole - k;
        if (i >= 0 && i < long(s.size())) acc += h[k + kHalf] * s[size_t(i)];
      }
      mics[size_t(m)][n] = float(acc);
    }
  }
  return mics;
}

TEST(DoaEstimator, PlaneWavesAreFoundWithinThreeDegrees) {
  // 300 calls fill the interval, the 301st decides, and one more frame follows it.
  const size_t frames = 302;
  const std::vector<float> source = echotest::speech_like(frames * kDoaFrame, 3, 0.1f, false);
  struct Case {
    float phi, theta;
    double az;
  };
  // The search moves in steps of 3 degrees, so azimuths such as 100 and 215 fall between
  // directions (99 and 216 are the nearest); the tolerance is one step.
  const Case cases[] = {{90, 0, 0},  {90, 0, 100}, {90, 0, 215}, {90, 0, 301},
                        {60, 20, 45}, {120, 10, 160}, {135, 30, 270}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "posture " << c.phi << "/" << c.theta << " azimuth " << c.az);
    const auto mics = plane_wave(source, c.phi, c.theta, c.az);
    CDOAFourMicObj doa;
    qktest::CaptureStdout();
    ASSERT_TRUE(doa.init());
    EXPECT_NE(qktest::GetCapturedStdout().find("heap used = "), std::string::npos);
    std::vector<float> planar(kDoaMics * kDoaFrame);
    float found = -1;
    for (size_t f = 0; f < frames; ++f) {
      for (int m = 0; m < kDoaMics; ++m)
        std::memcpy(&planar[size_t(m) * kDoaFrame], &mics[size_t(m)][f * kDoaFrame], sizeof(float) * kDoaFrame);
      const float a = doa.estimate(planar.data(), &source[f * kDoaFrame], c.phi, c.theta, 3.0f);
      if (a != -1.0f) {
        EXPECT_EQ(f, 300u);  // the 301st call
        found = a;
      }
    }
    ASSERT_NE(found, -1.0f);
    // The gap is taken round the circle because a wave from 0 may be reported as 357 or 360.
    EXPECT_LE(angle_gap(found, c.az), 3.0) << "found " << found;
  }
}

}  // namespace
