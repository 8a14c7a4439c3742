/*
 * Answers queries about a machine's audio endpoints, devices, sessions and display from
 * machine.json under the platform root, held parsed in one process-wide cache. Queries go through
 * with_current, which compares the file's stamp with the cached one and, when they differ, has
 * load_locked read the file and parse build a new Machine. Parsing also puts the endpoints and
 * class registrations into the registry. Volume and mute sets leave the file alone: they go into
 * an overlay indexed like the endpoints and are appended as JSON lines to machine.log. The cache
 * lock guards the cached machine, the overlay and the journal descriptor together.
 */
#include "platform/machine.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/com.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "machine_devices.h"
#include "machine_internal.h"

namespace platform::machine {

namespace {

using nlohmann::json;

constexpr const char* kMMDevices =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";

// Property keys are stored and looked up in this form, so their match ignores case. The cast to
// unsigned char keeps toupper defined for bytes above 0x7F.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Tells one version of the file from another: device and inode change when a new file is renamed
// into place, size and time when it is rewritten. Two missing files compare equal, because a
// failed stat leaves the defaults.
struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// A stat that fails for whatever reason counts as a missing file, not just one that finds no
// entry.
Stamp stamp_of(const std::string& path) {
  struct stat st {};
  Stamp s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

// Typed member readers: a member of the wrong type throws json::type_error,
// which the loader turns into an empty machine.
std::string text(const json& o, const char* name) {
  // A missing or null member reads as empty text, so callers cannot tell it from an explicit "".
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return {};
  return it->get<std::string>();
}
uint32_t number(const json& o, const char* name, uint32_t fallback = 0) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return fallback;
  // Without this test get would convert a fraction silently, for example 2.5 to 2.
  if (!it->is_number_integer() && !it->is_number_unsigned())
    throw json::type_error::create(302, std::string("member ") + name + " is not an integer",
                                   nullptr);
  return it->get<uint32_t>();
}
float real(const json& o, const char* name, float fallback) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return fallback;
  // Integers pass as well, so a level may be written as -20 or -20.0.
  if (!it->is_number())
    throw json::type_error::create(302, std::string("member ") + name + " is not a number",
                                   nullptr);
  return it->get<float>();
}

// Null leaves the value as constructed. Negative numbers, fractions, booleans, lists and objects
// become kOther, with no content kept. An unsigned number too large for int64_t turns negative in
// that read and so ends as kOther too.
PropValue prop_from_json(const json& v) {
  PropValue p;
  if (v.is_string()) {
    p.kind = PropValue::kText;
    p.text = v.get<std::string>();
  } else if ((v.is_number_unsigned() || v.is_number_integer()) && v.get<int64_t>() >= 0 &&
             v.get<int64_t>() <= int64_t(UINT32_MAX)) {
    p.kind = PropValue::kUInt32;
    p.number = v.get<uint32_t>();
  } else if (!v.is_null()) {
    p.kind = PropValue::kOther;
  }
  return p;
}

// Puts the low byte first whatever the host's byte order: U+20AC becomes AC 20.
std::vector<uint8_t> utf16_bytes(const std::u16string& s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() * 2);
  for (char16_t c : s) {
    out.push_back(uint8_t(c & 0xFF));
    out.push_back(uint8_t(c >> 8));
  }
  return out;
}

// The endpoint's MMDevices key and its FxProperties values.
void write_registry(const Endpoint& e, const json* fx) {
  const int flow = e.flow();
  if (flow == 2) return;
  // The find stops at the closing brace of the first part, and adding 2 skips "}.":
  // "{0.0.0.00000000}.{guid}" leaves "{guid}". An id without that separator gets no key.
  const size_t dot = e.id.find("}.{");
  if (dot == std::string::npos) return;
  const std::string guid = e.id.substr(dot + 2);
  const std::string key =
      std::string(kMMDevices) + (flow == 0 ? "Render\\" : "Capture\\") + guid;
  reg::Key k = reg::kNullKey;
  // The key is created and closed at once because its presence is the point: an endpoint without
  // fx_properties gets it too.
  if (reg::create_key(reg::kLocalMachine, key, reg::kAllAccess, &k) != reg::kSuccess) return;
  reg::close_key(k);
  if (!fx) return;
  reg::Key fxk = reg::kNullKey;
  if (reg::create_key(reg::kLocalMachine, key + "\\FxProperties", reg::kAllAccess, &fxk) !=
      reg::kSuccess)
    return;
  // The JSON type picks the registry type: integer to DWORD, string to SZ, list to MULTI_SZ. parse
  // has already checked these types, so the conversions here do not throw with the registry half
  // written.
  for (auto it = fx->begin(); it != fx->end(); ++it) {
    const json& v = it.value();
    if (v.is_number_integer() || v.is_number_unsigned()) {
      // Keeps the low 32 bits, so -1 is stored as FFFFFFFF.
      const uint32_t d = uint32_t(v.get<int64_t>());
      reg::set_value(fxk, it.key(), reg::kDword, &d, sizeof d);
    } else if (v.is_string()) {
      auto b = reg::wide_bytes(v.get<std::string>());
      reg::set_value(fxk, it.key(), reg::kSz, b.data(), uint32_t(b.size()));
    } else if (v.is_array()) {
      // Each string ends in a NUL and one more NUL ends the list: ["a","b"] becomes a, 0, b, 0, 0,
      // which is 10 bytes. An empty list is a single NUL.
      std::u16string all;
      for (const json& s : v) {
        all += utf8_to_utf16(s.get<std::string>());
        all.push_back(u'\0');
      }
      all.push_back(u'\0');
      auto b = utf16_bytes(all);
      reg::set_value(fxk, it.key(), reg::kMultiSz, b.data(), uint32_t(b.size()));
    }
  }
  reg::close_key(fxk);
}

