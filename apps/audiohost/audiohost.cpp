#include "audiohost.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "ModuleManager.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "apo_host.h"
#include "input_file.h"
#include "output_file.h"
#include "platform/com.h"
#include "task_library.h"
#include "wav_writer.h"

namespace audiohost {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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
// A worker that delivers nothing for this long while input is queued has
// stopped; the run fails instead of waiting for ever.
constexpr auto kStallTimeout = std::chrono::seconds(5);
// After the recording ends, blocks of silence push out what the pipeline
// still holds (resampler and frame latency), at most this many.
constexpr int kMaxFlushBlocks = 50;
// Distinct library messages of a successful run printed as warnings; the
// rest are counted (a module may warn every frame).
constexpr size_t kMaxLibraryWarnings = 20;
// A buffer of the APO modes holds at most this many frames (a second at 65536 Hz).
constexpr long kMaxApoFrames = 65536;
constexpr const char* kLogPath = "C:\\QorvakTest\\log.txt";

// Bound by run() before any task or log call.
TaskLibrary g_lib;

struct SndFile {
  SNDFILE* f = nullptr;
  SF_INFO info{};
  ~SndFile() {
    if (f) sf_close(f);
  }
};

// A whole number of common_param, read as the module host reads it: a
// JSON integer, a floating number truncated toward zero (with a warning
// naming the member in *warnings) or a boolean as 0 or 1. Absent: false,
// *why empty when the member is optional; false with *why saying what is
// wrong with it otherwise.
bool readCount(const nlohmann::json& obj, const char* key, bool required, int* out, std::string* why,
               std::vector<std::string>* warnings) {
  why->clear();
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) *why = std::string("lacks common_param ") + key;
    return false;
  }
  std::string shown = it->dump();
  if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
  if (it->is_boolean()) {
    *out = it->get<bool>() ? 1 : 0;
    return true;
  }
  if (!it->is_number()) {
    *why = std::string("common_param ") + key + " is " + it->type_name() + " " + shown + ", not a number";
    return false;
  }
  const double v = std::trunc(it->get<double>());
  if (!(v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())) {
    *why = std::string("common_param ") + key + " " + shown + " is out of range";
    return false;
  }
  *out = static_cast<int>(v);
  if (it->is_number_float() && v != it->get<double>())
    warnings->push_back(std::string("common_param ") + key + " " + shown + " is not a whole number; " +
                        std::to_string(*out) + " is used, as the module host reads it");
  return true;
}

bool rateUsable(int rate);

// What the host itself can tell of a pipeline document before the task
// engine builds it, each in one line: the formats it must match and the
// values no recording could run with. What it reads otherwise than written
// goes to *warnings.
bool checkDocument(const nlohmann::json& doc, const std::string& path, int* rate, int* mic, int* ref,
                   std::vector<std::string>* warnings, std::string* error) {
  const std::string named = "pipeline document " + path;
  auto common = doc.find("common_param");
  if (common == doc.end() || !common->is_object()) {
    *error = named + (common == doc.end() ? " lacks common_param"
                                          : std::string(": common_param is ") + common->type_name() + ", not an object");
    return false;
  }
  std::vector<std::string> read;
  std::string why;
  if (!readCount(*common, "samplerate", true, rate, &why, &read) || !readCount(*common, "mic_num", true, mic, &why, &read) ||
      !readCount(*common, "ref_num", true, ref, &why, &read)) {
    *error = named + (why.rfind("lacks", 0) == 0 ? " " : ": ") + why;
    return false;
  }
  if (!rateUsable(*rate)) {
    *error = named + ": common_param samplerate " + std::to_string(*rate) +
             " Hz is not usable (8000 to 192000 Hz, giving whole 10 ms blocks)";
    return false;
  }
  if (*mic < 1) {
    *error = named + ": common_param mic_num " + std::to_string(*mic) + " is below 1; a recording has 1 to " +
             std::to_string(kMaxMicChannels) + " microphone channels";
    return false;
  }
  if (*ref < 0) {
    *error = named + ": common_param ref_num " + std::to_string(*ref) + " is below 0; a reference has 0 to " +
             std::to_string(kMaxRefChannels) + " channels";
    return false;
  }
  int outNum = *mic;
  if (!readCount(*common, "out_num", false, &outNum, &why, &read) && !why.empty()) {
    *error = named + ": " + why;
    return false;
  }
  // The output node writes the microphone channels; out_num only names
  // how many of them carry the result.
  if (outNum < 1 || outNum > *mic) {
    *error = named + ": common_param out_num " + std::to_string(outNum) + " does not fit its " +
             std::to_string(*mic) + " microphone channels (1 to " + std::to_string(*mic) + ")";
    return false;
  }
  // The task moves float samples: "f32". The module host reads any other
  // value as "i16", which would name a format the document never gave.
  auto io = doc.find("io_desc");
  if (io != doc.end() && io->is_object()) {
    auto type = io->find("data_type");
    if (type != io->end() && !(type->is_string() && type->get<std::string>() == "f32")) {
      std::string shown = type->dump();
      if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
      *error = named + ": io_desc data_type " + shown + " is not supported; the task moves float samples (\"f32\")";
      return false;
    }
  }
  for (const std::string& w : read) warnings->push_back(named + ": " + w);
  return true;
}

