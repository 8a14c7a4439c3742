// USB descriptor sets for tests, built from the USB Audio 1.0 layouts, in
// the hex form the simulated machine's "descriptors" member holds.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace usbtest {

using Bytes = std::vector<uint8_t>;

inline void append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

inline Bytes device_descriptor(uint16_t vid, uint16_t pid, uint8_t configurations) {
  return {18, 1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(vid), uint8_t(vid >> 8), uint8_t(pid),
          uint8_t(pid >> 8), 0x00, 0x01, 1, 2, 0, configurations};
}
inline Bytes interface_descriptor(uint8_t number, uint8_t klass, uint8_t subclass) {
  return {9, 4, number, 0, 0, klass, subclass, 0, 0};
}
inline Bytes ac_header() { return {9, 0x24, 1, 0x00, 0x01, 30, 0, 1, 1}; }
inline Bytes input_terminal(uint8_t id, uint16_t type) {
  return {12, 0x24, 2, id, uint8_t(type), uint8_t(type >> 8), 0, 1, 0, 0, 0, 0};
}
inline Bytes output_terminal(uint8_t id, uint16_t type) {
  return {9, 0x24, 3, id, uint8_t(type), uint8_t(type >> 8), 0, 1, 0};
}
// A configuration descriptor with its subordinates; wTotalLength covers them.
inline Bytes configuration(const std::vector<Bytes>& parts) {
  Bytes body;
  for (const Bytes& p : parts) append(body, p);
  const uint16_t total = uint16_t(9 + body.size());
  Bytes c{9, 2, uint8_t(total), uint8_t(total >> 8), 2, 1, 0, 0x80, 50};
  append(c, body);
  return c;
}
// An audio function: control interface with the given terminals, then a
// streaming interface.
inline Bytes audio_configuration(const std::vector<Bytes>& terminals) {
  std::vector<Bytes> parts{interface_descriptor(0, 1, 1), ac_header()};
  parts.insert(parts.end(), terminals.begin(), terminals.end());
  parts.push_back(interface_descriptor(1, 1, 2));
  return configuration(parts);
}

inline std::string hex(const Bytes& b) {
  std::string out;
  char buf[3];
  for (uint8_t v : b) {
    std::snprintf(buf, sizeof buf, "%02x", v);
    out += buf;
  }
  return out;
}

inline Bytes sysfs(uint16_t vid, uint16_t pid, uint8_t count, const std::vector<Bytes>& configurations) {
  Bytes all = device_descriptor(vid, pid, count);
  for (const Bytes& c : configurations) append(all, c);
  return all;
}

// Device descriptor and one configuration with an audio control interface
// holding one input terminal of the given type and a speaker output, in hex.
inline std::string usb_audio_descriptors(uint16_t vid, uint16_t pid, uint16_t terminal) {
  return hex(sysfs(vid, pid, 1, {audio_configuration({input_terminal(1, terminal), output_terminal(2, 0x0101)})}));
}

}  // namespace usbtest
