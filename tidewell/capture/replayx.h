#pragma once
// The replay buffer: keeps the last seconds of a game's window (and its
// sound) encoded in a rolling store and writes them into one MP4 clip on
// request. When the game's window closes, what was recorded stays saveable
// until the buffer is switched off or started on a game again. Starting,
// stopping and saving run one after another on a worker thread of their
// own, so the window never waits for the capture; results come back as
// signals on this object's thread.
#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <memory>

namespace tw {

struct ReplayCore;

class ReplayX : public QObject {
  Q_OBJECT
public:
  struct Opts {
    int secs = 60;     // seconds kept
    bool audio = true; // record the game's sound
    int kbps = 8000;   // video bitrate
    QString clipDir;   // where clips go
    QString storeDir;  // where the rolling store lives; empty: defaultStoreDir()
  };

  explicit ReplayX(QObject* parent = nullptr);
  ~ReplayX() override;

  // Begins capturing the named executable's window; started(ok) follows.
  // Ignored while running or while a start is under way.
  void start(const QString& game, const Opts& opts);
  // Ends the capture and discards the store, in the background.
  void stop();
  // Asks for a clip; clipSaved follows. Nothing saveable: clipSaved at once
  // with "replay não está gravando", which is also returned.
  QString save();

  bool running() const { return m_running; }
  // A save can find something: recording, or the game's window closed with
  // its last seconds kept.
  bool saveable() const { return m_running || m_ended; }
  // The capture ended by itself (the window closed); its buffer is kept.
  bool ended() const { return m_ended; }
  bool starting() const { return m_starting; }
  QString game() const { return m_game; }
  QString error() const { return m_error; }

  // The bitrate kept within 1500..60000 kbit/s.
  static int clampKbps(int kbps);
  // The save key's virtual-key code: "F1".."F24", one letter or digit;
  // anything else is F9.
  static int virtualKeyFor(const QString& keyText);
  // The store's folder: the user's own cache folder + "/replay" (on Linux
  // the temporary folder is shared by every user), the temporary folder +
  // "/Tidewell/replay" on Windows (a folder of the user's own there).
  static QString defaultStoreDir();

signals:
  void clipSaved(const QString& path, const QString& error);
  void statusChanged();
  void started(bool ok);

private:
  void onAsyncError_(quint64 generation, const QString& text, bool ended);

  QThreadPool m_pool;                 // one thread: start, save and stop in order
  std::shared_ptr<ReplayCore> m_core; // the recorder, touched on that thread only
  quint64 m_generation = 0;
  bool m_running = false;
  bool m_starting = false;
  bool m_ended = false;
  QString m_game;
  QString m_error;
};

} // namespace tw
