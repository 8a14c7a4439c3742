/*
 * Turns the audio system's session callbacks into calls on the shared State(). A manager per
 * endpoint opens the device, registers for new sessions, then walks the sessions that already
 * exist; both paths read a session's state, report it through UpdateSession, attach an
 * AudioSessionEvents object and call CatchUp on it. From then on that object reports changes and
 * disconnects, dropping repeats of the state it reported last. Callbacks arrive on the audio
 * system's threads, so the event objects and the notification guard their own data with a lock,
 * and teardown unregisters before it releases.
 */
#include "session_watch.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>

#include "app_monitor_state.h"
#include "platform/clock.h"
#include "platform/ipc.h"
#include "platform/process.h"
#include "platform/text.h"
#include "user_session.h"

namespace sessionwatch {

namespace {

// Counted in UTF-16 units, not characters: a character outside the basic plane takes two of the
// 255.
constexpr size_t kLookupUnits = 255;

std::string Narrow(const std::u16string& s) { return platform::utf16_to_utf8(s); }

// Changes ASCII A to Z only, so the result doesn't depend on the locale: "Zoom.EXE" becomes
// "zoom.exe", while an accented capital stays as it is.
std::u16string Lower(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c + (u'a' - u'A'));
  return s;
}

// A failing step: on standard output and in the log, with the call's text.
void Fail(const char* call, HRESULT hr) {
  std::printf("Error: %s: %ld\n", call, long(hr));
  // Flushed at once because standard output may be a pipe or a file, where the line would
  // otherwise sit in the buffer.
  std::fflush(stdout);
  HELPER_LOG("Error:%s:%ld", call, long(hr));
}

// Takes ownership of a string the audio API allocated: copies it, then frees it. A null pointer,
// left by a getter that failed, gives an empty string.
std::string TakeText(char* t) {
  std::string s = t ? t : "";
  CoTaskMemFree(t);
  return s;
}

}  // namespace

