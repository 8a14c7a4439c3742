// Binds the service's device-layer seams (the start log's bus devices, the
// device-type classifier and hardware-id lookup of the service context) to
// the endpoint utilities.
#pragma once

void BindDeviceLayerSeams();
