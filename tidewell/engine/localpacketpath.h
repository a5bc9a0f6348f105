#pragma once
// The boost's data plane in this process: the packet capture with its flows
// and the TCP tunnel, living on a network thread of the caller's (never the
// window's thread), with the platform's diversion or a test's.
#include "packetcapture.h"
#include "packetpath.h"

#include <QMutex>

#include <functional>

class QThread;

namespace tw {

class LocalPacketPath : public PacketPath {
  Q_OBJECT
public:
  // The capture, its flows and the tunnel live on `thread`, which outlives
  // this object. An empty factory means the platform's diversion.
  LocalPacketPath(QThread* thread, std::shared_ptr<const Settings> settings,
                  PacketCapture::DiversionFactory diversionFactory = {}, QObject* parent = nullptr);
  ~LocalPacketPath() override;

  bool start(const QSet<QString>& games, bool tcpBoost, QString& error) override;
  void stop() override;
  void setDraining(bool draining) override;
  bool isRunning() const override { return m_capture != nullptr; }
  QSet<QString> games() const override { return m_capture ? m_capture->gameExecutables() : QSet<QString>(); }
  // Fresh on the network thread; elsewhere the capture's recent snapshot.
  QVariantList flowStats() const override;
  void setSettings(std::shared_ptr<const Settings> settings) override;
  PacketCapture* capture() const override { return m_capture; }
  TcpTunnel* tunnel() const override { return m_tunnel; }

  // The user whose games are diverted (by default this process's own).
  void setOwnerUid(std::uint32_t uid) { m_ownerUid = uid; }

  // The figures as they are now, taken on the network thread.
  QVariantList freshFlowStats();

private:
  // Runs fn on the network thread and waits for it (at once when called
  // there).
  void runOnThread_(const std::function<void()>& fn);
  std::shared_ptr<const Settings> settings_() const;
  Flow* makeFlow_(const Addr& destination, bool underWay, Flow::Deliver deliver); // network thread

  QThread* m_thread;
  QObject* m_context; // on the network thread: where runOnThread_ runs its calls
  PacketCapture::DiversionFactory m_diversionFactory;
  mutable QMutex m_settingsMutex; // written here, read on the network thread
  std::shared_ptr<const Settings> m_settings;
  std::optional<std::uint32_t> m_ownerUid;
  PacketCapture* m_capture = nullptr;
  TcpTunnel* m_tunnel = nullptr;
};

} // namespace tw
