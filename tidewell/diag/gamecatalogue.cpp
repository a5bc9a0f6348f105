/*
 * Holds a fixed table of online games and answers lookups on it by executable, store app id and
 * title. It also turns records into the maps the interface shows and searches titles and genres.
 * Every lookup scans the table linearly and returns a pointer into it, valid for the whole run.
 * Cover art comes from the app id or, failing that, a short second table keyed by title. Off
 * Windows the native executable name joins both matching and the entries.
 */
#include "gamecatalogue.h"

#include "tidewell/os/platform.h"

#include <array>

namespace tw::diag {

namespace {

// Fields in order: title, Windows executable, genre label, store app id (0 when absent), and an
// optional native executable. Titles are compared as exact text by artId and catalogueByTitle, so
// they must stay unique and match kArtNames letter for letter.
constexpr CatalogueGame kGames[] = {
    {"Counter-Strike 2", "cs2.exe", "FPS", 730, "cs2"},
    {"Valorant", "VALORANT-Win64-Shipping.exe", "FPS", 0},
    {"Apex Legends", "r5apex.exe", "Battle Royale", 1172470},
    {"Fortnite", "FortniteClient-Win64-Shipping.exe", "Battle Royale", 0},
    {"Call of Duty: Warzone", "cod.exe", "Battle Royale", 1962663},
    {"PUBG: Battlegrounds", "TslGame.exe", "Battle Royale", 578080},
    {"Rainbow Six Siege", "RainbowSix.exe", "FPS", 359550},
    {"Overwatch 2", "Overwatch.exe", "FPS", 2357570},
    {"Team Fortress 2", "hl2.exe", "FPS", 440, "hl2_linux"},
    {"Destiny 2", "destiny2.exe", "FPS", 1085660},
    {"Escape from Tarkov", "EscapeFromTarkov.exe", "FPS", 0},
    {"Hunt: Showdown", "HuntGame.exe", "FPS", 594650},
    {"Battlefield 2042", "BF2042.exe", "FPS", 1517290},
    {"Marvel Rivals", "Marvel-Win64-Shipping.exe", "FPS", 2767030},
    {"The Finals", "Discovery.exe", "FPS", 2073850},
    {"Delta Force", "DeltaForceClient-Win64-Shipping.exe", "FPS", 2507950},
    {"Rust", "RustClient.exe", "Survival", 252490},
    {"ARK: Survival", "ShooterGame.exe", "Survival", 346110},
    {"League of Legends", "League of Legends.exe", "MOBA", 0},
    {"Dota 2", "dota2.exe", "MOBA", 570, "dota2"},
    {"Smite 2", "Hemingway-Win64-Shipping.exe", "MOBA", 2437170},
    {"Heroes of the Storm", "HeroesOfTheStorm_x64.exe", "MOBA", 0},
    {"World of Warcraft", "Wow.exe", "MMO", 0},
    {"Final Fantasy XIV", "ffxiv_dx11.exe", "MMO", 39210},
    {"Lost Ark", "LOSTARK.exe", "MMO", 1599340},
    {"Black Desert", "BlackDesert64.exe", "MMO", 582660},
    {"New World", "NewWorld.exe", "MMO", 1063730},
    {"Albion Online", "Albion-Online.exe", "MMO", 761890},
    {"Tibia", "client.exe", "MMO", 0},
    {"RuneScape", "rs2client.exe", "MMO", 1343400},
    {"Elder Scrolls Online", "eso64.exe", "MMO", 306130},
    {"Path of Exile", "PathOfExile.exe", "ARPG", 238960},
    {"Diablo IV", "Diablo IV.exe", "ARPG", 2344520},
    {"Rocket League", "RocketLeague.exe", "Esportes", 0},
    {"FIFA / EA FC", "FC25.exe", "Esportes", 2669320},
    {"Minecraft (Java)", "javaw.exe", "Sandbox", 0},
    {"Roblox", "RobloxPlayerBeta.exe", "Sandbox", 0},
    {"GTA V Online", "GTA5.exe", "Mundo aberto", 271590},
    {"Red Dead Online", "RDR2.exe", "Mundo aberto", 1174180},
    {"Brawlhalla", "Brawlhalla.exe", "Luta", 291550},
    {"Street Fighter 6", "StreetFighter6.exe", "Luta", 1364780},
    {"Tekken 8", "Polaris-Win64-Shipping.exe", "Luta", 1778820},
    {"Mortal Kombat 1", "MK12.exe", "Luta", 1971870},
    {"Dead by Daylight", "DeadByDaylight-Win64-Shipping.exe", "Terror", 381210},
    {"Fall Guys", "FallGuys_client_game.exe", "Casual", 0},
    {"Among Us", "Among Us.exe", "Casual", 945360},
    {"Helldivers 2", "helldivers2.exe", "Co-op", 553850},
    {"Warframe", "Warframe.x64.exe", "Co-op", 230410},
    {"Sea of Thieves", "SoTGame.exe", "Aventura", 1172620},
    {"Palworld", "Palworld-Win64-Shipping.exe", "Survival", 1623730},
    {"Genshin Impact", "GenshinImpact.exe", "RPG", 0},
    {"MushMC", "MushMC.exe", "Brasil", 0},
    {"Point Blank", "PointBlank.exe", "Brasil", 0},
    {"Crossfire", "crossfire.exe", "Brasil", 0},
    {"Cabal Online", "cabalmain.exe", "Brasil", 0},
    {"Gunbound", "GunBound.gme", "Brasil", 0},
    {"Combat Arms", "CombatArms.exe", "Brasil", 0},
    {"Wyd", "WYD.exe", "Brasil", 0},
    {"Priston Tale", "PristonTale.exe", "Brasil", 0},
    {"Perfect World", "elementclient.exe", "Brasil", 0},
    {"Ragnarok", "ragexe.exe", "Brasil", 0},
    {"Metin2", "metin2client.exe", "Brasil", 0},
    {"Aika", "AIKA.EXE", "Brasil", 0},
    {"Grand Chase", "gc.exe", "Brasil", 0},
    {"SA-MP (GTA)", "gta_sa.exe", "Brasil", 0},
};
// Ties the table to the 65 records the header promises; adding or removing a record means changing
// both.
static_assert(std::size(kGames) == 65);

// Consulted only for records whose app id is 0; an entry here for a record with a nonzero id is
// never reached.
struct ArtName {
  const char* title;
  const char* artId;
};

// Cover art ids of the games that are not on Steam.
constexpr ArtName kArtNames[] = {
    {"Valorant", "valorant"},
    {"Fortnite", "fortnite"},
    {"Escape from Tarkov", "tarkov"},
    {"League of Legends", "leagueoflegends"},
    {"World of Warcraft", "wow"},
    {"Heroes of the Storm", "hots"},
    {"Rocket League", "rocketleague"},
    {"Fall Guys", "fallguys"},
    {"Genshin Impact", "genshin"},
    {"Minecraft (Java)", "minecraft"},
    {"Roblox", "roblox"},
    {"Tibia", "tibia"},
};

} // namespace

std::span<const CatalogueGame> gameCatalogue() {
  return kGames;
}

QString artId(const CatalogueGame& game) {
  // An app id wins over the name table: id 730 gives "730".
  if (game.steamAppId > 0)
    return QString::number(game.steamAppId);
  for (const ArtName& a : kArtNames) {
    // Exact, case-sensitive title comparison; a store-less title without an entry here gets an
    // empty id.
    if (QLatin1String(a.title) == QString::fromUtf8(game.title))
      return QString::fromLatin1(a.artId);
  }
  return {};
}

const CatalogueGame* catalogueByExe(const QString& exe) {
  // An empty name returns at once; the native-name check below already skips records whose native
  // name is empty.
  if (exe.isEmpty())
    return nullptr;
  for (const CatalogueGame& g : kGames) {
    if (exe.compare(QString::fromUtf8(g.exe), Qt::CaseInsensitive) == 0)
      return &g;
    // Checked only off Windows, and only for records whose native name is non-empty, that is,
    // whose first character is not the terminator. On Windows a native name such as "cs2" never
    // matches.
    if (!os::isWindows && *g.linuxExe && exe.compare(QString::fromUtf8(g.linuxExe), Qt::CaseInsensitive) == 0)
      return &g;
  }
  return nullptr;
}

const CatalogueGame* catalogueBySteamAppId(int appId) {
  // Many records hold 0 for "no app id", so 0 or less must return null rather than the first such
  // record.
  if (appId <= 0)
    return nullptr;
  for (const CatalogueGame& g : kGames) {
    if (g.steamAppId == appId)
      return &g;
  }
  return nullptr;
}

const CatalogueGame* catalogueByTitle(const QString& title) {
  // Exact and case-sensitive: the same title with different capitalisation finds nothing.
  for (const CatalogueGame& g : kGames) {
    if (title == QString::fromUtf8(g.title))
      return &g;
  }
  return nullptr;
}

QVariantMap catalogueEntry(const CatalogueGame& game) {
  QVariantMap entry{{"name", QString::fromUtf8(game.title)},
                    {"exe", QString::fromUtf8(game.exe)},
                    {"genre", QString::fromUtf8(game.genre)},
                    {"artId", artId(game)}};
  // Off Windows and only for native builds, this extra key lets detection match and boost the
  // native process.
  if (!os::isWindows && *game.linuxExe)
    entry.insert("linuxExe", QString::fromUtf8(game.linuxExe));
  return entry;
}

QVariantList searchCatalog(const QString& query) {
  // Trimming and lower-casing make " mmo " match the genre "MMO"; an empty query skips the filter
  // and lists every record.
  const QString q = query.trimmed().toLower();
  QVariantList out;
  for (const CatalogueGame& g : kGames) {
    if (!q.isEmpty() && !QString::fromUtf8(g.title).toLower().contains(q) &&
        !QString::fromUtf8(g.genre).toLower().contains(q))
      continue;
    out.append(catalogueEntry(g));
  }
  return out;
}

} // namespace tw::diag
