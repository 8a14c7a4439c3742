#include "SharedMemoryMgr.h"

#include "LogPrint.h"

namespace micfx {
namespace {
constexpr const char* kShmTag = "default";
constexpr int kShmFailLevel = 4;
}  // namespace

CSharedMemoryMgr::~CSharedMemoryMgr() { release(); }

bool CSharedMemoryMgr::Create(const std::string& name, size_t size, long* error) {
  std::lock_guard<std::mutex> g(lock_);
  if (mapping_) return true;
  namespace ipc = platform::ipc;
  ipc::Status status = ipc::kSuccess;
  // The writer runs as the logged-on user: both objects are open to
  // everyone, as the writer expects them.
  auto mapping = ipc::SharedMemory::create_named(name, size, /*null_dacl=*/true, nullptr, &status);
  if (!mapping) {
    LogPrint(kShmTag, kShmFailLevel, 0, "CreateFileMappingA failed, error code: %d", int(status));
    if (error) *error = status;
    return false;
  }
  auto mutex = ipc::Mutex::create_named(kMutexName, /*null_dacl=*/true, nullptr, &status);
  if (!mutex) {
    LogPrint(kShmTag, kShmFailLevel, 0, "CreateMutexA failed, error code: %d", int(status));
    if (error) *error = status;
    return false;
  }
  mapping_ = std::move(mapping);
  mutex_ = std::move(mutex);
  initialised_ = true;
  return true;
}

bool CSharedMemoryMgr::Lock(int timeout_ms) {
  if (!mutex_) return true;
  const uint32_t r = mutex_->wait(timeout_ms);
  return r == platform::ipc::kWaitObject0 || r == platform::ipc::kWaitAbandoned;
}

void CSharedMemoryMgr::Unlock() {
  if (mutex_) mutex_->release();
}

void* CSharedMemoryMgr::Data() {
  std::lock_guard<std::mutex> g(lock_);
  // Asked each time: a block another process cut short is made again.
  return mapping_ ? mapping_->data() : nullptr;
}

bool CSharedMemoryMgr::Read(size_t offset, void* out, size_t n) {
  std::lock_guard<std::mutex> g(lock_);
  if (!mapping_) return false;
  if (mapping_->read(offset, out, n)) return true;
  LogPrint(kShmTag, kShmFailLevel, 0, "shared memory read failed: the block was cut short");
  return false;
}

bool CSharedMemoryMgr::Write(size_t offset, const void* in, size_t n) {
  std::lock_guard<std::mutex> g(lock_);
  if (!mapping_) return false;
  if (mapping_->write(offset, in, n)) return true;
  LogPrint(kShmTag, kShmFailLevel, 0, "shared memory write failed: the block was cut short");
  return false;
}

void CSharedMemoryMgr::release() {
  LogPrint(kShmTag, 8, 0, "CSharedMemoryMgr::release()");
  std::lock_guard<std::mutex> g(lock_);
  mapping_.reset();
  mutex_.reset();
}

}  // namespace micfx
