/*
 * Finds out whether an attached USB audio device with given ids has a Headset input terminal.
 * is_usb_headset calls enum_usb_audio_devices, which goes through hubs and ports, has
 * read_configuration_descriptors fetch each connected device's raw blobs and passes these to
 * parse_audio_terminals. A blob keeps the 12-byte request header in front, so both of those
 * functions count their offsets from kUsbRequestHeaderBytes. A failed request shortens a list
 * instead of raising an error, and no state is kept between calls.
 */
#include "usb_headset.h"

#include <algorithm>
#include <cstdio>

#include "platform/machine.h"

namespace {

constexpr uint8_t kDescDevice = 1;
constexpr uint8_t kDescConfiguration = 2;
constexpr uint8_t kDescInterface = 4;
constexpr uint8_t kDescClassInterface = 0x24;
constexpr uint8_t kClassAudio = 1;
constexpr uint8_t kSubtypeInputTerminal = 2;
constexpr uint8_t kSubtypeOutputTerminal = 3;

// The buffer of one descriptor request and the largest descriptor length
// asked for within it.
constexpr size_t kRequestBufferBytes = 4096;
// 0x0FF4 is 4084, which is 4096 less the 12-byte header, so the header and the largest answer just
// fill the buffer.
constexpr uint16_t kConfigRequestLength = 0x0FF4;
constexpr uint16_t kDeviceDescriptorLength = 18;
// A device descriptor answer must be longer than this (header included).
constexpr size_t kMinDeviceAnswer = 20;

// Offsets inside the device and configuration descriptors.
constexpr size_t kNumConfigurationsAt = 17;
constexpr size_t kTotalLengthAt = 2;

// Low byte first: 0x02 then 0x04 gives 0x0402. The caller must have checked that at + 1 is inside
// b.
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
  return uint16_t(b[at] | b[at + 1] << 8);
}

// One request: the 12-byte header (port, setup packet) then the answer, as
// the hub driver fills the caller's buffer. Empty when it fails.
std::vector<uint8_t> descriptor_request(const std::string& hub, uint32_t port, uint16_t value,
                                        uint16_t length) {
  std::vector<uint8_t> answer;
  if (!platform::machine::usb_get_descriptor(hub, port, value, 0, length, &answer)) return {};
  std::vector<uint8_t> out(kUsbRequestHeaderBytes, 0);
  for (int i = 0; i < 4; ++i) out[size_t(i)] = uint8_t(port >> (8 * i));
  out[4] = 0x80;  // bmRequest: device to host
  out[5] = 6;     // GET_DESCRIPTOR
  out[6] = uint8_t(value);
  out[7] = uint8_t(value >> 8);
  out[10] = uint8_t(length);
  out[11] = uint8_t(length >> 8);
  answer.resize(std::min(answer.size(), kRequestBufferBytes - kUsbRequestHeaderBytes));
  out.insert(out.end(), answer.begin(), answer.end());
  return out;
}

}  // namespace

std::vector<std::string> list_usb_hub_paths() { return platform::machine::usb_hub_paths(); }

std::vector<std::vector<uint8_t>> read_configuration_descriptors(const std::string& hub_path,
                                                                 uint32_t port) {
  std::vector<std::vector<uint8_t>> blobs;
  const std::vector<uint8_t> device =
      descriptor_request(hub_path, port, uint16_t(kDescDevice) << 8, kDeviceDescriptorLength);
  if (device.size() <= kMinDeviceAnswer) return blobs;
  // bNumConfigurations only when the answer and the descriptor's own length
  // reach it; a shorter device descriptor gives no configurations.
  const size_t num_at = kUsbRequestHeaderBytes + kNumConfigurationsAt;
  // The count sits at 12 + 17 = 29, so the answer must have at least 30 bytes and the descriptor
  // must claim at least 18.
  if (device.size() <= num_at || device[kUsbRequestHeaderBytes] <= kNumConfigurationsAt)
    return blobs;
  uint32_t count = device[num_at];
  if (count == 0) count = 1;
  for (uint32_t i = 0; i < count; ++i) {
    // The type goes in the high byte and the index in the low one: configuration 1 is asked for as
    // 0x0201. An answer that fails a check below is skipped and the next index still tried, so
    // blobs may hold fewer entries than count.
    std::vector<uint8_t> blob = descriptor_request(
        hub_path, port, uint16_t(uint16_t(kDescConfiguration) << 8 | i), kConfigRequestLength);
    // Type and wTotalLength are read only when the answer holds them and
    // the descriptor is long enough for them.
    const size_t total_at = kUsbRequestHeaderBytes + kTotalLengthAt;
    if (blob.size() < total_at + 2) continue;
    if (blob[kUsbRequestHeaderBytes + 1] != kDescConfiguration) continue;
    if (blob[kUsbRequestHeaderBytes] < kTotalLengthAt + 2) continue;
    // A wTotalLength of 32 keeps 44 bytes, or fewer if the answer is shorter.
    const size_t keep = std::min(blob.size(), size_t(le16(blob, total_at)) + kUsbRequestHeaderBytes);
    blob.resize(keep);
    blobs.push_back(std::move(blob));
  }
  return blobs;
}

