// RPC round trips through the real socket, dispatcher and response log,
// with 1 or 8 clients calling at once: a GetAlgParams-sized call (a request
// of about 100 bytes, an answer of about 700) and the capture APO's
// IsMeetingMode and SetRMS (one registry write each). Reports the latency percentiles of single calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "RpcServer.h"
#include "RegistryHelper.h"
#include "RpcServerTesting.h"
#include "ServiceContext.h"
#include "commands.h"
#include "logging/logging.h"
#include "platform/clock.h"
#include "platform/rpc.h"
#include "test_root.h"

namespace {

namespace rpc = platform::rpc;

const char kRequest[] =
    R"({"apoid":12345,"endpoint":"{0.0.1.00000000}.{6b0c8f2e-2a4c-4d43-9a55-3f0a5c1d7e21}",)"
    R"("request":"GetAlgParams"})";

nlohmann::json alg_params() {
  nlohmann::json c;
  c["aec_status"] = true;
  c["algroithm_type"] = "AI";
  c["debug"] = false;
  c["ui_state"] = "enable";
  c["uplink_mode"] = "voiceid";
  c["process_mode"] = 1;
  for (int i = 0; i < 20; ++i) c["general__value_" + std::to_string(i)] = i * 1000;
  c["models"] = {"QOR_NS_internal_v3.xml", "QOR_AEC_internal_v2.xml", "QOR_SE_v5.xml"};
  return c;
}

const char kMeetingRequest[] =
    R"({"apoid":12345,"endpoint":"{0.0.1.00000000}.{6b0c8f2e-2a4c-4d43-9a55-3f0a5c1d7e21}",)"
    R"("request":"IsMeetingMode"})";

void register_alg_params() {
  static const nlohmann::json content = alg_params();
  RegisterRpcHandler("GetAlgParams", [](const char16_t*) { return RpcResult{200, content}; });
}

void register_setting_commands() {
  RegisterSettingCommands();
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.values_lock);
  c.int_values["uplink__meeting_mode"] = {1, "int"};
}

const char kRmsRequest[] =
    R"({"apoid":12345,"endpoint":"{0.0.1.00000000}.{6b0c8f2e-2a4c-4d43-9a55-3f0a5c1d7e21}",)"
    R"("level":3267887104,"request":"SetRMS"})";

void register_registry_commands() {
  RegisterRegistryCommands();
  RegistryHelper::createKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\QorvakStatus");
}

void round_trip(benchmark::State& state, const char* request, void (*register_handlers)()) {
  const int clients = int(state.range(0));
  constexpr int kCallsPerClient = 300;
  qktest::ScopedRoot root;
  ::setenv("QORVAK_RUNTIME_DIR", (root.path() + "/run").c_str(), 1);
  LoggingSettings log;
  log.destinations = LOG_TO_MEMORY;  // the service's default when file logging is off
  log.min_log_level = LS_INFO;
  InitLogging(log);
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
    std::vector<std::vector<double>> per(clients);
    std::vector<size_t> failed(clients, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        std::vector<char16_t> buf(rpc::kMaxUnits);
        per[c].reserve(kCallsPerClient);
        for (int i = 0; i < kCallsPerClient; ++i) {
          rpc::encode_bytes(request, buf.data(), buf.size());
          const auto t0 = std::chrono::steady_clock::now();
          const rpc::Status st = rpc::call(buf.data(), buf.size(), 1000);
          const auto t1 = std::chrono::steady_clock::now();
          if (st != rpc::kOk) ++failed[c];
          per[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int c = 0; c < clients; ++c) {
      all_us.insert(all_us.end(), per[c].begin(), per[c].end());
      failures += failed[c];
    }
  }
  rpc_testing::stop_server();
  server.join();
  rpc_testing::reset_command_table();

  std::sort(all_us.begin(), all_us.end());
  auto pct = [&](double p) { return all_us.empty() ? 0.0 : all_us[size_t(p * (all_us.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = all_us.empty() ? 0.0 : all_us.back();
  state.counters["failures"] = double(failures);
  state.SetItemsProcessed(int64_t(all_us.size()));
}
void BM_RpcRoundTrip(benchmark::State& state) { round_trip(state, kRequest, &register_alg_params); }
void BM_IsMeetingModeRoundTrip(benchmark::State& state) {
  round_trip(state, kMeetingRequest, &register_setting_commands);
}
void BM_SetRmsRoundTrip(benchmark::State& state) {
  round_trip(state, kRmsRequest, &register_registry_commands);
}
BENCHMARK(BM_RpcRoundTrip)->Arg(1)->Arg(8)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IsMeetingModeRoundTrip)->Arg(1)->Arg(8)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetRmsRoundTrip)->Arg(1)->Arg(8)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
