// The automatic registration of a learned voice driven as the capture APO
// drives it: the microphone array with "auto_speaker_extraction", its
// SetSpeakerID and heartbeats, and the user's answers as general values.
#pragma once
#include "keeper_fixture.h"

namespace {

struct KeeperAutoRegTest : KeeperValueTest {
  const std::string mic = fx::kMicArray;
  static constexpr int32_t kApo = 7;

  std::string voiceprint() const {
    return appdata() + "/Qorvak/Service/SpkEM/dev_{00000000-0000-0000-FFFF-FFFFFFFFFFFF}_capture/qor_ex_em.bin";
  }

  void start_service() {
    // The microphone array with its audio enhancement on.
    json m = machine();
    for (json& e : m["endpoints"])
      if (e["id"] == mic) e["fx_properties"]["{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"] = 0;
    write_machine(m);
    set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
    configure(R"({"ui_version":"v7","auto_reg_toast":true,)"
              R"("supported_functions":["uplink","auto_speaker_extraction"],)"
              R"("uplink_default_mode":{"internal":"private"}})");
    start_logged_on();
  }

  std::string set(const char* base, int32_t value) {
    return rpc(json{{"request", "GeneralSet"}, {"name", std::string("auto_speaker_extraction__") + base},
                    {"type", "int"}, {"value", value}, {"endpoint", mic}}
                   .dump());
  }
  // The value as GeneralGet answers it; none when absent.
  std::optional<int32_t> get(const char* base) {
    const std::string reply = rpc(json{{"request", "GeneralGet"}, {"name", std::string("auto_speaker_extraction__") + base},
                                       {"type", "int"}, {"endpoint", mic}}
                                      .dump());
    const json doc = json::parse(reply, nullptr, false);
    if (doc.is_discarded() || !doc["Content"].is_object()) return std::nullopt;
    return doc["Content"]["value"].get<int32_t>();
  }
  // The mode the capture APO gets; with its apoid the request is a heartbeat.
  std::string apo_mode(int32_t apoid = kApo) {
    const json doc = json::parse(
        rpc(json{{"request", "GetAlgParams"}, {"link", "apo_uplink"}, {"endpoint", mic}, {"apoid", apoid}}.dump()),
        nullptr, false);
    if (doc.is_discarded()) return "";
    return doc["Content"]["mode"].value("mode", "");
  }
  std::string speaker_id(const json& voiceid, int32_t apoid = kApo, const std::string& endpoint = "") {
    return rpc(json{{"request", "SetSpeakerID"}, {"endpoint", endpoint.empty() ? mic : endpoint},
                    {"apoid", apoid}, {"voiceid", voiceid}}
                   .dump());
  }
  // Heartbeats every 500 ms until done or timeout_ms.
  bool beating_until(const std::function<bool()>& done, int timeout_ms) {
    return qktest::eventually(
        [&] {
          apo_mode();
          return done();
        },
        timeout_ms, 500);
  }
  std::vector<std::string> herald_args() {
    std::vector<std::string> out;
    std::istringstream in(qktest::read_file(root.path() + "/standins/qorvak_herald.log"));
    std::string line;
    while (std::getline(in, line)) {
      const size_t at = line.find(" args=");
      if (at != std::string::npos) out.push_back(line.substr(at + 6));
    }
    return out;
  }
  static json voice(size_t n) {
    json v = json::array();
    for (size_t i = 0; i < n; ++i) v.push_back(0.25 + 0.001 * double(i));
    return v;
  }
};

}  // namespace
