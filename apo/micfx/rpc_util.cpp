/*
 * Carries out the audio service's calls as JSON requests over one shared RPC binding.
 * InitRpcBinding must bind the slot first; until then the calls return -1. A call builds its
 * request with Request, sends it through aporpc::Exchange, parses the answer and copies members of
 * its content into the caller's references, all inside Guard, which turns a reported failure into
 * a log line and -1. Notify and Query wrap that path for calls without a result and for simple
 * reads. RpcServiceClient offers a subset of the functions through the ServiceClient interface.
 */
#include "rpc_util.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "ApoRpcCall.h"
#include "LogPrint.h"

namespace micfx::rpc {
namespace {

using aporpc::Answer;
using nlohmann::json;

constexpr const char* kTag = "RPC";
constexpr int kLevel = 9;
constexpr int32_t kMissingMember = 403;  // a member the row requires is absent

aporpc::BindingSlot& Slot() {
  // One slot for the whole module, built on first use; C++ makes that construction safe when
  // several threads arrive together.
  static aporpc::BindingSlot slot;
  return slot;
}

using Common = std::array<char16_t, aporpc::kCommonUnits>;

// The nested braces make an object with one member, {"request": command}, not an array. Callers
// add their parameters beside it.
json Request(const char* command) { return json{{"request", command}}; }

// Sends through a buffer on the caller's stack; the answer text.
template <size_t N>
std::string Send(const aporpc::Binding& b, const json& request, std::array<char16_t, N>& buffer,
                 size_t maxRequest = N) {
  // N is the buffer's capacity and, unless the caller says otherwise, also the limit for the
  // request.
  return aporpc::Exchange(b, aporpc::RequestText(request), buffer.data(), N, maxRequest);
}

// Runs one call under the failure guard: the body's result, or -1 after
// the row's failure line.
template <class Body>
int32_t Guard(const char* label, Body&& body) {
  // Stays -1 if the body is cut short. What the body wrote to the caller's references before the
  // failure is not undone, so the bodies choose when they write.
  int32_t result = -1;
  // Tests whether a code was reported, not its value. The label serves the log only and may differ
  // from the command sent, as with "GetVoiceID" for GetSpeakerID.
  if (const auto code = aporpc::Guarded([&] { result = body(); })) {
    LogPrint(kTag, kLevel, 0, "[%s] failed, error code = [ %d ]", label, int(*code));
    return -1;
  }
  return result;
}

// A row that reads nothing back.
int32_t Notify(const char* label, const json& request) {
  const aporpc::Binding* b = Slot().Current();
  if (!b) return -1;
  return Guard(label, [&] {
    Common buffer;
    // The answer is dropped, so a result of 0 means the exchange went through, not that the
    // service accepted the request.
    Send(*b, request, buffer);
    return 0;
  });
}

// A row reading members of "Content": read gets the content (null when the
// answer has none) and returns the result.
template <class Read>
int32_t Query(const char* label, const json& request, Read&& read) {
  const aporpc::Binding* b = Slot().Current();
  if (!b) return -1;
  return Guard(label, [&] {
    Common buffer;
    // The answer lives only inside this body, so read must copy out what it wants to keep and not
    // hold on to the pointer.
    const Answer a = aporpc::ParseAnswer(Send(*b, request, buffer));
    return read(a.content());
  });
}

void ToLower(std::string& s) {
  // std::tolower is undefined for negative values, which plain char gives for bytes from 0x80 up;
  // hence the cast to unsigned char.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
}
void ToUpper(std::string& s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
}

void Require(bool read) {
  // Turns a missing member into a failure of the whole call: Guard logs the code and returns -1.
  if (!read) throw aporpc::CallFailed(kMissingMember);
}

}  // namespace

int32_t InitRpcBinding() {
  bool wasBound = false;
  const int32_t status = Slot().Bind(&wasBound);
  // Binding again is only logged; the caller gets whatever status Bind gave.
  if (wasBound) LogPrint(kTag, kLevel, 0, "rpc already initialize...");
  return status;
}

int32_t APOSessionNotification(int32_t apoId, int32_t state, const std::string& endpoint,
                               int32_t processMode, const std::string& notifyType) {
  json r = Request("APOSessionNotification");
  r["apoid"] = apoId;
  r["state"] = state;
  r["endpoint"] = endpoint;
  r["process_mode"] = processMode;
  // The member is left out when there is no type, so the service sees it as absent and not as an
  // empty string.
  if (!notifyType.empty()) r["notify_type"] = notifyType;
  return Notify("APOSessionNotification", r);
}

int32_t RpcIsDeviceSupported(const std::string& endpoint, bool& supported) {
  constexpr const char* kLabel = "rpc::RpcIsDeviceSupported";
  LogPrint(kTag, kLevel, 0, "[%s] Begin", kLabel);
  const aporpc::Binding* b = Slot().Current();
  if (!b) {
    LogPrint(kTag, kLevel, 0, "[%s] Please Init first...", kLabel);
    return -1;
  }
  json r = Request("CheckDeviceSupport");
  r["endpoint"] = endpoint;
  return Guard(kLabel, [&] {
    Common buffer;
    const std::string text = Send(*b, r, buffer);
    // Cleared only once the exchange has returned: a failed exchange leaves the caller's value
    // alone, while an answer that does not name the device as supported gives false with result 0.
    supported = false;
    LogPrint(kTag, kLevel, 0, "[%s] content = %s ", kLabel, text.c_str());
    const Answer a = aporpc::ParseAnswer(text);
    aporpc::ReadBool(a.content(), "is_supported", supported);
    LogPrint(kTag, kLevel, 0, "[%s] End, state = [%d]", kLabel, 0);
    return 0;
  });
}

// Without an endpoint the request carries only the mode. The answer is not read, so a refusal by
// the service does not show in the result.
int32_t EnableUpLinkRawmodeEffect(bool rawMode, const std::string& endpoint) {
  json r = Request("EnableUpLinkRawmodeEffect");
  if (!endpoint.empty()) r["endpoint"] = endpoint;
  r["raw_mode"] = rawMode;
  return Notify("EnableUpLinkRawmodeEffect", r);
}

int32_t GeneralGet(const std::string& name, const std::string& endpoint, int32_t& value) {
  constexpr const char* kLabel = "RpcGeneralGetInt";
  const aporpc::Binding* b = Slot().Current();
  if (!b) return -1;
  return Guard(kLabel, [&] {
    json r = Request("GeneralGet");
    r["name"] = name;
    r["type"] = "int";
    // A placeholder sent along with the type; the real value comes back in the answer's content.
    r["value"] = 0;
    if (!endpoint.empty()) r["endpoint"] = endpoint;
    const std::string text = aporpc::RequestText(r);
    LogPrint(kTag, kLevel, 0, "[RpcGeneralGetInt] before content = %s", text.c_str());
    Common buffer;
    // Calls Exchange directly instead of Send because the request text is also logged, and this
    // way it is built once.
    const std::string answer = aporpc::Exchange(*b, text, buffer.data(), buffer.size(), buffer.size());
    LogPrint(kTag, kLevel, 0, "[RpcGeneralGetInt] after content = %s", answer.c_str());
    const Answer a = aporpc::ParseAnswer(answer);
    // No content is a failure, but the read of "value" below is not checked: 0 says that content
    // came back, not that it held a value. Callers should preset value.
    if (!a.content()) return -1;
    aporpc::ReadInt(a.content(), "value", value);
    return 0;
  });
}

int32_t GeneralSet(const std::string& name, int32_t value, const std::string& endpoint) {
  constexpr const char* kLabel = "RpcGeneralSetInt";
  const aporpc::Binding* b = Slot().Current();
  if (!b) return -1;
  return Guard(kLabel, [&] {
    json r = Request("GeneralSet");
    r["name"] = name;
    r["type"] = "int";
    r["value"] = value;
    if (!endpoint.empty()) r["endpoint"] = endpoint;
    const std::string text = aporpc::RequestText(r);
    LogPrint(kTag, kLevel, 0, "[RpcGeneralSetInt] content = %s", text.c_str());
    Common buffer;
    // The answer is ignored, so 0 means sent and not necessarily stored.
    aporpc::Exchange(*b, text, buffer.data(), buffer.size(), buffer.size());
    return 0;
  });
}

int32_t GetAlgParams(const std::string& link, const std::string& endpoint, uint32_t apoId,
                     AlgParams& params) {
  const aporpc::Binding* b = Slot().Current();
  if (!b) return -1;
  json r = Request("GetAlgParams");
  r["link"] = link;
  r["apoid"] = apoId;
  if (!endpoint.empty()) {
    r["endpoint"] = endpoint;
    LogPrint(kTag, kLevel, 0, "[GetAlgParams] strEndpoint = [ %s ]", endpoint.c_str());
  }
  return Guard("GetAlgParams", [&] {
    Common buffer;
    const std::string text = Send(*b, r, buffer);
    LogPrint(kTag, kLevel, 0, "[GetAlgParams] %s", text.c_str());
    const Answer a = aporpc::ParseAnswer(text);
    // Without content the call still returns 0 and params keeps what the caller had in it.
    if (!a.content()) return 0;
    // Reading stops at the first member missing or of another kind; it and
    // those after it keep their defaults.
    AlgParams filled;
    // If "mode" is absent or no object, filled stays at its defaults and still replaces params
    // below. The members are read in a fixed order: an answer with "mode" and "raw_enable" but no
    // "aec_status" yields only "mode", since the chain stops at the gap.
    if (const json* mode = aporpc::Member(a.content(), "mode"); mode && mode->is_object()) {
      // Tests the kind before reading, so a member of another type returns false and ends the
      // chain instead of throwing.
      auto text_at = [&](const char* name, std::string& out) {
        auto it = mode->find(name);
        if (it == mode->end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
      };
      auto bool_at = [&](const char* name, bool& out) {
        auto it = mode->find(name);
        if (it == mode->end() || !it->is_boolean()) return false;
        out = it->get<bool>();
        return true;
      };
      (void)(text_at("mode", filled.mode) && bool_at("aec_status", filled.aec_status) &&
             bool_at("raw_enable", filled.raw_enable) && text_at("alg_type", filled.alg_type) &&
             bool_at("debug", filled.debug) && bool_at("wfc_activate", filled.wfc_activate));
    }
    // Replaces the whole struct at once; nothing from an earlier call survives in it.
    params = std::move(filled);
    LogPrint(kTag, kLevel, 0, "[GetAlgParams] mode.wfc_activate = %d", int(params.wfc_activate));
    return 0;
  });
}

int32_t GetConfigJsonContent(std::string& text) {
  constexpr const char* kLabel = "rpc::GetConfigJsonContent";
  LogPrint(kTag, kLevel, 0, "[%s] Begin", kLabel);
  const aporpc::Binding* b = Slot().Current();
  if (!b) {
    LogPrint(kTag, kLevel, 0, "[%s] Please Init first...", kLabel);
    return -1;
  }
  const int32_t result = Guard(kLabel, [&] {
    json r = Request("GetConfigFileContent");
    // Tells the service how much room the answer has, in char16_t units. It must match the buffer
    // declared below.
    r["buffer_len"] = int32_t(aporpc::kConfigUnits);
    const std::string request = aporpc::RequestText(r);
    LogPrint(kTag, kLevel, 0, "[%s] content = %s ", kLabel, request.c_str());
    std::array<char16_t, aporpc::kConfigUnits> buffer;
    // The limit for the request is passed separately here, while the answer may use the whole
    // buffer.
    const std::string answer = aporpc::Exchange(*b, request, buffer.data(), buffer.size(),
                                                aporpc::kConfigRequestUnits);
    LogPrint(kTag, kLevel, 0, "[%s] content.1 = %s ", kLabel, answer.c_str());
    const Answer a = aporpc::ParseAnswer(answer);
    if (const json* config = aporpc::Member(a.content(), "config_json")) {
      // Written back as compact JSON. Invalid UTF-8 is replaced, since dump would otherwise throw
      // on it.
      text = config->dump(-1, ' ', false, json::error_handler_t::replace);
      return 0;
    }
    // The service names the size it needs when the buffer is too small. The text is cleared and
    // the call fails; with neither member present it also fails, but the text is left as it was.
    if (const json* need = aporpc::Member(a.content(), "require_size")) {
      LogPrint(kTag, kLevel, 0, "[%s] Buffer is not enough, len would be: %s  ", kLabel,
               need->dump().c_str());
      text.clear();
    }
    return -1;
  });
  // Reached after a failure as well, so the "End" line also reports -1. Only the unbound case
  // returns without it.
  LogPrint(kTag, kLevel, 0, "[%s] End, state = [%d]", kLabel, result);
  return result;
}

int32_t GetDeepAECStatus(bool& deepAec) {
  return Query("GetDeepAECStatus", Request("GetDeepAECStatus"), [&](const json* content) {
    const bool read = aporpc::ReadBool(content, "deepaec", deepAec);
    LogPrint(kTag, kLevel, 0, "[GetDeepAECStatus] deepaec = [ %d ]", int(deepAec));
    // An answer without a readable "deepaec" is a failure, so callers can tell it from a plain
    // false.
    return read ? 0 : -1;
  });
}

int32_t GetDeviceType(const std::string& endpoint, std::string& type) {
  // An unbound call leaves the caller's text; a call that is made starts
  // from "unknown", which a failed one keeps.
  const aporpc::Binding* b = Slot().Current();
  if (!b) return -1;
  json r = Request("GetDeviceType");
  r["endpoint"] = endpoint;
  type = "unknown";
  return Guard("GetDeviceType", [&] {
    Common buffer;
    const Answer a = aporpc::ParseAnswer(Send(*b, r, buffer));
    const json* content = a.content();
    aporpc::ReadText(content, "connection_type", type);
    // Lower case lets callers compare with fixed words such as "unknown", however the service
    // spells the type.
    ToLower(type);
    if (content) LogPrint(kTag, kLevel, 0, "[GetDeviceType] %s", type.c_str());
    return 0;
  });
}

int32_t GetFunctions(const std::string& endpoint, const std::string& link,
                     std::vector<std::string>& functions) {
  // An empty endpoint selects the general query. The endpoint member is sent in both cases, empty
  // or not.
  json r = Request(endpoint.empty() ? "GetFunctions" : "GetFunctionsByEndpoint");
  r["endpoint"] = endpoint;
  r["link"] = link;
  return Query("GetFunctions", r, [&](const json* content) {
    const json* list = aporpc::Member(content, "supported_functions");
    // No list is not an error: the result is 0 and nothing is added.
    if (!list) return 0;
    if (!list->is_array()) throw aporpc::CallFailed(aporpc::kWrongType);
    for (const json& f : *list) {
      if (!f.is_string()) throw aporpc::CallFailed(aporpc::kWrongType);
      // Appends without clearing, so names already in the vector stay. Names before a bad entry
      // stay too: ["a", 5] adds "a" and then fails with -1.
      functions.push_back(f.get<std::string>());
    }
    return 0;
  });
}

namespace {
int32_t FunctionsText(const char* label, const json& r, std::string& functions) {
  // Hands the list on as JSON text, for example ["a","b"], unlike GetFunctions, which splits it
  // into strings. Without a list the caller's text is unchanged and the result is still 0.
  return Query(label, r, [&](const json* content) {
    if (const json* list = aporpc::Member(content, "supported_functions"))
      functions = list->dump(-1, ' ', false, json::error_handler_t::replace);
    return 0;
  });
}
}  // namespace

int32_t GetFunctionsByDeviceType(const std::string& deviceType, const std::string& link,
                                 std::string& functions) {
  json r = Request("GetFunctionsByDeviceType");
  r["device_type"] = deviceType;
  r["link"] = link;
  return FunctionsText("GetFunctionsByDeviceType", r, functions);
}

int32_t GetFunctionsByEndpoint(const std::string& endpoint, const std::string& link,
                               std::string& functions) {
  json r = Request("GetFunctionsByEndpoint");
  r["link"] = link;
  // An empty endpoint is omitted here, whereas GetFunctions sends it.
  if (!endpoint.empty()) r["endpoint"] = endpoint;
  return FunctionsText("GetFunctionsByEndpoint", r, functions);
}

int32_t GetHIDFromEndpoint(const std::string& endpoint, std::string& hid) {
  json r = Request("GetHIDFromEndpoint");
  r["endpoint"] = endpoint;
  return Query("GetHWIDByEndpoint", r, [&](const json* content) {
    // Upper-cased only when a value was read, so text the caller passed in is not altered
    // otherwise.
    if (aporpc::ReadText(content, "hid", hid)) ToUpper(hid);
    if (content) LogPrint(kTag, kLevel, 0, "[GetHWIDByEndpoint] %s", hid.c_str());
    return 0;
  });
}

int32_t GetHeadSetStatus(HeadSetStatusReply& reply) {
  return Query("GetHeadSetStatus", Request("GetHeadSetStatus"), [&](const json* content) {
    // Without content the reply is left untouched and the result is 0, so callers need a reply
    // with sensible starting values.
    if (!content) return 0;
    // Fields are written as they are read: a member of the wrong kind ends
    // the call with the fields before it already set.
    aporpc::ReadText(content, "headset", reply.headset);
    // Stands in for the two default-device flags when the service leaves them out. With headset
    // "inactive" and no "headset_is_default_mic", that flag becomes false; with any other status
    // it becomes true.
    const bool active = reply.headset != "inactive";
    if (!aporpc::ReadBool(content, "headset_is_default_mic", reply.headset_is_default_mic))
      reply.headset_is_default_mic = active;
    if (!aporpc::ReadBool(content, "headset_is_default_spk", reply.headset_is_default_spk))
      reply.headset_is_default_spk = active;
    if (!aporpc::ReadInt(content, "connection_type", reply.connection_type))
      reply.connection_type = 255;
    return 0;
  });
}

int32_t GetHinge(int32_t& hinge, int32_t& accuracy) {
  const aporpc::Binding* b = Slot().Current();
  if (!b) return -1;
  return Guard("GetHinge", [&] {
    Common buffer;
    const std::string text = Send(*b, Request("GetHinge"), buffer);
    LogPrint(kTag, kLevel, 0, "[GetHinge] [ %s ]", text.c_str());
    const Answer a = aporpc::ParseAnswer(text);
    // Neither read is checked and missing content is no error, so 0 does not prove that an angle
    // arrived. GetPosture differs: it returns -1 without content.
    aporpc::ReadInt(a.content(), "hinge", hinge);
    aporpc::ReadInt(a.content(), "accuracy", accuracy);
    return 0;
  });
}

int32_t GetMode(const std::string& link, int32_t apoId, const std::string& processingMode,
                std::string& mode, std::string& associatedProcess) {
  const aporpc::Binding* b = Slot().Current();
  if (!b) return -1;
  json r = Request("GetMode");
  r["link"] = link;
  r["apo_id"] = apoId;
  // associatedProcess goes both ways: its current text is sent here, and the answer's text
  // replaces it below.
  r["apo_associated_process"] = associatedProcess;
  r["processing_mode"] = processingMode;
  return Guard("GetMode", [&] {
    Common buffer;
    const std::string text = Send(*b, r, buffer);
    LogPrint(kTag, kLevel, 0, "%s", text.c_str());
    const Answer a = aporpc::ParseAnswer(text);
    if (const json* content = a.content()) {
      // Read into locals first, so a missing second member fails the call without changing only
      // one of the two outputs. No content at all returns 0 and changes neither.
      std::string m, p;
      Require(aporpc::ReadText(content, "mode", m));
      Require(aporpc::ReadText(content, "apo_associated_process", p));
      mode = std::move(m);
      associatedProcess = std::move(p);
    }
    return 0;
  });
}

int32_t GetPosture(float& phi, float& theta) {
  const aporpc::Binding* b = Slot().Current();
  if (!b) return -1;
  return Guard("GetPosture", [&] {
    Common buffer;
    const std::string text = Send(*b, Request("GetPosture"), buffer);
    LogPrint(kTag, kLevel, 0, "[GetPosture] [ %s ]", text.c_str());
    const Answer a = aporpc::ParseAnswer(text);
    // Missing content is a failure, but the two angles are read unchecked, so a lone "phi_screen"
    // still gives 0.
    if (!a.content()) return -1;
    aporpc::ReadFloat(a.content(), "phi_screen", phi);
    aporpc::ReadFloat(a.content(), "theta_screen", theta);
    return 0;
  });
}

int32_t GetProcessesInfo(const std::string& process, std::string& status) {
  json r = Request("GetProcessesInfo");
  r["process"] = process;
  return Query("GetProcessInfo", r, [&](const json* content) {
    // The read is not checked: the result is 0 whether or not a status was found.
    aporpc::ReadText(content, "status", status);
    return 0;
  });
}

int32_t GetRunningApps(std::vector<std::string>& apps) {
  const aporpc::Binding* b = Slot().Current();
  if (!b) return -1;
  return Guard("GetRunningApps", [&] {
    Common buffer;
    const std::string text = Send(*b, Request("GetRunningApps"), buffer);
    LogPrint(kTag, kLevel, 0, "GetRunningAPPs return %s", text.c_str());
    const Answer a = aporpc::ParseAnswer(text);
    const json* list = aporpc::Member(a.content(), "running_apps");
    if (!list) return 0;
    if (!list->is_array()) throw aporpc::CallFailed(aporpc::kWrongType);
    for (const json& app : *list) {
      std::string name;
      // Entries without a readable "app_name" are skipped. Names are added to what the vector
      // already holds.
      if (aporpc::ReadText(&app, "app_name", name)) apps.push_back(std::move(name));
    }
    return 0;
  });
}

int32_t GetSpeakerID(const std::string& endpoint, float* values, size_t capacity, int32_t& kind) {
  constexpr const char* kLabel = "GetVoiceID";
  const aporpc::Binding* b = Slot().Current();
  if (!b) return -1;
  // Reset before the exchange, so a failed call leaves 0 here and not the kind of an earlier
  // voiceprint.
  kind = 0;
  json r = Request("GetSpeakerID");
  r["endpoint"] = endpoint;
  return Guard(kLabel, [&] {
    // Taken from the heap, since this answer gets a much larger buffer than the stack ones of the
    // other calls.
    std::vector<char16_t> buffer(aporpc::kLargeUnits);
    const std::string text = aporpc::Exchange(*b, aporpc::RequestText(r), buffer.data(),
                                              buffer.size(), buffer.size());
    buffer = {};
    // The answer is the user's voiceprint: its size goes to the log, not
    // the values.
    LogPrint(kTag, kLevel, 0, "[GetVoiceID], content size = [ %d ]", int(text.size()));
    const Answer a = aporpc::ParseAnswer(text);
    const json* voiceid = aporpc::Member(a.content(), "voiceid");
    if (!voiceid) return -1;
    // Separate codes: -1 when the answer has no "voiceid" member, -2 when the member is there but
    // null.
    if (voiceid->is_null()) return -2;
    // Two layouts are accepted: "voiceid" is the array itself, or an object whose "metadata"
    // describes the values under "data". With metadata but no "data" the call returns -1.
    const json* data = voiceid;
    int32_t newKind = 0;
    if (const json* metadata = aporpc::Member(voiceid, "metadata")) {
      LogPrint(kTag, kLevel, 0, "[GetVoiceID], metadata = [ %s ]",
               metadata->dump(-1, ' ', false, json::error_handler_t::replace).c_str());
      std::string algorithm;
      if (const json* alg = aporpc::Member(metadata, "algorithm"))
        algorithm = alg->dump(-1, ' ', false, json::error_handler_t::replace);
      data = aporpc::Member(voiceid, "data");
      // Searches the dumped JSON text, so the match works whether "algorithm" is a string or a
      // nested value.
      if (algorithm.find("QOR_EX_EM_V6") != std::string::npos ||
          algorithm.find("auto_learned") != std::string::npos)
        newKind = 1;
    } else {
      LogPrint(kTag, kLevel, 0, "[GetVoiceID],can not find metadata");
    }
    if (!data) return -1;
    if (!data->is_array()) throw aporpc::CallFailed(aporpc::kWrongType);
    // Read whole before any value is written: a failure half-way must not
    // leave a mix of two voiceprints.
    const size_t n = std::min({capacity, kEmbeddingValues, data->size()});
    std::array<float, kEmbeddingValues> read{};
    for (size_t i = 0; i < n; ++i) {
      const json& v = (*data)[i];
      // A value that is no number ends the call here, before the caller's array has been touched.
      if (!v.is_number()) throw aporpc::CallFailed(aporpc::kWrongType);
      read[i] = float(v.get<double>());
    }
    // Counts from the capacity and not from n, so a short answer is padded with zeros: three
    // values for a capacity of four (with kEmbeddingValues at least four) write those three and a
    // 0. The caller's array must have room for capacity floats.
    const size_t filled = std::min(capacity, kEmbeddingValues);
    std::copy(read.begin(), read.begin() + filled, values);
    // Set last, together with the values, so a non-zero kind belongs to a complete read.
    kind = newKind;
    return 0;
  });
}

int32_t GetUIVersion(std::string& version) {
  const aporpc::Binding* b = Slot().Current();
  if (!b) return -1;
  return Guard("GetUIVersion", [&] {
    Common buffer;
    const Answer a = aporpc::ParseAnswer(Send(*b, Request("GetUIVersion"), buffer));
    std::string status;
    // The status sits in "Header", outside the content. An answer without it fails the call.
    Require(aporpc::ReadText(aporpc::Member(&a.doc, "Header"), "status", status));
    // Any status but "OK" returns 0 with version unchanged, so callers should check that version
    // was filled.
    if (status == "OK") aporpc::ReadText(a.content(), "ui_version", version);
    return 0;
  });
}

int32_t GetUpLinkRawmodeEffect(const std::string& endpoint, bool& rawMode) {
  json r = Request("GetUpLinkRawmodeEffect");
  if (!endpoint.empty()) r["endpoint"] = endpoint;
  return Query("GetRawmodeEffect", r, [&](const json* content) {
    // Unlike the calls that ignore the outcome of the read, this one returns -1 when "raw_mode"
    // cannot be read.
    return aporpc::ReadBool(content, "raw_mode", rawMode) ? 0 : -1;
  });
}

int32_t IsFileExist(const std::string& fullFileName, bool& exists) {
  const aporpc::Binding* b = Slot().Current();
  if (!b) return -1;
  json r = Request("IsFileExist");
  r["full_file_name"] = fullFileName;
  return Guard("IsFileExist", [&] {
    Common buffer;
    const std::string text = Send(*b, r, buffer);
    LogPrint(kTag, kLevel, 0, "GetFiles %s", text.c_str());
    // The parsed answer is a temporary that lasts until the end of this statement, long enough for
    // ReadBool to use its content. The outcome of the read is not checked.
    aporpc::ReadBool(aporpc::ParseAnswer(text).content(), "exist", exists);
    return 0;
  });
}

int32_t RpcIsMeetingMode(bool& meeting) {
  const aporpc::Binding* b = Slot().Current();
  if (!b) return -1;
  return Guard("RpcIsMeetingMode", [&] {
    Common buffer;
    const std::string text = Send(*b, Request("IsMeetingMode"), buffer);
    LogPrint(kTag, kLevel, 0, "[%s] content = %s ", "rpc::RpcIsMeetingMode", text.c_str());
    return aporpc::ReadBool(aporpc::ParseAnswer(text).content(), "is_meeting_mode", meeting) ? 0
                                                                                             : -1;
  });
}

int32_t IsVoiceidEnabledInHeadset(bool& enabled) {
  return Query("IsVoiceidEnabledInHeadset", Request("IsVoiceidEnabledInHeadset"),
               [&](const json* content) {
                 // An absent member is not reported: the call returns 0 either way.
                 aporpc::ReadBool(content, "is_voiceid_enabled_inheadset", enabled);
                 return 0;
               });
}

int32_t IsVoiceidSetted(bool& set) {
  return Query("IsVoiceidSetted", Request("IsVoiceidSetted"), [&](const json* content) {
    // Content without the member fails the call, but an answer with no content at all returns 0
    // and leaves set as it was.
    if (content) Require(aporpc::ReadBool(content, "is_voiceid_setted", set));
    return 0;
  });
}

// The request names no endpoint or APO; the command is all it holds.
int32_t RemoveSpeakerID() { return Notify("RemoveVoiceid", Request("RemoveSpeakerID")); }

int32_t SetAPOStatus(int32_t state) {
  json r = Request("SetAPOStatus");
  r["state"] = state;
  return Notify("SetAPOStatus", r);
}

int32_t SetMode(const std::string& link, const std::string& mode) {
  json r = Request("SetMode");
  r["link"] = link;
  r["mode"] = mode;
  return Notify("SetMode", r);
}

int32_t SetRMS(uint32_t level, const std::string& valueName) {
  json r = Request("SetRMS");
  r["level"] = level;
  // The value name travels as "reg_key" and is left out when empty.
  if (!valueName.empty()) r["reg_key"] = valueName;
  return Notify("SetRMSLevel", r);
}

int32_t SetRegInfo(const std::string& path, const std::string& key, int32_t value) {
  json r = Request("SetRegInfo");
  // A fixed member that tells the service which side is asking.
  r["CALLER"] = "APO";
  r["path"] = path;
  r["key"] = key;
  r["value"] = value;
  return Notify("SetAutoRegInfo", r);
}

int32_t SetSpeakerID(const std::string& endpoint, const float* embedding, uint32_t apoId) {
  const aporpc::Binding* b = Slot().Current();
  if (!b) return -1;
  return Guard("SetVoiceID", [&] {
    json r = Request("SetSpeakerID");
    r["endpoint"] = endpoint;
    r["apoid"] = apoId;
    json values = json::array();
    // Reads exactly kEmbeddingValues floats, so the caller's array must hold that many. Widening
    // to double loses nothing.
    for (size_t i = 0; i < kEmbeddingValues; ++i) values.push_back(double(embedding[i]));
    r["voiceid"] = std::move(values);
    // The text's byte length also sizes the buffer. UTF-8 needs at least as many bytes as UTF-16
    // needs units (a four-byte character becomes two units), so the request fits.
    const std::string text = aporpc::RequestText(r);
    // Sized to the request: the voiceprint has no fixed limit.
    std::vector<char16_t> buffer(text.size() + 1);
    aporpc::Exchange(*b, text, buffer.data(), buffer.size(), buffer.size());
    return 0;
  });
}

namespace {

// Holds no state of its own; each method forwards to the free function of this namespace, often
// with the arguments in another order.
class RpcServiceClient final : public ServiceClient {
 public:
  int32_t GetDeviceType(const std::string& endpointId, std::string& type) override {
    // The rpc:: qualifier is needed: without it the name would find this method itself and not the
    // free function.
    return rpc::GetDeviceType(endpointId, type);
  }
  int32_t GetAlgParams(const std::string& link, AlgParams& params, const std::string& endpointId,
                       uint32_t apoId) override {
    return rpc::GetAlgParams(link, endpointId, apoId, params);
  }
  int32_t GeneralGet(const std::string& name, int32_t& value,
                     const std::string& endpointId) override {
    // The free function takes the endpoint before the output, the interface after it.
    return rpc::GeneralGet(name, endpointId, value);
  }
  int32_t GeneralSet(const std::string& name, int32_t value,
                     const std::string& endpointId) override {
    return rpc::GeneralSet(name, value, endpointId);
  }
  int32_t IsDeviceSupported(const std::string& endpointId, bool& supported) override {
    return rpc::RpcIsDeviceSupported(endpointId, supported);
  }
  int32_t SetRMS(uint32_t value, const std::string& name) override {
    return rpc::SetRMS(value, name);
  }
  int32_t GetHinge(int32_t& angle, int32_t& accuracy) override {
    return rpc::GetHinge(angle, accuracy);
  }
  int32_t GetPosture(float& phi, float& theta) override { return rpc::GetPosture(phi, theta); }
  int32_t GetFunctionsByEndpoint(const std::string& endpointId, std::string& functions,
                                 const std::string& link) override {
    // Endpoint and link are both const strings, so swapping them would still compile; keep the
    // order in mind when editing.
    return rpc::GetFunctionsByEndpoint(endpointId, link, functions);
  }
  int32_t GetHIDFromEndpoint(const std::string& endpointId, std::string& hid) override {
    return rpc::GetHIDFromEndpoint(endpointId, hid);
  }
  int32_t GetSpeakerID(const std::string& endpointId, float* buffer, size_t capacity,
                       int32_t& type) override {
    return rpc::GetSpeakerID(endpointId, buffer, capacity, type);
  }
  int32_t SetSpeakerID(const std::string& endpointId, const float* embedding,
                       uint32_t apoId) override {
    return rpc::SetSpeakerID(endpointId, embedding, apoId);
  }
  int32_t SetRegInfo(const std::string& path, const std::string& name, uint32_t value) override {
    // The service call takes a signed value, so inputs above INT32_MAX turn negative: 0xFFFFFFFF
    // is sent as -1.
    return rpc::SetRegInfo(path, name, int32_t(value));
  }
  int32_t IsMeetingMode(bool& meeting) override { return rpc::RpcIsMeetingMode(meeting); }
  int32_t APOSessionNotification(uint32_t apoId, int32_t state, const std::string& endpointId,
                                 int32_t modeIndex, const std::string& notifyType) override {
    // The APO id is converted to signed here, while GetAlgParams and SetSpeakerID send it
    // unsigned; an id above INT32_MAX would look different in the two kinds of request.
    return rpc::APOSessionNotification(int32_t(apoId), state, endpointId, modeIndex, notifyType);
  }
  int32_t GetUIVersion(std::string& version) override { return rpc::GetUIVersion(version); }
  int32_t GetHeadSetStatus(HeadSetStatusReply& reply) override {
    return rpc::GetHeadSetStatus(reply);
  }
};

}  // namespace

// Creating a client does not bind anything. All clients share the one slot, and their calls return
// -1 until InitRpcBinding has succeeded.
std::shared_ptr<ServiceClient> MakeServiceClient() { return std::make_shared<RpcServiceClient>(); }

}  // namespace micfx::rpc
