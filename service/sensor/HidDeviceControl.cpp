/*
 * Finds the controller's HID device, opens it and exchanges 256-byte reports with it. Init creates
 * the registry values, looks up the path, opens the connection and then starts the reader thread,
 * which hands completed reads to ExamineReport. ctrl_adaptive_performance sends a request from the
 * caller's thread and sleeps on answer_cv_ until the reader stores an answer or the deadline
 * passes. The two sides share the answer fields under answer_mu_, and requests work only after
 * Init has succeeded.
 */
#include "HidDeviceControl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Config.h"
#include "logging/logging.h"
#include "platform/ipc.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace reg = platform::reg;

namespace {

constexpr uint8_t kMotorInformation = 0x01;
constexpr uint8_t kLinkTestPassed = 0x07;

// A signed 10-bit field of a 32-bit word.
int signed10(uint32_t word, int shift) {
  const int v = int((word >> shift) & 0x3FF);
  // Two's complement: 0x3DB is 987, at least 0x200, so it becomes 987 - 1024 = -37; 0x0D3 stays
  // 211.
  return v >= 0x200 ? v - 0x400 : v;
}

uint32_t configured_vendor_id() {
  Config* config = Config::instance();
  // Without a configuration the result is 0, which FindHidDevicePath treats as no controller.
  if (!config) return 0;
  auto lock = Config::lock_members();
  return uint32_t(config->ec_vendor_id);
}

}  // namespace

char* FindHidDevicePath(char* destination, size_t capacity) {
  const uint32_t vendor = configured_vendor_id();
  // The ids compared below are 16 bits wide, so a larger configured value is refused up front. On
  // this and every other null return the destination is left unwritten.
  if (!destination || capacity == 0 || vendor == 0 || vendor > 0xFFFF) return nullptr;
  bool found = false;
  for (const std::string& path : platform::machine::hid_device_paths()) {
    platform::machine::HidDevice info;
    if (!platform::machine::hid_device_info(path, &info)) continue;
    if (info.vendor_id == vendor && info.product_id == kEcProductId &&
        info.usage_page == kEcUsagePage && info.usage == kEcUsage) {
      // The last matching interface wins.
      const size_t n = std::min(path.size(), capacity - 1);
      std::memcpy(destination, path.data(), n);
      destination[n] = '\0';
      found = true;
    }
  }
  return found ? destination : nullptr;
}

uint32_t ensure_status_values() {
  reg::Key key = reg::kNullKey;
  if (reg::create_key(reg::kLocalMachine, kQorvakStatusKey,
                      reg::kQueryValue | reg::kSetValue | reg::kCreateSubKey, &key) != reg::kSuccess)
    return 0xFFFFFFFFu;
  uint32_t mask = 0;
  const char* names[] = {"Theta", "RTTheta", "Iswake", "EnableRTDOA"};
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t type = 0, size = 0;
    // Passing no data buffer asks only whether the value exists, so one already there keeps its
    // data and type.
    if (reg::query_value(key, names[i], &type, nullptr, &size) == reg::kSuccess) continue;
    const uint32_t zero = 0;
    // A failed write doesn't stop the loop: if only "Iswake" (index 2) fails, the mask is 4 and
    // the other values are still made.
    if (reg::set_value(key, names[i], reg::kDword, &zero, sizeof zero) != reg::kSuccess)
      mask |= 1u << i;
  }
  reg::close_key(key);
  return mask;
}

CHidDevCtr::CHidDevCtr() = default;

CHidDevCtr::~CHidDevCtr() {
  // The flag ends the loop at its next check, and the event wakes a reader blocked in its endless
  // wait. The reader uses device_, so it is joined before the connection goes. After a failed Init
  // there is neither event nor thread, hence the tests.
  stopping_ = true;
  if (reader_stop_event_) reader_stop_event_->set();
  if (reader_.joinable()) reader_.join();
  // The connection's thread sets read_event_: it ends before the events go.
  device_.reset();
}

bool CHidDevCtr::Init() {
  static constexpr const char* kTag = "CHidDevCtr::Init";
  if (initialized_) return true;
  const uint32_t mask = ensure_status_values();
  // Missing status values are only logged; the link is still set up without them.
  if (mask != 0) SVC_LOGA(LS_ERROR, kTag, "Failed to init register, error = [%d]", int(mask));
  if (!FindHidDevicePath(device_path_, sizeof device_path_)) {
    std::printf("device not found\r\n");
    std::fflush(stdout);
    return false;
  }
  int error = 0;
  device_ = platform::machine::HidConnection::open(device_path_, &error);
  std::printf("createfile %s\n", device_path_);
  if (!device_) {
    std::printf("Cannot open device:%d, %s\n", error, device_path_);
    std::fflush(stdout);
    return false;
  }
  std::fflush(stdout);
  // Every event the reader and the destructor use exists before the
  // reader starts, so a destruction right after Init always reaches it.
  read_event_ = platform::ipc::Event::create(false, false);
  reader_stop_event_ = platform::ipc::Event::create(false, false);
  reader_ = std::thread(&CHidDevCtr::ReadReportThread, this);
  // Set last, so a request that sees it true also finds device_ open.
  initialized_ = true;
  return true;
}

