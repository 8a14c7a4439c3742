// The notifier's entry and its toast kinds.
#pragma once
#include <string>
#include <vector>

#include "toast_activator.h"

namespace platform::ipc {
class Event;
}

namespace herald {

inline constexpr const char* kLoudnessAumid = "Qorvak.AudioDriver.LoudnessNotification";
inline constexpr const char* kHeadsetAumid = "Qorvak.AudioDriver.HeadsetNotification";
inline constexpr const char* kVoiceIdAumid = "Qorvak.AudioDriver.VoiceIDNotification";
inline constexpr const char* kEffectAumid = "Qorvak.AudioDriver.EffectNotification";
inline constexpr const char* kRebootAumid = "Qorvak.AudioDriver.RebootNotification";
inline constexpr const char* kNewVoiceIdModelAumid = "Qorvak.AudioDriver.NewVoiceidModelNotification";

inline constexpr const char* kNotifierIcon = "C:\\Windows\\System32\\QorvakInstallDriver\\qorvak_icon.png";
inline constexpr const char* kSettingsIcon = "C:\\Windows\\System32\\QorvakInstallDriver\\settings_icon.png";

inline constexpr const char* kLoudnessMutex = "Global\\QorvakLoudnessMutex";
inline constexpr const char* kHeadsetMutex = "Global\\QorvakThreePointFiveMutex";
inline constexpr const char* kNewVoiceIdMutex = "Global\\QorvakNewVoiceidMutex";

inline constexpr const char* kStandardDisplayName = "Dravon Smart Noise Cancellation";

// Whether the token argument names the service's launch token: at least
// 36 characters holding it.
bool TokenAccepted(const std::string& token);

// The program: one toast kind by argv[1]; 0, or 2 for a command line
// that names no kind (the usage on standard error). --help prints it.
int HeraldMain(int argc, char** argv);

void ShowLoudnessNotification(const std::string& token, const std::string& second);
void Show3p5HeadsetNotification(const std::string& token, const std::string& second);
void ShowRebootNotification(int argc, char** argv);
void ShowNewVoiceidNotification(int argc, char** argv);

// Steps every kind shares.
// Creates the named mutex owned and holds it until the process ends.
void HoldMutex(const char* name);
// Registers the kind; failures are logged and the kind goes on.
void Register(const std::string& aumid, const std::string& display_name, const std::string& icon);
// EnsureRegistered (a failure logged), then stores the handler.
void Subscribe(ActivationHandler handler);
// ClearToastHistory with its failures logged.
void ClearHistory();
// "cmdline" with the token's length only.
void LogCommandLine(const std::string& token);
// argv[i], or "" past the end.
std::string Arg(int argc, char** argv, int i);
// One wait of up to a second on the events: the index of the one set, or
// -1. A wait that cannot be made (an event missing) still takes the
// second, so a loop never spins.
int WaitSecond(std::vector<platform::ipc::Event*> events);

}  // namespace herald
