// The skeleton every pipeline module of the engine-wrapping and small
// processing modules is built on:
//  - ModuleSkeleton: the module object's common part. It keeps a copy of
//    the ModuleConfig, sizes the frame buffers from it, loads one or two
//    inputs, runs the module's frame routine (timed when the timing marker
//    existed at creation), passes the near input through when the format
//    is not supported, writes channel 0 to every output channel, stores
//    "output" and writes the dumps.
//  - the parameter reads: one scope (the member named after the module,
//    else the module's fallback) and typed reads that log what they store;
//  - create_dump_file, log_param_summary and run_timed_frame for modules
//    that drive their frames themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FrameBuffer.h"
#include "JsonParams.h"
#include "ModuleConfig.h"
#include "log.h"

namespace qk::common {

// ---- Marker folders and dumps -------------------------------------------

// True when the file or folder named by a Windows path ("D:/tmp/test/x")
// exists under the state root.
bool marker_exists(const char* windows_path);

// Opens "<folder><name>_<object address>.pcm" (folder a Windows path such
// as "D:/tmp/test/") for writing, emptied, and logs "create dump file[%p]
// [path=%s]". Null when it cannot be opened. The path is never cut.
FILE* create_dump_file(const char* folder, const char* name, const void* object);

// Appends n floats; a null file is skipped.
void dump_floats(FILE* file, const float* data, int n);

// ---- Timing report ------------------------------------------------------

// One pair per module library (a static in the module's own source),
// shared by all its instances; safe to update from several threads.
struct ElapseTotals {
  std::atomic<uint64_t> ticks{0};   // 100 ns units
  std::atomic<uint32_t> frames{0};
};

// Calls frame(); when `on`, times it, adds it to `totals` and at every
// `every`-th frame of the library logs at DEBUG
// "[<tag>] elapse time sum=%f,avg=%f,frameCount = %d".
uint64_t elapse_now_ticks();
void elapse_add(ElapseTotals& totals, const char* tag, uint64_t ticks, uint32_t every);

template <typename Frame>
void run_timed_frame(ElapseTotals& totals, bool on, const char* tag, Frame&& frame, uint32_t every = 1000) {
  if (!on) {
    frame();
    return;
  }
  const uint64_t t0 = elapse_now_ticks();
  frame();
  elapse_add(totals, tag, elapse_now_ticks() - t0, every);
}

// ---- Parameters ---------------------------------------------------------

// Where a module looks for its keys when the text has no member named
// after it: nowhere, or at the top level (the module passes its own key
// names, prefixed or not).
enum class ParamFallback { kNone, kTopLevel };

// The object the keys are read from: doc[module_name] when doc is an
// object holding that member, else the fallback. Null when there is none,
// and (with a WARN) when that member is not an object.
const nlohmann::json* param_scope(const nlohmann::json& doc, const std::string& module_name,
                                  ParamFallback fallback);

// Reads scope[key] into target and logs "%s:%s" (key, stored value) at
// DEBUG. Numbers and true/false are accepted for every type (flags and
// integers from reals by truncation, saturated to the type's range). An
// absent key, or a null scope, leaves target alone (false). A value of
// another JSON type leaves target alone and logs a WARN naming the module.
bool read_param(const nlohmann::json* scope, const char* key, bool& target, const char* module);
bool read_param(const nlohmann::json* scope, const char* key, int32_t& target, const char* module);
bool read_param(const nlohmann::json* scope, const char* key, int8_t& target, const char* module);
bool read_param(const nlohmann::json* scope, const char* key, uint8_t& target, const char* module);
bool read_param(const nlohmann::json* scope, const char* key, float& target, const char* module);
bool read_param(const nlohmann::json* scope, const char* key, std::string& target, const char* module);

// The keyword modules' run-time counter: "kws_frame_count" inside the
// module's own member of a parameter text (a text not naming the module is
// passed over without parsing). False when absent; a text that is not JSON
// is logged as a WARN.
bool read_kws_frame_count(const char* text, const std::string& module_name, uint32_t& count);

// ---- Microphone delay lines ---------------------------------------------

// The longest microphone delay line a module builds, in ms.
inline constexpr int32_t kMaxAddDelayMs = 1000;

// aec_addDelayms as a module's delay lines take it: a negative value gives
// 0, one above kMaxAddDelayMs gives kMaxAddDelayMs (the lines are
// allocated from it), each with a WARN naming the module.
int32_t usable_add_delay_ms(int32_t ms, const char* module);

// A real setting limited to lo..hi: a value outside (or not a number)
// gives the nearest bound (lo for NaN), with a WARN naming the module and
// the key.
float usable_in_range(float value, float lo, float hi, const char* key, const char* module);

// Delays `mics` microphone frames of `frame` samples (planar in `in`)
// through their lines into `out`. Each line is the delay plus one frame
// long and holds its samples oldest first, so the frame read from its
// start is (line length - frame) samples old, also when that is not a
// whole number of frames.
template <typename T>
void delay_mic_frames(std::vector<T>* lines, int mics, int frame, const T* in, T* out) {
  const size_t n = static_cast<size_t>(frame);
  for (int m = 0; m < mics; ++m) {
    T* line = lines[m].data();
    const size_t keep = lines[m].size() - n;
    std::memmove(line, line + n, keep * sizeof(T));
    std::memcpy(line + keep, in + static_cast<size_t>(m) * n, n * sizeof(T));
    std::memcpy(out + static_cast<size_t>(m) * n, line, n * sizeof(T));
  }
}

// ---- Parameter summary --------------------------------------------------

namespace detail {
void append_value(std::string& out, bool v);
void append_value(std::string& out, int8_t v);
void append_value(std::string& out, uint8_t v);
void append_value(std::string& out, int32_t v);
void append_value(std::string& out, uint32_t v);
void append_value(std::string& out, int64_t v);
void append_value(std::string& out, float v);
void append_value(std::string& out, double v);
void log_summary(const char* label, const char* names, const std::string& values);
}  // namespace detail

// One DEBUG line "%s , %s : %s": the label, the literal list of names and
// the values in the same order, each followed by one blank (integers and
// flags in decimal, reals with six decimals).
template <typename... Values>
void log_param_summary(const char* label, const char* names, const Values&... values) {
  std::string text;
  (detail::append_value(text, values), ...);
  detail::log_summary(label, names, text);
}

// ---- Module object ------------------------------------------------------

// What a module fixes about its skeleton: a constant of the module, which
// the module object refers to for its whole life.
struct SkeletonSetup {
  const char* library;        // the module's own library name: the store's module name
  const char* tag;            // label of the timing report
  const char* elapse_marker;  // Windows path; null: no timing report
  const char* dump_marker;    // Windows path; null: no dumps
  const char* dump_folder;    // Windows folder of the dump files, ending in '/'
  const char* dump_names[3];  // in_near, in_far, output
  int inputs;                 // dependencies a frame reads: 1 (near) or 2 (near, far)
  uint32_t report_every;      // timing report interval in frames (0: 1000)
};

class ModuleSkeleton {
 public:
  // Clears the dumps and flags, looks for the markers, opens the dumps,
  // copies the configuration and sizes the frame buffers from it. A module
  // entry that declares fewer inputs than the module reads, or an input
  // that is not float data, is logged at ERROR and makes every frame pass
  // the near input through (silence when there is no usable near input). The module then checks its format (set_format_ok).
  ModuleSkeleton(const ModuleConfig& config, const SkeletonSetup& spec, ElapseTotals& totals);
  virtual ~ModuleSkeleton();  // closes the dump files
  ModuleSkeleton(const ModuleSkeleton&) = delete;
  ModuleSkeleton& operator=(const ModuleSkeleton&) = delete;

