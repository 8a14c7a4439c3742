#include "voiceid_autoreg.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Config.h"
#include "ProcessHelper.h"
#include "RpcServer.h"
#include "ServiceContext.h"
#include "audio_device_utils.h"
#include "common/helpers.h"
#include "common/launch_token.h"
#include "common/utilities.h"
#include "device_queries.h"
#include "heartbeat_manager.h"
#include "shared_state.h"
#include "platform/clock.h"
#include "platform/ipc.h"
#include "platform/paths.h"
#include "rpc_log.h"
#include "voiceid_autoreg_testing.h"
#include "voiceprint_file.h"

using nlohmann::json;

namespace {

constexpr const char* kStartTag = "SetSpeakerID";
constexpr const char* kTag = "RunAutoSpeakerExtraction";

constexpr const char* kEnable = "auto_speaker_extraction__enable";
constexpr const char* kWithoutNotf = "auto_speaker_extraction__without_notf";
constexpr const char* kApplied = "auto_speaker_extraction__applied";
constexpr const char* kSaveVoiceid = "auto_speaker_extraction__save_voiceid";
constexpr const char* kMeetingEnd = "auto_speaker_extraction__meeting_end";

constexpr const wchar_t* kVoiceIdToastMutex = L"Global\\QorvakVoiceIDMutex";
constexpr const char* kAutoRegEvent = "Global\\voiceid_autoreg_event";
constexpr const char* kMeetingEndEvent = "Global\\meeting_end_event";

// One round of the waiting loops: the wait on the service stop.
constexpr int kRoundMs = 1000;
// The automatic flow's poll while the APO runs.
constexpr int kPollMs = 100;
// Time a showing voice-ID toast gets to close.
constexpr int kToastCloseMs = 1000;
// Seconds without a request after which the APO counts as gone.
constexpr uint32_t kAliveTimeoutS = 3;
constexpr size_t kMaxVoiceValues = 512;
constexpr const char* kCaptureSuffix = "_capture";

std::atomic<bool> g_running{false};
std::atomic<bool> g_stop{false};
// Serialises the starts: at most one registration at a time.
std::mutex g_start_mutex;

std::atomic<autoreg_testing::NotifierStart> g_notifier_start{nullptr};
std::atomic<autoreg_testing::ThreadStart> g_thread_start{nullptr};

std::string value_name(const std::string& device_type, const char* base) {
  return device_type.empty() ? std::string(base) : device_type + "::" + base;
}

std::optional<int32_t> int_value(const std::string& name) {
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.values_lock);
  auto it = c.int_values.find(name);
  if (it == c.int_values.end()) return std::nullopt;
  return it->second.value;
}

bool is_number_array(const json& value) {
  return value.is_array() &&
         std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_number(); });
}

// Named events the notifier waits on: created on first use and kept open
// (see create_event), so a signal waits for a notifier that opens the event
// later; a failed creation is tried again next time. Kept per state root,
// the namespace of the named objects. Never destroyed: a registration may
// still run while the process exits.
void signal_named_event(const char* name) {
  static auto* mu = new std::mutex;
  static auto* events = new std::map<std::string, platform::ipc::Event*>;
  platform::ipc::Event* event = nullptr;
  {
    std::lock_guard lk(*mu);
    platform::ipc::Event*& slot = (*events)[platform::root() + '\n' + name];
    if (!slot) slot = create_event(name, false);
    event = slot;
  }
  if (event) event->set();
}

void start_thread(AutoRegRequest* request) {
  if (autoreg_testing::ThreadStart start = g_thread_start.load()) return start(request);
  std::thread(SetSpeakerIDWorkerThread, request).detach();
}

// One registration, step by step.
class Registration {
 public:
  explicit Registration(AutoRegRequest& r) : r_(r), ctx_(GetServiceContext()) {}

  void run() {
    set_value(kMeetingEnd, 0);
    const std::optional<int32_t> without_notf = value(kWithoutNotf);
    if (!without_notf || *without_notf == 0)
      notified();
    else if (*without_notf == 1)
      automatic();
    final_step();
  }

