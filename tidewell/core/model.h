#pragma once
#include "relayentry.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace tw {

// One relay probe as the engine's measurement step recorded it.
struct ProbeSample {
  double rttMs = 0;
  bool answered = false;
  friend bool operator==(const ProbeSample&, const ProbeSample&) = default;
};

// The user's configuration (config.json in the data directory) plus the
// run-time relay statistics the engine fills. Plain public fields: the facade
// reads them directly and writes them through its setters, which store, save
// and announce the change with the signal of its topic, so that a running
// boost follows it. Lives on the UI thread; no lock.
class Model : public QObject {
  Q_OBJECT
public:
  static constexpr int kHistoryLimit = 60;

  // What load() and the setters accept; longer texts and further list
  // elements come only from a damaged or hostile file and are skipped.
  static constexpr int kMaxRelays = 5000;
  static constexpr int kMaxRelayEntryChars = 512; // name|region|host:port
  static constexpr int kMaxGames = 5000;
  static constexpr int kMaxGameNameChars = 128;
  static constexpr int kMaxExecutableChars = 128;
  static constexpr int kMaxListItems = 1000; // shaper_exempt, seen_badges
  static constexpr int kMaxListItemChars = 128;
  static constexpr int kMaxSecretChars = 1024;
  static constexpr int kMaxShortTextChars = 64; // region, alt_if_ip, replay_key

  // Persisted, in the order they are saved.
  QStringList relays;
  QString secret;
  bool multipath = false;
  bool lossProtection = false; // repair datagrams against a lossy link
  bool autoBoost = false;
  bool hud = false;
  bool hudPinned = false; // the overlay stays up without a game or boost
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
  bool liteFxChosen = false; // liteFx was set by the user: it then overrides the low-end rule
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
  // False when the file could not be written; `reason` (when given) then
  // holds the cause in Portuguese.
  bool save(QString* reason = nullptr) const;
  // The user text of a failed save.
  static QString saveFailedText(const QString& reason);

  // These three save; when the save fails they leave the model as it was and
  // return false with saveFailedText() as the error.
  bool setRelaysFromText(const QString& text, QString& error);
  // The executable is a file name: on Windows one ending in ".exe", on Linux
  // also a native program's name. `catalogued`: a built-in catalogue game's
  // executable, taken as it is (such as "GunBound.gme").
  bool addGame(const QString& displayName, const QString& executable, QString& error,
               bool catalogued = false);
  bool removeGame(const QString& displayName, QString* error = nullptr);
  QStringList regions() const;
  static QString relayAddress(const QString& entry);

  void addRelaySample(const QString& address, double rttMs, bool answered);
  void addDirectLatency(double ms);

  QJsonObject toJson() const;
  void fromJson(const QJsonObject& o);

signals:
  // What a running boost must follow, by topic. Emitted by whoever changed
  // the fields, once the change is in effect.
  void relaysChanged();         // relays
  void credentialChanged();     // secret, or the directory's relay credential
  void multipathChanged();      // multipath, multipathAllowed
  void lossProtectionChanged(); // lossProtection
  void secondAdapterChanged();  // multiInternet, altIfIp
};

} // namespace tw