// HKEY_CLASSES_ROOT\CLSID\{id}\InprocServer32, as a driver package registers
// a class; its default value names the library.
void write_class(const std::string& clsid, const std::string& library) {
  reg::Key k = reg::kNullKey;
  // A class whose key cannot be created is skipped without an error, and the machine still loads.
  if (reg::create_key(reg::kClassesRoot, "CLSID\\" + clsid + "\\InprocServer32", reg::kAllAccess,
                      &k) != reg::kSuccess)
    return;
  auto b = reg::wide_bytes(library);
  reg::set_value(k, "", reg::kSz, b.data(), uint32_t(b.size()));
  reg::close_key(k);
}

// A list member of unsigned 32-bit numbers.
std::vector<uint32_t> numbers(const json& o, const char* name) {
  std::vector<uint32_t> out;
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return out;
  // get_ref gives the array without a copy and throws when the member is something else.
  for (const json& v : it->get_ref<const json::array_t&>()) {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
      throw json::type_error::create(302, std::string("member ") + name + " holds a non-number",
                                     nullptr);
    }
    // The check is made in 64 bits, before narrowing: 4294967296 would otherwise come out as 0.
    if (v.get<uint64_t>() > UINT32_MAX)
      throw json::type_error::create(302, std::string("member ") + name + " is out of range",
                                     nullptr);
    out.push_back(v.get<uint32_t>());
  }
  return out;
}

std::vector<KsPropertyValue> ks_properties(const json& o) {
  std::vector<KsPropertyValue> out;
  auto it = o.find("ks_properties");
  if (it == o.end() || it->is_null()) return out;
  for (const json& p : it->get_ref<const json::array_t&>()) {
    // The result is dropped on purpose; the call is here to throw when the entry is not an object.
    p.get_ref<const json::object_t&>();
    KsPropertyValue v;
    GUID set{};
    if (!com::parse_guid(text(p, "set"), &set))
      throw json::type_error::create(302, "ks_properties set is not a GUID", nullptr);
    // Parsing and printing the GUID again gives the stored set one spelling, however the file
    // wrote it.
    v.set = com::to_string(set);
    v.id = number(p, "id");
    // A missing or null pin leaves the member as constructed instead of reading it as 0.
    if (p.contains("pin") && !p["pin"].is_null()) v.pin = number(p, "pin");
    v.data = hex_bytes(p, "data");
    out.push_back(std::move(v));
  }
  return out;
}

