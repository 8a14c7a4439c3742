// The camera's photo record as the capture APO reads it on a locked stream
// (a stand-in camera writing the record and holding its mutex from threads
// of this test), and the light-effect meter's reports and dump.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "APOAssistant.h"
#include "APOAssistantTesting.h"
#include "AudioProcessEngine.h"
#include "LightEffectCtr.h"
#include "LogPrint.h"
#include "SharedMemoryMgr.h"
#include "com_ref.h"
#include "engine_doubles.h"
#include "io_counter.h"
#include "platform/apo.h"
#include "platform/ipc.h"
#include "platform/log_writer.h"
#include "platform/paths.h"
#include "test_root.h"

// The file of a named object's segment (the platform's own, exported for
// its tests): the test cuts the camera's record short as another process
// could.
namespace platform::ipc::detail {
QK_PLATFORM_API std::string segment_path(std::string_view name);
}

namespace {

namespace ipc = platform::ipc;
using micfx::CAPOAssistant;
using micfx::CAPOAssistantTesting;
using Clock = std::chrono::steady_clock;

// Records the camera status and the photo buffer the shell hands over.
class PhotoEngine : public micfx::AudioProcessEngine {
 public:
  PhotoEngine() : AudioProcessEngine("test", "") {}
  void SetMouthPhotoPath(uint64_t address) override { photo = reinterpret_cast<const uint8_t*>(address); }
  void SetCameraUseStatus(int32_t status) override { statuses.push_back(status); }
  const uint8_t* photo = nullptr;
  std::vector<int32_t> statuses;
};

// The camera software: the record and its mutex, made before the APO's.
struct Camera {
  explicit Camera(size_t size = micfx::kPhotoRecordBytes) {
    memory = ipc::SharedMemory::create_named(micfx::kPhotoFrameName, size, true);
    mutex = ipc::Mutex::create_named(micfx::CSharedMemoryMgr::kMutexName, true);
  }
  ~Camera() {
    if (memory) memory->remove_name();
  }
  void write(int32_t status, uint32_t index) {
    mutex->wait(ipc::kInfinite);
    auto* r = static_cast<uint8_t*>(memory->data());
    std::memcpy(r, &status, 4);
    std::memcpy(r + 8, &index, 4);
    std::memset(r + micfx::kPhotoOffset, int(index & 0xFF), micfx::kPhotoBytes);
    mutex->release();
  }
  int32_t status() const {
    int32_t s = 0;
    std::memcpy(&s, memory->data(), 4);
    return s;
  }
  std::unique_ptr<ipc::SharedMemory> memory;
  std::unique_ptr<ipc::Mutex> mutex;
};

class Photo : public ::testing::Test {
 protected:
  void SetUp() override {
    micfx::SetLogSink([this](const std::string&, int, const std::string& line) {
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back(line);
    });
    qktest::write_file(root_.path() + "/machine.json", R"({"endpoints": []})");
    APOInitSystemEffects b{};
    b.APOInit.cbSize = sizeof b;
    ASSERT_EQ(a_.Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b)), S_OK);
  }
  void TearDown() override {
    a_.UnlockForProcess();
    micfx::SetLogSink(nullptr);
    // The APO never removes the name; a record it made goes with the test.
    if (auto m = ipc::SharedMemory::open_named(micfx::kPhotoFrameName, 1)) m->remove_name();
  }

  // A locked stereo 48 kHz stream with photos every 4 buffers; the lock's
  // photo set-up as a lock with an engine makes it.
  void lock() {
    UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0};
    ASSERT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&f, type_.out()), S_OK);
    desc_ = {APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, type_.p, 0};
    APO_CONNECTION_DESCRIPTOR* ds[] = {&desc_};
    ASSERT_EQ(a_.LockForProcess(1, ds, 1, ds), S_OK);
    CAPOAssistantTesting::SetEngine(a_, engine_);
    CAPOAssistantTesting::Config(a_).enable_take_photo = true;
    CAPOAssistantTesting::Config(a_).photo_interval = 4;
    CAPOAssistantTesting::SetUpPhoto(a_);
  }

  // One 10 ms buffer; its duration.
  Clock::duration process() {
    APO_CONNECTION_PROPERTY pin{reinterpret_cast<uintptr_t>(in_.data()), 480, BUFFER_VALID,
                                APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY pout{reinterpret_cast<uintptr_t>(out_.data()), 0, BUFFER_INVALID,
                                 APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* pi[] = {&pin};
    APO_CONNECTION_PROPERTY* po[] = {&pout};
    const auto start = Clock::now();
    a_.APOProcess(1, pi, 1, po);
    return Clock::now() - start;
  }

  size_t count(const std::string& part) {
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (const std::string& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

  qktest::ScopedRoot root_;
  std::mutex lock_;
  std::vector<std::string> lines_;
  CAPOAssistant a_;
  std::shared_ptr<PhotoEngine> engine_ = std::make_shared<PhotoEngine>();
  qktest::Ref<IAudioMediaType> type_;
  APO_CONNECTION_DESCRIPTOR desc_{};
  std::vector<float> in_ = std::vector<float>(960, 0.1f), out_ = std::vector<float>(960);
};

TEST_F(Photo, EveryIntervalTheStatusAndANewPhotoReachTheEngine) {
  Camera camera;
  camera.write(1, 100);
  ASSERT_NO_FATAL_FAILURE(lock());
  EXPECT_EQ(count("initialize CSharedMemoryMgr success "), 1u);
  EXPECT_EQ(engine_->statuses, std::vector<int32_t>{1}) << "the lock's copy";
  ASSERT_NE(engine_->photo, nullptr);
  EXPECT_EQ(engine_->photo[0], 100);
  EXPECT_EQ(engine_->photo[micfx::kPhotoBytes - 1], 100);
  for (uint32_t frame = 101; frame < 104; ++frame) {
    camera.write(1, frame);
    for (int i = 0; i < 3; ++i) process();
    EXPECT_EQ(engine_->statuses.size(), size_t(frame - 100)) << "nothing between refreshes";
    process();
    EXPECT_EQ(engine_->statuses.back(), 1);
    EXPECT_EQ(engine_->photo[0], frame & 0xFF) << "the refresh took the new photo";
  }
  EXPECT_EQ(count(" apoprocess SetCameraUseStatus 1"), 3u);
}

// An index stuck past 30 reads is a stopped camera: 0 reaches the engine
// and the record, and counting starts again.
TEST_F(Photo, AFrameIndexStuckForThirtyOneReadsPassesAndWritesZero) {
  Camera camera;
  camera.write(1, 7);
  ASSERT_NO_FATAL_FAILURE(lock());
  for (int i = 0; i < 4; ++i) process();  // takes index 7
  engine_->statuses.clear();
  for (int read = 1; read <= 31; ++read)
    for (int i = 0; i < 4; ++i) process();
  ASSERT_EQ(engine_->statuses.size(), 31u);
  EXPECT_EQ(engine_->statuses[29], 1);
  EXPECT_EQ(engine_->statuses[30], 0);
  EXPECT_EQ(camera.status(), 0);
  EXPECT_EQ(count("m_iLastCameraIndexErrorTimes > 30"), 1u);
  camera.write(1, 8);
  for (int i = 0; i < 4; ++i) process();
  EXPECT_EQ(engine_->statuses.back(), 1) << "a moving camera counts again";
}

// Holds the camera's mutex on a thread of its own from construction until
// release(): the test ends the hold, so no run of the APO can outlast it.
// The hold also ends after 20 s, so that a wait on the mutex that never
// gives up ends too and fails the checks instead of hanging the test.
class MutexHolder {
 public:
  explicit MutexHolder(ipc::Mutex& mutex) : thread_([this, &mutex] {
    mutex.wait(ipc::kInfinite);
    std::unique_lock<std::mutex> g(m_);
    held_ = true;
    cv_.notify_all();
    cv_.wait_for(g, std::chrono::seconds(20), [this] { return released_; });
    mutex.release();
  }) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return held_; });
  }
  ~MutexHolder() { release(); }
  // Ends the hold; the mutex is free when this returns.
  void release() {
    {
      std::lock_guard<std::mutex> g(m_);
      released_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
  std::thread thread_;  // last: starts once the members it uses exist
};

// Any local process may hold the mutex: the lock goes on after a bounded
// wait, and no buffer waits for it beyond a couple of milliseconds.
TEST_F(Photo, AHeldMutexDelaysNeitherTheLockNorAnyBuffer) {
  Camera camera;
  camera.write(1, 1);
  MutexHolder holder(*camera.mutex);
  const auto start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(lock());
  // The lock waits 100 ms; the bound leaves room for a loaded machine.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(count("no photo taken"), 1u);
  EXPECT_TRUE(engine_->statuses.empty());
  for (int i = 0; i < 40; ++i) process();
  // The mutex is held until released below: each of the 10 refreshes gave
  // up after waiting its 2 ms (and said so), none took the mutex, none
  // waited on for it.
  EXPECT_EQ(count(" apoprocess photo mutex busy for 2 ms, refresh skipped"), 10u);
  EXPECT_EQ(count("refresh skipped"), 10u);
  EXPECT_TRUE(engine_->statuses.empty());
  holder.release();
  for (int i = 0; i < 4; ++i) process();
  EXPECT_EQ(engine_->statuses, std::vector<int32_t>{1}) << "the next refresh after the release";
}

// The camera's record cut short under the mapping by another process: the
// refresh that meets it fails, and the record is made again by the
// stream's worker; the real-time thread makes no file call for it. The
// refreshes after read the new record.
TEST_F(Photo, ARecordCutShortIsOpenedAgainOffTheAudioThread) {
  auto camera = std::make_unique<Camera>();
  camera->write(1, 1);
  ASSERT_NO_FATAL_FAILURE(lock());
  for (int i = 0; i < 4; ++i) process();
  ASSERT_EQ(engine_->statuses, (std::vector<int32_t>{1, 1}));
  ASSERT_EQ(::truncate(ipc::detail::segment_path(micfx::kPhotoFrameName).c_str(), 0), 0);
  long io = 0, looks = 0;
  std::string last;
  {
    qktest::CountIo count;
    for (int i = 0; i < 4; ++i) process();  // the refresh that meets the cut
    ASSERT_TRUE(CAPOAssistantTesting::WaitChores(a_));
    for (int i = 0; i < 8; ++i) process();
    io = qktest::g_io_calls;
    looks = qktest::g_look_calls;
    last = qktest::g_io_last.load();
  }
  EXPECT_EQ(io, 0) << "the audio thread made file calls, the last " << last;
  EXPECT_EQ(looks, 0);
  EXPECT_EQ(count("CSharedMemoryMgr opened again"), 1u);
  EXPECT_EQ(engine_->statuses, (std::vector<int32_t>{1, 1, 0, 0})) << "the new record, made by the APO, is empty";
  // The camera opens the new record and writes on (the block it had is
  // dropped without taking the name from the new one).
  camera->memory.reset();
  camera = std::make_unique<Camera>();
  camera->write(1, 2);
  for (int i = 0; i < 4; ++i) process();
  EXPECT_EQ(engine_->statuses.back(), 1);
  EXPECT_EQ(engine_->photo[0], 2);
}

TEST_F(Photo, WithoutTheCameraTheApoMakesTheRecordAndReadsZeros) {
  ASSERT_NO_FATAL_FAILURE(lock());
  EXPECT_EQ(count("initialize CSharedMemoryMgr success "), 1u);
  for (int i = 0; i < 8; ++i) process();
  EXPECT_EQ(engine_->statuses, (std::vector<int32_t>{0, 0, 0}));
  ASSERT_NE(engine_->photo, nullptr);
  EXPECT_EQ(engine_->photo[0], 0);
  auto made = ipc::SharedMemory::open_named(micfx::kPhotoFrameName, micfx::kPhotoRecordBytes);
  ASSERT_TRUE(made) << "the camera finds the record the APO made";
}

// Segments are whole pages: a page short is the smallest record too small.
TEST_F(Photo, ARecordTooSmallIsRefusedAndTheStreamRunsWithoutPhotos) {
  Camera camera(micfx::kPhotoRecordBytes - 4096);
  ASSERT_TRUE(camera.memory);
  ASSERT_NO_FATAL_FAILURE(lock());
  EXPECT_EQ(count("can not initialize CSharedMemoryMgr 6"), 1u);
  EXPECT_NE(engine_->photo, nullptr) << "the engine still gets the photo buffer";
  for (int i = 0; i < 8; ++i) process();
  EXPECT_TRUE(engine_->statuses.empty());
  EXPECT_EQ(out_, in_);
}

// ---- The light-effect meter ----

std::vector<float> reports(micfx::RecordingClient& client) {
  std::vector<float> dbs;
  for (const std::string& call : client.log.calls()) {
    unsigned long bits = 0;
    char name[32] = {};
    if (std::sscanf(call.c_str(), "SetRMS %lu %31s", &bits, name) != 2 || std::string(name) != "RMSLevel") continue;
    const uint32_t b = uint32_t(bits);
    float db;
    std::memcpy(&db, &b, 4);
    dbs.push_back(db);
  }
  return dbs;
}

TEST(LightEffect, ReportsChannelZeroInDecibelsEveryTenBuffers) {
  constexpr double kPi = 3.14159265358979323846;
  struct Case {
    const char* name;
    int buffers;
    uint32_t frames;
    float amplitude;
    std::vector<float> dbs;
  };
  const Case cases[] = {
      {"full-scale sine", 10, 480, 1.0f, {-3.0103f}},
      {"silence", 10, 480, 0.0f, {-100.0f}},
      {"empty buffers count", 10, 0, 1.0f, {-100.0f}},
      {"nine buffers report nothing", 9, 480, 1.0f, {}},
      {"a value per ten buffers", 20, 480, 1.0f, {-3.0103f, -3.0103f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<micfx::RecordingClient>();
    micfx::CLightEffectCtr meter;
    meter.SetClient(client);
    std::vector<float> stereo(size_t(c.frames) * 2);
    for (uint32_t i = 0; i < c.frames; ++i) {
      stereo[2 * i] = c.amplitude * float(std::sin(2 * kPi * 1000.0 * i / 48000.0));
      stereo[2 * i + 1] = 0.9f;  // never measured
    }
    for (int b = 0; b < c.buffers; ++b) {
      meter.Process(stereo.data(), c.frames, 2, false);
      ASSERT_TRUE(meter.WaitReportsSent());  // sent by the meter's worker
    }
    const std::vector<float> got = reports(*client);
    ASSERT_EQ(got.size(), c.dbs.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.dbs[i], 0.05f) << i;
  }
}

TEST(LightEffect, DumpAppendsChannelZeroAsFloatsAlsoPastTheScratch) {
  qktest::ScopedRoot root;
  const std::string folder = platform::native_path("C:/QorvakTest");
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/lightCtr_output.pcm";
  std::vector<float> want;
  {
    micfx::CLightEffectCtr meter;
    meter.OpenDump();
    for (const uint32_t frames : {480u, 2000u, 0u}) {
      std::vector<float> three(size_t(frames) * 3);
      for (uint32_t i = 0; i < frames; ++i) {
        three[3 * i] = float(want.size() + 1);
        three[3 * i + 1] = three[3 * i + 2] = -1.0f;
        want.push_back(three[3 * i]);
      }
      meter.Process(three.data(), frames, 3, true);
      // Without the switch nothing is written.
      meter.Process(three.data(), frames, 3, false);
    }
  }
  platform::logw::flush();
  const std::string bytes = qktest::read_file(file);
  ASSERT_EQ(bytes.size(), want.size() * sizeof(float));
  std::vector<float> got(want.size());
  std::memcpy(got.data(), bytes.data(), bytes.size());
  EXPECT_EQ(got, want);
}

// Only the instance carrying the leader flag feeds its meter.
TEST_F(Photo, OnlyTheLeaderFeedsItsMeter) {
  ASSERT_NO_FATAL_FAILURE(lock());
  CAPOAssistantTesting::Config(a_).enable_take_photo = false;
  auto client = std::make_shared<micfx::RecordingClient>();
  CAPOAssistantTesting::Meter(a_).SetClient(client);
  for (int i = 0; i < 10; ++i) process();
  ASSERT_TRUE(CAPOAssistantTesting::Meter(a_).WaitReportsSent());
  EXPECT_TRUE(reports(*client).empty()) << "not listed";
  CAPOAssistantTesting::SetLevel(a_, 1);
  CAPOAssistantTesting::Config(a_).light_ctr = true;
  CAPOAssistantTesting::Insert(a_);
  ASSERT_TRUE(a_.Leader());
  for (int i = 0; i < 10; ++i) process();
  ASSERT_TRUE(CAPOAssistantTesting::Meter(a_).WaitReportsSent());
  ASSERT_EQ(reports(*client).size(), 1u);
  EXPECT_NEAR(reports(*client)[0], 20 * std::log10(0.1f), 0.01f);
}

}  // namespace
