import QtQuick
import tw

// The big round start button: live latency in the middle, caption below.
// Its ring turns on a 40 ms tick while `animate` is set.
Item {
    id: cb
    property bool active: false
    property string value: "—"
    property string unit: "ms"
    property string caption: active ? "DESCONECTAR" : "INICIAR"
    property bool animate: true
    property real angle: 0
    // The item is on a window that is shown: `visible` stays true while the
    // window is hidden to the tray or minimised.
    readonly property bool onScreen: visible && Window.visibility !== Window.Hidden && Window.visibility !== Window.Minimized
    signal clicked()
    implicitWidth: 200
    implicitHeight: 200

    Timer {
        objectName: "ambientTimer"
        interval: 40
        repeat: true
        running: cb.animate && cb.onScreen
        onTriggered: {
            cb.angle = (cb.angle + (cb.active ? 3 : 0.8)) % 360
            ring.requestPaint()
        }
    }
    Canvas {
        id: ring
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const cx = width / 2, cy = height / 2, r = Math.min(width, height) / 2 - 6
            ctx.lineWidth = 2
            ctx.strokeStyle = Theme.border
            ctx.beginPath(); ctx.arc(cx, cy, r, 0, Math.PI * 2); ctx.stroke()
            const a = cb.angle * Math.PI / 180
            ctx.lineWidth = 4
            ctx.lineCap = "round"
            ctx.strokeStyle = cb.active ? Theme.accent : Theme.accent3
            ctx.beginPath(); ctx.arc(cx, cy, r, a, a + Math.PI * 0.6); ctx.stroke()
            ctx.strokeStyle = Theme.accentA(0.35)
            ctx.beginPath(); ctx.arc(cx, cy, r, a + Math.PI, a + Math.PI * 1.25); ctx.stroke()
        }
        Component.onCompleted: requestPaint()
    }
    Rectangle {
        id: face
        anchors.centerIn: parent
        width: parent.width - 28
        height: width
        radius: width / 2
        color: area.containsMouse ? Theme.cardHi : Theme.card
        border.width: 1
        border.color: cb.active ? Theme.accent : Theme.borderHi
        Column {
            anchors.centerIn: parent
            spacing: 2
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 3
                Text {
                    id: val
                    objectName: "connectValue"
                    text: cb.value
                    color: Theme.text
                    font.family: Theme.font
                    font.pixelSize: 44
                    font.bold: true
                }
                Text {
                    text: cb.unit
                    color: Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 14
                    anchors.baseline: val.baseline
                }
            }
            Text {
                objectName: "connectCaption"
                anchors.horizontalCenter: parent.horizontalCenter
                text: cb.caption
                color: cb.active ? Theme.bad : Theme.accent
                font.family: Theme.font
                font.pixelSize: 13
                font.bold: true
                font.letterSpacing: 2
            }
        }
    }
    MouseArea {
        id: area
        anchors.fill: face
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: cb.clicked()
    }
}
