#pragma once
// The replay buffer: keeps the last seconds of a game's window (and its
// sound) in a rotating pair of MP4 segments and turns them into a clip on
// request. Starting, stopping and saving run one after another on a worker
// thread of their own, so the window never waits for the capture; results
// come back as signals on this object's thread.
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
    int secs = 60;      // seconds kept
    bool audio = true;  // record the game's sound
    int kbps = 8000;    // video bitrate
    QString clipDir;    // where clips go
    QString segmentDir; // where the segments are written; empty: the temporary folder's
  };

  explicit ReplayX(QObject* parent = nullptr);
  ~ReplayX() override;

  // Begins capturing the named executable's window; started(ok) follows.
  // Ignored while running or while a start is under way.
  void start(const QString& game, const Opts& opts);
  // Ends the capture; the running segment is finished in the background.
  void stop();
  // Asks for a clip; clipSaved follows. Not running: clipSaved at once with
  // "replay não está gravando", which is also returned.
  QString save();

  bool running() const { return m_running; }
  bool starting() const { return m_starting; }
  QString game() const { return m_game; }
  QString error() const { return m_error; }

  // Segment length for a buffer: half of it, at least 10 s; 300 s from a
  // buffer of 602 s on.
  static int segmentSecondsFor(int bufferSecs);
  // The bitrate kept within 1500..60000 kbit/s.
  static int clampKbps(int kbps);
  // The save key's virtual-key code: "F1".."F24", one letter or digit;
  // anything else is F9.
  static int virtualKeyFor(const QString& keyText);
  // The system's temporary folder + "/Tidewell/replay".
  static QString defaultSegmentDir();

signals:
  void clipSaved(const QString& path, const QString& error);
  void statusChanged();
  void started(bool ok);

private:
  void onAsyncError_(quint64 generation, const QString& text);

  QThreadPool m_pool;                 // one thread: start, save and stop in order
  std::shared_ptr<ReplayCore> m_core; // the recorder, touched on that thread only
  quint64 m_generation = 0;
  bool m_running = false;
  bool m_starting = false;
  QString m_game;
  QString m_error;
};

} // namespace tw
