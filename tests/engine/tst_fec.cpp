// Loss protection's code: what a receiver rebuilds from the datagrams that
// arrived and the group's repairs, and what it refuses.
#include "tidewell/engine/fec.h"

#include <QTest>

#include <map>
#include <vector>

using namespace tw;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Contents depend on both seq and index, so every datagram differs and a rebuilt one can be
// compared byte for byte; the uint8_t cast wraps mod 256, e.g. seq 10, i 0 gives 311, stored as
// 55.
Bytes datagram(std::uint32_t seq, std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i)
    b[i] = std::uint8_t(seq * 31 + i * 7 + 1);
  return b;
}

// One encoded group: the datagrams as sent, keyed by number, and the repairs in the order the
// encoder numbered them.
struct Group {
  std::map<std::uint32_t, Bytes> data;
  std::vector<Bytes> repairs;
};

// Adds the sizes as consecutive numbers from first, then copies each repair into owned bytes so
// the group outlives the encoder.
Group encodeGroup(std::uint32_t first, const std::vector<std::size_t>& sizes) {
  fec::Encoder e(fec::kMaxData);
  Group g;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::uint32_t seq = first + std::uint32_t(i);
    g.data[seq] = datagram(seq, sizes[i]);
    e.add(seq, g.data[seq]);
  }
  // close() returns how many repairs the group got, parityFor(k) for k datagrams (checked at 144).
  const int m = e.close();
  for (int i = 0; i < m; ++i)
    g.repairs.emplace_back(e.repair(i).begin(), e.repair(i).end());
  return g;
}

// Called after each input to take what that input made decodable; keyed by number, so a datagram
// reported again overwrites its entry instead of adding one.
void collect(const fec::Decoder& d, std::map<std::uint32_t, Bytes>& out) {
  for (int i = 0; i < d.recoveredCount(); ++i)
    out[d.recoveredSeq(i)] = Bytes(d.recoveredPayload(i).begin(), d.recoveredPayload(i).end());
}

} // namespace

class TstFec : public QObject {
  Q_OBJECT

private slots:
  // For every group size from 1 to kMaxData there is at least one repair and never more repairs
  // than datagrams.
  void parityStaysUnderTheDatagrams() {
    for (int k = 1; k <= fec::kMaxData; ++k) {
      QVERIFY(fec::parityFor(k) >= 1);
      QVERIFY(fec::parityFor(k) <= k);
    }
  }

