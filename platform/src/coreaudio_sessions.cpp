// The audio-session objects of the Core Audio face: an endpoint's session
// manager, its enumerator, the session controls, and the one process-wide
// router that takes the machine watcher's session changes to the objects
// registered for them.
#include <strings.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "coreaudio_internal.h"
#include "platform/machine.h"

namespace platform::coreaudio {

namespace pm = platform::machine;

namespace {

// Lists an endpoint's audio sessions and tells registered objects about session changes. A session
// manager copies the current sessions of its endpoint into an enumerator, which makes a control
// for each one asked for. Managers and controls register callbacks with one shared router, which
// the machine watcher calls on its own thread. The router collects the targets under its lock,
// with a reference to each, and calls them after letting the lock go. It joins the watcher after a
// registration is added and leaves it once none remain, so adding and removing must go through its
// methods.
bool same_id(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Declared ahead because Router makes controls for new sessions, while SessionControl in turn
// needs router().
HRESULT make_control(const pm::Session& s, IAudioSessionControl** out);

// Registered objects by endpoint (session notifications) and by instance
// (events). A reference to each is held while it is registered; a call
// holds its own reference, so an object unregistered meanwhile lives on
// until the call returns.
class Router final : public pm::SessionClient {
 public:
  // The pair of manager and object identifies a registration. The same object may be registered
  // through two managers of one endpoint, and is then called twice for a new session.
  HRESULT add_notification(const void* manager, const std::string& endpoint,
                           IAudioSessionNotification* n) {
    if (!n) return E_POINTER;
    {
      std::lock_guard<std::mutex> g(lock_);
      for (const auto& r : notifications_)
        if (r.manager == manager && r.object == n) return E_INVALIDARG;
      n->AddRef();
      notifications_.push_back({manager, endpoint, n});
    }
    // Called after lock_ is released: start() takes start_lock_, which must come before lock_. The
    // opposite order could deadlock with stop_if_idle().
    start();
    return S_OK;
  }
  HRESULT remove_notification(const void* manager, IAudioSessionNotification* n) {
    IAudioSessionNotification* found = nullptr;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = std::find_if(notifications_.begin(), notifications_.end(),
                             [&](const auto& r) { return r.manager == manager && r.object == n; });
      if (it == notifications_.end()) return E_NOTFOUND;
      found = it->object;
      notifications_.erase(it);
    }
    // Releases the reference add_notification took. This may destroy the object, whose destructor
    // may call the router again, so lock_ must not be held here.
    found->Release();
    stop_if_idle();
    return S_OK;
  }
  // Events are matched by the exact instance text, while notifications compare endpoint ids
  // without regard to case. One object may listen to several instances.
  HRESULT add_events(const std::string& instance, IAudioSessionEvents* e) {
    if (!e) return E_POINTER;
    {
      std::lock_guard<std::mutex> g(lock_);
      for (const auto& r : events_)
        if (r.key == instance && r.object == e) return E_INVALIDARG;
      e->AddRef();
      events_.push_back({nullptr, instance, e});
    }
    start();
    return S_OK;
  }
  HRESULT remove_events(const std::string& instance, IAudioSessionEvents* e) {
    IAudioSessionEvents* found = nullptr;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = std::find_if(events_.begin(), events_.end(),
                             [&](const auto& r) { return r.key == instance && r.object == e; });
      if (it == events_.end()) return E_NOTFOUND;
      found = it->object;
      events_.erase(it);
    }
    found->Release();
    stop_if_idle();
    return S_OK;
  }

