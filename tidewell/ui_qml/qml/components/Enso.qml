import QtQuick
import tw

// The brand mark: an open brush circle.
Canvas {
    id: enso
    property color color: Theme.accent
    implicitWidth: 36
    implicitHeight: 36
    onColorChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const cx = width / 2, cy = height / 2
        const r = Math.min(width, height) / 2 - 4
        ctx.lineCap = "round"
        ctx.strokeStyle = color
        // A brush stroke: thick start that thins towards the open end.
        const steps = 28
        const a0 = -Math.PI * 0.35, a1 = a0 + Math.PI * 1.78
        for (let i = 0; i < steps; ++i) {
            const t0 = a0 + (a1 - a0) * i / steps
            const t1 = a0 + (a1 - a0) * (i + 1) / steps
            ctx.lineWidth = Math.max(1, (r / 3.2) * (1 - i / steps * 0.8))
            ctx.beginPath()
            ctx.arc(cx, cy, r, t0, t1)
            ctx.stroke()
        }
    }
}
