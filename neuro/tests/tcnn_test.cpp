// The TCNN members through the engine's exports, the configuration beside
// the model and the engine log: each mode's spectrum against a reference
// of its formulas, what the runtime's recording shows the strategy fed the
// network (histories, dilated-convolution caches, recurrent state), port
// matching, and the frames a network without the needed outputs gets.
#include <cmath>
#include <cstring>
#include <limits>

#include "neuro_test_util.h"
#include "noise_suppression/tcnn/dual_mic_20deg_tcnn.h"
#include "noise_suppression/tcnn/four_mic_3d_tcnn.h"
#include "noise_suppression/tcnn/single_dual_mic_tcnn.h"
#include "noise_suppression/tcnn/single_mic_tcnn.h"
#include "tcnn_nets.h"

using namespace neurotest;
using namespace tcnntest;
using namespace neurotest::mic_frames;

namespace {

// Writes the first float of an input that the strategy does not fill, directly into the tensor of
// the infer request. It must run before the frame it is meant for. A name the network lacks is
// passed over silently, which AMissingOutputGivesTheNeutralFrame relies on.
void set_input(Engine* e, const std::string& name, float value) {
  for (const auto& port : e->get_input_ports())
    if (port.get_any_name() == name) e->get_infer_request().get_tensor(port).data<float>()[0] = value;
}

// Reference arithmetic, written out as the formulas read.
float ref_magnitude(float re, float im) { return std::sqrt(re * re + im * im) + 1e-7f; }
// The 1e-7 sits inside the root here, while ref_magnitude adds it outside. A silent bin therefore
// gives r of about 3.16e-4 and the phasor (0, 0) instead of a division by zero.
void ref_phasor(float re, float im, float& c, float& s) {
  float r = std::sqrt(re * re + im * im + 1e-7f);
  c = re / r;
  s = im / r;
}

class TcnnTest : public NeuroTest {};

// ---- four microphones ----------------------------------------------------

// Spectrum of modes 18 (real microphones 0 and 1) and 20/21 (virtual
// spectra), bins 1..160 of frame t, from the input two frames back.
std::vector<float> four_mic_reference(int t, int stride, bool virtual_spectra, const std::vector<float>& m,
                                      float gain) {
  std::vector<float> out(322, 0.0f);
  // The output belongs to the input two frames back, so frames 0 and 1 have no source yet and are
  // expected to be zero.
  if (t < 2) return out;
  std::vector<float> in = frame(t - 2, 4, stride);
  for (int i = 0; i < 160; ++i) {
    // Masks have 160 entries for bins 1 to 160, so entry 0 applies to bin 1, whose parts are
    // floats 2 and 3.
    int b = i + 1;
    float row[4];
    auto at = [&](int ch, int k) { return in[size_t(ch * stride + k)]; };
    // The virtual spectra both take their magnitude from microphone 0 and their phases from
    // microphones 2 and 3. Microphone 1 does not enter.
    if (virtual_spectra) {
      float a = ref_magnitude(at(0, 2 * b), at(0, 2 * b + 1));
      float c2, s2, c3, s3;
      ref_phasor(at(2, 2 * b), at(2, 2 * b + 1), c2, s2);
      ref_phasor(at(3, 2 * b), at(3, 2 * b + 1), c3, s3);
      row[0] = a * c2, row[1] = a * s2, row[2] = a * c3, row[3] = a * s3;
    } else {
      row[0] = at(0, 2 * b), row[1] = at(0, 2 * b + 1), row[2] = at(1, 2 * b), row[3] = at(1, 2 * b + 1);
    }
    // The mask is laid out as the real parts of both channels, then the imaginary parts of both:
    // for i = 0 channel 0 uses entries 0 and 320, channel 1 uses 160 and 480. The four lines are
    // two complex products of row and mask.
    float y0r = row[0] * m[size_t(i)] - row[1] * m[size_t(320 + i)];
    float y0i = row[0] * m[size_t(320 + i)] + row[1] * m[size_t(i)];
    float y1r = row[2] * m[size_t(160 + i)] - row[3] * m[size_t(480 + i)];
    float y1i = row[2] * m[size_t(480 + i)] + row[3] * m[size_t(160 + i)];
    // The two filtered channels are summed before the gain is applied, as in a filter-and-sum
    // beamformer.
    out[size_t(2 * b)] = gain * (y0r + y1r);
    out[size_t(2 * b + 1)] = gain * (y0i + y1i);
  }
  return out;
}

// Checks a processed frame, including frames 0 and 1, which are written as zeros and are not
// neutral frames. An ASSERT in here ends only this helper, so a mismatch reports one float and the
// caller goes on with the next frame.
void expect_spectrum(const Result& r, const std::vector<float>& want, int t) {
  SCOPED_TRACE("frame " + std::to_string(t));
  EXPECT_EQ(r.flag, -2);
  EXPECT_EQ(r.kind, 2);
  EXPECT_EQ(r.spec[0], kSentinel);  // bin 0 is never written
  EXPECT_EQ(r.spec[1], kSentinel);
  // These modes answer with a spectrum, so the caller's mask buffer must stay as it was.
  EXPECT_EQ(r.mask[0], kSentinel);
  for (size_t k = 2; k < 322; ++k) ASSERT_FLOAT_EQ(r.spec[k], want[k]) << "float " << k;
}

// The magnitude history input of mode 18 at frame t: [5][160], oldest first.
std::vector<float> mag_history(int t, int stride) {
  std::vector<float> h(800, 0.0f);
  for (int f = 0; f < 5; ++f) {
    int s = t - 4 + f;
    // Rows from before the first frame are exactly 0, not the 1e-7 that ref_magnitude gives for
    // silence. At t = 1 the rows stand for frames -3 to 1, so the first three are empty.
    if (s < 0) continue;
    std::vector<float> in = frame(s, 4, stride);
    for (int i = 0; i < 160; ++i) h[size_t(f * 160 + i)] = ref_magnitude(in[size_t(2 * i + 2)], in[size_t(2 * i + 3)]);
  }
  return h;
}

TEST_F(TcnnTest, FourMic3DFollowsTheFormulasTwoFramesLate) {
  // The stride is larger than the 322 floats of a channel, so code that takes one for the other
  // reads the wrong microphone.
  const int stride = 400;
  std::string rec = record();
  auto e = make_engine(model(four_mic_3d_net()), 18);
  ASSERT_TRUE(e->ready);
  std::vector<float> m = pattern(640, 0.05f, 0.1f);
  for (int t = 0; t < 6; ++t) {
    // The network copies "probe" into its hidden check. The value 1 keeps that check passing, so
    // the states are not cleared.
    set_input(e.get(), "probe", 1.0f);
    Result r = run(e.get(), frame(t, 4, stride), stride);
    // The gain of 0.75 is the constant VAD of the test network; mode 18 applies it as it is.
    expect_spectrum(r, four_mic_reference(t, stride, false, m, 0.75f), t);
  }
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), 6u);
  for (int t = 0; t < 6; ++t) {
    SCOPED_TRACE(t);
    // The key sits inside a longer name.
    EXPECT_EQ(recorded(infers[size_t(t)], "net/frame_sph_feat:0"), mag_history(t, stride));
    // The newest phase frame: [mic][re, im][bin].
    std::vector<float> phase = recorded(infers[size_t(t)], "net/frame_phase_feat:0");
    // 3840 floats are three frames of 4 microphones x 2 parts x 160 bins = 1280 each, so the
    // newest frame starts at 2560. For microphone 1 the real parts start at 2880 and the imaginary
    // parts at 3040.
    ASSERT_EQ(phase.size(), 3840u);
    std::vector<float> in = frame(t, 4, stride);
    for (int mic = 0; mic < 4; ++mic)
      for (int i = 0; i < 160; i += 53) {
        float c, s;
        ref_phasor(in[size_t(mic * stride + 2 * i + 2)], in[size_t(mic * stride + 2 * i + 3)], c, s);
        EXPECT_FLOAT_EQ(phase[size_t(2560 + mic * 320 + i)], c);
        EXPECT_FLOAT_EQ(phase[size_t(2560 + mic * 320 + 160 + i)], s);
      }
  }
}

