/*
 * Runs a boost's packet capture and optional TCP tunnel on a given network thread. start builds
 * both, moves them there and starts them through runOnThread_, which blocks until each call has
 * run. stop tears them down on that thread. Settings are a shared snapshot under m_settingsMutex:
 * makeFlow_ reads it on the network thread when the capture asks for a flow, and setSettings
 * pushes what changed into running flows.
 */
#include "localpacketpath.h"

#include "tcptunnel.h"

#include <QThread>

namespace tw {

LocalPacketPath::LocalPacketPath(QThread* thread, std::shared_ptr<const Settings> settings,
                                 PacketCapture::DiversionFactory diversionFactory, QObject* parent)
    : PacketPath(parent), m_thread(thread), m_context(new QObject),
      m_diversionFactory(std::move(diversionFactory)), m_settings(std::move(settings)) {
  // The context object sits on the network thread, so invokeMethod on it runs runOnThread_'s
  // functions there.
  m_context->moveToThread(m_thread);
}

LocalPacketPath::~LocalPacketPath() {
  stop();
  QObject* context = m_context;
  // The context belongs to the network thread and is deleted there, after stop has finished with
  // the capture and tunnel.
  runOnThread_([context] { delete context; });
}

void LocalPacketPath::runOnThread_(const std::function<void()>& fn) {
  // On the network thread itself a blocking queued call would wait on its own loop and never
  // return, so fn runs directly.
  if (QThread::currentThread() == m_thread)
    fn();
  else
    QMetaObject::invokeMethod(m_context, fn, Qt::BlockingQueuedConnection);
}

std::shared_ptr<const PacketPath::Settings> LocalPacketPath::settings_() const {
  QMutexLocker lock(&m_settingsMutex);
  return m_settings;
}

bool LocalPacketPath::start(const QSet<QString>& games, bool tcpBoost, QString& error) {
  // Calling start again first tears down what is running.
  stop();
  auto* capture = new PacketCapture(games, [this](const Addr& a, bool underWay, Flow::Deliver deliver) {
    return makeFlow_(a, underWay, std::move(deliver));
  });
  if (m_diversionFactory)
    capture->setDiversionFactory(m_diversionFactory);
  if (m_ownerUid)
    capture->setOwnerUid(*m_ownerUid);
  capture->moveToThread(m_thread);

  TcpTunnel* tunnel = nullptr;
  if (tcpBoost) {
    // The tunnel finds a redirected connection's original destination in the capture's NAT table.
    // It reads the TCP relay and credential from the latest settings on each call.
    tunnel = new TcpTunnel(
        [capture](quint16 port, quint32& address, quint16& p) { return capture->takeNat(port, address, p); },
        [this] { return settings_()->tcpRelay; }, [this] { return settings_()->credential; });
    tunnel->moveToThread(m_thread);
    bool started = false;
    runOnThread_([&] { started = tunnel->start(); });
    // The capture learns the tunnel's port only when the tunnel is listening, and before the
    // capture starts, so its diversion redirects there. A tunnel that fails to start is deleted,
    // and the boost goes on without TCP.
    if (started) {
      capture->setTunnelPort(tunnel->port());
    } else {
      runOnThread_([tunnel] { delete tunnel; });
      tunnel = nullptr;
    }
  }
  bool started = false;
  runOnThread_([&] { started = capture->start(error); });
  // On failure both objects are deleted on the network thread, and m_capture stays null, so
  // isRunning stays false.
  if (!started) {
    runOnThread_([capture, tunnel] {
      delete tunnel;
      delete capture;
    });
    return false;
  }
  connect(capture, &PacketCapture::drained, this, &PacketPath::drained, Qt::QueuedConnection);
  m_capture = capture;
  m_tunnel = tunnel;
  return true;
}

void LocalPacketPath::stop() {
  // The tunnel asks the capture for its redirected connections: it goes
  // first. Both stop on their own thread, which then releases their flows.
  TcpTunnel* tunnel = std::exchange(m_tunnel, nullptr);
  PacketCapture* capture = std::exchange(m_capture, nullptr);
  if (!tunnel && !capture)
    return;
  runOnThread_([tunnel, capture] {
    if (tunnel) {
      tunnel->stop();
      delete tunnel;
    }
    if (capture) {
      capture->stop();
      delete capture;
    }
  });
}

void LocalPacketPath::setDraining(bool draining) {
  if (PacketCapture* capture = m_capture)
    runOnThread_([capture, draining] { capture->setDraining(draining); });
}

QVariantList LocalPacketPath::flowStats() const {
  return m_capture ? m_capture->flowStats() : QVariantList();
}

QVariantList LocalPacketPath::freshFlowStats() {
  QVariantList stats;
  if (PacketCapture* capture = m_capture)
    runOnThread_([&] { stats = capture->flowStats(); });
  return stats;
}

void LocalPacketPath::setSettings(std::shared_ptr<const Settings> settings) {
  std::shared_ptr<const Settings> before;
  {
    QMutexLocker lock(&m_settingsMutex);
    before = std::exchange(m_settings, settings);
  }
  // Without a running capture only the snapshot changes. A null snapshot is stored but pushed
  // nowhere.
  if (!m_capture || !settings)
    return;
  // Running flows follow what changed: a new credential at once, the relay
  // list and multipath at their next evaluation, the second connection at
  // their next path set-up.
  if (!before || !(before->credential == settings->credential))
    m_capture->updateCredential(settings->credential);
  // The relay list, multipath and loss protection are re-applied together whenever any of them
  // changes. forEachFlow queues each call onto the flow's thread.
  if (!before || before->relays != settings->relays || before->multipath != settings->multipath ||
      before->lossProtection != settings->lossProtection)
    m_capture->forEachFlow([settings](Flow* flow) {
      flow->setRelays(settings->relays, settings->multipath);
      flow->setLossProtection(settings->lossProtection);
    });
  if (!before || before->alternateAddress != settings->alternateAddress)
    m_capture->forEachFlow([settings](Flow* flow) { flow->setAlternateAddress(settings->alternateAddress); });
}

Flow* LocalPacketPath::makeFlow_(const Addr& destination, bool underWay, Flow::Deliver deliver) {
  const auto settings = settings_();
  auto* flow = new Flow(settings->credential, destination.host, destination.port, settings->relays,
                        settings->multipath, std::move(deliver));
  // The relays as measured a moment ago: the exit is chosen from them
  // without waiting for the flow's first probe cycle.
  flow->seedMeasurements(settings->measured);
  importServerMatrix(flow->matrix(), settings->serverMatrix, settings->serverIds);
  // A conversation that began before the boost is marked kept-direct before start, so no exit is
  // chosen for it.
  if (underWay)
    flow->keepDirect();
  flow->setAlternateAddress(settings->alternateAddress);
  flow->setLossProtection(settings->lossProtection);
  // start comes last, so the seeded measurements, direct flag, second connection and loss
  // protection are all in place before the exit is chosen.
  flow->start();
  return flow;
}

} // namespace tw
