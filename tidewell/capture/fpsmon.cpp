/*
 * Runs the frame-timing tool as a child process and turns its CSV output into live and session
 * frame-rate figures. start resets the figures, checks the tool path and the process names, then
 * launches the tool under a single-shot start guard. Standard output goes through feed, which
 * splits it into lines of bounded length, to parseLine_. parseLine_ finds the MsBetweenPresents
 * column from a header line and folds each frame time into a sliding window, a histogram and
 * totals. stop and the end and failure handlers hand the process to discardProcess_, which
 * disconnects it so its later signals never reach the monitor.
 */
#include "fpsmon.h"

#include "tidewell/core/logareas.h"
#include "tidewell/os/frametool.h"
#include "tidewell/os/paths.h"
#include "tidewell/os/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

// Longest standard-error text written to the log in one line.
constexpr qsizetype kMaxErrorChars = 2000;

// Returns the zero-based comma-separated field `index` untrimmed, or an empty view when the line
// has fewer fields; for "a,b,c" and index 1 it is "b".
QByteArrayView field(QByteArrayView line, int index) {
  qsizetype begin = 0;
  for (int i = 0; i < index; ++i) {
    const qsizetype comma = line.indexOf(',', begin);
    if (comma < 0)
      return {};
    begin = comma + 1;
  }
  const qsizetype end = line.indexOf(',', begin);
  return line.sliced(begin, (end < 0 ? line.size() : end) - begin);
}

} // namespace

// One histogram counter per whole millisecond of frame time, buckets 0 to kBuckets-1; the
// monotonic timer starts here for the default clock.
FpsMon::FpsMon(QObject* parent) : QObject(parent), m_histogram(kBuckets, 0) {
  m_monotonic.start();
}

FpsMon::~FpsMon() {
  if (m_process) {
    // Killing is immediate; reaping here keeps the tool from outliving us.
    m_process->disconnect(this);
    m_process->kill();
    // Waits at most one second for the killed tool to be reaped.
    m_process->waitForFinished(1000);
  }
}

QString FpsMon::toolPathIn(const QString& dir) {
  const auto names = tw::os::frameToolNames();
  for (const auto& name : names) {
    const QString path = QDir(dir).filePath(QString::fromStdString(name));
    if (QFileInfo::exists(path))
      return path;
  }
  return QDir(dir).filePath(QString::fromStdString(names.front()));
}

QString FpsMon::defaultToolPath() {
  return toolPathIn(QString::fromStdString(tw::os::executableDir()));
}

QStringList FpsMon::measuredProcessNames(const QStringList& gameExecutables) {
  QStringList names;
  for (const QString& exe : gameExecutables) {
    // Trimmed and lower-cased before the duplicate check, so " Game.exe" and "game.exe" count
    // once; blank entries are skipped.
    const QString name = exe.trimmed().toLower();
    if (!name.isEmpty() && !names.contains(name))
      names.append(name);
  }
  if (names.contains(QStringLiteral("javaw.exe")) && !names.contains(QStringLiteral("java.exe")))
    names.append(QStringLiteral("java.exe"));
  return names;
}

// Each name becomes its own --process_name pair; the session name carries this process's id, e.g.
// Tidewell-4242 for pid 4242.
QStringList FpsMon::toolArguments(const QStringList& processNames) {
  QStringList args;
  for (const QString& name : processNames)
    args << QStringLiteral("--process_name") << name;
  args << QStringLiteral("--output_stdout") << QStringLiteral("--v1_metrics")
       << QStringLiteral("--no_console_stats") << QStringLiteral("--stop_existing_session")
       << QStringLiteral("--session_name")
       << QStringLiteral("Tidewell-%1").arg(QCoreApplication::applicationPid());
  return args;
}

void FpsMon::setClock(Clock clock) {
  m_clock = std::move(clock);
}

qint64 FpsMon::now_() const {
  // A test clock, when set, replaces the time elapsed since construction.
  return m_clock ? m_clock() : m_monotonic.elapsed();
}

