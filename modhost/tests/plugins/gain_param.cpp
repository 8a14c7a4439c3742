/*
 * Parses with exceptions turned off, so malformed text yields a discarded value and an early
 * return. Each key is checked separately: one may be set while the other keeps its value.
 */
#include "gain_param.h"

#include <nlohmann/json.hpp>

namespace qk_test_plugin {

void read_gain_param(const char* text, const char* module, float* gain, int* spin_us) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  auto it = doc.find(module);
  if (it != doc.end() && it->is_object() && it->contains("gain") && (*it)["gain"].is_number())
    *gain = (*it)["gain"].get<float>();
  if (it != doc.end() && it->is_object() && it->contains("spin_us") && (*it)["spin_us"].is_number())
    *spin_us = (*it)["spin_us"].get<int>();
}

}  // namespace qk_test_plugin
