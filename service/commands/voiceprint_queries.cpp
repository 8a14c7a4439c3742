#include "voiceid_commands.h"

// Not built yet: the query commands keep their "Not Supported Request"
// placeholders.
void RegisterVoiceprintQueryCommands() {}
