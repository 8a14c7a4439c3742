// What both APO classes build the same way: their registration record and
// the device they take from an initialisation block's collection.
#pragma once
#include <cstring>
#include <string>

#include "platform/apo.h"

namespace apo_common {

// Releases a held interface and forgets it.
template <class T>
void SafeRelease(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// One input and one output connection, no instance limit, version 1.0,
// one APO interface.
inline APO_REG_PROPERTIES MakeRegistration(const CLSID& clsid, const char16_t* name, APO_FLAG flags,
                                           const IID& interface_id) {
  APO_REG_PROPERTIES r{};
  r.clsid = clsid;
  r.Flags = flags;
  std::char_traits<char16_t>::copy(r.szFriendlyName, name, std::char_traits<char16_t>::length(name));
  const char16_t copyright[] = u"Copyright (c) Qorvak. All rights reserved.";
  std::memcpy(r.szCopyrightInfo, copyright, sizeof copyright);
  r.u32MajorVersion = 1;
  r.u32MinorVersion = 0;
  r.u32MinInputConnections = r.u32MaxInputConnections = 1;
  r.u32MinOutputConnections = r.u32MaxOutputConnections = 1;
  r.u32MaxInstances = 0xFFFFFFFF;
  r.u32NumAPOInterfaces = 1;
  r.iidAPOInterfaceList[0] = interface_id;
  return r;
}

// The last device of the collection replaces *held (whose reference is
// given up); E_INVALIDARG for no collection or an empty one.
inline HRESULT TakeLastDevice(IMMDeviceCollection* devices, IMMDevice** held) {
  if (!devices) return E_INVALIDARG;
  uint32_t count = 0;
  HRESULT hr = devices->GetCount(&count);
  if (FAILED(hr)) return hr;
  if (count == 0) return E_INVALIDARG;
  IMMDevice* device = nullptr;
  hr = devices->Item(count - 1, &device);
  if (FAILED(hr)) return hr;
  if (*held) (*held)->Release();
  *held = device;
  return S_OK;
}

}  // namespace apo_common
