#include "platform/rpc.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"
#include "test_root.h"

namespace {

using namespace platform::rpc;
using Clock = std::chrono::steady_clock;

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A server in the test's own runtime folder. The procedure answers
// according to the request's first unit: 'E' echoes, 'L' answers a text of
// the length written after it, 'S' stalls until released, 'I' records the
// caller.
struct RpcTest : ::testing::Test {
  qktest::ScopedRoot root;
  qktest::ScopedEnv env;
  std::unique_ptr<Server> server;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int stalled = 0;  // calls that have entered the stall
  std::optional<Caller> seen;

  void SetUp() override { env.set("QORVAK_RUNTIME_DIR", root.path() + "/run"); }
  void TearDown() override {
    unstall();
    server.reset();
  }
  void unstall() {
    std::lock_guard lk(m);
    release = true;
    cv.notify_all();
  }

  void procedure(char16_t* buf) {
    switch (buf[0]) {
      case u'L': {
        const size_t n = std::stoul(std::string(buf + 1, buf + std::char_traits<char16_t>::length(buf)));
        std::fill(buf, buf + n, u'x');
        buf[n] = 0;
        break;
      }
      case u'S': {
        std::unique_lock lk(m);
        ++stalled;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        break;
      }
      case u'I': {
        std::lock_guard lk(m);
        seen = current_caller();
        break;
      }
      default:
        break;  // echo: the request stays in the buffer
    }
  }
  void start() {
    Status st = 99;
    server = Server::start(endpoint_path(), service_interface(),
                           [this](char16_t* b) { procedure(b); }, &st);
    ASSERT_TRUE(server) << st;
    ASSERT_EQ(st, kOk);
  }

