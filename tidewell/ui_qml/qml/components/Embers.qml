import QtQuick
import tw

// Drifting ember particles and two comet streaks along the top edge, all
// driven by one 40 ms tick that stops when `animate` is off.
Canvas {
    id: embers
    property bool animate: true
    property bool boosting: false
    readonly property int maxParticles: boosting ? 26 : 14
    property int ticks: 0
    // The item is on a window that is shown: `visible` stays true while the
    // window is hidden to the tray or minimised.
    readonly property bool onScreen: visible && Window.visibility !== Window.Hidden && Window.visibility !== Window.Minimized
    property var particles: []
    property var comets: [{ x: -0.2, speed: 0.0045, y: 1 }, { x: -0.75, speed: 0.0031, y: 3 }]

    Timer {
        objectName: "ambientTimer"
        interval: 40
        repeat: true
        running: embers.animate && embers.onScreen
        onTriggered: embers.step()
    }

    function step() {
        ticks += 1
        const list = particles
        if (ticks % 4 === 0 && list.length < maxParticles) {
            list.push({
                x: Math.random() * width,
                y: height + 4,
                vx: (Math.random() - 0.5) * 0.35,
                vy: -(0.35 + Math.random() * 0.6),
                size: 1 + Math.random() * 1.8,
                life: 1
            })
        }
        for (const p of list) {
            p.x += p.vx + Math.sin((ticks + p.y) * 0.02) * 0.15
            p.y += p.vy
            p.life -= 0.0035
        }
        particles = list.filter(p => p.life > 0 && p.y > -8)
        for (const c of comets) {
            c.x += c.speed
            if (c.x > 1.3) c.x = -0.3 - Math.random() * 0.6
        }
        requestPaint()
    }

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        for (const p of particles) {
            ctx.fillStyle = Qt.rgba(1, 0.55 + 0.2 * p.life, 0.25, 0.55 * p.life)
            ctx.beginPath()
            ctx.arc(p.x, p.y, p.size, 0, Math.PI * 2)
            ctx.fill()
        }
        for (const c of comets) {
            const x = c.x * width, len = 120
            const g = ctx.createLinearGradient(x - len, 0, x, 0)
            g.addColorStop(0, Theme.accentA(0))
            g.addColorStop(1, Theme.accentA(0.7))
            ctx.strokeStyle = g
            ctx.lineWidth = 1.2
            ctx.beginPath()
            ctx.moveTo(x - len, c.y)
            ctx.lineTo(x, c.y)
            ctx.stroke()
        }
    }
}
