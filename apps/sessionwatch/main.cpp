// QorvakSessionWatch <link mask>: started by the service in the user's
// session, it watches the audio sessions of the active render (mask bit 0)
// and capture (bit 1) endpoints, follows the endpoint changes the service
// announces and ends when the service stops. Exit code 0 when it ends;
// 2 for a command line without a link mask (with the usage); --help
// prints the usage.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app_monitor_state.h"
#include "platform/clock.h"
#include "platform/coreaudio.h"
#include "platform/ipc.h"
#include "session_watch.h"
#include "user_session.h"

namespace {

using sessionwatch::AudioSessionManager;
using Managers = std::vector<std::unique_ptr<AudioSessionManager>>;

// The active endpoints of one flow, in enumeration order; those read
// before a failing step.
std::vector<std::string> ActiveEndpoints(EDataFlow flow) {
  std::vector<std::string> ids;
  IMMDeviceEnumerator* enumerator = nullptr;
  IMMDeviceCollection* devices = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                IMMDeviceEnumerator::kIid, reinterpret_cast<void**>(&enumerator));
  uint32_t count = 0;
  if (SUCCEEDED(hr)) hr = enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &devices);
  if (SUCCEEDED(hr)) hr = devices->GetCount(&count);
  for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    IMMDevice* device = nullptr;
    hr = devices->Item(i, &device);
    if (FAILED(hr)) break;
    char* id = nullptr;
    hr = device->GetId(&id);
    device->Release();
    if (FAILED(hr)) break;
    ids.emplace_back(id);
    CoTaskMemFree(id);
  }
  if (FAILED(hr))
    HELPER_LOG("EXIT_ON_ERROR %d", int(hr));
  else
    HELPER_LOG("enum endpoint %d", int(count));
  if (devices) devices->Release();
  if (enumerator) enumerator->Release();
  return ids;
}

void RestartMonitor(Managers& managers, const std::string& id, int state, bool filter,
                    platform::ipc::Event* stop) {
  if (state == int(DEVICE_STATE_ACTIVE)) {
    bool found = false;
    for (auto& m : managers) {
      if (m->endpoint_id() != id) continue;
      found = true;
      m.reset();
      m = std::make_unique<AudioSessionManager>(id, filter, stop);
      m->StartMonitor();
    }
    if (!found) {
      managers.push_back(std::make_unique<AudioSessionManager>(id, filter, stop));
      managers.back()->StartMonitor();
    }
    return;
  }
  std::erase_if(managers, [&](const auto& m) { return m->endpoint_id() == id; });
}

constexpr int kBadCommandLine = 2;

void Usage(FILE* to, const char* program) {
  std::fprintf(to,
               "usage: %s LINK_MASK\n"
               "Started by the service QorvakKeeper in the user's session: watches the audio sessions of the\n"
               "active render endpoints (LINK_MASK bit 0, value 1) and capture endpoints (bit 1, value 2),\n"
               "a decimal number, until the service stops.\n",
               program);
}

}  // namespace

int main(int argc, char** argv) {
  helper::MarkNotDumpable();
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    Usage(stdout, argv[0]);
    return 0;
  }
  helper::UseHelperLog(helper::Program::kSessionWatcher);
  // A command line that names no link mask is a mistake of whoever typed
  // it: said at once, before anything is opened.
  const std::optional<int> mask = argc < 2 ? std::nullopt : sessionwatch::ParseLinkMask(argv[1]);
  if (argc < 2 || !argv[1][0]) {
    HELPER_LOG("expect argv");
    std::fprintf(stderr, "%s: no link mask given\n", argv[0]);
    Usage(stderr, argv[0]);
    return kBadCommandLine;
  }
  if (!mask) {
    HELPER_LOG("bad link mask %s", argv[1]);
    std::fprintf(stderr, "%s: '%s' is not a link mask (a decimal number)\n", argv[0], argv[1]);
    Usage(stderr, argv[0]);
    return kBadCommandLine;
  }
  if (InitializeSharedMemory()) HELPER_LOG("shared memory initilized successfully");
  HELPER_LOG("argv %s", argv[1]);
  const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (co != S_OK) {
    HELPER_LOG("CoInitializeEx failed %d", int(co));
    return 0;
  }
  const bool filter = (*mask & 2) != 0;
  // Opened before the first look-up: a device look-up that keeps failing
  // gives up when the service stops.
  platform::ipc::Event* stop = helper::OpenNamedEvent(helper::NamedEvent::kServiceStop);

  Managers managers;
  if (*mask & 1)
    for (const std::string& id : ActiveEndpoints(eRender))
      managers.push_back(std::make_unique<AudioSessionManager>(id, false, stop));
  if (filter)
    for (const std::string& id : ActiveEndpoints(eCapture))
      managers.push_back(std::make_unique<AudioSessionManager>(id, true, stop));
  helper::rpc::InitRpcBinding();
  for (auto& m : managers) m->StartMonitor();

  platform::ipc::Event* device_change = helper::OpenNamedEvent(helper::NamedEvent::kDeviceChange);
  platform::ipc::Event* session = helper::OpenNamedEvent(helper::NamedEvent::kAudioSession);
  platform::ipc::Event* session_exp = helper::OpenNamedEvent(helper::NamedEvent::kAudioSessionExp);
  sessionwatch::State().SetSessionEvents(session, session_exp);

  auto end = [&] {
    managers.clear();
    sessionwatch::State().SetSessionEvents(nullptr, nullptr);
    CoUninitialize();
    HELPER_LOG("MessageHandleThread return");
    return 0;
  };
  // Without the stop event nothing could ever end the watcher: it ends now,
  // and the service starts it again while it runs.
  if (!stop) {
    HELPER_LOG("the service's stop event did not open");
    return end();
  }

  for (;;) {
    platform::ipc::Event* waits[] = {device_change, stop};
    uint32_t r = platform::ipc::kWaitFailed;
    if (device_change)
      r = platform::ipc::wait_any(waits, 2, platform::ipc::kInfinite);
    else  // no device changes to follow: the stop still ends it
      r = stop->wait(platform::ipc::kInfinite) == platform::ipc::kWaitObject0
              ? platform::ipc::kWaitObject0 + 1
              : platform::ipc::kWaitFailed;
    if (r == platform::ipc::kWaitObject0 + 1) return end();
    if (r == platform::ipc::kWaitFailed) {
      // An event whose segment was lost is made again by the next call;
      // wait again, but not in a busy loop.
      platform::sleep_ms(1000);
      continue;
    }
    if (r != platform::ipc::kWaitObject0) continue;
    const std::string text = ReadSharedDocument();
    if (text.empty()) continue;
    HELPER_LOG("message %s", text.c_str());
    if (auto change = sessionwatch::ParseDeviceChange(text))
      RestartMonitor(managers, change->id, change->state, filter, stop);
  }
}
