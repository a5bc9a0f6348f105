// Self-test of the in-memory diversion that the capture's tests use.
#include "harness.h"

#include "tests/support/memorydiversion.h"

#include <atomic>
#include <future>
#include <thread>

using tw::os::ipv4;
using tw::test::MemoryDiversion;

namespace {
const tw::os::Ipv4Endpoint kGame{ipv4(192, 168, 1, 20), 50000};
const tw::os::Ipv4Endpoint kServer{ipv4(203, 0, 113, 9), 27015};
const std::vector<std::uint8_t> kPayload = {'p', 'i', 'n', 'g'};
} // namespace

TEST_CASE("fed packets are received in order with their metadata, verdicts are recorded") {
  MemoryDiversion d;
  // Only the first packet carries interface indexes (7 and 3), so the metadata checks after the
  // first receive read those values back; the ids a, b and c are matched against decisions() at
  // the end.
  const auto a = d.feedUdp(kGame, kServer, kPayload, 7, 3);
  const auto b = d.feedUdp(kGame, kServer, kPayload);
  const auto c = d.feedUdp(kGame, kServer, kPayload);
  tw::os::Packet p;
  CHECK(d.receive(p));
  CHECK_EQ(p.meta.ifIndex, 7u);
  CHECK_EQ(p.meta.subIfIndex, 3u);
  CHECK(p.data == tw::os::buildIpv4Udp(kGame, kServer, kPayload));
  // Each verdict is given on the packet just received, so the three receives pair a with reinject,
  // b with drop and c with exempt.
  CHECK(d.reinject(p));
  CHECK(d.receive(p));
  d.drop(p);
  CHECK(d.receive(p));
  // The third packet has been received but not yet decided, so it alone is counted; exempting it
  // brings the count to zero.
  CHECK_EQ(d.undecided(), 1u);
  CHECK(d.exempt(p));
  CHECK_EQ(d.undecided(), 0u);
  // decisions() is expected in the order the verdicts were given, each entry holding the id that
  // feedUdp returned.
  const auto all = d.decisions();
  CHECK_EQ(all.size(), 3u);
  CHECK(all[0].id == a && all[0].verdict == MemoryDiversion::Verdict::Reinjected);
  CHECK(all[1].id == b && all[1].verdict == MemoryDiversion::Verdict::Dropped);
  CHECK(all[2].id == c && all[2].verdict == MemoryDiversion::Verdict::Exempted);
  CHECK(d.faultyVerdicts().empty());
}

TEST_CASE("a second verdict for one packet is reported as a fault") {
  MemoryDiversion d;
  const auto id = d.feedUdp(kGame, kServer, kPayload);
  tw::os::Packet p;
  CHECK(d.receive(p));
  CHECK(d.reinject(p));
  // The repeated reinject must return false, put the id into faultyVerdicts and leave decisions()
  // with its single entry.
  CHECK(!d.reinject(p));
  CHECK_EQ(d.faultyVerdicts().size(), 1u);
  CHECK_EQ(d.faultyVerdicts()[0], id);
  CHECK_EQ(d.decisions().size(), 1u);
}

TEST_CASE("close from another thread ends blocked receives of every kind") {
  // A redirect port of 4000 makes the TCP side active, so receiveTcpConnect waits here instead of
  // returning at once as it does with port 0.
  MemoryDiversion d(4000);
  // Nothing is fed before close, so each of the three receivers can only finish through close and
  // must report false.
  auto packets = std::async(std::launch::async, [&] {
    tw::os::Packet p;
    return d.receive(p);
  });
  auto events = std::async(std::launch::async, [&] {
    tw::os::FlowEvent e;
    return d.receiveFlowEvent(e);
  });
  auto syns = std::async(std::launch::async, [&] {
    tw::os::Packet p;
    return d.receiveTcpConnect(p);
  });
  // Close may come before some receivers have begun to wait; the final feed shows that a closed
  // diversion also refuses a packet queued after it.
  d.close();
  CHECK(!packets.get());
  CHECK(!events.get());
  CHECK(!syns.get());
  tw::os::Packet p;
  d.feedUdp(kGame, kServer, kPayload);
  CHECK(!d.receive(p));
}

