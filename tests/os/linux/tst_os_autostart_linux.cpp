// Linux only (selected by CMake): the XDG autostart entry, in a config
// folder of the test's own. The Exec line is checked by the desktop's own
// launcher (GLib's `gio launch`), which runs it as a session would.
#include "../harness.h"
#include "tempdir.h"

#include "tidewell/os/autostart.h"
#include "tidewell/os/command.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each test's folders carry its own prefix.
class TempDir : public tw::ostest::TempDir {
public:
  // Hands the base folder helper the tw-autostart prefix. The tests point XDG_CONFIG_HOME or HOME
  // into this folder, so the entry is written there.
  TempDir() : tw::ostest::TempDir("tw-autostart") {}
};

// Sets or unsets one environment variable for a scope and puts back its earlier state when the
// scope ends. Guards made later are destroyed first, so a nested guard (as in the relative
// XDG_CONFIG_HOME block) restores the value its outer guard set.
class EnvGuard {
public:
  // Reads the old value before changing anything. A nullopt value unsets the variable, so a test
  // can run as if it were never defined.
  EnvGuard(const char* name, const std::optional<std::string>& value) : m_name(name) {
    if (const char* old = std::getenv(name))
      m_old = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Unsets the variable when it was absent before, instead of setting it to an empty string, so
  // "unset" and "empty" stay distinct after the test.
  ~EnvGuard() {
    if (m_old)
      ::setenv(m_name, m_old->c_str(), 1);
    else
      ::unsetenv(m_name);
  }
  // Copying is deleted because a copy would restore the variable when it is destroyed, which could
  // undo the change early or twice.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

private:
  // Only the pointer is kept. Every caller here passes a string literal, which lives as long as
  // the program.
  const char* m_name;
  // Empty means the variable did not exist when the guard was made.
  std::optional<std::string> m_old;
};

// Reads in binary mode so the text is compared byte for byte. If the file cannot be opened, the
// stream insert fails and the result is an empty string.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The leading newline lets the first line match. The trailing newline means a line must match
// whole: "Exec=a" does not match "Exec=ab", and a last line with no newline never matches.
// Example: "A\nB\n" with "B" searches "\nB\n" in "\nA\nB\n" and finds it.
bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

} // namespace

TEST_CASE("the autostart entry is created, read and removed") {
  TempDir dir;
  const EnvGuard config("XDG_CONFIG_HOME", dir.path().string());
  const fs::path entry = dir.path() / "autostart/tidewell.desktop";
  CHECK(!tw::os::autostartEnabled());
  tw::os::setAutostart(false, "/usr/bin/tidewell"); // nothing to remove

  tw::os::setAutostart(true, "/usr/bin/tidewell");
  CHECK(tw::os::autostartEnabled());
  const std::string text = readAll(entry);
  // rfind with position 0 is a starts-with check: the group header must be the very first line.
  CHECK_EQ(text.rfind("[Desktop Entry]\n", 0), std::size_t(0));
  for (const char* line : {"Type=Application", "Name=Tidewell", "Exec=\"/usr/bin/tidewell\" --tray",
                           "Terminal=false", "X-GNOME-Autostart-enabled=true"})
    CHECK(hasLine(text, line));
  CHECK(text.find("\nComment=") != std::string::npos);
  // Masks out the type bits so only the mode is compared. 0644 means the owner may write and
  // everyone may read.
  CHECK((fs::status(entry).permissions() & fs::perms::all) == fs::perms(0644));
  // The autostart folder holds exactly one file, so no temporary or backup file is left beside the
  // entry.
  CHECK_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

  // Rewritten with the current path.
  tw::os::setAutostart(true, "/opt/tidewell/tidewell");
  CHECK(hasLine(readAll(entry), "Exec=\"/opt/tidewell/tidewell\" --tray"));

  tw::os::setAutostart(false, "/opt/tidewell/tidewell");
  CHECK(!fs::exists(entry));
  CHECK(!tw::os::autostartEnabled());
}