// `folder` holds machine.json: relative paths in the file start there.
Machine parse(const std::string& body, const std::string& folder) {
  Machine m;
  // Malformed JSON throws here, and load_locked catches it together with the type errors thrown
  // below.
  const json doc = json::parse(body);
  if (!doc.is_object()) throw json::type_error::create(302, "machine.json is not an object", nullptr);
  // Pairs an endpoint's index with its fx_properties for the registry pass at the end. It holds an
  // index, since m.endpoints may move its elements while it grows; the JSON pointers stay good
  // because doc is const and lives until the return.
  std::vector<std::pair<size_t, const json*>> fx;
  // Unlike the lists further down, an explicit null here is an error: get_ref throws on it.
  if (auto it = doc.find("endpoints"); it != doc.end()) {
    for (const json& o : it->get_ref<const json::array_t&>()) {
      Endpoint e;
      e.id = text(o, "id");
      // State 1 is the default, and it is the value that makes the endpoint's device entry present
      // below.
      e.state = number(o, "state", 1);
      e.name = text(o, "name");
      e.interface_name = text(o, "interface_name");
      // Without the member form_factor stays unset, and endpoint_property has nothing to answer
      // for its key.
      if (o.contains("form_factor")) e.form_factor = number(o, "form_factor");
      e.enumerator = text(o, "enumerator");
      e.parent = text(o, "parent");
      e.container = text(o, "container");
      // The list is built aside and then assigned, so an endpoint with an empty jack list stays
      // distinct from one with no list.
      if (auto j = o.find("jacks"); j != o.end() && !j->is_null()) {
        std::vector<Jack> jacks;
        for (const json& jo : j->get_ref<const json::array_t&>()) {
          Jack jack;
          jack.connection_type = number(jo, "connection_type");
          jack.general_location = number(jo, "general_location");
          jack.geometric_location = number(jo, "geometric_location");
          jack.subtype = text(jo, "subtype");
          jacks.push_back(std::move(jack));
        }
        e.jacks = std::move(jacks);
      }
      if (auto p = o.find("properties"); p != o.end() && !p->is_null()) {
        // Keys that differ only in case fall together here, and the one visited last wins.
        // endpoint_property upper-cases its key in the same way.
        for (auto& [k, v] : p->get_ref<const json::object_t&>()) e.properties[upper(k)] = prop_from_json(v);
      }
      if (auto v = o.find("volume"); v != o.end() && !v->is_null()) {
        // Throws unless volume is an object. An empty object is enough for a volume: -96 to 0 dB
        // in steps of 1 dB, standing at 0 dB.
        v->get_ref<const json::object_t&>();
        e.volume.present = true;
        e.volume.min_db = real(*v, "min_db", -96.f);
        e.volume.max_db = real(*v, "max_db", 0.f);
        e.volume.step_db = real(*v, "step_db", 1.f);
        // Read after max_db because the top of the range is its fallback.
        e.volume.level_db = real(*v, "level_db", e.volume.max_db);
        if (auto mu = v->find("mute"); mu != v->end() && !mu->is_null()) e.volume.mute = mu->get<bool>();
        // A scalar given in the file is reported as it stands until a level is set in this
        // process; without one it is computed from the level.
        if (v->contains("scalar") && !(*v)["scalar"].is_null()) e.volume.scalar = real(*v, "scalar", 0.f);
      }
      if (auto k = o.find("ks_filters"); k != o.end() && !k->is_null())
        for (const json& f : k->get_ref<const json::array_t&>()) e.ks_filters.push_back(f.get<std::string>());
      e.connector_ids = numbers(o, "connector_ids");
      e.ks_properties = ks_properties(o);
      e.wav = text(o, "wav");
      if (auto f = o.find("mix_format"); f != o.end() && !f->is_null()) {
        f->get_ref<const json::object_t&>();
        MixFormat mf;
        mf.bits = number(*f, "bits", 32);
        mf.channels = number(*f, "channels", 0);
        if (mf.bits != 16 && mf.bits != 32)
          throw json::type_error::create(302, "mix_format bits is neither 16 nor 32", nullptr);
        e.mix_format = mf;
      }
      e.period_ms = number(o, "period_ms", 10);
      // Missing or null gives 10, so only an explicit 0 gets here.
      if (e.period_ms == 0) throw json::type_error::create(302, "period_ms is 0", nullptr);
      if (auto ps = o.find("packet_script"); ps != o.end() && !ps->is_null()) {
        for (const json& j : ps->get_ref<const json::array_t&>()) {
          j.get_ref<const json::object_t&>();
          PacketScript entry;
          entry.packet = number(j, "packet");
          if (j.contains("frames") && !j["frames"].is_null()) entry.frames = number(j, "frames");
          entry.flags = number(j, "flags");
          entry.fail = text(j, "fail");
          // A misspelt call name fails the whole load instead of leaving a script entry that
          // matches no call.
          if (!entry.fail.empty() && entry.fail != "GetBuffer" && entry.fail != "GetNextPacketSize" &&
              entry.fail != "ReleaseBuffer")
            throw json::type_error::create(302, "packet_script fail names no call", nullptr);
          e.packet_script.push_back(std::move(entry));
        }
      }
      // The path is fixed at load, so a later change of working directory does not move it:
      // "../a.wav" in folder /srv/m becomes /srv/a.wav. The normalising works on the text alone
      // and does not resolve links.
      if (!e.wav.empty() && e.wav.front() != '/')
        e.wav = std::filesystem::absolute(folder + "/" + e.wav).lexically_normal().string();
      // The value types are checked here, while the file can still be refused, because
      // write_registry runs once the whole document has been accepted.
      const json* fxp = nullptr;
      if (auto f = o.find("fx_properties"); f != o.end() && !f->is_null()) {
        for (auto& [k, v] : f->get_ref<const json::object_t&>()) {
          if (v.is_array())
            for (const json& s : v) s.get_ref<const std::string&>();
          else if (!v.is_string() && !v.is_number_integer() && !v.is_number_unsigned())
            throw json::type_error::create(302, "fx_properties value " + k + " has a wrong type",
                                           nullptr);
        }
        fxp = &*f;
      }
      // Must come before the push_back: the current size is the index this endpoint is about to
      // get, 0 for the first.
      fx.emplace_back(m.endpoints.size(), fxp);
      m.endpoints.push_back(std::move(e));
    }
  }
  if (auto it = doc.find("containers"); it != doc.end() && !it->is_null()) {
    for (const json& o : it->get_ref<const json::array_t&>())
      m.containers.push_back(Container{text(o, "id"), text(o, "name")});
  }
  if (auto it = doc.find("defaults"); it != doc.end() && !it->is_null()) {
    // Flattens {"render": {"console": id}} to the key "render/console", the form default_endpoint
    // looks up.
    for (auto& [flow, roles] : it->get_ref<const json::object_t&>())
      for (auto& [role, id] : roles.get_ref<const json::object_t&>())
        m.defaults[flow + "/" + role] = id.get<std::string>();
  }
  if (auto it = doc.find("devices"); it != doc.end() && !it->is_null()) {
    for (const json& o : it->get_ref<const json::array_t&>()) {
      Device d;
      d.instance_id = text(o, "instance_id");
      d.parent = text(o, "parent");
      if (auto h = o.find("hardware_ids"); h != o.end() && !h->is_null())
        for (const json& s : h->get_ref<const json::array_t&>())
          d.hardware_ids.push_back(s.get<std::string>());
      d.friendly_name = text(o, "friendly_name");
      d.description = text(o, "description");
      d.bus_reported_description = text(o, "bus_reported_description");
      d.device_class = text(o, "class");
      d.enumerator = text(o, "enumerator");
      if (auto p = o.find("present"); p != o.end() && !p->is_null()) d.present = p->get<bool>();
      d.problem_code = number(o, "problem_code");
      m.devices.push_back(std::move(d));
    }
  }
  // Class registrations of the driver packages: {"{class id}": library path}.
  std::vector<std::pair<std::string, std::string>> classes;
  if (auto it = doc.find("com_classes"); it != doc.end() && !it->is_null()) {
    for (auto& [k, v] : it->get_ref<const json::object_t&>()) {
      GUID clsid{};
      if (!com::parse_guid(k, &clsid))
        throw json::type_error::create(302, "com_classes key " + k + " is not a class id", nullptr);
      // Collected here and written at the end, so that an error later in the file leaves no class
      // registered.
      classes.emplace_back(com::to_string(clsid), v.get<std::string>());
    }
  }
  if (auto it = doc.find("sessions"); it != doc.end() && !it->is_null()) {
    for (const json& o : it->get_ref<const json::array_t&>()) {
      Session x;
      x.endpoint = text(o, "endpoint");
      x.instance = text(o, "instance");
      x.pid = number(o, "pid");
      x.state = number(o, "state");
      x.display_name = text(o, "display_name");
      if (auto r = o.find("disconnect_reason"); r != o.end() && !r->is_null())
        x.disconnect_reason = number(o, "disconnect_reason");
      m.sessions.push_back(std::move(x));
    }
  }
  parse_side_devices(doc, m);
  if (auto it = doc.find("display"); it != doc.end() && !it->is_null()) {
    // Missing or null keeps Machine's own default. The match is exact, so "On" is refused.
    const std::string& d = it->get_ref<const std::string&>();
    if (d == "on") m.display = 1;
    else if (d == "off") m.display = 0;
    else if (d == "dimmed") m.display = 2;
    else throw json::type_error::create(302, "display is not on, off or dimmed", nullptr);
  }
  // Gives each endpoint a device entry of its own. They come after the devices listed in the file,
  // so find_device, which returns the first match, prefers a listed device with the same instance
  // id.
  for (const Endpoint& e : m.endpoints) {
    Device d;
    d.instance_id = "SWD\\MMDEVAPI\\" + e.id;
    d.parent = e.parent;
    d.friendly_name = e.name;
    d.enumerator = "SWD";
    d.present = e.state == 1;
    m.devices.push_back(std::move(d));
  }
  // Only a file that read whole reaches the registry.
  for (auto& [index, fxp] : fx) write_registry(m.endpoints[index], fxp);
  for (auto& [clsid, path] : classes) write_class(clsid, path);
  return m;
}

