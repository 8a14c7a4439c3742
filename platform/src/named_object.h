// Named objects shared between processes: one shared-memory segment per
// name, with a table of the processes holding it. Events build on it; named
// mutexes and shared memory can too.
//
// The segments of a state root are files of one folder,
// /dev/shm/qorvak.<tag> (/dev/shm/qorvak without QORVAK_ROOT), mode 01770,
// owner root and the group of platform::access: accounts that do not take
// part can neither plant nor reach a name there. A run that is not root
// makes such a folder only for a state root of its own (QORVAK_ROOT names a
// folder the caller owns, as in tests); otherwise only root makes it.
//
// An account that may write a segment can still cut it short under another
// process's mapping. Every mapping is guarded: a SIGBUS inside it maps zero
// pages over the lost page and marks the segment broken instead of killing
// the process; the objects built on it drop a broken segment and open it
// again.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/ipc.h"

namespace platform::ipc::detail {

enum class Kind : uint32_t { kEvent = 1, kMutex = 2, kMemory = 3 };

// The folder of the current state root's segments.
QK_PLATFORM_API std::string folder_path();

// Segment file of a name: the name in that folder, '/' written as '.'.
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
  // True once the file was found cut short under the mapping: what was
  // lost reads as zeros since, and what is written there reaches nobody.
  // One atomic load.
  bool broken() const;
  // Removes the name now (see SharedMemory::remove_name).
  void remove_name();

 private:
  friend SegmentRef open_segment(std::string_view, Kind, size_t, bool, bool,
                                 const std::function<void(void*)>&, bool*, Status*);
  Segment* seg_ = nullptr;
};

// Opens the named segment, or with create makes it when it is absent
// (init fills a new payload before any other process can see it). A
// segment of another kind gives kInvalidHandle. One that another account
// could have planted or cut short (owner, group, mode, size, not a regular
// file) is refused and logged; root, or the caller for a file of its own,
// removes it instead and goes on as if it were absent.
SegmentRef open_segment(std::string_view name, Kind kind, size_t payload_size, bool create,
                        bool null_dacl, const std::function<void(void*)>& init, bool* existed,
                        Status* error);

// The segment behind one named object, opened again in place of a broken
// one. Each call of the object takes the current segment for its duration,
// so a remake never unmaps memory a call still uses. A remake runs outside
// the lock every call takes: it opens files and may wait on another
// process's segment, and calls meanwhile go on with the broken segment
// (and fail) rather than wait behind it.
class Reopening {
 public:
  static constexpr int kRemakeFirstPauseMs = 100;
  static constexpr int kRemakeMaxPauseMs = 5000;

  using Current = std::shared_ptr<SegmentRef>;

  // As open_segment; false on failure.
  bool open(std::string_view name, Kind kind, size_t payload_size, bool create, bool null_dacl,
            std::function<void(void*)> init, bool* existed, Status* error);
  // The segment to use: the current one, or a new one when it broke (made
  // again as it was first made, or opened again); null when there is none.
  // While another thread makes it again, the broken one.
  Current get() const;

 private:
  mutable std::mutex mu_;         // held only to read or swap current_
  mutable std::mutex remake_mu_;  // one remake at a time, never waited for
  mutable Current current_;       // guarded by mu_
  // Guarded by remake_mu_: the pause before a failed make is tried again.
  mutable std::chrono::steady_clock::time_point next_try_{};
  mutable int backoff_ms_ = 0;
  mutable bool failing_ = false;
  std::string name_;
  Kind kind_ = Kind::kEvent;
  size_t payload_size_ = 0;
  bool create_ = false;
  bool null_dacl_ = false;
  std::function<void(void*)> init_;
};

// Shuts the opened folder to every other account and empties it, however
// deeply what is in it nests, by descriptors, never following a link.
// False when something could not be removed.
QK_PLATFORM_API bool empty_folder(int dir);

// Start time of a process in clock ticks since boot; 0 when it is gone.
// With the pid it names one process even after the pid is reused.
QK_PLATFORM_API uint64_t process_start(pid_t pid);

// Longest a call waits for the lock inside a segment before it fails: any
// account that may write the segment can take that lock and keep it.
constexpr int kLockBoundMs = 200;

// A lock kept in one 32-bit word of a segment, used with atomics and the
// futex call: 0 when free, else the id of the thread that holds it, with
// kLockWaiters set while another thread sleeps on it. Any account that may
// write the segment can write any value there; the worst it does is change
// who holds the lock. A value that names no living thread is a lock whose
// holder died: the next locker takes it as abandoned.
constexpr uint32_t kLockWaiters = 0x80000000u;

enum class LockResult { kTaken, kAbandoned, kTimeout };

// Takes the lock, waiting until `until` at most (a time already past tries
// once).
QK_PLATFORM_API LockResult lock_word_until(uint32_t* word,
                                           std::chrono::steady_clock::time_point until);

// lock_word_until for kLockBoundMs: true when taken (abandoned or not).
QK_PLATFORM_API bool lock_word_bounded(uint32_t* word);

// Frees the lock if the calling thread holds it; false when it does not.
QK_PLATFORM_API bool unlock_word(uint32_t* word);

// The calling thread's id, as lock words hold it.
QK_PLATFORM_API uint32_t lock_owner_id();

// True when the lock word names the calling thread.
QK_PLATFORM_API bool held_by_caller(const uint32_t* word);

// Longest a wait on a named object sleeps before it looks whether the
// segment broke: a sleeper in the kernel sees no fault, and nobody can wake
// it through a lost page.
constexpr int kBrokenCheckMs = 200;

}  // namespace platform::ipc::detail
