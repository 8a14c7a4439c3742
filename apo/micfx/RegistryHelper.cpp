/*
 * Reads the registry in two steps: openKey resolves a path through splitKey, then a value read
 * asks for type and size before it fetches the data into a buffer of that size. A key or value
 * that is not there gives a neutral result, such as 0, an empty text or an empty list, while a
 * wrong type or a bad path throws. The reading operations hold their handle in OpenKey, so such a
 * throw still closes it.
 */
#include "RegistryHelper.h"

#include "LogPrint.h"
#include "platform/text.h"

namespace micfx {

namespace reg = platform::reg;

namespace {

constexpr uint32_t kQuery64 = reg::kWow64_64Key | reg::kQueryValue;
constexpr uint32_t kEnumNameUnits = 256;

// Closes the key when the operation leaves, thrown out of or not.
class OpenKey {
 public:
  explicit OpenKey(reg::Key key) : key_(key) {}
  ~OpenKey() {
    if (key_ != reg::kNullKey) reg::close_key(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  reg::Key get() const { return key_; }

 private:
  reg::Key key_;
};

[[noreturn]] void throw_wrong_type(const std::string& path, const std::string& name) {
  throw RegistryException("Registry value " + path + "\\" + name + " has wrong type");
}

// Type and size of a value; false when it cannot be queried.
bool query_type(reg::Key key, const std::string& name, uint32_t* type, uint32_t* size) {
  // The null-key test lets callers pass on a key that did not open, which then counts as an absent
  // value. The null data pointer asks for type and size only.
  return key != reg::kNullKey &&
         reg::query_value(key, name, type, nullptr, size) == reg::kSuccess;
}

}  // namespace

std::pair<RegistryHelper::Key, std::string> RegistryHelper::splitKey(std::string path) {
  const size_t cut = path.find('\\');
  // A bare root name without a backslash is refused too; "HKEY_LOCAL_MACHINE\" passes, with an
  // empty sub key.
  if (cut == std::string::npos) throw RegistryException("Key " + path + " has invalid format");
  std::string name = path.substr(0, cut);
  Key root = reg::kNullKey;
  if (!reg::root_by_name(name, &root)) throw RegistryException("Unknown root key " + name);
  return {root, path.substr(cut + 1)};
}

RegistryHelper::Key RegistryHelper::openKey(std::string path, uint32_t access) {
  auto [root, sub] = splitKey(std::move(path));
  Key key = reg::kNullKey;
  if (reg::open_key(root, sub, access, &key) != reg::kSuccess) return reg::kNullKey;
  return key;
}

bool RegistryHelper::keyExists(std::string path) {
  OpenKey key(openKey(std::move(path), kQuery64));
  return key.get() != reg::kNullKey;
}

bool RegistryHelper::valueExists(std::string path, std::string value_name) {
  OpenKey key(openKey(std::move(path), kQuery64));
  uint32_t type = 0, size = 0;
  return query_type(key.get(), value_name, &type, &size);
}

uint32_t RegistryHelper::readDWORDValue(std::string path, std::string value_name) {
  OpenKey key(openKey(path, kQuery64));
  uint32_t type = 0, size = 0;
  if (!query_type(key.get(), value_name, &type, &size)) return 0;
  // A DWORD stored with fewer than 4 bytes holds no number: reading four
  // would go past its data.
  if (type != reg::kDword || size < 4) throw_wrong_type(path, value_name);
  std::vector<uint8_t> data(size);
  uint32_t got = size;
  // The value may have changed since its size was asked: a failed read, or fewer than 4 bytes,
  // gives 0 here instead of an exception.
  if (reg::query_value(key.get(), value_name, &type, data.data(), &got) != reg::kSuccess ||
      got < 4)
    return 0;
  // Joined lowest byte first, whatever the machine's own order: 01 02 00 00 gives 0x0201, which is
  // 513.
  return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
         uint32_t(data[3]) << 24;
}

std::optional<bool> RegistryHelper::readSwitch(std::string path, std::string value_name) {
  try {
    if (!valueExists(path, value_name)) return std::nullopt;
    // Exactly 1 is on: a stored 2 gives false, not an empty result.
    return readDWORDValue(std::move(path), std::move(value_name)) == 1;
  } catch (const RegistryException&) {
    return std::nullopt;
  }
}

std::string RegistryHelper::readValue(std::string path, std::string value_name) {
  OpenKey key(openKey(path, kQuery64));
  uint32_t type = 0, size = 0;
  if (!query_type(key.get(), value_name, &type, &size)) return {};
  if (type != reg::kSz) throw_wrong_type(path, value_name);
  std::vector<uint8_t> data(size);
  uint32_t got = size;
  if (reg::query_value(key.get(), value_name, &type, data.data(), &got) != reg::kSuccess)
    return {};
  // Halving drops an odd last byte, so data[2 * i + 1] stays inside what was read: 5 bytes give 2
  // units, with 3 as the highest index.
  std::u16string units(got / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  if (!units.empty() && units.back() == u'\0') units.pop_back();
  return platform::utf16_to_utf8(units);
}

std::vector<std::string> RegistryHelper::enumSubKeys(std::string path) {
  std::vector<std::string> names;
  OpenKey key(openKey(std::move(path), reg::kWow64_64Key | reg::kEnumerateSubKeys));
  if (key.get() == reg::kNullKey) return names;
  std::string name;
  // Any status but success ends the list, so an error midway looks like the end and keeps the
  // names gathered so far.
  for (uint32_t i = 0; reg::enum_key(key.get(), i, &name, kEnumNameUnits) == reg::kSuccess; ++i)
    names.push_back(name);
  return names;
}

bool RegistryHelper::keyIsEmpty(std::string path) {
  OpenKey key(openKey(std::move(path), kQuery64));
  if (key.get() == reg::kNullKey) return true;
  uint32_t sub_keys = 0, values = 0;
  // A key whose counts cannot be read is reported as empty too, so true does not prove that
  // nothing is in it.
  if (reg::query_info(key.get(), &sub_keys, &values) != reg::kSuccess) return true;
  return sub_keys == 0 && values == 0;
}

std::string RegistryHelper::guidToString(const GUID& guid) {
  std::string text = platform::com::to_string(guid);
  // 38 characters are 32 hex digits, 4 hyphens and 2 braces; another length is taken as a failed
  // conversion.
  if (text.size() != 38) throw RegistryException("Could not convert GUID to string");
  return text;
}

bool RegistryHelper::SetRegistryValue(Key root, std::string sub_key, std::string value_name,
                                      uint32_t type, const void* data, uint32_t size) {
  Key key = reg::kNullKey;
  reg::Status s = reg::open_key(root, sub_key, reg::kWrite, &key);
  if (s != reg::kSuccess) {
    LogPrint("REG", 9, 0, "Failed to open registry key, error: %d", static_cast<int>(s));
    return false;
  }
  s = reg::set_value_narrow(key, value_name, type, data, size);
  // Closed before the status is looked at, so a failed write releases the key as well.
  reg::close_key(key);
  if (s != reg::kSuccess) {
    LogPrint("REG", 9, 0, "Failed to set registry value, error: %d", static_cast<int>(s));
    return false;
  }
  return true;
}

}  // namespace micfx
