// Starting a verified update. What the started processes really receive is
// recorded by fakes: the setup program (fake_installer) on Windows; on Linux a
// fake pkexec put in place of /usr/bin/pkexec (which also runs the privileged
// step, with root's places moved into the test's folder), a fake dpkg, and
// the program started again (fake_installer), which also reports how
// detached it runs. And how an installation is recognised from the package
// database.
#include "harness.h"

#include "tidewell/os/installer.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using tw::os::InstallKind;
using tw::os::installKindFor;
using tw::os::startInstaller;

namespace {

std::string kindName(InstallKind k) {
  switch (k) {
  case InstallKind::Installer: return "Installer";
  case InstallKind::DebianPackage: return "DebianPackage";
  case InstallKind::Unmanaged: return "Unmanaged";
  }
  return "?";
}

// Arguments as one comparable string; each is bracketed so that a split or
// merged argument shows.
std::string listed(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args)
    out += "[" + a + "]";
  return out;
}

long long selfPid() {
#ifdef _WIN32
  return static_cast<long long>(::GetCurrentProcessId());
#else
  return static_cast<long long>(::getpid());
#endif
}

void setEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::SetEnvironmentVariableA(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

// An environment variable set for one test case, restored afterwards.
class EnvVar {
public:
  EnvVar(std::string name, const std::string& value) : m_name(std::move(name)) {
    if (const char* old = std::getenv(m_name.c_str()))
      m_old = old;
    setEnv(m_name, value);
  }
  ~EnvVar() {
#ifdef _WIN32
    ::SetEnvironmentVariableA(m_name.c_str(), m_old ? m_old->c_str() : nullptr);
#else
    if (m_old)
      ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
      ::unsetenv(m_name.c_str());
#endif
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

private:
  std::string m_name;
  std::optional<std::string> m_old;
};

// A fresh folder under the temporary directory, removed afterwards.
struct Scratch {
  fs::path root;
  Scratch() {
    static int counter = 0;
    root = fs::temp_directory_path() /
           ("tw-installer-" + std::to_string(selfPid()) + "-" + std::to_string(++counter));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// What a fake recorded: its arguments in order, the other lines by key.
struct Record {
  std::vector<std::string> args;
  std::map<std::string, std::string> facts;
  std::string fact(const std::string& key) const {
    const auto it = facts.find(key);
    return it == facts.end() ? std::string("<none>") : it->second;
  }
};

// Polls, with a deadline, for a record a detached process renames into place.
Record waitForRecord(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline)
      throw tw::ostest::Failure{"no record at " + file.string()};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Record r;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (key == "arg")
      r.args.push_back(value);
    else
      r.facts[key] = value;
  }
  return r;
}

} // namespace

#ifdef _WIN32

namespace {

// The fake built next to this test. A cross build run under Wine names it
// with a Unix path, which Wine's Z: drive maps.
std::string fakeInstaller() {
  std::string p = TW_FAKE_INSTALLER;
  if (!p.empty() && p.front() == '/')
    p = "Z:" + p;
  for (char& c : p)
    if (c == '/')
      c = '\\';
  return p;
}

std::string folderOf(const std::string& path) {
  return path.substr(0, path.find_last_of('\\'));
}

// Waits until the started process is gone, so its files can be removed.
void waitForExit(long long pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h)
    return; // already gone
  ::WaitForSingleObject(h, 30000);
  ::CloseHandle(h);
}

} // namespace

TEST_CASE("the installer runs silently with /S only") {
  Scratch s;
  const fs::path record = s.root / "installer.rec";
  EnvVar env("TW_FAKE_INSTALLER_RECORD", record.string());
  const std::string installer = fakeInstaller();
  const auto r = startInstaller(installer, false, "");
  CHECK(r.started);
  CHECK_EQ(r.error, std::string());
  CHECK(r.pid != 0);
  const Record rec = waitForRecord(record);
  waitForExit(r.pid);
  CHECK_EQ(listed(rec.args), listed({"/S"}));
  CHECK_EQ(rec.fact("pid"), std::to_string(r.pid));
  // Not our working directory, which may be the folder being replaced.
  CHECK_EQ(rec.fact("cwd"), folderOf(installer));
}

