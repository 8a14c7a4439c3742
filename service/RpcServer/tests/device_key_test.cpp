// Device keys and device support over the simulated machine of the device
// layer's fixture, with the configuration's lists set per case.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "RpcServer.h"
#include "RpcServerTesting.h"
#include "config_fixture.h"
#include "device_layer_doubles.h"
#include "machine_fixture.h"

namespace {

namespace fx = qktest::machine;

// Atomic because the concurrent case runs get_device_hwid, and with it the classifier, on 16
// threads.
std::atomic<int> g_classified{0};

// Answers as the simulated machine does and counts the calls, so a case can tell a remembered key
// from one worked out again.
bool classify(const std::string& endpoint, QORVAK::DeviceType& type) {
  ++g_classified;
  return devtest::machine_classify(endpoint, type);
}

// The fixture with its two USB devices given other ids.
std::string machine_with(const std::string& by_tree, const std::string& by_property) {
  // Works on the fixture's text, where the second device's id occurs in upper and in lower case;
  // both spellings become by_property exactly as given. Searching on from at + 1 keeps the loop
  // moving even when the new id equals the old one.
  std::string text = fx::fixture_json();
  for (auto [from, to] : {std::pair<std::string, std::string>{"VID_0B0E&PID_24C8", by_tree},
                          {"VID_046D&PID_0A8F", by_property},
                          {"vid_046d&pid_0a8f", by_property}})
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, from.size(), to);
  return text;
}

struct DeviceKeyTest : cfgtest::ConfigTest {
  // The base set-up comes first because the machine is written below root, and the layer is bound
  // only once that machine exists. The counter is a global, so each case has to start it at zero
  // again.
  void SetUp() override {
    ConfigTest::SetUp();
    fx::write_fixture(root);
    devtest::bind_device_layer(&classify);
    g_classified = 0;
  }
  void TearDown() override {
    devtest::unbind_device_layer();
    ConfigTest::TearDown();
  }
  // Replaces both lists under one hold of the configuration's lock. A bus missing from supported
  // has no list at all, which is_device_supported treats differently from a list that lacks the
  // device.
  void lists(std::map<std::string, std::set<std::string>> supported, std::set<std::string> black) {
    Config* config = Config::instance();
    ASSERT_NE(config, nullptr);
    auto lk = Config::lock_members();
    config->supported_external_devices = std::move(supported);
    config->device_black_lists = std::move(black);
  }
  // Gives the endpoint a device state in the process's context, the source that supplies a type
  // text when the endpoint yields no key.
  void record(const std::string& endpoint, const std::string& connect_type) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    c.device_states[endpoint].connect_type = connect_type;
  }
  // Adds up both key tables, so a result of 0 shows that neither of them kept anything.
  size_t cached() {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.device_keys_lock);
    return c.device_key_cache.size() + c.endpoint_device_keys.size();
  }
};

TEST_F(DeviceKeyTest, KeysOfEachKindOfDevice) {
  // Internal and jack devices share one fixed id per kind, while Bluetooth and USB devices get a
  // key made of their own ids. The key keeps the spelling its source uses: lower case for the
  // device found by property, upper case for the one found by tree.
  const std::pair<std::string, std::string> cases[] = {
      {fx::kMicArray, kInternalDeviceId},
      {fx::kJackHeadset, kJackDeviceId},
      {fx::kBtHeadset, "VID&0002054C_PID&0D58"},
      {fx::kUsbByProperty, "vid_046d&pid_0a8f"},
      {fx::kUsbByTree, "VID_0B0E&PID_24C8"},
  };
  for (const auto& [endpoint, key] : cases) {
    EXPECT_EQ(get_device_hwid(endpoint), key) << endpoint;
  }
  ServiceContext& c = GetServiceContext();
  // Taken only after the look-ups, which work on the same tables; the mutex is not recursive, so
  // asking for a key while holding it would lock up.
  std::lock_guard lk(c.device_keys_lock);
  EXPECT_EQ(c.device_key_cache.at(fx::kJackHeadset).type, QORVAK::DEV_TYPE_3Point5mm);
  EXPECT_EQ(c.device_key_cache.at(fx::kUsbByTree).type, QORVAK::DEV_TYPE_USB);
  EXPECT_EQ(c.endpoint_device_keys.size(), 5u);
}

