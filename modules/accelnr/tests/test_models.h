// Generated model files of the module's tests and benchmark: an IR network
// for the engines and a deep echo-canceller graph.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ir_writer.h"
#include "platform/paths.h"
#include "test_root.h"
#include "zm2_writer.h"
#include "znn/graph.h"

namespace accelnrtest {

// A network the engine loads and infers each frame; the tests' scripted
// strategies bind none of its ports.
inline std::string write_model(const std::string& dir) {
  platform::make_dirs(dir);
  irtest::IrWriter w;
  auto x = w.parameter("input1", {1, 4});
  auto y = w.op("Multiply", {x, w.constant({2.0f, 2.0f, 2.0f, 2.0f}, {1, 4})});
  w.name(y, {"output1"});
  w.result(y);
  return w.save(dir + "/model");
}

// A network without weights under an exact stem: its .xml is the only file
// of that stem, so a search by name prefix finds nothing else.
inline std::string write_bare_model(const std::string& dir, const std::string& stem) {
  platform::make_dirs(dir);
  irtest::IrWriter w;
  auto x = w.parameter("input1", {1, 4});
  auto y = w.op("Relu", {x});
  w.name(y, {"output1"});
  w.result(y);
  const std::string path = w.save(dir + "/" + stem);
  std::remove((dir + "/" + stem + ".bin").c_str());
  return path;
}

// Gains that are the first 160 features, in the canceller's port sizes.
inline std::vector<uint8_t> deep_aec_copy_graph() {
  zm2test::Zm2Writer w("deep aec test");
  const int x = w.data("features", QOR_FP32, kZnnMemWork, 0, {1600, 1, 1, 1}, 1600);
  const int g = w.data("gains", QOR_FP32, kZnnMemState, 0, {160, 1, 1, 1}, 160);
  w.input("features", 1600, QOR_FP32, {x, 0, 0, 1600});
  w.output("gains", 160, QOR_FP32, {g, 0, 0, 160});
  w.layer({"copy", 105, 0, 0, {{x, 0, 0, 160}, {g, 0, 0, 160}}, -1, 0, {160, 1}});
  return w.build();
}

// Written where the canceller looks for its model.
inline void install_deep_aec_graph() {
  const auto bytes = deep_aec_copy_graph();
  qktest::write_file(platform::native_path("C:\\Windows\\System32\\QorvakConfig\\QOR_SM_DEEPAEC_t.raw"),
                     std::string(bytes.begin(), bytes.end()));
}

}  // namespace accelnrtest
