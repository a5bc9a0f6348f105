#pragma once
#include <QQuickView>

namespace tw {
class Backend;
}

namespace tw {

// The in-game overlay: a small always-on-top pill at the top-left corner of
// the primary screen. Clicks go through to the game below and it never takes
// the keyboard focus. Its QML root reads the facade like the main window.
class Hud : public QQuickView {
  Q_OBJECT
public:
  static constexpr int kX = 24;
  static constexpr int kY = 24;

  // `importPath` is the folder that holds Hud.qml: "qrc:/tw" when the QML is
  // embedded, else a local folder. A missing or broken Hud.qml leaves the
  // overlay empty.
  Hud(Backend& facade, const QString& importPath, QWindow* parent = nullptr);
  ~Hud() override;
};

} // namespace tw
