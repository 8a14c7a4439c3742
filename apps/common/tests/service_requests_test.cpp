// The notifier's three requests against a stand-in service on the local
// RPC transport: the request texts, how the one read answer is taken, and
// the calls without a service.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc.h"
#include "test_env.h"
#include "test_root.h"
#include "user_session.h"

namespace {

namespace rpc = platform::rpc;

// The binding is made once per process, so the whole suite shares one
// private root and runtime folder.
struct ServiceRequestsTest : ::testing::Test {
  // Plain pointers, not fixture members: SetUpTestSuite makes both once and TearDownTestSuite
  // deletes them, so they outlast the single tests.
  static inline qktest::ScopedRoot* root = nullptr;
  static inline qktest::ScopedEnv* env = nullptr;

  static void SetUpTestSuite() {
    root = new qktest::ScopedRoot;
    env = new qktest::ScopedEnv;
    env->set("QORVAK_RUNTIME_DIR", root->path() + "/run");
    helper::rpc::InitRpcBinding();
  }
  static void TearDownTestSuite() {
    // Deleted in the reverse order of creation, since the variable's value names a folder under
    // root.
    delete env;
    delete root;
  }

  std::mutex mu;
  std::vector<std::string> requests;  // guarded by mu
  std::string answer = R"({"Content":{},"Header":{"status":"OK"}})";  // guarded by mu
  // The admit callback returns this for a call: kOk lets it through to the handler, while
  // kAccessDenied turns it away before it is recorded.
  rpc::Status refuse = rpc::kOk;
  std::unique_ptr<rpc::Server> server;

  // Call it inside ASSERT_NO_FATAL_FAILURE: a failed ASSERT leaves only this helper, and the test
  // body would go on without a server.
  void start() {
    rpc::ServerOptions options;
    options.admit = [this](const rpc::Caller&, bool, const char16_t*) { return refuse; };
    rpc::Status status = 99;
    server = rpc::Server::start(
        rpc::endpoint_path(), rpc::service_interface(),
        [this](char16_t* buffer) {
          std::lock_guard lk(mu);
          // The one buffer carries the request in and the answer out, so the request is recorded
          // before encode_bytes overwrites it. A request that cannot be decoded shows up as "<not
          // bytes>" in sent().
          requests.push_back(rpc::decode_bytes(buffer).value_or("<not bytes>"));
          rpc::encode_bytes(answer, buffer, rpc::kMaxUnits);
        },
        &status, options);
    ASSERT_TRUE(server) << status;
  }
  // The callbacks hold this, so the server is stopped while the members they use still exist. The
  // pointer is null when start failed or the test has already reset it.
  void TearDown() override {
    if (server) server->stop();
  }
  // Returns a copy, so the caller compares it without holding the lock.
  std::vector<std::string> sent() {
    std::lock_guard lk(mu);
    return requests;
  }
  void answer_with(const std::string& text) {
    std::lock_guard lk(mu);
    answer = text;
  }
};

TEST_F(ServiceRequestsTest, RequestsAreCompactWithMembersInOrderAndAnEmptyEndpointLeftOut) {
  ASSERT_NO_FATAL_FAILURE(start());
  testing::internal::CaptureStdout();
  EXPECT_EQ(helper::rpc::GeneralSet("auto_speaker_extraction__enable", "int", "{0.0.1.00000000}.{ab}", -7,
                                    true, false),
            0);
  EXPECT_EQ(helper::rpc::GeneralSet("uplink__x", "int", "", 1, false, true), 0);
  EXPECT_EQ(helper::rpc::EnableAPONotification(), 0);
  bool supported = false;
  EXPECT_EQ(helper::rpc::GetFunctionsByEndpoint("{0.0.1.00000000}.{ab}", &supported), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Members come in byte order, not argument order, and the empty endpoint of the second call
  // leaves no member at all. Comparing the whole list also shows that each of the four calls sent
  // exactly one request.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"endpoint":"{0.0.1.00000000}.{ab}","name":"auto_speaker_extraction__enable",)"
                        R"("persisted":true,"request":"GeneralSet","should_notf_sdk":false,"type":"int","value":-7})",
                        R"({"name":"uplink__x","persisted":false,"request":"GeneralSet","should_notf_sdk":true,)"
                        R"("type":"int","value":1})",
                        R"({"enable":false,"request":"EnableAPONotification"})",
                        R"({"endpoint":"{0.0.1.00000000}.{ab}","request":"GetFunctionsByEndpoint"})"}));
}

