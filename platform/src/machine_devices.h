// Readers of machine.json's side devices ("usb", "hid", "sensors"), called by
// the machine loader on a document it parsed.
#pragma once
#include <strings.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/machine.h"

namespace platform::machine {

// Device ids and paths compare without case, as Windows compares them.
inline bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Fills the machine's hubs, HID devices and sensors; a member of the wrong
// type raises the JSON library's type error, as every member does.
void parse_side_devices(const nlohmann::json& doc, Machine& m);

// The bytes of a hex text member (spaces, colons and line ends between
// digits allowed); a member that is not hex raises the type error.
std::vector<uint8_t> hex_bytes(const nlohmann::json& o, const char* name);
// Lower-case hex digits of bytes.
std::string hex_text(const uint8_t* data, size_t size);

}  // namespace platform::machine
