// Device and sensor queries asked from the APOs' threads: round trips of
// GetDeviceType (each stream start), GetHinge and GetPosture (the capture
// engine's refresh) through the real socket and dispatcher, with 1 or 8
// clients, over the simulated machine with a hinge sensor and the embedded
// controller; and _GetFunctionsByEndpoint for the internal device and a USB
// headset. Reports the latency percentiles of single calls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "Config.h"
#include "ServiceContext.h"
#include "device_queries.h"
#include "machine_fixture.h"
#include "rpc_round_trips.h"
#include "side_devices.h"
#include "test_root.h"

#include "../service/tests/device_layer_doubles.h"

namespace {

namespace fx = qktest::machine;

// A USB headset 0B0E:24C8: device descriptor and one configuration whose
// audio control interface has a Headset input terminal.
constexpr const char* kHeadsetDescriptors =
    "12010002000000400e0bc82400010102000109023900020100803209040000000101000009240100011e"
    "0001010c2402010204000100000000092403020101000100090401000001020000";

// The fixture machine with a hinge sensor, the controller answering every
// request at once, the USB headset attached, and the system's APO in the USB headset's FX store.
std::string machine_text() {
  std::string text = fx::fixture_json();
  const std::string usb_parent = R"("parent": "USB\\VID_0B0E&PID_24C8&MI_00\\6&1", "jacks": [])";
  text.replace(text.find(usb_parent), usb_parent.size(),
               usb_parent + R"(, "fx_properties": {"{0099058B-5D54-4EDF-944D-E8187363997A},100": 1})");
  text.insert(text.rfind('}'),
              R"(, "sensors": [{"type": "{0000020B-766D-4333-8262-27E82DD158B1}", "angle": 120, "accuracy": 2}],)"
              R"( "hid": [{"path": "\\\\?\\hid#vid_17ef&pid_f010&col02#7&1", "vendor_id": 6127,)"
              R"( "product_id": "F010", "usage_page": 255, "usage": 0,)"
              R"( "answer": {"report": "5601f01f0000ff030000", "delay_ms": 0}}],)"
              R"( "usb": {"hubs": [{"path": "\\\\?\\usb#root_hub30#4&1", "ports": 8, "devices": [)"
              R"({"port": 2, "vendor_id": 2830, "product_id": 9416, "descriptors": ")" +
                  std::string(kHeadsetDescriptors) + R"("}]}]})");
  return text;
}

struct Setup {
  rpcbench::ServiceRoot root;
  Setup() {
    qktest::write_file(root.path() + "/machine.json", machine_text());
    devtest::bind_device_layer();
    Config* config = Config::instance();
    auto lk = Config::lock_members();
    config->ec_vendor_id = 0x17EF;
    config->supported_functions_by_type["internal"] = {"uplink", "downlink", "speaker_extraction"};
    config->supported_functions_by_device["VID_0B0E&PID_24C8"] = {"uplink", "wearer", "speaker_extraction"};
    for (int i = 0; i < 20; ++i)
      config->supported_functions_by_device["VID_1" + std::to_string(1000 + i) + "&PID_0001"] = {"uplink"};
  }
};

void round_trip(benchmark::State& state, const std::string& request) {
  Setup setup;
  rpcbench::round_trips(
      state, {int(state.range(0)), 300, [&](int) { return request; }, rpcbench::answer_has("\"OK\""), {}}, [] {
        RegisterDeviceCommands();
        RegisterGeneralValueCommands();
        MakeHidController();
      });
  ReleaseSideDevices();
}

void BM_GetDeviceType(benchmark::State& state) {
  round_trip(state, R"({"apoid":0,"endpoint":")" + fx::kMicArray + R"(","request":"GetDeviceType"})");
}
void BM_GetHinge(benchmark::State& state) { round_trip(state, R"({"request":"GetHinge"})"); }
void BM_GetPosture(benchmark::State& state) { round_trip(state, R"({"request":"GetPosture"})"); }

// The capture APO's refresh: a switch of the internal device, in memory,
// once the device monitor has recorded the endpoint.
void known_microphone() {
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.endpoint_state_lock);
  c.device_states[fx::kMicArray].connect_type = "internal";
}
void BM_GeneralSet(benchmark::State& state) {
  known_microphone();
  round_trip(state, R"({"request":"GeneralSet","name":"uplink__drc_status","type":"int","value":1,"endpoint":")" +
                        fx::kMicArray + R"("})");
}
void BM_GeneralGet(benchmark::State& state) {
  known_microphone();
  GetServiceContext().int_values["internal::uplink__drc_status"] = {1, "int"};
  round_trip(state, R"({"request":"GeneralGet","name":"uplink__drc_status","type":"int","endpoint":")" +
                        fx::kMicArray + R"("})");
}

void functions(benchmark::State& state, const std::string& endpoint) {
  Setup setup;
  std::vector<double> all_us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(_GetFunctionsByEndpoint(endpoint));
    const auto t1 = std::chrono::steady_clock::now();
    all_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  rpcbench::report_percentiles(state, all_us);
}
void BM_FunctionsInternal(benchmark::State& state) { functions(state, fx::kMicArray); }
void BM_FunctionsUsbHeadset(benchmark::State& state) { functions(state, fx::kUsbByTree); }

BENCHMARK(BM_GetDeviceType)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetHinge)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetPosture)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GeneralSet)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GeneralGet)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FunctionsInternal)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FunctionsUsbHeadset)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
