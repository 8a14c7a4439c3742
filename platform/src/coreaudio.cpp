// The Core Audio face over the simulated machine: property values and
// stores, endpoint and filter devices, collections, the device enumerator
// and its notification clients. machine.json (and, for the system-effects
// store, the registry keys written from it) stays the only state: the
// objects hold ids and look things up when asked.
#include "platform/coreaudio.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "coreaudio_internal.h"
#include "platform/wasapi.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/text.h"

// Answers the Core Audio device calls from the simulated machine. The enumerator picks endpoints
// out of the current machine and hands out device objects that keep just an id; a device looks
// that id up again for its state, and its Activate passes the id to the factory of the interface
// asked for. Property reads go from a machine or registry value through Value into a PROPVARIANT
// in task memory, which the caller releases with PropVariantClear. Notifications run the other
// way, from the watcher through an Adapter in the process-wide registrations to the client, until
// that client is unregistered.
void PropVariantInit(PROPVARIANT* v) {
  if (v) std::memset(v, 0, sizeof *v);
}

// Frees by vt, so vt must match the union member that was filled in. Types not named here, such as
// VT_UI4, own no memory and are just zeroed.
HRESULT PropVariantClear(PROPVARIANT* v) {
  if (!v) return E_POINTER;
  if (v->vt == VT_LPWSTR) {
    CoTaskMemFree(v->pwszVal);
  } else if (v->vt == (VT_VECTOR | VT_LPWSTR)) {
    // Each text is an allocation of its own, so the elements go before the array that holds their
    // pointers.
    for (ULONG i = 0; i < v->calpwstr.cElems; ++i) CoTaskMemFree(v->calpwstr.pElems[i]);
    CoTaskMemFree(v->calpwstr.pElems);
  } else if (v->vt == VT_BLOB) {
    CoTaskMemFree(v->blob.pBlobData);
  }
  // Zeroing sets vt to VT_EMPTY and drops the freed pointers, so clearing the same variant twice
  // frees nothing twice.
  std::memset(v, 0, sizeof *v);
  return S_OK;
}

