/*
 * Keeps toasts as files under the platform root: show writes a JSON record, and an answer comes
 * back as a file ending in .answer.json. File names carry the AUMID, the process id and a running
 * number; deliver uses them to pick out this process's answers, and clear_history to find an app's
 * files. An inotify thread and a scan made by show both lead to deliver, which finds the app's
 * activator through the registry and calls it on a separate thread. ToastXml holds the document
 * that show saves. The package and language lookups stand apart from this flow.
 */
#include "platform/toast.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace platform::toast {

struct ToastXml::Impl {
  pugi::xml_document doc;
  bool loaded = false;
};

ToastXml::ToastXml() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
ToastXml::~ToastXml() = default;

HRESULT ToastXml::load(std::string_view xml, std::string* message) {
  impl_->doc.reset();
  const pugi::xml_parse_result r = impl_->doc.load_buffer(xml.data(), xml.size());
  impl_->loaded = bool(r) && impl_->doc.document_element();
  if (!impl_->loaded) {
    // Drops a half-parsed tree, so edits made after a failed load return kNoNode.
    impl_->doc.reset();
    if (message) *message = r ? "no root element" : r.description();
    return kXmlLoadFailed;
  }
  return S_OK;
}

HRESULT ToastXml::set_root_attribute(const std::string& name, const std::string& value) {
  pugi::xml_node root = impl_->doc.document_element();
  if (!root) return kNoNode;
  pugi::xml_attribute a = root.attribute(name.c_str());
  if (!a) a = root.append_attribute(name.c_str());
  a.set_value(value.c_str());
  return S_OK;
}

namespace {
// pugixml throws on a malformed XPath. That becomes a null node here, so callers return kNoNode
// for a bad path just as for one that matches nothing. A path that selects an attribute gives a
// null node too.
pugi::xml_node select(const pugi::xml_document& doc, const std::string& xpath) {
  try {
    return doc.select_node(xpath.c_str()).node();
  } catch (const pugi::xpath_exception&) {
    return {};
  }
}
}  // namespace

// Replaces all children of the node, elements included, with a single text node. pugixml escapes
// it on output, so a '<' in the text does not become markup.
HRESULT ToastXml::set_inner_text(const std::string& xpath, const std::string& text) {
  pugi::xml_node n = select(impl_->doc, xpath);
  if (!n) return kNoNode;
  while (n.first_child()) n.remove_child(n.first_child());
  n.append_child(pugi::node_pcdata).set_value(text.c_str());
  return S_OK;
}

HRESULT ToastXml::set_attribute(const std::string& xpath, const std::string& name,
                                const std::string& value) {
  pugi::xml_node n = select(impl_->doc, xpath);
  if (!n) return kNoNode;
  pugi::xml_attribute a = n.attribute(name.c_str());
  if (!a) a = n.append_attribute(name.c_str());
  a.set_value(value.c_str());
  return S_OK;
}

std::string ToastXml::text() const {
  struct Sink : pugi::xml_writer {
    std::string s;
    void write(const void* data, size_t size) override { s.append(static_cast<const char*>(data), size); }
  } sink;
  impl_->doc.save(sink, "", pugi::format_raw | pugi::format_no_declaration);
  return sink.s;
}

std::string folder() { return platform::root() + "/toasts"; }

namespace {

constexpr const char* kAnswerSuffix = ".answer.json";
// Toasts numbered so far; the number keeps apart the record names one process writes for the same
// AUMID.
std::atomic<int> g_shown{0};

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// "<AUMID>.<pid>.<n>" -> AUMID and pid; false for another form.
bool split_record_name(const std::string& base, std::string* aumid, int* pid) {
  // Split from the right because an AUMID may hold dots itself: My.App.42.3 gives My.App and 42.
  // The last part is not checked to be a number.
  const size_t dot_n = base.rfind('.');
  // A dot at position 0 is refused here because the next search starts at dot_n - 1.
  if (dot_n == std::string::npos || dot_n == 0) return false;
  const size_t dot_pid = base.rfind('.', dot_n - 1);
  if (dot_pid == std::string::npos) return false;
  const std::string pid_text = base.substr(dot_pid + 1, dot_n - dot_pid - 1);
  if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) return false;
  *pid = std::atoi(pid_text.c_str());
  *aumid = base.substr(0, dot_pid);
  return true;
}