  // Any pattern of no more losses than repairs that arrived is rebuilt,
  // whichever order datagrams and repairs come in.
  void rebuildsWhatWasLost_data() {
    QTest::addColumn<quint32>("first");
    QTest::addColumn<std::vector<std::size_t>>("sizes");
    QTest::addColumn<std::vector<int>>("lostData");
    QTest::addColumn<std::vector<int>>("lostRepairs");
    QTest::addColumn<bool>("repairsFirst");
    QTest::addColumn<bool>("rebuilt");
    using S = std::vector<std::size_t>;
    using I = std::vector<int>;
    // Columns hold the first number, the datagram sizes, the indexes of lost datagrams and
    // repairs, whether repairs arrive first, and whether all losses must be rebuilt. A group of 4
    // gets 3 repairs, so losing 3 datagrams rebuilds and losing 4 does not. Losing 2 datagrams and
    // 2 repairs leaves 1 repair for 2 losses, so nothing is rebuilt.
    QTest::newRow("one datagram, lost") << 10u << S{40} << I{0} << I{} << false << true;
    QTest::newRow("four, three lost") << 10u << S{20, 20, 20, 20} << I{0, 2, 3} << I{} << false << true;
    QTest::newRow("four, two lost and a repair")
        << 10u << S{20, 33, 7, 20} << I{1, 2} << I{0} << false << true;
    QTest::newRow("four, repairs before data") << 10u << S{20, 20, 20, 20} << I{3} << I{} << true << true;
    QTest::newRow("eight, six lost") << 10u << S{9, 100, 1400, 0, 5, 60, 61, 62} << I{0, 1, 2, 3, 4, 7} << I{}
                                     << false << true;
    QTest::newRow("empty and largest") << 10u << S{0, 1400} << I{0, 1} << I{} << false << true;
    QTest::newRow("across the wrap") << 0xfffffffeu << S{8, 8, 8, 8} << I{1, 2} << I{} << false << true;
    QTest::newRow("four, four lost: too many")
        << 10u << S{20, 20, 20, 20} << I{0, 1, 2, 3} << I{} << false << false;
    QTest::newRow("four, two lost, two repairs lost")
        << 10u << S{20, 20, 20, 20} << I{0, 1} << I{0, 1} << false << false;
  }
  void rebuildsWhatWasLost() {
    QFETCH(quint32, first);
    QFETCH(std::vector<std::size_t>, sizes);
    QFETCH(std::vector<int>, lostData);
    QFETCH(std::vector<int>, lostRepairs);
    QFETCH(bool, repairsFirst);
    QFETCH(bool, rebuilt);
    const Group g = encodeGroup(first, sizes);
    const auto lost = [](const std::vector<int>& list, int i) {
      return std::find(list.begin(), list.end(), i) != list.end();
    };
    fec::Decoder d;
    std::map<std::uint32_t, Bytes> out;
    const auto sendData = [&] {
      for (int i = 0; i < int(sizes.size()); ++i) {
        if (lost(lostData, i))
          continue;
        const std::uint32_t seq = first + std::uint32_t(i);
        d.data(seq, g.data.at(seq));
        collect(d, out);
      }
    };
    const auto sendRepairs = [&] {
      for (int i = 0; i < int(g.repairs.size()); ++i) {
        if (lost(lostRepairs, i))
          continue;
        // Each repair of the group is accepted even when it cannot decode yet, including in the
        // rows that end unrebuilt.
        QVERIFY(d.repair(g.repairs[std::size_t(i)]));
        collect(d, out);
      }
    };
    if (repairsFirst) {
      sendRepairs();
      sendData();
    } else {
      sendData();
      sendRepairs();
    }
    // Too many losses give no partial result: not a single datagram may be reported.
    if (!rebuilt) {
      QVERIFY(out.empty());
      return;
    }
    // Every lost datagram, and with repairs first also those not yet
    // there when the group became decodable, exactly as sent.
    for (const int i : lostData)
      QVERIFY(out.count(first + std::uint32_t(i)));
    // Every reported datagram, including one that also arrived, must equal what was sent.
    for (const auto& [seq, bytes] : out)
      QVERIFY(bytes == g.data.at(seq));
  }

  void encoderGroupsConsecutiveNumbers() {
    fec::Encoder e(4);
    const Bytes b = datagram(1, 10);
    e.add(7, b);
    // follows(n) holds only for the number right after the last one added.
    QVERIFY(e.follows(8));
    QVERIFY(!e.follows(9));
    e.add(9, b); // not the next number: refused, the caller closes first
    for (std::uint32_t s = 8; s <= 10; ++s)
      e.add(s, b);
    // 7, 8, 9 and 10 make four datagrams, the encoder's capacity.
    QVERIFY(e.full());
    QCOMPARE(e.close(), fec::parityFor(4));
    // Closing empties the encoder for the next group.
    QVERIFY(e.empty());
    const auto r = e.repair(2);
    // The repair is the header plus a 12-byte fragment for this group of 10-byte datagrams.
    QCOMPARE(r.size(), fec::kHeaderSize + 12);
    // Header bytes: the group's first number 7 in four big-endian bytes, then k 4, m 3 and repair
    // index 2.
    QCOMPARE(Bytes(r.begin(), r.begin() + 7), (Bytes{0, 0, 0, 7, 4, 3, 2}));
    QVERIFY(!fec::protects(fec::kMaxPayload + 1));
    e.add(20, datagram(20, fec::kMaxPayload + 1)); // too large to protect: left out
    QVERIFY(e.empty());
  }

