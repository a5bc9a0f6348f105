// An interface's DNS servers and the way back to DHCP, against fake tools
// first on PATH (what they were run with is recorded exactly): `netsh`
// under Wine; `resolvectl` and `nmcli` natively, acting as the manager in
// charge or as neither. The checks of names and addresses on both.
#include "faketools.h"

#include "tidewell/os/dnsconfig.h"
#include "tidewell/os/platform.h"

using namespace tw::os;
using tw::ostest::FakeTools;
using tw::ostest::listed;
using tw::ostest::Run;
using tw::ostest::thrown;

namespace {

// The exact messages thrown for a refused interface name and a refused server list; the checks
// below compare them whole.
const std::string kBadName = "Nome de interface de rede inválido.";
const std::string kBadServer = "Endereço de DNS inválido.";

// Puts the tool's name before its arguments, the shape in which fakes.runs() records a netsh call.
Run netsh(std::vector<std::string> args) {
  args.insert(args.begin(), "netsh");
  return args;
}

// Before each set or revert, the Linux path runs these probes: resolvectl status first, and
// nmcli's RUNNING field only when that fails, as the expected run lists show.
const Run kResolvedProbe{"resolvectl", "status"};
const Run kNmProbe{"nmcli", "-t", "-f", "RUNNING", "general"};

// resolvectl status fails and nmcli reports running, so NetworkManager is the manager that should
// be picked.
void actAsNetworkManager(FakeTools& fakes) {
  fakes.answer("resolvectl", {"status"}, 1, "",
               "Failed to get global data: Unit dbus-org.freedesktop.resolve1.service not found.\n");
  fakes.answer("nmcli", {"-t", "-f", "RUNNING", "general"}, 0, "running\n");
}

} // namespace

// The 64-character case passes, and the 65-character one below fails, so 64 is the inclusive
// limit.
TEST_CASE("interface names: printable, no quotes, no option, at most 64 characters") {
  for (const std::string& name :
       std::vector<std::string>{"Ethernet", "Wi-Fi 2", "enp0s31f6", "Conexão de Rede sem Fio",
                                "vEthernet (WSL)", std::string(64, 'e')})
    CHECK(isValidInterfaceName(name));
  // Each must be refused: empty or too long, an embedded NUL, control characters, quotes and
  // backticks, multi-byte quote, invisible and control characters, a leading dash that would read
  // as an option, spaces at either end, byte sequences that are not valid UTF-8, and DEL.
  for (const std::string& name : std::vector<std::string>{
           std::string(), std::string(65, 'e'),
           std::string("eth\0"
                       "0",
                       5),
           std::string("eth0\n"), std::string("\t"), std::string("eth0\""), std::string("eth0'"),
           std::string("eth`0"), std::string("eth0\xe2\x80\x9d"),
           std::string("eth\xe2\x80\xae"
                       "0"),
           std::string("eth\xe2\x80\x8b"
                       "0"),
           std::string("eth\xc2\x85"
                       "0"),
           std::string("-h"), std::string(" eth0"), std::string("eth0 "), std::string("eth\xc3"),
           std::string("eth\xc0\xae"), std::string("eth\xed\xa0\x80"), std::string("\x7f")})
    if (isValidInterfaceName(name))
      throw tw::ostest::Failure{"accepted: [" + name + "]"};
  // Counted in characters, not bytes.
  std::string accented;
  // 64 two-byte characters make 128 bytes and still pass, while one more character fails.
  for (int i = 0; i < 64; ++i)
    accented += "ã";
  CHECK(isValidInterfaceName(accented));
  CHECK(!isValidInterfaceName(accented + "a"));
}

