/*
 * Holds the program's settings and recent probe history, loads them from config.json in the data
 * folder and writes them back. fromJson() reads each key with a type check and a default, and
 * reads texts and lists with a bound on length or count, so a damaged file still gives a usable
 * model; toJson() writes every saved field back under the same keys. Each editing method changes a
 * field, saves at once and restores the previous value when the save fails, so memory and file
 * stay alike. The history methods keep only the last kHistoryLimit values and are not part of
 * toJson().
 */
#include "model.h"

#include "datadir.h"
#include "jsonfile.h"
#include "logareas.h"

#include "tidewell/os/platform.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QVariant>

#include <algorithm>
#include <utility>

namespace tw {
namespace {

// A non-string or over-long value gives def, never a cut-down text.
QString readString(const QJsonObject& o, const char* key, const QString& def, int maxChars) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isString())
    return def;
  const QString text = v.toString();
  if (text.size() > maxChars) {
    qCWarning(lcCore, "config.json: %s is longer than %d characters; ignored", key, maxChars);
    return def;
  }
  return text;
}

bool readBool(const QJsonObject& o, const char* key, bool def) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isBool() ? v.toBool() : def;
}

// tcp_boost and replay_audio: true when absent, false when of another type.
bool readBoolDefaultTrue(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  // toBool(false) gives false for a number or string: "tcp_boost": 1 reads as false, while a
  // missing key reads as true.
  return v.isUndefined() ? true : v.toBool(false);
}

int readInt(const QJsonObject& o, const char* key, int def) {
  return o.value(QLatin1String(key)).toInt(def); // not a whole 32-bit number: default
}

// Counts what a list loses on reading and says so in a few log lines, not
// one per element of a hostile file.
struct Skips {
  const char* key;
  int count = 0;
  // Only the first three skips get a line each, and the destructor adds a total when there were
  // more: ten skips give three lines and one "10 elements" line.
  void note(const char* why, qsizetype index) {
    if (++count <= 3)
      qCWarning(lcCore, "config.json: %s[%lld] %s; skipped", key, static_cast<long long>(index), why);
  }
  ~Skips() {
    if (count > 3)
      qCWarning(lcCore, "config.json: %d elements of %s skipped in all", count, key);
  }
};

QStringList readList(const QJsonObject& o, const char* key, int maxItems, int maxChars) {
  QStringList out;
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isArray())
    return out;
  const QJsonArray array = v.toArray();
  Skips skips{key};
  for (qsizetype i = 0; i < array.size(); ++i) {
    // Checked before each element: at most maxItems are kept, and elements past the bound are not
    // counted as skipped.
    if (out.size() >= maxItems) {
      qCWarning(lcCore, "config.json: %s has more than %d elements; the rest is ignored", key, maxItems);
      break;
    }
    // Numbers and booleans become text, so 8080 is kept as "8080"; null, arrays and objects become
    // empty text.
    const QString text = array.at(i).toVariant().toString();
    if (text.size() > maxChars)
      skips.note("is too long", i);
    else
      out << text;
  }
  return out;
}

template <typename T> void pushCapped(QList<T>& list, const T& value) {
  list.append(value);
  // The oldest values go first, so the newest kHistoryLimit stay in order.
  while (list.size() > Model::kHistoryLimit)
    list.removeFirst();
}

} // namespace

QString Model::configPath() {
  return dataDir() + QStringLiteral("/config.json");
}

void Model::load() {
  // A missing file leaves every field as it is. A Malformed or TooLarge file reaches fromJson()
  // with an empty object, which resets every field to its default.
  const JsonRead r = readJsonObject(configPath());
  if (r.status == JsonReadStatus::Missing)
    return;
  fromJson(r.object);
}

