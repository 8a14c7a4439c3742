// Post strategies of the accelerator module: what prepares the model input
// before the engine runs and turns its result (a gain mask or a finished
// spectrum, possibly for an earlier frame) into the output block.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qk_fbns.h"

namespace qk::accelnr {

class QKGNA;
struct QKGNAItem;

class Strategy {
 public:
  Strategy();
  virtual ~Strategy() = default;
  Strategy(const Strategy&) = delete;
  Strategy& operator=(const Strategy&) = delete;

  virtual void init() {}
  virtual void pre_process(QKGNA& m) {}
  // frame_delay: -3..0, the input frame the result belongs to; use_mask: 1
  // a gain mask in `mask`, 2 a finished spectrum in `spec_out`.
  virtual void post_process(QKGNA& m, int frame_delay, int use_mask);
  // A parameter update: strategies with files of their own look at their
  // folder again.
  virtual void look_at_files() {}

  FB_NS_State post_filter{};
  float last_gain_db = 0.0f;
  int32_t gain_repeat_count = 0;
  uint32_t loud_frames = 0;
  int32_t loudness_count = 0;
  int32_t callback_cooldown = 0;  // 1000 after each callback
  int64_t detection_frames = 0;
  float level_cut_db = 0.0f;
  // The extra item a model-list item of this type links to (none for the
  // types without further engines).
  std::shared_ptr<QKGNAItem> extra_link;

 protected:
  void detect_loudness(QKGNA& m);
};

// The strategy of a model type (a plain Strategy for types whose classes
// come later), its post filter set up for the module's rate.
std::unique_ptr<Strategy> make_post_strategy(QKGNA& m, const std::shared_ptr<QKGNAItem>& item);

// Model files beside a model: the folder of the model path (up to its last
// separator; the whole path when it has none), the first file name matching
// a pattern, the first non-empty result of several patterns, and the model
// extension (".vpu" when the folder holds one, else ".xml").
std::string model_folder(const std::string& model_path);
std::string join_model_path(const std::string& folder, const std::string& name);
std::string find_model_file(const std::string& pattern);
std::string find_first_model_file(int count, const char* const* patterns);
std::string model_extension(const std::string& folder);

}  // namespace qk::accelnr