void FpsMon::reset_() {
  std::fill(m_histogram.begin(), m_histogram.end(), 0u);
  m_frameCount = 0;
  m_frameTimeSum = 0;
  // A new run is a new stream: its own header, its own window, no old end text.
  m_window.clear();
  m_fps = 0;
  m_frameTime = 0;
  m_lastFrame.reset();
  m_column = -1;
  m_statusText.clear();
  m_pending.clear();
  m_skipping = false;
}

void FpsMon::start(const QString& toolPath, const QStringList& processNames) {
  // Stopping first drops any earlier process and its guard, so a restart never leaves two tools
  // attached.
  stop();
  reset_();

  if (!QFileInfo::exists(toolPath)) {
    m_statusText = QString::fromUtf8(os::frameToolMissingText());
    // Beside the program on Windows, where its absence is a broken
    // installation; elsewhere it never is there, which is no news.
    if (os::isWindows)
      qCWarning(lcFps, "frame tool missing at %s", qUtf8Printable(toolPath));
    return;
  }
  if (processNames.isEmpty()) {
    m_statusText = QStringLiteral("Cadastre um jogo para medir FPS");
    return;
  }

  m_process = new QProcess(this);
  // Only standard output is parsed, so errors stay on their own channel; standard input is the
  // null device, so the tool reads nothing.
  m_process->setProcessChannelMode(QProcess::SeparateChannels);
  m_process->setStandardInputFile(QProcess::nullDevice());
  connect(m_process, &QProcess::readyReadStandardOutput, this, &FpsMon::readOutput_);
  connect(m_process, &QProcess::readyReadStandardError, this, &FpsMon::readErrors_);
  connect(m_process, &QProcess::started, this, &FpsMon::onStarted_);
  // Only the exit code is passed on; the exit status is not looked at.
  connect(m_process, &QProcess::finished, this, [this](int exitCode) { onFinished_(exitCode); });
  connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    // Only a failure to start is handled here; other error kinds are left to the finished handler
    // or ignored.
    if (error == QProcess::FailedToStart && m_process)
      onStartFailed_(m_process->errorString());
  });

  // Starting is watched asynchronously: the UI thread never waits for it.
  m_startGuard = new QTimer(this);
  m_startGuard->setSingleShot(true);
  // Acts only if the process is still Starting after kStartTimeoutMs; a process that started has
  // already stopped the guard in onStarted_.
  connect(m_startGuard, &QTimer::timeout, this, [this] {
    if (m_process && m_process->state() == QProcess::Starting)
      onStartFailed_(QStringLiteral("not started after %1 ms").arg(kStartTimeoutMs));
  });
  m_startGuard->start(kStartTimeoutMs);

  qCInfo(lcFps, "starting %s for %s", qUtf8Printable(toolPath), qUtf8Printable(processNames.join(',')));
  m_process->start(toolPath, toolArguments(processNames));
}

void FpsMon::stop() {
  if (m_startGuard) {
    m_startGuard->stop();
    // Deleted later, since stop can run inside this very timer's timeout slot through
    // onStartFailed_.
    m_startGuard->deleteLater();
    m_startGuard = nullptr;
  }
  discardProcess_();
}

void FpsMon::discardProcess_() {
  if (!m_process)
    return;
  QProcess* process = m_process;
  // Cleared before anything else, so every handler that checks m_process treats the process as
  // gone.
  m_process = nullptr;
  // After this, the process's remaining output, errors and finished signal no longer reach the
  // monitor.
  process->disconnect(this);
  if (process->state() == QProcess::NotRunning) {
    process->deleteLater();
    return;
  }
  // Deleted once the kill is reaped, so nothing waits for it here.
  connect(process, &QProcess::finished, process, &QObject::deleteLater);
  process->kill();
}

void FpsMon::onStarted_() {
  if (m_startGuard)
    m_startGuard->stop();
}

void FpsMon::onStartFailed_(const QString& reason) {
  // Set before stop, which leaves the status text alone, so the user sees the failure.
  m_statusText = QStringLiteral("Falha ao iniciar monitor FPS");
  qCWarning(lcFps, "frame tool failed to start: %s", qUtf8Printable(reason));
  stop();
}

