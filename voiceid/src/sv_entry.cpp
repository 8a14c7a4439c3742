/*
 * Feeds audio to the CPU network and wraps its state in the opaque handle that callers hold. Both
 * audio paths fill the state's 16 kHz buffer, scale it by its peak, compute the features and run
 * the forward pass, in that order, because each step works in place on buffers of the state. One
 * handle can therefore serve only one call at a time. sv_init and sv_release bracket the life of
 * that state.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/files.h"
#include "platform/paths.h"
#include "qorvak_voiceid.h"
#include "sv_entry.h"
#include "vid_log.h"
#include "wav_io.h"

namespace qkvid {

// Built on first use and never deleted, so it stays valid whatever the order in which static
// objects are destroyed.
SvParams* process_params() {
  static SvParams* block = new SvParams{};
  return block;
}

namespace {

void peak_normalise(float* s, size_t n) {
  float m = 0.0f;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(s[i]));
  // The floor prevents a division by zero on silence and limits the gain to 1000: a peak of 0.5
  // becomes 1.0, a peak of 0.0005 only 0.5.
  const float d = std::max(0.001f, m);
  for (size_t i = 0; i < n; ++i) s[i] /= d;
}

}  // namespace

bool sv_run_file(SvHandle* h, const std::string& pcm_path, int sample_rate, const SvParams* params,
                 float* embedding) {
  if (h == nullptr || h->state == nullptr || params == nullptr) return false;
  FILE* f = std::fopen(platform::native_path(pcm_path).c_str(), "rb");
  if (f == nullptr) {
    std::printf("%s\n", "音频文件打开失败!");
    return false;
  }
  SvModelState* st = h->state;
  float* a16 = sv_audio16(st);
  float* a48 = sv_audio48(st);
  std::memset(sv_features(st), 0, sizeof(float) * (kSvMaxFrames + 2) * 161);
  int d = 0;
  if (sample_rate == 48000) {
    size_t pos = 0;
    // A frame spans two hops, so the first read takes 960 samples and each later one adds 480. d
    // counts complete frames; 2400 samples give 960 + 3 * 480, so d = 4.
    size_t want = 960;
    while (d < kSvMaxFrames && std::fread(a48 + pos, 4, want, f) == want) {
      pos += want;
      want = 480;
      ++d;
    }
    std::fclose(f);
    const size_t in = static_cast<size_t>(d + 1) * 480;
    std::memset(a16, 0, sizeof(float) * kSvAudio16);
    resample_once(a48, in, 48000, 16000, a16, static_cast<size_t>(d + 1) * 160);
  } else if (sample_rate == 16000) {
    size_t pos = 0;
    size_t want = 320;
    while (d < kSvMaxFrames && std::fread(a16 + pos, 4, want, f) == want) {
      pos += want;
      want = 160;
      ++d;
    }
    std::fclose(f);
  } else {
    std::fclose(f);
  }
  // d frames cover d + 1 hops. Exactly 15 s at 48 kHz, 720000 samples, gives d = 1499 and 240000
  // samples here, the 960000 bytes that Run asks of output.pcm.
  const size_t count = static_cast<size_t>(d + 1) * 160;
  peak_normalise(a16, count);
  const std::string folder = folder_of_path(pcm_path);
  const std::string out_path = folder.empty() ? std::string("output.pcm") : folder + "/output.pcm";
  // Failing to write this copy does not stop the pass; the result speaks for the network alone.
  if (FILE* o = platform::open_nofollow(platform::native_path(out_path), "wb")) {
    std::fwrite(a16, 4, count, o);
    std::fclose(o);
  }
  sv_compute_features(st, d, params);
  return sv_model_forward(st, d, params, embedding);
}

}  // namespace qkvid

using namespace qkvid;

void* sv_init(const void* params) {
  SvModelState* st = sv_model_create(static_cast<const SvParams*>(params));
  if (st == nullptr) {
    VID_LOG("sv_init failed: no model over this parameter block");
    return nullptr;
  }
  SvHandle* h = new (std::nothrow) SvHandle{st};
  // The handle would have owned the state, so without one it has to be freed here.
  if (h == nullptr) sv_model_destroy(st);
  VID_LOG("sv_init");
  return h;
}

// Drops the result: after a failure embedding simply keeps its old contents.
void sv_run(void* handle, const wchar_t* pcm_path, int sample_rate, const void* params, float* embedding) {
  sv_run_file(static_cast<SvHandle*>(handle), wide_to_utf8(pcm_path), sample_rate,
              static_cast<const SvParams*>(params), embedding);
}

int sv_release(void* handle) {
  SvHandle* h = static_cast<SvHandle*>(handle);
  if (h != nullptr) {
    sv_model_destroy(h->state);
    delete h;
  }
  return VID_LOG("sv_release");
}

// Reads a fixed 15 s from pcm: 720000 floats at 48 kHz or 240000 at 16 kHz.
int sv_extract_from_memory_v1(void* handle, const float* pcm, int sample_rate, int frames, const void* params,
                              float* embedding) {
  SvHandle* h = static_cast<SvHandle*>(handle);
  const SvParams* p = static_cast<const SvParams*>(params);
  if (h == nullptr || h->state == nullptr || p == nullptr || pcm == nullptr || embedding == nullptr ||
      (sample_rate != 48000 && sample_rate != 16000)) {
    return VID_LOG("sv_extract_from_memory_v1 refused: rate %d", sample_rate);
  }
  float* a16 = sv_audio16(h->state);
  // The whole area is cleared so that nothing from an earlier call reaches
  // the last frame.
  std::memset(a16, 0, sizeof(float) * kSvAudio16);
  if (sample_rate == 48000) {
    resample_once(pcm, 720000, 48000, 16000, a16, 240000);
  } else {
    std::memcpy(a16, pcm, sizeof(float) * 240000);
  }
  // 1500 frames need 1501 hops, 240160 samples. The audio fills 240000, and the last hop is the
  // silence cleared above.
  peak_normalise(a16, 240160);
  sv_compute_features(h->state, 1500, p);
  if (!sv_model_forward(h->state, 1500, p, embedding)) return VID_LOG("sv_extract_from_memory_v1 failed");
  return VID_LOG("sv_extract_from_memory_v1 success");
}
