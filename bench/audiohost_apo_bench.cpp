// The stand-in audio engine's work per 10 ms buffer (48 kHz stereo float)
// around the pass-through test APO: copying the period in, APOProcess, the
// checks of its answer and copying the period out. Target: under 5 us.
// With the echo reference, the same around the minus-reference APO plus
// reading the render endpoint's loopback period and AcceptInput. Target:
// under 10 us.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

#include "apo/test_apo.h"
#include "apo_host.h"
#include "platform/apo.h"
#include "platform/audio_clock.h"
#include "test_root.h"

namespace {

const std::string kEndpoint = "{0.0.1.00000000}.{5e1a0001-0000-4000-8000-0000000000b1}";

bool writeTone(const std::string& path) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  std::vector<float> x(48000 * 2);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  sf_writef_float(f, x.data(), 48000);
  sf_close(f);
  return true;
}

// The stream of the bench: the endpoint's microphone through the class.
audiohost::apo::StreamSetup setupFor(const std::string& clsid, const std::string& folder) {
  audiohost::apo::StreamSetup setup;
  setup.endpoint = kEndpoint;
  setup.mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  setup.clsid = clsid;
  setup.mic = folder + "/in.wav";
  setup.out = folder + "/out.wav";
  return setup;
}

// Opens and locks the stream, then times one buffer per iteration.
void runBuffers(benchmark::State& state, const audiohost::apo::StreamSetup& setup) {
  std::string error;
  audiohost::apo::BenchStream stream;
  if (!stream.open(setup, &error) || !stream.lock(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!stream.process(&error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  stream.unlock();
}

void BM_HostWorkPerBufferAroundPassThrough(benchmark::State& state) {
  qktest::ScopedRoot root;
  const std::string clsid = platform::com::to_string(testapo::clsid(testapo::kPass));
  qktest::write_file(root.path() + "/machine.json",
                     R"({"endpoints": [{"id": ")" + kEndpoint + R"(", "state": 1}],
                         "com_classes": {")" + clsid + R"(": ")" QK_TEST_APO_LIBRARY R"("}})");
  if (!writeTone(root.path() + "/in.wav")) {
    state.SkipWithError("cannot write the input");
    return;
  }
  const audiohost::apo::StreamSetup setup = setupFor(clsid, root.path());
  runBuffers(state, setup);
}
BENCHMARK(BM_HostWorkPerBufferAroundPassThrough);

void BM_HostWorkPerBufferWithTheEchoReference(benchmark::State& state) {
  qktest::ScopedRoot root;
  const std::string clsid = platform::com::to_string(testapo::clsid(testapo::kMinusReference));
  const std::string render = "{0.0.0.00000000}.{5e1a0001-0000-4000-8000-0000000000b2}";
  qktest::write_file(root.path() + "/machine.json",
                     R"({"endpoints": [{"id": ")" + kEndpoint + R"(", "state": 1},
                                       {"id": ")" + render + R"(", "state": 1, "wav": "in.wav",
                                        "volume": {"level_db": -6}}],
                         "defaults": {"render": {"console": ")" + render + R"("}},
                         "com_classes": {")" + clsid + R"(": ")" QK_TEST_APO_LIBRARY R"("}})");
  if (!writeTone(root.path() + "/in.wav")) {
    state.SkipWithError("cannot write the input");
    return;
  }
  // The clock moves a period per buffer, so the loopback always has one.
  platform::audio_clock::start(true);
  const audiohost::apo::StreamSetup setup = setupFor(clsid, root.path());
  runBuffers(state, setup);
}
BENCHMARK(BM_HostWorkPerBufferWithTheEchoReference);

}  // namespace

BENCHMARK_MAIN();
