#pragma once
// Which catalogue games this PC has: running now, or installed through
// Steam, Epic Games or Riot. Everything here blocks on the file system and
// the process list; run it on a worker thread.
#include <QByteArray>
#include <QString>
#include <QVariantList>

#include <optional>
#include <string>
#include <vector>

namespace tw::diag {

// Where detection looks. Empty members are not looked at.
struct DetectSources {
  bool running = true;                 // the running processes
  std::vector<std::string> steamRoots; // Steam install folders
  QString epicManifests;               // folder of the Epic launcher's *.item files
  QString riotRoot;                    // the Riot Games folder

  // This PC's locations: the Steam folders of the user, and on Windows the
  // Epic manifests under %ProgramData% and "C:/Riot Games".
  static DetectSources defaults();
};

// One Steam appmanifest_*.acf.
struct SteamManifest {
  int appId = 0;
  QString name;
  QString installDir;
  quint32 stateFlags = 0;
  bool fullyInstalled() const { return stateFlags & 4u; }
};

// The manifest in a file's text; nothing when the text is not a complete
// AppState block with an app id and state flags.
std::optional<SteamManifest> parseAppManifest(const QByteArray& text);

// Catalogue entries (name, exe, genre, artId) with src "rodando" for every
// catalogue game whose executable runs now.
QVariantList runningGames();

// Every running program whose executable path can be read, once each, by
// process id: {exe} with the file name as the system spells it. On Linux
// the system's own programs (in /usr/bin, /usr/lib, ...) are left out.
QVariantList runningApps();

// Catalogue games in the Steam libraries of these roots, with src "Steam",
// appId, state (the manifest's StateFlags) and installed (fully installed).
// On Linux each entry has a runtime: "Linux" for a game with a native build
// that Steam does not run through its compatibility layer (no
// steamapps/compatdata/<appId> folder), named by its native executable;
// "Proton" otherwise, named by its Windows executable.
// Unreadable, oversized or broken manifests are skipped with a log line.
QVariantList steamGames(const std::vector<std::string>& roots);

// Games of the Epic launcher's manifests, src "Epic": the catalogue record
// of the launch executable, or the manifest's own name with genre "Jogo".
QVariantList epicGames(const QString& manifestFolder);

// League of Legends and Valorant when installed under the Riot folder, src "Riot".
QVariantList riotGames(const QString& riotRoot);

// The running games first, then the installed ones whose executable is not
// listed yet (Steam, Epic, Riot in this order), each executable once.
QVariantList detectGames(const DetectSources& sources);

} // namespace tw::diag
