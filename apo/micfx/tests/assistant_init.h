// The 88-byte and 80-byte initialisations of a CAPOAssistant on one
// endpoint of the simulated machine: a one-device collection (and for 88
// bytes the endpoint's system-effects store), as the audio engine hands
// them over.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "APOAssistant.h"
#include "com_ref.h"
#include "platform/apo.h"

namespace micfx::testing {

// Builds the parameter block an audio engine would hand over and returns what Initialize answers.
// Both helpers look the endpoint up by id, wrap that device in a collection and point a zeroed
// stack block at it; the 88-byte form also opens the effects store read-only. The block ends with
// the call, so Initialize has to copy whatever it keeps.
inline HRESULT Init88(CAPOAssistant& a, const std::string& endpoint, const GUID& mode) {
  qktest::Ref<IMMDeviceEnumerator> e;
  EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::kIid, e.out_void()),
            S_OK);
  qktest::Ref<IMMDevice> device;
  EXPECT_EQ(e->GetDevice(endpoint.c_str(), device.out()), S_OK);
  qktest::Ref<IMMDeviceCollection> devices;
  // The address of the one raw pointer serves as an array of length 1, which is why the count must
  // stay 1.
  EXPECT_EQ(platform::coreaudio::make_device_collection(&device.p, 1, devices.out()), S_OK);
  qktest::Ref<IPropertyStore> fx;
  EXPECT_EQ(platform::coreaudio::open_fx_store(device.p, STGM_READ, fx.out()), S_OK);
  APOInitSystemEffects2 b{};
  b.APOInit.cbSize = sizeof b;
  b.pAPOSystemEffectsProperties = fx.p;
  b.pDeviceCollection = devices.p;
  b.AudioProcessingMode = mode;
  return a.Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b));
}

inline HRESULT Init80(CAPOAssistant& a, const std::string& endpoint, const GUID& mode) {
  qktest::Ref<IMMDeviceEnumerator> e;
  EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::kIid, e.out_void()),
            S_OK);
  qktest::Ref<IMMDevice> device;
  EXPECT_EQ(e->GetDevice(endpoint.c_str(), device.out()), S_OK);
  qktest::Ref<IMMDeviceCollection> devices;
  EXPECT_EQ(platform::coreaudio::make_device_collection(&device.p, 1, devices.out()), S_OK);
  APOInitSystemEffects3 b{};
  // The header's size and the size argument of Initialize both come from sizeof b, so they agree.
  b.APOInit.cbSize = sizeof b;
  b.pDeviceCollection = devices.p;
  b.AudioProcessingMode = mode;
  return a.Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b));
}

}  // namespace micfx::testing
