/*
 * Checks that MapListModel turns a new list into fine-grained row signals, matching rows by their
 * "k" field. rows() builds lists from short strings. Mirror rebuilds a copy of the list only from
 * the model's insert, remove, move, change and reset signals. followsTheList then compares that
 * copy with the target list and counts dataChanged and countChanged emissions, while
 * exposesEachRowAsEntry checks the single entry role.
 */
#include "tidewell/facade/maplistmodel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

using namespace tw;

namespace {

// "a1 b2" → [{k:a, v:1}, {k:b, v:2}]
QVariantList rows(const QString& keysAndValues) {
  QVariantList out;
  // Each space-separated item gives a one-letter key and the integer after it, so "b25" becomes
  // {k:b, v:25}. A tail that is not a number gives v 0 through toInt.
  for (const QString& item : keysAndValues.split(u' ', Qt::SkipEmptyParts))
    out << QVariantMap{{"k", item.left(1)}, {"v", item.mid(1).toInt()}};
  return out;
}

// A view's copy of the rows, kept only from the model's signals.
struct Mirror {
  QVariantList rows;
  int resets = 0;
  explicit Mirror(MapListModel& m) {
    // Rows are read from the model when each signal arrives, so the copy holds the model's state
    // after the change.
    auto at = [&m](int r) { return m.data(m.index(r), MapListModel::EntryRole); };
    QObject::connect(&m, &QAbstractItemModel::rowsInserted,
                     [this, at](const QModelIndex&, int first, int last) {
                       for (int r = first; r <= last; ++r)
                         rows.insert(r, at(r));
                     });
    QObject::connect(&m, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int first, int last) {
      // The signal's range is inclusive, so first..last is converted to a count with last - first
      // + 1.
      rows.remove(first, last - first + 1);
    });
    QObject::connect(&m, &QAbstractItemModel::rowsMoved,
                     [this](const QModelIndex&, int from, int, const QModelIndex&, int to) {
                       // The destination in rowsMoved is an index from before the move, so when
                       // moving down it counts the moved row itself. For example, moving row 0 of
                       // "a b c d" to destination 4 lands it at 3.
                       rows.move(from, to > from ? to - 1 : to);
                     });
    QObject::connect(&m, &QAbstractItemModel::dataChanged,
                     [this, at](const QModelIndex& a, const QModelIndex& b) {
                       for (int r = a.row(); r <= b.row(); ++r)
                         rows[r] = at(r);
                     });
    QObject::connect(&m, &QAbstractItemModel::modelReset, [this, &m, at] {
      ++resets;
      // A reset rebuilds the copy from scratch. resets counts these so a test can tell a reset
      // apart from incremental signals.
      rows.clear();
      for (int r = 0; r < m.rowCount(); ++r)
        rows << at(r);
    });
  }
};

} // namespace

class TstMapListModel : public QObject {
  Q_OBJECT
private slots:
  // From one list to another, a view that applies only the model's signals
  // ends with the new list; rows are changed only where they differ, and
  // nothing is reset unless keys repeat.
  void followsTheList_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    // changedRows counts dataChanged emissions and is checked only when no reset is expected.
    QTest::addColumn<int>("changedRows");
    QTest::addColumn<bool>("reset");
    QTest::newRow("same") << "a1 b2 c3"
                          << "a1 b2 c3" << 0 << false;
    QTest::newRow("one value") << "a1 b2 c3"
                               << "a1 b5 c3" << 1 << false;
    QTest::newRow("insert middle") << "a1 c3"
                                   << "a1 b2 c3" << 0 << false;
    QTest::newRow("remove ends") << "a1 b2 c3 d4"
                                 << "b2 c3" << 0 << false;
    QTest::newRow("move up") << "a1 b2 c3 d4"
                             << "d4 a1 b2 c3" << 0 << false;
    QTest::newRow("move down") << "a1 b2 c3 d4"
                               << "b2 c3 d4 a1" << 0 << false;
    // Keys are matched across the lists, so only c, whose value goes from 3 to 9, gives a
    // dataChanged; a and b are only moved.
    QTest::newRow("reverse and change") << "a1 b2 c3"
                                        << "c9 b2 a1" << 1 << false;
    // No key is shared, so rows are removed and inserted rather than changed, and dataChanged is
    // never emitted.
    QTest::newRow("all new") << "a1 b2"
                             << "x1 y2 z3" << 0 << false;
    QTest::newRow("to empty") << "a1 b2"
                              << "" << 0 << false;
    QTest::newRow("from empty") << ""
                                << "a1 b2" << 0 << false;
    // A key appearing twice in the new list is expected to force a reset. The next row expects
    // that leaving such a list needs none.
    QTest::newRow("repeated key") << "a1 b2"
                                  << "a1 a2 b2" << 0 << true;
    QTest::newRow("after repeated key") << "a1 a2 b2"
                                        << "a1 b2" << 0 << false;
  }
  void followsTheList() {
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(int, changedRows);
    QFETCH(bool, reset);
    MapListModel model(QStringLiteral("k"));
    // The tester checks the model's consistency around every signal it emits and reports failures
    // through QtTest.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setItems(rows(from));
    // The mirror is built after the first setItems and seeded by hand, so only the transition to
    // the new list reaches it.
    Mirror view(model);
    view.rows = rows(from);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy count(&model, &MapListModel::countChanged);
    model.setItems(rows(to));
    QCOMPARE(view.rows, rows(to));
    QCOMPARE(model.rowCount(), int(rows(to).size()));
    // The rows compare equal either way; resets tells whether they got there through a reset.
    QCOMPARE(view.resets > 0, reset);
    if (!reset)
      QCOMPARE(int(changed.size()), changedRows);
    // countChanged is expected exactly once when the size changes or a reset happens, and never
    // otherwise. For example, "a1 b2" to "x1 y2 z3" gives one emission and "same" gives none.
    QCOMPARE(int(count.size()), rows(from).size() == rows(to).size() && !reset ? 0 : 1);
  }

  void exposesEachRowAsEntry() {
    MapListModel model(QStringLiteral("k"));
    model.setItems(rows("a1"));
    QCOMPARE(model.roleNames().value(MapListModel::EntryRole), QByteArray("entry"));
    QCOMPARE(model.data(model.index(0), MapListModel::EntryRole).toMap().value("v").toInt(), 1);
    // Only the entry role carries data: DisplayRole and an out-of-range row both give an invalid
    // QVariant.
    QVERIFY(!model.data(model.index(0), Qt::DisplayRole).isValid());
    QVERIFY(!model.data(model.index(5), MapListModel::EntryRole).isValid());
  }
};

QTEST_GUILESS_MAIN(TstMapListModel)
#include "tst_maplistmodel.moc"
