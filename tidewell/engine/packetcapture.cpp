/*
 * Diverts outbound IPv4 traffic, sorts UDP datagrams into a game's or not, and hands game
 * datagrams to one Flow per server and local port. A packet thread classifies against socket
 * tables. Those are refreshed by a table thread every 2 s or on request, and by an event thread
 * when the diversion reports connections. Each datagram is then reinjected, held, dropped or sent
 * through a flow. Flows are made on this object's thread; datagrams meanwhile are held until the
 * flow's exit is decided. A TCP thread redirects game connections to the tunnel and records
 * destinations for takeNat.
 */
#include "packetcapture.h"

#include "monoclock.h"

#include "tidewell/core/logareas.h"
#include "tidewell/os/priority.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace tw {

PacketCapture::PacketCapture(const QSet<QString>& gameExecutables, FlowFactory factory, QObject* parent)
    : QObject(parent), m_factory(std::move(factory)),
      m_diversionFactory([](const os::DiversionOptions& o) { return os::openDiversion(o); }),
      m_clock(&monoclock::nowMs) {
  // Executable names are kept lowercased for the contains checks in isGameProcess_ and
  // loadSocketTable_.
  for (const QString& g : gameExecutables)
    m_games.insert(g.toLower());
}

PacketCapture::~PacketCapture() {
  stop();
}

void PacketCapture::setDiversionFactory(DiversionFactory factory) {
  m_diversionFactory = std::move(factory);
}

bool PacketCapture::isPublicIPv4(quint32 ip) {
  // The value is in host byte order. For example, 0xAC140001 gives a=172, b=20, inside 16..31, so
  // it is private and never relayed. Also rejected: 0/8, 10/8, 127/8, 100.64/10, 169.254/16,
  // 192.168/16 and every first byte from 224 up.
  const quint32 a = ip >> 24, b = (ip >> 16) & 0xff;
  if (a == 0 || a >= 224 || a == 10 || a == 127)
    return false;
  if (a == 100 && b >= 64 && b <= 127)
    return false;
  if (a == 169 && b == 254)
    return false;
  if (a == 172 && b >= 16 && b <= 31)
    return false;
  if (a == 192 && b == 168)
    return false;
  return true;
}

QString PacketCapture::addressText(quint32 ip) {
  return QStringLiteral("%1.%2.%3.%4")
      .arg(ip >> 24)
      .arg((ip >> 16) & 0xff)
      .arg((ip >> 8) & 0xff)
      .arg(ip & 0xff);
}

bool PacketCapture::start(QString& error) {
  // Already running: returns true and leaves error untouched.
  if (m_running.load())
    return true;
  os::DiversionOptions options;
  options.tcpRedirectPort = m_tunnelPort;
  if (m_ownerUid)
    options.ownerUid = *m_ownerUid;
  try {
    // A factory may throw or return null. Either way start fails with an error text before any
    // thread exists.
    m_diversion = m_diversionFactory(options);
  } catch (const std::exception& e) {
    error = QString::fromStdString(e.what());
    return false;
  }
  if (!m_diversion) {
    error = QStringLiteral("Falha ao iniciar a captura.");
    return false;
  }
  m_stopping = false;
  m_draining = false;
  m_drainedSent = false;
  m_running = true;
  // The tables are read before any thread starts. m_portsAtStart keeps the game's ports as of now,
  // so take_ can spot conversations that were already under way.
  loadSocketTable_(); // the game's sockets are known from its first packet on
  {
    QMutexLocker lock(&m_tableMutex);
    m_portsAtStart = m_gamePorts;
  }
  m_startedMs = now_();
  try {
    // The event thread starts only when the diversion reports connections. The TCP thread starts
    // only when a tunnel port was given and the redirect is active.
    m_tableThread = std::thread(&PacketCapture::socketTableLoop_, this);
    if (m_diversion->hasFlowEvents())
      m_eventThread = std::thread(&PacketCapture::flowEventLoop_, this);
    m_packetThread = std::thread(&PacketCapture::packetLoop_, this);
    if (m_tunnelPort != 0 && m_diversion->tcpRedirectActive())
      m_tcpThread = std::thread(&PacketCapture::tcpLoop_, this);
  } catch (const std::system_error&) {
    // stop joins whichever threads did start and releases the diversion.
    stop();
    error = QStringLiteral("Não foi possível iniciar as threads de captura.");
    return false;
  }
  if (m_tunnelPort != 0 && !m_diversion->tcpRedirectActive())
    qCInfo(lcEngine, "tcp redirect unavailable: %s", m_diversion->tcpRedirectProblem().c_str());
  // Idle flows are reaped every 5 s (500 ms while draining). The stats snapshot is refreshed for
  // callers on other threads.
  m_reaper = new QTimer(this);
  m_reaper->setInterval(5000);
  connect(m_reaper, &QTimer::timeout, this, &PacketCapture::reapIdleFlows);
  m_reaper->start();
  m_statsTimer = new QTimer(this);
  m_statsTimer->setInterval(kStatsSnapshotMs);
  connect(m_statsTimer, &QTimer::timeout, this, &PacketCapture::publishStats_);
  m_statsTimer->start();
  return true;
}