  // Connects a raw socket to the endpoint.
  static int raw_connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, endpoint_path().c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  static std::vector<uint8_t> header(uint32_t n, uint16_t major = 4, uint32_t op = 0) {
    std::vector<uint8_t> f = {'Q', 'R', 'P', 'C'};
    const auto& id = service_interface();
    f.insert(f.end(), id.uuid.begin(), id.uuid.end());
    for (uint32_t v : {uint32_t(major), 0u}) f.insert(f.end(), {uint8_t(v), uint8_t(v >> 8)});
    for (uint32_t v : {op, n})
      f.insert(f.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    return f;
  }
  // Sends bytes on a new connection and reads until the server closes it
  // (or 3 s pass); returns what came back.
  static std::vector<uint8_t> exchange(const std::vector<uint8_t>& bytes) {
    int fd = raw_connect();
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::vector<uint8_t> got;
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      uint8_t b[4096];
      ssize_t r = ::recv(fd, b, sizeof b, 0);
      if (r <= 0) break;
      got.insert(got.end(), b, b + r);
    }
    ::close(fd);
    return got;
  }
  static uint32_t status_of(const std::vector<uint8_t>& answer) {
    if (answer.size() < 12) return 0xFFFFFFFF;
    uint32_t s = 0;
    std::memcpy(&s, answer.data() + 4, 4);
    return s;
  }
  static Status echo(const std::string& text, std::u16string* out = nullptr) {
    std::u16string buf(kMaxUnits, u'\0');
    std::copy(text.begin(), text.end(), buf.begin());
    Status st = call(buf.data(), buf.size(), 1000);
    if (out) *out = buf.substr(0, buf.find(u'\0'));
    return st;
  }
};

TEST_F(RpcTest, EchoRoundTripsTheLongestRequest) {
  start();
  std::u16string got;
  const std::string longest = "E" + std::string(kMaxUnits - 2, 'a');  // 20479 units + NUL
  ASSERT_EQ(echo(longest, &got), kOk);
  EXPECT_EQ(got, u16(longest));
  // One unit more has no room for the NUL.
  std::u16string too_long(kMaxUnits + 1, u'a');
  too_long.back() = 0;
  EXPECT_EQ(call(too_long.data(), too_long.size(), 1000), kBadStubData);
}

TEST_F(RpcTest, WireRefusals) {
  start();
  struct Case {
    const char* name;
    InterfaceId iface;
    uint32_t op;
    Status want;
  };
  InterfaceId other_uuid = service_interface();
  other_uuid.uuid[15] ^= 1;
  InterfaceId other_major = service_interface();
  other_major.major = 3;
  InterfaceId other_minor = service_interface();
  other_minor.minor = 1;
  const Case cases[] = {
      {"uuid", other_uuid, 0, kUnknownInterface},
      {"major", other_major, 0, kUnknownInterface},
      {"minor", other_minor, 0, kUnknownInterface},
      {"operation", service_interface(), 1, kProcedureOutOfRange},
      {"served", service_interface(), 0, kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string buf = u"Ehello";
    buf.resize(64, u'\0');
    EXPECT_EQ(call(buf.data(), buf.size(), 1000, endpoint_path(), c.iface, c.op), c.want);
  }
  // A frame claiming more units than the procedure's buffer holds.
  auto f = header(kMaxUnits + 1);
  f.resize(f.size() + 64, 0);
  EXPECT_EQ(status_of(exchange(f)), kBadStubData);
  // Not a frame at all.
  EXPECT_EQ(status_of(exchange(std::vector<uint8_t>(40, 'z'))), kBadStubData);
}

TEST_F(RpcTest, AnswerLongerThanTheCallersBufferWritesNothing) {
  start();
  // Capacity 100: the answer of 100 units plus NUL does not fit.
  std::u16string buf(200, u'#');
  const std::u16string req = u"L100";
  std::copy(req.begin(), req.end(), buf.begin());
  buf[req.size()] = 0;
  const std::u16string before = buf;
  EXPECT_EQ(call(buf.data(), 100, 1000), kBadStubData);
  EXPECT_EQ(buf, before);
  // 99 units fit exactly.
  const std::u16string fits = u"L99";
  std::copy(fits.begin(), fits.end(), buf.begin());
  buf[fits.size()] = 0;
  ASSERT_EQ(call(buf.data(), 100, 1000), kOk);
  EXPECT_EQ(buf.substr(0, 100), std::u16string(99, u'x') + u'\0');
  EXPECT_EQ(buf.substr(100), std::u16string(100, u'#'));
}

TEST_F(RpcTest, NoServerAndStalledServer) {
  EXPECT_EQ(echo("Ehello"), kServerUnavailable);
  start();
  std::u16string buf = u"S";
  buf.resize(16, 0);
  const auto t0 = Clock::now();
  EXPECT_EQ(call(buf.data(), buf.size(), 200), kCallTimeout);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_GE(ms, 190);
  EXPECT_LT(ms, 900);
  unstall();
  EXPECT_EQ(echo("Estill serving"), kOk);
}

TEST_F(RpcTest, IncompleteFrameIsDroppedAfterOneSecond) {
  start();
  auto f = header(10);
  f.resize(f.size() + 6, 'a');  // 3 of 10 units
  const auto t0 = Clock::now();
  EXPECT_TRUE(exchange(f).empty());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 2500);
  EXPECT_EQ(echo("Eafter"), kOk);
}

TEST_F(RpcTest, MalformedTrafficNeverWedgesTheServer) {
  start();
  // A frame longer than its length says: the extra bytes are ignored.
  auto f = header(3);
  for (char16_t u : u"E!") f.insert(f.end(), {uint8_t(u), uint8_t(u >> 8)});
  f.insert(f.end(), 500, 0x41);
  auto answer = exchange(f);
  EXPECT_EQ(status_of(answer), kOk);
  // A truncated header.
  const auto whole = header(4);
  EXPECT_TRUE(exchange(std::vector<uint8_t>(whole.begin(), whole.begin() + 9)).empty());
  // Random bytes, with and without a valid magic.
  std::mt19937 rng(17);
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> junk(rng() % 96);
    for (auto& b : junk) b = uint8_t(rng());
    if (i % 2 == 0) {
      auto h = header(rng() % 40 + 1);
      junk.insert(junk.begin(), h.begin(), h.end());
    }
    int fd = raw_connect();
    ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  // A client killed in the middle of a call.
  pid_t child = ::fork();
  if (child == 0) {
    std::u16string buf = u"S";
    buf.resize(16, 0);
    call(buf.data(), buf.size(), 5000);
    ::_exit(0);
  }
  {
    // Killed while the server works on its call.
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return stalled == 1; }));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  unstall();
  std::u16string got;
  EXPECT_EQ(echo("Estill here", &got), kOk);
  EXPECT_EQ(got, u"Estill here");
}

