// The capture APO's process-wide instance list (who leads, what the engines
// are told, the leader flag of the light-effect meter), the instance level,
// the effects lists with their change event, and the endpoint notifications
// of both delivery paths, on CAPOAssistant with recording engines.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "APOAssistant.h"
#include "APOAssistantTesting.h"
#include "assistant_init.h"
#include "AudioProcessEngine.h"
#include "LogPrint.h"
#include "com_ref.h"
#include "platform/apo.h"
#include "platform/handle.h"
#include "test_root.h"

namespace {

using nlohmann::json;
using qktest::Ref;
using micfx::CAPOAssistant;
using micfx::CAPOAssistantTesting;

// The ids share one form and hold lower-case hex letters, which the volume test turns to upper
// case to check that matching ignores case. In SetUp's machine description kMic is the default
// capture endpoint and kSpeaker the default render endpoint.
const std::string kMic = "{0.0.1.00000000}.{5e1a0005-0000-4000-8000-000000000001}";
const std::string kOtherMic = "{0.0.1.00000000}.{5e1a0005-0000-4000-8000-000000000002}";
const std::string kSpeaker = "{0.0.0.00000000}.{5e1a0005-0000-4000-8000-000000000003}";
// The three effect ids are named in the order the APO lists them: the tests compare index 0, 1 and
// 2 with these constants.
const GUID kAec = {0x6F64ADBE, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};
const GUID kNs = {0x6F64ADBF, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};
const GUID kAgc = {0x6F64ADC0, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};

// Records the notifications an engine gets, named by its instance.
class NotifiedEngine : public micfx::AudioProcessEngine {
 public:
  // The journal is borrowed, not owned, so the vector must outlive the engine. Engines that share
  // one journal leave a single sequence across instances, which is how the tests check the order
  // of notifications.
  NotifiedEngine(std::string name, std::vector<std::string>* journal)
      : AudioProcessEngine("test", ""), name_(std::move(name)), journal_(journal) {}
  // A call with a null value leaves no entry. Type 3 is written as " master" and 4 as " slave";
  // another type becomes " other", so an unexpected notification breaks the exact comparisons. The
  // journal has no lock, so two threads must not notify at the same time.
  void Notify(int32_t type, int32_t* value) override {
    if (value) journal_->push_back(name_ + (type == 3 ? " master" : type == 4 ? " slave" : " other"));
  }

 private:
  std::string name_;
  std::vector<std::string>* journal_;
};

// Base of the three suites, which are aliases of this one class. Each test gets its own root
// directory with a machine.json and a captured log, while the instance list and the default
// capture id belong to the process and must be put back by the test that changes them.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown has to unset it before the object goes. It takes
    // the lock because an instance's worker may log while the test's thread reads.
    micfx::SetLogSink([this](const std::string& tag, int level, const std::string& line) {
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back("[" + tag + "] " + std::to_string(level) + " " + line);
    });
    // The position in the array matters: the volume test edits endpoints[2], the speaker, by
    // index. The -12 dB of kMic and the -6 dB of the speaker are the levels that test expects to
    // see at work.
    json m = {{"endpoints", json::array({{{"id", kMic}, {"state", 1}, {"volume", {{"level_db", -12.0}}}},
                                         {{"id", kOtherMic}, {"state", 1}},
                                         {{"id", kSpeaker},
                                          {"state", 1},
                                          {"volume", {{"level_db", -6.0}, {"mute", false}}}}})},
              {"defaults", {{"capture", {{"console", kMic}}}, {"render", {{"console", kSpeaker}}}}}};
    qktest::write_file(root_.path() + "/machine.json", m.dump());
    // A fatal failure in SetUp skips the test body, so an instance left behind by an earlier test
    // is reported here and does not distort the order and leader checks.
    ASSERT_TRUE(CAPOAssistantTesting::Listed().empty()) << "a test left instances listed";
  }
  void TearDown() override { micfx::SetLogSink(nullptr); }

  // Returns a copy made under the lock, so callers can walk or compare it while other threads go
  // on logging.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one. The lock is held
  // only inside lines(), so this must not be called with lock_ already taken, as std::mutex is not
  // recursive.
  size_t count(const std::string& part) {
    size_t n = 0;
    for (const std::string& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  void clearLines() {
    std::lock_guard<std::mutex> g(lock_);
    lines_.clear();
  }

  // The EXPECT checks do not stop the caller, so a failed lookup is reported but the test runs on
  // with whatever d holds.
  static void device(const std::string& id, Ref<IMMDevice>* d) {
    Ref<IMMDeviceEnumerator> e;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::kIid,
                               e.out_void()),
              S_OK);
    EXPECT_EQ(e->GetDevice(id.c_str(), d->out()), S_OK);
  }

  // The speaker as the echo reference, as the audio engine adds it.
  static void addReference(CAPOAssistant& a) {
    // The ASSERT macros return from this helper only, not from the test. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE, or they would go on without a reference.
    Ref<IMMDevice> d;
    device(kSpeaker, &d);
    Ref<IMMDeviceCollection> devices;
    ASSERT_EQ(platform::coreaudio::make_device_collection(&d.p, 1, devices.out()), S_OK);
    APOInitSystemEffects3 b{};
    b.APOInit.cbSize = sizeof b;
    b.pDeviceCollection = devices.p;
    // Two channels of 32-bit float in 4-byte containers at 48000 frames a second. The connection
    // below allows 480 frames, which is 480 / 48000 = 10 ms.
    UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0};
    Ref<IAudioMediaType> type;
    ASSERT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&f, type.out()), S_OK);
    APO_CONNECTION_DESCRIPTOR c{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, type.p, 0};
    ASSERT_EQ(a.AddAuxiliaryInput(1, sizeof b, reinterpret_cast<uint8_t*>(&b), &c), S_OK);
  }

  qktest::ScopedRoot root_;
  // Guards lines_, which the log sink fills from whichever thread logs.
  std::mutex lock_;
  std::vector<std::string> lines_;
};