 private:
  std::string name(const char* base) const { return value_name(r_.device_type, base); }
  std::optional<int32_t> value(const char* base) const { return int_value(name(base)); }
  void set_value(const char* base, int32_t v) {
    std::lock_guard lk(ctx_.values_lock);
    ctx_.int_values[name(base)] = {v, "int"};
  }
  void erase(const char* base) {
    std::lock_guard lk(ctx_.values_lock);
    ctx_.int_values.erase(name(base));
  }

  bool alive() const { return HeartbeatManager::instance().IsClientAlive({r_.endpoint, r_.apoid}, kAliveTimeoutS); }
  bool newer_session() const { return HeartbeatManager::instance().HasNewerClient({r_.endpoint, r_.apoid}); }

  // One round's wait; true once the service is stopping.
  bool wait_for_stop() {
    platform::ipc::Event* stop = ctx_.service_stop_event.load();
    if (!stop) {
      platform::sleep_ms(kRoundMs);
      return false;
    }
    return stop->wait(kRoundMs) == platform::ipc::kWaitObject0;
  }

  static bool toast_allowed() {
    Config* config = Config::instance();
    if (!config) return false;
    auto lk = Config::lock_members();
    return config->auto_reg_toast;
  }

  // A voice-ID toast still showing is closed before another one starts or
  // a voice is used without asking.
  void close_showing_toast() {
    bool showing = false;
    is_named_mutex_exist(kVoiceIdToastMutex, showing);
    if (!showing) return;
    if (platform::ipc::Event* exit_event = ctx_.exit_autoreg_event.load()) exit_event->set();
    platform::sleep_ms(kToastCloseMs);
  }

  void start_notifier(bool only_save) {
    std::vector<std::string> args{"voiceid", NotifierLaunchToken(), r_.endpoint};
    if (only_save) args.push_back("only_save");
    if (autoreg_testing::NotifierStart start = g_notifier_start.load()) return start(args);
    CreateProcessFromService("qorvak_herald.exe", args);
  }

  // The mode goes through the SetMode handler like a client's request, so
  // it gets the same checks and stores; its answer is not needed here.
  void set_mode(const char* mode) {
    const std::string text = json{{"link", "uplink"}, {"mode", mode}, {"endpoint", r_.endpoint}}.dump();
    const std::u16string wide(text.begin(), text.end());
    try {
      SetMode(wide.c_str());
    } catch (const std::exception& e) {
      MODE_LOG(LS_ERROR, kTag, "set mode %s failed: %s", mode, e.what());
    }
  }

  std::string status() {
    std::lock_guard lk(ctx_.endpoint_state_lock);
    auto it = ctx_.device_states.find(r_.endpoint);
    return it == ctx_.device_states.end() ? std::string() : it->second.status;
  }

  void set_active(bool active) {
    std::lock_guard lk(ctx_.endpoint_state_lock);
    if (active) {
      ctx_.device_states[r_.endpoint].voiceid_self_learned = true;
    } else if (auto it = ctx_.device_states.find(r_.endpoint); it != ctx_.device_states.end()) {
      it->second.voiceid_self_learned = false;
    }
  }

  void set_voiceid_valid(bool valid) {
    std::lock_guard lk(ctx_.voiceprint_lock);
    ctx_.voiceprint_loaded = valid;
  }

  // Uses the learned voice now: kept in memory, in the self-learned mode.
  void take() {
    std::vector<float> values;
    const json& voice = r_.request.at("voiceid");
    const size_t n = std::min(voice.size(), kMaxVoiceValues);
    values.reserve(n);
    // A number beyond the float range is held at its end, not converted
    // out of range.
    constexpr double kMax = std::numeric_limits<float>::max();
    for (size_t i = 0; i < n; ++i) values.push_back(float(std::clamp(voice[i].get<double>(), -kMax, kMax)));
    {
      std::lock_guard lk(ctx_.voiceprint_lock);
      ctx_.voiceprint.SetTempData(values);
      ctx_.voiceprint_loaded = true;
    }
    set_mode("self_learned_voiceid");
  }

