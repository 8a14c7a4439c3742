/*
 * Holds the one ServiceContext that requests and device code share, and fills it from the
 * configuration. Several locks each guard a part of that state: the free functions that read or
 * change it lock for themselves, while the ServiceContext methods here take no lock and leave that
 * to their caller. Classification and hardware-id lookup go through two function pointers
 * installed by setters; until then they answer false and an empty text.
 */
#include "ServiceContext.h"

#include <algorithm>

#include "logging/logging.h"

namespace {
// Both pointers are null until their setters run. Readers load a pointer once into a local, so the
// null test and the call see the same function even if a setter runs in between.
std::atomic<DeviceTypeClassifier> g_classifier{nullptr};
std::atomic<HardwareIdLookup> g_hardware_id{nullptr};
}

ServiceContext& GetServiceContext() {
  // Never destroyed: detached device-event threads may still use it while
  // the process exits.
  static ServiceContext* const context = new ServiceContext;
  return *context;
}

void ServiceContext::record_apo_process(int32_t apoid, const std::string& name) {
  apo_processes.emplace(apoid, name);  // a known id keeps its name
}

// Call with endpoint_state_lock held, and don't keep the returned reference past it: a later query
// may erase the record. A record that is already there is returned as it stands and is not newly
// entered in query_records.
DeviceState& ServiceContext::query_record(const std::string& endpoint) {
  if (auto it = device_states.find(endpoint); it != device_states.end()) {
    query_records.find(endpoint);  // a use of a record the queries made
    return it->second;
  }
  std::optional<std::pair<const std::string, bool>> released;
  query_records.emplace(endpoint, true, &released);
  if (released) {
    // The entry that query_records let go takes its device record with it only if that record
    // still equals a default DeviceState. One that has since been given real state stays in
    // device_states.
    auto old = device_states.find(released->first);
    if (old != device_states.end() && old->second == DeviceState{}) device_states.erase(old);
  }
  return device_states[endpoint];
}

// True only when the id was not yet in apoids_seen, because emplace reports whether it inserted.
// That table is guarded by sessions_lock.
bool ServiceContext::first_request_of_apo(int32_t apoid) { return apoids_seen.emplace(apoid, true).second; }

void AppendChildProcess(ServiceContext& context, std::shared_ptr<platform::proc::Child> child) {
  if (!child) return;
  std::lock_guard lk(context.child_processes_lock);
  auto& list = context.child_processes;
  // Ended children are dropped here, at the next append, so the list does not grow with every
  // process ever started.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const auto& c) { return !c || c->ended(); }),
             list.end());
  list.push_back(std::move(child));
}

// Matches by address alone and never dereferences child; a pointer not in the list changes
// nothing.
void RemoveChildProcess(ServiceContext& context, const platform::proc::Child* child) {
  std::lock_guard lk(context.child_processes_lock);
  auto& list = context.child_processes;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const auto& c) { return c.get() == child; }),
             list.end());
}

// Lists are appended to, so a second call would repeat their entries, while single settings are
// overwritten. Without a Config the context stays as it was.
void LoadConfigToContext(ServiceContext& context) {
  Config* config = Config::instance();
  if (!config) return;
  // A copy, so no configuration lock is held under the context's locks.
  const Config c = config->snapshot();
  const std::vector<AppRule> rules = Config::app_rules();
  {
    std::lock_guard lk(context.settings_lock);
    context.supported_functions.insert(context.supported_functions.end(),
                                       c.supported_functions.begin(), c.supported_functions.end());
    for (const AppRule& rule : rules)
      context.app_rules.emplace(rule.app_name, AppRuleValue{rule.type, rule.has_ring});
    context.supported_alg.insert(context.supported_alg.end(), c.supported_alg.begin(),
                                 c.supported_alg.end());
    context.algorithm_model_type = c.algorithm_model_type;
    context.uplink_supported_modes = c.uplink_supported_modes;
    context.downlink_supported_modes = c.downlink_supported_modes;
    context.uplink_rawmode_per_device = c.enable_uplink_rawmode;
    context.aec_integration = c.aec_integration;
    context.supported_alg_types.insert(context.supported_alg_types.end(),
                                       c.supported_alg_types.begin(), c.supported_alg_types.end());
    context.enable_downlink_monitor = c.enable_downlink_monitor;
    context.ui_version = c.ui_version;
    // Voice ID on headsets: speaker extraction among the jack's functions.
    auto jack = c.supported_functions_by_type.find("3.5mm");
    context.is_voiceid_enabled_inheadset =
        jack != c.supported_functions_by_type.end() && jack->second.count("speaker_extraction") > 0;
  }
  // settings_lock was released with the block above, so the two locks are never held together
  // here.
  std::lock_guard lk(context.values_lock);
  context.int_values.insert(c.store_int_map.begin(), c.store_int_map.end());
  for (const auto& [name, v] : context.int_values)
    SVC_LOGA(LS_INFO, "LoadConfigToContext", "%s:%d", name.c_str(), v.value);
  context.double_values.insert(c.store_double_map.begin(), c.store_double_map.end());
  context.string_values.insert(c.store_string_map.begin(), c.store_string_map.end());
}

void SetDeviceTypeClassifier(DeviceTypeClassifier classifier) { g_classifier = classifier; }

// Without a classifier, type is left untouched, so callers that ignore the result preset it, as
// GetEndpointDeviceTypeName does with 255.
bool ClassifyDeviceType(const std::string& endpoint, QORVAK::DeviceType& type) {
  DeviceTypeClassifier classify = g_classifier.load();
  return classify && classify(endpoint, type);
}

void SetHardwareIdLookup(HardwareIdLookup lookup) { g_hardware_id = lookup; }

// An empty result leaves get_device_hwid with an empty key, which it does not store, so a later
// call looks again.
std::wstring LookUpHardwareId(const std::string& endpoint) {
  HardwareIdLookup lookup = g_hardware_id.load();
  return lookup ? lookup(endpoint) : std::wstring();
}

// A recorded connect_type wins, even an empty one; the endpoint is classified only when it has no
// record, and after the lock is released.
std::string GetEndpointDeviceTypeName(std::string endpoint) {
  ServiceContext& context = GetServiceContext();
  {
    std::lock_guard lk(context.endpoint_state_lock);
    auto it = context.device_states.find(endpoint);
    if (it != context.device_states.end()) return it->second.connect_type;
  }
  QORVAK::DeviceType type = static_cast<QORVAK::DeviceType>(255);
  ClassifyDeviceType(endpoint, type);
  return DeviceTypeToString(type);
}

const char* BoolText(bool value) { return value ? "true" : "false"; }
