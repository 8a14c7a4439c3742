/*
 * Two background threads mirror registry values into variables that other code reads. One follows
 * "Iswake" and "EnableRTDOA" for a shared monitor, the other follows "Stream" under the first
 * camera key that opens. Both open the key, read it once, then loop on a change wait followed by a
 * fresh read. The key handle and the stop flag are shared with Stop under m_keyLock. Stop sets the
 * flag and closes the handle before it joins, so a thread returning from its wait checks the flag
 * before using the key again.
 */
#include "RegMonitors.h"

#include "LogPrint.h"

namespace micfx {

namespace reg = platform::reg;

namespace {
constexpr const char* kDoaTag = "DOAMONITOR";
constexpr int kDoaLevel = 8;
constexpr int kReaderLevel = 9;
// Both paths are opened under reg::kUsers; S-1-5-19 is the SID of the LocalService account.
constexpr const char* kSunplusCameraKey = "S-1-5-19\\Software\\SunplusITCamera\\VID_04F2&PID_B839";
constexpr const char* kRealtekDmftKey = "S-1-5-19\\Software\\Realtek\\DMFT\\VID_30C9&PID_00E7&MI_00";
// Sub key names are read into a buffer of this many characters.
constexpr uint32_t kSubKeyNameChars = 260;
}  // namespace

// On false *value is untouched, so callers keep whatever they put there beforehand. The type is
// tested as well as the size: a string that happens to fill four bytes is refused.
bool ReadRegDword(reg::Key key, const char* name, int32_t* value) {
  uint32_t type = 0;
  uint32_t raw = 0;
  uint32_t size = sizeof raw;
  if (reg::query_value(key, name, &type, &raw, &size) != reg::kSuccess) return false;
  if (type != reg::kDword || size != sizeof raw) return false;
  *value = int32_t(raw);
  return true;
}

CDoaRegMonitor::CDoaRegMonitor(reg::Key root, std::string path)
    : m_root(root), m_path(std::move(path)) {
  // Started in the body, once all members are initialised, because Run uses them at once.
  m_thread = std::thread(&CDoaRegMonitor::Run, this);
}

CDoaRegMonitor::~CDoaRegMonitor() { Stop(); }

// The static pointer holds a reference of its own, so the monitor stays alive after callers drop
// theirs.
std::shared_ptr<CDoaRegMonitor> CDoaRegMonitor::GetInstance() {
  static std::mutex lock;
  static std::shared_ptr<CDoaRegMonitor> instance;
  std::lock_guard<std::mutex> guard(lock);
  if (!instance) instance = std::make_shared<CDoaRegMonitor>();
  return instance;
}

void CDoaRegMonitor::Stop() {
  {
    // This lock must be released before the join: Run takes it after each wait and could never
    // finish while it was held here. A second call finds a null key and no joinable thread, and
    // does nothing more.
    std::lock_guard<std::mutex> guard(m_keyLock);
    m_stop = true;
    if (m_key != reg::kNullKey) {
      reg::close_key(m_key);
      m_key = reg::kNullKey;
    }
  }
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
  std::lock_guard<std::mutex> guard(m_keyLock);
  m_path.clear();
}

void CDoaRegMonitor::Run() {
  struct EndMark {
    std::atomic<bool>& ended;
    // Set from a destructor so that every return of Run reports the end.
    ~EndMark() { ended = true; }
  } mark{m_ended};
  reg::Key key = reg::kNullKey;
  std::string path;
  {
    std::lock_guard<std::mutex> guard(m_keyLock);
    // Checking, opening and publishing the key form one locked step: Stop either comes first and
    // is seen here, or comes later and finds m_key to close.
    if (m_stop) return;
    path = m_path;
    if (reg::open_key(m_root, path, reg::kRead, &key) != reg::kSuccess) key = reg::kNullKey;
    m_key = key;
  }
  if (key == reg::kNullKey) {
    LogPrint(kDoaTag, kDoaLevel, 0, "Opened registry failed: [%s]", path.c_str());
    return;
  }
  // Values are read under the lock: Stop may close the handle at any time.
  // False when stopping; *wake is 0 when "Iswake" is unreadable.
  auto readValues = [&](int32_t* wake, bool* wakeRead, bool atStart) -> bool {
    std::lock_guard<std::mutex> guard(m_keyLock);
    if (m_stop) return false;
    *wake = 0;
    *wakeRead = ReadRegDword(key, "Iswake", wake);
    int32_t rtt = 0;
    const bool rttRead = ReadRegDword(key, "EnableRTDOA", &rtt);
    // An unreadable value turns the flag off instead of keeping the last one.
    m_rtt_opened = rttRead ? rtt : 0;
    if (atStart && !*wakeRead) {
      LogPrint(kDoaTag, kDoaLevel, 0, "Read Theta registry failed");
      m_wake_opened = 0;
    }
    if (atStart && !rttRead) LogPrint(kDoaTag, kDoaLevel, 0, "Read EnableRTDOA registry failed");
    return true;
  };
  int32_t wake = 0;
  bool wakeRead = false;
  if (!readValues(&wake, &wakeRead, true)) return;
  LogPrint(kDoaTag, kDoaLevel, 0, "Monitor Begin, m_wake_opened = [%d], m_rtt_opened = [%d]",
           int(m_wake_opened), int(m_rtt_opened));
  // A value already 1 at the start is no rise: only a change shows one.
  int32_t previous = 0;
  for (;;) {
    // Waits without the lock, or Stop could not get in to close the key.
    const reg::Status s = reg::wait_change(key, true, -1);
    {
      std::lock_guard<std::mutex> guard(m_keyLock);
      if (m_stop) return;
    }
    if (s != reg::kSuccess) {
      LogPrint(kDoaTag, kDoaLevel, 0, "RegNotifyChangeKeyValue failed, lResult = %d", int(s));
      // The handle stays open here; Stop closes it through m_key.
      return;
    }
    if (!readValues(&wake, &wakeRead, false)) return;
    // Readings of 1, 1, 0, 1 after successive changes set the flag at the first and the last. A
    // fall to 0 does not clear it.
    if (wake == 1 && previous != 1) m_wake_opened = 1;
    previous = wake;
    LogPrint(kDoaTag, kDoaLevel, 0, "m_wake_opened = [%d], m_rtt_opened = [%d]", int(m_wake_opened),
             int(m_rtt_opened));
  }
}

std::vector<std::string> ReadCameraVendorRegistry() {
  std::vector<std::string> keys{kSunplusCameraKey};
  reg::Key dmft = reg::kNullKey;
  if (reg::open_key(reg::kUsers, kRealtekDmftKey, reg::kRead, &dmft) == reg::kSuccess) {
    std::string name;
    // Only the first sub key is looked at; its path goes second, so it is tried after the fixed
    // one.
    if (reg::enum_key(dmft, 0, &name, kSubKeyNameChars) == reg::kSuccess)
      keys.push_back(std::string(kRealtekDmftKey) + "\\" + name + "\\Device Parameters\\RtkSaveProperty");
    reg::close_key(dmft);
  }
  return keys;
}

void CameraStreamReader::Start() {
  if (m_thread.joinable()) return;
  // Filled before the thread exists, since read_reg_func walks the list; keys set beforehand are
  // kept.
  if (m_cameraKeys.empty()) m_cameraKeys = ReadCameraVendorRegistry();
  m_thread = std::thread([this] { read_reg_func(*this); });
}

void CameraStreamReader::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_keyLock);
    m_stop = true;
    if (m_key != reg::kNullKey) {
      reg::close_key(m_key);
      m_key = reg::kNullKey;
    }
  }
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void read_reg_func(CameraStreamReader& r) {
  const char* tag = r.m_tag.c_str();
  LogPrint(tag, kReaderLevel, 0, "read_reg_func begin...");
  reg::Key key = reg::kNullKey;
  std::string opened;
  {
    std::lock_guard<std::mutex> guard(r.m_keyLock);
    if (r.m_stop) return;
    for (const std::string& path : r.m_cameraKeys) {
      if (reg::open_key(reg::kUsers, path, reg::kRead, &key) == reg::kSuccess) {
        opened = path;
        break;
      }
      // Reset after each failure, so a null key after the loop means that no path opened.
      key = reg::kNullKey;
    }
    r.m_key = key;
  }
  if (key == reg::kNullKey) {
    LogPrint(tag, kReaderLevel, 0, "read_reg_func, Opened registry key failed.");
    return;
  }
  LogPrint(tag, kReaderLevel, 0, "Opened registry [%s]", opened.c_str());
  int32_t value = 0;
  bool read = false;
  {
    std::lock_guard<std::mutex> guard(r.m_keyLock);
    if (r.m_stop) return;
    read = ReadRegDword(key, "Stream", &value);
  }
  if (read) {
    if (r.m_activate) r.m_activate->store(value);
    LogPrint(tag, kReaderLevel, 0, "begin RegNotifyChangeKeyValue: m_wfc_activate = %d", int(value));
  }
  for (;;) {
    const reg::Status s = reg::wait_change(key, true, -1);
    {
      std::lock_guard<std::mutex> guard(r.m_keyLock);
      if (r.m_stop) return;
      if (s == reg::kSuccess) read = ReadRegDword(key, "Stream", &value);
    }
    if (s != reg::kSuccess) {
      LogPrint(tag, kReaderLevel, 0, "Failed to set registry notification...");
      return;
    }
    // A failed read leaves the last stored value in force and the loop running; only a failed wait
    // or a stop ends it.
    if (read) {
      if (r.m_activate) r.m_activate->store(value);
      LogPrint(tag, kReaderLevel, 0, "RegNotifyChangeKeyValue: m_wfc_activate = %d", int(value));
    } else {
      LogPrint(tag, kReaderLevel, 0, "RegNotifyChangeKeyValue: read m_wfc_activate failed...");
    }
  }
}

}  // namespace micfx
