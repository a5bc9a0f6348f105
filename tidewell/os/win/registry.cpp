/*
 * Reads, writes, deletes and lists registry values addressed by a path whose leading HKCU selects
 * the current user; any other prefix selects the local machine. Every access uses the 64-bit view,
 * and a Key object closes its handle when it leaves scope. Reads return an empty optional on any
 * failure or type mismatch, while writes throw runtime_error. applyRegWrites snapshots each value
 * with regRecord before writing and rolls back on failure. restoreRegRecords can later put all the
 * snapshots back.
 */
#include "../registry.h"

#include "wide.h"

#include <windows.h>

#include <exception>
#include <stdexcept>

namespace tw::os {

namespace {

struct Location {
  HKEY root;
  std::wstring subkey;
};

// For "HKCU\\Software\\X" this gives the current user with subkey "Software\\X". A path with no
// backslash gets an empty subkey, which opens the root itself.
Location locate(const std::string& path) {
  const std::size_t slash = path.find('\\');
  return {path.rfind("HKCU", 0) == 0 ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE,
          slash == std::string::npos ? std::wstring() : win::widen(path.substr(slash + 1))};
}

// Key owns a single HKEY and can't be copied. out() hands its address to an open or create call
// that fills it.
class Key {
public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (m_key)
      ::RegCloseKey(m_key);
  }
  HKEY* out() { return &m_key; }
  HKEY get() const { return m_key; }

private:
  HKEY m_key = nullptr;
};

// The native 64-bit view, whatever the bitness of this process.
LSTATUS openKey(const std::string& path, REGSAM access, Key& key) {
  const Location at = locate(path);
  return ::RegOpenKeyExW(at.root, at.subkey.c_str(), 0, access | KEY_WOW64_64KEY, key.out());
}

[[noreturn]] void denied(const std::string& path) {
  throw std::runtime_error("registro: sem permissão em " + path);
}

// RegCreateKeyExW creates any missing keys along the path. Every failure is reported as denied,
// whatever its cause.
void writeValue(const std::string& path, const std::string& name, DWORD type, const void* data, DWORD size) {
  const Location at = locate(path);
  Key key;
  if (::RegCreateKeyExW(at.root, at.subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, key.out(), nullptr) != ERROR_SUCCESS)
    denied(path);
  if (::RegSetValueExW(key.get(), win::widen(name).c_str(), 0, type, static_cast<const BYTE*>(data), size) !=
      ERROR_SUCCESS)
    denied(path);
}

bool valueExists(const std::string& path, const std::string& name) {
  Key key;
  if (openKey(path, KEY_QUERY_VALUE, key) != ERROR_SUCCESS)
    return false;
  // Any result except ERROR_FILE_NOT_FOUND counts as present, including an access error.
  return ::RegQueryValueExW(key.get(), win::widen(name).c_str(), nullptr, nullptr, nullptr, nullptr) !=
         ERROR_FILE_NOT_FOUND;
}

} // namespace

