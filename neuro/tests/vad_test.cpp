// The voice-activity strategies (modes 48, 27, 26) through the exports:
// the audio-VAD history, the planar spectrum and the caller's voice value
// as the network receives them, port matching by containment and equality,
// and what each writes to spec_out.
#include <cmath>
#include <cstring>
#include <limits>

#include "neuro_test_util.h"
#include "port_nets.h"

using namespace neurotest;

namespace {

// Runs small test networks through the process export and checks both ends of the voice-activity
// strategies: the buffers handed back and the inputs the runtime recorded for each inference.
// Where inputs matter, record() comes before the engine is built and the recording is read after
// the last run, one entry per call. Inputs encode their position, so a shifted or swapped element
// shows up as a wrong number. An output element that still holds the sentinel counts as unwritten.
constexpr float kSentinel = -7.0f;

// Element k of frame t is t * 1000 + k, so 2005 is element 5 of frame 2. These integers are exact
// in a float, which lets the tests compare with plain equality. The 78 elements past 322 hold 33,
// a value that would stand out if it reached the network.
std::vector<float> spectrum(int t) {
  std::vector<float> v(400, 33.0f);
  for (int k = 0; k < 322; ++k) v[size_t(k)] = float(t * 1000 + k);
  return v;
}

using Out = ProcessOut;

Out run(Engine* e, const std::vector<float>& in) { return call_process(e, in, 1, 322, 400); }

bool untouched(const std::vector<float>& v, size_t from, size_t to) {
  return std::all_of(v.begin() + ptrdiff_t(from), v.begin() + ptrdiff_t(to), [](float x) { return x == kSentinel; });
}

class VadTest : public NeuroTest {};

TEST_F(VadTest, AudioVadHistoryAndOutputs) {
  std::string rec = record();
  auto e = make_engine(model(portnets::audio_vad_net()), 48);
  ASSERT_TRUE(e->ready);
  const int frames = 7;
  for (int t = 0; t < frames; ++t) {
    SCOPED_TRACE(t);
    auto in = spectrum(t);
    Out o = run(e.get(), in);
    EXPECT_EQ(o.flag, 0);
    EXPECT_EQ(o.kind, 2);
    for (int k = 0; k < 322; ++k) ASSERT_EQ(o.spec[size_t(k)], 0.5f * in[size_t(k)]) << k;
    EXPECT_EQ(o.spec[322], 0.3f);
    EXPECT_EQ(o.spec[323], 0.9f);
    EXPECT_TRUE(untouched(o.spec, 324, o.spec.size()));
    EXPECT_TRUE(untouched(o.mask, 0, o.mask.size()));
  }
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), size_t(frames));
  for (int t = 0; t < frames; ++t) {
    SCOPED_TRACE(t);
    auto in = spectrum(t);
    EXPECT_EQ(recorded(infers[size_t(t)], "mix_spec"), std::vector<float>(in.begin(), in.begin() + 322));
    auto hist = recorded(infers[size_t(t)], "mix_mag");
    ASSERT_EQ(hist.size(), 1600u);
    for (int f = 0; f < 5; ++f) {
      // Rows run oldest first. At t = 6 they hold frames 2 to 6; at t = 0 only row 4 is filled and
      // the earlier rows are zero.
      const int held = t - 4 + f;
      for (int j = 0; j < 160; ++j) {
        // Each row is planar, 160 real parts and then 160 imaginary parts, starting at bin 1. For
        // held = 2 and j = 0 the pair is 2002 and 2003, stored 160 places apart; bin 0 is left
        // out.
        ASSERT_EQ(hist[size_t(f * 320 + j)], held < 0 ? 0.0f : float(held * 1000 + 2 * (j + 1))) << f << " " << j;
        ASSERT_EQ(hist[size_t(f * 320 + 160 + j)], held < 0 ? 0.0f : float(held * 1000 + 2 * (j + 1) + 1));
      }
    }
  }
}

TEST_F(VadTest, AudioVadMissingOutputsLeaveTheirPart) {
  struct Case {
    const char* skip;
    size_t from, to;
  };
  // Each entry names the output to omit and the half-open range of spec_out that this output alone
  // fills.
  const Case cases[] = {{"est_spec", 0, 322}, {"est_vad1", 322, 323}, {"est_vad2", 323, 324}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip);
    auto e = make_engine(model(portnets::audio_vad_net({c.skip})), 48);
    ASSERT_TRUE(e->ready);
    Out o = run(e.get(), spectrum(1));
    EXPECT_EQ(o.flag, 0);
    EXPECT_TRUE(untouched(o.spec, c.from, c.to));
    for (size_t k = 0; k < 324; ++k) {
      if (k < c.from || k >= c.to) {
        ASSERT_NE(o.spec[k], kSentinel) << k;
      }
    }
  }
}