TEST_CASE("the installer in a folder with spaces gets /S /autotray") {
  Scratch s;
  const fs::path folder = s.root / "Tidewell update 2.0";
  fs::create_directories(folder);
  const fs::path installer = folder / "tidewell setup 2.0.exe";
  fs::copy_file(fakeInstaller(), installer);
  const fs::path record = s.root / "installer.rec";
  EnvVar env("TW_FAKE_INSTALLER_RECORD", record.string());
  const auto r = startInstaller(installer.string(), true, "");
  CHECK(r.started);
  CHECK(r.pid != 0);
  const Record rec = waitForRecord(record);
  waitForExit(r.pid);
  CHECK_EQ(listed(rec.args), listed({"/S", "/autotray"}));
  CHECK_EQ(rec.fact("pid"), std::to_string(r.pid));
  CHECK_EQ(rec.fact("cwd"), folder.string());
}

TEST_CASE("a missing installer is reported, not started") {
  Scratch s;
  const std::string missing = (s.root / "no such setup.exe").string();
  const auto r = startInstaller(missing, true, "");
  CHECK(!r.started);
  CHECK_EQ(r.pid, 0LL);
  CHECK(r.error.find(missing) != std::string::npos);
}

TEST_CASE("every copy on Windows updates through the installer") {
  CHECK_EQ(kindName(tw::os::installKind()), std::string("Installer"));
  CHECK_EQ(kindName(installKindFor("C:\\Program Files\\Tidewell\\tidewell.exe", "")),
           std::string("Installer"));
}

#else

namespace {

void writeFile(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out)
    throw tw::ostest::Failure{"cannot write " + file.string()};
}

// The package the tests start with, the SHA-256 the program verified of it,
// and what an attacker puts in its place.
const std::string kPackage = "not really a package";
const std::string kPackageSha256 = "ad25bc0f144b930b9468833a0c80eaf41212e76ec10e170d7a7e16b6acff4078";
const std::string kSwapped = "swapped after the check";

// Records its arguments and its parent process, then exits as told. When it
// consents (exit 0) it first runs TW_FAKE_PKEXEC_BEFORE (a change to the
// package while the administrator is asked), then what it was asked to run
// as root would run it, only with root's places moved into TW_FAKE_ROOT:
// /var/cache/ into its cache/ and /usr/bin/dpkg into its bin/dpkg.
constexpr const char* kFakePkexec = R"sh(#!/bin/sh
rec="$TW_FAKE_PKEXEC_RECORD"
{
  echo "parent $PPID"
  for a in "$@"; do printf 'arg %s\n' "$a"; done
} > "$rec.part" && mv "$rec.part" "$rec"
[ "${TW_FAKE_PKEXEC_EXIT:-0}" = 0 ] || exit "$TW_FAKE_PKEXEC_EXIT"
[ -z "$TW_FAKE_PKEXEC_BEFORE" ] || eval "$TW_FAKE_PKEXEC_BEFORE"
a1=$1 a2=$2 a3=$3 a4=$4 a5=$5
script=$(printf '%s' "$6" | sed -e "s#/var/cache/#$TW_FAKE_ROOT/cache/#g" -e "s#/usr/bin/dpkg#$TW_FAKE_ROOT/bin/dpkg#g")
shift 6
exec "$a1" "$a2" "$a3" "$a4" "$a5" "$script" "$@"
)sh";

// Records what it was handed: its arguments, the SHA-256 of the file it is
// to install, that file's folder's mode and owner, its PATH and whether a
// variable of the caller's reached it.
constexpr const char* kFakeDpkg = R"sh(#!/bin/sh
rec=$(dirname "$0")/../dpkg.rec
{
  for a in "$@"; do printf 'arg %s\n' "$a"; done
  printf 'sha256 %s\n' "$(sha256sum < "$3" | cut -d' ' -f1)"
  printf 'folder %s\n' "$(stat -c '%a %u' "$(dirname "$3")")"
  printf 'path %s\n' "$PATH"
  printf 'caller %s\n' "${TW_FAKE_PKEXEC_RECORD:-none}"
} > "$rec.part" && mv "$rec.part" "$rec"
)sh";

