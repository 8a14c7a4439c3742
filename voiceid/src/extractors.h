// Embeddings through QorvakNeuro: the library is loaded from this library's
// folder for each extraction, one engine is made and run once.
#pragma once
#include <string>
#include <vector>

#include "qk_stft.h"

namespace qkvid {

struct LibraryLoad {
  void* module = nullptr;
  void* (*func_ov_new)(const char*, int) = nullptr;
  void (*func_ov_release)(void*) = nullptr;
  void (*func_ov_process)(void*, int, float*, float*, const float*, int, int, int*, int*) = nullptr;
  void load();
  void unload();
};

// Base of the three extractors: the loaded library, the engine and the STFT.
class EngineExtractor {
 public:
  EngineExtractor(const char* model_path, int algorithm_mode);
  virtual ~EngineExtractor();
  EngineExtractor(const EngineExtractor&) = delete;
  EngineExtractor& operator=(const EngineExtractor&) = delete;
  bool ready() const { return engine_ != nullptr && lib_.func_ov_process != nullptr; }

 protected:
  // One engine call; true when the engine answered with an embedding
  // (out_kind 2). kind_in is what the kind variable holds before the call.
  bool process(const float* in, float* embedding);
  // One STFT step of 160 new samples into 161 bins.
  void stft_step(const float* samples, float* spectrum);
  LibraryLoad lib_;
  void* engine_ = nullptr;
  StftState stft_{};
};

class QorvakSpeakerEmbeddingV5 : public EngineExtractor {
 public:
  explicit QorvakSpeakerEmbeddingV5(const char* model_path);
  // 1 after the engine answered, 0 otherwise (embedding untouched).
  int extract_embedding(const float* samples, unsigned frames, float* embedding);
};

class QorvakSpeakerEmbeddingV6 : public EngineExtractor {
 public:
  static constexpr unsigned kMaxFrames = 1502;
  // type 0: mode 22, 1: mode 41, 3: mode 43; other types make no engine.
  QorvakSpeakerEmbeddingV6(const char* model_path, int type);
  int extract_embedding(const float* samples, unsigned frames, float* embedding);
};

class QorvakSpeakerEmbeddingV3 : public EngineExtractor {
 public:
  explicit QorvakSpeakerEmbeddingV3(const char* model_path);
  // True when the engine answered and embedding.bin was written.
  bool run(const std::string& pcm_path);
  const std::vector<float>& features() const { return features_; }

 private:
  void compute_v3_features(const float* samples);
  std::vector<float> features_;
  std::vector<float> embedding_;
};

// Algorithm mode of a V6 type (-1: none), and the type a model path asks
// for ("3T" in the path: three targets).
int v6_mode(int type);
int v6_type_for_path(const std::string& model_path);

// Log-spectrum features of V5 (n - 1 frames, the rest zero): exposed for the
// tests.
std::vector<float> v5_features(StftState* stft, const float* samples, unsigned n);

}  // namespace qkvid
