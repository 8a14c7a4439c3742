/*
 * Answers two client queries about files by searching the disk for a name or pattern. Both
 * handlers parse the request as JSON and hand a client path to find_first, which maps it to a
 * native path, searches, and returns the base name of the first match or an empty string.
 * GetFileList wraps that in a list of at most one name, IsFileExist in a boolean. Neither catches
 * JSON errors, so a malformed document leaves as an exception.
 */
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "RpcServer.h"
#include "commands.h"
#include "logging/logging.h"
#include "platform/paths.h"

using nlohmann::json;

namespace {

json request_of(const char16_t* buffer) { return json::parse(RpcRequestText(buffer)); }

// The first entry matching a client's name or pattern; empty when there is
// none or the name is not a drive path of this machine.
std::string find_first(const std::string& client_name) {
  // A C-string reader would stop at an embedded NUL and see a shorter path than the one given.
  if (client_name.find('\0') != std::string::npos) return {};
  const std::string native = platform::request_path(client_name);
  if (native.empty()) {
    if (!client_name.empty()) SVC_LOGA(LS_ERROR, "FindFile", "refused path %s", client_name.c_str());
    return {};
  }
  const std::vector<std::string> found = platform::find_files(native);
  return found.empty() ? std::string() : std::string(platform::base_name(found.front()));
}

RpcResult GetFileList(const char16_t* buffer) {
  const json doc = request_of(buffer);
  std::string path = doc.is_object() && doc.contains("path") ? doc["path"].get<std::string>() : "";
  path += "\\qorcgbk";
  json list = json::array();
  const std::string found = find_first(path);
  if (!found.empty()) {
    SVC_LOGA(LS_INFO, "GetFileList", "found %s", found.c_str());
    list.push_back(found);
  }
  return {RPC_STATUS_OK, json{{"list", std::move(list)}}};
}

RpcResult IsFileExist(const char16_t* buffer) {
  constexpr const char* kTag = "IsFileExist";
  const json doc = request_of(buffer);
  std::string name;
  if (doc.is_object() && doc.contains("full_file_name")) {
    name = doc["full_file_name"].get<std::string>();
    SVC_LOGA(LS_VERBOSE, kTag, "pathname %s", name.c_str());
  } else {
    SVC_LOGA(LS_VERBOSE, kTag, "Not found full_file_name");
  }
  // An absent or empty name is answered false without a search.
  const std::string found = name.empty() ? std::string() : find_first(name);
  if (!found.empty()) SVC_LOGA(LS_INFO, kTag, "found %s", found.c_str());
  return {RPC_STATUS_OK, json{{"exist", !found.empty()}}};
}

}  // namespace

void RegisterFileCommands() {
  RegisterRpcHandler("GetFileList", &GetFileList);
  RegisterRpcHandler("IsFileExist", &IsFileExist);
}
