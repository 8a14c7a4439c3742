// Named mutexes and named shared memory.
#include <pthread.h>
#include <time.h>

#include <algorithm>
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
  detail::Reopening segment;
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
  std::unique_ptr<Mutex> m(new Mutex);
  if (!m->impl_->segment.open(name, detail::Kind::kMutex, sizeof(State), true, null_dacl,
                              [](void* p) { init_mutex(static_cast<State*>(p)); }, existed,
                              error))
    return nullptr;
  return m;
}

std::unique_ptr<Mutex> Mutex::open_named(std::string_view name, Status* error) {
  std::unique_ptr<Mutex> m(new Mutex);
  if (!m->impl_->segment.open(name, detail::Kind::kMutex, sizeof(State), false, false, nullptr,
                              nullptr, error))
    return nullptr;
  return m;
}

uint32_t Mutex::wait(int timeout_ms) {
  const detail::Reopening::Current segment = impl_->segment.get();
  if (!segment) return kWaitFailed;
  pthread_mutex_t* mu = &static_cast<State*>(segment->payload())->mu;
  int rc;
  if (timeout_ms == 0) {
    rc = pthread_mutex_trylock(mu);
  } else {
    // timedlock measures on the wall clock; clocklock would take the
    // monotonic one, but the thread checkers do not follow it. A step of
    // the wall clock would end the wait early, so the wait is bounded on
    // the monotonic clock and armed again for what is left. No sleep is
    // longer than a slice: a sleeper sees no fault, so it looks between
    // slices whether the segment broke.
    using Steady = std::chrono::steady_clock;
    const bool forever = timeout_ms < 0;
    const Steady::time_point until =
        Steady::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    const int64_t slice_ns = int64_t(detail::kBrokenCheckMs) * 1000000;
    for (;;) {
      int64_t left = slice_ns;
      if (!forever) {
        const auto to_go = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Steady::now());
        left = std::min<int64_t>(slice_ns, to_go.count());
        if (left <= 0) {
          rc = pthread_mutex_trylock(mu);
          break;
        }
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
      if (rc != ETIMEDOUT || segment->broken()) break;
    }
  }
  if (segment->broken()) {
    // Whatever was taken lies in zero pages now.
    if (rc == 0 || rc == EOWNERDEAD) pthread_mutex_unlock(mu);
    return kWaitFailed;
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

bool Mutex::release() {
  const detail::Reopening::Current segment = impl_->segment.get();
  if (!segment) return false;
  const bool released = pthread_mutex_unlock(&static_cast<State*>(segment->payload())->mu) == 0;
  return released && !segment->broken();
}

struct SharedMemory::Impl {
  detail::Reopening segment;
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
  std::unique_ptr<SharedMemory> m(new SharedMemory);
  if (!m->impl_->segment.open(name, detail::Kind::kMemory, size, true, null_dacl, nullptr, existed,
                              error))
    return nullptr;
  m->impl_->size = size;
  return m;
}

std::unique_ptr<SharedMemory> SharedMemory::open_named(std::string_view name, size_t size,
                                                       Status* error) {
  if (size == 0) {
    if (error) *error = kInvalidParameter;
    return nullptr;
  }
  std::unique_ptr<SharedMemory> m(new SharedMemory);
  if (!m->impl_->segment.open(name, detail::Kind::kMemory, size, false, false, nullptr, nullptr,
                              error))
    return nullptr;
  m->impl_->size = size;
  return m;
}

void* SharedMemory::data() const {
  const detail::Reopening::Current segment = impl_->segment.get();
  // A block that broke stays mapped (as zeros) for the life of the
  // process, so a view handed out earlier never dangles.
  return segment ? segment->payload() : nullptr;
}

size_t SharedMemory::size() const { return impl_->size; }

bool SharedMemory::read(size_t offset, void* out, size_t n) const {
  if (offset > impl_->size || n > impl_->size - offset) return false;
  const detail::Reopening::Current segment = impl_->segment.get();
  if (!segment) return false;
  std::memcpy(out, static_cast<const char*>(segment->payload()) + offset, n);
  return !segment->broken();
}

bool SharedMemory::write(size_t offset, const void* in, size_t n) {
  if (offset > impl_->size || n > impl_->size - offset) return false;
  const detail::Reopening::Current segment = impl_->segment.get();
  if (!segment) return false;
  std::memcpy(static_cast<char*>(segment->payload()) + offset, in, n);
  return !segment->broken();
}

void SharedMemory::remove_name() {
  if (const detail::Reopening::Current segment = impl_->segment.get())
    segment->remove_name();
}

}  // namespace platform::ipc
