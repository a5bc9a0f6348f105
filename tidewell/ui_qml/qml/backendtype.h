#pragma once
// The facade as QML knows it: the singleton `Backend` of the tw module, a
// type the QML tooling checks every member of. Each engine gets the facade
// it was given with exposeBackend() before it loads a file.
#include "tidewell/facade/backend.h"
#include "tidewell/facade/maplistmodel.h"

#include <QQmlEngine>

namespace tw {

void exposeBackend(QQmlEngine& engine, Backend& backend);

} // namespace tw

struct BackendSingleton {
  Q_GADGET
  QML_FOREIGN(tw::Backend)
  QML_SINGLETON
  QML_NAMED_ELEMENT(Backend)

public:
  // The facade given to the engine; null (and a QML error) when none was.
  static tw::Backend* create(QQmlEngine* engine, QJSEngine*);
};

// The facade's list models, known to the tooling but not created in QML.
struct MapListModelForeign {
  Q_GADGET
  QML_FOREIGN(tw::MapListModel)
  QML_ANONYMOUS
};