  // One frame: load, timed frame routine, store "output".
  void run(FrameBuffer** fb, uint32_t frame_index);

  const ModuleConfig& config() const { return config_; }
  bool format_ok() const { return format_ok_ && inputs_ok_; }
  bool inputs_ok() const { return inputs_ok_; }
  bool elapse_on() const { return elapse_on_; }
  bool dump_on() const { return dump_on_; }

 protected:
  // The module's own processing, called only when format_ok(): from
  // near_frame() (and far_frame()) into channel 0 of out_frame(). The
  // skeleton copies channel 0 to the other channels afterwards, unless
  // the module writes every output channel itself.
  virtual void process_frame() = 0;
  virtual bool writes_every_channel() const { return false; }

  void set_format_ok(bool ok) { format_ok_ = ok; }

  float* near_frame() { return near_.data(); }
  float* far_frame() { return far_.data(); }
  float* out_frame() { return out_.data(); }
  int mic_num() const { return mics_; }
  int ref_num() const { return refs_; }
  int frame_size() const { return frame_; }
  int near_len() const { return near_len_; }  // first dependency's samples per channel
  int far_len() const { return far_len_; }    // second dependency's

 private:
  void frame_routine();
  bool load(FrameBuffer* fb, int input, float* dest, int channels, uint32_t frame_index);

  ModuleConfig config_;
  const SkeletonSetup& spec_;
  ElapseTotals& totals_;
  FILE* dump_in_near_ = nullptr;
  FILE* dump_in_far_ = nullptr;
  FILE* dump_output_ = nullptr;
  bool elapse_on_ = false;
  bool dump_on_ = false;
  bool format_ok_ = true;
  bool inputs_ok_ = true;
  bool near_ok_ = false;  // the near input can be loaded (and passed through)
  int mics_ = 0, refs_ = 0, frame_ = 0, near_len_ = 0, far_len_ = 0;
  std::vector<float> near_, far_, out_;
};

}  // namespace qk::common
