#pragma once
// Carries the game's redirected TCP connections through a relay as TCP
// frames over UDP, with per-connection sequence numbers and in-order
// delivery of the return stream. Falls back to a direct connection when no
// relay is available, the relay refuses, or it does not answer in 3 s.
#include "envelope.h"
#include "relay.h"

#include <QByteArray>
#include <QHash>
#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QTimer;
class QUdpSocket;

namespace tw {

class TcpTunnel : public QObject {
  Q_OBJECT
public:
  // Original destination (IPv4 host order, port) of a redirected connection
  // by the game's local port.
  using NatLookup = std::function<bool(quint16 localPort, quint32& address, quint16& port)>;
  using RelayFor = std::function<std::optional<Relay>()>;
  using CredentialFn = std::function<RelayCredential()>;

  static constexpr int kOpenTimeoutMs = 3000;
  static constexpr qsizetype kMaxPending = 1048576;
  static constexpr qsizetype kFrameData = 1200;
  static constexpr int kReorderMax = 64;
  static constexpr int kGapAbortMs = 5000;

  TcpTunnel(NatLookup nat, RelayFor relay, CredentialFn credential, QObject* parent = nullptr);
  ~TcpTunnel() override;

  bool start();
  quint16 port() const;
  void stop();
  int connectionCount() const { return int(m_conns.size()); }

private:
  struct Conn {
    quint16 id = 0;
    QTcpSocket* game = nullptr;
    quint32 address = 0;
    quint16 port = 0;
    Relay relay;
    bool established = false;
    bool fallback = false;
    quint32 txSeq = 0;
    quint32 rxNext = 1;
    std::map<quint32, QByteArray> reorder;
    qint64 gapSinceMs = 0;
    QByteArray pending;
    QTimer* openTimer = nullptr;
    QTcpSocket* direct = nullptr;
  };

  void onNewConnection_();
  void onGameReadable_(quint16 id);
  void onGameDisconnected_(quint16 id);
  void onUdpReadable_();
  void sendFrame_(Conn& c, quint8 kind, quint32 value, const QByteArray& data = {});
  void sendData_(Conn& c, const QByteArray& bytes);
  void deliver_(Conn& c, quint32 seq, const QByteArray& bytes);
  void fallback_(quint16 id, const char* reason);
  // graceful: let buffered bytes reach the game first.
  void drop_(quint16 id, bool graceful);
  void checkGaps_();
  Conn* find_(quint16 id);

  NatLookup m_nat;
  RelayFor m_relayFor;
  CredentialFn m_credential;
  QTcpServer* m_server = nullptr;
  QUdpSocket* m_udp = nullptr;
  QTimer* m_gapTimer = nullptr;
  quint32 m_session = 0;
  quint16 m_nextId = 1;
  QHash<quint16, std::shared_ptr<Conn>> m_conns;
};

} // namespace tw
