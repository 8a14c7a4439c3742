/*
 * Checks how machine.json in a test's state root becomes the machine that queries answer, and
 * which parts of it reach the registry. A test writes the file through the fixture or write() and
 * then asks pm::current() or a direct query, with no reload call between: the queries notice the
 * new content themselves. Wrongly typed content shows up as an empty machine and not as an error
 * code. Levels that are set live apart from the parsed machine, last until the file changes and
 * leave lines in a journal. The last test puts a second thread on the same queries while the file
 * is being rewritten.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "machine_fixture.h"
#include "platform/registry.h"
#include "test_root.h"

namespace {

namespace pm = platform::machine;
namespace fx = qktest::machine;
namespace reg = platform::reg;

// Ends in a backslash so that the flow's key and the endpoint's braced GUID can be appended
// directly.
constexpr const char* kAudio = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";

// Each test gets a root of its own, so the file, the journal and the registry contents of one test
// do not reach the next. The registry helpers open keys for reading and never create them, so
// looking for a key cannot make it appear.
struct MachineTest : ::testing::Test {
  qktest::ScopedRoot root;
  void write(const std::string& text) { qktest::write_file(root.path() + "/machine.json", text); }
  static bool key_exists(const std::string& sub) {
    reg::Key k = reg::kNullKey;
    if (reg::open_key(reg::kLocalMachine, sub, reg::kRead, &k) != reg::kSuccess) return false;
    reg::close_key(k);
    return true;
  }
  // A key that does not open gives empty data and leaves *type as the caller set it. Start type at
  // 0 and check it together with the data, since empty bytes alone do not tell a missing key from
  // an empty value.
  static std::vector<uint8_t> value(const std::string& sub, const std::string& name, uint32_t* type) {
    reg::Key k = reg::kNullKey;
    std::vector<uint8_t> data;
    if (reg::open_key(reg::kLocalMachine, sub, reg::kRead, &k) != reg::kSuccess) return data;
    reg::get_value(k, name, type, &data);
    reg::close_key(k);
    return data;
  }
};

TEST_F(MachineTest, LoadWritesEndpointKeysAndFxValuesWhichOutliveTheEndpoint) {
  fx::write_fixture(root);
  auto m = pm::current();
  ASSERT_EQ(m->endpoints.size(), 9u);
  // The key is named after the second braced part of the endpoint id; the flow in the first part
  // becomes the Capture or Render level of the path.
  const std::string mic = std::string(kAudio) + "Capture\\{a1b2c3d4-0001-4000-8000-00000000000a}";
  uint32_t type = 0;
  auto v = value(mic + "\\FxProperties", "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5", &type);
  EXPECT_EQ(type, reg::kDword);
  // A DWORD of 1 in little-endian byte order.
  EXPECT_EQ(v, (std::vector<uint8_t>{1, 0, 0, 0}));
  v = value(mic + "\\FxProperties", "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14", &type);
  EXPECT_EQ(type, reg::kMultiSz);
  // One braced GUID has 38 characters. Its own terminator and the one ending the list make 40
  // units of two bytes, 80 bytes in all.
  EXPECT_EQ(v.size(), (38u + 2u) * 2u);
  EXPECT_TRUE(key_exists(std::string(kAudio) + "Render\\{a1b2c3d4-0006-4000-8000-00000000000f}"));

  // The endpoint leaves the machine, but its registry key must stay: loading a file adds keys and
  // does not clear those of endpoints no longer listed.
  write(R"({"endpoints": []})");
  EXPECT_TRUE(pm::current()->endpoints.empty());
  EXPECT_TRUE(key_exists(mic));
}

TEST_F(MachineTest, EndpointNodesHangBelowTheirParents) {
  fx::write_fixture(root);
  auto m = pm::current();
  // The prefix is in lower case here and in upper case further down; both must find their node, so
  // the lookup ignores case.
  const pm::Device* node = pm::find_device(*m, "swd\\mmdevapi\\" + fx::kBtHeadset);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->parent,
            "BTHHFENUM\\{0000111e-0000-1000-8000-00805f9b34fb}_VID&0002054c_PID&0d58\\7&1");
  EXPECT_TRUE(node->present);
  EXPECT_FALSE(pm::find_device(*m, "SWD\\MMDEVAPI\\" + fx::kNoJacks)->present);
}

TEST_F(MachineTest, PropertiesFromMembersAndFromTheList) {
  fx::write_fixture(root);
  auto m = pm::current();
  const pm::Endpoint* e = pm::find_endpoint(*m, fx::kUsbByProperty);
  ASSERT_NE(e, nullptr);
  // Each row states the full result: a text value is expected to have number 0, a number has empty
  // text, and a key without a value is kEmpty with both at rest.
  struct Case {
    const char* key;
    pm::PropValue::Kind kind;
    uint32_t number;
    std::string text;
  } cases[] = {
      {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},0", pm::PropValue::kUInt32, 5, ""},
      {"{A45C254E-DF1C-4EFD-8020-67D146A850E0},14", pm::PropValue::kText, 0,
       "Microphone (USB Audio Device)"},
      {"{A45C254E-DF1C-4EFD-8020-67D146A850E0},24", pm::PropValue::kText, 0, "USB"},
      {"{b3f8fa53-0004-438e-9003-51a46e139bfc},39", pm::PropValue::kText, 0,
       "usb\\vid_046d&pid_0a8f&mi_00"},
      {"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},8", pm::PropValue::kEmpty, 0, ""},
  };
  for (const Case& c : cases) {
    const pm::PropValue v = pm::endpoint_property(*e, c.key);
    EXPECT_EQ(v.kind, c.kind) << c.key;
    EXPECT_EQ(v.number, c.number) << c.key;
    EXPECT_EQ(v.text, c.text) << c.key;
  }
}

TEST_F(MachineTest, BadFilesGiveAnEmptyMachine) {
  // The bodies go from no JSON at all, through a wrong top-level type, to single members of the
  // wrong type. The last three list a well-formed endpoint beside broken sessions: one bad member
  // discards the whole file, not just its own section.
  for (const char* body : {"", "[1,2]", "{\"endpoints\": [{\"jacks\": 3}]}",
                           "{\"devices\": [{\"hardware_ids\": \"one\"}]}",
                           "{\"endpoints\": [{\"volume\": {\"level_db\": \"loud\"}}]}",
                           "{\"endpoints\": [{\"id\": \"x\"}], \"sessions\": {}}",
                           "{\"endpoints\": [{\"id\": \"x\"}], \"sessions\": [{\"pid\": \"7\"}]}",
                           "{\"endpoints\": [{\"id\": \"x\"}], \"sessions\": [{\"instance\": 7}]}"}) {
    write(body);
    auto m = pm::current();
    EXPECT_TRUE(m->endpoints.empty()) << body;
    EXPECT_TRUE(m->devices.empty()) << body;
  }
  // A missing file is the same empty machine as a bad one.
  std::remove((root.path() + "/machine.json").c_str());
  EXPECT_TRUE(pm::current()->endpoints.empty());
}

TEST_F(MachineTest, SessionsKeepTheirMembersAndFileOrder) {
  write(R"({"sessions": [
    {"endpoint": "{0.0.1.00000000}.{1}", "instance": "b", "pid": 9, "state": 1, "display_name": "n",
     "disconnect_reason": 5},
    {"endpoint": "{0.0.0.00000000}.{2}", "instance": "a"}]})");
  auto m = pm::current();
  ASSERT_EQ(m->sessions.size(), 2u);
  // Instance "b" stays ahead of "a", so the order is that of the file and not a sorted one.
  EXPECT_EQ(m->sessions[0], (pm::Session{"{0.0.1.00000000}.{1}", "b", 9, 1, "n", 5}));
  // Left-out members fall back to zero or empty text, but the reason stays nullopt, which keeps
  // "none given" apart from a reason of 0.
  EXPECT_EQ(m->sessions[1], (pm::Session{"{0.0.0.00000000}.{2}", "a", 0, 0, "", std::nullopt}));
}

TEST_F(MachineTest, AudioFileKsPropertiesAndConnectorIds) {
  write(R"({"endpoints": [
    {"id": "{0.0.1.00000000}.{1}", "wav": "audio/mic.wav", "connector_ids": [7, 65540],
     "ks_properties": [{"set": "{d849c827-b24b-4c3d-a26e-338f4ff07ed5}", "id": 0, "pin": 4,
                        "data": "01 02 ab"},
                       {"set": "D849C827-B24B-4C3D-A26E-338F4FF07ED5", "id": 3, "data": ""}]},
    {"id": "{0.0.0.00000000}.{2}", "wav": "/abs/out.wav"},
    {"id": "{0.0.0.00000000}.{3}"}]})");
  auto m = pm::current();
  ASSERT_EQ(m->endpoints.size(), 3u);
  const pm::Endpoint& mic = m->endpoints[0];
  // A relative path is resolved against the state root, an absolute one is kept, and a missing one
  // stays empty instead of becoming the root folder.
  EXPECT_EQ(mic.wav, root.path() + "/audio/mic.wav");
  EXPECT_EQ(m->endpoints[1].wav, "/abs/out.wav");
  EXPECT_EQ(m->endpoints[2].wav, "");
  // 65540 is 0x10004, which does not fit in 16 bits, so a narrowed id would come back as 4.
  EXPECT_EQ(mic.connector_ids, (std::vector<uint32_t>{7, 65540}));
  EXPECT_TRUE(m->endpoints[1].connector_ids.empty());
  ASSERT_EQ(mic.ks_properties.size(), 2u);
  // The set was written in lower case and is stored upper-cased with braces. The second entry's
  // set has no braces in the file and is accepted too, as the count above shows.
  EXPECT_EQ(mic.ks_properties[0].set, "{D849C827-B24B-4C3D-A26E-338F4FF07ED5}");
  EXPECT_EQ(mic.ks_properties[0].id, 0u);
  EXPECT_EQ(mic.ks_properties[0].pin, std::optional<uint32_t>(4));
  // Bytes are pairs of hex digits separated by spaces; "ab" becomes 0xAB.
  EXPECT_EQ(mic.ks_properties[0].data, (std::vector<uint8_t>{1, 2, 0xAB}));
  EXPECT_EQ(mic.ks_properties[1].id, 3u);
  EXPECT_FALSE(mic.ks_properties[1].pin.has_value());
  EXPECT_TRUE(mic.ks_properties[1].data.empty());
}

TEST_F(MachineTest, WrongTypesOfAudioMembersGiveAnEmptyMachine) {
  // Several rows sit right at a limit: 4294967296 is 2^32, one more than a uint32_t holds, "0g"
  // has a digit that is not hex, and "012" ends in half a byte.
  for (const char* member :
       {R"("wav": 3)", R"("connector_ids": 1)", R"("connector_ids": ["1"])",
        R"("connector_ids": [-1])", R"("connector_ids": [4294967296])", R"("ks_properties": {})",
        R"("ks_properties": [{"set": "not a guid", "id": 0, "data": ""}])",
        R"("ks_properties": [{"set": "{D849C827-B24B-4C3D-A26E-338F4FF07ED5}", "id": "0"}])",
        R"("ks_properties": [{"set": "{D849C827-B24B-4C3D-A26E-338F4FF07ED5}", "pin": 1.5}])",
        R"("ks_properties": [{"set": "{D849C827-B24B-4C3D-A26E-338F4FF07ED5}", "data": "0g"}])",
        R"("ks_properties": [{"set": "{D849C827-B24B-4C3D-A26E-338F4FF07ED5}", "data": "012"}])",
        R"("ks_properties": [3])"}) {
    write(std::string(R"({"endpoints": [{"id": "{0.0.1.00000000}.{1}", )") + member + "}]}");
    EXPECT_TRUE(pm::current()->endpoints.empty()) << member;
  }
}

TEST_F(MachineTest, VolumeSetIsKeptClampedAndJournaled) {
  fx::write_fixture(root);
  float lo = 0, hi = 0, step = 0, level = 0;
  ASSERT_TRUE(pm::get_volume_range(fx::kHdmiOut, &lo, &hi, &step));
  EXPECT_FLOAT_EQ(lo, -65.25f);
  EXPECT_FLOAT_EQ(hi, 0.f);
  EXPECT_FLOAT_EQ(step, 0.75f);
  ASSERT_TRUE(pm::get_master_level_db(fx::kHdmiOut, &level));
  EXPECT_FLOAT_EQ(level, -12.5f);
  // -20 is not a whole number of 0.75 steps above -65.25 (45.25 / 0.75 is about 60.3), yet it is
  // journaled as -20.0000: levels are clamped to the range, not rounded to the step.
  EXPECT_TRUE(pm::set_master_level_db(fx::kHdmiOut, -20.f));
  // 6 lies above the maximum of 0, so the level becomes 0. The call still succeeds, and the
  // journal below shows the clamped level, not the one asked for. The refused call for the
  // microphone leaves no line there.
  EXPECT_TRUE(pm::set_master_level_db(fx::kHdmiOut, 6.f));
  ASSERT_TRUE(pm::get_master_level_db(fx::kHdmiOut, &level));
  EXPECT_FLOAT_EQ(level, 0.f);
  EXPECT_FALSE(pm::set_master_level_db(fx::kMicArray, -3.f));  // no volume listed
  EXPECT_FALSE(pm::get_master_level_db("{0.0.0.00000000}.{nothing}", &level));
  EXPECT_EQ(qktest::read_file(pm::journal_path()),
            "{\"endpoint\":\"" + fx::kHdmiOut +
                "\",\"level_db\":-20.0000,\"op\":\"set_master_level_db\"}\n"
                "{\"endpoint\":\"" + fx::kHdmiOut +
                "\",\"level_db\":0.0000,\"op\":\"set_master_level_db\"}\n");
  // A new file is new machine state: its level counts again.
  std::string text = fx::fixture_json();
  // Both numbers have five characters, so the text keeps its length and its size alone does not
  // give the change away. If the fixture no longer contained "-12.5", find would return npos and
  // replace would throw.
  text.replace(text.find("-12.5"), 5, "-30.0");
  write(text);
  // The audio thread's calls look at the file at most once a millisecond.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_TRUE(pm::get_master_level_db(fx::kHdmiOut, &level));
  EXPECT_FLOAT_EQ(level, -30.f);
}

TEST_F(MachineTest, DefaultsNameEndpointsOfTheirFlow) {
  fx::write_fixture(root);
  // The first argument is the flow (0 render, 1 capture), the second the role (0 console, 1
  // multimedia, 2 communications). A role without a default and a flow that is neither of the two
  // both answer an empty id.
  EXPECT_EQ(pm::default_endpoint(0, 1), fx::kHdmiOut);
  EXPECT_EQ(pm::default_endpoint(1, 0), fx::kMicArray);
  EXPECT_EQ(pm::default_endpoint(1, 2), "");
  EXPECT_EQ(pm::default_endpoint(2, 0), "");
  // The render default names an endpoint with a capture id that is not listed either; it must not
  // be handed out.
  write(R"({"endpoints": [], "defaults": {"render": {"console": "{0.0.1.00000000}.{x}"}}})");
  EXPECT_EQ(pm::default_endpoint(0, 0), "");
}

// What a reader can tell two machines apart by: endpoints, defaults and
// the device tree.
std::string summary(const pm::Machine& m) {
  std::string s;
  for (const auto& e : m.endpoints)
    s += e.id + "|" + std::to_string(e.state) + "|" + e.name + "|" + std::to_string(e.volume.level_db) + ";";
  for (const auto& [role, id] : m.defaults) s += role + "=" + id + ";";
  for (const auto& d : m.devices) s += d.instance_id + ";";
  return s;
}

// The file is rewritten in place (truncated, then written) while another
// thread queries: every answer is one of the two files, whole. The writer's
// own query after each write sees the file it has just written.
TEST_F(MachineTest, ConcurrentQueriesWhileTheFileChanges) {
  const std::string empty = R"({"endpoints": []})";
  fx::write_fixture(root);
  // Both reference views are taken before the reader starts, so they cannot be mixed states
  // themselves.
  const std::string full_view = summary(*pm::current());
  write(empty);
  const std::string empty_view = summary(*pm::current());
  ASSERT_NE(full_view.find(fx::kHdmiOut), std::string::npos);
  ASSERT_EQ(empty_view, "");

  std::atomic<bool> stop{false};
  std::atomic<int> full_seen{0}, empty_seen{0};
  std::vector<std::string> wrong;  // reader thread only, read after the join
  std::thread reader([&] {
    while (!stop) {
      float level = 0;
      // False is a valid answer here, because the empty file has no such endpoint. When there is a
      // level, it is the file's -12.5 or the -1 this thread sets.
      if (pm::get_master_level_db(fx::kHdmiOut, &level) && level != -12.5f && level != -1.f)
        wrong.push_back("level " + std::to_string(level));
      // The view taken next still has to equal full_view, which contains the file's level, so a
      // level set here must not show in the machine current() returns.
      pm::set_master_level_db(fx::kHdmiOut, -1.f);
      const std::string view = summary(*pm::current());
      if (view == full_view)
        ++full_seen;
      else if (view == empty_view)
        ++empty_seen;
      else
        wrong.push_back(view);
    }
  });
  for (int i = 0; i < 200; ++i) {
    const bool full = i % 2 == 0;
    if (full)
      fx::write_fixture(root);
    else
      write(empty);
    const std::string view = summary(*pm::current());
    // EXPECT and not ASSERT: an ASSERT would return at once and destroy a std::thread that is
    // still joinable, which ends the process.
    EXPECT_EQ(view, full ? full_view : empty_view) << "write " << i;
    if (view != (full ? full_view : empty_view)) break;  // the reader still has to be joined
  }
  stop = true;
  reader.join();
  // The message is evaluated only on failure, so front() is not reached with an empty vector.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " answers of neither file, the first: " << wrong.front();
  // Without a single whole view seen by the reader, the empty list of wrong answers would prove
  // nothing.
  EXPECT_GT(full_seen + empty_seen, 0);
}

}  // namespace
