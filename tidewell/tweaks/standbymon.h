#pragma once
// Anti-stutter: a background thread that holds the system timer at 0.5 ms
// where the system allows it and frees cached memory whenever available
// physical memory falls below a threshold, counting what that achieved.
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include "tidewell/os/memorytuning.h"

#include <atomic>
#include <cstdint>

namespace tw {

class StandbyMon : public QThread {
  Q_OBJECT
public:
  explicit StandbyMon(QObject* parent = nullptr);
  // Linux: where the page cache is dropped and memory read (tests use fakes).
  explicit StandbyMon(os::MemoryProcFiles files, QObject* parent = nullptr);
  // Stops and joins: no thread outlives its object.
  ~StandbyMon() override;

  // Starts the thread unless it runs (asking for the timer value in the
  // registry first). Hides QThread::start, which would skip that.
  void start();
  // Asks the thread to end, wakes it from its sleep and waits for it without
  // a time limit. Safe when not running and when called twice.
  void stop();

  // Successful purges and the available memory they gained (MB), since the
  // object was made; kept across stop and start. Any thread may read them.
  std::uint64_t purges() const { return m_purges.load(std::memory_order_relaxed); }
  std::uint64_t freedMb() const { return m_freedMb.load(std::memory_order_relaxed); }

  // Available memory (MB) under which the cache is purged: 1536 MB, or a
  // fifth of the memory on machines with more than 7684 MB.
  static std::uint64_t thresholdMb(std::uint64_t totalMb);
  // Replaces that rule (0: back to it); read when the thread starts. A value
  // above the machine's memory makes every poll purge.
  void setThresholdMb(std::uint64_t mb) { m_thresholdOverride = mb; }
  // Whether this system lets us hold the timer at 0.5 ms (not on Linux).
  static bool timerAvailable();
  // One-shot RAM clean: bytes of available memory gained. Throws the
  // system's reason when it cannot run at all (Linux without root).
  static std::uint64_t cleanRam();

protected:
  void run() override;

private:
  // Sleeps up to `ms` unless stop() asks to end; true when asked to end.
  bool sleepUnlessStopped_(int ms);

  const os::MemoryProcFiles m_files;
  std::atomic<std::uint64_t> m_thresholdOverride{0};
  std::atomic<bool> m_stop{false};
  std::atomic<std::uint64_t> m_purges{0};
  std::atomic<std::uint64_t> m_freedMb{0};
  QMutex m_sleepLock;
  QWaitCondition m_wake;
};

} // namespace tw
