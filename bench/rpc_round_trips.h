// Round trips through the service's real RPC server: the server on a thread
// of its own, 1 or more clients calling it at once over the socket, and the
// latency of each single call reported as percentile counters.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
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
  rpc_testing::stop_server();
  server.join();
  rpc_testing::reset_command_table();

  report_percentiles(state, all_us);
  state.counters["failures"] = double(failures);
  state.SetItemsProcessed(int64_t(all_us.size()));
}

// Whether the answer holds `text`.
inline std::function<bool(const std::string&)> answer_has(std::string text) {
  return [text = std::move(text)](const std::string& answer) { return answer.find(text) != std::string::npos; };
}

}  // namespace rpcbench
