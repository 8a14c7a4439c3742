// The simulated machine: Core Audio (enumerator, devices, property stores,
// default endpoints, endpoint volume), the device topology's jack
// description and the SetupAPI/CfgMgr device tree, described by
// $QORVAK_ROOT/machine.json.
//
// Every query sees the current file: it is parsed again when its
// modification time, size or inode changes (a stat per query, never a parse
// per query). The volume calls run on the audio thread every buffer and look
// at the file at most once a millisecond.
//
// machine.json members (every member optional):
//   "endpoints": [ {
//     "id":             "{0.0.F.00000000}.{GUID}" (F 0 render, 1 capture)
//     "state":          1 active, 2 disabled, 4 not present, 8 unplugged
//     "name":           the endpoint's own friendly name
//     "interface_name": the adapter interface's friendly name
//     "form_factor":    unsigned number (1 speakers, 4 microphone, 5 headset, ...)
//     "enumerator":     bus enumerator name of the endpoint's device
//     "parent":         instance id of the device node above the endpoint's
//                       own node "SWD\MMDEVAPI\<id>"
//     "container":      container id text
//     "jacks":          absent: the driver offers no jack interface; [] no
//                       jacks; else [ { "connection_type", "general_location",
//                       "geometric_location" (numbers), "subtype" (GUID text,
//                       the endpoint's jack subtype; read from the first jack) } ]
//     "properties":     { "{fmtid},pid": value } further property values; a
//                       string is a wide text, a non-negative integer an
//                       unsigned 32-bit value, anything else a value of
//                       another type
//     "volume":         { "level_db", "min_db", "max_db", "step_db",
//                       "mute" (default false), "scalar" (answered as
//                       written in place of the one the level gives) }
//     "fx_properties":  { "name": value } written into the endpoint's
//                       FxProperties key: number DWORD, string SZ, list of
//                       strings MULTI_SZ
//     "ks_filters":     [ device id of the kernel-streaming filter each
//                       connector of the endpoint is connected to ]
//     "connector_ids":  [ part local id of each connector (both of its ends);
//                       absent: connector i has local id i ]
//     "ks_properties":  [ { "set" (GUID text), "id" (number), "pin" (number;
//                       absent: a request without a pin), "data" (hex) } ]
//                       what the endpoint's own kernel-streaming control
//                       answers to a get request
//     "wav":            the endpoint's audio, a WAV file: an absolute path,
//                       or one relative to the folder of machine.json
//     "mix_format":     { "bits": 16|32, "channels" } the shared-mode format
//                       (default: the file's channels as 32-bit float)
//     "period_ms":      device period and packet length (default 10)
//     "packet_script":  [ { "packet" (0-based), "frames", "flags", "fail":
//                       "GetBuffer"|"GetNextPacketSize"|"ReleaseBuffer" } ]
//                       what a client's packet n differs in (platform/wasapi.h)
//   } ]
//   "display":  "on" (default), "off" or "dimmed": the console display state
//   "containers": [ { "id" (GUID text), "name" } ] the device containers
//   "defaults": { "render"|"capture": { "console"|"multimedia"|"communications": id } }
//   "devices":  [ { "instance_id", "parent", "hardware_ids": [..], "friendly_name",
//                   "description", "bus_reported_description", "class" (GUID text),
//                   "enumerator", "present" (default true), "problem_code" } ]
//   "usb":      { "hubs": [ { "path", "ports" (port count), "present" (default true),
//                             "devices": [ { "port" (1-based), "vendor_id", "product_id",
//                                            "descriptors" (hex) } ] } ] }
//               "descriptors" holds what sysfs "descriptors" holds: the device
//               descriptor, then every configuration descriptor with its
//               subordinates (wTotalLength bytes each).
//   "hid":      [ { "path", "vendor_id", "product_id", "usage_page", "usage",
//                   "present" (default true),
//                   "answer": { "report" (hex), "delay_ms" } input report sent
//                             after each output report (absent: never),
//                   "answers": [ { "report", "delay_ms" } ] answers in turn to
//                             the output reports of one connection, the last
//                             one repeating (in place of "answer"),
//                   "reports": [ { "report", "delay_ms" } ] input reports sent
//                             on their own, delay_ms after the device is opened } ]
//   "sensors":  [ { "id" (default "sensor<index>"), "type" (GUID text), "angle",
//                   "accuracy", "readable": ["angle", "accuracy"] (the fields a
//                   data report holds; default both), "delay_ms" (time a data
//                   report takes), "present" (default true),
//                   "readings": [ { "angle", "accuracy", "delay_ms" } ] data
//                             reports in turn, counted in this process from
//                             the file's last change, the last one repeating;
//                             an absent member is the sensor's own } ]
//   "com_classes": { "{class id}": library path } written, as a driver
//               package registers its classes, into the default value of
//               HKEY_CLASSES_ROOT\CLSID\{class id}\InprocServer32 (a key that
//               is not a class id makes the machine malformed)
//   "sessions": [ { "endpoint" (endpoint id), "instance" (session instance
//               identifier, unique), "pid", "state" (0 inactive, 1 active,
//               2 expired), "display_name", "disconnect_reason" (0 device
//               removed ... 5 exclusive-mode override; absent while the
//               session is connected) } ] the audio sessions: an endpoint's
//               session manager enumerates its connected sessions in file
//               order; the watcher tells session clients of a new
//               instance, of a changed state (state 2 for an instance gone
//               from the file) and of a reason that appears. A session's
//               process name is platform::proc::process_name of its pid.
//   Ids (vendor, product, usage page, usage) are numbers or hex texts
//   ("0x17EF" or "17EF").
//
// At each load the endpoints' MMDevices keys, listed FxProperties values and
// the class registrations are written into the registry stand-in; keys of
// endpoints and classes that left the file stay. A file that does not
// parse, or a member of the wrong type, gives an empty machine and one line
// on standard error per load.
//
// Volume sets are kept in this process (read back by the next query until
// the file changes) and appended to $QORVAK_ROOT/machine.log as JSON lines.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/api.h"
#include "platform/ipc.h"