void Model::fromJson(const QJsonObject& o) {
  relays = readList(o, "relays", kMaxRelays, kMaxRelayEntryChars);
  secret = readString(o, "secret", {}, kMaxSecretChars);
  multipath = readBool(o, "multipath", false);
  lossProtection = readBool(o, "loss_protection", false);
  autoBoost = readBool(o, "auto_boost", false);
  hud = readBool(o, "hud", false);
  hudPinned = readBool(o, "hud_pinned", false);
  tcpBoost = readBoolDefaultTrue(o, "tcp_boost");
  region = readString(o, "region", {}, kMaxShortTextChars);
  performancePreset = readString(o, "performance_preset", QStringLiteral("custom"), kMaxShortTextChars);
  // Any other value, an over-long one included, becomes "custom".
  if (performancePreset != u"recommended" && performancePreset != u"maximum")
    performancePreset = QStringLiteral("custom");
  tourDone = readBool(o, "tour_done", false);
  smartShaper = readBool(o, "smart_shaper", false);
  antiStutter = readBool(o, "anti_stutter", false);
  discordPresence = readBool(o, "discord_presence", false);
  shaperExempt = readList(o, "shaper_exempt", kMaxListItems, kMaxListItemChars);
  multiInternet = readBool(o, "multi_internet", false);
  altIfIp = readString(o, "alt_if_ip", {}, kMaxShortTextChars);
  seenBadges = readList(o, "seen_badges", kMaxListItems, kMaxListItemChars);
  liteFx = readBool(o, "lite_fx", false);
  liteFxChosen = readBool(o, "lite_fx_chosen", false);
  sendReports = readBool(o, "send_reports", true);
  autostart = readBool(o, "autostart", false);
  autoUpdate = readBool(o, "auto_update", true);
  replaySecs = readInt(o, "replay_secs", 60);
  replayAudio = readBoolDefaultTrue(o, "replay_audio");
  replayKbps = readInt(o, "replay_kbps", 8000);
  replayKey = readString(o, "replay_key", QStringLiteral("F9"), kMaxShortTextChars);
  // A non-object value gives an empty object.
  window = o.value(QLatin1String("window")).toObject();
  games.clear();
  const QJsonObject g = o.value(QLatin1String("games")).toObject();
  Skips skips{"games"};
  qsizetype index = 0;
  // index follows QJsonObject's sorted key order and only labels the skip messages.
  for (auto it = g.begin(); it != g.end(); ++it, ++index) {
    if (games.size() >= kMaxGames) {
      qCWarning(lcCore, "config.json: games has more than %d entries; the rest is ignored", kMaxGames);
      break;
    }
    const QString exe = it.value().toVariant().toString();
    if (it.key().size() > kMaxGameNameChars)
      skips.note("has a name that is too long", index);
    else if (exe.size() > kMaxExecutableChars)
      skips.note("has an executable name that is too long", index);
    else
      games.insert(it.key(), exe);
  }
}

QJsonObject Model::toJson() const {
  QJsonObject g;
  for (auto it = games.cbegin(); it != games.cend(); ++it)
    g.insert(it.key(), it.value());
  return QJsonObject{
      {"relays", QJsonArray::fromStringList(relays)},
      {"secret", secret},
      {"multipath", multipath},
      {"loss_protection", lossProtection},
      {"auto_boost", autoBoost},
      {"hud", hud},
      {"hud_pinned", hudPinned},
      {"tcp_boost", tcpBoost},
      {"region", region},
      {"performance_preset", performancePreset},
      {"tour_done", tourDone},
      {"smart_shaper", smartShaper},
      {"anti_stutter", antiStutter},
      {"discord_presence", discordPresence},
      {"shaper_exempt", QJsonArray::fromStringList(shaperExempt)},
      {"multi_internet", multiInternet},
      {"alt_if_ip", altIfIp},
      {"seen_badges", QJsonArray::fromStringList(seenBadges)},
      {"lite_fx", liteFx},
      {"lite_fx_chosen", liteFxChosen},
      {"send_reports", sendReports},
      {"autostart", autostart},
      {"auto_update", autoUpdate},
      {"replay_secs", replaySecs},
      {"replay_audio", replayAudio},
      {"replay_kbps", replayKbps},
      {"replay_key", replayKey},
      {"window", window},
      {"games", g},
  };
}

bool Model::save(QString* reason) const {
  // The folder may be missing on the first save; if mkpath fails, the write fails with its cause.
  QDir().mkpath(dataDir());
  return writeJsonFile(configPath(), QJsonDocument(toJson()), QJsonDocument::Indented, reason);
}

QString Model::saveFailedText(const QString& reason) {
  return QStringLiteral("Não foi possível salvar a configuração: ") + reason;
}

