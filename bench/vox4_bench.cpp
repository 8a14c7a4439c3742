// qorvak_vox4: the direction estimator's frame (with the worst frame while
// the posture stays put, as the tables were once rebuilt and the stored
// rows moved), the module's own work beyond the engine, and the module
// beside webrtc-audio-processing's AudioProcessing and speexdsp (MDF plus
// preprocessor) on one 48 kHz echo scene. The peers take microphone 0 and
// reference channel 0.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DoaFourMic.h"
#include "FrameBuffer.h"
#include "ProcessAddress.h"
#include "Vox4.h"
#include "echo_signals.h"
#include "log.h"
#include "signal_metrics.h"

namespace {

using namespace qk::vox4;
// The scene builders, the module and the peers share these two sizes. A frame of 480 samples at
// 48000 samples a second lasts 10 ms, the module_frame_ms that ModuleRun sets.
constexpr int kRate = 48000;
constexpr int kFrameLen = 480;

template <typename F>
double seconds_of(F&& f) {
  // steady_clock never steps backwards, so a change of the system time cannot turn a measured span
  // negative.
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- Plane waves for the estimator ------------------------------------------

void positions(float phi, float theta, double px[4], double py[4]) {
  // Positions are in metres, because plane_wave divides by 343 m/s. Microphones 0 and 1 sit 0.057
  // m apart and move with the posture; theta shortens their arm by its cosine, and phi turns it.
  // Microphones 2 and 3 stay fixed. At phi 90 and theta 0 the first two land near (-0.213, 0.0285)
  // and (-0.213, -0.0285).
  const double a = phi * M_PI / 180.0, b = theta * M_PI / 180.0, L = 0.21276 * std::cos(b);
  px[0] = -L * std::sin(a) - 0.0285 * std::cos(a), py[0] = -L * std::cos(a) + 0.0285 * std::sin(a);
  px[1] = -L * std::sin(a) + 0.0285 * std::cos(a), py[1] = -L * std::cos(a) - 0.0285 * std::sin(a);
  px[2] = -0.0285, py[2] = -0.21063;
  px[3] = 0.0285, py[3] = -0.21063;
}

// Four channels, each the source delayed by its travel time (windowed sinc).
std::vector<std::vector<float>> plane_wave(const std::vector<float>& s, float phi, float theta, double az) {
  double px[4], py[4];
  positions(phi, theta, px, py);
  constexpr int kHalf = 32;
  std::vector<std::vector<float>> mics(4, std::vector<float>(s.size(), 0.0f));
  const double t = az * M_PI / 180.0;
  for (int m = 0; m < 4; ++m) {
    // The fixed 48 samples keep each delay positive: with these positions the travel term stays
    // within about 30 samples either way. At phi 90, theta 0 and azimuth 120, microphone 0 gets 48
    // - 27.78 = 20.22 samples and microphone 1 gets 24.21. That difference is the cue for the
    // direction.
    const double delay = 48.0 + (px[m] * std::sin(t) + py[m] * std::cos(t)) / 343.0 * kRate;
    const int whole = int(std::floor(delay));
    // floor leaves a fraction from 0 up to but not including 1. The whole part becomes an index
    // shift and the fraction goes into the filter taps.
    const double frac = delay - whole;
    double h[2 * kHalf + 1];
    for (int k = -kHalf; k <= kHalf; ++k) {
      const double x = k - frac;
      // The sinc is centred on the fractional delay, and its 0/0 at x = 0 is replaced by the
      // limit, 1. The raised cosine reaches zero at 33, just past the largest possible |x|, so the
      // outermost taps fade out instead of being cut off.
      h[k + kHalf] = (std::fabs(x) < 1e-12 ? 1.0 : std::sin(M_PI * x) / (M_PI * x)) *
                     (0.5 + 0.5 * std::cos(M_PI * x / (kHalf + 1)));
    }
    for (size_t n = 0; n < s.size(); ++n) {
      double acc = 0;
      for (int k = -kHalf; k <= kHalf; ++k) {
        const long i = long(n) - whole - k;
        // Source samples outside the signal count as zero, so each channel opens with near silence
        // until its delay has passed.
        if (i >= 0 && i < long(s.size())) acc += h[k + kHalf] * s[size_t(i)];
      }
      mics[size_t(m)][n] = float(acc);
    }
  }
  return mics;
}

struct DoaScene {
  std::vector<float> source;
  std::vector<float> planar;  // frame f: 4 x 480
  size_t frames = 0;
};

DoaScene doa_scene(double az, size_t frames) {
  DoaScene d;
  d.frames = frames;
  d.source = echotest::speech_like(frames * kFrameLen, 5, 0.1f, false);
  // The posture 90, 0 here must match the one the callers hand to estimate(); otherwise the delays
  // would belong to another microphone layout.
  const auto mics = plane_wave(d.source, 90, 0, az);
  // Microphone m of frame f starts at (4f + m) * 480, so one pointer to a frame's start covers its
  // four channels in a row. Frame 2, microphone 1 starts at 9 * 480 = 4320.
  d.planar.resize(frames * 4 * kFrameLen);
  for (size_t f = 0; f < frames; ++f)
    for (int m = 0; m < 4; ++m)
      std::memcpy(&d.planar[(f * 4 + size_t(m)) * kFrameLen], &mics[size_t(m)][f * kFrameLen],
                  sizeof(float) * kFrameLen);
  return d;
}

// One active frame, the posture still (the decision interval far away).
void BM_DoaEstimateActive(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count. The
  // static scene is built once, outside the timed loop, and its 200 frames are replayed in a
  // circle.
  static const DoaScene d = doa_scene(120, 200);
  CDOAFourMicObj doa;
  doa.init();
  size_t f = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(doa.estimate(&d.planar[(f % d.frames) * 4 * kFrameLen],
                                          &d.source[(f % d.frames) * kFrameLen], 90, 0, 20.0f));
    ++f;
  }
}
BENCHMARK(BM_DoaEstimateActive)->Unit(benchmark::kMicrosecond);

// What every fifth call used to add while the posture stayed put.
void BM_DoaSteeringRebuild(benchmark::State& state) {
  DoaState* st = doa_state_create();
  for (auto _ : state) {
    update_mic_geometry(st, 90, 0);
    build_steering(st);
    build_pair_masks(st);
    benchmark::DoNotOptimize(st->steering.data());
  }
  doa_state_free(st);
}
BENCHMARK(BM_DoaSteeringRebuild)->Unit(benchmark::kMicrosecond);

// What every active call with 1000 stored rows used to add: moving 999 rows.
void BM_DoaRowMove(benchmark::State& state) {
  // Filling the rows writes to the whole block before timing starts, so the loop does not pay for
  // the first touch of its memory.
  std::vector<float> rows(size_t(kDoaMaxRows) * kDoaDirections, 1.0f);
  for (auto _ : state) {
    // Source and destination overlap in all but one row, which memmove allows and memcpy does not.
    std::memmove(rows.data(), rows.data() + kDoaDirections, sizeof(float) * (kDoaMaxRows - 1) * kDoaDirections);
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_DoaRowMove)->Unit(benchmark::kMicrosecond);

// Worst frame over 1200 active frames with a 20 s interval (1000 rows held),
// now and with the former per-frame extras added back. Each frame's time is
// the least of three runs, so a preempted frame does not count as the worst.
void worst_frames() {
  const DoaScene d = doa_scene(120, 200);
  std::vector<float> rows(size_t(kDoaMaxRows) * kDoaDirections, 1.0f);
  constexpr size_t kFrames = 1200;
  for (int before = 0; before < 2; ++before) {
    // The start value lies far above any real frame time, so the first run always replaces it.
    std::vector<double> best(kFrames, 1e9);
    for (int rep = 0; rep < 3; ++rep) {
      // A fresh estimator for each repetition puts frame f at the same point of the same history
      // every time. Only then does the least of the three times compare like with like.
      CDOAFourMicObj doa;
      doa.init();
      DoaState* extra = doa_state_create();
      for (size_t f = 0; f < kFrames; ++f) {
        const double s = seconds_of([&] {
          doa.estimate(&d.planar[(f % d.frames) * 4 * kFrameLen], &d.source[(f % d.frames) * kFrameLen], 90, 0,
                       20.0f);
          if (before) {
            // True for f = 4, 9, 14 and so on, which is every fifth call.
            if (f % 5 == 4) {
              update_mic_geometry(extra, 90, 0);
              build_steering(extra);
              build_pair_masks(extra);
            }
            // The move is charged only once the store is full, read after estimate() has handled
            // this frame. Until then there was no oldest row to push out.
            if (doa.state()->accumulated == kDoaMaxRows)
              std::memmove(rows.data(), rows.data() + kDoaDirections,
                           sizeof(float) * (kDoaMaxRows - 1) * kDoaDirections);
          }
        });
        best[f] = std::min(best[f], s);
      }
      doa_state_free(extra);
    }
    double worst = 0, sum = 0;
    // Frame 0, the first call after init(), is left out of both the worst and the sum, hence the
    // division by kFrames - 1 below.
    for (size_t f = 1; f < kFrames; ++f) worst = std::max(worst, best[f]), sum += best[f];
    std::printf("estimator %s: mean %.1f us, worst frame %.1f us\n",
                before ? "before (tables rebuilt every 5th call, rows moved)" : "now (tables kept, rows in a ring)",
                sum / double(kFrames - 1) * 1e6, worst * 1e6);
  }
}

void doa_accuracy() {
  double err = 0, cost = 0;
  int n = 0, calls = 0;
  for (double az : {0.0, 37.0, 100.0, 161.0, 215.0, 290.0, 333.0}) {
    // 302 frames last 3.02 s, just beyond the 3 s interval passed to estimate(), so a decision can
    // fall due before the scene ends.
    const DoaScene d = doa_scene(az, 302);
    CDOAFourMicObj doa;
    doa.init();
    float found = -1;
    cost += seconds_of([&] {
      for (size_t f = 0; f < d.frames; ++f) {
        const float a = doa.estimate(&d.planar[f * 4 * kFrameLen], &d.source[f * kFrameLen], 90, 0, 3.0f);
        // -1 marks a call without a decision. The last real angle wins, and found stays negative
        // if none came.
        if (a != -1.0f) found = a;
      }
    });
    calls += int(d.frames);
    // An undecided wave still counts in the time per call but not in the mean error; the printed
    // count shows how many were decided.
    if (found < 0) continue;
    // Adding 720 keeps the argument of fmod positive, and the next line folds the result to the
    // shorter way round. Found 358 against true 0 gives 358, folded to 2 degrees.
    double e = std::fabs(std::fmod(found - az + 720.0, 360.0));
    err += e > 180 ? 360 - e : e;
    ++n;
  }
  std::printf("estimator: %d of 7 plane waves decided, mean angle error %.2f deg, %.1f us per call\n", n,
              n ? err / n : 0.0, cost / calls * 1e6);
}

// ---- The module on a frame buffer -------------------------------------------

class ModuleRun {
 public:
  explicit ModuleRun(const std::string& param) {
    ModuleConfig in;
    in.samplerate = kRate;
    in.mic_num = 4;
    in.ref_num = 2;
    in.module_frame_ms = 10;
    in.module_frame_size = kFrameLen;
    in.module_name = "input";
    cfg_ = in;
    cfg_.module_name = "qorvak_vox4";
    cfg_.param = param;
    cfg_.output.push_back("output");
    cfg_.dependencies.push_back({"input", "mic", 3, kFrameLen});
    cfg_.dependencies.push_back({"input", "ref", 3, kFrameLen});
    // The buffer is built from both configurations: "input" is the source under which frame()
    // stores its data, and the module's own entry is where its output is read back.
    fb_ = fb_create({in, cfg_});
    module_ = std::make_unique<Vox4>(cfg_);
  }
  ~ModuleRun() {
    // Members are destroyed only after this body ends, so without the explicit reset the module
    // would outlive the frame buffer it runs on.
    module_.reset();
    fb_release(fb_);
  }
  // Stores both inputs, runs the module on the current index and, if asked, reads that same index
  // back. Data is planar: four microphone channels, then two reference channels, of 480 samples
  // each. A null out0 skips the load, which keeps the copy out of a timing.
  void frame(const float* mic, const float* ref, float* out0) {
    FbDataDesc m{"input", "mic", const_cast<float*>(mic), FB_FLOAT, 4, kFrameLen};
    FbDataDesc r{"input", "ref", const_cast<float*>(ref), FB_FLOAT, 2, kFrameLen};
    fb_store_data(fb_, &m);
    fb_store_data(fb_, &r);
    module_->run(&fb_, index_);
    if (out0) {
      float out[4 * kFrameLen];
      FbDataDesc d{"qorvak_vox4", "output", out, FB_FLOAT, 4, kFrameLen};
      fb_load_data(fb_, &d, index_, kFrameLen);
      // Channels lie one after another, so the first 480 samples are output channel 0, the one the
      // comparison scores.
      std::memcpy(out0, out, sizeof(float) * kFrameLen);
    }
    // The index moves on only after the load, because run and load must name the same frame.
    ++index_;
  }
  Vox4& module() { return *module_; }

 private:
  ModuleConfig cfg_;
  // Owned here and released in the destructor. The unique_ptr beside it makes the class
  // non-copyable, so the buffer cannot be released twice through a copy.
  FrameBuffer* fb_ = nullptr;
  std::unique_ptr<Vox4> module_;
  uint32_t index_ = 0;
};

// The echo scene: 1 s noise only, 3 s echo only, 3 s double talk, 3 s near
// only; diffuse-ish noise on every microphone.
struct Scene {
  std::vector<std::vector<float>> mic, ref;  // 4 and 2 channels, -1..1
  std::vector<float> near0;                  // the talker as microphone 0 hears it
  size_t total = 0;
  // Sample indices where each stretch ends: 48000, 192000 and 336000 of 480000.
  size_t noise_end = 0, echo_end = 0, dt_end = 0;
  std::vector<float> planar(size_t f) const {
    std::vector<float> p(4 * kFrameLen);
    for (int m = 0; m < 4; ++m) std::memcpy(&p[size_t(m) * kFrameLen], &mic[size_t(m)][f * kFrameLen], sizeof(float) * kFrameLen);
    return p;
  }
};

Scene make_scene() {
  Scene s;
  s.total = size_t(10 * kRate);
  s.noise_end = size_t(kRate);
  s.echo_end = size_t(4 * kRate);
  s.dt_end = size_t(7 * kRate);
  std::vector<float> far = echotest::speech_like(s.total, 31, 0.2f);
  // Silencing the far end before 1 s and after 7 s, and the talker before 4 s, cuts the scene into
  // its four stretches. Both are active only from 4 s to 7 s.
  std::fill(far.begin(), far.begin() + long(s.noise_end), 0.0f);
  std::fill(far.begin() + long(s.dt_end), far.end(), 0.0f);
  std::vector<float> talk = echotest::speech_like(s.total, 32, 0.1f);
  std::fill(talk.begin(), talk.begin() + long(s.echo_end), 0.0f);
  s.ref = {far, far};
  // The second reference is a scaled copy of the first, and the echo below is made from the first
  // alone. The peers, given only reference 0, therefore miss no echo source.
  for (float& v : s.ref[1]) v *= 0.8f;
  std::mt19937 rng(33);
  std::normal_distribution<float> g(0.0f, 0.003f);
  for (int m = 0; m < 4; ++m) {
    std::vector<float> y = echotest::convolve(far, echotest::room(60 + 4 * m, 2400, 0.6f, 50u + unsigned(m)));
    for (size_t i = 0; i < s.total; ++i) {
      // The talker reaches microphone m m samples late. Microphone 0 has no delay, so the
      // undelayed talker can serve as its clean reference in near0.
      const float near = i >= size_t(m) ? talk[i - size_t(m)] : 0.0f;
      y[i] += near + g(rng);
    }
    s.mic.push_back(std::move(y));
  }
  s.near0 = talk;
  return s;
}

struct Row {
  std::string name;
  double erle, noise_db, sdr, rtf;
};

Row measure(const std::string& name, const Scene& s, const std::vector<float>& out, double sec) {
  Row r;
  r.name = name;
  // Echo reduction is taken from 2 s to 4 s; the first second of echo is left to the cancellers
  // for adapting.
  const size_t a = s.noise_end + size_t(kRate), b = s.echo_end;
  // An output with a hundredth of the microphone's energy scores 20 dB. The floor keeps a fully
  // silent output from dividing by zero.
  r.erle = 10 * std::log10(qktest::energy(s.mic[0], a, b) / std::max(qktest::energy(out, a, b), 1e-12));
  // The second half of the noise-only second, once a suppressor has had 0.5 s to learn the noise.
  const size_t na = size_t(kRate / 2), nb = s.noise_end;
  r.noise_db = 10 * std::log10(qktest::energy(s.mic[0], na, nb) / std::max(qktest::energy(out, na, nb), 1e-12));
  // Scoring starts 0.5 s after the far end stops, so the echo's tail and the end of double talk
  // stay out of the near-only figure.
  r.sdr = qktest::sdr_db(s.near0, out, s.dt_end + size_t(kRate / 2), s.total - 8000, 6000);
  // Processing time over the scene's 10 s: 0.5 s of work gives 0.05, and below 1 is faster than
  // real time.
  r.rtf = sec / (double(s.total) / kRate);
  return r;
}

Row run_vox4(const Scene& s, bool doa) {
  alignas(16) DoaStru rec{1, 90, 0, -1};
  // The module receives the record as a decimal address inside its JSON parameter. The address is
  // therefore registered before the module is built and unregistered after the inner block has
  // destroyed it, and the record on this stack frame outlives both.
  const uint64_t addr = uint64_t(reinterpret_cast<uintptr_t>(&rec));
  std::string param = "{}";
  if (doa) {
    qk_addr_register(addr, sizeof rec, QK_ADDR_DOA_RECORD);
    param = R"({"qorvak_vox4": {"DOA_STRU": )" + std::to_string(addr) + "}}";
  }
  // glibc lets stdout be reassigned. Whatever is printed through it during the run goes to the
  // null device, and the table printed later stays readable.
  std::FILE* keep = stdout;
  stdout = std::fopen("/dev/null", "w");
  std::vector<float> out(s.total);
  double sec = 0;
  {
    ModuleRun run(param);
    std::vector<float> ref(2 * kFrameLen);
    // Only the frame loop is timed; building and destroying the module fall outside.
    sec = seconds_of([&] {
      for (size_t f = 0; f < s.total / kFrameLen; ++f) {
        const std::vector<float> mic = s.planar(f);
        for (int c = 0; c < 2; ++c) std::memcpy(&ref[size_t(c) * kFrameLen], &s.ref[size_t(c)][f * kFrameLen], sizeof(float) * kFrameLen);
        run.frame(mic.data(), ref.data(), &out[f * kFrameLen]);
      }
    });
  }
  std::fclose(stdout);
  stdout = keep;
  if (doa) qk_addr_unregister(addr);
  return measure(doa ? "qorvak_vox4 (bf 5) with the estimator" : "qorvak_vox4 (bf 5)", s, out, sec);
}

Row run_speex(const Scene& s) {
  // The filter length is in samples: 4800 at 48 kHz is 100 ms.
  SpeexEchoState* st = speex_echo_state_init(kFrameLen, 4800);
  int rate = kRate;
  // The canceller starts out assuming 8 kHz, so the real rate has to be set before the first
  // frame.
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* pre = speex_preprocess_state_init(kFrameLen, kRate);
  // This link lets the preprocessor suppress the echo the canceller left over. It holds a pointer
  // to the canceller's state, so the preprocessor is destroyed first.
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, st);
  int one = 1;
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &one);
  std::vector<float> out(s.total);
  spx_int16_t m[kFrameLen], r[kFrameLen], o[kFrameLen];
  // Full scale 1.0 would become 32768, one more than 16 bits hold, so it is clamped to 32767; -1.0
  // maps to -32768 exactly.
  auto s16 = [](float v) { return spx_int16_t(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)); };
  const double sec = seconds_of([&] {
    for (size_t p = 0; p + kFrameLen <= s.total; p += kFrameLen) {
      for (int i = 0; i < kFrameLen; ++i) m[i] = s16(s.mic[0][p + size_t(i)]), r[i] = s16(s.ref[0][p + size_t(i)]);
      // The order is microphone, loudspeaker, output. The preprocessor then works on the output in
      // place.
      speex_echo_cancellation(st, m, r, o);
      speex_preprocess_run(pre, o);
      for (int i = 0; i < kFrameLen; ++i) out[p + size_t(i)] = o[i] / 32768.0f;
    }
  });
  speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(st);
  return measure("speexdsp MDF 100 ms + preprocessor", s, out, sec);
}

