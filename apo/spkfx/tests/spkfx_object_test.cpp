// The downlink APO object in process: its lifecycle on a simulated render
// endpoint, its real-time decision against recording stand-ins of the task
// functions, and its polling against a scripted service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DownlinkLog.h"
#include "QKTaskManager.h"
#include "QorvakSpkFx.h"
#include "VoxpipeApi.h"
#include "alloc_counter.h"
#include "com_ref.h"
#include "platform/handle.h"
#include "platform/log_writer.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/rpc.h"
#include "test_env.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qktest::Ref;
using spkfx::CQorvakSpkFx;
using Clock = std::chrono::steady_clock;

// The one endpoint of these tests. The same text goes into machine.json, into GetDevice, and comes
// back in the requests' "endpoint" and in the dump file names, so changing it here changes all of
// them together.
const std::string kSpeaker = "{0.0.0.00000000}.{5e1a0005-0000-4000-8000-000000000001}";
// The text form in which a request's "processing_mode" names a DEFAULT stream; the tests compare
// it letter for letter.
const std::string kDefaultText = "{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}";
const std::string kRawText = "{9E90EA20-B493-4FD1-A1A8-7E1361A956CF}";

// ---- Recording stand-ins of the task functions ----

// What the stand-in task was asked; its sync form writes the input times
// -1, its async form hands back the last block written times 0.5 after one
// block of zeros, so a processed buffer is told from a passed one and the
// two paths from each other.
struct FakeTask {
  std::mutex mu;
  int channels = 0, rate = 0;
  // stops counts just the stop_task calls made with now set. reads decides whether a read is the
  // first one, which hands back zeros.
  int process_calls = 0, writes = 0, reads = 0, stops = 0;
  // The latest block alone: a write replaces it instead of queueing behind it, and stop_task
  // empties it.
  std::vector<float> written;
  bool dumps = false;
};
FakeTask g_task;
std::atomic<int> g_gets{0}, g_releases{0};
// What the task source lends at the next lock; null stands for an engine that has no task to give.
// The release callback compares against it, so a test sets it before the lock and leaves it alone
// until the task is back.
void* g_lent = nullptr;

// Points the shared function table at the fakes. They capture nothing and ignore the task handle
// they are given: whatever they record goes to g_task, so two tasks alive at once could not be
// told apart.
void BindFakes() {
  spkfx::VoxpipeApi& v = spkfx::Voxpipe();
  v.set_channels = [](void*, int c) { g_task.channels = c; };
  v.set_samplerate = [](void*, int r) { g_task.rate = r; };
  v.set_dump_audio_dir = [](void*, const char*) {};
  v.set_enable_dump_audio = [](void*, bool on) { g_task.dumps = on; };
  // Emptying written means that a read after a stop yields zeros until the next write, whatever
  // was queued before.
  v.stop_task = [](void*, bool now) {
    if (now) ++g_task.stops;
    g_task.written.clear();
    return true;
  };
  // The sync form gets no far-end signal, which the two expectations pin down. Negation is exact
  // in float, so a test can compare a whole processed buffer with ==: 0.001 in gives exactly
  // -0.001 out.
  v.audio_process_float = [](void*, const float* in, size_t n, const float* far, size_t farN, float* out) {
    EXPECT_EQ(far, nullptr);
    EXPECT_EQ(farN, 0u);
    ++g_task.process_calls;
    for (size_t i = 0; i < n; ++i) out[i] = -in[i];
    return int(n);
  };
  v.write_audio = [](void*, const float* in, size_t n) {
    ++g_task.writes;
    g_task.written.assign(in, in + n);
    return true;
  };
  // The first read is all zeros; later ones give half of the last written block, so 0.002 written
  // reads as 0.001. A read longer than that block is filled up with zeros instead of running past
  // its end.
  v.read_buffer = [](void*, float* out, size_t n, void*, bool pad) -> int {
    EXPECT_TRUE(pad);
    const bool first = g_task.reads++ == 0;
    for (size_t i = 0; i < n; ++i) out[i] = first || i >= g_task.written.size() ? 0.0f : 0.5f * g_task.written[i];
    return int(n);
  };
}

// ---- A logging service as the audio engine hands one over ----

struct LoggingService final : platform::com::Unknown<LoggingService, IAudioProcessingObjectLoggingService> {
  // Records the level and the formatted text as one string, such as "1 text". vsnprintf cuts a
  // message off at 511 characters and always terminates it.
  void ApoLog(APO_LOG_LEVEL level, const char* format, ...) override {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    lines.push_back(std::to_string(int(level)) + " " + text);
  }
  std::vector<std::string> lines;
};
struct Provider final : platform::com::Unknown<Provider, IServiceProvider> {
  // Answers for the logging service id alone. QueryInterface adds a reference for the caller, so
  // the object under test owns what it receives and has to release it.
  HRESULT QueryService(REFGUID service, REFIID riid, void** ppv) override {
    if (!(service == SID_AudioProcessingObjectLoggingService)) return E_NOINTERFACE;
    return log->QueryInterface(riid, ppv);
  }
  // Borrowed: this object neither adds a reference nor releases one. It has to be set before
  // anything asks for the service, and the service has to outlive that use.
  IAudioProcessingObjectLoggingService* log = nullptr;
};

// A 32-bit float type in 4-byte containers. The caller owns the one reference returned; if the
// creation fails, the test is marked as failed but carries on with whatever m holds, which starts
// as null.
IAudioMediaType* Media(uint32_t channels, float rate) {
  UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, channels, 4, 32, rate, 0};
  IAudioMediaType* m = nullptr;
  EXPECT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&f, &m), S_OK);
  return m;
}

// The content is pasted in as raw JSON, not quoted, so it must be a valid JSON value itself:
// "null" gives {"Content":null,"Header":...}.
std::string Envelope(const std::string& content) {
  return R"({"Content":)" + content +
         R"(,"Header":{"method":"response","qorvak_rpc_protocol":"RPC/2.1","status":"OK"}})";
}