TEST_F(DeviceKeyTest, AnEndpointIsClassifiedOnceWhateverItBecomes) {
  EXPECT_EQ(get_device_hwid(fx::kUsbByTree), "VID_0B0E&PID_24C8");
  EXPECT_EQ(g_classified, 1);
  // The same device now reports another id: the first key stands.
  qktest::write_file(root.path() + "/machine.json", machine_with("VID_1111&PID_2222", "VID_1111&PID_2223"));
  // Makes sure the machine really reports the new id; otherwise the old key standing below would
  // prove nothing.
  ASSERT_EQ(devtest::machine_hardware_id(fx::kUsbByTree), L"VID_1111&PID_2222");
  EXPECT_EQ(get_device_hwid(fx::kUsbByTree), "VID_0B0E&PID_24C8");
  EXPECT_EQ(g_classified, 1);
  // The cache compares ids exactly: another spelling is classified anew.
  std::string upper = fx::kUsbByTree;
  // The cast matters: std::toupper is undefined for a negative char other than EOF.
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(get_device_hwid(upper), "VID_1111&PID_2222");
  EXPECT_EQ(g_classified, 2);
  // The case-blind table keeps the first spelling's key.
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.device_keys_lock);
  EXPECT_EQ(c.endpoint_device_keys.at(upper), "VID_0B0E&PID_24C8");
}

TEST_F(DeviceKeyTest, AKeylessEndpointIsNotRememberedAndAskedAgain) {
  EXPECT_EQ(get_device_hwid(fx::kHdmiOut), "");
  EXPECT_EQ(get_device_hwid(fx::kNoJackInterface), "");
  EXPECT_EQ(get_device_hwid("not an endpoint"), "");
  EXPECT_EQ(cached(), 0u);
  EXPECT_EQ(get_device_hwid(fx::kHdmiOut), "");
  // Three endpoints plus the repeated one make 4: without a key there is nothing to store, so
  // every call classifies.
  EXPECT_EQ(g_classified, 4);
}

TEST_F(DeviceKeyTest, TheCallbacksKeyIsKeptAndNeverReplaced) {
  RememberDeviceKey(fx::kUsbByTree, "from the callback", QORVAK::DEV_TYPE_USB);
  RememberDeviceKey(fx::kUsbByTree, "later", QORVAK::DEV_TYPE_USB);
  // An empty key is not stored, so the HDMI endpoint stays unknown to both tables.
  RememberDeviceKey(fx::kHdmiOut, "", QORVAK::DEV_TYPE_HDMI);
  EXPECT_EQ(get_device_hwid(fx::kUsbByTree), "from the callback");
  EXPECT_EQ(get_device_hwid(fx::kHdmiOut), "");
  // The one classification belongs to the HDMI endpoint; the USB endpoint was answered from the
  // key remembered first.
  EXPECT_EQ(g_classified, 1);
}

TEST_F(DeviceKeyTest, ConcurrentFirstCallsAgreeOnOneKey) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector itself
  // never changes under them.
  std::vector<std::string> keys(16);
  for (size_t i = 0; i < keys.size(); ++i)
    threads.emplace_back([&, i] { keys[i] = get_device_hwid(fx::kBtHeadset); });
  for (auto& t : threads) t.join();
  for (const std::string& k : keys) EXPECT_EQ(k, "VID&0002054C_PID&0D58");
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.device_keys_lock);
  // Only the agreement and the single entry are checked; how often the classifier ran in the race
  // is left open.
  EXPECT_EQ(c.device_key_cache.size(), 1u);
}

