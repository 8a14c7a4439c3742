// The keyword-spotting APO object in process: its configuration and
// layouts, the gain and channel pick around the task, the COM answers, the
// set-up of the shared task and its pipeline document, the log and dump
// switches, and what it does with bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "platform/handle.h"

#include "pipeline_text.h"
#include "wakefx_fixture.h"

namespace {

using namespace wakefx::testing;
using wakefx::CWakeFxEFX;

// The leading 28 is the structure's size in bytes, seven 4-byte fields. Two primary channels start
// at position 0 and two loopback channels at position 2, so a frame holds four samples.
const INTERLEAVED_AUDIO_FORMAT_INFORMATION kCodec = {28, 2, 0, 0, 2, 2, 0};
// Four primary channels (microphones 0..3), then two loopback channels.
const INTERLEAVED_AUDIO_FORMAT_INFORMATION kFourMics = {28, 4, 0, 0x33, 2, 4, 0};

// ---- Configuration and layout ----

TEST_F(WakeFx, ConfigurationGivesGainAndLayout) {
  struct Case {
    const char* name;
    const char* config;  // null: no document
    double gain;
    // True when Initialize has to ask the driver for the layout, which it does unless dmic_conn is
    // exactly the text "codec".
    bool asksDriver;
    const char* line;  // a log line the reading writes
  };
  // The gain is 10^(dB/20): -6 dB gives 0.501187, 12 dB gives 3.981072, and a missing or unusable
  // mic_kws falls back to 20 dB, a factor of 10. The two keys are judged separately, so a bad
  // dmic_conn still leaves mic_kws in force.
  const Case cases[] = {
      {"codec at 0 dB", R"({"dmic_conn":"codec","mic_kws":0})", 1.0, false, "DMIC Connected to [codec] for enabling HWKWS"},
      {"codec at -6 dB", R"({"dmic_conn":"codec","mic_kws":-6})", 0.501187, false, "Set mic kws level to [ -6.000000 ]DB"},
      {"driver layout at 12 dB", R"({"mic_kws":12})", 3.981072, true, "Calculate rate, mic_gain [ 3.981072 ]"},
      {"codec by default gain", R"({"dmic_conn":"codec"})", 10.0, false, "Set mic kws level to [ 20.000000 ]DB"},
      {"no document", nullptr, 10.0, true, "failed to open config file."},
      {"Codec is not codec", R"({"dmic_conn":"Codec"})", 10.0, true, "codec is not config..."},
      {"trailing space is not codec", R"({"dmic_conn":"codec "})", 10.0, true, "codec is not config..."},
      {"not JSON counts as absent", R"({"dmic_conn":"codec",)", 10.0, true, "config file is no JSON object: taken as absent."},
      {"an array counts as absent", R"([{"dmic_conn":"codec"}])", 10.0, true, "config file is no JSON object: taken as absent."},
      {"mic_kws as text gives 20 dB", R"({"dmic_conn":"codec","mic_kws":"0"})", 10.0, false, "Set mic kws level to [ 20.000000 ]DB"},
      {"dmic_conn not text is ignored", R"({"dmic_conn":1,"mic_kws":0})", 1.0, true, "codec is not config..."},
      {"text after the value is ignored", "{\"dmic_conn\":\"codec\",\"mic_kws\":0} trailing", 1.0, false, "codec is config..."},
  };
  MakeLogFolder();
  SetSwitch("EnableLog_Kws", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's document, so that a row with a null config really runs without
    // one.
    fs::remove_all(platform::native_path("C:/Windows/System32/QorvakConfig"));
    if (c.config) WriteConfig(c.config);
    DriverLayout(kCodec, 7);
    MarkJournal();
    // The log is closed before its file is deleted, so the next object starts a new file and Log()
    // shows this row's lines alone.
    wakefx::WakeTraceLog().CloseForTesting();
    fs::remove(platform::native_path("C:/QorvakTest/QorvakWakeFx.log"));
    Ref<CWakeFxEFX> apo;
    apo.p = Make();
    ASSERT_EQ(Init88(apo.p), S_OK);
    // The expected gains are rounded to six decimals, hence a tolerance instead of equality.
    EXPECT_NEAR(apo->MicGain(), c.gain, 1e-5);
    const std::vector<json> asked = KsRequests();
    // A codec row must send no request at all, and any other row exactly one.
    ASSERT_EQ(asked.size(), c.asksDriver ? 1u : 0u);
    if (c.asksDriver) {
      EXPECT_EQ(asked[0].value("pin", -1), 4) << "pin 4 whatever the part id";
      EXPECT_EQ(asked[0].value("id", -1), 1);
      EXPECT_EQ(asked[0].value("flags", -1), 1);
    }
    uint32_t channels = 0;
    EXPECT_EQ(apo->GetInputChannelCount(&channels), S_OK);
    // Both routes end at four channels: the built-in codec layout has the same 2 + 2 shape as the
    // one the driver reports here.
    EXPECT_EQ(channels, 4u);
    const std::string log = Log();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find("(TRACE) myPartId 7 \n"), std::string::npos) << log;
  }
}

