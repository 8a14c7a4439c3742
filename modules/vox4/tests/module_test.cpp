// The module object on a frame buffer of its own: settings, the 16-bit
// conversion, the alignment rings and the direction record.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ProcessAddress.h"
#include "Vox4.h"
#include "echo_signals.h"
#include "log_capture.h"
#include "test_root.h"
#include "vox4_harness.h"

namespace {

using qk::vox4::DoaStru;
using qk::vox4::Vox4;
using namespace qk::vox4test;
// Builds the module through a harness from a JSON parameter text and checks what reached its
// engine, what was logged and what came out. Settings are read back straight after construction.
// Frame tests pass planar float microphones and references, one channel after another, then
// compare the 16-bit samples given to the engine or the stored output. The direction tests share a
// record with the module by address: it has to be registered before the harness is built and to
// outlive it.
constexpr int kFrame = 480;

class Vox4Test : public ::testing::Test {
 protected:
  qktest::ScopedRoot root_;
};

TEST_F(Vox4Test, SettingsComeFromTheirPlaces) {
  // These lengths sit on either side of the limit: a path of 262 characters is taken, and one of
  // 263 leaves the default in place.
  const std::string long_path(263, 'a'), fitting_path(262, 'b');
  struct Case {
    std::string param;
    int bf_frames;
    float interval;
    int delay_ms;
    std::string model;
  };
  const std::string def = qk::vox4::kDefaultModelPath;
  // bf_process_frames is read from the top level and from the member object, and the member wins.
  // doa_interval counts at the top level only and is in milliseconds, so 1500 becomes 1.5 s.
  // Out-of-range numbers go to the nearest limit: 0 frames to 1, 9 to 5, a delay of -20 to 0.
  const Case cases[] = {
      {"{}", 5, 3.0f, 0, def},
      {"not json", 5, 3.0f, 0, def},
      {R"({"bf_process_frames": 3})", 3, 3.0f, 0, def},
      {R"({"bf_process_frames": 3, "qorvak_vox4": {"bf_process_frames": 4}})", 4, 3.0f, 0, def},
      {R"({"doa_interval": 1500})", 5, 1.5f, 0, def},
      {R"({"qorvak_vox4": {"doa_interval": 1500}})", 5, 3.0f, 0, def},
      {R"({"qorvak_vox4": {"bf_process_frames": 0}})", 1, 3.0f, 0, def},
      {R"({"qorvak_vox4": {"bf_process_frames": 9}})", 5, 3.0f, 0, def},
      {R"({"qorvak_vox4": {"aec_addDelayms": -20}})", 5, 3.0f, 0, def},
      {R"({"qorvak_vox4": {"aec_addDelayms": 30}})", 5, 3.0f, 30, def},
      {R"({"qorvak_vox4": {"aec_addDelayms": 2147483647}})", 5, 3.0f, 1000, def},
      {R"({"qorvak_vox4": {"model_path": ")" + long_path + R"("}})", 5, 3.0f, 0, def},
      {R"({"qorvak_vox4": {"model_path": ")" + fitting_path + R"("}})", 5, 3.0f, 0, fitting_path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param.substr(0, 80));
    Harness h({4, 2, 48000, c.param});
    Vox4& m = h.module();
    ASSERT_NE(m.engine(), nullptr);
    EXPECT_TRUE(m.format_ok());
    EXPECT_EQ(m.bf_process_frames(), c.bf_frames);
    EXPECT_EQ(m.engine()->bf_process_frames, c.bf_frames);
    // A frame is 160 samples at the engine's 16 kHz, so four frames make a beam block of 640.
    EXPECT_EQ(qorvak_aiot_get_beam_frame_len(m.engine()), c.bf_frames * 160);
    EXPECT_FLOAT_EQ(m.doa_interval_s(), c.interval);
    EXPECT_EQ(m.aec_add_delay_ms(), c.delay_ms);
    // The delay line holds the added delay plus one 10 ms frame, at 48 samples per ms: 480 samples
    // by default and 1920 for 30 ms. Without the limit of 1000 ms, adding 10 to 2147483647 would
    // overflow an int.
    EXPECT_EQ(m.delay_len(), (c.delay_ms + 10) * 48);
    EXPECT_EQ(m.model_path(), c.model);
    EXPECT_STREQ(m.engine()->model_path, c.model.c_str());
    EXPECT_FLOAT_EQ(m.engine()->agc_maxgain, 18.0f);
    EXPECT_FLOAT_EQ(m.engine()->bf_smooth_a[2], 0.995f);
    EXPECT_FALSE(m.has_doa());
  }
}

// The beamformer's post-mask floor, its mode and its smoothing constants:
// what a document gives reaches the engine, limited to what the engine
// takes; anything else keeps the module's own values.
TEST_F(Vox4Test, BeamformerKeysReachTheEngine) {
  using Three = std::array<float, 3>;
  const Three def = {0.999f, 0.997f, 0.995f};
  struct Case {
    std::string param;
    int32_t mode;
    float scale;
    Three a, b;
  };
  // Scale and smoothing values are limited one by one, so [2.0, -1, 0.5] becomes [1, 0, 0.5]. An
  // array of the wrong length or with a non-number in it is dropped whole, and a mode other than 0
  // or 1 falls back to 0 and not to the nearest limit: 7 gives 0.
  const Case cases[] = {
      {"{}", 0, 1.0f, def, def},
      {R"({"bf_scale": 0.2})", 0, 1.0f, def, def},  // a member key only
      {R"({"qorvak_vox4": {"bf_scale": 0.2, "bf_mode": 1}})", 1, 0.2f, def, def},
      {R"({"qorvak_vox4": {"bf_scale": 1.5, "bf_mode": 7}})", 0, 1.0f, def, def},
      {R"({"qorvak_vox4": {"bf_scale": -0.5, "bf_mode": -1}})", 0, 0.0f, def, def},
      {R"({"qorvak_vox4": {"bf_smooth_a": [0.98, 0.9, 0.5], "bf_smooth_b": [0.99, 0.981, 0.97]}})", 0, 1.0f,
       {0.98f, 0.9f, 0.5f}, {0.99f, 0.981f, 0.97f}},
      {R"({"qorvak_vox4": {"bf_smooth_a": [2.0, -1, 0.5]}})", 0, 1.0f, {1.0f, 0.0f, 0.5f}, def},
      {R"({"qorvak_vox4": {"bf_smooth_a": [0.5, 0.5], "bf_smooth_b": 0.5}})", 0, 1.0f, def, def},
      {R"({"qorvak_vox4": {"bf_smooth_a": [0.5, "x", 0.5]}})", 0, 1.0f, def, def},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    Harness h({4, 2, 48000, c.param});
    const AiotHandle* e = h.module().engine();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->bf_mode, c.mode);
    EXPECT_FLOAT_EQ(e->bf_scale, c.scale);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FLOAT_EQ(e->bf_smooth_a[i], c.a[size_t(i)]) << i;
      EXPECT_FLOAT_EQ(e->bf_smooth_b[i], c.b[size_t(i)]) << i;
    }
  }
}

