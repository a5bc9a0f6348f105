import QtQuick
import tw

// Line chart of one or more series (arrays of numbers; negative = no value),
// sharing one vertical scale.
Canvas {
    id: chart
    property var series: []          // [[v, ...], ...]
    property var colors: Theme.series
    property string emptyText: ""
    implicitWidth: 400
    implicitHeight: 140
    onSeriesChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    readonly property bool empty: {
        for (const s of series || [])
            for (const v of s || [])
                if (v >= 0) return false
        return true
    }

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        ctx.strokeStyle = Theme.edge
        ctx.lineWidth = 1
        for (let i = 1; i < 4; ++i) {
            const y = Math.round(height * i / 4) + 0.5
            ctx.beginPath(); ctx.moveTo(0, y); ctx.lineTo(width, y); ctx.stroke()
        }
        let max = 0
        for (const s of series || [])
            for (const v of s || [])
                if (v > max) max = v
        if (max <= 0)
            return
        max *= 1.15
        for (let k = 0; k < (series || []).length; ++k) {
            const s = series[k] || []
            if (s.length < 2) continue
            ctx.strokeStyle = colors[k % colors.length]
            ctx.lineWidth = k === 0 ? 2.2 : 1.6
            ctx.beginPath()
            let pen = false
            for (let i = 0; i < s.length; ++i) {
                const x = width * i / (s.length - 1)
                if (s[i] < 0) { pen = false; continue }
                const y = height - 4 - (height - 8) * s[i] / max
                if (pen) ctx.lineTo(x, y); else ctx.moveTo(x, y)
                pen = true
            }
            ctx.stroke()
        }
    }
    Text {
        anchors.centerIn: parent
        visible: chart.empty && chart.emptyText !== ""
        text: chart.emptyText
        color: Theme.faint
        font.family: Theme.font
        font.pixelSize: 12
    }
}
