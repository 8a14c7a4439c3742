// The shell's real-time path with a recording engine in place of the one
// LoadEngine makes: which buffers reach the engine, what the output holds,
// and how the echo reference is shaped into the engine's two-channel block.
#include <gtest/gtest.h>

#include <vector>

#include "APOAssistant.h"
#include "APOAssistantTesting.h"
#include "AudioProcessEngine.h"
#include "LogPrint.h"
#include "com_ref.h"
#include "platform/apo.h"
#include "test_root.h"

namespace {

using qktest::Ref;

// Records what the shell hands over; writes the negated near input as its
// output so a processed buffer is told from a passed one.
class RecordingEngine : public micfx::AudioProcessEngine {
 public:
  RecordingEngine() : AudioProcessEngine("test", "") {}
  // Keeps only the latest block, so a test can compare the whole of `near` with what it sent. The
  // count of calls is what proves that a buffer never reached the engine.
  void AsyncWriteNearInput(float* samples, uint32_t* count) override {
    near.assign(samples, samples + *count);
    ++near_calls;
  }
  // Works on what the preceding near write stored, so the shell has to write before it reads.
  // Samples beyond the stored block are left as they were, and the count is not changed.
  void AsyncReadOutput(float* samples, uint32_t* count) override {
    for (uint32_t i = 0; i < *count && i < near.size(); ++i) samples[i] = -near[i];
  }
  // Replaces the previous reference, so `far.size()` is the length of the last block alone: two
  // floats per frame.
  void AsyncWriteFarInput(float* samples, uint32_t* count) override { far.assign(samples, samples + *count); }
  std::vector<float> near, far;
  int near_calls = 0;
};

// The caller owns the reference this returns and puts it straight into a Ref's `p`, which then
// releases it. A failed creation is reported without stopping the test, and the result may then be
// null.
IAudioMediaType* media(uint32_t channels, float rate, bool is_float = true) {
  UNCOMPRESSEDAUDIOFORMAT f{is_float ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM, channels,
                            is_float ? 4u : 2u, is_float ? 32u : 16u, rate, 0};
  IAudioMediaType* m = nullptr;
  EXPECT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&f, &m), S_OK);
  return m;
}

// Values start at 0.001 and rise by 0.001, so no sample is zero and no two are alike: a shifted,
// swapped or cleared sample shows up, and a negated one differs from its source.
std::vector<float> ramp(size_t n, float from = 0.001f) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = from * float(i + 1);
  return x;
}

