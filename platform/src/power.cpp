// The power-setting registration of the console display state over the
// machine watcher's display clients; execution state and multimedia-class
// calls that succeed and do nothing.
#include "platform/power.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/machine.h"

namespace {

namespace pm = platform::machine;

// One subscription. It holds its own copy of the caller's callback and context and turns each
// display state number into a power broadcast. The watcher is given a raw pointer to it, so the
// object must live until it is unregistered there.
class Registration final : public pm::DisplayClient {
 public:
  explicit Registration(DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS p) : params_(p) {}
  void OnDisplayChanged(uint32_t state) override {
    // The setting with its one 32-bit value, as the system hands it over.
    struct {
      POWERBROADCAST_SETTING head;
      uint8_t rest[3];
    } setting{};
    setting.head.PowerSetting = GUID_CONSOLE_DISPLAY_STATE;
    // The length is 4, so the callback can check it before reading Data as one 32-bit number.
    setting.head.DataLength = sizeof(uint32_t);
    std::memcpy(setting.head.Data, &state, sizeof state);
    params_.Callback(params_.Context, PBT_POWERSETTINGCHANGE, &setting.head);
  }

 private:
  DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS params_;
};

// Owns the live registrations, with lock guarding list. A handle is the address of an entry, so
// the entries sit behind unique_ptr and keep their address when the vector grows.
struct Registrations {
  std::mutex lock;
  std::vector<std::unique_ptr<Registration>> list;
};

// Never destroyed: the watcher thread may still deliver while the process
// exits.
Registrations& registrations() {
  static auto* r = new Registrations;
  return *r;
}

thread_local EXECUTION_STATE t_execution_state = ES_CONTINUOUS;

}  // namespace

DWORD PowerSettingRegisterNotification(const GUID* setting, DWORD flags, HANDLE recipient,
                                       HPOWERNOTIFY* handle) {
  if (!setting || !(*setting == GUID_CONSOLE_DISPLAY_STATE) || flags != DEVICE_NOTIFY_CALLBACK ||
      !recipient || !handle)
    return ERROR_INVALID_PARAMETER;
  const auto* p = static_cast<const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS*>(recipient);
  if (!p->Callback) return ERROR_INVALID_PARAMETER;
  auto r = std::make_unique<Registration>(*p);
  Registrations& all = registrations();
  std::lock_guard<std::mutex> g(all.lock);
  // On refusal *handle stays untouched and r frees the object on return.
  if (!pm::register_display_notification(r.get())) return ERROR_INVALID_PARAMETER;
  *handle = r.get();
  all.list.push_back(std::move(r));
  return ERROR_SUCCESS;
}

DWORD PowerSettingUnregisterNotification(HPOWERNOTIFY handle) {
  Registrations& all = registrations();
  // Declared outside the locked block: the entry leaves the list under the lock, the watcher drops
  // it with the lock released, and the object is destroyed only afterwards, on return.
  std::unique_ptr<Registration> gone;
  {
    std::lock_guard<std::mutex> g(all.lock);
    auto it = std::find_if(all.list.begin(), all.list.end(),
                           [&](const auto& r) { return r.get() == handle; });
    if (it == all.list.end()) return ERROR_INVALID_PARAMETER;
    gone = std::move(*it);
    all.list.erase(it);
  }
  pm::unregister_display_notification(gone.get());
  return ERROR_SUCCESS;
}

EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE state) {
  // A thread's first call returns ES_CONTINUOUS, its second returns whatever the first one passed.
  return std::exchange(t_execution_state, state);
}

HANDLE AvSetMmThreadCharacteristics(const char*, DWORD* task_index) {
  // Its address serves as a non-null handle, so nothing is allocated or needs freeing.
  static char token;
  if (task_index) *task_index = 0;
  return &token;
}

BOOL AvRevertMmThreadCharacteristics(HANDLE handle) { return handle ? 1 : 0; }
