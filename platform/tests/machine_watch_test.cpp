// The endpoint-notification watcher: edits of machine.json and of the
// endpoints' FxProperties registry values become client calls.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "machine_fixture.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "test_root.h"

namespace {

namespace pm = platform::machine;
namespace fx = qktest::machine;
namespace reg = platform::reg;
using json = nlohmann::json;

// Turns every callback into one line of text, so a test compares a whole sequence of calls, order
// included, with a list of strings. The callbacks may come while the test thread is reading, so
// calls is touched only with mu held. Each way of reading the list also empties it, and the next
// comparison starts fresh.
struct Recorder : pm::NotificationClient {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;

  void add(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(s));
    cv.notify_all();
  }
  // A default that went away is reported with a null id, and building a std::string from a null
  // pointer is undefined.
  static std::string text(const char* id) { return id ? id : "null"; }
  void OnDeviceStateChanged(const char* id, uint32_t state) override {
    add("state " + text(id) + " " + std::to_string(state));
  }
  void OnDeviceAdded(const char* id) override { add("added " + text(id)); }
  void OnDeviceRemoved(const char* id) override { add("removed " + text(id)); }
  void OnDefaultDeviceChanged(int flow, int role, const char* id) override {
    add("default " + std::to_string(flow) + "/" + std::to_string(role) + " " + text(id));
  }
  void OnPropertyValueChanged(const char* id, const char* key) override {
    add("property " + text(id) + " " + key);
  }
  // Waits until n calls arrived, then a little longer for stray ones.
  std::vector<std::string> wait_for(size_t n, int settle_ms = 300) {
    std::unique_lock<std::mutex> l(mu);
    // The time-out is not reported: after five seconds the calls that did come are returned, and
    // the caller's comparison shows what is missing.
    cv.wait_for(l, std::chrono::seconds(5), [&] { return calls.size() >= n; });
    // The lock has to be free during the pause, otherwise add() would block and a stray call would
    // be missed.
    l.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    l.lock();
    return std::exchange(calls, {});
  }
  // The calls heard so far.
  std::vector<std::string> take() {
    // Does not wait, so it gives a complete answer only after wait_delivered has returned.
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(calls, {});
  }
  // The calls of a short while (expected: none).
  std::vector<std::string> quiet() {
    // Sleeps before taking the lock, for callbacks need it to record anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(calls, {});
  }
};

// doc is the test's own copy of the machine: a test edits it in memory and write() puts the whole
// of it into the file, so edits pile up over a test. TearDown takes the client off while the
// Recorder still exists, since the watcher holds a plain pointer to it.
struct MachineWatchTest : ::testing::Test {
  qktest::ScopedRoot root;
  Recorder client;
  json doc;

  void SetUp() override {
    fx::write_fixture(root);
    doc = json::parse(fx::fixture_json());
    // Registered after the fixture is in place, which makes that machine the baseline: its
    // endpoints are not reported as added.
    ASSERT_TRUE(pm::register_endpoint_notification(&client));
  }
  void TearDown() override { pm::unregister_endpoint_notification(&client); }

  json& endpoint(const std::string& id) {
    // Hands out a reference into doc, so assigning through it edits the next file. Do not keep it
    // past a push_back or erase on the endpoints, which can move the elements. An unknown id
    // throws, as there is no reference to return.
    for (json& e : doc["endpoints"])
      if (e["id"] == id) return e;
    throw std::runtime_error("no endpoint " + id);
  }
  void write() { qktest::write_file(root.path() + "/machine.json", doc.dump()); }
};

