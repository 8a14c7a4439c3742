#include "shared_state.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cwctype>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "logging/log_record.h"
#include "platform/ipc.h"
#include "platform/text.h"

QK_WEAK_SERVICE_LOG_RECORD;

using nlohmann::json;
using platform::ipc::Mutex;
using platform::ipc::SharedMemory;

namespace shared_memory_log {
namespace {

void service_log_sink(int severity, const char* file, int line, const char* function,
                      const char* message) {
  if (ServiceLogRecord) ServiceLogRecord(severity, file, line, function, message);
}

std::atomic<Sink> g_sink{service_log_sink};

}  // namespace

void set_sink(Sink sink) { g_sink.store(sink ? sink : service_log_sink); }

}  // namespace shared_memory_log

namespace {

__attribute__((format(printf, 4, 5))) void log_record(int severity, int line,
                                                      const char* function, const char* fmt,
                                                      ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  shared_memory_log::g_sink.load()(severity, __FILE__, line, function, buf);
}

#define IPC_LOG(severity, tag, ...) \
  log_record(shared_memory_log::severity, __LINE__, tag, __VA_ARGS__)

struct Handles {
  std::unique_ptr<Mutex> mutex;
  std::unique_ptr<SharedMemory> memory;
};

// Guards only the pointer: readers and writers take their own reference and
// let go of the lock before they wait on the shared mutex, which any process
// of the group may hold. A replacement or release never waits for them; the
// old handles go with the last reference.
std::mutex g_handles_mu;
std::shared_ptr<Handles> g_handles;  // guarded by g_handles_mu

std::shared_ptr<Handles> current_handles() {
  std::lock_guard lk(g_handles_mu);
  return g_handles;
}

std::mutex g_events_mu;
std::vector<std::unique_ptr<platform::ipc::Event>> g_events;  // kept for the process's life

// The low byte of each unit up to the first NUL, at most the block's limit.
std::string low_bytes(const char16_t* units, size_t max_units, size_t* count) {
  std::string out;
  size_t n = 0;
  while (n < max_units && units[n]) {
    out.push_back(char(uint8_t(units[n])));
    ++n;
  }
  if (count) *count = n;
  return out;
}

// Holds the shared mutex for one access, at most kSharedMemoryWaitMs.
class SharedLock {
 public:
  SharedLock(Mutex* m, const char* function) : m_(m) {
    if (!m_) return;
    const uint32_t r = m_->wait(kSharedMemoryWaitMs);
    if (r == platform::ipc::kWaitAbandoned) {
      IPC_LOG(kWarning, function, "shared memory mutex abandoned by its holder, taken over");
      owned_ = true;
    } else if (r == platform::ipc::kWaitObject0) {
      owned_ = true;
    } else {
      IPC_LOG(kError, function, "shared memory mutex not free within %d ms", kSharedMemoryWaitMs);
    }
  }
  ~SharedLock() {
    if (owned_) m_->release();
  }
  bool owned() const { return owned_; }

 private:
  Mutex* m_;
  bool owned_ = false;
};

// The block's text up to its terminator, copied out whole: another process
// of the group may cut the block short meanwhile, and only a copy tells
// whether what it read is still the document. False when it broke (logged).
bool copy_stored(SharedMemory* memory, std::u16string* units, const char* function) {
  units->assign(kSharedMemoryMaxUnits, u'\0');
  if (!memory->read(0, units->data(), kSharedMemoryMaxUnits * sizeof(char16_t))) {
    IPC_LOG(kError, function, "shared memory cut short by another process; made again");
    return false;
  }
  units->resize(std::min(units->find(u'\0'), kSharedMemoryMaxUnits));
  return true;
}

// Stores the units and their terminator.
bool copy_in(SharedMemory* memory, const std::u16string& units, const char* function) {
  if (!memory->write(0, units.c_str(), (units.size() + 1) * sizeof(char16_t))) {
    IPC_LOG(kError, function, "shared memory cut short by another process; made again");
    return false;
  }
  return true;
}

std::u16string widened(const std::string& text) {
  std::u16string units(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) units[i] = char16_t(int16_t(int8_t(text[i])));
  return units;
}

}  // namespace

bool InitializeSharedMemory(platform::ipc::Status* reason) {
  static constexpr const char* kTag = "InitializeSharedMemory";
  auto h = std::make_unique<Handles>();
  platform::ipc::Status error = 0;
  h->mutex = Mutex::create_named(kSharedMemoryMutexName, true, nullptr, &error);
  if (!h->mutex) {
    // Unguarded access would let two writers interleave.
    if (reason)
      *reason = error;
    else
      IPC_LOG(kError, kTag, "CreateMutex fail with %ld", error);
    return false;
  }
  h->memory = SharedMemory::create_named(kSharedMemoryName, kSharedMemoryBytes, true, nullptr,
                                         &error);
  if (!h->memory) {
    if (reason)
      *reason = error;
    else
      IPC_LOG(kError, kTag, "CreateFileMapping fail with %ld", error);
    return false;
  }
  std::shared_ptr<Handles> old = std::move(h);
  {
    std::lock_guard lk(g_handles_mu);
    std::swap(old, g_handles);
  }
  return true;
}

