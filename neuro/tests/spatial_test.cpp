// The spatial audio strategies (modes 19 and 16) through the exports: the
// microphone-distance code, the features and recurrent state the runtime's
// recording shows the network received, and the rendered ears against a
// reference computed here from the shipped ear tables.
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

#include "neuro_test_util.h"
#include "port_nets.h"
#include "qk_render_filters.h"
#include "strategy/spatial_audio_strategy.h"

using namespace neurotest;

namespace {

using Cd = std::complex<double>;

float sample(int t, int c, int k) {
  return 0.8f * std::sin(0.37f * float(t) + 0.11f * float(k) + 1.3f * float(c)) + 0.05f * float(c);
}

// `mics` spectra `stride` floats apart; the gaps hold values no microphone has.
std::vector<float> frame(int t, int mics, int stride, bool same = false) {
  std::vector<float> v(size_t(stride) * size_t(mics - 1) + 322, 99.0f);
  for (int c = 0; c < mics; ++c)
    for (int k = 0; k < 322; ++k) v[size_t(c * stride + k)] = sample(t, same ? 0 : c, k);
  return v;
}

using Out = ProcessOut;

Out run(Engine* e, const std::vector<float>& in, int mics, int stride) {
  return call_process(e, in, mics, stride, mics == 2 ? 644 : 1288);
}

void set_probe(Engine* e, float value) {
  for (const auto& port : e->get_input_ports())
    if (port.get_any_name() == "probe") e->get_infer_request().get_tensor(port).data<float>()[0] = value;
}

Cd normalized(Cd z) { return z / std::sqrt(std::norm(z) + 1e-7); }

Cd table(int mics, int ear, int row, int b) {
  const float* t = mics == 2 ? qk::dsp::kRenderFilters[2 * ear + (row == 0 ? 0 : 1)]
                             : qk::dsp::kRenderFilters3D[ear][row];
  return {t[2 * (b - 1)], t[2 * (b - 1) + 1]};
}

// Both ears rendered from the input frame `t` with the network's constants.
std::vector<double> reference(int t, int mics, int stride) {
  const int comps = mics == 2 ? 3 : 5;
  auto masks = portnets::spatial_masks(comps);
  auto phases = portnets::spatial_phases();
  auto in = frame(t, mics, stride);
  std::vector<double> out(644, 0.0);
  for (int i = 0; i < 2; ++i)
    for (int b = 1; b <= 160; ++b) {
      const int j = b - 1;
      auto x = [&](int mic) { return Cd(in[size_t(mic * stride + 2 * b)], in[size_t(mic * stride + 2 * b + 1)]); };
      const int view[2] = {i, 1 - i};
      Cd q[2];
      for (int k = 0; k < 2; ++k) {
        const size_t p = size_t(((i * 2 + k) * 160 + j) * 2);
        q[k] = normalized(Cd(phases[p], phases[p + 1])) * normalized(x(view[k]));
      }
      const Cd c = normalized(q[0] + q[1]);
      const double a = std::abs(x(view[0]));
      Cd y[5];
      for (int l = 0; l < comps; ++l) y[l] = a * double(masks[size_t((i * comps + l) * 160 + j)]) * c;
      Cd s = std::sqrt(2.0) * y[0] * table(mics, i, 0, b) + Cd(0, 0.5) * (y[1] - y[2]) * table(mics, i, 1, b);
      if (mics == 4) s += 0.5 * (y[4] - y[3]) * table(mics, i, 2, b);
      out[size_t(322 * i + 2 * b)] = s.real();
      out[size_t(322 * i + 2 * b + 1)] = s.imag();
    }
  return out;
}

class SpatialTest : public NeuroTest {};

struct ModeCase {
  int mode, mics;
};
const ModeCase kModes[] = {{19, 2}, {16, 4}};

TEST_F(SpatialTest, MicDistanceGivesTypeAndCode) {
  struct Case {
    int distance;  // 0: no configuration, the engine's default
    int type;
    float code[4];
    bool out_of_range;
  };
  const Case cases[] = {
      {0, 0, {0, 0, 0, 0}, false},    {50, 0, {0, 0, 0, 0}, false}, {52, 0, {0, 0, 0, 0}, false},
      {53, 1, {0, 0, 0, 1}, false},   {120, 14, {1, 1, 1, 0}, false}, {130, 16, {0, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    neuro::reset_log();
    qktest::write_file(enable_log(), "");
    std::string rec = record();
    auto e = make_engine(
        model(portnets::spatial_net(2), c.distance ? "{\"mic_distance\": " + std::to_string(c.distance) + "}" : ""),
        19);
    auto* s = dynamic_cast<neuro::SpatialAudio2MicNN*>(e->current_algorithm_strategy.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->distance_type(), c.type);
    set_probe(e.get(), 1.0f);
    run(e.get(), frame(0, 2, 322), 2, 322);
    auto infers = irtest::read_recording(rec);
    ASSERT_EQ(infers.size(), 1u);
    EXPECT_EQ(recorded(infers[0], "mic_code"), std::vector<float>(c.code, c.code + 4));
    std::string log = log_text();
    EXPECT_NE(log.find("distance type will be set to [ " + std::to_string(c.type) + " ]"), std::string::npos);
    EXPECT_EQ(log.find("mic distance is greater than 120 or less than 50, DNS algorithm cannot support!") !=
                  std::string::npos,
              c.out_of_range);
  }
}

// Two frames of silence at the start, then each ear equals the reference
// rendering of the input two frames back; bin 0 is zero; mode 16 repeats
// its ears in channels 2 and 3 bit for bit. The stride is honoured.
TEST_F(SpatialTest, RendersTheFrameTwoCallsBack) {
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(m.mode);
    const int stride = 330;
    auto e = make_engine(model(portnets::spatial_net(m.mics)), m.mode);
    ASSERT_TRUE(e->ready);
    set_probe(e.get(), 1.0f);
    for (int t = 0; t < 5; ++t) {
      SCOPED_TRACE(t);
      Out o = run(e.get(), frame(t, m.mics, stride), m.mics, stride);
      EXPECT_EQ(o.flag, -2);
      EXPECT_EQ(o.kind, 2);
      EXPECT_TRUE(std::all_of(o.mask.begin(), o.mask.end(), [](float v) { return v == -7.0f; }));
      if (m.mics == 4) {
        EXPECT_EQ(std::memcmp(o.spec.data() + 644, o.spec.data(), 644 * sizeof(float)), 0);
      }
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(o.spec[size_t(322 * i)], 0.0f);
        EXPECT_EQ(o.spec[size_t(322 * i + 1)], 0.0f);
      }
      if (t < 2) {
        EXPECT_TRUE(std::all_of(o.spec.begin(), o.spec.end(), [](float v) { return v == 0.0f; }));
        continue;
      }
      auto want = reference(t - 2, m.mics, stride);
      for (size_t k = 0; k < 644; ++k) ASSERT_NEAR(o.spec[k], want[k], 1e-5 + 1e-4 * std::abs(want[k])) << k;
    }
  }
}

// What the network receives: view 0 and view 1 features, oldest frame first,
// with zero frames before the first one; identical microphones give cos
// |X|^2 / (|X|^2 + 1e-7) and sin 0.
TEST_F(SpatialTest, FeaturesOfBothViews) {
  for (const ModeCase& m : kModes) {
    for (bool same : {false, true}) {
      SCOPED_TRACE(testing::Message() << m.mode << (same ? " identical" : ""));
      std::string rec = record();
      auto e = make_engine(model(portnets::spatial_net(m.mics)), m.mode);
      set_probe(e.get(), 1.0f);
      for (int t = 0; t < 2; ++t) run(e.get(), frame(t, m.mics, 322, same), m.mics, 322);
      auto infers = irtest::read_recording(rec);
      ASSERT_EQ(infers.size(), 2u);
      auto mag = recorded(infers[1], "mag_feat");
      auto ph = recorded(infers[1], "phase_feat");
      const size_t pf = m.mics == 2 ? 320 : 640;
      ASSERT_EQ(mag.size(), 1920u);
      ASSERT_EQ(ph.size(), 6 * pf);
      for (int v = 0; v < 2; ++v) {
        const int first = same ? 0 : v;  // the view's first microphone
        for (int f = 0; f < 3; ++f) {
          const int t = f - 1;  // frame index of the input held there
          const float* mf = mag.data() + (v * 3 + f) * 320;
          const float* p = ph.data() + size_t(v * 3 + f) * pf;
          for (int j = 0; j < 160; ++j) {
            const int b = j + 1;
            if (t < 0) {
              ASSERT_EQ(mf[j], 0.0f);
              ASSERT_EQ(p[j], 0.0f);
              continue;
            }
            ASSERT_EQ(mf[j], sample(t, first, 2 * b));
            ASSERT_EQ(mf[160 + j], sample(t, first, 2 * b + 1));
            if (same) {
              const double re = sample(t, 0, 2 * b), im = sample(t, 0, 2 * b + 1);
              const double n2 = re * re + im * im;
              const size_t sin_rows[2][2] = {{160, 160}, {320, 480}};
              ASSERT_NEAR(p[j], n2 / (n2 + 1e-7), 1e-6);
              if (m.mics == 4) {
                ASSERT_NEAR(p[160 + j], n2 / (n2 + 1e-7), 1e-6);
              }
              for (size_t r : sin_rows[m.mics == 4]) ASSERT_NEAR(p[r + size_t(j)], 0.0, 1e-7);
            } else {
              const Cd u0 = normalized(Cd(sample(t, v, 2 * b), sample(t, v, 2 * b + 1)));
              const Cd u1 = normalized(Cd(sample(t, 1 - v, 2 * b), sample(t, 1 - v, 2 * b + 1)));
              const Cd d = u0 * std::conj(u1);
              ASSERT_NEAR(p[j], d.real(), 1e-5);
              ASSERT_NEAR(p[(m.mics == 2 ? 160 : 320) + j], d.imag(), 1e-5);
              if (m.mics == 4) {
                const Cd u2 = normalized(Cd(sample(t, 2, 2 * b), sample(t, 2, 2 * b + 1)));
                const Cd u3 = normalized(Cd(sample(t, 3, 2 * b), sample(t, 3, 2 * b + 1)));
                ASSERT_NEAR(p[160 + j], (u2 * std::conj(u3)).real(), 1e-5);
                ASSERT_NEAR(p[480 + j], (u2 * std::conj(u3)).imag(), 1e-5);
              }
            }
          }
        }
      }
    }
  }
}

// h_tcn_in holds, per layer k (D = 2^k), the rows pushed 2D and D frames
// ago; h_gru_in the last h_gru_out. A nan_check that is not a normal number
// clears both, and that frame is still rendered.
TEST_F(SpatialTest, RecurrentStateAndItsGuard) {
  struct Case {
    ModeCase m;
    float bad;
  };
  const Case cases[] = {{kModes[0], 0.0f},
                        {kModes[0], std::numeric_limits<float>::quiet_NaN()},
                        {kModes[0], std::numeric_limits<float>::denorm_min()},
                        {kModes[0], std::numeric_limits<float>::infinity()},
                        {kModes[1], 0.0f}};
  for (const Case& c : cases) {
    {
      const ModeCase& m = c.m;
      const float b = c.bad;
      SCOPED_TRACE(testing::Message() << m.mode << " nan_check " << b);
      std::string rec = record();
      auto e = make_engine(model(portnets::spatial_net(m.mics)), m.mode);
      set_probe(e.get(), 1.0f);
      const int frames = 40, bad_frame = 35;  // counted from 1
      for (int t = 1; t <= frames; ++t) {
        set_probe(e.get(), t == bad_frame ? b : 1.0f);
        Out o = run(e.get(), frame(t, m.mics, 322), m.mics, 322);
        ASSERT_EQ(o.flag, -2);
      }
      auto infers = irtest::read_recording(rec);
      ASSERT_EQ(infers.size(), size_t(frames));
      // Counter value of the row pushed after infer r, 0 when none was, or
      // when it came before the clear.
      auto pushed = [&](int r, int t) { return (r >= 1 && (t <= bad_frame || r > bad_frame)) ? r : 0; };
      for (int t : {2, 9, 33, 35, 36, 38, 40}) {
        SCOPED_TRACE(t);
        auto tcn = recorded(infers[size_t(t - 1)], "h_tcn_in");
        auto gru = recorded(infers[size_t(t - 1)], "h_gru_in");
        ASSERT_EQ(tcn.size(), 3840u);
        for (int k = 0; k < 6; ++k) {
          const int d = 1 << k;
          for (int n = 0; n < 320; n += 53) {
            const int r0 = pushed(t - 2 * d, t), r1 = pushed(t - d, t);
            ASSERT_EQ(tcn[size_t((k * 320 + n) * 2)], r0 ? float(r0 + 1000 * k + n) : 0.0f) << k << " " << n;
            ASSERT_EQ(tcn[size_t((k * 320 + n) * 2 + 1)], r1 ? float(r1 + 1000 * k + n) : 0.0f) << k << " " << n;
          }
        }
        const float g = t <= bad_frame ? float(t - 1) : float(t - 1 - bad_frame);
        ASSERT_EQ(gru, std::vector<float>(640, g));
      }
    }
  }
}

// A network without one of the five outputs is refused at load and every
// frame gets the neutral output.
TEST_F(SpatialTest, MissingOutputGivesNeutralFrames) {
  for (const ModeCase& m : kModes)
    for (const char* port : {"net/mask_out", "net/phase_out", "net/h_tcn_out", "net/h_gru_out", "net/nan_check"}) {
      SCOPED_TRACE(testing::Message() << m.mode << " " << port);
      auto e = make_engine(model(portnets::spatial_net(m.mics, {port})), m.mode);
      EXPECT_FALSE(e->ready);
      Out o = run(e.get(), frame(0, m.mics, 322), m.mics, 322);
      EXPECT_EQ(o.flag, 0);
      EXPECT_EQ(o.kind, 1);
      EXPECT_EQ(o.mask, std::vector<float>(161, 1.0f));
      EXPECT_TRUE(std::all_of(o.spec.begin(), o.spec.end(), [](float v) { return v == -7.0f; }));
    }
}

}  // namespace