TEST_F(WakeFx, CodecLayoutGainsMicrophonesAndPassesLoopbackToTheTask) {
  WriteConfig(R"({"dmic_conn":"codec"})");
  Ref<CWakeFxEFX> apo;
  apo.p = Make();
  ASSERT_EQ(Init88(apo.p), S_OK);
  ASSERT_EQ(Lock(apo.p, 4, 2), S_OK);
  // 160 frames of four channels go in and 160 of two come out. The 9.0 filling makes any output
  // sample left unwritten show up.
  std::vector<float> in = Frames(160, 4), out(320, 9.0f);
  // The gain is applied inside the input buffer, so the expected values have to come from a copy
  // taken beforehand.
  const std::vector<float> orig = in;
  EXPECT_EQ(Process(apo.p, in, out, 160), std::make_pair(160u, uint32_t(BUFFER_VALID)));
  ASSERT_EQ(g_task.processCalls, 1);
  // The counts are in samples, not frames: 160 frames times two channels.
  EXPECT_EQ(g_task.nearCount, 320u);
  EXPECT_EQ(g_task.farCount, 320u);
  for (size_t j = 0; j < 160; ++j) {
    // The product is formed in double and then rounded to float. The comparison is exact, so the
    // test has to calculate in the same way as the object.
    EXPECT_EQ(g_task.nearSeen[2 * j], float(double(orig[4 * j]) * 10.0));
    EXPECT_EQ(g_task.nearSeen[2 * j + 1], float(double(orig[4 * j + 1]) * 10.0));
    EXPECT_EQ(g_task.farSeen[2 * j], orig[4 * j + 2]) << "loopback keeps its level";
    EXPECT_EQ(g_task.farSeen[2 * j + 1], orig[4 * j + 3]);
    EXPECT_EQ(out[2 * j], -g_task.nearSeen[2 * j]) << "the task's two channels leave";
    EXPECT_EQ(out[2 * j + 1], -g_task.nearSeen[2 * j + 1]);
  }
  EXPECT_EQ(apo->ProcessCount(), 1u);
}

TEST_F(WakeFx, FourPrimaryChannelsFeedMicrophonesOneAndTwoAndFanOutTheFirstChannel) {
  // With no configuration document the layout comes from the driver and the gain stays at the
  // default factor of 10.
  DriverLayout(kFourMics);
  Ref<CWakeFxEFX> apo;
  apo.p = Make();
  ASSERT_EQ(Init88(apo.p), S_OK);
  uint32_t channels = 0;
  ASSERT_EQ(apo->GetInputChannelCount(&channels), S_OK);
  ASSERT_EQ(channels, 6u);
  ASSERT_EQ(Lock(apo.p, 6, 4), S_OK);
  // 80 frames of six channels make 480 input samples, and four output channels make 320.
  std::vector<float> in = Frames(80, 6), out(320, 9.0f);
  const std::vector<float> orig = in;
  EXPECT_EQ(Process(apo.p, in, out, 80).first, 80u);
  EXPECT_EQ(g_task.nearCount, 160u);
  EXPECT_EQ(g_task.farCount, 160u);
  for (size_t j = 0; j < 80; ++j) {
    // A frame is six samples wide. For j = 1 the microphones are read from orig[7] and orig[8],
    // and the loopback from orig[10] and orig[11].
    EXPECT_EQ(g_task.nearSeen[2 * j], float(double(orig[6 * j + 1]) * 10.0));
    EXPECT_EQ(g_task.nearSeen[2 * j + 1], float(double(orig[6 * j + 2]) * 10.0));
    EXPECT_EQ(g_task.farSeen[2 * j], orig[6 * j + 4]);
    EXPECT_EQ(g_task.farSeen[2 * j + 1], orig[6 * j + 5]);
    // The task's second channel is dropped here: for j = 1, out[4] to out[7] all equal the negated
    // nearSeen[2].
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(out[4 * j + k], -g_task.nearSeen[2 * j]);
  }
  // Microphones 0 and 3 are gained in place too, though not used.
  EXPECT_EQ(in[3], float(double(orig[3]) * 10.0));
}