// Layer k's convolution output of frame s in the test network.
float layer_output(int s, int k, int c, int stride) {
  // Before the first frame the caches are empty, so a negative frame stands for zeros without the
  // layer offset.
  if (s < 0) return 0.0f;
  std::vector<float> in = frame(s, 4, stride);
  // The offset tells which layer and channel a value came from: layer 2, channel 77 adds 2077 to
  // the magnitude, so mixed-up layers or channels do not compare equal.
  return ref_magnitude(in[size_t(2 * c + 2)], in[size_t(2 * c + 3)]) + 1000.0f * float(k) + float(c);
}

TEST_F(TcnnTest, CachesHandBackEachLayersDilatedFramesAndTheStateComesBack) {
  // The last layer has a dilation of 32 and looks 64 frames back. With 70 frames, frames 64 to 69
  // read real data from its oldest place.
  const int stride = 322, frames = 70;
  std::string rec = record();
  auto e = make_engine(model(four_mic_3d_net()), 18);
  for (int t = 0; t < frames; ++t) {
    set_input(e.get(), "probe", 1.0f);
    run(e.get(), frame(t, 4, stride), stride);
    // The engine's reset touches only the network's own states.
    if (t == 40) {
      // The checks below run on through frame 69, so they would fail if this reset had cleared the
      // caches or the recurrent state.
      EXPECT_EQ(qorvak_inference_engine_reset(e.get()), 0);
    }
  }
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), size_t(frames));
  for (int t = 0; t < frames; ++t) {
    SCOPED_TRACE(t);
    std::vector<float> select = recorded(infers[size_t(t)], "net/tcn_hidden:0");
    ASSERT_EQ(select.size(), 1920u);
    for (int k = 0; k < 6; ++k)
      for (int c : {0, 77, 159}) {
        // Layer k looks back d = 2^k frames, and the select input stores the frames t - 2d and t -
        // d side by side for each channel. For k = 2 and c = 77, places 794 and 795 hold frames t
        // - 8 and t - 4.
        int d = 1 << k;
        ASSERT_FLOAT_EQ(select[size_t((k * 160 + c) * 2)], layer_output(t - 2 * d, k, c, stride)) << k << "," << c;
        ASSERT_FLOAT_EQ(select[size_t((k * 160 + c) * 2 + 1)], layer_output(t - d, k, c, stride)) << k << "," << c;
      }
    // The network returns its recurrent input plus 1, so from a zero start the input at frame t
    // equals t. A state that was lost or handed back twice would break the count.
    EXPECT_EQ(recorded(infers[size_t(t)], "net/gru_hidden:0"), std::vector<float>(320, float(t)));
  }
}

