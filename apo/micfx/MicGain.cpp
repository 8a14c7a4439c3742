/*
 * Picks a gain in dB from the configuration by connection type.
 */
#include "MicGain.h"

namespace micfx {

MicGain EndpointMicGain(const ApoConfig& c, const std::string& type, float level) {
  MicGain g;
  if (type == "unknown") {
    g.db = c.fake_gain ? c.default_gain + level : c.default_gain;
    // With fake_gain, level -6 and slope 1.5 add -6 and then -3, so default_gain - 9.
    if (c.coefficient != 1.0f) g.db += level * c.coefficient - level;
    g.applies = true;
  } else if (type == "3.5mm") {
    g.db = c.headset_gain;
    if (c.rtk_gain) g.db += level;
    g.applies = true;
  } else if (type == "usb") {
    g.db = c.usb_gain;
    g.applies = true;
  }
  return g;
}

}  // namespace micfx
