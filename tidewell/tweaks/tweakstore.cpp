/*
 * Keeps one live store per absolute file path and persists every change to the tweak records at
 * once. shared() holds weak pointers keyed by path, so every caller for one file gets the same
 * object while any holder keeps it alive; a fresh one is built only after the last holder lets go.
 * The constructor loads the JSON object a single time. After that, set and remove change the
 * in-memory object and rewrite the whole file through save_, all under m_mutex, so saves never
 * interleave.
 */
#include "tweakstore.h"

#include "tidewell/core/datadir.h"
#include "tidewell/core/jsonfile.h"
#include "tidewell/core/logareas.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>

#include <algorithm>

namespace tw {

QString TweakStore::defaultPath() {
  return dataDir() + QStringLiteral("/tweaks_state.json");
}

std::shared_ptr<TweakStore> TweakStore::shared(const QString& path) {
  static QMutex registryMutex;
  static QHash<QString, std::weak_ptr<TweakStore>> stores;
  // An empty path means the default file; making it absolute lets "a.json" and "./a.json" share
  // one entry.
  const QString wanted = QFileInfo(path.isEmpty() ? defaultPath() : path).absoluteFilePath();
  QMutexLocker lock(&registryMutex);
  // lock() fails once every holder has released the store; the expired entry is then overwritten
  // by insert below.
  if (std::shared_ptr<TweakStore> existing = stores.value(wanted).lock())
    return existing;
  auto store = std::make_shared<TweakStore>(wanted);
  stores.insert(wanted, store);
  return store;
}

TweakStore::TweakStore(const QString& path) : m_path(path) {
  // A missing file silently starts empty; any other non-Ok status warns and also starts empty.
  const JsonRead read = readJsonObject(m_path);
  if (read.status == JsonReadStatus::Ok)
    m_state = read.object;
  else if (read.status != JsonReadStatus::Missing)
    qCWarning(lcTweaks, "%s was unreadable and is kept as .bad; starting with no recorded tweak",
              qUtf8Printable(m_path));
}

bool TweakStore::contains(const QString& key) const {
  QMutexLocker lock(&m_mutex);
  return m_state.contains(key);
}

QJsonValue TweakStore::value(const QString& key) const {
  QMutexLocker lock(&m_mutex);
  return m_state.value(key);
}

QStringList TweakStore::keys() const {
  QMutexLocker lock(&m_mutex);
  QStringList out = m_state.keys();
  std::sort(out.begin(), out.end());
  return out;
}

bool TweakStore::set(const QString& key, const QJsonValue& value, QString* reason) {
  QMutexLocker lock(&m_mutex);
  m_state.insert(key, value);
  // The insert stays in memory even when the save fails.
  return save_(reason);
}

bool TweakStore::remove(const QString& key, QString* reason) {
  QMutexLocker lock(&m_mutex);
  if (!m_state.contains(key))
    return true; // nothing changed: the file is not rewritten
  m_state.remove(key);
  return save_(reason);
}

bool TweakStore::save_(QString* reason) {
  // Creates the data folder on the first save.
  QDir().mkpath(QFileInfo(m_path).absolutePath());
  if (writeJsonFile(m_path, QJsonDocument(m_state), QJsonDocument::Indented, reason))
    return true;
  qCWarning(lcTweaks, "could not save %s", qUtf8Printable(m_path));
  return false;
}

} // namespace tw