std::string read_text(const std::string& path) {
  std::string text;
  int error = 0;
  platform::read_whole_file(path, true, &text, &error);
  return text;
}

// The class id the AUMID's registration names, or false.
bool custom_activator(const std::string& aumid, GUID* clsid) {
  reg::Key key = reg::kNullKey;
  if (reg::open_key(reg::kCurrentUser, "SOFTWARE\\Classes\\AppUserModelId\\" + aumid,
                    reg::kQueryValue, &key) != reg::kSuccess)
    return false;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  const bool ok = reg::get_value(key, "CustomActivator", &type, &data) == reg::kSuccess &&
                  type == reg::kSz;
  // Closed before ok is tested, so the failure path does not leak the key.
  reg::close_key(key);
  if (!ok) return false;
  // Registry text can include its ending NUL, which is not part of the class id and is cut off
  // before parsing.
  std::string text = reg::text_from_wide_bytes(data.data(), data.size());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return com::parse_guid(text, clsid);
}

// Handles one answer file. The name must end in kAnswerSuffix, which both callers check before the
// length is subtracted. An answer for another process is left in the folder for that process,
// while one claimed here is removed even if its content then proves unusable.
void deliver(const std::string& dir, const std::string& name) {
  const std::string base = name.substr(0, name.size() - std::strlen(kAnswerSuffix));
  std::string aumid;
  int pid = 0;
  if (!split_record_name(base, &aumid, &pid) || pid != platform::process_id()) return;
  // Claimed by a rename first, so an answer written again meanwhile is a
  // new file with its own event rather than lost to this one's removal.
  const std::string path = dir + "/" + name;
  // This name no longer ends in the answer suffix, so neither the watcher nor a scan picks it up
  // again.
  const std::string claimed = path + ".taken";
  // If the watcher and a scan both reach the same file, the rename works for one of them and the
  // other returns here.
  if (::rename(path.c_str(), claimed.c_str()) != 0) return;
  const std::string text = read_text(claimed);
  ::unlink(claimed.c_str());
  // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object test
  // below.
  const nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
  if (!answer.is_object() || !answer.contains("arguments") || !answer["arguments"].is_string()) {
    std::fprintf(stderr, "toast: ignored answer %s\n", name.c_str());
    return;
  }
  std::vector<std::pair<std::u16string, std::u16string>> inputs;
  if (answer.contains("user_input") && answer["user_input"].is_object())
    for (const auto& [k, v] : answer["user_input"].items())
      if (v.is_string()) inputs.emplace_back(utf8_to_utf16(k), utf8_to_utf16(v.get<std::string>()));
  GUID clsid{};
  if (!custom_activator(aumid, &clsid)) {
    std::fprintf(stderr, "toast: no activator for %s\n", aumid.c_str());
    return;
  }
  IClassFactory* factory = nullptr;
  if (FAILED(CoGetClassObject(clsid, CLSCTX_ALL, nullptr, IID_IClassFactory,
                              reinterpret_cast<void**>(&factory))))
    return;
  INotificationActivationCallback* callback = nullptr;
  const HRESULT hr = factory->CreateInstance(nullptr, INotificationActivationCallback::kIid,
                                             reinterpret_cast<void**>(&callback));
  // The factory is needed only to create the callback, so it is released before the result is
  // tested.
  factory->Release();
  if (FAILED(hr) || !callback) return;
  // The thread owns the converted texts, and data only points into them, so they must live until
  // Activate returns. It also takes over the callback's reference and releases it at the end. A
  // slow activator therefore holds up neither show nor the watcher thread.
  std::thread([callback, app = utf8_to_utf16(aumid),
               args = utf8_to_utf16(answer["arguments"].get<std::string>()),
               inputs = std::move(inputs)] {
    std::vector<NOTIFICATION_USER_INPUT_DATA> data;
    for (const auto& [k, v] : inputs) data.push_back({k.c_str(), v.c_str()});
    callback->Activate(app.c_str(), args.c_str(), data.data(), ULONG(data.size()));
    callback->Release();
  }).detach();
}

// Delivers the answers already in a folder: those written before it was
// watched have no event of their own.
void scan_answers(const std::string& dir_path) {
  DIR* dir = ::opendir(dir_path.c_str());
  if (!dir) return;
  // Names are gathered first, because deliver renames and removes files in the folder that is
  // being read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir))
    if (ends_with(e->d_name, kAnswerSuffix)) names.emplace_back(e->d_name);
  ::closedir(dir);
  for (const std::string& n : names) deliver(dir_path, n);
}