// The check value must be a normal float: zero, NaN, infinity and a subnormal all restart the
// states, while a negative normal number passes. Flushing the subnormal to zero would not change
// the outcome.
TEST_F(TcnnTest, AFailedHiddenCheckRestartsTheStatesButNotTheHistories) {
  const int stride = 322;
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float check;
    bool clears;
  } cases[] = {{"zero", 0.0f, true},
               {"NaN", std::numeric_limits<float>::quiet_NaN(), true},
               {"infinite", inf, true},
               {"subnormal", std::numeric_limits<float>::denorm_min(), true},
               {"negative normal", -2.5f, false}};
  std::vector<float> m = pattern(640, 0.05f, 0.1f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rec = record();
    auto e = make_engine(model(four_mic_3d_net()), 18);
    for (int t = 0; t < 8; ++t) {
      // Only frame 5 gets the value under test, so its effect is first seen in what frame 6 is
      // fed.
      set_input(e.get(), "probe", t == 5 ? c.check : 1.0f);
      Result r = run(e.get(), frame(t, 4, stride), stride);
      // The checked frame still gets its own mask and VAD.
      expect_spectrum(r, four_mic_reference(t, stride, false, m, 0.75f), t);
    }
    auto infers = irtest::read_recording(rec);
    ASSERT_EQ(infers.size(), 8u);
    std::vector<float> gru = recorded(infers[6], "net/gru_hidden:0");
    std::vector<float> select = recorded(infers[6], "net/tcn_hidden:0");
    ASSERT_EQ(select.size(), 1920u);
    if (c.clears) {
      EXPECT_EQ(gru, std::vector<float>(320, 0.0f));
      // Even the newer places of layer 0 are zero, so the convolution output of the checked frame
      // itself is gone as well.
      EXPECT_EQ(select, std::vector<float>(1920, 0.0f));
      // The count starts over: frame 6 was fed 0 and returned 1.
      EXPECT_EQ(recorded(infers[7], "net/gru_hidden:0"), std::vector<float>(320, 1.0f));
    } else {
      // Without a restart the count goes on to 6, and the newer place of layer 0 holds the output
      // of frame 5.
      EXPECT_EQ(gru, std::vector<float>(320, 6.0f));
      EXPECT_FLOAT_EQ(select[1], layer_output(5, 0, 0, stride));
    }
    // The magnitude history comes from the microphones, not from the network, so it still reaches
    // back across the failed check.
    EXPECT_EQ(recorded(infers[6], "net/frame_sph_feat:0"), mag_history(6, stride));
  }
}

TEST_F(TcnnTest, FourMic60DegGainScreenAngleAndChannelStride) {
  const int stride = 400;
  struct Case {
    int mode;
    // The gains follow v + (v - 1)^5 with negative results cut to 0. A VAD of 0.5 gives 0.5 -
    // 0.03125 = 0.46875, a VAD of 0 gives -1 and so 0, and 1.25 gives slightly more than 1.25, so
    // there is no upper limit at 1.
    float vad, gain;
  } cases[] = {{20, 1.0f, 1.0f}, {20, 0.0f, 0.0f}, {21, 0.5f, 0.46875f}, {21, 1.25f, 1.25f + 0.0009765625f}};
  std::vector<float> m = pattern(640, 0.04f, 0.2f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vad);
    std::string rec = record();
    // Out of any sensible range, and still handed on as it is.
    auto e = make_engine(model(four_mic_3d_60deg_net(), "{\"screen_angle\": 200}"), c.mode);
    ASSERT_TRUE(e->ready);
    for (int t = 0; t < 4; ++t) {
      set_input(e.get(), "vad_probe", c.vad);
      Result r = run(e.get(), frame(t, 4, stride), stride);
      expect_spectrum(r, four_mic_reference(t, stride, true, m, c.gain), t);
    }
    auto infers = irtest::read_recording(rec);
    ASSERT_EQ(infers.size(), 4u);
    EXPECT_EQ(recorded(infers[3], "screen_angle"), std::vector<float>{200.0f});
    EXPECT_EQ(recorded(infers[3], "gru_hidden_in"), std::vector<float>(320, 3.0f));
    std::vector<float> select = recorded(infers[3], "hidden_select");
    ASSERT_EQ(select.size(), 1920u);
    // This network's convolution output is 0.5 throughout, so at frame 3 a select value shows only
    // whether its cache place has been filled: 0.5 if it has, 0 if it has not.
    EXPECT_EQ(select[0], 0.5f);  // layer 0: frames 1 and 2
    EXPECT_EQ(select[2 * 160 * 1 + 0], 0.0f);  // layer 1: frame -1 is still empty
    EXPECT_EQ(select[2 * 160 * 1 + 1], 0.5f);
  }
}

