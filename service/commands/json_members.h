// Members of a request document as the command handlers read them.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace cmdjson {

// The named member; null when the document is not an object or lacks it.
inline const nlohmann::json* member(const nlohmann::json& doc, const char* name) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(name);
  return it == doc.end() ? nullptr : &*it;
}

// A text member, empty when absent; another JSON type raises the JSON
// library's type error (the server answers "Bad Parameters").
inline std::string text_member(const nlohmann::json& doc, const char* name) {
  const nlohmann::json* m = member(doc, name);
  return m ? m->get<std::string>() : std::string();
}

}  // namespace cmdjson
