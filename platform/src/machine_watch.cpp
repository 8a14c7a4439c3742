// The endpoint-notification watcher of the simulated machine: one thread
// per process that turns edits of machine.json, and changes of the
// endpoints' Disable_SysFx values in the registry stand-in, into the calls a
// Core Audio notification client expects.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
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

namespace platform::machine {

// machine.cpp
void invalidate_current();
std::shared_ptr<const Machine> current_whole();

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

// Default endpoint of a flow and role as the given version names it.
std::string default_of(const Machine& m, int flow, int role) {
  auto it = m.defaults.find(std::string(flow == 0 ? "render/" : "capture/") + kRoles[role]);
  if (it == m.defaults.end()) return {};
  const Endpoint* e = find_endpoint(m, it->second);
  if (!e || e->flow() != flow) return {};
  return e->id;
}

// Disable_SysFx bytes of each endpoint that has the value, by endpoint id.
using FxValues = std::map<std::string, std::vector<uint8_t>>;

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
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (reg::get_value(k, kPkeyDisableSysFx, &type, &data) == reg::kSuccess) {
      data.push_back(uint8_t(type));
      out[e.id] = std::move(data);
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
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop;  // of the running thread

  template <class F>
  void deliver(F&& f) {
    std::lock_guard<std::mutex> d(delivery);
    std::vector<NotificationClient*> now;
    {
      std::lock_guard<std::mutex> g(lock);
      now = clients;
    }
    for (NotificationClient* c : now) f(c);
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
  }

  void run(std::shared_ptr<std::atomic<bool>> stop, std::promise<void>* ready) {
    std::string root;
    int fd = -1;
    int wd = -1;
    std::shared_ptr<const Machine> machine;
    FxValues fx;
    uint64_t count = 0;
    auto baseline = [&] {
      root = platform::root();
      if (fd >= 0) ::close(fd);
      fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      wd = fd >= 0 ? ::inotify_add_watch(fd, root.c_str(),
                                         IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE |
                                             IN_MOVED_FROM)
                   : -1;
      machine = current();
      count = audio_change_count();
      fx = read_fx(*machine);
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
    while (!stop->load()) {
      bool file_event = false;
      if (fd >= 0 && wd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) > 0) drain();
        file_event = dirty && !writing;
      } else {
        ::usleep(kPollMs * 1000);
        file_event = true;
      }
      if (stop->load()) break;
      if (platform::root() != root) {
        baseline();
        dirty = writing = false;
        continue;
      }
      if (file_event) {
        invalidate_current();
        dirty = false;
      }
      std::shared_ptr<const Machine> now = file_event ? current_whole() : machine;
      if (file_event && fd >= 0 && wd >= 0) {
        // Written again meanwhile: this version may be a partial one.
        drain();
        if (dirty) continue;
      }
      // A file that does not read whole is no version: the next write is.
      if (!now) continue;
      if (now != machine) {
        std::shared_ptr<const Machine> before = std::exchange(machine, now);
        diff(*before, *now);
      }
      const uint64_t c = audio_change_count();
      if (c != count) {
        count = c;
        FxValues values = read_fx(*machine);
        for (const auto& [id, bytes] : values) {
          auto it = fx.find(id);
          if (it != fx.end() && it->second == bytes) continue;
          deliver([&](NotificationClient* cl) { cl->OnPropertyValueChanged(id.c_str(), kPkeyDisableSysFx); });
        }
        fx = std::move(values);
      }
    }
    if (fd >= 0) ::close(fd);
  }
};

Watcher& watcher() {
  static Watcher w;
  return w;
}

}  // namespace

bool register_endpoint_notification(NotificationClient* client) {
  if (!client) return false;
  Watcher& w = watcher();
  std::lock_guard<std::mutex> g(w.lock);
  if (std::find(w.clients.begin(), w.clients.end(), client) != w.clients.end()) return false;
  w.clients.push_back(client);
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

bool unregister_endpoint_notification(NotificationClient* client) {
  Watcher& w = watcher();
  std::thread ending;
  {
    std::lock_guard<std::mutex> d(w.delivery);
    std::lock_guard<std::mutex> g(w.lock);
    auto it = std::find(w.clients.begin(), w.clients.end(), client);
    if (it == w.clients.end()) return false;
    w.clients.erase(it);
    if (w.clients.empty() && w.thread.joinable()) {
      w.stop->store(true);
      ending = std::move(w.thread);
    }
  }
  if (ending.joinable()) ending.join();
  return true;
}

}  // namespace platform::machine
