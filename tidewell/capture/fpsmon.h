#pragma once
// Frame-rate monitor of a boost. Runs the external frame-timing tool, which
// prints one CSV line per presented frame of the named processes, and keeps
// a sliding average over the last 120 frames, a frame-time histogram and
// totals for the session summary. The game is never hooked.
//
// UI thread (its own thread's event loop) only: the child process is read
// through its notifications, nothing here blocks.
#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

class QProcess;
class QTimer;

namespace tw {

class FpsMon : public QObject {
  Q_OBJECT
public:
  // Monotonic milliseconds; replaceable so tests can move time.
  using Clock = std::function<qint64()>;

  static constexpr int kWindowFrames = 120;
  static constexpr int kBuckets = 500;
  static constexpr qint64 kPauseMs = 3000;
  static constexpr int kStartTimeoutMs = 3000;
  // Longest stdout line kept; longer ones are dropped unparsed.
  static constexpr qsizetype kMaxLineBytes = 64 * 1024;

  explicit FpsMon(QObject* parent = nullptr);
  ~FpsMon() override;

  // Path of the tool next to the executable: the first of the platform's
  // file names that exists in `dir`, else the first name (then start
  // reports it missing).
  static QString toolPathIn(const QString& dir);
  static QString defaultToolPath();
  // Lower-cased, de-duplicated executable names to measure; "javaw.exe"
  // brings "java.exe" along.
  static QStringList measuredProcessNames(const QStringList& gameExecutables);
  // Exact tool arguments for the given names and this process's session.
  static QStringList toolArguments(const QStringList& processNames);

  // (Re)starts measurement. Failures end in statusText(), never in an
  // exception; the figures are reset either way.
  void start(const QString& toolPath, const QStringList& processNames);
  // Stops the tool without setting an end text.
  void stop();
  bool isRunning() const { return m_process != nullptr; }

  void setClock(Clock clock);

  // Bytes of the tool's standard output; whole lines are parsed. The child
  // process feeds this, tests may feed it directly.
  void feed(QByteArrayView bytes);

  // Live figures.
  double fps() const { return m_fps; }
  double frameTimeMs() const { return m_frameTime; }
  const QString& statusText() const { return m_statusText; }
  // Milliseconds since the last accepted frame; none before the first.
  std::optional<qint64> msSinceLastFrame() const;
  // Text for the user: the status text when set, else whether frames arrive.
  QString status() const;
  // Same, for "no monitor" as well.
  static QString statusFor(const FpsMon* monitor);

  // Totals and session summary; -1 means unknown.
  qint64 frameCount() const { return m_frameCount; }
  double frameTimeSumMs() const { return m_frameTimeSum; }
  const std::vector<quint32>& histogram() const { return m_histogram; }
  double fpsAvg() const;
  double fpsLow1() const;
  int frameTimeColumn() const { return m_column; }

private:
  void reset_();
  void readOutput_();
  void readErrors_();
  void onStarted_();
  void onStartFailed_(const QString& reason);
  void onFinished_(int exitCode);
  void parseLine_(QByteArrayView line);
  void discardProcess_();
  qint64 now_() const;

  QProcess* m_process = nullptr;
  QTimer* m_startGuard = nullptr;
  Clock m_clock;
  QElapsedTimer m_monotonic;
  std::optional<qint64> m_lastFrame;
  QString m_statusText;
  int m_column = -1;
  std::deque<double> m_window;
  double m_fps = 0;
  double m_frameTime = 0;
  std::vector<quint32> m_histogram;
  qint64 m_frameCount = 0;
  double m_frameTimeSum = 0;
  QByteArray m_pending;
  bool m_skipping = false; // inside an over-long line, until its newline
};

} // namespace tw
