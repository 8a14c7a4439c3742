// The virtual-voice-zone members (modes 24 and 28) through the engine's
// exports, the configuration beside the model and the engine log: the
// angle and zone checks, what the runtime's recording shows the strategy
// fed the network, the output against a reference of the formulas, the
// hinge exchange and the frames a network without its outputs gets.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "nr_fixtures.h"
#include "noise_suppression/tcnn/four_mic_3d_virtual_voice_zone.h"
#include "noise_suppression/tcnn/three_mic_3d_virtual_voice_zone.h"
#include "zone_bwe_nets.h"

using namespace neurotest;
using namespace zonetest;
using namespace neurotest::mic_frames;

namespace {

// Drives two voice-zone strategies frame by frame and compares their behaviour with values worked
// out independently here. Each test writes a configuration beside a small network, builds the
// engine, runs frames, then looks at the returned buffers, the recorded network inputs, the log or
// the strategy's own state. Recording and a fresh log have to be set up before the engine is
// built, because construction already logs. Both strategies answer two frames late, so the
// reference formulas work on frame t - 2 and expect zeros for the first two frames.
void set_input(Engine* e, const std::string& name, float value) {
  for (const auto& port : e->get_input_ports())
    if (port.get_any_name() == name) e->get_infer_request().get_tensor(port).data<float>()[0] = value;
}

// Formats the low 32 bits of the pointer as eight upper-case hex digits, the form in which the log
// names an instance. On a 64-bit build 0x7FFE12345678 gives "12345678", so the upper half is
// dropped on purpose before formatting.
std::string hex_instance(const void* p) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", unsigned(uint32_t(reinterpret_cast<uintptr_t>(p))));
  return buf;
}

class VoiceZoneTest : public NeuroTest {
 protected:
  // The log of the engine built next, from an empty file.
  void fresh_log() {
    // The result of remove is ignored, so a log file that does not exist yet is fine. Tests count
    // lines over the whole text, so leftovers from an earlier case would break their totals.
    neuro::reset_log();
    std::remove(enable_log().c_str());
  }
};

// ---- mode 24 ------------------------------------------------------------

TEST_F(VoiceZoneTest, FourMicZoneChecksLogEveryFrameAndPassTheValuesUnclamped) {
  // These fragments are shared by every limit message. Counting both tells whether some limit line
  // other than the expected one was logged.
  const std::string angle_line = "exceeds the limit [90, 160]", zone_line = "exceeds the limit [0.5, 2.0]";
  struct Case {
    int angle;
    double distance;
    // An angle within the limits reaches the port less 90, so 120 becomes 30 and 160 becomes 70,
    // even when the distance is out of range. Both out-of-range angles, 80 and 170, arrive as 80.
    float port_angle;
    const char* line;  // the line logged at construction and on every frame, or null
  } cases[] = {
      {120, 1.0, 30.0f, nullptr},
      {80, 1.0, 80.0f, "screen angle [ 80.000000 ] exceeds the limit [90, 160]"},
      {170, 1.0, 80.0f, "screen angle [ 170.000000 ] exceeds the limit [90, 160]"},
      {120, 2.5, 30.0f, "zone distance [ 2.500000 ] exceeds the limit [0.5, 2.0]"},
      {100, 0.25, 10.0f, "zone distance [ 0.250000 ] exceeds the limit [0.5, 2.0]"},
      // An invalid angle stops the checks before the distance.
      {80, 2.5, 80.0f, "screen angle [ 80.000000 ] exceeds the limit [90, 160]"},
      // The limits themselves are inside.
      {90, 0.5, 0.0f, nullptr},
      {160, 2.0, 70.0f, nullptr},
  };
  const int frames = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.angle) + " deg, " + std::to_string(c.distance) + " m");
    fresh_log();
    std::string rec = record();
    char config[128];
    // %g drops trailing zeros, so a distance of 1.0 is written as the JSON integer 1 and must
    // still arrive as 1.0, while 0.25 keeps its digits.
    std::snprintf(config, sizeof config, "{\"screen_angle\": %d, \"zone_distance\": %g}", c.angle, c.distance);
    auto e = make_engine(model(voice_zone_4mic_net(), config), 24);
    ASSERT_TRUE(e->ready);
    for (int t = 0; t < frames; ++t) {
      set_input(e.get(), "vad_probe", 1.0f);
      run(e.get(), frame(t, 4, 322), 322);
    }
    auto infers = irtest::read_recording(rec);
    ASSERT_EQ(infers.size(), size_t(frames));
    for (const auto& infer : infers) {
      EXPECT_EQ(recorded(infer, "screen_angle"), std::vector<float>{c.port_angle});
      // The distance is handed on as configured even when the check complains about it, so 2.5
      // arrives as 2.5 and not as the limit 2.0.
      EXPECT_EQ(recorded(infer, "th_r"), std::vector<float>{float(c.distance)});
    }
    std::string text = log_text();
    size_t lines = count_of(text, angle_line) + count_of(text, zone_line);
    if (!c.line) {
      EXPECT_EQ(lines, 0u) << text;
      continue;
    }
    // Three frames plus construction make four lines. The second count covers both kinds of limit
    // line, so together they prove that nothing but the expected message appeared; for 80 degrees
    // and 2.5 m that means no distance line.
    EXPECT_EQ(count_of(text, c.line), size_t(frames + 1)) << text;
    EXPECT_EQ(lines, size_t(frames + 1)) << text;
    auto* s = e->current_algorithm_strategy.get();
    EXPECT_NE(text.find(hex_instance(s) + " (noise_suppression\\tcnn\\four_mic_3d_virtual_voice_zone.cpp:"),
              std::string::npos)
        << text;
  }
}

