/*
 * Raises the first NVIDIA GPU's power limit to its maximum through the vendor's management
 * library, and later puts the limit read before back. raise loads the library once, initialises
 * it, reads and keeps the current limit, then sets the maximum. Any step that fails after init
 * shuts the library down through fail_ and returns a short reason. restore acts only after a
 * successful raise and shuts the library down again.
 */
#include "gpupower.h"
#include "tidewell/core/logareas.h"

#include <QtGlobal>

namespace tw {

using Entry = tw::os::Nvml::Entry;

GpuPower::GpuPower(std::vector<std::string> libraryNames) : m_libraryNames(std::move(libraryNames)) {}

GpuPower& GpuPower::instance() {
  // Never destroyed: the library stays loaded until the process ends.
  static GpuPower* controller = new GpuPower;
  return *controller;
}

QString GpuPower::load_() {
  if (m_nvml.isLoaded())
    return {};
  if (!m_nvml.load(m_libraryNames)) {
    qCInfo(lcGpu, "management library not found");
    return QStringLiteral("nvml ausente");
  }
  // If any of these entry points is missing, the library is unloaded, so the next raise tries to
  // load it again.
  for (Entry e :
       {Entry::Init, Entry::Shutdown, Entry::GetHandleByIndex, Entry::SetPowerLimit, Entry::GetPowerLimit}) {
    if (!m_nvml.has(e)) {
      qCInfo(lcGpu, "%s lacks %s", m_nvml.loadedName().c_str(), tw::os::Nvml::entryName(e));
      m_nvml.unload();
      return QStringLiteral("nvml incompleto");
    }
  }
  qCInfo(lcGpu, "loaded %s", m_nvml.loadedName().c_str());
  return {};
}

QString GpuPower::fail_(const char* step, int code, const QString& text) {
  qCInfo(lcGpu, "%s failed (code %d)", step, code);
  m_nvml.shutdown();
  return text;
}

QString GpuPower::raise() {
  if (m_raised)
    return {};
  if (QString error = load_(); !error.isEmpty())
    return error;

  if (const int rc = m_nvml.init(); rc != 0) {
    qCInfo(lcGpu, "init failed (code %d)", rc);
    return QStringLiteral("nvmlInit falhou");
  }
  // Without the count entry point this check is skipped, and handle 0 is asked for directly.
  if (m_nvml.has(Entry::GetCount)) {
    unsigned count = 0;
    const int rc = m_nvml.deviceCount(count);
    if (rc != 0 || count == 0)
      return fail_("device count", rc, QStringLiteral("sem GPU NVIDIA"));
  }
  if (const int rc = m_nvml.deviceHandleByIndex(0, m_device); rc != 0)
    return fail_("handle of GPU 0", rc, QStringLiteral("handle falhou"));

  unsigned current = 0;
  if (const int rc = m_nvml.powerLimit(m_device, current); rc != 0)
    return fail_("power limit read", rc, QStringLiteral("leitura do limite falhou"));
  // The limit is kept before any change, even when no constraints entry exists and nothing is set.
  m_previousLimit = current;

  if (m_nvml.has(Entry::GetPowerLimitConstraints)) {
    unsigned minimum = 0, maximum = 0;
    const int rc = m_nvml.powerLimitConstraints(m_device, minimum, maximum);
    // Only a valid range moves the limit. With 150000 to 300000 mW allowed and 250000 current,
    // 300000 is set. A failed query, or a minimum not below the maximum, keeps the current value
    // and makes no call.
    const unsigned target = rc == 0 && minimum < maximum ? maximum : current;
    if (target != current) {
      if (const int set = m_nvml.setPowerLimit(m_device, target); set != 0)
        return fail_("power limit set", set, QStringLiteral("limite recusado"));
    }
    qCInfo(lcGpu, "power limit %u mW -> %u mW", current, target);
  }
  m_raised = true;
  return {};
}

void GpuPower::restore() {
  if (!m_raised)
    return;
  // Whatever this set returns, the library is shut down and m_raised cleared, so a later raise
  // starts over from loading.
  m_nvml.setPowerLimit(m_device, m_previousLimit);
  m_nvml.shutdown();
  m_raised = false;
  qCInfo(lcGpu, "power limit restored to %u mW", m_previousLimit);
}

QString raiseGpuPowerLimit() {
  return GpuPower::instance().raise();
}

void restoreGpuPowerLimit() {
  GpuPower::instance().restore();
}

} // namespace tw