TEST_F(Vox4Test, RefusedValuesAreLogged) {
  struct Case {
    std::string param, line;
  };
  // Each line has to name both the value given and the value used, and for an array the index of
  // the element. DOA_STRU must be a JSON number, so a hexadecimal string is refused.
  const Case cases[] = {
      {"{oops", "parse error"},
      {R"({"qorvak_vox4": {"bf_process_frames": 0}})", "bf_process_frames = 0 is outside 1..5, 1 used"},
      {R"({"qorvak_vox4": {"aec_addDelayms": -3}})", "aec_addDelayms = -3 is negative, 0 used"},
      {R"({"qorvak_vox4": {"aec_addDelayms": 2147483647}})", "aec_addDelayms = 2147483647 is too large, 1000 used"},
      {R"({"qorvak_vox4": {"model_path": ")" + std::string(300, 'x') + R"("}})", "model_path of 300 bytes"},
      {R"({"qorvak_vox4": {"DOA_STRU": "0x1234"}})", "DOA_STRU is not an address"},
      {R"({"qorvak_vox4": {"bf_scale": 1.5}})", "bf_scale = 1.5 is outside 0..1, 1 used"},
      {R"({"qorvak_vox4": {"bf_mode": 3}})", "bf_mode = 3 is neither 0 nor 1, 0 used"},
      {R"({"qorvak_vox4": {"bf_smooth_b": [0.5, 1.25, 0.5]}})", "bf_smooth_b[1] = 1.25 is outside 0..1, 1 used"},
      {R"({"qorvak_vox4": {"bf_smooth_a": [0.5]}})", "bf_smooth_a is not an array of three numbers"},
      {R"({"qorvak_vox4": {"agc_maxgain": 120}})", "agc_maxgain = 120 is outside 0..90, 90 used"},
      {R"({"qorvak_vox4": {"mask_min": -1}})", "mask_min = -1 is outside 0..1, 0 used"},
      {R"({"qorvak_vox4": {"aec_alpha_dtd": 2}})", "aec_alpha_dtd = 2 is outside 0..1, 1 used"},
  };
  for (const Case& c : cases) {
    // Declared before the harness because these lines are written while the module is being set
    // up.
    LogCapture log;
    Harness h({4, 2, 48000, c.param});
    EXPECT_TRUE(log.has(c.line)) << c.line << "\n" << log.text();
  }
}

