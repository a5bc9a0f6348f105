// The logon task: made, checked and removed with Wine's own schtasks; the
// task definition it is given, through a fake schtasks that keeps a copy.
#include "../faketools.h"

#include "tidewell/os/autostart.h"
#include "tidewell/os/registry.h"

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace tw::os;
using tw::ostest::FakeTools;
using tw::ostest::listed;
using tw::ostest::thrown;
namespace fs = std::filesystem;

namespace {

// The test plants an old command line under this key before enabling and expects
// setAutostart(true) to delete the value, since the logon task takes its place.
const std::string kRun = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// A 12-byte value is planted here as well, and it too must be gone once the task is made.
const std::string kApproved =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The scheduled task's file in the Tasks folder under the system directory. The test reads and
// overwrites it directly to act as the user switching the task off. GetSystemDirectoryW returns
// the length without the terminator, which is why n bounds the wstring.
fs::path taskFile() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return fs::path(std::wstring(dir, n)) / "Tasks" / "Tidewell";
}

// Binary mode keeps the CRLFs and the UTF-16 bytes as they are; a missing file yields an empty
// string.
std::string readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates and writes raw bytes, so whatever the test builds lands in the file byte for byte.
void writeBytes(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// UTF-16 little-endian with a byte order mark, as Windows writes task files.
std::string utf16(const std::string& text) {
  // Each byte becomes one code unit with a zero high byte, which only suits ASCII text such as
  // task() builds: "ab" becomes FF FE 61 00 62 00.
  std::string out = "\xFF\xFE";
  for (const char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

// Skips the two-byte byte order mark and pairs the rest little-endian; an odd trailing byte is
// dropped. WideCharToMultiByte runs twice, first for the UTF-8 size and then to fill it: FF FE 3C
// 00 gives "<".
std::string fromUtf16(const std::string& bytes) {
  std::wstring wide;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
    wide += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                 static_cast<unsigned char>(bytes[i + 1]) << 8);
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// A minimal task with two separate Enabled elements, the logon trigger's and the Settings one, so
// the test can set each on its own.
std::string task(const std::string& triggerEnabled, const std::string& settingsEnabled) {
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task version=\"1.2\">\r\n  <Triggers>\r\n    "
         "<LogonTrigger>\r\n      <Enabled>" +
         triggerEnabled +
         "</Enabled>\r\n    </LogonTrigger>\r\n  </Triggers>\r\n  <Settings>\r\n    "
         "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n    <Enabled>" +
         settingsEnabled + "</Enabled>\r\n  </Settings>\r\n</Task>\r\n";
}

// An unset variable reads as an empty string.
std::string env(const char* name) {
  return tw::ostest::getEnv(name).value_or("");
}

} // namespace

TEST_CASE("the logon task is made, seen, switched off by the user and removed") {
  // Clearing a leftover task first means the disabled check below starts from a known state.
  if (fs::exists(taskFile()))
    setAutostart(false, ""); // left by an interrupted run
  CHECK(!autostartEnabled());
  // The entries written here are the ones expected to be gone after the task is created.
  regWriteString(kRun, "Tidewell", "\"C:\\old\\tidewell.exe\" --tray");
  regWriteBinary(kApproved, "Tidewell", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

  // The path has spaces and an ampersand, so it must survive quoting on the way to schtasks.
  setAutostart(true, "C:\\Program Files\\Tidewell & Cia\\tidewell.exe");
  CHECK(fs::exists(taskFile()));
  CHECK(autostartEnabled());
  CHECK(!regReadString(kRun, "Tidewell"));
  CHECK(!regReadBinary(kApproved, "Tidewell", 64));

  // Switched off in the system's own settings, as Windows and as Wine write
  // the file; a trigger's own switch is not the task's.
  const std::string made = readBytes(taskFile());
  // Only Settings' Enabled decides the result: false there reads as off in UTF-16 and in UTF-8
  // with a BOM. A false trigger with true Settings still reads as on, and restoring the made bytes
  // reads as on again.
  writeBytes(taskFile(), utf16(task("true", "false")));
  CHECK(!autostartEnabled());
  writeBytes(taskFile(), "\xEF\xBB\xBF" + task("true", "false"));
  CHECK(!autostartEnabled());
  writeBytes(taskFile(), utf16(task("false", "true")));
  CHECK(autostartEnabled());
  writeBytes(taskFile(), made);
  CHECK(autostartEnabled());

  // Switching on again rewrites the task, enabled.
  writeBytes(taskFile(), utf16(task("true", "false")));
  // The file still says disabled from the line above; enabling must rewrite it.
  setAutostart(true, "C:\\Program Files\\Tidewell\\tidewell.exe");
  CHECK(autostartEnabled());

  {
    // A removal that fails while the task exists is reported.
    FakeTools fakes;
    // The fake makes schtasks /Delete exit 1 with that stderr, and the error text must carry both.
    // The fakes last only to the end of this block, and the real task survives, so it still reads
    // as enabled.
    fakes.answer("schtasks", {"/Delete", "*"}, 1, "", "ERRO: Acesso negado.");
    CHECK_EQ(
        thrown([] { setAutostart(false, ""); }),
        std::string(
            "não foi possível remover a tarefa de inicialização: schtasks falhou (1): ERRO: Acesso negado."));
    CHECK(autostartEnabled());
  }

  // With the fakes gone, the real schtasks removes the task.
  setAutostart(false, "");
  CHECK(!fs::exists(taskFile()));
  CHECK(!autostartEnabled());
  setAutostart(false, ""); // nothing to remove is fine
  CHECK(!autostartEnabled());
}

// The fake schtasks runs instead of the real one, and TW_FAKE_XML_COPY tells it where to keep a
// copy of the definition it is given.
TEST_CASE("the task is defined for this user's logon, elevated, with no limits, starting in the tray") {
  FakeTools fakes;
  const fs::path copy = fakes.root() / "task.xml";
  tw::ostest::EnvVar xmlCopy("TW_FAKE_XML_COPY", copy.string());
  setAutostart(true, "C:\\Jogos & Cia\\<tidewell>.exe");
  const auto runs = fakes.runs();
  CHECK_EQ(runs.size(), std::size_t(1));
  // The arguments are schtasks, /Create, /TN, Tidewell, /XML and the path, so index 5 is the
  // temporary XML file.
  const std::string temp = runs.at(0).at(5);
  CHECK_EQ(listed(runs), "[schtasks][/Create][/TN][Tidewell][/XML][" + temp + "][/F]\n");
  CHECK(!fs::exists(temp)); // the temporary definition is removed

  const std::string bytes = readBytes(copy);
  // The definition must be UTF-16 little-endian with its byte order mark.
  CHECK(bytes.size() > 2 && bytes.compare(0, 2, "\xFF\xFE") == 0);
  const std::string xml = fromUtf16(bytes);
  // The expected user id is DOMAIN\USER, taken from the environment.
  const std::string user = env("USERDOMAIN") + "\\" + env("USERNAME");
  // Each fragment must appear verbatim, CRLFs and indentation included. The command's ampersand
  // and angle brackets must be XML-escaped. A missing fragment fails with the whole document
  // shown.
  for (const std::string& fragment :
       {std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?>"),
        "<LogonTrigger>\r\n      <Enabled>true</Enabled>\r\n      <UserId>" + user +
            "</UserId>\r\n    </LogonTrigger>",
        "<UserId>" + user +
            "</UserId>\r\n      <LogonType>InteractiveToken</LogonType>\r\n      "
            "<RunLevel>HighestAvailable</RunLevel>",
        std::string("<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"),
        std::string("<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"),
        std::string("<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>"),
        std::string("<Exec>\r\n      <Command>C:\\Jogos &amp; Cia\\&lt;tidewell&gt;.exe</Command>\r\n      "
                    "<Arguments>--tray</Arguments>\r\n    </Exec>")})
    if (xml.find(fragment) == std::string::npos)
      throw tw::ostest::Failure{"the task lacks " + fragment + " in:\n" + xml};

  // The stderr ends in CRLF but the expected message does not, so the reported output is trimmed.
  fakes.answer("schtasks", {"/Create", "*"}, 1, "", "ERRO: Acesso negado.\r\n");
  CHECK_EQ(
      thrown([] { setAutostart(true, "C:\\tidewell.exe"); }),
      std::string(
          "não foi possível criar a tarefa de inicialização: schtasks falhou (1): ERRO: Acesso negado."));
  // With no task there, a removal that fails has nothing left to remove.
  fakes.answer("schtasks", {"/Delete", "*"}, 1, "", "ERRO: tarefa não encontrada.");
  // Unlike the failing removal in the first test, this one must not throw.
  setAutostart(false, "");
}

TEST_MAIN()
