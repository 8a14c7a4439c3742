#include "platform/rpc.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "test_env.h"
#include "test_root.h"

namespace {

using namespace platform::rpc;
using Clock = std::chrono::steady_clock;

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

sockaddr_un endpoint_address() {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, endpoint_path().c_str(), sizeof a.sun_path - 1);
  return a;
}

// A blocking connection, or -1. System calls only: a child forked while the
// server's threads allocate must not touch the allocator.
int connect_to(const sockaddr_un& a) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Threads of this process.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A server in the test's own runtime folder. The procedure answers
// according to the request's first unit: 'E' echoes, 'L' answers a text of
// the length written after it, 'S' stalls until released, 'I' records the
// caller, 'W' takes 300 ms.
struct RpcTest : ::testing::Test {
  qktest::ScopedRoot root;
  qktest::ScopedEnv env;
  std::unique_ptr<Server> server;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int stalled = 0;  // calls that have entered the stall
  std::optional<Caller> seen;
  bool seen_takes_part = false;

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
        seen_takes_part = current_caller_takes_part();
        break;
      }
      case u'W':
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        break;
      default:
        break;  // echo: the request stays in the buffer
    }
  }
  void start(ServerOptions options = {}) {
    Status st = 99;
    server = Server::start(endpoint_path(), service_interface(),
                           [this](char16_t* b) { procedure(b); }, &st, std::move(options));
    ASSERT_TRUE(server) << st;
    ASSERT_EQ(st, kOk);
  }

  // Connects a raw socket to the endpoint.
  static int raw_connect() {
    const int fd = connect_to(endpoint_address());
    EXPECT_GE(fd, 0);
    return fd;
  }
  // Whether the server has closed a raw connection within wait_ms.
  static bool closed_by_server(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    uint8_t b[64];
    return ::recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0;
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
  // Reads until the server closes (or wait_ms pass).
  static std::vector<uint8_t> read_until_closed(int fd, int wait_ms) {
    std::vector<uint8_t> got;
    const auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      uint8_t b[4096];
      const ssize_t r = ::recv(fd, b, sizeof b, 0);
      if (r <= 0) break;
      got.insert(got.end(), b, b + r);
    }
    return got;
  }
  // The whole request frame of a text.
  static std::vector<uint8_t> request_frame(const std::u16string& text) {
    std::vector<uint8_t> f = header(uint32_t(text.size() + 1));
    for (char16_t ch : text) f.insert(f.end(), {uint8_t(ch), uint8_t(ch >> 8)});
    f.insert(f.end(), {0, 0});
    return f;
  }
  static uint32_t status_of(const std::vector<uint8_t>& answer) {
    if (answer.size() < 12) return 0xFFFFFFFF;
    uint32_t s = 0;
    std::memcpy(&s, answer.data() + 4, 4);
    return s;
  }
  static Status echo(const std::string& text, std::u16string* out = nullptr, int timeout_ms = 1000) {
    std::u16string buf(kMaxUnits, u'\0');
    std::copy(text.begin(), text.end(), buf.begin());
    Status st = call(buf.data(), buf.size(), timeout_ms);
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
    char16_t buf[64] = u"Ehello";
    EXPECT_EQ(call(buf, std::size(buf), 1000, endpoint_path(), c.iface, c.op), c.want);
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

// A request not whole by its bound never runs and is answered "time-out":
// 100 ms after the connection was accepted for an account that does not
// take part, the call time-out (1000 ms) for one that does. The handler
// itself keeps the caller's whole call time-out.
TEST_F(RpcTest, RequestNotWholeByItsBoundIsAnsweredTimeOut) {
  auto outsider = std::make_shared<std::atomic<bool>>(false);
  ServerOptions o;
  o.takes_part = [outsider](const Caller&) { return !outsider->load(); };
  start(std::move(o));
  auto part_body = header(10);
  part_body.resize(part_body.size() + 6, 'a');  // 3 of 10 units
  const auto whole = header(10);
  const struct Case {
    const char* name;
    bool takes_part;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"outsider, nothing", false, {}},
      {"outsider, part of the header", false, std::vector<uint8_t>(whole.begin(), whole.begin() + 20)},
      {"outsider, part of the body", false, part_body},
      {"participant, part of the body", true, part_body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *outsider = !c.takes_part;
    const auto t0 = Clock::now();
    int fd = raw_connect();
    if (!c.bytes.empty()) ::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    const std::vector<uint8_t> got = read_until_closed(fd, 30000);
    const int64_t ms = ms_since(t0);
    ::close(fd);
    EXPECT_EQ(status_of(got), kCallTimeout);
    EXPECT_EQ(got.size(), 12u) << "the header alone";
    EXPECT_GE(ms, c.takes_part ? kParticipantRequestDeadlineMs : kRequestDeadlineMs);
  }
  *outsider = false;
  // A handler slower than the outsiders' deadline still answers.
  std::u16string buf = u"W";
  buf.resize(16, 0);
  EXPECT_EQ(call(buf.data(), buf.size(), 1000), kOk);
  EXPECT_EQ(echo("Eafter"), kOk);
}

// The client reports the server's time-out as one, also when the server
// answered and closed before the request was written.
TEST_F(RpcTest, TheClientReportsTheServersTimeOut) {
  const std::string path = endpoint_path();
  std::filesystem::create_directories(root.path() + "/run");
  sockaddr_un a = endpoint_address();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread server([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const uint8_t late[12] = {'Q', 'R', 'P', 'C', uint8_t(kCallTimeout), uint8_t(kCallTimeout >> 8), 0, 0, 0, 0, 0, 0};
    (void)::send(fd, late, sizeof late, MSG_NOSIGNAL);
    ::close(fd);
  });
  std::u16string buf(64, u'\0');
  buf[0] = u'E';
  EXPECT_EQ(call(buf.data(), buf.size(), 5000), kCallTimeout);
  server.join();
  ::close(listener);
  ::unlink(path.c_str());
}

// A request that arrived in time is served even when the poll thread comes
// to it after the deadline (here held up by slow decisions on other callers).
TEST_F(RpcTest, WholeRequestIsServedWhenThePollThreadIsLate) {
  std::atomic<int> decisions{0};
  ServerOptions o;
  o.takes_part = [&](const Caller&) {
    const int n = ++decisions;
    if (n == 1 || n == 3) platform::sleep_ms(300);  // the first and third connection
    return true;
  };
  // Shorter than the decisions hold the poll thread.
  o.participant_request_deadline_ms = 100;
  start(std::move(o));
  const std::vector<uint8_t> request = request_frame(u"Eintime");
  // While the first decision holds the poll thread, the second connection
  // sends its whole request and a third waits behind it in the backlog.
  const int first = raw_connect();
  const int second = raw_connect();
  ASSERT_EQ(::send(second, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  const int third = raw_connect();
  std::vector<uint8_t> got;
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end) {
    pollfd p{second, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t b[4096];
    const ssize_t r = ::recv(second, b, sizeof b, 0);
    if (r <= 0) break;
    got.insert(got.end(), b, b + r);
  }
  EXPECT_EQ(status_of(got), kOk);
  for (int fd : {first, second, third}) ::close(fd);
}

TEST_F(RpcTest, MalformedTrafficNeverWedgesTheServer) {
  start();
  // A frame longer than its length says: the extra bytes are ignored.
  auto f = header(3);
  for (char16_t u : u"E!") f.insert(f.end(), {uint8_t(u), uint8_t(u >> 8)});
  f.insert(f.end(), 500, 0x41);
  auto answer = exchange(f);
  EXPECT_EQ(status_of(answer), kOk);
  // A truncated header: never whole, so answered "time-out" at its bound.
  const auto whole = header(4);
  EXPECT_EQ(status_of(exchange(std::vector<uint8_t>(whole.begin(), whole.begin() + 9))), kCallTimeout);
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
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return stalled == 1; }));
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

// The caller's identity and the server's decision whether it takes part,
// for the call running on the handler's thread only.
TEST_F(RpcTest, HandlerSeesTheCaller) {
  for (const bool part : {true, false}) {
    SCOPED_TRACE(part ? "takes part" : "does not take part");
    ServerOptions o;
    o.takes_part = [part](const Caller&) { return part; };
    start(std::move(o));
    ASSERT_EQ(echo("I"), kOk);
    {
      std::lock_guard lk(m);
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->uid, ::getuid());
      EXPECT_EQ(seen->gid, ::getgid());
      EXPECT_EQ(seen->pid, ::getpid());
      EXPECT_EQ(seen_takes_part, part);
      seen.reset();
    }
    server.reset();
  }
  EXPECT_FALSE(current_caller());
  EXPECT_FALSE(current_caller_takes_part());
}