void PacketCapture::stop() {
  std::vector<os::Packet> held;
  {
    QMutexLocker lock(&m_flowsMutex);
    // m_stopping is set in the same locked section that collects the held datagrams, so take_
    // cannot hold one more after the collection.
    m_stopping = true; // from here on nothing more is held
    for (auto& [key, entry] : m_flows)
      for (os::Packet& p : entry.held)
        held.push_back(std::move(p));
  }
  {
    // Taking and releasing this lock orders the m_stopping write before the table thread's
    // predicate check, so its wake-up cannot be missed.
    std::lock_guard lock(m_unknownMutex); // the table thread sees the stop
  }
  m_tableWake.notify_all();
  if (m_tableThread.joinable())
    m_tableThread.join();
  {
    std::lock_guard lock(m_unknownMutex);
    for (os::Packet& p : m_unknown)
      held.push_back(std::move(p));
    m_unknown.clear();
    m_classifying.clear();
  }
  // Datagrams still waiting for their flow's exit, or for the tables, go on
  // unchanged.
  if (m_diversion)
    for (const os::Packet& p : held)
      m_diversion->reinject(p);
  if (m_diversion)
    m_diversion->close(); // ends the blocked receives
  // joinable() skips the table thread, joined already, and threads that never started.
  for (std::thread* t : {&m_tableThread, &m_eventThread, &m_packetThread, &m_tcpThread})
    if (t->joinable())
      t->join();
  m_diversion.reset();
  m_running = false;
  delete m_reaper;
  m_reaper = nullptr;
  delete m_statsTimer;
  m_statsTimer = nullptr;
  {
    QMutexLocker lock(&m_natMutex);
    m_nat.clear();
  }
  // Flows are swapped out under the lock and stopped outside it. Their shared_ptr deleter releases
  // each one when the last reference goes.
  std::map<FlowKey, FlowEntry> flows;
  {
    QMutexLocker lock(&m_flowsMutex);
    flows.swap(m_flows);
  }
  for (auto& [addr, entry] : flows)
    if (entry.flow)
      entry.flow->stop();
  QMutexLocker lock(&m_statsMutex);
  m_statsSnapshot.clear();
}

// --- classification ---------------------------------------------------------

