// qorvak_classicnr through the stand-in audio host: espeak-ng speech with
// sox pink noise at 15 dB SNR on two identical microphones.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audiohost_run.h"
#include "ns_scenes.h"
#include "qk_spxfft.h"
#include "scenes.h"
#include "signal_metrics.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRate = 48000;
// 10 ms at kRate, which is also the delay the tests expect from the module.
constexpr int kFrame = 480;

bool write_wav(const std::string& path, const std::vector<float>& interleaved, int channels, int rate = kRate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  // libsndfile counts frames here, not single values: 960 interleaved values in 2 channels are 480
  // frames.
  sf_writef_float(f, interleaved.data(), sf_count_t(interleaved.size() / size_t(channels)));
  sf_close(f);
  return true;
}

// Channels of a WAV file.
std::vector<std::vector<float>> read_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  // A file that cannot be opened gives no channels, which the callers notice in their size checks.
  if (!f) return {};
  std::vector<float> data(size_t(info.frames * info.channels));
  sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  std::vector<std::vector<float>> ch(size_t(info.channels));
  // Channel c of frame i lies at i * channels + c; in a stereo file, frame 3 of channel 1 is value
  // 7.
  for (size_t i = 0; i < size_t(info.frames); ++i)
    for (int c = 0; c < info.channels; ++c) ch[size_t(c)].push_back(data[i * size_t(info.channels) + size_t(c)]);
  return ch;
}

// Repeats each mono sample once per channel, so {a, b} becomes {a, a, b, b} for two channels and
// the microphones hear exactly the same.
std::vector<float> interleave(const std::vector<float>& x, int channels) {
  std::vector<float> y;
  for (float v : x)
    for (int c = 0; c < channels; ++c) y.push_back(v);
  return y;
}

// Takes a power ratio. The floor turns a ratio of zero into -300 dB instead of minus infinity.
double db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-30)); }

// The scene: pauses of 1.5, 1.0 and 0.5 s around two copies of a sentence.
struct Scene {
  std::vector<float> clean, mic;
  // Half-open sample ranges into clean and mic, in the order of time; the first pause is [0,
  // 72000).
  std::vector<std::pair<size_t, size_t>> pauses, speech;
};