// The answer watcher: one inotify thread for the process's life, watching
// each toast folder the process showed a toast in (one in a program; a
// test changes roots).
struct Watcher {
  // Guards fd and folders. It is not held while deliver runs.
  std::mutex lock;
  int fd = -1;
  std::map<int, std::string> folders;  // by watch descriptor
};
Watcher& watcher() {
  static Watcher* w = new Watcher;  // used by the detached thread until exit
  return *w;
}

// True when the folder was not watched before this call.
bool watch_folder(const std::string& dir) {
  Watcher& w = watcher();
  std::lock_guard<std::mutex> guard(w.lock);
  if (w.fd < 0) {
    w.fd = ::inotify_init1(IN_CLOEXEC);
    // Without inotify this returns true at each show, so answers are still picked up by the scan
    // that follows.
    if (w.fd < 0) return true;
    std::thread([fd = w.fd] {
      alignas(inotify_event) char buffer[8192];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
          // Steps past this event before the tests below, so that each continue goes on to the
          // next one. Events differ in length because the name follows the header.
          at += ssize_t(sizeof(inotify_event) + ev->len);
          if (ev->len == 0 || !ends_with(ev->name, kAnswerSuffix)) continue;
          std::string dir_path;
          {
            // watch_folder holds this lock from adding the watch until the folder is in the map,
            // so an event that arrives in between waits here and then finds its folder.
            std::lock_guard<std::mutex> g(watcher().lock);
            const auto it = watcher().folders.find(ev->wd);
            if (it == watcher().folders.end()) continue;
            dir_path = it->second;
          }
          deliver(dir_path, ev->name);
        }
      }
    }).detach();
  }
  for (const auto& [wd, path] : w.folders)
    if (path == dir) return false;
  // Covers both ways a finished file can appear: closed after writing, or renamed into the folder.
  const int wd = ::inotify_add_watch(w.fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  // A folder whose watch failed is not recorded, so the next show tries again and scans again.
  if (wd >= 0) w.folders[wd] = dir;
  return true;
}

}  // namespace

HRESULT show(const std::string& aumid, const ToastXml& xml) {
  const std::string dir = folder();
  if (!platform::make_dirs(dir)) return E_FAIL;
  // Scanned once the watch is in place, so no answer falls between the two;
  // one seen by both is delivered once (deliver claims the file first).
  if (watch_folder(dir)) scan_answers(dir);
  std::string saved = xml.text();
  // Parsed from the saved text, so the launch, texts and actions fields agree with the xml stored
  // beside them. Missing attributes become empty strings.
  pugi::xml_document doc;
  doc.load_string(saved.c_str());
  nlohmann::json record = {{"aumid", aumid},
                           {"pid", platform::process_id()},
                           {"time", platform::system_time_as_filetime()},
                           {"xml", saved},
                           {"launch", doc.document_element().attribute("launch").value()},
                           {"texts", nlohmann::json::array()},
                           {"actions", nlohmann::json::array()}};
  for (const pugi::xpath_node& n : doc.select_nodes("//text"))
    record["texts"].push_back(n.node().text().get());
  for (const pugi::xpath_node& n : doc.select_nodes("//action"))
    record["actions"].push_back({{"label", n.node().attribute("content").value()},
                                 {"arguments", n.node().attribute("arguments").value()}});
  // The first toast of process 42 for My.App is written to My.App.42.1.json; the matching answer
  // name is My.App.42.1.answer.json.
  const std::string name = aumid + "." + std::to_string(platform::process_id()) + "." +
                           std::to_string(g_shown.fetch_add(1) + 1) + ".json";
  return platform::replace_file(dir + "/" + name, record.dump()) ? S_OK : E_FAIL;
}

// Removes the AUMID's records and unclaimed answers, whichever process they belong to. A folder
// that cannot be opened counts as already clear, and a failed removal is not reported.
HRESULT clear_history(const std::string& aumid) {
  DIR* dir = ::opendir(folder().c_str());
  if (!dir) return S_OK;
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    std::string base;
    // Tested before .json because an answer's name ends in that too. With only five characters
    // cut, My.App.42.1.answer.json would be read as AUMID My.App.42 and pid 1.
    if (ends_with(name, kAnswerSuffix))
      base = name.substr(0, name.size() - std::strlen(kAnswerSuffix));
    else if (ends_with(name, ".json"))
      base = name.substr(0, name.size() - 5);
    else
      continue;
    std::string owner;
    int pid = 0;
    if (split_record_name(base, &owner, &pid) && owner == aumid) doomed.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& n : doomed) ::unlink((folder() + "/" + n).c_str());
  return S_OK;
}

