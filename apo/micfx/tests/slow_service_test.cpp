// Streams of every engine kind, with the light meter and speaker detection,
// against a service that answers only after 900 ms or never: the stream's
// thread makes no socket or file call (counted, not timed) and every buffer
// still comes back, while the requests wait on the engines' workers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "EngineHooks.h"
#include "LightEffectCtr.h"
#include "RawAudioProcessEngine.h"
#include "RegMonitors.h"
#include "SpeakerDetection.h"
#include "SpeechAudioProcessEngine.h"
#include "TinyDefaultAudioProcessEngine.h"
#include "engine_doubles.h"
#include "io_counter.h"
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
