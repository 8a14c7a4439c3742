/*
 * Plugs the endpoint utilities and side devices into the service's seams, converting types where
 * the two sides differ. A function-local static owns the single monitor. The start seam reaches it
 * through an atomic pointer instead, so a start before creation or after release does nothing.
 */
#include "device_layer_binding.h"

#include <atomic>
#include <memory>

#include "SampleService.h"
#include "ServiceContext.h"
#include "audio_device_monitor.h"
#include "ServiceSeams.h"
#include "audio_device_utils.h"
#include "side_devices.h"

namespace {

// The type goes in as well as out: a query that leaves value alone hands back the caller's own
// type.
bool classify(const std::string& endpoint, QORVAK::DeviceType& type) {
  uint32_t value = uint32_t(type);
  const bool ran = audio_device_utils::get_device_type(endpoint, value);
  type = static_cast<QORVAK::DeviceType>(value);
  return ran;
}

std::unique_ptr<AudioDeviceMonitor>& device_monitor() {
  static std::unique_ptr<AudioDeviceMonitor> monitor;
  return monitor;
}
// What the start seam reaches; cleared before the monitor goes.
std::atomic<AudioDeviceMonitor*> g_monitor{nullptr};

}  // namespace

void CreateDeviceMonitor() {
  ServiceContext& context = GetServiceContext();
  auto monitor = std::make_unique<AudioDeviceMonitor>(
      &context.headset_status, &context.headset_lock, &CSampleService::UpdateDeviceState);
  // Set before the pointer is published, so the start seam can't reach a monitor without its stop
  // event.
  monitor->SetStopEvent(&stopping_event());
  g_monitor = monitor.get();
  device_monitor() = std::move(monitor);
  GetServiceSeams().start_device_monitor = [] {
    if (AudioDeviceMonitor* m = g_monitor.load()) m->Start();
  };
}

void ReleaseDeviceMonitor() {
  g_monitor = nullptr;
  device_monitor().reset();
}

void BindDeviceLayerSeams() {
  GetServiceSeams().list_audio_bus_devices = [] {
    std::vector<AudioBusDevice> out;
    // The two structs order their fields differently, so each is moved by name.
    for (auto& d : audio_device_utils::list_audio_bus_devices())
      out.push_back(AudioBusDevice{std::move(d.name), std::move(d.hardware_ids)});
    return out;
  };
  SetDeviceTypeClassifier(&classify);
  SetHardwareIdLookup([](const std::string& endpoint) {
    return audio_device_utils::get_hid_from_endpoint(endpoint);
  });
  ServiceSeams& seams = GetServiceSeams();
  seams.make_camera_monitor = &MakeCameraMonitor;
  seams.make_hid_controller = &MakeHidController;
  seams.make_hinge_sensor = [] { MakeHingeSensor(); };
  seams.release_hinge_sensor = &ReleaseHingeSensor;
}
