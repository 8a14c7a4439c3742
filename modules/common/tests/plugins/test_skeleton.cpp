// A module built on the skeleton for the tests only: 48 kHz, two
// microphones and two reference channels; out = gain * near + far.
#include <new>

#include "ModuleApi.h"
#include "Utils.h"

namespace {

// A pipeline module kept behind an opaque handle: the create entry point builds a TestSkeleton,
// run and update_param cast the handle back to reach it, and release deletes it. The constructor
// records whether the format fits and then reads the parameters; process_frame mixes the two
// inputs sample by sample with the gain in force. This timing total is handed to every instance,
// so their frames add up in one count.
qk::common::ElapseTotals g_elapse;

const qk::common::SkeletonSetup kSpec{
    "test_skeleton",
    "skel",
    "D:/tmp/test/elapse_skel",
    "D:/tmp/test/dump_skel",
    "D:/tmp/test/",
    {"skel_in_near", "skel_in_far", "skel_output"},
    2,
    1000,
};

class TestSkeleton : public qk::common::ModuleSkeleton {
 public:
  explicit TestSkeleton(const ModuleConfig& config) : ModuleSkeleton(config, kSpec, g_elapse) {
    const char* name = config.module_name.c_str();
    bool ok = true;
    // The three checks don't stop at the first mismatch, so a config wrong in several ways logs a
    // line for each. Construction goes on regardless, and set_format_ok carries the verdict to the
    // base class.
    if (config.ref_num != 2) ok = false, log_error("[%s]:ref_num = %d ,only support 2", name, config.ref_num);
    if (config.mic_num != 2) ok = false, log_error("[%s]:mic_num = %d ,only support 2", name, config.mic_num);
    if (config.samplerate != 48000)
      ok = false, log_error("[%s]:samplerate = %d ,only support 48000", name, config.samplerate);
    set_format_ok(ok);
    update_param(config.param.c_str());
    qk::common::log_param_summary("TestSkeleton::TestSkeleton", "gain,delay,flag", gain_, delay_, flag_);
  }

  // Text that doesn't parse returns before any field is touched, so the previous values stay in
  // force.
  void update_param(const char* text) {
    nlohmann::json doc;
    std::string error;
    if (!qk::common::parse_params(text, doc, error)) {
      log_error("[%s] param is not json format: %s", config().module_name.c_str(), text);
      return;
    }
    const nlohmann::json* scope =
        qk::common::param_scope(doc, config().module_name, qk::common::ParamFallback::kTopLevel);
    const char* name = config().module_name.c_str();
    qk::common::read_param(scope, "gain", gain_, name);
    qk::common::read_param(scope, "delay", delay_, name);
    qk::common::read_param(scope, "flag", flag_, name);
  }

 protected:
  void process_frame() override {
    const int n = frame_size();
    for (int i = 0; i < n; ++i) out_frame()[i] = gain_ * near_frame()[i] + far_frame()[i];
  }

 private:
  float gain_ = 0.5f;
  int32_t delay_ = 0;
  bool flag_ = false;
};

}  // namespace

QK_MODULE_ENTRY_POINTS(test_skeleton)

QK_API void* test_skeleton_module_create(ModuleConfig config) {
  // A failed allocation becomes a null handle, which run and update_param skip and release may
  // delete without effect.
  try {
    return new TestSkeleton(config);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

QK_API void test_skeleton_module_run(void* handle, FrameBuffer** fb, uint32_t frame_index) {
  if (handle) static_cast<TestSkeleton*>(handle)->run(fb, frame_index);
}

QK_API void test_skeleton_module_measure(void*, FrameBuffer**, uint32_t) {}
QK_API void test_skeleton_module_reset(void*, uint64_t, uint64_t, uint64_t) {}

QK_API void test_skeleton_module_update_param(void* handle, const char* text) {
  if (handle && text) static_cast<TestSkeleton*>(handle)->update_param(text);
}

QK_API void test_skeleton_module_release(void* handle) { delete static_cast<TestSkeleton*>(handle); }
