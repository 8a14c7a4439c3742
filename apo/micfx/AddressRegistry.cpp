/*
 * Resolves three functions of the module host library into one process-wide table, and registers
 * addresses through that table with a count per address. Binding replaces the table in one
 * assignment, while HoldAddress and ReleaseAddress read it at call time, so with nothing bound
 * they still count but make no registry call. The mutex guards the counts, not the table. Binding
 * belongs before the first hold, because later holds of an address already counted do not register
 * it.
 */
#include "AddressRegistry.h"

#include <map>
#include <mutex>

#include "LogPrint.h"
#include "platform/dynlib.h"

namespace micfx {

AddressRegistryApi& AddressRegistry() {
  static AddressRegistryApi api;
  return api;
}

namespace {
// Binds the three functions as lib (or its dependencies) answers them.
bool BindFrom(platform::LibHandle lib) {
  AddressRegistryApi api;
  api.addr_register = reinterpret_cast<decltype(api.addr_register)>(
      platform::find_symbol(lib, "qk_addr_register"));
  api.addr_unregister = reinterpret_cast<decltype(api.addr_unregister)>(
      platform::find_symbol(lib, "qk_addr_unregister"));
  api.addr_lookup = reinterpret_cast<decltype(api.addr_lookup)>(
      platform::find_symbol(lib, "qk_addr_lookup"));
  // All three functions or none: they are gathered in a local table, so a library lacking one
  // leaves the current table untouched.
  if (!api.addr_register || !api.addr_unregister || !api.addr_lookup) {
    LogPrint("MicFx", 4, 0, "qorvak_modhost has no address registry");
    return false;
  }
  AddressRegistry() = api;
  return true;
}
}  // namespace

bool BindAddressRegistry(const std::string& folder) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "qorvak_modhost.so";
  platform::LibHandle lib = platform::load_library(path);
  if (!lib) {
    LogPrint("MicFx", 4, 0, "failed to load %s: %s", path.c_str(),
             platform::last_library_error().c_str());
    return false;
  }
  // Stays loaded on success: the modules resolve addresses through it.
  if (!BindFrom(lib)) {
    platform::free_library(lib);
    return false;
  }
  return true;
}

bool BindAddressRegistryOf(platform::LibHandle lib) { return lib && BindFrom(lib); }

namespace {
struct Hold {
  int count = 0;
  bool registered = false;  // the registry took it (it may belong to another owner)
};
std::mutex& holds_lock() {
  static std::mutex m;
  return m;
}
std::map<uint64_t, Hold>& holds() {
  static std::map<uint64_t, Hold> h;
  return h;
}
}  // namespace

void HoldAddress(uint64_t addr, uint64_t length, int32_t kind) {
  if (addr == 0) return;
  std::lock_guard<std::mutex> lock(holds_lock());
  Hold& h = holds()[addr];
  // Only the step from 0 to 1 registers; a second hold of the same address just counts, and its
  // length and kind are ignored.
  if (h.count++ == 0 && AddressRegistry().addr_register)
    h.registered = AddressRegistry().addr_register(addr, length, kind);
}

void ReleaseAddress(uint64_t addr) {
  std::lock_guard<std::mutex> lock(holds_lock());
  auto it = holds().find(addr);
  if (it == holds().end()) return;
  // After two holds the first release stops here with the count at 1; the second reaches 0 and
  // goes on to drop the entry.
  if (--it->second.count > 0) return;
  if (it->second.registered && AddressRegistry().addr_unregister)
    AddressRegistry().addr_unregister(addr);
  holds().erase(it);
}

}  // namespace micfx