// Bins 1..160 of frame t: the two virtual spectra of frame t - 2 under the
// masks, times the VAD gain.
std::vector<float> four_mic_zone_reference(int t, int stride, float gain) {
  // The spectrum is taken from two frames back, whereas the gain passed in belongs to the current
  // frame t. The 640 mask values form four blocks of 160: real parts for the two virtual spectra,
  // then imaginary parts for the same two.
  std::vector<float> out(322, 0.0f);
  if (t < 2) return out;
  std::vector<float> in = frame(t - 2, 4, stride), m = pattern(640, 0.04f, 0.2f);
  auto at = [&](int ch, int k) { return in[size_t(ch * stride + k)]; };
  for (int i = 0; i < 160; ++i) {
    int b = i + 1;
    // Both virtual spectra take their magnitude from channel 0 and their phase from channels 2 and
    // 3. Here 1e-7 is added after the root, but for r below it is added inside; swapping the two
    // changes quiet bins. The term inside also keeps r above zero, so a silent bin gives 0 /
    // 0.000316 = 0 and not NaN.
    float a = std::sqrt(at(0, 2 * b) * at(0, 2 * b) + at(0, 2 * b + 1) * at(0, 2 * b + 1)) + 1e-7f;
    float row[4];
    for (int j = 0; j < 2; ++j) {
      float re = at(2 + j, 2 * b), im = at(2 + j, 2 * b + 1);
      float r = std::sqrt(re * re + im * im + 1e-7f);
      row[2 * j] = a * (re / r);
      row[2 * j + 1] = a * (im / r);
    }
    // This is a complex product, (row[0] + i row[1]) times (m[i] + i m[320 + i]), and the second
    // spectrum uses blocks 160 and 480 in the same way. The two products are then added and scaled
    // by the gain.
    float y0r = row[0] * m[size_t(i)] - row[1] * m[size_t(320 + i)];
    float y0i = row[0] * m[size_t(320 + i)] + row[1] * m[size_t(i)];
    float y1r = row[2] * m[size_t(160 + i)] - row[3] * m[size_t(480 + i)];
    float y1i = row[2] * m[size_t(480 + i)] + row[3] * m[size_t(160 + i)];
    out[size_t(2 * b)] = gain * (y0r + y1r);
    out[size_t(2 * b + 1)] = gain * (y0i + y1i);
  }
  return out;
}