// ---- one microphone ------------------------------------------------------

std::vector<float> single_mic_reference(int t) {
  std::vector<float> out(322, 0.0f);
  if (t < 2) return out;
  std::vector<float> in = frame(t - 2, 1, 322);
  std::vector<float> g_mask = pattern(160, 0.03f, 0.5f), angle = single_mic_angles();
  float v = 0.6f;
  // The power is taken in double and rounded to float afterwards, which keeps the last digits of
  // the reference in step. For 0.6 the result is 0.6 - 0.01024 = 0.58976.
  double x = double(v) + std::pow(double(v - 1.0f), 5.0);
  float g = float(x < 0 ? 0 : x);
  for (int i = 0; i < 160; ++i) {
    float re = in[size_t(2 * i + 2)], im = in[size_t(2 * i + 3)];
    // No 1e-7 is added to this magnitude, unlike in ref_magnitude.
    float a = std::sqrt(re * re + im * im);
    float c = angle[size_t(i)], s = angle[size_t(160 + i)];
    // The angle pair need not have length 1. Dividing by rho leaves only its direction, which
    // replaces the phase of the noisy bin.
    float rho = std::sqrt(c * c + s * s);
    // A pair of (0, 0) has no direction, and dividing would give NaN. Skipping it leaves the bin
    // at 0.
    if (rho == 0.0f) continue;
    out[size_t(2 * i + 2)] = a * (c / rho) * g_mask[size_t(i)] * g;
    out[size_t(2 * i + 3)] = a * (s / rho) * g_mask[size_t(i)] * g;
  }
  return out;
}

TEST_F(TcnnTest, SingleMicRebuildsThePhaseOnTheNoisyMagnitude) {
  std::string rec = record();
  auto e = make_engine(model(single_mic_net()), 23);
  ASSERT_TRUE(e->ready);
  // The deepest of the four layers looks 16 frames back, so frames 16 to 19 read real data from
  // its oldest place.
  const int frames = 20;
  for (int t = 0; t < frames; ++t) {
    Result r = run(e.get(), frame(t, 1, 322), 5000);  // neither stride nor channels is read
    expect_spectrum(r, single_mic_reference(t), t);
    // Bins whose angle pair is (0, 0) are silent, not NaN.
    EXPECT_EQ(r.spec[2], 0.0f);
    // Floats 2 and 15 are the real part of bin 1 and the imaginary part of bin 7, the two bins
    // whose pair is (0, 0).
    EXPECT_EQ(r.spec[15], 0.0f);
  }
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), size_t(frames));
  auto conv = [](int s, int k, int j) {
    if (s < 0) return 0.0f;
    std::vector<float> in = frame(s, 1, 322);
    // The test network returns the first 240 floats of the newest feature frame, split into 4
    // layers of 60. For k = 2 and j = 59, n is 179, which is the imaginary part of bin 20, at
    // in[41].
    int n = k * 60 + j;  // the newest frame's rows: re of bins 1..160, then im
    return n < 160 ? in[size_t(2 * n + 2)] : in[size_t(2 * (n - 160) + 3)];
  };
  for (int t = 0; t < frames; ++t) {
    SCOPED_TRACE(t);
    std::vector<float> feat = recorded(infers[size_t(t)], "frame_in_feat");
    ASSERT_EQ(feat.size(), 1600u);
    std::vector<float> in = frame(t, 1, 322);
    // The 1600 features are five frames of 320, so the newest starts at 1280 with its real parts,
    // and its imaginary parts start at 1440. Entry 5 of each belongs to bin 6.
    EXPECT_EQ(feat[1280 + 5], in[2 * 5 + 2]);
    EXPECT_EQ(feat[1440 + 5], in[2 * 5 + 3]);
    std::vector<float> select = recorded(infers[size_t(t)], "tcn_hidden_select");
    ASSERT_EQ(select.size(), 480u);
    for (int k = 0; k < 4; ++k)
      for (int j : {0, 59}) {
        int d = 1 << k;
        // The values are passed through unchanged, so they can be compared exactly rather than
        // within a float tolerance.
        ASSERT_EQ(select[size_t((k * 60 + j) * 2)], conv(t - 2 * d, k, j)) << k << "," << j;
        ASSERT_EQ(select[size_t((k * 60 + j) * 2 + 1)], conv(t - d, k, j)) << k << "," << j;
      }
    EXPECT_EQ(recorded(infers[size_t(t)], "lstm_hidden_in"), std::vector<float>(240, float(t)));
  }
}