// Everything below lock is read and written while holding it. levels and mutes run parallel to
// machine->endpoints, and an index is good only for the machine they were sized with.
struct Cache {
  std::mutex lock;
  std::string path;
  Stamp stamp;
  bool loaded = false;
  // Not null at any time. Machines are replaced, not edited, so a caller that still holds an older
  // one can go on reading it without the lock.
  std::shared_ptr<const Machine> machine = std::make_shared<Machine>();
  // The last load read a whole file that parsed (or found none).
  bool whole = true;
  // Volume levels set in this process since the last load, by endpoint
  // index (NaN: none set); sized at load so the audio thread never allocates.
  std::vector<float> levels;
  std::vector<int8_t> mutes;  // -1: none set, else the mute set
  std::string log_path;  // machine.log beside the loaded machine.json
  int64_t checked_ns = 0;            // steady time of the last look at the file
  const char* root_env = nullptr;    // QORVAK_ROOT's text at that look
  // The file journal_fd was opened on; a different path makes journal_locked reopen.
  std::string journal_path;
  int journal_fd = -1;
};

// Built on first use, which C++ makes safe when several threads arrive at once.
Cache& cache() {
  static Cache c;
  return c;
}

// The caller holds c.lock. A missing file gives an empty machine that counts as whole, a file
// caught in mid-change keeps the previous machine of the same path, and one that does not parse
// gives an empty machine that is not whole.
std::shared_ptr<const Machine> load_locked(Cache& c, const std::string& path, const Stamp& s) {
  const bool same_file = c.path == path;
  c.path = path;
  // Relies on path ending in machine.json: "/r/machine.json" is cut to "/r/" and becomes
  // "/r/machine.log".
  c.log_path = path.substr(0, path.size() - std::strlen("machine.json")) + "machine.log";
  c.stamp = s;
  c.loaded = true;
  c.whole = true;
  if (!s.exists) {
    c.levels.clear();
    c.mutes.clear();
    c.machine = std::make_shared<Machine>();
    return c.machine;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  // A file rewritten while it was read (or read between its truncation and
  // its new content) is read again by the next query. What was read is
  // part of neither version: until then the queries keep the machine they
  // had (with its volume levels), or an empty one for a new root.
  if (!(stamp_of(path) == s) || body.str().size() != size_t(s.size)) {
    // A time just before 1970 will not match the file's real stamp, so the next comparison fails
    // and the file is read again.
    c.stamp.mtime_ns = -1;
    c.whole = false;
    if (!same_file) {
      c.machine = std::make_shared<Machine>();
      c.levels.clear();
      c.mutes.clear();
    }
    return c.machine;
  }
  c.levels.clear();
  try {
    // The assignment happens once parse has returned, so a throw leaves c.machine as it was until
    // the handler replaces it.
    c.machine = std::make_shared<Machine>(parse(body.str(), path.substr(0, path.rfind('/'))));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "machine: %s unusable, no devices: %s\n", path.c_str(), e.what());
    c.machine = std::make_shared<Machine>();
    // c.stamp keeps the file's real stamp, so a bad file is reported once and not parsed again
    // until the stamp changes or invalidate_current is called.
    c.whole = false;
  }
  c.levels.assign(c.machine->endpoints.size(), std::numeric_limits<float>::quiet_NaN());
  c.mutes.assign(c.machine->endpoints.size(), -1);
  return c.machine;
}