TEST_F(MachineWatchTest, StateAddRemoveAndDefaultChangesBecomeCalls) {
  endpoint(fx::kJackHeadset)["state"] = 8;
  write();
  EXPECT_EQ(client.wait_for(1), std::vector<std::string>{"state " + fx::kJackHeadset + " 8"});

  // A new endpoint made the default capture endpoint for two roles.
  const std::string added = "{0.0.1.00000000}.{a1b2c3d4-00aa-4000-8000-0000000000aa}";
  // Two of the three capture roles move to the new endpoint, so two default calls are expected and
  // none for role 1. The call adding the endpoint comes first, so a client knows the id before it
  // becomes a default.
  doc["endpoints"].push_back({{"id", added}, {"state", 1}, {"name", "New mic"}});
  doc["defaults"]["capture"]["console"] = added;
  doc["defaults"]["capture"]["communications"] = added;
  write();
  EXPECT_EQ(client.wait_for(3), (std::vector<std::string>{
                                    "added " + added,
                                    "default 1/0 " + added,
                                    "default 1/2 " + added,
                                }));

  // Removing it: its defaults go away (a null id), the state of another
  // endpoint changes in the same edit.
  doc["endpoints"].erase(doc["endpoints"].size() - 1);
  // The defaults in doc still name the erased endpoint. As it is no longer listed they count as
  // unset, which is where the two null ids below come from.
  endpoint(fx::kJackHeadset)["state"] = 1;
  write();
  // The order does not follow the edits: the state change is told first, then the removal, and the
  // defaults last.
  EXPECT_EQ(client.wait_for(4), (std::vector<std::string>{
                                    "state " + fx::kJackHeadset + " 1",
                                    "removed " + added,
                                    "default 1/0 null",
                                    "default 1/2 null",
                                }));

  // Rewriting the same content, or a default differing only in case,
  // tells nothing.
  doc["defaults"]["render"]["console"] = "{0.0.0.00000000}.{A1B2C3D4-0006-4000-8000-00000000000F}";
  // The file is new but the machine is equal, so the comparison goes by meaning and not by the
  // bytes or time of the file.
  write();
  EXPECT_TRUE(client.quiet().empty());
}

TEST_F(MachineWatchTest, DisableSysFxChangesFromTheFileOrTheRegistryAreProperties) {
  endpoint(fx::kBtHeadset)["fx_properties"]["{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"] = 0;
  // Another FxProperties value is a notification too, its key upper-cased.
  endpoint(fx::kMicArray)["fx_properties"]["{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6"] = "x";
  write();
  // The headset was edited first, yet the microphone's call is expected first: calls of one pass
  // do not come in the order of the edits.
  EXPECT_EQ(client.wait_for(2),
            (std::vector<std::string>{"property " + fx::kMicArray + " {D04E05A6-594B-4FB6-A80D-01AF5EED7D1D},6",
                                      "property " + fx::kBtHeadset + " " + pm::kPkeyDisableSysFx}));

  // A program writing the value (the registry utility) is seen as well.
  reg::Key k = reg::kNullKey;
  // The GUID is in upper case here while endpoint ids carry it in lower case; the calls below must
  // still name the endpoint by its id as the file spells it.
  ASSERT_EQ(reg::create_key(reg::kLocalMachine,
                            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\"
                            "{A1B2C3D4-0002-4000-8000-00000000000B}\\FxProperties",
                            reg::kAllAccess, &k),
            reg::kSuccess);
  const uint32_t one = 1;
  reg::set_value(k, "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},5", reg::kDword, &one, 4);
  const uint32_t other = 7;
  // Value 6 sorts after value 5 and is written after it, so the expected order is the same whether
  // the watcher sees the two writes in one pass or in two.
  reg::set_value(k, "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},6", reg::kDword, &other, 4);
  reg::close_key(k);
  EXPECT_EQ(client.wait_for(2),
            (std::vector<std::string>{"property " + fx::kJackHeadset + " " + pm::kPkeyDisableSysFx,
                                      "property " + fx::kJackHeadset + " {1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},6"}));
}

