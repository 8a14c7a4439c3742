/*
 * Pushes audio frames through a chain of nodes that exchange data through the shared frame buffer.
 * The input node stores one caller frame and starts the next node; a plug-in node runs every frame
 * its dependencies allow, calling the rest of the chain after each one, so one input frame drives
 * the whole chain by nested calls. A node's counter_ is both the number of frames it has finished
 * and the index it reads next, which lets nodes of different frame lengths keep their own pace.
 * Each node must name itself to the buffer before using it, because repeated module names are
 * resolved by position.
 */
#include "Module.h"

#include <stdlib.h>

#include <algorithm>

#include "log.h"
#include "qk_finite.h"

namespace {
const char* library_path_env() { return getenv("QK_LIBRARY_PATH"); }
}  // namespace

Module::Module(ModuleManagerState* owner, const ModuleConfig& config)
    : config_(config), owner_(owner) {
  const char* folder = library_path_env();
  log_debug("QK_LIBRARY_PATH: %s", folder ? folder : "(null)");
  imp_ = load_module_dll(folder ? folder : "", config_);
}

Module::~Module() {
  if (imp_) exec_module_release(imp_);
  imp_ = nullptr;
}

void Module::call_next(int index, FrameBuffer** fb) {
  const size_t next = size_t(index) + 1;
  // Past the last node nothing is called, which ends the recursion.
  if (next < owner_->nodes.size()) owner_->nodes[next]->process(index + 1, fb);
}

void Module::frame_done_callback() {
  if (config_.needCallback && owner_->frame_cb)
    owner_->frame_cb(config_.module_name.c_str(), uint32_t(counter_),
                     uint32_t(config_.module_frame_size), owner_->frame_user);
}

void Module::update_param(const char* text) {
  log_trace("module_update_param %s", text ? text : "(null)");
  if (imp_) exec_module_update_param(imp_, text);
}

void Module::process(int index, FrameBuffer** fb) {
  // A node that runs no library hands control on at once, and its counter stays at 0.
  if (!config_.needLoad || !imp_) {
    call_next(index, fb);
    return;
  }
  const char* name = config_.module_name.c_str();
  log_trace("Process module: %s", name);
  // Catches up on every frame now available. With an item scale of 1, a 20 ms node behind a 10 ms
  // input at 16 kHz needs 320 values: the first input frame gives 160 and it returns, the second
  // gives 320 and frame 0 runs, then 320 - 320 = 0 are left and it returns.
  for (;;) {
    // The nodes after this one name themselves while they run.
    fb_set_running_node(*fb, index);
    for (const DependDesc& dep : config_.dependencies) {
      FbReadyDesc ready{dep.module.c_str(), dep.data_desc.c_str(), dep.len};
      if (!fb_frame_is_ready(*fb, &ready, counter_, config_.module_frame_size, dep.type)) {
        log_trace("Process module: %s finish", name);
        return;
      }
    }
    log_trace("module_run %s", name);
    exec_module_run(imp_, fb, uint32_t(counter_));
    frame_done_callback();
    log_trace("module_measure %s", name);
    exec_module_measure(imp_, fb, uint32_t(counter_));
    ++counter_;
    call_next(index, fb);
    log_trace("Process module: %s continue", name);
  }
}

InputModule::InputModule(ModuleManagerState* owner, const ModuleConfig& config) : Module(owner, config) {
  const int channels = std::max({0, config_.mic_num, config_.ref_num});
  clean_.assign(size_t(channels) * size_t(std::max(0, config_.module_frame_size)), 0.0f);
}

const float* InputModule::finite(const float* x, int channels) {
  const size_t n = size_t(channels) * size_t(config_.module_frame_size);
  // A null pointer passes through unchanged, and fb_store_data then refuses it.
  if (!x || qk::dsp::all_finite(x, n)) return x;
  qk::dsp::copy_finite(clean_.data(), x, n);
  if (!warned_) {
    warned_ = true;
    log_warn("[input] non-finite input samples (NaN or infinity) replaced by silence");
  }
  return clean_.data();
}

void InputModule::process_input_frame(int index, const ModuleFrameInput* frame) {
  log_trace("Process module: input");
  FrameBuffer** fb = owner_->fb_cell;
  fb_set_running_node(*fb, index);
  if (config_.mic_num < 1) {
    log_error("[%s] module mic_num is 0", config_.module_name.c_str());
  } else {
    FbDataDesc mic{"input", "mic", const_cast<float*>(finite(frame->near, config_.mic_num)), FB_FLOAT,
                   config_.mic_num,
                   config_.module_frame_size};
    fb_store_data(*fb, &mic);
  }
  if (config_.ref_num > 0) {
    FbDataDesc ref{"input", "ref", const_cast<float*>(finite(frame->far, config_.ref_num)), FB_FLOAT,
                   config_.ref_num,
                   config_.module_frame_size};
    fb_store_data(*fb, &ref);
  }
  frame_done_callback();
  ++counter_;
  call_next(index, fb);
  log_trace("Process module: input finish");
}

OutputModule::OutputModule(ModuleManagerState* owner, const ModuleConfig& config)
    : Module(owner, config) {
  const size_t n = size_t(std::max(0, config_.mic_num)) * size_t(std::max(0, config_.module_frame_size));
  float_frame_.assign(n, 0.0f);
  short_frame_.assign(n, 0);
}

// There is no call_next here, so the chain ends at this node and entries listed after it do not
// run.
void OutputModule::process(int index, FrameBuffer** fb) {
  fb_set_running_node(*fb, index);
  const DependDesc& dep = config_.dependencies.front();
  const bool is_short = dep.type == FB_SHORT;
  FbDataDesc load{dep.module.c_str(), dep.data_desc.c_str(),
                  is_short ? static_cast<void*>(short_frame_.data())
                           : static_cast<void*>(float_frame_.data()),
                  dep.type, config_.mic_num, dep.len};
  FbReadyDesc ready{dep.module.c_str(), dep.data_desc.c_str(), dep.len};
  while (fb_frame_is_ready(*fb, &ready, counter_, config_.module_frame_size, dep.type)) {
    if (!fb_load_data(*fb, &load, counter_, config_.module_frame_size)) break;
    if (is_short) {
      // Shorts are converted without scaling, so 1000 becomes 1000.0f.
      for (size_t k = 0; k < short_frame_.size(); ++k) float_frame_[k] = float(short_frame_[k]);
    }
    if (owner_->output_cb) {
      OutputFrame out{reserved_[0], reserved_[1], float_frame_.data(), short_frame_.data()};
      owner_->output_cb(&out, owner_->output_user);
    }
    frame_done_callback();
    ++counter_;
  }
  log_trace("Process output finish");
}