// A test usually starts the service, makes an instance, and takes it through Init88, Lock, Process
// and UnlockForProcess. The service's handler and the test body meet in requests_, mode_ and
// process_, which mu_ guards. A request that was seen is not yet an answer in use: WaitRequests
// tells of the first, WaitPublished of the second, and a test that depends on the answer needs
// both.
class SpkFx : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QORVAK_RUNTIME_DIR", root_.path() + "/run");
    // Has to be on disk before the enumerator is asked for kSpeaker further down, since it
    // declares that endpoint.
    qktest::write_file(root_.path() + "/machine.json",
                       R"({"endpoints": [{"id": ")" + kSpeaker + R"(", "flow": "render", "state": 1}]})");
    fs::create_directories(platform::native_path("C:/QorvakTest"));
    spkfx::DownlinkTraceLog().CloseForTesting();
    spkfx::SetDownlinkLogEnabled(true);
    // FakeTask holds a mutex and so cannot be assigned a fresh value. Destroying it and building
    // it again in place resets every counter and the stored block, which is fine only while no
    // instance from an earlier test still uses it.
    g_task.~FakeTask();
    new (&g_task) FakeTask;
    g_gets = 0;
    g_releases = 0;
    BindFakes();
    spkfx::QKTaskManager::SetSource(
        [](uint32_t, int, bool, const std::string&) -> void* {
          // Counted before the answer is known, so a call that gets a null task counts too.
          ++g_gets;
          return g_lent;
        },
        [](void* t) {
          // The task handed back must be the very one that was lent; the counters alone would not
          // notice a wrong pointer.
          EXPECT_EQ(t, g_lent);
          ++g_releases;
        });
    // Set anew for each test, because one of them changes it to null.
    g_lent = &g_task;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::kIid,
                               enumerator_.out_void()),
              S_OK);
    ASSERT_EQ(enumerator_->GetDevice(kSpeaker.c_str(), device_.out()), S_OK);
    ASSERT_EQ(platform::coreaudio::make_device_collection(&device_.p, 1, devices_.out()), S_OK);
  }
  void TearDown() override {
    // The server has to go first. Its handler uses mu_, cv_ and requests_, which are declared
    // after server_ and would therefore be destroyed before it if this were left to the fixture's
    // destructor.
    server_.reset();
    spkfx::QKTaskManager::SetSource(nullptr, nullptr);
    spkfx::Voxpipe() = {};
    spkfx::SetDownlinkLogEnabled(false);
    spkfx::DownlinkTraceLog().CloseForTesting();
  }

  // A new instance (the test holds the one reference).
  CQorvakSpkFx* Make() {
    // The void pointer holds an IQorvakSpkFx pointer, so it is cast back to that interface first
    // and then down to the class. With several base interfaces, a direct cast from void could give
    // the wrong address. A failed creation leaves p null, and null is what the caller then gets.
    void* p = nullptr;
    EXPECT_EQ(CQorvakSpkFx::create(nullptr, spkfx::IQorvakSpkFx::kIid, &p), S_OK);
    return static_cast<CQorvakSpkFx*>(static_cast<spkfx::IQorvakSpkFx*>(p));
  }
  // Initialises with the 88-byte block, the one of the larger two that carries the mode without a
  // service provider. The block lives on this stack frame, so the object can use it only during
  // the call.
  HRESULT Init88(CQorvakSpkFx* apo, const GUID& mode) {
    APOInitSystemEffects2 b{};
    b.APOInit.cbSize = sizeof b;
    b.pDeviceCollection = devices_.p;
    b.AudioProcessingMode = mode;
    return apo->Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b));
  }
  // One descriptor serves as both input and output, so the two sides always agree in format and in
  // the limit of 960 frames. The media type's reference is dropped as soon as the call returns,
  // and type_ is cleared so that it does not go on pointing at a released object.
  HRESULT Lock(CQorvakSpkFx* apo, uint32_t channels, float rate) {
    type_.p = Media(channels, rate);
    desc_ = {APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 960, type_.p, 0};
    APO_CONNECTION_DESCRIPTOR* ds[] = {&desc_};
    const HRESULT hr = apo->LockForProcess(1, ds, 1, ds);
    type_.p->Release();
    type_.p = nullptr;
    return hr;
  }
  // One buffer through APOProcess; the output's frame count and flags.
  std::pair<uint32_t, uint32_t> Process(CQorvakSpkFx* apo, const std::vector<float>& in, std::vector<float>& out,
                                        uint32_t frames, APO_BUFFER_FLAGS flags = BUFFER_VALID) {
    // Frames count per channel: 480 stereo frames take 960 floats, so both vectors must hold at
    // least frames times channels samples.
    APO_CONNECTION_PROPERTY pin{reinterpret_cast<uintptr_t>(in.data()), frames, flags,
                                APO_CONNECTION_PROPERTY_SIGNATURE};
    // The output starts with 0 frames and BUFFER_INVALID. A returned 480 and BUFFER_VALID were
    // therefore written by APOProcess, while an unchanged pair shows that it left the output
    // alone.
    APO_CONNECTION_PROPERTY pout{reinterpret_cast<uintptr_t>(out.data()), 0, BUFFER_INVALID,
                                 APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* pi[] = {&pin};
    APO_CONNECTION_PROPERTY* po[] = {&pout};
    apo->APOProcess(1, pi, 1, po);
    return {pout.u32ValidFrameCount, uint32_t(pout.u32BufferFlags)};
  }
  std::string Log() {
    // Flushed before the read, so that lines still waiting in the writer are in the text too.
    platform::logw::flush();
    return qktest::read_file(platform::native_path("C:/QorvakTest/QorvakSpkFx.log"));
  }
  // Answers the query thread has published: its line follows each one.
  size_t Published() { return size_t(qktest::count_of(Log(), "RpcQuery updated")); }
  // Waits until n answers are published, however late the thread runs.
  bool WaitPublished(size_t n) {
    return qktest::eventually([&] { return Published() >= n; });
  }

  // The scripted service: answers GetMode with mode_/process_ and records
  // every request.
  void Serve() {
    platform::rpc::Status st = 0;
    server_ = platform::rpc::Server::start(
        platform::rpc::endpoint_path(), platform::rpc::service_interface(),
        [this](char16_t* buf) {
          const std::string text = platform::rpc::decode_bytes(buf).value_or("?");
          std::string answer;
          {
            // Recording the request and choosing its answer happen under one lock, so a call to
            // Answer falls wholly before or wholly after them. A request recorded after Answer
            // returned is sure to get the new values.
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(text);
            answer = json::parse(text, nullptr, false).value("request", "") == "GetMode"
                         ? Envelope(json{{"mode", mode_}, {"apo_associated_process", process_}}.dump())
                         : Envelope("null");
          }
          // The waiting test may wake before the answer is encoded and sent. This is why a
          // recorded request alone does not prove that the object already acts on its answer.
          cv_.notify_all();
          platform::rpc::encode_bytes(answer, buf, platform::rpc::kMaxUnits);
        },
        &st);
    ASSERT_TRUE(server_) << st;
  }
  // Takes effect with the next GetMode request. What the object has already been told stays in
  // force until its poller asks again, about 2000 ms after the last time.
  void Answer(const std::string& mode, const std::string& process) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = mode;
    process_ = process;
  }
  // Waits (generously) until the service has seen n requests of a kind.
  std::vector<json> WaitRequests(const std::string& kind, size_t n, int timeout_ms = 20000) {
    std::unique_lock<std::mutex> lock(mu_);
    std::vector<json> found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      // The condition runs again at every wake-up and rebuilds the list from the start; without
      // clearing it first, earlier requests would be counted twice.
      found.clear();
      for (const std::string& r : requests_) {
        json j = json::parse(r, nullptr, false);
        if (j.value("request", "") == kind) found.push_back(j);
      }
      return found.size() >= n;
    });
    // May hold more than n entries, or fewer when the time ran out, in order of arrival. Callers
    // check the size before they index it.
    return found;
  }

  qktest::ScopedRoot root_;
  qktest::ScopedEnv env_;
  Ref<IMMDeviceEnumerator> enumerator_;
  Ref<IMMDevice> device_;
  Ref<IMMDeviceCollection> devices_;
  Ref<IAudioMediaType> type_;
  APO_CONNECTION_DESCRIPTOR desc_{};
  std::unique_ptr<platform::rpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::string mode_ = "enable", process_;
};

