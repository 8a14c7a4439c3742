// Loading one network for an engine: path checks, the configuration beside
// the model, reading or decrypting or importing the network, device
// properties by runtime version, compiling, and the strategy.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine.h"
#include "mode_table.h"
#include "model_crypt.h"
#include "neuro_log.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace neuro {
namespace {

// The process-wide configuration document; the last load that finds one wins.
// Loads may run on several threads at once; only loads touch it, so the lock
// is never taken on the frame path.
nlohmann::json g_engine_config;
std::mutex g_engine_config_lock;

size_t last_separator(const std::string& path) { return path.find_last_of("\\/"); }

// Reads a whole file as bytes; false when it can't be opened.
bool read_bytes(const std::string& path, std::string& out) {
  // Binary mode keeps the bytes as they are on disk, with no line-end translation.
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

// build_network returns right after each call to this, so compiling is never tried after a failed
// read. With ready false, process_frame hands out the neutral output.
void report_read_failure(Engine& e, const char* what) {
  write_log(kEngineUnit, __LINE__, &e, true, "Read network failed [ %s ]", what);
  std::fprintf(stderr, "Read network failed%s\n", what);
  // Nothing follows without a network: the engine stays not ready.
  e.ready = false;
}

// Ticks divided by ticks per second, scaled to milliseconds: 25,000 ticks at 10,000,000 per second
// give 2.5 ms.
double elapsed_ms(int64_t t0, int64_t t1) { return double(t1 - t0) * 1000.0 / double(platform::perf_frequency()); }

// Applies one key when present with a fitting type; others are passed over.
template <class Fn>
void apply_key(const nlohmann::json& doc, const char* key, bool (*type_ok)(const nlohmann::json&), Fn fn) {
  // The type test runs before fn, because get<> throws on a mismatched type. A "mic_distance" of
  // 50.5 is not an integer, so it is passed over and the engine keeps the value it had.
  auto it = doc.find(key);
  if (it != doc.end() && type_ok(*it)) fn(*it);
}

bool is_int(const nlohmann::json& v) { return v.is_number_integer(); }
bool is_text(const nlohmann::json& v) { return v.is_string(); }
bool is_bool(const nlohmann::json& v) { return v.is_boolean(); }
bool is_number(const nlohmann::json& v) { return v.is_number(); }
bool is_int_or_bool(const nlohmann::json& v) { return v.is_number_integer() || v.is_boolean(); }

}  // namespace

// The first "<digits>.<digits>.<digits>" of a build number; major and minor
// are read whole ("2024.10.0" is 2024.10), and out-of-range numbers fail.
bool parse_version(const char* text, int& major, int& minor) {
  auto digits = [](const char* p) {
    size_t n = 0;
    while (p[n] >= '0' && p[n] <= '9') ++n;
    return n;
  };
  auto number = [](const char* p, size_t n, int& out) {
    // Nine digits are at most 999,999,999, which fits an int, so the loop below cannot overflow.
    if (n > 9) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) out = out * 10 + (p[i] - '0');
    return true;
  };
  for (const char* p = text; *p; ++p) {
    // Without this, a run that failed to match would be tried again from its second digit, and the
    // tail of a number could be taken for a major version.
    if (p != text && p[-1] >= '0' && p[-1] <= '9') continue;  // a match starts at the first digit of a run
    size_t a = digits(p);
    if (a == 0 || p[a] != '.') continue;
    size_t b = digits(p + a + 1);
    if (b == 0 || p[a + 1 + b] != '.') continue;
    // The third number only has to exist; its value is dropped. In "12.3-2025.2.0" the run "12.3"
    // fails here or earlier for lack of a second dot, the scan moves on, and the result is 2025
    // and 2.
    if (digits(p + a + 2 + b) == 0) continue;
    // The first match decides, even if a number is too long. major may already be written when
    // minor fails, so callers must use both only on true.
    return number(p, a, major) && number(p + a + 1, b, minor);
  }
  return false;
}

// Returns the bare file name without its folder, or an empty string when nothing matches. With
// several matches, the order of find_files decides.
std::string find_first_file(const std::string& pattern) {
  auto found = platform::find_files(pattern);
  if (found.empty()) return {};
  return std::string(platform::base_name(found.front()));
}