TEST_F(Vox4Test, FullScaleReachesTheEngineClippedAndDelayed) {
  Harness h({4, 2, 48000, R"({"qorvak_vox4": {"aec_addDelayms": 5}})"});
  std::vector<float> mic(4 * kFrame), ref(2 * kFrame);
  const float values[] = {1.0f, -1.0f, 1.5f, 0.5f, -0.25f, 0.99999f, NAN, -3.0f};
  for (size_t i = 0; i < mic.size(); ++i) mic[i] = values[i % 8];
  // Starting three values further on makes the references differ from the microphones, so feeding
  // one in place of the other would show: the first reference sample is 0.5, or 16384.
  for (size_t i = 0; i < ref.size(); ++i) ref[i] = values[(i + 3) % 8];
  // Only values at or beyond full scale become 32112. 0.99999 is below it and is scaled by 32768
  // to 32767.67, then cut to 32767, so it ends up larger than 1.0 does. NaN becomes 0.
  const int16_t expect[] = {32112, -32112, 32112, 16384, -8192, 32767, 0, -32112};
  h.frame(mic.data(), ref.data());
  // The reference goes at once; the microphones 5 ms (240 samples) later.
  for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(h.module().engine_refs()[i], expect[(i + 3) % 8]) << i;
  for (int m = 0; m < 4; ++m)
    for (int i = 0; i < kFrame; ++i) {
      // Sample 240 is the first to carry input, and 241 of microphone 0 is the second input value,
      // -32112. The zeros before them are the delay line's initial content.
      const int16_t want = i < 240 ? 0 : expect[(size_t(m) * kFrame + size_t(i - 240)) % 8];
      ASSERT_EQ(h.module().engine_mics()[m * kFrame + i], want) << m << " " << i;
    }
}

// Every public field after the state pointer.
void copy_settings(AiotHandle* to, const AiotHandle* from) {
  // The copy starts at aec_en so that each engine keeps its own state; with the pointer copied,
  // both would run on, and later free, the same one. Copying to the end of the struct also covers
  // settings added there later.
  const size_t at = offsetof(AiotHandle, aec_en);
  std::memcpy(reinterpret_cast<char*>(to) + at, reinterpret_cast<const char*>(from) + at, sizeof(AiotHandle) - at);
}