// The order is Initialize, then `lock`, then `process`. A test that wants a fresh recorder
// replaces `engine_` before `lock`, because `lock` is what hands it to the shell.
class RealTime : public ::testing::Test {
 protected:
  void SetUp() override {
    qktest::write_file(root_.path() + "/machine.json", R"({"endpoints": []})");
    APOInitSystemEffects b{};
    b.APOInit.cbSize = sizeof b;
    ASSERT_EQ(a_.Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b)), S_OK);
    engine_ = std::make_shared<RecordingEngine>();
  }

  // Locks for channels at rate with the recording engine in place.
  void lock(uint32_t channels, float rate, uint32_t max_frames) {
    // Assigning `p` directly does not release what it held, so the type of an earlier lock is
    // released by hand first.
    if (type_.p) type_.p->Release();
    type_.p = media(channels, rate);
    // One descriptor serves as input and output, so both sides share format and frame limit. It is
    // a member, so it outlives this call.
    desc_ = {APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, max_frames, type_.p, 0};
    APO_CONNECTION_DESCRIPTOR* ds[] = {&desc_};
    ASSERT_EQ(a_.LockForProcess(1, ds, 1, ds), S_OK);
    // Comes after the lock so that the recorder is the engine in use when buffers arrive, whatever
    // the lock put there.
    micfx::CAPOAssistantTesting::SetEngine(a_, engine_);
  }

  // The output property starts with no frames and the invalid flag, so any other value read back
  // was written by APOProcess. An empty `in` stands for a missing input buffer, with `frames`
  // still passed as given.
  void process(std::vector<float>& in, std::vector<float>& out, uint32_t frames, APO_BUFFER_FLAGS flags = BUFFER_VALID) {
    APO_CONNECTION_PROPERTY pin{reinterpret_cast<uintptr_t>(in.data()), frames, flags,
                                APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY pout{reinterpret_cast<uintptr_t>(out.data()), 0, BUFFER_INVALID,
                                 APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* pi[] = {&pin};
    APO_CONNECTION_PROPERTY* po[] = {&pout};
    a_.APOProcess(1, pi, 1, po);
    out_frames_ = pout.u32ValidFrameCount;
    out_flags_ = pout.u32BufferFlags;
  }

  // Declared before the APO, so it is destroyed after it: members go in reverse order.
  qktest::ScopedRoot root_;
  micfx::CAPOAssistant a_;
  std::shared_ptr<RecordingEngine> engine_;
  Ref<IAudioMediaType> type_;
  APO_CONNECTION_DESCRIPTOR desc_{};
  uint32_t out_frames_ = 0;
  APO_BUFFER_FLAGS out_flags_ = BUFFER_INVALID;
};

TEST_F(RealTime, BuffersFromTenMillisecondsUpToTheNearBufferRunTheEngineOthersPass) {
  struct Case {
    const char* name;
    uint32_t channels;
    float rate;
    uint32_t frames;
    bool engine_runs;
  };
  // Ten milliseconds is rate / 100 frames: 480 at 48 kHz and 160 at 16 kHz, so 479 falls one
  // short. The upper bound counts samples over all channels: 8 x 480 = 3840 still runs, 4 x 1024 =
  // 4096 passes by.
  const Case cases[] = {
      {"48 kHz stereo 480 frames", 2, 48000.0f, 480, true},
      {"16 kHz mono 160 frames", 1, 16000.0f, 160, true},
      {"48 kHz stereo 479 frames", 2, 48000.0f, 479, false},
      {"4 channels 1024 frames", 4, 48000.0f, 1024, false},
      {"8 channels 480 frames (3840)", 8, 48000.0f, 480, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_ = std::make_shared<RecordingEngine>();
    ASSERT_NO_FATAL_FAILURE(lock(c.channels, c.rate, c.frames));
    // The output is filled with 9, a value the ramp never reaches (its largest here is 4.096), so
    // samples left unwritten are noticed.
    std::vector<float> in = ramp(size_t(c.channels) * c.frames), out(in.size(), 9.0f);
    const std::vector<float> kept = in;
    // The silent flag does not blank the data: the engine still gets the samples as they are, and
    // the flag is carried to the output.
    for (const APO_BUFFER_FLAGS flags : {BUFFER_VALID, BUFFER_SILENT}) {
      process(in, out, c.frames, flags);
      EXPECT_EQ(in, kept) << "the input is never written";
      EXPECT_EQ(out_frames_, c.frames);
      EXPECT_EQ(out_flags_, flags);
      if (c.engine_runs) {
        EXPECT_EQ(engine_->near, in);
        for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], -in[i]) << i;
      } else {
        EXPECT_EQ(engine_->near_calls, 0);
        EXPECT_EQ(out, in);
      }
    }
    EXPECT_EQ(a_.UnlockForProcess(), S_OK);
  }
}

