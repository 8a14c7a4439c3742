// The Core Audio face over the simulated machine: the enumerator, property
// stores, the topology, kernel-streaming control and notification clients.
#include "platform/files.h"
#include "platform/coreaudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com_ref.h"
#include "machine_fixture.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "test_root.h"

namespace {

namespace pm = platform::machine;
namespace fx = qktest::machine;
namespace reg = platform::reg;
using json = nlohmann::json;

// Both are Win32 error codes wrapped as an HRESULT: 0x8007 marks the Win32 facility and the low
// word is the code, so 0xEA is ERROR_MORE_DATA (234) and 0x492 is ERROR_SET_NOT_FOUND (1170).
constexpr HRESULT kMoreData = HRESULT(0x800700EA);
constexpr HRESULT kSetNotFound = HRESULT(0x80070492);

using qktest::Ref;

// Takes over a string that a COM getter allocated: the text is copied first and the block freed
// after, so the caller must not touch the pointer again. A null pointer gives an empty string, and
// CoTaskMemFree accepts null.
std::string take_text(char* t) {
  std::string s = t ? t : "";
  CoTaskMemFree(t);
  return s;
}

// The check is an EXPECT because gtest's ASSERT macros return without a value and so do not
// compile in a function that returns one. The pointer starts as null, so a getter that fails
// without writing it yields an empty id and a recorded failure.
std::string id_of(IMMDevice* d) {
  char* t = nullptr;
  EXPECT_EQ(d->GetId(&t), S_OK);
  return take_text(t);
}

// Parses the "{GUID},number" form. A text that does not parse is reported as a test failure with
// the text itself, and the test then goes on with whatever is in k, which started zeroed.
PROPERTYKEY key(const char* text) {
  PROPERTYKEY k{};
  EXPECT_TRUE(platform::coreaudio::parse_property_key(text, &k)) << text;
  return k;
}

// A value as text: "ui4 9", "text abc", "texts a|b", "empty".
std::string show(IPropertyStore* store, const PROPERTYKEY& k) {
  PROPVARIANT v;
  PropVariantInit(&v);
  // A failed read is told apart from a missing value: a key without a value is expected to answer
  // S_OK with VT_EMPTY, which shows as "empty".
  if (store->GetValue(k, &v) != S_OK) return "failed";
  std::string out;
  if (v.vt == VT_UI4) {
    out = "ui4 " + std::to_string(v.ulVal);
  } else if (v.vt == VT_LPWSTR) {
    out = std::string("text ") + v.pwszVal;
  } else if (v.vt == (VT_VECTOR | VT_LPWSTR)) {
    out = "texts ";
    for (ULONG i = 0; i < v.calpwstr.cElems; ++i) out += (i ? "|" : "") + std::string(v.calpwstr.pElems[i]);
  } else if (v.vt == VT_EMPTY) {
    out = "empty";
  } else {
    // A type with no case above shows its number, so a wrong type appears in the failure message
    // and does not pass as a value.
    out = "vt " + std::to_string(v.vt);
  }
  // Clearing releases the strings that the value owns. That is fine here because out already holds
  // copies of them.
  PropVariantClear(&v);
  return out;
}

// Splits the journal into its entries, one per line. std::getline drops the newline, so a file
// that ends in a newline does not produce an extra empty entry.
std::vector<std::string> journal_lines() {
  std::vector<std::string> lines;
  std::istringstream in(qktest::read_file(pm::journal_path()));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Base of the tests below. Members are destroyed in reverse order, so the enumerator is released
// while the root that holds its machine file still exists; keep root declared first.
struct CoreAudioTest : ::testing::Test {
  qktest::ScopedRoot root;
  Ref<IMMDeviceEnumerator> enumerator;

  // The machine file is written before the enumerator is created, so the simulated machine is in
  // place for the first call. Derived fixtures call this first and then put their own file over
  // it.
  void SetUp() override {
    fx::write_fixture(root);
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IMMDeviceEnumerator::kIid, enumerator.out_void()),
              S_OK);
  }
  // Replaces the whole machine file, which is how the tests simulate a change of hardware,
  // defaults or sessions. A failed assertion leaves only this helper, not the calling test.
  void write(const std::string& text) { ASSERT_TRUE(platform::replace_file(root.path() + "/machine.json", text)); }

  // Returns the ids in collection order, so callers compare order as well as content. It also
  // checks on each use that the index just past the end is refused; for an empty collection that
  // is index 0.
  std::vector<std::string> ids(EDataFlow flow, DWORD mask) {
    Ref<IMMDeviceCollection> c;
    EXPECT_EQ(enumerator->EnumAudioEndpoints(flow, mask, c.out()), S_OK);
    std::vector<std::string> out;
    uint32_t n = 0;
    if (!c.p || c->GetCount(&n) != S_OK) return out;
    for (uint32_t i = 0; i < n; ++i) {
      Ref<IMMDevice> d;
      EXPECT_EQ(c->Item(i, d.out()), S_OK);
      out.push_back(id_of(d.p));
    }
    Ref<IMMDevice> past;
    EXPECT_EQ(c->Item(n, past.out()), E_INVALIDARG);
    return out;
  }
  // Hands the device back through a parameter because ASSERT_EQ needs a void function. A failure
  // returns from this helper only; a caller that must stop as well wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  void device(const std::string& id, Ref<IMMDevice>& d) {
    ASSERT_EQ(enumerator->GetDevice(id.c_str(), d.out()), S_OK) << id;
  }
};