using InstanceList = Fixture;

// Scripts of inserts and removes over named instances: the order of the
// list after each script, what the engines were told, and who carries the
// meter's leader flag.
TEST_F(InstanceList, OrderNotificationsAndLeaderFlag) {
  // One step of a script: the letter picks the instance, and insert false means remove.
  struct Op {
    char who;
    bool insert;
  };
  // The keys of levels decide which instances exist, and the scripts may name only those. told is
  // the exact sequence over all engines; leaders holds the letters of the instances with the flag,
  // in alphabetical order.
  struct Case {
    const char* name;
    std::map<char, int32_t> levels;
    bool light_ctr;
    std::vector<Op> ops;
    std::string order;  // first leads
    std::vector<std::string> told;
    std::string leaders;
  };
  // The lowest level leads and a tie goes to the newcomer. Traced for the promotion case:
  // inserting a gives "a master"; inserting b tells b at once and a at its next buffer, "b
  // master", "a slave"; removing b gives "b slave", then "a master" when a takes its role.
  const Case cases[] = {
      {"equal levels: the newest leads", {{'a', 1}, {'b', 1}}, false,
       {{'a', true}, {'b', true}}, "ba", {"a master", "b master", "a slave"}, ""},
      {"the newest leader alone carries the flag", {{'a', 1}, {'b', 1}}, true,
       {{'a', true}, {'b', true}}, "ba", {"a master", "b master", "a slave"}, "b"},
      {"RAW leads whatever the order", {{'r', 0}, {'d', 1}}, false,
       {{'r', true}, {'d', true}}, "rd", {"r master"}, ""},
      {"another microphone never leads over level 1", {{'d', 1}, {'o', 2}}, true,
       {{'d', true}, {'o', true}}, "do", {"d master"}, "d"},
      {"a lower level joining first demotes the leader", {{'o', 2}, {'d', 1}}, true,
       {{'o', true}, {'d', true}}, "do", {"o master", "d master", "o slave"}, "d"},
      {"SPEECH on the default microphone is never listed", {{'s', -1}}, true, {{'s', true}}, "", {}, ""},
      {"removing the leader promotes the next, flag even without light_ctr", {{'a', 1}, {'b', 1}}, false,
       {{'a', true}, {'b', true}, {'b', false}}, "a", {"a master", "b master", "a slave", "b slave", "a master"}, "a"},
      {"removing a follower tells only it", {{'a', 1}, {'b', 1}}, true,
       {{'a', true}, {'b', true}, {'a', false}}, "b", {"a master", "b master", "a slave", "a slave"}, "b"},
      {"a second insert changes nothing", {{'a', 1}}, false, {{'a', true}, {'a', true}}, "a", {"a master"}, ""},
      {"removing an unlisted instance changes nothing", {{'a', 1}, {'b', 1}}, false,
       {{'a', true}, {'b', false}}, "a", {"a master"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before apos so that it is destroyed after the engines that write to it.
    std::vector<std::string> told;
    std::map<char, std::unique_ptr<CAPOAssistant>> apos;
    for (const auto& [who, level] : c.levels) {
      auto& a = apos[who] = std::make_unique<CAPOAssistant>();
      CAPOAssistantTesting::SetLevel(*a, level);
      // Set before the inserts, because the flag is given out as the list changes: with equal
      // levels, b ends up carrying it with light_ctr and nobody does without.
      CAPOAssistantTesting::Config(*a).light_ctr = c.light_ctr;
      CAPOAssistantTesting::SetEngine(*a, std::make_shared<NotifiedEngine>(std::string(1, who), &told));
    }
    for (const Op& op : c.ops) {
      if (op.insert)
        CAPOAssistantTesting::Insert(*apos[op.who]);
      else
        CAPOAssistantTesting::Remove(*apos[op.who]);
      // Each stream's next buffer: a change another instance made reaches
      // the engine only on its own stream's thread.
      for (const auto& [who, a] : apos) CAPOAssistantTesting::TakePostedRole(*a);
    }
    // Listed() gives pointers in list order, which the inner loop turns back into letters. An
    // instance with level -1 is never found there, so its order stays empty.
    std::string order, leaders;
    for (CAPOAssistant* listed : CAPOAssistantTesting::Listed())
      for (const auto& [who, a] : apos)
        if (a.get() == listed) order += who;
    for (const auto& [who, a] : apos)
      if (a->Leader()) leaders += who;
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(leaders, c.leaders);
    // The list is shared by the process and holds plain pointers, so every instance leaves it
    // before apos is destroyed at the end of the round. This comes after the checks because
    // removing a listed instance adds to told.
    for (const auto& [who, a] : apos) CAPOAssistantTesting::Remove(*a);
    ASSERT_TRUE(CAPOAssistantTesting::Listed().empty());
  }
}

// Another instance's insert or remove may come while this stream runs a
// buffer on its own thread: the engine hears of it only when the stream
// takes it, and a later change replaces one not yet taken.
TEST_F(InstanceList, AnotherInstancesChangeWaitsForTheStreamsOwnThread) {
  std::vector<std::string> told;
  CAPOAssistant a, b;
  // Pairs of pointers let the loop work on a and b themselves.
  for (auto [apo, name] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
    CAPOAssistantTesting::SetLevel(*apo, 1);
    CAPOAssistantTesting::SetEngine(*apo, std::make_shared<NotifiedEngine>(name, &told));
  }
  CAPOAssistantTesting::Insert(a);
  CAPOAssistantTesting::Insert(b);
  EXPECT_EQ(told, (std::vector<std::string>{"a master", "b master"})) << "a is told at its next buffer";
  // Tells b at once that it no longer leads and posts the lead to a, replacing the demotion that a
  // has not taken yet.
  CAPOAssistantTesting::Remove(b);
  CAPOAssistantTesting::TakePostedRole(a);
  // The second take finds nothing, because taking a posted role uses it up; otherwise "a master"
  // would be recorded twice.
  CAPOAssistantTesting::TakePostedRole(a);
  EXPECT_EQ(told, (std::vector<std::string>{"a master", "b master", "b slave", "a master"}))
      << "a leads again before it took the demotion: it is told once, that it leads";
  CAPOAssistantTesting::Remove(a);
}

// The raw engine's callback, on the stream's thread with every buffer:
// nothing while the list agrees with it; a change is made by the instance's
// worker, once however many buffers ask before it is made, and the engine
// hears of its role on its own thread only (the worker tells it nothing).
TEST_F(InstanceList, TheRawSwitchMovesTheInstanceThroughItsWorker) {
  std::vector<std::string> told;
  CAPOAssistant a;
  APOInitSystemEffects b{};
  b.APOInit.cbSize = sizeof b;
  ASSERT_EQ(a.Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b)), S_OK);
  UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0};
  Ref<IAudioMediaType> type;
  ASSERT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&f, type.out()), S_OK);
  APO_CONNECTION_DESCRIPTOR d{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, type.p, 0};
  APO_CONNECTION_DESCRIPTOR* ds[] = {&d};
  // The same descriptor serves as input and output. The lock is what starts the worker, and
  // without the worker the raw switch below could not be carried out.
  ASSERT_EQ(a.LockForProcess(1, ds, 1, ds), S_OK);
  ASSERT_TRUE(CAPOAssistantTesting::ChoresRunning(a));
  // Installed after the lock, so the journal starts empty and its first entry comes from the
  // Insert below.
  CAPOAssistantTesting::SetEngine(a, std::make_shared<NotifiedEngine>("a", &told));
  // Level 0 is what RAW on the default microphone gets, the case in which an instance leads.
  CAPOAssistantTesting::SetLevel(a, 0);
  CAPOAssistantTesting::Insert(a);  // as the lock does with an engine
  EXPECT_EQ(told, std::vector<std::string>{"a master"});
  clearLines();
  // Three calls stand for three buffers in a row that carry the same wish, so a request repeated
  // per buffer would show up as a count above 1.
  const auto buffers = [&](bool wanted) {
    for (int i = 0; i < 3; ++i) a.HandleLevelChanged(&wanted);
  };
  buffers(true);
  EXPECT_EQ(count("HandleLevelChanged"), 0u) << "listed already";
  // Out comes first because the instance starts out listed; each round then asks for the opposite
  // of what the list holds.
  for (const bool wanted : {false, true}) {
    SCOPED_TRACE(wanted ? "back in" : "out");
    const size_t before = told.size();
    buffers(wanted);
    EXPECT_EQ(count(wanted ? "HandleLevelChanged: InsertAPO" : "HandleLevelChanged: RemoveAPO"), 1u);
    // The list changes on the worker, so it may be read only after the worker has finished;
    // checking earlier would race with it.
    ASSERT_TRUE(CAPOAssistantTesting::WaitChores(a));
    EXPECT_EQ(CAPOAssistantTesting::Listed(), wanted ? std::vector<CAPOAssistant*>{&a} : std::vector<CAPOAssistant*>{});
    EXPECT_EQ(told.size(), before) << "the worker tells the engine nothing";
    CAPOAssistantTesting::TakePostedRole(a);
    ASSERT_EQ(told.size(), before + 1);
    EXPECT_EQ(told.back(), wanted ? "a master" : "a slave") << "taken on the stream's thread";
    buffers(wanted);
    // The log is not cleared between rounds, so the count adds up: 1 after the removal, 2 after
    // the insert that follows.
    EXPECT_EQ(count("HandleLevelChanged"), wanted ? 2u : 1u) << "nothing more once the list agrees";
  }
  // Unlocking takes the instance off the list, so no Remove is needed before it is destroyed.
  a.UnlockForProcess();
  EXPECT_TRUE(CAPOAssistantTesting::Listed().empty());
}

