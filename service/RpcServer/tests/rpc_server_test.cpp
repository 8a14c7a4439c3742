/*
 * Drives the dispatcher the way a client does: RpcServerStart serves on a thread of its own and
 * the cases send requests through rpc::call, then compare the answers, the log, the heartbeats and
 * the handlers' counters. Handlers, the caller check and the first-request work are set up before
 * start(), because the command table is fixed once the server runs. The table, the heartbeats and
 * the settings flag belong to the process, so SetUp and TearDown put them back around each case. A
 * few checks call RpcRequest or the envelope helpers directly, without the socket.
 */
#include "RpcServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "RpcServerTesting.h"
#include "heartbeat_manager.h"
#include "log_test_util.h"
#include "platform/rpc.h"

namespace {

namespace rpc = platform::rpc;

// Answers are compared as whole texts, so the members stand here in the sorted order in which the
// JSON library writes them.
const std::string kNotSupported =
    R"({"Content":null,"Header":{"method":"response","qorvak_rpc_protocol":"RPC/2.1","status":"Not Supported Request"}})";
// content goes in as finished JSON, so a text needs its own quotes: "null" gives null, while
// "\"\"" gives an empty string.
std::string envelope(const std::string& content, const std::string& status) {
  return R"({"Content":)" + content +
         R"(,"Header":{"method":"response","qorvak_rpc_protocol":"RPC/2.1","status":")" + status +
         "\"}}";
}

// The dispatcher served over the socket by RpcServerStart, with test
// handlers registered before the start.
struct RpcServerTest : svctest::LoggerTest {
  std::thread server;
  std::atomic<int> ok_calls{0};
  std::atomic<bool> prefs_loaded{false};
  // Starts true and is only ever cleared, so one handler run ahead of the settings load is enough
  // to fail the case that reads it.
  std::atomic<bool> loaded_before_dispatch{true};

  void SetUp() override {
    LoggerTest::SetUp();
    ASSERT_TRUE(InitLogging(settings(LOG_TO_MEMORY, LS_VERBOSE)));
    HeartbeatManager::instance().clear();
    // An earlier case has started a server and so fixed the table; without the reset the
    // registrations below would be refused.
    rpc_testing::reset_command_table();
    // Set so that start()'s probe does not trigger the first-request work; the case about that
    // work clears it again.
    user_settings_loaded = true;
    // A failed ASSERT_TRUE leaves only this lambda: the case is marked as failed, but SetUp goes
    // on.
    auto reg = [](const char* name, RpcHandler h) { ASSERT_TRUE(RegisterRpcHandler(name, std::move(h))); };
    reg("TestOk", [this](const char16_t*) {
      ++ok_calls;
      if (!prefs_loaded) loaded_before_dispatch = false;
      return RpcResult{};
    });
    reg("TestThrow", [](const char16_t*) -> RpcResult { throw std::runtime_error("handler broke"); });
    // 999 has no status text, which brings out the fallback text in the envelope.
    reg("TestStatus", [](const char16_t*) { return RpcResult{999, nullptr}; });
    reg("TestAccent", [](const char16_t*) { return RpcResult{200, "\xC3\xA9"}; });
    // The byte 0xFF never occurs in UTF-8, so the JSON library throws when the answer is written
    // out.
    reg("TestBadUtf8", [](const char16_t*) { return RpcResult{200, "\xFF"}; });
    // The envelope around an empty text takes 91 bytes, so this answer comes to 20551, past the
    // limit of 20479.
    reg("TestHuge", [](const char16_t*) { return RpcResult{200, std::string(20460, 'x')}; });
    reg("TestFits", [](const char16_t*) {
      // Envelope of exactly 20479 bytes: the longest answer that fits.
      return RpcResult{200, std::string(20479 - envelope("\"\"", "OK").size(), 'x')};
    });
    // Parses the request again from the buffer, which shows that the handler still finds it there
    // unchanged after the dispatcher has read it.
    reg("TestEcho", [](const char16_t* b) {
      return RpcResult{200, nlohmann::json::parse(RpcRequestText(b))["v"]};
    });
    // The content is a marker that the log case searches for; it must reach the client but not the
    // log.
    reg("GetSpeakerID", [](const char16_t*) { return RpcResult{200, {{"voiceid", "SECRET-PRINT"}}}; });
  }
  void start() {
    // RpcServerStart returns only when the server ends, so its result is checked on this thread
    // after TearDown has stopped it.
    server = std::thread([] { EXPECT_EQ(RpcServerStart(), 0u); });
    // Served once the socket answers.
    for (int i = 0; i < 200; ++i) {
      std::u16string b = u"{}";
      b.resize(64, 0);
      // The buffer of 64 units is shorter than the answer, which does not matter here: any status
      // but kServerUnavailable shows that the socket is served.
      if (rpc::call(b.data(), b.size(), 1000) != rpc::kServerUnavailable) break;
      platform::sleep_ms(5);
    }
  }
  // The server is stopped and joined first, so no request is still running while the caller check,
  // the table and the work are taken away.
  void TearDown() override {
    rpc_testing::stop_server();
    if (server.joinable()) server.join();
    rpc_testing::set_takes_part({});
    rpc_testing::reset_command_table();
    SetFirstRequestWork({});
    user_settings_loaded = false;
    LoggerTest::TearDown();
  }

