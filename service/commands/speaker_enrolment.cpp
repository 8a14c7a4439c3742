#include "voiceid_commands.h"

// Not built yet: SetSpeakerID keeps its "Not Supported Request" placeholder.
void RegisterSpeakerEnrolmentCommands() {}