TEST_CASE("an entry the user switched off in the session's settings reads as off") {
  TempDir dir;
  const EnvGuard config("XDG_CONFIG_HOME", dir.path().string());
  const fs::path entry = dir.path() / "autostart/tidewell.desktop";
  tw::os::setAutostart(true, "/usr/bin/tidewell");
  const std::string ours = readAll(entry);
  // Each pass removes the enabled=true line and appends one switch-off form. The third form checks
  // that spaces around '=' are still read as Hidden.
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false", "Hidden = true"}) {
    std::string edited = ours;
    // The entry just written holds this line (the first test checks it), so the find succeeds and
    // erase is given a valid position.
    const auto at = edited.find("X-GNOME-Autostart-enabled=true\n");
    edited.erase(at, std::string("X-GNOME-Autostart-enabled=true\n").size());
    std::ofstream(entry, std::ios::trunc) << edited << off << "\n";
    CHECK(!tw::os::autostartEnabled());
  }
  // The same keys in another group are not the entry's.
  std::ofstream(entry, std::ios::trunc) << ours << "[Desktop Action Quit]\nHidden=true\n";
  CHECK(tw::os::autostartEnabled());
  // Switching it on again rewrites the entry enabled.
  std::ofstream(entry, std::ios::trunc) << ours << "Hidden=true\n";
  tw::os::setAutostart(true, "/usr/bin/tidewell");
  CHECK(tw::os::autostartEnabled());
}

TEST_CASE("without XDG_CONFIG_HOME the entry goes to ~/.config/autostart") {
  TempDir dir;
  const EnvGuard config("XDG_CONFIG_HOME", std::nullopt);
  const EnvGuard home("HOME", dir.path().string());
  tw::os::setAutostart(true, "/usr/bin/tidewell");
  CHECK(fs::exists(dir.path() / ".config/autostart/tidewell.desktop"));
  CHECK(tw::os::autostartEnabled());
  {
    // A relative XDG_CONFIG_HOME is not a valid one and is ignored.
    const EnvGuard relative("XDG_CONFIG_HOME", std::string("relative/config"));
    // The relative value must be ignored, so the entry under HOME is still found. Leaving this
    // block unsets XDG_CONFIG_HOME again.
    CHECK(tw::os::autostartEnabled());
  }
  tw::os::setAutostart(false, "/usr/bin/tidewell");
  CHECK(!fs::exists(dir.path() / ".config/autostart/tidewell.desktop"));
}

TEST_CASE("a program path with spaces, quotes and shell characters starts as itself with --tray") {
  TempDir dir;
  const EnvGuard config("XDG_CONFIG_HOME", dir.path().string());
  const fs::path record = dir.path() / "started";
  // The name holds a space, single and double quotes, $, a backtick and a backslash. A launcher
  // would interpret each of these if the Exec line were quoted wrongly.
  const fs::path program = dir.path() / "Meus Programas" / "it's \"Tide\" $HOME `x` \\well";
  fs::create_directories(program.parent_path());
  // The script writes $0 and each argument on its own line to a .tmp file, then renames it. The
  // polling loop below therefore never reads a half-written record.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" << record.string()
                         << ".tmp\"\nmv \"" << record.string() << ".tmp\" \"" << record.string() << "\"\n";
  fs::permissions(program, fs::perms(0755));
  tw::os::setAutostart(true, program.string());
  CHECK(tw::os::autostartEnabled());

  // gio launch parses the Exec line the way a desktop session does, so the quoting is tested by a
  // real parser.
  const auto launched =
      tw::os::runCaptured({"gio", "launch", (dir.path() / "autostart/tidewell.desktop").string()}, 20000);
  CHECK(launched.result.succeeded());
  // The launch can return before the script has run, so the test waits up to 20 s for the record
  // file.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Exactly the path and then --tray, each on its own line, shows the whole path reached the
  // program as one argument.
  CHECK_EQ(readAll(record), program.string() + "\n--tray\n");

  // A literal percent sign is "%%", never a field code. (GLib checks the
  // program's existence before expanding it, so it cannot start such a path
  // at all; the line is checked as written.)
  tw::os::setAutostart(true, "/opt/100% tide/tidewell");
  CHECK(hasLine(readAll(dir.path() / "autostart/tidewell.desktop"),
                "Exec=\"/opt/100%% tide/tidewell\" --tray"));
}

TEST_CASE("a program path that cannot be written is refused") {
  TempDir dir;
  const EnvGuard config("XDG_CONFIG_HOME", dir.path().string());
  // An empty path, and a path whose newline would end the Exec line early, must both be refused
  // with a message containing "inválido".
  for (const char* bad : {"", "/usr/bin/tide\nwell"}) {
    bool threw = false;
    try {
      tw::os::setAutostart(true, bad);
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()).find("inválido") != std::string::npos;
    }
    CHECK(threw);
  }
  // Neither refused call left an entry behind.
  CHECK(!tw::os::autostartEnabled());
}

TEST_MAIN()
