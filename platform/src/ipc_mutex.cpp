// Named mutexes and named shared memory.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "named_object.h"
#include "platform/ipc.h"
#include "platform/sanitizer.h"

#if defined(QK_UNDER_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform::ipc {

struct Mutex::State {
  pthread_mutex_t mu;  // robust, process-shared, recursive as a Windows mutex is
};

struct Mutex::Impl {
  State* state = nullptr;
  detail::SegmentRef segment;
};

namespace {

void init_mutex(Mutex::State* s) {
  std::memset(s, 0, sizeof *s);
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&s->mu, &ma);
  pthread_mutexattr_destroy(&ma);
}

}  // namespace

Mutex::Mutex() : impl_(std::make_unique<Impl>()) {}
Mutex::~Mutex() = default;

std::unique_ptr<Mutex> Mutex::create_named(std::string_view name, bool null_dacl, bool* existed,
                                           Status* error) {
  auto seg = detail::open_segment(
      name, detail::Kind::kMutex, sizeof(State), true, null_dacl,
      [](void* p) { init_mutex(static_cast<State*>(p)); }, existed, error);
  if (!seg) return nullptr;
  std::unique_ptr<Mutex> m(new Mutex);
  m->impl_->state = static_cast<State*>(seg.payload());
  m->impl_->segment = std::move(seg);
  return m;
}

std::unique_ptr<Mutex> Mutex::open_named(std::string_view name, Status* error) {
  auto seg = detail::open_segment(name, detail::Kind::kMutex, sizeof(State), false, false,
                                  nullptr, nullptr, error);
  if (!seg) return nullptr;
  std::unique_ptr<Mutex> m(new Mutex);
  m->impl_->state = static_cast<State*>(seg.payload());
  m->impl_->segment = std::move(seg);
  return m;
}

uint32_t Mutex::wait(int timeout_ms) {
  pthread_mutex_t* mu = &impl_->state->mu;
  int rc;
  if (timeout_ms < 0) {
    rc = pthread_mutex_lock(mu);
  } else if (timeout_ms == 0) {
    rc = pthread_mutex_trylock(mu);
    if (rc == EBUSY) return kWaitTimeout;
  } else {
    // timedlock measures on the wall clock; clocklock would take the
    // monotonic one, but the thread checkers do not follow it. A step of
    // the wall clock would end the wait early, so the wait is bounded on
    // the monotonic clock and armed again for what is left.
    using Steady = std::chrono::steady_clock;
    const Steady::time_point until = Steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Steady::now()).count();
      if (left <= 0) {
        rc = pthread_mutex_trylock(mu);
        break;
      }
      timespec deadline;
      ::clock_gettime(CLOCK_REALTIME, &deadline);
      deadline.tv_sec += time_t(left / 1000000000L);
      deadline.tv_nsec += long(left % 1000000000L);
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
      }
      rc = pthread_mutex_timedlock(mu, &deadline);
      if (rc != ETIMEDOUT) break;
    }
  }
  if (rc == 0) return kWaitObject0;
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(mu);
#if defined(QK_UNDER_TSAN)
    // The checker counts only plain successes as taking the lock.
    __tsan_mutex_pre_lock(mu, 0);
    __tsan_mutex_post_lock(mu, 0, 0);
#endif
    return kWaitAbandoned;
  }
  if (rc == ETIMEDOUT || rc == EBUSY) return kWaitTimeout;
  return kWaitFailed;
}

bool Mutex::release() { return pthread_mutex_unlock(&impl_->state->mu) == 0; }

struct SharedMemory::Impl {
  detail::SegmentRef segment;
  size_t size = 0;
};

SharedMemory::SharedMemory() : impl_(std::make_unique<Impl>()) {}
SharedMemory::~SharedMemory() = default;

std::unique_ptr<SharedMemory> SharedMemory::create_named(std::string_view name, size_t size,
                                                         bool null_dacl, bool* existed,
                                                         Status* error) {
  if (size == 0) {
    if (error) *error = kInvalidParameter;
    return nullptr;
  }
  // A new segment's payload is zero-filled by ftruncate: nothing to add.
  auto seg = detail::open_segment(name, detail::Kind::kMemory, size, true, null_dacl, nullptr,
                                  existed, error);
  if (!seg) return nullptr;
  std::unique_ptr<SharedMemory> m(new SharedMemory);
  m->impl_->segment = std::move(seg);
  m->impl_->size = size;
  return m;
}

std::unique_ptr<SharedMemory> SharedMemory::open_named(std::string_view name, size_t size,
                                                       Status* error) {
  if (size == 0) {
    if (error) *error = kInvalidParameter;
    return nullptr;
  }
  auto seg = detail::open_segment(name, detail::Kind::kMemory, size, false, false, nullptr,
                                  nullptr, error);
  if (!seg) return nullptr;
  std::unique_ptr<SharedMemory> m(new SharedMemory);
  m->impl_->segment = std::move(seg);
  m->impl_->size = size;
  return m;
}

void* SharedMemory::data() const { return impl_->segment.payload(); }
size_t SharedMemory::size() const { return impl_->size; }
void SharedMemory::remove_name() { impl_->segment.remove_name(); }

}  // namespace platform::ipc
