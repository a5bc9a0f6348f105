#pragma once
// Sends warnings, errors and crashes from the field to the API, within a
// strict rate limit and only while the user allows it, with the last log
// lines as context. One per process, reachable through instance(); it is
// the log's sink, so every logged warning can become a report.
#include "tidewell/core/logsink.h"

#include <QElapsedTimer>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace tw {

class Reporter : public QObject, public LogSink {
  Q_OBJECT
public:
  static constexpr int kMaxPerWindow = 20;
  static constexpr qint64 kWindowMs = 10 * 60 * 1000;
  static constexpr int kRecentLines = 30;
  static constexpr int kLineChars = 400;
  static constexpr int kMaxMessage = 2000;
  static constexpr int kMaxContext = 4000;

  Reporter(const QString& apiBase, const QString& version, const QString& deviceId,
           QObject* parent = nullptr);
  ~Reporter() override;

  // The process's reporter (null before the entry made it and after it went).
  static Reporter* instance();

  void setEnabled(bool on) { m_enabled = on; }
  bool enabled() const { return m_enabled; }
  // The bearer sent with reports; empty when nobody is signed in.
  void setAccessToken(const QString& token) { m_accessToken = token; }

  // Sends one report ("warning", "error", "crash"), unless disabled, over
  // the limit, or the same message as the last one sent. An empty context
  // sends the recent log lines.
  void report(const QString& level, const QString& message, const QString& context = QString());
  // The log's tap (any thread): keeps the line as context and reports
  // warnings and errors, from the reporter's thread.
  void logged(QtMsgType type, const QString& message) override;
  // Turns the crash marker a crashed run left in `dataDir` into one report
  // and removes it.
  void checkPreviousCrash(const QString& dataDir);

  QStringList recentLines() const { return m_recent; }
  // Reports sent in the current window (tests).
  int sentInWindow() const { return m_windowCount; }
  // Test seams: the pins, the clock of the rate-limit window (ms).
  void setPins(QList<QByteArray> pins) { m_pins = std::move(pins); }
  void setClock(std::function<qint64()> nowMs);

signals:
  // A report's request ended, with the HTTP status (0: no answer).
  void delivered(int status);

private:
  void keep_(QtMsgType type, const QString& message);
  qint64 now_() const { return m_clock ? m_clock() : m_window.elapsed(); }

  QNetworkAccessManager m_net;
  QString m_apiBase;
  QString m_version;
  QString m_deviceId;
  QString m_accessToken;
  QStringList m_recent;
  int m_windowCount = 0;
  QElapsedTimer m_window;
  qint64 m_windowStart = 0;
  QString m_lastMessage;
  bool m_enabled = true;
  QList<QByteArray> m_pins;
  std::function<qint64()> m_clock;
};

} // namespace tw