namespace {
nlohmann::json packages() {
  const nlohmann::json m =
      nlohmann::json::parse(read_text(platform::root() + "/machine.json"), nullptr, false);
  // Bad JSON, or a document without a packages array, counts as a machine with no packages.
  if (!m.is_object() || !m.contains("packages") || !m["packages"].is_array()) return nlohmann::json::array();
  return m["packages"];
}
}  // namespace

std::vector<std::string> package_full_names(const std::string& family) {
  std::vector<std::string> names;
  // Several entries may name the same family; their full names are joined in file order, without
  // removing duplicates.
  for (const auto& p : packages()) {
    if (!p.is_object() || p.value("family", std::string()) != family) continue;
    if (p.contains("full_names") && p["full_names"].is_array())
      for (const auto& n : p["full_names"])
        if (n.is_string()) names.push_back(n.get<std::string>());
  }
  return names;
}

HRESULT activate_application(const std::string& aumid) {
  if (!ends_with(aumid, "!App")) return kAppNotInstalled;
  // Cuts the four characters of !App: Fam_x!App looks for the family Fam_x, which must have at
  // least one full name.
  if (package_full_names(aumid.substr(0, aumid.size() - 4)).empty()) return kAppNotInstalled;
  machine::journal(nlohmann::json{{"launch", aumid}}.dump());
  return S_OK;
}

std::vector<std::string> preferred_ui_languages() {
  std::vector<std::string> names;
  reg::Key key = reg::kNullKey;
  if (reg::open_key(reg::kCurrentUser, "Control Panel\\Desktop", reg::kQueryValue, &key) ==
      reg::kSuccess) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (reg::get_value(key, "PreferredUILanguages", &type, &data) == reg::kSuccess &&
        type == reg::kMultiSz) {
      // The list: texts each ended by a NUL, an empty text ending the list.
      std::u16string one;
      // Each unit is a little-endian byte pair, and an odd last byte is ignored. The bytes 65 00
      // 6E 00 00 00 00 00 give the single name "en".
      for (size_t i = 0; i + 1 < data.size(); i += 2) {
        const char16_t unit = char16_t(data[i] | (data[i + 1] << 8));
        if (unit != 0) {
          one.push_back(unit);
          continue;
        }
        if (one.empty()) break;
        names.push_back(utf16_to_utf8(one));
        one.clear();
      }
      // Keeps a last text that has no ending NUL.
      if (!one.empty()) names.push_back(utf16_to_utf8(one));
    }
    reg::close_key(key);
    // LANG is consulted only when the registry gave no name.
    if (!names.empty()) return names;
  }
  const char* lang = std::getenv("LANG");
  if (!lang || !*lang) return names;
  std::string l = lang;
  // de_DE.UTF-8 is cut to de_DE here and becomes de-DE below. Without either mark the search gives
  // npos, and substr keeps the whole text.
  l = l.substr(0, l.find_first_of(".@"));
  if (l.empty() || l == "C" || l == "POSIX") return names;
  for (char& c : l)
    if (c == '_') c = '-';
  names.push_back(l);
  return names;
}

uint32_t locale_name_to_lcid(std::string_view name) {
  static const std::map<std::string, uint32_t> kTable = {
      {"en-us", 0x0409}, {"en-gb", 0x0809}, {"fr-fr", 0x040C}, {"fr-ca", 0x0C0C},
      {"ja-jp", 0x0411}, {"zh-cn", 0x0804}, {"zh-tw", 0x0404}, {"zh-hk", 0x0C04},
      {"zh-sg", 0x1004}, {"es-es", 0x0C0A}, {"de-de", 0x0407}};
  std::string lower(name);
  // The cast matters for bytes above 0x7F: as negative chars they would be undefined input for
  // tolower.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  const auto it = kTable.find(lower);
  // Returns 0 for a name that is not in the table; upper and lower case are treated alike.
  return it == kTable.end() ? 0 : it->second;
}

}  // namespace platform::toast