TEST_F(CoreAudioTest, EnumerationByFlowAndStateMask) {
  // The expected lists are compared element by element, so they fix the order of enumeration too.
  // For eAll the capture endpoints come before the render endpoints.
  const std::vector<std::string> active_capture = {fx::kMicArray, fx::kJackHeadset, fx::kBtHeadset,
                                                   fx::kUsbByProperty, fx::kUsbByTree};
  const std::vector<std::string> render = {fx::kHdmiOut, fx::kNoJackInterface, fx::kNamedLikeBoth};
  struct Case {
    EDataFlow flow;
    DWORD mask;
    std::vector<std::string> expected;
  } cases[] = {
      {eCapture, DEVICE_STATE_ACTIVE, active_capture},
      {eCapture, DEVICE_STATE_NOTPRESENT, {fx::kNoJacks}},
      {eRender, DEVICE_STATEMASK_ALL, render},
      {eRender, DEVICE_STATE_NOTPRESENT, {}},
      {eAll, DEVICE_STATE_NOTPRESENT | DEVICE_STATE_UNPLUGGED, {fx::kNoJacks}},
      {eAll, DEVICE_STATE_DISABLED, {}},
      {eAll, DEVICE_STATE_ACTIVE,
       {fx::kMicArray, fx::kJackHeadset, fx::kBtHeadset, fx::kUsbByProperty, fx::kUsbByTree,
        fx::kHdmiOut, fx::kNoJackInterface, fx::kNamedLikeBoth}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ids(c.flow, c.mask), c.expected) << "flow " << c.flow << " mask " << c.mask;

  Ref<IMMDeviceCollection> bad;
  // The flows are eRender 0, eCapture 1 and eAll 2, so 3 is the first invalid one. The state bits
  // fill 0xF (DEVICE_STATEMASK_ALL), so 0x10 is the first bit outside the mask. Both calls must
  // leave the output null.
  EXPECT_EQ(enumerator->EnumAudioEndpoints(EDataFlow(3), DEVICE_STATE_ACTIVE, bad.out()), E_INVALIDARG);
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eAll, 0x10, bad.out()), E_INVALIDARG);
  EXPECT_EQ(bad.p, nullptr);
}

TEST_F(CoreAudioTest, DefaultsDevicesAndUnknownIds) {
  Ref<IMMDevice> d;
  ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, d.out()), S_OK);
  EXPECT_EQ(id_of(d.p), fx::kHdmiOut);
  Ref<IMMDevice> mic;
  ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, mic.out()), S_OK);
  EXPECT_EQ(id_of(mic.p), fx::kMicArray);
  Ref<IMMDevice> none;
  // A role with no default configured is "not found", while eAll is a bad argument, since a
  // default belongs to one flow. The unknown id below gets 0x80070490, which is Win32 error 1168
  // (0x490), element not found.
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eCommunications, none.out()), E_NOTFOUND);
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eAll, eConsole, none.out()), E_INVALIDARG);
  EXPECT_EQ(enumerator->GetDevice("{0.0.1.00000000}.{nothing}", none.out()), HRESULT(0x80070490));
  EXPECT_EQ(none.p, nullptr);

  // Ids compare ignoring case; the device answers the file's spelling.
  std::string lower = fx::kJackHeadset;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  Ref<IMMDevice> headset, line_in;
  device(lower, headset);
  EXPECT_EQ(id_of(headset.p), fx::kJackHeadset);
  device(fx::kNoJacks, line_in);
  DWORD state = 0;
  EXPECT_EQ(line_in->GetState(&state), S_OK);
  EXPECT_EQ(state, DEVICE_STATE_NOTPRESENT);
  EXPECT_EQ(headset->GetState(&state), S_OK);
  EXPECT_EQ(state, DEVICE_STATE_ACTIVE);

  // A device held while its endpoint leaves the file is no longer present.
  write(R"({"endpoints": []})");
  // The call still succeeds: a vanished endpoint is reported through the state and not through an
  // error code. The same object answered DEVICE_STATE_ACTIVE just before, so the state has to
  // follow the file and cannot be fixed when the device is opened.
  EXPECT_EQ(headset->GetState(&state), S_OK);
  EXPECT_EQ(state, DEVICE_STATE_NOTPRESENT);
}

TEST_F(CoreAudioTest, EndpointStoreAnswersNumbersAndTextsOfTheCurrentFile) {
  Ref<IMMDevice> d;
  device(fx::kUsbByProperty, d);
  Ref<IPropertyStore> store;
  ASSERT_EQ(d->OpenPropertyStore(STGM_READ, store.out()), S_OK);
  // Used three times: for the plain read, for the refused write and for the read after the rename.
  const char* kName = "{A45C254E-DF1C-4EFD-8020-67D146A850E0},14";
  struct Case {
    const char* key;
    std::string expected;
  } cases[] = {
      {"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},0", "ui4 5"},
      {kName, "text Microphone (USB Audio Device)"},
      {"{026E516E-B814-414B-83CD-856D6FEF4822},2", "text USB Audio Device"},
      {"{a45c254e-df1c-4efd-8020-67d146a850e0},24", "text USB"},
      {"{B3F8FA53-0004-438E-9003-51A46E139BFC},39", "text usb\\vid_046d&pid_0a8f&mi_00"},
      {"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},8", "empty"},  // "jacks": []
      {"{00000000-0000-0000-0000-000000000001},1", "empty"},
  };
  // One key is spelled in lower case, which checks that the GUID is parsed regardless of case. The
  // last two cases have no value, and they must read as "empty" and not as "failed".
  for (const Case& c : cases) EXPECT_EQ(show(store.p, key(c.key)), c.expected) << c.key;

  // The listed keys are exactly those with a value.
  DWORD count = 0;
  ASSERT_EQ(store->GetCount(&count), S_OK);
  // Five matches the five cases above that have a value. The key backed by the empty "jacks" list
  // is not counted.
  EXPECT_EQ(count, 5u);
  for (DWORD i = 0; i < count; ++i) {
    PROPERTYKEY k{};
    ASSERT_EQ(store->GetAt(i, &k), S_OK);
    EXPECT_NE(show(store.p, k), "empty") << i;
  }
  PROPERTYKEY k{};
  EXPECT_EQ(store->GetAt(count, &k), E_INVALIDARG);
  PROPVARIANT v;
  PropVariantInit(&v);
  // The store was opened with STGM_READ, so a write is refused even though the key exists.
  EXPECT_EQ(store->SetValue(key(kName), v), E_ACCESSDENIED);

  // A store held across an edit of the file reads the new value.
  std::string text = fx::fixture_json();
  // 29 is the length of "Microphone (USB Audio Device)": 10 for the first word, 1 for the space
  // and 18 for the part in parentheses. If the fixture's name changes, find returns npos and
  // replace throws std::out_of_range, so the test fails here instead of passing on unchanged text.
  text.replace(text.find("Microphone (USB Audio Device)"), 29, "Renamed");
  write(text);
  EXPECT_EQ(show(store.p, key(kName)), "text Renamed");
}

