#pragma once

#include <string>

namespace tw::os {

// Whether this process runs with administrator rights. Windows: the process
// token is elevated or belongs to the Administrators group. Linux: the
// effective user id is 0. The PC tweaks need these rights.
bool isAdmin();

// What a user without those rights does to get them, in Portuguese, for
// this platform.
const char* elevationHint();

// Whether this process may run the packet path (divert the game's datagrams,
// inject the replies). Windows: isAdmin(). Linux: CAP_NET_ADMIN and
// CAP_NET_RAW are in the permitted set, as for root or for a binary given
// those file capabilities (the installed package sets them); nothing else
// is needed.
bool packetPathAllowed();

// What a user without a way to boost does about it, in Portuguese.
// Windows: elevationHint(). Linux: the window never holds those rights; the
// package's service (tidewell-engine) runs the packet path for it.
std::string packetPathHint();

} // namespace tw::os
