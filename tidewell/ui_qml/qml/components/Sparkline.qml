import QtQuick
import tw

// A tiny trend line of one series (negative values are gaps).
Canvas {
    id: spark
    property var values: []
    property color color: Theme.accent
    implicitWidth: 80
    implicitHeight: 24
    onValuesChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const v = values || []
        let max = 0
        for (const x of v) if (x > max) max = x
        if (v.length < 2 || max <= 0) return
        ctx.strokeStyle = color
        ctx.lineWidth = 1.5
        ctx.beginPath()
        let pen = false
        for (let i = 0; i < v.length; ++i) {
            if (v[i] < 0) { pen = false; continue }
            const x = width * i / (v.length - 1)
            const y = height - 2 - (height - 4) * v[i] / max
            if (pen) ctx.lineTo(x, y); else ctx.moveTo(x, y)
            pen = true
        }
        ctx.stroke()
    }
}