bool CHidDevCtr::ctrl_adaptive_performance(uint64_t* motor_info) {
  if (!initialized_) return false;
  using Clock = std::chrono::steady_clock;
  // One deadline covers every wait below: with 10 ms, a request that spends 6 ms waiting for the
  // link has 4 ms left for its answer.
  const auto deadline = Clock::now() + std::chrono::milliseconds(answer_wait_ms_.load());
  std::unique_lock lk(answer_mu_);
  if (!answer_cv_.wait_until(lk, deadline, [this] { return !request_on_link_; })) return false;
  if (late_answer_owed_) {
    // An earlier request's answer still on its way would pass for this
    // one's: let it come first, while it can still be expected.
    const auto owed_until = owed_since_ + std::chrono::milliseconds(kLateAnswerMs);
    answer_cv_.wait_until(lk, std::min(deadline, owed_until), [this] { return !late_answer_owed_; });
    // Once the window is over the old answer counts as lost. If a request gave up at 0 ms, one
    // arriving at 95 ms waits until 100 ms, clears the flag and sends with 5 ms left.
    if (late_answer_owed_ && Clock::now() >= owed_until) late_answer_owed_ = false;  // lost
    if (late_answer_owed_ || Clock::now() >= deadline) return false;
  }
  request_on_link_ = true;
  // Set before sending, because the answer may reach ExamineReport before set_output_report
  // returns.
  waiting_ = true;
  answered_ = false;
  // ExamineReport needs answer_mu_ to deliver, so the lock is not held across the device call.
  lk.unlock();
  uint8_t report[kEcReportBytes] = {kEcReportId, 0x01};
  int error = 0;
  const bool sent = device_->set_output_report(report, sizeof report, &error);
  lk.lock();
  const bool answered = sent && answer_cv_.wait_until(lk, deadline, [this] { return answered_; });
  // A request that could not be sent is owed nothing; marking it would make the next one wait for
  // an answer that never comes.
  if (sent && !answered) {
    late_answer_owed_ = true;
    owed_since_ = Clock::now();
  }
  waiting_ = false;
  request_on_link_ = false;
  // Copied under the lock, since a later request's answer overwrites answer_.
  const uint64_t answer = answer_;
  lk.unlock();
  // Requests waiting for the link and those waiting for an answer share this condition variable,
  // so all are woken to recheck their own condition.
  answer_cv_.notify_all();
  if (!sent) {
    std::printf("ctrl_adaptive_performance HidD_SetOutputReport error %d %d\n", 0, error);
    std::fflush(stdout);
    return false;
  }
  if (!answered) return false;
  if (motor_info) *motor_info = answer;
  return true;
}

void CHidDevCtr::ExamineReport(const uint8_t* report) {
  if (report[0] != kEcReportId) return;
  if (report[1] == kMotorInformation) {
    uint64_t info = 0;
    // Low byte first: B0 3D 00 00 D3 00 00 00 gives the words 0x3DB0 and 0xD3, printed below as
    // -37 and 211.
    for (int i = 0; i < 8; ++i) info |= uint64_t(report[2 + i]) << (8 * i);
    motor_info_.store(info);
    const uint32_t first = uint32_t(info), second = uint32_t(info >> 32);
    std::printf("motor_info:%d %d, buffer[1] = %d\n", signed10(first, 4), signed10(second, 0),
                int(report[1]));
    std::fflush(stdout);
    {
      std::lock_guard lk(answer_mu_);
      // Tested before waiting_, so an overdue answer is used up here and not delivered. Otherwise
      // the first report wins, and further ones leave answer_ alone.
      if (late_answer_owed_) {
        late_answer_owed_ = false;  // the answer of a request that gave up
      } else if (waiting_ && !answered_) {
        answered_ = true;
        answer_ = info;
      }
    }
    answer_cv_.notify_all();
  } else if (report[1] == kLinkTestPassed) {
    std::printf("\033[0m\033[1;31m%s\033[0m", "test i2c to EC ok\n");
    std::fflush(stdout);
  } else {
    std::printf("unknow data %d %d %d %d\n", int(kEcReportId), int(report[1]), int(report[2]),
                int(report[3]));
    std::fflush(stdout);
  }
}

void CHidDevCtr::ReadReportThread(CHidDevCtr* self) {
  uint8_t report[kEcReportBytes] = {};
  platform::ipc::Event* events[] = {self->reader_stop_event_.get(), self->read_event_.get()};
  self->device_->start_read(self->read_event_.get());
  while (!self->stopping_) {
    const uint32_t which = platform::ipc::wait_any(events, 2, platform::ipc::kInfinite);
    // Index 1 is the read event; the stop event at index 0, or any other result, ends the thread.
    if (which != platform::ipc::kWaitObject0 + 1) break;
    if (self->device_->take_report(report, sizeof report)) self->ExamineReport(report);
    if (!self->device_->start_read(self->read_event_.get())) {
      // The read is pending; its completion sets the read event.
      std::printf("ReadFile failed\n");
      std::fflush(stdout);
    }
  }
}