TEST_F(CoreAudioTest, FxStoreReadsTheEndpointsFxPropertiesKey) {
  // The first endpoint covers each JSON shape: a number becomes a VT_UI4, a string a VT_LPWSTR and
  // an array a vector of strings. The entry whose name is not a property key must be skipped, so
  // four entries give three properties. The second endpoint has no "fx_properties".
  write(R"({"endpoints": [
    {"id": "{0.0.1.00000000}.{a1b2c3d4-0001-4000-8000-00000000000a}",
     "fx_properties": {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5": 1,
                       "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14": ["{001897D5-ADD1-4C31-90FD-34B06B8E7EE4}",
                                                                     "{1B3D4B5F-0000-4C31-90FD-34B06B8E7EE4}"],
                       "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6": "{0099058B-5D54-4EDF-944D-E8187363997A}",
                       "not a key": 3}},
    {"id": "{0.0.0.00000000}.{a1b2c3d4-0099-4000-8000-000000000099}"}]})");
  Ref<IMMDevice> mic, out;
  device("{0.0.1.00000000}.{a1b2c3d4-0001-4000-8000-00000000000a}", mic);
  Ref<IPropertyStore> store;
  ASSERT_EQ(platform::coreaudio::open_fx_store(mic.p, STGM_READ, store.out()), S_OK);
  const std::map<std::string, std::string> expected = {
      {"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},5", "ui4 1"},
      {"{D04E05A6-594B-4FB6-A80D-01AF5EED7D1D},14",
       "texts {001897D5-ADD1-4C31-90FD-34B06B8E7EE4}|{1B3D4B5F-0000-4C31-90FD-34B06B8E7EE4}"},
      {"{D04E05A6-594B-4FB6-A80D-01AF5EED7D1D},6", "text {0099058B-5D54-4EDF-944D-E8187363997A}"},
  };
  DWORD count = 0;
  ASSERT_EQ(store->GetCount(&count), S_OK);
  // Collected in a map keyed by the canonical upper-case text of the key, so the comparison
  // depends neither on the order in which the store lists its keys nor on the lower-case spelling
  // in the file.
  std::map<std::string, std::string> listed;
  for (DWORD i = 0; i < count; ++i) {
    PROPERTYKEY k{};
    ASSERT_EQ(store->GetAt(i, &k), S_OK);
    listed[platform::com::to_string(k.fmtid) + "," + std::to_string(k.pid)] = show(store.p, k);
  }
  EXPECT_EQ(listed, expected);

  // An endpoint without the key has an empty store.
  device("{0.0.0.00000000}.{a1b2c3d4-0099-4000-8000-000000000099}", out);
  Ref<IPropertyStore> empty;
  // Opening succeeds and gives a store with a count of zero, so callers need no special case for
  // an endpoint without effects.
  ASSERT_EQ(platform::coreaudio::open_fx_store(out.p, STGM_READ, empty.out()), S_OK);
  ASSERT_EQ(empty->GetCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(CoreAudioTest, CollectionHoldsItsDevices) {
  Ref<IMMDevice> a, b;
  device(fx::kMicArray, a);
  device(fx::kHdmiOut, b);
  IMMDevice* both[] = {a.p, b.p};
  Ref<IMMDeviceCollection> c;
  ASSERT_EQ(platform::coreaudio::make_device_collection(both, 2, c.out()), S_OK);
  // The collection's own reference: one more than ours.
  EXPECT_EQ(a->AddRef(), 3u);
  a->Release();
  Ref<IMMDevice> second;
  // Index 1 must be the second pointer passed in, which shows that the collection keeps the
  // caller's order.
  ASSERT_EQ(c->Item(1, second.out()), S_OK);
  EXPECT_EQ(id_of(second.p), fx::kHdmiOut);
}

// ---- Topology and kernel-streaming control ----

constexpr const char* kFilter1 = R"(\\?\bth#filter1)";
constexpr const char* kFilter2 = R"(\\?\bth#filter2)";
// Three endpoints for the three ways of describing a connection: this one lists two filters with
// explicit connector ids, kSharing reuses the first filter without ids, and kNoFilters has just a
// parent device.
const std::string kWithIds = "{0.0.1.00000000}.{00000000-0000-0000-0000-0000000000a1}";
const std::string kSharing = "{0.0.1.00000000}.{00000000-0000-0000-0000-0000000000a2}";
const std::string kNoFilters = "{0.0.0.00000000}.{00000000-0000-0000-0000-0000000000a3}";
// Upper case here, while one entry in the machine file spells the same set in lower case. Requests
// must match both entries, so sets are compared as GUIDs and not as text.
constexpr const char* kPinSet = "{D849C827-B24B-4C3D-A26E-338F4FF07ED5}";

std::string topology_machine() {
  // In nlohmann's braced lists, a list made up entirely of two-element lists that start with a
  // string becomes an object; other lists become arrays. Of the two "ks_properties" entries the
  // first is bound to pin 4 and holds five bytes, and the second has no pin and holds the single
  // byte 0xAA.
  json doc = {{"endpoints",
               {{{"id", kWithIds},
                 {"ks_filters", {kFilter1, kFilter2}},
                 {"connector_ids", {4, 0x10005}},
                 {"ks_properties",
                  {{{"set", "{d849c827-b24b-4c3d-a26e-338f4ff07ed5}"}, {"id", 0}, {"pin", 4},
                    {"data", "0102030405"}},
                   {{"set", kPinSet}, {"id", 1}, {"data", "aa"}}}}},
                {{"id", kSharing}, {"ks_filters", {kFilter1}}},
                {{"id", kNoFilters}, {"parent", "ROOT\\MEDIA\\0000"}}}}};
  return doc.dump();
}

struct TopologyTest : CoreAudioTest {
  void SetUp() override {
    // The enumerator is created over the ordinary fixture and the file is replaced afterwards.
    // This works because lookups go to the current file.
    CoreAudioTest::SetUp();
    write(topology_machine());
  }
};

TEST_F(TopologyTest, ConnectorsPartIdsAndTheFiltersOnTheOtherSide) {
  // Endpoint, expected connector ids and expected device on the other side, index by index.
  // Without "connector_ids" the single connector has id 0, and without "ks_filters" the parent
  // device stands in for the filter.
  struct Case {
    std::string endpoint;
    std::vector<UINT> local_ids;
    std::vector<std::string> other_devices;
  } cases[] = {
      {kWithIds, {4, 0x10005}, {kFilter1, kFilter2}},
      {kSharing, {0}, {kFilter1}},
      {kNoFilters, {0}, {"ROOT\\MEDIA\\0000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Ref<IMMDevice> d;
    device(c.endpoint, d);
    Ref<IDeviceTopology> topology;
    ASSERT_EQ(d->Activate(IDeviceTopology::kIid, CLSCTX_ALL, nullptr, topology.out_void()), S_OK);
    char* own = nullptr;
    ASSERT_EQ(topology->GetDeviceId(&own), S_OK);
    EXPECT_EQ(take_text(own), c.endpoint);
    UINT n = 0;
    ASSERT_EQ(topology->GetConnectorCount(&n), S_OK);
    ASSERT_EQ(n, c.local_ids.size());
    // Each connector is followed to its partner, from there to the partner's part and on to the
    // topology that owns it, whose device id names the filter. Both ends of a connection must
    // report the same local id.
    for (UINT i = 0; i < n; ++i) {
      Ref<IConnector> mine, theirs;
      ASSERT_EQ(topology->GetConnector(i, mine.out()), S_OK);
      BOOL connected = 0;
      EXPECT_EQ(mine->IsConnected(&connected), S_OK);
      EXPECT_TRUE(connected);
      Ref<IPart> my_part, their_part;
      ASSERT_EQ(mine->QueryInterface(IPart::kIid, my_part.out_void()), S_OK);
      ASSERT_EQ(mine->GetConnectedTo(theirs.out()), S_OK);
      ASSERT_EQ(theirs->QueryInterface(IPart::kIid, their_part.out_void()), S_OK);
      // 99 is not among the expected ids, so a getter that returns S_OK without writing its output
      // is caught.
      UINT mine_id = 99, their_id = 99;
      EXPECT_EQ(my_part->GetLocalId(&mine_id), S_OK);
      EXPECT_EQ(their_part->GetLocalId(&their_id), S_OK);
      EXPECT_EQ(mine_id, c.local_ids[i]);
      EXPECT_EQ(their_id, c.local_ids[i]);
      Ref<IDeviceTopology> filter;
      ASSERT_EQ(their_part->GetTopologyObject(filter.out()), S_OK);
      char* fid = nullptr;
      ASSERT_EQ(filter->GetDeviceId(&fid), S_OK);
      EXPECT_EQ(take_text(fid), c.other_devices[i]);
      // And back: the filter side's connection leads to this endpoint.
      Ref<IConnector> back;
      ASSERT_EQ(theirs->GetConnectedTo(back.out()), S_OK);
      Ref<IPart> back_part;
      ASSERT_EQ(back->QueryInterface(IPart::kIid, back_part.out_void()), S_OK);
      Ref<IDeviceTopology> back_topology;
      ASSERT_EQ(back_part->GetTopologyObject(back_topology.out()), S_OK);
      char* bid = nullptr;
      ASSERT_EQ(back_topology->GetDeviceId(&bid), S_OK);
      EXPECT_EQ(take_text(bid), c.endpoint);
    }
    Ref<IConnector> past;
    EXPECT_EQ(topology->GetConnector(n, past.out()), E_INVALIDARG);
  }

  // A filter reached by two endpoints has both of their connections.
  Ref<IMMDevice> filter;
  // The enumerator accepts a filter's path as a device id, not just an endpoint's id.
  device(kFilter1, filter);
  Ref<IDeviceTopology> ft;
  ASSERT_EQ(filter->Activate(IDeviceTopology::kIid, CLSCTX_ALL, nullptr, ft.out_void()), S_OK);
  UINT n = 0;
  ASSERT_EQ(ft->GetConnectorCount(&n), S_OK);
  // One connection comes from the first connector of kWithIds and one from the single connector of
  // kSharing. The second connector of kWithIds leads to kFilter2 and is not counted here.
  EXPECT_EQ(n, 2u);
}

// The filter request path: part -> topology object -> device id -> the
// enumerator's device for it -> IKsControl, journaled as the machine's own
// filter request is.
TEST_F(TopologyTest, FilterDeviceOfAConnectorTakesPropertyRequests) {
  Ref<IMMDevice> endpoint;
  device(kSharing, endpoint);
  Ref<IDeviceTopology> topology;
  ASSERT_EQ(endpoint->Activate(IDeviceTopology::kIid, CLSCTX_ALL, nullptr, topology.out_void()), S_OK);
  Ref<IConnector> mine, theirs;
  ASSERT_EQ(topology->GetConnector(0, mine.out()), S_OK);
  ASSERT_EQ(mine->GetConnectedTo(theirs.out()), S_OK);
  Ref<IPart> part;
  ASSERT_EQ(theirs->QueryInterface(IPart::kIid, part.out_void()), S_OK);
  Ref<IDeviceTopology> filter_topology;
  ASSERT_EQ(part->GetTopologyObject(filter_topology.out()), S_OK);
  char* raw = nullptr;
  ASSERT_EQ(filter_topology->GetDeviceId(&raw), S_OK);
  const std::string filter_id = take_text(raw);

  Ref<IMMDevice> filter;
  device(filter_id, filter);
  // The device answers the filter path itself as its id, so the string taken from the topology
  // leads to the same filter.
  EXPECT_EQ(id_of(filter.p), kFilter1);
  Ref<IKsControl> ks;
  ASSERT_EQ(filter->Activate(IKsControl::kIid, CLSCTX_ALL, nullptr, ks.out_void()), S_OK);
  KSPROPERTY request{};
  ASSERT_TRUE(platform::com::parse_guid("{7FA06C40-B8F6-4C7E-8556-E8C33A12E54D}", &request.Set));
  request.Id = 1;
  request.Flags = KSPROPERTY_TYPE_GET;
  // Preset to a value that cannot be the right answer, so the check for 0 below shows that the
  // call wrote the byte count.
  ULONG returned = 77;
  EXPECT_EQ(ks->KsProperty(&request, sizeof request, nullptr, 0, &returned), S_OK);
  EXPECT_EQ(returned, 0u);
  // Makes the same request directly on the machine under a second root and keeps its journal text.
  // The read has to happen inside the lambda, before that root goes away; afterwards
  // journal_path() must lead to the test's own root again. The two 1s match request.Id and
  // KSPROPERTY_TYPE_GET, which is 1.
  const std::string by_machine = [&] {
    qktest::ScopedRoot other;
    pm::ks_property(kFilter1, "{7FA06C40-B8F6-4C7E-8556-E8C33A12E54D}", 1, 1);
    return qktest::read_file(pm::journal_path());
  }();
  // Compares the whole files, so the request above must be the one entry in this root's journal
  // and must be written byte for byte as the direct call writes it.
  EXPECT_EQ(qktest::read_file(pm::journal_path()), by_machine);
  Ref<IMMDevice> no_filter;
  // The parent's name works as a topology's device id, but it is not a filter, so the enumerator
  // has no device for it.
  EXPECT_EQ(enumerator->GetDevice("ROOT\\MEDIA\\0000", no_filter.out()), E_NOTFOUND);
}

// The pin request an APO sends: the part id of its connector names the pin.
TEST_F(TopologyTest, EndpointPinRequestsAreAnsweredFromKsProperties) {
  Ref<IMMDevice> d;
  device(kWithIds, d);
  Ref<IDeviceTopology> topology;
  ASSERT_EQ(d->Activate(IDeviceTopology::kIid, CLSCTX_ALL, nullptr, topology.out_void()), S_OK);
  Ref<IConnector> connector;
  ASSERT_EQ(topology->GetConnector(0, connector.out()), S_OK);
  Ref<IPart> part;
  ASSERT_EQ(connector->QueryInterface(IPart::kIid, part.out_void()), S_OK);
  // The first connector of kWithIds has id 4. The cases take the low 16 bits as the pin, which
  // gives 4 here; the id 0x10005 of the second connector would give 5.
  UINT local = 0;
  ASSERT_EQ(part->GetLocalId(&local), S_OK);
  Ref<IKsControl> ks;
  ASSERT_EQ(d->Activate(IKsControl::kIid, CLSCTX_ALL, nullptr, ks.out_void()), S_OK);

  GUID pin_set{}, other_set{};
  ASSERT_TRUE(platform::com::parse_guid(kPinSet, &pin_set));
  ASSERT_TRUE(platform::com::parse_guid("{00000000-1111-2222-3333-444444444444}", &other_set));
  // Each row is a request and everything it may change: result, byte count and buffer. A pin must
  // agree with the entry both ways: an entry with a pin needs that pin in the request, and an
  // entry without one is not found when a pin is sent. A buffer that is too short gets no partial
  // data, but the returned size still tells the five bytes needed.
  struct Case {
    const char* what;
    bool with_pin;
    ULONG pin;
    GUID set;
    ULONG id;
    ULONG flags;
    ULONG buffer;  // 0: no buffer
    HRESULT hr;
    ULONG returned;
    std::vector<uint8_t> data;  // what the buffer holds after the call
  } cases[] = {
      {"size", true, local & 0xFFFF, pin_set, 0, KSPROPERTY_TYPE_GET, 0, S_OK, 5, {}},
      {"data", true, local & 0xFFFF, pin_set, 0, KSPROPERTY_TYPE_GET, 8, S_OK, 5,
       {1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE}},
      {"short", true, local & 0xFFFF, pin_set, 0, KSPROPERTY_TYPE_GET, 4, kMoreData, 5,
       {0xEE, 0xEE, 0xEE, 0xEE}},
      {"other pin", true, 3, pin_set, 0, KSPROPERTY_TYPE_GET, 8, kSetNotFound, 0,
       std::vector<uint8_t>(8, 0xEE)},
      {"no pin asked", false, 0, pin_set, 0, KSPROPERTY_TYPE_GET, 8, kSetNotFound, 0,
       std::vector<uint8_t>(8, 0xEE)},
      {"plain entry", false, 0, pin_set, 1, KSPROPERTY_TYPE_GET, 1, S_OK, 1, {0xAA}},
      {"plain entry with a pin", true, 0, pin_set, 1, KSPROPERTY_TYPE_GET, 1, kSetNotFound, 0, {0xEE}},
      {"set request", true, local & 0xFFFF, pin_set, 0, KSPROPERTY_TYPE_SET, 8, kSetNotFound, 0,
       std::vector<uint8_t>(8, 0xEE)},
      {"other set", true, local & 0xFFFF, other_set, 0, KSPROPERTY_TYPE_GET, 8, kSetNotFound, 0,
       std::vector<uint8_t>(8, 0xEE)},
  };
  for (const Case& c : cases) {
    KSP_PIN request{};
    request.Property.Set = c.set;
    request.Property.Id = c.id;
    request.Property.Flags = c.flags;
    request.PinId = c.pin;
    // Filled with 0xEE so that untouched bytes can be seen. In the "data" row five of eight bytes
    // are written and the last three must still be 0xEE; after a failed request the whole buffer
    // must be.
    std::vector<uint8_t> buffer(c.buffer, 0xEE);
    ULONG returned = 77;
    // The size passed, and not the struct behind the pointer, says whether the request has a pin.
    // With sizeof(KSPROPERTY) the PinId that follows must be ignored. A null buffer of length 0
    // asks for the size alone.
    EXPECT_EQ(ks->KsProperty(&request.Property, c.with_pin ? sizeof(KSP_PIN) : sizeof(KSPROPERTY),
                             c.buffer ? buffer.data() : nullptr, c.buffer, &returned),
              c.hr)
        << c.what;
    EXPECT_EQ(returned, c.returned) << c.what;
    EXPECT_EQ(buffer, c.data) << c.what;
  }
  KSPROPERTY shorter{};
  ULONG returned = 0;
  // 16 bytes cover just the set GUID and leave out the id and flags, so the request is rejected as
  // malformed before any lookup.
  EXPECT_EQ(ks->KsProperty(&shorter, 16, nullptr, 0, &returned), E_INVALIDARG);

  // One journal line per request (the malformed one is none), with the pin
  // of a pin request.
  const auto lines = journal_lines();
  // Requests that were answered with an error are journaled too, so the count equals the number of
  // rows.
  ASSERT_EQ(lines.size(), std::size(cases));
  // Fields are in alphabetical order and the set is written in upper case, although the file's
  // entry is in lower case. Row 5 is "plain entry", which was sent without a pin and so has no
  // "pin" field. Inserting a row above it means changing that index.
  EXPECT_EQ(lines[0], R"({"endpoint":")" + kWithIds +
                          R"(","flags":1,"id":0,"op":"ks_property","pin":4,"set":")" + kPinSet + R"("})");
  EXPECT_EQ(lines[5], R"({"endpoint":")" + kWithIds + R"(","flags":1,"id":1,"op":"ks_property","set":")" +
                          kPinSet + R"("})");
}

