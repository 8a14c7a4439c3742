// Model type 30: the user's voice print, learnt while the user talks. The
// type-30 network tells voiced frames; 7.5 s of them make a chunk, handed to
// a worker thread that embeds it with QorvakVoiceId, compares two chunks and,
// when they come from the same talker, computes the voice print from both
// and hands it to the capture engine's callback. What the module emits
// meanwhile is a separate noise-suppression network's output.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QKGNA.h"
#include "Strategy.h"
#include "platform/dynlib.h"
#include "platform/ipc.h"

namespace qk::accelnr {

// QorvakVoiceId and the functions the registration calls; any may be null.
struct VoiceIdLibrary {
  using InitFn = void* (*)(const void* params);
  using ExtractV1Fn = int (*)(void* handle, const float* pcm, int sample_rate, int frames, const void* params,
                              float* embedding);
  using ExtractFn = void (*)(const char* model_path, const float* pcm, int sample_rate, int frames,
                             float* embedding, int type);
  using ReleaseFn = int (*)(void* handle);

  platform::LibHandle handle = nullptr;
  InitFn func_init = nullptr;
  ExtractV1Fn func_extract_v1 = nullptr;
  ExtractFn func_extract = nullptr;
  ReleaseFn func_release = nullptr;
};

// QorvakVoiceId from this module's own folder, its functions resolved by
// name; an empty result when it does not load.
VoiceIdLibrary load_voiceid_library();

// Reads the CPU network's parameter block (bytes in all) from a file; false
// unless the whole block was read.
bool read_sv_params(const std::string& path, uint8_t* block, size_t bytes);

// Cosine similarity with single-precision sums; 0 when either vector is zero.
float cosine_similarity(const float* a, const float* b, int n);

// The voice print of one strategy: two chunk embeddings, their comparison
// and the final extraction. Used by the worker thread only.
class VoiceRegistrar {
 public:
  static constexpr int kFrame = 480, kRate = 48000, kChunkFrames = 750, kFinalFrames = 1500;
  static constexpr int kChunkEmbedding = 192, kFinalEmbedding = 512;
  static constexpr size_t kSvParamsBytes = 11665856;
  static constexpr int kNormType = 2;
  // Chunks more similar than this come from the same talker.
  static constexpr float kSameTalker = 0.8f;

  VoiceRegistrar();
  ~VoiceRegistrar();
  VoiceRegistrar(const VoiceRegistrar&) = delete;
  VoiceRegistrar& operator=(const VoiceRegistrar&) = delete;

  // Version 1: reads the parameter block and makes the verification handle
  // over it; without a whole block no handle is made.
  void init_version1(const std::string& params_path);
  // One chunk: kChunkFrames frames at the start of `handoff`, which has room
  // for kFinalFrames (the final 15 s are assembled in it). True once the
  // voice print was handed over.
  bool register_voiceid(float* handoff);
  // Version 1 only: releases the verification handle.
  void release();

  VoiceIdLibrary lib;
  std::string embedding_model_path, two_stage_model_path;
  int version = 2;
  void* sv_handle = nullptr;
  std::vector<uint8_t> params;  // the parameter block, then int32 norm_type (version 1)
  ApoCallbackFunc callback = nullptr;
  std::vector<float> final_embedding;
  std::vector<float> embedding[2], audio[2];  // slot A, slot B
  int filled = 0;
  int64_t retry = 0;
  int32_t registered = 0;
};

class SpeakerExtractionAutoRegisterStrategy : public Strategy {
 public:
  SpeakerExtractionAutoRegisterStrategy(QKGNA& m, const std::shared_ptr<QKGNAItem>& item);
  ~SpeakerExtractionAutoRegisterStrategy() override;

  void init() override;
  void pre_process(QKGNA& m) override;
  void post_process(QKGNA& m, int frame_delay, int use_mask) override;

  int32_t collected() const { return collected_.load(std::memory_order_relaxed); }
  bool notified() const { return notified_.load(std::memory_order_acquire); }
  bool running() const { return running_.load(std::memory_order_acquire); }
  bool borrowed() const { return borrowed_; }
  const std::shared_ptr<QKGNAItem>& ns_item() const { return ns_item_; }
  // The worker's state: read it only while no worker runs; its library may
  // be replaced before the first hand-over (the worker reads it only after one).
  VoiceRegistrar& registrar() { return reg_; }

 private:
  void start_worker();
  void voiceid_worker();

  std::shared_ptr<QKGNAItem> ns_item_;
  bool borrowed_ = false;
  std::vector<float> stash_, collection_, handoff_;
  std::atomic<int32_t> collected_{0};
  std::atomic<bool> notified_{false};
  std::atomic<bool> running_{true};
  std::unique_ptr<platform::ipc::Event> exit_event_, data_event_;
  VoiceRegistrar reg_;
  std::thread extractThread;
};

}  // namespace qk::accelnr
