import QtQuick
import tw

// A horizontal link between two hops; dashes move along it on a 40 ms tick
// while `animate` and `flowing` are set.
Canvas {
    id: line
    property color color: Theme.accent
    property bool flowing: true
    property bool animate: true
    property real phase: 0
    // The item is on a window that is shown: `visible` stays true while the
    // window is hidden to the tray or minimised.
    readonly property bool onScreen: visible && Window.visibility !== Window.Hidden && Window.visibility !== Window.Minimized
    implicitWidth: 60
    implicitHeight: 8
    Timer {
        objectName: "ambientTimer"
        interval: 40
        repeat: true
        running: line.animate && line.flowing && line.onScreen
        onTriggered: { line.phase = (line.phase + 1) % 12; line.requestPaint() }
    }
    onColorChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const y = height / 2
        ctx.strokeStyle = Qt.rgba(color.r, color.g, color.b, 0.25)
        ctx.lineWidth = 2
        ctx.beginPath(); ctx.moveTo(0, y); ctx.lineTo(width, y); ctx.stroke()
        if (!flowing) return
        ctx.strokeStyle = color
        ctx.lineCap = "round"
        for (let x = phase - 12; x < width; x += 12) {
            const a = Math.max(0, x), b = Math.min(width, x + 5)
            if (b <= a) continue
            ctx.beginPath(); ctx.moveTo(a, y); ctx.lineTo(b, y); ctx.stroke()
        }
    }
}
