/*
 * Supplies the shared base of the pipeline modules: marker and dump files, frame timing, typed
 * parameter reads and the module object itself. The constructor settles everything a frame depends
 * on, namely the markers, the input checks and the buffer sizes. Each run then loads the inputs
 * into those buffers, lets the frame routine process them or pass the near input through, and
 * stores the result. Parameter reads go from a scope lookup through a type check to a saturated
 * store, and leave the target alone when they fail. The timing totals belong to the caller and are
 * updated atomically, because several module objects can share them.
 */
#include "Utils.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <limits>

#include "JsonParams.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace qk::common {

bool marker_exists(const char* windows_path) {
  // A null path counts as an absent marker, which is how a module without timing report or dumps
  // switches them off.
  if (!windows_path) return false;
  struct stat st;
  return ::stat(platform::native_path(windows_path).c_str(), &st) == 0;
}

FILE* create_dump_file(const char* folder, const char* name, const void* object) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", object);
  // The object's address keeps the files of two live instances of one module apart.
  const std::string path = platform::native_path(std::string(folder) + name + "_" + address + ".pcm");
  FILE* f = platform::open_nofollow(path, "wb");
  log_debug("create dump file[%p] [path=%s]", static_cast<void*>(f), path.c_str());
  return f;
}

void dump_floats(FILE* file, const float* data, int n) {
  if (!file || n <= 0) return;
  std::fwrite(data, sizeof(float), static_cast<size_t>(n), file);
}

uint64_t elapse_now_ticks() {
  // The steady clock never runs backwards, so the difference of two readings cannot wrap below
  // zero as an unsigned number.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint64_t>(ns.count()) / 100u;
}

void elapse_add(ElapseTotals& totals, const char* tag, uint64_t ticks, uint32_t every) {
  // fetch_add returns the old value, so the own share is added again to get the total including
  // this frame. The two counters are updated separately, so with several threads the sum may
  // already hold a frame the count does not, and the average is approximate.
  const uint64_t sum = totals.ticks.fetch_add(ticks, std::memory_order_relaxed) + ticks;
  const uint32_t count = totals.frames.fetch_add(1, std::memory_order_relaxed) + 1;
  // Zero has to be replaced before the remainder below, which would otherwise divide by zero.
  if (every == 0) every = 1000;
  if (count % every != 0) return;
  // 10,000 ticks of 100 ns make one millisecond: 2,500,000 ticks over 1000 frames are logged as a
  // sum of 250 and an average of 0.25.
  const double sum_ms = static_cast<double>(sum) / 1e4;
  log_debug("[%s] elapse time sum=%f,avg=%f,frameCount = %d", tag, sum_ms, sum_ms / count, static_cast<int>(count));
}

// ---- Parameters ---------------------------------------------------------

int32_t usable_add_delay_ms(int32_t ms, const char* module) {
  if (ms < 0) {
    log_warn("[%s] aec_addDelayms = %d is negative, 0 used", module, ms);
    return 0;
  }
  if (ms > kMaxAddDelayMs) {
    log_warn("[%s] aec_addDelayms = %d is too large, %d used", module, ms, kMaxAddDelayMs);
    return kMaxAddDelayMs;
  }
  return ms;
}

float usable_in_range(float value, float lo, float hi, const char* key, const char* module) {
  // NaN fails both comparisons here and also the one against hi below, so it ends up as lo.
  if (value >= lo && value <= hi) return value;
  const float used = value > hi ? hi : lo;
  log_warn("[%s] %s = %g is outside %g..%g, %g used", module, key, static_cast<double>(value),
           static_cast<double>(lo), static_cast<double>(hi), static_cast<double>(used));
  return used;
}

bool read_kws_frame_count(const char* text, const std::string& module_name, uint32_t& count) {
  // The substring test only saves parsing; the name may also occur elsewhere in the text, so the
  // section lookup below still decides. On every false return count keeps its value.
  if (!text || std::strstr(text, module_name.c_str()) == nullptr) return false;
  nlohmann::json doc;
  if (!parse_module_params(text, doc, module_name.c_str())) return false;
  const nlohmann::json* member = module_section(doc, module_name);
  if (!member) return false;
  int32_t value = 0;
  if (!read_param(member, "kws_frame_count", value, module_name.c_str())) return false;
  count = static_cast<uint32_t>(value);
  return true;
}