  void OnSessionCreated(const pm::Session& s) override {
    Delivering mark;
    // The calls are made from this copy without lock_, so a callback can register or unregister
    // without blocking on it.
    std::vector<IAudioSessionNotification*> to;
    {
      std::lock_guard<std::mutex> g(lock_);
      for (const auto& r : notifications_)
        if (same_id(r.key, s.endpoint)) {
          r.object->AddRef();
          to.push_back(r.object);
        }
    }
    for (IAudioSessionNotification* n : to) {
      IAudioSessionControl* control = nullptr;
      // Each target gets a control of its own. If making one fails, that target is not called, but
      // its reference is still released.
      if (SUCCEEDED(make_control(s, &control))) {
        n->OnSessionCreated(control);
        control->Release();
      }
      n->Release();
    }
  }
  void OnSessionStateChanged(const char* instance, uint32_t state) override {
    Delivering mark;
    // events_of returns each object with a reference added, which the loop has to release.
    for (IAudioSessionEvents* e : events_of(instance)) {
      e->OnStateChanged(AudioSessionState(state));
      e->Release();
    }
  }
  void OnSessionDisconnected(const char* instance, uint32_t reason) override {
    Delivering mark;
    for (IAudioSessionEvents* e : events_of(instance)) {
      e->OnSessionDisconnected(AudioSessionDisconnectReason(reason));
      e->Release();
    }
  }

 private:
  template <class I>
  struct Registration {
    // Serves only for comparison by address and is null for events; no reference is held.
    const void* manager;
    std::string key;  // endpoint id or session instance
    I* object;
  };

  std::vector<IAudioSessionEvents*> events_of(const char* instance) {
    std::vector<IAudioSessionEvents*> out;
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& r : events_)
      if (r.key == instance) {
        r.object->AddRef();
        out.push_back(r.object);
      }
    return out;
  }

  // Set on the watcher's thread while it calls the registered objects.
  static inline thread_local bool delivering_ = false;
  // Marks the thread for the length of one delivery. As the flag is thread-local, a registration
  // made meanwhile on another thread still goes through start().
  struct Delivering {
    Delivering() { delivering_ = true; }
    ~Delivering() { delivering_ = false; }
  };

  // The watcher hears the file while anything is registered, and stops
  // with the last registration, so that no thread outlives the objects at
  // the process's end. Inside a call the watcher is running already, and
  // stopping it there would wait for that very call.
  void start() {
    if (delivering_) return;
    std::lock_guard<std::mutex> g(start_lock_);
    // A refused registration leaves registered_ false, so the next addition outside a delivery
    // tries again.
    if (!registered_) registered_ = pm::register_session_notification(this);
  }
  void stop_if_idle() {
    if (delivering_) return;
    // Held to the end, so a registration added after the check below is not lost: its start()
    // waits here, finds registered_ false and joins the watcher again.
    std::lock_guard<std::mutex> g(start_lock_);
    {
      std::lock_guard<std::mutex> l(lock_);
      if (!registered_ || !notifications_.empty() || !events_.empty()) return;
    }
    // lock_ is free again by now. A delivery in progress may need it to collect its targets, and
    // this call waits for that delivery.
    pm::unregister_session_notification(this);
    registered_ = false;
  }

  std::mutex lock_;
  std::mutex start_lock_;  // taken before lock_, never on the watcher's thread
  bool registered_ = false;
  std::vector<Registration<IAudioSessionNotification>> notifications_;
  std::vector<Registration<IAudioSessionEvents>> events_;
};

// Never destroyed: registrations left at the process's end keep it.
Router& router() {
  static auto* r = new Router;
  return *r;
}

class SessionControl final : public com::Unknown<SessionControl, IAudioSessionControl2> {
 public:
  // Keeps a copy of the session, so name, instance and process id can still be read after the
  // session left the machine. Only GetState looks at the current one.
  explicit SessionControl(pm::Session s) : s_(std::move(s)) {}

