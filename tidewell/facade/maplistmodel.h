#pragma once
#include <QAbstractListModel>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace tw {

// A list of maps (one per row) for a QML view. Each row is one role,
// "entry", holding the whole map. `setItems` brings the model to a new list
// with the smallest changes it can find by each row's key member: rows that
// stay are updated in place (only when they differ), new ones inserted,
// gone ones removed, moved ones moved — so a view keeps its delegates and
// redraws only what changed.
class MapListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
  static constexpr int EntryRole = Qt::UserRole + 1;

  explicit MapListModel(QString keyMember, QObject* parent = nullptr);

  void setItems(const QVariantList& items);
  const QList<QVariantMap>& items() const { return m_rows; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

signals:
  void countChanged();

private:
  QString keyOf_(const QVariantMap& row) const;
  int findKey_(const QString& key, int from) const;

  QString m_keyMember;
  QList<QVariantMap> m_rows;
};

} // namespace tw
