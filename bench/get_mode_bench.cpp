// The downlink APO's mode question: GetMode "apo_downlink" round trips
// through the real socket and dispatcher, with the session gating on and 20
// render sessions in the shared state document, from 1 or 8 clients (each
// a downlink APO matched to its own session). Reports the latency
// percentiles of single calls.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "Config.h"
#include "ServiceContext.h"
#include "get_mode.h"
#include "shared_state.h"
#include "machine_fixture.h"
#include "rpc_round_trips.h"
#include "test_root.h"

#include "../service/tests/device_layer_doubles.h"

namespace {

namespace fx = qktest::machine;
using json = nlohmann::json;

// The built-in speakers, beside the microphone array on its codec.
const std::string kSpeakers = "{0.0.0.00000000}.{a1b2c3d4-0010-4000-8000-000000000020}";
constexpr int kSessions = 20;

uint32_t handle_of(int session) { return 1000 + 10 * uint32_t(session); }

struct Setup {
  rpcbench::ServiceRoot root;
  Setup() {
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
    devtest::bind_device_layer();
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
  Setup setup;
  // Each client a downlink APO matched to its own render session.
  const auto request = [](int c) {
    return json{{"request", "GetMode"}, {"link", "apo_downlink"}, {"endpoint", kSpeakers},
                {"apo_id", handle_of(c)}, {"apo_associated_process", "app" + std::to_string(c) + ".exe"}}
        .dump();
  };
  rpcbench::round_trips(state, {int(state.range(0)), 300, request, rpcbench::answer_has("\"mode\":\"enable\""), {}},
                        [] { RegisterGetModeCommand(); });
}

}  // namespace

BENCHMARK(BM_GetModeApoDownlink)->Arg(1)->Arg(8)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
