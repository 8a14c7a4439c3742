#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "named_object.h"
#include "platform/ipc.h"

namespace platform::ipc {

// The state of one event, in private memory or in a shared segment. Plain
// words only: whoever may write the segment can write any of them, which
// changes the event's state and nothing else. A named event's lock is the
// word `lock`; an unnamed one's is the process's own mutex beside it.
struct Event::State {
  uint32_t lock;  // a lock word (named events)
  uint32_t manual;
  uint32_t signalled;
  uint32_t waiters;   // threads inside a wait, which a pulse may release
  uint32_t tokens;    // auto-reset pulses not yet taken by a waiter
  uint64_t pulse_gen; // advanced by every pulse that found waiters
  uint64_t token_gen; // the pulse the tokens belong to
  uint32_t seq;       // futex word advanced by set and pulse, for wait_any
  uint32_t shared;
};
static_assert(offsetof(Event::State, lock) == 0);

struct Event::Impl {
  State own{};  // an unnamed event's state
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;  // an unnamed event's lock
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;    // and its waiters' sleep
  bool named = false;
  bool manual = false;
  detail::Reopening segment;  // a named event's segment
};

namespace {

using State = Event::State;

// Every field is read and written as a relaxed atomic word: a writer of the
// segment can break the lock, and two threads that then both think they
// hold it only mix up the event's state, never read a torn or racing word.
template <class T>
T get(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <class T, class V>
void put(T& field, V value) {
  __atomic_store_n(&field, T(value), __ATOMIC_RELAXED);
}

// What one call works on: the state, and for a named event the segment
// that keeps it mapped until the call returns.
struct Use {
  State* state = nullptr;
  pthread_mutex_t* mu = nullptr;  // unnamed events
  pthread_cond_t* cv = nullptr;
  detail::Reopening::Current segment;
  bool broken() const { return segment && segment->broken(); }
};

// (A template: Event::Impl is the class's own, and deduced it needs no name.)
template <class EventImpl>
Use use_of(EventImpl& impl) {
  if (!impl.named) return {&impl.own, &impl.mu, &impl.cv, nullptr};
  Use use;
  use.segment = impl.segment.get();
  if (use.segment) use.state = static_cast<State*>(use.segment->payload());
  return use;
}

void init_state(State* s, bool manual, bool initially_set, bool shared) {
  std::memset(s, 0, sizeof *s);
  s->manual = manual ? 1 : 0;
  s->signalled = initially_set ? 1 : 0;
  s->shared = shared ? 1 : 0;
}

// False when a named event's lock was kept from the caller past the bound:
// every account that may write the segment can take it, and a call that
// fails is better than a caller that hangs. (Whether the event is named is
// the caller's knowledge, never read from the segment.)
bool lock(const Use& use) {
  if (use.segment) return detail::lock_word_bounded(&use.state->lock);
  pthread_mutex_lock(use.mu);
  return true;
}

// Wakes this process's waiters on an unnamed event's condition variable. A
// named event's waiters sleep on its futex word alone.
void broadcast(const Use& use) {
  if (!use.segment) pthread_cond_broadcast(use.cv);
}

void unlock(const Use& use) {
  if (use.segment)
    detail::unlock_word(&use.state->lock);
  else
    pthread_mutex_unlock(use.mu);
}

// Futex words are shared (no private flag) so one rule serves both kinds.
void wake_seq(State* s) {
  __atomic_add_fetch(&s->seq, 1, __ATOMIC_RELEASE);
  ::syscall(SYS_futex, &s->seq, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Takes the event for a waiter if it may go: the event is set, or a pulse
// came after the waiter began waiting (entry_gen). Called under the lock.
bool take(State* s, bool registered, uint64_t entry_gen) {
  if (get(s->signalled)) {
    if (!get(s->manual)) put(s->signalled, 0);
    return true;
  }
  if (!registered) return false;
  if (get(s->manual)) return get(s->pulse_gen) != entry_gen;
  const uint32_t tokens = get(s->tokens);
  if (tokens > 0 && entry_gen < get(s->token_gen)) {
    put(s->tokens, tokens - 1);
    return true;
  }
  return false;
}

void leave(State* s) {
  const uint32_t left = get(s->waiters) - 1;
  put(s->waiters, left);
  if (left == 0) put(s->tokens, 0);
}

timespec deadline_after(int timeout_ms) {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += timeout_ms / 1000;
  ts.tv_nsec += (timeout_ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool past(const timespec& deadline) {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return !before(now, deadline);
}

// The end of one sleep of a wait on a named event: the deadline, or
// earlier, so that the wait looks whether its segment broke.
timespec slice_end(const timespec* deadline) {
  const timespec slice = deadline_after(detail::kBrokenCheckMs);
  return deadline && before(*deadline, slice) ? *deadline : slice;
}

// A wait on one event of this process, on its condition variable (no
// other process can hold its lock).
uint32_t wait_private(const Use& use, int timeout_ms) {
  State* s = use.state;
  timespec deadline = timeout_ms >= 0 ? deadline_after(timeout_ms) : timespec{};
  pthread_mutex_lock(use.mu);
  if (take(s, false, 0)) {
    unlock(use);
    return kWaitObject0;
  }
  if (timeout_ms == 0) {
    unlock(use);
    return kWaitTimeout;
  }
  put(s->waiters, get(s->waiters) + 1);
  uint64_t gen = get(s->pulse_gen);
  uint32_t result = kWaitTimeout;
  for (;;) {
    const int rc = timeout_ms < 0 ? pthread_cond_wait(use.cv, use.mu)
                                  : pthread_cond_timedwait(use.cv, use.mu, &deadline);
    if (take(s, true, gen)) {
      result = kWaitObject0;
      break;
    }
    if (rc == ETIMEDOUT) break;
  }
  leave(s);
  unlock(use);
  return result;
}

struct FutexWaitv {
  uint64_t val;
  uint64_t uaddr;
  uint32_t flags;
  uint32_t reserved;
};
constexpr uint32_t kFutex32 = 2;
#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

// Sleeps until one of the words differs from the values read, the deadline
// passes, or a short while where the kernel lacks a vector futex wait.
void sleep_on(State* const* states, const uint32_t* seen, size_t n, const timespec* deadline) {
  FutexWaitv w[kMaxWaitObjects];
  for (size_t i = 0; i < n; ++i) {
    w[i].val = seen[i];
    w[i].uaddr = reinterpret_cast<uintptr_t>(&states[i]->seq);
    w[i].flags = kFutex32;
    w[i].reserved = 0;
  }
  static std::atomic<bool> unsupported{false};
  if (!unsupported.load(std::memory_order_relaxed)) {
    long rc = ::syscall(SYS_futex_waitv, w, n, 0, deadline, CLOCK_MONOTONIC);
    if (rc >= 0 || errno != ENOSYS) return;
    unsupported = true;
  }
  timespec pause{0, 2000000};
  ::nanosleep(&pause, nullptr);
}

// Waits until one of the events may go. One event of this process waits
// on its condition variable. Otherwise each event is looked at under its
// lock and the waiter sleeps on the events' futex words holding none: a
// process that keeps a segment's lock can make the wait fail, never hang
// it.
uint32_t wait_events(const Use* uses, size_t count, int timeout_ms) {
  bool named = false;
  for (size_t i = 0; i < count; ++i) named = named || uses[i].segment;
  if (count == 1 && !named) return wait_private(uses[0], timeout_ms);
  const auto any_broken = [&] {
    for (size_t i = 0; i < count; ++i)
      if (uses[i].broken()) return true;
    return false;
  };

  State* states[kMaxWaitObjects];
  uint64_t gens[kMaxWaitObjects];
  uint32_t seen[kMaxWaitObjects];
  for (size_t i = 0; i < count; ++i) states[i] = uses[i].state;
  timespec deadline = timeout_ms >= 0 ? deadline_after(timeout_ms) : timespec{};

  // Register with every event so that pulses count this waiter; an event
  // already set ends the wait before registering with the rest.
  size_t registered = 0;
  uint32_t result = kWaitTimeout;
  for (; registered < count; ++registered) {
    State* s = states[registered];
    if (!lock(uses[registered])) {
      result = kWaitFailed;
      break;
    }
    if (take(s, false, 0)) {
      unlock(uses[registered]);
      result = kWaitObject0 + static_cast<uint32_t>(registered);
      break;
    }
    put(s->waiters, get(s->waiters) + 1);
    gens[registered] = get(s->pulse_gen);
    unlock(uses[registered]);
  }
  while (result == kWaitTimeout && registered == count) {
    for (size_t i = 0; i < count; ++i) seen[i] = __atomic_load_n(&states[i]->seq, __ATOMIC_ACQUIRE);
    for (size_t i = 0; i < count && result == kWaitTimeout; ++i) {
      if (!lock(uses[i])) {
        result = kWaitFailed;
        break;
      }
      if (take(states[i], true, gens[i])) result = kWaitObject0 + static_cast<uint32_t>(i);
      unlock(uses[i]);
    }
    if (result == kWaitTimeout && named && any_broken()) result = kWaitFailed;
    if (result != kWaitTimeout) break;
    if (timeout_ms == 0 || (timeout_ms > 0 && past(deadline))) break;
    if (named) {
      const timespec until = slice_end(timeout_ms >= 0 ? &deadline : nullptr);
      sleep_on(states, seen, count, &until);
    } else {
      sleep_on(states, seen, count, timeout_ms >= 0 ? &deadline : nullptr);
    }
  }
  for (size_t i = 0; i < registered; ++i) {
    // An event whose lock is kept from us goes on counting this waiter: a
    // pulse then leaves a token that no later waiter can take, as it came
    // before them.
    if (!lock(uses[i])) continue;
    leave(states[i]);
    unlock(uses[i]);
  }
  // An event taken from a segment that broke meanwhile was not really taken.
  if (result < count && uses[result].broken()) result = kWaitFailed;
  return result;
}

// A named event keeps its reset mode as it was when opened.
template <class EventImpl>
bool read_reset_mode(EventImpl& impl) {
  const Use use = use_of(impl);
  if (!use.state) return false;
  impl.manual = get(use.state->manual) != 0;
  return !use.broken();
}

}  // namespace

Event::Event() : impl_(std::make_unique<Impl>()) {}

Event::~Event() = default;

std::unique_ptr<Event> Event::create(bool manual_reset, bool initially_set) {
  std::unique_ptr<Event> e(new Event);
  init_state(&e->impl_->own, manual_reset, initially_set, false);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&e->impl_->cv, &ca);
  pthread_condattr_destroy(&ca);
  e->impl_->manual = manual_reset;
  return e;
}

std::unique_ptr<Event> Event::create_named(std::string_view name, bool manual_reset,
                                           bool initially_set, bool null_dacl, bool* existed,
                                           Status* error) {
  if (name.empty()) {
    if (existed) *existed = false;
    if (error) *error = kSuccess;
    return create(manual_reset, initially_set);
  }
  std::unique_ptr<Event> e(new Event);
  e->impl_->named = true;
  // Made again as it was first made should a fault break it.
  if (!e->impl_->segment.open(
          name, detail::Kind::kEvent, sizeof(State), true, null_dacl,
          [manual_reset, initially_set](void* p) {
            init_state(static_cast<State*>(p), manual_reset, initially_set, true);
          },
          existed, error))
    return nullptr;
  if (!read_reset_mode(*e->impl_)) {
    if (error) *error = kInvalidHandle;
    return nullptr;
  }
  return e;
}

std::unique_ptr<Event> Event::open_named(std::string_view name, Status* error) {
  std::unique_ptr<Event> e(new Event);
  e->impl_->named = true;
  if (!e->impl_->segment.open(name, detail::Kind::kEvent, sizeof(State), false, false, nullptr,
                              nullptr, error))
    return nullptr;
  if (!read_reset_mode(*e->impl_)) {
    if (error) *error = kInvalidHandle;
    return nullptr;
  }
  return e;
}

bool Event::set() {
  const Use use = use_of(*impl_);
  State* s = use.state;
  if (!s || !lock(use)) return false;
  put(s->signalled, 1);
  // Threads waiting now are released by this set even if a reset follows
  // before they run (a set and an immediate reset signal every waiter).
  if (get(s->manual) && get(s->waiters) > 0) put(s->pulse_gen, get(s->pulse_gen) + 1);
  broadcast(use);
  unlock(use);
  wake_seq(s);
  return !use.broken();
}

bool Event::reset() {
  const Use use = use_of(*impl_);
  State* s = use.state;
  if (!s || !lock(use)) return false;
  put(s->signalled, 0);
  unlock(use);
  return !use.broken();
}

bool Event::pulse() {
  const Use use = use_of(*impl_);
  State* s = use.state;
  if (!s || !lock(use)) return false;
  put(s->signalled, 0);
  if (const uint32_t waiters = get(s->waiters); waiters > 0) {
    const uint64_t gen = get(s->pulse_gen) + 1;
    put(s->pulse_gen, gen);
    if (!get(s->manual)) {
      // One waiter per pulse, and only one that was already waiting.
      if (const uint32_t tokens = get(s->tokens); tokens < waiters) put(s->tokens, tokens + 1);
      put(s->token_gen, gen);
    }
    broadcast(use);
  }
  unlock(use);
  wake_seq(s);
  return !use.broken();
}

uint32_t Event::wait(int timeout_ms) {
  const Use use = use_of(*impl_);
  if (!use.state) return kWaitFailed;
  return wait_events(&use, 1, timeout_ms);
}

bool Event::manual_reset() const { return impl_->manual; }

uint32_t wait_any(Event* const* events, size_t count, int timeout_ms) {
  if (!events || count == 0 || count > kMaxWaitObjects) return kWaitFailed;
  for (size_t i = 0; i < count; ++i)
    if (!events[i]) return kWaitFailed;
  Use uses[kMaxWaitObjects];
  for (size_t i = 0; i < count; ++i) {
    uses[i] = use_of(*events[i]->impl_);
    if (!uses[i].state) return kWaitFailed;
  }
  return wait_events(uses, count, timeout_ms);
}

}  // namespace platform::ipc
