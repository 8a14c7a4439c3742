// Test stand-in of QorvakSessionWatch: records its start with the link
// mask, merges one audio session into the shared state document as the
// watcher does, and ends when Global\QorvakServiceStopEvent is set, noting
// the "request" member it then finds. With QK_STANDIN_IGNORE_STOP=1 it
// ignores the stop (for 30 s). It never outlives its test by long: a
// stop set before it opened the event (a late start on a loaded machine)
// would leave it waiting for ever, so it waits two minutes at most.
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "shared_state.h"
#include "platform/ipc.h"
#include "standin_log.h"

int main(int argc, char** argv) {
  const std::string mask = argc > 1 ? argv[1] : "";
  standin::log_line("QorvakSessionWatch", "start mask=" + mask);
  if (InitializeSharedMemory()) {
    const nlohmann::json doc = {
        {"audio_sessions",
         {{{"app_name", "standin.exe"}, {"apo_handle", int(::getpid())}, {"app_is_ringing", false}}}}};
    std::u16string text;
    for (char c : doc.dump()) text.push_back(char16_t(uint8_t(c)));
    WriteToSharedMemory(text.c_str());
  }
  auto stop = platform::ipc::Event::create_named("Global\\QorvakServiceStopEvent", true, false, true);
  const char* ignore = std::getenv("QK_STANDIN_IGNORE_STOP");
  if (ignore && std::string(ignore) == "1") {
    ::sleep(30);
    return 0;
  }
  if (!stop || stop->wait(120000) != platform::ipc::kWaitObject0) return 1;
  std::string request;
  try {
    std::string bytes;
    for (char16_t u : ReadFromSharedMemory()) bytes.push_back(char(uint8_t(u)));
    const auto doc = nlohmann::json::parse(bytes);
    if (doc.contains("request")) request = doc["request"].get<std::string>();
  } catch (const std::exception&) {
  }
  standin::log_line("QorvakSessionWatch", "stop request=" + request);
  return 0;
}
