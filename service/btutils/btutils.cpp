/*
 * Finds the Bluetooth audio devices behind an endpoint name and sends a disconnect or reconnect
 * request to their filters. enum_bt_audio_devices groups matching endpoints by container and
 * gathers their filters; send_bt_oneshot then issues one property request per filter. The connect
 * and disconnect functions call pm::co_initialize first and enumerate afresh on each call. Their
 * result tells whether a device was found, not whether a request was sent or succeeded.
 */
#include "btutils.h"

#include <strings.h>

#include <cstdio>
#include <cwctype>
#include <map>

#include "platform/machine.h"
#include "logging/logging.h"

namespace {

namespace pm = platform::machine;

constexpr uint32_t kKsPropertyTypeGet = 1;
constexpr const char* kInterfaceFriendlyName = "{026E516E-B814-414B-83CD-856D6FEF4822},2";
constexpr const char* kNoContainer = "{00000000-0000-0000-0000-000000000000}";

const char* state_text(uint32_t state) {
  switch (state) {
    case 1: return "active";
    case 2: return "disabled";
    case 4: return "absent";
    case 8: return "unplugged";
    default: return "unknown";
  }
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::wstring wide(const std::string& utf8) { return base::utf8_to_wide(utf8); }

}  // namespace

std::vector<BtAudioDevice> enum_bt_audio_devices(const std::wstring& name) {
  const std::shared_ptr<const pm::Machine> m = pm::current();
  // Container id (upper case) -> name.
  std::map<std::string, std::string> containers;
  // Ids are upper-cased here and at each lookup, so a difference in case doesn't split one
  // container in two.
  for (const pm::Container& c : m->containers) containers[upper(c.id)] = c.name;
  std::printf("device count: %zu\n", m->endpoints.size());
  std::vector<BtAudioDevice> out;
  for (const pm::Endpoint& e : m->endpoints) {
    const pm::PropValue friendly = pm::endpoint_property(e, kInterfaceFriendlyName);
    const std::string shown = friendly.kind == pm::PropValue::kText ? friendly.text : "no name";
    const std::string container = e.container.empty() ? kNoContainer : e.container;
    std::printf("device name: %s, state: %s, id: %s, container: %s\n", shown.c_str(),
                state_text(e.state), e.id.c_str(), container.c_str());
    std::wstring lowered = wide(shown);
    for (wchar_t& c : lowered) c = wchar_t(std::towlower(wint_t(c)));
    // The kind test matters for a search for "no name", which would otherwise match the
    // placeholder text. name must already be lower case, as only the endpoint's side is lowered.
    if (friendly.kind != pm::PropValue::kText || lowered != name) continue;
    std::vector<std::string> controls;
    for (const std::string& filter : e.ks_filters) {
      std::printf("connected to %s\n", filter.c_str());
      controls.push_back(filter);
    }
    BtAudioDevice* device = nullptr;
    for (BtAudioDevice& d : out)
      if (upper(d.container_id) == upper(container)) device = &d;
    if (!device) {
      auto known = containers.find(upper(container));
      // An endpoint whose container isn't listed is dropped along with its filters.
      if (known == containers.end()) continue;
      out.push_back(BtAudioDevice{wide(known->second), container, false, {}});
      // The pointer stays good until the next push_back, which can only come in a later pass of
      // the loop.
      device = &out.back();
    }
    device->ks_controls.insert(device->ks_controls.end(), controls.begin(), controls.end());
    if (e.state == 1) device->has_active_endpoint = true;
  }
  std::fflush(stdout);
  return out;
}

void send_bt_oneshot(const BtAudioDevice& device, uint32_t property_id) {
  for (const std::string& filter : device.ks_controls) {
    // A failing filter is reported and the next one still gets its request.
    const long hr = pm::ks_property(filter, kKsPropSetIdBtAudio, property_id, kKsPropertyTypeGet);
    if (hr != 0) std::printf("Unknown error: %ld\n", hr);
  }
  std::fflush(stdout);
}

bool disconnect_bt_audio_device(const std::wstring& name) {
  pm::co_initialize();
  const std::vector<BtAudioDevice> devices = enum_bt_audio_devices(name);
  for (const BtAudioDevice& d : devices)
    if (d.has_active_endpoint) send_bt_oneshot(d, kKsPropertyOneshotDisconnect);
  return !devices.empty();
}

bool connect_bt_audio_device(const std::wstring& name) {
  pm::co_initialize();
  const std::vector<BtAudioDevice> devices = enum_bt_audio_devices(name);
  for (const BtAudioDevice& d : devices) send_bt_oneshot(d, kKsPropertyOneshotReconnect);
  return !devices.empty();
}