// One question to is_device_supported with everything that decides it: the endpoint, both
// configured lists, the context record and the id the device reports.
struct SupportCase {
  const char* name;
  std::string endpoint;
  std::map<std::string, std::set<std::string>> supported;
  std::set<std::string> black;
  std::string record;  // connect_type of a context record; "" for none
  bool supported_answer;
  // The id of the USB device found through its endpoint property; the one
  // found through the device tree is VID_1111&PID_2222.
  std::string property_id = "VID_1111&PID_2223";
};

// Lets GoogleTest name the case in its messages instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const SupportCase& c) { return os << c.name; }

// The rules the rows pin down: internal and jack devices are supported whatever the lists say. For
// USB and Bluetooth a list of their own bus decides, by "all" or by an id in any letter case.
// Without such a list the black list must hold an id of the same bus, and not this device's:
// VID_3333&PID_4444 lets VID_1111&PID_2222 pass, while a Bluetooth id alone does not. A keyless
// endpoint goes by its record's type, so "all" admits it but a list of ids cannot.
const std::vector<SupportCase> kSupport = {
    {"InternalWithoutAnyList", fx::kMicArray, {}, {}, "", true},
    {"JackWithoutAnyList", fx::kJackHeadset, {}, {}, "", true},
    {"InternalDespiteBlackList", fx::kMicArray, {}, {"{00000000-0000-0000-FFFF-FFFFFFFFFFFF}"}, "", true},
    {"UsbListedDevice", fx::kUsbByTree, {{"usb", {"VID_1111&PID_2222"}}}, {}, "", true},
    {"UsbOtherProduct", fx::kUsbByProperty, {{"usb", {"VID_1111&PID_2222"}}}, {}, "", false},
    {"UsbListedInOtherCase", fx::kUsbByTree, {{"usb", {"vid_1111&pid_2222"}}}, {}, "", true},
    {"BluetoothAll", fx::kBtHeadset, {{"bluetooth", {"all"}}}, {}, "", true},
    {"BluetoothListOfOthers", fx::kBtHeadset, {{"bluetooth", {"VID&000106_PID&1234"}}}, {}, "", false},
    {"UsbNoListNoBlackList", fx::kUsbByTree, {{"bluetooth", {"all"}}}, {}, "", false},
    {"UsbNoListBlackListOfAnother", fx::kUsbByTree, {}, {"VID_3333&PID_4444"}, "", true},
    {"UsbNoListBlackListedItself", fx::kUsbByProperty, {}, {"VID_3333&PID_4444"}, "", false,
     "VID_3333&PID_4444"},
    {"UsbNoListBluetoothBlackList", fx::kUsbByTree, {}, {"VID&000106_PID&1234"}, "", false},
    {"BluetoothNoListBlackListOfAnother", fx::kBtHeadset, {}, {"VID&000106_PID&1234"}, "", true},
    {"HdmiNoList", fx::kHdmiOut, {}, {"VID_3333&PID_4444", "VID&000106_PID&1234"}, "", false},
    {"HdmiAllOfUsb", fx::kHdmiOut, {{"usb", {"all"}}}, {}, "", false},
    {"KeylessInternalRecord", fx::kNoJackInterface, {}, {}, "internal", true},
    {"KeylessJackRecord", fx::kNoJackInterface, {}, {}, "3.5mm", true},
    {"KeylessUsbAll", fx::kNoJackInterface, {{"usb", {"all"}}}, {}, "usb", true},
    {"KeylessUsbListed", fx::kNoJackInterface, {{"usb", {"VID_1111&PID_2222"}}}, {}, "usb", false},
    {"KeylessUsbBlackListOfItsBus", fx::kNoJackInterface, {}, {"VID_3333&PID_4444"}, "usb", true},
    {"KeylessUsbNoLists", fx::kNoJackInterface, {}, {}, "usb", false},
    {"KeylessWithoutRecord", fx::kNoJackInterface, {{"usb", {"all"}}}, {}, "", false},
};

struct SupportTest : DeviceKeyTest, ::testing::WithParamInterface<SupportCase> {};

