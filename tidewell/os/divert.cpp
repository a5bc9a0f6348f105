// Platform-independent parts of the diversion layer.
#include "divert.h"

#include <algorithm>

namespace tw::os {

std::optional<std::uint32_t> Diversion::udpPortOwner(std::uint16_t localPort) {
  const auto table = udpSocketTable();
  if (!table)
    return std::nullopt;
  // The first socket on the port with a non-zero pid wins, so entries with pid 0 are skipped;
  // nothing comes back when the table cannot be read or no socket matches.
  for (const auto& s : *table)
    if (s.local.port == localPort && s.pid != 0)
      return s.pid;
  return std::nullopt;
}

std::optional<std::uint32_t> Diversion::udpPortOwnerAmong(std::uint16_t localPort,
                                                          const std::vector<std::uint32_t>& pids) {
  // The owner is looked up once among all processes and then checked against pids, so an owner
  // outside the list gives nothing.
  const auto owner = udpPortOwner(localPort);
  if (owner && std::find(pids.begin(), pids.end(), *owner) != pids.end())
    return owner;
  return std::nullopt;
}

std::string windivertError(std::string_view layer, unsigned long code) {
  const char* why = "Falha ao iniciar a captura.";
  // Only the codes listed get their own text; any other keeps the generic one, so layer "NETWORK"
  // with code 5 gives "WinDivert NETWORK (erro 5): Execute o Tidewell como administrador."
  switch (code) {
  case 2: why = "WinDivert64.sys não foi encontrado — reinstale o Tidewell."; break;
  case 5: why = "Execute o Tidewell como administrador."; break;
  case 87: why = "Versão incompatível do WinDivert — reinstale o Tidewell."; break;
  case 577: why = "O Windows bloqueou a assinatura do driver (Integridade de memória / Secure Boot)."; break;
  case 654: why = "Outra versão do WinDivert está carregada — reinicie o PC."; break;
  case 1275: why = "Antivírus ou segurança do Windows bloqueou o driver WinDivert."; break;
  case 1753: why = "O serviço Base Filtering Engine está desativado."; break;
  default: break;
  }
  return "WinDivert " + std::string(layer) + " (erro " + std::to_string(code) + "): " + why;
}

} // namespace tw::os
