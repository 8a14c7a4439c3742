// The automatic registration of a voice ID learned by a capture APO: one
// worker thread at a time offers the learned voice to the user, uses it
// while the APO runs and saves it as the endpoint's voiceprint on the
// user's answer.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

// Starts the registration of the request's "voiceid" for the endpoint when
// the general int value "<device type>::auto_speaker_extraction__enable" is
// set and not 0; a running registration is asked to stop and waited for
// first. folder_key is the endpoint's device key followed by "_capture".
// Answers the request's status: 200 when started or not enabled, another
// status when the registration is refused.
int32_t StartAutoSpeakerRegistration(const nlohmann::json& request, const std::string& folder_key,
                                     const std::string& endpoint, const std::string& device_type);
