// What the voice-ID policy reads of an endpoint's record and of the
// configuration's embedding-model lists.
#pragma once
#include <string>
#include <vector>

// The connect type of the endpoint's record; empty without one (no record
// is added).
std::string RecordedConnectType(const std::string& endpoint);
// The configuration's "voiceid" model list of a device type; empty when the
// type has none.
std::vector<std::string> VoiceidModelList(const std::string& device_type);