  // Each row breaks one header rule, using the layout checked at 148: byte 4 is k, byte 5 is m,
  // byte 6 is the index.
  void refusesMalformedRepairs_data() {
    QTest::addColumn<Bytes>("repair");
    QTest::newRow("shorter than a header") << Bytes{0, 0, 0, 1, 1, 1};
    QTest::newRow("no fragment") << Bytes{0, 0, 0, 1, 1, 1, 0, 0};
    QTest::newRow("k zero") << Bytes{0, 0, 0, 1, 0, 1, 0, 0, 0};
    QTest::newRow("k too large") << Bytes{0, 0, 0, 1, 9, 1, 0, 0, 0};
    QTest::newRow("m zero") << Bytes{0, 0, 0, 1, 2, 0, 0, 0, 0};
    QTest::newRow("m too large") << Bytes{0, 0, 0, 1, 2, 9, 0, 0, 0};
    // With m 2, index 2 is refused, so indexes run from 0 below m.
    QTest::newRow("index out of range") << Bytes{0, 0, 0, 1, 2, 2, 2, 0, 0};
    Bytes huge{0, 0, 0, 1, 1, 1, 0};
    huge.resize(fec::kHeaderSize + fec::kMaxPayload + 3);
    QTest::newRow("fragment too long") << huge;
  }
  void refusesMalformedRepairs() {
    QFETCH(Bytes, repair);
    fec::Decoder d;
    QVERIFY(!d.repair(repair));
    // A refused repair leaves nothing recovered.
    QCOMPARE(d.recoveredCount(), 0);
  }

  // Repairs that do not belong with the datagrams rebuild nothing.
  void rebuildsNothingFromForeignRepairs() {
    const Group g = encodeGroup(100, {20, 20, 20, 20});
    fec::Decoder d;
    d.data(100, g.data.at(100));
    d.data(101, g.data.at(101));
    // Same group number, other k: disagrees with the first repair.
    Bytes other = g.repairs[0];
    QVERIFY(d.repair(g.repairs[0]));
    // Byte 4 is k: the same group now claims 3 datagrams, and the decoder, holding the first
    // repair's k of 4, refuses it.
    other[4] = 3;
    QVERIFY(!d.repair(other));

    // Datagrams longer than the group's fragments: not this code.
    fec::Decoder d2;
    // A 300-byte datagram cannot fit the group's fragments, so even with three of four present and
    // one repair, nothing is rebuilt.
    d2.data(100, datagram(100, 300));
    d2.data(101, g.data.at(101));
    d2.data(102, g.data.at(102));
    QVERIFY(d2.repair(g.repairs[0]));
    QCOMPARE(d2.recoveredCount(), 0);

    // A repair of other datagrams: the rebuilt length or padding is wrong.
    const Group stranger = encodeGroup(100, {3, 3, 3, 3});
    fec::Decoder d3;
    // Sizes alternate 4, 3, 4 for numbers 101 to 103, unlike stranger's 3-byte datagrams.
    for (std::uint32_t s = 101; s <= 103; ++s)
      d3.data(s, datagram(s, 3 + s % 2)); // not stranger's contents
    bool any = false;
    for (const Bytes& r : stranger.repairs) {
      // The result is ignored; the only check is that no rebuilt payload equals stranger's
      // datagram 100.
      d3.repair(r);
      for (int i = 0; i < d3.recoveredCount(); ++i)
        any = any ||
              Bytes(d3.recoveredPayload(i).begin(), d3.recoveredPayload(i).end()) == stranger.data.at(100);
    }
    QVERIFY(!any);
  }

  // Many groups waiting for data at once: the oldest are let go, the
  // newest still rebuild.
  void manyOpenGroups() {
    fec::Decoder d;
    std::vector<Group> groups;
    // Numbers step by 4, so the groups never overlap, and each group gets only its first repair,
    // leaving all of them waiting for data at once.
    for (int i = 0; i < 3 * fec::Decoder::kGroups; ++i)
      groups.push_back(encodeGroup(std::uint32_t(1000 + 4 * i), {16, 16, 16, 16}));
    for (const Group& g : groups)
      QVERIFY(d.repair(g.repairs[0]));
    const Group& last = groups.back();
    std::map<std::uint32_t, Bytes> out;
    auto it = last.data.begin();
    // Three of the last group's datagrams plus its one repair are enough to rebuild the fourth.
    for (int i = 0; i < 3; ++i, ++it) {
      d.data(it->first, it->second);
      collect(d, out);
    }
    // Exactly one recovery: the last group's highest number, the datagram never sent.
    QCOMPARE(out.size(), std::size_t(1));
    QVERIFY(out.begin()->second == last.data.rbegin()->second);
  }
};

// Runs the test slots without a GUI application.
QTEST_GUILESS_MAIN(TstFec)
#include "tst_fec.moc"
