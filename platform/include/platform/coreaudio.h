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
