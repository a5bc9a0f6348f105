// What each Windows tweak changes and how it is undone: registry tweaks
// against Wine's real registry, tool-driven ones against fake tools first on
// PATH (what they were run with is recorded exactly). Natively: the parsers,
// the checks of values read back from the state file, and "não suportado".
#include "faketools.h"

#include "tidewell/os/platform.h"
#include "tidewell/os/registry.h"
#include "tidewell/os/wintweaks.h"

#include <algorithm>

using namespace tw::os;
using namespace tw::os::wintweaks;
using tw::ostest::FakeTools;
using tw::ostest::listed;
using tw::ostest::Run;
using tw::ostest::thrown;

namespace {

// Prints a RegValue as text so whole sets of values compare as one string: monostate is "absent",
// a uint32 is a dword, anything else is a string in brackets.
std::string str(const RegValue& v) {
  if (std::holds_alternative<std::monostate>(v))
    return "absent";
  if (const auto* d = std::get_if<std::uint32_t>(&v))
    return "dword " + std::to_string(*d);
  return "sz [" + std::get<std::string>(v) + "]";
}

// One line per write, key, name and value, in the order the writes come.
std::string listedWrites(const std::vector<RegWrite>& writes) {
  std::string out;
  for (const RegWrite& w : writes)
    out += w.key + " | " + w.name + " | " + str(w.value) + "\n";
  return out;
}

// The value a write names as it is now, read as the write's type.
RegValue current(const RegWrite& w) {
  // The prev field of regRecord serves as a read of the value as it is now; the third argument
  // asks for a string read when the write is a string and a dword read otherwise.
  return regRecord(w.key, w.name, std::holds_alternative<std::string>(w.value)).prev;
}

// Checks only the length and that every character is a lowercase hex digit or a dash; where the
// dashes sit is not checked.
bool isGuid(const std::string& s) {
  return s.size() == 36 && std::all_of(s.begin(), s.end(), [](char c) {
           return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Sample powercfg output for the core-parking setting. The 0x numbers in order are 0x00000000,
// 0x00000064, 0x00000001, 0x0000000a and 0x00000005; the second-to-last, 0x0a = 10, is the AC
// index.
const char* kCoreParkingQuery =
    "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\n"
    "  Subgroup GUID: 54533251-82be-4824-96c1-47b60b740d00  (Processor power management)\n"
    "    Power Setting GUID: 0cc5b647-c1df-4637-891a-dec35c318583  (Processor performance core parking min "
    "cores)\n"
    "      Minimum Possible Setting: 0x00000000\n"
    "      Maximum Possible Setting: 0x00000064\n"
    "      Possible Settings increment: 0x00000001\n"
    "      Possible Settings units: %\n"
    "    Current AC Power Setting Index: 0x0000000a\n"
    "    Current DC Power Setting Index: 0x00000005\n";

// The exact script applyAdapterPowerSaving must send: for each physical adapter and each of the
// two keywords it records "name|keyword|value", sets the value to 0, and joins the records with
// ";".
const char* kEeeScript =
    "$r=@(); foreach($a in Get-NetAdapter -Physical -ErrorAction SilentlyContinue){ foreach($k in "
    "'*EEE','GreenEthernet'){  $p = Get-NetAdapterAdvancedProperty -Name $a.Name -RegistryKeyword $k "
    "-ErrorAction SilentlyContinue;  if($p){ $r += ($a.Name + '|' + $k + '|' + ($p.RegistryValue -join "
    "','));    "
    "Set-NetAdapterAdvancedProperty -Name $a.Name -RegistryKeyword $k -RegistryValue 0 -ErrorAction "
    "SilentlyContinue } } }; $r -join ';'";

// The argument list a PowerShell run is recorded with.
Run ps(const std::string& script) {
  return {"powershell", "-NoProfile", "-Command", script};
}

// SKIP ends the test case when not on Windows, so the tweak tests below do nothing natively.
void needsWindows() {
  if (!isWindows)
    SKIP("the tweak changes Windows");
}

} // namespace

TEST_CASE("the core-parking AC value is the second-to-last hexadecimal number") {
  CHECK_EQ(parseCoreParkingAc(kCoreParkingQuery), 10);
  // With a single number there is no second-to-last, and that number, 0x64 = 100, is taken.
  CHECK_EQ(parseCoreParkingAc("Current AC Power Setting Index: 0x00000064\n"), 100);
  CHECK_EQ(parseCoreParkingAc("0X1F and 0x2 then 0x3"), 2);
  // No 0x number at all, as with empty input, gives 0.
  CHECK_EQ(parseCoreParkingAc("GUID 0cc5b647-c1df-4637-891a-dec35c318583 only"), 0);
  CHECK_EQ(parseCoreParkingAc(""), 0);
}

TEST_CASE("the NTFS last-access setting is read in every form fsutil prints") {
  CHECK_EQ(parseNtfsLastAccess("DisableLastAccess = 1\r\n").value_or(-1), 1);
  CHECK_EQ(parseNtfsLastAccess("DisableLastAccess = 2  (System Managed, Disabled)\r\n").value_or(-1), 2);
  // The high bit that fsutil shows as "System Managed" is dropped, leaving 3.
  CHECK_EQ(parseNtfsLastAccess("DisableLastAccess = 0x80000003  (System Managed, Enabled)").value_or(-1), 3);
  CHECK_EQ(parseNtfsLastAccess("DisableLastAccess = 0x80000000").value_or(-1), 0);
  // The key matches in any case and the spaces around "=" are optional, as is a tab after it.
  CHECK_EQ(parseNtfsLastAccess("disablelastaccess=0x2").value_or(-1), 2);
  CHECK_EQ(parseNtfsLastAccess("Volume\nDISABLELASTACCESS =\t0\n").value_or(-1), 0);
  // Only 0 to 3 are accepted: 4, a value above 32 bits, a non-number and a missing key give no
  // value.
  CHECK(!parseNtfsLastAccess("DisableLastAccess = 4"));
  CHECK(!parseNtfsLastAccess("DisableLastAccess = 0x100000000"));
  CHECK(!parseNtfsLastAccess("DisableLastAccess = x"));
  CHECK(!parseNtfsLastAccess("Error: access denied"));
}

TEST_CASE("the adapter script's output becomes one record per adapter and keyword") {
  // Records are split on ";" and fields on "|". "Wi|Fi|*EEE|1" has four fields and "only|two" two,
  // so both are dropped, as is the empty record between ";;". The value in "Sem valor|*EEE| " is
  // trimmed to "", and the trailing CRLF is trimmed too, which leaves three records.
  const auto records = parseAdapterPowerSaving(
      "Ethernet|*EEE|1;Conexão 2|GreenEthernet|0,1;;  Wi|Fi|*EEE|1 ; Sem valor|*EEE| ;only|two\r\n");
  CHECK_EQ(records.size(), std::size_t(3));
  CHECK(records[0] == (EeeRecord{"Ethernet", "*EEE", "1"}));
  CHECK(records[1] == (EeeRecord{"Conexão 2", "GreenEthernet", "0,1"}));
  CHECK(records[2] == (EeeRecord{"Sem valor", "*EEE", ""})); // empty fields are kept
  CHECK(parseAdapterPowerSaving("").empty());
  CHECK(parseAdapterPowerSaving("\r\n").empty());
}

TEST_CASE("registry tweaks write exactly these values") {
  CHECK_EQ(listedWrites(regTweakWrites("game_mode")),
           std::string("HKCU\\Software\\Microsoft\\GameBar | AutoGameModeEnabled | dword 1\n"));
  CHECK_EQ(
      listedWrites(regTweakWrites("game_dvr_off")),
      std::string(
          "HKCU\\System\\GameConfigStore | GameDVR_Enabled | dword 0\n"
          "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR | AppCaptureEnabled | dword 0\n"));
  CHECK_EQ(listedWrites(regTweakWrites("mmcss")),
           std::string("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile | "
                       "SystemResponsiveness | dword 0\n"
                       "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile | "
                       "NetworkThrottlingIndex | dword 4294967295\n"));
  CHECK_EQ(listedWrites(regTweakWrites("delivery_opt_off")),
           std::string("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DeliveryOptimization\\Config | "
                       "DODownloadMode | dword 0\n"));
  // An unknown tweak name, even the empty one, yields no writes rather than an error.
  CHECK(regTweakWrites("no_such_tweak").empty());
  CHECK(regTweakWrites("").empty());
  CHECK_EQ(
      listedWrites(inputLagWrites()),
      std::string(
          "HKLM\\SYSTEM\\CurrentControlSet\\Control\\PriorityControl | Win32PrioritySeparation | dword 38\n"
          "HKCU\\Control Panel\\Keyboard | KeyboardDelay | sz [0]\n"
          "HKCU\\Control Panel\\Keyboard | KeyboardSpeed | sz [31]\n"
          "HKCU\\Control Panel\\Mouse | MouseSpeed | sz [0]\n"
          "HKCU\\Control Panel\\Mouse | MouseThreshold1 | sz [0]\n"
          "HKCU\\Control Panel\\Mouse | MouseThreshold2 | sz [0]\n"));
  CHECK_EQ(
      listedWrites(perfCounterWrites()),
      std::string("HKLM\\SYSTEM\\CurrentControlSet\\Services\\PerfDisk\\Performance | Disable Performance "
                  "Counters | dword 1\n"
                  "HKLM\\SYSTEM\\CurrentControlSet\\Services\\PerfOS\\Performance | Disable Performance "
                  "Counters | dword 1\n"
                  "HKLM\\SYSTEM\\CurrentControlSet\\Services\\PerfNet\\Performance | Disable Performance "
                  "Counters | dword 1\n"
                  "HKLM\\SYSTEM\\CurrentControlSet\\Services\\PerfProc\\Performance | Disable Performance "
                  "Counters | dword 1\n"));
  // Each path is stored as the value name exactly as given, spaces and "&" included.
  CHECK_EQ(listedWrites(gpuPreferenceWrites({"C:\\Games\\cs2.exe", "D:\\Jogos & Cia\\x.exe"})),
           std::string("HKCU\\Software\\Microsoft\\DirectX\\UserGpuPreferences | C:\\Games\\cs2.exe | sz "
                       "[GpuPreference=2;]\n"
                       "HKCU\\Software\\Microsoft\\DirectX\\UserGpuPreferences | D:\\Jogos & Cia\\x.exe | sz "
                       "[GpuPreference=2;]\n"));
}

TEST_CASE("game priority takes plain executable names only, once each") {
  const std::string ifeo =
      "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\";
  const std::string longest = std::string(64, 'a') + ".exe";
  // Names are lowercased and repeats dropped, so "CS2.exe" and "cs2.EXE" give one write. A
  // 64-letter stem passes and a 65-letter one does not. Path separators, missing or trailing-text
  // extensions, a bare ".exe", non-ASCII letters and ";" are all refused; a dot inside the stem,
  // as in "1.0", is kept.
  const auto writes = gamePriorityWrites(
      {"CS2.exe", "cs2.EXE", "My Game-1.0_x.exe", longest, std::string(65, 'a') + ".exe", "..\\evil.exe",
       "dir/a.exe", "a.exe\\x", ".exe", "game", "game.exe.txt", "jogo ç.exe", "a;b.exe"});
  CHECK_EQ(listedWrites(writes), ifeo + "cs2.exe\\PerfOptions | CpuPriorityClass | dword 3\n" + ifeo +
                                     "my game-1.0_x.exe\\PerfOptions | CpuPriorityClass | dword 3\n" + ifeo +
                                     longest + "\\PerfOptions | CpuPriorityClass | dword 3\n");
}

TEST_CASE("values read back from the state file are refused before anything runs") {
  FakeTools fakes;
  const std::string adapterValue = "Valor anterior de adaptador inválido: 1;calc.";
  // A previous value may not carry ";" or anything else that would end the PowerShell command it
  // is put into.
  CHECK_EQ(thrown([] { revertAdapterPowerSaving({{"Ethernet", "*EEE", "1;calc"}}); }), adapterValue);
  CHECK_EQ(thrown([] {
             // parseAdapterPowerSaving keeps empty values, but a revert refuses them.
             revertAdapterPowerSaving({{"Ethernet", "*EEE", ""}});
           }),
           std::string("Valor anterior de adaptador inválido: ."));
  CHECK_EQ(thrown([] {
             revertAdapterPowerSaving({{"Ethernet", "*EEE\" -Foo \"", "1"}});
           }),
           std::string("Propriedade de adaptador inválida: *EEE\" -Foo \".")); // the keyword is not quoted
  CHECK_EQ(thrown([] {
             // The keyword must match one of the known ones exactly, case included.
             revertAdapterPowerSaving({{"Ethernet", "*eee", "1"}});
           }),
           std::string("Propriedade de adaptador inválida: *eee."));
  // The core-parking minimum must be 0 to 100.
  CHECK_EQ(thrown([] { revertCoreParking(101); }),
           std::string("Valor anterior de núcleos mínimos inválido: 101."));
  CHECK_EQ(thrown([] { revertCoreParking(-1); }),
           std::string("Valor anterior de núcleos mínimos inválido: -1."));
  // The NTFS setting must be 0 to 3, the same range the parser accepts.
  CHECK_EQ(thrown([] { revertNtfsLastAccess(4); }),
           std::string("Valor anterior de último acesso do NTFS inválido: 4."));
  CHECK_EQ(thrown([] { revertNtfsLastAccess(-1); }),
           std::string("Valor anterior de último acesso do NTFS inválido: -1."));
  const std::string metric = "Métrica inválida: use um valor de 1 a 9999.";
  // apply and revert share the 1 to 9999 range, but revertInterfaceMetric also takes 0, the
  // automatic metric, as the metric test further down shows.
  CHECK_EQ(thrown([] { applyInterfaceMetric("Ethernet", 0); }), metric);
  CHECK_EQ(thrown([] { applyInterfaceMetric("Ethernet", 10000); }), metric);
  CHECK_EQ(thrown([] { revertInterfaceMetric("Ethernet", 10000); }), metric);
  CHECK_EQ(thrown([] { revertInterfaceMetric("Ethernet", -5); }), metric);
  // Every refusal above happened before any tool ran.
  CHECK_EQ(listed(fakes.runs()), std::string());
}

TEST_CASE("elsewhere the Windows tweaks say they are not supported") {
  if (isWindows)
    SKIP("this is Windows");
  // The fakes are on PATH, so an empty list of runs proves the tweaks refuse without running
  // anything.
  FakeTools fakes; // even with tools of those names at hand
  auto unsupported = [](auto fn) { return thrown(fn).find("não suportado") != std::string::npos; };
  CHECK(unsupported([] { applyPowerPlan(); }));
  CHECK(unsupported([] { revertPowerPlan(""); }));
  CHECK(unsupported([] { applyCoreParking(); }));
  CHECK(unsupported([] { revertCoreParking(10); }));
  CHECK(unsupported([] { applyNtfsLastAccess(); }));
  CHECK(unsupported([] { revertNtfsLastAccess(1); }));
  CHECK(unsupported([] { applyAdapterPowerSaving(); }));
  CHECK(unsupported([] { revertAdapterPowerSaving({{"Ethernet", "*EEE", "1"}}); }));
  CHECK(unsupported([] { applyInterfaceMetric("Ethernet", 5); }));
  CHECK(unsupported([] { revertInterfaceMetric("Ethernet", 5); }));
  CHECK(unsupported([] { resetNetwork(); }));
  CHECK(unsupported([] { restartPc(); }));
  CHECK(unsupported([] { applyTcpLowLatency(); }));
  CHECK(unsupported([] {
    revertTcpLowLatency({{"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{a}", 1u,
                          std::nullopt}});
  }));
  CHECK(unsupported([] { applyPreferIpv4(); }));
  CHECK(unsupported([] { revertPreferIpv4(32u); }));
  // Even plain registry writes are refused off Windows.
  CHECK(unsupported([] { applyRegWrites(regTweakWrites("game_mode")); }));
  CHECK_EQ(listed(fakes.runs()), std::string());
}

TEST_CASE("registry tweaks change the registry and put back what was there") {
  needsWindows();
  // The process id keeps this run's value and key names from clashing with those of another run.
  const std::string game = "tidewell-test-" + std::to_string(tw::ostest::selfPid()) + ".exe";
  const std::string gpuPath = "C:\\Tidewell Test " + std::to_string(tw::ostest::selfPid()) + "\\game.exe";
  // A value that already exists, of each type, is put back as it was.
  regWriteString("HKCU\\Control Panel\\Keyboard", "KeyboardSpeed", "");
  regWriteDword("HKCU\\System\\GameConfigStore", "GameDVR_Enabled", 7);
  std::vector<std::vector<RegWrite>> sets = {regTweakWrites("game_mode"),
                                             regTweakWrites("game_dvr_off"),
                                             regTweakWrites("mmcss"),
                                             regTweakWrites("delivery_opt_off"),
                                             inputLagWrites(),
                                             perfCounterWrites(),
                                             gamePriorityWrites({game}),
                                             gpuPreferenceWrites({gpuPath})};
  for (const std::vector<RegWrite>& writes : sets) {
    // Snapshot taken before applying, to compare with each record's prev field and with the state
    // after the restore.
    std::vector<RegValue> before;
    for (const RegWrite& w : writes)
      before.push_back(current(w));
    // applyRegWrites returns one record per write, in the same order, holding the key, the name,
    // whether it is a string, and the value it replaced.
    const std::vector<RegRecord> records = applyRegWrites(writes);
    CHECK_EQ(records.size(), writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
      CHECK_EQ(str(current(writes[i])), str(writes[i].value));
      CHECK(records[i] == (RegRecord{writes[i].key, writes[i].name,
                                     std::holds_alternative<std::string>(writes[i].value), before[i]}));
    }
    // Restoring writes each prev value back, or deletes the value when it was absent before.
    restoreRegRecords(records);
    for (std::size_t i = 0; i < writes.size(); ++i)
      CHECK_EQ(str(current(writes[i])), str(before[i]));
  }
  // After every set has been applied and restored, the two values set beforehand are exactly as
  // they were.
  CHECK_EQ(str(regRecord("HKCU\\Control Panel\\Keyboard", "KeyboardSpeed", true).prev), std::string("sz []"));
  CHECK_EQ(str(regRecord("HKCU\\System\\GameConfigStore", "GameDVR_Enabled", false).prev),
           std::string("dword 7"));
#ifdef _WIN32
  // The game's name is already lowercase, so this is the Image File Execution Options key
  // gamePriorityWrites created; it is removed along with its PerfOptions subkey.
  const std::string ifeo =
      "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\" + game;
  ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, ifeo.c_str());
  ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, ifeo.c_str());
#endif
}

TEST_CASE("TCP low latency sets both values on every interface and reverts each exactly") {
  needsWindows();
  const std::string root = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
  const std::string pid = std::to_string(tw::ostest::selfPid());
  const std::string a = root + "{tidewell-test-a-" + pid + "}", b = root + "{tidewell-test-b-" + pid + "}";
  const std::string plain = root + "tidewell-test-plain-" + pid;
  // Key a already has TcpAckFrequency 2, while b and plain hold only an unrelated value, so both
  // tweak values are absent from them.
  regWriteDword(a, "TcpAckFrequency", 2);
  regWriteDword(b, "Other", 1);
  regWriteDword(plain, "Other", 1);

  // Each record holds an interface key with its previous TcpAckFrequency and TCPNoDelay, nullopt
  // where a value was absent.
  const std::vector<TcpRecord> records = applyTcpLowLatency();
  auto find = [&](const std::string& key) -> std::optional<TcpRecord> {
    for (const TcpRecord& r : records)
      if (r.key == key)
        return r;
    return std::nullopt;
  };
  CHECK(find(a) == (TcpRecord{a, 2u, std::nullopt}));
  CHECK(find(b) == (TcpRecord{b, std::nullopt, std::nullopt}));
  // Only subkeys whose names contain "{" count as interfaces.
  CHECK(!find(plain)); // no "{" in its name
  for (const TcpRecord& r : records) {
    CHECK_EQ(regReadDword(r.key, "TcpAckFrequency").value_or(0), 1u);
    CHECK_EQ(regReadDword(r.key, "TCPNoDelay").value_or(0), 1u);
  }
  CHECK(!regReadDword(plain, "TcpAckFrequency"));

  // A key that is not an interface's is refused; the others are still put back.
  std::vector<TcpRecord> withHostile = {{"HKCU\\Software\\Evil", 1u, 1u}};
  withHostile.insert(withHostile.end(), records.begin(), records.end());
  // The bad key does not stop the revert: the error is thrown, but every valid record is still
  // restored, as the checks below show.
  CHECK_EQ(thrown([&] { revertTcpLowLatency(withHostile); }),
           std::string("registro: chave inesperada em HKCU\\Software\\Evil"));
  CHECK(!regReadDword("HKCU\\Software\\Evil", "TcpAckFrequency"));
  // a gets its 2 back and loses TCPNoDelay, which was absent; b loses both.
  CHECK_EQ(regReadDword(a, "TcpAckFrequency").value_or(0), 2u);
  CHECK(!regReadDword(a, "TCPNoDelay"));
  CHECK(!regReadDword(b, "TcpAckFrequency"));
  CHECK(!regReadDword(b, "TCPNoDelay"));
  CHECK_EQ(thrown([&] {
             // A key that starts with the root but climbs out with ".." is refused too.
             revertTcpLowLatency({{root + "{x}\\..\\Evil", 1u, 1u}});
           }),
           "registro: chave inesperada em " + root + "{x}\\..\\Evil");
#ifdef _WIN32
  for (const std::string& key : {a, b, plain})
    ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, key.substr(5).c_str());
#endif
}

