#include "../shell.h"

#include "../command.h"

#include <algorithm>
#include <cctype>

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

namespace {

// A file URI with every byte outside the unreserved set and '/' escaped, so
// it can sit inside a quoted D-Bus string argument as it is.
std::string fileUri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

} // namespace

bool revealInFileManager(const std::string& path) {
  if (path.empty() || path.front() != '/')
    return false;
  const CommandResult shown =
      runQuietly({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                  "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                  "['" + fileUri(path) + "']", ""},
                 5000);
  if (shown.succeeded())
    return true;
  const std::string folder = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
  return runQuietly({"xdg-open", folder}, 5000).started;
}

} // namespace tw::os
