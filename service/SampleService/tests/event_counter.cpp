// Started by the service tests as another process waiting on a named event:
// "event_counter NAME MS" opens the event, writes "ready" and a line end,
// waits up to MS milliseconds (300 more after the first signal, to see a
// second one) and then writes how many times the event was signalled
// meanwhile. Exit code 2 when the event does not exist.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/ipc.h"

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  auto event = platform::ipc::Event::open_named(argv[1]);
  if (!event) return 2;
  using Clock = std::chrono::steady_clock;
  auto end = Clock::now() + std::chrono::milliseconds(std::atoi(argv[2]));
  auto left = [&] {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
  };
  std::printf("ready\n");
  std::fflush(stdout);
  int seen = 0;
  while (left() > 0) {
    if (event->wait(left()) != platform::ipc::kWaitObject0) continue;
    if (++seen == 1) end = std::min(end, Clock::now() + std::chrono::milliseconds(300));
    // A set that is not yet reset would be counted again.
    while (left() > 0 && event->wait(0) == platform::ipc::kWaitObject0) ::usleep(1000);
  }
  std::printf("%d\n", seen);
  return 0;
}