TEST_CASE("preferring IPv4 sets DisabledComponents and puts back the value or its absence") {
  needsWindows();
  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters";
  // The machine's own value, or its absence, is kept to be put back at the end.
  const RegRecord original = regRecord(key, "DisabledComponents", false);
  regDeleteValue(key, "DisabledComponents");
  // With the value absent beforehand, apply returns no previous value.
  CHECK(!applyPreferIpv4());
  // The value written is 0x20.
  CHECK_EQ(regReadDword(key, "DisabledComponents").value_or(0), 0x20u);
  // Reverting with nullopt deletes the value instead of writing one.
  revertPreferIpv4(std::nullopt);
  CHECK(!regReadDword(key, "DisabledComponents"));
  regWriteDword(key, "DisabledComponents", 0xFF);
  // A value already present, here 0xFF, is returned so that revert can write it back.
  CHECK_EQ(applyPreferIpv4().value_or(0), 0xFFu);
  CHECK_EQ(regReadDword(key, "DisabledComponents").value_or(0), 0x20u);
  revertPreferIpv4(0xFFu);
  CHECK_EQ(regReadDword(key, "DisabledComponents").value_or(0), 0xFFu);
  restoreRegRecords({original});
}

TEST_CASE("the power plan uses our copy of Ultimate Performance, made once") {
  needsWindows();
  FakeTools fakes;
  const std::string balanced = "381b4222-f694-41f0-9685-ff5bb260df2e";
  const std::string high = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
  const std::string ultimate = "e9a42b02-d5df-448d-aa00-03f14749eb61";
  // powercfg reports Balanced as the active scheme.
  fakes.answer("powercfg", {"/getactivescheme"}, 0, "Power Scheme GUID: " + balanced + "  (Balanced)\r\n");
  // Querying any scheme fails, so our copy looks as if it does not exist yet.
  fakes.answer("powercfg", {"/query", "*"}, 1, "", "Invalid Parameters -- try \"/?\" for help");

  // First time: no copy yet, so it is made from the template and activated.
  CHECK_EQ(applyPowerPlan(), balanced);
  std::vector<Run> runs = fakes.runs();
  CHECK_EQ(runs.size(), std::size_t(4));
  // The GUID our copy is queried under, the third argument of the second run; the later rounds
  // query the same GUID, so it stays fixed across calls.
  const std::string ours = runs.at(1).at(2);
  CHECK(isGuid(ours));
  CHECK(ours != ultimate && ours != high && ours != balanced);
  CHECK_EQ(listed(runs), "[powercfg][/getactivescheme]\n[powercfg][/query][" + ours +
                             "]\n[powercfg][/duplicatescheme][" + ultimate + "][" + ours +
                             "]\n[powercfg][/setactive][" + ours + "]\n");

  // The copy exists now: it is reused, not duplicated again.
  fakes.clearAnswers();
  fakes.clearRuns();
  // A label in another language: the GUID is found by its form and not by the text before it.
  fakes.answer("powercfg", {"/getactivescheme"}, 0,
               "GUID do Esquema de Energia: " + high + "  (Alto desempenho)\r\n");
  CHECK_EQ(applyPowerPlan(), high); // the GUID wherever the system's language puts it
  CHECK_EQ(listed(fakes.runs()), "[powercfg][/getactivescheme]\n[powercfg][/query][" + ours +
                                     "]\n[powercfg][/setactive][" + ours + "]\n");

  // No template on this edition: High performance instead.
  fakes.clearAnswers();
  fakes.clearRuns();
  fakes.answer("powercfg", {"/getactivescheme"}, 0, "Power Scheme GUID: " + balanced + "  (Balanced)\r\n");
  // The query fails and so does the duplication, so High performance is activated; the returned
  // scheme is still the one read first.
  fakes.answer("powercfg", {"/query", "*"}, 1);
  fakes.answer("powercfg", {"/duplicatescheme", "*"}, 1);
  CHECK_EQ(applyPowerPlan(), balanced);
  CHECK_EQ(listed(fakes.runs()), "[powercfg][/getactivescheme]\n[powercfg][/query][" + ours +
                                     "]\n[powercfg][/duplicatescheme][" + ultimate + "][" + ours +
                                     "]\n[powercfg][/setactive][" + high + "]\n");

  // Our copy cannot be activated: High performance too.
  fakes.clearAnswers();
  fakes.clearRuns();
  // Only activating our copy fails; the getactivescheme fake has no answer now and prints nothing.
  fakes.answer("powercfg", {"/setactive", ours}, 1);
  CHECK_EQ(applyPowerPlan(), std::string()); // nothing that looks like a GUID was printed
  CHECK_EQ(listed(fakes.runs()), "[powercfg][/getactivescheme]\n[powercfg][/query][" + ours +
                                     "]\n[powercfg][/setactive][" + ours + "]\n[powercfg][/setactive][" +
                                     high + "]\n");

  // Neither can be activated: thrown.
  fakes.clearAnswers();
  // Both activations fail, and the second failure's stderr ends up in the error.
  fakes.answer("powercfg", {"/setactive", "*"}, 1, "", "Acesso negado.");
  CHECK_EQ(thrown([] { applyPowerPlan(); }), std::string("powercfg falhou (1): Acesso negado."));

  // The active scheme cannot be read: nothing is changed.
  fakes.clearAnswers();
  fakes.clearRuns();
  // If the active scheme cannot be read, the error comes before any other run.
  fakes.answer("powercfg", {"/getactivescheme"}, 1);
  CHECK_EQ(thrown([] { applyPowerPlan(); }), std::string("powercfg falhou (1): "));
  CHECK_EQ(listed(fakes.runs()), std::string("[powercfg][/getactivescheme]\n"));

  fakes.clearAnswers();
  fakes.clearRuns();
  revertPowerPlan(high);
  // An empty scheme, and one that is not a GUID, are both replaced by Balanced, so only a
  // well-formed GUID reaches powercfg.
  revertPowerPlan("");
  revertPowerPlan("381b4222-f694-41f0-9685-ff5bb260df2e\" & calc");
  CHECK_EQ(listed(fakes.runs()), "[powercfg][/setactive][" + high + "]\n[powercfg][/setactive][" + balanced +
                                     "]\n[powercfg][/setactive][" + balanced + "]\n");
  // A failing powercfg during the revert is thrown, not ignored.
  fakes.answer("powercfg", {"*"}, 1);
  CHECK_EQ(thrown([&] { revertPowerPlan(high); }), std::string("powercfg falhou (1): "));
}

