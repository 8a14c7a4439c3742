// GetAlgParams as the capture APOs ask it: round trips through the real
// socket and dispatcher with 1 or 8 clients. The common path (an internal
// endpoint, its device key cached, the usage heartbeat without file access),
// the "wearer" path (the USB walk over 4 hubs of 8 ports and the process
// scan) and the hinge path (the sensor read with its 50 ms wait). Reports
// the latency percentiles of single calls.
#include <benchmark/benchmark.h>

#include <string>

#include "Config.h"
#include "ServiceContext.h"
#include "alg_params_commands.h"
#include "machine_fixture.h"
#include "platform/paths.h"
#include "platform/session.h"
#include "rpc_round_trips.h"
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
  rpcbench::ServiceRoot root;
  Setup() {
    qktest::write_file(root.path() + "/machine.json", machine_text());
    // A console user, so that the usage tracker keeps its files.
    qktest::write_file(root.path() + "/run/console_user", "bench");
    platform::make_dirs(platform::user_local_appdata("bench"));
    Config* config = Config::instance();
    auto lk = Config::lock_members();
    config->hinge_invalid_dual = true;
    config->supported_external_devices["usb"] = {"all"};
  }
};

// The handlers, both device keys cached, and the endpoint recorded in the
// given state; the hinge path also gets its sensor.
void serve_endpoint(const std::string& endpoint, const std::string& status, const std::string& type) {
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
}

void round_trip(benchmark::State& state, const std::string& endpoint, const std::string& status,
                const std::string& type) {
  Setup setup;
  const std::string request = R"({"apoid":0,"endpoint":")" + endpoint + R"(","request":"GetAlgParams"})";
  rpcbench::round_trips(
      state, {int(state.range(0)), int(state.range(1)), [&](int) { return request; }, rpcbench::answer_has("\"OK\""), {}},
      [&] { serve_endpoint(endpoint, status, type); });
  ReleaseSideDevices();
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
