#include "voiceid_notice.h"

// Placeholder until the decision lands: never suggests re-enrolment.
bool notf_new_voiceid_model(const std::string&) { return false; }

void NotifyNewVoiceidModelThread(std::string) {}
