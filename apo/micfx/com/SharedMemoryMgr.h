// CSharedMemoryMgr: a named shared-memory record written by another process
// (the camera's mouth photo), with the named mutex both sides hold while
// they touch it. The APO and the writer may come up in either order: the
// first one makes the mapping and the mutex, open to everyone.
//
// Another process may cut the record short under the mapping. The call
// that meets the lost bytes fails; the platform would make the objects
// again at the next call, which opens files, looks up accounts and may
// wait: work the real-time thread must never do. So once any channel of
// the process has met a failure, every channel refuses its real-time uses
// until a thread that may wait has called Reopen. All uses of the named
// objects in the process go through one lock, which the real-time thread
// only ever tries: a failure is known to every channel before any other
// use can meet the broken objects.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ipc.h"

namespace micfx {

class CSharedMemoryMgr {
 public:
  // The mutex every record of this kind is guarded by, whatever its name.
  static constexpr const char* kMutexName = "Global\\QorvakPhotoMutex";

  CSharedMemoryMgr() = default;
  ~CSharedMemoryMgr();
  CSharedMemoryMgr(const CSharedMemoryMgr&) = delete;
  CSharedMemoryMgr& operator=(const CSharedMemoryMgr&) = delete;

  // Opens or makes the mapping of size bytes and the mutex; true at once
  // when the mapping is open already. An existing mapping smaller than size
  // is refused. *error gets the reason of a failure.
  bool Create(const std::string& name, size_t size, long* error = nullptr);
  // Opens the mapping and the mutex again as Create did, after a failure
  // met on them; true once open. It opens files and may wait: never on the
  // real-time thread. A channel that fails stays closed.
  bool Reopen(long* error = nullptr);
  // Opened once, and a failure met since (by any channel of the process):
  // Reopen is due.
  bool NeedsReopen() const;
  bool IsInitialised() const { return initialised_; }
  // Closes the mapping and the mutex; the initialised flag stays.
  void release();

  enum class Wait { kTaken, kTimedOut, kFailed };

  // One use of the record: its mutex and copies out of and into it. The
  // mutex, when taken, is released at the end of the use at the latest.
  class Use {
   public:
    enum class State {
      kReady,
      kClosed,  // never opened, or a reopening failed
      kBroken,  // a failure met since the channel was opened: Reopen is due
      kBusy,    // another thread is using a channel (real-time use only)
    };
    Use(Use&& o) noexcept;
    Use& operator=(Use&&) = delete;
    ~Use();
    State state() const { return state_; }
    explicit operator bool() const { return state_ == State::kReady; }
    // Waits at most timeout_ms for the named mutex; an abandoned one
    // counts as taken.
    Wait Lock(int timeout_ms);
    void Unlock();
    // Copy n bytes out of or into the record at offset. False when the
    // range does not fit or the record was cut short during the copy; the
    // channel then needs Reopen.
    bool Read(size_t offset, void* out, size_t n);
    bool Write(size_t offset, const void* in, size_t n);

   private:
    friend class CSharedMemoryMgr;
    Use(CSharedMemoryMgr* channel, std::unique_lock<std::mutex> turn, State state);
    void Failed(const char* what);
    CSharedMemoryMgr* channel_;
    std::unique_lock<std::mutex> turn_;
    State state_;
    bool held_ = false;
  };
  // The real-time thread's use: never waits for the lock, never touches
  // objects a failure was met on.
  Use TryUse();
  // A use by any other thread: waits for its turn.
  Use WaitUse();

 private:
  Use MakeUse(std::unique_lock<std::mutex> turn);
  bool OpenLocked(long* error);
  bool StaleLocked() const;

  std::string name_;
  size_t size_ = 0;
  std::unique_ptr<platform::ipc::SharedMemory> mapping_;
  std::unique_ptr<platform::ipc::Mutex> mutex_;
  // The process's failure count when the objects were opened: a higher
  // count means they may be broken.
  uint64_t opened_at_ = 0;
  bool was_open_ = false;
  bool initialised_ = false;
};

}  // namespace micfx
