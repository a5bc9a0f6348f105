// The server's event stream: while the user is signed in, one long-lived
// request to /v1/events; each "sync" notice fetches the directory again, so
// changes made elsewhere reach the window without polling. Reconnects with
// a growing delay; a silent connection is recycled by the watchdog.
#include "backend.h"

#include "tidewell/cloud/account.h"
#include "tidewell/cloud/pins.h"
#include "tidewell/core/logareas.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace tw {

void Backend::setupEvents_() {
  m_streamWatchdog.setInterval(m_eventTimings.watchdogMs);
  connect(&m_streamWatchdog, &QTimer::timeout, this, [this] {
    if (m_stream && m_streamActivity.isValid() && m_streamActivity.elapsed() > m_eventTimings.silenceMs) {
      qCInfo(lcEvents, "stream silent for %lld ms — reconnecting",
             static_cast<long long>(m_streamActivity.elapsed()));
      m_stream->abort(); // finished → eventsRetry_
    }
  });
  m_streamWatchdog.start();
  m_streamRetry.setSingleShot(true);
  m_streamRetry.setTimerType(Qt::CoarseTimer);
  connect(&m_streamRetry, &QTimer::timeout, this, &Backend::eventsConnect_);
  connect(this, &Backend::authChanged, this, [this] {
    if (m_loggedIn)
      eventsConnect_();
    else
      eventsStop_();
  });
}

void Backend::setEventTimings(const EventTimings& timings) {
  m_eventTimings = timings;
  m_streamWatchdog.setInterval(timings.watchdogMs);
}

void Backend::eventsConnect_() {
  if (m_stream || !m_account || !m_loggedIn || !m_account->isLoggedIn())
    return;
  QNetworkRequest req(QUrl(m_account->apiBase() + QStringLiteral("/v1/events")));
  req.setRawHeader("Authorization", "Bearer " + m_account->accessToken().toUtf8());
  req.setRawHeader("Accept", "text/event-stream");
  // Open-ended by design: no transfer time-out.
  req.setTransferTimeout(0);
  QNetworkReply* reply = m_net->get(req);
  pinReply(reply, m_account->pins());
  m_stream = reply;
  m_streamBuffer.clear();
  m_streamActivity.start();
  connect(reply, &QNetworkReply::readyRead, this, &Backend::eventsRead_);
  connect(reply, &QNetworkReply::finished, this, &Backend::eventsRetry_);
}

void Backend::eventsRead_() {
  if (!m_stream)
    return;
  m_streamBuffer += m_stream->readAll();
  m_streamActivity.start();
  m_streamRetries = 0;
  // A notice can be cut anywhere between chunks: only whole blocks count.
  for (;;) {
    const qsizetype end = m_streamBuffer.indexOf("\n\n");
    if (end < 0)
      break;
    const QByteArray block = m_streamBuffer.left(end);
    m_streamBuffer.remove(0, end + 2);
    if (block.contains("event: sync") && !m_syncPending) {
      // A burst of notices is one sync.
      m_syncPending = true;
      QTimer::singleShot(m_eventTimings.debounceMs, this, [this] {
        m_syncPending = false;
        ++m_eventSyncs;
        qCInfo(lcEvents, "sync notice — fetching the directory");
        syncDirectory_();
      });
    }
  }
  // A server that never ends a block does not grow the buffer without end.
  if (m_streamBuffer.size() > kMaxEventBytes) {
    qCWarning(lcEvents, "an event larger than %d bytes — reconnecting", kMaxEventBytes);
    m_stream->abort();
  }
}

void Backend::eventsRetry_() {
  QNetworkReply* reply = m_stream;
  if (!reply)
    return;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  reply->deleteLater();
  m_stream = nullptr;
  m_streamBuffer.clear();
  if (!m_loggedIn || !m_account)
    return;
  if (status == 401 || status == 403) {
    Account* account = m_account;
    quiet_(
        [account]() -> QVariant {
          try {
            account->refresh();
          } catch (...) {
          }
          return {};
        },
        [](const QVariant&) {});
  }
  const int n = m_streamRetries++;
  m_lastEventRetryMs = n < 4 ? m_eventTimings.firstRetryMs << n : m_eventTimings.maxRetryMs;
  m_lastEventRetryMs = std::min(m_lastEventRetryMs, m_eventTimings.maxRetryMs);
  qCInfo(lcEvents, "stream ended (status %d); reconnecting in %d ms", status, m_lastEventRetryMs);
  m_streamRetry.start(m_lastEventRetryMs);
}

void Backend::eventsStop_() {
  m_streamRetry.stop();
  if (!m_stream)
    return;
  QNetworkReply* reply = m_stream;
  m_stream = nullptr;
  reply->disconnect(this);
  reply->abort();
  reply->deleteLater();
  m_streamBuffer.clear();
}

} // namespace tw
