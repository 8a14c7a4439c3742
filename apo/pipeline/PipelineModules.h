// The node classes of the APO pipelines, one per plug-in module.
#pragma once
#include "BaseModule.h"

namespace micfx {

#define MICFX_NODE_CLASS(Class)                                  \
  class Class : public BaseModule {                              \
   public:                                                       \
    std::string GetModuleName() const override;                  \
    int GetInputNum() const override;                            \
    std::vector<std::string> GetOutputs() const override;        \
  };

MICFX_NODE_CLASS(InputModule)
MICFX_NODE_CLASS(OutputModule)
MICFX_NODE_CLASS(KWS2Mic)  // keyword-spotting front end: microphones and reference
MICFX_NODE_CLASS(VoipAECModule)
MICFX_NODE_CLASS(VoipCNSModule)
MICFX_NODE_CLASS(VoipGNSModule)
MICFX_NODE_CLASS(VoipQNSModule)
MICFX_NODE_CLASS(VoipSeparationModule)
MICFX_NODE_CLASS(VoipPFModule)
MICFX_NODE_CLASS(TDNSModule)
MICFX_NODE_CLASS(AGCModule)
MICFX_NODE_CLASS(DRCModule)
MICFX_NODE_CLASS(EQModule)
MICFX_NODE_CLASS(Speech2MicModule)  // speech front end, two microphones
MICFX_NODE_CLASS(Speech4MicModule)  // speech front end, four microphones

#undef MICFX_NODE_CLASS

}  // namespace micfx