// Builds the scene once for the whole suite, since synthesising speech and noise needs outside
// programs, and gives each test its own directory for the files of its runs. scene_ stays null
// when the scene could not be made, and SetUp then skips the test.
class ClassicNrHost : public ::testing::Test {
 protected:
  // The scene is published only in the last statement, so an early return on the way leaves scene_
  // null and the tests are skipped rather than run on half a scene.
  static void SetUpTestSuite() {
    if (!qktest::speech_tools_available()) return;
    qktest::ScopedRoot root;
    std::vector<float> s = qktest::spoken("en", "The quick brown fox jumps over the lazy dog near the river bank.", kRate);
    if (s.empty()) return;
    // Brings 16-bit sample values to float at half scale: 16384 becomes 0.25. The other half is
    // headroom for the noise added below.
    for (float& v : s) v *= 0.5f / 32768.0f;
    Scene sc;
    // Appends silence and records its range; the start has to be taken before the resize moves the
    // end.
    auto pause = [&](double seconds) {
      const size_t at = sc.clean.size();
      sc.clean.resize(at + size_t(seconds * kRate), 0.0f);
      sc.pauses.emplace_back(at, sc.clean.size());
    };
    // Records the range first, because clean.size() is the start of the sentence only until the
    // insert.
    auto talk = [&] {
      sc.speech.emplace_back(sc.clean.size(), sc.clean.size() + s.size());
      sc.clean.insert(sc.clean.end(), s.begin(), s.end());
    };
    pause(1.5);
    talk();
    pause(1.0);
    talk();
    pause(0.5);
    const std::string noise_path = root.path() + "/pink.wav";
    // A tenth of a second more than the scene, so that rounding in the generated length cannot
    // leave the noise shorter than the speech track.
    const double seconds = double(sc.clean.size()) / kRate + 0.1;
    // With -R sox seeds its random generator the same way each time, which keeps the noise and so
    // the measured figures repeatable.
    if (!qktest::run_program({"sox", "-R", "-n", "-r", "48000", "-c", "1", "-b", "16", noise_path, "synth",
                              std::to_string(seconds), "pinknoise", "vol", "0.5"}))
      return;
    std::vector<float> noise = qktest::read_wav_mono(noise_path);
    if (noise.size() < sc.clean.size()) return;
    // Speech power is averaged over the spoken ranges alone. Counting the pauses would lower it
    // and make the noise weaker than 15 dB below the actual speech.
    double ps = 0, pn = 0;
    size_t ns = 0;
    for (auto [b, e] : sc.speech)
      for (size_t i = b; i < e; ++i) ps += double(sc.clean[i]) * sc.clean[i], ++ns;
    for (size_t i = 0; i < sc.clean.size(); ++i) pn += double(noise[i]) * noise[i];
    // Scales amplitudes, hence the square root; 10^1.5 is 15 dB in power. With speech power 0.01
    // and noise power 0.04, g squared is 0.01 / 0.04 / 31.6 = 0.0079, and the scaled noise has
    // 0.04 * 0.0079 = 0.00032, which is 0.01 / 31.6.
    const double g = std::sqrt((ps / double(ns)) / (pn / double(sc.clean.size())) / std::pow(10.0, 1.5));
    sc.mic.resize(sc.clean.size());
    for (size_t i = 0; i < sc.clean.size(); ++i) sc.mic[i] = sc.clean[i] + float(g * noise[i]);
    scene_ = new Scene(std::move(sc));
  }
  static void TearDownTestSuite() {
    delete scene_;
    // Cleared so that a repeated run of the suite in the same process starts without a stale
    // pointer.
    scene_ = nullptr;
  }

  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests may use scene_ without
    // checking it.
    if (!scene_) GTEST_SKIP() << "espeak-ng or sox is missing";
    ASSERT_TRUE(write_wav(path("mic.wav"), interleave(scene_->mic, 2), 2));
  }

  std::string path(const std::string& name) const { return root_.path() + "/" + name; }

  // Runs the shipped document, with a parameter document when given;
  // returns the output channels.
  std::vector<std::vector<float>> run(const std::string& params = "", const std::string& doc = "",
                                      const std::string& mic = "mic.wav") {
    // Without a document of its own a test runs the shipped pipeline; mic is a file name inside
    // the test's directory.
    std::vector<std::string> argv = {qktest::bin_dir() + "/qorvak_audiohost", "--pipeline",
                                     doc.empty() ? std::string(QK_PIPELINE_DIR "/classicnr_48k.json") : doc,
                                     "--mic", path(mic), "--out", path("out.wav")};
    if (!params.empty()) {
      qktest::write_file(path("params.json"), params);
      argv.push_back("--params");
      argv.push_back(path("params.json"));
    }
    // Some tests run the host more than once. Removing the earlier output means a failed run shows
    // up as missing channels instead of passing on the previous result.
    fs::remove(path("out.wav"));
    EXPECT_TRUE(qktest::run_program(argv));
    return read_wav(path("out.wav"));
  }

  static Scene* scene_;
  qktest::ScopedRoot root_;
};

Scene* ClassicNrHost::scene_ = nullptr;

TEST_F(ClassicNrHost, NoiseInPausesDropsByTenDecibelsOneFrameLateOnEveryChannel) {
  const auto out = run();
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].size(), scene_->mic.size());
  // Exact equality holds because the module computes one signal and the channels carry copies of
  // it.
  EXPECT_EQ(out[1], out[0]);
  const std::vector<float>& y = out[0];

  // The output is the input one frame (480 samples) later.
  size_t best_lag = 0;
  double best = -1.0;
  // Finds the delay as the peak of the cross-correlation between input and output, over lags of 0
  // to 960 samples. The noisy input can serve as the reference because the speech in it survives
  // the suppressor.
  for (size_t lag = 0; lag <= 2 * kFrame; ++lag) {
    double c = 0;
    for (size_t i = 0; i + lag < y.size(); ++i) c += double(scene_->mic[i]) * y[i + lag];
    // The strict comparison keeps the smallest lag if two sums are equal.
    if (c > best) best = c, best_lag = lag;
  }
  EXPECT_EQ(best_lag, size_t(kFrame));
  // The first output frame covers the silence before the first input.
  EXPECT_LT(qktest::energy(y, 0, kFrame), 0.01 * qktest::energy(scene_->mic, 0, kFrame));

  // Noise in the pauses, after the first half second of adaptation.
  double before = 0, after = 0;
  for (auto [b, e] : scene_->pauses) {
    // The opening pause skips 24000 samples while the noise estimate settles. Later pauses skip
    // 9600 samples (0.2 s), so that the decay after a sentence is not counted as noise. That
    // leaves 1.0, 0.8 and 0.3 s to measure.
    const size_t from = b == 0 ? size_t(kRate / 2) : b + kRate / 5;
    before += qktest::energy(scene_->mic, from, e);
    after += qktest::energy(y, from + kFrame, e + kFrame);
  }
  const double drop = db(before / after);
  EXPECT_GE(drop, 10.0);

  // Speech distortion: the clean speech against the noisy input and the output.
  double sdr_in = 0, sdr_out = 0;
  for (auto [b, e] : scene_->speech) {
    // Halved because the scene has two spoken ranges, which makes the sums averages.
    sdr_in += qktest::sdr_db(scene_->clean, scene_->mic, b, e, 0) / 2;
    sdr_out += qktest::sdr_db(scene_->clean, y, b, e, 600) / 2;
  }
  std::printf("classicnr: noise in pauses -%.1f dB; speech SDR %.1f dB in, %.1f dB out\n", drop, sdr_in, sdr_out);
  RecordProperty("noise_drop_db", std::to_string(drop));
  RecordProperty("speech_sdr_out_db", std::to_string(sdr_out));
  EXPECT_GT(sdr_out, 5.0);
}

