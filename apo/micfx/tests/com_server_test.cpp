// QorvakMicFx.so as the audio engine loads it: its two exports, the class
// objects, the interface map, the registration records and the framework's
// refusals around initialisation and locking.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "MicFxIds.h"
#include "alloc_counter.h"
#include "com_ref.h"
#include "platform/apo.h"
#include "platform/log_writer.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "test_root.h"

namespace {

using qktest::Ref;

// Drives the built library only through its exports and COM interfaces. One static Library copies
// the file to a temporary folder, loads it and is shared by the tests through the ComServer
// fixture. From there create goes from class factory to object, and lockStereo takes an object
// through Initialize and LockForProcess, the order it needs before APOProcess. Since the library
// stays loaded between tests, the unload checks depend on earlier tests having released their
// objects.
const GUID kUnknownId = {0x0099058B, 0x5D54, 0x4EDF, {0x94, 0x4D, 0xE8, 0x18, 0x73, 0x63, 0x99, 0x7B}};
const GUID kListedOnly = {0xA19ED8F6, 0x70FD, 0x441D, {0x9E, 0x3E, 0x21, 0xCE, 0x12, 0xBF, 0x62, 0x51}};

// Loaded once for the program, as the audio engine keeps it, from a folder
// of its own: beside the build's task engine it would make an engine for
// every DEFAULT stream, and these tests are about the shell alone.
struct Library {
  Library() {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the six X
    // characters in place.
    char dir[] = "/tmp/qk_micfx_com.XXXXXX";
    // The early returns in this constructor leave get null, and SetUp turns that into a test
    // failure.
    if (!::mkdtemp(dir)) return;
    folder = dir;
    const std::string copy = folder + "/QorvakMicFx.so";
    std::error_code ec;
    std::filesystem::copy_file(QK_MICFX_LIBRARY, copy, ec);
    if (ec) return;
    // RTLD_NOW resolves the library's functions at load, so an unresolved one fails here and not
    // in the middle of a test.
    handle = ::dlopen(copy.c_str(), RTLD_NOW);
    if (!handle) return;
    get = reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
    can_unload = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
  }
  // Removes the folder even when the copy or the load failed, since folder is set before both. The
  // handle is not closed, so the code stays mapped until the process ends; deleting the file does
  // not disturb that mapping.
  ~Library() {
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
  std::string folder;
  void* handle = nullptr;
  DllGetClassObjectFn get = nullptr;
  DllCanUnloadNowFn can_unload = nullptr;
};

// A 32-bit float media type owned by the caller's Ref.
IAudioMediaType* media(uint32_t channels) {
  // Four bytes a sample with all 32 bits valid, at 48 kHz. The channel mask has one bit set for
  // mono and two for stereo, to match the channel count.
  UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, channels, 4, 32, 48000.0f, channels == 1 ? 0x4u : 0x3u};
  IAudioMediaType* m = nullptr;
  // EXPECT and not ASSERT, because gtest's fatal checks can only be used in functions that return
  // void.
  EXPECT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&f, &m), S_OK);
  return m;
}

class ComServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(lib_.get, nullptr) << ::dlerror();
    ASSERT_NE(lib_.can_unload, nullptr);
    // A machine without endpoints is enough, as the objects here are initialised with the block
    // that names no device.
    qktest::write_file(root_.path() + "/machine.json", R"({"endpoints": []})");
  }

  // A new object of the class, asked for I.
  template <class I>
  HRESULT create(const CLSID& clsid, I** out) {
    Ref<IClassFactory> f;
    const HRESULT hr = lib_.get(clsid, IClassFactory::kIid, f.out_void());
    // Must come before the factory is used: a refused class leaves no factory to call.
    if (FAILED(hr)) return hr;
    return f->CreateInstance(nullptr, I::kIid, reinterpret_cast<void**>(out));
  }

  // Initialised with the 56-byte block, which needs no device.
  static HRESULT init56(IAudioProcessingObject* apo) {
    // Zeroed first, so the fields not set below reach Initialize as zeros.
    APOInitSystemEffects b{};
    b.APOInit.cbSize = sizeof b;
    return apo->Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b));
  }

  // A capture object initialised with the 56-byte block and locked for
  // 480-frame stereo buffers in and out.
  struct Locked {
    Ref<IAudioProcessingObject> apo;
    Ref<IAudioMediaType> stereo;
    APO_CONNECTION_DESCRIPTOR in{};
    Ref<IAudioProcessingObjectConfiguration> config;
    Ref<IAudioProcessingObjectRT> rt;
  };
  // A failed ASSERT leaves only this helper, not the test that called it. Callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE so they do not go on with a half-built Locked.
  void lockStereo(Locked* l) {
    ASSERT_EQ(create(micfx::CLSID_QorvakMicFxMFX, l->apo.out()), S_OK);
    ASSERT_EQ(init56(l->apo.p), S_OK);
    l->stereo.p = media(2);
    // The descriptor holds a plain pointer to the media type, so both live in Locked and last
    // equally long.
    l->in = {APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, l->stereo.p, 0};
    APO_CONNECTION_DESCRIPTOR* ins[] = {&l->in};
    ASSERT_EQ(l->apo->QueryInterface(IAudioProcessingObjectConfiguration::kIid, l->config.out_void()), S_OK);
    ASSERT_EQ(l->apo->QueryInterface(IAudioProcessingObjectRT::kIid, l->rt.out_void()), S_OK);
    // The same descriptor array serves as input and output, which makes the two formats equal by
    // construction.
    ASSERT_EQ(l->config->LockForProcess(1, ins, 1, ins), S_OK);
  }

  qktest::ScopedRoot root_;
  // Declared after root_ and therefore initialised after it, so the simulated machine's root
  // exists before the first test loads the library.
  const Library& lib_ = library();

  static const Library& library() {
    // A function-local static is built on first use and once per process, so later fixtures get
    // the library already loaded.
    static const Library lib;
    return lib;
  }
};

