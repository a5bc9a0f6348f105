// Route pricing and route choice with hysteresis, bans and confirmations.
#include "tidewell/engine/costmatrix.h"

#include <QJsonDocument>
#include <QTest>

using namespace tw;

namespace {
// Three relays with distinct addresses and ports; routeOf maps the names A, B and C to them.
const Relay A{"10.0.0.1", 7000}, B{"10.0.0.2", 7001}, C{"10.0.0.3", 7002};
const QList<Relay> ABC{A, B, C};

LinkStats link(double rtt, double loss = 0, double jitter = 0) {
  return LinkStats{rtt, loss, jitter};
}

// "direct" gives the empty route, one name a one-relay route, two comma-separated names a
// two-relay route in that order; any name other than A or B maps to C.
Route routeOf(const QString& text) {
  if (text == "direct")
    return Route();
  QList<Relay> rs;
  for (const QString& name : text.split(','))
    rs << (name == "A" ? A : name == "B" ? B : C);
  return rs.size() == 1 ? Route(rs[0]) : Route(rs[0], rs[1]);
}
} // namespace

class TstCostMatrix : public QObject {
  Q_OBJECT
  double m_now = 0;
  // The clock lambda captures this and reads m_now on each call, so a test moves time for an
  // already built matrix by changing m_now.
  CostMatrix matrix() {
    return CostMatrix([this] { return m_now; });
  }

private slots:
  // Runs before each test function, so every test starts with the clock at 100.
  void init() { m_now = 100; }

  void scoreAndCost() {
    CostMatrix m = matrix();
    // Score is rtt plus jitter plus a loss term, which the figures here put at 200 ms per unit of
    // loss: 30 + 2 + 0.1×200 = 52; loss 1.0 makes the link infinite.
    QCOMPARE(m.score(link(30, 0.1, 2)), 30 + 2 + 20.0);
    QCOMPARE(m.score(link(30, 1.0)), kInf);
    QCOMPARE(m.routeCost(Route()), kInf); // direct unknown
    m.directRtt = 40;
    QCOMPARE(m.routeCost(Route()), 40.0);
    QCOMPARE(m.routeCost(Route(A)), kInf); // not measured
    m.clientLinks[A] = link(30, 0.4);
    // 30 + 0.4×200 = 110; adding A's target link of 5 gives 115 below.
    QCOMPARE(m.routeCost(Route(A)), 110.0); // no target link: counts 0
    m.targetLinks[A] = link(5);
    QCOMPARE(m.routeCost(Route(A)), 115.0);
    QCOMPARE(m.routeCost(Route(A, B)), kInf); // relay link unknown
    m.relayLinks[{A, B}] = link(3);
    // Client link to A (110) plus relay link A→B (3) plus B's target link, counted 0 while
    // unknown: 113.
    QCOMPARE(m.routeCost(Route(A, B)), 113.0); // B's target link unknown: 0
    m.targetLinks[B] = link(1, 1.0);
    QCOMPARE(m.routeCost(Route(A, B)), kInf);
  }

  void candidatesInOrder() {
    const QList<Route> c = CostMatrix::candidates({A, B});
    // Direct first, then each single relay in list order, then each ordered pair.
    QCOMPARE(c, (QList<Route>{Route(), Route(A), Route(B), Route(A, B), Route(B, A)}));
  }

  // A two-relay route must beat the best direct-or-one-relay route by the
  // multi-hop margin (8 ms).
  void twoRelayMargin_data() {
    QTest::addColumn<double>("direct");
    QTest::addColumn<QString>("best");
    // A,B costs 10 + 30 = 40, Route(A) 110 and Route(B) is infinite, so the best one-hop-or-less
    // is direct: 48 − 8 = 40 keeps the pair (a tie passes), while 47.9 − 8 = 39.9 drops it.
    QTest::newRow("best1 48: two-relay kept") << 48.0 << "A,B";
    QTest::newRow("best1 47.9: two-relay dropped") << 47.9 << "direct";
  }
  void twoRelayMargin() {
    QFETCH(double, direct);
    CostMatrix m = matrix();
    m.directRtt = direct;
    m.clientLinks[A] = link(10);
    m.targetLinks[A] = link(100); // A cannot reach the server well itself
    m.relayLinks[{A, B}] = link(30);
    const QList<Route> ranked = m.rankRoutes({A, B});
    const QString got = ranked.first() == Route(A, B) ? QString("A,B") : ranked.first().toString();
    QTEST(got, "best");
  }

