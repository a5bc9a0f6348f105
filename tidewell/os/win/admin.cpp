#include "../admin.h"

#include <windows.h>

namespace tw::os {

bool isAdmin() {
  // An elevated token is enough; otherwise membership of the Administrators
  // group as CheckTokenMembership sees it (false for a filtered token of an
  // administrator under UAC, which is what "not elevated" means).
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool elevated = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                          elevation.TokenIsElevated != 0;
    ::CloseHandle(token);
    if (elevated)
      return true;
  }
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                  0, &admins))
    return false;
  BOOL member = FALSE;
  if (!::CheckTokenMembership(nullptr, admins, &member))
    member = FALSE;
  ::FreeSid(admins);
  return member != FALSE;
}

const char* elevationHint() {
  return "Feche o Tidewell e abra de novo como administrador (botão direito no atalho → Executar como "
         "administrador).";
}

} // namespace tw::os

namespace tw::os {

// The packet driver is opened by an administrator only.
bool packetPathAllowed() {
  return isAdmin();
}

std::string packetPathHint() {
  return elevationHint();
}

} // namespace tw::os