bool PacketCapture::isGameProcess_(quint32 pid) {
  // pid 0 never counts as a game.
  if (pid == 0)
    return false;
  const qint64 now = now_();
  {
    QMutexLocker lock(&m_nameMutex);
    auto it = m_names.constFind(pid);
    // A name cached less than kNameCacheSecs ago is used as is. Otherwise the diversion is asked
    // outside the lock, and the answer is cached, an empty one included.
    if (it != m_names.cend() && now - it->second < kNameCacheSecs * 1000)
      return m_games.contains(it->first);
  }
  const QString name = m_diversion ? QString::fromStdString(m_diversion->processNameOf(pid)) : QString();
  QMutexLocker lock(&m_nameMutex);
  // Past 4096 pids the whole cache is dropped rather than trimmed.
  if (m_names.size() > 4096)
    m_names.clear();
  m_names.insert(pid, {name, now});
  return m_games.contains(name);
}

PacketCapture::Owner PacketCapture::classify_(const os::Ipv4Tuple& t) {
  std::optional<quint32> pid;
  std::vector<std::uint32_t> gamePids;
  const qint64 now = now_();
  {
    QMutexLocker lock(&m_tableMutex);
    // The order of checks: an exact connection entry from the event thread names the owner;
    // failing that, a port known as the game's is the game's; a port judged not the game's within
    // kNotGamePortMs is Other; otherwise the game pids are copied for a check outside the lock.
    auto it = m_flowTable.find({t.src.addr, t.src.port, t.dst.addr, t.dst.port});
    if (it != m_flowTable.end())
      pid = it->second;
    else if (m_gamePorts.contains(t.src.port))
      return Owner::Game;
    if (!pid) {
      const auto known = m_notGamePorts.constFind(t.src.port);
      if (known != m_notGamePorts.cend() && now - *known < kNotGamePortMs)
        return Owner::Other;
      gamePids = m_gamePids;
    }
  }
  if (pid)
    return isGameProcess_(*pid) ? Owner::Game : Owner::Other;
  {
    std::lock_guard lock(m_unknownMutex);
    // Once a datagram from this port is waiting for the tables, later ones wait too, so none
    // overtakes it.
    if (m_classifying.contains(t.src.port))
      return Owner::Unknown; // behind the first one, in order
  }
  // A socket the tables do not know yet: one of a game process known
  // already is found at once; anything else waits for the tables.
  if (!gamePids.empty() && m_diversion->udpPortOwnerAmong(t.src.port, gamePids)) {
    QMutexLocker lock(&m_tableMutex);
    // The port joins m_gamePorts so its next datagram takes the quick path, until the next table
    // load replaces the set.
    m_gamePorts.insert(t.src.port);
    return Owner::Game;
  }
  return Owner::Unknown;
}

void PacketCapture::loadSocketTable_() {
  QSet<quint16> ports;
  std::vector<std::uint32_t> pids;
  // When the diversion gives no table, no ports are collected, and the game's port set is replaced
  // by an empty one.
  if (const auto table = m_diversion->udpSocketTable())
    for (const os::SocketEntry& s : *table)
      if (isGameProcess_(s.pid)) {
        ports.insert(s.local.port);
        if (std::find(pids.begin(), pids.end(), s.pid) == pids.end())
          pids.push_back(s.pid);
      }
  // A game with no UDP socket yet is known too, for its first one.
  for (const os::ProcessInfo& p : m_diversion->processes())
    if (m_games.contains(QString::fromStdString(p.name)) &&
        std::find(pids.begin(), pids.end(), p.pid) == pids.end())
      pids.push_back(p.pid);
  QMutexLocker lock(&m_tableMutex);
  m_gamePorts = std::move(ports);
  m_gamePids = std::move(pids);
  // A fresh table supersedes the earlier "not the game's" verdicts. m_wentDirect is kept.
  m_notGamePorts.clear();
}

void PacketCapture::socketTableLoop_() {
  for (;;) {
    {
      std::unique_lock lock(m_unknownMutex);
      // Wakes every 2 s, or early when queueUnknown_ asks for a reload or stop is set. Each pass
      // reloads the tables, then settles the waiting datagrams.
      m_tableWake.wait_for(lock, std::chrono::milliseconds(2000),
                           [this] { return m_stopping.load() || m_reloadAsked; });
      // The flag is cleared under the lock it is set under. A request made during the reload sets
      // it again, so the next wait returns at once.
      m_reloadAsked = false;
    }
    if (m_stopping.load())
      return;
    loadSocketTable_();
    classifyUnknown_();
  }
}

