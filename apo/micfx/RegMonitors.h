// Watchers of registry state the capture engines follow: the service's
// wake and real-time direction-of-arrival switches (CDoaRegMonitor), and the
// camera driver's microphone selection ("Stream", read_reg_func). Neither
// runs on the real-time thread; the engines read the flags they keep.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"

namespace micfx {

// The service's status key (under HKEY_LOCAL_MACHINE).
inline constexpr const char* kQorvakStatusKey = "SOFTWARE\\WOW6432Node\\QorvakStatus";

// A 32-bit number (REG_DWORD of exactly 4 bytes) of an open key; false, and
// *value untouched, for a value that is missing or of another type or size.
bool ReadRegDword(platform::reg::Key key, const char* name, int32_t* value);

// Follows "Iswake" and "EnableRTDOA" of the status key from its own thread.
// m_wake_opened latches every rise of "Iswake" to 1 seen after the start
// (only its consumer clears it); m_rtt_opened mirrors "EnableRTDOA", 0
// when unreadable. A key that does not open, or a failed wait, ends the
// thread with the flags as they are. Log tag "DOAMONITOR".
class CDoaRegMonitor {
 public:
  // Starts the thread on root\path.
  explicit CDoaRegMonitor(platform::reg::Key root = platform::reg::kLocalMachine,
                          std::string path = kQorvakStatusKey);
  ~CDoaRegMonitor();
  CDoaRegMonitor(const CDoaRegMonitor&) = delete;
  CDoaRegMonitor& operator=(const CDoaRegMonitor&) = delete;

  // Ends the thread: closing the key ends a pending wait. Safe to repeat.
  void Stop();
  // Whether the thread has ended (a failure, or Stop).
  bool Ended() const { return m_ended.load(); }

  // The process's monitor of the service's status key, made on first use.
  static std::shared_ptr<CDoaRegMonitor> GetInstance();

  std::atomic<int32_t> m_wake_opened{0};
  std::atomic<int32_t> m_rtt_opened{0};

 private:
  void Run();

  std::mutex m_keyLock;  // the key handle and the stop flag, between the thread and Stop
  platform::reg::Key m_key = platform::reg::kNullKey;
  platform::reg::Key m_root;
  bool m_stop = false;
  std::string m_path;
  std::atomic<bool> m_ended{false};
  std::thread m_thread;
};

// The camera keys (paths under HKEY_USERS) that carry the driver's "Stream"
// value, in the order a watcher tries them.
std::vector<std::string> ReadCameraVendorRegistry();

// An engine's watcher of the camera driver's "Stream": the key list, the
// open key, the stop flag and the thread. read_reg_func writes each value
// it reads into *activate (non-zero: the camera's microphone selection is
// active).
class CameraStreamReader {
 public:
  CameraStreamReader(std::string tag, std::atomic<int32_t>* activate)
      : m_tag(std::move(tag)), m_activate(activate) {}
  ~CameraStreamReader() { Stop(); }
  CameraStreamReader(const CameraStreamReader&) = delete;
  CameraStreamReader& operator=(const CameraStreamReader&) = delete;

  // The list the thread walks; empty at construction.
  std::vector<std::string> m_cameraKeys;

  // Fills an empty list from ReadCameraVendorRegistry, then runs
  // read_reg_func on the reader's thread. Once only.
  void Start();
  // Sets the stop flag, closes the key (ending a pending wait) and joins.
  void Stop();

 private:
  friend void read_reg_func(CameraStreamReader& reader);
  std::string m_tag;
  std::atomic<int32_t>* m_activate;
  std::mutex m_keyLock;
  platform::reg::Key m_key = platform::reg::kNullKey;
  bool m_stop = false;
  std::thread m_thread;
};

// The reader's thread body: opens the first key of the list that opens
// under HKEY_USERS, reads "Stream", then reads it again after every change
// until the reader is stopped. Ends at once, with its log line, when no key
// opens. Callable directly on a thread of the caller's.
void read_reg_func(CameraStreamReader& reader);

}  // namespace micfx