  // One call with a UTF-8 request; the answer's units.
  static std::u16string ask_units(const std::u16string& request) {
    // The answer comes back in the request's buffer, so the buffer has the full size however short
    // the request is.
    std::u16string buf(rpc::kMaxUnits, u'\0');
    std::copy(request.begin(), request.end(), buf.begin());
    EXPECT_EQ(rpc::call(buf.data(), buf.size(), 1000), rpc::kOk);
    return buf.substr(0, buf.find(u'\0'));
  }
  static std::string ask(const std::string& request) {
    // One unit more than the text leaves room for the closing zero, which is taken off again
    // below.
    std::u16string units(request.size() + 1, 0);
    rpc::encode_bytes(request, units.data(), units.size());
    units.pop_back();
    const std::u16string got = ask_units(units);
    std::string out;
    // The low byte of each unit is the byte that was sent: 0xFFC3 gives back 0xC3.
    for (char16_t u : got) out.push_back(char(uint8_t(u)));
    return out;
  }
  bool logged(const std::string& text) { return dump_ring().find(text) != std::string::npos; }
};

TEST_F(RpcServerTest, DispatcherAnswers) {
  start();
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
    std::string log;
  };
  const std::string bad = envelope("null", "Bad Parameters");
  // Two refusals are told apart. Well-formed JSON that names no command with a handler, even an
  // array, gets kNotSupported. Text that does not parse, a request member that is not a string or
  // a handler that throws gets "Bad Parameters", with the reason in the log.
  const Case cases[] = {
      {"unknown command", R"({"request":"NoSuchCommand"})", kNotSupported, "function is not supported."},
      {"no request member", R"({"apoid":3,"endpoint":"e"})", kNotSupported, "function is not supported."},
      {"array", R"(["request","TestOk"])", kNotSupported, "function is not supported."},
      {"case differs", R"({"request":"testok"})", kNotSupported, "function is not supported."},
      {"later handler", R"({"request":"GetAlgParams"})", kNotSupported, ""},
      {"not json", "hello", bad, "bad json format: "},
      {"trailing text", R"({"request":"TestOk"} x)", bad, "bad json format: "},
      {"numeric request", R"({"request":5})", bad,
       "bad json format: [json.exception.type_error.302] type must be string, but is number"},
      {"handler throws", R"({"request":"TestThrow"})", bad, "bad json format: handler broke"},
      {"unknown status", R"({"request":"TestStatus"})", envelope("null", "<unkonwn>"), ""},
      {"ok", R"({"request":"TestOk"})", envelope("null", "OK"), "RpcRequest return {\"Content\":null"},
      {"content read from the buffer", R"({"request":"TestEcho","v":[1,"\u00e9"]})",
       envelope("[1,\"\xC3\xA9\"]", "OK"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(c.request), c.answer);
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(c.log));
    }
  }
}

