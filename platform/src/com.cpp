/*
 * Finds class objects by class id, creates instances from them and manages the libraries they come
 * from. A lookup tries objects registered in this process first, then built-in classes, then the
 * library path in the registry, which is loaded once and kept in a list. Registrations and
 * libraries sit in one runtime object behind one mutex. Libraries leave the list only when a
 * caller asks for unused ones to be freed and they have stayed idle long enough.
 */
#include "platform/com.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "coreaudio_internal.h"
#include "platform/dynlib.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace {

// Owns one reference to the object, taken at registration and given back at revocation.
struct Registration {
  DWORD cookie;
  CLSID clsid;
  IUnknown* object;
};

// The path identifies an entry, and the function pointers are valid only while the handle stays
// loaded.
struct Library {
  std::string path;
  platform::LibHandle handle;
  DllGetClassObjectFn get_class_object;
  DllCanUnloadNowFn can_unload_now;
  // When the library was first found idle since its last activation.
  bool idle = false;
  // Has meaning only while idle is true.
  std::chrono::steady_clock::time_point idle_since{};
};

// The lock guards all the other members.
struct Runtime {
  std::mutex lock;
  std::vector<Registration> registrations;
  DWORD next_cookie = 1;
  std::vector<Library> libraries;
};

Runtime& runtime() {
  static Runtime r;
  return r;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The library path registered for a class; empty (with the reason in *why)
// when there is none.
std::string registered_library(const std::string& clsid_text, std::string* why) {
  const std::string key = "CLSID\\" + clsid_text + "\\InprocServer32";
  platform::reg::Key k = platform::reg::kNullKey;
  if (platform::reg::open_key(platform::reg::kClassesRoot, key, platform::reg::kQueryValue, &k) !=
      platform::reg::kSuccess) {
    *why = "class not registered";
    return {};
  }
  uint32_t type = 0;
  std::vector<uint8_t> data;
  const auto st = platform::reg::get_value(k, "", &type, &data);
  // Closed before the status is examined, so the failure path below does not leak the key.
  platform::reg::close_key(k);
  if (st != platform::reg::kSuccess ||
      (type != platform::reg::kSz && type != platform::reg::kExpandSz)) {
    *why = "no library named under HKEY_CLASSES_ROOT\\" + key;
    return {};
  }
  return platform::reg::text_from_wide_bytes(data.data(), data.size());
}

void report(const std::string& clsid_text, const std::string& what) {
  std::fprintf(stderr, "com: class %s: %s\n", clsid_text.c_str(), what.c_str());
}

}  // namespace

HRESULT CoInitializeEx(void*, DWORD) { return HRESULT(platform::machine::co_initialize()); }
void CoUninitialize() { platform::machine::co_uninitialize(); }

// On failure *ppv is null unless the object asked has set it. A registered object's answer is
// final: if it lacks the interface, its error is returned and no library is tried.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD, void*, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  Runtime& r = runtime();
  IUnknown* registered = nullptr;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    for (const Registration& reg : r.registrations)
      if (reg.clsid == clsid) {
        registered = reg.object;
        // Taken under the lock, so a revocation on another thread cannot drop the last reference
        // before the query below.
        registered->AddRef();
        break;
      }
  }
  if (registered) {
    // Asked outside the lock: the object may call back into the runtime.
    const HRESULT hr = registered->QueryInterface(riid, ppv);
    registered->Release();
    return hr;
  }

  // Classes of the runtime itself need no registration.
  if (const HRESULT hr = platform::coreaudio::builtin_class_object(clsid, riid, ppv);
      hr != CLASS_E_CLASSNOTAVAILABLE)
    return hr;

  const std::string id = platform::com::to_string(clsid);
  std::string why;
  std::string path = registered_library(id, &why);
  if (path.empty()) {
    // The value was read but held no text, a case in which registered_library gives no reason.
    if (why.empty()) why = "empty library path";
    report(id, why);
    return REGDB_E_CLASSNOTREG;
  }
  path = platform::native_path(path);
  // No search by name and no working folder: only a file named in full.
  struct stat st {};
  if (path.front() != '/') {
    report(id, "library path " + path + " is not absolute");
    return REGDB_E_CLASSNOTREG;
  }
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    report(id, "library " + path + " is not a file");
    return REGDB_E_CLASSNOTREG;
  }

  DllGetClassObjectFn get = nullptr;
  {
    // Held over both search and load, so two threads asking for the same path cannot add it twice.
    std::lock_guard<std::mutex> guard(r.lock);
    for (Library& lib : r.libraries)
      if (lib.path == path) {
        get = lib.get_class_object;
        // A new activation cancels an idle period already running, so the unload delay starts
        // again from the beginning.
        lib.idle = false;
      }
    if (!get) {
      platform::LibHandle h = platform::load_library(path);
      if (!h) {
        report(id, "library " + path + " does not load: " + platform::last_library_error());
        return REGDB_E_CLASSNOTREG;
      }
      get = reinterpret_cast<DllGetClassObjectFn>(platform::find_symbol(h, "DllGetClassObject"));
      if (!get) {
        report(id, "library " + path + " has no DllGetClassObject");
        // The library is not in the list yet, so nothing else would release this handle.
        platform::free_library(h);
        return REGDB_E_CLASSNOTREG;
      }
      // May be null; such a library is never considered idle and stays loaded.
      auto can = reinterpret_cast<DllCanUnloadNowFn>(platform::find_symbol(h, "DllCanUnloadNow"));
      r.libraries.push_back(Library{path, h, get, can});
    }
    // Under the lock, so the library cannot be unloaded before the class
    // object it hands out counts as one of its objects.
    return get(clsid, riid, ppv);
  }
}

