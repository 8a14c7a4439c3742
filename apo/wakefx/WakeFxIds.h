// Class and interface ids of the keyword-spotting APO library.
#pragma once
#include "platform/com.h"

namespace wakefx {

// {14AD4C40-D556-4299-A408-CABE7EFE88C5}: the class the driver package names
// for the keyword spotter's capture endpoint.
inline constexpr CLSID CLSID_WakeFxEFX = {0x14AD4C40, 0xD556, 0x4299, {0xA4, 0x08, 0xCA, 0xBE, 0x7E, 0xFE, 0x88, 0xC5}};

// The class's own interface: the IUnknown methods only.
struct IWakeFxEFX : IUnknown {
  static constexpr IID kIid = {0x62EE142B, 0xAD08, 0x4345, {0xB3, 0xA7, 0xEE, 0x95, 0x74, 0xBC, 0x6F, 0x43}};
  using Base = IUnknown;

 protected:
  ~IWakeFxEFX() = default;
};

}  // namespace wakefx
