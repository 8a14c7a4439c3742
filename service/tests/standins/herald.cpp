// Test stand-in of qorvak_herald: records its arguments; without the launch
// token it shows nothing. While "showing" it holds its kind's named mutex
// and waits for its kind's event or Global\QorvakServiceStopEvent.
#include <map>
#include <string>

#include "common/launch_token.h"
#include "platform/ipc.h"
#include "standin_log.h"

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
  standin::log_line("qorvak_herald", "args=" + args);
  if (argc < 3 || argv[2] != NotifierLaunchToken()) {
    standin::log_line("qorvak_herald", "no token, nothing shown");
    return 1;
  }
  const std::string kind = argv[1];
  static const std::map<std::string, std::pair<const char*, const char*>> kinds = {
      {"loudness", {"Global\\QorvakLoudnessMutex", "Global\\exit_loudness_event"}},
      {"effect", {"Global\\QorvakEffectMutex", "Global\\QorvakAPOToastEvent"}},
      {"voiceid", {"Global\\QorvakVoiceIDMutex", "Global\\exit_autoreg_event"}},
      {"new_voiceid_model", {nullptr, "Global\\exit_new_se_model_event"}},
  };
  std::unique_ptr<platform::ipc::Mutex> mutex;
  std::unique_ptr<platform::ipc::Event> kind_event;
  auto it = kinds.find(kind);
  if (it != kinds.end()) {
    if (it->second.first) {
      mutex = platform::ipc::Mutex::create_named(it->second.first, true);
      if (mutex) mutex->wait(platform::ipc::kInfinite);
    }
    kind_event = platform::ipc::Event::create_named(it->second.second, false, false, true);
  }
  auto stop = platform::ipc::Event::create_named("Global\\QorvakServiceStopEvent", true, false, true);
  standin::log_line("qorvak_herald", "showing " + kind);
  platform::ipc::Event* events[2] = {stop.get(), kind_event.get()};
  const size_t count = kind_event ? 2 : 1;
  const uint32_t r = stop ? platform::ipc::wait_any(events, count, 30000) : platform::ipc::kWaitFailed;
  standin::log_line("qorvak_herald", r == platform::ipc::kWaitObject0 ? "ended by stop" : "ended");
  if (mutex) mutex->release();
  return 0;
}
