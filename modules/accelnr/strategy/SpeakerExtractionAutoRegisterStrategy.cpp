/*
 * Learns a talker's voice print in the background while the output stays that of a noise
 * suppressor. Each frame, pre_process renders the suppressor's spectrum and stashes the block;
 * post_process renders the type-30 network's result through the base class, collects it when
 * voiced, then puts the stash back as the output. A full collection is copied to a hand-off
 * buffer, and an event wakes the worker thread, which embeds and compares the chunks. The
 * notified_ flag decides which thread may touch that buffer, and the registrar belongs to the
 * worker while it runs.
 */
#include "SpeakerExtractionAutoRegisterStrategy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "PostStrategies.h"
#include "log.h"
#include "platform/paths.h"
#include "qorvak_fft.h"
#include "qorvak_neuro.h"

namespace qk::accelnr {

namespace {

constexpr int kNsMode = 13;
constexpr float kVoiced = 0.5f;
constexpr int kCollectionFrames = VoiceRegistrar::kChunkFrames + 1;
constexpr int kHandoffFrames = VoiceRegistrar::kFinalFrames + 1;
constexpr size_t kFrame = VoiceRegistrar::kFrame;

// When a search finds no file, the joined path is just the folder with a separator; the
// regular-file test keeps such a path from counting as a model.
bool regular_file_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(platform::native_path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A voice print the capture engine can use: every value finite, not all zero.
bool usable_embedding(const float* e, int n) {
  bool nonzero = false;
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(e[i])) return false;
    nonzero = nonzero || e[i] != 0.0f;
  }
  return nonzero;
}

}  // namespace

VoiceIdLibrary load_voiceid_library() {
  VoiceIdLibrary lib;
  // The address of this very function identifies the module that holds it, so the library is taken
  // from beside that module: /opt/a/b.so gives /opt/a/QorvakVoiceId.so.
  const std::string self = platform::module_path_of(reinterpret_cast<const void*>(&load_voiceid_library));
  const size_t at = self.find_last_of("\\/");
  const std::string folder = at == std::string::npos ? std::string(".") : self.substr(0, at);
  const std::string path = folder + "/QorvakVoiceId.so";
  log_info("Load dll: path is %s", path.c_str());
  lib.handle = platform::load_library(path);
  if (!lib.handle) {
    log_info("Reload dll failure, err = [%s]", platform::last_library_error().c_str());
    return lib;
  }
  lib.func_init = reinterpret_cast<VoiceIdLibrary::InitFn>(platform::find_symbol(lib.handle, "sv_init"));
  lib.func_release = reinterpret_cast<VoiceIdLibrary::ReleaseFn>(platform::find_symbol(lib.handle, "sv_release"));
  lib.func_extract_v1 =
      reinterpret_cast<VoiceIdLibrary::ExtractV1Fn>(platform::find_symbol(lib.handle, "sv_extract_from_memory_v1"));
  lib.func_extract =
      reinterpret_cast<VoiceIdLibrary::ExtractFn>(platform::find_symbol(lib.handle, "sv_extract_from_memory"));
  return lib;
}

bool read_sv_params(const std::string& path, uint8_t* block, size_t bytes) {
  FILE* f = std::fopen(platform::native_path(path).c_str(), "rb");
  if (!f) {
    std::printf("open params %s failed\n", path.c_str());
    return false;
  }
  const size_t got = std::fread(block, 1, bytes, f);
  std::fclose(f);
  // A longer file passes, as no more than the requested bytes are read; a short one leaves the
  // block partly filled, so the caller must drop it on false.
  return got == bytes;
}

