// Model strategies: what differs between networks (which ports get which
// data, how the outputs become a mask, a spectrum or an embedding) lives in
// one strategy object per engine, chosen by the engine's algorithm mode.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "ovrt/ovrt.h"

namespace neuro {

class qorvak_vpu_inference_engine;
using Engine = qorvak_vpu_inference_engine;

// How a declared port name is compared with the names of the model's ports.
enum class PortMatch { Contains, Equals };
// Copies into and out of a port have fixed sizes: exact for whole copies,
// at least for outputs of which only a part is read.
enum class PortSize { Exact, AtLeast };
// Device on which a declaration applies.
enum class PortDevice { Any, CpuOnly, NpuOnly };

struct PortDecl {
  std::string text;
  size_t size = 0;
  PortMatch match = PortMatch::Contains;
  PortSize size_rule = PortSize::Exact;
  bool required = true;
  PortDevice device = PortDevice::Any;
};

class Strategy {
 public:
  virtual ~Strategy() = default;

  virtual void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) = 0;
  virtual void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                            int* out_kind) = 0;
  virtual void exchange_params(Engine* engine, void* params, void* extra) {}
  // The embedding copy of the modes whose strategy keeps its own buffer
  // (35, 39, 42, 44); sizes per strategy.
  virtual void copy_embedding(const float* embedding) {}

  // Declarations made in the constructor; the engine checks them against the
  // loaded network before the first frame. Each returns the id to look the
  // port up with.
  int declare_input(PortDecl d) { return declare(std::move(d), true); }
  int declare_output(PortDecl d) { return declare(std::move(d), false); }

  // Binds every declaration to the first port of its direction (in model
  // order) that it matches; false with `error` set when a required port is
  // missing or a port's size breaks its declaration.
  bool bind_ports(Engine& engine, std::string& error);

  // The bound port's tensor of the engine's infer request (empty when an
  // optional port is absent); looked up at load so frames need no search.
  const ovrt::Tensor& port_tensor(int id) const { return ports_[size_t(id)].tensor; }
  bool has_port(int id) const { return bool(ports_[size_t(id)].tensor); }
  float* port_data(int id) const { return ports_[size_t(id)].tensor.data<float>(); }

  // The periodic state-vector reset: with R = reset_rate and F = frames
  // before this one, R = 0 never resets, F mod R = 0 does, and logs
  // "model reset at frame [ %d ]" under the caller's unit and line.
  bool periodic_reset_due(const Engine& engine, const char* unit, int line) const {
    return periodic_reset_due(engine, unit, line, this);
  }
  // The same, with the log line's object given (null: none).
  bool periodic_reset_due(const Engine& engine, const char* unit, int line, const void* log_object) const;

 private:
  struct Declared {
    PortDecl decl;
    bool input = true;
    ovrt::Tensor tensor;
  };
  int declare(PortDecl d, bool input);
  std::vector<Declared> ports_;
};

class NoiseReductionCNNLSTMStrategy : public Strategy {};

class NoiseReductionTCNNStrategy : public Strategy {
 public:
  virtual void reserved_hook(void*) {}
};

class SpeakerExtractionStrategy : public Strategy {
 public:
  // Three rows of 161 floats into 161 triples: dst[3j + i] = src[161i + j].
  virtual void interleave_channels(float* dst, const float* src);
  // 0 = failure.
  virtual int load_params(std::string model_path) { return 0; }
  virtual void set_embedding(const float* embedding) {}
};

// The network of the convolution family sees 640 first-layer features
// (160 positions x 4 channels) computed here and returns a 161-bin mask.
class ConvolutionStrategy : public Strategy {
 public:
  static constexpr int kFeatures = 640;

  // Computes the features into "input" (or "input0").
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  // The mask of "output": to `mask_out` (-1/1), or applied to channel 0 into
  // `spec_out` (0/2) for mode 3 and for test_mode "teams".
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;
  virtual void compute_features(float* features_out, const float* channel0, const float* channel1) = 0;
  virtual void apply_mask(float* spec_out, const float* spectrum, const float* mask) = 0;
  virtual void reserved(void*, void*) {}
  virtual int load_params(std::string model_path) { return 0; }

 protected:
  // The members of the family declare their ports through this.
  void declare_ports();
  float features_[kFeatures] = {};

 private:
  int in_port_ = -1, out_port_ = -1;
};

class DeepEchoCancellationStrategy : public Strategy {
 public:
  virtual int load_params(std::string model_path) { return 0; }
};

class SpatialAudioStrategy : public Strategy {};
class BandWidthExtensionStrategy : public Strategy {};

}  // namespace neuro
