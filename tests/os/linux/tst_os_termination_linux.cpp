// Linux only (selected by CMake): a real SIGTERM turns into a readable
// descriptor instead of ending the process.
#include "../harness.h"

#include "tidewell/os/termination.h"

#include <csignal>
#include <poll.h>

TEST_CASE("a termination request becomes readable") {
  const int fd = tw::os::terminationRequestFd();
  CHECK(fd >= 0);
  CHECK_EQ(tw::os::terminationRequestFd(), fd); // set up once
  pollfd p{fd, POLLIN, 0};
  CHECK_EQ(::poll(&p, 1, 0), 0); // nothing yet
  ::raise(SIGTERM);              // handled: the process goes on
  CHECK_EQ(::poll(&p, 1, 1000), 1);
}

TEST_MAIN()
