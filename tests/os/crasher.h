#pragma once
// What tw_crasher and the crash-handler test agree on.
#include <cstdint>

namespace tw::ostest {

// The exception code tw_crasher raises on Windows for "library".
inline constexpr std::uint32_t kRaisedCode = 0xe0775701u;

} // namespace tw::ostest
