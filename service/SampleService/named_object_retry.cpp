/*
 * Runs a caller's make function at once and, if it fails, keeps it in a list that one background
 * thread works through by earliest due time. A success from either side removes the entry. The
 * list, the generation and the thread handle share mu_, while try_mu_ serialises the make
 * functions themselves.
 */
#include "named_object_retry.h"

#include <algorithm>

#include "logging/logging.h"

namespace {
constexpr const char* kTag = "NamedObjectRetry";
}

NamedObjectRetry::NamedObjectRetry() : backoff_(Backoff{}) {}

NamedObjectRetry::NamedObjectRetry(Backoff backoff) : backoff_(backoff) {}

NamedObjectRetry::~NamedObjectRetry() { stop(); }

std::vector<NamedObjectRetry::Waiting>::iterator NamedObjectRetry::find(const std::string& what) {
  return std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.what == what; });
}

bool NamedObjectRetry::make(const std::string& what, Make make) {
  // Held while the callback runs, so the callback must not call make() on this object; mu_ is
  // still free, so waiting() does not block on a slow try.
  std::lock_guard tries(try_mu_);
  const platform::ipc::Status result = make();
  std::lock_guard lk(mu_);
  const auto it = find(what);
  if (result == platform::ipc::kSuccess) {
    if (it != waiting_.end()) {
      SVC_LOGA(LS_INFO, kTag, "%s made at try %d", what.c_str(), it->tries + 1);
      waiting_.erase(it);
    }
    return true;
  }
  if (it != waiting_.end()) {
    it->make = std::move(make);
    // The delay and due time stay as they are, so repeated calls cannot postpone the thread's next
    // try.
    ++it->tries;
    return false;
  }
  SVC_LOGA(LS_ERROR, kTag, "%s failed (error %ld); trying again until it is made", what.c_str(),
           long(result));
  waiting_.push_back({what, std::move(make), 1, backoff_.first, Clock::now() + backoff_.first});
  if (!thread_.joinable()) thread_ = std::thread([this, generation = generation_] { run(generation); });
  wake_.notify_all();
  return false;
}

void NamedObjectRetry::run(uint64_t generation) {
  std::unique_lock lk(mu_);
  while (generation == generation_) {
    if (waiting_.empty()) {
      wake_.wait(lk);
      continue;
    }
    const auto next = std::min_element(waiting_.begin(), waiting_.end(),
                                       [](const Waiting& a, const Waiting& b) { return a.due < b.due; });
    // A copy: the list may grow, and move, while the thread waits.
    const Clock::time_point due = next->due;
    if (Clock::now() < due) {
      wake_.wait_until(lk, due);
      continue;
    }
    const std::string what = next->what;
    const Make make = next->make;
    // make() locks try_mu_ before mu_; keeping mu_ here would reverse that order and could
    // deadlock.
    lk.unlock();
    platform::ipc::Status result;
    {
      std::lock_guard tries(try_mu_);
      result = make();
    }
    lk.lock();
    // Made by a call meanwhile, or the tries were stopped.
    const auto it = find(what);
    if (it == waiting_.end()) continue;
    ++it->tries;
    if (result == platform::ipc::kSuccess) {
      SVC_LOGA(LS_INFO, kTag, "%s made at try %d", what.c_str(), it->tries);
      waiting_.erase(it);
      continue;
    }
    // With the default backoff the delays run 100, 200, 400, 800, 1600, 3200, then 5000 ms, since
    // 6400 is capped.
    it->delay = std::min(it->delay * 2, backoff_.most);
    it->due = Clock::now() + it->delay;
  }
}

void NamedObjectRetry::stop() {
  std::thread thread;
  {
    std::lock_guard lk(mu_);
    ++generation_;
    waiting_.clear();
    // Moved out so the join happens without mu_, which run() needs to see the new generation and
    // return.
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

size_t NamedObjectRetry::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}
