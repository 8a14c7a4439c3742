/*
 * Picks a registry location at construction, then follows one value there on a background thread
 * until destruction or a failed wait. The constructor settles the root, the value name and the
 * candidate paths; the thread opens the first path it can, publishes the number found there and
 * publishes again after a wake-up that yields a readable number. Opening the key and shutting down
 * exclude each other through key_mu_, so the destructor can end a pending wait by closing the key
 * before it joins.
 */
#include "wfc_reg_monitor.h"

#include "Config.h"
#include "logging/logging.h"

namespace reg = platform::reg;

namespace {
// Name buffer of a sub key enumeration, in characters.
constexpr uint32_t kSubKeyNameChars = 260;
constexpr uint32_t kSelected = 18;
constexpr uint32_t kDeselected = 19;
}  // namespace

wfc_reg_monitor::wfc_reg_monitor() {
  int32_t type = 0;
  if (Config* config = Config::instance()) {
    // Held only within this block, so the registry search below runs without it. With no
    // configuration the type stays 0, which leads to the Stream paths.
    auto lock = Config::lock_members();
    type = config->wfc_type;
  }
  paths_ = type == 1 ? GetWFCRegPath_500W() : GetWFCRegPath_Stream();
  // Started last because the thread reads paths_, root_ and value_name_ without a lock; they must
  // not change from here on.
  thread_ = std::thread(&wfc_reg_monitor::read_reg_func, this);
}

wfc_reg_monitor::~wfc_reg_monitor() {
  {
    // Setting the flag and closing the key form one step against the thread's opening step: either
    // the key is already in key_ and is closed here, or the thread later sees stop_ and opens
    // nothing.
    std::lock_guard lk(key_mu_);
    stop_ = true;
    if (key_ != reg::kNullKey) {
      reg::close_key(key_);
      key_ = reg::kNullKey;
    }
  }
  // Joined after the lock is released, since the thread may still need key_mu_ to get through its
  // opening step.
  if (thread_.joinable()) thread_.join();
}

// Two raw values can share a result: 18 and 1 both give 1, 19 and 0 both give 0.
int32_t wfc_reg_monitor::map_value(uint32_t raw) {
  if (raw == kSelected) return 1;
  if (raw == kDeselected) return 0;
  return int32_t(raw);
}

std::vector<std::string> wfc_reg_monitor::GetWFCRegPath_500W() {
  static constexpr const char* kTag = "wfc_reg_monitor::GetWFCRegPath_500W";
  root_ = reg::kLocalMachine;
  // Must be set before the search, because read_value looks the value up by this name.
  value_name_ = "CurrentDMICselect";
  std::vector<std::string> out;
  reg::Key klass = reg::kNullKey;
  if (reg::open_key(root_, kAudioClassKey, reg::kRead, &klass) != reg::kSuccess) return out;
  uint32_t count = 0;
  if (reg::query_info(klass, &count, nullptr) != reg::kSuccess) {
    reg::close_key(klass);
    return out;
  }
  SVC_LOGA(LS_VERBOSE, kTag, "Search monitor registry number: [%d]", int(count));
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    const reg::Status s = reg::enum_key(klass, i, &name, kSubKeyNameChars);
    if (s != reg::kSuccess) {
      SVC_LOGA(LS_ERROR, kTag, "Search monitor registry i = [%d], result = [%d]", int(i), int(s));
      continue;
    }
    const std::string path = std::string(kAudioClassKey) + "\\" + name + "\\Settings";
    reg::Key settings = reg::kNullKey;
    SVC_LOGA(LS_VERBOSE, kTag, "Search monitor registry path [%s]", path.c_str());
    if (reg::open_key(root_, path, reg::kRead, &settings) != reg::kSuccess) {
      SVC_LOGA(LS_ERROR, kTag, "Search monitor registry path [%s] failed...", path.c_str());
      continue;
    }
    uint32_t raw = 0;
    const bool read = read_value(settings, &raw);
    reg::close_key(settings);
    if (read) {
      SVC_LOGA(LS_VERBOSE, kTag, "Search monitor registry path [%s] succ...", path.c_str());
      out.push_back(path);
      // The first sub key with a readable value wins, so the result holds one path or none.
      break;
    }
  }
  reg::close_key(klass);
  return out;
}

std::vector<std::string> wfc_reg_monitor::GetWFCRegPath_Stream() {
  root_ = reg::kUsers;
  value_name_ = "Stream";
  std::vector<std::string> out{kSunplusKey};
  reg::Key dmft = reg::kNullKey;
  if (reg::open_key(root_, kRealtekDmftKey, reg::kRead, &dmft) == reg::kSuccess) {
    std::string name;
    // Takes only the sub key at index 0, and places it after the Sunplus path, which is therefore
    // tried first.
    if (reg::enum_key(dmft, 0, &name, kSubKeyNameChars) == reg::kSuccess)
      out.push_back(std::string(kRealtekDmftKey) + "\\" + name +
                    "\\Device Parameters\\RtkSaveProperty");
    reg::close_key(dmft);
  }
  return out;
}

bool wfc_reg_monitor::read_value(reg::Key key, uint32_t* raw) const {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (reg::get_value(key, value_name_, &type, &data) != reg::kSuccess) return false;
  // Only a 32-bit number is a selection; a value of another type or size
  // is ignored and the slot keeps what it holds.
  if (type != reg::kDword || data.size() != sizeof(uint32_t)) return false;
  *raw = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
         uint32_t(data[3]) << 24;
  return true;
}

void wfc_reg_monitor::read_reg_func() {
  static constexpr const char* kTag = "wfc_reg_monitor::read_reg_func";
  reg::Key key = reg::kNullKey;
  std::string opened;
  {
    std::lock_guard lk(key_mu_);
    if (stop_) return;
    for (const std::string& path : paths_) {
      if (reg::open_key(root_, path, reg::kRead, &key) == reg::kSuccess) {
        opened = path;
        break;
      }
    }
    key_ = key;
  }
  if (key == reg::kNullKey) {
    SVC_LOGA(LS_ERROR, kTag, "read_reg_func, Opened registry key failed.");
    return;
  }
  SVC_LOGA(LS_VERBOSE, kTag, "Opened registry[% s]", opened.c_str());
  auto publish = [](int32_t value) {
    if (Config* config = Config::instance()) config->wfc_activate.store(value);
  };
  uint32_t raw = 0;
  if (read_value(key, &raw)) {
    m_wfc_activate = map_value(raw);
    SVC_LOGA(LS_VERBOSE, kTag, "begin RegNotifyChangeKeyValue: m_wfc_activate = %d.",
             int(m_wfc_activate.load()));
    publish(m_wfc_activate);
  }
  while (!stop_) {
    // A close by the destructor ends the wait with success; the stop flag
    // then ends the loop. A failed wait (the handle already closed) ends it.
    if (reg::wait_change(key, true, -1) != reg::kSuccess) break;
    if (stop_) break;
    // An unreadable value publishes nothing; the last one stands and the thread waits again.
    if (!read_value(key, &raw)) continue;
    m_wfc_activate = map_value(raw);
    publish(m_wfc_activate);
    SVC_LOGA(LS_VERBOSE, kTag, "RegNotifyChangeKeyValue: m_wfc_activate = %d",
             int(m_wfc_activate.load()));
  }
}
