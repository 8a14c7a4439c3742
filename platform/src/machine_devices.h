// Readers of machine.json's side devices ("usb", "hid", "sensors"), called by
// the machine loader on a document it parsed.
#pragma once
#include <nlohmann/json.hpp>

#include "platform/machine.h"

namespace platform::machine {

// Fills the machine's hubs, HID devices and sensors; a member of the wrong
// type raises the JSON library's type error, as every member does.
void parse_side_devices(const nlohmann::json& doc, Machine& m);

}  // namespace platform::machine
