// The registry stand-in, shared by every process under one state root. Its
// hives are kept by who may write them:
// - the machine hives (HKLM, HKCR, and HKU but the users' own hives) in
//   $QORVAK_ROOT/registry/machine.db (SQLite, WAL), which only root writes
//   and the accounts of the group read (0640, folder 0750);
// - the few HKLM values that programs running without root write (listed
//   in registry.cpp) in $QORVAK_ROOT/registry/group/machine_values, which
//   the group writes (0660, folder 0770), read in place of the machine
//   hive for those values only;
// - each user's HKCU (HKEY_USERS\<account>) in that user's profile folder,
//   $QORVAK_ROOT/Users/<account>/hkcu.db (0600), which root opens only as
//   that user.
// A write to a hive the caller may not write fails with kAccessDenied, as
// on Windows. Every file is looked at before it is opened (no link, a
// regular file, its owner and mode); a bad one is refused and logged, and
// its owner replaces it. The one file earlier versions kept,
// $QORVAK_ROOT/registry.db, is split into these on first use by root (or
// the owner of a root of one's own) and kept whole, for root, as
// registry/registry.db.migrated.
//
// Behaves as callers of the Windows registry expect: predefined roots,
// key and value names compared without regard to letter case but kept as
// first written, values stored as the bytes Windows stores (wide strings as
// UTF-16LE with their terminators, numbers little-endian), Windows error
// codes. Texts here (key paths, value names) are UTF-8; a path separates
// keys with '\'. There is one registry view: "WOW6432Node" is an ordinary
// key and the view flags of an access mask are accepted and ignored.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api.h"

