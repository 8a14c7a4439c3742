/*
 * Shows one kind of toast per process: HeraldMain checks the command line, joins the multithreaded
 * COM apartment and calls the function of the kind named by argv[1]. The four kinds written here
 * test the launch token before they open their events and show anything; two of them test it even
 * before registering. Afterwards they wait in steps of about a second, because a click arrives on
 * another thread and sets no event. The wrappers around registration, history and waiting log
 * failures instead of passing them on, and the effect kind uses them too.
 */
#include "herald.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "RegistryHelper/RegistryHelper.h"
#include "common/launch_token.h"
#include "effect_toast.h"
#include "platform/clock.h"
#include "platform/ipc.h"
#include "toast_activator.h"
#include "toast_texts.h"
#include "user_session.h"
#include "voiceid_toast.h"

namespace herald {

namespace ipc = platform::ipc;

namespace {

constexpr const char* kLoudnessDisplayName = "Dravon Smart Nofitication";

// Set before a toast is shown, cleared by the activation handler on a COM
// thread; the main thread reads it after each wait.
std::atomic<bool> g_wait_for_action{false};

// Wakes no wait: a kind that reads the flag notices the click once its current wait returns, up to
// a second later.
void ClearWait(const ActivatedEventArgs&) { g_wait_for_action.store(false); }
void LogAndClearWait(const ActivatedEventArgs& e) {
  HELPER_LOG("OnActivated arg %s", e.argument.c_str());
  g_wait_for_action.store(false);
}

}  // namespace

// Created owned and held until the process ends: the service tests its
// existence before it starts a second notifier of the kind.
void HoldMutex(const char* name) {
  // Allocated and never deleted, so no destructor releases the mutexes while the process is
  // shutting down.
  static std::vector<std::unique_ptr<ipc::Mutex>>* held = new std::vector<std::unique_ptr<ipc::Mutex>>;
  std::unique_ptr<ipc::Mutex> m = ipc::Mutex::create_named(name, false);
  if (!m) return;
  // A zero time limit takes the mutex if it is free and does not block the start. The result is
  // ignored and the object kept either way, since its existence is what gets tested.
  m->wait(0);
  held->push_back(std::move(m));
}

// Registration failures are logged; the kind goes on as if registered.
void Register(const std::string& aumid, const std::string& display_name, const std::string& icon) {
  try {
    RegisterToastActivator(aumid, display_name, icon);
  } catch (const HResultError& e) {
    // HResultError has its own handler so that the numeric code reaches the log along with the
    // text.
    HELPER_LOG("register hresult_error: 0x%08X - %s", unsigned(e.code()), e.what());
  } catch (const std::exception& e) {
    HELPER_LOG("register std::exception: %s", e.what());
  }
}

void Subscribe(ActivationHandler handler) {
  try {
    EnsureRegistered();
  } catch (const std::exception& e) {
    HELPER_LOG("EnsureRegistered: %s", e.what());
  }
  // Outside the try block, so the handler is stored even after EnsureRegistered has failed and
  // been logged.
  OnActivated(std::move(handler));
}

void ClearHistory() {
  try {
    ClearToastHistory();
  } catch (const HResultError& e) {
    HELPER_LOG("ClearToastHistory hresult_error: 0x%08X - %s", unsigned(e.code()), e.what());
  } catch (const std::exception& e) {
    HELPER_LOG("ClearToastHistory std::exception: %s", e.what());
  }
}

// One wait of up to a second on the given events; an index, or -1 for a
// time-out. A wait that cannot be made (an event missing) takes the second
// all the same, so a loop never spins.
int WaitSecond(std::vector<ipc::Event*> events) {
  const uint32_t r = ipc::wait_any(events.data(), events.size(), 1000);
  // With two events, kWaitObject0 gives 0 and kWaitObject0 + 1 gives 1. The index follows the
  // order of the caller's list, so reordering a list changes what its caller must compare with.
  if (r < ipc::kWaitObject0 + events.size()) return int(r - ipc::kWaitObject0);
  if (r == ipc::kWaitFailed) platform::sleep_ms(1000);
  return -1;
}

// A null entry reads as empty too, so callers can build a std::string from the result without a
// check of their own.
std::string Arg(int argc, char** argv, int i) { return i < argc && argv[i] ? argv[i] : ""; }

// The command line carries the launch token, which lets a program act as
// one the service started: the log, readable by others, gets its length
// only.
void LogCommandLine(const std::string& token) {
  // A token of 36 characters is logged as "<token, 36 characters>", an absent one as nothing after
  // "cmdline".
  HELPER_LOG("cmdline %s", token.empty() ? "" : ("<token, " + std::to_string(token.size()) + " characters>").c_str());
}

bool TokenAccepted(const std::string& token) {
  const std::string expected = NotifierLaunchToken();
  return token.size() >= 36 && token.find(expected) != std::string::npos;
}

// Stays until the stop event and shows a toast each time loudness_exit is reported. It neither
// asks ShouldShowToast nor calls CountShownToast, so these toasts stay out of that count.
void ShowLoudnessNotification(const std::string& token, const std::string&) {
  if (!TokenAccepted(token)) return;
  HoldMutex(kLoudnessMutex);
  Register(kLoudnessAumid, kLoudnessDisplayName, kNotifierIcon);
  Subscribe(ClearWait);
  helper::InitializeIPC(helper::kLoudness);
  const helper::IpcEvents& ev = helper::Events();
  const std::vector<std::string> texts = {LoadLocalizedText(1002)};
  int passes = 0;
  for (;;) {
    const int which = WaitSecond({ev.loudness_exit, ev.stop});
    if (which == 0) {
      g_wait_for_action.store(true);
      BuildAndShowToast(texts, {});
    } else if (which == 1) {
      break;
    }
    // Counts returned waits, not seconds: ten quiet time-outs clear the history after about ten
    // seconds, while passes ended early by an event bring the clearing forward.
    if (++passes == 10) {
      ClearHistory();
      passes = 0;
    }
  }
  ClearHistory();
}

// Shows at most one toast and takes it away after a click, the stop event or ten passes, whichever
// comes first.
void Show3p5HeadsetNotification(const std::string& token, const std::string&) {
  if (!TokenAccepted(token)) return;
  HoldMutex(kHeadsetMutex);
  HELPER_LOG("3p5 headset registering with AUMID: %s", kHeadsetAumid);
  // Registers directly instead of through Register, to log success as well and to catch exceptions
  // of any type.
  try {
    RegisterToastActivator(kHeadsetAumid, kStandardDisplayName, kNotifierIcon);
    HELPER_LOG("3p5 headset register success");
  } catch (const HResultError& e) {
    HELPER_LOG("3p5 headset register hresult_error: 0x%08X - %s", unsigned(e.code()), e.what());
  } catch (...) {
    HELPER_LOG("3p5 headset register unknown exception");
  }
  Subscribe(ClearWait);
  helper::InitializeIPC(helper::kThreePointFive);
  const helper::IpcEvents& ev = helper::Events();
  const std::string text = LoadLocalizedText(1004);
  HELPER_LOG("3p5 headset text: %s", text.c_str());
  ClearHistory();
  // Must come before the toast is shown: set afterwards, it could overwrite a click already
  // handled, and the loop would run its full length.
  g_wait_for_action.store(true);
  const bool allowed = ShouldShowToast();
  HELPER_LOG("3p5 headset should_toast: %d", int(allowed));
  if (allowed) {
    HELPER_LOG("3p5 headset sending toast...");
    BuildAndShowToast({text}, {});
    HELPER_LOG("3p5 headset toast sent, waiting for response...");
    HELPER_LOG("g_stop_event handle: 0x%p", static_cast<void*>(ev.stop));
    int pass = 0;
    for (; pass < 10; ++pass) {
      ipc::Event* stop = ev.stop;
      // Without a stop event the pass sleeps for its second and counts as a failed wait, so the
      // toast keeps its time on screen.
      const uint32_t r = stop ? stop->wait(1000) : (platform::sleep_ms(1000), ipc::kWaitFailed);
      const bool waiting = g_wait_for_action.load();
      HELPER_LOG("3p5 headset wait result: %d, timer: %d, wait_for_action: %d", int(r), pass, int(waiting));
      if (r == ipc::kWaitObject0) {
        HELPER_LOG("3p5 headset g_stop_event signaled, breaking loop");
        break;
      }
      if (!waiting) {
        HELPER_LOG("3p5 headset wait_for_action is false, breaking loop");
        break;
      }
    }
    // A click during the fourth wait leaves 3 here; running out of time leaves 10.
    HELPER_LOG("3p5 headset loop exited, timer: %d", pass);
    CountShownToast();
  }
  HELPER_LOG("3p5 headset clearing history and closing...");
  ClearHistory();
}

void ShowRebootNotification(int argc, char** argv) {
  // Registration and subscription precede the token test, so they happen even in a run that the
  // token then ends.
  Register(kRebootAumid, LoadLocalizedText(1019), kSettingsIcon);
  Subscribe(LogAndClearWait);
  const std::string token = Arg(argc, argv, 2);
  LogCommandLine(token);
  if (!TokenAccepted(token)) return;
  helper::InitializeIPC(helper::kReboot);
  const helper::IpcEvents& ev = helper::Events();
  ClearHistory();
  g_wait_for_action.store(true);
  BuildAndShowToast({LoadLocalizedText(1020), LoadLocalizedText(1021), LoadLocalizedText(1022)}, {});
  // Index 0 is the stop event and ends the loop; a time-out gives -1 and goes on to the flag. If
  // the stop event is missing, only a click ends this kind.
  while (WaitSecond({ev.stop}) != 0 && g_wait_for_action.load()) {
  }
}

void ShowNewVoiceidNotification(int argc, char** argv) {
  HoldMutex(kNewVoiceIdMutex);
  Register(kNewVoiceIdModelAumid, kStandardDisplayName, kNotifierIcon);
  Subscribe(LogAndClearWait);
  const std::string token = Arg(argc, argv, 2);
  LogCommandLine(token);
  if (!TokenAccepted(token)) return;
  helper::InitializeIPC(helper::kNewVoiceIdModel);
  const helper::IpcEvents& ev = helper::Events();
  ClearHistory();
  g_wait_for_action.store(true);
  BuildAndShowToast({LoadLocalizedText(1023)}, {});
  // Either event gives an index of 0 or 1 and ends the loop, so the order of the two does not
  // matter here.
  while (WaitSecond({ev.stop, ev.new_model_exit}) < 0 && g_wait_for_action.load()) {
  }
}

namespace {

constexpr int kBadCommandLine = 2;
// Keep in step with the chain in HeraldMain and the usage text. A kind listed only here is
// accepted but does nothing and returns 0; one only in the chain is refused with 2.
constexpr const char* kKinds[] = {"loudness", "3p5headset", "reboot", "new_voiceid_model", "voiceid", "effect"};

void Usage(FILE* to, const char* program) {
  std::fprintf(to,
               "usage: %s KIND TOKEN [ARGUMENTS]\n"
               "Started by the service QorvakKeeper in the user's session to show one toast: KIND is loudness,\n"
               "3p5headset, reboot, new_voiceid_model, voiceid or effect, TOKEN the service's launch token.\n",
               program);
}

}  // namespace

int HeraldMain(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] ? argv[0] : "qorvak_herald";
  // Only as the sole argument: "--help" followed by anything else is reported as an unknown option
  // and returns 2.
  if (argc == 2 && argv[1] && std::strcmp(argv[1], "--help") == 0) {
    Usage(stdout, program);
    return 0;
  }
  // The system starts the program with this for a click on a toast whose
  // notifier has ended: nothing to do, and no mistake. Anything else that
  // is not a kind is.
  if (argc < 2 || !argv[1] ||
      (std::strcmp(argv[1], "-ToastActivated") != 0 &&
       std::none_of(std::begin(kKinds), std::end(kKinds), [&](const char* k) { return std::strcmp(argv[1], k) == 0; }))) {
    // "-x" is reported as an unknown option, "foo" as an unknown toast kind. An empty argument
    // counts as a kind, its first character being the terminator.
    if (argc < 2 || !argv[1])
      std::fprintf(stderr, "%s: no toast kind given\n", program);
    else
      std::fprintf(stderr, "%s: unknown %s '%s'\n", program, argv[1][0] == '-' ? "option" : "toast kind", argv[1]);
    Usage(stderr, program);
    return kBadCommandLine;
  }
  // Done only once the command line is accepted, so the early returns above need no
  // CoUninitialize.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    HELPER_LOG("CoInitializeEx failed %d", int(LastError()));
    return 0;
  }
  if (argc >= 2 && argv[1]) {
    const std::string kind = argv[1];
    if (kind == "loudness")
      ShowLoudnessNotification(Arg(argc, argv, 2), Arg(argc, argv, 3));
    else if (kind == "3p5headset")
      Show3p5HeadsetNotification(Arg(argc, argv, 2), Arg(argc, argv, 3));
    else if (kind == "reboot")
      ShowRebootNotification(argc, argv);
    else if (kind == "new_voiceid_model")
      ShowNewVoiceidNotification(argc, argv);
    else if (kind == "voiceid")
      ShowVoiceIdNotification(argc, argv);
    else if (kind == "effect")
      ShowEffectNotification(argc, argv);
    // Any other first argument ("-ToastActivated" among them): nothing.
  }
  CoUninitialize();
  return 0;
}

}  // namespace herald
