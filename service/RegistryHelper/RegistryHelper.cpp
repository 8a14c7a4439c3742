/*
 * Reads, writes, lists and deletes keys and values of the platform registry, and signals a named
 * event that tells other processes about changes. Methods that take a path split it into a root
 * key and a sub-key, while the others are given the root directly; keys are opened for one call
 * and closed before it returns. Failures are mostly logged through a replaceable sink and returned
 * as false, an empty result or kReadFailed. The event is shared state behind a mutex:
 * GetGlobalEvent has to succeed once before SetGlobleEvent can signal anything.
 */
#include "RegistryHelper.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "RegistryHelperTesting.h"
#include "logging/log_record.h"
#include "platform/environment.h"
#include "platform/ipc.h"
#include "platform/text.h"

QK_WEAK_SERVICE_LOG_RECORD;

namespace reg = platform::reg;


namespace registry_log {
namespace {

// Records go to the service log unless a program or test binds its own sink.
void service_log_sink(int severity, const char* file, int line, const char* function,
                      const char* message) {
  // The symbol is weak, so it is null in a program that does not define it; the record is then
  // dropped.
  if (ServiceLogRecord) ServiceLogRecord(severity, file, line, function, message);
}

// Never null, since set_sink puts the service log back when it is given a null sink. log_record
// therefore calls it without a test.
Sink g_sink = service_log_sink;

}  // namespace

void set_sink(Sink sink) { g_sink = sink ? sink : service_log_sink; }

}  // namespace registry_log

