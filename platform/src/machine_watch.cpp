// The endpoint-notification watcher of the simulated machine: one thread
// per process that turns edits of machine.json, volume and mute sets made in
// this process, and changes of the endpoints' FxProperties values in the
// registry stand-in, into the calls a Core Audio notification client, an
// endpoint-volume client and a display-state client expect.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "machine_internal.h"

namespace platform::machine {

namespace {

constexpr const char* kAudioKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio";
constexpr const char* kRoles[] = {"console", "multimedia", "communications"};
// The longest a change waits for its notification when inotify misses it
// (a root that did not exist yet, a file replaced across folders).
constexpr int kPollMs = 100;

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Default endpoint of a flow and role as the given version names it.
std::string default_of(const Machine& m, int flow, int role) {
  auto it = m.defaults.find(std::string(flow == 0 ? "render/" : "capture/") + kRoles[role]);
  if (it == m.defaults.end()) return {};
  const Endpoint* e = find_endpoint(m, it->second);
  if (!e || e->flow() != flow) return {};
  return e->id;
}

// Calls `report(key)` once for each key whose value differs between two
// maps ordered by key, present in one of them only included.
template <class V, class F>
void each_changed(const std::map<std::string, V>& before, const std::map<std::string, V>& after,
                  F&& report) {
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      report(b->first);
      ++b;
    } else if (b == before.end() || a->first < b->first) {
      report(a->first);
      ++a;
    } else {
      if (!(a->second == b->second)) report(a->first);
      ++a;
      ++b;
    }
  }
}

std::map<std::string, PropValue> store_values(const Endpoint& e) {
  auto all = endpoint_properties(e);
  return {std::make_move_iterator(all.begin()), std::make_move_iterator(all.end())};
}

// The FxProperties values of each endpoint that has the key, by endpoint id:
// value name upper-cased, as the endpoint store's keys are, -> data then
// type.
using FxValues = std::map<std::string, std::map<std::string, std::vector<uint8_t>>>;

FxValues read_fx(const Machine& m) {
  FxValues out;
  for (const Endpoint& e : m.endpoints) {
    const int flow = e.flow();
    const size_t dot = e.id.find("}.{");
    if (flow == 2 || dot == std::string::npos) continue;
    const std::string key = std::string(kAudioKey) + (flow == 0 ? "\\Render\\" : "\\Capture\\") +
                            e.id.substr(dot + 2) + "\\FxProperties";
    reg::Key k = reg::kNullKey;
    if (reg::open_key(reg::kLocalMachine, key, reg::kRead, &k) != reg::kSuccess) continue;
    auto& values = out[e.id];
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    for (uint32_t i = 0; reg::enum_value(k, i, &name, &type, &data) == reg::kSuccess; ++i) {
      data.push_back(uint8_t(type));
      values[upper(name)] = std::move(data);
      data.clear();
    }
    reg::close_key(k);
  }
  return out;
}

uint64_t audio_change_count() {
  reg::Key k = reg::kNullKey;
  if (reg::open_key(reg::kLocalMachine, kAudioKey, reg::kRead, &k) != reg::kSuccess) return 0;
  uint64_t count = 0;
  reg::change_count(k, true, &count);
  reg::close_key(k);
  return count;
}

struct Watcher {
  std::mutex lock;           // clients and the thread
  std::mutex delivery;       // held while clients are called
  std::vector<NotificationClient*> clients;
  std::vector<VolumeClient*> volume_clients;
  std::vector<DisplayClient*> display_clients;
  std::vector<SessionClient*> session_clients;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop;  // of the running thread
  // Wakes the thread for a set in this process or a wait for delivery.
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::atomic<uint64_t> sets{0};  // volume and mute sets made in the process
  // Waits for delivery: a wait asks for comparison number `requested`; the
  // thread has finished every one up to `completed`.
  std::mutex done_lock;
  std::condition_variable done_cv;
  uint64_t requested = 0;
  uint64_t completed = 0;

  bool idle() const {
    return clients.empty() && volume_clients.empty() && display_clients.empty() &&
           session_clients.empty();
  }