bool openWav(const std::string& path, const char* what, SndFile* s, std::string* error) {
  const int fd = openRegularInput(path, what, error);
  if (fd < 0) return false;
  s->f = sf_open_fd(fd, SFM_READ, &s->info, 1);  // owns fd from here, also when it fails
  if (!s->f) {
    *error = std::string("cannot read ") + what + " " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  return true;
}

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Frames the data chunk of a RIFF/WAVE header promises; -1 for other files
// and for a length left open (0 or 0xFFFFFFFF, as streaming writers do).
// The reader silently shortens a truncated file to what it holds; this
// tells how much is missing.
long long promisedWavFrames(const std::string& path) {
  std::string ignored;
  const int fd = openRegularInput(path, "recording", &ignored);
  if (fd < 0) return -1;
  std::ifstream f("/proc/self/fd/" + std::to_string(fd), std::ios::binary);
  ::close(fd);
  unsigned char h[12];
  if (!f.read(reinterpret_cast<char*>(h), 12) || std::memcmp(h, "RIFF", 4) != 0 ||
      std::memcmp(h + 8, "WAVE", 4) != 0)
    return -1;
  long long blockAlign = 0;
  for (int chunk = 0; chunk < 64; ++chunk) {
    unsigned char c[8];
    if (!f.read(reinterpret_cast<char*>(c), 8)) return -1;
    const uint32_t size = le32(c + 4);
    if (std::memcmp(c, "data", 4) == 0) {
      if (blockAlign <= 0 || size == 0 || size == 0xFFFFFFFFu) return -1;
      return static_cast<long long>(size) / blockAlign;
    }
    std::streamoff skip = static_cast<std::streamoff>(size) + (size & 1);
    if (std::memcmp(c, "fmt ", 4) == 0) {
      unsigned char fmt[16];
      if (size < 16 || !f.read(reinterpret_cast<char*>(fmt), 16)) return -1;
      blockAlign = fmt[12] | fmt[13] << 8;
      skip -= 16;
    }
    if (!f.seekg(skip, std::ios::cur)) return -1;
  }
  return -1;
}

// A document over the module host's limit; 0 when it is not one.
unsigned long long oversize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const auto bytes = static_cast<unsigned long long>(st.st_size);
  return bytes > QK_MAX_PIPELINE_DOCUMENT_BYTES ? bytes : 0;
}

std::string oversizeText(const char* what, const std::string& path, unsigned long long bytes) {
  return std::string(what) + " " + path + " has " + std::to_string(bytes) +
         " bytes; documents over 4 MB (" + std::to_string(QK_MAX_PIPELINE_DOCUMENT_BYTES) +
         " bytes) are refused";
}

bool rateUsable(int rate) { return rate >= kMinRate && rate <= kMaxRate && rate % 100 == 0; }

// The module a message of the form "[name] ..." comes from; empty for others.
std::string moduleOf(const std::string& message) {
  if (message.empty() || message[0] != '[') return {};
  const size_t close = message.find("] ");
  if (close == std::string::npos || close < 2) return {};
  const std::string name = message.substr(1, close - 1);
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return {};
  return name;
}