const nlohmann::json* param_scope(const nlohmann::json& doc, const std::string& module_name,
                                  ParamFallback fallback) {
  if (!doc.is_object()) return nullptr;
  // Once the member exists the fallback is out of play: a member that is not an object does not
  // send the reads to the top level.
  if (doc.contains(module_name)) return module_section(doc, module_name);
  return fallback == ParamFallback::kTopLevel ? &doc : nullptr;
}

namespace {

// The value of scope[key] when it is a number or a boolean; null when the
// key is absent. Another type is logged and counts as absent.
const nlohmann::json* numeric(const nlohmann::json* scope, const char* key, const char* module) {
  if (!scope || !scope->is_object()) return nullptr;
  auto it = scope->find(key);
  if (it == scope->end()) return nullptr;
  if (it->is_number() || it->is_boolean()) return &*it;
  log_warn("[%s] %s has a wrong type, kept the default: %s", module ? module : "", key, it->dump().c_str());
  return nullptr;
}

// Number or boolean as a double; NaN cannot come from JSON text.
double as_double(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return v.get<double>();
}

// Brings each accepted JSON value to int64_t first and then clamps it to the target type. For a
// uint8_t target 300 becomes 255, and -3.7 is cut to -3 and then raised to 0.
template <typename Int>
bool read_int(const nlohmann::json* scope, const char* key, Int& target, const char* module) {
  const nlohmann::json* v = numeric(scope, key, module);
  if (!v) return false;
  int64_t x;
  // The library's integer test is also true for unsigned values, so these are excluded here and
  // get their own branch.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    x = v->get<int64_t>();
  } else if (v->is_number_unsigned()) {
    // An unsigned value above the int64_t maximum is saturated before the cast, which would
    // otherwise turn it negative.
    x = v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : int64_t(v->get<uint64_t>());
  } else {
    const double d = std::trunc(as_double(*v));
    // Converting a real outside the int64_t range is undefined, so the limits of 9.2e18 sit just
    // inside that range, about 9.22e18. Booleans also come through here, as 1 or 0.
    x = d >= 9.2e18 ? std::numeric_limits<int64_t>::max() : d <= -9.2e18 ? std::numeric_limits<int64_t>::min() : int64_t(d);
  }
  target = static_cast<Int>(std::clamp<int64_t>(x, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max()));
  log_debug("%s:%d", key, static_cast<int>(target));
  return true;
}

}  // namespace

bool read_param(const nlohmann::json* scope, const char* key, bool& target, const char* module) {
  const nlohmann::json* v = numeric(scope, key, module);
  if (!v) return false;
  // Nothing is truncated for a flag: 0.5 reads as true here, while an integer target would get 0.
  target = as_double(*v) != 0.0;
  log_debug("%s:%d", key, target ? 1 : 0);
  return true;
}

bool read_param(const nlohmann::json* scope, const char* key, int32_t& target, const char* module) {
  return read_int(scope, key, target, module);
}
bool read_param(const nlohmann::json* scope, const char* key, int8_t& target, const char* module) {
  return read_int(scope, key, target, module);
}
bool read_param(const nlohmann::json* scope, const char* key, uint8_t& target, const char* module) {
  return read_int(scope, key, target, module);
}

bool read_param(const nlohmann::json* scope, const char* key, float& target, const char* module) {
  const nlohmann::json* v = numeric(scope, key, module);
  if (!v) return false;
  target = static_cast<float>(as_double(*v));
  log_debug("%s:%f", key, static_cast<double>(target));
  return true;
}

bool read_param(const nlohmann::json* scope, const char* key, std::string& target, const char* module) {
  // Strings repeat the scope and key checks because numeric() turns away everything but numbers
  // and booleans.
  if (!scope || !scope->is_object()) return false;
  auto it = scope->find(key);
  if (it == scope->end()) return false;
  if (!json_string(*it, target)) {
    log_warn("[%s] %s has a wrong type, kept the default: %s", module ? module : "", key, it->dump().c_str());
    return false;
  }
  log_debug("%s:%s", key, target.c_str());
  return true;
}