TEST_P(SupportTest, Answer) {
  const SupportCase& c = GetParam();
  // The ids must be in place before the first question, since a key once remembered stands. In
  // UsbOtherProduct the device reports VID_1111&PID_2223 and the list holds VID_1111&PID_2222: the
  // same vendor is not enough.
  qktest::write_file(root.path() + "/machine.json", machine_with("VID_1111&PID_2222", c.property_id));
  lists(c.supported, c.black);
  // KeylessWithoutRecord and KeylessUsbAll differ only in this record, and the answer turns from
  // no to yes with it.
  if (!c.record.empty()) record(c.endpoint, c.record);
  EXPECT_EQ(is_device_supported(c.endpoint), c.supported_answer);
  // The second answer takes the remembered key and agrees.
  EXPECT_EQ(is_device_supported(c.endpoint), c.supported_answer);
}

// The row's name becomes part of the test name, so it must be unique and hold only characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Cases, SupportTest, ::testing::ValuesIn(kSupport),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceKeyTest, SupportLogsTheKeyAndTheAnswer) {
  lists({{"usb", {"VID_0B0E&PID_24C8"}}}, {});
  EXPECT_TRUE(is_device_supported(fx::kMicArray));
  EXPECT_TRUE(logged("device hardware ID {00000000-0000-0000-FFFF-FFFFFFFFFFFF}"));
  // The internal microphone gets its key logged but no line with the answer; the USB device
  // further down gets both.
  EXPECT_FALSE(logged("is this device " + fx::kMicArray));
  EXPECT_TRUE(is_device_supported(fx::kUsbByTree));
  // Each: the key once, then the type for the lists (nothing stores it).
  EXPECT_EQ(g_classified, 4);
  EXPECT_TRUE(logged("device hardware ID VID_0B0E&PID_24C8"));
  EXPECT_TRUE(logged("is this device " + fx::kUsbByTree + " supported yes"));
}

}  // namespace

namespace {

std::atomic<int> g_jacks_classified{0};
// Invented client ids are not on the simulated machine. Calling each one a jack gives it the fixed
// jack key, and only endpoints with a key are stored, so the tables can fill up.
bool every_endpoint_a_jack(const std::string&, QORVAK::DeviceType& type) {
  ++g_jacks_classified;
  type = QORVAK::DEV_TYPE_3Point5mm;
  return true;
}

}  // namespace

// Endpoint ids are client text: each table keeps the 256 used last, and an
// endpoint released is classified again when it comes back.
TEST_F(DeviceKeyTest, EachKeyTableKeepsThe256UsedLast) {
  // Replaces the classifier bound by SetUp; TearDown unbinds this one just the same.
  devtest::bind_device_layer(&every_endpoint_a_jack);
  g_jacks_classified = 0;
  auto endpoint = [](int i) { return "{0.0.1.00000000}.{client-" + std::to_string(i) + "}"; };
  for (int i = 0; i < 256; ++i) get_device_hwid(endpoint(i));
  EXPECT_EQ(get_device_hwid(endpoint(0)), kJackDeviceId);  // a use: endpoint 1 is now the oldest
  EXPECT_EQ(g_jacks_classified, 256);
  // These 244 new endpoints push out the 244 oldest, 1 to 244. Endpoint 0 stays because of its
  // second use, along with 245 to 255 and the new ones: 1 + 11 + 244 = 256.
  for (int i = 256; i < 500; ++i) get_device_hwid(endpoint(i));
  const rpc_testing::ClientKeyedSizes sizes = rpc_testing::client_keyed_sizes();
  EXPECT_EQ(sizes.device_key_cache, 256u);
  EXPECT_EQ(sizes.endpoint_device_keys, 256u);
  const int before = g_jacks_classified;
  EXPECT_EQ(get_device_hwid(endpoint(499)), kJackDeviceId);
  EXPECT_EQ(get_device_hwid(endpoint(0)), kJackDeviceId);
  EXPECT_EQ(g_jacks_classified, before);
  // Endpoint 1 was released, so it is classified once more and gets the same key again.
  EXPECT_EQ(get_device_hwid(endpoint(1)), kJackDeviceId);
  EXPECT_EQ(g_jacks_classified, before + 1);
}