void FpsMon::onFinished_(int exitCode) {
  if (!m_process)
    return;
  // Output still buffered is parsed before the end text is set, so the last frames count.
  readOutput_();
  readErrors_();
  // The tool is gone, so a last line without its newline is complete.
  if (!m_skipping && !m_pending.isEmpty()) {
    const QByteArray last = std::exchange(m_pending, {});
    parseLine_(last);
  }
  // A non-empty status text takes the place of the live "receiving" or "waiting" status.
  m_statusText = QStringLiteral("Monitor FPS encerrado (código %1)").arg(exitCode);
  qCInfo(lcFps, "frame tool exited with code %d", exitCode);
  stop();
}

void FpsMon::readOutput_() {
  if (m_process)
    feed(m_process->readAllStandardOutput());
}

void FpsMon::readErrors_() {
  if (!m_process)
    return;
  QString text = QString::fromLocal8Bit(m_process->readAllStandardError()).trimmed();
  if (text.isEmpty())
    return;
  // One log line per read: no forged lines, no unbounded text.
  for (QChar& c : text) {
    // Control characters, newlines included, become spaces, keeping the tool's text on one log
    // line.
    if (c.unicode() < 0x20 || c.unicode() == 0x7f)
      c = QLatin1Char(' ');
  }
  if (text.size() > kMaxErrorChars)
    text = text.left(kMaxErrorChars) + QStringLiteral("...");
  qCWarning(lcFps, "PresentMon: %s", qUtf8Printable(text));
}

// Splits on newlines; a tail without one waits in m_pending for the next call. A pending tail that
// grows past kMaxLineBytes is dropped, and m_skipping swallows the rest of that line up to its
// newline. A complete line over the limit is discarded too, whether it arrives whole or completes
// a pending tail.
void FpsMon::feed(QByteArrayView bytes) {
  qsizetype pos = 0;
  while (pos < bytes.size()) {
    const qsizetype nl = bytes.indexOf('\n', pos);
    if (nl < 0) {
      if (!m_skipping) {
        m_pending.append(bytes.sliced(pos));
        if (m_pending.size() > kMaxLineBytes) {
          qCWarning(lcFps, "dropping an output line longer than %lld bytes",
                    static_cast<long long>(kMaxLineBytes));
          m_pending.clear();
          m_skipping = true;
        }
      }
      return;
    }
    const QByteArrayView piece = bytes.sliced(pos, nl - pos);
    pos = nl + 1;
    if (m_skipping) {
      m_skipping = false; // end of the dropped line
      continue;
    }
    // A line that arrives whole in this chunk is parsed straight from the view, with no copy.
    if (m_pending.isEmpty()) {
      if (piece.size() <= kMaxLineBytes)
        parseLine_(piece);
      continue;
    }
    m_pending.append(piece);
    // The joined line is checked again: a 40 KiB tail plus a 30 KiB end makes 70 KiB, over the 64
    // KiB limit, and is dropped.
    if (m_pending.size() <= kMaxLineBytes)
      parseLine_(m_pending);
    m_pending.clear();
  }
}