// Characters a shell would interpret if a value were pasted into its text.
const std::string kAwkwardFolder = "with space 'single' \"double\" $HOME `tick` back\\slash";

// A package, a copy of the program to start again, a fake pkexec put in
// place of /usr/bin/pkexec and a fake dpkg, all under a scratch root; the
// fakes record into the root.
struct UpdateSetup {
  Scratch s;
  fs::path deb, program, cache, pkexecRecord, programRecord, dpkgRecord;
  std::optional<EnvVar> pkRec, pkExit, fakeRoot, progRec, after, stray;
  int strayFd = -1;

  UpdateSetup(const std::string& folderName, const std::string& debName, int pkexecExit) {
    const fs::path bin = s.root / "bin";
    const fs::path folder = s.root / folderName;
    cache = s.root / "cache";
    fs::create_directories(bin);
    fs::create_directories(folder);
    fs::create_directories(cache);
    writeFile(bin / "pkexec", kFakePkexec);
    fs::permissions(bin / "pkexec", fs::perms::owner_all);
    writeFile(bin / "dpkg", kFakeDpkg);
    fs::permissions(bin / "dpkg", fs::perms::owner_all);
    tw::os::setPkexecForTesting((bin / "pkexec").string());
    deb = folder / debName;
    writeFile(deb, kPackage);
    program = folder / "tidewell";
    fs::copy_file(TW_FAKE_INSTALLER, program);
    fs::permissions(program, fs::perms::owner_all);
    pkexecRecord = s.root / "pkexec.rec";
    programRecord = s.root / "program.rec";
    dpkgRecord = s.root / "dpkg.rec";
    pkRec.emplace("TW_FAKE_PKEXEC_RECORD", pkexecRecord.string());
    pkExit.emplace("TW_FAKE_PKEXEC_EXIT", std::to_string(pkexecExit));
    fakeRoot.emplace("TW_FAKE_ROOT", s.root.string());
    progRec.emplace("TW_FAKE_INSTALLER_RECORD", programRecord.string());
    after.emplace("TW_FAKE_INSTALLER_AFTER", pkexecRecord.string());
    // Opened without close-on-exec, as careless code elsewhere in the
    // process might: the started processes must not inherit it.
    strayFd = ::open("/dev/null", O_RDONLY);
    stray.emplace("TW_FAKE_INSTALLER_STRAY_FD", std::to_string(strayFd));
  }
  ~UpdateSetup() {
    tw::os::setPkexecForTesting("");
    if (strayFd >= 0)
      ::close(strayFd);
  }
  UpdateSetup(const UpdateSetup&) = delete;
  UpdateSetup& operator=(const UpdateSetup&) = delete;

  // Waits for the program started again, which comes after pkexec is done.
  Record programBack() const { return waitForRecord(programRecord); }
  bool cacheEmpty() const { return fs::is_empty(cache); }
};