// The admission decision sees the caller and the whole request before the
// procedure runs; its refusal is the call's status and nothing runs.
TEST_F(RpcTest, AdmissionRefusesBeforeTheProcedure) {
  struct Asked {
    std::u16string request;
    uid_t uid;
    bool takes_part;
  };
  struct Log {
    std::mutex m;
    std::vector<Asked> asked;
  };
  auto log = std::make_shared<Log>();  // outlives the test body with the server
  ServerOptions o;
  o.takes_part = [](const Caller&) { return false; };
  o.admit = [log](const Caller& c, bool takes_part, const char16_t* request) {
    std::lock_guard lk(log->m);
    log->asked.push_back({request, c.uid, takes_part});
    return std::u16string_view(request).find(u'!') == std::u16string_view::npos ? kOk : kAccessDenied;
  };
  start(std::move(o));

  std::u16string buf = u"I!";
  buf.resize(16, u'#');
  buf[2] = 0;
  const std::u16string before = buf;
  EXPECT_EQ(call(buf.data(), buf.size(), 1000), kAccessDenied);
  EXPECT_EQ(buf, before);
  {
    std::lock_guard lk(m);
    EXPECT_FALSE(seen) << "the procedure ran for a refused request";
  }
  // On the wire: status 5 and no text.
  auto f = header(3);
  for (char16_t u : u"E!") f.insert(f.end(), {uint8_t(u), uint8_t(u >> 8)});
  const auto answer = exchange(f);
  EXPECT_EQ(answer.size(), 12u);
  EXPECT_EQ(status_of(answer), kAccessDenied);

  EXPECT_EQ(echo("I"), kOk);
  std::lock_guard lk(log->m);
  const auto& asked = log->asked;
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].request, u"I!");
  EXPECT_EQ(asked[1].request, u"E!");
  EXPECT_EQ(asked[2].request, u"I");
  EXPECT_EQ(asked[2].uid, ::getuid());
  EXPECT_FALSE(asked[2].takes_part);
}