void read_engine_config(Engine& e, const std::string& model_path) {
  size_t sep = last_separator(model_path);
  std::string folder = sep == std::string::npos ? model_path : model_path.substr(0, sep);
  std::string name = find_first_file(folder + "/QOR_CG_*");
  std::string text;
  // The search gave only a base name, so the folder is joined on again. Without a readable file
  // the engine keeps its default settings and loading goes on.
  if (name.empty() || !read_bytes(platform::native_path(folder) + "/" + name, text)) {
    write_log(kEngineUnit, __LINE__, &e, false, "Failed to open config file.");
    return;
  }
  // Held to the end of the function, because doc refers to the shared document and another load
  // could replace it while the keys are being applied.
  std::lock_guard<std::mutex> hold(g_engine_config_lock);
  // Exceptions are switched off for the parse, so malformed text yields a discarded value, which
  // is tested below.
  g_engine_config = nlohmann::json::parse(text, nullptr, false, false);
  const nlohmann::json& doc = g_engine_config;
  if (doc.is_discarded()) {
    write_log(kEngineUnit, __LINE__, &e, false, "Failed to parse config file");
    return;
  }
  if (!doc.is_object()) return;
  apply_key(doc, "se_mode", is_text, [&](const nlohmann::json& v) {
    e.se_mode = v.get<std::string>();
    write_log(kEngineUnit, __LINE__, &e, false, "Set speaker extraction mode to [ %s ]", e.se_mode.c_str());
  });
  apply_key(doc, "reset_rate", is_int, [&](const nlohmann::json& v) {
    e.reset_rate = uint32_t(v.get<int64_t>());
    write_log(kEngineUnit, __LINE__, &e, false, "Set reset rate to [ %d ]", int(e.reset_rate));
  });
  apply_key(doc, "test_mode", is_text, [&](const nlohmann::json& v) {
    e.test_mode = v.get<std::string>();
    write_log(kEngineUnit, __LINE__, &e, false, "Set test mode to [ %s ]", e.test_mode.c_str());
  });
  apply_key(doc, "disable_nn", is_int_or_bool, [&](const nlohmann::json& v) {
    // Accepts true or any nonzero integer as "off". The flag is shared by the whole process: a
    // file without this key leaves the value set by an earlier load in place.
    const int off = v.is_boolean() ? int(v.get<bool>()) : int(v.get<int64_t>() != 0);
    g_disable_nn.store(off, std::memory_order_relaxed);
    write_log(kEngineUnit, __LINE__, &e, false, "Set disable NN to [ %s ]", off ? "true" : "false");
  });
  apply_key(doc, "enable_pc", is_bool, [&](const nlohmann::json& v) {
    e.enable_pc = v.get<bool>();
    write_log(kEngineUnit, __LINE__, &e, false, "Enables per-layer performance report [ %d ]", int(e.enable_pc));
  });
  apply_key(doc, "mic_distance", is_int, [&](const nlohmann::json& v) {
    e.mic_distance = int32_t(v.get<int64_t>());
    write_log(kEngineUnit, __LINE__, &e, false, "mic distance is [ %d mm ]", e.mic_distance);
  });
  apply_key(doc, "angle", is_int, [&](const nlohmann::json& v) {
    e.angle = int32_t(v.get<int64_t>());
    write_log(kEngineUnit, __LINE__, &e, false, "angle is [ %d deg ]", e.angle);
  });
  apply_key(doc, "screen_angle", is_int, [&](const nlohmann::json& v) {
    e.screen_angle = int32_t(v.get<int64_t>());
    write_log(kEngineUnit, __LINE__, &e, false, "screen angle between side B and C is [ %d deg ]", e.screen_angle);
  });
  apply_key(doc, "zone_distance", is_number, [&](const nlohmann::json& v) {
    e.zone_distance = v.get<float>();
    write_log(kEngineUnit, __LINE__, &e, false, "virtual voice zone range is [ %f m ]", double(e.zone_distance));
  });
  apply_key(doc, "npu_tile_nums", is_int, [&](const nlohmann::json& v) {
    e.npu_tile_nums = int32_t(v.get<int64_t>());
    write_log(kEngineUnit, __LINE__, &e, false, "Intel NPU tile nums [ %d ], ", e.npu_tile_nums);
  });
}

