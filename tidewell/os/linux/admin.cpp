#include "../admin.h"

#include <unistd.h>

namespace tw::os {

bool isAdmin() {
  return ::geteuid() == 0;
}

const char* elevationHint() {
  // The packet path sets firewall rules and injects packets: root today.
  return "O boost desvia os pacotes do jogo com as regras de rede do sistema, o que pede root: feche o "
         "Tidewell e abra de novo com sudo.";
}

} // namespace tw::os
