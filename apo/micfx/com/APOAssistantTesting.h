// Test access to a CAPOAssistant: an engine of the test's own in place of
// the one LoadEngine makes, and the shell's configuration copy.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "APOAssistant.h"

namespace micfx {

struct CAPOAssistantTesting {
  static void SetEngine(CAPOAssistant& a, std::shared_ptr<AudioProcessEngine> engine) {
    a.has_engine_ = engine != nullptr;
    a.engine_ = std::move(engine);
  }
  static void SetLevel(CAPOAssistant& a, int32_t level) { a.level_ = level; }
  static void Insert(CAPOAssistant& a) { a.InsertAPO(); }
  static void Remove(CAPOAssistant& a) { a.RemoveAPO(); }
  // The list lock as a thread that holds it long would, and what this
  // thread did with it.
  static std::unique_lock<std::mutex> HoldListLock() { return CAPOAssistant::HoldListLock(); }
  static CAPOAssistant::ListLockCount ListLocksOnThisThread() { return CAPOAssistant::ListLocksOnThisThread(); }
  // Waits, off the stream's thread, until the worker has done what the
  // stream handed it.
  static bool WaitChores(CAPOAssistant& a, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return a.chores_.WaitIdle(timeout);
  }
  static bool ChoresRunning(CAPOAssistant& a) { return a.chores_.Running(); }
  // What the stream's thread does with a posted role before its next buffer.
  static void TakePostedRole(CAPOAssistant& a) { a.TakePostedRole(); }
  // The photo channel's set-up and first copy, as a lock with an engine and
  // photos on makes them.
  static void SetUpPhoto(CAPOAssistant& a) { a.SetUpPhoto(); }
  static CLightEffectCtr& Meter(CAPOAssistant& a) { return a.light_; }
  // The process's instance list, first (the leader) first.
  static std::vector<CAPOAssistant*> Listed() { return CAPOAssistant::ListedInstances(); }
  static ShellConfig& Config(CAPOAssistant& a) { return a.shell_config_; }
};

}  // namespace micfx
