// The HID link to the embedded controller: finds the controller's
// vendor-defined HID device, keeps a reader thread on its input reports and
// asks it for the motor information on demand. Its start-up also makes sure
// the status registry values that the capture APO watches exist.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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

  CHidDevCtr();
  ~CHidDevCtr();
  CHidDevCtr(const CHidDevCtr&) = delete;
  CHidDevCtr& operator=(const CHidDevCtr&) = delete;

  bool Init();
  // Asks the controller and waits up to the answer wait (10 ms) for its
  // answer; the value is untouched when none comes.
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
  std::unique_ptr<platform::ipc::Event> answer_event_;
  std::atomic<uint64_t> motor_info_{0};
  std::atomic<int> answer_wait_ms_{kAnswerWaitMs};
};