namespace platform::coreaudio {

namespace pm = platform::machine;

// Copies size() + 1 bytes to take the terminating zero along, so "abc" needs 4. The caller owns
// the result and frees it with CoTaskMemFree; null means the allocation failed.
char* task_text(const std::string& text) {
  auto* out = static_cast<char*>(CoTaskMemAlloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Reads the form key_text writes: a GUID, a comma and a decimal pid. key is written only once the
// whole text has proved valid, and may be null to test the text alone.
bool parse_property_key(std::string_view text, PROPERTYKEY* key) {
  const size_t comma = text.rfind(',');
  if (comma == std::string_view::npos) return false;
  GUID fmtid{};
  if (!com::parse_guid(text.substr(0, comma), &fmtid)) return false;
  const std::string_view digits = text.substr(comma + 1);
  // Ten digits are enough for 4294967295, and even 9999999999 fits the 64-bit pid, so the loop
  // cannot overflow. 4294967296 passes this test and is refused by the UINT32_MAX check below.
  if (digits.empty() || digits.size() > 10) return false;
  uint64_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    pid = pid * 10 + uint64_t(c - '0');
  }
  if (pid > UINT32_MAX) return false;
  if (key) *key = PROPERTYKEY{fmtid, DWORD(pid)};
  return true;
}

namespace {

std::string key_text(const PROPERTYKEY& k) {
  return com::to_string(k.fmtid) + "," + std::to_string(k.pid);
}

// A value a store holds: VT_EMPTY, VT_UI4, VT_LPWSTR (one text) or
// VT_VECTOR|VT_LPWSTR.
struct Value {
  // vt says which member counts: number for VT_UI4, texts for the two text types. copy_out reads
  // texts.front() for VT_LPWSTR, so a value of that type must hold one text.
  VARTYPE vt = VT_EMPTY;
  uint32_t number = 0;
  std::vector<std::string> texts;
};

// Any kind other than kUInt32 and kText stays VT_EMPTY, which copy_out hands on as an empty
// variant with S_OK.
Value value_of(const pm::PropValue& p) {
  Value v;
  if (p.kind == pm::PropValue::kUInt32) {
    v.vt = VT_UI4;
    v.number = p.number;
  } else if (p.kind == pm::PropValue::kText) {
    v.vt = VT_LPWSTR;
    v.texts.push_back(p.text);
  }
  return v;
}

// Copies texts into new task memory, so the variant does not depend on the store. vt is set only
// after the allocations succeeded: on E_OUTOFMEMORY out is still VT_EMPTY and owns nothing. The
// former content of out is overwritten, not freed, so a caller clears a used variant first.
HRESULT copy_out(const Value& v, PROPVARIANT* out) {
  PropVariantInit(out);
  if (v.vt == VT_UI4) {
    out->vt = VT_UI4;
    out->ulVal = v.number;
  } else if (v.vt == VT_LPWSTR) {
    char* t = task_text(v.texts.front());
    if (!t) return E_OUTOFMEMORY;
    out->vt = VT_LPWSTR;
    out->pwszVal = t;
  } else if (v.vt == (VT_VECTOR | VT_LPWSTR)) {
    auto** elems = static_cast<char**>(CoTaskMemAlloc(sizeof(char*) * v.texts.size()));
    if (!elems) return E_OUTOFMEMORY;
    for (size_t i = 0; i < v.texts.size(); ++i) {
      elems[i] = task_text(v.texts[i]);
      if (!elems[i]) {
        // Only the elements before i exist. If the third text fails, i is 2, and elements 0 and 1
        // are freed before the array.
        for (size_t j = 0; j < i; ++j) CoTaskMemFree(elems[j]);
        CoTaskMemFree(elems);
        return E_OUTOFMEMORY;
      }
    }
    out->vt = VT_VECTOR | VT_LPWSTR;
    out->calpwstr.cElems = ULONG(v.texts.size());
    out->calpwstr.pElems = elems;
  }
  return S_OK;
}

// A store of values read once, at open (the system-effects store, a
// filter's empty store). Read-only: the registry is written by the machine
// loader, not through a store.
class ListStore final : public com::Unknown<ListStore, IPropertyStore> {
 public:
  explicit ListStore(std::vector<std::pair<PROPERTYKEY, Value>> entries)
      : entries_(std::move(entries)) {}

  HRESULT GetCount(DWORD* count) override {
    if (!count) return E_POINTER;
    *count = DWORD(entries_.size());
    return S_OK;
  }
  HRESULT GetAt(DWORD index, PROPERTYKEY* key) override {
    if (!key) return E_POINTER;
    if (index >= entries_.size()) return E_INVALIDARG;
    *key = entries_[index].first;
    return S_OK;
  }
  // The first entry with the key wins if there are duplicates. An absent key is no error: the
  // caller gets S_OK and VT_EMPTY, and has to look at vt.
  HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    for (const auto& [k, v] : entries_)
      if (k == key) return copy_out(v, value);
    PropVariantInit(value);
    return S_OK;
  }
  HRESULT SetValue(const PROPERTYKEY&, const PROPVARIANT&) override { return E_ACCESSDENIED; }
  HRESULT Commit() override { return S_OK; }

 private:
  // Filled by the constructor and not changed afterwards, so an index below GetCount stays valid
  // and reads need no lock.
  std::vector<std::pair<PROPERTYKEY, Value>> entries_;
};

// The endpoint store: every call reads the current machine, so a value
// changed in the file is seen by a store held since before.
class EndpointStore final : public com::Unknown<EndpointStore, IPropertyStore> {
 public:
  explicit EndpointStore(std::string id) : id_(std::move(id)) {}

  // GetCount and GetAt each build the key list anew. If the machine changes between the two calls,
  // an index below the earlier count may give another key or E_INVALIDARG.
  HRESULT GetCount(DWORD* count) override {
    if (!count) return E_POINTER;
    *count = DWORD(keys().size());
    return S_OK;
  }
  HRESULT GetAt(DWORD index, PROPERTYKEY* key) override {
    if (!key) return E_POINTER;
    const auto all = keys();
    if (index >= all.size()) return E_INVALIDARG;
    *key = all[index];
    return S_OK;
  }
  HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    // e points into the machine m refers to, so m has to stay in scope until the value is copied.
    auto m = pm::current();
    const pm::Endpoint* e = pm::find_endpoint(*m, id_);
    if (!e) {
      // An endpoint that left the machine reads as a store without values, in line with keys(),
      // which is empty for it.
      PropVariantInit(value);
      return S_OK;
    }
    return copy_out(value_of(pm::endpoint_property(*e, key_text(key))), value);
  }
  HRESULT SetValue(const PROPERTYKEY&, const PROPVARIANT&) override { return E_ACCESSDENIED; }
  HRESULT Commit() override { return S_OK; }

 private:
  // Names that do not parse as a property key are left out, so the count and the indexes cover
  // only what GetAt can express.
  std::vector<PROPERTYKEY> keys() const {
    std::vector<PROPERTYKEY> out;
    auto m = pm::current();
    const pm::Endpoint* e = pm::find_endpoint(*m, id_);
    if (!e) return out;
    PROPERTYKEY k{};
    for (const auto& [text, v] : pm::endpoint_properties(*e))
      if (parse_property_key(text, &k)) out.push_back(k);
    return out;
  }

  std::string id_;
};

class EndpointDevice final : public com::Unknown<EndpointDevice, IMMDevice> {
 public:
  explicit EndpointDevice(std::string id) : id_(std::move(id)) {}

