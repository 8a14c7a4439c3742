// The automatic registration of a voice ID learned by a capture APO: one
// worker thread at a time offers the learned voice to the user, uses it
// while the APO runs and saves it as the endpoint's voiceprint on the
// user's answer.
//
// The thread talks to the notifier through named events and the integer
// general values "<device type>::auto_speaker_extraction__<name>" that the
// notifier sets with GeneralSet, and changes modes only through SetMode.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

// What SetSpeakerID hands to the registration thread; the thread owns it.
struct AutoRegRequest {
  nlohmann::json request;   // the whole SetSpeakerID request; "voiceid" is the learned voice
  std::string folder_name;  // the endpoint's device key followed by "_capture"
  std::string endpoint;     // the capture endpoint id
  int32_t apoid = 0;        // with the endpoint, the key of the APO's heartbeat
  std::string device_type;  // "internal", "3.5mm", "bluetooth", "usb", "hdmi" or empty
};

// Starts the registration of the request's "voiceid" for the endpoint when
// the general int value "<device type>::auto_speaker_extraction__enable" is
// set and not 0; a running registration is asked to stop and waited for
// first. folder_key is the endpoint's device key followed by "_capture".
// Answers the request's status: 400 for an endpoint id of the wrong form or
// a "voiceid" that is not an array of numbers (whether enabled or not) and
// for a thread that could not be started, else 200. A non-numeric "apoid"
// raises the JSON library's type error.
int32_t StartAutoSpeakerRegistration(const nlohmann::json& request, const std::string& folder_key,
                                     const std::string& endpoint, const std::string& device_type);

// Thread entry: runs the registration, then frees the record. Returns 0.
unsigned SetSpeakerIDWorkerThread(AutoRegRequest* request);

// The registration itself, on the calling thread; clears the running flag
// as its last step.
void RunAutoSpeakerExtraction(AutoRegRequest& request);

// Whether a registration is running (its thread has not finished yet).
bool AutoSpeakerRegistrationRunning();