// When the task engine says that module M could not be loaded and M itself
// said why, those reasons are the message.
void keepModuleReasons(std::vector<std::string>* messages) {
  static const std::string kPrefix = "pipeline cannot run: module ", kSuffix = " could not be loaded";
  std::string module;
  for (const std::string& m : *messages)
    if (m.rfind(kPrefix, 0) == 0 && m.size() > kPrefix.size() + kSuffix.size() &&
        m.compare(m.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
      module = m.substr(kPrefix.size(), m.size() - kPrefix.size() - kSuffix.size());
  if (module.empty()) return;
  std::vector<std::string> own, refusal;
  for (const std::string& m : *messages)
    if (moduleOf(m) == module) {
      own.push_back(m);
      // The line that says why it was not made, when there is one.
      if (m.find("] cannot create the module: ") != std::string::npos) refusal.push_back(m);
    }
  if (!refusal.empty()) *messages = std::move(refusal);
  else if (!own.empty()) *messages = std::move(own);
}

// Modules that said they pass the audio through unprocessed (a missing
// model, for one), in the order they said it.
std::vector<std::string> passedThrough(const std::vector<std::string>& messages) {
  std::vector<std::string> modules;
  for (const std::string& m : messages) {
    const std::string name = moduleOf(m);
    if (!name.empty() && m.find("passes through unprocessed") != std::string::npos &&
        std::find(modules.begin(), modules.end(), name) == modules.end())
      modules.push_back(name);
  }
  return modules;
}

// Checks that the output names no input (also through a link) and is a
// regular file or absent; target: the file to replace.
bool resolveOutput(const Options& opt, std::string* target, mode_t* mode, std::string* error) {
  return checkOutput(opt.out,
                     {{"--mic", opt.mic}, {"--ref", opt.ref}, {"--pipeline", opt.pipeline}, {"--params", opt.params}},
                     target, mode, error);
}

// Collects the library's WARN, ERROR and FATAL messages while the task is
// set up and run, whole (a message may span several lines: the module
// host quotes a pretty-printed document in its parse-error line). With the
// debug folder the library writes its log file and the lines are read back
// from it; without it they go to a temporary stream at WARN and above, and
// afterwards the library is silenced as before (its per-frame lines would
// bury this program's output).
class LibraryLog {
 public:
  ~LibraryLog() { finish(); }

  void begin() {
    path_ = platform::native_path(kLogPath);
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      offset_ = st.st_size;
      return;
    }
    tmp_ = std::tmpfile();
    if (!tmp_) return;
    fd_ = ::fileno(tmp_);
    g_lib.log_set_quiet(0);
    g_lib.log_set_level(LOG_WARN);
    g_lib.log_add_fp(tmp_, LOG_WARN);
  }

  // The messages logged since the last call, without their time and
  // origin, each once, in order.
  std::vector<std::string> collect() {
    std::vector<std::string> out;
    if (fd_ < 0) return out;
    g_lib.log_flush();
    if (tmp_) std::fflush(tmp_);
    std::string text;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, offset_);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      offset_ += n;
    }
    parse(text, &out);
    return out;
  }

  // Stops collecting; the library stays silent without its debug folder.
  void finish() {
    if (tmp_) {
      g_lib.log_set_quiet(1);
      g_lib.log_add_fp(nullptr, 0);  // returns once every queued line is written
      std::fclose(tmp_);
      tmp_ = nullptr;
    } else if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  // The module loader logs these at ERROR on every load, failed or not.
  static bool routine(const std::string& msg) {
    return msg.rfind("~LoadLibraryIMP", 0) == 0 || msg.rfind("load dll : ", 0) == 0;
  }

  // "YYYY-MM-DD hh:mm:ss.mmm [pid][tid][LEVEL] [file][line] message": a
  // line that does not start so continues the message before it.
  static bool startsRecord(const std::string& line) {
    static const char kShape[] = "dddd-dd-dd dd:dd:dd.ddd [";
    if (line.size() < sizeof kShape - 1) return false;
    for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
    }
    return true;
  }

  void parse(const std::string& text, std::vector<std::string>* out) {
    std::istringstream lines(text);
    std::string line;
    bool keep = false;  // the current record is one to report
    auto close = [&]() {
      if (keep && !routine(current_) && std::find(seen_.begin(), seen_.end(), current_) == seen_.end()) {
        seen_.push_back(current_);
        out->push_back(current_);
      }
      keep = false;
      current_.clear();
    };
    while (std::getline(lines, line)) {
      if (!startsRecord(line)) {
        if (keep) current_ += "\n" + line;
        continue;
      }
      close();
      size_t at = std::string::npos;
      for (const char* level : {"[WARN] ", "[ERROR] ", "[FATAL] "})
        if ((at = line.find(level)) != std::string::npos) {
          at += std::strlen(level);
          break;
        }
      if (at == std::string::npos) continue;
      const size_t origin = line.find("] ", at);  // after "[file][line"
      current_ = origin == std::string::npos ? line.substr(at) : line.substr(origin + 2);
      keep = true;
    }
    // A record may continue in a later read only when cut mid-line, which
    // a flushed log never is.
    close();
  }

  std::string path_;
  int fd_ = -1;
  off_t offset_ = 0;
  std::FILE* tmp_ = nullptr;
  std::string current_;
  std::vector<std::string> seen_;
};

