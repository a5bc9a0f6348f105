#pragma once
// Threads that do the API's slow work — password hashing and database
// statements — off the thread that serves the connections, so that a cheap
// request keeps its latency while logins run. Each worker has its own
// database connection (a connection belongs to the thread that opened it);
// jobs are taken in order from one queue with a bound, and a full queue is
// refused at once rather than letting every request wait longer.
//
// Threads: submit(), queued() and busy() from any thread; a job runs on one
// of the pool's threads with that thread's Store.
#include "store.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace twa {

class WorkerPool {
public:
  using Job = std::function<void(Store&)>;
  // Runs on each worker once its connection is open, before any job.
  using Setup = std::function<void(Store&)>;

  WorkerPool(int threads, int maxQueued);
  ~WorkerPool(); // jobs not yet started are dropped; running ones finish
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the workers and opens their connections; false with `error` when
  // one could not open (none is left running then).
  bool start(const DatabaseConfig& config, Setup setup, QString& error);

  // False when the queue is full: the job was not taken.
  bool submit(Job job);

  int threads() const { return m_threads; }
  int queued() const;
  int busy() const;

private:
  void run_(const DatabaseConfig& config, const Setup& setup);
  void stop_();

  const int m_threads;
  const int m_maxQueued;
  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  std::condition_variable m_started;
  std::deque<Job> m_jobs;
  int m_busy = 0;
  int m_ready = 0;
  QString m_startError;
  bool m_stopping = false;
  std::vector<std::thread> m_workers;
};

} // namespace twa
