// Both speech engines in one process: the same exported names, loaded
// separately, each with its own layout, behaviour and log state.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "test_root.h"
#include "captured_stdout.h"

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

namespace {

class Library {
 public:
  explicit Library(const std::string& name)
      : h_(dlopen((qktest::bin_dir() + "/" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (h_) dlclose(h_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool loaded() const { return h_ != nullptr; }
  template <class F>
  F* get(const char* name) const {
    return reinterpret_cast<F*>(dlsym(h_, name));
  }

 private:
  void* h_;
};

// Only the first field of each handle is common; both engines start it
// with their state pointer.
struct AnyHandle {
  void* state;
};

TEST(TwoEngines, SameNamesOwnBehaviourOwnLog) {
  qktest::ScopedRoot root;
  platform::make_dirs(platform::native_path("C:\\qorvaktest"));
  Library two("qorvak_voxcore2"), four("qorvak_voxcore4");
  ASSERT_TRUE(two.loaded()) << dlerror();
  ASSERT_TRUE(four.loaded()) << dlerror();
  using Init = AnyHandle*();
  using Free = void(AnyHandle*);
  using Config = void(AnyHandle*);
  using Test2 = int(AnyHandle*, const float*, const float*, float*, float*);
  using Test4 = int(AnyHandle*, const short*, const short*, float*, short*);
  using Process4 = int(AnyHandle*, const short*, int, void*, short*, int);
  using NewTask = void*(bool*, bool);
  using DeleteTask = bool(void*);
  using EnableLog = bool(void*, bool);
  ASSERT_NE(two.get<Init>("qorvak_aiot_init"), four.get<Init>("qorvak_aiot_init"));
  // The log and the blocks stay inside each library.
  for (const char* hidden : {"front_log_print", "_Z15front_log_printPKcz", "maskBeamformer_create",
                             "_Z21maskBeamformer_createv", "_Z17webrtc_agc_createi"}) {
    EXPECT_EQ(four.get<void>(hidden), nullptr) << hidden;
  }

  // The two-microphone engine's task opens its log file; then its log is
  // switched off. The four-microphone engine still writes to the standard
  // output, and nothing of it reaches the other engine's file.
  bool ok = false;
  void* task = two.get<NewTask>("speech_qorvak_new_qktask")(&ok, true);
  ASSERT_NE(task, nullptr);
  const std::string file2 = platform::native_path("C:\\qorvaktest\\qorvaklog_vesperra_speech.txt");
  const std::string file4 = platform::native_path("C:\\qorvaktest\\qorvaklog_vesperra_speech_4mic.txt");

  AnyHandle* e2 = two.get<Init>("qorvak_aiot_init")();
  AnyHandle* e4 = four.get<Init>("qorvak_aiot_init")();
  ASSERT_NE(e2, nullptr);
  ASSERT_NE(e4, nullptr);
  CaptureStdout();
  two.get<Config>("qorvak_aiot_config")(e2);
  four.get<Config>("qorvak_aiot_config")(e4);
  const std::vector<short> pcm(1920, 100);
  short out16[160];
  four.get<Process4>("qorvak_aiot_process")(e4, pcm.data(), 1919, nullptr, out16, 0);
  std::string stdout_text = GetCapturedStdout();
  EXPECT_NE(stdout_text.find("input len must be 4 * 480 ! (1919)"), std::string::npos) << stdout_text;
  EXPECT_EQ(stdout_text.find("aiot->bf_alpha"), std::string::npos) << stdout_text;
  std::string log2 = qktest::read_file(file2);
  EXPECT_NE(log2.find("aiot->bf_alpha"), std::string::npos) << log2;
  EXPECT_EQ(log2.find("input len must be"), std::string::npos) << log2;
  EXPECT_EQ(qktest::read_file(file4), "");

  ASSERT_TRUE(two.get<EnableLog>("speech_qorvak_set_enable_log")(task, false));
  CaptureStdout();
  four.get<Process4>("qorvak_aiot_process")(e4, pcm.data(), 7, nullptr, out16, 0);
  two.get<Config>("qorvak_aiot_config")(e2);
  stdout_text = GetCapturedStdout();
  EXPECT_NE(stdout_text.find("input len must be 4 * 480 ! (7)"), std::string::npos) << stdout_text;
  EXPECT_EQ(qktest::read_file(file2), log2);

  // Each engine runs its own frame chain on its own layout: the
  // two-microphone engine returns 160 samples every call, the
  // four-microphone one a block of 480 every third call.
  const std::vector<float> mic2(960, 300.0f), ref2(960, 0.0f);
  const std::vector<short> mic4(1920, 300), ref4(960, 0);
  std::vector<float> out(800);
  for (int f = 0; f < 6; ++f) {
    EXPECT_EQ(two.get<Test2>("qorvak_aiot_test")(e2, mic2.data(), ref2.data(), out.data(), nullptr), 1);
    EXPECT_EQ(four.get<Test4>("qorvak_aiot_test")(e4, mic4.data(), ref4.data(), out.data(), nullptr), f % 3 == 2);
  }
  two.get<Free>("qorvak_aiot_free")(e2);
  four.get<Free>("qorvak_aiot_free")(e4);
  EXPECT_TRUE(two.get<DeleteTask>("speech_qorvak_delete_qktask")(task));
}

}  // namespace