  // The result is cleared first, so an interface not listed here leaves null behind E_NOINTERFACE.
  // The context and the activation parameters are not looked at. A further interface needs its own
  // line and a factory that takes the endpoint id.
  HRESULT Activate(REFIID iid, DWORD, PROPVARIANT*, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (iid == IDeviceTopology::kIid) return make_endpoint_topology(id_, iid, ppv);
    if (iid == IKsControl::kIid) return make_endpoint_ks_control(id_, iid, ppv);
    if (iid == IAudioEndpointVolume::kIid) return make_endpoint_volume(id_, iid, ppv);
    if (iid == IAudioSessionManager2::kIid) return make_session_manager(id_, iid, ppv);
    // One factory serves both client interfaces; iid tells it which one the caller wants.
    if (iid == IAudioClient::kIid || iid == IAudioClient2::kIid) return make_audio_client(id_, iid, ppv);
    return E_NOINTERFACE;
  }
  // The access mode is ignored: the store refuses SetValue whatever mode was asked for.
  HRESULT OpenPropertyStore(DWORD, IPropertyStore** store) override {
    return EndpointStore::create(nullptr, IPropertyStore::kIid, reinterpret_cast<void**>(store), id_);
  }
  HRESULT GetId(char** id) override {
    if (!id) return E_POINTER;
    *id = task_text(id_);
    return *id ? S_OK : E_OUTOFMEMORY;
  }
  // An endpoint that left the file is not present.
  HRESULT GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    auto m = pm::current();
    const pm::Endpoint* e = pm::find_endpoint(*m, id_);
    *state = e ? e->state : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }

 private:
  std::string id_;
};

// A kernel-streaming filter an endpoint's connector reaches.
class FilterDevice final : public com::Unknown<FilterDevice, IMMDevice> {
 public:
  explicit FilterDevice(std::string id) : id_(std::move(id)) {}

