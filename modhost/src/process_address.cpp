// The process-wide table behind ProcessAddress.h.
#include "ProcessAddress.h"

#include <map>
#include <mutex>

#include "log.h"

namespace {

struct Entry {
  uint64_t length;
  int32_t kind;
};

// A local static is ready on first call, so other files' static initialisers can use the table
// whatever their order.
std::mutex& table_lock() {
  static std::mutex m;
  return m;
}

std::map<uint64_t, Entry>& table() {
  static std::map<uint64_t, Entry> t;
  return t;
}

bool known_kind(int32_t kind) {
  return kind == QK_ADDR_FLOATS || kind == QK_ADDR_IMAGE || kind == QK_ADDR_CALLBACK || kind == QK_ADDR_DOA_RECORD;
}

}  // namespace

// An address already present keeps its entry and the call returns false; changing its length or
// kind takes an unregister first.
QK_API bool qk_addr_register(uint64_t addr, uint64_t length, int32_t kind) {
  if (addr == 0 || length == 0 || !known_kind(kind)) return false;
  std::lock_guard<std::mutex> lock(table_lock());
  return table().emplace(addr, Entry{length, kind}).second;
}

QK_API bool qk_addr_unregister(uint64_t addr) {
  std::lock_guard<std::mutex> lock(table_lock());
  return table().erase(addr) == 1;
}

// Matches only the exact registered address. With 4096 bytes registered at 0x1000, asking for 4096
// there succeeds, while 4097, or address 0x1004, gives null and an error line.
QK_API void* qk_addr_lookup(uint64_t addr, uint64_t min_length, int32_t kind) {
  // Copied out under the lock, so the checks on kind and length run without it.
  Entry e{};
  {
    std::lock_guard<std::mutex> lock(table_lock());
    auto it = table().find(addr);
    if (it == table().end()) {
      log_error("address 0x%llx is not registered", (unsigned long long)addr);
      return nullptr;
    }
    e = it->second;
  }
  if (e.kind != kind) {
    log_error("address 0x%llx holds kind %d, not %d", (unsigned long long)addr, e.kind, kind);
    return nullptr;
  }
  if (e.length < min_length) {
    log_error("address 0x%llx holds %llu bytes, %llu needed", (unsigned long long)addr,
              (unsigned long long)e.length, (unsigned long long)min_length);
    return nullptr;
  }
  return reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
}
