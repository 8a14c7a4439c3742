// The class the test class library serves, and its interface.
#pragma once
#include "platform/com.h"

// {5A1C0E7B-3F02-4B7A-9D55-0C6E2B8A1F01}
inline constexpr CLSID CLSID_TestValue = {
    0x5A1C0E7B, 0x3F02, 0x4B7A, {0x9D, 0x55, 0x0C, 0x6E, 0x2B, 0x8A, 0x1F, 0x01}};

struct ITestValue : IUnknown {
  static constexpr IID kIid = {0x5A1C0E7B, 0x3F02, 0x4B7A,
                               {0x9D, 0x55, 0x0C, 0x6E, 0x2B, 0x8A, 0x1F, 0x02}};
  using Base = IUnknown;
  // 42 from the library's object; the registering test's own objects answer
  // other values.
  virtual HRESULT Value(uint32_t* out) = 0;

 protected:
  ~ITestValue() = default;
};
