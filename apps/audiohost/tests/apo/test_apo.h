// Class ids of the test APOs (one library, qk_test_apo.so, serves them
// all) and what each does differently from a pass-through.
#pragma once
#include <cstdint>

#include "platform/com.h"

namespace testapo {

enum Kind : uint8_t {
  kPass = 1,           // copies the input
  kGain = 2,           // halves the input
  kRecorder = 3,       // copies the input; writes what it got to $QK_TEST_APO_RECORD
  kFloatOnly = 4,      // refuses 16-bit input, suggesting 32-bit float
  kRefuseOutput = 5,   // refuses every output format
  kFourOut = 6,        // suggests 4 output channels; the extra ones are silent
  kNoSuggestion = 7,   // answers S_FALSE to the input format without a suggestion
  kShortOutput = 8,    // reports one frame fewer than it got
  kFlagsChanged = 9,   // reports every output buffer silent, whatever the input's flags
  kMinusReference = 10,  // 32-bit float: the microphone minus its auxiliary input, which
                         // it takes after volume, at 48 kHz only (suggesting 48 kHz) and
                         // refuses to add with more than two channels
  kMinusLoopback = 11,   // 32-bit float: the microphone minus one packet per buffer of a
                         // loopback client on the default render endpoint, opened at lock
  kNotified = 12,        // copies the input; writes every notification it gets to
                         // $QK_TEST_APO_RECORD with the count of buffers processed before it
  kMinusPreVolume = 13,  // kMinusReference asking for the reference before volume
};
inline constexpr Kind kKinds[] = {kPass,         kGain,        kRecorder,    kFloatOnly,      kRefuseOutput,
                                  kFourOut,      kNoSuggestion, kShortOutput, kFlagsChanged,   kMinusReference,
                                  kMinusLoopback, kNotified,     kMinusPreVolume};

// The system-effects property-store context the notification recorder
// registers with.
inline constexpr GUID kFxContext = {0x12325C6D, 0x6D93, 0x4AB3, {0xBF, 0xF6, 0xD0, 0x49, 0x68, 0xD3, 0x61, 0xDD}};

constexpr CLSID clsid(Kind k) {
  return {0x5E1A0A90, 0x7C3B, 0x4D21, {0x9A, 0x55, 0x0B, 0x7E, 0x61, 0x2C, 0x00, uint8_t(k)}};
}

// The effect each test APO lists (its state starts on).
inline constexpr GUID kEffectId = {0x6F64ADBF, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};

// The environment variable naming the recorder's side file (each load of
// the library writes "library loaded" there too).
inline constexpr const char* kRecordEnv = "QK_TEST_APO_RECORD";

}  // namespace testapo