Row run_webrtc(const Scene& s) {
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
  apm->echo_cancellation()->Enable(true);
  apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
  apm->noise_suppression()->Enable(true);
  // One channel at 48 kHz for input and output alike. The float interface takes samples from -1 to
  // 1, so the scene goes in unscaled.
  const webrtc::StreamConfig cfg(kRate, 1);
  std::vector<float> out(s.total);
  float m[kFrameLen], r[kFrameLen], o[kFrameLen];
  const double sec = seconds_of([&] {
    for (size_t p = 0; p + kFrameLen <= s.total; p += kFrameLen) {
      std::memcpy(m, &s.mic[0][p], sizeof m);
      std::memcpy(r, &s.ref[0][p], sizeof r);
      const float* rs[1] = {r};
      float* rd[1] = {r};
      // The loudspeaker frame goes in before the microphone frame that holds its echo. Its output
      // overwrites r, which is harmless because r is loaded afresh for each frame.
      apm->ProcessReverseStream(rs, cfg, cfg, rd);
      // With echo cancellation on, the delay must be given before each ProcessStream call. It is 0
      // because the scene's microphone and reference are already aligned.
      apm->set_stream_delay_ms(0);
      const float* ms[1] = {m};
      float* md[1] = {o};
      apm->ProcessStream(ms, cfg, cfg, md);
      std::memcpy(&out[p], o, sizeof o);
    }
  });
  return measure("webrtc-audio-processing AEC + NS high", s, out, sec);
}

