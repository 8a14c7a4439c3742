// The shared call mechanism: the binding record, the text form both ways
// and the failure codes.
#include "ApoRpcCall.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/rpc.h"
#include "test_env.h"
#include "test_root.h"

namespace {

using nlohmann::json;

// Points the runtime folder into the test's own root, so endpoint_path, and with it every Bind,
// resolves there. Members are destroyed in reverse order, so env goes before root.
struct ApoRpcCall : ::testing::Test {
  qktest::ScopedRoot root;
  qktest::ScopedEnv env;
  void SetUp() override { env.set("QORVAK_RUNTIME_DIR", root.path() + "/run"); }
};

TEST_F(ApoRpcCall, RequestIsCompactSortedAndKeepsNonAscii) {
  // Members are added as request, endpoint, apoid, so the expected text shows the sorting by name.
  json r{{"request", "GetDeviceType"}};
  r["endpoint"] = "mic é";
  r["apoid"] = 7;
  EXPECT_EQ(aporpc::RequestText(r), "{\"apoid\":7,\"endpoint\":\"mic \xC3\xA9\",\"request\":\"GetDeviceType\"}");
  // 0xC3 opens a two-byte sequence; alone it is invalid, and the strict dump throws.
  r["endpoint"] = std::string("\xC3", 1);  // cut UTF-8
  EXPECT_THROW(aporpc::RequestText(r), json::type_error);
}

TEST_F(ApoRpcCall, BindPublishesOneRecordPerEndpointAndKeepsTheOldOneValid) {
  aporpc::BindingSlot slot;
  EXPECT_EQ(slot.Current(), nullptr);
  // Starts as true so that the false expected below proves Bind wrote it.
  bool was = true;
  ASSERT_EQ(slot.Bind(&was), 0);
  EXPECT_FALSE(was);
  const aporpc::Binding* first = slot.Current();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->path, platform::rpc::endpoint_path());
  EXPECT_EQ(first->timeout_ms, 1000);
  ASSERT_EQ(slot.Bind(&was), 0);
  EXPECT_TRUE(was);
  EXPECT_EQ(slot.Current(), first) << "an equal record is reused";

  // Bind asks for the endpoint path at each call, so the changed variable leads to a second record
  // while first still points at the old one.
  env.set("QORVAK_RUNTIME_DIR", root.path() + "/other");
  ASSERT_EQ(slot.Bind(&was), 0);
  EXPECT_NE(slot.Current(), first);
  EXPECT_EQ(first->path, root.path() + "/run/QorvakRpcEndpoint") << "a replaced record stays readable";

  // More than 200 characters exceed what sun_path holds. The slot is bound at this point, so the
  // null below shows that the failure cleared it.
  env.set("QORVAK_RUNTIME_DIR", "/" + std::string(200, 'x'));
  EXPECT_EQ(slot.Bind(&was), aporpc::kInvalidEndpoint);
  EXPECT_EQ(slot.Current(), nullptr) << "a failed bind leaves the slot unbound";
}

TEST_F(ApoRpcCall, ReadersOfTheSlotSeeAWholeRecordWhileItIsRebound) {
  aporpc::BindingSlot slot;
  // Bound before the readers start, so they may insist on a record that is not null.
  ASSERT_EQ(slot.Bind(nullptr), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        const aporpc::Binding* b = slot.Current();
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->timeout_ms, 1000);
        // A failed ASSERT returns from the lambda only, which ends that one reader and marks the
        // test as failed.
        ASSERT_FALSE(b->path.empty());
      }
    });
  // Each round finds the equal record and stores the same pointer again, so the readers' checks
  // must hold throughout.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(slot.Bind(nullptr), 0);
  stop = true;
  for (auto& t : readers) t.join();
}

// A server answering each call with a fixed text (bytes, widened as the
// service widens them).
struct Scripted {
  std::unique_ptr<platform::rpc::Server> server;
  std::string answer;
  std::u16string raw;  // when set, answered as it is
  std::string got;
  explicit Scripted(const std::string& path) {
    platform::rpc::Status st = 0;
    // The handler captures this, so the object has to stay where it was built for as long as the
    // server runs.
    server = platform::rpc::Server::start(path, platform::rpc::service_interface(),
                                          [this](char16_t* buf) {
                                            // The request has to be read first, because the answer
                                            // is written into the same buffer. A request that does
                                            // not decode is noted as "?".
                                            got = platform::rpc::decode_bytes(buf).value_or("?");
                                            if (!raw.empty()) {
                                              // Goes around encode_bytes, which makes it possible
                                              // to answer with units that no byte would produce.
                                              std::copy(raw.begin(), raw.end(), buf);
                                              buf[raw.size()] = 0;
                                            } else {
                                              platform::rpc::encode_bytes(answer, buf, platform::rpc::kMaxUnits);
                                            }
                                          },
                                          &st);
  }
};