bool Model::setRelaysFromText(const QString& text, QString& error) {
  QString normalised = text;
  // Commas and every line-break style separate entries: "a:1, b:2\r\nc:3" gives three pieces.
  normalised.replace(u',', u'\n');
  QStringList collected;
  for (const QString& raw : normalised.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
    const QString piece = raw.trimmed();
    if (piece.isEmpty())
      continue;
    if (piece.size() > kMaxRelayEntryChars || !RelayEntry::parse(piece).isValid()) {
      // A long piece is quoted only up to 80 characters, with an ellipsis.
      const QString shown = piece.size() > 80 ? piece.left(80) + QStringLiteral("…") : piece;
      error = QStringLiteral("relay inválido '") + shown + QStringLiteral("' (use host:porta)");
      return false;
    }
    // Only valid pieces count, so the error comes when a valid piece would exceed kMaxRelays.
    if (collected.size() >= kMaxRelays) {
      error = QStringLiteral("no máximo %1 relays").arg(kMaxRelays);
      return false;
    }
    collected << piece;
  }
  // The new list goes in before save(), which writes the fields as they stand. On failure the old
  // list is put back and no signal is sent.
  const QStringList previous = std::exchange(relays, collected);
  QString reason;
  if (!save(&reason)) {
    relays = previous;
    error = saveFailedText(reason);
    return false;
  }
  // Saving an unchanged list emits nothing.
  if (relays != previous)
    emit relaysChanged();
  return true;
}

bool Model::addGame(const QString& displayName, const QString& executable, QString& error, bool catalogued) {
  static const QRegularExpression exePattern(QStringLiteral("^[\\w.\\- ]{1,64}\\.exe$"),
                                             QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression plainPattern(QStringLiteral("^[\\w.\\- ]{1,64}$"));
  // A catalogued entry, or any entry off Windows, may be a bare name of up to 64 word characters,
  // dots, hyphens or spaces, except "." and "..". Otherwise the name must end in ".exe": on
  // Windows "game.exe" passes and "game" is refused.
  const QString exe = executable.trimmed();
  // A name ending in ".exe" is a Windows one and follows the Windows rule.
  const bool plain = (catalogued || !os::isWindows) && plainPattern.match(exe).hasMatch() && exe != u"." &&
                     exe != u".." && !exe.endsWith(u".exe", Qt::CaseInsensitive);
  if (!plain && !exePattern.match(exe).hasMatch()) {
    error = os::isWindows ? QStringLiteral("o executável deve terminar em .exe")
                          : QStringLiteral("o executável deve ser só o nome do arquivo, com até 64 letras, "
                                           "números, espaços, pontos ou hífens");
    return false;
  }
  const QString name = displayName.trimmed();
  if (name.size() > kMaxGameNameChars) {
    error = QStringLiteral("o nome do jogo deve ter até %1 caracteres").arg(kMaxGameNameChars);
    return false;
  }
  // An empty display name falls back to the executable as key. An existing key is replaced and
  // does not count against kMaxGames.
  const QString key = name.isEmpty() ? exe : name;
  if (games.size() >= kMaxGames && !games.contains(key)) {
    error = QStringLiteral("a lista já tem %1 jogos").arg(kMaxGames);
    return false;
  }
  // The whole map is copied so a failed save restores it exactly.
  const QMap<QString, QString> previous = games;
  games.insert(key, exe);
  QString reason;
  if (!save(&reason)) {
    games = previous;
    error = saveFailedText(reason);
    return false;
  }
  return true;
}

bool Model::removeGame(const QString& displayName, QString* error) {
  const QMap<QString, QString> previous = games;
  // Removing a name that is absent still saves, and fails only if the save does.
  games.remove(displayName);
  QString reason;
  if (!save(&reason)) {
    games = previous;
    if (error)
      *error = saveFailedText(reason);
    return false;
  }
  return true;
}

QStringList Model::regions() const {
  QList<RelayEntry> entries;
  entries.reserve(relays.size());
  for (const QString& r : relays)
    entries << RelayEntry::parse(r);
  return RelayEntry::regionsOf(entries);
}

QString Model::relayAddress(const QString& entry) {
  return RelayEntry::parse(entry).address();
}

void Model::addRelaySample(const QString& address, double rttMs, bool answered) {
  // operator[] creates the address's list on its first sample.
  pushCapped(relayHistory[address], ProbeSample{rttMs, answered});
}

void Model::addDirectLatency(double ms) {
  pushCapped(directHistory, ms);
}

} // namespace tw
