// GetMode: the processing mode the service wants for one stream of one
// endpoint at this moment ("link": "apo_uplink", "app_uplink",
// "apo_downlink" or "app_downlink").
#pragma once
#include "RpcServer.h"

RpcResult GetMode(const char16_t* buffer);
// Puts GetMode into the command table.
void RegisterGetModeCommand();