std::optional<std::uint32_t> regReadDword(const std::string& path, const std::string& name) {
  Key key;
  if (openKey(path, KEY_QUERY_VALUE, key) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0, value = 0, size = sizeof value;
  // The value must be REG_DWORD and exactly four bytes. A big-endian DWORD or a wrongly sized
  // value yields nothing.
  if (::RegQueryValueExW(key.get(), win::widen(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value)
    return std::nullopt;
  return value;
}

std::optional<std::string> regReadString(const std::string& path, const std::string& name) {
  Key key;
  if (openKey(path, KEY_QUERY_VALUE, key) != ERROR_SUCCESS)
    return std::nullopt;
  // The buffer holds 4096 bytes. A longer value fails with ERROR_MORE_DATA and yields nothing, as
  // do REG_EXPAND_SZ and other types.
  wchar_t buffer[2048];
  DWORD type = 0, size = sizeof buffer;
  if (::RegQueryValueExW(key.get(), win::widen(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                         &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return std::nullopt;
  // A stored text need not end in a NUL; it ends at the first one it has.
  std::wstring_view text(buffer, size / sizeof(wchar_t));
  if (const auto nul = text.find(L'\0'); nul != std::wstring_view::npos)
    text = text.substr(0, nul);
  return win::narrow(text);
}

std::optional<std::vector<std::uint8_t>> regReadBinary(const std::string& path, const std::string& name,
                                                       std::size_t maxBytes) {
  Key key;
  if (openKey(path, KEY_QUERY_VALUE, key) != ERROR_SUCCESS)
    return std::nullopt;
  const std::wstring wname = win::widen(name);
  DWORD type = 0, size = 0;
  // This first query passes no buffer and only learns the type and size. maxBytes rejects
  // oversized values before any allocation.
  if (::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_BINARY || size > maxBytes)
    return std::nullopt;
  std::vector<std::uint8_t> bytes(size);
  if (::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS ||
      type != REG_BINARY)
    return std::nullopt;
  // The second read may report fewer bytes than the first, so the vector is trimmed to what was
  // actually read.
  bytes.resize(size);
  return bytes;
}

void regWriteDword(const std::string& path, const std::string& name, std::uint32_t value) {
  const DWORD v = value;
  writeValue(path, name, REG_DWORD, &v, sizeof v);
}

void regWriteString(const std::string& path, const std::string& name, const std::string& text) {
  const std::wstring wide = win::widen(text);
  // The size includes the terminating NUL, so "ab" is stored as (2 + 1) * 2 = 6 bytes.
  writeValue(path, name, REG_SZ, wide.c_str(), static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
}

void regWriteBinary(const std::string& path, const std::string& name,
                    const std::vector<std::uint8_t>& bytes) {
  writeValue(path, name, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
}

bool regDeleteValue(const std::string& path, const std::string& name) {
  Key key;
  const LSTATUS opened = openKey(path, KEY_SET_VALUE | KEY_QUERY_VALUE, key);
  // A missing key means the value is already absent, which counts as a successful delete.
  if (opened == ERROR_FILE_NOT_FOUND)
    return true;
  if (opened != ERROR_SUCCESS)
    return !valueExists(path, name); // e.g. no right to change the key
  const LSTATUS deleted = ::RegDeleteValueW(key.get(), win::widen(name).c_str());
  return deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND;
}

std::vector<std::string> regSubkeys(const std::string& path) {
  std::vector<std::string> names;
  Key key;
  if (openKey(path, KEY_ENUMERATE_SUB_KEYS, key) != ERROR_SUCCESS)
    return names;
  // Indexes are enumerated until ERROR_NO_MORE_ITEMS or an error. A name that doesn't fit
  // (ERROR_MORE_DATA) is skipped rather than ending the scan.
  for (DWORD i = 0;; ++i) {
    wchar_t name[256]; // a key name has at most 255 characters
    DWORD length = 256;
    const LSTATUS rc = ::RegEnumKeyExW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS || (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA))
      break;
    if (rc == ERROR_SUCCESS)
      names.push_back(win::narrow(std::wstring_view(name, length)));
  }
  return names;
}

// text chooses the reader. A missing value, or one of the other type, leaves prev empty, and
// restoring that record deletes the value.
RegRecord regRecord(const std::string& path, const std::string& name, bool text) {
  RegRecord record{path, name, text, {}};
  if (text) {
    if (auto v = regReadString(path, name))
      record.prev = std::move(*v);
  } else if (auto v = regReadDword(path, name)) {
    record.prev = *v;
  }
  return record;
}

namespace {

// prev holding neither a number nor a text means the value didn't exist, so it is deleted. A
// delete that can't be confirmed throws.
void restoreOne(const RegRecord& r) {
  if (const auto* dword = std::get_if<std::uint32_t>(&r.prev))
    regWriteDword(r.key, r.name, *dword);
  else if (const auto* text = std::get_if<std::string>(&r.prev))
    regWriteString(r.key, r.name, *text);
  else if (!regDeleteValue(r.key, r.name))
    denied(r.key);
}

// A write whose value holds neither alternative throws invalid_argument before anything is
// written.
void writeOne(const RegWrite& w) {
  if (const auto* dword = std::get_if<std::uint32_t>(&w.value))
    regWriteDword(w.key, w.name, *dword);
  else if (const auto* text = std::get_if<std::string>(&w.value))
    regWriteString(w.key, w.name, *text);
  else
    throw std::invalid_argument("registro: valor ausente para " + w.key + "\\" + w.name);
}

} // namespace

// Every record is tried even after a failure. Only the first exception is rethrown, once all have
// run.
void restoreRegRecords(const std::vector<RegRecord>& records) {
  std::exception_ptr first;
  for (const RegRecord& r : records) {
    try {
      restoreOne(r);
    } catch (...) {
      if (!first)
        first = std::current_exception();
    }
  }
  if (first)
    std::rethrow_exception(first);
}

std::vector<RegRecord> applyRegWrites(const std::vector<RegWrite>& writes) {
  std::vector<RegRecord> records;
  records.reserve(writes.size());
  // All snapshots are taken before any write, so each record holds the state from before the
  // batch. The new value's type picks how the old one is read.
  for (const RegWrite& w : writes)
    records.push_back(regRecord(w.key, w.name, std::holds_alternative<std::string>(w.value)));
  for (std::size_t i = 0; i < writes.size(); ++i) {
    try {
      writeOne(writes[i]);
    } catch (...) {
      // Newest first, so a value written twice ends at its first record.
      for (std::size_t j = i; j-- > 0;) {
        try {
          restoreOne(records[j]);
        } catch (...) {
          // the write's own failure is what the caller hears about
        }
      }
      // The original exception from writeOne propagates, not any restore error.
      throw;
    }
  }
  return records;
}

} // namespace tw::os
