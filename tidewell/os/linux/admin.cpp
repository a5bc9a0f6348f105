#include "../admin.h"

#include <unistd.h>

namespace tw::os {

bool isAdmin() {
  return ::geteuid() == 0;
}

} // namespace tw::os
