// USB hubs, HID devices and sensors of the simulated machine.
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "machine_devices.h"

namespace platform::machine {

namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Throws the same exception type that the JSON library raises when get<T>() meets the wrong type,
// so a value rejected here and one rejected by the library reach the caller of the parser alike.
[[noreturn]] void wrong_type(const std::string& what) {
  throw json::type_error::create(302, what, nullptr);
}

// A number, or a hex text with or without "0x".
uint32_t id_value(const json& o, const char* name, uint32_t limit) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return 0;
  uint64_t v = 0;
  // The signed test accepts non-negative values that the library stores as signed. Negative
  // numbers and fractions fall through to the error below.
  if (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0)) {
    v = it->get<uint64_t>();
  } else if (it->is_string()) {
    std::string t = it->get<std::string>();
    // A bare "0x" is too short to lose its prefix, so the digit check below rejects it because of
    // the x.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    // At most eight digits keeps the value within 32 bits, so stoull can't overflow.
    if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      wrong_type(std::string("member ") + name + " is not a hex id");
    v = std::stoull(t, nullptr, 16);
  } else {
    wrong_type(std::string("member ") + name + " is not an id");
  }
  // The limit must be checked while v is still 64 bits wide; the cast below, and the uint16_t
  // casts at the callers, would otherwise drop high bits silently.
  if (v > limit) wrong_type(std::string("member ") + name + " is out of range");
  return uint32_t(v);
}

std::string text_member(const json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return {};
  return it->get<std::string>();
}

bool flag_member(const json& o, const char* name, bool fallback) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return fallback;
  return it->get<bool>();
}

int32_t int_member(const json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) wrong_type(std::string("member ") + name + " is not an integer");
  return it->get<int32_t>();
}

// The delay is capped at 3600000 ms, one hour. A missing "report" member gives an empty report,
// not an error.
HidInputReport report_of(const json& o) {
  HidInputReport r;
  r.data = hex_bytes(o, "report");
  r.delay_ms = id_value(o, "delay_ms", 3600000);
  return r;
}

// The result points into m, so it is valid only as long as the caller keeps that Machine alive.
// Hubs marked not present are skipped, and the first match wins.
const UsbHub* find_hub(const Machine& m, std::string_view path) {
  for (const UsbHub& h : m.usb_hubs)
    if (h.present && iequal(h.path, path)) return &h;
  return nullptr;
}

// Ports count from 1 to port_count. A device listed on a port beyond port_count is therefore never
// found, and if two devices share a port the first one is used.
const UsbDevice* find_port(const UsbHub& h, uint32_t port) {
  if (port == 0 || port > h.port_count) return nullptr;
  for (const UsbDevice& d : h.devices)
    if (d.port == port) return &d;
  return nullptr;
}

}  // namespace