// ---- Notification clients ----

class Recorder final : public platform::com::Unknown<Recorder, IMMNotificationClient> {
 public:
  // Guards calls, which is filled by the notifying thread and read by the test thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  // When set, the next default change waits this long inside the call.
  std::atomic<int> stall_ms{0};
  // Atomic because the test thread polls it without holding mu while a callback is running.
  std::atomic<bool> inside{false};

  void add(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(s));
    cv.notify_all();
  }
  // A notification may carry a null id, which cannot be turned into a std::string directly.
  static std::string text(const char* id) { return id ? id : "null"; }
  HRESULT OnDeviceStateChanged(const char* id, DWORD s) override {
    add("state " + text(id) + " " + std::to_string(s));
    return S_OK;
  }
  HRESULT OnDeviceAdded(const char* id) override {
    add("added " + text(id));
    return S_OK;
  }
  HRESULT OnDeviceRemoved(const char* id) override {
    add("removed " + text(id));
    return S_OK;
  }
  // The flag is raised before anything else and lowered after the sleep, so it covers the whole
  // call. exchange(0) uses up the stall, so later changes run at full speed. The sleep is outside
  // add() and therefore does not hold mu.
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, const char* id) override {
    inside = true;
    add("default " + std::to_string(flow) + "/" + std::to_string(role) + " " + text(id));
    if (const int ms = stall_ms.exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    inside = false;
    return S_OK;
  }
  HRESULT OnPropertyValueChanged(const char* id, const PROPERTYKEY k) override {
    add("property " + text(id) + " " + platform::com::to_string(k.fmtid) + "," + std::to_string(k.pid));
    return S_OK;
  }
  // Waits at most 5 seconds for n calls, then leaves the lock open for another 200 ms so that an
  // unwanted extra call can still arrive and show up. The list is handed over and emptied, so each
  // wait sees just what came since the last one. On a timeout it returns what there is, and the
  // caller's comparison fails. With n = 0 just the 200 ms pass.
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(5), [&] { return calls.size() >= n; });
    l.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    l.lock();
    return std::exchange(calls, {});
  }
  // Polls up to 500 times at 10 ms, about 5 seconds, and returns false if no call was entered by
  // then.
  bool wait_inside() {
    for (int i = 0; i < 500 && !inside; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return inside;
  }
};