// The module host quotes the document text in its parse-error line; the
// user has the file, so the line names it instead.
std::string withDocumentNamed(std::string msg, const std::string& doc, const std::string& name) {
  const size_t end = msg.find("] parse error [");
  if (msg.empty() || msg[0] != '[' || end == std::string::npos) return msg;
  std::string quoted = msg.substr(1, end - 1);
  if (quoted.size() >= 3 && quoted.compare(quoted.size() - 3, 3, "...") == 0) quoted.resize(quoted.size() - 3);
  if (quoted.empty() || doc.compare(0, quoted.size(), quoted) != 0) return msg;
  return "[" + name + msg.substr(end);
}

// Continuation lines of a message are indented under its first line.
std::string indented(const std::string& msg, const char* indent) {
  std::string out;
  for (char c : msg) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

// Owns the task handle.
struct Task {
  void* h = nullptr;
  ~Task() {
    if (h) g_lib.delete_qktask(&h);
  }
};

}  // namespace

std::string usage() {
  return "usage: qorvak_audiohost --pipeline DOC.json --mic MIC.wav [--ref REF.wav] --out OUT.wav\n"
         "                        [--params PARAMS.json] [--block-ms 10|20] [--async]\n"
         "       qorvak_audiohost --apo --endpoint ID [--mode MODE] [--init 80|88|56] [--frames N]\n"
         "                        [--mic MIC.wav] --out OUT.wav [--clsid ID] [--fast]\n"
         "       qorvak_audiohost --apo-scene SCENE.json [--fast]\n"
         "       qorvak_audiohost --help\n"
         "Runs a microphone recording (1 to 4 channels, 8000 to 192000 Hz in whole 10 ms blocks of at\n"
         "most 3840 samples) through a pipeline document, with the echo reference REF.wav when the\n"
         "document takes reference channels, and writes OUT.wav in the recording's format.\n"
         "With --apo, runs the APO registered for the endpoint (or class --clsid) as the audio engine\n"
         "does, in real time unless --fast, over MIC.wav or the endpoint's wav; MODE is DEFAULT, RAW,\n"
         "COMMUNICATIONS, SPEECH, MEDIA, MOVIE or NOTIFICATION. --apo-scene runs the streams and\n"
         "events of a scene. Standard output carries one summary line per stream.\n"
         "OUT.wav must be a regular file or absent (devices such as /dev/null are refused) and\n"
         "never one of the inputs; it is replaced only when the run succeeds. Documents over 4 MB\n"
         "are refused. Exit code 0: processed; 1: the run failed (also when the output holds NaN\n"
         "or infinite samples); 2: bad command line.\n";
}