TEST_F(WakeFx, DriverLayoutOfWrongSizeFailsInitialize) {
  INTERLEAVED_AUDIO_FORMAT_INFORMATION l = kCodec;
  // Everything but the size is valid, so the refusal can come from the size check alone.
  l.Size = 24;
  DriverLayout(l);
  Ref<CWakeFxEFX> apo;
  apo.p = Make();
  EXPECT_EQ(Init88(apo.p), E_INVALIDARG);
  uint32_t channels = 0;
  EXPECT_EQ(apo->GetInputChannelCount(&channels), APOERR_NOT_INITIALIZED);
  // A failed Initialize leaves the object uninitialized, so a lock with otherwise fitting formats
  // is refused as well.
  EXPECT_EQ(Lock(apo.p, 4, 2), APOERR_NOT_INITIALIZED);
}

TEST_F(WakeFx, LayoutsOutsideTheFixedBuffersAreRefused) {
  struct Case {
    const char* name;
    INTERLEAVED_AUDIO_FORMAT_INFORMATION layout;
  };
  // The frame is as wide as both channel counts together. With two microphones and two loopback
  // channels its positions are 0 to 3, so a pair starting at 3 would need position 4. In the last
  // row 0xFFFFFFFF + 2 wraps to 1 in 32-bit arithmetic, so a range check on a wrapped sum would
  // let it through.
  const Case cases[] = {
      {"three primary channels", {28, 3, 0, 0, 2, 3, 0}},
      {"one primary channel", {28, 1, 0, 0, 2, 1, 0}},
      {"microphones past the frame", {28, 2, 3, 0, 2, 0, 0}},
      {"four microphones past the frame", {28, 4, 4, 0, 2, 0, 0}},
      {"loopback past the frame", {28, 2, 0, 0, 2, 3, 0}},
      {"three loopback channels", {28, 2, 0, 0, 3, 2, 0}},
      {"start far out", {28, 2, 0xFFFFFFFF, 0, 2, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverLayout(c.layout);
    Ref<CWakeFxEFX> apo;
    apo.p = Make();
    EXPECT_EQ(Init88(apo.p), E_INVALIDARG);
    uint32_t channels = 0;
    EXPECT_EQ(apo->GetInputChannelCount(&channels), APOERR_NOT_INITIALIZED);
  }
  // Only the loopback's own range has to lie inside the frame.
  DriverLayout({28, 2, 2, 0, 2, 0, 0});
  Ref<CWakeFxEFX> apo;
  apo.p = Make();
  // Here the loopback takes positions 0 and 1 and the microphones 2 and 3, so the microphones need
  // not come first.
  EXPECT_EQ(Init88(apo.p), S_OK);
}

// ---- COM answers ----

TEST_F(WakeFx, InitializeTakesOnlyTheEightyEightByteBlock) {
  DriverLayout(kCodec);
  Ref<CWakeFxEFX> apo;
  apo.p = Make();
  // The buffer is larger than any size passed with it, so even a wrong reading of a refused block
  // stays inside the array.
  uint8_t bytes[96] = {};
  for (uint32_t size : {56u, 80u, 0u, 24u}) EXPECT_EQ(apo->Initialize(size, bytes), E_INVALIDARG) << size;
  EXPECT_EQ(apo->Initialize(88, nullptr), E_INVALIDARG);
  // The size is right but the block is zeroed, so the refusal comes from the contents and not from
  // the size.
  APOInitSystemEffects2 b{};
  EXPECT_EQ(apo->Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b)), E_INVALIDARG) << "no collection";
  uint32_t channels = 0;
  EXPECT_EQ(apo->GetInputChannelCount(&channels), APOERR_NOT_INITIALIZED);
  // The state is checked before the pointer: null gives APOERR_NOT_INITIALIZED now and E_POINTER
  // after a successful Initialize.
  EXPECT_EQ(apo->GetInputChannelCount(nullptr), APOERR_NOT_INITIALIZED);
  ASSERT_EQ(Init88(apo.p), S_OK);
  EXPECT_EQ(apo->GetInputChannelCount(nullptr), E_POINTER);
  // Starts at a nonzero value, so the zero below has to be written by the call.
  HNSTIME latency = 1;
  EXPECT_EQ(apo->GetLatency(&latency), S_OK);
  EXPECT_EQ(latency, 0);
  APO_REG_PROPERTIES* reg = nullptr;
  ASSERT_EQ(apo->GetRegistrationProperties(&reg), S_OK);
  EXPECT_EQ(reg->clsid, wakefx::CLSID_WakeFxEFX);
  EXPECT_EQ(uint32_t(reg->Flags), 12u);
  EXPECT_EQ(reg->iidAPOInterfaceList[0], wakefx::IWakeFxEFX::kIid);
  EXPECT_EQ(std::u16string(reg->szFriendlyName), u"CWakeFxEFX");
  // The registration block was allocated for the caller, who has to free it. Each interface in the
  // list must then be reachable through QueryInterface.
  CoTaskMemFree(reg);  for (const IID& iid : {wakefx::IWakeFxEFX::kIid, IAudioSystemEffects::kIid, IAudioSystemEffects2::kIid,
                         IMMNotificationClient::kIid, IAudioProcessingObjectRT::kIid, IAudioProcessingObject::kIid,
                         IAudioProcessingObjectConfiguration::kIid}) {
    void* q = nullptr;
    ASSERT_EQ(apo->QueryInterface(iid, &q), S_OK);
    // A successful QueryInterface adds a reference. Without this release the object would outlive
    // its Ref.
    static_cast<IUnknown*>(q)->Release();
  }
}