void PacketCapture::flowEventLoop_() {
  os::FlowEvent e;
  // Runs until stop or until receiveFlowEvent fails, as it does after close. An established event
  // records the tuple's owner pid; any other event removes it.
  while (!m_stopping.load() && m_diversion->receiveFlowEvent(e)) {
    QMutexLocker lock(&m_tableMutex);
    const auto key = std::make_tuple(e.local.addr, e.local.port, e.remote.addr, e.remote.port);
    if (e.established)
      m_flowTable[key] = e.pid;
    else
      m_flowTable.erase(key);
  }
}

// --- flows ------------------------------------------------------------------

PacketCapture::Take PacketCapture::take_(const ReturnPath& path, const os::Packet& packet,
                                         std::shared_ptr<Flow>& flow) {
  // createFlow_ reads the server address from the key's top 32 bits and the server port from the
  // next 16.
  const FlowKey key = flowKey_(path.dstAddr, path.dstPort, path.srcPort);
  const qint64 now = now_();
  QMutexLocker lock(&m_flowsMutex);
  // Once stop has begun nothing new is held: the datagram goes direct.
  if (m_stopping.load())
    return Take::Direct;
  auto it = m_flows.find(key);
  if (it == m_flows.end()) {
    // Past the cap, or once the boost was switched off, a conversation
    // simply stays direct.
    if (m_draining.load() || int(m_flows.size()) >= kMaxFlows)
      return Take::Direct;
    // A socket of the game that was there at the start and speaks at once
    // was already talking to this server: it stays direct.
    // So is a socket whose datagrams already went direct because the
    // tables did not name it the game's then (they were late): its server
    // knows it by this PC's address.
    bool underWay = false;
    {
      QMutexLocker tableLock(&m_tableMutex);
      underWay = (now - m_startedMs < kUnderWayGraceMs && m_portsAtStart.contains(path.srcPort)) ||
                 m_wentDirect.contains(path.srcPort);
    }
    // The entry exists at once, with no flow and released false, so later datagrams for this key
    // are held (up to kMaxHeld) while createFlow_ waits in the queue.
    it = m_flows.emplace(key, FlowEntry{nullptr, now, path, false, {}}).first;
    QPointer<PacketCapture> self(this);
    // take_ runs on the packet thread, but flows are made on this object's thread. The QPointer
    // drops the call if the capture is deleted first.
    QMetaObject::invokeMethod(
        this,
        [self, key, underWay] {
          if (self)
            self->createFlow_(key, underWay);
        },
        Qt::QueuedConnection);
  }
  FlowEntry& entry = it->second;
  entry.lastSeenMs = now;
  // The path is refreshed with each datagram, so replies return through the interface the latest
  // one left by.
  entry.path = path;
  if (!entry.released) {
    if (entry.held.size() >= size_t(kMaxHeld))
      return Take::Drop; // never direct: the server must not learn this address
    entry.held.push_back(packet);
    return Take::Held;
  }
  flow = entry.flow;
  // Once released, a missing flow or a direct one means reinjection. Only a relayed flow takes the
  // datagram.
  return flow && !flow->isDirect() ? Take::Relay : Take::Direct;
}

