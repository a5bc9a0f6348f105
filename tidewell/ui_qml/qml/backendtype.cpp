/*
 * Keeps the facade on the engine as a dynamic property, which the singleton factory reads back
 * when QML first asks for Backend.
 */
#include "backendtype.h"

namespace {
constexpr const char* kEngineProperty = "_twBackend";
}

namespace tw {

void exposeBackend(QQmlEngine& engine, Backend& backend) {
  engine.setProperty(kEngineProperty, QVariant::fromValue(static_cast<QObject*>(&backend)));
}

} // namespace tw

tw::Backend* BackendSingleton::create(QQmlEngine* engine, QJSEngine*) {
  // An unset property gives a null pointer here, and that null is returned as is.
  auto* backend = qobject_cast<tw::Backend*>(engine->property(kEngineProperty).value<QObject*>());
  if (backend) // owned by the program, not by the engine
    QJSEngine::setObjectOwnership(backend, QJSEngine::CppOwnership);
  return backend;
}