  void unlearn() {
    if (status() != "self_learned_voiceid") return;
    set_mode("private");
    set_voiceid_valid(false);
  }

  void save() {
    const std::string appdata = QORVAK::GetCurrentUserAppDataPath();
    // A keyless endpoint has no folder of its own.
    const bool keyless = r_.folder_name == kCaptureSuffix;
    const std::string folder =
        appdata.empty() || keyless ? std::string() : DeviceVoiceprintFolder(appdata, r_.folder_name);
    bool saved = false;
    std::string path;
    {
      std::lock_guard lk(ctx_.voiceprint_lock);
      ctx_.voiceprint_data.fill(0.0f);
      const std::vector<float>& temp = ctx_.voiceprint.temp_data();
      std::copy_n(temp.begin(), std::min(temp.size(), ctx_.voiceprint_data.size()), ctx_.voiceprint_data.begin());
      if (!folder.empty()) {
        MODE_LOG(LS_VERBOSE, kTag, "path %s", folder.c_str());
        platform::make_dirs(folder);
        path = folder + "/" + kVoiceprintFileName;
        // A new voiceprint carries its own creation time.
        ctx_.voiceprint.reset_timestamp();
        saved = ctx_.voiceprint.CommitTempDataToFile(path);
      }
    }
    if (appdata.empty())
      MODE_LOG(LS_ERROR, kTag, "no console user, auto-learned voiceprint not saved");
    else if (folder.empty())
      MODE_LOG(LS_ERROR, kTag, "no voiceprint folder for %s, auto-learned voiceprint not saved",
               r_.folder_name.c_str());
    else if (saved)
      MODE_LOG(LS_INFO, kTag, "Auto-learned voiceprint saved to: %s", path.c_str());
    else
      MODE_LOG(LS_ERROR, kTag, "Failed to save auto-learned voiceprint to: %s", path.c_str());
    set_mode("voiceid");
  }

  void notified() {
    if (toast_allowed()) {
      close_showing_toast();
      start_notifier(false);
    }
    signal_named_event(kAutoRegEvent);
    bool answer_seen = false, newer_seen = false, meeting_end_seen = false;
    for (;;) {
      if (wait_for_stop()) {
        g_stop = true;
        erase(kApplied);
        erase(kSaveVoiceid);
        unlearn();
      }
      if (!answer_seen) {
        if (const std::optional<int32_t> applied = value(kApplied)) {
          answer_seen = true;
          if (*applied == 1) {
            MODE_LOG(LS_INFO, kTag, "temp voiceid applied");
            take();
            set_active(true);
          } else {
            MODE_LOG(LS_INFO, kTag, "temp voiceid denied");
            set_mode("private");
            g_stop = true;
            erase(kApplied);
            return;
          }
        }
      }
      if (!newer_seen && newer_session()) {
        newer_seen = true;
        MODE_LOG(LS_INFO, kTag, "coming new apo session");
        unlearn();
        erase(kApplied);
      }
      if (!alive()) {
        const bool first_end = !meeting_end_seen;
        // An answer given while the meeting ran is not the one asked for;
        // it goes before meeting_end is published, so that an answer to
        // meeting_end is never taken for it.
        if (first_end) erase(kSaveVoiceid);
        set_value(kMeetingEnd, 1);
        MODE_LOG(LS_INFO, kTag, "set meeting_end = 1");
        set_active(false);
        if (first_end) {
          meeting_end_seen = true;
          signal_named_event(kMeetingEndEvent);
        }
        if (const std::optional<int32_t> answer = value(kSaveVoiceid)) {
          if (*answer == 1) {
            MODE_LOG(LS_INFO, kTag, "temp voiceid saved");
            save();
            set_voiceid_valid(true);
          } else {
            MODE_LOG(LS_INFO, kTag, "temp voiceid discarded");
            unlearn();
          }
          erase(kApplied);
          erase(kSaveVoiceid);
          unlearn();
          g_stop = true;
        }
      }
      if (g_stop) return;
    }
  }

