// RPC round trips through the real socket, dispatcher and response log,
// with 1 or 8 clients calling at once: a GetAlgParams-sized call (a request
// of about 100 bytes, an answer of about 700) and the capture APO's
// IsMeetingMode and SetRMS (one registry write each). Reports the latency percentiles of single calls.
#include <benchmark/benchmark.h>

#include <string>

#include "RegistryHelper.h"
#include "ServiceContext.h"
#include "commands.h"
#include "rpc_round_trips.h"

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

void round_trip(benchmark::State& state, const char* request, void (*register_handlers)()) {
  rpcbench::ServiceRoot root;
  rpcbench::round_trips(state, {int(state.range(0)), 300, [request](int) { return std::string(request); }, {}},
                        register_handlers);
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
