#include "../termination.h"

// Windows ends a GUI application through WM_QUERYENDSESSION/WM_ENDSESSION,
// which Qt turns into a normal quit of the event loop.
namespace tw::os {

int terminationRequestFd() {
  return -1;
}

} // namespace tw::os