// Reads a leading decimal number and ignores what follows it: "3" and "3x" both give 3, while "x3"
// and "" give nothing because strtol consumed no digits. A sign is accepted, so "-1" gives a mask
// with all bits set.
std::optional<int> ParseLinkMask(const char* text) {
  if (!text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // Both range tests are needed: where long has 64 bits, 2147483648 parses without ERANGE but
  // doesn't fit an int.
  if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return std::nullopt;
  return int(v);
}

// Reads the data flow from the prefix of the endpoint identifier: 0 for render, 1 for capture.
// Anything else gives 2, which UpdateSession sends down the capture path, since only 0 counts as
// render.
int LinkOf(const std::string& id) {
  if (id.rfind("{0.0.0.00000000}", 0) == 0) return 0;
  if (id.rfind("{0.0.1.00000000}", 0) == 0) return 1;
  HELPER_LOG("wrong endpoint format");
  return 2;
}

std::optional<DeviceChange> ParseDeviceChange(const std::string& text) {
  // With exceptions turned off, malformed text comes back as a discarded value, so a half-written
  // or foreign document gives no change instead of a throw.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto id = doc.find("deviceid");
  const auto state = doc.find("state");
  if (id == doc.end() || !id->is_string() || state == doc.end()) return std::nullopt;
  DeviceChange out;
  out.id = id->get<std::string>();
  // A boolean state maps to 1 or 0; main compares the result with DEVICE_STATE_ACTIVE, so true
  // restarts the monitor and false removes it.
  if (state->is_boolean()) {
    out.state = state->get<bool>() ? 1 : 0;
  } else if (state->is_number_integer()) {
    const int64_t v = state->get<int64_t>();
    // Checked before narrowing: 4294967297 cut to 32 bits would become 1 and pass for an active
    // device.
    if (v < INT_MIN || v > INT_MAX) return std::nullopt;
    out.state = int(v);
  } else if (state->is_number_float()) {
    const double v = state->get<double>();
    // Converting a double that is out of int's range is undefined, so 1e10 is refused here. The
    // negated form would refuse a NaN too. Fractions are cut: 1.9 becomes 1.
    if (!(v >= INT_MIN && v <= INT_MAX)) return std::nullopt;
    out.state = int(v);
  } else {
    return std::nullopt;
  }
  return out;
}

// Takes a fresh snapshot of the processes on every call and searches it in order. The result is
// empty when the snapshot fails or the process has already ended; callers still report the
// session, under an empty name.
std::u16string ProcessNameOf(uint32_t pid) {
  const std::vector<platform::proc::ProcessInfo> all = platform::proc::snapshot();
  if (all.empty()) {
    HELPER_LOG("Process32First");
    return {};
  }
  for (const auto& p : all)
    if (uint32_t(p.pid) == pid) {
      std::u16string name = platform::utf8_to_utf16(p.name);
      if (name.size() > kLookupUnits) name.resize(kLookupUnits);
      return name;
    }
  return {};
}

// The text serves the log line only; an unknown reason gives an empty string, never null, so it
// can be passed to %s.
const char* DisconnectReasonText(int reason) {
  switch (reason) {
    case DisconnectReasonDeviceRemoval:
      return "device removed";
    case DisconnectReasonServerShutdown:
      return "server shut down";
    case DisconnectReasonFormatChanged:
      return "format changed";
    case DisconnectReasonSessionLogoff:
      return "user logged off";
    case DisconnectReasonSessionDisconnected:
      return "session disconnected";
    case DisconnectReasonExclusiveModeOverride:
      return "exclusive-mode override";
    default:
      return "";
  }
}

// Wall-clock seconds since 1970, the base the session records use for their times. It follows
// changes of the system clock, so two events can carry times out of order.
uint64_t EventTime() {
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// Sole route from this code to the state. Endpoint and filter matter to capture only, so the
// render call leaves them out.
void UpdateSession(const std::string& instance, const std::u16string& name, int link, int state,
                   uint64_t time, const std::string& endpoint, bool filter) {
  if (link == 0)
    State().UpdateDownlinkNSState(instance, name, link, state, time);
  else
    State().UpdateUplinkSessionState(instance, name, link, state, time, endpoint, filter);
}

// ---------------------------------------------------------------- events

AudioSessionEvents::AudioSessionEvents(std::string instance, std::u16string process_name, int link,
                                       std::string endpoint, bool filter, int reported_state)
    : instance_(std::move(instance)),
      process_name_(std::move(process_name)),
      link_(link),
      endpoint_(std::move(endpoint)),
      filter_(filter),
      last_state_(reported_state) {
  // The stored name is cut to kNameUnits, while the first report of the session was made by the
  // creator with the name as looked up.
  if (process_name_.size() > kNameUnits) process_name_.resize(kNameUnits);
}

// The out pointer is cleared before the identifier is compared, so a caller asking for an
// unsupported interface gets null along with E_NOINTERFACE. A successful query adds a reference
// that the caller must release.
HRESULT AudioSessionEvents::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IAudioSessionEvents::kIid) {
    *ppv = static_cast<IAudioSessionEvents*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}
ULONG AudioSessionEvents::AddRef() { return ULONG(refs_.fetch_add(1) + 1); }
ULONG AudioSessionEvents::Release() {
  // The count goes into a local because no member may be touched once the object has deleted
  // itself.
  const long left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return ULONG(left);
}

// Needs lock_ held by the caller, since it compares and sets last_state_. A repeated state is
// dropped after it has been logged: with last_state_ 1, a second 1 reaches the log but not the
// state. force lets a disconnect through even when the session was already inactive.
void AudioSessionEvents::Report(int state, uint64_t time, bool log, bool force) {
  if (log)
    HELPER_LOG("Audio state changed at %d ,process name = %s, state = %d, data_flow = %d", int(time),
               Narrow(process_name_).c_str(), state, link_);
  if (!force && state == last_state_) return;
  last_state_ = state;
  // Runs with lock_ held, which keeps a session's reports in order. The state's own lock is taken
  // inside this call, so code under that lock must not call back into this object.
  UpdateSession(instance_, process_name_, link_, state, time, endpoint_, filter_);
}

// Closes the gap between reading a session's state and registering for its changes. If the session
// was read as 0 and became 1 before registration, no callback tells of it; here GetState returns
// 1, differs from last_state_ 0 and is reported. If a callback came first, the states match and
// nothing is sent twice. A failing GetState reports nothing.
void AudioSessionEvents::CatchUp(IAudioSessionControl2* control) {
  std::lock_guard<std::mutex> g(lock_);
  AudioSessionState state{};
  if (FAILED(control->GetState(&state)) || int(state) == last_state_) return;
  Report(int(state), EventTime(), true);
}

HRESULT AudioSessionEvents::OnStateChanged(AudioSessionState state) {
  // Taken before the lock, so that waiting behind another report doesn't shift the event's time.
  const uint64_t time = EventTime();
  std::lock_guard<std::mutex> g(lock_);
  Report(int(state), time, true);
  return S_OK;
}

HRESULT AudioSessionEvents::OnSessionDisconnected(AudioSessionDisconnectReason reason) {
  const char* text = DisconnectReasonText(int(reason));
  {
    std::lock_guard<std::mutex> g(lock_);
    // A disconnect is reported as inactive and forced: the session may already have reported 0,
    // and the state should still hear of its end.
    Report(AudioSessionStateInactive, EventTime(), false, true);
  }
  HELPER_LOG("Audio session disconnected (reason: %s)", text);
  return S_OK;
}

// ---------------------------------------------------------- notification

AudioSessionNotification::AudioSessionNotification(int link, std::string endpoint, bool filter)
    : link_(link), endpoint_(std::move(endpoint)), filter_(filter) {}

AudioSessionNotification::~AudioSessionNotification() {
  // Unregistered outside the lock: unregistering may wait for the audio
  // system's thread, which takes this lock inside its calls.
  std::vector<std::pair<IAudioSessionControl2*, AudioSessionEvents*>> sessions;
  {
    // The swap leaves the member empty, so the loop below works on a private list without the
    // lock.
    std::lock_guard<std::mutex> g(lock_);
    sessions.swap(sessions_);
  }
  for (auto& [control, events] : sessions) {
    // Unregistering comes before both releases: it needs the control alive and the events object
    // valid.
    control->UnregisterAudioSessionNotification(events);
    events->Release();
    control->Release();
  }
}

HRESULT AudioSessionNotification::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IAudioSessionNotification::kIid) {
    *ppv = static_cast<IAudioSessionNotification*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}
