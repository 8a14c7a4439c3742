// The service as the APO benchmarks see it: an RPC server on the runtime
// folder QORVAK_RUNTIME_DIR names (the caller sets it first) that answers
// every request with one text, after a delay that can be set while it runs
// (a slow service). And the per-buffer timing the slow-service benchmarks
// share.
#pragma once
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "percentiles.h"
#include "platform/rpc.h"

namespace qkbench {

class ScriptedService {
 public:
  // The answer a service gives to the time buffers are timed: 900 ms, far
  // beyond a 10 ms buffer and below the binding's 1000 ms time-out.
  static constexpr int kSlowMs = 900;

  explicit ScriptedService(std::string answer)
      : ScriptedService([text = std::move(answer)](const std::string&) { return text; }) {}
  // Each answer made from its request when it is sent (after the delay): a
  // service whose state changes while it runs.
  explicit ScriptedService(std::function<std::string(const std::string& request)> answer)
      : answer_(std::move(answer)) {
    server_ = platform::rpc::Server::start(platform::rpc::endpoint_path(), platform::rpc::service_interface(),
                                           [this](char16_t* buf) {
                                             ++requests;
                                             if (const int ms = delay_ms.load())
                                               std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                                             const std::string request =
                                                 platform::rpc::decode_bytes(buf).value_or(std::string());
                                             platform::rpc::encode_bytes(answer_(request), buf,
                                                                         platform::rpc::kMaxUnits);
                                           },
                                           &status_);
  }
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  bool running() const { return server_ != nullptr; }

  std::atomic<long> requests{0};
  // Set, each answer waits this long.
  std::atomic<int> delay_ms{0};

 private:
  const std::function<std::string(const std::string&)> answer_;
  platform::rpc::Status status_ = 0;
  std::unique_ptr<platform::rpc::Server> server_;
};

// Times every call of `buffer` (one APO buffer) over the benchmark's
// iterations and reports the percentiles of report_percentiles. A gap is
// slept between two buffers, untimed: for an APO that asks the service on a
// timer, so that the buffers span some of its requests.
template <class Buffer>
void time_buffers(benchmark::State& state, Buffer&& buffer,
                  std::chrono::microseconds gap = std::chrono::microseconds(0)) {
  std::vector<double> us;
  us.reserve(size_t(state.max_iterations));
  for (auto _ : state) {
    if (gap.count() > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(gap);
      state.ResumeTiming();
    }
    const auto t0 = std::chrono::steady_clock::now();
    buffer();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  report_percentiles(state, us);
}

}  // namespace qkbench
