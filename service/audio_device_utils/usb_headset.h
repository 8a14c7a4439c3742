// USB headset detection: walks every USB hub and port, reads each attached
// device's configuration descriptors and collects the USB Audio class input
// and output terminals. Nothing is cached; every call walks afresh.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct UsbAudioTerminal {
  uint16_t terminal_type = 0;
  uint8_t terminal_id = 0;
  std::string kind;  // "Input" or "Output"
};

struct UsbAudioDevice {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string name;  // always empty
  std::vector<UsbAudioTerminal> input_terminals;
  std::vector<UsbAudioTerminal> output_terminals;
};

struct UsbAudioTerminals {
  std::vector<UsbAudioTerminal> inputs;
  std::vector<UsbAudioTerminal> outputs;
  bool has_audio_interface = false;
};

// Bytes before the descriptors in a configuration blob: the connection
// index (32-bit) and the 8-byte setup packet of the request.
constexpr size_t kUsbRequestHeaderBytes = 12;
constexpr uint16_t kUsbTerminalHeadset = 0x0402;

std::vector<std::string> list_usb_hub_paths();
// One blob per configuration the device on the port answers: the request
// header followed by the configuration descriptor and its subordinates.
std::vector<std::vector<uint8_t>> read_configuration_descriptors(const std::string& hub_path,
                                                                 uint32_t port);
UsbAudioTerminals parse_audio_terminals(const std::vector<uint8_t>& blob);
std::vector<UsbAudioDevice> enum_usb_audio_devices();
// 1 when the attached USB audio device with these ids has an input terminal
// of the Headset type, 0 when not, -1 when no USB audio device is attached.
// The product id comes first.
int is_usb_headset(uint16_t product_id, uint16_t vendor_id);
