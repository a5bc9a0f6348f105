import QtQuick
import tw

// A 0–100 score as a ring coloured by its value.
Canvas {
    id: ring
    property real value: -1
    property string label: ""
    implicitWidth: 96
    implicitHeight: 96
    onValueChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const cx = width / 2, cy = height / 2, r = Math.min(width, height) / 2 - 6
        ctx.lineWidth = 7
        ctx.strokeStyle = Theme.cardTop
        ctx.beginPath(); ctx.arc(cx, cy, r, 0, Math.PI * 2); ctx.stroke()
        if (value < 0) return
        ctx.lineCap = "round"
        ctx.strokeStyle = Theme.scoreColor(value)
        ctx.beginPath()
        ctx.arc(cx, cy, r, -Math.PI / 2, -Math.PI / 2 + Math.PI * 2 * Math.min(100, value) / 100)
        ctx.stroke()
    }
    Column {
        anchors.centerIn: parent
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: ring.value < 0 ? "—" : Math.round(ring.value)
            color: ring.value < 0 ? Theme.muted : Theme.scoreColor(ring.value)
            font.family: Theme.font
            font.pixelSize: 24
            font.bold: true
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: ring.label
            visible: text !== ""
            color: Theme.muted
            font.family: Theme.font
            font.pixelSize: 10
        }
    }
}
