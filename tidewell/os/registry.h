#pragma once
// The Windows registry as the PC tweaks use it. A path is one string: a root
// prefix, a backslash and the subkey ("HKLM\SYSTEM\CurrentControlSet\...").
// The root is HKEY_CURRENT_USER when the path starts with "HKCU" and
// HKEY_LOCAL_MACHINE otherwise; the subkey is everything after the first
// backslash. Access goes through the native 64-bit view.
//
// Elsewhere there is no registry: reads find nothing and writes throw
// "registro não suportado neste sistema".
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tw::os {

// A registry value as the tweaks write it: nothing (absent), a DWORD or a
// REG_SZ text.
using RegValue = std::variant<std::monostate, std::uint32_t, std::string>;

// What one value was before a tweak changed it; `text` is true for REG_SZ
// values, false for DWORDs. `prev` is monostate when the value did not exist.
struct RegRecord {
  std::string key;
  std::string name;
  bool text = false;
  RegValue prev;
  bool operator==(const RegRecord&) const = default;
};

// One value a tweak writes.
struct RegWrite {
  std::string key;
  std::string name;
  RegValue value; // a DWORD or a text, never monostate
};

// Succeed only for an existing value of that type (a DWORD of 4 bytes; a
// REG_SZ read into 4096 bytes and taken up to the first NUL).
std::optional<std::uint32_t> regReadDword(const std::string& path, const std::string& name);
std::optional<std::string> regReadString(const std::string& path, const std::string& name);
// A REG_BINARY value of at most maxBytes.
std::optional<std::vector<std::uint8_t>> regReadBinary(const std::string& path, const std::string& name,
                                                       std::size_t maxBytes = 64);

// Create the key when missing, then set the value. Throw
// "registro: sem permissão em <path>" when the key cannot be created or
// opened for writing, or the value cannot be set.
void regWriteDword(const std::string& path, const std::string& name, std::uint32_t value);
void regWriteString(const std::string& path, const std::string& name, const std::string& text);
void regWriteBinary(const std::string& path, const std::string& name, const std::vector<std::uint8_t>& bytes);

// Delete a value. True when it is gone afterwards (also when it or its key
// never existed); false when it exists and could not be deleted.
bool regDeleteValue(const std::string& path, const std::string& name);

// Names of the direct subkeys of a key (empty when it cannot be opened).
std::vector<std::string> regSubkeys(const std::string& path);

// The record of one value as it is now.
RegRecord regRecord(const std::string& path, const std::string& name, bool text);

// Puts every record back in order: a previous value is written again, an
// absent one deleted. Every record is tried; the first failure is thrown
// afterwards (so a caller keeps the records of a revert that did not finish).
void restoreRegRecords(const std::vector<RegRecord>& records);

// Records every value, then writes them in order. When a write fails, the
// values already written are restored and the failure is thrown: either all
// of them changed and their records are returned, or none did.
std::vector<RegRecord> applyRegWrites(const std::vector<RegWrite>& writes);

} // namespace tw::os
