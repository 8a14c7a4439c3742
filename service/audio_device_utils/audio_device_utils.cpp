/*
 * Answers questions about Windows audio endpoints, such as their data flow, names, effect
 * settings, hardware id and device type, from the machine model in platform::machine and from the
 * registry. Most queries first check the endpoint id's form, then look the endpoint up and read a
 * property or walk the device tree. Hardware ids come from a chain of sources, each tried only
 * when the one before found nothing, and the device type builds on that result before it turns to
 * parent, enumerator and jack data. Failures are mostly logged and returned as an empty or default
 * value, so callers cannot always tell them from missing data.
 */
#include "audio_device_utils.h"

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <regex>

#include "RegistryHelper.h"
#include "shared_state.h"
#include "logging/logging.h"
#include "platform/text.h"

namespace audio_device_utils {

namespace pm = platform::machine;

namespace {

// Ends in a backslash because the callers append "Render" or "Capture" directly, and then the
// endpoint's GUID.
constexpr const char* kMMDevicesRoot =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";
// Value name under an endpoint's FxProperties key. A DWORD of 1 means the enhancements are off.
constexpr const char* kDisableSysFx = "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5";
// The list form of the effect entry, read as a multi-string; kFxOne is the form that holds a
// single class id. An endpoint may have either, so the driver check looks at both.
constexpr const char* kFxList = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14";
constexpr const char* kFxOne = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6";
constexpr const char* kFormFactor = "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},0";
constexpr const char* kJackSubType = "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},8";
constexpr const char* kInterfaceName = "{026E516E-B814-414B-83CD-856D6FEF4822},2";
constexpr const char* kDeviceName = "{A45C254E-DF1C-4EFD-8020-67D146A850E0},14";
constexpr const char* kEnumeratorName = "{A45C254E-DF1C-4EFD-8020-67D146A850E0},24";
constexpr const char* kContainerHardwareId = "{B3F8FA53-0004-438E-9003-51A46E139BFC},39";
constexpr const char* kHdmiInterface = "{D1B9CC2A-F519-417F-91C9-55FA65481001}";
// An endpoint's node in the device tree is named by this prefix followed by the endpoint id. The
// code adds it to find the node and strips it to compare ids.
constexpr const char* kMMDevApiPrefix = "SWD\\MMDEVAPI\\";

// Windows error codes reported as "last error".
constexpr uint32_t kErrorNotFound = 1168;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorNoSuchDevinst = 0xE000020B;
// The CR_ codes are a number range of their own, apart from the last-error codes above. They are
// logged as they are and do not go through hresult_from_win32.
constexpr uint32_t kCrNoSuchDevnode = 0x0D;
constexpr uint32_t kCrBufferSmall = 0x1A;

// Longest text the endpoint-id test looks at: a real id has 55 characters,
// and a long client text must never reach the matcher (its recursion grows
// with the text).
constexpr size_t kMaxEndpointIdLength = 256;

// Keeps the low 16 bits and puts the Win32 facility above them: 13 becomes 0x8007000D, and
// 0xE000020B becomes 0x8007020B. Zero stays zero, so success is not turned into a failure.
HRESULT hresult_from_win32(uint32_t code) {
  return code == 0 ? 0 : int32_t((code & 0xFFFF) | 0x80070000u);
}

// Goes through unsigned char so that a byte from 0x80 up becomes 0x80 to 0xFF and not a
// sign-extended value. This maps bytes one to one and does not decode UTF-8; wide_utf8 does that.
std::wstring widen(const std::string& s) {
  std::wstring w;
  w.reserve(s.size());
  for (unsigned char c : s) w.push_back(wchar_t(c));
  return w;
}
// Keeps only the low byte of each character, so text above U+00FF does not survive. Endpoint ids
// and GUIDs are plain ASCII and pass unchanged.
std::string narrow(const std::wstring& s) {
  std::string n;
  n.reserve(s.size());
  for (wchar_t c : s) n.push_back(char(uint32_t(c) & 0xFF));
  return n;
}
std::wstring wide_utf8(const std::string& s) { return base::utf8_to_wide(s); }

bool iequal(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towupper(wint_t(a[i])) != std::towupper(wint_t(b[i]))) return false;
  return true;
}
bool iequal(const std::string& a, const std::string& b) { return iequal(widen(a), widen(b)); }

bool starts_with(const std::wstring& s, const wchar_t* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// The third number is the data flow, 0 or 1, and the GUID must follow in braces, with hex digits
// in either case. The pattern is built once, on first use, because compiling it for each check
// would be costly.
const std::regex& endpoint_pattern() {
  static const std::regex pattern(
      "^\\{0\\.0\\.(?:[01])\\.0{8}\\}\\.\\{[0-9A-Fa-f]{8}(?:-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\\}$",
      std::regex::ECMAScript | std::regex::optimize);
  return pattern;
}

const std::regex& guid_part_pattern() {
  static const std::regex pattern(
      "(\\{\\d+\\.\\d+\\.\\d+\\.\\d+\\}\\.(\\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
      "[0-9a-fA-F]{12}\\}))",
      std::regex::ECMAScript | std::regex::optimize);
  return pattern;
}

// Accepts the two spellings in use: VID&..._PID&... as Bluetooth ids have it, and VID_...&PID_...
// as USB ids have it. The vendor part may have any number of hex digits, the product part takes
// exactly four.
const std::wregex& vid_pid_pattern() {
  static const std::wregex pattern(
      L"(VID&[0-9a-fA-F]+_PID&[0-9a-fA-F]{4,4}|VID_[0-9a-fA-F]+&PID_[0-9a-fA-F]{4,4})",
      std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
  return pattern;
}

// Returns the first match without the text around it: USB\VID_1234&PID_5678&REV_0100 gives
// VID_1234&PID_5678. The result therefore starts with VID, which get_device_type relies on. No
// match gives an empty string.
std::wstring search_vid_pid(const std::wstring& text) {
  std::wsmatch m;
  if (std::regex_search(text, m, vid_pid_pattern())) return m.str(1);
  return {};
}

// The GUID with braces of a valid endpoint id.
std::string guid_of(const std::string& id) {
  // The whole id must match, and group 2 is the second braced part. An id that does not fit gives
  // an empty string, which would make a wrong registry path, so callers check the id first.
  std::smatch m;
  if (std::regex_match(id, m, guid_part_pattern())) return m.str(2);
  return {};
}

// IMMDeviceEnumerator::GetDevice.
HRESULT get_device(const std::string& id, MMDevice* out) {
  // The endpoint belongs to this machine object, so both are kept together in the result. When the
  // id is unknown the endpoint stays null and the call reports kENotFound.
  out->machine = pm::current();
  out->endpoint = pm::find_endpoint(*out->machine, id);
  return out->endpoint ? kSOk : kENotFound;
}

// The parent node's instance id as CM_Get_Parent and CM_Get_Device_IDW
// give it into a buffer of `capacity` characters; 0 or a CR_ code.
uint32_t parent_instance(const pm::Machine& m, const std::string& instance, size_t capacity,
                         std::string* parent) {
  const pm::Device* d = pm::find_device(m, instance);
  // A node without a parent and a parent name that leads to no node are treated alike.
  if (!d || d->parent.empty() || !pm::find_device(m, d->parent)) return kCrNoSuchDevnode;
  // The capacity includes the terminator, so 200 allows ids of up to 199 characters.
  if (d->parent.size() + 1 > capacity) return kCrBufferSmall;
  *parent = pm::find_device(m, d->parent)->instance_id;
  return 0;
}

// Size of a hardware-id list as the registry property holds it.
size_t multi_sz_bytes(const std::vector<std::string>& ids) {
  // Starts at one for the terminator that closes the list; each text then adds its length and its
  // own terminator. For "ab" and "c" that is 1 + 3 + 2 = 6 units, or 12 bytes. Callers compare
  // this with the buffer size they stand for.
  size_t units = 1;
  for (const std::string& s : ids) units += wide_utf8(s).size() + 1;
  return units * 2;
}

// Empty filters let everything through. The set holds pointers into its machine's device list, so
// they must not be used after that machine object is gone.
DeviceInfoSet open_set(bool present_only, const std::wstring& enumerator,
                       const std::string& device_class) {
  DeviceInfoSet set;
  set.machine = pm::current();
  for (const pm::Device& d : set.machine->devices) {
    if (present_only && !d.present) continue;
    if (!enumerator.empty()) {
      std::string e = d.enumerator;
      // Without a stored enumerator, the text before the first backslash of the instance id
      // serves: USB\VID_1234\5 belongs to USB. An id with no backslash is taken whole.
      if (e.empty()) e = d.instance_id.substr(0, d.instance_id.find('\\'));
      if (!iequal(wide_utf8(e), enumerator)) continue;
    }
    if (!device_class.empty() && !iequal(d.device_class, device_class)) continue;
    set.devices.push_back(&d);
  }
  return set;
}

// A text property read into a buffer of `bytes` bytes: nothing when it is
// missing or does not fit.
bool read_text(const std::string& value, size_t bytes, std::wstring* out) {
  if (value.empty()) return false;
  std::wstring w = wide_utf8(value);
  // Counts two bytes a character plus the terminator, so 512 bytes hold at most 255 characters.
  // Text that is too long is refused rather than cut, and the output is left as it was.
  if ((w.size() + 1) * 2 > bytes) return false;
  *out = std::move(w);
  return true;
}

// Pairs co_uninitialize with a successful co_initialize only; a failed one must not be undone.
// Declare it before any device object, since locals are destroyed in reverse order and COM should
// be left last.
struct ComScope {
  ComScope() : hr(pm::co_initialize()) {}
  ~ComScope() {
    if (hr >= 0) pm::co_uninitialize();
  }
  long hr;
};

}  // namespace

// ---------------------------------------------------------------------------
// Endpoint identity and properties

bool is_valid_endpoint_id(const std::string& id) {
  if (id.size() > kMaxEndpointIdLength) return false;
  return std::regex_match(id, endpoint_pattern());
}

// Looks at the prefix alone: 0 is render, 1 is capture, and 2 stands for neither. It does not
// check the GUID, so callers that need a full id test it separately.
int get_dataflow_from_endpoint(const std::string& id) {
  if (id.rfind("{0.0.0.00000000}", 0) == 0) return 0;
  if (id.rfind("{0.0.1.00000000}", 0) == 0) return 1;
  SVC_LOGA(LS_ERROR, "get_dataflow_from_endpoint", "wrong endpoint format");
  return 2;
}

std::string get_default_dev_endpointid(int flow) {
  ComScope com;
  if (com.hr < 0) {
    SVC_LOGA(LS_ERROR, "get_default_dev_endpointid", "Failed to CoInitializeEx. HRESULT: %d",
             int(com.hr));
    return {};
  }
  const std::string id = pm::default_endpoint(flow, 0);
  if (id.empty()) {
    SVC_LOGA(LS_ERROR, "get_default_dev_endpointid", "failed with %u", kErrorNotFound);
    return {};
  }
  SVC_LOGA(LS_INFO, "get_default_dev_endpointid", "get_default_dev_endpointid %s", id.c_str());
  return id;
}

std::vector<std::string> enum_endpoints_from_registry(int flow) {
  std::vector<std::pair<const char*, const char*>> branches;
  if (flow == 0) {
    branches = {{"Render", "{0.0.0.00000000}."}};
  } else if (flow == 1) {
    branches = {{"Capture", "{0.0.1.00000000}."}};
  } else {
    // Any other flow value lists both branches, render first.
    branches = {{"Render", "{0.0.0.00000000}."}, {"Capture", "{0.0.1.00000000}."}};
  }
  std::vector<std::string> out;
  // The subkey names are the bare endpoint GUIDs. The prefix of the branch turns each into a full
  // endpoint id, such as {0.0.1.00000000}. plus the GUID for capture. Devices that are not active
  // are not filtered out here.
  for (auto [branch, prefix] : branches)
    for (const std::string& name : RegistryHelper::enumSubKeys(std::string(kMMDevicesRoot) + branch))
      out.push_back(prefix + narrow(wide_utf8(name)));
  return out;
}

// Returns 0 only when the switch is a DWORD of exactly 1. A bad id, a missing key or value, a
// failed read, another type and any other number all give 1, because enhancements count as on
// until they are switched off.
int get_audio_enhancement(const std::string& id) {
  static constexpr const char* kTag = "get_audio_enhancement";
  if (!is_valid_endpoint_id(id)) {
    SVC_LOGA(LS_WARNING, kTag, "invaild endpoint");
    return 1;
  }
  const std::string guid = guid_of(id);
  SVC_LOGA(LS_INFO, kTag, "check %s", id.c_str());
  // The switch lives in the branch of the endpoint's own data flow: a render
  // endpoint read from the capture branch would always look enhanced.
  const char* branch = get_dataflow_from_endpoint(id) == 0 ? "Render\\" : "Capture\\";
  const std::string key = std::string(kMMDevicesRoot) + branch + guid + "\\FxProperties";
  if (!RegistryHelper::keyExists(key) || !RegistryHelper::valueExists(key, kDisableSysFx))
    return 1;
  {
    platform::reg::Key root = platform::reg::kNullKey;
    const std::string sub = RegistryHelper::splitKey(key, &root);
    platform::reg::Key k = platform::reg::kNullKey;
    if (platform::reg::open_key(root, sub, platform::reg::kRead, &k) != platform::reg::kSuccess)
      return 1;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    const auto st = platform::reg::get_value(k, kDisableSysFx, &type, &data);
    // Closed before the result is tested, so that the early return below does not leak the key.
    platform::reg::close_key(k);
    if (st != platform::reg::kSuccess || type != platform::reg::kDword || data.size() != 4) return 1;
    // Puts the little-endian registry bytes together: 01 00 00 00 gives 1. The size test above
    // makes the four reads valid.
    const uint32_t v = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                       uint32_t(data[3]) << 24;
    if (v == 1) {
      SVC_LOGA(LS_INFO, kTag, "%s audio enhencement disabled", guid.c_str());
      return 0;
    }
    if (v == 0) SVC_LOGA(LS_INFO, kTag, "%s audio enhencement enabled", guid.c_str());
    return 1;
  }
}

int get_audio_enhancement_w(const std::wstring& id) { return get_audio_enhancement(narrow(id)); }

namespace {
// The COM steps shared by the form-factor and friendly-name queries.
bool read_endpoint_property(const char* tag, const std::string& id, const char* key,
                            pm::PropValue* value) {
  ComScope com;  // carries on when the thread is in another apartment
  MMDevice device;
  if (get_device(id, &device) < 0) {
    SVC_LOGA(LS_ERROR, tag, "failed with %u", kErrorNotFound);
    return false;
  }
  *value = pm::endpoint_property(*device.endpoint, key);
  return true;
}
}  // namespace

// Form factor 5 is the headset value of the Windows endpoint form factors. A property of another
// kind is not read as a number and gives false.
bool is_headset_by_formfactor(const std::string& id) {
  if (!is_valid_endpoint_id(id)) {
    SVC_LOGA(LS_WARNING, "is_headset_by_formfactor", "invalid endpint");
    return false;
  }
  pm::PropValue v;
  if (!read_endpoint_property("is_headset_by_formfactor", id, kFormFactor, &v)) return false;
  return v.kind == pm::PropValue::kUInt32 && v.number == 5;
}

std::wstring get_friendly_name_from_endpoint(const std::string& id) {
  static constexpr const char* kTag = "get_friendly_name_from_endpoint";
  if (!is_valid_endpoint_id(id)) {
    SVC_LOGA(LS_WARNING, kTag, "invalid endpint");
    return {};
  }
  pm::PropValue v;
  if (!read_endpoint_property(kTag, id, kInterfaceName, &v)) return {};
  if (v.kind != pm::PropValue::kText) return {};
  const std::wstring name = wide_utf8(v.text);
  SVC_LOGW(LS_INFO, kTag, L"friendly name %s", name.c_str());
  return name;
}

// Reads the full device name and keeps the part before the first bracket: "Headset (Buds)" gives
// "Headset " with its trailing space. A name without a bracket is returned whole, because find
// then gives npos.
std::wstring get_friendly_name_from_endpointv2(const std::string& id) {
  static constexpr const char* kTag = "get_friendly_name_from_endpointv2";
  if (!is_valid_endpoint_id(id)) {
    SVC_LOGA(LS_WARNING, kTag, "invalid endpint");
    return {};
  }
  pm::PropValue v;
  if (!read_endpoint_property(kTag, id, kDeviceName, &v)) return {};
  if (v.kind != pm::PropValue::kText) return {};
  const std::wstring name = wide_utf8(v.text);
  SVC_LOGW(LS_INFO, kTag, L"friendly name %s", name.c_str());
  return name.substr(0, name.find(L'('));
}

// The result is grouped by enumerator in the order given here, with the devices of each in machine
// order.
std::vector<AudioBusDevice> list_audio_bus_devices() {
  std::vector<AudioBusDevice> all;
  for (const wchar_t* e : {L"HDAUDIO", L"ACP", L"INTELAUDIO", L"ADCM"}) {
    std::vector<AudioBusDevice> part = get_devices_by_enumerator(e);
    for (AudioBusDevice& d : part) all.push_back(std::move(d));
  }
  return all;
}

std::vector<AudioBusDevice> get_devices_by_enumerator(const std::wstring& enumerator) {
  std::vector<AudioBusDevice> out;
  if (enumerator.empty()) {
    SVC_LOGW(LS_ERROR, "get_devices_by_enumerator", L"failed SetupDiGetClassDevsW: %s",
             enumerator.c_str());
    return out;
  }
  const DeviceInfoSet set = open_set(true, enumerator, {});
  for (DeviceInfo d : set.devices) {
    AudioBusDevice dev;
    // The description stands in when the friendly name is missing or too long for the buffer. If
    // neither can be read, the name stays empty and the device is still listed.
    if (!read_text(d->friendly_name, 512, &dev.name)) read_text(d->description, 512, &dev.name);
    dev.hardware_ids = get_device_hardware_ids(set, d);
    // On the ACP bus only devices whose first hardware id names DEVTYPE_0002 are kept. A device
    // with no readable hardware ids passes, as there is nothing to test, and the test for empty
    // must come before front().
    if (enumerator == L"ACP" && !dev.hardware_ids.empty() &&
        dev.hardware_ids.front().find(L"DEVTYPE_0002") == std::wstring::npos)
      continue;
    out.push_back(std::move(dev));
  }
  return out;
}

// Works from the device pointer alone. A null device, an empty list and a list over 8192 bytes all
// give an empty result, so the caller sees no partial list.
std::vector<std::wstring> get_device_hardware_ids(const DeviceInfoSet&, DeviceInfo device) {
  std::vector<std::wstring> ids;
  if (!device || device->hardware_ids.empty() || multi_sz_bytes(device->hardware_ids) > 8192)
    return ids;
  for (const std::string& s : device->hardware_ids)
    if (!s.empty()) ids.push_back(wide_utf8(s));
  return ids;
}

bool is_qorvak_driver_installed_correctly(const std::string& id) {
  static constexpr const char* kTag = "is_qorvak_driver_installed_correctly";
  if (!is_valid_endpoint_id(id)) {
    SVC_LOGA(LS_WARNING, kTag, "invaild endpoint");
    return false;
  }
  // The flow picks both the registry branch and the class id whose ",100" value is looked for, so
  // the two must stay in step.
  const bool capture = get_dataflow_from_endpoint(id) == 1;
  const std::string clsid = capture ? kCaptureApoClsid : kDownlinkApoClsid;
  const std::string key = std::string(kMMDevicesRoot) + (capture ? "Capture\\" : "Render\\") +
                          guid_of(id) + "\\FxProperties";
  bool result = false;
  // The value name is also tried in lower case, so that either spelling of the class id is found.
  std::string lower = clsid;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (RegistryHelper::valueExists(key, clsid + ",100") ||
      RegistryHelper::valueExists(key, lower + ",100")) {
    SVC_LOGA(LS_INFO, kTag, "%s,100 exist", clsid.c_str());
    result = true;
  }
  // The second source is the effect entries themselves. Here either class id counts, whatever the
  // endpoint's flow, and the comparison is exact, case included. This step can only turn the
  // result to true; it does not undo the finding above.
  if (RegistryHelper::valueExists(key, kFxList) || RegistryHelper::valueExists(key, kFxOne)) {
    std::vector<std::string> entries = RegistryHelper::readMultiValue(key, kFxList);
    entries.push_back(RegistryHelper::readValue(key, kFxOne));
    for (const std::string& e : entries)
      if (e == kCaptureApoClsid || e == kDownlinkApoClsid) result = true;
  }
  return result;
}

// Goes by way of UTF-8, so the ANSI decoding is done in one place and the second step only changes
// the encoding.
std::u16string ansi_to_wide(const std::string& text) {
  return platform::utf8_to_utf16(platform::ansi_to_utf8(text));
}

// ---------------------------------------------------------------------------
// Endpoint to hardware id

HRESULT GetHardwareIdFromInstance(const DeviceInfoSet& set, const std::wstring& instance_id,
                                  std::vector<std::wstring>* ids, uint32_t buffer_bytes) {
  static constexpr const char* kTag = "GetHardwareIdFromInstance";
  const pm::Device* d = nullptr;
  for (DeviceInfo candidate : set.devices)
    if (iequal(wide_utf8(candidate->instance_id), instance_id)) d = candidate;
  if (!d) {
    SVC_LOGW(LS_ERROR, kTag, L"SetupDiOpenDeviceInfo(%s) failed: %u", instance_id.c_str(),
             kErrorNoSuchDevinst);
    return hresult_from_win32(kErrorNoSuchDevinst);
  }
  uint32_t error = 0;
  if (d->hardware_ids.empty())
    error = kErrorInvalidData;
  else if (multi_sz_bytes(d->hardware_ids) > buffer_bytes)
    error = kErrorInsufficientBuffer;
  if (error) {
    SVC_LOGW(LS_ERROR, kTag, L"SetupDiGetDeviceRegistryProperty(%s) failed: %u",
             instance_id.c_str(), error);
    return hresult_from_win32(error);
  }
  ids->clear();
  for (const std::string& s : d->hardware_ids) ids->push_back(wide_utf8(s));
  return kSOk;
}

// Builds the endpoint's instance id from the prefix and looks up its parent in the same machine
// object. A missing node, a missing parent and an overlong id all give an empty string.
std::wstring get_device_parentid(const MMDevice* device) {
  if (!device || !device->endpoint || !device->machine) {
    SVC_LOGA(LS_WARNING, "get_device_parentid", "invaild device");
    return {};
  }
  std::string parent;
  if (parent_instance(*device->machine, kMMDevApiPrefix + device->endpoint->id, 200, &parent) != 0)
    return {};
  const std::wstring w = wide_utf8(parent);
  SVC_LOGW(LS_INFO, "get_device_parentid", L"parent id: %s", w.c_str());
  return w;
}

namespace {

// The SetupAPI way of get_hid_from_endpoint.
std::wstring hid_by_device_tree(const std::string& id) {
  static constexpr const char* kTag = "get_hid_from_endpoint";
  ComScope com;
  MMDevice device;
  if (HRESULT hr = get_device(id, &device); hr < 0) {
    SVC_LOGA(LS_ERROR, kTag, "GetDevice failed: 0x%08X", uint32_t(hr));
    return {};
  }
  const std::string endpoint_id = device.endpoint->id;
  SVC_LOGA(LS_INFO, kTag, "Audio Endpoint Instance ID: %s", endpoint_id.c_str());
  // Devices that are not present are included, so an unplugged endpoint can still be resolved.
  const DeviceInfoSet set = open_set(false, {}, {});
  const pm::Device* found = nullptr;
  for (DeviceInfo d : set.devices) {
    if (d->instance_id.size() + 1 > 200) continue;
    const std::string& inst = d->instance_id;
    // Removes the prefix only where it stands at the start; other instance ids are compared whole
    // and so do not match an endpoint id. The comparison that follows ignores case.
    const std::string rest =
        inst.rfind(kMMDevApiPrefix, 0) == 0 ? inst.substr(std::strlen(kMMDevApiPrefix)) : inst;
    if (iequal(rest, endpoint_id)) {
      found = d;
      break;
    }
  }
  if (!found) {
    SVC_LOGA(LS_ERROR, kTag, "Matching device not found in SetupAPI enumeration");
    return {};
  }
  SVC_LOGA(LS_INFO, kTag, "Found matching SetupAPI Instance ID: %s", found->instance_id.c_str());

  std::string parent;
  // Tested apart from parent_instance so that the log tells a missing parent from a failed id
  // read. After this test, the call below can fail only because the id is too long.
  if (const pm::Device* d = pm::find_device(*set.machine, found->instance_id);
      !d || d->parent.empty() || !pm::find_device(*set.machine, d->parent)) {
    SVC_LOGA(LS_ERROR, kTag, "CM_Get_Parent failed: 0x%08X", kCrNoSuchDevnode);
    return {};
  }
  if (uint32_t cr = parent_instance(*set.machine, found->instance_id, 200, &parent); cr != 0) {
    SVC_LOGA(LS_ERROR, kTag, "CM_Get_Device_IDW failed: 0x%08X", cr);
    return {};
  }
  SVC_LOGA(LS_INFO, kTag, "Parent Device Instance ID: %s", parent.c_str());
  std::vector<std::wstring> ids;
  if (GetHardwareIdFromInstance(set, wide_utf8(parent), &ids, 2048) < 0 || ids.empty()) {
    SVC_LOGA(LS_ERROR, kTag, "Failed to get parent's hardware ID.");
    return {};
  }
  std::wstring kept = ids.front();
  SVC_LOGW(LS_INFO, kTag, L"Parent Device Hardware IDs: %s", kept.c_str());

  // For this hands-free audio node the id names the driver and not the headset, and it holds no
  // vendor or product number. The node one level up is asked instead, and its first hardware id
  // replaces this one.
  if (iequal(kept, std::wstring(L"BTHHFENUM\\BthHFPAudio"))) {
    SVC_LOGA(LS_INFO, kTag,
             "Detected default Bluetooth headset hardware ID, retrieving parent's parent device...");
    std::string grand;
    const pm::Device* p = pm::find_device(*set.machine, parent);
    if (!p || p->parent.empty() || !pm::find_device(*set.machine, p->parent)) {
      SVC_LOGA(LS_ERROR, kTag, "CM_Get_Parent (parent's parent) failed: 0x%08X", kCrNoSuchDevnode);
      return {};
    }
    if (uint32_t cr = parent_instance(*set.machine, parent, 200, &grand); cr != 0) {
      SVC_LOGA(LS_ERROR, kTag, "CM_Get_Device_IDW (parent's parent) failed: 0x%08X", cr);
      return {};
    }
    SVC_LOGA(LS_INFO, kTag, "Parent's Parent Device Instance ID: %s", grand.c_str());
    if (GetHardwareIdFromInstance(set, wide_utf8(grand), &ids, 2048) < 0 || ids.empty()) {
      SVC_LOGA(LS_ERROR, kTag, "Failed to get parent's parent's hardware ID.");
      return {};
    }
    kept = ids.front();
    SVC_LOGW(LS_INFO, kTag, L"Parent's Parent Device Hardware IDs: %s", kept.c_str());
  }

  // Upper case is needed because the texts below are searched exactly. They name built-in audio
  // hardware, which gets one fixed id; anything else is reduced to its VID and PID part, or to an
  // empty string.
  const std::wstring up = ToUpperW(kept);
  for (const wchar_t* internal : {L"HDAUDIO\\FUNC_01&VEN_10EC",
                                  L"LINKTYPE_02&DEVTYPE_00&VEN_8086&DEV_AE20", L"ACP\\DEVTYPE_0002"})
    if (up.find(internal) != std::wstring::npos) return kInternalHardwareId;
  return search_vid_pid(up);
}

}  // namespace

// Tries three sources in order: the endpoint's own property, the device tree, and last a
// comparison of names. The name match is the weakest evidence, so it runs only when the others
// gave nothing.
std::wstring get_hid_from_endpoint(std::string id) {
  static constexpr const char* kTag = "get_hid_from_endpoint";
  if (!is_valid_endpoint_id(id)) {
    SVC_LOGA(LS_WARNING, kTag, "invalid endpint %s", id.c_str());
    return {};
  }
  const std::wstring wide_id = widen(id);
  SVC_LOGW(LS_INFO, kTag, L"get_hid_from_endpoint %s", wide_id.c_str());
  std::wstring result;
  {
    // This block ends the COM scope and drops the device before the fallbacks start, which open
    // scopes of their own.
    ComScope com;
    MMDevice device;
    if (HRESULT hr = get_device(id, &device); hr < 0) {
      SVC_LOGA(LS_ERROR, kTag, "Failed to get device. HRESULT: %d", int(hr));
    } else {
      const pm::PropValue v = pm::endpoint_property(*device.endpoint, kContainerHardwareId);
      if (v.kind == pm::PropValue::kText) {
        result = search_vid_pid(wide_utf8(v.text));
        if (!result.empty()) SVC_LOGW(LS_INFO, kTag, L"hid %s", result.c_str());
      }
    }
  }
  if (result.empty()) result = hid_by_device_tree(id);
  if (result.empty()) {
    const NameMatch bt = get_hid_by_friendly_name(kDevClassBluetooth, id);
    const NameMatch usb = get_hid_by_friendly_name(kDevClassUsb, id);
    // The longer name match wins, and on equal lengths the USB result is taken.
    result = bt.length > usb.length ? bt.hardware_id : usb.hardware_id;
  }
  SVC_LOGW(LS_INFO, kTag, L"hid %s", result.c_str());
  return result;
}

// Picks the present device of the class whose friendly name shares the longest start with the
// endpoint's name, ignoring case. "Qorvak Buds Stereo" and "Qorvak Buds Hands-Free" share "qorvak
// buds ", so the length is 12.
NameMatch get_hid_by_friendly_name(const std::string& device_class, std::string id) {
  NameMatch result;
  const DeviceInfoSet set = open_set(true, {}, device_class);
  for (DeviceInfo d : set.devices) {
    if (d->instance_id.size() + 1 > 260) continue;
    std::wstring bus;
    // The bus description is a filter only: a device without one is skipped, and its text is not
    // used.
    if (!read_text(d->bus_reported_description, 8192, &bus)) continue;
    std::wstring candidate;
    if (!d->hardware_ids.empty() && multi_sz_bytes(d->hardware_ids) <= 8192)
      candidate = search_vid_pid(wide_utf8(d->hardware_ids.front()));
    std::wstring friendly;
    if (!read_text(d->friendly_name, 8192, &friendly)) continue;
    const std::wstring endpoint_name = get_friendly_name_from_endpoint(id);
    const int32_t length =
        int32_t(CommonPrefix(ToLowerW(friendly), ToLowerW(endpoint_name)).size());
    // Strictly greater, so the first of several equal matches is kept.
    if (length > result.length) {
      result.length = length;
      result.hardware_id = candidate;
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Device-type classification

HRESULT get_pin_factory(const MMDevice* device, std::unique_ptr<Part>* part) {
  // A bad device gives kSFalse, which is a success code in COM terms. Callers must compare with
  // kSOk, as a test for a negative value would miss it and leave the part null.
  if (!device || !device->endpoint) {
    SVC_LOGA(LS_WARNING, "get_pin_factory", "invalid pMMdevice");
    return kSFalse;
  }
  // Every endpoint of the simulated machine has one connector leading to
  // the adapter's part.
  *part = std::make_unique<Part>(Part{device->machine, device->endpoint});
  return kSOk;
}

HRESULT GetKsJackDescription(const MMDevice* device, const Part* part, uint32_t& type) {
  static constexpr const char* kTag = "GetKsJackDescription";
  if (!device || !device->endpoint || !part || !part->endpoint) {
    SVC_LOGA(LS_WARNING, kTag, "invalid device or part");
    return kSFalse;
  }
  // Set before the jack data is read, so every later return that decides nothing leaves a defined
  // type behind.
  type = kDeviceTypeUnclassified;
  const pm::Endpoint& e = *part->endpoint;
  // No jack data at all is an error, as if the interface were not offered. An empty list is a
  // success whose type stays unclassified.
  if (!e.jacks) {
    SVC_LOGA(LS_ERROR, kTag, "IKsJackDescription not supported");
    return kENoInterface;
  }
  if (e.jacks->empty()) {
    SVC_LOGA(LS_ERROR, kTag, "IKsJackDescription says there are no jacks");
    return kSOk;
  }
  // Only the first jack is looked at. Connection type 1 settles the answer by itself, without the
  // form factor, the location or the jack subtype.
  const pm::Jack& jack = e.jacks->front();
  if (jack.connection_type == 1) {
    type = 1;
  } else {
    const pm::PropValue ff = pm::endpoint_property(*device->endpoint, kFormFactor);
    if (ff.kind != pm::PropValue::kUInt32) {
      SVC_LOGA(LS_ERROR, kTag, "PKEY_AudioEndpoint_FormFactor vtype error");
      return kSOk;
    }
    const uint32_t form = ff.number;
    const uint32_t geo = jack.geometric_location;
    switch (jack.general_location) {
      case 0:
        // For the primary box, location 14 with form 1 gives type 0, and the same location with
        // form 9 gives 4. Location 2 with form 1 matches neither test and falls to 1.
        if ((geo == 14 || geo == 9) && (form == 4 || form == 1)) {
          type = 0;
          SVC_LOGA(LS_INFO, kTag,
                   "QORVAK::DeviceType::DEV_TYPE_Unknown:eGeoLocNotApplicable or "
                   "eGeoLocInsideMobileLid");
        } else if (form == 9) {
          type = 4;
          SVC_LOGA(LS_INFO, kTag, "HDMI in eGenLocPrimaryBox");
        } else {
          type = 1;
          SVC_LOGA(LS_INFO, kTag,
                   "QORVAK::DeviceType::DEV_TYPE_3Point5mm:eGenLocPrimaryBox other geolocation");
        }
        break;
      case 1:
        type = 0;
        SVC_LOGA(LS_INFO, kTag, "QORVAK::DeviceType::DEV_TYPE_Unknown:eGenLocInternal");
        break;
      case 2:
        // Other locations in this group leave the type unclassified.
        if (geo == 11) type = 4;
        break;
      case 3:
        if (geo != 14) {
          type = 1;
          SVC_LOGA(LS_INFO, kTag,
                   "QORVAK::DeviceType::DEV_TYPE_3Point5mm:eGenLocOther not eGeoLocNotApplicable");
        }
        break;
      default:
        break;
    }
    // Runs after the switch so that an HDMI subtype overrides what the location suggested. The
    // GUID is compared without regard to case.
    const pm::PropValue sub = pm::endpoint_property(*device->endpoint, kJackSubType);
    if (sub.kind == pm::PropValue::kText && iequal(sub.text, std::string(kHdmiInterface))) type = 4;
  }
  SVC_LOGA(LS_INFO, kTag, "device_type = %d", int(type));
  return kSOk;
}

// Asks the most specific source first and stops at the first answer: hardware id, parent node,
// enumerator name, jack description. The results are 2 for Bluetooth and 3 for USB; other values
// come from the jack step. False means the device could not be examined, and the type is then not
// to be used.
bool get_device_type(const std::string& id, uint32_t& type) {
  static constexpr const char* kTag = "get_device_type";
  if (!is_valid_endpoint_id(id)) {
    SVC_LOGA(LS_WARNING, kTag, "invalid endpint %s", id.c_str());
    return false;
  }
  SVC_LOGA(LS_INFO, kTag, "get_device_type %s", id.c_str());
  // Put in upper case because starts_with is exact. The character after VID tells the buses apart:
  // & is the Bluetooth form and _ the USB form. An empty id matches neither and goes on to the
  // steps below.
  const std::wstring hid = ToUpperW(get_hid_from_endpoint(id));
  if (starts_with(hid, L"VID&")) {
    type = 2;
    SVC_LOGA(LS_INFO, kTag, "BT:start with VID&");
    return true;
  }
  if (starts_with(hid, L"VID_")) {
    type = 3;
    SVC_LOGA(LS_INFO, kTag, "USB:start with VID_");
    return true;
  }
  ComScope com;
  // A failed COM start ends the query here, whereas the property helpers carry on.
  if (com.hr < 0) {
    SVC_LOGA(LS_ERROR, kTag, "Failed CoInitializeEx: hr = 0x%08x", uint32_t(com.hr));
    return false;
  }
  MMDevice device;
  if (HRESULT hr = get_device(id, &device); hr < 0) {
    SVC_LOGA(LS_ERROR, kTag, "Couldn't get device: hr = 0x%08x", uint32_t(hr));
    return false;
  }
  const std::wstring parent = ToUpperW(get_device_parentid(&device));
  if (starts_with(parent, L"BTHENUM") || starts_with(parent, L"BTHHFENUM")) {
    type = 2;
    SVC_LOGA(LS_INFO, kTag, "BT:parentid start with BTHENUM");
    return true;
  }
  if (starts_with(parent, L"USB")) {
    type = 3;
    SVC_LOGA(LS_INFO, kTag, "USB:parentid start with USB");
    return true;
  }
  const pm::PropValue en = pm::endpoint_property(*device.endpoint, kEnumeratorName);
  if (en.kind == pm::PropValue::kText) {
    const std::wstring name = wide_utf8(en.text);
    SVC_LOGW(LS_VERBOSE, kTag, L"enumrator name :%s", name.c_str());
    const std::wstring up = ToUpperW(name);
    // The names are searched anywhere in the text, and Bluetooth is tested before USB, so a name
    // that holds both counts as Bluetooth.
    if (up.find(L"BT") != std::wstring::npos ||
        up.find(L"{2101C4C0-2C15-4035-A0D0-EEC3C2277B11}") != std::wstring::npos ||
        up.find(L"BTHENUM") != std::wstring::npos || up.find(L"BTHHFENUM") != std::wstring::npos) {
      type = 2;
      SVC_LOGA(LS_INFO, kTag, "BT:enumrator bt");
      return true;
    }
    if (up.find(L"USB") != std::wstring::npos) {
      type = 3;
      SVC_LOGA(LS_INFO, kTag, "USB:enumrator USB");
      return true;
    }
  }
  std::unique_ptr<Part> part;
  // Any result but kSOk ends the query, so kSFalse is caught as well and the part is valid below.
  if (HRESULT hr = get_pin_factory(&device, &part); hr != kSOk) {
    SVC_LOGA(LS_INFO, kTag, "get_pin_factory failed %d", int(hr));
    return false;
  }
  // A failure here is only logged. The type was already set to unclassified by then, so the
  // function still returns true with a defined value.
  if (HRESULT hr = GetKsJackDescription(&device, part.get(), type); hr < 0)
    SVC_LOGA(LS_INFO, kTag, "GetKsJackDescription failed %d", int(hr));
  part.reset();
  const std::string text = DeviceTypeToString(QORVAK::DeviceType(type));
  SVC_LOGA(LS_INFO, kTag, "return device type %s", text.c_str());
  return true;
}

}  // namespace audio_device_utils