  void answer_save(int32_t answer) {
    if (answer == 1)
      save();
    else
      unlearn();
    erase(kSaveVoiceid);
  }

  void automatic() {
    MODE_LOG(LS_INFO, kTag, "temp voiceid applied automatically");
    // A stale answer goes before take() publishes the mode: an answer given
    // once the mode shows is for this voice.
    erase(kSaveVoiceid);
    take();
    if (toast_allowed()) close_showing_toast();
    // Only the end of the APO's heartbeats ends this wait.
    while (alive()) {
      platform::sleep_ms(kPollMs);
      if (const std::optional<int32_t> answer = value(kSaveVoiceid)) answer_save(*answer);
    }
    signal_named_event(kMeetingEndEvent);
    unlearn();
    set_value(kMeetingEnd, 1);
    if (toast_allowed()) start_notifier(true);
    for (;;) {
      if (wait_for_stop()) {
        g_stop = true;
        erase(kSaveVoiceid);
        unlearn();
      }
      if (const std::optional<int32_t> answer = value(kSaveVoiceid)) {
        answer_save(*answer);
        g_stop = true;
      }
      if (g_stop) return;
    }
  }

  void final_step() {
    unlearn();
    set_active(false);
  }

  AutoRegRequest& r_;
  ServiceContext& ctx_;
};

}  // namespace

void RunAutoSpeakerExtraction(AutoRegRequest& request) {
  try {
    Registration(request).run();
  } catch (const std::exception& e) {
    // Nothing of a registration may end the service.
    MODE_LOG(LS_ERROR, kTag, "registration ended: %s", e.what());
  }
  g_running = false;
}

unsigned SetSpeakerIDWorkerThread(AutoRegRequest* request) {
  std::unique_ptr<AutoRegRequest> owned(request);
  RunAutoSpeakerExtraction(*owned);
  return 0;
}

bool AutoSpeakerRegistrationRunning() { return g_running.load(); }

int32_t StartAutoSpeakerRegistration(const json& request, const std::string& folder_key,
                                     const std::string& endpoint, const std::string& device_type) {
  // The endpoint reaches the notifier's command line and SetMode.
  if (!audio_device_utils::is_valid_endpoint_id(endpoint)) {
    MODE_LOG(LS_ERROR, kStartTag, "registration refused: bad endpoint id");
    return RPC_STATUS_BAD_PARAMETERS;
  }
  const auto voice = request.find("voiceid");
  if (voice == request.end() || !is_number_array(*voice)) {
    MODE_LOG(LS_ERROR, kStartTag, "registration refused: voiceid is not an array of numbers");
    return RPC_STATUS_BAD_PARAMETERS;
  }
  const std::optional<int32_t> enable = int_value(value_name(device_type, kEnable));
  if (!enable || *enable == 0) return RPC_STATUS_OK;
  auto record = std::make_unique<AutoRegRequest>();
  record->request = request;
  record->folder_name = folder_key;
  record->endpoint = endpoint;
  if (auto apoid = request.find("apoid"); apoid != request.end()) record->apoid = apoid->get<int32_t>();
  record->device_type = device_type;

  std::lock_guard lk(g_start_mutex);
  while (g_running) {
    g_stop = true;
    platform::sleep_ms(kPollMs);
  }
  g_stop = false;
  g_running = true;
  try {
    start_thread(record.get());
    record.release();
  } catch (const std::system_error& e) {
    // No thread will clear the flag: a later request would wait for ever.
    g_running = false;
    MODE_LOG(LS_ERROR, kStartTag, "registration thread not started: %s", e.what());
    return RPC_STATUS_BAD_PARAMETERS;
  }
  return RPC_STATUS_OK;
}

namespace autoreg_testing {

void set_notifier_start(NotifierStart start) { g_notifier_start = start; }
void set_thread_start(ThreadStart start) { g_thread_start = start; }

}  // namespace autoreg_testing
