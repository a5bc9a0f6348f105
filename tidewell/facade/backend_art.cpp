// Cover art of the game catalogue: fetched once from the API into the data
// folder (through the pinned client), one image after another, and handed
// to the window as file URLs.
#include "backend.h"

#include "tidewell/cloud/account.h"
#include "tidewell/cloud/pins.h"
#include "tidewell/core/datadir.h"
#include "tidewell/core/logareas.h"
#include "tidewell/diag/gamecatalogue.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <utility>

namespace tw {
namespace {

// An art id names a file: only a plain one is taken.
bool plainArtId(const QString& id) {
  static const QRegularExpression re(QStringLiteral("^[a-z0-9]{1,32}$"));
  return re.match(id).hasMatch();
}

QString artFolder() {
  return dataDir() + QStringLiteral("/gameart");
}

} // namespace

QString Backend::artUrlFor(const QString& artId) const {
  if (!plainArtId(artId))
    return {};
  const QFileInfo file(artFolder() + u'/' + artId + QStringLiteral(".jpg"));
  return file.isFile() ? QUrl::fromLocalFile(file.filePath()).toString() : QString();
}

void Backend::startArtPrefetch() {
  prefetchArt_();
}

void Backend::prefetchArt_() {
  // One run at a time, and at most one a minute: what a run could not
  // fetch is tried again by a later one.
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // The covers come from the account's server: none without one (a demo
  // has no server to ask).
  if (!m_account || m_artRunning || (m_artStartedMs != 0 && now - m_artStartedMs < kArtRerunMs))
    return;
  m_artStartedMs = now;
  m_artRunning = true;
  m_artRun = {};
  const QString folder = artFolder();
  // What is missing, looked up off the UI thread.
  quiet_(
      [folder]() -> QVariant {
        QStringList missing;
        for (const diag::CatalogueGame& game : diag::gameCatalogue()) {
          const QString id = diag::artId(game);
          if (plainArtId(id) && !missing.contains(id) && !QFileInfo::exists(folder + u'/' + id + ".jpg"))
            missing << id;
        }
        return missing;
      },
      [this, folder](const QVariant& v) { fetchArt_(v.toStringList(), folder); });
}

void Backend::artFailed_(const QString& id, const QString& why) {
  if (m_artRun.failed++ == 0)
    m_artRun.firstFailure = id + QStringLiteral(": ") + why;
}

void Backend::fetchArt_(QStringList left, const QString& folder) {
  const QUrl url(m_apiBase + QStringLiteral("/v1/gameart/") + left.value(0));
  if (!left.isEmpty() && (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http"))) {
    artFailed_(left.value(0), QStringLiteral("no usable API address"));
    left.clear();
  }
  if (left.isEmpty()) {
    // One line a run, and at information level: a cover the server does
    // not have is no error, and a failed one is tried again by a later run.
    if (m_artRun.fetched + m_artRun.missing + m_artRun.failed > 0)
      qCInfo(lcCloud, "gameart: %d fetched, %d not on the server, %d failed%s", m_artRun.fetched,
             m_artRun.missing, m_artRun.failed,
             m_artRun.failed ? qUtf8Printable(QStringLiteral(" (first: ") + m_artRun.firstFailure + u')')
                             : "");
    m_artRunning = false;
    return;
  }
  const QString id = left.takeFirst();
  QNetworkRequest req(url);
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = m_net->get(req);
  pinReply(reply, m_account ? m_account->pins() : apiPins());
  QTimer::singleShot(kArtTimeoutMs, reply, [reply] { reply->abort(); });
  auto body = std::make_shared<QByteArray>();
  auto tooLarge = std::make_shared<bool>(false);
  const auto take = [reply, body, tooLarge] {
    if (*tooLarge)
      return;
    body->append(reply->read(kMaxArtBytes + 1 - body->size()));
    if (body->size() > kMaxArtBytes ||
        reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > kMaxArtBytes) {
      *tooLarge = true;
      reply->abort();
    }
  };
  connect(reply, &QNetworkReply::metaDataChanged, this, take);
  connect(reply, &QNetworkReply::readyRead, this, take);
  connect(reply, &QNetworkReply::finished, this, [this, reply, body, tooLarge, take, id, left, folder] {
    reply->deleteLater();
    if (!*tooLarge && reply->error() == QNetworkReply::NoError)
      take();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!*tooLarge && status == 404) {
      ++m_artRun.missing;
      fetchArt_(left, folder);
      return;
    }
    if (*tooLarge || reply->error() != QNetworkReply::NoError || status != 200) {
      const QString why = *tooLarge ? QStringLiteral("body over %1 bytes").arg(kMaxArtBytes)
                          : reply->error() != QNetworkReply::NoError
                              ? reply->errorString()
                              : QStringLiteral("status %1").arg(status);
      artFailed_(id, why);
      fetchArt_(left, folder);
      return;
    }
    // Decoded and written off the UI thread; the next one after it.
    quiet_(
        [body, folder, id]() -> QVariant {
          if (QImage::fromData(*body).isNull())
            return QStringLiteral("decode failed (%1 bytes)").arg(body->size());
          QDir().mkpath(folder);
          QSaveFile out(folder + u'/' + id + QStringLiteral(".jpg"));
          if (!out.open(QIODevice::WriteOnly) || out.write(*body) != body->size() || !out.commit())
            return QStringLiteral("write failed: ") + out.errorString();
          return QString();
        },
        [this, id, left, folder](const QVariant& failure) {
          if (!failure.toString().isEmpty()) {
            artFailed_(id, failure.toString());
          } else {
            // A new cover: the game rows and the dashboard show it.
            ++m_artRun.fetched;
            m_gamesValid = false;
            emit gamesChanged();
          }
          fetchArt_(left, folder);
        });
  });
}

} // namespace tw
