// Bluetooth audio reconnect over the simulated machine: which filters get
// which one-shot request.
#include "btutils.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "test_root.h"

namespace {

namespace pm = platform::machine;
using json = nlohmann::json;

constexpr const char* kContainer = "{11111111-2222-3333-4444-555555555555}";
// write_machine leaves this container out of its list, so the endpoint in it must not show up in
// any result.
constexpr const char* kOther = "{66666666-2222-3333-4444-555555555555}";

struct BtUtilsTest : ::testing::Test {
  qktest::ScopedRoot root;

  // A headset with a capture and a render endpoint in one container (each
  // reaching its own filter), and another device of the same name whose
  // container the machine does not list.
  void write_machine(uint32_t capture_state, uint32_t render_state) {
    // All three endpoints carry the same name, so only container and state tell them apart for the
    // search. The first two join into one device with three filters.
    const json doc = {
        {"endpoints",
         {{{"id", "{0.0.1.00000000}.{a1b2c3d4-0003-4000-8000-00000000000c}"},
           {"state", capture_state},
           {"interface_name", "WH-1000XM4 Hands-Free AG Audio"},
           {"container", kContainer},
           {"ks_filters", {"bth#hfp_capture"}}},
          {{"id", "{0.0.0.00000000}.{a1b2c3d4-0013-4000-8000-00000000001c}"},
           {"state", render_state},
           {"interface_name", "WH-1000XM4 Hands-Free AG Audio"},
           {"container", "{11111111-2222-3333-4444-555555555555}"},
           {"ks_filters", {"bth#hfp_render_a", "bth#hfp_render_b"}}},
          {{"id", "{0.0.0.00000000}.{a1b2c3d4-0023-4000-8000-00000000002c}"},
           {"state", 1},
           {"interface_name", "WH-1000XM4 Hands-Free AG Audio"},
           {"container", kOther},
           {"ks_filters", {"bth#unlisted"}}}}},
        {"containers", {{{"id", kContainer}, {"name", "WH-1000XM4"}}}}};
    qktest::write_file(root.path() + "/machine.json", doc.dump());
  }

  // (filter, property id) of every request journaled.
  std::vector<std::pair<std::string, uint32_t>> requests() {
    // The journal is read from its start on each call, so requests of earlier steps in the same
    // test are included. Records of other operations are passed over, and each kept one is also
    // checked for the property set and the get flag.
    std::vector<std::pair<std::string, uint32_t>> out;
    std::istringstream in(qktest::read_file(pm::journal_path()));
    std::string line;
    while (std::getline(in, line)) {
      const json rec = json::parse(line);
      if (rec["op"] != "ks_property") continue;
      EXPECT_EQ(rec["set"], kKsPropSetIdBtAudio);
      EXPECT_EQ(rec["flags"], 1);
      out.emplace_back(rec["filter"], rec["id"]);
    }
    return out;
  }
};

TEST_F(BtUtilsTest, OneContainerCarriesTheFiltersOfBothFlows) {
  // Capture is active and render unplugged (8): one active endpoint is enough for the whole
  // device, so the render filters get the disconnect too.
  write_machine(1, 8);
  const auto devices = enum_bt_audio_devices(L"wh-1000xm4 hands-free ag audio");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].container_name, L"WH-1000XM4");
  EXPECT_EQ(devices[0].container_id, kContainer);
  EXPECT_TRUE(devices[0].has_active_endpoint);
  EXPECT_EQ(devices[0].ks_controls,
            (std::vector<std::string>{"bth#hfp_capture", "bth#hfp_render_a", "bth#hfp_render_b"}));
  // The caller lower-cases: a name in another case matches nothing.
  EXPECT_TRUE(enum_bt_audio_devices(L"WH-1000XM4 Hands-Free AG Audio").empty());

  EXPECT_TRUE(disconnect_bt_audio_device(L"wh-1000xm4 hands-free ag audio"));
  EXPECT_TRUE(connect_bt_audio_device(L"wh-1000xm4 hands-free ag audio"));
  // Order counts in this comparison: endpoints as listed, filters as listed within each, and the
  // disconnect round (id 1) before the reconnect round (id 0).
  const std::vector<std::pair<std::string, uint32_t>> expected = {
      {"bth#hfp_capture", 1}, {"bth#hfp_render_a", 1}, {"bth#hfp_render_b", 1},
      {"bth#hfp_capture", 0}, {"bth#hfp_render_a", 0}, {"bth#hfp_render_b", 0}};
  EXPECT_EQ(requests(), expected);
}

TEST_F(BtUtilsTest, AnAllUnpluggedHeadsetIsReconnectedButNotDisconnected) {
  write_machine(8, 8);
  // True although nothing is sent: the device is found, but none of its endpoints is active.
  EXPECT_TRUE(disconnect_bt_audio_device(L"wh-1000xm4 hands-free ag audio"));
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(connect_bt_audio_device(L"wh-1000xm4 hands-free ag audio"));
  // One capture and two render filters; the disconnect above added none.
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(BtUtilsTest, ANameMatchingNoEndpointSendsNothing) {
  // Both endpoints are active, so only the name can keep the requests back.
  write_machine(1, 1);
  EXPECT_TRUE(enum_bt_audio_devices(L"other headset").empty());
  EXPECT_FALSE(disconnect_bt_audio_device(L"other headset"));
  EXPECT_FALSE(connect_bt_audio_device(L"other headset"));
  EXPECT_TRUE(requests().empty());
}

}  // namespace
