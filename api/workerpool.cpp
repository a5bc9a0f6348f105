/*
 * Runs a fixed number of threads, each of which opens its own Store and then takes jobs from one
 * shared queue guarded by one mutex. start launches them and waits until every connection is open
 * or one has failed. submit refuses a job while stopping or when the queue already holds maxQueued
 * jobs. stop_ raises the stopping flag, drops the queued jobs and joins every thread.
 */
#include "workerpool.h"

namespace twa {

WorkerPool::WorkerPool(int threads, int maxQueued)
    : m_threads(std::max(1, threads)), m_maxQueued(maxQueued) {}

WorkerPool::~WorkerPool() {
  stop_();
}

bool WorkerPool::start(const DatabaseConfig& config, Setup setup, QString& error) {
  for (int i = 0; i < m_threads; ++i)
    m_workers.emplace_back([this, config, setup] { run_(config, setup); });
  std::unique_lock lock(m_lock);
  // Wakes once every worker is ready or at the first error; m_startError keeps only the first
  // message.
  m_started.wait(lock, [this] { return m_ready == m_threads || !m_startError.isEmpty(); });
  if (m_startError.isEmpty())
    return true;
  error = m_startError;
  // The lock is released first, because stop_ takes it and then joins the threads.
  lock.unlock();
  stop_();
  return false;
}

bool WorkerPool::submit(Job job) {
  {
    std::lock_guard lock(m_lock);
    if (m_stopping || int(m_jobs.size()) >= m_maxQueued)
      return false;
    m_jobs.push_back(std::move(job));
  }
  m_wake.notify_one();
  return true;
}

int WorkerPool::queued() const {
  std::lock_guard lock(m_lock);
  return int(m_jobs.size());
}

int WorkerPool::busy() const {
  std::lock_guard lock(m_lock);
  return m_busy;
}

void WorkerPool::run_(const DatabaseConfig& config, const Setup& setup) {
  // The store lives and dies on this thread, as its connection must.
  Store store;
  QString error;
  const bool opened = store.open(config, error);
  {
    std::lock_guard lock(m_lock);
    if (opened)
      ++m_ready;
    else if (m_startError.isEmpty())
      m_startError = error;
  }
  m_started.notify_all();
  if (!opened)
    return;
  if (setup)
    setup(store);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(m_lock);
      m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
      // Stopping wins over jobs still waiting; stop_ clears them anyway.
      if (m_stopping)
        return;
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
      ++m_busy;
    }
    // Runs outside the lock so that other workers can take jobs meanwhile; m_busy counts it until
    // it returns.
    job(store);
    std::lock_guard lock(m_lock);
    --m_busy;
  }
}

void WorkerPool::stop_() {
  {
    std::lock_guard lock(m_lock);
    m_stopping = true;
    m_jobs.clear();
  }
  m_wake.notify_all();
  for (std::thread& t : m_workers)
    if (t.joinable())
      t.join();
  m_workers.clear();
}

} // namespace twa
