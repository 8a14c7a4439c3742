// The classic noise suppressor's parts: the OM-LSA constants of this
// module, the TF-GSC beamformer, and the module object frame by frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ClassicAlgo.h"
#include "FrameBuffer.h"
#include "log_capture.h"

namespace {

using namespace qk::classicnr;
namespace om = qk::omlsa;

// Frees the state through om::destroy, so a failed ASSERT, which returns early from its lambda,
// still releases it.
struct OmlsaDeleter {
  void operator()(om::OmlsaState* s) const { om::destroy(s); }
};
using Omlsa = std::unique_ptr<om::OmlsaState, OmlsaDeleter>;
// Does the same for the beamformer state through tfgsc_free.
struct GscDeleter {
  void operator()(TfGscState* s) const { tfgsc_free(s); }
};
using Gsc = std::unique_ptr<TfGscState, GscDeleter>;

// Returns interleaved real and imaginary parts, so bin k sits at 2k and 2k + 1. Each value is
// Gaussian with standard deviation `level`. The generator is passed by reference and moves on, so
// successive frames differ while a fixed seed repeats the run.
std::vector<float> noise_spectrum(float level, std::mt19937& rng, int bins = kBins) {
  std::normal_distribution<float> n(0.0f, level);
  std::vector<float> x(size_t(2 * bins));
  for (float& v : x) v = n(rng);
  return x;
}

std::vector<float> noise(size_t n, float level, std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, level);
  std::vector<float> x(n);
  for (float& v : x) v = d(rng);
  return x;
}

// A plain function carries no state, so the count lives here; a case that reads it must zero it
// first.
int g_restarts = 0;
// Counts every line sent through the log hook, whatever its text.
void count_restart(const char*, ...) { ++g_restarts; }

// Runs frames of noise, with the callback given the chance to alter each
// input spectrum (frame numbers from 1).
void run_frames(om::OmlsaState* st, int from, int to, std::mt19937& rng, std::vector<float>& gain,
                const std::function<void(int, std::vector<float>&)>& shape = nullptr) {
  // The output spectrum is scratch; callers look only at the state and at the gains of the last
  // frame run.
  std::vector<float> out(size_t(2 * kBins));
  gain.resize(kBins);
  // Both ends are included, so from == to runs one frame. The number goes only to `shape`, not to
  // om::process, so callers must continue the numbering themselves for it to match the frames the
  // state has seen.
  for (int f = from; f <= to; ++f) {
    std::vector<float> in = noise_spectrum(100.0f, rng);
    if (shape) shape(f, in);
    om::process(st, in.data(), out.data(), gain.data());
  }
}