void ReleaseSharedMemory() {
  std::shared_ptr<Handles> old;
  std::lock_guard lk(g_handles_mu);
  std::swap(old, g_handles);
}

void RemoveSharedMemoryName() {
  const std::shared_ptr<Handles> h = current_handles();
  if (h && h->memory) h->memory->remove_name();
}

std::u16string ReadFromSharedMemory() {
  static constexpr const char* kTag = "ReadFromSharedMemory";
  const std::shared_ptr<Handles> h = current_handles();
  if (!h) return {};
  SharedLock guard(h->mutex.get(), kTag);
  if (!guard.owned()) return {};
  // Any process may have removed the terminator: never read past the
  // block's own limit.
  std::u16string units;
  if (!copy_stored(h->memory.get(), &units, kTag)) return {};
  return units;
}

std::string ReadSharedDocument() {
  const std::u16string units = ReadFromSharedMemory();
  std::string text;
  text.reserve(units.size());
  for (char16_t u : units) text.push_back(char(uint8_t(u)));
  return text;
}

bool WriteToSharedMemory(const char16_t* text) {
  static constexpr const char* kTag = "WriteToSharedMemory";
  if (!text) return false;
  const std::shared_ptr<Handles> h = current_handles();
  if (!h) return false;
  SharedLock guard(h->mutex.get(), kTag);
  if (!guard.owned()) return false;
  std::u16string stored_units;
  if (!copy_stored(h->memory.get(), &stored_units, kTag)) return false;

  size_t given_units = 0;
  while (given_units <= kSharedMemoryMaxUnits && text[given_units]) ++given_units;
  if (stored_units.empty()) {
    if (given_units > kSharedMemoryMaxUnits) {
      IPC_LOG(kError, kTag, "document longer than %zu characters not stored",
               kSharedMemoryMaxUnits);
      return false;
    }
    return copy_in(h->memory.get(), std::u16string(text, given_units), kTag);
  }
  try {
    json stored;
    const std::string stored_text =
        low_bytes(stored_units.c_str(), kSharedMemoryMaxUnits, nullptr);
    try {
      stored = json::parse(stored_text);
    } catch (const json::parse_error&) {
      stored = nullptr;
    }
    if (!stored.is_null() && !stored.is_object()) stored = nullptr;
    if (stored.is_null())
      // Otherwise every later merge would fail for good.
      IPC_LOG(kError, kTag, "stored document is not a json object, replaced: %s",
               stored_text.c_str());
    const json given = json::parse(low_bytes(text, size_t(-1), nullptr));
    if (!given.is_object() && !given.is_array()) throw std::invalid_argument("not an object");
    if (stored.is_null()) stored = json::object();
    for (const auto& item : given.items()) stored[item.key()] = item.value();
    const std::string merged = stored.dump(-1, ' ', false, json::error_handler_t::strict);
    if (merged.size() > kSharedMemoryMaxUnits) {
      IPC_LOG(kError, kTag, "merged document of %zu characters does not fit, not stored",
               merged.size());
      return false;
    }
    return copy_in(h->memory.get(), widened(merged), kTag);
  } catch (const std::exception&) {
    IPC_LOG(kError, kTag, "bad json format");
    return false;
  }
}

platform::ipc::Event* create_event(const std::string& name, bool manual_reset,
                                   platform::ipc::Status* error) {
  auto event = platform::ipc::Event::create_named(name, manual_reset, false, true, nullptr, error);
  if (!event) return nullptr;
  std::lock_guard lk(g_events_mu);
  g_events.push_back(std::move(event));
  return g_events.back().get();
}

std::wstring ToLowerW(std::wstring text) {
  for (wchar_t& c : text) c = wchar_t(std::towlower(wint_t(c)));
  return text;
}

std::wstring ToUpperW(std::wstring text) {
  for (wchar_t& c : text) c = wchar_t(std::towupper(wint_t(c)));
  return text;
}

std::wstring CommonPrefix(const std::wstring& a, const std::wstring& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return a.substr(0, n);
}

std::wstring GetComputerNameString() {
  // Room for 15 characters and the terminator, as the system call gives.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  const std::string text(name);
  if (text.empty() || text.size() > 15) return {};
  std::wstring wide;
  for (char16_t u : platform::utf8_to_utf16(text)) wide.push_back(wchar_t(u));
  return wide;
}

namespace shared_state_testing {
char16_t* view() {
  std::lock_guard lk(g_handles_mu);
  return g_handles && g_handles->memory ? static_cast<char16_t*>(g_handles->memory->data())
                                        : nullptr;
}
}  // namespace shared_state_testing
