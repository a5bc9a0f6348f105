#pragma once
// The data plane of a boost: the capture of the game's datagrams with its
// flows, and the TCP tunnel. The engine drives it through this interface
// whether it runs in this process (LocalPacketPath, when this process holds
// the network rights) or in the privileged service (ServicePacketPath).
#include "costmatrix.h"
#include "envelope.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

namespace tw {

class PacketCapture;
class TcpTunnel;

class PacketPath : public QObject {
  Q_OBJECT
public:
  // What the flows need of the window's settings and measurements. Copied
  // whole on each change; immutable once published.
  struct Settings {
    RelayCredential credential;
    QList<Relay> relays;
    bool multipath = false;
    int lossProtection = 0; // group size of the repairs, 0: off
    QString alternateAddress;
    QJsonObject serverMatrix;
    QHash<QString, int> serverIds;
    // The relays as last measured by the engine's probe: a new flow chooses
    // its exit from them without waiting for its own first probe cycle.
    CostMatrix measured;
    // The relay new TCP connections go through (the TCP boost).
    std::optional<Relay> tcpRelay;
  };

  using QObject::QObject;

  // Starts diverting the datagrams of these (lower-case) executables, with
  // the TCP tunnel when asked. False with the user's text in error.
  virtual bool start(const QSet<QString>& games, bool tcpBoost, QString& error) = 0;
  // Ends every flow and gives the network back. Idempotent.
  virtual void stop() = 0;
  // See PacketCapture::setDraining; drained() once the relayed flows of a
  // draining path fell idle.
  virtual void setDraining(bool draining) = 0;
  virtual bool isRunning() const = 0;
  virtual QSet<QString> games() const = 0;
  // Each flow's figures as of at most a moment ago (PacketCapture::flowStats).
  virtual QVariantList flowStats() const = 0;
  // The settings running flows follow from now on.
  virtual void setSettings(std::shared_ptr<const Settings> settings) = 0;

  // In this process only: the capture and the tunnel themselves (tests).
  virtual PacketCapture* capture() const { return nullptr; }
  virtual TcpTunnel* tunnel() const { return nullptr; }

signals:
  void drained();
  // The path stopped on its own (the service went away): the boost is over.
  void failed(const QString& error);
};

} // namespace tw