void PacketCapture::createFlow_(FlowKey key, bool underWay) {
  Flow* made = nullptr;
  // When not running, stopping or lacking a factory, made stays null and the held datagrams go on
  // direct below.
  if (m_running.load() && !m_stopping.load() && m_factory) {
    QPointer<PacketCapture> self(this);
    made = m_factory(Addr{addressText(quint32(key >> 32)), quint16((key >> 16) & 0xffff)}, underWay,
                     [self, key](Flow*, const QByteArray& payload) {
                       if (self)
                         self->deliverReply_(key, payload);
                     });
  }
  QMutexLocker lock(&m_flowsMutex);
  auto it = m_flows.find(key);
  if (it == m_flows.end()) { // the capture stopped meanwhile
    lock.unlock();
    delete made;
    return;
  }
  if (!made) {
    // No flow: what waited goes on unchanged, and so does the rest.
    std::vector<os::Packet> held;
    held.swap(it->second.held);
    m_flows.erase(it);
    lock.unlock();
    for (const os::Packet& p : held)
      if (m_diversion)
        m_diversion->reinject(p);
    return;
  }
  // With no parent, the shared_ptr alone decides the flow's lifetime.
  made->setParent(nullptr); // owned here
  // The last reference may go on the packet thread (a reaped flow it still
  // held): the flow is then released on its own thread's loop. On its own
  // thread with no loop running (quitting) it is deleted at once, since a
  // deferred delete would never run.
  std::shared_ptr<Flow> flow(made, [](Flow* f) {
    if (f->thread() == QThread::currentThread() && QThread::currentThread()->loopLevel() == 0)
      delete f;
    else
      f->deleteLater();
  });
  it->second.flow = flow;
  lock.unlock();
  QPointer<PacketCapture> self(this);
  connect(made, &Flow::decided, this, [self, key] {
    if (self)
      self->release_(key);
  });
  // A flow already decided when made may have emitted decided before the connect above, so it is
  // released here. A second release_ finds nothing held.
  if (made->isDecided())
    release_(key);
  publishStats_();
}

// Marks the entry released and settles its held datagrams in arrival order. A direct flow, or a
// datagram with an unreadable or empty payload, is reinjected. For a relayed flow the payload goes
// through sendUp and the original is dropped.
void PacketCapture::release_(FlowKey key) {
  std::vector<os::Packet> held;
  std::shared_ptr<Flow> flow;
  {
    QMutexLocker lock(&m_flowsMutex);
    const auto it = m_flows.find(key);
    if (it == m_flows.end() || !it->second.flow)
      return;
    it->second.released = true;
    held.swap(it->second.held);
    flow = it->second.flow;
  }
  if (held.empty() || !m_diversion)
    return;
  const bool direct = flow->isDirect();
  for (const os::Packet& p : held) {
    const auto t = os::parseIpv4(p.data);
    if (direct || !t || !t->payloadValid || t->payload.empty()) {
      m_diversion->reinject(p);
      continue;
    }
    flow->sendUp(QByteArray(reinterpret_cast<const char*>(t->payload.data()), qsizetype(t->payload.size())));
    m_diversion->drop(p);
  }
}

void PacketCapture::setDraining(bool draining) {
  m_draining = draining;
  // Cleared so drained can be emitted again for this drain.
  m_drainedSent = false;
  if (m_reaper)
    m_reaper->setInterval(draining ? 500 : 5000);
  // Reaps at once, so a drain that starts with no flows signals drained without waiting for the
  // timer.
  if (draining)
    reapIdleFlows();
}

