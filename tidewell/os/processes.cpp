// The platform-independent part of the process facility.
#include "processes.h"

namespace tw::os {

std::string executableNameFromPath(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  std::string name(sep == std::string_view::npos ? path : path.substr(sep + 1));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return name;
}

} // namespace tw::os
