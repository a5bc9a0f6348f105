/*
 * Lists the ten endpoint names, discord-ipc-0 through discord-ipc-9, lowest number first.
 */
#include "../discordipc.h"

namespace tw::os {

std::vector<std::string> discordIpcEndpoints() {
  std::vector<std::string> names;
  names.reserve(10);
  for (int n = 0; n < 10; ++n)
    names.push_back("discord-ipc-" + std::to_string(n));
  return names;
}

} // namespace tw::os