std::vector<float> Ramp(size_t n) {
  std::vector<float> x(n);
  // Runs from 0.001 up to 0.96 for 960 samples. No sample is zero, so a copy, a negated buffer and
  // an untouched or zeroed one all differ.
  for (size_t i = 0; i < n; ++i) x[i] = 0.001f * float(i + 1);
  return x;
}

// ---- Object and lifecycle ----

TEST_F(SpkFx, RegistrationAndInterfaces) {
  Ref<CQorvakSpkFx> apo;
  apo.p = Make();
  APO_REG_PROPERTIES* reg = nullptr;
  ASSERT_EQ(apo->GetRegistrationProperties(&reg), S_OK);
  EXPECT_EQ(reg->clsid, spkfx::CLSID_QorvakSpkFx);
  EXPECT_EQ(uint32_t(reg->Flags), 14u);
  EXPECT_EQ(reg->u32MaxInstances, 0xFFFFFFFFu);
  ASSERT_EQ(reg->u32NumAPOInterfaces, 1u);
  EXPECT_EQ(reg->iidAPOInterfaceList[0], spkfx::IQorvakSpkFx::kIid);
  // The properties were allocated for the caller, who frees them once the last field has been
  // read.
  CoTaskMemFree(reg);
  for (const IID& iid : {spkfx::IQorvakSpkFx::kIid, IAudioSystemEffects::kIid, IAudioSystemEffects2::kIid,
                         IAudioSystemEffects3::kIid, IMMNotificationClient::kIid,
                         IAudioProcessingObjectNotifications::kIid, IAudioProcessingObjectRT::kIid,
                         IAudioProcessingObject::kIid, IAudioProcessingObjectConfiguration::kIid}) {
    void* p = nullptr;
    EXPECT_EQ(apo->QueryInterface(iid, &p), S_OK) << platform::com::to_string(iid);
    // Each successful query adds a reference. Releasing it at once leaves the count where it was,
    // so the object still goes away with the test's own reference.
    if (p) static_cast<IUnknown*>(p)->Release();
  }
  // Aggregated: the inner unknown is handed out, and it answers for the rest.
  Provider outer;
  void* inner = nullptr;
  // COM lets an aggregated object be created only through IID_IUnknown. The outer object is a
  // local variable, so the inner one is released before this body ends.
  EXPECT_EQ(CQorvakSpkFx::create(&outer, IID_IUnknown, &inner), S_OK);
  ASSERT_NE(inner, nullptr);
  static_cast<IUnknown*>(inner)->Release();
  // Before Initialize there is no device to register for.
  APO_NOTIFICATION_DESCRIPTOR* d = nullptr;
  // Starts at 5 so that the 0 checked below must have been written by the failing call.
  DWORD n = 5;
  EXPECT_EQ(apo->GetApoNotificationRegistrationInfo(&d, &n), E_FAIL);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(n, 0u);
}

