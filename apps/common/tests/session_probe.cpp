// A second user-session process for the support layer's tests:
//   write <json>     merges the text into the shared state document
//   keep <json>      the same, then stays (holding the channel) until ended
//   read             prints the stored text's bytes
//   hold             takes Global\QorvakWriteSem, prints "held", then waits
//   set <event>      creates or opens the named event and sets it
//   log <program> <message>   one HelperLogLine of that program's variant
// Each prints "ok" or "failed" unless said otherwise.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ipc.h"
#include "user_session.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string verb = argv[1];
  if ((verb == "write" || verb == "keep") && argc == 3) {
    if (!InitializeSharedMemory()) return std::puts("failed"), 1;
    std::u16string units;
    for (const char* p = argv[2]; *p; ++p) units.push_back(char16_t(int16_t(int8_t(*p))));
    std::puts(WriteToSharedMemory(units.c_str()) ? "ok" : "failed");
    std::fflush(stdout);
    if (verb == "keep")
      for (;;) ::pause();
    return 0;
  }
  if (verb == "read") {
    if (!InitializeSharedMemory()) return std::puts("failed"), 1;
    std::string bytes;
    for (char16_t u : ReadFromSharedMemory()) bytes.push_back(char(uint8_t(u)));
    std::printf("%s\n", bytes.c_str());
    return 0;
  }
  if (verb == "hold") {
    auto mutex = platform::ipc::Mutex::create_named(kSharedMemoryMutexName, true);
    if (!mutex || mutex->wait(platform::ipc::kInfinite) != platform::ipc::kWaitObject0)
      return std::puts("failed"), 1;
    std::puts("held");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (verb == "set" && argc == 3) {
    auto event = platform::ipc::Event::create_named(argv[2], false, false, true);
    if (!event) return std::puts("failed"), 1;
    event->set();
    std::puts("ok");
    return 0;
  }
  if (verb == "log" && argc == 4) {
    const std::string program = argv[2];
    helper::UseHelperLog(program == "notifier"  ? helper::Program::kNotifier
                         : program == "watcher" ? helper::Program::kSessionWatcher
                                                : helper::Program::kRegistryUtility);
    helper::SetLogEnabled(true);
    helper::HelperLogLine("C:\\src\\apps\\probe.cpp", 42, 0xABCDu, false, "%s", argv[3]);
    std::puts("ok");
    return 0;
  }
  return 2;
}