// With equal microphones and phasors of about 1, the fixed beam is (x0 + x1) / 2 = x0 and the
// blocking signal x1 - x0 is about zero. The adaptive filter then has next to nothing to subtract,
// so the suppressor gets nearly the same spectrum in both modes.
TEST_F(ClassicNrHost, IdenticalMicrophonesGiveAboutTheSameOutputWithAndWithoutTheBeamformer) {
  const auto gsc = run(R"({"qorvak_classicnr": {"need_bf": false}})");
  const auto stft = run(R"({"qorvak_classicnr": {"need_bf": true}})");
  ASSERT_EQ(gsc.size(), 2u);
  ASSERT_EQ(stft.size(), 2u);
  ASSERT_EQ(gsc[0].size(), stft[0].size());
  // Also guards the comparison below: had the parameters not arrived, two identical outputs would
  // look like perfect agreement.
  EXPECT_NE(gsc[0], stft[0]);  // the update switched the mode
  const double e = qktest::energy(gsc[0], 0, gsc[0].size());
  double d = 0;
  for (size_t i = 0; i < gsc[0].size(); ++i) d += double(gsc[0][i] - stft[0][i]) * (gsc[0][i] - stft[0][i]);
  const double similarity = db(e / d);
  std::printf("classicnr: beamformer and single-channel outputs %.1f dB apart\n", similarity);
  // 20 dB means the difference holds less than a hundredth of the output's energy.
  EXPECT_GT(similarity, 20.0);
}

TEST_F(ClassicNrHost, LowFrequencyModeLeavesNothingFrom8050HzUp) {
  const auto out = run(R"({"qorvak_classicnr": {"enable_low_freq_mode": true}})");
  ASSERT_EQ(out.size(), 2u);
  // Hann-windowed spectra of 4096-sample blocks (12 Hz bins): the band
  // from 8050 Hz against the rest, in the input and in the output.
  constexpr int kN = 4096;
  qk::spxfft::Plan* plan = qk::spxfft::create(kN);
  // A real transform of kN samples gives kN / 2 + 1 = 2049 complex bins, hence kN + 2 floats.
  std::vector<float> block(kN), spec(kN + 2);
  // Returns how far the band from 8050 Hz up lies below the rest, summed over the whole signal; a
  // larger figure means less is left up there.
  auto ratio_db = [&](const std::vector<float>& y) {
    double low = 0, high = 0;
    // Blocks overlap by half, so samples faded out by one Hann window count in the next; a
    // remainder shorter than a block is left out.
    for (size_t at = 0; at + kN <= y.size(); at += kN / 2) {
      for (int n = 0; n < kN; ++n)
        block[size_t(n)] = y[at + size_t(n)] * float(0.5 - 0.5 * std::cos(2 * M_PI * n / kN));
      qk::spxfft::forward(plan, block.data(), spec.data());
      for (int k = 0; k <= kN / 2; ++k) {
        const double p = double(spec[size_t(2 * k)]) * spec[size_t(2 * k)] +
                         double(spec[size_t(2 * k + 1)]) * spec[size_t(2 * k + 1)];
        (double(k) * kRate / kN >= 8050.0 ? high : low) += p;
      }
    }
    return db(low / high);
  };
  const double in_db = ratio_db(scene_->mic), out_db = ratio_db(out[0]);
  qk::spxfft::destroy(plan);
  std::printf("classicnr: low-frequency mode, band from 8050 Hz %.1f dB below the rest (input %.1f dB)\n", out_db,
              in_db);
  // Speech has little energy up there to begin with, so the output is held against the input's own
  // ratio as well as against a fixed limit.
  EXPECT_GT(out_db, in_db + 30.0);
  EXPECT_GT(out_db, 50.0);
}

