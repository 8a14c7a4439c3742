// The COM runtime: class ids as text, activation through the registry
// stand-in and through registered class objects, the refusals of a class
// library that cannot be trusted or used, unloading, aggregation.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "com/test_class.h"
#include "platform/com.h"
#include "platform/dynlib.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "test_root.h"

namespace {

namespace com = platform::com;
namespace reg = platform::reg;
namespace fs = std::filesystem;

// Activates one small class by two routes, a library named in the registry and a class object
// registered by this program, and tells them apart by the value the object answers: 42 from the
// library, 7 from the local class. Counts of loaded libraries and living objects are read through
// the runtime, so tests release what they obtain before comparing them. The fixture ends by
// freeing idle libraries with no delay, so that the next test starts with none loaded. Aggregation
// and id parsing need no registration and use plain tests.
const std::string kLibrary = QK_COM_TEST_CLASS_LIBRARY;
const std::string kNoExport = QK_COM_TEST_NO_EXPORT;

void register_class(const std::string& clsid, const std::string& library) {
  reg::Key k = reg::kNullKey;
  ASSERT_EQ(reg::create_key(reg::kClassesRoot, "CLSID\\" + clsid + "\\InprocServer32",
                            reg::kAllAccess, &k),
            reg::kSuccess);
  auto b = reg::wide_bytes(library);
  // The empty name is the key's default value, the place where COM keeps a library's path. The
  // size counts the bytes of the converted text, not the characters of library.
  ASSERT_EQ(reg::set_value(k, "", reg::kSz, b.data(), uint32_t(b.size())), reg::kSuccess);
  reg::close_key(k);
}

// A failed call leaves 0, which is neither 42 nor 7, so the caller's comparison fails as well.
uint32_t value_of(ITestValue* v) {
  uint32_t out = 0;
  EXPECT_EQ(v->Value(&out), S_OK);
  return out;
}

// An object of this program, registered in place of the library's.
class LocalValue final : public com::Unknown<LocalValue, ITestValue> {
 public:
  HRESULT Value(uint32_t* out) override {
    *out = 7;
    return S_OK;
  }
};

bool library_mapped(const std::string& path) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process. That handle adds a
  // reference, so it is closed at once or the test itself would keep the library mapped.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

struct ComTest : ::testing::Test {
  qktest::ScopedRoot root;
  const std::string clsid = com::to_string(CLSID_TestValue);
  // Every test's threads have joined here: nothing still runs library code.
  void TearDown() override { CoFreeUnusedLibrariesEx(0, 0); }
};

TEST(ComGuidTest, TextIsUpperCaseInBracesAndReadsBack) {
  EXPECT_EQ(com::to_string(CLSID_TestValue), "{5A1C0E7B-3F02-4B7A-9D55-0C6E2B8A1F01}");
  GUID g{};
  ASSERT_TRUE(com::parse_guid("{5a1c0e7b-3f02-4b7a-9d55-0c6e2b8a1f01}", &g));
  EXPECT_EQ(g, CLSID_TestValue);
  ASSERT_TRUE(com::parse_guid("5A1C0E7B-3F02-4B7A-9D55-0C6E2B8A1F02", &g));
  EXPECT_EQ(g, ITestValue::kIid);
  // The cases are an empty text, a missing closing brace, one digit too few, a letter that is no
  // hex digit, a misplaced dash at the right length, and wrong brackets.
  for (const char* bad : {"", "{5A1C0E7B-3F02-4B7A-9D55-0C6E2B8A1F01", "5A1C0E7B-3F02-4B7A-9D55-0C6E2B8A1F0",
                          "{5A1C0E7B-3F02-4B7A-9D55-0C6E2B8A1F0G}", "{5A1C0E7B-3F02-4B7A-9D550-C6E2B8A1F01}",
                          "(5A1C0E7B-3F02-4B7A-9D55-0C6E2B8A1F01)"})
    EXPECT_FALSE(com::parse_guid(bad, &g)) << bad;
}

TEST_F(ComTest, ActivatesARegisteredClassFromItsLibrary) {
  register_class(clsid, kLibrary);
  ITestValue* v = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_INPROC_SERVER, ITestValue::kIid,
                             reinterpret_cast<void**>(&v)),
            S_OK);
  EXPECT_EQ(value_of(v), 42u);
  // One identity: IUnknown asked through either pointer is the same.
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  ASSERT_EQ(v->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)), S_OK);
  EXPECT_EQ(a, b);
  // Starts non-null, so the null check below proves that a refused query clears it.
  void* none = &none;
  EXPECT_EQ(v->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  a->Release();
  b->Release();
  EXPECT_EQ(v->Release(), 0u);
}