TEST_F(TcnnTest, SingleMicWithOneInputBuildsNoSelectButTheCachesTakeTheOutputs) {
  auto e = make_engine(model(single_mic_net(true)), 23);
  ASSERT_TRUE(e->ready);
  for (int t = 0; t < 4; ++t) expect_spectrum(run(e.get(), frame(t, 1, 322), 322), single_mic_reference(t), t);
  // A network with a single input has no port on which the states could be recorded, so the test
  // looks into the strategy itself.
  auto* s = dynamic_cast<neuro::tcnn::SingleMicTCNNNoiseReduction*>(e->current_algorithm_strategy.get());
  ASSERT_NE(s, nullptr);
  // The select buffer stays zero although the caches below were updated, which shows that building
  // it was skipped.
  for (float v : s->tcn_select) ASSERT_EQ(v, 0.0f);
  std::vector<float> last = frame(3, 1, 322);
  // Layer 0 keeps two frames with the newer one at index 1. Channel 0 is the real part of bin 1 of
  // frame 3, that is last[2].
  EXPECT_EQ(s->caches.at(0, 1, 0), last[2]);
  // The one-input network returns a constant 2 as its recurrent output, so this shows that the
  // output was taken.
  EXPECT_EQ(s->lstm_state[0], 2.0f);
}

// ---- one or two microphones (12 to 14) and 20 degrees (30) --------------

TEST_F(TcnnTest, SingleDualMicConfigurationFromModeAndDistance) {
  struct Case {
    int mode, distance;
    // These are the two places of config_i that are set to 1. The first depends on the mode: 1 for
    // mode 12, 2 for mode 13 and 0 for mode 14. The second is 3 plus the distance type held within
    // 0 to 15, so 30 mm with type -4 still gives 3 and 200 mm with type 30 gives 18.
    int first, second;
    bool unsupported;
  } cases[] = {{12, 50, 1, 3, false}, {14, 53, 0, 4, false},  {13, 120, 2, 17, false}, {12, 125, 1, 18, true},
               {12, 46, 1, 3, true},  {13, 127, 2, 18, true}, {14, 30, 0, 3, true},    {12, 200, 1, 18, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " at " + std::to_string(c.distance));
    neuro::reset_log();
    std::string log = enable_log();
    std::remove(log.c_str());
    std::string rec = record();
    auto e = make_engine(model(single_dual_mic_net(), "{\"mic_distance\": " + std::to_string(c.distance) + "}"), c.mode);
    ASSERT_TRUE(e->ready);
    for (int t = 0; t < 3; ++t) run(e.get(), frame(t, 2, 322), 322);
    auto infers = irtest::read_recording(rec);
    // Two of the three frames are warm-up, so the network ran once.
    ASSERT_EQ(infers.size(), 1u);
    std::vector<float> want(19, 0.0f);
    want[size_t(c.first)] = want[size_t(c.second)] = 1.0f;
    EXPECT_EQ(recorded(infers[0], "config_i"), want);
    std::string text = log_text();
    // The log reports the type before it is limited: 200 mm is logged as 30 and 30 mm as -4, while
    // config_i uses 15 and 0.
    int type = (c.distance - 50) / 5 + ((c.distance - 50) % 5 > 2 ? 1 : 0);
    EXPECT_NE(text.find("00000000 (strategy\\noise_reduction_tcnn_strategy.h:"), std::string::npos) << text;
    EXPECT_NE(text.find("mic distance is [ " + std::to_string(c.distance) + " mm ], distance type will be set to [ " +
                        std::to_string(type) + " ]"),
              std::string::npos)
        << text;
    // The distance warning does not stop the engine; it only has to appear for distances below 50
    // or above 120.
    EXPECT_EQ(text.find("mic distance is greater than 120 or less than 50, DNS algorithm cannot support!") !=
                  std::string::npos,
              c.unsupported);
  }
}