struct NotificationTest : CoreAudioTest {
  // Holds the reference that keeps the object alive; recorder is a plain pointer to the same
  // object and is valid only as long as this is.
  Ref<IMMNotificationClient> client;
  Recorder* recorder = nullptr;
  // An editable copy of the fixture. Changes add up over a test, so each written file differs from
  // the previous one in just the edited part.
  json doc;

  void SetUp() override {
    CoreAudioTest::SetUp();
    doc = json::parse(fx::fixture_json());
    ASSERT_EQ(Recorder::create(nullptr, IMMNotificationClient::kIid, client.out_void()), S_OK);
    recorder = static_cast<Recorder*>(client.p);
  }
  void set_default_capture(const std::string& id) {
    doc["defaults"]["capture"]["console"] = id;
    write(doc.dump());
  }
  // AddRef returns the count including its own reference, so one less is the count before the
  // call. With just our reference held, AddRef gives 2 and this returns 1. The number means
  // something only while no other thread is taking or dropping references.
  ULONG references() {
    const ULONG n = client->AddRef();
    client->Release();
    return n - 1;
  }
};

TEST_F(NotificationTest, DefaultAndPropertyChangesReachTheClientUntilUnregistered) {
  ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(client.p), S_OK);
  // A second registration of the same client is refused and must not take another reference, which
  // the count of 2 below confirms.
  EXPECT_EQ(enumerator->RegisterEndpointNotificationCallback(client.p), E_INVALIDARG);
  EXPECT_EQ(references(), 2u);  // ours and the registration's

  set_default_capture(fx::kJackHeadset);
  // The text is flow/role: eCapture is 1 and eConsole is 0.
  EXPECT_EQ(recorder->wait_for(1), std::vector<std::string>{"default 1/0 " + fx::kJackHeadset});

  // Disable_SysFx set in the registry: the key arrives parsed.
  reg::Key k = reg::kNullKey;
  ASSERT_EQ(reg::open_key(reg::kLocalMachine,
                          "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\"
                          "{a1b2c3d4-0001-4000-8000-00000000000a}\\FxProperties",
                          reg::kAllAccess, &k),
            reg::kSuccess);
  // The value written is 0 and the notification is still expected: it reports that the property
  // was written, not that it was switched on.
  const uint32_t off = 0;
  reg::set_value(k, pm::kPkeyDisableSysFx, reg::kDword, &off, sizeof off);
  reg::close_key(k);
  // The registry path names the endpoint by its flow folder and GUID, while the client must
  // receive the full endpoint id.
  EXPECT_EQ(recorder->wait_for(1), std::vector<std::string>{"property " + fx::kMicArray + " " +
                                                            pm::kPkeyDisableSysFx});

  // Unregistered through another enumerator: registrations are the process's.
  Ref<IMMDeviceEnumerator> second;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::kIid,
                             second.out_void()),
            S_OK);
  ASSERT_EQ(second->UnregisterEndpointNotificationCallback(client.p), S_OK);
  EXPECT_EQ(references(), 1u);
  set_default_capture(fx::kBtHeadset);
  // Gives a wrongly surviving registration time to notice the change; without the pause an empty
  // list would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(recorder->wait_for(0).empty());
  // Unregistering through the other enumerator has removed the registration for this one as well,
  // so nothing is left to find.
  EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(client.p), E_NOTFOUND);
  EXPECT_EQ(enumerator->RegisterEndpointNotificationCallback(nullptr), E_POINTER);
}

