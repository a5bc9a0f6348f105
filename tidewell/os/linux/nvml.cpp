/*
 * Loads the NVML shared library at run time and looks up its entry points by name. load() always
 * unloads first, so a Nvml object holds at most one library; unload() clears the lookups before
 * closing it.
 */
#include "../nvml.h"

#include <dlfcn.h>

namespace tw::os {

std::vector<std::string> Nvml::defaultLibraryNames() {
  return {"libnvidia-ml.so.1"};
}

bool Nvml::load(const std::vector<std::string>& candidates) {
  unload();
  for (const auto& name : candidates) {
    if (name.empty())
      continue;
    // The first candidate that opens wins. Entry points missing from that library stay null, and
    // load() still returns true.
    void* module = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
      continue;
    m_module = module;
    m_loadedName = name;
    for (std::size_t i = 0; i < kEntries; ++i)
      m_entries[i] = ::dlsym(module, entryName(static_cast<Entry>(i)));
    return true;
  }
  return false;
}

void Nvml::unload() {
  m_entries.fill(nullptr);
  m_loadedName.clear();
  if (m_module) {
    ::dlclose(m_module);
    m_module = nullptr;
  }
}

} // namespace tw::os
