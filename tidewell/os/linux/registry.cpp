/*
 * Stands in for the registry on a system that has none. Reads find nothing and return nullopt or
 * an empty list. Writes, restores and batch applies throw runtime_error, so no caller can take a
 * change as made.
 */
#include "../registry.h"

#include <stdexcept>

namespace tw::os {

namespace {
// Marked noreturn, which lets applyRegWrites end without a return statement.
[[noreturn]] void unsupported() {
  throw std::runtime_error("registro não suportado neste sistema");
}
} // namespace

std::optional<std::uint32_t> regReadDword(const std::string&, const std::string&) {
  return std::nullopt;
}

std::optional<std::string> regReadString(const std::string&, const std::string&) {
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> regReadBinary(const std::string&, const std::string&, std::size_t) {
  return std::nullopt;
}

void regWriteDword(const std::string&, const std::string&, std::uint32_t) {
  unsupported();
}

void regWriteString(const std::string&, const std::string&, const std::string&) {
  unsupported();
}

void regWriteBinary(const std::string&, const std::string&, const std::vector<std::uint8_t>&) {
  unsupported();
}

// Nothing can be deleted where nothing is stored; false so that a revert
// that relies on it does not count as done.
bool regDeleteValue(const std::string&, const std::string&) {
  return false;
}

std::vector<std::string> regSubkeys(const std::string&) {
  return {};
}

RegRecord regRecord(const std::string& path, const std::string& name, bool text) {
  // Records the path, name and kind with an empty last field, since no value exists to capture.
  return RegRecord{path, name, text, {}};
}

void restoreRegRecords(const std::vector<RegRecord>&) {
  unsupported();
}

std::vector<RegRecord> applyRegWrites(const std::vector<RegWrite>&) {
  unsupported();
}

} // namespace tw::os