void side_by_side() {
  const Scene s = make_scene();
  // Braced initialisers are evaluated left to right, so the contenders run one after another on
  // the same scene and do not compete for the processor.
  const Row rows[] = {run_vox4(s, false), run_vox4(s, true), run_speex(s), run_webrtc(s)};
  std::printf("%-42s %9s %10s %14s %8s\n", "48 kHz echo scene (10 s)", "ERLE dB", "noise dB", "near SDR dB",
              "RTF");
  for (const Row& r : rows)
    std::printf("%-42s %9.1f %10.1f %14.1f %8.4f\n", r.name.c_str(), r.erle, r.noise_db, r.sdr, r.rtf);
}

// The module's frame, and the engine alone on the same samples: the
// difference is the module's own work.
void BM_Vox4ModuleFrame(benchmark::State& state) {
  static const Scene s = make_scene();
  ModuleRun run("{}");
  std::vector<float> ref(2 * kFrameLen, 0.0f);
  size_t f = 0;
  const size_t frames = s.total / kFrameLen;
  std::vector<std::vector<float>> mics;
  // Frames 200 to 299, the second from 2 s to 3 s where the microphones hold echo and noise. They
  // are laid out beforehand so that the copying in planar() is not timed.
  for (size_t i = 0; i < 100; ++i) mics.push_back(s.planar(size_t(kRate) * 2 / kFrameLen + i));
  for (auto _ : state) {
    run.frame(mics[f % 100].data(), ref.data(), nullptr);
    ++f;
  }
  (void)frames;
}
BENCHMARK(BM_Vox4ModuleFrame)->Unit(benchmark::kMicrosecond);