TEST_F(VoiceZoneTest, FourMicZoneOutputMagnitudesOfAllMicsAndCachesAfterEveryInference) {
  // The stride is wider than the 322 values of a spectrum, so code that steps from channel to
  // channel by 322 would read the wrong data.
  const int stride = 400, frames = 8;
  std::string rec = record();
  auto e = make_engine(model(voice_zone_4mic_net(), "{\"screen_angle\": 120}"), 24);
  ASSERT_TRUE(e->ready);
  const float vads[] = {1.0f, 0.5f, 0.0f, 1.0f, 0.5f, 1.0f, 1.0f, 0.5f};
  for (int t = 0; t < frames; ++t) {
    SCOPED_TRACE(t);
    set_input(e.get(), "vad_probe", vads[t]);
    Result r = run(e.get(), frame(t, 4, stride), stride);
    // Probe values 0 and 1 serve as their own gain, while 0.5 must come out as 0.46875, so the
    // probe is not applied linearly. At t = 4 the gain is 0.46875 and it multiplies the spectrum
    // of frame 2.
    std::vector<float> want = four_mic_zone_reference(t, stride, vads[t] == 0.5f ? 0.46875f : vads[t]);
    EXPECT_EQ(r.flag, -2);
    EXPECT_EQ(r.kind, 2);
    // Bin 0, elements 0 and 1, is not written, and neither is the element just past bin 160. A
    // caller that needs them has to fill them itself.
    EXPECT_EQ(r.spec[0], kSentinel);
    EXPECT_EQ(r.spec[1], kSentinel);
    EXPECT_EQ(r.mask[0], kSentinel);
    for (size_t k = 2; k < 322; ++k) ASSERT_FLOAT_EQ(r.spec[k], want[k]) << k;
    EXPECT_EQ(r.spec[322], kSentinel);
  }
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), size_t(frames));
  // Gives the magnitude of bin i + 1. Frames before the first one give exactly 0, without the 1e-7
  // that a real silent bin would carry, because the history starts out zeroed.
  auto mag = [&](int s, int mic, int i) {
    if (s < 0) return 0.0f;
    std::vector<float> in = frame(s, 4, stride);
    float re = in[size_t(mic * stride + 2 * i + 2)], im = in[size_t(mic * stride + 2 * i + 3)];
    return std::sqrt(re * re + im * im) + 1e-7f;
  };
  for (int t = 0; t < frames; ++t) {
    SCOPED_TRACE(t);
    // The 3200 values are 5 frames of 4 microphones with 160 bins each, oldest frame first, so row
    // f = 4 is the frame being processed.
    std::vector<float> m = recorded(infers[size_t(t)], "frame_mag_feat");
    ASSERT_EQ(m.size(), 3200u);
    for (int f = 0; f < 5; ++f)
      for (int mic = 0; mic < 4; ++mic)
        for (int i : {0, 91, 159}) ASSERT_FLOAT_EQ(m[size_t((f * 4 + mic) * 160 + i)], mag(t - 4 + f, mic, i));
    std::vector<float> select = recorded(infers[size_t(t)], "hidden_select");
    ASSERT_EQ(select.size(), 1920u);
    for (int k = 0; k < 6; ++k)
      for (int c : {0, 100}) {
        // Layer k looks back d and 2d frames with d = 2^k, the older value first. At t = 7, layer
        // 1 gets frames 3 and 5, and layer 2 gets zero and frame 3. From layer 3 on the step is at
        // least 8, so eight frames yield only zeros there.
        int d = 1 << k;
        // The expected layer output adds 1000 per layer and 1 per channel to the magnitude, so a
        // value taken from the wrong layer or channel cannot pass for the right one.
        auto layer = [&](int s) { return s < 0 ? 0.0f : mag(s, 0, c) + 1000.0f * float(k) + float(c); };
        ASSERT_FLOAT_EQ(select[size_t((k * 160 + c) * 2)], layer(t - 2 * d)) << k;
        ASSERT_FLOAT_EQ(select[size_t((k * 160 + c) * 2 + 1)], layer(t - d)) << k;
      }
  }
}

// ---- mode 28 ------------------------------------------------------------

