// A simulated machine for tests: an internal microphone array and a 3.5 mm
// headset on an HD Audio codec, a Bluetooth hands-free headset, two USB
// headsets (one named by its endpoint property, one found only through the
// device tree), an HDMI output, a driver without jack interface, one with
// no jacks and an endpoint named like a Bluetooth and a USB device alike;
// on request also the microphone array of a USB monitor.
#pragma once
#include <string>

#include "test_root.h"

namespace qktest::machine {

// Describes one fake machine as JSON text, which write_fixture stores as machine.json under a
// test's root directory. The endpoint ids are named constants, so a test can ask for an endpoint
// by the same string that fixture_json pastes into its list. Each endpoint names a parent that is
// the instance_id of an entry under "devices", and some of those name a further parent, so a
// reader can climb from endpoint to hardware ids. The two monitor helpers supply one more endpoint
// and its device, and fixture_json adds both or neither.
inline const std::string kMicArray = "{0.0.1.00000000}.{a1b2c3d4-0001-4000-8000-00000000000a}";
// The hex digits are upper case here and lower case in the other ids, so a test using this
// endpoint also meets an id in the other spelling.
inline const std::string kJackHeadset = "{0.0.1.00000000}.{A1B2C3D4-0002-4000-8000-00000000000B}";
// The parent's own hardware id carries no vendor or product number. Those stand in the instance
// ids and in the hardware id one step further up, at the BTHENUM device.
inline const std::string kBtHeadset = "{0.0.1.00000000}.{a1b2c3d4-0003-4000-8000-00000000000c}";
// This endpoint has a "properties" entry holding its USB id in lower case, while its parent and
// its device spell the same id in upper case.
inline const std::string kUsbByProperty = "{0.0.1.00000000}.{a1b2c3d4-0004-4000-8000-00000000000d}";
// With no "properties" entry, the vendor and product are reached through the parent, whose device
// lists them in hardware_ids.
inline const std::string kUsbByTree = "{0.0.1.00000000}.{a1b2c3d4-0005-4000-8000-00000000000e}";
// The one endpoint with a "volume" block. Its level of -12.5 dB lies between two steps: the range
// of 65.25 dB is 87 steps of 0.75, and -12.5 is 70.33 steps above the minimum.
inline const std::string kHdmiOut = "{0.0.0.00000000}.{a1b2c3d4-0006-4000-8000-00000000000f}";
// Its JSON has no "jacks" key at all, which is a different case from the empty list of kNoJacks.
// Keep the key absent.
inline const std::string kNoJackInterface = "{0.0.0.00000000}.{a1b2c3d4-0007-4000-8000-000000000010}";
// Has "jacks": [] and is the one endpoint whose state is 4 instead of 1. It shares its parent
// device with kNoJackInterface.
inline const std::string kNoJacks = "{0.0.1.00000000}.{a1b2c3d4-0008-4000-8000-000000000011}";
// Its interface name begins the friendly names of two devices, one under BTHENUM and one under
// USB, but its parent is neither of them. A match by name alone is therefore ambiguous.
inline const std::string kNamedLikeBoth = "{0.0.0.00000000}.{a1b2c3d4-0009-4000-8000-000000000012}";
// Only in fixture_json(true): the tests that count the machine's endpoints
// know it without the monitor.
inline const std::string kUsbMonitor = "{0.0.1.00000000}.{a1b2c3d4-000a-4000-8000-000000000013}";
// Shared by the endpoint's parent and the device's instance and hardware ids, so that the link
// between the two holds when the numbers change.
inline const std::string kUsbMonitorIds = "VID_3A7C&PID_0D41";

// The backslashes are doubled because the text is pasted into JSON and a raw string keeps both. A
// parsed instance id has single ones, so it does not equal this constant.
inline const char* kCodec = R"J(HDAUDIO\\FUNC_01&VEN_10EC&DEV_0287&SUBSYS_17AA3801&REV_1000\\4&2E7B5A41&0&0001)J";

// A monitor's microphone array is no headset (form factor Microphone); its
// hardware id is found through the device tree, as a USB device's.
inline std::string usb_monitor_endpoint() {
  // The text opens with a comma because it is appended straight after the last endpoint of the
  // list; it cannot stand first.
  return R"J(,
    {"id": ")J" + kUsbMonitor + R"J(", "state": 1, "name": "Microphone Array (USB Monitor Audio)",
     "interface_name": "USB Monitor Audio", "form_factor": 4, "enumerator": "USB",
     "parent": "USB\\)J" + kUsbMonitorIds + R"J(&MI_00\\6&3", "jacks": []})J";
}
// The instance_id must stay equal to the "parent" in usb_monitor_endpoint(), or the climb from the
// endpoint to its hardware ids breaks.
inline std::string usb_monitor_device() {
  // Opens with a comma for the same reason as the endpoint, here following the last entry of
  // "devices".
  return R"J(,
    {"instance_id": "USB\\)J" + kUsbMonitorIds + R"J(&MI_00\\6&3",
     "hardware_ids": ["USB\\)J" + kUsbMonitorIds + R"J(&REV_0100&MI_00", "USB\\)J" + kUsbMonitorIds + R"J("]})J";
}

