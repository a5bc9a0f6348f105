#pragma once

namespace tw::os {

// Whether this process runs with administrator rights. Windows: the process
// token is elevated or belongs to the Administrators group. Linux: the
// effective user id is 0.
bool isAdmin();

// What a user without those rights does to get them for a boost, in
// Portuguese, for this platform.
const char* elevationHint();

} // namespace tw::os
