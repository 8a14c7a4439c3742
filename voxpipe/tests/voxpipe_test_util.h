// Helpers shared by the task-engine tests: pipeline documents, signals,
// level and frequency measures, and a log capture.
#pragma once
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "log.h"

namespace vptest {

constexpr double kPi = 3.14159265358979323846;

struct DocSpec {
  int rate = 48000;
  int mic = 2;
  int ref = 0;
  int frameMs = 10;
  const char* dataType = "f32";
  // Extra module entries (JSON objects) between input and output.
  std::string modules;
  // What the output node reads.
  std::string outputDepend = "input.mic.float.0";

  DocSpec& at(int r) { rate = r; return *this; }
  DocSpec& mics(int n) { mic = n; return *this; }
  DocSpec& refs(int n) { ref = n; return *this; }
  DocSpec& frame(int ms) { frameMs = ms; return *this; }
  DocSpec& type(const char* t) { dataType = t; return *this; }
  DocSpec& out(const std::string& d) { outputDepend = d; return *this; }
};

inline std::string doc(const DocSpec& s) {
  std::string d = "{\"common_param\":{\"samplerate\":" + std::to_string(s.rate) +
                  ",\"mic_num\":" + std::to_string(s.mic) + ",\"ref_num\":" +
                  std::to_string(s.ref) + ",\"ori_frame_ms\":" + std::to_string(s.frameMs) +
                  ",\"fb_scale_factor\":1,\"fb_item_scale_factor\":1},"
                  "\"io_desc\":{\"data_type\":\"" + s.dataType +
                  "\",\"mic_input_file\":\"\",\"ref_input_file\":\"\",\"output_file\":\"\"},"
                  "\"modules_params\":[{\"module_name\":\"input\",\"module_frame_ms\":" +
                  std::to_string(s.frameMs) + ",\"depend\":[\"\"],\"output\":[\"mic\",\"ref\"]},";
  if (!s.modules.empty()) d += s.modules + ",";
  d += "{\"module_name\":\"output\",\"module_frame_ms\":" + std::to_string(s.frameMs) +
       ",\"depend\":[\"" + s.outputDepend + "\"],\"output\":[]}]}";
  return d;
}

// input -> a gain plug-in (frame ms, gain) -> output. The plug-in is
// test_gain unless named (test_block holds or spins frames).
inline std::string gainDoc(int rate, int mic, int moduleMs, double gain, int ref = 0,
                           const char* module = "test_gain", int spinUs = 0) {
  DocSpec s;
  s.rate = rate;
  s.mic = mic;
  s.ref = ref;
  char m[512];
  std::snprintf(m, sizeof m,
                "{\"module_name\":\"%s\",\"module_frame_ms\":%d,\"depend\":[\"input.mic.float.0\"],"
                "\"output\":[\"out\"],\"param\":{\"%s\":{\"gain\":%g,\"spin_us\":%d}}}",
                module, moduleMs, module, gain, spinUs);
  s.modules = m;
  s.outputDepend = std::string(module) + ".out.float.0";
  return doc(s);
}

// A test hook of a plug-in the task engine has loaded (null when it is not
// loaded).
template <typename Fn>
Fn pluginHook(const std::string& binDir, const char* plugin, const char* hook) {
  void* lib = dlopen((binDir + "/" + plugin + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return nullptr;
  auto fn = reinterpret_cast<Fn>(dlsym(lib, hook));
  dlclose(lib);  // the task engine's own reference keeps it loaded
  return fn;
}

// Interleaved sine on every channel (channel c shifted by c radians so
// channels differ).
inline std::vector<float> sine(double freq, int rate, int channels, size_t frames,
                               double amp = 0.5, size_t startFrame = 0) {
  std::vector<float> v(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      v[i * channels + c] =
          static_cast<float>(amp * std::sin(2 * kPi * freq * double(i + startFrame) / rate + c));
  return v;
}

// Distinct values per sample so that any shift or mix-up shows.
inline std::vector<float> ramp(size_t n, float start = 1.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + float(i % 100000) * 1e-5f;
  return v;
}

inline std::vector<float> channel(const std::vector<float>& inter, int channels, int c,
                                  size_t skipFrames = 0) {
  std::vector<float> out;
  for (size_t i = skipFrames * channels + c; i < inter.size(); i += channels) out.push_back(inter[i]);
  return out;
}

inline double rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return v.empty() ? 0 : std::sqrt(s / v.size());
}

// Frequency from the count of rising zero crossings, interpolated.
inline double frequency(const std::vector<float>& v, int rate) {
  double first = -1, last = -1;
  int n = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i - 1] < 0 && v[i] >= 0) {
      double t = (i - 1) + v[i - 1] / (v[i - 1] - v[i]);
      if (first < 0) first = t;
      last = t;
      ++n;
    }
  }
  if (n < 2) return 0;
  return (n - 1) * double(rate) / (last - first);
}

// Sends the process-wide log to a temporary file while alive.
class LogCapture {
 public:
  explicit LogCapture(int level = LOG_DEBUG) {
    fp_ = tmpfile();
    log_set_quiet(0);
    log_set_level(level);
    log_add_fp(fp_, 0);
  }
  ~LogCapture() {
    log_add_fp(nullptr, 0);
    log_set_level(LOG_WARN);
    if (fp_) fclose(fp_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    log_flush();
    fflush(fp_);
    long end = ftell(fp_);
    std::string out(size_t(end > 0 ? end : 0), '\0');
    rewind(fp_);
    out.resize(fread(out.data(), 1, out.size(), fp_));
    fseek(fp_, 0, SEEK_END);
    return out;
  }
  bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  size_t count(const std::string& needle) const {
    std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }
  void clear() {
    log_flush();
    fflush(fp_);
    if (ftruncate(fileno(fp_), 0) == 0) rewind(fp_);
  }

 private:
  FILE* fp_ = nullptr;
};

// Quiets the per-frame lines for tests that do not read the log.
struct QuietLog {
  QuietLog() { log_set_level(LOG_WARN); }
};

}  // namespace vptest
