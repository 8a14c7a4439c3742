// USB headset detection over the simulated machine's hubs, with descriptor
// sets built from the USB Audio 1.0 layouts.
#include "usb_headset.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_root.h"
#include "usb_descriptors.h"

namespace {

using namespace usbtest;

// These ids go into the machine file beside the descriptors. enum_usb_audio_devices takes a
// device's ids from the connection info, not from its descriptor bytes, so a test has to give both
// the same values.
struct Attached {
  uint32_t port;
  uint16_t vid, pid;
  Bytes descriptors;
};

constexpr uint16_t kHeadsetVid = 0x0B0E, kHeadsetPid = 0x24C8;
constexpr uint16_t kWebcamVid = 0x046D, kWebcamPid = 0x0A8F;
constexpr uint16_t kMicrophone = 0x0201, kSpeaker = 0x0301, kStreaming = 0x0101;

// count is handed to sysfs as the number of configurations while the list always holds one, so
// headset_descriptors(0) gives a count that disagrees with the contents. The terminals split into
// two inputs (ids 1 and 3) and two outputs (ids 2 and 4).
Bytes headset_descriptors(uint8_t count = 1) {
  return sysfs(kHeadsetVid, kHeadsetPid, count,
               {audio_configuration({input_terminal(1, kUsbTerminalHeadset),
                                     output_terminal(2, kStreaming), input_terminal(3, kStreaming),
                                     output_terminal(4, kSpeaker)})});
}

struct UsbHeadsetTest : ::testing::Test {
  qktest::ScopedRoot root;

  // Two hubs: the devices on the first, a second hub with nothing attached
  // and a port beyond the port count that is never asked.
  void attach(const std::vector<Attached>& devices) {
    std::string list;
    for (const Attached& d : devices) {
      if (!list.empty()) list += ",";
      list += "{\"port\":" + std::to_string(d.port) + ",\"vendor_id\":" + std::to_string(d.vid) +
              ",\"product_id\":" + std::to_string(d.pid) + ",\"descriptors\":\"" +
              hex(d.descriptors) + "\"}";
    }
    qktest::write_file(root.path() + "/machine.json",
                       R"({"usb":{"hubs":[{"path":"\\\\?\\usb#root_hub30#4&1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}","ports":4,"devices":[)" +
                           list +
                           R"(]},{"path":"\\\\?\\usb#root_hub20#4&2#{f18a0e88-c30c-11d0-8815-00a0c906bed8}","ports":2,"devices":[]}]}})");
  }
  // Takes the ids in the order of is_usb_headset, product first. The capture keeps the line
  // printed for -1 out of the test log and lets a caller compare it through out.
  int ask(uint16_t pid, uint16_t vid, std::string* out = nullptr) {
    ::testing::internal::CaptureStdout();
    const int r = is_usb_headset(pid, vid);
    const std::string text = ::testing::internal::GetCapturedStdout();
    if (out) *out = text;
    return r;
  }
};

TEST_F(UsbHeadsetTest, AHeadsetInputTerminalAnswersForItsOwnIdsOnly) {
  const Bytes webcam = sysfs(kWebcamVid, kWebcamPid, 1,
                             {audio_configuration({input_terminal(1, kMicrophone),
                                                   output_terminal(2, kStreaming)})});
  // Port 3 is listed before port 1, so finding the webcam at index 0 below shows that the order
  // comes from the walk over the ports and not from the file.
  attach({{3, kHeadsetVid, kHeadsetPid, headset_descriptors()}, {1, kWebcamVid, kWebcamPid, webcam}});
  EXPECT_EQ(ask(kHeadsetPid, kHeadsetVid), 1);
  EXPECT_EQ(ask(kWebcamPid, kWebcamVid), 0);
  // The product id comes first: the ids the other way round name nothing.
  EXPECT_EQ(ask(kHeadsetVid, kHeadsetPid), 0);
  // Ids of no attached device give 0, not -1, because other USB audio devices are present.
  EXPECT_EQ(ask(0x1234, 0x5678), 0);

  const auto devices = enum_usb_audio_devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].vendor_id, kWebcamVid) << "ports in order";
  EXPECT_EQ(devices[1].product_id, kHeadsetPid);
  ASSERT_EQ(devices[1].input_terminals.size(), 2u);
  EXPECT_EQ(devices[1].input_terminals[0].terminal_type, kUsbTerminalHeadset);
  EXPECT_EQ(devices[1].input_terminals[0].terminal_id, 1);
  EXPECT_EQ(devices[1].input_terminals[0].kind, "Input");
  ASSERT_EQ(devices[1].output_terminals.size(), 2u);
  EXPECT_EQ(devices[1].output_terminals[1].terminal_type, kSpeaker);
  EXPECT_EQ(devices[1].output_terminals[1].kind, "Output");
}