void PacketCapture::reapIdleFlows() {
  const qint64 now = now_();
  const bool draining = m_draining.load();
  std::vector<std::shared_ptr<Flow>> idle;
  bool empty = false;
  {
    QMutexLocker lock(&m_flowsMutex);
    for (auto it = m_flows.begin(); it != m_flows.end();) {
      // Entries still waiting for their flow are never reaped here.
      if (!it->second.flow) {
        ++it;
        continue;
      }
      Flow& f = *it->second.flow;
      // Two idle measures must both pass kFlowIdleSecs: the flow's own, in seconds on its clock
      // (no datagram either way), and the capture's, in ms (no game datagram seen). A flow still
      // getting replies therefore stays.
      const double flowIdleSecs = f.matrix().now() - f.lastActivity();
      const bool captureIdle = now - it->second.lastSeenMs > kFlowIdleSecs * 1000;
      // Switched off: a direct flow has nothing to keep, a relayed one ends
      // once the game stops using it.
      const bool drained = draining && (f.isDirect() || now - it->second.lastSeenMs > kDrainIdleMs);
      if ((captureIdle && flowIdleSecs > kFlowIdleSecs) || drained) {
        idle.push_back(it->second.flow);
        it = m_flows.erase(it);
      } else {
        ++it;
      }
    }
    empty = m_flows.empty();
  }
  for (auto& f : idle) {
    qCInfo(lcEngine, "flow to %s:%u idle, removed", qUtf8Printable(f->targetHost()), f->targetPort());
    f->stop();
  }
  // drained is emitted once per drain, only when the map is empty, which includes entries still
  // waiting for a flow.
  if (draining && empty && !m_drainedSent) {
    m_drainedSent = true;
    qCInfo(lcEngine, "the last relayed flow has ended");
    emit drained();
  }
}

void PacketCapture::deliverReply_(FlowKey key, const QByteArray& payload) {
  ReturnPath p;
  {
    QMutexLocker lock(&m_flowsMutex);
    const auto it = m_flows.find(key);
    if (it == m_flows.end())
      return;
    p = it->second.path;
  }
  if (p.valid)
    injectUdp(p.dstAddr, p.dstPort, p.srcAddr, p.srcPort, p.ifIndex, p.subIfIndex, payload);
}

ReturnPath PacketCapture::returnPath(quint32 address, quint16 port) const {
  QMutexLocker lock(&m_flowsMutex);
  // Linear search: the first entry in key order with this server address and port wins. None gives
  // an invalid ReturnPath.
  for (const auto& [key, entry] : m_flows)
    if (quint32(key >> 32) == address && quint16((key >> 16) & 0xffff) == port)
      return entry.path;
  return ReturnPath{};
}

QList<Flow*> PacketCapture::flows() const {
  QMutexLocker lock(&m_flowsMutex);
  QList<Flow*> out;
  // The pointers do not own their flows. The map's shared_ptrs keep a flow alive only while its
  // entry remains.
  for (const auto& [addr, entry] : m_flows)
    if (entry.flow)
      out << entry.flow.get();
  return out;
}

QVariantList PacketCapture::flowStats() const {
  // On this thread the figures are fresh. Elsewhere the caller gets the snapshot taken every
  // kStatsSnapshotMs and after each flow is made, emptied by stop.
  if (QThread::currentThread() == thread())
    return collectStats_();
  QMutexLocker lock(&m_statsMutex);
  return m_statsSnapshot;
}

void PacketCapture::publishStats_() {
  QVariantList stats = collectStats_();
  QMutexLocker lock(&m_statsMutex);
  m_statsSnapshot = std::move(stats);
}

QVariantList PacketCapture::collectStats_() const {
  QVariantList out;
  for (Flow* f : flows()) {
    QVariantMap s = f->stats();
    s.insert(QStringLiteral("target"), f->targetHost() + u':' + QString::number(f->targetPort()));
    out << s;
  }
  return out;
}

void PacketCapture::updateCredential(const RelayCredential& credential) {
  forEachFlow([credential](Flow* flow) { flow->setCredential(credential); });
}

void PacketCapture::forEachFlow(const std::function<void(Flow*)>& fn) {
  for (Flow* f : flows()) {
    // Each call is queued onto the flow's thread with its own copy of fn. The QPointer skips flows
    // deleted before it runs.
    QPointer<Flow> flow(f);
    QMetaObject::invokeMethod(
        f,
        [flow, fn] {
          if (flow)
            fn(flow);
        },
        Qt::QueuedConnection);
  }
}

// --- packet path ------------------------------------------------------------