  void wake() {
    if (wake_fd < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  template <class C, class F>
  void deliver(std::vector<C*> Watcher::*list, F&& f) {
    std::lock_guard<std::mutex> d(delivery);
    std::vector<C*> now;
    {
      std::lock_guard<std::mutex> g(lock);
      now = this->*list;
    }
    for (C* c : now) f(c);
  }
  template <class F>
  void deliver(F&& f) {
    deliver(&Watcher::clients, std::forward<F>(f));
  }

  // Tells the volume clients of every endpoint whose scalar or mute differs
  // from what they heard last.
  void diff_volumes(std::vector<VolumeState>& heard, std::vector<VolumeState> now) {
    for (const VolumeState& v : now) {
      auto old = std::find_if(heard.begin(), heard.end(), [&](const VolumeState& h) {
        return h.id.size() == v.id.size() && ::strcasecmp(h.id.c_str(), v.id.c_str()) == 0;
      });
      if (old == heard.end() || (old->scalar == v.scalar && old->mute == v.mute)) continue;
      deliver(&Watcher::volume_clients,
              [&](VolumeClient* c) { c->OnVolumeChanged(v.id.c_str(), v.scalar, v.mute); });
    }
    heard = std::move(now);
  }

  void finish(uint64_t request) {
    {
      std::lock_guard<std::mutex> g(done_lock);
      if (request > completed) completed = request;
    }
    done_cv.notify_all();
  }

  void diff(const Machine& before, const Machine& after) {
    for (const Endpoint& e : after.endpoints)
      if (!find_endpoint(before, e.id)) deliver([&](NotificationClient* c) { c->OnDeviceAdded(e.id.c_str()); });
    for (const Endpoint& e : after.endpoints) {
      const Endpoint* old = find_endpoint(before, e.id);
      if (old && old->state != e.state)
        deliver([&](NotificationClient* c) { c->OnDeviceStateChanged(e.id.c_str(), e.state); });
    }
    for (const Endpoint& e : before.endpoints)
      if (!find_endpoint(after, e.id))
        deliver([&](NotificationClient* c) { c->OnDeviceRemoved(e.id.c_str()); });
    for (int flow = 0; flow < 2; ++flow) {
      for (int role = 0; role < 3; ++role) {
        const std::string was = default_of(before, flow, role);
        const std::string now = default_of(after, flow, role);
        if (lower(was) == lower(now)) continue;
        deliver([&](NotificationClient* c) {
          c->OnDefaultDeviceChanged(flow, role, now.empty() ? nullptr : now.c_str());
        });
      }
    }
    for (const Endpoint& e : after.endpoints) {
      const Endpoint* old = find_endpoint(before, e.id);
      if (!old) continue;
      each_changed(store_values(*old), store_values(e), [&](const std::string& key) {
        deliver([&](NotificationClient* c) { c->OnPropertyValueChanged(e.id.c_str(), key.c_str()); });
      });
    }
  }

  void diff_sessions(const Machine& before, const Machine& after) {
    auto find = [](const Machine& m, const std::string& instance) -> const Session* {
      for (const Session& x : m.sessions)
        if (x.instance == instance) return &x;
      return nullptr;
    };
    for (const Session& x : after.sessions) {
      const Session* old = find(before, x.instance);
      if (!old) {
        deliver(&Watcher::session_clients, [&](SessionClient* c) { c->OnSessionCreated(x); });
        continue;
      }
      if (old->state != x.state)
        deliver(&Watcher::session_clients,
                [&](SessionClient* c) { c->OnSessionStateChanged(x.instance.c_str(), x.state); });
      if (x.disconnect_reason && !old->disconnect_reason)
        deliver(&Watcher::session_clients, [&](SessionClient* c) {
          c->OnSessionDisconnected(x.instance.c_str(), *x.disconnect_reason);
        });
    }
    for (const Session& x : before.sessions)
      if (!find(after, x.instance))
        deliver(&Watcher::session_clients,
                [&](SessionClient* c) { c->OnSessionStateChanged(x.instance.c_str(), 2); });
  }

  // FxProperties values changed, added or removed, for the endpoints that
  // have the key now; one that had none before is compared with no values.
  void diff_fx(const FxValues& before, const FxValues& after) {
    static const std::map<std::string, std::vector<uint8_t>> kNone;
    for (const auto& entry : after) {
      const std::string& id = entry.first;
      auto old = before.find(id);
      each_changed(old == before.end() ? kNone : old->second, entry.second, [&](const std::string& key) {
        deliver([&](NotificationClient* c) { c->OnPropertyValueChanged(id.c_str(), key.c_str()); });
      });
    }
  }

  void run(std::shared_ptr<std::atomic<bool>> stop, std::promise<void>* ready) {
    std::string root;
    int fd = -1;
    int wd = -1;
    std::shared_ptr<const Machine> machine;
    FxValues fx;
    uint64_t count = 0;
    std::vector<VolumeState> volumes;
    uint32_t display = 1;
    uint64_t sets_seen = 0;
    auto baseline = [&] {
      root = platform::root();
      if (fd >= 0) ::close(fd);
      fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      wd = fd >= 0 ? ::inotify_add_watch(fd, root.c_str(),
                                         IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE |
                                             IN_MOVED_FROM)
                   : -1;
      sets_seen = sets.load();
      machine = current();
      count = audio_change_count();
      fx = read_fx(*machine);
      volumes = volume_states(*machine);
      display = machine->display;
    };
    baseline();
    ready->set_value();
    // A version is read only once its writer has closed the file, and is
    // dropped when the file changed again while it was read: a file being
    // written may be short or empty.
    bool dirty = false;
    bool writing = false;
    auto drain = [&] {
      alignas(inotify_event) char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
          if (ev->len && std::strcmp(ev->name, "machine.json") == 0) {
            dirty = true;
            writing = (ev->mask & IN_MODIFY) != 0;
          }
          at += ssize_t(sizeof(inotify_event) + ev->len);
        }
      }
    };
    uint64_t request = 0;   // the latest comparison a wait asked for
    uint64_t finished = 0;  // the latest one made
    {
      std::lock_guard<std::mutex> g(done_lock);
      request = finished = completed;
    }
    bool pending = false;  // a wait asked for a comparison not yet made
    while (!stop->load()) {
      bool file_event = false;
      // A pending wait retries soon: the version it waits for may have been
      // half written at the last look.
      const int timeout = pending ? 5 : kPollMs;
      if (fd >= 0 && wd >= 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(p, wake_fd >= 0 ? 2 : 1, timeout) > 0) drain();
        file_event = dirty && !writing;
      } else {
        pollfd p{wake_fd, POLLIN, 0};
        ::poll(&p, wake_fd >= 0 ? 1 : 0, timeout);
        file_event = true;
      }
      if (wake_fd >= 0) {
        uint64_t n;
        (void)!::read(wake_fd, &n, sizeof n);
      }
      if (stop->load()) break;
      // Taken before the file is looked at: the version present when the
      // waiter asked is at most as old as the one read below.
      {
        std::lock_guard<std::mutex> g(done_lock);
        request = requested;
        pending = request > finished;
      }
      if (platform::root() != root) {
        baseline();
        dirty = writing = false;
        finish(request);
        finished = request;
        pending = false;
        continue;
      }
      if (file_event) {
        invalidate_current();
        dirty = false;
      }
      // A wait looks at the file now (a replaced file has a new stamp);
      // without an event the loaded version and this process's sets stay.
      std::shared_ptr<const Machine> now = file_event || pending ? current_whole() : machine;
      if (file_event && fd >= 0 && wd >= 0) {
        // Written again meanwhile: this version may be a partial one.
        drain();
        if (dirty) continue;
      }
      // A file that does not read whole is no version: the next write is.
      if (!now) continue;
      const uint64_t set_count = sets.load();
      const bool changed = now != machine;
      if (changed) {
        std::shared_ptr<const Machine> before = std::exchange(machine, now);
        diff(*before, *now);
        diff_sessions(*before, *now);
      }
      if (changed || set_count != sets_seen) {
        sets_seen = set_count;
        diff_volumes(volumes, volume_states(*machine));
      }
      if (machine->display != display) {
        display = machine->display;
        deliver(&Watcher::display_clients, [&](DisplayClient* c) { c->OnDisplayChanged(display); });
      }
      const uint64_t c = audio_change_count();
      if (c != count) {
        count = c;
        FxValues values = read_fx(*machine);
        diff_fx(fx, values);
        fx = std::move(values);
      }
      finish(request);
      finished = request;
      pending = false;
    }
    if (fd >= 0) ::close(fd);
    // Nobody is left to hear anything: no wait is kept waiting.
    {
      std::lock_guard<std::mutex> g(done_lock);
      completed = requested;
    }
    done_cv.notify_all();
  }
};