UsbAudioTerminals parse_audio_terminals(const std::vector<uint8_t>& blob) {
  UsbAudioTerminals out;
  size_t pos = kUsbRequestHeaderBytes;
  // Class of the latest interface descriptor. Class-specific descriptors are taken as audio
  // terminals only under class 1, and the initial 0 keeps out those that come before the first
  // interface.
  uint8_t klass = 0;
  while (blob.size() > pos + 2) {
    const size_t length = blob[pos];
    const uint8_t type = blob[pos + 1];
    // A length of 0 would leave pos where it is and loop forever; a length past the end would let
    // the reads below leave the blob.
    if (length < 2 || pos + length > blob.size()) break;
    if (type == kDescInterface) {
      // bInterfaceClass at +5: a shorter interface descriptor ends the parse.
      if (length < 6) break;
      klass = blob[pos + 5];
      if (klass == kClassAudio) out.has_audio_interface = true;
    } else if (type == kDescClassInterface && klass == kClassAudio) {
      if (length < 3) break;
      const uint8_t subtype = blob[pos + 2];
      // The id is at +3 and the type at +4 and +5, so the length checks keep these reads inside
      // the descriptor. A shorter terminal is skipped without ending the walk.
      if (subtype == kSubtypeInputTerminal && length >= 8)
        out.inputs.push_back({le16(blob, pos + 4), blob[pos + 3], "Input"});
      else if (subtype == kSubtypeOutputTerminal && length >= 9)
        out.outputs.push_back({le16(blob, pos + 4), blob[pos + 3], "Output"});
    }
    pos += length;
  }
  return out;
}

std::vector<UsbAudioDevice> enum_usb_audio_devices() {
  std::vector<UsbAudioDevice> devices;
  for (const std::string& hub : list_usb_hub_paths()) {
    uint32_t ports = 0;
    if (!platform::machine::usb_hub_port_count(hub, &ports)) ports = 0;
    for (uint32_t port = 1; port <= ports; ++port) {
      platform::machine::UsbConnectionInfo info;
      if (!platform::machine::usb_connection_info(hub, port, &info) || !info.connected) continue;
      UsbAudioDevice device;
      device.vendor_id = info.vendor_id;
      device.product_id = info.product_id;
      bool audio = false;
      // Terminals of all configurations are merged, so a Headset terminal in the second one counts
      // as well.
      for (const auto& blob : read_configuration_descriptors(hub, port)) {
        UsbAudioTerminals t = parse_audio_terminals(blob);
        device.input_terminals.insert(device.input_terminals.end(), t.inputs.begin(), t.inputs.end());
        device.output_terminals.insert(device.output_terminals.end(), t.outputs.begin(),
                                       t.outputs.end());
        audio = audio || t.has_audio_interface;
      }
      if (audio) devices.push_back(std::move(device));
    }
  }
  return devices;
}

int is_usb_headset(uint16_t product_id, uint16_t vendor_id) {
  const std::vector<UsbAudioDevice> devices = enum_usb_audio_devices();
  if (devices.empty()) {
    std::printf("No USB audio devices found.\n");
    std::fflush(stdout);
    return -1;
  }
  for (const UsbAudioDevice& d : devices) {
    // Several devices may share the ids, so a match without a Headset terminal doesn't settle the
    // answer.
    if (d.product_id != product_id || d.vendor_id != vendor_id) continue;
    for (const UsbAudioTerminal& t : d.input_terminals)
      if (t.terminal_type == kUsbTerminalHeadset) return 1;
  }
  return 0;
}