void BM_Vox4EngineAlone(benchmark::State& state) {
  static const Scene s = make_scene();
  AiotHandle* e = qorvak_aiot_init();
  // Set before qorvak_aiot_config is called, so the configuration is made with this value in
  // place.
  e->bf_process_frames = 5;
  qorvak_aiot_config(e);
  std::vector<std::vector<int16_t>> mics;
  for (size_t i = 0; i < 100; ++i) {
    const std::vector<float> p = s.planar(size_t(kRate) * 2 / kFrameLen + i);
    std::vector<int16_t> q(p.size());
    // Clamping to 0.98 before scaling keeps the product near 32112, inside the 16-bit range. The
    // frames come from the same second of the scene as in the module's benchmark, so the two times
    // can be subtracted.
    for (size_t k = 0; k < p.size(); ++k) q[k] = int16_t(std::clamp(p[k], -0.98f, 0.98f) * 32768.0f);
    mics.push_back(q);
  }
  std::vector<int16_t> ref(2 * kFrameLen, 0);
  std::vector<float> out(800), in16(160), out48(480);
  size_t f = 0;
  for (auto _ : state) {
    qorvak_aiot_test(e, mics[f % 100].data(), ref.data(), out.data(), nullptr);
    resampler_16_48_spx(e, in16.data(), out48.data(), 1);
    ++f;
  }
  qorvak_aiot_free(e);
}
BENCHMARK(BM_Vox4EngineAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The three comparisons run before the library reads its arguments, so a benchmark filter does
  // not skip them. The flush then puts their tables ahead of the library's own output.
  log_set_quiet(1);
  side_by_side();
  doa_accuracy();
  worst_frames();
  std::fflush(stdout);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
