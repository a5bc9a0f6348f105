/*
 * Turns SIGTERM, SIGINT and SIGHUP into bytes on a nonblocking pipe whose read end the caller can
 * poll; -1 means the pipe could not be made.
 */
#include "../termination.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tw::os {
namespace {

int g_pipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  // On a full pipe the write fails, but the bytes already pending still wake the reader.
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1); // async-signal-safe
}

} // namespace

int terminationRequestFd() {
  if (g_pipe[0] >= 0)
    return g_pipe[0];
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return -1;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  return g_pipe[0];
}

} // namespace tw::os
