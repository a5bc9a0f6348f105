#pragma once
#include "relayentry.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

namespace tw {

// One relay probe as the engine's measurement step recorded it.
struct ProbeSample {
  double rttMs = 0;
  bool answered = false;
};

// The user's configuration (config.json in the data directory) plus the
// run-time relay statistics the engine fills. Plain public fields: the facade
// reads them directly and writes them through its setters, which store, save
// and notify. Lives on the UI thread; no lock.
class Model {
public:
  static constexpr int kHistoryLimit = 60;

  // Persisted, in the order they are saved.
  QStringList relays;
  QString secret;
  bool multipath = false;
  bool autoBoost = false;
  bool hud = false;
  bool tcpBoost = true;
  QString region;
  QString performancePreset = QStringLiteral("custom");
  bool tourDone = false;
  bool smartShaper = false;
  bool antiStutter = false;
  bool discordPresence = false;
  QStringList shaperExempt;
  bool multiInternet = false;
  QString altIfIp;
  QStringList seenBadges;
  bool liteFx = false;
  bool sendReports = true;
  bool autostart = false;
  bool autoUpdate = true;
  int replaySecs = 60;
  bool replayAudio = true;
  int replayKbps = 8000;
  QString replayKey = QStringLiteral("F9");
  QJsonObject window;
  QMap<QString, QString> games; // display name -> executable file name

  // Run-time only, never saved: per relay (keyed "host:port") its last probe
  // results, the direct path's last latencies, and the current route.
  QHash<QString, QList<ProbeSample>> relayHistory;
  QList<double> directHistory;
  QString routeKey;
  QSet<QString> boostedGames; // display names of the games a running boost covers

  // The server directory's data, applied after each sync; never saved.
  QByteArray relayKey; // per-login relay credential: key bytes, uid, exp
  quint32 relayUid = 0;
  quint32 relayExp = 0;
  bool credentialPresent = false;
  bool directoryLoaded = false;
  QJsonObject account;
  QJsonObject serverMatrix;
  QJsonObject serverConfig;
  QHash<QString, int> serverIds; // "host:port" -> directory id
  bool multipathAllowed = true;

  static QString configPath();

  void load();
  bool save() const; // false when the file could not be written

  bool setRelaysFromText(const QString& text, QString& error);
  bool addGame(const QString& displayName, const QString& executable, QString& error);
  void removeGame(const QString& displayName);
  QStringList regions() const;
  static QString relayAddress(const QString& entry);

  void addRelaySample(const QString& address, double rttMs, bool answered);
  void addDirectLatency(double ms);

  QJsonObject toJson() const;
  void fromJson(const QJsonObject& o);
};

} // namespace tw
