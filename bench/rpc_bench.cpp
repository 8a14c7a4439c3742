// RPC round trips through the real socket, dispatcher and response log,
// with 1 or 8 clients calling at once: a GetAlgParams-sized call (a request
// of about 100 bytes, an answer of about 700) and the capture APO's
// IsMeetingMode and SetRMS (one registry write each); SetMode (a set and a
// reset of the shared SDK event, a named object); and the capture APO's
// GetMode, SetRMS and GetHinge, each also with 1000 idle connections of
// another account open beside the calls. Reports the latency percentiles of
// single calls.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "RegistryHelper.h"
#include "ServiceContext.h"
#include "commands.h"
#include "device_queries.h"
#include "get_mode.h"
#include "machine_fixture.h"
#include "rpc_round_trips.h"
#include "side_devices.h"
#include "test_root.h"

#include "../service/tests/device_layer_doubles.h"

namespace {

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

// Clients from state.range(0); with state.range(1) idle connections of
// another account open while the calls are timed.
void round_trip(benchmark::State& state, const rpcbench::ServiceRoot& root, const std::string& request,
                std::function<bool(const std::string&)> accept, const std::function<void()>& register_handlers) {
  const int idle = state.range(1);
  std::function<std::shared_ptr<void>()> beside;
  if (idle > 0) {
    beside = [&state, &root, idle]() -> std::shared_ptr<void> {
      auto connections = std::make_shared<rpcbench::IdleConnections>(idle, root.path());
      if (!connections->ready()) state.SkipWithError("the idle connections were not all opened");
      return connections;
    };
    state.SetLabel(rpcbench::IdleConnections::label(idle));
  }
  rpcbench::round_trips(state, {int(state.range(0)), 300, [&request](int) { return request; }, std::move(accept), beside},
                        register_handlers);
}
void round_trip(benchmark::State& state, const char* request, void (*register_handlers)()) {
  rpcbench::ServiceRoot root;
  round_trip(state, root, request, {}, register_handlers);
}
void BM_RpcRoundTrip(benchmark::State& state) { round_trip(state, kRequest, &register_alg_params); }

// The switch for both directions: no endpoint table, so the call is the
// request's parsing, the context and the SDK event every client waits on.
const char kSetModeRequest[] = R"({"request":"SetMode","link":"both","mode":"enable"})";

void BM_SetModeRoundTrip(benchmark::State& state) {
  rpcbench::ServiceRoot root;
  round_trip(state, root, kSetModeRequest, rpcbench::answer_has("\"OK\""), [&state] {
    RegisterModeCommands();
    if (!RegistryHelper::GetGlobalEvent()) state.SkipWithError("the SDK event could not be made");
  });
}
void BM_IsMeetingModeRoundTrip(benchmark::State& state) {
  round_trip(state, kMeetingRequest, &register_setting_commands);
}

namespace fx = qktest::machine;

// The fixture machine with a hinge sensor, the capture APO's microphone
// array known to the service as an enabled internal device.
struct DeviceSetup {
  rpcbench::ServiceRoot root;
  DeviceSetup() {
    std::string machine = fx::fixture_json();
    machine.insert(machine.rfind('}'),
                   R"(, "sensors": [{"type": "{0000020B-766D-4333-8262-27E82DD158B1}", "angle": 120, "accuracy": 2}])");
    qktest::write_file(root.path() + "/machine.json", machine);
    devtest::bind_device_layer();
    ServiceContext& c = GetServiceContext();
    {
      std::lock_guard lk(c.endpoint_state_lock);
      DeviceState& s = c.device_states[fx::kMicArray];
      s.status = "enable";
      s.connect_type = "internal";
      s.data_flow = 1;
      s.audio_enhancement = 1;
    }
    std::lock_guard lk(c.settings_lock);
    c.ui_state = "enable";
  }
  ~DeviceSetup() { ReleaseSideDevices(); }
};

void BM_GetModeRoundTrip(benchmark::State& state) {
  DeviceSetup setup;
  round_trip(state, setup.root,
             R"({"request":"GetMode","link":"apo_uplink","endpoint":")" + fx::kMicArray + R"("})",
             rpcbench::answer_has("\"mode\""), [] { RegisterGetModeCommand(); });
}
void BM_SetRmsRoundTrip(benchmark::State& state) {
  rpcbench::ServiceRoot root;
  round_trip(state, root, kRmsRequest, rpcbench::answer_has("\"OK\""), &register_registry_commands);
}
void BM_GetHingeRoundTrip(benchmark::State& state) {
  DeviceSetup setup;
  round_trip(state, setup.root, R"({"request":"GetHinge"})", rpcbench::answer_has("\"hinge\":120"),
             [] { RegisterDeviceCommands(); });
}

BENCHMARK(BM_RpcRoundTrip)->Args({1, 0})->Args({8, 0})->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IsMeetingModeRoundTrip)->Args({1, 0})->Args({8, 0})->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetModeRoundTrip)->Args({1, 0})->Args({8, 0})->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
// Clients, idle connections.
#define QK_BESIDE_IDLE(bm) \
  BENCHMARK(bm)->ArgNames({"clients", "idle"})->Args({1, 0})->Args({8, 0})->Args({1, 1000})->Args({8, 1000}) \
      ->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime()
QK_BESIDE_IDLE(BM_GetModeRoundTrip);
QK_BESIDE_IDLE(BM_SetRmsRoundTrip);
QK_BESIDE_IDLE(BM_GetHingeRoundTrip);

}  // namespace

BENCHMARK_MAIN();