// Never destroyed: a registration left at exit (an APO that registers for
// the display state at every start gives up only its last one) keeps the
// thread running, and destroying a running thread's object ends the process.
Watcher& watcher() {
  static auto* w = new Watcher;
  return *w;
}


// Adds a client to one of the lists; the first registration of any kind
// starts the thread.
template <class C>
bool add_client(std::vector<C*> Watcher::*list, C* client) {
  if (!client) return false;
  Watcher& w = watcher();
  std::lock_guard<std::mutex> g(w.lock);
  auto& l = w.*list;
  if (std::find(l.begin(), l.end(), client) != l.end()) return false;
  l.push_back(client);
  if (!w.thread.joinable()) {
    w.stop = std::make_shared<std::atomic<bool>>(false);
    // The baseline is taken before the caller goes on, so that an edit
    // right after the registration is seen as a change.
    std::promise<void> ready;
    w.thread = std::thread([&w, stop = w.stop, &ready] { w.run(stop, &ready); });
    ready.get_future().wait();
  }
  return true;
}

template <class C>
bool remove_client(std::vector<C*> Watcher::*list, C* client) {
  Watcher& w = watcher();
  std::thread ending;
  {
    std::lock_guard<std::mutex> d(w.delivery);
    std::lock_guard<std::mutex> g(w.lock);
    auto& l = w.*list;
    auto it = std::find(l.begin(), l.end(), client);
    if (it == l.end()) return false;
    l.erase(it);
    if (w.idle() && w.thread.joinable()) {
      w.stop->store(true);
      w.wake();
      ending = std::move(w.thread);
    }
  }
  if (ending.joinable()) ending.join();
  return true;
}

}  // namespace

