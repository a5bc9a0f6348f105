#pragma once
#include <string>

namespace tw::os {

// Folder of the running executable, UTF-8, without a trailing separator.
// Empty when the system cannot tell.
std::string executableDir();

} // namespace tw::os
