// Processing nodes of a chain: the built-in input and output nodes and the
// plug-in node that runs a module library.
#pragma once
#include <stdint.h>

#include <memory>
#include <vector>

#include "ModuleApi.h"
#include "ModuleManager.h"

struct ModuleManagerState;

class Module {
 public:
  Module(ModuleManagerState* owner, const ModuleConfig& config);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Runs this node and, through it, the rest of the chain; index is the
  // node's position in the chain.
  virtual void process(int index, FrameBuffer** fb);
  void update_param(const char* text);

  const ModuleConfig& config() const { return config_; }
  uint64_t counter() const { return counter_; }
  // A library is bound (plug-in nodes; the built-in nodes never bind one).
  bool loaded() const { return imp_ != nullptr; }

 protected:
  void call_next(int index, FrameBuffer** fb);
  void frame_done_callback();

  ModuleConfig config_;
  ModuleManagerState* owner_;
  uint64_t counter_ = 0;
  LoadLibraryIMP* imp_ = nullptr;
};

class InputModule final : public Module {
 public:
  InputModule(ModuleManagerState* owner, const ModuleConfig& config);
  // A second input node later in a chain stops the chain there.
  void process(int, FrameBuffer**) override {}
  void process_input_frame(int index, const ModuleFrameInput* frame);

 private:
  // The caller's channels, or a copy with every NaN and infinity made 0:
  // one rule for the whole chain, so no module keeps them in its state.
  const float* finite(const float* x, int channels);

  std::vector<float> clean_;  // one frame of the larger of mic_num and ref_num
  bool warned_ = false;
};

class OutputModule final : public Module {
 public:
  OutputModule(ModuleManagerState* owner, const ModuleConfig& config);
  void process(int index, FrameBuffer** fb) override;

 private:
  std::vector<float> float_frame_;
  std::vector<short> short_frame_;
  uint64_t reserved_[2] = {0, 0};
};

// Everything a manager owns; the exported ModuleManager is this record.
struct ModuleManagerState {
  std::vector<ModuleConfig> configs;
  std::vector<std::shared_ptr<Module>> nodes;
  FrameBuffer** fb_cell = nullptr;
  OutputFrameCallback output_cb = nullptr;
  void* output_user = nullptr;
  ModuleFrameCallback frame_cb = nullptr;
  void* frame_user = nullptr;
  InputModule* input = nullptr;  // first node when it is the input node
  IoDesc io;
  bool built = false;
};