TEST_F(ApoRpcCall, ExchangeFailuresCarryTheirCodes) {
  aporpc::BindingSlot slot;
  ASSERT_EQ(slot.Bind(nullptr), 0);
  const aporpc::Binding& b = *slot.Current();
  std::array<char16_t, 64> buf{};
  // Gives the code of the failure, or 0 when the exchange went through.
  auto code = [&](const std::string& text, size_t max_request) {
    try {
      aporpc::Exchange(b, text, buf.data(), buf.size(), max_request);
    } catch (const aporpc::CallFailed& e) {
      return e.code();
    }
    return 0;
  };
  // Has to run before Scripted starts listening on the same path.
  EXPECT_EQ(code("{}", 64), 1722) << "no server";
  Scripted s(platform::rpc::endpoint_path());
  ASSERT_TRUE(s.server);
  s.answer = "{\"Content\":\"\xC3\xA9\"}";
  EXPECT_EQ(code("{\"e\":\"\xC3\xA9\"}", 64), 0);
  EXPECT_EQ(s.got, "{\"e\":\"\xC3\xA9\"}") << "bytes arrive unchanged";
  EXPECT_EQ(aporpc::Exchange(b, "{}", buf.data(), buf.size(), 64), s.answer);
  // The twelve characters {"Content":" take units 0 to 11, so unit 12 holds the byte 0xC3. Its top
  // bit is set, and sign extension fills the high byte with ones.
  EXPECT_EQ(buf[12], char16_t(0xFFC3)) << "sign-extended";
  // 64 characters need 65 units with the terminator, one more than buf has.
  s.answer = std::string(64, 'x');
  EXPECT_EQ(code("{}", 64), 1783) << "longer than the buffer";
  // Emptied so that a handler run by the next call would show in got.
  s.got.clear();
  // Ten characters and the terminator make 11 units, one over the limit of 10.
  EXPECT_EQ(code(std::string(10, 'y'), 10), aporpc::kRequestTooLong);
  EXPECT_EQ(s.got, "") << "a request over the limit is not sent";
  s.raw = u"{\u0100}";
  EXPECT_EQ(code("{}", 64), 1783) << "a unit that is no byte";
}

TEST_F(ApoRpcCall, MembersOfAnotherKindFailAndAbsentOnesAreLeft) {
  const json c = json::parse(R"({"t":"x","b":true,"i":-3,"f":2.9,"u":4294967295})");
  std::string t = "old";
  bool b = false;
  int32_t i = 0;
  float f = 0;
  EXPECT_TRUE(aporpc::ReadText(&c, "t", t));
  EXPECT_FALSE(aporpc::ReadText(&c, "none", t));
  // Still the value of the first read: the absent member left it alone.
  EXPECT_EQ(t, "x");
  EXPECT_TRUE(aporpc::ReadBool(&c, "b", b));
  EXPECT_TRUE(b);
  // 2.9 is cut toward zero, not rounded to 3.
  EXPECT_TRUE(aporpc::ReadInt(&c, "f", i));
  EXPECT_EQ(i, 2);
  EXPECT_TRUE(aporpc::ReadInt(&c, "i", i));
  EXPECT_EQ(i, -3);
  EXPECT_TRUE(aporpc::ReadFloat(&c, "i", f));
  EXPECT_EQ(f, -3.0f);
  // A null object counts as an absent member, so a missing Content can be passed straight on.
  EXPECT_FALSE(aporpc::ReadInt(nullptr, "i", i));
  // The unary plus turns each lambda into a plain function pointer; the lambdas' own types differ
  // and could not share one initializer list.
  for (auto read : {+[](const json& j) { bool v; aporpc::ReadBool(&j, "i", v); },
                    +[](const json& j) { int32_t v; aporpc::ReadInt(&j, "b", v); },
                    +[](const json& j) { std::string v; aporpc::ReadText(&j, "i", v); }}) {
    const auto failed = aporpc::Guarded([&] { read(c); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, aporpc::kWrongType);
  }
  const auto parse = aporpc::Guarded([] { aporpc::ParseAnswer("not json"); });
  ASSERT_TRUE(parse);
  // 101 is the JSON library's id for a syntax error, which Guarded passes on unchanged.
  EXPECT_EQ(*parse, 101);
  // A body that completes yields an empty optional, which tests as false.
  EXPECT_FALSE(aporpc::Guarded([] {}));
}

}  // namespace
