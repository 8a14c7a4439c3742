// A minimal in-process COM: GUIDs, HRESULTs, IUnknown and IClassFactory,
// class activation through the registry stand-in and a process-wide table of
// registered class objects, task memory.
//
// The runtime functions live in qorvak_platform.so (one class table and one
// set of loaded class libraries per process). The object helpers below
// (Unknown, ClassFactory, module counts) are templates and inline functions
// compiled into each library that uses them, so each library counts its own
// objects for its DllCanUnloadNow.
//
// Texts inside the process are UTF-8.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/api.h"

using HRESULT = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using BOOL = int32_t;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const GUID&;
using REFCLSID = const GUID&;

constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
constexpr bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t code) {
  return int32_t(code) <= 0 ? int32_t(code) : int32_t((code & 0xFFFF) | 0x80070000u);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = int32_t(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = int32_t(0x80004002);
inline constexpr HRESULT E_POINTER = int32_t(0x80004003);
inline constexpr HRESULT E_ABORT = int32_t(0x80004004);
inline constexpr HRESULT E_FAIL = int32_t(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = int32_t(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = int32_t(0x80070005);
inline constexpr HRESULT E_HANDLE = int32_t(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = int32_t(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = int32_t(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = int32_t(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = int32_t(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = int32_t(0x80040154);
inline constexpr HRESULT CO_E_OBJNOTREG = int32_t(0x800401FB);

// Win32 codes the callers turn into HRESULTs.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_BUSY = 170;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t ERROR_SET_NOT_FOUND = 1170;

// Class contexts and registration flags (accepted; every object lives in
// the caller's process).
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_ALL = 0x17;
inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr DWORD COINIT_MULTITHREADED = 0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 2;

// Interfaces carry their id as kIid and name the interface they extend as
// Base (void for IUnknown), so QueryInterface can answer every base too.
struct IUnknown {
  static constexpr IID kIid = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  using Base = void;
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  static constexpr IID kIid = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  using Base = IUnknown;
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

inline constexpr IID IID_IUnknown = IUnknown::kIid;
inline constexpr IID IID_IClassFactory = IClassFactory::kIid;

// The exports of a class library.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID riid, void** ppv);
using DllCanUnloadNowFn = HRESULT (*)();
#define QK_COM_EXPORT extern "C" __attribute__((visibility("default")))

// ---- The runtime (qorvak_platform.so) ----

// Apartments: succeed and do nothing.
QK_PLATFORM_API HRESULT CoInitializeEx(void* reserved, DWORD coinit);
QK_PLATFORM_API void CoUninitialize();

// The class object of clsid: a registered one (CoRegisterClassObject), else
// a class of the runtime itself (CLSID_MMDeviceEnumerator), else the one
// DllGetClassObject of the library named by the default value of
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 gives. That value must be
// an absolute path of a regular file (a drive-letter path is mapped into
// the state root); a missing key, a relative path, a library that does not
// load or has no DllGetClassObject give REGDB_E_CLASSNOTREG with a line on
// standard error. A library is loaded once and kept until
// CoFreeUnusedLibraries finds it idle.
QK_PLATFORM_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void* reserved, REFIID riid,
                                         void** ppv);
QK_PLATFORM_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx,
                                         REFIID riid, void** ppv);
// Registers a class object for this process (a reference is held until it
// is revoked); registered objects are found before the registry. The first
// registration of a class id wins while it lasts.
QK_PLATFORM_API HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD clsctx,
                                              DWORD flags, DWORD* cookie);
// CO_E_OBJNOTREG for a cookie that is not registered.
QK_PLATFORM_API HRESULT CoRevokeClassObject(DWORD cookie);
// Asks every loaded class library's DllCanUnloadNow. A library that answers
// S_OK is marked idle at the first call and unloaded by a later call once it
// has stayed idle (no S_FALSE, no activation) for unload_delay_ms; a zero
// delay unloads at once and is for callers that know no thread is still
// returning from the library's last Release. A library without the export
// stays. CoFreeUnusedLibraries waits kDefaultUnloadDelayMs.
inline constexpr DWORD kDefaultUnloadDelayMs = 10 * 60 * 1000;
QK_PLATFORM_API void CoFreeUnusedLibrariesEx(DWORD unload_delay_ms, DWORD reserved);
QK_PLATFORM_API void CoFreeUnusedLibraries();

QK_PLATFORM_API void* CoTaskMemAlloc(size_t size);
QK_PLATFORM_API void* CoTaskMemRealloc(void* p, size_t size);
QK_PLATFORM_API void CoTaskMemFree(void* p);

namespace platform::com {

// "{0099058B-5D54-4EDF-944D-E8187363997A}": upper case, in braces.
QK_PLATFORM_API std::string to_string(const GUID& g);
// Reads that form in either case, with or without the braces; false for
// anything else.
QK_PLATFORM_API bool parse_guid(std::string_view text, GUID* out);

// Class libraries loaded by the runtime now (for tests and diagnostics).
QK_PLATFORM_API size_t loaded_library_count();

// ---- Helpers compiled into each library ----

// Objects alive and server locks of the library this code is compiled into
// (hidden symbols: one pair per library).
inline std::atomic<long>& module_objects() {
  static std::atomic<long> n{0};
  return n;
}
inline std::atomic<long>& module_locks() {
  static std::atomic<long> n{0};
  return n;
}
// What a library's DllCanUnloadNow answers.
inline HRESULT can_unload_now() {
  return module_objects().load() == 0 && module_locks().load() == 0 ? S_OK : S_FALSE;
}

template <class I>
bool interface_matches(REFIID riid) {
  if (riid == I::kIid) return true;
  if constexpr (!std::is_void_v<typename I::Base>) return interface_matches<typename I::Base>(riid);
  return false;
}

// A COM object implementing Interfaces... with an atomic reference count
// and aggregation: Derived is made with create(), which answers the
// interface asked for (for an aggregated object only IUnknown, the inner
// unknown through which the outer object owns it).
template <class Derived, class... Interfaces>
class Unknown : public Interfaces... {
 public:
  template <class... Args>
  static HRESULT create(IUnknown* outer, REFIID riid, void** ppv, Args&&... args) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer && !(riid == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    Derived* obj = new (std::nothrow) Derived(std::forward<Args>(args)...);
    if (!obj) return E_OUTOFMEMORY;
    obj->outer_ = outer;
    // The inner unknown holds the one reference while asked.
    const HRESULT hr = obj->inner_.QueryInterface(riid, ppv);
    obj->inner_.Release();
    return hr;
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return outer_ ? outer_->QueryInterface(riid, ppv) : inner_.QueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return outer_ ? outer_->AddRef() : inner_.AddRef(); }
  ULONG Release() override { return outer_ ? outer_->Release() : inner_.Release(); }

 protected:
  Unknown() : inner_(this) { module_objects().fetch_add(1); }
  virtual ~Unknown() { module_objects().fetch_sub(1); }

  // Answers an interface the object offers besides Interfaces... (null: none).
  virtual void* QueryExtra(REFIID) { return nullptr; }

 private:
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

  struct Inner final : IUnknown {
    explicit Inner(Unknown* o) : owner(o) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
      if (!ppv) return E_POINTER;
      *ppv = nullptr;
      if (riid == IID_IUnknown) {
        // The non-delegating unknown of an aggregated object is this one.
        *ppv = owner->outer_ ? static_cast<IUnknown*>(this)
                             : static_cast<IUnknown*>(static_cast<First*>(owner));
        AddRef();
        return S_OK;
      }
      *ppv = owner->find(riid);
      if (!*ppv) *ppv = owner->QueryExtra(riid);
      if (!*ppv) return E_NOINTERFACE;
      // Any other interface counts on the object's identity (the outer one
      // when aggregated), as its own AddRef and Release will.
      owner->AddRef();
      return S_OK;
    }
    ULONG AddRef() override { return ULONG(refs.fetch_add(1) + 1); }
    ULONG Release() override {
      const long left = refs.fetch_sub(1) - 1;
      if (left == 0) delete owner;
      return ULONG(left);
    }
    Unknown* owner;
    std::atomic<long> refs{1};
  };

  void* find(REFIID riid) {
    void* found = nullptr;
    ((found = found ? found
                    : (interface_matches<Interfaces>(riid) ? static_cast<Interfaces*>(this)
                                                           : nullptr)),
     ...);
    return found;
  }

  Inner inner_;
  IUnknown* outer_ = nullptr;
};

// The class object of T: CreateInstance makes a T (aggregable),
// LockServer holds the library.
template <class T>
class ClassFactory final : public Unknown<ClassFactory<T>, IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    return T::create(outer, riid, ppv);
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock)
      module_locks().fetch_add(1);
    else
      module_locks().fetch_sub(1);
    return S_OK;
  }
};

// DllGetClassObject's answer for one class of a library.
template <class T>
HRESULT get_class_object(REFIID riid, void** ppv) {
  return ClassFactory<T>::create(nullptr, riid, ppv);
}

}  // namespace platform::com