std::vector<uint8_t> hex_bytes(const json& o, const char* name) {
  const std::string t = text_member(o, name);
  std::vector<uint8_t> out;
  auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Holds the first digit of a pair, or -1 between pairs. For "1a" it becomes 1, then 1 << 4 | 10
  // gives the byte 26. Separators are skipped without touching it, so "1 a" gives the same byte.
  int high = -1;
  for (char c : t) {
    if (c == ' ' || c == ':' || c == '\n') continue;
    const int d = digit(c);
    if (d < 0) wrong_type(std::string("member ") + name + " is not hex");
    if (high < 0) {
      high = d;
    } else {
      out.push_back(uint8_t(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) wrong_type(std::string("member ") + name + " has an odd number of digits");
  return out;
}

// Writes two lower-case digits per byte, high half first, without separators; hex_bytes reads this
// form back to the same bytes.
std::string hex_text(const uint8_t* data, size_t size) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}


// Appends to the lists in m and doesn't clear them. Absent or null sections are skipped, while a
// section of the wrong JSON type throws, which leaves the entries added before it in m.
void parse_side_devices(const json& doc, Machine& m) {
  if (auto it = doc.find("usb"); it != doc.end() && !it->is_null()) {
    // Called only for its type check: find() on a non-object just returns end(), so without this a
    // "usb" member that is, say, a list would be ignored silently.
    it->get_ref<const json::object_t&>();
    if (auto hubs = it->find("hubs"); hubs != it->end() && !hubs->is_null()) {
      for (const json& o : hubs->get_ref<const json::array_t&>()) {
        UsbHub h;
        h.path = text_member(o, "path");
        h.port_count = id_value(o, "ports", 255);
        h.present = flag_member(o, "present", true);
        if (auto d = o.find("devices"); d != o.end() && !d->is_null()) {
          for (const json& dev : d->get_ref<const json::array_t&>()) {
            UsbDevice u;
            u.port = id_value(dev, "port", 255);
            u.vendor_id = uint16_t(id_value(dev, "vendor_id", 0xFFFF));
            u.product_id = uint16_t(id_value(dev, "product_id", 0xFFFF));
            u.descriptors = hex_bytes(dev, "descriptors");
            h.devices.push_back(std::move(u));
          }
        }
        m.usb_hubs.push_back(std::move(h));
      }
    }
  }
  if (auto it = doc.find("hid"); it != doc.end() && !it->is_null()) {
    for (const json& o : it->get_ref<const json::array_t&>()) {
      HidDevice h;
      h.path = text_member(o, "path");
      h.vendor_id = uint16_t(id_value(o, "vendor_id", 0xFFFF));
      h.product_id = uint16_t(id_value(o, "product_id", 0xFFFF));
      h.usage_page = uint16_t(id_value(o, "usage_page", 0xFFFF));
      h.usage = uint16_t(id_value(o, "usage", 0xFFFF));
      h.present = flag_member(o, "present", true);
      if (auto a = o.find("answer"); a != o.end() && !a->is_null()) h.answer = report_of(*a);
      if (auto a = o.find("answers"); a != o.end() && !a->is_null())
        for (const json& rep : a->get_ref<const json::array_t&>()) h.answers.push_back(report_of(rep));
      if (auto r = o.find("reports"); r != o.end() && !r->is_null())
        for (const json& rep : r->get_ref<const json::array_t&>()) h.reports.push_back(report_of(rep));
      m.hid_devices.push_back(std::move(h));
    }
  }
  if (auto it = doc.find("sensors"); it != doc.end() && !it->is_null()) {
    for (const json& o : it->get_ref<const json::array_t&>()) {
      Sensor s;
      s.id = text_member(o, "id");
      // The default id uses the position in the list: a nameless sensor that follows two others
      // becomes "sensor2".
      if (s.id.empty()) s.id = "sensor" + std::to_string(m.sensors.size());
      s.type = text_member(o, "type");
      s.angle = int_member(o, "angle");
      s.accuracy = int_member(o, "accuracy");
      if (auto r = o.find("readable"); r != o.end() && !r->is_null()) {
        // A "readable" list replaces the default flags altogether, so an empty list makes both
        // values unreadable. Names other than the two below are ignored.
        s.angle_readable = s.accuracy_readable = false;
        for (const json& f : r->get_ref<const json::array_t&>()) {
          const std::string& name = f.get_ref<const std::string&>();
          if (name == "angle") s.angle_readable = true;
          if (name == "accuracy") s.accuracy_readable = true;
        }
      }
      s.delay_ms = id_value(o, "delay_ms", 3600000);
      s.present = flag_member(o, "present", true);
      if (auto r = o.find("readings"); r != o.end() && !r->is_null()) {
        for (const json& e : r->get_ref<const json::array_t&>()) {
          // Each step starts from the sensor's own values and overrides only the members it names.
          // Angle, accuracy and delay must therefore be parsed before this loop.
          SensorReadingScript step{s.angle, s.accuracy, s.delay_ms};
          if (e.contains("angle")) step.angle = int_member(e, "angle");
          if (e.contains("accuracy")) step.accuracy = int_member(e, "accuracy");
          if (e.contains("delay_ms")) step.delay_ms = id_value(e, "delay_ms", 3600000);
          s.readings.push_back(step);
        }
        // The counter sits behind a shared pointer so that read_sensor can advance it through a
        // const Sensor, and copies of the sensor go on counting together. It exists whenever
        // readings is non-empty, which read_sensor relies on.
        s.readings_taken = std::make_shared<std::atomic<uint32_t>>(0);
      }
      m.sensors.push_back(std::move(s));
    }
  }
}

// ---- USB ----

std::vector<std::string> usb_hub_paths() {
  auto m = current();
  std::vector<std::string> out;
  for (const UsbHub& h : m->usb_hubs)
    if (h.present) out.push_back(h.path);
  return out;
}

bool usb_hub_port_count(std::string_view hub_path, uint32_t* ports) {
  auto m = current();
  const UsbHub* h = find_hub(*m, hub_path);
  if (!h) return false;
  if (ports) *ports = h->port_count;
  return true;
}

// False means an unknown hub or a port outside 1 to port_count. An empty port is a success, with
// info left at its defaults.
bool usb_connection_info(std::string_view hub_path, uint32_t port, UsbConnectionInfo* out) {
  auto m = current();
  const UsbHub* h = find_hub(*m, hub_path);
  if (!h || port == 0 || port > h->port_count) return false;
  UsbConnectionInfo info;
  if (const UsbDevice* d = find_port(*h, port)) {
    info.connected = true;
    info.vendor_id = d->vendor_id;
    info.product_id = d->product_id;
  }
  if (out) *out = info;
  return true;
}

bool usb_get_descriptor(std::string_view hub_path, uint32_t port, uint16_t value, uint16_t index,
                        uint16_t length, std::vector<uint8_t>* out) {
  (void)index;
  auto m = current();
  const UsbHub* h = find_hub(*m, hub_path);
  const UsbDevice* d = h ? find_port(*h, port) : nullptr;
  if (!d) return false;
  const std::vector<uint8_t>& all = d->descriptors;
  // The high byte of value selects the descriptor type and the low byte its number: 0x0201 asks
  // for type 2, number 1. Type 1 ignores the number.
  const uint8_t type = uint8_t(value >> 8);
  const uint8_t number = uint8_t(value & 0xFF);
  size_t begin = 0, size = 0;
  if (type == 1) {
    if (all.empty()) return false;
    // The first byte is the descriptor's own length; if it is 0, everything stored is taken.
    // Either way the size is capped at the bytes present.
    size = std::min<size_t>(all[0] ? all[0] : all.size(), all.size());
  } else if (type == 2) {
    // The configurations follow the device descriptor, each wTotalLength
    // bytes long (cut at the end of what the file holds).
    if (all.empty() || all[0] == 0) return false;
    size_t at = all[0];
    for (uint32_t i = 0;; ++i) {
      if (at + 4 > all.size()) return false;
      // The total length is little-endian in bytes 2 and 3. With an 18-byte device descriptor and
      // a first configuration of 0x20 0x00, that is 32 bytes, number 1 starts at 18 + 32 = 50.
      const size_t total = size_t(all[at + 2]) | size_t(all[at + 3]) << 8;
      // A total below 4 couldn't even cover the bytes just read, and a total of 0 would keep the
      // walk at the same place forever.
      if (total < 4) return false;
      const size_t avail = std::min(total, all.size() - at);
      if (i == number) {
        begin = at;
        size = avail;
        break;
      }
      at += avail;
    }
  } else {
    return false;
  }
  // A request shorter than the descriptor succeeds with its first bytes, so a caller can read the
  // header first and then ask for the full length.
  size = std::min<size_t>(size, length);
  if (out) out->assign(all.begin() + std::ptrdiff_t(begin), all.begin() + std::ptrdiff_t(begin + size));
  return true;
}

// ---- HID ----

std::vector<std::string> hid_device_paths() {
  auto m = current();
  std::vector<std::string> out;
  for (const HidDevice& h : m->hid_devices)
    if (h.present) out.push_back(h.path);
  return out;
}

bool hid_device_info(std::string_view path, HidDevice* out) {
  auto m = current();
  for (const HidDevice& h : m->hid_devices) {
    if (h.present && iequal(h.path, path)) {
      if (out) *out = h;
      return true;
    }
  }
  return false;
}

// State shared by the delivery thread and the callers, guarded by mu. A report moves from
// scheduled to ready when due, and stays in ready until take_report removes it. Methods ending in
// _locked expect the caller to hold mu.
struct HidConnection::Impl {
  std::string path;
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  // Reports not yet due, by due time; and reports waiting for a read.
  std::deque<std::pair<SteadyClock::time_point, std::vector<uint8_t>>> scheduled;
  std::deque<std::vector<uint8_t>> ready;
  ipc::Event* pending_read = nullptr;
  size_t answers_sent = 0;  // output reports answered from an "answers" script
  std::thread delivery;

  void schedule_locked(const HidInputReport& r) {
    const auto due = SteadyClock::now() + std::chrono::milliseconds(r.delay_ms);
    // upper_bound places a report after those with the same due time, so ties keep the order in
    // which they were scheduled.
    auto at = std::upper_bound(scheduled.begin(), scheduled.end(), due,
                               [](const auto& t, const auto& e) { return t < e.first; });
    scheduled.insert(at, {due, r.data});
    // The delivery thread may be sleeping until a later due time, so it must wake and look at the
    // new front of the queue.
    cv.notify_all();
  }

  void complete_read_locked() {
    if (pending_read && !ready.empty()) {
      ipc::Event* done = pending_read;
      // Cleared before the event is set, so each started read is signalled at most once. The
      // report itself stays in ready.
      pending_read = nullptr;
      done->set();
    }
  }

  void run() {
    std::unique_lock lk(mu);
    // Every wake-up goes back to the loop test and looks at the front again, which covers spurious
    // wake-ups, newly inserted earlier reports and closing. Reports still scheduled at closing are
    // dropped.
    while (!closing) {
      if (scheduled.empty()) {
        cv.wait(lk);
        continue;
      }
      const auto due = scheduled.front().first;
      if (SteadyClock::now() < due) {
        cv.wait_until(lk, due);
        continue;
      }
      ready.push_back(std::move(scheduled.front().second));
      scheduled.pop_front();
      complete_read_locked();
    }
  }
};

HidConnection::HidConnection() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<HidConnection> HidConnection::open(std::string_view path, int* error) {
  HidDevice dev;
  if (!hid_device_info(path, &dev)) {
    if (error) *error = 2;
    return nullptr;
  }
  std::unique_ptr<HidConnection> c(new HidConnection());
  c->impl_->path = dev.path;
  {
    std::lock_guard lk(c->impl_->mu);
    // Each delay counts from the opening, not from the report before it: delays of 100 and 50
    // deliver the second report first.
    for (const HidInputReport& r : dev.reports) c->impl_->schedule_locked(r);
  }
  Impl* impl = c->impl_.get();
  // The thread keeps a raw pointer to Impl, which is valid because Impl lives on the heap and the
  // destructor joins the thread before releasing it.
  impl->delivery = std::thread([impl] { impl->run(); });
  return c;
}

HidConnection::~HidConnection() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->closing = true;
    // A read still pending is dropped without its event being set, and the delivery thread can't
    // touch that event afterwards.
    impl_->pending_read = nullptr;
  }
  impl_->cv.notify_all();
  // The join must come after mu is released, since run() needs the lock to leave its wait and see
  // closing.
  if (impl_->delivery.joinable()) impl_->delivery.join();
}