TEST_F(WakeFx, FormatsEnterWithAllChannelsAndLeaveWithThePrimaryOnes) {
  DriverLayout(kFourMics);
  Ref<CWakeFxEFX> apo;
  apo.p = Make();
  Ref<IAudioMediaType> six, four;
  six.p = Media(6, 16000);
  four.p = Media(4, 16000);
  {
    Ref<IAudioMediaType> got;
    // The accepted channel count comes from the layout, which is unknown until Initialize has
    // succeeded.
    EXPECT_EQ(apo->IsInputFormatSupported(nullptr, six.p, got.out()), APOERR_FORMAT_NOT_SUPPORTED)
        << "no format before Initialize";
  }
  ASSERT_EQ(Init88(apo.p), S_OK);
  {
    Ref<IAudioMediaType> got;
    EXPECT_EQ(apo->IsInputFormatSupported(nullptr, six.p, got.out()), S_OK);
    // An accepted format is handed back as the very same object, not as a new one with equal
    // contents.
    EXPECT_EQ(got.p, six.p);
  }
  {
    Ref<IAudioMediaType> got;
    EXPECT_EQ(apo->IsInputFormatSupported(nullptr, four.p, got.out()), APOERR_FORMAT_NOT_SUPPORTED);
    // A refused input format gets no counterproposal, unlike the output side below.
    EXPECT_EQ(got.p, nullptr);
    EXPECT_EQ(apo->IsInputFormatSupported(nullptr, nullptr, got.out()), E_POINTER);
    EXPECT_EQ(apo->IsOutputFormatSupported(six.p, six.p, nullptr), E_POINTER);
  }
  {
    Ref<IAudioMediaType> got;
    // Six output channels cannot be had, so the answer is S_FALSE with a proposal: the four
    // primary channels, the mask 0x33 from the driver's layout and the unchanged rate.
    ASSERT_EQ(apo->IsOutputFormatSupported(six.p, six.p, got.out()), S_FALSE);
    UNCOMPRESSEDAUDIOFORMAT f{};
    ASSERT_EQ(got->GetUncompressedAudioFormat(&f), S_OK);
    EXPECT_EQ(f.dwSamplesPerFrame, 4u);
    EXPECT_EQ(f.dwChannelMask, 0x33u);
    EXPECT_EQ(f.fFramesPerSecond, 16000.0f);
  }
  {
    Ref<IAudioMediaType> four_out, got;
    // This is the format proposed above, mask included, and it must be accepted outright.
    four_out.p = Media(4, 16000, 0x33);
    EXPECT_EQ(apo->IsOutputFormatSupported(six.p, four_out.p, got.out()), S_OK);
  }
}

TEST_F(WakeFx, EffectsListHasThreeEffectsExceptInRawMode) {
  DriverLayout(kCodec);
  for (const auto& [mode, n] : {std::pair{AUDIO_SIGNALPROCESSINGMODE_DEFAULT, 3u},
                                std::pair{AUDIO_SIGNALPROCESSINGMODE_SPEECH, 3u},
                                std::pair{AUDIO_SIGNALPROCESSINGMODE_RAW, 0u}}) {
    Ref<CWakeFxEFX> apo;
    apo.p = Make();
    ASSERT_EQ(Init88(apo.p, mode), S_OK);
    // Both results start with junk, so raw mode has to write the null pointer and the zero count
    // itself.
    GUID* ids = reinterpret_cast<GUID*>(1);
    uint32_t count = 9;
    HANDLE event = platform::handle::make_event(true);
    ASSERT_EQ(apo->GetEffectsList(&ids, &count, event), S_OK);
    platform::handle::close(event);
    ASSERT_EQ(count, n);
    if (n == 0) {
      EXPECT_EQ(ids, nullptr);
      // Raw mode returns no list, so there is nothing to compare or free.
      continue;
    }
    EXPECT_EQ(ids[0], AUDIO_EFFECT_TYPE_ACOUSTIC_ECHO_CANCELLATION);
    EXPECT_EQ(ids[1], AUDIO_EFFECT_TYPE_NOISE_SUPPRESSION);
    EXPECT_EQ(ids[2], AUDIO_EFFECT_TYPE_AUTOMATIC_GAIN_CONTROL);
    CoTaskMemFree(ids);
    EXPECT_EQ(apo->GetEffectsList(nullptr, &count, nullptr), E_POINTER);
  }
}