TEST_F(VoiceZoneTest, ThreeMicAngleIsLoggedEveryFrameAndHandedOnAsItIs) {
  // Unlike mode 24, this strategy logs the angle even when it is valid, and the port gets the
  // configured number with nothing subtracted. The newline in the valid lines matters: without it
  // they would also match a line that goes on with the limit message.
  struct Case {
    int angle;
    const char* line;
  } cases[] = {{140, "screen angle [ 140.000000 ] exceeds the limit [90, 130]"},
               {110, "screen angle [ 110.000000 ]\n"},
               {89, "screen angle [ 89.000000 ] exceeds the limit [90, 130]"},
               {130, "screen angle [ 130.000000 ]\n"}};
  const int frames = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.angle);
    fresh_log();
    std::string rec = record();
    auto e = make_engine(model(voice_zone_3mic_net(), "{\"screen_angle\": " + std::to_string(c.angle) + "}"), 28);
    ASSERT_TRUE(e->ready);
    for (int t = 0; t < frames; ++t) run(e.get(), frame(t, 4, 322), 322);
    auto infers = irtest::read_recording(rec);
    ASSERT_EQ(infers.size(), size_t(frames));
    for (const auto& infer : infers) EXPECT_EQ(recorded(infer, "angle"), std::vector<float>{float(c.angle)});
    std::string text = log_text();
    EXPECT_EQ(count_of(text, c.line), size_t(frames + 1)) << text;
    EXPECT_EQ(count_of(text, "screen angle ["), size_t(frames + 1)) << text;
    // One line per port and frame, inputs and outputs.
    EXPECT_EQ(count_of(text, "input_name in_tcn_5\n"), size_t(frames));
    // The nine inputs are in_feat, angle, in_rnn_hidden and in_tcn_0 to in_tcn_5, which makes 27
    // lines over three frames.
    EXPECT_EQ(count_of(text, "input_name "), size_t(9 * frames));
    EXPECT_EQ(count_of(text, "output name out\n"), size_t(frames));
    EXPECT_EQ(count_of(text, "output name "), size_t(9 * frames));
    EXPECT_NE(text.find(hex_instance(e->current_algorithm_strategy.get()) +
                        " (noise_suppression\\tcnn\\three_mic_3d_virtual_voice_zone.cpp:"),
              std::string::npos);
  }
}

// The offset sits inside the root, so a zero bin has magnitude of about 0.000316, not 0. The phase
// helper shifts only the real part, by 1e-8. The feature checks below use exact equality, so both
// offsets must stay as they are.
float ref_stable_magnitude(float re, float im) { return std::sqrt(re * re + im * im + 1e-7f); }
float ref_phase(float re, float im) { return std::atan2(im, re + 1e-8f); }

TEST_F(VoiceZoneTest, ThreeMicFeaturesOutputAndWholeStates) {
  const int stride = 350, frames = 7;
  std::string rec = record();
  auto e = make_engine(model(voice_zone_3mic_net(), "{\"screen_angle\": 100}"), 28);
  ASSERT_TRUE(e->ready);
  std::vector<float> mask = pattern(160, kZoneMaskScale, kZoneMaskOffset);
  for (int t = 0; t < frames; ++t) {
    SCOPED_TRACE(t);
    Result r = run(e.get(), frame(t, 4, stride), stride);
    EXPECT_EQ(r.flag, 0);
    EXPECT_EQ(r.kind, 2);
    EXPECT_EQ(r.spec[0], kSentinel);
    EXPECT_EQ(r.spec[1], kSentinel);
    EXPECT_EQ(r.mask[0], kSentinel);
    EXPECT_EQ(r.spec[322], kSentinel);
    std::vector<float> in = frame(t - 2, 4, stride);
    for (int i = 0; i < 160; ++i) {
      float want_re = 0.0f, want_im = 0.0f;
      if (t >= 2) {
        float re = in[size_t(2 * i + 2)], im = in[size_t(2 * i + 3)];
        // The output keeps the phase of the first microphone and scales its magnitude by the real
        // mask, then goes back to real and imaginary parts.
        float a = mask[size_t(i)] * ref_stable_magnitude(re, im), p = ref_phase(re, im);
        want_re = a * std::cos(p);
        want_im = a * std::sin(p);
      } else {
        // An empty history frame has magnitude 0 and phase 0.
      }
      ASSERT_FLOAT_EQ(r.spec[size_t(2 * i + 2)], want_re) << i;
      ASSERT_FLOAT_EQ(r.spec[size_t(2 * i + 3)], want_im) << i;
    }
  }
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), size_t(frames));
  for (int t = 0; t < frames; ++t) {
    SCOPED_TRACE(t);
    std::vector<float> feat = recorded(infers[size_t(t)], "in_feat");
    // The 4000 values are 5 feature rows of 5 frames with 160 bins: row 0 is the log magnitude of
    // microphone 0, rows 1 to 4 are the phases of the four microphones. Microphone 1 in the newest
    // frame therefore starts at (2 * 5 + 4) * 160 = 2240.
    ASSERT_EQ(feat.size(), 4000u);
    for (int f = 0; f < 5; ++f) {
      int s = t - 4 + f;
      std::vector<float> in = frame(s, 4, stride);
      for (int i : {0, 57, 159}) {
        float re0 = in[size_t(2 * i + 2)], im0 = in[size_t(2 * i + 3)];
        // Row 0: ln(|x| + 1e-4) in double precision, 0 for an empty frame.
        float want = s < 0 ? 0.0f : float(std::log(double(ref_stable_magnitude(re0, im0)) + 1e-4));
        ASSERT_EQ(feat[size_t(f * 160 + i)], want) << f << "," << i;
        for (int m = 0; m < 4; ++m) {
          float re = in[size_t(m * stride + 2 * i + 2)], im = in[size_t(m * stride + 2 * i + 3)];
          ASSERT_EQ(feat[size_t(((1 + m) * 5 + f) * 160 + i)], s < 0 ? 0.0f : ref_phase(re, im)) << f << "," << m;
        }
      }
    }
    // Each state comes back whole, plus one per inference.
    EXPECT_EQ(recorded(infers[size_t(t)], "in_rnn_hidden"), std::vector<float>(640, float(t)));
    // State k has 640 * 2^k elements, from 640 for k = 0 to 20480 for k = 5, and inference t must
    // see t in every one of them.
    for (int k = 0; k < 6; ++k)
      EXPECT_EQ(recorded(infers[size_t(t)], "in_tcn_" + std::to_string(k)),
                std::vector<float>(size_t(640) << k, float(t)))
          << k;
  }
}

