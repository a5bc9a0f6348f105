#pragma once
// Power limit of the first NVIDIA GPU: raised to the highest value the board
// allows while a boost runs, put back when it stops. Driven through the
// vendor's management library, loaded on first use; without it nothing
// changes. Raise and restore are called one after the other by the boost's
// start and stop, never in parallel, so there is no lock.
#include "tidewell/os/nvml.h"

#include <QString>

#include <string>
#include <vector>

namespace tw {

class GpuPower {
public:
  // `libraryNames`: names or paths tried in order when loading the library.
  explicit GpuPower(std::vector<std::string> libraryNames = tw::os::Nvml::defaultLibraryNames());
  GpuPower(const GpuPower&) = delete;
  GpuPower& operator=(const GpuPower&) = delete;

  // The process-wide controller.
  static GpuPower& instance();

  // Empty on success (also when already raised), else a short reason.
  QString raise();
  // Puts the limit read by the last successful raise back; nothing otherwise.
  void restore();

  bool isRaised() const { return m_raised; }
  unsigned previousLimit() const { return m_previousLimit; }
  bool isLibraryLoaded() const { return m_nvml.isLoaded(); }

private:
  QString load_();
  QString fail_(const char* step, int code, const QString& text);

  std::vector<std::string> m_libraryNames;
  tw::os::Nvml m_nvml;
  tw::os::Nvml::Device m_device = nullptr;
  unsigned m_previousLimit = 0;
  bool m_raised = false;
};

// The process-wide controller's raise and restore.
QString raiseGpuPowerLimit();
void restoreGpuPowerLimit();

} // namespace tw