// An account that does not take part has at most 16 connections in flight;
// further ones are closed at once, and calls that end give their places back.
TEST_F(RpcTest, AccountThatDoesNotTakePartHasSixteenConnections) {
  ServerOptions o;
  o.takes_part = [](const Caller&) { return false; };
  // Idle connections stay open far longer than any check below takes, so a
  // close seen now is the refusal, not the deadline.
  o.request_deadline_ms = 30000;
  start(std::move(o));
  std::vector<int> held;
  for (size_t i = 0; i < kMaxOutsiderCalls; ++i) held.push_back(raw_connect());
  const int extra = raw_connect();
  EXPECT_TRUE(closed_by_server(extra, 5000));
  ::close(extra);
  for (int fd : held) EXPECT_FALSE(closed_by_server(fd, 0));
  EXPECT_EQ(echo("Erefused"), kBadStubData);

  for (int fd : held) ::close(fd);
  // The server sees the closes soon; then no place stays taken.
  const auto t1 = Clock::now();
  while (echo("Eback") != kOk && ms_since(t1) < 2000) platform::sleep_ms(5);
  int ok = 0;
  for (int i = 0; i < 40; ++i) ok += echo("Eagain") == kOk;
  EXPECT_EQ(ok, 40);

  // Calls in progress count too.
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kMaxOutsiderCalls; ++i)
    clients.emplace_back([] {
      std::u16string buf = u"S";
      buf.resize(16, 0);
      EXPECT_EQ(call(buf.data(), buf.size(), 5000), kOk);
    });
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return stalled == int(kMaxOutsiderCalls); }));
  }
  EXPECT_EQ(echo("Erefused"), kBadStubData);
  unstall();
  for (auto& t : clients) t.join();
  EXPECT_EQ(echo("Eafter"), kOk);
}

