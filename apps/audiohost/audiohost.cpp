#include "audiohost.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "qorvak_voxpipe.h"

namespace audiohost {
namespace {

constexpr int kMaxMicChannels = 4;
constexpr int kMaxRefChannels = 2;
// The task engine moves audio in 10 ms blocks of at most 3840 samples
// (48 kHz with 8 channels); rates must give whole 10 ms blocks.
constexpr int kMaxBlockSamples = 3840;
constexpr int kMinRate = 8000;
constexpr int kMaxRate = 192000;
// An asynchronous task's caller stays at most this many blocks ahead of
// the worker, as a device that delivers in real time would.
constexpr int kMaxBacklogBlocks = 20;
// How long to wait for the worker's last output before giving up on it
// (a pipeline may hold back a partial frame for good).
constexpr auto kDrainTimeout = std::chrono::seconds(2);

struct SndFile {
  SNDFILE* f = nullptr;
  SF_INFO info{};
  ~SndFile() {
    if (f) sf_close(f);
  }
};

bool readInt(const nlohmann::json& obj, const char* key, int* out) {
  auto it = obj.find(key);
  if (it == obj.end() || !(it->is_number() || it->is_boolean())) return false;
  *out = it->is_boolean() ? (it->get<bool>() ? 1 : 0) : static_cast<int>(it->get<double>());
  return true;
}

bool openWav(const std::string& path, const char* what, SndFile* s, std::string* error) {
  s->f = sf_open(path.c_str(), SFM_READ, &s->info);
  if (!s->f) {
    *error = std::string("cannot read ") + what + " " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  return true;
}

bool rateUsable(int rate, int channels) {
  return rate >= kMinRate && rate <= kMaxRate && rate % 100 == 0 &&
         static_cast<long long>(rate) / 100 * channels <= kMaxBlockSamples;
}

double dbfs(double sumSquares, long long samples) {
  if (samples <= 0 || sumSquares <= 0) return -120.0;
  return std::max(-120.0, 10.0 * std::log10(sumSquares / static_cast<double>(samples)));
}

double sumSquares(const float* d, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(d[i]) * d[i];
  return s;
}

bool logFileOpen() {
  struct stat st;
  return ::stat(platform::native_path("C:\\QorvakTest\\log.txt").c_str(), &st) == 0;
}

}  // namespace

bool parseArgs(int argc, char** argv, Options* opt, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* dst) {
      if (i + 1 >= argc) {
        *error = "option " + a + " needs a value";
        return false;
      }
      *dst = argv[++i];
      return true;
    };
    if (a == "--pipeline") {
      if (!value(&opt->pipeline)) return false;
    } else if (a == "--mic") {
      if (!value(&opt->mic)) return false;
    } else if (a == "--ref") {
      if (!value(&opt->ref)) return false;
    } else if (a == "--out") {
      if (!value(&opt->out)) return false;
    } else if (a == "--block-ms") {
      std::string v;
      if (!value(&v)) return false;
      char* end = nullptr;
      long ms = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || ms <= 0 || ms > 1000) {
        *error = "--block-ms needs a positive number of milliseconds, got '" + v + "'";
        return false;
      }
      opt->blockMs = static_cast<int>(ms);
    } else if (a == "--async") {
      opt->async = true;
    } else {
      *error = "unknown argument '" + a + "'";
      return false;
    }
  }
  if (opt->pipeline.empty() || opt->mic.empty() || opt->out.empty()) {
    *error = "--pipeline, --mic and --out are required";
    return false;
  }
  // Blocks are whole 10 ms units; a synchronous task takes one or two at a
  // time, an asynchronous one any number.
  const int maxMs = opt->async ? 100 : 20;
  if (opt->blockMs % 10 != 0 || opt->blockMs > maxMs) {
    *error = "--block-ms must be 10" + std::string(opt->async ? " to 100 in steps of 10" : " or 20") +
             " for " + (opt->async ? "an asynchronous" : "a synchronous") + " task";
    return false;
  }
  return true;
}

