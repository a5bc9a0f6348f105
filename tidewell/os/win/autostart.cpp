#include "../autostart.h"

#include "../command.h"
#include "../registry.h"
#include "wide.h"

#include <windows.h>

#include <optional>
#include <stdexcept>
#include <string_view>

namespace tw::os {

namespace {

constexpr const char* kTask = "Tidewell";
constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kApprovedKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::wstring taskFile() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return std::wstring(dir, n > 0 && n < MAX_PATH ? n : 0) + L"\\Tasks\\Tidewell";
}

bool taskFileExists() {
  return ::GetFileAttributesW(taskFile().c_str()) != INVALID_FILE_ATTRIBUTES ||
         (::GetLastError() != ERROR_FILE_NOT_FOUND && ::GetLastError() != ERROR_PATH_NOT_FOUND);
}

std::wstring xmlEscaped(std::wstring_view text) {
  std::wstring out;
  for (const wchar_t c : text) {
    switch (c) {
    case L'&': out += L"&amp;"; break;
    case L'<': out += L"&lt;"; break;
    case L'>': out += L"&gt;"; break;
    case L'"': out += L"&quot;"; break;
    case L'\'': out += L"&apos;"; break;
    default: out += c;
    }
  }
  return out;
}

std::wstring environment(const wchar_t* name) {
  wchar_t value[512];
  const DWORD n = ::GetEnvironmentVariableW(name, value, 512);
  return n > 0 && n < 512 ? std::wstring(value, n) : std::wstring();
}

// DOMAIN\user of whoever runs this, the user whose logon starts the task.
std::wstring currentUser() {
  std::wstring user = environment(L"USERNAME");
  if (user.empty()) {
    wchar_t name[257];
    DWORD size = 257;
    if (::GetUserNameW(name, &size) && size > 0)
      user.assign(name, size - 1);
  }
  const std::wstring domain = environment(L"USERDOMAIN");
  return domain.empty() || user.empty() ? user : domain + L"\\" + user;
}

std::wstring taskXml(const std::string& executablePath) {
  const std::wstring user = xmlEscaped(currentUser());
  return L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
         L"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
         L"  <Triggers>\r\n"
         L"    <LogonTrigger>\r\n"
         L"      <Enabled>true</Enabled>\r\n"
         L"      <UserId>" +
         user +
         L"</UserId>\r\n"
         L"    </LogonTrigger>\r\n"
         L"  </Triggers>\r\n"
         L"  <Principals>\r\n"
         L"    <Principal id=\"Author\">\r\n"
         L"      <UserId>" +
         user +
         L"</UserId>\r\n"
         L"      <LogonType>InteractiveToken</LogonType>\r\n"
         L"      <RunLevel>HighestAvailable</RunLevel>\r\n"
         L"    </Principal>\r\n"
         L"  </Principals>\r\n"
         L"  <Settings>\r\n"
         L"    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
         L"    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
         L"    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
         L"    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n"
         L"    <Enabled>true</Enabled>\r\n"
         L"  </Settings>\r\n"
         L"  <Actions Context=\"Author\">\r\n"
         L"    <Exec>\r\n"
         L"      <Command>" +
         xmlEscaped(win::widen(executablePath)) +
         L"</Command>\r\n"
         L"      <Arguments>--tray</Arguments>\r\n"
         L"    </Exec>\r\n"
         L"  </Actions>\r\n"
         L"</Task>\r\n";
}

// The task definition in a temporary file, UTF-16 with a byte order mark as
// schtasks expects; removed when this goes out of scope.
class TempXml {
public:
  explicit TempXml(const std::wstring& xml) {
    wchar_t dir[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, dir);
    wchar_t file[MAX_PATH];
    if (n == 0 || n > MAX_PATH || !::GetTempFileNameW(dir, L"twt", 0, file))
      throw std::runtime_error("sem arquivo temporário");
    m_path = file;
    HANDLE h =
        ::CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h == INVALID_HANDLE_VALUE)
      throw std::runtime_error("sem arquivo temporário");
    std::wstring content = L"\xFEFF" + xml;
    DWORD written = 0;
    const DWORD bytes = static_cast<DWORD>(content.size() * sizeof(wchar_t));
    const bool ok = ::WriteFile(h, content.data(), bytes, &written, nullptr) && written == bytes;
    ::CloseHandle(h);
    if (!ok)
      throw std::runtime_error("sem espaço para o arquivo temporário");
  }
  TempXml(const TempXml&) = delete;
  TempXml& operator=(const TempXml&) = delete;
  ~TempXml() {
    if (!m_path.empty())
      ::DeleteFileW(m_path.c_str());
  }
  std::string path() const { return win::narrow(m_path); }

private:
  std::wstring m_path;
};

