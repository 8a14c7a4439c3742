// Work a stream's real-time thread hands to a thread of its instance: the
// instance list's changes (they take the process-wide list lock, which
// other threads hold while they change the list) and the photo record's
// reopening (files, account look-ups, waits). The real-time thread only
// sets bits and wakes the thread; it never waits for it, except on the
// virtual audio clock, where there is no period to keep and the outcome
// must not depend on when the thread gets the processor.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/audio_clock.h"

namespace micfx {

class StreamChores {
 public:
  // Join and leave replace each other: the latest wish counts.
  enum : uint32_t { kJoinList = 1, kLeaveList = 2, kReopenPhoto = 4 };
  using Run = std::function<void(uint32_t chores)>;

  StreamChores() = default;
  ~StreamChores() { Stop(); }
  StreamChores(const StreamChores&) = delete;
  StreamChores& operator=(const StreamChores&) = delete;

  // False when no thread can be started.
  bool Start(Run run) {
    Stop();
    run_ = std::move(run);
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  // Ends the thread after the chores it is doing; chores not begun are
  // dropped. Not while the real-time thread may post.
  void Stop() {
    if (!thread_.joinable()) return;
    bits_.fetch_or(kStop);
    bits_.notify_all();
    thread_.join();
    bits_.store(0);
    {
      std::lock_guard<std::mutex> g(idle_mu_);
      done_.store(posted_.load());
    }
    idle_.notify_all();
  }
  bool Running() const { return thread_.joinable(); }

  // Real-time side.
  void Post(uint32_t chores) {
    uint32_t old = bits_.load();
    uint32_t next;
    do {
      next = old;
      if (chores & (kJoinList | kLeaveList)) next &= ~uint32_t(kJoinList | kLeaveList);
      next |= chores;
    } while (!bits_.compare_exchange_weak(old, next));
    // After the bits: a thread that counts this post has its bits to take.
    const uint64_t ticket = posted_.fetch_add(1) + 1;
    bits_.notify_one();
    if (platform::audio_clock::fast()) WaitDone(ticket, kFastWait);
  }

  // Off the real-time thread: waits until every chore posted so far is
  // done; false when the time ran out.
  bool WaitIdle(std::chrono::milliseconds timeout) const { return WaitDone(posted_.load(), timeout); }

 private:
  static constexpr uint32_t kStop = 0x80000000u;
  static constexpr std::chrono::milliseconds kFastWait{5000};

  bool WaitDone(uint64_t ticket, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(idle_mu_);
    return idle_.wait_for(lock, timeout, [&] { return done_.load() >= ticket; });
  }

  void Loop() {
    for (;;) {
      const uint32_t taken = bits_.fetch_and(kStop);
      if (taken & kStop) return;
      if (taken) run_(taken);
      // Every post counted here has set its bits before it was counted:
      // none left means each of them is done.
      const uint64_t counted = posted_.load();
      const uint32_t left = bits_.load();
      if (left & kStop) return;
      if (left) continue;
      {
        std::lock_guard<std::mutex> g(idle_mu_);
        done_.store(counted);
      }
      idle_.notify_all();
      bits_.wait(0);
    }
  }

  std::atomic<uint32_t> bits_{0};
  std::atomic<uint64_t> posted_{0};
  std::atomic<uint64_t> done_{0};
  Run run_;
  mutable std::mutex idle_mu_;  // only for the waits of WaitIdle and the virtual clock
  mutable std::condition_variable idle_;
  std::thread thread_;  // last: starts once the members it uses exist
};

}  // namespace micfx
