// The flow's fixed stores of sequence numbers: which numbers count as
// already delivered, and which payloads can still be repaired.
#include "tidewell/engine/seqwindow.h"

#include <QTest>

using namespace tw;

class TstSeqWindow : public QObject {
  Q_OBJECT

private slots:
  void recentNumbersKeepTheLastOnes() {
    RecentNumbers<8> seen;
    for (std::uint32_t n : {5u, 3u, 9u, 4u})
      seen.insert(n);
    QVERIFY(seen.contains(3) && seen.contains(9));
    QVERIFY(!seen.contains(6));
    for (std::uint32_t n = 10; n < 14; ++n) // eight in all now
      seen.insert(n);
    QVERIFY(seen.contains(5));
    seen.insert(14); // the first one received is forgotten, in arrival order
    QVERIFY(!seen.contains(5));
    QVERIFY(seen.contains(3) && seen.contains(14));
    // The next one forgets 3, the oldest now, whose slot the new number
    // (a multiple of two capacities away) then takes.
    seen.insert(3 + 16 * 1000);
    QVERIFY(!seen.contains(3));
    QVERIFY(seen.contains(3 + 16 * 1000) && seen.contains(9));
    seen.clear();
    QVERIFY(!seen.contains(14));
  }

  void numbersAcrossTheWrap() {
    RecentNumbers<4096> seen;
    for (std::uint32_t n = 0xfffffff0u; n != 0x10u; ++n)
      seen.insert(n);
    QVERIFY(seen.contains(0xffffffffu) && seen.contains(0) && seen.contains(0xf));
    QVERIFY(!seen.contains(0x10));
  }

  void sentRingKeepsTheLastPayloads() {
    SentRing<4> sent;
    for (std::uint32_t n = 1; n <= 6; ++n)
      sent.put(n, QByteArray::number(n));
    QVERIFY(!sent.find(1) && !sent.find(2)); // overwritten
    QCOMPARE(*sent.find(3), QByteArray("3"));
    QCOMPARE(*sent.find(6), QByteArray("6"));
    QVERIFY(!sent.find(7) && !sent.find(0));
  }
};

QTEST_GUILESS_MAIN(TstSeqWindow)
#include "tst_seqwindow.moc"
