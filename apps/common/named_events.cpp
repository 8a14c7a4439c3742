/*
 * Ties each NamedEvent to its system-wide name and reset mode through one table, and opens the
 * events a given kind of toast program needs. InitializeIPC() fills the shared set that Events()
 * then hands out by reference.
 */
#include "platform/ipc.h"
#include "user_session.h"

namespace helper {
namespace {

struct EventInfo {
  const char* name;
  bool manual_reset;
};

// Indexed by the NamedEvent value, so the rows must keep the enum's order. The assertion below
// catches a missing or extra row, not two swapped ones.
constexpr EventInfo kEvents[] = {
    {"Global\\QorvakServiceStopEvent", true},
    {"Global\\QorvakDeviceChgEvent", false},
    {"Global\\QorvakAudioSessionEvent", false},
    {"Global\\QorvakAudioSessionExpEvent", false},
    {"Global\\QorvakAPOToastEvent", false},
    {"Global\\exit_loudness_event", false},
    {"Global\\exit_autoreg_event", true},
    {"Global\\meeting_end_event", false},
    {"Global\\exit_new_se_model_event", false},
};
static_assert(std::size(kEvents) == size_t(NamedEvent::kExitNewSeModel) + 1);

IpcEvents g_events;

}  // namespace

const char* EventName(NamedEvent event) { return kEvents[size_t(event)].name; }
bool IsManualReset(NamedEvent event) { return kEvents[size_t(event)].manual_reset; }

platform::ipc::Event* OpenNamedEvent(NamedEvent event) {
  return create_event(EventName(event), IsManualReset(event));
}

const char* ToastKindName(int kind) {
  switch (kind) {
    case kLoudness:
      return "loudness";
    case kThreePointFive:
      return "threepointfive";
    case kVoiceId:
      return "voiceid";
    case kEffect:
      return "effect";
    case kReboot:
      return "reboot";
    default:
      return "Unknown";
  }
}

// Every kind gets the stop event; a kind without a case of its own gets nothing else.
bool InitializeIPC(int kind) {
  HELPER_LOG("InitializeIPC for %s", ToastKindName(kind));
  IpcEvents e;
  e.stop = OpenNamedEvent(NamedEvent::kServiceStop);
  switch (kind) {
    case kLoudness:
      e.loudness_exit = OpenNamedEvent(NamedEvent::kExitLoudness);
      break;
    case kVoiceId:
      e.voiceid_exit = OpenNamedEvent(NamedEvent::kExitAutoreg);
      e.meeting_end = OpenNamedEvent(NamedEvent::kMeetingEnd);
      break;
    case kEffect:
      e.apo_toast = OpenNamedEvent(NamedEvent::kApoToast);
      e.session = OpenNamedEvent(NamedEvent::kAudioSession);
      e.session_exp = OpenNamedEvent(NamedEvent::kAudioSessionExp);
      InitializeSharedMemory();
      break;
    case kNewVoiceIdModel:
      e.new_model_exit = OpenNamedEvent(NamedEvent::kExitNewSeModel);
      break;
    default:
      break;
  }
  // Replaces the whole set, so pointers from an earlier call for another kind do not linger. No
  // lock is held, so this belongs before other threads read Events().
  g_events = e;
  return true;
}

const IpcEvents& Events() { return g_events; }

}  // namespace helper
