// CDump: the files of the four streams and their prefixes, the two sample
// forms (16-bit saturating at the files' scale, long blocks in pieces), the
// folder rule, writes from two threads at once and no allocation per write;
// the mode and group of every log and dump file the APOs write.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "APOAssistant.h"
#include "Dump.h"
#include "EngineServices.h"
#include "LightEffectCtr.h"
#include "LogPrint.h"
#include "LogPrintTesting.h"
#include "TraceLog.h"
#include "alloc_counter.h"
#include "com_ref.h"
#include "platform/apo.h"
#include "platform/log_writer.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "test_env.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using micfx::CDump;

const std::string kName = "{0.0.1.00000000}.{5e1a0002-0000-4000-8000-000000000001}_default";

class Dump : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = platform::native_path("C:\\QorvakTest");
    fs::create_directories(folder_);
  }
  std::string file(const std::string& prefix, const std::string& name = kName) {
    return folder_ + "/" + prefix + name + ".pcm";
  }
  template <class T>
  std::vector<T> samples(const std::string& path) {
    platform::logw::flush();
    const std::string bytes = qktest::read_file(path);
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
  }

  qktest::ScopedRoot root_;
  std::string folder_;
};

TEST_F(Dump, EachStreamAppendsFloatsToItsOwnFile) {
  const char* prefixes[] = {"input_", "input_refer_", "output_", "input_convert_"};
  std::vector<float> block(480);
  for (size_t i = 0; i < block.size(); ++i) block[i] = 0.001f * float(i) - 0.2f;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    {
      CDump dump(true, kName);
      for (int s = 0; s < 4; ++s) dump.Write(s, block.data(), 480, 0, 0);
      dump.Write(4, block.data(), 480, 0, 0);
      dump.Write(-1, block.data(), 480, 0, 0);
    }
    for (const char* p : prefixes) {
      SCOPED_TRACE(p);
      EXPECT_EQ(fs::file_size(file(p)), 1920u * round) << "a file that exists keeps its content";
      const auto got = samples<float>(file(p));
      EXPECT_TRUE(std::equal(block.begin(), block.end(), got.end() - 480));
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 4);
}

// 16-bit samples are the float times 65535 cut toward zero; beyond half
// scale they saturate instead of wrapping.
TEST_F(Dump, SixteenBitFormTakesEveryStepthSampleAndSaturates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> in;
    int32_t step;
    std::vector<int16_t> out;
  };
  const std::vector<Case> cases = {
      {"step 2 keeps the first of two", {0.25f, 9.0f, -0.25f, 9.0f}, 2, {16383, -16383}},
      {"past half scale", {0.75f, -0.75f, 1.0f, -1.0f, 9.0f}, 1, {32767, -32768, 32767, -32768, 32767}},
      {"at half scale", {0.5f, -0.5f, 0.49999f}, 1, {32767, -32767, 32766}},
      {"whole division of the count", {0.1f, 0.0f, 0.0f, 0.2f, 0.0f, 0.0f, 0.3f}, 3, {6553, 13107}},
      {"not a number", {nan}, 1, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file("output_"));
    {
      CDump dump(true, kName);
      dump.Write(2, c.in.data(), int32_t(c.in.size()), c.step, 1);
    }
    EXPECT_EQ(samples<int16_t>(file("output_")), c.out);
  }
}

TEST_F(Dump, OtherFormsAndStepsWriteNothing) {
  const std::vector<float> block(480, 0.1f);
  {
    CDump dump(true, kName);
    dump.Write(0, block.data(), 480, 1, 2);
    dump.Write(0, block.data(), 480, 0, 1);
    dump.Write(0, block.data(), 480, -2, 1);
    dump.Write(0, block.data(), -480, 1, 0);
    dump.Write(0, nullptr, 480, 1, 0);
  }
  EXPECT_EQ(fs::file_size(file("input_")), 0u);
}