float cosine_similarity(const float* a, const float* b, int n) {
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (int i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // A zero norm would make the division 0/0 and the result NaN. Otherwise the dot product is
  // divided by both lengths: (3, 4) and (4, 3) give 24 / (5 * 5) = 0.96.
  if (na == 0.0f || nb == 0.0f) {
    log_info("Warning: Zero magnitude vector encountered.");
    return 0.0f;
  }
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

VoiceRegistrar::VoiceRegistrar() : final_embedding(size_t(kFinalEmbedding), 0.0f) {
  for (int s = 0; s < 2; ++s) {
    embedding[s].assign(size_t(kChunkEmbedding), 0.0f);
    audio[s].assign(size_t(kChunkFrames) * kFrame, 0.0f);
  }
}

VoiceRegistrar::~VoiceRegistrar() { release(); }

void VoiceRegistrar::init_version1(const std::string& params_path) {
  version = 1;
  // The four extra bytes hold the norm type; the file fills only the first kSvParamsBytes, so the
  // value survives the read. The same memory goes to the init function and to the version 1
  // extraction, so it has to stay allocated while the handle is in use.
  params.assign(kSvParamsBytes + sizeof(int32_t), 0);
  const int32_t norm = kNormType;  // the final embedding comes out L2-normalised
  std::memcpy(params.data() + kSvParamsBytes, &norm, sizeof norm);
  log_info("speaker dat model file path [ %s ]", params_path.c_str());
  // A network over a partial block would compute from zeros: no handle, no registration.
  if (!read_sv_params(params_path, params.data(), kSvParamsBytes)) {
    log_error("speaker dat model file [ %s ] is missing or short: no voice print can be made", params_path.c_str());
    return;
  }
  if (lib.func_init) sv_handle = lib.func_init(params.data());
}

void VoiceRegistrar::release() {
  // Clearing the handle makes a second call do nothing: the strategy releases before it unloads
  // the library, and the registrar's destructor calls this again afterwards.
  if (version == 1 && sv_handle && lib.func_release) lib.func_release(sv_handle);
  sv_handle = nullptr;
}

bool VoiceRegistrar::register_voiceid(float* handoff) {
  const size_t chunk = size_t(kChunkFrames) * kFrame;
  // The first chunk fills slot A and returns false; the second fills slot B and goes on to the
  // comparison. After a mismatch filled is 1, so the next chunk overwrites slot B. The audio is
  // kept with each embedding because handoff brings just the newest chunk, while the final
  // extraction needs both.
  if (filled < 2) {
    if (!lib.func_extract) return false;
    float* em = embedding[filled].data();
    // A failed extraction leaves zeros, which compare as different talkers.
    std::fill(em, em + kChunkEmbedding, 0.0f);
    lib.func_extract(embedding_model_path.c_str(), handoff, kRate, kChunkFrames, em, 4);
    std::memcpy(audio[filled].data(), handoff, sizeof(float) * chunk);
    ++filled;
  }
  if (filled < 2) return false;

  const float sim = cosine_similarity(embedding[0].data(), embedding[1].data(), kChunkEmbedding);
  log_info("Overall Cosine Similarity is [ %f ], need > 0.8", double(sim));
  // The negated test makes a NaN similarity count as a mismatch too.
  if (!(sim > kSameTalker)) {
    // Every second failure replaces slot A by the newest chunk.
    if (retry++ == 1) {
      // With chunks A, B, C and D: A-B fails and retry becomes 1, A-C fails and C moves into slot
      // A, then D is compared with C. One odd first chunk therefore cannot block registration for
      // good.
      embedding[0] = embedding[1];
      audio[0] = audio[1];
      retry = 0;
    }
    filled = 1;
    return false;
  }

  // Slot B goes right behind slot A: 2 * 750 frames of 480 samples are 720000 samples, 15 s at 48
  // kHz.
  std::memcpy(handoff, audio[0].data(), sizeof(float) * chunk);
  std::memcpy(handoff + chunk, audio[1].data(), sizeof(float) * chunk);
  log_info("extract embedding version [ %d ]", version);
  std::fill(final_embedding.begin(), final_embedding.end(), 0.0f);
  int used = 0;
  if (version == 1) {
    if (sv_handle && lib.func_extract_v1) {
      lib.func_extract_v1(sv_handle, handoff, kRate, kFinalFrames, params.data(), final_embedding.data());
      used = kFinalEmbedding;
    }
  } else if (lib.func_extract) {
    lib.func_extract(two_stage_model_path.c_str(), handoff, kRate, kFinalFrames, final_embedding.data(), 6);
    used = kChunkEmbedding;
  }
  if (used == 0 || !usable_embedding(final_embedding.data(), used)) {
    // Nothing the capture engine could use: the next chunk is compared with slot A again.
    log_error("VoiceID final embedding (version %d) failed: not registered", version);
    filled = 1;
    return false;
  }
  if (callback) {
    log_info("registered callback");
    // The callback receives the address of final_embedding as an integer. The vector keeps its
    // size from construction on, so the address holds until the registrar is destroyed.
    callback(0, 30, uint64_t(reinterpret_cast<uintptr_t>(final_embedding.data())));
  }
  registered = 1;
  log_info("VoiceID register success! registered flag [ %d ]", registered);
  return true;
}

SpeakerExtractionAutoRegisterStrategy::SpeakerExtractionAutoRegisterStrategy(QKGNA& m,
                                                                             const std::shared_ptr<QKGNAItem>& item) {
  const std::string folder = model_folder(item->model_path);
  // A type 13 or 20 item already in the module is reused instead of making a second engine;
  // borrowed_ then keeps the destructor from freeing that item's engine.
  for (const auto& it : m.gna_items) {
    if (it->model_type != 13 && it->model_type != 20) continue;
    ns_item_ = it;
    borrowed_ = true;
    log_info("QKGNAItem mode [%d]", it->model_type);
    break;
  }
  if (!ns_item_) {
    const std::string p1 = join_model_path(folder, "QOR_NS_DM_*.vpu");
    const std::string p2 = join_model_path(folder, "QOR_NS_DM_C.xml");
    const char* const patterns[2] = {p1.c_str(), p2.c_str()};
    ns_item_ = std::make_shared<QKGNAItem>();
    ns_item_->model_path = join_model_path(folder, find_first_model_file(2, patterns));
    ns_item_->model_type = kNsMode;
    ns_item_->engine = new_gna_inference_engine(ns_item_->model_path.c_str(), kNsMode);
  }
  item->linked_item = ns_item_;
  // A later type-30 item shares this strategy and so this engine.
  extra_link = ns_item_;

  const size_t N = size_t(std::max(1, m.mic_num)), F = size_t(std::max(1, m.frame_size));
  stash_.assign(N * F, 0.0f);
  handoff_.assign(size_t(kHandoffFrames) * kFrame, 0.0f);
  collection_.assign(size_t(kCollectionFrames) * kFrame, 0.0f);

  reg_.embedding_model_path =
      join_model_path(folder, find_model_file(join_model_path(folder, "QOR_EX_1T_750_EM_M*" + model_extension(folder))));
  log_info("speaker extraction model file path [ %s ]", reg_.embedding_model_path.c_str());
  reg_.two_stage_model_path = join_model_path(folder, find_model_file(join_model_path(folder, "QOR_EX_EM_V6_M.crypt")));
  // This file decides the version: with it, version 2 uses its path for the final extraction;
  // without it, init_version1 takes over. The library has to be loaded before that call, which
  // uses its init function.
  const bool two_stage = regular_file_exists(reg_.two_stage_model_path);
  log_info("speaker extraction 2-stage model file path [ %s ] exist [ %d ]", reg_.two_stage_model_path.c_str(),
           int(two_stage));
  reg_.version = 2;
  reg_.lib = load_voiceid_library();
  if (!two_stage)
    reg_.init_version1(join_model_path(folder, find_model_file(join_model_path(folder, "QOR_SE_DMIC_C.dat"))));

  reg_.callback = m.apo_callback;
  if (reg_.callback)
    log_info("init registered flag addr: [ %p ]", reinterpret_cast<void*>(reg_.callback));
  else
    log_info("init registered is nullptr");

  exit_event_ = platform::ipc::Event::create(false, false);
  data_event_ = platform::ipc::Event::create(false, false);
  // Started last, because the worker reads the events, the hand-off buffer and the registrar
  // without a lock.
  start_worker();
}

SpeakerExtractionAutoRegisterStrategy::~SpeakerExtractionAutoRegisterStrategy() {
  // The flag is cleared before the event is set, so a worker woken by either event sees the stop
  // and leaves.
  running_.store(false, std::memory_order_release);
  if (exit_event_) exit_event_->set();
  log_info("~SpeakerExtractionAutoRegisterStrategy : extractThread.join()");
  // The worker may be inside an extraction that reads the buffers below.
  if (extractThread.joinable()) extractThread.join();
  stash_ = {};
  handoff_ = {};
  collection_ = {};
  if (!borrowed_ && ns_item_ && ns_item_->engine) {
    free_gna_inference_engine(ns_item_->engine);
    ns_item_->engine = nullptr;
  }
  log_info("~SpeakerExtractionAutoRegisterStrategy : lib_loader.func_release");
  // The release function lives in the library, so this has to come before the unload.
  reg_.release();
  log_info("~SpeakerExtractionAutoRegisterStrategy");
  if (reg_.lib.handle) platform::free_library(reg_.lib.handle);
  reg_.lib = VoiceIdLibrary{};
}

void SpeakerExtractionAutoRegisterStrategy::start_worker() {
  // Without both events the worker could not be woken or stopped, so none is started. Clearing
  // running_ here and after a failed thread start lets a later init() try again.
  if (!exit_event_ || !data_event_) {
    running_.store(false, std::memory_order_release);
    return;
  }
  try {
    extractThread = std::thread(&SpeakerExtractionAutoRegisterStrategy::voiceid_worker, this);
  } catch (const std::system_error& e) {
    log_error("voice-ID worker thread not started: %s", e.what());
    running_.store(false, std::memory_order_release);
  }
}

void SpeakerExtractionAutoRegisterStrategy::init() {
  log_info("SpeakerExtractionAutoRegisterStrategy isLoaded...");
  if (running_.load(std::memory_order_acquire)) return;
  // A worker that has ended still leaves a joinable thread object, and assigning a new thread over
  // it would terminate the process, so it is joined first.
  if (extractThread.joinable()) {
    if (extractThread.get_id() == std::this_thread::get_id()) {
      log_error("the voice-ID worker cannot join itself");
      return;
    }
    extractThread.join();
  }
  running_.store(true, std::memory_order_release);
  start_worker();
}

void SpeakerExtractionAutoRegisterStrategy::voiceid_worker() {
  using namespace platform::ipc;
  while (reg_.registered == 0) {
    if (!running_.load(std::memory_order_acquire)) break;
    log_info("Thread in threadFlag = [%d]", int(running_.load(std::memory_order_relaxed)));
    Event* const events[2] = {data_event_.get(), exit_event_.get()};
    const uint32_t r = wait_any(events, 2, kInfinite);
    if (!running_.load(std::memory_order_acquire) || r != kWaitObject0) {
      log_info("thread exit...");
      break;
    }
    const bool waiting = notified_.load(std::memory_order_acquire);
    log_info("Rev SetEvent [%d], notified = [%d]", int(r - kWaitObject0), int(waiting));
    if (waiting) {
      log_info("process...");
      reg_.register_voiceid(handoff_.data());
      // Given back only after the registrar is done with the buffer: this release store pairs with
      // the acquire load in post_process, which may then overwrite it.
      notified_.store(false, std::memory_order_release);
    }
  }
  running_.store(false, std::memory_order_release);
  reg_.registered = 1;
  log_info("self-learning voiceid thread break...");
}

void SpeakerExtractionAutoRegisterStrategy::pre_process(QKGNA& m) {
  const size_t F = size_t(m.frame_size);
  int flag = 0, kind = 1;
  qorvak_inference_engine_process(ns_item_->engine, 0, m.mask.data(), m.spec_out.data(), m.view16k.data(), m.mic_num,
                                  kViewLen, &flag, &kind);
  // Clears the bins above the view. This also zeroes the slot that post_process reads as the voice
  // value, so a frame in which nothing writes it afterwards counts as unvoiced.
  std::fill(m.spec_out.begin() + kViewLen, m.spec_out.begin() + m.spec_len, 0.0f);
  float* out = m.out_block.data();
  qorvak_frequency_to_time(m.stfts[1], m.spec_out.data(), m.spec_len, out, nullptr);
  if (kind == 2 && m.samplerate == 48000)
    for (size_t i = 0; i < F; ++i) out[i] *= 3.0f;
  copy_channel_zero(m);
  std::memcpy(stash_.data(), out, sizeof(float) * stash_.size());
}

void SpeakerExtractionAutoRegisterStrategy::post_process(QKGNA& m, int frame_delay, int use_mask) {
  Strategy::post_process(m, frame_delay, use_mask);
  const float vad = m.spec_out[size_t(kViewLen)];
  log_info("vad_value = [%f]", double(vad));
  if (vad > kVoiced) {
    const int32_t n = collected_.load(std::memory_order_relaxed);
    // With 750 frames collected, the next voiced frame triggers the hand-over and is not stored
    // itself.
    if (n >= VoiceRegistrar::kChunkFrames) {
      // The worker may still read the previous chunk: the full collection
      // waits for the first voiced frame after it is done.
      if (!notified_.load(std::memory_order_acquire)) {
        std::memcpy(handoff_.data(), collection_.data(), sizeof(float) * collection_.size());
        // Set after the copy and before the event: the release store publishes the buffer, and a
        // worker that woke to a flag still false would skip the chunk.
        notified_.store(true, std::memory_order_release);
        if (data_event_) data_event_->set();
        collected_.store(0, std::memory_order_relaxed);
      }
    } else {
      std::memcpy(collection_.data() + size_t(n) * kFrame, m.out_block.data(), sizeof(float) * kFrame);
      collected_.store(n + 1, std::memory_order_relaxed);
    }
  }
  std::memcpy(m.out_block.data(), stash_.data(), sizeof(float) * stash_.size());
  copy_channel_zero(m);
}

}  // namespace qk::accelnr