// The cases of the suppressor and the beamformer, one row each.
TEST(ClassicParts, SuppressorAndBeamformerCases) {
  struct Case {
    const char* name;
    std::function<void()> check;
  };
  // A failed ASSERT leaves only the lambda it stands in, so the remaining rows still run.
  const Case cases[] = {
      {"a zero first frame gives zeros",
       [] {
         Omlsa st(om::create(om::classic_params()));
         // The output starts at 9 so that the zeros found afterwards must have been written by
         // om::process.
         std::vector<float> in(2 * kBins, 0.0f), out(2 * kBins, 9.0f), gain(kBins);
         om::process(st.get(), in.data(), out.data(), gain.data());
         for (int k = 0; k < 2 * kBins; ++k) ASSERT_EQ(out[size_t(k)], 0.0f) << k;
         for (int k = 0; k < kBins; ++k) ASSERT_LE(gain[size_t(k)], 1.0f) << k;
       }},
      {"minima are filled at frame 15 and rolled at frame 30",
       [] {
         Omlsa st(om::create(om::classic_params()));
         std::mt19937 rng(1);
         std::vector<float> gain;
         run_frames(st.get(), 1, 14, rng, gain);
         // One frame before the fill the slot is still zero; bin 300 stands in for the whole
         // spectrum here.
         EXPECT_EQ(st->SW[0][300], 0.0f);
         run_frames(st.get(), 15, 15, rng, gain);
         // The smoothed power of frame 15 is what every slot must hold after the fill, and it is
         // also the first value of the running minimum.
         const float s15 = st->S[300];
         for (int s = 0; s < om::kSlots; ++s) ASSERT_EQ(st->SW[s][300], s15) << s;
         float running = s15;
         // Frames are run one at a time so that S can be read after each. The minimum takes in
         // frames 16 to 29 inside the loop and frame 30 just after it.
         for (int f = 16; f <= 30; ++f) {
           run_frames(st.get(), f, f, rng, gain);
           if (f < 30) running = std::min(running, st->S[300]);
         }
         running = std::min(running, st->S[300]);
         // All slots held s15 after the fill, so slot 0 still shows it after the roll. The minimum
         // gathered up to frame 30 enters at slot 7, and Smin_sw starts over from the current S.
         EXPECT_EQ(st->SW[0][300], s15);
         EXPECT_EQ(st->SW[7][300], running);
         EXPECT_EQ(st->Smin_sw[300], st->S[300]);
       }},
      {"the tonal rule acts only after frame 120",
       [] {
         // A steady tone in bin 120 over a noise floor; one frame brings
         // a burst over bins 90 to 152. Before frame 121 the tone's bin is
         // treated like its neighbours, after it the tonal rule holds it
         // down while the burst's other bins pass.
         auto gain_at_jump = [](int jump) {
           // A fresh state and the same seed for each call give every run the same underlying
           // noise; only the frame of the burst and the length of the run differ.
           Omlsa st(om::create(om::classic_params()));
           std::mt19937 rng(2);
           std::vector<float> gain;
           run_frames(st.get(), 1, jump, rng, gain, [jump](int f, std::vector<float>& in) {
             // Index 240 is the real part of bin 120, raised by 3000 over noise of deviation 100.
             in[240] += 3000.0f;
             // Indices 180 to 305 cover both parts of bins 90 to 152. The tone is multiplied as
             // well, from about 3000 to about 90000, so its bin jumps as strongly as its
             // neighbours.
             if (f == jump)
               for (int k = 2 * 90; k <= 2 * 152 + 1; ++k) in[size_t(k)] *= 30.0f;
           });
           // Bin 100 lies in the burst but holds no tone. Its high gain shows that the burst
           // itself passes, so a low gain at bin 120 can't come from general suppression.
           EXPECT_GT(gain[100], 0.5f) << jump;
           return gain[120];
         };
         EXPECT_GT(gain_at_jump(100), 0.5f);
         // Frames 120 and 121 bracket the switch exactly; 100 and 140 check that it holds further
         // away on both sides.
         EXPECT_GT(gain_at_jump(120), 0.5f);
         EXPECT_LT(gain_at_jump(121), 0.3f);
         EXPECT_LT(gain_at_jump(140), 0.3f);
       }},
      {"no gain is above 1",
       [] {
         Omlsa st(om::create(om::classic_params()));
         std::mt19937 rng(3);
         std::vector<float> gain(kBins), out(2 * kBins);
         for (int f = 1; f <= 300; ++f) {
           // Every 37th frame is 40 times louder, which gives eight sudden jumps in 300 frames,
           // the first at 37 and the last at 296.
           std::vector<float> in = noise_spectrum(f % 37 == 0 ? 4000.0f : 100.0f, rng);
           om::process(st.get(), in.data(), out.data(), gain.data());
           // A NaN gain fails here too, because a comparison with NaN is false.
           for (float g : gain) ASSERT_LE(g, 1.0f) << f;
         }
       }},
      {"bins past 157 take their own noise estimate under the lower gain",
       [] {
         Omlsa st(om::create(om::classic_params()));
         std::mt19937 rng(3);
         std::vector<float> gain;
         run_frames(st.get(), 1, 200, rng, gain);
         int own = 0;
         // The upper bound keeps the neighbour at k + 3 inside the spectrum.
         for (int k = 158; k + 3 < kBins; ++k) {
           // Rebuilds the lower gain from the bin's own estimate, in the same float arithmetic,
           // because the next test asks for exact equality.
           const float own_floor = st->G_min * std::sqrt(st->lambda_d[k] / (st->Ysm[k] + 1e-10f));
           // Only bins whose estimate exceeds the smaller of the two neighbours count, since only
           // there would a neighbour minimum give another gain. With 4 between 1 and 9, the
           // minimum 1 would halve the root, so a match proves that the bin's own value was used.
           if (st->lambda_d[k] > std::min(st->lambda_d[k - 3], st->lambda_d[k + 3]) && gain[size_t(k)] == own_floor)
             ++own;
         }
         EXPECT_GT(own, 10);
       }},
      {"a NaN frame is followed by normal suppression again",
       [] {
         om::OmlsaParams p = om::classic_params();
         // The hook has to be in the parameters before om::create receives them.
         p.log = count_restart;
         g_restarts = 0;
         Omlsa st(om::create(p));
         std::mt19937 rng(4);
         std::vector<float> gain;
         run_frames(st.get(), 1, 200, rng, gain);
         // A single NaN in the real part of bin 20 is the whole disturbance.
         run_frames(st.get(), 201, 201, rng, gain, [](int, std::vector<float>& in) { in[40] = NAN; });
         // The 199 clean frames give the noise estimate time to settle again before the gains are
         // judged.
         run_frames(st.get(), 202, 400, rng, gain);
         int low = 0;
         for (float g : gain) {
           ASSERT_TRUE(std::isfinite(g));
           // On plain noise most gains should be low; counting them catches a state that is finite
           // but no longer suppresses.
           low += g < 0.3f;
         }
         EXPECT_GT(low, kBins / 2);
         // One line in 400 frames means that the NaN caused a single restart and that the clean
         // frames logged nothing.
         EXPECT_EQ(g_restarts, 1);
       }},
      {"identical microphones give U = 0 and the transform of either",
       [] {
         Gsc g(tfgsc_init());
         ASSERT_TRUE(g);
         std::mt19937 rng(5);
         // The zero history matches a fresh beamformer, whose first transform has no earlier
         // samples to draw on.
         std::vector<float> prev(kGscHop, 0.0f), out(2 * kBins), ref(2 * kBins), frame(kGscFft);
         qk::common::SpxSetup* fft = qk::common::spx_setup_create(kGscFft, kGscFft, nullptr);
         for (int f = 0; f < 20; ++f) {
           // The input is planar, microphone 0 and then microphone 1. `in` starts as a copy of x
           // and x is appended, which makes the two channels identical.
           std::vector<float> x = noise(kGscHop, 0.1f, rng), in(x);
           in.insert(in.end(), x.begin(), x.end());
           ASSERT_EQ(gsc_process(g.get(), in.data(), out.data()), 1);
           for (int n = 0; n < kGscFft; ++n) {
             // The window table is read forwards up to kGscHop and mirrored after it: sample
             // kGscHop + 1 takes window[kGscFft - kGscHop - 1].
             const float w = n <= kGscHop ? g->window[n] : g->window[kGscFft - n];
             frame[size_t(n)] = (n < kGscHop ? prev[size_t(n)] : x[size_t(n - kGscHop)]) * w;
           }
           // Must follow the building of `frame`, which still needs the previous hop.
           prev = x;
           Qorvak_spxfft_float(fft, frame.data(), ref.data());
           for (int j = 0; j < 2 * kBins; ++j) ASSERT_NEAR(out[size_t(j)], ref[size_t(j)], 1e-4f) << f << " " << j;
         }
         qk::common::spx_setup_destroy(fft);
         // Equal channels cancel in the blocking signal, so the adaptive filter has nothing to
         // learn from and stays at zero.
         for (float h : g->anc) ASSERT_LT(std::fabs(h), 1e-5f);
       }},
      {"a steady signal on microphone 1 alone decays",
       [] {
         Gsc g(tfgsc_init());
         std::vector<float> in(2 * kGscHop, 0.0f), out(2 * kBins);
         // Sums energy over the real and imaginary parts of the latest output; only ratios of it
         // are used.
         auto level = [&] {
           double e = 0;
           for (float v : out) e += double(v) * v;
           return e;
         };
         double first = 0;
         for (int f = 0; f < 200; ++f) {
           // Only the second half, microphone 1, is filled. The phase runs on f * kGscHop + n, so
           // the sine has no break between frames.
           for (int n = 0; n < kGscHop; ++n)
             in[size_t(kGscHop + n)] = 0.2f * std::sin(2.0f * float(M_PI) * 1000.0f * float(f * kGscHop + n) / 48000.0f);
           gsc_process(g.get(), in.data(), out.data());
           // The baseline is taken at the third frame, since the first transform still contains
           // the zeros from before the start.
           if (f == 2) first = level();
         }
         // One hundredth of the energy is a drop of 20 dB.
         EXPECT_LT(level(), 0.01 * first);
       }},
      // A talker 5 samples later and 0.9 times as loud on microphone 1
      // leaks into the broadside blocking signal. Where the suppressor
      // keeps it (gain 1) the beamformer learns its transfer and passes it
      // as microphone 0 hears it, H never moving; where the suppressor takes
      // it for noise (gain 0) H learns as without gains, never beyond 1.
      {"a talker the suppressor keeps passes as microphone 0 hears it",
       [] {
         for (const float gain : {1.0f, 0.0f}) {
           SCOPED_TRACE(gain);
           Gsc g(tfgsc_init());
           const std::vector<float> gains(kBins, gain);
           std::vector<float> in(2 * kGscHop), out(2 * kBins);
           uint32_t seed = 1;
           // The five extra samples let microphone 0 read ahead of microphone 1 up to the last
           // frame without leaving the vector.
           std::vector<float> x(200 * kGscHop + 5, 0.0f);
           // The seed wraps modulo 2^32. Its upper 24 bits divided by 2^23 give 0 to just under 2,
           // so after subtracting 1 and scaling, samples lie in -0.1 to 0.1. Being plain integer
           // arithmetic, the sequence doesn't depend on the library's distributions.
           for (float& v : x) v = 0.1f * (float((seed = seed * 1664525u + 1013904223u) >> 8) / 8388608.0f - 1.0f);
           double mic0 = 0, kept = 0;
           for (int f = 0; f < 200; ++f) {
             for (int n = 0; n < kGscHop; ++n) {
               // The offset keeps t - 5 from going negative: the first sample pair is x[5] on
               // microphone 0 and x[0] on microphone 1.
               const size_t t = size_t(f * kGscHop + n) + 5;
               in[size_t(n)] = x[t];
               in[size_t(kGscHop + n)] = 0.9f * x[t - 5];
             }
             tfgsc_set_suppressor_gains(g.get(), gains.data());
             gsc_process(g.get(), in.data(), out.data());
             // The first 150 frames are learning time; only the last 50 are measured.
             if (f < 150) continue;
             for (int j = 1; j < kBins - 1; ++j) {
               const float* x0 = &g->spec[0][2 * j];
               const double dr = double(out[size_t(2 * j)]) - x0[0], di = double(out[size_t(2 * j + 1)]) - x0[1];
               mic0 += double(x0[0]) * x0[0] + double(x0[1]) * x0[1];
               // With gain 1 this sums the squared difference from microphone 0, so small means
               // unchanged. With gain 0 it sums the output energy itself, so small means
               // cancelled.
               kept += gain == 1.0f ? dr * dr + di * di
                                    : double(out[size_t(2 * j)]) * out[size_t(2 * j)] +
                                          double(out[size_t(2 * j + 1)]) * out[size_t(2 * j + 1)];
             }
           }
           float largest = 0;
           // The coefficients are complex pairs, so the bound applies to their modulus, not to
           // each part.
           for (int j = 0; j < kBins; ++j) largest = std::max(largest, std::hypot(g->anc[2 * j], g->anc[2 * j + 1]));
           EXPECT_LE(largest, 1.0f + 1e-5f);
           if (gain == 1.0f) {
             // Exact zero is asked for because the filter must not take even one step.
             EXPECT_EQ(largest, 0.0f);
             EXPECT_LT(kept / mic0, 0.01) << "the output differs from microphone 0 by more than -20 dB";
           } else {
             EXPECT_LT(kept / mic0, 0.5) << "the filter learns on what the suppressor takes for noise";
           }
         }
       }},
      {"1.5 m and 95 degrees are stored as 0.05 m and 80 degrees; 0.08 m is kept",
       [] {
         Gsc g(tfgsc_init());
         EXPECT_FLOAT_EQ(g->mic_distance, 0.066f);
         EXPECT_NEAR(g->look_angle, float(M_PI / 3), 1e-6f);
         // Position 0 is the spacing in metres, 2 the angle in degrees and 3 gamma. The values
         // used in place of bad ones are not the creation defaults: 0.05 against 0.066 for the
         // spacing.
         const float bad[5] = {1.5f, 2.0f, 95.0f, -1.0f, NAN};
         tfgsc_config(g.get(), bad);
         EXPECT_EQ(g->mic_distance, 0.05f);
         EXPECT_NEAR(g->look_angle, 1.3962634f, 1e-6f);
         EXPECT_EQ(g->alpha_y12, 0.5f);
         EXPECT_EQ(g->gamma, 0.93f);
         EXPECT_EQ(g->hnlFbIdx, 0.75f);
         // Bin 100 is 100 * 50 Hz = 5000 Hz, so the expected phase is cos(80 degrees) * 2 pi *
         // 5000 * 0.05 / 343, about 0.795 rad.
         EXPECT_NEAR(g->phase_table[100], std::cos(1.3962634f) * (100 * 2 * M_PI * 24000 / 480 * 0.05) / 343, 1e-4);
         const float good[5] = {0.08f, 0.2f, 30.0f, 0.5f, 0.6f};
         tfgsc_config(g.get(), good);
         EXPECT_EQ(g->mic_distance, 0.08f);
         EXPECT_EQ(g->gamma, 0.5f);
         // The steering toward 90 degrees stays within 1e-4 of 1.
         for (int j = 0; j < kBins; ++j) {
           ASSERT_NEAR(g->steer[1][2 * j], 1.0f, 1e-4f);
           ASSERT_NEAR(g->steer[1][2 * j + 1], 0.0f, 1e-4f);
           ASSERT_NEAR(g->fbf_weight[0][2 * j], 0.5f, 1e-4f);
         }
         // Reset returns to the creation spacing, dropping the configured 0.08.
         tfgsc_reset(g.get());
         EXPECT_FLOAT_EQ(g->mic_distance, 0.066f);
         EXPECT_FLOAT_EQ(g->gamma, 0.83f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// The module object between a frame buffer's input and its output.
class Harness {
 public:
  Harness(int rate, int mics, int frame_ms, const std::string& param) {
    // The division comes first, so 44100 Hz at 10 ms gives 44 * 10 = 440 samples, not 441.
    frame_ = rate / 1000 * frame_ms;
    mics_ = mics;
    ModuleConfig in;
    in.samplerate = rate;
    in.mic_num = mics;
    in.module_frame_ms = frame_ms;
    in.module_frame_size = frame_;
    in.module_name = "input";
    // The module shares the input's format; only its name, parameters and dependency are set
    // apart.
    cfg_ = in;
    cfg_.module_name = "qorvak_classicnr";
    cfg_.param = param;
    cfg_.dependencies.push_back({"input", "mic", 3, frame_});
    fb_ = fb_create({in, cfg_});
    algo_ = std::make_unique<ClassicAlgo>(cfg_);
  }
  ~Harness() {
    // Members are destroyed after this body, so without the reset the module would outlive the
    // frame buffer.
    algo_.reset();
    fb_release(fb_);
  }
  // Planar frame in, planar frame out.
  std::vector<float> frame(const std::vector<float>& x) {
    // The descriptor's pointer is not const because the same type also serves for loading, so the
    // cast is needed for the const input.
    FbDataDesc d{"input", "mic", const_cast<float*>(x.data()), FB_FLOAT, mics_, frame_};
    EXPECT_TRUE(fb_store_data(fb_, &d));
    algo_->run(&fb_, index_++);
    std::vector<float> out(size_t(mics_ * frame_));
    FbDataDesc o{"qorvak_classicnr", "output", out.data(), FB_FLOAT, mics_, frame_};
    // run() already advanced the index, so index_ - 1 names the frame just processed.
    EXPECT_TRUE(fb_load_data(fb_, &o, index_ - 1, frame_));
    return out;
  }
  ClassicAlgo& algo() { return *algo_; }
  int frame_len() const { return frame_; }

 private:
  int frame_ = 0, mics_ = 0;
  ModuleConfig cfg_;
  FrameBuffer* fb_ = nullptr;
  std::unique_ptr<ClassicAlgo> algo_;
  uint32_t index_ = 0;
};

TEST(ClassicAlgoTest, UnsupportedFormatsLogFatalAndPassThrough) {
  struct Case {
    int rate, mics, ms;
    const char* line;
  };
  // The last row has an accepted length of 16 ms and so reaches the size check, where 48 * 16 =
  // 768 fails.
  const Case cases[] = {
      {44100, 2, 10, "just support sample rate : 48000  ,but give 44100 "},
      {48000, 1, 10, "just support channel : 2  ,but give 1 "},
      {48000, 2, 20, "just support frame ms : 16  ,but give 20 "},
      {48000, 2, 16, "just support frame size : 480  ,but give 768 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Must exist before the harness, whose constructor builds the module and so triggers the
    // lines.
    LogCapture log;
    Harness h(c.rate, c.mics, c.ms, "{}");
    EXPECT_FALSE(h.algo().format_ok());
    EXPECT_TRUE(log.has("[FATAL]")) << log.text();
    EXPECT_TRUE(log.has(c.line)) << log.text();
    std::mt19937 rng(6);
    for (int f = 0; f < 3; ++f) {
      const std::vector<float> x = noise(size_t(c.mics * h.frame_len()), 0.1f, rng);
      // Exact equality: the samples must come through untouched on every channel.
      ASSERT_EQ(h.frame(x), x);
    }
  }
}

TEST(ClassicAlgoTest, ParametersOfTheModuleMemberAndRunTimeUpdates) {
  LogCapture log;
  Harness h(48000, 2, 10,
            R"({"need_bf": true, "qorvak_classicnr": {"band_edge": 120, "mic_distance": 0.08, "gamma": "x"}})");
  EXPECT_TRUE(log.has("band_edge:120.000000")) << log.text();
  EXPECT_TRUE(log.has("gamma has a wrong type")) << log.text();
  EXPECT_FALSE(h.algo().params().need_bf);  // top level is ignored
  // The parameters keep the 120 as written, while the beamformer below holds 80 degrees in its
  // place.
  EXPECT_EQ(h.algo().params().gsc_config[2], 120.0f);
  EXPECT_NEAR(h.algo().gsc()->look_angle, 1.3962634f, 1e-6f);
  EXPECT_EQ(h.algo().gsc()->mic_distance, 0.08f);
  // The string was refused, so gamma has its fallback value.
  EXPECT_EQ(h.algo().gsc()->gamma, 0.93f);

  // The number 1 must switch the low frequency mode on, just as a boolean would.
  h.algo().parse_json(R"({"qorvak_classicnr": {"need_bf": true, "enable_low_freq_mode": 1, "mic_distance": 0.02}})");
  EXPECT_TRUE(h.algo().params().need_bf);
  EXPECT_TRUE(h.algo().params().enable_low_freq_mode);
  EXPECT_EQ(h.algo().gsc()->mic_distance, 0.08f);  // the beamformer keeps its creation values
  h.algo().parse_json("not json");
  EXPECT_TRUE(log.has("[qorvak_classicnr] [not json] parse error [")) << log.text();
  // Text that doesn't parse leaves the earlier settings in place.
  EXPECT_TRUE(h.algo().params().need_bf);

  // need_bf: channel 1 is not read at all.
  std::mt19937 rng(7);
  std::vector<float> a, b;
  Harness h2(48000, 2, 10, R"({"qorvak_classicnr": {"need_bf": true}})");
  Harness h3(48000, 2, 10, R"({"qorvak_classicnr": {"need_bf": true}})");
  for (int f = 0; f < 20; ++f) {
    std::vector<float> x = noise(2 * 480, 0.1f, rng), y = x;
    // Samples 480 to 959 are channel 1 of the planar frame; the two inputs differ only there.
    for (int n = 480; n < 960; ++n) y[size_t(n)] = 0.0f;
    a = h2.frame(x);
    b = h3.frame(y);
    ASSERT_EQ(a, b) << f;
  }
}

}  // namespace
