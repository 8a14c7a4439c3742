// Class ids and the own interface of the capture APO library.
#pragma once
#include "platform/com.h"

namespace micfx {

inline constexpr CLSID CLSID_QorvakMicFxMFX = {
    0x0099058B, 0x5D54, 0x4EDF, {0x94, 0x4D, 0xE8, 0x18, 0x73, 0x63, 0x99, 0x7A}};
inline constexpr CLSID CLSID_QorvakMicFxMFX_HKCR = {
    0x0099058B, 0x5D54, 0x4EDF, {0x94, 0x4D, 0xE8, 0x18, 0x73, 0x63, 0x99, 0x7E}};

}  // namespace micfx

// The class's own interface: only IUnknown's methods.
struct IQorvakMicFxMFX : IUnknown {
  static constexpr IID kIid = {0x3865B91A, 0x096E, 0x4ACA, {0xBF, 0x56, 0xB1, 0x7D, 0x49, 0xC7, 0x74, 0x06}};
  using Base = IUnknown;

 protected:
  ~IQorvakMicFxMFX() = default;
};
