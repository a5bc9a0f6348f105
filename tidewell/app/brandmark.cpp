/*
 * Paints the tray mark straight into pixmaps of several sizes and gathers them into one icon.
 */
#include "brandmark.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw {
namespace {

// The window's accent and "good" colours.
const QColor kAccent(0xFF, 0x6A, 0x2B);
const QColor kGood(0x55, 0xD6, 0xA0);

QPixmap paintMark(int size, bool boosting) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const double c = size / 2.0;
  // Inset by at least 1.5 px, or a ninth of the size, so the thickest pen stays inside: at 16 px,
  // r = 8 - 1.78 = 6.22.
  const double r = size / 2.0 - std::max(1.5, size / 9.0);
  // A brush stroke: thick at its start, thinning towards the open end, as
  // the sidebar draws it.
  constexpr int kSteps = 28;
  // The arc starts at -0.35π and sweeps 1.78π, leaving a 0.22π gap.
  const double a0 = -std::numbers::pi * 0.35, a1 = a0 + std::numbers::pi * 1.78;
  for (int i = 0; i < kSteps; ++i) {
    const double t0 = a0 + (a1 - a0) * i / kSteps, t1 = a0 + (a1 - a0) * (i + 1) / kSteps;
    // Pen width falls linearly from r/2.6 at the first segment to about 0.23 of that at the last
    // (factor 1 - 27/28·0.8), never under 1 px.
    QPen pen(kAccent, std::max(1.0, (r / 2.6) * (1 - double(i) / kSteps * 0.8)), Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    QPainterPath arc;
    arc.moveTo(c + r * std::cos(t0), c + r * std::sin(t0));
    arc.lineTo(c + r * std::cos(t1), c + r * std::sin(t1));
    p.drawPath(arc);
  }
  if (boosting) {
    p.setPen(Qt::NoPen);
    p.setBrush(kGood);
    const double d = r * 0.95;
    p.drawEllipse(QPointF(c, c), d / 2, d / 2);
  }
  return pm;
}

} // namespace

QIcon brandMarkIcon(bool boosting) {
  QIcon icon;
  // Each size is painted on its own, not scaled from another pixmap.
  for (int size : {16, 20, 22, 24, 32, 48, 64})
    icon.addPixmap(paintMark(size, boosting));
  return icon;
}

} // namespace tw