// Builds the whole text anew on each call. The flag is used twice, once per list, so that the
// monitor's endpoint and its device come together.
inline std::string fixture_json(bool usb_monitor = false) {
  // The J in the raw string delimiters is needed: names such as "Speakers (Virtual Audio)" contain
  // a parenthesis followed by a quote, which would end a plain raw string.
  return R"J({
  "endpoints": [
    {"id": ")J" + kMicArray + R"J(", "state": 1, "name": "Microphone Array (Realtek(R) Audio)",
     "interface_name": "Realtek(R) Audio", "form_factor": 4, "enumerator": "HDAUDIO",
     "parent": ")J" + std::string(kCodec) + R"J(",
     "jacks": [{"connection_type": 0, "general_location": 1, "geometric_location": 9}],
     "fx_properties": {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5": 1,
                       "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14": ["{001897D5-ADD1-4C31-90FD-34B06B8E7EE4}"]}},
    {"id": ")J" + kJackHeadset + R"J(", "state": 1, "name": "Headset Microphone (Realtek(R) Audio)",
     "interface_name": "Realtek(R) Audio", "form_factor": 5, "enumerator": "HDAUDIO",
     "parent": ")J" + std::string(kCodec) + R"J(",
     "jacks": [{"connection_type": 1, "general_location": 0, "geometric_location": 1}],
     "fx_properties": {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5": 0,
                       "{0099058B-5D54-4EDF-944D-E8187363997A},100": 1}},
    {"id": ")J" + kBtHeadset + R"J(", "state": 1, "name": "Headset (WH-1000XM4 Hands-Free AG Audio)",
     "interface_name": "WH-1000XM4 Hands-Free AG Audio", "form_factor": 5, "enumerator": "BTHHFENUM",
     "parent": "BTHHFENUM\\{0000111e-0000-1000-8000-00805f9b34fb}_VID&0002054c_PID&0d58\\7&1",
     "jacks": [{"connection_type": 0, "general_location": 2, "geometric_location": 3}],
     "fx_properties": {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5": 2}},
    {"id": ")J" + kUsbByProperty + R"J(", "state": 1, "name": "Microphone (USB Audio Device)",
     "interface_name": "USB Audio Device", "form_factor": 5, "enumerator": "USB",
     "parent": "USB\\VID_046D&PID_0A8F&MI_00\\6&9",
     "properties": {"{B3F8FA53-0004-438E-9003-51A46E139BFC},39": "usb\\vid_046d&pid_0a8f&mi_00"},
     "jacks": []},
    {"id": ")J" + kUsbByTree + R"J(", "state": 1, "name": "Headset Microphone",
     "interface_name": "Evolve2 40", "form_factor": 5, "enumerator": "USB",
     "parent": "USB\\VID_0B0E&PID_24C8&MI_00\\6&1", "jacks": []},
    {"id": ")J" + kHdmiOut + R"J(", "state": 1, "name": "DELL U2720Q (Intel(R) Display Audio)",
     "interface_name": "Intel(R) Display Audio", "form_factor": 9, "enumerator": "INTELAUDIO",
     "parent": "INTELAUDIO\\FUNC_01&VEN_8086&DEV_2818\\5&1",
     "jacks": [{"connection_type": 6, "general_location": 1, "geometric_location": 11,
                "subtype": "{d1b9cc2a-f519-417f-91c9-55fa65481001}"}],
     "volume": {"level_db": -12.5, "min_db": -65.25, "max_db": 0.0, "step_db": 0.75},
     "fx_properties": {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5": 1}},
    {"id": ")J" + kNoJackInterface + R"J(", "state": 1, "name": "Speakers (Virtual Audio)",
     "interface_name": "Virtual Audio", "form_factor": 1, "enumerator": "ROOT",
     "parent": "ROOT\\MEDIA\\0000"},
    {"id": ")J" + kNoJacks + R"J(", "state": 4, "name": "Line In (Virtual Audio)",
     "interface_name": "Virtual Audio", "form_factor": 4, "enumerator": "ROOT",
     "parent": "ROOT\\MEDIA\\0000", "jacks": []},
    {"id": ")J" + kNamedLikeBoth + R"J(", "state": 1, "name": "Speakers (Jabra Evolve)",
     "interface_name": "Jabra Evolve", "form_factor": 1, "enumerator": "SWD",
     "parent": "SWD\\GENERIC\\1", "jacks": []})J" + (usb_monitor ? usb_monitor_endpoint() : "") + R"J(
  ],
  "defaults": {"render": {"console": ")J" + kHdmiOut + R"J(", "multimedia": ")J" + kHdmiOut + R"J("},
               "capture": {"console": ")J" + kMicArray + R"J("}},
  "devices": [
    {"instance_id": ")J" + std::string(kCodec) + R"J(", "parent": "PCI\\VEN_8086&DEV_51C8\\3&1",
     "hardware_ids": ["HDAUDIO\\FUNC_01&VEN_10EC&DEV_0287&SUBSYS_17AA3801&REV_1000",
                      "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0287"],
     "friendly_name": "Realtek(R) Audio", "class": "{4d36e96c-e325-11ce-bfc1-08002be10318}"},
    {"instance_id": "PCI\\VEN_8086&DEV_51C8\\3&1", "hardware_ids": ["PCI\\VEN_8086&DEV_51C8"]},
    {"instance_id": "HDAUDIO\\FUNC_01&VEN_8086&DEV_2818\\5&2", "enumerator": "HDAUDIO",
     "hardware_ids": ["HDAUDIO\\FUNC_01&VEN_8086&DEV_2818"], "description": "Display codec"},
    {"instance_id": "INTELAUDIO\\FUNC_01&VEN_8086&DEV_2818\\5&1",
     "hardware_ids": ["INTELAUDIO\\FUNC_01&VEN_8086&DEV_2818&SUBSYS_1"],
     "friendly_name": "Intel(R) Display Audio"},
    {"instance_id": "BTHHFENUM\\{0000111e-0000-1000-8000-00805f9b34fb}_VID&0002054c_PID&0d58\\7&1",
     "parent": "BTHENUM\\{0000111e-0000-1000-8000-00805f9b34fb}_VID&0002054c_PID&0d58\\8&1",
     "hardware_ids": ["BTHHFENUM\\BthHFPAudio"]},
    {"instance_id": "BTHENUM\\{0000111e-0000-1000-8000-00805f9b34fb}_VID&0002054c_PID&0d58\\8&1",
     "hardware_ids": ["BTHENUM\\{0000111e-0000-1000-8000-00805f9b34fb}_VID&0002054c_PID&0d58"]},
    {"instance_id": "USB\\VID_046D&PID_0A8F&MI_00\\6&9", "hardware_ids": ["USB\\VID_046D&PID_0A8F&MI_00"]},
    {"instance_id": "USB\\VID_0B0E&PID_24C8&MI_00\\6&1",
     "hardware_ids": ["USB\\VID_0B0E&PID_24C8&REV_0100&MI_00", "USB\\VID_0B0E&PID_24C8"]},
    {"instance_id": "ROOT\\MEDIA\\0000", "hardware_ids": ["ROOT\\VirtualAudio"]},
    {"instance_id": "SWD\\GENERIC\\1", "hardware_ids": ["SWD\\GenericAudio"]},
    {"instance_id": "BTHENUM\\DEV_1\\9&1", "class": "{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}",
     "friendly_name": "Jabra Evolve BT", "bus_reported_description": "Jabra",
     "hardware_ids": ["BTHENUM\\Dev_VID&000106_PID&1234"]},
    {"instance_id": "USB\\VID_0B0E&PID_0300\\9&2", "class": "{36fc9e60-c465-11cf-8056-444553540000}",
     "friendly_name": "Jabra Evolve USB", "bus_reported_description": "Jabra",
     "hardware_ids": ["USB\\VID_0B0E&PID_0300&REV_0001"]},
    {"instance_id": "ACP\\DEVTYPE_0002&VEN_1022\\1", "hardware_ids": ["ACP\\DEVTYPE_0002&VEN_1022"],
     "friendly_name": "AMD Audio CoProcessor"},
    {"instance_id": "ACP\\DEVTYPE_0001\\1", "hardware_ids": ["ACP\\DEVTYPE_0001", "ACP\\DEVTYPE_0002"],
     "friendly_name": "ACP other"},
    {"instance_id": "ADCM\\GONE\\1", "present": false, "hardware_ids": ["ADCM\\GONE"]})J" +
         (usb_monitor ? usb_monitor_device() : "") + R"J(
  ]
})J";
}

// Writes the fixture as $QORVAK_ROOT/machine.json.
inline void write_fixture(const ScopedRoot& root) {
  // Writes the machine without the monitor; a test that wants it has to write fixture_json(true)
  // itself.
  write_file(root.path() + "/machine.json", fixture_json());
}

}  // namespace qktest::machine