void build_network(Engine& e, const std::string& model_path) {
  const char* build = ovrt::get_openvino_version().buildNumber;
  write_log(kEngineUnit, __LINE__, &e, false, "Build : %s", build);
  int major = 0, minor = 0;
  // If the build string has no usable version, the engine's defaults, 2026 and 0, stay and steer
  // the device choices below.
  if (parse_version(build, major, minor)) {
    e.ov_major = major;
    e.ov_minor = minor;
  }

  size_t dot = model_path.find_last_of('.');
  // The text after the last dot selects the loading route. The comparisons below are
  // case-sensitive, so "XML" is not treated as "xml".
  std::string ext = dot == std::string::npos ? model_path : model_path.substr(dot + 1);
  write_log(kEngineUnit, __LINE__, &e, true, "model path [ %s ]  file type [ %s ] mode [ %d ]", model_path.c_str(),
            ext.c_str(), e.algorithm_mode);
  std::string native = platform::native_path(model_path);

  // Stays empty for formats that are not read as a model, such as "vpu"; the conversion block is
  // then skipped.
  std::shared_ptr<ovrt::Model> read;
  if (ext == "xml") {
    try {
      read = e.core.read_model(native, "", {});
    } catch (const std::exception& ex) {
      report_read_failure(e, ex.what());
      return;
    }
  } else if (ext == "crypt") {
    // Six is the length of ".crypt": "net.crypt" has nine characters, the first three are kept,
    // and the weights are looked for in "net.wcrypt".
    std::string weights_path = native.substr(0, native.size() - 6) + ".wcrypt";
    ModelKey key;
    std::vector<uint8_t> text, weights;
    if (!model_key(key)) {
      report_read_failure(e, "the model key setting QORVAK_NEURO_MODEL_KEY is not 32 hexadecimal digits");
      return;
    }
    bool ok = decrypt_model_file(native, key.data(), text) && decrypt_model_file(weights_path, key.data(), weights);
    // The local key is overwritten before the result is tested, so the failure return does not
    // leave it behind either.
    key.fill(0);
    if (!ok) {
      report_read_failure(e, "the encrypted model is missing, damaged or does not match its header");
      return;
    }
    try {
      ovrt::Tensor w(ovrt::element::u8, ovrt::Shape{weights.size()}, weights.data());
      read = e.core.read_model(std::string(text.begin(), text.end()), w);
    } catch (const std::exception& ex) {
      report_read_failure(e, ex.what());
      return;
    }
  }
  if (read) {
    try {
      e.model_inputs = read->inputs();
      e.model_outputs = read->outputs();
      ovrt::preprocess::PrePostProcessor ppp(read);
      // Fixes the tensors that strategies see to 32-bit floats, whatever precision the network
      // uses inside; the built model does the conversion. Inputs are picked by tensor name,
      // outputs by position.
      for (auto& in : e.model_inputs) ppp.input(in.get_any_name()).tensor().set_element_type(ovrt::element::f32);
      for (size_t i = 0; i < e.model_outputs.size(); ++i) ppp.output(i).tensor().set_element_type(ovrt::element::f32);
      e.model = ppp.build();
    } catch (const std::exception& ex) {
      report_read_failure(e, ex.what());
      return;
    }
  }

  // The device name follows the runtime's major version: 2022 gives "VPUX", 2023 and later give
  // "NPU". This must come before the properties, which depend on it.
  if (ext == "vpu") e.device = (e.ov_major >= 2023 && e.ov_minor >= 0) ? "NPU" : "VPUX";

  ovrt::AnyMap props;
  // Profiling has to be requested when compiling, so the configuration must be read before the
  // network is built.
  if (e.enable_pc) props["PERF_COUNT"] = true;
  if (e.device == "VPUX") {
    props["MODEL_PRIORITY"] = "MODEL_PRIORITY_HIGH";
    write_log(kEngineUnit, __LINE__, &e, false, "model_priority set to MODEL_PRIORITY_HIGH");
  }
  if (e.device == "NPU") {
    std::string arch;
    try {
      arch = e.core.get_property("NPU", "DEVICE_ARCHITECTURE").as_string();
    } catch (const std::exception& ex) {
      // Not fatal: arch stays empty, no tile property is set and loading goes on.
      write_log(kEngineUnit, __LINE__, &e, true, "get_property failed [ %s ]", ex.what());
      std::fprintf(stderr, "get_property failed%s\n", ex.what());
    }
    bool tiles_arch = arch == "4000" || arch == "5000";
    auto version = [&](int major, int minor) { return e.ov_major == major && e.ov_minor == minor; };
    // The property that carries the tile count differs by runtime version, and other versions get
    // none. On architecture 4000, version 2025.3 sets NPU_TILES and the version check switch,
    // while 2026.0 sets only the switch.
    if (tiles_arch && version(2024, 3)) {
      props["NPU_DPU_GROUPS"] = e.npu_tile_nums;
      write_log(kEngineUnit, __LINE__, &e, false, "NPU_DPU_GROUPS set to [ %d ]", e.npu_tile_nums);
    }
    if (tiles_arch && version(2025, 3)) {
      props["NPU_TILES"] = e.npu_tile_nums;
      write_log(kEngineUnit, __LINE__, &e, false, "NPU_TILES set to [ %d ]", e.npu_tile_nums);
    }
    if (version(2026, 0) || version(2025, 3)) {
      props["NPU_DISABLE_VERSION_CHECK"] = "TRUE";
      write_log(kEngineUnit, __LINE__, &e, false, "NPU_DISABLE_VERSION_CHECK [ TRUE ]");
    }
    if (version(2025, 2)) {
      props["NPU_DISABLE_VERSION_CHECK"] = "YES";
      write_log(kEngineUnit, __LINE__, &e, false, "NPU_DISABLE_VERSION_CHECK [ YES ]");
    }
  }

  try {
    if ((ext == "raw" || ext == "vpu") && (e.device == "NPU" || e.device == "VPUX")) {
      std::ifstream blob(native, std::ios::binary);
      // Thrown so that a file that cannot be opened ends in the same handler as a failed import.
      if (!blob) throw ovrt::Exception("cannot open model file '" + model_path + "'");
      e.compiled_model = e.core.import_model(blob, e.device, props);
      write_log(kEngineUnit, __LINE__, &e, false, "Import model to device [ %s ]", e.device.c_str());
    } else {
      e.compiled_model = e.core.compile_model(e.model, e.device, props);
      write_log(kEngineUnit, __LINE__, &e, false, "Compile model for device [ %s ]", e.device.c_str());
    }
    e.infer_request = e.compiled_model.create_infer_request();
    e.input_ports = e.compiled_model.inputs();
    e.output_ports = e.compiled_model.outputs();
    // Puts the network's memory in its initial state before the first frame. The ports are fetched
    // above because build_strategy checks the strategy against them.
    for (auto& s : e.infer_request.query_state()) s.reset();
  } catch (const std::exception& ex) {
    write_log(kEngineUnit, __LINE__, &e, true, "Load network failed [ %s ]", ex.what());
    std::fprintf(stderr, "Load network failed%s\n", ex.what());
    e.ready = false;
  }
}

