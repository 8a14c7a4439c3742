// The voiceprint folder of a capture endpoint and the questions the mode
// and voice-ID handlers ask of it. The folder is that of the endpoint's
// device key below the console user's local application data; without a
// console user, or for an endpoint without device key, there is none and
// no file is read, written or deleted.
#pragma once
#include <string>

// "<LocalAppData>/Qorvak/Service/SpkEM/dev_<device key>_capture", or empty
// when there is no console user, the endpoint has no device key, or a link
// or non-folder stands on the way.
std::string GetVoiceprintFolder(const std::string& endpoint);

// "<LocalAppData>/Qorvak/Service/SpkEM", or empty as above.
std::string GetVoiceprintRootFolder();

// Whether the endpoint's folder holds a voiceprint (a 2048-byte legacy
// file, or a voiceprint file with at least one value). An empty endpoint
// id asks the voiceprint root itself.
bool has_voiceprint(const std::string& endpoint);

// Deletes both voiceprint files of the endpoint; true when at least one of
// them could be opened. A link in place of a file is neither followed nor
// removed. *remains (when given) tells whether a file that was opened could
// not be removed.
bool delete_voiceprint_files(const std::string& endpoint, bool* remains = nullptr);