// Unregistering while the client is inside a call waits for that call, and
// nothing arrives afterwards.
TEST_F(NotificationTest, UnregisterWaitsForACallInProgress) {
  ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(client.p), S_OK);
  // Set before the file changes, so that the very first callback picks it up.
  recorder->stall_ms = 400;
  set_default_capture(fx::kJackHeadset);
  // Makes sure that the callback is already running. Without this, Unregister could return before
  // the call began and the test would not exercise the wait.
  ASSERT_TRUE(recorder->wait_inside());
  ASSERT_EQ(enumerator->UnregisterEndpointNotificationCallback(client.p), S_OK);
  // The callback lowers the flag only after its 400 ms sleep, so finding it false right after
  // Unregister shows that Unregister waited.
  EXPECT_FALSE(recorder->inside);
  EXPECT_EQ(references(), 1u);
  set_default_capture(fx::kBtHeadset);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The call that was in progress is complete and recorded, while the later switch to the
  // Bluetooth headset leaves no line.
  EXPECT_EQ(recorder->wait_for(0), std::vector<std::string>{"default 1/0 " + fx::kJackHeadset});
}

// ---- Audio sessions ----

// Hears both kinds of session notification, as one line each.
class SessionRecorder final
    : public platform::com::Unknown<SessionRecorder, IAudioSessionNotification, IAudioSessionEvents> {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;

  void add(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(s));
    cv.notify_all();
  }
  // Reads the id and process while the callback runs and keeps no reference to the session. A
  // control without the second interface records no line, so the waiting test fails on the missing
  // "created".
  HRESULT OnSessionCreated(IAudioSessionControl* c) override {
    Ref<IAudioSessionControl2> c2;
    if (c->QueryInterface(IAudioSessionControl2::kIid, c2.out_void()) != S_OK) return E_FAIL;
    char* id = nullptr;
    DWORD pid = 0;
    c2->GetSessionInstanceIdentifier(&id);
    c2->GetProcessId(&pid);
    add("created " + take_text(id) + " " + std::to_string(pid));
    return S_OK;
  }
  // The tests do not expect these five events. They answer E_NOTIMPL and record nothing, so a
  // stray one would not show up in the lists.
  HRESULT OnDisplayNameChanged(const char*, const GUID*) override { return E_NOTIMPL; }
  HRESULT OnIconPathChanged(const char*, const GUID*) override { return E_NOTIMPL; }
  HRESULT OnSimpleVolumeChanged(float, BOOL, const GUID*) override { return E_NOTIMPL; }
  HRESULT OnChannelVolumeChanged(DWORD, float[], DWORD, const GUID*) override { return E_NOTIMPL; }
  HRESULT OnGroupingParamChanged(const GUID*, const GUID*) override { return E_NOTIMPL; }
  // Recorded as a number: 0 is inactive, 1 active and 2 expired.
  HRESULT OnStateChanged(AudioSessionState s) override {
    add("state " + std::to_string(int(s)));
    return S_OK;
  }
  HRESULT OnSessionDisconnected(AudioSessionDisconnectReason r) override {
    add("disconnected " + std::to_string(int(r)));
    return S_OK;
  }
  // Waits for n calls (generous bound), then a little for any stray one.
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return calls.size() >= n; });
    l.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    l.lock();
    // Empties the list as it is returned, so successive steps of a test can each compare against
    // their own calls.
    return std::exchange(calls, {});
  }
};

