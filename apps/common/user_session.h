// Support layer of the three user-session programs (the notifier, the
// session watcher and the registry utility): their log file, the service's
// named events, the installed default configuration and the client side of
// the service's RPC interface.
//
// The shared state document (InitializeSharedMemory, ReadFromSharedMemory,
// WriteToSharedMemory) and create_event are the service's own, in
// shared_state.h, included here: the programs merge by the same rules as
// the service.
// UseHelperLog routes their records, and RegistryHelper's, to the
// program's log file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shared_state.h"
#include "platform/rpc.h"

namespace platform::ipc {
class Event;
}

namespace helper {

// ----------------------------------------------------------------- process

// Marks the process not dumpable. The service starts these programs as the
// console user with the group of the accounts that take part as their
// effective group, which keeps them not dumpable from their exec on: the
// user's other processes can neither trace them nor read or write their
// memory, and so cannot borrow that group through them. Each program also
// calls this first thing in main, for a start that does not come from the
// service.
void MarkNotDumpable();

// ---------------------------------------------------------------- log file

// Which program writes: it decides the file, the source name printed, the
// locale and the encoding of the lines.
enum class Program {
  kNotifier,        // QorvakService_SettingNotify.log: full source path, UTF-8
  kSessionWatcher,  // QorvakService-AudioManager.log: full source path, UTF-8, C locale
  kRegistryUtility  // qorvak_hivetool.log: source base name, UTF-16LE, only when switched on
};

// Chooses the program's variant once, at start; then binds the records of
// the shared state channel and of RegistryHelper to HelperLogLine.
void UseHelperLog(Program program);
// The registry utility's log switch (off until switched on); the other two
// programs always write.
void SetLogEnabled(bool on);

// The mapped path of the program's log file in C:\QorvakTest (a folder no
// program creates).
std::string LogFilePath();

// Appends one line: "YYYY-MM-DD hh:mm:ss.mmm <file>(<line>) <pid> <tid>
// <tag as %08X> ", "(TRACE) " when trace is set, the message and "\n".
// The file is opened and closed for every line; a line that cannot be
// written is dropped. format and its arguments are printf's, in UTF-8.
void HelperLogLine(const char* file, int line, uint32_t tag, bool trace, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

#define HELPER_LOG(...) ::helper::HelperLogLine(__FILE__, __LINE__, 0, false, __VA_ARGS__)

// ---------------------------------------------------------- named events

// The events the programs share with the service, with the reset kind
// every side passes when it creates or opens one.
enum class NamedEvent {
  kServiceStop,      // Global\QorvakServiceStopEvent, manual
  kDeviceChange,     // Global\QorvakDeviceChgEvent, auto
  kAudioSession,     // Global\QorvakAudioSessionEvent, auto
  kAudioSessionExp,  // Global\QorvakAudioSessionExpEvent, auto
  kApoToast,         // Global\QorvakAPOToastEvent, auto
  kExitLoudness,     // Global\exit_loudness_event, auto
  kExitAutoreg,      // Global\exit_autoreg_event, manual
  kMeetingEnd,       // Global\meeting_end_event, auto
  kExitNewSeModel,   // Global\exit_new_se_model_event, auto
};
const char* EventName(NamedEvent event);
bool IsManualReset(NamedEvent event);
// Creates or opens the event (create_event of shared_state.h); kept for the
// process's life. Null when it cannot.
platform::ipc::Event* OpenNamedEvent(NamedEvent event);

// The notifier's toast kinds.
enum ToastKind {
  kLoudness = 1,
  kThreePointFive = 2,
  kVoiceId = 3,
  kEffect = 4,
  kReboot = 5,
  kNewVoiceIdModel = 6,
};
// The kind's log name: "loudness", "threepointfive", "voiceid", "effect",
// "reboot", else "Unknown".
const char* ToastKindName(int kind);

// The events one toast kind waits on; a member the kind does not use, or
// one that could not be opened, is null (a wait on it fails at once).
struct IpcEvents {
  platform::ipc::Event* stop = nullptr;
  platform::ipc::Event* loudness_exit = nullptr;
  platform::ipc::Event* voiceid_exit = nullptr;
  platform::ipc::Event* meeting_end = nullptr;
  platform::ipc::Event* apo_toast = nullptr;
  platform::ipc::Event* session = nullptr;
  platform::ipc::Event* session_exp = nullptr;
  platform::ipc::Event* new_model_exit = nullptr;
};

// Logs "InitializeIPC for <kind name>" and opens the stop event and the
// kind's events (the effect kind also the shared state channel). Always
// true: the Windows security-descriptor steps, whose failures it would
// report, do not exist here (a null DACL is the segment's mode). Called
// once at start, before the program's other threads.
bool InitializeIPC(int kind);
// What the last InitializeIPC opened.
const IpcEvents& Events();

// ------------------------------------------------------ default document

constexpr const char* kConfigFolder = "C:\\Windows\\System32\\QorvakConfig";

// The first "QOR_CG_*" of the configuration folder, parsed as plain JSON
// (a byte-order mark skipped, invalid UTF-8 refused). Logs "config file
// path %s", then "failed to open config file." or "ParseConfig Fail with
// bad format" when it gives nothing.
std::optional<nlohmann::json> ReadDefaultConfig();

// The notifier's reading: its "uwp_pack_family_name" (a string; any other
// type is skipped) becomes SettingsAppFamilyName. False when there is no
// readable document.
bool ParseConfig();
// The settings app's package family name: built in, or the document's.
std::string SettingsAppFamilyName();
constexpr const char* kDefaultSettingsAppFamilyName = "Qorvak.AudioSettings_q0rv4k7s1e9fm";

// -------------------------------------------------------- service calls

namespace rpc {

// The size the interface declares for its one text parameter.
constexpr size_t kCallBufferUnits = 20480;
// A call that gets no answer within this time fails (a stuck service must
// not hold a program).
constexpr int kCallTimeoutMs = 5000;
// A call without a binding fails with this status.
constexpr platform::rpc::Status kInvalidBinding = 1702;

// Binds the process to the service's local endpoint (QorvakRpcEndpoint in
// the runtime folder), once per process.
void InitRpcBinding();

// The service's procedure over a buffer of kCallBufferUnits units that
// holds the request and receives the answer. 0 when the service answered;
// else the failed call's status (the RPC exception's code), the buffer as
// it was.
platform::rpc::Status RpcRequest(char16_t* buffer);

// The request written compactly (members in byte order, bytes above 0x7F
// as they are), one sign-extended unit per byte. False, nothing written,
// when a string is not UTF-8 or the text does not fit the buffer.
bool EncodeRequest(const nlohmann::json& request, char16_t* buffer);

// Sends the request and parses the answer envelope into *envelope (may be
// null). The status of RpcRequest; a request that cannot be encoded or an
// answer that is not JSON gives kBadStubData.
platform::rpc::Status Call(const nlohmann::json& request, nlohmann::json* envelope = nullptr);

// The notifier's requests. Each is sent once, never repeated; 0 when the
// service answered, -1 otherwise.

// Stores a general value (of the endpoint's device when endpoint is not
// empty). A failure prints "Runtime reported exception 0x<status>" to
// standard output.
int GeneralSet(const std::string& name, const std::string& type, const std::string& endpoint,
               int32_t value, bool persisted, bool should_notf_sdk);
// Asks the service to stop starting the microphone-effect toast; fails
// silently.
int EnableAPONotification();
// Sets *supported when the service lists exactly "speaker_extraction"
// among the endpoint's functions, else leaves it. -1, *supported as it
// was, when the call fails or the answer has an unexpected shape.
int GetFunctionsByEndpoint(const std::string& endpoint, bool* supported);

}  // namespace rpc

}  // namespace helper
