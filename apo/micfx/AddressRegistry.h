// The module host's process-address registry, bound at run time from
// qorvak_modhost beside qorvak_voxpipe: the APO never links the module
// host, and must load and pass audio through without it.
#pragma once
#include <cstdint>
#include <string>

#include "ProcessAddress.h"
#include "platform/dynlib.h"

namespace micfx {

struct AddressRegistryApi {
  bool (*addr_register)(uint64_t addr, uint64_t length, int32_t kind) = nullptr;
  bool (*addr_unregister)(uint64_t addr) = nullptr;
  void* (*addr_lookup)(uint64_t addr, uint64_t minLength, int32_t kind) = nullptr;
};

// The process-wide table (null entries until bound; tests may set them).
AddressRegistryApi& AddressRegistry();

// Binds the registry from <folder>/qorvak_modhost.so; false (table
// unchanged) when the library or a function is missing.
bool BindAddressRegistry(const std::string& folder);
// Binds the registry of the module host that lib uses (found among lib's
// dependencies): the copy the modules loaded through lib look addresses up
// in, never a second one.
bool BindAddressRegistryOf(platform::LibHandle lib);

// Counted registration: several engines hand over the same process-wide
// buffers, so the registry entry is made at the first hold and removed at
// the last release.
void HoldAddress(uint64_t addr, uint64_t length, int32_t kind);
void ReleaseAddress(uint64_t addr);

}  // namespace micfx
