/*
 * Answers the GetAlgParams request: picks the algorithm mode and switches for an audio endpoint
 * and returns them as JSON. GetAlgParams copies the device record, settings and configuration,
 * each under its own lock, then narrows the mode step by step, so later checks can override
 * earlier ones. No lock here is taken while another is held, which means the copies may come from
 * slightly different moments. On the way it may queue a voice-ID notice for a new APO id, and at
 * the end it hands the mode to the usage sink. Both hooks are replaceable.
 */
#include "alg_params_commands.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "Config.h"
#include "HingeSensorObj.h"
#include "RpcServer.h"
#include "ServiceContext.h"
#include "alg_usage_tracker.h"
#include "audio_device_utils.h"
#include "commands.h"
#include "device_queries.h"
#include "shared_state.h"
#include "logging/logging.h"
#include "side_devices.h"
#include "usb_headset.h"
#include "voiceid_notice.h"

using nlohmann::json;

namespace {

constexpr const char* kTag = "GetAlgParams";
constexpr int kFlowCapture = 1;
constexpr uint32_t kHingeSharedAbove = 150;

void report_to_tracker(const std::string& endpoint, const std::string& mode) {
  GetAlgUsageTracker().OnAlgParamsRequest(endpoint, mode);
}

// One thread runs the notices of all APO ids, one after the other: a stream
// of new ids queues work instead of starting a thread each. Never destroyed:
// the thread outlives the statics.
class NoticeWorker {
 public:
  // Throws std::system_error when the thread cannot be started.
  void post(const std::string& endpoint) {
    {
      std::lock_guard lk(mu_);
      if (!started_) {
        // Started under the lock, so two callers can't both start it. If the constructor throws,
        // started_ stays false and the next post tries again.
        std::thread(&NoticeWorker::run, this).detach();
        started_ = true;
      }
      // A full queue drops the new notice, not a waiting one; control falls through to the warning
      // once the lock is released.
      if (queue_.size() < kClientKeyedEntries) {
        queue_.push_back(endpoint);
        cv_.notify_one();
        return;
      }
    }
    SVC_LOGA(LS_WARNING, kTag, "new voice-ID model notice dropped: %zu waiting", kClientKeyedEntries);
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      // The predicate covers spurious wakeups and notices queued before the thread got here.
      cv_.wait(lk, [this] { return !queue_.empty(); });
      std::string endpoint = std::move(queue_.front());
      queue_.pop_front();
      // Released while the notice runs, so that callers of post don't have to wait for it.
      lk.unlock();
      NotifyNewVoiceidModelThread(std::move(endpoint));
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool started_ = false;           // guarded by mu_
};

void start_notice_thread(const std::string& endpoint) {
  static NoticeWorker* const worker = new NoticeWorker;
  worker->post(endpoint);
}

std::atomic<AlgUsageSink> g_usage_sink{&report_to_tracker};
std::atomic<VoiceidNoticeStarter> g_notice_starter{&start_notice_thread};

bool first_request_of(int32_t apoid) {
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.sessions_lock);
  return c.first_request_of_apo(apoid);
}

// The configuration values this command reads, taken under its lock.
struct ConfigView {
  bool enable_uplink_effect_filter = false;
  std::string aec_integration = "inline";
  bool enable_aec_in_offmode = false;
  bool wfc_cam = false;
  int32_t wfc_activate = 0;
  bool hinge_invalid_dual = false;
};

ConfigView read_config() {
  ConfigView v;
  if (Config* config = Config::instance()) {
    auto lk = Config::lock_members();
    v.enable_uplink_effect_filter = config->enable_uplink_effect_filter;
    v.aec_integration = config->aec_integration;
    v.enable_aec_in_offmode = config->enable_aec_in_offmode;
    v.wfc_cam = config->wfc_cam;
    v.wfc_activate = config->wfc_activate;
    v.hinge_invalid_dual = config->hinge_invalid_dual;
  }
  return v;
}

// The context's switches this command reads.
struct SettingsView {
  std::string uplink_mode;
  std::string ui_state;
  std::string algroithm_type;
  bool debug = false;
};

SettingsView read_settings(ServiceContext& c) {
  std::lock_guard lk(c.settings_lock);
  // Initialized by position: the first three are all strings, so a swapped pair would still
  // compile.
  return {c.uplink_mode, c.ui_state, c.algroithm_type, c.debug};
}


// False when the shared state document says the uplink effect is off.
bool uplink_effect_allowed() {
  const std::string text = ReadSharedDocument();
  if (text.empty()) {
    SVC_LOGA(LS_INFO, kTag, "ReadFromSharedMemory empty");
    return true;
  }
  // Text that isn't JSON, or an uplink_effect that isn't a boolean, throws, and the exception
  // passes out of GetAlgParams.
  const json doc = json::parse(text);
  if (doc.is_object() && doc.contains("uplink_effect") && !doc["uplink_effect"].get<bool>()) return false;
  return true;
}

bool hinge_opened_flat() {
  const std::shared_ptr<CHingeSensorObj> hinge = GetHingeSensor();
  if (!hinge) return false;
  uint32_t angle = 0, accuracy = 4;
  hinge->GetHingeState(angle, accuracy);
  // Strictly above the limit: 150 doesn't count as flat, 151 does.
  return angle > kHingeSharedAbove;
}

// "wearer" needs a headset: a USB device with a Headset terminal or an
// endpoint whose form factor is Headset.
bool wearer_has_headset(const std::string& endpoint) {
  static const std::regex usb_ids("VID_([0-9A-Fa-f]+)&PID_([0-9A-Fa-f]+)",
                                  std::regex::ECMAScript | std::regex::icase);
  const std::string key = get_device_hwid(endpoint);
  std::smatch m;
  // A key without USB ids is let through as having a headset; only USB devices are put to the
  // test. With VID_0B0E&PID_24C8 the groups give 0x0B0E and 0x24C8, which go to is_usb_headset
  // product first.
  if (!std::regex_search(key, m, usb_ids)) return true;
  const std::optional<uint32_t> vid = ParseHexNumber(m[1].str());
  const std::optional<uint32_t> pid = ParseHexNumber(m[2].str());
  // Ids too long for 32 bits name no attached device.
  const int r = vid && pid ? is_usb_headset(uint16_t(*pid), uint16_t(*vid)) : -1;
  if ((r == 0 || r == -1) && !audio_device_utils::is_headset_by_formfactor(endpoint)) {
    SVC_LOGA(LS_INFO, kTag, "not a usb headset return shared mode");
    return false;
  }
  return true;
}

RpcResult GetAlgParams(const char16_t* buffer) {
  const json doc = json::parse(RpcRequestText(buffer));
  ServiceContext& c = GetServiceContext();

  std::string endpoint;
  // Only the presence of the key counts. An empty string is replaced by the default capture
  // endpoint, yet still makes the mode come from record->status below.
  const bool endpoint_given = doc.is_object() && doc.contains("endpoint");
  if (endpoint_given) endpoint = doc["endpoint"].get<std::string>();
  // The value isn't used, but a link that isn't a string fails the request.
  if (doc.is_object() && doc.contains("link")) (void)doc["link"].get<std::string>();
  if (endpoint.empty()) endpoint = audio_device_utils::get_default_dev_endpointid(kFlowCapture);

  if (doc.is_object() && doc.contains("apoid")) {
    const json& id = doc["apoid"];
    if (!id.is_number())
      throw json::type_error::create(302, std::string("type must be number, but is ") + id.type_name(), &id);
    const int32_t apoid = int32_t(JsonToUint32(id));
    // Id 0 is ruled out first, so the context isn't asked about it and no notice starts.
    if (apoid != 0 && first_request_of(apoid)) g_notice_starter.load()(endpoint);
  }

  std::optional<DeviceState> record;
  {
    std::lock_guard lk(c.endpoint_state_lock);
    auto it = c.device_states.find(endpoint);
    // A copy, because the lock is gone by the time the fields are read.
    if (it != c.device_states.end()) record = it->second;
  }

  const SettingsView settings = read_settings(c);
  const bool disabled = settings.ui_state == "disable";
  std::string mode;
  bool aec = true;
  bool wfc = false;
  if (record) {
    const ConfigView config = read_config();
    bool decided = false;
    if (record->audio_enhancement != 1) {
      mode = "environmental";
      aec = false;
      decided = true;
    }
    if (!decided) {
      const bool supported = is_device_supported(endpoint);
      SVC_LOGA(LS_VERBOSE, kTag, "is_supported = %d", int(supported));
      if (!supported || disabled) {
        mode = "environmental";
        aec = false;
        decided = true;
      }
    }
    // Unlike the two cases above, this one leaves aec at true.
    if (!decided && config.enable_uplink_effect_filter && !uplink_effect_allowed()) {
      mode = "environmental";
      decided = true;
    }
    if (!decided) {
      mode = endpoint_given ? record->status : settings.uplink_mode;
      wfc = config.wfc_cam && config.wfc_activate == 1;
      // private stays only on an internal device with wfc off. For instance, private on an
      // internal device with wfc_cam set and wfc_activate 1 becomes shared.
      if (mode == "private" && (record->connect_type != "internal" || wfc)) {
        mode = "shared";
      } else if (record->connect_type == "internal" && config.hinge_invalid_dual &&
                 mode != "environmental" && hinge_opened_flat()) {
        // On an internal device opened past the limit, any mode but environmental ends here,
        // voiceid included. hinge_opened_flat comes last in the condition, so the sensor is read
        // only when its answer matters.
        mode = "shared";
      }
      const bool forced = !config.enable_aec_in_offmode && config.aec_integration == "inline";
      std::lock_guard lk(c.settings_lock);
      // Overwrites the status held in the context, so later requests see it as well, for other
      // endpoints too. When not forced, the stored value is returned as it is.
      if (forced) c.aec_status = !(mode == "environmental" || mode.empty());
      aec = c.aec_status;
    }
  }

  if (mode.empty()) {
    mode = "environmental";
    SVC_LOGA(LS_WARNING, kTag, "unkonwn endpoint return off mode");
  }
  if (mode == "self_learned_voiceid") mode = "voiceid";

  bool raw_enable = false;
  {
    // An endpoint without a record gets an empty one here, so its next
    // request reads as enhancement off.
    std::lock_guard lk(c.endpoint_state_lock);
    DeviceState& state = c.query_record(endpoint);
    if (state.voiceid_self_learned && mode == "private") mode = "voiceid";
    raw_enable = state.enable_raw == 1;
  }

  if (mode == "wearer" && !wearer_has_headset(endpoint)) mode = "shared";
  // Asked only if the headset test left wearer in place.
  if (mode == "wearer" && is_process_running("systemsettings.exe")) mode = "shared";

  json params;
  // Being disabled overrides mode, aec and wfc whatever was worked out above; raw_enable, alg_type
  // and debug still pass through.
  if (disabled)
    params = {{"mode", "environmental"}, {"aec_status", false},     {"raw_enable", raw_enable},
              {"alg_type", settings.algroithm_type}, {"debug", settings.debug}, {"wfc_activate", false}};
  else
    params = {{"mode", mode},       {"aec_status", aec},      {"raw_enable", raw_enable},
              {"alg_type", settings.algroithm_type}, {"debug", settings.debug}, {"wfc_activate", wfc}};

  int32_t process_mode = 0;
  {
    std::lock_guard lk(c.sessions_lock);
    auto it = c.session_process_modes.find(endpoint);
    if (it != c.session_process_modes.end()) process_mode = it->second;
  }
  json content{{"mode", std::move(params)}, {"apo_associated_process", ""}, {"process_mode", process_mode}};

  // Gets the mode the client is told, so a disabled service is counted as environmental.
  g_usage_sink.load()(endpoint, disabled ? std::string("environmental") : mode);
  return {RPC_STATUS_OK, std::move(content)};
}

}  // namespace

void SetAlgUsageSink(AlgUsageSink sink) { g_usage_sink = sink ? sink : &report_to_tracker; }

void SetVoiceidNoticeStarter(VoiceidNoticeStarter starter) {
  g_notice_starter = starter ? starter : &start_notice_thread;
}

void RegisterAlgParamsCommands() { RegisterRpcHandler("GetAlgParams", &GetAlgParams); }
