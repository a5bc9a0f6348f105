// QoS policies in the active store, through PowerShell. Every name that goes
// into a command is checked and quoted.
#include "../trafficshaper.h"

#include "../command.h"

#include <stdexcept>

namespace tw::os {
namespace {

// Rejects a name that shaperNameValid refuses by throwing before any PowerShell runs, so every
// public function below either gets a quoted name or stops without side effects.
std::string checked(const std::string& exe) {
  if (!shaperNameValid(exe))
    throw std::runtime_error("nome de programa inválido");
  return psQuote(exe);
}

} // namespace

// The name is checked before the rate, so a bad name wins over a zero rate. The policy lives only
// in the active store and is named "Tidewell-" plus the quoted name, the name removeProgramLimit
// rebuilds.
void limitProgram(const std::string& exe, std::uint64_t bitsPerSecond) {
  const std::string name = checked(exe);
  if (bitsPerSecond == 0)
    throw std::runtime_error("taxa inválida");
  runPowerShell("New-NetQosPolicy -Name \"Tidewell-" + name + "\" -AppPathNameMatchCondition \"" + name +
                "\" -ThrottleRateActionBitsPerSecond " + std::to_string(bitsPerSecond) +
                " -PolicyStore ActiveStore | Out-Null");
}

// Builds the same "Tidewell-" name that limitProgram used; -Confirm:$false keeps PowerShell from
// waiting for an answer.
void removeProgramLimit(const std::string& exe) {
  runPowerShell("Remove-NetQosPolicy -Name \"Tidewell-" + checked(exe) +
                "\" -PolicyStore ActiveStore -Confirm:$false");
}

// The "Tidewell-DSCP-" prefix keeps the mark apart from the rate limit, so a program can have both
// and each is removed on its own.
void markProgram(const std::string& exe) {
  const std::string name = checked(exe);
  runPowerShell("New-NetQosPolicy -Name \"Tidewell-DSCP-" + name + "\" -AppPathNameMatchCondition \"" + name +
                "\" -DSCPAction 46 -PolicyStore ActiveStore | Out-Null");
}

void removeProgramMark(const std::string& exe) {
  runPowerShell("Remove-NetQosPolicy -Name \"Tidewell-DSCP-" + checked(exe) +
                "\" -PolicyStore ActiveStore -Confirm:$false");
}

// Here policies are only added and removed one program at a time by the functions above; these
// calls do nothing, and shapingInForce always reports false.
void refreshShaping() {}

bool shapingInForce() {
  return false;
}

void removeAllShaping() {}

void setShaperLinuxSettings(const ShaperLinuxSettings&) {}

} // namespace tw::os
