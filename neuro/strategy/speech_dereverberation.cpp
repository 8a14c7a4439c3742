/*
 * Keeps a sliding window of three frames per bin, hands it to the network and applies the returned
 * gain and offset to the current input spectrum, with no frame of delay. The window moves once per
 * input pass, so each frame needs exactly one, followed by its output pass. On another device, or
 * without the output port, the neutral output is given.
 */
#include "speech_dereverberation.h"

#include <cstdio>
#include <cstring>

#include "engine.h"

namespace neuro {
namespace {

bool on_cpu(const Engine& e) { return e.get_device() == "CPU"; }

bool named_with(const ovrt::Output<const ovrt::Node>& port, const char* text) {
  // The emptiness test comes first so that a name is only asked of a port that has one. Any name
  // containing the text matches.
  return !port.get_names().empty() && port.get_any_name().find(text) != std::string::npos;
}

}  // namespace

SpeechDereverberation::SpeechDereverberation() {
  in_port_ = declare_input(
      {.text = "input", .size = kRows * kRowFloats, .required = false, .device = PortDevice::CpuOnly});
  out_port_ = declare_output({.text = "output",
                              .size = kBins * kOutPerBin,
                              .size_rule = PortSize::AtLeast,
                              .device = PortDevice::CpuOnly});
}

void SpeechDereverberation::fill_inputs(Engine* engine, const float* in, int, int) {
  for (int b = 0; b < kBins; ++b) {
    float* row = window_ + b * kRowFloats;
    // The ranges overlap, hence memmove. Floats 6 and 7 are never written and stay zero.
    std::memmove(row, row + 2, sizeof(float) * 4);
    row[4] = in[2 * b];
    row[5] = in[2 * b + 1];
  }
  bool cpu = on_cpu(*engine);
  for (const auto& port : engine->get_input_ports()) {
    if (!cpu || !named_with(port, "input")) {
      std::fputs("input doesn't exist in network\n", stderr);
      continue;
    }
    // Every matching port of the window's size gets it; the first one was
    // checked at load.
    ovrt::Tensor t = engine->get_infer_request().get_tensor(port);
    if (t.get_size() == size_t(kRows * kRowFloats)) std::memcpy(t.data<float>(), window_, sizeof window_);
  }
}

void SpeechDereverberation::read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in,
                                         int* out_flag, int* out_kind) {
  bool cpu = on_cpu(*engine);
  for (const auto& port : engine->get_output_ports())
    if (!cpu || !named_with(port, "output")) std::fputs("output doesn't exist in network\n", stderr);
  // Without a matching output there is nothing to read.
  if (!cpu || !has_port(out_port_)) {
    fill_neutral_output(mask_out, out_flag, out_kind);
    return;
  }
  const float* o = port_data(out_port_);
  for (int b = 0; b < kBins; ++b) {
    // Input (2, -1) with g = (0.5, 0.1, 0.2) gives (1.1, -0.3). The fourth value of each group is
    // not read.
    const float* g = o + kOutPerBin * b;
    spec_out[2 * b] = in[2 * b] * g[0] + g[1];
    spec_out[2 * b + 1] = in[2 * b + 1] * g[0] + g[2];
  }
  *out_flag = 0;
  *out_kind = 2;
}

std::unique_ptr<Strategy> new_speech_dereverberation(Engine*, const ModeEntry&) {
  return std::make_unique<SpeechDereverberation>();
}

}  // namespace neuro
