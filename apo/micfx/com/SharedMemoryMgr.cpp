#include "SharedMemoryMgr.h"

#include <atomic>

#include "LogPrint.h"

namespace micfx {
namespace {
constexpr const char* kShmTag = "default";
constexpr int kShmFailLevel = 4;

// Every use of the channels' named objects in the process takes this turn:
// the objects of one name are shared by all the channels of the process, so
// a channel that meets a failure must have marked it before another one
// touches them.
std::mutex& Turn() {
  static std::mutex m;
  return m;
}
// Failures met by the channels of the process; changed under the turn.
std::atomic<uint64_t> g_failures{0};
}  // namespace

CSharedMemoryMgr::~CSharedMemoryMgr() { release(); }

bool CSharedMemoryMgr::Create(const std::string& name, size_t size, long* error) {
  std::lock_guard<std::mutex> g(Turn());
  if (mapping_) return true;
  name_ = name;
  size_ = size;
  return OpenLocked(error);
}

bool CSharedMemoryMgr::OpenLocked(long* error) {
  namespace ipc = platform::ipc;
  ipc::Status status = ipc::kSuccess;
  // The writer runs as the logged-on user: both objects are open to
  // everyone, as the writer expects them.
  auto mapping = ipc::SharedMemory::create_named(name_, size_, /*null_dacl=*/true, nullptr, &status);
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
  opened_at_ = g_failures.load(std::memory_order_relaxed);
  was_open_ = true;
  initialised_ = true;
  return true;
}

bool CSharedMemoryMgr::Reopen(long* error) {
  std::lock_guard<std::mutex> g(Turn());
  // The broken objects go first: the new ones are opened afresh.
  mapping_.reset();
  mutex_.reset();
  return OpenLocked(error);
}

bool CSharedMemoryMgr::StaleLocked() const {
  return was_open_ && (!mapping_ || opened_at_ != g_failures.load(std::memory_order_relaxed));
}

bool CSharedMemoryMgr::NeedsReopen() const {
  std::lock_guard<std::mutex> g(Turn());
  return StaleLocked();
}

void CSharedMemoryMgr::release() {
  LogPrint(kShmTag, 8, 0, "CSharedMemoryMgr::release()");
  std::lock_guard<std::mutex> g(Turn());
  mapping_.reset();
  mutex_.reset();
  was_open_ = false;
}

CSharedMemoryMgr::Use CSharedMemoryMgr::TryUse() {
  std::unique_lock<std::mutex> turn(Turn(), std::try_to_lock);
  if (!turn.owns_lock()) return Use(this, std::move(turn), Use::State::kBusy);
  return MakeUse(std::move(turn));
}

CSharedMemoryMgr::Use CSharedMemoryMgr::WaitUse() { return MakeUse(std::unique_lock<std::mutex>(Turn())); }

CSharedMemoryMgr::Use CSharedMemoryMgr::MakeUse(std::unique_lock<std::mutex> turn) {
  Use::State state = Use::State::kReady;
  if (StaleLocked())
    state = Use::State::kBroken;
  else if (!mapping_)
    state = Use::State::kClosed;
  return Use(this, std::move(turn), state);
}

CSharedMemoryMgr::Use::Use(CSharedMemoryMgr* channel, std::unique_lock<std::mutex> turn, State state)
    : channel_(channel), turn_(std::move(turn)), state_(state) {}

CSharedMemoryMgr::Use::Use(Use&& o) noexcept
    : channel_(o.channel_), turn_(std::move(o.turn_)), state_(o.state_), held_(o.held_) {
  o.state_ = State::kClosed;
  o.held_ = false;
}

CSharedMemoryMgr::Use::~Use() { Unlock(); }

void CSharedMemoryMgr::Use::Failed(const char* what) {
  LogPrint(kShmTag, kShmFailLevel, 0, "shared memory %s failed: the block was cut short", what);
  state_ = State::kBroken;
  g_failures.fetch_add(1, std::memory_order_relaxed);
}

CSharedMemoryMgr::Wait CSharedMemoryMgr::Use::Lock(int timeout_ms) {
  if (state_ != State::kReady) return Wait::kFailed;
  if (held_) return Wait::kTaken;
  const uint32_t r = channel_->mutex_->wait(timeout_ms);
  if (r == platform::ipc::kWaitObject0 || r == platform::ipc::kWaitAbandoned) {
    held_ = true;
    return Wait::kTaken;
  }
  if (r == platform::ipc::kWaitTimeout) return Wait::kTimedOut;
  Failed("mutex wait");
  return Wait::kFailed;
}

void CSharedMemoryMgr::Use::Unlock() {
  if (!held_) return;
  held_ = false;
  // Another failure of this use leaves the mutex's own objects alone: they
  // are released as taken.
  if (!channel_->mutex_->release() && state_ == State::kReady) Failed("mutex release");
}

bool CSharedMemoryMgr::Use::Read(size_t offset, void* out, size_t n) {
  if (state_ != State::kReady) return false;
  if (channel_->mapping_->read(offset, out, n)) return true;
  Failed("read");
  return false;
}

bool CSharedMemoryMgr::Use::Write(size_t offset, const void* in, size_t n) {
  if (state_ != State::kReady) return false;
  if (channel_->mapping_->write(offset, in, n)) return true;
  Failed("write");
  return false;
}

}  // namespace micfx