TEST_F(RpcServerTest, BytesTravelSignExtendedAndOnlyByteUnitsAreRead) {
  start();
  const std::u16string accent = ask_units(u"{\"request\":\"TestAccent\"}");
  EXPECT_NE(accent.find(std::u16string{u'"', 0xFFC3, 0xFFA9, u'"'}), std::u16string::npos);
  // Request bytes may come either way: plain or sign-extended.
  std::u16string echo = u"{\"request\":\"TestEcho\",\"v\":\"\"}";
  // size() - 2 lies between the two quotes of the empty value. The bytes of one character go in,
  // the first plain and the second sign-extended, so both forms are read within one text.
  echo.insert(echo.size() - 2, std::u16string{0x00C3, 0xFFA9});
  EXPECT_NE(ask_units(echo).find(std::u16string{u'"', 0xFFC3, 0xFFA9, u'"'}), std::u16string::npos);
  // 0x0122 would become a quote if only its low byte were kept.
  std::u16string sneaky = u"{\"request\":\"TestOk\",\"v\":\"a\u0122}";
  const std::u16string got = ask_units(sneaky);
  EXPECT_EQ(std::string(got.begin(), got.end()), envelope("null", "Bad Parameters"));
  EXPECT_EQ(ok_calls, 0);
  EXPECT_TRUE(logged("bad json format: request character 0x0122 is not a byte"));
}

TEST_F(RpcServerTest, UnsendableAnswersBecomeInternalError) {
  start();
  const std::string internal = envelope("null", "Internal Error");
  // Neither failure drops the call: the content is replaced by null and the client still gets a
  // complete envelope.
  EXPECT_EQ(ask(R"({"request":"TestBadUtf8"})"), internal);
  EXPECT_EQ(ask(R"({"request":"TestHuge"})"), internal);
  EXPECT_TRUE(logged("response not sent: "));
  const std::string fits = ask(R"({"request":"TestFits"})");
  EXPECT_EQ(fits.size(), 20479u);
  // The last bytes are compared too, since an answer cut short and padded could have the right
  // length.
  EXPECT_EQ(fits.substr(fits.size() - 6), "\"OK\"}}");
}

TEST_F(RpcServerTest, VoiceIdContentNeverReachesTheLog) {
  // Request lines are VERBOSE, which only the file keeps.
  ASSERT_TRUE(InitLogging(settings(LOG_TO_FILE, LS_VERBOSE)));
  start();
  EXPECT_EQ(ask(R"({"request":"GetSpeakerID","endpoint":"e"})"),
            envelope(R"({"voiceid":"SECRET-PRINT"})", "OK"));
  // This command has no handler, yet its request is logged like any other, so the voiceid must be
  // withheld before the handler is looked up.
  EXPECT_EQ(ask(R"({"request":"SetSpeakerID","endpoint":"e","voiceid":"SECRET-ENROL"})"), kNotSupported);
  // The closing brace is missing, so the text does not parse and no member can be picked out of
  // it; the secret must stay out of the log in that case too.
  EXPECT_EQ(ask(R"({"request":"SetSpeakerID","voiceid":"SECRET-BROKEN")"), envelope("null", "Bad Parameters"));
  // Logging ends before the file is read, so that no line is written after the search.
  base::shutdown_logging();
  const std::string ring = qktest::read_file(log_file(native("C:\\QorvakTest")));
  EXPECT_EQ(ring.find("SECRET"), std::string::npos) << ring;
  // These two show that the lines were logged with the content replaced; an empty log would pass
  // the search for the secret as well.
  EXPECT_NE(ring.find("RpcRequest return {\"Content\":\"<withheld>\""), std::string::npos);
  EXPECT_NE(ring.find("\"voiceid\":\"<withheld>\""), std::string::npos);
}

