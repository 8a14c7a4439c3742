// The voice-ID questions: asked after the service has learned the user's
// voice during a meeting; each answer goes to the service as a general
// value of the capture endpoint.
#pragma once

namespace herald {

inline constexpr const char* kVoiceIdMutex = "Global\\QorvakVoiceIDMutex";

// "voiceid <token> <endpoint> [only_save]": with any other argument count
// nothing is shown and no mutex is made.
void ShowVoiceIdNotification(int argc, char** argv);

}  // namespace herald
