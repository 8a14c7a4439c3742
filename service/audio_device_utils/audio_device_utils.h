// The service's endpoint utilities: endpoint identity and properties, the
// hardware id behind an endpoint and the endpoint's connection type.
//
// Every operation asks the machine afresh (Core Audio, the device tree and
// the registry) and caches nothing; none throws: a failure is a log line and
// the neutral result (empty text, false, empty list, 2 for a flow, 1 for the
// enhancement switch, 255 for a type). Endpoint ids are narrow ASCII text;
// wide results are std::wstring as elsewhere in the service, UTF-16 text
// (ansi_to_wide) is std::u16string.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/helpers.h"
#include "platform/machine.h"

namespace audio_device_utils {

using HRESULT = int32_t;
constexpr HRESULT kSOk = 0;
constexpr HRESULT kSFalse = 1;
constexpr HRESULT kENoInterface = int32_t(0x80004002);
constexpr HRESULT kENotFound = int32_t(0x80070490);

// The value callers set before classifying: not classified.
constexpr uint32_t kDeviceTypeUnclassified = 255;

// The APO class ids of the system.
inline constexpr const char* kCaptureApoClsid = "{0099058B-5D54-4EDF-944D-E8187363997A}";
inline constexpr const char* kDownlinkApoClsid = "{001897D5-ADD1-4C31-90FD-34B06B8E7EE4}";
// The internal pseudo hardware id.
inline constexpr const wchar_t* kInternalHardwareId = L"{00000000-0000-0000-FFFF-FFFFFFFFFFFF}";
// Device classes searched by name.
inline constexpr const char* kDevClassBluetooth = "{E0CBF06C-CD8B-4647-BB8A-263B43F0F974}";
inline constexpr const char* kDevClassUsb = "{36FC9E60-C465-11CF-8056-444553540000}";

struct AudioBusDevice {
  std::vector<std::wstring> hardware_ids;
  std::wstring name;
};

// A Core Audio device (IMMDevice) of the simulated machine.
struct MMDevice {
  std::shared_ptr<const platform::machine::Machine> machine;
  const platform::machine::Endpoint* endpoint = nullptr;
};
// The part on the adapter's side of an endpoint's connector.
struct Part {
  std::shared_ptr<const platform::machine::Machine> machine;
  const platform::machine::Endpoint* endpoint = nullptr;
};
// A SetupAPI device-information set and one of its entries.
struct DeviceInfoSet {
  std::shared_ptr<const platform::machine::Machine> machine;
  std::vector<const platform::machine::Device*> devices;
};
using DeviceInfo = const platform::machine::Device*;

// ---- endpoint identity and properties
bool is_valid_endpoint_id(const std::string& id);
int get_dataflow_from_endpoint(const std::string& id);
std::string get_default_dev_endpointid(int flow);
std::vector<std::string> enum_endpoints_from_registry(int flow);
int get_audio_enhancement(const std::string& id);
int get_audio_enhancement_w(const std::wstring& id);
bool is_headset_by_formfactor(const std::string& id);
std::wstring get_friendly_name_from_endpoint(const std::string& id);
std::wstring get_friendly_name_from_endpointv2(const std::string& id);
std::vector<AudioBusDevice> list_audio_bus_devices();
std::vector<AudioBusDevice> get_devices_by_enumerator(const std::wstring& enumerator);
std::vector<std::wstring> get_device_hardware_ids(const DeviceInfoSet& set, DeviceInfo device);
bool is_qorvak_driver_installed_correctly(const std::string& id);
std::u16string ansi_to_wide(const std::string& text);

// ---- endpoint to hardware id
struct NameMatch {
  std::wstring hardware_id;
  int32_t length = 0;
};
std::wstring get_hid_from_endpoint(std::string id);
NameMatch get_hid_by_friendly_name(const std::string& device_class, std::string id);
// The device's hardware-id list (only when it fits buffer_bytes as a
// NUL-separated UTF-16 list), or the failure as an HRESULT.
HRESULT GetHardwareIdFromInstance(const DeviceInfoSet& set, const std::wstring& instance_id,
                                  std::vector<std::wstring>* ids, uint32_t buffer_bytes);
std::wstring get_device_parentid(const MMDevice* device);

// ---- device-type classification
bool get_device_type(const std::string& id, uint32_t& type);
HRESULT get_pin_factory(const MMDevice* device, std::unique_ptr<Part>* part);
HRESULT GetKsJackDescription(const MMDevice* device, const Part* part, uint32_t& type);

}  // namespace audio_device_utils
