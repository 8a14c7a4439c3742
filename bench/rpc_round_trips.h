// Round trips through the service's real RPC server: the server on a thread
// of its own, 1 or more clients calling it at once over the socket, and the
// latency of each single call reported as percentile counters.
#pragma once
#include <benchmark/benchmark.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RpcServer.h"
#include "RpcServerTesting.h"
#include "logging/logging.h"
#include "percentiles.h"
#include "platform/clock.h"
#include "platform/rpc.h"
#include "test_root.h"

namespace rpcbench {

// The service's logging when file logging is off.
inline void log_to_memory() {
  LoggingSettings log;
  log.destinations = LOG_TO_MEMORY;
  log.min_log_level = LS_INFO;
  InitLogging(log);
}

// A state root of the benchmark's own, the service's runtime folder in it,
// and the service's logging.
struct ServiceRoot {
  qktest::ScopedRoot root;
  ServiceRoot() {
    ::setenv("QORVAK_RUNTIME_DIR", (root.path() + "/run").c_str(), 1);
    log_to_memory();
  }
  const std::string& path() const { return root.path(); }
};

using qkbench::report_percentiles;

struct Calls {
  int clients = 1;
  int per_client = 300;
  // The request client `c` sends, built once per client and iteration.
  std::function<std::string(int c)> request;
  // Whether an answer is the expected one; when empty, every call the
  // server answers counts as done.
  std::function<bool(const std::string& answer)> accept;
  // Runs once the server answers, before the first timed call (e.g. to open
  // other clients' connections); what it returns lives until the server
  // stops.
  std::function<std::shared_ptr<void>()> before_calls;
};

// Empties the command table, lets `register_handlers` add the handlers (and
// what they need) and serves them; each benchmark iteration runs every
// client's calls on threads of their own. The server is stopped and the
// command table restored before the counters are reported: the latency
// percentiles, "failures" (calls not answered, or answered otherwise than
// `accept` wants) and the calls made as items.
inline void round_trips(benchmark::State& state, const Calls& calls,
                        const std::function<void()>& register_handlers) {
  namespace rpc = platform::rpc;
  rpc_testing::reset_command_table();
  user_settings_loaded = true;
  register_handlers();
  std::thread server([] { RpcServerStart(); });
  for (int i = 0; i < 500; ++i) {
    std::u16string b = u"{}";
    b.resize(8, 0);
    if (rpc::call(b.data(), b.size(), 1000) != rpc::kServerUnavailable) break;
    platform::sleep_ms(2);
  }

  std::shared_ptr<void> beside = calls.before_calls ? calls.before_calls() : nullptr;
  std::vector<double> all_us;
  size_t failures = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(calls.clients);
    std::vector<size_t> failed(calls.clients, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < calls.clients; ++c) {
      threads.emplace_back([&, c] {
        const std::string request = calls.request(c);
        std::vector<char16_t> buf(rpc::kMaxUnits);
        per[c].reserve(calls.per_client);
        for (int i = 0; i < calls.per_client; ++i) {
          rpc::encode_bytes(request, buf.data(), buf.size());
          const auto t0 = std::chrono::steady_clock::now();
          const rpc::Status st = rpc::call(buf.data(), buf.size(), 1000);
          const auto t1 = std::chrono::steady_clock::now();
          if (st != rpc::kOk || (calls.accept && !calls.accept(rpc::decode_bytes(buf.data()).value_or(""))))
            ++failed[c];
          per[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int c = 0; c < calls.clients; ++c) {
      all_us.insert(all_us.end(), per[c].begin(), per[c].end());
      failures += failed[c];
    }
  }
  beside.reset();
  rpc_testing::stop_server();
  server.join();
  rpc_testing::reset_command_table();

  report_percentiles(state, all_us);
  state.counters["failures"] = double(failures);
  state.SetItemsProcessed(int64_t(all_us.size()));
}

// Idle connections of another account: a child process that keeps
// `count` connections to the endpoint open without sending a byte, opening a
// new one for each the server closes. Run as root it is uid and gid 65534
// with no supplementary groups; otherwise it runs as this uid (the
// benchmark's label says which). Ready once all were connected the first
// time; the child is killed at destruction.
class IdleConnections {
 public:
  static constexpr uint32_t kNobody = 65534;

  IdleConnections(int count, const std::string& state_root) {
    // The other account must reach the socket through the state root.
    if (::geteuid() == 0) ::chmod(state_root.c_str(), 0711);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t want = rlim_t(4 * count + 256);
    if (files.rlim_cur < want && files.rlim_max >= want) {
      files.rlim_cur = want;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const std::string path = platform::rpc::endpoint_path();
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
        ::_exit(2);
      hold(count, path, ready[1]);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char byte = 0;
    ready_ = pid_ > 0 && ::poll(&p, 1, 30000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~IdleConnections() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  bool ready() const { return ready_; }
  static std::string label(int count) {
    return std::to_string(count) + (::geteuid() == 0 ? " idle connections from uid 65534"
                                                     : " idle connections from this uid (not root)");
  }

 private:
  [[noreturn]] static void hold(int count, const std::string& path, int ready_fd) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    std::vector<pollfd> socks(size_t(count), pollfd{-1, POLLIN, 0});
    bool told = false;
    for (;;) {
      int open = 0;
      for (pollfd& p : socks) {
        if (p.fd < 0) {
          p.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (p.fd >= 0 && ::connect(p.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(p.fd);
            p.fd = -1;
          }
        }
        p.revents = 0;
        if (p.fd >= 0) ++open;
      }
      if (!told && open == count) {
        const char byte = 1;
        told = ::write(ready_fd, &byte, 1) == 1;
      }
      // Connections the server closed are opened again on the next round.
      ::poll(socks.data(), socks.size(), 10);
      for (pollfd& p : socks) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[256];
        if (::read(p.fd, buf, sizeof buf) <= 0) {
          ::close(p.fd);
          p.fd = -1;
        }
      }
    }
  }

  pid_t pid_ = -1;
  bool ready_ = false;
};

// Whether the answer holds `text`.
inline std::function<bool(const std::string&)> answer_has(std::string text) {
  return [text = std::move(text)](const std::string& answer) { return answer.find(text) != std::string::npos; };
}

}  // namespace rpcbench