TEST_CASE("core parking sets the AC minimum to 100 and puts back the previous value") {
  needsWindows();
  FakeTools fakes;
  const Run query = {"powercfg", "/query", "scheme_current", "sub_processor", "CPMINCORES"};
  const Run setactive = {"powercfg", "/setactive", "scheme_current"};
  auto setAc = [](const std::string& v) {
    return Run{"powercfg", "/setacvalueindex", "scheme_current", "sub_processor", "CPMINCORES", v};
  };
  // The sample output gives 10 as the previous AC minimum.
  fakes.answer("powercfg", {"/query", "*"}, 0, kCoreParkingQuery);
  CHECK_EQ(applyCoreParking(), 10);
  // Each change is a write of the AC index followed by re-activating the current scheme.
  CHECK_EQ(listed(fakes.runs()), listed({query, setAc("100"), setactive}));

  fakes.clearRuns();
  revertCoreParking(10);
  revertCoreParking(0);
  CHECK_EQ(listed(fakes.runs()), listed({setAc("10"), setactive, setAc("0"), setactive}));

  // Unreadable: taken as 0.
  fakes.clearAnswers();
  fakes.clearRuns();
  // When the query fails, the previous value is taken as 0 and 100 is still set.
  fakes.answer("powercfg", {"/query", "*"}, 1);
  CHECK_EQ(applyCoreParking(), 0);
  CHECK_EQ(listed(fakes.runs()), listed({query, setAc("100"), setactive}));

  // The scheme cannot be activated: the value is put back, then it is thrown.
  fakes.clearAnswers();
  fakes.clearRuns();
  fakes.answer("powercfg", {"/query", "*"}, 0, kCoreParkingQuery);
  // Re-activating fails with exit code 2: apply writes the previous 10 back, then throws.
  fakes.answer("powercfg", {"/setactive", "*"}, 2, "", "falha");
  CHECK_EQ(thrown([] { applyCoreParking(); }), std::string("powercfg falhou (2): falha"));
  CHECK_EQ(listed(fakes.runs()), listed({query, setAc("100"), setactive, setAc("10")}));
}

