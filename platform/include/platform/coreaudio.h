// Core Audio declarations the APO framework and its callers share: property
// keys and values, property stores, endpoint devices and collections, the
// service provider, the volume notification data. Ids of interfaces are the
// stand-in's own; nothing outside this system sees them.
//
// Texts are UTF-8 inside the process: a VT_LPWSTR value and a device id are
// UTF-8 texts in task memory.
#pragma once
#include <cstdint>

#include "platform/com.h"

using HANDLE = void*;
using VARTYPE = uint16_t;

struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};
constexpr bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b) {
  return a.fmtid == b.fmtid && a.pid == b.pid;
}

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_LPWSTR = 31;
inline constexpr VARTYPE VT_BLOB = 65;
inline constexpr VARTYPE VT_VECTOR = 0x1000;

// A property value. Texts (VT_LPWSTR, and each text of VT_VECTOR|VT_LPWSTR)
// and blobs are owned by the value and freed by PropVariantClear.
struct PROPVARIANT {
  VARTYPE vt;
  uint16_t reserved[3];
  union {
    uint32_t ulVal;
    char* pwszVal;
    struct {
      ULONG cElems;
      char** pElems;
    } calpwstr;
    struct {
      ULONG cbSize;
      uint8_t* pBlobData;
    } blob;
  };
};
QK_PLATFORM_API void PropVariantInit(PROPVARIANT* v);
QK_PLATFORM_API HRESULT PropVariantClear(PROPVARIANT* v);

struct IPropertyStore : IUnknown {
  static constexpr IID kIid = {0x77418EAC, 0xBCD9, 0x4145, {0xAF, 0xB1, 0x19, 0xE8, 0x8F, 0x2E, 0x84, 0x06}};
  using Base = IUnknown;
  virtual HRESULT GetCount(DWORD* count) = 0;
  virtual HRESULT GetAt(DWORD index, PROPERTYKEY* key) = 0;
  // A key the store does not hold answers S_OK with VT_EMPTY.
  virtual HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) = 0;
  virtual HRESULT SetValue(const PROPERTYKEY& key, const PROPVARIANT& value) = 0;
  virtual HRESULT Commit() = 0;

 protected:
  ~IPropertyStore() = default;
};

inline constexpr DWORD STGM_READ = 0;
inline constexpr DWORD STGM_READWRITE = 2;

struct IMMDevice : IUnknown {
  static constexpr IID kIid = {0x27742DFD, 0xC4B9, 0x480E, {0xAB, 0x4E, 0xF0, 0x91, 0x2D, 0xB7, 0xFC, 0xC9}};
  using Base = IUnknown;
  // An interface of the device (topology, kernel-streaming control, ...).
  virtual HRESULT Activate(REFIID iid, DWORD clsctx, PROPVARIANT* params, void** ppv) = 0;
  virtual HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;
  // The endpoint id, UTF-8 in task memory.
  virtual HRESULT GetId(char** id) = 0;
  virtual HRESULT GetState(DWORD* state) = 0;

 protected:
  ~IMMDevice() = default;
};

struct IMMDeviceCollection : IUnknown {
  static constexpr IID kIid = {0x92DCF4E0, 0xAC34, 0x49F2, {0x9A, 0x43, 0x20, 0xFB, 0xC1, 0xDF, 0xF3, 0x81}};
  using Base = IUnknown;
  virtual HRESULT GetCount(uint32_t* count) = 0;
  virtual HRESULT Item(uint32_t index, IMMDevice** device) = 0;

 protected:
  ~IMMDeviceCollection() = default;
};

struct IServiceProvider : IUnknown {
  static constexpr IID kIid = {0x6EC31F4D, 0xF785, 0x4E29, {0x8F, 0x65, 0x69, 0xF5, 0x3A, 0x32, 0xD0, 0x22}};
  using Base = IUnknown;
  virtual HRESULT QueryService(REFGUID service, REFIID riid, void** ppv) = 0;

 protected:
  ~IServiceProvider() = default;
};

// What an endpoint-volume change carries.
struct AUDIO_VOLUME_NOTIFICATION_DATA {
  GUID guidEventContext;
  BOOL bMuted;
  float fMasterVolume;
  uint32_t nChannels;
  float afChannelVolumes[1];
};

// ---- Enumerator, notifications and the system-effects store ----
// Implemented over platform/machine: machine.json stays the only state.

enum EDataFlow : int { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole : int { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

inline constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
inline constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
inline constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
inline constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;
inline constexpr DWORD DEVICE_STATEMASK_ALL = 0xF;

// An id the machine does not hold, or no default endpoint for a flow and role.
inline constexpr HRESULT E_NOTFOUND = HRESULT(0x80070490);

// Called on the machine watcher's thread. Ids are UTF-8; a null id is "no
// device" (a default that went away).
struct IMMNotificationClient : IUnknown {
  static constexpr IID kIid = {0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};
  using Base = IUnknown;
  virtual HRESULT OnDeviceStateChanged(const char* id, DWORD new_state) = 0;
  virtual HRESULT OnDeviceAdded(const char* id) = 0;
  virtual HRESULT OnDeviceRemoved(const char* id) = 0;
  virtual HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, const char* id) = 0;
  virtual HRESULT OnPropertyValueChanged(const char* id, const PROPERTYKEY key) = 0;

 protected:
  ~IMMNotificationClient() = default;
};

struct IMMDeviceEnumerator : IUnknown {
  static constexpr IID kIid = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
  using Base = IUnknown;
  virtual HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD state_mask,
                                     IMMDeviceCollection** devices) = 0;
  // E_NOTFOUND when the machine names none.
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
  // E_NOTFOUND for an id the machine does not hold (compared ignoring case).
  virtual HRESULT GetDevice(const char* id, IMMDevice** device) = 0;
  virtual HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
  virtual HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;

 protected:
  ~IMMDeviceEnumerator() = default;
};

// Made by CoCreateInstance in any process, without a registration.
inline constexpr CLSID CLSID_MMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};

namespace platform::coreaudio {

// The system-effects store of an endpoint device made by the enumerator:
// the values of its FxProperties key (DWORD as VT_UI4, text as VT_LPWSTR,
// multi-text as VT_VECTOR|VT_LPWSTR), keyed "{fmtid},pid".
QK_PLATFORM_API HRESULT open_fx_store(IMMDevice* device, DWORD access, IPropertyStore** store);

// A collection holding the given devices in order (each one referenced).
QK_PLATFORM_API HRESULT make_device_collection(IMMDevice* const* devices, uint32_t count,
                                               IMMDeviceCollection** collection);

}  // namespace platform::coreaudio