  // Each row: starting route, client-link rtts of A, B, C (negative: not
  // measured), direct rtt, bans, then the route after each evaluation.
  void chooseRoute_data() {
    QTest::addColumn<QString>("current");
    QTest::addColumn<QList<double>>("clients");
    QTest::addColumn<double>("direct");
    QTest::addColumn<QStringList>("banned");
    QTest::addColumn<QStringList>("after");
    const double inf = kInf;
    QTest::newRow("4 ms better: no switch")
        << "A" << QList<double>{50, 46, -1} << inf << QStringList{} << QStringList{"A", "A", "A"};
    QTest::newRow("6 ms better twice: switch at the second")
        << "A" << QList<double>{50, 44, -1} << inf << QStringList{} << QStringList{"A", "B", "B"};
    QTest::newRow("direct cheaper than current relay: at once")
        << "A" << QList<double>{60, 70, -1} << 55.0 << QStringList{} << QStringList{"direct"};
    QTest::newRow("unknown direct, one relay answers: at once")
        << "direct" << QList<double>{30, -1, -1} << inf << QStringList{} << QStringList{"A"};
    QTest::newRow("banned current: at once")
        << "A" << QList<double>{20, 40, -1} << inf << QStringList{"A"} << QStringList{"B"};
    // With every relay banned the bans are lifted, and A (30) beats B (40).
    QTest::newRow("all banned: bans lifted")
        << "direct" << QList<double>{30, 40, -1} << inf << QStringList{"A", "B", "C"} << QStringList{"A"};
    QTest::newRow("nothing finite: unchanged")
        << "direct" << QList<double>{-1, -1, -1} << inf << QStringList{} << QStringList{"direct"};
    QTest::newRow("best is current") << "B" << QList<double>{50, 20, -1} << 60.0 << QStringList{}
                                     << QStringList{"B", "B"};
  }
  void chooseRoute() {
    QFETCH(QString, current);
    QFETCH(QList<double>, clients);
    QFETCH(double, direct);
    QFETCH(QStringList, banned);
    QFETCH(QStringList, after);
    CostMatrix m = matrix();
    m.current = routeOf(current);
    m.directRtt = direct;
    for (int i = 0; i < 3; ++i)
      if (clients[i] >= 0)
        m.clientLinks[ABC[i]] = link(clients[i]);
    for (const QString& b : banned)
      m.banRelay(routeOf(b).relays().first());
    // Each entry of after is the route expected after one more chooseRoute call, so three entries
    // check three consecutive evaluations.
    for (const QString& expected : after) {
      m.chooseRoute(ABC);
      QCOMPARE(m.current.toString(), routeOf(expected).toString());
    }
  }

  void anotherWinnerRestartsTheStreak() {
    CostMatrix m = matrix();
    m.current = Route(A);
    m.clientLinks[A] = link(50);
    m.clientLinks[B] = link(44);
    m.chooseRoute(ABC);
    // streak counts consecutive evaluations the same challenger has won; a different winner
    // restarts it at 1, and switching resets it to 0.
    QCOMPARE(m.streak, 1);
    m.clientLinks[B] = link(90);
    m.clientLinks[C] = link(44);
    m.chooseRoute(ABC);
    QCOMPARE(m.streak, 1); // C wins now: counting starts again
    QCOMPARE(m.current, Route(A));
    m.chooseRoute(ABC);
    QCOMPARE(m.current, Route(C));
    QCOMPARE(m.streak, 0);
  }

  void bansExpireOnTheMatrixClock() {
    CostMatrix m = matrix();
    m.clientLinks[A] = link(10);
    m.clientLinks[B] = link(40);
    m.banRelay(A);
    // A ban lasts 30 s on the matrix clock: at 29.9 s A is still excluded and B ranks first; at
    // 30.0 s A returns and the expired ban is removed.
    m_now += 29.9;
    QCOMPARE(m.rankUsable(ABC).first(), Route(B));
    m_now += 0.1;
    QCOMPARE(m.rankUsable(ABC).first(), Route(A));
    QVERIFY(m.bans.empty());
  }

  void importServerMatrix() {
    CostMatrix m = matrix();
    const QHash<QString, int> ids{{"10.0.0.1:7000", 1}, {"10.0.0.2:7001", 2}, {"10.0.0.3:7002", 3}};
    // Keys are relay ids looked up in ids: "3" with no figures imports as infinite rtt and loss
    // 1.0, a missing loss reads as 0, and id 9 and "x" are unknown and skipped.
    const QJsonObject dir = QJsonDocument::fromJson(R"({
      "1": {"2": {"rtt": 12.5, "loss": 0.1}, "3": {}, "9": {"rtt": 1}},
      "2": {"1": {"rtt": 13}},
      "x": {"1": {"rtt": 1}}
    })")
                                .object();
    tw::importServerMatrix(m, dir, ids);
    QCOMPARE((m.relayLinks[{A, B}]), link(12.5, 0.1));
    QCOMPARE((m.relayLinks[{A, C}]), link(kInf, 1.0));
    QCOMPARE((m.relayLinks[{B, A}]), link(13, 0));
    QCOMPARE(m.relayLinks.size(), size_t(3)); // unknown ids skipped

    CostMatrix untouched = matrix();
    // An empty id map or an empty directory imports nothing.
    tw::importServerMatrix(untouched, dir, {});
    tw::importServerMatrix(untouched, {}, ids);
    QVERIFY(untouched.relayLinks.empty());
  }
};

QTEST_GUILESS_MAIN(TstCostMatrix)
#include "tst_costmatrix.moc"
