// The engine object: one network, its infer request, the configuration read
// beside the model and the strategy of the algorithm mode.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ovrt/ovrt.h"
#include "strategy.h"

namespace neuro {

inline constexpr const char* kEngineUnit = "inference_engine\\qorvak_ie_gna.cpp";
inline constexpr int kMaskBins = 161;
inline constexpr int kEmbeddingFloats = 512;

class qorvak_vpu_inference_engine {
 public:
  qorvak_vpu_inference_engine();
  ~qorvak_vpu_inference_engine();
  qorvak_vpu_inference_engine(const qorvak_vpu_inference_engine&) = delete;
  qorvak_vpu_inference_engine& operator=(const qorvak_vpu_inference_engine&) = delete;

  // What strategies read.
  ovrt::InferRequest& get_infer_request() { return infer_request; }
  const std::vector<ovrt::Output<const ovrt::Node>>& get_input_ports() const { return input_ports; }
  const std::vector<ovrt::Output<const ovrt::Node>>& get_output_ports() const { return output_ports; }
  uint32_t get_frame_count() const { return frame_count; }
  uint32_t get_reset_rate() const { return reset_rate; }
  int32_t get_algorithm_mode() const { return algorithm_mode; }
  int32_t get_mic_distance() const { return mic_distance; }
  int32_t get_angle() const { return angle; }
  int32_t get_screen_angle() const { return screen_angle; }
  float get_zone_distance() const { return zone_distance; }
  std::string get_test_mode() const { return test_mode; }
  const std::string& get_device() const { return device; }
  const float* get_speaker_embedding() const { return speaker_embedding; }

  ovrt::CompiledModel compiled_model;
  ovrt::InferRequest infer_request;
  std::unique_ptr<Strategy> current_algorithm_strategy;
  std::vector<ovrt::Output<const ovrt::Node>> input_ports;
  std::vector<ovrt::Output<const ovrt::Node>> output_ports;
  std::vector<ovrt::Output<ovrt::Node>> model_inputs;
  std::vector<ovrt::Output<ovrt::Node>> model_outputs;
  std::string model_path;
  ovrt::Core core;
  std::shared_ptr<ovrt::Model> model;
  int32_t mic_distance = 50;
  int32_t angle = 60;
  int32_t screen_angle = 90;
  float zone_distance = 1.0f;
  int32_t npu_tile_nums = 1;
  int32_t ov_major = 2026;
  int32_t ov_minor = 0;
  int32_t algorithm_mode = 0;
  std::string device = "CPU";
  std::string se_mode;
  std::string test_mode;
  float speaker_embedding[kEmbeddingFloats] = {};
  uint32_t reset_rate = 6000;
  uint32_t frame_count = 0;
  bool ready = true;
  bool enable_pc = false;
};

// Process-wide: nonzero skips inference in every engine. Atomic: a load on
// one thread (a voice-ID worker, say) may set it while engines run on others.
extern std::atomic<int> g_disable_nn;

// The per-frame result when the network can't or must not run.
void fill_neutral_output(float* mask_out, int* out_flag, int* out_kind);

void process_frame(Engine& e, float* mask_out, float* spec_out, const float* in, int channels,
                   int channel_stride, int* out_flag, int* out_kind);
// Resets every variable state of the infer request; the status of the log line.
int reset_engine(Engine& e);
void set_speaker_embedding(Engine& e, const float* embedding);
// Resets the states named (lower case) in `names`, or all when it is empty.
void reset_filter_states(Engine& e, const std::set<std::string>& names);

// Loading (loader.cpp).
void init_inference_engine(Engine& e, const std::string& model_path, int algorithm_mode);
void read_engine_config(Engine& e, const std::string& model_path);
std::string find_first_file(const std::string& pattern);
bool parse_version(const char* text, int& major, int& minor);
void build_network(Engine& e, const std::string& model_path);
void print_performance_report(Engine& e, ovrt::InferRequest& request);

}  // namespace neuro
