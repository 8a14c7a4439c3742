/*
 * Ties toasts to an activation callback for the AUMID last registered. Registration derives a
 * class id from that AUMID, offers a COM class object and writes the per-user registry entries
 * naming the class; a click then runs from the factory's callback object to the stored handler.
 * Showing a toast loads an XML skeleton, fills in texts and arguments through the document, and
 * shows it under the stored AUMID. One mutex guards the shared AUMID, handler and class state, and
 * registration has to precede showing or clearing.
 */
#include "toast_activator.h"

#include <unistd.h>

#include <mutex>

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/toast.h"
#include "user_session.h"

namespace herald {

namespace reg = platform::reg;

namespace {

struct Registration {
  std::mutex lock;
  std::string aumid;
  ActivationHandler handler;
  bool class_registered = false;
  // The registered class object, kept with the process.
  IClassFactory* factory = nullptr;
};
Registration& state() {
  static Registration* r = new Registration;  // activations may arrive until exit
  return *r;
}

// Returns a copy so that the lock is free before the handler runs. A handler may itself show a
// toast, which takes the same non-recursive mutex through stored_aumid and would deadlock if it
// were still held.
ActivationHandler current_handler() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().handler;
}

std::string stored_aumid() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().aumid;
}

// With no handler stored, the click is dropped and still reported as success. Null args become an
// empty argument, and null data means no user input whatever the count says.
HRESULT deliver(const char16_t* args, const NOTIFICATION_USER_INPUT_DATA* data, ULONG count) {
  const ActivationHandler handler = current_handler();
  if (!handler) return S_OK;
  ActivatedEventArgs e;
  e.argument = args ? platform::utf16_to_utf8(args) : std::string();
  for (ULONG i = 0; i < count && data; ++i)
    e.user_input[platform::utf16_to_utf8(data[i].Key)] = platform::utf16_to_utf8(data[i].Value);
  // Runs on the thread that called Activate, which returns only once the handler is done.
  handler(e);
  return S_OK;
}

class Callback final : public platform::com::Unknown<Callback, INotificationActivationCallback> {
 public:
  HRESULT Activate(const char16_t*, const char16_t* args, const NOTIFICATION_USER_INPUT_DATA* data,
                   ULONG count) override {
    return deliver(args, data, count);
  }
};

class CallbackFactory final : public platform::com::Unknown<CallbackFactory, IClassFactory> {
 public:
  // The output is nulled before the aggregation check, so a refused caller finds null there.
  // Callback objects hold no state; what they deliver to is looked up at each activation.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return Callback::create(nullptr, riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

std::string executable_path() {
  // Grown until the path fits, as the module file name is read.
  for (size_t size = 100;; size *= 2) {
    std::string buffer(size, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), size);
    if (n < 0) return {};
    // readlink cuts a long path silently and adds no terminator, so a completely filled buffer may
    // be incomplete: a 100-byte path is read again with 200.
    if (size_t(n) < size) return buffer.substr(0, size_t(n));
  }
}

void write_sz(const std::string& sub_key, const std::string& name, const std::string& value) {
  reg::Key key = reg::kNullKey;
  reg::Status s = reg::create_key(reg::kCurrentUser, sub_key, reg::kSetValue | reg::kWow64_64Key, &key);
  if (s == reg::kSuccess) {
    // The extra byte counts the terminating zero as part of the stored string.
    s = reg::set_value_narrow(key, name, reg::kSz, value.c_str(), uint32_t(value.size() + 1));
    reg::close_key(key);
  }
  if (s != reg::kSuccess)
    throw HResultError(HRESULT_FROM_WIN32(uint32_t(s)), "registry write failed: " + sub_key + " " + name);
}