TEST_F(InstanceList, LinesOfRepeatsUnlistedRemovalsAndMissingEngines) {
  std::vector<std::string> told;
  // The instance called none gets level 0 and no engine, so it goes ahead of a at level 1; b has
  // an engine but is never inserted.
  CAPOAssistant a, b, none;
  CAPOAssistantTesting::SetLevel(a, 1);
  CAPOAssistantTesting::SetLevel(b, 1);
  CAPOAssistantTesting::SetLevel(none, 0);
  CAPOAssistantTesting::SetEngine(a, std::make_shared<NotifiedEngine>("a", &told));
  CAPOAssistantTesting::SetEngine(b, std::make_shared<NotifiedEngine>("b", &told));
  // The log's %p: the pointer's low 32 bits in decimal.
  const auto hex = [](const void* p) { return std::to_string(uint32_t(reinterpret_cast<uintptr_t>(p))); };
  CAPOAssistantTesting::Insert(a);
  clearLines();
  CAPOAssistantTesting::Insert(a);
  // The whole log is compared, so a repeated insert must write this line and nothing else.
  EXPECT_EQ(lines(), std::vector<std::string>{"[GLOBAL] 9 APO [" + hex(&a) + "] already exist..."});
  clearLines();
  CAPOAssistantTesting::Remove(b);
  EXPECT_TRUE(lines().empty());
  // The instance without an engine leads: both notifications it cannot
  // pass on are logged instead; the list still changes.
  CAPOAssistantTesting::Insert(none);
  EXPECT_EQ(count("[CAPOAssistant] 7 [" + hex(&none) + "] m_processEngine is nullptr"), 1u);
  EXPECT_EQ(CAPOAssistantTesting::Listed(), (std::vector<CAPOAssistant*>{&none, &a}));
  // Leaving the list brings a second notification that has no engine to go to, which raises the
  // count to 2. The list still holds a, hence the 1 in the erase line.
  CAPOAssistantTesting::Remove(none);
  EXPECT_EQ(count("[CAPOAssistant] 7 [" + hex(&none) + "] m_processEngine is nullptr"), 2u);
  EXPECT_EQ(count("[GLOBAL] 9 erase APO [" + hex(&none) + "], now apo numbers:[1]..."), 1u);
  // a, demoted and promoted again before its stream's next buffer, is told
  // once that it leads.
  CAPOAssistantTesting::TakePostedRole(a);
  EXPECT_EQ(told, (std::vector<std::string>{"a master", "a master"}));
  CAPOAssistantTesting::Remove(a);
}