// Idle connections hold no worker: with 4000 of them open from another
// process, whether it takes part or not, a call is answered at once. The
// request deadline is lengthened so that none of them is dropped meanwhile.
TEST_F(RpcTest, FourThousandIdleConnectionsDelayNobody) {
  constexpr int kIdle = 4000;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kIdle + 200)
    GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " is below " << kIdle + 200;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < kIdle + 200) {
    lim.rlim_cur = kIdle + 200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  auto outsider = std::make_shared<std::atomic<pid_t>>(-1);
  ServerOptions o;
  o.takes_part = [outsider](const Caller& c) { return c.pid != outsider->load(); };
  o.request_deadline_ms = 10000;
  o.participant_request_deadline_ms = 10000;
  start(std::move(o));
  for (const bool takes_part : {false, true}) {
    SCOPED_TRACE(takes_part ? "from an account that takes part" : "from an outsider");
    int go[2], ready[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const sockaddr_un address = endpoint_address();
    const pid_t child = ::fork();
    if (child == 0) {
      char b;
      if (::read(go[0], &b, 1) != 1) ::_exit(1);
      for (int i = 0; i < kIdle; ++i) (void)connect_to(address);  // kept open until killed
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    if (!takes_part) *outsider = child;
    (void)!::write(go[1], "g", 1);
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    // Once the server has taken the connections from its backlog (the probe
    // waits for that, which on a loaded machine can outlast the usual
    // second). Every call is answered; the fastest of a few shows the time
    // without the noise of a busy machine (a held pool would delay them all
    // by seconds).
    EXPECT_EQ(echo("Eprobe", nullptr, 30000), kOk);
    int64_t fastest = 1000;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = Clock::now();
      EXPECT_EQ(echo("Eanswered"), kOk);
      fastest = std::min(fastest, ms_since(t0));
    }
    EXPECT_LT(fastest, 50);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (int fd : {go[0], go[1], ready[0], ready[1]}) ::close(fd);
  }
}

// The decision of who takes part, without a test's own: an account outside
// the group gets 16 calls in flight, root all it asks for.
TEST_F(RpcTest, AnotherAccountIsCountedByDefault) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can call as another account";
  env.set("QORVAK_GROUP", "no-such-group-qk");  // nobody logged on: root alone takes part
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  // The decision under test is the default one; a long deadline keeps a
  // loaded machine's late sends from being dropped as idle connections.
  ServerOptions o;
  o.request_deadline_ms = 30000;
  start(std::move(o));
  constexpr int kTries = int(kMaxOutsiderCalls) + 4;
  const sockaddr_un address = endpoint_address();
  std::vector<uint8_t> stall = header(2);
  stall.insert(stall.end(), {'S', 0, 0, 0});
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    pollfd fds[kTries];
    for (auto& p : fds) p = {connect_to(address), POLLIN, 0};
    for (auto& p : fds) (void)::send(p.fd, stall.data(), stall.size(), MSG_NOSIGNAL);
    // The calls held stall in the procedure; the others are closed at once.
    int closed = 0;
    for (int waited = 0; waited < 1000; waited += 10) {
      closed = 0;
      for (auto& p : fds) closed += p.fd < 0 || ::poll(&p, 1, 0) > 0;
      ::usleep(10000);
    }
    ::_exit(closed);
  }
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return stalled == int(kMaxOutsiderCalls); }));
  }
  std::vector<int> mine;
  for (int i = 0; i < kTries; ++i) {
    mine.push_back(raw_connect());
    ::send(mine.back(), stall.data(), stall.size(), MSG_NOSIGNAL);
  }
  {
    std::unique_lock lk(m);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30),
                            [&] { return stalled == int(kMaxOutsiderCalls) + kTries; }));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kTries - int(kMaxOutsiderCalls));
  unstall();
  for (int fd : mine) ::close(fd);
}

