// The new voice-ID model notice: whether to suggest enrolling again because
// the user's voiceprint for an endpoint comes from the legacy embedding
// model while the configuration offers the newer one.
#pragma once
#include <string>

// True when the toast is to be shown for the endpoint. Settled at most once
// per user: the first call that finds a voiceprint writes
// HKCU\SOFTWARE\QorvakToast "new_voice_count" = 1, whatever it then decides.
bool notf_new_voiceid_model(const std::string& endpoint);

// The notice GetAlgParams starts for a new APO id, run on its notice
// thread with its own copy of the endpoint id: closes a showing toast of
// this kind, then starts the notifier with "new_voiceid_model" when
// notf_new_voiceid_model says so.
void NotifyNewVoiceidModelThread(std::string endpoint);
