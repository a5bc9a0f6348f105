import QtQuick
import tw

// Relays as dots around the user's PC, nearer the faster they answer; the
// relay on the current route is drawn in the accent colour.
Canvas {
    id: rmap
    property var servers: []    // [{ name, ping, best }]
    implicitWidth: 260
    implicitHeight: 180
    onServersChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const cx = width / 2, cy = height / 2, R = Math.min(width, height) / 2 - 12
        ctx.strokeStyle = Theme.edge
        for (let k = 1; k <= 3; ++k) {
            ctx.beginPath(); ctx.arc(cx, cy, R * k / 3, 0, Math.PI * 2); ctx.stroke()
        }
        const list = servers || []
        for (let i = 0; i < list.length; ++i) {
            const s = list[i]
            const ping = s.ping ?? -1
            const d = ping < 0 ? R : Math.min(R, R * 0.25 + R * 0.75 * ping / 200)
            const a = -Math.PI / 2 + Math.PI * 2 * i / Math.max(1, list.length)
            const x = cx + d * Math.cos(a), y = cy + d * Math.sin(a)
            if (s.best) {
                ctx.strokeStyle = Theme.accentA(0.6)
                ctx.beginPath(); ctx.moveTo(cx, cy); ctx.lineTo(x, y); ctx.stroke()
            }
            ctx.fillStyle = s.best ? Theme.accent : (ping < 0 ? Theme.faint : Theme.pingColor(ping))
            ctx.beginPath(); ctx.arc(x, y, s.best ? 5 : 3.5, 0, Math.PI * 2); ctx.fill()
        }
        ctx.fillStyle = Theme.text
        ctx.beginPath(); ctx.arc(cx, cy, 4, 0, Math.PI * 2); ctx.fill()
    }
}