// The staging area holds 513 samples: a longer block goes out in pieces,
// whole and in order.
TEST_F(Dump, LongSixteenBitBlocksAreConvertedWhole) {
  struct Case {
    int32_t count, step;
  };
  for (const Case& c : {Case{2000, 1}, Case{2000, 2}, Case{513, 1}, Case{1027, 1}}) {
    SCOPED_TRACE(c.count);
    std::vector<float> in(size_t(c.count));
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(i) / 65535.0f + 1e-6f;
    fs::remove(file("input_refer_"));
    {
      CDump dump(true, kName);
      dump.Write(1, in.data(), c.count, c.step, 1);
    }
    const auto got = samples<int16_t>(file("input_refer_"));
    ASSERT_EQ(got.size(), size_t(c.count / c.step));
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], int16_t(i * size_t(c.step))) << i;
  }
}

TEST_F(Dump, NoFileWithoutTheFolderTheSwitchOrASafeName) {
  const std::vector<float> block(480, 0.1f);
  {
    CDump off(false, kName);
    off.Write(0, block.data(), 480, 1, 1);
    off.Write(0, block.data(), 480, 0, 0);
    CDump escaping(true, "..\\..\\escape");
    escaping.Write(0, block.data(), 480, 0, 0);
  }
  EXPECT_TRUE(fs::is_empty(folder_));
  for (const auto& entry : fs::recursive_directory_iterator(root_.path()))
    EXPECT_EQ(entry.path().filename().string().find("escape"), std::string::npos) << entry.path();

  fs::remove(folder_);
  {
    CDump dump(true, kName);
    dump.Write(0, block.data(), 480, 1, 1);
    dump.Write(2, block.data(), 480, 0, 0);
  }
  EXPECT_FALSE(fs::exists(folder_)) << "the folder is never made";
}

// The downlink's two streams: only prefixed streams get a file.
TEST_F(Dump, PrefixesChooseTheFiles) {
  const std::vector<float> block(480, 0.1f);
  {
    CDump dump(true, "down", {"DInput_", "", "DOutput_", ""});
    for (int s = 0; s < 4; ++s) dump.Write(s, block.data(), 480, 0, 0);
  }
  EXPECT_EQ(fs::file_size(file("DInput_", "down")), 1920u);
  EXPECT_EQ(fs::file_size(file("DOutput_", "down")), 1920u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2);
}

// The reference is written from a capture thread while the audio thread
// writes the other streams, and two engines dump at once: each 16-bit write
// keeps its own samples.
TEST_F(Dump, SixteenBitWritesOfTwoThreadsKeepTheirSamples) {
  constexpr int kBlocks = 200;
  {
    CDump first(true, "first"), second(true, "second");
    const auto writer = [](CDump* d, int stream, float value) {
      const std::vector<float> block(960, value);
      for (int i = 0; i < kBlocks; ++i) d->Write(stream, block.data(), 960, 1, 1);
    };
    std::thread a(writer, &first, 1, 0.1f), b(writer, &first, 2, 0.2f), c(writer, &second, 2, 0.3f);
    writer(&second, 1, 0.4f);
    a.join();
    b.join();
    c.join();
  }
  struct Expect {
    const char* prefix;
    const char* name;
    int16_t value;
  };
  for (const Expect& e : {Expect{"input_refer_", "first", 6553}, Expect{"output_", "first", 13107},
                          Expect{"output_", "second", 19660}, Expect{"input_refer_", "second", 26214}}) {
    SCOPED_TRACE(std::string(e.prefix) + e.name);
    const auto got = samples<int16_t>(file(e.prefix, e.name));
    EXPECT_EQ(got.size(), size_t(kBlocks) * 960);
    EXPECT_EQ(std::count(got.begin(), got.end(), e.value), std::ptrdiff_t(got.size()));
  }
}

