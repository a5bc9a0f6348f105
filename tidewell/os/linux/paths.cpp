/*
 * Finds the directory of the running executable from the /proc/self/exe link.
 */
#include "../paths.h"

#include <climits>
#include <unistd.h>

namespace tw::os {

std::string executableDir() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // Returns empty when the link cannot be read or fills the whole buffer, which may mean it was
  // cut short.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size())
    return {};
  buf.resize(static_cast<size_t>(n));
  const auto slash = buf.rfind('/');
  if (slash == std::string::npos)
    return {};
  // A binary directly under the root gives "/" rather than an empty string.
  return slash == 0 ? std::string("/") : buf.substr(0, slash);
}

} // namespace tw::os
