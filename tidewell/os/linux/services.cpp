/*
 * Service control does not exist here: disabling and restoring both throw runtime_error, so no
 * ServiceRecord is ever produced.
 */
#include "../services.h"

#include <stdexcept>

namespace tw::os {

ServiceRecord disableService(const std::string&) {
  throw std::runtime_error("serviço não suportado neste sistema");
}

void restoreService(const ServiceRecord&) {
  throw std::runtime_error("serviço não suportado neste sistema");
}

} // namespace tw::os
