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

QKProcessAsync::QKProcessAsync() {
  mAlive = true;
  mWorker = std::thread(&QKProcessAsync::workerThread, this);
}

QKProcessAsync::~QKProcessAsync() {
  log_debug("~QKProcessAsync");
  mAlive = false;
  if (mStage) mStage->releaseQueues();
  if (mWorker.joinable()) mWorker.join();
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

  while (mAlive.load()) {
    if (!mCore->hasInput()) {
      platform::sleep_ms(kWaitMs);
      continue;
    }
    size_t need;
    {
      std::lock_guard<std::mutex> lock(mTaskMutex);
      need = stepBytes();
    }
    if (need == 0) {
      // Nothing this pipeline can take (not built, frames too large).
      platform::sleep_ms(kWaitMs);
      continue;
    }
    if (!mStage->nearQueue()->waitAvailable(need, kWaitMs)) continue;
    std::lock_guard<std::mutex> lock(mTaskMutex);
    if (!mAlive.load()) break;
    // The frame is checked again under the lock: a control call may have
    // changed the sizes while the worker waited.
    runReadySteps(false);
  }
}