TEST_CASE("server addresses: only what an IP literal is made of") {
  for (const char* ok : {"1.1.1.1", "208.67.222.222", "2606:4700:4700::1111", "::1"})
    CHECK(isPlausibleDnsServer(ok));
  // A lone number, a trailing space, a hostname, a zone suffix, a separator, a leading dash and
  // quotes are all refused.
  for (const char* bad : {"", "1", "1.1.1.1 ", "1.1.1.1;reboot", "dns.google", "fe80::1%eth0", "-1",
                          "1.1.1.1,8.8.8.8", "\"1.1.1.1\""})
    CHECK(!isPlausibleDnsServer(bad));
}

// Validation comes before any tool is started, even when only the second server of the list is
// bad.
TEST_CASE("refused names and addresses run nothing") {
  FakeTools fakes;
  CHECK_EQ(thrown([] { setInterfaceDns("eth0\" & reboot", {"1.1.1.1"}); }), kBadName);
  CHECK_EQ(thrown([] { revertInterfaceDns("-h"); }), kBadName);
  CHECK_EQ(thrown([] { setInterfaceDns("Ethernet", {}); }), kBadServer);
  CHECK_EQ(thrown([] { setInterfaceDns("Ethernet", {"1.1.1.1", "1.1.1.1 & reboot"}); }), kBadServer);
  // No probe runs either, so the refusal happens before the manager is looked up.
  CHECK_EQ(listed(fakes.runs()), std::string());
}

TEST_CASE("Windows: netsh sets the servers in order and puts DHCP back") {
  if (!isWindows)
    SKIP("netsh is Windows'");
  FakeTools fakes;
  CHECK_EQ(dnsManager(), std::string("netsh"));
  setInterfaceDns("Wi-Fi 2", {"1.1.1.1"});
  revertInterfaceDns("Wi-Fi 2");
  // With a single server, set is called with static, and revert uses dhcp with the same name=
  // argument.
  CHECK_EQ(listed(fakes.runs()),
           listed({netsh({"interface", "ip", "set", "dns", "name=Wi-Fi 2", "static", "1.1.1.1"}),
                   netsh({"interface", "ip", "set", "dns", "name=Wi-Fi 2", "dhcp"})}));

  fakes.clearRuns();
  setInterfaceDns("Ethernet", {"1.1.1.1", "8.8.8.8", "9.9.9.9"});
  CHECK_EQ(listed(fakes.runs()),
           listed({netsh({"interface", "ip", "set", "dns", "name=Ethernet", "static", "1.1.1.1"}),
                   netsh({"interface", "ip", "add", "dns", "name=Ethernet", "8.8.8.8", "index=2"}),
                   netsh({"interface", "ip", "add", "dns", "name=Ethernet", "9.9.9.9", "index=3"})}));
}

TEST_CASE("Windows: a failed netsh is reported; half a server list goes back to DHCP") {
  if (!isWindows)
    SKIP("netsh is Windows'");
  FakeTools fakes;
  // The '*' pattern answers any add command with exit 1; the reported message is that output
  // without its trailing CRLF.
  fakes.answer("netsh", {"interface", "ip", "add", "*"}, 1, "O parâmetro está incorreto.\r\n");
  CHECK_EQ(thrown([] {
             setInterfaceDns("Ethernet", {"1.1.1.1", "8.8.8.8"});
           }),
           std::string("netsh falhou (1): O parâmetro está incorreto."));
  // After a failed add the list is only half set, so a dhcp set runs before the error reaches the
  // caller.
  CHECK_EQ(listed(fakes.runs()),
           listed({netsh({"interface", "ip", "set", "dns", "name=Ethernet", "static", "1.1.1.1"}),
                   netsh({"interface", "ip", "add", "dns", "name=Ethernet", "8.8.8.8", "index=2"}),
                   netsh({"interface", "ip", "set", "dns", "name=Ethernet", "dhcp"})}));

  fakes.clearRuns();
  // This time the text arrives only on the second output stream, and the error still carries it.
  fakes.answer("netsh", {"interface", "ip", "set", "*"}, 1, "", "Acesso negado.\r\n");
  CHECK_EQ(thrown([] { revertInterfaceDns("Ethernet"); }), std::string("netsh falhou (1): Acesso negado."));
}

