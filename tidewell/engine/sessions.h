#pragma once
// Boost session history: sessions.json in the data directory, the 40 most
// recent records, oldest first.
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace tw {

struct SessionRecord {
  qint64 ts = 0; // seconds since the epoch, when the boost ended
  int durS = 0;
  QString game;
  double directMs = -1;
  double relayMs = -1;
  quint64 txBytes = 0;
  quint64 rxBytes = 0;
  int switches = 0;
  int spikes = 0;
  QString route;
  double fpsAvg = -1;
  double fpsLow1 = -1;
  // Relayed, and the game server answered none of it: no gain is claimed.
  bool noServerReply = false;

  // direct - relayed when both are known, else 0 (negative when relaying was slower)
  double savedMs() const { return directMs >= 0 && relayMs >= 0 ? directMs - relayMs : 0; }
  QVariantMap toMap() const;
  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

class SessionHistory {
public:
  static constexpr int kKept = 40;
  // A file of 40 records is a few kilobytes; a larger one is not read.
  static constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024;
  // Game names and routes longer than this read as empty.
  static constexpr int kMaxTextChars = 1024;

  static QString path();
  // The newest 40 records, oldest first; an unusable file (not a JSON array,
  // or too large) is moved aside as sessions.json.bad and reads as empty.
  static QList<SessionRecord> load();
  // Load, append, keep the last 40, write atomically. False when the file
  // could not be written.
  static bool append(const SessionRecord& record);

  // Facade views.
  static QVariantMap lastSession(const QList<SessionRecord>& records);
  static QVariantList sessionsNewestFirst(const QList<SessionRecord>& records);
  // Per configured game: {"saved": average saved ms or null, "nsess": count}.
  static QVariantMap perGame(const QList<SessionRecord>& records, const QStringList& games);
};

} // namespace tw
