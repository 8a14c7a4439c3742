// Bluetooth audio reconnect: finds the kernel-streaming filters behind a
// named Bluetooth audio device and sends them the one-shot disconnect or
// reconnect request of the Bluetooth audio property set. Progress goes to
// standard output; no request failure reaches the caller.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Property ids of the Bluetooth audio property set.
constexpr uint32_t kKsPropertyOneshotReconnect = 0;
constexpr uint32_t kKsPropertyOneshotDisconnect = 1;
inline constexpr const char* kKsPropSetIdBtAudio = "{7FA06C40-B8F6-4C7E-8556-E8C33A12E54D}";

// One device container that carries endpoints of the name searched for.
struct BtAudioDevice {
  std::wstring container_name;
  std::string container_id;
  bool has_active_endpoint = false;
  // The filters the matching endpoints' connectors reach, in discovery order.
  std::vector<std::string> ks_controls;
};

// name: an endpoint's interface friendly name in lower case.
std::vector<BtAudioDevice> enum_bt_audio_devices(const std::wstring& name);
void send_bt_oneshot(const BtAudioDevice& device, uint32_t property_id);
// True when at least one device was found; disconnects only devices with an
// active endpoint.
bool disconnect_bt_audio_device(const std::wstring& name);
// True when at least one device was found; reconnects every one.
bool connect_bt_audio_device(const std::wstring& name);