bool HidConnection::set_output_report(const uint8_t* data, size_t size, int* error) {
  HidDevice dev;
  // The device is looked up again on every call, so presence and answers come from the current
  // machine, not from the one seen at opening.
  if (!hid_device_info(impl_->path, &dev)) {
    if (error) *error = 1167;  // the device is not connected
    return false;
  }
  const json rec = {{"op", "hid_output_report"}, {"path", impl_->path}, {"report", hex_text(data, size)}};
  journal(rec.dump());
  if (!dev.answers.empty()) {
    std::lock_guard lk(impl_->mu);
    // Answers are used in order and the last one repeats: with three of them, the calls use 0, 1,
    // 2, 2 and so on. A non-empty "answers" list takes precedence over the single "answer".
    impl_->schedule_locked(dev.answers[std::min(impl_->answers_sent++, dev.answers.size() - 1)]);
  } else if (dev.answer) {
    std::lock_guard lk(impl_->mu);
    impl_->schedule_locked(*dev.answer);
  }
  return true;
}

// Returns true if a report was already waiting; the event is then set before the return. Otherwise
// the delivery thread sets it later, so the event must stay alive until it is set or the
// connection is destroyed. Only one event is held, and a new call replaces it.
bool HidConnection::start_read(ipc::Event* done) {
  std::lock_guard lk(impl_->mu);
  impl_->pending_read = done;
  const bool at_once = !impl_->ready.empty();
  impl_->complete_read_locked();
  return at_once;
}

