// The downlink APO's mode question: GetMode "apo_downlink" round trips
// through the real socket and dispatcher, with the session gating on and 20
// render sessions in the shared state document, from 1 or 8 clients (each
// a downlink APO matched to its own session). Reports the latency
// percentiles of single calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "RpcServer.h"
#include "RpcServerTesting.h"
#include "ServiceContext.h"
#include "audio_device_utils.h"
#include "get_mode.h"
#include "ipc.h"
#include "logging/logging.h"
#include "machine_fixture.h"
#include "platform/clock.h"
#include "platform/rpc.h"
#include "test_root.h"

namespace {

namespace rpc = platform::rpc;
namespace fx = qktest::machine;
using json = nlohmann::json;

// The built-in speakers, beside the microphone array on its codec.
const std::string kSpeakers = "{0.0.0.00000000}.{a1b2c3d4-0010-4000-8000-000000000020}";
constexpr int kSessions = 20;

bool classify(const std::string& endpoint, QORVAK::DeviceType& type) {
  uint32_t value = uint32_t(type);
  const bool ran = audio_device_utils::get_device_type(endpoint, value);
  type = static_cast<QORVAK::DeviceType>(value);
  return ran;
}
std::wstring hardware_id(const std::string& endpoint) {
  return audio_device_utils::get_hid_from_endpoint(endpoint);
}

uint32_t handle_of(int session) { return 1000 + 10 * uint32_t(session); }

struct Setup {
  qktest::ScopedRoot root;
  Setup() {
    ::setenv("QORVAK_RUNTIME_DIR", (root.path() + "/run").c_str(), 1);
    json machine = json::parse(fx::fixture_json());
    for (const json& e : machine["endpoints"])
      if (e["id"] == fx::kMicArray) {
        json speakers = e;
        speakers["id"] = kSpeakers;
        speakers["form_factor"] = 1;
        speakers["fx_properties"]["{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"] = 0;
        machine["endpoints"].push_back(speakers);
        break;
      }
    qktest::write_file(root.path() + "/machine.json", machine.dump());
    LoggingSettings log;
    log.destinations = LOG_TO_MEMORY;  // the service's default when file logging is off
    log.min_log_level = LS_INFO;
    InitLogging(log);
    SetDeviceTypeClassifier(&classify);
    SetHardwareIdLookup(&hardware_id);
    {
      Config* config = Config::instance();
      auto lk = Config::lock_members();
      config->enable_downlink_monitor = true;
    }
    ServiceContext& c = GetServiceContext();
    {
      std::lock_guard lk(c.endpoint_state_lock);
      DeviceState& s = c.device_states[kSpeakers];
      s.status = "enable";
      s.connect_type = "internal";
      s.data_flow = 0;
      s.audio_enhancement = 1;
    }
    {
      std::lock_guard lk(c.settings_lock);
      c.ui_state = "enable";
    }
    InitializeSharedMemory();
    json sessions = json::array();
    for (int i = 0; i < kSessions; ++i)
      sessions.push_back({{"app_name", "app" + std::to_string(i) + ".exe"},
                          {"apo_handle", handle_of(i)},
                          {"app_is_ringing", false}});
    std::u16string text;
    for (char ch : json{{"render_sessions", sessions}}.dump()) text.push_back(char16_t(uint8_t(ch)));
    WriteToSharedMemory(text.c_str());
  }
  ~Setup() {
    RemoveSharedMemoryName();
    ReleaseSharedMemory();
  }
};

void BM_GetModeApoDownlink(benchmark::State& state) {
  const int clients = int(state.range(0));
  constexpr int kCallsPerClient = 300;
  Setup setup;
  rpc_testing::reset_command_table();
  user_settings_loaded = true;
  RegisterGetModeCommand();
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
        const std::string request =
            json{{"request", "GetMode"}, {"link", "apo_downlink"}, {"endpoint", kSpeakers},
                 {"apo_id", handle_of(c)}, {"apo_associated_process", "app" + std::to_string(c) + ".exe"}}
                .dump();
        std::vector<char16_t> buf(rpc::kMaxUnits);
        per[c].reserve(kCallsPerClient);
        for (int i = 0; i < kCallsPerClient; ++i) {
          rpc::encode_bytes(request, buf.data(), buf.size());
          const auto t0 = std::chrono::steady_clock::now();
          const rpc::Status st = rpc::call(buf.data(), buf.size(), 1000);
          const auto t1 = std::chrono::steady_clock::now();
          if (st != rpc::kOk ||
              rpc::decode_bytes(buf.data()).value_or("").find("\"mode\":\"enable\"") == std::string::npos)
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

  std::sort(all_us.begin(), all_us.end());
  auto pct = [&](double p) { return all_us.empty() ? 0.0 : all_us[size_t(p * (all_us.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = all_us.empty() ? 0.0 : all_us.back();
  state.counters["failures"] = double(failures);
  state.SetItemsProcessed(int64_t(all_us.size()));
}

}  // namespace

BENCHMARK(BM_GetModeApoDownlink)->Arg(1)->Arg(8)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