// Each case breaks one requirement of the constructor and runs the pipeline with the module and
// without it. Equal samples show that the module hands the input through untouched, and the log
// must name the offending value.
TEST_F(ClassicNrHost, UnsupportedFormatsPassThroughWithAFatalLine) {
  struct Case {
    int rate, mics, frame_ms;
    const char* line;
  };
  // The lines are matched as substrings, so other messages may stand beside them. The 20 ms case
  // stops at the limit of 16 ms and never reaches the frame size check.
  const Case cases[] = {
      {44100, 2, 10, "just support sample rate : 48000  ,but give 44100 "},
      {48000, 1, 10, "just support channel : 2  ,but give 1 "},
      {48000, 2, 20, "just support frame ms : 16  ,but give 20 "},
  };
  // The log is read back from this directory after the run, so it has to exist before the host
  // starts.
  fs::create_directories(fs::path(root_.path()) / "C" / "QorvakTest");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    nlohmann::json doc =
        nlohmann::json::parse(qktest::read_file(std::string(QK_PIPELINE_DIR "/classicnr_48k.json")));
    doc["common_param"]["samplerate"] = c.rate;
    doc["common_param"]["mic_num"] = c.mics;
    doc["common_param"]["out_num"] = c.mics;
    // Entry 1 of the list is the module under test, the one erased further down.
    doc["modules_params"][1]["module_frame_ms"] = c.frame_ms;
    qktest::write_file(path("doc.json"), doc.dump());
    // The same 48000 samples serve all cases; at 44100 Hz they simply last a little longer than a
    // second.
    std::vector<float> x(scene_->mic.begin(), scene_->mic.begin() + kRate);
    ASSERT_TRUE(write_wav(path("in.wav"), interleave(x, c.mics), c.mics, c.rate));
    const auto out = run("", path("doc.json"), "in.wav");
    // Read before the second run, so that the log belongs to the pipeline that contains the
    // module.
    const std::string log = qktest::read_file(path("C/QorvakTest/log.txt"));
    // The same document without the module: the output must be the same.
    doc["modules_params"].erase(1);
    // After the erase, index 1 is the entry that followed the module. Its input is tied to the
    // microphone directly, since the module it could take it from is gone.
    doc["modules_params"][1]["depend"] = {"input.mic.float.0"};
    qktest::write_file(path("doc.json"), doc.dump());
    const auto plain = run("", path("doc.json"), "in.wav");
    ASSERT_EQ(out.size(), size_t(c.mics));
    ASSERT_EQ(out[0].size(), x.size());
    ASSERT_EQ(plain.size(), out.size());
    // A module in the chain may add the engine's frame of delay.
    const size_t probe = 5000;
    // Looks for the first lag at which one probe sample agrees. A chance match does no harm in
    // silence: it would make the full comparison below fail, not pass.
    size_t lag = 0;
    while (lag < 2000 && out[0][probe + lag] != plain[0][probe]) ++lag;
    ASSERT_LT(lag, 2000u);
    // Compares for equality without a tolerance, as passing the input on involves no arithmetic;
    // the last lag samples of plain have no counterpart and are left out.
    for (int ch = 0; ch < c.mics; ++ch)
      for (size_t i = 0; i + lag < x.size(); ++i)
        ASSERT_EQ(out[size_t(ch)][i + lag], plain[size_t(ch)][i]) << ch << " " << i;
    EXPECT_NE(log.find("[FATAL]"), std::string::npos) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

// A real array: the talker in a room at two microphones, the second of
// which is 0.1 ms (5 samples) late and 0.9 times as loud. The talker then
// reaches the beamformer's blocking signal; the module must keep it, with
// the beamformer and without.
class ClassicNrMismatchedArray : public ::testing::TestWithParam<const char*> {
 protected:
  static constexpr size_t kLate = 5;
  static constexpr float kGain = 0.9f;
  static constexpr double kTalkerSeconds = 3.0;
  // Two frames of 480 samples, the upper limit of the lag search.
  static constexpr size_t kMaxLatency = 960;

  // Puts kLate zeros in front and drops as many samples at the end, so the channel keeps its
  // length and stays aligned with microphone 0 in the file.
  static void mismatch(std::vector<float>& x) {
    x.insert(x.begin(), kLate, 0.0f);
    x.resize(x.size() - kLate);
    for (float& v : x) v *= kGain;
  }

  struct Figures {
    double sdr_in_db, sdr_out_db;  // SI-SDR of microphone 0 and of the output against the talker there
    double level_db;               // the output's scale of the talker against microphone 0's
  };

  // The scene through the shipped document; figures over the talker's
  // stretch (the output is a frame or two late).
  Figures run(const qktest::NsSceneSet& set, const char* noise) {
    qktest::NsScene scene = qktest::make_ns_scene(set, 2, noise, 0.0);
    // Only microphone 1 is altered; microphone 0 stays the reference for the figures.
    mismatch(scene.noisy[1]);
    mismatch(scene.clean[1]);
    const std::string dir = root_.path();
    EXPECT_TRUE(qktest::write_wav_channels(dir + "/mic.wav", scene.noisy, set.rate));
    std::vector<std::string> args = {"--pipeline", QK_PIPELINE_DIR "/classicnr_48k.json", "--mic",
                                     dir + "/mic.wav", "--out", dir + "/out.wav"};
    // Without parameter text the shipped document runs with its own settings.
    if (*GetParam()) {
      qktest::write_file(dir + "/params.json", GetParam());
      args.insert(args.end(), {"--params", dir + "/params.json"});
    }
    std::string err;
    EXPECT_EQ(qktest::run_audiohost(args, dir + "/stderr.txt", &err), 0) << err;
    const auto out = qktest::read_wav_channels(dir + "/out.wav");
    const std::vector<float>& ref = scene.clean[0];
    // The ranges and the shift below index both signals by the same positions, so an output of
    // another length is reported and given up here.
    if (out.empty() || out[0].size() != ref.size()) {
      ADD_FAILURE() << "no output of the scene's length";
      return {};
    }
    // Starts where the talker does and stops 1920 samples before the end. The shift takes at most
    // 960 samples from the output, so moved still covers the whole range.
    const size_t b = set.lead, e = ref.size() - 2 * kMaxLatency;
    const size_t lag = qktest::best_lag(ref, out[0], b, e, kMaxLatency);
    const std::vector<float> moved(out[0].begin() + long(lag), out[0].end());
    double ro = 0, rr = 0;
    for (size_t i = b; i < e; ++i) {
      ro += double(ref[i]) * moved[i];
      rr += double(ref[i]) * ref[i];
    }
    return {qktest::sdr_db(ref, scene.noisy[0], b, e, 0), qktest::sdr_db(ref, moved, b, e, 0),
            db(std::fabs(ro) / rr) / 2};
  }

  qktest::ScopedRoot root_;
};

TEST_P(ClassicNrMismatchedArray, KeepsCleanSpeechAndRaisesTheSdrOfANoisyRecording) {
  // Loaded and trimmed once, then shared by both instances of the test.
  static const qktest::NsSceneSet set = [] {
    qktest::NsSceneSet s;
    std::string error;
    EXPECT_TRUE(qktest::load_ns_scene_set(QK_NS_SCENES_DIR, &s, &error)) << error;
    // The talker's first seconds are enough and keep the test short.
    s.speech.resize(std::min(s.speech.size(), s.lead + size_t(kTalkerSeconds * s.rate)));
    return s;
  }();
  // A failed load is only recorded by the EXPECT in the initialiser, which runs once. This check
  // also stops the second instance from working on an empty set.
  ASSERT_GT(set.rate, 0);
  const Figures clean = run(set, "");
  const Figures noisy = run(set, "hum");
  std::printf("classicnr %s: clean speech level %+.1f dB; hum at 0 dB SNR: SI-SDR %.1f -> %.1f dB\n",
              *GetParam() ? GetParam() : "(shipped)", clean.level_db, noisy.sdr_in_db, noisy.sdr_out_db);
  EXPECT_GE(clean.level_db, -1.0);
  EXPECT_LE(clean.level_db, 1.0);
  EXPECT_GT(noisy.sdr_out_db, noisy.sdr_in_db + 1.0);
}

// need_bf false selects the gsc_process path, so the mismatched microphones reach the adaptive
// filter in that instance.
INSTANTIATE_TEST_SUITE_P(Switch, ClassicNrMismatchedArray,
                         ::testing::Values("", R"({"qorvak_classicnr": {"need_bf": false}})"),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in such names, so
                           // the JSON text itself cannot serve.
                           return std::string(*info.param ? "Beamformer" : "Shipped");
                         });

}  // namespace