// The cases share the same ids, so only the descriptors can change the answer. In the third, the
// interface of class 3 replaces the audio class before the Headset terminal comes, so that
// terminal is passed over; the earlier audio interface still makes this an audio device, hence 0
// and not -1.
TEST_F(UsbHeadsetTest, TerminalsAndConfigurationsDecideTheAnswer) {
  struct Case {
    const char* what;
    Bytes descriptors;
    int expected;
  } cases[] = {
      {"a Headset-type output terminal alone",
       sysfs(kHeadsetVid, kHeadsetPid, 1,
             {audio_configuration({input_terminal(1, kStreaming),
                                   output_terminal(2, kUsbTerminalHeadset)})}),
       0},
      {"bNumConfigurations 0 is read as configuration 0", headset_descriptors(0), 1},
      {"class-specific descriptors after a non-audio interface",
       sysfs(kHeadsetVid, kHeadsetPid, 1,
             {configuration({interface_descriptor(0, 1, 1), ac_header(),
                             input_terminal(1, kMicrophone), interface_descriptor(1, 3, 0),
                             input_terminal(2, kUsbTerminalHeadset)})}),
       0},
      {"a headset in the second configuration",
       sysfs(kHeadsetVid, kHeadsetPid, 2,
             {audio_configuration({input_terminal(1, kMicrophone)}),
              audio_configuration({input_terminal(1, kUsbTerminalHeadset)})}),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    attach({{2, kHeadsetVid, kHeadsetPid, c.descriptors}});
    EXPECT_EQ(ask(kHeadsetPid, kHeadsetVid), c.expected);
  }
}

TEST_F(UsbHeadsetTest, WithoutAnyUsbAudioDeviceTheAnswerIsMinusOneAndALine) {
  std::string out;
  // No machine at all, then a keyboard alone.
  EXPECT_EQ(ask(kHeadsetPid, kHeadsetVid, &out), -1);
  EXPECT_EQ(out, "No USB audio devices found.\n");
  // The keyboard is connected, but its one interface has class 3, so enum_usb_audio_devices drops
  // it and the answer is -1 even for its own ids.
  attach({{1, 0x046D, 0xC31C,
           sysfs(0x046D, 0xC31C, 1, {configuration({interface_descriptor(0, 3, 1)})})}});
  EXPECT_EQ(ask(0xC31C, 0x046D, &out), -1);
  EXPECT_EQ(out, "No USB audio devices found.\n");
}

// Descriptors cut short: nothing is read past them (the sanitizer build
// catches any read beyond the bytes), and the parse ends there.
TEST_F(UsbHeadsetTest, ShortDescriptorsEndTheParse) {
  // parse_audio_terminals starts after these 12 bytes and doesn't read them, so zeros will do.
  const Bytes header(kUsbRequestHeaderBytes, 0);
  auto blob = [&](const std::vector<Bytes>& parts) {
    Bytes b = header;
    // A 9-byte configuration descriptor whose wTotalLength is 0. The parser goes by the size of
    // the blob and doesn't look at that field; read_configuration_descriptors is where it counts.
    append(b, {9, 2, 0, 0, 1, 1, 0, 0x80, 50});
    for (const Bytes& p : parts) append(b, p);
    return b;
  };
  // The 7-byte input terminal is stepped over by its own length, so the terminal after it still
  // counts and inputs is 1. A short interface, a length past the end or a zero length stops the
  // walk instead, and what was collected up to there is kept.
  struct Case {
    const char* what;
    Bytes blob;
    bool audio;
    size_t inputs;
  } cases[] = {
      {"an interface descriptor ending before its class",
       blob({interface_descriptor(0, 1, 1), ac_header(), Bytes{5, 4, 0, 0, 0}}), true, 0},
      {"a short interface ends the parse before a later terminal",
       blob({Bytes{5, 4, 0, 0, 0}, interface_descriptor(0, 1, 1),
             input_terminal(1, kUsbTerminalHeadset)}),
       false, 0},
      {"a class-specific descriptor of two bytes at the end",
       blob({interface_descriptor(0, 1, 1), input_terminal(1, kMicrophone), Bytes{2, 0x24, 9}}),
       true, 1},
      {"an input terminal shorter than eight bytes is not one",
       blob({interface_descriptor(0, 1, 1), Bytes{7, 0x24, 2, 1, 0x02, 0x04, 0},
             input_terminal(2, kMicrophone)}),
       true, 1},
      {"a length running past the blob", blob({interface_descriptor(0, 1, 1), Bytes{12, 0x24, 2, 1}}),
       true, 0},
      {"a zero length", blob({interface_descriptor(0, 1, 1), Bytes{0, 0x24, 2, 1, 2, 4, 0, 0}}),
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UsbAudioTerminals t = parse_audio_terminals(c.blob);
    EXPECT_EQ(t.has_audio_interface, c.audio);
    EXPECT_EQ(t.inputs.size(), c.inputs);
  }
}

TEST_F(UsbHeadsetTest, ShortDeviceAndConfigurationDescriptorsGiveNoConfiguration) {
  const Bytes full = headset_descriptors();
  // The 12-byte device descriptor makes an answer of 24 bytes with its header: over the minimum of
  // 20, but the count would sit at index 29. The three-byte configuration makes 15 bytes, one
  // fewer than the 16 needed to reach the end of wTotalLength, so it is skipped.
  struct Case {
    const char* what;
    Bytes descriptors;
    size_t blobs;
  } cases[] = {
      {"whole", full, 1},
      // A device descriptor of 12 bytes: longer than the 20-byte minimum
      // answer with its header, too short for bNumConfigurations.
      {"device descriptor without bNumConfigurations", Bytes{12, 1, 0, 2, 0, 0, 0, 64, 0x0E, 0x0B, 0xC8, 0x24}, 0},
      {"a configuration of three bytes", [] {
         Bytes d = device_descriptor(kHeadsetVid, kHeadsetPid, 1);
         append(d, {3, 2, 9});
         return d;
       }(), 0},
      {"a configuration whose wTotalLength is cut short", [&] {
         Bytes d = full;
         // Leaves the device descriptor's 18 bytes and 31 bytes of the configuration. wTotalLength
         // now promises more than the answer holds, and the blob is kept at the shorter size.
         d.resize(18 + 9 + 9 + 9 + 4);
         return d;
       }(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    attach({{1, kHeadsetVid, kHeadsetPid, c.descriptors}});
    const auto blobs = read_configuration_descriptors(
        "\\\\?\\usb#root_hub30#4&1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}", 1);
    ASSERT_EQ(blobs.size(), c.blobs);
    for (const auto& b : blobs) {
      EXPECT_GE(b.size(), kUsbRequestHeaderBytes + 9);
      EXPECT_EQ(b[kUsbRequestHeaderBytes + 1], 2);
      (void)parse_audio_terminals(b);
    }
  }
}

}  // namespace