TEST_F(RealTime, InvalidFlagsLeaveTheOutputAndAMissingInputIsSilence) {
  ASSERT_NO_FATAL_FAILURE(lock(2, 48000.0f, 480));
  std::vector<float> in = ramp(960), out(960, 9.0f);
  process(in, out, 480, BUFFER_INVALID);
  EXPECT_EQ(out, std::vector<float>(960, 9.0f));
  EXPECT_EQ(out_flags_, BUFFER_INVALID) << "nothing copied";
  EXPECT_EQ(engine_->near_calls, 0);

  // Unlike the invalid flag, a valid flag without a buffer still runs the engine, on 480 x 2
  // zeros. The recorder negates them to -0.0, which compares equal to 0.
  std::vector<float> none;
  process(none, out, 480);
  EXPECT_EQ(engine_->near, std::vector<float>(960, 0.0f));
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

// A muted endpoint whose connection type asks for it: both buffers are
// cleared and the engine hears nothing, whether the audio engine hands
// separate buffers, one buffer for both, or no input buffer at all.
TEST_F(RealTime, ZeroOutputAtCaptureVolumeZeroClearsInputAndOutput) {
  enum class Input { kSeparate, kInPlace, kMissing };
  const std::pair<const char*, Input> cases[] = {
      {"separate buffers", Input::kSeparate}, {"in place", Input::kInPlace}, {"no input buffer", Input::kMissing}};
  // One lock and one recorder serve all the cases, so the zero call count covers every buffer up
  // to that point, and the single call expected at the end is the first.
  ASSERT_NO_FATAL_FAILURE(lock(2, 48000.0f, 480));
  // No capture volume was opened, so its scalar reads 0.
  micfx::CAPOAssistantTesting::Config(a_).zero_output = true;
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    for (const APO_BUFFER_FLAGS flags : {BUFFER_VALID, BUFFER_SILENT}) {
      std::vector<float> in = ramp(960), out(960, 9.0f), none;
      // For the in-place case `src` is `out` itself, so the shell gets the same address twice. The
      // ramp is filled in afterwards so that there is sound to clear.
      std::vector<float>& src = input == Input::kMissing ? none : input == Input::kInPlace ? out : in;
      if (input == Input::kInPlace) out = ramp(960);
      process(src, out, 480, flags);
      EXPECT_EQ(out, std::vector<float>(960, 0.0f));
      if (input == Input::kSeparate) {
        EXPECT_EQ(in, std::vector<float>(960, 0.0f)) << "the input is cleared too";
      }
      EXPECT_EQ(out_frames_, 480u);
      EXPECT_EQ(out_flags_, flags);
      EXPECT_EQ(engine_->near_calls, 0);
    }
  }
  // The flag is changed while the APO is locked and acts on the very next buffer, so it is read
  // per buffer and not fixed at the lock.
  micfx::CAPOAssistantTesting::Config(a_).zero_output = false;
  std::vector<float> in = ramp(960), out(960, 9.0f);
  process(in, out, 480);
  EXPECT_EQ(in, ramp(960)) << "without the flag the input stays";
  EXPECT_EQ(engine_->near_calls, 1);
  EXPECT_EQ(a_.UnlockForProcess(), S_OK);
}

TEST_F(RealTime, ReferenceBecomesTwoChannelsOfAtMost480Frames) {
  struct Case {
    const char* name;
    uint32_t channels, frames;
  };
  // The result has 2 x min(frames, 480) floats: 1024 stereo frames give 960, and 100 mono frames
  // give 200 with no padding up to 480.
  const Case cases[] = {{"stereo 480", 2, 480}, {"mono doubled", 1, 480}, {"four channels keep two", 4, 480},
                        {"1024 frames cut to 480", 2, 1024}, {"short block", 1, 100}};
  Ref<IMMDeviceCollection> none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<IAudioMediaType> ref;
    ref.p = media(c.channels, 48000.0f);
    APO_CONNECTION_DESCRIPTOR d{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, c.frames, ref.p, 0};
    // Each round adds input 1 again without removing it, and the newer format replaces the older
    // one.
    ASSERT_EQ(a_.AddAuxiliaryInput(1, 0, nullptr, &d), S_OK);
    EXPECT_EQ(a_.ReferChannels(), c.channels);
    engine_ = std::make_shared<RecordingEngine>();
    ASSERT_NO_FATAL_FAILURE(lock(2, 48000.0f, 480));
    const std::vector<float> x = ramp(size_t(c.channels) * c.frames);
    APO_CONNECTION_PROPERTY_V2 p{{reinterpret_cast<uintptr_t>(x.data()), c.frames, BUFFER_SILENT,
                                  APO_CONNECTION_PROPERTY_V2_SIGNATURE},
                                 1234};
    // The recorder is checked right after this call with no APOProcess between, so the reference
    // must be delivered within AcceptInput itself. The silent flag does not zero it.
    a_.AcceptInput(1, reinterpret_cast<APO_CONNECTION_PROPERTY*>(&p));
    const uint32_t n = std::min(c.frames, 480u);
    ASSERT_EQ(engine_->far.size(), 2u * n);
    for (uint32_t i = 0; i < n; ++i) {
      // Samples are interleaved: with four channels, frame 3 takes x[12] and x[13] and skips x[14]
      // and x[15].
      const float l = x[size_t(i) * c.channels];
      const float r = c.channels == 1 ? l : x[size_t(i) * c.channels + 1];
      ASSERT_EQ(engine_->far[2 * i], l) << i;
      ASSERT_EQ(engine_->far[2 * i + 1], r) << i;
    }
    EXPECT_EQ(a_.UnlockForProcess(), S_OK);
  }
}

