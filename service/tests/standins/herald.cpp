// Test stand-in of qorvak_herald: records its arguments; without the launch
// token it shows nothing. While "showing" it holds its kind's named mutex
// and waits for its kind's event or Global\QorvakServiceStopEvent. The
// effect kind shows on after its event: each time it records the "apoid"
// and "endpoint" of the shared state document.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "common/launch_token.h"
#include "shared_state.h"
#include "platform/ipc.h"
#include "standin_log.h"

namespace {

constexpr int kShowMs = 30000;

// "toast apoid=<apoid> endpoint=<endpoint>" as the shared document has them.
std::string toast_line() {
  std::string bytes;
  for (char16_t u : ReadFromSharedMemory()) bytes.push_back(char(uint8_t(u)));
  std::string apoid = "none", endpoint = "none";
  try {
    const auto doc = nlohmann::json::parse(bytes);
    if (doc.contains("apoid")) apoid = doc["apoid"].dump();
    if (doc.contains("endpoint") && doc["endpoint"].is_string()) endpoint = doc["endpoint"].get<std::string>();
  } catch (const std::exception&) {
  }
  return "toast apoid=" + apoid + " endpoint=" + endpoint;
}

}  // namespace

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
  const bool effect = kind == "effect" && kind_event && InitializeSharedMemory();
  uint32_t r = platform::ipc::kWaitFailed;
  const long long end = standin::now_ms() + kShowMs;
  while (stop) {
    r = platform::ipc::wait_any(events, count, int(std::max(0LL, end - standin::now_ms())));
    if (!effect || r != platform::ipc::kWaitObject0 + 1) break;
    standin::log_line("qorvak_herald", toast_line());
  }
  standin::log_line("qorvak_herald", r == platform::ipc::kWaitObject0 ? "ended by stop" : "ended");
  if (mutex) mutex->release();
  return 0;
}