// Each edit of an endpoint's store values (its "properties" entries and the
// keys its members answer) or of its FxProperties values is one call per
// key that changed, came or went, heard before wait_delivered returns.
TEST_F(MachineWatchTest, EveryStoreValueChangeIsOnePropertyCallBeforeDelivery) {
  const std::string kUsbPath = "{B3F8FA53-0004-438E-9003-51A46E139BFC},39";
  const std::string kFormFactor = "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},0";
  const std::string kName = "{A45C254E-DF1C-4EFD-8020-67D146A850E0},14";
  const std::string kFxList = "{D04E05A6-594B-4FB6-A80D-01AF5EED7D1D},14";
  const std::string kFxRegistry = "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},6";
  const std::string kJackGuid = "{A1B2C3D4-0002-4000-8000-00000000000B}";
  const std::string added = "{0.0.1.00000000}.{a1b2c3d4-00aa-4000-8000-0000000000aa}";
  auto prop = [](const std::string& id, const std::string& key) { return "property " + id + " " + key; };
  // Sets (value) or deletes (nullopt) a value of an endpoint's FxProperties
  // key behind the file's back.
  auto set_fx = [](const std::string& guid, const std::string& name, std::optional<uint32_t> value) {
    // create_key opens the key if it already exists. A failing ASSERT in here leaves only the
    // lambda, not the test around it.
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kLocalMachine,
                              "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\" +
                                  guid + "\\FxProperties",
                              reg::kAllAccess, &k),
              reg::kSuccess);
    if (value)
      reg::set_value(k, name, reg::kDword, &*value, 4);
    else
      reg::delete_value(k, name);
    reg::close_key(k);
  };
  // The rows build on each other: every edit starts from what the rows before it left in doc and
  // in the registry, so a value is added, then changed, then removed. Moving or dropping a row
  // changes what later ones expect.
  struct Case {
    const char* what;
    std::function<void()> edit;
    // Registry rows must not write the file, so that the registry value is the sole thing that
    // changed.
    bool file;  // `doc` is written after the edit (else the registry was edited)
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"endpoint property changed",
       [&] { endpoint(fx::kUsbByProperty)["properties"][kUsbPath] = "usb\\vid_046d&pid_0a90&mi_00"; }, true,
       {prop(fx::kUsbByProperty, kUsbPath)}},
      {"endpoint property added, spelt in lower case",
       [&] { endpoint(fx::kMicArray)["properties"]["{b3f8fa53-0004-438e-9003-51a46e139bfc},6"] = 3; }, true,
       {prop(fx::kMicArray, "{B3F8FA53-0004-438E-9003-51A46E139BFC},6")}},
      {"endpoint property removed",
       [&] { endpoint(fx::kUsbByProperty)["properties"].erase(kUsbPath); }, true,
       {prop(fx::kUsbByProperty, kUsbPath)}},
      {"member keys: the name changed, the form factor gone",
       [&] {
         // Both values come from plain members and not from "properties", yet each is reported
         // under the key it answers. The form factor is expected first although the name is edited
         // first; its key {1DA5... sorts before {A45C....
         endpoint(fx::kJackHeadset)["name"] = "Headset (renamed)";
         endpoint(fx::kJackHeadset).erase("form_factor");
       },
       true,
       {prop(fx::kJackHeadset, kFormFactor), prop(fx::kJackHeadset, kName)}},
      {"an entry overriding a member key with the value it had",
       [&] { endpoint(fx::kMicArray)["properties"][kFormFactor] = 4; }, true,
       {}},
      {"fx property changed in the file",
       [&] { endpoint(fx::kMicArray)["fx_properties"]["{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14"] = json::array({"{X}"}); },
       true,
       {prop(fx::kMicArray, kFxList)}},
      // Values the file does not list: its loads leave them as set here.
      {"fx property added in the registry only",
       [&] { set_fx(kJackGuid, kFxRegistry, 7); }, false,
       {prop(fx::kJackHeadset, kFxRegistry)}},
      {"fx property changed in the registry only",
       [&] { set_fx(kJackGuid, kFxRegistry, 8); }, false,
       {prop(fx::kJackHeadset, kFxRegistry)}},
      {"fx property removed in the registry only",
       [&] { set_fx(kJackGuid, kFxRegistry, std::nullopt); }, false,
       {prop(fx::kJackHeadset, kFxRegistry)}},
      {"an endpoint added with properties is only added",
       [&] {
         // The new endpoint brings a name and a property, but these are part of its arrival and
         // get no property calls of their own.
         doc["endpoints"].push_back({{"id", added}, {"name", "New mic"}, {"properties", {{kUsbPath, "x"}}}});
       },
       true,
       {"added " + added}},
      {"and removed, only removed", [&] { doc["endpoints"].erase(doc["endpoints"].size() - 1); }, true,
       {"removed " + added}},
      {"unchanged rewrite", [] {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.edit();
    if (c.file) write();
    // The calls are taken right after this, without a pause, so it has to return only when they
    // have all been made. ASSERT stops the test here because the later rows depend on this one.
    ASSERT_TRUE(pm::wait_delivered(1000));
    EXPECT_EQ(client.take(), c.calls);
  }
  // Catches calls that arrive late or twice, after the last row was compared.
  EXPECT_TRUE(client.quiet().empty());
}