struct SessionTest : CoreAudioTest {
  json doc;
  void SetUp() override {
    CoreAudioTest::SetUp();
    doc = json::parse(fx::fixture_json());
  }
  // A vector, not a json: a braced list of one session would be that
  // session itself for some compilers, not an array of it.
  void sessions(const std::vector<json>& list) {
    // Replaces the whole session list and leaves the endpoints alone. A session missing from the
    // new list has therefore ended, as far as the machine is concerned.
    doc["sessions"] = list;
    write(doc.dump());
  }
  // The display name is derived from the instance, so instance "b" is listed as "n-b" and a mix-up
  // between sessions becomes visible.
  static json session(const std::string& endpoint, const std::string& instance, int pid, int state) {
    return {{"endpoint", endpoint}, {"instance", instance}, {"pid", pid}, {"state", state},
            {"display_name", "n-" + instance}};
  }
  // The device is released when this returns, so the manager has to work without the caller
  // holding its device.
  void manager(const std::string& endpoint, Ref<IAudioSessionManager2>& m) {
    Ref<IMMDevice> d;
    ASSERT_NO_FATAL_FAILURE(device(endpoint, d));
    ASSERT_EQ(d->Activate(IAudioSessionManager2::kIid, CLSCTX_ALL, nullptr, m.out_void()), S_OK);
  }
  // "instance pid state name" of each enumerated session.
  std::vector<std::string> listed(IAudioSessionManager2* m) {
    Ref<IAudioSessionEnumerator> e;
    EXPECT_EQ(m->GetSessionEnumerator(e.out()), S_OK);
    // Starts at -1 so that a GetCount that fails without writing leaves the loop with nothing to
    // do.
    int n = -1;
    EXPECT_EQ(e->GetCount(&n), S_OK);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      Ref<IAudioSessionControl> c;
      EXPECT_EQ(e->GetSession(i, c.out()), S_OK);
      Ref<IAudioSessionControl2> c2;
      EXPECT_EQ(c->QueryInterface(IAudioSessionControl2::kIid, c2.out_void()), S_OK);
      char* id = nullptr;
      char* name = nullptr;
      DWORD pid = 0;
      AudioSessionState st{};
      // The results are not checked one by one: a getter that leaves its output alone shows as an
      // empty text or a 0 in the line, and the comparison catches it.
      c2->GetSessionInstanceIdentifier(&id);
      c2->GetDisplayName(&name);
      c2->GetProcessId(&pid);
      c2->GetState(&st);
      out.push_back(take_text(id) + " " + std::to_string(pid) + " " + std::to_string(int(st)) + " " +
                    take_text(name));
    }
    Ref<IAudioSessionControl> past;
    EXPECT_EQ(e->GetSession(n, past.out()), E_INVALIDARG);
    return out;
  }
};

