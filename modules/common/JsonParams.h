// Typed reads of parameter values, shared by the pipeline modules. A value of another JSON type is refused (false) and leaves
// the target unchanged; numbers outside the int range saturate.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "log.h"

namespace qk::common {

inline bool json_int(const nlohmann::json& v, int& out) {
  constexpr int64_t lo = std::numeric_limits<int>::min();
  constexpr int64_t hi = std::numeric_limits<int>::max();
  if (v.is_number_unsigned()) {
    const uint64_t x = v.get<uint64_t>();
    out = x > uint64_t(hi) ? int(hi) : int(x);
    return true;
  }
  if (v.is_number_integer()) {
    out = int(std::clamp<int64_t>(v.get<int64_t>(), lo, hi));
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) return false;
    out = int(std::clamp(std::trunc(d), double(lo), double(hi)));
    return true;
  }
  return false;
}

inline bool json_float(const nlohmann::json& v, float& out) {
  if (!v.is_number()) return false;
  out = v.get<float>();
  return true;
}

// An address: a non-negative integer.
inline bool json_u64(const nlohmann::json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = uint64_t(v.get<int64_t>());
    return true;
  }
  return false;
}

inline bool json_bool(const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

inline bool json_string(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Parses a parameter text. False with the parser's message in `error`
// (doc then null) for text that is not JSON; the caller logs it in its own
// words.
inline bool parse_params(const std::string& text, nlohmann::json& doc, std::string& error) {
  try {
    doc = nlohmann::json::parse(text);
    return true;
  } catch (const nlohmann::json::exception& e) {
    doc = nullptr;
    error = e.what();
    return false;
  }
}

// parse_params for a module's own parameter text: text that is not JSON
// is logged as the WARN "[<module>] [<text>] parse error [<message>]!".
inline bool parse_module_params(const std::string& text, nlohmann::json& doc, const char* module) {
  std::string error;
  if (parse_params(text, doc, error)) return true;
  log_warn("[%s] [%s] parse error [%s]!", module, text.c_str(), error.c_str());
  return false;
}

// The same for modules that read on from an empty document: text that is
// not JSON gives an empty object, with the parser's message in *error when
// asked for.
inline nlohmann::json parse_or_empty(const std::string& text, std::string* error) {
  nlohmann::json doc;
  std::string message;
  if (parse_params(text, doc, message)) return doc;
  if (error) *error = std::move(message);
  return nlohmann::json::object();
}

// Reads obj[key] with one of the typed reads above. Absent: false, target
// unchanged. Present with another JSON type: WARN under `tag` and the key
// counts as absent.
template <typename T, typename Reader>
bool read_key(const nlohmann::json& obj, const char* key, T& target, Reader reader, const char* tag) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (reader(*it, target)) return true;
  log_warn("[%s] key %s has a wrong type: %s", tag, key, it->dump().c_str());
  return false;
}

// The member of a parameter document named after the module: null when
// absent, and (with a WARN naming it) when it is not an object, whose
// parameters are then ignored.
inline const nlohmann::json* module_section(const nlohmann::json& doc, const std::string& module_name) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(module_name);
  if (it == doc.end()) return nullptr;
  if (!it->is_object()) {
    log_warn("[%s] %s is not an object, its parameters are ignored: %s", module_name.c_str(),
             module_name.c_str(), it->dump().c_str());
    return nullptr;
  }
  return &*it;
}

// Playback volume range of volume_value.
inline constexpr int kMinVolume = 0;
inline constexpr int kMaxVolume = 100;

// Reads <module_name>.volume_value from a parameter update text. False
// (with a WARN for unusable text or value) when the text does not set it.
// A number outside 0..100 is brought to the nearer bound, with a WARN
// naming the value and the one used, as documents' values are. With warn
// false nothing is logged: for a second reader of the same text.
inline bool read_volume_value(const char* text, const std::string& module_name, int& out, bool warn = true) {
  nlohmann::json doc;
  const nlohmann::json* section = nullptr;
  if (warn) {
    if (!parse_module_params(text, doc, module_name.c_str())) return false;
    section = module_section(doc, module_name);
  } else {
    std::string ignored;
    if (!parse_params(text, doc, ignored) || !doc.is_object()) return false;
    auto it = doc.find(module_name);
    if (it != doc.end() && it->is_object()) section = &*it;
  }
  if (!section) return false;
  auto v = section->find("volume_value");
  if (v == section->end()) return false;
  if (!json_int(*v, out)) {
    if (warn) log_warn("[%s] volume_value is not a number: %s", module_name.c_str(), v->dump().c_str());
    return false;
  }
  // Compared as written: a value beyond the int range saturated above.
  const double written = v->is_number_float() ? v->get<double>() : double(out);
  if (written < kMinVolume || written > kMaxVolume) {
    out = written < kMinVolume ? kMinVolume : kMaxVolume;
    if (warn)
      log_warn("[%s] volume_value %s is outside %d..%d, %d used", module_name.c_str(), v->dump().c_str(), kMinVolume,
               kMaxVolume, out);
  }
  return true;
}

}  // namespace qk::common

// The echo module's code reaches these under its own namespace.
namespace qk::echoguard {
using qk::common::json_bool;
using qk::common::json_float;
using qk::common::json_int;
using qk::common::json_u64;
using qk::common::module_section;
using qk::common::read_volume_value;
}  // namespace qk::echoguard
