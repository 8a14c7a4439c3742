// Address keys of the neural modules' parameter documents: a buffer of the
// calling process, named by its address and accepted only through the
// process address registry.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "JsonParams.h"
#include "ProcessAddress.h"
#include "log.h"

namespace qk::common {

// Reads obj[key] as an address with `reader` (json_u64, or a reader that
// also takes other numbers) and checks it against the registry for a
// buffer of `kind` of at least `min_bytes`. Absent: false. Present: true,
// with `out` the checked address, or 0 when the number is 0. Of the wrong
// JSON type (WARN), unknown, too short or of another kind (ERROR): false,
// the key ignored. Logs under `tag`.
template <typename Reader>
bool resolve_address(const nlohmann::json& obj, const char* key, uint64_t min_bytes, int32_t kind, Reader reader,
                     const char* tag, uint64_t& out) {
  uint64_t addr = 0;
  if (!read_key(obj, key, addr, reader, tag)) return false;
  if (addr != 0 && !qk_addr_lookup(addr, min_bytes, kind)) {
    log_error("[%s] %s 0x%llx is not a usable buffer, ignored", tag, key, (unsigned long long)addr);
    return false;
  }
  out = addr;
  return true;
}

}  // namespace qk::common
