/*
 * Gives each node class its module name, implicit input count and output names through one macro
 * row. The pipeline writer links neighbours from these rows: a node without explicit dependencies
 * takes its input count from the front of the previous node's outputs, so the order of names in a
 * row matters as much as the names.
 */
#include "PipelineModules.h"

namespace micfx {

// Everything after the count becomes the braced list GetOutputs returns, which is why a row may
// carry one name or several.
#define MICFX_NODE(Class, name, inputs, ...)                                          \
  std::string Class::GetModuleName() const { return name; }                           \
  int Class::GetInputNum() const { return inputs; }                                   \
  std::vector<std::string> Class::GetOutputs() const { return {__VA_ARGS__}; }

// The input node wants 0, since as the first node it has no predecessor to draw from.
MICFX_NODE(InputModule, "input", 0, "input.mic.float.0", "input.ref.float.0")
MICFX_NODE(OutputModule, "output", 1, "output.out.float.0")
MICFX_NODE(KWS2Mic, "qorvak_wake2", 2, "qorvak_wake2.output.float.0")
MICFX_NODE(VoipAECModule, "qorvak_echoguard", 2, "qorvak_echoguard.output_linear.float.0",
           "qorvak_echoguard.output_nlp.float.0", "qorvak_echoguard.refer.float.0")
MICFX_NODE(VoipCNSModule, "qorvak_hostnr", 3, "qorvak_hostnr.out.float.0",
           "qorvak_hostnr.mask.float.0")
MICFX_NODE(VoipGNSModule, "qorvak_accelnr", 3, "qorvak_accelnr.out.float.0",
           "qorvak_accelnr.mask.float.0")
MICFX_NODE(VoipQNSModule, "qorvak_qns", 2, "qorvak_qns.out.float.0", "qorvak_qns.mask.float.0")
MICFX_NODE(VoipSeparationModule, "qorvak_unmixer", 2, "qorvak_unmixer.output.float.0")
MICFX_NODE(VoipPFModule, "qorvak_certmode", 4, "qorvak_certmode.output.float.0")
MICFX_NODE(TDNSModule, "qorvak_classicnr", 2, "qorvak_classicnr.output.float.0")
MICFX_NODE(AGCModule, "qorvak_levelguard", 1, "qorvak_levelguard.output.float.0")
MICFX_NODE(DRCModule, "qorvak_rangeguard", 1, "qorvak_rangeguard.output.float.0")
MICFX_NODE(EQModule, "qorvak_toneguard", 1, "qorvak_toneguard.output.float.0")
MICFX_NODE(Speech2MicModule, "qorvak_vox2", 2, "qorvak_vox2.output.float.0")
MICFX_NODE(Speech4MicModule, "qorvak_vox4", 2, "qorvak_vox4.output.float.0")

#undef MICFX_NODE

}  // namespace micfx
