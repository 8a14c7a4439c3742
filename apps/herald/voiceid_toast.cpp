#include "voiceid_toast.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "herald.h"
#include "platform/ipc.h"
#include "toast_activator.h"
#include "toast_texts.h"
#include "user_session.h"

namespace herald {

namespace {

constexpr int kYesText = 1024;
constexpr int kNoText = 1025;

constexpr int kApplyQuestion = 1006;      // use the learned voice now?
constexpr int kAutoEnableQuestion = 1007;  // use it from now on without asking?
constexpr int kContinueQuestion = 1008;    // keep learning at all?
constexpr int kSaveQuestion = 1009;        // keep the voice after the meeting?

// Written by the activation handler on COM threads and read by the waiting
// loops. Shared, not on the main thread's stack: a handler call still
// waiting inside a follow-up question may outlive the kind's function.
struct VoiceIdState {
  std::string endpoint;  // set before the handler is stored
  std::atomic<bool> wait{true};
  std::atomic<int32_t> meeting_ended{0};
  std::atomic<bool> keep_going{true};
  std::atomic<bool> applied{false};
  // The main thread is done: a follow-up still waiting stops too.
  std::atomic<bool> finished{false};
  // Handler calls under way. The kind's function returns only when none
  // is left: a call still asking a follow-up while the process ends would
  // use the events and the log as they are destroyed.
  std::mutex calls_lock;
  std::condition_variable calls_done;
  int calls = 0;
};

// A button's argument: the question's text id, then the button's.
std::string ButtonArgument(int question, int button) {
  return std::to_string(question) + std::to_string(button);
}

void ShowQuestion(int question) {
  BuildAndShowToast({LoadLocalizedText(question)},
                    {{LoadLocalizedText(kYesText), ButtonArgument(question, kYesText)},
                     {LoadLocalizedText(kNoText), ButtonArgument(question, kNoText)}});
}

bool ExitOrStopWithinASecond() {
  const helper::IpcEvents& ev = helper::Events();
  return WaitSecond({ev.voiceid_exit, ev.stop}) >= 0;
}
bool MeetingEndWithinASecond() { return WaitSecond({helper::Events().meeting_end}) == 0; }

// Questions 2 and 3, inside the handler call that answered question 1:
// pending until answered (a further handler call clears the wait flag),
// until the meeting ends, or until the exit or stop event.
void AskFollowUp(VoiceIdState& s, int question) {
  ClearHistory();
  s.wait.store(true);
  ShowQuestion(question);
  HELPER_LOG("sending toast");
  while (!s.finished.load()) {
    if (ExitOrStopWithinASecond()) break;
    if (MeetingEndWithinASecond()) {
      s.meeting_ended.store(1);
      break;
    }
    if (!s.wait.load()) break;
  }
}

void AskSaveVoiceIdQuestion() {
  ClearHistory();
  ShowQuestion(kSaveQuestion);
  HELPER_LOG("sending toast");
  // The answer, if any, is sent by the handler; the toast stays up to ten
  // seconds whatever it is.
  for (int pass = 0; pass < 10; ++pass)
    if (ExitOrStopWithinASecond()) break;
}

enum class FlagChange { kNone, kApplied, kNotApplied, kKeepGoing, kStopAsking };

struct Answer {
  int question;
  int button;
  const char* log;
  FlagChange change;
  const char* setting;
  int32_t value;
  bool persisted;
  bool notify_sdk;
  int follow_up;  // the question asked next, 0 for none
};

constexpr const char* kApplied = "auto_speaker_extraction__applied";
constexpr const char* kWithoutNotf = "auto_speaker_extraction__without_notf";
constexpr const char* kEnable = "auto_speaker_extraction__enable";
constexpr const char* kSaveVoiceId = "auto_speaker_extraction__save_voiceid";

// Only the answers to questions 2 and 3 outlast the service's run, and only
// the one to question 3 concerns the SDK's clients.
constexpr Answer kAnswers[] = {
    {kApplyQuestion, kYesText, "click yes of toast1", FlagChange::kApplied, kApplied, 1, false, false,
     kAutoEnableQuestion},
    {kApplyQuestion, kNoText, "click no of toast1", FlagChange::kNotApplied, kApplied, 0, false, false,
     kContinueQuestion},
    {kAutoEnableQuestion, kYesText, "click yes of toast2", FlagChange::kNone, kWithoutNotf, 1, true, false, 0},
    {kAutoEnableQuestion, kNoText, "click no of toast2", FlagChange::kNone, kWithoutNotf, 0, true, false, 0},
    {kContinueQuestion, kYesText, "click yes of toast3", FlagChange::kKeepGoing, kEnable, 1, true, true, 0},
    {kContinueQuestion, kNoText, "click no of toast3", FlagChange::kStopAsking, kEnable, 0, true, true, 0},
    {kSaveQuestion, kYesText, "click yes of toast4", FlagChange::kNone, kSaveVoiceId, 1, false, false, 0},
    {kSaveQuestion, kNoText, "click no of toast4", FlagChange::kNone, kSaveVoiceId, 0, false, false, 0},
};

void Apply(VoiceIdState& s, const Answer& a) {
  HELPER_LOG("%s", a.log);
  switch (a.change) {
    case FlagChange::kApplied: s.applied.store(true); break;
    case FlagChange::kNotApplied: s.applied.store(false); break;
    case FlagChange::kKeepGoing: s.keep_going.store(true); break;
    case FlagChange::kStopAsking: s.keep_going.store(false); break;
    case FlagChange::kNone: break;
  }
  // A failed request is not repeated: the questions go on as if sent.
  helper::rpc::GeneralSet(a.setting, "int", s.endpoint, a.value, a.persisted, a.notify_sdk);
  if (a.follow_up) AskFollowUp(s, a.follow_up);
}

void OnVoiceIdActivated(VoiceIdState& s, const ActivatedEventArgs& e) {
  {
    std::lock_guard<std::mutex> g(s.calls_lock);
    // The notifier is ending: a late click does nothing.
    if (s.finished.load()) return;
    ++s.calls;
  }
  struct CallEnd {
    VoiceIdState& s;
    ~CallEnd() {
      {
        std::lock_guard<std::mutex> g(s.calls_lock);
        --s.calls;
      }
      s.calls_done.notify_all();
    }
  } call_end{s};
  const std::string& argument = e.argument;
  bool matched = false;
  for (const Answer& a : kAnswers) {
    if (argument == "action=" + ButtonArgument(a.question, a.button)) {
      Apply(s, a);
      matched = true;
      break;
    }
  }
  if (!matched && argument.rfind("action=dismissed", 0) == 0) HELPER_LOG("dismissed toast");
  s.wait.store(false);
}

}  // namespace

void ShowVoiceIdNotification(int argc, char** argv) {
  std::string token, endpoint, mode;
  if (argc == 4 || argc == 5) {
    token = Arg(argc, argv, 2);
    endpoint = Arg(argc, argv, 3);
    mode = Arg(argc, argv, 4);
  }
  // The token lets a program pass for one the service started: its length
  // only.
  const std::string shown_token =
      token.empty() ? "" : "<token, " + std::to_string(token.size()) + " characters>";
  HELPER_LOG("token %s", shown_token.c_str());
  if (!TokenAccepted(token)) return;

  HoldMutex(kVoiceIdMutex);
  Register(kVoiceIdAumid, kStandardDisplayName, kNotifierIcon);
  auto state = std::make_shared<VoiceIdState>();
  state->endpoint = endpoint;
  Subscribe([state](const ActivatedEventArgs& e) { OnVoiceIdActivated(*state, e); });
  helper::rpc::InitRpcBinding();
  helper::InitializeIPC(helper::kVoiceId);
  const helper::IpcEvents& ev = helper::Events();

  if (mode != "only_save") {
    ClearHistory();
    ShowQuestion(kApplyQuestion);
  } else {
    // The voice is in use already; only saving it is asked, at the end.
    state->applied.store(true);
  }

  for (;;) {
    if (ExitOrStopWithinASecond()) break;
    if (MeetingEndWithinASecond()) {
      state->meeting_ended.store(1);
      HELPER_LOG("meeting end");
      break;
    }
    if (state->meeting_ended.load() == 0 && state->keep_going.load()) continue;
    HELPER_LOG("meeting end");
    break;
  }
  if (state->meeting_ended.load() && state->applied.load()) AskSaveVoiceIdQuestion();

  // Left set, the event would end the next notifier at once.
  if (ev.voiceid_exit) ev.voiceid_exit->reset();
  ClearHistory();
  std::unique_lock<std::mutex> lk(state->calls_lock);
  state->finished.store(true);
  // A follow-up sees the flag within two of its one-second waits.
  state->calls_done.wait(lk, [&] { return state->calls == 0; });
}

}  // namespace herald
