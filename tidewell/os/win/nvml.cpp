/*
 * Loads a library from a list of candidate names and fills the entry table from its exports. load
 * always unloads first, then keeps the first non-empty name that loads. unload clears the table
 * and the name, then frees the module.
 */
#include "../nvml.h"

#include "wide.h"

namespace tw::os {

std::vector<std::string> Nvml::defaultLibraryNames() {
  return {"nvml.dll", "C:\\Windows\\System32\\nvml.dll"};
}

bool Nvml::load(const std::vector<std::string>& candidates) {
  unload();
  // A missing library must not raise the system's error box.
  DWORD previousMode = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  HMODULE module = nullptr;
  for (const auto& name : candidates) {
    if (name.empty())
      continue;
    module = ::LoadLibraryW(win::widen(name).c_str());
    if (module) {
      m_loadedName = name;
      break;
    }
  }
  ::SetThreadErrorMode(previousMode, nullptr);
  if (!module)
    return false;
  m_module = module;
  // Each slot is looked up by entryName. Exports the library lacks stay null, so a successful load
  // can still leave slots empty.
  for (std::size_t i = 0; i < kEntries; ++i)
    m_entries[i] = reinterpret_cast<void*>(::GetProcAddress(module, entryName(static_cast<Entry>(i))));
  return true;
}

void Nvml::unload() {
  m_entries.fill(nullptr);
  m_loadedName.clear();
  if (m_module) {
    ::FreeLibrary(static_cast<HMODULE>(m_module));
    m_module = nullptr;
  }
}

} // namespace tw::os