TEST_CASE("a receiver blocked before the packet is fed gets it, and waitForDecision sees the verdict") {
  MemoryDiversion d;
  std::thread worker([&] {
    tw::os::Packet p;
    if (d.receive(p))
      d.drop(p);
  });
  const auto id = d.feedUdp(kGame, kServer, kPayload);
  // waitForDecision waits for the worker's drop whether the worker began waiting before or after
  // the feed; the worker is joined only afterwards.
  const auto got = d.waitForDecision(id);
  worker.join();
  CHECK(got.has_value());
  CHECK(got->verdict == MemoryDiversion::Verdict::Dropped);
}

TEST_CASE("injections, flow events, socket tables and names are what the test set") {
  MemoryDiversion d;
  const auto pkt = tw::os::buildIpv4Udp(kServer, kGame, kPayload);
  // The injection told to fail still returns false yet is recorded, so injections() holds two
  // entries with the same bytes and indexes.
  CHECK(d.injectInbound(pkt, 9, 2));
  d.setInjectionFails(true);
  CHECK(!d.injectInbound(pkt, 9, 2));
  const auto inj = d.injections();
  CHECK_EQ(inj.size(), 2u);
  CHECK(inj[0].data == pkt);
  CHECK_EQ(inj[0].ifIndex, 9u);
  CHECK_EQ(inj[0].subIfIndex, 2u);

  // A default-constructed diversion has flow events; the case built with port 0 and false shows
  // the opposite.
  CHECK(d.hasFlowEvents());
  d.feedFlowEvent({true, kGame, kServer, 4242});
  tw::os::FlowEvent e;
  CHECK(d.receiveFlowEvent(e));
  CHECK(e.established);
  CHECK_EQ(e.pid, 4242u);
  CHECK(e.remote == kServer);

  // Each row is a local endpoint, a remote endpoint and a pid; the row with pid 0 yields no owner,
  // and a port missing from the table yields none either.
  d.setUdpTable({{{0, 50000}, {}, 4242}, {{0, 50001}, {}, 0}});
  d.setProcessName(4242, "fakegame.exe");
  CHECK_EQ(d.udpPortOwner(50000).value_or(0), 4242u);
  CHECK(!d.udpPortOwner(50001).has_value()); // owner unknown
  CHECK(!d.udpPortOwner(50002).has_value());
  CHECK_EQ(d.processNameOf(4242), std::string("fakegame.exe"));
  // A pid with no name set gives an empty string rather than failing.
  CHECK_EQ(d.processNameOf(1), std::string());
}

TEST_CASE("without a redirect port the TCP side is inactive and returns at once") {
  // Port 0 leaves the TCP side inactive with a problem text set, and both the TCP and flow-event
  // receives return false at once instead of waiting.
  MemoryDiversion d(0, false);
  CHECK(!d.tcpRedirectActive());
  CHECK(!d.tcpRedirectProblem().empty());
  tw::os::Packet p;
  CHECK(!d.receiveTcpConnect(p));
  tw::os::FlowEvent e;
  CHECK(!d.hasFlowEvents());
  CHECK(!d.receiveFlowEvent(e));
}

TEST_CASE("a redirect port turns connection attempts into redirect verdicts") {
  MemoryDiversion d(4000);
  CHECK(d.tcpRedirectActive());
  // feedTcpConnect takes raw bytes and returns an id as feedUdp does; redirectTcp is the verdict
  // recorded for it.
  const auto id = d.feedTcpConnect({1, 2, 3});
  tw::os::Packet p;
  CHECK(d.receiveTcpConnect(p));
  CHECK(d.redirectTcp(p));
  CHECK(d.decisionFor(id)->verdict == MemoryDiversion::Verdict::Redirected);
}

TEST_MAIN()
