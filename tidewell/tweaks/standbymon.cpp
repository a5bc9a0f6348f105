/*
 * Runs the anti-stutter loop on its own thread. start() first enables global timer requests where
 * the system allows them, then launches run(). run() holds the timer resolution, fixes the purge
 * threshold once from total memory or the override, and then checks available memory every 500 ms,
 * purging the standby list whenever it is below the threshold. stop() sets the flag under the
 * sleep lock and joins the thread, and run() gives the timer back on its way out.
 */
#include "standbymon.h"

#include "tidewell/os/hardware.h"
#include "tidewell/os/memorytuning.h"

#include <QMutexLocker>

#include <utility>

namespace tw {
namespace {

constexpr std::uint64_t kDefaultThresholdMb = 1536;
constexpr std::uint64_t kLargeMachineMb = 7684;
constexpr int kPollMs = 500;

// Whole mebibytes, truncated: 1,572,864,000 bytes shift down to 1500.
std::uint64_t mb(std::uint64_t bytes) {
  return bytes >> 20;
}

} // namespace

StandbyMon::StandbyMon(QObject* parent) : StandbyMon(os::MemoryProcFiles{}, parent) {}

StandbyMon::StandbyMon(os::MemoryProcFiles files, QObject* parent)
    : QThread(parent), m_files(std::move(files)) {}

StandbyMon::~StandbyMon() {
  stop();
}

std::uint64_t StandbyMon::thresholdMb(std::uint64_t totalMb) {
  // The test is strict, so exactly 7684 MB still gives 1536. For example, 16384 MB gives 3276
  // (16384 / 5 truncated) and 4096 MB gives 1536.
  return totalMb > kLargeMachineMb ? totalMb / 5 : kDefaultThresholdMb;
}

bool StandbyMon::timerAvailable() {
  return os::timerResolutionAvailable();
}

std::uint64_t StandbyMon::cleanRam() {
  return os::cleanRam();
}

void StandbyMon::start() {
  if (isRunning())
    return;
  m_stop = false;
  // Without administrator rights this is refused; the timer request itself
  // still works for this process.
  if (timerAvailable())
    os::setGlobalTimerRequests(true);
  QThread::start();
}

void StandbyMon::stop() {
  {
    // Set under the sleep's lock so the thread cannot miss the wake-up
    // between checking the flag and starting to wait.
    QMutexLocker lock(&m_sleepLock);
    m_stop = true;
    m_wake.wakeAll();
  }
  wait();
}

bool StandbyMon::sleepUnlessStopped_(int ms) {
  QMutexLocker lock(&m_sleepLock);
  if (!m_stop)
    m_wake.wait(&m_sleepLock, ms);
  return m_stop;
}

void StandbyMon::run() {
  const bool timerHeld = os::requestTimerResolution();
  std::uint64_t threshold = kDefaultThresholdMb;
  if (const auto s = os::memoryStatus())
    threshold = thresholdMb(mb(s->totalBytes));
  // A nonzero override wins over the memory rule. It is read only here, so a change made while the
  // thread runs waits for the next start.
  if (const std::uint64_t forced = m_thresholdOverride)
    threshold = forced;

  while (!m_stop) {
    const auto now = os::memoryStatus();
    if (now && mb(now->availableBytes) < threshold) {
      const auto before = os::memoryStatus();
      if (os::purgeStandbyList(m_files)) {
        m_purges.fetch_add(1, std::memory_order_relaxed);
        const auto after = os::memoryStatus();
        // Only a gain is added to the freed total. When available memory fell, or either reading
        // failed, the purge is still counted but adds no MB.
        if (before && after && mb(after->availableBytes) > mb(before->availableBytes))
          m_freedMb.fetch_add(mb(after->availableBytes) - mb(before->availableBytes),
                              std::memory_order_relaxed);
      }
    }
    if (sleepUnlessStopped_(kPollMs))
      break;
  }

  if (timerHeld)
    os::releaseTimerResolution();
  if (timerAvailable())
    os::setGlobalTimerRequests(false);
}

} // namespace tw
