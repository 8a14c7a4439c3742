// Events between threads and between processes.
//
// A named event is a shared-memory segment holding a process-shared mutex
// and a futex word its waiters sleep on; it exists while a process that created or opened
// it holds it: a segment whose holders have all died counts as absent and
// is replaced. Names are case-sensitive, as Windows object names are
// ("Global\QorvakSDKEvent" is one name). The segments of a state root lie
// in a folder of their own, /dev/shm/qorvak.<tag> (a tag of QORVAK_ROOT;
// /dev/shm/qorvak without one), which root makes and which only root and
// the group of platform::access may write: programs of one root meet,
// those of different roots never do, and accounts that do not take part
// can plant no name. A process that is not root makes that folder only for
// a state root of its own (QORVAK_ROOT names a folder it owns, as in
// tests); otherwise, without the folder, creates fail with kAccessDenied.
//
// Opening an existing segment checks the file it opened: owner (root, the
// caller or an account that takes part), group, mode (at most 0660), a
// regular file, and a size that holds its layout. One that fails is
// refused (kAccessDenied, or kInvalidHandle for a short one) and logged;
// root, or the caller for a file of its own, removes it and makes a new
// one instead.
//
// A process that may write a segment can still cut it short under another
// process's mapping. That never kills the process: the call that meets the
// lost bytes fails (a wait gives kWaitFailed, set/reset/pulse and release
// false, a copy false), and the next call works on the object made (or
// opened) again. Nor can it hang a caller by keeping the lock inside a
// named event: a call that cannot take it within 200 ms fails (set, reset
// and pulse give false, a wait kWaitFailed) and the next call tries again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/api.h"

namespace platform::ipc {

using Status = long;
constexpr Status kSuccess = 0;
constexpr Status kFileNotFound = 2;
constexpr Status kAccessDenied = 5;
constexpr Status kInvalidHandle = 6;
constexpr Status kInvalidParameter = 87;
constexpr Status kAlreadyExists = 183;
constexpr Status kFilenameTooLong = 206;
constexpr Status kNoSystemResources = 1450;

// Wait results.
constexpr uint32_t kWaitObject0 = 0;
// A mutex whose owner ended while holding it: the caller now owns it.
constexpr uint32_t kWaitAbandoned = 0x80;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr int kInfinite = -1;

// Largest number of events one wait_any takes.
constexpr size_t kMaxWaitObjects = 64;

class QK_PLATFORM_API Event {
 public:
  // An event of this process only.
  static std::unique_ptr<Event> create(bool manual_reset, bool initially_set);
  // Creates the named event, or opens it when it exists (then its own reset
  // mode and state stand; *existed tells which happened). null_dacl, which
  // opens it to everyone on Windows, opens it to root, the creator and the
  // group of platform::access (mode 0660; 0600 when no group resolves or
  // the creator cannot give it to the group);
  // otherwise only the creating user may open it.
  // Null on failure, with the reason in *error.
  static std::unique_ptr<Event> create_named(std::string_view name, bool manual_reset,
                                             bool initially_set, bool null_dacl,
                                             bool* existed = nullptr, Status* error = nullptr);
  // Opens an existing named event; kFileNotFound when there is none.
  static std::unique_ptr<Event> open_named(std::string_view name, Status* error = nullptr);

  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // False when a named event's segment broke under the call (or could not
  // be made again), or another process kept its lock past the bound.
  bool set();
  bool reset();
  // Releases the threads waiting at this moment (one of them for an
  // auto-reset event) and leaves the event not set.
  bool pulse();
  // kWaitObject0 when the event was set (an auto-reset event is consumed),
  // kWaitTimeout after timeout_ms; kInfinite waits without a limit.
  // kWaitFailed when a named event's segment broke, or another process
  // kept its lock past the bound.
  uint32_t wait(int timeout_ms);
  bool manual_reset() const;

  struct State;

 private:
  Event();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend QK_PLATFORM_API uint32_t wait_any(Event* const* events, size_t count, int timeout_ms);
};

// Waits until one of the events is set. Returns kWaitObject0 + the lowest
// index of a set event and consumes only that one when it is auto-reset;
// kWaitTimeout after timeout_ms; kWaitFailed for no events, too many, or a
// null one.
QK_PLATFORM_API uint32_t wait_any(Event* const* events, size_t count, int timeout_ms);

// A named mutex shared between processes: a robust process-shared mutex in
// its own segment. As a Windows mutex it is owned by a thread, which may
// take it again (each wait needs its release); when the owning process ends
// while holding it, the next waiter gets kWaitAbandoned and owns it.
class QK_PLATFORM_API Mutex {
 public:
  // Creates the named mutex not owned, or opens the existing one.
  static std::unique_ptr<Mutex> create_named(std::string_view name, bool null_dacl,
                                             bool* existed = nullptr, Status* error = nullptr);
  // Opens an existing named mutex; kFileNotFound when there is none.
  static std::unique_ptr<Mutex> open_named(std::string_view name, Status* error = nullptr);

  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // kWaitObject0 or kWaitAbandoned once owned, kWaitTimeout after
  // timeout_ms (kInfinite waits without a limit); kWaitFailed when its
  // segment broke.
  uint32_t wait(int timeout_ms);
  // False when the calling thread does not own it, or its segment broke.
  bool release();

  struct State;

 private:
  Mutex();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A named shared-memory block of a fixed size, zero-filled when created.
// The creator's view and every opener's view show the same bytes. A block
// whose file is shorter than the size asked for is refused, never mapped.
class QK_PLATFORM_API SharedMemory {
 public:
  // Creates the block, or opens the existing one (its content kept). An
  // existing block smaller than size gives kInvalidHandle.
  static std::unique_ptr<SharedMemory> create_named(std::string_view name, size_t size,
                                                    bool null_dacl, bool* existed = nullptr,
                                                    Status* error = nullptr);
  static std::unique_ptr<SharedMemory> open_named(std::string_view name, size_t size,
                                                  Status* error = nullptr);

  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // The block's bytes; after the block broke, those of the one made (or
  // opened) again, or null when there is none. Bytes read in place may be
  // zeros from a block that broke meanwhile: read() and write() say so.
  void* data() const;
  size_t size() const;
  // Copy n bytes out of or into the block at offset. False when the range
  // does not fit, or the block broke during the copy (the bytes are not to
  // be trusted; the next call works on the block made again).
  bool read(size_t offset, void* out, size_t n) const;
  bool write(size_t offset, const void* in, size_t n);
  // Removes the name at once, whoever else holds the block: the owner of a
  // block calls it at its stop. Views already mapped stay usable; the next
  // create makes a new, empty block.
  void remove_name();

 private:
  SharedMemory();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::ipc