// The volume calls run on the audio thread every buffer: they look at the
// file at most once per this interval (a stat costs microseconds on a busy
// machine); every other query looks each time.
constexpr int64_t kVolumeRecheckNs = 1000000;

// A monotonic clock, so setting the wall clock neither stretches nor cuts short the recheck
// interval.
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Current machine and, under the cache lock, the level overlay.
template <class F>
auto with_current(F&& f, bool volume_path = false) {
  // f runs with the cache lock held, so it must not call current, journal or another with_current:
  // std::mutex is not recursive and the thread would block on itself. References into the machine
  // are good only inside f, unless it returns a copy of the shared pointer.
  Cache& c = cache();
  if (volume_path) {
    // Read before waiting for the lock, so another thread may have stored a later checked_ns
    // meanwhile. The difference is then negative and counts as recent.
    const int64_t now = steady_ns();
    std::lock_guard<std::mutex> guard(c.lock);
    // Compares the pointers getenv returns, not the text, which needs no string work. A different
    // pointer sends the call down the full path below.
    if (c.loaded && c.root_env == std::getenv("QORVAK_ROOT")) {
      // With the last look at 5000000 ns, a call at 5900000 is answered from the cache and one at
      // 6000000 looks at the file again.
      if (now - c.checked_ns < kVolumeRecheckNs) return f(c, *c.machine);
      // The same root: look at the loaded file's own path, so that a read
      // builds no text (the audio thread allocates nothing).
      if (stamp_of(c.path) == c.stamp) {
        c.checked_ns = now;
        return f(c, *c.machine);
      }
    }
  }
  // Volume calls also get here on first use, after a change of file or root, and after
  // invalidate_current. The guard above has been released by its scope, so locking again is fine.
  // Building the path and the stat stay outside the lock; the load itself runs under it.
  const std::string path = platform::root() + "/machine.json";
  const Stamp s = stamp_of(path);
  const int64_t now = steady_ns();
  std::lock_guard<std::mutex> guard(c.lock);
  if (!c.loaded || c.path != path || !(c.stamp == s)) load_locked(c, path, s);
  c.checked_ns = now;
  c.root_env = std::getenv("QORVAK_ROOT");
  return f(c, *c.machine);
}