// Initialize picks the layout by the size it is passed, and the mode in that layout decides the
// mode name and the log line. Each case uses a new instance and checks the result, the name and
// the log together.
TEST_F(SpkFx, InitializeByBlockAndMode) {
  Ref<IMMDeviceCollection> empty;
  ASSERT_EQ(platform::coreaudio::make_device_collection(nullptr, 0, empty.out()), S_OK);
  LoggingService* service = nullptr;
  ASSERT_EQ(LoggingService::create(nullptr, IAudioProcessingObjectLoggingService::kIid,
                                   reinterpret_cast<void**>(&service)),
            S_OK);
  Provider* provider = nullptr;
  ASSERT_EQ(Provider::create(nullptr, IServiceProvider::kIid, reinterpret_cast<void**>(&provider)), S_OK);
  provider->log = service;

  struct Case {
    const char* name;
    int block;  // 80, 88, 56, or another size
    GUID mode;
    bool emptyCollection;
    HRESULT result;
    // Empty in two different situations: after a refused call, and for SPEECH, which is accepted
    // but has no name.
    const char* modeName;
    const char* line;  // the mode line, null: none
  };
  const GUID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  const Case cases[] = {
      {"80, empty collection", 80, AUDIO_SIGNALPROCESSINGMODE_DEFAULT, true, E_INVALIDARG, "", nullptr},
      {"80 DEFAULT", 80, AUDIO_SIGNALPROCESSINGMODE_DEFAULT, false, S_OK, "default", "AUDIO_SIGNALPROCESSINGMODE_DEFAULT"},
      {"88 RAW", 88, AUDIO_SIGNALPROCESSINGMODE_RAW, false, S_OK, "raw", "AUDIO_SINGALPROCESSINGMODE_RAW"},
      {"88 COMMUNICATIONS", 88, AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, false, S_OK, "comm",
       "AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS"},
      {"88 NOTIFICATION", 88, AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION, false, S_OK, "notify",
       "AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION"},
      {"88 SPEECH", 88, AUDIO_SIGNALPROCESSINGMODE_SPEECH, false, S_OK, "", nullptr},
      {"88 unknown mode", 88, unknown, false, E_INVALIDARG, "", nullptr},
      {"56 is DEFAULT", 56, AUDIO_SIGNALPROCESSINGMODE_RAW, false, S_OK, "default", "AUDIO_SIGNALPROCESSINGMODE_DEFAULT"},
      {"64 bytes", 64, AUDIO_SIGNALPROCESSINGMODE_DEFAULT, false, E_INVALIDARG, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the earlier log, since the checks below also demand that certain
    // lines are absent and a line from the case before would spoil them.
    fs::remove(platform::native_path("C:/QorvakTest/QorvakSpkFx.log"));
    spkfx::DownlinkTraceLog().CloseForTesting();
    spkfx::SetDownlinkLogEnabled(true);
    Ref<CQorvakSpkFx> apo;
    apo.p = Make();
    // Larger than the biggest block used, 88 bytes, and zeroed, so fields not set below read as
    // null. The size inside the block stays 0 too, which leaves the argument of Initialize as the
    // only size given.
    alignas(8) uint8_t block[96] = {};
    IMMDeviceCollection* collection = c.emptyCollection ? empty.p : devices_.p;
    if (c.block == 80) {
      auto* b = reinterpret_cast<APOInitSystemEffects3*>(block);
      b->pServiceProvider = provider;
      b->pDeviceCollection = collection;
      b->AudioProcessingMode = c.mode;
    } else if (c.block == 88) {
      auto* b = reinterpret_cast<APOInitSystemEffects2*>(block);
      b->pDeviceCollection = collection;
      b->AudioProcessingMode = c.mode;
    } else {
      // The 56- and 64-byte cases pass on the collection alone. The mode in their rows never
      // reaches the object, which is why the 56-byte row names RAW and still expects "default".
      reinterpret_cast<APOInitSystemEffects*>(block)->pDeviceCollection = collection;
    }
    EXPECT_EQ(apo->Initialize(uint32_t(c.block), block), c.result);
    EXPECT_EQ(apo->ModeName(), c.modeName);
    const std::string log = Log();
    if (c.line) {
      // The text before and the line break after pin the whole message, so a longer line that
      // merely contains the mode's name does not count.
      EXPECT_NE(log.find(std::string("): ") + c.line + "\n"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("Init S_OK") != std::string::npos, c.result == S_OK) << log;
    // Compares the characters, not the pointers. Just the SPEECH row gets here: it succeeds and
    // has an empty name.
    if (c.modeName == std::string() && c.result == S_OK) {
      EXPECT_EQ(log.find("AUDIO_SIG"), std::string::npos) << "SPEECH logs no mode line";
    }
  }
  Ref<CQorvakSpkFx> apo;
  apo.p = Make();
  EXPECT_EQ(apo->Initialize(4, nullptr), E_INVALIDARG);
  uint8_t one = 0;
  EXPECT_EQ(apo->Initialize(0, &one), E_INVALIDARG);
  // The provider goes first because it holds the service without a reference of its own.
  provider->Release();
  service->Release();
}

// Lock to unlock with a task and the scripted service: the task's shape,
// the forced rate, the poller's first request at once, the unlock's
// counter removal, and a quick unlock while the poller waits.
TEST_F(SpkFx, LockRunsOnePollerAndUnlockStopsItAtOnce) {
  Serve();
  struct Case {
    float rate;
    int taskRate;
    bool forced;
  };
  // The 96000 Hz stream is given a task at 48000 Hz and marked as forced; the other two keep their
  // rate. It has to stay last: the log is not emptied between the cases, so its "force" line would
  // otherwise be found in a case that must not have it.
  for (const Case c : {Case{48000.0f, 48000, false}, Case{44100.0f, 44100, false}, Case{96000.0f, 48000, true}}) {
    SCOPED_TRACE(c.rate);
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.clear();
    }
    Ref<CQorvakSpkFx> apo;
    apo.p = Make();
    ASSERT_EQ(Init88(apo.p, AUDIO_SIGNALPROCESSINGMODE_DEFAULT), S_OK);
    ASSERT_EQ(Lock(apo.p, 2, c.rate), S_OK);
    EXPECT_EQ(apo->SampleRate(), c.taskRate);
    EXPECT_EQ(apo->RateForced(), c.forced);
    EXPECT_EQ(g_task.rate, c.taskRate);
    EXPECT_EQ(g_task.channels, 2);
    EXPECT_TRUE(g_task.dumps) << "the log is on";
    EXPECT_EQ(apo->DumpTag(), kSpeaker + "_default");
    EXPECT_TRUE(apo->PollerRunning());
    const auto first = WaitRequests("GetMode", 1);
    // Exactly one, because the wait ends at the first request and the next is about 2000 ms away.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["link"], "apo_downlink");
    EXPECT_EQ(first[0]["processing_mode"], kDefaultText);
    EXPECT_EQ(first[0]["endpoint"], kSpeaker);
    EXPECT_EQ(first[0]["apo_associated_process"], "");
    EXPECT_TRUE(first[0]["apo_id"].is_number_integer());
    // The poller now waits 2000 ms: the unlock does not.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // About 50 ms into the poller's 2000 ms wait some 1950 ms are left, so an unlock that sat the
    // wait out would break the 1500 ms limit below.
    const auto t0 = Clock::now();
    EXPECT_EQ(apo->UnlockForProcess(), S_OK);
    // Well under the poller's wait, with room for a loaded machine.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_FALSE(apo->PollerRunning());
    const auto removed = WaitRequests("RemoveDownlinkRawmodeCounter", 1);
    ASSERT_EQ(removed.size(), 1u);
    // The id's value is not fixed anywhere; what matters is that the removal carries the same one
    // as the poll did.
    EXPECT_EQ(removed[0]["apo_id"], first[0]["apo_id"]);
    EXPECT_EQ(removed[0]["processing_mode"], kDefaultText);
    const std::string log = Log();
    for (const char* line : {"RpcQuery Exit...", "RPC query thread stopped", "LockForProcess S_OK",
                             "RPC query thread started in LockForProcess (detached)"})
      EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("qorvak force dafault samplerate = 48000") != std::string::npos, c.forced);
  }
  // One task per lock and one return per unlock, over the three cases.
  EXPECT_EQ(g_gets.load(), 3);
  EXPECT_EQ(g_releases.load(), 3);
}

// A second stream on the same instance starts its poller with the stop
// event clear: it keeps asking, more than once.
TEST_F(SpkFx, SecondStreamsPollerKeepsPolling) {
  Serve();
  Ref<CQorvakSpkFx> apo;
  apo.p = Make();
  ASSERT_EQ(Init88(apo.p, AUDIO_SIGNALPROCESSINGMODE_RAW), S_OK);
  ASSERT_EQ(Lock(apo.p, 2, 48000.0f), S_OK);
  ASSERT_EQ(WaitRequests("GetMode", 1).size(), 1u);
  // The thread saw the stop flag before the set: the event stays signalled.
  ASSERT_EQ(apo->UnlockForProcess(), S_OK);
  {
    // Drops the first stream's request, so that the two awaited below both come from the second
    // stream.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
  }
  ASSERT_EQ(Lock(apo.p, 2, 48000.0f), S_OK);
  // The first request comes at the lock and the second about 2000 ms later, well within the 10 s.
  // A poller that found the stop event still signalled would end its wait at once and never send
  // the second.
  const auto asked = WaitRequests("GetMode", 2, 10000);
  EXPECT_GE(asked.size(), 2u);
  if (!asked.empty()) {
    EXPECT_EQ(asked[0]["processing_mode"], kRawText);
  }
  EXPECT_EQ(apo->UnlockForProcess(), S_OK);
}

// A lock without a task still succeeds. The stream then copies its input, and the unlock tells the
// service to remove the counter although no poll was ever sent.
TEST_F(SpkFx, WithoutATaskNoPollerButTheCounterIsStillRemoved) {
  Serve();
  // Changed before the lock, which is when the task is asked for.
  g_lent = nullptr;
  Ref<CQorvakSpkFx> apo;
  apo.p = Make();
  ASSERT_EQ(Init88(apo.p, AUDIO_SIGNALPROCESSINGMODE_DEFAULT), S_OK);
  ASSERT_EQ(Lock(apo.p, 2, 48000.0f), S_OK);
  EXPECT_FALSE(apo->PollerRunning());
  // The output starts as zeros, which the ramp never contains, so equality below proves that the
  // samples were copied.
  std::vector<float> in = Ramp(960), out(960);
  const auto [frames, flags] = Process(apo.p, in, out, 480);
  EXPECT_EQ(frames, 480u);
  EXPECT_EQ(flags, uint32_t(BUFFER_VALID));
  EXPECT_EQ(out, in);
  EXPECT_EQ(apo->UnlockForProcess(), S_OK);
  const auto removed = WaitRequests("RemoveDownlinkRawmodeCounter", 1);
  ASSERT_EQ(removed.size(), 1u);
  // With no task the id stays 0, and the removal is sent with it all the same.
  EXPECT_EQ(removed[0]["apo_id"], 0);
  const std::string log = Log();
  EXPECT_NE(log.find("qktask is nullptr"), std::string::npos);
  EXPECT_NE(log.find("mode = disable"), std::string::npos) << "no context: the pass-through line says disable";
  EXPECT_EQ(g_releases.load(), 0);
}

// The process the service names comes back in the next request; a
// stream without a device sends no "endpoint".
TEST_F(SpkFx, TheAnsweredProcessIsSentBackAndAnEmptyEndpointIsLeftOut) {
  Serve();
  Answer("enable", "chrome.exe");
  Ref<CQorvakSpkFx> apo;
  apo.p = Make();
  // Zeroed apart from its size: no device collection, and so no endpoint to name in a request.
  APOInitSystemEffects b{};
  b.APOInit.cbSize = sizeof b;
  ASSERT_EQ(apo->Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b)), S_OK);
  ASSERT_EQ(Lock(apo.p, 2, 48000.0f), S_OK);
  const auto asked = WaitRequests("GetMode", 2, 10000);
  ASSERT_GE(asked.size(), 2u);
  // The first request leaves before any answer has arrived, so it cannot name a process yet; the
  // one about 2000 ms later carries the answer to the first.
  EXPECT_EQ(asked[0]["apo_associated_process"], "");
  EXPECT_EQ(asked[1]["apo_associated_process"], "chrome.exe");
  EXPECT_EQ(asked[1]["apo_id"], asked[0]["apo_id"]);
  for (const json& r : asked) EXPECT_FALSE(r.contains("endpoint")) << r.dump();
  EXPECT_EQ(apo->UnlockForProcess(), S_OK);
  EXPECT_EQ(apo->DumpTag(), "") << "no device: the tag stays as it was";
}

