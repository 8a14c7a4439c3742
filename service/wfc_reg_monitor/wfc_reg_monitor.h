// The camera microphone-selection monitor: finds the camera or audio
// driver's microphone-selection value in the registry, reads it, waits for
// every change of it, and keeps the last value in the configuration's wfc
// activate slot.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"

class wfc_reg_monitor {
 public:
  static constexpr const char* kAudioClassKey =
      "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}";
  static constexpr const char* kSunplusKey = "S-1-5-19\\Software\\SunplusITCamera\\VID_04F2&PID_B839";
  static constexpr const char* kRealtekDmftKey =
      "S-1-5-19\\Software\\Realtek\\DMFT\\VID_30C9&PID_00E7&MI_00";

  // Reads wfc_type from the configuration, builds the candidate paths and
  // starts the watching thread.
  wfc_reg_monitor();
  // Stops the thread: closing the watched key ends its pending wait.
  ~wfc_reg_monitor();
  wfc_reg_monitor(const wfc_reg_monitor&) = delete;
  wfc_reg_monitor& operator=(const wfc_reg_monitor&) = delete;

  // The wfc_type 1 search (an audio driver's "CurrentDMICselect").
  std::vector<std::string> GetWFCRegPath_500W();
  // The camera drivers' "Stream" values.
  std::vector<std::string> GetWFCRegPath_Stream();
  void read_reg_func();

  // 18 selects (1), 19 deselects (0), anything else passes unchanged.
  static int32_t map_value(uint32_t raw);

 private:
  // The value as a 32-bit number; false when it is missing or not one.
  bool read_value(platform::reg::Key key, uint32_t* raw) const;

  std::vector<std::string> paths_;
  platform::reg::Key root_ = platform::reg::kLocalMachine;
  std::string value_name_;
  std::mutex key_mu_;  // guards key_ and stop_ between thread and destructor
  platform::reg::Key key_ = platform::reg::kNullKey;
  std::atomic<bool> stop_{false};
  std::atomic<int32_t> m_wfc_activate{0};
  std::thread thread_;
};
