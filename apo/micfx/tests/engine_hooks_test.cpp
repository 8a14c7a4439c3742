// The modules' callback, the process-wide event list and embedding buffer,
// the voice-ID exchange with the service and the notice threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "EngineHooks.h"
#include "engine_doubles.h"
#include "test_root.h"

namespace micfx {
namespace {

// Spliced into the expected text of recorded calls, so it must match the path the engine writes
// character for character.
const char* kVisualAudio = "SOFTWARE\\WOW6432Node\\QorvakStatus\\VisualAudio";

// The hook state is process-wide, so it is reset on both sides of every test. The engine here
// never runs InitEngine; the fields these tests need are set by hand.
class Hooks : public ::testing::Test {
 protected:
  // The services are swapped before the engine is built, and TearDown destroys the engine before
  // putting them back, so its whole life runs against the doubles.
  void SetUp() override {
    ResetHookState();
    old_ = SetEngineServices(doubles_.services());
    engine_ = std::make_unique<DefaultAudioProcessEngine>("default", "{0.0.1.00000000}.{mic}");
    // 31 reappears in the expected SetSpeakerID and APOSessionNotification texts; changing it here
    // means changing it there.
    engine_->m_apoid = 31;
    engine_->m_modeIndex = 2;
    engine_->m_selfMonitor = doubles_.monitor;
  }
  void TearDown() override {
    engine_.reset();
    ResetHookState();
    SetEngineServices(old_);
  }
  // The callback takes addresses as 64-bit integers. Going through uintptr_t zero-extends a 32-bit
  // pointer instead of sign-extending it.
  uint64_t addr(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

  qktest::ScopedRoot root_;
  Doubles doubles_;
  EngineServices old_;
  std::unique_ptr<DefaultAudioProcessEngine> engine_;
};

TEST_F(Hooks, CallbackTable) {
  std::vector<float> registered(512);
  // Halves are exact in float, so plain equality works, and each element is distinct: the first is
  // 0.5, the last 511.5, and none equals the -1 filler.
  for (size_t i = 0; i < registered.size(); ++i) registered[i] = float(i) + 0.5f;
  struct Case {
    const char* name;
    int32_t type, mode;
    uint64_t value;
    const char* call;     // service call it makes, or null
    uint32_t noiseLevel;  // level afterwards
    size_t events;        // events queued afterwards
  };
  const std::string mouth = std::string("SetRegInfo ") + kVisualAudio + " mouth_state 1";
  // The last row repeats the valid address and mode 30 under type 2, so only the type can be what
  // keeps it from copying and queuing.
  const Case cases[] = {
      {"mouth state", 0, 27, 1, mouth.c_str(), 0, 0},
      {"new embedding", 0, 30, addr(registered.data()), nullptr, 0, 1},
      {"new embedding from no address", 0, 30, 0, nullptr, 0, 0},
      {"other mode of type 0", 0, 12, 7, nullptr, 0, 0},
      {"noise level", 1, 1, 55, nullptr, 55, 0},
      {"loud speaker", 1, 4, 0, nullptr, 0, 1},
      {"other type", 2, 30, addr(registered.data()), nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetHookState();
    // The filler goes in after the reset, so whatever the callback leaves alone still reads -1.
    std::fill_n(SpkEmbeddingBuffer(), kSpkEmbeddingFloats, -1.0f);
    doubles_.client->log.clear();
    // Ignored combinations return 0 as well; the return value does not tell whether a report was
    // used.
    EXPECT_EQ(Apo_Callback_Func(c.type, c.mode, c.value), 0);
    EXPECT_EQ(EnvNoiseLevel(), c.noiseLevel);
    // The total is checked besides the expected text, so an additional service call in any row
    // fails too.
    EXPECT_EQ(doubles_.client->log.calls().size(), c.call ? 1u : 0u);
    if (c.call) {
      EXPECT_EQ(doubles_.client->log.count(c.call), 1u);
    }
    int32_t events[kMaxHookEvents];
    float emb[kSpkEmbeddingSent];
    // A count the drain has to overwrite; starting at 0 would let a drain that never sets it pass
    // the rows without events.
    size_t n = 99;
    ASSERT_TRUE(TryDrainHookEvents(events, n, emb));
    EXPECT_EQ(n, c.events);
    // The loud-speaker row queues an event as well but must not touch the embedding buffer, so
    // copying is derived separately from the event count.
    const bool copied = c.type == 0 && c.mode == 30 && c.value != 0;
    EXPECT_EQ(SpkEmbeddingBuffer()[0], copied ? 0.5f : -1.0f);
    EXPECT_EQ(SpkEmbeddingBuffer()[511], copied ? 511.5f : -1.0f);
    EXPECT_EQ(SpkEmbeddingBuffer()[512], -1.0f) << "512 floats, no more";
  }
  // A level of 0 clears the one reported before.
  Apo_Callback_Func(1, 1, 40);
  Apo_Callback_Func(1, 1, 0);
  EXPECT_EQ(EnvNoiseLevel(), 0u);
}

// Two embeddings and two loud reports are queued before a single check. Each embedding gives one
// GeneralSet and one SetSpeakerID, each loud report one monitor call, but the loud pair shares one
// session notice.
TEST_F(Hooks, DrainReportsEveryEventOnce) {
  std::vector<float> first(512, 1.0f), second(512, 2.0f);
  Apo_Callback_Func(0, 30, addr(first.data()));
  Apo_Callback_Func(1, 2, 0);
  // Overwrites the first embedding in the shared buffer. The events carry no data of their own, so
  // both sends are expected to hold 2.0.
  Apo_Callback_Func(0, 30, addr(second.data()));
  Apo_Callback_Func(1, 3, 0);  // a second loud report before the drain
  engine_->CheckVoiceIdChange();

  RecordingClient& client = *doubles_.client;
  EXPECT_EQ(client.log.count("GeneralSet uplink__user_action -1 {0.0.1.00000000}.{mic}"), 2u);
  EXPECT_EQ(client.log.count("SetSpeakerID {0.0.1.00000000}.{mic} 31"), 2u);
  // Both with the buffer's content at drain time.
  for (const auto& sent : client.sentEmbeddings()) EXPECT_EQ(sent, second);
  EXPECT_EQ(doubles_.log.count("Monitor.SetRestriedStatus 1"), 2u);
  // The notice comes from another thread, so the test waits for the first one and then 50 ms more,
  // giving a wrong second one time to appear before counting.
  ASSERT_TRUE(client.log.wait_for("APOSessionNotification"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(client.log.count("APOSessionNotification 31 1 {0.0.1.00000000}.{mic} 2 [loudness]"),
            1u);

  // Drained: the next check reports nothing.
  client.log.clear();
  engine_->CheckVoiceIdChange();
  EXPECT_TRUE(client.log.calls().empty());
}

TEST_F(Hooks, EventsFromModuleThreadsAreNeitherLostNorRepeated) {
  // Module threads register embeddings while the real-time thread drains.
  constexpr int kPerThread = 40;
  // Both module threads only read this vector, so they can share it without a lock.
  std::vector<float> emb(512, 3.0f);
  std::atomic<bool> go{false};
  std::atomic<int> registered{0}, finished{0};
  // The event list is bounded and drops what does not fit: the modules
  // keep at most half of it outstanding, however late the drains come on a
  // loaded machine.
  auto sent = [&] { return int(doubles_.client->log.count("SetSpeakerID")); };
  std::vector<std::thread> modules;
  for (int t = 0; t < 2; ++t)
    modules.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        while (registered.load() - sent() >= int(kMaxHookEvents / 2))
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        // Counted before the callback runs. Counting afterwards would let an event be drained
        // before it is registered, and the outstanding number would come out too low.
        ++registered;
        Apo_Callback_Func(0, 30, addr(emb.data()));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ++finished;
    });
  go = true;
  // This loop must keep draining until both threads finish: a module waiting for room only goes on
  // when the number of sent calls rises, and that happens here.
  while (finished.load() < 2) {
    engine_->CheckVoiceIdChange();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  for (auto& t : modules) t.join();
  // Events queued after the loop's last drain are still in the list. Once the threads are joined
  // no more can arrive, so one further check collects the rest.
  engine_->CheckVoiceIdChange();
  // Two threads of 40 make 80: fewer means an event was lost, more means one was sent twice.
  EXPECT_EQ(doubles_.client->log.count("SetSpeakerID"), size_t(2 * kPerThread));
}

// The voice ID is requested only if the functions answer names speaker extraction. In mode
// "voiceid" the returned type then picks the slot copied into slot 5: 1 takes slot 21, 0 takes
// slot 22.
TEST_F(Hooks, QuerySpkExtration) {
  struct Case {
    const char* name;
    std::string functions;
    int32_t result, type;
    std::string mode;
    bool ok;
    bool asked;    // the voice ID was requested
    int slot5From; // slot copied into 5, or -1
  };
  const std::string both = "[\"speaker_extraction\",\"x\"]";
  const Case cases[] = {
      {"short functions answer", "speaker_extractio", 0, 1, "voiceid", false, false, -1},
      {"no speaker extraction", "[\"noise_suppression\",\"x\"]", 0, 1, "voiceid", false, false, -1},
      {"voiceid, newer voiceprint", both, 0, 1, "voiceid", true, true, 21},
      {"voiceid, older voiceprint", both, 0, 0, "voiceid", true, true, 22},
      {"other mode keeps the slot", both, 0, 1, "voiceid_bt", true, true, -1},
      {"failed request", both, -2, 1, "voiceid", false, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Slot 5 is overwritten by some rows, so all three are refilled each time. Only slot 22 has
    // isRefer false, which shows that the flag travels with the two texts.
    for (int n : {5, 21, 22}) {
      PipelineSlot& s = engine_->m_pipelineSlots[size_t(n)];
      s.pipelineJson = "doc" + std::to_string(n);
      s.modelSettingText = "setting" + std::to_string(n);
      s.isRefer = n != 22;
    }
    engine_->m_sevCurrState.mode = c.mode;
    RecordingClient& client = *doubles_.client;
    client.log.clear();
    client.edit()->functions = c.functions;
    client.edit()->speakerResult = c.result;
    client.edit()->speakerType = c.type;
    client.edit()->voiceprint.assign(800, 0.25f);
    std::fill_n(SpkEmbeddingBuffer(), kSpkEmbeddingFloats, -1.0f);

    EXPECT_EQ(engine_->QuerySpkExtration(), c.ok);
    EXPECT_EQ(client.log.count("GetSpeakerID"), c.asked ? 1u : 0u);
    // Without a copy slot 5 must still hold its own "doc5" and "setting5", so -1 maps back to 5.
    const int from = c.slot5From < 0 ? 5 : c.slot5From;
    EXPECT_EQ(engine_->m_pipelineSlots[5].pipelineJson, "doc" + std::to_string(from));
    EXPECT_EQ(engine_->m_pipelineSlots[5].modelSettingText, "setting" + std::to_string(from));
    EXPECT_EQ(engine_->m_pipelineSlots[5].isRefer, from != 22);
    // Index 799 is the last of the 800 floats answered, so a shorter copy would show.
    EXPECT_EQ(SpkEmbeddingBuffer()[799], c.ok ? 0.25f : -1.0f) << "a failure leaves the buffer";
  }
}

// Slot 18 gates the registry write: while its pipeline is empty the call only logs, and any text
// in it lets the state through.
TEST_F(Hooks, VisualAudioStateNeedsTheCameraPipeline) {
  LogCapture log;
  engine_->SetVisualAudioState(1);
  EXPECT_TRUE(log.has("Cameral visual audio is not support"));
  EXPECT_EQ(doubles_.client->log.count("SetRegInfo"), 0u);
  engine_->m_pipelineSlots[18].pipelineJson = "camera";
  engine_->SetVisualAudioState(1);
  EXPECT_EQ(doubles_.client->log.count(std::string("SetRegInfo ") + kVisualAudio + " state 1"),
            1u);
  engine_->SetCameraUseStatus(2);
  EXPECT_EQ(engine_->m_iCameraUseStatus, 2);
}

}  // namespace
}  // namespace micfx
