/*
 * Ties a strategy's port declarations to the tensors of a loaded network, so per-frame code
 * reaches its data by id instead of searching names. Declarations are collected first; bind_ports
 * then resolves them against the engine's inputs and outputs and stores the tensors that port_data
 * later hands out. The periodic reset test and a channel reordering helper are kept alongside.
 */
#include "strategy.h"

#include <unordered_set>

#include "engine.h"
#include "neuro_log.h"

namespace neuro {

int Strategy::declare(PortDecl d, bool input) {
  // The id is the index in ports_. Declaration order is also matching priority, so with Contains a
  // text such as "input" must come after "input1", or it takes that port first.
  ports_.push_back(Declared{std::move(d), input, {}});
  return int(ports_.size() - 1);
}

namespace {

bool applies(const PortDecl& d, const std::string& device) {
  bool npu = device == "NPU" || device == "VPUX";
  switch (d.device) {
    case PortDevice::Any: return true;
    case PortDevice::CpuOnly: return !npu;
    case PortDevice::NpuOnly: return npu;
  }
  return true;
}

// Equality tests every name of the port, containment the name it reports.
bool matches(const PortDecl& d, const std::string& name, const std::unordered_set<std::string>& names) {
  return d.match == PortMatch::Equals ? names.count(d.text) != 0 : name.find(d.text) != std::string::npos;
}

}  // namespace

bool Strategy::bind_ports(Engine& engine, std::string& error) {
  // Clearing old tensors makes has_port report false for whatever this run does not bind.
  for (auto& p : ports_) p.tensor = {};
  std::vector<bool> bound(ports_.size(), false);
  for (int dir = 0; dir < 2; ++dir) {
    bool input = dir == 0;
    const auto& list = input ? engine.get_input_ports() : engine.get_output_ports();
    for (const auto& port : list) {
      const auto& names = port.get_names();
      if (names.empty()) continue;
      const std::string& name = port.get_any_name();
      // The first declaration the port's name matches decides; a port no
      // declaration matches is left alone.
      for (size_t k = 0; k < ports_.size(); ++k) {
        const Declared& d = ports_[k];
        if (d.input != input || !applies(d.decl, engine.get_device()) || !matches(d.decl, name, names)) continue;
        // A further port matching an already bound declaration is neither size-checked nor offered
        // to later declarations, because the break below runs either way.
        if (!bound[k]) {
          size_t n = ovrt::shape_size(port.get_shape());
          bool ok = d.decl.size_rule == PortSize::Exact ? n == d.decl.size : n >= d.decl.size;
          if (!ok) {
            error = std::string(input ? "input" : "output") + " port [ " + name + " ] holds " + std::to_string(n) +
                    " values, the strategy needs " + (d.decl.size_rule == PortSize::AtLeast ? "at least " : "") +
                    std::to_string(d.decl.size);
            return false;
          }
          bound[k] = true;
          ports_[k].tensor = engine.get_infer_request().get_tensor(port);
        }
        break;
      }
    }
  }
  for (size_t k = 0; k < ports_.size(); ++k) {
    const Declared& d = ports_[k];
    // A declaration for the other device is skipped, so a required NpuOnly port may be absent on
    // the CPU.
    if (!bound[k] && d.decl.required && applies(d.decl, engine.get_device())) {
      error = std::string("required ") + (d.input ? "input" : "output") + " port [ " + d.decl.text +
              " ] is missing from the network";
      return false;
    }
  }
  return true;
}

bool Strategy::periodic_reset_due(const Engine& engine, const char* unit, int line, const void* log_object) const {
  uint32_t r = engine.get_reset_rate();
  uint32_t f = engine.get_frame_count();
  // Testing r first avoids a modulo by zero. With r = 100, frames 0, 100 and 200 are due, so the
  // very first frame counts as a reset.
  if (r == 0 || f % r != 0) return false;
  write_log(unit, line, log_object, false, "model reset at frame [ %d ]", int(f));
  return true;
}

void SpeakerExtractionStrategy::interleave_channels(float* dst, const float* src) {
  // For example src[162], row 1 and column 1, lands in dst[4]. Both buffers hold 483 floats and
  // must not overlap.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 161; ++j) dst[3 * j + i] = src[161 * i + j];
}

}  // namespace neuro
