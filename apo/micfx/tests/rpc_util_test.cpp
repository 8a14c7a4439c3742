// The capture APO's service calls against a scripted server: the request
// each sends, what it reads back, its result and its lines.
#include "rpc_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "LogPrint.h"
#include "platform/rpc.h"
#include "test_env.h"
#include "test_root.h"

namespace {

namespace rpc = micfx::rpc;
using Clock = std::chrono::steady_clock;

// The content is pasted in as raw JSON, so callers pass "null", an object, or text that already
// has its quotes and escapes. The status goes in as plain text and is the only part of the header
// that varies.
std::string envelope(const std::string& content, const char* status = "OK") {
  return R"({"Content":)" + content + R"(,"Header":{"method":"response","qorvak_rpc_protocol":"RPC/2.1","status":")" +
         status + "\"}}";
}

// The mutex guards answer, requests and lines, which the test shares with the server's handler and
// the log sink. It is not recursive, so a test must release it before making a service call or
// calling logged() or all_lines(); otherwise the handler, the sink or the helper would wait for a
// lock the test itself holds.
struct RpcClient : ::testing::Test {
  qktest::ScopedRoot root;
  qktest::ScopedEnv env;
  std::unique_ptr<platform::rpc::Server> server;
  std::mutex mu;
  std::string answer;
  std::vector<std::string> requests;
  std::vector<std::string> lines;

