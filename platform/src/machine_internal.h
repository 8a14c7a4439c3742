// What the machine's loader (machine.cpp) and its watcher
// (machine_watch.cpp) share.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace platform::machine {

// The next query reads the file whatever its stamp says.
void invalidate_current();
// The current machine, or null when the file did not read whole or parse.
std::shared_ptr<const Machine> current_whole();

// An endpoint's volume as its clients hear it.
struct VolumeState {
  std::string id;
  float scalar = 0.f;
  bool mute = false;
};
// Every endpoint with a volume in the given version, under this process's
// sets when it is the loaded one.
std::vector<VolumeState> volume_states(const Machine& m);

// Called after a volume or mute set in this process: wakes the watcher,
// which tells the volume clients of what changed. Allocates nothing.
void note_volume_set();

}  // namespace platform::machine
