// rpc::GetAlgParams of the capture APO against the running service
// (QorvakKeeper on a private state root, 1 and 8 calling threads) and
// against no service (the failing call). Reports the latency percentiles
// of single calls; the service case should keep p99 under 1 ms.
// And SetMode calls from a thread at nice 19 while 12 processes keep every
// processor busy: a busy machine may hold such a caller between its
// connect and its write far longer than an idle one would; `lost` counts
// the calls that failed.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine_fixture.h"
#include "percentiles.h"
#include "platform/rpc.h"
#include "rpc_util.h"
#include "run_program.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
namespace fx = qktest::machine;
using Clock = std::chrono::steady_clock;

struct Service {
  qktest::ScopedRoot root;
  pid_t pid = -1;
  explicit Service(bool start) {
    ::setenv("QORVAK_RUNTIME_DIR", (root.path() + "/run").c_str(), 1);
    qktest::write_file(root.path() + "/machine.json", fx::fixture_json());
    if (start) {
      fs::create_directories(root.path() + "/bin");
      for (const char* f : {"QorvakKeeper", "qorvak_platform.so", "QorvakVoiceId.so"})
        fs::copy_file(std::string(QK_BIN_DIR) + "/" + f, root.path() + "/bin/" + f);
      pid = qktest::spawn_program(root.path() + "/bin/QorvakKeeper", {}, "/dev/null", "/dev/null");
      micfx::rpc::InitRpcBinding();
      micfx::AlgParams p;
      const auto end = Clock::now() + std::chrono::seconds(20);
      while (Clock::now() < end && micfx::rpc::GetAlgParams("apo_uplink", fx::kMicArray, 1, p) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    micfx::rpc::InitRpcBinding();
  }
  ~Service() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      qktest::wait_program(pid);
    }
  }
};

Service* g_service = nullptr;
std::mutex g_mu;
std::vector<double> g_us;

void calls(benchmark::State& state, bool running) {
  if (state.thread_index() == 0) {
    g_service = new Service(running);
    g_us.clear();
  }
  micfx::AlgParams p;
  // The loop's start and end are barriers of all threads: the service is up
  // before any call and every latency is in when thread 0 reports.
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int32_t r = micfx::rpc::GetAlgParams("apo_uplink", fx::kMicArray, 1, p);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if ((r == 0) != running) state.SkipWithError("unexpected result");
    std::lock_guard<std::mutex> lock(g_mu);
    g_us.push_back(us);
  }
  if (state.thread_index() == 0) {
    delete g_service;
    g_service = nullptr;
  }
}

void BM_GetAlgParamsService(benchmark::State& state) {
  calls(state, true);
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> lock(g_mu);
    qkbench::report_percentiles(state, g_us);
  }
}
void BM_GetAlgParamsNoService(benchmark::State& state) {
  calls(state, false);
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> lock(g_mu);
    qkbench::report_percentiles(state, g_us);
  }
}

// 1000 SetMode calls in a row from a thread at nice 19, beside 12 processes
// that spin at the usual priority, all of them and the service on two
// processors (a small machine, whatever this one has).
void BM_SetModeUnderLoad(benchmark::State& state) {
  constexpr int kCalls = 1000;
  constexpr int kSpinners = 12;
  cpu_set_t all, two;
  ::sched_getaffinity(0, sizeof all, &all);
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  ::sched_setaffinity(0, sizeof two, &two);
  Service service(true);
  std::vector<pid_t> spinners;
  for (int i = 0; i < kSpinners; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      volatile unsigned long n = 0;
      for (;;) n = n + 1;
    }
    if (pid > 0) spinners.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long lost = 0;
  std::vector<double> us;
  for (auto _ : state) {
    std::thread caller([&] {
      ::setpriority(PRIO_PROCESS, ::gettid(), 19);
      for (int i = 0; i < kCalls; ++i) {
        const auto t0 = Clock::now();
        const int32_t r = micfx::rpc::SetMode("uplink", i % 2 ? "shared" : "private");
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (r != 0) ++lost;
      }
    });
    caller.join();
  }
  for (pid_t pid : spinners) ::kill(pid, SIGKILL);
  for (pid_t pid : spinners) ::waitpid(pid, nullptr, 0);
  ::sched_setaffinity(0, sizeof all, &all);
  qkbench::report_percentiles(state, us);
  state.counters["calls"] = double(us.size());
  state.counters["lost"] = double(lost);
  state.SetLabel("nice 19 beside 12 spinning processes");
}

}  // namespace

BENCHMARK(BM_SetModeUnderLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetAlgParamsService)->Threads(1)->Threads(8)->Iterations(500)->UseRealTime();
BENCHMARK(BM_GetAlgParamsNoService)->Threads(1)->Iterations(2000)->UseRealTime();

BENCHMARK_MAIN();
