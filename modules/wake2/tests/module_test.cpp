// The wake2 module object: format check and pass-through, where its
// settings come from, the microphone delay, the keyword frame counter,
// dumps and the settings summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/paths.h"
#include "test_root.h"
#include "wake2_harness.h"

namespace qk::wake2test {
namespace {

using qk::modtest::ramp;

// One unsupported format and the log line that must name the offending value.
struct FormatCase {
  const char* name;
  int mics, refs, rate;
  const char* line;
};

// Each case breaks a single property, so the expected line can only come from that property's
// check.
TEST(Wake2Module, UnsupportedFormatsPassTheMicrophonesThrough) {
  const FormatCase cases[] = {
      {"one microphone", 1, 2, 16000, "[qorvak_wake2]:mic_num = 1 ,only support 2"},
      {"one reference", 2, 1, 16000, "[qorvak_wake2]:ref_num = 1 ,only support 2"},
      {"8 kHz", 2, 2, 8000, "[qorvak_wake2]:samplerate = 8000 ,only support 16000"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    qktest::ScopedRoot root;
    // Capture starts before the harness is built, because the constructor writes the lines under
    // test.
    LogCapture log;
    Scenario s;
    s.mics = c.mics;
    s.refs = c.refs;
    s.rate = c.rate;
    // Keeps the frame at 10 ms: 8000 Hz gives 80 samples. The frame length check stays quiet
    // there, since the rate has already failed.
    s.frame = c.rate / 100;
    Harness h(s);
    EXPECT_TRUE(log.has(c.line)) << log.text();
    EXPECT_FALSE(h.module().format_ok());
    h.expect_pass_through();
    // process_frame raises this counter, so zero shows that the engine path was not entered.
    EXPECT_EQ(h.module().kws_frame_count(), 0u);
  }
}

// Four documents in turn: empty, prefixed keys at the top level, the module's own member beside
// prefixed keys, and text that does not parse.
TEST(Wake2Module, SettingsComeFromTheMemberOrElseThePrefixedTopLevel) {
  qktest::ScopedRoot root;
  {
    LogCapture log;
    Harness h(Scenario{});
    EXPECT_TRUE(log.has("read from outer side"));
    const AiotHandle* e = h.module().engine();
    EXPECT_EQ(e->aecnlp_en, 1);
    EXPECT_EQ(e->aec_alpha_dtd, 0.3f);
    EXPECT_EQ(e->bf_alpha, 0.999f);
    EXPECT_EQ(e->bf_gamma, 0.2f);
    EXPECT_EQ(e->ns_en, 1);
    EXPECT_EQ(e->mask_min, 0.4f);
    EXPECT_EQ(e->agc_en, 1);
    EXPECT_EQ(e->agc_maxgain, 5.0f);
    EXPECT_EQ(h.module().delay_len(), 160);
    // Nine names, then their nine values in the same order, starting with the delay of 0 ms.
    EXPECT_TRUE(log.has("Wake2::Wake2 , aec_addDelayms,aecnlp_en,aec_alpha_dtd,bf_alpha,bf_gamma,ns_en,mask_min,"
                        "agc_en,agc_maxgain : 0 1 0.300000 0.999000 0.200000 1 0.400000 1 5.000000 "))
        << log.text();
  }
  {
    LogCapture log;
    Scenario s;
    // The bare mask_min of 0.1 must lose to the prefixed 0.7, because top-level keys count only
    // with their prefix. The false for agc_en must arrive as 0.
    s.param = R"({"kws_2mic_bf_alpha":0.5,"kws_2mic_mask_min":0.7,"kws_2mic_agc_en":false,)"
              R"("kws_2mic_residualecho_min":0.25,"mask_min":0.1})";
    Harness h(s);
    const AiotHandle* e = h.module().engine();
    EXPECT_EQ(e->bf_alpha, 0.999f);  // clamped by the engine
    EXPECT_EQ(e->mask_min, 0.7f);
    EXPECT_EQ(e->agc_en, 0);
    // This setting reaches no engine field, so the log is the one place where reading it shows.
    EXPECT_TRUE(log.has("kws_2mic_residualecho_min:0.25"));
  }
  {
    LogCapture log;
    Scenario s;
    // Both places set the same two values differently. Falling back to the top level would give a
    // delay of 50 ms, hence 960 samples instead of 640, and a mask_min of 0.9.
    s.param = R"({"qorvak_wake2":{"aec_addDelayms":30,"mask_min":0.6},"kws_2mic_aec_addDelayms":50,)"
              R"("kws_2mic_mask_min":0.9})";
    Harness h(s);
    EXPECT_TRUE(log.has("read from module_name"));
    EXPECT_FALSE(log.has("read from outer side"));
    EXPECT_EQ(h.module().aec_add_delay_ms(), 30);
    EXPECT_EQ(h.module().delay_len(), 640);
    EXPECT_EQ(h.module().engine()->mask_min, 0.6f);
  }
  {
    LogCapture log;
    Scenario s;
    // The defaults are written before the text is parsed, so mask_min must still be 0.4. Bad text
    // is no format error either: the module keeps running.
    s.param = "{bad";
    Harness h(s);
    EXPECT_TRUE(log.has("[qorvak_wake2] [{bad] parse error [")) << log.text();
    EXPECT_EQ(h.module().engine()->mask_min, 0.4f);
    EXPECT_TRUE(h.module().format_ok());
  }
}

// Taken literally, -5 ms would make the line (-5 + 10) * 16 = 80 samples, half a frame.
TEST(Wake2Module, NegativeDelayIsTakenAsNone) {
  qktest::ScopedRoot root;
  LogCapture log;
  Scenario s;
  s.param = R"({"qorvak_wake2":{"aec_addDelayms":-5}})";
  Harness h(s);
  EXPECT_EQ(h.module().aec_add_delay_ms(), 0);
  EXPECT_EQ(h.module().delay_len(), 160);
  EXPECT_TRUE(log.has("aec_addDelayms = -5 is negative, 0 used"));
  const std::vector<float> mic = ramp(2, 160, 0.1f), ref = ramp(2, 160, 0.0f);
  h.frame(mic.data(), ref.data());
  // With no added delay the engine gets this very frame's microphones, both channels, unchanged.
  EXPECT_EQ(std::vector<float>(h.module().engine_input(), h.module().engine_input() + 320), mic);
}

// A delay that would overflow the line's length (or exhaust memory) is
// capped instead of crashing the module at creation.
TEST(Wake2Module, HugeDelayIsCapped) {
  qktest::ScopedRoot root;
  LogCapture log;
  Scenario s;
  // The largest int32_t: adding the 10 ms frame to it would already overflow.
  s.param = R"({"qorvak_wake2":{"aec_addDelayms":2147483647}})";
  Harness h(s);
  EXPECT_EQ(h.module().aec_add_delay_ms(), qk::wake2::kMaxAddDelayMs);
  // With the cap of 1000 ms this is 1010 * 16 = 16160 samples per microphone.
  EXPECT_EQ(h.module().delay_len(), (qk::wake2::kMaxAddDelayMs + 10) * 16);
  EXPECT_TRUE(log.has("aec_addDelayms = 2147483647 is too large, 1000 used")) << log.text();
  EXPECT_TRUE(h.module().format_ok());
}

// 30 ms: the microphones reach the engine three frames late, the
// references at once.
TEST(Wake2Module, MicrophonesLagByTheConfiguredDelay) {
  qktest::ScopedRoot root;
  Scenario s;
  s.param = R"({"qorvak_wake2":{"aec_addDelayms":30}})";
  Harness h(s);
  std::vector<std::vector<float>> mics;
  // Frames 0 to 2 must be silent, then frame 3 delivers microphone frame 0 and frame 5 delivers
  // frame 2.
  for (int f = 0; f < 6; ++f) {
    // The ramp argument changes with each frame and is negative for the references, so a frame
    // from the wrong time or source does not match.
    mics.push_back(ramp(2, 160, 0.01f * (f + 1)));
    const std::vector<float> ref = ramp(2, 160, -0.01f * (f + 1));
    h.frame(mics.back().data(), ref.data());
    const float* in = h.module().engine_input();
    const std::vector<float> want = f >= 3 ? mics[static_cast<size_t>(f - 3)] : std::vector<float>(320, 0.0f);
    EXPECT_EQ(std::vector<float>(in, in + 320), want) << f;
    EXPECT_EQ(std::vector<float>(in + 320, in + 640), ref) << f;
  }
}

// 5 ms is half a frame: the engine must hear each microphone's stream
// 80 samples late and in order, not with the two halves of a frame swapped.
TEST(Wake2Module, AHalfFrameDelayKeepsTheSamplesInOrder) {
  qktest::ScopedRoot root;
  Scenario s;
  s.param = R"({"qorvak_wake2":{"aec_addDelayms":5}})";
  Harness h(s);
  // Sample n of microphone m, zero before the stream starts. The pattern repeats after 997
  // samples, beyond the 640 used here, so a misplaced sample shows; microphone 1 has twice the
  // value of microphone 0.
  auto sample = [](int m, long n) { return n < 0 ? 0.0f : 1e-4f * static_cast<float>((n % 997) + 1) * (m + 1); };
  const std::vector<float> ref(320, 0.0f);
  for (int f = 0; f < 4; ++f) {
    std::vector<float> mic(320);
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < 160; ++i) mic[static_cast<size_t>(m * 160 + i)] = sample(m, f * 160L + i);
    h.frame(mic.data(), ref.data());
    const float* in = h.module().engine_input();
    // In frame 0 the first 80 samples are silence and sample 80 is stream sample 0. In frame 1,
    // sample 0 must be stream sample 80, which joins on to frame 0 without a gap.
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < 160; ++i)
        ASSERT_EQ(in[m * 160 + i], sample(m, f * 160L + i - 80)) << "frame " << f << " mic " << m << " sample " << i;
  }
}

TEST(Wake2Module, TheCounterCountsFramesAndTakesOnlyItsOwnMember) {
  qktest::ScopedRoot root;
  LogCapture log;
  Harness h(Scenario{});
  const std::vector<float> mic = ramp(2, 160, 0.0f), ref = ramp(2, 160, 0.0f);
  h.frame(mic.data(), ref.data());
  EXPECT_EQ(h.module().kws_frame_count(), 1u);
  h.frame(mic.data(), ref.data());
  EXPECT_EQ(h.module().kws_frame_count(), 2u);
  // In order: the key outside the member, a missing closing brace, a member without the key, a
  // member that is a number, and an array instead of an object.
  const char* ignored[] = {R"({"kws_frame_count":0})", R"({"qorvak_wake2":{"kws_frame_count":0})",
                           R"({"qorvak_wake2":{"other":1}})", R"({"qorvak_wake2":5})", R"(["qorvak_wake2"])"};
  for (const char* text : ignored) h.module().update_param(text);
  EXPECT_EQ(h.module().kws_frame_count(), 2u);
  // Comes from the second text, the one with the missing brace.
  EXPECT_TRUE(log.has("parse error"));
  h.module().update_param(R"({"qorvak_wake2":{"kws_frame_count":0}})");
  EXPECT_EQ(h.module().kws_frame_count(), 0u);
  EXPECT_TRUE(log.has("kws_frame_count:0"));
  h.frame(mic.data(), ref.data());
  // The reset itself stores 0; the next frame is counted before it runs and so is number 1 again.
  EXPECT_EQ(h.module().kws_frame_count(), 1u);
  // Every output channel carries the engine's one channel.
  const std::vector<float> out = h.stored();
  // Two output channels of 160 samples, stored one after the other.
  ASSERT_EQ(out.size(), 320u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 160), std::vector<float>(out.begin() + 160, out.end()));
}

TEST(Wake2Module, DumpsAppearUnderTheMarker) {
  qktest::ScopedRoot root;
  // The folder is made before the module is built, so it is already there when the module starts.
  ASSERT_TRUE(platform::make_dirs(platform::native_path("D:/tmp/test/dump_kws2")));
  // The harness is a temporary, destroyed at the end of this statement, before the files are
  // examined.
  Harness(Scenario{}).ramp_frames(4);  // released: the dumps are closed
  // The expected size is 4 * 160 * 4 = 2560 bytes, four frames of a single channel.
  qk::modtest::expect_dumps(platform::native_path("D:/tmp/test"), {"kws2_in_near_", "kws2_in_far_", "kws2_output_"},
                            4u * 160u * sizeof(float));
}

}  // namespace
}  // namespace qk::wake2test
