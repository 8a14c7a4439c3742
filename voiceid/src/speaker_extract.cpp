/*
 * Turns a recording, or samples already in memory, into a speaker embedding. A recording is
 * reduced to one channel in a private folder, then goes to the V5 engine, the V6 engine or the CPU
 * network, as g_extraction_mode says, and it counts only if the output.pcm left in that folder
 * holds 15 seconds at 16 kHz. Both constructors set that mode for the whole process, so building
 * one object redirects the others. Init and the free Run share one object behind a mutex, while
 * sv_extract_from_memory needs neither an object nor the mode.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "extractors.h"
#include "platform/paths.h"
#include "qorvak_voiceid.h"
#include "sv_entry.h"
#include "vid_log.h"
#include "wav_io.h"

using namespace qkvid;

namespace {

// The last constructed object decides the extractor of every object.
int g_extraction_mode = 1;

// Held by Init and the free Run for their whole length, so runs on the shared object happen one at
// a time.
std::mutex g_mutex;
QorvakSpeakerExtract* g_instance = nullptr;
// Takes the embedding length for the free Run, whose signature has no place to return it.
size_t g_size = 0;

// Frees the shared object when the process's static objects are destroyed; deleting null is
// harmless if Init never ran.
struct InstanceOwner {
  ~InstanceOwner() { delete g_instance; }
} g_owner;

int target_type(const std::string& model_path) { return v6_type_for_path(model_path); }

// "QOR_SE_DMIC_<digits>.dat": the two-microphone parameter files.
bool is_dmic_params_name(std::string_view name) {
  constexpr std::string_view kHead = "QOR_SE_DMIC_", kTail = ".dat";
  // The <= demands at least one digit: the head and tail take 16 characters, so a 16-character
  // name is refused and "QOR_SE_DMIC_1.dat" with 17 goes on. Without it, all_of over no digits
  // would answer true.
  if (name.size() <= kHead.size() + kTail.size() || name.substr(0, kHead.size()) != kHead ||
      name.substr(name.size() - kTail.size()) != kTail)
    return false;
  const std::string_view digits = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

QorvakSpeakerExtract::QorvakSpeakerExtract(std::string params_path) {
  SvParams* block = process_params();
  const bool loaded = load_sv_params(params_path, block);
  // Set after the load, which replaces only the data part of the block. With 2 the forward pass
  // scales the embedding to unit length, with 1 it leaves it as computed; the value is read on
  // each pass, so it holds for every handle used with this block.
  block->norm_type = is_dmic_params_name(platform::base_name(params_path)) ? 1 : 2;
  if (loaded) {
    // A failed load or init leaves handle_ empty; Run then gets false from sv_run_file. The
    // deleter is needed because a void pointer carries no type to delete by.
    if (void* h = sv_init(block)) handle_ = std::shared_ptr<void>(h, [](void* p) { sv_release(p); });
  }
  g_extraction_mode = 1;
  VID_LOG_OBJ(this, "QorvakSpeakerExtract construct success");
}

QorvakSpeakerExtract::QorvakSpeakerExtract(const char* json, int extraction_mode) {
  g_extraction_mode = extraction_mode;
  // With exceptions turned off, bad text gives a discarded document instead of a throw. The mode
  // set above stays in force even then, and model_path_ keeps its initial value.
  nlohmann::json doc = nlohmann::json::parse(json != nullptr ? json : "", nullptr, false);
  if (doc.is_discarded()) {
    VID_LOG_OBJ(this, "parse json failed!");
    return;
  }
  // A value that is not a string lets the type error out: the service
  // falls back to the parameter-file model on it.
  if (doc.is_object() && doc.contains("model_path")) model_path_ = doc["model_path"].get<std::string>();
}

QorvakSpeakerExtract::~QorvakSpeakerExtract() = default;

// The return value is the only sign of success: embedding and *size may already be written when
// the length check at the end refuses the recording. size must not be null, and embedding needs
// room for 192 floats in modes 5 and 6, 512 otherwise.
bool QorvakSpeakerExtract::Run(const wchar_t* wav, float* embedding, size_t* size) {
  VID_LOG_OBJ(this, "extract run begin x");
  const std::string path = wide_to_utf8(wav);
  int rate = GetSampleRate(path);
  VID_LOG_OBJ(this, "sample_rate %d", rate);
  // 44100 goes on as 48000, so past the next check the rate is either 16000 or 48000.
  if (rate == 44100) rate = 48000;
  if (rate != 16000 && rate != 48000) return false;
  VID_LOG_OBJ(this, "get sample rate %d", rate);
  // The recording's path comes from a client: the files go to a private
  // folder, never beside it.
  const std::string work = private_work_dir();
  if (work.empty()) {
    VID_LOG_OBJ(this, "no private work folder");
    return false;
  }
  const std::string single = get_single_channel(path, work);
  if (single.empty()) return false;

  bool made = false;
  // Read once, so that an object constructed elsewhere during this run cannot change the branch
  // halfway.
  const int mode = g_extraction_mode;
  if (mode == 5 || mode == 6) {
    const std::string out = resample_single_channel(single, rate);
    // 1501 frames of 160 samples. A shorter file leaves zeros at the end, a longer one is cut
    // there.
    std::vector<float> buf(240160, 0.0f);
    if (!out.empty()) {
      if (FILE* f = std::fopen(platform::native_path(out).c_str(), "rb")) {
        (void)std::fread(buf.data(), 4, buf.size(), f);
        std::fclose(f);
      }
    }
    if (mode == 5) {
      VID_LOG_OBJ(this, "input_data %f %f %f", buf[100], buf[101], buf[1002]);
      QorvakSpeakerEmbeddingV5 ext(model_path_.c_str());
      made = ext.extract_embedding(buf.data(), 1501, embedding) == 1;
      *size = 192;
      VID_LOG_OBJ(this, made ? "embedding made" : "no embedding made");
    } else {
      const int type = target_type(model_path_);
      VID_LOG_OBJ(this, "speaker extraction target number [ %d ]", type == 3 ? 3 : 1);
      QorvakSpeakerEmbeddingV6 ext(model_path_.c_str(), type);
      made = ext.extract_embedding(buf.data(), 1501, embedding) == 1;
      *size = 192;
      if (made) VID_LOG_OBJ(this, "extract embedding success.");
    }
  } else {
    auto* h = static_cast<SvHandle*>(handle_.get());
    if (h == nullptr) VID_LOG_OBJ(this, "no CPU model loaded");
    // The null handle is passed on: sv_run_file refuses it before touching any file.
    made = sv_run_file(h, single, rate, process_params(), embedding);
    *size = 512;
    VID_LOG_OBJ(this, "sv_run end");
  }

  const std::string out_path = work + "/output.pcm";
  FILE* f = std::fopen(out_path.c_str(), "rb");
  if (f == nullptr) {
    VID_LOG_OBJ(this, "validate single channel file failed");
    return false;
  }
  VID_LOG_OBJ(this, "validate single channel file success");
  std::fseek(f, 0, SEEK_END);
  const long bytes = std::ftell(f);
  std::fclose(f);
  // 15 s * 16000 samples * 4 bytes = 960000. A failed ftell gives -1 and is refused here too.
  if (bytes < 960000) {
    VID_LOG_OBJ(this, "size < 15 * 16000");
    return false;
  }
  // A long enough recording is not enough: no embedding, no voiceprint.
  if (!made) VID_LOG_OBJ(this, "no embedding was made");
  return made;
}

// Ignores g_extraction_mode and uses the V3 extractor, which takes the path of the resampled file
// instead of a buffer. The length is checked before the engine is made, so a short recording costs
// no model load.
bool QorvakSpeakerExtract::Run(const wchar_t* wav) {
  const std::string path = wide_to_utf8(wav);
  int rate = GetSampleRate(path);
  VID_LOG_OBJ(this, "sample_rate %d", rate);
  if (rate == 44100) rate = 48000;
  if (rate != 16000 && rate != 48000) return false;
  VID_LOG_OBJ(this, "get sample rate %d", rate);
  const std::string work = private_work_dir();
  if (work.empty()) return false;
  const std::string single = get_single_channel(path, work);
  if (single.empty()) return false;
  const std::string out = resample_single_channel(single, rate);
  const std::string out_path = work + "/output.pcm";
  FILE* f = out.empty() ? nullptr : std::fopen(out_path.c_str(), "rb");
  if (f == nullptr) {
    VID_LOG_OBJ(this, "open %s failed!", out_path.c_str());
    return false;
  }
  std::fseek(f, 0, SEEK_END);
  const long bytes = std::ftell(f);
  std::fclose(f);
  if (bytes < 960000) {
    VID_LOG_OBJ(this, "extract failed faile sample size %ld < ! 15 * 16000", bytes / 4);
    return false;
  }
  QorvakSpeakerEmbeddingV3 ext(model_path_.c_str());
  VID_LOG_OBJ(this, "model path [ %s ] \n reg path [ %s ]", model_path_.c_str(), out_path.c_str());
  const bool ok = ext.run(out_path);
  if (ok) VID_LOG_OBJ(this, "extract embedding success");
  return ok;
}

bool Init(const char* json) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The first successful call decides the model: later calls return true but their json is
  // ignored. If the constructor throws, g_instance stays null and a later call can try again.
  if (g_instance == nullptr) g_instance = new QorvakSpeakerExtract(json, 0);
  return true;
}

bool Run(const wchar_t* wav, float* embedding) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_instance == nullptr) return false;
  return g_instance->Run(wav, embedding, &g_size);
}

void sv_extract_from_memory(const char* model_path, const float* pcm, int sample_rate, int frames,
                            float* embedding, int type) {
  // The extractors hold at most 1502 frames.
  const int n = std::clamp(frames, 1, static_cast<int>(QorvakSpeakerEmbeddingV6::kMaxFrames));
  // n counts frames of 10 ms, 480 samples at 48 kHz or 160 at 16 kHz, and pcm must hold that many
  // for the clamped n: frames 0 still reads one frame, and 2000 reads 1502, or 720960 samples at
  // 48 kHz.
  std::vector<float> a48(static_cast<size_t>(n) * 480, 0.0f);
  std::vector<float> a16(static_cast<size_t>(n) * 160, 0.0f);
  if (pcm != nullptr && sample_rate == 48000) {
    std::memcpy(a48.data(), pcm, a48.size() * 4);
    resample_once(a48.data(), a48.size(), 48000, 16000, a16.data(), a16.size());
  } else if (pcm != nullptr && sample_rate == 16000) {
    std::memcpy(a16.data(), pcm, a16.size() * 4);
  }
  // With a null pcm or another rate the buffer stays silent and is still passed to the extractor.
  // Types other than 4, 5 and 6 leave embedding untouched.
  const std::string path = model_path != nullptr ? model_path : "";
  if (embedding != nullptr) {
    if (type == 4) {
      QorvakSpeakerEmbeddingV6 ext(path.c_str(), 0);
      ext.extract_embedding(a16.data(), static_cast<unsigned>(n), embedding);
    } else if (type == 5) {
      QorvakSpeakerEmbeddingV5 ext(path.c_str());
      ext.extract_embedding(a16.data(), static_cast<unsigned>(n), embedding);
    } else if (type == 6) {
      const int t = target_type(path);
      VID_LOG("speaker extraction target number [ %d ]", t == 3 ? 3 : 1);
      QorvakSpeakerEmbeddingV6 ext(path.c_str(), t);
      ext.extract_embedding(a16.data(), static_cast<unsigned>(n), embedding);
    }
  }
  VID_LOG("sv_extract_from_memory success");
}