TEST_F(TcnnTest, SingleDualMicWarmUpHistoriesAndSpectrum) {
  struct Case {
    int mode;
    int stride;
  } cases[] = {{12, 322}, {13, 700}, {14, 700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string rec = record();
    auto e = make_engine(model(single_dual_mic_net()), c.mode);
    const int frames = 8;
    for (int t = 0; t < frames; ++t) {
      std::vector<float> in = frame(t, 2, c.stride);
      Result r = run(e.get(), in, c.stride);
      if (t < 2) {
        // The first two frames get the neutral answer, and the network does not run for them.
        EXPECT_TRUE(neutral(r)) << t;
        continue;
      }
      EXPECT_EQ(r.flag, -2);
      EXPECT_EQ(r.kind, 2);
      // "spec" is the newest frame of the second channel, bin 0 included;
      // mode 14 repeats channel 0.
      size_t base = c.mode == 14 ? 0 : size_t(c.stride);
      for (size_t k = 0; k < 322; ++k) ASSERT_EQ(r.spec[k], in[base + k]) << t << "," << k;
      // Modes 12 to 14 stop after the 322 spectrum floats. Mode 30 is the one that adds a VAD
      // behind them.
      EXPECT_EQ(r.spec[322], kSentinel);
    }
    auto infers = irtest::read_recording(rec);
    // Every frame after the two warm-up frames runs the network once, which makes 6 inferences for
    // 8 frames.
    ASSERT_EQ(infers.size(), size_t(frames - 2));
    // The first inference sees three filled frames of five.
    std::vector<float> feat = recorded(infers[0], "feat");
    // 3220 floats are 2 channels x 5 frames x 322. The first inference happens at frame 2, so row
    // f stands for frame f - 2: rows 0 and 1 are empty, and rows 2 to 4 hold frames 0 to 2. The
    // warm-up frames therefore do enter the history.
    ASSERT_EQ(feat.size(), 3220u);
    for (int ch = 0; ch < 2; ++ch)
      for (int f = 0; f < 5; ++f) {
        // For the first two rows the frame number is negative, and the data made here is not used
        // since zeros are expected.
        std::vector<float> in = frame(f - 2, 2, c.stride);
        size_t src = (ch == 0 || c.mode == 14) ? 0 : size_t(c.stride);
        for (size_t k = 0; k < 322; k += 7)
          ASSERT_EQ(feat[size_t(ch * 1610 + f * 322) + k], f < 2 ? 0.0f : in[src + k]) << ch << "," << f << "," << k;
      }
    // Caches and recurrent state advance with each inference only.
    std::vector<float> tcn = pattern(960, 0.01f, 0.0f);
    for (size_t n = 0; n < infers.size(); ++n) {
      std::vector<float> select = recorded(infers[n], "tcn_i");
      ASSERT_EQ(select.size(), 1920u);
      for (int k = 0; k < 3; ++k) {
        size_t d = size_t(1) << k, at = size_t(k * 160 + 9);
        // The network's output is the same each time, so only the fill level matters: place 2d
        // back is filled from inference 2d on, place d back from inference d on. Layer 2 has d =
        // 4, so its newer place fills at inference 4 and its older one stays 0 through all six.
        EXPECT_EQ(select[2 * at], n >= 2 * d ? tcn[at] : 0.0f) << n << "," << k;
        EXPECT_EQ(select[2 * at + 1], n >= d ? tcn[at] : 0.0f) << n << "," << k;
      }
      // The recurrent count follows the number of inferences, not the frame number: the first
      // inference, at frame 2, is fed 0.
      EXPECT_EQ(recorded(infers[n], "rnn_i"), std::vector<float>(320, float(n)));
    }
  }
}

TEST_F(TcnnTest, SingleDualMicStateFollowsThePortCounts) {
  // Two inputs: no select is built, the states still come back (three outputs).
  {
    auto e = make_engine(model(single_dual_mic_net(2)), 12);
    ASSERT_TRUE(e->ready);
    for (int t = 0; t < 5; ++t) run(e.get(), frame(t, 2, 322), 322);
    auto* s = dynamic_cast<neuro::tcnn::SingleDualMicTCNNNoiseReduction*>(e->current_algorithm_strategy.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->tcn_select, std::vector<float>(1920, 0.0f));
    // With two inputs the network returns a constant 3 as its recurrent output. Finding it here
    // shows that states are taken back even though no input can use them.
    EXPECT_EQ(s->rnn_state, std::vector<float>(320, 3.0f));
    EXPECT_EQ(s->caches.at(0, 1, 5), pattern(960, 0.01f, 0.0f)[5]);
  }
  // One output: no state is taken back.
  {
    std::string rec = record();
    // Leaving out both state outputs leaves "spec" as the only one. The spectrum still works, but
    // nothing feeds the states, so the third inference is given zeros for both.
    auto e = make_engine(model(single_dual_mic_net(4, {"tcn_o", "rnn_o"})), 13);
    for (int t = 0; t < 5; ++t) run(e.get(), frame(t, 2, 322), 322);
    auto infers = irtest::read_recording(rec);
    ASSERT_EQ(infers.size(), 3u);
    EXPECT_EQ(recorded(infers[2], "rnn_i"), std::vector<float>(320, 0.0f));
    EXPECT_EQ(recorded(infers[2], "tcn_i"), std::vector<float>(1920, 0.0f));
  }
  // "tcn_i" must be the whole name: "tcn_i_x" is left untouched.
  {
    std::string rec = record();
    // The 7 floats also differ from the 1920 of the real select input, so a match by containment
    // would get the wrong size as well as the wrong port.
    auto e = make_engine(model(single_dual_mic_net(4, {}, "tcn_i_x", 7)), 12);
    ASSERT_TRUE(e->ready);
    for (int t = 0; t < 5; ++t) run(e.get(), frame(t, 2, 322), 322);
    auto infers = irtest::read_recording(rec);
    ASSERT_EQ(infers.size(), 3u);
    EXPECT_EQ(recorded(infers[2], "tcn_i_x"), std::vector<float>(7, 0.0f));
    // The other state input is still matched and advances as usual: the third inference is fed 2.
    EXPECT_EQ(recorded(infers[2], "rnn_i"), std::vector<float>(320, 2.0f));
  }
}

TEST_F(TcnnTest, DualMic20DegReadsChannelsBackToBackAndAppendsTheVad) {
  std::string rec = record();
  auto e = make_engine(model(dual_mic_20deg_net()), 30);
  ASSERT_TRUE(e->ready);
  for (int t = 0; t < 5; ++t) {
    // The stride points at garbage: the channels lie back to back.
    std::vector<float> in = frame(t, 2, 322);
    // Channel 1 read at the passed stride of 2000 would still lie within these 3000 floats but
    // hold 55, so a wrong offset shows up as wrong values rather than as a read past the end.
    in.resize(3000, 55.0f);
    Result r = run(e.get(), in, 2000);
    if (t < 2) {
      EXPECT_TRUE(neutral(r));
      continue;
    }
    EXPECT_EQ(r.flag, -2);
    EXPECT_EQ(r.kind, 2);
    for (size_t k = 0; k < 322; ++k) ASSERT_EQ(r.spec[k], in[322 + k]) << t << "," << k;
    // The VAD follows the spectrum at float 322. The network makes it a quarter of config[1], and
    // config_in is {0, 1, 0}, hence 0.25.
    EXPECT_EQ(r.spec[322], 0.25f);
  }
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), 3u);
  EXPECT_EQ(recorded(infers[0], "config_in"), std::vector<float>({0.0f, 1.0f, 0.0f}));
  std::vector<float> feat = recorded(infers[0], "in_feat_i");
  ASSERT_EQ(feat.size(), 3220u);
  // At the first inference row f of a channel holds frame f - 2, as in modes 12 to 14. Row 2 is
  // therefore frame 0, row 3 of channel 1 is frame 1, and row 1 is still empty.
  EXPECT_EQ(feat[2 * 322 + 4], frame(0, 2, 322)[4]);
  EXPECT_EQ(feat[1610 + 3 * 322 + 4], frame(1, 2, 322)[322 + 4]);
  EXPECT_EQ(feat[1610 + 1 * 322 + 4], 0.0f);
}