// What a child calling as the account nobody reports through a pipe.
struct OutsiderReport {
  uint32_t status = 0xFFFFFFFF;  // of the answer it read
  int64_t answered_ms = -1;      // from before its connect to the answer
  int32_t answers = 0;           // time-out answers read (the slow outsiders)
};

int64_t steady_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Who takes part is the server's own decision from the peer's credentials:
// root takes part, nobody (outside the group, nobody logged on) does not.
struct RpcAccounts : RpcTest {
  void SetUp() override {
    RpcTest::SetUp();
    env.set("QORVAK_GROUP", "no-such-group-qk");
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  }
  // Runs body in a child as nobody; body makes system calls only (the
  // server's threads may hold the allocator's locks at the fork) and fills
  // the report, which the parent reads back once the child has ended.
  OutsiderReport as_nobody(const std::function<void(OutsiderReport&)>& body) {
    int up[2];
    EXPECT_EQ(::pipe(up), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      OutsiderReport r;
      if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) body(r);
      (void)!::write(up[1], &r, sizeof r);
      ::_exit(0);
    }
    ::close(up[1]);
    OutsiderReport r;
    EXPECT_EQ(::read(up[0], &r, sizeof r), ssize_t(sizeof r));
    ::close(up[0]);
    ::waitpid(child, nullptr, 0);
    return r;
  }
};

// A caller that a busy machine holds 300 ms between its connect and its
// write: root still gets its answer; nobody gets "time-out", answered at
// its bound of 100 ms without having written.
TEST_F(RpcAccounts, HeldBetweenConnectAndWrite) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "RpcAccounts.HeldBetweenConnectAndWrite: only root can call as the account nobody";
  start();
  const std::vector<uint8_t> request = request_frame(u"Eheld");
  {
    SCOPED_TRACE("root, which takes part");
    const int fd = raw_connect();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    const std::vector<uint8_t> got = read_until_closed(fd, 30000);
    ::close(fd);
    EXPECT_EQ(status_of(got), kOk);
    EXPECT_EQ(got.size(), 12u + 2 * (5 + 1)) << "the echo";
  }
  {
    SCOPED_TRACE("nobody, which does not");
    const sockaddr_un address = endpoint_address();
    const OutsiderReport r = as_nobody([&](OutsiderReport& report) {
      const int64_t t0 = steady_ms();
      const int fd = connect_to(address);
      if (fd < 0) return;
      // Held for at least 300 ms, and until the server has answered.
      pollfd p{fd, POLLIN, 0};
      const bool answered = ::poll(&p, 1, 30000) > 0;
      report.answered_ms = steady_ms() - t0;
      while (steady_ms() - t0 < 300) ::usleep(10000);
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      uint8_t head[64];
      size_t got = 0;
      for (ssize_t n; answered && got < sizeof head && (n = ::recv(fd, head + got, sizeof head - got, 0)) > 0;)
        got += size_t(n);
      if (got >= 8) std::memcpy(&report.status, head + 4, 4);
      ::close(fd);
    });
    EXPECT_EQ(r.status, kCallTimeout);
    EXPECT_GE(r.answered_ms, kRequestDeadlineMs);
  }
}

