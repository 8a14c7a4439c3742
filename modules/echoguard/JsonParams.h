// Typed reads of parameter values, shared by the module object and the
// cancellers. A value of another JSON type is refused (false) and leaves
// the target unchanged; numbers outside the int range saturate.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace qk::echoguard {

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

inline bool json_bool(const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

}  // namespace qk::echoguard
