#pragma once
// A polite request to end the process (SIGTERM at logout or shutdown, SIGINT
// from a terminal), turned into something an event loop can watch, so the
// application quits normally: a running boost is stopped and everything it
// changed is undone.

namespace tw::os {

// A file descriptor that becomes readable once such a request arrived, or -1
// where the platform delivers it as a window message instead (Windows). Set
// up on the first call; later calls return the same descriptor.
int terminationRequestFd();

} // namespace tw::os
