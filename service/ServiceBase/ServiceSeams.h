// The service's bindings to parts of the program that later parts provide
// (device layer, sensors, usage tracking, system information). Each is set
// before the service runs and read afterwards; an empty one does nothing
// (or answers nothing). Tests bind doubles here.
#pragma once
#include <functional>
#include <string>
#include <vector>

struct ServiceContext;

struct AudioBusDevice {
  std::wstring display_name;
  std::vector<std::wstring> hardware_ids;
};

struct ServiceSeams {
  // GetWindowsBuildInfo: BuildBranch, CurrentBuildNumber and DisplayVersion
  // joined by commas.
  std::function<std::wstring()> windows_build_info;
  // list_audio_bus_devices.
  std::function<std::vector<AudioBusDevice>()> list_audio_bus_devices;
  // AudioDeviceMonitor::Start on the service's monitor (run on a thread of
  // its own by the caller).
  std::function<void()> start_device_monitor;
  // The owners of the camera-setting monitor, the HID controller (made and
  // initialised; false when Init failed and it was released again) and the
  // hinge sensor.
  std::function<void()> make_camera_monitor;
  std::function<bool()> make_hid_controller;
  std::function<void()> make_hinge_sensor;
  std::function<void()> release_hinge_sensor;
  // AlgUsageTracker::Shutdown: closes and saves the open usage segments.
  std::function<void()> usage_tracker_shutdown;
  // LoadUserPerferencesToContext, run by the first request after start or
  // logon.
  std::function<void(ServiceContext&)> load_user_preferences;
};

// The process's bindings; set them before the service starts.
ServiceSeams& GetServiceSeams();
