// Binds the service's device-layer seams (the start log's bus devices, the
// device-type classifier and hardware-id lookup of the service context) to
// the endpoint utilities, and the start and stop seams of the side devices
// (camera monitor, HID controller, hinge sensor) to their owners.
#pragma once

void BindDeviceLayerSeams();