TEST_F(WakeFx, LockRefusesWhatTheFixedBuffersDoNotHold) {
  WriteConfig(R"({"dmic_conn":"codec"})");
  Ref<CWakeFxEFX> apo;
  apo.p = Make();
  ASSERT_EQ(Init88(apo.p), S_OK);
  // Rate and buffer length are both wrong here. The next two calls change one at a time, which
  // shows that each is refused by itself.
  EXPECT_EQ(Lock(apo.p, 4, 2, 48000.0f, 480), APOERR_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(Lock(apo.p, 4, 2, 48000.0f, 160), APOERR_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(Lock(apo.p, 4, 2, 16000.0f, 320), APOERR_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(Lock(apo.p, 4, 4), APOERR_FORMAT_NOT_SUPPORTED) << "the output carries the primary channels";
  // The stream has to be checked before the task is touched, or a refused lock would already have
  // altered the shared set-up.
  EXPECT_TRUE(g_task.setup.empty()) << "no set-up for a refused stream";
  // 160 frames is an upper limit and not a required size: a buffer of 80 frames locks too.
  ASSERT_EQ(Lock(apo.p, 4, 2, 16000.0f, 80), S_OK);
  EXPECT_EQ(Lock(apo.p, 4, 2), APOERR_APO_LOCKED);
  EXPECT_EQ(apo->UnlockForProcess(), S_OK);
  EXPECT_EQ(apo->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
}

TEST_F(WakeFx, SilentBufferGivesZerosAndInvalidOneLeavesTheOutput) {
  WriteConfig(R"({"dmic_conn":"codec"})");
  Ref<CWakeFxEFX> apo;
  apo.p = Make();
  ASSERT_EQ(Init88(apo.p), S_OK);
  ASSERT_EQ(Lock(apo.p, 4, 2), S_OK);
  // The output needs 320 samples. The ten beyond them are there to catch a write past the end.
  std::vector<float> in = Frames(160, 4), out(330, 9.0f);
  // Silence is answered without the task: the valid frame count becomes 160 and the samples become
  // zero, while the output's own flags keep the value they had before.
  EXPECT_EQ(Process(apo.p, in, out, 160, BUFFER_SILENT, 0, BUFFER_INVALID),
            std::make_pair(160u, uint32_t(BUFFER_INVALID)))
      << "the output's flags stay";
  for (size_t i = 0; i < 320; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_EQ(out[320], 9.0f);
  EXPECT_EQ(g_task.processCalls, 0);
  EXPECT_EQ(apo->ProcessCount(), 0u);

  std::fill(out.begin(), out.end(), 9.0f);
  const std::vector<float> orig = in;
  // An invalid input leaves everything as it was: the 17 frames and the flags set beforehand come
  // back, and neither buffer changes.
  EXPECT_EQ(Process(apo.p, in, out, 160, BUFFER_INVALID, 17, BUFFER_SILENT),
            std::make_pair(17u, uint32_t(BUFFER_SILENT)));
  EXPECT_EQ(in, orig);
  EXPECT_EQ(out, std::vector<float>(330, 9.0f));
  EXPECT_EQ(g_task.processCalls, 0);
  EXPECT_EQ(apo->ProcessCount(), 0u);
}

// ---- The shared task ----

TEST_F(WakeFx, EveryLockSetsUpTheTaskWithThePipelineDocument) {
  const std::string config = R"({"dmic_conn":"codec","mic_kws":0,"kws_2mic_agc_en":1})";
  struct Case {
    const char* name;
    std::string file;  // empty: no document
    // The text expected inside the pipeline document; empty when the configuration is left out of
    // it.
    std::string merge;
  };
  // This reading is stricter than the one for the gain: text after the JSON value is ignored
  // there, but here it keeps the whole document out. A byte-order mark is cut off, since it would
  // otherwise land in the middle of the pipeline text.
  const Case cases[] = {
      {"no document", "", ""},
      {"the document's text", config, config},
      {"less its byte-order mark", "\xEF\xBB\xBF" + config, config},
      {"trailing text leaves it out", config + " x", ""},
      {"not JSON leaves it out", "{\"dmic_conn\":", ""},
      {"an array leaves it out", "[1,2]", ""},
  };
  // Rows whose document cannot be used fall back to the driver's layout, so one has to be ready
  // for Initialize to succeed.
  DriverLayout(kCodec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(platform::native_path("C:/Windows/System32/QorvakConfig"));
    if (!c.file.empty()) WriteConfig(c.file);
    // The recorded calls outlive the objects, so each row has to start from empty lists.
    g_task.setup.clear();
    g_task.pipelines.clear();
    Ref<CWakeFxEFX> apo;
    apo.p = Make();
    ASSERT_EQ(Init88(apo.p), S_OK);
    for (int lock = 0; lock < 2; ++lock) {
      ASSERT_EQ(Lock(apo.p, 4, 2), S_OK);
      ASSERT_EQ(apo->UnlockForProcess(), S_OK);
    }
    // The exact calls in their exact order. The pipeline is reset before the rates and channel
    // counts are set.
    const std::vector<std::string> once = {"new_qktask kws_apo 0",    "reset_pipeline",
                                           "set_samplerate 16000",    "set_channels 2",
                                           "set_far_channels 2",      "set_far_samplerate 16000"};
    // The second lock has to repeat the whole sequence, even though nothing has changed since the
    // first.
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(g_task.setup, twice);
    ASSERT_EQ(g_task.pipelines.size(), 2u);
    EXPECT_EQ(g_task.pipelines[0], PipelineText(c.merge));
    EXPECT_EQ(g_task.pipelines[1], g_task.pipelines[0]) << "an unchanged document sends the same text";
    if (!c.merge.empty()) {
      // With these arguments the parser returns a discarded value for bad text and does not throw,
      // so a broken merge fails this check and not the whole test.
      EXPECT_TRUE(json::parse(g_task.pipelines[0], nullptr, false).is_object());
    }
  }
}

TEST_F(WakeFx, WithoutTaskFunctionsOrOutputTheGainedMicrophonesPassThrough) {
  WriteConfig(R"({"dmic_conn":"codec","mic_kws":6})");
  // Two ways to get no result from the task: its functions are not bound, or they are bound but
  // leave the output unwritten. Neither may make Lock or Process fail.
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "the task wrote nothing" : "no task library");
    g_bindOk = bound;
    g_task.writesNothing = true;
    Ref<CWakeFxEFX> apo;
    apo.p = Make();
    ASSERT_EQ(Init88(apo.p), S_OK);
    ASSERT_EQ(Lock(apo.p, 4, 2), S_OK);
    EXPECT_EQ(wakefx::KwsTask().load() != nullptr, bound);
    for (int buffer = 0; buffer < 2; ++buffer) {
      std::vector<float> in = Frames(160, 4), out(320, 9.0f);
      const std::vector<float> orig = in;
      EXPECT_EQ(Process(apo.p, in, out, 160), std::make_pair(160u, uint32_t(BUFFER_VALID)));
      // 6 dB is a factor of about 1.995. The power is taken in float and widened afterwards; a
      // power taken in double would differ in the last digits and break the exact comparisons.
      const double gain = double(powf(10.0f, 6.0f / 20.0f));
      for (size_t j = 0; j < 160; ++j) {
        ASSERT_EQ(out[2 * j], float(double(orig[4 * j]) * gain)) << j;
        ASSERT_EQ(out[2 * j + 1], float(double(orig[4 * j + 1]) * gain)) << j;
      }
    }
    // Buffers passed through without a task result still count as processed.
    EXPECT_EQ(apo->ProcessCount(), 2u);
    EXPECT_EQ(apo->UnlockForProcess(), S_OK);
  }
}

TEST_F(WakeFx, OneInstanceAtATimeHoldsTheTask) {
  WriteConfig(R"({"dmic_conn":"codec"})");
  Ref<CWakeFxEFX> a, b;
  a.p = Make();
  b.p = Make();
  ASSERT_EQ(Init88(a.p), S_OK);
  ASSERT_EQ(Init88(b.p), S_OK);
  // Initialize does not claim the task, as both objects got through it; the claim is made by Lock.
  ASSERT_EQ(Lock(a.p, 4, 2), S_OK);
  EXPECT_EQ(Lock(b.p, 4, 2), HRESULT_FROM_WIN32(ERROR_BUSY));
  // ERROR_BUSY is 170, or 0xAA. The macro adds the failure bit and the Win32 facility 7, which
  // gives 0x800700AA.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_BUSY), HRESULT(0x800700AA));
  ASSERT_EQ(a->UnlockForProcess(), S_OK);
  ASSERT_EQ(Lock(b.p, 4, 2), S_OK) << "an unlock releases it";
  EXPECT_EQ(Lock(a.p, 4, 2), HRESULT_FROM_WIN32(ERROR_BUSY));
  // This drops the last reference while b is still locked, so the destructor has to give the task
  // back. The pointer is then cleared to keep Ref from releasing it a second time.
  b.p->Release();
  b.p = nullptr;
  // The answer names the format and not ERROR_BUSY, so b's claim is gone.
  EXPECT_EQ(Lock(a.p, 4, 2, 48000.0f), APOERR_FORMAT_NOT_SUPPORTED) << "destruction released it";
  EXPECT_EQ(Lock(a.p, 4, 2), S_OK) << "and so did the failed lock";
  EXPECT_EQ(a->UnlockForProcess(), S_OK);
}

TEST_F(WakeFx, ProcessCountSinceInitializeIsLoggedAtLock) {
  MakeLogFolder();
  SetSwitch("EnableLog_Kws", 1);
  WriteConfig(R"({"dmic_conn":"codec"})");
  Ref<CWakeFxEFX> apo;
  apo.p = Make();
  ASSERT_EQ(Init88(apo.p), S_OK);
  ASSERT_EQ(Lock(apo.p, 4, 2), S_OK);
  std::vector<float> in = Frames(160, 4), out(320);
  for (int i = 0; i < 3; ++i) Process(apo.p, in, out, 160);
  // A silent buffer must not raise the count, which therefore stays at 3.
  Process(apo.p, in, out, 160, BUFFER_SILENT);
  ASSERT_EQ(apo->UnlockForProcess(), S_OK);
  ASSERT_EQ(Lock(apo.p, 4, 2), S_OK);
  ASSERT_EQ(apo->UnlockForProcess(), S_OK);
  // A second Initialize on the same object starts the count again.
  ASSERT_EQ(Init88(apo.p), S_OK);
  ASSERT_EQ(Lock(apo.p, 4, 2), S_OK);
  ASSERT_EQ(apo->UnlockForProcess(), S_OK);
  const std::string log = Log();
  std::vector<std::string> counts;
  const std::regex line(R"(\(TRACE\) Process Count \[ (\d+) \])");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    counts.push_back((*it)[1]);
  // One line per lock: 0 before any processing, 3 after the three valid buffers, and 0 after the
  // second Initialize. An unlock alone does not reset the count.
  EXPECT_EQ(counts, (std::vector<std::string>{"0", "3", "0"})) << log;
}

// ---- Log and dump switches ----

TEST_F(WakeFx, SwitchesDecideLogAndDumps) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, uint32_t>> dwords;
    std::vector<std::pair<const char*, const char*>> texts;
    bool log, dumps;
  };
  // A numeric EnableLog decides both log and dumps, whatever the other two say. Without it each
  // _Kws switch decides its own part, and an absent one means off. A value of text type is treated
  // as if it were not there.
  const Case cases[] = {
      {"EnableLog 0 overrules the dump switch", {{"EnableLog", 0}, {"EnableDump_Kws", 1}}, {}, false, false},
      {"dumps without log", {{"EnableLog_Kws", 0}, {"EnableDump_Kws", 1}}, {}, false, true},
      {"EnableLog 1 turns both on", {{"EnableLog", 1}, {"EnableLog_Kws", 0}, {"EnableDump_Kws", 0}}, {}, true, true},
      {"log without dumps", {{"EnableLog_Kws", 1}}, {}, true, false},
      {"EnableLog as text counts as absent", {{"EnableLog_Kws", 1}}, {{"EnableLog", "1"}}, true, false},
      {"a dump switch as text counts as absent", {{"EnableLog_Kws", 1}}, {{"EnableDump_Kws", "1"}}, true, false},
      {"nothing set", {}, {}, false, false},
  };
  WriteConfig(R"({"dmic_conn":"codec"})");
  DriverLayout(kCodec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearSwitches();
    // The log state is shared by the whole process and would carry over from the row before. The
    // folder is removed as well, since old dump files would pass for new ones.
    wakefx::SetWakeLogEnabled(false);
    wakefx::WakeTraceLog().CloseForTesting();
    fs::remove_all(platform::native_path("C:/QorvakTest"));
    MakeLogFolder();
    for (const auto& [name, v] : c.dwords) SetSwitch(name, v);
    for (const auto& [name, v] : c.texts) SetTextSwitch(name, v);
    {
      Ref<CWakeFxEFX> apo;
      apo.p = Make();
      // This is asked before Initialize, so the switches must already be set when the object is
      // made.
      EXPECT_EQ(apo->DumpsOn(), c.dumps);
      ASSERT_EQ(Init88(apo.p), S_OK);
      ASSERT_EQ(Lock(apo.p, 4, 2), S_OK);
      std::vector<float> in = Frames(160, 4), out(320);
      Process(apo.p, in, out, 160);
      ASSERT_EQ(apo->UnlockForProcess(), S_OK);
    }
    // Pending writes have to reach the disk before the files are looked at.
    platform::logw::flush();
    const std::string in_dump = platform::native_path("C:/QorvakTest/inputAudiofp32_4c_kws.pcm");
    const std::string out_dump = platform::native_path("C:/QorvakTest/outputAudiofp32_kws.pcm");
    EXPECT_EQ(fs::exists(in_dump), c.dumps);
    if (c.dumps) {
      // One buffer of 160 frames at 4 bytes a sample: four channels give 2560 bytes in, two give
      // 1280 out.
      EXPECT_EQ(fs::file_size(in_dump), 2560u);
      EXPECT_EQ(fs::file_size(out_dump), 1280u);
    }
    const std::string log = Log();
    EXPECT_EQ(!log.empty(), c.log) << log;
  }
}

TEST_F(WakeFx, LogLinesCarryThePrefixAndTraceMark) {
  MakeLogFolder();
  SetSwitch("EnableLog", 1);
  DriverLayout(kCodec);
  Ref<CWakeFxEFX> apo;
  apo.p = Make();
  ASSERT_EQ(Init88(apo.p), S_OK);
  ASSERT_EQ(Lock(apo.p, 4, 2), S_OK);
  ASSERT_EQ(apo->UnlockForProcess(), S_OK);
  // The tag has to be taken while the object exists, because the release below destroys it.
  const uint32_t tag = wakefx::LogTag(apo.p);
  // Destroys the object now, so that the destructor's line is in the log before it is read.
  apo.p->Release();
  apo.p = nullptr;
  const std::string log = Log();
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", tag);
  struct Line {
    const char* message;
    bool trace;
    bool tagged;
  };
  // Tagged lines carry the tag of the object that wrote them. The library loading line belongs to
  // no object and carries eight zeros.
  const Line lines[] = {
      {"start initialize", true, true},
      {"codec is not config...", true, true},
      {"failed to open config file.", false, true},
      {"Set mic kws level to [ 20.000000 ]DB", false, true},
      {"WAKEFX Initialize success", true, true},
      {"InitEngine Begin...", true, true},
      {"InitEngine end...", true, true},
      {"WAKEFX LockForProcess", true, true},
      {"CWakeFxEFX ~deconstruct", true, true},
      {"LoadEngine: WAKE FX Path is ", false, false},
  };
  // Date, time to the millisecond and two decimal numbers come before the tag.
  const std::string prefix = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d+ \d+ )";
  for (const Line& l : lines) {
    SCOPED_TRACE(l.message);
    const std::string tagText = l.tagged ? std::string(hex) : "00000000";
    // Puts a backslash before each special character, so that the brackets in "[ 20.000000 ]" are
    // matched as they stand and not as a character class.
    std::string escaped = std::regex_replace(l.message, std::regex(R"([.\[\]\\()*+?^$|{}])"), R"(\$&)");
    // The source position is matched by its form, so moving code does not break the test. The
    // message must follow directly after the colon or the trace mark, so a mark on a line that
    // should have none fails too.
    const std::regex re(prefix + tagText + R"( \([A-Za-z]+\.cpp:\d+\): )" + (l.trace ? R"(\(TRACE\) )" : "") +
                        escaped);
    EXPECT_TRUE(std::regex_search(log, re)) << log;
  }
}

TEST_F(WakeFx, WithoutTheLogFolderNothingIsWrittenOrMade) {
  // This switch turns on both log and dumps, so the missing folder is what keeps them from being
  // written.
  SetSwitch("EnableLog", 1);
  WriteConfig(R"({"dmic_conn":"codec"})");
  {
    Ref<CWakeFxEFX> apo;
    apo.p = Make();
    ASSERT_EQ(Init88(apo.p), S_OK);
    ASSERT_EQ(Lock(apo.p, 4, 2), S_OK);
    std::vector<float> in = Frames(160, 4), out(320);
    Process(apo.p, in, out, 160);
    ASSERT_EQ(apo->UnlockForProcess(), S_OK);
  }
  // Without the flush a late write could create the folder after the check had passed.
  platform::logw::flush();
  EXPECT_FALSE(fs::exists(platform::native_path("C:/QorvakTest")));
  // Looks under the test's root directly as well, without relying on the path translation used
  // above.
  EXPECT_FALSE(fs::exists(root_.path() + "/C/QorvakTest"));
}

}  // namespace