TEST_CASE("NTFS last access is switched off and its previous setting put back exactly") {
  needsWindows();
  FakeTools fakes;
  const Run query = {"fsutil", "behavior", "query", "disableLastAccess"};
  auto set = [](const std::string& v) { return Run{"fsutil", "behavior", "set", "disableLastAccess", v}; };
  // fsutil reports 2; apply sets 1 and returns the 2 it read.
  fakes.answer("fsutil", {"behavior", "query", "*"}, 0,
               "DisableLastAccess = 2  (System Managed, Disabled)\r\n");
  CHECK_EQ(applyNtfsLastAccess(), 2);
  revertNtfsLastAccess(2);
  fakes.clearAnswers();
  fakes.answer("fsutil", {"behavior", "query", "*"}, 0,
               "DisableLastAccess = 0x80000003  (System Managed, Enabled)\r\n");
  // 0x80000003 is returned as 3, and 3 is what the revert sets back.
  CHECK_EQ(applyNtfsLastAccess(), 3);
  revertNtfsLastAccess(3);
  CHECK_EQ(listed(fakes.runs()), listed({query, set("1"), set("2"), query, set("1"), set("3")}));

  // A setting that cannot be read changes nothing.
  fakes.clearAnswers();
  fakes.clearRuns();
  // fsutil exits 0, but its output holds no setting: apply throws, and only the query ran.
  fakes.answer("fsutil", {"behavior", "query", "*"}, 0, "Error: The request is not supported.\r\n");
  CHECK(thrown([] { applyNtfsLastAccess(); }) != "<none>");
  CHECK_EQ(listed(fakes.runs()), listed({query}));
}

