// The mode an endpoint falls back to when the user's choice is dropped
// (a reset, a removed voiceprint).
#pragma once
#include <string>

// The configuration's default mode of a device type: the uplink table for
// flow 1 (capture), the downlink table otherwise. Empty when the type has
// no entry or there is no configuration.
std::string DeviceTypeDefaultMode(int flow, const std::string& connect_type);