TEST_F(ComTest, MachineClassesAreRegisteredAtLoadAndDriveLetterPathsMapped) {
  // A driver package's copy of the library under the state root's C: drive.
  fs::create_directories(root.path() + "/C/Drivers");
  fs::copy_file(kLibrary, root.path() + "/C/Drivers/testclass.so");
  // The table differs in letter case from the file on disk and from the id's upper-case text, so
  // both lookups must ignore case; the doubled backslashes are JSON escapes.
  qktest::write_file(root.path() + "/machine.json",
                     R"({"com_classes": {"{5a1c0e7b-3f02-4b7a-9d55-0c6e2b8a1f01}": "C:\\drivers\\TestClass.so"}})");
  ASSERT_TRUE(platform::machine::current());
  ITestValue* v = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, ITestValue::kIid,
                             reinterpret_cast<void**>(&v)),
            S_OK);
  EXPECT_EQ(value_of(v), 42u);
  v->Release();
}

TEST_F(ComTest, MalformedClassTableMakesAnEmptyMachineAndRegistersNothing) {
  // The endpoint entry is there to be lost: one bad class id must empty the whole machine, not
  // just its class table.
  qktest::write_file(root.path() + "/machine.json",
                     R"({"endpoints": [{"id": "{0.0.1.00000000}.{a}"}],
                         "com_classes": {"not-a-class": "/x.so"}})");
  EXPECT_TRUE(platform::machine::current()->endpoints.empty());
  // Here the id is well formed but its value is the number 5 instead of a path; the activation
  // below shows that no class came of it.
  qktest::write_file(root.path() + "/machine.json",
                     R"({"com_classes": {")" + clsid + R"(": 5}})");
  EXPECT_TRUE(platform::machine::current()->endpoints.empty());
  void* p = &p;
  EXPECT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, ITestValue::kIid, &p),
            REGDB_E_CLASSNOTREG);
}

TEST_F(ComTest, UntrustedOrUnusableLibrariesAreNotRegisteredClasses) {
  const fs::path dir = fs::path(kLibrary).parent_path();
  const std::string text_file = root.path() + "/notalibrary.so";
  qktest::write_file(text_file, "text");
  struct Case {
    const char* what;
    std::string library;  // empty: no registration at all
  };
  const Case cases[] = {
      {"unregistered", ""},
      {"bare name of a library in the working folder", fs::path(kLibrary).filename().string()},
      {"relative path of a library", "./" + fs::path(kLibrary).filename().string()},
      {"folder", dir.string()},
      {"missing file", root.path() + "/gone.so"},
      {"not a library", text_file},
      {"no DllGetClassObject", kNoExport},
  };
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir);  // a search of the working folder would find the relative one
  for (const Case& c : cases) {
    // Removes the previous case's key, so that an empty library name really means no registration.
    reg::delete_tree(reg::kClassesRoot, "CLSID\\" + clsid);
    if (!c.library.empty()) register_class(clsid, c.library);
    void* p = &p;
    EXPECT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, ITestValue::kIid, &p),
              REGDB_E_CLASSNOTREG)
        << c.what;
    EXPECT_EQ(p, nullptr) << c.what;
  }
  fs::current_path(old_cwd);
  EXPECT_EQ(com::loaded_library_count(), 0u);
}