// The level by endpoint and mode, computed once from the default capture
// endpoint known at that moment.
TEST_F(InstanceList, LevelFollowsTheDefaultEndpointAndMode) {
  struct Case {
    const char* name;
    std::string endpoint, default_id;
    GUID mode;
    int32_t level;
  };
  // These are the numbers that order the list: -1 keeps an instance out, and of the rest the lower
  // leads. MEDIA on the default microphone gets 2, the same as a stream on another microphone.
  const Case cases[] = {
      {"SPEECH on the default", kMic, kMic, AUDIO_SIGNALPROCESSINGMODE_SPEECH, -1},
      {"RAW on the default", kMic, kMic, AUDIO_SIGNALPROCESSINGMODE_RAW, 0},
      {"DEFAULT on the default", kMic, kMic, AUDIO_SIGNALPROCESSINGMODE_DEFAULT, 1},
      {"COMMUNICATIONS on the default", kMic, kMic, AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, 1},
      {"MEDIA on the default", kMic, kMic, AUDIO_SIGNALPROCESSINGMODE_MEDIA, 2},
      {"RAW elsewhere", kOtherMic, kMic, AUDIO_SIGNALPROCESSINGMODE_RAW, 2},
      {"SPEECH elsewhere", kOtherMic, kMic, AUDIO_SIGNALPROCESSINGMODE_SPEECH, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAPOAssistant a;
    ASSERT_EQ(micfx::testing::Init80(a, c.endpoint, c.mode), S_OK);
    // Set after Init80 and followed by UpdateLevel, so the level checked is the one worked out
    // from this id. The id is shared by the process and is cleared again in the same round.
    micfx::SetDefaultCaptureDeviceId(c.default_id);
    a.UpdateLevel();
    EXPECT_EQ(a.Level(), c.level);
    micfx::SetDefaultCaptureDeviceId("");
    a.UpdateLevel();
    EXPECT_EQ(a.Level(), 2) << "cannot be told";
  }
}

using Effects = Fixture;

TEST_F(Effects, RawListsNothingOtherModesTheThreeFixedEffects) {
  for (const GUID& mode : {AUDIO_SIGNALPROCESSINGMODE_RAW, AUDIO_SIGNALPROCESSINGMODE_DEFAULT,
                           AUDIO_SIGNALPROCESSINGMODE_SPEECH}) {
    const bool raw = mode == AUDIO_SIGNALPROCESSINGMODE_RAW;
    SCOPED_TRACE(raw ? "RAW" : "other");
    CAPOAssistant a;
    ASSERT_EQ(micfx::testing::Init80(a, kMic, mode), S_OK);
    GUID* ids = nullptr;
    // Starts at 7 so that a call that succeeds without writing the count is noticed, in RAW as
    // well, where 0 is expected.
    uint32_t n = 7;
    ASSERT_EQ(a.GetEffectsList(&ids, &n, nullptr), S_OK);
    AUDIO_SYSTEMEFFECT* effects = nullptr;
    uint32_t m = 7;
    ASSERT_EQ(a.GetControllableSystemEffectsList(&effects, &m, nullptr), S_OK);
    if (raw) {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(ids, nullptr);
      EXPECT_EQ(m, 0u);
      EXPECT_EQ(effects, nullptr);
      continue;
    }
    ASSERT_EQ(n, 3u);
    EXPECT_TRUE(ids[0] == kAec && ids[1] == kNs && ids[2] == kAgc);
    ASSERT_EQ(m, 3u);
    // The starting states in list order: the first two effects are on and the third is off. The
    // event test below relies on them to tell a new state from the current one.
    const AUDIO_SYSTEMEFFECT_STATE states[] = {AUDIO_SYSTEMEFFECT_STATE_ON, AUDIO_SYSTEMEFFECT_STATE_ON,
                                               AUDIO_SYSTEMEFFECT_STATE_OFF};
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(effects[i].id == ids[i]);
      EXPECT_EQ(effects[i].canSetState, 0) << i;
      EXPECT_EQ(effects[i].state, states[i]) << i;
    }
    // Both arrays are handed over to the caller, who frees them with CoTaskMemFree. In RAW both
    // pointers are null, so the early continue leaks nothing.
    CoTaskMemFree(ids);
    CoTaskMemFree(effects);
  }
  // The null checks also hold for an instance that was never initialized.
  CAPOAssistant a;
  uint32_t n = 0;
  GUID* ids = nullptr;
  AUDIO_SYSTEMEFFECT* effects = nullptr;
  EXPECT_EQ(a.GetEffectsList(nullptr, &n, nullptr), E_POINTER);
  EXPECT_EQ(a.GetEffectsList(&ids, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(a.GetControllableSystemEffectsList(&effects, nullptr, nullptr), E_POINTER);
}

// A new state signals the event last handed in, once; the same state, an
// unknown id or an event given up signal nothing.
TEST_F(Effects, ANewStateSignalsTheLatestEventOnce) {
  CAPOAssistant a;
  ASSERT_EQ(micfx::testing::Init80(a, kMic, AUDIO_SIGNALPROCESSINGMODE_DEFAULT), S_OK);
  HANDLE first = platform::handle::make_event(false);
  HANDLE second = platform::handle::make_event(false);
  // A wait of 0 only polls. It also uses up the signal: the step after a signalled one expects
  // false without any reset between them.
  auto signalled = [](HANDLE h) { return platform::handle::event_of(h)->wait(0) == platform::ipc::kWaitObject0; };
  GUID* ids = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(a.GetEffectsList(&ids, &n, first), S_OK);
  CoTaskMemFree(ids);
  // The APO's duplicate outlives the caller's handle.
  platform::handle::close(first);
  struct Step {
    const char* name;
    GUID id;
    AUDIO_SYSTEMEFFECT_STATE state;
    bool signals;
  };
  AUDIO_SYSTEMEFFECT* effects = nullptr;
  // Either list call can hand in an event, and the latest replaces the one before, so from here on
  // second is the one to be signalled.
  ASSERT_EQ(a.GetControllableSystemEffectsList(&effects, &n, second), S_OK);
  CoTaskMemFree(effects);
  // The steps build on each other. kAec starts on, so ON is no change, OFF signals and OFF again
  // does not; kAgc starts off, so ON signals. The unknown id still returns S_OK.
  const Step steps[] = {
      {"the current state", kAec, AUDIO_SYSTEMEFFECT_STATE_ON, false},
      {"a new state", kAec, AUDIO_SYSTEMEFFECT_STATE_OFF, true},
      {"the same again", kAec, AUDIO_SYSTEMEFFECT_STATE_OFF, false},
      {"gain control on", kAgc, AUDIO_SYSTEMEFFECT_STATE_ON, true},
      {"an unknown id", AUDIO_SIGNALPROCESSINGMODE_RAW, AUDIO_SYSTEMEFFECT_STATE_OFF, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(a.SetAudioSystemEffectState(s.id, s.state), S_OK);
    EXPECT_EQ(signalled(second), s.signals);
  }
  ASSERT_EQ(a.GetControllableSystemEffectsList(&effects, &n, second), S_OK);
  EXPECT_EQ(effects[0].state, AUDIO_SYSTEMEFFECT_STATE_OFF);
  EXPECT_EQ(effects[2].state, AUDIO_SYSTEMEFFECT_STATE_ON);
  CoTaskMemFree(effects);
  // Asked without an event: the one held is given up.
  ASSERT_EQ(a.GetEffectsList(&ids, &n, nullptr), S_OK);
  CoTaskMemFree(ids);
  // kNs is still on, so this is a real change; the silence shows that the event was given up, not
  // that the state stayed the same.
  EXPECT_EQ(a.SetAudioSystemEffectState(kNs, AUDIO_SYSTEMEFFECT_STATE_OFF), S_OK);
  EXPECT_FALSE(signalled(second));
  platform::handle::close(second);
}

using Notifications = Fixture;

TEST_F(Notifications, ThreeDescriptorsOfTheMicrophoneAndTheReferenceVolumeOnceAdded) {
  CAPOAssistant a;
  ASSERT_EQ(micfx::testing::Init80(a, kMic, AUDIO_SIGNALPROCESSINGMODE_DEFAULT), S_OK);
  // The expected order by index. The fourth entry counts only once a reference is added, and it is
  // the one that names the speaker.
  const APO_NOTIFICATION_TYPE want[] = {APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME,
                                        APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE,
                                        APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE,
                                        APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME};
  // Both rounds use the same instance, so the round without a reference has to come first.
  for (const bool reference : {false, true}) {
    SCOPED_TRACE(reference ? "with reference" : "without");
    if (reference) { ASSERT_NO_FATAL_FAILURE(addReference(a)); }
    APO_NOTIFICATION_DESCRIPTOR* d = nullptr;
    DWORD n = 0;
    ASSERT_EQ(a.GetApoNotificationRegistrationInfo(&d, &n), S_OK);
    ASSERT_EQ(n, reference ? 4u : 3u);
    for (DWORD i = 0; i < n; ++i) {
      EXPECT_EQ(d[i].type, want[i]) << i;
      // The device is read through the volume member whatever the type, which works because each
      // variant of the descriptor begins with its device pointer.
      IMMDevice* dev = d[i].audioEndpointVolume.device;
      ASSERT_NE(dev, nullptr);
      char* id = nullptr;
      ASSERT_EQ(dev->GetId(&id), S_OK);
      EXPECT_EQ(std::string(id), i == 3 ? kSpeaker : kMic) << i;
      CoTaskMemFree(id);
      // The caller owns one reference per descriptor as well as the array, so each device is
      // released here and the array is freed after the loop.
      dev->Release();
    }
    EXPECT_TRUE(d[1].audioSystemEffectsPropertyChange.propertyStoreContext ==
                GUID({0x12325C6D, 0x6D93, 0x4AB3, {0xBF, 0xF6, 0xD0, 0x49, 0x68, 0xD3, 0x61, 0xDD}}));
    CoTaskMemFree(d);
  }
}

// The capture level is read from the endpoint itself; the render level is
// the notification's, held at 0 while the endpoint is muted and the stream
// has an engine. Ids match whatever their letters' case.
TEST_F(Notifications, VolumeNotificationsUpdateTheLevelsTheEngineReads) {
  struct Case {
    const char* name;
    bool engine, muted;
    float render;
  };
  const Case cases[] = {
      {"no engine, muted", false, true, 40.0f},
      {"engine, not muted", true, false, 40.0f},
      {"engine, muted", true, true, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json m = json::parse(qktest::read_file(root_.path() + "/machine.json"));
    // The mute state is written to the endpoint before the instance exists, and the notification
    // below carries the same value, so the two sources agree.
    m["endpoints"][2]["volume"]["mute"] = c.muted;
    qktest::write_file(root_.path() + "/machine.json", m.dump());
    CAPOAssistant a;
    ASSERT_EQ(micfx::testing::Init80(a, kMic, AUDIO_SIGNALPROCESSINGMODE_DEFAULT), S_OK);
    ASSERT_NO_FATAL_FAILURE(addReference(a));
    if (c.engine) CAPOAssistantTesting::SetEngine(a, std::make_shared<micfx::AudioProcessEngine>("test", ""));
    clearLines();
    // The capture endpoint, named in upper case.
    std::string upper = kMic;
    // The cast keeps the argument in the range toupper accepts, since a plain char may be
    // negative.
    for (char& ch : upper) ch = char(std::toupper(uint8_t(ch)));
    Ref<IMMDevice> mic;
    device(upper, &mic);
    // The payload stays zeroed for the capture notification, so the -12 dB below can only have
    // come from the endpoint.
    AUDIO_VOLUME_NOTIFICATION_DATA data{};
    APO_NOTIFICATION n{};
    n.type = APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME;
    n.audioEndpointVolumeChange = {mic.p, &data};
    a.HandleNotification(&n);
    EXPECT_FLOAT_EQ(a.CaptureMasterLevelDb(), -12.0f);
    // The level as a linear factor: 10^(-12 / 20) = 0.2512.
    EXPECT_NEAR(a.CaptureMasterScalar(), 0.2512f, 1e-3);
    Ref<IMMDevice> speaker;
    device(kSpeaker, &speaker);
    // The render level is kept on a scale of 0 to 100, so 0.4 is read back as 40 unless the mute
    // holds it at 0.
    data.fMasterVolume = 0.4f;
    data.bMuted = c.muted;
    n.audioEndpointVolumeChange = {speaker.p, &data};
    a.HandleNotification(&n);
    EXPECT_FLOAT_EQ(a.RenderMasterLevelScalar(), c.render);
    EXPECT_EQ(count("reset renderMasterLevelScalar to 0"), c.engine && c.muted ? 1u : 0u);
    // The algorithm set no level yet: the user's -6 dB stops it setting any.
    EXPECT_EQ(count("[CAPOAssistant] 5 stop set render level in system callback..."), c.engine ? 1u : 0u);
    // 1.5 would be 150 on that scale, and a value out of range is stored as 0, not cut to 100.
    data.fMasterVolume = 1.5f;
    a.HandleNotification(&n);
    EXPECT_FLOAT_EQ(a.RenderMasterLevelScalar(), 0.0f) << "outside 0..100";
    EXPECT_EQ(count("stop set render level"), c.engine ? 1u : 0u) << "once stopped, not read again";
    for (const APO_NOTIFICATION_TYPE t :
         {APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE, APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE}) {
      APO_NOTIFICATION p{};
      p.type = t;
      a.HandleNotification(&p);
    }
    EXPECT_EQ(count("APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE recived"), 1u);
    EXPECT_EQ(count("APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE recived"), 1u);
    // A null notification is logged and otherwise ignored.
    a.HandleNotification(nullptr);
    EXPECT_EQ(count("apoNotification is nullptr"), 1u);
  }
}

TEST_F(Notifications, OnlyACaptureMultimediaDefaultChangesTheDefaultId) {
  struct Case {
    const char* name;
    EDataFlow flow;
    ERole role;
    const char* id;
    bool taken;
  };
  const Case cases[] = {
      {"capture multimedia", eCapture, eMultimedia, "new-mic", true},
      {"capture console", eCapture, eConsole, "new-mic", false},
      {"render multimedia", eRender, eMultimedia, "new-mic", false},
      {"no id", eCapture, eMultimedia, nullptr, false},
  };
  CAPOAssistant a;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, so an id taken in one round cannot pass for the result of the next.
    micfx::SetDefaultCaptureDeviceId("old-mic");
    clearLines();
    EXPECT_EQ(a.OnDefaultDeviceChanged(c.flow, c.role, c.id), S_OK);
    EXPECT_EQ(micfx::DefaultCaptureDeviceId(), c.taken ? "new-mic" : "old-mic");
    // Each call is logged, taken or not. In a captured line the tag's bracket is followed by the
    // level number, so the "]" searched for here belongs to the message itself.
    EXPECT_EQ(count("] OnDefaultDeviceChanged"), 1u);
    EXPECT_EQ(count("OnDefaultDeviceChanged g_pwstrDefaultDeviceId_apo = new-mic"), c.taken ? 1u : 0u);
  }
  // The default id outlives the fixture, so it is cleared for the tests that follow.
  micfx::SetDefaultCaptureDeviceId("");
}

}  // namespace