// Fills all of the size bytes: a shorter report is padded with zeros, and the tail of a longer one
// is discarded with it. It never waits, and returns false if nothing is ready.
bool HidConnection::take_report(uint8_t* data, size_t size) {
  std::lock_guard lk(impl_->mu);
  if (impl_->ready.empty()) return false;
  const std::vector<uint8_t>& r = impl_->ready.front();
  const size_t n = std::min(size, r.size());
  std::copy(r.begin(), r.begin() + std::ptrdiff_t(n), data);
  std::fill(data + n, data + size, uint8_t(0));
  impl_->ready.pop_front();
  return true;
}

// ---- Sensors ----

std::vector<std::string> sensors_by_type(std::string_view type) {
  auto m = current();
  std::vector<std::string> out;
  for (const Sensor& s : m->sensors)
    if (s.present && iequal(s.type, type)) out.push_back(s.id);
  return out;
}

std::optional<SensorReading> read_sensor(std::string_view id) {
  uint32_t delay_ms = 0;
  // A scripted report is chosen when the reading starts.
  std::optional<SensorReadingScript> step;
  {
    auto m = current();
    for (const Sensor& s : m->sensors) {
      if (!s.present || s.id != id) continue;
      delay_ms = s.delay_ms;
      if (!s.readings.empty()) {
        // fetch_add gives each reading its own step, even with concurrent callers, and the index
        // stops at the last step, which then repeats.
        step = s.readings[std::min<size_t>(s.readings_taken->fetch_add(1), s.readings.size() - 1)];
        delay_ms = step->delay_ms;
      }
    }
  }
  // The sleep happens outside the block above, so the machine obtained there isn't held during the
  // delay.
  if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  // The values at the end of the reading.
  auto m = current();
  // The sensor is searched for again because it may have changed during the delay. If it is no
  // longer present the result is nullopt. The readable flags are taken from now, but a step chosen
  // at the start still supplies the values.
  for (const Sensor& s : m->sensors) {
    if (!s.present || s.id != id) continue;
    SensorReading r;
    if (s.angle_readable) r.angle = step ? step->angle : s.angle;
    if (s.accuracy_readable) r.accuracy = step ? step->accuracy : s.accuracy;
    return r;
  }
  return std::nullopt;
}

}  // namespace platform::machine