// A value that is already absent counts as removed, so registering repeatedly without an icon
// succeeds.
void remove_value(const std::string& sub_key, const std::string& name) {
  reg::Key key = reg::kNullKey;
  reg::Status s = reg::create_key(reg::kCurrentUser, sub_key, reg::kSetValue | reg::kWow64_64Key, &key);
  if (s == reg::kSuccess) {
    s = reg::delete_value(key, name);
    reg::close_key(key);
  }
  if (s != reg::kSuccess && s != reg::kFileNotFound)
    throw HResultError(HRESULT_FROM_WIN32(uint32_t(s)), "registry delete failed: " + sub_key + " " + name);
}

}  // namespace

// The multiplication wraps modulo 2^64, as the hash requires. Empty input returns the starting
// value unchanged.
uint64_t Fnv1a64(const uint8_t* data, size_t size) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  return h;
}

// The same name gives the same id on every run, so registering again rewrites the same class key.
// Decimal digits are also valid hex digits, so the result parses as a GUID. A hash of
// 14695981039346656037 becomes 14695981-0393-4665-6037-000000000000.
std::string GenerateClsidText(const std::string& name) {
  const std::u16string wide = platform::utf8_to_utf16(name);
  std::vector<uint8_t> bytes;
  // Low byte first whatever the host's byte order; another order would change the ids.
  for (char16_t c : wide) bytes.insert(bytes.end(), {uint8_t(c & 0xFF), uint8_t(c >> 8)});
  const std::string digits = std::to_string(Fnv1a64(bytes.data(), bytes.size()));
  // 32 digit places and 4 hyphens. A 64-bit value has at most 20 decimal digits, so they always
  // fit and the rest stays "0".
  std::string out(36, '0');
  size_t next = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      out[i] = '-';
    else if (next < digits.size())
      out[i] = digits[next++];
  }
  return out;
}

