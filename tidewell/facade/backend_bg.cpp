// Background work: runs on Qt's global thread pool, completes on the UI
// thread through the future watcher's queued notification. Only the
// completion touches what QML sees.
#include "backend.h"
#include "humanise.h"
#include "tidewell/core/logareas.h"

#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace tw {
namespace {

// Fallback text for any failure that is not a std::exception; bg and bgOp both use it.
const char kTryAgain[] = "Não foi possível aplicar agora. Tente de novo.";

} // namespace

void Backend::jobStarted_() {
  // m_running counts the jobs in flight. busyChanged fires only when the count goes from 0 to 1,
  // so overlapping jobs raise busy just once.
  if (m_running++ == 0)
    emit busyChanged();
}

// Must be called exactly once per jobStarted_, or the count never returns to zero.
void Backend::jobEnded_() {
  // busy stays true while any other operation still runs.
  if (--m_running == 0)
    emit busyChanged();
}

// Counts the job into busy, runs it on the global pool and calls done on this object's thread once
// it finishes. Busy is not cleared here, so each done passed in must call jobEnded_, as the
// completions in bg and bgOp do. The watcher is parented to this object and stays in m_watchers
// until its completion removes it.
void Backend::startJob_(Job job, std::function<void(const JobResult&)> done) {
  jobStarted_();
  auto* watcher = new QFutureWatcher<JobResult>(this);
  m_watchers << watcher;
  // done clears busy itself (jobEnded_), at its place in the completion.
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, done = std::move(done)] {
    m_watchers.removeOne(watcher);
    // result() does not wait here: finished has fired, so the value is ready.
    const JobResult r = watcher->future().result();
    // deleteLater, not delete: the watcher is still inside the signal emission that runs this
    // lambda.
    watcher->deleteLater();
    done(r);
  });
  watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), std::move(job)));
}

// Same watcher pattern as startJob_, but outside the busy count, with no toast. An exception from
// work becomes an invalid QVariant, so done has to treat an invalid value as a failure.
void Backend::quiet_(std::function<QVariant()> work, std::function<void(const QVariant&)> done) {
  auto* watcher = new QFutureWatcher<QVariant>(this);
  m_watchers << watcher;
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, done = std::move(done)] {
    m_watchers.removeOne(watcher);
    const QVariant v = watcher->future().result();
    watcher->deleteLater();
    done(v);
  });
  watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [work = std::move(work)] {
    try {
      return work();
    } catch (...) {
      return QVariant();
    }
  }));
}

// Both work and message run on the pool inside one try, so an exception from either one turns the
// toast into a failure.
void Backend::bg(Work work, Message message) {
  startJob_(
      [work = std::move(work), message = std::move(message)] {
        JobResult r;
        try {
          if (work)
            work();
          // When message is null, a success shows an empty toast text.
          r.message = message ? message() : QString();
        } catch (const std::exception& e) {
          r.message = QString::fromUtf8(e.what());
          r.ok = false;
        } catch (...) {
          r.message = QString::fromUtf8(kTryAgain);
          r.ok = false;
        }
        return r;
      },
      [this](const JobResult& r) {
        jobEnded_();
        emit toast(r.message, r.ok);
        emit changed();
      });
}

// kind is the result the caller expects on success. On an exception, humaniseError replaces both
// the kind and the text, and the raw text goes only to the log.
void Backend::bgOp(const QString& title, const QString& id, Work work, Message message, int kind) {
  startJob_(
      [title, kind, work = std::move(work), message = std::move(message)] {
        JobResult r;
        r.kind = kind;
        try {
          if (work)
            work();
          r.message = message ? message() : QString();
          // A success that quotes a command or a registry path says nothing to
          // the player: the operation's title does.
          if (kind == KindSuccess && looksTechnical(r.message))
            r.message = title;
        } catch (const std::exception& e) {
          const QString text = QString::fromUtf8(e.what());
          qCWarning(lcUi, "Op failed: %s: %s", qUtf8Printable(title), qUtf8Printable(text));
          const HumanisedError h = humaniseError(text);
          r.kind = h.kind;
          r.message = h.message;
        } catch (...) {
          qCWarning(lcUi, "Op failed: %s: unknown exception", qUtf8Printable(title));
          r.kind = KindFailed;
          r.message = QString::fromUtf8(kTryAgain);
        }
        // ok holds for every kind ordered before KindFailed, so this depends on the order of the
        // kind enum.
        r.ok = r.kind < KindFailed;
        return r;
      },
      [this, title, id](const JobResult& r) {
        // An empty id means the operation has no tweak to track.
        if (!id.isEmpty()) {
          // A blocked or unavailable result marks the tweak as failed. Any other result clears the
          // mark, so a later success removes an earlier failure.
          if (r.kind == KindBlocked || r.kind == KindUnavailable)
            m_failedTweaks.insert(id);
          else
            m_failedTweaks.remove(id);
          if (r.kind == KindUnavailable)
            m_unavailableTweaks.insert(id);
          else
            m_unavailableTweaks.remove(id);
        }
        // This only sets the flag; nothing in this completion clears it.
        if (r.kind == KindRestart)
          m_restartPending = true;
        // The tweak sets and the restart flag are updated before busy drops and the signals go
        // out, so handlers already read the new state.
        jobEnded_();
        emit opResult(r.kind, title, r.message);
        emit changed();
      });
}

namespace {
// Sorted, because QSet iteration order is unspecified and QML would otherwise see a changing
// order.
QVariantList sortedIds(const QSet<QString>& set) {
  QStringList ids(set.cbegin(), set.cend());
  ids.sort();
  QVariantList out;
  for (const QString& id : ids)
    out << id;
  return out;
}
} // namespace

QVariantList Backend::unavailableTweaks() const {
  return sortedIds(m_unavailableTweaks);
}

QVariantList Backend::failedTweaks() const {
  return sortedIds(m_failedTweaks);
}

} // namespace tw