TEST_CASE("adapter power saving is read, switched off and put back per adapter") {
  needsWindows();
  FakeTools fakes;
  // The name with a double quote, a dollar and a non-ASCII letter checks that it comes back
  // unchanged.
  fakes.answer("powershell", {"*"}, 0, "Ethernet|*EEE|1;Rede ç \"2\" $x|GreenEthernet|0,1\r\n");
  const auto records = applyAdapterPowerSaving();
  CHECK_EQ(records.size(), std::size_t(2));
  CHECK(records[0] == (EeeRecord{"Ethernet", "*EEE", "1"}));
  CHECK(records[1] == (EeeRecord{"Rede ç \"2\" $x", "GreenEthernet", "0,1"}));
  // Reading and switching off is a single PowerShell run of the script.
  CHECK_EQ(listed(fakes.runs()), listed({ps(kEeeScript)}));

  // A hostile record is refused; the others are still put back.
  fakes.clearRuns();
  // A record whose value carries ";" comes first, before the good ones.
  std::vector<EeeRecord> stored = {{"Ethernet", "*EEE", "1;calc"}};
  stored.insert(stored.end(), records.begin(), records.end());
  CHECK_EQ(thrown([&] { revertAdapterPowerSaving(stored); }),
           std::string("Valor anterior de adaptador inválido: 1;calc."));
  CHECK_EQ(
      listed(fakes.runs()),
      listed(
          {ps("Set-NetAdapterAdvancedProperty -Name \"Ethernet\" -RegistryKeyword \"*EEE\" -RegistryValue 1"),
           ps("Set-NetAdapterAdvancedProperty -Name \"Rede ç `\"2`\" `$x\" -RegistryKeyword "
              "\"GreenEthernet\" -RegistryValue 0,1")}));

  fakes.clearAnswers();
  // A revert whose PowerShell run fails throws with the tool's exit code and its stderr.
  fakes.answer("powershell", {"*"}, 1, "",
               "Set-NetAdapterAdvancedProperty : No MSFT_NetAdapterAdvancedPropertySettingData");
  CHECK(thrown([&] { revertAdapterPowerSaving(records); }).find("powershell falhou (1): ") == 0);
}

