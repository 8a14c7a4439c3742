/*
 * Tests the speaker extractors from feature computation up to the exported entry points. Small
 * generated networks return fixed embeddings while the runtime records the inputs it receives, so
 * what goes in and what comes out are checked separately. Expected features come from slow
 * reference formulas written out here. EngineTest builds the models in a temporary root, and
 * RunTest adds WAV files and the object interface. The extractor choice and the Init instance are
 * process-wide, so the order of constructors and calls inside a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "extractors.h"
#include "ir_writer.h"
#include "platform/dynlib.h"
#include "platform/paths.h"
#include "qorvak_voiceid.h"
#include "sv_fixtures.h"
#include "test_root.h"
#include "wav_writer.h"

namespace {

// Lies outside the -1 .. 1 range of the generated embeddings, so a slot still holding it was not
// written.
constexpr float kSentinel = -7.0f;

struct Port {
  std::string name;
  ovrt::Shape shape;
  std::vector<float> values;
};

// A network whose outputs are fixed values; its inputs reach the runtime,
// which records them.
std::string fixed_model(const std::string& stem, const std::vector<Port>& ins, const std::vector<Port>& outs) {
  // The inputs are not wired to the outputs: a correct embedding proves that the engine ran and
  // its result was copied, and says nothing about the features. Those are checked through the
  // record file.
  irtest::IrWriter w;
  for (const auto& in : ins) w.parameter(in.name, in.shape);
  for (const auto& o : outs) {
    auto c = w.constant(o.values, o.shape);
    auto y = w.op("Multiply", {c, w.constant(std::vector<float>(o.values.size(), 1.0f), o.shape)});
    w.name(y, {o.name});
    w.result(y);
  }
  return w.save(stem);
}

// The seed fixes the sequence, so runs repeat and different seeds tell embeddings apart.
std::vector<float> values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// A sine of 0.07 rad per sample, about 178 Hz at 16 kHz, plus weak noise so that the other bins
// are not empty.
std::vector<float> tone(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.02f);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(0.07f * float(i)) + d(rng);
  return v;
}

// The last recorded values of an input port.
std::vector<float> recorded(const std::string& file, const std::string& port) {
  std::ifstream in(file);
  std::string line, values_line;
  std::vector<float> out;
  while (std::getline(in, line)) {
    std::istringstream hdr(line);
    std::string dir, name;
    size_t n = 0;
    hdr >> dir >> n >> name;
    // A record is a header line (direction, count, name) followed by one line of values; lines
    // that do not start with in or out are passed over.
    if (dir != "in" && dir != "out") continue;
    std::getline(in, values_line);
    if (dir == "in" && name == port) {
      // Cleared at each match, so the last inference wins. A port that was not recorded gives an
      // empty vector.
      out.clear();
      std::istringstream vs(values_line);
      float v;
      while (vs >> v) out.push_back(v);
    }
  }
  return out;
}

// Spectra of the sqrt-Hann STFT (hop 160, 320 points) of the peak-divided
// input, as the formula reads: n - 1 frames, naive DFT.
std::vector<float> ref_spectra(const std::vector<float>& s, unsigned n) {
  // The peak is taken over all n hops although the last hop gets no spectrum, and the 1e-6 floor
  // keeps silence from dividing by zero.
  float m = 1e-6f;
  for (size_t i = 0; i < size_t(n) * 160; ++i) m = std::max(m, std::fabs(s[i]));
  std::vector<float> hist(320, 0.0f), out;
  for (unsigned i = 0; i + 1 < n; ++i) {
    // Each frame is the previous hop followed by the new one. Frame 0 therefore starts with 160
    // zeros, and n hops give (n - 1) * 322 floats, real and imaginary parts alternating.
    std::memmove(hist.data(), hist.data() + 160, 160 * 4);
    for (int k = 0; k < 160; ++k) hist[160 + k] = s[size_t(i) * 160 + k] / m;
    for (int k = 0; k < 161; ++k) {
      double re = 0, im = 0;
      for (int t = 0; t < 320; ++t) {
        const double w = std::sqrt(0.5 - 0.5 * std::cos(2 * M_PI * t / 319.0));
        re += hist[t] * w * std::cos(2 * M_PI * k * t / 320);
        im -= hist[t] * w * std::sin(2 * M_PI * k * t / 320);
      }
      out.push_back(float(re));
      out.push_back(float(im));
    }
  }
  return out;
}

// The tolerance is absolute for small values and relative above 1: with tol 2e-3, a wanted 0.1 may
// be off by 0.002 and a wanted 50 by 0.1.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, size_t count, float tol) {
  ASSERT_GE(got.size(), count);
  ASSERT_GE(want.size(), count);
  for (size_t i = 0; i < count; ++i) ASSERT_NEAR(got[i], want[i], tol * std::max(1.0f, std::fabs(want[i]))) << i;
}

class EngineTest : public ::testing::Test {
 protected:
  // Sets the record path before a test starts an engine and builds one model per input layout. 322
  // is 161 bins times real and imaginary part; m34 instead takes 160 features per frame and
  // returns 480 floats.
  void SetUp() override {
    record_ = root_.path() + "/record.txt";
    setenv("QORVAK_OVRT_RECORD", record_.c_str(), 1);
    const std::string d = root_.path() + "/models";
    std::filesystem::create_directories(d);
    m22_ = fixed_model(d + "/m22", {{"anchor_spec", {1, 750, 322}, {}}, {"anchor_rms", {1, 750, 160}, {}}},
                       {{"embedding_mean", {1, 192}, emb192_}});
    m41_ = fixed_model(d + "/m41", {{"anchor_spec", {1, 1501, 322}, {}}, {"anchor_rms", {1, 1501, 160}, {}}},
                       {{"embedding_mean", {1, 192}, emb192_}});
    m34_ = fixed_model(d + "/m34", {{"in_feat", {1, 1501, 160}, {}}}, {{"embedding_mean", {1, 480}, emb480_}});
  }
  // The variable belongs to the process and would otherwise point later tests at a folder of this
  // one.
  void TearDown() override { unsetenv("QORVAK_OVRT_RECORD"); }

  qktest::ScopedRoot root_;
  std::string record_, m22_, m41_, m34_;
  std::vector<float> emb192_ = values(192, 1), emb480_ = values(480, 2);
};

TEST(V6Choice, ModelPathSelectsTheMode) {
  // The match on "3T" is case-sensitive and needs no folder or extension; a path without it, even
  // an empty one, selects 41.
  struct Case {
    const char* path;
    int mode;
  } cases[] = {{"C:\\m\\se_3T.xml", 43}, {"C:\\m\\se_3t.xml", 41}, {"", 41}, {"3T", 43}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(qkvid::v6_mode(qkvid::v6_type_for_path(c.path)), c.mode);
  }
  EXPECT_EQ(qkvid::v6_mode(0), 22);
  EXPECT_EQ(qkvid::v6_mode(2), -1);
}

// sv_extract_from_memory by type: what reaches the engine and what comes
// back.
TEST_F(EngineTest, MemoryExtractionByType) {
  struct Case {
    int type;
    int rate;
    int frames;
    size_t written;  // floats of the embedding written
  } cases[] = {{4, 16000, 300, 192}, {5, 16000, 300, 480}, {6, 48000, 200, 192}, {7, 16000, 300, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Removes the previous case's record, so recorded() cannot return stale inputs.
    std::remove(record_.c_str());
    // A frame is 10 ms: 160 samples at 16 kHz, 480 at 48 kHz.
    const auto pcm = tone(size_t(c.frames) * (c.rate == 48000 ? 480 : 160), 4);
    // One float more than the longest embedding, so a write past 480 shows up.
    std::vector<float> emb(481, kSentinel);
    // Type 7 gets a model that works for type 6, so its untouched buffer is due to the type and
    // not to a missing file.
    const std::string& model = c.type == 4 ? m22_ : c.type == 5 ? m34_ : m41_;
    sv_extract_from_memory(model.c_str(), pcm.data(), c.rate, c.frames, emb.data(), c.type);
    const auto& want = c.type == 5 ? emb480_ : emb192_;
    if (c.written == 0) {
      EXPECT_EQ(emb, std::vector<float>(481, kSentinel));
      continue;
    }
    EXPECT_EQ(std::vector<float>(emb.begin(), emb.begin() + long(c.written)), want);
    EXPECT_EQ(emb[c.written], kSentinel);
    if (c.type == 5) {
      // The reference is the library's own v5_features on a fresh state, so this checks that the
      // features reach the engine unchanged; the formula itself is tested in the V5Features tests.
      StftState st{};
      qk::stft::init(&st, 320, 1, 320, 160);
      const auto feat = recorded(record_, "in_feat");
      const auto ref = qkvid::v5_features(&st, pcm.data(), unsigned(c.frames));
      expect_close(feat, ref, ref.size(), 1e-4f);
    } else if (c.type == 4) {
      const auto spec = recorded(record_, "anchor_spec");
      const auto ref = ref_spectra(pcm, unsigned(c.frames));
      expect_close(spec, ref, ref.size(), 2e-3f);
      // 300 frames give 299 spectra, 96278 floats, and the rest of the 750-row input has to be
      // zero padding.
      for (size_t i = ref.size(); i < spec.size(); ++i) ASSERT_EQ(spec[i], 0.0f) << i;
    } else {
      // 48 kHz: resampled to 16 kHz first; 199 spectra, the rest zero.
      const auto spec = recorded(record_, "anchor_spec");
      ASSERT_EQ(spec.size(), 1501u * 322);
      // Lies in row 198, the last one filled by 200 frames, so the audio must reach exactly that
      // far.
      EXPECT_NE(spec[322 * 198 + 10], 0.0f);
      for (size_t i = 322 * 199; i < spec.size(); ++i) ASSERT_EQ(spec[i], 0.0f) << i;
    }
  }
}

// V5 features against the formula, on silence and with a single frame.
TEST(V5Features, SilenceAndOneFrame) {
  StftState st{};
  qk::stft::init(&st, 320, 1, 320, 160);
  std::vector<float> zeros(160 * 20, 0.0f);
  const auto f = qkvid::v5_features(&st, zeros.data(), 20);
  ASSERT_EQ(f.size(), 1501u * 160);
  // On silence each magnitude is sqrt(1e-6) = 1e-3, and the mean equals the log of the frame
  // itself. The two different offsets leave log(0.00101 / 0.001001), about 0.00895, instead of
  // zero.
  const float c = std::log(1e-3f + 1e-5f) - float(std::log(double(float(std::sqrt(1e-6))) + 1e-6));
  for (size_t i = 0; i < 19 * 160; ++i) ASSERT_NEAR(f[i], c, 1e-6f) << i;
  for (size_t i = 19 * 160; i < f.size(); ++i) ASSERT_EQ(f[i], 0.0f) << i;
  // Starts again from a cleared history. One frame yields no spectrum, so the whole result is
  // padding.
  qk::stft::init(&st, 320, 1, 320, 160);
  const auto one = qkvid::v5_features(&st, zeros.data(), 1);
  EXPECT_EQ(one, std::vector<float>(1501 * 160, 0.0f));
}

TEST(V5Features, RunningMeanFollowsTheFormula) {
  StftState st{};
  qk::stft::init(&st, 320, 1, 320, 160);
  const unsigned n = 230;  // past the 200 frames of the plain average
  const auto x = tone(size_t(n) * 160, 8);
  const auto f = qkvid::v5_features(&st, x.data(), n);
  const auto spec = ref_spectra(x, n);
  std::vector<float> mean(160);
  for (unsigned i = 0; i + 1 < n; ++i) {
    // The weight 1 / (i + 1) makes a plain average up to i = 199, where 1/200 is still just above
    // the floor. From i = 200 on the floor holds and old frames fade out; 230 frames reach i =
    // 228.
    const float a = std::max(1.0f / float(i + 1), 0.004999995f);
    for (int j = 0; j < 160; ++j) {
      // Feature j reads bin j + 1, so the DC bin is left out and 160 of 161 bins remain.
      const float re = spec[size_t(i) * 322 + 2 * (j + 1)], im = spec[size_t(i) * 322 + 2 * (j + 1) + 1];
      const float mag = float(std::sqrt(double(re * re + im * im) + 1e-6));
      const float L = float(std::log(double(mag) + 1e-6));
      mean[j] = i == 0 ? L : (1 - a) * mean[j] + a * L;
      ASSERT_NEAR(f[size_t(i) * 160 + j], std::log(mag + 1e-5f) - mean[j], 2e-3f) << i << " " << j;
    }
  }
}

// Frames beyond what the extractor holds are clamped, not written past.
TEST_F(EngineTest, FrameCountsAreClamped) {
  // 1502 frames fill the 1501 rows of the model exactly and 5000 exceed them; 0 and 1 give no
  // spectrum, yet the embedding is still expected.
  for (int frames : {0, 1, 1502, 5000}) {
    SCOPED_TRACE(frames);
    const auto pcm = tone(size_t(std::max(frames, 1)) * 160, 5);
    std::vector<float> emb(192, kSentinel);
    sv_extract_from_memory(m41_.c_str(), pcm.data(), 16000, frames, emb.data(), 6);
    EXPECT_EQ(emb, emb192_);
  }
}

// Without QorvakNeuro beside the library nothing is written.
TEST_F(EngineTest, MissingInferenceLibrary) {
  // The copy sits alone in its folder, so a lookup beside the library finds no engine there.
  const std::string lone = root_.path() + "/lone";
  std::filesystem::create_directories(lone);
  std::filesystem::copy_file(qktest::bin_dir() + "/QorvakVoiceId.so", lone + "/QorvakVoiceId.so");
  void* lib = platform::load_library(lone + "/QorvakVoiceId.so");
  ASSERT_NE(lib, nullptr) << platform::last_library_error();
  // Calls the function inside the loaded copy; calling it by name would use the library this test
  // is linked with.
  auto fn = reinterpret_cast<decltype(&sv_extract_from_memory)>(platform::find_symbol(lib, "sv_extract_from_memory"));
  ASSERT_NE(fn, nullptr);
  const auto pcm = tone(300 * 160, 6);
  std::vector<float> emb(192, kSentinel);
  fn(m41_.c_str(), pcm.data(), 16000, 300, emb.data(), 6);
  EXPECT_EQ(emb, std::vector<float>(192, kSentinel));
  // Comes last because fn points into the library.
  platform::free_library(lib);
}

class RunTest : public EngineTest {
 protected:
  std::wstring wav(size_t samples, uint32_t rate = 16000) {
    // Every call writes the same rec.wav, so a later recording replaces an earlier one.
    const std::string p = root_.path() + "/client/rec.wav";
    std::filesystem::create_directories(root_.path() + "/client");
    qktest::write_wav(p, {.rate = rate}, tone(samples, 7));
    // Widens byte by byte, which is correct for ASCII paths.
    return std::wstring(p.begin(), p.end());
  }
  std::string json(const std::string& model) { return nlohmann::json{{"model_path", model}}.dump(); }
};

TEST_F(RunTest, FifteenSecondsIsTheLimit) {
  // 240000 samples are 15 s at 16 kHz. One sample less makes Run return false, but the size and
  // the embedding are still delivered, so false does not mean an untouched buffer.
  QorvakSpeakerExtract x(json(m41_).c_str(), 6);
  struct Case {
    size_t samples;
    bool ok;
  } cases[] = {{240000, true}, {239999, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    std::vector<float> emb(512, kSentinel);
    size_t size = 0;
    EXPECT_EQ(x.Run(wav(c.samples).c_str(), emb.data(), &size), c.ok);
    EXPECT_EQ(size, 192u);
    EXPECT_EQ(std::vector<float>(emb.begin(), emb.begin() + 192), emb192_);
    // Nothing is written beside the client's recording.
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/client/output.pcm"));
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/client/single_channel.pcm"));
  }
}

TEST_F(RunTest, FalseWithoutAnEmbedding) {
  const auto w = wav(240000);
  std::vector<float> emb(512, kSentinel);
  size_t size = 0;
  // Each object runs before the next one is built, because a later constructor would switch the
  // extractor under it.
  QorvakSpeakerExtract missing_model(json(root_.path() + "/none.xml").c_str(), 6);
  EXPECT_FALSE(missing_model.Run(w.c_str(), emb.data(), &size));
  QorvakSpeakerExtract missing_params(root_.path() + "/none.dat");
  EXPECT_FALSE(missing_params.Run(w.c_str(), emb.data(), &size));
  QorvakSpeakerExtract v5(json(m34_).c_str(), 5);
  EXPECT_TRUE(v5.Run(w.c_str(), emb.data(), &size));
  EXPECT_EQ(size, 192u);
  EXPECT_EQ(std::vector<float>(emb.begin(), emb.begin() + 480), emb480_);
  // 22050 Hz is not among the rates get_single_channel accepts (16000, 44100, 48000).
  EXPECT_FALSE(v5.Run(wav(240000, 22050).c_str(), emb.data(), &size));
}

TEST_F(RunTest, JsonConstructor) {
  // A model_path of the wrong type throws, while text that does not parse, or parses to something
  // other than an object, is tolerated.
  EXPECT_THROW(QorvakSpeakerExtract("{\"model_path\": 5}", 6), nlohmann::json::type_error);
  EXPECT_NO_THROW(QorvakSpeakerExtract("{not json", 6));
  EXPECT_NO_THROW(QorvakSpeakerExtract("[1, 2]", 6));
}

// The last constructor decides every object's extractor.
TEST_F(RunTest, LastConstructorSwitchesExtractor) {
  const std::string dat = root_.path() + "/QOR_SE_DMIC_120.dat";
  svtest::write_block(dat, svtest::make_block(3));
  QorvakSpeakerExtract cpu(dat);
  QorvakSpeakerExtract engine(json(m41_).c_str(), 6);
  std::vector<float> emb(512, kSentinel);
  size_t size = 0;
  // The earlier object now runs the mode-6 extractor over its own (empty)
  // model path: no engine, no embedding.
  EXPECT_FALSE(cpu.Run(wav(240000).c_str(), emb.data(), &size));
  EXPECT_EQ(size, 192u);
  EXPECT_EQ(emb, std::vector<float>(512, kSentinel));
}

// norm_type from the parameter file's name, seen in the CPU embedding.
TEST_F(RunTest, NormTypeByFileName) {
  struct Case {
    const char* name;
    // The name has to begin with QOR_SE_DMIC_120 to turn normalisation off; the a_ case shows that
    // a match further in does not count. All cases share one block, so the name alone makes the
    // difference.
    bool normalised;
  } cases[] = {{"QOR_SE_DMIC_120.dat", false}, {"QOR_SE_DMIC_C.dat", true}, {"a_QOR_SE_DMIC_120.dat", true}};
  const auto block = svtest::make_block(3);
  const auto w = wav(240000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dat = root_.path() + "/" + c.name;
    svtest::write_block(dat, block);
    QorvakSpeakerExtract x(dat);
    std::vector<float> emb(512, kSentinel);
    size_t size = 0;
    ASSERT_TRUE(x.Run(w.c_str(), emb.data(), &size));
    EXPECT_EQ(size, 512u);
    double n2 = 0;
    for (float v : emb) n2 += double(v) * v;
    // Compares the test result with the flag, so the unnormalised case also fails if its length
    // happens to be 1.
    EXPECT_EQ(std::fabs(std::sqrt(n2) - 1.0) < 1e-4, c.normalised) << std::sqrt(n2);
  }
}

TEST_F(RunTest, ModeTwentyTwoWritesEmbeddingBin) {
  const std::string bin = platform::native_path("C:\\windows\\system32\\QorvakConfig\\embedding.bin");
  // The folder is created first, so the missing file after the first Run is due to the missing
  // model.
  std::filesystem::create_directories(std::filesystem::path(bin).parent_path());
  QorvakSpeakerExtract none(json(root_.path() + "/none.xml").c_str(), 0);
  EXPECT_FALSE(none.Run(wav(240000).c_str()));
  EXPECT_FALSE(std::filesystem::exists(bin));
  QorvakSpeakerExtract x(json(m22_).c_str(), 0);
  EXPECT_TRUE(x.Run(wav(240000).c_str()));
  const std::string b = qktest::read_file(bin);
  // The file has a fixed size of 5120 floats, of which the first 192 are the embedding.
  ASSERT_EQ(b.size(), 20480u);
  std::vector<float> got(192);
  std::memcpy(got.data(), b.data(), 192 * 4);
  EXPECT_EQ(got, emb192_);
}

// The process-wide wrapper: Run before Init fails, the first Init stays.
TEST_F(RunTest, InitKeepsTheFirstInstance) {
  std::vector<float> emb(512, kSentinel);
  // Needs a process in which Init has not been called yet; another test calling it earlier would
  // break this line.
  EXPECT_FALSE(::Run(wav(240000).c_str(), emb.data()));
  EXPECT_TRUE(Init(json(m34_).c_str()));
  EXPECT_TRUE(Init(json(m41_).c_str()));
  // Selects the type 5 extractor for the whole process. The 480 floats of m34 then show that the
  // second Init did not replace the model path.
  QorvakSpeakerExtract selects_v5(json(m34_).c_str(), 5);
  EXPECT_TRUE(::Run(wav(240000).c_str(), emb.data()));
  EXPECT_EQ(std::vector<float>(emb.begin(), emb.begin() + 480), emb480_);
}

}  // namespace

namespace {

// The 80 values of a V3 feature frame as the formula reads: 64 log
// magnitudes, then 16 triangular bands over bins 64 .. 160.
std::vector<float> ref_v3_frame(const float* s) {
  std::vector<double> a(161);
  for (int k = 0; k < 161; ++k) {
    double re = 0, im = 0;
    for (int t = 0; t < 320; ++t) {
      const double x = double(s[t] * float(std::sqrt(0.5 - 0.5 * std::cos(2 * M_PI * t / 319.0))));
      re += x * std::cos(2 * M_PI * k * t / 320);
      im -= x * std::sin(2 * M_PI * k * t / 320);
    }
    a[k] = std::sqrt(re * re + im * im + 1e-6);
  }
  // Band positions count from bin 64: first and bins give the range to sum, c the band centres.
  // Band 1 rises from 0 to 4 and falls towards 8, so k = 2 weighs 0.5, k = 4 weighs 1 and k = 6
  // weighs 0.5.
  const int first[16] = {0, 0, 4, 8, 13, 18, 23, 29, 35, 41, 47, 54, 62, 70, 78, 88};
  const int bins[16] = {4, 8, 9, 10, 10, 11, 12, 12, 12, 13, 15, 16, 16, 17, 18, 9};
  const int c[17] = {0, 4, 8, 13, 18, 23, 29, 35, 41, 47, 54, 62, 70, 78, 87, 96, 105};
  std::vector<float> f(80);
  for (int k = 0; k < 64; ++k) f[k] = float(std::log(a[k] + 1e-5));
  for (int b = 0; b < 16; ++b) {
    double s2 = 0;
    for (int q = 0; q < bins[b]; ++q) {
      const int k = first[b] + q;
      double w;
      // Band 0 has no rising side and falls 1, 0.75, 0.5, 0.25. Band 15 has no falling side and
      // rises to 1 at k = 96, which is bin 160, the last one.
      if (b == 0) w = (4.0 - k) / 4.0;
      else if (b == 15 || k < c[b]) w = double(k - c[b - 1]) / (c[b] - c[b - 1]);
      else w = double(c[b + 1] - k) / (c[b + 1] - c[b]);
      s2 += w * a[64 + k];
    }
    f[64 + b] = float(std::log(s2 + 1e-5));
  }
  return f;
}

TEST_F(EngineTest, V3FeaturesAndCorruptFiles) {
  const auto x = tone(240000, 12);
  const std::string pcm = root_.path() + "/out.pcm";
  qktest::write_file(pcm, std::string(reinterpret_cast<const char*>(x.data()), x.size() * 4));
  {
    qkvid::QorvakSpeakerEmbeddingV3 v3(m22_.c_str());
    // Run fails at the output file, but the features are computed by then and can be checked.
    EXPECT_FALSE(v3.run(pcm));  // no QorvakConfig folder: no file written
    const auto& f = v3.features();
    ASSERT_GE(f.size(), 750u * 322);  // what mode 22 reads
    // Frame 1498 is the last: it starts at sample 239680 and its 320 points end exactly at 240000.
    for (int t : {0, 700, 1498}) {
      SCOPED_TRACE(t);
      const auto want = ref_v3_frame(x.data() + size_t(t) * 160);
      for (int i = 0; i < 80; ++i) ASSERT_NEAR(f[size_t(t) * 80 + i], want[i], 2e-3f) << i;
    }
    for (size_t i = 1499 * 80; i < f.size(); ++i) ASSERT_EQ(f[i], 0.0f) << i;
  }
  // One extra float makes the file 960004 bytes instead of 960000, which is enough to be rejected.
  qktest::write_file(pcm, std::string(reinterpret_cast<const char*>(x.data()), x.size() * 4) + std::string(4, '\0'));
  qkvid::QorvakSpeakerEmbeddingV3 v3(m22_.c_str());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(v3.run(pcm));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Corrupted PCM file."), std::string::npos);
  EXPECT_EQ(v3.features()[100], 0.0f);
}

}  // namespace

namespace {

// Copies share the model: it is released once, after the last copy.
TEST_F(RunTest, CopiesShareTheModel) {
  const std::string dat = root_.path() + "/QOR_SE_DMIC_C.dat";
  svtest::write_block(dat, svtest::make_block(3));
  // Built before original, so the last constructor selects the CPU extractor that original needs
  // for its Run.
  QorvakSpeakerExtract assigned(json(m41_).c_str(), 6);
  QorvakSpeakerExtract original(dat);
  {
    QorvakSpeakerExtract copy = original;
    // The assignment drops the m41 object's own state and shares the model. When copy dies at the
    // brace, the model has to survive for the two remaining owners.
    assigned = copy;
  }
  std::vector<float> emb(512, kSentinel);
  size_t size = 0;
  EXPECT_TRUE(original.Run(wav(240000).c_str(), emb.data(), &size));
  EXPECT_EQ(size, 512u);
}

}  // namespace
