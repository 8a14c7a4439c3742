/*
 * Looks programs up by name in the process list, once for the RPC command GetProcessesInfo, which
 * reports a status text, and once for is_process_running, which gives the service's own code a
 * plain yes or no. Both fetch a fresh list through g_snapshot, the one piece of shared state,
 * which SetProcessSnapshot can point at another source.
 */
#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "RpcServer.h"
#include "commands.h"
#include "logging/logging.h"
#include "platform/text.h"

using nlohmann::json;

namespace {

// Never null: it starts at the platform's function and SetProcessSnapshot puts that back when
// handed null, so readers call the loaded pointer without a check.
std::atomic<ProcessSnapshot> g_snapshot{&platform::proc::snapshot};

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

RpcResult GetProcessesInfo(const char16_t* buffer) {
  constexpr const char* kTag = "GetProcessesInfo";
  const json doc = json::parse(RpcRequestText(buffer));
  if (!doc.is_object() || !doc.contains("process")) return {};
  const std::string wanted = platform::ansi_to_utf8(doc["process"].get<std::string>());
  // The system's "x.exe" programs are the built programs "x".
  const bool exe = wanted.size() > 4 && wanted.compare(wanted.size() - 4, 4, ".exe") == 0;
  // "foo.exe" gives "foo", so a process listed under either name matches. Without the suffix bare
  // equals wanted and adds no second match.
  const std::string bare = exe ? wanted.substr(0, wanted.size() - 4) : wanted;
  // Stays null when no process matches, and the answer is still RPC_STATUS_OK.
  json content;
  for (const platform::proc::ProcessInfo& p : g_snapshot.load()()) {
    const std::string name = lower_ascii(p.name);
    if (name.empty() || (name != wanted && !(exe && name == bare))) continue;
    if (p.resident_bytes > 0) {
      content["status"] = "runing";
      SVC_LOGA(LS_VERBOSE, kTag, "process runing");
    } else {
      content["status"] = "suspended";
      SVC_LOGA(LS_VERBOSE, kTag, "process suspended");
    }
    // The first match decides the status; later processes of the same name are not looked at.
    break;
  }
  return {RPC_STATUS_OK, std::move(content)};
}

}  // namespace

bool is_process_running(const std::string& name) {
  const std::string wanted = lower_ascii(name);
  // The system's "x.exe" programs are the built programs "x".
  const bool exe = wanted.size() > 4 && wanted.compare(wanted.size() - 4, 4, ".exe") == 0;
  const std::string bare = exe ? wanted.substr(0, wanted.size() - 4) : wanted;
  for (const platform::proc::ProcessInfo& p : g_snapshot.load()()) {
    const std::string found = lower_ascii(p.name);
    if (!found.empty() && (found == wanted || (exe && found == bare))) return true;
  }
  return false;
}

void SetProcessSnapshot(ProcessSnapshot snapshot) {
  g_snapshot = snapshot ? snapshot : &platform::proc::snapshot;
}

void RegisterProcessCommands() { RegisterRpcHandler("GetProcessesInfo", &GetProcessesInfo); }
