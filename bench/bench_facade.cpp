// What a QML binding pays for each facade property: every readable property
// of tw::Backend read through the meta-object system (as the QML engine does),
// with a filled model (10 relays with 60 samples each, 8 games, 40 sessions).
// The goal is well under a millisecond per read on the UI thread.
#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/engine/sessions.h"
#include "tidewell/facade/backend.h"

#include <QCoreApplication>
#include <QMetaProperty>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct World {
  QTemporaryDir dir;
  tw::Model model;
  std::unique_ptr<tw::Engine> engine;
  std::unique_ptr<tw::Backend> backend;

  World() {
    qputenv("APPDATA", dir.path().toUtf8());
    for (int i = 0; i < 10; ++i) {
      const QString addr = QStringLiteral("10.0.0.%1:7000").arg(i + 1);
      model.relays << QStringLiteral("Relay %1|sa|%2").arg(i).arg(addr);
      for (int s = 0; s < tw::Model::kHistoryLimit; ++s)
        model.addRelaySample(addr, 20 + (s % 7), s % 11 != 0);
    }
    for (int s = 0; s < tw::Model::kHistoryLimit; ++s)
      model.addDirectLatency(40 + s % 5);
    for (int g = 0; g < 8; ++g)
      model.games.insert(QStringLiteral("Jogo %1").arg(g), QStringLiteral("game%1.exe").arg(g));
    model.routeKey = QStringLiteral("10.0.0.1:7000");
    for (int i = 0; i < tw::SessionHistory::kKept; ++i) {
      tw::SessionRecord r;
      r.ts = 1700000000 + i;
      r.durS = 600;
      r.game = QStringLiteral("Jogo %1").arg(i % 8);
      r.directMs = 50;
      r.relayMs = 35;
      tw::SessionHistory::append(r);
    }
    engine = std::make_unique<tw::Engine>(model, 3600.0); // no secret: the probe stays idle
    backend = std::make_unique<tw::Backend>(model, *engine, nullptr, true);
  }
  ~World() {
    backend.reset();
    engine.reset();
  }
};

World* g_world = nullptr;

void readProperty(benchmark::State& state, int index) {
  const QMetaProperty p = g_world->backend->metaObject()->property(index);
  for (auto _ : state)
    benchmark::DoNotOptimize(p.read(g_world->backend.get()));
}

} // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  World world;
  g_world = &world;
  const QMetaObject* mo = world.backend->metaObject();
  for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i)
    benchmark::RegisterBenchmark((std::string("Backend::") + mo->property(i).name()).c_str(), readProperty, i)
        ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
