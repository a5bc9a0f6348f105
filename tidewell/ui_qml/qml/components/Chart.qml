import QtQuick
import tw

// Line chart of one or more series (arrays of numbers; negative = no value),
// sharing one vertical scale with a few labelled values (ms) on the left. A
// lone value far above all the others (a first probe's outlier) does not set
// the scale: it is drawn at the top edge.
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
    // Per series: whether it has a value to draw (legends show only those).
    readonly property var withData: (series || []).map(s => (s || []).some(v => v >= 0))
    readonly property int axisW: 34

    // The top of the scale: the largest value, unless it stands alone above
    // twice the next one; then a margin above.
    function scaleMax() {
        const values = []
        for (const s of series || [])
            for (const v of s || [])
                if (v >= 0) values.push(v)
        if (values.length === 0)
            return 0
        values.sort((a, b) => b - a)
        let top = values[0]
        if (values.length > 2 && values[0] > 2 * values[1] && values[0] > values[1] + 20)
            top = values[1]
        return Math.max(1, top * 1.15)
    }

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const max = scaleMax()
        const left = axisW
        const plotW = width - left
        const yOf = v => height - 4 - (height - 8) * Math.min(v, max) / max
        ctx.strokeStyle = Theme.edge
        ctx.lineWidth = 1
        ctx.fillStyle = Theme.faint
        ctx.font = "10px \"" + Theme.font + "\""
        ctx.textAlign = "right"
        ctx.textBaseline = "middle"
        for (let i = 0; i <= 3; ++i) {
            const v = max * i / 3
            const y = Math.round(yOf(v)) + 0.5
            if (i > 0) {
                ctx.beginPath(); ctx.moveTo(left, y); ctx.lineTo(width, y); ctx.stroke()
            }
            if (max > 0)
                ctx.fillText(Math.round(v) + (i === 3 ? " ms" : ""), left - 6, Math.max(6, Math.min(height - 6, y)))
        }
        if (max <= 0)
            return
        for (let k = 0; k < (series || []).length; ++k) {
            const s = series[k] || []
            if (s.length < 2) continue
            ctx.strokeStyle = colors[k % colors.length]
            ctx.lineWidth = k === 0 ? 2.2 : 1.6
            ctx.beginPath()
            let pen = false
            for (let i = 0; i < s.length; ++i) {
                const x = left + plotW * i / (s.length - 1)
                if (s[i] < 0) { pen = false; continue }
                const y = yOf(s[i])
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
