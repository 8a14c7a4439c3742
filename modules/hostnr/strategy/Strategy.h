// Base of the model strategies: the common post-processing that turns a
// mask or an output spectrum into samples, and the routines every family
// shares (network loading, second-model paths, first-file search, angle
// class).
#pragma once
#include <cstdint>
#include <string>

#include "ModelFile.h"
#include "qk_fbns.h"

struct znn_graph;

namespace qk::hostnr {

class QKCNS;
struct ModelInfo;

class Strategy {
 public:
  explicit Strategy(ModelInfo* info) : model_info(info) {}
  virtual ~Strategy() = default;
  Strategy(const Strategy&) = delete;
  Strategy& operator=(const Strategy&) = delete;

  virtual void init(QKCNS& m) {}
  // mode out: 1 = gain_mask written, 2 = out_spectra written; delay out:
  // the frame offset of the result (0 or negative).
  virtual void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
                       int channels, int stride, int* delay, int* mode) {}
  virtual void post_process(QKCNS& m, int delay, int mode);
  virtual void set_speaker_embedding(QKCNS& m) {}
  virtual void update_hinge(QKCNS& m) {}

  int GetModelType() const;
  // False when the strategy's network could not be set up from its file.
  virtual bool ready() const { return true; }
  // The module has said that this strategy passes the audio through: the
  // per-frame notice would only repeat it.
  void mark_reported() { unity_logged_ = true; }

  ModelInfo* model_info;
  FB_NS_State band_filter{};

 protected:
  // Hands on a unity mask for a frame the strategy cannot compute; logs
  // the reason once per strategy.
  void unity_mask(float* gain_mask, int* delay, int* mode, const char* why);

 private:
  bool unity_logged_ = false;
};

// One ZNN network and the image it runs in place.
struct Network {
  common::ModelImage image;
  znn_graph* graph = nullptr;
  ~Network();
  explicit operator bool() const { return graph != nullptr; }
};

// The common start of a network strategy's init. False (with the ERROR
// line, model_loading cleared) when there is no model_info or no file at
// its path; on true, model_loading is set and the caller clears it.
bool begin_standard_init(QKCNS& m, const ModelInfo* info);
// The ERROR line of a model file that is not there; for the type in use
// the module says it in its own words (QKCNS::report_unusable_model).
void report_missing_model(const QKCNS& m, const ModelInfo& info);
// Reads the image at path and creates its network; false (network empty)
// when either fails.
bool load_network(Network& net, const std::string& path);
// Whether a (possibly "C:\...") path names an existing regular file.
bool model_file_exists(const std::string& path);

// Second model paths; empty when the path does not allow the rule.
std::string second_path_before_dot(const std::string& p);     // abc.raw -> abc2.raw
std::string second_path_before_c_raw(const std::string& p);   // abc_C.raw -> abc2_C.raw
std::string second_path_without_last_2(const std::string& p); // abc2_C.raw -> abc_C.raw

// Name (without folder) of the first file matching a wildcard pattern in
// sorted order; empty, with an ERROR line for the narrow form, when none.
std::string find_first_file(const std::string& pattern);
std::string find_first_file_wide(const std::string& pattern);

// Angle class of a microphone-pair angle: 180 -> 0, 120 -> 1, 90 -> 2.
int angle_type(int degrees);

// The factor QKCNS::run divides the network view by (the rate in 16 kHz
// steps): a spectrum built from that view is multiplied back by it.
inline float rate_factor(int rate) { return rate < 16000 ? 1.0f : float(rate / 16000); }

// c = max(0, (b - 1)^5 + b): the networks' output scale.
float output_scale_factor(float b);

}  // namespace qk::hostnr