TEST_F(RealTime, ReferenceFormatRuleAndItsSuggestion) {
  struct Case {
    const char* name;
    uint32_t channels;
    float rate;
    bool is_float;
    HRESULT add, check;
    uint32_t offered_channels;
  };
  // The same fault is an error when adding the input but S_FALSE with a suggestion when asking.
  // The suggestion keeps a channel count from 1 to 16 and otherwise falls back to 1, so both 0 and
  // 17 are offered mono.
  const Case cases[] = {
      {"48 kHz float stereo", 2, 48000.0f, true, S_OK, S_OK, 2},
      {"44.1 kHz", 2, 44100.0f, true, APOERR_FORMAT_NOT_SUPPORTED, S_FALSE, 2},
      {"16-bit", 2, 48000.0f, false, APOERR_FORMAT_NOT_SUPPORTED, S_FALSE, 2},
      {"no channels", 0, 48000.0f, true, APOERR_FORMAT_NOT_SUPPORTED, S_FALSE, 1},
      {"sixteen channels", 16, 48000.0f, true, S_OK, S_OK, 16},
      {"seventeen channels", 17, 48000.0f, true, APOERR_FORMAT_NOT_SUPPORTED, S_FALSE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<IAudioMediaType> t;
    t.p = media(c.channels, c.rate, c.is_float);
    APO_CONNECTION_DESCRIPTOR d{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, t.p, 0};
    EXPECT_EQ(a_.AddAuxiliaryInput(1, 0, nullptr, &d), c.add);
    Ref<IAudioMediaType> offered;
    ASSERT_EQ(a_.IsInputFormatSupported(t.p, offered.out()), c.check);
    ASSERT_NE(offered.p, nullptr);
    if (c.check == S_OK) {
      // A supported format is answered with the caller's own object, not a copy, so there are no
      // fields left to compare.
      EXPECT_EQ(offered.p, t.p);
      continue;
    }
    UNCOMPRESSEDAUDIOFORMAT f{};
    ASSERT_EQ(offered->GetUncompressedAudioFormat(&f), S_OK);
    EXPECT_EQ(f.guidFormatType, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    EXPECT_EQ(f.dwSamplesPerFrame, c.offered_channels);
    EXPECT_EQ(f.dwBytesPerSampleContainer, 4u);
    EXPECT_EQ(f.dwValidBitsPerSample, 32u);
    EXPECT_EQ(f.fFramesPerSecond, 48000.0f);
    EXPECT_EQ(f.dwChannelMask, 0u);
  }
  Ref<IAudioMediaType> unused;
  EXPECT_EQ(a_.IsInputFormatSupported(nullptr, unused.out()), E_POINTER);
  EXPECT_EQ(a_.AddAuxiliaryInput(1, 0, nullptr, nullptr), E_INVALIDARG);

  APO_REFERENCE_STREAM_PROPERTIES props{};
  EXPECT_EQ(a_.GetDesiredReferenceStreamProperties(nullptr), E_INVALIDARG);
  EXPECT_EQ(a_.GetDesiredReferenceStreamProperties(&props), S_OK);
  EXPECT_EQ(props, APO_REFERENCE_STREAM_PROPERTIES_POST_VOLUME_LOOPBACK);
  // Starts away from zero, so that the 0 expected below must have been written by the call.
  HNSTIME latency = 5;
  EXPECT_EQ(a_.GetLatency(nullptr), E_POINTER);
  EXPECT_EQ(a_.GetLatency(&latency), S_OK);
  EXPECT_EQ(latency, 0);
}

// The block's device collection names the render endpoint behind the
// reference; a malformed block is refused after the channel count is taken.
TEST_F(RealTime, AuxiliaryBlockNamesTheReferenceDevice) {
  const std::string render = "{0.0.0.00000000}.{5e1a0004-0000-4000-8000-000000000001}";
  qktest::write_file(root_.path() + "/machine.json",
                     R"({"endpoints": [{"id": ")" + render + R"(", "flow": "render", "state": 1}]})");
  Ref<IMMDeviceEnumerator> e;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::kIid, e.out_void()),
            S_OK);
  Ref<IMMDevice> device;
  ASSERT_EQ(e->GetDevice(render.c_str(), device.out()), S_OK);
  Ref<IMMDeviceCollection> devices, empty;
  ASSERT_EQ(platform::coreaudio::make_device_collection(&device.p, 1, devices.out()), S_OK);
  ASSERT_EQ(platform::coreaudio::make_device_collection(nullptr, 0, empty.out()), S_OK);
  Ref<IAudioMediaType> mono, stereo;
  mono.p = media(1, 48000.0f);
  stereo.p = media(2, 48000.0f);

  // The 80-byte size ends before `props` and the 88-byte size takes it in. The block's own size
  // field stays zero, so the size argument is what counts.
  struct Block {
    APOInitSystemEffects3 b3;
    uint32_t props;
  } block{};
  block.b3.pDeviceCollection = empty.p;
  block.props = 1;
  // Mono here and stereo later, so the channel count tells which call set it.
  APO_CONNECTION_DESCRIPTOR dm{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, mono.p, 0};
  EXPECT_EQ(a_.AddAuxiliaryInput(1, 88, reinterpret_cast<uint8_t*>(&block), &dm), E_INVALIDARG);
  EXPECT_EQ(a_.ReferChannels(), 1u) << "the count is taken before the block is checked";
  EXPECT_EQ(a_.ReferenceDevice(), nullptr);
  // A size without a pointer is refused, while size 0 with a null pointer is accepted in the tests
  // above.
  EXPECT_EQ(a_.AddAuxiliaryInput(1, 80, nullptr, &dm), E_INVALIDARG);

  block.b3.pDeviceCollection = devices.p;
  APO_CONNECTION_DESCRIPTOR ds{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, stereo.p, 0};
  for (const uint32_t size : {80u, 88u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(a_.AddAuxiliaryInput(1, size, reinterpret_cast<uint8_t*>(&block), &ds), S_OK);
    EXPECT_EQ(a_.ReferChannels(), 2u);
    ASSERT_NE(a_.ReferenceDevice(), nullptr);
    char* id = nullptr;
    ASSERT_EQ(a_.ReferenceDevice()->GetId(&id), S_OK);
    EXPECT_EQ(std::string(id), render);
    // GetId allocates the string and the caller has to free it.
    CoTaskMemFree(id);
  }
  EXPECT_EQ(a_.RemoveAuxiliaryInput(1), S_OK);
  EXPECT_NE(a_.ReferenceDevice(), nullptr) << "nothing is undone";
}

}  // namespace
