// Class, interface and effect ids of the downlink APO.
#pragma once
#include "platform/com.h"

namespace spkfx {

// {001897D5-ADD1-4C31-90FD-34B06B8E7EE4}
inline constexpr CLSID CLSID_QorvakSpkFx = {0x001897D5, 0xADD1, 0x4C31, {0x90, 0xFD, 0x34, 0xB0, 0x6B, 0x8E, 0x7E, 0xE4}};

// The class's own interface: the IUnknown methods only.
struct IQorvakSpkFx : IUnknown {
  static constexpr IID kIid = {0x658A4077, 0xB277, 0x4D14, {0x97, 0xE1, 0x03, 0x56, 0x04, 0x4D, 0x81, 0x10}};
  using Base = IUnknown;

 protected:
  ~IQorvakSpkFx() = default;
};

// The one system effect the APO reports.
inline constexpr GUID kSpkFxEffectId = {0x6F64ADCE, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};

}  // namespace spkfx