  void SetUp() override {
    // The variable is set before a test asks for endpoint_path(), so the socket lands under this
    // test's own root. The time-out test relies on this when it creates the same run directory by
    // hand.
    env.set("QORVAK_RUNTIME_DIR", root.path() + "/run");
    micfx::SetLogSink([this](const std::string& tag, int level, const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(tag + "/" + std::to_string(level) + " " + line);
    });
  }
  // Members are destroyed in reverse order, so without the reset the server would outlive the
  // mutex and strings its handler uses. The sink also captures this fixture and has to go before
  // the fixture does.
  void TearDown() override {
    server.reset();
    micfx::SetLogSink(nullptr);
  }
  // Starts the scripted server and then binds the client. The assertions return from serve()
  // alone, so a test goes on after a failed start, though it is already marked failed.
  void serve() {
    platform::rpc::Status st = 0;
    server = platform::rpc::Server::start(platform::rpc::endpoint_path(), platform::rpc::service_interface(),
                                          [this](char16_t* buf) {
                                            // One buffer carries both directions: the request has
                                            // to be decoded and stored before the answer is
                                            // written over it. A request that cannot be decoded is
                                            // kept as "?", which no expected request equals.
                                            std::lock_guard<std::mutex> lock(mu);
                                            requests.push_back(platform::rpc::decode_bytes(buf).value_or("?"));
                                            platform::rpc::encode_bytes(answer, buf, platform::rpc::kMaxUnits);
                                          },
                                          &st);
    ASSERT_TRUE(server) << st;
    ASSERT_EQ(rpc::InitRpcBinding(), 0);
  }
  // Finds the text anywhere in a line, so an expectation may give only the start of a long
  // message. It takes the lock itself and must not be called with it held.
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string all_lines() {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// Outputs every row may write, with values that show what was not touched.
struct Outputs {
  // Starts true because a false answer then shows up as a write, while a call that must leave it
  // alone is expected to give true again.
  bool b = true;
  int32_t i = 77, j = 78;
  float f = 7.5f, g = 8.5f;
  std::string t = "old", u = "old2";
  // Calls that fill a list append to it: the expected lists still begin with "kept".
  std::vector<std::string> list{"kept"};
  micfx::AlgParams alg{"old", true, true, "oldalg", true, true};
  rpc::HeadSetStatusReply headset{"old", false, false, 9};
  std::vector<float> values = std::vector<float>(512, 9.0f);
};

// One service call with its scripted answer. The request is compared as exact text, so its members
// must be written in sorted order and without spaces; CALLER comes before key because capitals
// sort first. An empty check means that only the request and the result matter.
struct Row {
  const char* name;
  std::function<int32_t(Outputs&)> call;
  std::string answer;    // the Content member's text
  std::string request;   // expected request text
  int32_t result;
  std::function<void(const Outputs&)> check;
  // A status other than OK does not by itself make the result -1. With "Processing", GetUIVersion
  // returns 0 and leaves the output as it was, so a 0 does not prove that something was read.
  const char* status = "OK";
};

// An empty endpoint is left out of the request by GeneralGet, GeneralSet and GetAlgParams, but
// APOSessionNotification sends it as an empty string. GetFunctions sends it too, and picks its
// request name by it: GetFunctions when empty, GetFunctionsByEndpoint otherwise. Numbers are cut
// to integers, so 3.9 is read as 3. Letter case is changed by some calls: a device type comes back
// in lower case and a hardware ID in upper case.
TEST_F(RpcClient, EveryCallSendsItsRequestAndReadsItsAnswer) {
  serve();
  // A null Content resets the parameters to these defaults and still returns 0, so the "old"
  // values do not survive it.
  const micfx::AlgParams defaults;
  // GetAlgParams reads its members in a fixed order and stops at the first that is missing or of
  // the wrong type. With raw_enable given as 1 instead of true, mode and aec_status are kept, and
  // alg_type, debug and wfc_activate stay at their defaults although the answer holds good values
  // for them. The result is 0 all the same.
  const Row rows[] = {
      {"APOSessionNotification", [](Outputs&) { return rpc::APOSessionNotification(5, 1, "ep", 2, "loudness"); },
       "null", R"({"apoid":5,"endpoint":"ep","notify_type":"loudness","process_mode":2,"request":"APOSessionNotification","state":1})", 0, {}},
      {"APOSessionNotification without type", [](Outputs&) { return rpc::APOSessionNotification(5, 0, "", 0, ""); },
       "null", R"({"apoid":5,"endpoint":"","process_mode":0,"request":"APOSessionNotification","state":0})", 0, {}},
      {"RpcIsDeviceSupported", [](Outputs& o) { return rpc::RpcIsDeviceSupported("ep", o.b); },
       "{}", R"({"endpoint":"ep","request":"CheckDeviceSupport"})", 0, [](const Outputs& o) { EXPECT_FALSE(o.b); }},
      {"EnableUpLinkRawmodeEffect", [](Outputs&) { return rpc::EnableUpLinkRawmodeEffect(true, ""); },
       "null", R"({"raw_mode":true,"request":"EnableUpLinkRawmodeEffect"})", 0, {}},
      {"GeneralGet", [](Outputs& o) { return rpc::GeneralGet("uplink__douletalk_switch", "ep", o.i); },
       R"({"value":3.9})", R"({"endpoint":"ep","name":"uplink__douletalk_switch","request":"GeneralGet","type":"int","value":0})", 0,
       [](const Outputs& o) { EXPECT_EQ(o.i, 3); }},
      {"GeneralGet of an unknown name", [](Outputs& o) { return rpc::GeneralGet("nothing", "", o.i); },
       "null", R"({"name":"nothing","request":"GeneralGet","type":"int","value":0})", 0,
       [](const Outputs& o) { EXPECT_EQ(o.i, 77); }, "Not Supported Request"},
      {"GeneralSet", [](Outputs&) { return rpc::GeneralSet("uplink__user_action", -2, ""); },
       "null", R"({"name":"uplink__user_action","request":"GeneralSet","type":"int","value":-2})", 0, {}},
      {"GetAlgParams", [](Outputs& o) { return rpc::GetAlgParams("apo_uplink", "ep", 4000000000u, o.alg); },
       R"({"mode":{"mode":"shared","aec_status":true,"raw_enable":true,"alg_type":"a","debug":true,"wfc_activate":true}})",
       R"({"apoid":4000000000,"endpoint":"ep","link":"apo_uplink","request":"GetAlgParams"})", 0,
       [](const Outputs& o) { EXPECT_EQ(o.alg, (micfx::AlgParams{"shared", true, true, "a", true, true})); }},
      {"GetAlgParams stops at the first bad member", [](Outputs& o) { return rpc::GetAlgParams("apo_uplink", "", 1, o.alg); },
       R"({"mode":{"mode":"voiceid","aec_status":true,"raw_enable":1,"alg_type":"a","debug":true,"wfc_activate":true}})",
       R"({"apoid":1,"link":"apo_uplink","request":"GetAlgParams"})", 0,
       [](const Outputs& o) { EXPECT_EQ(o.alg, (micfx::AlgParams{"voiceid", true, false, "", false, false})); }},
      {"GetAlgParams with a missing member", [](Outputs& o) { return rpc::GetAlgParams("apo_uplink", "", 1, o.alg); },
       R"({"mode":{"mode":"private","aec_status":true,"alg_type":"a","debug":true}})",
       R"({"apoid":1,"link":"apo_uplink","request":"GetAlgParams"})", 0,
       [](const Outputs& o) { EXPECT_EQ(o.alg, (micfx::AlgParams{"private", true, false, "", false, false})); }},
      {"GetAlgParams with a null Content", [](Outputs& o) { return rpc::GetAlgParams("apo_uplink", "", 1, o.alg); },
       "null", R"({"apoid":1,"link":"apo_uplink","request":"GetAlgParams"})", 0,
       [&](const Outputs& o) { EXPECT_EQ(o.alg, defaults); }, "Internal Error"},
      {"GetConfigJsonContent", [](Outputs& o) { return rpc::GetConfigJsonContent(o.t); },
       R"({"config_json":{"b":1,"a":"x"}})", R"({"buffer_len":4096,"request":"GetConfigFileContent"})", 0,
       [](const Outputs& o) { EXPECT_EQ(o.t, R"({"a":"x","b":1})"); }},
      {"GetConfigJsonContent too large", [](Outputs& o) { return rpc::GetConfigJsonContent(o.t); },
       R"({"require_size":9000})", R"({"buffer_len":4096,"request":"GetConfigFileContent"})", -1,
       [](const Outputs& o) { EXPECT_EQ(o.t, ""); }, "Not Enough Size"},
      {"GetDeepAECStatus", [](Outputs& o) { return rpc::GetDeepAECStatus(o.b); },
       R"({"deepaec":false})", R"({"request":"GetDeepAECStatus"})", 0, [](const Outputs& o) { EXPECT_FALSE(o.b); }},
      {"GetDeepAECStatus unread", [](Outputs& o) { return rpc::GetDeepAECStatus(o.b); },
       "{}", R"({"request":"GetDeepAECStatus"})", -1, [](const Outputs& o) { EXPECT_TRUE(o.b); }},
      {"GetDeviceType", [](Outputs& o) { return rpc::GetDeviceType("ep", o.t); },
       R"({"connection_type":"USB"})", R"({"endpoint":"ep","request":"GetDeviceType"})", 0,
       [](const Outputs& o) { EXPECT_EQ(o.t, "usb"); }},
      {"GetDeviceType without a type", [](Outputs& o) { return rpc::GetDeviceType("ep", o.t); },
       "{}", R"({"endpoint":"ep","request":"GetDeviceType"})", 0, [](const Outputs& o) { EXPECT_EQ(o.t, "unknown"); }},
      {"GetFunctions with an empty endpoint", [](Outputs& o) { return rpc::GetFunctions("", "apo_uplink", o.list); },
       R"({"supported_functions":["a","b"]})", R"({"endpoint":"","link":"apo_uplink","request":"GetFunctions"})", 0,
       [](const Outputs& o) { EXPECT_EQ(o.list, (std::vector<std::string>{"kept", "a", "b"})); }},
      {"GetFunctions of an endpoint", [](Outputs& o) { return rpc::GetFunctions("ep", "apo_uplink", o.list); },
       R"({"supported_functions":["c"]})", R"({"endpoint":"ep","link":"apo_uplink","request":"GetFunctionsByEndpoint"})", 0,
       [](const Outputs& o) { EXPECT_EQ(o.list, (std::vector<std::string>{"kept", "c"})); }},
      {"GetFunctionsByDeviceType", [](Outputs& o) { return rpc::GetFunctionsByDeviceType("usb", "apo_uplink", o.t); },
       R"({"supported_functions":["x", "y"]})", R"({"device_type":"usb","link":"apo_uplink","request":"GetFunctionsByDeviceType"})", 0,
       [](const Outputs& o) { EXPECT_EQ(o.t, R"(["x","y"])"); }},
      {"GetFunctionsByEndpoint", [](Outputs& o) { return rpc::GetFunctionsByEndpoint("ep", "apo_uplink", o.t); },
       R"({"supported_functions":["speaker_extraction"]})", R"({"endpoint":"ep","link":"apo_uplink","request":"GetFunctionsByEndpoint"})", 0,
       [](const Outputs& o) { EXPECT_EQ(o.t, R"(["speaker_extraction"])"); }},
      {"GetHIDFromEndpoint", [](Outputs& o) { return rpc::GetHIDFromEndpoint("ep", o.t); },
       R"({"hid":"usb\\vid_1a2b"})", R"({"endpoint":"ep","request":"GetHIDFromEndpoint"})", 0,
       [](const Outputs& o) { EXPECT_EQ(o.t, "USB\\VID_1A2B"); }},
      {"GetHeadSetStatus inactive", [](Outputs& o) { return rpc::GetHeadSetStatus(o.headset); },
       R"({"headset":"inactive"})", R"({"request":"GetHeadSetStatus"})", 0,
       [](const Outputs& o) {
         EXPECT_EQ(o.headset.headset, "inactive");
         EXPECT_FALSE(o.headset.headset_is_default_mic || o.headset.headset_is_default_spk);
         // The answer has no connection_type, so 255 replaces the 9 that Outputs starts with.
         EXPECT_EQ(o.headset.connection_type, 255);
       }},
      {"GetHeadSetStatus active", [](Outputs& o) { return rpc::GetHeadSetStatus(o.headset); },
       R"({"headset":"active","headset_is_default_spk":false,"connection_type":3})", R"({"request":"GetHeadSetStatus"})", 0,
       [](const Outputs& o) {
         // The answer leaves this member out. For an active headset its absence means true,
         // whereas the inactive case above gives false.
         EXPECT_TRUE(o.headset.headset_is_default_mic);
         EXPECT_FALSE(o.headset.headset_is_default_spk);
         EXPECT_EQ(o.headset.connection_type, 3);
       }},
      {"GetHeadSetStatus keeps the fields read before a wrong member", [](Outputs& o) { return rpc::GetHeadSetStatus(o.headset); },
       R"({"headset":"inactive","headset_is_default_mic":true,"headset_is_default_spk":"yes","connection_type":3})",
       R"({"request":"GetHeadSetStatus"})", -1,
       [](const Outputs& o) {
         // The fields are filled one by one, so a failure leaves a mixture: the first two come
         // from the answer, the text "yes" stops the reading, and connection_type is still the 9
         // it started with. A caller that gets -1 must not use the struct as a whole.
         EXPECT_EQ(o.headset.headset, "inactive");
         EXPECT_TRUE(o.headset.headset_is_default_mic);
         EXPECT_FALSE(o.headset.headset_is_default_spk);
         EXPECT_EQ(o.headset.connection_type, 9);
       }},
      {"GetHinge", [](Outputs& o) { return rpc::GetHinge(o.i, o.j); },
       R"({"hinge":120,"accuracy":2})", R"({"request":"GetHinge"})", 0,
       [](const Outputs& o) { EXPECT_EQ(o.i, 120); EXPECT_EQ(o.j, 2); }},
      {"GetMode", [](Outputs& o) { o.u = "Teams.exe"; return rpc::GetMode("apo_downlink", -3, "{X}", o.t, o.u); },
       R"({"mode":"enable","apo_associated_process":"app"})",
       R"({"apo_associated_process":"Teams.exe","apo_id":-3,"link":"apo_downlink","processing_mode":"{X}","request":"GetMode"})", 0,
       [](const Outputs& o) { EXPECT_EQ(o.t, "enable"); EXPECT_EQ(o.u, "app"); }},
      {"GetMode without the process", [](Outputs& o) { return rpc::GetMode("l", 1, "{X}", o.t, o.u); },
       R"({"mode":"enable"})", R"({"apo_associated_process":"old2","apo_id":1,"link":"l","processing_mode":"{X}","request":"GetMode"})", -1,
       [](const Outputs& o) { EXPECT_EQ(o.t, "old"); }},
      {"GetPosture", [](Outputs& o) { return rpc::GetPosture(o.f, o.g); },
       R"({"phi_screen":1.25,"theta_screen":-3})", R"({"request":"GetPosture"})", 0,
       [](const Outputs& o) { EXPECT_EQ(o.f, 1.25f); EXPECT_EQ(o.g, -3.0f); }},
      {"GetProcessesInfo", [](Outputs& o) { return rpc::GetProcessesInfo("a.exe", o.t); },
       R"({"status":"runing"})", R"({"process":"a.exe","request":"GetProcessesInfo"})", 0,
       [](const Outputs& o) { EXPECT_EQ(o.t, "runing"); }},
      {"GetRunningApps", [](Outputs& o) { return rpc::GetRunningApps(o.list); },
       R"({"running_apps":[{"app_name":"a"},{},{"app_name":"b"}]})", R"({"request":"GetRunningApps"})", 0,
       [](const Outputs& o) { EXPECT_EQ(o.list, (std::vector<std::string>{"kept", "a", "b"})); }},
      {"GetUIVersion", [](Outputs& o) { return rpc::GetUIVersion(o.t); },
       R"({"ui_version":"v7"})", R"({"request":"GetUIVersion"})", 0, [](const Outputs& o) { EXPECT_EQ(o.t, "v7"); }},
      {"GetUIVersion not OK", [](Outputs& o) { return rpc::GetUIVersion(o.t); },
       R"({"ui_version":"v7"})", R"({"request":"GetUIVersion"})", 0, [](const Outputs& o) { EXPECT_EQ(o.t, "old"); },
       "Processing"},
      {"GetUpLinkRawmodeEffect", [](Outputs& o) { return rpc::GetUpLinkRawmodeEffect("ep", o.b); },
       R"({"raw_mode":false})", R"({"endpoint":"ep","request":"GetUpLinkRawmodeEffect"})", 0,
       [](const Outputs& o) { EXPECT_FALSE(o.b); }},
      {"IsFileExist", [](Outputs& o) { return rpc::IsFileExist("C:\\a", o.b); },
       R"({"exist":false})", R"({"full_file_name":"C:\\a","request":"IsFileExist"})", 0,
       [](const Outputs& o) { EXPECT_FALSE(o.b); }},
      {"RpcIsMeetingMode", [](Outputs& o) { return rpc::RpcIsMeetingMode(o.b); },
       R"({"is_meeting_mode":false})", R"({"request":"IsMeetingMode"})", 0, [](const Outputs& o) { EXPECT_FALSE(o.b); }},
      {"RpcIsMeetingMode with a null Content", [](Outputs& o) { return rpc::RpcIsMeetingMode(o.b); },
       "null", R"({"request":"IsMeetingMode"})", -1, [](const Outputs& o) { EXPECT_TRUE(o.b); }},
      {"IsVoiceidEnabledInHeadset", [](Outputs& o) { return rpc::IsVoiceidEnabledInHeadset(o.b); },
       R"({"is_voiceid_enabled_inheadset":false})", R"({"request":"IsVoiceidEnabledInHeadset"})", 0,
       [](const Outputs& o) { EXPECT_FALSE(o.b); }},
      {"IsVoiceidSetted", [](Outputs& o) { return rpc::IsVoiceidSetted(o.b); },
       R"({"is_voiceid_setted":false})", R"({"request":"IsVoiceidSetted"})", 0, [](const Outputs& o) { EXPECT_FALSE(o.b); }},
      {"IsVoiceidSetted without the member", [](Outputs& o) { return rpc::IsVoiceidSetted(o.b); },
       "{}", R"({"request":"IsVoiceidSetted"})", -1, {}},
      {"RemoveSpeakerID", [](Outputs&) { return rpc::RemoveSpeakerID(); }, "null", R"({"request":"RemoveSpeakerID"})", 0, {}},
      {"SetAPOStatus", [](Outputs&) { return rpc::SetAPOStatus(1); }, "null", R"({"request":"SetAPOStatus","state":1})", 0, {},
       "Not Supported Request"},
      {"SetMode", [](Outputs&) { return rpc::SetMode("apo_uplink", "private"); }, "null",
       R"({"link":"apo_uplink","mode":"private","request":"SetMode"})", 0, {}},
      {"SetRMS of -100 dB", [](Outputs&) {
         // The level travels as the bit pattern of a float, not as a number of decibels: -100.0f
         // is 0xC2C80000, which is 3267887104 in the request. The bytes are copied because
         // converting a negative float to an unsigned integer is undefined.
         const float db = -100.0f;
         uint32_t bits;
         std::memcpy(&bits, &db, 4);
         return rpc::SetRMS(bits, "");
       }, "null", R"({"level":3267887104,"request":"SetRMS"})", 0, {}},
      {"SetRMS named", [](Outputs&) { return rpc::SetRMS(1, "RTTheta"); }, "null",
       R"({"level":1,"reg_key":"RTTheta","request":"SetRMS"})", 0, {}},
      {"SetRegInfo", [](Outputs&) { return rpc::SetRegInfo("SOFTWARE\\X", "Opened", 1); }, "null",
       R"({"CALLER":"APO","key":"Opened","path":"SOFTWARE\\X","request":"SetRegInfo","value":1})", 0, {}},
      {"A Content with a member of another kind", [](Outputs& o) { return rpc::GetDeviceType("ep", o.t); },
       R"({"connection_type":3})", R"({"endpoint":"ep","request":"GetDeviceType"})", -1, {}},
  };
  // Each row gets a new Outputs and an empty request list, so nothing carries over and the count
  // of 1 shows that the call sent exactly one request. The log lines are not cleared, because the
  // checks after the loop look for lines from several rows.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // This scope ends before the call is made, since the handler needs the same lock to answer.
      std::lock_guard<std::mutex> lock(mu);
      answer = envelope(row.answer, row.status);
      requests.clear();
    }
    Outputs o;
    EXPECT_EQ(row.call(o), row.result);
    std::lock_guard<std::mutex> lock(mu);
    // Asserted, not just expected, because the next line indexes the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], row.request);
    if (row.check) row.check(o);
  }
  EXPECT_TRUE(logged("RPC/9 [GetDeviceType] usb"));
  EXPECT_TRUE(logged("RPC/9 [rpc::GetConfigJsonContent] Buffer is not enough, len would be: 9000  "));
  EXPECT_TRUE(logged("RPC/9 [rpc::GetConfigJsonContent] End, state = [-1]"));
  EXPECT_TRUE(logged("RPC/9 [GetAlgParams] strEndpoint = [ ep ]"));
  // Comes from the last row, where connection_type is the number 3 and not a string.
  EXPECT_TRUE(logged("RPC/9 [GetDeviceType] failed, error code = [ 302 ]"));
  // The name in the log is not always the function's: GeneralGet logs as RpcGeneralGetInt here,
  // and GetHIDFromEndpoint appears elsewhere as GetHWIDByEndpoint.
  EXPECT_TRUE(logged("RPC/9 [RpcGeneralGetInt] before content = {\"endpoint\":\"ep\""));
}