// True when this process has no child at all, running or waiting to be reaped.
bool noChildLeft() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// What pkexec is asked to run: a fixed environment, a shell, the script and
// the digest; the script itself is checked for what it runs as root.
void checkPkexecArgs(const Record& pk, const std::string& digest) {
  CHECK_EQ(pk.args.size(), std::size_t(8));
  if (pk.args.size() != 8)
    return;
  CHECK_EQ(listed({pk.args[0], pk.args[1], pk.args[2], pk.args[3], pk.args[4]}),
           listed({"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "/bin/sh", "-c"}));
  CHECK(pk.args[5].find("mktemp -d /var/cache/tidewell-update.") != std::string::npos);
  CHECK(pk.args[5].find("/usr/bin/dpkg -i -- ") != std::string::npos);
  CHECK_EQ(listed({pk.args[6], pk.args[7]}), listed({"tidewell-update", digest}));
}

// What dpkg was handed: a copy in a folder of the privileged step's own,
// never the user's file, with the verified bytes and nothing of the
// caller's environment.
void checkInstalledCopy(const UpdateSetup& u, const std::string& sha256) {
  const Record dpkg = waitForRecord(u.dpkgRecord);
  CHECK_EQ(dpkg.args.size(), std::size_t(3));
  if (dpkg.args.size() != 3)
    return;
  CHECK_EQ(listed({dpkg.args[0], dpkg.args[1]}), listed({"-i", "--"}));
  const fs::path copy = dpkg.args[2];
  CHECK_EQ(copy.parent_path().parent_path().string(), u.cache.string());
  CHECK_EQ(copy.parent_path().filename().string().rfind("tidewell-update.", 0), std::size_t(0));
  CHECK(copy.string() != u.deb.string());
  CHECK_EQ(dpkg.fact("sha256"), sha256);
  CHECK_EQ(dpkg.fact("folder"), "700 " + std::to_string(::geteuid()));
  CHECK_EQ(dpkg.fact("path"), std::string("/usr/sbin:/usr/bin:/sbin:/bin"));
  CHECK_EQ(dpkg.fact("caller"), std::string("none"));
}

} // namespace

TEST_CASE("the package is installed through pkexec and the program comes back in the tray, detached") {
  UpdateSetup u("plain", "tidewell_2.0_amd64.deb", 0);
  const auto r = startInstaller(u.deb.string(), true, u.program.string(), kPackageSha256);
  const bool nothingToReap = noChildLeft();
  CHECK(r.started);
  CHECK_EQ(r.error, std::string());
  CHECK(r.pid > 0);
  CHECK(nothingToReap);

  const Record pk = waitForRecord(u.pkexecRecord);
  checkPkexecArgs(pk, kPackageSha256);
  // pkexec's parent is the reported process and still alive (pkexec refuses
  // to serve an orphan).
  CHECK_EQ(pk.fact("parent"), std::to_string(r.pid));

  const Record prog = u.programBack();
  checkInstalledCopy(u, kPackageSha256);
  CHECK(u.cacheEmpty()); // the copy is gone once dpkg is done
  CHECK_EQ(listed(prog.args), listed({"--tray"}));
  CHECK_EQ(prog.fact("after"), std::string("yes")); // once pkexec was done
  CHECK_EQ(prog.fact("pid"), std::to_string(r.pid));
  CHECK(prog.fact("sid") != std::to_string(::getsid(0)));
  CHECK_EQ(prog.fact("fd0"), std::string("/dev/null"));
  CHECK_EQ(prog.fact("fd1"), std::string("/dev/null"));
  CHECK_EQ(prog.fact("fd2"), std::string("/dev/null"));
  CHECK_EQ(prog.fact("stray"), std::string("closed"));
}

TEST_CASE("after a refused install the program still comes back, without --tray when not asked") {
  UpdateSetup u("plain", "tidewell_2.0_amd64.deb", 1);
  const auto r = startInstaller(u.deb.string(), false, u.program.string(), kPackageSha256);
  CHECK(r.started);
  const Record pk = waitForRecord(u.pkexecRecord);
  checkPkexecArgs(pk, kPackageSha256);
  const Record prog = u.programBack();
  CHECK_EQ(listed(prog.args), listed({}));
  CHECK_EQ(prog.fact("after"), std::string("yes"));
  CHECK_EQ(prog.fact("pid"), std::to_string(r.pid));
  CHECK(!fs::exists(u.dpkgRecord));
}

TEST_CASE("paths with spaces, quotes and shell characters reach pkexec and the program unchanged") {
  UpdateSetup u(kAwkwardFolder, "tidewell 2.0 \"beta\" 'x' $(false).deb", 0);
  const auto r = startInstaller(u.deb.string(), true, u.program.string(), kPackageSha256);
  CHECK(r.started);
  const Record pk = waitForRecord(u.pkexecRecord);
  checkPkexecArgs(pk, kPackageSha256);
  const Record prog = u.programBack();
  checkInstalledCopy(u, kPackageSha256); // the package was the one read
  CHECK_EQ(listed(prog.args), listed({"--tray"}));
  CHECK_EQ(prog.fact("pid"), std::to_string(r.pid));
}

// The program checked the package, then someone else changed it. Whatever
// the moment, the administrator's consent installs the verified bytes or
// nothing; the program comes back either way.
TEST_CASE("a package changed after the program's check is never installed") {
  struct Change {
    const char* name;
    bool beforeStart;      // changed between the check and the start
    const char* during;    // shell run while the administrator is asked
    const char* installed; // SHA-256 handed to dpkg; null: nothing is
  };
  const Change changes[] = {
      {"changed before the start", true, "", nullptr},
      {"overwritten while consent is asked", false, R"(printf swapped > "$TW_PACKAGE")", nullptr},
      {"emptied while consent is asked", false, R"(: > "$TW_PACKAGE")", nullptr},
      // A new file renamed over it: the install reads what was opened, the
      // verified bytes.
      {"replaced by another file while consent is asked", false,
       R"(printf swapped > "$TW_PACKAGE.new" && mv "$TW_PACKAGE.new" "$TW_PACKAGE")", kPackageSha256.c_str()},
  };
  for (const Change& c : changes) {
    UpdateSetup u("plain", "tidewell_2.0_amd64.deb", 0);
    EnvVar package("TW_PACKAGE", u.deb.string());
    EnvVar during("TW_FAKE_PKEXEC_BEFORE", c.during);
    if (c.beforeStart)
      writeFile(u.deb, kSwapped);
    const auto r = startInstaller(u.deb.string(), false, u.program.string(), kPackageSha256);
    if (!r.started)
      throw tw::ostest::Failure{std::string(c.name) + ": not started: " + r.error};
    checkPkexecArgs(waitForRecord(u.pkexecRecord), kPackageSha256);
    u.programBack();
    if (c.installed) {
      checkInstalledCopy(u, c.installed);
    } else if (fs::exists(u.dpkgRecord)) {
      throw tw::ostest::Failure{std::string(c.name) + ": installed " +
                                waitForRecord(u.dpkgRecord).fact("sha256")};
    }
    if (!u.cacheEmpty())
      throw tw::ostest::Failure{std::string(c.name) + ": the private copy was left behind"};
  }
}

TEST_CASE("without a well-formed verified digest nothing is started") {
  UpdateSetup u("plain", "tidewell_2.0_amd64.deb", 0);
  std::string upper = kPackageSha256;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& digest :
       {std::string(), upper, kPackageSha256.substr(1), kPackageSha256 + "0", "g" + kPackageSha256.substr(1),
        kPackageSha256.substr(0, 32) + " " + kPackageSha256.substr(33)}) {
    const auto r = startInstaller(u.deb.string(), true, u.program.string(), digest);
    CHECK(!r.started);
    CHECK_EQ(r.pid, 0LL);
    CHECK(r.error.find("SHA-256") != std::string::npos);
  }
  CHECK(noChildLeft());
  CHECK(!fs::exists(u.pkexecRecord));
}

TEST_CASE("without pkexec nothing is started") {
  Scratch s;
  const std::string missing = (s.root / "no" / "pkexec").string();
  tw::os::setPkexecForTesting(missing);
  const auto r =
      startInstaller((s.root / "tidewell.deb").string(), true, "/usr/bin/tidewell", kPackageSha256);
  tw::os::setPkexecForTesting("");
  CHECK(!r.started);
  CHECK_EQ(r.pid, 0LL);
  CHECK(r.error.find(missing) != std::string::npos);
  CHECK(noChildLeft());
}

// The user's PATH must not choose what asks for the administrator's consent.
TEST_CASE("a pkexec first on PATH is never run") {
  if (fs::exists("/usr/bin/pkexec"))
    SKIP("/usr/bin/pkexec is installed: the real one would be asked");
  UpdateSetup u("plain", "tidewell_2.0_amd64.deb", 0);
  tw::os::setPkexecForTesting("");
  const char* oldPath = std::getenv("PATH");
  EnvVar path("PATH", (u.s.root / "bin").string() + ":" + (oldPath ? oldPath : "/usr/bin:/bin"));
  const auto r = startInstaller(u.deb.string(), true, u.program.string(), kPackageSha256);
  CHECK(!r.started);
  CHECK(r.error.find("/usr/bin/pkexec") != std::string::npos);
  CHECK(noChildLeft());
  CHECK(!fs::exists(u.pkexecRecord));
}

TEST_CASE("without a program to start again nothing is started") {
  UpdateSetup u("plain", "tidewell_2.0_amd64.deb", 0);
  const auto r = startInstaller(u.deb.string(), true, "", kPackageSha256);
  CHECK(!r.started);
  CHECK(!r.error.empty());
  CHECK(!fs::exists(u.pkexecRecord));
}

TEST_CASE("the executable listed by the package is a Debian package") {
  Scratch s;
  writeFile(s.root / "tidewell.list", "/.\n/usr\n/usr/bin\n/usr/bin/tidewell\n/usr/share/doc/tidewell\n");
  CHECK_EQ(kindName(installKindFor("/usr/bin/tidewell", s.root.string())), std::string("DebianPackage"));
  // The last line without its line end counts too.
  writeFile(s.root / "tidewell.list", "/usr/share/doc/tidewell\n/usr/bin/tidewell");
  CHECK_EQ(kindName(installKindFor("/usr/bin/tidewell", s.root.string())), std::string("DebianPackage"));
}

TEST_CASE("only a whole line matches: prefixes and longer names are unmanaged") {
  Scratch s;
  writeFile(s.root / "tidewell.list",
            "/.\n/usr/bin\n/usr/bin/tidewell-old\n/usr/bin/tidewell/\n /usr/bin/tidewell\n\n");
  const std::string dir = s.root.string();
  CHECK_EQ(kindName(installKindFor("/usr/bin/tidewell", dir)), std::string("Unmanaged"));
  CHECK_EQ(kindName(installKindFor("/usr/bin/tidewel", dir)), std::string("Unmanaged"));
  CHECK_EQ(kindName(installKindFor("/usr/bin/tidewell-old-and-more", dir)), std::string("Unmanaged"));
  CHECK_EQ(kindName(installKindFor("", dir)), std::string("Unmanaged")); // the list has an empty line
}

TEST_CASE("a missing list or folder is unmanaged") {
  Scratch s;
  writeFile(s.root / "other.list", "/usr/bin/tidewell\n");
  CHECK_EQ(kindName(installKindFor("/usr/bin/tidewell", s.root.string())), std::string("Unmanaged"));
  CHECK_EQ(kindName(installKindFor("/usr/bin/tidewell", (s.root / "gone").string())),
           std::string("Unmanaged"));
  // A list that is a folder cannot be read either.
  fs::create_directories(s.root / "tidewell.list");
  CHECK_EQ(kindName(installKindFor("/usr/bin/tidewell", s.root.string())), std::string("Unmanaged"));
}

TEST_CASE("a package folder that cannot be read is unmanaged") {
  Scratch s;
  const fs::path info = s.root / "info";
  fs::create_directories(info);
  writeFile(info / "tidewell.list", "/usr/bin/tidewell\n");
  fs::permissions(s.root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  // Root reads any folder: the look-up runs as "nobody" in a child then.
  const bool asRoot = ::geteuid() == 0;
  const auto kindAsReader = [&]() -> int {
    const pid_t child = ::fork();
    if (child == 0) {
      if (asRoot && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        ::_exit(3);
      const InstallKind k = installKindFor("/usr/bin/tidewell", info.string());
      ::_exit(k == InstallKind::DebianPackage ? 10 : k == InstallKind::Unmanaged ? 11 : 12);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const int readable = kindAsReader();
  if (readable == 3)
    SKIP("cannot switch to the unprivileged user here");
  CHECK_EQ(readable, 10); // the same reader finds it while it may read
  fs::permissions(info, fs::perms::none);
  const int unreadable = kindAsReader();
  fs::permissions(info, fs::perms::owner_all);
  CHECK_EQ(unreadable, 11);
}

TEST_CASE("this test program is not owned by a package") {
  CHECK_EQ(kindName(tw::os::installKind()), std::string("Unmanaged"));
}

#endif

TEST_MAIN()