namespace platform::machine {

struct Jack {
  uint32_t connection_type = 0;
  uint32_t general_location = 0;
  uint32_t geometric_location = 0;
  std::string subtype;
};

// A property value as a property store hands it out.
struct PropValue {
  enum Kind { kEmpty, kUInt32, kText, kOther };
  Kind kind = kEmpty;
  uint32_t number = 0;
  std::string text;  // UTF-8
  bool operator==(const PropValue&) const = default;
};

struct Volume {
  bool present = false;
  float level_db = 0.f;
  float min_db = -96.f;
  float max_db = 0.f;
  float step_db = 1.f;
  bool mute = false;
  std::optional<float> scalar;  // as written in the file
};

struct MixFormat {
  uint32_t bits = 32;      // 16 or 32 (float)
  uint32_t channels = 0;   // 0: the file's
};

struct PacketScript {
  uint32_t packet = 0;
  std::optional<uint32_t> frames;
  uint32_t flags = 0;
  std::string fail;  // "", "GetBuffer", "GetNextPacketSize" or "ReleaseBuffer"
};

// A kernel-streaming property the endpoint's driver answers.
struct KsPropertyValue {
  std::string set;               // "{GUID}" as platform::com::to_string spells it
  uint32_t id = 0;
  std::optional<uint32_t> pin;   // none: answers a request without a pin
  std::vector<uint8_t> data;
};

struct Endpoint {
  std::string id;
  uint32_t state = 1;
  std::string name;
  std::string interface_name;
  std::optional<uint32_t> form_factor;
  std::string enumerator;
  std::string parent;
  std::string container;
  std::optional<std::vector<Jack>> jacks;
  std::map<std::string, PropValue> properties;  // key upper-cased "{FMTID},PID"
  Volume volume;
  std::vector<std::string> ks_filters;
  std::vector<uint32_t> connector_ids;
  std::vector<KsPropertyValue> ks_properties;
  std::string wav;  // absolute path; empty when none is named
  std::optional<MixFormat> mix_format;
  uint32_t period_ms = 10;
  std::vector<PacketScript> packet_script;
  int flow() const;  // 0 render, 1 capture, 2 neither
};

struct Device {
  std::string instance_id;
  std::string parent;
  std::vector<std::string> hardware_ids;
  std::string friendly_name;
  std::string description;
  std::string bus_reported_description;
  std::string device_class;
  std::string enumerator;
  bool present = true;
  uint32_t problem_code = 0;
};

struct UsbDevice {
  uint32_t port = 0;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::vector<uint8_t> descriptors;
};

struct UsbHub {
  std::string path;
  uint32_t port_count = 0;
  bool present = true;
  std::vector<UsbDevice> devices;
};

struct HidInputReport {
  std::vector<uint8_t> data;
  uint32_t delay_ms = 0;
};

struct HidDevice {
  std::string path;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint16_t usage_page = 0;
  uint16_t usage = 0;
  bool present = true;
  std::optional<HidInputReport> answer;
  std::vector<HidInputReport> answers;
  std::vector<HidInputReport> reports;
};

struct SensorReadingScript {
  int32_t angle = 0;
  int32_t accuracy = 0;
  uint32_t delay_ms = 0;
};

struct Sensor {
  std::string id;
  std::string type;
  int32_t angle = 0;
  int32_t accuracy = 0;
  bool angle_readable = true;
  bool accuracy_readable = true;
  uint32_t delay_ms = 0;
  bool present = true;
  std::vector<SensorReadingScript> readings;
  // Data reports taken from `readings` (shared by the copies of this load).
  std::shared_ptr<std::atomic<uint32_t>> readings_taken;
};

struct Container {
  std::string id;
  std::string name;
};

struct Session {
  std::string endpoint;
  std::string instance;
  uint32_t pid = 0;
  uint32_t state = 0;
  std::string display_name;
  std::optional<uint32_t> disconnect_reason;
  bool operator==(const Session&) const = default;
};

struct Machine {
  std::vector<Endpoint> endpoints;
  std::vector<Session> sessions;
  std::vector<Container> containers;
  // "render/console", "capture/communications", ... -> endpoint id
  std::map<std::string, std::string> defaults;
  // The listed devices, then each endpoint's own node "SWD\MMDEVAPI\<id>".
  std::vector<Device> devices;
  std::vector<UsbHub> usb_hubs;
  std::vector<HidDevice> hid_devices;
  std::vector<Sensor> sensors;
  uint32_t display = 1;  // 0 off, 1 on, 2 dimmed
};

// The machine as the file describes it now (an empty machine when the file
// is missing or bad). Never throws.
QK_PLATFORM_API std::shared_ptr<const Machine> current();

// Lookups ignoring letter case, as Windows compares ids.
QK_PLATFORM_API const Endpoint* find_endpoint(const Machine& m, std::string_view id);
QK_PLATFORM_API const Device* find_device(const Machine& m, std::string_view instance_id);

// A property of the endpoint's store: the "properties" entry, else the one
// the endpoint's members give (form factor {1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},0,
// jack subtype ...,8, names {A45C254E-DF1C-4EFD-8020-67D146A850E0},14 and
// {026E516E-B814-414B-83CD-856D6FEF4822},2, enumerator {A45C254E-...},24).
// kEmpty when the store holds none.
QK_PLATFORM_API PropValue endpoint_property(const Endpoint& e, std::string_view key);
// Every key the endpoint's store answers with its value: the "properties"
// entries, then the member keys the file does not override, those without
// a value left out.
QK_PLATFORM_API std::vector<std::pair<std::string, PropValue>> endpoint_properties(
    const Endpoint& e);

// Default endpoint id of a flow (0 render, 1 capture) and role (0 console,
// 1 multimedia, 2 communications); empty when none is set or it names no
// endpoint of the file.
QK_PLATFORM_API std::string default_endpoint(int flow, int role);

// COM apartment calls succeed and do nothing.
QK_PLATFORM_API long co_initialize();
QK_PLATFORM_API void co_uninitialize();

// Endpoint volume. False when the endpoint or its volume is unknown.
QK_PLATFORM_API bool get_volume_range(std::string_view id, float* min_db, float* max_db,
                                      float* step_db);
QK_PLATFORM_API bool get_master_level_db(std::string_view id, float* level_db);
// Clamps to the range, keeps the level for later queries and journals it.
QK_PLATFORM_API bool set_master_level_db(std::string_view id, float level_db);
// The scalar: the file's "scalar" as written while no level was set in
// this process since the file changed; else 10^((level - max)/20), 0 at
// the minimum.
QK_PLATFORM_API bool get_master_scalar(std::string_view id, float* scalar);
// scalar in [0, 1] (false outside): sets the level max + 20 log10(s),
// clamped (0 gives the minimum); kept and journaled as a level set is.
QK_PLATFORM_API bool set_master_scalar(std::string_view id, float scalar);
QK_PLATFORM_API bool get_mute(std::string_view id, bool* mute);
// Kept for later queries until the file changes, and journaled.
QK_PLATFORM_API bool set_mute(std::string_view id, bool mute);
// Each set (level, scalar or mute) that changes the level or mute
// notifies the endpoint-volume clients once, from the watcher's thread.

// The console display state of the current file: 0 off, 1 on, 2 dimmed.
QK_PLATFORM_API uint32_t display_state();

// What an endpoint-volume change tells a registered client, on the
// watcher's thread: the endpoint's new scalar and mute.
class VolumeClient {
 public:
  virtual ~VolumeClient() = default;
  virtual void OnVolumeChanged(const char* id, float scalar, bool mute) = 0;
};
// Registrations start the watcher as endpoint notification clients do.
// False for a null client or one already registered.
QK_PLATFORM_API bool register_volume_notification(VolumeClient* client);
// After it returns the client is never called again. Never from a
// notification.
QK_PLATFORM_API bool unregister_volume_notification(VolumeClient* client);

// What a display-state change tells a registered client, on the watcher's
// thread: 0 off, 1 on, 2 dimmed.
class DisplayClient {
 public:
  virtual ~DisplayClient() = default;
  virtual void OnDisplayChanged(uint32_t state) = 0;
};
QK_PLATFORM_API bool register_display_notification(DisplayClient* client);
QK_PLATFORM_API bool unregister_display_notification(DisplayClient* client);

// Returns once the watcher has compared the version of machine.json present
// at the call (and every volume or mute set made in this process before the
// call) and every notification that caused (endpoint notification clients,
// endpoint-volume clients and callbacks, power-setting callbacks) has
// returned; true at once when nothing is registered. False on timeout.
// Never from a notification.
QK_PLATFORM_API bool wait_delivered(int timeout_ms);

// ---- USB hubs (the three hub requests of the hub driver) ----

// Interface paths of the present hubs, in file order.
QK_PLATFORM_API std::vector<std::string> usb_hub_paths();
// Node information: the hub's port count. False for an unknown hub.
QK_PLATFORM_API bool usb_hub_port_count(std::string_view hub_path, uint32_t* ports);
struct UsbConnectionInfo {
  bool connected = false;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
};
// Connection information of a port (1-based). False for an unknown hub or a
// port outside 1..port count.
QK_PLATFORM_API bool usb_connection_info(std::string_view hub_path, uint32_t port,
                                         UsbConnectionInfo* out);
// A standard GET_DESCRIPTOR request to the device on a port: wValue's high
// byte is the descriptor type (1 device, 2 configuration), its low byte the
// index. The answer is at most `length` bytes of the descriptor (a
// configuration with its subordinates). False when no device is connected,
// for another type or for a configuration index the device does not have.
QK_PLATFORM_API bool usb_get_descriptor(std::string_view hub_path, uint32_t port, uint16_t value,
                                        uint16_t index, uint16_t length,
                                        std::vector<uint8_t>* out);

// ---- HID ----

// Interface paths of the present HID devices, in file order.
QK_PLATFORM_API std::vector<std::string> hid_device_paths();
// Attributes and top-level collection of a present device; false when none.
QK_PLATFORM_API bool hid_device_info(std::string_view path, HidDevice* out);

// A HID device opened for overlapped reading and writing. Input reports
// (the answers to output reports and the device's own) are delivered at
// their due time by a thread of the connection.
class QK_PLATFORM_API HidConnection {
 public:
  // Null when no present device has that path (*error 2).
  static std::unique_ptr<HidConnection> open(std::string_view path, int* error = nullptr);
  ~HidConnection();
  HidConnection(const HidConnection&) = delete;
  HidConnection& operator=(const HidConnection&) = delete;

