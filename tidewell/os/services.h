#pragma once
// Windows services switched off by a tweak and put back through the Service
// Control Manager. There are no such services elsewhere: both calls throw a
// "não suportado" text.
#include <cstdint>
#include <string>

namespace tw::os {

struct ServiceRecord {
  std::string svc;
  std::uint32_t start = 2; // previous start type (0..4; 2 = automatic)
  bool running = false;    // it was running before
  bool operator==(const ServiceRecord&) const = default;
};

// Reads the start type and state, stops the service and sets its start type
// to disabled (4). Throws "sem acesso ao Service Control Manager" or
// "serviço não encontrado: <name>".
ServiceRecord disableService(const std::string& name);

// Sets the recorded start type through the Service Control Manager, then
// starts the service when it was running. Throws when either fails (a start
// type outside 0..4 is refused), so the record is kept.
void restoreService(const ServiceRecord& record);

} // namespace tw::os