  HRESULT GetState(AudioSessionState* state) override {
    if (!state) return E_POINTER;
    auto m = pm::current();
    *state = AudioSessionStateExpired;
    for (const pm::Session& x : m->sessions)
      if (x.instance == s_.instance) *state = AudioSessionState(x.state);
    return S_OK;
  }
  HRESULT GetDisplayName(char** name) override {
    if (!name) return E_POINTER;
    *name = task_text(s_.display_name);
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT RegisterAudioSessionNotification(IAudioSessionEvents* events) override {
    return router().add_events(s_.instance, events);
  }
  HRESULT UnregisterAudioSessionNotification(IAudioSessionEvents* events) override {
    return router().remove_events(s_.instance, events);
  }
  HRESULT GetSessionInstanceIdentifier(char** id) override {
    if (!id) return E_POINTER;
    *id = task_text(s_.instance);
    return *id ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetProcessId(DWORD* pid) override {
    if (!pid) return E_POINTER;
    *pid = s_.pid;
    return S_OK;
  }

 private:
  pm::Session s_;
};

HRESULT make_control(const pm::Session& s, IAudioSessionControl** out) {
  return SessionControl::create(nullptr, IAudioSessionControl::kIid, reinterpret_cast<void**>(out),
                                s);
}

class SessionEnumerator final : public com::Unknown<SessionEnumerator, IAudioSessionEnumerator> {
 public:
  // The list is a copy, so sessions that come or go later change neither the count nor the
  // indexes.
  explicit SessionEnumerator(std::vector<pm::Session> s) : sessions_(std::move(s)) {}
  HRESULT GetCount(int* count) override {
    if (!count) return E_POINTER;
    *count = int(sessions_.size());
    return S_OK;
  }
  // Makes a new control on each call, so asking twice for one index gives two objects for the same
  // session.
  HRESULT GetSession(int index, IAudioSessionControl** session) override {
    if (!session) return E_POINTER;
    *session = nullptr;
    if (index < 0 || size_t(index) >= sessions_.size()) return E_INVALIDARG;
    return make_control(sessions_[size_t(index)], session);
  }

 private:
  std::vector<pm::Session> sessions_;
};

class SessionManager final : public com::Unknown<SessionManager, IAudioSessionManager2> {
 public:
  explicit SessionManager(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  // The router knows this manager by its address, so its entries must be gone before another
  // manager can be created at the same address.
  ~SessionManager() override {
    // What the caller left registered goes with the manager.
    for (IAudioSessionNotification* n : left_) router().remove_notification(this, n);
  }

  HRESULT GetSessionEnumerator(IAudioSessionEnumerator** sessions) override {
    if (!sessions) return E_POINTER;
    std::vector<pm::Session> now;
    auto m = pm::current();
    for (const pm::Session& s : m->sessions)
      if (same_id(s.endpoint, endpoint_) && !s.disconnect_reason) now.push_back(s);
    return SessionEnumerator::create(nullptr, IAudioSessionEnumerator::kIid,
                                     reinterpret_cast<void**>(sessions), std::move(now));
  }
  // Null and duplicates are refused by the router, and only a success is noted in left_, so the
  // destructor removes just what was really registered.
  HRESULT RegisterSessionNotification(IAudioSessionNotification* n) override {
    const HRESULT hr = router().add_notification(this, endpoint_, n);
    if (SUCCEEDED(hr)) {
      std::lock_guard<std::mutex> g(lock_);
      left_.push_back(n);
    }
    return hr;
  }
  HRESULT UnregisterSessionNotification(IAudioSessionNotification* n) override {
    const HRESULT hr = router().remove_notification(this, n);
    if (SUCCEEDED(hr)) {
      std::lock_guard<std::mutex> g(lock_);
      left_.erase(std::find(left_.begin(), left_.end(), n));
    }
    return hr;
  }

 private:
  std::string endpoint_;
  std::mutex lock_;
  // Plain pointers without references of their own; the router's reference keeps each object alive
  // while it is registered.
  std::vector<IAudioSessionNotification*> left_;
};

}  // namespace

// Does not check that the endpoint exists. For an unknown id the manager simply lists no sessions.
HRESULT make_session_manager(const std::string& endpoint_id, REFIID riid, void** ppv) {
  return SessionManager::create(nullptr, riid, ppv, endpoint_id);
}

}  // namespace platform::coreaudio
