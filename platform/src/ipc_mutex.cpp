// Named mutexes and named shared memory.
#include <cerrno>
#include <chrono>
#include <cstring>

#include "named_object.h"
#include "platform/ipc.h"

namespace platform::ipc {

// Plain words, as every segment holds: a lock word naming the holding
// thread, and how often that thread took it (recursive, as a Windows mutex
// is). A count written by another account only changes when the holder
// lets go.
struct Mutex::State {
  uint32_t lock;
  uint32_t count;
};

struct Mutex::Impl {
  detail::Reopening segment;
};

namespace {

void init_mutex(Mutex::State* s) { std::memset(s, 0, sizeof *s); }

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
  State* s = static_cast<State*>(segment->payload());
  if (detail::held_by_caller(&s->lock)) {
    __atomic_add_fetch(&s->count, 1, __ATOMIC_RELAXED);
    return segment->broken() ? kWaitFailed : kWaitObject0;
  }
  // No sleep is longer than a check: a sleeper sees no fault, so it looks
  // between slices whether the segment broke.
  using Steady = std::chrono::steady_clock;
  const bool forever = timeout_ms < 0;
  const Steady::time_point until =
      Steady::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  detail::LockResult rc;
  for (;;) {
    const Steady::time_point slice =
        Steady::now() + std::chrono::milliseconds(detail::kBrokenCheckMs);
    const bool last = !forever && until <= slice;
    rc = detail::lock_word_until(&s->lock, last ? until : slice);
    if (rc != detail::LockResult::kTimeout || last || segment->broken()) break;
  }
  if (rc != detail::LockResult::kTimeout) __atomic_store_n(&s->count, 1, __ATOMIC_RELAXED);
  if (segment->broken()) {
    // Whatever was taken lies in zero pages now.
    if (rc != detail::LockResult::kTimeout) detail::unlock_word(&s->lock);
    return kWaitFailed;
  }
  if (rc == detail::LockResult::kTaken) return kWaitObject0;
  if (rc == detail::LockResult::kAbandoned) return kWaitAbandoned;
  return kWaitTimeout;
}

bool Mutex::release() {
  const detail::Reopening::Current segment = impl_->segment.get();
  if (!segment) return false;
  State* s = static_cast<State*>(segment->payload());
  if (!detail::held_by_caller(&s->lock)) return false;
  const uint32_t left = __atomic_load_n(&s->count, __ATOMIC_RELAXED);
  if (left > 1) {
    __atomic_store_n(&s->count, left - 1, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(&s->count, 0, __ATOMIC_RELAXED);
    if (!detail::unlock_word(&s->lock)) return false;
  }
  return !segment->broken();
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
