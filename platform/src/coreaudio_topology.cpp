// The device topology of the Core Audio face (an endpoint's connectors and
// the kernel-streaming filters on their other side) and the kernel-streaming
// control of endpoint and filter devices.
#include <strings.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coreaudio_internal.h"
#include "platform/machine.h"

namespace platform::coreaudio {

namespace pm = platform::machine;

namespace {

// The lengths are compared first because a string_view need not end in a null, so strncasecmp must
// be bounded by a size that holds for both. Ids that differ only in letter case count as the same.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The connections whose other side is the filter `id`, over all endpoints.
std::vector<Link> links_to(const pm::Machine& m, const std::string& id) {
  std::vector<Link> out;
  // links_of builds a new vector for each endpoint, so its links can be moved out. An id that no
  // link names gives an empty result, not an error.
  for (const pm::Endpoint& e : m.endpoints)
    for (Link& l : links_of(e))
      if (iequal(l.filter, id)) out.push_back(std::move(l));
  return out;
}

// One end of a connection; the endpoint's end or the filter's. Both are
// parts with the connection's local id.
class Connector final : public com::Unknown<Connector, IConnector, IPart> {
 public:
  // The link is held by value, so a connector does not depend on the machine state it was made
  // from.
  Connector(Link link, bool endpoint_side) : link_(std::move(link)), endpoint_side_(endpoint_side) {}

  // A connector is only ever made from a link, which has both ends, so the answer is yes on either
  // side.
  HRESULT IsConnected(BOOL* connected) override {
    if (!connected) return E_POINTER;
    *connected = 1;
    return S_OK;
  }
  // Makes a new connector from the same link with the side flipped. Calling it on the result leads
  // back to the first side, but as another object.
  HRESULT GetConnectedTo(IConnector** other) override {
    return Connector::create(nullptr, IConnector::kIid, reinterpret_cast<void**>(other), link_,
                             !endpoint_side_);
  }
  HRESULT GetLocalId(UINT* id) override {
    if (!id) return E_POINTER;
    *id = link_.local_id;
    return S_OK;
  }
  // The topology is built from the machine as it is now, not as it was when the connector was
  // made. An endpoint that has gone since gives E_NOTFOUND, while a filter always gets a topology,
  // perhaps one with no connectors.
  HRESULT GetTopologyObject(IDeviceTopology** topology) override {
    if (!topology) return E_POINTER;
    *topology = nullptr;
    return endpoint_side_
               ? make_endpoint_topology(link_.endpoint, IDeviceTopology::kIid,
                                        reinterpret_cast<void**>(topology))
               : make_filter_topology(link_.filter, IDeviceTopology::kIid,
                                      reinterpret_cast<void**>(topology));
  }
  HRESULT Activate(DWORD, REFIID, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

 private:
  Link link_;
  bool endpoint_side_;
};

// Holds the links as they were at creation, and hands the same side to each connector it makes.
// Later changes to the machine do not show in an existing object.
class Topology final : public com::Unknown<Topology, IDeviceTopology> {
 public:
  Topology(std::string device_id, std::vector<Link> links, bool endpoint_side)
      : device_id_(std::move(device_id)), links_(std::move(links)), endpoint_side_(endpoint_side) {}

  HRESULT GetConnectorCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = UINT(links_.size());
    return S_OK;
  }
  HRESULT GetConnector(UINT index, IConnector** connector) override {
    if (!connector) return E_POINTER;
    *connector = nullptr;
    // The index is a position in links_, not the connector's local id; the two can differ when the
    // endpoint lists its own connector ids.
    if (index >= links_.size()) return E_INVALIDARG;
    return Connector::create(nullptr, IConnector::kIid, reinterpret_cast<void**>(connector),
                             links_[index], endpoint_side_);
  }
  HRESULT GetDeviceId(char** id) override {
    if (!id) return E_POINTER;
    *id = nullptr;
    if (device_id_.empty()) return E_NOTFOUND;
    *id = task_text(device_id_);
    return *id ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::string device_id_;
  std::vector<Link> links_;
  bool endpoint_side_;
};

// An endpoint driver's property requests, answered from "ks_properties".
class EndpointKsControl final : public com::Unknown<EndpointKsControl, IKsControl> {
 public:
  explicit EndpointKsControl(std::string id) : id_(std::move(id)) {}

