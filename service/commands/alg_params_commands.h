// GetAlgParams: which mode and switches the capture APO of an endpoint runs,
// worked out from the endpoint's record, the configuration, the shared
// state document, the hinge angle and the attached USB devices.
#pragma once
#include <string>

void RegisterAlgParamsCommands();

// Where each answered (endpoint, mode) goes: the process's usage tracker
// unless replaced; null restores it.
using AlgUsageSink = void (*)(const std::string& endpoint, const std::string& mode);
void SetAlgUsageSink(AlgUsageSink sink);

// Starts the new voice-ID model notice for an endpoint: queued for the one
// thread that runs NotifyNewVoiceidModelThread for every APO id in turn,
// unless replaced; null restores it.
using VoiceidNoticeStarter = void (*)(const std::string& endpoint);
void SetVoiceidNoticeStarter(VoiceidNoticeStarter starter);
