// The microphone gain the configuration gives a capture endpoint by its
// connection type, as the engines that apply it themselves compute it.
#pragma once
#include <string>

#include "ApoConfig.h"

namespace micfx {

struct MicGain {
  float db = 0.0f;
  bool applies = false;  // false: the type gets no gain at all
};

// "unknown" (the internal microphones): default_gain, plus the capture
// level with fake_gain, plus level x (c - 1) for a gain_map slope c other
// than 1; "3.5mm": headset_gain, plus the level with rtk_gain; "usb":
// usb_gain; any other type none.
MicGain EndpointMicGain(const ApoConfig& config, const std::string& type, float captureLevelDb);

}  // namespace micfx