void PacketCapture::packetLoop_() {
  os::raiseCurrentThreadPriority(); // best effort: see the engine's network thread
  os::Packet packet;
  while (!m_stopping.load() && m_diversion->receive(packet)) {
    const auto t = os::parseIpv4(packet.data);
    // Anything that cannot be classified goes on: a fault here must never
    // cut the game off.
    if (!t || t->protocol != os::kProtoUdp) {
      m_diversion->reinject(packet);
      continue;
    }
    // Private destinations are never relayed, whoever sends to them: the
    // rest of such a conversation can skip the diversion altogether.
    if (!isPublicIPv4(t->dst.addr)) {
      m_diversion->exempt(packet);
      continue;
    }
    switch (classify_(*t)) {
    case Owner::Other: m_diversion->reinject(packet); continue;
    case Owner::Unknown:
      // A socket the tables do not know yet: its datagram waits for the
      // tables to be read again, so a game's first one never leaves direct.
      if (queueUnknown_(packet, t->src.port)) {
        m_diversion->hold(packet);
        continue;
      }
      {
        QMutexLocker lock(&m_tableMutex); // too many wait: this one goes direct
        // Recording the port makes take_ keep a later flow for it direct.
        m_wentDirect.insert(t->src.port);
      }
      m_diversion->reinject(packet);
      continue;
    case Owner::Game: break;
    }
    handleGamePacket_(packet, *t);
  }
}

void PacketCapture::handleGamePacket_(const os::Packet& packet, const os::Ipv4Tuple& t) {
  // A datagram with no payload, or whose length does not add up, cannot
  // be carried: it goes on as it is.
  if (!t.payloadValid || t.payload.empty()) {
    m_diversion->reinject(packet);
    return;
  }
  ReturnPath path;
  path.srcAddr = t.src.addr;
  path.srcPort = t.src.port;
  path.dstAddr = t.dst.addr;
  path.dstPort = t.dst.port;
  path.ifIndex = packet.meta.ifIndex;
  path.subIfIndex = packet.meta.subIfIndex;
  path.valid = true;
  std::shared_ptr<Flow> flow;
  switch (take_(path, packet, flow)) {
  case Take::Held: m_diversion->hold(packet); return; // its verdict comes once the flow has chosen its exit
  case Take::Drop: m_diversion->drop(packet); return;
  case Take::Direct: m_diversion->reinject(packet); return;
  case Take::Relay: break;
  }
  // Sent from here, without waiting for the flow's thread: the datagram
  // leaves as soon as it is seen.
  flow->sendUp(QByteArray(reinterpret_cast<const char*>(t.payload.data()), qsizetype(t.payload.size())));
  // The packet thread's reference ends here. If the flow was reaped meanwhile, this is the last
  // one, and the deleter hands the flow to its own thread with deleteLater.
  flow.reset();
  m_diversion->drop(packet);
}

bool PacketCapture::queueUnknown_(const os::Packet& packet, quint16 port) {
  {
    std::lock_guard lock(m_unknownMutex);
    // Fails when stopping or when kMaxUnknown datagrams wait; the caller then sends it direct.
    // Otherwise the port joins m_classifying so its later datagrams queue behind, and the table
    // thread is woken early.
    if (m_stopping.load() || m_unknown.size() >= size_t(kMaxUnknown))
      return false;
    m_unknown.push_back(packet);
    m_classifying.insert(port);
    m_reloadAsked = true;
  }
  m_tableWake.notify_one();
  return true;
}

void PacketCapture::classifyUnknown_() {
  std::vector<os::Packet> waiting;
  {
    std::lock_guard lock(m_unknownMutex);
    // The list and m_classifying are emptied together, so datagrams arriving after this start a
    // new round.
    waiting.swap(m_unknown);
    m_classifying.clear();
  }
  const qint64 now = now_();
  for (const os::Packet& p : waiting) {
    const auto t = os::parseIpv4(p.data);
    bool game = false;
    if (t) {
      QMutexLocker lock(&m_tableMutex);
      game = m_gamePorts.contains(t->src.port);
      if (!game) {
        // A port still unknown after a fresh load is judged not the game's for kNotGamePortMs, and
        // recorded in m_wentDirect. Past 4096 verdicts the map is cleared whole.
        if (m_notGamePorts.size() > 4096)
          m_notGamePorts.clear();
        m_notGamePorts.insert(t->src.port, now);
        m_wentDirect.insert(t->src.port);
      }
    }
    if (game)
      handleGamePacket_(p, *t);
    else
      m_diversion->reinject(p);
  }
}

