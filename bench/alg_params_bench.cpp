// GetAlgParams as the capture APOs ask it: round trips through the real
// socket and dispatcher with 1 or 8 clients. The common path (an internal
// endpoint, its device key cached, the usage heartbeat without file access),
// the "wearer" path (the USB walk over 4 hubs of 8 ports and the process
// scan) and the hinge path (the sensor read with its 50 ms wait). Reports
// the latency percentiles of single calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "RpcServer.h"
#include "RpcServerTesting.h"
#include "ServiceContext.h"
#include "alg_params_commands.h"
#include "logging/logging.h"
#include "machine_fixture.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/rpc.h"
#include "platform/session.h"
#include "side_devices.h"
#include "test_root.h"

namespace {

namespace rpc = platform::rpc;
namespace fx = qktest::machine;

// A USB headset 0B0E:24C8 whose audio control interface has a Headset
// input terminal, and a device of another kind on every other port.
constexpr const char* kHeadsetDescriptors =
    "12010002000000400e0bc82400010102000109023900020100803209040000000101000009240100011e"
    "0001010c2402010204000100000000092403020101000100090401000001020000";
constexpr const char* kOtherDescriptors = "1201000200000040341201000001010200010902120001010080320904000000ff000000";

std::string machine_text() {
  std::string hubs;
  for (int h = 0; h < 4; ++h) {
    std::string devices;
    for (int p = 1; p <= 8; ++p) {
      const bool headset = h == 3 && p == 8;
      if (!devices.empty()) devices += ",";
      devices += R"({"port":)" + std::to_string(p) + R"(,"vendor_id":)" + (headset ? "2830" : "4660") +
                 R"(,"product_id":)" + (headset ? "9416" : std::to_string(p)) + R"(,"descriptors":")" +
                 (headset ? kHeadsetDescriptors : kOtherDescriptors) + "\"}";
    }
    if (!hubs.empty()) hubs += ",";
    hubs += R"({"path":"\\\\?\\usb#root_hub)" + std::to_string(h) + R"(#4&1","ports":8,"devices":[)" + devices + "]}";
  }
  std::string text = fx::fixture_json();
  text.insert(text.rfind('}'),
              R"(, "sensors": [{"type": "{0000020B-766D-4333-8262-27E82DD158B1}", "angle": 120, "accuracy": 2}],)"
              R"( "usb": {"hubs": [)" + hubs + "]}");
  return text;
}

struct Setup {
  qktest::ScopedRoot root;
  Setup() {
    ::setenv("QORVAK_RUNTIME_DIR", (root.path() + "/run").c_str(), 1);
    qktest::write_file(root.path() + "/machine.json", machine_text());
    // A console user, so that the usage tracker keeps its files.
    qktest::write_file(root.path() + "/run/console_user", "bench");
    platform::make_dirs(platform::user_local_appdata("bench"));
    LoggingSettings log;
    log.destinations = LOG_TO_MEMORY;  // the service's default when file logging is off
    log.min_log_level = LS_INFO;
    InitLogging(log);
    Config* config = Config::instance();
    auto lk = Config::lock_members();
    config->hinge_invalid_dual = true;
    config->supported_external_devices["usb"] = {"all"};
  }
};

void round_trip(benchmark::State& state, const std::string& endpoint, const std::string& status,
                const std::string& type) {
  const int clients = int(state.range(0));
  const int calls_per_client = int(state.range(1));
  Setup setup;
  rpc_testing::reset_command_table();
  user_settings_loaded = true;
  RegisterAlgParamsCommands();
  RememberDeviceKey(fx::kMicArray, kInternalDeviceId, QORVAK::DEV_TYPE_Unknown);
  RememberDeviceKey(fx::kUsbByTree, "USB\\VID_0B0E&PID_24C8", QORVAK::DEV_TYPE_USB);
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    DeviceState& s = c.device_states[endpoint];
    s.status = status;
    s.connect_type = type;
    s.audio_enhancement = 1;
  }
  if (type == "internal" && status == "private") MakeHingeSensor();
  std::thread server([] { RpcServerStart(); });
  for (int i = 0; i < 500; ++i) {
    std::u16string b = u"{}";
    b.resize(8, 0);
    if (rpc::call(b.data(), b.size(), 1000) != rpc::kServerUnavailable) break;
    platform::sleep_ms(2);
  }
  const std::string request = R"({"apoid":0,"endpoint":")" + endpoint + R"(","request":"GetAlgParams"})";

  std::vector<double> all_us;
  size_t failures = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(clients);
    std::vector<size_t> failed(clients, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        std::vector<char16_t> buf(rpc::kMaxUnits);
        per[c].reserve(calls_per_client);
        for (int i = 0; i < calls_per_client; ++i) {
          rpc::encode_bytes(request, buf.data(), buf.size());
          const auto t0 = std::chrono::steady_clock::now();
          const rpc::Status st = rpc::call(buf.data(), buf.size(), 1000);
          const auto t1 = std::chrono::steady_clock::now();
          if (st != rpc::kOk || rpc::decode_bytes(buf.data()).value_or("").find("\"OK\"") == std::string::npos)
            ++failed[c];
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
  ReleaseSideDevices();

  std::sort(all_us.begin(), all_us.end());
  auto pct = [&](double p) { return all_us.empty() ? 0.0 : all_us[size_t(p * (all_us.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = all_us.empty() ? 0.0 : all_us.back();
  state.counters["failures"] = double(failures);
  state.SetItemsProcessed(int64_t(all_us.size()));
}

void BM_GetAlgParamsCommon(benchmark::State& state) {
  round_trip(state, fx::kMicArray, "shared", "internal");
}
void BM_GetAlgParamsWearer(benchmark::State& state) {
  round_trip(state, fx::kUsbByTree, "wearer", "usb");
}
void BM_GetAlgParamsHinge(benchmark::State& state) {
  round_trip(state, fx::kMicArray, "private", "internal");
}

// The handler alone on the common path, without the socket.
void BM_GetAlgParamsHandlerCommon(benchmark::State& state) {
  Setup setup;
  rpc_testing::reset_command_table();
  user_settings_loaded = true;
  RegisterAlgParamsCommands();
  RememberDeviceKey(fx::kMicArray, kInternalDeviceId, QORVAK::DEV_TYPE_Unknown);
  {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    DeviceState& s = c.device_states[fx::kMicArray];
    s.status = "shared";
    s.connect_type = "internal";
    s.audio_enhancement = 1;
  }
  const std::string request = R"({"apoid":0,"endpoint":")" + fx::kMicArray + R"(","request":"GetAlgParams"})";
  std::vector<char16_t> buf(rpc::kMaxUnits);
  for (auto _ : state) {
    rpc::encode_bytes(request, buf.data(), buf.size());
    RpcRequest(buf.data());
    benchmark::DoNotOptimize(buf.data());
  }
  rpc_testing::reset_command_table();
}

}  // namespace

BENCHMARK(BM_GetAlgParamsHandlerCommon)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetAlgParamsCommon)->Args({1, 300})->Args({8, 300})->Iterations(3)->UseRealTime();
BENCHMARK(BM_GetAlgParamsWearer)->Args({1, 20})->Args({8, 10})->Iterations(2)->UseRealTime();
BENCHMARK(BM_GetAlgParamsHinge)->Args({1, 40})->Args({8, 20})->Iterations(2)->UseRealTime();

BENCHMARK_MAIN();