TEST_F(RpcTest, SixtyFourConcurrentClients) {
  start();
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&, i] {
      std::u16string got;
      const std::string text = "Eclient " + std::to_string(i);
      if (echo(text, &got) == kOk && got == u16(text)) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 64);
}

TEST_F(RpcTest, HandlerSeesTheCaller) {
  start();
  ASSERT_EQ(echo("I"), kOk);
  std::lock_guard lk(m);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->uid, ::getuid());
  EXPECT_EQ(seen->gid, ::getgid());
  EXPECT_EQ(seen->pid, ::getpid());
  EXPECT_FALSE(current_caller());
}

TEST_F(RpcTest, SocketModesStaleFileAndLiveServer) {
  // A server killed without cleaning up leaves its socket file behind.
  pid_t child = ::fork();
  if (child == 0) {
    Status st;
    auto s = Server::start(endpoint_path(), service_interface(), [](char16_t*) {}, &st);
    ::_exit(s ? 0 : 1);  // no destructor runs: the file stays
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat st{};
  ASSERT_EQ(::lstat(endpoint_path().c_str(), &st), 0);
  start();
  EXPECT_EQ(echo("Ereplaced"), kOk);
  ASSERT_EQ(::stat(endpoint_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat((root.path() + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  Status second = 0;
  EXPECT_FALSE(Server::start(endpoint_path(), service_interface(), [](char16_t*) {}, &second));
  EXPECT_EQ(second, kDuplicateEndpoint);
  EXPECT_EQ(echo("Efirst still serves"), kOk);

  // A file that is not a socket is never removed.
  server.reset();
  qktest::write_file(endpoint_path(), "data");
  EXPECT_FALSE(Server::start(endpoint_path(), service_interface(), [](char16_t*) {}, &second));
  EXPECT_EQ(qktest::read_file(endpoint_path()), "data");
}

TEST(RpcBytes, DecodeAcceptsOnlyByteUnits) {
  struct Case {
    std::u16string in;
    std::optional<std::string> want;
    char16_t bad;
  };
  const Case cases[] = {
      {u"{\"a\":1}", std::string("{\"a\":1}"), 0},
      {std::u16string{0xFFC3, 0xFFA9}, std::string("\xC3\xA9"), 0},
      {std::u16string{0x00C3, 0x00A9}, std::string("\xC3\xA9"), 0},
      {std::u16string{u'"', 0x0122, u'"'}, std::nullopt, 0x0122},
      {std::u16string{0xFF7F}, std::nullopt, 0xFF7F},
      {std::u16string{0x0100}, std::nullopt, 0x0100},
      {u"", std::string(), 0},
  };
  for (const auto& c : cases) {
    char16_t bad = 0;
    EXPECT_EQ(decode_bytes(c.in.c_str(), &bad), c.want);
    EXPECT_EQ(bad, c.bad);
  }
}

TEST(RpcBytes, EncodeSignExtendsAndRespectsCapacity) {
  char16_t out[4] = {7, 7, 7, 7};
  ASSERT_TRUE(encode_bytes("\xC3\xA9" "a", out, 4));
  EXPECT_EQ(out[0], 0xFFC3);
  EXPECT_EQ(out[1], 0xFFA9);
  EXPECT_EQ(out[2], u'a');
  EXPECT_EQ(out[3], 0);
  char16_t small[3] = {7, 7, 7};
  EXPECT_FALSE(encode_bytes("abc", small, 3));
  EXPECT_EQ(small[0], 7);
}

}  // namespace
