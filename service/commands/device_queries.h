// The device and sensor queries of the command table and the rule that
// tells which functions a device supports. _GetFunctionsByEndpoint is shared
// by the RPC handlers, the device-state callback and the general values.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>

// The function set of the device behind an endpoint (an empty id: the
// default capture endpoint), from the configuration's per-device and
// per-type tables and the device rules (driver check, USB headset filter).
// Never throws; an empty set means no functions.
std::set<std::string> _GetFunctionsByEndpoint(std::string endpoint);

// The screen angles (phi, theta) carried by the embedded controller's
// motor-information value: two little-endian 32-bit words, phi in bits
// 4..13 of the first, theta in bits 0..9 of the second, each a signed
// 10-bit number.
struct ScreenPosture {
  double phi = -1.0;
  double theta = -1.0;
};
ScreenPosture DecodeMotorInfo(uint64_t motor_info);

// Endpoint ids longer than this are refused before the endpoint-id pattern
// runs (the system's ids have 55 characters).
constexpr size_t kMaxEndpointIdLength = 256;

// CheckTWSSupport, CheckDeviceSupport, GetDeviceType, GetHIDFromEndpoint,
// GetHeadSetStatus, GetHinge, GetPosture, GetMonitorSpeakerNum,
// GetAudioSignalProcessingModes, GetFunctions and GetUplinkAlgs.
void RegisterDeviceCommands();

// SetMode and ResetMode.
void RegisterModeCommands();
// The SetMode handler, for the service's own mode changes: they go through
// the same checks and stores as a client's request.
struct RpcResult;
RpcResult SetMode(const char16_t* buffer);
// GetFunctionsByDeviceType and GetFunctionsByEndpoint.
void RegisterFunctionQueryCommands();
// True when the general int value "<connect type>::wearer__ui_aware" (the
// plain name for an empty type) is 0: the settings app on that device type
// does not handle wearer mode.
bool WearerUiUnaware(const std::string& connect_type);

// GeneralSet and GeneralGet.
void RegisterGeneralValueCommands();
// EnableUpLinkRawmodeEffect, EnableRawmodeEffectByEndpoint,
// GetUpLinkRawmodeEffect, EnableDownLinkRawmodeEffect,
// GetDownLinkRawmodeEffect and RemoveDownlinkRawmodeCounter.
void RegisterRawModeCommands();

// A hexadecimal digit run as a 32-bit number; none when it does not fit or
// holds anything else (the USB ids of a device key).
std::optional<uint32_t> ParseHexNumber(const std::string& digits);