// The factory is needed for this one call only and is released whether or not creation succeeds.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, clsctx, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (!factory) return E_UNEXPECTED;
  hr = factory->CreateInstance(outer, riid, ppv);
  factory->Release();
  return hr;
}

// The cookie is the only handle for revoking the entry. Several registrations of one class id may
// coexist; lookups take the oldest.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD, DWORD, DWORD* cookie) {
  if (!object || !cookie) return E_INVALIDARG;
  Runtime& r = runtime();
  object->AddRef();
  std::lock_guard<std::mutex> guard(r.lock);
  *cookie = r.next_cookie++;
  r.registrations.push_back(Registration{*cookie, clsid, object});
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  Runtime& r = runtime();
  IUnknown* object = nullptr;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    for (auto it = r.registrations.begin(); it != r.registrations.end(); ++it)
      if (it->cookie == cookie) {
        object = it->object;
        r.registrations.erase(it);
        break;
      }
  }
  if (!object) return CO_E_OBJNOTREG;
  // Released after the lock is dropped: the last release may run the object's destructor, which
  // could call back into the runtime and block on the same mutex.
  object->Release();
  return S_OK;
}

void CoFreeUnusedLibraries() { CoFreeUnusedLibrariesEx(kDefaultUnloadDelayMs, 0); }

// Unloading with a delay takes at least two calls. With a delay of 1000 ms, a call at 0 marks an
// idle library, one at 400 keeps it and one at 1000 or later frees it. A delay of 0 frees it at
// once.
void CoFreeUnusedLibrariesEx(DWORD unload_delay_ms, DWORD) {
  Runtime& r = runtime();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(r.lock);
  for (auto it = r.libraries.begin(); it != r.libraries.end();) {
    // A library that reports itself in use loses its idle mark, so the delay must pass anew.
    if (!it->can_unload_now || it->can_unload_now() != S_OK) {
      it->idle = false;
      ++it;
      continue;
    }
    // A thread that has just released the last object is still returning
    // through the library's code; only a library idle for the whole delay
    // is safe to unmap.
    if (unload_delay_ms > 0 && !it->idle) {
      it->idle = true;
      it->idle_since = now;
      ++it;
      continue;
    }
    if (unload_delay_ms > 0 && now - it->idle_since < std::chrono::milliseconds(unload_delay_ms)) {
      ++it;
      continue;
    }
    platform::free_library(it->handle);
    it = r.libraries.erase(it);
  }
}

// A size of 0 becomes 1, since malloc may answer 0 with null, which callers would take for a
// failure.
void* CoTaskMemAlloc(size_t size) { return std::malloc(size ? size : 1); }
// Here a size of 0 could free the block instead, leaving the caller with a dead pointer.
void* CoTaskMemRealloc(void* p, size_t size) { return std::realloc(p, size ? size : 1); }
void CoTaskMemFree(void* p) { std::free(p); }

namespace platform::com {

std::string to_string(const GUID& g) {
  // The text is 38 characters with its braces, plus the terminator.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// Takes 38 characters with braces or 36 without, in either letter case. *out is written only on
// success, and a null out just checks the text.
bool parse_guid(std::string_view t, GUID* out) {
  if (t.size() == 38) {
    if (t.front() != '{' || t.back() != '}') return false;
    t = t.substr(1, 36);
  }
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
  uint8_t bytes[16];
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // The hyphen positions were checked above, so pos stands on one only between groups and the
    // pairs read stay within the 36 characters.
    if (t[pos] == '-') ++pos;
    const int hi = hex_digit(t[pos]), lo = hex_digit(t[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = uint8_t(hi * 16 + lo);
    pos += 2;
  }
  GUID g{};
  // The first three fields are built from their most significant byte down, the order in which
  // to_string prints them, so the text survives a round trip on any byte order.
  g.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  g.Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
  g.Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  if (out) *out = g;
  return true;
}

size_t loaded_library_count() {
  Runtime& r = runtime();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.libraries.size();
}

}  // namespace platform::com