  // A filter offers its topology and its kernel-streaming control only; volume, sessions and
  // streams are reached through an endpoint.
  HRESULT Activate(REFIID iid, DWORD, PROPVARIANT*, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (iid == IDeviceTopology::kIid) return make_filter_topology(id_, iid, ppv);
    if (iid == IKsControl::kIid) return make_filter_ks_control(id_, iid, ppv);
    return E_NOINTERFACE;
  }
  // A filter has no properties here, so the count is 0 and each GetValue gives VT_EMPTY.
  HRESULT OpenPropertyStore(DWORD, IPropertyStore** store) override {
    return ListStore::create(nullptr, IPropertyStore::kIid, reinterpret_cast<void**>(store),
                             std::vector<std::pair<PROPERTYKEY, Value>>{});
  }
  HRESULT GetId(char** id) override {
    if (!id) return E_POINTER;
    *id = task_text(id_);
    return *id ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    // A filter has no state of its own: it is active as long as an endpoint of the current machine
    // lists it.
    auto m = pm::current();
    *state = is_filter(*m, id_) ? DEVICE_STATE_ACTIVE : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }

 private:
  std::string id_;
};

class Collection final : public com::Unknown<Collection, IMMDeviceCollection> {
 public:
  // Takes a reference of its own to each device, so the pointers must not be null and the caller
  // still releases its own.
  explicit Collection(std::vector<IMMDevice*> devices) : devices_(std::move(devices)) {
    for (IMMDevice* d : devices_) d->AddRef();
  }
  ~Collection() override {
    for (IMMDevice* d : devices_) d->Release();
  }

  HRESULT GetCount(uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = uint32_t(devices_.size());
    return S_OK;
  }
  // The device comes with a reference for the caller and may outlive the collection.
  HRESULT Item(uint32_t index, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (index >= devices_.size()) return E_INVALIDARG;
    *device = devices_[index];
    (*device)->AddRef();
    return S_OK;
  }

 private:
  std::vector<IMMDevice*> devices_;
};

// ---- Notification clients ----

// Turns the machine watcher's calls into a client's. Holds a reference to
// the client while registered.
class Adapter final : public pm::NotificationClient {
 public:
  explicit Adapter(IMMNotificationClient* client) : client_(client) { client_->AddRef(); }
  ~Adapter() override { client_->Release(); }
  IMMNotificationClient* client() const { return client_; }

  void OnDeviceStateChanged(const char* id, uint32_t state) override {
    client_->OnDeviceStateChanged(id, state);
  }
  void OnDeviceAdded(const char* id) override { client_->OnDeviceAdded(id); }
  void OnDeviceRemoved(const char* id) override { client_->OnDeviceRemoved(id); }
  void OnDefaultDeviceChanged(int flow, int role, const char* id) override {
    client_->OnDefaultDeviceChanged(EDataFlow(flow), ERole(role), id);
  }
  void OnPropertyValueChanged(const char* id, const char* key) override {
    PROPERTYKEY k{};
    // A key text that does not parse is dropped, since the client's call can carry only a
    // PROPERTYKEY.
    if (parse_property_key(key, &k)) client_->OnPropertyValueChanged(id, k);
  }

 private:
  IMMNotificationClient* client_;
};

// Process-wide, as the watcher is: a client registered through one
// enumerator may be unregistered through another.
struct Registrations {
  std::mutex lock;
  // The watcher is given an adapter's plain address. Behind unique_ptr that address stays the same
  // when the vector grows or closes a gap.
  std::vector<std::unique_ptr<Adapter>> adapters;
};

// Never destroyed: the watcher thread may still deliver while the process
// exits.
Registrations& registrations() {
  static auto* r = new Registrations;
  return *r;
}