float scalar_of_level(const Volume& v, float level) {
  if (level <= v.min_db) return 0.f;
  return std::pow(10.f, (level - v.max_db) / 20.f);
}

// The endpoint's effective volume under the overlay of this process's sets.
void effective_locked(const Cache& c, const Machine& m, const Endpoint& e, float* level,
                      float* scalar, bool* mute) {
  // Pointer arithmetic, so e must be an element of m.endpoints itself and not a copy.
  const size_t i = size_t(&e - m.endpoints.data());
  // The overlay belongs to the cached machine. For an older snapshot the same index could mean
  // another endpoint, so its values come from the file alone.
  const bool overlay = &m == c.machine.get() && i < c.levels.size();
  const float kept = overlay ? c.levels[i] : std::numeric_limits<float>::quiet_NaN();
  const float lv = std::isnan(kept) ? e.volume.level_db : kept;
  if (level) *level = lv;
  // Once a level is set, the file's scalar no longer describes it, and the scalar is computed from
  // the new level.
  if (scalar) *scalar = std::isnan(kept) && e.volume.scalar ? *e.volume.scalar : scalar_of_level(e.volume, lv);
  if (mute) *mute = overlay && c.mutes[i] >= 0 ? c.mutes[i] != 0 : e.volume.mute;
}

}  // namespace

// 0 for render, 1 for capture, 2 for an id with neither prefix. rfind from position 0 tests just
// the start of the id, without searching the rest.
int Endpoint::flow() const {
  if (id.rfind("{0.0.0.00000000}", 0) == 0) return 0;
  if (id.rfind("{0.0.1.00000000}", 0) == 0) return 1;
  return 2;
}

// The next query reads the file whatever its stamp says (the watcher saw a
// write: two writes within one tick of the file clock may leave the same
// size and time).
void invalidate_current() {
  Cache& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  // This also fails the test in the volume path, so volume calls reload without waiting out their
  // interval.
  c.loaded = false;
}

// The current machine, or null when the file did not read whole or parse.
std::shared_ptr<const Machine> current_whole() {
  // The flag and the pointer are read under one lock, so they belong to the same load.
  return with_current([](Cache& c, const Machine&) {
    return c.whole ? c.machine : std::shared_ptr<const Machine>();
  });
}

// The snapshot stays alive after a reload for as long as the caller holds it. It carries the
// file's volumes; levels set in this process are in the overlay and not in it.
std::shared_ptr<const Machine> current() {
  return with_current([](Cache& c, const Machine&) { return c.machine; });
}

// The result points into m, so the caller must keep m alive while using it. Among duplicates the
// first wins.
const Endpoint* find_endpoint(const Machine& m, std::string_view id) {
  for (const Endpoint& e : m.endpoints)
    if (iequal(e.id, id)) return &e;
  return nullptr;
}

const Device* find_device(const Machine& m, std::string_view instance_id) {
  for (const Device& d : m.devices)
    if (iequal(d.instance_id, instance_id)) return &d;
  return nullptr;
}

PropValue endpoint_property(const Endpoint& e, std::string_view key) {
  const std::string k = upper(key);
  // An entry in properties comes before the endpoint's own members, even a null one: that hides
  // the member's value.
  if (auto it = e.properties.find(k); it != e.properties.end()) return it->second;
  PropValue p;
  auto set_text = [&p](const std::string& t) {
    if (t.empty()) return;
    p.kind = PropValue::kText;
    p.text = t;
  };
  // The keys compared here must be written in upper case, because k has been upper-cased.
  if (k == "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},0") {
    if (e.form_factor) {
      p.kind = PropValue::kUInt32;
      p.number = *e.form_factor;
    }
  } else if (k == "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},8") {
    // With several jacks, the first one's subtype stands for the endpoint.
    if (e.jacks && !e.jacks->empty()) set_text(e.jacks->front().subtype);
  } else if (k == "{A45C254E-DF1C-4EFD-8020-67D146A850E0},14") {
    set_text(e.name);
  } else if (k == "{026E516E-B814-414B-83CD-856D6FEF4822},2") {
    set_text(e.interface_name);
  } else if (k == "{A45C254E-DF1C-4EFD-8020-67D146A850E0},24") {
    set_text(e.enumerator);
  }
  return p;
}