// ---- ports: sizes, missing outputs ---------------------------------------

TEST_F(TcnnTest, APortOfAnotherSizeLeavesTheEngineNotReady) {
  struct Case {
    int mode;
    const char* port;
    size_t size;
    bool input;
  } cases[] = {{18, "frame_sph_feat", 801, true}, {18, "hidden_check", 2, false}, {20, "screen_angle", 2, true},
               {21, "tcn_hidden_out", 959, false}, {23, "est_angle", 321, false},  {23, "lstm_hidden_in", 200, true},
               {12, "config_i", 18, true},         {13, "rnn_i", 321, true},       {14, "tcn_o", 961, false},
               {30, "est_vad", 2, false},          {30, "in_feat_i", 3221, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.port);
    neuro::reset_log();
    std::remove(enable_log().c_str());
    // The network has only the port under test and an unrelated one. Missing outputs alone leave
    // an engine ready, as AMissingOutputGivesTheNeutralFrame shows, and the log line below ties
    // the refusal to the size.
    auto e = make_engine(model(one_port_net(c.port, c.size, c.input)), c.mode);
    EXPECT_FALSE(e->ready);
    std::string text = log_text();
    EXPECT_NE(text.find(std::string("port [ ") + c.port + " ] holds " + std::to_string(c.size)), std::string::npos)
        << text;
  }
}