class Enumerator final : public com::Unknown<Enumerator, IMMDeviceEnumerator> {
 public:
  // The collection is fixed at the time of the call. Its devices look up their state when asked,
  // so a device picked as active may later report another state.
  HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD state_mask,
                             IMMDeviceCollection** devices) override {
    if (!devices) return E_POINTER;
    *devices = nullptr;
    if (flow != eRender && flow != eCapture && flow != eAll) return E_INVALIDARG;
    // An empty mask could match nothing, and a bit outside DEVICE_STATEMASK_ALL names no state;
    // both are refused.
    if (state_mask == 0 || (state_mask & ~DEVICE_STATEMASK_ALL) != 0) return E_INVALIDARG;
    auto m = pm::current();
    std::vector<IMMDevice*> found;
    HRESULT hr = S_OK;
    for (const pm::Endpoint& e : m->endpoints) {
      const int f = e.flow();
      // An endpoint whose flow() is 2 is skipped even for eAll. The others need the right flow and
      // a state bit in the mask: with active and unplugged (1 | 8 = 9), state 8 stays, while state
      // 2 gives 2 & 9 = 0 and is skipped.
      if (f == 2 || (flow != eAll && f != flow) || (e.state & state_mask) == 0) continue;
      IMMDevice* d = nullptr;
      hr = EndpointDevice::create(nullptr, IMMDevice::kIid, reinterpret_cast<void**>(&d), e.id);
      if (FAILED(hr)) break;
      found.push_back(d);
    }
    if (SUCCEEDED(hr)) hr = make_device_collection(found.data(), uint32_t(found.size()), devices);
    // Gives back the reference each create handed out. After success the collection holds its own;
    // after a failure this destroys the devices made before it.
    for (IMMDevice* d : found) d->Release();
    return hr;
  }

  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    // A default belongs to one direction, so eAll is refused here although EnumAudioEndpoints
    // takes it.
    if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications)
      return E_INVALIDARG;
    const std::string id = pm::default_endpoint(flow, role);
    if (id.empty()) return E_NOTFOUND;
    return EndpointDevice::create(nullptr, IMMDevice::kIid, reinterpret_cast<void**>(device), id);
  }

  // Takes filter ids as well as endpoint ids, as make_device does.
  HRESULT GetDevice(const char* id, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (!id) return E_POINTER;
    return make_device(id, device);
  }

  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    Registrations& r = registrations();
    // Held across the search and the registration, so two threads cannot both register the same
    // client.
    std::lock_guard<std::mutex> guard(r.lock);
    for (const auto& a : r.adapters)
      if (a->client() == client) return E_INVALIDARG;
    auto adapter = std::make_unique<Adapter>(client);
    // On failure the adapter is destroyed on return, which releases the client reference it took.
    if (!pm::register_endpoint_notification(adapter.get())) return E_FAIL;
    r.adapters.push_back(std::move(adapter));
    return S_OK;
  }

  // After it returns the client is never called again (the watcher waits
  // for a delivery in progress). Never from inside a notification.
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    Registrations& r = registrations();
    std::unique_ptr<Adapter> adapter;
    {
      std::lock_guard<std::mutex> guard(r.lock);
      auto it = std::find_if(r.adapters.begin(), r.adapters.end(),
                             [client](const auto& a) { return a->client() == client; });
      if (it == r.adapters.end()) return E_NOTFOUND;
      // Taken out before the erase, which would otherwise destroy an adapter the watcher may still
      // be calling. It lives until this method returns, after the watcher has let go of it, and
      // only then releases the client.
      adapter = std::move(*it);
      r.adapters.erase(it);
    }
    // Outside the lock: a delivery in progress may be a client calling
    // the enumerator.
    pm::unregister_endpoint_notification(adapter.get());
    return S_OK;
  }
};

// The values of a registry value list of texts (REG_MULTI_SZ).
std::vector<std::string> multi_texts(const std::vector<uint8_t>& data) {
  std::vector<std::string> out;
  std::u16string cur;
  // Joins two bytes into a unit, low byte first; an odd last byte is ignored. The bytes 61 00 00
  // 00 62 00 00 00 00 00 give "a" and "b", and the empty text after them ends the list.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t c = char16_t(data[i] | data[i + 1] << 8);
    if (c != 0) {
      cur.push_back(c);
      continue;
    }
    if (cur.empty()) break;
    out.push_back(utf16_to_utf8(cur));
    cur.clear();
  }
  // Data that ends without a terminating zero still yields its last text.
  if (!cur.empty()) out.push_back(utf16_to_utf8(cur));
  return out;
}

}  // namespace

HRESULT builtin_class_object(REFCLSID clsid, REFIID riid, void** ppv) {
  if (clsid == CLSID_MMDeviceEnumerator) return com::get_class_object<Enumerator>(riid, ppv);
  return CLASS_E_CLASSNOTAVAILABLE;
}

