#include "maplistmodel.h"

#include <QSet>

namespace tw {

MapListModel::MapListModel(QString keyMember, QObject* parent)
    : QAbstractListModel(parent), m_keyMember(std::move(keyMember)) {}

QString MapListModel::keyOf_(const QVariantMap& row) const {
  return row.value(m_keyMember).toString();
}

int MapListModel::findKey_(const QString& key, int from) const {
  for (int i = from; i < m_rows.size(); ++i)
    if (keyOf_(m_rows.at(i)) == key)
      return i;
  return -1;
}

void MapListModel::setItems(const QVariantList& items) {
  QList<QVariantMap> next;
  next.reserve(items.size());
  QSet<QString> nextKeys;
  for (const QVariant& v : items) {
    QVariantMap row = v.toMap();
    // A repeated key cannot be followed row by row: the rest of the list is
    // taken as it comes.
    if (nextKeys.contains(keyOf_(row))) {
      beginResetModel();
      m_rows.clear();
      for (const QVariant& item : items)
        m_rows << item.toMap();
      endResetModel();
      emit countChanged();
      return;
    }
    nextKeys.insert(keyOf_(row));
    next << std::move(row);
  }
  const int before = int(m_rows.size());

  // Rows whose key is gone, from the end so the indexes stay valid.
  for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
    if (nextKeys.contains(keyOf_(m_rows.at(i))))
      continue;
    beginRemoveRows({}, i, i);
    m_rows.removeAt(i);
    endRemoveRows();
  }
  // Then position by position: the row is already there, further down
  // (moved up), or new.
  for (int i = 0; i < next.size(); ++i) {
    const QVariantMap& want = next.at(i);
    const QString key = keyOf_(want);
    const int at = i < m_rows.size() && keyOf_(m_rows.at(i)) == key ? i : findKey_(key, i);
    if (at < 0) {
      beginInsertRows({}, i, i);
      m_rows.insert(i, want);
      endInsertRows();
      continue;
    }
    if (at != i) {
      beginMoveRows({}, at, at, {}, i);
      m_rows.move(at, i);
      endMoveRows();
    }
    if (m_rows.at(i) != want) {
      m_rows[i] = want;
      emit dataChanged(index(i), index(i), {EntryRole});
    }
  }
  // Rows left past the end (only after a list with repeated keys).
  if (m_rows.size() > next.size()) {
    beginRemoveRows({}, int(next.size()), int(m_rows.size()) - 1);
    m_rows.resize(next.size());
    endRemoveRows();
  }
  if (m_rows.size() != before)
    emit countChanged();
}

int MapListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant MapListModel::data(const QModelIndex& index, int role) const {
  if (role != EntryRole ||
      !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  return m_rows.at(index.row());
}

QHash<int, QByteArray> MapListModel::roleNames() const {
  return {{EntryRole, "entry"}};
}

} // namespace tw
