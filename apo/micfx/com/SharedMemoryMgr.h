// CSharedMemoryMgr: a named shared-memory record written by another process
// (the camera's mouth photo), with the named mutex both sides hold while
// they touch it. The APO and the writer may come up in either order: the
// first one makes the mapping and the mutex, open to everyone.
#pragma once
#include <cstddef>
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
  // Waits at most timeout_ms for the named mutex (an abandoned one counts as
  // taken); true once it is held. True without waiting when there is none.
  bool Lock(int timeout_ms);
  void Unlock();
  // The mapped record; null when not open.
  void* Data();
  // Copy n bytes out of or into the record at offset. False when it is not
  // open, the range does not fit, or another process cut the block short
  // during the copy (the next copy works on the block made again).
  bool Read(size_t offset, void* out, size_t n);
  bool Write(size_t offset, const void* in, size_t n);
  bool IsInitialised() const { return initialised_; }
  // Closes the mapping and the mutex; the initialised flag stays.
  void release();

 private:
  std::unique_ptr<platform::ipc::SharedMemory> mapping_;
  std::unique_ptr<platform::ipc::Mutex> mutex_;
  std::mutex lock_;
  bool initialised_ = false;
};

}  // namespace micfx