  // Sends an output report: journals it and schedules the device's answer.
  // False (error 1167) when the device has left the machine.
  bool set_output_report(const uint8_t* data, size_t size, int* error = nullptr);
  // Starts an overlapped read: `done` is set when an input report is there
  // (at once when one is waiting). True when it completed at once.
  bool start_read(ipc::Event* done);
  // The report of a completed read, zero-filled to `size` bytes; false when
  // none is waiting.
  bool take_report(uint8_t* data, size_t size);

 private:
  HidConnection();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Sensors ----

// Ids of the present sensors of a type (GUID text, compared without regard
// to case), in file order.
QK_PLATFORM_API std::vector<std::string> sensors_by_type(std::string_view type);
struct SensorReading {
  std::optional<int32_t> angle;
  std::optional<int32_t> accuracy;
};
// A data report of the sensor: takes the sensor's delay; nullopt when the
// sensor is no longer present.
QK_PLATFORM_API std::optional<SensorReading> read_sensor(std::string_view id);

// ---- Kernel streaming ----

// A property request (set GUID text, property id, flags) to a filter: kept
// in the journal; the stand-in filter answers S_OK (0).
QK_PLATFORM_API long ks_property(std::string_view filter, std::string_view set, uint32_t id,
                                 uint32_t flags);

// ---- Endpoint notifications ----

// The endpoint's switch that turns its audio enhancements off.
inline constexpr const char* kPkeyDisableSysFx = "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},5";

// What Core Audio tells a registered client, on the watcher's own thread.
// A null id stands for "no device" (a default that went away).
class NotificationClient {
 public:
  virtual ~NotificationClient() = default;
  virtual void OnDeviceStateChanged(const char* id, uint32_t new_state) = 0;
  virtual void OnDeviceAdded(const char* id) = 0;
  virtual void OnDeviceRemoved(const char* id) = 0;
  // flow 0 render, 1 capture; role 0 console, 1 multimedia, 2 communications.
  virtual void OnDefaultDeviceChanged(int flow, int role, const char* id) = 0;
  // key "{FMTID},PID" as kPkeyDisableSysFx spells it.
  virtual void OnPropertyValueChanged(const char* id, const char* key) = 0;
};

// The first registration starts a watcher thread: it compares every new
// version of machine.json with the one before (state changes, endpoints
// added and removed, defaults per flow and role, and the values of the
// endpoint stores) and the endpoints' FxProperties values in the registry
// stand-in, and calls the clients.
// A changed state root starts a fresh comparison without notifications.
// False for a null client or one already registered.
QK_PLATFORM_API bool register_endpoint_notification(NotificationClient* client);
// After it returns the client is never called again. Never from a
// notification.
QK_PLATFORM_API bool unregister_endpoint_notification(NotificationClient* client);

// ---- Audio sessions ----

// What the watcher tells a registered session client, on its own thread,
// for every session of every endpoint (the client picks its own).
class SessionClient {
 public:
  virtual ~SessionClient() = default;
  virtual void OnSessionCreated(const Session& session) = 0;
  virtual void OnSessionStateChanged(const char* instance, uint32_t state) = 0;
  virtual void OnSessionDisconnected(const char* instance, uint32_t reason) = 0;
};
// Registrations start the watcher as endpoint notification clients do.
QK_PLATFORM_API bool register_session_notification(SessionClient* client);
// After it returns the client is never called again. Never from a
// notification.
QK_PLATFORM_API bool unregister_session_notification(SessionClient* client);

// Path of the journal of what was sent to the hardware.
QK_PLATFORM_API std::string journal_path();
// Appends one JSON object (without its newline) to the journal.
QK_PLATFORM_API void journal(std::string_view json_line);

}  // namespace platform::machine
