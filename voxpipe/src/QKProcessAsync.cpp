#include "QKProcessAsync.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "log.h"
#include "platform/clock.h"

namespace {
// How long the worker waits in the near queue before it looks again at
// the task's state (formats or pipeline may change meanwhile).
constexpr int kWaitMs = 10;
// The worker runs two steps above normal priority, like the highest thread
// priority of its process; without the right to raise it runs as is.
constexpr int kPriorityBoost = 2;
}  // namespace

std::atomic<int> QKProcessAsync::sRunning{0};

QKProcessAsync::QKProcessAsync() {
  mAlive = true;
  mWorker = std::thread(&QKProcessAsync::workerThread, this);
  sRunning.fetch_add(1);
}

QKProcessAsync::~QKProcessAsync() {
  log_debug("~QKProcessAsync");
  mAlive = false;
  if (mStage) mStage->releaseQueues();
  if (mWorker.joinable()) {
    mWorker.join();
    sRunning.fetch_sub(1);
  }
}

int QKProcessAsync::process(const float*, size_t, size_t, const float*, size_t, size_t, float*,
                            size_t, size_t) {
  log_warn("you are async process,can't invoke [%s]", "QKProcessAsync::process");
  return 0;
}

void QKProcessAsync::workerThread() {
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  errno = 0;
  log_info("[%p] GetPriorityClass: %d", static_cast<void*>(this), ::getpriority(PRIO_PROCESS, 0));
  const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  log_info("[%p] Before set thread priority: %d", static_cast<void*>(this), before);
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), before - kPriorityBoost) != 0)
    log_info("[%p] Set thread priority failed: %d", static_cast<void*>(this), errno);
  log_info("[%p] After set thread priority: %d", static_cast<void*>(this),
           ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)));

  // One frame per turn of the task lock: control calls that need the lock
  // wait for one frame at most, and posted resets and parameters are
  // applied before every frame.
  while (mAlive.load()) {
    bool ran = false;
    bool failed = false;
    size_t need = 0;
    // What was queued before this turn looked at the pipeline. A reset
    // posted later takes its own marks after these, so the audio written
    // for it is never dropped below, however late this thread gets there.
    QKCoreProcess::QueueMarks seen;
    {
      std::lock_guard<std::mutex> lock(mTaskMutex);
      if (!mAlive.load()) break;
      seen.nearMark = mStage->nearQueue()->writtenMark();
      seen.farMark = mStage->farQueue()->writtenMark();
      mCore->applyPending();
      failed = mCore->currentFailed();
      if (!failed && mCore->hasInput()) {
        need = stepBytes();
        if (need > 0 && mStage->hasNearData(need)) ran = mCore->step(false);
      }
    }
    if (ran) {
      while (mControlWaiting.load() > 0 && mAlive.load()) std::this_thread::yield();
      continue;
    }
    if (failed) {
      // Nothing can process the input: let it go rather than let the
      // queues fill, and look again later (a reset may mend the pipeline).
      mStage->nearQueue()->dropThrough(seen.nearMark);
      mStage->farQueue()->dropThrough(seen.farMark);
      platform::sleep_ms(kWaitMs);
      continue;
    }
    if (need == 0) {
      // No input yet, or nothing this pipeline can take.
      platform::sleep_ms(kWaitMs);
      continue;
    }
    mStage->nearQueue()->waitAvailable(need, kWaitMs);
  }
}
