/*
 * Encrypts and decrypts bytes for the current Windows user with DPAPI, and reads the machine's
 * MachineGuid registry value as UTF-8. Each call returns an empty optional or string when the
 * system call fails. Every buffer the system allocates is copied into a vector and freed before
 * returning.
 */
#include "../protect.h"

#include <windows.h>

#include <dpapi.h>

namespace tw::os {

std::optional<std::vector<std::uint8_t>> protectForUser(std::span<const std::uint8_t> plain) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
  DATA_BLOB out{};
  // No extra entropy is given, so unprotectForUser needs none to decrypt. The description text
  // travels inside the blob.
  if (!CryptProtectData(&in, L"Tidewell", nullptr, nullptr, nullptr, 0, &out))
    return std::nullopt;
  std::vector<std::uint8_t> result(out.pbData, out.pbData + out.cbData);
  // DPAPI allocates the output with LocalAlloc, so it must be freed with LocalFree after the copy.
  LocalFree(out.pbData);
  return result;
}

std::optional<std::vector<std::uint8_t>> unprotectForUser(std::span<const std::uint8_t> blob) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out))
    return std::nullopt;
  std::vector<std::uint8_t> result(out.pbData, out.pbData + out.cbData);
  // The decrypted plaintext is wiped before the system buffer is freed, so only the returned
  // vector keeps it.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return result;
}

std::string protectionName() {
  return "DPAPI";
}

std::string machineId() {
  wchar_t value[128];
  // size is in bytes (256), which leaves room for 127 characters plus the NUL. A longer value
  // fails and yields an empty string.
  DWORD size = sizeof value;
  // RRF_SUBKEY_WOW6464KEY reads the 64-bit view even from a 32-bit process.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size) != ERROR_SUCCESS)
    return {};
  // Passing -1 counts the terminating NUL in n. A result of 1 or less means no text, and the
  // string gets n - 1 characters.
  const int n = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1)
    return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, value, -1, out.data(), n, nullptr, nullptr);
  return out;
}

} // namespace tw::os