// A voiceprint may come as an object with metadata and data or as a bare array. The kind is 1 for
// the two named algorithms and 0 for another algorithm, for a bare array and for failures.
TEST_F(RpcClient, SpeakerIdReadsAWholeVoiceprintOrNothing) {
  serve();
  std::string data = "[";
  // Builds [0,1,...,599], where each value equals its index. That is 88 more than the output
  // holds, so the case shows that the surplus is dropped and not written past the end.
  for (int i = 0; i < 600; ++i) data += std::to_string(i) + (i + 1 < 600 ? "," : "]");
  struct Case {
    const char* name;
    std::string content;
    int32_t result, kind;
    size_t received;  // values taken from the answer; the rest 0
  } cases[] = {
      {"no voice ID", R"({"voiceid":null})", -2, 0, 0},
      {"newer voiceprint", R"({"voiceid":{"metadata":{"algorithm":"QOR_EX_EM_V6"},"data":[0,1,2]}})", 0, 1, 3},
      {"learned voiceprint", R"({"voiceid":{"metadata":{"algorithm":"x_auto_learned"},"data":[0,1]}})", 0, 1, 2},
      {"other algorithm", R"({"voiceid":{"metadata":{"algorithm":"old"},"data":)" + data + "}}", 0, 0, 512},
      {"legacy array", R"({"voiceid":[0,1,2,3]})", 0, 0, 4},
      {"no Content", "null", -1, 0, 0},
      {"no voiceid", "{}", -1, 0, 0},
      {"metadata without data", R"({"voiceid":{"metadata":{"algorithm":"QOR_EX_EM_V6"}}})", -1, 0, 0},
      {"a value that is no number", R"({"voiceid":[0,"x"]})", -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu);
      // The result -2 belongs to this status alone; the other failures arrive with OK and give -1.
      answer = envelope(c.content, c.result == -2 ? "Voice ID Not Found" : "OK");
      lines.clear();
    }
    // The nines tell padding from untouched memory. Four values received must give 0, 1, 2, 3 and
    // then 508 zeros, while a failure must leave 512 nines. The array [0,"x"] starts with a good
    // number, so the values have to be converted in full before the first is copied out.
    std::vector<float> values(512, 9.0f);
    // Starts at a value that no case expects, so the kind must be written even when the call
    // fails.
    int32_t kind = 5;
    EXPECT_EQ(rpc::GetSpeakerID("ep", values.data(), values.size(), kind), c.result);
    EXPECT_EQ(kind, c.kind);
    if (c.result == 0)
      for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i < c.received ? float(i) : 0.0f) << i;
    else
      EXPECT_EQ(values, std::vector<float>(512, 9.0f)) << "nothing is written";
    EXPECT_EQ(all_lines().find("[0,1"), std::string::npos) << "the values stay out of the log";
  }
  // The lines were cleared before each case, so these three come from the last one: a bare array,
  // hence no metadata, with a text where a number belongs.
  EXPECT_TRUE(logged("RPC/9 [GetVoiceID], content size = ["));
  EXPECT_TRUE(logged("RPC/9 [GetVoiceID],can not find metadata"));
  EXPECT_TRUE(logged("RPC/9 [GetVoiceID] failed, error code = [ 302 ]"));
}

