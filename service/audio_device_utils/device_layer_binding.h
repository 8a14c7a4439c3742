// Binds the service's device-layer seams (the start log's bus devices, the
// device-type classifier and hardware-id lookup of the service context) to
// the endpoint utilities, and the start and stop seams of the side devices
// (camera monitor, HID controller, hinge sensor) to their owners.
#pragma once

void BindDeviceLayerSeams();

// The service's one audio device monitor over the service context's headset
// record, reporting to CSampleService::UpdateDeviceState and ending its
// tasks at the service's stop; binds the monitor-start seam to it.
void CreateDeviceMonitor();
// Withdraws it and waits for its tasks, at the program's end.
void ReleaseDeviceMonitor();