bool run(const Options& opt, Summary* summary, std::string* error) {
  // Pipeline document: its formats must match the recordings.
  std::ifstream docFile(opt.pipeline, std::ios::binary);
  if (!docFile) {
    *error = "cannot read pipeline document " + opt.pipeline;
    return false;
  }
  std::stringstream docText;
  docText << docFile.rdbuf();
  const std::string doc = docText.str();
  nlohmann::json parsed = nlohmann::json::parse(doc, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    *error = "pipeline document " + opt.pipeline + " is not a JSON object";
    return false;
  }
  int docRate = 0, docMic = 0, docRef = 0;
  auto common = parsed.find("common_param");
  if (common == parsed.end() || !common->is_object() || !readInt(*common, "samplerate", &docRate) ||
      !readInt(*common, "mic_num", &docMic) || !readInt(*common, "ref_num", &docRef)) {
    *error = "pipeline document " + opt.pipeline +
             " lacks common_param samplerate, mic_num or ref_num";
    return false;
  }

  SndFile mic, ref;
  if (!openWav(opt.mic, "microphone recording", &mic, error)) return false;
  const int rate = mic.info.samplerate;
  const int C = mic.info.channels;
  if (C < 1 || C > kMaxMicChannels) {
    *error = opt.mic + " has " + std::to_string(C) + " channels; 1 to 4 are supported";
    return false;
  }
  if (!rateUsable(rate, C)) {
    *error = opt.mic + ": sample rate " + std::to_string(rate) +
             " Hz is not usable (whole 10 ms blocks of at most 3840 samples, 8000 to 192000 Hz)";
    return false;
  }
  if (docMic != C) {
    *error = "pipeline takes " + std::to_string(docMic) + " microphone channels, " + opt.mic +
             " has " + std::to_string(C);
    return false;
  }
  int R = 0;
  if (!opt.ref.empty()) {
    if (!openWav(opt.ref, "reference recording", &ref, error)) return false;
    R = ref.info.channels;
    if (R < 1 || R > kMaxRefChannels) {
      *error = opt.ref + " has " + std::to_string(R) + " channels; 1 or 2 are supported";
      return false;
    }
    if (ref.info.samplerate != rate) {
      *error = "sample rates differ: " + opt.mic + " " + std::to_string(rate) + " Hz, " + opt.ref +
               " " + std::to_string(ref.info.samplerate) + " Hz";
      return false;
    }
    if (ref.info.frames != mic.info.frames) {
      *error = "lengths differ: " + opt.mic + " " + std::to_string(mic.info.frames) + " frames, " +
               opt.ref + " " + std::to_string(ref.info.frames) + " frames";
      return false;
    }
    if (docRef != R) {
      *error = "pipeline takes " + std::to_string(docRef) + " reference channels, " + opt.ref +
               " has " + std::to_string(R);
      return false;
    }
  }

  SF_INFO outInfo{};
  outInfo.samplerate = rate;
  outInfo.channels = C;
  outInfo.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SndFile out;
  out.f = sf_open(opt.out.c_str(), SFM_WRITE, &outInfo);
  if (!out.f) {
    *error = "cannot write " + opt.out + ": " + sf_strerror(nullptr);
    return false;
  }

  const std::string key = "qorvak_audiohost_" + std::to_string(::getpid());
  void* task = qorvak_new_qktask(key.c_str(), opt.async ? 1 : 0);
  if (!task) {
    *error = "cannot create a pipeline task";
    return false;
  }
  // The library logs every frame; without its log file (the debug folder)
  // those lines would bury this program's output.
  if (!logFileOpen()) qorvak_set_enable_log(task, 0);
  qorvak_set_samplerate(task, rate);
  qorvak_set_channels(task, C);
  qorvak_set_far_samplerate(task, rate);
  qorvak_set_far_channels(task, R);
  qorvak_reset_pipeline(task, doc.c_str());
  qorvak_clean_buffer(task, 0);

  const long long total = mic.info.frames;
  const size_t blockFrames = static_cast<size_t>(rate) / 1000 * static_cast<size_t>(opt.blockMs);
  std::vector<float> nearBuf(blockFrames * C), farBuf(blockFrames * std::max(R, 1)),
      outBuf(blockFrames * C);
  double inSq = 0, outSq = 0;
  long long written = 0, delivered = 0, blocks = 0;
  auto emit = [&](const float* d, long long frames) {
    frames = std::min(frames, total - delivered);
    if (frames <= 0) return;
    sf_writef_float(out.f, d, frames);
    outSq += sumSquares(d, static_cast<size_t>(frames) * C);
    delivered += frames;
  };
  auto collect = [&]() {
    int got = qorvak_read_buffer(task, outBuf.data(), outBuf.size(), nullptr, false);
    emit(outBuf.data(), got / C);
    return got;
  };

  const auto start = std::chrono::steady_clock::now();
  while (written < total) {
    const long long frames = std::min<long long>(static_cast<long long>(blockFrames), total - written);
    std::fill(nearBuf.begin(), nearBuf.end(), 0.0f);
    sf_readf_float(mic.f, nearBuf.data(), frames);
    inSq += sumSquares(nearBuf.data(), static_cast<size_t>(frames) * C);
    if (R > 0) {
      std::fill(farBuf.begin(), farBuf.end(), 0.0f);
      sf_readf_float(ref.f, farBuf.data(), frames);
    }
    if (!opt.async) {
      qorvak_audio_process_float(task, nearBuf.data(), nearBuf.size(), R > 0 ? farBuf.data() : nullptr,
                                 R > 0 ? blockFrames * R : 0, outBuf.data());
      emit(outBuf.data(), frames);
    } else {
      if (R > 0) qorvak_write_farend_audio(task, farBuf.data(), blockFrames * R);
      qorvak_write_audio(task, nearBuf.data(), nearBuf.size());
      collect();
      while ((written + frames - delivered) > kMaxBacklogBlocks * static_cast<long long>(blockFrames)) {
        if (collect() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    written += frames;
    ++blocks;
  }
  if (opt.async) {
    auto lastProgress = std::chrono::steady_clock::now();
    while (delivered < total && std::chrono::steady_clock::now() - lastProgress < kDrainTimeout) {
      if (collect() > 0)
        lastProgress = std::chrono::steady_clock::now();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::fill(outBuf.begin(), outBuf.end(), 0.0f);
    while (delivered < total) emit(outBuf.data(), static_cast<long long>(blockFrames));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  qorvak_delete_qktask(&task);

  summary->frames = total;
  summary->rate = rate;
  summary->channels = C;
  summary->blocks = blocks;
  summary->seconds = seconds;
  summary->rtf = total > 0 ? seconds / (static_cast<double>(total) / rate) : 0.0;
  summary->inDbfs = dbfs(inSq, total * C);
  summary->outDbfs = dbfs(outSq, total * C);
  return true;
}

std::string formatSummary(const Options& opt, const Summary& s) {
  char line[256];
  std::snprintf(line, sizeof line,
                "frames=%lld rate=%d channels=%d blocks=%lld mode=%s rtf=%.4f in=%.1f dBFS out=%.1f dBFS",
                s.frames, s.rate, s.channels, s.blocks, opt.async ? "async" : "sync", s.rtf,
                s.inDbfs, s.outDbfs);
  return line;
}

}  // namespace audiohost
