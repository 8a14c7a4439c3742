// The voice-ID commands of the command table.
#pragma once

// SetSpeakerID: enrolment from a recording, or the start of the automatic
// registration of a voice learned by a capture APO.
void RegisterSpeakerEnrolmentCommands();
// GetSpeakerID, IsVoiceidSetted, IsVoiceidEnabledInHeadset and
// RemoveSpeakerID.
void RegisterVoiceprintQueryCommands();
