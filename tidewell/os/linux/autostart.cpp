/*
 * Turns starting the program with the session on and off by writing or removing a desktop entry in
 * the XDG autostart folder, and reads that entry back to tell whether it is on. setAutostart
 * builds the entry text, writes it to a temporary file beside the entry and renames it into place.
 * autostartEnabled parses the same entry. Every failure becomes a std::runtime_error whose text is
 * in Portuguese.
 */
#include "../autostart.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace tw::os {

namespace {

[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error(text);
}

// Permission and read-only errors get a short text without details; any other error appends the
// system's own message.
std::string errorText(const std::string& action, const std::error_code& ec) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
      ec == std::errc::read_only_file_system)
    return "sem permissão para " + action + " a inicialização automática";
  return "não foi possível " + action + " a inicialização automática (" + ec.message() + ")";
}

// $XDG_CONFIG_HOME/autostart/tidewell.desktop; a relative XDG_CONFIG_HOME is
// ignored, as the base-directory rules say.
fs::path entryPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // An unset, empty or relative XDG_CONFIG_HOME falls back to $HOME/.config, and a missing HOME is
  // an error.
  if (config && *config && fs::path(config).is_absolute()) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home)
      fail("pasta pessoal não encontrada para a inicialização automática");
    base = fs::path(home) / ".config";
  }
  return base / "autostart" / "tidewell.desktop";
}

// The program path as one quoted argument of an Exec line: inside double
// quotes `"`, `` ` ``, `$` and `\` take a backslash, a literal % is %%, and
// then the value's own escaping doubles every backslash again.
std::string execArgument(const std::string& path) {
  // Worked example: a$b becomes "a\$b" after the first pass and "a\\$b" after the second; 50%
  // becomes "50%%" after the first pass and stays so, since the second pass only doubles
  // backslashes.
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      quoted += '\\';
    if (c == '%')
      quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    if (c == '\\')
      value += '\\';
    value += c;
  }
  return value;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos)
    return {};
  // A line that is all blanks gives an empty string.
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

} // namespace

void setAutostart(bool on, const std::string& executablePath) {
  const fs::path path = entryPath();
  std::error_code ec;
  if (!on) {
    // Removing an entry that does not exist sets no error, so turning autostart off twice
    // succeeds.
    fs::remove(path, ec);
    if (ec)
      fail(errorText("desativar", ec));
    return;
  }
  // A line break would end the Exec line early and could add keys to the entry, so such paths are
  // refused before anything is written.
  if (executablePath.empty() || executablePath.find_first_of("\n\r") != std::string::npos ||
      executablePath.find('\0') != std::string::npos)
    fail("caminho do programa inválido para a inicialização automática");
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    fail(errorText("ativar", ec));

  const std::string text = "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Tidewell\n"
                           "Comment=Inicia o Tidewell na bandeja ao entrar na sessão\n"
                           "Exec=" +
                           execArgument(executablePath) +
                           " --tray\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n";
  // Written beside the entry and renamed over it, so a session starting
  // meanwhile never reads half a file.
  const fs::path temp = path.parent_path() / ".tidewell.desktop.new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      // A failed stream need not set errno, so EIO stands in when errno is zero.
      const std::error_code why(errno ? errno : EIO, std::generic_category());
      fs::remove(temp, ec);
      fail(errorText("ativar", why));
    }
  }
  fs::permissions(temp, fs::perms(0644), ec);
  if (!ec)
    fs::rename(temp, path, ec);
  if (ec) {
    // The error is copied first because removing the temporary file overwrites ec.
    const std::error_code why = ec;
    fs::remove(temp, ec);
    fail(errorText("ativar", why));
  }
}

bool autostartEnabled() {
  fs::path path;
  try {
    path = entryPath();
  } catch (const std::exception&) {
    return false;
  }
  // A missing entry, or a missing home folder, counts as off.
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  bool inEntry = false;
  std::string line;
  while (std::getline(in, line)) {
    line = trimmed(line);
    if (!line.empty() && line.front() == '[') {
      // Only keys inside the [Desktop Entry] group are looked at; any other group header turns the
      // check off until that group header appears again.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!inEntry || eq == std::string::npos)
      continue;
    const std::string key = trimmed(line.substr(0, eq));
    const std::string value = trimmed(line.substr(eq + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
      return false;
  }
  // An entry that exists and is neither Hidden=true nor X-GNOME-Autostart-enabled=false counts as
  // on.
  return true;
}

} // namespace tw::os
