// The registry the driver reads and writes while its device starts: keys
// with case-insensitive names, each holding subkeys and typed values, reached
// through handles with the kernel's Zw* calls. One registry per process.
//
// Besides the kernel calls, whole trees can be written and read by path
// ("A\B\C"): the driver host installs its package's settings that way and
// reads back what the driver left.
//
// Control calls only (device start and removal); every call takes the
// registry's mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Status.h"

namespace qm::vmic::port {

struct RegistryKey;
using HANDLE = RegistryKey*;

inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;

inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t KEY_WRITE = 0x20006;
inline constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003F;
inline constexpr std::uint32_t REG_OPTION_NON_VOLATILE = 0;
inline constexpr std::uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr std::uint32_t REG_OPENED_EXISTING_KEY = 2;
inline constexpr std::uint32_t OBJ_CASE_INSENSITIVE = 0x40;
inline constexpr std::uint32_t OBJ_KERNEL_HANDLE = 0x200;

// A key name relative to RootDirectory (a full path when that is null).
struct OBJECT_ATTRIBUTES {
  HANDLE RootDirectory = nullptr;
  const char16_t* ObjectName = nullptr;
  std::uint32_t Attributes = 0;
};

enum KEY_INFORMATION_CLASS : std::uint32_t { KeyBasicInformation = 0 };
enum KEY_VALUE_INFORMATION_CLASS : std::uint32_t { KeyValueFullInformation = 1 };

// Name lengths in bytes, names not terminated.
struct KEY_BASIC_INFORMATION {
  std::int64_t LastWriteTime;
  std::uint32_t TitleIndex;
  std::uint32_t NameLength;
  char16_t Name[1];
};

// The data follows at DataOffset bytes from the start of the record.
struct KEY_VALUE_FULL_INFORMATION {
  std::uint32_t TitleIndex;
  std::uint32_t Type;
  std::uint32_t DataOffset;
  std::uint32_t DataLength;
  std::uint32_t NameLength;
  char16_t Name[1];
};

// Access is not checked: every handle reads and writes.
NTSTATUS ZwOpenKey(HANDLE* key, std::uint32_t desiredAccess, const OBJECT_ATTRIBUTES* attributes);
NTSTATUS ZwCreateKey(HANDLE* key, std::uint32_t desiredAccess, const OBJECT_ATTRIBUTES* attributes,
                     std::uint32_t titleIndex, const char16_t* keyClass, std::uint32_t createOptions,
                     std::uint32_t* disposition);
// Subkeys in the order of their lower-cased names, values in the order they
// were first set. Index past the end: STATUS_NO_MORE_ENTRIES. A buffer below
// the record's fixed part: STATUS_BUFFER_TOO_SMALL; one that holds the fixed
// part but not all of the name (and data): the fixed part and
// STATUS_BUFFER_OVERFLOW. *resultLength is always the whole record's size.
NTSTATUS ZwEnumerateKey(HANDLE key, std::uint32_t index, KEY_INFORMATION_CLASS infoClass, void* info,
                        std::uint32_t length, std::uint32_t* resultLength);
NTSTATUS ZwEnumerateValueKey(HANDLE key, std::uint32_t index, KEY_VALUE_INFORMATION_CLASS infoClass, void* info,
                             std::uint32_t length, std::uint32_t* resultLength);
NTSTATUS ZwSetValueKey(HANDLE key, const char16_t* valueName, std::uint32_t titleIndex, std::uint32_t type,
                       const void* data, std::uint32_t dataSize);
NTSTATUS ZwClose(HANDLE key);

// ---- whole trees -----------------------------------------------------------

struct RegistryValue {
  std::u16string name;
  std::uint32_t type = REG_NONE;
  std::vector<std::uint8_t> data;
};

struct RegistryTree {
  std::u16string name;  // of a subkey; unused at the top
  std::vector<RegistryValue> values;
  std::vector<RegistryTree> subkeys;

  // The value's data as text, for REG_SZ values (without the terminator).
  std::u16string Text(std::u16string_view valueName) const;
  const RegistryTree* Subkey(std::u16string_view path) const;
};

RegistryValue TextValue(std::u16string name, std::u16string_view text);

// Creates the key at `path` with its parents and merges `tree` into it.
bool RegistryWriteTree(std::u16string_view path, const RegistryTree& tree);
// The key at `path` with everything below it; false when there is none.
bool RegistryReadTree(std::u16string_view path, RegistryTree* tree);
// Removes the key and everything below it (open handles keep working on
// the detached key).
void RegistryDeleteKey(std::u16string_view path);

}  // namespace qm::vmic::port