TEST_F(Vox4Test, OutputFollowsTheEngineBlocksOneSlotPerFrame) {
  const size_t frames = 40;
  const std::vector<float> talk = echotest::speech_like(frames * kFrame, 4, 0.2f, false);
  for (int bf : {5, 1, 3}) {
    SCOPED_TRACE(bf);
    const std::string param = R"({"qorvak_vox4": {"bf_process_frames": )" + std::to_string(bf) + "}}";
    Harness h({4, 2, 48000, param});
    // The same engine beside the module, fed the same samples.
    AiotHandle* ref_engine = qorvak_aiot_init();
    // The settings go in before qorvak_aiot_config, so that the second engine is configured with
    // the same block length and tuning as the module's.
    copy_settings(ref_engine, h.module().engine());
    qorvak_aiot_config(ref_engine);
    std::vector<float> block(size_t(bf) * 160), playing(size_t(bf) * 160, 0.0f), expect16(160), expect48(480);
    std::vector<float> mic(4 * kFrame), ref(2 * kFrame, 0.0f);
    int first_block = -1;
    for (size_t f = 0; f < frames; ++f) {
      for (int m = 0; m < 4; ++m) std::memcpy(&mic[size_t(m) * kFrame], &talk[f * kFrame], sizeof(float) * kFrame);
      const size_t slot = f % size_t(bf);
      // The slot is taken before the engine runs, so a block finished in this frame is first heard
      // in the next. With 3 frames per block, the first block is complete at frame 2 and plays in
      // frames 3, 4 and 5.
      std::memcpy(expect16.data(), &playing[slot * 160], sizeof(float) * 160);
      // The module has to run first: the second engine reads the 16-bit samples that this call
      // leaves in the module's buffers.
      h.frame(mic.data(), ref.data());
      if (qorvak_aiot_test(ref_engine, h.module().engine_mics(), h.module().engine_refs(), block.data(), nullptr)) {
        if (first_block < 0) first_block = int(f);
        playing = block;
      }
      resampler_16_48_spx(ref_engine, expect16.data(), expect48.data(), 1);
      const std::vector<float> out = h.stored();
      ASSERT_EQ(out.size(), 4u * kFrame);
      for (int i = 0; i < kFrame; ++i) {
        // The engine works on the 16-bit scale, and dividing by 32768 brings its samples back to
        // the float scale of the pipeline.
        ASSERT_FLOAT_EQ(out[size_t(i)], expect48[size_t(i)] / 32768.0f) << "frame " << f << " sample " << i;
        for (int c = 1; c < 4; ++c) ASSERT_EQ(out[size_t(c * kFrame + i)], out[size_t(i)]);
      }
      // The frame that completes the first block is itself still silent, hence <= and not <.
      if (int(f) <= first_block || first_block < 0) {
        for (int i = 0; i < kFrame; ++i) ASSERT_EQ(out[size_t(i)], 0.0f) << "frame " << f;
      }
    }
    EXPECT_EQ(first_block, bf - 1);  // the engine completes a block every bf frames
    qorvak_aiot_free(ref_engine);
  }
}

TEST_F(Vox4Test, AnUnsupportedFormatLogsOnceAndPassesThrough) {
  LogCapture log;
  Harness h({2, 2, 48000, "{}"});
  EXPECT_FALSE(h.module().format_ok());
  const std::string text = log.text();
  size_t errors = 0;
  for (size_t p = text.find("[ERROR]"); p != std::string::npos; p = text.find("[ERROR]", p + 1)) ++errors;
  EXPECT_EQ(errors, 1u) << text;
  EXPECT_NE(text.find("ref_num = 2, mic_num = 2, samplerate = 48000"), std::string::npos);
  // The references are not zero, so any trace of them in the output would break the exact
  // comparison with the microphones.
  std::vector<float> mic(2 * kFrame), ref(2 * kFrame, 0.1f);
  // The pattern repeats every 97 samples, which does not divide 480: the second channel starts at
  // 0.092 and the first at 0, so swapped channels would show.
  for (size_t i = 0; i < mic.size(); ++i) mic[i] = 0.001f * float(i % 97);
  h.frame(mic.data(), ref.data());
  EXPECT_EQ(h.stored(), mic);
}

// Plane wave from `az` on the posture (90, 0): each microphone hears the
// source a whole number of samples late.
void plane_wave_frame(const std::vector<float>& s, size_t f, double az, float* mic) {
  const double a = 90.0 * M_PI / 180.0, L = 0.21276;
  const double px[4] = {-L * std::sin(a) - 0.0285 * std::cos(a), -L * std::sin(a) + 0.0285 * std::cos(a), -0.0285,
                        0.0285};
  const double py[4] = {-L * std::cos(a) + 0.0285 * std::sin(a), -L * std::cos(a) - 0.0285 * std::sin(a), -0.21063,
                        -0.21063};
  const double t = az * M_PI / 180.0;
  for (int m = 0; m < 4; ++m) {
    // The largest offset is about 30 samples, so adding 40 keeps each delay positive. For azimuth
    // 201, microphone 2 gets 28.95, rounded to 29, and a delay of 69.
    const long d = 40 + std::lround((px[m] * std::sin(t) + py[m] * std::cos(t)) / 343.0 * 48000.0);
    for (int i = 0; i < kFrame; ++i) {
      // Indexes the whole signal and not just this frame, so the delayed wave runs on without a
      // seam from one frame to the next; before the signal starts it is silent.
      const long n = long(f * kFrame) + i - d;
      mic[m * kFrame + i] = n >= 0 ? s[size_t(n)] : 0.0f;
    }
  }
}