// A service that takes the call and never answers holds the poller for
// the call time-out at most, and so the unlock.
TEST_F(SpkFx, AServiceThatNeverAnswersDelaysTheUnlockByTheTimeOutAtMost) {
  std::atomic<bool> called{false};
  platform::rpc::Status st = 0;
  server_ = platform::rpc::Server::start(
      platform::rpc::endpoint_path(), platform::rpc::service_interface(),
      [&called](char16_t*) {
        called = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(6000));
      },
      &st);
  ASSERT_TRUE(server_) << st;
  Ref<CQorvakSpkFx> apo;
  apo.p = Make();
  ASSERT_EQ(Init88(apo.p, AUDIO_SIGNALPROCESSINGMODE_DEFAULT), S_OK);
  ASSERT_EQ(Lock(apo.p, 2, 48000.0f), S_OK);
  const auto t0 = Clock::now();
  while (!called && Clock::now() - t0 < std::chrono::seconds(10)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(called);
  // The clock starts only once the handler has been entered, so the unlock is measured with the
  // poller inside a call and not in the wait between two polls.
  const auto t1 = Clock::now();
  EXPECT_EQ(apo->UnlockForProcess(), S_OK);
  // The removal's call times out as well, meanwhile the poller's ends: the
  // time-out (1000 ms), far from the handler's 6000 ms, with room for a
  // loaded machine.
  EXPECT_LT(Clock::now() - t1, std::chrono::milliseconds(4000));
  EXPECT_NE(Log().find("[GetMode] failed, error code = [ 1818 ]"), std::string::npos);
  // The handlers still sleeping write to this body's flag.
  server_.reset();
}

// An instance released while still locked gives its task back.
TEST_F(SpkFx, DestructionWithoutUnlockReturnsTheTask) {
  Serve();
  // Held as a plain pointer, so that the Release below is the last one and runs the destructor at
  // a known point.
  CQorvakSpkFx* apo = Make();
  ASSERT_EQ(Init88(apo, AUDIO_SIGNALPROCESSINGMODE_DEFAULT), S_OK);
  ASSERT_EQ(Lock(apo, 2, 48000.0f), S_OK);
  ASSERT_EQ(WaitRequests("GetMode", 1).size(), 1u);
  apo->Release();
  // Already 1 when Release returns: the task is given back within the call, not some time later.
  EXPECT_EQ(g_releases.load(), 1);
  const std::string log = Log();
  EXPECT_NE(log.find("-----------------kill the apo instance---------------------"), std::string::npos);
  EXPECT_NE(log.find("RPC query thread stopped"), std::string::npos);
}

// ---- Real-time decision ----