// Sixteen connections of nobody that never write in time, made again as
// soon as each is answered, hold up none of root's calls.
TEST_F(RpcAccounts, SixteenSlowOutsidersNeverDelayAParticipant) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "RpcAccounts.SixteenSlowOutsidersNeverDelayAParticipant: only root can call as the account "
                    "nobody";
  start();
  const sockaddr_un address = endpoint_address();
  int go[2], ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  OutsiderReport report;
  std::thread outsiders([&] {
    report = as_nobody([&](OutsiderReport& r) {
      pollfd fds[kMaxOutsiderCalls + 1];
      for (size_t i = 0; i < kMaxOutsiderCalls; ++i) fds[i] = {connect_to(address), POLLIN, 0};
      fds[kMaxOutsiderCalls] = {go[0], POLLIN, 0};
      (void)!::write(ready[1], "r", 1);
      // Until root's calls are done: each answered connection is made again.
      for (;;) {
        if (::poll(fds, kMaxOutsiderCalls + 1, 30000) <= 0 || fds[kMaxOutsiderCalls].revents) break;
        for (size_t i = 0; i < kMaxOutsiderCalls; ++i) {
          if (!fds[i].revents) continue;
          uint8_t head[12];
          if (::recv(fds[i].fd, head, sizeof head, 0) == ssize_t(sizeof head)) {
            std::memcpy(&r.status, head + 4, 4);
            ++r.answers;
            (void)!::write(ready[1], "a", 1);
          }
          ::close(fds[i].fd);
          fds[i] = {connect_to(address), POLLIN, 0};
        }
      }
      for (size_t i = 0; i < kMaxOutsiderCalls; ++i) ::close(fds[i].fd);
    });
  });
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_EQ(::fcntl(ready[0], F_SETFL, O_NONBLOCK), 0);
  // Root calls on while the outsiders' connections come and go: at least
  // 50 calls, and until two rounds of them were answered.
  int calls = 0, ok = 0;
  for (int answered = 0; calls < 2000 && (calls < 50 || answered < 2 * int(kMaxOutsiderCalls)); ++calls) {
    ok += echo("Eroot") == kOk;
    char sink[64];
    for (ssize_t n; (n = ::read(ready[0], sink, sizeof sink)) > 0;) answered += int(n);
  }
  (void)!::write(go[1], "s", 1);
  outsiders.join();
  EXPECT_EQ(ok, calls);
  EXPECT_GT(report.answers, 0) << "the outsiders' connections were answered at their bound";
  EXPECT_EQ(report.status, kCallTimeout);
  for (int fd : {go[0], go[1], ready[0], ready[1]}) ::close(fd);
}

// Workers above the minimum end after the idle time; the server serves on.
TEST_F(RpcTest, IdleWorkersEndAndThePoolShrinksBack) {
  ServerOptions o;
  // Long enough that joining the clients on a loaded machine ends first.
  o.idle_worker_ms = 3000;
  start(std::move(o));
  ASSERT_EQ(echo("Ewarm"), kOk);
  const size_t base = thread_count();  // the poll thread and one worker
  constexpr int kBusy = 24;
  std::vector<std::thread> clients;
  for (int i = 0; i < kBusy; ++i)
    clients.emplace_back([] {
      std::u16string buf = u"S";
      buf.resize(16, 0);
      EXPECT_EQ(call(buf.data(), buf.size(), 5000), kOk);
    });
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return stalled == kBusy; }));
  }
  unstall();
  for (auto& t : clients) t.join();
  EXPECT_GE(thread_count(), base + kBusy - 4) << "workers ended before their idle time";
  const auto t0 = Clock::now();
  while (thread_count() > base && ms_since(t0) < 20000) platform::sleep_ms(20);
  EXPECT_LE(thread_count(), base);
  EXPECT_EQ(echo("Estill serving"), kOk);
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
