// Settings from the environment, devices, profiling, the recording file and
// the precompiled form.
#include <fstream>
#include <sstream>

#include "ovrt_test_util.h"
#include "test_root.h"

using namespace irtest;

namespace {

// x[1,3] -> relu(x) * 2 with a state that accumulates x -> "y", "acc"
IrWriter small_net() {
  IrWriter w;
  auto x = w.parameter("x", {1, 3});
  // The one-element constant is broadcast over all three columns.
  auto y = w.op("Multiply", {w.op("Relu", {x}), w.constant({2}, {1})});
  w.name(y, {"y"});
  // y gets its Result before acc, so y is output 0 and acc output 1. The recording and import
  // tests below rely on that order.
  w.result(y);
  auto acc = w.op("Add", {w.read_value(w.constant({0, 0, 0}, {1, 3}), "acc"), x});
  // Stores the new sum under the id read above, so acc holds the total of the inputs since the
  // start or the last reset. That makes a lost or leftover state visible in an output.
  w.assign(acc, "acc");
  w.name(acc, {"acc"});
  w.result(acc);
  return w;
}

TEST(OvrtSettings, VersionStringReachesTheBuildNumber) {
  // Set before the Core is made, so the setting is already in place when the runtime starts.
  ScopedEnv v("QORVAK_OVRT_VERSION", "2024.3.0-15000-test");
  ovrt::Core core;
  EXPECT_STREQ(ovrt::get_openvino_version().buildNumber, "2024.3.0-15000-test");
}

TEST(OvrtSettings, NpuAbsentByDefaultPresentWithItsArchitecture) {
  {
    // An empty value counts as having no NPU. The inner block ends this setting before the next
    // one is made.
    ScopedEnv arch("QORVAK_OVRT_NPU_ARCH", "");
    ovrt::Core core;
    EXPECT_THROW(core.get_property("NPU", "DEVICE_ARCHITECTURE"), ovrt::Exception);
    auto model = core.read_model(small_net().xml(), small_net().weights_tensor());
    EXPECT_THROW(core.compile_model(model, "NPU"), ovrt::Exception);
  }
  ScopedEnv arch("QORVAK_OVRT_NPU_ARCH", "4000");
  ovrt::Core core;
  EXPECT_EQ(core.get_property("NPU", "DEVICE_ARCHITECTURE").as<std::string>(), "4000");
  // VPUX is a second name for the same device and must report the same architecture.
  EXPECT_EQ(core.get_property("VPUX", "DEVICE_ARCHITECTURE").as<std::string>(), "4000");
}

TEST(OvrtSettings, PerfCountGivesProfilingRecords) {
  IrWriter w = small_net();
  ovrt::Core core;
  auto model = core.read_model(w.xml(), w.weights_tensor());
  auto plain = core.compile_model(model, "CPU").create_infer_request();
  plain.infer();
  EXPECT_TRUE(plain.get_profiling_info().empty());

  auto req = core.compile_model(model, "CPU", {{"PERF_COUNT", true}}).create_infer_request();
  req.infer();
  auto info = req.get_profiling_info();
  ASSERT_FALSE(info.empty());
  bool saw_relu = false;
  for (auto& p : info) {
    EXPECT_EQ(p.status, ovrt::ProfilingInfo::Status::EXECUTED) << p.node_name;
    // Zero is allowed, since an operation on three values can be too short to measure.
    EXPECT_GE(p.real_time.count(), 0);
    EXPECT_GE(p.cpu_time.count(), 0);
    // The Relu has to be listed under its own type, even though a Multiply follows it directly.
    saw_relu = saw_relu || p.node_type == "Relu";
  }
  EXPECT_TRUE(saw_relu);
}

TEST(OvrtSettings, RecordingFileHoldsEachInfersTensors) {
  qktest::ScopedRoot root;
  std::string path = root.path() + "/record.txt";
  ScopedEnv rec("QORVAK_OVRT_RECORD", path);
  IrWriter w = small_net();
  ovrt::Core core;
  auto req = core.compile_model(core.read_model(w.xml(), w.weights_tensor()), "CPU").create_infer_request();
  fill(req.get_tensor("x"), {1, -2, 0.125f});
  req.infer();
  fill(req.get_tensor("x"), {3, 0, -1});
  req.infer();
  // The request is still alive here, so the records must have reached the file by the end of each
  // infer and not only on destruction.
  auto r = read_recording(path);
  ASSERT_EQ(r.size(), 2u);
  // One input followed by two outputs, in port order.
  ASSERT_EQ(r[1].size(), 3u);
  EXPECT_EQ(r[0][0].dir, "in");
  EXPECT_EQ(r[0][0].name, "x");
  EXPECT_EQ(r[0][0].values, (std::vector<float>{1, -2, 0.125f}));
  EXPECT_EQ(r[1][1].name, "y");
  // The Relu leaves {3, 0, 0} of the second input, and doubling gives {6, 0, 0}.
  EXPECT_EQ(r[1][1].values, (std::vector<float>{6, 0, 0}));
  EXPECT_EQ(r[1][2].name, "acc");
  // The sum of both inputs: 1 + 3, -2 + 0 and 0.125 - 1. These values are exact in binary, so they
  // can be compared exactly after the trip through text.
  EXPECT_EQ(r[1][2].values, (std::vector<float>{4, -2, -0.875f}));
}

TEST(OvrtDevices, ExportImportOnNpuAndVpuxGivesIdenticalOutputs) {
  qktest::ScopedRoot root;
  ScopedEnv arch("QORVAK_OVRT_NPU_ARCH", "5000");
  IrWriter w = small_net();
  // Exported from a CPU compile, then imported below under both device names.
  std::string blob = export_blob(w, root.path() + "/net.vpu");
  ovrt::Core core;
  auto ref = core.compile_model(core.read_model(w.xml(), w.weights_tensor()), "CPU").create_infer_request();
  for (const char* device : {"NPU", "VPUX"}) {
    SCOPED_TRACE(device);
    // Opened anew for each device, because importing reads the stream forward.
    std::ifstream f(blob, std::ios::binary);
    ovrt::AnyMap props = {{"NPU_DISABLE_VERSION_CHECK", "TRUE"}, {"NPU_TILES", 2}};
    if (std::string(device) == "VPUX") props = {{"MODEL_PRIORITY", "MODEL_PRIORITY_HIGH"}};
    auto compiled = core.import_model(f, device, props);
    EXPECT_EQ(compiled.inputs()[0].get_any_name(), "x");
    EXPECT_EQ(compiled.outputs()[1].get_any_name(), "acc");
    auto req = compiled.create_infer_request();
    // The reference request serves both devices, while each import starts with a fresh state.
    // Without the reset, the second round would begin with acc at {0, 2.5, 1} and no longer match.
    for (auto& s : ref.query_state()) s.reset();
    for (auto xv : {std::vector<float>{1, 2, -3}, std::vector<float>{-1, 0.5f, 4}}) {
      fill(req.get_tensor("x"), xv);
      fill(ref.get_tensor("x"), xv);
      req.infer();
      ref.infer();
      for (const char* out : {"y", "acc"}) EXPECT_EQ(values(req.get_tensor(out)), values(ref.get_tensor(out))) << out;
    }
  }
}

TEST(OvrtDevices, NullModelForeignAndDamagedBlobsThrow) {
  qktest::ScopedRoot root;
  ScopedEnv arch("QORVAK_OVRT_NPU_ARCH", "4000");
  ovrt::Core core;
  EXPECT_THROW(core.compile_model(nullptr, "CPU"), ovrt::Exception);
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape. 31 is its length without the closing zero.
  std::istringstream foreign(std::string("\x7f" "ELF some other compiler's blob", 31));
  EXPECT_THROW(core.import_model(foreign, "NPU"), ovrt::Exception);
  std::istringstream empty("");
  EXPECT_THROW(core.import_model(empty, "NPU"), ovrt::Exception);

  std::string blob = qktest::read_file(export_blob(small_net(), root.path() + "/net.vpu"));
  // One position near the start, one in the middle and the very last byte, so damage must be
  // noticed wherever it falls.
  for (size_t at : {size_t(9), blob.size() / 2, blob.size() - 1}) {
    std::string bad = blob;
    // XOR with a non-zero value is certain to change the byte. Each round works on its own copy,
    // so exactly one byte differs.
    bad[at] = char(bad[at] ^ 0x5a);
    std::istringstream in(bad);
    EXPECT_THROW(core.import_model(in, "NPU"), ovrt::Exception) << "byte " << at;
  }
  std::istringstream cut(blob.substr(0, blob.size() - 20));
  EXPECT_THROW(core.import_model(cut, "NPU"), ovrt::Exception);
}

TEST(OvrtDevices, UnknownPropertiesAndDevicesAreRefused) {
  ScopedEnv arch("QORVAK_OVRT_NPU_ARCH", "");
  IrWriter w = small_net();
  ovrt::Core core;
  auto model = core.read_model(w.xml(), w.weights_tensor());
  EXPECT_THROW(core.compile_model(model, "GPU"), ovrt::Exception);
  // The import test passes this same property to the NPU, where it is accepted; the CPU must
  // refuse it.
  EXPECT_THROW(core.compile_model(model, "CPU", {{"NPU_TILES", 2}}), ovrt::Exception);
  // Here the name is known, but the value can't be read as a boolean.
  EXPECT_THROW(core.compile_model(model, "CPU", {{"PERF_COUNT", "maybe"}}), ovrt::Exception);
}

}  // namespace