// The published answer and the stream's mode decide, buffer by buffer.
TEST_F(SpkFx, ProcessingFollowsTheAnswerTheProcessAndTheStreamMode) {
  Serve();
  struct Case {
    const char* name;
    GUID stream;
    const char* mode;
    const char* process;
    bool processed;
  };
  // An empty answer or "disable" turns processing off, and so does any stream mode other than
  // DEFAULT and RAW. The process matters for DEFAULT alone: "teams.exe" makes it pass through
  // while RAW is still processed. The comparison heeds case, so "Teams.exe" does not count.
  const Case cases[] = {
      {"enable DEFAULT", AUDIO_SIGNALPROCESSINGMODE_DEFAULT, "enable", "", true},
      {"enable DEFAULT chrome", AUDIO_SIGNALPROCESSINGMODE_DEFAULT, "enable", "chrome.exe", true},
      {"enable DEFAULT teams", AUDIO_SIGNALPROCESSINGMODE_DEFAULT, "enable", "teams.exe", false},
      {"enable RAW teams", AUDIO_SIGNALPROCESSINGMODE_RAW, "enable", "teams.exe", true},
      {"enable DEFAULT Teams", AUDIO_SIGNALPROCESSINGMODE_DEFAULT, "enable", "Teams.exe", true},
      {"environmental RAW", AUDIO_SIGNALPROCESSINGMODE_RAW, "environmental", "", true},
      {"disable2 DEFAULT", AUDIO_SIGNALPROCESSINGMODE_DEFAULT, "disable2", "", true},
      {"disable DEFAULT", AUDIO_SIGNALPROCESSINGMODE_DEFAULT, "disable", "", false},
      {"empty DEFAULT", AUDIO_SIGNALPROCESSINGMODE_DEFAULT, "", "", false},
      {"enable COMMUNICATIONS", AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, "enable", "", false},
      {"enable MEDIA", AUDIO_SIGNALPROCESSINGMODE_MEDIA, "enable", "", false},
      {"enable MOVIE", AUDIO_SIGNALPROCESSINGMODE_MOVIE, "enable", "", false},
      {"enable NOTIFICATION", AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION, "enable", "", false},
      {"enable SPEECH", AUDIO_SIGNALPROCESSINGMODE_SPEECH, "enable", "", false},
  };
  const std::vector<float> in = Ramp(960);
  std::vector<float> negated(in.size());
  for (size_t i = 0; i < in.size(); ++i) negated[i] = -in[i];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.mode, c.process);
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.clear();
    }
    Ref<CQorvakSpkFx> apo;
    apo.p = Make();
    // Taken before the lock, since the lock starts the poller and its answer could be published
    // before a later count.
    const size_t published = Published();
    ASSERT_EQ(Init88(apo.p, c.stream), S_OK);
    ASSERT_EQ(Lock(apo.p, 2, 48000.0f), S_OK);
    ASSERT_EQ(WaitRequests("GetMode", 1).size(), 1u);
    // The answer is published right after the call returns.
    ASSERT_TRUE(WaitPublished(published + 1));
    // 9.0 occurs neither in the input nor in its negation, so a buffer that was never written
    // fails in both kinds of case.
    std::vector<float> out(960, 9.0f);
    // The fake task is not reset between the cases, so the calls are compared as a difference.
    const int calls = g_task.process_calls;
    const auto [frames, flags] = Process(apo.p, in, out, 480);
    EXPECT_EQ(frames, 480u);
    EXPECT_EQ(flags, uint32_t(BUFFER_VALID));
    EXPECT_EQ(out, c.processed ? negated : in);
    EXPECT_EQ(g_task.process_calls - calls, c.processed ? 1 : 0);
    EXPECT_EQ(apo->UnlockForProcess(), S_OK);
  }
}

// A silent buffer copies count and flags only; an invalid one is left.
TEST_F(SpkFx, SilentAndInvalidBuffersTouchNothing) {
  Serve();
  Ref<CQorvakSpkFx> apo;
  apo.p = Make();
  const size_t published = Published();
  ASSERT_EQ(Init88(apo.p, AUDIO_SIGNALPROCESSINGMODE_DEFAULT), S_OK);
  ASSERT_EQ(Lock(apo.p, 2, 48000.0f), S_OK);
  ASSERT_EQ(WaitRequests("GetMode", 1).size(), 1u);
  ASSERT_TRUE(WaitPublished(published + 1));
  const std::vector<float> in = Ramp(960);
  std::vector<float> out(960, 7.0f);
  auto [frames, flags] = Process(apo.p, in, out, 480, BUFFER_SILENT);
  EXPECT_EQ(frames, 480u);
  EXPECT_EQ(flags, uint32_t(BUFFER_SILENT));
  EXPECT_EQ(out, std::vector<float>(960, 7.0f));
  // The expected 0 frames and BUFFER_INVALID are what Process put into the output beforehand: the
  // object must not have touched them.
  std::tie(frames, flags) = Process(apo.p, in, out, 480, BUFFER_INVALID);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(flags, uint32_t(BUFFER_INVALID));
  EXPECT_EQ(out, std::vector<float>(960, 7.0f));
  EXPECT_EQ(g_task.process_calls, 0);
  EXPECT_EQ(apo->UnlockForProcess(), S_OK);
  // No dump block was written for either: both files are empty.
  platform::logw::flush();
  const std::string dumps = platform::native_path("C:/QorvakTest");
  // file_size throws for a missing file, so this also requires that both dumps were created
  // although nothing was written to them.
  EXPECT_EQ(fs::file_size(dumps + "/DInput_" + kSpeaker + "_default.pcm"), 0u);
  EXPECT_EQ(fs::file_size(dumps + "/DOutput_" + kSpeaker + "_default.pcm"), 0u);
}

// "enable" -> "disable" -> "enable": passing through between, then the
// task's old queue is cleared before it runs again; the real-time path
// allocates nothing.
TEST_F(SpkFx, ResumingAfterPassThroughClearsTheTaskFirstAndAllocatesNothing) {
  Serve();
  Ref<CQorvakSpkFx> apo;
  apo.p = Make();
  const size_t published = Published();
  ASSERT_EQ(Init88(apo.p, AUDIO_SIGNALPROCESSINGMODE_DEFAULT), S_OK);
  ASSERT_EQ(Lock(apo.p, 2, 48000.0f), S_OK);
  ASSERT_EQ(WaitRequests("GetMode", 1).size(), 1u);
  ASSERT_TRUE(WaitPublished(published + 1));
  const std::vector<float> in = Ramp(960);
  std::vector<float> out(960);
  // With the log on (a trace line and two dump blocks per buffer) and off.
  for (const bool logging : {true, false}) {
    SCOPED_TRACE(logging);
    spkfx::SetDownlinkLogEnabled(logging);
    // The poller and the scripted service allocate on threads of their own; only what happens on
    // this thread, which stands for the real-time one, is to be counted.
    qktest::CountThisThreadOnly only;
    qktest::g_allocations = 0;
    qktest::g_counting = true;
    // Nothing but Process runs while counting is on. It keeps its properties on the stack and
    // returns a plain pair, so an allocation counted here comes from the object; an expectation
    // inside the loop could add its own.
    for (int i = 0; i < 20; ++i) Process(apo.p, in, out, 480);
    qktest::g_counting = false;
    EXPECT_EQ(qktest::g_allocations.load(), 0);
  }
  spkfx::SetDownlinkLogEnabled(true);
  // Starting to process for the first time after the lock is no resumption and clears nothing.
  EXPECT_EQ(g_task.stops, 0);
  Answer("disable", "");
  // The answer was changed before this count, so any request beyond it gets "disable". With one
  // request seen so far, the test waits for the second request and for two published answers.
  const size_t seen = WaitRequests("GetMode", 1).size();
  ASSERT_GE(WaitRequests("GetMode", seen + 1, 10000).size(), seen + 1);
  ASSERT_TRUE(WaitPublished(published + seen + 1));
  Process(apo.p, in, out, 480);
  EXPECT_EQ(out, in);
  Answer("enable", "");
  ASSERT_GE(WaitRequests("GetMode", seen + 2, 10000).size(), seen + 2);
  ASSERT_TRUE(WaitPublished(published + seen + 2));
  Process(apo.p, in, out, 480);
  // The clearing belongs to the first processed buffer after a passed one, not to the arrival of
  // the answer.
  EXPECT_EQ(g_task.stops, 1);
  Process(apo.p, in, out, 480);
  EXPECT_EQ(g_task.stops, 1) << "once per resumption";
  EXPECT_EQ(apo->UnlockForProcess(), S_OK);
}