TEST_F(ComTest, ALibraryAnswersForTheClassesItServesOnly) {
  const std::string other = "{5A1C0E7B-3F02-4B7A-9D55-0C6E2B8A1FFF}";
  register_class(other, kLibrary);
  GUID id{};
  ASSERT_TRUE(com::parse_guid(other, &id));
  void* p = &p;
  // The registry does name a usable library for this id, so the answer is the library's own
  // CLASS_E_CLASSNOTAVAILABLE and not REGDB_E_CLASSNOTREG.
  EXPECT_EQ(CoCreateInstance(id, nullptr, CLSCTX_ALL, ITestValue::kIid, &p),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CoCreateInstance(id, nullptr, CLSCTX_ALL, ITestValue::kIid, nullptr), E_POINTER);
}

TEST_F(ComTest, RegisteredClassObjectsComeBeforeTheRegistryUntilRevoked) {
  register_class(clsid, kLibrary);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(com::get_class_object<LocalValue>(IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestValue, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie),
            S_OK);
  // The table holds its own reference.
  const long objects = com::module_objects().load();
  // The object count was taken while both the test and the table held the factory; it stays the
  // same here because the table's reference remains, and drops by one after the revoke.
  factory->Release();
  EXPECT_EQ(com::module_objects().load(), objects);

  ITestValue* v = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, ITestValue::kIid,
                             reinterpret_cast<void**>(&v)),
            S_OK);
  EXPECT_EQ(value_of(v), 7u);
  v->Release();
  EXPECT_EQ(com::loaded_library_count(), 0u) << "the registry was consulted";

  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(com::module_objects().load(), objects - 1) << "the factory was not released";
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  ASSERT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, ITestValue::kIid,
                             reinterpret_cast<void**>(&v)),
            S_OK);
  EXPECT_EQ(value_of(v), 42u);
  v->Release();
}

TEST_F(ComTest, ARegisteredClassNeedsNoRegistry) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(com::get_class_object<LocalValue>(IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestValue, factory, CLSCTX_ALL, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  factory->Release();
  ITestValue* v = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, ITestValue::kIid,
                             reinterpret_cast<void**>(&v)),
            S_OK);
  EXPECT_EQ(value_of(v), 7u);
  v->Release();
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  void* p = &p;
  EXPECT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, ITestValue::kIid, &p),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoRegisterClassObject(CLSID_TestValue, nullptr, CLSCTX_ALL, 0, &cookie), E_INVALIDARG);
}