bool register_endpoint_notification(NotificationClient* client) {
  return add_client(&Watcher::clients, client);
}
bool unregister_endpoint_notification(NotificationClient* client) {
  return remove_client(&Watcher::clients, client);
}
bool register_volume_notification(VolumeClient* client) {
  return add_client(&Watcher::volume_clients, client);
}
bool unregister_volume_notification(VolumeClient* client) {
  return remove_client(&Watcher::volume_clients, client);
}
bool register_display_notification(DisplayClient* client) {
  return add_client(&Watcher::display_clients, client);
}
bool unregister_display_notification(DisplayClient* client) {
  return remove_client(&Watcher::display_clients, client);
}

bool register_session_notification(SessionClient* client) {
  return add_client(&Watcher::session_clients, client);
}
bool unregister_session_notification(SessionClient* client) {
  return remove_client(&Watcher::session_clients, client);
}

void note_volume_set() {
  Watcher& w = watcher();
  w.sets.fetch_add(1);
  w.wake();
}

bool wait_delivered(int timeout_ms) {
  Watcher& w = watcher();
  {
    std::lock_guard<std::mutex> g(w.lock);
    if (!w.thread.joinable()) return true;
  }
  std::unique_lock<std::mutex> g(w.done_lock);
  const uint64_t target = ++w.requested;
  w.wake();
  return w.done_cv.wait_for(g, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                            [&] { return w.completed >= target; });
}

}  // namespace platform::machine
