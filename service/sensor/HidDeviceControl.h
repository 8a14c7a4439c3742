// The HID link to the embedded controller: finds the controller's
// vendor-defined HID device, keeps a reader thread on its input reports and
// asks it for the motor information on demand. Its start-up also makes sure
// the status registry values that the capture APO watches exist.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::ipc {
class Event;
}
namespace platform::machine {
class HidConnection;
}

// Identification of the controller's HID device besides its vendor id (the
// configuration's "ec_vendor_id").
constexpr uint16_t kEcProductId = 0xF010;
constexpr uint16_t kEcUsagePage = 0x00FF;
constexpr uint16_t kEcUsage = 0;
// Report id of every report to and from the controller, and their size.
constexpr uint8_t kEcReportId = 0x56;
constexpr size_t kEcReportBytes = 256;
constexpr size_t kHidPathCapacity = 260;

// The status key and its values.
constexpr const char* kQorvakStatusKey = "SOFTWARE\\WOW6432Node\\QorvakStatus";

// The device path of the controller's HID device copied into destination
// (at most capacity - 1 characters and a NUL), or null when there is none.
// A vendor id of 0 in the configuration names no controller.
char* FindHidDevicePath(char* destination, size_t capacity);

// Creates the status values that are missing, as DWORD 0. Bit 0..3 of the
// answer for "Theta", "RTTheta", "Iswake", "EnableRTDOA" that could not be
// written; all bits when the key cannot be opened.
uint32_t ensure_status_values();

class CHidDevCtr {
 public:
  // How long a request waits for the controller's answer.
  static constexpr int kAnswerWaitMs = 10;
  // How long an unanswered request's answer is still expected: one that
  // comes later than this is taken for the next request's.
  static constexpr int kLateAnswerMs = 100;

  CHidDevCtr();
  ~CHidDevCtr();
  CHidDevCtr(const CHidDevCtr&) = delete;
  CHidDevCtr& operator=(const CHidDevCtr&) = delete;

  bool Init();
  // Asks the controller and waits up to the answer wait (10 ms) for its
  // answer; the value is untouched when none comes. The controller's answers
  // name no request, so one request is on the link at a time and takes the
  // first motor report after it was sent; a report that arrives for a
  // request that stopped waiting is dropped, never taken by a later one.
  bool ctrl_adaptive_performance(uint64_t* motor_info);
  // The answer wait; the service keeps kAnswerWaitMs. Tests lengthen it so
  // a loaded machine's slow reader does not read as a silent controller.
  void set_answer_wait_ms(int ms) { answer_wait_ms_ = ms; }
  static void ReadReportThread(CHidDevCtr* self);

 private:
  void ExamineReport(const uint8_t* report);

  std::atomic<bool> initialized_{false};
  std::atomic<bool> stopping_{false};
  char device_path_[kHidPathCapacity] = {};
  std::unique_ptr<platform::machine::HidConnection> device_;
  std::thread reader_;
  std::unique_ptr<platform::ipc::Event> read_event_;
  std::unique_ptr<platform::ipc::Event> reader_stop_event_;
  std::atomic<uint64_t> motor_info_{0};
  std::atomic<int> answer_wait_ms_{kAnswerWaitMs};
  // The exchange with the reader thread, under answer_mu_: whether a request
  // is on the link (one at a time; the next waits only up to its own answer
  // wait), whether it waits for its answer and the answer it got, and
  // whether a request that gave up is still owed an answer (since when).
  std::mutex answer_mu_;
  std::condition_variable answer_cv_;
  bool request_on_link_ = false;
  bool waiting_ = false;
  bool answered_ = false;
  uint64_t answer_ = 0;
  bool late_answer_owed_ = false;
  std::chrono::steady_clock::time_point owed_since_;
};
