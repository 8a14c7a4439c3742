// What modes 5 and 8 share: the parameter file beside the model and the
// conditioning network that turns a 512-float embedding into four maps.
#pragma once
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include "qk_se_condition.h"
#include "strategy.h"

namespace neuro::se {

// Copies n floats into a bound input port; a port the network lacks is skipped.
inline void copy_in(const Strategy& s, int id, const float* src, size_t n) {
  if (s.has_port(id)) std::copy(src, src + n, s.port_data(id));
}
// The bound output port's data, null when the network lacks it.
inline const float* out_data(const Strategy& s, int id) { return s.has_port(id) ? s.port_data(id) : nullptr; }

class SeConditioning {
 public:
  enum class File { kDualMic, kFourMic };

  SeConditioning();

  // Finds and reads the parameter file of the model, logging each step under
  // the caller's unit and object; true when the whole block was read.
  bool load(const std::string& model_path, File file, const char* unit, const void* log_object);

  // Runs the network on a 512-float embedding; the maps hold the result.
  void run(const float* embedding);
  const qk::dsp::SeConditionMaps& maps() const { return *maps_; }

 private:
  std::unique_ptr<float[]> params_;
  std::unique_ptr<qk::dsp::SeConditionMaps> maps_;
};

}  // namespace neuro::se