// Lists the file's properties first and then those derived from members, leaving out empty values.
std::vector<std::pair<std::string, PropValue>> endpoint_properties(const Endpoint& e) {
  // The keys endpoint_property answers from the endpoint's own members.
  static constexpr const char* kMemberKeys[] = {
      "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},0", "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},8",
      "{A45C254E-DF1C-4EFD-8020-67D146A850E0},14", "{026E516E-B814-414B-83CD-856D6FEF4822},2",
      "{A45C254E-DF1C-4EFD-8020-67D146A850E0},24"};
  std::vector<std::pair<std::string, PropValue>> out;
  for (const auto& [key, v] : e.properties)
    if (v.kind != PropValue::kEmpty) out.emplace_back(key, v);
  for (const char* key : kMemberKeys) {
    // Skips keys the file gives itself, which avoids listing one twice and keeps a null entry
    // hidden, in step with endpoint_property.
    if (e.properties.count(key)) continue;
    PropValue v = endpoint_property(e, key);
    if (v.kind != PropValue::kEmpty) out.emplace_back(key, std::move(v));
  }
  return out;
}

std::string default_endpoint(int flow, int role) {
  static const char* kRoles[] = {"console", "multimedia", "communications"};
  // Guards the index into kRoles. Flow 1 with role 2 looks up "capture/communications".
  if ((flow != 0 && flow != 1) || role < 0 || role > 2) return {};
  auto m = current();
  auto it = m->defaults.find(std::string(flow == 0 ? "render/" : "capture/") + kRoles[role]);
  if (it == m->defaults.end()) return {};
  const Endpoint* e = find_endpoint(*m, it->second);
  // A default that names an unknown endpoint, or one of the other direction, counts as no default.
  if (!e || e->flow() != flow) return {};
  // Returns the endpoint's own spelling of the id, which may differ from the one under defaults.
  return e->id;
}

// Does no work and returns 0, which is COM's S_OK.
long co_initialize() { return 0; }
void co_uninitialize() {}

// Each output may be null. An unknown id or an endpoint without a volume returns false and leaves
// the outputs untouched; the other volume getters do the same.
bool get_volume_range(std::string_view id, float* min_db, float* max_db, float* step_db) {
  return with_current([&](Cache&, const Machine& m) {
    const Endpoint* e = find_endpoint(m, id);
    if (!e || !e->volume.present) return false;
    if (min_db) *min_db = e->volume.min_db;
    if (max_db) *max_db = e->volume.max_db;
    if (step_db) *step_db = e->volume.step_db;
    return true;
  }, true);
}

bool get_master_level_db(std::string_view id, float* level_db) {
  return with_current([&](Cache& c, const Machine& m) {
    const Endpoint* e = find_endpoint(m, id);
    if (!e || !e->volume.present) return false;
    effective_locked(c, m, *e, level_db, nullptr, nullptr);
    return true;
  }, true);
}

namespace {
// `root` is the state root of the caller's query, so that no path is built
// while a set runs on the audio thread.
void journal_locked(Cache& c, std::string_view line, const std::string& path) {
  // The caller holds c.lock. The descriptor stays open between records and is reopened when the
  // path changes. After a failed open the record is dropped, and the next call tries again because
  // the descriptor is still negative.
  if (c.journal_fd < 0 || c.journal_path != path) {
    if (c.journal_fd >= 0) ::close(c.journal_fd);
    // O_APPEND puts each write at the current end of the file, also when other processes are
    // writing to it.
    c.journal_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    c.journal_path = path;
    if (c.journal_fd < 0) return;
  }
  // One write per record so that lines of several processes do not mix.
  char buf[512];
  // The extra byte is the newline: a line of up to 511 bytes goes through the stack buffer, a
  // longer one through an allocated string.
  if (line.size() + 1 <= sizeof buf) {
    std::memcpy(buf, line.data(), line.size());
    buf[line.size()] = '\n';
    (void)!::write(c.journal_fd, buf, line.size() + 1);
  } else {
    std::string all(line);
    all.push_back('\n');
    (void)!::write(c.journal_fd, all.data(), all.size());
  }
}
}  // namespace

namespace {

// True when the text can stand in a JSON string without escapes. Bytes from 0x80 up pass, so UTF-8
// names are written as they are.
bool plain_text(const std::string& t) {
  return std::all_of(t.begin(), t.end(), [](char ch) {
    return ch != '"' && ch != '\\' && static_cast<unsigned char>(ch) >= 0x20;
  });
}

// One journal line of a volume set; built on the stack for a plain id.
void journal_volume_locked(Cache& c, const Endpoint& e, const char* op, const char* member,
                           double value, bool boolean) {
  char line[256];
  // Stays -1 for an id that needs escaping, which selects the JSON library below.
  int n = -1;
  if (plain_text(e.id)) {
    // Writes the members in alphabetical order, as the JSON library's default object does:
    // {"endpoint":"x","level_db":-20.0000,"op":"set_master_level_db"}.
    n = boolean ? std::snprintf(line, sizeof line, "{\"endpoint\":\"%s\",\"%s\":%s,\"op\":\"%s\"}",
                                e.id.c_str(), member, value != 0 ? "true" : "false", op)
                : std::snprintf(line, sizeof line, "{\"endpoint\":\"%s\",\"%s\":%.4f,\"op\":\"%s\"}",
                                e.id.c_str(), member, value, op);
  }
  // snprintf returns the length it needed, so 256 or more means the line was cut off; it is then
  // built again without a size limit.
  if (n > 0 && size_t(n) < sizeof line) {
    journal_locked(c, std::string_view(line, size_t(n)), c.log_path);
  } else {
    json rec = {{"endpoint", e.id}, {"op", op}};
    if (boolean) rec[member] = value != 0;
    else rec[member] = value;
    journal_locked(c, rec.dump(), c.log_path);
  }
}

}  // namespace