// An entry of an earlier version in the "Run" key, and the state Windows
// keeps for it; neither may start a second copy.
void removeRunEntry() {
  if (!regDeleteValue(kRunKey, kTask) || !regDeleteValue(kApprovedKey, kTask))
    throw std::runtime_error("não foi possível remover a entrada antiga de inicialização");
}

// Nothing when the task does not exist; an empty text when it exists but
// cannot be read (it then counts as enabled: only its Settings can say no).
std::optional<std::string> readTaskFile() {
  HANDLE h =
      ::CreateFileW(taskFile().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return std::nullopt;
    return std::string();
  }
  std::string bytes;
  char buffer[16 * 1024];
  DWORD got = 0;
  while (bytes.size() < (1u << 20) && ::ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0)
    bytes.append(buffer, got);
  ::CloseHandle(h);
  return bytes;
}

// Windows writes task files in UTF-16, Wine in UTF-8; both with a BOM.
std::string taskText(const std::string& bytes) {
  const bool utf16 = (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                      static_cast<unsigned char>(bytes[1]) == 0xFE) ||
                     (bytes.size() >= 2 && bytes[0] != '\0' && bytes[1] == '\0');
  if (utf16) {
    std::wstring wide(bytes.size() / 2, L'\0');
    for (std::size_t i = 0; i < wide.size(); ++i)
      wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    return win::narrow(wide);
  }
  return bytes;
}

// Whether the task's own <Settings> switch it off (triggers have an
// <Enabled> of their own, which is not what the user toggles).
bool settingsDisabled(const std::string& xml) {
  const std::size_t begin = xml.find("<Settings>");
  if (begin == std::string::npos)
    return false;
  const std::size_t end = xml.find("</Settings>", begin);
  const std::string_view settings =
      std::string_view(xml).substr(begin, end == std::string::npos ? end : end - begin);
  // Only direct switches count: "<Enabled>" inside e.g. <IdleSettings>
  // would be nested deeper, which the task format does not use.
  for (std::size_t at = settings.find("<Enabled>"); at != std::string_view::npos;
       at = settings.find("<Enabled>", at + 1)) {
    std::size_t v = at + 9;
    while (v < settings.size() &&
           (settings[v] == ' ' || settings[v] == '\t' || settings[v] == '\r' || settings[v] == '\n'))
      ++v;
    if (settings.substr(v, 5) == "false" || settings.substr(v, 1) == "0")
      return true;
  }
  return false;
}

} // namespace

void setAutostart(bool on, const std::string& executablePath) {
  if (on) {
    try {
      const TempXml xml(taskXml(executablePath));
      runCmd("schtasks", {"/Create", "/TN", kTask, "/XML", xml.path(), "/F"});
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("não foi possível criar a tarefa de inicialização: ") + e.what());
    }
  } else {
    try {
      runCmd("schtasks", {"/Delete", "/TN", kTask, "/F"});
    } catch (const std::exception& e) {
      if (taskFileExists()) // a task that was never there is removed already
        throw std::runtime_error(std::string("não foi possível remover a tarefa de inicialização: ") +
                                 e.what());
    }
  }
  removeRunEntry();
}

bool autostartEnabled() {
  const std::optional<std::string> bytes = readTaskFile();
  return bytes && !settingsDisabled(taskText(*bytes));
}

} // namespace tw::os
