#pragma once
// Test support: a real model and engine (no FPS tool) and the facade over
// them, destroyed facade-first as the entry does; and the small readers the
// facade tests share.
#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/facade/backend.h"

#include <QFile>
#include <QList>
#include <QSignalSpy>
#include <QVariant>

#include <functional>
#include <memory>

namespace tw::test {

struct Rig {
  Model model;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Backend> backend;

  // `setUp` adjusts the model before the engine and the facade read it.
  explicit Rig(const std::function<void(Model&)>& setUp = {}) {
    if (setUp)
      setUp(model);
    engine = std::make_unique<Engine>(model, 1.0);
    engine->setFpsToolPath("/nonexistent/PresentMon");
    backend = std::make_unique<Backend>(model, *engine, nullptr, false);
  }
  ~Rig() {
    backend.reset();
    engine.reset();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
};

// The one result of the operation just started; empty after 20 s without one.
inline QList<QVariant> resultOf(QSignalSpy& spy) {
  if (spy.isEmpty() && !spy.wait(20000))
    return {};
  return spy.takeFirst();
}

// A file's bytes, empty when it cannot be read.
inline QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A file's text without the surrounding white space.
inline QByteArray readText(const QString& path) {
  return readFile(path).trimmed();
}

} // namespace tw::test