bool PacketCapture::injectUdp(quint32 srcAddr, quint16 srcPort, quint32 dstAddr, quint16 dstPort,
                              quint32 ifIndex, quint32 subIfIndex, const QByteArray& payload) {
  // Returns false when not running, when there is no diversion, or when no packet could be built.
  if (!m_diversion || !m_running.load())
    return false;
  const auto packet =
      os::buildIpv4Udp({srcAddr, srcPort}, {dstAddr, dstPort},
                       {reinterpret_cast<const std::uint8_t*>(payload.constData()), size_t(payload.size())});
  if (packet.empty())
    return false;
  return m_diversion->injectInbound(packet, ifIndex, subIfIndex);
}

// --- TCP redirect -------------------------------------------------------------

std::optional<quint32> PacketCapture::tcpOwner_(quint32 address, quint16 port) {
  const qint64 now = now_();
  // The TCP table is cached for 400 ms, so a burst of connects reads it once. A failed read keeps
  // the old table but still restarts the 400 ms.
  if (m_tcpOwnersAtMs < 0 || now - m_tcpOwnersAtMs > 400) {
    if (const auto table = m_diversion->tcpSocketTable())
      m_tcpOwners = *table;
    m_tcpOwnersAtMs = now;
  }
  for (const os::SocketEntry& s : m_tcpOwners)
    if (s.local.port == port && (s.local.addr == address || s.local.addr == 0) && s.pid != 0)
      return s.pid;
  return std::nullopt;
}

void PacketCapture::tcpLoop_() {
  os::Packet syn;
  while (!m_stopping.load() && m_diversion->receiveTcpConnect(syn)) {
    const auto t = os::parseIpv4(syn.data);
    bool redirect = false;
    // Redirected only when the destination is public, the boost is not draining, and the owner is
    // a game process.
    if (t && t->protocol == os::kProtoTcp && isPublicIPv4(t->dst.addr) && !m_draining.load()) {
      const auto pid = tcpOwner_(t->src.addr, t->src.port);
      redirect = pid && isGameProcess_(*pid);
    }
    if (!redirect) {
      m_diversion->reinject(syn);
      continue;
    }
    {
      QMutexLocker lock(&m_natMutex);
      // Past kNatMaxEntries the table is cleared whole.
      if (m_nat.size() > size_t(kNatMaxEntries))
        m_nat.clear();
      // Keyed by the game's local port; the tunnel takes the entry by that port when the
      // redirected connection reaches it.
      m_nat[t->src.port] = NatEntry{t->dst.addr, t->dst.port, now_()};
    }
    // If the redirect fails, the entry is removed and the connection goes on direct.
    if (!m_diversion->redirectTcp(syn)) {
      {
        QMutexLocker lock(&m_natMutex);
        m_nat.erase(t->src.port);
      }
      m_diversion->reinject(syn);
    }
  }
}

bool PacketCapture::takeNat(quint16 localPort, quint32& address, quint16& port) {
  QMutexLocker lock(&m_natMutex);
  auto it = m_nat.find(localPort);
  if (it == m_nat.end())
    return false;
  const NatEntry e = it->second;
  // Each entry is taken once, even when stale. An entry older than kNatMaxAgeMs still fills
  // address and port, but the result is false.
  m_nat.erase(it);
  address = e.address;
  port = e.port;
  return now_() - e.atMs < kNatMaxAgeMs;
}

} // namespace tw