// A missing state output is tolerated: the engine is ready, output goes on, and only that state
// stays at zero while in_tcn_2 has reached 2 by the third run. Without the mask output there is
// nothing to apply, so each frame is neutral and the states do not advance.
TEST_F(VoiceZoneTest, ThreeMicAMissingStateOutputLeavesThatStateAndAMissingMaskGivesNeutral) {
  {
    std::string rec = record();
    auto e = make_engine(model(voice_zone_3mic_net({"out_tcn_3", "out_rnn_hidden"})), 28);
    ASSERT_TRUE(e->ready);
    for (int t = 0; t < 3; ++t) EXPECT_EQ(run(e.get(), frame(t, 4, 322), 322).kind, 2);
    auto infers = irtest::read_recording(rec);
    ASSERT_EQ(infers.size(), 3u);
    EXPECT_EQ(recorded(infers[2], "in_tcn_3"), std::vector<float>(5120, 0.0f));
    EXPECT_EQ(recorded(infers[2], "in_rnn_hidden"), std::vector<float>(640, 0.0f));
    EXPECT_EQ(recorded(infers[2], "in_tcn_2"), std::vector<float>(2560, 2.0f));
  }
  {
    auto e = make_engine(model(voice_zone_3mic_net({"out"})), 28);
    ASSERT_TRUE(e->ready);
    for (int t = 0; t < 3; ++t) EXPECT_TRUE(neutral(run(e.get(), frame(t, 4, 322), 322))) << t;
    // Nothing was read: the states did not take the outputs.
    auto* s = dynamic_cast<neuro::tcnn::ThreeMic3DVirtualVoiceZoneTCNNNoiseReduction*>(
        e->current_algorithm_strategy.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->rnn_state[0], 0.0f);
    EXPECT_EQ(s->tcn_state(5)[0], 0.0f);
  }
}

float counter(Engine* e) { return get_tensor_values(e, "counter").at(0); }