bool parseArgs(int argc, char** argv, Options* opt, std::string* error) {
  std::vector<std::string> apoOnly, pipelineOnly;  // options seen that belong to one mode
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      opt->help = true;
      return true;
    }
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
    } else if (a == "--params") {
      if (!value(&opt->params)) return false;
    } else if (a == "--mic") {
      if (!value(&opt->mic)) return false;
    } else if (a == "--ref") {
      if (!value(&opt->ref)) return false;
    } else if (a == "--out") {
      if (!value(&opt->out)) return false;
    } else if (a == "--block-ms") {
      std::string v;
      if (!value(&v)) return false;
      // The task takes each block's size as its caller's 10 ms size; only a
      // block of two 10 ms units at once keeps the rate as it is.
      if (v != "10" && v != "20") {
        *error = "--block-ms must be 10 or 20 (a task takes one 10 ms block or two at once), got '" + v + "'";
        return false;
      }
      opt->blockMs = std::atoi(v.c_str());
    } else if (a == "--async") {
      opt->async = true;
    } else if (a == "--apo") {
      opt->apo = true;
    } else if (a == "--apo-scene") {
      if (!value(&opt->scene)) return false;
    } else if (a == "--fast") {
      opt->fast = true;
    } else if (a == "--endpoint" || a == "--mode" || a == "--clsid" || a == "--init" || a == "--frames") {
      std::string v;
      if (!value(&v)) return false;
      apoOnly.push_back(a);
      if (a == "--endpoint") {
        opt->endpoint = v;
      } else if (a == "--mode") {
        GUID g{};
        if (!apo::parseMode(v, &g)) {
          *error = "--mode must be DEFAULT, RAW, COMMUNICATIONS, SPEECH, MEDIA, MOVIE, NOTIFICATION or a mode id, got '" + v + "'";
          return false;
        }
        opt->mode = v;
      } else if (a == "--clsid") {
        GUID g{};
        if (!platform::com::parse_guid(v, &g)) {
          *error = "--clsid must be a class id such as {0099058B-5D54-4EDF-944D-E8187363997A}, got '" + v + "'";
          return false;
        }
        opt->clsid = v;
      } else if (a == "--init") {
        if (v != "80" && v != "88" && v != "56") {
          *error = "--init must be 80, 88 or 56 (the initialisation block's size), got '" + v + "'";
          return false;
        }
        opt->init = std::atoi(v.c_str());
      } else {
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || n < 1 || n > kMaxApoFrames) {
          *error = "--frames must be a number of frames from 1 to " + std::to_string(kMaxApoFrames) + ", got '" + v + "'";
          return false;
        }
        opt->frames = static_cast<int>(n);
      }
    } else {
      *error = "unknown argument '" + a + "'";
      return false;
    }
    if (a == "--ref" || a == "--params" || a == "--block-ms" || a == "--async") pipelineOnly.push_back(a);
  }
  if (opt->apo || !opt->scene.empty()) {
    if (opt->apo && !opt->scene.empty()) {
      *error = "--apo and --apo-scene exclude each other";
      return false;
    }
    const char* mode = opt->apo ? "--apo" : "--apo-scene";
    if (!opt->pipeline.empty()) {
      *error = std::string("--pipeline and ") + mode + " exclude each other: " + mode +
               " runs the APO an endpoint names, --pipeline a pipeline document";
      return false;
    }
    if (!pipelineOnly.empty()) {
      *error = pipelineOnly.front() + " belongs to --pipeline; it is refused with " + mode;
      return false;
    }
    if (!opt->scene.empty() && (!apoOnly.empty() || !opt->mic.empty() || !opt->out.empty())) {
      *error = "--apo-scene takes its streams from the scene; only --fast may go with it";
      return false;
    }
    if (opt->apo && (opt->endpoint.empty() || opt->out.empty())) {
      *error = "--apo needs --endpoint and --out";
      return false;
    }
    return true;
  }
  if (!apoOnly.empty() || opt->fast) {
    *error = (apoOnly.empty() ? std::string("--fast") : apoOnly.front()) + " belongs to --apo";
    return false;
  }
  if (opt->pipeline.empty() || opt->mic.empty() || opt->out.empty()) {
    *error = "--pipeline, --mic and --out are required";
    return false;
  }
  return true;
}