// ---- Effects ----

TEST_F(SpkFx, EffectsListsAndStateChanges) {
  struct Case {
    GUID mode;
    uint32_t count;
  };
  // DEFAULT and MEDIA list the one effect, RAW and NOTIFICATION none. This is independent of
  // processing: a MEDIA stream lists the effect although its buffers pass through.
  for (const Case c : {Case{AUDIO_SIGNALPROCESSINGMODE_DEFAULT, 1}, Case{AUDIO_SIGNALPROCESSINGMODE_MEDIA, 1},
                       Case{AUDIO_SIGNALPROCESSINGMODE_RAW, 0}, Case{AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION, 0}}) {
    SCOPED_TRACE(platform::com::to_string(c.mode));
    Ref<CQorvakSpkFx> apo;
    apo.p = Make();
    ASSERT_EQ(Init88(apo.p, c.mode), S_OK);
    // Handed over with the list calls, and signalled by the object when the effect's state
    // changes. A successful wait uses the signal up, which lets the checks below count signals one
    // at a time.
    HANDLE event = platform::handle::make_event(false);
    GUID* ids = nullptr;
    uint32_t count = 9;
    ASSERT_EQ(apo->GetEffectsList(&ids, &count, event), S_OK);
    ASSERT_EQ(count, c.count);
    if (c.count) {
      EXPECT_EQ(ids[0], spkfx::kSpkFxEffectId);
    }
    // Frees the list allocated for the caller; a null pointer, as an empty list may leave, is
    // allowed here.
    CoTaskMemFree(ids);
    AUDIO_SYSTEMEFFECT* effects = nullptr;
    ASSERT_EQ(apo->GetControllableSystemEffectsList(&effects, &count, event), S_OK);
    ASSERT_EQ(count, c.count);
    if (c.count) {
      EXPECT_EQ(effects[0].canSetState, 0);
      EXPECT_EQ(effects[0].state, AUDIO_SYSTEMEFFECT_STATE_ON);
    }
    CoTaskMemFree(effects);
    const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(apo->SetAudioSystemEffectState(other, AUDIO_SYSTEMEFFECT_STATE_OFF), HRESULT(0x80070490));
    platform::ipc::Event* e = platform::handle::event_of(event);
    // The effect starts as on, so this call changes nothing. The state is kept and signalled in
    // RAW and NOTIFICATION as well, where the lists stay empty.
    EXPECT_EQ(apo->SetAudioSystemEffectState(spkfx::kSpkFxEffectId, AUDIO_SYSTEMEFFECT_STATE_ON), S_OK);
    EXPECT_EQ(e->wait(0), platform::ipc::kWaitTimeout) << "the same state signals nothing";
    EXPECT_EQ(apo->SetAudioSystemEffectState(spkfx::kSpkFxEffectId, AUDIO_SYSTEMEFFECT_STATE_OFF), S_OK);
    EXPECT_EQ(e->wait(0), platform::ipc::kWaitObject0);
    EXPECT_EQ(e->wait(0), platform::ipc::kWaitTimeout) << "one signal per change";
    if (c.count) {
      ASSERT_EQ(apo->GetControllableSystemEffectsList(&effects, &count, event), S_OK);
      EXPECT_EQ(effects[0].state, AUDIO_SYSTEMEFFECT_STATE_OFF);
      CoTaskMemFree(effects);
    }
    APO_NOTIFICATION n{};
    // Only the type is filled in; the rest stays zero, so the object has to act on the type
    // without needing a device in the notification.
    n.type = APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE;
    apo->HandleNotification(&n);
    // The effect was switched off above, so turning it on is a real change and therefore signals.
    EXPECT_EQ(e->wait(0), platform::ipc::kWaitObject0) << "a property change turns the effect on";
    platform::handle::close(event);
    APO_NOTIFICATION_DESCRIPTOR* d = nullptr;
    DWORD dn = 0;
    ASSERT_EQ(apo->GetApoNotificationRegistrationInfo(&d, &dn), S_OK);
    ASSERT_EQ(dn, 1u);
    EXPECT_EQ(d->type, APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE);
    // The descriptor carries a reference to the device, which is released before the memory that
    // holds the pointer is freed.
    d->audioEndpointPropertyChange.device->Release();
    CoTaskMemFree(d);
  }
}

// ---- Format checks ----

// A media type that says it is compressed.
struct CompressedType final : platform::com::Unknown<CompressedType, IAudioMediaType> {
  HRESULT IsCompressedFormat(BOOL* compressed) override {
    *compressed = 1;
    return S_OK;
  }
  HRESULT IsEqual(IAudioMediaType*, DWORD* flags) override {
    *flags = 0;
    return S_OK;
  }
  // Neither this nor the next method yields a format, so there is nothing from which a suggestion
  // could be built.
  const WAVEFORMATEX* GetAudioFormat() override { return nullptr; }
  HRESULT GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT*) override { return APOERR_FORMAT_NOT_SUPPORTED; }
};