// Dropping one needed output does not fail the load: the engine is ready, but each frame gets the
// neutral answer. The mode 18 names carry their full prefix and suffix because the network builder
// compares whole names when it skips an output.
TEST_F(TcnnTest, AMissingOutputGivesTheNeutralFrame) {
  struct Case {
    int mode;
    irtest::IrWriter net;
  } cases[] = {
      {18, four_mic_3d_net({"net/hidden_check:0"})},  {18, four_mic_3d_net({"net/target_mask_out:0"})},
      {18, four_mic_3d_net({"net/target_est_vad:0"})}, {20, four_mic_3d_60deg_net({"tcn_hidden_out"})},
      {21, four_mic_3d_60deg_net({"mask_out"})},      {20, four_mic_3d_60deg_net({"gru_hidden_out"})},
      {23, single_mic_net(false, {"est_angle"})},     {23, single_mic_net(false, {"est_vad"})},
      {23, single_mic_net(false, {"est_mask"})},      {12, single_dual_mic_net(4, {"spec"})},
      {30, dual_mic_20deg_net({"est_vad"})},          {30, dual_mic_20deg_net({"est_spec"})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto e = make_engine(model(c.net), c.mode);
    ASSERT_TRUE(e->ready);
    for (int t = 0; t < 4; ++t) {
      // Only the mode 18 networks have this input; for the others the call does nothing.
      set_input(e.get(), "probe", 1.0f);
      // Four channels are passed to every mode, enough for the widest of them.
      EXPECT_TRUE(neutral(run(e.get(), frame(t, 4, 322), 322))) << t;
    }
  }
}

// In mode 18 the recurrent output is not among the needed ones: frames are still processed, the
// recurrent state stays zero and the caches keep moving. Modes 20 and 21 differ, as the row
// without "gru_hidden_out" above gives neutral frames.
TEST_F(TcnnTest, AMissingStateOutputLeavesThatStateAsItIs) {
  std::string rec = record();
  auto e = make_engine(model(four_mic_3d_net({"net/gru_hidden_out:0"})), 18);
  for (int t = 0; t < 4; ++t) {
    set_input(e.get(), "probe", 1.0f);
    EXPECT_EQ(run(e.get(), frame(t, 4, 322), 322).kind, 2);
  }
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), 4u);
  EXPECT_EQ(recorded(infers[3], "net/gru_hidden:0"), std::vector<float>(320, 0.0f));
  // At frame 3 the newer place of layer 0 holds frame 2, so the caches went on without the
  // recurrent output.
  EXPECT_FLOAT_EQ(recorded(infers[3], "net/tcn_hidden:0")[1], layer_output(2, 0, 0, 322));
}

// ---- the shared pieces ----------------------------------------------------

TEST(TcnnFamily, DistanceTypeStateGuardAndTheCacheRingMatchesShifting) {
  // Types are steps of 5 mm from 50, truncated toward zero and raised by one when the remainder is
  // above 2: 52 gives 0, 53 gives 1, 46 gives 0 and 45 gives -1. The value for INT32_MIN comes out
  // only if 50 is subtracted in more than 32 bits.
  const std::pair<int, int> types[] = {{50, 0}, {52, 0}, {53, 1}, {57, 1}, {58, 2},  {120, 14},
                                       {125, 15}, {127, 15}, {128, 16}, {46, 0}, {45, -1}, {30, -4},
                                       {INT32_MAX, 429496719}, {INT32_MIN, -429496739}};
  for (auto [mm, type] : types) EXPECT_EQ(neuro::tcnn::mic_distance_type(mm), type) << mm;

  using lim = std::numeric_limits<float>;
  // The guard accepts exactly the normal floats of either sign. The smallest normal value passes,
  // and half of it is subnormal and fails.
  const std::pair<float, bool> guards[] = {{1.0f, true},         {-2.5f, true},           {lim::min(), true},
                                           {lim::max(), true},   {0.0f, false},           {-0.0f, false},
                                           {lim::denorm_min(), false}, {-lim::min() / 2, false},
                                           {lim::infinity(), false},   {-lim::infinity(), false},
                                           {lim::quiet_NaN(), false}};
  for (auto [v, normal] : guards) EXPECT_EQ(neuro::tcnn::first_value_normal(&v), normal) << v;

  // The ring against a plain shifted copy, over several wraps of each layer.
  neuro::tcnn::DilatedConvCache cache(3, 2);
  // Layer k keeps 2^(k+1) frames of 2 channels, which makes 4, 8 and 16 floats.
  std::vector<std::vector<float>> shifted = {std::vector<float>(4), std::vector<float>(8), std::vector<float>(16)};
  for (int t = 0; t < 20; ++t) {
    std::vector<float> out(6);
    // Each value names its frame and place: frame 3, layer 1, channel 0 is 32. A frame read from
    // the wrong slot of the ring therefore cannot match by chance.
    for (int i = 0; i < 6; ++i) out[size_t(i)] = float(t * 10 + i);
    cache.update_states(out.data());
    for (int k = 0; k < 3; ++k) {
      auto& s = shifted[size_t(k)];
      // The plain copy drops its oldest frame and appends the newest, so index 0 is the oldest.
      // The ring must present the same order through at(), wherever its write position stands.
      s.erase(s.begin(), s.begin() + 2);
      s.insert(s.end(), out.begin() + 2 * k, out.begin() + 2 * k + 2);
      int frames = 2 << k;
      for (int f = 0; f < frames; ++f)
        for (int c = 0; c < 2; ++c) ASSERT_EQ(cache.at(k, f, c), s[size_t(f * 2 + c)]) << t << "," << k << "," << f;
    }
  }
  cache.clear();
  // 3 layers x 2 channels x 2 looked-up frames make 12 floats. After clear() all of them must be
  // 0, although the ring had wrapped.
  float select[12];
  cache.build_select(select);
  for (float v : select) EXPECT_EQ(v, 0.0f);
}

}  // namespace