// ---- Parameter summary --------------------------------------------------

namespace detail {

namespace {
void append_fmt(std::string& out, const char* fmt, auto v) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, fmt, v);
  // snprintf returns the length the full text would have had, so the count is limited to the 63
  // characters the buffer can hold. A double such as 1e300 needs over 300 characters with %f and
  // is cut.
  if (n > 0) out.append(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
  out.push_back(' ');
}
}  // namespace

void append_value(std::string& out, bool v) { append_fmt(out, "%d", v ? 1 : 0); }
void append_value(std::string& out, int8_t v) { append_fmt(out, "%d", static_cast<int>(v)); }
void append_value(std::string& out, uint8_t v) { append_fmt(out, "%d", static_cast<int>(v)); }
void append_value(std::string& out, int32_t v) { append_fmt(out, "%" PRId32, v); }
void append_value(std::string& out, uint32_t v) { append_fmt(out, "%" PRIu32, v); }
void append_value(std::string& out, int64_t v) { append_fmt(out, "%" PRId64, v); }
void append_value(std::string& out, float v) { append_fmt(out, "%f", static_cast<double>(v)); }
void append_value(std::string& out, double v) { append_fmt(out, "%f", v); }

void log_summary(const char* label, const char* names, const std::string& values) {
  log_debug("%s , %s : %s", label, names, values.c_str());
}

}  // namespace detail

// ---- Module object ------------------------------------------------------

namespace {
size_t floats_per_value(int32_t type) { return type == FB_COMPLEX ? 2 : 1; }
}  // namespace

// Looks for the markers once, so one that appears later has no effect on this object. Bad inputs
// do not stop construction; they clear inputs_ok_, and the buffers are sized all the same, so that
// run() can still store an output frame.
ModuleSkeleton::ModuleSkeleton(const ModuleConfig& config, const SkeletonSetup& spec, ElapseTotals& totals)
    : spec_(spec), totals_(totals) {
  elapse_on_ = marker_exists(spec.elapse_marker);
  dump_on_ = marker_exists(spec.dump_marker);
  if (dump_on_) {
    dump_in_near_ = create_dump_file(spec.dump_folder, spec.dump_names[0], this);
    dump_in_far_ = create_dump_file(spec.dump_folder, spec.dump_names[1], this);
    dump_output_ = create_dump_file(spec.dump_folder, spec.dump_names[2], this);
  }
  config_ = config;
  // Negative counts become 0 before they are cast to size_t below, where they would turn into huge
  // sizes.
  mics_ = std::max(0, config_.mic_num);
  refs_ = std::max(0, config_.ref_num);
  frame_ = std::max(0, config_.module_frame_size);

  const auto& deps = config_.dependencies;
  const int wanted = std::clamp(spec.inputs, 1, 2);
  if (static_cast<int>(deps.size()) < wanted) {
    log_error("[%s] reads %d inputs but the module entry declares %d: passing through", config_.module_name.c_str(),
              wanted, static_cast<int>(deps.size()));
    inputs_ok_ = false;
  }
  for (int i = 0; i < wanted && i < static_cast<int>(deps.size()); ++i) {
    if (deps[i].type != FB_FLOAT) {
      log_error("[%s] input %d (%s.%s) is not float data", config_.module_name.c_str(), i, deps[i].module.c_str(),
                deps[i].data_desc.c_str());
      inputs_ok_ = false;
    }
  }
  // Kept apart from inputs_ok_: when only the far input is missing or of the wrong type,
  // processing is off but the near input can still be loaded and passed through.
  near_ok_ = !deps.empty() && deps[0].type == FB_FLOAT;
  // A dependency length of 0 stands for the module frame size.
  auto dep_len = [&](size_t i) {
    if (i >= deps.size()) return 0;
    return deps[i].len > 0 ? deps[i].len : frame_;
  };
  near_len_ = dep_len(0);
  far_len_ = wanted > 1 ? dep_len(1) : 0;
  const size_t near_vals = deps.empty() ? 1 : floats_per_value(deps[0].type);
  const size_t far_vals = deps.size() < 2 ? 1 : floats_per_value(deps[1].type);
  // Channels lie near_len_ apart, but the size uses the larger of near_len_ and the frame: two
  // float microphones with 160 samples and a frame of 320 get 640 floats. The minimum of one
  // element keeps the vector from being empty when there are no microphones.
  near_.assign(std::max<size_t>(1, size_t(mics_) * size_t(std::max(near_len_, frame_)) * near_vals), 0.0f);
  far_.assign(std::max<size_t>(1, size_t(refs_) * size_t(far_len_) * far_vals), 0.0f);
  out_.assign(std::max<size_t>(1, size_t(mics_) * size_t(frame_)), 0.0f);
}