TEST_F(SpkFx, InputFormatFailureIsReturnedAsTheOutputsIs) {
  Ref<CQorvakSpkFx> apo;
  apo.p = Make();
  Ref<IAudioMediaType> stereo, mono, compressed;
  stereo.p = Media(2, 48000.0f);
  mono.p = Media(1, 44100.0f);
  IAudioMediaType* got = nullptr;
  // With no opposite side there is nothing to match. The answer is the requested type itself, with
  // a reference of its own that the caller releases.
  EXPECT_EQ(apo->IsInputFormatSupported(nullptr, stereo.p, &got), S_OK);
  EXPECT_EQ(got, stereo.p);
  got->Release();
  // Channels and rate must match the opposite side: the nearest one is offered.
  EXPECT_EQ(apo->IsInputFormatSupported(stereo.p, mono.p, &got), S_FALSE);
  ASSERT_NE(got, nullptr);
  UNCOMPRESSEDAUDIOFORMAT f{};
  ASSERT_EQ(got->GetUncompressedAudioFormat(&f), S_OK);
  // Mono at 44100 Hz was asked for against stereo at 48000 Hz; the offer takes both values from
  // the opposite side.
  EXPECT_EQ(f.dwSamplesPerFrame, 2u);
  EXPECT_EQ(f.fFramesPerSecond, 48000.0f);
  got->Release();
  EXPECT_EQ(apo->IsOutputFormatSupported(stereo.p, mono.p, &got), S_FALSE);
  if (got) got->Release();
  EXPECT_EQ(apo->IsInputFormatSupported(nullptr, nullptr, &got), E_POINTER);
  // A compressed format fails the default rules: both checks say so, with
  // no suggestion.
  CompressedType* zip = nullptr;
  ASSERT_EQ(CompressedType::create(nullptr, IAudioMediaType::kIid, reinterpret_cast<void**>(&zip)), S_OK);
  // Preset to a non-null pointer so that the null below must have been written by the call. It is
  // only borrowed and never released.
  got = stereo.p;
  EXPECT_EQ(apo->IsInputFormatSupported(stereo.p, zip, &got), APOERR_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(apo->IsOutputFormatSupported(stereo.p, zip, &got), APOERR_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(got, nullptr);
  zip->Release();
}

// The real-time path reads and writes float samples: a 16-bit format is
// answered with its float form on both sides and refused at lock.
TEST_F(SpkFx, SixteenBitFormatsAreOfferedAsFloatAndRefusedAtLock) {
  Ref<CQorvakSpkFx> apo;
  apo.p = Make();
  // Initialised first, so that the refusal at lock is about the format and not about the object's
  // state.
  ASSERT_EQ(Init88(apo.p, AUDIO_SIGNALPROCESSINGMODE_DEFAULT), S_OK);
  // Integer PCM: two channels, 2-byte containers with 16 valid bits. The offer must keep the two
  // channels and change the sample type and its width.
  UNCOMPRESSEDAUDIOFORMAT pcm16{KSDATAFORMAT_SUBTYPE_PCM, 2, 2, 16, 48000.0f, 0x3};
  Ref<IAudioMediaType> pcm;
  ASSERT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&pcm16, &pcm.p), S_OK);
  for (const bool input : {true, false}) {
    SCOPED_TRACE(input ? "input" : "output");
    IAudioMediaType* got = nullptr;
    ASSERT_EQ(input ? apo->IsInputFormatSupported(nullptr, pcm.p, &got) : apo->IsOutputFormatSupported(nullptr, pcm.p, &got),
              S_FALSE);
    ASSERT_NE(got, nullptr);
    UNCOMPRESSEDAUDIOFORMAT f{};
    ASSERT_EQ(got->GetUncompressedAudioFormat(&f), S_OK);
    EXPECT_EQ(f.guidFormatType, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    EXPECT_EQ(f.dwValidBitsPerSample, 32u);
    EXPECT_EQ(f.dwSamplesPerFrame, 2u);
    got->Release();
  }
  APO_CONNECTION_DESCRIPTOR d{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 960, pcm.p, 0};
  APO_CONNECTION_DESCRIPTOR* ds[] = {&d};
  EXPECT_EQ(apo->LockForProcess(1, ds, 1, ds), APOERR_FORMAT_NOT_SUPPORTED);
}

// ---- Log switches ----

void SetSwitch(const char* name, std::optional<uint32_t> value, bool asText = false) {
  namespace reg = platform::reg;
  reg::Key k = reg::kNullKey;
  ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kAllAccess, &k), reg::kSuccess);
  // No value deletes the switch, and the result is not checked because it may not have existed. As
  // text, the number passed in is ignored and "1" is stored, 2 bytes with its terminator.
  if (!value)
    reg::delete_value(k, name);
  else if (asText)
    EXPECT_EQ(reg::set_value(k, name, reg::kSz, "1", 2), reg::kSuccess);
  else
    EXPECT_EQ(reg::set_value(k, name, reg::kDword, &*value, sizeof *value), reg::kSuccess);
  reg::close_key(k);
}

TEST_F(SpkFx, LogSwitchesAndLineForm) {
  struct Case {
    const char* name;
    std::optional<uint32_t> enableLog, enableLogDown;
    bool enableLogIsText;
    bool on;
  };
  // EnableLog decides whenever it is present as a number, and only the value 1 turns the log on: 0
  // wins over an EnableLog_Down of 1, and 2 means off. When it is missing or is text,
  // EnableLog_Down decides. The last row must be one that turns the log on, because the line
  // checks after the loop write through the log it leaves open.
  const Case cases[] = {
      {"EnableLog 1", 1u, std::nullopt, false, true},
      {"EnableLog 0 decides over EnableLog_Down 1", 0u, 1u, false, false},
      {"EnableLog_Down 1 alone", std::nullopt, 1u, false, true},
      {"EnableLog 2", 2u, std::nullopt, false, false},
      {"EnableLog of another type is absent", 1u, 1u, true, true},
  };
  const std::string log = platform::native_path("C:/QorvakTest/QorvakSpkFx.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSwitch("EnableLog", c.enableLog, c.enableLogIsText);
    SetSwitch("EnableLog_Down", c.enableLogDown);
    // Switched off by hand before the instance is made, so a log that is on afterwards can only
    // come from the instance reading the switches.
    spkfx::SetDownlinkLogEnabled(false);
    spkfx::DownlinkTraceLog().CloseForTesting();
    fs::remove(log);
    Ref<CQorvakSpkFx> apo;
    apo.p = Make();
    ASSERT_NE(apo.p, nullptr) << "a switch of another type never stops the instance";
    EXPECT_EQ(spkfx::IsDownlinkLogEnabled(), c.on);
    // A successful Initialize writes log lines, so with the log off even the file must not appear.
    ASSERT_EQ(Init88(apo.p, AUDIO_SIGNALPROCESSINGMODE_DEFAULT), S_OK);
    platform::logw::flush();
    EXPECT_EQ(fs::exists(log), c.on);
  }
  // The line form, with and without the trace marker.
  spkfx::DownlinkLog("unit.cpp", 42, 0xABCDu, true, "traced %s %s", "wide", "narrow");
  spkfx::DownlinkLog("unit.cpp", 43, 0, false, "plain %d", 7);
  const std::string text = Log();
  // After the time come two decimal numbers and then the given value as eight hex digits, so
  // 0xABCD reads 0000ABCD and 0 reads 00000000. The marker stands between the source position and
  // the message, and only in the traced form.
  const std::regex traced(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \d+ \d+ 0000ABCD \(unit\.cpp:42\): \(TRACE\) traced wide narrow\n)");
  const std::regex plain(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \d+ \d+ 00000000 \(unit\.cpp:43\): plain 7\n)");
  EXPECT_TRUE(std::regex_search(text, traced)) << text;
  EXPECT_TRUE(std::regex_search(text, plain)) << text;
}

}  // namespace