TEST_F(RpcClient, SetSpeakerIdSendsFiveHundredTwelveValues) {
  serve();
  // SetSpeakerID takes a pointer without a length and sends 512 values, so the caller must own at
  // least that many. The 600 here show that it stops there, and the added half shows that
  // fractions are kept: the last value sent is 511.5.
  std::vector<float> e(600);
  for (size_t i = 0; i < e.size(); ++i) e[i] = float(i) + 0.5f;
  {
    std::lock_guard<std::mutex> lock(mu);
    answer = envelope("null");
  }
  EXPECT_EQ(rpc::SetSpeakerID("ep", e.data(), 9), 0);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(requests.size(), 1u);
  const auto doc = nlohmann::json::parse(requests[0]);
  EXPECT_EQ(doc["request"], "SetSpeakerID");
  EXPECT_EQ(doc["apoid"], 9);
  ASSERT_EQ(doc["voiceid"].size(), 512u);
  EXPECT_EQ(doc["voiceid"][511].get<double>(), 511.5);
}

TEST_F(RpcClient, UnboundCallsSendNothingAndABindingIsMadeAgain) {
  platform::rpc::Status st = 0;
  // Started directly and not through serve(), which would also bind the client and defeat the
  // first half of the test.
  server = platform::rpc::Server::start(platform::rpc::endpoint_path(), platform::rpc::service_interface(),
                                        [this](char16_t* buf) {
                                          std::lock_guard<std::mutex> lock(mu);
                                          requests.push_back("x");
                                          platform::rpc::encode_bytes(envelope("{}"), buf, 1024);
                                        },
                                        &st);
  ASSERT_TRUE(server);
  // In a process of its own, where nothing has bound yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The binding lasts beyond a single test, so an earlier test may already have made it here. The
  // threadsafe style runs this test afresh in a new process up to this statement. What the child
  // records stays in the child, so it checks everything itself and reports through its exit code.
  EXPECT_EXIT(
      {
        bool b = true;
        std::string t = "kept";
        std::string type = "usb";
        int32_t v = 5;
        const bool refused = rpc::RpcIsDeviceSupported("ep", b) == -1 && rpc::GetConfigJsonContent(t) == -1 &&
                             rpc::GeneralGet("n", "", v) == -1 && rpc::GetDeviceType("ep", type) == -1 && b &&
                             t == "kept" && v == 5 && type == "usb";
        const bool quiet = requests.empty();
        const bool said = logged("RPC/9 [rpc::RpcIsDeviceSupported] Please Init first...") &&
                          logged("RPC/9 [rpc::GetConfigJsonContent] Please Init first...");
        std::_Exit(refused && quiet && said ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ASSERT_EQ(rpc::InitRpcBinding(), 0);
  // Binding twice is allowed: the second call also returns 0 and only logs that it was done
  // before.
  ASSERT_EQ(rpc::InitRpcBinding(), 0);
  EXPECT_TRUE(logged("RPC/9 rpc already initialize..."));
  bool b = true;
  EXPECT_EQ(rpc::RpcIsDeviceSupported("ep", b), 0);
  EXPECT_FALSE(b);
}

TEST_F(RpcClient, FailedCallsGiveTheirStatusAndKeepOutputs) {
  // Binding succeeds with no server running; the missing server shows only when a call is made, as
  // status 1722.
  ASSERT_EQ(rpc::InitRpcBinding(), 0);
  micfx::AlgParams p{"old", true, false, "", false, false};
  EXPECT_EQ(rpc::GetAlgParams("apo_uplink", "", 1, p), -1);
  EXPECT_EQ(p.mode, "old");
  EXPECT_TRUE(logged("RPC/9 [GetAlgParams] failed, error code = [ 1722 ]"));
  std::string type = "usb";
  EXPECT_EQ(rpc::GetDeviceType("ep", type), -1);
  // After a failed call the type becomes "unknown", unlike the unbound case, which leaves it as it
  // was.
  EXPECT_EQ(type, "unknown");
  EXPECT_TRUE(logged("RPC/9 [GetDeviceType] failed, error code = [ 1722 ]"));

  // Binds a second time, and the calls below reach the server even though the first binding was
  // made before it existed.
  serve();
  {
    std::lock_guard<std::mutex> lock(mu);
    // The answer fits the server's larger limit but not the client's buffer for this call, so the
    // failure arises on the way back and the output must stay as it was.
    answer = envelope("{\"hid\":\"" + std::string(1100, 'h') + "\"}");
  }
  std::string hid = "kept";
  EXPECT_EQ(rpc::GetHIDFromEndpoint("ep", hid), -1) << "longer than the 1024-unit buffer";
  EXPECT_EQ(hid, "kept");
  EXPECT_TRUE(logged("RPC/9 [GetHWIDByEndpoint] failed, error code = [ 1783 ]"));
  {
    std::lock_guard<std::mutex> lock(mu);
    // The transport succeeds here and the JSON parser fails, so the logged code comes from parsing
    // and not from the connection.
    answer = "not json";
  }
  int32_t hinge = 0, accuracy = 0;
  EXPECT_EQ(rpc::GetHinge(hinge, accuracy), -1);
  EXPECT_TRUE(logged("RPC/9 [GetHinge] failed, error code = [ 101 ]"));
  // A request that does not fit the buffer is not sent.
  {
    std::lock_guard<std::mutex> lock(mu);
    // Cleared so that an empty list afterwards proves that the oversized request never reached the
    // server.
    requests.clear();
  }
  EXPECT_EQ(rpc::GeneralSet(std::string(1100, 'n'), 1, ""), -1);
  EXPECT_TRUE(logged("RPC/9 [RpcGeneralSetInt] failed, error code = [ 1743 ]"));
  std::string config = "x";
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(requests.empty());
  }
  // Invalid UTF-8 cannot be sent.
  EXPECT_EQ(rpc::GetDeviceType(std::string("\xC3", 1), config), -1);
}

TEST_F(RpcClient, AnEndpointIdRoundTripsUnchanged) {
  serve();
  // The two bytes of the accented letter must pass through the 16-bit buffer in both directions
  // and through the lower-casing of the device type without change. The ID has no capital letters,
  // so it can be compared as it stands.
  const std::string id = "{0.0.1.00000000}.{caf\xC3\xA9}";
  {
    std::lock_guard<std::mutex> lock(mu);
    answer = envelope("{\"hid\":\"" + id + "\",\"connection_type\":\"" + id + "\"}");
  }
  std::string type;
  EXPECT_EQ(rpc::GetDeviceType(id, type), 0);
  EXPECT_EQ(type, "{0.0.1.00000000}.{caf\xC3\xA9}");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(requests.back(), "{\"endpoint\":\"" + id + "\",\"request\":\"GetDeviceType\"}");
}

TEST_F(RpcClient, AServerThatNeverAnswersFailsAfterTheTimeOut) {
  ASSERT_EQ(rpc::InitRpcBinding(), 0);
  // Listens but never accepts: the connection waits in the backlog.
  ::mkdir((root.path() + "/run").c_str(), 0755);
  // A bare socket stands in for the server, so that connecting works but no answer ever comes.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = platform::rpc::endpoint_path();
  // The structure was zeroed above and the copy stops one byte short, so the path always ends in a
  // zero.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  bool meeting = true;
  const auto start = Clock::now();
  EXPECT_EQ(rpc::RpcIsMeetingMode(meeting), -1);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // The wait is about a second. The lower bound allows a little timer slack and shows that the
  // call did wait; the wide upper bound leaves room for a loaded machine.
  EXPECT_GE(ms, 990);
  EXPECT_LT(ms, 5000);
  EXPECT_TRUE(logged("RPC/9 [RpcIsMeetingMode] failed, error code = [ 1818 ]"));
  // A timed-out call must leave its output alone, which is why the flag started as true.
  EXPECT_TRUE(meeting);
  ::close(fd);
}

}  // namespace
