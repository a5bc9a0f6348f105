#pragma once
// Why a file or folder could not be written, as a short Portuguese reason
// for the user ("sem permissão de escrita", "disco cheio", ...).
#include <string>
#include <system_error>

namespace tw::os {

std::string fileErrorReason(std::error_code ec);

} // namespace tw::os
