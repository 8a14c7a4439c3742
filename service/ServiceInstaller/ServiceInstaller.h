// Installing and removing the service: its record in the registry
// stand-in (HKLM\SYSTEM\CurrentControlSet\Services\<name>) and the
// background process that runs it.
#pragma once
#include <cstdint>
#include <string>

// Writes the record and starts the service in the background, its pid kept
// in the record. False on any failure (each logged and printed).
bool InstallService(const std::string& name, const std::string& display_name,
                    uint32_t start_type);
// Stops a running service (waiting in 1000 ms steps) and deletes its record.
// False when there is no record, it did not stop, or the record stays.
bool UninstallService(const std::string& name);

// What an error number of the service's messages means, for the text
// after it: "the service does not exist" for 1060 (0x424), the system's
// text for the others the start passes on.
std::string ErrorMeaning(uint32_t code);