ModuleSkeleton::~ModuleSkeleton() {
  // The loop runs over the addresses of the members, so that the members themselves are cleared
  // after closing.
  for (FILE** f : {&dump_in_near_, &dump_in_far_, &dump_output_}) {
    if (*f) std::fclose(*f);
    *f = nullptr;
  }
}

bool ModuleSkeleton::load(FrameBuffer* fb, int input, float* dest, int channels, uint32_t frame_index) {
  const auto& deps = config_.dependencies;
  if (input >= static_cast<int>(deps.size()) || channels <= 0) return false;
  const DependDesc& d = deps[size_t(input)];
  // The descriptor borrows its names from config_, which lives as long as the module object.
  FbDataDesc desc{d.module.c_str(), d.data_desc.c_str(), dest, d.type, channels,
                  input == 0 ? near_len_ : far_len_};
  return fb_load_data(fb, &desc, frame_index, config_.module_frame_size);
}

void ModuleSkeleton::run(FrameBuffer** fb, uint32_t frame_index) {
  if (!fb || !*fb) return;
  if (near_ok_) load(*fb, 0, near_.data(), mics_, frame_index);
  if (inputs_ok_ && spec_.inputs > 1) load(*fb, 1, far_.data(), refs_, frame_index);
  // Loading and storing stay outside the measured time, while the dump writes inside
  // frame_routine() count towards it.
  run_timed_frame(totals_, elapse_on_, spec_.tag, [this] { frame_routine(); }, spec_.report_every);
  // The output is stored on every path, including pass-through, under the library name and not the
  // configured module name.
  FbDataDesc out{spec_.library, "output", out_.data(), FB_FLOAT, mics_, frame_};
  fb_store_data(*fb, &out);
}

void ModuleSkeleton::frame_routine() {
  // Inputs are dumped before processing, since process_frame() gets writable pointers to these
  // buffers. The lengths are per channel, so of several channels only the first is written.
  dump_floats(dump_in_near_, near_.data(), near_len_);
  if (spec_.inputs > 1) dump_floats(dump_in_far_, far_.data(), far_len_);
  const size_t n = size_t(frame_);
  // When the format is refused and the near input is unusable too, neither branch runs and out_
  // keeps its contents, which are the constructor's zeros if no frame was ever processed.
  if (format_ok()) {
    process_frame();
    if (!writes_every_channel())
      for (int c = 1; c < mics_; ++c) std::memcpy(&out_[size_t(c) * n], out_.data(), n * sizeof(float));
  } else if (near_ok_) {
    // Pass-through of the near input, channel by channel: the input may be
    // shorter or longer per channel than the output frame.
    const size_t len = size_t(std::max(near_len_, 0));
    // With 160 input samples and a frame of 320, channel 1 copies near samples 160 to 319 to
    // output 320 to 479 and zeroes 480 to 639. With 480 input samples the last 160 of each channel
    // are dropped.
    const size_t copy = std::min(len, n);
    for (int c = 0; c < mics_; ++c) {
      std::memcpy(&out_[size_t(c) * n], &near_[size_t(c) * len], copy * sizeof(float));
      std::fill(out_.begin() + std::ptrdiff_t(size_t(c) * n + copy), out_.begin() + std::ptrdiff_t((c + 1) * n), 0.0f);
    }
  }
  dump_floats(dump_output_, out_.data(), frame_);
}

}  // namespace qk::common
