#include "../admin.h"

#include "netrights.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tw::os {

namespace {

static_assert(CAP_NET_ADMIN < 32 && CAP_NET_RAW < 32, "both live in the first word of the sets");
constexpr std::uint32_t kNetBits = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW);

// The calling thread's capability sets (their first 32 bits are all we touch).
struct Caps {
  __user_cap_data_struct d[_LINUX_CAPABILITY_U32S_3]{};
};

bool readCaps(Caps& caps) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &h, caps.d) == 0;
}

bool writeCaps(const Caps& caps) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &h, caps.d) == 0;
}

bool netPermitted(const Caps& caps) {
  return (caps.d[0].permitted & kNetBits) == kNetBits;
}

// A directory only this user may write: ours, not a link, no group or
// other write bit.
bool privateDirectory(const std::string& dir) {
  struct stat st {};
  return !dir.empty() && dir.front() == '/' && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The user's home: $HOME when it is an absolute path, else the account's.
std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

// A binary with file capabilities runs in secure mode (AT_SECURE): the C
// library then ignores LD_PRELOAD and the like, but the libraries above it
// still read variables that name code to load. Any local user may start the
// binary, so before anything runs those are removed: otherwise they would
// run their own code with the network capabilities. Not for root or a
// set-user-id start (nothing of ours), nor for a normal start.
void forgetCodeLoadingVariables() {
  if (::getauxval(AT_SECURE) == 0 || ::getuid() != ::geteuid() || ::getgid() != ::getegid())
    return;
  // Those naming a folder or file to load from; names of plugins (a theme,
  // a style) are looked up in the system's folders only, and stay.
  for (const char* name : {"QT_PLUGIN_PATH",
                           "QT_QPA_PLATFORM_PLUGIN_PATH",
                           "QML2_IMPORT_PATH",
                           "QML_IMPORT_PATH",
                           "QT_QUICK_CONTROLS_STYLE_PATH",
                           "LIBGL_DRIVERS_PATH",
                           "GBM_BACKENDS_PATH",
                           "__EGL_VENDOR_LIBRARY_DIRS",
                           "__EGL_VENDOR_LIBRARY_FILENAMES",
                           "LIBVA_DRIVERS_PATH",
                           "VDPAU_DRIVER_PATH",
                           "GST_PLUGIN_PATH",
                           "GST_PLUGIN_PATH_1_0",
                           "GST_PLUGIN_SYSTEM_PATH",
                           "GST_PLUGIN_SYSTEM_PATH_1_0",
                           "ALSA_CONFIG_PATH",
                           "ALSA_PLUGIN_DIR",
                           "GTK_PATH",
                           "GTK_MODULES",
                           "GIO_EXTRA_MODULES",
                           "SASL_PATH",
                           "PKCS11_MODULE_PATH"})
    ::unsetenv(name);
}

// Before main, while the process has one thread.
[[gnu::constructor]] void forgetCodeLoadingVariablesAtStart() {
  forgetCodeLoadingVariables();
}

} // namespace

bool isAdmin() {
  return ::geteuid() == 0;
}

const char* elevationHint() {
  return "Feche o Tidewell e abra de novo com sudo.";
}

// Root holds every capability; a restricted root (a container without
// CAP_NET_ADMIN) could not run the packet path either, so the sets decide.
bool packetPathAllowed() {
  Caps caps;
  return readCaps(caps) && netPermitted(caps);
}

std::string packetPathHint() {
  // Short enough for three lines of the dashboard's hero at its smallest,
  // under "SEM PERMISSÃO PARA O BOOST".
  return "O boost roda pelo serviço tidewell-engine, que vem no pacote do Tidewell. Instalado e parado? "
         "Rode sudo systemctl enable --now tidewell-engine.socket e reabra.";
}

namespace netrights {

bool raiseEffective() {
  Caps caps;
  if (!readCaps(caps) || !netPermitted(caps))
    return false;
  if ((caps.d[0].effective & kNetBits) == kNetBits)
    return true;
  caps.d[0].effective |= kNetBits;
  return writeCaps(caps);
}

ForChildren::ForChildren() {
  Caps caps;
  if (::geteuid() == 0 || !readCaps(caps) || !netPermitted(caps))
    return;
  m_inheritable = caps.d[0].inheritable;
  caps.d[0].effective |= kNetBits;
  caps.d[0].inheritable |= kNetBits;
  if (!writeCaps(caps))
    return;
  m_changed = true;
  // An ambient capability must be permitted and inheritable; it survives
  // the exec of a program without file capabilities, such as iptables.
  for (const int cap : {CAP_NET_ADMIN, CAP_NET_RAW})
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 0 &&
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) == 0)
      m_raisedAmbient |= 1u << cap;
}

ForChildren::~ForChildren() {
  if (!m_changed)
    return;
  for (const int cap : {CAP_NET_ADMIN, CAP_NET_RAW})
    if (m_raisedAmbient & (1u << cap))
      ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, cap, 0, 0);
  Caps caps;
  if (readCaps(caps)) {
    caps.d[0].inheritable = m_inheritable;
    writeCaps(caps);
  }
}

std::string xtablesLockFile() {
  static const std::string file = []() -> std::string {
    // The system's file, as iptables opens it: root's, or anyone's where
    // it was made so.
    const int fd = ::open("/run/xtables.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return {};
    }
    // A service's runtime folder (systemd may list several: the first),
    // then the login session's.
    for (const char* name : {"RUNTIME_DIRECTORY", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      if (!value)
        continue;
      const std::string dir(value, std::strcspn(value, ":"));
      if (privateDirectory(dir))
        return dir + "/tidewell-xtables.lock";
    }
    // A folder of our own in our home; never a shared one such as /tmp,
    // where another user could take the name first.
    const std::string home = homeDirectory();
    if (home.empty())
      return {};
    const std::string cache = home + "/.cache";
    const std::string dir = cache + "/tidewell";
    ::mkdir(cache.c_str(), 0700);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return {};
    return privateDirectory(dir) ? dir + "/xtables.lock" : std::string();
  }();
  return file;
}

std::vector<std::string> toolEnvironment() {
  // Nothing from this process's environment: a variable naming code or data
  // to load (XTABLES_LIBDIR, a PATH of the user's) would have the tool run
  // it with the network rights.
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
  if (const std::string lock = xtablesLockFile(); !lock.empty())
    env.push_back("XTABLES_LOCKFILE=" + lock);
  return env;
}

} // namespace netrights

} // namespace tw::os
