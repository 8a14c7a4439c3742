// Named objects shared between processes: one shared-memory segment per
// name, with a table of the processes holding it. Events build on it; named
// mutexes and shared memory can too.
#pragma once
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/ipc.h"

namespace platform::ipc::detail {

enum class Kind : uint32_t { kEvent = 1, kMutex = 2, kMemory = 3 };

// Segment file of a name under /dev/shm ("/dev/shm/qorvak.<tag.>Name").
QK_PLATFORM_API std::string segment_path(std::string_view name);

class Segment;

// A counted reference to a mapped segment; the last one of a process drops
// the process from the holders, and the last holder removes the name.
class SegmentRef {
 public:
  SegmentRef() = default;
  ~SegmentRef();
  SegmentRef(SegmentRef&& o) noexcept : seg_(o.seg_) { o.seg_ = nullptr; }
  SegmentRef& operator=(SegmentRef&& o) noexcept;
  SegmentRef(const SegmentRef&) = delete;
  SegmentRef& operator=(const SegmentRef&) = delete;

  explicit operator bool() const { return seg_ != nullptr; }
  void* payload() const;
  // Removes the name now (see SharedMemory::remove_name).
  void remove_name();

 private:
  friend SegmentRef open_segment(std::string_view, Kind, size_t, bool, bool,
                                 const std::function<void(void*)>&, bool*, Status*);
  Segment* seg_ = nullptr;
};

// Opens the named segment, or with create makes it when it is absent
// (init fills a new payload before any other process can see it). A
// segment of another kind gives kInvalidHandle.
SegmentRef open_segment(std::string_view name, Kind kind, size_t payload_size, bool create,
                        bool null_dacl, const std::function<void(void*)>& init, bool* existed,
                        Status* error);

// Start time of a process in clock ticks since boot; 0 when it is gone.
// With the pid it names one process even after the pid is reused.
QK_PLATFORM_API uint64_t process_start(pid_t pid);

// Locks a robust process-shared mutex; a holder that died with it locked
// leaves it consistent again. True when the owner had died.
bool lock_robust(pthread_mutex_t* m);

}  // namespace platform::ipc::detail
