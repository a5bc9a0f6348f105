#include "../shell.h"

// Linux has no DLL search path, user-model id or DWM: nothing to apply.
namespace tw::os {

bool removeCurrentDirFromDllSearch() {
  return false;
}

bool setAppUserModelId(std::string_view) {
  return false;
}

std::optional<std::string> appUserModelId() {
  return std::nullopt;
}

WindowStyleResult styleWindow(std::uintptr_t) {
  return {};
}

} // namespace tw::os