  // The request is journalled before it is looked up, so one that ends in ERROR_SET_NOT_FOUND is
  // recorded too. Only those failing the pointer and length checks leave no record.
  HRESULT KsProperty(KSPROPERTY* property, ULONG length, void* data, ULONG data_length,
                     ULONG* returned) override {
    if (!property || !returned) return E_POINTER;
    if (length < sizeof(KSPROPERTY)) return E_INVALIDARG;
    *returned = 0;
    std::optional<uint32_t> pin;
    // Only a request long enough for KSP_PIN has a pin to read. For a shorter one the pin stays
    // unset, which is not the same as pin 0.
    if (length >= sizeof(KSP_PIN)) {
      ULONG p = 0;
      std::memcpy(&p, reinterpret_cast<const uint8_t*>(property) + offsetof(KSP_PIN, PinId),
                  sizeof p);
      pin = p;
    }
    const std::string set = com::to_string(property->Set);
    nlohmann::json rec = {{"endpoint", id_}, {"flags", property->Flags}, {"id", property->Id},
                          {"op", "ks_property"}, {"set", set}};
    if (pin) rec["pin"] = *pin;
    pm::journal(rec.dump());

    // A request with both the get and the set flag counts as a set, and sets are refused below.
    const bool get = (property->Flags & KSPROPERTY_TYPE_GET) && !(property->Flags & KSPROPERTY_TYPE_SET);
    auto m = pm::current();
    const pm::Endpoint* e = pm::find_endpoint(*m, id_);
    if (!get || !e) return HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
    for (const pm::KsPropertyValue& v : e->ks_properties) {
      // Set, id and pin must all agree, and the first match answers. A request without a pin does
      // not match a value stored for pin 0.
      if (v.set != set || v.id != property->Id || v.pin != pin) continue;
      const ULONG size = ULONG(v.data.size());
      *returned = size;
      // The full size is already in *returned, so a caller can ask for it first and then bring a
      // buffer. For a 40-byte value, a 16-byte buffer gets ERROR_MORE_DATA with 40 in *returned
      // and nothing copied.
      if (!data || data_length == 0) return S_OK;
      if (data_length < size) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
      if (size) std::memcpy(data, v.data.data(), size);
      return S_OK;
    }
    return HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
  }

 private:
  std::string id_;
};

// A filter's requests go to the machine's filter stand-in.
class FilterKsControl final : public com::Unknown<FilterKsControl, IKsControl> {
 public:
  explicit FilterKsControl(std::string id) : id_(std::move(id)) {}

  // The data buffer is ignored and *returned stays 0; the caller learns only the status that the
  // machine gives for this set, id and flags.
  HRESULT KsProperty(KSPROPERTY* property, ULONG length, void*, ULONG, ULONG* returned) override {
    if (!property || !returned) return E_POINTER;
    if (length < sizeof(KSPROPERTY)) return E_INVALIDARG;
    *returned = 0;
    return HRESULT(pm::ks_property(id_, com::to_string(property->Set), property->Id,
                                   property->Flags));
  }

 private:
  std::string id_;
};

}  // namespace

std::vector<Link> links_of(const pm::Endpoint& e) {
  std::vector<Link> out;
  // An endpoint without filters still gets one link, to its parent. With filters A and B and
  // connector_ids {7}, the links are A with local id 7 and B with local id 1, its index.
  const size_t n = e.ks_filters.empty() ? 1 : e.ks_filters.size();
  for (size_t i = 0; i < n; ++i) {
    Link l;
    l.endpoint = e.id;
    l.index = uint32_t(i);
    l.local_id = i < e.connector_ids.size() ? e.connector_ids[i] : uint32_t(i);
    l.filter = e.ks_filters.empty() ? e.parent : e.ks_filters[i];
    out.push_back(std::move(l));
  }
  return out;
}

// Looks at ks_filters alone, so a parent that links_of uses as the fallback does not count as a
// filter here.
bool is_filter(const pm::Machine& m, const std::string& id) {
  for (const pm::Endpoint& e : m.endpoints)
    for (const std::string& f : e.ks_filters)
      if (iequal(f, id)) return true;
  return false;
}

HRESULT make_endpoint_topology(const std::string& endpoint_id, REFIID riid, void** ppv) {
  auto m = pm::current();
  // e points into *m, so m has to stay in scope until the id and links have been passed on.
  const pm::Endpoint* e = pm::find_endpoint(*m, endpoint_id);
  if (!e) return E_NOTFOUND;
  return Topology::create(nullptr, riid, ppv, e->id, links_of(*e), true);
}

HRESULT make_filter_topology(const std::string& filter_id, REFIID riid, void** ppv) {
  auto m = pm::current();
  return Topology::create(nullptr, riid, ppv, filter_id, links_to(*m, filter_id), false);
}

// The endpoint is not looked up here; an unknown id shows only when KsProperty is called.
HRESULT make_endpoint_ks_control(const std::string& endpoint_id, REFIID riid, void** ppv) {
  return EndpointKsControl::create(nullptr, riid, ppv, endpoint_id);
}

HRESULT make_filter_ks_control(const std::string& filter_id, REFIID riid, void** ppv) {
  return FilterKsControl::create(nullptr, riid, ppv, filter_id);
}

}  // namespace platform::coreaudio