// A line starting with "Application," is a header: it resets the column and finds
// MsBetweenPresents by name, case-insensitively, so the column may sit anywhere. Any other line is
// a frame, ignored until a header has named the column.
void FpsMon::parseLine_(QByteArrayView raw) {
  const QByteArrayView line = raw.trimmed();
  if (line.isEmpty())
    return;

  if (line.startsWith("Application,")) {
    m_column = -1;
    int index = 0;
    qsizetype begin = 0;
    for (;;) {
      const qsizetype comma = line.indexOf(',', begin);
      const QByteArrayView name = line.sliced(begin, (comma < 0 ? line.size() : comma) - begin).trimmed();
      // The length test skips the lower-cased copy for every name of another length.
      if (name.size() == 17 && QByteArray(name.data(), name.size()).toLower() == "msbetweenpresents") {
        m_column = index;
        break;
      }
      if (comma < 0)
        break;
      begin = comma + 1;
      ++index;
    }
    return;
  }

  if (m_column < 0)
    return;
  const QByteArrayView text = field(line, m_column).trimmed();
  if (text.isEmpty())
    return;
  bool ok = false;
  const double value = QByteArray(text.data(), text.size()).toDouble(&ok);
  // Frame times must parse, be finite and exceed 0.05 ms; anything else is skipped without
  // touching the figures.
  if (!ok || !std::isfinite(value) || !(value > 0.05))
    return;

  const qint64 now = now_();
  // The first frame, or one at least kPauseMs after the last, clears the sliding window so a pause
  // does not drag the live average; totals and histogram keep counting.
  if (!m_lastFrame || now - *m_lastFrame >= kPauseMs)
    m_window.clear(); // a pause starts a fresh average
  m_lastFrame = now;

  m_window.push_back(value);
  // Only the last kWindowFrames frame times stay in the window.
  if (m_window.size() > static_cast<size_t>(kWindowFrames))
    m_window.pop_front();

  ++m_frameCount;
  m_frameTimeSum += value;
  // Clamp before converting: a huge value must not overflow the integer.
  const double rounded = value + 0.5;
  // Rounded to the nearest millisecond: 16.7 ms lands in bucket 17, and anything from 498.5 ms up
  // lands in bucket 499.
  const int bucket = rounded >= kBuckets - 1 ? kBuckets - 1 : static_cast<int>(rounded);
  ++m_histogram[static_cast<size_t>(bucket)];

  double sum = 0;
  for (double v : m_window)
    sum += v;
  // The live frame time is the window's mean: 60 frames of 16.7 ms give 16.7 ms and about 59.9
  // FPS.
  m_frameTime = sum / static_cast<double>(m_window.size());
  m_fps = m_frameTime > 0 ? 1000.0 / m_frameTime : 0;
}

std::optional<qint64> FpsMon::msSinceLastFrame() const {
  if (!m_lastFrame)
    return std::nullopt;
  return now_() - *m_lastFrame;
}

QString FpsMon::status() const {
  if (!m_statusText.isEmpty())
    return m_statusText;
  const auto age = msSinceLastFrame();
  // Frames count as arriving only while the last one came less than kPauseMs ago.
  if (age && *age < kPauseMs && m_fps > 0)
    return QStringLiteral("Recebendo frames");
  return QStringLiteral("Aguardando frames do jogo");
}

QString FpsMon::statusFor(const FpsMon* monitor) {
  return monitor ? monitor->status() : QStringLiteral("Inicie a captura para medir FPS");
}

double FpsMon::fpsAvg() const {
  if (m_frameCount < 1 || !(m_frameTimeSum > 0))
    return -1;
  // Total frames over total time: 600 frames in 10000 ms give 60 FPS, unaffected by the window's
  // resets.
  return static_cast<double>(m_frameCount) * 1000.0 / m_frameTimeSum;
}

double FpsMon::fpsLow1() const {
  if (m_frameCount < 1 || !(m_frameTimeSum > 0))
    return -1;
  // The slowest 1% from 200 frames up, otherwise the single slowest frame, taken from the top
  // bucket down at each bucket's middle (b + 0.5 ms). With 1000 frames the 10 slowest are taken;
  // ten in bucket 33 give 10 × 1000 / 335 ≈ 29.9 FPS.
  const qint64 wanted = m_frameCount >= 200 ? m_frameCount / 100 : 1;
  qint64 taken = 0;
  double takenMs = 0;
  for (int b = kBuckets - 1; b >= 0 && taken < wanted; --b) {
    const qint64 k = std::min<qint64>(wanted - taken, m_histogram[static_cast<size_t>(b)]);
    taken += k;
    takenMs += static_cast<double>(k) * (b + 0.5);
  }
  if (taken == 0)
    return -1;
  return static_cast<double>(taken) * 1000.0 / takenMs;
}

} // namespace tw
