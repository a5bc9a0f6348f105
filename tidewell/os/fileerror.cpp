/*
 * Maps a file system error to a short Portuguese reason. Comparing ec's default_error_condition
 * with std::errc values lets one check cover every code its category maps onto that generic
 * condition. A code matching none gives "erro <value> do sistema", such as "erro 1234 do sistema".
 */
#include "tidewell/os/fileerror.h"

namespace tw::os {

std::string fileErrorReason(std::error_code ec) {
  const std::error_condition c = ec.default_error_condition();
  if (c == std::errc::permission_denied || c == std::errc::operation_not_permitted)
    return "sem permissão de escrita";
  if (c == std::errc::no_space_on_device || c == std::errc::file_too_large)
    return "disco cheio";
  if (c == std::errc::read_only_file_system)
    return "a pasta é somente leitura";
  if (c == std::errc::no_such_file_or_directory)
    return "a pasta não existe";
  if (c == std::errc::not_a_directory || c == std::errc::file_exists)
    return "um arquivo ocupa o lugar da pasta";
  if (c == std::errc::filename_too_long)
    return "caminho longo demais";
  if (c == std::errc::io_error)
    return "erro de entrada e saída no disco";
  return "erro " + std::to_string(ec.value()) + " do sistema";
}

} // namespace tw::os