TEST_F(MachineWatchTest, AnUnregisteredClientHearsNothingMoreAndANewRootIsABaseline) {
  // The result tells whether the client was registered: the second attempt finds nothing to
  // remove. Registering the same client twice is refused in the same way further down.
  ASSERT_TRUE(pm::unregister_endpoint_notification(&client));
  EXPECT_FALSE(pm::unregister_endpoint_notification(&client));
  endpoint(fx::kJackHeadset)["state"] = 8;
  write();
  EXPECT_TRUE(client.quiet().empty());

  // The state edited while the client was away becomes part of its new baseline; the quiet check
  // below would hear it otherwise.
  ASSERT_TRUE(pm::register_endpoint_notification(&client));
  EXPECT_FALSE(pm::register_endpoint_notification(&client));
  // Another state root with another machine: compared from scratch.
  {
    // Switching the root replaces the fixture's endpoints with none, and not one of them may be
    // reported as removed. The check stays inside this scope so that it runs while the other root
    // is in force.
    qktest::ScopedRoot other;
    qktest::write_file(other.path() + "/machine.json", R"({"endpoints": []})");
    EXPECT_TRUE(client.quiet().empty());
  }
}

// Needs no watcher, so it is a plain test with a root of its own. JSON and C++ escape backslashes
// alike, which is why the filter paths in the raw file text look the same as in the ordinary
// string literals they are compared with.
TEST(MachineKsTest, ContainersFiltersAndPropertyRequestsAreKept) {
  qktest::ScopedRoot root;
  qktest::write_file(root.path() + "/machine.json", R"({
    "endpoints": [{"id": "{0.0.1.00000000}.{a1b2c3d4-0003-4000-8000-00000000000c}",
                   "container": "{11111111-2222-3333-4444-555555555555}",
                   "ks_filters": ["\\\\?\\bth#filter1", "\\\\?\\bth#filter2"]}],
    "containers": [{"id": "{11111111-2222-3333-4444-555555555555}", "name": "WH-1000XM4"}]})");
  auto m = pm::current();
  ASSERT_EQ(m->containers.size(), 1u);
  EXPECT_EQ(m->containers[0].name, "WH-1000XM4");
  ASSERT_EQ(m->endpoints.size(), 1u);
  EXPECT_EQ(m->endpoints[0].ks_filters,
            (std::vector<std::string>{"\\\\?\\bth#filter1", "\\\\?\\bth#filter2"}));
  // The path is one of the endpoint's ks_filters. The request answers 0 and leaves one journal
  // line.
  EXPECT_EQ(pm::ks_property("\\\\?\\bth#filter1", "{7FA06C40-B8F6-4C7E-8556-E8C33A12E54D}", 1, 1), 0);
  // The journal's members come in alphabetical order, not in the order of the arguments, and the
  // path's backslashes are doubled again as JSON text.
  EXPECT_EQ(qktest::read_file(pm::journal_path()),
            R"({"filter":"\\\\?\\bth#filter1","flags":1,"id":1,"op":"ks_property",)"
            R"("set":"{7FA06C40-B8F6-4C7E-8556-E8C33A12E54D}"})"
            "\n");
}

}  // namespace
