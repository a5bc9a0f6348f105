#pragma once
// The built-in catalogue of popular online games: what the game library
// offers to search, what detection recognises, and the id of each game's
// cover art.
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <span>

namespace tw::diag {

struct CatalogueGame {
  const char* title;
  const char* exe;           // Windows executable file name
  const char* genre;         // Portuguese label
  int steamAppId;            // 0: not on Steam
  const char* linuxExe = ""; // native Linux executable, empty when none
};

// The 65 records in catalogue order.
std::span<const CatalogueGame> gameCatalogue();

// The cover art id: the Steam app id in decimal, else a fixed id for a few
// games outside Steam, else empty.
QString artId(const CatalogueGame& game);

// Lookups; null when nothing matches. Executables compare case-insensitively,
// against the Windows name and, on Linux, the native one.
const CatalogueGame* catalogueByExe(const QString& exe);
const CatalogueGame* catalogueBySteamAppId(int appId);
const CatalogueGame* catalogueByTitle(const QString& title);

// A game entry: name, exe, genre, artId; on Linux also linuxExe for a game
// with a native build.
QVariantMap catalogueEntry(const CatalogueGame& game);

// Every record whose lower-cased title or genre contains the lower-cased,
// trimmed query (all of them for an empty query), in catalogue order.
QVariantList searchCatalog(const QString& query);

} // namespace tw::diag
