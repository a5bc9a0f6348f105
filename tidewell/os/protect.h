#pragma once
// Small secrets kept for the current user only: what protectForUser returns
// can be read back by the same user on the same machine and by nobody else.
// Windows: the data-protection API (user scope). Linux: a random key kept in
// the desktop's Secret Service (the keyring), with which the data is sealed;
// without a keyring answering, nothing protects (nullopt) and the caller
// falls back to a file only the owner can read.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tw::os {

std::optional<std::vector<std::uint8_t>> protectForUser(std::span<const std::uint8_t> plain);
std::optional<std::vector<std::uint8_t>> unprotectForUser(std::span<const std::uint8_t> blob);

// What protectForUser uses on this platform, for the log: "DPAPI" or
// "Secret Service" (whether or not it answers).
std::string protectionName();

// The machine's own id (Windows MachineGuid, Linux /etc/machine-id); empty
// when it cannot be read.
std::string machineId();

} // namespace tw::os