TEST_F(RpcServerTest, HeartbeatsOfKnownCommandsWithClientAndEndpoint) {
  start();
  auto& hb = HeartbeatManager::instance();
  struct Case {
    const char* name;
    std::string request;
    size_t clients;
    int calls;
  };
  // The clients and calls columns are running totals over the rows. A heartbeat needs a known
  // command, a numeric apoid other than 0 and an endpoint; a request lacking one of the last two
  // is still served. Endpoints are compared exactly here, so "ep" and "EP" count as two clients.
  const Case cases[] = {
      {"apoid 0", R"({"request":"TestOk","apoid":0,"endpoint":"ep"})", 0, 1},
      {"no endpoint", R"({"request":"TestOk","apoid":4})", 0, 2},
      {"unknown command", R"({"request":"Nope","apoid":4,"endpoint":"ep"})", 0, 2},
      {"apoid as text", R"({"request":"TestOk","apoid":"4","endpoint":"ep"})", 0, 2},
      {"recorded", R"({"request":"TestOk","apoid":4,"endpoint":"ep"})", 1, 3},
      {"other case", R"({"request":"TestOk","apoid":4,"endpoint":"EP"})", 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ask(c.request);
    EXPECT_EQ(hb.client_count(), c.clients);
    EXPECT_EQ(ok_calls, c.calls);
  }
  EXPECT_TRUE(hb.IsClientAlive({"ep", 4}, 3));
  EXPECT_TRUE(hb.IsClientAlive({"EP", 4}, 3));
}

TEST_F(RpcServerTest, FirstRequestWorkRunsOnceBeforeDispatch) {
  std::atomic<int> monitors{0}, loads{0};
  // The work has two parts, the start of the monitors and the load of the settings; both are
  // counted to show that they run together.
  SetFirstRequestWork({[&] { ++monitors; },
                       [&](ServiceContext&) {
                         ++loads;
                         platform::sleep_ms(100);  // widen the window for the second request
                         prefs_loaded = true;
                       }});
  user_settings_loaded = false;
  start();  // its probe request already counts as a first request
  EXPECT_EQ(loads, 1);
  // Clearing the flag makes the next request a first one again, this time with two clients racing
  // for it.
  user_settings_loaded = false;
  prefs_loaded = false;
  std::thread a([] { ask(R"({"request":"TestOk"})"); });
  std::thread b([] { ask(R"({"request":"TestOk"})"); });
  a.join();
  b.join();
  // One load came from the probe and one from the pair. The request that lost the race must wait
  // for the load instead of skipping it, or its handler would find prefs_loaded still false.
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(monitors, 2);
  EXPECT_EQ(ok_calls, 2);
  EXPECT_TRUE(loaded_before_dispatch);
  // The flag is set by now, so a later request goes straight to its handler.
  ask(R"({"request":"TestOk"})");
  EXPECT_EQ(loads, 2);
  EXPECT_TRUE(logged("load user settings"));
}

TEST_F(RpcServerTest, SixtyFourClientsAtOnce) {
  start();
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i)
    clients.emplace_back([&, i] {
      // Each client sends a number of its own, so an answer delivered to the wrong client would be
      // noticed.
      const std::string v = std::to_string(i);
      if (ask(R"({"request":"TestEcho","v":")" + v + "\"}") == envelope("\"" + v + "\"", "OK")) ++good;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(good, 64);
}

TEST_F(RpcServerTest, TableIsFixedOnceServing) {
  const auto names = RpcCommandNames();
  ASSERT_EQ(names.size(), 63u);
  start();
  // SetMode is a known name, so only the running server can be the reason for the refusal.
  EXPECT_FALSE(RegisterRpcHandler("SetMode", [](const char16_t*) { return RpcResult{}; }));
  // Every command whose handler is not in this program yet says so.
  std::u16string buf(rpc::kMaxUnits, 0);
  for (const auto& name : names) {
    // SetUp registered a handler for this one, so it would answer with content.
    if (name == "GetSpeakerID") continue;
    SCOPED_TRACE(name);
    const std::string req = R"({"request":")" + name + "\"}";
    rpc::encode_bytes(req, buf.data(), buf.size());
    // Called in this process without the socket; the answer overwrites the request in the same
    // buffer.
    RpcRequest(buf.data());
    EXPECT_EQ(*rpc::decode_bytes(buf.data()), kNotSupported);
  }
}

