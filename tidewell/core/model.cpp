#include "model.h"

#include "datadir.h"
#include "jsonfile.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QVariant>

#include <algorithm>

namespace tw {
namespace {

QString readString(const QJsonObject& o, const char* key, const QString& def) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isString() ? v.toString() : def;
}

bool readBool(const QJsonObject& o, const char* key, bool def) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isBool() ? v.toBool() : def;
}

// tcp_boost and replay_audio: true when absent, false when of another type.
bool readBoolDefaultTrue(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isUndefined() ? true : v.toBool(false);
}

int readInt(const QJsonObject& o, const char* key, int def) {
  return o.value(QLatin1String(key)).toInt(def); // not a whole 32-bit number: default
}

QStringList readList(const QJsonObject& o, const char* key) {
  QStringList out;
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isArray())
    return out;
  for (const QJsonValue& e : v.toArray())
    out << e.toVariant().toString();
  return out;
}

template <typename T> void pushCapped(QList<T>& list, const T& value) {
  list.append(value);
  while (list.size() > Model::kHistoryLimit)
    list.removeFirst();
}

} // namespace

QString Model::configPath() { return dataDir() + QStringLiteral("/config.json"); }

void Model::load() {
  const JsonRead r = readJsonObject(configPath());
  if (r.status == JsonReadStatus::Missing)
    return;
  fromJson(r.object);
}

void Model::fromJson(const QJsonObject& o) {
  relays = readList(o, "relays");
  secret = readString(o, "secret", {});
  multipath = readBool(o, "multipath", false);
  autoBoost = readBool(o, "auto_boost", false);
  hud = readBool(o, "hud", false);
  tcpBoost = readBoolDefaultTrue(o, "tcp_boost");
  region = readString(o, "region", {});
  performancePreset = readString(o, "performance_preset", QStringLiteral("custom"));
  if (performancePreset != u"recommended" && performancePreset != u"maximum")
    performancePreset = QStringLiteral("custom");
  tourDone = readBool(o, "tour_done", false);
  smartShaper = readBool(o, "smart_shaper", false);
  antiStutter = readBool(o, "anti_stutter", false);
  discordPresence = readBool(o, "discord_presence", false);
  shaperExempt = readList(o, "shaper_exempt");
  multiInternet = readBool(o, "multi_internet", false);
  altIfIp = readString(o, "alt_if_ip", {});
  seenBadges = readList(o, "seen_badges");
  liteFx = readBool(o, "lite_fx", false);
  sendReports = readBool(o, "send_reports", true);
  autostart = readBool(o, "autostart", false);
  autoUpdate = readBool(o, "auto_update", true);
  replaySecs = readInt(o, "replay_secs", 60);
  replayAudio = readBoolDefaultTrue(o, "replay_audio");
  replayKbps = readInt(o, "replay_kbps", 8000);
  replayKey = readString(o, "replay_key", QStringLiteral("F9"));
  window = o.value(QLatin1String("window")).toObject();
  games.clear();
  const QJsonObject g = o.value(QLatin1String("games")).toObject();
  for (auto it = g.begin(); it != g.end(); ++it)
    games.insert(it.key(), it.value().toVariant().toString());
}

QJsonObject Model::toJson() const {
  QJsonObject g;
  for (auto it = games.cbegin(); it != games.cend(); ++it)
    g.insert(it.key(), it.value());
  return QJsonObject{
      {"relays", QJsonArray::fromStringList(relays)},
      {"secret", secret},
      {"multipath", multipath},
      {"auto_boost", autoBoost},
      {"hud", hud},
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

bool Model::save() const {
  QDir().mkpath(dataDir());
  return writeJsonFile(configPath(), QJsonDocument(toJson()), QJsonDocument::Indented);
}

bool Model::setRelaysFromText(const QString& text, QString& error) {
  QString normalised = text;
  normalised.replace(u',', u'\n');
  QStringList collected;
  for (const QString& raw : normalised.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
    const QString piece = raw.trimmed();
    if (piece.isEmpty())
      continue;
    if (!RelayEntry::parse(piece).isValid()) {
      error = QStringLiteral("relay inválido '") + piece + QStringLiteral("' (use host:porta)");
      return false;
    }
    collected << piece;
  }
  relays = collected;
  save();
  return true;
}

bool Model::addGame(const QString& displayName, const QString& executable, QString& error) {
  static const QRegularExpression exePattern(QStringLiteral("^[\\w.\\- ]{1,64}\\.exe$"),
                                             QRegularExpression::CaseInsensitiveOption);
  const QString exe = executable.trimmed();
  if (!exePattern.match(exe).hasMatch()) {
    error = QStringLiteral("o executável deve terminar em .exe");
    return false;
  }
  const QString name = displayName.trimmed();
  games.insert(name.isEmpty() ? exe : name, exe);
  save();
  return true;
}

void Model::removeGame(const QString& displayName) {
  games.remove(displayName);
  save();
}

QStringList Model::regions() const {
  QStringList out;
  for (const QString& r : relays) {
    const QString region = RelayEntry::parse(r).region;
    if (!region.isEmpty() && !out.contains(region))
      out << region;
  }
  std::sort(out.begin(), out.end());
  return out;
}

QString Model::relayAddress(const QString& entry) { return RelayEntry::parse(entry).address(); }

void Model::addRelaySample(const QString& address, double rttMs, bool answered) {
  pushCapped(relayHistory[address], ProbeSample{rttMs, answered});
}

void Model::addDirectLatency(double ms) { pushCapped(directHistory, ms); }

} // namespace tw
