// Streams of every engine kind, with the light meter and speaker detection,
// against a service that answers only after 900 ms or never: the stream's
// thread makes no socket or file call (counted, not timed) and every buffer
// still comes back, while the requests wait on the engines' workers. And a
// RAW stream of the capture APO whose switch flips against a service that
// answers after 500 ms: its thread takes no lock of the instance list either.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "APOAssistant.h"
#include "APOAssistantTesting.h"
#include "EngineHooks.h"
#include "LightEffectCtr.h"
#include "RawAudioProcessEngine.h"
#include "RegMonitors.h"
#include "SpeakerDetection.h"
#include "SpeechAudioProcessEngine.h"
#include "TinyDefaultAudioProcessEngine.h"
#include "engine_doubles.h"
#include "com_ref.h"
#include "io_counter.h"
#include "platform/apo.h"
#include "platform/rpc.h"
#include "rpc_util.h"
#include "test_env.h"
#include "test_root.h"

namespace micfx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers every request with one document that satisfies the engines'
// reads; once slowed, each answer waits (900 ms, or until released).
class SlowService {
 public:
  enum class Pace { Prompt, Slow, Never };

  SlowService() {
    platform::rpc::Status st = 0;
    server_ = platform::rpc::Server::start(
        platform::rpc::endpoint_path(), platform::rpc::service_interface(),
        [this](char16_t* buf) {
          {
            std::unique_lock<std::mutex> lock(m_);
            ++requests_;
            cv_.notify_all();
            if (pace_ == Pace::Slow) cv_.wait_for(lock, 900ms, [this] { return pace_ == Pace::Prompt; });
            if (pace_ == Pace::Never) cv_.wait(lock, [this] { return pace_ == Pace::Prompt; });
          }
          platform::rpc::encode_bytes(kAnswer, buf, platform::rpc::kMaxUnits);
        },
        &st);
    EXPECT_TRUE(server_) << st;
  }
  ~SlowService() {
    set(Pace::Prompt);
    server_.reset();
  }
  void set(Pace pace) {
    std::lock_guard<std::mutex> lock(m_);
    pace_ = pace;
    cv_.notify_all();
  }
  int requests() {
    std::lock_guard<std::mutex> lock(m_);
    return requests_;
  }
  // Waits until more than `count` requests came in; false after 10 s.
  bool WaitRequestsAbove(int count) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, 10s, [&] { return requests_ > count; });
  }

 private:
  static constexpr const char* kAnswer =
      R"({"Content":{"value":1,"mode":"shared","aec_status":true,"raw_enable":true,"alg_type":"AI",)"
      R"("debug":false,"wfc_activate":false,"type":"unknown","version":"v7"},)"
      R"("Header":{"method":"response","qorvak_rpc_protocol":"RPC/2.1","status":"OK"}})";

  std::mutex m_;
  std::condition_variable cv_;
  Pace pace_ = Pace::Prompt;
  int requests_ = 0;
  std::unique_ptr<platform::rpc::Server> server_;
};

