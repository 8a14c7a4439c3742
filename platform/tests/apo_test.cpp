// The APO base class: registration record, initialised and locked state,
// the default format rules of the registration flags, connection checks,
// frame counts; media types and real-time memory.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/apo.h"

namespace {

// Builds uncompressed formats, wraps them in owned media types and passes them to a minimal APO on
// the shared base class, so the results come from the base's checks and not from audio processing.
// The fixture creates one object per test from a record that ties rate and bit depth but leaves
// channels free; a test must initialise it before a lock can succeed. The test APO counts the
// connections handed to it and can refuse them, which shows whether a check ran before it was
// asked. The format rules, media types and real-time memory are called directly.
UNCOMPRESSEDAUDIOFORMAT format(uint32_t channels, float rate, uint32_t bits = 32,
                               const GUID& type = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
  return UNCOMPRESSEDAUDIOFORMAT{type, channels, bits / 8, bits, rate, 0};
}

// An owned media type.
struct Type {
  IAudioMediaType* p = nullptr;
  explicit Type(const UNCOMPRESSEDAUDIOFORMAT& f) {
    EXPECT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&f, &p), S_OK);
  }
  ~Type() {
    if (p) p->Release();
  }
};

UNCOMPRESSEDAUDIOFORMAT read(IAudioMediaType* t) {
  UNCOMPRESSEDAUDIOFORMAT f{};
  EXPECT_EQ(t->GetUncompressedAudioFormat(&f), S_OK);
  return f;
}

APO_REG_PROPERTIES make_reg(uint32_t flags) {
  APO_REG_PROPERTIES r{};
  r.clsid = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};
  r.Flags = APO_FLAG(flags);
  r.u32MajorVersion = 1;
  // Minimum and maximum are both 1, so exactly one input and one output are legal; the connection
  // cases with 0 inputs and 2 outputs rely on this.
  r.u32MinInputConnections = r.u32MaxInputConnections = 1;
  r.u32MinOutputConnections = r.u32MaxOutputConnections = 1;
  r.u32MaxInstances = 0xFFFFFFFF;
  r.u32NumAPOInterfaces = 1;
  r.iidAPOInterfaceList[0] = IAudioSystemEffects3::kIid;
  return r;
}

class TestApo final : public platform::apo::BaseApo<TestApo, IAudioSystemEffects3> {
 public:
  explicit TestApo(const APO_REG_PROPERTIES* reg) : BaseApo(reg) {}
  void APOProcess(uint32_t, APO_CONNECTION_PROPERTY**, uint32_t, APO_CONNECTION_PROPERTY**) override {}
  HRESULT GetEffectsList(GUID**, uint32_t*, HANDLE) override { return E_NOTIMPL; }
  HRESULT GetControllableSystemEffectsList(AUDIO_SYSTEMEFFECT**, uint32_t*, HANDLE) override {
    return E_NOTIMPL;
  }
  HRESULT SetAudioSystemEffectState(GUID, AUDIO_SYSTEMEFFECT_STATE) override { return E_NOTIMPL; }

  // Raised on each call, refused or not, so an unchanged count proves the base stopped the lock
  // earlier.
  int validations = 0;
  // S_OK accepts the connections; a test stores a failure code here to make the next lock fail
  // inside the APO with that code.
  HRESULT refuse = S_OK;

 protected:
  HRESULT ValidateAndCacheConnectionInfo(uint32_t, APO_CONNECTION_DESCRIPTOR**, uint32_t,
                                         APO_CONNECTION_DESCRIPTOR**) override {
    ++validations;
    return refuse;
  }
};

// One input and one output connection of the given formats.
struct Connections {
  // Declared before the descriptors that borrow their pointers, and owners of the formats for as
  // long as this object lives. ins and outs point at its own members, so it has to be used where
  // it was built.
  Type in_type, out_type;
  APO_CONNECTION_DESCRIPTOR in{}, out{};
  APO_CONNECTION_DESCRIPTOR* ins[1] = {&in};
  APO_CONNECTION_DESCRIPTOR* outs[1] = {&out};
  Connections(const UNCOMPRESSEDAUDIOFORMAT& i, const UNCOMPRESSEDAUDIOFORMAT& o)
      : in_type(i), out_type(o) {
    in.pFormat = in_type.p;
    in.u32MaxFrameCount = out.u32MaxFrameCount = 480;
    out.pFormat = out_type.p;
  }
};

