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
  if (m_artRunning || (m_artStartedMs != 0 && now - m_artStartedMs < kArtRerunMs))
    return;
  m_artStartedMs = now;
  m_artRunning = true;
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

void Backend::fetchArt_(QStringList left, const QString& folder) {
  if (left.isEmpty()) {
    m_artRunning = false;
    return;
  }
  const QString id = left.takeFirst();
  const QUrl url(m_apiBase + QStringLiteral("/v1/gameart/") + id);
  if (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http")) {
    qCWarning(lcCloud, "gameart %s fetch failed: %s", qUtf8Printable(id), "no usable API address");
    m_artRunning = false;
    return;
  }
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
    if (*tooLarge || reply->error() != QNetworkReply::NoError || status != 200) {
      const QString why = *tooLarge ? QStringLiteral("body over %1 bytes").arg(kMaxArtBytes)
                          : reply->error() != QNetworkReply::NoError
                              ? reply->errorString()
                              : QStringLiteral("status %1").arg(status);
      qCWarning(lcCloud, "gameart %s fetch failed: %s", qUtf8Printable(id), qUtf8Printable(why));
      fetchArt_(left, folder);
      return;
    }
    // Decoded and written off the UI thread; the next one after it.
    quiet_(
        [id, body, folder]() -> QVariant {
          if (QImage::fromData(*body).isNull()) {
            qCWarning(lcCloud, "gameart %s decode failed (%d bytes)", qUtf8Printable(id), int(body->size()));
            return false;
          }
          QDir().mkpath(folder);
          QSaveFile out(folder + u'/' + id + QStringLiteral(".jpg"));
          if (!out.open(QIODevice::WriteOnly) || out.write(*body) != body->size() || !out.commit()) {
            qCWarning(lcCloud, "gameart %s write failed: %s", qUtf8Printable(id),
                      qUtf8Printable(out.errorString()));
            return false;
          }
          return true;
        },
        [this, left, folder](const QVariant& written) {
          // A new cover: the game rows and the dashboard show it.
          if (written.toBool()) {
            m_gamesValid = false;
            emit gamesChanged();
          }
          fetchArt_(left, folder);
        });
  });
}

} // namespace tw