class SlowServiceStreams : public ::testing::TestWithParam<SlowService::Pace> {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(BindAddressRegistry(qktest::bin_dir())); }

  void SetUp() override {
    env_.set("QORVAK_RUNTIME_DIR", root_.path() + "/run");
    env_.unset("QK_SPKCOUNT_LOG");  // the stand-in's own record is a file
    env_.set("QK_SPKCOUNT_SCRIPT", "1,2,1,2,1,2,1,2,1,2,1,2,1,2,1,2,1,2,1,2,1,2,1,2,1,2,1,2,1,2");
    saved_ = Voxpipe();
    Voxpipe() = RecordingTaskApi();
    ClearTaskRecord();
    ResetHookState();
    SpeechAudioProcessEngine::PostureCounter() = 0;
    service_ = std::make_unique<SlowService>();
    ASSERT_EQ(rpc::InitRpcBinding(), 0);
    client_ = rpc::MakeServiceClient();
    EngineServices s = doubles_.services();
    s.client = client_;
    oldServices_ = SetEngineServices(s);
    monitor_ = CDoaRegMonitor::GetInstance();
    for (int i = 0; i < 500 && !monitor_->Ended(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(monitor_->Ended());
    monitor_->m_rtt_opened = 1;  // the speech engine asks the posture and reports angles
  }
  void TearDown() override {
    // Answered at once from here on, so the workers end quickly.
    if (service_) service_->set(SlowService::Pace::Prompt);
    engines_.clear();
    meter_.reset();
    detector_.reset();
    monitor_->m_rtt_opened = 0;
    service_.reset();
    SetEngineServices(oldServices_);
    Voxpipe() = saved_;
    ResetHookState();
  }

  // The streams as the APO locks them, while the service answers at once.
  void lock() {
    auto set = std::make_shared<RecordingModelSet>();
    set->Add("common", "qorvak_hostnr", 2).Add("shared", "qorvak_hostnr", 2);
    auto def = std::make_shared<TestEngine>(set);
    def->m_config.multi_instance = true;  // its own master: the whole refresh
    auto raw = std::make_shared<RawAudioProcessEngine>("raw", "{0.0.1.00000000}.{raw}");
    raw->SetCallback(2, [](void*) { return 0; });
    auto tiny = std::make_shared<TinyDefaultAudioProcessEngine>("default", "{0.0.1.00000000}.{tiny}", true);
    auto speech = std::make_shared<SpeechAudioProcessEngine>("speech", "{0.0.1.00000000}.{speech}");
    speech->m_config.speech_4mic = speech->m_config.enable_doa_3d = true;
    for (auto& e : std::initializer_list<std::shared_ptr<AudioProcessEngine>>{def, raw, tiny, speech}) {
      e->m_config.config_file_loaded = false;
      e->SetApoInfo(0, 0);
    }
    def->InitEngine(2, 2, 48000, 80, 480, 1);
    raw->InitEngine(2, 2, 48000, 80, 480, 1);
    tiny->InitEngine(2, 2, 48000, 80, 480, 1);
    speech->InitEngine(4, 2, 48000, 80, 480, 0);
    engines_ = {{def, 2}, {raw, 2}, {tiny, 2}, {speech, 4}};
    speechRecord_ = const_cast<DoaStru*>(speech->DoaRecord());
    ASSERT_NE(speechRecord_, nullptr);

    meter_ = std::make_unique<CLightEffectCtr>();
    meter_->SetClient(client_);
    const std::string folder = root_.path() + "/apo";
    fs::create_directories(folder);
    fs::copy_file(QK_SPKCOUNT_STANDIN, folder + "/qorvak_spkcount.so");
    detector_ = std::make_unique<SpeakerCountDetector>(48000, 2, 0.05f, 5000, "", folder, client_);
    ASSERT_TRUE(detector_->Ready());
  }

  // One 10 ms buffer of every stream, the meter and the detector, as the
  // audio engine's threads hand them over (here all on this thread).
  void buffer(int b) {
    g_fakeNow += 10000;  // the tiny engine's 2 s rhythm runs on the virtual clock
    DoaStore(speechRecord_->doa_angle, b % 2 ? 30.0f : 90.0f);  // an angle worth reporting
    for (auto& [engine, channels] : engines_) {
      std::vector<float>& in = scratch_[channels];
      in.assign(size_t(channels) * 480, 0.05f);
      std::vector<float> far(960, 0.01f);
      uint32_t farCount = 960, n = uint32_t(in.size());
      engine->AsyncWriteFarInput(far.data(), &farCount);
      engine->AsyncWriteNearInput(in.data(), &n);
      engine->AsyncReadOutput(in.data(), &n);
      ASSERT_EQ(n, in.size());
    }
    std::vector<float>& two = scratch_[2];
    two.assign(960, 0.05f);
    meter_->Process(two.data(), 480, 2, false);
    detector_->Process(two.data(), 960);
  }

  qktest::ScopedRoot root_;
  qktest::ScopedEnv env_;
  VoxpipeApi saved_;
  Doubles doubles_;
  EngineServices oldServices_;
  std::unique_ptr<SlowService> service_;
  std::shared_ptr<ServiceClient> client_;
  std::shared_ptr<CDoaRegMonitor> monitor_;
  std::vector<std::pair<std::shared_ptr<AudioProcessEngine>, uint32_t>> engines_;
  DoaStru* speechRecord_ = nullptr;
  std::unique_ptr<CLightEffectCtr> meter_;
  std::unique_ptr<SpeakerCountDetector> detector_;
  std::map<uint32_t, std::vector<float>> scratch_;
};

// 450 buffers cover every rhythm: the RAW switch and the default engine's
// refresh (every 200), the tiny engine's state (every 2 s of the virtual
// clock), the posture and the light level (every 10), the angle reports (on
// every move) and the detector's switch and counts.
TEST_P(SlowServiceStreams, TheStreamThreadNeverAsksTheService) {
  ASSERT_NO_FATAL_FAILURE(lock());
  for (int b = 0; b < 3; ++b) ASSERT_NO_FATAL_FAILURE(buffer(b));  // first answers in
  ASSERT_TRUE(detector_->WaitServiceIdle());
  const int before = service_->requests();
  service_->set(GetParam());
  long io = 0, looks = 0;
  std::string last;
  {
    qktest::CountIo count;
    // A stream that waits on the service would take seconds per request:
    // the first counted call ends the run.
    for (int b = 3; b < 450 && qktest::g_io_calls == 0; ++b) ASSERT_NO_FATAL_FAILURE(buffer(b));
    io = qktest::g_io_calls;
    looks = qktest::g_look_calls;
    last = qktest::g_io_last.load();
  }
  EXPECT_EQ(io, 0) << "the stream thread made file or socket calls, the last " << last;
  EXPECT_EQ(looks, 0);
  // The requests were made meanwhile, on the workers.
  EXPECT_TRUE(service_->WaitRequestsAbove(before));
}

INSTANTIATE_TEST_SUITE_P(Service, SlowServiceStreams,
                         ::testing::Values(SlowService::Pace::Slow, SlowService::Pace::Never),
                         [](const auto& i) { return std::string(i.param == SlowService::Pace::Slow ? "AnswersAfter900Ms" : "NeverAnswers"); });

// The service's RAW switch, answered after a delay to every request.
class RawSwitchService {
 public:
  RawSwitchService() {
    platform::rpc::Status st = 0;
    server_ = platform::rpc::Server::start(
        platform::rpc::endpoint_path(), platform::rpc::service_interface(),
        [this](char16_t* buf) {
          {
            std::unique_lock<std::mutex> lock(m_);
            // Ended early by the end of the test.
            cv_.wait_for(lock, delay_, [this] { return ending_; });
          }
          const std::string answer =
              std::string(R"({"Content":{"value":1,"type":"unknown","version":"v7","mode":{"mode":"shared",)") +
              R"("aec_status":true,"raw_enable":)" + (raw.load() ? "true" : "false") +
              R"(,"alg_type":"AI","debug":false,"wfc_activate":false}},)"
              R"("Header":{"method":"response","qorvak_rpc_protocol":"RPC/2.1","status":"OK"}})";
          platform::rpc::encode_bytes(answer, buf, platform::rpc::kMaxUnits);
        },
        &st);
    EXPECT_TRUE(server_) << st;
  }
  ~RawSwitchService() {
    {
      std::lock_guard<std::mutex> lock(m_);
      ending_ = true;
    }
    cv_.notify_all();
    server_.reset();
  }
  void delay(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(m_);
    delay_ = d;
  }
  std::atomic<bool> raw{false};

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::chrono::milliseconds delay_{0};
  bool ending_ = false;
  std::unique_ptr<platform::rpc::Server> server_;
};

// A RAW stream of the capture APO, the raw engine as LoadEngine makes it
// (callback 2 the instance's own), while the service answers every request
// after 500 ms, its RAW switch flips, a second RAW stream locks and
// unlocks beside it, and a probe holds the instance list's lock 300 ms at
// a time.
class RawStreamBesideSlowService : public ::testing::Test {
 protected:
  static constexpr const char* kMic = "{0.0.1.00000000}.{raw}";
  static constexpr const char* kOtherMic = "{0.0.1.00000000}.{raw-beside}";
  static constexpr float kGain = 1.9952623f;  // the 6 dB of the pass-through

  static void SetUpTestSuite() { ASSERT_TRUE(BindAddressRegistry(qktest::bin_dir())); }

  void SetUp() override {
    env_.set("QORVAK_RUNTIME_DIR", root_.path() + "/run");
    qktest::write_file(root_.path() + "/machine.json", R"({"endpoints": []})");
    saved_ = Voxpipe();
    ClearTaskRecord();
    ResetHookState();
    service_ = std::make_unique<RawSwitchService>();
    ASSERT_EQ(rpc::InitRpcBinding(), 0);
    EngineServices s = doubles_.services();
    s.client = rpc::MakeServiceClient();
    oldServices_ = SetEngineServices(s);
  }
  void TearDown() override {
    service_->delay(std::chrono::milliseconds(0));
    a_.UnlockForProcess();
    b_.UnlockForProcess();
    raw_.reset();
    beside_.reset();
    service_.reset();
    SetEngineServices(oldServices_);
    Voxpipe() = saved_;
    ResetHookState();
  }

  // The lock of an instance in the RAW mode on a stereo 48 kHz stream; the
  // engine is the test's, given afterwards.
  void lock(CAPOAssistant& a) {
    UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0};
    qktest::Ref<IAudioMediaType> type;
    ASSERT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&f, type.out()), S_OK);
    APO_CONNECTION_DESCRIPTOR d{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, type.p, 0};
    APO_CONNECTION_DESCRIPTOR* ds[] = {&d};
    ASSERT_EQ(a.LockForProcess(1, ds, 1, ds), S_OK);
  }
  static void initialise(CAPOAssistant& a) {
    APOInitSystemEffects b{};
    b.APOInit.cbSize = sizeof b;
    ASSERT_EQ(a.Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b)), S_OK);
  }
  static std::shared_ptr<RawAudioProcessEngine> makeRaw(CAPOAssistant& a, const char* id) {
    auto e = std::make_shared<RawAudioProcessEngine>("raw", id);
    e->m_config.config_file_loaded = false;
    e->m_config.default_gain = 6.0f;
    e->SetCallback(2, [&a](void* rejoin) { return a.HandleLevelChanged(rejoin); });
    e->SetApoInfo(0, 1);
    return e;
  }

  // One 10 ms buffer of stream a; whether its output is the gained input
  // (the pass-through) rather than the inner engine's.
  bool passedThrough() {
    in_.assign(960, 0.05f);
    APO_CONNECTION_PROPERTY pin{reinterpret_cast<uintptr_t>(in_.data()), 480, BUFFER_VALID,
                                APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY pout{reinterpret_cast<uintptr_t>(out_.data()), 0, BUFFER_INVALID,
                                 APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* pi[] = {&pin};
    APO_CONNECTION_PROPERTY* po[] = {&pout};
    a_.APOProcess(1, pi, 1, po);
    for (size_t i = 0; i < out_.size(); ++i)
      if (std::fabs(out_[i] - 0.05f * kGain) > 1e-6f) return false;
    return true;
  }

  qktest::ScopedRoot root_;
  qktest::ScopedEnv env_;
  VoxpipeApi saved_;
  Doubles doubles_;
  EngineServices oldServices_;
  std::unique_ptr<RawSwitchService> service_;
  CAPOAssistant a_, b_;
  std::shared_ptr<RawAudioProcessEngine> raw_, beside_;
  std::vector<float> in_ = std::vector<float>(960), out_ = std::vector<float>(960);
};

TEST_F(RawStreamBesideSlowService, TheStreamThreadOnlyReadsAndPosts) {
  ASSERT_NO_FATAL_FAILURE(initialise(a_));
  ASSERT_NO_FATAL_FAILURE(initialise(b_));
  // The second stream's engine runs no pipeline task: its thread and this
  // one share nothing of the test's task stand-in.
  Voxpipe() = VoxpipeApi{};
  beside_ = makeRaw(b_, kOtherMic);
  beside_->InitEngine(2, 2, 48000, 80, 480, 1);
  ASSERT_TRUE(beside_->m_inner);
  Voxpipe() = RecordingTaskApi();
  g_processGain = 0.5f;
  // In place of the inner engine the raw engine would make: the same
  // default engine on the test's model set, which leads and follows as it
  // is told.
  auto set = std::make_shared<RecordingModelSet>();
  set->Add("common", "qorvak_hostnr", 2).Add("shared", "qorvak_hostnr", 2);
  auto inner = std::make_shared<TestEngine>(set, "raw", kMic);
  inner->m_config.config_file_loaded = false;
  inner->m_config.multi_instance = false;
  inner->InitEngine(2, 2, 48000, 80, 480, 1);
  raw_ = makeRaw(a_, kMic);
  raw_->m_inner = inner;
  raw_->InitEngine(2, 2, 48000, 80, 480, 1);
  raw_->m_task = inner->m_task;
  ASSERT_NO_FATAL_FAILURE(lock(a_));
  ASSERT_TRUE(CAPOAssistantTesting::ChoresRunning(a_));
  CAPOAssistantTesting::SetEngine(a_, raw_);
  CAPOAssistantTesting::SetLevel(a_, 0);
  CAPOAssistantTesting::SetLevel(b_, 0);
  CAPOAssistantTesting::Insert(a_);  // as the lock does with an engine
  for (int b = 0; b < 3; ++b) passedThrough();
  ASSERT_TRUE(raw_->WaitServiceIdle());

  service_->delay(std::chrono::milliseconds(500));
  std::atomic<bool> stop{false};
  // The second RAW stream locks and unlocks; each time its engine is told
  // to lead and to follow, and asks the service.
  std::thread beside([&] {
    while (!stop.load()) {
      lock(b_);
      CAPOAssistantTesting::SetEngine(b_, beside_);
      CAPOAssistantTesting::Insert(b_);
      b_.UnlockForProcess();
    }
  });
  // Holds the list's lock 300 ms at a time, letting go for a moment.
  std::atomic<long> holds{0};
  std::thread probe([&] {
    while (!stop.load()) {
      {
        std::unique_lock<std::mutex> held = CAPOAssistantTesting::HoldListLock();
        ++holds;
        for (int i = 0; i < 30 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  const auto locksBefore = CAPOAssistantTesting::ListLocksOnThisThread();
  long io = 0, looks = 0, buffers = 0, wrong = 0;
  int switches = 0;
  std::string last;
  {
    qktest::CountIo count;
    bool taken = raw_->m_rawEnable;
    int sinceCaughtUp = -1;
    // Until the stream has followed the switch on and off twice; a stream
    // that waited on the service would take seconds a buffer and end it
    // by the bound.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         switches < 4 && std::chrono::steady_clock::now() < end; ++buffers) {
      // The RAW switch asked about every 25 buffers instead of every 200.
      if (buffers % 25 == 0) raw_->m_queryCounter = RawAudioProcessEngine::kQueryInterval - 1;
      const bool passed = passedThrough();
      // The output follows the switch the stream took, from the buffer
      // that took it.
      if (passed == raw_->m_rawEnable) ++wrong;
      if (raw_->m_rawEnable != taken) {
        taken = raw_->m_rawEnable;
        ++switches;
      }
      // The service's switch flips a few buffers after the stream has
      // taken its last state.
      if (taken == service_->raw.load() && sinceCaughtUp < 0) sinceCaughtUp = 0;
      if (sinceCaughtUp >= 0 && ++sinceCaughtUp > 3) {
        service_->raw = !service_->raw.load();
        sinceCaughtUp = -1;
      }
      // Paced while the switch's query is out, so that the run spans the
      // answers with a few hundred buffers rather than millions.
      raw_->WaitServiceIdle(std::chrono::milliseconds(2));
    }
    io = qktest::g_io_calls;
    looks = qktest::g_look_calls;
    last = qktest::g_io_last.load();
  }
  const auto locksAfter = CAPOAssistantTesting::ListLocksOnThisThread();
  stop = true;
  probe.join();
  beside.join();
  EXPECT_GE(switches, 4) << "the stream followed the service's switch on and off twice";
  EXPECT_EQ(wrong, 0) << "buffers whose output did not follow the switch, of " << buffers;
  EXPECT_EQ(io, 0) << "the stream thread made file or socket calls, the last " << last;
  EXPECT_EQ(looks, 0);
  EXPECT_EQ(locksAfter.taken - locksBefore.taken, 0u) << "the stream thread took the list's lock";
  EXPECT_EQ(locksAfter.waited - locksBefore.waited, 0u) << "the stream thread waited for the list's lock";
  EXPECT_GT(holds.load(), 1) << "the probe held the list's lock while buffers ran";
  // The list followed too, off the stream's thread: the stream is listed
  // while its switch is on.
  ASSERT_TRUE(CAPOAssistantTesting::WaitChores(a_));
  const std::vector<CAPOAssistant*> listed = CAPOAssistantTesting::Listed();
  EXPECT_EQ(std::find(listed.begin(), listed.end(), &a_) != listed.end(), raw_->m_rawEnable);
}

// WaitIdle sleeps until the worker leaves the question, not for a fixed
// bound: false while the question stays unanswered, true once the answer
// comes, and true at once when the worker is stopped under it.
TEST(ServiceWorkerIdle, WaitIdleEndsWithTheAnswerOrAtItsBound) {
  using namespace std::chrono_literals;
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped while asking" : "answered");
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false, release = false;
    ServiceWorker<int, int> worker;
    ASSERT_TRUE(worker.Start([&](const int& q, int& a) {
      std::unique_lock<std::mutex> lock(mu);
      asked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      a = q + 1;
    }));
    ASSERT_TRUE(worker.Request(41));
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return asked; }));
    }
    EXPECT_FALSE(worker.WaitIdle(20ms));
    auto idle = std::async(std::launch::async, [&] { return worker.WaitIdle(60s); });
    std::thread ender([&] {
      {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
      }
      cv.notify_all();
      if (stop) worker.Stop();
    });
    ASSERT_EQ(idle.wait_for(10s), std::future_status::ready) << "slept to its bound";
    EXPECT_TRUE(idle.get());
    ender.join();
    if (!stop) {
      ASSERT_NE(worker.Answer(), nullptr);
      EXPECT_EQ(*worker.Answer(), 42);
    }
  }
}

}  // namespace
}  // namespace micfx
