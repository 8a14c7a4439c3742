// The handle layer of the speech engines' exported task interfaces: the
// handles a task library has handed out, the check every flat function
// starts with, and the flat functions' common frame (check, call, nothing
// thrown out). Handle is the library's exported task class: it has `tag`
// and `imp` members, optionally `stamp`, and a constructor
// Handle(bool* ok, bool isSync).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>

#include "engine_log.h"

namespace qk::eng {

template <class Handle>
class TaskHandles {
 public:
  // tag: what every built handle carries; stamp: written into a handle
  // that has a `stamp` member at every accepted call.
  explicit TaskHandles(std::uint32_t tag, std::uint32_t stamp = 0) : tag_(tag), stamp_(stamp) {}
  TaskHandles(const TaskHandles&) = delete;
  TaskHandles& operator=(const TaskHandles&) = delete;

  std::uint32_t tag() const { return tag_; }
  std::uint32_t stamp() const { return stamp_; }

  void add(const Handle* h) {
    std::lock_guard<std::mutex> g(mutex_);
    live_.insert(h);
  }
  void remove(const Handle* h) {
    std::lock_guard<std::mutex> g(mutex_);
    live_.erase(h);
  }
  // Only handles alive in this library pass: a deleted or foreign pointer
  // is refused without reading its memory.
  bool live(const Handle* h) const {
    if (!h) return false;
    std::lock_guard<std::mutex> g(mutex_);
    return live_.count(h) != 0;
  }

  // The handle when it is live, carries the tag and was built (stamped
  // when it has a stamp); else null, logged.
  Handle* accept(Handle* h) {
    if (live(h) && h->tag == tag_) {
      if constexpr (requires(Handle& x) { x.stamp; }) h->stamp = stamp_;
      if (h->imp) return h;
    }
    front_log_print("Find error qkTask!");
    return nullptr;
  }

  // A flat function's frame: f(handle) when the handle is accepted, else
  // fail; an exception becomes fail as well.
  template <class R, class F>
  R call(Handle* h, R fail, F&& f) noexcept {
    try {
      Handle* accepted = accept(h);
      if (!accepted) return fail;
      return f(*accepted);
    } catch (...) {
      return fail;
    }
  }
  // The same for a flat function without a result.
  template <class F>
  void run(Handle* h, F&& f) noexcept {
    try {
      if (Handle* accepted = accept(h)) f(*accepted);
    } catch (...) {
    }
  }

  // A new handle in memory of the C allocator (the flat interface's
  // callers may hold it as plain memory); null when it cannot be built.
  Handle* create(bool isSync) {
    void* mem = std::calloc(1, sizeof(Handle));
    if (!mem) {
      front_log_print("qorvak process new error...");
      return nullptr;
    }
    bool ok = false;
    Handle* h = new (mem) Handle(&ok, isSync);
    if (!ok) {
      h->~Handle();
      std::free(mem);
      return nullptr;
    }
    return h;
  }
  // Ends an accepted handle made by create; false for any other pointer.
  bool destroy(Handle* h) noexcept {
    return call(h, false, [](Handle& accepted) {
      accepted.~Handle();
      std::free(&accepted);
      return true;
    });
  }

 private:
  const std::uint32_t tag_;
  const std::uint32_t stamp_;
  mutable std::mutex mutex_;
  std::set<const Handle*> live_;
};

}  // namespace qk::eng