struct ApoBaseTest : ::testing::Test {
  APO_REG_PROPERTIES reg = make_reg(APO_FLAG_FRAMESPERSECOND_MUST_MATCH | APO_FLAG_BITSPERSAMPLE_MUST_MATCH);
  TestApo* apo = nullptr;
  void SetUp() override {
    ASSERT_EQ(TestApo::create(nullptr, IAudioProcessingObject::kIid, reinterpret_cast<void**>(&apo), &reg),
              S_OK);
  }
  void TearDown() override {
    // A fatal failure in SetUp skips the test body but still runs TearDown, so apo can be null
    // here.
    if (apo) static_cast<IAudioProcessingObject*>(apo)->Release();
  }
  HRESULT lock(Connections& c, uint32_t nin = 1, uint32_t nout = 1) {
    return apo->LockForProcess(nin, c.ins, nout, c.outs);
  }
};

TEST_F(ApoBaseTest, AnswersItsInterfacesAndTheirBases) {
  // IAudioSystemEffects2 and IAudioSystemEffects are not named in TestApo's base list; the object
  // must answer for them because IAudioSystemEffects3 derives from them.
  for (const IID& iid : {IAudioProcessingObject::kIid, IAudioProcessingObjectRT::kIid,
                         IAudioProcessingObjectConfiguration::kIid, IAudioSystemEffects3::kIid,
                         IAudioSystemEffects2::kIid, IAudioSystemEffects::kIid, IID_IUnknown}) {
    IUnknown* p = nullptr;
    EXPECT_EQ(static_cast<IAudioProcessingObject*>(apo)->QueryInterface(iid, reinterpret_cast<void**>(&p)),
              S_OK)
        << platform::com::to_string(iid);
    if (p) p->Release();
  }
  void* p = &p;
  EXPECT_EQ(static_cast<IAudioProcessingObject*>(apo)->QueryInterface(IAudioMediaType::kIid, &p),
            E_NOINTERFACE);
}

TEST_F(ApoBaseTest, RegistrationPropertiesAreACopyWithEveryInterface) {
  // A record with two interfaces is longer than the declared one.
  alignas(APO_REG_PROPERTIES) uint8_t two[platform::apo::reg_properties_size(2)];
  std::memcpy(two, &reg, sizeof reg);
  auto* r2 = reinterpret_cast<APO_REG_PROPERTIES*>(two);
  r2->u32NumAPOInterfaces = 2;
  const IID second = IAudioProcessingObjectNotifications::kIid;
  std::memcpy(two + sizeof reg, &second, sizeof second);
  TestApo* other = nullptr;
  ASSERT_EQ(TestApo::create(nullptr, IAudioProcessingObject::kIid, reinterpret_cast<void**>(&other), r2),
            S_OK);
  APO_REG_PROPERTIES* got = nullptr;
  ASSERT_EQ(other->GetRegistrationProperties(&got), S_OK);
  ASSERT_NE(got, r2);
  // Compares the full two-interface length: a copy of sizeof(APO_REG_PROPERTIES) would lack the
  // second id.
  EXPECT_EQ(std::memcmp(got, two, sizeof two), 0);
  CoTaskMemFree(got);
  static_cast<IAudioProcessingObject*>(other)->Release();
}

