#pragma once
// Rich presence in the Discord desktop client over its local IPC (a unix
// socket on Linux, a named pipe on Windows). Frames in both directions are an
// 8-byte header — opcode and payload length, two little-endian 32-bit
// unsigned integers — followed by that many bytes of compact UTF-8 JSON.
// Without Discord it stays quiet: it tries again every 15 s and says so in
// the log now and then, never to the user. UI thread only.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class QLocalSocket;

namespace tw {

class DiscordPresence : public QObject {
  Q_OBJECT
public:
  // The address behind the presence's button (a deployment value).
  static constexpr char kWebsite[] = "https://tidewell.gg";
  static constexpr int kReconnectMs = 15000;
  static constexpr int kConnectTimeoutMs = 300;
  // Discord limits how often a presence may change; sooner updates wait for
  // the next send.
  static constexpr qint64 kMinSendIntervalMs = 12000;
  // No frame Discord sends comes near this; a larger length is garbage.
  static constexpr quint32 kMaxPayloadBytes = 64 * 1024;
  // Discord refuses longer texts.
  static constexpr int kMaxTextLength = 128;

  enum Opcode : quint32 { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };

  explicit DiscordPresence(QObject* parent = nullptr);
  // Says goodbye (a close frame) when connected.
  ~DiscordPresence() override;

  void setEnabled(bool on);
  bool isEnabled() const { return m_enabled; }
  // The application id registered with Discord; nothing connects without one.
  void setClientId(const QString& id);
  QString clientId() const { return m_clientId; }
  // Empty details clear the presence; `start` is Unix seconds, 0 for none.
  void setActivity(const QString& details, const QString& state, qint64 start);
  void clearActivity();
  // Connected and the handshake answered.
  bool isLive() const { return m_live; }

  // Test seams: the reconnect period, the endpoints to try (an empty list
  // means os::discordIpcEndpoints(), read on every round) and the clock
  // (Unix ms) that paces updates.
  void setReconnectIntervalMs(int ms);
  void setEndpoints(const QStringList& endpoints);
  void setClock(std::function<qint64()> nowMs);

signals:
  void liveChanged();

private:
  void connectPipe_();
  void onConnected_();
  void onReadyRead_();
  void handleFrame_(quint32 opcode, const QByteArray& payload);
  void send_();
  void write_(quint32 opcode, const QByteArray& payload);
  // A close frame, flushed, then the disconnect.
  void closePipe_();
  bool connected_() const;
  void setLive_(bool live);
  QStringList endpoints_() const;

  QLocalSocket* m_socket = nullptr;
  QTimer m_reconnect;
  std::function<qint64()> m_now;
  QStringList m_endpoints;
  QString m_clientId;
  QString m_details, m_state;
  qint64 m_start = 0;
  bool m_enabled = false;
  bool m_live = false;
  qint64 m_lastSent = 0;
  int m_failures = 0;
};

} // namespace tw