TEST_F(Vox4Test, TheDirectionReachesTheRegisteredRecord) {
  // The 3 s interval takes 300 frames to fill, and the remaining 30 leave room for the decision
  // that follows.
  const size_t frames = 330;
  const std::vector<float> talk = echotest::speech_like(frames * kFrame, 9, 0.1f, false);
  // Declared before the harness, so it is destroyed after it and the module never holds the
  // address of a dead record.
  Record r;
  LogCapture log;
  Harness h({4, 2, 48000, r.param(R"(, "bf_process_frames": 1)")});
  ASSERT_TRUE(h.module().has_doa());
  std::vector<float> mic(4 * kFrame), ref(2 * kFrame, 0.0f);
  for (size_t f = 0; f < frames; ++f) {
    plane_wave_frame(talk, f, 201.0, mic.data());
    h.frame(mic.data(), ref.data());
  }
  const float angle = std::atomic_ref<float>(r.rec.doa_angle).load();
  // -5 is the angle the record starts with, so any other value shows that the module wrote to it.
  EXPECT_NE(angle, -5.0f);
  // Rounding the delays to whole samples, about 7 mm of travel each, shifts the apparent
  // direction, so the tolerance is 6 degrees.
  EXPECT_NEAR(angle, 201.0f, 6.0f);
  EXPECT_TRUE(log.has("phi_screen = [90.000000], theta_screen = [0.000000], doa_angle = [")) << log.text();
  EXPECT_TRUE(log.has("m_tGap = [3.000000]"));
  EXPECT_TRUE(log.has("doa angle = -1 !!!"));
}

TEST_F(Vox4Test, NoUsableRecordMeansNoEstimator) {
  std::vector<float> mic(4 * kFrame, 0.1f), ref(2 * kFrame, 0.0f);
  {  // enable 0: the estimator exists but is never called
    Record r;
    r.rec.enable = 0;
    LogCapture log;
    Harness h({4, 2, 48000, r.param()});
    ASSERT_TRUE(h.module().has_doa());
    for (int f = 0; f < 20; ++f) h.frame(mic.data(), ref.data());
    // No tables were built, which shows that the frames never reached the search.
    EXPECT_EQ(h.module().doa()->state()->rebuilds, 0u);
    EXPECT_FALSE(log.has("doa angle"));
    EXPECT_EQ(r.rec.doa_angle, -5.0f);
  }
  struct Case {
    const char* what;
    uint64_t bytes;
    int32_t kind;
    bool registered;
  };
  // Each row withholds or spoils one thing: the key itself, the registration, the length (12 bytes
  // instead of 16) or the kind of address.
  const Case cases[] = {{"absent", 0, 0, false},
                        {"unregistered", 16, QK_ADDR_DOA_RECORD, false},
                        {"too short", 12, QK_ADDR_DOA_RECORD, true},
                        {"wrong kind", 16, QK_ADDR_FLOATS, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    alignas(16) DoaStru rec{1, 90, 0, -5};
    const uint64_t addr = uint64_t(reinterpret_cast<uintptr_t>(&rec));
    if (c.registered) {
      ASSERT_TRUE(qk_addr_register(addr, c.bytes, c.kind));
    }
    LogCapture log;
    const std::string param =
        c.bytes == 0 ? std::string("{}") : R"({"qorvak_vox4": {"DOA_STRU": )" + std::to_string(addr) + "}}";
    {
      // The inner block destroys the module before the address is unregistered and the record goes
      // out of scope.
      Harness h({4, 2, 48000, param});
      EXPECT_FALSE(h.module().has_doa());
      for (int f = 0; f < 5; ++f) h.frame(mic.data(), ref.data());
    }
    // Leaving the key out is normal and logs no error; a key that cannot be used must log one.
    EXPECT_EQ(log.has("[ERROR]"), c.bytes != 0) << log.text();
    EXPECT_FALSE(log.has("doa angle"));
    EXPECT_FALSE(log.has("phi_screen ="));
    EXPECT_EQ(rec.doa_angle, -5.0f);
    // The next round may place its record at the same stack address, where an entry left behind
    // would upset its own registration.
    if (c.registered) qk_addr_unregister(addr);
  }
}

}  // namespace