TEST_F(ApoBaseTest, LockStateFollowsInitializeLockAndUnlock) {
  Connections c(format(2, 48000), format(2, 48000));
  EXPECT_EQ(lock(c), APOERR_NOT_INITIALIZED);
  EXPECT_EQ(apo->Initialize(0, nullptr), S_OK);
  uint8_t block[56] = {};
  // Size and pointer must agree: no bytes with a block, or bytes without one, are refused. The
  // refusals keep the earlier initialisation, since the lock below succeeds.
  EXPECT_EQ(apo->Initialize(0, block), E_INVALIDARG);
  EXPECT_EQ(apo->Initialize(56, nullptr), E_INVALIDARG);
  EXPECT_EQ(apo->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
  ASSERT_EQ(lock(c), S_OK);
  // Exactly 1 also shows that the lock refused before Initialize did not reach the APO.
  EXPECT_EQ(apo->validations, 1);
  EXPECT_EQ(lock(c), APOERR_APO_LOCKED);
  EXPECT_EQ(apo->validations, 1) << "a second lock reached the APO";
  EXPECT_EQ(apo->Initialize(0, nullptr), APOERR_APO_LOCKED);
  uint32_t channels = 0;
  EXPECT_EQ(apo->GetInputChannelCount(&channels), S_OK);
  EXPECT_EQ(channels, 2u);
  EXPECT_EQ(apo->UnlockForProcess(), S_OK);
  EXPECT_EQ(apo->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
  EXPECT_EQ(lock(c), S_OK);
  EXPECT_EQ(apo->UnlockForProcess(), S_OK);
}

TEST_F(ApoBaseTest, ConnectionsAreCheckedBeforeTheApoSeesThem) {
  ASSERT_EQ(apo->Initialize(0, nullptr), S_OK);
  struct Case {
    const char* what;
    UNCOMPRESSEDAUDIOFORMAT in, out;
    uint32_t nin, nout;
    HRESULT want;
  };
  // The fixture's flags tie rate and bits, so 2 channels against 4 pass while 48000 against 44100
  // fails, and a 16-bit PCM input fails against a 32-bit float output.
  const Case cases[] = {
      {"channels may differ", format(2, 48000), format(4, 48000), 1, 1, S_OK},
      {"rates differ", format(2, 48000), format(2, 44100), 1, 1, APOERR_INVALID_CONNECTION_FORMAT},
      {"bits differ", format(2, 48000, 16, KSDATAFORMAT_SUBTYPE_PCM), format(2, 48000), 1, 1,
       APOERR_INVALID_CONNECTION_FORMAT},
      {"no input", format(2, 48000), format(2, 48000), 0, 1, APOERR_NUM_CONNECTIONS_INVALID},
      {"two outputs", format(2, 48000), format(2, 48000), 1, 2, APOERR_NUM_CONNECTIONS_INVALID},
  };
  for (const Case& k : cases) {
    Connections c(k.in, k.out);
    APO_CONNECTION_DESCRIPTOR* outs[2] = {&c.out, &c.out};
    const int before = apo->validations;
    EXPECT_EQ(apo->LockForProcess(k.nin, c.ins, k.nout, outs), k.want) << k.what;
    EXPECT_EQ(apo->validations, before + (k.want == S_OK ? 1 : 0)) << k.what;
    // Without this the next case would get APOERR_APO_LOCKED instead of its own result.
    if (k.want == S_OK) apo->UnlockForProcess();
  }
  Connections c(format(2, 48000), format(2, 48000));
  c.out.pFormat = nullptr;
  EXPECT_EQ(lock(c), E_POINTER);
  c.out.pFormat = c.out_type.p;
  // With valid connections the base now asks the APO, and its code must come back unchanged with
  // the lock undone.
  apo->refuse = APOERR_FORMAT_NOT_SUPPORTED;
  EXPECT_EQ(lock(c), APOERR_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(apo->UnlockForProcess(), APOERR_ALREADY_UNLOCKED) << "a refused lock left it locked";
}

TEST(ApoFormatRulesTest, ARequestTheFlagsForbidGetsTheNearestAllowedOne) {
  const uint32_t rate_bits = APO_FLAG_FRAMESPERSECOND_MUST_MATCH | APO_FLAG_BITSPERSAMPLE_MUST_MATCH;
  struct Case {
    const char* what;
    uint32_t flags;
    UNCOMPRESSEDAUDIOFORMAT opposite, requested;
    HRESULT want;
    UNCOMPRESSEDAUDIOFORMAT suggested;
  };
  const auto pcm16 = [](uint32_t ch, float rate) { return format(ch, rate, 16, KSDATAFORMAT_SUBTYPE_PCM); };
  // Tied properties come from the opposite format, free ones from the request. In "rate tied" the
  // opposite is 2 channels at 48000 and the request 4 at 16000, so the suggestion is 4 at 48000
  // with S_FALSE. When bits are tied the sample type follows too: 16-bit PCM becomes 32-bit float.
  const Case cases[] = {
      {"equal", APO_FLAG_DEFAULT, format(2, 48000), format(2, 48000), S_OK, format(2, 48000)},
      {"channels free", rate_bits, format(2, 48000), format(4, 48000), S_OK, format(4, 48000)},
      {"channels tied", APO_FLAG_DEFAULT, format(2, 48000), format(4, 48000), S_FALSE, format(2, 48000)},
      {"rate tied", rate_bits, format(2, 48000), format(4, 16000), S_FALSE, format(4, 48000)},
      {"bits tied", rate_bits, format(2, 48000), pcm16(2, 48000), S_FALSE, format(2, 48000)},
      {"nothing tied", APO_FLAG_NONE, format(2, 48000), pcm16(1, 16000), S_OK, pcm16(1, 16000)},
  };
  for (const Case& k : cases) {
    Type opposite(k.opposite), requested(k.requested);
    IAudioMediaType* supported = nullptr;
    EXPECT_EQ(platform::apo::default_format_support(k.flags, opposite.p, requested.p, &supported), k.want)
        << k.what;
    ASSERT_NE(supported, nullptr) << k.what;
    const UNCOMPRESSEDAUDIOFORMAT got = read(supported);
    // A byte comparison works because the struct is a GUID followed by 4-byte fields, with no
    // padding between them.
    EXPECT_EQ(std::memcmp(&got, &k.suggested, sizeof got), 0) << k.what;
    if (k.want == S_OK) {
      // An accepted request comes back as the same object, not as an equal copy.
      EXPECT_EQ(supported, requested.p) << k.what;
    }
    // supported carries its own reference even when it is the requested object, which Type
    // releases separately.
    supported->Release();
  }
  // Without an opposite side every uncompressed request stands.
  Type requested(pcm16(1, 8000));
  IAudioMediaType* supported = nullptr;
  EXPECT_EQ(platform::apo::default_format_support(APO_FLAG_DEFAULT, nullptr, requested.p, &supported), S_OK);
  supported->Release();
  EXPECT_EQ(platform::apo::default_format_support(APO_FLAG_DEFAULT, nullptr, nullptr, &supported), E_POINTER);
}

TEST(ApoMediaTypeTest, DescribesItsFormatAsAnExtensibleWaveFormat) {
  Type a(format(2, 48000)), b(format(2, 48000)), c(format(2, 48000, 16, KSDATAFORMAT_SUBTYPE_PCM));
  const WAVEFORMATEX* w = c.p->GetAudioFormat();
  EXPECT_EQ(w->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(w->nChannels, 2);
  EXPECT_EQ(w->nSamplesPerSec, 48000u);
  // 2 channels of 2 bytes make a 4-byte frame, and 4 times 48000 gives 192000 bytes a second.
  EXPECT_EQ(w->nBlockAlign, 4);
  EXPECT_EQ(w->nAvgBytesPerSec, 192000u);
  EXPECT_EQ(reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(w)->SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
  DWORD flags = 0;
  EXPECT_EQ(a.p->IsEqual(b.p, &flags), S_OK);
  EXPECT_EQ(flags, AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_DATA |
                       AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA);
  // A difference is told by the flags alone; the call still returns S_OK.
  EXPECT_EQ(a.p->IsEqual(c.p, &flags), S_OK);
  EXPECT_EQ(flags, 0u);
}

TEST(ApoFramesTest, FrameCountsPassUnchanged) {
  APO_REG_PROPERTIES reg = make_reg(APO_FLAG_DEFAULT);
  TestApo* apo = nullptr;
  ASSERT_EQ(TestApo::create(nullptr, IAudioProcessingObjectRT::kIid, reinterpret_cast<void**>(&apo), &reg),
            S_OK);
  // Asked without Initialize or a lock, and 0 passes like the other counts.
  for (uint32_t n : {0u, 441u, 480u, 1024u}) {
    EXPECT_EQ(apo->CalcInputFrames(n), n);
    EXPECT_EQ(apo->CalcOutputFrames(n), n);
  }
  static_cast<IAudioProcessingObjectRT*>(apo)->Release();
}

TEST(ApoRealTimeMemoryTest, BlocksAreAlignedZeroedAndFreed) {
  void* p = nullptr;
  EXPECT_EQ(AERT_Allocate(0, &p), E_INVALIDARG);
  EXPECT_EQ(AERT_Allocate(16, nullptr), E_POINTER);
  ASSERT_EQ(AERT_Allocate(4000, &p), S_OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  const auto* b = static_cast<const uint8_t*>(p);
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(b[i], 0) << i;
  // Dirties the whole block before freeing, which also shows that all 4000 bytes can be written.
  std::memset(p, 0xAB, 4000);
  AERT_Free(p);
  AERT_Free(nullptr);
}

}  // namespace