bool run(const Options& opt, Summary* summary, std::string* error) {
  // Pipeline document: its formats must match the recordings.
  std::string doc;
  if (const auto bytes = oversize(opt.pipeline)) {
    *error = oversizeText("pipeline document", opt.pipeline, bytes);
    return false;
  }
  if (!readDocument(opt.pipeline, "pipeline document", QK_MAX_PIPELINE_DOCUMENT_BYTES, &doc, error))
    return false;
  nlohmann::json parsed;
  if (!parseObject(doc, "pipeline document " + opt.pipeline, &parsed, error)) return false;
  int docRate = 0, docMic = 0, docRef = 0;
  if (!checkDocument(parsed, opt.pipeline, &docRate, &docMic, &docRef, &summary->warnings, error)) return false;
  std::string params;
  if (!opt.params.empty()) {
    if (const auto bytes = oversize(opt.params)) {
      *error = oversizeText("parameter document", opt.params, bytes);
      return false;
    }
    if (!readDocument(opt.params, "parameter document", QK_MAX_PIPELINE_DOCUMENT_BYTES, &params, error))
      return false;
    nlohmann::json p;
    if (!parseObject(params, "parameter document " + opt.params, &p, error)) return false;
  }

  SndFile mic, ref;
  if (!openWav(opt.mic, "microphone recording", &mic, error)) return false;
  const int rate = mic.info.samplerate;
  const int C = mic.info.channels;
  if (C < 1 || C > kMaxMicChannels) {
    *error = opt.mic + " has " + std::to_string(C) + " channels; 1 to 4 are supported";
    return false;
  }
  if (!rateUsable(rate)) {
    *error = opt.mic + ": sample rate " + std::to_string(rate) +
             " Hz is not usable (8000 to 192000 Hz, giving whole 10 ms blocks)";
    return false;
  }
  if (static_cast<long long>(rate) / 100 * C > kMaxBlockSamples) {
    // The task engine's queues and frame buffers hold 10 ms of 8 channels
    // at 48 kHz.
    *error = opt.mic + ": " + std::to_string(C) + " channels at " + std::to_string(rate) + " Hz make " +
             std::to_string(static_cast<long long>(rate) / 100 * C) +
             " samples per 10 ms block; the task engine takes at most " + std::to_string(kMaxBlockSamples) +
             " (up to 96000 Hz with 4 channels, 192000 Hz with 2)";
    return false;
  }
  if (docMic != C) {
    *error = "pipeline takes " + std::to_string(docMic) + " microphone channels, " + opt.mic +
             " has " + std::to_string(C);
    return false;
  }
  int R = 0;
  if (opt.ref.empty() && docRef > 0) {
    *error = "pipeline takes " + std::to_string(docRef) + " reference channels, none given (--ref)";
    return false;
  }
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

  if (!bindTaskLibrary(&g_lib, error)) return false;
  std::string target;
  mode_t mode = 0;
  if (!resolveOutput(opt, &target, &mode, error)) return false;
  OutputFile outFile;
  const int fd = outFile.open(target, mode, error);
  if (fd < 0) return false;
  WavWriter out;
  if (!out.open(fd, rate, C, outputFormat(mic.info.format), error)) {
    *error = opt.out + ": " + *error;
    return false;
  }

  const std::string key = "qorvak_audiohost_" + std::to_string(::getpid());
  LibraryLog libraryLog;
  libraryLog.begin();
  Task task;
  task.h = g_lib.new_qktask(key.c_str(), opt.async ? 1 : 0);
  bool started = false;
  if (task.h) {
    g_lib.set_samplerate(task.h, rate);
    g_lib.set_channels(task.h, C);
    g_lib.set_far_samplerate(task.h, rate);
    g_lib.set_far_channels(task.h, R);
    g_lib.reset_pipeline(task.h, doc.c_str());
    started = g_lib.start_task(task.h);
  }
  std::vector<std::string> libraryMessages = libraryLog.collect();
  for (std::string& m : libraryMessages) m = withDocumentNamed(m, doc, opt.pipeline);
  if (!task.h) {
    *error = "cannot create a pipeline task";
    return false;
  }
  if (!started) {
    // The task engine's own summary says only that the document failed;
    // the module host's lines before it say why.
    const std::string generic = "pipeline cannot run: the pipeline document could not be built";
    // Nor does the module host's closing line, which follows its reason.
    for (const char* closing : {generic.c_str(), "please give legal json format!"})
      if (libraryMessages.size() > 1)
        libraryMessages.erase(std::remove(libraryMessages.begin(), libraryMessages.end(), std::string(closing)),
                              libraryMessages.end());
    // A module that could not be made names itself and its reason; the
    // task engine's summary of it says less.
    keepModuleReasons(&libraryMessages);
    *error = "the pipeline of " + opt.pipeline + " could not be built";
    if (libraryMessages.size() == 1 && libraryMessages.front().find('\n') == std::string::npos) {
      *error += ": " + libraryMessages.front();
      return false;
    }
    // Every message of the failed build: the first is rarely the reason.
    if (!libraryMessages.empty()) *error += "; the task engine reports:";
    for (const std::string& m : libraryMessages) *error += "\n  " + indented(m, "  ");
    return false;
  }
  if (!params.empty()) g_lib.set_module_parameter(task.h, params.c_str());
  g_lib.clean_buffer(task.h, 0);
  // As the audio engine's service, the host names its process in the
  // "Audiosrv" record, so the service notices a restarted engine. A record
  // left by an ended host names no running process.
  platform::proc::set_service_process("Audiosrv", ::getpid(), true);

  const long long promised = mic.info.frames;
  const size_t blockFrames = static_cast<size_t>(rate) * static_cast<size_t>(opt.blockMs) / 1000;
  std::vector<float> nearBuf(blockFrames * C), farBuf(blockFrames * std::max(R, 1)),
      outBuf(blockFrames * C);
  double inSq = 0, outSq = 0;
  long long written = 0, delivered = 0, blocks = 0, inNonFinite = 0, outNonFinite = 0;
  long long firstNonFinite = -1;  // output frame
  bool refShort = false;
  std::string writeError;
  // Output beyond the frames read (latency flushed with silence) is cut.
  auto emit = [&](const float* d, long long frames) {
    frames = std::min(frames, written - delivered);
    if (frames <= 0 || !writeError.empty()) return;
    if (!out.write(d, static_cast<size_t>(frames), &writeError)) return;
    const long long before = outNonFinite;
    outSq += sumSquares(d, static_cast<size_t>(frames) * C, &outNonFinite);
    if (before == 0 && outNonFinite > 0) {
      for (long long i = 0; i < frames * C && firstNonFinite < 0; ++i)
        if (!std::isfinite(d[i])) firstNonFinite = delivered + i / C;
    }
    delivered += frames;
  };
  auto collect = [&]() {
    int got = g_lib.read_buffer(task.h, outBuf.data(), outBuf.size(), nullptr, false);
    emit(outBuf.data(), got / C);
    return got;
  };
  auto stalled = [&](Clock::time_point since) { return Clock::now() - since > kStallTimeout; };
  auto writeBlock = [&]() {
    if (R > 0) g_lib.write_farend_audio(task.h, farBuf.data(), blockFrames * R);
    g_lib.write_audio(task.h, nearBuf.data(), nearBuf.size());
  };

  const auto start = Clock::now();
  while (written < promised) {
    const long long want = std::min<long long>(static_cast<long long>(blockFrames), promised - written);
    std::fill(nearBuf.begin(), nearBuf.end(), 0.0f);
    const long long frames = sf_readf_float(mic.f, nearBuf.data(), want);
    if (frames <= 0) break;
    inSq += sumSquares(nearBuf.data(), static_cast<size_t>(frames) * C, &inNonFinite);
    if (R > 0) {
      std::fill(farBuf.begin(), farBuf.end(), 0.0f);
      if (sf_readf_float(ref.f, farBuf.data(), frames) < frames && !refShort) {
        refShort = true;
        summary->warnings.push_back(opt.ref + ": the file ends before its header says; the reference is silent from frame " +
                                    std::to_string(written) + " on");
      }
    }
    written += frames;
    ++blocks;
    if (!opt.async) {
      const int n = g_lib.audio_process_float(task.h, nearBuf.data(), nearBuf.size(),
                                               R > 0 ? farBuf.data() : nullptr, R > 0 ? blockFrames * R : 0,
                                               outBuf.data());
      if (n != static_cast<int>(nearBuf.size())) {
        *error = "the task took " + std::to_string(n) + " of " + std::to_string(nearBuf.size()) +
                 " samples of block " + std::to_string(blocks);
        return false;
      }
      emit(outBuf.data(), frames);
    } else {
      writeBlock();
      collect();
      auto progress = Clock::now();
      while (written - delivered > kMaxBacklogBlocks * static_cast<long long>(blockFrames)) {
        if (collect() > 0) {
          progress = Clock::now();
        } else if (stalled(progress)) {
          *error = "the task stopped delivering output after " + std::to_string(delivered) + " of " +
                   std::to_string(written) + " frames";
          return false;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
    if (!writeError.empty()) break;
    if (frames < want) break;
  }
  const long long declared = std::max(promised, promisedWavFrames(opt.mic));
  if (written < declared) {
    summary->warnings.push_back(opt.mic + ": the file is shorter than its header says: " + std::to_string(written) +
                                " of " + std::to_string(declared) + " frames read and processed");
  }
  if (opt.async && writeError.empty()) {
    std::fill(nearBuf.begin(), nearBuf.end(), 0.0f);
    std::fill(farBuf.begin(), farBuf.end(), 0.0f);
    int flushed = 0;
    auto progress = Clock::now();
    while (delivered < written && writeError.empty()) {
      if (collect() > 0) {
        progress = Clock::now();
      } else if (stalled(progress)) {
        *error = "the task stopped delivering output after " + std::to_string(delivered) + " of " +
                 std::to_string(written) + " frames";
        return false;
      } else {
        if (flushed < kMaxFlushBlocks) {
          writeBlock();
          ++flushed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  if (!writeError.empty()) {
    *error = opt.out + ": " + writeError;
    return false;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // What the modules warned of while the run went on (a parameter they
  // ignored, input they cleaned), once each.
  for (const std::string& m : libraryLog.collect()) libraryMessages.push_back(m);
  libraryLog.finish();
  g_lib.delete_qktask(&task.h);
  summary->passedThrough = passedThrough(libraryMessages);
  for (size_t i = 0; i < libraryMessages.size() && i < kMaxLibraryWarnings; ++i)
    summary->warnings.push_back(indented(libraryMessages[i], "  "));
  if (libraryMessages.size() > kMaxLibraryWarnings)
    summary->warnings.push_back(std::to_string(libraryMessages.size() - kMaxLibraryWarnings) +
                                " more messages of the task engine are not shown");
  if (outNonFinite > 0) {
    // A module that hands on NaN or infinities from finite input is broken;
    // no caller could use that output.
    *error = "the pipeline's output holds " + std::to_string(outNonFinite) +
             " non-finite samples (NaN or infinity), the first at frame " + std::to_string(firstNonFinite) +
             "; " + opt.out + " was not written";
    return false;
  }

  if (!out.finish(error)) {
    *error = opt.out + ": " + *error;
    return false;
  }
  if (!outFile.commit(out.fd(), error)) return false;
  out.close();

  summary->frames = written;
  summary->rate = rate;
  summary->channels = C;
  summary->blocks = blocks;
  summary->seconds = seconds;
  summary->rtf = written > 0 ? seconds / (static_cast<double>(written) / rate) : 0.0;
  summary->inDbfs = dbfs(inSq, written * C - inNonFinite);
  summary->outDbfs = dbfs(outSq, written * C);
  return true;
}

std::string formatSummary(const Options& opt, const Summary& s) {
  // Below 10 ms of audio the time is the set-up's, not the processing's.
  char rtf[32] = "n/a";
  if (s.rate > 0 && s.frames * 100 >= s.rate) std::snprintf(rtf, sizeof rtf, "%.4f", s.rtf);
  char line[256];
  std::snprintf(line, sizeof line, "frames=%lld rate=%d channels=%d blocks=%lld mode=%s rtf=%s in=%s out=%s",
                s.frames, s.rate, s.channels, s.blocks, opt.async ? "async" : "sync", rtf,
                levelText(s.inDbfs).c_str(), levelText(s.outDbfs).c_str());
  std::string text = line;
  if (!s.passedThrough.empty()) {
    text += " (passed through:";
    for (const std::string& m : s.passedThrough) text += " " + m;
    text += ")";
  }
  return text;
}

}  // namespace audiohost
