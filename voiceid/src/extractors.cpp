/*
 * Turns recorded audio into per-frame spectral features and has an inference engine, loaded at run
 * time, reduce them to a speaker embedding. EngineExtractor owns the library, the engine and the
 * STFT state; the V5, V6 and V3 classes differ in engine mode and in how they prepare the input.
 * Each builds a complete, zero-padded buffer first and passes it to the engine in a single process
 * call. A failed load or an unsupported mode does not throw from the constructor here.
 */
#include "extractors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "vid_log.h"

namespace qkvid {

namespace {

// Mode 22 reads 750 frames of 322 floats.
constexpr size_t kMode22Floats = 750 * 322;
constexpr size_t kV3Features = 1501 * 80;
constexpr size_t kV3Embedding = 5120;

}  // namespace

// A type without a mode, such as 2, gives -1, and the EngineExtractor constructor then creates no
// engine.
int v6_mode(int type) {
  switch (type) {
    case 0: return 22;
    case 1: return 41;
    case 3: return 43;
    default: return -1;
  }
}

// The search covers the whole path, so "3T" in a folder name also selects type 3 (mode 43);
// otherwise type 1 (mode 41) is used.
int v6_type_for_path(const std::string& model_path) { return model_path.find("3T") != std::string::npos ? 3 : 1; }

void LibraryLoad::load() {
  // The address of a function in this library identifies its own module, so the engine is sought
  // beside it and not in the working directory.
  const std::string self = platform::module_path_of(reinterpret_cast<const void*>(&v6_mode));
  const std::string path = std::string(platform::folder_of(self)) + "QorvakNeuro.so";
  VID_LOG("Load dll: path is %s", path.c_str());
  module = platform::load_library(path);
  if (module == nullptr) {
    VID_LOG("Reload dll failure, err = [%d]", 126);
    return;
  }
  func_ov_new = reinterpret_cast<decltype(func_ov_new)>(platform::find_symbol(module, "new_gna_inference_engine"));
  func_ov_release =
      reinterpret_cast<decltype(func_ov_release)>(platform::find_symbol(module, "free_gna_inference_engine"));
  func_ov_process = reinterpret_cast<decltype(func_ov_process)>(
      platform::find_symbol(module, "qorvak_inference_engine_process"));
}

void LibraryLoad::unload() {
  if (module != nullptr) platform::free_library(module);
  module = nullptr;
  // These pointers lead into the module just freed, so they are cleared with it.
  func_ov_new = nullptr;
  func_ov_release = nullptr;
  func_ov_process = nullptr;
  VID_LOG("Unload QorvakNeuro.dll");
}

EngineExtractor::EngineExtractor(const char* model_path, int algorithm_mode) {
  qk::stft::init(&stft_, 320, 1, 320, 160);
  lib_.load();
  if (lib_.func_ov_new != nullptr && algorithm_mode >= 0) {
    engine_ = lib_.func_ov_new(model_path != nullptr ? model_path : "", algorithm_mode);
  }
}

EngineExtractor::~EngineExtractor() {
  if (lib_.func_ov_release != nullptr) {
    // The engine goes before the library, because the code that releases it lives there.
    if (engine_ != nullptr) lib_.func_ov_release(engine_);
  } else {
    VID_LOG("lib_loader.func_ov_release is nullptr %p", static_cast<void*>(nullptr));
  }
  lib_.unload();
}

bool EngineExtractor::process(const float* in, float* embedding) {
  if (!ready()) {
    VID_LOG("lib_loader.func_ov_process is nullptr");
    return false;
  }
  // The kind starts at 0 so that only an engine that produced its
  // embedding (kind 2) counts as an answer.
  int flag = 0, kind = 0;
  // No buffer length goes with the call: both count arguments are 0. The caller must size the
  // input and the embedding for the engine's mode.
  lib_.func_ov_process(engine_, 0, nullptr, embedding, in, 0, 0, &flag, &kind);
  return kind == 2;
}

void EngineExtractor::stft_step(const float* samples, float* spectrum) {
  qk::stft::time_to_frequency(&stft_, samples, 160, spectrum, nullptr);
}

std::vector<float> v5_features(StftState* stft, const float* samples, unsigned n) {
  const size_t total = static_cast<size_t>(n) * 160;
  // The peak starts at 1e-6 so that silence is not divided by zero. With a peak of 0.5, a sample
  // of 0.25 becomes 0.5.
  float m = 1e-6f;
  for (size_t i = 0; i < total; ++i) m = std::max(m, std::fabs(samples[i]));
  std::vector<float> x(total);
  for (size_t i = 0; i < total; ++i) x[i] = samples[i] / m;
  // Room for at least 1501 rows of 160; a longer recording enlarges the buffer, and rows without a
  // spectrum stay zero.
  std::vector<float> feat(static_cast<size_t>(std::max(n, 1501u)) * 160, 0.0f);
  float spec[322];
  float mean[160] = {};
  // Yields n - 1 spectra: n = 3 runs i = 0 and 1. Writing i + 1 < n avoids n - 1, which would wrap
  // for an unsigned zero.
  for (unsigned i = 0; n > 0 && i + 1 < n; ++i) {
    qk::stft::time_to_frequency(stft, x.data() + static_cast<size_t>(i) * 160, 160, spec, nullptr);
    // The weight 1/(i + 1) makes the mean a plain average through i = 199 (1/200 = 0.005). From i
    // = 200 the floor takes over and older frames fade out.
    const float a = std::max(1.0f / static_cast<float>(i + 1), 0.004999995f);
    for (int j = 0; j < 160; ++j) {
      // The j + 1 skips bin 0, so the 160 features come from bins 1 to 160.
      const float re = spec[2 * (j + 1)], im = spec[2 * (j + 1) + 1];
      const float mag = static_cast<float>(std::sqrt(static_cast<double>(re * re + im * im) + 1e-6));
      const float L = static_cast<float>(std::log(static_cast<double>(mag) + 1e-6));
      if (std::isinf(mag)) VID_LOG("extract_embedding error. INF occur! [%d][%d]", static_cast<int>(i), j);
      mean[j] = i == 0 ? L : (1.0f - a) * mean[j] + a * L;
      // The mean already includes this frame, so the features of frame 0 come out close to zero.
      const float f = std::log(mag + 1e-5f) - mean[j];
      if (std::isnan(f)) VID_LOG("extract_embedding error. NaN occur! [%d][%d]", static_cast<int>(i), j);
      feat[static_cast<size_t>(i) * 160 + j] = f;
    }
  }
  return feat;
}

QorvakSpeakerEmbeddingV5::QorvakSpeakerEmbeddingV5(const char* model_path) : EngineExtractor(model_path, 34) {}

int QorvakSpeakerEmbeddingV5::extract_embedding(const float* samples, unsigned frames, float* embedding) {
  const std::vector<float> feat = v5_features(&stft_, samples, frames);
  return process(feat.data(), embedding) ? 1 : 0;
}

QorvakSpeakerEmbeddingV6::QorvakSpeakerEmbeddingV6(const char* model_path, int type)
    : EngineExtractor(model_path, v6_mode(type)) {}

int QorvakSpeakerEmbeddingV6::extract_embedding(const float* samples, unsigned frames, float* embedding) {
  // n - 1 spectra fill the 1501-frame buffer at most.
  const unsigned n = std::min(frames, kMaxFrames);
  // Samples beyond the frame limit are ignored, for the peak as well as for the spectra.
  const size_t total = static_cast<size_t>(n) * 160;
  float m = 1e-6f;
  for (size_t i = 0; i < total; ++i) m = std::max(m, std::fabs(samples[i]));
  std::vector<float> x(total);
  for (size_t i = 0; i < total; ++i) x[i] = samples[i] / m;
  std::vector<float> spectra(1501 * 322, 0.0f);
  for (unsigned i = 0; n > 0 && i + 1 < n; ++i) {
    stft_step(x.data() + static_cast<size_t>(i) * 160, spectra.data() + static_cast<size_t>(i) * 322);
  }
  return process(spectra.data(), embedding) ? 1 : 0;
}

QorvakSpeakerEmbeddingV3::QorvakSpeakerEmbeddingV3(const char* model_path)
    : EngineExtractor(model_path, 22),
      // Padded to what mode 22 reads so the engine never reads past it.
      features_(std::max(kV3Features, kMode22Floats), 0.0f),
      embedding_(kV3Embedding, 0.0f) {}

// Each row holds 64 log magnitudes of bins 0 to 63, then 16 log sums over triangular bands from
// bin 64 up. The last of 1499 frames starts at 1498 * 160 and spans 320 samples, so the input must
// hold 240,000.
void QorvakSpeakerEmbeddingV3::compute_v3_features(const float* samples) {
  static const int first[16] = {0, 0, 4, 8, 13, 18, 23, 29, 35, 41, 47, 54, 62, 70, 78, 88};
  static const int bins[16] = {4, 8, 9, 10, 10, 11, 12, 12, 12, 13, 15, 16, 16, 17, 18, 9};
  static const int centre[16] = {0, 4, 8, 13, 18, 23, 29, 35, 41, 47, 54, 62, 70, 78, 87, 96};
  // The bins table adds up to 192, so a change to the bands must change this size too.
  float weights[192];
  int wi = 0;
  for (int b = 0; b < 16; ++b) {
    for (int q = 0; q < bins[b]; ++q) {
      const int k = first[b] + q;
      double w;
      // The last band has only its rising side, up to and with its centre.
      if (k < centre[b] || b == 15) {
        // Band 0 never gets here, as its centre is 0, so centre[b - 1] stays in range. In band 1,
        // k = 1 gives (1 - 0) / (4 - 0) = 0.25.
        w = static_cast<double>(k - centre[b - 1]) / (centre[b] - centre[b - 1]);
      } else {
        w = static_cast<double>(centre[b + 1] - k) / (centre[b + 1] - centre[b]);
      }
      weights[wi++] = static_cast<float>(w);
    }
  }
  float frame[320];
  float spec[322];
  float a[161];
  for (int t = 0; t < 1499; ++t) {
    for (int i = 0; i < 320; ++i) frame[i] = samples[static_cast<size_t>(t) * 160 + i] * stft_.window[i];
    qk::stft::fft(frame, 320, spec);
    for (int k = 0; k < 161; ++k) {
      const float re = spec[2 * k], im = spec[2 * k + 1];
      a[k] = std::sqrt(static_cast<float>(static_cast<double>(re * re + im * im) + 1e-6));
    }
    float* f = features_.data() + static_cast<size_t>(t) * 80;
    for (int k = 0; k < 64; ++k) f[k] = static_cast<float>(std::log(static_cast<double>(a[k] + 1e-5f)));
    // The weights lie band after band, so each frame restarts at 0 and must walk them in the order
    // they were built.
    wi = 0;
    for (int b = 0; b < 16; ++b) {
      float s = 0.0f;
      // Band positions count from bin 64; the last band ends at 64 + 88 + 8 = 160, the final entry
      // of a.
      for (int q = 0; q < bins[b]; ++q) s += weights[wi++] * a[64 + first[b] + q];
      f[64 + b] = static_cast<float>(std::log(static_cast<double>(s) + 1e-5));
    }
  }
}

bool QorvakSpeakerEmbeddingV3::run(const std::string& pcm_path) {
  FILE* f = std::fopen(platform::native_path(pcm_path).c_str(), "rb");
  if (f == nullptr) {
    std::fputs("Failed to open input file.\n", stderr);
    VID_LOG("Failed to open input file.");
    return false;
  }
  std::fseek(f, 0, SEEK_END);
  const long bytes = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  const size_t floats = bytes > 0 ? static_cast<size_t>(bytes) / 4 : 0;
  // The sample count must be a multiple of 4: 6 floats are refused, while an empty file passes and
  // is processed as zeros.
  if (floats % 4 != 0) {
    std::fclose(f);
    std::fputs("Corrupted PCM file.\n", stderr);
    return false;
  }
  // 1499 frames read 240,000 samples; a shorter file reads zeros.
  std::vector<float> pcm(std::max<size_t>(floats, 240000), 0.0f);
  const size_t got = std::fread(pcm.data(), 4, floats, f);
  std::fclose(f);
  (void)got;
  VID_LOG("pcm size %ld", bytes);
  compute_v3_features(pcm.data());
  if (!process(features_.data(), embedding_.data())) return false;
  // Only an embedding the engine produced replaces the stored one.
  FILE* o = platform::open_nofollow(platform::native_path("C:\\windows\\system32\\QorvakConfig\\embedding.bin"), "wb");
  if (o == nullptr) return false;
  const bool ok = std::fwrite(embedding_.data(), 4, kV3Embedding, o) == kV3Embedding;
  // Closing comes first in the expression so that it happens even after a short write; a failed
  // close also counts as failure.
  return std::fclose(o) == 0 && ok;
}

}  // namespace qkvid