TEST_CASE("the interface metric is set and the previous one put back") {
  needsWindows();
  FakeTools fakes;
  const std::string alias = "Wi-Fi \"casa\" $env";
  // The alias as PowerShell receives it: in double quotes, with a backtick before each inner
  // double quote and dollar.
  const std::string quoted = "\"Wi-Fi `\"casa`\" `$env\"";
  const std::string get = "(Get-NetIPInterface -InterfaceAlias " + quoted +
                          " -AddressFamily IPv4 -ErrorAction Stop).InterfaceMetric";
  auto set = [&](const std::string& m) {
    return ps("Set-NetIPInterface -InterfaceAlias " + quoted + " -AddressFamily IPv4 -InterfaceMetric " + m);
  };
  // The previous metric is read from output padded with spaces and a CRLF.
  fakes.answer("powershell", {"-NoProfile", "-Command", get}, 0, "  25\r\n");
  CHECK_EQ(applyInterfaceMetric(alias, 5), 25);
  revertInterfaceMetric(alias, 25);
  CHECK_EQ(listed(fakes.runs()), listed({ps(get), set("5"), set("25")}));

  // Not a number: 0, which reverts to the automatic metric.
  fakes.clearAnswers();
  fakes.clearRuns();
  // Empty output reads as 0, and reverting 0 turns the automatic metric back on rather than
  // setting a number.
  fakes.answer("powershell", {"-NoProfile", "-Command", get}, 0, "\r\n");
  CHECK_EQ(applyInterfaceMetric(alias, 9999), 0);
  revertInterfaceMetric(alias, 0);
  CHECK_EQ(listed(fakes.runs()), listed({ps(get), set("9999"),
                                         ps("Set-NetIPInterface -InterfaceAlias " + quoted +
                                            " -AddressFamily IPv4 -AutomaticMetric Enabled")}));

  // No such interface: nothing is set.
  fakes.clearAnswers();
  fakes.clearRuns();
  // When the interface cannot be read, the error comes before any set.
  fakes.answer("powershell", {"-NoProfile", "-Command", get}, 1, "", "No MSFT_NetIPInterface objects found");
  CHECK_EQ(thrown([&] { applyInterfaceMetric(alias, 5); }),
           std::string("powershell falhou (1): No MSFT_NetIPInterface objects found"));
  CHECK_EQ(listed(fakes.runs()), listed({ps(get)}));
}

TEST_CASE("the network is reset in order, stopping at the first failure; the PC restarts now") {
  needsWindows();
  FakeTools fakes;
  const Run winsock = {"netsh", "winsock", "reset"}, ip = {"netsh", "int", "ip", "reset"},
            flush = {"ipconfig", "/flushdns"};
  resetNetwork();
  CHECK_EQ(listed(fakes.runs()), listed({winsock, ip, flush}));
  fakes.clearRuns();
  // The second command fails; the error ends with the text the fake printed, CRLF trimmed, and
  // ipconfig never runs.
  fakes.answer("netsh", {"int", "*"}, 1, "Reinicie o computador.\r\n");
  CHECK_EQ(thrown([] { resetNetwork(); }), std::string("netsh falhou (1): Reinicie o computador."));
  CHECK_EQ(listed(fakes.runs()), listed({winsock, ip}));
  fakes.clearRuns();
  restartPc();
  // The restart is immediate: a delay of 0 seconds.
  CHECK_EQ(listed(fakes.runs()), listed({{"shutdown", "/r", "/t", "0"}}));
}

TEST_MAIN()