// Who may call what. A caller who does not take part is refused every
// command that changes state or returns a user's data with RPC status 5,
// before anything runs; the queries that reveal nothing of a user answer.
TEST_F(RpcServerTest, OutsidersMayCallOnlyTheQueriesThatRevealNothing) {
  // These 33 names and the 30 refused ones make up the 63 commands. A new command must be placed
  // on one side or the other, or the count below fails.
  const std::set<std::string> open = {
      "GetMode", "GetAlgParams", "GetConfigFileContent",
      // devices and sensors
      "GetHeadSetStatus", "GetAudioSignalProcessingModes", "GetMonitorSpeakerNum", "CheckDeviceSupport",
      "GetDeviceType", "GetHinge", "GetPosture", "GetHIDFromEndpoint", "CheckTWSSupport",
      "GetRegInfoFromServer",
      // supported functions and the installed configuration's flags
      "GetFunctions", "GetUplinkAlgs", "GetFunctionsByEndpoint", "GetFunctionsByDeviceType",
      "GetSupportedAlgTypes", "GetAlgModelType", "GetAECIntegration", "GetUIVersion",
      "IsVoiceidEnabledInHeadset",
      // the modes and switches the effects run with
      "GetUIState", "GetAECStatus", "GetAlgType", "GetDeepAECStatus", "GetEnableDownlinkMonitor",
      "GetSpeakerDetcSwitchState", "GetDOADetectionAngle", "GetDOADetectSwitchState", "IsMeetingMode",
      "GetUpLinkRawmodeEffect", "GetDownLinkRawmodeEffect"};
  std::atomic<int> restricted_runs{0};
  // Two restricted commands get real handlers, so a request that slipped past the check would show
  // up in the counter.
  for (const char* name : {"SetMode", "GeneralGet"})
    ASSERT_TRUE(RegisterRpcHandler(name, [&](const char16_t*) {
      ++restricted_runs;
      return RpcResult{};
    }));
  // Makes every caller an outsider, whichever user runs the tests.
  rpc_testing::set_takes_part([](const rpc::Caller&) { return false; });
  start();
  // Returns the RPC status and not the envelope, since a refused caller gets no envelope at all.
  auto status_of = [](const std::string& request) {
    std::u16string buf(rpc::kMaxUnits, u'\0');
    rpc::encode_bytes(request, buf.data(), buf.size());
    return rpc::call(buf.data(), buf.size(), 1000);
  };
  size_t refused = 0;
  for (const std::string& name : RpcCommandNames()) {
    SCOPED_TRACE(name);
    const bool answers = open.count(name) != 0;
    refused += !answers;
    // Open commands carry apoid 7 and restricted ones 8, so the heartbeats show afterwards which
    // of them got through.
    const std::string apoid = answers ? "7" : "8";
    EXPECT_EQ(status_of(R"({"request":")" + name + R"(","apoid":)" + apoid + R"(,"endpoint":"ep"})"),
              answers ? rpc::kOk : rpc::kAccessDenied);
  }
  EXPECT_EQ(refused, 30u);
  // Spellings the dispatcher reads as a restricted command.
  for (const char* request : {R"({"request":"Set\u004dode"})", R"({"request":"GetMode","request":"SetMode"})",
                              R"( {"request" : "GeneralGet"} )"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(status_of(request), rpc::kAccessDenied);
  }
  EXPECT_EQ(restricted_runs, 0);
  // A refused request records no heartbeat.
  EXPECT_TRUE(HeartbeatManager::instance().IsClientAlive({"ep", 7}, 3));
  // One client is left, the one with apoid 7; the requests with 8 left nothing behind.
  EXPECT_EQ(HeartbeatManager::instance().client_count(), 1u);
  EXPECT_TRUE(logged("SetMode refused to uid "));
  // What the dispatcher refuses anyway is answered as before.
  EXPECT_EQ(ask("hello"), envelope("null", "Bad Parameters"));
  EXPECT_EQ(ask(R"({"request":"setmode"})"), kNotSupported);
  EXPECT_EQ(ask(R"({"request":"TestOk"})"), envelope("null", "OK"));
}

TEST_F(RpcServerTest, CallersWhoTakePartMayCallEveryCommand) {
  rpc_testing::set_takes_part([](const rpc::Caller&) { return true; });
  start();
  std::u16string buf(rpc::kMaxUnits, u'\0');
  for (const std::string& name : RpcCommandNames()) {
    SCOPED_TRACE(name);
    rpc::encode_bytes(R"({"request":")" + name + "\"}", buf.data(), buf.size());
    // kOk speaks for the transport only: a command without a handler also returns it, with "Not
    // Supported Request" inside the envelope.
    EXPECT_EQ(rpc::call(buf.data(), buf.size(), 1000), rpc::kOk);
  }
}