// The capture APO binds this writer for its engines at its first lock; with
// EnableDump_Up the engine's switch is on and the engine's dump (named by
// device id and tag) gets its four files.
TEST_F(Dump, TheShellBindsTheWriterForItsEngines) {
  namespace reg = platform::reg;
  reg::Key k = reg::kNullKey;
  ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kAllAccess, &k), reg::kSuccess);
  const uint8_t one[4] = {1, 0, 0, 0};
  ASSERT_EQ(reg::set_value(k, "EnableDump_Up", reg::kDword, one, 4), reg::kSuccess);
  reg::close_key(k);

  micfx::CAPOAssistant a;
  APOInitSystemEffects init{};
  init.APOInit.cbSize = sizeof init;
  ASSERT_EQ(a.Initialize(sizeof init, reinterpret_cast<uint8_t*>(&init)), S_OK);
  UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0x3u};
  qktest::Ref<IAudioMediaType> stereo;
  ASSERT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&f, stereo.out()), S_OK);
  APO_CONNECTION_DESCRIPTOR in{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, stereo.p, 0};
  APO_CONNECTION_DESCRIPTOR* ins[] = {&in};
  ASSERT_EQ(a.LockForProcess(1, ins, 1, ins), S_OK);
  a.UnlockForProcess();

  int32_t on = -1;
  a.IsUplinkDumpEnabled(&on);
  ASSERT_EQ(on, 1);
  const std::vector<float> block(480, 0.1f);
  {
    const auto services = micfx::GetEngineServices();
    const auto dump = services.makeDump(on != 0, kName);
    ASSERT_NE(dump, nullptr);
    for (int s = 0; s < 4; ++s) dump->Write(s, block.data(), 480, 0, 0);
  }
  for (const char* p : {"input_", "input_refer_", "output_", "input_convert_"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(fs::file_size(file(p)), 1920u);
  }
}

// What the APOs write records the user's microphone and what the user
// does: their owner and the group of the accounts that take part may read
// it, nobody else, whatever the umask; a file found there already is made
// so too.
TEST_F(Dump, LogAndDumpFilesAreReadByTheGroupOnly) {
  qktest::ScopedEnv env;
  env.set("QORVAK_GROUP", "daemon");  // a group every Debian machine has
  const group* daemon = ::getgrnam("daemon");
  ASSERT_NE(daemon, nullptr);
  const gid_t daemon_gid = daemon->gr_gid;
  const std::vector<float> block(480, 0.1f);
  struct Case {
    const char* what;
    std::string path;
    std::function<void()> write;
  } cases[] = {
      {"microphone dump", file("input_"),
       [&] {
         CDump dump(true, kName);
         dump.Write(0, block.data(), 480, 0, 0);
       }},
      {"capture APO log", folder_ + "/QorvakMicFx.log",
       [] {
         if (FILE* old = micfx::log_testing::exchange_log_stream(nullptr)) platform::logw::close(old);
         micfx::SetLogLevel(6);
         micfx::LogPrint("mode", 4, 0, "a line");
         if (FILE* fp = micfx::log_testing::exchange_log_stream(nullptr)) platform::logw::close(fp);
       }},
      {"trace log", folder_ + "/QorvakTrace.log",
       [] {
         apotrace::TraceLog log("C:\\QorvakTest\\QorvakTrace.log");
         log.SetEnabled(true);
         log.Print(__FILE__, __LINE__, 0, false, "a line");
         log.CloseForTesting();
       }},
      {"light effect dump", folder_ + "/lightCtr_output.pcm",
       [&] {
         micfx::CLightEffectCtr light;
         light.OpenDump();
         light.Process(block.data(), 480, 1, true);
       }},
  };
  const mode_t umask_before = ::umask(0);
  for (const Case& c : cases) {
    for (const bool existed : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (existed ? ", file there before" : ", new file"));
      fs::remove(c.path);
      if (existed) {
        qktest::write_file(c.path, "");
        ::chmod(c.path.c_str(), 0666);
      }
      c.write();
      platform::logw::flush();
      struct stat st {};
      ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_GT(st.st_size, 0);
      // Only root may give a file to a group it is not in.
      if (::geteuid() == 0) { EXPECT_EQ(st.st_gid, daemon_gid); }
    }
  }
  ::umask(umask_before);
}

TEST_F(Dump, WritesAllocateNothing) {
  std::vector<float> block(17 * 1024, 0.3f);
  CDump dump(true, kName);
  dump.Write(0, block.data(), 480, 0, 0);  // the writer thread runs
  qktest::CountThisThreadOnly only_here;
  qktest::g_allocations = 0;
  qktest::g_counting = true;
  dump.Write(0, block.data(), 960, 0, 0);
  dump.Write(1, block.data(), 2000, 1, 1);
  dump.Write(3, block.data(), 960, 2, 1);
  dump.Write(2, block.data(), 16 * 1024 + 7, 0, 0);
  qktest::g_counting = false;
  EXPECT_EQ(qktest::g_allocations.load(), 0);
}

}  // namespace
