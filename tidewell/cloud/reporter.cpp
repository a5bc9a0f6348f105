/*
 * Turns log messages into rate-limited POSTs to the API's /v1/report. The constructor makes the
 * object both the global instance and the log sink. logged() queues each line onto the object's
 * thread, where keep_() stores it in a rolling buffer and passes warnings and errors to report().
 * checkPreviousCrash() feeds the same report() path from a marker file.
 */
#include "reporter.h"

#include "pins.h"
#include "tidewell/core/log.h"
#include "tidewell/core/logareas.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <atomic>

namespace tw {
namespace {

std::atomic<Reporter*> g_instance{nullptr};

} // namespace

Reporter::Reporter(const QString& apiBase, const QString& version, const QString& deviceId, QObject* parent)
    : QObject(parent), m_apiBase(apiBase), m_version(version), m_deviceId(deviceId), m_pins(apiPins()) {
  if (m_apiBase.endsWith(u'/'))
    m_apiBase.chop(1);
  m_window.start();
  g_instance.store(this);
  log::setSink(this);
}

Reporter::~Reporter() {
  log::setSink(nullptr);
  Reporter* self = this;
  // Clears the global only if it still points here, so destroying an older reporter after a newer
  // one was made leaves the newer one in place.
  g_instance.compare_exchange_strong(self, nullptr);
}

Reporter* Reporter::instance() {
  return g_instance.load();
}

void Reporter::setClock(std::function<qint64()> nowMs) {
  m_clock = std::move(nowMs);
  // Restarting the window here keeps a time from the old clock from being compared with one from
  // the new clock.
  m_windowStart = now_();
}

void Reporter::report(const QString& level, const QString& message, const QString& context) {
  if (!m_enabled)
    return;
  const qint64 now = now_();
  // Windows are fixed, not sliding: with kWindowMs at 600000, a report 600001 ms after the window
  // start opens a new window and resets the count to zero.
  if (now - m_windowStart > kWindowMs) {
    m_windowStart = now;
    m_windowCount = 0;
  }
  // Only the last sent message is compared, so A, B, A sends all three while A, A sends one; a
  // message dropped by the limit does not become the last one.
  if (m_windowCount >= kMaxPerWindow || message == m_lastMessage)
    return;
  ++m_windowCount;
  m_lastMessage = message;

  const QString fullContext = context.isEmpty() ? m_recent.join(u'\n') : context;
  const QJsonObject body{{"device_id", m_deviceId},
                         {"version", m_version},
                         {"level", level},
                         {"message", message.left(kMaxMessage)},
                         {"context", fullContext.right(kMaxContext)}}; // the newest lines
  QNetworkRequest req(QUrl(m_apiBase + QStringLiteral("/v1/report")));
  req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  if (!m_accessToken.isEmpty())
    req.setRawHeader("Authorization", "Bearer " + m_accessToken.toUtf8());
  QNetworkReply* reply = m_net.post(req, QJsonDocument(body).toJson(QJsonDocument::Compact));
  pinReply(reply, m_pins);
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    // deleteLater only defers the deletion, so the reply can still be read for its status just
    // below.
    reply->deleteLater();
    emit delivered(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
  });
}

void Reporter::logged(QtMsgType type, const QString& message) {
  // Always through the event loop: from other threads to reach ours, and
  // from ours so that sending a report never runs inside the log handler
  // (where a warning of the network code would come straight back here).
  QMetaObject::invokeMethod(
      this, [this, type, message] { keep_(type, message); }, Qt::QueuedConnection);
}

void Reporter::keep_(QtMsgType type, const QString& message) {
  m_recent << message.left(kLineChars);
  while (m_recent.size() > kRecentLines)
    m_recent.removeFirst();
  if (type == QtWarningMsg)
    report(QStringLiteral("warning"), message);
  else if (type == QtCriticalMsg || type == QtFatalMsg)
    report(QStringLiteral("error"), message);
}

void Reporter::checkPreviousCrash(const QString& dataDir) {
  QFile marker(dataDir + QStringLiteral("/crash.marker"));
  if (!marker.open(QIODevice::ReadOnly))
    return;
  const QString text = QString::fromUtf8(marker.read(64 * 1024));
  marker.close();
  // The marker is removed before the report is sent, so a crash is not reported again even when
  // sending fails or reports are disabled.
  marker.remove(); // each crash is reported once
  qCInfo(lcReport, "the previous run crashed: %s", qUtf8Printable(text.left(200)));
  report(QStringLiteral("crash"), QStringLiteral("app terminated abnormally — ") + text.left(200),
         QStringLiteral("previous session crashed:\n") + text + QStringLiteral("\n\nlast log lines:\n") +
             m_recent.join(u'\n'));
}

} // namespace tw
