/*
 * Disables a Windows service while recording how it was set up, and later puts that setup back.
 * Every Service Control Manager and service handle is held by an owning wrapper. disableService
 * reads the start type and run state into a ServiceRecord, then disables the service and stops it.
 * restoreService checks a record, resets the start type and starts the service again if it had
 * been running. A failure to open or reconfigure throws std::runtime_error.
 */
#include "../services.h"

#include "wide.h"

#include <windows.h>

#include <stdexcept>
#include <vector>

namespace tw::os {

namespace {

// Owns one SC_HANDLE and closes it when destroyed. The move constructor lets openManager and
// openService return it, and assignment is deleted so a handle is never closed twice.
class Handle {
public:
  explicit Handle(SC_HANDLE h) : m_h(h) {}
  Handle(Handle&& other) noexcept : m_h(other.m_h) { other.m_h = nullptr; }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (m_h)
      ::CloseServiceHandle(m_h);
  }
  SC_HANDLE get() const { return m_h; }
  explicit operator bool() const { return m_h != nullptr; }

private:
  SC_HANDLE m_h;
};

Handle openManager() {
  Handle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm)
    throw std::runtime_error("sem acesso ao Service Control Manager");
  return scm;
}

Handle openService(const Handle& scm, const std::string& name, DWORD access) {
  Handle svc(::OpenServiceW(scm.get(), win::widen(name).c_str(), access));
  if (!svc)
    throw std::runtime_error("serviço não encontrado: " + name);
  return svc;
}

// A failed status query reads as SERVICE_STOPPED, so disableService then treats the service as not
// running and sends no stop.
DWORD currentState(const Handle& svc) {
  SERVICE_STATUS status{};
  return ::QueryServiceStatus(svc.get(), &status) ? status.dwCurrentState : SERVICE_STOPPED;
}

bool setStartType(const Handle& svc, DWORD start) {
  return ::ChangeServiceConfigW(svc.get(), SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A service that is already running counts as started, so restoring it does not throw.
bool start(const Handle& svc) {
  return ::StartServiceW(svc.get(), 0, nullptr) || ::GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
}

// A record read back from the state file names a service and nothing else.
bool plausibleName(const std::string& name) {
  return !name.empty() && name.size() <= 256 && name.find_first_of("\\/") == std::string::npos;
}

} // namespace

ServiceRecord disableService(const std::string& name) {
  const Handle scm = openManager();
  const Handle svc = openService(scm, name,
                                 SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS |
                                     SERVICE_STOP | SERVICE_START);
  // Defaults are start type 2 and not running. The start type default stays when the configuration
  // cannot be read or holds a value above SERVICE_DISABLED.
  ServiceRecord record{name, 2, false};
  DWORD needed = 0;
  ::QueryServiceConfigW(svc.get(), nullptr, 0, &needed);
  if (needed > 0) {
    std::vector<std::uint8_t> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (::QueryServiceConfigW(svc.get(), config, needed, &needed) && config->dwStartType <= SERVICE_DISABLED)
      record.start = config->dwStartType;
  }
  const DWORD state = currentState(svc);
  // A service that is already stopping counts as not running, so restoring leaves it stopped.
  record.running = state != SERVICE_STOPPED && state != SERVICE_STOP_PENDING;

  // Disabled first: a service that cannot be disabled is left running.
  if (!setStartType(svc, SERVICE_DISABLED))
    throw std::runtime_error("não foi possível desativar o serviço " + name);
  // The wait is bounded at 100 polls of 100 ms, about ten seconds. After that the record is
  // returned whatever the state.
  if (record.running) {
    SERVICE_STATUS status{};
    ::ControlService(svc.get(), SERVICE_CONTROL_STOP, &status);
    // Waited for, so that putting it back can start it again straight away.
    for (int i = 0; i < 100 && currentState(svc) == SERVICE_STOP_PENDING; ++i)
      ::Sleep(100);
  }
  return record;
}

void restoreService(const ServiceRecord& record) {
  // Both fields come from the state file, so the name and start type are checked before any handle
  // is opened.
  if (!plausibleName(record.svc))
    throw std::runtime_error("serviço inválido no registro de ajustes");
  if (record.start > SERVICE_DISABLED)
    throw std::runtime_error("tipo de início inválido para o serviço " + record.svc + ": " +
                             std::to_string(record.start));
  const Handle scm = openManager();
  const Handle svc =
      openService(scm, record.svc, SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START);
  if (!setStartType(svc, record.start))
    throw std::runtime_error("não foi possível restaurar o tipo de início do serviço " + record.svc);
  if (record.running && !start(svc))
    throw std::runtime_error("não foi possível iniciar o serviço " + record.svc);
}

} // namespace tw::os