namespace platform::reg {

// Windows error codes the callers test for.
using Status = long;
constexpr Status kSuccess = 0;
constexpr Status kFileNotFound = 2;
constexpr Status kAccessDenied = 5;
constexpr Status kInvalidHandle = 6;
constexpr Status kInvalidParameter = 87;
constexpr Status kBadPathname = 161;
constexpr Status kFilenameTooLong = 206;
constexpr Status kMoreData = 234;
constexpr Status kWaitTimeout = 258;
constexpr Status kNoMoreItems = 259;
constexpr Status kKeyDeleted = 1018;
constexpr Status kRegistryIoFailed = 1016;

// Value types.
constexpr uint32_t kNone = 0;
constexpr uint32_t kSz = 1;
constexpr uint32_t kExpandSz = 2;
constexpr uint32_t kBinary = 3;
constexpr uint32_t kDword = 4;
constexpr uint32_t kMultiSz = 7;
constexpr uint32_t kQword = 11;

// Access rights of a key handle.
constexpr uint32_t kQueryValue = 0x0001;
constexpr uint32_t kSetValue = 0x0002;
constexpr uint32_t kCreateSubKey = 0x0004;
constexpr uint32_t kEnumerateSubKeys = 0x0008;
constexpr uint32_t kNotify = 0x0010;
constexpr uint32_t kCreateLink = 0x0020;
constexpr uint32_t kWow64_64Key = 0x0100;
constexpr uint32_t kWow64_32Key = 0x0200;
constexpr uint32_t kDelete = 0x00010000;
constexpr uint32_t kReadControl = 0x00020000;
constexpr uint32_t kRead = kReadControl | kQueryValue | kEnumerateSubKeys | kNotify;
constexpr uint32_t kWrite = kReadControl | kSetValue | kCreateSubKey;
constexpr uint32_t kAllAccess = 0x000F003F;

// Dispositions of create_key.
constexpr uint32_t kCreatedNewKey = 1;
constexpr uint32_t kOpenedExistingKey = 2;

// A key handle. Zero is the null handle; the predefined roots are fixed
// values and need no opening or closing.
using Key = uintptr_t;
constexpr Key kNullKey = 0;
constexpr Key kClassesRoot = 0x80000000;
constexpr Key kCurrentUser = 0x80000001;  // the hive of the user running the process
constexpr Key kLocalMachine = 0x80000002;
constexpr Key kUsers = 0x80000003;
// A link to HKLM\SYSTEM\CurrentControlSet\Hardware Profiles\Current.
constexpr Key kCurrentConfig = 0x80000005;

// The predefined root named by its full name ("HKEY_LOCAL_MACHINE"; the
// five roots above), compared exactly, as the registry helpers split path
// texts. False, and *out untouched, for any other name.
QK_PLATFORM_API bool root_by_name(std::string_view name, Key* out);

// Limits of names, in UTF-16 units.
constexpr uint32_t kMaxKeyNameUnits = 255;
constexpr uint32_t kMaxValueNameUnits = 16383;

// Opens an existing key below parent ("" opens parent itself).
QK_PLATFORM_API Status open_key(Key parent, std::string_view sub_key, uint32_t access, Key* out);
// Opens the key, creating it and every missing key along the path.
// disposition (may be null) receives kCreatedNewKey or kOpenedExistingKey.
QK_PLATFORM_API Status create_key(Key parent, std::string_view sub_key, uint32_t access, Key* out,
                                  uint32_t* disposition = nullptr);
// Closes a handle; a change wait pending on it on another thread returns.
QK_PLATFORM_API Status close_key(Key key);

// Windows query rules: with data null only type and size are returned;
// a buffer smaller than the data gives kMoreData with *size set to the
// size needed. type and size may be null when data is null.
QK_PLATFORM_API Status query_value(Key key, std::string_view name, uint32_t* type, void* data,
                                   uint32_t* size);
// The whole value at once.
QK_PLATFORM_API Status get_value(Key key, std::string_view name, uint32_t* type,
                                 std::vector<uint8_t>* data);
// Stores the bytes as given (a wide text is the caller's UTF-16LE bytes).
QK_PLATFORM_API Status set_value(Key key, std::string_view name, uint32_t type, const void* data,
                                 uint32_t size);
// The 8-bit form: data of the three text types is 8-bit text (UTF-8 here),
// stored widened to UTF-16LE as the registry keeps every text; other types
// are stored as given.
QK_PLATFORM_API Status set_value_narrow(Key key, std::string_view name, uint32_t type,
                                        const void* data, uint32_t size);
QK_PLATFORM_API Status delete_value(Key key, std::string_view name);

// Deletes a key without sub keys (kAccessDenied when it has some).
QK_PLATFORM_API Status delete_key(Key parent, std::string_view sub_key);
// Deletes a key with all its sub keys and values; "" deletes everything
// below parent but keeps parent.
QK_PLATFORM_API Status delete_tree(Key parent, std::string_view sub_key);

// Sub key number index in the registry's order (by name, ignoring case).
// capacity counts UTF-16 units including the terminator: a longer name
// gives kMoreData. kNoMoreItems past the end.
QK_PLATFORM_API Status enum_key(Key key, uint32_t index, std::string* name,
                                uint32_t capacity = UINT32_MAX);
// Value number index, in the order the values were first set.
QK_PLATFORM_API Status enum_value(Key key, uint32_t index, std::string* name, uint32_t* type,
                                  std::vector<uint8_t>* data);
// Numbers of direct sub keys and values (either pointer may be null).
QK_PLATFORM_API Status query_info(Key key, uint32_t* sub_keys, uint32_t* values);

// Change notification. Every change of a key (a value set or deleted, a
// direct sub key created or deleted, the key itself deleted) advances its
// counter; with subtree the counter also counts changes of every key below.
QK_PLATFORM_API Status change_count(Key key, bool subtree, uint64_t* count);
// Waits until the counter differs from the one this handle saw last (at
// opening or at the previous return of this call), by whichever process.
// kSuccess on a change, also when the key is deleted or when another
// thread closes this handle (the caller then checks its own stop flag);
// kWaitTimeout after timeout_ms (negative waits without a limit).
QK_PLATFORM_API Status wait_change(Key key, bool subtree, int timeout_ms);

// UTF-16LE bytes of a text with its terminating NUL, as a wide REG_SZ is
// stored; and back (stops at the first NUL, an odd last byte is ignored).
QK_PLATFORM_API std::vector<uint8_t> wide_bytes(std::string_view utf8);
QK_PLATFORM_API std::string text_from_wide_bytes(const uint8_t* data, size_t size);

}  // namespace platform::reg
