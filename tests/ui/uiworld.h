#pragma once
// A real configuration model, engine and facade behind the QML interface,
// with every QML (and other) warning recorded so tests can demand silence.
#include "tidewell/cloud/account.h"
#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/facade/backend.h"
#include "tidewell/ui_qml/qml/backendtype.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QStringList>
#include <QTest>

#include <functional>
#include <memory>

namespace tw::test {

// Collects the warnings and errors of the QML engine and of QML code while
// installed (C++ services log their own warnings, which are theirs to test);
// passes every message on.
class WarningLog {
public:
  WarningLog() {
    s_self = this;
    m_previous = qInstallMessageHandler(&WarningLog::handler);
  }
  ~WarningLog() {
    qInstallMessageHandler(m_previous);
    s_self = nullptr;
  }
  QStringList take() {
    QMutexLocker lock(&m_mutex);
    return std::exchange(m_lines, {});
  }

private:
  static void handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
    if (s_self && type != QtDebugMsg && type != QtInfoMsg && fromQml(ctx, msg)) {
      QMutexLocker lock(&s_self->m_mutex);
      s_self->m_lines << msg;
    }
    if (s_self && s_self->m_previous)
      s_self->m_previous(type, ctx, msg);
  }
  static bool fromQml(const QMessageLogContext& ctx, const QString& msg) {
    const QLatin1String category(ctx.category ? ctx.category : "");
    return category == QLatin1String("qml") || category == QLatin1String("js") ||
           category.startsWith(QLatin1String("qt.qml")) || category.startsWith(QLatin1String("qt.quick")) ||
           msg.contains(QLatin1String("qrc:/")) || msg.contains(QLatin1String("file:/")) ||
           msg.startsWith(QLatin1String("QQml")) || msg.startsWith(QLatin1String("QQuick")) ||
           msg.contains(QLatin1String("QML"));
  }
  static inline WarningLog* s_self = nullptr;
  QtMessageHandler m_previous = nullptr;
  QMutex m_mutex;
  QStringList m_lines;
};

// One run of the program's objects on a data directory that the caller
// controls through APPDATA. `prepare` may change the loaded model before the
// engine and the facade exist.
struct UiWorld {
  std::unique_ptr<Model> model;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Account> account; // only when given: a signed-out start with a login page
  std::unique_ptr<Backend> backend;
  std::unique_ptr<QQmlApplicationEngine> qml;
  QQuickWindow* window = nullptr;

  // `prepareEngine` may change the engine before the facade exists.
  explicit UiWorld(const std::function<void(Model&)>& prepare = {}, bool startHidden = false,
                   bool lowEnd = false, std::unique_ptr<Account> withAccount = {},
                   const std::function<void(Engine&)>& prepareEngine = {}) {
    model = std::make_unique<Model>();
    model->load();
    if (prepare)
      prepare(*model);
    engine = std::make_unique<Engine>(*model, 1.0);
    engine->setFpsToolPath(QStringLiteral("/nonexistent/frame-tool"));
    if (prepareEngine)
      prepareEngine(*engine);
    account = std::move(withAccount);
    backend = std::make_unique<Backend>(*model, *engine, account.get(), true);
    backend->setStartHidden(startHidden);
    backend->setLowEnd(lowEnd);
  }

  bool load() {
    qml = std::make_unique<QQmlApplicationEngine>();
    qml->addImportPath(QStringLiteral("qrc:/"));
    exposeBackend(*qml, *backend);
    qml->setInitialProperties({{QStringLiteral("demo"), true}});
    qml->load(QUrl(QStringLiteral("qrc:/tw/Main.qml")));
    if (qml->rootObjects().isEmpty())
      return false;
    window = qobject_cast<QQuickWindow*>(qml->rootObjects().constFirst());
    return window != nullptr;
  }

  // Every page loader has finished (pages other than the dashboard load
  // asynchronously).
  bool pagesReady() const {
    for (int i = 0; i < 9; ++i) {
      QObject* loader = find(QStringLiteral("pageLoader%1").arg(i));
      if (!loader || loader->property("status").toInt() != 1 /* Loader.Ready */)
        return false;
    }
    return true;
  }

  QObject* find(const QString& name) const { return findUnder(window, name); }

  // Every object of the window: QObject children and visual children (pages
  // and delegates are not always QObject children of their visual parent).
  void visit(const std::function<void(QObject*)>& fn) const {
    visitUnder(window, fn);
    if (window && window->contentItem())
      visitUnder(window->contentItem(), fn);
  }

  static void visitUnder(QObject* root, const std::function<void(QObject*)>& fn) {
    QSet<QObject*> seen;
    QList<QObject*> todo{root};
    while (!todo.isEmpty()) {
      QObject* o = todo.takeLast();
      if (!o || seen.contains(o))
        continue;
      seen.insert(o);
      fn(o);
      todo.append(o->children());
      if (auto* item = qobject_cast<QQuickItem*>(o)) {
        const auto kids = item->childItems();
        for (QQuickItem* k : kids)
          todo.append(k);
      }
    }
  }

  static QObject* findUnder(QObject* root, const QString& name) {
    QObject* found = nullptr;
    visitUnder(root, [&](QObject* o) {
      if (!found && o->objectName() == name)
        found = o;
    });
    if (!found && root) // the window's items hang off its content item
      if (auto* win = qobject_cast<QQuickWindow*>(root))
        visitUnder(win->contentItem(), [&](QObject* o) {
          if (!found && o->objectName() == name)
            found = o;
        });
    return found;
  }

  QObject* page(int index) const {
    QObject* loader = find(QStringLiteral("pageLoader%1").arg(index));
    return loader ? loader->property("item").value<QObject*>() : nullptr;
  }

  ~UiWorld() {
    qml.reset(); // the QML engine goes before the objects it references
    backend.reset();
    engine.reset();
    account.reset();
    model.reset();
  }
};

} // namespace tw::test
