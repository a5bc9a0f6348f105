#pragma once
// What every applied PC tweak recorded so it can be undone, kept in
// "tweaks_state.json" in the data folder: one JSON object, key = the tweak's
// state key, value = its record. A tweak is on exactly while its key is
// present. Applied tweaks survive restarts of the program and of the PC.
//
// One store per file per process: every user asks for the shared one, so
// two users can never overwrite each other's records. Reads and writes are
// guarded by a mutex; every change is saved at once, atomically. An
// unreadable file is kept as "tweaks_state.json.bad" before the store starts
// empty.
#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>

namespace tw {

class TweakStore {
public:
  // The store of this file (default: the data folder's), made on first use.
  static std::shared_ptr<TweakStore> shared(const QString& path = QString());
  static QString defaultPath();

  QString path() const { return m_path; }
  bool contains(const QString& key) const;
  QJsonValue value(const QString& key) const;
  QStringList keys() const; // sorted
  // Change and save. False when the file could not be written (the change
  // stays in memory; `reason` says why in Portuguese).
  bool set(const QString& key, const QJsonValue& value, QString* reason = nullptr);
  bool remove(const QString& key, QString* reason = nullptr);

  // Held by a tweak operation from its check to its record, so two
  // operations never interleave (the engine's shaper and the window's
  // workers both use the store).
  QMutex& operationLock() { return m_operation; }

  explicit TweakStore(const QString& path); // use shared()

private:
  bool save_(QString* reason); // m_mutex held

  const QString m_path;
  mutable QMutex m_mutex;
  QMutex m_operation;
  QJsonObject m_state;
};

} // namespace tw