ULONG AudioSessionNotification::AddRef() { return ULONG(refs_.fetch_add(1) + 1); }
ULONG AudioSessionNotification::Release() {
  const long left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return ULONG(left);
}

// Runs on the audio system's thread for a session created after registration. It reports the
// session's current state, then attaches an events object to follow it. Each failing step after
// the query releases control2 before returning, so nothing half set up enters sessions_.
HRESULT AudioSessionNotification::OnSessionCreated(IAudioSessionControl* control) {
  const uint64_t time = EventTime();
  HELPER_LOG("OnSessionCreated at %d,session_type %d,enable filter %d", int(time), link_,
             filter_ ? 1 : 0);
  if (!control) return S_OK;
  IAudioSessionControl2* control2 = nullptr;
  HRESULT hr = control->QueryInterface(IAudioSessionControl2::kIid, reinterpret_cast<void**>(&control2));
  if (FAILED(hr)) return hr;
  char* id = nullptr;
  // The result isn't checked: on failure id stays null and the instance becomes an empty string.
  control2->GetSessionInstanceIdentifier(&id);
  const std::string instance = TakeText(id);
  AudioSessionState state{};
  if (FAILED(hr = control2->GetState(&state))) {
    Fail("control2->GetState(&state)", hr);
    control2->Release();
    return hr;
  }
  DWORD pid = 0;
  if (FAILED(hr = control2->GetProcessId(&pid))) {
    Fail("control2->GetProcessId(&processID)", hr);
    control2->Release();
    return hr;
  }
  const std::u16string name = ProcessNameOf(pid);
  UpdateSession(instance, name, link_, int(state), time, endpoint_, filter_);
  std::printf("(PID: %u)  %s  \n", unsigned(pid), Narrow(name).c_str());
  std::fflush(stdout);
  HELPER_LOG("(PID: %u) %s", unsigned(pid), Narrow(name).c_str());
  // Given the state just reported, so a first callback that repeats it is dropped.
  auto* events = new AudioSessionEvents(instance, name, link_, endpoint_, filter_, int(state));
  if (FAILED(hr = control2->RegisterAudioSessionNotification(events))) {
    Fail("control2->RegisterAudioSessionNotification(pEvents)", hr);
    // Drops the creation reference, the only one this function holds; on success that reference
    // moves into sessions_ instead.
    events->Release();
    control2->Release();
    return hr;
  }
  events->CatchUp(control2);
  // Held for the append only. Reporting and registering call into other code, and holding this
  // lock there could block the destructor or another callback.
  std::lock_guard<std::mutex> g(lock_);
  sessions_.emplace_back(control2, events);  // the list keeps the control's reference
  return S_OK;
}