// Endpoints are tried before filters. An endpoint device gets the id as the machine holds it, a
// filter device the id as the caller gave it.
HRESULT make_device(const std::string& id, IMMDevice** device) {
  auto m = pm::current();
  if (const pm::Endpoint* e = pm::find_endpoint(*m, id))
    return EndpointDevice::create(nullptr, IMMDevice::kIid, reinterpret_cast<void**>(device), e->id);
  if (is_filter(*m, id))
    return FilterDevice::create(nullptr, IMMDevice::kIid, reinterpret_cast<void**>(device), id);
  return E_NOTFOUND;
}

// Works from the device's id alone, so any IMMDevice will do. The values are read here once; a
// later change in the registry shows only in a store opened after it.
HRESULT open_fx_store(IMMDevice* device, DWORD, IPropertyStore** store) {
  if (!device || !store) return E_POINTER;
  *store = nullptr;
  char* raw = nullptr;
  HRESULT hr = device->GetId(&raw);
  if (FAILED(hr)) return hr;
  // Copied so that the task memory can be freed at once, before any of the returns below.
  const std::string id = raw ? raw : "";
  CoTaskMemFree(raw);
  const char* folder = nullptr;
  if (id.rfind("{0.0.0.00000000}", 0) == 0) folder = "Render\\";
  if (id.rfind("{0.0.1.00000000}", 0) == 0) folder = "Capture\\";
  // Finds the brace that closes the first part; two further on, the second part starts with its
  // own brace. In "{0.0.0.00000000}.{x}" dot is 15 and substr(17) is "{x}", so the key ends in
  // "Render\{x}\FxProperties".
  const size_t dot = id.find("}.{");
  if (!folder || dot == std::string::npos) return E_INVALIDARG;
  const std::string key = std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\") +
                          folder + id.substr(dot + 2) + "\\FxProperties";
  std::vector<std::pair<PROPERTYKEY, Value>> entries;
  reg::Key k = reg::kNullKey;
  // An endpoint without FxProperties has an empty store.
  if (reg::open_key(reg::kLocalMachine, key, reg::kRead, &k) == reg::kSuccess) {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    for (uint32_t i = 0; reg::enum_value(k, i, &name, &type, &data) == reg::kSuccess; ++i) {
      PROPERTYKEY pk{};
      // Value names that are not property keys are passed over; the loop's ++i still moves on to
      // the next one.
      if (!parse_property_key(name, &pk)) continue;
      Value v;
      // The four bytes are put together low byte first, so 01 02 00 00 reads as 513. A kDword of
      // any other length falls through to the last branch and is skipped.
      if (type == reg::kDword && data.size() == 4) {
        v.vt = VT_UI4;
        v.number = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                   uint32_t(data[3]) << 24;
      } else if (type == reg::kSz || type == reg::kExpandSz) {
        v.vt = VT_LPWSTR;
        v.texts.push_back(reg::text_from_wide_bytes(data.data(), data.size()));
      } else if (type == reg::kMultiSz) {
        v.vt = VT_VECTOR | VT_LPWSTR;
        v.texts = multi_texts(data);
      } else {
        continue;
      }
      entries.emplace_back(pk, std::move(v));
    }
    reg::close_key(k);
  }
  return ListStore::create(nullptr, IPropertyStore::kIid, reinterpret_cast<void**>(store),
                           std::move(entries));
}

HRESULT make_device_collection(IMMDevice* const* devices, uint32_t count,
                               IMMDeviceCollection** collection) {
  if (!collection || (count && !devices)) return E_POINTER;
  *collection = nullptr;
  // Checked before anything is made, because the Collection constructor calls AddRef on each
  // pointer.
  for (uint32_t i = 0; i < count; ++i)
    if (!devices[i]) return E_POINTER;
  return Collection::create(nullptr, IMMDeviceCollection::kIid,
                            reinterpret_cast<void**>(collection),
                            std::vector<IMMDevice*>(devices, devices + count));
}

}  // namespace platform::coreaudio