TEST_F(RpcServerTest, StartFailsWhileAnotherServerServes) {
  start();
  // The second start must return with an error instead of blocking, and the request below shows
  // that the first server is unharmed by it.
  EXPECT_NE(RpcServerStart(), 0u);
  EXPECT_TRUE(logged("RpcServerUseProtseqEp error"));
  EXPECT_EQ(ask(R"({"request":"TestOk"})"), envelope("null", "OK"));
}

TEST(RpcStatusTextTest, Texts) {
  EXPECT_STREQ(RpcStatusText(201), "Not Enough Size");
  EXPECT_STREQ(RpcStatusText(402), "Registration Not Completed");
  EXPECT_STREQ(RpcStatusText(0), "<unkonwn>");
  // Members are sorted by name, a before b, and the accented letter is written as UTF-8 instead of
  // an escape.
  EXPECT_EQ(MakeResponseEnvelope({{"b", 1}, {"a", "é"}}, 601),
            envelope(R"({"a":"é","b":1})", "Functions Not Found"));
}

}  // namespace

// An endpoint text too long to be an endpoint id reaches neither the
// heartbeats nor a handler, whatever the command.
TEST_F(RpcServerTest, EndpointTextsOver512CharactersAreRefused) {
  ASSERT_TRUE(RegisterRpcHandler("GetAudioSignalProcessingModes", [](const char16_t*) { return RpcResult{}; }));
  start();
  auto& hb = HeartbeatManager::instance();
  const struct {
    size_t length;
    // The limit is inclusive: 512 characters are served and 513 are not.
    bool served;
  } cases[] = {{60, true}, {512, true}, {513, false}, {15000, false}};
  int calls = 0;
  size_t clients = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const nlohmann::json request{{"request", "TestOk"}, {"apoid", 9}, {"endpoint", std::string(c.length, 'e')}};
    EXPECT_EQ(ask(request.dump()), envelope("null", c.served ? "OK" : "Bad Parameters"));
    // served adds 1 or 0, so a refused length must leave both totals where they were. The two
    // lengths that are served count as two clients, because their endpoint texts differ.
    calls += c.served;
    clients += c.served;
    EXPECT_EQ(ok_calls, calls);
    EXPECT_EQ(hb.client_count(), clients);
  }
  EXPECT_TRUE(logged("endpoint of 513 characters refused"));
  // A command that keeps no endpoint answers as for any unknown id, and
  // records no heartbeat either.
  EXPECT_EQ(ask(nlohmann::json{{"request", "GetAudioSignalProcessingModes"}, {"apoid", 9}, {"endpoint", std::string(600, 'e')}}.dump()),
            envelope("null", "OK"));
  // The command itself was answered with OK, yet the overlong endpoint did not become a heartbeat
  // client.
  EXPECT_EQ(hb.client_count(), clients);
  // An unknown command stays unknown; another type is the handler's business.
  EXPECT_EQ(ask(nlohmann::json{{"request", "Nope"}, {"endpoint", std::string(600, 'e')}}.dump()), kNotSupported);
  EXPECT_EQ(ask(R"({"request":"TestOk","endpoint":5})"), envelope("null", "OK"));
}
