#pragma once
// The local protocol between the window and the privileged engine service
// (tidewell-engine), over a Unix stream socket. Each message is a JSON
// object preceded by its length (4 bytes, big-endian), at most kMaxMessage
// bytes; "type" names it. The service knows its client by the socket's
// peer credentials, never by anything in a message.
//
//   client -> service                     service -> client
//   hello {version}                       hello {version, uid}
//   settings {credential, relays, ...}    started {}
//   start {games: [exe...], tcp, tables}  refused {code, error}
//   tables {processes, udp, tcp}          tables? {}             (fresh tables wanted)
//   drain {on}                            stats {flows: [...]}   (while running)
//   stop {}                               drained {}
//                                         stopped {error}        (ended on its own)
//
// Settings must come before start; later ones reach the running flows.
// Which of the user's sockets are the game's the window tells (tables): the
// service holds no right to look into another user's processes, and the
// user's say covers only their own traffic, which is all it diverts.
// Anything malformed or out of bounds ends the connection, and with it the
// connection's boost.
#include "packetpath.h"

#include "tidewell/os/priority.h"
#include "tidewell/os/processes.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <optional>

namespace tw::service {

inline constexpr int kVersion = 1;
inline constexpr qsizetype kMaxMessage = 256 * 1024;
inline constexpr int kMaxGames = 64;
inline constexpr int kMaxNameLength = 260; // an executable name
inline constexpr int kMaxRelays = 64;
inline constexpr int kMaxHostLength = 253;
inline constexpr int kMaxKeyBytes = 64;
inline constexpr int kMaxTableEntries = 2048; // processes, and sockets of each protocol
// Where the installed service listens.
inline constexpr char kSocketPath[] = "/run/tidewell-engine/engine.sock";

// Reasons the service refuses a start ("code" of refused).
inline constexpr char kRefusedBusy[] = "busy";         // this user's boost runs from another window
inline constexpr char kRefusedCapture[] = "capture";   // the packet path could not start (error says why)
inline constexpr char kRefusedSettings[] = "settings"; // start before any settings

// The message with its length prefix.
QByteArray frame(const QJsonObject& message);

enum class Take { Incomplete, Message, Bad };
// Takes the first whole message off the front of buffer. Bad: a length over
// the limit or a body that is not a JSON object with a string "type"; the
// connection is then beyond repair.
Take takeFrame(QByteArray& buffer, QJsonObject& message);

QJsonObject encodeSettings(const PacketPath::Settings& settings);
// Nothing when a field is of the wrong kind or out of bounds.
std::optional<PacketPath::Settings> decodeSettings(const QJsonObject& message);

// Lower-case executable names; nothing when empty, too many or too long.
std::optional<QSet<QString>> decodeGames(const QJsonArray& games);

// The games' processes of the window's user and their IPv4 sockets.
struct GameTables {
  std::vector<os::ProcessInfo> processes;
  std::vector<os::SocketEntry> udp, tcp;
};
QJsonObject encodeTables(const GameTables& tables); // "type": "tables"
// Nothing when a field is of the wrong kind or out of bounds.
std::optional<GameTables> decodeTables(const QJsonObject& message);

} // namespace tw::service
