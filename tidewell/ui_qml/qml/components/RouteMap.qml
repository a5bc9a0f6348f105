import QtQuick
import tw

// The ambient background map: a few faint nodes joined by arcs that drift
// slowly on a 40 ms tick while `animate` is set.
Canvas {
    id: map
    property bool animate: true
    property bool boosting: false
    property real t: 0
    // The item is on a window that is shown: `visible` stays true while the
    // window is hidden to the tray or minimised.
    readonly property bool onScreen: visible && Window.visibility !== Window.Hidden && Window.visibility !== Window.Minimized
    readonly property var nodes: [[0.18, 0.30], [0.34, 0.62], [0.52, 0.26], [0.66, 0.70], [0.82, 0.36], [0.90, 0.80], [0.40, 0.88]]
    readonly property var links: [[0, 2], [2, 4], [1, 3], [3, 5], [0, 1], [2, 3], [1, 6], [4, 5]]
    Timer {
        objectName: "ambientTimer"
        interval: 40
        repeat: true
        running: map.animate && map.onScreen
        onTriggered: { map.t += 0.04; map.requestPaint() }
    }
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const pts = nodes.map((n, i) => [width * n[0] + 8 * Math.sin(t * 0.3 + i), height * n[1] + 6 * Math.cos(t * 0.25 + i * 1.7)])
        ctx.lineWidth = 1
        ctx.strokeStyle = Theme.accentA(boosting ? 0.10 : 0.06)
        for (const l of links) {
            const a = pts[l[0]], b = pts[l[1]]
            ctx.beginPath()
            ctx.moveTo(a[0], a[1])
            ctx.quadraticCurveTo((a[0] + b[0]) / 2, Math.min(a[1], b[1]) - 40, b[0], b[1])
            ctx.stroke()
        }
        ctx.fillStyle = Theme.accentA(boosting ? 0.22 : 0.12)
        for (const p of pts) {
            ctx.beginPath(); ctx.arc(p[0], p[1], 2.5, 0, Math.PI * 2); ctx.fill()
        }
    }
    Component.onCompleted: requestPaint()
}