// --------------------------------------------------------------- manager

AudioSessionManager::AudioSessionManager(std::string endpoint_id, bool filter,
                                         platform::ipc::Event* stop, EnumeratorFactory factory)
    : endpoint_(std::move(endpoint_id)),
      link_(LinkOf(endpoint_)),
      filter_(filter),
      stop_(stop),
      factory_(std::move(factory)),
      session_notification_(new AudioSessionNotification(link_, endpoint_, filter)) {
  // link_ is computed from endpoint_, since the parameter has been moved from by then; this relies
  // on endpoint_ being declared before link_ in the class.
  HELPER_LOG("construct AudioSessionManager in %s,enable filter %d", endpoint_.c_str(),
             filter ? 1 : 0);
  if (!factory_)
    factory_ = [](IMMDeviceEnumerator** out) {
      return CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                              IMMDeviceEnumerator::kIid, reinterpret_cast<void**>(out));
    };
}

// Undoes StartMonitorSteps at whatever step it stopped, which is why the pointers are tested.
// Session callbacks are unregistered while their controls are still held, and the creation notice
// is unregistered before its object is released.
AudioSessionManager::~AudioSessionManager() {
  for (auto& [control, events] : sessions_) {
    control->UnregisterAudioSessionNotification(events);
    events->Release();
  }
  for (auto& [control, events] : sessions_) control->Release();
  sessions_.clear();
  if (session_manager_ && notification_registered_)
    session_manager_->UnregisterSessionNotification(session_notification_);
  // When this is the last reference, the notification's destructor unregisters the sessions it
  // collected, so it runs while the session manager and the device are still held.
  session_notification_->Release();
  if (session_enumerator_) session_enumerator_->Release();
  if (session_manager_) session_manager_->Release();
  if (device_) device_->Release();
  if (enumerator_) enumerator_->Release();
}

HRESULT AudioSessionManager::StartMonitor() {
  HRESULT hr = S_OK;
  try {
    hr = StartMonitorSteps();
    // device_ is null only when the look-up itself failed, so this return means the endpoint is
    // gone; the same code from a later step doesn't take this way out.
    if (hr == E_NOTFOUND && !device_) return hr;
  } catch (const std::exception&) {
    HELPER_LOG("AudioSessionManager exception");
  }
  HELPER_LOG("restart successfully");
  return hr;
}

// Calls tag() unqualified, so it works only where such a function is in scope, as in the manager's
// members.
#define QK_TRACE(...) ::helper::HelperLogLine(__FILE__, __LINE__, tag(), true, __VA_ARGS__)