TEST_F(SessionTest, ManagerEnumeratesItsEndpointsConnectedSessionsInFileOrder) {
  // A session with a disconnect reason is still in the file but must be left out of the
  // enumeration.
  json gone = session(fx::kMicArray, "c", 30, 0);
  gone["disconnect_reason"] = 2;
  sessions({session(fx::kMicArray, "b", 20, 1), session(fx::kJackHeadset, "x", 5, 1), gone,
            session(fx::kMicArray, "a", 0, 0)});
  Ref<IAudioSessionManager2> m;
  ASSERT_NO_FATAL_FAILURE(manager(fx::kMicArray, m));
  // "b" comes before "a" because the file has them so; the list is not sorted. "x" belongs to the
  // headset and "c" is disconnected. A process id of 0 is a normal entry.
  EXPECT_EQ(listed(m.p), (std::vector<std::string>{"b 20 1 n-b", "a 0 0 n-a"}));
  Ref<IMMDevice> unknown;
  EXPECT_EQ(enumerator->GetDevice("{0.0.1.00000000}.{no-such}", unknown.out()), E_NOTFOUND);
}

TEST_F(SessionTest, FileChangesReachTheRegisteredObjectsOfTheirEndpointAndSession) {
  sessions({session(fx::kMicArray, "a", 10, 1)});
  Ref<IAudioSessionManager2> mic, other;
  ASSERT_NO_FATAL_FAILURE(manager(fx::kMicArray, mic));
  ASSERT_NO_FATAL_FAILURE(manager(fx::kJackHeadset, other));
  Ref<IAudioSessionNotification> rec, rec_other;
  ASSERT_EQ(SessionRecorder::create(nullptr, IAudioSessionNotification::kIid, rec.out_void()), S_OK);
  ASSERT_EQ(SessionRecorder::create(nullptr, IAudioSessionNotification::kIid, rec_other.out_void()),
            S_OK);
  // The cast goes from the interface back to the class that create() built. The pointers own
  // nothing and depend on rec and rec_other.
  auto* r = static_cast<SessionRecorder*>(rec.p);
  auto* r_other = static_cast<SessionRecorder*>(rec_other.p);
  ASSERT_EQ(mic->RegisterSessionNotification(rec.p), S_OK);
  EXPECT_EQ(mic->RegisterSessionNotification(rec.p), E_INVALIDARG);
  ASSERT_EQ(other->RegisterSessionNotification(rec_other.p), S_OK);

  Ref<IAudioSessionEnumerator> e;
  ASSERT_EQ(mic->GetSessionEnumerator(e.out()), S_OK);
  Ref<IAudioSessionControl> a;
  ASSERT_EQ(e->GetSession(0, a.out()), S_OK);
  Ref<IAudioSessionEvents> events;
  ASSERT_EQ(rec->QueryInterface(IAudioSessionEvents::kIid, events.out_void()), S_OK);
  // Events are registered on session "a" alone, whereas new sessions are announced through the
  // manager. One recorder hears both, so their relative order can be checked.
  ASSERT_EQ(a->RegisterAudioSessionNotification(events.p), S_OK);

  // Two changes in one write: "a" goes from active to inactive and "b" appears. The state change
  // is expected before the creation.
  sessions({session(fx::kMicArray, "a", 10, 0), session(fx::kMicArray, "b", 11, 1)});
  EXPECT_EQ(r->wait_for(2), (std::vector<std::string>{"state 0", "created b 11"}));
  // The same state with a reason added gives just the disconnect and no further state line.
  json reason = session(fx::kMicArray, "a", 10, 0);
  reason["disconnect_reason"] = 4;
  sessions({reason, session(fx::kMicArray, "b", 11, 1)});
  EXPECT_EQ(r->wait_for(1), std::vector<std::string>{"disconnected 4"});
  // Dropping "a" from the file expires it, and this is still reported after its disconnect. The
  // control held since the start keeps answering and says expired as well.
  sessions({session(fx::kMicArray, "b", 11, 1)});
  EXPECT_EQ(r->wait_for(1), std::vector<std::string>{"state 2"});
  AudioSessionState st{};
  EXPECT_EQ(a->GetState(&st), S_OK);
  EXPECT_EQ(st, AudioSessionStateExpired);
  // Covers all the steps so far, since this list has not been emptied before: the headset's
  // manager heard nothing about the microphone's sessions.
  EXPECT_TRUE(r_other->wait_for(0).empty());

  // Unregistered: nothing more arrives.
  EXPECT_EQ(a->UnregisterAudioSessionNotification(events.p), S_OK);
  EXPECT_EQ(a->UnregisterAudioSessionNotification(events.p), E_NOTFOUND);
  ASSERT_EQ(mic->UnregisterSessionNotification(rec.p), S_OK);
  EXPECT_EQ(mic->UnregisterSessionNotification(rec.p), E_NOTFOUND);
  // "c" would have been announced to the first recorder if it were still registered. The session
  // on the headset serves as a signal: once "created h 13" has arrived, the new file has been
  // taken up, and the empty list checked afterwards is meaningful.
  sessions({session(fx::kMicArray, "b", 11, 0), session(fx::kMicArray, "c", 12, 1),
            session(fx::kJackHeadset, "h", 13, 1)});
  EXPECT_EQ(r_other->wait_for(1), std::vector<std::string>{"created h 13"});
  EXPECT_TRUE(r->wait_for(0).empty());
  ASSERT_EQ(other->UnregisterSessionNotification(rec_other.p), S_OK);
}

}  // namespace