TEST_F(ComServer, DllGetClassObjectServesTheTwoClassesAndRefusesEveryOtherId) {
  // Points at itself to start from a value that is not null; only then does the null check after a
  // refusal show that the call cleared it.
  void* out = &out;
  EXPECT_EQ(lib_.get(micfx::CLSID_QorvakMicFxMFX, IClassFactory::kIid, nullptr), E_POINTER);

  // Listed interface ids serve no class, exactly like an unknown id.
  const GUID refused[] = {IAudioSystemEffects::kIid,
                          IAudioSystemEffects2::kIid,
                          IAudioSystemEffects3::kIid,
                          IMMNotificationClient::kIid,
                          IAudioProcessingObjectConfiguration::kIid,
                          IAudioProcessingObjectRT::kIid,
                          IAudioProcessingObject::kIid,
                          IAudioProcessingObjectNotifications::kIid,
                          IApoAcousticEchoCancellation::kIid,
                          IApoAuxiliaryInputConfiguration::kIid,
                          IApoAuxiliaryInputRT::kIid,
                          kListedOnly,
                          kUnknownId,
                          IQorvakMicFxMFX::kIid};
  for (const GUID& id : refused) {
    SCOPED_TRACE(platform::com::to_string(id));
    // Set again on every pass, because the refusal before it left null behind.
    out = &out;
    EXPECT_EQ(lib_.get(id, IClassFactory::kIid, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
  }

  for (const CLSID& id : {micfx::CLSID_QorvakMicFxMFX, micfx::CLSID_QorvakMicFxMFX_HKCR}) {
    SCOPED_TRACE(platform::com::to_string(id));
    Ref<IClassFactory> a, b;
    ASSERT_EQ(lib_.get(id, IClassFactory::kIid, a.out_void()), S_OK);
    ASSERT_EQ(lib_.get(id, IClassFactory::kIid, b.out_void()), S_OK);
    EXPECT_EQ(a.p, b.p) << "one cached factory per class";
    Ref<IUnknown> u;
    EXPECT_EQ(lib_.get(id, IID_IUnknown, u.out_void()), S_OK);
    // The class is known here and only the interface is wrong, so the answer is E_NOINTERFACE and
    // not the CLASS_E_CLASSNOTAVAILABLE of the ids above.
    EXPECT_EQ(lib_.get(id, IAudioProcessingObject::kIid, &out), E_NOINTERFACE);
  }
  Ref<IClassFactory> hkr, hkcr;
  ASSERT_EQ(lib_.get(micfx::CLSID_QorvakMicFxMFX, IClassFactory::kIid, hkr.out_void()), S_OK);
  ASSERT_EQ(lib_.get(micfx::CLSID_QorvakMicFxMFX_HKCR, IClassFactory::kIid, hkcr.out_void()), S_OK);
  // The cache is kept per class id: the two ids must not share one factory.
  EXPECT_NE(hkr.p, hkcr.p);
}

TEST_F(ComServer, LibraryStaysWhileAnObjectLivesButNotForItsCachedFactories) {
  Ref<IClassFactory> f;
  ASSERT_EQ(lib_.get(micfx::CLSID_QorvakMicFxMFX, IClassFactory::kIid, f.out_void()), S_OK);
  f->Release();
  // Cleared after the manual Release, so that the Ref's destructor does not release the factory a
  // second time.
  f.p = nullptr;
  EXPECT_EQ(lib_.can_unload(), S_OK);
  // A plain pointer instead of a Ref, because the test has to choose the exact moment of release
  // between two unload checks.
  IAudioProcessingObject* apo = nullptr;
  ASSERT_EQ(create(micfx::CLSID_QorvakMicFxMFX_HKCR, &apo), S_OK);
  EXPECT_EQ(lib_.can_unload(), S_FALSE);
  apo->Release();
  EXPECT_EQ(lib_.can_unload(), S_OK);

  // Listening to the enumerator after Initialize keeps nothing alive.
  ASSERT_EQ(create(micfx::CLSID_QorvakMicFxMFX, &apo), S_OK);
  ASSERT_EQ(init56(apo), S_OK);
  EXPECT_EQ(lib_.can_unload(), S_FALSE);
  apo->Release();
  EXPECT_EQ(lib_.can_unload(), S_OK);
}

TEST_F(ComServer, EveryInterfaceOfTheMapAnswersWithOneIdentity) {
  const IID map[] = {IQorvakMicFxMFX::kIid,
                     IAudioSystemEffects::kIid,
                     IAudioSystemEffects2::kIid,
                     IAudioSystemEffects3::kIid,
                     IMMNotificationClient::kIid,
                     IAudioProcessingObjectConfiguration::kIid,
                     IAudioProcessingObjectRT::kIid,
                     IAudioProcessingObject::kIid,
                     IAudioProcessingObjectNotifications::kIid,
                     IApoAcousticEchoCancellation::kIid,
                     IApoAcousticEchoCancellation2::kIid,
                     IApoAuxiliaryInputConfiguration::kIid,
                     IApoAuxiliaryInputRT::kIid};
  Ref<IUnknown> obj;
  ASSERT_EQ(create(micfx::CLSID_QorvakMicFxMFX, obj.out()), S_OK);
  // COM lets interface pointers of one object differ, but a query for IUnknown must give the same
  // address whichever interface is asked. That address is the object's identity, and the loop
  // compares it and not the interface pointers.
  Ref<IUnknown> identity;
  ASSERT_EQ(obj->QueryInterface(IID_IUnknown, identity.out_void()), S_OK);
  for (const IID& iid : map) {
    SCOPED_TRACE(platform::com::to_string(iid));
    Ref<IUnknown> i, back;
    ASSERT_EQ(obj->QueryInterface(iid, i.out_void()), S_OK);
    ASSERT_EQ(i->QueryInterface(IID_IUnknown, back.out_void()), S_OK);
    EXPECT_EQ(back.p, identity.p);
  }
  Ref<IUnknown> none;
  // The object is not its own factory, which also shows that an interface outside the map is
  // refused.
  EXPECT_EQ(obj->QueryInterface(IClassFactory::kIid, none.out_void()), E_NOINTERFACE);
}

TEST_F(ComServer, RegistrationRecordsNameTheirClass) {
  const std::pair<CLSID, std::u16string> classes[] = {{micfx::CLSID_QorvakMicFxMFX, u"Qorvak MFX APO"},
                                                      {micfx::CLSID_QorvakMicFxMFX_HKCR, u"Qorvak MFX HKCR APO"}};
  for (const auto& [clsid, name] : classes) {
    SCOPED_TRACE(platform::com::to_string(clsid));
    Ref<IAudioProcessingObject> apo;
    ASSERT_EQ(create(clsid, apo.out()), S_OK);
    APO_REG_PROPERTIES* reg = nullptr;
    ASSERT_EQ(apo->GetRegistrationProperties(&reg), S_OK);
    EXPECT_EQ(reg->clsid, clsid);
    EXPECT_EQ(uint32_t(reg->Flags), 12u);
    EXPECT_EQ(std::u16string(reg->szFriendlyName), name);
    EXPECT_FALSE(std::u16string(reg->szCopyrightInfo).empty());
    EXPECT_EQ(reg->u32MajorVersion, 1u);
    EXPECT_EQ(reg->u32MinorVersion, 0u);
    EXPECT_EQ(reg->u32MinInputConnections, 1u);
    EXPECT_EQ(reg->u32MaxInputConnections, 1u);
    EXPECT_EQ(reg->u32MinOutputConnections, 1u);
    EXPECT_EQ(reg->u32MaxOutputConnections, 1u);
    EXPECT_EQ(reg->u32MaxInstances, 0xFFFFFFFFu);
    // Fatal on a mismatch, because the next line reads the first entry of the list.
    ASSERT_EQ(reg->u32NumAPOInterfaces, 1u);
    EXPECT_EQ(reg->iidAPOInterfaceList[0], IQorvakMicFxMFX::kIid);
    // The record is allocated for the caller, who has to free it with the COM task allocator.
    CoTaskMemFree(reg);
  }
}

// Auxiliary input, lock and unlock through the object's life.
TEST_F(ComServer, FrameworkRefusalsFollowInitialisationAndLocking) {
  Ref<IAudioProcessingObject> apo;
  ASSERT_EQ(create(micfx::CLSID_QorvakMicFxMFX, apo.out()), S_OK);
  Ref<IAudioProcessingObjectConfiguration> config;
  Ref<IApoAuxiliaryInputConfiguration> aux;
  ASSERT_EQ(apo->QueryInterface(IAudioProcessingObjectConfiguration::kIid, config.out_void()), S_OK);
  ASSERT_EQ(apo->QueryInterface(IApoAuxiliaryInputConfiguration::kIid, aux.out_void()), S_OK);

  Ref<IAudioMediaType> stereo;
  stereo.p = media(2);
  APO_CONNECTION_DESCRIPTOR in{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, stereo.p, 0};
  APO_CONNECTION_DESCRIPTOR out = in;
  APO_CONNECTION_DESCRIPTOR* ins[] = {&in};
  APO_CONNECTION_DESCRIPTOR* outs[] = {&out};
  APO_CONNECTION_DESCRIPTOR ref = in;

  EXPECT_EQ(aux->AddAuxiliaryInput(1, 0, nullptr, &ref), APOERR_NOT_INITIALIZED);
  EXPECT_EQ(aux->RemoveAuxiliaryInput(1), APOERR_NOT_INITIALIZED);
  EXPECT_EQ(config->LockForProcess(1, ins, 1, outs), APOERR_NOT_INITIALIZED);
  // Unlocking reports the lock state even before initialisation, while the three calls above
  // report that the object is not initialised.
  EXPECT_EQ(config->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);

  ASSERT_EQ(init56(apo.p), S_OK);
  // From here the object is both initialised and locked, so a second lock and the auxiliary calls
  // must now fail with the locked error instead of the earlier one.
  ASSERT_EQ(config->LockForProcess(1, ins, 1, outs), S_OK);
  EXPECT_EQ(config->LockForProcess(1, ins, 1, outs), APOERR_APO_LOCKED);
  EXPECT_EQ(aux->AddAuxiliaryInput(1, 0, nullptr, &ref), APOERR_APO_LOCKED);
  EXPECT_EQ(aux->RemoveAuxiliaryInput(1), APOERR_APO_LOCKED);
  EXPECT_EQ(config->UnlockForProcess(), S_OK);
  EXPECT_EQ(config->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
  // Pins the numeric codes, since a caller outside this build sees only the numbers. HRESULT is
  // signed and failures are negative, hence the cast.
  EXPECT_EQ(static_cast<uint32_t>(APOERR_ALREADY_UNLOCKED), 0x887D0006u);
  EXPECT_EQ(static_cast<uint32_t>(APOERR_APO_LOCKED), 0x887D000Au);
  EXPECT_EQ(static_cast<uint32_t>(APOERR_NOT_INITIALIZED), 0x887D0002u);

  // Unlocked again, a lock succeeds as the first did.
  EXPECT_EQ(config->LockForProcess(1, ins, 1, outs), S_OK);
  EXPECT_EQ(config->UnlockForProcess(), S_OK);
}

// The real-time copy writes the input's float samples into the output:
// another output channel count or sample type is never offered nor locked.
TEST_F(ComServer, OutputFollowsTheInputsChannelsAndBothAreFloat) {
  Ref<IAudioProcessingObject> apo;
  ASSERT_EQ(create(micfx::CLSID_QorvakMicFxMFX_HKCR, apo.out()), S_OK);
  ASSERT_EQ(init56(apo.p), S_OK);
  Ref<IAudioMediaType> stereo, mono;
  stereo.p = media(2);
  mono.p = media(1);

  Ref<IAudioMediaType> suggested;
  // With a stereo input, a mono output is not refused outright: S_FALSE comes with a
  // counter-proposal, which must have the input's 2 channels.
  ASSERT_EQ(apo->IsOutputFormatSupported(stereo.p, mono.p, suggested.out()), S_FALSE);
  ASSERT_NE(suggested.p, nullptr);
  UNCOMPRESSEDAUDIOFORMAT f{};
  ASSERT_EQ(suggested->GetUncompressedAudioFormat(&f), S_OK);
  EXPECT_EQ(f.dwSamplesPerFrame, 2u);
  Ref<IAudioMediaType> same;
  EXPECT_EQ(apo->IsOutputFormatSupported(stereo.p, stereo.p, same.out()), S_OK);
  Ref<IAudioMediaType> unused;
  EXPECT_EQ(apo->IsOutputFormatSupported(stereo.p, nullptr, unused.out()), E_POINTER);

  Ref<IAudioProcessingObjectConfiguration> config;
  ASSERT_EQ(apo->QueryInterface(IAudioProcessingObjectConfiguration::kIid, config.out_void()), S_OK);
  APO_CONNECTION_DESCRIPTOR in{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, stereo.p, 0};
  // Mono output against stereo input, the pair refused above. A caller that ignores the suggestion
  // and locks anyway must be stopped here too.
  APO_CONNECTION_DESCRIPTOR out{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, mono.p, 0};
  APO_CONNECTION_DESCRIPTOR* ins[] = {&in};
  APO_CONNECTION_DESCRIPTOR* outs[] = {&out};
  EXPECT_EQ(config->LockForProcess(1, ins, 1, outs), APOERR_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(config->UnlockForProcess(), APOERR_ALREADY_UNLOCKED) << "a refused lock leaves it unlocked";

  // Two channels at 48 kHz in 2-byte samples: only the sample type is unsuitable, so the
  // suggestion should keep the channel count and rate and change just the sample format.
  UNCOMPRESSEDAUDIOFORMAT pcm16{KSDATAFORMAT_SUBTYPE_PCM, 2, 2, 16, 48000.0f, 0x3};
  Ref<IAudioMediaType> pcm;
  ASSERT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&pcm16, pcm.out()), S_OK);
  // Both directions are asked with no format for the opposite side, so the float rule must hold
  // without a partner to compare with.
  for (const bool input : {true, false}) {
    SCOPED_TRACE(input ? "input" : "output");
    Ref<IAudioMediaType> offered;
    ASSERT_EQ(input ? apo->IsInputFormatSupported(nullptr, pcm.p, offered.out())
                    : apo->IsOutputFormatSupported(nullptr, pcm.p, offered.out()),
              S_FALSE);
    ASSERT_NE(offered.p, nullptr);
    ASSERT_EQ(offered->GetUncompressedAudioFormat(&f), S_OK);
    EXPECT_EQ(f.guidFormatType, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    EXPECT_EQ(f.dwBytesPerSampleContainer, 4u);
    EXPECT_EQ(f.dwValidBitsPerSample, 32u);
    EXPECT_EQ(f.dwSamplesPerFrame, 2u);
    EXPECT_EQ(f.fFramesPerSecond, 48000.0f);
  }
  APO_CONNECTION_DESCRIPTOR p{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, pcm.p, 0};
  APO_CONNECTION_DESCRIPTOR* ps[] = {&p};
  // The same 16-bit type stands on both sides. The channels agree, so the refusal can only come
  // from the sample type.
  EXPECT_EQ(config->LockForProcess(1, ps, 1, ps), APOERR_FORMAT_NOT_SUPPORTED);
}

// The pass-through copy: frame count and flags follow the input; a buffer
// of invalid flags leaves the output as it was.
TEST_F(ComServer, ProcessCopiesValidAndSilentBuffersAndLeavesInvalidOnesAlone) {
  Locked l;
  ASSERT_NO_FATAL_FAILURE(lockStereo(&l));
  IAudioProcessingObjectConfiguration* config = l.config.p;
  IAudioProcessingObjectRT* rt = l.rt.p;

  struct Case {
    APO_BUFFER_FLAGS flags;
    bool copied;
  };
  // The last case is a value outside the three named flags and must be treated like an invalid
  // buffer. A silent buffer is still copied sample by sample, and its flag is passed on.
  for (const Case c : {Case{BUFFER_VALID, true}, Case{BUFFER_SILENT, true}, Case{BUFFER_INVALID, false},
                       Case{APO_BUFFER_FLAGS(3), false}}) {
    SCOPED_TRACE(int(c.flags));
    std::vector<float> a(960), b(960, -7.0f);
    for (size_t i = 0; i < a.size(); ++i) a[i] = float(i) * 0.001f;
    // The input holds 477 valid frames while the output property starts at 480, so a copied count
    // can be told from one left alone. In stereo that is 954 samples, and b[954] is the first that
    // must keep its -7.
    APO_CONNECTION_PROPERTY pin{reinterpret_cast<uintptr_t>(a.data()), 477, c.flags, APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY pout{reinterpret_cast<uintptr_t>(b.data()), 480, BUFFER_VALID,
                                 APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* pi[] = {&pin};
    APO_CONNECTION_PROPERTY* po[] = {&pout};
    rt->APOProcess(1, pi, 1, po);
    if (c.copied) {
      EXPECT_EQ(pout.u32ValidFrameCount, 477u);
      EXPECT_EQ(pout.u32BufferFlags, c.flags);
      EXPECT_TRUE(std::equal(a.begin(), a.begin() + 954, b.begin()));
      EXPECT_EQ(b[954], -7.0f) << "nothing past the valid frames";
    } else {
      EXPECT_EQ(pout.u32ValidFrameCount, 480u);
      EXPECT_EQ(pout.u32BufferFlags, BUFFER_VALID);
      EXPECT_EQ(b, std::vector<float>(960, -7.0f));
    }
  }
  EXPECT_EQ(config->UnlockForProcess(), S_OK);
}

// The logging switch is read when an object is made; with it on every
// buffer writes lines, and still nothing is allocated per buffer.
TEST_F(ComServer, ProcessingAllocatesNothingPerBufferWithLoggingOffAndOn) {
  const std::string log = platform::native_path("C:/QorvakTest/QorvakMicFx.log");
  // The order matters: the switch is written to the registry in the second pass and not taken
  // back, so the pass without logging has to come first.
  for (const bool logging : {false, true}) {
    SCOPED_TRACE(logging ? "logging on" : "logging off");
    if (logging) {
      std::filesystem::create_directories(platform::native_path("C:/QorvakTest"));
      namespace reg = platform::reg;
      reg::Key k = reg::kNullKey;
      ASSERT_EQ(reg::create_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kAllAccess, &k),
                reg::kSuccess);
      const uint32_t one = 1;
      ASSERT_EQ(reg::set_value(k, "EnableLog", reg::kDword, &one, sizeof one), reg::kSuccess);
      reg::close_key(k);
    }
    // Made inside the loop and after the registry write, so the second pass gets a new object that
    // sees the switch.
    Locked l;
    ASSERT_NO_FATAL_FAILURE(lockStereo(&l));
    IAudioProcessingObjectConfiguration* config = l.config.p;
    IAudioProcessingObjectRT* rt = l.rt.p;
    std::vector<float> a(960, 0.25f), b(960);
    APO_CONNECTION_PROPERTY pin{reinterpret_cast<uintptr_t>(a.data()), 480, BUFFER_VALID,
                                APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY pout{reinterpret_cast<uintptr_t>(b.data()), 480, BUFFER_VALID,
                                 APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* pi[] = {&pin};
    APO_CONNECTION_PROPERTY* po[] = {&pout};
    {
      // Limits the count to this thread, so allocations made by other threads of the process do
      // not reach the total.
      qktest::CountThisThreadOnly only_here;
      qktest::g_allocations = 0;
      // Counting starts after the lock, where setup may allocate, and stops before the EXPECT, so
      // gtest's own allocations stay out. Only the 1000 process calls are measured.
      qktest::g_counting = true;
      for (int i = 0; i < 1000; ++i) rt->APOProcess(1, pi, 1, po);
      qktest::g_counting = false;
      EXPECT_EQ(qktest::g_allocations.load(), 0);
    }
    // Output began as zeros and input as 0.25, so equality proves that the measured calls really
    // copied.
    EXPECT_EQ(b, a);
    EXPECT_EQ(config->UnlockForProcess(), S_OK);
    // Has to come before the file is read, because lines may still be waiting to be written.
    platform::logw::flush();
    const std::string text = qktest::read_file(log);
    if (!logging) {
      EXPECT_EQ(text.find("APOProcess"), std::string::npos);
    }
    if (logging) {
      // The logged number counts samples and not frames: 480 frames of 2 channels give 960.
      EXPECT_NE(text.find("] APOProcess...,nearFrameNum = [960], m_inputChannelCount = [2]"), std::string::npos)
          << text.substr(0, 2000);
    }
  }
}

}  // namespace