TEST_F(ServiceRequestsTest, OnlyTheExactFunctionNameCountsAndOddAnswersKeepTheOutput) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* what;
    std::string content;  // the answer's "Content"
    int result;
    bool supported;  // from an output that starts false
  };
  // A missing or null list counts as an endpoint without functions and gives 0; a wrong type gives
  // -1. In the last case the wanted name comes before the 7, yet the output stays false, so one
  // bad element voids the whole list.
  const Case cases[] = {
      {"the name alone", R"({"supported_functions":["speaker_extraction"]})", 0, true},
      {"among others", R"({"supported_functions":["noise_suppression","speaker_extraction"]})", 0, true},
      {"other letter case", R"({"supported_functions":["Speaker_extraction"]})", 0, false},
      {"longer name", R"({"supported_functions":["speaker_extraction2"]})", 0, false},
      {"shorter name", R"({"supported_functions":["speaker_extractio"]})", 0, false},
      {"auto name", R"({"supported_functions":["auto_speaker_extraction"]})", 0, false},
      {"empty list", R"({"supported_functions":[]})", 0, false},
      {"null list", R"({"supported_functions":null})", 0, false},
      {"no list", R"({})", 0, false},
      {"content not an object", R"("OK")", 0, false},
      {"list of another type", R"({"supported_functions":"speaker_extraction"})", -1, false},
      {"element of another type", R"({"supported_functions":["speaker_extraction",7]})", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The content is spliced in as raw JSON, which lets a case put a bare string where the object
    // belongs.
    answer_with(R"({"Content":)" + c.content + R"(,"Header":{"status":"OK"}})");
    bool supported = false;
    EXPECT_EQ(helper::rpc::GetFunctionsByEndpoint("ep", &supported), c.result);
    EXPECT_EQ(supported, c.supported);
    // A true output is never turned false.
    supported = true;
    helper::rpc::GetFunctionsByEndpoint("ep", &supported);
    EXPECT_TRUE(supported);
  }
  // "not json" cannot be parsed, so the call fails with -1. "[1,2]" parses but has no Content
  // member, which is read like an answer without functions: 0, output untouched.
  for (const char* odd : {"not json", "[1,2]"}) {
    SCOPED_TRACE(odd);
    answer_with(odd);
    bool supported = false;
    EXPECT_EQ(helper::rpc::GetFunctionsByEndpoint("ep", &supported), std::string(odd) == "[1,2]" ? 0 : -1);
    EXPECT_FALSE(supported);
  }
}

TEST_F(ServiceRequestsTest, FailedCallsReturnMinusOneAndOnlyTheSettingSaysSo) {
  // A refused call: the client's status is the printed code.
  refuse = rpc::kAccessDenied;
  ASSERT_NO_FATAL_FAILURE(start());
  testing::internal::CaptureStdout();
  EXPECT_EQ(helper::rpc::GeneralSet("n", "int", "ep", 1, false, false), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime reported exception 0x5\n");
  // Stopped and reset here so that the next calls find no server and TearDown has nothing left to
  // stop.
  server->stop();
  server.reset();

  // No service at all.
  testing::internal::CaptureStdout();
  EXPECT_EQ(helper::rpc::GeneralSet("n", "int", "ep", 1, false, false), -1);
  EXPECT_EQ(helper::rpc::EnableAPONotification(), -1);
  bool supported = false;
  EXPECT_EQ(helper::rpc::GetFunctionsByEndpoint("ep", &supported), -1);
  EXPECT_FALSE(supported);
  supported = true;
  EXPECT_EQ(helper::rpc::GetFunctionsByEndpoint("ep", &supported), -1);
  EXPECT_TRUE(supported);
  // Four calls failed, but only GeneralSet prints, hence a single line. 0x6ba is 1722, the RPC
  // status for an unavailable server.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime reported exception 0x6ba\n");
  // The refused call counts as unsent too: admit rejected it before the handler could record
  // anything.
  EXPECT_TRUE(sent().empty());
}

}  // namespace