TEST_F(VoiceZoneTest, HingeExchangeSetsTheAngleAndResetsTheNetworkOrIsIgnored) {
  float hinge = 100.0f;
  // The parameter carries the address of a float as a decimal number, and the strategy reads the
  // angle through it, so hinge must stay alive during the exchange. A floating number is accepted
  // when it is whole, as in ".0", but not with ".5"; zero, negative numbers and other JSON types
  // are ignored.
  const auto address = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&hinge));
  const std::string a = std::to_string(address);
  struct Case {
    const char* name;
    std::string text;  // empty: a null params pointer
    bool takes;
  } cases[] = {
      {"integer address", "{\"hinge\": " + a + "}", true},
      {"floating address", "{\"hinge\": " + a + ".0, \"other\": 1}", true},
      {"zero", "{\"hinge\": 0}", false},
      {"not JSON", "hinge=" + a, false},
      {"no hinge", "{\"angle\": " + a + "}", false},
      {"string", "{\"hinge\": \"" + a + "\"}", false},
      {"boolean", "{\"hinge\": true}", false},
      {"array", "{\"hinge\": [" + a + "]}", false},
      {"object", "{\"hinge\": {\"a\": " + a + "}}", false},
      {"null", "{\"hinge\": null}", false},
      {"negative", "{\"hinge\": -" + a + "}", false},
      {"fractional", "{\"hinge\": " + a + ".5}", false},
      {"top level array", "[{\"hinge\": " + a + "}]", false},
      {"null params", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_log();
    // The configured 120 differs from the hinge's 100, so a taken exchange can be told from an
    // ignored one.
    auto e = make_engine(model(voice_zone_3mic_net(), "{\"screen_angle\": 120}"), 28);
    ASSERT_TRUE(e->ready);
    for (int t = 0; t < 3; ++t) run(e.get(), frame(t, 4, 322), 322);
    ASSERT_EQ(counter(e.get()), 3.0f);
    auto* s = dynamic_cast<neuro::tcnn::ThreeMic3DVirtualVoiceZoneTCNNNoiseReduction*>(
        e->current_algorithm_strategy.get());
    ASSERT_NE(s, nullptr);
    // Construction and the three frames have already logged the angle, so only the growth after
    // the exchange counts.
    size_t lines_before = count_of(log_text(), "screen angle [");
    qorvak_exchange_params(e.get(), c.text.empty() ? nullptr : const_cast<char*>(c.text.c_str()), nullptr);
    std::string text = log_text();
    EXPECT_EQ(s->angle, c.takes ? 100.0f : 120.0f);
    EXPECT_EQ(count_of(text, "screen angle [ 100.000000 ]\n"), c.takes ? 1u : 0u) << text;
    EXPECT_EQ(count_of(text, "screen angle ["), lines_before + (c.takes ? 1u : 0u));
    EXPECT_EQ(count_of(text, "executable network reset"), 0u);
    // The member's own states stay; the network's variable state restarts.
    EXPECT_EQ(s->rnn_state[0], 3.0f);
    // The counter lives in the network's variable state. It stood at 3, so the next frame gives 1
    // after a reset and 4 when the exchange was ignored.
    run(e.get(), frame(3, 4, 322), 322);
    EXPECT_EQ(counter(e.get()), c.takes ? 1.0f : 4.0f);
  }
}

// In mode 24 each of these three outputs is needed. Their absence does not stop the engine from
// becoming ready; it shows in each processed frame, which comes back neutral.
TEST_F(VoiceZoneTest, MissingOutputsGiveTheNeutralFrame) {
  struct Case {
    int mode;
    irtest::IrWriter net;
  } cases[] = {{24, voice_zone_4mic_net({"mask_out"})},
               {24, voice_zone_4mic_net({"est_vad"})},
               {24, voice_zone_4mic_net({"tcn_hidden_out"})}};
  for (auto& c : cases) {
    auto e = make_engine(model(c.net), c.mode);
    ASSERT_TRUE(e->ready);
    for (int t = 0; t < 3; ++t) EXPECT_TRUE(neutral(run(e.get(), frame(t, 4, 322), 322))) << t;
  }
}

// Sizes are checked while the engine is built, before any frame runs. The entries include near
// misses such as 10239 for the 10240 elements of in_tcn_4 and 161 for the 160 mask values, so a
// check that only requires enough room would not do.
TEST_F(VoiceZoneTest, APortOfAnotherSizeLeavesTheEngineNotReady) {
  struct Case {
    int mode;
    const char* port;
    size_t size;
    bool input;
  } cases[] = {{24, "frame_mag_feat", 800, true}, {24, "th_r", 2, true},       {28, "in_tcn_4", 10239, true},
               {28, "out_tcn_1", 640, false},     {28, "out", 161, false},     {28, "in_feat", 3999, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.port);
    auto e = make_engine(model(tcnntest::one_port_net(c.port, c.size, c.input)), c.mode);
    EXPECT_FALSE(e->ready);
  }
}

}  // namespace