namespace {

// The attribute lets the compiler check the arguments against the format, which is the fourth
// parameter. Text beyond 2047 characters is cut off before it reaches the sink.
__attribute__((format(printf, 4, 5))) void log_record(int severity, int line,
                                                      const char* function, const char* fmt,
                                                      ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  registry_log::g_sink(severity, __FILE__, line, function, buf);
}

// Macros, so that __LINE__ is the line of the caller and not one inside log_record.
#define REG_LOG_INFO(tag, ...) log_record(registry_log::kInfo, __LINE__, tag, __VA_ARGS__)
#define REG_LOG_ERROR(tag, ...) log_record(registry_log::kError, __LINE__, tag, __VA_ARGS__)

// Access masks and view flags the operations use.
constexpr uint32_t kQuery64 = reg::kWow64_64Key | reg::kQueryValue;

// Expanded texts must fit a buffer of this many UTF-16 units with the NUL.
constexpr size_t kExpandUnits = 1024;
// Name buffers of the tree removal and of the sub-key listing.
constexpr uint32_t kDeleteNameUnits = 260;
constexpr uint32_t kEnumNameUnits = 256;

// A DWORD value's data: its four bytes, least significant first.
std::array<uint8_t, 4> dword_bytes(uint32_t v) {
  // For example 0x12345678 becomes 78 56 34 12. readDWORDValue puts the bytes together in the same
  // order.
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// UTF-16 units of stored text data (an odd last byte ignored).
std::u16string units_of(const std::vector<uint8_t>& data) {
  // Five bytes give two units. Each pair is read low byte first, so 41 00 becomes U+0041 whatever
  // the byte order of the machine.
  std::u16string out(data.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return out;
}

// Queries a value's type and size, then its data, on an open key.
reg::Status read_raw(reg::Key key, const std::string& name, uint32_t* type, uint32_t* size,
                     std::vector<uint8_t>* data) {
  // With no buffer the query reports only type and size. A caller that passes null for data stops
  // here with just those two.
  reg::Status s = reg::query_value(key, name, type, nullptr, size);
  if (s != reg::kSuccess || !data) return s;
  data->assign(*size, 0);
  uint32_t got = *size;
  s = reg::query_value(key, name, type, data->data(), &got);
  // The second query may return fewer bytes than the first announced, so the vector is cut to what
  // was really read. *size keeps the first answer.
  if (s == reg::kSuccess) data->resize(got);
  return s;
}

// Deletes a key with everything below it, children first. The plain delete is tried at once and
// settles a key that can go directly; otherwise the sub-keys are removed by recursion and the
// delete is repeated. Returns 0 on success, else the status of the step that failed.
long delete_tree(reg::Key root, const std::string& sub_key) {
  if (reg::delete_key(root, sub_key) == reg::kSuccess) return 0;
  reg::Key key = reg::kNullKey;
  reg::Status s = reg::open_key(root, sub_key, reg::kAllAccess | reg::kEnumerateSubKeys, &key);
  // A key that is already gone counts as deleted.
  if (s == reg::kFileNotFound) return 0;
  if (s != reg::kSuccess) return s;
  std::string prefix = sub_key;
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  std::string name;
  // The index stays 0 because each successful removal moves the next sub-key to the front;
  // counting up would skip some. The break is needed for the same reason: a sub-key that cannot be
  // deleted would be found at 0 again without end.
  while (reg::enum_key(key, 0, &name, kDeleteNameUnits) == reg::kSuccess) {
    if (delete_tree(root, prefix + name) != 0) break;
  }
  reg::close_key(key);
  // After a break above, sub-keys remain, and the caller learns the outcome from the status of
  // this last delete.
  return reg::delete_key(root, sub_key);
}

// Guards only the pointer: a set takes its own reference and signals
// without the lock, so a set that waits on the event's shared state never
// holds up another caller here.
std::mutex g_event_mu;
std::shared_ptr<platform::ipc::Event> g_event;

}  // namespace

// Returns nothing, so a failure shows only in the log. The disposition serves only to log whether
// the key was new.
void RegistryHelper::EnsureRegistryKeyExists(Key root, const std::string& sub_key) {
  const char* tag = "RegistryHelper::EnsureRegistryKeyExists";
  Key key = reg::kNullKey;
  uint32_t disposition = 0;
  reg::Status s = reg::create_key(root, sub_key, reg::kWrite, &key, &disposition);
  if (s != reg::kSuccess) {
    REG_LOG_ERROR(tag, "Failed to create or open registry key, error code: %ld", s);
    return;
  }
  if (disposition == reg::kCreatedNewKey)
    REG_LOG_INFO(tag, "Created new registry key");
  else
    REG_LOG_INFO(tag, "Opened existing registry key");
  reg::close_key(key);
}

// Writes the default only where no fitting value is found, so a setting already stored survives.
// The key is opened and not created, so it must exist first, for instance through
// EnsureRegistryKeyExists.
void RegistryHelper::EnsureRegistryValue(Key root, const std::string& sub_key,
                                         const std::string& value_name, uint32_t default_value) {
  const char* tag = "RegistryHelper::EnsureRegistryValue";
  Key key = reg::kNullKey;
  reg::Status s = reg::open_key(root, sub_key, reg::kAllAccess, &key);
  if (s != reg::kSuccess) {
    REG_LOG_ERROR(tag, "Failed to create or open registry key, error code: %ld", s);
    return;
  }
  uint8_t probe[4];
  uint32_t size = sizeof probe;
  uint32_t type = 0;
  // The type is not compared: a value of another type whose data fits the 4 bytes is also left as
  // it is.
  if (reg::query_value(key, value_name, &type, probe, &size) == reg::kSuccess) {
    REG_LOG_INFO(tag, "Value exists");
  } else {
    // Missing, or longer than 4 bytes: the default replaces it.
    const auto bytes = dword_bytes(default_value);
    if (reg::set_value(key, value_name, reg::kDword, bytes.data(), 4) != reg::kSuccess)
      REG_LOG_ERROR(tag, "Creating value falied");
  }
  reg::close_key(key);
}

bool RegistryHelper::SetRegistryValue(Key root, const std::string& sub_key,
                                      const std::string& value_name, uint32_t type,
                                      const void* data, uint32_t size) {
  const char* tag = "RegistryHelper::SetRegistryValue";
  Key key = reg::kNullKey;
  reg::Status s = reg::open_key(root, sub_key, reg::kWrite, &key);
  if (s != reg::kSuccess) {
    REG_LOG_ERROR(tag, "Failed to open registry key, error: %ld", s);
    return false;
  }
  // The 8-bit interface: texts are widened as the registry stores them.
  s = reg::set_value_narrow(key, value_name, type, data, size);
  // Closed before the status is looked at, so that both outcomes release the key.
  reg::close_key(key);
  if (s != reg::kSuccess) {
    REG_LOG_ERROR(tag, "Failed to set registry value, error: %ld", s);
    return false;
  }
  REG_LOG_INFO(tag, "Value set successfully");
  return true;
}

// Cuts the path at its first backslash: "ROOT\A\B" gives the key named ROOT in *root and returns
// "A\B". *root is written only when the name is known. An empty result alone does not mean
// failure, since "ROOT\" also returns one.
std::string RegistryHelper::splitKey(const std::string& path, Key* root) {
  const char* tag = "RegistryHelper::splitKey";
  size_t cut = path.find('\\');
  if (cut == std::string::npos) {
    REG_LOG_ERROR(tag, " has invalid format");
    return {};
  }
  Key found = reg::kNullKey;
  if (reg::root_by_name(std::string_view(path).substr(0, cut), &found)) {
    if (root) *root = found;
    return path.substr(cut + 1);
  }
  REG_LOG_ERROR(tag, "Unknown root key");
  return {};
}

// The caller owns the returned key and must close it. kNullKey means the open failed, which is
// already logged with the path and status.
RegistryHelper::Key RegistryHelper::openKey(const std::string& path, uint32_t access) {
  Key root = reg::kNullKey;
  std::string sub = splitKey(path, &root);
  Key key = reg::kNullKey;
  reg::Status s = reg::open_key(root, sub, access, &key);
  if (s != reg::kSuccess) {
    REG_LOG_ERROR("RegistryHelper::openKey", "Error while opening registry key %s:%ld",
                  path.c_str(), s);
    return reg::kNullKey;
  }
  return key;
}

bool RegistryHelper::createKey(const std::string& path) {
  Key root = reg::kNullKey;
  std::string sub = splitKey(path, &root);
  Key key = reg::kNullKey;
  // A key that already exists is opened and counts as success, so calling this twice is harmless.
  reg::Status s = reg::create_key(root, sub, reg::kWow64_64Key | reg::kSetValue, &key);
  if (s != reg::kSuccess) {
    REG_LOG_ERROR("RegistryHelper::createKey", "Error while creating to registry %s:%ld",
                  path.c_str(), s);
    return false;
  }
  reg::close_key(key);
  return true;
}

// Unlike the methods that return bool, this hands back the registry status, with 0 for success,
// and logs no failed open or delete.
long RegistryHelper::deleteKey(const std::string& path) {
  Key root = reg::kNullKey;
  std::string sub = splitKey(path, &root);
  Key key = reg::kNullKey;
  reg::Status s = reg::open_key(root, sub, reg::kAllAccess, &key);
  // This first open makes a missing key an error for the caller; delete_tree alone would report 0
  // for it.
  if (s != reg::kSuccess) return s;
  reg::close_key(key);
  return delete_tree(root, sub);
}

std::vector<std::string> RegistryHelper::enumSubKeys(const std::string& path) {
  std::vector<std::string> names;
  Key key = openKey(path, reg::kWow64_64Key | reg::kEnumerateSubKeys);
  if (key == reg::kNullKey) return names;
  std::string name;
  // Any status but success ends the list, so the names gathered up to that point are returned.
  // Only direct sub-keys are listed, by name and without the path.
  for (uint32_t i = 0; reg::enum_key(key, i, &name, kEnumNameUnits) == reg::kSuccess; ++i)
    names.push_back(name);
  reg::close_key(key);
  return names;
}

bool RegistryHelper::keyExists(const std::string& path) {
  Key root = reg::kNullKey;
  std::string sub = splitKey(path, &root);
  Key key = reg::kNullKey;
  // Opened directly and not through openKey, because a missing key is an ordinary answer here and
  // should not be logged as an error.
  if (reg::open_key(root, sub, kQuery64, &key) != reg::kSuccess) return false;
  reg::close_key(key);
  return true;
}

bool RegistryHelper::valueExists(const std::string& path, const std::string& value_name) {
  Key key = openKey(path, kQuery64);
  uint32_t type = 0, size = 0;
  bool ok = reg::query_value(key, value_name, &type, nullptr, &size) == reg::kSuccess;
  // The query runs even after a failed open, so the key may still be null at this point.
  if (key != reg::kNullKey) reg::close_key(key);
  return ok;
}

std::string RegistryHelper::readValue(const std::string& path, const std::string& value_name) {
  const char* tag = "RegistryHelper::readValue";
  Key key = openKey(path, kQuery64);
  uint32_t type = 0, size = 0;
  if (reg::query_value(key, value_name, &type, nullptr, &size) != reg::kSuccess) {
    if (key != reg::kNullKey) reg::close_key(key);
    REG_LOG_ERROR(tag, "Error while reading registry value");
    return {};
  }
  // Only text types pass. A number would otherwise be turned into meaningless characters.
  if (type != reg::kSz && type != reg::kExpandSz && type != reg::kMultiSz) {
    reg::close_key(key);
    REG_LOG_ERROR(tag, "Error while reading registry value has wrong type");
    return {};
  }
  std::vector<uint8_t> data;
  reg::Status s = read_raw(key, value_name, &type, &size, &data);
  reg::close_key(key);
  if (s != reg::kSuccess) {
    REG_LOG_ERROR(tag, "Error while reading registry value");
    return {};
  }
  // For a multi-string holding a and b, the units a NUL b NUL NUL lose just the last one, and the
  // text returned still has a NUL between a and b.
  std::u16string units = units_of(data);
  // Only one final NUL goes: a multi-string keeps the NULs between its
  // strings.
  if (!units.empty() && units.back() == u'\0') units.pop_back();
  std::string text = platform::utf16_to_utf8(units);
  if (type == reg::kExpandSz) {
    // The expansion reads the text up to its first NUL.
    std::string expanded = platform::expand_environment_strings(text.c_str());
    // The 1 stands for the final NUL: 1023 units still fit, while 1024 give an empty text and not
    // a shortened one.
    if (platform::utf8_to_utf16(expanded).size() + 1 > kExpandUnits)
      text.clear();
    else
      text = std::move(expanded);
  }
  // The log shows the text only up to its first NUL, so a multi-string appears there with its
  // first string alone.
  REG_LOG_INFO(tag, "result = %s", text.c_str());
  return text;
}

uint32_t RegistryHelper::readDWORDValue(const std::string& path, const std::string& value_name) {
  const char* tag = "RegistryHelper::readDWORDValue";
  Key key = openKey(path, kQuery64);
  uint32_t type = 0, size = 0;
  if (reg::query_value(key, value_name, &type, nullptr, &size) != reg::kSuccess) {
    if (key != reg::kNullKey) reg::close_key(key);
    REG_LOG_ERROR(tag, "Error while reading registry value");
    return kReadFailed;
  }
  // The type is checked before the data is fetched, so a 4-byte value of another type is not taken
  // for a number.
  if (type != reg::kDword) {
    reg::close_key(key);
    REG_LOG_ERROR(tag, "Error while reading registry value has wrong type");
    return kReadFailed;
  }
  std::vector<uint8_t> data;
  reg::Status s = read_raw(key, value_name, &type, &size, &data);
  reg::close_key(key);
  // A REG_DWORD stored with fewer than 4 bytes holds no number: reading it
  // would go past the data.
  if (s != reg::kSuccess || data.size() < 4) {
    REG_LOG_ERROR(tag, "Error while reading registry value");
    return kReadFailed;
  }
  return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
         uint32_t(data[3]) << 24;
}

std::vector<std::string> RegistryHelper::readMultiValue(const std::string& path,
                                                        const std::string& value_name) {
  const char* tag = "RegistryHelper::readMultiValue";
  std::vector<std::string> out;
  Key key = openKey(path, kQuery64);
  uint32_t type = 0, size = 0;
  if (reg::query_value(key, value_name, &type, nullptr, &size) != reg::kSuccess) {
    if (key != reg::kNullKey) reg::close_key(key);
    REG_LOG_ERROR(tag, "Error while reading registry value");
    return out;
  }
  if (type != reg::kMultiSz) {
    reg::close_key(key);
    REG_LOG_ERROR(tag, "Error while reading registry value has wrong type");
    return out;
  }
  std::vector<uint8_t> data;
  reg::Status s = read_raw(key, value_name, &type, &size, &data);
  reg::close_key(key);
  // Fewer than two bytes do not hold even one unit, so the list is empty.
  if (s != reg::kSuccess || data.size() < 2) return out;
  std::u16string units = units_of(data);
  size_t i = 0;
  // Units a NUL b NUL NUL: the first pass takes a and moves i to 2, the second takes b and moves
  // it to 4, and there an empty string stops the loop. A last string without its NUL is still
  // taken, up to the end of the data.
  while (i < units.size()) {
    size_t end = units.find(u'\0', i);
    if (end == std::u16string::npos) end = units.size();
    if (end == i) break;  // the empty string ends the list
    out.push_back(platform::utf16_to_utf8(std::u16string_view(units).substr(i, end - i)));
    i = end + 1;
  }
  return out;
}

bool RegistryHelper::writeValue(const std::string& path, const std::string& value_name,
                                const std::string& value) {
  Key key = openKey(path, reg::kWrite);
  // The text is converted to the registry's wide form first, and the size passed below counts
  // bytes, not characters.
  std::vector<uint8_t> bytes = reg::wide_bytes(value);
  reg::Status s =
      reg::set_value(key, value_name, reg::kSz, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (key != reg::kNullKey) reg::close_key(key);
  if (s != reg::kSuccess) {
    REG_LOG_ERROR("RegistryHelper::writeValue", "Error while writing to registry %s %s:%ld",
                  path.c_str(), value_name.c_str(), s);
    return false;
  }
  return true;
}

bool RegistryHelper::writeDWORDValue(const std::string& path, const std::string& value_name,
                                     uint32_t value) {
  Key key = openKey(path, reg::kWrite);
  const auto bytes = dword_bytes(value);
  // After a failed open this is still called, with the null key; its status alone decides the
  // result.
  reg::Status s = reg::set_value(key, value_name, reg::kDword, bytes.data(), 4);
  if (key != reg::kNullKey) reg::close_key(key);
  if (s != reg::kSuccess) {
    REG_LOG_ERROR("RegistryHelper::writeDWORDValue", "Error while writing to registry %s %s:%ld",
                  path.c_str(), value_name.c_str(), s);
    return false;
  }
  return true;
}

// Opens the named event if it exists already, otherwise creates it, and keeps it in g_event for
// SetGlobleEvent. On failure g_event stays as it was. The reason goes to *error when the caller
// gave one and to the log otherwise, never to both.
bool RegistryHelper::GetGlobalEvent(platform::ipc::Status* error) {
  const char* tag = "RegistryHelper::GetGlobalEvent";
  if (std::shared_ptr<platform::ipc::Event> opened =
          platform::ipc::Event::open_named(kSdkEventName)) {
    std::lock_guard<std::mutex> lk(g_event_mu);
    g_event = std::move(opened);
    return true;
  }
  // Open to the accounts that take part (null DACL); manual reset, not set.
  platform::ipc::Status why = 0;
  std::shared_ptr<platform::ipc::Event> made =
      platform::ipc::Event::create_named(kSdkEventName, true, false, true, nullptr, &why);
  if (!made) {
    if (error)
      *error = why;
    else
      REG_LOG_ERROR(tag, "Failed to create or open event");
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(g_event_mu);
    g_event = std::move(made);
  }
  REG_LOG_ERROR(tag, "g_event created or opened successfully");
  return true;
}

void RegistryHelper::SetGlobleEvent(const std::string& caller) {
  const char* tag = "RegistryHelper::SetGlobleEvent";
  // A change that came from the SDK itself is not signalled.
  if (caller == "SDK") {
    REG_LOG_ERROR(tag, "caller is SDK, do not set event...");
    return;
  }
  std::shared_ptr<platform::ipc::Event> event;
  {
    std::lock_guard<std::mutex> lk(g_event_mu);
    // The copy keeps the event alive through set and reset, even if another thread replaces or
    // releases g_event meanwhile.
    event = g_event;
  }
  if (!event) {
    REG_LOG_ERROR(tag, "g_event is NULL...");
    return;
  }
  // Set and reset at once: clients already waiting are released, the
  // event is not left set.
  // Either fails when another process keeps the event's lock: the call
  // answers, the clients are not told this time.
  if (!event->set()) {
    REG_LOG_ERROR(tag, "SetEvent failed...");
    return;
  }
  if (!event->reset()) REG_LOG_ERROR(tag, "ResetEvent failed...");
  REG_LOG_INFO(tag, "do set event...");
}

void registry_testing::release_global_event() {
  // Declared before the lock, so it is destroyed after the lock is released. If it holds the last
  // reference, the event is closed outside the mutex.
  std::shared_ptr<platform::ipc::Event> old;
  std::lock_guard<std::mutex> lk(g_event_mu);
  old.swap(g_event);
}
