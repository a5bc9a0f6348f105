// Switching a service off and back on. Under Wine a service of our own is
// installed for it (fake_service, under a name of this run) and removed
// afterwards; natively there are no services to switch.
#include "faketools.h"

#include "tidewell/os/platform.h"
#include "tidewell/os/services.h"

#include <chrono>
#include <thread>

using namespace tw::os;
using tw::ostest::thrown;

namespace {

#ifdef _WIN32
// The service's start type and current state; each stays zero when its query fails.
struct State {
  DWORD start = 0;
  DWORD current = 0;
};

// The test's own service, installed with a start type and removed again.
class TestService {
public:
  // Opens the Service Control Manager and registers the fake service under this run's name,
  // throwing Failure if either step fails.
  explicit TestService(DWORD startType) {
    m_scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!m_scm)
      throw tw::ostest::Failure{"no Service Control Manager"};
    const std::wstring name(m_name.begin(), m_name.end());
    // The binary path is quoted so a path with spaces is not split.
    const std::string exe = "\"" + tw::ostest::hostPath(TW_FAKE_SERVICE) + "\"";
    const std::wstring binary(exe.begin(), exe.end());
    m_svc = ::CreateServiceW(m_scm, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             startType, SERVICE_ERROR_IGNORE, binary.c_str(), nullptr, nullptr, nullptr,
                             nullptr, nullptr);
    if (!m_svc)
      throw tw::ostest::Failure{"CreateService failed: " + std::to_string(::GetLastError())};
  }
  // Asks the service to stop, waits up to 20 s for it, then deletes it and closes both handles.
  ~TestService() {
    SERVICE_STATUS status{};
    ::ControlService(m_svc, SERVICE_CONTROL_STOP, &status);
    waitFor(SERVICE_STOPPED);
    ::DeleteService(m_svc);
    ::CloseServiceHandle(m_svc);
    ::CloseServiceHandle(m_scm);
  }
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  const std::string& name() const { return m_name; }
  // Starting is asynchronous, so start() waits until the service reports running.
  void start() {
    if (!::StartServiceW(m_svc, 0, nullptr))
      throw tw::ostest::Failure{"StartService failed: " + std::to_string(::GetLastError())};
    waitFor(SERVICE_RUNNING);
  }
  // Polls up to 20 s for a state the service reaches on its own.
  void waitFor(DWORD wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Checks every 20 ms and returns quietly at the deadline; callers check the state themselves.
    while (state().current != wanted && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  State state() const {
    State s;
    SERVICE_STATUS status{};
    if (::QueryServiceStatus(m_svc, &status))
      s.current = status.dwCurrentState;
    DWORD needed = 0;
    ::QueryServiceConfigW(m_svc, nullptr, 0, &needed);
    // The extra byte keeps the buffer non-empty even when no size was reported.
    std::vector<std::uint8_t> buffer(needed + 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (::QueryServiceConfigW(m_svc, config, needed, &needed))
      s.start = config->dwStartType;
    return s;
  }

private:
  // The process id keeps concurrent runs from installing services with the same name.
  std::string m_name = "TidewellTestService" + std::to_string(tw::ostest::selfPid());
  SC_HANDLE m_scm = nullptr;
  SC_HANDLE m_svc = nullptr;
};
#endif

} // namespace

TEST_CASE("services are not switched where there are none") {
  if (isWindows)
    SKIP("Windows has services");
  CHECK_EQ(thrown([] { disableService("Spooler"); }), std::string("serviço não suportado neste sistema"));
  CHECK_EQ(thrown([] {
             // A record holds the name, the start type to put back and whether the service was
             // running.
             restoreService({"Spooler", 2, true});
           }),
           std::string("serviço não suportado neste sistema"));
}

TEST_CASE("a running service is stopped, disabled and put back running") {
#ifndef _WIN32
  SKIP("no services on this system");
#else
  TestService svc(SERVICE_DEMAND_START);
  svc.start();
  const ServiceRecord record = disableService(svc.name());
  // The record holds the start type from before it was disabled, and running as true.
  CHECK(record == (ServiceRecord{svc.name(), SERVICE_DEMAND_START, true}));
  // Stopping is asynchronous, so the state is awaited before it is checked.
  svc.waitFor(SERVICE_STOPPED);
  CHECK_EQ(svc.state().current, DWORD(SERVICE_STOPPED));
  CHECK_EQ(svc.state().start, DWORD(SERVICE_DISABLED));

  // The record says running, so the start type is restored and the service is started again.
  restoreService(record);
  svc.waitFor(SERVICE_RUNNING);
  CHECK_EQ(svc.state().current, DWORD(SERVICE_RUNNING));
  CHECK_EQ(svc.state().start, DWORD(SERVICE_DEMAND_START));
  restoreService(record); // already running is fine
#endif
}

TEST_CASE("a stopped service stays stopped when put back") {
#ifndef _WIN32
  SKIP("no services on this system");
#else
  TestService svc(SERVICE_AUTO_START);
  // An auto-start service that was never started is recorded as not running.
  const ServiceRecord record = disableService(svc.name());
  CHECK(record == (ServiceRecord{svc.name(), SERVICE_AUTO_START, false}));
  CHECK_EQ(svc.state().start, DWORD(SERVICE_DISABLED));
  restoreService(record);
  CHECK_EQ(svc.state().start, DWORD(SERVICE_AUTO_START));
  // Restoring sets the start type back but does not start it.
  CHECK_EQ(svc.state().current, DWORD(SERVICE_STOPPED));
#endif
}

TEST_CASE("unknown services and hostile records are refused") {
#ifndef _WIN32
  SKIP("no services on this system");
#else
  CHECK_EQ(thrown([] { disableService("TidewellNoSuchService"); }),
           std::string("serviço não encontrado: TidewellNoSuchService"));
  CHECK_EQ(thrown([] {
             restoreService({"TidewellNoSuchService", 3, false});
           }),
           std::string("serviço não encontrado: TidewellNoSuchService"));
  TestService svc(SERVICE_DEMAND_START);
  // 5 lies beyond the valid start types, 0 (boot) to 4 (disabled).
  const std::string refused = thrown([&] { restoreService({svc.name(), 5, true}); });
  CHECK(refused.find("tipo de início inválido") != std::string::npos);
  CHECK(thrown([] { restoreService({"..\\Spooler", 2, true}); }) != "<none>");
  // Nothing was changed by the refused record.
  CHECK_EQ(svc.state().start, DWORD(SERVICE_DEMAND_START));
  CHECK_EQ(svc.state().current, DWORD(SERVICE_STOPPED));
#endif
}

TEST_MAIN()