void print_performance_report(Engine& e, ovrt::InferRequest& request) {
  // The middle figure printed is the summed CPU time and the last is real time minus CPU time:
  // 5000 and 1200 microseconds print as 5.0, 1.2 and 3.8 ms.
  std::chrono::microseconds real{0}, cpu{0};
  for (const auto& p : request.get_profiling_info()) {
    real += p.real_time;
    cpu += p.cpu_time;
  }
  float real_ms = float(real.count()) / 1000.0f, cpu_ms = float(cpu.count()) / 1000.0f;
  write_log(kEngineUnit, __LINE__, &e, false, "Total [ %f ms ] Stall [ %f ms ] GNA_HW Time [ %f ms ]", double(real_ms),
            double(cpu_ms), double(real_ms - cpu_ms));
}

void init_inference_engine(Engine& e, const std::string& model_path, int algorithm_mode) {
  if (model_path.empty()) {
    std::fputs("Cannot find model file path, this path is empty.\n", stderr);
    write_log(kEngineUnit, __LINE__, &e, true, "Cannot find model file path, this path is empty.");
    // Returns without a strategy, as does the missing-file case below; process_frame then logs the
    // null strategy and sets only the flag and kind.
    return;
  }
  // Kept in the engine because build_strategy passes it on to the strategies that load a parameter
  // file.
  e.model_path = model_path;
  if (::access(platform::native_path(model_path).c_str(), F_OK) != 0) {
    std::fputs("Missing IR model file, it should contain .raw\n", stderr);
    write_log(kEngineUnit, __LINE__, &e, true, "Missing IR model file, it should contain .raw");
    return;
  }
  e.algorithm_mode = algorithm_mode;
  // Must run before build_network, which uses enable_pc and npu_tile_nums from the configuration.
  read_engine_config(e, model_path);
  int64_t t0 = platform::perf_counter();
  build_network(e, model_path);
  int64_t t1 = platform::perf_counter();
  write_log(kEngineUnit, __LINE__, &e, false, " loading time [ %f ms ]", elapsed_ms(t0, t1));
  // Runs even when the network failed to load, so that a known mode still has a strategy and
  // process_frame reaches its ready test and the neutral output.
  build_strategy(e);
}

}  // namespace neuro