TEST_F(ComTest, ALibraryIsUnloadedOnlyWhenItsLastObjectAndLockAreGone) {
  register_class(clsid, kLibrary);
  ITestValue* v = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, ITestValue::kIid,
                             reinterpret_cast<void**>(&v)),
            S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_TestValue, CLSCTX_ALL, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // The lock belongs to the library and not to this factory pointer, so it outlasts the Release
  // below and is undone later through another factory.
  ASSERT_EQ(factory->LockServer(1), S_OK);
  factory->Release();

  // Looks up the export in the copy already loaded. The extra handle keeps the function pointer
  // valid, and it must be given back before the final checks or the library would stay mapped.
  platform::LibHandle h = platform::load_library(kLibrary);
  auto can_unload = reinterpret_cast<DllCanUnloadNowFn>(platform::find_symbol(h, "DllCanUnloadNow"));
  ASSERT_NE(can_unload, nullptr);
  EXPECT_EQ(can_unload(), S_FALSE);
  v->Release();
  EXPECT_EQ(can_unload(), S_FALSE) << "the server lock holds it";
  // A delay of 0 would drop an idle library at once, so the count of 1 shows that the server lock
  // keeps it.
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_EQ(com::loaded_library_count(), 1u);

  ASSERT_EQ(CoGetClassObject(CLSID_TestValue, CLSCTX_ALL, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  factory->LockServer(0);
  factory->Release();
  EXPECT_EQ(can_unload(), S_OK);
  platform::free_library(h);
  // Idle now: the first look only marks it; an activation clears the mark,
  // so only a look a whole delay after the next mark unloads it.
  CoFreeUnusedLibrariesEx(200, 0);
  EXPECT_EQ(com::loaded_library_count(), 1u);
  ASSERT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, ITestValue::kIid,
                             reinterpret_cast<void**>(&v)),
            S_OK);
  v->Release();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // 250 ms have passed since this library was last used, and more since the first mark, yet it
  // stays: the activation cleared that mark, so this look only sets a new one. The look after the
  // next 250 ms finds a mark older than the 200 ms delay and unloads it.
  CoFreeUnusedLibrariesEx(200, 0);
  EXPECT_EQ(com::loaded_library_count(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  CoFreeUnusedLibrariesEx(200, 0);
  EXPECT_EQ(com::loaded_library_count(), 0u);
  EXPECT_FALSE(library_mapped(kLibrary));
}

TEST_F(ComTest, ConcurrentActivationNeverRunsAnUnloadedLibrary) {
  register_class(clsid, kLibrary);
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t)
    users.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ITestValue* v = nullptr;
        // A failed activation is only skipped here; it shows at the end as a total below 4 threads
        // times 200 rounds, 800.
        if (CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, ITestValue::kIid,
                             reinterpret_cast<void**>(&v)) != S_OK)
          continue;
        uint32_t out = 0;
        v->Value(&out);
        if (out == 42) made.fetch_add(1);
        v->Release();
      }
    });
  // The last user's final Release still returns through the library while
  // the unloader looks; a delay far above any scheduling stall covers it.
  std::thread unloader([&] {
    while (!stop.load()) {
      CoFreeUnusedLibrariesEx(200, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto& t : users) t.join();
  // Set only after all users have joined, so that the unloader competes with them throughout.
  stop = true;
  unloader.join();
  EXPECT_EQ(made.load(), 800);
}

// An outer object that counts the references its inner object passes on.
struct Outer final : IUnknown {
  // Begins at 1 for the test's own hold on this stack object; Release only counts and deletes
  // nothing.
  std::atomic<long> refs{1};
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = riid == IID_IUnknown ? this : nullptr;
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ULONG(++refs); }
  ULONG Release() override { return ULONG(--refs); }
};

TEST(ComAggregationTest, AnAggregatedObjectDelegatesItsIdentityToTheOuter) {
  Outer outer;
  const long objects = com::module_objects().load();
  void* p = &p;
  // Under an outer object, only IUnknown may be asked for at creation; the refusal must also leave
  // no half-made object in the count.
  EXPECT_EQ(LocalValue::create(&outer, ITestValue::kIid, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(com::module_objects().load(), objects);

  IUnknown* inner = nullptr;
  ASSERT_EQ(LocalValue::create(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  ITestValue* v = nullptr;
  // The query goes to the inner unknown, which does not delegate, but the interface it returns
  // counts on the outer: 1 becomes 2 here, 3 with identity, and the two releases bring it back to
  // 1.
  ASSERT_EQ(inner->QueryInterface(ITestValue::kIid, reinterpret_cast<void**>(&v)), S_OK);
  EXPECT_EQ(outer.refs.load(), 2) << "the interface counts on the outer identity";
  EXPECT_EQ(value_of(v), 7u);
  IUnknown* identity = nullptr;
  ASSERT_EQ(v->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, &outer);
  identity->Release();
  v->Release();
  EXPECT_EQ(outer.refs.load(), 1);
  // The outer's reference on the inner unknown keeps the object alive.
  EXPECT_EQ(com::module_objects().load(), objects + 1);
  // The inner unknown has its own count, so this release destroys the object without touching the
  // outer's.
  EXPECT_EQ(inner->Release(), 0u);
  EXPECT_EQ(com::module_objects().load(), objects);
}

}  // namespace