bool set_master_level_db(std::string_view id, float level_db) {
  // NaN has to be refused because in the overlay it means that no level is set.
  if (!std::isfinite(level_db)) return false;
  const bool ok = with_current([&](Cache& c, const Machine& m) {
    const Endpoint* e = find_endpoint(m, id);
    if (!e || !e->volume.present) return false;
    // Out-of-range requests are pulled to the nearest end, so +3 on a range of -96 to 0 stores 0.
    // The level is not rounded to step_db.
    const float level = std::clamp(level_db, e->volume.min_db, e->volume.max_db);
    c.levels[size_t(e - m.endpoints.data())] = level;
    journal_volume_locked(c, *e, "set_master_level_db", "level_db", level, false);
    return true;
  }, true);
  // Called once with_current has returned and let go of the cache lock.
  if (ok) note_volume_set();
  return ok;
}

bool get_master_scalar(std::string_view id, float* scalar) {
  return with_current([&](Cache& c, const Machine& m) {
    const Endpoint* e = find_endpoint(m, id);
    if (!e || !e->volume.present) return false;
    effective_locked(c, m, *e, nullptr, scalar, nullptr);
    return true;
  }, true);
}

bool set_master_scalar(std::string_view id, float scalar) {
  // Written as a negation so that NaN, which fails both comparisons, is refused as well.
  if (!(scalar >= 0.f && scalar <= 1.f)) return false;
  float min_db = 0.f, max_db = 0.f, step_db = 0.f;
  if (!get_volume_range(id, &min_db, &max_db, &step_db)) return false;
  // The inverse of scalar_of_level: 0.1 with max_db 0 gives -20 dB. Zero is mapped to the bottom
  // directly, since its logarithm is minus infinity and the level set refuses that. Levels below
  // the range are clamped there.
  return set_master_level_db(id, scalar <= 0.f ? min_db : max_db + 20.f * std::log10(scalar));
}

bool get_mute(std::string_view id, bool* mute) {
  return with_current([&](Cache& c, const Machine& m) {
    const Endpoint* e = find_endpoint(m, id);
    if (!e || !e->volume.present) return false;
    effective_locked(c, m, *e, nullptr, nullptr, mute);
    return true;
  }, true);
}

bool set_mute(std::string_view id, bool mute) {
  const bool ok = with_current([&](Cache& c, const Machine& m) {
    const Endpoint* e = find_endpoint(m, id);
    if (!e || !e->volume.present) return false;
    // Stored apart from the level, so unmuting brings back the level that was in force.
    c.mutes[size_t(e - m.endpoints.data())] = mute ? 1 : 0;
    journal_volume_locked(c, *e, "set_mute", "mute", mute ? 1 : 0, true);
    return true;
  }, true);
  if (ok) note_volume_set();
  return ok;
}

uint32_t display_state() { return current()->display; }

// Works on the snapshot passed in and does not look at the file. Sets made in this process show up
// only if m is still the cached machine.
std::vector<VolumeState> volume_states(const Machine& m) {
  std::vector<VolumeState> out;
  Cache& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  for (const Endpoint& e : m.endpoints) {
    if (!e.volume.present) continue;
    VolumeState v;
    v.id = e.id;
    effective_locked(c, m, e, nullptr, &v.scalar, &v.mute);
    out.push_back(std::move(v));
  }
  return out;
}

// Records the request in the journal and reports success; neither the filter nor the property is
// looked up in the machine.
long ks_property(std::string_view filter, std::string_view set, uint32_t id, uint32_t flags) {
  const json rec = {{"filter", filter}, {"flags", flags}, {"id", id}, {"op", "ks_property"},
                    {"set", set}};
  journal(rec.dump());
  return 0;
}

std::string journal_path() { return platform::root() + "/machine.log"; }

// Takes the cache lock itself, so code already holding it must call journal_locked instead. The
// path comes from the current root, so this works before a machine has been loaded.
void journal(std::string_view json_line) {
  Cache& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  journal_locked(c, json_line, journal_path());
}

}  // namespace platform::machine