// A spectrum whose bin b is (b, -b) reaches "X" planar; the voice value at
// input[322] reaches "vad" unchanged; "Y" (by equality, not "Y_first")
// comes back interleaved.
TEST_F(VadTest, VvadAudioPlanarAndVoiceValue) {
  enable_log();
  // Negative, huge and denormal values would expose any clamping, scaling or flushing to zero on
  // the way to the port.
  const float values[] = {0.0f, -3.5f, 1e30f, std::numeric_limits<float>::denorm_min(), 0.7f};
  std::string rec = record();
  auto e = make_engine(model(portnets::vvad_audio_net()), 27);
  ASSERT_TRUE(e->ready);
  std::vector<float> in(323);
  for (int b = 0; b <= 160; ++b) {
    in[size_t(2 * b)] = float(b);
    in[size_t(2 * b + 1)] = -float(b);
  }
  for (float v : values) {
    in[322] = v;
    Out o = run(e.get(), in);
    EXPECT_EQ(o.flag, 0);
    EXPECT_EQ(o.kind, 2);
    EXPECT_EQ(std::vector<float>(o.spec.begin(), o.spec.begin() + 322), std::vector<float>(in.begin(), in.begin() + 322));
    EXPECT_TRUE(untouched(o.spec, 322, o.spec.size()));
  }
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), std::size(values));
  std::vector<float> planar;
  for (int b = 0; b <= 160; ++b) planar.push_back(float(b));
  for (int b = 0; b <= 160; ++b) planar.push_back(-float(b));
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(recorded(infers[i], "X_in"), planar);
    EXPECT_EQ(recorded(infers[i], "vad"), std::vector<float>{values[i]});
  }
  EXPECT_EQ(count_of(log_text(), "input vad data = "), std::size(values));
  EXPECT_NE(log_text().find("input vad data = -3.500000"), std::string::npos);
}

TEST_F(VadTest, VvadAudioWithoutYGivesNeutralFrames) {
  auto e = make_engine(model(portnets::vvad_audio_net({"Y"})), 27);
  EXPECT_FALSE(e->ready);
  Out o = run(e.get(), spectrum(0));
  EXPECT_EQ(o.flag, 0);
  EXPECT_EQ(o.kind, 1);
  EXPECT_EQ(o.mask, std::vector<float>(161, 1.0f));
  EXPECT_TRUE(untouched(o.spec, 0, o.spec.size()));
}

// Only spec_out[0] is written, from "Y" by equality; without "Y" it keeps
// the caller's value, and the log line shows it.
TEST_F(VadTest, VvadVideoWritesOneValue) {
  for (bool with_y : {true, false}) {
    SCOPED_TRACE(with_y);
    neuro::reset_log();
    // Emptying the log for each round keeps the first round's line from satisfying the search in
    // the second.
    qktest::write_file(enable_log(), "");
    std::string rec = record();
    auto e = make_engine(model(portnets::vvad_video_net(with_y ? std::set<std::string>{} : std::set<std::string>{"Y"})), 26);
    ASSERT_TRUE(e->ready);
    std::vector<float> image(12288);
    for (size_t i = 0; i < image.size(); ++i) image[i] = float(i % 251) / 251.0f;
    const Out o = run(e.get(), image);
    EXPECT_EQ(o.flag, 0);
    EXPECT_EQ(o.kind, 2);
    // The expected value is 5/251, about 0.0199, or the sentinel -7 when nothing is written.
    EXPECT_EQ(o.spec[0], with_y ? image[5] : kSentinel);
    EXPECT_TRUE(untouched(o.spec, 1, o.spec.size()));
    EXPECT_TRUE(untouched(o.mask, 0, o.mask.size()));
    auto infers = irtest::read_recording(rec);
    ASSERT_EQ(infers.size(), 1u);
    EXPECT_EQ(recorded(infers[0], "image_X"), image);
    char line[64];
    std::snprintf(line, sizeof line, "mouse open %f", double(o.spec[0]));
    EXPECT_NE(log_text().find(line), std::string::npos) << line;
  }
}

}  // namespace