// Runs once per object: the interface pointers are filled without releasing earlier ones, and main
// builds a new manager to restart an endpoint. A failing step returns at once and leaves what was
// acquired to the destructor.
HRESULT AudioSessionManager::StartMonitorSteps() {
  QK_TRACE("StartMonitor...");
  QK_TRACE("CoCreateInstance.........");
  HRESULT hr = factory_(&enumerator_);
  if (FAILED(hr)) {
    Fail("CoCreateInstance(__uuidof(MMDeviceEnumerator), NULL, CLSCTX_ALL, "
         "__uuidof(IMMDeviceEnumerator), (LPVOID*)&enumerator_)",
         hr);
    return hr;
  }
  QK_TRACE("GetAudioEndpoint.........%s", endpoint_.c_str());
  for (;;) {
    hr = enumerator_->GetDevice(endpoint_.c_str(), &device_);
    if (SUCCEEDED(hr)) break;
    // An endpoint that doesn't exist won't appear by waiting; other failures are retried about
    // once a second for as long as the service runs.
    if (hr == E_NOTFOUND) return hr;
    HELPER_LOG("GetDevice failed %d", int(hr));
    // The stop event ends the retries: the service is going away.
    if (stop_) {
      // The wait is also the pause between tries. When the stop is signalled, the last look-up
      // error is returned.
      if (stop_->wait(1000) == platform::ipc::kWaitObject0) return hr;
    } else {
      platform::sleep_ms(1000);
    }
  }
  QK_TRACE("Activate.........");
  hr = device_->Activate(IAudioSessionManager2::kIid, CLSCTX_ALL, nullptr,
                         reinterpret_cast<void**>(&session_manager_));
  if (FAILED(hr)) {
    Fail("device_->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr, "
         "reinterpret_cast<void**>(&session_manager_))",
         hr);
    return hr;
  }
  QK_TRACE("RegisterSessionNotification.........");
  // Registered before the existing sessions are listed; the other way round, a session created
  // between the two steps would be missed.
  hr = session_manager_->RegisterSessionNotification(session_notification_);
  if (FAILED(hr)) {
    Fail("session_manager_->RegisterSessionNotification(session_notification_)", hr);
    return hr;
  }
  // Lets the destructor unregister only what was registered.
  notification_registered_ = true;
  QK_TRACE("GetSessionEnumerator.........");
  hr = session_manager_->GetSessionEnumerator(&session_enumerator_);
  if (FAILED(hr)) {
    Fail("session_manager_->GetSessionEnumerator(&session_enumerator_)", hr);
    return hr;
  }
  QK_TRACE("GetCount.........");
  int count = 0;
  hr = session_enumerator_->GetCount(&count);
  if (FAILED(hr)) {
    Fail("session_enumerator_->GetCount(&count)", hr);
    return hr;
  }
  HELPER_LOG("%s SessionCount = %d", endpoint_.c_str(), count);
  // A failing session ends the walk with its error in hr, but the sessions attached before it stay
  // watched.
  for (int s = 0; s < count; ++s) {
    IAudioSessionControl* control = nullptr;
    if (FAILED(hr = session_enumerator_->GetSession(s, &control))) {
      Fail("session_enumerator_->GetSession(s, &control)", hr);
      break;
    }
    IAudioSessionControl2* control2 = nullptr;
    hr = control->QueryInterface(IAudioSessionControl2::kIid, reinterpret_cast<void**>(&control2));
    // Released whether or not the query succeeded, because control2 holds a reference of its own.
    control->Release();
    if (FAILED(hr)) break;
    char* display = nullptr;
    if (FAILED(hr = control2->GetDisplayName(&display))) {
      Fail("control2->GetDisplayName(&pswSession)", hr);
      control2->Release();
      break;
    }
    // The name isn't used; it only has to be freed.
    CoTaskMemFree(display);
    AudioSessionState state{};
    if (FAILED(hr = control2->GetState(&state))) {
      Fail("control2->GetState(&state)", hr);
      control2->Release();
      break;
    }
    DWORD pid = 0;
    if (FAILED(hr = control2->GetProcessId(&pid))) {
      Fail("control2->GetProcessId(&puid)", hr);
      control2->Release();
      break;
    }
    // The system's own sounds.
    if (pid == 0) {
      control2->Release();
      continue;
    }
    HELPER_LOG("puid = %d", int(pid));
    const std::u16string name = ProcessNameOf(pid);
    char* id = nullptr;
    control2->GetSessionInstanceIdentifier(&id);
    const std::string instance = TakeText(id);
    UpdateSession(instance, name, link_, int(state), EventTime(), endpoint_, filter_);
    const std::u16string lower = Lower(name);
    HELPER_LOG("Initial processId = [ %d ], Process Name = [ %s ]", int(pid), Narrow(lower).c_str());
    auto* events = new AudioSessionEvents(instance, lower, link_, endpoint_, filter_, int(state));
    if (FAILED(hr = control2->RegisterAudioSessionNotification(events))) {
      Fail("control2->RegisterAudioSessionNotification(pEvents)", hr);
      events->Release();
      control2->Release();
      break;
    }
    // Called after registration, so a change falls either to the callback or to this check.
    events->CatchUp(control2);
    // The list takes over both references, the control's and the events object's; the destructor
    // releases them.
    sessions_.emplace_back(control2, events);
  }
  return hr;
}

}  // namespace sessionwatch
