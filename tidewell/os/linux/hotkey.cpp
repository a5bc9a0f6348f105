#include "tidewell/os/hotkey.h"
#include <stdexcept>

namespace tw::os {

std::unique_ptr<GlobalHotkey> registerGlobalHotkey(int, std::function<void()>) {
  throw std::runtime_error("tecla de atalho global não suportada");
}

} // namespace tw::os