TEST_CASE("Linux: systemd-resolved when it answers") {
  if (isWindows)
    SKIP("the Linux resolver managers");
  // Because every fake succeeds, resolvectl status answers and resolved is chosen.
  FakeTools fakes; // every fake succeeds: resolved answers
  CHECK_EQ(dnsManager(), std::string("resolved"));
  // dnsManager() itself probes, so the recorded runs are cleared to compare only the set and the
  // revert.
  fakes.clearRuns();
  setInterfaceDns("enp3s0", {"1.1.1.1", "2606:4700:4700::1111"});
  revertInterfaceDns("enp3s0");
  // Each call probes again, and both IPv4 and IPv6 servers go to a single resolvectl dns command.
  CHECK_EQ(listed(fakes.runs()), listed({kResolvedProbe,
                                         {"resolvectl", "dns", "enp3s0", "1.1.1.1", "2606:4700:4700::1111"},
                                         kResolvedProbe,
                                         {"resolvectl", "revert", "enp3s0"}}));
}

TEST_CASE("Linux: NetworkManager when resolved does not answer, on the device's active settings") {
  if (isWindows)
    SKIP("the Linux resolver managers");
  FakeTools fakes;
  actAsNetworkManager(fakes);
  CHECK_EQ(dnsManager(), std::string("networkmanager"));
  fakes.clearRuns();
  // The servers are mixed on purpose, to show how they are split by address family.
  setInterfaceDns("wlan0", {"1.1.1.1", "2606:4700:4700::1111", "8.8.8.8"});
  revertInterfaceDns("wlan0");
  CHECK_EQ(
      listed(fakes.runs()),
      listed({kResolvedProbe,
              kNmProbe,
              {"nmcli", "device", "modify", "wlan0", "ipv4.dns", "1.1.1.1,8.8.8.8", "ipv4.ignore-auto-dns",
               "yes", "ipv6.dns", "2606:4700:4700::1111", "ipv6.ignore-auto-dns", "yes"},
              kResolvedProbe,
              kNmProbe,
              {"nmcli", "device", "modify", "wlan0", "ipv4.dns", "", "ipv4.ignore-auto-dns", "no", "ipv6.dns",
               "", "ipv6.ignore-auto-dns", "no"}}));

  fakes.clearRuns();
  // nmcli's exit code 10 and its stderr line, minus the newline, make up the error.
  fakes.answer("nmcli", {"device", "*"}, 10, "", "Error: Device 'eth9' not found.\n");
  CHECK_EQ(thrown([] { setInterfaceDns("eth9", {"1.1.1.1"}); }),
           std::string("nmcli falhou (10): Error: Device 'eth9' not found."));
}

TEST_CASE("Linux: without a manager in charge the change is not supported") {
  if (isWindows)
    SKIP("the Linux resolver managers");
  FakeTools fakes;
  fakes.answer("resolvectl", {"status"}, 1, "", "Failed to get global data: Connection refused\n");
  // Installed but stopped: the tool says so.
  fakes.answer("nmcli", {"-t", "-f", "RUNNING", "general"}, 0, "stopped\n");
  // A running nmcli that says stopped counts as no manager, so the result is empty.
  CHECK_EQ(dnsManager(), std::string());
  fakes.clearRuns();
  CHECK_EQ(thrown([] { setInterfaceDns("eth0", {"1.1.1.1"}); }), std::string("DNS não suportado neste PC"));
  CHECK_EQ(thrown([] { revertInterfaceDns("eth0"); }), std::string("DNS não suportado neste PC"));
  // Both refused calls still probe each manager once, and nothing else runs.
  CHECK_EQ(listed(fakes.runs()), listed({kResolvedProbe, kNmProbe, kResolvedProbe, kNmProbe}));
}

TEST_MAIN()