void RegisterToastActivator(const std::string& aumid, const std::string& display_name,
                            const std::string& icon_path) {
  {
    std::lock_guard<std::mutex> g(state().lock);
    state().aumid = aumid;
  }
  const std::string clsid_text = GenerateClsidText(aumid);
  GUID clsid{};
  if (!platform::com::parse_guid("{" + clsid_text + "}", &clsid))
    throw HResultError(E_INVALIDARG, "bad class id {" + clsid_text + "}");
  bool register_class = false;
  {
    // The flag is tested and set under one lock, so only one of several concurrent calls creates
    // the factory, and the COM calls below run without the lock.
    std::lock_guard<std::mutex> g(state().lock);
    register_class = !state().class_registered;
    state().class_registered = true;
  }
  if (register_class) {
    IClassFactory* factory = nullptr;
    if (SUCCEEDED(CallbackFactory::create(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
      DWORD cookie = 0;
      // Kept for the process's life; its result does not matter.
      CoRegisterClassObject(clsid, factory, CLSCTX_ALL, REGCLS_MULTIPLEUSE, &cookie);
      std::lock_guard<std::mutex> g(state().lock);
      state().factory = factory;
    }
  }
  // The empty name addresses the key's default value, where COM looks for the server's command
  // line. The quotes keep a path with spaces in one piece.
  write_sz("SOFTWARE\\Classes\\CLSID\\{" + clsid_text + "}\\LocalServer32", "",
           "\"" + executable_path() + "\" -ToastActivated");
  const std::string app_key = "SOFTWARE\\Classes\\AppUserModelId\\" + aumid;
  write_sz(app_key, "DisplayName", display_name);
  // An icon left by an earlier registration would otherwise stay in force.
  if (icon_path.empty())
    remove_value(app_key, "IconUri");
  else
    write_sz(app_key, "IconUri", icon_path);
  write_sz(app_key, "IconBackgroundColor", kIconBackgroundColor);
  // Has to name the same braced id as the CLSID key above, since this is how a click on the toast
  // finds the class.
  write_sz(app_key, "CustomActivator", "{" + clsid_text + "}");
}

void EnsureRegistered() {
  if (stored_aumid().empty()) throw std::runtime_error("Must call Register first.");
}

// Replaces the earlier handler; an activation already under way finishes with its own copy.
void OnActivated(ActivationHandler handler) {
  std::lock_guard<std::mutex> g(state().lock);
  state().handler = std::move(handler);
}

void ClearToastHistory() {
  EnsureRegistered();
  const HRESULT hr = platform::toast::clear_history(stored_aumid());
  if (FAILED(hr)) throw HResultError(hr, "clearing the toast history failed");
}

// The text and action elements must match the caller's lists in number and order, because
// BuildAndShowToast addresses them by position.
std::string ToastXmlText(size_t text_count, const std::vector<ToastButton>& buttons) {
  std::string xml = "<toast scenario=\"reminder\"><visual><binding template=\"ToastGeneric\">";
  for (size_t i = 0; i < text_count; ++i) xml += "<text></text>";
  xml += "</binding></visual>";
  if (!buttons.empty()) {
    xml += "<actions>";
    // The label goes in as it is: none of the notifier's labels needs escaping.
    for (const ToastButton& b : buttons)
      xml += "<action content=\"" + b.label + "\" activationType=\"background\"/>";
    xml += "</actions>";
  }
  return xml + "</toast>";
}

void BuildAndShowToast(std::vector<std::string> texts, std::vector<ToastButton> buttons) {
  try {
    const std::string xml = ToastXmlText(texts.size(), buttons);
    HELPER_LOG("Toast XML: %s", xml.c_str());
    platform::toast::ToastXml doc;
    std::string message;
    HRESULT hr = doc.load(xml, &message);
    if (FAILED(hr)) throw HResultError(hr, message);
    auto check = [](HRESULT r) {
      if (FAILED(r)) throw HResultError(r, "");
    };
    // A click on the toast's body rather than a button delivers this argument.
    check(doc.set_root_attribute("launch", "action=dismissed"));
    // XPath positions start at 1, so "//text[2]" receives texts[1].
    for (size_t i = 1; i <= texts.size(); ++i)
      check(doc.set_inner_text("//text[" + std::to_string(i) + "]", texts[i - 1]));
    // The prefix is added here, so a button argument "10061024" reaches the handler as
    // "action=10061024".
    for (size_t i = 1; i <= buttons.size(); ++i)
      check(doc.set_attribute("//action[" + std::to_string(i) + "]", "arguments",
                              "action=" + buttons[i - 1].argument));
    HELPER_LOG("Creating ToastNotifier...");
    // Throws inside the try block, so a toast shown before registration ends as a log line.
    EnsureRegistered();
    HELPER_LOG("Showing toast...");
    check(platform::toast::show(stored_aumid(), doc));
    HELPER_LOG("Toast shown successfully");
  } catch (const HResultError& e) {
    // HResultError is itself a std::exception, so it must be caught first or its code would be
    // missing from the log.
    HELPER_LOG("send_toast hresult_error: 0x%08X - %s", unsigned(e.code()), e.what());
  } catch (const std::exception& e) {
    HELPER_LOG("send_toast std::exception: %s", e.what());
  } catch (...) {
    HELPER_LOG("send_toast unknown exception");
  }
}

bool IsPackageInstalled(const std::string& family) {
  const std::vector<std::string> names = platform::toast::package_full_names(family);
  if (names.empty()) return false;
  HELPER_LOG("full package name %s", names[0].c_str());
  return true;
}

HRESULT LaunchApp(const std::string& aumid) {
  HELPER_LOG("LaunchApp %s", aumid.c_str());
  const HRESULT hr = platform::toast::activate_application(aumid);
  // Going through unsigned first keeps a negative HRESULT from being sign-extended to sixteen
  // digits where long has 64 bits.
  if (FAILED(hr)) HELPER_LOG("LaunchApp %s: Failed to Activate App. hr = 0x%08lx\n", aumid.c_str(), long(unsigned(hr)));
  return hr;
}

}  // namespace herald
